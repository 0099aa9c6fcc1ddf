/*
 * Arranges a document's content, inspector column, find bar, previous and next buttons, floating
 * read-aloud controls and back-swipe indicator by hand, without a Qt layout. Shell signals,
 * animations and pointer input change a few values, such as how far the inspector or the find bar
 * is in and how far a swipe has come, and relayout() turns them into geometry, visibility and
 * stacking order. Wheel events arrive through an application-wide event filter, which starts a
 * swipe, tracks it and ends it in endSwipe(). Navigation and the inspector's visibility belong to
 * the shell; this code asks for the first and follows the second.
 */
#include "ui/detail/DocumentDetailLayout.hpp"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"
#include "ui/detail/DetailSpeechControls.hpp"
#include "ui/detail/DetailText.hpp"
#include "ui/detail/DocumentContentFindBar.hpp"
#include "ui/detail/DocumentInspectorView.hpp"
#include "ui/detail/PreviewRegistry.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/BackSwipeGuard.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui {

namespace {

// Both limits hold for stored widths and for a drag; the default of 301 lies between them.
constexpr double kMinimumInspector = 260;
constexpr double kMaximumInspector = 520;
// The edge column leaves 4 on each side of the button widget, which is 44 + 2 * 6 = 56 wide.
constexpr int kEdgeWidth = 64;
constexpr int kTopBarStrip = 64;  // the strip above the layout where a back swipe may start
constexpr int kIndicatorWidth = 54;
constexpr int kIndicatorHeight = 92;
constexpr int kSequenceButtonWidth = 44;
constexpr int kSequenceButtonHeight = 56;
// Just enough for the button's shadow, whose widest layer reaches 4 outwards and is moved 2 down,
// so 6 at the bottom.
constexpr int kSequenceShadowRoom = 6;

constexpr int kInspectorMotionMilliseconds = 200;

QEasingCurve easeInOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // A Bézier spline for QEasingCurve has to end at (1, 1), which is the last point of this
    // single segment.
    curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

std::string lowered(std::string text) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
    // for bytes outside ASCII.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The grip on the inspector's left edge. It measures in global coordinates because it moves along
// with the column during the drag; local positions would shift under the pointer.
class ResizeHandle final : public QWidget {
public:
    explicit ResizeHandle(DocumentDetailLayout* layout) : QWidget(layout), layout_(layout) {
        setObjectName("item.inspector.resize-handle");
        retranslateOnLanguageChange(this, [this] { setAccessibleName(detailText("调整信息栏宽度")); });
        setCursor(Qt::SizeHorCursor);
    }
    // The line fades with the column it lies on.
    void setOpacity(double opacity) {
        // relayout() calls this on every pass, so an unchanged value must not cause a repaint.
        if (opacity == opacity_) return;
        opacity_ = opacity;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setOpacity(opacity_);
        // The handle is 12 wide and starts 6 left of the column, so this line at x 6 falls on the
        // column's first pixel.
        painter.fillRect(QRect(width() / 2, 0, 1, height()), palette::withOpacity(palette::primaryText(), 0.13));
    }
    void mousePressEvent(QMouseEvent* event) override { start_ = event->globalPosition().x(); }
    void mouseMoveEvent(QMouseEvent* event) override {
        // A start position exists only between press and release. The distance is counted from the
        // press, not from the last move, so rounding does not add up.
        if (start_) layout_->dragInspector(event->globalPosition().x() - *start_);
    }
    void mouseReleaseEvent(QMouseEvent*) override {
        start_.reset();
        layout_->endInspectorDrag();
    }

private:
    DocumentDetailLayout* layout_;
    std::optional<double> start_;
    double opacity_ = 1;
};

// A previous or next button that paints itself only while shown. The flag leaves the widget's
// geometry and visibility alone; syncSequenceButtons() sets it together with the enabled state.
class SequenceButton final : public QAbstractButton {
public:
    SequenceButton(int direction, QWidget* parent) : QAbstractButton(parent), direction_(direction) {
        setObjectName(direction < 0 ? "detail.previous" : "detail.next");
        const QString label = detailText(direction < 0 ? "上一个预览文件" : "下一个预览文件");
        setAccessibleName(label);
        attachTooltip(this, label, TooltipPlacement::bottom);
        // The 44 × 56 button and, around it, room for its shadow (8 of blur, 2 down).
        setFixedSize(kSequenceButtonWidth + 2 * kSequenceShadowRoom, kSequenceButtonHeight + 2 * kSequenceShadowRoom);
    }
    // The button proper, without the shadow's room.
    QRect buttonRect() const {
        return rect().adjusted(kSequenceShadowRoom, kSequenceShadowRoom, -kSequenceShadowRoom, -kSequenceShadowRoom);
    }
    void setShown(bool shown) {
        shown_ = shown;
        update();
    }
    bool isShown() const { return shown_; }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!shown_) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box(buttonRect());
        // Four layers reaching 4, 3, 2 and 1 outwards, each with alpha 7 (0.12 * 255 / 4 = 7.65,
        // cut off). Where they overlap they add up, which makes the shadow denser near the button.
        for (int step = 8; step > 0; step -= 2) {
            const QPainterPath shade = continuousRoundedRect(
                box.translated(0, 2).adjusted(-step / 2.0, -step / 2.0, step / 2.0, step / 2.0), 12 + step / 2.0);
            painter.fillPath(shade, QColor(0, 0, 0, int(0.12 * 255 / 4)));
        }
        painter.fillPath(continuousRoundedRect(box, 12), palette::withOpacity(palette::themeChromeColor(), 0.82));
        Symbols::paint(painter, box, direction_ < 0 ? "chevron.left" : "chevron.right", 19,
                       palette::withOpacity(palette::primaryText(), 0.62), 2.6);
    }

    // Only the button proper takes clicks, not the room of its shadow.
    bool hitButton(const QPoint& position) const override { return buttonRect().contains(position); }

