/*
 * Grants and withdraws an assistant's access to a tool profile and keeps the files, the endpoint
 * and the published state in step. access.json is the authority: setEnabled() writes a new token
 * there, startServerIfNeeded() starts the endpoint with the token it reads back, and requests are
 * checked against the file again. A request reaches handleToolRequest(), which checks the grant
 * and the tool before passing it to the shell's dispatcher. State changes go through publish(),
 * which tells the observer. The collection builds the connections, loads them, and attaches the
 * shell at start-up; without a shell no endpoint starts.
 */
#include "assistant/AIAssistantConnection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "assistant/wire/AIToolCatalog.hpp"
#include "platform/Log.hpp"

namespace tessaril::assistant {
namespace {

// Message keys kept in messageKey_, not the text itself.
constexpr const char* kWaiting = "ai.setup.manual.waiting";
constexpr const char* kConnected = "ai.connectedHelp";
constexpr const char* kLocalConnection = "ai.error.localConnection";
constexpr const char* kHelperMissing = "ai.error.helperMissing";
constexpr const char* kConfiguration = "ai.error.configuration";

// The regular-file test matters because directories usually carry the execute bit too. stat()
// follows symbolic links, so a link to an executable passes.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::filesystem::path ownExecutableFolder() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : executable.parent_path();
}

}  // namespace

// For an app in build/app this tries build/app/tessaril-mcp, then build/mcp/tessaril-mcp. If
// neither is executable, the first path is still returned, so the configuration texts have a path
// to show and setEnabled() reports the missing helper. The result is empty only if the app's own
// path cannot be read.
std::filesystem::path defaultToolServerExecutable() {
    auto folder = ownExecutableFolder();
    if (folder.empty()) return {};
    auto beside = folder / "tessaril-mcp";
    if (isExecutableFile(beside)) return beside;
    auto buildTree = folder.parent_path() / "mcp" / "tessaril-mcp";
    if (isExecutableFile(buildTree)) return buildTree;
    return beside;
}

AIBridgeSettings AIBridgeSettings::standard(MainThreadPoster postToMain,
                                            std::function<std::string()> languageCode) {
    AIBridgeSettings settings;
    settings.sharedDirectory = aiSharedDirectory();
    settings.toolServerExecutable = defaultToolServerExecutable();
    settings.startsEndpoints = true;
    settings.languageCode = std::move(languageCode);
    settings.postToMain = std::move(postToMain);
    return settings;
}

// Keeps a reference to the settings, which must outlive the connection. Without a shared folder
// directory_ stays empty, and setEnabled() then ends in an error.
AIAssistantConnection::AIAssistantConnection(AIClient client, AIProfile profile,
                                             const AIBridgeSettings& settings)
    : client_(connectionClient(client)), profile_(profile), settings_(settings) {
    if (settings_.sharedDirectory)
        directory_ = aiConnectionDirectory(*settings_.sharedDirectory, client_, profile_);
    configuration_.profile = profile_;
}

AIAssistantConnection::~AIAssistantConnection() = default;

// An unreadable access.json counts as disabled. The migration comes before the confirmation,
// because it can switch enabled_ on and the message depends on that.
void AIAssistantConnection::load() {
    if (!settings_.sharedDirectory || !directory_) return;
    auto access = readAccess(*directory_);
    enabled_ = access && access->enabled;
    if (client_ == AIClient::claudeDesktop) migrateLegacyClaudeAccess(*settings_.sharedDirectory);
    refreshConfirmation();
}

// The comparison is made before the fields are assigned, and the observer runs last, so it sees
// the new values together. Publishing the same state again notifies nobody.
void AIAssistantConnection::publish(bool enabled, bool confirmed, bool hasError,
                                    std::optional<std::string> messageKey) {
    bool changed =
        enabled != enabled_ || confirmed != confirmed_ || hasError != hasError_ || messageKey != messageKey_;
    enabled_ = enabled;
    confirmed_ = confirmed;
    hasError_ = hasError;
    messageKey_ = std::move(messageKey);
    if (changed) notifyObserver();
}

