#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "assistant/wire/AIConnectionFiles.hpp"
#include "assistant/wire/AIJSON.hpp"

// The tool server's one session: the Model Context Protocol handshake, the tool list, and tool calls
// forwarded to the running app (started when it does not answer). Single-threaded.
namespace tessaril::mcp {

struct TessarilMCPSettings {
    // The connection folder; nullopt when the shared folder is not available.
    std::optional<std::filesystem::path> directory;
    // The app's executable, started when no endpoint answers.
    std::filesystem::path appExecutable;
    // How long to wait for the app's endpoint after starting it, and how often to look.
    std::chrono::milliseconds appWait{15000};
    std::chrono::milliseconds pollInterval{100};
    std::chrono::seconds wireTimeout{35};
    // The system's preferred language when identity.json is missing ("" for none).
    std::string systemLanguage;
};

// `tessaril` beside the tool server; in a build tree, ../app/tessaril.
std::filesystem::path defaultAppExecutable();
// The first language of LANGUAGE, LC_ALL, LC_MESSAGES or LANG ("zh_TW.UTF-8" gives "zh-TW"), or "".
std::string systemPreferredLanguage();

class TessarilMCP {
public:
    TessarilMCP(bool protocolTest, assistant::AIClient client, assistant::AIProfile profile,
                TessarilMCPSettings settings);

    // One decoded message in, one reply or none out.
    std::optional<assistant::AIJSON> handleMessage(const assistant::AIJSON& message);
    // Forwards one checked tool call; every failure is a tool error object.
    assistant::AIJSON callTool(const std::string& name, const assistant::AIJSON& arguments);

    bool initialized() const { return initialized_; }
    bool negotiated() const { return negotiated_; }

    // The error reply {"error":{"code","message"},"id","jsonrpc":"2.0"}.
    static assistant::AIJSON errorReply(const assistant::AIJSON& id, int code, const std::string& message);
    std::string instructions() const;

private:
    assistant::AIJSON initialize(const assistant::AIJSON& id, const assistant::AIJSON& params);
    void writeReceipt();
    assistant::AIJSON toolsCall(const assistant::AIJSON& id, const assistant::AIJSON& params);
    assistant::AIJSON statusAction() const;
    assistant::AIJSON forward(std::uint16_t port, const std::string& token, const std::string& name,
                              const assistant::AIJSON& arguments, bool afterLaunch, bool& reached);
    void reapLaunchedApp(int* exitStatus);
    // The port of the connection's endpoint when endpoint.json holds `token` and names a port this user
    // listens on; nothing otherwise.
    std::optional<std::uint16_t> liveEndpointPort(const std::string& token) const;

    bool initialized_ = false;
    bool negotiated_ = false;
    const bool protocolTest_;
    const std::optional<std::filesystem::path> directory_;
    const assistant::AIClient client_;
    const assistant::AIProfile profile_;
    const TessarilMCPSettings settings_;
    pid_t launched_ = -1;
};

}  // namespace tessaril::mcp
