/*
 * Implements the tool server's side of a session: it answers protocol messages itself and passes
 * tool calls on to the Tessaril app over a local port. handleMessage enforces the order of the
 * handshake, first initialize, then the initialized notification, and only then tool listing and
 * calls. toolsCall validates a call and wraps its outcome, while callTool finds the app through
 * its endpoint file or starts it and waits. forward sends the command and reports whether it may
 * have arrived, which decides if sending it again is allowed. The session keeps the handshake
 * flags and the process id of an app it launched from one message to the next.
 */
#include "mcp/TessarilMCP.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "assistant/wire/AIToolCatalog.hpp"
#include "mcp/AIWire.hpp"
#include "mcp/EndpointOwner.hpp"
#include "mcp/Instructions.hpp"

// POSIX leaves the declaration of this variable to the program; callTool passes it on so that the
// app inherits this environment.
extern char** environ;

namespace tessaril::mcp {

using assistant::AIClient;
using assistant::AIJSON;
using assistant::AIProfile;
using assistant::toolErrorResponse;
using Object = AIJSON::Object;

namespace {

// The order matters: initialize answers with the first entry when the client asks for a version
// that is not listed.
const char* const kSupportedVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

std::string clientDisplayName(AIClient client) {
    switch (client) {
        case AIClient::chatgpt:
            return "ChatGPT / Codex";
        case AIClient::doubao:
            return "Doubao (豆包)";
        case AIClient::workbuddy:
            return "WorkBuddy";
        case AIClient::claudeCode:
        case AIClient::claudeDesktop:
            return "Claude";
    }
    return "";
}

// Differs from clientDisplayName because an owner has to be a single name. The display name for
// the first client joins two names with a slash, which would match no task.
std::string taskOwnerName(AIClient client) {
    switch (client) {
        case AIClient::chatgpt:
            return "Codex";
        case AIClient::doubao:
            return "豆包";
        case AIClient::workbuddy:
            return "WorkBuddy";
        case AIClient::claudeCode:
        case AIClient::claudeDesktop:
            return "Claude";
    }
    return "";
}

// Directories usually carry the execute bit as well, so the check for a regular file is needed
// besides access. An empty path gives false.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

AIJSON successReply(const AIJSON& id, AIJSON result) {
    return Object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

}  // namespace

// Looks next to the running program first, then in a build tree: for build/mcp/helper it tries
// build/mcp/tessaril and then build/app/tessaril. If neither can be run, the first candidate is
// returned all the same, so the result has to be checked before use, as callTool does with its
// setting. The path is empty when the program's own location cannot be read.
std::filesystem::path defaultAppExecutable() {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    auto beside = self.parent_path() / "tessaril";
    if (isExecutableFile(beside)) return beside;
    auto buildTree = self.parent_path().parent_path() / "app" / "tessaril";
    if (isExecutableFile(buildTree)) return buildTree;
    return beside;
}

// Takes the first variable that names a real language and turns it into a tag: "zh_CN:en" gives
// "zh-CN", and "de_DE.UTF-8@euro" gives "de-DE". "C.UTF-8" is cut to "C" and passed over, so the
// next variable gets its turn. An empty result means no preference.
std::string systemPreferredLanguage() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::string text(value);
        text = text.substr(0, text.find(':'));  // LANGUAGE lists several
        text = text.substr(0, text.find('.'));  // drop the encoding
        text = text.substr(0, text.find('@'));
        if (text.empty() || text == "C" || text == "POSIX") continue;
        for (char& c : text)
            if (c == '_') c = '-';
        return text;
    }
    return "";
}

// Members are initialized in the order the class declares them, so directory_ has to be declared
// before settings_, which moves the settings away.
TessarilMCP::TessarilMCP(bool protocolTest, AIClient client, AIProfile profile, TessarilMCPSettings settings)
    : protocolTest_(protocolTest),
      directory_(settings.directory),
      client_(assistant::connectionClient(client)),
      profile_(profile),
      settings_(std::move(settings)) {}

AIJSON TessarilMCP::errorReply(const AIJSON& id, int code, const std::string& message) {
    return Object{{"jsonrpc", "2.0"}, {"id", id}, {"error", Object{{"code", code}, {"message", message}}}};
}