private:
    int direction_;
    bool shown_ = false;
};

// The hover column at one side of the content. The button is its child, and Qt sends no leave
// event to a parent when the pointer moves onto a child, so the button stays shown while the
// pointer is on it.
class SequenceEdge final : public QWidget {
public:
    SequenceEdge(int direction, std::function<void(int, bool)> onHover, QWidget* parent)
        : QWidget(parent), direction_(direction), onHover_(std::move(onHover)) {
        setObjectName(direction < 0 ? "detail.previous.edge" : "detail.next.edge");
        setAttribute(Qt::WA_Hover);
        button = new SequenceButton(direction, this);
    }
    SequenceButton* button;

protected:
    void enterEvent(QEnterEvent*) override { onHover_(direction_, true); }
    void leaveEvent(QEvent*) override { onHover_(direction_, false); }
    void resizeEvent(QResizeEvent*) override {
        // Centred in the column; the shadow's room lies outside the column's middle.
        button->move((kEdgeWidth - button->width()) / 2, (height() - button->height()) / 2);
    }

private:
    int direction_;
    std::function<void(int, bool)> onHover_;
};

// The arrow tab that follows a back swipe. It lets mouse events through, so it does not get
// between the pointer and the content; relayout() slides it in from beyond the left edge.
class BackSwipeIndicator final : public QWidget {
public:
    explicit BackSwipeIndicator(QWidget* parent) : QWidget(parent) {
        setObjectName("detail.backSwipeIndicator");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(kIndicatorWidth, kIndicatorHeight);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF r(rect());
        // Square on the leading edge, continuous corners of 18 on the side that slides in.
        painter.fillPath(continuousRoundedRect(r, CornerRadii{0, 18, 18, 0}), palette::accent());
        Symbols::paint(painter, r, "arrow.left", 24, Qt::white, 2.8);
    }
};

}  // namespace

namespace detail_swipe {

// The sideways part must exceed both 0.6 and 1.25 times the vertical part, and the fingers must
// move right. With an inverted delta of dx 10, dy 7 passes (8.75) while dy 8 does not, because 10
// is not greater than 10.
bool startsBackSwipe(double dx, double dy, bool inverted) {
    const double vertical = 1.25 * std::abs(dy);
    const bool sideways = vertical >= 0.6 ? std::abs(dx) > vertical : std::abs(dx) > 0.6;
    if (!sideways) return false;
    return fingerTravel(dx, inverted) > 0;
}

// Qt's pixel delta is positive when the content moves right; with natural scrolling that is the fingers'
// own direction, without it the opposite.
double fingerTravel(double dx, bool inverted) { return inverted ? dx : -dx; }

// Expects the extension without its dot and ignores case, so "MD" blocks as "md" does.
bool blocksSwipe(const std::string& fileExtension) {
    static const std::set<std::string> markdown{"md", "markdown", "mdown", "mkd"};
    return markdown.count(lowered(fileExtension)) > 0;
}

// Here a negative dx means back, the opposite sign to fingerTravel(). A movement as tall as it is
// wide is refused.
bool swipeGestureGoesBack(double dx, double dy) { return dx < 0 && std::abs(dx) > std::abs(dy); }

namespace {
constexpr SpringMotion kReturnSpring{0.28, 0.84};
}

// Runs from the starting progress down to 0 as the spring goes from 0 to 1: from 0.4 with the
// spring at 0.75, 0.1 is left. A spring that overshoots 1 would give a negative value, hence the
// floor, and from the settling time on the result is exactly 0.
double returnProgress(double from, double seconds) {
    if (seconds >= returnSeconds()) return 0;
    return std::max(0.0, from * (1 - kReturnSpring.progress(seconds)));
}

double returnSeconds() { return kReturnSpring.settleSeconds(); }

}  // namespace detail_swipe

