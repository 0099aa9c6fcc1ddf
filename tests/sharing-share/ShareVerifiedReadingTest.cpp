// The verified reader of shared files on a real vault: a chunk leaves only while its bytes carry the approved
// digest and the open file is still the approved file, whichever of the two a change breaks.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "sharing/share/SharePackageHTTPServer_impl.hpp"
#include "tests/sharing-share/ShareFixture.hpp"

namespace tessaril::test {
namespace {

using sharing::ShareStreamError;

// Deterministic filler: the same size and seed give the same bytes in every run, so the expected
// chunks can be cut from the string itself. Unlike a repeated character, it lets a chunk read at
// the wrong offset show up as a mismatch.
std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 7;
    for (auto& c : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat quickly; the lowest
        // bit merely alternates.
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

double ctimeOf(const std::filesystem::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    // A double holds present-day seconds to a fraction of a microsecond, not to the nanosecond,
    // which is ample for the 2 ms comparison below.
    return static_cast<double>(status.st_ctim.tv_sec) + static_cast<double>(status.st_ctim.tv_nsec) / 1e9;
}

class ShareVerifiedReadingTest : public ShareFixture {
protected:
    // Writes `bytes` at `offset` in place, then puts the modification time back, so that only the bytes and
    // the status-change time tell the change.
    void rewriteKeepingModificationTime(const std::string& relative, std::int64_t offset, const std::string& bytes) {
        const auto path = inboxPath(relative);
        struct stat before {};
        // The old modification time must be read before the write, which replaces it.
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        // The file system stamps times from a coarse clock: wait until it has moved past the approval.
        const auto probe = sandbox.path() / "probe";
        const double approved = ctimeOf(path);
        while (true) {
            // Each pass writes the probe again to get a fresh stamp. Without the wait, the rewrite
            // could receive the same status-change time as the approved file and go unnoticed.
            writeFile(probe, "x");
            if (ctimeOf(probe) - approved >= 0.002) break;
            std::this_thread::yield();
        }
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
        // The first entry is the access time, left alone by UTIME_OMIT; the second restores the
        // modification time. The status-change time cannot be set this way, and the call itself
        // moves it forward.
        const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }
};

TEST_F(ShareVerifiedReadingTest, AChunkLeavesOnlyWhileItsBytesAndItsFileAreTheApprovedOnes) {
    const std::string content = pattern(2'500'000, 5);
    struct Case {
        std::string name;
        std::function<void(SharePackageNode&)> change;  // after the verified open
        // Separates the two checks: true with refused chunks means that the digests alone caused
        // the refusal, false means that the file no longer matches and no chunk may leave, even
        // one with intact bytes.
        bool sameFile;  // what the file's status says
        std::vector<std::int64_t> refused, served;
    };
    // Content of 2,500,000 bytes makes chunks 0, 1 and 2, so index 3 in the first case lies past
    // the end. Flipping one bit of the digest at index 1 costs only that chunk, whereas appending
    // refuses all three, although the earlier bytes are unchanged. A missing inode counts as a
    // mismatch, not as a check to skip.
    const std::vector<Case> cases{
        {"untouched", [](SharePackageNode&) {}, true, {3}, {0, 1, 2}},
        {"a digest that is not the chunk's", [](SharePackageNode& node) { (*node.approvedChunks)[1][0] ^= 1; }, true, {1}, {0, 2}},
        {"no digest for the last chunk", [](SharePackageNode& node) { node.approvedChunks->pop_back(); }, true, {2}, {0, 1}},
        {"appended", [&](SharePackageNode&) { append("f.bin", "more"); }, false, {0, 1, 2}, {}},
        {"touched", [&](SharePackageNode&) { touch("f.bin"); }, false, {0, 1, 2}, {}},
        {"rewritten with the same bytes",
         [&](SharePackageNode&) { rewriteKeepingModificationTime("f.bin", shareChunkSize, content.substr(shareChunkSize, 10)); },
         false, {0, 1, 2}, {}},
        {"rewritten with other bytes",
         [&](SharePackageNode&) { rewriteKeepingModificationTime("f.bin", shareChunkSize, std::string(10, 'Z')); },
         false, {0, 1, 2}, {}},
        {"no recorded inode", [](SharePackageNode& node) { node.sourceInode.reset(); }, false, {0, 1, 2}, {}},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes the content anew before each approval, so damage from the previous case does not
        // carry over.
        put("f.bin", content);
        auto package = create("Verified " + std::to_string(++number), {"inbox/f.bin"});
        const auto* recorded = shareNodeWithPath("inbox/f.bin", package.roots);
        ASSERT_NE(recorded, nullptr);
        SharePackageNode node = *recorded;
        ASSERT_TRUE(node.approvedChunks);
        // The indexes in the case table rely on exactly three chunks.
        ASSERT_EQ(node.approvedChunks->size(), 3u);
        // Opened before the change, so the later refusals come from checks made on an already open
        // file.
        ShareFileHandle file = store->openShareFile(node);
        c.change(node);
        EXPECT_EQ(sharing::sourceStillMatches(file, node), c.sameFile);
        for (auto index : c.refused)
            EXPECT_EQ(caseOf<ShareStreamError>([&] { sharing::readVerifiedChunk(file, node, index); }),
                      ShareStreamError::Case::sourceChanged)
                << index;
        for (auto index : c.served) {
            // For index 2 the substring stops at the end of the content, so the short last chunk
            // is compared at its true length.
            const auto start = static_cast<std::size_t>(index * shareChunkSize);
            EXPECT_EQ(sharing::readVerifiedChunk(file, node, index), content.substr(start, shareChunkSize)) << index;
        }
        file.close();
        store->deleteSharePackage(package.id);
    }
}

TEST_F(ShareVerifiedReadingTest, AnEmptyFileHasNoChunk) {
    put("empty.bin", "");
    auto package = create("Empty", {"inbox/empty.bin"});
    const auto* node = shareNodeWithPath("inbox/empty.bin", package.roots);
    ASSERT_NE(node, nullptr);
    ShareFileHandle file = store->openShareFile(*node);
    EXPECT_TRUE(sharing::sourceStillMatches(file, *node));
    // Even index 0 is past the end here, so it is refused although the file itself still matches.
    EXPECT_EQ(caseOf<ShareStreamError>([&] { sharing::readVerifiedChunk(file, *node, 0); }),
              ShareStreamError::Case::sourceChanged);
}

}  // namespace
}  // namespace tessaril::test
