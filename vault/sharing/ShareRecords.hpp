#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "localization/L10n.hpp"

// Share packages as plain values: the manifest tree of shared files and folders with its JSON form, the
// records the store hands out, the two error types of share operations, the name and access-code rules and
// the small tree helpers that the store, the share web server and the share pages share.
//
// Everything here is a pure value or a pure function: safe on any thread.
namespace tessaril {

using ShareTime = std::chrono::system_clock::time_point;
// One SHA-256 digest of a 1,048,576-byte chunk (32 bytes when well formed).
using ShareDigest = std::vector<std::uint8_t>;

inline constexpr std::int64_t shareChunkSize = 1'048'576;
inline constexpr std::int64_t shareMaximumTotalBytes = 107'374'182'400;
inline constexpr std::int64_t shareMaximumNodeCount = 10'000;
inline constexpr int shareMaximumDepth = 32;
inline constexpr std::int64_t shareMaximumNoteBytes = 16'777'216;

// One node of a package's manifest tree. Field order is the declared order of the manifest format.
struct SharePackageNode {
    std::string id;
    std::string name;
    std::string managedPath;
    bool isDirectory = false;
    std::int64_t sizeBytes = 0;
    std::optional<double> modifiedAt;
    std::optional<std::string> sourceItemID;
    std::optional<std::uint64_t> sourceDevice;
    std::optional<std::uint64_t> sourceInode;
    std::optional<double> sourceChangedAt;
    std::optional<bool> isExplicit;
    std::optional<bool> isComplete;
    std::optional<std::vector<std::string>> markdownOwners;
    std::optional<std::vector<ShareDigest>> approvedChunks;
    std::optional<std::map<std::string, std::vector<ShareDigest>>> approvedImageChunks;
    std::optional<bool> autoShareUpdates;
    std::vector<SharePackageNode> children;

    bool operator==(const SharePackageNode&) const = default;

    // A file's size; a folder's sum over its children (its own sizeBytes is not counted).
    std::int64_t totalBytes() const;
    // 1 for a file; a folder's sum over its children.
    std::int64_t fileCount() const;
    // 0 for a file; 1 plus the children's sum for a folder.
    std::int64_t folderCount() const;
    // The node without the files whose ids are in the set; an implicit folder left empty disappears.
    std::optional<SharePackageNode> pruned(const std::set<std::string>& removing) const;
    // A Markdown note: the name, lower-cased, ends with ".md".
    bool isMarkdownNote() const;
};

// The manifest JSON: a compact array of nodes with sorted keys, absent optionals left out, "/" escaped.
std::string encodeShareManifest(const std::vector<SharePackageNode>& roots);
// Reads a manifest; throws ShareManifestDecodingError for malformed JSON, a missing or ill-typed required
// key, or invalid Base64. Unknown keys are ignored; null reads as absent.
std::vector<SharePackageNode> decodeShareManifest(std::string_view json);
// The root-path list as stored in root_paths_json.
std::string encodeShareRootPaths(const std::vector<std::string>& paths);

class ShareManifestDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Tree helpers. Searches are depth first in pre-order; the first match wins.
std::vector<SharePackageNode> prunedShareRoots(const std::vector<SharePackageNode>& roots,
                                               const std::set<std::string>& removing);
std::vector<SharePackageNode> withoutPendingFiles(const std::vector<SharePackageNode>& roots,
                                                  const std::set<std::string>& pending);
std::vector<const SharePackageNode*> shareFileNodes(const std::vector<SharePackageNode>& roots);
std::vector<std::string> shareFileNodeIDs(const std::vector<SharePackageNode>& roots);
std::int64_t shareNodeCount(const std::vector<SharePackageNode>& nodes);
int shareTreeDepth(const std::vector<SharePackageNode>& nodes);
const SharePackageNode* shareNodeWithPath(const std::string& path, const std::vector<SharePackageNode>& nodes);
const SharePackageNode* shareNodeWithID(const std::string& id, const std::vector<SharePackageNode>& nodes);
bool replaceShareNode(const std::string& id, std::vector<SharePackageNode>& nodes, const SharePackageNode& node);
std::vector<const SharePackageNode*> markdownShareNodes(const std::vector<SharePackageNode>& nodes);
std::vector<const SharePackageNode*> linkedImageNodes(const std::vector<SharePackageNode>& nodes,
                                                      const SharePackageNode& note);
std::map<std::string, std::vector<ShareDigest>> collectApprovedImageChunks(const std::vector<SharePackageNode>& nodes,
                                                                           const std::string& ownerID);
void appendShareRoot(SharePackageNode node, std::vector<SharePackageNode>& roots);
void addMarkdownOwner(const std::string& ownerID, const std::string& path, std::vector<SharePackageNode>& nodes);
void insertLinkedShareNode(SharePackageNode node, std::vector<SharePackageNode>& roots);
std::optional<SharePackageNode> removeShareNode(const std::string& id, std::vector<SharePackageNode>& nodes);
void removeMarkdownOwners(const std::set<std::string>& ownerIDs, std::vector<SharePackageNode>& nodes);
bool moveShareNode(std::vector<SharePackageNode>& roots, const std::string& sourceID, const std::string& targetID,
                   bool insertAfter, const std::optional<std::string>& parentID);
// Throws SharePackageError(invalidSelection) beyond 10,000 nodes, 32 levels or 100 GiB.
void validateShareTree(const std::vector<SharePackageNode>& roots);
// Duplicates removed; shorter first (characters), then by text; paths inside a kept path dropped.
std::vector<std::string> normalizedSharePaths(const std::vector<std::string>& paths);
// The name, or "base (n)ext" for the first n from 2 that no sibling has (NFC, lower case compared).
std::string uniqueShareNodeName(const std::string& name, const std::vector<std::string>& siblings, bool isDirectory);
// The sum of the three totals over roots.
struct ShareTotals {
    std::int64_t totalBytes = 0;
    std::int64_t fileCount = 0;
    std::int64_t folderCount = 0;
};
ShareTotals shareTotals(const std::vector<SharePackageNode>& roots);

// One share package as the store lists it.
struct SharePackageSummary {
    std::string id;
    std::string publicToken;
    std::string name;
    ShareTime createdAt;
    ShareTime updatedAt;
    ShareTime expiresAt;
    bool requiresPassword = false;
    std::optional<std::string> pin;
    std::string state;  // "sharing", "stopped", "locked" or "expired"
    std::int64_t failureCount = 0;
    std::optional<ShareTime> lockedAt;
    std::optional<std::string> lockReason;
    std::int64_t credentialVersion = 1;
    std::int64_t manifestVersion = 1;
    std::int64_t totalBytes = 0;
    std::int64_t fileCount = 0;
    std::int64_t folderCount = 0;
    std::vector<SharePackageNode> roots;

