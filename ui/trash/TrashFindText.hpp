#pragma once

// What a trash entry's name shows while the find bar has a query: the name, or a window of it around the
// match, cut into the runs before, of and after the match (the graph's find-label rule, fitted to the width
// the cell offers). Only the entries the find bridge lists as matches get runs. Main thread (fonts).

#include <QString>

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace tessaril::trash {

struct TrashFindRuns {
    QString before;
    QString match;
    QString after;
    bool operator==(const TrashFindRuns&) const = default;
};

std::optional<TrashFindRuns> trashFindRuns(const std::string& entryID, const QString& name, const std::string& query,
                                           const std::set<std::string>& matchingIDs, double width,
                                           const std::function<double(const QString&)>& measure);

}  // namespace tessaril::trash
