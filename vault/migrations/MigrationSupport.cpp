/*
 * Runs or builds the SQL that several migration bodies have in common: schema lookups, id
 * expressions, generation seeds, triggers and job requests. Some functions act at once on the
 * connection they are given, while others only return text for the caller to splice into a larger
 * statement. Nothing is remembered between calls, and writers take `now` from the caller so that
 * one migration can stamp all its rows alike. The tables and columns named in a helper must
 * already exist when its SQL runs.
 */
#include "vault/migrations/MigrationSupport_impl.hpp"

#include "vault/index/ItemCardIndexJob.hpp"
#include "vault/migrations/ModelRuntimeVersion.hpp"

#include <chrono>
#include <cmath>

namespace tessaril::migrations {

// A set callback wins over the setup language, and "en" is used only when both are absent. An
// empty string from either source is returned as it is.
std::string MigrationContext::interfaceLanguageCode() const {
    if (currentLanguageCode) return currentLanguageCode();
    return setupLanguage.value_or("en");
}

std::int64_t nowMilliseconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The clock's finer ticks become fractional milliseconds first, so 1000.6 rounds to 1001,
    // where a plain duration_cast would cut it to 1000.
    const double milliseconds = std::chrono::duration<double, std::milli>(now).count();
    return static_cast<std::int64_t>(std::llround(milliseconds));
}

std::vector<std::string> columnNames(sqlite::Connection& connection, std::string_view table) {
    return connection.fetchColumn<std::string>("SELECT name FROM pragma_table_info(?) ORDER BY cid", table);
}

bool hasColumn(sqlite::Connection& connection, std::string_view table, std::string_view column) {
    for (const auto& name : columnNames(connection, table))
        if (name == column) return true;
    return false;
}

bool tableExists(sqlite::Connection& connection, std::string_view table) {
    return connection.fetchOne<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                                             table)
        .has_value();
}

std::string withIdExpressions(std::string sql) {
    auto replaceAll = [&sql](std::string_view token, std::string_view replacement) {
        // The search resumes after the inserted text, so a replacement is not scanned again and
        // the loop ends.
        for (std::size_t at = sql.find(token); at != std::string::npos; at = sql.find(token, at + replacement.size()))
            sql.replace(at, token.size(), replacement);
    };
    replaceAll("{hexId}", hexIdSQL);
    replaceAll("{uuid}", uuidSQL);
    return sql;
}

// Inserting with `active` true fails while another generation is active, because a unique index
// allows one active row; clear the old one first.
void insertSummaryGeneration(sqlite::Connection& connection, std::string_view id, std::string_view promptVersion,
                             bool active, std::int64_t now) {
    constexpr std::string_view revision = "3b1b1768f8f8cf8351c712464f906e86c2b8269e";
    connection.execute(
        "INSERT INTO summary_generations (id, model_id, model_revision, quantization, runtime_version,"
        " tokenizer_revision, prompt_version, is_active, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, "mlx-community/Qwen3-1.7B-4bit", revision, "4bit", modelRuntimeVersionTag, revision, promptVersion,
        active ? 1 : 0, now);
}

void createDataRevisionTrigger(sqlite::Connection& connection, std::string_view name, std::string_view event,
                               std::string_view table) {
    // Names and the event cannot be bound in DDL, so they are spliced in unquoted and must be
    // valid SQL as passed.
    connection.executeScript("CREATE TRIGGER " + std::string(name) + " AFTER " + std::string(event) + " ON " +
                             std::string(table) +
                             " BEGIN UPDATE backup_data_revision SET revision = revision + 1 WHERE id = 1; END");
}

void markItemForReindex(sqlite::Connection& connection, const std::string& itemID, std::int64_t now) {
    const auto contentVersion = connection.fetchOne<std::int64_t>(
        "SELECT content_version FROM items WHERE id = ? AND trashed_at IS NULL", itemID);
    // An unknown or trashed item gives no version, so it is neither marked nor queued.
    if (!contentVersion) return;
    connection.execute(
        "UPDATE items SET index_status = 'pending', item_embedding_stale = 1, last_indexed_content_version = NULL"
        " WHERE id = ?",
        itemID);
    enqueueItemCardIndexJob(connection, itemID, *contentVersion, now, 5);
}

void requestSemanticLinks(sqlite::Connection& connection, const std::string& condition, std::int64_t now,
                          const std::optional<std::string>& itemID) {
    // The parentheses keep an OR inside `condition` from bypassing the live and pending filters.
    // On conflict the existing row keeps its created_at, while its attempts, lease and error are
    // cleared.
    const std::string sql =
        "INSERT INTO semantic_link_jobs (item_id, requested_revision, status, next_attempt_at, created_at,"
        " updated_at) SELECT i.id, i.semantic_link_requested_revision, 'pending', ?1, ?1, ?1 FROM items i"
        " WHERE i.trashed_at IS NULL AND i.semantic_link_status = 'pending' AND (" +
        condition + ")" + (itemID ? " AND i.id = ?2" : "") +
        " ON CONFLICT (item_id) DO UPDATE SET requested_revision = excluded.requested_revision,"
        " status = 'pending', next_attempt_at = excluded.next_attempt_at, attempt_count = 0, runner_id = NULL,"
        " lease_expires_at = NULL, last_error = NULL, updated_at = excluded.updated_at";
    if (itemID)
        connection.execute(sql, now, *itemID);
    else
        connection.execute(sql, now);
}

std::string currentParsedTextSQL(std::string_view alias) {
    const std::string a(alias);
    // A subquery without a row yields NULL, which coalesce turns into empty text.
    return "coalesce((SELECT pd.plain_text FROM parsed_documents pd WHERE pd.item_id = " + a +
           ".id AND pd.content_version = " + a + ".content_version), '')";
}

std::string localizedTextsSQL(std::string_view alias, std::string_view propertyKey) {
    const std::string a(alias);
    return "coalesce((SELECT group_concat(lp.value_text, char(10)) FROM item_localized_properties lp"
           " WHERE lp.item_id = " + a + ".id AND lp.content_version = " + a +
           ".content_version AND lp.property_key = '" + std::string(propertyKey) + "'), '')";
}

std::string promptLanguageSQL(std::string_view column) {
    const std::string c(column);
    // The test for zh-Hant must come before the one for zh, which would also match it and give
    // 'zh-Hans-CN'.
    return "(CASE WHEN " + c + " LIKE '%zh-Hant%' THEN 'zh-Hant-TW' WHEN " + c +
           " LIKE '%zh%' THEN 'zh-Hans-CN' WHEN " + c + " LIKE '%en%' THEN 'en-US' ELSE 'und' END)";
}

}  // namespace tessaril::migrations
