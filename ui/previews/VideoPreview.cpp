// The video previewer of the detail area and the player mode that shows the video alone in the window.

#include "ui/previews/MediaPreviews.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVideoFrame>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "app/documents/DocumentTabModel.hpp"
#include "app/shell/AppShellState.hpp"
#include "index/vision/VideoFrames.hpp"
#include "localization/L10n.hpp"
#include "platform/Errors.hpp"
#include "ui/detail/PreviewRegistry.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/previews/MediaControls_impl.hpp"
#include "ui/previews/PreviewCommon.hpp"
#include "ui/window/AppShellView.hpp"


namespace tessaril::ui::previews {

// MARK: Video preview

QString videoFailureMessage(QMediaPlayer::Error error, const QString& description) {
    // The player's own description travels inside the exception as detail; the sentence the user
    // reads is chosen by L10n::userMessage from the kind of exception.
    const std::string what = description.toStdString();
    switch (error) {
        // Reached when a medium is invalid although the player reports no error: fail() is called
        // for InvalidMedia with whatever error() returns, and NoError still needs a sentence to
        // show.
        case QMediaPlayer::NoError: return previewText("当前文件编码不受系统播放器支持");
        case QMediaPlayer::AccessDeniedError:
            return QString::fromStdString(L10n::userMessage(std::system_error(EACCES, std::generic_category(), what)));
        case QMediaPlayer::NetworkError: return QString::fromStdString(L10n::userMessage(platform::NetworkError(what)));
        default:
            // The remaining errors keep their number in the DomainError, so two different failures
            // can still be told apart.
            return QString::fromStdString(L10n::userMessage(platform::DomainError("QMediaPlayer", long(error), what)));
    }
}

// Builds the view around a player that may already exist and be playing. The order matters: find
// or make the handle, attach it, connect to it, look for an error it already has, and only then
// decide whether to start it.
VideoPreview::VideoPreview(AppShellState* shell, const std::filesystem::path& url, const std::string& itemID,
                           bool isPlayerMode, QWidget* parent, MediaAudioSettings& settings)
    : QWidget(parent), shell_(shell), url_(url), itemID_(itemID), isPlayerMode_(isPlayerMode) {
    setObjectName("video.preview");
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The player belongs to the tab's resources: the first view of the tab makes it, later ones reuse it.
    std::shared_ptr<DocumentTabResources> resources;
    // Without a shell or an item ID there is no tab to keep the player, so the view holds it in
    // ownHandle_ and ends it in the destructor.
    if (shell_ && !itemID_.empty()) resources = shell_->documentTabResources(itemID_, url_);
    std::shared_ptr<MediaPlayerHandle> handle;
    bool created = false;
    // The static cast checks nothing at run time: whatever is stored in videoPlayer has to be a
    // MediaPlayerHandle.
    if (resources && resources->videoPlayer) handle = std::static_pointer_cast<MediaPlayerHandle>(resources->videoPlayer);
    if (!handle) {
        handle = std::make_shared<MediaPlayerHandle>(url_);
        created = true;
        if (resources) resources->videoPlayer = handle;
        else ownHandle_ = handle;
    }
    settings.registerPlayer(handle, itemID_);
    container_ = new VideoPlayerContainer(this);
    container_->attachPlayer(handle);
    if (shell_ && !itemID_.empty())
        modeAction_ = [this] {
            // The shell and ID are copied and the call is queued on the shell, so the button's
            // click handler has returned before the mode changes and the call needs nothing of
            // this view, which may be gone by then.
            const auto shell = shell_;
            const auto id = itemID_;
            const bool enter = !isPlayerMode_;
            QMetaObject::invokeMethod(shell, [shell, id, enter] { shell->setVideoPlayerMode(enter, id); }, Qt::QueuedConnection);
        };
    // modeAction_ is still empty here when the view has no tab. The same call is repeated in
    // retranslate() to renew the label.
    container_->configureMode(isPlayerMode_, previewText(isPlayerMode_ ? "返回正常模式" : "播放器模式"), modeAction_);
    // The outer callback is looked up at each call, not captured, because an owner such as
    // VideoPlayerModeView sets it after this constructor has returned.
    container_->onChromeVisibilityChanged = [this](bool visible) {
        if (onChromeVisibilityChanged) onChromeVisibilityChanged(visible);
    };
    const auto isActive = [this] {
        if (!shell_) return true;
        const auto& active = shell_->activeItem();
        return active && active->id == itemID_;
    };
    QMediaPlayer* player = &handle->player();
    // The handlers hold the player weakly. A strong reference in a connection on the player itself
    // would keep it alive after its tab has let go of it.
    std::weak_ptr<MediaPlayerHandle> weak = handle;
    connections_.push_back(connect(player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error, const QString& text) {
        fail(error, text);
    }, Qt::QueuedConnection));
    connections_.push_back(connect(player, &QMediaPlayer::mediaStatusChanged, this, [this, weak, isActive](QMediaPlayer::MediaStatus status) {
        const auto alive = weak.lock();
        if (!alive) return;
        // The same failure may also arrive through errorOccurred; fail() keeps the first and
        // ignores the rest.
        if (status == QMediaPlayer::InvalidMedia) fail(alive->player().error(), alive->player().errorString());
        // A video repeats while its tab is the active item; elsewhere it stays at its end. The tab may change
        // while the player goes back to the start, so the same checks are made again before it plays.
        const auto stillRepeats = [this, weak, isActive] {
            const auto current = weak.lock();
            // The source is compared as well, so a player that has meanwhile been given another
            // file is not restarted by this view. An emptied connections_ also ends the repeating.
            return current && isActive() && !connections_.empty() &&
                   current->player().source() == QUrl::fromLocalFile(QString::fromStdString(url_.string()));
        };
        if (status == QMediaPlayer::EndOfMedia && stillRepeats()) {
            alive->player().setPosition(0);
            QMetaObject::invokeMethod(this, [weak, stillRepeats] {
                if (stillRepeats()) weak.lock()->player().play();
            }, Qt::QueuedConnection);
        }
    }, Qt::QueuedConnection));
    // A reused player may have failed before this view connected to it, and that signal will not
    // come again, so its present state is read once.
    if (player->mediaStatus() == QMediaPlayer::InvalidMedia || player->error() != QMediaPlayer::NoError)
        fail(player->error(), player->errorString());
    // The first open of a tab starts the video muted (the shared mute follows), unless reading aloud plays.
    const bool autoplays = !(shell_ && !itemID_.empty() && shell_->documentReadingPosition(itemID_).videoWasOpened);
    // Recorded for an open tab only; the detail page may be made just before its tab is registered, so the
    // record is tried again once the opening has finished.
    const auto recordOpened = [shell = shell_, id = itemID_] {
        if (!shell || id.empty()) return;
        const auto& open = shell->documentTabs().orderedItemIDs;
        if (std::find(open.begin(), open.end(), id) != open.end()) shell->documentPositions[id].videoWasOpened = true;
    };
    // Has to come after autoplays is worked out: recording first would make the very first open
    // look like a later one, and the video would not start.
    recordOpened();
    if (shell_) QMetaObject::invokeMethod(shell_, recordOpened, Qt::QueuedConnection);
    // A reused player is left as it is, playing or paused, so that switching between the normal
    // view and player mode does not restart the video.
    if (created && autoplays && isActive() && !errorMessage_ &&
        !(settings.readAloudIsActive && settings.readAloudIsActive())) {
        // Muted before play(), so that no sound escapes at the start.
        handle->output().setMuted(true);
        handle->player().play();
    }
    // The follower sees the switch before the event goes on to the children, so the failure view it makes
    // again is never one the event is still on its way to.
    retranslateOnLanguageChange(this, [this] { retranslate(); });
}

