/*
 * Maps assistant clients and profiles to their stored names, folders and launch arguments, and
 * keeps four small JSON records in the folder that belongs to each client and profile pair.
 * Reading goes from a folder to a size-capped file read, then JSON decoding, then a record
 * decoder, and a failure at any of these steps comes back as an empty optional. Writing is the
 * strict side: a record is encoded to text, and the atomic writer puts bytes in place through a
 * temporary file, throwing std::system_error when a required step fails. The code keeps no mutable
 * state in memory, so the files themselves are what is shared.
 */
#include "assistant/wire/AIConnectionFiles.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include "platform/Paths.hpp"

namespace tessaril::assistant {
namespace {

// Largest file accepted, 1 MiB (1048576 bytes). A file of exactly this size still passes, one byte
// more is refused.
constexpr std::size_t kMaxConnectionFileBytes = 1 << 20;

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A null result is how the decoders learn that a key has no usable text. They copy the string into
// the record while the JSON value is still alive.
const std::string* requiredString(const AIJSON& value, std::string_view key) {
    return value.value(key).stringValue();
}

}  // namespace

std::string_view rawValue(AIClient client) {
    switch (client) {
        case AIClient::chatgpt:
            return "chatgpt";
        case AIClient::doubao:
            return "doubao";
        case AIClient::workbuddy:
            return "workbuddy";
        case AIClient::claudeCode:
            return "claudeCode";
        case AIClient::claudeDesktop:
            return "claudeDesktop";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so compilers
    // can warn when a new client is left out.
    return "chatgpt";
}

// The match is exact and case-sensitive. A new client must be added to this list too, or its
// stored name will not be read back.
std::optional<AIClient> clientFromRawValue(std::string_view raw) {
    for (AIClient client : {AIClient::chatgpt, AIClient::doubao, AIClient::workbuddy, AIClient::claudeCode,
                            AIClient::claudeDesktop})
        if (rawValue(client) == raw) return client;
    return std::nullopt;
}

// Leaves out claudeCode, which connectionClient folds into claudeDesktop, so a loop over this list
// meets the shared Claude connection once.
const std::vector<AIClient>& allClients() {
    static const std::vector<AIClient> clients{AIClient::chatgpt, AIClient::doubao, AIClient::workbuddy,
                                               AIClient::claudeDesktop};
    return clients;
}

AIClient connectionClient(AIClient client) {
    return isClaude(client) ? AIClient::claudeDesktop : client;
}

bool isClaude(AIClient client) {
    return client == AIClient::claudeCode || client == AIClient::claudeDesktop;
}

// Both Claude clients share one folder. The empty name for chatgpt means the base folder itself,
// and aiConnectionDirectory adds no path component for it.
std::string_view folderName(AIClient client) {
    switch (client) {
        case AIClient::chatgpt:
            return "";
        case AIClient::doubao:
            return "doubao";
        case AIClient::workbuddy:
            return "workbuddy";
        case AIClient::claudeCode:
        case AIClient::claudeDesktop:
            return "claude";
    }
    return "";
}

std::string_view argumentWord(AIClient client) {
    return isClaude(client) ? std::string_view("claude") : rawValue(client);
}

std::string_view rawValue(AIProfile profile) {
    return profile == AIProfile::relay ? "relay" : "documents";
}

std::optional<AIProfile> profileFromRawValue(std::string_view raw) {
    if (raw == "relay") return AIProfile::relay;
    if (raw == "documents") return AIProfile::documents;
    return std::nullopt;
}

const std::vector<AIProfile>& allProfiles() {
    static const std::vector<AIProfile> profiles{AIProfile::relay, AIProfile::documents};
    return profiles;
}

// The singular "document" here differs from the stored name "documents", so profileFromRawValue
// does not accept this word.
std::string_view argumentWord(AIProfile profile) {
    return profile == AIProfile::relay ? "relay" : "document";
}

std::string displayName(AIProfile profile, std::string_view language) {
    // Only the first two letters count, in either case: "zh-Hans" and "ZH" both select Chinese.
    // The size test comes first so that shorter text is never indexed out of range.
    bool chinese = language.size() >= 2 && (language[0] == 'z' || language[0] == 'Z') &&
                   (language[1] == 'h' || language[1] == 'H');
    if (profile == AIProfile::relay) return chinese ? "AI接力" : "AI Relay";
    return chinese ? "AI文档助手" : "AI Document Assistant";
}

// For example, claudeCode with the documents profile gives "--client=claude-document", the same as
// claudeDesktop does.
std::string toolServerClientArgument(AIClient client, AIProfile profile) {
    return "--client=" + std::string(argumentWord(client)) + "-" + std::string(argumentWord(profile));
}

std::optional<AIAccess> decodeAccess(const AIJSON& value) {
    const bool* enabled = value.value("enabled").boolValue();
    const std::string* token = requiredString(value, "token");
    if (enabled == nullptr || token == nullptr) return std::nullopt;
    return AIAccess{*enabled, *token};
}

std::optional<AIEndpoint> decodeEndpoint(const AIJSON& value) {
    const double* port = value.value("port").numberValue();
    const std::string* token = requiredString(value, "token");
    if (port == nullptr || token == nullptr) return std::nullopt;
    // The range test must come before the cast, because converting an out-of-range double to a
    // 16-bit integer is undefined. Writing it as a negated condition also rejects NaN. 8080
    // passes, 8080.5 fails the trunc test, and 0 is accepted.
    if (!(*port >= 0 && *port <= 65535) || std::trunc(*port) != *port) return std::nullopt;
    return AIEndpoint{static_cast<std::uint16_t>(*port), *token};
}

std::optional<AIServiceIdentity> decodeIdentity(const AIJSON& value) {
    const std::string* language = requiredString(value, "language");
    if (language == nullptr) return std::nullopt;
    return AIServiceIdentity{*language};
}

std::optional<AIReceipt> decodeReceipt(const AIJSON& value) {
    const std::string* token = requiredString(value, "token");
    const std::string* client = requiredString(value, "client");
    const double* confirmedAt = value.value("confirmedAt").numberValue();
    if (token == nullptr || client == nullptr || confirmedAt == nullptr) return std::nullopt;
    return AIReceipt{*token, *client, *confirmedAt};
}

std::string encode(const AIAccess& record) {
    return AIJSON(AIJSON::Object{{"enabled", record.enabled}, {"token", record.token}}).sortedJSONString();
}

std::string encode(const AIEndpoint& record) {
    return AIJSON(AIJSON::Object{{"port", record.port}, {"token", record.token}})
        .sortedJSONString();
}

std::string encode(const AIServiceIdentity& record) {
    return AIJSON(AIJSON::Object{{"language", record.language}}).sortedJSONString();
}

std::string encode(const AIReceipt& record) {
    return AIJSON(AIJSON::Object{{"token", record.token},
                                 {"client", record.client},
                                 {"confirmedAt", record.confirmedAt}})
        .sortedJSONString();
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal can interrupt the read before any data arrives, so the same read is tried
            // again. Other errors discard what was gathered, and a partial file is never returned.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Checked after each chunk rather than from the file's reported size, so a file that grows
        // during reading is still stopped, at most one 8192-byte buffer past the limit.
        if (bytes.size() > kMaxConnectionFileBytes) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return bytes;
}

namespace {
// Missing file, malformed JSON and an unusable field all give the same empty result, so callers
// cannot tell them apart.
template <typename Record, typename Decoder>
std::optional<Record> readRecord(const std::filesystem::path& file, Decoder decoder) {
    auto bytes = readSmallFile(file);
    if (!bytes) return std::nullopt;
    auto value = AIJSON::decode(*bytes);
    if (!value) return std::nullopt;
    return decoder(*value);
}
}  // namespace

std::optional<AIAccess> readAccess(const std::filesystem::path& directory) {
    return readRecord<AIAccess>(directory / kAccessFileName, decodeAccess);
}
std::optional<AIEndpoint> readEndpoint(const std::filesystem::path& directory) {
    return readRecord<AIEndpoint>(directory / kEndpointFileName, decodeEndpoint);
}
std::optional<AIServiceIdentity> readIdentity(const std::filesystem::path& directory) {
    return readRecord<AIServiceIdentity>(directory / kIdentityFileName, decodeIdentity);
}
std::optional<AIReceipt> readReceipt(const std::filesystem::path& directory) {
    return readRecord<AIReceipt>(directory / kReceiptFileName, decodeReceipt);
}

std::optional<std::filesystem::path> aiSharedDirectory() {
    std::filesystem::path data = platform::dataHome();
    // A relative path would depend on the working directory, and the two literal paths lie
    // directly under the filesystem root rather than in a user's home. None of them can hold
    // per-user files, so there is no shared folder then.
    if (!data.is_absolute() || data == "/" || data == "/.local/share") return std::nullopt;
    return data / "group.com.tessaril.app.ai" / "AI";
}

// With base B, chatgpt and relay give B itself, chatgpt and documents give B/documents, and either
// Claude client with documents gives B/claude/documents.
std::filesystem::path aiConnectionDirectory(const std::filesystem::path& base, AIClient client,
                                            AIProfile profile) {
    std::filesystem::path directory = base;
    if (client != AIClient::chatgpt) directory /= std::string(folderName(client));
    if (profile == AIProfile::documents) directory /= "documents";
    return directory;
}

std::optional<std::filesystem::path> aiConnectionDirectory(AIClient client, AIProfile profile) {
    auto base = aiSharedDirectory();
    if (!base) return std::nullopt;
    return aiConnectionDirectory(*base, client, profile);
}

namespace {

// Works upward to the nearest existing folder, then creates the missing ones on the way back.
// Folders that already exist keep their mode.
void createFolders(const std::filesystem::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) throwErrno(ENOTDIR, "not a folder: " + folder.string());
        return;
    }
    if (folder.has_parent_path() && folder.parent_path() != folder) createFolders(folder.parent_path());
    // EEXIST is tolerated because another process may create the same folder between the stat and
    // this call.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throwErrno(errno, "cannot create " + folder.string());
    // The umask may have narrowed the mode further; 0700 is what the folder must have.
    ::chmod(folder.c_str(), 0700);
}

}  // namespace

