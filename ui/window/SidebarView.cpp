#include "ui/window/SidebarView.hpp"

#include <QAbstractButton>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <tuple>
#include <utility>

#include "localization/L10n.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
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
    const double s = std::min(rect.width(), rect.height()) / 24;
    return {rect.left() + (rect.width() - 24 * s) / 2 + s * x, rect.top() + (rect.height() - 24 * s) / 2 + s * y};
}

QPainterPath analyticsSymbol(const QRectF& r) {
    QPainterPath path;
    const QPointF a = grid(r, 3, 3), b = grid(r, 21, 21);
    path.addEllipse(QRectF(a, b));
    for (const auto& [x, top] : {std::pair{8.0, 12.0}, {12.0, 7.0}, {16.0, 10.0}}) {
        path.moveTo(grid(r, x, 16));
        path.lineTo(grid(r, x, top));
    }
    return path;
}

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

const char* backupBaseName(BackupSidebarStatus status) {
    switch (status) {
    case BackupSidebarStatus::unconfigured: return "BackupStatusGray";
    case BackupSidebarStatus::needsSetup: return "BackupStatusOrange";
    case BackupSidebarStatus::working: return "BackupStatusGreen";
    case BackupSidebarStatus::error: return "BackupStatusRed";
    }
    return "BackupStatusGray";
}

}  // namespace

SidebarItem::SidebarItem(AppPageID page, QWidget* parent) : QAbstractButton(parent), page_(page) {
    setObjectName(QString::fromStdString(app_page::titleKey(page)));
    setFixedSize(54, 54);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    if (page == AppPageID::trash) setAcceptDrops(true);
    pulseAnimation_.setStartValue(0.0);
    pulseAnimation_.setEndValue(1.0);
    pulseAnimation_.setDuration(4000);
    pulseAnimation_.setEasingCurve(QEasingCurve::InOutSine);
    connect(&pulseAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        pulse_ = value.toDouble();
        update();
    });
    connect(&pulseAnimation_, &QVariantAnimation::finished, this, [this] {
        if (!state_.isBackgroundTaskActive) return;
        pulseAnimation_.setDirection(pulseAnimation_.direction() == QAbstractAnimation::Forward ? QAbstractAnimation::Backward
                                                                                                : QAbstractAnimation::Forward);
        pulseAnimation_.start();
    });
}

