#pragma once

// The find query a trash entry's name is marked with while the find bar has one: the bar's query for the
// entries the find bridge lists as matches, empty (no marking) for every other entry.

#include <set>
#include <string>

namespace tessaril::trash {

std::string trashFindQuery(const std::string& entryID, const std::string& query, const std::set<std::string>& matchingIDs);

}  // namespace tessaril::trash
