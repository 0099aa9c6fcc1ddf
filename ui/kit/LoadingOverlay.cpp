#include "ui/kit/LoadingOverlay.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QGraphicsEffect>
#include <QKeyEvent>
#include <QMainWindow>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/RectShadow.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

namespace {

// Black at 0.12, radius 14 (a Gaussian of half that deviation), 5 down.
constexpr double kShadowDeviation = 14 / 2.0;
constexpr int kShadowOffset = 5;
constexpr int kShadowReach = static_cast<int>(3 * kShadowDeviation);  // where the Gaussian has faded out

// The card's shadow falls outside the card: an effect that widens the card's painted area by the shadow's
// reach and lays the shadow under the card, so the panel itself stays exactly the card's size and its
// parent centres the card, not the card and its shadow.
class CardShadowEffect : public QGraphicsEffect {
public:
    using QGraphicsEffect::QGraphicsEffect;
    QRectF boundingRectFor(const QRectF& rect) const override {
        return rect.adjusted(-kShadowReach, -kShadowReach + kShadowOffset, kShadowReach, kShadowReach + kShadowOffset);
    }

protected:
    void draw(QPainter* painter) override {
        // In device coordinates, as the source pixmap comes: the same placement on screen and in render().
        QPoint offset;
        const QPixmap card = sourcePixmap(Qt::DeviceCoordinates, &offset, QGraphicsEffect::NoPad);
        if (card.isNull()) return;
        const QTransform transform = painter->worldTransform();
        painter->setWorldTransform(QTransform());
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        paintRectShadow(*painter, QRectF(offset, card.deviceIndependentSize()).translated(0, kShadowOffset), kShadowDeviation,
                        QColor::fromRgbF(0, 0, 0, 0.12f));
        painter->restore();
        painter->drawPixmap(offset, card);
        painter->setWorldTransform(transform);
    }
};

}  // namespace

LoadingIndicatorPanel::LoadingIndicatorPanel(const QString& title, QWidget* parent) : QWidget(parent), title_(title) {
    setObjectName("operation.checking-indicator");
    setAccessibleName(title);
    setFixedSize(128, 112);
    setGraphicsEffect(new CardShadowEffect(this));
}

void LoadingIndicatorPanel::setTitle(const QString& title) {
    if (title == title_) return;
    title_ = title;
    update();
}

void LoadingIndicatorPanel::timerEvent(QTimerEvent*) {
    angle_ = (angle_ + 30) % 360;
    update();
}

void LoadingIndicatorPanel::showEvent(QShowEvent* event) {
    if (!timer_) timer_ = startTimer(50);
    QWidget::showEvent(event);
}

void LoadingIndicatorPanel::hideEvent(QHideEvent* event) {
    if (timer_) killTimer(timer_);
    timer_ = 0;
    QWidget::hideEvent(event);
}

void LoadingIndicatorPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card(rect());  // its shadow is the effect's part
    painter.fillPath(continuousRoundedRect(card, 16), palette::withOpacity(palette::themePanelSurfaceColor(), 0.8));
    const QFont titleFont = uiFont(13, QFont::Medium);
    const QFontMetrics metrics(titleFont);
    const QStringList lines = titleLines();
    const int titleHeight = metrics.lineSpacing() * static_cast<int>(lines.size());
    const double total = 20 + 12 + titleHeight;
    const double top = card.center().y() - total / 2;
    // The spinner: twelve strokes fading around the circle.
    painter.save();
    painter.translate(card.center().x(), top + 10);
    for (int i = 0; i < 12; ++i) {
        painter.save();
        painter.rotate(angle_ + i * 30);
        painter.setPen(QPen(palette::withOpacity(palette::secondaryText(), (i + 1) / 12.0), 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -9), QPointF(0, -5));
        painter.restore();
    }
    painter.restore();
    painter.setPen(palette::secondaryText());
    painter.setFont(titleFont);
    for (int line = 0; line < lines.size(); ++line)
        painter.drawText(QRectF(card.left() + 10, top + 32 + line * metrics.lineSpacing(), 108, metrics.lineSpacing()),
                         Qt::AlignHCenter | Qt::AlignVCenter, lines[line]);
}

