/*
 * Builds and runs the SQL that reaches an item's full-text row through the rowid item_fts_rows
 * holds for it. Inserts reserve that rowid first, while deletes and size reads select by
 * rowConditionSQL. Text sizes flow into noteIndexedText, which decides whether to ask the
 * connection for renewal.
 */
#include "vault/FullTextRows.hpp"

namespace tessaril::full_text_rows {

// The expression is pasted in as SQL, so pass a placeholder or a column name, not the text of an
// id.
std::string rowIDSQL(std::string_view itemExpression) {
    return "(SELECT fts_rowid FROM item_fts_rows WHERE item_id = " + std::string(itemExpression) + ")";
}

std::string rowConditionSQL(std::string_view itemExpression) { return "rowid = " + rowIDSQL(itemExpression); }

void reserveRowID(sqlite::Connection& connection, const std::string& itemID) {
    connection.execute(kReserveRowIDSQL, itemID);
}

void insertEmptyRow(sqlite::Connection& connection, const std::string& itemID, const std::string& name,
                    const std::string& meaning) {
    reserveRowID(connection, itemID);
    connection.execute(kInsertEmptyRowSQL, itemID, name, meaning);
}

void insertEmptyRows(sqlite::Connection& connection, const std::vector<PendingEmptyRow>& rows) {
    if (rows.empty()) return;
    // The temp table outlives the call on this connection, so rows left by a call that stopped
    // midway are cleared first.
    connection.executeScript(
        "CREATE TEMP TABLE IF NOT EXISTS pending_empty_fts_rows (item_id TEXT NOT NULL, name TEXT NOT NULL);"
        "DELETE FROM temp.pending_empty_fts_rows;");
    for (const auto& row : rows)
        connection.execute("INSERT INTO temp.pending_empty_fts_rows (item_id, name) VALUES (?, ?)", row.itemID,
                           row.name);
    // An id that is not in items gets no mapping, and the join then skips its row. An item that
    // already has a rowid keeps it.
    connection.executeScript(
        "INSERT INTO item_fts_rows (item_id) SELECT p.item_id FROM temp.pending_empty_fts_rows p"
        " WHERE EXISTS (SELECT 1 FROM items WHERE id = p.item_id) ORDER BY p.rowid"
        " ON CONFLICT (item_id) DO NOTHING;"
        "INSERT INTO item_fts (rowid, item_id, name, meaning, plain_text)"
        " SELECT r.fts_rowid, p.item_id, p.name, '', '' FROM temp.pending_empty_fts_rows p"
        " JOIN item_fts_rows r ON r.item_id = p.item_id ORDER BY p.rowid;"
        "DELETE FROM temp.pending_empty_fts_rows;");
}

std::size_t rowTextBytes(sqlite::Connection& connection, const std::string& itemID) {
    // As blobs, length() counts bytes without decoding the text; a column of an older row may be NULL.
    static const std::string sql = [] {
        std::string sum;
        for (const char* column : {"name", "meaning", "plain_text", "summary", "visual_description"})
            sum += std::string(sum.empty() ? "" : " + ") + "coalesce(length(CAST(" + column + " AS BLOB)), 0)";
        return "SELECT " + sum + " FROM item_fts WHERE " + rowConditionSQL("?");
    }();
    const auto bytes = connection.fetchOne<std::int64_t>(sql, itemID);
    // An item without a rowid compares with NULL, which matches no row, so the result is 0.
    return bytes && *bytes > 0 ? static_cast<std::size_t>(*bytes) : 0;
}

void noteIndexedText(sqlite::Connection& connection, std::size_t bytes) {
    if (bytes > kFreshWriterTextBytes) connection.requestRenewal();
}

void noteRowRewritten(sqlite::Connection& connection, const std::string& itemID) {
    // Counted twice, for the delete and the insert: a row of 150 KiB notes 300 KiB, which is past
    // the 256 KiB limit.
    noteIndexedText(connection, 2 * rowTextBytes(connection, itemID));
}

void deleteRow(sqlite::Connection& connection, const std::string& itemID) {
    // Measured before the delete, because afterwards the row is gone and the size would read as 0.
    const std::size_t deleted = rowTextBytes(connection, itemID);
    connection.execute("DELETE FROM item_fts WHERE " + rowConditionSQL("?"), itemID);
    noteIndexedText(connection, deleted);
}

}  // namespace tessaril::full_text_rows
