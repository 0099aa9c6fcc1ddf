// The video player: its playback model, frame view, overlays and keys, the frame preview over the timeline
// and full screen.

#include "ui/previews/MediaPreviews.hpp"

#include <QAbstractButton>
#include <QEnterEvent>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVideoFrame>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/documents/DocumentTabModel.hpp"
#include "app/shell/AppShellState.hpp"
#include "index/vision/VideoFrames.hpp"
#include "ui/detail/PreviewRegistry.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/previews/MediaControls_impl.hpp"
#include "ui/previews/PreviewCommon.hpp"
#include "ui/previews/PreviewContentShadow.hpp"
#include "ui/window/AppShellView.hpp"


namespace tessaril::ui::previews {

// MARK: Video playback model

VideoPlaybackControls::VideoPlaybackControls(QObject* parent) : QObject(parent) {
    // The player's own signals connected in attach() tell nothing of the position or the rate; ten
    // refreshes a second pick those up.
    ticker_.setInterval(100);
    connect(&ticker_, &QTimer::timeout, this, &VideoPlaybackControls::refresh);
}

// Detaches first, so one player at a time is observed, and a null handle simply leaves the model
// detached. The published values are not reset by that; the refresh at the end overwrites them
// with those of the new player.
void VideoPlaybackControls::attach(const std::shared_ptr<MediaPlayerHandle>& handle) {
    detach();
    if (!handle) return;
    player_ = handle;
    // Queued, so the refresh runs from the event loop and not inside the setter that raised the
    // signal. Setting the volume here, for example, returns before the model reads it back.
    const auto later = [this] { QMetaObject::invokeMethod(this, &VideoPlaybackControls::refresh, Qt::QueuedConnection); };
    connections_.push_back(connect(&handle->player(), &QMediaPlayer::durationChanged, this, later));
    connections_.push_back(connect(&handle->player(), &QMediaPlayer::playbackStateChanged, this, later));
    connections_.push_back(connect(&handle->output(), &QAudioOutput::volumeChanged, this, later));
    connections_.push_back(connect(&handle->output(), &QAudioOutput::mutedChanged, this, later));
    ticker_.start();
    refresh();
}

void VideoPlaybackControls::detach() {
    ticker_.stop();
    // The model holds its player only weakly, and the player may live on in another view. Without
    // the disconnect its signals would go on refreshing a model that has since turned to a
    // different player.
    for (const auto& connection : connections_) disconnect(connection);
    connections_.clear();
    // A refresh still queued from the old player finds nothing to lock and returns.
    player_.reset();
}

// Reads the whole state of the player and sends one changed() however many fields differ, or none
// when nothing moved. The bar therefore redraws once per refresh.
void VideoPlaybackControls::refresh() {
    const auto handle = player_.lock();
    if (!handle) return;
    bool moved = false;
    const auto publish = [&moved](auto& field, auto value) {
        if (field != value) {
            field = value;
            moved = true;
        }
    };
    const double time = secondsOf(handle->player().position());
    // Steps of up to 0.04 s are not published: after 10.00 a position of 10.03 stays quiet and
    // 10.05 goes out. The comparison is with the last published value, so small steps add up and
    // are not lost.
    if (std::fabs(currentTime_ - time) > 0.04) publish(currentTime_, time);
    publish(duration_, secondsOf(handle->player().duration()));
    publish(isPlaying_, handle->isPlaying());
    publish(volume_, static_cast<double>(handle->output().volume()));
    publish(isMuted_, handle->output().isMuted());
    publish(speed_, handle->player().playbackRate());
    if (moved) emit changed();
}

void VideoPlaybackControls::seek(double seconds) {
    const auto handle = player_.lock();
    // Works on the duration of the last refresh, so a seek before the length is known does
    // nothing. The negated test also turns away a NaN duration.
    if (!handle || !(duration_ > 0)) return;
    // With a duration of 60, a request for 75 ends at 60 and one for -3 at 0, so callers may add
    // or subtract without checking.
    const double target = std::clamp(seconds, 0.0, duration_);
    handle->player().setPosition(millisecondsOf(target));
    if (currentTime_ != target) {
        // Published at once, so the slider and the time label show the target without waiting for
        // the next tick.
        currentTime_ = target;
        emit changed();
    }
}

// MARK: Video frames

VideoFrameView::VideoFrameView(QWidget* parent) : QWidget(parent) {
    setObjectName("video.view");
    // Qt then paints no background beneath this widget, so paintEvent() has to fill the whole
    // rectangle itself in both of its branches.
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(&sink_, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
        // An invalid frame leaves the last picture standing instead of blanking the view.
        if (!frame.isValid()) return;
        const QSize before = frame_.size();
        frame_ = frame.toImage();
        ++framesShown_;
        // The container lays out all its overlays on this signal, so it is sent on a change of
        // size only and not for each frame.
        if (frame_.size() != before) emit frameSizeChanged(frame_.size());
        update();
    });
}

// Shows a picture that did not come through the sink, the last frame kept by the player's handle,
// so that a view taking over a player is not empty meanwhile. It is not counted in framesShown_,
// and a null picture changes nothing.
void VideoFrameView::adoptFrame(const QImage& frame) {
    if (frame.isNull()) return;
    const QSize before = frame_.size();
    frame_ = frame;
    if (frame_.size() != before) emit frameSizeChanged(frame_.size());
    update();
}

void VideoFrameView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Until the first frame arrives the picture's place is covered in the chrome colour, not a black hole.
    if (frame_.isNull()) {
        painter.fillRect(rect(), palette::themeChromeColor());
        return;
    }
    painter.fillRect(rect(), Qt::black);
    // A 1920×1080 frame in an 800×600 view becomes 800×450 and is drawn 75 down, with black left
    // above and below it.
    QSizeF size = QSizeF(frame_.size()).scaled(QSizeF(this->size()), Qt::KeepAspectRatio);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size), frame_);
}

// MARK: The container's overlays

namespace {

// The bubble that answers a key press with a symbol, a title and a level bar. It holds no timer:
// the container shows it, places it and hides it again.
class StatusHUD : public QWidget {
public:
    explicit StatusHUD(QWidget* parent) : QWidget(parent) {
        setObjectName("video.status");
        // Clicks go through to the picture beneath, so the bubble never swallows a press meant to
        // toggle playback.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        resize(184, 52);
        hide();
    }
    // This overload hides QWidget::show() and only stores what to paint. The caller still has to
    // make the widget visible through its QWidget pointer, as revealStatusHUD() does.
    void show(const QString& symbol, const QString& title, double level) {
        symbol_ = symbol.toStdString();
        title_ = title;
        level_ = level;
        setAccessibleName(title);
        update();
    }
    const QString& title() const { return title_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 199));
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
        Symbols::paint(painter, QRectF(14, 15, 24, 22), symbol_, 20, Qt::white);
        painter.setPen(Qt::white);
        painter.setFont(uiFont(12, QFont::Medium));
        painter.drawText(QRect(48, 9, 122, 16), Qt::AlignLeft | Qt::AlignVCenter, title_);
        painter.setPen(Qt::NoPen);
        painter.setBrush(white(1, 0.25));
        painter.drawRoundedRect(QRectF(48, 31, 120, 10), 5, 5);
        painter.setBrush(Qt::white);
        // The level runs from 0 to 100: 45 fills 54 of the 120 points, and anything outside the
        // range is held at an empty or full bar.
        painter.drawRoundedRect(QRectF(48, 31, 120 * std::clamp(level_ / 100.0, 0.0, 1.0), 10), 5, 5);
    }

