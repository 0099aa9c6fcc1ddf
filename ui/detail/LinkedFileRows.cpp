/*
 * Draws a linked file as a row with thumbnail, name and optional remove button, and shows a larger
 * preview card while the pointer is over the thumbnail. The thumbnail picture comes from the cache
 * loader, with the file's icon standing in until there is one. A change of either repaints the
 * square and refreshes an open card through showPreview(). While the card is up, an
 * application-wide event filter watches for presses, keys and scrolling that should close it, and
 * hidePreview() removes card and filter together. Free functions hold the size, placement and
 * name-splitting rules that the widgets share.
 */
#include "ui/detail/LinkedFileRows.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTextLayout>

#include <cmath>

#include "ui/detail/DetailText.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/RectShadow.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui {

namespace {

// The 200 image square plus 16 of padding on either side.
constexpr int kCardWidth = 232;
constexpr int kImageSide = 200;
constexpr double kThumbnailCornerRadius = 8;
// The square's soft shadow: black at 36/255, blurred by 3, 2 below.
constexpr int kThumbnailShadowAlpha = 36;
constexpr double kThumbnailShadowBlur = 3;
constexpr double kThumbnailShadowOffset = 2;
constexpr int kThumbnailSide = 32;

// The picture filling the square, cropped with its proportions kept, inside continuous corners.
void paintLinkedFilePicture(QPainter& painter, const QRectF& square, const QImage& picture) {
    painter.save();
    // IntersectClip narrows a clip the caller has already set instead of replacing it.
    painter.setClipPath(continuousRoundedRect(square, kThumbnailCornerRadius), Qt::IntersectClip);
    // The picture is scaled until its shorter side fits. For 400 by 200 in a square of 32 it
    // becomes 64 by 32, and centring it lets 16 fall outside the clip on the left and right.
    const QSizeF filled = QSizeF(picture.size()).scaled(square.size(), Qt::KeepAspectRatioByExpanding);
    painter.drawImage(QRectF(square.center().x() - filled.width() / 2, square.center().y() - filled.height() / 2,
                             filled.width(), filled.height()),
                      picture);
    painter.restore();
}
constexpr int kRowSpacing = 6;

// Thumbnail and name: one accessible button that opens the linked file (a double click does too).
class LinkedFileOpenArea final : public QWidget {
public:
    LinkedFileOpenArea(const QString& name, std::function<void()> onOpen, QWidget* parent)
        : QWidget(parent), onOpen_(std::move(onOpen)) {
        setObjectName("linked.open");
        setAccessibleName(name);
    }
    void open() {
        if (onOpen_) onOpen_();
    }

protected:
    // The thumbnail and the name do not handle mouse presses, so a double click on either
    // propagates up to this parent.
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) open();
    }

private:
    std::function<void()> onOpen_;
};

// Gives assistive tools a button whose press action runs the same open() as a double click.
class LinkedFileOpenAreaAccessible final : public QAccessibleWidget {
public:
    explicit LinkedFileOpenAreaAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Button) {}
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override {
        // The static_cast relies on linkedFileAccessibleFactory(), which creates this interface
        // for LinkedFileOpenArea objects alone.
        if (action == pressAction()) static_cast<LinkedFileOpenArea*>(widget())->open();
    }
    // The area reads as one element: its name, not its parts.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
};

QAccessibleInterface* linkedFileAccessibleFactory(const QString&, QObject* object) {
    // Asked about other objects too; a null answer leaves them to Qt's other factories.
    // dynamic_cast is used because the class has no Q_OBJECT for qobject_cast.
    if (auto* area = dynamic_cast<LinkedFileOpenArea*>(object)) return new LinkedFileOpenAreaAccessible(area);
    return nullptr;
}

