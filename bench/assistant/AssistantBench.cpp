// Costs of the assistant bridge's hot paths: argument checks (the catalog is rebuilt per check),
// JSON decoding and sorted encoding of large messages, and one loopback exchange with the endpoint.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "assistant/AIAppServer.hpp"
#include "assistant/wire/AIConnectionFiles.hpp"
#include "assistant/wire/AIToolCatalog.hpp"

using namespace tessaril::assistant;

namespace {

// Builds `update_relay` arguments with `count` changes. Each change carries 200 bytes of text and
// a non-ASCII owner, so 200 changes hold 40,000 bytes in their text fields alone and the JSON code
// also meets multi-byte UTF-8.
AIJSON updateWithChanges(int count) {
    AIJSON::Array changes;
    for (int i = 0; i < count; ++i)
        changes.push_back(
            AIJSON::Object{{"operation", "create"}, {"text", std::string(200, 'x')}, {"owner", "豆包"}});
    return AIJSON::Object{{"request_id", "r"},
                          {"relay_id", "x"},
                          {"read_token", "t"},
                          {"expected_version", 1},
                          {"task_changes", AIJSON(changes)}};
}

void BM_CheckListDocuments(benchmark::State& state) {
    AIJSON arguments = AIJSON::Object{{"query", "report"}, {"limit", 20}};
    for (auto _ : state) benchmark::DoNotOptimize(aiToolArgumentsMatchSchema("list_documents", arguments));
}
BENCHMARK(BM_CheckListDocuments);

void BM_CheckUpdateRelay200Changes(benchmark::State& state) {
    AIJSON arguments = updateWithChanges(200);
    for (auto _ : state) benchmark::DoNotOptimize(aiToolArgumentsMatchSchema("update_relay", arguments));
}
BENCHMARK(BM_CheckUpdateRelay200Changes);

void BM_DecodeAndEncode(benchmark::State& state) {
    // Encoded once, outside the timed loop; each pass then decodes this text and encodes the
    // result again.
    std::string text = updateWithChanges(static_cast<int>(state.range(0))).sortedJSONString();
    for (auto _ : state) {
        auto value = AIJSON::decode(text);
        benchmark::DoNotOptimize(value->sortedJSONString());
    }
    // Counts the text once per pass, although a pass both reads and writes it.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeAndEncode)->Arg(10)->Arg(4000);

// Runs posted work on one thread, in posting order, as the loop the server posts to.
class Loop {
public:
    Loop()
        : thread_([this] {
              for (;;) {
                  std::function<void()> work;
                  {
                      std::unique_lock lock(mutex_);
                      // The predicate covers spurious wake-ups and work posted before the thread
                      // first waits.
                      wake_.wait(lock, [this] { return done_ || !queue_.empty(); });
                      // Empty here means `done_` is set, so work still queued at destruction runs
                      // before the thread exits.
                      if (queue_.empty()) return;
                      work = std::move(queue_.front());
                      queue_.pop_front();
                  }
                  // Called with the mutex released, so work may itself call `post` without
                  // deadlocking.
                  work();
              }
          }) {}
    ~Loop() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool done_ = false;
    // Declared last because members are initialised in declaration order: the thread uses the
    // mutex, queue and flag as soon as it starts.
    std::thread thread_;
};

void BM_EndpointRoundTrip(benchmark::State& state) {
    char pattern[] = "/tmp/tessaril-bench-XXXXXX";
    std::filesystem::path folder = ::mkdtemp(pattern);
    std::string token = makeAccessToken();
    writeFileAtomically(encode(AIAccess{true, token}), folder / "access.json", true);
    // Declared before `owned` because the server's posting callback holds a reference to it.
    Loop loop;
    auto owned = std::make_unique<AIAppServer>(
        folder, token, [](AIJSON request, std::function<void(AIJSON)> reply) { reply(std::move(request)); },
        [] {}, [&loop](std::function<void()> work) { loop.post(std::move(work)); });
    AIAppServer& server = *owned;
    // The port reads 0 until the endpoint has one, hence the polling before any address is built.
    server.start();
    while (server.port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string line =
        AIJSON(AIJSON::Object{{"token", token}, {"tool", "list_relays"}, {"arguments", AIJSON::object()}})
            .sortedJSONString() +
        "\n";
    for (auto _ : state) {
        // A new connection per pass, so the figure includes connecting and closing.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        char buffer[4096];
        // Reads until the peer closes or an error occurs, so a pass lasts beyond the first reply
        // bytes.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fd);
    }
    // Destroys the server while `loop` still runs and before its folder is deleted.
    owned.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_EndpointRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