private:
    std::string symbol_;
    QString title_;
    double level_ = 0;
};

class ControlBarBackground : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(white(0.16, 0.86));
        painter.drawPath(continuousRoundedRect(QRectF(rect()), 12));
    }
};

// The bar's soft shadow, a sibling just under it: a widget cannot paint outside its own rectangle.
class ControlBarShadow : public QWidget {
public:
    static constexpr double blur = 6;
    static constexpr double offsetY = 2;

    explicit ControlBarShadow(QWidget* parent) : QWidget(parent) {
        setObjectName("video.controlsShadow");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }
    // Covers `bar` (in the parent's coordinates) grown by the shadow's reach and moved by its offset.
    void follow(const QRect& bar) {
        const int reach = previewShadowReach(blur);
        barSize_ = bar.size();
        // The shadow image is painted at this widget's origin, so the geometry has to start one
        // reach above and left of the bar. The offset moves the whole widget, not the drawing: a
        // bar at y 200 gives a top edge of 202 less the reach.
        setGeometry(bar.adjusted(-reach, -reach, reach, reach).translated(0, static_cast<int>(offsetY)));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (barSize_.isEmpty()) return;
        // The shadow is built again only when the bar's size or the screen's pixel ratio changes.
        // On the first paint shadowFor_ is still an invalid size, so it differs from a non-empty
        // bar and the image is made.
        if (shadowFor_ != barSize_ || shadow_.devicePixelRatio() != devicePixelRatioF()) {
            QColor colour(Qt::black);
            colour.setAlphaF(0.14f);
            shadow_ = roundedRectShadow(QSizeF(barSize_), 12, blur, colour, devicePixelRatioF());
            shadowFor_ = barSize_;
        }
        QPainter painter(this);
        painter.drawImage(QPointF(0, 0), shadow_);
    }

private:
    QSize barSize_;
    QImage shadow_;
    QSize shadowFor_;
};

class ModeSwitchButton : public QAbstractButton {
public:
    explicit ModeSwitchButton(QWidget* parent) : QAbstractButton(parent) {
        setObjectName("video.mode");
        setAttribute(Qt::WA_Hover);
        // A click leaves the keyboard focus where it was, so Space and the arrows keep acting on
        // the player and do not press this button.
        setFocusPolicy(Qt::NoFocus);
    }
    QSize sizeHint() const override {
        // The 24 are the 12 on each side by which paintEvent() insets the text, so the two must
        // change together. A title 50 wide gives 74 and is raised to 90.
        return {std::max(90, QFontMetrics(uiFont(13, QFont::DemiBold)).horizontalAdvance(text()) + 24), 36};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool hovered = underMouse();
        painter.setPen(Qt::NoPen);
        painter.setBrush(white(hovered ? 0.25 : 0.16, 0.9));
        painter.drawPath(continuousRoundedRect(QRectF(rect()), 12));
        painter.setPen(white(hovered ? 1.0 : 0.83));
        painter.setFont(uiFont(13, QFont::DemiBold));
        painter.drawText(rect().adjusted(12, 0, -12, 0), Qt::AlignCenter, text());
    }
};

// The bubble over the timeline: the time in a capsule and, once there is one, the frame above it.
// Its vertical measures are repeated in layoutTimelinePreview(), which sizes the widget.
class TimelineBubble : public QWidget {
public:
    explicit TimelineBubble(QWidget* parent) : QWidget(parent) {
        setObjectName("video.timelinePreview");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }
    // The size is the one to draw at, already fitted by the caller, not the image's own. A null
    // image is allowed and leaves the time capsule alone.
    void set(double time, QImage image, QSizeF imageSize) {
        time_ = time;
        image_ = std::move(image);
        imageSize_ = imageSize;
        update();
    }
    double time() const { return time_; }
    bool hasImage() const { return !image_.isNull(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Runs down the bubble: 8 of margin, the picture, a gap of 4, the 18-high capsule and 8
        // below. That is the picture's height plus 38, or 34 without a picture, as
        // layoutTimelinePreview() reckons.
        double y = 8;
        if (!image_.isNull()) {
            const QRectF target((width() - imageSize_.width()) / 2, y, imageSize_.width(), imageSize_.height());
            const QPainterPath clip = continuousRoundedRect(target, 9);
            // Black at 22 %, blur 3, one point down.
            if (shadowFor_ != imageSize_ || shadow_.devicePixelRatio() != devicePixelRatioF()) {
                QColor shadowColour(Qt::black);
                shadowColour.setAlphaF(0.22f);
                shadow_ = roundedRectShadow(imageSize_, 9, 3, shadowColour, devicePixelRatioF());
                // Kept for the drawn size and the pixel ratio, so moving along the timeline over
                // frames of one size reuses the same shadow.
                shadowFor_ = imageSize_;
            }
            const double reach = previewShadowReach(3);
            painter.drawImage(target.topLeft() + QPointF(-reach, 1 - reach), shadow_);
            // The rounded clip is for the picture alone; without the restore the time capsule
            // below it would be cut away.
            painter.save();
            painter.setClipPath(clip);
            painter.drawImage(target, image_);
            painter.restore();
            y += imageSize_.height() + 4;
        }
        const QString text = formatPlaybackTime(time_);
        const QFont font = monospacedDigits(11, QFont::Medium);
        const double textWidth = QFontMetricsF(font).horizontalAdvance(text) + 12;
        const QRectF capsule((width() - textWidth) / 2, y, textWidth, 18);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 184));
        painter.drawPath(continuousRoundedRect(capsule, 9));
        painter.setPen(Qt::white);
        painter.setFont(font);
        painter.drawText(capsule, Qt::AlignCenter, text);
    }

private:
    double time_ = 0;
    QImage image_;
    QSizeF imageSize_;
    QImage shadow_;
    QSizeF shadowFor_;
};

