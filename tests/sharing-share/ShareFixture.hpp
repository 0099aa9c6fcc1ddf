#pragma once

// A real vault (real SQLite file) with helpers to lay out files below files/inbox and to create packages.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/TempDir.hpp"
#include "tests/vault-index/IndexFixture.hpp"
#include "vault/sharing/ShareRecords.hpp"

namespace tessaril::test {

class ShareFixture : public IndexFixture {
protected:
    std::filesystem::path inboxPath(const std::string& relative) const { return store->filesURL() / "inbox" / relative; }

    // Writes a file below files/inbox (relative path), creating its folders.
    std::filesystem::path put(const std::string& relative, const std::string& bytes) {
        auto path = inboxPath(relative);
        writeFile(path, bytes);
        return path;
    }
    void append(const std::string& relative, const std::string& bytes) {
        std::ofstream out(inboxPath(relative), std::ios::app | std::ios::binary);
        out << bytes;
    }
    // Moves the file's modification time by a second without changing its bytes.
    void touch(const std::string& relative) {
        struct timespec times[2];
        times[0].tv_nsec = UTIME_OMIT;
        ::clock_gettime(CLOCK_REALTIME, &times[1]);
        times[1].tv_sec += 5;
        ::utimensat(AT_FDCWD, inboxPath(relative).c_str(), times, 0);
    }

    SharePackageSummary create(const std::string& name, const std::vector<std::string>& paths,
                               std::optional<std::string> code = std::nullopt, std::int64_t lifetime = 3600) {
        return store->createSharePackage(name, paths, code, {}, lifetime).package;
    }

    template <class Error, class Body>
    static typename Error::Case caseOf(Body&& body) {
        try {
            body();
        } catch (const Error& error) {
            return error.errorCase();
        }
        ADD_FAILURE() << "no error thrown";
        return typename Error::Case{};
    }
};

}  // namespace tessaril::test
