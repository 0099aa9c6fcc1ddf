/*
 * Draws the sidebar and keeps it in step with the shell. Published changes, a 15 s tick and a
 * language change lead to SidebarView::refresh(), which reads the shell, hands each SidebarItem a
 * State and animates the top inset when the tab bar comes or goes; relayout() then places the
 * children. SidebarItem::setState() compares the old and new state to start animations, whose
 * values (drop_, lid_, pulse_, glow_) the painting reads. Clicks, shortcuts and double clicks call
 * the shell, while a drag onto the Trash goes through GraphTrashDrag and lights the item up
 * through the same setState().
 */
#include "ui/window/SidebarView.hpp"
#include "ui/kit/ShownFraction.hpp"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QTimer>

#include <chrono>
#include <functional>
#include <cmath>
#include <tuple>
#include <utility>

#include "localization/L10n.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/GraphTrashDrag.hpp"
#include "ui/window/WindowDragRegion.hpp"

namespace tessaril::ui {

namespace {

QString localized(const std::string& key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}

// The sidebar's shortcut digit of a page.
int shortcutDigit(AppPageID page) {
    // Trash's digit is also written out in the SidebarView constructor, which binds its shortcut
    // apart from the others; a change has to be made in both places.
    switch (page) {
    case AppPageID::links: return 1;
    case AppPageID::files: return 2;
    case AppPageID::backup: return 3;
    case AppPageID::trash: return 4;
    case AppPageID::shares: return 5;
    case AppPageID::analytics: return 6;
    case AppPageID::search: return 0;
    }
    return 0;
}

// A design point of the 24 × 24 grid mapped into `rect`, uniformly scaled and centred.
QPointF grid(const QRectF& rect, double x, double y) {
    // The shorter side sets the scale: a 30 × 30 rect gives s = 1.25, so grid point (4, 7) lies 5
    // right of and 8.75 below its corner.
    const double s = std::min(rect.width(), rect.height()) / 24;
    return {rect.left() + (rect.width() - 24 * s) / 2 + s * x, rect.top() + (rect.height() - 24 * s) / 2 + s * y};
}

// What `draw` paints over the item's 54 × 54 frame, blurred like a Gaussian of deviation `radius` / 2
// (three box passes over the premultiplied channels), at the painter's pixel ratio.
QImage blurred(const std::function<void(QPainter&)>& draw, double radius, double ratio) {
    // drawBlurred() subtracts the same 12 when it places the image; the two have to change
    // together.
    constexpr int margin = 12;  // room for the blur around the frame
    const int side = static_cast<int>(std::ceil((54 + 2 * margin) * ratio));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(ratio, ratio);
        painter.translate(margin, margin);
        draw(painter);
    }
    // Three passes of a box of half-width b spread like a Gaussian of deviation about b + 0.5.
    const int box = static_cast<int>(std::lround(std::max(0.0, radius / 2 * ratio - 0.5)));
    // A radius of 5 at ratio 1 gives 2.5 - 0.5 = 2, a window of 5 pixels; a radius of 0.5 gives 0,
    // and the picture stays sharp.
    if (box > 0) {
        for (int pass = 0; pass < 3; ++pass)
            for (const bool horizontal : {true, false})
                for (int line = 0; line < side; ++line) {
                    const auto at = [&](int i) -> uchar* {
                        return horizontal ? image.scanLine(line) + i * 4 : image.scanLine(i) + line * 4;
                    };
                    // The line is read from a copy, since at(i) overwrites pixels that later
                    // windows still need.
                    std::vector<int> copy(static_cast<std::size_t>(side) * 4);
                    for (int i = 0; i < side; ++i)
                        for (int c = 0; c < 4; ++c) copy[static_cast<std::size_t>(i * 4 + c)] = at(i)[c];
                    // total holds the sum over the window from i - box to i + box and slides by
                    // adding one pixel and dropping one, so the cost does not grow with the
                    // radius.
                    int total[4] = {0, 0, 0, 0};
                    for (int i = 0; i <= box && i < side; ++i)
                        for (int c = 0; c < 4; ++c) total[c] += copy[static_cast<std::size_t>(i * 4 + c)];
                    for (int i = 0; i < side; ++i) {
                        // The divisor is the full window even at the ends, which counts what lies
                        // outside the image as transparent.
                        for (int c = 0; c < 4; ++c) at(i)[c] = static_cast<uchar>(total[c] / (2 * box + 1));
                        for (int c = 0; c < 4; ++c) {
                            if (i + box + 1 < side) total[c] += copy[static_cast<std::size_t>((i + box + 1) * 4 + c)];
                            if (i - box >= 0) total[c] -= copy[static_cast<std::size_t>((i - box) * 4 + c)];
                        }
                    }
                }
    }
    // Set only after painting: the painter above scales by ratio itself, and a ratio already on
    // the image would scale it twice.
    image.setDevicePixelRatio(ratio);
    return image;
}

void drawBlurred(QPainter& painter, const QRectF& frame, const std::function<void(QPainter&)>& draw, double radius,
                 QPointF offset = {}) {
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    painter.drawImage(frame.topLeft() + offset - QPointF(12, 12), blurred(draw, radius, ratio));
}

// paintIcon() appends "Selected" or "Unselected" to get the picture's name; a value outside the
// enum falls back to the unconfigured one.
const char* backupBaseName(BackupSidebarStatus status) {
    switch (status) {
    case BackupSidebarStatus::unconfigured: return "BackupStatusGray";
    case BackupSidebarStatus::needsSetup: return "BackupStatusOrange";
    case BackupSidebarStatus::working: return "BackupStatusGreen";
    case BackupSidebarStatus::error: return "BackupStatusRed";
    }
    return "BackupStatusGray";
}

// A sidebar item as assistive technology sees it: a button that is selected while its page is on show.
class SidebarItemAccessible final : public QAccessibleWidget {
public:
    explicit SidebarItemAccessible(SidebarItem* item) : QAccessibleWidget(item, QAccessible::Button) {}
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.selectable = true;
        // Read from the item on each query, so nothing has to be kept in step here.
        state.selected = static_cast<SidebarItem*>(widget())->state().isSelected;
        return state;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        // click() takes the same way as the mouse: clicked is emitted, and a disabled item ignores
        // it.
        if (name == pressAction()) static_cast<SidebarItem*>(widget())->click();
    }
};