// Returns nothing when no reply may be sent. The checks run from the outside in: the shape of the
// message, the initialized notification, the id, and last the method.
std::optional<AIJSON> TessarilMCP::handleMessage(const AIJSON& message) {
    const auto* members = message.objectValue();
    if (members == nullptr || members->empty())
        return errorReply(AIJSON(), -32600, "Invalid JSON-RPC request");
    const AIJSON& id = message.value("id");
    const std::string* version = message.value("jsonrpc").stringValue();
    const std::string* method = message.value("method").stringValue();
    if (version == nullptr || *version != "2.0" || method == nullptr)
        return errorReply(id, -32600, "Invalid JSON-RPC request");
    // Has to come before the test for a null id, which would drop this notification like any
    // other. Sent before a successful initialize, it is ignored and the session stays closed to
    // tool calls.
    if (*method == "notifications/initialized" && negotiated_ && id.isNull()) {
        initialized_ = true;
        writeReceipt();
        return std::nullopt;
    }
    if (id.isObject() || id.isArray() || id.isBool())
        return errorReply(AIJSON(), -32600, "Invalid request ID");
    // Without an id the message is a notification, which gets no answer even if its method is
    // unknown.
    if (id.isNull()) return std::nullopt;

    if (*method == "initialize") return initialize(id, message.value("params"));
    if (*method == "ping") return successReply(id, AIJSON::object());
    // initialize and ping are answered above this line, so they work before the handshake is
    // complete.
    if (!initialized_) return errorReply(id, -32000, "Initialize the MCP connection first");
    if (*method == "tools/list") return successReply(id, Object{{"tools", assistant::toolList(profile_)}});
    if (*method == "tools/call") return toolsCall(id, message.value("params"));
    return errorReply(id, -32601, "Method not found");
}

std::string TessarilMCP::instructions() const {
    std::string text = baseInstructions(profile_);
    text += "\nThis connection is configured for " + clientDisplayName(client_) + ".";
    if (profile_ == AIProfile::documents)
        text += " Use only document and reading tools through this connection.";
    else
        text += " Match task owner " + taskOwnerName(client_) +
                ". Owner assignment does not dispatch work automatically.";
    return text;
}

// Succeeds once per session. The flag is set after the parameters have been checked, so a client
// whose first attempt was refused may try again. A listed version is echoed back and any other
// gets the default.
AIJSON TessarilMCP::initialize(const AIJSON& id, const AIJSON& params) {
    const std::string* requested = params.value("protocolVersion").stringValue();
    if (negotiated_ || !params.isObject() || requested == nullptr)
        return errorReply(id, -32602, "Invalid initialize parameters or already initialized");
    negotiated_ = true;
    std::string version = kSupportedVersions[0];
    for (const char* supported : kSupportedVersions)
        if (*requested == supported) version = supported;

    // The language affects just the name shown for the server. The app's stored identity wins over
    // the system language, and English is the fallback; in protocol-test mode no file is read.
    std::string language = "en";
    if (!protocolTest_) {
        std::optional<assistant::AIServiceIdentity> identity;
        if (directory_) identity = assistant::readIdentity(*directory_);
        if (identity)
            language = identity->language;
        else if (!settings_.systemLanguage.empty())
            language = settings_.systemLanguage;
    }
    std::string name = assistant::displayName(profile_, language);
    return successReply(id,
                        Object{{"protocolVersion", version},
                               {"capabilities", Object{{"tools", AIJSON::object()}}},
                               {"serverInfo", Object{{"name", name}, {"title", name}, {"version", "1.0.0"}}},
                               {"instructions", instructions()}});
}

// Leaves a file by which the app can see that this client completed the handshake. It carries the
// token of the current access file, so nothing is written while access is missing or disabled. A
// failed write must not disturb the session.
void TessarilMCP::writeReceipt() {
    if (protocolTest_ || !directory_) return;
    auto access = assistant::readAccess(*directory_);
    if (!access || !access->enabled) return;
    assistant::AIReceipt receipt{access->token, std::string(assistant::rawValue(client_)),
                                 assistant::secondsSinceReferenceDate()};
    try {
        assistant::writeFileAtomically(assistant::encode(receipt), *directory_ / assistant::kReceiptFileName,
                                       true);
    } catch (const std::exception&) {
        // The app simply does not see the connection confirmed.
    }
}

