// The QR code view, the copy-information button and the package card.

#include <qrencode.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>
#include <QTimer>

#include "app/sharing/ShareCover.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/sharing/ShareNodePictures.hpp"
#include "ui/sharing/ShareViews.hpp"
#include "ui/sharing/ShareText.hpp"

namespace tessaril::ui {
using namespace palette;
namespace {

using share_text::filled;
using share_text::qtext;

// The card's status line uses the first colour when status_.green is set and the second otherwise.
// Both are fixed values, not taken from the theme palette.
const QColor shareGreen(52, 199, 89);
const QColor shareOrange(255, 149, 0);

}  // namespace

// MARK: QR code

std::optional<QImage> shareQRImage(const std::string& value) {
    if (value.empty()) return std::nullopt;
    // The length is passed explicitly, so the bytes are encoded as they are, without relying on a
    // terminator. Version 0 lets libqrencode choose the smallest symbol that holds the data at
    // error correction level M.
    QRcode* code = QRcode_encodeData(static_cast<int>(value.size()), reinterpret_cast<const unsigned char*>(value.data()),
                                     0, QR_ECLEVEL_M);
    if (!code) return std::nullopt;
    // Scanners need a light margin of four modules around the symbol. The smallest code is 21
    // modules wide, so its image is 21 + 2 * 4 = 29 pixels on each side.
    const int quiet = 4;
    const int side = code->width + 2 * quiet;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1) image.setPixel(x + quiet, y + quiet, qRgb(0, 0, 0));
    // The symbol belongs to the caller and must be released with the library's own function.
    // Nothing between the null check and here returns early, so this one call covers every path.
    QRcode_free(code);
    return image;
}

ShareQRCodeView::ShareQRCodeView(QWidget* parent) : QWidget(parent) {}

void ShareQRCodeView::setValue(const std::string& value) {
    // Encoding is skipped when the value is unchanged and its image exists, or when it is still
    // empty. A non-empty value whose encoding failed is tried again on the next call, even if it
    // is the same.
    if (value == value_ && (image_ || value.empty())) return;
    value_ = value;
    image_ = shareQRImage(value);
    update();
}

void ShareQRCodeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!image_) {
        // The symbol keeps its own size, the body text's 13 points, whatever the frame.
        Symbols::paint(painter, QRectF(rect()), "qrcode", 13, secondaryText());
        return;
    }
    // Nearest-neighbour scaling keeps the module edges sharp; the square fills the shorter side.
    const int side = std::min(width(), height());
    // The square is centred along the longer side: in a 200 by 160 view, side is 160 and the
    // target starts at x = 20, y = 0.
    const QRect target((width() - side) / 2, (height() - side) / 2, side, side);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(target, *image_);
}

// MARK: Copy information

ShareCopyInfoButton::ShareCopyInfoButton(bool outlined, QWidget* parent) : QWidget(parent), outlined_(outlined) {
    setFixedHeight(36);
    setCursor(Qt::PointingHandCursor);
    attachTooltip(this, qtext("复制完整访问链接和当前访问密码"), TooltipPlacement::bottom);
}

void ShareCopyInfoButton::setPackage(const SharePackageSummary& package, const std::string& shareURL) {
    package_ = package;
    url_ = shareURL;
    update();
}

// Both outcomes report an attempt, but in different orders. A refusal calls onUnavailable before
// onAttempt; a permitted copy calls onAttempt before the clipboard is touched. A disabled button
// reports nothing, which also covers calls that do not come from the mouse.
void ShareCopyInfoButton::click() {
    if (!isEnabled()) return;
    // The expiry is judged at the click, not at the last redraw: a package may expire between ticks.
    clickTime_ = currentTime ? currentTime() : std::chrono::system_clock::now();
    if (!canCopyShareInfo(package_, url_, clickTime_)) {
        if (onUnavailable) onUnavailable();
        if (onAttempt) onAttempt();
        return;
    }
    if (onAttempt) onAttempt();
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(shareClipboardText(package_, url_)));
    copied_ = true;
    update();
    // The button is the timer's context object, so Qt drops the callback if the button is
    // destroyed first; the QPointer check guards the same case. Timers are not cancelled on a
    // second click, so the earliest pending one restores the label.
    QPointer<ShareCopyInfoButton> self(this);
    QTimer::singleShot(1200, this, [self] {
        if (!self) return;
        self->copied_ = false;
        self->update();
    });
}

void ShareCopyInfoButton::mouseReleaseEvent(QMouseEvent* event) {
    // A release outside the button does nothing, so a press can be abandoned by dragging away
    // before letting go.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) click();
}
void ShareCopyInfoButton::enterEvent(QEnterEvent*) {
    hovered_ = true;
    QWidget::update();
}
void ShareCopyInfoButton::leaveEvent(QEvent*) {
    hovered_ = false;
    QWidget::update();
}

void ShareCopyInfoButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // The half-pixel inset keeps the one-pixel outline wholly inside the widget; centred on the
    // widget's edge, half of it would be clipped.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    shape.addRoundedRect(box, 16, 16);
    QColor fill;
    if (outlined_) fill = hovered_ ? themeControlFillColor() : themeChromeColor();
    else fill = withOpacity(accent(), hovered_ ? 0.82 : 1.0);
    // Disabling fades only the fill, whichever style is used. The outline and the label keep their
    // normal colours.
    if (!isEnabled()) fill = withOpacity(fill, 0.45);
    painter.fillPath(shape, fill);
    if (outlined_) {
        painter.setPen(QPen(themeControlBorderColor(), 1));
        painter.drawPath(shape);
    }
    painter.setPen(outlined_ ? primaryText() : QColor(Qt::white));
    // One line: a label too wide for the button shrinks, down to 0.85 of its size.
    const QString label = copied_ ? qtext("已复制") : qtext("复制分享信息");
    QFont font = uiFont(12, QFont::Medium);
    const int room = width() - 16;
    const int wide = QFontMetrics(font).horizontalAdvance(label);
    // At a width of 148 the room is 132. A label measuring 140 gets 12 * 132 / 140, about 11.3
    // points, while one measuring 200 stops at 12 * 0.85 = 10.2 and may still exceed the room. The
    // check for a positive width prevents a division by zero when the button is so narrow that
    // room is negative.
    if (wide > room && wide > 0) font = uiFont(12 * std::max(0.85, double(room) / wide), QFont::Medium);
    painter.setFont(font);
    painter.drawText(rect(), Qt::AlignCenter, label);
}

// MARK: Card

SharePackageCard::SharePackageCard(AppShellState& shell, QWidget* parent)
    : QWidget(parent), shell_(shell), pictures_(new ShareNodePictures(this)) {
    setMinimumHeight(84);
    // A picture that arrives after the card was painted triggers a repaint, which then asks
    // pictures_ for it again. The call is qualified because the card's own three-argument update
    // hides QWidget::update.
    connect(pictures_, &ShareNodePictures::arrived, this, [this] { QWidget::update(); });
    setCursor(Qt::PointingHandCursor);
    copy_ = new ShareCopyInfoButton(true, this);
    copy_->setObjectName("shares.card.copy");
    copy_->setFixedWidth(148);
    // The callback is looked up at click time, so onCopyAttempt may be set or replaced after
    // construction.
    copy_->onAttempt = [this] {
        if (onCopyAttempt) onCopyAttempt();
    };
    copy_->onUnavailable = [this] {
        // The refusal text is worked out for the same instant the button used to refuse. Reading
        // the clock again could pass an expiry in between and give a reason that does not match
        // the decision.
        shell_.postLightNotification(LightNotificationKind::warning, shareCopyRefusal(package_, copy_->lastClickTime()),
                                     7.0);
    };
}

// This clock is used only by the copy button at a click; an empty function makes it fall back to
// the system clock. The status text depends on the time passed to update instead.
void SharePackageCard::setCurrentTime(std::function<ShareTime()> currentTime) {
    copy_->currentTime = std::move(currentTime);
}

// Takes a new snapshot of the package and derives everything the card paints from it. The
// comparison with the old package must come before package_ is overwritten, and loadCover must
// come after, because it reads the id and version from package_.
void SharePackageCard::update(const SharePackageSummary& package, bool selected, ShareTime now) {
    // The shell writes thumbnails as a package changes: a new package value looks again for missing ones.
    if (package.manifestVersion != package_.manifestVersion || package.roots != package_.roots) pictures_->retryMissing();
    package_ = package;
    selected_ = selected;
    now_ = now;
    setObjectName(QString::fromStdString("shares.card." + package.id));
    std::size_t reviews = 0;
    auto found = shell_.shareFileReviews().find(package.id);
    if (found != shell_.shareFileReviews().end()) reviews = found->second.size();
    status_ = shareCardStatus(package, shell_.shareServiceAddress().has_value(), reviews, now);
    // A package without a link hands the button an empty string. Whether copying is allowed is
    // decided by canCopyShareInfo at the click, not here.
    copy_->setPackage(package, shell_.shareLinkURL(package.id).value_or(""));
    setAccessibleName(filled("share.viewAccessibility", {package.name, package.expiryLabel(now)}));
    loadCover();
    QWidget::update();
}

