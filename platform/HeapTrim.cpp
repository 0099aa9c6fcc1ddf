#include "platform/HeapTrim.hpp"

#include <malloc.h>

#include "platform/DelayedCall.hpp"

namespace tessaril::platform {

void returnFreedHeapToSystem() { ::malloc_trim(0); }

struct HeapTrimScheduler::Impl {
    Impl(const Clock& clock, std::function<void()> trim) : call(clock, std::move(trim)) {}
    DelayedCall call;
};

HeapTrimScheduler::HeapTrimScheduler(const Clock& clock, std::function<void()> trim)
    : impl_(std::make_unique<Impl>(clock, std::move(trim))) {}

HeapTrimScheduler::~HeapTrimScheduler() = default;

void HeapTrimScheduler::request() { impl_->call.schedule(kQuietDelay); }

bool HeapTrimScheduler::isPending() const { return impl_->call.isPending(); }

void requestHeapTrim() {
    // Never destroyed: requests may come from worker threads that outlive static destruction's order.
    static auto* scheduler = new HeapTrimScheduler(systemClock());
    scheduler->request();
}

}  // namespace tessaril::platform
