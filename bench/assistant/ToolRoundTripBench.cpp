// The round trip of one assistant tool call through the real tool server process on a vault of many items,
// run by hand:
//
//   tessaril_assistant_round_trip_bench [items, default 100000] [calls, default 500]
//
// The app's side is the real one without a window: the assistant connections with their loopback endpoint
// and the tool dispatcher over a real vault store (a main-thread loop stands in for the app's, store calls
// run on the app's worker pool). The assistant's side is `tessaril-mcp` speaking JSON-RPC on its pipes; each figure is from writing
// a `tools/call` line to reading its reply. Measured: `read_relay`, `list_documents` at offset 0 and at offset
// 100,000, and an echo dispatcher answering at once over the same path (the bridge's own cost). Beside them,
// the `sqlite3` command-line tool running the listing query on the same database file (process start
// included). Targets: read_relay p50 ≤ 15 ms; listing within 2 × (sqlite3 + echo).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "assistant/AIAssistantConnection.hpp"
#include "assistant/tools/AssistantToolDispatcher.hpp"
#include "assistant/wire/AIConnectionFiles.hpp"
#include "assistant/wire/AIToolCatalog.hpp"
#include "platform/Clock.hpp"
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

// The real dispatcher, or an echo that answers at once (what the bridge costs without any work).
class SwitchingDispatcher final : public assistant::AIToolDispatcher {
public:
    std::shared_ptr<assistant::AssistantToolDispatcher> real;
    bool echo = false;
    void handleAssistantToolRequest(AIJSON request, std::function<bool()> access, std::function<void(AIJSON)> reply) override {
        if (!echo) return real->handleAssistantToolRequest(std::move(request), std::move(access), std::move(reply));
        reply(AIJSON::Object{{"response", "completed"}, {"request", request}, {"actions", AIJSON::Array{}}});
    }
};

void fillVault(VaultStore& store, int count) {
    store.database().write([&](sqlite::Connection& c) {
        auto insert = c.prepare(
            "INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, content_version,"
            " size_bytes, imported_at, updated_at, last_opened_at) VALUES (?1, ?2, 'pdf', ?3, ?3, 'app_import', 1, 16, ?4, ?4, ?5)");
        for (int i = 0; i < count; ++i) {
            const std::string path = "inbox/d" + std::to_string(i / 1000) + "/report " + std::to_string(i) + ".pdf";
            // Every other item opened, the rest never.
            const std::optional<std::int64_t> opened =
                i % 2 == 0 ? std::optional<std::int64_t>(1'750'000'000'000 + i) : std::nullopt;
            insert.bindAll("item-" + std::to_string(i), "report " + std::to_string(i) + ".pdf", path,
                           static_cast<std::int64_t>(1'700'000'000'000 + i), opened);
            insert.run();
            insert.reset();
        }
    });
}

