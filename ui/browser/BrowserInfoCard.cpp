#include "ui/browser/BrowserInfoCard.hpp"

#include <QToolButton>

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "thumbnails/ThumbnailMemoryCache.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::browser {

namespace {

QString text(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

double overlapArea(const QRectF& frame, const std::vector<QRectF>& placed) {
    double area = 0;
    for (const auto& other : placed) {
        const QRectF common = frame.intersected(other);
        if (!common.isEmpty()) area += common.width() * common.height();
    }
    return area;
}

constexpr double kGap = 18;

}  // namespace

std::optional<BrowserInfoPlacement::Result> BrowserInfoPlacement::place(const QRectF& anchor,
                                                                         const std::vector<QRectF>& placed, QSizeF size,
                                                                         const QRectF& page) {
    const QRectF usable = page.adjusted(12, 12, -12, -12);
    const double w = size.width(), h = size.height();
    if (w > usable.width() || h > usable.height() || !anchor.intersects(page)) return std::nullopt;
    struct Candidate {
        Side side;
        QPointF origin;
        double room;
        double needed;
    };
    const Candidate candidates[] = {
        {Side::right, {anchor.right() + kGap, anchor.center().y() - h / 2}, usable.right() - anchor.right(), w + kGap},
        {Side::left, {anchor.left() - kGap - w, anchor.center().y() - h / 2}, anchor.left() - usable.left(), w + kGap},
        {Side::bottom, {anchor.center().x() - w / 2, anchor.bottom() + kGap}, usable.bottom() - anchor.bottom(), h + kGap},
        {Side::top, {anchor.center().x() - w / 2, anchor.top() - kGap - h}, anchor.top() - usable.top(), h + kGap},
    };
    std::optional<Result> best;
    double bestOverlap = 0, bestRoom = 0;
    for (const auto& candidate : candidates) {
        if (candidate.room < candidate.needed) continue;
        const double x = std::min(std::max(candidate.origin.x(), usable.left()), usable.right() - w);
        const double y = std::min(std::max(candidate.origin.y(), usable.top()), usable.bottom() - h);
        const QRectF frame(x, y, w, h);
        const double overlap = overlapArea(frame, placed);
        if (!best || overlap < bestOverlap || (overlap == bestOverlap && candidate.room > bestRoom)) {
            best = Result{frame, candidate.side};
            bestOverlap = overlap;
            bestRoom = candidate.room;
        }
    }
    return best;
}

QPolygonF browserInfoArrow(const QRectF& a, const BrowserInfoPlacement::Result& placement) {
    using Side = BrowserInfoPlacement::Side;
    const QRectF& card = placement.frame;
    switch (placement.side) {
        case Side::right:
        case Side::left: {
            const double c = std::min(std::max(a.center().y(), card.top() + 18), card.bottom() - 18);
            const bool right = placement.side == Side::right;
            const double edge = right ? card.left() : card.right();
            return QPolygonF({QPointF(right ? a.right() + 2 : a.left() - 2, a.center().y()), QPointF(edge, c - 8),
                              QPointF(edge, c + 8)});
        }
        case Side::bottom:
        case Side::top: {
            const double c = std::min(std::max(a.center().x(), card.left() + 18), card.right() - 18);
            const bool below = placement.side == Side::bottom;
            const double edge = below ? card.top() : card.bottom();
            return QPolygonF({QPointF(a.center().x(), below ? a.bottom() + 2 : a.top() - 2), QPointF(c - 8, edge),
                              QPointF(c + 8, edge)});
        }
    }
    return {};
}

QString browserLocationText(const std::string& managedPath) {
    std::string path = managedPath;
    if (path == "inbox") path.clear();
    else if (path.rfind("inbox/", 0) == 0) path = path.substr(6);
    if (path.empty() || path.front() != '/') path = "/" + path;
    return QString::fromStdString(path);
}

BrowserInfoCard::BrowserInfoCard(AppShellState& shell, BrowserInfoTarget target, QWidget* parent)
    : QWidget(parent), shell_(shell), target_(std::move(target)) {
    setObjectName("browser.info.card");
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == "directorySizeCache") update();
    });
    connect(&thumbnails::ThumbnailChangeCenter::shared(), &thumbnails::ThumbnailChangeCenter::thumbnailDidChange, this,
            qOverload<>(&QWidget::update));
    if (const auto* folder = std::get_if<std::string>(&target_.subject)) {
        isRefreshingFolderSize_ = true;
        QPointer<BrowserInfoCard> self(this);
        shell_.refreshDirectorySize(*folder, [self](std::optional<std::int64_t>) {
            if (!self) return;
            self->isRefreshingFolderSize_ = false;
            self->update();
        });
    }
}

