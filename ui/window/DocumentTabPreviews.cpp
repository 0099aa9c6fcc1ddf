/*
 * Loads document thumbnails and paints them with their speaker marks in small tiles and list rows.
 * A row starts its thumbnail source when shown and stops it when hidden. The source reads the
 * cache, asks the shell to provide the picture, then reads the cache again; a changed image
 * repaints the row. shownKey_ ties these steps together, because callbacks that arrive late are
 * judged by it. The speaker mark is a child widget, so the row's own painting has to leave room
 * for it.
 */
#include "ui/window/DocumentTabPreviews.hpp"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "app/shell/AppShellState.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

// The change centre is shared between documents, so a notice counts only if it names the current
// item. item_ stays set after stop(), which is why shownKey_ must also be non-empty. With this as
// the context object, the connections end when the source is destroyed.
DocumentThumbnailSource::DocumentThumbnailSource(AppShellState& shell, QObject* parent) : QObject(parent), shell_(shell) {
    connect(&loader_, &thumbnails::ThumbnailImageLoader::imageChanged, this, &DocumentThumbnailSource::imageChanged);
    connect(&thumbnails::ThumbnailChangeCenter::shared(), &thumbnails::ThumbnailChangeCenter::thumbnailDidChange, this,
            [this](const QString& itemID) {
                if (item_ && !shownKey_.empty() && itemID.toStdString() == item_->id) readCache();
            });
}

// A missing modification time counts as 0, so the key changes once a time becomes known.
std::string DocumentThumbnailSource::versionKey(const VaultItem& item) {
    return item.id + ":" + std::to_string(item.contentVersion) + ":" + std::to_string(item.fileModifiedAt.value_or(0));
}

// Without a thumbnail service the standard cache layout is used, so pictures already in that cache
// can still be read.
void DocumentThumbnailSource::readCache() {
    if (!item_) return;
    const auto layout = shell_.thumbnailService ? shell_.thumbnailService->layout() : thumbnails::ThumbnailCacheLayout::standard();
    loader_.load(QString::fromStdString(item_->id), layout);
}

// The key is stored before the shell is asked, so even a callback that ran at once would find it
// matching. Calling again with an unchanged item returns early and starts no second load.
void DocumentThumbnailSource::show(const VaultItem& item) {
    const std::string key = versionKey(item);
    if (key == shownKey_) return;
    item_ = item;
    shownKey_ = key;
    readCache();
    // The shell may answer after this object is gone, hence the QPointer; the copied key tells
    // whether the answer still belongs to what is shown.
    QPointer<DocumentThumbnailSource> self(this);
    shell_.loadThumbnail(item, [self, key](thumbnails::GalleryThumbnailKind) {
        // Stopped, or showing another document or version by now: nothing to read.
        if (self && self->shownKey_ == key) self->readCache();
    });
}

// An empty key matches no version key, so callbacks still on their way do nothing and the next
// show() loads even the same item again.
void DocumentThumbnailSource::stop() {
    shownKey_.clear();
    loader_.cancel();
}

DocumentTabSpeakingMark::DocumentTabSpeakingMark(QWidget* parent, double symbolSize)
    : QWidget(parent), symbolSize_(symbolSize) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Symbol size 13 gives ceil(18.2) = 19 pixels, while size 10 gives 14, the same as kWidth.
    resize(std::max(kWidth, static_cast<int>(std::ceil(symbolSize * 1.4))), 22);
    pulse_ = new QTimer(this);
    pulse_->setObjectName("document.tab.speaking.pulse");
    pulse_->setInterval(120);
    QObject::connect(pulse_, &QTimer::timeout, this, [this] {
        phase_ = (phase_ + 1) % 8;
        update();
    });
    // Hidden explicitly, so that showing the parent does not bring the mark up before configure()
    // asks for it.
    hide();
}

// The reduce motion setting is read here, so a change to it takes effect at the next call.
void DocumentTabSpeakingMark::configure(bool shown, bool animating, const QString& label) {
    setAccessibleName(label);
    setVisible(shown);
    const bool moving = shown && animating && !AccessibilityPrefs::shared().reduceMotion();
    // A running timer is left alone: restarting it on each call would put off its next tick.
    if (moving && !pulse_->isActive()) pulse_->start();
    if (!moving) {
        pulse_->stop();
        phase_ = 0;
    }
    update();
}

bool DocumentTabSpeakingMark::isPulsing() const { return pulse_->isActive(); }

void DocumentTabSpeakingMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Phases 0, 2, 4 and 6 give opacities 1.0, 0.725, 0.45 and 0.725; eight ticks of 120 ms make
    // one cycle of 0.96 s.
    painter.setRenderHint(QPainter::Antialiasing);
    // The pulse fades the symbol between full and 45 % and back.
    const double fade = pulse_->isActive() ? 1.0 - 0.55 * (phase_ < 4 ? phase_ : 8 - phase_) / 4.0 : 1.0;
    Symbols::paint(painter, QRectF(rect()), "speaker.wave.2.fill", symbolSize_, palette::withOpacity(palette::accent(), fade));
}

void paintThumbnailTile(QPainter& painter, const QRectF& box, const std::optional<QImage>& image, const VaultItem& item,
                        double symbolSize) {
    if (!image || image->isNull()) {
        Symbols::paint(painter, box, item.itemKind == "note" ? "note.text" : "doc", symbolSize, palette::secondaryText());
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Intersecting keeps any clip the caller has already set, and restore() brings it back
    // afterwards.
    painter.setClipPath(continuousRoundedRect(box, 4), Qt::IntersectClip);
    // A 200 x 100 image in a 22 x 22 box becomes 44 x 22; centred, it loses 11 at the left and
    // right.
    const QSizeF filled = QSizeF(image->size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
    painter.drawImage(QRectF(box.center().x() - filled.width() / 2, box.center().y() - filled.height() / 2, filled.width(),
                             filled.height()),
                      *image);
    painter.restore();
}

OverflowDocumentRow::OverflowDocumentRow(AppShellState& shell, const VaultItem& item, bool speaking, bool animating,
                                         QWidget* parent)
    : QAbstractButton(parent), item_(item), source_(shell), mark_(new DocumentTabSpeakingMark(this, 13)) {
    setObjectName(QString::fromStdString("document.tabs.overflow." + item.id));
    setAccessibleName(QString::fromStdString(item.name));
    setToolTip(QString());
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::ArrowCursor);
    setSound(speaking, animating);
    connect(&source_, &DocumentThumbnailSource::imageChanged, this, qOverload<>(&QWidget::update));
}

// paintEvent() never draws the icon itself; the visible mark is the child widget.
void OverflowDocumentRow::setSound(bool speaking, bool animating) {
    mark_->configure(speaking, animating, QString());
    speaking_ = speaking;
    // The speaker mark is also the button's icon, so whatever reads the button sees it.
    setIcon(speaking_ ? QIcon(Symbols::pixmap("speaker.wave.2.fill", 13, palette::accent(), devicePixelRatioF())) : QIcon());
    update();
}

QSize OverflowDocumentRow::sizeHint() const { return {324, 40}; }

void OverflowDocumentRow::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    hovered_ = true;
    update();
}

void OverflowDocumentRow::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    hovered_ = false;
    update();
}

void OverflowDocumentRow::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    // 43 is the left inset, the tile and one gap. paintEvent() reaches the same x from
    // tile.right() + 10, so both places must change together.
    mark_->move(11 + 22 + 10, (height() - mark_->height()) / 2);
}

void OverflowDocumentRow::showEvent(QShowEvent* event) {
    QAbstractButton::showEvent(event);
    source_.show(item_);
}

void OverflowDocumentRow::hideEvent(QHideEvent* event) {
    QAbstractButton::hideEvent(event);
    source_.stop();
}

void OverflowDocumentRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF bounds = rect();
    if (hovered_) {
        const bool dark = currentAppearance() == ThemeAppearance::dark;
        painter.fillPath(continuousRoundedRect(bounds, 6), dark ? palette::withOpacity(palette::primaryText(), 0.18) : QColor::fromRgbF(0.93, 0.93, 0.93));
    }
    // 11 points in from the sides, 10 between the pieces.
    double x = 11;
    const QRectF tile(x, (bounds.height() - 22) / 2, 22, 22);
    paintThumbnailTile(painter, tile, source_.image(), item_, 13);
    x = tile.right() + 10;
    if (speaking_) x += mark_->width() + 10;  // the mark, a child, stands here
    painter.setFont(uiFont(13));
    painter.setPen(palette::primaryText());
    // In a row 324 wide the name starts at 43 and gets 262, or with the 19-pixel mark starts at 72
    // and gets 233. The lower bound of 0 keeps a very narrow row from producing a negative width.
    const QRectF nameBox(x, 0, std::max(bounds.width() - x - 11 - 8, 0.0), bounds.height());
    painter.drawText(nameBox, Qt::AlignVCenter | Qt::AlignLeft,
                     painter.fontMetrics().elidedText(QString::fromStdString(item_.name), Qt::ElideMiddle,
                                                      static_cast<int>(nameBox.width())));
}

}  // namespace tessaril::ui
