#pragma once

#include <QVariantAnimation>

#include <optional>
#include <string>

#include <QPointer>
#include <QWidget>

namespace tessaril {
class AppShellState;
}

// The strip across the top of the main area: back and forward, a divider, the page's actions (or the empty
// document area while a document is open), a drag region, and the global search field (or the note's
// trailing controls). While an item is open, a trailing cluster (spreadsheet layout toggle, inspector
// spacer, inspector toggle) lies over the right end. 64 pixels high, 48 while the tab strip shows; thin drag
// strips run along its top and bottom edges. Main thread only.
namespace tessaril::ui {

class ChromeButton;
class GlobalActionsView;
class WindowDragRegion;

// The top bar's thin divider: 1 × 18 at 18 % of the primary colour with 8.5 on each side (18 wide).
class TopBarDivider : public QWidget {
public:
    explicit TopBarDivider(QWidget* parent = nullptr);
    // The line stays centred in a wider frame; at opacity 0 nothing shows.
    void setOpacity(double opacity);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double opacity_ = 1;
};

class PageStateStore;

class TopBarView : public QWidget {
    Q_OBJECT
public:
    // `pageStates`, the main area's, must outlive the bar; its page actions get it.
    TopBarView(AppShellState& shell, PageStateStore& pageStates, QWidget* parent = nullptr);

    static int heightFor(bool showsTabStrip) { return showsTabStrip ? 48 : 64; }
    // The inspector width the trailing cluster lines up with: 0 when hidden, the live width while dragged,
    // else the stored width clamped to 260...520.
    double inspectorWidth() const;
    // How far the trailing cluster has moved to stand beside a shown inspector (0 hidden … 1 shown); it
    // follows the inspector's visibility over 0.2 s ease-in-out, whatever the reduce-motion setting.
    double inspectorProgress() const { return inspectorProgress_; }  // test seam
    // The cross-fade from the bar's previous controls after a note opens or closes or the item's kind changes.
    QVariantAnimation& crossFadeAnimation() { return crossFadeAnimation_; }  // test seam

    GlobalActionsView* searchField() const { return search_; }  // test seam
    void refresh();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void relayout();
    void rebuildPageActions();
    // The inspector's width were it shown: the live width while dragged, else the stored one clamped.
    double shownInspectorWidth() const;

    AppShellState& shell_;
    PageStateStore& pageStates_;
    ChromeButton* back_;
    ChromeButton* forward_;
    TopBarDivider* divider_;
    QPointer<QWidget> pageActions_;
    int pageActionsPage_ = -1;
    bool pageActionsExpanded_ = false;
    QWidget* pageActionsHost_;
    WindowDragRegion* documentArea_;
    WindowDragRegion* dragRegion_;
    GlobalActionsView* search_;
    ChromeButton* noteTrailing_;
    QWidget* overlay_;
    ChromeButton* spreadsheetToggle_;
    TopBarDivider* overlayDivider_;
    ChromeButton* itemTrailing_;
    WindowDragRegion* topStrip_;
    WindowDragRegion* bottomStrip_;
    bool relayingOut_ = false;
    double inspectorProgress_ = 0;
    bool inspectorShown_ = false;
    QVariantAnimation inspectorAnimation_;
    QWidget* crossFade_ = nullptr;
    QVariantAnimation crossFadeAnimation_;
    bool shownNote_ = false;
    std::optional<std::string> shownExtension_;
};

}  // namespace tessaril::ui
