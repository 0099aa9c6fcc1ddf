// Assistant tool calls while the store reconciles a large tree of new files, run by hand:
//
//   tessaril_tool_call_during_scan_bench [files, default 100000] [every n-th file a note, default 5]
//
// The tree is written to disk first (folders of 1,000 files; plain texts, every n-th a note, which the
// reconciliation parses in its transaction). Then one reconciliation records all of it while `list_documents`
// goes through the real tool server process (`tessaril-mcp`, the app's loopback endpoint and the tool
// dispatcher over the store) one call after another until the reconciliation ends. Printed: how long the
// reconciliation took, how many calls were answered during it and their round trips. The tool server gives
// up on a call after 35 s; a call must never come near that because a scan is running.
//
// Figures on the shared 15-core build machine, 100,000 files with every fifth a note (the reconciliation took
// 59 s either way): with every read queued on the store's executor, one call answered during the scan, after
// 36.5 s, as a failure (past the tool server's limit), and the next waited 22.5 s for the scan's end; with
// the reads beside the executor, 4,277 calls answered during the scan, p50 12.8 ms, p95 21.0 ms, max 110 ms.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "assistant/AIAssistantConnection.hpp"
#include "assistant/tools/AssistantToolDispatcher.hpp"
#include "assistant/wire/AIConnectionFiles.hpp"
#include "platform/Concurrency.hpp"
#include "tests/assistant/LoopbackTestSupport.hpp"
#include "tests/mcp/McpProcess.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

namespace fs = std::filesystem;
using namespace tessaril;
using assistant::AIJSON;
using Clock = std::chrono::steady_clock;

namespace {

// The app around the dispatcher: the loop is its main thread; store calls run on the app's worker pool.
class BenchHost final : public assistant::AIToolHost {
public:
    std::shared_ptr<VaultStore> store;
    test::TestMainLoop main;
    test::TestMainLoop timers;

    std::shared_ptr<VaultStore> vaultStore() const override { return store; }
    bool startupSessionResolved() const override { return true; }
    void runInBackground(std::function<void()> work) override {
        platform::WorkerPool::shared().submit(0, [work = std::move(work)](platform::TaskContext&) { work(); });
    }
    void postToMain(std::function<void()> work) override { main.post(std::move(work)); }
    void runAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
        timers.post([this, delay, work = std::move(work)]() mutable {
            std::this_thread::sleep_for(delay);
            main.post(std::move(work));
        });
    }
    std::string timeZoneIdentifier() const override { return "UTC"; }
    std::string interfaceLanguage() const override { return "en"; }
    assistant::AIRelayEditorState relayEditorState() const override { return {}; }
    void relayDidChange(const VaultItem&, const std::string&, int) override {}
    void relayItemDidChange(const VaultItem&, const std::vector<std::string>&, std::vector<std::string>) override {}
    bool isOpeningDetailItem() const override { return false; }
    void openNoteForAssistant(const VaultItem&, std::chrono::system_clock::time_point, std::function<void(bool)> done) override {
        done(false);
    }
};

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int noteEvery = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    test::TempDir root("tessaril-tool-call-during-scan-bench");
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    environment.set("TZ", "UTC");
    VaultStore::installNoteParser();

    BenchHost host;
    host.store = std::make_shared<VaultStore>(root / "vault");
    const fs::path inbox = host.store->filesURL() / "inbox";
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const fs::path folder = inbox / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 0) fs::create_directories(folder);
        if (i % noteEvery == 0) std::ofstream(folder / ("note-" + std::to_string(i) + ".md")) << "# Note " << i << "\n\nwords of note " << i;
        else std::ofstream(folder / ("file-" + std::to_string(i) + ".txt")) << "content " << i;
    }
    std::printf("tree: %d files (every %d-th a note) written in %.1f s\n", count, noteEvery, millisecondsSince(start) / 1e3);

    auto dispatcher = std::make_shared<assistant::AssistantToolDispatcher>(host);
    assistant::AIBridgeSettings settings;
    settings.sharedDirectory = assistant::aiSharedDirectory();
    settings.toolServerExecutable = test::McpProcess::executable();
    settings.languageCode = [] { return std::string("en"); };
    settings.postToMain = host.main.poster();
    assistant::AIAssistantConnections connections(std::move(settings));
    auto& documents = connections.assistantConnection(assistant::AIClient::claudeDesktop, assistant::AIProfile::documents);
    host.main.sync([&] {
        documents.setEnabled(true, false);
        connections.startUp(dispatcher);
    });
    while (!assistant::readEndpoint(*documents.directory())) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<std::string> mcpEnvironment{"HOME=" + (root / "home").string(),
                                                  "XDG_DATA_HOME=" + std::string(std::getenv("XDG_DATA_HOME")),
                                                  "TESSARIL_MCP_APP_EXECUTABLE=/bin/false"};
    test::McpProcess server({"--client=claude-document"}, mcpEnvironment);
    server.write(test::rpc("0", "initialize", R"({"protocolVersion":"2025-11-25"})"));
    server.readLine();
    server.write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");

    int id = 0;
    auto call = [&](bool& answered) {
        const auto begin = Clock::now();
        server.write(test::rpc(std::to_string(++id), "tools/call", R"({"name":"list_documents","arguments":{"type":"markdown"}})"));
        const std::string reply = server.readLine(std::chrono::seconds(120));
        answered = reply.find("\"isError\":false") != std::string::npos;
        return millisecondsSince(begin);
    };
    bool answered = false;
    for (int i = 0; i < 5; ++i) call(answered);

    std::atomic<bool> scanning{true};
    start = Clock::now();
    auto scan = std::async(std::launch::async, [&] {
        const std::int64_t changes = host.store->reconcileWithFileSystem();
        scanning = false;
        return changes;
    });
    // The scan is under way once the walk has begun; the first call goes out at once.
    std::vector<double> during;
    int failed = 0;
    double last = 0;
    while (scanning) {
        const double milliseconds = call(answered);
        if (!answered) ++failed;
        if (scanning) during.push_back(milliseconds);
        else last = milliseconds;
    }
    const std::int64_t changes = scan.get();
    const double scanSeconds = millisecondsSince(start) / 1e3;
    std::sort(during.begin(), during.end());
    const auto at = [&](double q) {
        return during.empty() ? 0.0 : during[std::min(during.size() - 1, static_cast<std::size_t>(q * during.size()))];
    };
    std::printf("reconciliation: %lld rows in %.1f s\n", static_cast<long long>(changes), scanSeconds);
    std::printf("list_documents answered during it: %zu calls, p50 %.1f ms, p95 %.1f ms, max %.1f ms\n", during.size(),
                at(0.5), at(0.95), during.empty() ? 0.0 : during.back());
    std::printf("the call that outlasted it: %.1f ms; calls that failed: %d\n", last, failed);

    server.finish();
    host.main.sync([&] { dispatcher.reset(); });
    return 0;
}