// The playback speed: "%g×" and a chevron; a click opens the menu of speeds.
class SpeedButton : public QAbstractButton {
public:
    // The button holds no speed of its own. It asks for the current one at each paint, so a plain
    // update() after a change is enough, and hands a choice to the callback.
    SpeedButton(std::function<double()> speed, std::function<void(double)> choose, QWidget* parent)
        : QAbstractButton(parent), speed_(std::move(speed)), choose_(std::move(choose)) {
        setObjectName("video.speed");
        setAccessibleName(previewText("播放速度"));
        setAttribute(Qt::WA_Hover);
        setFocusPolicy(Qt::NoFocus);
        setFixedSize(42, 20);
        connect(this, &QAbstractButton::clicked, this, [this] {
            QMenu menu(this);
            menu.setObjectName("video.speedMenu");
            // Each action captures its speed by value, since the loop variable is gone by the time
            // the menu is used.
            for (const double each : speeds())
                menu.addAction(speedTitle(each), this, [this, each] { choose_(each); });
            // Blocks in a nested event loop until the menu closes, which is what lets the menu
            // live on the stack.
            menu.exec(mapToGlobal(QPoint(0, height())));
        });
    }
    static const std::vector<double>& speeds() {
        static const std::vector<double> list{0.5, 0.75, 1.0, 1.25, 1.5, 2.0};
        return list;
    }
    // The %g format drops trailing zeros: 1.0 reads "1×" and 1.25 reads "1.25×".
    static QString speedTitle(double speed) { return QString::asprintf("%g×", speed); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool hovered = underMouse();
        if (hovered) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(white(1, 0.09));
            painter.drawPath(continuousRoundedRect(QRectF(rect()), 5));
        }
        const QColor tint = hovered ? Qt::white : white(0.78);
        const QFont font = uiFont(11, QFont::DemiBold);
        const QString title = speedTitle(speed_());
        const double textWidth = QFontMetricsF(font).horizontalAdvance(title);
        // Centres title and chevron as one group, with a gap of 3 and a chevron 7 wide. A title 14
        // wide in the 42 of the button starts at 9.
        const double left = (width() - textWidth - 3 - 7) / 2;
        painter.setFont(font);
        painter.setPen(tint);
        painter.drawText(QRectF(left, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, title);
        // Semibold, as the title: the set's stroke heavier.
        Symbols::paint(painter, QRectF(left + textWidth + 3, (height() - 7) / 2.0, 7, 7), "chevron.down", 7, tint, 2.6);
    }

private:
    std::function<double()> speed_;
    std::function<void(double)> choose_;
};

// Copies the packed RGB rows into an image that owns its pixels, so the picture may go afterwards.
// The source has to hold width × height × 3 bytes.
QImage imageOf(const vision::RGBImage& picture) {
    QImage image(picture.width, picture.height, QImage::Format_RGB888);
    // Row by row, because QImage pads its lines to a multiple of four bytes: 3 pixels take 9 bytes
    // in the source but 12 in the image, so one copy of the whole block would skew the picture.
    for (int row = 0; row < picture.height; ++row)
        std::memcpy(image.scanLine(row), picture.rgb.data() + static_cast<std::size_t>(row) * picture.width * 3,
                    static_cast<std::size_t>(picture.width) * 3);
    return image;
}

}  // namespace

// MARK: Video player container

VideoPlayerContainer::VideoPlayerContainer(QWidget* parent) : QWidget(parent) {
    setObjectName("video.container");
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    // Each frame is inserted with a cost of 1, so the cache holds 48 of them, the equivalent of 12
    // seconds at four per second. Beyond that the least recently used one goes.
    timelineFrames_.setMaxCost(48);
    contentShadow_ = new PreviewContentShadow(this);  // behind everything: the card under the picture
    frameView_ = new VideoFrameView(this);
    frameView_->setMouseTracking(true);
    // Presses, moves and releases on the picture are handled in eventFilter() of this container,
    // not in the frame view.
    frameView_->installEventFilter(this);
    // Connected after the frame view's own handler on the same signal. Direct connections run in
    // the order they were made, so frame() is already the new picture here.
    connect(frameView_->sink(), &QVideoSink::videoFrameChanged, this, [this] {
        // Remembers the picture for the next view that takes the player. The check of the sink
        // keeps a late frame from being written to a player whose picture now goes elsewhere.
        if (player_ && player_->player().videoSink() == frameView_->sink()) player_->lastFrame = frameView_->frame();
    });
    // The video's size is learned from its frames, so the first one, and any later one of another
    // size, fits the whole layout anew.
    connect(frameView_, &VideoFrameView::frameSizeChanged, this, [this](QSize size) {
        presentationSize_ = size;
        layoutChildren();
        update();
    });
    statusHUD_ = new StatusHUD(this);

    controlBarShadow_ = new ControlBarShadow(this);
    controlBar_ = new ControlBarBackground(this);
    controlBar_->setObjectName("video.controls");
    controlBar_->setMouseTracking(true);
    controlBar_->hide();
    muteButton_ = new MediaSymbolButton(MediaSymbolButton::Look::overlay, 13, {24, 26}, controlBar_);
    muteButton_->setObjectName("video.mute");
    connect(muteButton_, &QAbstractButton::clicked, this, [this] {
        if (const auto handle = controls_.player()) handle->output().setMuted(!handle->output().isMuted());
        // Updates the bar now; the queued refresh that follows from the signal then finds nothing
        // changed.
        controls_.refresh();
    });
    volumeSlider_ = new ThinMediaSlider(ThinMediaSlider::Look::overlay, controlBar_);
    volumeSlider_->setObjectName("video.volume");
    volumeSlider_->onChange = [this](double value) {
        if (const auto handle = controls_.player()) {
            handle->output().setVolume(static_cast<float>(std::clamp(value, 0.0, 1.0)));
            // Moving the slider above zero also ends a mute, since the bar shows a muted player at
            // zero. Dragging it to zero leaves the mute as it is.
            if (value > 0) handle->output().setMuted(false);
        }
        controls_.refresh();
    };
    auto* back = new MediaSymbolButton(MediaSymbolButton::Look::overlay, 13, {24, 26}, controlBar_);
    back->setObjectName("video.back");
    // The seek clamps, so going back at 8 s lands on 0.
    connect(back, &QAbstractButton::clicked, this, [this] { controls_.seek(controls_.currentTime() - 15); });
    playButton_ = new MediaSymbolButton(MediaSymbolButton::Look::overlay, 20, {24, 26}, controlBar_);
    playButton_->setObjectName("video.playPause");
    connect(playButton_, &QAbstractButton::clicked, this, [this] { togglePlayback(); });
    auto* forward = new MediaSymbolButton(MediaSymbolButton::Look::overlay, 13, {24, 26}, controlBar_);
    forward->setObjectName("video.forward");
    connect(forward, &QAbstractButton::clicked, this, [this] { controls_.seek(controls_.currentTime() + 15); });
    speedButton_ = new SpeedButton([this] { return controls_.speed(); },
                                   [this](double speed) {
                                       if (const auto handle = controls_.player()) handle->player().setPlaybackRate(speed);
                                       // No signal of the playback rate is connected in attach(),
                                       // so without this the button would show the old speed until
                                       // the next tick.
                                       controls_.refresh();
                                   },
                                   controlBar_);
    auto* fullScreen = new MediaSymbolButton(MediaSymbolButton::Look::overlay, 13, {24, 26}, controlBar_);
    fullScreen->setObjectName("video.fullScreen");
    // The same button enters and leaves: the full-screen view is a container of this class too,
    // and toggle() tells by the container it is given which way to go.
    connect(fullScreen, &QAbstractButton::clicked, this, [this] { VideoFullScreenPresenter::shared().toggle(this); });
    const QFont timeFont = monospacedDigits(10, QFont::Medium);
    auto* timeLabel = new TimeLabel(timeFont, Qt::AlignLeft, controlBar_);
    timeLabel->setObjectName("video.elapsed");
    timeLabel->color = [] { return white(0.78); };
    timeLabel_ = timeLabel;
    timeSlider_ = new ThinMediaSlider(ThinMediaSlider::Look::overlay, controlBar_);
    timeSlider_->setObjectName("video.timeline");
    timeSlider_->onChange = [this](double value) { controls_.seek(value); };
    // The slider reports the point in its own coordinates, while the bubble is a child of the
    // container and is placed in that one's.
    timeSlider_->onHover = [this](double time, QPoint point) { showTimelinePreview(time, timeSlider_->mapTo(this, point)); };
    timeSlider_->onExit = [this] { hideTimelinePreview(); };
    auto* durationLabel = new TimeLabel(timeFont, Qt::AlignRight, controlBar_);
    durationLabel->setObjectName("video.duration");
    durationLabel->color = [] { return white(0.78); };
    durationLabel_ = durationLabel;

    auto* mode = new ModeSwitchButton(this);
    mode->hide();
    connect(mode, &QAbstractButton::clicked, this, [this] { if (onModeAction_) onModeAction_(); });
    modeButton_ = mode;
    timelinePreview_ = new TimelineBubble(this);

    hideChromeTimer_.setSingleShot(true);
    connect(&hideChromeTimer_, &QTimer::timeout, this, &VideoPlayerContainer::hideChromeIfIdle);
    hideStatusTimer_.setSingleShot(true);
    // Each new status starts the two seconds again, so the bubble stays up while a key is held.
    hideStatusTimer_.setInterval(2000);
    connect(&hideStatusTimer_, &QTimer::timeout, statusHUD_, &QWidget::hide);
    pendingClick_.setSingleShot(true);
    // A single click acts only when this timer runs out; a double click or a window drag stops it
    // first. Its interval is given on the release of the button.
    connect(&pendingClick_, &QTimer::timeout, this, &VideoPlayerContainer::togglePlayback);
    connect(&controls_, &VideoPlaybackControls::changed, this, &VideoPlayerContainer::refreshBar);
    // The bar's words are those of the interface language of the moment, switched while the player is up.
    retranslateOnLanguageChange(this, [this, back, forward, fullScreen] {
        volumeSlider_->setAccessibleName(previewText("音量"));
        back->setSymbol("backward.fill", previewText("后退 15 秒"));
        forward->setSymbol("forward.fill", previewText("前进 15 秒"));
        fullScreen->setSymbol("arrow.up.left.and.arrow.down.right", previewText("全屏"));
        timeSlider_->setAccessibleName(previewText("播放进度"));
        speedButton_->setAccessibleName(previewText("播放速度"));
        // The words of the mute and play buttons depend on the state as well as the language, so
        // they are set in refreshBar() and not above.
        refreshBar();
    });
}

