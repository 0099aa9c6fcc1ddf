#pragma once

// The structured conditions of a search plan as one SQL condition over an `items` alias, with its
// arguments in placeholder order. Every value from the plan is bound, never spliced into the text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/model/QueryPlan.hpp"
#include "vault/sqlite/Statement.hpp"

namespace tessaril {

struct SearchCondition {
    std::string sql = "1 = 1";
    std::vector<sqlite::Value> arguments;
};

// Validates the plan (rethrowing QueryPlanV1::ValidationFailure), refuses a plan that is not ready
// (VaultStore::SearchPlanError notReady), then builds the clauses in their fixed order. No plan gives "1 = 1".
SearchCondition searchPlanConditionSQL(const std::optional<QueryPlanV1>& plan, std::string_view alias);

// The clause for one date column: the range part when `range` holds (start, end) in milliseconds, the
// time-of-day part when the plan has a time of day.
std::string dateColumnConditionSQL(std::string_view column, std::string_view alias,
                                   const std::optional<std::pair<std::int64_t, std::int64_t>>& range,
                                   const QueryPlanV1& plan);

// "%", "_" and "\" preceded by "\" (the backslash first), for LIKE ... ESCAPE '\'.
std::string escapedLikeText(std::string_view text);

// The displayed importance (0-10) of the item under `alias`, NULL while its score is dirty or a full rebuild
// is pending.
std::string displayedImportanceSQL(std::string_view alias);

}  // namespace tessaril