// Failures are reported on two levels. An unknown tool, one outside the profile or arguments that
// break the schema give a JSON-RPC error, and nothing is sent to the app. Whatever goes wrong
// later is a normal result with isError set, so the assistant can read the code and the suggested
// actions.
AIJSON TessarilMCP::toolsCall(const AIJSON& id, const AIJSON& params) {
    const std::string* nameValue = params.value("name").stringValue();
    std::string name = nameValue != nullptr ? *nameValue : "";
    AIJSON arguments = params.value("arguments");
    // A call without arguments is checked as an empty object, so tools with no required fields
    // accept it.
    if (arguments.isNull()) arguments = AIJSON::object();
    if (!assistant::allowsTool(profile_, name) || !assistant::aiToolArgumentsMatchSchema(name, arguments))
        return errorReply(id, -32602, "Unknown tool or invalid arguments; follow inputSchema");

    AIJSON result = callTool(name, arguments);
    if (auto* actions = result.value("actions").arrayValue(); actions != nullptr && result.isObject()) {
        // Suggested actions are limited to tools this profile allows; the assistant would
        // otherwise be pointed to calls that the check above refuses.
        AIJSON::Array kept;
        for (auto& action : *actions) {
            const std::string* tool = action.value("tool").stringValue();
            if (action.isObject() && tool != nullptr && assistant::allowsTool(profile_, *tool))
                kept.push_back(action);
        }
        (*result.objectValue())["actions"] = AIJSON(std::move(kept));
    }
    // The result is sent twice, as text and as structured content. If it cannot be encoded, the
    // text falls back to an empty object.
    std::string text;
    try {
        text = result.sortedJSONString();
    } catch (const AIJSON::EncodingError&) {
        text = "{}";
    }
    const std::string* response = result.value("response").stringValue();
    bool isError = result.isObject() && response != nullptr && *response == "error";
    return successReply(id, Object{{"content", AIJSON::Array{Object{{"type", "text"}, {"text", text}}}},
                                   {"structuredContent", result},
                                   {"isError", isError}});
}

// The suggestion depends on the profile because toolsCall removes actions that the profile does
// not allow.
AIJSON TessarilMCP::statusAction() const {
    return assistant::toolAction(profile_ == AIProfile::documents ? "get_reading_status" : "list_relays");
}

// Sends one command and sets `reached` to false only when no connection was made. In that case the
// command cannot have run, and callTool may start the app and send it again. A lost or invalid
// response leaves `reached` true, since a second attempt could carry out the command twice.
// `afterLaunch` changes nothing but the wording of the errors.
AIJSON TessarilMCP::forward(std::uint16_t port, const std::string& token, const std::string& name,
                            const AIJSON& arguments, bool afterLaunch, bool& reached) {
    reached = true;
    AIJSON request = Object{{"token", token}, {"tool", name}, {"arguments", arguments}};
    try {
        return AIWire::send(port, request, settings_.wireTimeout);
    } catch (const AIWire::WireError& error) {
        switch (error.code) {
            case AIWire::WireErrorCode::responseLost:
                return toolErrorResponse(
                    "response_lost",
                    afterLaunch ? "The app may have executed this command; query status before retrying."
                                : "The app may have executed this command. Do not repeat it "
                                  "automatically; query the current state first.",
                    {statusAction()});
            case AIWire::WireErrorCode::invalid:
                return toolErrorResponse(
                    "invalid_response",
                    afterLaunch ? "Invalid local app response."
                                : "Invalid response from the local app. Do not repeat the command "
                                  "automatically.");
            case AIWire::WireErrorCode::connect:
                break;
        }
    }
    reached = false;
    return AIJSON();
}