double clampedInspectorWidth(double width) {
    // std::clamp would hand NaN straight back, and an infinite width says nothing useful, so both
    // become the default. Finite values go to the nearest limit: 100 gives 260 and 900 gives 520.
    if (!std::isfinite(width)) return 301;
    return std::clamp(width, kMinimumInspector, kMaximumInspector);
}

DocumentDetailLayout::DocumentDetailLayout(AppShellState& shell, VaultItem item, QWidget* content, QWidget* parent)
    : QWidget(parent), shell_(shell), item_(std::move(item)) {
    setObjectName("document.detail.layout");
    content_ = content;
    // The content may be null; each later use checks for that.
    if (content_) content_->setParent(this);
    // Takes item_, since the parameter has already been moved from.
    inspector_ = new DocumentInspectorView(shell_, item_, inspectorWidth(), this);
    handle_ = new ResizeHandle(this);
    auto hover = [this](int direction, bool inside) { setHoveredEdge(direction, inside); };
    auto* previousEdge = new SequenceEdge(-1, hover, this);
    auto* nextEdge = new SequenceEdge(+1, hover, this);
    previousEdge_ = previousEdge;
    nextEdge_ = nextEdge;
    previous_ = previousEdge->button;
    next_ = nextEdge->button;
    connect(previous_, &QAbstractButton::clicked, this, [this] { shell_.openAdjacentItem(-1); });
    connect(next_, &QAbstractButton::clicked, this, [this] { shell_.openAdjacentItem(+1); });
    indicator_ = new BackSwipeIndicator(this);
    indicator_->setAccessibleName(QString());

    // Each tracked wheel event restarts this timer, so a swipe ends 150 ms after the last one even
    // if no ScrollEnd arrives.
    swipeEndTimer_.setSingleShot(true);
    swipeEndTimer_.setInterval(150);
    connect(&swipeEndTimer_, &QTimer::timeout, this, &DocumentDetailLayout::endSwipe);
    findMotion_.setDuration(180);
    findMotion_.setEasingCurve(easeOutCurve());
    // A value of 0 puts the find bar just above the content's top edge and 1 puts it in place.
    connect(&findMotion_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        findPresentation_ = value.toDouble();
        relayout();
    });
    // Runs when the motion reaches its end, not when stop() cuts it short. Code that stops it
    // early has to deal with a leaving bar itself, as openFind() does.
    connect(&findMotion_, &QVariantAnimation::finished, this, [this] {
        if (findPresentation_ <= 0 && leavingFindBar_) {
            leavingFindBar_->deleteLater();
            leavingFindBar_ = nullptr;
        }
        // Fully in: the bar paints directly again.
        if (findPresentation_ >= 1 && findBar_) findBar_->setGraphicsEffect(nullptr);
    });
    // The column starts at rest in the shell's current state, so a new layout does not animate it
    // in.
    inspectorShown_ = shell_.isDocumentInspectorVisible();
    inspectorPresentation_ = inspectorShown_ ? 1 : 0;
    inspectorMotion_.setParent(this);
    inspectorMotion_.setObjectName(QStringLiteral("detail.inspector.motion"));
    inspectorMotion_.setDuration(kInspectorMotionMilliseconds);
    inspectorMotion_.setEasingCurve(easeInOut());
    connect(&inspectorMotion_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        inspectorPresentation_ = value.toDouble();
        relayout();
    });
    // At rest: the column paints directly again, or is hidden once out.
    connect(&inspectorMotion_, &QVariantAnimation::finished, this, [this] { relayout(); });
    // The animation runs the spring's time; each value is the spring's position from where the swipe let go.
    swipeReset_.setDuration(int(std::ceil(detail_swipe::returnSeconds() * 1000)));
    // The animated value is elapsed seconds, not a position, so the easing must stay linear;
    // returnProgress() gives the motion its shape.
    swipeReset_.setStartValue(0.0);
    swipeReset_.setEndValue(detail_swipe::returnSeconds());
    connect(&swipeReset_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        setBackSwipeProgress(detail_swipe::returnProgress(swipeResetFrom_, value.toDouble()));
    });

    connect(&shell_, &AppShellState::published, this, &DocumentDetailLayout::published);
    // The reader's changes reach the shell as the tabs' audio changing; only the floating controls follow them.
    connect(&shell_, &AppShellState::documentTabAudioChanged, this, [this] {
        syncFloatingSpeechControls(std::max(0, width() - presentedInspectorWidth()));
    });
    makeFloatingSpeechControls();
    // Wheel events go to the widget under the pointer, which may be deep in the content or in the
    // bar above the layout, so the filter sits on the application. The destructor takes it off
    // again.
    qApp->installEventFilter(this);
    syncSequenceButtons();
    relayout();
}

