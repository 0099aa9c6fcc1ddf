// The audio previewer, the time formats of the players and the registration of the media previewers.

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
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/previews/MediaControls_impl.hpp"
#include "ui/previews/PreviewCommon.hpp"
#include "ui/window/AppShellView.hpp"


namespace tessaril::ui::previews {

// Fractions are cut off, not rounded, so a shown second has fully elapsed: 59.9 gives "00:59" and
// 3661.9 gives "1:01:01" (3661 / 3600 = 1, 61 % 60 = 1, 3661 % 60 = 1). Negative values count as
// 0.
QString formatPlaybackTime(double seconds) {
    if (!std::isfinite(seconds)) return QStringLiteral("00:00");
    const auto s = static_cast<long long>(std::max(seconds, 0.0));
    if (s < 3600) return QString::asprintf("%02lld:%02lld", s / 60, s % 60);
    return QString::asprintf("%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
}

// The minutes are not wrapped at 60, so 6000 seconds gives "100:00". Because the text can grow,
// AudioPreview sizes its labels from it.
QString formatAudioTime(double seconds) {
    if (!std::isfinite(seconds)) return QStringLiteral("00:00");
    const auto s = static_cast<long long>(std::max(seconds, 0.0));
    return QString::asprintf("%02lld:%02lld", s / 60, s % 60);
}

// MARK: Audio

AudioPlaybackController::AudioPlaybackController(const std::filesystem::path& url, const std::string& itemID,
                                                 MediaAudioSettings& settings)
    : settings_(settings), handle_(std::make_shared<MediaPlayerHandle>(url)) {
    // Set before playback can start; the handler below covers the case where the backend ends the
    // file anyway.
    handle_->player().setLoops(QMediaPlayer::Infinite);  // the file repeats until stopped
    // Qt's FFmpeg backend of this release ends a sound file once whatever the loop count: its end starts it
    // again from the beginning here, unless the controller was stopped.
    connect(&handle_->player(), &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        // `stop` sets `stopped_` before it touches the player, so an end reported during or after
        // stopping does not start the sound again.
        if (status != QMediaPlayer::EndOfMedia || stopped_) return;
        handle_->player().setPosition(0);
        handle_->player().play();
    });
    // A file the backend cannot open says so once, often while its source is still being set, and then the
    // player reads as playing for ever: it is emptied instead, so it stays silent, stopped and without a
    // length, and it neither pauses the other players nor counts as active.
    connect(&handle_->player(), &QMediaPlayer::errorOccurred, this, &AudioPlaybackController::empty, Qt::QueuedConnection);
    connect(&handle_->player(), &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        // Queued like the connection above: `empty` replaces the source, which should not happen
        // inside the player's own status notification. A call still waiting when the controller is
        // destroyed is dropped with it.
        if (status == QMediaPlayer::InvalidMedia) QMetaObject::invokeMethod(this, &AudioPlaybackController::empty, Qt::QueuedConnection);
    });
    // A failure reported before the two connections existed reaches neither of them, so the
    // player's state is also read once directly.
    const bool unplayable = handle_->player().error() != QMediaPlayer::NoError || handle_->player().mediaStatus() == QMediaPlayer::InvalidMedia;
    if (unplayable) empty();
    // An emptied player is registered as well, so `stop` can unregister without telling the two
    // cases apart.
    settings_.registerPlayer(handle_, itemID);
    ticker_.setInterval(200);
    connect(&ticker_, &QTimer::timeout, this, &AudioPlaybackController::tick);
    ticker_.start();
    if (unplayable || (settings_.readAloudIsActive && settings_.readAloudIsActive())) return;
    handle_->player().play();
    // Set without `changed`, since nothing can be connected to the controller during its
    // construction. If the player did not start, the next tick corrects the value and announces
    // it.
    isPlaying_ = true;
}

// Dropping the last reference ends the sound; after an explicit `stop` this call returns at once.
AudioPlaybackController::~AudioPlaybackController() { stop(); }

// One failure can arrive here several times, from the constructor and from both queued
// connections. The first call does the work and the later ones find `empty_` set.
void AudioPlaybackController::empty() {
    // A file that opened (it has a length) keeps its player whatever the backend reports later.
    if (stopped_ || empty_ || handle_->player().duration() > 0) return;
    empty_ = true;
    handle_->player().stop();
    handle_->player().setSource(QUrl());
    // Publishes the stopped state and the zero length now instead of at the next timer step.
    tick();
}

