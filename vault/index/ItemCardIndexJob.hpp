#pragma once

// Queues the rebuild of an item's search card and item-level vector. Runs on the caller's open write
// transaction (the caller changes the item in the same transaction) and commits nothing itself;
// database errors are thrown unchanged and roll the caller's transaction back.

#include "vault/sqlite/Database.hpp"

#include <cstdint>
#include <string>

namespace tessaril {

// Pipeline-kind prefixes of the item-card family; waiting jobs of both are superseded together.
inline constexpr std::string_view itemCardIndexPipelinePrefix = "item_card_index_v1_";
inline constexpr std::string_view meaningIndexPipelinePrefix = "meaning_index_v1_";

// Marks the item's waiting item-card jobs (any content version, status 'pending' or 'retry_wait')
// 'stale', then inserts a new job "item_card_index_v1_<now>_<8 id characters>" with the given
// priority and its two steps item_embedding (600 s) and vector_index (60 s). Returns the new job id.
// `itemIsNew`: the item was inserted in this transaction, so it has no jobs to mark.
std::string enqueueItemCardIndexJob(sqlite::Connection& transaction, const std::string& itemID,
                                    std::int64_t contentVersion, std::int64_t now, int priority,
                                    bool itemIsNew = false);

// A new random (version 4) UUID in lower case.
std::string newLowercaseUUID();

}  // namespace tessaril
