// Index store: the lookups most operations of the index and organisation facets share.

#include <sqlite3.h>

#include "localization/L10n.hpp"
#include "vault/VaultStore.hpp"
#include "vault/index/SummaryLanguage.hpp"

namespace tessaril {

std::string VaultStore::summaryLanguageCode() { return summaryLanguageCodeFor(L10n::currentLanguageCode()); }

// The id comes back only when a row is flagged active. With none flagged the call throws, so
// callers need no check for an empty id.
std::string VaultStore::activeEmbeddingGenerationID(sqlite::Connection& connection) {
    auto id = connection.fetchOne<std::string>("SELECT id FROM embedding_generations WHERE is_active = 1 LIMIT 1");
    if (!id) {
        throw sqlite::DatabaseError(SQLITE_ERROR,
                                    L10n::localizedString("没有 active Embedding generation。", L10n::currentLanguageCode()));
    }
    return *id;
}

void VaultStore::upsertAnalyticsErrorCode(sqlite::Connection& connection, const std::string& failureID,
                                          const std::string& errorCode, std::int64_t now) {
    // The WHERE clause makes a repeated code a no-op, so updated_at tells when the code last
    // changed, not when it was last reported. Code A stored at 100 and reported again at 200 keeps
    // 100; code B at 300 replaces both columns.
    connection.execute(
        "INSERT INTO analytics_error_codes (failure_id, error_code, updated_at) VALUES (?, ?, ?)"
        " ON CONFLICT(failure_id) DO UPDATE SET error_code = excluded.error_code, updated_at = excluded.updated_at"
        " WHERE analytics_error_codes.error_code <> excluded.error_code",
        failureID, errorCode, now);
}

}  // namespace tessaril
