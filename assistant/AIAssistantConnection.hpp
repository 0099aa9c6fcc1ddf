#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "assistant/AIAppServer.hpp"
#include "assistant/AIConfigurationTexts.hpp"
#include "assistant/wire/AIConnectionFiles.hpp"

// The app's side of each outside assistant's access to one tool profile: eight connections (four
// assistants, the two Claude kinds counted as one, times two profiles). Each owns access.json and
// identity.json in its connection folder, runs the loopback endpoint while access is granted, decides
// from receipt.json whether the assistant has connected, publishes its state to the settings pane and
// renders the configuration texts to paste.
//
// Threads: every operation belongs to the app's main thread. The endpoint reaches a connection only
// through `postToMain`, holding it weakly.
namespace tessaril::assistant {

// The shell's tool dispatcher: carries out the tools of both profiles. Called on the main thread; must
// call `reply` exactly once (later is fine). `accessStillGranted` re-reads access.json on each call.
class AIToolDispatcher {
public:
    virtual ~AIToolDispatcher() = default;
    virtual void handleAssistantToolRequest(AIJSON request, std::function<bool()> accessStillGranted,
                                            std::function<void(AIJSON)> reply) = 0;
};

// What the connections take from their environment, so that the real start-up path is the tested one.
struct AIBridgeSettings {
    // The shared folder of the connection files (aiSharedDirectory()); nullopt: no connection is available.
    std::optional<std::filesystem::path> sharedDirectory;
    // The tool server executable shown in the configuration texts and required before granting access.
    std::filesystem::path toolServerExecutable;
    // Whether start-up attaches the shell and starts endpoints (off in tests that only look at files).
    bool startsEndpoints = true;
    // The app runs under a test runner: start-up attaches no shell and starts no endpoint, a language change
    // rewrites no identity file, and the Claude migration leaves the real shared folder alone.
    bool underTestHost = false;
    // The interface language code: "en", "zh-Hans" or "zh-Hant".
    std::function<std::string()> languageCode;
    MainThreadPoster postToMain;
    AIAppServerLimits endpointLimits;

    // The real settings: the shared folder from the data home, the tool server beside the app's executable.
    static AIBridgeSettings standard(MainThreadPoster postToMain, std::function<std::string()> languageCode);
};

// `tessaril-mcp` beside the running executable; in a build tree, ../mcp/tessaril-mcp.
std::filesystem::path defaultToolServerExecutable();

class AIAssistantConnection : public std::enable_shared_from_this<AIAssistantConnection> {
public:
    AIAssistantConnection(AIClient client, AIProfile profile, const AIBridgeSettings& settings);
    ~AIAssistantConnection();
    AIAssistantConnection(const AIAssistantConnection&) = delete;
    AIAssistantConnection& operator=(const AIAssistantConnection&) = delete;

    // Construction steps that read files (the access state, the Claude migration, the confirmation).
    void load();

    // Published state.
    bool enabled() const { return enabled_; }
    bool confirmed() const { return confirmed_; }
    bool isUpdating() const { return isUpdating_; }
    const std::optional<std::string>& messageKey() const { return messageKey_; }
    bool hasError() const { return hasError_; }
    // Called after every change of the published state.
    void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

    AIClient client() const { return client_; }
    AIProfile profile() const { return profile_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    const AIMCPConfiguration& configuration() const { return configuration_; }

    // Sets the shell's dispatcher (start-up only).
    void attach(std::weak_ptr<AIToolDispatcher> shell) { shell_ = std::move(shell); }

    void setEnabled(bool requested, bool force);
    void refreshConfirmation();
    // Throws AIMCPConfiguration::ConfigurationError or std::system_error.
    void writeIdentity();
    void startServerIfNeeded();
    void migrateLegacyClaudeAccess(const std::filesystem::path& root);

    // The endpoint's handler for one request (main thread).
    void handleToolRequest(AIJSON request, const std::filesystem::path& folder, const AIAccess& access,
                           std::function<void(AIJSON)> reply);
    bool accessStillGranted(const std::filesystem::path& folder, const AIAccess& access) const;
    void endpointDidFail();
    // identity.json could not be written at start-up or after a language change.
    void reportConfigurationError();

    std::set<std::string> relayOwnerNames() const;
    std::string codexConfigurationText() const;
    std::string workBuddyConfigurationJSON() const;
    std::string claudeConfigurationJSON() const;

    // The running endpoint, if any (tests read its port).
    const AIAppServer* server() const { return server_.get(); }

private:
    void publish(bool enabled, bool confirmed, bool hasError, std::optional<std::string> messageKey);
    void notifyObserver();
    void setError(const char* key);
    void writeAccess(bool enabled, const std::string& token);

    bool enabled_ = false;
    bool confirmed_ = false;
    bool isUpdating_ = false;
    std::optional<std::string> messageKey_;
    bool hasError_ = false;
    std::function<void()> observer_;

    std::weak_ptr<AIToolDispatcher> shell_;
    std::unique_ptr<AIAppServer> server_;
    std::optional<std::filesystem::path> directory_;
    AIMCPConfiguration configuration_;
    AIClient client_;
    AIProfile profile_;
    const AIBridgeSettings& settings_;
};

// The eight connections, in the order: chatgpt, doubao, workbuddy, Claude with the relay profile,
// then the same four with the documents profile. Lives as long as the app.
class AIAssistantConnections {
public:
    explicit AIAssistantConnections(AIBridgeSettings settings);
    ~AIAssistantConnections();
    // The connections refer to the settings held here.
    AIAssistantConnections(const AIAssistantConnections&) = delete;
    AIAssistantConnections& operator=(const AIAssistantConnections&) = delete;

    const std::vector<std::shared_ptr<AIAssistantConnection>>& allConnections() const { return connections_; }
    // claudeCode is looked up as claudeDesktop.
    AIAssistantConnection& assistantConnection(AIClient client, AIProfile profile) const;

    // Start-up, when the root view is first shown: attach the shell; for each granted connection,
    // rewrite identity.json and start the endpoint. Nothing happens unless `startsEndpoints`.
    void startUp(const std::weak_ptr<AIToolDispatcher>& shell);
    // After a change of the interface language.
    void rewriteIdentities();
    std::set<std::string> enabledRelayOwnerNames() const;

    const AIBridgeSettings& settings() const { return settings_; }

private:
    AIBridgeSettings settings_;
    std::vector<std::shared_ptr<AIAssistantConnection>> connections_;
};

}  // namespace tessaril::assistant
