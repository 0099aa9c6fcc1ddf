// Share packages on disk: checking and opening shared files, building manifest trees with chunk digests
// and the images shared notes link, reviewing and approving changed files, and the manifest updates.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "vault/files/RecordOrderings.hpp"
#include "vault/files/markdown/MarkdownDocumentParser.hpp"
#include "platform/Uuid.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"
#include "vault/sharing/ShareImageTypes.hpp"

namespace tessaril {
namespace {

using ErrorCase = SharePackageError::Case;

// Owns one POSIX descriptor and closes it on scope exit, so the throwing paths in openShareFile
// leak nothing. Copying is deleted because two owners would close the same number twice, and the
// second close could hit an unrelated file that had since been given that number.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor to the caller and leaves -1 behind, so the destructor skips its close.
    // openShareFile ends with this to pass the open file to a ShareFileHandle.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held so far before taking the new one. While walking folders the child
    // must already be open at this point, since openat needs the parent's descriptor.
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Joins whole seconds and nanoseconds into one double: 100 s and 250000000 ns give 100.25. A
// double cannot hold present-day times to the nanosecond, so results are compared with a tolerance
// instead of for equality.
double seconds(const struct timespec& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// Keeps empty parts so that a caller can reject them: "inbox//a" gives "inbox", "", "a", a
// trailing slash gives a final "", and an empty path gives one empty part. The result therefore
// has at least one element, and front() and back() are valid on it.
std::vector<std::string> splitKeepingEmpty(const std::string& path) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '/') {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    parts.push_back(current);
    return parts;
}

// Tolerates doubled, leading and trailing slashes: "/inbox//a/" gives "inbox", "a". An empty path
// gives an empty list, so check the size before calling front().
std::vector<std::string> splitDroppingEmpty(const std::string& path) {
    std::vector<std::string> parts;
    for (auto& part : splitKeepingEmpty(path))
        if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The identity recorded in a node still describes the open file.
bool statusMatches(const struct stat& status, const SharePackageNode& node) {
    // The optional fields are dereferenced unchecked, so the caller must first make sure that
    // device, inode and both times are set, as openShareFile does. Times may differ by less than a
    // millisecond. The change time is compared as well because a program can set the modification
    // time back after an edit.
    return S_ISREG(status.st_mode) && status.st_size == node.sizeBytes &&
           static_cast<std::uint64_t>(status.st_dev) == *node.sourceDevice &&
           static_cast<std::uint64_t>(status.st_ino) == *node.sourceInode &&
           std::fabs(seconds(status.st_mtim) - *node.modifiedAt) < 0.001 &&
           std::fabs(seconds(status.st_ctim) - *node.sourceChangedAt) < 0.001;
}

std::map<std::string, std::string> itemIDsByPath(VaultStore& store) {
    std::map<std::string, std::string> map;
    // emplace keeps the first entry, so if two items shared a managed path, the one fetched first
    // would supply the ID.
    for (const auto& item : store.fetchAllItems()) map.emplace(item.managedPath, item.id);
    return map;
}

// Pairs the decoded tree with the version it was read at. The later UPDATE names that version,
// which is how a change made in between is noticed.
struct StoredManifest {
    std::vector<SharePackageNode> roots;
    std::int64_t version = 0;
};

// A missing row, a NULL manifest and JSON that does not decode all surface as invalidState, so
// callers handle one error case for an unusable package.
StoredManifest readShareManifest(sqlite::Connection& connection, const std::string& packageID) {
    auto statement = connection.prepare("SELECT manifest_json, manifest_version FROM share_packages WHERE id = ?");
    statement.bindAll(packageID);
    if (!statement.step()) throw SharePackageError(ErrorCase::invalidState);
    const auto row = statement.row();
    auto json = row.get<std::optional<std::string>>(0);
    if (!json) throw SharePackageError(ErrorCase::invalidState);
    StoredManifest manifest;
    try {
        manifest.roots = decodeShareManifest(*json);
    } catch (const ShareManifestDecodingError&) {
        throw SharePackageError(ErrorCase::invalidState);
    }
    manifest.version = row.get<std::int64_t>(1);
    return manifest;
}

// Lists the roots the user chose, leaving out images added through a note's links. A root without
// the flag counts as chosen.
std::vector<std::string> explicitRootPaths(const std::vector<SharePackageNode>& roots) {
    std::vector<std::string> paths;
    for (const auto& root : roots)
        if (root.isExplicit.value_or(true)) paths.push_back(root.managedPath);
    return paths;
}

// Passes an image's problem on to the notes that link it. It reads the original reasons from found
// and writes to completed, so a mark added here does not trigger further marks during the same
// walk. An owner that already has a reason keeps it: a note marked as changed is not relabelled
// because its image changed too.
void flagOwnersOfChangedImages(const SharePackageNode& node, const std::map<std::string, std::string>& found,
                               std::map<std::string, std::string>& completed) {
    if (node.isDirectory) {
        for (const auto& child : node.children) flagOwnersOfChangedImages(child, found, completed);
        return;
    }
    if (!found.count(node.id) || !node.markdownOwners) return;
    for (const auto& owner : *node.markdownOwners)
        if (!completed.count(owner)) completed[owner] = std::string(shareReasonImagesChanged);
}

// Builds the displayed path from node names on the way down, so a file "a.md" in root folder
// "Trip" is reported as "Trip/a.md". Folders are walked but get no review of their own, and the
// output follows tree order.
void collectShareFileReviews(const SharePackageNode& node, const std::string& parentPath,
                             const std::map<std::string, std::string>& reasons, std::vector<ShareFileReview>& out) {
    const std::string path = parentPath.empty() ? node.name : parentPath + "/" + node.name;
    if (node.isDirectory) {
        for (const auto& child : node.children) collectShareFileReviews(child, path, reasons, out);
        return;
    }
    auto it = reasons.find(node.id);
    if (it != reasons.end()) out.push_back({node.id, path, it->second});
}

std::vector<ShareFileReview> buildShareFileReviews(const std::vector<SharePackageNode>& roots,
                                                   const std::map<std::string, std::string>& reasons) {
    // Marking runs over all roots before any review is collected, because an image and the note
    // that owns it can sit under different roots in either order.
    auto completed = reasons;
    for (const auto& root : roots) flagOwnersOfChangedImages(root, reasons, completed);
    std::vector<ShareFileReview> reviews;
    for (const auto& root : roots) collectShareFileReviews(root, "", completed, reviews);
    return reviews;
}

// Checks the shape of the stored digests without touching the disk. The expected count is the size
// divided by the chunk size, rounded up: a file one byte larger than shareChunkSize needs two
// digests, and an empty file needs a list that is present but has no entries. Each digest must
// have the 32 bytes of a SHA-256 value.
bool wellFormedApproval(const SharePackageNode& node) {
    if (!node.approvedChunks) return false;
    const auto expected = static_cast<std::size_t>((node.sizeBytes + shareChunkSize - 1) / shareChunkSize);
    if (node.sizeBytes < 0 || node.approvedChunks->size() != expected) return false;
    return std::all_of(node.approvedChunks->begin(), node.approvedChunks->end(),
                       [](const ShareDigest& digest) { return digest.size() == 32; });
}

}  // namespace

// MARK: File handle and digests

ShareFileHandle& ShareFileHandle::operator=(ShareFileHandle&& other) noexcept {
    // Without the self-check, moving a handle onto itself would close its descriptor and then lose
    // it. The source is left at -1, so only one handle ever closes the file.
    if (this != &other) {
        close();
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
    }
    return *this;
}

void ShareFileHandle::close() noexcept {
    // The leading :: picks the system call; a plain close would call this method again. Setting -1
    // afterwards makes a second close() do nothing.
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

// Returns up to count bytes from offset. Fewer come back only when the file ends first, and none
// when offset is at or past the end, so callers must compare the size themselves. pread leaves the
// descriptor's own position alone, which makes reads independent of each other.
std::vector<std::uint8_t> ShareFileHandle::read(std::int64_t offset, std::size_t count) const {
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        ssize_t got = ::pread(descriptor_, bytes.data() + filled, count - filled, static_cast<off_t>(offset) + static_cast<off_t>(filled));
        if (got < 0) {
            // A signal can interrupt the call before any data arrives. That is no file error, so
            // the same range is requested again.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read shared file");
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

// Hashes the file in consecutive pieces of shareChunkSize, the last one possibly shorter. With a
// chunk size of 4 and an expected size of 10, the pieces cover 4, 4 and 2 bytes and afterChunk
// receives 4, 8 and 10. An expected size of zero returns an empty list without reading.
std::vector<ShareDigest> approvedChunkDigests(const ShareFileHandle& file, std::int64_t expectedSize,
                                              const std::function<void(std::int64_t)>& afterChunk) {
    if (expectedSize > shareMaximumTotalBytes || expectedSize < 0) throw SharePackageError(ErrorCase::invalidSelection);
    std::vector<ShareDigest> digests;
    std::int64_t offset = 0;
    while (offset < expectedSize) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(expectedSize - offset, shareChunkSize));
        const auto bytes = file.read(offset, want);
        // The file ended before the expected size. Stopping here also prevents an endless loop,
        // since offset would no longer advance.
        if (bytes.empty()) throw SharePackageError(ErrorCase::invalidSelection);
        digests.push_back(shareSHA256(bytes.data(), bytes.size()));
        offset += static_cast<std::int64_t>(bytes.size());
        if (afterChunk) afterChunk(offset);
    }
    return digests;
}

// MARK: Checking and opening shared files

std::filesystem::path VaultStore::shareSourceURL(const std::string& managedPath) {
    return isolated([&](VaultStore& store) {
        // The path must name something below "inbox", so "inbox" alone fails the size check. Empty
        // parts are dropped here, while openShareFile rejects them.
        const auto components = splitDroppingEmpty(managedPath);
        if (components.size() < 2 || components.front() != "inbox") throw SharePackageError(ErrorCase::invalidSelection);
        for (const auto& component : components)
            if (component == "." || component == "..") throw SharePackageError(ErrorCase::invalidSelection);
        if (managedPath.find('\0') != std::string::npos) throw SharePackageError(ErrorCase::invalidSelection);
        const auto files = store.filesURL().lexically_normal();
        std::filesystem::path candidate = files;
        for (const auto& component : components) candidate /= component;
        candidate = candidate.lexically_normal();
        std::string filesText = files.string();
        while (filesText.size() > 1 && filesText.back() == '/') filesText.pop_back();
        // The slash after "inbox" matters: a bare prefix test would also accept a sibling folder
        // such as "inbox-old".
        if (!startsWith(candidate.string(), filesText + "/inbox/")) throw SharePackageError(ErrorCase::invalidSelection);
        std::error_code error;
        // The check above compares text only. Resolving symbolic links on both sides shows whether
        // a linked folder leads out of the inbox, and resolving the inbox as well keeps the
        // comparison valid when the files folder is itself reached through a link. Parts that do
        // not exist yet are tolerated, so a missing file gets its own error from lstat below.
        const auto resolved = std::filesystem::weakly_canonical(candidate, error);
        const auto inbox = std::filesystem::weakly_canonical(files / "inbox", error);
        if (error || !startsWith(resolved.string(), inbox.string() + "/"))
            throw SharePackageError(ErrorCase::invalidSelection);
        struct stat status {};
        // lstat looks at the entry itself instead of following it, which is what lets the link
        // test below work. A vanished file or parent folder becomes sourceUnavailable, and other
        // failures keep their system error.
        if (::lstat(candidate.c_str(), &status) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) throw SharePackageError::sourceUnavailable(managedPath);
            throw std::system_error(errno, std::generic_category(), "read the attributes of a shared file");
        }
        if (S_ISLNK(status.st_mode)) throw SharePackageError::sourceUnavailable(managedPath);
        return candidate;
    });
}

// Opens a file only if it is still the one the node describes. The node must carry the device,
// inode and both times, otherwise the call fails with invalidSelection; a file that is missing or
// no longer matches gives sourceUnavailable. Contents are not hashed here, so callers that need
// that compare digests themselves.
ShareFileHandle VaultStore::openShareFile(const SharePackageNode& node) {
    return isolated([&](VaultStore& store) {
        const auto components = splitKeepingEmpty(node.managedPath);
        if (components.size() < 2 || components.front() != "inbox") throw SharePackageError(ErrorCase::invalidSelection);
        for (const auto& component : components)
            if (component.empty() || component == "." || component == ".." || component.find('\\') != std::string::npos ||
                component.find('\0') != std::string::npos)
                throw SharePackageError(ErrorCase::invalidSelection);
        if (node.isDirectory || !node.sourceDevice || !node.sourceInode || !node.modifiedAt || !node.sourceChangedAt)
            throw SharePackageError(ErrorCase::invalidSelection);
        // O_NOFOLLOW covers only the last part of the name passed to open. Walking from the files
        // folder one component at a time applies it to each folder below, so a link anywhere under
        // that folder stops the walk. For "inbox/a/b.md" the loop opens "inbox" and "a", and
        // "b.md" is opened after it.
        const int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Descriptor folder(::open(store.filesURL().c_str(), directoryFlags));
        if (folder.get() < 0) throw SharePackageError::sourceUnavailable(node.managedPath);
        for (std::size_t i = 0; i + 1 < components.size(); ++i) {
            int next = ::openat(folder.get(), components[i].c_str(), directoryFlags);
            if (next < 0) throw SharePackageError::sourceUnavailable(node.managedPath);
            folder.reset(next);
        }
        // O_NONBLOCK keeps the open from waiting if the name now belongs to a pipe with no writer.
        // statusMatches then turns it away because it is not a regular file.
        Descriptor file(::openat(folder.get(), components.back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (file.get() < 0) throw SharePackageError::sourceUnavailable(node.managedPath);
        struct stat status {};
        // fstat examines the descriptor already held, not the path, so the file that was checked
        // is the same one the returned handle reads, even if the name is replaced meanwhile.
        if (::fstat(file.get(), &status) != 0 || !statusMatches(status, node))
            throw SharePackageError::sourceUnavailable(node.managedPath);
        return ShareFileHandle(file.release());
    });
}

// MARK: Building manifest trees

SharePackageNode VaultStore::makeShareNode(const std::string& managedPath, const std::map<std::string, std::string>& itemIDs,
                                           int level, std::int64_t& nodeCount, std::int64_t& byteCount) {
    return isolated([&](VaultStore& store) -> SharePackageNode {
        // Counts every node, folders included, before any disk access. Roots start at level 1.
        // Both counters are passed by reference through the recursion, so the limits apply to the
        // whole tree instead of to each folder.
        nodeCount += 1;
        if (nodeCount > shareMaximumNodeCount || level > shareMaximumDepth) throw SharePackageError(ErrorCase::invalidSelection);
        const auto url = store.shareSourceURL(managedPath);
        struct stat status {};
        if (::lstat(url.c_str(), &status) != 0) throw SharePackageError::sourceUnavailable(managedPath);
        // shareSourceURL already refuses links, but the entry could have been swapped between its
        // lstat and this one.
        if (S_ISLNK(status.st_mode)) throw SharePackageError(ErrorCase::invalidSelection);
        SharePackageNode node;
        node.name = url.filename().string();
        node.managedPath = managedPath;
        node.isExplicit = true;
        node.markdownOwners = std::vector<std::string>{};
        if (S_ISDIR(status.st_mode)) {
            node.id = platform::randomUUID();
            node.isDirectory = true;
            std::vector<std::filesystem::path> entries;
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(url, error)) {
                const auto name = entry.path().filename().string();
                // Names beginning with a dot are left out of a shared folder, which keeps hidden
                // files from being shared along with it.
                if (name.empty() || name.front() == '.') continue;
                entries.push_back(entry.path());
            }
            if (error) throw std::system_error(error, "list a shared folder");
            std::stable_sort(entries.begin(), entries.end(), orderings::urlsByFileName);
            std::vector<std::string> names;
            for (const auto& entry : entries) names.push_back(entry.filename().string());
            // The listing is finished and sorted before the recursion starts, so no directory
            // iterator stays open per level and children come out in file-name order.
            for (const auto& name : names) {
                struct stat entryStatus {};
                const auto entryPath = url / name;
                // A link inside a folder is skipped quietly. Passing it on would make
                // shareSourceURL throw and fail the whole folder because of one entry.
                if (::lstat(entryPath.c_str(), &entryStatus) == 0 && S_ISLNK(entryStatus.st_mode)) continue;
                node.children.push_back(store.makeShareNode(managedPath + "/" + name, itemIDs, level + 1, nodeCount, byteCount));
            }
            return node;
        }
        if (!S_ISREG(status.st_mode)) throw SharePackageError(ErrorCase::invalidSelection);
        const std::int64_t size = status.st_size;
        // Comparing with the remaining allowance avoids adding first, which could overflow.
        // byteCount never exceeds the maximum, so the subtraction stays at zero or above.
        if (size < 0 || size > shareMaximumTotalBytes - byteCount) throw SharePackageError(ErrorCase::invalidSelection);
        byteCount += size;
        node.id = platform::randomUUID();
        node.sizeBytes = size;
        node.modifiedAt = seconds(status.st_mtim);
        node.sourceChangedAt = seconds(status.st_ctim);
        if (auto it = itemIDs.find(managedPath); it != itemIDs.end()) node.sourceItemID = it->second;
        // Device, inode and times have to be in the node before the block below, because
        // openShareFile refuses a node without them.
        node.sourceDevice = static_cast<std::uint64_t>(status.st_dev);
        node.sourceInode = static_cast<std::uint64_t>(status.st_ino);
        {
            auto file = store.openShareFile(node);
            node.approvedChunks = approvedChunkDigests(file, node.sizeBytes, [&](std::int64_t done) {
                if (store.shareDigestProgress_) store.shareDigestProgress_(managedPath, done);
            });
            // Opened again for the completed node while the first handle is still open: a file changed during
            // the reading fails here. The second handle closes first, then the first.
            store.openShareFile(node).close();
        }
        return node;
    });
}

std::vector<SharePackageNode> VaultStore::shareNodeForPath(const std::vector<std::string>& normalizedPaths,
                                                           const std::map<std::string, std::string>& itemIDs) {
    return isolated([&](VaultStore& store) {
        std::vector<SharePackageNode> roots;
        // One pair of counters serves all paths, so the node and byte limits hold for the
        // selection as a whole, not for each path separately.
        std::int64_t nodeCount = 0, byteCount = 0;
        for (const auto& path : normalizedPaths) appendShareRoot(store.makeShareNode(path, itemIDs, 1, nodeCount, byteCount), roots);
        return roots;
    });
}

// Reads each note, finds the local images it links and adds them to the tree with the note as
// owner. The notes arrive as copies held outside roots because the loop inserts into roots, which
// could invalidate references into it.
void VaultStore::collectShareNodes(std::vector<SharePackageNode>& roots, const std::vector<SharePackageNode>& notes,
                                   const std::map<std::string, std::string>& itemIDs) {
    isolated([&](VaultStore& store) {
        std::string filesText = store.filesURL().lexically_normal().string();
        while (filesText.size() > 1 && filesText.back() == '/') filesText.pop_back();
        const std::string prefix = filesText + "/";
        for (const auto& note : notes) {
            if (note.sizeBytes > shareMaximumNoteBytes) throw SharePackageError(ErrorCase::invalidSelection);
            std::vector<std::uint8_t> bytes;
            {
                auto file = store.openShareFile(note);
                bytes = file.read(0, static_cast<std::size_t>(note.sizeBytes));
            }
            if (bytes.empty() || static_cast<std::int64_t>(bytes.size()) != note.sizeBytes) continue;
            const std::string text(bytes.begin(), bytes.end());
            if (!unicode_text::isValidUTF8(text)) continue;
            const auto referenceList = MarkdownDocumentParser::imageReferences(text);
            // The set removes repeats, so an image linked several times in one note is handled
            // once.
            const std::set<std::string> references(referenceList.begin(), referenceList.end());
            const auto noteURL = store.filesURL() / note.managedPath;
            for (const auto& reference : references) {
                auto target = MarkdownDocumentParser::localFileURL(reference, noteURL);
                if (!target) continue;
                const std::string targetText = target->string();
                // Links that resolve outside the inbox are ignored, as are files without a known
                // image type, so linking something from a note is not enough to share it.
                if (!startsWith(targetText, prefix + "inbox/")) continue;
                if (!shareImageMimeType(*target)) continue;
                // Cuts the files folder off the front: with prefix "/v/files/", the target
                // "/v/files/inbox/a.png" becomes "inbox/a.png".
                const std::string managedPath = targetText.substr(prefix.size());
                try {
                    // Called only for its checks. A link that is broken or not allowed drops that
                    // one image instead of failing the whole share, whereas an error from
                    // makeShareNode further down does end the call.
                    store.shareSourceURL(managedPath);
                } catch (const SharePackageError&) {
                    continue;
                } catch (const std::system_error&) {
                    continue;
                }
                // An image already in the tree, whether chosen by the user or found through
                // another note, gains this note as a further owner instead of a second node.
                if (shareNodeWithPath(managedPath, roots)) {
                    addMarkdownOwner(note.id, managedPath, roots);
                    continue;
                }
                std::int64_t nodeCount = 0, byteCount = 0;
                SharePackageNode image = store.makeShareNode(managedPath, itemIDs, 1, nodeCount, byteCount);
                // The type test goes by the path, so a folder with an image-like name can get this
                // far.
                if (image.isDirectory) continue;
                image.markdownOwners = std::vector<std::string>{note.id};
                // Marks the image as added automatically. This keeps it out of the explicit root
                // paths and lets buildShareNodes drop it when its path is excluded.
                image.isExplicit = false;
                insertLinkedShareNode(std::move(image), roots);
            }
            // Runs once all of the note's images are in place, since the stored image digests are
            // gathered from the tree. The note is looked up anew because the insertions may have
            // moved it, and it is copied because replaceShareNode modifies the tree being pointed
            // into.
            if (const auto* found = shareNodeWithID(note.id, roots)) {
                SharePackageNode updated = *found;
                updated.approvedImageChunks = collectApprovedImageChunks(roots, note.id);
                replaceShareNode(note.id, roots, updated);
            }
        }
    });
}

std::vector<SharePackageNode> VaultStore::buildShareNodes(const std::vector<std::string>& selectedPaths,
                                                          const std::set<std::string>& excludedAutomaticPaths) {
    return isolated([&](VaultStore& store) {
        const auto paths = normalizedSharePaths(selectedPaths);
        const auto itemIDs = itemIDsByPath(store);
        auto roots = store.shareNodeForPath(paths, itemIDs);
        std::vector<SharePackageNode> notes;
        for (const auto* note : markdownShareNodes(roots)) notes.push_back(*note);
        store.collectShareNodes(roots, notes, itemIDs);
        for (const auto& path : excludedAutomaticPaths) {
            const auto* node = shareNodeWithPath(path, roots);
            // Only nodes marked as automatic can be excluded. A file the user picked stays even if
            // its path is in the excluded set, and so does a node without the flag.
            if (node && node->isExplicit.has_value() && !*node->isExplicit) {
                // The ID is copied first because the node it belongs to disappears during the
                // removal.
                const std::string id = node->id;
                removeShareNode(id, roots);
            }
        }
        validateShareTree(roots);
        return roots;
    });
}

// MARK: Reviews

ShareReviewsResult VaultStore::fetchShareReviews(const SharePackageSummary& package) {
    return isolated([&](VaultStore& store) {
        SharePackageSummary current = package;
        std::map<std::string, std::string> reasons;
        std::vector<SharePackageNode> files;
        for (const auto* node : shareFileNodes(package.roots)) files.push_back(*node);
        for (const auto& node : files) {
            // Without usable digests there is nothing to compare against, so the file waits for
            // confirmation and is not updated automatically, even if autoShareUpdates is set.
            if (!wellFormedApproval(node)) {
                reasons[node.id] = std::string(shareReasonNeedsConfirmation);
                continue;
            }
            try {
                // Opening is the whole test: it succeeds only while size, inode and times match
                // the approved node. Any failure, including a missing file, moves on to the
                // automatic update or the changed mark.
                store.openShareFile(node).close();
                continue;
            } catch (const std::exception&) {
            }
            if (node.autoShareUpdates.value_or(false)) {
                try {
                    // Passing true keeps the automatic setting on for the next change. The
                    // returned summary replaces current, so the checks below see the new digests.
                    // If the approval fails, the file is listed as changed.
                    current = store.approveShareReviews(current.id, node.id, true);
                    continue;
                } catch (const std::exception&) {
                }
            }
            reasons[node.id] = std::string(shareReasonChanged);
        }
        for (const auto* note : markdownShareNodes(current.roots)) {
            if (note->isDirectory) continue;
            // Compares the image digests stored with the note against those now in the tree. An
            // image that was just updated automatically therefore still puts its note up for
            // review. This reason replaces one set earlier for the same note.
            const auto expected = collectApprovedImageChunks(current.roots, note->id);
            if (!note->approvedImageChunks || *note->approvedImageChunks != expected)
                reasons[note->id] = std::string(shareReasonImagesChanged);
        }
        return ShareReviewsResult{current, buildShareFileReviews(current.roots, reasons)};
    });
}

SharePackageSummary VaultStore::approveShareReviews(const std::string& packageID, const std::string& nodeID,
                                                    bool autoShareUpdates) {
    return isolated([&](VaultStore& store) {
        auto package = store.fetchSharePackage(packageID);
        if (!package) throw SharePackageError(ErrorCase::packageNotFound);
        auto roots = package->roots;
        const SharePackageNode* found = shareNodeWithID(nodeID, roots);
        if (!found || found->isDirectory) throw SharePackageError(ErrorCase::invalidSelection);
        // A copy, because found points into roots and replaceShareNode later overwrites that node.
        const SharePackageNode old = *found;
        std::int64_t nodeCount = 0, byteCount = 0;
        SharePackageNode fresh = store.makeShareNode(old.managedPath, {}, 1, nodeCount, byteCount);
        if (fresh.isDirectory) throw SharePackageError::sourceUnavailable(old.managedPath);
        // Many editors save by writing a new file and renaming it over the old one, which changes
        // the inode. The approval then still goes through if the item recorded in the node has the
        // same managed path. Without an item ID, a replaced file is refused.
        bool sameFile = fresh.sourceDevice == old.sourceDevice && fresh.sourceInode == old.sourceInode;
        if (!sameFile && old.sourceItemID) {
            try {
                sameFile = store.fetchItem(*old.sourceItemID).managedPath == old.managedPath;
            } catch (const std::exception&) {
                sameFile = false;
            }
        }
        if (!sameFile) throw SharePackageError::sourceUnavailable(old.managedPath);
        SharePackageNode approved = fresh;
        // Keeps what the package knows about the node and takes size, times, inode and digests
        // from the new reading. The ID must survive because other nodes list it in markdownOwners
        // and reviews refer to it.
        approved.id = old.id;
        approved.name = old.name;
        approved.sourceItemID = old.sourceItemID;
        approved.isExplicit = old.isExplicit;
        approved.isComplete = old.isComplete;
        approved.markdownOwners = old.markdownOwners;
        approved.autoShareUpdates = autoShareUpdates;
        approved.approvedImageChunks.reset();
        if (old.isMarkdownNote()) {
            // A note can be approved only when each linked image still has the content approved
            // earlier, so the image is hashed again here. If image and note both changed, the
            // image has to be approved first; otherwise pendingImageDependency names the image
            // that is in the way.
            for (const auto* image : linkedImageNodes(roots, old)) {
                bool ok = image->approvedChunks.has_value();
                if (ok) {
                    try {
                        auto file = store.openShareFile(*image);
                        ok = approvedChunkDigests(file, image->sizeBytes) == *image->approvedChunks;
                    } catch (const std::exception&) {
                        ok = false;
                    }
                }
                if (!ok) throw SharePackageError(ErrorCase::pendingImageDependency, image->name);
            }
            approved.approvedImageChunks = collectApprovedImageChunks(roots, old.id);
        }
        if (!replaceShareNode(old.id, roots, approved)) throw SharePackageError(ErrorCase::invalidSelection);
        const std::string manifest = encodeShareManifest(roots);
        const std::int64_t now = nowMilliseconds(store.clock());
        const std::int64_t total = shareTotals(roots).totalBytes;
        // Hashing has happened before this point, so the write itself is short. The version in the
        // WHERE clause guards against a parallel change: read at 7, the row is updated only if it
        // is still 7 and then becomes 8. A second writer holding 7 matches no row and gets
        // invalidState. The root paths need no update because neither managedPath nor isExplicit
        // changes.
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute("UPDATE share_packages SET manifest_json = ?, manifest_version = manifest_version + 1,"
                               " updated_at = ?, total_bytes = ? WHERE id = ? AND manifest_version = ?",
                               manifest, now, total, packageID, package->manifestVersion);
            if (connection.changes() != 1) throw SharePackageError(ErrorCase::invalidState);
        });
        auto updated = store.fetchSharePackage(packageID);
        if (!updated) throw SharePackageError(ErrorCase::packageNotFound);
        return *updated;
    });
}

// MARK: Root and manifest updates

SharePackageSummary VaultStore::updateShareRoots(const std::string& packageID, const std::vector<std::string>& pathsToAdd,
                                                 const std::optional<std::string>& pathToRemove) {
    return isolated([&](VaultStore& store) {
        auto manifest = store.database().read(
            [&](sqlite::Connection& connection) { return readShareManifest(connection, packageID); });
        auto& roots = manifest.roots;
        // Removal comes before adding, so one call can drop a path and add it again with fresh
        // digests.
        if (pathToRemove) {
            const auto* node = shareNodeWithPath(*pathToRemove, roots);
            if (!node) throw SharePackageError(ErrorCase::invalidSelection);
            const std::string id = node->id;
            auto removed = removeShareNode(id, roots);
            if (!removed) throw SharePackageError(ErrorCase::invalidSelection);
            // Notes that went away with the removed subtree must no longer count as owners of
            // images elsewhere in the tree. The one-element vector is there because
            // markdownShareNodes takes a list of roots.
            std::set<std::string> notes;
            std::vector<SharePackageNode> single{*removed};
            for (const auto* note : markdownShareNodes(single)) notes.insert(note->id);
            removeMarkdownOwners(notes, roots);
        }
        if (!pathsToAdd.empty()) {
            const auto itemIDs = itemIDsByPath(store);
            std::vector<SharePackageNode> newNotes;
            for (const auto& path : normalizedSharePaths(pathsToAdd)) {
                // Checked against the tree as it grows, so a path already present, alone or inside
                // a shared folder, is not added twice.
                if (shareNodeWithPath(path, roots)) continue;
                std::int64_t nodeCount = 0, byteCount = 0;
                SharePackageNode node = store.makeShareNode(path, itemIDs, 1, nodeCount, byteCount);
                std::vector<SharePackageNode> single{node};
                for (const auto* note : markdownShareNodes(single)) newNotes.push_back(*note);
                appendShareRoot(std::move(node), roots);
            }
            // Only notes from the added paths are searched for images; notes that were already in
            // the package are not read again.
            store.collectShareNodes(roots, newNotes, itemIDs);
        }
        // Validation precedes both encoding and writing, so a tree that fails it leaves the stored
        // package unchanged.
        validateShareTree(roots);
        const std::string rootPaths = encodeShareRootPaths(explicitRootPaths(roots));
        const std::string json = encodeShareManifest(roots);
        const ShareTotals totals = shareTotals(roots);
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            auto version = connection.fetchOne<std::int64_t>("SELECT manifest_version FROM share_packages WHERE id = ?", packageID);
            // Tells a missing package or an outdated version apart before the UPDATE, which
            // repeats the version in its WHERE clause and must change exactly one row.
            if (!version || *version != manifest.version) throw SharePackageError(ErrorCase::invalidState);
            connection.execute("UPDATE share_packages SET root_paths_json = ?, manifest_json = ?,\n"
                               "    manifest_version = manifest_version + 1, updated_at = ?, total_bytes = ?,\n"
                               "    file_count = ?, folder_count = ?\nWHERE id = ? AND manifest_version = ?",
                               rootPaths, json, now, totals.totalBytes, totals.fileCount, totals.folderCount, packageID,
                               manifest.version);
            if (connection.changes() != 1) throw SharePackageError(ErrorCase::invalidState);
        });
        auto updated = store.fetchSharePackage(packageID);
        if (!updated) throw SharePackageError(ErrorCase::packageNotFound);
        return *updated;
    });
}

