// Opening a large vault: the store's whole opening beside a bare SQLite open of the same database file and
// a PRAGMA quick_check of it, and a reconciliation of the unchanged vault beside a bare walk of its files.
//
//   tessaril_vault_open_bench [item count, default 100000] [work folder, default a fresh temporary one]
//
// The first run in a work folder creates the vault (files in files/inbox/bench/<folder>/, 500 a folder,
// then one reconciliation, not timed as opening); later runs over the same folder reuse it.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vault/VaultStore.hpp"
#include "vault/files/ManagedPaths.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void prepareVault(const fs::path& root, int count) {
    const fs::path marker = root / (".tessaril/bench-items-" + std::to_string(count));
    if (fs::exists(marker)) return;
    const auto start = Clock::now();
    tessaril::VaultStore store(root);
    for (int index = 0; index < count; ++index) {
        const fs::path folder = store.filesURL() / "inbox" / "bench" / std::to_string(index / 500);
        if (index % 500 == 0) fs::create_directories(folder);
        std::ofstream(folder / ("note-" + std::to_string(index) + ".txt")) << "bench item " << index << "\n";
    }
    std::printf("wrote %d files in %.1f s\n", count, secondsSince(start));
    const auto reconcile = Clock::now();
    store.reconcileWithFileSystem();
    std::printf("first reconciliation of %d files: %.1f s\n", count, secondsSince(reconcile));
    std::ofstream(marker) << "ready\n";
}

// Seconds of `body`, the best of `rounds`.
template <class Body>
double best(int rounds, Body&& body) {
    double fastest = 1e9;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        body();
        fastest = std::min(fastest, secondsSince(start));
    }
    return fastest;
}

void sqliteOrExit(int result, sqlite3* db, const char* what) {
    if (result == SQLITE_OK || result == SQLITE_ROW || result == SQLITE_DONE) return;
    std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(result));
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "tessaril-vault-open-bench";
    for (const char* folder : {"data", "config", "cache", "runtime"}) fs::create_directories(work / folder);
    fs::permissions(work / "runtime", fs::perms::owner_all);
    setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (work / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (work / "runtime").c_str(), 1);
    const fs::path root = work / "data/Tessaril";
    prepareVault(root, count);
    const fs::path database = root / ".tessaril/index.sqlite";
    std::printf("database %.1f MB\n", static_cast<double>(fs::file_size(database)) / 1e6);

    const double store = best(3, [&] { tessaril::VaultStore opened(root); });
    const double bare = best(3, [&] {
        sqlite3* db = nullptr;
        sqliteOrExit(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
        sqliteOrExit(sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), db, "schema");
        sqlite3_close(db);
    });
    const double quickCheck = best(3, [&] {
        sqlite3* db = nullptr;
        sqliteOrExit(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
        sqliteOrExit(sqlite3_exec(db, "PRAGMA quick_check", nullptr, nullptr, nullptr), db, "quick_check");
        sqlite3_close(db);
    });
    std::printf("items %d: vault open %.3f s, bare sqlite3 open %.4f s, PRAGMA quick_check %.3f s\n", count, store,
                bare, quickCheck);

    // The unchanged tree: nothing is written, so every round measures the walk and the match alone.
    tessaril::VaultStore opened(root);
    std::int64_t changes = 0;
    const double reconcile = best(3, [&] { changes += opened.reconcileWithFileSystem(); });
    // What the walk cannot do without: every entry, one stat and one marker read per file.
    std::size_t files = 0;
    const double walk = best(3, [&] {
        files = 0;
        char marker[64];
        for (const auto& entry : fs::recursive_directory_iterator(opened.filesURL())) {
            struct stat info {};
            if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            ::lgetxattr(entry.path().c_str(), tessaril::itemIdentityMarkerAttribute, marker, sizeof marker);
            ++files;
        }
    });
    std::printf("reconciliation of the unchanged vault %.3f s (%lld changes), bare walk of %zu files %.3f s\n",
                reconcile, static_cast<long long>(changes), files, walk);
    return 0;
}
