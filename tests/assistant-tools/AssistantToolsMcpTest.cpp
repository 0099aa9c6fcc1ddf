// The assistant tools end to end: a real tool server process talks to the app's connections over the
// shared folder and loopback TCP, and the real dispatcher answers from a real vault store.

#include <gtest/gtest.h>

#include "assistant/AIAssistantConnection.hpp"
#include "assistant/tools/AssistantToolDispatcher.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/assistant-tools/ToolTestHost.hpp"
#include "tests/mcp/McpProcess.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::test {
namespace {
using namespace tessaril::assistant;

// Sends JSON-RPC lines to a tool server child process and checks what comes back for the document
// and relay profiles. A test first enables a profile, which starts the connections and waits for
// their endpoint, then starts the server for the matching client name and makes its calls one at a
// time. Replies come from the store and dispatcher held here, so a test can also look at or change
// the vault directly between calls. The relay tests go through a session that carries the relay's
// version and read token from one write to the next. State owned by the app side is touched on the
// host's loop.
class AssistantToolsMcpTest : public ::testing::Test {
protected:
    // The environment is redirected before the first settings or vault call, so whatever reads the
    // XDG variables after that sees the sandbox and not the user's own folders.
    void SetUp() override {
        environment.useXdgSandbox(sandbox.path());
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        VaultStore::installNoteParser();
        host.store = std::make_shared<VaultStore>(sandbox / "vault");
        // With a store present and start-up settled, calls go straight on to their tool instead of
        // waiting for the vault.
        host.settled = true;
        dispatcher = std::make_shared<AssistantToolDispatcher>(host);
        AIBridgeSettings settings;
        // The server process is not told this folder; it gets only XDG_DATA_HOME, which
        // startToolServer sets to the same sandbox "data" folder. The two paths must stay in step
        // or the sides never meet.
        settings.sharedDirectory = sandbox.path() / "data/group.com.tessaril.app.ai/AI";
        settings.toolServerExecutable = McpProcess::executable();
        settings.languageCode = [] { return std::string("en"); };
        // Work the connections post lands on the host's loop, which is why the tests switch them
        // on and off through loop.sync.
        settings.postToMain = host.loop.poster();
        connections = std::make_unique<AIAssistantConnections>(std::move(settings));
    }
    // Teardown runs against the flow of calls: the connections that bring calls in go first, on
    // the loop, then running work is joined, and only then do the dispatcher and the store it
    // answers from go.
    void TearDown() override {
        host.loop.sync([&] { connections.reset(); });
        host.joinAll();
        dispatcher.reset();
        host.store.reset();
        // These setters are static, so what they hold would outlive the fixture; empty values
        // clear it before the next test.
        VaultStore::setParsedNoteBuilder({});
        VaultStore::setNoteImageLinkSnapshotter({});
    }

    // The returned reference points into the fixture's connections and is good only until TearDown
    // destroys them.
    AIAssistantConnection& enable(AIProfile profile) {
        auto& connection = connections->assistantConnection(AIClient::claudeDesktop, profile);
        host.loop.sync([&] {
            connection.setEnabled(true, false);
            connections->startUp(dispatcher);
        });
        // Start-up finishes after the sync returns, so this polls for a readable endpoint for up
        // to 20 seconds; a server started earlier could find nothing to connect to. EXPECT is used
        // because ASSERT cannot leave a function that returns a value.
        EXPECT_TRUE(waitUntil([&] { return readEndpoint(*connection.directory()).has_value(); }, std::chrono::seconds(20)));
        return connection;
    }

    std::unique_ptr<McpProcess> startToolServer(const std::string& client) {
        // The last variable names a path the fixture never creates, so no app can be launched
        // through it and the calls have to reach the connections of this process.
        auto mcp = std::make_unique<McpProcess>(
            std::vector<std::string>{"--client=" + client},
            std::vector<std::string>{"HOME=" + (sandbox.path() / "home").string(),
                                     "XDG_DATA_HOME=" + (sandbox.path() / "data").string(),
                                     "TESSARIL_MCP_APP_EXECUTABLE=" + (sandbox.path() / "none").string()});
        // The handshake comes before any tool call. Its request has an id and gets one reply line,
        // which is read here so that the next readLine belongs to the next call. The notification
        // has no id and gets no reply, so nothing is read after it.
        mcp->write(rpc("1", "initialize", R"({"protocolVersion":"2025-11-25"})"));
        EXPECT_TRUE(AIJSON::decode(mcp->readLine()).has_value());
        mcp->write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
        return mcp;
    }

