/*
 * Shows tooltips in one shared bubble window and decides when, where and whether it appears.
 * Trackers on widgets, followers on menus and the presenter's application-wide event filter, which
 * takes over Qt's own tooltip texts, all end in TooltipPresenter::present. That method checks
 * modal scopes, sheets and document suspensions, measures the text, asks a placement function for
 * the frame and then moves or shows the bubble. The presenter remembers which object owns the
 * bubble, and the sources hide it only when the owner is their own. Switches such as scope and
 * permission are dynamic properties looked up along the parent chain.
 */
#include "ui/kit/Tooltip.hpp"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QMouseEvent>
#include <QDialog>
#include <QEnterEvent>
#include <QHoverEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <optional>
#include <cmath>
#include <limits>

#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

namespace {

// Used twice: as the distance from the anchor to the bubble window, and as the margin between that
// window's edge and the card inside it. The card therefore sits 16 pixels from the anchor.
constexpr int kGap = 8;
// Kept free between the bubble window and each edge of the screen's available area.
constexpr int kScreenInset = 8;
constexpr int kLabelWidth = 316;
// The widest label plus its chrome: 316 + 44 = 360.
constexpr int kMaximumWidth = 360;
constexpr int kChrome = 44;  // 8 of shadow margin and 14 of padding on each side
constexpr double kTabStop = 68;
// Names of the dynamic properties that carry tooltip settings on widgets and actions. Setting and
// reading go through the same constants, so a setting on a parent can be found from a child.
constexpr const char* kScopeProperty = "tessaril.tooltipScope";
constexpr const char* kAllowedProperty = "tessaril.tooltipsAllowed";
constexpr const char* kMenuTooltipProperty = "tessaril.menuTooltip";
constexpr const char* kDocumentContentProperty = "tessaril.tooltipDocumentContent";

QFont bubbleFont() { return uiFont(14); }

// A single-paragraph text is centred. With a line break or a tab it is set to the left, so that
// lines and columns start at the same edge.
QTextOption labelOption(const QString& text) {
    QTextOption option(text.contains('\n') || text.contains('\t') ? Qt::AlignLeft | Qt::AlignVCenter
                                                                  : Qt::AlignHCenter | Qt::AlignVCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTabStopDistance(kTabStop);
    return option;
}

// A text with tabs, laid out (and drawn when a painter is given) at `origin`: each line that holds a tab is
// "label<tab>value" in two columns, the value at the next 68-pixel stop and its wrapped lines indented by 68;
// other lines wrap at the left edge. Returns the size taken.
QSizeF tabbedLabel(const QString& text, double width, QPainter* painter = nullptr, const QPointF& origin = {}) {
    const QFont font = bubbleFont();
    const QFontMetricsF metrics(font);
    double y = 0, widest = 0;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        const qsizetype tab = paragraph.indexOf(QLatin1Char('\t'));
        double firstIndent = 0, restIndent = 0;
        QString body = paragraph;
        if (tab >= 0) {
            const QString label = paragraph.left(tab);
            const double labelWidth = metrics.horizontalAdvance(label);
            // The value starts at the first stop strictly beyond the label's end: a label 50 wide
            // puts it at 68, one exactly 68 wide at 136.
            firstIndent = (std::floor(labelWidth / kTabStop) + 1) * kTabStop;
            restIndent = kTabStop;
            widest = std::max(widest, labelWidth);
            if (painter) painter->drawText(QPointF(origin.x(), origin.y() + y + metrics.ascent()), label);
            body = paragraph.mid(tab + 1);
        }
        QTextLayout layout(body, font);
        QTextOption option(Qt::AlignLeft);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        option.setTabStopDistance(kTabStop);
        layout.setTextOption(option);
        layout.beginLayout();
        bool first = true;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            const double indent = first ? firstIndent : restIndent;
            // The indent is taken off the line width so the value wrap stays within the label. At
            // least one pixel remains, so a label as wide as the bubble still leaves a line to lay
            // out.
            line.setLineWidth(std::max(1.0, width - indent));
            // The line's y already counts from the top of the whole text, which is why each layout
            // is drawn at the same origin below.
            line.setPosition(QPointF(indent, y));
            widest = std::max(widest, indent + line.naturalTextWidth());
            y += metrics.lineSpacing();
            first = false;
        }
        layout.endLayout();
        if (first) y += metrics.lineSpacing();  // an empty line still takes its height
        if (painter) layout.draw(painter, origin);
    }
    // The width is capped because a label before a tab is measured unwrapped and can be wider than
    // the space given.
    return {std::min(widest, width), y};
}