VideoPlayerContainer::~VideoPlayerContainer() {
    // The full-screen view of this player, or the view its player went full screen from, goes first: a video
    // never stays full screen once the view it belongs to is gone.
    auto& presenter = VideoFullScreenPresenter::shared();
    // The source is asked about first because sourceGone() forgets it before leaving full screen;
    // a plain exit() would hand the player back to the view being destroyed here.
    if (presenter.isSource(this)) presenter.sourceGone();
    else if (presenter.isShowing(this)) presenter.exit();
    hideTimelinePreview();
    // The sink belongs to the frame view, which goes with this widget, so it has to be taken off a
    // player that may live on.
    detachPlayer();
}

namespace {

// The media backend sends no more frames to a sink that a playing player is given (its time goes on, the picture
// stands still): the player is paused while the picture moves, its pipeline set going again where it is, and
// then plays on.
void showPictureIn(MediaPlayerHandle& handle, QVideoSink* sink) {
    if (handle.player().videoSink() == sink) return;
    // Only a playing player that gets a real sink needs the pause. Taking the picture away, or
    // moving it while paused, sets the sink directly, so a detached player keeps playing.
    if (!handle.isPlaying() || !sink) return handle.player().setVideoSink(sink);
    handle.player().pause();
    handle.player().setVideoSink(nullptr);
    handle.player().setVideoSink(sink);
    handle.player().setPosition(handle.player().position());
    handle.player().play();
}

}  // namespace

// Takes over a player, or gives up the present one when the handle is null. Calling it again with
// the same player keeps its controls, cached timeline frames and state, and only brings the
// picture back.
void VideoPlayerContainer::attachPlayer(const std::shared_ptr<MediaPlayerHandle>& handle) {
    if (player_ && player_ == handle) {
        // Shown here again (the picture may have gone to another view meanwhile).
        if (handle->player().videoSink() != frameView_->sink()) {
            showPictureIn(*handle, frameView_->sink());
            frameView_->adoptFrame(handle->lastFrame);
            if (!handle->isPlaying()) handle->player().setPosition(handle->player().position());
        }
        return;
    }
    // Has to run while player_ still names the old player, because that is the one whose sink it
    // takes off.
    detachPlayer();
    player_ = handle;
    if (!handle) return;
    showPictureIn(*handle, frameView_->sink());
    // Gives the view a picture and the layout a size at once, before the sink delivers its first
    // frame.
    frameView_->adoptFrame(handle->lastFrame);
    controls_.attach(handle);
    // A paused player draws its current frame again for the new picture.
    if (!handle->isPlaying() && handle->player().mediaStatus() != QMediaPlayer::NoMedia)
        handle->player().setPosition(handle->player().position());
}

void VideoPlayerContainer::detachPlayer() {
    // Nothing of the last player's handling outlives it here: a click waiting for its double click, the status
    // bubble, and the keyboard seeks a later press would add to or resume from.
    pendingClick_.stop();
    pressed_ = false;
    didDragWindow_ = false;
    hideStatusTimer_.stop();
    statusHUD_->hide();
    lastSeekTarget_.reset();
    // Far enough back that the next key press is never within the 0.75 s that join it to an
    // earlier seek.
    lastSeekEventTime_ = -10;
    shouldResumeAfterSeek_ = false;
    controls_.detach();
    hideChromeTimer_.stop();
    // Hides the timeline bubble too, which cancels a running frame request. Its late answer is
    // then dropped and cannot reach the cache cleared below.
    hideChrome();
    timelineSource_.reset();
    timelineFrames_.clear();
    // Takes off our own sink only: if the player already shows its picture in another view, that
    // one must keep it.
    if (player_ && player_->player().videoSink() == frameView_->sink()) player_->player().setVideoSink(nullptr);
    player_.reset();
}

void VideoPlayerContainer::configureMode(bool isPlayerMode, const QString& title, std::function<void()> onModeAction) {
    // The bubble was placed for the old mode's layout; it comes back with the next move over the
    // timeline.
    if (isPlayerMode_ != isPlayerMode) hideTimelinePreview();
    isPlayerMode_ = isPlayerMode;
    onModeAction_ = std::move(onModeAction);
    static_cast<QAbstractButton*>(modeButton_)->setText(title);
    modeButton_->setAccessibleName(title);
    // Without an action the button goes at once. With one it is not shown here but by the next
    // revealChrome(), together with the other controls.
    if (!onModeAction_) modeButton_->hide();
    contentShadow_->setVisible(!isPlayerMode_);  // player mode: black, no card
    // The title decides the width of the mode button and the mode its distance from the top, so
    // both need a new layout.
    layoutChildren();
    update();
}

bool VideoPlayerContainer::allowsWindowDrag() const {
    // Dragging the picture moves the window in player mode only, and not in full screen, be it the
    // window's own or the presenter's view.
    return isPlayerMode_ && window() && !(window()->windowState() & Qt::WindowFullScreen) &&
           !VideoFullScreenPresenter::shared().isShowing(this);
}

void VideoPlayerContainer::resizeEvent(QResizeEvent*) { layoutChildren(); }