// Qt asks the installed factories by class name and goes on to others after a nullptr. The name
// has to match the class with its namespaces, so a rename or a move of SidebarItem must be carried
// over here.
QAccessibleInterface* sidebarItemAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("tessaril::ui::SidebarItem") && object && object->isWidgetType())
        return new SidebarItemAccessible(static_cast<SidebarItem*>(object));
    return nullptr;
}

}  // namespace

// A circle from 3 to 21 on the grid with three bars standing on y = 16 and rising 4, 9 and 6
// units. The bars are open lines without area, so the path has to be stroked.
QPainterPath analyticsSidebarSymbol(const QRectF& r) {
    QPainterPath path;
    const QPointF a = grid(r, 3, 3), b = grid(r, 21, 21);
    path.addEllipse(QRectF(a, b));
    for (const auto& [x, top] : {std::pair{8.0, 12.0}, {12.0, 7.0}, {16.0, 10.0}}) {
        path.moveTo(grid(r, x, 16));
        path.lineTo(grid(r, x, top));
    }
    return path;
}

// One call returns either the lid with its handle or the body, never both, because paintIcon()
// turns the lid on its own. The body is left open at the top, and hasContents adds three inner
// strokes; with lidOnly it is ignored.
QPainterPath trashOutline(const QRectF& r, bool hasContents, bool lidOnly) {
    QPainterPath path;
    if (lidOnly) {
        path.moveTo(grid(r, 4, 7));
        path.lineTo(grid(r, 20, 7));
        path.moveTo(grid(r, 9, 7));
        path.lineTo(grid(r, 9, 5.2));
        path.quadTo(grid(r, 9, 3.5), grid(r, 10.7, 3.5));
        path.lineTo(grid(r, 13.3, 3.5));
        path.quadTo(grid(r, 15, 3.5), grid(r, 15, 5.2));
        path.lineTo(grid(r, 15, 7));
        return path;
    }
    path.moveTo(grid(r, 6.2, 8.5));
    path.lineTo(grid(r, 7.1, 19.4));
    path.quadTo(grid(r, 7.2, 20.7), grid(r, 8.6, 20.7));
    path.lineTo(grid(r, 15.4, 20.7));
    path.quadTo(grid(r, 16.8, 20.7), grid(r, 16.9, 19.4));
    path.lineTo(grid(r, 17.8, 8.5));
    if (hasContents) {
        for (const auto& [x1, y1, x2, y2] : {std::tuple{9.4, 10.2, 9.8, 17.9}, {12.0, 10.2, 12.0, 18.0}, {14.6, 10.2, 14.2, 17.9}}) {
            path.moveTo(grid(r, x1, y1));
            path.lineTo(grid(r, x2, y2));
        }
    }
    return path;
}