void AIAssistantConnection::notifyObserver() {
    // A copy runs: a listener that unsubscribes or subscribes anew replaces the observer while it is called.
    if (const auto observer = observer_) observer();
}

void AIAssistantConnection::setError(const char* key) {
    publish(enabled_, confirmed_, true, std::string(key));
}

void AIAssistantConnection::writeAccess(bool enabled, const std::string& token) {
    writeFileAtomically(encode(AIAccess{enabled, token}), *directory_ / kAccessFileName, true);
}

// Carries over a grant from the older claudeCode and claudeDesktop folders; for the documents
// profile the file is, for example, claudeCode/documents/access.json under the root. An
// access.json already in this connection's folder stops it, even one that says disabled, so access
// the user has switched off does not come back.
void AIAssistantConnection::migrateLegacyClaudeAccess(const std::filesystem::path& root) {
    if (!directory_) return;
    if (settings_.underTestHost && settings_.sharedDirectory && root == *settings_.sharedDirectory) return;
    std::error_code error;
    if (std::filesystem::exists(*directory_ / kAccessFileName, error)) return;
    std::vector<std::filesystem::path> candidates;
    for (const char* legacy : {"claudeCode", "claudeDesktop"}) {
        auto folder = root / legacy;
        if (profile_ == AIProfile::documents) folder /= "documents";
        candidates.push_back(folder / kAccessFileName);
    }
    for (const auto& candidate : candidates) {
        auto access = readAccess(candidate.parent_path());
        if (!access || !access->enabled) continue;
        try {
            // The new grant is written first: if that fails, the old files are untouched. It gets
            // a fresh token, and then each old file that exists is rewritten as disabled with a
            // random one.
            writeAccess(true, makeAccessToken());
            publish(true, confirmed_, hasError_, messageKey_);
            for (const auto& legacy : candidates) {
                if (!std::filesystem::exists(legacy, error)) continue;
                writeFileAtomically(encode(AIAccess{false, randomUUIDString()}), legacy, true);
            }
        } catch (const std::exception& exception) {
            platform::log(
                platform::LogLevel::error, "assistant",
                std::string("Tessaril: cannot carry over a Claude connection: ") + exception.what());
            setError(kConfiguration);
        }
        return;
    }
}

// With force the same state is written again, which renews the token and replaces the endpoint.
// isUpdating_ is set before the observer is told, so a call made from inside the observer returns
// at once.
void AIAssistantConnection::setEnabled(bool requested, bool force) {
    if (isUpdating_) return;
    if (!force && requested == enabled_) return;
    isUpdating_ = true;
    notifyObserver();
    auto finish = [this] {
        isUpdating_ = false;
        notifyObserver();
    };
    if (!directory_) {
        setError(kLocalConnection);
        finish();
        return;
    }
    try {
        if (requested) {
            if (!isExecutableFile(settings_.toolServerExecutable)) {
                setError(kHelperMissing);
                finish();
                return;
            }
            // Written before access.json, so a failure here leaves the old grant unchanged.
            writeIdentity();
        }
        // Switching off also writes a new token, so the previous one no longer matches the file.
        // From this write on, the old endpoint refuses requests, even before it is stopped below.
        writeAccess(requested, makeAccessToken());
    } catch (const std::exception& exception) {
        platform::log(
            platform::LogLevel::error, "assistant",
            std::string("Tessaril: cannot write an assistant connection file: ") + exception.what());
        setError(kLocalConnection);
        finish();
        return;
    }
    publish(requested, false, false, requested ? std::optional<std::string>(kWaiting) : std::nullopt);
    // The old server holds the old token, and startServerIfNeeded() does nothing while server_ is
    // set, so it must go first. Its thread is normally joined here, which lets it remove its
    // endpoint.json before the new server writes one.
    if (server_) {
        server_->stop();
        server_.reset();
    }
    if (requested) startServerIfNeeded();
    finish();
}