// Places every child from one rectangle, videoRect_, the part of the container the picture covers.
// It has to run after each change of the container's size, the frame's size or the mode; the
// pointer checks of the chrome use the same rectangle.
void VideoPlayerContainer::layoutChildren() {
    const QRectF bounds(rect());
    // A size is known once a frame has told it; until then (an empty size, or none at all) nothing is fitted.
    const bool sized = presentationSize_.width() > 0 && presentationSize_.height() > 0;
    if (sized) {
        // A 1920×1080 video in a 1000×800 container is fitted to 1000×562.5, starting 118.75 down.
        const QSizeF fitted = QSizeF(presentationSize_).scaled(bounds.size(), Qt::KeepAspectRatio);
        videoRect_ = QRectF(QPointF((bounds.width() - fitted.width()) / 2, (bounds.height() - fitted.height()) / 2), fitted);
    } else {
        videoRect_ = bounds;
    }
    // Rounded outwards to whole pixels, from 118 to 682 in that example, so the frame view covers
    // the fractional edges.
    frameView_->setGeometry(videoRect_.toAlignedRect());
    contentShadow_->setGeometry(rect());
    // No card until the video's size is known: the rectangle is the whole view then.
    contentShadow_->setContentRect(sized ? videoRect_ : QRectF());
    // The bar leaves 12 at each side of the picture, within 180 and 448: a picture 400 wide gives
    // 376, one of 1000 gives 448. Below 204 the bar stays at 180 and may be wider than the
    // picture.
    const double barWidth = std::min(std::max(videoRect_.width() - 24, 180.0), 448.0);
    controlBar_->setGeometry(QRectF(videoRect_.center().x() - barWidth / 2, videoRect_.bottom() - 16 - 73, barWidth, 73).toRect());
    // Follows the bar's final geometry, so it has to come after the line above.
    static_cast<ControlBarShadow*>(controlBarShadow_)->follow(controlBar_->geometry());
    // The bar's rows: buttons above, the time row below, 12 in from the sides and 10 from top and bottom,
    // the two rows (26 and 16 high, 7 apart) centred in the height left.
    const int inner = controlBar_->width() - 24;
    // Comes to 12: of the 53 left between the margins the two rows take 49, and half of the
    // remaining 4 goes on top.
    const int buttonsY = 10 + (73 - 20 - (26 + 7 + 16)) / 2;
    // The button row, 11 apart: mute, volume (66), a spacer, back, play, forward, a spacer, speed (42), full
    // screen. The two spacers share what is left (at least 4 each), so the three middle buttons sit between
    // the volume and the speed menu; a row wider than the bar stays centred on it.
    const int fixedWidth = 24 + 66 + 24 + 24 + 24 + 42 + 24 + 8 * 11;
    // The widest bar has 424 inside, which leaves 54 for each spacer. The narrowest has 156: the
    // row is then 324 wide with spacers of 4 and starts at -72, overhanging both ends alike.
    const int rowWidth = std::max(inner, fixedWidth + 8);
    const int spacer = (rowWidth - fixedWidth) / 2;
    const int start = 12 + (inner - rowWidth) / 2;
    muteButton_->move(start, buttonsY);
    volumeSlider_->setGeometry(start + 24 + 11, buttonsY + 5, 66, 16);
    const int backX = start + 24 + 11 + 66 + 11 + spacer + 11;
    const int speedX = backX + 3 * 24 + 2 * 11 + 11 + spacer + 11;
    // Only some of these buttons are kept in members, so they are found by the object names set in
    // the constructor. A button renamed there would no longer be moved here.
    const auto buttons = controlBar_->findChildren<MediaSymbolButton*>(QString(), Qt::FindDirectChildrenOnly);
    for (MediaSymbolButton* button : buttons) {
        if (button->objectName() == "video.back") button->move(backX, buttonsY);
        if (button->objectName() == "video.playPause") button->move(backX + 35, buttonsY);
        if (button->objectName() == "video.forward") button->move(backX + 70, buttonsY);
        // In the widest bar the speed menu starts at 359 and this button at 412, so it ends at
        // 436, exactly 12 from the right edge.
        if (button->objectName() == "video.fullScreen") button->move(speedX + 42 + 11, buttonsY);
    }
    speedButton_->move(speedX, buttonsY + 3);
    const int timeY = buttonsY + 26 + 7;
    timeLabel_->setGeometry(12, timeY, 42, 16);
    durationLabel_->setGeometry(12 + inner - 42, timeY, 42, 16);
    // What is left between the two time labels of 42 and their gaps of 8: 324 in the widest bar,
    // and never negative in a narrow one.
    timeSlider_->setGeometry(12 + 42 + 8, timeY, std::max(0, inner - 84 - 16), 16);
    // An open bubble is fitted to the new picture rectangle; with no hover this does nothing.
    layoutTimelinePreview();
    const int modeWidth = std::max(modeButton_->sizeHint().width(), 90);
    // In player mode the button starts below the 38-high strip along the picture's top that
    // hideChromeIfIdle() watches.
    const double modeY = isPlayerMode_ ? videoRect_.top() + 54 : videoRect_.top() + 16;
    modeButton_->setGeometry(QRectF(videoRect_.center().x() - modeWidth / 2.0, modeY, modeWidth, 36).toRect());
    // 20 in from the top-right corner, never closer than 12 to the left and bottom edges.
    statusHUD_->setGeometry(std::max(width() - 204, 12), std::min(20, height() - 64), 184, 52);
}

void VideoPlayerContainer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (isPlayerMode_) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    painter.fillRect(rect(), palette::themeChromeColor());  // the card and its shadow lie on this
}

// Brings the bar in line with the playback model. It runs on each changed() and after a change of
// language, so it must not disturb what the user is holding.
void VideoPlayerContainer::refreshBar() {
    const bool muted = controls_.isMuted();
    muteButton_->setSymbol(muted ? "speaker.slash.fill" : "speaker.wave.2.fill", previewText("静音"));
    // While the slider is dragged its handle belongs to the pointer; a value written from the
    // ticker would pull it away. A muted player shows zero though its volume is kept, so unmuting
    // brings the old level back.
    if (!volumeSlider_->isDragging()) volumeSlider_->setValues(muted ? 0.0 : controls_.volume(), 1.0);
    const bool playing = controls_.isPlaying();
    playButton_->setSymbol(playing ? "pause.fill" : "play.fill", previewText(playing ? "暂停" : "播放"));
    static_cast<TimeLabel*>(timeLabel_)->setText(formatPlaybackTime(controls_.currentTime()));
    static_cast<TimeLabel*>(durationLabel_)->setText(formatPlaybackTime(controls_.duration()));
    if (!timeSlider_->isDragging()) timeSlider_->setValues(controls_.currentTime(), controls_.duration());
    // The speed button reads the rate when it paints, so a repaint is all it needs.
    speedButton_->update();
}

// MARK: Chrome

void VideoPlayerContainer::mouseMoveEvent(QMouseEvent* event) {
    revealChrome(event->position().toPoint());
    QWidget::mouseMoveEvent(event);
}

void VideoPlayerContainer::enterEvent(QEnterEvent* event) {
    revealChrome(event->position().toPoint());
    QWidget::enterEvent(event);
}

void VideoPlayerContainer::leaveEvent(QEvent*) {
    // Asks where the pointer really is: a leave with the pointer still inside the rectangle keeps
    // the controls.
    if (!rect().contains(mapFromGlobal(QCursor::pos()))) hideChrome();
}