QSizeF BrowserInfoCard::preferredSize(const BrowserInfoTarget& target) {
    return std::holds_alternative<std::string>(target.subject) ? QSizeF(280, 200) : QSizeF(280, 222);
}

std::vector<std::pair<QString, QString>> BrowserInfoCard::rows() const {
    std::vector<std::pair<QString, QString>> rows;
    const std::string locale = L10n::appLocale().identifier;
    if (const auto* folder = std::get_if<std::string>(&target_.subject)) {
        rows.emplace_back(text("种类"), text("文件夹"));
        const auto& sizes = shell_.directorySizeCache();
        auto it = sizes.find(*folder);
        rows.emplace_back(text("总大小"), it != sizes.end() && it->second.byteCount
                                              ? QString::fromStdString(L10n::byteCountString(*it->second.byteCount))
                                              : QStringLiteral("—"));
        rows.emplace_back(text("位置"), browserLocationText(*folder));
        return rows;
    }
    const VaultItem& item = std::get<VaultItem>(target_.subject);
    auto date = [&](std::optional<std::int64_t> time) {
        const std::string formatted = formatVaultDateTime(time, locale);
        return formatted.empty() ? text("未知") : QString::fromStdString(formatted);
    };
    rows.emplace_back(text("種類"), item.fileExtension.empty() ? text("文件")
                                                               : QString::fromStdString(item.fileExtension).toUpper());
    rows.emplace_back(text("大小"), QString::fromStdString(L10n::byteCountString(item.sizeBytes)));
    rows.emplace_back(text("创建日期"), date(item.fileCreatedAt));
    rows.emplace_back(text("修改日期"), date(item.fileModifiedAt));
    rows.emplace_back(text("位置"), browserLocationText(item.managedPath));
    return rows;
}

void BrowserInfoCard::place(const QRectF& anchor, const std::optional<BrowserInfoPlacement::Result>& placement) {
    anchor_ = anchor;
    placement_ = placement;
    if (!placement) {
        hide();
        return;
    }
    const QRectF arrowBounds = browserInfoArrow(anchor, *placement).boundingRect();
    setGeometry(placement->frame.united(arrowBounds).toAlignedRect().adjusted(-4, -4, 4, 6));
    if (closeButton_) {
        const QPointF corner = placement->frame.topRight() - QPointF(pos()) + QPointF(-5 - 24, 5);
        closeButton_->setGeometry(QRect(corner.toPoint(), QSize(24, 24)));
        closeButton_->raise();
    }
    show();
    raise();
    update();
}

void BrowserInfoCard::setCloseAction(std::function<void()> action) {
    auto* button = new QToolButton(this);
    button->setObjectName("browser.info.close");
    button->setAutoRaise(true);
    button->setCursor(Qt::ArrowCursor);
    button->setAccessibleName(QString::fromStdString(L10n::localizedString("关闭", L10n::currentLanguageCode())));
    button->setIcon(QIcon(Symbols::pixmap("xmark", 10, palette::secondaryText(), devicePixelRatioF(), 2.6)));
    button->setIconSize(QSize(10, 10));
    connect(button, &QToolButton::clicked, this, [action = std::move(action)] { action(); });
    closeButton_ = button;
}

