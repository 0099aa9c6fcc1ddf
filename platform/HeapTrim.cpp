/*
 * Limits, counts and trims glibc's heap arenas. Trim requests go through a DelayedCall whose
 * countdown restarts with each request, so a trim runs only after kQuietDelay without a new one.
 */
#include "platform/HeapTrim.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/DelayedCall.hpp"

namespace tessaril::platform {

void boundHeapArenas() {
    if (std::getenv("MALLOC_ARENA_MAX")) return;
    ::mallopt(M_ARENA_MAX, kHeapArenaLimit);
}

int heapArenaCount() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* stream = ::open_memstream(&text, &size);
    if (!stream) return -1;
    ::malloc_info(0, stream);
    // Closing flushes the stream and leaves text complete and terminated, so it must come before
    // the search.
    std::fclose(stream);
    int count = 0;
    // The ++at steps past the start of a match, so strstr cannot find the same one again.
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")); ++at) ++count;
    std::free(text);
    return count;
}

void returnFreedHeapToSystem() { ::malloc_trim(0); }

struct HeapTrimScheduler::Impl {
    Impl(const Clock& clock, std::function<void()> trim) : call(clock, std::move(trim)) {}
    DelayedCall call;
};

HeapTrimScheduler::HeapTrimScheduler(const Clock& clock, std::function<void()> trim)
    : impl_(std::make_unique<Impl>(clock, std::move(trim))) {}

// Defined here, where Impl is complete, because unique_ptr must be able to delete it.
HeapTrimScheduler::~HeapTrimScheduler() = default;

void HeapTrimScheduler::request() { impl_->call.schedule(kQuietDelay); }

bool HeapTrimScheduler::isPending() const { return impl_->call.isPending(); }

void requestHeapTrim() {
    // Never destroyed: requests may come from worker threads that outlive static destruction's order.
    static auto* scheduler = new HeapTrimScheduler(systemClock());
    scheduler->request();
}

}  // namespace tessaril::platform