// Collects the launched app if it has exited, without blocking, so that it does not remain as a
// zombie. The guard matters because waitpid gives 0 and negative ids a wider meaning than one
// child. `exitStatus` is written only when the app has ended, so callers set it beforehand; death
// by signal 9 is reported as 128 + 9 = 137.
void TessarilMCP::reapLaunchedApp(int* exitStatus) {
    if (launched_ <= 0) return;
    int status = 0;
    pid_t done = ::waitpid(launched_, &status, WNOHANG);
    if (done == launched_) {
        launched_ = -1;
        if (exitStatus) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

// Gives a port only if the endpoint file carries the same token as the access file and the
// listener belongs to this user. Requires directory_ to be set, which callTool checks first. An
// empty result makes callTool launch the app or keep waiting.
std::optional<std::uint16_t> TessarilMCP::liveEndpointPort(const std::string& token) const {
    auto endpoint = assistant::readEndpoint(*directory_);
    if (!endpoint || !assistant::constantTimeEquals(endpoint->token, token)) return std::nullopt;
    // A file left by an app that is gone may name a port another user's program listens on now: that
    // program must never receive the token. Such an endpoint counts as not running.
    if (!endpointListenerOwnedByUser(endpoint->port)) return std::nullopt;
    return endpoint->port;
}

// Carries out one tool call and turns each failure it foresees into a tool error with its own
// code. The steps go from cheap to costly: refuse what is disabled, try a running app, then launch
// one and poll for its endpoint.
AIJSON TessarilMCP::callTool(const std::string& name, const AIJSON& arguments) {
    if (protocolTest_)
        return toolErrorResponse("protocol_test", "Business operations are disabled in protocol-test mode.");
    if (!directory_)
        return toolErrorResponse("app_group_unavailable",
                                 "Tessaril cannot access its shared AI connection settings.");
    // Read again for each call, so switching the access on or off in the app takes effect without
    // restarting this process.
    auto access = assistant::readAccess(*directory_);
    if (!access || !access->enabled)
        return toolErrorResponse("access_disabled", "Enable " + clientDisplayName(client_) +
                                                        " in Tessaril Settings > AI Assistants > " +
                                                        assistant::displayName(profile_, "en") + " first.");
    const std::string token = access->token;

    // The app is expected to be running.
    bool reached = false;
    if (auto port = liveEndpointPort(token)) {
        AIJSON reply = forward(*port, token, name, arguments, false, reached);
        // If the connection failed, the empty reply is dropped and the launch below follows.
        if (reached) return reply;
    }

    // Nothing reached the app: start it.
    reapLaunchedApp(nullptr);
    if (!isExecutableFile(settings_.appExecutable))
        return toolErrorResponse(
            "app_not_found",
            "The helper must run from its original location beside the Tessaril app. Reconnect "
            "after moving the app.");
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // When the client talks to this process over standard input and output, an app sharing them
    // could take its messages or print between the replies.
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // A signal mask and ignored signals survive into a new program. The app therefore gets an
    // empty mask and the default action for SIGPIPE, whatever this process has set. Both values
    // count only together with their flags below.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Its own session: the app outlives the tool server and is not stopped with the assistant's group.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The argument array needs writable characters, so this copy has to live until the spawn is
    // done.
    std::string path = settings_.appExecutable.string();
    char* argv[] = {path.data(), nullptr};
    pid_t child = -1;
    // The error is the return value, not errno. Both attribute objects are released before it is
    // examined, so the failure path frees them too.
    int spawned = ::posix_spawn(&child, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return toolErrorResponse(
            "launch_failed", "Could not launch Tessaril. Open the app manually and check the connection.");
    launched_ = child;

    // Wait for its endpoint.
    auto deadline = std::chrono::steady_clock::now() + settings_.appWait;
    // The endpoint is tried at least once, because the deadline is tested after the sleep. With a
    // wait of 1000 ms and an interval of 200 ms, and leaving out the time the attempts take, it is
    // tried at 0, 200, 400, 600 and 800 ms before giving up at 1000.
    for (;;) {
        if (auto port = liveEndpointPort(token)) {
            AIJSON reply = forward(*port, token, name, arguments, true, reached);
            if (reached) return reply;
        }
        // Stays 0 while the app is running and after it has been collected, so just a failed exit
        // ends the wait early.
        int exitStatus = 0;
        reapLaunchedApp(&exitStatus);
        // A second instance leaves at once with status 0 when the app already runs; keep waiting then.
        if (exitStatus != 0) return toolErrorResponse("launch_failed", "The system could not open Tessaril.");
        std::this_thread::sleep_for(settings_.pollInterval);
        if (std::chrono::steady_clock::now() >= deadline)
            return toolErrorResponse(
                "app_not_ready",
                "Tessaril did not become ready. Open the app and finish any vault setup, then retry.");
    }
}

}  // namespace tessaril::mcp
