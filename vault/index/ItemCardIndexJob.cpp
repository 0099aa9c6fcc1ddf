/*
 * Supersedes an item's waiting index jobs and queues one new job with its ordered steps. The stale
 * marking, the job row and the step rows share the caller's transaction, so they become visible
 * together or not at all.
 */
#include "vault/index/ItemCardIndexJob.hpp"

#include "platform/Uuid.hpp"

namespace tessaril {

std::string newLowercaseUUID() {
    // One kernel call per id (a reconciliation of many new files makes several ids per file).
    return platform::randomUUID();
}

// Jobs in other states, such as running ones, are left as they are. The prefixes are compared with
// substr because their underscores would act as wildcards in LIKE.
std::string enqueueItemCardIndexJob(sqlite::Connection& transaction, const std::string& itemID,
                                    std::int64_t contentVersion, std::int64_t now, int priority, bool itemIsNew) {
    // An item recorded in this transaction has no jobs to make stale.
    if (!itemIsNew)
        transaction.execute(
        "UPDATE processing_jobs SET status = 'stale', finished_at = ?1, updated_at = ?1"
        " WHERE item_id = ?2 AND status IN ('pending', 'retry_wait')"
        " AND (substr(pipeline_kind, 1, length(?3)) = ?3 OR substr(pipeline_kind, 1, length(?4)) = ?4)",
        now, itemID, meaningIndexPipelinePrefix, itemCardIndexPipelinePrefix);

    const std::string jobID = newLowercaseUUID();
    // The id part keeps two jobs queued at the same time apart: now 1000 and an id starting
    // 3f2a9c1b end in "1000_3f2a9c1b".
    const std::string kind =
        std::string(itemCardIndexPipelinePrefix) + std::to_string(now) + "_" + jobID.substr(0, 8);
    // ?6 fills next_attempt_at as well as both timestamps, so the job is due at once.
    transaction.execute(
        "INSERT INTO processing_jobs (id, item_id, content_version, pipeline_kind, status, priority,"
        " attempt_count, max_attempts, next_attempt_at, cancellation_requested, current_step_order,"
        " created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'pending', ?5, 0, 3, ?6, 0, 0, ?6, ?6)",
        jobID, itemID, contentVersion, kind, priority, now);

    struct Step {
        const char* kind;
        int timeoutSeconds;
    };
    // Array position becomes step_order, so item_embedding gets 0, matching the job's initial
    // current_step_order, and vector_index gets 1. Reordering the entries changes the order
    // stored.
    constexpr Step plan[] = {{"item_embedding", 600}, {"vector_index", 60}};
    int order = 0;
    for (const Step& step : plan) {
        transaction.execute(
            "INSERT INTO processing_steps (id, job_id, step_order, step_kind, status, attempt_count,"
            " max_attempts, timeout_seconds, next_attempt_at, created_at)"
            " VALUES (?1, ?2, ?3, ?4, 'pending', 0, 3, ?5, ?6, ?6)",
            newLowercaseUUID(), jobID, order++, step.kind, step.timeoutSeconds, now);
    }
    return jobID;
}

}  // namespace tessaril
