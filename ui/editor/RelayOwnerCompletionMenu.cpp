/*
 * Mirrors a candidate list as menu items; choosing one stores its index in `selection` before
 * `onChoose` runs, so the callback can look it up. Hiding the menu clears both flags.
 */
#include "ui/editor/RelayOwnerCompletionMenu.hpp"

#include <QMenu>
#include <QTimer>
#include <QWidget>

namespace tessaril::ui::editor {

RelayOwnerCompletionMenu::RelayOwnerCompletionMenu(QObject* parent) : QObject(parent), menu_(new QMenu()) {
    menu_->setObjectName(QStringLiteral("markdown.ownerCompletion"));
    connect(menu_, &QMenu::aboutToHide, this, [this] {
        isVisible = false;
        tracking = false;
    });
}

// A QMenu takes only a widget as parent, so this object deletes it itself.
RelayOwnerCompletionMenu::~RelayOwnerCompletionMenu() { delete menu_; }

void RelayOwnerCompletionMenu::setCandidates(const std::vector<tessaril::RelayDocument::OwnerCandidate>& candidates) {
    if (candidates == candidates_) return;
    candidates_ = candidates;
    selection = 0;
    menu_->clear();
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        QAction* item = menu_->addAction(QStringLiteral("@ ") + QString::fromStdString(candidates_[i].title));
        item->setData(int(i));
        connect(item, &QAction::triggered, this, [this, i] {
            selection = int(i);
            if (onChoose) onChoose();
        });
    }
}

void RelayOwnerCompletionMenu::present(QWidget* view, bool popUp, QPoint point) {
    if (tracking) return;
    isVisible = true;
    if (!popUp) return;
    tracking = true;
    // A cancel before this fires leaves `isVisible` false, so nothing opens; the QPointer covers a
    // view destroyed meanwhile.
    QTimer::singleShot(0, this, [this, target = QPointer<QWidget>(view), point] {
        if (!isVisible || !target || !target->window() || !target->window()->isVisible()) {
            tracking = false;
            isVisible = false;
            return;
        }
        const QList<QAction*> items = menu_->actions();
        // With 3 items, `selection` 1 puts the second item at the point; 3 is out of range and
        // gives null.
        QAction* current = selection >= 0 && selection < items.size() ? items[selection] : nullptr;
        menu_->popup(target->mapToGlobal(point), current);
    });
}

void RelayOwnerCompletionMenu::cancel() {
    isVisible = false;
    if (menu_->isVisible()) menu_->hide();
    // A pop-up that is only scheduled emits no aboutToHide, so the flag is cleared here too.
    tracking = false;
}

}  // namespace tessaril::ui::editor
