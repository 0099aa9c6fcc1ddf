#pragma once

#include <QCache>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QImage>
#include <QMediaPlayer>
#include <QPointer>
#include <QTimer>
#include <QVideoSink>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/documents/MediaAudioSettings.hpp"

namespace tessaril {
class AppShellState;
}
namespace tessaril::vision {
class VideoPictureSource;
}

// The audio and video players of the detail area. Playback objects (MediaPlayerHandle) live in the tab's
// resident resources and in the shared audio settings' registry, so sound goes on across tab switches and
// the change to player mode; the views only show them. Main thread only.
namespace tessaril::ui::previews {

class ThinMediaSlider;
class MediaSymbolButton;
class PreviewContentShadow;

// "%02d:%02d" below an hour, "%d:%02d:%02d" from an hour on; "00:00" for a value that is not finite.
QString formatPlaybackTime(double seconds);
// Whole minutes and seconds without hours ("75:00"); "00:00" for a value that is not finite.
QString formatAudioTime(double seconds);

// The playback of one audio tab: a looping player registered with the shared settings, mirrored five times a
// second. Starts playing at once unless reading aloud is active.
class AudioPlaybackController : public QObject {
    Q_OBJECT
public:
    AudioPlaybackController(const std::filesystem::path& url, const std::string& itemID,
                            MediaAudioSettings& settings = MediaAudioSettings::shared());
    ~AudioPlaybackController() override;

    bool isPlaying() const { return isPlaying_; }
    double currentTime() const { return currentTime_; }
    double duration() const { return duration_; }
    const std::shared_ptr<MediaPlayerHandle>& handle() const { return handle_; }  // test seam
    MediaAudioSettings& settings() const { return settings_; }

    void togglePlayback();
    void seek(double seconds);
    // Silences, unregisters and empties the player; the controller is not used again.
    void stop();

signals:
    void changed();

private:
    void tick();
    // The file cannot be played: the player is left without it.
    void empty();

    MediaAudioSettings& settings_;
    std::shared_ptr<MediaPlayerHandle> handle_;
    QTimer ticker_;
    bool isPlaying_ = false;
    double currentTime_ = 0;
    double duration_ = 0;
    bool stopped_ = false;
    bool empty_ = false;
};

// An audio file: the artwork tile and the control bar (mute, volume, play/pause, times, position). Space
// toggles playback while the preview has the focus. objectName "audio.preview".
class AudioPreview : public QWidget {
    Q_OBJECT
public:
    AudioPreview(std::shared_ptr<AudioPlaybackController> playback, QWidget* parent = nullptr);
    AudioPlaybackController& playback() const { return *playback_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void layoutBar();
    QRect artworkRect() const;
    QRect barRect() const;

    std::shared_ptr<AudioPlaybackController> playback_;
    MediaSymbolButton* mute_;
    ThinMediaSlider* volume_;
    MediaSymbolButton* playPause_;
    QWidget* elapsed_;
    ThinMediaSlider* position_;
    QWidget* length_;
};

// The playback state behind the video control bar, mirrored from one player ten times a second; publishes
// `changed` only when a value moved (the time by more than 0.04 s).
class VideoPlaybackControls : public QObject {
    Q_OBJECT
public:
    explicit VideoPlaybackControls(QObject* parent = nullptr);
    void attach(const std::shared_ptr<MediaPlayerHandle>& handle);
    void detach();
    void refresh();
    void seek(double seconds);
    std::shared_ptr<MediaPlayerHandle> player() const { return player_.lock(); }

    double currentTime() const { return currentTime_; }
    double duration() const { return duration_; }
    bool isPlaying() const { return isPlaying_; }
    double volume() const { return volume_; }
    bool isMuted() const { return isMuted_; }
    double speed() const { return speed_; }

signals:
    void changed();

private:
    std::weak_ptr<MediaPlayerHandle> player_;
    QTimer ticker_;
    std::vector<QMetaObject::Connection> connections_;
    double currentTime_ = 0, duration_ = 0, volume_ = 0, speed_ = 1.0;
    bool isPlaying_ = false, isMuted_ = false;
};

// The picture of a video, drawn from a video sink aspect-fitted in the widget. objectName "video.view".
class VideoFrameView : public QWidget {
    Q_OBJECT
public:
    explicit VideoFrameView(QWidget* parent = nullptr);
    QVideoSink* sink() { return &sink_; }
    const QImage& frame() const { return frame_; }
    void adoptFrame(const QImage& frame);
    std::int64_t framesShown() const { return framesShown_; }  // test seam

signals:
    void frameSizeChanged(QSize size);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVideoSink sink_;
    QImage frame_;
    std::int64_t framesShown_ = 0;
};

// One playing video: the picture in its aspect-fitted rectangle over a shadow card, the floating control bar
// and player-mode button shown while the pointer moves over the picture, a status display for keyboard seeks
// and volume, and the frame preview above the time slider. Keys (Space, Escape, arrows) act while the focus
// lies within the container. objectName "video.container".
class VideoPlayerContainer : public QWidget {
    Q_OBJECT
public:
    explicit VideoPlayerContainer(QWidget* parent = nullptr);
    ~VideoPlayerContainer() override;

