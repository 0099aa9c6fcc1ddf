#include "ui/trash/TrashFindText.hpp"

#include "ui/graph/GraphLabelText.hpp"

namespace tessaril::trash {

std::optional<TrashFindRuns> trashFindRuns(const std::string& entryID, const QString& name, const std::string& query,
                                           const std::set<std::string>& matchingIDs, double width,
                                           const std::function<double(const QString&)>& measure) {
    if (query.empty() || !matchingIDs.count(entryID)) return std::nullopt;
    const auto label = ui::canvas::graphFindLabel(name, QString::fromStdString(query), width, false, measure);
    if (!label.highlightedRange) return std::nullopt;
    const auto [start, length] = *label.highlightedRange;
    if (start < 0 || length <= 0 || start + length > label.text.size()) return std::nullopt;
    return TrashFindRuns{label.text.left(start), label.text.mid(start, length), label.text.mid(start + length)};
}

}  // namespace tessaril::trash
