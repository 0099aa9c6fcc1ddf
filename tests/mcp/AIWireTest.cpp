#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "assistant/wire/AIConnectionFiles.hpp"
#include "mcp/AIWire.hpp"
#include "mcp/TessarilMCP.hpp"
#include "tests/support/TempDir.hpp"

using namespace tessaril;
using assistant::AIJSON;

namespace {

// A listener that never accepts: any connection attempt shows up in its backlog.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // The bytes the first waiting connection sent before it closed, or nothing when none is waiting.
    std::optional<std::string> receivedByFirstClient() const {
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return std::nullopt;
        std::string bytes;
        char chunk[4096];
        ssize_t n;
        while ((n = ::recv(client, chunk, sizeof chunk, 0)) > 0) bytes.append(chunk, static_cast<std::size_t>(n));
        ::close(client);
        return bytes;
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

AIJSON oversizedRequest() {
    return AIJSON::Object{{"token", "t"},
                          {"tool", "update_relay"},
                          {"arguments", AIJSON::Object{{"x", std::string(1048576, '/')}}}};
}

// The size of the request is checked after connecting: an app that answers learns nothing of the request
// (not one byte is sent), and one that is not there is reported as such, so the caller still opens it.
TEST(AIWireTest, OversizedRequestIsCheckedOnceConnected) {
    SilentListener listener;
    try {
        mcp::AIWire::send(listener.port(), oversizedRequest(), std::chrono::seconds(2));
        ADD_FAILURE() << "no error";
    } catch (const mcp::AIWire::WireError& error) {
        EXPECT_EQ(error.code, mcp::AIWire::WireErrorCode::invalid);
    }
    EXPECT_EQ(listener.receivedByFirstClient(), std::optional<std::string>(""));

    std::uint16_t closedPort;
    {
        SilentListener gone;
        closedPort = gone.port();
    }
    try {
        mcp::AIWire::send(closedPort, oversizedRequest(), std::chrono::seconds(2));
        ADD_FAILURE() << "no error";
    } catch (const mcp::AIWire::WireError& error) {
        EXPECT_EQ(error.code, mcp::AIWire::WireErrorCode::connect);
    }
}

TEST(AIWireTest, ConnectRefusedAndSilentApp) {
    std::uint16_t closedPort;
    {
        SilentListener gone;
        closedPort = gone.port();
    }
    try {
        mcp::AIWire::send(closedPort, AIJSON::object(), std::chrono::seconds(2));
        ADD_FAILURE() << "no error";
    } catch (const mcp::AIWire::WireError& error) {
        EXPECT_EQ(error.code, mcp::AIWire::WireErrorCode::connect);
    }
    // Connected but never answered: the receive time-out ends the wait; the request may have arrived.
    SilentListener silent;
    auto begin = std::chrono::steady_clock::now();
    try {
        mcp::AIWire::send(silent.port(), AIJSON::object(), std::chrono::seconds(1));
        ADD_FAILURE() << "no error";
    } catch (const mcp::AIWire::WireError& error) {
        EXPECT_EQ(error.code, mcp::AIWire::WireErrorCode::responseLost);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

// A request line over 1 MiB breaks the wire rules: the running app is reached but sent nothing, and the call
// answers as an invalid exchange.
TEST(AIWireTest, OversizedCallIsNeverSent) {
    test::TempDir root;
    SilentListener listener;
    assistant::writeFileAtomically(assistant::encode(assistant::AIAccess{true, "tok"}),
                                   root.path() / "access.json", true);
    assistant::writeFileAtomically(assistant::encode(assistant::AIEndpoint{listener.port(), "tok"}),
                                   root.path() / "endpoint.json", true);
    mcp::TessarilMCPSettings settings;
    settings.directory = root.path();
    settings.appExecutable = root.path() / "none";
    mcp::TessarilMCP session(false, assistant::AIClient::chatgpt, assistant::AIProfile::relay, settings);
    AIJSON result =
        session.callTool("update_relay", AIJSON::Object{{"relay_context", std::string(600000, '/')}});
    EXPECT_EQ(result.value("code"), AIJSON("invalid_response"));
    EXPECT_EQ(result.value("message"),
              AIJSON("Invalid response from the local app. Do not repeat the command automatically."));
    EXPECT_EQ(result.value("actions"), AIJSON::array());
    EXPECT_EQ(listener.receivedByFirstClient(), std::optional<std::string>(""));
}

}  // namespace