void SidebarItem::setState(State state) {
    const bool pulseChanged = state.isBackgroundTaskActive != state_.isBackgroundTaskActive;
    state_ = std::move(state);
    attachTooltip(this, tooltipText(), TooltipPlacement::right);
    setAccessibleName(accessibilityLabel());
    if (pulseChanged) {
        if (state_.isBackgroundTaskActive) {
            pulseAnimation_.setDirection(QAbstractAnimation::Forward);
            pulseAnimation_.start();
        } else {
            pulseAnimation_.stop();
            pulse_ = 0;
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
    QPainterPath background;
    background.addRoundedRect(frame, 12, 12);
    if (state_.isSelected) painter.fillPath(background, palette::chromeHoverFill());
    else if (hovered_) painter.fillPath(background, palette::withOpacity(palette::primaryText(), 0.045));
    if (page_ == AppPageID::trash && state_.isTrashDragTargeted) {
        const QRectF ring(frame.center().x() - 20, frame.center().y() - 20 + 4, 40, 40);
        painter.setBrush(palette::withOpacity(palette::accent(), 0.08));
        painter.setPen(QPen(palette::withOpacity(palette::accent(), 0.35), 1.5));
        painter.drawEllipse(ring);
    }
    const QColor color = state_.isTrashDragTargeted ? palette::accent()
                         : state_.isSelected        ? palette::primaryText()
                                                    : palette::secondaryText();
    if (state_.isTrashDragTargeted) {
        painter.translate(frame.center());
        painter.scale(1.2, 1.2);
        painter.translate(-frame.center());
    }
    paintIcon(painter, color);
    painter.resetTransform();
    if (page_ == AppPageID::shares && state_.sharePendingCount > 0) {
        const QString count = state_.sharePendingCount >= 100 ? QStringLiteral("99+") : QString::number(state_.sharePendingCount);
        const QFont badgeFont = uiFont(9, QFont::Bold);
        const int textWidth = QFontMetrics(badgeFont).horizontalAdvance(count);
        const QRectF badge(frame.center().x() + 12 - (textWidth + 10) / 2.0, frame.center().y() - 12 - 8,
                           std::max(16, textWidth + 10), 16);
        QPainterPath capsule;
        capsule.addRoundedRect(badge, 8, 8);
        painter.fillPath(capsule, palette::red());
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
        const bool open = state_.isTrashDragTargeted;
        if (selected && !open) {
            Symbols::paint(painter, frame, state_.isTrashEmpty ? "SidebarTrashEmptyFilled" : "SidebarTrashContentsFilled", 54,
                           color);
            break;
        }
        painter.setPen(stroke);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(trashOutline(icon30, !state_.isTrashEmpty, false));
        painter.save();
        if (open) {
            const QPointF pivot = grid(icon30, 4, 7);
            painter.translate(pivot.x(), pivot.y() - 1);
            painter.rotate(-45);
            painter.translate(-pivot.x(), -pivot.y());
        }
        painter.drawPath(trashOutline(icon30, false, true));
        painter.restore();
        break;
    }
    case AppPageID::analytics: {
        if (state_.isBackgroundTaskActive) {
            const double p = pulse_;
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(palette::withOpacity(palette::accent(), 0.08 + (0.72 - 0.08) * p), 3.5));
            painter.drawEllipse(frame.center(), 12.5, 12.5);
            painter.setPen(QPen(palette::withOpacity(palette::accent(), 0.025 + (0.48 - 0.025) * p), 2.5));
            painter.drawEllipse(frame.center(), 17, 17);
        }
        if (selected) {
            Symbols::paint(painter, frame, "SidebarAnalyticsFilled", 54, color);
        } else {
            painter.setPen(stroke);
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(analyticsSymbol(icon30));
        }
        if (state_.downloadProgress) {
            const double progress = std::clamp(*state_.downloadProgress, 0.0, 1.0);
            painter.setPen(QPen(palette::accent(), 2.7, Qt::SolidLine, Qt::RoundCap));
            painter.setBrush(Qt::NoBrush);
            const QRectF ring(frame.center().x() - 11.25, frame.center().y() - 11.25, 22.5, 22.5);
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
        else Symbols::paint(painter, frame, "point.3.connected.trianglepath.dotted", 26, color, 1.9);
        break;
    case AppPageID::files:
        if (selected) Symbols::paint(painter, frame, "SidebarFolderFilled", 54, color);
        else Symbols::paint(painter, frame, "folder", 26, color, 1.9);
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
        drag->targetChanged = [self = QPointer<SidebarItem>(this)](bool on) {
            if (self) self->setTargeted(on);
        };
        drag->setOverTrash(true);
        setTargeted(true);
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
    drag->runCommit();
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
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (underMouse()) {
            QPainterPath square;
            square.addRoundedRect(QRectF(rect()), 12, 12);
            painter.fillPath(square, palette::withOpacity(palette::primaryText(), 0.045));
        }
        // A gear of eight teeth, 22 pixels across, in the secondary colour.
        const QPointF centre = QRectF(rect()).center();
        QPainterPath gear;
        for (int tooth = 0; tooth < 8; ++tooth) {
            QTransform turn;
            turn.translate(centre.x(), centre.y());
            turn.rotate(tooth * 45.0);
            QPainterPath shape;
            shape.addRoundedRect(QRectF(-2.6, -11, 5.2, 6), 1.2, 1.2);
            gear = gear.united(turn.map(shape));
        }
        QPainterPath ring;
        ring.addEllipse(centre, 7.6, 7.6);
        gear = gear.united(ring);
        QPainterPath hole;
        hole.addEllipse(centre, 3.2, 3.2);
        painter.fillPath(gear.subtracted(hole), palette::secondaryText());
    }
};

}  // namespace

SidebarView::SidebarView(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName("sidebar");
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFixedWidth(kWidth);
    setMouseTracking(true);
    auto* drag = new WindowDragRegion(this);
    drag->setObjectName("sidebar.dragRegion");
    drag->setGeometry(0, 0, kWidth, 64);
    for (const AppPageID page : app_page::allCases()) {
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
        auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_0 + shortcutDigit(item->page()))), this);
        shortcut->setContext(Qt::WindowShortcut);
        const AppPageID page = item->page();
        connect(shortcut, &QShortcut::activated, this, [this, page] {
            if (isEnabled()) shell_.selectSidebarPage(page);
        });
    }
    auto* trashShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_4), this);
    trashShortcut->setContext(Qt::WindowShortcut);
    connect(trashShortcut, &QShortcut::activated, this, [this] {
        if (isEnabled()) shell_.showPage(AppPageID::trash);
    });
    insetAnimation_.setDuration(200);
    insetAnimation_.setEasingCurve(QEasingCurve::InOutQuad);
    connect(&insetAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        topInset_ = value.toInt();
        relayout();
    });
    connect(&shell_, &AppShellState::published, this, [this](const QString&) { refresh(); });
    auto* clockTick = new QTimer(this);
    clockTick->setInterval(15'000);
    connect(clockTick, &QTimer::timeout, this, &SidebarView::refresh);
    clockTick->start();
    topInset_ = shell_.showsDocumentTabBar() ? 96 : 78;
    retranslateOnLanguageChange(this, [this] { refresh(); });
}