    bool operator==(const SharePackageSummary&) const = default;

    std::string stateLabel(ShareTime now = std::chrono::system_clock::now()) const;
    std::string expiryLabel(ShareTime now = std::chrono::system_clock::now()) const;
};

struct SharePackageAccessEvent {
    std::string id;
    ShareTime occurredAt;
    std::string remoteAddress;
    std::string eventType;
    std::optional<std::int64_t> durationMilliseconds;
    std::optional<std::int64_t> bytesSent;

    std::string label() const;
    std::string detailText() const;
};

struct ShareFileReview {
    std::string nodeID;
    std::string virtualPath;
    std::string reason;
    bool operator==(const ShareFileReview&) const = default;
};

struct SharePendingReviewEntry {
    ShareFileReview review;
    std::optional<std::string> parentID;
    bool hasLinkedImages = false;
    bool isLastLinkedImage = false;
};

struct ShareCreationResult {
    SharePackageSummary package;
    std::optional<std::string> pin;
};

// The package as now stored together with the files waiting for review.
struct ShareReviewsResult {
    SharePackageSummary package;
    std::vector<ShareFileReview> reviews;
};

struct SharePINAttemptResult {
    enum class Case { accepted, rejected, ipLimited, locked, unavailable };
    Case resultCase = Case::unavailable;
    std::optional<SharePackageSummary> package;  // accepted
    int remainingGlobalAttempts = 0;             // rejected
    std::optional<ShareTime> until;              // ipLimited
};

inline constexpr std::string_view shareReasonNeedsConfirmation = "需要确认当前版本";
inline constexpr std::string_view shareReasonChanged = "文件已更新或无法读取";
inline constexpr std::string_view shareReasonImagesChanged = "引用的图片已更新";

// The error of share-package operations.
class SharePackageError : public TessarilLocalizedError {
public:
    enum class Case {
        sourceUnavailable,
        pendingImageDependency,
        invalidSelection,
        emptySelection,
        packageNotFound,
        invalidState,
        invalidPIN,
        invalidName,
        duplicateName,
    };
    explicit SharePackageError(Case errorCase, std::string payload = {})
        : case_(errorCase), payload_(std::move(payload)) {}
    static SharePackageError sourceUnavailable(std::string path) { return SharePackageError(Case::sourceUnavailable, std::move(path)); }
    Case errorCase() const { return case_; }
    const std::string& payload() const { return payload_; }
    std::string localizedDescription() const override;

private:
    Case case_;
    std::string payload_;
};

// The error of the share-name rules.
class SharePackageNameIssue : public TessarilLocalizedError {
public:
    enum class Case { empty, tooLong, invalidCharacters };
    explicit SharePackageNameIssue(Case errorCase) : case_(errorCase) {}
    Case errorCase() const { return case_; }
    std::string localizedDescription() const override;

private:
    Case case_;
};

// The system's secure random source failed: no access code is made. A code drawn from a general-purpose
// generator would be a guessable secret guarding the package, so the operation that needed one changes
// nothing and tells the user why instead.
class ShareRandomSourceError : public TessarilLocalizedError {
public:
    std::string localizedDescription() const override;
};

// Fills `count` bytes from a secure random source; false when the source fails.
using ShareSecureRandomBytes = std::function<bool(unsigned char* bytes, std::size_t count)>;

// Trims, composes (NFC) and checks a share name; throws SharePackageNameIssue. A name longer than 120
// user-perceived characters, or longer than the 120 Unicode scalars the table allows, is tooLong.
std::string validatedShareName(const std::string& name);
// Six characters of the 62-character alphabet from OpenSSL's secure generator, 16 bytes at a time, bytes of
// 248 and above passed over; throws ShareRandomSourceError when the generator fails.
std::string makeShareAccessCode();
// The same from the given source (a test's).
std::string makeShareAccessCode(const ShareSecureRandomBytes& secureBytes);
const std::vector<std::uint8_t>& shareAccessCodeAlphabet();
// Exactly six UTF-8 bytes, each an ASCII letter or digit.
bool isWellFormedShareAccessCode(std::string_view code);
// Constant-time comparison of the UTF-8 bytes (different lengths give false at once).
bool shareAccessCodesMatch(std::string_view attempt, std::string_view stored);
// Markdown notes under review first, each followed by its images under review; then the rest.
std::vector<SharePendingReviewEntry> pendingReviewEntries(const std::vector<ShareFileReview>& reviews,
                                                          const std::vector<SharePackageNode>& roots);
// Standard Base64 (with padding) and its strict reader.
std::string shareBase64(const std::uint8_t* bytes, std::size_t count);
std::optional<std::vector<std::uint8_t>> shareBase64Decode(std::string_view text);
// SHA-256 of bytes.
ShareDigest shareSHA256(const void* bytes, std::size_t count);

}  // namespace tessaril

