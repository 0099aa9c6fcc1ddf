// The Links page model's alerts with a text field or a choice: naming a new or existing group, and tagging
// nodes dropped on a tag chip.

#include "app/shell/AppShellState.hpp"
#include "ui/graph/LinksPageModel_impl.hpp"

namespace tessaril::ui::links {

using namespace model_detail;

// MARK: group name and quick tag alerts

std::string LinksPageModel::groupAlertTitle() const {
    // A draft wins over a rename here, the same order in which saveGroupName picks its action.
    return localized(groupDraft_ ? "建立分组" : "重命名分组");
}

// The text field starts with the group's current name; fallbackName stays only when no group in
// the shell has this id.
void LinksPageModel::beginGroupRename(const std::string& groupID, const std::string& fallbackName) {
    groupName = fallbackName;
    for (const auto& group : shell_.graphGroups.get())
        if (group.id == groupID) groupName = group.name;
    renamingGroupID_ = groupID;
    publish();
}

// A name that is blank after trimming creates and renames nothing, yet the alert still closes
// because both targets are reset on every path.
void LinksPageModel::saveGroupName() {
    const auto name = trimmed(groupName);
    if (!name.empty()) {
        if (groupDraft_)
            shell_.createGraphGroup(name, groupDraft_->ids, groupDraft_->point.x, groupDraft_->point.y);
        else if (renamingGroupID_)
            shell_.renameGraphGroup(*renamingGroupID_, name);
    }
    groupDraft_.reset();
    renamingGroupID_.reset();
    publish();
}

void LinksPageModel::cancelGroupName() {
    groupDraft_.reset();
    renamingGroupID_.reset();
    publish();
}

std::string LinksPageModel::quickTagTitle() const {
    if (!pendingQuickTag_) return localized("添加标签？");
    return localizedTemplate("files.confirmAddTag",
                             {decimal(pendingQuickTag_->itemIDs.size()), pendingQuickTag_->tagName});
}

void LinksPageModel::tagTargetChanged(const std::optional<std::string>& tagID) {
    // While a drop waits for its answer, losing the target is ignored, so the chip stays marked
    // until confirmQuickTag or cancelQuickTag clears it.
    if (pendingQuickTag_ && !tagID) return;
    dropTargetTagID_ = tagID;
    publish();
}

// Nothing is tagged yet: the drop is only stored for the alert. A collapsed panel, an empty drop
// or an unknown tag id leaves the state as it was.
void LinksPageModel::tagDrop(const std::vector<std::string>& ids, const std::string& tagID) {
    if (!isTagPanelExpanded || ids.empty()) return;
    for (const auto& tag : shell_.linkFilterTags())
        if (tag.id == tagID) {
            pendingQuickTag_ = PendingQuickTagDrop{tagID, tag.name, ids};
            publish();
            return;
        }
}

void LinksPageModel::confirmQuickTag() {
    if (!pendingQuickTag_) return;
    // Taking the drop out before calling the shell makes a second confirmation stop at the check
    // above.
    const auto drop = *std::exchange(pendingQuickTag_, std::nullopt);
    dropTargetTagID_.reset();
    // The callback may run after this model is gone, so it holds its own copy of the flag and
    // reads it before touching any member.
    auto alive = alive_;
    shell_.addTag(drop.tagID, drop.tagName, drop.itemIDs, [this, alive, tagID = drop.tagID](bool added) {
        if (!*alive || !added) return;
        flashingTagID_ = tagID;
        publish();
        actions_.after("tagFlash", 0.18, [this] {
            flashingTagID_.reset();
            publish();
        });
    });
    publish();
}

void LinksPageModel::cancelQuickTag() {
    pendingQuickTag_.reset();
    dropTargetTagID_.reset();
    publish();
}

}  // namespace tessaril::ui::links
