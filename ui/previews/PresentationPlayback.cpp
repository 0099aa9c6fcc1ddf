/*
 * Runs a slide show in a window of its own, from the frame of the viewer's window up to the whole
 * screen and back. Input from keys, clicks and the control bar changes the page, the end screen
 * flag or the laser state, and refresh() then brings the bar into line and asks for a repaint.
 * Painting derives everything from that state: the fitted page, the laser trail or the end screen,
 * and the bar's background. present() starts the show, dismiss() leads to finish(), and the exit
 * callback receives the last page index at most once.
 */
#include "ui/previews/PresentationPreview.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

#include "platform/Paths.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/RectShadow.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/ZoomControls.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/previews/PreviewCommon.hpp"

namespace tessaril::ui::previews {

// MARK: Playback

namespace {

// A button of the playback bar: a white symbol (red while active) on the dark bar.
class PlaybackButton : public PresentationControlButton {
public:
    // The base class gets an empty drawing function because paintEvent below does all the drawing.
    PlaybackButton(const QString& name, const std::string& symbol, QWidget* parent)
        : PresentationControlButton(name, [](QPainter&, const QRectF&, const QColor&) {}, parent), symbol_(symbol) {
        setFixedSize(28, 28);
    }
    // Set from outside by the window's refresh(), which calls update() afterwards; changing it
    // alone repaints nothing.
    bool active = false;

protected:
    // The active state is tested first, so a hovered active button keeps its red ground. A
    // disabled button shows no hover ground, and its symbol drops from alpha 219 to 89.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        if (active) painter.setBrush(QColor(255, 59, 48, 38));
        else if (isHovered() && isEnabled()) painter.setBrush(QColor(255, 255, 255, 31));
        else painter.setBrush(Qt::NoBrush);
        painter.drawPath(continuousRoundedRect(QRectF(rect()), 6));
        QColor tint = active ? QColor(255, 59, 48) : QColor(255, 255, 255, isEnabled() ? 219 : 89);
        // 13 points at medium weight: the set's stroke a little heavier.
        Symbols::paint(painter, QRectF(rect()), symbol_, 13, tint, 2.4);
    }

private:
    std::string symbol_;
};

// The controls bar takes the clicks that fall on it between its buttons (the counter, the dividers, its
// padding): they never reach the slide below, which would turn the page or end the show.
class ControlsBar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // An unhandled mouse event is passed on to the parent widget, here the show's window;
    // accepting it stops that.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
    void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }
};

// Keys that only modify others: pressing one alone is no key of the show.
bool isModifierOnly(int key) {
    // Matters most on the end screen, where a key press closes the show: Shift alone must not do
    // so.
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_ScrollLock: return true;
        default: return false;
    }
}

// The end screen's logo from the resources in use, read again only when they move; null when it is missing.
QImage brandLogo() {
    // The empty initial path differs from the real one, so the first call loads the image. The
    // path is remembered before loading, so a null image is kept too and is not read again on each
    // repaint.
    static std::filesystem::path readFrom;
    static QImage logo;
    const auto path = platform::resourcesDirectory() / "share" / "ShareBrandLogo.png";
    if (path != readFrom) {
        readFrom = path;
        logo = QImage(QString::fromStdString(path.string()));
    }
    return logo;
}

}  // namespace