// The name on one line: the stem elided in the middle, the extension always whole.
class LinkedFilename final : public QWidget {
public:
    LinkedFilename(const QString& name, QWidget* parent) : QWidget(parent), name_(name) {
        setObjectName("linked.name");
        setAccessibleName(name);
        // The stem may shrink to nothing; the kept extension never does.
        setMinimumWidth(QFontMetrics(uiFont(11)).horizontalAdvance(linkedFilenameParts(name).second));
        // Ignored makes the row's layout disregard the text's natural width, so a long name takes
        // the space that is left and does not widen the row.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setFixedHeight(QFontMetrics(uiFont(11)).height());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(uiFont(11));
        painter.setPen(palette::secondaryText());
        const auto [stem, extension] = linkedFilenameParts(name_);
        const QFontMetrics m(uiFont(11));
        const int extensionWidth = m.horizontalAdvance(extension);
        // With 100 of width and an extension 20 wide, the stem is elided to 80. The clamp keeps
        // the budget from going negative when the widget is narrower than the extension.
        const QString shown = m.elidedText(stem, Qt::ElideMiddle, std::max(0, width() - extensionWidth));
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown + extension);
    }

private:
    QString name_;
};

}  // namespace

ChromeButton::Look plainRemoveButtonLook() {
    ChromeButton::Look look;
    look.symbol = "minus.circle";
    look.symbolSize = 13;
    look.side = 22;
    look.cornerRadius = 6;
    // Both state flags are ignored and the hover fill is transparent, so the button looks the same
    // under the pointer.
    look.foreground = [](bool, bool) { return palette::secondaryText(); };
    look.hoverFill = [] { return QColor(Qt::transparent); };
    return look;
}

QSizeF linkedPreviewImageSize(QSizeF imageSize) {
    // The smaller ratio wins, so the whole image fits: 400 by 100 gives min(0.5, 2) and becomes
    // 200 by 50. Small images are enlarged, 50 by 25 to 200 by 100. The floor of 1 avoids a
    // division by zero, and an empty image stays 0 by 0.
    const double scale = std::min(kImageSide / std::max(imageSize.width(), 1.0), kImageSide / std::max(imageSize.height(), 1.0));
    return {imageSize.width() * scale, imageSize.height() * scale};
}

// Prefers 8 below the anchor, then 8 above. On a 1000 by 800 area, a 32 square at (500, 700) and a
// card of 232 by 300 give x = 515 - 116 = 399. Below would start at 740 and run off the area, so y
// becomes 700 - 8 - 300 = 392.
QRect linkedPreviewCardFrame(const QRect& anchor, QSize cardSize, const QRect& allowedArea) {
    const QRect allowed = allowedArea.adjusted(8, 8, -8, -8);
    const int width = std::min(allowed.width(), cardSize.width());
    const int height = std::min(allowed.height(), cardSize.height());
    int x = anchor.center().x() - width / 2;
    // QRect::bottom() is the last row inside the rectangle, so the 1 steps to the first row past
    // it.
    int y = anchor.bottom() + 1 + 8;  // below the anchor
    if (!allowed.contains(QRect(x, y, width, height))) {
        const int above = anchor.top() - 8 - height;
        if (allowed.contains(QRect(x, above, width, height))) y = above;
    }
    // The size was already cut to the allowed area, so the upper limit cannot fall below the lower
    // one. If neither place fitted, these clamps move the place below the anchor back inside.
    x = std::min(allowed.right() + 1 - width, std::max(x, allowed.left()));
    y = std::min(allowed.bottom() + 1 - height, std::max(y, allowed.top()));
    return {x, y, width, height};
}

std::pair<QString, QString> linkedFilenameParts(const QString& name) {
    // Only the last dot counts: "report.tar.gz" splits into "report.tar" and ".gz", with the dot
    // kept in the second part. A missing dot gives -1, which the next test covers.
    const qsizetype dot = name.lastIndexOf('.');
    // No dot, a name such as ".gitignore", or one ending in a dot (no extension): shown whole.
    if (dot <= 0 || dot == name.size() - 1) return {name, {}};
    return {name.left(dot), name.mid(dot)};
}

// MARK: Card

LinkedFilePreviewCard::LinkedFilePreviewCard() : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint) {
    setObjectName("linked.preview.card");
    setAttribute(Qt::WA_TranslucentBackground);
    // Taking activation could deactivate the window under the pointer, and the card must not
    // disturb the focus there.
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The card takes no mouse input, so it cannot draw the pointer away from the thumbnail that
    // keeps it open.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void LinkedFilePreviewCard::setContent(const QImage& image, const QString& name, bool dark) {
    image_ = image;
    imageSize_ = linkedPreviewImageSize(QSizeF(image.size()));
    name_ = name;
    dark_ = dark;
    setAccessibleName(name);
    // sizeHint() measures name_, so the name has to be stored before this resize.
    resize(sizeHint());
    update();
}

