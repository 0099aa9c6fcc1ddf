#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <optional>

#include "ui/detail/DocumentContentFindBar.hpp"
#include "vault/Records.hpp"

class QWheelEvent;

namespace tessaril {
class AppShellState;
}

// The layout around a document's content, shared by the item detail page and the note editor: the content
// with the find bar over its top, the previous/next edges over its sides and the floating read-aloud
// controls over its bottom, the inspector column at the
// trailing edge with its resize handle, the back-swipe indicator at the leading edge. The inspector is
// 260...520 wide ("itemDetailInspectorWidth", 301 by default; the live width of a running drag is used as is).
// Shown or hidden, it moves in from (out to) the trailing edge while it fades, 0.2 s ease-in-out, the content
// taking the width the column frees; at once under reduce motion or while the layout is not on screen.
// A two-finger swipe to the right on a touchpad, over the layout or the 64-high strip of the top bar right
// above it, in the active window, goes back: finger travel ÷ a third of the width is the
// progress; releasing above 0.5 goes back. Main thread only.
class QNativeGestureEvent;

namespace tessaril::ui {

class DocumentContentFindBar;
class DocumentInspectorView;
class FloatingSpeechControls;

// The back swipe's rules, apart from the widgets. `dx`, `dy` are pixel deltas (positive: content moves
// right/down); `inverted` is natural scrolling.
namespace detail_swipe {
// Whether a delta of a starting swipe is a movement of the fingers to the right, mostly sideways.
bool startsBackSwipe(double dx, double dy, bool inverted);
// The finger travel a delta adds (rightwards positive).
double fingerTravel(double dx, bool inverted);
// The Markdown extensions over which no swipe starts.
bool blocksSwipe(const std::string& fileExtension);
// Whether a system swipe gesture with this delta goes back: leftwards and more sideways than up or down.
bool swipeGestureGoesBack(double dx, double dy);
// The indicator's return to rest: a spring (response 0.28 s, damping 0.84) from `from` towards 0, never
// below 0; and how long it runs.
double returnProgress(double from, double seconds);
double returnSeconds();
}  // namespace detail_swipe

// Clamps a stored inspector width to 260...520 (301 when not finite).
double clampedInspectorWidth(double width);

class DocumentDetailLayout : public QWidget {
    Q_OBJECT
public:
    DocumentDetailLayout(AppShellState& shell, VaultItem item, QWidget* content, QWidget* parent = nullptr);
    ~DocumentDetailLayout() override;

    void setItem(VaultItem item);
    const VaultItem& item() const { return item_; }  // test seam
    QWidget* content() const { return content_; }
    // Replaces the content (the old one is deleted).
    void setContent(QWidget* content);
    DocumentInspectorView* inspector() const { return inspector_; }  // test seam
    DocumentContentFindBar* findBar() const { return findBar_.data(); }  // test seam
    bool isFindPresented() const { return findBar_ != nullptr; }  // test seam
    // `animated`: the bar moves up out of view while it fades (the layout going away closes it at once).
    void closeFind(bool animated = true);
    // How far the find bar has come down into view, 0 … 1 (it moves in from the top with a fade, 0.18 s).
    double findPresentation() const { return findPresentation_; }  // test seam
    const QVariantAnimation& findMotion() const { return findMotion_; }  // test seam
    // The bar still moving out after a close (no longer the find bar; nullptr once gone).
    QWidget* leavingFindBar() const { return leavingFindBar_.data(); }  // test seam

    double storedInspectorWidth() const;
    double inspectorWidth() const;
    // How far the inspector column has come in, 0 (gone) … 1 (at rest beside the content).
    double inspectorPresentation() const { return inspectorPresentation_; }  // test seam
    double backSwipeProgress() const { return backSwipeProgress_; }  // test seam
    bool isTrackingSwipe() const { return tracking_; }  // test seam
    std::optional<int> hoveredSequenceEdge() const { return hoveredEdge_; }  // test seam
    bool showsSequenceControls() const;
    QAbstractButton* sequenceButton(int direction) const { return direction < 0 ? previous_ : next_; }
    QWidget* swipeIndicator() const { return indicator_; }  // test seam
    // The read-aloud controls over the bottom of the content (none while no read-aloud client is registered);
    // presented while the inspector is hidden and the shown document is being read.
    FloatingSpeechControls* floatingSpeechControls() const { return floating_; }  // test seam

    // The resize handle's drag: start, a horizontal translation, end.
    void dragInspector(double translation);
    void endInspectorDrag();

    // A touchpad wheel event over the layout (the application filter hands them in).
    bool handleWheel(QWheelEvent* event, QWidget* under);
    bool handleSwipeGesture(QNativeGestureEvent* event, QWidget* under);
    // Whether a swipe may start now: the window active with nothing modal over it, an item shown, no meaning
    // editor, no Markdown file.
    bool swipeAllowedNow() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void published(const QString& name);
    void relayout();
    void openFind();
    void setBackSwipeProgress(double progress);
    void endSwipe();
    bool isSwipeLocationAllowed(QWidget* under, QPoint position) const;
    void setHoveredEdge(int direction, bool inside);
    void syncSequenceButtons();
    void makeFloatingSpeechControls();
    // `place`: where the inspector's read-aloud controls stand, as the floating ones come from or go to it.
    void syncFloatingSpeechControls(int contentWidth, std::optional<QRect> place = std::nullopt);
    // `columnX`: as if the column stood at that x (its resting place while it is still coming in).
    std::optional<QRect> inspectorSpeechControlsRect(std::optional<int> columnX = std::nullopt) const;

    AppShellState& shell_;
    VaultItem item_;
    QPointer<QWidget> content_;
    DocumentInspectorView* inspector_;
    QWidget* handle_;
    QWidget* indicator_;
    QWidget* previousEdge_;
    QWidget* nextEdge_;
    QAbstractButton* previous_;
    QAbstractButton* next_;
    QPointer<DocumentContentFindBar> findBar_;
    FloatingSpeechControls* floating_ = nullptr;
    std::optional<double> dragStartWidth_;
    std::optional<int> hoveredEdge_;
    double backSwipeProgress_ = 0;
    bool tracking_ = false;
    double travel_ = 0;
    QTimer swipeEndTimer_;
    QVariantAnimation swipeReset_;
    double swipeResetFrom_ = 0;
    QPointer<DocumentContentFindBar> leavingFindBar_;
    double findPresentation_ = 0;
    QVariantAnimation findMotion_;
    void placeFindBar(QWidget* bar, int contentWidth);
    void moveFindBar(double target);
    // Starts the column towards the shell's `isDocumentInspectorVisible` from where it stands.
    void moveInspector();
    // The width the column takes from the content at its present stage.
    int presentedInspectorWidth() const;
    bool inspectorShown_ = false;
    double inspectorPresentation_ = 0;
    QVariantAnimation inspectorMotion_;
};

}  // namespace tessaril::ui
