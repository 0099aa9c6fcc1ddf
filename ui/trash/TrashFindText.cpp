/*
 * Looks the entry up in the match set; unlisted entries get an empty query.
 */
#include "ui/trash/TrashFindText.hpp"

namespace tessaril::trash {

std::string trashFindQuery(const std::string& entryID, const std::string& query, const std::set<std::string>& matchingIDs) {
    return matchingIDs.count(entryID) ? query : std::string();
}

}  // namespace tessaril::trash