// The window has no parent and deletes itself when closed, so it must be created on the heap. It
// shares ownership of the deck, which therefore lives at least as long as the show.
PresentationPlaybackWindow::PresentationPlaybackWindow(std::shared_ptr<SlideDeck> deck, int startIndex, std::function<void(int)> onExit)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), deck_(std::move(deck)), onExit_(std::move(onExit)) {
    setObjectName("presentation.playback");
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, move events would arrive only while a button is held, and the laser has to
    // follow the bare pointer.
    setMouseTracking(true);
    // Clamps the start to the deck: with 10 pages, 12 becomes 9 and -3 becomes 0. An empty deck
    // gives 0.
    pageIndex_ = std::min(std::max(deck_->pageCount() - 1, 0), std::max(startIndex, 0));
    clockStart_ = clock_->steadyNow();
    // About 30 repaints a second while the laser is on, so the trail goes on fading when the
    // pointer rests and no move events come.
    laserTimer_.setInterval(33);
    connect(&laserTimer_, &QTimer::timeout, this, [this] { update(); });
    // paintEvent skips a null picture; this repaint brings the slide in once it is ready. Signals
    // for other pages are ignored.
    connect(deck_.get(), &SlideDeck::pictureReady, this, [this](int page) { if (page == pageIndex_) update(); });

    controls_ = new ControlsBar(this);
    controls_->setObjectName("presentation.playback.controls");
    auto* row = new QHBoxLayout(controls_);
    row->setContentsMargins(6, 6, 6, 6);
    row->setSpacing(4);
    // The divider widget only reserves space. Its line is drawn by the window's paintEvent, which
    // finds it by object name, so both places must use the same name.
    const auto divider = [this, row] {
        auto* line = new QWidget(controls_);
        line->setFixedSize(7, 18);
        line->setObjectName("presentation.playback.divider");
        row->addWidget(line);
    };
    previous_ = new PlaybackButton("presentation.playback.previous", "chevron.left", controls_);
    connect(previous_, &QAbstractButton::clicked, this, [this] { showPrevious(); });
    row->addWidget(previous_);
    counter_ = new QLabel(controls_);
    counter_->setObjectName("presentation.playback.counter");
    // The fixed width and equal-width digits keep the buttons from shifting as the page number
    // changes.
    counter_->setFixedWidth(58);
    counter_->setAlignment(Qt::AlignCenter);
    counter_->setFont(withMonospacedDigits(uiFont(11)));
    QPalette light = counter_->palette();
    light.setColor(QPalette::WindowText, QColor(255, 255, 255, 209));
    counter_->setPalette(light);
    row->addWidget(counter_);
    next_ = new PlaybackButton("presentation.playback.next", "chevron.right", controls_);
    connect(next_, &QAbstractButton::clicked, this, [this] { showNext(); });
    row->addWidget(next_);
    divider();
    laserButton_ = new PlaybackButton("presentation.playback.laser", "bolt.fill", controls_);
    connect(laserButton_, &QAbstractButton::clicked, this, [this] { setLaserEnabled(!laserEnabled_); });
    row->addWidget(laserButton_);
    divider();
    exit_ = new PlaybackButton("presentation.playback.exit", "power", controls_);
    connect(exit_, &QAbstractButton::clicked, this, [this] { dismiss(); });
    row->addWidget(exit_);
    // The titles, the counter and the end screen's text follow a language switch during the show.
    retranslateOnLanguageChange(this, [this] {
        // The laser button's title depends on its state, so refresh() sets it along with the
        // counter.
        previous_->setTooltipText(previewText("上一页"));
        next_->setTooltipText(previewText("下一页"));
        exit_->setTooltipText(previewText("退出演示"));
        refresh();
    });
}

// Covers a window destroyed without passing through finish(). The exchange empties the callback,
// so it cannot run a second time here.
PresentationPlaybackWindow::~PresentationPlaybackWindow() {
    if (const auto exit = std::exchange(onExit_, nullptr)) exit(pageIndex_);
}

// Keeps only the address, so the clock must outlive its use here. Samples are timed from the old
// start and would have wrong ages against the new one, hence the clearing.
void PresentationPlaybackWindow::setClock(const platform::Clock& clock) {
    clock_ = &clock;
    clockStart_ = clock_->steadyNow();
    laser_.clear();
}

double PresentationPlaybackWindow::seconds() const {
    return std::chrono::duration<double>(clock_->steadyNow() - clockStart_).count();
}