// The label's fitting size for a width: a text that needs wrapping takes the whole width.
QSizeF labelSize(const QString& text, double width) {
    if (text.contains(QLatin1Char('\t'))) return tabbedLabel(text, width);
    const QFontMetricsF metrics(bubbleFont());
    const int flags = Qt::TextWordWrap | Qt::TextExpandTabs;
    // Measured with the label's own tab stops (68), so a "label<tab>value" line is as wide as it is drawn.
    const int tabStops = static_cast<int>(kTabStop);
    QRectF bounds = metrics.boundingRect(QRectF(0, 0, width, 1e6), flags, text, tabStops);
    // The unwrapped width tells whether wrapping takes place. A text 400 wide on one line, asked
    // to fit 316, reports 316 even if its longest wrapped line is 290; one 120 wide reports its
    // own bounds.
    const QRectF oneLine = metrics.boundingRect(QRectF(0, 0, 1e6, 1e6), Qt::TextExpandTabs, text, tabStops);
    if (oneLine.width() > width) bounds.setWidth(width);
    return bounds.size();
}

// The bubble window: a dark rounded card with white text; never activated, never hit.
class TooltipBubble final : public QWidget {
public:
    // A window without a parent, so no widget deletes it with itself. The focus flags and
    // attributes leave the keyboard with the window in use, and mouse events pass through to what
    // lies below.
    TooltipBubble() : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus) {
        setObjectName("tooltip.bubble");
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
        setFocusPolicy(Qt::NoFocus);
    }
    // Without a compositor a translucent window shows black around the card: the window is cut to the card.
    void resizeEvent(QResizeEvent*) override {
        QPainterPath card;
        card.addRoundedRect(QRectF(rect()).adjusted(kGap, kGap, -kGap, -kGap), 16, 16);
        setMask(QRegion(card.toFillPolygon().toPolygon()));
    }
    // Only asks for a repaint; the window's size is the caller's to set, as present() does right
    // after.
    void setText(const QString& text) {
        text_ = text;
        update();
    }
    QString text() const { return text_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF card = QRectF(rect()).adjusted(kGap, kGap, -kGap, -kGap);
        // A soft shadow below the card (black at 0.32, about 7 pixels of blur, 2 pixels down).
        for (int step = 7; step >= 1; --step) {
            QPainterPath shadow;
            shadow.addRoundedRect(card.adjusted(-step * 0.6, -step * 0.6 + 2, step * 0.6, step * 0.6 + 2), 16 + step * 0.6,
                                  16 + step * 0.6);
            painter.fillPath(shadow, QColor(0, 0, 0, static_cast<int>(0.32 * 255 / 7 * (8 - step) / 4)));
        }
        QPainterPath path;
        path.addRoundedRect(card, 16, 16);
        painter.fillPath(path, QColor::fromRgbF(0.10f, 0.11f, 0.12f));
        const QRectF inner = card;
        // Takes off 14 of padding on each side. A bubble 360 wide has a card of 344 and a label of
        // 316, the width the text was measured with, so painting wraps it at the same places.
        const double labelWidth = std::max(inner.width() - 28, 0.0);
        const double fitting = std::ceil(labelSize(text_, labelWidth).height());
        // Limited to the card when the usable screen height cut the bubble short of its text.
        const double labelHeight = std::min(fitting, std::max(inner.height() - 28, 0.0));
        const QRectF label(inner.left() + 14, inner.center().y() - labelHeight / 2, labelWidth, labelHeight);
        painter.setPen(Qt::white);
        painter.setFont(bubbleFont());
        if (text_.contains(QLatin1Char('\t'))) {
            // tabbedLabel draws each line it lays out without regard to a height, so the clip
            // keeps surplus lines inside the padding.
            painter.setClipRect(label);
            tabbedLabel(text_, labelWidth, &painter, label.topLeft());
            return;
        }
        painter.drawText(label, text_, labelOption(text_));
    }

private:
    QString text_;
};

// Follows the pointer over one widget and asks the presenter to show or hide its tooltip.
class TooltipTracker final : public QObject {
public:
    // The tracker is a child of its widget: it is deleted with it, and trackerOf finds it among
    // the children by the object name set here.
    TooltipTracker(QWidget* widget, QString text, TooltipPlacement placement)
        : QObject(widget), widget_(widget), text_(std::move(text)), placement_(placement) {
        setObjectName("tessaril.tooltipTracker");
        // Hover moves as well as entering: a bubble that a click or key hid comes back as the pointer moves on.
        widget->setAttribute(Qt::WA_Hover);
        widget->installEventFilter(this);
    }
    ~TooltipTracker() override {
        // The owner check keeps a tracker that goes away from hiding a bubble that belongs to
        // another widget.
        if (TooltipPresenter::shared().owner() == widget_) TooltipPresenter::shared().hide();
    }
    void update(const QString& text, TooltipPlacement placement) {
        const bool changed = text != text_;
        text_ = text;
        placement_ = placement;
        // A plain attachTooltip thereby drops an earlier avoidance; the overload that takes one
        // sets it again after this call.
        avoidance_ = nullptr;
        // Shown again where the pointer is now: a pointer that has left the control keeps the bubble as it is.
        if (changed && widget_ && TooltipPresenter::shared().owner() == widget_ && TooltipPresenter::shared().isShowing())
            show(QPointF(widget_->mapFromGlobal(QCursor::pos())));
    }
    const QString& text() const { return text_; }
    void setAvoidance(std::function<TooltipAvoidance()> avoidance) { avoidance_ = std::move(avoidance); }