VideoPreview::~VideoPreview() {
    for (const auto& connection : connections_) disconnect(connection);
    // A tab's player goes on playing when its view goes away; a player of this view alone stops with it.
    if (ownHandle_) {
        ownHandle_->player().pause();
        MediaAudioSettings::shared().unregisterPlayer(ownHandle_.get());
    }
}

// Keeps the error and its raw description rather than a finished sentence, because retranslate()
// has to word the message again in another language. Later calls return at once: errorMessage_ is
// set by the retranslate() below.
void VideoPreview::fail(QMediaPlayer::Error error, const QString& description) {
    if (errorMessage_) return;
    failureCause_ = std::pair{error, description};
    container_->hide();
    retranslate();
}

// Renews the mode button's label and, after a failure, replaces the failure view. It also serves
// fail() as the step that first creates that view, so failureCause_ must be set before the call.
void VideoPreview::retranslate() {
    container_->configureMode(isPlayerMode_, previewText(isPlayerMode_ ? "返回正常模式" : "播放器模式"), modeAction_);
    if (!failureCause_) return;
    errorMessage_ = videoFailureMessage(failureCause_->first, failureCause_->second);
    delete failure_;
    auto* failure =
        new PreviewFailureView(QStringLiteral("video.failure"), previewText("无法播放视频"), *errorMessage_, url_, this);
    failure->setSymbol("video.slash");
    // No layout manages the children and no resize event follows here, so the new view is given
    // its size by hand.
    failure->setGeometry(rect());
    // A child created after its parent is already on screen stays hidden until it is shown
    // explicitly.
    failure->show();
    failure_ = failure;
}

