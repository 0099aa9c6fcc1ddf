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

void deleteRow(sqlite::Connection& connection, const std::string& itemID) {
    connection.execute("DELETE FROM item_fts WHERE " + rowConditionSQL("?"), itemID);
}

}  // namespace tessaril::full_text_rows