// The controls are built for one item, so a change of item replaces them. Without speech controls
// floating_ stays null, which its users check for.
void DocumentDetailLayout::makeFloatingSpeechControls() {
    delete floating_;
    floating_ = nullptr;
    if (!hasDetailSpeechControls()) return;
    floating_ = new FloatingSpeechControls(makeDetailSpeechControls(shell_, item_, false, nullptr), this);
}

void DocumentDetailLayout::syncFloatingSpeechControls(int contentWidth, std::optional<QRect> place) {
    if (!floating_) return;
    floating_->place(QRect(0, 0, contentWidth, height()));
    // The floating controls stand in for the inspector's own: they show while the inspector is
    // hidden and the document on show is the one being read.
    floating_->setPresented(!shell_.isDocumentInspectorVisible() && readsShownDocument(shell_), place);
}

// Gives the rectangle of the inspector's read-aloud strip in this widget's coordinates, or nothing
// if the strip is missing, hidden or scrolled out of view. With columnX it answers for a column at
// that x: if the inspector is at 900 now and will rest at 699, both rectangles move by -201.
std::optional<QRect> DocumentDetailLayout::inspectorSpeechControlsRect(std::optional<int> columnX) const {
    QWidget* strip = inspector_->speechControls();
    if (!inspector_->isVisible() || !strip || !strip->isVisible()) return std::nullopt;
    const QPoint shift(columnX ? *columnX - inspector_->x() : 0, 0);
    const QRect rect(strip->mapTo(this, QPoint(0, 0)) + shift, strip->size());
    const QRect viewport(inspector_->viewport()->mapTo(this, QPoint(0, 0)) + shift, inspector_->viewport()->size());
    // Scrolled out of the column: the floating controls come and go by the bottom edge.
    if (!viewport.intersects(rect)) return std::nullopt;
    return rect;
}

DocumentDetailLayout::~DocumentDetailLayout() {
    // The filter and the motions go first, so that no event or animation step reaches relayout()
    // during destruction. The find bar is closed without animation, as nothing would be left to
    // finish it, and this also clears the shell's shared find state.
    qApp->removeEventFilter(this);
    findMotion_.stop();
    inspectorMotion_.stop();
    if (findBar_) closeFind(false);
}

void DocumentDetailLayout::setItem(VaultItem item) {
    // Compared before the move below takes the parameter's contents. New data for the same item
    // keeps an open find bar and the speech controls; another item closes the one and rebuilds the
    // other from the new item_.
    const bool changed = item.id != item_.id;
    item_ = std::move(item);
    if (changed) {
        closeFind();
        makeFloatingSpeechControls();
    }
    inspector_->setItem(item_);
    syncSequenceButtons();
    relayout();
}

void DocumentDetailLayout::setContent(QWidget* content) {
    // This must come before the delete, or setting the same widget again would destroy it. The
    // layout owns its content: the old widget is deleted here, and null leaves the area empty.
    if (content_ == content) return;
    delete content_.data();
    content_ = content;
    if (content_) {
        content_->setParent(this);
        // A widget that gets a new parent is hidden by Qt until it is shown.
        content_->show();
    }
    relayout();
}

// The raw setting, which may lie outside the limits; the callers clamp it.
double DocumentDetailLayout::storedInspectorWidth() const {
    return platform::SettingsStore::standard()->number("itemDetailInspectorWidth").value_or(301);
}

// While a drag is on, its live width wins; dragInspector() has already clamped it.
double DocumentDetailLayout::inspectorWidth() const {
    if (const auto live = shell_.documentInspectorLiveWidth()) return *live;
    return clampedInspectorWidth(storedInspectorWidth());
}

// The width the content gives up at this point of the motion: 301 at half way is 150.5, rounded to
// 151.
int DocumentDetailLayout::presentedInspectorWidth() const {
    return int(std::lround(inspectorWidth() * std::clamp(inspectorPresentation_, 0.0, 1.0)));
}