// Copies the player's state into the mirrored fields and emits `changed` only when one differs, so
// a paused player causes no refreshes. Comparing the doubles exactly works because both sides come
// from whole milliseconds through the same division: 1500 gives 1.5 each time.
void AudioPlaybackController::tick() {
    const double time = secondsOf(handle_->player().position());
    const double length = secondsOf(handle_->player().duration());
    const bool playing = handle_->isPlaying();
    if (time == currentTime_ && length == duration_ && playing == isPlaying_) return;
    currentTime_ = time;
    duration_ = length;
    isPlaying_ = playing;
    emit changed();
}

void AudioPlaybackController::togglePlayback() {
    if (stopped_) return;
    // Decided by the mirrored state, the one the button shows, which may lag the player by up to
    // one timer interval of 200 ms.
    if (isPlaying_) {
        handle_->player().pause();
    } else {
        // Pressing play always resets reading aloud, an idle or failed reading included.
        if (settings_.stopReadAloud) settings_.stopReadAloud();
        handle_->player().play();
    }
    // Read back from the player, not assumed, so a play request that did not take effect leaves
    // the button on "play". Storing it here also keeps the next tick from announcing the same
    // change again.
    isPlaying_ = handle_->isPlaying();
    emit changed();
}

// Ignored until a length is known, as there is no range to clamp to. With a length of 180 seconds,
// a request for 200 goes to 180000 ms. `currentTime_` follows at the next tick.
void AudioPlaybackController::seek(double seconds) {
    if (stopped_ || !(duration_ > 0)) return;
    handle_->player().setPosition(millisecondsOf(std::clamp(seconds, 0.0, duration_)));
}

// The order matters: `stopped_` comes first, so that the loop handler, `empty`, `seek` and
// `togglePlayback` do nothing from here on, and the ticker ends before the source is removed. The
// time and length therefore keep their last mirrored values, while views still holding the
// controller show it as paused.
void AudioPlaybackController::stop() {
    if (stopped_) return;
    stopped_ = true;
    ticker_.stop();
    handle_->player().pause();
    settings_.unregisterPlayer(handle_.get());
    handle_->player().setSource(QUrl());
    isPlaying_ = false;
    emit changed();
}

AudioPreview::AudioPreview(std::shared_ptr<AudioPlaybackController> playback, QWidget* parent)
    : QWidget(parent), playback_(std::move(playback)) {
    setObjectName("audio.preview");
    setAccessibleName(previewText("音频文件"));
    setFocusPolicy(Qt::StrongFocus);
    // Qt does not clear the background with this attribute, so `paintEvent` has to cover the whole
    // widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The lambdas below capture the settings object this reference names, not the local name, so
    // they stay valid after the constructor returns as long as the settings exist.
    auto& settings = playback_->settings();
    mute_ = new MediaSymbolButton(MediaSymbolButton::Look::bar, 15, {28, 28}, this);
    mute_->setObjectName("audio.mute");
    connect(mute_, &QAbstractButton::clicked, this, [&settings] { settings.toggleMute(); });
    volume_ = new ThinMediaSlider(ThinMediaSlider::Look::bar, this);
    volume_->setObjectName("audio.volume");
    volume_->setAccessibleName(previewText("音量"));
    volume_->setFixedSize(92, 24);
    volume_->continuous = true;
    volume_->onChange = [&settings](double value) { settings.setVolume(static_cast<float>(value)); };
    playPause_ = new MediaSymbolButton(MediaSymbolButton::Look::bar, 15, {28, 28}, this);
    playPause_->setObjectName("audio.playPause");
    connect(playPause_, &QAbstractButton::clicked, this, [this] { playback_->togglePlayback(); });
    // `layoutBar` measures with the same font and size; changing one without the other clips the
    // times or misplaces the slider.
    const QFont timeFont = monospacedDesign(11);
    auto* elapsed = new TimeLabel(timeFont, Qt::AlignLeft, this);
    elapsed->setObjectName("audio.elapsed");
    elapsed_ = elapsed;
    position_ = new ThinMediaSlider(ThinMediaSlider::Look::bar, this);
    position_->setObjectName("audio.seek");
    position_->setAccessibleName(previewText("播放进度"));
    position_->setFixedHeight(24);  // level with the volume slider
    // Each new value of a drag seeks at once, so the sound follows the knob.
    position_->continuous = true;
    position_->onChange = [this](double value) { playback_->seek(value); };
    auto* length = new TimeLabel(timeFont, Qt::AlignRight, this);
    length->setObjectName("audio.duration");
    length_ = length;
    connect(playback_.get(), &AudioPlaybackController::changed, this, &AudioPreview::refresh);
    connect(&settings, &MediaAudioSettings::audioChanged, this, &AudioPreview::refresh);
    // Comes last because it uses every control made above. Replacing the empty label texts also
    // triggers the first layout of the bar.
    refresh();
}