// Every change of page, end screen or laser state ends here, as does a resize.
void PresentationPlaybackWindow::refresh() {
    // The end screen counts as a step after the last page, so going back is possible from it even
    // in a deck of one page.
    previous_->setEnabled(pageIndex_ > 0 || endScreen_);
    next_->setEnabled(!endScreen_);
    // The cast relies on the constructor having created this button as a PlaybackButton.
    static_cast<PlaybackButton*>(laserButton_)->active = laserEnabled_;
    laserButton_->setTooltipText(previewText(laserEnabled_ ? "关闭激光笔" : "开启激光笔"));
    laserButton_->update();
    counter_->setText(presentationPageCounter(pageIndex_, deck_->pageCount()));
    // The size must be settled before the move, which uses it: a 200 × 40 bar in a 1920 × 1080
    // window goes to (1700, 1020), 20 from both edges.
    controls_->adjustSize();
    controls_->move(width() - 20 - controls_->width(), height() - 20 - controls_->height());
    update();
}

// Leaving the end screen keeps the index, so the last page shows again. A real page change drops
// the trail, which belongs to the page left behind.
void PresentationPlaybackWindow::showPrevious() {
    if (endScreen_) endScreen_ = false;
    else if (pageIndex_ >= 1) {
        --pageIndex_;
        laser_.clear();
    }
    refresh();
}

void PresentationPlaybackWindow::showNext() {
    if (endScreen_) return;
    // With 3 pages and index 2, 2 + 1 >= 3 brings the end screen while the index stays 2, so it is
    // still a valid page to report on exit. An empty deck goes straight to the end screen.
    if (pageIndex_ + 1 >= deck_->pageCount()) endScreen_ = true;
    else {
        ++pageIndex_;
        laser_.clear();
    }
    refresh();
}

void PresentationPlaybackWindow::setLaserEnabled(bool enabled) {
    laserEnabled_ = enabled;
    laser_.clear();
    if (enabled) laserTimer_.start();
    else laserTimer_.stop();
    refresh();
}

void PresentationPlaybackWindow::present(QWidget* source, QScreen* screen) {
    // A show is presented once: a call with a source already recorded, a visible window or no
    // screen does nothing.
    if (sourceWindow_ || isVisible() || !screen) return;
    sourceWindow_ = source;
    // Without a source the start frame equals the screen's, so the test below skips the animation.
    sourceFrame_ = source ? source->geometry() : screen->geometry();
    const QRect whole = screen->geometry();
    setGeometry(sourceFrame_);
    show();
    raise();
    activateWindow();
    setFocus(Qt::OtherFocusReason);
    if (AccessibilityPrefs::shared().reduceMotion() || sourceFrame_ == whole) {
        setGeometry(whole);
        showFullScreen();
        return;
    }
    // The show grows from the viewer's window to the whole screen, then takes the screen as a full-screen window.
    auto* motion = new QVariantAnimation(this);
    motion->setDuration(380);
    motion->setEasingCurve(easeInOutCurve());
    motion->setStartValue(sourceFrame_);
    motion->setEndValue(whole);
    // Each step resizes the window, and resizeEvent then keeps the bar in its corner and the page
    // fitted.
    connect(motion, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { setGeometry(value.toRect()); });
    connect(motion, &QVariantAnimation::finished, this, [this, whole] {
        // A show already being dismissed must not take the full screen again.
        if (dismissing_) return;
        setGeometry(whole);
        showFullScreen();
    });
    frameMotion_ = motion;
    motion->start(QAbstractAnimation::DeleteWhenStopped);
}