// Starts the column's motion when the visibility differs from the last one acted on, so a repeated
// signal does not restart it. When the layout is hidden or motion is reduced, the end value is set
// at once, and the relayout() that follows in published() applies it.
void DocumentDetailLayout::moveInspector() {
    const bool shown = shell_.isDocumentInspectorVisible();
    if (shown == inspectorShown_) return;
    inspectorShown_ = shown;
    inspectorMotion_.stop();
    const double target = shown ? 1 : 0;
    if (!isVisible() || AccessibilityPrefs::shared().reduceMotion()) {
        inspectorPresentation_ = target;
        return;
    }
    // From wherever it stands, so that a toggle in the middle turns it back.
    inspectorMotion_.setStartValue(inspectorPresentation_);
    inspectorMotion_.setEndValue(target);
    inspectorMotion_.start();
}

void DocumentDetailLayout::dragInspector(double translation) {
    // The starting width is taken at the first move and kept until the drag ends. The column is on
    // the right, so moving left widens it: 301 with a translation of -50 gives 351.
    if (!dragStartWidth_) dragStartWidth_ = clampedInspectorWidth(storedInspectorWidth());
    shell_.documentInspectorLiveWidth = std::clamp(*dragStartWidth_ - translation, kMinimumInspector, kMaximumInspector);
}

// The width is saved before the live value is cleared; the other way round, inspectorWidth() would
// fall back to the old setting for a moment. A click without a move ends here too and saves the
// width already in use.
void DocumentDetailLayout::endInspectorDrag() {
    const double final = shell_.documentInspectorLiveWidth().value_or(inspectorWidth());
    platform::SettingsStore::standard()->set("itemDetailInspectorWidth", final);
    shell_.documentInspectorLiveWidth = std::nullopt;
    dragStartWidth_.reset();
    relayout();
}

void DocumentDetailLayout::published(const QString& name) {
    if (name == "isDocumentInspectorVisible" || name == "documentInspectorLiveWidth" || name == "detailFileURL") {
        // The motion has to be set up first, so that the relayout() after it works with the new
        // state.
        if (name == "isDocumentInspectorVisible") moveInspector();
        relayout();
    } else if (name == "documentFindRequestID") {
        // A find request concerns this layout only if its item is the shell's active note or
        // active item; either may be absent.
        const auto& note = shell_.activeNote();
        const auto& active = shell_.activeItem();
        if ((note && note->id == item_.id) || (active && active->id == item_.id)) openFind();
    } else if (name == "detailNavigationIDs" || name == "items" || name == "activeItem" || name == "isOpeningDetailItem") {
        syncSequenceButtons();
    }
}

void DocumentDetailLayout::openFind() {
    if (findBar_) {
        findBar_->setFocusRequestID(shell_.documentFindRequestID());
        return;
    }
    // A bar still leaving gives way to the new one.
    if (leavingFindBar_) {
        // stop() does not emit finished, so the old bar is deleted here. Resetting the
        // presentation to 0 lets the new bar come in from the top instead of from where the old
        // one was.
        findMotion_.stop();
        delete leavingFindBar_.data();
        findPresentation_ = 0;
    }
    findBar_ = new DocumentContentFindBar(shell_.documentFind(), shell_.documentFindRequestID(), [this] { closeFind(); }, this);
    // The effect carries the fade; it is removed once the bar is fully in.
    findBar_->setGraphicsEffect(new QGraphicsOpacityEffect(findBar_));
    findBar_->show();
    moveFindBar(1);
}

void DocumentDetailLayout::closeFind(bool animated) {
    if (findBar_) {
        DocumentContentFindBar* bar = findBar_;
        // Let go of first, so that a find request during the exit builds a new bar instead of
        // focusing the leaving one.
        findBar_ = nullptr;
        if (animated) {
            // Out the way it came; it is no longer the find bar and takes no input meanwhile.
            bar->setObjectName("documentContentFindBar.leaving");
            bar->setEnabled(false);
            // A bar that was fully in has lost its effect, while one closed on its way in still
            // has it.
            if (!bar->graphicsEffect()) bar->setGraphicsEffect(new QGraphicsOpacityEffect(bar));
            leavingFindBar_ = bar;
            moveFindBar(0);
        } else {
            bar->hide();
            bar->deleteLater();
            findPresentation_ = 0;
        }
    }
    // Done even when no bar is open, so highlights and query are cleared in either case.
    shell_.documentFind().clearHighlights();
    shell_.documentFind().query = QString();
}

void DocumentDetailLayout::moveFindBar(double target) {
    findMotion_.stop();
    // Starts from the current position, so closing a bar that is half in turns it back without a
    // jump. The relayout() below places the bar before the first step of the animation.
    findMotion_.setStartValue(findPresentation_);
    findMotion_.setEndValue(target);
    findMotion_.start();
    relayout();
}