// Applies a caller's edit to the stored tree and saves it under the same version guard as the
// other updates. The transform works on a decoded copy, and returning false abandons the edit
// before anything is written. The size and count columns are not touched here.
SharePackageSummary VaultStore::updateShareManifest(const std::string& packageID,
                                                    const std::function<bool(std::vector<SharePackageNode>&)>& transform) {
    return isolated([&](VaultStore& store) {
        auto manifest = store.database().read(
            [&](sqlite::Connection& connection) { return readShareManifest(connection, packageID); });
        if (!transform(manifest.roots)) throw SharePackageError(ErrorCase::invalidSelection);
        const std::string rootPaths = encodeShareRootPaths(explicitRootPaths(manifest.roots));
        const std::string json = encodeShareManifest(manifest.roots);
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute("UPDATE share_packages SET root_paths_json = ?, manifest_json = ?,\n"
                               "    manifest_version = manifest_version + 1, updated_at = ?\n"
                               "WHERE id = ? AND manifest_version = ?",
                               rootPaths, json, now, packageID, manifest.version);
            if (connection.changes() != 1) throw SharePackageError(ErrorCase::invalidState);
        });
        auto updated = store.fetchSharePackage(packageID);
        if (!updated) throw SharePackageError(ErrorCase::packageNotFound);
        return *updated;
    });
}

}  // namespace tessaril