SidebarItem::SidebarItem(AppPageID page, QWidget* parent) : QAbstractButton(parent), page_(page) {
    // The static initialiser runs once per process, with the first item, so the factory is not
    // installed again for later ones.
    static const bool accessible = [] {
        QAccessible::installFactory(sidebarItemAccessible);
        return true;
    }();
    (void)accessible;
    setObjectName(QString::fromStdString(app_page::titleKey(page)));
    setFixedSize(54, 54);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    if (page == AppPageID::trash) setAcceptDrops(true);
    QEasingCurve easeInOut(QEasingCurve::BezierSpline);
    easeInOut.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    for (const auto& [animation, value] : {std::pair{&dropAnimation_, &drop_}, std::pair{&lidAnimation_, &lid_}}) {
        animation->setEasingCurve(easeInOut);
        connect(animation, &QVariantAnimation::valueChanged, this, [this, value](const QVariant& v) {
            *value = v.toDouble();
            update();
        });
    }
    // Having a parent lets the animation be found by its objectName. As a member it is destroyed
    // before the QObject base deletes its children, and so takes itself off that list in time.
    pulseAnimation_.setParent(this);
    pulseAnimation_.setObjectName(QStringLiteral("sidebar.item.pulse"));
    pulseAnimation_.setStartValue(0.0);
    pulseAnimation_.setEndValue(1.0);
    pulseAnimation_.setDuration(4000);
    pulseAnimation_.setEasingCurve(easeInOut);
    connect(&pulseAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        pulse_ = value.toDouble();
        update();
    });
    connect(&glowFade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        glow_ = value.toDouble();
        update();
    });
    // The pulse goes back to 0 only after the fade, since the rings are drawn from pulse_ and
    // glow_ together until glow_ reaches 0.
    connect(&glowFade_, &QVariantAnimation::finished, this, [this] { pulse_ = 0; });
    // Each run lasts 4 s and starts its successor in the other direction, so one swell and fade
    // takes 8 s while the work goes on.
    connect(&pulseAnimation_, &QVariantAnimation::finished, this, [this] {
        if (!state_.isBackgroundTaskActive) return;
        pulseAnimation_.setDirection(pulseAnimation_.direction() == QAbstractAnimation::Forward ? QAbstractAnimation::Backward
                                                                                                : QAbstractAnimation::Forward);
        pulseAnimation_.start();
    });
}

