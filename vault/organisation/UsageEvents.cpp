// Organisation store: openings of items, the recent and least-recent lists, the most-used ranking.

#include <cmath>
#include <sstream>

#include "platform/Log.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/organisation/UsageEventStore.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

// Records openings of items and answers the recent, least-recent and most-used lists. An opening
// first updates the item's row in the vault database and then, with the same timestamp, the
// separate usage log, which is created on first use. Clearing the recent list stores a point in
// time under this key: the list shows only later openings, and new openings are stamped after that
// point. The most-used ranking comes from the log, but its items are loaded from the vault.
constexpr std::string_view clearPointKey = "recent-opened-cleared-at";

// A missing, NaN or infinite value reads as 0, so no opening with a positive timestamp is hidden.
// The value is stored as a double and rounded back to whole milliseconds.
std::int64_t readClearPoint(sqlite::Connection& connection) {
    auto value = connection.fetchOne<double>("SELECT value FROM local_preferences WHERE key = ?", clearPointKey);
    if (!value || !std::isfinite(*value)) return 0;
    return static_cast<std::int64_t>(std::llround(*value));
}

// Binds the arguments in order, starting at SQLite's first index, 1. The rows go to
// VaultItem::fromRow, so callers select kVaultItemColumns.
std::vector<VaultItem> fetchItems(sqlite::Connection& connection, const std::string& sql,
                                  const std::vector<sqlite::Value>& arguments) {
    auto statement = connection.prepare(sql);
    int index = 1;
    for (const auto& argument : arguments) statement.bind(index++, argument);
    std::vector<VaultItem> items;
    while (statement.step()) items.push_back(VaultItem::fromRow(statement.row()));
    return items;
}

}  // namespace

void VaultStore::recordItemOpened(const std::string& itemID, platform::Clock::WallTime opened) {
    auto stamped = isolated([&](VaultStore& store) {
        return store.database().write([&](sqlite::Connection& connection) -> std::optional<std::int64_t> {
            // The recent list asks for times greater than the clear point. With a clear point of
            // 5,000 and a clock that reads 4,990, the opening is stamped 5,001 and still shows up.
            const std::int64_t time =
                std::max(platform::roundedEpochMilliseconds(opened), readClearPoint(connection) + 1);
            connection.execute(
                "UPDATE items SET views = COALESCE(views, 0) + 1, last_opened_at = ? WHERE id = ? AND trashed_at IS NULL",
                time, itemID);
            // No changed row means that the id is unknown or the item is in the trash; the usage
            // log then gets no event either.
            if (connection.changes() != 1) return std::nullopt;
            return time;
        });
    });
    if (!stamped) return;
    // The vault's own update has already returned, so a failing log write costs only the ranking
    // event and the caller sees no error.
    try {
        usageEventStore()->record(itemID, *stamped);
    } catch (const std::exception& error) {
        platform::log(platform::LogLevel::error, "Vault",
                      std::string("Tessaril: usage event write failed: ") + L10n::userMessage(error));
    }
}

std::shared_ptr<UsageEventStore> VaultStore::usageEventStore() {
    return isolated([](VaultStore& store) {
        // Callers get shared ownership, so they can go on using the log after leaving the isolated
        // block.
        if (!store.usageEvents_) {
            store.usageEvents_ = std::make_shared<UsageEventStore>(
                store.metadataURL() / "usage.sqlite", store.databaseURL(),
                UsageEventStore::Retention{2'000'000, 2'200'000, 5'000, 100});
        }
        return store.usageEvents_;
    });
}

std::vector<VaultItem> VaultStore::fetchMostUsedItems(int days, platform::Clock::WallTime now) {
    const auto ranking = usageEventStore()->topItemIDs(days, platform::roundedEpochMilliseconds(now), 30);
    if (ranking.empty()) return {};
    // The ranking was taken before this block, so an item may have been trashed in between. The
    // query filters again, and the result can be shorter than the ranking.
    return isolated([&](VaultStore& store) {
        std::string sql = "SELECT " + std::string(kVaultItemColumns) + " FROM items WHERE trashed_at IS NULL AND id IN (";
        std::vector<sqlite::Value> arguments;
        for (std::size_t index = 0; index < ranking.size(); ++index) {
            sql += index == 0 ? "?" : ", ?";
            arguments.emplace_back(ranking[index]);
        }
        sql += ")";
        auto rows = store.database().read(
            [&](sqlite::Connection& connection) { return fetchItems(connection, sql, arguments); });
        std::vector<VaultItem> ordered;
        // An IN list does not set the row order, so the ranking is restored here: for the ranking
        // b, a and the rows a, b the result is b, a.
        for (const auto& id : ranking)
            for (auto& item : rows)
                if (item.id == id) ordered.push_back(item);
        return ordered;
    });
}

std::vector<VaultItem> VaultStore::fetchLeastRecentlyOpenedItems() {
    return isolated([](VaultStore& store) {
        return store.database().read([](sqlite::Connection& connection) {
            return fetchItems(connection,
                              "SELECT " + std::string(kVaultItemColumns) +
                                  " FROM items WHERE trashed_at IS NULL AND last_opened_at IS NOT NULL"
                                  " ORDER BY last_opened_at ASC, id ASC LIMIT 30",
                              {});
        });
    });
}

// A negative limit is raised to 0, because SQLite reads a negative LIMIT as no limit at all.
std::vector<VaultItem> VaultStore::fetchRecentlyOpenedItems(int limit) {
    return readAside([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            const std::int64_t clearPoint = readClearPoint(connection);
            return fetchItems(connection,
                              "SELECT " + std::string(kVaultItemColumns) +
                                  " FROM items WHERE trashed_at IS NULL AND last_opened_at IS NOT NULL"
                                  " AND last_opened_at > ? ORDER BY last_opened_at DESC LIMIT ?",
                              {sqlite::Value(clearPoint), sqlite::Value(static_cast<std::int64_t>(std::max(limit, 0)))});
        });
    });
}

void VaultStore::clearRecentlyOpened() {
    isolated([](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            // Stamps can run ahead of the clock, so the later of the two is stored. With a clock
            // at 5,000 and a newest stamp of 5,001, the clear point becomes 5,001 and the next
            // opening gets at least 5,002.
            const std::int64_t newest =
                connection.fetchOne<std::int64_t>("SELECT COALESCE(MAX(last_opened_at), 0) FROM items").value_or(0);
            connection.execute(
                "INSERT INTO local_preferences (key, value) VALUES (?1, ?2)"
                " ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                clearPointKey, static_cast<double>(std::max(now, newest)));
        });
    });
}

}  // namespace tessaril
