/*
 * Drives the assistant connections against real files in a temporary folder and, in the endpoint
 * tests, over a loopback socket. The fixture supplies settings whose folder, helper path, language
 * and main-loop poster belong to the test, so a test changes a member or a file and then acts on a
 * connection. A grant writes access.json and identity.json, a receipt.json with the same token and
 * client confirms it, and endpoint.json gives the port while the server runs. Endpoint tests act
 * on a connection through loop.sync and wait with waitUntil for results that arrive from other
 * threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <memory>
#include <optional>

#include "assistant/AIAssistantConnection.hpp"
#include "assistant/wire/AIToolCatalog.hpp"
#include "tests/assistant/LoopbackTestSupport.hpp"
#include "tests/support/TempDir.hpp"

using namespace tessaril::assistant;
using namespace tessaril::test;
using namespace std::chrono_literals;

namespace {

// Records every request; answers at once or holds the reply for the test.
class TestDispatcher : public AIToolDispatcher {
public:
    // An immediate reply runs with the mutex still held, so the reply closure must not call back
    // into this dispatcher or lock the mutex itself.
    void handleAssistantToolRequest(AIJSON request, std::function<bool()> accessStillGranted,
                                    std::function<void(AIJSON)> reply) override {
        std::lock_guard lock(mutex);
        // Copied rather than moved, because the immediate answer below still reads the tool name
        // from the request.
        requests.push_back(request);
        // Each request replaces the previous closure, so granted() speaks for the latest request.
        granted = std::move(accessStillGranted);
        // The request is already recorded at this point, so a test can see that it arrived
        // although the caller has no answer yet.
        if (hold) {
            held = std::move(reply);
            return;
        }
        // A request for list_relays is answered with
        // {"actions":[],"response":"completed","tool":"list_relays"}; echoing the tool lets a test
        // match the answer to its request.
        reply(AIJSON::Object{
            {"response", "completed"}, {"actions", AIJSON::array()}, {"tool", request.value("tool")}});
    }
    // Tests lock this before they look at requests, since the endpoint can append from another
    // thread.
    std::mutex mutex;
    std::vector<AIJSON> requests;
    std::function<bool()> granted;
    // Filled just when hold is set. It is stored under the same lock as the request, so a test
    // that has seen the request counted may call it.
    std::function<void(AIJSON)> held;
    bool hold = false;
};

// Googletest builds a new fixture for each test, so folder, language and loop start afresh and no
// grant leaks from one test into the next.
class ConnectionTest : public ::testing::Test {
protected:
    // The stub stands in for the tool server executable. It has to exist before a grant: without
    // it setEnabled reports ai.error.helperMissing and writes nothing.
    ConnectionTest() {
        helper = root.path() / "bin/tessaril-mcp";
        writeFile(helper, "#!/bin/sh\n");
        ::chmod(helper.c_str(), 0755);
    }
    // Returned by value, so a test can alter its own copy before handing it to the connections.
    AIBridgeSettings settings() {
        AIBridgeSettings s;
        s.sharedDirectory = base();
        s.toolServerExecutable = helper;
        // Captures the fixture and reads the member on each call. A test can therefore change
        // language after the connections are built, and the next identity or configuration text
        // picks it up.
        s.languageCode = [this] { return language; };
        s.postToMain = loop.poster();
        return s;
    }
    std::filesystem::path base() const { return root.path() / "AI"; }
    // Joins the pieces without escaping: token and tool must be plain text, and arguments must
    // already be JSON. request("t", "list_relays") gives
    // {"token":"t","tool":"list_relays","arguments":{}} and a closing newline.
    std::string request(const std::string& token, const std::string& tool,
                        const std::string& arguments = "{}") {
        return "{\"token\":\"" + token + "\",\"tool\":\"" + tool + "\",\"arguments\":" + arguments + "}\n";
    }

    // Declared before the other members, so the path is ready when the constructor body builds
    // helper, and it is destroyed after loop.
    TempDir root;
    std::filesystem::path helper;
    std::string language = "en";
    TestMainLoop loop;
};

// Four clients times two profiles give eight connections, listed with the four relay folders
// first. The chatgpt relay uses the shared folder itself; the others sit below it.
TEST_F(ConnectionTest, EightConnectionsAndTheirFolders) {
    AIAssistantConnections connections(settings());
    ASSERT_EQ(connections.allConnections().size(), 8u);
    std::vector<std::filesystem::path> folders;
    // Dereferencing needs a shared folder in the settings; without one directory() is empty, as
    // NoSharedFolder shows.
    for (const auto& connection : connections.allConnections()) folders.push_back(*connection->directory());
    EXPECT_EQ(folders,
              (std::vector<std::filesystem::path>{
                  base(), base() / "doubao", base() / "workbuddy", base() / "claude", base() / "documents",
                  base() / "doubao/documents", base() / "workbuddy/documents", base() / "claude/documents"}));
    // Compares addresses, not values: both client values lead to one object, so a grant made
    // through either is the same grant.
    EXPECT_EQ(&connections.assistantConnection(AIClient::claudeCode, AIProfile::relay),
              &connections.assistantConnection(AIClient::claudeDesktop, AIProfile::relay));
    // The shared connection reports claudeDesktop even when it was looked up as claudeCode.
    // Receipts are matched against that value.
    EXPECT_EQ(connections.assistantConnection(AIClient::claudeCode, AIProfile::documents).client(),
              AIClient::claudeDesktop);
    // With no access.json on disk a connection is plainly off, which is neither an error nor a
    // state that needs a message.
    for (const auto& connection : connections.allConnections()) {
        EXPECT_FALSE(connection->enabled());
        EXPECT_FALSE(connection->messageKey().has_value());
    }
}

// The files are written before the connections are built, because the stored access is taken up
// without any further call.
TEST_F(ConnectionTest, DamagedAccessFileLeavesTheConnectionOff) {
    writeFile(base() / "doubao/access.json", "");
    // Well-formed JSON, but "true" is a string and not a boolean. It counts as no grant, just like
    // the empty file above.
    writeFile(base() / "workbuddy/access.json", "{\"enabled\":\"true\",\"token\":\"t\"}");
    // An intact grant beside the damaged ones shows that each connection judges its own file
    // alone.
    writeFileAtomically(encode(AIAccess{true, "t"}), base() / "documents/access.json", true);
    AIAssistantConnections connections(settings());
    for (AIClient client : {AIClient::doubao, AIClient::workbuddy}) {
        auto& connection = connections.assistantConnection(client, AIProfile::relay);
        EXPECT_FALSE(connection.enabled());
        EXPECT_FALSE(connection.hasError());
        EXPECT_FALSE(connection.messageKey().has_value());
    }
    auto& documents = connections.assistantConnection(AIClient::chatgpt, AIProfile::documents);
    EXPECT_TRUE(documents.enabled());
    // The grant is valid but no receipt.json exists yet, so the connection waits for the tool
    // server.
    EXPECT_EQ(documents.messageKey(), "ai.setup.manual.waiting");
}

// Follows one connection through its whole life. Each stage builds on the files and the token left
// by the one before, so the order of the blocks matters.
TEST_F(ConnectionTest, GrantWithdrawAndReconnect) {
    AIAssistantConnections connections(settings());
    auto& connection = connections.assistantConnection(AIClient::workbuddy, AIProfile::documents);
    const auto folder = *connection.directory();
    int notifications = 0;
    connection.setObserver([&] { ++notifications; });

    // The tool server is missing: nothing is written.
    std::filesystem::rename(helper, helper.string() + ".moved");
    // The second argument asks for the value to be applied even if it is already set. False is
    // enough here, since the connection goes from off to on.
    connection.setEnabled(true, false);
    EXPECT_EQ(connection.messageKey(), "ai.error.helperMissing");
    EXPECT_TRUE(connection.hasError());
    EXPECT_FALSE(connection.enabled());
    EXPECT_FALSE(std::filesystem::exists(folder / "access.json"));
    std::filesystem::rename(helper.string() + ".moved", helper);

    // While an error shows, the same value is applied again.
    language = "zh-Hant";
    // The failed grant left the connection off, so asking for off again takes effect just because
    // hasError() passes true. The call clears the error and writes an access.json that says
    // disabled.
    connection.setEnabled(false, connection.hasError());
    EXPECT_FALSE(connection.hasError());
    auto off = readAccess(folder);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled);

    connection.setEnabled(true, false);
    auto access = readAccess(folder);
    ASSERT_TRUE(access);
    EXPECT_TRUE(access->enabled);
    // Two UUID texts of 36 characters each, joined without a separator.
    EXPECT_EQ(access->token.size(), 72u);
    // The disabled file carried a token as well; the grant must not reuse it.
    EXPECT_NE(access->token, off->token);
    // language changed after the connections were built, so the identity was written with the
    // value current at the grant.
    EXPECT_EQ(readIdentity(folder)->language, "zh-Hant");
    EXPECT_TRUE(connection.enabled());
    EXPECT_FALSE(connection.confirmed());
    EXPECT_EQ(connection.messageKey(), "ai.setup.manual.waiting");
    EXPECT_FALSE(connection.isUpdating());
    EXPECT_GT(notifications, 0);
    // The token is a credential, so the file must be open to its owner alone and the folder closed
    // to other users. The mask 0777 drops the file type bits that st_mode also holds.
    struct stat info {};
    ::stat((folder / "access.json").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ::stat(folder.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The same value without an error does nothing.
    connection.setEnabled(true, false);
    // An unchanged token is the proof that nothing was rewritten. A new one would cut off a tool
    // server that still holds the old token.
    EXPECT_EQ(readAccess(folder)->token, access->token);

    // A receipt of the tool server with this token and client confirms the connection.
    writeFileAtomically(encode(AIReceipt{access->token, "workbuddy", 1.5}), folder / "receipt.json", true);
    // The receipt was written behind the connection's back, so the test asks for the check
    // explicitly.
    connection.refreshConfirmation();
    EXPECT_TRUE(connection.confirmed());
    EXPECT_EQ(connection.messageKey(), "ai.connectedHelp");

    // Reconnect: a new credential, waiting again until a new receipt.
    connection.setEnabled(true, true);
    EXPECT_NE(readAccess(folder)->token, access->token);
    EXPECT_FALSE(connection.confirmed());
    EXPECT_EQ(connection.messageKey(), "ai.setup.manual.waiting");
    // receipt.json is still on disk from the first grant, but it names the old token and therefore
    // no longer matches.
    connection.refreshConfirmation();
    EXPECT_FALSE(connection.confirmed());

    // Withdraw: identity.json and receipt.json stay.
    connection.setEnabled(false, false);
    EXPECT_FALSE(readAccess(folder)->enabled);
    EXPECT_FALSE(connection.messageKey().has_value());
    EXPECT_TRUE(std::filesystem::exists(folder / "identity.json"));
    // A receipt left behind cannot confirm a later grant, because that grant brings a new token.
    EXPECT_TRUE(std::filesystem::exists(folder / "receipt.json"));
}

// An observer that replaces itself while it is told (a listener that unsubscribes, or subscribes anew) still
// runs to its end: the connection calls a copy.
TEST_F(ConnectionTest, AnObserverReplacedWhileItRunsRunsToItsEnd) {
    AIAssistantConnections connections(settings());
    auto& connection = connections.assistantConnection(AIClient::doubao, AIProfile::relay);
    // Static, so that the closure can record them after the replacement without reading its own captures.
    static bool firstDestroyed;
    // Three states: empty means the observer never ran, otherwise it holds what firstDestroyed
    // said right after the replacement.
    static std::optional<bool> destroyedWhileRunning;
    // Statics outlive the test, so a repeated run in the same process has to reset them.
    firstDestroyed = false;
    destroyedWhileRunning.reset();
    int laterNotifications = 0;
    {
        // Owned only by the first observer: its deleter runs when that closure is destroyed.
        std::shared_ptr<void> watch(nullptr, [](void*) { firstDestroyed = true; });
        // watch is captured by value. Once the enclosing block ends, the closure and its copies
        // hold the last references to it.
        connection.setObserver([&connection, &laterNotifications, watch] {
            // This drops the stored closure while its body is running. If the connection called
            // the stored one directly, watch would be released here and the next line would record
            // true.
            connection.setObserver([&laterNotifications] { ++laterNotifications; });
            if (!destroyedWhileRunning) destroyedWhileRunning = firstDestroyed;
        });
    }
    connection.setEnabled(true, false);
    // An empty optional does not equal false, so this also fails if the observer never ran.
    EXPECT_EQ(destroyedWhileRunning, false);
    // The copy lives no longer than the call, so the first closure is gone once setEnabled has
    // returned.
    EXPECT_TRUE(firstDestroyed);
    // There was a single setEnabled call, so one grant notifies more than once and the replacement
    // hears the later news.
    EXPECT_GT(laterNotifications, 0);
    EXPECT_TRUE(connection.enabled());
}

// Both receipts carry the right token and differ just in the client text. "claudeCode" is refused
// even though the connection was looked up by that value, because the shared connection is
// claudeDesktop.
TEST_F(ConnectionTest, ClaudeIsConfirmedOnlyByItsOwnClientValue) {
    AIAssistantConnections connections(settings());
    auto& claude = connections.assistantConnection(AIClient::claudeCode, AIProfile::relay);
    claude.setEnabled(true, false);
    const auto token = readAccess(*claude.directory())->token;
    writeFileAtomically(encode(AIReceipt{token, "claudeCode", 0}), *claude.directory() / "receipt.json",
                        true);
    claude.refreshConfirmation();
    EXPECT_FALSE(claude.confirmed());
    writeFileAtomically(encode(AIReceipt{token, "claudeDesktop", 0}), *claude.directory() / "receipt.json",
                        true);
    claude.refreshConfirmation();
    EXPECT_TRUE(claude.confirmed());
}

TEST_F(ConnectionTest, NoSharedFolder) {
    AIBridgeSettings s = settings();
    // An empty optional stands for a system on which no shared folder could be determined.
    s.sharedDirectory.reset();
    AIAssistantConnections connections(std::move(s));
    auto& connection = connections.assistantConnection(AIClient::doubao, AIProfile::relay);
    EXPECT_FALSE(connection.directory().has_value());
    connection.setEnabled(true, false);
    // The helper exists, so the message comes from the absent folder. setEnabled turns the failure
    // into a message, while writeIdentity below lets the exception reach its caller.
    EXPECT_EQ(connection.messageKey(), "ai.error.localConnection");
    EXPECT_THROW(connection.writeIdentity(), AIMCPConfiguration::ConfigurationError);
}

// Covers the move from the separate claudeCode and claudeDesktop folders to the common claude
// folder, which runs while the connections are built.
TEST_F(ConnectionTest, LegacyClaudeMigration) {
    // Both legacy folders granted: the claudeCode grant is carried over, both legacy files switched off.
    writeFileAtomically(encode(AIAccess{true, "code"}), base() / "claudeCode/access.json", true);
    writeFileAtomically(encode(AIAccess{true, "desktop"}), base() / "claudeDesktop/access.json", true);
    writeFileAtomically(encode(AIAccess{false, "docs"}), base() / "claudeDesktop/documents/access.json",
                        true);
    {
        AIAssistantConnections connections(settings());
        auto& relay = connections.assistantConnection(AIClient::claudeDesktop, AIProfile::relay);
        EXPECT_TRUE(relay.enabled());
        // The grant is carried over, but not its credential: "code" has 4 characters, the new
        // token 72.
        EXPECT_EQ(readAccess(base() / "claude")->token.size(), 72u);
        for (const char* legacy : {"claudeCode", "claudeDesktop"}) {
            auto access = readAccess(base() / legacy);
            EXPECT_FALSE(access->enabled);
            // The legacy tokens "code" and "desktop" were replaced too, by texts of 36 characters,
            // so the old values are no longer on disk.
            EXPECT_EQ(access->token.size(), 36u);
        }
        // The documents profile had no enabled legacy grant: nothing changes there.
        EXPECT_FALSE(
            connections.assistantConnection(AIClient::claudeDesktop, AIProfile::documents).enabled());
        EXPECT_FALSE(std::filesystem::exists(base() / "claude/documents/access.json"));
        // The token is still "docs": a disabled legacy file is not even rewritten.
        EXPECT_EQ(readAccess(base() / "claudeDesktop/documents")->token, "docs");
    }
    // An existing claude/access.json stops any migration, even when it says disabled.
    writeFileAtomically(encode(AIAccess{false, "current"}), base() / "claude/access.json", true);
    writeFileAtomically(encode(AIAccess{true, "code"}), base() / "claudeCode/access.json", true);
    AIAssistantConnections again(settings());
    EXPECT_FALSE(again.assistantConnection(AIClient::claudeDesktop, AIProfile::relay).enabled());
    // The legacy grant keeps its token, so the second start did not touch that folder.
    EXPECT_EQ(readAccess(base() / "claudeCode")->token, "code");
}

// Names are collected from enabled relay connections; identities are rewritten for enabled
// connections of both profiles.
TEST_F(ConnectionTest, OwnerNamesAndIdentityRewrites) {
    AIAssistantConnections connections(settings());
    connections.assistantConnection(AIClient::doubao, AIProfile::relay).setEnabled(true, false);
    connections.assistantConnection(AIClient::claudeDesktop, AIProfile::relay).setEnabled(true, false);
    connections.assistantConnection(AIClient::workbuddy, AIProfile::documents).setEnabled(true, false);
    // The workbuddy grant is missing from the set because it belongs to the documents profile.
    EXPECT_EQ(connections.enabledRelayOwnerNames(), (std::set<std::string>{"豆包", "Claude"}));

    connections.assistantConnection(AIClient::doubao, AIProfile::relay).setEnabled(false, false);
    language = "zh-Hans";
    // The new language reaches the disk through this call; changing the member alone rewrites no
    // file.
    connections.rewriteIdentities();
    EXPECT_EQ(readIdentity(base() / "claude")->language, "zh-Hans");
    EXPECT_EQ(readIdentity(base() / "workbuddy/documents")->language, "zh-Hans");
    // Switched off: keeps the old language until the next grant.
    EXPECT_EQ(readIdentity(base() / "doubao")->language, "en");
    EXPECT_EQ(connections.enabledRelayOwnerNames(), (std::set<std::string>{"Claude"}));
}

// Under a test runner the connections read and show their state, but nothing runs or rewrites files on its
// own: no endpoint at start-up, no identity after a language change, no migration in the real shared folder.
TEST_F(ConnectionTest, UnderATestRunnerTheConnectionsOnlyShowTheirState) {
    // Sets up everything that would normally cause work: a stored grant, an identity to rewrite
    // and a legacy grant to migrate.
    writeFileAtomically(encode(AIAccess{true, "granted"}), base() / "doubao/access.json", true);
    writeFileAtomically(encode(AIServiceIdentity{"en"}), base() / "doubao/identity.json", true);
    writeFileAtomically(encode(AIAccess{true, "code"}), base() / "claudeCode/access.json", true);
    AIBridgeSettings s = settings();
    s.underTestHost = true;
    AIAssistantConnections connections(std::move(s));
    auto& doubao = connections.assistantConnection(AIClient::doubao, AIProfile::relay);
    EXPECT_TRUE(doubao.enabled());
    EXPECT_EQ(doubao.messageKey(), "ai.setup.manual.waiting");
    auto& claude = connections.assistantConnection(AIClient::claudeDesktop, AIProfile::relay);
    EXPECT_FALSE(claude.enabled());
    EXPECT_FALSE(std::filesystem::exists(base() / "claude/access.json"));
    EXPECT_EQ(readAccess(base() / "claudeCode")->token, "code");

    connections.startUp(std::make_shared<TestDispatcher>());
    // doubao is granted and a dispatcher is attached, yet no server is created.
    EXPECT_EQ(doubao.server(), nullptr);
    language = "zh-Hans";
    connections.rewriteIdentities();
    EXPECT_EQ(readIdentity(base() / "doubao")->language, "en");

    // Another root than the shared folder is migrated as always.
    const auto elsewhere = root.path() / "elsewhere";
    writeFileAtomically(encode(AIAccess{true, "other"}), elsewhere / "claudeDesktop/access.json", true);
    // The legacy folders are looked up below the given root, so the grant comes from
    // elsewhere/claudeDesktop and the legacy file there is switched off.
    claude.migrateLegacyClaudeAccess(elsewhere);
    EXPECT_TRUE(claude.enabled());
    EXPECT_FALSE(readAccess(elsewhere / "claudeDesktop")->enabled);
}

TEST_F(ConnectionTest, ConfigurationTexts) {
    AIBridgeSettings s = settings();
    // Holds a quotation mark, a backslash and a non-ASCII letter. Both formats must escape the
    // first two and leave β as it is. No grant is made, so the path need not exist.
    s.toolServerExecutable = "/opt/Tessaril \"β\"\\bin/tessaril-mcp";
    AIAssistantConnections connections(std::move(s));
    EXPECT_EQ(connections.assistantConnection(AIClient::chatgpt, AIProfile::relay).codexConfigurationText(),
              "# BEGIN Tessaril managed MCP connection\n"
              "[mcp_servers.AI_Relay]\n"
              "command = \"/opt/Tessaril \\\"β\\\"\\\\bin/tessaril-mcp\"\n"
              "args = [\"--client=chatgpt-relay\"]\n"
              "enabled = true\n"
              "# END Tessaril managed MCP connection\n");
    std::string documents =
        connections.assistantConnection(AIClient::chatgpt, AIProfile::documents).codexConfigurationText();
    EXPECT_NE(documents.find(
                  "# BEGIN Tessaril managed document MCP connection\n[mcp_servers.AI_Document_Assistant]\n"),
              std::string::npos);
    EXPECT_NE(documents.find("args = [\"--client=chatgpt-document\"]\n"), std::string::npos);
    // The closing line is 46 characters plus the newline, 47 in all, so nothing may follow it.
    EXPECT_EQ(documents.substr(documents.size() - 47), "# END Tessaril managed document MCP connection\n");

    std::string claude =
        connections.assistantConnection(AIClient::claudeCode, AIProfile::relay).claudeConfigurationJSON();
    // Pins the layout as well as the content: two-space indents, a space on both sides of the
    // colon, args before command and no final newline.
    EXPECT_EQ(claude,
              "{\n  \"mcpServers\" : {\n    \"AI Relay\" : {\n      \"args\" : [\n        "
              "\"--client=claude-relay\"\n      ],\n"
              "      \"command\" : \"/opt/Tessaril \\\"β\\\"\\\\bin/tessaril-mcp\"\n    }\n  }\n}");
    auto parsed = AIJSON::decode(claude);
    ASSERT_TRUE(parsed);
    // Decoding undoes the escaping, so the path comes back exactly as it was set.
    EXPECT_EQ(*parsed->value("mcpServers").value("AI Relay").value("command").stringValue(),
              "/opt/Tessaril \"β\"\\bin/tessaril-mcp");
    // The server name used as the JSON key follows the current language, while the --client
    // argument stays the same in every language.
    language = "zh-Hant";
    auto workbuddy = AIJSON::decode(connections.assistantConnection(AIClient::workbuddy, AIProfile::documents)
                                        .workBuddyConfigurationJSON());
    ASSERT_TRUE(workbuddy);
    EXPECT_EQ(workbuddy->value("mcpServers").value("AI文档助手").value("args").sortedJSONString(),
              "[\"--client=workbuddy-document\"]");
}

// Runs the whole path: a socket line reaches the endpoint, passes the check of allowed tools, goes
// to the dispatcher, and the reply returns to the client.
TEST_F(ConnectionTest, EndpointServesAllowedToolsThroughTheDispatcher) {
    AIAssistantConnections connections(settings());
    auto dispatcher = std::make_shared<TestDispatcher>();
    auto& relay = connections.assistantConnection(AIClient::doubao, AIProfile::relay);
    const auto folder = *relay.directory();
    relay.setEnabled(true, false);
    const std::string token = readAccess(folder)->token;
    // Start-up attaches the shell and starts the endpoint of each granted connection.
    loop.sync([&] { connections.startUp(dispatcher); });
    // endpoint.json can appear after startUp has returned, and the port is not known before that.
    ASSERT_TRUE(waitUntil([&] { return readEndpoint(folder).has_value(); }));
    auto endpoint = readEndpoint(folder);
    EXPECT_EQ(endpoint->token, token);
    // Switched-off connections run no endpoint.
    EXPECT_FALSE(std::filesystem::exists(base() / "endpoint.json"));

    // Opens a new connection for each request and blocks until the answer has been read.
    auto ask = [&](const std::string& line) {
        LoopbackClient client(endpoint->port);
        client.send(line);
        return client.readAll().bytes;
    };
    // A relay connection does not offer list_documents, so the request is refused before it gets
    // to the dispatcher.
    EXPECT_EQ(
        ask(request(token, "list_documents")),
        "{\"actions\":[],\"code\":\"tool_unavailable\",\"message\":\"This tool is not available through this "
        "connection.\",\"response\":\"error\"}\n");
    // A request without a tool name gets the same refusal as a tool that is not offered.
    EXPECT_EQ(
        ask("{\"token\":\"" + token + "\"}\n"),
        "{\"actions\":[],\"code\":\"tool_unavailable\",\"message\":\"This tool is not available through this "
        "connection.\",\"response\":\"error\"}\n");
    EXPECT_EQ(ask(request(token, "list_relays", "{\"limit\":3}")),
              "{\"actions\":[],\"response\":\"completed\",\"tool\":\"list_relays\"}\n");
    {
        std::lock_guard lock(dispatcher->mutex);
        // Three requests were sent, but the two refused ones never arrived here.
        ASSERT_EQ(dispatcher->requests.size(), 1u);
        // The handler gets the whole request, its token included.
        EXPECT_EQ(dispatcher->requests[0].sortedJSONString(),
                  R"({"arguments":{"limit":3},"token":")" + token + R"(","tool":"list_relays"})");
    }
    // The closure asks about the connection's state, so it is called on the main loop like the
    // other calls that use it.
    EXPECT_TRUE(loop.sync([&] { return dispatcher->granted(); }));

    // Access withdrawn while the dispatcher works: the re-check notices.
    dispatcher->hold = true;
    // ask blocks until an answer comes, and the dispatcher is now holding it back, so this request
    // needs a thread of its own.
    std::thread pending([&] { ask(request(token, "read_relay", "{\"relay_id\":\"r\"}")); });
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(dispatcher->mutex);
        return dispatcher->requests.size() == 2;
    }));
    loop.sync([&] { relay.setEnabled(false, false); });
    // The same kind of closure that returned true above now returns false, so a dispatcher can ask
    // again just before it acts.
    EXPECT_FALSE(loop.sync([&] { return dispatcher->granted(); }));
    // Answering after the withdrawal must still be possible. This comes before join, because the
    // pending thread may be waiting for it.
    loop.sync([&] { dispatcher->held(AIJSON("late")); });
    pending.join();
    // The endpoint stopped and withdrew its file.
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(folder / "endpoint.json"); }));
    EXPECT_EQ(relay.server(), nullptr);
}

// The endpoint fails after the grant itself has succeeded, so the connection stays enabled while
// it shows an error.
TEST_F(ConnectionTest, EndpointFailureShowsAnErrorUntilTheNextGrant) {
    AIAssistantConnections connections(settings());
    auto dispatcher = std::make_shared<TestDispatcher>();
    auto& connection = connections.assistantConnection(AIClient::chatgpt, AIProfile::documents);
    const auto folder = *connection.directory();
    connection.setEnabled(true, false);
    // endpoint.json cannot be written: a non-empty folder stands in its place.
    writeFile(folder / "endpoint.json" / "blocker", "x");
    loop.sync([&] { connections.startUp(dispatcher); });
    // The failure is reported after startUp has returned, so the state is polled, each time on the
    // main loop.
    ASSERT_TRUE(waitUntil([&] { return loop.sync([&] { return connection.hasError(); }); }));
    loop.sync([&] {
        EXPECT_EQ(connection.messageKey(), "ai.error.localConnection");
        EXPECT_FALSE(connection.confirmed());
        EXPECT_TRUE(connection.enabled());
        // Refreshing leaves the error; no new endpoint starts on its own.
        connection.refreshConfirmation();
        connection.startServerIfNeeded();
        EXPECT_TRUE(connection.hasError());
    });
    // Clearing the obstacle changes nothing by itself; the error stays until the grant is applied
    // again.
    std::filesystem::remove_all(folder / "endpoint.json");
    // The value is already true, so it is the second argument, true because of the error, that
    // makes this call clear the error and start a new endpoint.
    loop.sync([&] { connection.setEnabled(true, connection.hasError()); });
    EXPECT_TRUE(waitUntil([&] { return readEndpoint(folder).has_value(); }));
    loop.sync([&] {
        EXPECT_FALSE(connection.hasError());
        EXPECT_EQ(connection.messageKey(), "ai.setup.manual.waiting");
    });
}

// The grant is still stored as usual; what startsEndpoints leaves out is the server and its
// endpoint.json.
TEST_F(ConnectionTest, NoEndpointsWhenStartUpIsSwitchedOff) {
    AIBridgeSettings s = settings();
    s.startsEndpoints = false;
    AIAssistantConnections connections(std::move(s));
    auto& connection = connections.assistantConnection(AIClient::doubao, AIProfile::documents);
    connection.setEnabled(true, false);
    connections.startUp(std::make_shared<TestDispatcher>());
    // An absence cannot be waited for, so a fixed pause gives a wrongly started server time to
    // write its file.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(connection.server(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(*connection.directory() / "endpoint.json"));
}

}  // namespace