    // Shows at the pointer's point in the widget, which must lie within its visible part; without a point the
    // bubble is placed again where it is.
    void show(std::optional<QPointF> pointer = std::nullopt) {
        // Runs on entering and on each hover move, so it must be cheap to repeat; present() only
        // moves the bubble when owner and text are unchanged.
        QWidget* widget = widget_;
        if (!widget || !widget->isVisible() || !widget->window()->isVisible()) return;
        // Permission is read at each show, so a change on any ancestor counts from the next
        // pointer move.
        if (!tooltipsAllowed(widget)) {
            if (TooltipPresenter::shared().owner() == widget) TooltipPresenter::shared().hide();
            return;
        }
        // Anchors on the part that can be seen: a button 100 wide with 40 scrolled out of view is
        // anchored on the remaining 60, and one fully scrolled away shows nothing.
        const QRect visible = widget->visibleRegion().boundingRect();
        if (visible.isEmpty()) return;
        if (pointer && !QRectF(visible).contains(*pointer)) return;
        const QRect anchor(widget->mapToGlobal(visible.topLeft()), visible.size());
        // The callback is asked at each show, so the rectangles to avoid are the current ones. An
        // empty list falls through to the ordinary placement.
        if (avoidance_) {
            const TooltipAvoidance avoidance = avoidance_();
            if (!avoidance.rectsToAvoid.empty()) {
                TooltipPresenter::shared().showAvoiding(text_, anchor, widget->window(), widget, tooltipScope(widget),
                                                        avoidance, isTooltipDocumentContent(widget));
                return;
            }
        }
        TooltipPresenter::shared().show(text_, anchor, widget->window(), widget, tooltipScope(widget), placement_,
                                        isTooltipDocumentContent(widget));
    }

protected:
    // Only watches: it returns false throughout, so the widget handles its events as before.
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Enter: show(static_cast<QEnterEvent*>(event)->position()); break;
        case QEvent::HoverMove:
            // Moves with a button held belong to a drag or a press, which shows no tooltip.
            if (QGuiApplication::mouseButtons() == Qt::NoButton) show(static_cast<QHoverEvent*>(event)->position());
            break;
        case QEvent::Leave:
        case QEvent::Hide:
            // Leaving or hiding one widget may come after another has taken the bubble over, hence
            // the owner check.
            if (TooltipPresenter::shared().owner() == widget_) TooltipPresenter::shared().hide();
            break;
        default: break;
        }
        return false;
    }

private:
    QPointer<QWidget> widget_;
    QString text_;
    TooltipPlacement placement_;
    std::function<TooltipAvoidance()> avoidance_;
};

// Shows the tooltip of the entry under the pointer or the keyboard's highlight of one menu.
class MenuTooltipFollower final : public QObject {
public:
    // Three routes lead in: the hovered signal, mouse moves in the menu, and its closing. The
    // follower is the menu's child, so the plain menu_ pointer lives as long as it does.
    explicit MenuTooltipFollower(QMenu* menu) : QObject(menu), menu_(menu) {
        setObjectName("tessaril.menuTooltipFollower");
        menu->installEventFilter(this);
        // A highlight by the keyboard places the bubble at the mouse as well, wherever the pointer is.
        connect(menu, &QMenu::hovered, this, [this](QAction* action) { follow(action, QCursor::pos()); });
        connect(menu, &QMenu::aboutToHide, this, [this] {
            if (TooltipPresenter::shared().owner() == menu_) TooltipPresenter::shared().hide();
        });
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseMove: {
            // Disabled entries are not highlighted, yet their tooltip says why they are off.
            const auto* move = static_cast<QMouseEvent*>(event);
            follow(menu_->actionAt(move->position().toPoint()), move->globalPosition().toPoint());
            break;
        }
        case QEvent::Leave:
        case QEvent::Hide:
            if (TooltipPresenter::shared().owner() == menu_) TooltipPresenter::shared().hide();
            break;
        default: break;
        }
        return false;
    }

private:
    // An entry without a text, or a point between entries where the action is null, takes the
    // menu's bubble away instead of leaving the previous entry's text up.
    void follow(QAction* action, QPoint pointer) {
        const QString text = action ? menuItemTooltip(action) : QString();
        if (text.isEmpty()) {
            if (TooltipPresenter::shared().owner() == menu_) TooltipPresenter::shared().hide();
            return;
        }
        TooltipPresenter::shared().showForMenu(text, pointer, menu_);
    }
    QMenu* menu_;
};

// Looks at direct children only, so a tracker of a nested widget is not mistaken for this one's.
// The cast relies on the object name alone, so no other child may carry that name; the class has
// no Q_OBJECT and cannot be checked with qobject_cast.
TooltipTracker* trackerOf(const QWidget* widget) {
    for (QObject* child : widget->children())
        if (child->objectName() == QLatin1String("tessaril.tooltipTracker")) return static_cast<TooltipTracker*>(child);
    return nullptr;
}