void DocumentDetailLayout::placeFindBar(QWidget* bar, int contentWidth) {
    const QSize hint = bar->sizeHint();
    // The hint includes 20 of shadow room, so the visible bar keeps 16 free on each side: a
    // content width of 400 gives 388, of which 368 are visible. With enough room the hint's full
    // width is used.
    const int barWidth = std::min(hint.width(), std::max(0, contentWidth - 2 * 16 + 20));
    const int top = lowered(item_.fileExtension) == "md" ? 43 : 0;
    // From above the content's top edge down to its place, fading in.
    const int y = top - int(std::lround((1 - findPresentation_) * (top + hint.height())));
    bar->setGeometry((contentWidth - barWidth) / 2, y, barWidth, hint.height());
    if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(bar->graphicsEffect())) fade->setOpacity(findPresentation_);
    bar->raise();
}

// Extensions are compared in lower case; an unknown or empty one shows the controls.
bool DocumentDetailLayout::showsSequenceControls() const {
    static const std::set<std::string> hidden{"md", "pdf", "doc", "docx", "odt", "pages", "xls", "xlsx",
                                              "numbers", "ppt", "pptx", "odp", "key"};
    return !hidden.count(lowered(item_.fileExtension));
}

void DocumentDetailLayout::setHoveredEdge(int direction, bool inside) {
    if (inside) {
        hoveredEdge_ = direction;
    } else if (hoveredEdge_ == direction) {
        // Cleared only by the edge that is still current, so a late leave from one edge does not
        // undo the enter of the other.
        hoveredEdge_.reset();
    }
    syncSequenceButtons();
}

void DocumentDetailLayout::syncSequenceButtons() {
    for (int direction : {-1, +1}) {
        auto* button = static_cast<SequenceButton*>(sequenceButton(direction));
        // Without a neighbour in that direction the button is disabled and stays unpainted even
        // under the pointer.
        const bool enabled = shell_.adjacentItem(direction).has_value();
        button->setEnabled(enabled);
        button->setShown(enabled && hoveredEdge_ == direction);
    }
}

void DocumentDetailLayout::relayout() {
    // The strip of a leaving inspector is measured before anything below moves or hides the
    // column, since its rectangle depends on where the column is now.
    const bool inspectorShown = shell_.isDocumentInspectorVisible();
    // The inspector's read-aloud controls as the inspector goes: the floating ones come from there.
    const std::optional<QRect> leaving = inspectorShown ? std::nullopt : inspectorSpeechControlsRect();
    // The column keeps its full width and slides past the right edge instead of being squeezed. In
    // a layout 1000 wide with a width of 301, half way in gives the content 849 and puts the
    // column at x 849, with 151 of it visible.
    const int inspector = int(std::lround(inspectorWidth()));
    // The column lies just after the content, which gives up (takes back) the width the column covers.
    const int contentWidth = std::max(0, width() - presentedInspectorWidth());
    if (content_) content_->setGeometry(0, 0, contentWidth, height());
    // The column stays visible on its way out until nothing of it is left; at rest, fully in, it
    // no longer counts as moving.
    const bool column = inspectorShown || inspectorPresentation_ > 0;
    const bool moving = column && inspectorPresentation_ < 1;
    inspector_->setVisible(column);
    handle_->setVisible(column);
    // A column on its way out takes no clicks.
    inspector_->setAttribute(Qt::WA_TransparentForMouseEvents, !inspectorShown);
    handle_->setAttribute(Qt::WA_TransparentForMouseEvents, !inspectorShown);
    if (column) {
        inspector_->setGeometry(contentWidth, 0, inspector, height());
        inspector_->setInspectorWidth(inspector);
        handle_->setGeometry(contentWidth - 6, 0, 12, height());
    }
    // The fade is drawn through an effect only while the column moves.
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(inspector_->graphicsEffect());
    // One effect is kept for the whole motion. The inspector owns it, and setting null afterwards
    // deletes it.
    if (moving) {
        if (!fade) {
            fade = new QGraphicsOpacityEffect(inspector_);
            inspector_->setGraphicsEffect(fade);
        }
        fade->setOpacity(std::clamp(inspectorPresentation_, 0.0, 1.0));
    } else if (fade) {
        inspector_->setGraphicsEffect(nullptr);
    }
    // An opaque column keeps the layout from painting beneath it, which a fading column would let through
    // (it shows grey): while it moves, the layout's own fill of the same colour lies under it.
    if (QWidget* inner = inspector_->widget()) inner->setAutoFillBackground(!moving);
    // The handle is a sibling of the inspector, so the inspector's effect does not reach it and it
    // gets the same fade here.
    static_cast<ResizeHandle*>(handle_)->setOpacity(moving ? std::clamp(inspectorPresentation_, 0.0, 1.0) : 1.0);
    const bool sequence = showsSequenceControls();
    previousEdge_->setVisible(sequence);
    nextEdge_->setVisible(sequence);
    if (sequence) {
        // Extra room kept free at the bottom for images and audio, besides 12 above and 12 below:
        // an image in a height of 600 leaves edges of 534.
        int bottom = 0;
        if (const auto media = detailMediaKind(item_.fileExtension)) {
            if (*media == PreviewKind::image) bottom = 42;
            if (*media == PreviewKind::audio) bottom = 48;
        }
        const int top = 12, edgeHeight = std::max(0, height() - 24 - bottom);
        previousEdge_->setGeometry(16, top, kEdgeWidth, edgeHeight);
        // In a very narrow content area the right column stops at x 16 instead of moving off to
        // the left.
        nextEdge_->setGeometry(std::max(16, contentWidth - 16 - kEdgeWidth), top, kEdgeWidth, edgeHeight);
    }
    if (findBar_) placeFindBar(findBar_, contentWidth);
    if (leavingFindBar_) placeFindBar(leavingFindBar_, contentWidth);
    // As the inspector comes back, the floating controls go to where its read-aloud controls will rest.
    syncFloatingSpeechControls(contentWidth,
                               inspectorShown ? inspectorSpeechControlsRect(std::max(0, width() - inspector)) : leaving);
    if (floating_ && floating_->isVisible()) floating_->raise();  // over the content and the find bar
    // The indicator is fully out at two thirds of the progress. At 0.4 it is 0.6 out, which puts
    // it at x -22.
    const double shown = std::min(backSwipeProgress_ * 1.5, 1.0);
    indicator_->move(int(std::lround(shown * kIndicatorWidth - kIndicatorWidth)), (height() - kIndicatorHeight) / 2);
    indicator_->setVisible(backSwipeProgress_ > 0.001);
    indicator_->setAccessibleName(backSwipeProgress_ > 0.001 ? detailText("双指右滑返回") : QString());
    // The raising order decides what lies on top: the find bar, then the floating controls, then
    // the handle, and the indicator above them all.
    handle_->raise();
    indicator_->raise();
}

