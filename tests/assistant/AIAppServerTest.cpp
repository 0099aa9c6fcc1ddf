/*
 * Runs a real AIAppServer in a temporary folder and talks to it over loopback connections,
 * checking the bytes that come back, the requests that reach the handler and the files left in the
 * folder. The fixture writes the access file, then startServer() brings the server up and stores
 * the port that clients connect to, so it has to run before exchange(). A client sends one line of
 * JSON; the handler records it and either answers at once or parks the reply for the test to use
 * later. Recorded requests and parked replies are shared between threads under one mutex. An empty
 * result with `ended` set means the server closed the connection without a reply.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "assistant/AIAppServer.hpp"
#include "assistant/wire/AIConnectionFiles.hpp"
#include "tests/assistant/LoopbackTestSupport.hpp"
#include "tests/support/TempDir.hpp"

using namespace tessaril::assistant;
using namespace tessaril::test;
using namespace std::chrono_literals;

namespace {

// Compared byte for byte, so the key order, the empty `actions` array and the closing line feed
// are all part of what the tests pin down.
const std::string kRefusal =
    "{\"actions\":[],\"code\":\"access_disabled\",\"message\":\"Local AI access is disabled or the "
    "credential is "
    "stale.\",\"response\":\"error\"}\n";

// One server in a temporary connection folder with a recording handler.
class EndpointFixture : public ::testing::Test {
protected:
    // The access file must hold the same token the server is given. A request is refused when
    // either one disagrees with it, which the refusal test uses by rewriting this file while the
    // server runs.
    void SetUp() override {
        directory = folder.path() / "AI" / "claude";
        writeFileAtomically(encode(AIAccess{true, token}), directory / "access.json", true);
    }

    // The limits default to the server's own; the deadline tests pass a shorter lifetime. A failed
    // ASSERT in here only leaves this helper, so the calling test carries on.
    void startServer(AIAppServerLimits limits = {}) {
        server = std::make_unique<AIAppServer>(
            directory, token,
            [this](AIJSON request, std::function<void(AIJSON)> reply) {
                {
                    // The lock ends with this block: the parking branch below takes the same
                    // non-recursive mutex again, and an immediate reply is sent without holding
                    // it.
                    std::lock_guard lock(mutex);
                    requests.push_back(request);
                }
                // Returning without calling `reply` leaves the request unanswered, so the
                // connection stays open until its lifetime runs out or the server stops.
                if (holdReplies) {
                    std::lock_guard lock(mutex);
                    heldReplies.push_back(std::move(reply));
                    return;
                }
                // Keys are sorted on output, so the default answer starts with `{"echo":{`, the
                // nine characters that several tests compare instead of the whole reply.
                reply(replyFor ? replyFor(request)
                               : AIJSON(AIJSON::Object{{"response", "completed"}, {"echo", request}}));
            },
            [this] { errors++; }, loop.poster(), limits);
        server->start();
        // The port reads 0 until the server is listening, hence the polling after start().
        ASSERT_TRUE(waitUntil([this] { return server->port() != 0; })) << "the endpoint did not start";
        port = server->port();
    }

    // An empty `presentedToken` stands for the fixture's valid token, so this helper cannot build
    // a request with an empty one. The line feed ends the request.
    std::string request(const std::string& tool = "list_documents", const std::string& presentedToken = "") {
        AIJSON value = AIJSON::Object{{"token", presentedToken.empty() ? token : presentedToken},
                                      {"tool", tool},
                                      {"arguments", AIJSON::Object{{"path", "a/b"}}}};
        return value.sortedJSONString() + "\n";
    }

    LoopbackClient::Received exchange(const std::string& bytes) {
        LoopbackClient client(port);
        EXPECT_TRUE(client.connected());
        client.send(bytes);
        return client.readAll();
    }

    std::size_t requestCount() {
        std::lock_guard lock(mutex);
        return requests.size();
    }

    TempDir folder;
    std::filesystem::path directory;
    std::string token = makeAccessToken();
    std::mutex mutex;
    std::vector<AIJSON> requests;
    std::vector<std::function<void(AIJSON)>> heldReplies;
    // Atomic because a test may switch it while the server is already running.
    std::atomic<bool> holdReplies{false};
    // Not guarded by the mutex: set it before the server starts, or on the main loop once it runs.
    std::function<AIJSON(const AIJSON&)> replyFor;
    std::atomic<int> errors{0};
    // Destroyed first: the server, then the main loop, before the state their handlers touch.
    TestMainLoop loop;
    std::unique_ptr<AIAppServer> server;
    // A copy, because the server's own port() goes back to 0 after a stop and the stop test still
    // needs the old number.
    std::uint16_t port = 0;
};

TEST_F(EndpointFixture, PublishesEndpointAndAnswersOneSortedLine) {
    startServer();
    server->start();  // a second start changes nothing
    auto endpoint = readEndpoint(directory);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->port, port);
    EXPECT_EQ(endpoint->token, token);
    struct stat info {};
    ASSERT_EQ(::stat((directory / "endpoint.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Programs the app starts do not inherit the listener.
    int listeners = 0;
    // This scan has to come before the first client connects: an accepted connection has the same
    // local port as the listener and would be counted too.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // Descriptors that are not sockets, such as files or the directory being listed, make
        // getsockname fail and are skipped.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sin_family != AF_INET)
            continue;
        if (ntohs(address.sin_port) != port) continue;
        ++listeners;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_EQ(listeners, 1);

    auto received = exchange(request());
    EXPECT_TRUE(received.ended);
    EXPECT_EQ(received.bytes,
              "{\"echo\":{\"arguments\":{\"path\":\"a\\/"
              "b\"},\"token\":\"" + token + "\",\"tool\":\"list_documents\"},\"response\":\"completed\"}\n");
    // The handler gets the whole request object, as it was sent.
    ASSERT_EQ(requestCount(), 1u);
    EXPECT_EQ(requests[0].sortedJSONString(), request().substr(0, request().size() - 1));
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(server->port(), port);
}

TEST_F(EndpointFixture, RefusesUnauthenticatedRequestsWithTheExactLine) {
    startServer();
    const std::string other = makeAccessToken();
    struct Row {
        const char* name;
        std::string line;
        std::function<void()> before;
    };
    // The order matters, because changes to the access file last into later rows. The first six
    // rows run while the file is still valid, so only the request line can cause their refusal;
    // from the stale row on, the request is valid and only the file is at fault.
    std::vector<Row> rows{
        {"wrong token", request("x", other), {}},
        {"array", "[{\"token\":\"" + token + "\"}]\n", {}},
        {"no token", "{\"tool\":\"x\"}\n", {}},
        {"token not a string", "{\"token\":1}\n", {}},
        {"not JSON", "hello\n", {}},
        {"token of another length", "{\"token\":\"" + token + "x\"}\n", {}},
        {"stale access file", request(),
         [&] {
             writeFileAtomically(encode(AIAccess{true, other}), directory / "access.json", true);
         }},
        {"disabled access", request(),
         [&] {
             writeFileAtomically(encode(AIAccess{false, token}), directory / "access.json", true);
         }},
        {"missing access file", request(), [&] { std::filesystem::remove(directory / "access.json"); }},
        {"damaged access file", request(),
         [&] { writeFile(directory / "access.json", "{\"enabled\":\"true\"}"); }},
    };
    for (const auto& row : rows) {
        if (row.before) row.before();
        auto received = exchange(row.line);
        EXPECT_EQ(received.bytes, kRefusal) << row.name;
        EXPECT_TRUE(received.ended) << row.name;
    }
    // None of the rows may get as far as the handler.
    EXPECT_EQ(requestCount(), 0u);
}

TEST_F(EndpointFixture, ServesPiecesCarriageReturnAndOnlyTheFirstLine) {
    startServer();
    LoopbackClient client(port);
    std::string line = request();
    // Puts the carriage return just before the line feed, so the line ends in CR LF.
    line.insert(line.size() - 1, "\r");
    // Sends seven bytes at a time with a short pause, so the server has to collect the line over
    // several reads.
    for (std::size_t i = 0; i < line.size(); i += 7) {
        client.send(line.substr(i, 7));
        std::this_thread::sleep_for(1ms);
    }
    auto received = client.readAll();
    EXPECT_EQ(received.bytes.back(), '\n');
    EXPECT_EQ(std::count(received.bytes.begin(), received.bytes.end(), '\n'), 1);

    // Two lines at once: one reply, one handler call.
    auto both = exchange(request("first") + request("second"));
    EXPECT_EQ(std::count(both.bytes.begin(), both.bytes.end(), '\n'), 1);
    EXPECT_NE(both.bytes.find("first"), std::string::npos);
    // One call from the request sent in pieces and one from the pair; "second" never reaches the
    // handler.
    EXPECT_EQ(requestCount(), 2u);
}

TEST_F(EndpointFixture, RequestSizeLimit) {
    startServer();
    // A line of exactly 1,048,576 bytes with its line feed is served.
    std::string base = request();
    base.pop_back();  // the line feed
    base.pop_back();  // the closing brace
    // The padding is white space before the closing brace, so the JSON stays valid. With a base of
    // n bytes, n + (1048576 - n - 2) spaces + 2 for the brace and line feed gives exactly 1048576.
    std::string exact = base + std::string(1048576 - base.size() - 2, ' ') + "}\n";
    ASSERT_EQ(exact.size(), 1048576u);
    auto served = exchange(exact);
    EXPECT_EQ(served.bytes.substr(0, 9), "{\"echo\":{");
    // One byte more before any line feed: closed without a reply.
    std::string over = base + std::string(1048576 - base.size() - 1, ' ') + "}\n";
    ASSERT_EQ(over.size(), 1048577u);
    auto refused = exchange(over);
    EXPECT_TRUE(refused.ended);
    EXPECT_EQ(refused.bytes, "");
    // Only the line of the exact size was handed over.
    EXPECT_EQ(requestCount(), 1u);
}

TEST_F(EndpointFixture, SeventeenthConnectionIsClosedAtOnce) {
    startServer();
    std::vector<std::unique_ptr<LoopbackClient>> idle;
    // These clients send nothing, so each keeps its place occupied while the next one is tried.
    for (int i = 0; i < 16; ++i) {
        idle.push_back(std::make_unique<LoopbackClient>(port));
        ASSERT_TRUE(idle.back()->connected());
    }
    // Give the endpoint time to accept the sixteen.
    std::this_thread::sleep_for(200ms);
    LoopbackClient seventeenth(port, 3s);
    auto start = std::chrono::steady_clock::now();
    auto refused = seventeenth.readAll();
    EXPECT_TRUE(refused.ended);
    EXPECT_EQ(refused.bytes, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // Once one of the sixteen ends, a new connection is served.
    idle.front()->close();
    // The endpoint notices the end on its own thread; until then a new connection is still refused.
    EXPECT_TRUE(waitUntil([&] { return exchange(request()).bytes.substr(0, 9) == "{\"echo\":{"; }));
}

// The only deadline is the connection's lifetime: a client that waits more than five seconds before it sends
// its line is still served.
TEST_F(EndpointFixture, ASlowClientIsServedWithinTheLifetime) {
    AIAppServerLimits limits;
    // The 5.5 second wait leaves about 2.5 seconds of this lifetime for the exchange, and the
    // client's own 10 second limit outlasts both.
    limits.connectionLifetime = 8s;
    startServer(limits);
    LoopbackClient slow(port, 10s);
    std::this_thread::sleep_for(5500ms);
    slow.send(request());
    auto received = slow.readAll();
    EXPECT_TRUE(received.ended);
    EXPECT_EQ(received.bytes.substr(0, 9), "{\"echo\":{") << received.bytes;
}

TEST_F(EndpointFixture, DeadlinesCloseWithoutReply) {
    AIAppServerLimits limits;
    limits.connectionLifetime = 1500ms;
    startServer(limits);
    {
        // Connects and sends nothing: kept until the connection's lifetime is up, then closed.
        LoopbackClient silent(port, 5s);
        auto start = std::chrono::steady_clock::now();
        auto received = silent.readAll();
        EXPECT_TRUE(received.ended);
        EXPECT_EQ(received.bytes, "");
        // Slightly under the 1500 ms lifetime, because the clock here starts only after the client
        // has connected, when the server may already be counting.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1300ms);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    }
    {
        // Half-closes before a line feed.
        LoopbackClient halfClosed(port);
        halfClosed.send("{\"token\":");
        halfClosed.shutdownSend();
        auto received = halfClosed.readAll();
        EXPECT_TRUE(received.ended);
        EXPECT_EQ(received.bytes, "");
    }
    {
        // A handler that never answers: the connection lifetime ends it; the late reply is dropped.
        holdReplies = true;
        LoopbackClient waiting(port);
        waiting.send(request());
        auto received = waiting.readAll();
        EXPECT_TRUE(received.ended);
        EXPECT_EQ(received.bytes, "");
        std::lock_guard lock(mutex);
        ASSERT_EQ(heldReplies.size(), 1u);
        // The connection has already ended, so nothing can be read back; the call checks that a
        // reply without a receiver does no harm.
        heldReplies[0](AIJSON("late"));
    }
}

TEST_F(EndpointFixture, UnwritableRepliesCloseWithoutReply) {
    replyFor = [](const AIJSON& request) -> AIJSON {
        // JSON has no way to write NaN, so this reply cannot be turned into a line.
        if (*request.value("tool").stringValue() == "nan") return AIJSON::Object{{"x", std::nan("")}};
        return AIJSON(std::string(1048576 - 3, 'a'));  // with quotes and line feed: 1 MiB + 0
    };
    startServer();
    auto nan = exchange(request("nan"));
    EXPECT_TRUE(nan.ended);
    EXPECT_EQ(nan.bytes, "");
    auto exact = exchange(request("big"));
    EXPECT_EQ(exact.bytes.size(), 1048576u);
    // Swapped on the main loop so that it cannot overlap a handler call reading `replyFor` there.
    // Two quotes and the line feed add 3 bytes: 1048573 characters gave 1048576, and 1048574 now
    // give 1048577, one over the limit.
    loop.sync([&] { replyFor = [](const AIJSON&) { return AIJSON(std::string(1048576 - 2, 'a')); }; });
    auto over = exchange(request("big"));
    EXPECT_TRUE(over.ended);
    EXPECT_EQ(over.bytes, "");
}

TEST_F(EndpointFixture, StopRemovesOnlyItsOwnEndpointFile) {
    startServer();
    server->stop();
    // Polled, since the file may still be there when stop() returns.
    EXPECT_TRUE(waitUntil([this] { return !std::filesystem::exists(directory / "endpoint.json"); }));
    // The listener is gone: nothing accepts on the port any more.
    EXPECT_FALSE(LoopbackClient(port, 1s).connected());
    // A stopped server never starts again.
    server->start();
    // Leaves time for a wrongly restarted server to publish its file before the checks.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(directory / "endpoint.json"));
    EXPECT_EQ(server->port(), 0);

    // A successor's endpoint file is left alone.
    startServer();
    auto successor = std::make_unique<AIAppServer>(
        directory, "another", [](AIJSON, std::function<void(AIJSON)>) {}, [] {}, loop.poster());
    successor.reset();  // never started: its stop must not remove the running server's file
    EXPECT_TRUE(std::filesystem::exists(directory / "endpoint.json"));
    // Stands for a newer server having taken over the folder: the file no longer carries the
    // running server's port and token, so destroying that server must leave it in place.
    writeFileAtomically(encode(AIEndpoint{1, "newer"}), directory / "endpoint.json", true);
    server.reset();
    EXPECT_EQ(readEndpoint(directory)->token, "newer");
}

TEST_F(EndpointFixture, ReplyAfterStopIsNotSent) {
    holdReplies = true;
    startServer();
    LoopbackClient client(port);
    client.send(request());
    // Makes sure the request has reached the handler before the stop; otherwise the test could
    // pass without a reply ever being due.
    ASSERT_TRUE(waitUntil([this] { return requestCount() == 1; }));
    server->stop();
    {
        std::lock_guard lock(mutex);
        heldReplies[0](AIJSON("after stop"));
    }
    auto received = client.readAll();
    EXPECT_TRUE(received.ended);
    EXPECT_EQ(received.bytes, "");
}

TEST_F(EndpointFixture, FailingToPublishStopsAndReports) {
    // The connection folder is a file: endpoint.json cannot be written.
    std::filesystem::remove_all(directory);
    writeFile(directory, "not a folder");
    // Built by hand because startServer() insists on a port other than 0, which this server must
    // not end up with.
    server = std::make_unique<AIAppServer>(
        directory, token, [](AIJSON, std::function<void(AIJSON)>) {}, [this] { errors++; }, loop.poster());
    server->start();
    EXPECT_TRUE(waitUntil([this] { return errors.load() == 1; }));
    EXPECT_EQ(server->port(), 0);
}

}  // namespace