// Wraps the name with the same font, width and options as paintEvent(). The two must change
// together, or the name and the hint below it no longer fit the height.
QSize LinkedFilePreviewCard::sizeHint() const {
    QTextLayout layout(name_, uiFont(12));
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A line has no final height until its width is set, so this comes before the height is
        // added.
        line.setLineWidth(kImageSide);
        height += line.height();
    }
    layout.endLayout();
    const int hint = QFontMetrics(uiFont(11)).height();
    // 12 of room for the shadow on every side, 16 of padding inside.
    return {kCardWidth + 24, int(std::ceil(12 + 16 + kImageSide + 10 + height + 10 + hint + 16 + 12))};
}

void LinkedFilePreviewCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF card = QRectF(rect()).adjusted(12, 12, -12, -12);
    // Goes from the widest, faintest shape inwards: alpha is int(1.13) = 1 at step 8 and int(9.07)
    // = 9 at step 1. The widest reaches 8 + 3 = 11 below the card, inside the 12 of room.
    for (int step = 8; step > 0; --step) {  // a soft shadow, 3 down
        painter.fillPath(continuousRoundedRect(card.adjusted(-step, -step + 3, step, step + 3), 16 + step),
                         QColor(0, 0, 0, int(0.16 * 255 / 8.0 * (9 - step) / 4.5)));
    }
    painter.fillPath(continuousRoundedRect(card, 16), dark_ ? QColor(27, 27, 27) : QColor(245, 245, 245));
    const QRectF frame(card.left() + 16, card.top() + 16, kImageSide, kImageSide);
    // An image that is not square is centred in the frame, and the corners are clipped to the
    // image, not to the frame.
    const QRectF target(frame.center().x() - imageSize_.width() / 2, frame.center().y() - imageSize_.height() / 2,
                        imageSize_.width(), imageSize_.height());
    painter.save();
    painter.setClipPath(continuousRoundedRect(target, 16));
    painter.drawImage(target, image_);
    painter.restore();
    QTextLayout layout(name_, uiFont(12));
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(kImageSide);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    painter.setPen(dark_ ? QColor(232, 232, 232) : QColor(30, 30, 30));
    layout.draw(&painter, QPointF(frame.left(), frame.bottom() + 10));
    painter.setFont(uiFont(11));
    painter.setPen(dark_ ? QColor(160, 160, 160) : QColor(110, 110, 110));
    // By now y holds the full height of the wrapped name, so the hint moves down with each extra
    // line.
    painter.drawText(QRectF(card.left(), frame.bottom() + 10 + y + 10, card.width(), QFontMetrics(uiFont(11)).height()),
                     Qt::AlignHCenter | Qt::AlignTop, detailText("item.preview.openHint"));
}

// MARK: Thumbnail

DetailLinkedFileThumbnail::DetailLinkedFileThumbnail(std::string itemID, QString name,
                                                     std::optional<std::filesystem::path> fileURL,
                                                     EnsureLinkedThumbnail ensureThumbnail, bool showsHoverPreview,
                                                     int size, QWidget* parent,
                                                     std::optional<thumbnails::ThumbnailCacheLayout> cacheLayout)
    : QWidget(parent), itemID_(std::move(itemID)), name_(std::move(name)), fileURL_(std::move(fileURL)),
      showsHoverPreview_(showsHoverPreview) {
    setObjectName("linked.thumbnail");
    setFixedSize(size, size);
    // The artwork frame's soft shadow, below the rounded square.
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, kThumbnailShadowAlpha));
    shadow->setBlurRadius(kThumbnailShadowBlur);
    shadow->setOffset(0, kThumbnailShadowOffset);
    setGraphicsEffect(shadow);
    // The file's icon stands in, 1 in from every edge; it is painted through the square's rounded clip.
    icon_ = new SystemFileIconView(name_, fileURL_, std::max(1, size - 2), this);
    icon_->setAttribute(Qt::WA_TransparentForMouseEvents);
    icon_->setGeometry(1, 1, std::max(1, size - 2), std::max(1, size - 2));
    // Hidden so that it does not paint itself square-cornered over the parent; paintEvent()
    // renders it through the clip instead.
    icon_->hide();
    connect(icon_, &SystemFileIconView::thumbnailLoaded, this, [this] {
        update();
        if (isCardShown()) showPreview();
    });
    if (!cacheLayout) {
        // Without a cache layout there is nothing to read back, so the step still runs but its
        // completion does nothing.
        if (ensureThumbnail) ensureThumbnail([] {});
        return;
    }
    // Connected before the first load, so a picture that is found right away is not missed.
    connect(&loader_, &thumbnails::ThumbnailImageLoader::imageChanged, this, &DetailLinkedFileThumbnail::pictureChanged);
    const QString id = QString::fromStdString(itemID_);
    // A picture already cached shows at once; the ensure step may make one, so the cache is read again after
    // it (unless the thumbnail is gone by then).
    loader_.load(id, *cacheLayout);
    if (!ensureThumbnail) return;
    QPointer<DetailLinkedFileThumbnail> self(this);
    // The id and the layout are captured by value, because the callback may run after this
    // constructor has returned.
    ensureThumbnail([self, id, layout = *cacheLayout] {
        if (self) self->loader_.load(id, layout);
    });
}

