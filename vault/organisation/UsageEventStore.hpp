#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/Concurrency.hpp"
#include "vault/sqlite/ConnectionPool.hpp"

namespace tessaril {

// The usage-event log "usage.sqlite": one row per opening of an item, trimmed oldest first once it grows
// past the high-water mark. Every connection attaches the vault database as "vault" so the ranking can
// skip items that are gone or in the trash.
//
// Threading: an actor. Its operations run one at a time on its own serial executor.
class UsageEventStore {
public:
    struct Retention {
        std::int64_t lowWater = 2'000'000;
        std::int64_t highWater = 2'200'000;
        std::int64_t batchSize = 5'000;
        std::int64_t checkEvery = 100;  // at least 1
    };

    // Opens (creating) the log, creates its table and indexes and picks up an unfinished trim.
    UsageEventStore(const std::filesystem::path& usageFile, const std::filesystem::path& vaultDatabaseFile,
                    Retention retention);
    virtual ~UsageEventStore();
    UsageEventStore(const UsageEventStore&) = delete;
    UsageEventStore& operator=(const UsageEventStore&) = delete;

    // Appends one event; at every checkEvery-th row id trims at most batchSize of the oldest events.
    void record(const std::string& itemID, std::int64_t viewedAt);
    // Live items most used in the `days` (7, 30 or 90) ending at `end`, both bounds inclusive: uses
    // descending, then latest use descending, then id. At most min(limit, 30) ids; empty for another
    // window or a limit below 1.
    virtual std::vector<std::string> topItemIDs(int days, std::int64_t end, int limit);

    bool isPruning();
    const Retention& retention() const { return retention_; }
    sqlite::ConnectionPool& database() const { return *database_; }

private:
    Retention retention_;
    std::unique_ptr<sqlite::ConnectionPool> database_;
    bool isPruning_ = false;
    std::unique_ptr<platform::SerialExecutor> executor_;
};

}  // namespace tessaril