namespace tessaril {

// An open shared file (read-only). Owns its descriptor and closes it when released.
class ShareFileHandle {
public:
    ShareFileHandle() = default;
    explicit ShareFileHandle(int descriptor) : descriptor_(descriptor) {}
    ~ShareFileHandle() { close(); }
    ShareFileHandle(ShareFileHandle&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
    ShareFileHandle& operator=(ShareFileHandle&& other) noexcept;
    ShareFileHandle(const ShareFileHandle&) = delete;
    ShareFileHandle& operator=(const ShareFileHandle&) = delete;

    int descriptor() const { return descriptor_; }
    bool isOpen() const { return descriptor_ >= 0; }
    void close() noexcept;
    // Reads up to `count` bytes at `offset` (fewer only at the end of the file); throws std::system_error.
    std::vector<std::uint8_t> read(std::int64_t offset, std::size_t count) const;

private:
    int descriptor_ = -1;
};

// The SHA-256 digests of the 1 MiB chunks of the file's first `expectedSize` bytes (empty for 0 bytes).
// Throws SharePackageError(invalidSelection) above 100 GiB or when the file ends early. `afterChunk`, when
// set, runs after each block is read with the bytes read so far.
std::vector<ShareDigest> approvedChunkDigests(const ShareFileHandle& file, std::int64_t expectedSize,
                                              const std::function<void(std::int64_t)>& afterChunk = {});
inline std::vector<ShareDigest> shareChunkDigests(const ShareFileHandle& file, std::int64_t expectedSize) {
    return approvedChunkDigests(file, expectedSize);
}

}  // namespace tessaril