void DetailLinkedFileThumbnail::pictureChanged() {
    // The hover card holds its own copy of the image, so it has to be filled again as well as this
    // square being repainted.
    update();
    if (isCardShown()) showPreview();
}

void DetailLinkedFileThumbnail::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The picture fills the square (cropped, proportions kept) inside continuous corners of 8; without one the
    // file's icon, 1 in from the edges, is cut to the same corners.
    if (const auto& image = loader_.image()) return paintLinkedFilePicture(painter, QRectF(rect()), *image);
    painter.setClipPath(continuousRoundedRect(QRectF(rect()), kThumbnailCornerRadius));
    const qreal ratio = devicePixelRatioF();
    // The pixmap is sized in device pixels: an icon 30 wide at a ratio of 2 needs 60. Setting the
    // ratio afterwards lets it draw at its logical size and stay sharp.
    QPixmap icon(icon_->size() * ratio);
    icon.setDevicePixelRatio(ratio);
    icon.fill(Qt::transparent);
    // DrawChildren without the window background leaves the pixmap transparent around the icon.
    icon_->render(&icon, QPoint(), QRegion(), QWidget::DrawChildren);
    painter.drawPixmap(icon_->geometry().topLeft(), icon);
}

// Draws the same square for code that has a painter but no thumbnail widget. A missing or null
// picture falls back to the icon, and the painter's state is restored on return.
void paintLinkedFileSquare(QPainter& painter, const QRectF& square, const QImage* picture, const QIcon& icon) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (picture && !picture->isNull()) {
        // The picture fills the square, so the square casts the shadow; QGraphicsDropShadowEffect's blur radius
        // is about two standard deviations.
        paintRectShadow(painter, square.translated(0, kThumbnailShadowOffset), kThumbnailShadowBlur / 2,
                        QColor(0, 0, 0, kThumbnailShadowAlpha));
        paintLinkedFilePicture(painter, square, *picture);
    } else {
        painter.setClipPath(continuousRoundedRect(square, kThumbnailCornerRadius), Qt::IntersectClip);
        icon.paint(&painter, square.adjusted(1, 1, -1, -1).toRect());
    }
    painter.restore();
}

DetailLinkedFileThumbnail::~DetailLinkedFileThumbnail() {
    hidePreview();
    // The card is a window without a parent, so nothing else would delete it. Deleting a null
    // pointer is harmless when no card was made.
    delete card_.data();
}

bool DetailLinkedFileThumbnail::isCardShown() const { return card_ && card_->isVisible(); }

void DetailLinkedFileThumbnail::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (!showsHoverPreview_) return;
    hovered_ = true;
    showPreview();
}

void DetailLinkedFileThumbnail::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    hovered_ = false;
    hidePreview();
}

void DetailLinkedFileThumbnail::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    hovered_ = false;
    // The card is a separate window and would stay on screen after the thumbnail is hidden.
    hidePreview();
}