TooltipPlacement opposite(TooltipPlacement placement) {
    switch (placement) {
    case TooltipPlacement::top: return TooltipPlacement::bottom;
    case TooltipPlacement::bottom: return TooltipPlacement::top;
    case TooltipPlacement::left: return TooltipPlacement::right;
    case TooltipPlacement::right: return TooltipPlacement::left;
    }
    return placement;
}

}  // namespace

// Despite its name it returns the whole window frame, unclamped. For an anchor at (100, 100) sized
// 40 by 20 and a bubble of 80 by 50, bottom gives (80, 128) and top gives (80, 42).
QRect tooltipBubbleOrigin(TooltipPlacement placement, const QRect& anchor, const QSize& size) {
    const QRectF a(anchor);
    const double w = size.width(), h = size.height();
    QPointF origin;
    switch (placement) {
    case TooltipPlacement::top: origin = {a.center().x() - w / 2, a.top() - kGap - h}; break;
    case TooltipPlacement::bottom: origin = {a.center().x() - w / 2, a.top() + a.height() + kGap}; break;
    case TooltipPlacement::left: origin = {a.left() - kGap - w, a.center().y() - h / 2}; break;
    case TooltipPlacement::right: origin = {a.left() + a.width() + kGap, a.center().y() - h / 2}; break;
    }
    return QRect(QPoint(static_cast<int>(std::lround(origin.x())), static_cast<int>(std::lround(origin.y()))), size);
}

// A label 100 wide makes a bubble of 144. The usable area is the last limit in both directions, so
// on a tiny screen the bubble can be smaller than its text needs.
QSize tooltipBubbleSize(const QString& text, const QSize& usableArea) {
    const QSizeF label = labelSize(text, kLabelWidth);
    const int width = std::min(usableArea.width(),
                               std::min(std::max(static_cast<int>(std::ceil(label.width())) + kChrome, kChrome), kMaximumWidth));
    const int height = std::min(usableArea.height(), static_cast<int>(std::ceil(label.height())) + kChrome);
    return {width, height};
}

// Tries the wanted side, then the opposite one, and switches only if the opposite side fits
// completely. With the usable area starting at y = 8, an anchor at y = 20 and a height of 50, top
// would start at -38, so the bubble goes below when there is room.
QRect tooltipFrame(TooltipPlacement placement, const QRect& anchor, const QSize& size, const QRect& usable) {
    QRect frame = tooltipBubbleOrigin(placement, anchor, size);
    if (!usable.contains(frame)) {
        const QRect other = tooltipBubbleOrigin(opposite(placement), anchor, size);
        if (usable.contains(other)) frame = other;
    }
    // Slides the frame in from whichever edge it crosses. This expects a frame no larger than the
    // usable area; for a larger one the right edge would win and the left would stick out.
    const int x = std::min(std::max(frame.x(), usable.left()), usable.left() + usable.width() - frame.width());
    const int y = std::min(std::max(frame.y(), usable.top()), usable.top() + usable.height() - frame.height());
    frame.moveTo(x, y);
    return frame;
}

namespace {

// The clamp of tooltipFrame without the change of side, for frames that are already chosen.
QRect pushedInside(QRect frame, const QRect& usable) {
    const int x = std::min(std::max(frame.x(), usable.left()), usable.left() + usable.width() - frame.width());
    const int y = std::min(std::max(frame.y(), usable.top()), usable.top() + usable.height() - frame.height());
    frame.moveTo(x, y);
    return frame;
}

}  // namespace

// Tries above, below and to the right, and keeps the frame whose card covers the least area of the
// given rectangles. Above and below are measured from the anchor, the right side from sideAnchor.
QRect tooltipFrameAvoidingRects(const QSize& desired, const QRect& anchor, const QRect& visibleFrame,
                                const QRect& sideAnchor, const std::vector<QRect>& rectsToAvoid) {
    const QRect usable = visibleFrame.adjusted(kScreenInset, kScreenInset, -kScreenInset, -kScreenInset);
    const QSize size(std::min(usable.width(), desired.width()), std::min(usable.height(), desired.height()));
    // The frame above always takes part, so it is the choice on a tie and with nothing to avoid.
    QRect chosen;
    // Starting at infinity makes the first frame, the one above, always accepted; later ones have
    // to be strictly better.
    double best = std::numeric_limits<double>::infinity();
    for (const TooltipPlacement side : {TooltipPlacement::top, TooltipPlacement::bottom, TooltipPlacement::right}) {
        const bool beside = side == TooltipPlacement::right;
        // tooltipFrame may flip or push the frame, so the position is examined after this call and
        // not assumed from the side asked for.
        const QRect frame = tooltipFrame(side, beside ? sideAnchor : anchor, size, usable);
        // A right-hand frame pushed back over the bar (or flipped to its left) is no right-hand frame.
        if (beside && frame.x() < sideAnchor.x() + sideAnchor.width() + kGap - 0.5) continue;
        // Counts the card without its 8-pixel window margin, so a margin that merely reaches over
        // a rectangle costs nothing.
        const QRect covering = frame.adjusted(kGap, kGap, -kGap, -kGap);
        double overlap = 0;
        for (const QRect& avoided : rectsToAvoid) {
            const QRect common = covering.intersected(avoided);
            // Areas are added up in double, which keeps large products out of int range trouble.
            // Rectangles that overlap one another count more than once.
            if (!common.isEmpty()) overlap += double(common.width()) * double(common.height());
        }
        if (overlap < best) {
            best = overlap;
            chosen = frame;
        }
    }
    return chosen;
}