    // Shows the player here (it leaves the view it was shown in); none detaches.
    void attachPlayer(const std::shared_ptr<MediaPlayerHandle>& handle);
    void detachPlayer();
    std::shared_ptr<MediaPlayerHandle> player() const { return player_; }
    void configureMode(bool isPlayerMode, const QString& title, std::function<void()> onModeAction);
    bool isPlayerMode() const { return isPlayerMode_; }  // test seam

    VideoPlaybackControls& playbackControls() { return controls_; }  // test seam
    VideoFrameView* frameView() const { return frameView_; }
    QRectF videoRect() const { return videoRect_; }  // test seam
    bool isChromeVisible() const { return chromeVisible_; }  // test seam
    std::function<void(bool)> onChromeVisibilityChanged;

    void togglePlayback();
    void seekBy(double step);
    void adjustVolume(float step);
    // The player's keys; true when the key was used.
    bool handleKey(QKeyEvent* event);
    // Whether keys sent to `receiver` are the player's: the container itself, its window (no focus widget), or
    // one of the container's own controls that is not a text field.
    bool isKeyTarget(const QObject* receiver) const;
    bool allowsWindowDrag() const;

    void revealChrome(QPoint position);
    void hideChrome();
    void revealStatusHUD(const QString& symbol, const QString& title, double level);
    bool isStatusVisible() const;  // test seam
    QString statusTitle() const;  // test seam

    // The frame preview above the time slider: `time` in seconds, `anchor` in the container's coordinates.
    void showTimelinePreview(double time, QPoint anchor);
    void hideTimelinePreview();
    std::optional<std::int64_t> timelineFrameIndex() const;  // test seam
    bool timelineFrameCached(std::int64_t index) const {  // test seam
        return timelineFrames_.contains(index);
    }
    QWidget* timelinePreview() const { return timelinePreview_; }  // test seam
    double lastSeekTarget() const { return lastSeekTarget_.value_or(-1); }  // test seam
    QTimer& chromeIdleTimer() { return hideChromeTimer_; }  // test seam
    const QTimer& statusHideTimer() const { return hideStatusTimer_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layoutChildren();
    void layoutTimelinePreview();
    void requestTimelineFrame();
    void hideChromeIfIdle();
    void refreshBar();

    std::shared_ptr<MediaPlayerHandle> player_;
    VideoPlaybackControls controls_;
    PreviewContentShadow* contentShadow_;
    VideoFrameView* frameView_;
    QWidget* statusHUD_;
    QWidget* controlBarShadow_;
    QWidget* controlBar_;
    QWidget* modeButton_;
    QWidget* timelinePreview_;
    MediaSymbolButton* muteButton_;
    ThinMediaSlider* volumeSlider_;
    MediaSymbolButton* playButton_;
    QWidget* speedButton_;
    ThinMediaSlider* timeSlider_;
    QWidget* timeLabel_;
    QWidget* durationLabel_;
    QRectF videoRect_;
    QSize presentationSize_;
    bool isPlayerMode_ = false;
    bool chromeVisible_ = false;
    std::function<void()> onModeAction_;
    QTimer hideChromeTimer_;
    QTimer hideStatusTimer_;
    QTimer pendingClick_;
    QPoint pressPosition_;
    bool pressed_ = false, didDragWindow_ = false;
    // Keyboard seeks: presses within 0.75 s add up from the last target.
    std::optional<double> lastSeekTarget_;
    double lastSeekEventTime_ = -10;
    bool shouldResumeAfterSeek_ = false;
    // The frame preview: hovered time, anchor and quarter-second frame index; frames made one at a time.
    struct TimelineHover {
        double time = 0;
        QPoint anchor;
        std::int64_t index = 0;
    };
    std::optional<TimelineHover> timelineHover_;
    QCache<std::int64_t, QImage> timelineFrames_;
    std::shared_ptr<vision::VideoPictureSource> timelineSource_;
    QFutureWatcher<std::optional<QImage>>* timelineTask_ = nullptr;
    std::shared_ptr<std::stop_source> timelineStop_;
    std::int64_t timelineRequestIndex_ = -1;
};

// Shows one video over the whole screen in a container of its own and gives the player back on exit.
class VideoFullScreenPresenter {
public:
    static VideoFullScreenPresenter& shared();
    void toggle(VideoPlayerContainer* source);
    void exit();
    bool isShowing(const VideoPlayerContainer* container) const;
    // Whether the video shown full screen came from `container`.
    bool isSource(const VideoPlayerContainer* container) const;
    // The view the video came from goes away: full screen ends without giving the player back.
    void sourceGone();
    VideoPlayerContainer* fullScreenContainer() const { return fullScreen_; }  // test seam

private:
    QPointer<VideoPlayerContainer> source_;
    QPointer<VideoPlayerContainer> fullScreen_;
};

// What a failed video says: the user message of the player's error, or "当前文件编码不受系统播放器支持"
// when the player failed without naming an error.
QString videoFailureMessage(QMediaPlayer::Error error, const QString& description);

// A video file inline in the detail area or filling the window in player mode: the tab's resident player in a
// container; a file that cannot be played shows "无法播放视频" with its reason. objectName "video.preview".
class VideoPreview : public QWidget {
    Q_OBJECT
public:
    VideoPreview(AppShellState* shell, const std::filesystem::path& url, const std::string& itemID, bool isPlayerMode,
                 QWidget* parent = nullptr, MediaAudioSettings& settings = MediaAudioSettings::shared());
    ~VideoPreview() override;
    VideoPlayerContainer* container() const { return container_; }
    std::optional<QString> errorMessage() const { return errorMessage_; }  // test seam
    std::function<void(bool)> onChromeVisibilityChanged;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void fail(QMediaPlayer::Error error, const QString& description);
    // The mode button's title and the failure's words in the interface language of the moment.
    void retranslate();