void SidebarItem::setState(State state) {
    const bool pulseChanged = state.isBackgroundTaskActive != state_.isBackgroundTaskActive;
    if (state.isTrashDragTargeted != state_.isTrashDragTargeted) {
        const double target = state.isTrashDragTargeted ? 1 : 0;
        // Starts from the present value, not from 0 or 1: a drag that leaves when drop_ is 0.4
        // animates from 0.4 back to 0 without a jump. A hidden item takes the target at once.
        const auto run = [this, target](QVariantAnimation& animation, double& value, bool animated) {
            animation.stop();
            if (!animated || !isVisible()) {
                value = target;
                return;
            }
            animation.setStartValue(value);
            animation.setEndValue(target);
            animation.setDuration(220);
            animation.start();
        };
        run(dropAnimation_, drop_, true);
        // The lid follows the reduce-motion setting; the rest of the label animates regardless.
        run(lidAnimation_, lid_, !AccessibilityPrefs::shared().reduceMotion());
    }
    const bool selectionChanged = state.isSelected != state_.isSelected;
    // The comparisons with the old state have to stand above this line. The tooltip and the
    // accessible name read state_, so they would lag one change behind if they were set earlier.
    state_ = std::move(state);
    attachTooltip(this, tooltipText(), TooltipPlacement::right);
    setAccessibleName(accessibilityLabel());
    // Sent after state_ is stored, because assistive technology may answer by asking
    // SidebarItemAccessible for the state, which reads the item. changed only flags which bit
    // turned, not its new value.
    if (selectionChanged && QAccessible::isActive()) {
        QAccessible::State changed;
        changed.selected = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
    if (pulseChanged) {
        // A fade still running would go on pulling glow_ down after new work has set it to 1, so
        // it stops first.
        glowFade_.stop();
        if (state_.isBackgroundTaskActive) {
            glow_ = 1;
            pulseAnimation_.setDirection(QAbstractAnimation::Forward);
            pulseAnimation_.start();
        } else {
            // The glow fades out over 0.2 s from wherever the pulse stood.
            pulseAnimation_.stop();
            glowFade_.setStartValue(glow_);
            glowFade_.setEndValue(0.0);
            glowFade_.setDuration(200);
            QEasingCurve easeOut(QEasingCurve::BezierSpline);
            easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
            glowFade_.setEasingCurve(easeOut);
            if (isVisible()) glowFade_.start();
            else glow_ = 0;
        }
    }
    update();
}

QString SidebarItem::tooltipText() const {
    if (state_.isSelected && page_ == AppPageID::links) return state_.title + "\n" + localized("双击清除筛选");
    if (state_.isSelected && page_ == AppPageID::files) return state_.title + "\n" + localized("双击清除筛选并返回当前文件夹");
    return state_.title;
}

QString SidebarItem::accessibilityLabel() const {
    // Pending shares are announced with their exact number, while the badge stops at "99+".
    if (page_ == AppPageID::shares && state_.sharePendingCount > 0)
        return QString::fromStdString(L10n::fillPlaceholders(
            L10n::localizedTemplate("share.sidebarPendingAccessibility", L10n::currentLanguageCode(),
                                    {state_.title.toStdString(), std::to_string(state_.sharePendingCount)}),
            {state_.title.toStdString(), std::to_string(state_.sharePendingCount)}));
    if (state_.backupStatus) {
        const std::string label = backupSidebarStatusLabel(*state_.backupStatus);
        return QString::fromStdString(L10n::fillPlaceholders(
            L10n::localizedTemplate("sidebar.backupAccessibility", L10n::currentLanguageCode(), {label}), {label}));
    }
    return state_.title;
}

void SidebarItem::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame(rect());
    const QPainterPath background = continuousRoundedRect(frame, 12);
    if (state_.isSelected) painter.fillPath(background, palette::chromeHoverFill());
    else if (hovered_) painter.fillPath(background, palette::withOpacity(palette::primaryText(), 0.045));
    const double drop = page_ == AppPageID::trash ? drop_ : 0;
    if (drop > 0) {
        // At 40 across and 4 below the centre, the ring spans 7 to 47 across and 11 to 51 down,
        // inside the 54-point item.
        const QRectF ring(frame.center().x() - 20, frame.center().y() - 20 + 4, 40, 40);
        painter.setBrush(palette::withOpacity(palette::accent(), 0.08 * drop));
        painter.setPen(QPen(palette::withOpacity(palette::accent(), 0.35 * drop), 1.5));
        painter.drawEllipse(ring);
    }
    const QColor base = state_.isSelected ? palette::primaryText() : palette::secondaryText();
    const QColor accent = palette::accent();
    const auto mix = [drop](double from, double to) { return from + (to - from) * drop; };
    // The two ends use the palette colours unchanged; only in between are the channels mixed, so a
    // drop of 0.5 gives the mean of each.
    const QColor color = drop <= 0 ? base
                         : drop >= 1
                             ? accent
                             : QColor::fromRgbF(static_cast<float>(mix(base.redF(), accent.redF())),
                                                static_cast<float>(mix(base.greenF(), accent.greenF())),
                                                static_cast<float>(mix(base.blueF(), accent.blueF())),
                                                static_cast<float>(mix(base.alphaF(), accent.alphaF())));
    if (drop > 0) {
        const double scale = 1 + 0.2 * drop;
        // Moves the centre to the origin, scales there and moves it back, so the icon grows in
        // place, up to 1.2 times.
        painter.translate(frame.center());
        painter.scale(scale, scale);
        painter.translate(-frame.center());
    }
    paintIcon(painter, color);
    painter.resetTransform();
    if (page_ == AppPageID::shares && state_.sharePendingCount > 0) {
        const QString count = state_.sharePendingCount >= 100 ? QStringLiteral("99+") : QString::number(state_.sharePendingCount);
        const QFont badgeFont = uiFont(9, QFont::Bold);
        const int textWidth = QFontMetrics(badgeFont).horizontalAdvance(count);
        // Centred 12 right of and 12 above the item's centre, however narrow the count.
        const double badgeWidth = std::max(16, textWidth + 10);
        // With text 20 wide the badge is 30 wide and spans x = 24 to 54, exactly to the item's
        // edge.
        const QRectF badge(frame.center().x() + 12 - badgeWidth / 2, frame.center().y() - 12 - 8, badgeWidth, 16);
        painter.fillPath(continuousRoundedRect(badge, 8), palette::red());
        painter.setPen(Qt::white);
        painter.setFont(badgeFont);
        painter.drawText(badge, Qt::AlignCenter, count);
    }
}