    // One tools/call; the tool result of the reply.
    static AIJSON callTool(McpProcess& mcp, const std::string& id, const std::string& tool, const std::string& arguments) {
        // The tool name and arguments are spliced in as they are, so arguments must already be
        // JSON text. The reply is taken by order, not matched by id, so one call must be finished
        // before the next is written.
        mcp.write(rpc(id, "tools/call", R"({"name":")" + tool + R"(","arguments":)" + arguments + "}"));
        auto reply = AIJSON::decode(mcp.readLine(std::chrono::seconds(30)));
        // Only the "result" member is handed back. A JSON-RPC error has none, so a test that
        // expects one must read the raw reply itself.
        return reply ? reply->value("result") : AIJSON("no reply");
    }

    // A relay profile with its tool server, and the relay calls the tests below make through it.
    struct RelaySession {
        std::unique_ptr<McpProcess> mcp;
        // One counter feeds both request ids and RPC ids, so neither repeats in a session: the
        // first create uses "c11" and RPC id 12, an update after it "u13" and 14.
        int next = 10;
        std::string relayID;
        AIJSON version, token;

        AIJSON call(const std::string& tool, const AIJSON& arguments) {
            return callTool(*mcp, std::to_string(++next), tool, arguments.sortedJSONString()).value("structuredContent");
        }
        // Creates a relay under a fresh request id and makes it the session's current relay if the
        // reply names one.
        AIJSON create(AIJSON::Object arguments) {
            arguments["request_id"] = "c" + std::to_string(++next);
            AIJSON created = call("create_relay", AIJSON(std::move(arguments)));
            // A refused create has no relay id, so the session stays on the relay it had.
            if (const std::string* id = created.value("relay").value("relay_id").stringValue()) {
                relayID = *id;
                remember(created);
            }
            return created;
        }
        // An update of the relay with the version and token last returned.
        AIJSON update(AIJSON::Object changes) {
            changes["request_id"] = "u" + std::to_string(++next);
            changes["relay_id"] = relayID;
            changes["expected_version"] = version;
            changes["read_token"] = token;
            AIJSON updated = call("update_relay", AIJSON(std::move(changes)));
            // A refusal leaves the version and token alone. They still match what is stored, so
            // the next update can use them again.
            if (updated.value("response") == AIJSON("completed")) remember(updated);
            return updated;
        }
        // The answer is not remembered, so a test can compare what a read returns with what the
        // last write returned.
        AIJSON read() { return call("read_relay", AIJSON::Object{{"relay_id", relayID}}); }
        void remember(const AIJSON& answer) {
            version = answer.value("relay").value("version");
            token = answer.value("relay").value("read_token");
        }
    };
    // Returned by value, the session owns the server process. It is a local of the test body, so
    // the process handle is gone before TearDown takes the connections down.
    RelaySession relaySession() {
        enable(AIProfile::relay);
        RelaySession session;
        session.mcp = startToolServer("claude-relay");
        return session;
    }
    // Counts pieces, not bytes: a three-byte character repeated 120 times gives 360 bytes.
    static std::string repeated(const std::string& piece, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += piece;
        return text;
    }
    static AIJSON::Array taskCreate(const std::string& text) {
        return AIJSON::Array{AIJSON::Object{{"operation", "create"}, {"text", text}}};
    }