// Centres the fixed 240-pixel tile between the top edge and the bar, with 24 kept free on both
// sides. At a height of 600 the bar starts at 552, the space is 504 and y is 24 + 132 = 156. In a
// low view y stays at 24 and the tile runs under the bar.
QRect AudioPreview::artworkRect() const {
    const int barTop = barRect().top();
    const int space = barTop - 24 - 24;
    const int y = 24 + std::max(0, (space - 240) / 2);
    return QRect(width() / 2 - 120, y, 240, 240);
}

QRect AudioPreview::barRect() const { return QRect(16, height() - 10 - 38, std::max(0, width() - 32), 38); }

void AudioPreview::resizeEvent(QResizeEvent*) { layoutBar(); }

void AudioPreview::layoutBar() {
    // The row, 12 apart: two buttons and the volume slider, then each time as wide as its text with the
    // position slider taking what is left between them.
    const QRect bar = barRect();
    // Traced at a width of 800: the bar runs from 16 to 784, mute sits at 32, volume at 72, play
    // at 176 and the elapsed time at 216.
    int x = bar.left() + 16;
    const int mid = bar.center().y();
    mute_->move(x, mid - 14);
    x += 28 + 12;
    volume_->setGeometry(x, mid - 12, 92, 24);
    x += 92 + 12;
    playPause_->move(x, mid - 14);
    x += 28 + 12;
    const QFontMetricsF metrics(monospacedDesign(11));
    const auto widthOf = [&](QWidget* label) {
        // Rounded up, since a width cut to a whole pixel could be narrower than the text. The cast
        // holds because the constructor stores only TimeLabel objects in these two fields.
        return static_cast<int>(std::ceil(metrics.horizontalAdvance(static_cast<TimeLabel*>(label)->text())));
    };
    const int elapsedWidth = widthOf(elapsed_), lengthWidth = widthOf(length_);
    elapsed_->setGeometry(x, mid - 9, elapsedWidth, 18);
    x += elapsedWidth + 12;
    // `QRect::right()` is left + width - 1, so 1 is added to get the true edge before the inner
    // margin of 16 is taken off.
    const int right = bar.right() + 1 - 16;
    length_->setGeometry(right - lengthWidth, mid - 9, lengthWidth, 18);
    // In a narrow view this slider alone gives way, down to a width of 0.
    position_->setGeometry(x, mid - 12, std::max(0, right - lengthWidth - 12 - x), 24);
}

// Brings every control in line with the controller and the settings. It runs on each change of
// either, which is cheap because the setters return early when nothing differs.
void AudioPreview::refresh() {
    auto& settings = playback_->settings();
    const bool muted = settings.isMuted();
    mute_->setSymbol(muted ? "speaker.slash.fill" : "speaker.wave.2.fill", previewText(muted ? "打开声音" : "静音"));
    // Muting shows the slider at 0 while the settings are left as they are, so unmuting shows
    // their volume again.
    if (!volume_->isDragging()) volume_->setValues(muted ? 0.0 : settings.volume(), 1.0);
    const bool playing = playback_->isPlaying();
    playPause_->setSymbol(playing ? "pause.fill" : "play.fill", previewText(playing ? "暂停" : "播放"));
    auto* elapsed = static_cast<TimeLabel*>(elapsed_);
    auto* length = static_cast<TimeLabel*>(length_);
    const QString elapsedText = formatAudioTime(playback_->currentTime()), lengthText = formatAudioTime(playback_->duration());
    // A time one digit longer (from 100 minutes on) widens its label.
    const bool relayout = elapsed->text().size() != elapsedText.size() || length->text().size() != lengthText.size();
    elapsed->setText(elapsedText);
    length->setText(lengthText);
    // Only after the new texts are set, because `layoutBar` measures what the labels hold.
    // Comparing lengths is enough, as the characters of this font share one advance.
    if (relayout) layoutBar();
    const double duration = playback_->duration();
    // Left alone during a drag, so the range that turns the pointer's place into a time does not
    // shift under it. The lower bound of 1 gives a file without a length a usable range, with the
    // knob at the left end.
    if (!position_->isDragging())
        position_->setValues(std::clamp(playback_->currentTime(), 0.0, std::max(duration, 1.0)), std::max(duration, 1.0));
    // Matches `seek`, which ignores requests while the length is unknown.
    position_->setEnabled(duration > 0);
}

