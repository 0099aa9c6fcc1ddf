#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <set>
#include <vector>

// The app's own tooltips. There is one presenter for the whole app, so at most one bubble shows; it shows
// at once when the pointer enters its control, on the requested side with an 8-pixel gap (the other side
// when it does not fit, then pushed inside the screen), and goes away on any press, key, wheel turn,
// deactivation or when a modal opens. Qt's own tooltips never show: the presenter's application event filter
// eats every QEvent::ToolTip, and a widget that has only a Qt tooltip text (or a menu entry's, in a menu that
// shows them) gets that text in the app's bubble below it instead: at once when the pointer enters the
// widget, or when Qt asks (a menu's entries). An item view's items with a text of their own (Qt::ToolTipRole)
// show it below the hovered cell, at once as the pointer moves over it; the bubble belongs to the view.
//
// Scopes: an in-window modal opens a modal scope (its UUID); only tooltips of the top-most scope may show, so
// controls behind a modal stay silent. A widget's scope is the "tessaril.tooltipScope" property of its
// nearest ancestor that has one (none outside every modal). A subtree whose ancestor carries
// "tessaril.tooltipsAllowed" = false shows no tooltips. Tooltips of document content (a subtree whose
// ancestor carries "tessaril.tooltipDocumentContent" = true) are also refused while any document suspension
// is open.
//
// Main thread only. The presenter refers to owners and windows weakly.
class QAbstractItemView;
class QAction;
class QMenu;

namespace tessaril::ui {

enum class TooltipPlacement { top, bottom, left, right };

// The bubble frame for a placement beside `anchor` (Qt coordinates: y grows downwards).
QRect tooltipBubbleOrigin(TooltipPlacement placement, const QRect& anchor, const QSize& size);
// The bubble size for a text in the usable area: the text wrapped at 316 pixels, plus 44 on each axis,
// at most 360 wide, at least 44, never larger than the area.
QSize tooltipBubbleSize(const QString& text, const QSize& usableArea);
// The final frame: the placement's frame, the opposite side's when only that fits in `usable`, then pushed
// inside `usable`.
QRect tooltipFrame(TooltipPlacement placement, const QRect& anchor, const QSize& size, const QRect& usable);

// The frame of a bubble that should cover as little as possible of some rectangles (the text of the task
// items a task button's tooltip would hide): the candidates above and below `anchor` and right of
// `sideAnchor` (each on the other side when only that fits, pushed inside `visibleFrame` inset by 8), the
// first whose frame inset by 8 covers strictly less of `rectsToAvoid` than those before it. With nothing to
// avoid, the frame above `anchor`; a right-hand frame that would start inside `sideAnchor` is never taken.
QRect tooltipFrameAvoidingRects(const QSize& desired, const QRect& anchor, const QRect& visibleFrame,
                                const QRect& sideAnchor, const std::vector<QRect>& rectsToAvoid);

// What a tooltip placed by tooltipFrameAvoidingRects needs besides its anchor (global coordinates).
struct TooltipAvoidance {
    QRect sideAnchor;
    std::vector<QRect> rectsToAvoid;
};

class TooltipPresenter : public QObject {
    Q_OBJECT
public:
    static TooltipPresenter& shared();

    // Shows or moves the bubble for `owner`; refused (and a bubble of the same owner hidden) when
    // canPresent fails, the text is blank, or the tooltip is document content while a suspension is open.
    void show(const QString& text, const QRect& anchorGlobal, QWidget* window, QObject* owner,
              const std::optional<QString>& scope, TooltipPlacement placement, bool documentContent = false);
    // The same, placed by tooltipFrameAvoidingRects instead of by a side.
    void showAvoiding(const QString& text, const QRect& anchorGlobal, QWidget* window, QObject* owner,
                      const std::optional<QString>& scope, const TooltipAvoidance& avoidance,
                      bool documentContent = false);
    // The bubble for the item a menu highlights: centred below the pointer (above it when only that fits),
    // owned by the menu, refused while a modal scope is open.
    void showForMenu(const QString& text, const QPoint& pointerGlobal, QObject* menu);
    void hide();
    bool canPresent(const std::optional<QString>& scope, QWidget* window) const;

    void beginModalScope(const QString& id);
    void endModalScope(const QString& id);
    const std::vector<QString>& modalScopes() const { return modalScopes_; }
    void insertDocumentSuspension(const QString& id);
    void removeDocumentSuspension(const QString& id);
    const std::set<QString>& documentSuspensions() const { return documentSuspensions_; }  // test seam
    bool showingDocumentContent() const { return showingDocumentContent_; }  // test seam

    bool isShowing() const;
    QObject* owner() const { return owner_.data(); }
    QString shownText() const { return shownText_; }  // test seam
    // The bubble window (created on the first show); its objectName is "tooltip.bubble".
    QWidget* bubble() const { return bubble_.data(); }  // test seam

    // The usable area for bubbles when no screen is known (1440 × 900 at the origin by default).
    static QRect screenArea(const QRect& anchorGlobal, QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TooltipPresenter();
    void present(const QString& text, const QRect& anchorGlobal, QWidget* window, QObject* owner,
                 const std::optional<QString>& scope, bool documentContent,
                 const std::function<QRect(const QSize& size, const QRect& usable)>& frameFor);
    std::vector<QString> modalScopes_;
    std::set<QString> documentSuspensions_;
    QPointer<QObject> owner_;
    QPointer<QWidget> bubble_;
    QString shownText_;
    bool showingDocumentContent_ = false;
    bool dismissOnScroll_ = true;
    // The bubble shows a Qt tooltip text (a widget's toolTip(), a menu action's): it goes when its owner is left.
    bool showingQtText_ = false;
    void showQtToolTip(QWidget* widget, const QPoint& pointerGlobal, const QPoint& pointerLocal);
    // The text of the item under the pointer (its Qt::ToolTipRole), below its cell and owned by the view;
    // false (and such a bubble of the view hidden) when the item has none.
    bool showItemToolTip(QAbstractItemView* view, const QPoint& pointerLocal);
};

// Gives a widget the app's tooltip (updates it when it has one; a blank text removes it). The widget shows
// it while the pointer is inside; its accessible description carries the text.
void attachTooltip(QWidget* widget, const QString& text, TooltipPlacement placement);
// The same, placed by tooltipFrameAvoidingRects with what `avoidance` gives at the time it shows; by
// `placement` when that gives nothing to avoid.
void attachTooltip(QWidget* widget, const QString& text, TooltipPlacement placement,
                   std::function<TooltipAvoidance()> avoidance);
// The text attached to a widget (empty when none).
QString attachedTooltip(const QWidget* widget);
// Menu entries with the app's tooltip: the text is stored on the action (its Qt tooltip stays empty) and
// shown while the menu highlights the entry; the menu must be made ready once with followMenuTooltips.
void setMenuItemTooltip(QAction* action, const QString& text);
QString menuItemTooltip(const QAction* action);
void followMenuTooltips(QMenu* menu);
// Switches the tooltips of a subtree on or off; off hides a bubble whose owner is inside the subtree.
void setTooltipsAllowed(QWidget* subtreeRoot, bool allowed);
bool tooltipsAllowed(const QWidget* widget);
// The scope a widget's tooltips belong to.
std::optional<QString> tooltipScope(const QWidget* widget);
// Marks a subtree as document content (a note's text view and the controls over its images): its tooltips
// are refused while any document suspension is open, and one that shows goes when a suspension opens.
void setTooltipDocumentContent(QWidget* subtreeRoot, bool isDocumentContent);
bool isTooltipDocumentContent(const QWidget* widget);

}  // namespace tessaril::ui
