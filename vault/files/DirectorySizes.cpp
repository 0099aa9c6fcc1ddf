// Folder paths and the cached recursive folder sizes.

#include <algorithm>
#include <future>
#include <limits>
#include <memory>
#include <stop_token>
#include <unordered_map>

#include "platform/Errors.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/files/RecordOrderings.hpp"
#include "vault/VaultStore.hpp"
#include "vault/files/FileTreeWalk.hpp"

namespace tessaril {
namespace fs = std::filesystem;
using SizeMap = std::map<std::string, DirectorySizeCacheRecord>;

namespace {

// Finds the folders whose size revision differs from the computed one, sums the items beneath them
// in memory and writes the sums back. Reading and writing are separate pool calls, so the long
// scan of the items happens outside the write; the revision kept with each folder ties the two
// steps together. The result holds just the folders whose row was updated.
SizeMap computePendingSizes(sqlite::ConnectionPool& pool, const std::stop_token& stop) {
    struct Pending {
        std::string id;
        // The revision seen by the read. It is stored as the computed revision and also guards the
        // later UPDATE.
        std::int64_t revision;
        std::int64_t size = 0;
    };
    std::unordered_map<std::string, Pending> pending;
    // Step A: one read.
    pool.read([&](sqlite::Connection& db) {
        auto folders = db.prepare(
            "SELECT id, managed_path, recursive_size_revision FROM managed_directories"
            " WHERE is_present = 1 AND recursive_size_revision <> recursive_size_computed_revision");
        while (folders.step()) {
            auto row = folders.row();
            pending[row.get<std::string>(1)] = Pending{row.get<std::string>(0), row.get<std::int64_t>(2)};
        }
        // With nothing stale, the scan over the items is skipped altogether.
        if (pending.empty()) return;
        platform::throwIfCancelled(stop);
        auto items = db.prepare("SELECT managed_path, size_bytes FROM items WHERE trashed_at IS NULL");
        std::size_t seen = 0;
        while (items.step()) {
            // Cancellation is polled at row 4096, 8192 and so on, which keeps a long scan
            // interruptible without a check per row.
            if (++seen % 4096 == 0) platform::throwIfCancelled(stop);
            auto row = items.row();
            std::string path = row.get<std::string>(0);
            const std::int64_t size = row.get<std::int64_t>(1);
            auto slash = path.rfind('/');
            // A path without a slash has no parent folder to add its size to.
            if (slash == std::string::npos) continue;
            path.resize(slash);
            // Climbs from the item's folder to the topmost one. An item of 10 bytes at
            // "inbox/a/b.pdf" adds 10 to "inbox/a" and then 10 to "inbox", where these are
            // pending. A folder that is not pending is passed over, but the climb goes on because
            // its parents may be.
            for (;;) {
                if (auto found = pending.find(path); found != pending.end()) {
                    auto& total = found->second.size;
                    // The room left is compared before adding, since signed overflow is undefined
                    // behaviour; a sum that would not fit stays at the maximum.
                    total = size > std::numeric_limits<std::int64_t>::max() - total ? std::numeric_limits<std::int64_t>::max()
                                                                                    : total + size;
                }
                auto up = path.rfind('/');
                if (up == std::string::npos) break;
                path.resize(up);
            }
        }
    });
    SizeMap result;
    if (pending.empty()) return result;
    // Step B: one write.
    pool.write([&](sqlite::Connection& db) {
        for (const auto& [path, folder] : pending) {
            platform::throwIfCancelled(stop);
            // The row changes only if its revision is still the one that was read. If a folder
            // went from revision 7 to 8 in the meantime, the update for 7 matches no row, so the
            // folder stays pending for a later refresh and is left out of the result.
            db.execute(
                "UPDATE managed_directories SET recursive_size_bytes = ?, recursive_size_computed_revision = ?"
                " WHERE id = ? AND recursive_size_revision = ? AND is_present = 1",
                folder.size, folder.revision, folder.id, folder.revision);
            if (db.changes() == 1) result[path] = DirectorySizeCacheRecord{folder.size, false};
        }
    });
    return result;
}

}  // namespace

// Lists folders from the disk after bringing the directory table up to date. "inbox" is put in
// first, so it is returned even when the walk cannot start.
std::vector<std::string> VaultStore::fetchDirectoryPaths() {
    return isolated([](VaultStore& store) {
        store.syncManagedDirectories();
        std::vector<std::string> paths{"inbox"};
        FileTreeWalker walker(store.filesURL_ / "inbox", true, FileTreeWalker::Unreadable::fail);
        if (!walker.valid()) return paths;
        while (auto entry = walker.next()) {
            if (entry->type == FileTreeWalker::Type::directory) paths.push_back(store.managedPath(entry->url));
        }
        std::stable_sort(paths.begin(), paths.end(), orderings::pathsByLocalizedOrder);
        return paths;
    });
}

// Reads the cached sizes without computing any. Paths with no present row are missing from the
// map, and a path given twice yields one entry.
SizeMap VaultStore::fetchDirectorySizes(const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    return readAside([&](VaultStore& store) {
        std::string sql =
            "SELECT managed_path, recursive_size_bytes, recursive_size_revision <> recursive_size_computed_revision"
            " FROM managed_directories WHERE is_present = 1 AND managed_path IN (";
        // Builds one placeholder per path, so two paths give "IN (?, ?)"; the values themselves
        // are bound below, where SQLite counts parameters from 1.
        for (std::size_t i = 0; i < paths.size(); ++i) sql += i ? ", ?" : "?";
        sql += ")";
        return store.database().read([&](sqlite::Connection& db) {
            auto statement = db.prepare(sql);
            for (std::size_t i = 0; i < paths.size(); ++i) statement.bind(static_cast<int>(i + 1), paths[i]);
            SizeMap map;
            while (statement.step()) {
                auto row = statement.row();
                // The size is empty while the column is NULL, and the flag is true when the stored
                // size is older than the folder's current revision.
                map[row.get<std::string>(0)] =
                    DirectorySizeCacheRecord{row.get<std::optional<std::int64_t>>(1), row.get<std::int64_t>(2) != 0};
            }
            return map;
        });
    });
}

DirectorySizeProgress VaultStore::fetchDirectorySizeProgress() {
    return isolated([](VaultStore& store) {
        const bool running = store.directorySizeRefreshTask_.has_value();
        return store.database().read([&](sqlite::Connection& db) {
            // SUM over no rows is NULL in SQLite, hence the COALESCE to 0.
            auto statement = db.prepare(
                "SELECT COUNT(*), COALESCE(SUM(recursive_size_revision <> recursive_size_computed_revision), 0)"
                " FROM managed_directories WHERE is_present = 1");
            statement.step();
            const int total = static_cast<int>(statement.row().get<std::int64_t>(0));
            const int pending = static_cast<int>(statement.row().get<std::int64_t>(1));
            DirectorySizeProgress progress;
            progress.total = total;
            // Stale folders count either as running or as pending, depending on whether a refresh
            // is active. With 10 folders, 3 of them stale, a refresh gives 3 running, 0 pending
            // and 7 completed; without one it is 0, 3 and 7.
            progress.running = running ? pending : 0;
            progress.pending = std::max(0, pending - progress.running);
            progress.completed = std::max(0, total - pending);
            return progress;
        });
    });
}

SizeMap VaultStore::refreshDirectorySizes() {
    // Start or join the one refresh, outside the store's executor. The caller that starts it computes it on
    // its own thread, so a joiner only ever waits for work that is running: callers are often pool jobs
    // themselves, and a refresh queued on the pool behind them would wait for a thread they all hold.
    using Handle = platform::TaskHandle<SizeMap>;
    auto stop = std::make_shared<std::stop_source>();
    auto result = std::make_shared<std::promise<SizeMap>>();
    // Set only when this call starts the refresh, so it also tells the starter from a joiner
    // further down.
    sqlite::ConnectionPool* pool = nullptr;
    Handle handle = isolated([&](VaultStore& store) {
        // The check and the publication of the new task happen in the same isolated call, so two
        // callers cannot both become the starter.
        if (store.directorySizeRefreshTask_) return *store.directorySizeRefreshTask_;
        pool = store.database_.get();
        Handle task(stop, result->get_future().share());
        store.directorySizeRefreshTask_ = task;
        return task;
    });
    if (pool) {
        try {
            result->set_value(computePendingSizes(*pool, stop->get_token()));
        } catch (...) {
            // A failure is stored in the promise instead of leaving here, so that the task is
            // still reset and joiners are not left waiting.
            result->set_exception(std::current_exception());
        }
        // Without this reset, later calls would keep joining the finished task and get its old
        // result.
        isolated([&](VaultStore& store) { store.directorySizeRefreshTask_.reset(); });
    }
    return handle.get();
}

// Marks one folder stale by raising its revision, then refreshes and returns its record. Without a
// path it just refreshes what is already stale and returns an empty map, as it does for a path
// with no present row.
SizeMap VaultStore::invalidateDirectorySizes(const std::optional<std::string>& path) {
    if (path) {
        isolated([&](VaultStore& store) {
            store.database().write([&](sqlite::Connection& db) {
                db.execute("UPDATE managed_directories SET recursive_size_revision = recursive_size_revision + 1"
                           " WHERE managed_path = ? AND is_present = 1",
                           *path);
            });
        });
    }
    refreshDirectorySizes();
    if (!path) return {};
    auto records = fetchDirectorySizes({*path});
    if (records.empty()) return {};
    // The first refresh may have joined a run that read the revisions before the increase above.
    // The folder is then still pending, and a second refresh is made for it.
    if (!records.begin()->second.isPending) return records;
    refreshDirectorySizes();
    return fetchDirectorySizes({*path});
}

}  // namespace tessaril