struct Figures {
    double p50 = 0, p95 = 0;
};
Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
    return {at(0.5), at(0.95)};
}
double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One `tools/call` after another through the tool server; the round trip of each in milliseconds.
std::vector<double> roundTrips(test::McpProcess& mcp, const std::string& tool, const std::string& arguments, int calls,
                               int& id) {
    std::vector<double> samples;
    for (int i = 0; i < calls; ++i) {
        const std::string line = test::rpc(std::to_string(++id), "tools/call",
                                           R"({"name":")" + tool + R"(","arguments":)" + arguments + "}");
        const auto start = Clock::now();
        mcp.write(line);
        const std::string reply = mcp.readLine(std::chrono::seconds(60));
        samples.push_back(millisecondsSince(start));
        if (reply.find("\"isError\":false") == std::string::npos) {
            std::fprintf(stderr, "%s failed: %s\n", tool.c_str(), reply.substr(0, 400).c_str());
            std::exit(1);
        }
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 500;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    test::TempDir root("tessaril-assistant-round-trip-bench");
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    environment.set("TZ", "UTC");

    BenchHost host;
    host.store = std::make_shared<VaultStore>(root / "vault");
    auto start = Clock::now();
    fillVault(*host.store, count);
    const AIJSON created = host.store->createRelayDocument(
        AIJSON(AIJSON::Object{{"request_id", "bench"}, {"name", "Launch"}, {"goal", "Ship the launch"}}), "en",
        platform::systemClock().now());
    const std::string relayID = *created.value("relay").value("relay_id").stringValue();
    std::printf("vault: %d PDF items and one relay in %.1f s\n", count, millisecondsSince(start) / 1e3);

    auto dispatcher = std::make_shared<SwitchingDispatcher>();
    dispatcher->real = std::make_shared<assistant::AssistantToolDispatcher>(host);
    assistant::AIBridgeSettings settings;
    settings.sharedDirectory = assistant::aiSharedDirectory();
    settings.toolServerExecutable = test::McpProcess::executable();
    settings.languageCode = [] { return std::string("en"); };
    settings.postToMain = host.main.poster();
    assistant::AIAssistantConnections connections(std::move(settings));
    auto& relay = connections.assistantConnection(assistant::AIClient::claudeDesktop, assistant::AIProfile::relay);
    auto& documents = connections.assistantConnection(assistant::AIClient::claudeDesktop, assistant::AIProfile::documents);
    host.main.sync([&] {
        relay.setEnabled(true, false);
        documents.setEnabled(true, false);
        connections.startUp(dispatcher);
    });
    while (!assistant::readEndpoint(*relay.directory()) || !assistant::readEndpoint(*documents.directory()))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const std::vector<std::string> mcpEnvironment{"HOME=" + (root / "home").string(),
                                                  "XDG_DATA_HOME=" + std::string(std::getenv("XDG_DATA_HOME")),
                                                  "TESSARIL_MCP_APP_EXECUTABLE=/bin/false"};
    test::McpProcess relayServer({"--client=claude-relay"}, mcpEnvironment);
    test::McpProcess documentServer({"--client=claude-document"}, mcpEnvironment);
    for (auto* server : {&relayServer, &documentServer}) {
        server->write(test::rpc("0", "initialize", R"({"protocolVersion":"2025-11-25"})"));
        server->readLine();
        server->write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
    }
    int id = 0;
    const std::string readArguments = R"({"relay_id":")" + relayID + R"("})";
    // A short warm-up of each path.
    roundTrips(relayServer, "read_relay", readArguments, 20, id);
    roundTrips(documentServer, "list_documents", "{}", 20, id);

    struct Row {
        const char* name;
        Figures figures;
    };
    std::vector<Row> rows;
    rows.push_back({"read_relay", figures(roundTrips(relayServer, "read_relay", readArguments, calls, id))});
    rows.push_back({"list_documents offset 0", figures(roundTrips(documentServer, "list_documents", "{}", calls, id))});
    rows.push_back({"list_documents offset 100000",
                    figures(roundTrips(documentServer, "list_documents", R"({"offset":100000})", calls, id))});
    host.main.sync([&] { dispatcher->echo = true; });
    rows.push_back({"echo dispatcher", figures(roundTrips(documentServer, "list_documents", "{}", calls, id))});

    // The same listing query in the sqlite3 command-line tool, process start included.
    for (const char* offset : {"0", "100000"}) {
        const std::string command =
            "sqlite3 -readonly '" + host.store->databaseURL().string() +
            "' \"SELECT * FROM items WHERE trashed_at IS NULL AND LOWER(file_extension) = 'pdf' ORDER BY last_opened_at DESC, "
            "id ASC LIMIT 21 OFFSET " + offset + "\" > /dev/null";
        std::vector<double> samples;
        for (int i = 0; i < calls; ++i) {
            const auto begin = Clock::now();
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "sqlite3 failed\n");
                return 1;
            }
            samples.push_back(millisecondsSince(begin));
        }
        static std::string names[2];
        names[offset[0] == '0' ? 0 : 1] = std::string("sqlite3 listing offset ") + offset;
        rows.push_back({names[offset[0] == '0' ? 0 : 1].c_str(), figures(samples)});
    }

    std::printf("%-32s %9s %9s   (%d calls each)\n", "round trip", "p50 ms", "p95 ms", calls);
    for (const auto& row : rows) std::printf("%-32s %9.2f %9.2f\n", row.name, row.figures.p50, row.figures.p95);
    const double echo = rows[3].figures.p50;
    std::printf("read_relay p50 %.2f ms (target <= 15)\n", rows[0].figures.p50);
    std::printf("listing p50 / (sqlite3 + echo): offset 0 %.2f, offset 100000 %.2f (target <= 2)\n",
                rows[1].figures.p50 / (rows[4].figures.p50 + echo), rows[2].figures.p50 / (rows[5].figures.p50 + echo));

    relayServer.finish();
    documentServer.finish();
    host.main.sync([&] { dispatcher->real.reset(); });
    return 0;
}