QStringList LoadingIndicatorPanel::titleLines() const {
    constexpr int kTextWidth = 128 - 2 * 10;
    const QFont titleFont = uiFont(13, QFont::Medium);
    const QFontMetrics metrics(titleFont);
    QTextLayout layout(title_, titleFont);
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(kTextWidth);
        if (lines.size() == 1) {
            // The second line takes the rest of the title, cut with an ellipsis where it no longer fits.
            lines << metrics.elidedText(title_.mid(line.textStart()).trimmed(), Qt::ElideRight, kTextWidth);
            break;
        }
        lines << title_.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

namespace {

// The overlay reads as one group labelled with its title, so assistive technology announces what is loading.
QAccessibleInterface* loadingOverlayAccessibleFactory(const QString&, QObject* object) {
    if (auto* overlay = qobject_cast<LoadingModalOverlay*>(object))
        return new QAccessibleWidget(overlay, QAccessible::Grouping);
    return nullptr;
}

}  // namespace

LoadingModalOverlay::LoadingModalOverlay(const QString& title)
    : QWidget(nullptr), host_(new QWidget(this)), panel_(new LoadingIndicatorPanel(title, host_)) {
    // The card padded by 20 on every side, so its shadow has room inside the host.
    host_->setObjectName("loading.modalOverlay.host");
    host_->setFixedSize(168, 152);
    panel_->move(20, 20);
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(loadingOverlayAccessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
    setObjectName("loading.modalOverlay");
    setAccessibleName(title);
    setFocusPolicy(Qt::StrongFocus);
}

void LoadingModalOverlay::install(QWidget* window) {
    if (!window) return;
    // The window's content: a main window's central widget (its menu bar stays outside), else the window.
    QWidget* content = window;
    if (auto* main = qobject_cast<QMainWindow*>(window)) content = main->centralWidget();
    if (!content) return;
    previousFocus_ = window->focusWidget();
    setParent(content);
    setGeometry(content->rect());
    centreHost();
    show();
    raise();
    setFocus(Qt::OtherFocusReason);
    qApp->installEventFilter(this);
    filtering_ = true;
}

void LoadingModalOverlay::remove() {
    // Whether the overlay is its window's focus widget, also while another window is active: the focus comes
    // back to that window's control when the user returns.
    QWidget* window = parentWidget();
    const bool hadFocus = window && window->window()->focusWidget() == this;
    if (filtering_) qApp->removeEventFilter(this);
    filtering_ = false;
    hide();
    setParent(nullptr);
    if (hadFocus && window && !QApplication::activeModalWidget()) {
        if (previousFocus_) previousFocus_->setFocus(Qt::OtherFocusReason);
        else window->setFocus(Qt::OtherFocusReason);
    }
    previousFocus_ = nullptr;
}

bool LoadingModalOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && watched == parentWidget()) {
        setGeometry(parentWidget()->rect());
        centreHost();
        return false;
    }
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease && event->type() != QEvent::ShortcutOverride)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!parentWidget() || !widget || widget->window() != parentWidget()->window()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->modifiers() & Qt::ControlModifier) && key->key() == Qt::Key_Q) return false;  // the app can still quit
    // Taking the shortcut check keeps the window's shortcuts (Ctrl+W, the menus') from firing; the key press
    // that follows is swallowed here as well.
    if (event->type() == QEvent::ShortcutOverride) event->accept();
    return true;
}

void LoadingModalOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, static_cast<int>(0.28 * 255)));
}

void LoadingModalOverlay::resizeEvent(QResizeEvent*) { centreHost(); }

// Also called where the overlay's size is set: a window not yet shown delivers no resize events.
void LoadingModalOverlay::centreHost() {
    host_->move((width() - host_->width()) / 2, (height() - host_->height()) / 2);
}

void LoadingModalOverlay::mousePressEvent(QMouseEvent* event) { event->accept(); }
void LoadingModalOverlay::wheelEvent(QWheelEvent* event) { event->accept(); }
void LoadingModalOverlay::keyPressEvent(QKeyEvent* event) { event->accept(); }

}  // namespace tessaril::ui