    // Members are destroyed in reverse order, so the folder is removed last, after the objects
    // that may still use files in it.
    TempDir sandbox;
    ScopedEnvironment environment;
    ToolTestHost host;
    std::shared_ptr<AssistantToolDispatcher> dispatcher;
    std::unique_ptr<AIAssistantConnections> connections;
};

TEST_F(AssistantToolsMcpTest, DocumentProfileListsAndRefusesThroughTheToolServer) {
    writeFile(sandbox / "src/Atlas.pdf", "%PDF-1.4\n");
    writeFile(sandbox / "src/Letter.docx", "PK");
    // The ids come back in the order of the sources, so items[0] is the PDF and items[1] the Word
    // file.
    const auto items = host.store->importFile({sandbox / "src/Atlas.pdf", sandbox / "src/Letter.docx"});
    enable(AIProfile::documents);
    auto mcp = startToolServer("claude-document");

    AIJSON listed = callTool(*mcp, "2", "list_documents", "{}");
    EXPECT_EQ(listed.value("isError"), AIJSON(false)) << listed.sortedJSONString();
    const AIJSON& content = listed.value("structuredContent");
    ASSERT_TRUE(content.value("documents").arrayValue()) << listed.sortedJSONString();
    // Two files were imported, but a call without arguments lists PDFs only.
    ASSERT_EQ(content.value("documents").arrayValue()->size(), 1u);
    EXPECT_EQ(content.value("documents").arrayValue()->at(0).value("document_id"), AIJSON(items[0].id));
    EXPECT_EQ(content.value("next_offset"), AIJSON(nullptr));

    // Refusals by a tool travel as an ordinary result with isError set and a code in the
    // structured content, not as a JSON-RPC error.
    AIJSON zoneless = callTool(*mcp, "3", "list_documents", R"({"opened_after":"2025-03-01T08:30:00"})");
    EXPECT_EQ(zoneless.value("isError"), AIJSON(true));
    EXPECT_EQ(zoneless.value("structuredContent").value("code"), AIJSON("invalid_timestamp"));

    // The id is a real one, so the refusal is about the kind of document and not about a failed
    // lookup.
    AIJSON docx = callTool(*mcp, "4", "open_document", R"({"document_id":")" + items[1].id + R"("})");
    EXPECT_EQ(docx.value("structuredContent").value("code"), AIJSON("unsupported_document"));
    EXPECT_EQ(mcp->finish(), 0);
}

TEST_F(AssistantToolsMcpTest, RelayProfileCreatesReadsAndStopsWhenAccessIsOff) {
    // The reference is kept because the test switches this connection off further down.
    auto& relay = enable(AIProfile::relay);
    auto mcp = startToolServer("claude-relay");

    AIJSON created = callTool(*mcp, "2", "create_relay", R"({"request_id":"r1","name":"Launch","goal":"Ship"})");
    ASSERT_EQ(created.value("isError"), AIJSON(false)) << created.sortedJSONString();
    const AIJSON& relayRecord = created.value("structuredContent").value("relay");
    EXPECT_EQ(relayRecord.value("version"), AIJSON(1));
    const std::string relayID = *relayRecord.value("relay_id").stringValue();
    // A relay id is also the id of a vault item, so the store can be asked for it directly.
    const auto item = host.store->fetchItem(relayID);
    // Written under the inbox folder of the current month.
    EXPECT_EQ(item.managedPath.substr(0, 6), "inbox/");

    // The new request id "r2" makes this a second create and not a replay of "r1", so the name
    // already taken is what refuses it.
    AIJSON duplicate = callTool(*mcp, "3", "create_relay", R"({"request_id":"r2","name":"Launch","goal":"Ship"})");
    EXPECT_EQ(duplicate.value("structuredContent").value("code"), AIJSON("relay_duplicate"));
    AIJSON read = callTool(*mcp, "4", "read_relay", R"({"relay_id":")" + relayID + R"("})");
    EXPECT_EQ(read.value("structuredContent").value("relay").value("read_token"), relayRecord.value("read_token"));

    // Access is switched off while the server process is still running. The next call through that
    // same process has to be refused, and with a code rather than a lost connection.
    host.loop.sync([&] { relay.setEnabled(false, false); });
    AIJSON refused = callTool(*mcp, "5", "read_relay", R"({"relay_id":")" + relayID + R"("})");
    EXPECT_EQ(refused.value("isError"), AIJSON(true));
    EXPECT_EQ(refused.value("structuredContent").value("code"), AIJSON("access_disabled"));
    EXPECT_EQ(mcp->finish(), 0);
}

// Relay lengths count characters, as the published "maxLength" does: a 120-character Chinese name (360
// bytes), a 2,731-character goal (8,193 bytes) and a 16,384-character context (49,152 bytes) are accepted
// by the tool server and the store and read back; one character over the name's limit is refused by the
// schema, before the app.
TEST_F(AssistantToolsMcpTest, RelayLengthsCountCharacters) {
    RelaySession relay = relaySession();
    const std::string name = repeated("\xE4\xB8\xAD", 120);
    // 2,731 characters of three bytes make 8,193 bytes, one more than 8,192, so a check that
    // counted bytes against 8,192 would refuse this goal.
    const std::string goal = repeated("\xE7\x9B\xAE", 2731);
    AIJSON created = relay.create({{"name", name}, {"goal", goal}});
    ASSERT_EQ(created.value("response"), AIJSON("completed")) << created.sortedJSONString().substr(0, 400);
    EXPECT_EQ(created.value("relay").value("name"), AIJSON(name));
    const std::string context = repeated("\xE6\x96\x87", 16384);
    AIJSON updated = relay.update({{"current_progress", "long"}, {"relay_context", context}});
    ASSERT_EQ(updated.value("response"), AIJSON("completed")) << updated.sortedJSONString().substr(0, 400);
    AIJSON read = relay.read();
    EXPECT_EQ(read.value("relay").value("name"), AIJSON(name));
    EXPECT_EQ(read.value("relay").value("goal"), AIJSON(goal));
    EXPECT_EQ(read.value("relay").value("relay_context"), AIJSON(context));
    // The name is now 121 characters long; the other fields are short, so only the name can cause
    // the refusal.
    const AIJSON tooLong = AIJSON::Object{{"request_id", "c-long"}, {"name", name + "\xE4\xB8\xAD"}, {"goal", "g"}};
    // Written by hand because the refusal arrives in the reply's "error" member, which callTool
    // drops. In JSON-RPC, -32602 stands for invalid params.
    relay.mcp->write(rpc("90", "tools/call", R"({"name":"create_relay","arguments":)" + tooLong.sortedJSONString() + "}"));
    const auto refused = AIJSON::decode(relay.mcp->readLine(std::chrono::seconds(30)));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->value("error").value("code"), AIJSON(-32602)) << refused->sortedJSONString();
    EXPECT_EQ(relay.mcp->finish(), 0);
}

