#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include "ui/kit/RelationshipGraphFind.hpp"

#include <memory>

namespace tessaril {
class AppShellState;
}

// A plain host for the graph canvas in the Links page slot until the Links page itself lands: the shell's
// items, manual links, saved node positions, groups and placements go into the scene once the graph data is
// loaded, and the positions the scene reports (after a layout or a drag) go through the shell's layout
// step. The find bar comes down from the top on the Find command; a help button at the top right shows the
// interaction help. No drawers or page commands. Main thread.
namespace tessaril::ui::canvas {

class GraphView;
class RelationshipScene;

class LinksGraphHost final : public QWidget {
    Q_OBJECT
public:
    LinksGraphHost(AppShellState& shell, QWidget* parent = nullptr);
    ~LinksGraphHost() override;
    GraphView& view() const { return *view_; }
    RelationshipScene& scene() const { return *scene_; }
    ui::RelationshipGraphFindBar* findBar() const { return findBar_; }
    void presentFind();
    void closeFind();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void feed();
    void feedGroups();

    AppShellState& shell_;
    void placeOverlays();
    std::shared_ptr<RelationshipScene> scene_;
    std::unique_ptr<GraphView> view_;
    ui::RelationshipGraphFindBridge findBridge_;
    QPointer<ui::RelationshipGraphFindBar> findBar_;
    QAbstractButton* helpButton_ = nullptr;
    QPointer<QWidget> helpPopup_;
};

// Registers the host as the Links page view.
void registerLinksGraphHost();

}  // namespace tessaril::ui::canvas
