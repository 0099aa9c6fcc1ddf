#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

#include "vault/relay/RelayDocument.hpp"

class QMenu;
class QWidget;

// The menu of task owners offered while an @ mention is typed in a relay task: one item per candidate
// ("@ " and the owner's title), the current candidate, and whether the completion is active.
namespace tessaril::ui::editor {

class RelayOwnerCompletionMenu final : public QObject {
    Q_OBJECT
public:
    explicit RelayOwnerCompletionMenu(QObject* parent = nullptr);
    ~RelayOwnerCompletionMenu() override;

    QMenu* menu() const { return menu_; }  // test seam
    const std::vector<tessaril::RelayDocument::OwnerCandidate>& candidates() const { return candidates_; }
    int selection = 0;
    bool tracking = false;  // a pop-up is scheduled or open
    bool isVisible = false;
    std::function<void()> onChoose;

    // A different list replaces the items and selects the first; the same list keeps the selection.
    void setCandidates(const std::vector<tessaril::RelayDocument::OwnerCandidate>& candidates);
    // Makes the completion active; with `popUp` the menu opens at `point` (coordinates of `view`) on the
    // next turn of the event loop, unless one is already scheduled or open.
    void present(QWidget* view, bool popUp, QPoint point);
    // Ends the completion and closes an open menu.
    void cancel();

private:
    QMenu* menu_;
    std::vector<tessaril::RelayDocument::OwnerCandidate> candidates_;
};

}  // namespace tessaril::ui::editor
