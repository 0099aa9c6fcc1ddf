// tessaril-mcp: the tool server outside AI assistants start. It speaks the Model Context Protocol as
// newline-delimited JSON-RPC 2.0 on standard input and output and forwards tool calls to the running
// Tessaril app over loopback TCP. Exit status 64 for an invalid connection selector, else 0.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "mcp/ConnectionSelector.hpp"
#include "mcp/McpInputLoop.hpp"
#include "mcp/TessarilMCP.hpp"

namespace {

#ifdef TESSARIL_MCP_TEST_OVERRIDES
// The test build's overrides (tessaril-mcp-testing): the app executable to start and how long to wait for
// it. The shipped program reads no environment variable of its own.
void applyTestOverrides(tessaril::mcp::TessarilMCPSettings& settings) {
    if (const char* app = std::getenv("TESSARIL_MCP_APP_EXECUTABLE"); app != nullptr && *app == '/')
        settings.appExecutable = app;
    if (const char* wait = std::getenv("TESSARIL_MCP_APP_WAIT_MS"); wait != nullptr && *wait != '\0') {
        char* end = nullptr;
        long milliseconds = std::strtol(wait, &end, 10);
        if (end != nullptr && *end == '\0' && milliseconds >= 0 && milliseconds <= 600000)
            settings.appWait = std::chrono::milliseconds(milliseconds);
    }
}
#endif

}  // namespace

int main(int argc, char** argv) {
    using namespace tessaril;
    std::vector<std::string> arguments(argv, argv + argc);
    auto selector = mcp::parseConnectionSelector(arguments);
    if (!selector) {
        [[maybe_unused]] ssize_t ignored =
            ::write(2, mcp::kUsageLine, std::char_traits<char>::length(mcp::kUsageLine));
        return 64;
    }
    // A reader that goes away must not kill the server: failed writes are dropped instead.
    std::signal(SIGPIPE, SIG_IGN);
    bool protocolTest = false;
    for (const auto& argument : arguments)
        if (argument == "--protocol-test") protocolTest = true;

    mcp::TessarilMCPSettings settings;
    settings.directory = assistant::aiConnectionDirectory(selector->client, selector->profile);
    settings.appExecutable = mcp::defaultAppExecutable();
    settings.systemLanguage = mcp::systemPreferredLanguage();
#ifdef TESSARIL_MCP_TEST_OVERRIDES
    applyTestOverrides(settings);
#endif

    mcp::TessarilMCP session(protocolTest, selector->client, selector->profile, std::move(settings));
    return mcp::runInputLoop(session, 0, 1);
}
