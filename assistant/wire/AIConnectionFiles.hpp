#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/wire/AIJSON.hpp"

// The vocabulary the app and the tool server share: the assistants, the tool profiles, the four
// connection files with their strict decoding, the connection folders and the crash-safe write.
// Every operation may run on any thread.
namespace tessaril::assistant {

enum class AIClient { chatgpt, doubao, workbuddy, claudeCode, claudeDesktop };

// Exact, case-sensitive raw values.
std::string_view rawValue(AIClient client);
std::optional<AIClient> clientFromRawValue(std::string_view raw);
// chatgpt, doubao, workbuddy, claudeDesktop (claudeCode is not listed).
const std::vector<AIClient>& allClients();
// claudeCode and claudeDesktop share the claudeDesktop connection.
AIClient connectionClient(AIClient client);
bool isClaude(AIClient client);
// The folder below the shared folder: empty for chatgpt, "claude" for both Claude kinds.
std::string_view folderName(AIClient client);
// The client's word in the tool-server argument: "claude" for both Claude kinds.
std::string_view argumentWord(AIClient client);

enum class AIProfile { relay, documents };

std::string_view rawValue(AIProfile profile);
std::optional<AIProfile> profileFromRawValue(std::string_view raw);
const std::vector<AIProfile>& allProfiles();
// "relay" or "document" (singular).
std::string_view argumentWord(AIProfile profile);
// The Chinese name when `language`, lower-cased, begins with "zh"; the English one otherwise.
std::string displayName(AIProfile profile, std::string_view language);

// "--client=" + client word + "-" + profile word.
std::string toolServerClientArgument(AIClient client, AIProfile profile);

// access.json: whether the connection may use the app, and its current credential.
struct AIAccess {
    bool enabled = false;
    std::string token;
};
// endpoint.json: where the running app listens on 127.0.0.1, and the credential that endpoint accepts.
struct AIEndpoint {
    std::uint16_t port = 0;
    std::string token;
};
// identity.json: the app's interface language.
struct AIServiceIdentity {
    std::string language;
};
// receipt.json: the handshake the tool server saw, with seconds since 2001-01-01T00:00:00Z.
struct AIReceipt {
    std::string token;
    std::string client;
    double confirmedAt = 0;
};

inline constexpr std::string_view kAccessFileName = "access.json";
inline constexpr std::string_view kEndpointFileName = "endpoint.json";
inline constexpr std::string_view kIdentityFileName = "identity.json";
inline constexpr std::string_view kReceiptFileName = "receipt.json";

// Strict decoding: every listed key must be present with its type; other members are ignored.
std::optional<AIAccess> decodeAccess(const AIJSON& value);
std::optional<AIEndpoint> decodeEndpoint(const AIJSON& value);
std::optional<AIServiceIdentity> decodeIdentity(const AIJSON& value);
std::optional<AIReceipt> decodeReceipt(const AIJSON& value);

// The compact JSON text of each record.
std::string encode(const AIAccess& record);
std::string encode(const AIEndpoint& record);
std::string encode(const AIServiceIdentity& record);
std::string encode(const AIReceipt& record);

// Reads a whole connection file (at most 1 MiB) and decodes it; nullopt when the file is missing,
// unreadable, too large, not JSON or not the record. Such a file counts as absent.
std::optional<AIAccess> readAccess(const std::filesystem::path& directory);
std::optional<AIEndpoint> readEndpoint(const std::filesystem::path& directory);
std::optional<AIServiceIdentity> readIdentity(const std::filesystem::path& directory);
std::optional<AIReceipt> readReceipt(const std::filesystem::path& directory);
std::optional<std::string> readSmallFile(const std::filesystem::path& path);

// The shared folder of the connection files: $XDG_DATA_HOME/group.com.tessaril.app.ai/AI, with
// ~/.local/share when XDG_DATA_HOME is unset (assistants often start the tool server with a reduced
// environment). Neither created nor checked; nullopt when no absolute home folder is known.
std::optional<std::filesystem::path> aiSharedDirectory();
// The connection folder below `base`: the client's folder (none for chatgpt), then "documents" for
// the documents profile.
std::filesystem::path aiConnectionDirectory(const std::filesystem::path& base, AIClient client,
                                            AIProfile profile);
std::optional<std::filesystem::path> aiConnectionDirectory(AIClient client, AIProfile profile);

// The crash-safe write of every connection file: creates the folder (0700), restricts it to 0700 when
// `restrictDirectory`, writes a ".tessaril-write-<UUID>" file opened exclusively without following
// links (0600), flushes it and renames it over `target`. Throws std::system_error; the target is
// unchanged unless the rename succeeded and no temporary file is left behind.
void writeFileAtomically(std::string_view bytes, const std::filesystem::path& target, bool restrictDirectory);

// A random version-4 UUID in its 36-character upper-case text form.
std::string randomUUIDString();
// A fresh credential: two random UUID texts joined (72 characters).
std::string makeAccessToken();

// Seconds since 2001-01-01T00:00:00Z now.
double secondsSinceReferenceDate();

}  // namespace tessaril::assistant