// Created on first use and never deleted, because trackers still call it from their destructors.
TooltipPresenter& TooltipPresenter::shared() {
    static TooltipPresenter* presenter = new TooltipPresenter;
    return *presenter;
}

TooltipPresenter::TooltipPresenter() {
    // The filter on the application object is what lets the presenter see events of every widget.
    // It is installed nowhere else, so the first call of shared() has to come after the
    // application object exists.
    if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
}

QRect TooltipPresenter::screenArea(const QRect& anchorGlobal, QWidget* window) {
    QScreen* screen = nullptr;
    // An anchor that spans two screens goes to the first one in Qt's list that it touches.
    for (QScreen* candidate : QGuiApplication::screens())
        if (candidate->geometry().intersects(anchorGlobal)) {
            screen = candidate;
            break;
        }
    // For an anchor outside every screen the window's screen is used, then the primary one. The
    // fixed rectangle only serves when there is no screen at all.
    if (!screen && window) screen = window->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1440, 900);
}

namespace {

// Whether a sheet (a window-modal dialog) is shown over `window`.
bool hasAttachedSheet(const QWidget* window) {
    // The parent widget may be any widget inside the window, so its window() is compared and not
    // the parent itself.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top != window && top->isVisible() && top->windowModality() == Qt::WindowModal && top->parentWidget() &&
            top->parentWidget()->window() == window)
            return true;
    return false;
}

}  // namespace

namespace {

// The item view whose viewport `object` is; null for anything else.
QAbstractItemView* itemViewOfViewport(QObject* object) {
    // Item views receive mouse events on their viewport, a child widget. Comparing with viewport()
    // rules out the view's other children, such as scroll bars and headers.
    auto* widget = qobject_cast<QWidget*>(object);
    auto* view = widget ? qobject_cast<QAbstractItemView*>(widget->parentWidget()) : nullptr;
    return view && view->viewport() == widget ? view : nullptr;
}

}  // namespace

// Three gates in order: the modal scope, an application-modal window, and a sheet over the window.
bool TooltipPresenter::canPresent(const std::optional<QString>& scope, QWidget* window) const {
    const std::optional<QString> top =
        modalScopes_.empty() ? std::nullopt : std::optional<QString>(modalScopes_.back());
    // The scope has to equal the innermost open one exactly. With "a" and then "b" open, only a
    // widget in scope "b" passes; with none open, only a widget without a scope does.
    if (top != scope) return false;
    // Normalised to the top-level window, because the comparisons below are between windows.
    QWidget* given = window ? window->window() : nullptr;
    // A window that runs application-modally lets only itself show tooltips.
    // (A window-modal dialog without a parent window blocks the whole application too.)
    if (QWidget* modal = QApplication::activeModalWidget();
        modal && (modal->windowModality() == Qt::ApplicationModal || !modal->parentWidget()))
        return given == modal->window();
    // A sheet silences the window it is attached to (every window when no window is given); other windows
    // keep their tooltips.
    if (!given) {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible() && hasAttachedSheet(top)) return false;
        return true;
    }
    return !hasAttachedSheet(given);
}

// Ownership alone is not enough to tell, so the window's own visibility is asked; before the first
// tooltip there is no window.
bool TooltipPresenter::isShowing() const { return bubble_ && bubble_->isVisible(); }

void TooltipPresenter::show(const QString& text, const QRect& anchorGlobal, QWidget* window, QObject* owner,
                            const std::optional<QString>& scope, TooltipPlacement placement, bool documentContent) {
    // The placement function is called before present() returns, so capturing the arguments by
    // reference is enough.
    present(text, anchorGlobal, window, owner, scope, documentContent, [&](const QSize& size, const QRect& usable) {
        return tooltipFrame(placement, anchorGlobal, size, usable);
    });
}

void TooltipPresenter::showAvoiding(const QString& text, const QRect& anchorGlobal, QWidget* window, QObject* owner,
                                    const std::optional<QString>& scope, const TooltipAvoidance& avoidance,
                                    bool documentContent) {
    present(text, anchorGlobal, window, owner, scope, documentContent, [&](const QSize& size, const QRect& usable) {
        // Gives back the 8-pixel inset that present() took off, because tooltipFrameAvoidingRects
        // takes it off itself; without this the bubble would stay 16 pixels from the screen's
        // edges.
        const QRect visible = usable.adjusted(-kScreenInset, -kScreenInset, kScreenInset, kScreenInset);
        return pushedInside(tooltipFrameAvoidingRects(size, anchorGlobal, visible, avoidance.sideAnchor,
                                                      avoidance.rectsToAvoid),
                            usable);
    });
}