void PresentationPlaybackWindow::dismiss(bool animated) {
    if (dismissing_) return;
    // Set before anything else: from here on, further dismissals, page keys and clicks are
    // ignored.
    dismissing_ = true;
    laserTimer_.stop();
    // Two motions must not drive the geometry at once when the show is dismissed while still
    // growing.
    if (frameMotion_) frameMotion_->stop();
    // A source window closed during the show (hidden, or gone) has no frame left to shrink back to.
    const bool sourceShown = sourceWindow_ && sourceWindow_->isVisible();
    if (!animated || !sourceShown || !isVisible() || AccessibilityPrefs::shared().reduceMotion()) return finish();
    // Back to the frame the show grew from; the window closes when it is there.
    const QRect from = geometry();
    // Leaving full screen can restore an earlier normal geometry, so the full frame is set again
    // for the shrinking to start from it.
    if (isFullScreen()) {
        showNormal();
        setGeometry(from);
    }
    auto* motion = new QVariantAnimation(this);
    motion->setDuration(300);
    motion->setEasingCurve(easeInOutCurve());
    motion->setStartValue(from);
    motion->setEndValue(sourceFrame_);
    connect(motion, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { setGeometry(value.toRect()); });
    connect(motion, &QVariantAnimation::finished, this, [this] { finish(); });
    frameMotion_ = motion;
    motion->start(QAbstractAnimation::DeleteWhenStopped);
}

void PresentationPlaybackWindow::finish() {
    // With the callback spent and the window hidden, the ending has already been done.
    if (!onExit_ && !isVisible()) return;
    // The show's window goes first, so the viewer's window takes the keyboard back; then the viewer learns
    // the slide shown last.
    close();
    // Closing only schedules the deletion for the event loop, so the members can still be used
    // below.
    if (sourceWindow_ && sourceWindow_->isVisible()) {
        sourceWindow_->raise();
        sourceWindow_->activateWindow();
    }
    // Emptied before the call, so neither the destructor nor a re-entrant call reports the page
    // twice.
    if (const auto exit = std::exchange(onExit_, nullptr)) exit(pageIndex_);
}

// Fits the page inside the window with its proportions kept: 960 × 720 in 1920 × 1080 scales by
// min(2, 1.5) = 1.5 to 1440 × 1080 at x = 240. A page without a size gives an empty rectangle, so
// nothing is painted or clickable.
QRectF PresentationPlaybackWindow::pageRect() const {
    const QSizeF size = deck_->pageSize(pageIndex_);
    if (size.isEmpty()) return {};
    const double fit = std::min(width() / std::max(size.width(), 1.0), height() / std::max(size.height(), 1.0));
    const QSizeF drawn = size * fit;
    return QRectF(QPointF((width() - drawn.width()) / 2, (height() - drawn.height()) / 2), drawn);
}

void PresentationPlaybackWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The window is marked opaque, so Qt does not clear it first; this fill must cover the whole
    // area.
    painter.fillRect(rect(), Qt::black);
    painter.setRenderHint(QPainter::Antialiasing);
    if (endScreen_) {
        // The logo (56 × 56, when it can be read) and the text beside it, 14 apart, centred as one row.
        const QImage logo = brandLogo();
        const QString text = previewText("演示结束，单击任意键退出。");
        const QFont font = uiFont(16);
        const QFontMetricsF metrics(font);
        const double textWidth = metrics.horizontalAdvance(text);
        const double rowWidth = (logo.isNull() ? 0 : 56 + 14) + textWidth;
        // With a text 200 wide in a window of 1000, the row is 270 wide and starts at 365; the
        // text follows at 435.
        double x = (width() - rowWidth) / 2;
        if (!logo.isNull()) {
            // A logo that is not square is centred in the 56 square: 112 × 56 is drawn as 56 × 28.
            const QSizeF fitted = QSizeF(logo.size()).scaled(56, 56, Qt::KeepAspectRatio);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRectF(QPointF(x + (56 - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted), logo);
            x += 56 + 14;
        }
        painter.setPen(Qt::white);
        painter.setFont(font);
        painter.drawText(QRectF(x, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text);
    } else if (const QRectF page = pageRect(); !page.isEmpty()) {
        // The width is asked for in device pixels to stay sharp on scaled screens: 1440 at a ratio
        // of 1.5 asks for 2160.
        const QImage picture = deck_->picture(pageIndex_, static_cast<int>(std::ceil(page.width() * devicePixelRatioF())));
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        if (!picture.isNull()) painter.drawImage(page, picture);
        if (laserEnabled_) {
            // The trail fades from its tail; it is gone 0.45 s after the pointer stops.
            const double now = seconds();
            std::vector<LaserSample> fresh;
            for (const auto& sample : laser_)
                if (now - sample.time < 0.45) fresh.push_back(sample);
            for (std::size_t i = 1; i < fresh.size(); ++i) {
                QColor red(255, 59, 48);
                // A segment takes the age of its newer end: 0.2 s old gives alpha 0.5, and it
                // drops out at 0.45 s from an alpha of about 0.25.
                red.setAlphaF(static_cast<float>(std::max(0.0, 0.7 - (now - fresh[i].time))));
                painter.setPen(QPen(red, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin));
                painter.drawLine(fresh[i - 1].point + page.topLeft(), fresh[i].point + page.topLeft());
            }
            if (!fresh.empty()) {
                QColor red(255, 59, 48);
                // The dot at the newest sample fades faster than the trail: at 0.2 s its alpha is
                // 0.6.
                red.setAlphaF(static_cast<float>(std::max(0.0, 1 - 2 * (now - fresh.back().time))));
                painter.setPen(Qt::NoPen);
                painter.setBrush(red);
                painter.drawEllipse(fresh.back().point + page.topLeft(), 4, 4);
            }
        }
    }
    // The controls bar's background: white 0.13 at 0.96 with corners of 10, over a shadow of radius 8,
    // 3 down, black at 0.24.
    const QRectF bar = QRectF(controls_->geometry());
    QColor shadow(Qt::black);
    shadow.setAlphaF(0.24f);
    paintRectShadow(painter, bar.translated(0, 3), 8, shadow);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(33, 33, 33, 245));
    painter.drawPath(continuousRoundedRect(bar, 10));
    for (QWidget* line : controls_->findChildren<QWidget*>("presentation.playback.divider")) {
        // The divider's frame is relative to the bar and has to be moved into window coordinates.
        // The line takes the middle pixel column of its 7.
        const QRect frame = line->geometry().translated(controls_->pos());
        painter.fillRect(QRect(frame.center().x(), frame.top(), 1, frame.height()), QColor(255, 255, 255, 46));
    }
}

void PresentationPlaybackWindow::resizeEvent(QResizeEvent*) { refresh(); }

void PresentationPlaybackWindow::keyPressEvent(QKeyEvent* event) {
    // Tested before the end screen, so a modifier alone goes to the default handling there as
    // well.
    if (dismissing_ || isModifierOnly(event->key())) return QWidget::keyPressEvent(event);
    // Comes before the page keys, so on the end screen even Left closes the show; the bar's
    // previous button still leads back.
    if (endScreen_) return dismiss();
    switch (event->key()) {
        case Qt::Key_P:
        case Qt::Key_PageUp:
        case Qt::Key_Left:
        case Qt::Key_Up: showPrevious(); return;
        case Qt::Key_Space:
        case Qt::Key_PageDown:
        case Qt::Key_Right:
        case Qt::Key_Down: showNext(); return;
        case Qt::Key_Escape: dismiss(); return;
        default: QWidget::keyPressEvent(event);
    }
}

void PresentationPlaybackWindow::mouseMoveEvent(QMouseEvent* event) {
    if (!laserEnabled_ || endScreen_) return;
    const QRectF page = pageRect();
    if (!page.contains(event->position())) return;
    // Points are stored relative to the page's corner, and times on the same scale paintEvent
    // measures ages with. The queue keeps the newest 28 samples: a 29th pushes out the oldest.
    laser_.push_back({event->position() - page.topLeft(), seconds()});
    while (laser_.size() > 28) laser_.pop_front();
}

void PresentationPlaybackWindow::mousePressEvent(QMouseEvent* event) {
    if (dismissing_) return;
    if (endScreen_) return dismiss();
    // A press on the black margin beside the page does nothing; on the page, any mouse button
    // advances.
    if (pageRect().contains(event->position())) showNext();
}

}  // namespace tessaril::ui::previews