// WA_OpaquePaintEvent stops Qt from clearing the background, so the whole rectangle has to be
// filled here; otherwise old pixels would stay around the children.
void VideoPreview::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), isPlayerMode_ ? QColor(Qt::black) : palette::themeChromeColor());
}

void VideoPreview::resizeEvent(QResizeEvent*) {
    container_->setGeometry(rect());
    if (failure_) failure_->setGeometry(rect());
}

void VideoPreview::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Views of the same tab share one player, so a view coming on screen attaches it again in case
    // another view was given it in the meantime.
    if (const auto handle = container_->player()) container_->attachPlayer(handle);
    QPointer<VideoPlayerContainer> container(container_);
    // Focus is asked for after the show event has been handled. By then the container may be
    // deleted, or hidden by a failure, hence both checks.
    QMetaObject::invokeMethod(this, [container] { if (container && container->isVisible()) container->setFocus(Qt::OtherFocusReason); },
                              Qt::QueuedConnection);
}

// MARK: Player mode

namespace {

// A strip with a film symbol and the file's name, drawn over the top of the video. It starts
// hidden and is shown and hidden along with the player's controls.
class PlayerModeTitleRow : public QWidget {
public:
    PlayerModeTitleRow(const QString& name, QWidget* parent) : QWidget(parent), name_(name) {
        setObjectName("video.player-mode.title");
        // Clicks and pointer moves on the strip go through to the video beneath it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAccessibleName(name);
        // An explicit hide keeps the row hidden when its parent is shown; without it the title
        // would appear together with the window.
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(rect(), white(0.22));
        const QColor tint = white(0.84);
        Symbols::paint(painter, QRectF(88, (height() - 13) / 2.0, 13, 13), "film", 11, tint);
        painter.setPen(tint);
        painter.setFont(uiFont(12, QFont::DemiBold));
        // The text starts after the symbol (13) and a gap (8) and ends 16 points before the right
        // edge. In a row 640 wide it runs from 109 for 515 points, to 624. The lower bound of 0
        // keeps a very narrow row from getting a negative width.
        const QRect text(88 + 13 + 8, 0, std::max(0, width() - 88 - 21 - 16), height());
        painter.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                         QFontMetrics(painter.font()).elidedText(name_, Qt::ElideRight, text.width()));
    }

private:
    QString name_;
};

}  // namespace

VideoPlayerModeView::VideoPlayerModeView(AppShellState& shell, const std::string& itemID, const QString& name,
                                         const std::filesystem::path& url, QWidget* parent)
    : QWidget(parent) {
    setObjectName("video.player-mode");
    setAttribute(Qt::WA_OpaquePaintEvent);
    preview_ = new VideoPreview(&shell, url, itemID, true, this);
    titleRow_ = new PlayerModeTitleRow(name, this);
    // Set after the preview has been built, so visibility changes during its construction do not
    // reach the title row.
    preview_->onChromeVisibilityChanged = [this](bool visible) {
        titleRow_->setVisible(visible);
        if (visible) titleRow_->raise();
    };
    // Each new frame size fits the window again. A size that was known before this connection is
    // picked up by showEvent().
    connect(preview_->container()->frameView(), &VideoFrameView::frameSizeChanged, this,
            &VideoPlayerModeView::applyPresentationSize);
}

// Gives the window its earlier frame back. The animation is a child of the window, not of this
// view, so it runs on after the view is gone.
VideoPlayerModeView::~VideoPlayerModeView() {
    if (modeWindow_ && previousFrame_) animateWindowFrame(modeWindow_, *previousFrame_);
}

// Moves the window to the frame at a steady pace: 200 ms for each 150 points travelled by the edge
// that moves furthest. An edge moving 300 points takes 400 ms, one moving 75 points takes 100 ms.
void VideoPlayerModeView::animateWindowFrame(QWidget* window, QRect frame) {
    if (!window) return;
    static constexpr const char* kAnimationName = "video.player-mode.frameAnimation";
    // An animation still running is stopped and deleted at once, so that two of them never pull at
    // the same window and the name finds just the current one.
    if (auto* running = window->findChild<QPropertyAnimation*>(kAnimationName, Qt::FindDirectChildrenOnly)) {
        running->stop();
        delete running;
    }
    // Read after the stop, so a new movement begins where the interrupted one left the window.
    const QRect from = window->geometry();
    if (from == frame) return;
    const int movement = std::max({std::abs(frame.left() - from.left()), std::abs(frame.top() - from.top()),
                                   std::abs(frame.right() - from.right()), std::abs(frame.bottom() - from.bottom())});
    auto* animation = new QPropertyAnimation(window, "geometry", window);
    animation->setObjectName(kAnimationName);
    animation->setDuration(std::max(1, int(std::lround(200.0 * movement / 150.0))));
    animation->setStartValue(from);
    animation->setEndValue(frame);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

bool VideoPlayerModeView::showsTitle() const { return titleRow_->isVisible(); }

void VideoPlayerModeView::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), Qt::black); }

