// The Links page model's link edits: connecting and disconnecting items with the records the scene animates,
// trashing, grouping, stashing and restoring items, and the confirmations of semantic exclusion and bulk
// disconnection.

#include <algorithm>

#include "app/shell/AppShellState.hpp"
#include "platform/Uuid.hpp"
#include "ui/graph/LinksPageModel_impl.hpp"

namespace tessaril::ui::links {

using namespace model_detail;

// MARK: link operations and animations

void LinksPageModel::connectItems(const std::string& centerID, const std::vector<std::string>& targetIDs,
                                  const std::optional<graph::RelationshipDropSeparation>& separation) {
    if (!shell_.store) return;
    // The callback carries its own copy of this handle next to `this` and tests it before using
    // any member, because the shell may answer after the model is gone. A new callback here needs
    // the same test first.
    auto alive = alive_;
    // Once anything was created, every target is celebrated: the lines to ones linked before pulse too.
    shell_.createGraphManualLinks(shell_.store, centerID, targetIDs,
                                  [this, alive, centerID, targetIDs, separation](std::vector<std::string>) {
                                      if (*alive) celebrateConnection(centerID, targetIDs, separation);
                                  });
}

// Publishes a fresh celebration record, which the page plays once by comparing its id with the
// last one played. Besides connectItems, a finished import onto a target node ends here, with no
// separation.
void LinksPageModel::celebrateConnection(const std::string& centerID,
                                         const std::vector<std::string>& targetIDs,
                                         const std::optional<graph::RelationshipDropSeparation>& separation) {
    // With manual links hidden, the new pairs are also handed to the shell as temporary ones. The
    // page marks those pairs in the scene just while manual links are hidden, so nothing is added
    // when they are shown.
    if (!showManualLinks_) shell_.addTemporaryGraphManualLinks(centerID, targetIDs);
    const auto id = platform::randomUUID();
    celebration_ = ConnectionCelebration{id, centerID, targetIDs, separation};
    actions_.after("celebration:" + id, 2.0, [this, id] {
        // A newer celebration may have replaced this one before the timer fires. If A starts at 0
        // s and B at 1.5 s, A's timer at 2 s finds B's id and leaves it, and B is cleared at 3.5
        // s.
        if (celebration_ && celebration_->id == id) {
            celebration_.reset();
            publish();
        }
    });
    publish();
}

// Replaces whatever retraction record stands. The new id is what makes the page play it, even when
// the same links come again. Without the two-second clearing the record stays until another
// replaces it, but it is not replayed, as its id has already been played.
void LinksPageModel::setRetraction(std::vector<LinkRetraction> links, bool clearsAfterTwoSeconds) {
    const auto id = platform::randomUUID();
    retraction_ = DisconnectionRetraction{id, std::move(links)};
    if (clearsAfterTwoSeconds)
        actions_.after("retraction:" + id, 2.0, [this, id] {
            if (retraction_ && retraction_->id == id) {
                retraction_.reset();
                publish();
            }
        });
    publish();
}

// Removes one manual link at once, without a confirmation; an unknown id or a link of another kind
// is ignored. The drawn line is recorded first and animated only after the shell reports the
// removal.
void LinksPageModel::disconnectManualLink(const std::string& linkID) {
    const auto& links = shell_.allLinks.get();
    const auto found =
        std::find_if(links.begin(), links.end(), [&](const ItemLink& link) { return link.id == linkID; });
    if (found == links.end() || found->kind != ItemLink::Kind::manual) return;
    // A copy, since `found` points into the shell's own list, which the removal below is meant to
    // change.
    const ItemLink link = *found;
    std::optional<LinkRetraction> geometry;
    // Taken before the removal, because the scene gives no snapshot for a link it does not draw. A
    // missing snapshot costs the animation, not the disconnection.
    if (scene) geometry = scene->retractionSnapshot(linkID);
    if (!shell_.store) return;
    auto alive = alive_;
    shell_.removeManualLinks(shell_.store, link.sourceItemID, std::vector<std::string>{link.targetItemID},
                             [this, alive, linkID, geometry](std::vector<ItemLink> removed) {
                                 if (*alive) finishManualDisconnection(removed, linkID, geometry);
                             });
}

void LinksPageModel::finishManualDisconnection(const std::vector<ItemLink>& removed,
                                               const std::string& linkID,
                                               const std::optional<LinkRetraction>& geometry) {
    // The shell was asked to remove by the pair of items, not by link id, so its answer is
    // searched for the very link whose line was recorded.
    const bool wasRemoved =
        std::any_of(removed.begin(), removed.end(), [&](const ItemLink& link) { return link.id == linkID; });
    if (!wasRemoved || !geometry) return;
    setRetraction({*geometry}, true);
}

void LinksPageModel::moveItemsToTrash(const std::vector<std::string>& ids,
                                      const std::vector<TrashRetractionSnapshot>& snapshots) {
    // Ids are turned into managed paths through the shell's item list. Ids it does not hold drop
    // out, and if none is left the trash is not called.
    const std::set<std::string> wanted(ids.begin(), ids.end());
    std::vector<std::string> paths;
    for (const auto& candidate : shell_.items.get())
        if (wanted.count(candidate.id)) paths.push_back(candidate.managedPath);
    if (paths.empty()) return;
    auto alive = alive_;
    shell_.moveToTrash(
        paths, nullptr, [this, alive, snapshots](std::set<std::string> trashed, std::exception_ptr failure) {
            if (failure)
                shell_.activePresentation =
                    WindowPresentation::error(localized("无法移到回收站"), L10n::userMessage(failure));
            if (!*alive) return;
            std::vector<LinkRetraction> links;
            std::set<std::string> seen;
            // The trashed test must come before the insertion into `seen`. Say link L joins A and
            // B, both have a snapshot of it, and just B was trashed: A's snapshot fails the first
            // test without marking L, so B's still adds it. If both were trashed, L is taken once.
            for (const auto& snapshot : snapshots)
                if (trashed.count(snapshot.removedItemID) && seen.insert(snapshot.link.linkID).second)
                    links.push_back(snapshot.link);
            if (!links.empty()) setRetraction(std::move(links), false);
        });
}

// Pulls back the drawn lines of items about to leave the canvas. It has to run before their
// placement changes: an item counts as on the canvas while it has no placement entry, so
// afterwards this would find nothing to retract.
void LinksPageModel::retractLinks(const std::vector<std::string>& removedItemIDs) {
    std::set<std::string> onCanvas;
    const auto& placements = shell_.graphItemPlacements.get();
    for (const auto& id : removedItemIDs)
        if (!placements.count(id)) onCanvas.insert(id);
    if (onCanvas.empty() || !scene) return;
    std::vector<LinkRetraction> links;
    for (const auto& link : shell_.allLinks.get()) {
        // One end leaving is enough. The walk goes over links, not items, so a link between two
        // leaving items is recorded once.
        if (!onCanvas.count(link.sourceItemID) && !onCanvas.count(link.targetItemID)) continue;
        if (auto geometry = scene->retractionSnapshot(link.id)) links.push_back(std::move(*geometry));
    }
    if (!links.empty()) setRetraction(std::move(links), false);
}

// Manual links go straight away, while the other kind waits as a proposal for
// confirmSemanticExclusion.
void LinksPageModel::disconnect(const ItemLink& link) {
    if (link.kind == ItemLink::Kind::manual) {
        disconnectManualLink(link.id);
        return;
    }
    // Recorded now, while the line is drawn, and kept beside the proposal until the answer.
    // Assigning also overwrites a snapshot left by an earlier proposal.
    exclusionSnapshot_ = scene ? scene->retractionSnapshot(link.id) : std::nullopt;
    proposedExclusion_ = link;
    publish();
}

void LinksPageModel::proposeBulkDisconnection(const std::string& itemID,
                                              const std::optional<std::vector<std::string>>& others,
                                              std::vector<LinkRetraction> retractions) {
    // `others` without a value means all manual links of the item; a list limits the removal to
    // those items. The title, the message and the removal all depend on this difference.
    proposedDisconnection_ = BulkDisconnection{itemID, others, std::move(retractions)};
    publish();
}

void LinksPageModel::proposeGroup(const std::vector<std::string>& ids, graph::Point point) {
    groupDraft_ = GroupDraft{ids, point};
    // A name typed for an earlier draft must not show up in this one.
    groupName.clear();
    publish();
}

void LinksPageModel::placeItems(const std::vector<std::string>& ids,
                                std::optional<GraphItemPlacement::Location> location,
                                const std::optional<std::string>& groupID) {
    retractLinks(ids);
    shell_.placeGraphItems(ids, location, groupID);
}

void LinksPageModel::restoreItems(const std::vector<std::string>& ids, graph::Point point,
                                  const std::optional<std::string>& groupID) {
    // One selected item among those restored is enough to clear the whole drawer selection.
    if (std::any_of(ids.begin(), ids.end(),
                    [&](const std::string& id) { return selectedIDs_.count(id) > 0; }))
        resetDrawerSelection();
    // Going into a group, the items get no canvas position, and lines of any that still stood on
    // the canvas are retracted first.
    if (groupID) {
        retractLinks(ids);
        shell_.placeGraphItems(ids, GraphItemPlacement::Location::group, groupID);
        return;
    }
    // Several items are spread in rows of four, 120 apart, the first exactly at the point. Item 5
    // (counting from 0) has column 5 % 4 = 1 and row 5 / 4 = 1, so it lands at x + 120, y - 120.
    std::map<std::string, GraphPoint> positions;
    for (std::size_t i = 0; i < ids.size(); ++i)
        positions[ids[i]] = GraphPoint{point.x + 120.0 * static_cast<double>(i % 4),
                                       point.y - 120.0 * static_cast<double>(i / 4)};
    // Positions are saved before the items return to the canvas, since the page looks up the saved
    // position of a returning item when it feeds the scene.
    shell_.saveGraphNodePositions(positions);
    shell_.placeGraphItems(ids, std::nullopt, std::nullopt);
}

// MARK: confirmations

std::string LinksPageModel::semanticExclusionMessage() const {
    if (!proposedExclusion_) return {};
    return itemName(proposedExclusion_->sourceItemID, "当前文件") + " \u2194 " +
           itemName(proposedExclusion_->targetItemID, "目标文件") + "\n" +
           localized("你可以在设置中取消排除。");
}

void LinksPageModel::confirmSemanticExclusion() {
    if (!proposedExclusion_) return;
    // Link and snapshot are copied because both members are cleared below, whether or not the
    // shell has answered by then.
    const auto link = *proposedExclusion_;
    const auto snapshot = exclusionSnapshot_;
    auto alive = alive_;
    shell_.excludeSemanticLink(link, [this, alive, snapshot] {
        if (*alive && snapshot) setRetraction({*snapshot}, false);
    });
    proposedExclusion_.reset();
    exclusionSnapshot_.reset();
    publish();
}

void LinksPageModel::cancelSemanticExclusion() {
    proposedExclusion_.reset();
    exclusionSnapshot_.reset();
    publish();
}

void LinksPageModel::dismissSemanticExclusion() {
    // The snapshot stays, unlike in cancelSemanticExclusion. Without a proposal
    // confirmSemanticExclusion returns early, so it is not used.
    proposedExclusion_.reset();
    publish();
}

std::string LinksPageModel::bulkDisconnectionTitle() const {
    return localized(proposedDisconnection_ && proposedDisconnection_->otherIDs ? "断开与所选文件的手动连接？"
                                                                                : "断开所有手动连接？");
}

std::string LinksPageModel::bulkDisconnectionMessage() const {
    if (!proposedDisconnection_) return {};
    const auto name = itemName(proposedDisconnection_->itemID, "当前文件");
    if (proposedDisconnection_->otherIDs)
        return localizedTemplate("links.disconnectOthers",
                                 {name, decimal(proposedDisconnection_->otherIDs->size())});
    // Counted from the current links each time the text is asked for. The branch above gives the
    // number of chosen files instead, whether or not each has a link.
    std::size_t count = 0;
    for (const auto& link : shell_.allLinks.get())
        if (link.kind == ItemLink::Kind::manual && (link.sourceItemID == proposedDisconnection_->itemID ||
                                                    link.targetItemID == proposedDisconnection_->itemID))
            ++count;
    return localizedTemplate("links.disconnectAllConfirm", {name, decimal(count)});
}

void LinksPageModel::confirmBulkDisconnection() {
    if (proposedDisconnection_ && shell_.store) {
        // The callback needs the proposal after it has been reset below, hence the copy. Without a
        // store the proposal is just dropped and no link is removed.
        const auto proposal = *proposedDisconnection_;
        auto alive = alive_;
        shell_.removeManualLinks(shell_.store, proposal.itemID, proposal.otherIDs,
                                 [this, alive, proposal](std::vector<ItemLink> removed) {
                                     if (!*alive) return;
                                     std::set<std::string> ids;
                                     for (const auto& link : removed) ids.insert(link.id);
                                     std::vector<LinkRetraction> kept;
                                     // Only lines whose links were really removed are pulled back:
                                     // with three recorded and two reported removed, two are
                                     // animated.
                                     for (const auto& record : proposal.retractions)
                                         if (ids.count(record.linkID)) kept.push_back(record);
                                     if (!kept.empty()) setRetraction(std::move(kept), true);
                                 });
    }
    proposedDisconnection_.reset();
    publish();
}

void LinksPageModel::cancelBulkDisconnection() {
    proposedDisconnection_.reset();
    publish();
}

}  // namespace tessaril::ui::links
