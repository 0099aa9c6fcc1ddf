/*
 * Joins the app's connection objects and a real tool server process over a temporary shared
 * folder, then follows one tool call from the server's standard input to a dispatcher and back.
 * The app side has to be enabled and its endpoint file present before the server starts. The
 * connection counts as confirmed only after the client has sent its initialized notification, so
 * the test checks that state once before and once after.
 */
#include <gtest/gtest.h>

#include "assistant/AIAssistantConnection.hpp"
#include "assistant/wire/AIToolCatalog.hpp"
#include "tests/assistant/LoopbackTestSupport.hpp"
#include "tests/mcp/McpProcess.hpp"
#include "tests/support/TempDir.hpp"

using namespace tessaril::assistant;
using namespace tessaril::test;

namespace {

// Answers with the request it was given, so the test can read in the tool result exactly what
// arrived at the app. Each path calls reply once.
class EchoDispatcher : public AIToolDispatcher {
public:
    void handleAssistantToolRequest(AIJSON request, std::function<bool()> accessStillGranted,
                                    std::function<void(AIJSON)> reply) override {
        if (!accessStillGranted()) {
            reply(toolErrorResponse("access_disabled",
                                    "AI access was disabled before this operation could finish."));
            return;
        }
        reply(AIJSON::Object{{"response", "completed"},
                             {"request", request},
                             {"actions", AIJSON::Array{toolAction("read_relay", {{"relay_id", "r1"}})}}});
    }
};

// The app's side (connections, endpoint, a dispatcher) and a real tool server process meet only
// through the shared folder and loopback TCP, as in the product.
TEST(McpEndToEndTest, AssistantConnectsAndCallsATool) {
    TempDir root;
    TestMainLoop loop;
    // The shared directory must be the path the server works out for itself from XDG_DATA_HOME
    // below; with two different folders the sides would never find each other.
    AIBridgeSettings settings;
    settings.sharedDirectory = root.path() / "data/group.com.tessaril.app.ai/AI";
    settings.toolServerExecutable = McpProcess::executable();
    settings.languageCode = [] { return std::string("zh-Hans"); };
    settings.postToMain = loop.poster();
    AIAssistantConnections connections(std::move(settings));
    auto dispatcher = std::make_shared<EchoDispatcher>();
    auto& claude = connections.assistantConnection(AIClient::claudeDesktop, AIProfile::relay);
    loop.sync([&] {
        claude.setEnabled(true, false);
        connections.startUp(dispatcher);
    });
    // The endpoint file appears some time after startUp. Without this wait the server could look
    // for it too early and try to start an app that does not exist here.
    ASSERT_TRUE(waitUntil([&] { return readEndpoint(*claude.directory()).has_value(); }));

    McpProcess mcp(
        {"--client=claude-relay"},
        {"HOME=" + (root.path() / "home").string(), "XDG_DATA_HOME=" + (root.path() / "data").string(),
         "TESSARIL_MCP_APP_EXECUTABLE=" + (root.path() / "none").string()});
    mcp.write(rpc("1", "initialize", R"({"protocolVersion":"2025-11-25"})"));
    auto initialized = AIJSON::decode(mcp.readLine());
    ASSERT_TRUE(initialized);
    // The server's environment below names no language, so the Chinese name shows that the app's
    // zh-Hans setting reached it through the shared folder.
    EXPECT_EQ(initialized->value("result").value("serverInfo").value("name"), AIJSON("AI接力"));
    EXPECT_FALSE(loop.sync([&] {
        claude.refreshConfirmation();
        return claude.confirmed();
    }));
    // Both messages go out in one write and only the call is answered, so the next line read
    // belongs to id 2.
    mcp.write(
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n" +
        rpc("2", "tools/call",
            R"({"name":"update_relay","arguments":{"request_id":"q","relay_id":"r1","read_token":"t","expected_version":3}})"));
    auto called = AIJSON::decode(mcp.readLine());
    ASSERT_TRUE(called);
    EXPECT_EQ(called->value("result").value("isError"), AIJSON(false));
    // The dispatcher gets the whole request line, the connection's access token included.
    auto access = readAccess(*claude.directory());
    ASSERT_TRUE(access);
    // Keys come out sorted, which makes the comparison independent of the order in which the
    // client wrote the arguments.
    EXPECT_EQ(
        called->value("result").value("structuredContent").sortedJSONString(),
        R"({"actions":[{"arguments":{"relay_id":"r1"},"tool":"read_relay"}],"request":{"arguments":{"expected_version":3,"read_token":"t","relay_id":"r1","request_id":"q"},"token":")" +
            access->token + R"(","tool":"update_relay"},"response":"completed"})");
    // The receipt written after the handshake confirms the connection.
    EXPECT_TRUE(loop.sync([&] {
        claude.refreshConfirmation();
        return claude.confirmed();
    }));
    EXPECT_EQ(mcp.finish(), 0);
}

}  // namespace
