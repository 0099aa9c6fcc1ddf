// Start-up recovery and maintenance of the vault store: model work left unresponsive by an earlier
// process, the file-operations journal, pruning of finished history, and the pixel-size backfill.

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "platform/Log.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

constexpr std::string_view kRollBackMessage = "启动恢复已清理未完成的文件操作。";
constexpr std::string_view kImportPrefix = ".tessaril-import-";
constexpr std::string_view kImportSuffix = ".part";

bool isUnfinished(const std::string& state) { return state == "prepared" || state == "file_written"; }

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isPathInside(const std::filesystem::path& path, const std::filesystem::path& root) {
    const std::string text = path.string();
    const std::string prefix = root.string() + "/";
    return startsWith(text, prefix);
}

// Resolves a managed path below the files folder. Lies inside when its standardized form begins with the
// files root, and when the folder that holds it, with symbolic links resolved, is still inside the real
// files folder (a link inside the tree never leads a removal elsewhere).
std::optional<std::filesystem::path> resolveInside(const std::filesystem::path& filesURL,
                                                   const std::optional<std::string>& managedPath) {
    if (!managedPath || managedPath->empty()) return std::nullopt;
    auto resolved = (filesURL / *managedPath).lexically_normal();
    if (!isPathInside(resolved, filesURL)) return std::nullopt;
    std::error_code error;
    auto realRoot = std::filesystem::canonical(filesURL, error);
    if (error) return std::nullopt;
    auto realParent = std::filesystem::weakly_canonical(resolved.parent_path(), error);
    if (error) return std::nullopt;
    if (realParent != realRoot && !isPathInside(realParent, realRoot)) return std::nullopt;
    return resolved;
}

void removeQuietly(FileManager& fileManager, const std::filesystem::path& path) {
    try {
        fileManager.removeItem(path);
    } catch (const std::exception& error) {
        platform::log(platform::LogLevel::notice, "Vault",
                      std::string("Tessaril: start-up recovery could not remove a file: ") + error.what());
    }
}

// ".tessaril-import-<id>.part" -> the id, else nullopt.
std::optional<std::string> importWorkingFileID(std::string_view name) {
    if (!startsWith(name, kImportPrefix) || name.size() < kImportPrefix.size() + kImportSuffix.size()) return std::nullopt;
    if (name.substr(name.size() - kImportSuffix.size()) != kImportSuffix) return std::nullopt;
    return std::string(name.substr(kImportPrefix.size(), name.size() - kImportPrefix.size() - kImportSuffix.size()));
}

struct JournalRow {
    std::string id;
    std::string kind;
    std::optional<std::string> sourcePath;
    std::optional<std::string> destinationPath;
    std::string state;
};

}  // namespace

// MARK: - Model work

void VaultStore::runStartupMaintenance() {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
    database_->write([&](sqlite::Connection& connection) { recoverModelUnresponsiveJobs(connection, now); });
}

void VaultStore::recoverModelUnresponsiveJobs(sqlite::Connection& connection, std::int64_t now) {
    const std::string ownPrefix = processInstanceID() + ":";
    struct Job {
        std::string id;
        std::string itemID;
        std::int64_t contentVersion;
    };
    auto jobs = connection.fetchAll(
        "SELECT id, item_id, content_version FROM processing_jobs WHERE last_error_code = 'model_unresponsive' "
        "AND (last_error_message IS NULL OR substr(last_error_message, 1, length(?1)) <> ?1) ORDER BY rowid",
        [](const sqlite::Row& row) {
            return Job{row.get<std::string>("id"), row.get<std::string>("item_id"), row.get<std::int64_t>("content_version")};
        },
        ownPrefix);
    for (const auto& job : jobs) {
        connection.execute(
            "UPDATE processing_steps SET status = CASE WHEN attempt_count < max_attempts THEN 'retry_wait' ELSE "
            "'failed' END, next_attempt_at = ?, last_error_code = 'recovered_after_restart', last_error_message = NULL "
            "WHERE job_id = ? AND last_error_code = 'model_unresponsive'",
            now, job.id);
        const bool stepFailed =
            connection.fetchOne<std::int64_t>(
                "SELECT EXISTS (SELECT 1 FROM processing_steps WHERE job_id = ? AND status = 'failed')", job.id)
                .value_or(0) != 0;
        // Only a job still waiting in quarantine changes status; a job that ended meanwhile (cancelled, say)
        // keeps it, but a step out of attempts still fails the summary work waiting on it.
        connection.execute(
            "UPDATE processing_jobs SET status = ?, next_attempt_at = ?, last_error_code = 'recovered_after_restart', "
            "last_error_message = NULL, updated_at = ? WHERE id = ? AND status = 'retry_wait'",
            std::string(stepFailed ? "failed" : "retry_wait"), now, now, job.id);
        if (stepFailed) {
            connection.execute(
                "UPDATE summary_jobs SET status = 'failed', error_code = 'model_unresponsive', error_message = ? "
                "WHERE item_id = ? AND content_version = ? AND status = 'pending'",
                std::string("模型多次未能安全结束，请检查调度日志。"), job.itemID, job.contentVersion);
        }
    }
}

// MARK: - File-operations journal

