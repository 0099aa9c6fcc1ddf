// The usage-event log beside the vault database.

#include "vault/organisation/UsageEventStore.hpp"

#include <algorithm>

namespace tessaril {

// Keeps the log of item openings in its own SQLite file, trims it in small steps as it grows and
// ranks items by use. Construction attaches the vault database to the pooled connections, creates
// the schema and sets the trim state from the current row count. After that, recording, ranking
// and the state query pass through one serial executor, so the trim state needs no lock. Trimming
// starts above the high-water mark and goes on, one batch per checked insert, until the count is
// back at the low-water mark.
UsageEventStore::UsageEventStore(const std::filesystem::path& usageFile,
                                 const std::filesystem::path& vaultDatabaseFile, Retention retention)
    : retention_(retention), executor_(std::make_unique<platform::SerialExecutor>("Tessaril.Usage")) {
    // checkEvery is a divisor in record(), so zero or a negative value is raised to 1, which
    // checks after every insert.
    retention_.checkEvery = std::max<std::int64_t>(1, retention_.checkEvery);
    sqlite::PoolConfiguration configuration;
    configuration.label = "Tessaril.Usage";
    const std::string vaultPath = vaultDatabaseFile.string();
    configuration.prepareConnection = [vaultPath](sqlite::Connection& connection) {
        connection.execute("PRAGMA busy_timeout = 5000");
        connection.execute("ATTACH DATABASE ? AS vault", vaultPath);
    };
    database_ = std::make_unique<sqlite::ConnectionPool>(usageFile, std::move(configuration));
    database_->write([](sqlite::Connection& connection) {
        connection.executeScript(
            "CREATE TABLE IF NOT EXISTS usage_events (id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " item_id TEXT NOT NULL, viewed_at INTEGER NOT NULL);"
            "CREATE INDEX IF NOT EXISTS usage_events_time_idx ON usage_events(viewed_at);"
            "CREATE INDEX IF NOT EXISTS usage_events_item_time_idx ON usage_events(item_id, viewed_at);");
    });
    const auto count = database_->read([](sqlite::Connection& connection) {
        return connection.fetchOne<std::int64_t>("SELECT COUNT(*) FROM main.usage_events").value_or(0);
    });
    // With the default marks, a log reopened at 2,100,000 rows starts out pruning although it is
    // below the high-water mark: the count alone cannot tell a half-done trim from ordinary
    // growth.
    isPruning_ = count > retention_.lowWater;
    // "Exclude from system backup" has no meaning on Linux; nothing to mark.
}

// The executor goes before the pool and the trim state that its tasks use.
UsageEventStore::~UsageEventStore() { executor_.reset(); }

bool UsageEventStore::isPruning() {
    return executor_->run([this] { return isPruning_; });
}

void UsageEventStore::record(const std::string& itemID, std::int64_t viewedAt) {
    executor_->run([&] {
        const bool pruning = database_->write([&](sqlite::Connection& connection) {
            connection.execute("INSERT INTO main.usage_events (item_id, viewed_at) VALUES (?, ?)", itemID, viewedAt);
            const std::int64_t rowID = connection.lastInsertRowID();
            // Between checks the state is carried over unchanged, which spares most inserts the
            // full count.
            if (rowID % retention_.checkEvery != 0) return isPruning_;
            const std::int64_t count =
                connection.fetchOne<std::int64_t>("SELECT COUNT(*) FROM main.usage_events").value_or(0);
            if (!isPruning_ && count <= retention_.highWater) return false;
            // At 2,200,100 rows with the default marks the excess is 200,100, so 5,000 rows go and
            // pruning stays on. Once the excess is 5,000 or less, the batch reaches the low-water
            // mark and pruning ends.
            const std::int64_t excess = count - retention_.lowWater;
            if (excess < 1) return false;
            connection.execute(
                "DELETE FROM main.usage_events WHERE id IN (SELECT id FROM main.usage_events"
                " ORDER BY viewed_at ASC, id ASC LIMIT ?)",
                std::min(retention_.batchSize, excess));
            return excess > retention_.batchSize;
        });
        // Only a committed transaction changes the state.
        isPruning_ = pruning;
    });
}

std::vector<std::string> UsageEventStore::topItemIDs(int days, std::int64_t end, int limit) {
    if ((days != 7 && days != 30 && days != 90) || limit < 1) return {};
    const std::int64_t start = end - static_cast<std::int64_t>(days) * 86'400'000;
    const int cappedLimit = std::min(limit, 30);
    return executor_->run([&] {
        return database_->read([&](sqlite::Connection& connection) {
            // The inner join drops events of missing or trashed items before the limit applies, so
            // they take no place in the ranking.
            return connection.fetchColumn<std::string>(
                "SELECT u.item_id FROM main.usage_events u INDEXED BY usage_events_item_time_idx"
                " JOIN vault.items i ON i.id = u.item_id AND i.trashed_at IS NULL"
                " WHERE u.viewed_at >= ?1 AND u.viewed_at <= ?2"
                " GROUP BY u.item_id ORDER BY COUNT(*) DESC, MAX(u.viewed_at) DESC, u.item_id ASC LIMIT ?3",
                start, end, cappedLimit);
        });
    });
}

}  // namespace tessaril