void SidebarItem::paintIcon(QPainter& painter, const QColor& color) {
    const QRectF frame(rect());
    const QRectF icon30(frame.center().x() - 15, frame.center().y() - 15, 30, 30);
    const bool selected = state_.isSelected;
    QPen stroke(color, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (page_) {
    case AppPageID::trash: {
        painter.setPen(stroke);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(trashOutline(icon30, !state_.isTrashEmpty, false));
        painter.save();
        if (lid_ > 0) {
            // The lid swings about its left end and lifts by a point.
            const QPointF pivot = grid(icon30, 4, 7);
            // At lid_ = 0.5 the lid is raised by 0.5 and turned by -22.5 degrees, which in Qt is
            // anticlockwise, so its right end goes up.
            painter.translate(pivot.x(), pivot.y() - lid_);
            painter.rotate(-45 * lid_);
            painter.translate(-pivot.x(), -pivot.y());
        }
        painter.drawPath(trashOutline(icon30, false, true));
        painter.restore();
        // The selected item's filled picture lies over the outline; a hovering drag fades it out as the lid
        // opens, and back in as it closes.
        if (selected && lid_ < 1) {
            painter.save();
            painter.setOpacity(painter.opacity() * (1 - lid_));
            Symbols::paint(painter, frame, state_.isTrashEmpty ? "SidebarTrashEmptyFilled" : "SidebarTrashContentsFilled", 54,
                           color);
            painter.restore();
        }
        break;
    }
    case AppPageID::analytics: {
        // Glowing while background work runs, and for the 0.2 s of its fade once it stops.
        const bool active = glow_ > 0;
        const double p = pulse_;
        const double glow = glow_;
        // p moves a value between rest and full: at p = 0.5 the inner ring's alpha is 0.08 + 0.64
        // × 0.5 = 0.4, times glow, and its blur radius is 3.25.
        const auto mix = [p](double rest, double full) { return rest + (full - rest) * p; };
        // The callbacks given to drawBlurred() draw in a local 54 × 54 frame that starts at (0,
        // 0), so centre and local30 are worked out apart from the item's own frame.
        const QPointF centre = QRectF(0, 0, 54, 54).center();
        if (active) {
            // Two soft glow rings that swell and fade with the pulse.
            const QColor inner = palette::withOpacity(palette::accent(), mix(0.08, 0.72) * glow);
            drawBlurred(painter, frame, [&](QPainter& glow) {
                glow.setPen(QPen(inner, 3.5));
                glow.setBrush(Qt::NoBrush);
                glow.drawEllipse(centre, 12.5, 12.5);
            }, mix(1.5, 5));
            const QColor outer = palette::withOpacity(palette::accent(), mix(0.025, 0.48) * glow);
            drawBlurred(painter, frame, [&](QPainter& glow) {
                glow.setPen(QPen(outer, 2.5));
                glow.setBrush(Qt::NoBrush);
                glow.drawEllipse(centre, 17, 17);
            }, mix(2, 6));
        }
        const QRectF local30(centre.x() - 15, centre.y() - 15, 30, 30);
        // Draws both the shadow and the symbol itself, so the shadow has the shape of whichever
        // picture is on show, filled or outlined.
        const auto drawSymbol = [&](QPainter& target, const QColor& tint, const QRectF& where, const QRectF& icon) {
            if (selected) {
                Symbols::paint(target, where, "SidebarAnalyticsFilled", 54, tint);
            } else {
                target.setPen(QPen(tint, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                target.setBrush(Qt::NoBrush);
                target.drawPath(analyticsSidebarSymbol(icon));
            }
        };
        if (active) {
            // The symbol's accent shadow, 2 points below it.
            const QColor shade = palette::withOpacity(palette::accent(), mix(0.06, 0.88) * glow);
            drawBlurred(painter, frame, [&](QPainter& glow) { drawSymbol(glow, shade, QRectF(0, 0, 54, 54), local30); },
                        mix(0.5, 8), QPointF(0, 2));
        }
        drawSymbol(painter, color, frame, icon30);
        if (state_.downloadProgress) {
            const double progress = shownFraction(*state_.downloadProgress);
            painter.setPen(QPen(palette::accent(), 2.7, Qt::SolidLine, Qt::RoundCap));
            painter.setBrush(Qt::NoBrush);
            const QRectF ring(frame.center().x() - 11.25, frame.center().y() - 11.25, 22.5, 22.5);
            // Qt counts in sixteenths of a degree, anticlockwise: the arc starts at the top (90 ×
            // 16) and the negative span runs it clockwise, so a quarter done is -1440.
            painter.drawArc(ring, 90 * 16, -static_cast<int>(std::lround(progress * 360 * 16)));
        }
        break;
    }
    case AppPageID::shares:
        if (selected) Symbols::paint(painter, frame, "SidebarShareFilled", 54, color);
        else Symbols::paint(painter, icon30, "ShareExport", 30, color);
        break;
    case AppPageID::backup: {
        const BackupSidebarStatus status = state_.backupStatus.value_or(BackupSidebarStatus::unconfigured);
        const std::string base = backupBaseName(status);
        if (selected) {
            Symbols::paint(painter, frame, "SidebarBackupFilled", 54, color);
            painter.save();
            // The filled picture is drawn in the item's colour and shows no status. The status
            // picture goes over it, clipped to a circle of radius 2 so that only this spot appears
            // in its own colours; save and restore keep the clip from later drawing.
            QPainterPath dot;
            dot.addEllipse(QPointF(frame.left() + 37.15, frame.top() + 30.45), 2, 2);
            painter.setClipPath(dot);
            Symbols::paintOriginal(painter, QRectF(frame.left() + 8, frame.top() + 13.5, 38, 27), base + "Selected");
            painter.restore();
        } else {
            Symbols::paintOriginal(painter, QRectF(frame.left() + 8, frame.top() + 13.5, 38, 27), base + "Unselected");
        }
        break;
    }
    case AppPageID::links:
        if (selected) Symbols::paint(painter, frame.translated(0, 1), "SidebarConnectionsFilled", 54, color);
        else Symbols::paint(painter, frame, "point.3.connected.trianglepath.dotted", 23, color, 1.9);
        break;
    case AppPageID::files:
        if (selected) Symbols::paint(painter, frame, "SidebarFolderFilled", 54, color);
        else Symbols::paint(painter, frame, "folder", 23, color, 1.9);
        break;
    case AppPageID::search: break;
    }
}

void SidebarItem::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void SidebarItem::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// A double click arrives as press, release, this event and another release. The base class treats
// this event as a press, so clicked is emitted both before and after doubleClickAction: the page
// is selected, the action runs, and the page is selected again.
void SidebarItem::mouseDoubleClickEvent(QMouseEvent* event) {
    QAbstractButton::mouseDoubleClickEvent(event);
    if (doubleClickAction) doubleClickAction();
}

void SidebarItem::setTargeted(bool targeted) {
    if (state_.isTrashDragTargeted == targeted) return;
    State next = state_;
    next.isTrashDragTargeted = targeted;
    setState(std::move(next));
    if (auto* sidebar = qobject_cast<SidebarView*>(parentWidget())) sidebar->update();
}

void SidebarItem::dragEnterEvent(QDragEnterEvent* event) {
    if (auto drag = validTrashDrag(event->mimeData(), window())) {
        // The drag object keeps this callback; the QPointer turns null when the item is deleted,
        // so a late call does nothing.
        drag->targetChanged = [self = QPointer<SidebarItem>(this)](bool on) {
            if (self) self->setTargeted(on);
        };
        drag->setOverTrash(true);
        setTargeted(true);
        // accept() keeps the action set here, whereas acceptProposedAction() would put the
        // proposed one in its place. Without an accepted enter event Qt sends the item neither
        // moves nor a drop.
        event->setDropAction(Qt::MoveAction);
        event->accept();
        return;
    }
    setTargeted(false);
    event->ignore();
}

void SidebarItem::dragMoveEvent(QDragMoveEvent* event) {
    if (validTrashDrag(event->mimeData(), window())) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
        return;
    }
    setTargeted(false);
    event->ignore();
}

void SidebarItem::dragLeaveEvent(QDragLeaveEvent*) {
    if (const auto& drag = GraphTrashDrag::current()) drag->setOverTrash(false);
    setTargeted(false);
}

void SidebarItem::dropEvent(QDropEvent* event) {
    auto drag = validTrashDrag(event->mimeData(), window());
    if (!drag) {
        event->ignore();
        setTargeted(false);
        return;
    }
    event->setDropAction(Qt::MoveAction);
    event->accept();
    // The drag images shrink into a 4 × 4 frame at the Trash's centre, then the move runs.
    const QPointF centre = QRectF(rect()).center();
    const QPoint corner = mapToGlobal(QPointF(centre.x() - 2, centre.y() - 2)).toPoint();
    if (drag->imageLanding) drag->imageLanding(QRect(corner, QSize(4, 4)));
    drag->runCommit();
    // Qt sends no leave event after a drop, so the highlight has to be cleared here.
    setTargeted(false);
}

// MARK: overview — the settings button at the foot of the sidebar: a gear on a 54 × 54 square that tints on
// hover and opens the settings on their general section.
namespace {

class SidebarSettingsButton final : public QAbstractButton {
public:
    explicit SidebarSettingsButton(QWidget* parent) : QAbstractButton(parent) {
        setObjectName("sidebar.vault-summary");
        setFixedSize(54, 54);
        setAttribute(Qt::WA_Hover);
    }

protected:
    void enterEvent(QEnterEvent* event) override {
        isHovered_ = true;
        update();
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        isHovered_ = false;
        update();
        QAbstractButton::leaveEvent(event);
    }
    // The ring marks the keyboard's place: focus that came by Tab, not the focus a window hands its first
    // widget when it is shown or activated.
    void focusInEvent(QFocusEvent* event) override {
        const auto reason = event->reason();
        keyboardFocus_ = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
        update();
        QAbstractButton::focusInEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override {
        keyboardFocus_ = false;
        update();
        QAbstractButton::focusOutEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (isHovered_)
            painter.fillPath(continuousRoundedRect(QRectF(rect()), 12), palette::withOpacity(palette::primaryText(), 0.045));
        Symbols::paint(painter, QRectF(rect()), "gearshape", 22, palette::secondaryText());
        if (hasFocus() && keyboardFocus_) {  // the keyboard's place is a ring; the fill is the pointer's
            painter.setPen(QPen(palette::accent(), 1.5));
            painter.setBrush(Qt::NoBrush);
            // Inset by 1 with the radius reduced to 11, the ring stays concentric with the hover
            // fill, and its 1.5 pen ends 0.25 inside the widget's edge.
            painter.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 11));
        }
    }

private:
    bool isHovered_ = false;
    bool keyboardFocus_ = false;
};

}  // namespace

SidebarView::SidebarView(AppShellState& shell, const platform::Clock& clock, QWidget* parent)
    : QWidget(parent), shell_(shell), clock_(clock) {
    setObjectName("sidebar");
    // Promises Qt that each paint covers the whole widget, which the fillRect in paintEvent() has
    // to keep doing.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFixedWidth(kWidth);
    setMouseTracking(true);
    // Made before the items and so below them in stacking order; it ends at 64, above the first
    // item's highest place at 78.
    auto* drag = new WindowDragRegion(this);
    drag->setObjectName("sidebar.dragRegion");
    drag->setGeometry(0, 0, kWidth, 64);
    for (const AppPageID page : app_page::allCases()) {
        // Trash is made apart, as it stands at the foot, and search gets no item. The order of
        // allCases() is the order from top to bottom.
        if (page == AppPageID::trash || page == AppPageID::search) continue;
        auto* item = new SidebarItem(page, this);
        connect(item, &QAbstractButton::clicked, this, [this, page] { shell_.selectSidebarPage(page); });
        if (page == AppPageID::links) item->doubleClickAction = [this] { shell_.clearLinkFilters(); };
        if (page == AppPageID::files)
            item->doubleClickAction = [this] {
                shell_.clearItemFilters();
                searchFacet(shell_).setTagFilterPanelExpanded(false);
                shell_.showPage(AppPageID::files);
            };
        items_.push_back(item);
    }
    trash_ = new SidebarItem(AppPageID::trash, this);
    connect(trash_, &QAbstractButton::clicked, this, [this] { shell_.showPage(AppPageID::trash); });
    // overview: the settings button.
    settingsButton_ = new SidebarSettingsButton(this);
    connect(settingsButton_, &QAbstractButton::clicked, this,
            [this] { shell_.presentSettings(TessarilSettingsSection::general); });
    for (SidebarItem* item : items_) {
        // The digit keys have consecutive codes, so Qt::Key_0 + 2 is Qt::Key_2 and the files page
        // gets Ctrl+2.
        auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_0 + shortcutDigit(item->page()))), this);
        shortcut->setContext(Qt::WindowShortcut);
        const AppPageID page = item->page();
        connect(shortcut, &QShortcut::activated, this, [this, page] {
            // Ctrl and a digit do nothing while a blocking condition has the sidebar disabled.
            if (isEnabled()) shell_.selectSidebarPage(page);
        });
    }
    auto* trashShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_4), this);
    trashShortcut->setContext(Qt::WindowShortcut);
    connect(trashShortcut, &QShortcut::activated, this, [this] {
        if (isEnabled()) shell_.showPage(AppPageID::trash);
    });
    insetAnimation_.setDuration(200);
    QEasingCurve easeInOut(QEasingCurve::BezierSpline);
    easeInOut.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    insetAnimation_.setEasingCurve(easeInOut);
    connect(&insetAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        topInset_ = value.toInt();
        relayout();
    });
    connect(&shell_, &AppShellState::published, this, [this](const QString&) { refresh(); });
    auto* clockTick = new QTimer(this);
    clockTick->setObjectName("sidebar.clockTick");
    // The count of pending shares is asked for at the present time, so it is read again even when
    // the shell publishes nothing.
    clockTick->setInterval(15'000);
    connect(clockTick, &QTimer::timeout, this, &SidebarView::refresh);
    clockTick->start();
    // Set directly, so the first refresh() finds the items in place and does not animate them in,
    // as long as the tab bar has not changed meanwhile.
    topInset_ = shell_.showsDocumentTabBar() ? 96 : 78;
    retranslateOnLanguageChange(this, [this] { refresh(); });
}