// While shown, the player watches its window's key presses: Space and the arrows work whether the window has
// no focus widget or the focus is on one of the player's own buttons.
void VideoPlayerContainer::showEvent(QShowEvent* event) {
    // Installed on the application because the key goes to whichever widget has the focus. The
    // filter therefore sees the events of the whole program, and isKeyTarget() narrows them down.
    qApp->installEventFilter(this);
    QWidget::showEvent(event);
}

// Out of sight (its tab left, its window closed) the controls go, and their idle timer with them.
void VideoPlayerContainer::hideEvent(QHideEvent* event) {
    // The counterpart of showEvent(): a player in a tab that was left must not react to the keys
    // of the visible one.
    qApp->removeEventFilter(this);
    hideChrome();
    QWidget::hideEvent(event);
}

bool VideoPlayerContainer::isKeyTarget(const QObject* receiver) const {
    // The application filter also sees objects that are not widgets, such as the native window a
    // key passes through first; the key is taken when it reaches a widget.
    if (!receiver || !receiver->isWidgetType()) return false;
    const auto* widget = static_cast<const QWidget*>(receiver);
    if (widget == this) return true;
    if (widget->window() != window()) return false;
    // With no focus widget Qt sends the key to the window itself, so that counts as meant for the
    // player.
    if (widget == window()) return true;
    // Other widgets of the same window, beside the player and not inside it, keep their keys.
    if (!isAncestorOf(widget)) return false;
    // Text fields keep their keys.
    return !widget->inherits("QLineEdit") && !widget->inherits("QAbstractSpinBox") && !widget->inherits("QTextEdit") &&
           !widget->inherits("QPlainTextEdit") && !widget->testAttribute(Qt::WA_InputMethodEnabled);
}

// Shows the controls for a pointer over the picture and hides them for one beside it, in the bars
// around it. The position is in the container's coordinates.
void VideoPlayerContainer::revealChrome(QPoint position) {
    if (!videoRect_.contains(position)) {
        hideChrome();
        return;
    }
    // The order of the raises is the stacking: the shadow lowest, then the bar, the mode button
    // and the timeline bubble on top.
    controlBarShadow_->show();
    controlBarShadow_->raise();
    controlBar_->show();
    controlBar_->raise();
    modeButton_->setVisible(bool(onModeAction_));
    modeButton_->raise();
    timelinePreview_->raise();
    if (!chromeVisible_) {
        chromeVisible_ = true;
        // Told only when the state really changes; further moves of the pointer merely start the
        // idle time again.
        if (onChromeVisibilityChanged) onChromeVisibilityChanged(true);
    }
    // The 2.5 seconds count from the last move, as start() on a running timer begins it anew.
    hideChromeTimer_.start(2500);
}

// Runs when the pointer has rested. The controls stay while it is on the bar, on the mode button
// or, in player mode, in the top 38 points of the picture.
void VideoPlayerContainer::hideChromeIfIdle() {
    const QPoint pointer = mapFromGlobal(QCursor::pos());
    const bool stays = controlBar_->geometry().contains(pointer) || modeButton_->geometry().contains(pointer) ||
                       (isPlayerMode_ && videoRect_.contains(pointer) && pointer.y() <= videoRect_.top() + 38);
    if (stays && window() && rect().contains(pointer)) {
        // A resting pointer sends no more moves, so the question is asked again each second until
        // it has left those places.
        hideChromeTimer_.start(1000);
        return;
    }
    hideChrome();
}

// May be called when nothing is shown: the callback runs only if the controls were visible. The
// bubble goes as well, and with it a running frame request.
void VideoPlayerContainer::hideChrome() {
    hideChromeTimer_.stop();
    controlBar_->hide();
    controlBarShadow_->hide();
    modeButton_->hide();
    hideTimelinePreview();
    if (chromeVisible_) {
        chromeVisible_ = false;
        if (onChromeVisibilityChanged) onChromeVisibilityChanged(false);
    }
}

void VideoPlayerContainer::revealStatusHUD(const QString& symbol, const QString& title, double level) {
    static_cast<StatusHUD*>(statusHUD_)->show(symbol, title, level);
    statusHUD_->show();
    // Over the picture but under the control bar, the mode button and the timeline bubble, so that a key
    // pressed while the chrome shows never covers them.
    statusHUD_->stackUnder(controlBarShadow_);
    hideStatusTimer_.start();
}

bool VideoPlayerContainer::isStatusVisible() const { return statusHUD_->isVisible(); }

QString VideoPlayerContainer::statusTitle() const { return static_cast<StatusHUD*>(statusHUD_)->title(); }

// MARK: Playback and keys

void VideoPlayerContainer::togglePlayback() {
    if (!player_) return;
    QMediaPlayer& player = player_->player();
    const double duration = secondsOf(player.duration());
    const double current = secondsOf(player.position());
    if (duration > 0) {
        // A finished video starts again from the beginning.
        const double tolerance = std::min(duration * 0.01, 0.1);
        if (current >= duration - tolerance || player.mediaStatus() == QMediaPlayer::EndOfMedia) {
            shouldResumeAfterSeek_ = true;
            player.setPosition(0);
            player.play();
            controls_.refresh();
            return;
        }
    }
    const double now = uptimeSeconds();
    if (player_->isPlaying()) {
        shouldResumeAfterSeek_ = false;
        player.pause();
    } else if (now - lastSeekEventTime_ < 0.75) {
        // Within 0.75 s of an arrow-key seek a player that is not playing goes by the remembered
        // intention, turned round. If the seek began during playback, Space now means pause; if it
        // began paused, Space means play.
        shouldResumeAfterSeek_ = !shouldResumeAfterSeek_;
        if (shouldResumeAfterSeek_) player.play();
        else player.pause();
    } else {
        shouldResumeAfterSeek_ = true;
        player.play();
    }
    controls_.refresh();
}

// Moves by a step from the keyboard. It remembers the target, the time of the press and whether
// playback was on, which the next press and togglePlayback() go by.
void VideoPlayerContainer::seekBy(double step) {
    if (!player_) return;
    QMediaPlayer& player = player_->player();
    const double duration = secondsOf(player.duration());
    const double current = secondsOf(player.position());
    const double now = uptimeSeconds();
    const bool recent = now - lastSeekEventTime_ < 0.75;
    // Presses less than 0.75 s apart add up from the last target, not from the player's position,
    // which may still lag behind. Three quick steps forward at 10 s go to 15, 20 and 25.
    const double base = recent && lastSeekTarget_ ? *lastSeekTarget_ : current;
    // Before the length is known there is nothing to clamp to, so the press has no effect and
    // leaves no trace in the remembered seek.
    if (!std::isfinite(base) || !std::isfinite(step) || !(duration > 0)) return;
    const double target = std::clamp(base + step, 0.0, duration);
    lastSeekTarget_ = target;
    // Cleared only by the first press of a series. A series that began during playback keeps its
    // intention even if the player reports not playing in between.
    if (player_->isPlaying()) shouldResumeAfterSeek_ = true;
    else if (!recent) shouldResumeAfterSeek_ = false;
    lastSeekEventTime_ = now;
    player.setPosition(millisecondsOf(target));
    // Publishes the target in the model as well, so the bar moves together with the status bubble.
    controls_.seek(target);
    revealStatusHUD(step > 0 ? QStringLiteral("forward.fill") : QStringLiteral("backward.fill"),
                    formatPlaybackTime(target) + QStringLiteral(" / ") + formatPlaybackTime(duration),
                    target / duration * 100);
}

