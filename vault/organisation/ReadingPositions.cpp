// Organisation store: PDF pages, reading progress, the saved tab session and numeric local preferences.

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"
#include "platform/JsonSlashes.hpp"

namespace tessaril {

// Keeps small pieces of reading state in the store: a page per PDF, progress per document version,
// one saved tab session and numbers stored by key. The tab session travels as JSON: the save path
// encodes it here and writes the bytes as a blob, and the fetch path hands those bytes to the
// decoder, which throws on a wrong shape. Page writes select their row through the items table, so
// a missing or trashed item stores nothing and raises no error. Unusable numbers are dropped or
// clamped before a transaction starts.
std::string SavedDocumentTabSession::encodedJSON() const {
    // The ordered object writes its keys in the order they are set below, so equal sessions give
    // equal text. Absent optional fields are left out rather than written as null; the decoder
    // accepts both.
    nlohmann::ordered_json object;
    object["itemIDs"] = itemIDs;
    if (activeItemID) object["activeItemID"] = *activeItemID;
    object["page"] = page;
    object["directory"] = directory;
    if (searchQuery) object["searchQuery"] = *searchQuery;
    // The default encoder writes forward slashes escaped.
    return platform::withEscapedSlashes(object.dump());
}

// Reads what encodedJSON writes. Unknown keys are ignored, an empty itemIDs list is accepted, and
// activeItemID is not compared with the list. Broken JSON and a wrong shape both end in
// std::invalid_argument, so callers need not know the JSON library's exceptions.
SavedDocumentTabSession SavedDocumentTabSession::decodeJSON(const std::string& payload) {
    nlohmann::json object;
    try {
        object = nlohmann::json::parse(payload);
    } catch (const nlohmann::json::exception& error) {
        throw std::invalid_argument(std::string("tab session: ") + error.what());
    }
    auto text = [&](const char* key) -> std::string {
        if (!object.contains(key) || !object[key].is_string())
            throw std::invalid_argument(std::string("tab session: missing text \"") + key + "\"");
        return object[key].get<std::string>();
    };
    // Missing and null both mean no value, but a value of another type, such as the number 5,
    // still throws through text().
    auto optionalText = [&](const char* key) -> std::optional<std::string> {
        if (!object.contains(key) || object[key].is_null()) return std::nullopt;
        return text(key);
    };
    // This check has to come before the lookups below: they index by key, which the JSON library
    // refuses on an array or a number.
    if (!object.is_object() || !object.contains("itemIDs") || !object["itemIDs"].is_array())
        throw std::invalid_argument("tab session: missing list \"itemIDs\"");
    SavedDocumentTabSession session;
    for (const auto& id : object["itemIDs"]) {
        if (!id.is_string()) throw std::invalid_argument("tab session: an item id is not a text");
        session.itemIDs.push_back(id.get<std::string>());
    }
    session.activeItemID = optionalText("activeItemID");
    session.page = text("page");
    session.directory = text("directory");
    session.searchQuery = optionalText("searchQuery");
    return session;
}

std::optional<int> VaultStore::fetchPDFReadingPosition(const std::string& itemID) {
    return readAside([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            return connection.fetchOne<int>("SELECT page_index FROM pdf_reading_positions WHERE item_id = ?", itemID);
        });
    });
}

void VaultStore::savePDFReadingPosition(const std::string& itemID, int pageIndex) {
    if (pageIndex < 0) return;
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowMilliseconds(store.clock());
        store.database().write([&](sqlite::Connection& connection) {
            // The SELECT yields a row just for an item that exists outside the trash. On a
            // repeated save the upsert's own WHERE skips an unchanged page: saving page 7 over
            // page 7 leaves updated_at as it was.
            connection.execute(
                "INSERT INTO pdf_reading_positions (item_id, page_index, updated_at)"
                " SELECT id, ?2, ?3 FROM items WHERE id = ?1 AND trashed_at IS NULL"
                " ON CONFLICT(item_id) DO UPDATE SET page_index = excluded.page_index, updated_at = excluded.updated_at"
                " WHERE page_index <> excluded.page_index",
                itemID, pageIndex, now);
        });
    });
}