SidebarItem* SidebarView::item(AppPageID page) const {
    // Trash is not in items_; a page without an item, such as search, gives nullptr.
    if (page == AppPageID::trash) return trash_;
    for (SidebarItem* item : items_)
        if (item->page() == page) return item;
    return nullptr;
}

void SidebarView::refresh() {
    const auto nowMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     clock_.now().time_since_epoch())
                                     .count();
    for (SidebarItem* item : items_) {
        // Built anew from the defaults, so a field set for one page only stays at its default on
        // the others.
        SidebarItem::State state;
        state.title = QString::fromStdString(PageDescriptor::descriptor(item->page()).localizedTitle());
        state.isSelected = shell_.isPageContentVisible(item->page());
        if (item->page() == AppPageID::backup) state.backupStatus = shell_.backupSidebarStatus();
        if (item->page() == AppPageID::analytics) {
            state.isBackgroundTaskActive = shell_.hasBackgroundActivity();
            state.downloadProgress = shell_.activeDependencyDownloads();
        }
        if (item->page() == AppPageID::shares) state.sharePendingCount = shell_.activeShareReviewCount(nowMilliseconds);
        item->setState(std::move(state));
    }
    // Starts from the present state, not from a new one: isTrashDragTargeted belongs to the drag,
    // and a refresh during a drag would otherwise close the lid and drop the highlight.
    SidebarItem::State trash = trash_->state();
    trash.title = QString::fromStdString(PageDescriptor::descriptor(AppPageID::trash).localizedTitle());
    trash.isSelected = shell_.isPageContentVisible(AppPageID::trash);
    trash.isTrashEmpty = shell_.trashEntries().empty();
    trash_->setState(std::move(trash));
    settingsButton_->setAccessibleName(localized("设置"));
    const int inset = shell_.showsDocumentTabBar() ? 96 : 78;
    // While the animation runs, its end is compared instead of topInset_. On the way from 78 to 96
    // a refresh at 85 finds 96 on both sides and lets it run on; compared with 85, each refresh
    // would start it again.
    const int target = insetAnimation_.state() == QAbstractAnimation::Running ? insetAnimation_.endValue().toInt() : topInset_;
    if (inset != target) {
        insetAnimation_.stop();
        insetAnimation_.setStartValue(topInset_);
        insetAnimation_.setEndValue(inset);
        insetAnimation_.start();
    }
    relayout();
}

