#pragma once

#include <QWidget>

#include <memory>

namespace tessaril {
class AppShellState;
}

// A plain host for the graph canvas in the Links page slot until the Links page itself lands: the shell's
// items, manual links and saved node positions go into the scene once the graph data is loaded, and the
// positions the scene reports (after a layout or a drag) go through the shell's layout step. No drawers,
// find bar or page commands yet. Main thread.
namespace tessaril::ui::canvas {

class GraphView;
class RelationshipScene;

class LinksGraphHost final : public QWidget {
    Q_OBJECT
public:
    LinksGraphHost(AppShellState& shell, QWidget* parent = nullptr);
    ~LinksGraphHost() override;
    GraphView& view() const { return *view_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void feed();
    void feedGroups();

    AppShellState& shell_;
    std::unique_ptr<RelationshipScene> scene_;
    std::unique_ptr<GraphView> view_;
};

// Registers the host as the Links page view.
void registerLinksGraphHost();

}  // namespace tessaril::ui::canvas