void DocumentDetailLayout::resizeEvent(QResizeEvent*) { relayout(); }

void DocumentDetailLayout::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), palette::themeChromeColor()); }

void DocumentDetailLayout::setBackSwipeProgress(double progress) {
    backSwipeProgress_ = progress;
    relayout();
}

bool DocumentDetailLayout::isSwipeLocationAllowed(QWidget* under, QPoint position) const {
    // Outside the layout only the strip right above it counts: the top bar over the detail area.
    if (!rect().contains(position))
        return position.x() >= 0 && position.x() < width() && position.y() < 0 && position.y() >= -kTopBarStrip;
    // Over the open inspector column a swipe may start whatever the content is, so this comes
    // before the checks on media and scrolling.
    if (shell_.isDocumentInspectorVisible() && position.x() >= width() - inspectorWidth()) return true;
    if (const auto media = detailMediaKind(item_.fileExtension)) {
        if (*media == PreviewKind::video || *media == PreviewKind::audio) return false;
        if (*media == PreviewKind::image) {
            // Until the image is ready its size cannot be judged, so the swipe is refused.
            if (!shell_.previewImageReady()) return false;
            // The zoom on screen: the user's, else the fit to the viewport.
            const double zoom = shell_.effectiveImageZoom();
            return shell_.previewImageViewport.first + 0.5 >=
                   zoom * shell_.previewImagePixelSize.first / std::max(shell_.previewImageDisplayScale, 1.0);
        }
    }
    // Nothing under the pointer may scroll sideways (wide tables, a PDF zoomed wider than its view).
    for (QWidget* widget = under; widget && widget != this; widget = widget->parentWidget()) {
        // Each widget from the pointer up to this layout can refuse in three ways: by this
        // property, as a BackSwipeGuard, or as a scroll area with more than 2 of sideways range.
        if (widget->property("tessaril.scrollsSideways").toBool()) return false;
        if (const auto* guard = dynamic_cast<const BackSwipeGuard*>(widget); guard && guard->refusesBackSwipe()) return false;
        if (auto* area = qobject_cast<QAbstractScrollArea*>(widget))
            if (area->horizontalScrollBar() && area->horizontalScrollBar()->maximum() > 2) return false;
    }
    return true;
}

