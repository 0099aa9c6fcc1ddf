#pragma once

// How the store finds an item's row in the full-text table. item_fts.item_id is not indexed (an FTS5
// UNINDEXED column), so `WHERE item_id = ?` reads every row of the table. Each item instead owns a
// fixed rowid, kept in item_fts_rows (item id -> rowid, deleted with the item), and every update or
// delete of its full-text row names that rowid, which FTS5 looks up directly.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vault/sqlite/Database.hpp"

namespace tessaril::full_text_rows {

// The statements of reserveRowID and insertEmptyRow (item id; item id, name, meaning), for callers that
// keep prepared statements by their text's address.
inline constexpr char kReserveRowIDSQL[] =
    "INSERT INTO item_fts_rows (item_id) SELECT ?1 WHERE EXISTS (SELECT 1 FROM items WHERE id = ?1)"
    " ON CONFLICT (item_id) DO NOTHING";
inline constexpr char kInsertEmptyRowSQL[] =
    "INSERT INTO item_fts (rowid, item_id, name, meaning, plain_text)"
    " VALUES ((SELECT fts_rowid FROM item_fts_rows WHERE item_id = ?1), ?1, ?2, ?3, '')";

// "(SELECT fts_rowid FROM item_fts_rows WHERE item_id = <itemExpression>)": the item's rowid, NULL when
// it has none yet.
std::string rowIDSQL(std::string_view itemExpression);

// "rowid = <rowIDSQL>": the condition that picks the item's full-text row.
std::string rowConditionSQL(std::string_view itemExpression);

// Gives the item its full-text rowid unless it has one. Call before inserting the item's row, with
// `rowIDSQL` as the inserted rowid. An item without a row in `items` gets none (the mapping refers to it,
// and is deleted with it).
void reserveRowID(sqlite::Connection& connection, const std::string& itemID);

// Inserts the item's full-text row at its reserved rowid (reserving it first): the name and meaning given,
// every other text empty.
void insertEmptyRow(sqlite::Connection& connection, const std::string& itemID, const std::string& name,
                    const std::string& meaning = {});

// A name-only full-text row whose insert waits for `insertEmptyRows`.
struct PendingEmptyRow {
    std::string itemID;
    std::string name;
};

// insertEmptyRow for many items (empty meaning) in two statements. FTS5 writes its pending terms out at
// the start of every statement of the transaction that could undo itself, so inserting rows one by one
// between other writes makes one index segment per row, and merging those costs more than the inserts.
void insertEmptyRows(sqlite::Connection& connection, const std::vector<PendingEmptyRow>& rows);

// Text of one row past which the writer is replaced by a fresh connection once the transaction ends. FTS5
// gathers all distinct terms of a row in a table in memory before writing them out; that table never
// shrinks while the connection lives, and every later write clears and sorts the whole of it each time
// it writes out its few new terms (a note of a million distinct words made each later note recorded cost
// ten times as much until the app restarted). Below this size the table stays as small as ordinary
// batches of rows make it anyway.
inline constexpr std::size_t kFreshWriterTextBytes = 256 * 1024;

// Asks for a fresh writer after this transaction when `text` is past kFreshWriterTextBytes. Call wherever
// a document's whole text goes into the full-text table.
void noteIndexedText(sqlite::Connection& connection, std::string_view text);

// Deletes the item's full-text row; its rowid stays reserved for a later row of the same item.
void deleteRow(sqlite::Connection& connection, const std::string& itemID);

}  // namespace tessaril::full_text_rows