void BrowserInfoCard::paintEvent(QPaintEvent*) {
    if (!placement_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(-QPointF(pos()));
    const QRectF card = placement_->frame;
    const QColor fill = palette::themeSubtleFillColor();
    // Shadow, card and arrow in one fill.
    QPainterPath shape;
    shape.addRoundedRect(card, 12, 12);
    shape.addPolygon(browserInfoArrow(anchor_, *placement_));
    shape.setFillRule(Qt::WindingFill);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 41));
    painter.drawPath(shape.translated(0, 2));
    painter.setBrush(fill);
    painter.drawPath(shape.simplified());
    // Header: icon and name.
    const QRectF inner = card.adjusted(16, 16, -16, -16);
    const QRectF icon(inner.left(), inner.top(), 26, 26);
    QString name;
    if (const auto* folder = std::get_if<std::string>(&target_.subject)) {
        name = QString::fromStdString(folder->substr(folder->rfind('/') == std::string::npos ? 0 : folder->rfind('/') + 1));
        painter.setBrush(palette::secondaryText());
        painter.drawRoundedRect(icon.adjusted(3, 7, -3, -3), 3, 3);
        painter.drawRoundedRect(QRectF(icon.left() + 3, icon.top() + 4, 10, 6), 2, 2);
    } else {
        const VaultItem& item = std::get<VaultItem>(target_.subject);
        name = QString::fromStdString(item.name);
        if (auto picture = thumbnails::ThumbnailMemoryCache::shared().image(QString::fromStdString(item.id))) {
            QPainterPath clip;
            clip.addRoundedRect(icon, 4, 4);
            painter.save();
            painter.setClipPath(clip);
            const QSizeF fitted = QSizeF(picture->size()).scaled(icon.size(), Qt::KeepAspectRatioByExpanding);
            painter.drawImage(QRectF(icon.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted), *picture);
            painter.restore();
        } else {
            painter.setBrush(palette::withOpacity(palette::secondaryText(), 0.1));
            painter.drawRoundedRect(icon, 4, 4);
            painter.setPen(palette::secondaryText());
            painter.setFont(uiFont(7, QFont::Medium));
            painter.drawText(icon, Qt::AlignCenter, QString::fromStdString(item.fileExtension).toUpper());
        }
    }
    painter.setPen(palette::primaryText());
    painter.setFont(uiFont(14, QFont::DemiBold));
    const QRectF nameRect(icon.right() + 10, inner.top() - 6, inner.width() - 36, 40);
    painter.drawText(nameRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap,
                     painter.fontMetrics().elidedText(name, Qt::ElideMiddle, int(nameRect.width()) * 2 - 20));
    // Divider and the fact rows.
    double y = inner.top() + 26 + 12;
    painter.setPen(QPen(palette::themeBorderColor(), 1));
    painter.drawLine(QPointF(inner.left(), y), QPointF(inner.right(), y));
    y += 12;
    painter.setFont(uiFont(11));
    const double rowHeight = painter.fontMetrics().height() + 6;
    for (const auto& [label, value] : rows()) {
        painter.setPen(palette::secondaryText());
        painter.drawText(QRectF(inner.left(), y, 62, rowHeight), Qt::AlignLeft | Qt::AlignTop, label);
        painter.setPen(palette::primaryText());
        const QRectF valueRect(inner.left() + 74, y, inner.width() - 74, rowHeight);
        painter.drawText(valueRect, Qt::AlignLeft | Qt::AlignTop,
                         painter.fontMetrics().elidedText(value, Qt::ElideMiddle, int(valueRect.width())));
        y += rowHeight;
    }
    if (std::holds_alternative<std::string>(target_.subject)) {
        painter.setPen(palette::secondaryText());
        painter.setFont(uiFont(10));
        painter.drawText(QRectF(inner.left(), y + 2, inner.width(), 30), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                         text(isRefreshingFolderSize_ ? "正在后台更新大小…" : "大小来自数据库记录，不含回收站项目"));
    }
}

}  // namespace tessaril::ui::browser