// An error stays on show until setEnabled() succeeds, as this returns early while one is set.
// Otherwise a connection counts as confirmed only if the receipt carries the current token and
// this client's name. After a new token an older receipt no longer matches, so the state falls
// back to waiting.
void AIAssistantConnection::refreshConfirmation() {
    if (hasError_) return;
    if (!enabled_) {
        publish(enabled_, false, hasError_, messageKey_);
        return;
    }
    if (directory_) {
        auto access = readAccess(*directory_);
        auto receipt = readReceipt(*directory_);
        if (access && receipt && access->enabled && constantTimeEquals(receipt->token, access->token) &&
            receipt->client == rawValue(client_)) {
            publish(enabled_, true, false, std::string(kConnected));
            return;
        }
    }
    publish(enabled_, false, false, std::string(kWaiting));
}

void AIAssistantConnection::writeIdentity() {
    if (!directory_)
        throw AIMCPConfiguration::ConfigurationError(
            AIMCPConfiguration::ConfigurationError::Code::unavailable);
    std::string language = settings_.languageCode ? settings_.languageCode() : "en";
    writeFileAtomically(encode(AIServiceIdentity{language}), *directory_ / kIdentityFileName, true);
}

// Does nothing if a server exists, the shell is gone or access.json grants nothing, so it can be
// called repeatedly. The token comes from the file rather than from a field, so the endpoint and
// the file start out equal.
void AIAssistantConnection::startServerIfNeeded() {
    if (server_ || shell_.expired() || !directory_) return;
    auto access = readAccess(*directory_);
    if (!access || !access->enabled) return;
    std::weak_ptr<AIAssistantConnection> weak = weak_from_this();
    std::filesystem::path folder = *directory_;
    AIAccess captured = *access;
    // Holds the connection weakly, as a queued request may outlive it, and keeps the grant the
    // server was started with, so that later checks can notice a newer one.
    auto handler = [weak, folder, captured](AIJSON request, std::function<void(AIJSON)> reply) {
        if (auto connection = weak.lock())
            connection->handleToolRequest(std::move(request), folder, captured, std::move(reply));
        else
            reply(toolErrorResponse("access_disabled", "AI access is disabled in Tessaril."));
    };
    auto onError = [weak] {
        if (auto connection = weak.lock()) connection->endpointDidFail();
    };
    server_ = std::make_unique<AIAppServer>(folder, captured.token, handler, onError, settings_.postToMain,
                                            settings_.endpointLimits);
    server_->start();
}

void AIAssistantConnection::handleToolRequest(AIJSON request, const std::filesystem::path& folder,
                                              const AIAccess& access, std::function<void(AIJSON)> reply) {
    auto shell = shell_.lock();
    if (!enabled_ || !shell) {
        reply(toolErrorResponse("access_disabled", "AI access is disabled in Tessaril."));
        return;
    }
    const std::string* tool = request.value("tool").stringValue();
    if (!request.isObject() || tool == nullptr || !allowsTool(profile_, *tool)) {
        reply(toolErrorResponse("tool_unavailable", "This tool is not available through this connection."));
        return;
    }
    // A permitted request is a good moment to look for the receipt, which may have been written
    // since the last check.
    refreshConfirmation();
    std::weak_ptr<AIAssistantConnection> weak = weak_from_this();
    // Given to the dispatcher so that it can ask again later, when the answer may have changed; it
    // turns false once the connection is gone.
    auto stillGranted = [weak, folder, access] {
        auto connection = weak.lock();
        return connection && connection->accessStillGranted(folder, access);
    };
    shell->handleAssistantToolRequest(std::move(request), stillGranted, std::move(reply));
}

// An enabled file is not enough: if access was switched off and on again meanwhile, the token
// differs and the older request is no longer covered.
bool AIAssistantConnection::accessStillGranted(const std::filesystem::path& folder,
                                               const AIAccess& access) const {
    if (!enabled_) return false;
    auto current = readAccess(folder);
    return current && current->enabled && constantTimeEquals(current->token, access.token);
}

void AIAssistantConnection::reportConfigurationError() {
    setError(kConfiguration);
}

