#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "extraction/ContentHash.hpp"
#include "platform/Errors.hpp"
#include "extraction/TextSupport.hpp"
#include "tests/support/TempDir.hpp"

using tessaril::extraction::fileSHA256Hex;
using tessaril::test::TempDir;
using tessaril::test::writeFile;

namespace {
const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A chain of folders below `parent` whose deepest paths pass the system's path length, so the walk cannot
// list them by path (made and removed through folder descriptors, which have no such limit).
class TooDeepFolders {
public:
    explicit TooDeepFolders(const std::filesystem::path& parent) {
        int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int depth = 0; depth < 20 && folder >= 0; ++depth) {
            descriptors_.push_back(folder);
            if (::mkdirat(folder, name_.c_str(), 0700) != 0) break;
            folder = ::openat(folder, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (folder >= 0 && (descriptors_.empty() || descriptors_.back() != folder)) descriptors_.push_back(folder);
        const int leaf = ::openat(descriptors_.back(), "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (leaf >= 0) ::close(leaf);
    }
    ~TooDeepFolders() {
        ::unlinkat(descriptors_.back(), "deep.txt", 0);
        for (std::size_t i = descriptors_.size() - 1; i > 0; --i) {
            ::close(descriptors_[i]);
            ::unlinkat(descriptors_[i - 1], name_.c_str(), AT_REMOVEDIR);
        }
        ::close(descriptors_.front());
    }
    std::size_t depth() const { return descriptors_.size() - 1; }

private:
    const std::string name_ = std::string(250, 'd');
    std::vector<int> descriptors_;
};
}  // namespace

TEST(ContentHash, PlainFilesHashTheirBytesStreamed) {
    TempDir dir;
    writeFile(dir / "abc.txt", "abc");
    EXPECT_EQ(fileSHA256Hex(dir / "abc.txt"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    writeFile(dir / "empty", "");
    EXPECT_EQ(fileSHA256Hex(dir / "empty"), emptyDigest);
    // Several read chunks give the digest of the whole content.
    std::string large(5 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
    writeFile(dir / "large.bin", large);
    EXPECT_EQ(fileSHA256Hex(dir / "large.bin"), tessaril::extraction::text::sha256Hex(large));
}

TEST(ContentHash, PackagesHashRelativePathsAndContentsInOrder) {
    TempDir dir;
    std::filesystem::create_directories(dir / "empty.pages");
    EXPECT_EQ(fileSHA256Hex(dir / "empty.pages"), emptyDigest);

    writeFile(dir / "a.pages/Index/Document.iwa", "doc");
    writeFile(dir / "a.pages/.DS_Store", "x");
    writeFile(dir / "a.pages/sub/empty", "");
    const std::string expected = "/.DS_Store" "x" "/Index/Document.iwa" "doc" "/sub/empty";
    EXPECT_EQ(fileSHA256Hex(dir / "a.pages"), tessaril::extraction::text::sha256Hex(expected));
    // A plain file holding the same stream has the same digest; the package's own name does not count.
    writeFile(dir / "stream", expected);
    EXPECT_EQ(fileSHA256Hex(dir / "stream"), fileSHA256Hex(dir / "a.pages"));
    std::filesystem::rename(dir / "a.pages", dir / "b.pages");
    EXPECT_EQ(fileSHA256Hex(dir / "b.pages"), fileSHA256Hex(dir / "stream"));
    std::filesystem::rename(dir / "b.pages/sub/empty", dir / "b.pages/sub/other");
    EXPECT_NE(fileSHA256Hex(dir / "b.pages"), fileSHA256Hex(dir / "stream"));
}

// Cancellation is looked at between the files of a package; one file is hashed whole.
TEST(ContentHash, ACancelledCallerStopsBetweenThePackagesFiles) {
    TempDir dir;
    writeFile(dir / "a.pages/one", "1");
    writeFile(dir / "a.pages/two", "2");
    writeFile(dir / "plain.txt", "abc");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(fileSHA256Hex(dir / "a.pages", stop.get_token()), tessaril::platform::CancellationError);
    EXPECT_EQ(fileSHA256Hex(dir / "plain.txt", stop.get_token()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(fileSHA256Hex(dir / "a.pages"), tessaril::extraction::text::sha256Hex("/one1/two2"));
}

TEST(ContentHash, SymbolicLinksAreRefused) {
    TempDir dir;
    writeFile(dir / "real.txt", "abc");
    std::filesystem::create_symlink(dir / "real.txt", dir / "link.txt");
    writeFile(dir / "pkg.numbers/a", "1");
    std::filesystem::create_symlink(dir / "real.txt", dir / "pkg.numbers/link");
    for (const auto& path : {dir / "link.txt", dir / "pkg.numbers"}) {
        try {
            fileSHA256Hex(path);
            FAIL() << path;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(std::errc::permission_denied));
        }
    }
    EXPECT_THROW(fileSHA256Hex(dir / "missing"), std::system_error);
}

// A package whose deepest folder's path no call takes has no digest: the walk passes over the folder it
// cannot open, but that folder's own attributes cannot be read either, and that error fails the hash.
TEST(ContentHash, APackageThatCannotBeWalkedWholeHasNoDigest) {
    TempDir dir;
    writeFile(dir / "deep.pages/a.txt", "a");
    writeFile(dir / "deep.pages/z.txt", "z");
    {
        const TooDeepFolders deep(dir / "deep.pages");
        ASSERT_EQ(deep.depth(), 20u);
        try {
            const std::string digest = fileSHA256Hex(dir / "deep.pages");
            ADD_FAILURE() << "a digest of part of the package: " << digest;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(std::errc::filename_too_long)) << error.what();
        }
    }
    // Walkable again, the package has its digest.
    EXPECT_EQ(fileSHA256Hex(dir / "deep.pages"), tessaril::extraction::text::sha256Hex("/a.txt" "a" "/z.txt" "z"));
}

// Everything the child wrote to `readEnd` until it closed it, once the child has ended.
static std::string answerOfChild(int readEnd, pid_t child) {
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(readEnd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(readEnd);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

namespace {
// The digest of `package` as a process without the capabilities that pass over file modes sees it (tests
// run as root): "digest:<hex>" or "error:<what>", computed in a child process that drops them.
std::string digestWithoutCapabilities(const std::filesystem::path& package) {
    int channel[2];
    if (::pipe(channel) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        std::string answer;
        if (::syscall(SYS_capset, &header, data) != 0) {
            answer = "capset failed";
        } else {
            try {
                answer = "digest:" + fileSHA256Hex(package);
            } catch (const std::exception& failure) {
                answer = std::string("error:") + failure.what();
            }
        }
        [[maybe_unused]] const auto written = ::write(channel[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    return answerOfChild(channel[0], child);
}
}  // namespace

// A folder of the package that may not be listed is passed over: the rest of the package gives the digest.
TEST(ContentHash, AFolderThatMayNotBeListedIsPassedOver) {
    TempDir dir;
    writeFile(dir / "doc.pages/a.txt", "a");
    writeFile(dir / "doc.pages/locked/b.txt", "b");
    std::filesystem::permissions(dir / "doc.pages/locked", std::filesystem::perms::none);
    const std::string answer = digestWithoutCapabilities(dir / "doc.pages");
    std::filesystem::permissions(dir / "doc.pages/locked", std::filesystem::perms::owner_all);
    EXPECT_EQ(answer, "digest:" + tessaril::extraction::text::sha256Hex("/a.txt" "a"));
}

namespace {
// The digest of `package` in a child process left with exactly `freeDescriptors` descriptors to open:
// "digest:<hex>" or "error:<what>".
std::string digestWithFreeDescriptors(const std::filesystem::path& package, int freeDescriptors) {
    int channel[2];
    if (::pipe(channel) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        // Descriptors 0-2 and the answer channel on 3; nothing else open, and room for `freeDescriptors` more.
        if (::dup2(channel[1], 3) != 3) ::_exit(1);
        ::close_range(4, ~0U, 0);
        const rlimit limit{static_cast<rlim_t>(4 + freeDescriptors), static_cast<rlim_t>(4 + freeDescriptors)};
        std::string answer;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            answer = "setrlimit failed";
        } else {
            try {
                answer = "digest:" + fileSHA256Hex(package);
            } catch (const std::exception& failure) {
                answer = std::string("error:") + failure.what();
            }
        }
        [[maybe_unused]] const auto written = ::write(3, answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    return answerOfChild(channel[0], child);
}
}  // namespace

// The walk of a nested package does not fail where a folder could be opened on its own: with a single
// descriptor to spare, every folder and file is still read, one at a time.
TEST(ContentHash, ANestedPackageIsWalkedWholeWithOneDescriptorToSpare) {
    TempDir dir;
    writeFile(dir / "nested.key/a/b/c/d/e.txt", "e");
    writeFile(dir / "nested.key/top.txt", "t");
    const std::string expected = "digest:" + tessaril::extraction::text::sha256Hex("/a/b/c/d/e.txt" "e" "/top.txt" "t");
    EXPECT_EQ(digestWithFreeDescriptors(dir / "nested.key", 64), expected);
    EXPECT_EQ(digestWithFreeDescriptors(dir / "nested.key", 1), expected);
}
