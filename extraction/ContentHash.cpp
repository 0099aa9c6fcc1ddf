#include "extraction/ContentHash.hpp"
#include "platform/HexDigits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "extraction/TextSupport.hpp"
#include "platform/Errors.hpp"

namespace tessaril::extraction {
namespace {

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest newDigest() {
    Digest digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 could not be started");
    return digest;
}

void update(EVP_MD_CTX* digest, const void* bytes, size_t size) {
    if (size && EVP_DigestUpdate(digest, bytes, size) != 1) throw std::runtime_error("SHA-256 failed");
}

std::string finish(EVP_MD_CTX* digest) {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest, bytes, &length) != 1) throw std::runtime_error("SHA-256 failed");
    return platform::sha256HexDigits(bytes, length);
}

[[noreturn]] void throwNoPermission(const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error("symbolic links are not followed", path,
                                            std::make_error_code(std::errc::permission_denied));
}

// Streams one regular file into the digest; the file is opened without following a final symbolic link.
void hashFile(EVP_MD_CTX* digest, const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) throwNoPermission(path);
        throw std::filesystem::filesystem_error("cannot open file", path, std::error_code(errno, std::generic_category()));
    }
    std::vector<char> buffer(1 << 20);
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw std::filesystem::filesystem_error("cannot read file", path, std::error_code(error, std::generic_category()));
        }
        if (n == 0) break;
        update(digest, buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
}

// Every entry below the package folder `root`, at any depth, hidden ones included; folder links are listed
// but not followed. Errors met while listing a folder below the root are passed over: that folder adds what
// it listed before the error. Only a root that cannot be opened fails. One folder is open at a time, so the
// walk's depth never costs descriptors.
std::vector<std::string> packageEntries(const std::filesystem::path& path, const std::string& root) {
    std::vector<std::string> entries;
    std::vector<std::filesystem::path> folders{root};
    bool atRoot = true;
    while (!folders.empty()) {
        const std::filesystem::path folder = std::move(folders.back());
        folders.pop_back();
        std::error_code error;
        std::filesystem::directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied,
                                               error);
        if (error && atRoot) throw platform::FileError(platform::FileError::Kind::corruptFile, path, "cannot walk the package");
        atRoot = false;
        if (error) continue;
        // A failing step ends the listing of this folder (the iterator becomes the end).
        for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
            entries.push_back(it->path().string());
            std::error_code kindError;
            if (std::filesystem::is_directory(it->symlink_status(kindError))) folders.push_back(it->path());
        }
    }
    return entries;
}

}  // namespace

std::string fileSHA256Hex(const std::filesystem::path& path, const std::stop_token& stop) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        throw std::filesystem::filesystem_error("cannot read file", path, std::error_code(errno, std::generic_category()));
    if (S_ISLNK(info.st_mode)) throwNoPermission(path);
    auto digest = newDigest();
    if (!S_ISDIR(info.st_mode)) {
        hashFile(digest.get(), path);
        return finish(digest.get());
    }

    std::string root = path.string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const std::vector<std::string> entries = packageEntries(path, root);
    std::vector<std::pair<std::string, std::string>> sorted;
    sorted.reserve(entries.size());
    for (auto& entry : entries) sorted.emplace_back(text::nfc(entry), std::move(entry));
    std::sort(sorted.begin(), sorted.end());

    for (const auto& [key, full] : sorted) {
        platform::throwIfCancelled(stop);
        struct stat entryInfo {};
        if (::lstat(full.c_str(), &entryInfo) != 0)
            throw std::filesystem::filesystem_error("cannot read file", full, std::error_code(errno, std::generic_category()));
        if (S_ISLNK(entryInfo.st_mode)) throwNoPermission(full);
        if (!S_ISREG(entryInfo.st_mode)) continue;
        const std::string relative = full.substr(root.size());
        update(digest.get(), relative.data(), relative.size());
        hashFile(digest.get(), full);
    }
    return finish(digest.get());
}

}  // namespace tessaril::extraction