void SidebarView::resizeEvent(QResizeEvent*) { relayout(); }

void SidebarView::relayout() {
    int y = topInset_;
    for (SidebarItem* item : items_) {
        // Adds 25 for the divider: Shares comes to 295 where it would have been at 270.
        // paintEvent() works back from there by 10 + 7 + 1 to draw the line at 277, so both have
        // to change together.
        if (item->page() == AppPageID::shares) y += 7 + 1 + 7 + 10;
        item->move((kWidth - 54) / 2, y);
        y += 54 + 10;
    }
    // From the foot: 32 free, the 54-high settings button, 12 free, then the Trash item.
    settingsButton_->move((kWidth - 54) / 2, height() - 32 - 54);
    // Measured from the settings button, which therefore has to move first. In a sidebar 800 high
    // the button stands at 714 and Trash at 648.
    trash_->move((kWidth - 54) / 2, settingsButton_->y() - 12 - 54);
    update();
}

void SidebarView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), palette::themeChromeColor());
    // The divider above Shares.
    if (SidebarItem* shares = item(AppPageID::shares))
        painter.fillRect(QRectF((kWidth - 28) / 2.0, shares->y() - 10 - 7 - 1, 28, 1),
                         palette::withOpacity(palette::primaryText(), 0.12));
    // The vertical wordmark, reading bottom to top, between the page items and the Trash.
    const int top = items_.empty() ? 0 : items_.back()->geometry().bottom() + 24;
    const int bottom = trash_->y() - 24;
    // A last item at y = 359 ends at 412, so top is 436; with Trash at 648 bottom is 624, and the
    // 188 between are enough. At the least gap of 120 the 160-high image reaches 20 past each end,
    // still within the 24 kept free.
    if (bottom - top >= 120) {
        // Rotated text is drawn as outlines, not from the glyph cache: the wordmark is rendered once per
        // colour, text and pixel ratio and then only copied.
        const QColor colour = palette::withOpacity(palette::primaryText(), 0.38);
        const QString text = localized("Tessaril");
        const qreal ratio = devicePixelRatioF();
        if (wordmark_.isNull() || wordmarkColour_ != colour || wordmarkText_ != text || wordmark_.devicePixelRatio() != ratio) {
            // Room around the 120 × 32 text box: the serif's ascent and descent reach past it.
            QImage image(QSize(56, 160) * ratio, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            image.fill(Qt::transparent);
            QPainter picture(&image);
            picture.setRenderHint(QPainter::Antialiasing);
            // The origin goes to the middle of the 56 × 160 image and the turn is anticlockwise,
            // so the 120-wide text box lies along the height.
            picture.translate(28, 80);
            picture.rotate(-90);
            picture.setPen(colour);
            picture.setFont(displayFont(32.76));
            picture.drawText(QRectF(-60, -16, 120, 32), Qt::AlignCenter | Qt::TextDontClip, text);
            // Painting has to end before the assignment; Qt makes a deep copy of an image that is
            // still being painted on.
            picture.end();
            wordmark_ = image;
            wordmarkColour_ = colour;
            wordmarkText_ = text;
        }
        // Centres the image by half its size, 28 and 80: between 436 and 624 it covers 450 to 610.
        painter.drawImage(QPointF(kWidth / 2.0 - 28, (top + bottom) / 2.0 - 80), wordmark_);
    }
}

}  // namespace tessaril::ui