// Also called to refresh a card that is already up: it fills the card and places it again, since a
// new name or image can change its size.
void DetailLinkedFileThumbnail::showPreview() {
    if (!isVisible() || !window()) return;
    if (!card_) card_ = new LinkedFilePreviewCard();
    // The thumbnail when there is one, else the file's icon.
    QImage image;
    // The cached picture comes first, then a thumbnail the icon view has loaded itself, and last
    // the plain icon at 128.
    if (loader_.image())
        image = *loader_.image();
    else if (icon_->hasThumbnail())
        image = icon_->grab().toImage();
    else
        image = systemFileIcon(name_, fileURL_).pixmap(128, 128).toImage();
    card_->setContent(image, name_, currentAppearance() == ThemeAppearance::dark);
    const QRect anchor(mapToGlobal(QPoint(0, 0)), size());
    // Used when the window has no screen, so that placement still has bounds around the thumbnail.
    QRect allowed = anchor.adjusted(-500, -500, 500, 500);
    if (QScreen* screen = window()->screen()) allowed = screen->availableGeometry();
    // The card's shadow room (12) lies outside the card proper.
    const QSize cardSize = card_->sizeHint() - QSize(24, 24);
    // Placement works on the card without its shadow. A hint of 256 by 305 is placed as 232 by 281
    // and then widened by 12 on each side, so the 8 gap is measured to the visible card.
    const QRect frame = linkedPreviewCardFrame(anchor, cardSize, allowed);
    card_->setGeometry(frame.adjusted(-12, -12, 12, 12));
    card_->show();
    card_->raise();
    // The filter sits on the application because the events that close the card go to other
    // widgets. The flag pairs each install with one removal, however often the card is refreshed.
    if (!monitoring_) {
        qApp->installEventFilter(this);
        monitoring_ = true;
    }
}

// May be called repeatedly or before a card exists, as the leave, hide, filter and destructor
// paths can overlap.
void DetailLinkedFileThumbnail::hidePreview() {
    if (card_) card_->hide();
    if (monitoring_) {
        qApp->removeEventFilter(this);
        monitoring_ = false;
    }
}

bool DetailLinkedFileThumbnail::event(QEvent* event) {
    // A light/dark switch while the card is up draws it again in the new appearance's colours.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) && isCardShown() &&
        card_->isDark() != (currentAppearance() == ThemeAppearance::dark))
        showPreview();
    return QWidget::event(event);
}

bool DetailLinkedFileThumbnail::eventFilter(QObject*, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            // Left and right presses only; a middle or side button leaves the card.
            if (const auto button = static_cast<QMouseEvent*>(event)->button(); button == Qt::LeftButton || button == Qt::RightButton)
                hidePreview();  // the event still reaches its target
            break;
        case QEvent::KeyPress:
        case QEvent::Wheel:
        case QEvent::ApplicationDeactivate:
            hidePreview();  // the event still reaches its target
            break;
        default: break;
    }
    return false;
}

// MARK: Row

DetailLinkedFileRow::DetailLinkedFileRow(const QString& name, const std::string& itemID,
                                         std::optional<std::filesystem::path> fileURL,
                                         EnsureLinkedThumbnail ensureThumbnail, std::function<void()> onOpen,
                                         std::function<void()> onRemove, QWidget* parent,
                                         std::optional<thumbnails::ThumbnailCacheLayout> cacheLayout)
    : QWidget(parent) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(linkedFileAccessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
    setObjectName("linked.row");
    setAccessibleName(name);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kRowSpacing);
    auto* area = new LinkedFileOpenArea(name, std::move(onOpen), this);
    openArea_ = area;
    auto* inner = new QHBoxLayout(area);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(kRowSpacing);
    thumbnail_ = new DetailLinkedFileThumbnail(itemID, name, fileURL, std::move(ensureThumbnail), true, kThumbnailSide,
                                               area, std::move(cacheLayout));
    inner->addWidget(thumbnail_);
    inner->addWidget(new LinkedFilename(name, area), 1);
    layout->addWidget(area, 1);
    if (onRemove) {
        auto* remove = new ChromeButton("linked.remove", plainRemoveButtonLook(), this);
        remove->setTooltipText(detailText("移除连接"), TooltipPlacement::bottom);
        remove->setAccessibleName(detailTemplate("item.removeManualLink", {name.toStdString()}));
        connect(remove, &QAbstractButton::clicked, this, [onRemove] { onRemove(); });
        remove_ = remove;
        layout->addWidget(remove);
    }
}

}  // namespace tessaril::ui