// Progress belongs to one content version. The row is written only while contentVersion is still
// the item's current one, so a late save from a view of older content is dropped without an error.
void VaultStore::saveDocumentReadingProgress(const std::string& itemID, std::int64_t contentVersion, int pageIndex,
                                             int pageCount) {
    if (pageCount < 1 || pageIndex < 0) return;
    // Indexes count from zero, so the last page is pageCount - 1: index 12 of 10 pages is stored
    // as 9. The check above keeps that upper bound from going below zero.
    const int stored = std::min(pageIndex, pageCount - 1);
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute(
                "INSERT INTO document_reading_progress (item_id, content_version, page_index, page_count)"
                " SELECT id, ?2, ?3, ?4 FROM items WHERE id = ?1 AND trashed_at IS NULL AND content_version = ?2"
                " ON CONFLICT(item_id) DO UPDATE SET content_version = excluded.content_version,"
                " page_index = excluded.page_index, page_count = excluded.page_count",
                itemID, contentVersion, stored, pageCount);
        });
    });
}

// Progress saved for an earlier content version stays in the table but is left out here, as is
// that of trashed items; a later save for the same item overwrites its row.
std::map<std::string, DocumentReadingProgress> VaultStore::fetchDocumentReadingProgressList() {
    return isolated([](VaultStore& store) {
        return store.database().read([](sqlite::Connection& connection) {
            std::map<std::string, DocumentReadingProgress> result;
            auto statement = connection.prepare(
                "SELECT p.item_id, p.content_version, p.page_index, p.page_count FROM document_reading_progress p"
                " JOIN items i ON i.id = p.item_id WHERE i.trashed_at IS NULL AND p.content_version = i.content_version");
            while (statement.step()) {
                const auto& row = statement.row();
                result[row.get<std::string>(0)] =
                    DocumentReadingProgress{row.get<std::int64_t>(1), row.get<int>(2), row.get<int>(3)};
            }
            return result;
        });
    });
}

void VaultStore::saveDocumentTabSession(const SavedDocumentTabSession& session) {
    // Encoding runs before the transaction: text that is not valid UTF-8 makes dump() throw, and
    // the session stored earlier then stays untouched. The table row has the fixed id 1, so each
    // save replaces the last.
    const std::string payload = session.encodedJSON();
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute(
                "INSERT INTO document_tab_session (id, payload) VALUES (1, ?)"
                " ON CONFLICT(id) DO UPDATE SET payload = excluded.payload",
                sqlite::Blob(payload.begin(), payload.end()));
        });
    });
}

std::optional<SavedDocumentTabSession> VaultStore::fetchDocumentTabSession() {
    auto payload = isolated([](VaultStore& store) {
        return store.database().read([](sqlite::Connection& connection) {
            return connection.fetchOne<sqlite::Blob>("SELECT payload FROM document_tab_session WHERE id = 1");
        });
    });
    if (!payload) return std::nullopt;
    // A stored payload that cannot be decoded throws here; an empty result means that no session
    // was saved.
    return SavedDocumentTabSession::decodeJSON(std::string(payload->begin(), payload->end()));
}

std::optional<double> VaultStore::fetchLocalPreference(const std::string& key) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            return connection.fetchOne<double>("SELECT value FROM local_preferences WHERE key = ?", key);
        });
    });
}

void VaultStore::setLocalPreference(const std::string& key, double value) {
    // SQLite turns a bound NaN into NULL, so values that are not finite are ignored and the
    // earlier preference stays.
    if (!std::isfinite(value)) return;
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& connection) {
            connection.execute(
                "INSERT INTO local_preferences (key, value) VALUES (?1, ?2)"
                " ON CONFLICT(key) DO UPDATE SET value = excluded.value WHERE value <> excluded.value",
                key, value);
        });
    });
}

}  // namespace tessaril