// enabled_ stays as it is, because access.json still grants access; only the endpoint is gone.
// server_ remains set, so startServerIfNeeded() starts no replacement until setEnabled() clears
// it.
void AIAssistantConnection::endpointDidFail() {
    publish(enabled_, false, true, std::string(kLocalConnection));
}

// Empty unless access is on and the profile is relay. Both Claude kinds give the same name.
std::set<std::string> AIAssistantConnection::relayOwnerNames() const {
    if (!enabled_ || profile_ != AIProfile::relay) return {};
    switch (client_) {
        case AIClient::chatgpt:
            return {"Codex"};
        case AIClient::doubao:
            return {"豆包"};
        case AIClient::workbuddy:
            return {"WorkBuddy"};
        case AIClient::claudeCode:
        case AIClient::claudeDesktop:
            return {"Claude"};
    }
    return {};
}

std::string AIAssistantConnection::codexConfigurationText() const {
    return configuration_.mergedConfiguration(settings_.toolServerExecutable);
}

std::string AIAssistantConnection::workBuddyConfigurationJSON() const {
    std::string language = settings_.languageCode ? settings_.languageCode() : "en";
    return mcpServersConfigurationJSON(client_, profile_, settings_.toolServerExecutable, language);
}

// The same builder serves both assistants; client_ makes the difference in the text.
std::string AIAssistantConnection::claudeConfigurationJSON() const {
    return workBuddyConfigurationJSON();
}

// The connections get the member settings_, not the parameter, because they keep a reference to
// it. Profiles form the outer loop, which gives the order of the list.
AIAssistantConnections::AIAssistantConnections(AIBridgeSettings settings) : settings_(std::move(settings)) {
    for (AIProfile profile : allProfiles())
        for (AIClient client : allClients())
            connections_.push_back(std::make_shared<AIAssistantConnection>(client, profile, settings_));
    for (auto& connection : connections_) connection->load();
}

AIAssistantConnections::~AIAssistantConnections() = default;

AIAssistantConnection& AIAssistantConnections::assistantConnection(AIClient client, AIProfile profile) const {
    AIClient wanted = connectionClient(client);
    for (const auto& connection : connections_)
        if (connection->client() == wanted && connection->profile() == profile) return *connection;
    return *connections_.front();  // every pair exists
}

// The shell is attached before the endpoint is started, since startServerIfNeeded() needs it.
// Exceptions are caught per connection, so one unwritable folder does not hold up the rest.
void AIAssistantConnections::startUp(const std::weak_ptr<AIToolDispatcher>& shell) {
    if (!settings_.startsEndpoints || settings_.underTestHost) return;
    for (auto& connection : connections_) {
        connection->attach(shell);
        if (connection->enabled()) {
            try {
                connection->writeIdentity();
            } catch (const std::exception& exception) {
                platform::log(
                    platform::LogLevel::error, "assistant",
                    std::string("Tessaril: cannot write an assistant identity file: ") + exception.what());
                // The endpoint still starts.
                connection->reportConfigurationError();
            }
        }
        // Asked again because reporting an error runs the observer, which may have changed the
        // grant.
        if (connection->enabled()) connection->startServerIfNeeded();
    }
}

// Rewrites the language in the identity files of enabled connections; running endpoints and tokens
// are left alone.
void AIAssistantConnections::rewriteIdentities() {
    if (settings_.underTestHost) return;
    for (auto& connection : connections_) {
        if (!connection->enabled()) continue;
        try {
            connection->writeIdentity();
        } catch (const std::exception& exception) {
            platform::log(
                platform::LogLevel::error, "assistant",
                std::string("Tessaril: cannot write an assistant identity file: ") + exception.what());
            connection->reportConfigurationError();
        }
    }
}

// A set, so a name given by several connections appears once.
std::set<std::string> AIAssistantConnections::enabledRelayOwnerNames() const {
    std::set<std::string> names;
    for (const auto& connection : connections_) {
        auto own = connection->relayOwnerNames();
        names.insert(own.begin(), own.end());
    }
    return names;
}

}  // namespace tessaril::assistant