void AudioPreview::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), palette::themeChromeColor());
    const QRect art = artworkRect();
    QLinearGradient gradient(art.topLeft(), art.bottomRight());
    gradient.setColorAt(0, palette::themePanelSurfaceColor());
    gradient.setColorAt(1, palette::themeChromeColor());
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawPath(continuousRoundedRect(QRectF(art), 16));
    QColor note = QColor(128, 128, 128);
    note.setAlphaF(0.58f);
    Symbols::paint(painter, QRectF(art), "music.note", 112, note);
    // Painted after the tile and slightly translucent, so the bar lies over the artwork where the
    // two overlap. The controls are child widgets and appear on top of it.
    painter.setBrush(palette::withOpacity(palette::themePanelSurfaceColor(), 0.85));
    painter.drawPath(continuousRoundedRect(QRectF(barRect()), 10));
}

// Shift+Space toggles too, as only Control, Alt and Meta block the key. The buttons and sliders
// refuse the focus, so clicking them does not take Space away from the preview.
void AudioPreview::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space && !hasBlockingModifier(event)) {
        playback_->togglePlayback();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void AudioPreview::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    QPointer<AudioPreview> self(this);
    // The focus is requested from the event loop, once the showing is done; without it Space does
    // not reach `keyPressEvent`.
    QMetaObject::invokeMethod(this, [self] { if (self && self->window()) self->setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);
}

void AudioPreview::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        // The names given at construction, in the language switched to.
        setAccessibleName(previewText("音频文件"));
        volume_->setAccessibleName(previewText("音量"));
        position_->setAccessibleName(previewText("播放进度"));
    }
    // The button labels depend on the mute and play state, so `refresh` words them. `setSymbol`
    // compares the label as well as the symbol and thus notices a change of language alone.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) refresh();
}

// MARK: Registration

void attachMediaPlayback(AppShellState& shell, MediaAudioSettings& settings) {
    // These callbacks hold a reference to `settings`, which must outlive the shell's use of them.
    shell.playingMediaItemIDs = [&settings] { return settings.activeItemIDs(); };
    shell.releaseMediaPlayers = [&settings](const std::string& itemID) { settings.releasePlayers(itemID); };
    // The tabs' speaker marks: audible players only, redrawn when that set changes.
    shell.audibleMediaItemIDs = [&settings] { return settings.audibleItemIDs(); };
    // Attaching the same pair again replaces the callbacks above and, being unique, adds no second
    // connection.
    QObject::connect(&settings, &MediaAudioSettings::audibleItemsChanged, &shell, &AppShellState::documentTabAudioChanged,
                     Qt::UniqueConnection);
}

void registerMediaPreviewers() {
    registerPreview(PreviewKind::audio, [](const PreviewContext& context, QWidget* parent) -> QWidget* {
        // The tab's controller is made once and kept in its resources: sound goes on across tab switches.
        std::shared_ptr<AudioPlaybackController> playback;
        // Stays empty outside the detail area or without an item ID. The view then holds the only
        // reference to its controller, and the sound ends with the view.
        std::shared_ptr<DocumentTabResources> resources;
        if (context.shell && context.inDetail && !context.itemID.empty())
            resources = context.shell->documentTabResources(context.itemID, context.url);
        // The cast is unchecked, so nothing but an AudioPlaybackController may be stored in
        // `audioPlayback`.
        if (resources && resources->audioPlayback)
            playback = std::static_pointer_cast<AudioPlaybackController>(resources->audioPlayback);
        if (!playback) {
            playback = std::make_shared<AudioPlaybackController>(context.url, context.itemID);
            if (resources) {
                resources->audioPlayback = playback;
                // Held weakly so that the stop callback does not keep the controller, and with it
                // the player, alive after the resources and views have let go.
                std::weak_ptr<AudioPlaybackController> weak = playback;
                resources->stopAudio = [weak] {
                    if (const auto controller = weak.lock()) controller->stop();
                };
            }
        }
        return new AudioPreview(playback, parent);
    });
    registerPreview(PreviewKind::video, [](const PreviewContext& context, QWidget* parent) -> QWidget* {
        // Outside the detail area the preview gets neither shell nor item ID, so it is not tied to
        // a tab and plays with a player of its own.
        return new VideoPreview(context.inDetail ? context.shell : nullptr, context.url, context.inDetail ? context.itemID : std::string(),
                                false, parent);
    });
    registerVideoPlayerModeView([](AppShellState& shell, QWidget* parent) -> QWidget* {
        const auto& item = shell.activeItem();
        const auto& url = shell.detailFileURL();
        // Both are dereferenced below; with no active item or no file there is no view to make,
        // and the caller gets null.
        if (!item || !url) return nullptr;
        return new VideoPlayerModeView(shell, item->id, QString::fromStdString(item->name), *url, parent);
    });
}


}  // namespace tessaril::ui::previews