// Line breaks of any kind in goal, requirements, progress and context are stored as line feeds, so a read
// keeps the version and the token the write returned, and the next update made with them goes through.
TEST_F(AssistantToolsMcpTest, RelayTextLineBreaksAreStoredAsTheyReadBack) {
    RelaySession relay = relaySession();
    AIJSON created = relay.create({{"name", "Breaks"}, {"goal", "Ship\r\nit"}, {"requirements", "One\r\nTwo\r\n"}});
    ASSERT_EQ(created.value("response"), AIJSON("completed")) << created.sortedJSONString();
    EXPECT_EQ(created.value("relay").value("goal"), AIJSON("Ship\nit"));
    // The break at the end is dropped as well as converted, so the stored text does not end in a
    // line feed.
    EXPECT_EQ(created.value("relay").value("requirements"), AIJSON("One\nTwo"));
    AIJSON read = relay.read();
    EXPECT_EQ(read.value("relay").value("read_token"), relay.token);
    struct Row {
        const char* what;
        AIJSON::Object changes;
        std::string progress;
    };
    // CRLF becomes one line feed, not two. The NEL row splits its literal after "\x85" because a
    // hex escape runs on over following hex digits and would swallow the "2".
    const std::vector<Row> rows{
        {"CRLF", {{"current_progress", "Step one\r\nStep two\r\n"}, {"relay_context", "a\r\nb"}}, "Step one\nStep two"},
        {"CR", {{"current_progress", "x\ry"}, {"relay_context", "c"}}, "x\ny"},
        {"line and paragraph separators",
         {{"current_progress", "p\xE2\x80\xA8q\xE2\x80\xA9r"}, {"relay_context", "c"}}, "p\nq\nr"},
        {"NEL, VT and FF", {{"current_progress", "1\xC2\x85" "2\v3\f4"}, {"relay_context", "c"}}, "1\n2\n3\n4"},
        {"spaces around", {{"current_progress", "  padded  \n"}, {"relay_context", "\n c \n"}}, "padded"},
    };
    // The rows run on one relay, each update using the version and token of the row before. Text
    // stored differently from how it reads back would show in the token comparison or in the next
    // update.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        AIJSON updated = relay.update(row.changes);
        ASSERT_EQ(updated.value("response"), AIJSON("completed")) << updated.sortedJSONString();
        EXPECT_EQ(updated.value("relay").value("current_progress"), AIJSON(row.progress));
        read = relay.read();
        EXPECT_EQ(read.value("relay").value("version"), relay.version);
        EXPECT_EQ(read.value("relay").value("read_token"), relay.token);
    }
    EXPECT_EQ(relay.update({{"task_changes", taskCreate("after all rows")}}).value("response"), AIJSON("completed"));
    EXPECT_EQ(relay.mcp->finish(), 0);
}