void VideoPlayerModeView::resizeEvent(QResizeEvent*) {
    preview_->setGeometry(rect());
    titleRow_->setGeometry(0, 0, width(), 38);
}

void VideoPlayerModeView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Runs for the first show only. A later show would otherwise record the already fitted frame
    // as the one to go back to.
    if (!window() || modeWindow_) return;
    modeWindow_ = window();
    if (!previousFrame_) previousFrame_ = modeWindow_->geometry();
    QPointer<VideoPlayerModeView> self(this);
    // Queued so that the show is finished first. A frame view without a frame gives an empty size,
    // which applyPresentationSize() ignores.
    QMetaObject::invokeMethod(this, [self] {
        if (self) self->applyPresentationSize(self->preview_->container()->frameView()->frame().size());
    }, Qt::QueuedConnection);
}

// Returns the outer window frame, title bar included, that fits the video without growing wider
// than before. Take a 1920×1080 video, an old content frame of 1200×800 at (100, 100), a top
// margin of 30 and a 1920×1080 screen at the origin. The width stays 1200, the height becomes 675
// + 30 = 705, and the result is (100, 70, 1200, 705). A video size without area gives a null
// rectangle.
QRect VideoPlayerModeView::fittedFrame(QSize videoSize, QRect previousFrame, QMargins frameMargins, QRect visibleArea) {
    if (videoSize.width() <= 0 || videoSize.height() <= 0) return {};
    const double r = static_cast<double>(videoSize.width()) / videoSize.height();
    const QRectF v = QRectF(visibleArea).adjusted(8, 8, -8, -8);
    const double c = frameMargins.top() + frameMargins.bottom();
    const double previousContentWidth = previousFrame.width();
    // The floor of 320 is applied last and so wins over the screen's limits: a very tall, narrow
    // video can give a frame higher than the visible area.
    const double cw = std::max(std::min({(v.height() - c) * r, v.width(), previousContentWidth}), 320.0);
    const double fw = cw + frameMargins.left() + frameMargins.right();
    const double fh = cw / r + c;
    const QRectF previousOuter = QRectF(previousFrame).adjusted(-frameMargins.left(), -frameMargins.top(),
                                                                frameMargins.right(), frameMargins.bottom());
    // Centred on the old frame, then pushed inside the area. The right limit is applied last, so a
    // frame wider than the area lines up with its right side.
    const double x = std::min(std::max(previousOuter.center().x() - fw / 2, v.left()), v.right() - fw);
    // The old top edge where it fits; a frame taller than the visible area keeps its top edge on screen.
    const double y = std::max(std::min(previousOuter.top(), v.bottom() - fh), v.top());
    return QRectF(x, y, fw, fh).toRect();
}

void VideoPlayerModeView::applyPresentationSize(QSize size) {
    if (size.isEmpty() || !modeWindow_ || !previousFrame_) return;
    QScreen* screen = modeWindow_->screen() ? modeWindow_->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    // Before the native window exists its frame is unknown, and the margins count as zero.
    const QMargins margins = modeWindow_->windowHandle() ? modeWindow_->windowHandle()->frameMargins() : QMargins();
    const QRect outer = fittedFrame(size, *previousFrame_, margins, screen->availableGeometry());
    // geometry() and the animated property leave out the window's frame, so the margins come off
    // again. The outer frame (100, 70, 1200, 705) with a top margin of 30 gives the content (100,
    // 100, 1200, 675).
    const QRect content = outer.adjusted(margins.left(), margins.top(), -margins.right(), -margins.bottom());
    // A repeated size leaves the running animation alone, and also a window the user has since
    // moved or resized.
    if (targetFrame_ && *targetFrame_ == content) return;
    targetFrame_ = content;
    modeWindow_->setMinimumSize(320, 240);
    animateWindowFrame(modeWindow_, content);
}

}  // namespace tessaril::ui::previews
