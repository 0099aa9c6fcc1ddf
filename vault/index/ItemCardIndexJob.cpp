#include "vault/index/ItemCardIndexJob.hpp"

#include <array>
#include <cstdio>
#include <random>

namespace tessaril {

std::string newLowercaseUUID() {
    static thread_local std::random_device device;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const unsigned int value = device();
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(value >> (8 * j));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
                  bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string enqueueItemCardIndexJob(sqlite::Connection& transaction, const std::string& itemID,
                                    std::int64_t contentVersion, std::int64_t now, int priority) {
    transaction.execute(
        "UPDATE processing_jobs SET status = 'stale', finished_at = ?1, updated_at = ?1"
        " WHERE item_id = ?2 AND status IN ('pending', 'retry_wait')"
        " AND (substr(pipeline_kind, 1, length(?3)) = ?3 OR substr(pipeline_kind, 1, length(?4)) = ?4)",
        now, itemID, meaningIndexPipelinePrefix, itemCardIndexPipelinePrefix);

    const std::string jobID = newLowercaseUUID();
    const std::string kind =
        std::string(itemCardIndexPipelinePrefix) + std::to_string(now) + "_" + jobID.substr(0, 8);
    transaction.execute(
        "INSERT INTO processing_jobs (id, item_id, content_version, pipeline_kind, status, priority,"
        " attempt_count, max_attempts, next_attempt_at, cancellation_requested, current_step_order,"
        " created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'pending', ?5, 0, 3, ?6, 0, 0, ?6, ?6)",
        jobID, itemID, contentVersion, kind, priority, now);

    struct Step {
        const char* kind;
        int timeoutSeconds;
    };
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