// Readers of the target see either the old content or the complete new content. With
// restrictDirectory the parent is set to 0700 even when it already existed.
void writeFileAtomically(std::string_view bytes, const std::filesystem::path& target,
                         bool restrictDirectory) {
    const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
    createFolders(parent);
    if (restrictDirectory && ::chmod(parent.c_str(), 0700) != 0)
        throwErrno(errno, "cannot restrict " + parent.string());

    // The temporary file sits beside the target because rename cannot cross filesystems. The
    // random name keeps simultaneous writers apart.
    const std::filesystem::path temporary = parent / (".tessaril-write-" + randomUUIDString());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throwErrno(errno, "cannot create " + temporary.string());
    // The error number is passed by value, since close and unlink may overwrite errno before the
    // throw.
    auto fail = [&](int error, const std::string& what) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throwErrno(error, what);
    };
    // The umask cannot widen the mode, but make the intent explicit.
    if (::fchmod(fd, 0600) != 0) fail(errno, "cannot set the mode of " + temporary.string());
    std::size_t written = 0;
    // write may accept fewer bytes than asked, so each round continues from the first byte not yet
    // written.
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "cannot write " + temporary.string());
        }
        written += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so that a crash cannot leave the target name pointing
    // at incomplete content.
    if (::fsync(fd) != 0) fail(errno, "cannot flush " + temporary.string());
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail(errno, "cannot replace " + target.string());
    ::close(fd);
    // Flushing the folder makes the rename itself durable. This is best effort: the new file is
    // already in place, so a failure here is not reported.
    int directory = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
}

std::string randomUUIDString() {
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "no random bytes");
        }
        filled += static_cast<std::size_t>(n);
    }
    // Sets the version 4 and variant bits of a random UUID, leaving 122 random bits. For example,
    // 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0xF];
    }
    return text;
}

// Two UUIDs joined without a separator: 72 characters carrying 244 random bits.
std::string makeAccessToken() {
    return randomUUIDString() + randomUUIDString();
}

double secondsSinceReferenceDate() {
    using namespace std::chrono;
    double unixSeconds = duration<double>(system_clock::now().time_since_epoch()).count();
    // The offset is 11323 whole days, so results are not Unix times. Add the same number back
    // before comparing them with one.
    return unixSeconds - 978307200.0;
}

}  // namespace tessaril::assistant
