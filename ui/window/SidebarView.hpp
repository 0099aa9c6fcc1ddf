#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "app/shell/PageRegistry.hpp"
#include "app/shell/ShellValues.hpp"
#include "platform/Clock.hpp"

namespace tessaril {
class AppShellState;
}

// The narrow column at the left edge of the window: the page items (Links, Files, Shares, Backup,
// Analytics), the vertical wordmark, the Trash item (also the drop target of trash drags) and the vault
// summary. A click or Ctrl+digit selects a page (Ctrl+1 Links, Ctrl+2 Files, Ctrl+3 Backup, Ctrl+4 Trash,
// Ctrl+5 Shares, Ctrl+6 Analytics); a double click on Links or Files clears that page's filters. 78 wide; the
// first item starts 78 pixels down, 96 while the tab strip shows. Main thread only.
class QAbstractButton;

namespace tessaril::ui {

// The two vector shapes of the sidebar, drawn on a 24 × 24 design grid that is scaled uniformly into `rect`
// and centred in it (never stretched). The analytics symbol is a ring around a small bar chart; the trash
// outline is either the can (with three inner strokes when the trash has contents) or its lid alone.
QPainterPath analyticsSidebarSymbol(const QRectF& rect);
QPainterPath trashOutline(const QRectF& rect, bool hasContents, bool lidOnly);

class SidebarItem : public QAbstractButton {
    Q_OBJECT
public:
    struct State {
        QString title;
        bool isSelected = false;
        std::optional<BackupSidebarStatus> backupStatus;
        bool isTrashEmpty = true;
        bool isBackgroundTaskActive = false;
        std::optional<double> downloadProgress;
        int sharePendingCount = 0;
        bool isTrashDragTargeted = false;
    };

    SidebarItem(AppPageID page, QWidget* parent);
    AppPageID page() const { return page_; }
    const State& state() const { return state_; }
    void setState(State state);
    std::function<void()> doubleClickAction;
    // The text the tooltip shows and the accessible name.
    QString tooltipText() const;
    QString accessibilityLabel() const;
    // How far the Trash item has turned towards a hovering trash drag (0 … 1): its scale, accent colour and
    // drop ring over 0.22 s; and how far the lid stands open, over the same 0.22 s, at once with reduce motion.
    double dropProgress() const { return drop_; }  // test seam
    double lidProgress() const { return lid_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void paintIcon(QPainter& painter, const QColor& color);
    void setTargeted(bool targeted);
    AppPageID page_;
    State state_;
    bool hovered_ = false;
    double pulse_ = 0;
    QVariantAnimation pulseAnimation_;
    double glow_ = 0;  // 1 while background work runs, fading to 0 once it stops
    QVariantAnimation glowFade_;
    double drop_ = 0, lid_ = 0;
    QVariantAnimation dropAnimation_, lidAnimation_;
};

class SidebarView : public QWidget {
    Q_OBJECT
public:
    // `clock` gives the time the share expiries are compared with; the column reads it again every 15 s
    // ("sidebar.clockTick"), so values that depend on the time refresh without any other change.
    SidebarView(AppShellState& shell, const platform::Clock& clock, QWidget* parent = nullptr);

    static constexpr int kWidth = 78;
    SidebarItem* item(AppPageID page) const;
    void refresh();
    bool isTrashDragTargeted() const { return trashTargeted_; }  // test seam

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void relayout();
    AppShellState& shell_;
    const platform::Clock& clock_;
    std::vector<SidebarItem*> items_;
    SidebarItem* trash_;
    // overview: the settings button at the foot of the column ("sidebar.vault-summary").
    QAbstractButton* settingsButton_ = nullptr;
    int topInset_ = 78;
    QVariantAnimation insetAnimation_;
    bool trashTargeted_ = false;
    QImage wordmark_;  // the vertical wordmark as last drawn
    QColor wordmarkColour_;
    QString wordmarkText_;
};

}  // namespace tessaril::ui
