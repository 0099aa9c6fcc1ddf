/*
 * Shows the centre's visible notifications as a stack of cards and animates how the stack changes.
 * Each change reported by the centre runs sync(), which creates cards for new ids, moves cards
 * whose id is gone to leaving_ and then calls layoutCards(). layoutCards() gives every current
 * card its place, starts the entry of those in entering_ and rebuilds the mask that decides where
 * the overlay takes clicks. The close button only asks the centre to dismiss; the card goes when
 * the centre reports the change.
 */
#include "ui/detail/LightNotificationOverlay.hpp"

#include <QAbstractButton>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <functional>
#include <set>

#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui {

namespace {

constexpr int kMaximumWidth = 320;
constexpr int kMinimumHeight = 75;
constexpr int kLeading = 24, kTrailing = 8, kVertical = 20;
constexpr int kSymbolSide = 20;
constexpr int kCloseSide = 24;
constexpr int kSpacing = 10;
// The card widget is larger than the drawn card by this much on every side, so position sums below
// add or subtract it.
constexpr int kShadowRoom = 12;  // the shadow's radius around the card
constexpr int kEdge = 16;
constexpr int kStackSpacing = 4;

int stackAnimationMilliseconds() { return AccessibilityPrefs::shared().reduceMotion() ? 150 : 220; }

// One eased-out animation of a card property; a newer one of the same property replaces it.
void animate(QObject* target, const QByteArray& property, const QVariant& from, const QVariant& to,
             std::function<void()> finished = {}) {
    // The property goes into the object name, so a fade and a move can run side by side while two
    // moves cannot.
    const QString name = QStringLiteral("stack.") + QString::fromLatin1(property);
    // Stopping an animation before its end does not emit finished(), so a replaced animation's
    // callback does not run. A card dismissed while it fades in therefore keeps its opacity effect
    // for the fade out.
    for (auto* running : target->findChildren<QPropertyAnimation*>(name, Qt::FindDirectChildrenOnly)) running->stop();
    auto* animation = new QPropertyAnimation(target, property, target);
    animation->setObjectName(name);
    animation->setDuration(stackAnimationMilliseconds());
    animation->setEasingCurve(easeOutCurve());
    animation->setStartValue(from);
    animation->setEndValue(to);
    if (finished) QObject::connect(animation, &QPropertyAnimation::finished, target, std::move(finished));
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

QGraphicsOpacityEffect* fadeOf(QWidget* card) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(card->graphicsEffect());
    // The entry fade removes the effect when it ends, so a settled card gets a new one here at
    // full opacity. A card still fading in returns its existing effect, and the fade out continues
    // from the opacity it has reached.
    if (!effect) {
        effect = new QGraphicsOpacityEffect(card);
        effect->setOpacity(1);
        card->setGraphicsEffect(effect);
    }
    return effect;
}

QString text(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

QColor kindColor(LightNotificationKind kind) {
    const auto rgb = light_notification_kind::color(kind);
    return QColor::fromRgbF(static_cast<float>(rgb[0]), static_cast<float>(rgb[1]), static_cast<float>(rgb[2]));
}

// The text laid out in `width`, at most two lines (the second elided). A word wider than the line (a file
// name, an address) breaks inside itself rather than running past the card's edge.
QStringList twoLines(const QString& value, const QFont& font, int width) {
    QStringList lines;
    QTextLayout layout(value, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (lines.size() < 2) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        lines << value.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    // The first line's length is also the index where the second starts. If 100 characters break
    // into 40 and 42, 82 are used, so the second line is remade from character 40 to the end and
    // elided. Text that fits in two lines is left as laid out.
    if (lines.size() == 2) {
        const int used = static_cast<int>(lines[0].size() + lines[1].size());
        if (used < value.size()) lines[1] = QFontMetrics(font).elidedText(value.mid(lines[0].size()), Qt::ElideRight, width);
    }
    return lines;
}

}  // namespace

// MARK: Card

LightNotificationCard::LightNotificationCard(const LightNotification& notification, QWidget* parent)
    : QWidget(parent), id_(notification.id), kind_(notification.kind), text_(QString::fromStdString(notification.text)) {
    setObjectName("notification.light");
    setAttribute(Qt::WA_TranslucentBackground);
    const QString name = text(light_notification_kind::displayNameKey(kind_));
    setAccessibleName(QString::fromStdString(L10n::format("notification.accessibilityText",
                                                          {name.toStdString(), notification.text})));
    ChromeButton::Look look;
    look.symbol = "xmark";
    look.symbolSize = 10;
    look.side = kCloseSide;
    look.cornerRadius = 6;
    look.strokeWidth = 2.6;
    look.foreground = [](bool, bool) { return palette::secondaryText(); };
    look.hoverFillOpacity = 0;  // a plain button: the pointer over it changes nothing
    auto* close = new ChromeButton("notification.light.close", look, this);
    close->setAccessibleName(text("关闭通知"));
    attachTooltip(close, text("关闭通知"), TooltipPlacement::bottom);
    connect(close, &QAbstractButton::clicked, this, [this] { emit dismissRequested(QString::fromStdString(id_)); });
    // The text does not change after construction, so the size and the button's place are worked
    // out once. The widget is 320 + 2 * 12 = 344 wide, which puts the button at x = 344 - 12 - 8 -
    // 24 = 300, 8 inside the card's edge at 332.
    const QSize size = sizeHint();
    resize(size);
    close->setGeometry(size.width() - kShadowRoom - kTrailing - kCloseSide, (size.height() - kCloseSide) / 2, kCloseSide,
                       kCloseSide);
}

int LightNotificationCard::textWidth() {
    // 320 - 24 - 20 - 10 - 10 - 24 - 8 = 224: the width left after the margins, the symbol, the
    // button and a gap on each side of the text.
    return kMaximumWidth - kLeading - kSymbolSide - kSpacing - kSpacing - kCloseSide - kTrailing;
}

// Both sizeHint() and paintEvent() take their lines from here, so the measured height matches what
// is drawn.
QStringList LightNotificationCard::shownLines() const { return twoLines(text_, uiFont(13), textWidth()); }

QSize LightNotificationCard::sizeHint() const {
    const QFont font = uiFont(13);
    const auto lines = shownLines();
    const int textHeight = static_cast<int>(lines.size()) * QFontMetrics(font).lineSpacing();
    // With a line spacing of 16, two lines need 32 + 40 = 72, so the minimum of 75 applies and the
    // widget is 99 tall with its shadow room.
    const int height = std::max(kMinimumHeight, textHeight + 2 * kVertical);
    return {kMaximumWidth + 2 * kShadowRoom, height + 2 * kShadowRoom};
}

void LightNotificationCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(kShadowRoom, kShadowRoom, -kShadowRoom, -kShadowRoom);
    // A soft shadow: black at 0.11, radius 10, 4 below.
    for (int ring = 10; ring > 0; ring -= 2) {
        const QPainterPath shadow = continuousRoundedRect(
            card.translated(0, 4).adjusted(-ring / 2.0, -ring / 2.0, ring / 2.0, ring / 2.0), 16 + ring / 2.0);
        painter.fillPath(shadow, QColor(0, 0, 0, static_cast<int>(255 * 0.11 / 5)));
    }
    const QPainterPath shape = continuousRoundedRect(card, 16);
    painter.fillPath(shape, palette::themeChromeColor());
    // The border lies inside the card's outline.
    painter.strokePath(continuousRoundedRect(card.adjusted(0.4, 0.4, -0.4, -0.4), 16 - 0.4),
                       QPen(palette::withOpacity(palette::themeBorderColor(), 0.55), 0.8));

    const QRectF symbol(card.left() + kLeading, card.center().y() - kSymbolSide / 2.0, kSymbolSide, kSymbolSide);
    Symbols::paint(painter, symbol, light_notification_kind::symbolName(kind_), 16, kindColor(kind_), 2.2);

    const QFont font = uiFont(13);
    painter.setFont(font);
    painter.setPen(palette::primaryText());
    // The symbol ends at 12 + 24 + 20 = 56, so the text runs from 66 to 290 and stops 10 short of
    // the close button at 300.
    const int textLeft = static_cast<int>(symbol.right()) + kSpacing;
    const int textWidth = LightNotificationCard::textWidth();
    const auto lines = shownLines();
    const int lineHeight = QFontMetrics(font).lineSpacing();
    // Starts half the text block above the card's centre, so one line and two lines are both
    // centred.
    int y = static_cast<int>(card.center().y()) - static_cast<int>(lines.size()) * lineHeight / 2;
    for (const auto& line : lines) {
        painter.drawText(QRect(textLeft, y, textWidth, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += lineHeight;
    }
}

// MARK: Overlay

LightNotificationOverlay::LightNotificationOverlay(LightNotificationCenter& center, QWidget* parent)
    : QWidget(parent), center_(&center) {
    setObjectName("notification.overlay");
    // Clicks outside the cards reach the page below: the overlay's mask is its cards.
    setAttribute(Qt::WA_TranslucentBackground);
    connect(&center, &LightNotificationCenter::visibleNotificationsChanged, this, [this] { sync(); });
    sync();
}

QWidget* LightNotificationOverlay::cardFor(const std::string& id) const {
    // Cards that are fading out have already left cards_, so they are not found here.
    const auto found = cards_.find(id);
    return found == cards_.end() ? nullptr : found->second.data();
}

void LightNotificationOverlay::placeOver(const QRect& area) {
    setGeometry(area);  // a new size lays the cards out again (resizeEvent)
    raise();
}

// A resized window moves the cards at once; only changes of the stack itself are animated.
void LightNotificationOverlay::resizeEvent(QResizeEvent*) {
    // Showing the overlay delivers its pending resize too; the size the cards were laid out for needs nothing.
    if (size() != laidOutSize_) layoutCards(false);
}

void LightNotificationOverlay::sync() {
    // The centre is held through a QPointer and may be destroyed before the overlay.
    if (!center_) return;
    std::set<std::string> visible;
    for (const auto& toast : center_->visibleNotifications()) {
        visible.insert(toast.id);
        // An id that already has a card keeps it unchanged; its text and kind are not read again.
        if (cards_.count(toast.id)) continue;
        auto* card = new LightNotificationCard(toast, this);
        connect(card, &LightNotificationCard::dismissRequested, this, [this](const QString& id) {
            if (center_) center_->dismiss(id.toStdString());
        });
        cards_[toast.id] = card;
        entering_.insert(toast.id);
        // Made transparent before it is shown, because the card has no place until layoutCards()
        // runs at the end of sync().
        fadeOf(card)->setOpacity(0);
        card->show();
        center_->cardDidAppear(toast.id, AccessibilityPrefs::shared().reduceMotion());
    }
    for (auto it = cards_.begin(); it != cards_.end();) {
        if (visible.count(it->first)) {
            ++it;
            continue;
        }
        entering_.erase(it->first);
        if (QPointer<LightNotificationCard> card = it->second) {
            // Out the way it came: a fade, and with full motion a move to the trailing edge.
            leaving_.push_back(card);
            animate(fadeOf(card), "opacity", fadeOf(card)->opacity(), 0.0, [this, card] {
                // The card may be gone by the time the fade ends, hence the QPointer in the
                // capture. deleteLater() is used because this runs inside a signal from an
                // animation on the card's own effect.
                if (card) card->deleteLater();
                layoutCards();
            });
            if (!AccessibilityPrefs::shared().reduceMotion())
                animate(card, "pos", card->pos(), QPoint(width(), card->y()));
        }
        // erase() returns the next valid iterator, which is why the loop header does not advance.
        it = cards_.erase(it);
    }
    layoutCards();
}

void LightNotificationOverlay::layoutCards(bool animated) {
    if (!center_) return;
    // Recorded before setVisible() below. Showing the overlay can deliver a pending resize, and
    // with an old size here resizeEvent() would lay out without animation and stop the moves just
    // started.
    laidOutSize_ = size();
    QRegion mask;
    // Starts at 16 - 12 = 4, so the drawn card, not its shadow room, sits 16 from the top.
    int y = kEdge - kShadowRoom;
    for (const auto& toast : center_->visibleNotifications()) {
        auto card = cardFor(toast.id);
        if (!card) continue;
        const QSize size = card->sizeHint();
        // In an overlay 800 wide, a card widget of 344 gets x = 800 - 16 + 12 - 344 = 452. Its
        // drawn right edge is then at 452 + 344 - 12 = 784, 16 from the edge.
        const QRect target(width() - kEdge + kShadowRoom - size.width(), y, size.width(), size.height());
        const bool reduceMotion = AccessibilityPrefs::shared().reduceMotion();
        // erase() both tests and clears the mark, so a card makes its entrance once and is treated
        // as settled in later layouts.
        if (entering_.erase(toast.id) > 0) {
            // In from the trailing edge with a fade; a plain fade with reduced motion.
            card->resize(size);
            QPointer<QWidget> shown = card;
            animate(fadeOf(card), "opacity", 0.0, 1.0, [shown] {
                if (shown) shown->setGraphicsEffect(nullptr);  // fully opaque: paint directly again
            });
            if (reduceMotion) {
                card->move(target.topLeft());
            } else {
                card->move(width(), target.y());
                animate(card, "pos", card->pos(), target.topLeft());
            }
        } else if (!animated) {
            // A move still running would overwrite the geometry set below on its next tick. The
            // fade is left to finish.
            for (auto* running : card->findChildren<QPropertyAnimation*>("stack.pos", Qt::FindDirectChildrenOnly)) running->stop();
            card->setGeometry(target);
        } else if (card->size() != size || card->pos() != target.topLeft()) {
            // The size changes at once and only the position is animated, starting from wherever
            // an earlier move has brought the card.
            card->resize(size);
            animate(card, "pos", card->pos(), target.topLeft());
        }
        // The strip to the trailing edge too, so a card moving in or out is not cut off.
        mask += QRegion(target.left(), target.top(), width() - target.left(), target.height());
        // The shadow rooms of neighbours overlap. A widget 99 tall advances y by 99 - 24 + 4 = 79,
        // so the first drawn card spans 16 to 91 and the next begins at 95.
        y += size.height() - 2 * kShadowRoom + kStackSpacing;
    }
    // Deleted cards leave null pointers behind, which must go before the next line dereferences
    // the rest.
    std::erase_if(leaving_, [](const QPointer<LightNotificationCard>& card) { return !card; });
    for (const auto& card : leaving_) mask += QRegion(card->x(), card->y(), width() - card->x(), card->height());
    // With no strip left to show, the overlay hides instead of taking an empty mask.
    setVisible(!mask.isEmpty());
    if (!mask.isEmpty()) setMask(mask);
}

}  // namespace tessaril::ui