    AppShellState* shell_;
    std::filesystem::path url_;
    std::string itemID_;
    bool isPlayerMode_;
    VideoPlayerContainer* container_ = nullptr;
    std::function<void()> modeAction_;
    QWidget* failure_ = nullptr;
    std::optional<QString> errorMessage_;
    std::optional<std::pair<QMediaPlayer::Error, QString>> failureCause_;
    std::shared_ptr<MediaPlayerHandle> ownHandle_;  // a player outside the tabs (the preview window)
    std::vector<QMetaObject::Connection> connections_;
};

// Video player mode: the video alone in the window on black, the title row shown with the controls, and the
// window fitted to the video's aspect ratio (its old frame restored when the mode ends).
// objectName "video.player-mode".
class VideoPlayerModeView : public QWidget {
    Q_OBJECT
public:
    VideoPlayerModeView(AppShellState& shell, const std::string& itemID, const QString& name,
                        const std::filesystem::path& url, QWidget* parent = nullptr);
    ~VideoPlayerModeView() override;
    VideoPreview* preview() const { return preview_; }  // test seam
    bool showsTitle() const;  // test seam
    // The window frame for a video of `size`, from the frame before the mode, the window's title allowance and
    // the screen's visible area (bottom-left origin as the window system gives it is not used: y grows down).
    static QRect fittedFrame(QSize videoSize, QRect previousFrame, QMargins frameMargins, QRect visibleArea);
    // Moves `window` to `frame` in an animation (0.2 s per 150 points of the largest edge movement) that
    // replaces one still running; the animation belongs to the window, so it outlives this view.
    static void animateWindowFrame(QWidget* window, QRect frame);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void applyPresentationSize(QSize size);

    VideoPreview* preview_;
    QWidget* titleRow_;
    std::optional<QRect> previousFrame_;
    std::optional<QRect> targetFrame_;
    QPointer<QWidget> modeWindow_;
};

// The document tabs spare tabs whose media plays and release the players of the tabs they drop.
void attachMediaPlayback(AppShellState& shell, MediaAudioSettings& settings = MediaAudioSettings::shared());

// Registers the audio and video previewers and the player-mode view.
void registerMediaPreviewers();

}  // namespace tessaril::ui::previews
