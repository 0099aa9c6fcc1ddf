#include "vault/FullTextRows.hpp"

namespace tessaril::full_text_rows {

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
    connection.executeScript(
        "CREATE TEMP TABLE IF NOT EXISTS pending_empty_fts_rows (item_id TEXT NOT NULL, name TEXT NOT NULL);"
        "DELETE FROM temp.pending_empty_fts_rows;");
    for (const auto& row : rows)
        connection.execute("INSERT INTO temp.pending_empty_fts_rows (item_id, name) VALUES (?, ?)", row.itemID,
                           row.name);
    connection.executeScript(
        "INSERT INTO item_fts_rows (item_id) SELECT p.item_id FROM temp.pending_empty_fts_rows p"
        " WHERE EXISTS (SELECT 1 FROM items WHERE id = p.item_id) ORDER BY p.rowid"
        " ON CONFLICT (item_id) DO NOTHING;"
        "INSERT INTO item_fts (rowid, item_id, name, meaning, plain_text)"
        " SELECT r.fts_rowid, p.item_id, p.name, '', '' FROM temp.pending_empty_fts_rows p"
        " JOIN item_fts_rows r ON r.item_id = p.item_id ORDER BY p.rowid;"
        "DELETE FROM temp.pending_empty_fts_rows;");
}

void noteIndexedText(sqlite::Connection& connection, std::string_view text) {
    if (text.size() > kFreshWriterTextBytes) connection.requestRenewal();
}

void deleteRow(sqlite::Connection& connection, const std::string& itemID) {
    connection.execute("DELETE FROM item_fts WHERE " + rowConditionSQL("?"), itemID);
}

}  // namespace tessaril::full_text_rows