// A task is one line: a text holding any line break is refused as an unacceptable task and nothing is
// written, so the relay still reads and takes the next update (such a text once made every read fail).
TEST_F(AssistantToolsMcpTest, RelayTaskTextWithAnyLineBreakIsRefusedAndTheRelayStaysWritable) {
    RelaySession relay = relaySession();
    ASSERT_EQ(relay.create({{"name", "Tasks"}, {"goal", "Ship"}}).value("response"), AIJSON("completed"));
    // The separator sits between two words, so trimming the ends of the text could not remove it.
    for (const std::string separator : {"\n", "\r", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85", "\v", "\f"}) {
        AIJSON refused = relay.update({{"task_changes", taskCreate("first" + separator + "second")}});
        EXPECT_EQ(refused.value("code"), AIJSON("relay_tasks")) << refused.sortedJSONString();
    }
    AIJSON read = relay.read();
    ASSERT_EQ(read.value("response"), AIJSON("completed")) << read.sortedJSONString();
    // Still the version from the create: seven refused updates have not moved it, and the
    // session's token is good for the update below.
    EXPECT_EQ(read.value("relay").value("version"), relay.version);
    EXPECT_TRUE(read.value("relay").value("tasks").arrayValue()->empty());
    AIJSON tasked = relay.update({{"task_changes", taskCreate("one line")}});
    ASSERT_EQ(tasked.value("response"), AIJSON("completed")) << tasked.sortedJSONString();
    EXPECT_EQ(relay.read().value("relay").value("tasks").arrayValue()->size(), 1u);
    EXPECT_EQ(relay.mcp->finish(), 0);
}

// The note of a relay is deleted by hand: its item is not in the trash, so the relay is still listed and
// keeps its name; reading it says the relay could not be read (the note read's own error, not "not found").
TEST_F(AssistantToolsMcpTest, ARelayWhoseNoteWasDeletedByHandIsStillListedAndKeepsItsName) {
    RelaySession relay = relaySession();
    ASSERT_EQ(relay.create({{"name", "Gone"}, {"goal", "Ship"}}).value("response"), AIJSON("completed"));
    const std::string first = relay.relayID;
    // The file is removed without telling the store, so the item's record stays while its note is
    // gone.
    std::filesystem::remove(host.store->itemFileURL(first));
    AIJSON listed = relay.call("list_relays", AIJSON::Object{});
    ASSERT_TRUE(listed.value("relays").arrayValue()) << listed.sortedJSONString();
    ASSERT_EQ(listed.value("relays").arrayValue()->size(), 1u) << listed.sortedJSONString();
    EXPECT_EQ(listed.value("relays").arrayValue()->at(0).value("relay_id"), AIJSON(first));
    EXPECT_EQ(relay.read().value("code"), AIJSON("relay_unavailable"));
    // The name is still held by the unreadable relay, so a second relay cannot take it.
    EXPECT_EQ(relay.create({{"name", "Gone"}, {"goal", "Again"}}).value("code"), AIJSON("relay_duplicate"));
    EXPECT_EQ(relay.mcp->finish(), 0);
}

}  // namespace
}  // namespace tessaril::test
