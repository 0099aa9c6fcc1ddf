#pragma once

#include <string>

#include "vault/Records.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/sqlite/Database.hpp"

namespace tessaril {

// A statement on the job row a claim still holds (its revision, running under its runner, in the item or the
// pair table): `before` the table's name ("UPDATE", "SELECT 1 FROM"), `after` it up to the row condition
// (" SET …" or nothing). The leading arguments are bound first, then the claim's revision and runner, then the
// table's own row arguments.
template <class... Args>
sqlite::Statement prepareClaimedRow(sqlite::Connection& connection, const SemanticLinkJobClaim& claim,
                                    const std::string& before, const std::string& after, const Args&... args) {
    const auto filter = semanticLinkJobFilter(claim);
    auto statement = connection.prepare(before + " " + filter.tableName + after +
                                        " WHERE requested_revision = ? AND status = 'running' AND runner_id = ? AND " +
                                        filter.condition);
    statement.bindAll(args..., claim.revision, claim.runnerID);
    int index = static_cast<int>(sizeof...(Args)) + 3;
    for (const auto& argument : filter.arguments) statement.bind(index++, argument);
    return statement;
}

}  // namespace tessaril