void TooltipPresenter::showForMenu(const QString& text, const QPoint& pointerGlobal, QObject* menu) {
    // The pointer counts as an anchor of one pixel, so the bubble window starts 9 pixels below it,
    // or goes above where there is no room.
    const QRect pointer(pointerGlobal, QSize(1, 1));
    present(text, pointer, nullptr, menu, std::nullopt, false, [&](const QSize& size, const QRect& usable) {
        return tooltipFrame(TooltipPlacement::bottom, pointer, size, usable);
    });
}

// The common end of all show calls. The placement is passed in as a function because the size it
// needs is known only after measuring here.
void TooltipPresenter::present(const QString& text, const QRect& anchorGlobal, QWidget* window, QObject* owner,
                               const std::optional<QString>& scope, bool documentContent,
                               const std::function<QRect(const QSize& size, const QRect& usable)>& frameFor) {
    if (!canPresent(scope, window) || text.isEmpty() || (documentContent && !documentSuspensions_.empty())) {
        // A refused request takes down its own earlier bubble, whose text or permission no longer
        // holds, and leaves another owner's alone.
        if (owner && owner == owner_) hide();
        return;
    }
    showingDocumentContent_ = documentContent;
    dismissOnScroll_ = true;
    // Cleared for each request; the two callers that show Qt texts set it again after show()
    // returns.
    showingQtText_ = false;
    const QRect usable =
        screenArea(anchorGlobal, window).adjusted(kScreenInset, kScreenInset, -kScreenInset, -kScreenInset);
    const QSize size = tooltipBubbleSize(text, usable.size());
    const QRect frame = frameFor(size, usable);
    // Pointer moves over the same control arrive here again and again. Moving the visible bubble
    // is enough, without a new text, show or raise.
    if (owner == owner_ && text == shownText_ && isShowing()) {
        bubble_->setGeometry(frame);
        return;
    }
    // The window is made for the first tooltip and then reused, since hide() only hides it.
    if (!bubble_) bubble_ = new TooltipBubble;
    auto* bubble = static_cast<TooltipBubble*>(bubble_.data());
    bubble->setText(text);
    // Sized while it may still be hidden, so that it does not appear first at its old place.
    bubble->setGeometry(frame);
    owner_ = owner;
    shownText_ = text;
    bubble->show();
    bubble->raise();
}

// Presents the text Qt would have shown. A menu answers for the entry under the pointer, any other
// widget for itself or its nearest ancestor with a tooltip.
void TooltipPresenter::showQtToolTip(QWidget* widget, const QPoint& pointerGlobal, const QPoint& pointerLocal) {
    QString text;
    QRect anchor;
    if (auto* menu = qobject_cast<QMenu*>(widget)) {
        QAction* action = menu->toolTipsVisible() ? menu->actionAt(pointerLocal) : nullptr;
        // Entries with an app text are the menu's follower's; an entry without a tooltip answers its title.
        if (!action || !menuItemTooltip(action).isEmpty()) return;
        text = action->toolTip();
        if (text == QString(action->text()).remove(QLatin1Char('&'))) return;
        anchor = QRect(pointerGlobal, QSize(1, 1));
    } else {
        // As Qt would: the nearest widget up to the window that has a tooltip.
        while (widget->toolTip().isEmpty() && !trackerOf(widget) && !widget->isWindow() && widget->parentWidget())
            widget = widget->parentWidget();
        if (trackerOf(widget)) return;  // an app tooltip of its own shows on entering
        text = widget->toolTip();
        // Anchored on the visible part of the widget that supplied the text, which may be an
        // ancestor of the one under the pointer.
        const QRect visible = widget->visibleRegion().boundingRect();
        if (visible.isEmpty()) return;
        anchor = QRect(widget->mapToGlobal(visible.topLeft()), visible.size());
    }
    if (text.trimmed().isEmpty() || !tooltipsAllowed(widget)) {
        // Also covers a text that was emptied while its bubble was showing.
        if (owner_ == widget) hide();
        return;
    }
    show(text, anchor, widget->window(), widget, tooltipScope(widget), TooltipPlacement::bottom,
         isTooltipDocumentContent(widget));
    // Has to follow show(), which resets the flag through present(). The test leaves it off when
    // present() refused the request.
    showingQtText_ = owner_ == widget && isShowing();
}

