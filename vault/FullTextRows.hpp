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

// Text put through the full-text index by one statement past which the writer is replaced by a fresh
// connection once the transaction ends. FTS5 gathers all distinct terms a statement writes in a table in
// memory before writing them out; that table never shrinks while the connection lives, and every later
// write clears and sorts the whole of it each time it writes out its few new terms (a note of a million
// distinct words made each later note recorded cost ten times as much until the app restarted). A statement
// that deletes or updates a row gathers a delete for every term of the old row too (FTS5 updates a row by
// deleting and inserting it whole), so shortening, renaming or purging a big note grows the table as much
// as recording it did. Below this size the table stays as small as ordinary batches of rows make it anyway.
inline constexpr std::size_t kFreshWriterTextBytes = 256 * 1024;

// Bytes of text in the item's full-text row, every column counted; 0 when it has none.
std::size_t rowTextBytes(sqlite::Connection& connection, const std::string& itemID);

// Asks for a fresh writer after this transaction when one statement put more than kFreshWriterTextBytes of
// text through the full-text index: what it inserted plus what it deleted. Call after every statement that
// writes a document's text, or rewrites a row that may hold one.
void noteIndexedText(sqlite::Connection& connection, std::size_t bytes);

// noteIndexedText for a statement that just updated the item's row: the row went out and came back whole.
void noteRowRewritten(sqlite::Connection& connection, const std::string& itemID);

// Deletes the item's full-text row, noting the text it takes out; its rowid stays reserved for a later row
// of the same item.
void deleteRow(sqlite::Connection& connection, const std::string& itemID);

}  // namespace tessaril::full_text_rows