void VideoPlayerContainer::adjustVolume(float step) {
    if (!player_) return;
    // A step beyond the ends stops there: 0.95 and a step of 0.1 give 1.0, shown as 100.
    const float volume = std::clamp(player_->output().volume() + step, 0.0f, 1.0f);
    player_->output().setVolume(volume);
    // Rounded rather than cut off, as repeated float steps may land just under a whole percent.
    // The bar itself follows through the volume signal connected in attach().
    const int percent = static_cast<int>(std::lround(volume * 100));
    revealStatusHUD(QStringLiteral("speaker.wave.2.fill"), previewText("media.volume").replace("{0}", QString::number(percent)),
                    percent);
}

// Shared by keyPressEvent() and eventFilter(). True means the key is used up; false lets it travel
// on to the widgets behind.
bool VideoPlayerContainer::handleKey(QKeyEvent* event) {
    if (hasBlockingModifier(event)) return false;
    switch (event->key()) {
        // Space and the arrows count as used even with no player attached; the methods they call
        // then return at once.
        case Qt::Key_Space: togglePlayback(); return true;
        case Qt::Key_Escape:
            // Escape leaves one level at a time: first the full-screen view, then player mode
            // through its action. With neither it is passed on.
            if (VideoFullScreenPresenter::shared().isShowing(this)) {
                VideoFullScreenPresenter::shared().exit();
                return true;
            }
            if (isPlayerMode_ && onModeAction_) {
                // Called through a copy, because the action may lead back to configureMode(),
                // which replaces onModeAction_ while it would still be running.
                const auto action = onModeAction_;
                action();
                return true;
            }
            return false;
        case Qt::Key_Left: seekBy(-5); return true;
        case Qt::Key_Right: seekBy(5); return true;
        case Qt::Key_Down: adjustVolume(-0.1f); return true;
        case Qt::Key_Up: adjustVolume(0.1f); return true;
        default: return false;
    }
}

void VideoPlayerContainer::keyPressEvent(QKeyEvent* event) {
    // Keys sent to the container itself are handled here; eventFilter() skips them with its check
    // against this, so a press does not act twice.
    if (handleKey(event)) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Clicks on the picture: one toggles playback after the double-click interval, two toggle full screen, a drag
// of 3 points or more moves the window in player mode.
bool VideoPlayerContainer::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && watched != this && isVisible() && isKeyTarget(watched) &&
        handleKey(static_cast<QKeyEvent*>(event))) {
        event->accept();
        return true;
    }
    // From here on only the picture matters; everything else the application filter sees goes on
    // untouched.
    if (watched != frameView_) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton) break;
            pressed_ = true;
            didDragWindow_ = false;
            pressPosition_ = mouse->globalPosition().toPoint();
            // A click on the picture brings the keyboard to the player, out of a text field for
            // instance.
            setFocus(Qt::MouseFocusReason);
            return true;
        }
        case QEvent::MouseMove: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // The picture view starts where the black bars end, so its coordinates have to be
            // mapped before they are compared with videoRect_.
            revealChrome(frameView_->mapTo(this, mouse->position().toPoint()));
            if (!pressed_ || didDragWindow_ || !allowsWindowDrag()) break;
            const QPoint delta = mouse->globalPosition().toPoint() - pressPosition_;
            // A move of (2, 2) is 2.8 and still a click, one of (2, 3) is 3.6 and a drag. The
            // native window is needed because the system does the moving.
            if (std::hypot(delta.x(), delta.y()) >= 3 && window()->windowHandle()) {
                // Set before the move begins: it is started once per press, and the release after
                // it is not taken for a click.
                didDragWindow_ = true;
                pendingClick_.stop();
                window()->windowHandle()->startSystemMove();
            }
            return true;
        }
        case QEvent::MouseButtonRelease: {
            // The click waits for the double-click interval, since only its passing shows that no
            // second click follows.
            if (pressed_ && !didDragWindow_) pendingClick_.start(QApplication::doubleClickInterval());
            pressed_ = false;
            didDragWindow_ = false;
            return true;
        }
        case QEvent::MouseButtonDblClick: {
            pendingClick_.stop();
            // The release that ends the double click then finds no press and starts no new click
            // timer.
            pressed_ = false;
            VideoFullScreenPresenter::shared().toggle(this);
            return true;
        }
        default: break;
    }
    return QWidget::eventFilter(watched, event);
}

// MARK: Frame preview

void VideoPlayerContainer::showTimelinePreview(double time, QPoint anchor) {
    if (!chromeVisible_ || !player_) return;
    const double duration = controls_.duration();
    // Stays a little short of the end, by 0.05 s or by half of a very short video: 60 s gives at
    // most 59.95, a clip of 0.06 s at most 0.03.
    const double t = std::max(std::min(time, duration - std::min(duration * 0.5, 0.05)), 0.0);
    // Four frames for each second: 12.6 s gives index 50, whose picture is the one at 12.5 s. All
    // pointer positions within a quarter second share one cached frame.
    const auto index = static_cast<std::int64_t>(t * 4);
    const std::optional<std::int64_t> previous =
        timelineHover_ ? std::optional<std::int64_t>(timelineHover_->index) : std::nullopt;
    // The exact time is kept for the label, the index for the picture.
    timelineHover_ = TimelineHover{time, anchor, index};
    layoutTimelinePreview();
    // Asks only when the pointer enters another quarter second and that frame is not cached. While
    // a request runs none is added: its end looks up the newest index and goes on from there.
    if ((!previous || *previous != index) && !timelineTask_ && !timelineFrames_.contains(index)) requestTimelineFrame();
}

std::optional<std::int64_t> VideoPlayerContainer::timelineFrameIndex() const {
    return timelineHover_ ? std::optional<std::int64_t>(timelineHover_->index) : std::nullopt;
}

