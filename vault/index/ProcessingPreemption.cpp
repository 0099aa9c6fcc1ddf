// Processing queue: whether running low-priority work should give way to other due work.

#include "vault/VaultStore.hpp"

namespace tessaril {

// Priority must be strictly higher, so equal work never counts. A running job counts too, because
// a claim leaves its next_attempt_at in the past. Quarantined jobs have that time at the largest
// integer and drop out, as do jobs whose item is trashed, unavailable or at another version.
bool VaultStore::hasDueProcessingAbove(int priority, const std::string& excludingJobID, std::int64_t now) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            return connection
                       .fetchOne<std::int64_t>(
                           "SELECT EXISTS (SELECT 1 FROM processing_jobs j JOIN items i ON i.id = j.item_id"
                           " WHERE j.priority > ? AND j.id <> ? AND j.status IN ('pending', 'retry_wait', 'running')"
                           " AND j.cancellation_requested = 0 AND j.next_attempt_at <= ? AND i.trashed_at IS NULL"
                           " AND i.availability_state = 'available' AND i.content_version = j.content_version)",
                           priority, excludingJobID, now)
                       .value_or(0) != 0;
        });
    });
}

}  // namespace tessaril
