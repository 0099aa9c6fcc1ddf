#pragma once

#include <QWidget>

#include <string>
#include <vector>

#include "vault/Records.hpp"

namespace tessaril {
class AppShellState;
}

// The overview page's "标签" section: every tag of the vault as a tile with its name and how many items carry
// it, most used first (ties keep the shell's order); a click on a used tag shows the Files page at "inbox"
// filtered to it. Rebuilt when `allTags`, the language or the appearance changed. Main thread only.
namespace tessaril::ui {

class AdaptiveGridLayout;

namespace overview {
// The tags in their shown order: by usage count, highest first, stable.
std::vector<VaultTag> tagsInOverviewOrder(const std::vector<VaultTag>& tags);
// The hover colour of the page's rows and tag tiles: grey 0.93 in light, the primary colour at 18 % in dark.
QColor analyticsHoverColour();
}  // namespace overview

// A tag tile with its own hover state; only an interactive tile highlights, changes the cursor and clicks.
class AnalyticsTagTile final : public QWidget {
    Q_OBJECT
public:
    AnalyticsTagTile(const VaultTag& tag, QWidget* parent = nullptr);
    bool isInteractive() const { return interactive_; }  // test seam
    bool isHovered() const { return hovered_; }  // test seam

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool interactive_;
    bool hovered_ = false;
};

class TagOverviewSection final : public QWidget {
    Q_OBJECT
public:
    explicit TagOverviewSection(AppShellState& shell, QWidget* parent = nullptr);
    void render();

private:
    AppShellState& shell_;
    // What the tiles were built from: they are built again only when it changes, not on every redraw of the page.
    std::vector<VaultTag> renderedTags_;
    std::string renderedLook_;
    bool rendered_ = false;
};

}  // namespace tessaril::ui