// Returns true when the event belongs to a swipe and must not scroll what lies under it. Once a
// swipe is tracked, every wheel event is taken without checking the place again, until ScrollEnd
// or the timer ends it.
bool DocumentDetailLayout::handleWheel(QWheelEvent* event, QWidget* under) {
    const QPoint pixel = event->pixelDelta();
    if (tracking_) {
        if (event->phase() == Qt::ScrollEnd) {
            endSwipe();
            return true;
        }
        travel_ += detail_swipe::fingerTravel(pixel.x(), event->inverted());
        // A third of the width is full progress: in a layout 1200 wide, 200 of travel gives 0.5.
        // The lower limit of 1 avoids dividing by zero at width 0. travel_ itself is not clamped,
        // so travel beyond either end has to be undone before the indicator moves again.
        setBackSwipeProgress(std::clamp(travel_ / std::max(1.0, width() / 3.0), 0.0, 1.0));
        swipeEndTimer_.start();
        return true;
    }
    if (!swipeAllowedNow()) return false;
    if (pixel.isNull()) return false;  // a mouse wheel, not a touchpad
    // Momentum events, and those without a phase, cannot start a swipe.
    if (event->phase() != Qt::ScrollBegin && event->phase() != Qt::ScrollUpdate) return false;
    if (!detail_swipe::startsBackSwipe(pixel.x(), pixel.y(), event->inverted())) return false;
    const QPoint position = mapFromGlobal(event->globalPosition().toPoint());
    if (!isSwipeLocationAllowed(under, position)) return false;
    // An indicator still springing back would otherwise keep overwriting the progress of the new
    // swipe.
    swipeReset_.stop();
    tracking_ = true;
    travel_ = detail_swipe::fingerTravel(pixel.x(), event->inverted());
    setBackSwipeProgress(std::clamp(travel_ / std::max(1.0, width() / 3.0), 0.0, 1.0));
    swipeEndTimer_.start();
    return true;
}

// The conditions on the application's state for starting a swipe, shared by wheel and native
// gestures: an active window with no modal or popup widget, an active item, no meaning editor, and
// a document type that does not block swipes.
bool DocumentDetailLayout::swipeAllowedNow() const {
    if (!window()->isActiveWindow() || QApplication::activeModalWidget() || QApplication::activePopupWidget()) return false;
    const auto& active = shell_.activeItem();
    if (!active || shell_.isMeaningEditorPresented()) return false;
    return !detail_swipe::blocksSwipe(item_.fileExtension);
}

// A touchpad's system swipe (where the platform reports one) goes back at once, without the indicator.
bool DocumentDetailLayout::handleSwipeGesture(QNativeGestureEvent* event, QWidget* under) {
    // Ignored while a wheel swipe is tracked, so that one movement does not go back twice.
    if (event->gestureType() != Qt::SwipeNativeGesture || tracking_ || !swipeAllowedNow()) return false;
    const QPoint position = mapFromGlobal(event->globalPosition().toPoint());
    if (!isSwipeLocationAllowed(under, position)) return false;
    if (!detail_swipe::swipeGestureGoesBack(event->delta().x(), event->delta().y())) return false;
    shell_.navigateBackFromDetail();
    return true;
}

void DocumentDetailLayout::endSwipe() {
    // Both ScrollEnd and the timer lead here; the flag lets the first one through and makes a
    // second call do nothing.
    if (!tracking_) return;
    tracking_ = false;
    swipeEndTimer_.stop();
    // Copied before the shell navigates, so the way back starts from where the fingers let go
    // whatever that call sets off. Progress must exceed 0.5 to go back; exactly 0.5 does not.
    const double progress = backSwipeProgress_;
    if (progress > 0.5) shell_.navigateBackFromDetail();
    // The indicator always slides back out, also with reduced motion: it follows the fingers, so a jump would
    // be the larger movement.
    swipeReset_.stop();
    swipeResetFrom_ = progress;
    swipeReset_.start();
}

bool DocumentDetailLayout::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees every event of the application's objects, so the cheap type test comes
    // first. Returning false lets an event go on as usual.
    if (event->type() != QEvent::Wheel && event->type() != QEvent::NativeGesture) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // Windows receive these events as well as widgets; the cast drops watched objects that are not
    // widgets.
    if (!widget || !isVisible()) return false;
    if (event->type() == QEvent::NativeGesture)
        return (widget == this || isAncestorOf(widget)) &&
               handleSwipeGesture(static_cast<QNativeGestureEvent*>(event), widget);
    if (widget != this && !isAncestorOf(widget)) {
        // The top bar right above the layout, in its window, may start a swipe too; the rest of a swipe
        // started there keeps going to the widget it started over.
        if (widget->window() != window()) return false;
        const QPoint position = mapFromGlobal(static_cast<QWheelEvent*>(event)->globalPosition().toPoint());
        if (!tracking_ && (position.y() >= 0 || position.y() < -kTopBarStrip || position.x() < 0 || position.x() >= width()))
            return false;
    }
    return handleWheel(static_cast<QWheelEvent*>(event), widget);
}

}  // namespace tessaril::ui
