#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <optional>
#include <set>
#include <vector>

// The app's own tooltips. There is one presenter for the whole app, so at most one bubble shows; it shows
// at once when the pointer enters its control, on the requested side with an 8-pixel gap (the other side
// when it does not fit, then pushed inside the screen), and goes away on any press, key, wheel turn,
// deactivation or when a modal opens. Qt's own tooltips never show: the presenter's application event filter
// eats every QEvent::ToolTip.
//
// Scopes: an in-window modal opens a modal scope (its UUID); only tooltips of the top-most scope may show, so
// controls behind a modal stay silent. A widget's scope is the "tessaril.tooltipScope" property of its
// nearest ancestor that has one (none outside every modal). A subtree whose ancestor carries
// "tessaril.tooltipsAllowed" = false shows no tooltips. Tooltips of document content are also refused while
// any document suspension is open.
//
// Main thread only. The presenter refers to owners and windows weakly.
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

class TooltipPresenter : public QObject {
    Q_OBJECT
public:
    static TooltipPresenter& shared();

    // Shows or moves the bubble for `owner`; refused (and a bubble of the same owner hidden) when
    // canPresent fails, the text is blank, or the tooltip is document content while a suspension is open.
    void show(const QString& text, const QRect& anchorGlobal, QWidget* window, QObject* owner,
              const std::optional<QString>& scope, TooltipPlacement placement, bool documentContent = false);
    void hide();
    bool canPresent(const std::optional<QString>& scope, QWidget* window) const;

    void beginModalScope(const QString& id);
    void endModalScope(const QString& id);
    const std::vector<QString>& modalScopes() const { return modalScopes_; }
    void insertDocumentSuspension(const QString& id);
    void removeDocumentSuspension(const QString& id);
    const std::set<QString>& documentSuspensions() const { return documentSuspensions_; }
    bool showingDocumentContent() const { return showingDocumentContent_; }

    bool isShowing() const;
    QObject* owner() const { return owner_.data(); }
    QString shownText() const { return shownText_; }
    // The bubble window (created on the first show); its objectName is "tooltip.bubble".
    QWidget* bubble() const { return bubble_.data(); }

    // The usable area for bubbles when no screen is known (1440 × 900 at the origin by default).
    static QRect screenArea(const QRect& anchorGlobal, QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TooltipPresenter();
    std::vector<QString> modalScopes_;
    std::set<QString> documentSuspensions_;
    QPointer<QObject> owner_;
    QPointer<QWidget> bubble_;
    QString shownText_;
    bool showingDocumentContent_ = false;
    bool dismissOnScroll_ = true;
};

// Gives a widget the app's tooltip (updates it when it has one; a blank text removes it). The widget shows
// it while the pointer is inside; its accessible description carries the text.
void attachTooltip(QWidget* widget, const QString& text, TooltipPlacement placement);
// The text attached to a widget (empty when none).
QString attachedTooltip(const QWidget* widget);
// Switches the tooltips of a subtree on or off; off hides a bubble whose owner is inside the subtree.
void setTooltipsAllowed(QWidget* subtreeRoot, bool allowed);
bool tooltipsAllowed(const QWidget* widget);
// The scope a widget's tooltips belong to.
std::optional<QString> tooltipScope(const QWidget* widget);

}  // namespace tessaril::ui