void VideoPlayerContainer::requestTimelineFrame() {
    if (!timelineHover_ || !player_) return;
    const std::int64_t index = timelineHover_->index;
    if (timelineFrames_.contains(index)) return;
    if (!timelineSource_) {
        // The source is opened on the worker on first use and kept for the next frames (one request at a time).
        timelineSource_ = std::shared_ptr<vision::VideoPictureSource>();
    }
    // A shared box for the source: the worker opens it and puts it inside, and the finished
    // handler takes it out afterwards. The worker thus never touches a member of this widget.
    auto holder = std::make_shared<std::shared_ptr<vision::VideoPictureSource>>(timelineSource_);
    const std::filesystem::path url = player_->url();
    timelineRequestIndex_ = index;
    timelineStop_ = std::make_shared<std::stop_source>();
    // The watcher doubles as the mark of the current request: clearing or replacing timelineTask_
    // is what makes an answer stale.
    timelineTask_ = new QFutureWatcher<std::optional<QImage>>(this);
    auto* task = timelineTask_;
    connect(task, &QFutureWatcher<std::optional<QImage>>::finished, this, [this, task, holder] {
        task->deleteLater();
        if (task != timelineTask_) return;  // cancelled: the late frame is dropped
        timelineTask_ = nullptr;
        // Kept even when no picture came, so the next request does not open the video again.
        timelineSource_ = *holder;
        // The cache owns the image. A failed frame is not stored, so coming back to that index
        // asks for it again.
        if (const auto image = task->result()) timelineFrames_.insert(timelineRequestIndex_, new QImage(*image), 1);
        if (!timelineHover_) return;
        if (timelineHover_->index == timelineRequestIndex_) layoutTimelinePreview();
        else requestTimelineFrame();  // the pointer moved on meanwhile: the newest wanted frame next
    });
    // Captures values and shared pointers but not this, because the widget may be gone while the
    // worker still runs.
    task->setFuture(QtConcurrent::run([holder, url, index, stop = timelineStop_->get_token()]() -> std::optional<QImage> {
        // A std::exception becomes an empty answer here; otherwise result() would throw it again
        // in the finished handler on the main thread.
        try {
            if (stop.stop_requested()) return std::nullopt;
            if (!*holder) *holder = vision::openVideoPictureSource(url);
            // Turns the index back into seconds, 50 into 12.5. The 384 are twice the 192 that
            // layoutTimelinePreview() draws at most.
            const auto picture = (*holder)->pictureAt(static_cast<double>(index) / 4.0, 384, 384, stop);
            if (!picture || picture->empty()) return std::nullopt;
            return imageOf(*picture);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }));
}

void VideoPlayerContainer::hideTimelinePreview() {
    timelineHover_.reset();
    timelinePreview_->hide();
    if (timelineTask_) {
        // The running request is cancelled on its worker; whatever it still answers is not kept.
        if (timelineStop_) timelineStop_->request_stop();
        timelineTask_ = nullptr;
        // The cancelled worker may still be reading from this source through its box, so it is
        // left to that one and the next request opens its own.
        timelineSource_.reset();
    }
}

// Sizes and places the bubble from the remembered hover. It runs on each move, after a new layout
// and when a frame arrives, and shows the time alone until the frame is there.
void VideoPlayerContainer::layoutTimelinePreview() {
    if (!timelineHover_) return;
    const QRectF visible = QRectF(rect()).intersected(videoRect_);
    if (visible.isEmpty()) {
        timelinePreview_->hide();
        return;
    }
    const QPoint p = timelineHover_->anchor;
    const double base = p.y() - 4;  // just above the slider's top edge
    QImage* frame = timelineFrames_.object(timelineHover_->index);
    QSizeF drawn;
    if (frame && !frame->isNull()) {
        const double maximumWidth = std::min(visible.width() - 16, 192.0);
        if (maximumWidth > 0) {
            // The height left above the slider, less the capsule (18), the gap (4) and the top
            // margin (8) that the bubble paints around the picture.
            const double maximumHeight = std::min(base - visible.top() - 18 - 4 - 8, 192.0);
            if (maximumHeight > 0) {
                // The smaller factor keeps the proportions: a 384×216 frame with 192 allowed both
                // ways is scaled by 0.5 to 192×108.
                const double scale = std::min(maximumHeight / frame->height(), maximumWidth / frame->width());
                drawn = QSizeF(frame->width() * scale, frame->height() * scale);
            }
        }
    }
    double bubbleWidth = 84, bubbleHeight = 34;
    if (!drawn.isEmpty()) {
        // Adds 8 at each side, but stays at 84 for narrow pictures, so an upright video still has
        // room for the time. The 192×108 frame makes a bubble of 208×146.
        bubbleWidth = drawn.width() >= 68 ? drawn.width() + 16 : 84;
        bubbleHeight = drawn.height() + 38;
    }
    // Follows the pointer but stays inside the visible picture: with a left edge at 0 and a bubble
    // 208 wide, a pointer at 20 puts the centre at 104.
    const double centre = std::min(std::max(static_cast<double>(p.x()), visible.left() + bubbleWidth / 2),
                                   visible.right() - bubbleWidth / 2);
    // The bubble reaches 8 below the base, which is its own empty lower margin, so the capsule
    // ends exactly on the base.
    timelinePreview_->setGeometry(QRectF(centre - bubbleWidth / 2, base + 8 - bubbleHeight, bubbleWidth, bubbleHeight).toRect());
    static_cast<TimelineBubble*>(timelinePreview_)
        ->set(timelineHover_->time, drawn.isEmpty() ? QImage() : *frame, drawn);
    timelinePreview_->show();
    timelinePreview_->raise();
}

// MARK: Full screen

VideoFullScreenPresenter& VideoFullScreenPresenter::shared() {
    static VideoFullScreenPresenter presenter;
    return presenter;
}

// True for the full-screen view itself. The view the player came from is asked about with
// isSource().
bool VideoFullScreenPresenter::isShowing(const VideoPlayerContainer* container) const {
    return fullScreen_ && container && fullScreen_.data() == container;
}

bool VideoFullScreenPresenter::isSource(const VideoPlayerContainer* container) const {
    return fullScreen_ && container && source_.data() == container;
}

void VideoFullScreenPresenter::toggle(VideoPlayerContainer* source) {
    if (!source) return;
    // Called from within the full-screen view, the toggle means leaving it.
    if (isShowing(source)) return exit();
    // One full-screen video at a time: another view's request is ignored while one is up.
    if (fullScreen_) return;
    const auto player = source->player();
    if (!player) return;
    // The screen the video's window is on, else the primary one.
    QScreen* screen = source->window() && source->window()->screen() ? source->window()->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    // Gives the player up before the new view takes it, so that two views never steer it at once.
    // The local pointer keeps it alive in between.
    source->detachPlayer();
    // Without a parent it is a window of its own; closing it in exit() also deletes it, by the
    // attribute set below.
    auto* container = new VideoPlayerContainer();
    container->setObjectName("video.fullScreen.container");
    container->setAttribute(Qt::WA_DeleteOnClose);
    // With no mode action the mode button stays hidden in full screen, and Escape is answered by
    // the presenter.
    container->configureMode(true, QString(), nullptr);
    container->attachPlayer(player);
    source_ = source;
    fullScreen_ = container;
    // Puts the window on the chosen screen first, as showFullScreen() fills the screen the window
    // is on.
    container->setGeometry(screen->geometry());
    container->showFullScreen();
    container->activateWindow();
    container->setFocus(Qt::OtherFocusReason);
}

void VideoFullScreenPresenter::sourceGone() {
    // The player stays with its tab as it is (playing or not); only the full-screen view goes.
    source_.clear();
    exit();
}

void VideoFullScreenPresenter::exit() {
    if (!fullScreen_) return;
    QPointer<VideoPlayerContainer> container = fullScreen_;
    // Forgotten before the view is closed, so its destructor no longer finds itself showing and
    // does not come back in here.
    fullScreen_.clear();
    const auto player = container->player();
    // Comes before the close, which deletes the view, so the sink is off the player by then. The
    // local pointer holds the player for the source.
    container->detachPlayer();
    container->close();
    // The source is empty when its view has gone meanwhile; the player is then simply let go.
    // Otherwise it returns as it is, playing or paused, and window and focus follow it.
    if (source_ && player) {
        source_->attachPlayer(player);
        if (source_->window()) source_->window()->activateWindow();
        source_->setFocus(Qt::OtherFocusReason);
    }
    source_.clear();
}

}  // namespace tessaril::ui::previews