SidebarItem* SidebarView::item(AppPageID page) const {
    if (page == AppPageID::trash) return trash_;
    for (SidebarItem* item : items_)
        if (item->page() == page) return item;
    return nullptr;
}

void SidebarView::refresh() {
    const auto nowMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    for (SidebarItem* item : items_) {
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
    SidebarItem::State trash = trash_->state();
    trash.title = QString::fromStdString(PageDescriptor::descriptor(AppPageID::trash).localizedTitle());
    trash.isSelected = shell_.isPageContentVisible(AppPageID::trash);
    trash.isTrashEmpty = shell_.trashEntries().empty();
    trash_->setState(std::move(trash));
    settingsButton_->setAccessibleName(localized("设置"));
    const int inset = shell_.showsDocumentTabBar() ? 96 : 78;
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
        if (item->page() == AppPageID::shares) y += 7 + 1 + 7 + 10;
        item->move((kWidth - 54) / 2, y);
        y += 54 + 10;
    }
    const int summaryHeight = 54 + 12;  // overview: the settings button below the Trash
    trash_->move((kWidth - 54) / 2, height() - 32 - summaryHeight - 12 - 54);
    settingsButton_->move((kWidth - 54) / 2, height() - 32 - 54);
    update();
}

void SidebarView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), palette::chromeBackground());
    // The divider above Shares.
    if (SidebarItem* shares = item(AppPageID::shares))
        painter.fillRect(QRectF((kWidth - 28) / 2.0, shares->y() - 10 - 7 - 1, 28, 1),
                         palette::withOpacity(palette::primaryText(), 0.12));
    // The vertical wordmark, reading bottom to top, between the page items and the Trash.
    const int top = items_.empty() ? 0 : items_.back()->geometry().bottom() + 24;
    const int bottom = trash_->y() - 24;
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
            picture.translate(28, 80);
            picture.rotate(-90);
            picture.setPen(colour);
            picture.setFont(displayFont(32.76));
            picture.drawText(QRectF(-60, -16, 120, 32), Qt::AlignCenter | Qt::TextDontClip, text);
            picture.end();
            wordmark_ = image;
            wordmarkColour_ = colour;
            wordmarkText_ = text;
        }
        painter.drawImage(QPointF(kWidth / 2.0 - 28, (top + bottom) / 2.0 - 80), wordmark_);
    }
}

}  // namespace tessaril::ui