// The result says whether the cell had a text of its own, not whether a bubble appeared: it is
// true even when present() refuses. On false the caller may fall back to the widget's tooltip.
bool TooltipPresenter::showItemToolTip(QAbstractItemView* view, const QPoint& pointerLocal) {
    const QModelIndex index = view->indexAt(pointerLocal);
    const QString text = index.isValid() ? index.data(Qt::ToolTipRole).toString() : QString();
    QWidget* viewport = view->viewport();
    // Clipped to the viewport, so a cell that is half scrolled out is anchored on the half that
    // shows.
    const QRect cell = index.isValid() ? view->visualRect(index).intersected(viewport->rect()) : QRect();
    if (text.trimmed().isEmpty() || cell.isEmpty() || !tooltipsAllowed(view)) {
        // The flag spares a bubble that a tracker on the same view put up; only one from an item
        // or Qt text is taken away.
        if (showingQtText_ && owner_ == view) hide();
        return false;
    }
    // The owner is the view, not its viewport. The Leave and Hide handling maps a viewport back to
    // its view to match this.
    show(text, QRect(viewport->mapToGlobal(cell.topLeft()), cell.size()), view->window(), view, tooltipScope(view),
         TooltipPlacement::bottom, isTooltipDocumentContent(view));
    showingQtText_ = owner_ == view && isShowing();
    return true;
}

// Clearing owner and text makes the next request take the full path in present(), even for the
// same control and text. Calling it with nothing shown does no harm.
void TooltipPresenter::hide() {
    showingQtText_ = false;
    if (bubble_) bubble_->hide();
    owner_ = nullptr;
    shownText_.clear();
    showingDocumentContent_ = false;
}

void TooltipPresenter::beginModalScope(const QString& id) {
    // An id that is already open keeps its place in the stack, and the bubble stays.
    if (std::find(modalScopes_.begin(), modalScopes_.end(), id) != modalScopes_.end()) return;
    modalScopes_.push_back(id);
    // Whatever is showing belongs to a scope that is no longer the innermost one.
    hide();
}

// Scopes may end in any order. With "a" and "b" open, ending "a" leaves "b" innermost and the
// bubble up; ending "b" makes "a" innermost again and hides it. An unknown id changes nothing.
void TooltipPresenter::endModalScope(const QString& id) {
    const std::optional<QString> before = modalScopes_.empty() ? std::nullopt : std::optional<QString>(modalScopes_.back());
    modalScopes_.erase(std::remove(modalScopes_.begin(), modalScopes_.end(), id), modalScopes_.end());
    const std::optional<QString> after = modalScopes_.empty() ? std::nullopt : std::optional<QString>(modalScopes_.back());
    if (before != after) hide();
}

// Document tooltips stay off until no id is left, so several callers can suspend them
// independently. Other tooltips go on as usual.
void TooltipPresenter::insertDocumentSuspension(const QString& id) {
    documentSuspensions_.insert(id);
    if (showingDocumentContent_) hide();
}

// Brings no bubble back by itself; the next pointer event over the control does.
void TooltipPresenter::removeDocumentSuspension(const QString& id) { documentSuspensions_.erase(id); }

// Sees events before their receivers do. Apart from the ToolTip case it returns false, so the
// receivers get them as usual.
bool TooltipPresenter::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::ToolTip:
        // Qt's own tooltips never show; their texts do, in the app's bubble.
        if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget != bubble_.data()) {
            const auto* help = static_cast<QHelpEvent*>(event);
            // An item's own text first (the cell under the pointer), else the widget's as Qt would.
            QAbstractItemView* view = itemViewOfViewport(widget);
            if (!view || !showItemToolTip(view, help->pos())) showQtToolTip(widget, help->globalPos(), help->pos());
        }
        // Stops the event here, even when no text was found, so Qt does not open a tooltip window
        // of its own.
        return true;
    case QEvent::MouseMove:
    case QEvent::HoverMove:
        // An item's text shows at once over its cell, follows the pointer from cell to cell and goes over a
        // cell without one; a button held down (a drag, a rubber band) shows none.
        if (QAbstractItemView* view = itemViewOfViewport(watched)) {
            if (event->type() == QEvent::MouseMove) {
                const auto* mouse = static_cast<QMouseEvent*>(event);
                if (mouse->buttons() == Qt::NoButton) showItemToolTip(view, mouse->position().toPoint());
            } else {
                showItemToolTip(view, static_cast<QHoverEvent*>(event)->position().toPoint());
            }
        }
        break;
    case QEvent::Enter:
        // A Qt tooltip text shows at once, as the app's own tooltips do.
        if (auto* widget = qobject_cast<QWidget*>(watched); widget && !widget->isWindow() &&
                                                            !widget->toolTip().isEmpty() && !trackerOf(widget)) {
            // The cursor's position is given in global coordinates for a menu's anchor and in
            // local ones for finding the entry.
            const QPoint pointer = QCursor::pos();
            showQtToolTip(widget, pointer, widget->mapFromGlobal(pointer));
        }
        break;
    case QEvent::Leave:
    case QEvent::Hide:
        // Only for Qt and item texts: trackers and menu followers watch their own widgets for
        // this.
        if (showingQtText_ && owner_ &&
            (watched == owner_.data() || itemViewOfViewport(watched) == owner_.data()))
            hide();
        break;
    case QEvent::KeyPress:
        // A modifier pressed alone is no key going down; it leaves the bubble.
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_CapsLock:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R: break;
        default:
            // Typing takes the bubble away; a later hover move can show it again.
            if (isShowing()) hide();
        }
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (isShowing()) hide();
        break;
    case QEvent::Wheel:
        // present() turns dismissOnScroll_ on for each request, since scrolling moves the anchor
        // away from under the bubble.
        if (isShowing() && dismissOnScroll_) hide();
        break;
    case QEvent::ApplicationDeactivate:
        // Unconditional, so the remembered owner is cleared along with the bubble when the
        // application loses activation.
        hide();
        break;
    case QEvent::Close:
        if (isShowing() && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow() &&
            watched != bubble_.data())
            hide();
        break;
    case QEvent::Show:
        // A sheet (a window-modal dialog) opening over a window.
        if (isShowing())
            if (auto* dialog = qobject_cast<QDialog*>(watched); dialog && dialog->isModal()) hide();
        break;
    default: break;
    }
    return false;
}