void VaultStore::recoverFileOperations(sqlite::ConnectionPool& pool, const std::filesystem::path& filesURL,
                                       FileManager& fileManager, const platform::Clock& clock) {
    // 1. The rows to look at, oldest first.
    auto rows = pool.read([](sqlite::Connection& connection) {
        return connection.fetchAll(
            "SELECT id, operation_kind, source_path, destination_path, state FROM file_operations "
            "WHERE state IN ('prepared', 'file_written') "
            "OR (operation_kind = 'save' AND state IN ('committed', 'rolled_back', 'failed')) "
            "ORDER BY created_at, rowid",
            [](const sqlite::Row& row) {
                return JournalRow{row.get<std::string>("id"), row.get<std::string>("operation_kind"),
                                  row.get<std::optional<std::string>>("source_path"),
                                  row.get<std::optional<std::string>>("destination_path"),
                                  row.get<std::string>("state")};
            });
    });

    const auto files = filesURL.lexically_normal();

    // 3.3 needs a walk of the whole files tree per row; one walk up front finds the import working files of
    // every row at once (a row's own file work never makes or moves one). Working files of no row (a batch
    // import's, perhaps still being written by another process) are left alone.
    std::map<std::string, std::vector<std::filesystem::path>> workingFilesByID;
    for (const auto& row : rows) workingFilesByID[row.id];
    fileManager.enumerate(files, [&](const std::filesystem::directory_entry& entry) {
        auto id = importWorkingFileID(entry.path().filename().string());
        if (!id) return true;
        if (auto found = workingFilesByID.find(*id); found != workingFilesByID.end()) found->second.push_back(entry.path());
        return true;
    });

    // 3. Row by row, oldest first: its own files, its import working files, then its roll-back. A failing
    // roll-back ends the recovery; the rows after it keep their files for the next opening.
    for (const auto& row : rows) {
        if (row.kind != "save") {
            if (isUnfinished(row.state)) {
                if (auto destination = resolveInside(files, row.destinationPath)) removeQuietly(fileManager, *destination);
            }
        } else if (auto backup = resolveInside(files, row.sourcePath); backup && fileManager.fileExists(*backup)) {
            if (row.state == "file_written" && row.destinationPath) {
                if (auto destination = resolveInside(files, row.destinationPath)) {
                    try {
                        fileManager.replaceItem(*destination, *backup);
                    } catch (const std::exception& error) {
                        platform::log(platform::LogLevel::notice, "Vault",
                                      std::string("Tessaril: start-up recovery could not restore a note: ") + error.what());
                    }
                }
                // A destination outside the files folder: both files stay as they are.
            } else {
                removeQuietly(fileManager, *backup);
            }
        }

        for (const auto& path : workingFilesByID[row.id]) removeQuietly(fileManager, path);

        if (isUnfinished(row.state)) {
            const std::int64_t now = nowMilliseconds(clock);
            pool.write([&](sqlite::Connection& connection) {
                connection.execute(
                    "UPDATE file_operations SET state = 'rolled_back', updated_at = ?, error_message = ? WHERE id = ?",
                    now, std::string(kRollBackMessage), row.id);
            });
        }
    }
}

// MARK: - Pruning

void VaultStore::pruneVaultHistory(sqlite::ConnectionPool& pool, std::string_view statement, std::int64_t offsetSeconds,
                                   const platform::Clock& clock) {
    const std::int64_t cutoff =
        platform::roundedEpochMilliseconds(clock.now() + std::chrono::seconds(offsetSeconds));
    pool.write([&](sqlite::Connection& connection) { connection.execute(statement, cutoff); });
}

// MARK: - Pixel sizes

void VaultStore::backfillImageDimensions(int batchSize) {
    if (batchSize < 1) throw std::invalid_argument("backfillImageDimensions needs a batch size of at least 1");
    isolated([&](VaultStore& store) {
        const auto files = store.filesURL().lexically_normal();
        struct Candidate {
            std::string id;
            std::string managedPath;
            std::string extension;
        };
        while (true) {
            auto batch = store.database().read([&](sqlite::Connection& connection) {
                return connection.fetchAll(
                    "SELECT id, managed_path, file_extension FROM items WHERE trashed_at IS NULL "
                    "AND image_dimensions_scanned = 0 AND lower(file_extension) IN "
                    "('jpg', 'jpeg', 'heic', 'heif', 'png', 'tif', 'tiff', 'webp', 'gif', 'bmp', 'raw') LIMIT ?",
                    [](const sqlite::Row& row) {
                        return Candidate{row.get<std::string>("id"), row.get<std::string>("managed_path"),
                                         row.get<std::string>("file_extension")};
                    },
                    batchSize);
            });
            if (batch.empty()) return;
            std::vector<std::optional<std::pair<int, int>>> sizes;
            sizes.reserve(batch.size());
            for (const auto& candidate : batch) {
                // ASCII letters only, as SQL's lower() chose the row: the process locale must not fold them
                // (a Turkish locale leaves "I" as it is).
                std::string extension = candidate.extension;
                std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
                    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
                });
                auto resolved = resolveInside(files, candidate.managedPath);
                sizes.push_back(resolved ? imagePixelDimensions(*resolved, extension) : std::nullopt);
            }
            store.database().write([&](sqlite::Connection& connection) {
                for (size_t i = 0; i < batch.size(); ++i) {
                    std::optional<std::int64_t> width, height;
                    if (sizes[i]) {
                        width = sizes[i]->first;
                        height = sizes[i]->second;
                    }
                    connection.execute(
                        "UPDATE items SET pixel_width = ?, pixel_height = ?, image_dimensions_scanned = 1 WHERE id = ?",
                        width, height, batch[i].id);
                }
            });
        }
    });
}

}  // namespace tessaril
