/*
 * Drives the real tool server over its pipes and compares its replies, mostly byte for byte, with
 * expected JSON. The fixture builds a private home, shared folder and environment; a test first
 * writes access and endpoint files there, then starts the server, performs the handshake and sends
 * calls. The app's side is played by an in-process AIAppServer, a scripted socket, a shell script
 * that records its start, or a listener owned by another user. The server handles lines in order,
 * so a ping sent after a message tells the test when that message has been dealt with.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <thread>

#include "assistant/AIAppServer.hpp"
#include "assistant/wire/AIConnectionFiles.hpp"
#include "assistant/wire/AIToolCatalog.hpp"
#include "tests/assistant/LoopbackTestSupport.hpp"
#include "tests/mcp/McpProcess.hpp"
#include "tests/support/TempDir.hpp"

using namespace tessaril::assistant;
using namespace tessaril::test;
using namespace std::chrono_literals;

namespace {

// A line that does not decode records a failure and yields a default value, so the caller carries
// on. The message shows at most 300 bytes, because some replies are long.
AIJSON parse(const std::string& line) {
    auto value = AIJSON::decode(line);
    EXPECT_TRUE(value.has_value()) << line.substr(0, 300);
    return value.value_or(AIJSON());
}

// Builds the exact bytes of an error reply, with keys in sorted order. The id is inserted as raw
// JSON: pass "7" for a number, "\"q-1\"" for a string and "null" when no id could be read. The
// message is not escaped, so it must not contain quotes or backslashes.
std::string errorLine(const std::string& id, int code, const std::string& message) {
    return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"},\"id\":" + id +
           ",\"jsonrpc\":\"2.0\"}";
}

// handshake looks for this same protocol version in the reply, so the two must be changed
// together.
const std::string kInitialize =
    R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t"}})";
// It has no id, so the server sends no reply to it. The line feed at the end lets tests join it
// directly with rpc lines in one write.
const std::string kInitialized = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";

// Each test gets a private home and data folder; the app executable points at nothing unless a test
// says otherwise, so no test ever starts a real app.
class McpServerTest : public ::testing::Test {
protected:
    // The child gets exactly these entries and inherits nothing from the test runner. The list is
    // built when a server starts, so a test has to set useXdg, appExecutable, appWaitMs or
    // extraEnvironment before calling start; later changes do not reach a running server.
    std::vector<std::string> environment() const {
        std::vector<std::string> env{"HOME=" + (root.path() / "home").string(), "PATH=/usr/bin:/bin",
                                     "LANG=C", "TESSARIL_MCP_APP_EXECUTABLE=" + appExecutable.string(),
                                     "TESSARIL_MCP_APP_WAIT_MS=" + std::to_string(appWaitMs)};
        if (useXdg) env.push_back("XDG_DATA_HOME=" + (root.path() / "data").string());
        for (const auto& extra : extraEnvironment) env.push_back(extra);
        return env;
    }
    // The folder the server is expected to find: below XDG_DATA_HOME when that is set, otherwise
    // below .local/share in the home folder. It must agree with the variables that environment
    // passes on.
    std::filesystem::path base() const {
        return useXdg ? root.path() / "data/group.com.tessaril.app.ai/AI"
                      : root.path() / "home/.local/share/group.com.tessaril.app.ai/AI";
    }
    std::filesystem::path connection(AIClient client = AIClient::chatgpt,
                                     AIProfile profile = AIProfile::relay) const {
        return aiConnectionDirectory(base(), client, profile);
    }
    // Returned by pointer because McpProcess cannot be copied. When an assertion leaves a test
    // early, the destructor ends the server.
    std::unique_ptr<McpProcess> start(std::vector<std::string> arguments = {}) {
        return std::make_unique<McpProcess>(arguments, environment());
    }
    // initialize + notifications/initialized.
    void handshake(McpProcess& mcp) {
        // Two messages but one reply, since the notification is not answered. The server may still
        // be working on the notification when this returns; a test that depends on its effect
        // sends a ping and waits for the answer first. A failed ASSERT here leaves only this
        // helper, not the calling test.
        mcp.write(rpc("1", "initialize", kInitialize) + kInitialized);
        ASSERT_NE(mcp.readLine().find("\"protocolVersion\":\"2025-06-18\""), std::string::npos);
    }
    // Writes the access file a connection needs before its calls can reach the app. Tests call it
    // again while a server is running, to change the token or switch access off, and the next call
    // must follow the new contents.
    void grant(const std::filesystem::path& folder, const std::string& token, bool enabled = true) {
        writeFileAtomically(encode(AIAccess{enabled, token}), folder / "access.json", true);
    }
    // Sends one call and returns the result member of its reply. The id is always 9, so calls must
    // not overlap. A call refused with a JSON-RPC error carries no result, which is why the test
    // of such refusals reads the whole reply itself.
    AIJSON callResult(McpProcess& mcp, const std::string& name, const std::string& arguments) {
        mcp.write(rpc("9", "tools/call", "{\"name\":\"" + name + "\",\"arguments\":" + arguments + "}"));
        AIJSON reply = parse(mcp.readLine());
        return reply.value("result");
    }

    // Must stay declared before appExecutable, whose initializer uses root.path(); members are
    // initialized in the order of declaration.
    TempDir root;
    bool useXdg = true;
    std::filesystem::path appExecutable = root.path() / "no-app/tessaril";
    // How long the server waits for a started app to offer its endpoint. It is short so that tests
    // which never reach an app end quickly; tests of the start itself set their own value.
    int appWaitMs = 400;
    std::vector<std::string> extraEnvironment;
    std::string token = makeAccessToken();
};

TEST_F(McpServerTest, InitializeForEachProtocolVersion) {
    // A connection accepts initialize only once, so each version gets a new process. The four
    // known versions are echoed back, while the unknown 2099-01-01 is answered with 2025-11-25.
    for (std::string version : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", "2099-01-01"}) {
        auto mcp = start({"--client=doubao-relay"});
        mcp->write(rpc("\"a\"", "initialize", "{\"protocolVersion\":\"" + version + "\"}"));
        AIJSON reply = parse(mcp->readLine());
        std::string expected = version == "2099-01-01" ? "2025-11-25" : version;
        // The id went out as the JSON string "a" and has to come back as a string, not as a number
        // or null.
        EXPECT_EQ(reply.value("id"), AIJSON("a"));
        const AIJSON& result = reply.value("result");
        EXPECT_EQ(result.value("protocolVersion"), AIJSON(expected)) << version;
        EXPECT_EQ(result.value("capabilities").sortedJSONString(), R"({"tools":{}})");
        EXPECT_EQ(result.value("serverInfo").sortedJSONString(),
                  R"({"name":"AI Relay","title":"AI Relay","version":"1.0.0"})");
        const std::string& instructions = *result.value("instructions").stringValue();
        const std::string ending =
            "\nThis connection is configured for Doubao (豆包). Match task owner 豆包. Owner "
            "assignment does not dispatch work automatically.";
        // Guards the subtraction in the next check: with instructions shorter than the ending, the
        // unsigned difference would wrap around.
        ASSERT_GT(instructions.size(), ending.size());
        EXPECT_EQ(instructions.substr(instructions.size() - ending.size()), ending);
        // Counts Unicode scalars, not bytes: each of the two characters of 豆包 counts as one
        // although it takes three bytes in UTF-8. The fixed number covers the text before the
        // ending, so an edit to that text has to change it here too.
        EXPECT_EQ(unicodeScalarCount(instructions), 3278 + unicodeScalarCount(ending));
        // The context bound is stated in bytes, as the relay tools check it.
        EXPECT_NE(instructions.find("compress the combined\ncontext to <=16384 UTF-8 bytes. Preserve"),
                  std::string::npos);
        EXPECT_EQ(mcp->finish(), 0);
    }
}

TEST_F(McpServerTest, InitializeLanguageAndDocumentInstructions) {
    // The identity file goes into the folder of this one client and profile. The doubao server at
    // the end of the test therefore finds none and falls back to the environment.
    auto folder = connection(AIClient::claudeDesktop, AIProfile::documents);
    writeFileAtomically(encode(AIServiceIdentity{"zh-Hant"}), folder / "identity.json", true);
    auto mcp = start({"--client=claude-document"});
    mcp->write(rpc("7", "initialize", kInitialize));
    AIJSON result = parse(mcp->readLine()).value("result");
    EXPECT_EQ(result.value("serverInfo").value("name"), AIJSON("AI文档助手"));
    const std::string& instructions = *result.value("instructions").stringValue();
    EXPECT_EQ(
        unicodeScalarCount(instructions),
        1923 + unicodeScalarCount("\nThis connection is configured for Claude. Use only document and reading "
                                  "tools through this connection."));
    mcp->finish();

    // In protocol-test mode the language is English whatever identity.json says.
    auto test = start({"--client=claude-document", "--protocol-test"});
    test->write(rpc("7", "initialize", kInitialize));
    EXPECT_EQ(parse(test->readLine()).value("result").value("serverInfo").value("name"),
              AIJSON("AI Document Assistant"));
    test->finish();

    // Without identity.json the system language decides.
    extraEnvironment = {"LANGUAGE=zh_CN:en"};
    // LANG is still C in this environment, so the Chinese name can only come from the LANGUAGE
    // list, whose first entry is zh_CN.
    auto system = start({"--client=doubao-relay"});
    system->write(rpc("7", "initialize", kInitialize));
    EXPECT_EQ(parse(system->readLine()).value("result").value("serverInfo").value("name"), AIJSON("AI接力"));
    system->finish();
}

// Walks one process through three states: before initialize, after initialize but before the
// notification, and ready. Tool listing is refused with -32000 in the first two, while ping is
// already answered in the second. The replies are read in the order of the requests, so a missing
// or additional reply shifts the comparisons that follow.
TEST_F(McpServerTest, HandshakeStates) {
    auto mcp = start();
    mcp->write(rpc("1", "tools/list"));
    EXPECT_EQ(mcp->readLine(), errorLine("1", -32000, "Initialize the MCP connection first"));
    // The notification before initialize has no effect.
    mcp->write(kInitialized + rpc("2", "initialize", "[]") + rpc("3", "initialize") +
               rpc("4", "initialize", R"({"protocolVersion":20250618})"));
    // Parameters that are an array, absent, or carry a number as the version are refused with the
    // same message as a repeated initialize.
    EXPECT_EQ(mcp->readLine(),
              errorLine("2", -32602, "Invalid initialize parameters or already initialized"));
    EXPECT_EQ(mcp->readLine(),
              errorLine("3", -32602, "Invalid initialize parameters or already initialized"));
    EXPECT_EQ(mcp->readLine(),
              errorLine("4", -32602, "Invalid initialize parameters or already initialized"));
    // The three refused attempts have not used up the single initialize, so a correct one still
    // succeeds.
    mcp->write(rpc("5", "initialize", kInitialize));
    EXPECT_NE(mcp->readLine().find("\"id\":5"), std::string::npos);
    mcp->write(rpc("6", "tools/list") + rpc("7", "ping") + rpc("8", "initialize", kInitialize));
    EXPECT_EQ(mcp->readLine(), errorLine("6", -32000, "Initialize the MCP connection first"));
    EXPECT_EQ(mcp->readLine(), "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}");
    EXPECT_EQ(mcp->readLine(),
              errorLine("8", -32602, "Invalid initialize parameters or already initialized"));
    // The first notification moves the server to the ready state. The last message has the same
    // method name but carries an id, which makes it a request, and as a request the method is
    // unknown.
    mcp->write(kInitialized + rpc("9", "tools/list") + rpc("10", "resources/list") +
               rpc("11", "notifications/initialized"));
    EXPECT_NE(mcp->readLine().find("\"tools\":["), std::string::npos);
    EXPECT_EQ(mcp->readLine(), errorLine("10", -32601, "Method not found"));
    EXPECT_EQ(mcp->readLine(), errorLine("11", -32601, "Method not found"));
    EXPECT_EQ(mcp->finish(), 0);
}

TEST_F(McpServerTest, MessageShapesAndIds) {
    auto mcp = start();
    handshake(*mcp);
    // One input line with its line ending, and the exact reply it must produce.
    struct Row {
        std::string line;
        std::string reply;  // "" for no reply
    };
    // The shape of a message is checked before the type of its id. An array id is therefore echoed
    // when the method is not a string, while a boolean or object id in an otherwise valid request
    // gives "Invalid request ID" with null. A null id is treated like a missing one and gets no
    // reply. Numbers and strings are written in the server's own form: 7.0 returns as 7 and a/b as
    // a\/b. A line of spaces is invalid JSON, but an empty line is skipped.
    const Row rows[] = {
        {"not json\n", errorLine("null", -32700, "Invalid JSON")},
        {"   \n", errorLine("null", -32700, "Invalid JSON")},
        {"\xFF\xFE\n", errorLine("null", -32700, "Invalid JSON")},
        {"[" + rpc("1", "ping").substr(0, rpc("1", "ping").size() - 1) + "]\n",
         errorLine("null", -32600, "Invalid JSON-RPC request")},
        {"{}\n", errorLine("null", -32600, "Invalid JSON-RPC request")},
        {"\"ping\"\n", errorLine("null", -32600, "Invalid JSON-RPC request")},
        {R"({"jsonrpc":"1.0","id":7,"method":"ping"})"
         "\n",
         errorLine("7", -32600, "Invalid JSON-RPC request")},
        {R"({"jsonrpc":"2.0","id":[1],"method":5})"
         "\n",
         errorLine("[1]", -32600, "Invalid JSON-RPC request")},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})"
         "\n",
         errorLine("null", -32600, "Invalid request ID")},
        {R"({"jsonrpc":"2.0","id":{},"method":"ping"})"
         "\n",
         errorLine("null", -32600, "Invalid request ID")},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})"
         "\n",
         ""},
        {R"({"jsonrpc":"2.0","method":"ping"})"
         "\n",
         ""},
        {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})"
         "\n",
         R"({"id":"abc","jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":12.5,"method":"ping"})"
         "\n",
         R"({"id":12.5,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":7.0,"method":"ping"})"
         "\n",
         R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":"a/b","method":"ping"})"
         "\r\n",
         R"({"id":"a\/b","jsonrpc":"2.0","result":{}})"},
        {"\n", ""},
    };
    for (const auto& row : rows) {
        // A ping after each row shows whether the row itself answered.
        mcp->write(row.line + rpc("99", "ping"));
        // For a row without a reply just one line is read. If the server did answer such a row,
        // that answer would arrive first and fail the comparison with the ping reply below,
        // without any waiting for a time-out.
        auto lines = mcp->readLines(row.reply.empty() ? 1 : 2);
        if (!row.reply.empty()) {
            ASSERT_EQ(lines.size(), 2u) << row.line;
            EXPECT_EQ(lines[0], row.reply) << row.line;
        }
        EXPECT_EQ(lines.back(), R"({"id":99,"jsonrpc":"2.0","result":{}})") << row.line;
    }
    EXPECT_EQ(mcp->finish(), 0);
}

TEST_F(McpServerTest, LinesSplitJoinedAndOversized) {
    auto mcp = start();
    // One message split over writes, two in one write.
    std::string ping = rpc("1", "ping");
    // Sends only the first five bytes and then pauses, so that the server is likely to read an
    // incomplete line and has to keep it until the rest arrives.
    mcp->write(ping.substr(0, 5));
    std::this_thread::sleep_for(50ms);
    mcp->write(ping.substr(5) + rpc("2", "ping") + rpc("3", "ping"));
    auto lines = mcp->readLines(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("\"id\":3"), std::string::npos);

    // A line of exactly 1 MiB is parsed; one byte more is refused once, and the next line is handled.
    std::string body = rpc("4", "ping");
    // Removes the line feed and then the closing brace, so that padding can be inserted before the
    // brace.
    body.pop_back();
    body.pop_back();
    // The body is 39 bytes long here, so 1048536 spaces and the brace bring the line to 1048576
    // bytes. The limit does not count the line feed, which is added when the line is sent.
    std::string exact = body + std::string(1048576 - body.size() - 1, ' ') + "}";
    ASSERT_EQ(exact.size(), 1048576u);
    mcp->write(exact + "\n");
    EXPECT_EQ(mcp->readLine(), R"({"id":4,"jsonrpc":"2.0","result":{}})");
    // The additional space follows the closing brace, so the line is still valid JSON and can be
    // refused for its length alone. The ping behind it shows that reading resumes at the next
    // line.
    mcp->write(exact + " \n" + rpc("5", "ping"));
    EXPECT_EQ(mcp->readLine(), errorLine("4", -32600, "Message exceeds 1 MiB"));  // only its id is read
    EXPECT_EQ(mcp->readLine(), R"({"id":5,"jsonrpc":"2.0","result":{}})");
    // Several megabytes without a line feed are skipped without being stored.
    mcp->write(std::string(3 * 1048576, 'x') + "\n");
    EXPECT_EQ(mcp->readLine(), errorLine("null", -32600, "Message exceeds 1 MiB"));

    // A last line without a final line feed is dropped; the exit status is 0.
    mcp->write(rpc("6", "ping") + rpc("7", "ping").substr(0, 30));
    EXPECT_NE(mcp->readLine().find("\"id\":6"), std::string::npos);
    std::string rest;
    EXPECT_EQ(mcp->finish(&rest), 0);
    EXPECT_EQ(rest, "");
}

// A line that is not JSON gets "Invalid JSON" and a line over 1 MiB "Message exceeds 1 MiB", with the request's
// id wherever it can be read, so that the client fails that request at once: an over-long line's top-level
// "id" (before or after its bulk), and the id of a line that is JSON but for its encoding. The next line is
// handled as usual.
TEST_F(McpServerTest, UndecodableAndOversizedLinesAnswerWithTheirIdWhereItCanBeRead) {
    auto mcp = start();
    handshake(*mcp);
    // This string alone fills the limit, so a line that contains it is too long whatever surrounds
    // it.
    const std::string big(1048576, 'a');
    const std::string bulk = R"("params":{"name":"list_relays","arguments":{"query":")" + big + R"("}})";
    // The id's digits straddle the point where the line passes 1 MiB.
    const std::string head = R"({"jsonrpc":"2.0","method":"ping","pad":")";
    // The padding ends 8 bytes before the limit. Seven bytes of punctuation and key follow, then
    // the digit 1 as the last byte inside the limit, while 23456 lies beyond it. A reader that
    // stopped looking at the limit would answer with id 1 instead of 123456.
    const std::string straddling = head + std::string(1048576 - head.size() - 8, 'p') + R"(","id":123456})";
    struct Row {
        const char* what;
        std::string line;
        std::string reply;
    };
    // In the first group the structure is sound and only the text encoding is wrong, so the id is
    // returned unless the id itself is badly encoded or is an object; a truncated object gives
    // null. In the over-long group the id must be a single string or number at the top level of an
    // object. Two ids, an id found only inside params, an array around the object or a bracket
    // that does not match lead to null, because a wrong id would fail some other request. Cutting
    // 9 bytes off the bulk leaves its string open.
    const Row rows[] = {
        {"a string ending in half a surrogate pair",
         R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"list_relays","arguments":{"query":"a\ud83d"}}})",
         errorLine("7", -32700, "Invalid JSON")},
        {"a lone low surrogate and a string id", R"({"jsonrpc":"2.0","id":"q-1","method":"ping","x":"\udc00"})",
         errorLine(R"("q-1")", -32700, "Invalid JSON")},
        {"bytes that are not UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\",\"x\":\"\xFF\"}",
         errorLine("8", -32700, "Invalid JSON")},
        {"an overlong form and a Latin-1 byte", "{\"id\":12.5,\"x\":\"\xC0\xAF caf\xE9\"}",
         errorLine("12.5", -32700, "Invalid JSON")},
        {"a string id that is not UTF-8 itself", "{\"jsonrpc\":\"2.0\",\"id\":\"caf\xE9\",\"method\":\"ping\"}",
         errorLine("null", -32700, "Invalid JSON")},
        {"a string id with an escaped lone surrogate", R"({"jsonrpc":"2.0","id":"r\ud800","method":"ping"})",
         errorLine("null", -32700, "Invalid JSON")},
        {"not UTF-8 and an id that is an object", "{\"id\":{\"a\":1},\"x\":\"\xFF\"}",
         errorLine("null", -32700, "Invalid JSON")},
        {"only spaces", "   ", errorLine("null", -32700, "Invalid JSON")},
        {"a truncated object with an id", R"({"jsonrpc":"2.0","id":9,"method":"ping")",
         errorLine("null", -32700, "Invalid JSON")},
        {"over 1 MiB with the id last", R"({"method":"tools/call",)" + bulk + R"(,"jsonrpc":"2.0","id":42})",
         errorLine("42", -32600, "Message exceeds 1 MiB")},
        {"over 1 MiB with the id first", R"({"jsonrpc":"2.0","id":43,"method":"ping","q":")" + big + R"("})",
         errorLine("43", -32600, "Message exceeds 1 MiB")},
        {"over 1 MiB with a string id and a cut tail", R"({"id":"r-\"7\"","jsonrpc":"2.0",)" + bulk.substr(0, bulk.size() - 9),
         errorLine(R"("r-\"7\"")", -32600, "Message exceeds 1 MiB")},
        {"over 1 MiB with the id across the limit", straddling, errorLine("123456", -32600, "Message exceeds 1 MiB")},
        {"over 1 MiB with ids only inside params", R"({"jsonrpc":"2.0","method":"tools/call","params":{"id":5,"arguments":{"id":6,"q":")" + big + R"("}}})",
         errorLine("null", -32600, "Message exceeds 1 MiB")},
        {"over 1 MiB with two ids", R"({"id":1,"q":")" + big + R"(","id":2})", errorLine("null", -32600, "Message exceeds 1 MiB")},
        {"over 1 MiB with a bracket closing the object out of turn", R"({"q":")" + big + R"("]{"a":1,"id":3})",
         errorLine("null", -32600, "Message exceeds 1 MiB")},
        {"over 1 MiB with an id that is an array", R"({"id":[1],"q":")" + big + R"("})",
         errorLine("null", -32600, "Message exceeds 1 MiB")},
        {"over 1 MiB and an array", "[{\"id\":1,\"q\":\"" + big + "\"}]", errorLine("null", -32600, "Message exceeds 1 MiB")},
    };
    for (const auto& row : rows) {
        // Names the row in a failure message, since the line itself can be over a megabyte long.
        SCOPED_TRACE(row.what);
        // The ping has to come back as the second line, which proves that the bad line produced
        // exactly one reply and that reading continued behind it.
        mcp->write(row.line + "\n" + rpc("99", "ping"));
        auto lines = mcp->readLines(2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], row.reply);
        EXPECT_EQ(lines[1], R"({"id":99,"jsonrpc":"2.0","result":{}})");
    }
    EXPECT_EQ(mcp->finish(), 0);
}

TEST_F(McpServerTest, ReceiptAfterInitializedNotification) {
    auto folder = connection(AIClient::claudeDesktop, AIProfile::relay);
    grant(folder, token);
    // claudeCode is another spelling of the same client, so the server must use the claudeDesktop
    // folder and write that name into the receipt.
    auto mcp = start({"--client=claudeCode"});
    mcp->write(rpc("1", "initialize", kInitialize));
    mcp->readLine();
    // The reply to initialize has been read, yet no receipt may exist: only the notification shows
    // that the client accepted the connection.
    EXPECT_FALSE(std::filesystem::exists(folder / "receipt.json"));
    double before = secondsSinceReferenceDate();
    // The notification has no reply to wait for. Once the ping is answered, the line before it has
    // been handled and the receipt must be on disk.
    mcp->write(kInitialized + rpc("2", "ping"));
    mcp->readLine();
    auto receipt = readReceipt(folder);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->token, token);
    EXPECT_EQ(receipt->client, "claudeDesktop");
    // Both times are in seconds on the same scale; five seconds leave room for a slow machine.
    EXPECT_NEAR(receipt->confirmedAt, before, 5.0);
    struct stat info {};
    ::stat((folder / "receipt.json").c_str(), &info);
    // The receipt contains the access token, so only its owner may read or write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    mcp->finish();

    // Disabled access, or protocol-test mode: no receipt.
    std::filesystem::remove(folder / "receipt.json");
    grant(folder, token, false);
    auto disabled = start({"--client=claude-relay"});
    handshake(*disabled);
    disabled->write(rpc("2", "ping"));
    disabled->readLine();
    EXPECT_FALSE(std::filesystem::exists(folder / "receipt.json"));
    disabled->finish();
    grant(folder, token);
    auto test = start({"--client=claude-relay", "--protocol-test"});
    handshake(*test);
    test->write(rpc("2", "ping"));
    test->readLine();
    EXPECT_FALSE(std::filesystem::exists(folder / "receipt.json"));
    test->finish();
}

TEST_F(McpServerTest, FindsTheSharedFolderWithoutXdgVariables) {
    // Leaves XDG_DATA_HOME out of the environment and moves base to the home folder with it.
    useXdg = false;
    auto folder = connection(AIClient::doubao, AIProfile::documents);
    grant(folder, token);
    // Also passes client and profile as separate words, so the receipt in this folder proves that
    // this spelling selects the same connection as the suffix.
    auto mcp = start({"--client", "doubao", "--profile", "documents"});
    handshake(*mcp);
    mcp->write(rpc("2", "ping"));
    mcp->readLine();
    EXPECT_TRUE(readReceipt(folder).has_value());
    mcp->finish();
    // No arguments: chatgpt with the relay profile, in the shared folder itself.
    grant(base(), token);
    auto plain = start();
    handshake(*plain);
    plain->write(rpc("2", "ping"));
    plain->readLine();
    EXPECT_EQ(readReceipt(base())->client, "chatgpt");
    plain->finish();
}

TEST_F(McpServerTest, NoSharedFolderWithoutAHome) {
    // Starts the process directly because the fixture's environment would supply a home folder.
    // With HOME=/ and no XDG variable there is no shared folder to use.
    auto mcp = std::make_unique<McpProcess>(std::vector<std::string>{"--client=doubao-relay"},
                                            std::vector<std::string>{"HOME=/", "LANGUAGE=zh_TW"});
    mcp->write(rpc("1", "initialize", kInitialize) + kInitialized);
    // The handshake works without the folder, and the name is Chinese because of LANGUAGE. The
    // missing folder is reported only when a tool is called.
    EXPECT_EQ(parse(mcp->readLine()).value("result").value("serverInfo").value("name"), AIJSON("AI接力"));
    EXPECT_EQ(
        callResult(*mcp, "list_relays", "{}").value("structuredContent").sortedJSONString(),
        R"({"actions":[],"code":"app_group_unavailable","message":"Tessaril cannot access its shared AI connection settings.","response":"error"})");
    EXPECT_EQ(mcp->finish(), 0);
}

TEST_F(McpServerTest, InvalidSelectorsExit64WithUsage) {
    // The first element spells out its type so that the element type of the braced list can be
    // deduced; the others are converted to it.
    for (std::vector<std::string> arguments : {std::vector<std::string>{"--client=claude-documents"},
                                               {"--client=ChatGPT-relay", "--protocol-test"},
                                               {"--client"},
                                               {"--client=claude-relay", "--profile=documents"},
                                               {"--clientx"}}) {
        auto mcp = start(arguments);
        // The server may be gone before this write, which McpProcess::write tolerates. If it did
        // read the ping, the check for empty output below would show an answer.
        mcp->write(rpc("1", "ping"));
        std::string out, err;
        EXPECT_EQ(mcp->finish(&out, &err), 64) << arguments[0];
        EXPECT_EQ(out, "");
        EXPECT_EQ(err,
                  "Invalid connection selector. Use "
                  "--client=<chatgpt|doubao|workbuddy|claude>-<relay|document>.\n");
    }
    // A refused command line must leave no trace on disk, not even an empty shared folder.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "data"));
}

TEST_F(McpServerTest, ToolsListPerProfile) {
    for (auto [argument, profile] :
         {std::pair<std::string, AIProfile>{"--client=workbuddy-relay", AIProfile::relay},
          {"--client=workbuddy-document", AIProfile::documents}}) {
        auto mcp = start({argument});
        handshake(*mcp);
        // The request carries a cursor, and the complete list is still returned in one reply.
        mcp->write(rpc("2", "tools/list", "{\"cursor\":\"x\"}"));
        AIJSON reply = parse(mcp->readLine());
        // Compares with the catalogue the program itself uses. The fixed counts below catch a tool
        // added to or lost from that catalogue, which this comparison alone would not notice.
        EXPECT_EQ(reply.value("result").value("tools"), toolList(profile));
        EXPECT_EQ(reply.value("result").value("tools").arrayValue()->size(),
                  profile == AIProfile::relay ? 6u : 10u);
        mcp->finish();
    }
}

TEST_F(McpServerTest, ToolCallsRefusedBeforeForwarding) {
    // Protocol-test mode answers a valid call without any app or access file, so the test sees
    // only whether the arguments passed the check.
    auto mcp = start({"--client=chatgpt-document", "--protocol-test"});
    handshake(*mcp);
    const std::string refused = "Unknown tool or invalid arguments; follow inputSchema";
    struct Row {
        std::string params;
        bool refused;
    };
    // The first row names a relay tool on a document connection. Tool names are case-sensitive,
    // and a limit of 0 is outside the schema. Missing or null arguments count as an empty object,
    // which is enough for list_documents but not for pause_reading.
    const Row rows[] = {
        {R"({"name":"list_relays","arguments":{}})", true},
        {R"({"name":"list_documents","arguments":{"limit":0}})", true},
        {R"({"name":"pause_reading"})", true},
        {R"({"name":"List_Documents"})", true},
        {R"({"arguments":{}})", true},
        {R"([])", true},
        {R"({"name":"list_documents","arguments":[]})", true},
        {R"({"name":"list_documents"})", false},
        {R"({"name":"list_documents","arguments":null})", false},
        {R"({"name":"go_to_page","arguments":{"document_id":"d","page_number":3}})", false},
    };
    for (const auto& row : rows) {
        mcp->write(rpc("3", "tools/call", row.params));
        AIJSON reply = parse(mcp->readLine());
        if (row.refused) {
            // A refusal is a JSON-RPC error for the whole request, in contrast to the tool errors
            // below, which arrive as a normal result with isError set.
            EXPECT_EQ(reply.sortedJSONString(), errorLine("3", -32602, refused)) << row.params;
        } else {
            // Protocol-test mode answers every valid call with its own tool error.
            const AIJSON& result = reply.value("result");
            EXPECT_EQ(result.value("isError"), AIJSON(true)) << row.params;
            EXPECT_EQ(
                result.value("structuredContent").sortedJSONString(),
                R"({"actions":[],"code":"protocol_test","message":"Business operations are disabled in protocol-test mode.","response":"error"})");
            // The text block repeats the structured content as a string. The inner call produces
            // that JSON text, and wrapping it in an AIJSON string adds the quotes and escapes it
            // needs inside the reply.
            EXPECT_EQ(result.value("content").sortedJSONString(),
                      "[{\"text\":" +
                          AIJSON(result.value("structuredContent").sortedJSONString()).sortedJSONString() +
                          ",\"type\":\"text\"}]");
        }
    }
    mcp->finish();
}

TEST_F(McpServerTest, ToolCallForwardedToTheEndpointAndAnswered) {
    auto folder = connection(AIClient::chatgpt, AIProfile::documents);
    grant(folder, token);
    // The handler can run on a different thread from the test body, so seen is only touched under
    // this lock.
    std::mutex mutex;
    std::vector<AIJSON> seen;
    TestMainLoop loop;
    // Declared after loop, so it is destroyed before the loop whose poster it uses.
    AIAppServer endpoint(
        folder, token,
        [&](AIJSON request, std::function<void(AIJSON)> reply) {
            {
                std::lock_guard lock(mutex);
                seen.push_back(request);
            }
            // Four entries go in and two come out. The create_relay object without arguments and
            // the bare string are missing from the expected result, while both actions built with
            // toolAction are kept, including the retry delay of 250.
            AIJSON::Array actions{toolAction("get_reading_status"), AIJSON::Object{{"tool", "create_relay"}},
                                  "x", toolAction("stop_reading", {{"session_id", "s"}}, 250)};
            reply(
                AIJSON::Object{{"response", "accepted"}, {"session_id", "s"}, {"actions", AIJSON(actions)}});
        },
        [] {}, loop.poster());
    endpoint.start();
    // The port stays 0 until the endpoint is listening. A server started before that could find no
    // endpoint to forward to.
    ASSERT_TRUE(waitUntil([&] { return endpoint.port() != 0; }));

    auto mcp = start({"--client=chatgpt-document"});
    handshake(*mcp);
    AIJSON result = callResult(*mcp, "start_reading", R"({"document_id":"d1","position":"beginning"})");
    EXPECT_EQ(result.value("isError"), AIJSON(false));
    EXPECT_EQ(
        result.value("structuredContent").sortedJSONString(),
        R"({"actions":[{"arguments":{},"tool":"get_reading_status"},{"arguments":{"session_id":"s"},"retry_after_ms":250,"tool":"stop_reading"}],"response":"accepted","session_id":"s"})");
    EXPECT_EQ(*result.value("content").arrayValue()->at(0).value("text").stringValue(),
              result.value("structuredContent").sortedJSONString());
    {
        std::lock_guard lock(mutex);
        // The app received a single request made of tool, arguments and token. The JSON-RPC id and
        // method stay in the tool server.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].sortedJSONString(),
                  R"({"arguments":{"document_id":"d1","position":"beginning"},"token":")" + token +
                      R"(","tool":"start_reading"})");
    }

    // The app's own refusal passes through unchanged as a tool error: the files name a newer token
    // than the one the running endpoint accepts.
    const std::string newer = makeAccessToken();
    grant(folder, newer);
    // Both files now agree on the newer token, so the server does connect. The running endpoint
    // still expects the old one and is the side that refuses.
    writeFileAtomically(encode(AIEndpoint{endpoint.port(), newer}), folder / "endpoint.json", true);
    AIJSON stale = callResult(*mcp, "get_reading_voices", "{}");
    EXPECT_EQ(stale.value("isError"), AIJSON(true));
    EXPECT_EQ(
        stale.value("structuredContent").sortedJSONString(),
        R"({"actions":[],"code":"access_disabled","message":"Local AI access is disabled or the credential is stale.","response":"error"})");
    // A token in endpoint.json that differs from the access token is never connected to: nothing has
    // reached the app, which is started and waited for (the stand-in app here does not exist).
    grant(folder, token);
    EXPECT_EQ(callResult(*mcp, "get_reading_voices", "{}").value("structuredContent").value("code"),
              AIJSON("app_not_found"));

    // Access switched off: refused without connecting.
    grant(folder, token, false);
    AIJSON disabled = callResult(*mcp, "get_reading_voices", "{}");
    EXPECT_EQ(
        disabled.value("structuredContent").sortedJSONString(),
        R"({"actions":[],"code":"access_disabled","message":"Enable ChatGPT \/ Codex in Tessaril Settings > AI Assistants > AI Document Assistant first.","response":"error"})");
    // A missing access file has to give the same code as one that switches access off.
    std::filesystem::remove(folder / "access.json");
    EXPECT_EQ(callResult(*mcp, "get_reading_voices", "{}").value("structuredContent").value("code"),
              AIJSON("access_disabled"));
    {
        std::lock_guard lock(mutex);
        // Still one: the refused and unsent calls after the first never reached the handler.
        EXPECT_EQ(seen.size(), 1u);
    }
    mcp->finish();
}

// A scripted endpoint: accepts connections on 127.0.0.1, records each request line and answers with
// fixed bytes (or nothing), then closes.
class ScriptedEndpoint {
public:
    // Binds with port 0 so that the system picks a free port, then reads the number back. The
    // socket is listening and port_ is set before the constructor returns, so the caller can
    // publish the port at once.
    explicit ScriptedEndpoint(std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedEndpoint() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // Shutting the listening socket down makes the blocked accept fail, which ends serve.
        // Without that the join would wait forever.
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    int connections() const { return connections_; }
    std::string lastRequest() {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    // Handles one connection at a time. The count and the request are stored before the answer is
    // sent, so a test that has received its tool result can already read both.
    void serve() {
        for (;;) {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            ++connections_;
            std::string request;
            char chunk[8192];
            // A request ends at its line feed; if the peer closes earlier, whatever has arrived is
            // recorded.
            while (request.find('\n') == std::string::npos) {
                ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                request.append(chunk, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                last_ = request;
            }
            std::size_t sent = 0;
            while (sent < answer_.size()) {
                // The tool server may close the connection before a long answer is fully sent. The
                // flag turns that into an ordinary error instead of a SIGPIPE.
                ssize_t n = ::send(client, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(client);
        }
    }
    std::string answer_;
    int fd_;
    std::uint16_t port_ = 0;
    // Written by the serving thread and read by the test thread without the mutex.
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::string last_;
    std::thread thread_;
};

TEST_F(McpServerTest, WireFailuresNeverRepeatTheRequest) {
    auto folder = connection(AIClient::workbuddy, AIProfile::relay);
    grant(folder, token);
    struct Row {
        std::string answer;
        std::string structured;
    };
    // What decides is whether a whole line came back. No bytes, or a part of a line before the
    // connection closes, means that the outcome is unknown, so the reply suggests list_relays to
    // look up the state. A line that is not JSON, or 1 MiB without a line feed, is an invalid
    // response. Bytes after the first line are ignored.
    const Row rows[] = {
        {"",
         R"({"actions":[{"arguments":{},"tool":"list_relays"}],"code":"response_lost","message":"The app may have executed this command. Do not repeat it automatically; query the current state first.","response":"error"})"},
        {"not json\n",
         R"({"actions":[],"code":"invalid_response","message":"Invalid response from the local app. Do not repeat the command automatically.","response":"error"})"},
        {std::string(1048576, ' '),
         R"({"actions":[],"code":"invalid_response","message":"Invalid response from the local app. Do not repeat the command automatically.","response":"error"})"},
        {"{\"response\":\"completed\",\"actions\":[]}\ntrailing bytes",
         R"({"actions":[],"response":"completed"})"},
        {"{\"partial\":",
         R"({"actions":[{"arguments":{},"tool":"list_relays"}],"code":"response_lost","message":"The app may have executed this command. Do not repeat it automatically; query the current state first.","response":"error"})"},
    };
    auto mcp = start({"--client=workbuddy-relay"});
    handshake(*mcp);
    for (const auto& row : rows) {
        // Each row has a new endpoint on its own port while the tool server keeps running, so the
        // server must read endpoint.json again for each call.
        ScriptedEndpoint endpoint(row.answer);
        writeFileAtomically(encode(AIEndpoint{endpoint.port(), token}), folder / "endpoint.json", true);
        AIJSON result = callResult(*mcp, "list_relays", R"({"query":"a/b","limit":5})");
        EXPECT_EQ(result.value("structuredContent").sortedJSONString(), row.structured);
        // One connection means no retry. The app may already have carried out the command, and
        // sending it again could do the work twice.
        EXPECT_EQ(endpoint.connections(), 1);
        // Pins the bytes on the wire: keys are sorted, so limit moves before query, the slash is
        // escaped and one line feed ends the request.
        EXPECT_EQ(endpoint.lastRequest(), "{\"arguments\":{\"limit\":5,\"query\":\"a\\/b\"},\"token\":\"" +
                                              token + "\",\"tool\":\"list_relays\"}\n");
    }
    mcp->finish();
}

class AppLaunchTest : public McpServerTest {
protected:
    // A stand-in app: records its start in a marker file and exits with `status`.
    void writeApp(int status) {
        // Changes the path that environment passes to the server, so call writeApp before start.
        // The script appends one line per run, which lets starts count repeated launches.
        appExecutable = root.path() / "app/tessaril";
        writeFile(appExecutable, "#!/bin/sh\necho started >> \"" + marker().string() + "\"\nexit " +
                                     std::to_string(status) + "\n");
        ::chmod(appExecutable.c_str(), 0755);
    }
    std::filesystem::path marker() const { return root.path() / "app-started"; }
    int starts() const {
        // No marker file means that the script has not run yet.
        if (!std::filesystem::exists(marker())) return 0;
        std::string text = readFile(marker());
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST_F(AppLaunchTest, StartsTheAppAndWaitsForItsEndpoint) {
    writeApp(0);
    // Longer than the 10 seconds the helper thread waits for the start, so the server does not
    // give up while the endpoint is still on its way.
    appWaitMs = 15000;
    auto folder = connection(AIClient::claudeDesktop, AIProfile::relay);
    grant(folder, token);
    // A stale endpoint file with the right token but nobody listening: nothing reaches the app.
    writeFileAtomically(encode(AIEndpoint{1, token}), folder / "endpoint.json", true);

    TestMainLoop loop;
    // Filled by the app thread and read by nobody until that thread is joined. It is declared
    // after loop, so it is destroyed first.
    std::unique_ptr<AIAppServer> endpoint;
    std::thread app([&] {
        // The "app" comes up once it has been started.
        if (!waitUntil([&] { return starts() == 1; }, 10s)) return;
        // The script has already exited by the time the endpoint appears, so the server has to
        // keep looking for it after a successful start.
        std::this_thread::sleep_for(300ms);
        endpoint = std::make_unique<AIAppServer>(
            folder, token,
            [](AIJSON request, std::function<void(AIJSON)> reply) {
                reply(AIJSON::Object{{"response", "completed"},
                                     {"tool", request.value("tool")},
                                     {"actions", AIJSON::array()}});
            },
            [] {}, loop.poster());
        endpoint->start();
    });
    auto mcp = start({"--client=claude-relay"});
    handshake(*mcp);
    auto begin = std::chrono::steady_clock::now();
    AIJSON result = callResult(*mcp, "read_relay", R"({"relay_id":"r1"})");
    // Joined before the checks, because a std::thread that is destroyed while still joinable ends
    // the whole program.
    app.join();
    EXPECT_EQ(result.value("structuredContent").sortedJSONString(),
              R"({"actions":[],"response":"completed","tool":"read_relay"})");
    EXPECT_EQ(starts(), 1);
    // Well under the 15 seconds allowed: the call must continue once the endpoint is there, not
    // sit out the full wait.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    // Running now: the next call goes straight through without another start.
    result = callResult(*mcp, "list_relays", "{}");
    EXPECT_EQ(result.value("structuredContent").value("tool"), AIJSON("list_relays"));
    EXPECT_EQ(starts(), 1);
    mcp->finish();
}

TEST_F(AppLaunchTest, LaunchFailuresAndTimeouts) {
    auto folder = connection(AIClient::doubao, AIProfile::documents);
    grant(folder, token);
    // Each block starts a new process, because the path of the app and the wait are read from the
    // environment fixed at its start.
    auto mcp = [&] {
        auto process = start({"--client=doubao-document"});
        handshake(*process);
        return process;
    };
    {
        // No app executable where it should be.
        auto process = mcp();
        EXPECT_EQ(
            callResult(*process, "get_reading_status", "{}").value("structuredContent").sortedJSONString(),
            R"({"actions":[],"code":"app_not_found","message":"The helper must run from its original location beside the Tessaril app. Reconnect after moving the app.","response":"error"})");
        process->finish();
    }
    {
        // The app exits with an error.
        writeApp(3);
        // The long wait separates the two outcomes: a non-zero exit has to be reported as a failed
        // launch, not as an app that was slow to become ready.
        appWaitMs = 10000;
        auto process = mcp();
        EXPECT_EQ(
            callResult(*process, "get_reading_status", "{}").value("structuredContent").sortedJSONString(),
            R"({"actions":[],"code":"launch_failed","message":"The system could not open Tessaril.","response":"error"})");
        process->finish();
    }
    {
        // The app starts (another instance already runs) but no endpoint with this token appears.
        writeApp(0);
        appWaitMs = 600;
        // An endpoint file is present, but its token differs from the granted one, so it must not
        // count as the app being ready.
        writeFileAtomically(encode(AIEndpoint{1, "another token"}), folder / "endpoint.json", true);
        auto process = mcp();
        // Taken after the handshake, so that only the call itself is measured. The lower bound
        // below proves that the server used its whole 600 ms before giving up.
        auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(
            callResult(*process, "get_reading_status", "{}").value("structuredContent").sortedJSONString(),
            R"({"actions":[],"code":"app_not_ready","message":"Tessaril did not become ready. Open the app and finish any vault setup, then retry.","response":"error"})");
        EXPECT_GE(std::chrono::steady_clock::now() - begin, 600ms);
        process->finish();
    }
}

// The shipped program reads no override from the environment: it starts the app beside it, not the one
// the test build would be told to start (which would come up and leave the call waiting for an endpoint).
TEST_F(AppLaunchTest, TheShippedProgramStartsTheAppBesideItWhateverTheEnvironmentSays) {
    // Sets up the decoy named in the environment. It exits with 0, so a server that obeyed the
    // override would end with app_not_ready, not with launch_failed.
    writeApp(0);
    appWaitMs = 2000;
    const auto bin = root.path() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(McpProcess::shippedExecutable(), bin / "tessaril-mcp");
    // A marker separate from the fixture's own, so the test can tell which of the two scripts was
    // started.
    const auto besideMarker = root.path() / "beside-started";
    // Exit status 3 makes the call fail right after the launch, so no endpoint is needed for this
    // test.
    writeFile(bin / "tessaril", "#!/bin/sh\necho started >> \"" + besideMarker.string() + "\"\nexit 3\n");
    ::chmod((bin / "tessaril").c_str(), 0755);
    auto folder = connection(AIClient::claudeDesktop, AIProfile::documents);
    grant(folder, token);

    // The environment still contains both overrides; passing them is the point of the test.
    McpProcess mcp((bin / "tessaril-mcp").string(), {"--client=claude-document"}, environment());
    handshake(mcp);
    EXPECT_EQ(callResult(mcp, "get_reading_status", "{}").value("structuredContent").sortedJSONString(),
              R"({"actions":[],"code":"launch_failed","message":"The system could not open Tessaril.","response":"error"})");
    EXPECT_TRUE(std::filesystem::exists(besideMarker));
    EXPECT_EQ(starts(), 0);
    mcp.finish();
}

// The app runs, but the access file holds a token its endpoint does not name: nothing is sent to that
// endpoint; the app is started and waited for, and when no endpoint with the access token appears the call
// ends as not ready. The running app receives nothing.
TEST_F(AppLaunchTest, AnEndpointWithAnotherTokenIsNeverContactedAndTheAppIsStarted) {
    writeApp(0);
    appWaitMs = 600;
    auto folder = connection(AIClient::chatgpt, AIProfile::relay);
    const std::string appToken = makeAccessToken();
    grant(folder, appToken);
    TestMainLoop loop;
    // Counted in the endpoint's handler, which may run on another thread than the check at the
    // end.
    std::atomic<int> handled{0};
    AIAppServer endpoint(
        folder, appToken,
        [&handled](AIJSON, std::function<void(AIJSON)> reply) {
            ++handled;
            reply(AIJSON::Object{{"response", "completed"}, {"actions", AIJSON::array()}});
        },
        [] {}, loop.poster());
    endpoint.start();
    // The endpoint file must already name the old token and a live port before the access file
    // changes. Otherwise the test could pass merely because no endpoint was there.
    ASSERT_TRUE(waitUntil([&] { return readEndpoint(folder).has_value(); }, 10s));
    // The access file is replaced behind the app's back.
    grant(folder, token);

    auto mcp = start({"--client=chatgpt-relay"});
    handshake(*mcp);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(callResult(*mcp, "list_relays", "{}").value("structuredContent").sortedJSONString(),
              R"({"actions":[],"code":"app_not_ready","message":"Tessaril did not become ready. Open the app and finish any vault setup, then retry.","response":"error"})");
    // The mismatch does not end the call early: the app is started once and the full wait runs out
    // first.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 600ms);
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(handled.load(), 0);
    mcp->finish();
    endpoint.stop();
}

// A listener of another user of the machine, standing in for a program that took the port of an app that
// crashed: it reports every connection ("<accepted>") and every byte it receives through a pipe.
class ForeignListener {
public:
    // Uses a child process because changing the user must not affect the test itself. One pipe
    // carries the port number back and the other reports what the listener receives.
    explicit ForeignListener(uid_t owner) {
        int portPipe[2], report[2];
        EXPECT_EQ(::pipe2(portPipe, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
        pid_ = ::fork();
        // The group is changed before the user, since a process that has given up root may no
        // longer change its group. Both happen before the socket is created, so the socket belongs
        // to the new owner.
        if (pid_ == 0) {
            ::close(portPipe[0]);
            ::close(report[0]);
            // The socket belongs to the user that creates it.
            if (::setgid(owner) != 0 || ::setuid(owner) != 0) ::_exit(1);
            int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::listen(listener, 16);
            socklen_t length = sizeof address;
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
            const std::uint16_t port = ntohs(address.sin_port);
            (void)!::write(portPipe[1], &port, sizeof port);
            ::close(portPipe[1]);
            // Runs until collect kills the process. Each connection is reported before anything is
            // read from it, so even one that sends no bytes leaves a trace.
            for (;;) {
                int client = ::accept(listener, nullptr, nullptr);
                if (client < 0) ::_exit(0);
                (void)!::write(report[1], "<accepted>", 10);
                char chunk[4096];
                ssize_t n;
                while ((n = ::recv(client, chunk, sizeof chunk, 0)) > 0) {
                    (void)!::write(report[1], chunk, static_cast<std::size_t>(n));
                    // Stops at the end of a request line and closes without an answer, after the
                    // bytes have been passed on.
                    if (std::memchr(chunk, '\n', static_cast<std::size_t>(n))) break;
                }
                ::close(client);
            }
        }
        ::close(portPipe[1]);
        ::close(report[1]);
        // Blocks until the child is listening and has sent its port. The parent has closed its own
        // write end, so if the child exits early the read returns 0 and the expectation fails
        // instead of hanging.
        EXPECT_EQ(::read(portPipe[0], &port_, sizeof port_), static_cast<ssize_t>(sizeof port_));
        ::close(portPipe[0]);
        report_ = report[0];
    }
    ~ForeignListener() { collect(); }
    std::uint16_t port() const { return port_; }
    // Stops the listener; everything it received.
    std::string collect() {
        // The child has to die first: while it holds the write end of the report pipe, the read
        // loop below would not reach end of file. Resetting pid_ and report_ makes a second call
        // harmless, which the destructor relies on; that call returns an empty string.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        std::string received;
        if (report_ >= 0) {
            char chunk[4096];
            ssize_t n;
            while ((n = ::read(report_, chunk, sizeof chunk)) > 0) received.append(chunk, static_cast<std::size_t>(n));
            ::close(report_);
            report_ = -1;
        }
        return received;
    }

private:
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    int report_ = -1;
};

// endpoint.json with the right token names a port that another user's program listens on now: the token is
// never sent there; the endpoint counts as not running, so the app is started and waited for.
TEST_F(AppLaunchTest, AStaleEndpointFileNeverSendsTheTokenToAnotherUsersListener) {
    // Only root can start a process under another user's ID, so the test is skipped elsewhere.
    if (::geteuid() != 0) GTEST_SKIP() << "needs to listen as another user";
    writeApp(0);
    appWaitMs = 500;
    auto folder = connection(AIClient::chatgpt, AIProfile::relay);
    grant(folder, token);
    ForeignListener foreign(65534);
    ASSERT_NE(foreign.port(), 0);
    // The token is the granted one and the port is live, so the owner of the listening socket is
    // the only thing that tells this endpoint from the real app.
    writeFileAtomically(encode(AIEndpoint{foreign.port(), token}), folder / "endpoint.json", true);
    auto mcp = start({"--client=chatgpt-relay"});
    handshake(*mcp);
    EXPECT_EQ(callResult(*mcp, "list_relays", "{}").value("structuredContent").value("code"),
              AIJSON("app_not_ready"));
    // The server went on to start the app, so it treated the endpoint as absent and did not fail
    // the call outright.
    EXPECT_EQ(starts(), 1);
    mcp->finish();
    // Anything other than an empty string means that a connection was accepted, even if the token
    // itself was not sent.
    EXPECT_EQ(foreign.collect(), "") << "the other user's listener was reached";
}

}  // namespace