// An empty or blank text removes the tooltip, any other adds one or changes the existing one. A
// widget has at most one tracker this way.
void attachTooltip(QWidget* widget, const QString& text, TooltipPlacement placement) {
    if (!widget) return;
    // Qt's own text is cleared so that the presenter's filter does not find a second tooltip on
    // the same widget.
    widget->setToolTip(QString());
    TooltipTracker* tracker = trackerOf(widget);
    if (!text.trimmed().isEmpty()) {
        if (tracker) tracker->update(text, placement);
        else new TooltipTracker(widget, text, placement);
        // The bubble takes no focus, so the text is also given to assistive technology through the
        // widget.
        widget->setAccessibleDescription(text);
        return;
    }
    // The description went with the text; one the widget was given otherwise stays.
    if (tracker && widget->accessibleDescription() == tracker->text()) widget->setAccessibleDescription(QString());
    // Comes last because the comparison above still reads the tracker's text. Its destructor hides
    // the bubble if this widget owns it; without a tracker the delete does nothing.
    delete tracker;
}

void attachTooltip(QWidget* widget, const QString& text, TooltipPlacement placement,
                   std::function<TooltipAvoidance()> avoidance) {
    attachTooltip(widget, text, placement);
    // Set after the plain overload, which clears an earlier avoidance. With a blank text there is
    // no tracker and the callback is dropped.
    if (TooltipTracker* tracker = widget ? trackerOf(widget) : nullptr) tracker->setAvoidance(std::move(avoidance));
}

void setMenuItemTooltip(QAction* action, const QString& text) {
    if (!action) return;
    // The text is kept in a property instead of the action's tooltip, so the menu's follower shows
    // it and showQtToolTip leaves the entry alone.
    action->setToolTip(QString());
    action->setProperty(kMenuTooltipProperty, text);
}

QString menuItemTooltip(const QAction* action) {
    return action ? action->property(kMenuTooltipProperty).toString() : QString();
}

// Can be called repeatedly for one menu: the name check keeps it to one follower. Only direct
// children are searched, so a submenu's follower does not count as this menu's.
void followMenuTooltips(QMenu* menu) {
    if (!menu || menu->findChild<QObject*>("tessaril.menuTooltipFollower", Qt::FindDirectChildrenOnly)) return;
    new MenuTooltipFollower(menu);
}

QString attachedTooltip(const QWidget* widget) {
    const TooltipTracker* tracker = widget ? trackerOf(widget) : nullptr;
    return tracker ? tracker->text() : QString();
}

void setTooltipsAllowed(QWidget* subtreeRoot, bool allowed) {
    if (!subtreeRoot) return;
    subtreeRoot->setProperty(kAllowedProperty, allowed);
    auto& presenter = TooltipPresenter::shared();
    if (!allowed) {
        // Takes down a bubble that is already up inside the subtree. Allowing again shows nothing
        // until the pointer moves; trackers ask for permission at each show.
        auto* owner = qobject_cast<QWidget*>(presenter.owner());
        if (owner && (owner == subtreeRoot || subtreeRoot->isAncestorOf(owner))) presenter.hide();
    }
}

bool tooltipsAllowed(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(kAllowedProperty);
        // One false anywhere up the chain is final, so a child set to true inside a forbidden
        // subtree stays silent. Widgets without the property count as allowed.
        if (value.isValid() && !value.toBool()) return false;
    }
    return true;
}

std::optional<QString> tooltipScope(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(kScopeProperty);
        // The nearest non-empty name wins, so an inner scope overrides an outer one and an empty
        // string is passed over.
        if (value.isValid() && !value.toString().isEmpty()) return value.toString();
    }
    return std::nullopt;
}

void setTooltipDocumentContent(QWidget* subtreeRoot, bool isDocumentContent) {
    // Read at the next show; a bubble already up keeps the kind it was shown with.
    if (subtreeRoot) subtreeRoot->setProperty(kDocumentContentProperty, isDocumentContent);
}

bool isTooltipDocumentContent(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(kDocumentContentProperty);
        // Unlike the permission, the nearest value decides whichever way it points, so a toolbar
        // marked false inside a document area keeps its tooltips during a suspension.
        if (value.isValid()) return value.toBool();
    }
    return false;
}

}  // namespace tessaril::ui