// Looks for the composed cover on disk first and asks the shell to make one only if it cannot be
// loaded. The old cover is dropped at the start, so until a new one is available, or if there is
// no store, paintEvent draws the individual tiles.
void SharePackageCard::loadCover() {
    cover_.reset();
    if (!shell_.store) return;
    auto url = shell_.store->shareCoverURL(package_.id, package_.manifestVersion);
    if (!url) return;
    const std::string key = url->string();
    if (auto image = loadShareCoverImage(*url)) {
        cover_ = image;
        coverKey_ = key;
        return;
    }
    // The path serves as the request key. Repeated updates of the same package version therefore
    // do not queue the same request again, while a changed path allows a new one.
    if (coverRequested_ && coverKey_ == key) return;
    coverRequested_ = true;
    coverKey_ = key;
    QPointer<SharePackageCard> self(this);
    // The callback may run after the card is gone, hence the QPointer. It captures the requested
    // path so that it can compare it with the path the card would want by then.
    shell_.ensureShareCover(package_.id, [self, url] {
        if (!self) return;
        // The package may have moved to a new version meanwhile: an old version's cover is not shown.
        if (!self->shell_.store || self->shell_.store->shareCoverURL(self->package_.id, self->package_.manifestVersion) != url)
            return;
        if (auto image = loadShareCoverImage(*url)) {
            self->cover_ = image;
            self->QWidget::update();
        }
    });
}

// Returns an empty string for a folder, without a store, or when the store gives no path. Callers
// treat empty as having no thumbnail.
QString SharePackageCard::thumbnailPath(const SharePackageNode& root) const {
    if (root.isDirectory || !shell_.store) return {};
    const auto file = shell_.store->shareThumbnailURL(package_.id, package_.manifestVersion, root.id);
    return file ? QString::fromStdString(file->string()) : QString();
}

// Counts only the roots that paintEvent would draw as tiles, up to shareCoverMaximumRoots, and of
// those only the ones whose picture is already cached.
int SharePackageCard::liveThumbnailCount() const {
    int count = 0;
    const std::size_t shown = std::min<std::size_t>(package_.roots.size(), shareCoverMaximumRoots);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto path = thumbnailPath(package_.roots[i]);
        if (!path.isEmpty() && pictures_->cached(path)) ++count;
    }
    return count;
}

void SharePackageCard::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // These numbers must match the column positions in paintEvent, which reserves the same
    // 148-pixel button and 16-pixel right margin. On a card 700 wide and 84 high the button sits
    // at x = 536, y = 24.
    copy_->setGeometry(width() - 16 - 148, (height() - 36) / 2, 148, 36);
}

// The card's rounded rectangle: the background is painted in it and takes clicks only inside it, so a click in
// a transparent corner does nothing.
QPainterPath SharePackageCard::backgroundShape() const {
    return continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16);
}

void SharePackageCard::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !backgroundShape().contains(event->position())) return;
    if (action) action();
}

QColor SharePackageCard::backgroundColor() const {
    // Selection takes precedence over hovering, so a selected card does not change its fill under
    // the pointer.
    if (selected_) return withOpacity(themeControlFillColor(), 0.55);
    if (hovered_) return withOpacity(primaryText(), 0.015);
    return themeChromeColor();
}

void SharePackageCard::enterEvent(QEnterEvent*) {
    hovered_ = true;
    QWidget::update();
}

void SharePackageCard::leaveEvent(QEvent*) {
    hovered_ = false;
    QWidget::update();
}

void SharePackageCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = backgroundShape();
    painter.fillPath(shape, backgroundColor());
    painter.setPen(QPen(selected_ ? accent() : withOpacity(primaryText(), 0.1), 1));
    painter.drawPath(shape);

    const int left = 16;
    const std::size_t shown = std::min<std::size_t>(package_.roots.size(), shareCoverMaximumRoots);
    const int coverWidth = shareCoverWidth(shown);
    // The 42-pixel tile height is centred: at the minimum card height of 84, top is 21.
    const int top = (height() - 42) / 2;
    if (cover_) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The cover image carries a 12-pixel margin on every side, so it is drawn that much
        // outside the tile area: 42 + 2 * 12 = 66 high. The text columns still start from
        // coverWidth alone.
        painter.drawImage(QRectF(left - 12, top - 12, coverWidth + 24, 66), *cover_);
    } else {
        for (std::size_t i = 0; i < shown; ++i) {
            const double dy = i % 2 == 0 ? 3 : -3;
            // Each tile starts 20 pixels right of the previous one and is 60 wide, so neighbours
            // overlap by 40 and later roots lie on top. With top at 21, even tiles start at y = 24
            // and odd ones at y = 18.
            const QRectF tile(left + 20.0 * i, top + dy, 60, 42);
            const auto& root = package_.roots[i];
            const QString path = thumbnailPath(root);
            const QImage* thumbnail = path.isEmpty() ? nullptr : pictures_->picture(path);
            // The artwork (its own shadow: 0.10, radius 2, one point down) with its 5-point hairline, turned 15°
            // about its centre over the stack's shadow of what it draws (0.32, radius 3, one point down).
            const QRectF turned = QTransform().translate(tile.center().x(), tile.center().y()).rotate(15)
                                      .translate(-tile.center().x(), -tile.center().y()).mapRect(tile);
            paintOverShareShadow(painter, turned.adjusted(-4, -4, 4, 4), {0.32, 3, 1}, [&](QPainter& layer) {
                layer.translate(tile.center());
                layer.rotate(15);
                layer.translate(-tile.center());
                paintOverShareShadow(layer, tile, {0.10, 2, 1}, [&](QPainter& artwork) {
                    paintShareTile(artwork, tile, root, thumbnail);
                });
                // The inset is half the 0.75 pen width, so the stroke's outer edge falls exactly
                // on the tile's edge.
                const QPainterPath hairline = continuousRoundedRect(tile.adjusted(0.375, 0.375, -0.375, -0.375), 5);
                layer.setPen(QPen(withOpacity(primaryText(), 0.12), 0.75));
                layer.setBrush(Qt::NoBrush);
                layer.drawPath(hairline);
            });
        }
    }
    const int copyLeft = width() - 16 - 148;
    // Columns are laid out from the right. At a width of 700 the button starts at 536 and the
    // 140-pixel status column at 380. With no cover the name starts at 16 and gets 380 - 18 - 16 =
    // 346 pixels; on a narrow card it keeps at least 40, even if that reaches into the status
    // column.
    const int statusLeft = copyLeft - 16 - 140;
    const int nameLeft = left + coverWidth + (coverWidth > 0 ? 18 : 0);
    const int nameWidth = std::max(40, statusLeft - 18 - nameLeft);

    painter.setPen(primaryText());
    painter.setFont(uiFont(16, QFont::DemiBold));
    const QString name = QFontMetrics(painter.font())
                             .elidedText(QString::fromStdString(package_.name), Qt::ElideRight, nameWidth);
    painter.drawText(QRect(nameLeft, height() / 2 - 24, nameWidth, 22), Qt::AlignLeft | Qt::AlignVCenter, name);
    painter.setPen(secondaryText());
    painter.setFont(uiFont(11));
    const QString summary = filled("share.fileFolderSize", {std::to_string(package_.fileCount), std::to_string(package_.folderCount),
                                                            L10n::byteCountString(package_.totalBytes)});
    painter.drawText(QRect(nameLeft, height() / 2 + 4, nameWidth, 18), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(painter.font()).elidedText(summary, Qt::ElideRight, nameWidth));

    // The status lines stack downwards, and y advances only past lines that are drawn. On an
    // 84-pixel card the status is at 14, the remaining time at 34 and the pending line at 52, or
    // at 34 when there is no remaining time.
    int y = height() / 2 - 28;
    painter.setFont(uiFont(12, QFont::Medium));
    painter.setPen(status_.green ? shareGreen : shareOrange);
    painter.drawText(QRect(statusLeft, y, 140, 18), Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(status_.text));
    y += 20;
    if (status_.remaining) {
        painter.setFont(uiFont(11));
        painter.setPen(secondaryText());
        painter.drawText(QRect(statusLeft, y, 140, 16), Qt::AlignLeft | Qt::AlignVCenter,
                         QString::fromStdString(*status_.remaining));
        y += 18;
    }
    if (status_.pending) {
        painter.setFont(uiFont(11, QFont::Medium));
        painter.setPen(red());
        painter.drawText(QRect(statusLeft, y, 140, 16), Qt::AlignLeft | Qt::AlignVCenter,
                         QString::fromStdString(*status_.pending));
    }
}

ShareCopyButton::ShareCopyButton(const QString& label, QWidget* parent)
    : KitButton(ButtonStyle::icon, QString(), parent), label_(label) {
    setFixedSize(28, 28);
    // Sets the initial symbol, accessible name and tooltip through the same path as later changes,
    // so label_ must already be initialised.
    showCopied(false);
    connect(this, &QAbstractButton::clicked, this, [this] {
        auto* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(value_);
        ++copies_;
        showCopied(true);
        // Every copy schedules its own reset, none is cancelled: the first one ends the feedback.
        QTimer::singleShot(1200, this, [this] {
            copies_ = 0;
            showCopied(false);
        });
    });
}

// The button shows no text, so the accessible name and tooltip are replaced together with the
// symbol to keep all three in the same state.
void ShareCopyButton::showCopied(bool copied) {
    // The symbol at 11 points, centred in the button.
    setSymbol(copied ? "checkmark" : "square.on.square", 11);
    const QString text = copied ? qtext("已复制") : label_;
    setAccessibleName(text);
    attachTooltip(this, text, TooltipPlacement::bottom);
}

}  // namespace tessaril::ui
