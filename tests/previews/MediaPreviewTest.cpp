// The audio and video players over real files made by FFmpeg, playing into the test's PulseAudio null sink:
// the shared audio settings, the audio preview, the video container's keys, frame preview and full screen,
// the detail page's video preview and player mode.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QEnterEvent>
#include <QApplication>
#include <QMouseEvent>
#include <QFontInfo>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QPointer>
#include <QProcess>
#include <QPropertyAnimation>
#include <QTest>

#include <cmath>
#include <fstream>
#include <functional>

#include "app/documents/DocumentTabRequests.hpp"
#include "app/documents/MediaAudioSettings.hpp"
#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/detail/DetailTestSupport.hpp"
#include "tests/previews/PreviewTestSupport.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/previews/MediaControls_impl.hpp"
#include "ui/previews/MediaPreviews.hpp"
#include "ui/previews/PreviewCommon.hpp"
#include "ui/previews/PreviewContentShadow.hpp"
#include "ui/previews/Previews.hpp"

namespace tessaril::test {
namespace {

using ui::previews::AudioPlaybackController;
using ui::previews::AudioPreview;
using ui::previews::VideoFullScreenPresenter;
using ui::previews::VideoPlayerContainer;
using ui::previews::VideoPlayerModeView;
using ui::previews::VideoPreview;

constexpr int kMediaWait = 30'000;

// Runs FFmpeg with a lavfi source into `out`.
std::filesystem::path makeMedia(const std::filesystem::path& out, const QStringList& arguments) {
    QProcess ffmpeg;
    QStringList all{"-v", "error", "-y"};
    all << arguments << QString::fromStdString(out.string());
    ffmpeg.start("ffmpeg", all);
    EXPECT_TRUE(ffmpeg.waitForFinished(120'000)) << out;
    EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    return out;
}

std::filesystem::path makeTone(const std::filesystem::path& out, int seconds = 4) {
    return makeMedia(out, {"-f", "lavfi", "-i", QString("sine=frequency=440:duration=%1").arg(seconds)});
}

std::filesystem::path makeVideo(const std::filesystem::path& out, int seconds, QSize size = {320, 240}) {
    return makeMedia(out, {"-f", "lavfi", "-i",
                           QString("testsrc=duration=%1:size=%2x%3:rate=25").arg(seconds).arg(size.width()).arg(size.height()),
                           "-pix_fmt", "yuv420p"});
}

std::shared_ptr<platform::SettingsStore> settingsIn(const TempDir& dir) {
    return std::make_shared<platform::SettingsStore>(dir / "settings.json");
}

bool waitUntil(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, kMediaWait); }

// MARK: Pure functions

TEST(MediaPreviewKind, TypeDatabaseFirstThenTheLists) {
    struct Case {
        const char* extension;
        std::optional<MediaPreviewKind> kind;
    };
    const Case cases[] = {
        {"MOV", MediaPreviewKind::video}, {"mov", MediaPreviewKind::video}, {"JPG", MediaPreviewKind::image},
        {"3gp", MediaPreviewKind::video},  // the type database's video family, in none of the lists
        {"opus", MediaPreviewKind::audio}, {"alac", MediaPreviewKind::audio}, {"flac", MediaPreviewKind::audio},
        {"raw", MediaPreviewKind::image},  {"svg", MediaPreviewKind::image},
        {"pdf", std::nullopt},             {"md", std::nullopt},              {"", std::nullopt},
        {"docx", std::nullopt},
    };
    for (const auto& each : cases) EXPECT_EQ(mediaPreviewKind(each.extension), each.kind) << each.extension;
}

TEST(MediaTime, PlaybackAndAudioFormats) {
    const std::pair<double, const char*> playback[] = {{59.9, "00:59"}, {425, "07:05"},      {3599, "59:59"},
                                                       {3600, "1:00:00"}, {3723, "1:02:03"}, {-4, "00:00"},
                                                       {NAN, "00:00"},   {INFINITY, "00:00"}};
    for (const auto& [seconds, text] : playback) EXPECT_EQ(ui::previews::formatPlaybackTime(seconds), text) << seconds;
    const std::pair<double, const char*> audio[] = {{3723, "62:03"}, {4500, "75:00"}, {NAN, "00:00"}, {-1, "00:00"}};
    for (const auto& [seconds, text] : audio) EXPECT_EQ(ui::previews::formatAudioTime(seconds), text) << seconds;
}

TEST(VideoPlayerMode, FitsTheWindowToTheVideo) {
    // A window at (80, 40) of 1280 × 820 (no frame) on a 1440 × 900 screen; y grows downwards here.
    const QRect previous(80, 40, 1280, 820);
    const QRect screen(0, 0, 1440, 900);
    EXPECT_EQ(VideoPlayerModeView::fittedFrame({1920, 1080}, previous, {}, screen), QRect(80, 40, 1280, 720));
    const QRect portrait = VideoPlayerModeView::fittedFrame({1080, 1920}, previous, {}, screen);
    EXPECT_NEAR(portrait.x(), 471, 1);
    EXPECT_EQ(portrait.y(), 8);
    EXPECT_NEAR(portrait.width(), 497, 1);
    EXPECT_EQ(portrait.height(), 884);
    // A very narrow portrait video still gets 320 of width; the frame, taller than the screen, keeps its
    // top edge on the screen.
    const QRect narrow = VideoPlayerModeView::fittedFrame({100, 2000}, previous, {}, screen);
    EXPECT_EQ(narrow.width(), 320);
    EXPECT_EQ(narrow.y(), 8);
    EXPECT_TRUE(VideoPlayerModeView::fittedFrame({0, 0}, previous, {}, screen).isNull());
    // A title bar of 30 points: the content keeps the video's ratio, the frame grows by it.
    const QRect titled = VideoPlayerModeView::fittedFrame({1920, 1080}, QRect(80, 70, 1280, 790), {0, 30, 0, 0}, screen);
    EXPECT_EQ(titled.height() - 30, 720);
}

// The window goes to its fitted frame, and back, in an animation; a new one takes over from one still running.
TEST(VideoPlayerMode, TheWindowFrameChangesInAnAnimation) {
    QWidget window;
    window.setGeometry(80, 40, 1280, 820);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QRect fitted(80, 40, 1280, 720);
    VideoPlayerModeView::animateWindowFrame(&window, fitted);
    EXPECT_EQ(window.geometry(), QRect(80, 40, 1280, 820));  // not at once
    const auto animations = [&] { return window.findChildren<QPropertyAnimation*>().size(); };
    EXPECT_EQ(animations(), 1);
    // Another frame asked before the fit ended: one animation, which ends at the frame asked last.
    const QRect other(100, 60, 1000, 700);
    VideoPlayerModeView::animateWindowFrame(&window, other);
    EXPECT_EQ(animations(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return animations() == 0; }, 10'000));
    EXPECT_EQ(window.geometry(), other);
    // And back to the frame from before.
    VideoPlayerModeView::animateWindowFrame(&window, QRect(80, 40, 1280, 820));
    EXPECT_EQ(window.geometry(), other);
    ASSERT_TRUE(QTest::qWaitFor([&] { return animations() == 0; }, 10'000));
    EXPECT_EQ(window.geometry(), QRect(80, 40, 1280, 820));
}

// MARK: Shared audio settings

TEST(MediaAudioSettings, FirstLaunchMutedAndTheVolumeSurvivesARestart) {
    TempDir dir("media-settings");
    {
        MediaAudioSettings settings(settingsIn(dir));
        EXPECT_FLOAT_EQ(settings.volume(), 0.6666667f);
        EXPECT_TRUE(settings.isMuted());
        settings.setVolume(0.3f);
        EXPECT_FALSE(settings.isMuted());
        // The slider at 0 mutes and keeps the volume and the stored value.
        settings.setVolume(0.0f);
        EXPECT_TRUE(settings.isMuted());
        EXPECT_FLOAT_EQ(settings.volume(), 0.3f);
        settings.setVolume(NAN);
        EXPECT_TRUE(settings.isMuted());
    }
    MediaAudioSettings again(settingsIn(dir));
    EXPECT_FLOAT_EQ(again.volume(), 0.3f);
    EXPECT_TRUE(again.isMuted());
    for (const auto& [stored, expected] : {std::pair{0.0, 0.01f}, {5.0, 1.0f}}) {
        settingsIn(dir)->set(MediaAudioSettings::lastVolumeKey, stored);
        EXPECT_FLOAT_EQ(MediaAudioSettings(settingsIn(dir)).volume(), expected) << stored;
    }
}

TEST(MediaAudioSettings, OnePlayerPlaysAtATimeAndVolumesAreShared) {
    TempDir dir("media-players");
    MediaAudioSettings settings(settingsIn(dir));
    int readAloudStops = 0;
    bool readingAloud = true;
    settings.readAloudIsActive = [&] { return readingAloud; };
    settings.stopReadAloud = [&] {
        ++readAloudStops;
        readingAloud = false;
    };
    auto first = std::make_shared<MediaPlayerHandle>(makeTone(dir / "first.wav"));
    auto second = std::make_shared<MediaPlayerHandle>(makeTone(dir / "second.wav"));
    settings.registerPlayer(first, "item-1");
    settings.registerPlayer(second, "item-2");
    settings.registerPlayer(first, "another-item");  // ignored: the first item id stays
    EXPECT_EQ(settings.registeredItemID(first.get()), std::optional<std::string>("item-1"));
    EXPECT_TRUE(first->output().isMuted());
    EXPECT_FLOAT_EQ(first->output().volume(), settings.volume());

    first->player().play();
    // A player starting stops reading aloud.
    ASSERT_TRUE(waitUntil([&] { return settings.activeItemIDs() == std::set<std::string>{"item-1"} && readAloudStops == 1; }));
    EXPECT_TRUE(settings.audibleItemIDs().empty());  // muted
    settings.toggleMute();
    ASSERT_TRUE(waitUntil([&] { return settings.audibleItemIDs() == std::set<std::string>{"item-1"}; }));

    second->player().play();
    ASSERT_TRUE(waitUntil([&] { return !first->isPlaying() && second->isPlaying(); }));
    ASSERT_TRUE(waitUntil([&] { return settings.audibleItemIDs() == std::set<std::string>{"item-2"}; }));
    EXPECT_EQ(readAloudStops, 1);

    // A player's own volume becomes the shared one beyond 0.005, and reaches the other player.
    const float start = settings.volume();
    second->output().setVolume(start + 0.004f);
    QTest::qWait(50);
    EXPECT_FLOAT_EQ(settings.volume(), start);
    second->output().setVolume(0.5f);
    ASSERT_TRUE(waitUntil([&] { return std::fabs(settings.volume() - 0.5f) < 1e-6; }));
    EXPECT_FLOAT_EQ(first->output().volume(), 0.5f);
    EXPECT_EQ(settingsIn(dir)->number(MediaAudioSettings::lastVolumeKey), std::optional<double>(0.5));
    // A player at 0 mutes everything and gets the shared volume back.
    first->output().setVolume(0.0f);
    ASSERT_TRUE(waitUntil([&] { return settings.isMuted(); }));
    EXPECT_FLOAT_EQ(first->output().volume(), 0.5f);
    EXPECT_TRUE(second->output().isMuted());
    // Muting one player mutes the shared switch; unmuting it unmutes all.
    second->output().setMuted(false);
    ASSERT_TRUE(waitUntil([&] { return !settings.isMuted() && !first->output().isMuted(); }));

    // Reading aloud starting pauses every player.
    settings.pauseAll();
    EXPECT_FALSE(second->isPlaying());
    ASSERT_TRUE(waitUntil([&] { return settings.activeItemIDs().empty() && settings.audibleItemIDs().empty(); }));

    // The tabs release an item's players: paused and forgotten; another item's stay.
    first->player().play();
    ASSERT_TRUE(waitUntil([&] { return first->isPlaying(); }));
    settings.releasePlayers("item-1");
    EXPECT_FALSE(first->isPlaying());
    EXPECT_FALSE(settings.isRegistered(first.get()));
    EXPECT_TRUE(settings.isRegistered(second.get()));
    settings.releasePlayers("nothing-here");
    EXPECT_TRUE(settings.isRegistered(second.get()));
}

TEST(MediaAudioSettings, ASilentVideoIsNeverAudible) {
    TempDir dir("media-silent");
    MediaAudioSettings settings(settingsIn(dir));
    settings.toggleMute();
    auto video = std::make_shared<MediaPlayerHandle>(makeVideo(dir / "silent.mp4", 4));
    settings.registerPlayer(video, "video-item");
    video->player().play();
    ASSERT_TRUE(waitUntil([&] { return settings.activeItemIDs() == std::set<std::string>{"video-item"}; }));
    QTest::qWait(200);
    EXPECT_TRUE(settings.audibleItemIDs().empty());
    settings.releasePlayers("video-item");
}

// The tabs' speaker marks hear only audible players: a muted one plays on unmarked, and each change of the
// audible set reaches the shell's tab strip signal.
TEST(MediaAudioSettings, TheTabStripMarksAudiblePlayersOnly) {
    TempDir dir("media-tabs");
    MediaAudioSettings settings(settingsIn(dir));  // outlives the shell that reads it
    DetailFixture fixture("en-US");
    auto& shell = fixture.harness.shell();
    ui::previews::attachMediaPlayback(shell, settings);
    int changes = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(&shell, &AppShellState::documentTabAudioChanged, &listener, [&] { ++changes; });
    auto player = std::make_shared<MediaPlayerHandle>(makeTone(dir / "tone.wav"));
    settings.registerPlayer(player, "item-1");
    ASSERT_TRUE(settings.isMuted());
    player->player().play();
    ASSERT_TRUE(waitUntil([&] { return settings.activeItemIDs() == std::set<std::string>{"item-1"}; }));
    auto& tabs = *shell.documentTabRequests;
    EXPECT_TRUE(tabs.audibleItemIDs().empty());
    EXPECT_EQ(changes, 0);
    settings.toggleMute();
    ASSERT_TRUE(waitUntil([&] { return changes == 1; }));
    EXPECT_EQ(tabs.audibleItemIDs(), std::set<std::string>{"item-1"});
    settings.pauseAll();
    ASSERT_TRUE(waitUntil([&] { return changes == 2; }));
    EXPECT_TRUE(tabs.audibleItemIDs().empty());
    settings.releasePlayers("item-1");
}

// MARK: Audio preview

TEST(AudioPreview, PlaysAtOnceSpaceTogglesAndTheSliderMutes) {
    TempDir dir("audio-preview");
    MediaAudioSettings settings(settingsIn(dir));
    bool readingAloud = true;
    int stops = 0;
    settings.readAloudIsActive = [&] { return readingAloud; };
    settings.stopReadAloud = [&] {
        ++stops;
        readingAloud = false;
    };
    const auto tone = makeTone(dir / "tone.wav", 6);
    // Reading aloud is active: opening does not start; play stops reading aloud and starts.
    auto playback = std::make_shared<AudioPlaybackController>(tone, "audio-item", settings);
    EXPECT_FALSE(playback->isPlaying());
    PreviewHost host({760, 520});
    auto* preview = host.hold(new AudioPreview(playback));
    auto* playButton = findIn<QAbstractButton>(preview, "audio.playPause");
    ASSERT_TRUE(playButton);
    EXPECT_EQ(playButton->accessibleName(), QStringLiteral("Play"));
    UiHarness::click(playButton);
    EXPECT_EQ(stops, 1);
    ASSERT_TRUE(waitUntil([&] { return playback->isPlaying() && playback->duration() > 5; }));
    EXPECT_EQ(playButton->accessibleName(), QStringLiteral("Pause"));

    // Space toggles; with Control, Alt or Meta it does not; Shift+Space does.
    preview->setFocus();
    for (const auto& [modifiers, toggles] :
         {std::pair{Qt::KeyboardModifiers(Qt::ControlModifier), false}, {Qt::KeyboardModifiers(Qt::AltModifier), false},
          {Qt::KeyboardModifiers(Qt::MetaModifier), false}, {Qt::KeyboardModifiers(Qt::NoModifier), true},
          {Qt::KeyboardModifiers(Qt::ShiftModifier), true}}) {
        const bool before = playback->isPlaying();
        QTest::keyClick(preview, Qt::Key_Space, modifiers);
        EXPECT_EQ(playback->isPlaying(), toggles ? !before : before) << int(modifiers);
    }
    // The mute button reads "unmute" while muted; the volume slider shows 0 then.
    auto* mute = findIn<QAbstractButton>(preview, "audio.mute");
    ASSERT_TRUE(mute);
    EXPECT_TRUE(settings.isMuted());
    EXPECT_EQ(mute->accessibleName(), QStringLiteral("Unmute"));
    UiHarness::click(mute);
    EXPECT_FALSE(settings.isMuted());
    EXPECT_EQ(mute->accessibleName(), QStringLiteral("Mute"));
    grabPreview(host.window(), "previews", "audio-en-light");

    // Stopping silences and unregisters; the controller does nothing afterwards.
    playback->stop();
    EXPECT_FALSE(playback->isPlaying());
    EXPECT_FALSE(settings.isRegistered(playback->handle().get()));
    playback->togglePlayback();
    EXPECT_FALSE(playback->isPlaying());
}

// The sliders act while they are dragged (the volume as it moves, the position as it is pulled), play resets
// reading aloud whatever its state, and the two times are as wide as their texts in the monospaced face.
// The audio page's artwork and control bar, and a button under the pointer, are drawn on continuous corners.
TEST(AudioPreview, TheArtworkTheBarAndAHoveredButtonHaveContinuousCorners) {
    TempDir dir("audio-corners");
    MediaAudioSettings settings(settingsIn(dir));
    auto playback = std::make_shared<AudioPlaybackController>(makeTone(dir / "tone.wav", 1), "audio-item", settings);
    PreviewHost host({760, 520});
    auto* preview = host.hold(new AudioPreview(playback));
    auto* playButton = findIn<QAbstractButton>(preview, "audio.playPause");
    ASSERT_TRUE(playButton);
    playButton->setAttribute(Qt::WA_UnderMouse, true);
    const QColor barFill = ui::palette::withOpacity(ui::palette::themePanelSurfaceColor(), 0.85);
    const QColor hoverFill = ui::palette::withOpacity(ui::palette::primaryText(), 0.1);
    struct Case {
        const char* name;
        QWidget* widget;
        std::function<bool(const test::PaintedPaths::Painted&)> picks;
        double radius;
    };
    const Case cases[] = {
        {"artwork", preview, [](const auto& p) { return p.path.boundingRect().size() == QSizeF(240, 240); }, 16},
        {"control bar", preview, [&](const auto& p) { return p.fill == barFill; }, 10},
        {"hovered button", playButton, [&](const auto& p) { return p.fill == hoverFill; }, 7},
    };
    for (const Case& c : cases) {
        test::PaintedPaths paths(c.widget->size());
        c.widget->render(&paths, QPoint(), QRegion(), QWidget::RenderFlags());
        int found = 0;
        for (const auto& p : paths.painted()) {
            if (!p.filled || !c.picks(p)) continue;
            ++found;
            EXPECT_TRUE(test::PaintedPaths::sameOutline(p.path, ui::continuousRoundedRect(p.path.boundingRect(), c.radius))) << c.name;
        }
        EXPECT_EQ(found, 1) << c.name;
    }
}

TEST(AudioPreview, SlidersActWhileDraggedAndPlayAlwaysStopsReadingAloud) {
    TempDir dir("audio-drag");
    MediaAudioSettings settings(settingsIn(dir));
    int stops = 0;
    settings.readAloudIsActive = [] { return false; };
    settings.stopReadAloud = [&] { ++stops; };
    auto playback = std::make_shared<AudioPlaybackController>(makeTone(dir / "tone.wav", 8), "audio-item", settings);
    PreviewHost host({760, 520});
    auto* preview = host.hold(new AudioPreview(playback));
    ASSERT_TRUE(waitUntil([&] { return playback->isPlaying() && playback->duration() > 7; }));
    EXPECT_EQ(stops, 0);  // opening never stops reading aloud when it is not active
    playback->togglePlayback();
    ASSERT_FALSE(playback->isPlaying());
    playback->togglePlayback();  // an idle reader is reset too
    EXPECT_EQ(stops, 1);

    auto* volume = findIn(preview, "audio.volume");
    ASSERT_TRUE(volume);
    const int y = volume->height() / 2;
    QTest::mousePress(volume, Qt::LeftButton, {}, QPoint(volume->width() / 2, y));
    EXPECT_NEAR(settings.volume(), 0.5f, 0.02f);
    EXPECT_FALSE(settings.isMuted());
    QTest::mouseMove(volume, QPoint(0, y));
    EXPECT_TRUE(settings.isMuted());  // at 0: muted, the volume kept
    EXPECT_NEAR(settings.volume(), 0.5f, 0.02f);
    QTest::mouseMove(volume, QPoint(volume->width() * 3 / 4, y));
    EXPECT_NEAR(settings.volume(), 0.75f, 0.02f);
    EXPECT_FALSE(settings.isMuted());
    QTest::mouseRelease(volume, Qt::LeftButton, {}, QPoint(volume->width() * 3 / 4, y));
    EXPECT_NEAR(settings.volume(), 0.75f, 0.02f);

    auto* position = findIn(preview, "audio.seek");
    ASSERT_TRUE(position && position->isEnabled());
    QTest::mousePress(position, Qt::LeftButton, {}, QPoint(position->width() / 2, y));
    QTest::mouseMove(position, QPoint(position->width() * 3 / 4, y));
    // Pulled to three quarters: the player is there before the button goes up.
    ASSERT_TRUE(waitUntil([&] { return std::fabs(playback->currentTime() - playback->duration() * 0.75) < 0.5; }));
    QTest::mouseRelease(position, Qt::LeftButton, {}, QPoint(position->width() * 3 / 4, y));

    auto* elapsed = findIn(preview, "audio.elapsed");
    auto* length = findIn(preview, "audio.duration");
    ASSERT_TRUE(elapsed && length);
    EXPECT_TRUE(QFontInfo(elapsed->font()).fixedPitch());
    const QFontMetricsF metrics(elapsed->font());
    EXPECT_EQ(elapsed->width(), static_cast<int>(std::ceil(metrics.horizontalAdvance(QStringLiteral("00:00")))));
    EXPECT_EQ(position->geometry().left() - (elapsed->geometry().right() + 1), 12);
    EXPECT_EQ(length->geometry().left() - (position->geometry().right() + 1), 12);
    playback->stop();
}

// The clip repeats at its end: the player starts again from the beginning and the controller still reads
// playing, at every end.
TEST(AudioPreview, TheClipRepeatsAtItsEndAndKeepsPlaying) {
    TempDir dir("audio-loop");
    MediaAudioSettings settings(settingsIn(dir));
    settings.readAloudIsActive = [] { return false; };
    auto playback = std::make_shared<AudioPlaybackController>(makeTone(dir / "tone.wav", 3), "audio-item", settings);
    ASSERT_TRUE(waitUntil([&] { return playback->isPlaying() && playback->duration() > 2; }));
    QMediaPlayer& player = playback->handle()->player();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        bool nearTheEnd = false, stopped = false;
        QObject watcher;  // the flags are watched only while this lives
        QObject::connect(&player, &QMediaPlayer::positionChanged, &watcher, [&](qint64 at) {
            if (at >= 2'600) nearTheEnd = true;
        });
        QObject::connect(playback.get(), &AudioPlaybackController::changed, &watcher, [&] {
            if (!playback->isPlaying()) stopped = true;
        });
        playback->seek(2.5);
        ASSERT_TRUE(waitUntil([&] { return nearTheEnd; }));
        // Past the end it is at the beginning again, still playing.
        ASSERT_TRUE(waitUntil([&] { return player.position() < 1'500 && playback->currentTime() < 1.5; }));
        EXPECT_FALSE(stopped);  // the controller never read as stopped on the way round
        EXPECT_EQ(player.playbackState(), QMediaPlayer::PlayingState);
        EXPECT_TRUE(playback->isPlaying());
    }
    playback->stop();
}

// A language switch while the audio page is shown renames its parts in the new language.
TEST(AudioPreview, ItsNamesFollowALanguageSwitch) {
    TempDir dir("audio-language");
    MediaAudioSettings settings(settingsIn(dir));
    auto playback = std::make_shared<AudioPlaybackController>(makeTone(dir / "tone.wav", 2), "audio-item", settings);
    auto& store = *platform::SettingsStore::standard();
    const auto before = store.string("appLanguage");
    store.set("appLanguage", "en-US");
    PreviewHost host({760, 520});
    auto* preview = host.hold(new AudioPreview(playback));
    EXPECT_EQ(preview->accessibleName(), QStringLiteral("Audio file"));
    store.set("appLanguage", "zh-Hans-CN");
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(preview->window(), &change);
    EXPECT_EQ(preview->accessibleName(), QStringLiteral("音频文件"));
    EXPECT_EQ(findIn<QWidget>(preview, "audio.volume")->accessibleName(), QStringLiteral("音量"));
    EXPECT_EQ(findIn<QWidget>(preview, "audio.seek")->accessibleName(), QStringLiteral("播放进度"));
    EXPECT_EQ(findIn<QWidget>(preview, "audio.mute")->accessibleName(), QStringLiteral("打开声音"));
    playback->stop();
    if (before) store.set("appLanguage", *before);
    else store.remove("appLanguage");
}

TEST(AudioPreview, DetailPageKeepsItsControllerInTheTab) {
    for (const auto& [language, appearance] :
         {std::pair{std::string("zh-Hans-CN"), ui::ThemeAppearance::dark}, {std::string("en-US"), ui::ThemeAppearance::dark},
          {std::string("zh-Hans-CN"), ui::ThemeAppearance::light}}) {
        DetailFixture fixture(language);
        ui::previews::registerPreviewers();
        fixture.harness.setAppearance(appearance);
        TempDir dir("audio-detail");
        std::ifstream tone(makeTone(dir / "tone.wav", 3), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(tone)), std::istreambuf_iterator<char>());
        const auto item = fixture.importFile("一段很长很长的录音文件名称 long recording name.wav", bytes);
        QWidget* detail = fixture.open(item);
        ASSERT_TRUE(detail);
        auto* preview = findIn<AudioPreview>(detail, "audio.preview");
        ASSERT_TRUE(preview);
        auto& shell = fixture.harness.shell();
        const auto resources = shell.documentTabResources(item.id, *shell.detailFileURL());
        ASSERT_TRUE(resources->audioPlayback);
        EXPECT_EQ(resources->audioPlayback.get(), static_cast<void*>(&preview->playback()));
        ASSERT_TRUE(waitUntil([&] { return preview->playback().duration() > 2; }));
        const std::string look = appearance == ui::ThemeAppearance::dark ? "dark" : "light";
        fixture.harness.grab("previews", "audio-detail-" + language + "-" + look);
        // Dropping the tab's resources stops the sound.
        resources->stopAudio();
        EXPECT_FALSE(preview->playback().isPlaying());
    }
}

// MARK: Video container

class VideoContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_ = std::make_unique<MediaAudioSettings>(settingsIn(dir_));
    }
    std::shared_ptr<MediaPlayerHandle> openVideo(const std::string& name, int seconds) {
        auto handle = std::make_shared<MediaPlayerHandle>(makeVideo(dir_ / name, seconds));
        settings_->registerPlayer(handle, name);
        return handle;
    }
    VideoPlayerContainer* show(const std::shared_ptr<MediaPlayerHandle>& handle, QSize size = {800, 600}) {
        host_ = std::make_unique<PreviewHost>(size);
        auto* container = host_->hold(new VideoPlayerContainer());
        container->attachPlayer(handle);
        EXPECT_TRUE(waitUntil([&] { return container->playbackControls().duration() > 0; }));
        return container;
    }
    TempDir dir_{"video-container"};
    std::unique_ptr<MediaAudioSettings> settings_;
    std::unique_ptr<PreviewHost> host_;
};

TEST_F(VideoContainerTest, DeliversFramesAndKeyboardSeeksAddUp) {
    auto handle = openVideo("thirty.mp4", 30);
    auto* container = show(handle);
    handle->player().play();
    ASSERT_TRUE(waitUntil([&] { return container->frameView()->framesShown() > 3; }));
    // The picture is fitted at the video's ratio, centred, on the shadow card.
    EXPECT_NEAR(container->videoRect().width() / container->videoRect().height(), 320.0 / 240.0, 0.01);
    auto* card = findIn<ui::previews::PreviewContentShadow>(container, "preview.contentShadow");
    ASSERT_TRUE(card && card->isVisible());
    EXPECT_EQ(card->contentRect(), container->videoRect());
    handle->player().pause();
    handle->player().setPosition(0);
    ASSERT_TRUE(waitUntil([&] { return handle->player().position() < 100; }));
    container->setFocus();
    for (int press = 0; press < 3; ++press) QTest::keyClick(container, Qt::Key_Right);
    EXPECT_DOUBLE_EQ(container->lastSeekTarget(), 15.0);
    ASSERT_TRUE(waitUntil([&] { return std::llabs(handle->player().position() - 15'000) < 200; }));
    EXPECT_TRUE(container->isStatusVisible());
    EXPECT_EQ(container->statusTitle(), QStringLiteral("00:15 / 00:30"));
    // Left at 3 s goes to 0; Up raises the volume and shows it.
    handle->player().setPosition(3'000);
    ASSERT_TRUE(waitUntil([&] { return std::llabs(handle->player().position() - 3'000) < 200; }));
    QTest::qWait(800);  // a new burst starts from the player's position
    QTest::keyClick(container, Qt::Key_Left);
    EXPECT_DOUBLE_EQ(container->lastSeekTarget(), 0.0);
    handle->output().setVolume(0.5f);
    QTest::keyClick(container, Qt::Key_Up);
    EXPECT_NEAR(handle->output().volume(), 0.6f, 1e-5);
    EXPECT_EQ(container->statusTitle(), QStringLiteral("Volume 60%"));
    // Keys with Control, Alt or Meta are the system's.
    const double target = container->lastSeekTarget();
    for (const auto modifier : {Qt::ControlModifier, Qt::AltModifier, Qt::MetaModifier}) {
        QTest::keyClick(container, Qt::Key_Right, modifier);
        EXPECT_DOUBLE_EQ(container->lastSeekTarget(), target) << int(modifier);
    }
    // Right 2 s before the end goes to the end.
    handle->player().setPosition(28'000);
    ASSERT_TRUE(waitUntil([&] { return std::llabs(handle->player().position() - 28'000) < 200; }));
    QTest::qWait(800);  // a new burst
    QTest::keyClick(container, Qt::Key_Right);
    EXPECT_DOUBLE_EQ(container->lastSeekTarget(), handle->player().duration() / 1000.0);
    // Space plays; at the end it starts again from 0.
    QTest::keyClick(container, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return handle->isPlaying(); }));
    QTest::keyClick(container, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return !handle->isPlaying(); }));
    handle->player().setPosition(30'000);
    ASSERT_TRUE(waitUntil([&] { return handle->player().position() >= 29'900 || handle->player().mediaStatus() == QMediaPlayer::EndOfMedia; }));
    container->togglePlayback();
    ASSERT_TRUE(waitUntil([&] { return handle->isPlaying() && handle->player().position() < 5'000; }));
    handle->player().pause();
    // A seek past the end goes to the end, and the bar's model shows it at once.
    auto& controls = container->playbackControls();
    controls.seek(1e9);
    EXPECT_DOUBLE_EQ(controls.currentTime(), controls.duration());
    EXPECT_NEAR(controls.duration(), 30.0, 0.1);
}

// Space right after an arrow seek: a seek begun while playing that finds the video paused keeps it paused (the
// next Space plays); a seek begun while paused plays at the first Space.
TEST_F(VideoContainerTest, SpaceRightAfterAnArrowSeekFollowsWhetherTheSeekBeganPlaying) {
    struct Case {
        const char* name;
        bool playingAtSeek;
        bool playsAfterSpace;
    };
    const Case cases[] = {{"playing.mp4", true, false}, {"paused.mp4", false, true}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto handle = openVideo(each.name, 30);
        auto* container = show(handle);  // a fresh view: no earlier burst of seeks
        container->setFocus();
        handle->player().setPosition(2'000);
        ASSERT_TRUE(waitUntil([&] { return std::llabs(handle->player().position() - 2'000) < 200; }));
        if (each.playingAtSeek) {
            handle->player().play();
            ASSERT_TRUE(waitUntil([&] { return handle->isPlaying(); }));
        }
        QTest::keyClick(container, Qt::Key_Right);
        handle->player().pause();  // where the seek has left the video paused
        ASSERT_FALSE(handle->isPlaying());
        QTest::keyClick(container, Qt::Key_Space);
        if (!each.playsAfterSpace) {
            EXPECT_FALSE(handle->isPlaying());
            QTest::keyClick(container, Qt::Key_Space);
        }
        EXPECT_TRUE(waitUntil([&] { return handle->isPlaying(); }));
        handle->player().pause();
    }
}

// Play on a video that stands within a hundredth of its length of the end (a tenth of a second at most)
// starts it again from the beginning; further from the end it plays on from where it stands.
TEST_F(VideoContainerTest, PlayNearTheEndRestartsOnlyWithinTheTolerance) {
    const struct {
        const char* name;
        int seconds;
        qint64 beforeEnd;  // milliseconds
        bool restarts;
    } cases[] = {
        {"five-far.mp4", 5, 80, false},
        {"five-near.mp4", 5, 30, true},
        {"twenty-near.mp4", 20, 80, true},
    };
    for (const auto& c : cases) {
        auto handle = openVideo(c.name, c.seconds);
        auto* container = show(handle);
        const qint64 duration = handle->player().duration();
        const qint64 at = duration - c.beforeEnd;
        handle->player().setPosition(at);
        ASSERT_TRUE(waitUntil([&] { return handle->player().position() == at; })) << c.name;
        container->togglePlayback();
        ASSERT_TRUE(waitUntil([&] {
            return handle->player().mediaStatus() == QMediaPlayer::EndOfMedia ||
                   (handle->isPlaying() && handle->player().position() < 1'000);
        })) << c.name;
        EXPECT_EQ(handle->player().mediaStatus() != QMediaPlayer::EndOfMedia, c.restarts) << c.name;
        handle->player().pause();
    }
}

TEST_F(VideoContainerTest, TheBarsTimeIsPublishedOnlyWhenItMovedMoreThanFourHundredthsOfASecond) {
    auto handle = openVideo("threshold.mp4", 6);
    ui::previews::VideoPlaybackControls controls;
    controls.attach(handle);
    ASSERT_TRUE(waitUntil([&] { return controls.duration() > 0; }));
    const auto settleAt = [&](qint64 milliseconds) {
        handle->player().setPosition(milliseconds);
        return waitUntil([&] { return handle->player().position() == milliseconds; });
    };
    ASSERT_TRUE(settleAt(2'000));
    controls.refresh();
    ASSERT_DOUBLE_EQ(controls.currentTime(), 2.0);
    int published = 0;
    QObject::connect(&controls, &ui::previews::VideoPlaybackControls::changed, &controls, [&] { ++published; });
    // 0.03 s later the bar keeps its time and hears nothing; 0.05 s from the published time it moves.
    ASSERT_TRUE(settleAt(2'030));
    controls.refresh();
    EXPECT_EQ(published, 0);
    EXPECT_DOUBLE_EQ(controls.currentTime(), 2.0);
    ASSERT_TRUE(settleAt(2'050));
    controls.refresh();
    EXPECT_EQ(published, 1);
    EXPECT_DOUBLE_EQ(controls.currentTime(), 2.05);
}

TEST_F(VideoContainerTest, ThePointerEnteringRevealsTheChromeAndHidingTheViewTakesItAway) {
    auto handle = openVideo("enter.mp4", 4);
    auto* container = show(handle);
    ASSERT_FALSE(container->isChromeVisible());
    const QPointF centre = container->videoRect().center();
    QEnterEvent enter(centre, container->mapTo(container->window(), centre), container->mapToGlobal(centre));
    QApplication::sendEvent(container, &enter);
    EXPECT_TRUE(container->isChromeVisible()) << "entering over the picture shows the controls";
    container->hide();
    EXPECT_FALSE(container->isChromeVisible()) << "a hidden player keeps no controls up";
}

// Until its first frame the picture fills the view with no card; then it is fitted, with the card behind it.
// The bar is the picture's width less 24, kept between 180 and 448, centred on the picture 16 above its
// bottom; a pointer moving off the picture onto the black band beside it takes the controls away at once.
TEST_F(VideoContainerTest, TheBarFollowsThePicturesWidthAndTheBlackBandHidesTheControls) {
    auto handle = openVideo("band.mp4", 2);
    struct Row {
        QSize view;
        double pictureWidth;  // the 4:3 picture fitted into the view
        int barWidth;
    };
    const Row rows[] = {{{1000, 600}, 800, 448}, {{300, 600}, 300, 276}, {{100, 600}, 100, 180}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.view.width());
        auto* container = show(handle, row.view);
        auto* card = findIn<ui::previews::PreviewContentShadow>(container, "preview.contentShadow");
        ASSERT_TRUE(card);
        if (&row == rows) {
            // Before a first frame the picture's size is unknown: the whole view, and no card behind it.
            EXPECT_EQ(container->videoRect(), QRectF(container->rect()));
            EXPECT_TRUE(card->contentRect().isNull());
        }
        handle->player().play();  // the picture's size is known from its first frame
        ASSERT_TRUE(waitUntil([&] { return std::abs(container->videoRect().width() - row.pictureWidth) < 0.5; }))
            << container->videoRect().width();
        handle->player().pause();
        const QRectF picture = container->videoRect();
        EXPECT_EQ(card->contentRect(), picture);
        EXPECT_NEAR(picture.height(), row.pictureWidth * 3 / 4, 0.5);
        container->revealChrome(picture.center().toPoint());
        ASSERT_TRUE(container->isChromeVisible());
        auto* bar = container->findChild<QWidget*>(QStringLiteral("video.controls"));
        ASSERT_TRUE(bar && bar->isVisible());
        EXPECT_EQ(bar->width(), row.barWidth);
        EXPECT_NEAR(QRectF(bar->geometry()).center().x(), picture.center().x(), 1);
        EXPECT_NEAR(bar->geometry().bottom() + 1, picture.bottom() - 16, 1);
        if (picture.left() < 10) continue;
        const QPointF band(picture.left() / 2, picture.center().y());
        QMouseEvent move(QEvent::MouseMove, band, container->mapToGlobal(band), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(container, &move);
        EXPECT_FALSE(container->isChromeVisible());
        EXPECT_FALSE(bar->isVisible());
    }
}

// The mode switch shows with the controls only when it has an action: at least 90 wide and 36 high, centred on
// the picture, 16 below its top in the window and 54 below it in player mode.
TEST_F(VideoContainerTest, TheModeSwitchShowsWithTheControlsOnlyWhenItHasAnAction) {
    auto handle = openVideo("mode.mp4", 2);
    auto* container = show(handle);
    auto* mode = container->findChild<QWidget*>(QStringLiteral("video.mode"));
    ASSERT_TRUE(mode);
    struct Row {
        const char* name;
        bool playerMode;
        bool withAction;
        double below;  // the switch's distance from the picture's top
    };
    const Row rows[] = {
        {"in the window", false, true, 16}, {"in player mode", true, true, 54}, {"without an action", false, false, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::function<void()> action = row.withAction ? std::function<void()>([] {}) : nullptr;
        container->configureMode(row.playerMode, QStringLiteral("Switch"), action);
        container->revealChrome(container->videoRect().center().toPoint());
        ASSERT_TRUE(container->isChromeVisible());
        EXPECT_EQ(mode->isVisible(), row.withAction);
        if (!row.withAction) continue;
        const QRectF picture = container->videoRect();
        EXPECT_GE(mode->width(), 90);
        EXPECT_EQ(mode->height(), 36);
        EXPECT_NEAR(QRectF(mode->geometry()).center().x(), picture.center().x(), 1);
        EXPECT_NEAR(mode->geometry().top(), picture.top() + row.below, 1);
    }
}

TEST_F(VideoContainerTest, KeysSentToItsWindowOrItsOwnButtonsAreThePlayers) {
    auto handle = openVideo("keys.mp4", 30);
    auto* container = show(handle);
    handle->player().pause();
    container->revealChrome(container->videoRect().center().toPoint());
    QAbstractButton* ownButton = nullptr;
    for (QAbstractButton* button : container->findChildren<QAbstractButton*>())
        if (button->isVisible()) ownButton = button;
    ASSERT_TRUE(ownButton);
    auto* elsewhere = new QLineEdit(QStringLiteral("abc"), host_->window());  // a text field outside the player
    elsewhere->show();
    elsewhere->setCursorPosition(0);
    struct Case {
        const char* name;
        QWidget* receiver;
        bool seeks;
    };
    const Case cases[] = {{"the window, no focus widget", host_->window(), true},
                          {"a button of the player", ownButton, true},
                          {"a text field elsewhere", elsewhere, false}};
    double target = 0;
    for (const Case& c : cases) {
        QTest::keyClick(c.receiver, Qt::Key_Right);
        if (c.seeks) target += 5;
        EXPECT_DOUBLE_EQ(std::max(container->lastSeekTarget(), 0.0), target) << c.name;
    }
    EXPECT_EQ(elsewhere->cursorPosition(), 1) << "the text field kept its arrow key";
    // Hidden, the player hears nothing more.
    container->hide();
    QTest::keyClick(host_->window(), Qt::Key_Right);
    EXPECT_DOUBLE_EQ(container->lastSeekTarget(), target);
}

// The bar's button row: the spacers on both sides of back/play/forward share the free width, so that group
// sits midway between the volume slider and the speed menu; both rows are centred in the bar's height.
TEST_F(VideoContainerTest, TheControlBarSharesItsFreeWidthBetweenTheMiddleButtons) {
    auto handle = openVideo("bar.mp4", 2);
    auto* container = show(handle);
    container->revealChrome(container->videoRect().center().toPoint());
    const auto frameOf = [&](const char* name) {
        auto* child = container->findChild<QWidget*>(QString::fromLatin1(name));
        EXPECT_TRUE(child) << name;
        return child ? child->geometry() : QRect();
    };
    const QRect bar = frameOf("video.controls");
    ASSERT_EQ(bar.width(), 448);
    const QRect mute = frameOf("video.mute"), volume = frameOf("video.volume"), back = frameOf("video.back");
    const QRect forward = frameOf("video.forward"), speed = frameOf("video.speed"), full = frameOf("video.fullScreen");
    const QRect elapsed = frameOf("video.elapsed");
    EXPECT_EQ(mute.left(), 12);
    EXPECT_EQ(full.right() + 1, bar.width() - 12);
    EXPECT_EQ(back.left() - (volume.right() + 1), speed.left() - (forward.right() + 1));
    EXPECT_EQ(speed.left() + speed.width() + 11, full.left());
    EXPECT_EQ(mute.top(), bar.height() - (elapsed.bottom() + 1));
}

// Over the video the bar, the mode switch and the hover fills have continuous corners, and the bar's symbols are
// drawn at semibold weight (the set's stroke heavier), white 0.78 at rest.
TEST_F(VideoContainerTest, TheBarAndTheModeSwitchHaveContinuousCornersAndSemiboldSymbols) {
    auto handle = openVideo("look.mp4", 2);
    auto* container = show(handle);
    container->configureMode(true, QStringLiteral("Mode"), [] {});
    container->revealChrome(container->videoRect().center().toPoint());
    QWidget* bar = container->findChild<QWidget*>(QStringLiteral("video.controls"));
    QWidget* mode = container->findChild<QWidget*>(QStringLiteral("video.mode"));
    ASSERT_TRUE(bar && mode);
    struct Shape {
        QWidget* widget;
        QRectF body;
        double radius;
    };
    for (const Shape& shape : {Shape{bar, QRectF(bar->rect()), 12}, Shape{mode, QRectF(mode->rect()), 12}}) {
        SCOPED_TRACE(shape.widget->objectName().toStdString());
        test::PaintedPaths paths(shape.widget->size());
        shape.widget->render(&paths, QPoint(), QRegion(), QWidget::RenderFlags());
        const auto found = paths.paintedWithin(shape.body);
        ASSERT_FALSE(found.empty());
        for (const auto& painted : found)
            EXPECT_TRUE(test::PaintedPaths::sameOutline(painted.path, ui::continuousRoundedRect(shape.body, shape.radius)));
    }
    QWidget* back = container->findChild<QWidget*>(QStringLiteral("video.back"));
    ASSERT_TRUE(back);
    QImage drawn(back->size(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    back->render(&drawn, QPoint(), QRegion(), QWidget::RenderFlags());
    QImage expected(back->size(), QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::transparent);
    {
        QPainter painter(&expected);
        painter.setRenderHint(QPainter::Antialiasing);
        ui::Symbols::paint(painter, QRectF(back->rect()), "backward.fill", 13, QColor::fromRgbF(0.78f, 0.78f, 0.78f), 2.6);
    }
    EXPECT_TRUE(drawn == expected);
}

// Under the bar lies a soft shadow, black at 14 %, blur 6, two points down, reaching past the bar's edges; it
// comes and goes with the bar.
TEST_F(VideoContainerTest, TheBarCastsASoftShadowBelowItself) {
    auto handle = openVideo("shade.mp4", 2);
    auto* container = show(handle);
    QWidget* bar = container->findChild<QWidget*>(QStringLiteral("video.controls"));
    QWidget* shadow = container->findChild<QWidget*>(QStringLiteral("video.controlsShadow"));
    ASSERT_TRUE(bar && shadow);
    container->revealChrome(container->videoRect().center().toPoint());
    ASSERT_TRUE(bar->isVisible());
    EXPECT_TRUE(shadow->isVisible());
    const QObjectList siblings = container->children();
    EXPECT_EQ(siblings.indexOf(shadow) + 1, siblings.indexOf(bar));  // just under the bar
    const int reach = ui::previews::previewShadowReach(6);
    EXPECT_EQ(shadow->geometry(), bar->geometry().adjusted(-reach, -reach, reach, reach).translated(0, 2));
    QImage drawn(shadow->size(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    shadow->render(&drawn, QPoint(), QRegion(), QWidget::RenderFlags());
    const auto alphaAt = [&](QPoint inContainer) { return qAlpha(drawn.pixel(inContainer - shadow->pos())); };
    const QPoint middle = bar->geometry().center();
    EXPECT_NEAR(alphaAt(middle), 0.14 * 255, 2);
    const int below = alphaAt(QPoint(middle.x(), bar->geometry().bottom() + 3));
    EXPECT_GT(below, 0);  // falls outside the bar
    EXPECT_LT(below, alphaAt(middle));  // and fades
    EXPECT_EQ(qAlpha(drawn.pixel(0, 0)), 0);
    container->hideChrome();
    EXPECT_FALSE(shadow->isVisible());
}

// The bar's back and forward buttons move 15 seconds and stop at the ends of the video.
TEST_F(VideoContainerTest, BackAndForwardStopAtTheEnds) {
    auto handle = openVideo("skips.mp4", 20);
    auto* container = show(handle);
    handle->player().pause();
    auto& controls = container->playbackControls();
    auto* back = findIn<QAbstractButton>(container, "video.back");
    auto* forward = findIn<QAbstractButton>(container, "video.forward");
    ASSERT_TRUE(back && forward);
    const struct {
        qint64 from;  // milliseconds
        QAbstractButton* button;
        double to;    // seconds; a negative value stands for the duration
    } cases[] = {{10'000, back, 0}, {16'000, back, 1}, {2'000, forward, 17}, {10'000, forward, -1}};
    for (const auto& c : cases) {
        handle->player().setPosition(c.from);
        ASSERT_TRUE(waitUntil([&] { return handle->player().position() == c.from; }));
        controls.refresh();
        c.button->click();
        const double to = c.to < 0 ? controls.duration() : c.to;
        EXPECT_NEAR(controls.currentTime(), to, 1e-6) << c.from << " " << c.button->objectName().toStdString();
        EXPECT_TRUE(waitUntil([&] { return std::llabs(handle->player().position() - std::llround(to * 1000)) < 100; }))
            << c.from << " " << c.button->objectName().toStdString();
    }
}

TEST_F(VideoContainerTest, TheBarsSlidersAndSpeedMenuActAsTheUserMeansThem) {
    auto handle = openVideo("twenty.mp4", 20);
    auto* container = show(handle);
    handle->player().pause();
    container->revealChrome(container->videoRect().center().toPoint());
    ASSERT_TRUE(container->isChromeVisible());
    auto& controls = container->playbackControls();

    // Muted, the volume slider reads 0; a drag to three quarters unmutes at that volume.
    handle->output().setVolume(0.4f);
    handle->output().setMuted(true);
    controls.refresh();
    auto* volume = dynamic_cast<ui::previews::ThinMediaSlider*>(findIn(container, "video.volume"));
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->value(), 0.0);
    const int vy = volume->height() / 2;
    QTest::mousePress(volume, Qt::LeftButton, {}, QPoint(volume->width() / 4, vy));
    QTest::mouseMove(volume, QPoint(volume->width() * 3 / 4, vy));
    QTest::mouseRelease(volume, Qt::LeftButton, {}, QPoint(volume->width() * 3 / 4, vy));
    EXPECT_FALSE(handle->output().isMuted());
    EXPECT_NEAR(handle->output().volume(), 0.75f, 0.02f);
    EXPECT_NEAR(volume->value(), 0.75, 0.02);

    // The time slider: the knob follows the drag, the player stays until the button goes up.
    handle->player().setPosition(0);
    ASSERT_TRUE(waitUntil([&] { return handle->player().position() < 100; }));
    auto* timeline = dynamic_cast<ui::previews::ThinMediaSlider*>(findIn(container, "video.timeline"));
    ASSERT_TRUE(timeline);
    const int ty = timeline->height() / 2;
    const auto knobCentre = [&]() -> std::optional<double> {
        test::PaintedPaths paths(timeline->size());
        timeline->render(&paths, QPoint(), QRegion(), QWidget::RenderFlags());
        for (const auto& painted : paths.painted()) {
            const QRectF bounds = painted.path.boundingRect();
            if (painted.filled && bounds.width() == 8 && bounds.height() == 8) return bounds.center().x();
        }
        return std::nullopt;
    };
    QTest::mousePress(timeline, Qt::LeftButton, {}, QPoint(timeline->width() / 4, ty));
    QTest::mouseMove(timeline, QPoint(timeline->width() / 2, ty));
    QTest::qWait(300);
    EXPECT_TRUE(timeline->isDragging());
    EXPECT_LT(controls.currentTime(), 1.0);
    EXPECT_LT(handle->player().position(), 1'000);
    const auto knob = knobCentre();
    ASSERT_TRUE(knob);
    EXPECT_NEAR(*knob, timeline->width() / 2.0, 1.0);
    QTest::mouseRelease(timeline, Qt::LeftButton, {}, QPoint(timeline->width() / 2, ty));
    EXPECT_NEAR(controls.currentTime(), controls.duration() / 2, 0.2);
    ASSERT_TRUE(waitUntil([&] { return std::fabs(handle->player().position() / 1000.0 - controls.duration() / 2) < 0.5; }));

    // 1.5x chosen while paused: the label reads it at once and the next play runs at it.
    ASSERT_FALSE(handle->isPlaying());
    auto* speed = findIn<QAbstractButton>(container, "video.speed");
    ASSERT_TRUE(speed);
    bool chosen = false;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        for (QAction* action : menu->actions())
            if (action->text() == QStringLiteral("1.5×")) {
                action->trigger();
                chosen = true;
            }
        menu->close();
    });
    speed->click();
    ASSERT_TRUE(chosen);
    EXPECT_FALSE(handle->isPlaying());
    EXPECT_DOUBLE_EQ(controls.speed(), 1.5);
    container->togglePlayback();
    ASSERT_TRUE(waitUntil([&] { return handle->isPlaying(); }));
    EXPECT_DOUBLE_EQ(handle->player().playbackRate(), 1.5);
    EXPECT_DOUBLE_EQ(controls.speed(), 1.5);
    handle->player().pause();
}

TEST_F(VideoContainerTest, HoveringTheEndPreviewsTheLastQuarterSecondFrame) {
    auto handle = openVideo("ten.mp4", 10);
    auto* container = show(handle);
    // Hidden chrome: no preview.
    container->showTimelinePreview(10, QPoint(700, 500));
    EXPECT_FALSE(container->timelineFrameIndex());
    container->revealChrome(container->videoRect().center().toPoint());
    ASSERT_TRUE(container->isChromeVisible());
    auto* slider = findIn(container, "video.timeline");
    ASSERT_TRUE(slider);
    QTest::mouseMove(slider, QPoint(slider->width() - 1, slider->height() / 2));
    ASSERT_EQ(container->timelineFrameIndex(), std::optional<std::int64_t>(39));
    ASSERT_TRUE(waitUntil([&] { return container->timelineFrameCached(39); }));
    UiHarness::settle();
    QWidget* bubble = container->timelinePreview();
    EXPECT_TRUE(bubble->isVisible());
    EXPECT_GT(bubble->height(), 34);  // the frame above the time
    EXPECT_EQ(bubble->accessibleName().isEmpty(), true);
    {
        // The time sits on a black capsule at 0.72 with continuous corners.
        test::PaintedPaths paths(bubble->size());
        bubble->render(&paths, QPoint(), QRegion(), QWidget::RenderFlags());
        int capsules = 0;
        for (const auto& painted : paths.painted()) {
            if (!painted.filled || painted.fill != QColor(0, 0, 0, 184)) continue;
            ++capsules;
            const QRectF bounds = painted.path.boundingRect();
            EXPECT_EQ(bounds.height(), 18);
            EXPECT_TRUE(test::PaintedPaths::sameOutline(painted.path, ui::continuousRoundedRect(bounds, 9)));
        }
        EXPECT_EQ(capsules, 1);
    }
    grabPreview(host_->window(), "previews", "video-timeline-en-light");
    container->hideChrome();
    EXPECT_FALSE(bubble->isVisible());
    EXPECT_FALSE(container->timelineFrameIndex());
}

// Leaving the slider while its frame is still being made drops that frame; the next hover asks again.
TEST_F(VideoContainerTest, AFrameStillBeingMadeWhenThePreviewHidesIsNotKept) {
    auto handle = openVideo("late.mp4", 10);
    auto* container = show(handle);
    container->revealChrome(container->videoRect().center().toPoint());
    ASSERT_TRUE(container->isChromeVisible());
    auto* slider = findIn(container, "video.timeline");
    ASSERT_TRUE(slider);
    const QPoint anchor = slider->mapTo(container, QPoint(slider->width() / 2, 0));
    container->showTimelinePreview(5.0, anchor);
    ASSERT_EQ(container->timelineFrameIndex(), std::optional<std::int64_t>(20));
    ASSERT_FALSE(container->timelineFrameCached(20));
    container->hideTimelinePreview();  // the request is still on its worker: its answer comes through the loop
    ASSERT_TRUE(waitUntil([&] { return container->findChildren<QFutureWatcherBase*>().isEmpty(); }));
    EXPECT_FALSE(container->timelineFrameCached(20));
    container->showTimelinePreview(5.0, anchor);
    EXPECT_TRUE(waitUntil([&] { return container->timelineFrameCached(20); }));
}

// The frame preview's bubble: the frame fitted into at most 192 points and the room above the slider, with
// 8 points around it and the time below; only the time (84 × 34) where there is no room; at least 84 wide;
// kept inside the picture's rectangle at its edges.
TEST_F(VideoContainerTest, TheFramePreviewFitsItsBubbleToTheRoomAboveTheSlider) {
    struct Case {
        const char* name;
        QSize video, container;
        double at;  // where over the slider, as a share of its width
        QSize bubble;
        bool atLeftEdge;
    };
    const Case cases[] = {
        {"wide.mp4", {320, 240}, {900, 600}, 0.5, {192 + 16, 144 + 38}, false},
        {"low.mp4", {320, 240}, {900, 70}, 0.5, {84, 34}, false},           // no room above the bar: the time alone
        {"narrow.mp4", {40, 240}, {300, 600}, 0.5, {84, 192 + 38}, false},  // a 32-point frame in an 84-point bubble
        {"edge.mp4", {320, 240}, {500, 300}, 0.0, {192 + 16, 144 + 38}, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto handle = std::make_shared<MediaPlayerHandle>(makeVideo(dir_ / each.name, 2, each.video));
        settings_->registerPlayer(handle, each.name);
        auto* container = show(handle, each.container);
        handle->player().play();
        ASSERT_TRUE(waitUntil([&] { return container->frameView()->framesShown() > 0 && !container->videoRect().isEmpty() &&
                                           container->videoRect() != QRectF(container->rect()); }));
        handle->player().pause();
        container->revealChrome(container->videoRect().center().toPoint());
        auto* slider = findIn(container, "video.timeline");
        ASSERT_TRUE(slider);
        const QPoint anchor = slider->mapTo(container, QPoint(static_cast<int>(slider->width() * each.at), 0));
        container->showTimelinePreview(1.0, anchor);
        ASSERT_TRUE(waitUntil([&] { return container->timelineFrameCached(4); }));
        UiHarness::settle();
        const QRect bubble = container->timelinePreview()->geometry();
        EXPECT_EQ(bubble.size(), each.bubble);
        EXPECT_EQ(bubble.bottom() + 1, anchor.y() + 4);  // 8 points of its margin below the slider's top, less 4
        if (each.atLeftEdge) EXPECT_EQ(bubble.left(), static_cast<int>(container->videoRect().left()));
        else EXPECT_NEAR(bubble.center().x(), anchor.x(), 1);
        grabPreview(host_->window(), "previews", std::string("video-timeline-") + each.name);
        container->hideTimelinePreview();
        settings_->releasePlayers(each.name);
    }
}

TEST_F(VideoContainerTest, FullScreenAndEscapeKeepThePosition) {
    auto handle = openVideo("全屏 full.mp4", 10);
    auto* container = show(handle);
    handle->player().setPosition(4'000);
    ASSERT_TRUE(waitUntil([&] { return std::llabs(handle->player().position() - 4'000) < 200; }));
    auto& presenter = VideoFullScreenPresenter::shared();
    presenter.toggle(container);
    VideoPlayerContainer* full = presenter.fullScreenContainer();
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->isFullScreen());
    EXPECT_EQ(full->player(), handle);
    EXPECT_FALSE(container->player());
    // A second video cannot go full screen meanwhile.
    auto other = openVideo("other.mp4", 2);
    PreviewHost otherHost;
    auto* second = otherHost.hold(new VideoPlayerContainer());
    second->attachPlayer(other);
    presenter.toggle(second);
    EXPECT_EQ(presenter.fullScreenContainer(), full);
    full->setFocus();
    QTest::keyClick(full, Qt::Key_Escape);
    EXPECT_FALSE(presenter.fullScreenContainer());
    EXPECT_EQ(container->player(), handle);
    EXPECT_NEAR(static_cast<double>(handle->player().position()), 4'000, 200);
    EXPECT_FALSE(handle->isPlaying());
}

// The view a video went full screen from goes away (its tab dropped or its file replaced): full screen ends
// with it, and the player, which belongs to the tab, keeps playing.
TEST_F(VideoContainerTest, FullScreenEndsWhenTheViewItCameFromGoes) {
    auto handle = openVideo("gone.mp4", 10);
    auto* container = show(handle);
    handle->player().play();
    ASSERT_TRUE(waitUntil([&] { return handle->isPlaying(); }));
    auto& presenter = VideoFullScreenPresenter::shared();
    presenter.toggle(container);
    QPointer<VideoPlayerContainer> full = presenter.fullScreenContainer();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->screen(), host_->window()->screen());
    delete container;
    EXPECT_FALSE(presenter.fullScreenContainer());
    ASSERT_TRUE(waitUntil([&] { return !full; }));
    EXPECT_TRUE(handle->isPlaying());
    EXPECT_EQ(handle->player().videoSink(), nullptr);
    handle->player().pause();
}

TEST_F(VideoContainerTest, ADoubleClickGoesFullScreenAndBackAndOnlyASingleClickOnThePicturePlays) {
    auto handle = openVideo("clicks.mp4", 6);
    auto* container = show(handle, {900, 500});  // wider than the video: black bands left and right
    handle->player().play();
    ASSERT_TRUE(waitUntil([&] { return container->frameView()->framesShown() > 0 && container->videoRect().left() > 20; }));
    handle->player().pause();
    handle->player().setPosition(0);
    ASSERT_TRUE(waitUntil([&] { return !handle->isPlaying(); }));
    auto& presenter = VideoFullScreenPresenter::shared();
    const QPoint middle = container->frameView()->rect().center();
    QTest::mouseDClick(container->frameView(), Qt::LeftButton, {}, middle);
    VideoPlayerContainer* full = presenter.fullScreenContainer();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->player(), handle);
    QTest::qWait(QApplication::doubleClickInterval() + 200);
    EXPECT_FALSE(handle->isPlaying());  // the double click did not also count as a click
    UiHarness::settle();
    QTest::mouseDClick(full->frameView(), Qt::LeftButton, {}, full->frameView()->rect().center());
    EXPECT_FALSE(presenter.fullScreenContainer());
    EXPECT_EQ(container->player(), handle);
    QTest::qWait(QApplication::doubleClickInterval() + 200);
    EXPECT_FALSE(handle->isPlaying());
    // A click on a black band does nothing; a click on the picture plays once the double-click time is over.
    ASSERT_GT(container->videoRect().left(), 20);
    QTest::mouseClick(container, Qt::LeftButton, {}, QPoint(10, container->height() / 2));
    QTest::qWait(QApplication::doubleClickInterval() + 200);
    EXPECT_FALSE(handle->isPlaying());
    QTest::mouseClick(container->frameView(), Qt::LeftButton, {}, middle);
    ASSERT_TRUE(waitUntil([&] { return handle->isPlaying(); }));
    handle->player().pause();
}

// In player mode a press that moves 3 points or more (straight distance) drags the window and plays nothing; less
// is still a click.
TEST_F(VideoContainerTest, APressMovedThreePointsDragsTheWindowInPlayerModeAndIsNoClick) {
    auto handle = openVideo("drag.mp4", 6);
    auto* container = show(handle);
    container->configureMode(true, QStringLiteral("drag.mp4"), [] {});
    handle->player().play();
    ASSERT_TRUE(waitUntil([&] { return container->frameView()->framesShown() > 0; }));
    handle->player().pause();
    ASSERT_TRUE(waitUntil([&] { return !handle->isPlaying(); }));
    struct Case {
        QPoint moved;
        bool plays;
    };
    for (const Case c : {Case{{2, 0}, true}, Case{{2, 2}, true}, Case{{0, 3}, false}, Case{{-2, 3}, false}}) {
        QWidget* picture = container->frameView();
        const QPoint from = picture->rect().center();
        QTest::mousePress(picture, Qt::LeftButton, {}, from);
        QMouseEvent move(QEvent::MouseMove, QPointF(from + c.moved), picture->mapToGlobal(QPointF(from + c.moved)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(picture, &move);
        QTest::mouseRelease(picture, Qt::LeftButton, {}, from + c.moved);
        QTest::qWait(QApplication::doubleClickInterval() + 200);
        EXPECT_EQ(handle->isPlaying(), c.plays) << c.moved.x() << "," << c.moved.y();
        handle->player().pause();
        ASSERT_TRUE(waitUntil([&] { return !handle->isPlaying(); }));
    }
}

// Letting the player go ends what the view was doing with it: the click waiting for a double click, the status
// bubble and the keyboard seeks. Taken up again at once, the player neither starts from that click nor adds a
// press to the earlier target.
TEST_F(VideoContainerTest, ReleasingThePlayerCancelsItsClickBubbleAndSeeks) {
    auto handle = openVideo("release.mp4", 30);
    auto* container = show(handle);
    handle->player().play();
    ASSERT_TRUE(waitUntil([&] { return container->frameView()->framesShown() > 0; }));
    handle->player().pause();
    ASSERT_TRUE(waitUntil([&] { return !handle->isPlaying(); }));
    container->setFocus();
    QTest::keyClick(container, Qt::Key_Right);
    ASSERT_GE(container->lastSeekTarget(), 0.0);
    ASSERT_TRUE(container->isStatusVisible());
    QTest::mouseClick(container->frameView(), Qt::LeftButton, {}, container->frameView()->rect().center());
    container->attachPlayer(nullptr);
    EXPECT_FALSE(container->isStatusVisible());
    EXPECT_EQ(container->lastSeekTarget(), -1.0);
    container->attachPlayer(handle);
    QTest::qWait(QApplication::doubleClickInterval() + 200);
    EXPECT_FALSE(handle->isPlaying());
    EXPECT_FALSE(container->isStatusVisible());
}

// The card behind a video or a picture: the chrome colour inside, around it a soft shadow of black at 16 %
// (blur 14: a Gaussian of deviation 7) that fades out within 21 points; an empty rectangle draws nothing.
TEST(PreviewContentShadow, ASoftShadowFadesAroundTheCard) {
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    QWidget ground;
    ground.setAutoFillBackground(true);
    QPalette palette = ground.palette();
    palette.setColor(QPalette::Window, Qt::white);
    ground.setPalette(palette);
    ground.resize(400, 300);
    auto* shadow = new ui::previews::PreviewContentShadow(&ground);
    shadow->setGeometry(ground.rect());
    ground.show();
    EXPECT_TRUE(shadow->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(ground.grab().toImage().pixelColor(200, 150) == QColor(Qt::white));  // empty: nothing drawn
    const QRectF card(100, 80, 200, 140);
    shadow->setContentRect(card);
    const QImage picture = ground.grab().toImage();
    // Below the middle of the bottom edge, at the centres of the pixels 0, 3, 7, 14 and 25 points out.
    for (const double out : {0.5, 3.5, 7.5, 14.5, 25.5}) {
        const double share = 0.5 * std::erfc(out / (7 * std::sqrt(2.0)));
        const int expected = static_cast<int>(std::lround(255 * (1 - 0.16 * share)));
        EXPECT_NEAR(picture.pixelColor(200, static_cast<int>(card.bottom() + out)).red(), expected, 2) << out;
    }
    EXPECT_EQ(picture.pixelColor(200, 150), QColor(Qt::white));  // the card: the chrome colour
    grabPreview(&ground, "previews", "content-shadow-light");
    ui::setCurrentAppearance(ui::ThemeAppearance::dark);
    shadow->update();
    EXPECT_EQ(ground.grab().toImage().pixelColor(200, 150), ui::palette::themeChromeColor());
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
}

// MARK: Video in the detail page

TEST(VideoDetail, TheInlinePlayerAndItsControlsInEveryLook) {
    TempDir dir("video-looks");
    std::ifstream file(makeVideo(dir / "clip.mp4", 4), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (const auto& look : previewLooks()) {
        SCOPED_TRACE(look.name);
        DetailFixture fixture(look.language);
        fixture.harness.setAppearance(look.appearance);
        ui::previews::registerPreviewers();
        ui::previews::attachMediaPlayback(fixture.harness.shell());
        const auto item = fixture.importFile("demo clip.mp4", bytes);
        QWidget* detail = fixture.open(item);
        ASSERT_TRUE(detail);
        auto* preview = findIn<VideoPreview>(detail, "video.preview");
        ASSERT_TRUE(preview);
        auto& shell = fixture.harness.shell();
        const auto handle = std::static_pointer_cast<MediaPlayerHandle>(shell.documentTabResources(item.id, *shell.detailFileURL())->videoPlayer);
        ASSERT_TRUE(handle);
        ASSERT_TRUE(waitUntil([&] { return preview->container()->frameView()->framesShown() > 0; }));
        handle->player().pause();
        preview->container()->revealChrome(preview->container()->videoRect().center().toPoint());
        UiHarness::settle();
        auto* mode = UiHarness::find<QAbstractButton>("video.mode");
        ASSERT_TRUE(mode && mode->isVisible());
        EXPECT_EQ(mode->text(), ui::previews::previewText("播放器模式"));
        if (look.language == "en-US") EXPECT_EQ(chineseInterfaceTexts(preview), QStringList());
        fixture.harness.grab("previews", "video-" + look.name);
        handle->player().stop();
    }
}

TEST(VideoDetail, OpensMutedPlayingAndSwitchesToPlayerMode) {
    DetailFixture fixture("zh-Hans-CN");
    ui::previews::registerPreviewers();
    ui::previews::attachMediaPlayback(fixture.harness.shell());
    TempDir dir("video-detail");
    std::ifstream file(makeVideo(dir / "clip.mp4", 10), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto item = fixture.importFile("演示视频 demo clip.mp4", bytes);
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    auto* preview = findIn<VideoPreview>(detail, "video.preview");
    ASSERT_TRUE(preview);
    auto& shell = fixture.harness.shell();
    const auto resources = shell.documentTabResources(item.id, *shell.detailFileURL());
    ASSERT_TRUE(resources->videoPlayer);
    const auto handle = std::static_pointer_cast<MediaPlayerHandle>(resources->videoPlayer);
    // The first open of the tab starts the video, muted.
    ASSERT_TRUE(waitUntil([&] { return handle->isPlaying() && preview->container()->frameView()->framesShown() > 0; }));
    EXPECT_TRUE(handle->output().isMuted());
    ASSERT_TRUE(waitUntil([&] { return MediaAudioSettings::shared().isMuted(); }));
    ASSERT_TRUE(waitUntil([&] { return shell.documentReadingPosition(item.id).videoWasOpened; }));
    preview->container()->revealChrome(preview->container()->videoRect().center().toPoint());
    auto* mode = UiHarness::find<QAbstractButton>("video.mode");
    ASSERT_TRUE(mode && mode->isVisible());
    EXPECT_EQ(mode->text(), QStringLiteral("播放器模式"));
    handle->player().pause();
    UiHarness::settle();
    fixture.harness.grab("previews", "video-detail-zh-light");
    fixture.harness.setAppearance(ui::ThemeAppearance::dark);
    fixture.harness.grab("previews", "video-detail-zh-dark");

    // Player mode shows the same player alone; Escape leaves it.
    const qint64 position = handle->player().position();
    QWidget* window = preview->window();
    const QRect before = window->geometry();
    UiHarness::click(mode);
    ASSERT_TRUE(waitUntil([&] { return shell.isVideoPlayerModeActive() && UiHarness::find<VideoPlayerModeView>("video.player-mode"); }));
    auto* playerMode = UiHarness::find<VideoPlayerModeView>("video.player-mode");
    // The fit to the video's size sets the window's smallest content size.
    EXPECT_TRUE(waitUntil([&] { return window->minimumSize() == QSize(320, 240); }));
    UiHarness::settle();
    EXPECT_EQ(playerMode->preview()->container()->player(), handle);
    EXPECT_TRUE(playerMode->preview()->container()->isPlayerMode());
    // Player mode: the video on black, no card.
    auto* card = findIn<ui::previews::PreviewContentShadow>(playerMode->preview()->container(), "preview.contentShadow");
    ASSERT_TRUE(card);
    EXPECT_FALSE(card->isVisible());
    playerMode->preview()->container()->revealChrome(playerMode->preview()->container()->videoRect().center().toPoint());
    EXPECT_TRUE(playerMode->showsTitle());
    auto* back = playerMode->findChild<QAbstractButton*>("video.mode");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text(), QStringLiteral("返回正常模式"));
    fixture.harness.grab("previews", "video-player-mode-zh-dark");
    // The title row never takes a click: a click on it reaches the player beneath.
    auto* titleRow = playerMode->findChild<QWidget*>("video.player-mode.title");
    ASSERT_TRUE(titleRow && titleRow->isVisible());
    const QPoint onTitle = titleRow->geometry().center();
    QWidget* underTitle = playerMode->childAt(onTitle);
    EXPECT_NE(underTitle, titleRow);
    EXPECT_TRUE(underTitle && (underTitle == playerMode->preview() || playerMode->preview()->isAncestorOf(underTitle)));
    // With the controls hidden the title row is hidden too.
    playerMode->preview()->container()->hideChrome();
    EXPECT_FALSE(playerMode->showsTitle());
    EXPECT_FALSE(titleRow->isVisible());
    // The user moves and resizes the window while in player mode; leaving still brings back the frame from
    // before the mode.
    UiHarness::settle();
    window->setGeometry(window->geometry().translated(37, 23).adjusted(0, 0, 60, 40));
    UiHarness::settle();
    ASSERT_NE(window->geometry(), before);
    playerMode->preview()->container()->setFocus();
    QTest::keyClick(playerMode->preview()->container(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !shell.isVideoPlayerModeActive(); }));
    ASSERT_TRUE(waitUntil([&] { return !UiHarness::find<VideoPlayerModeView>("video.player-mode"); }));
    // The frame from before the mode comes back, in an animation.
    EXPECT_TRUE(waitUntil([&] { return window->geometry() == before; })) << window->geometry().width();
    EXPECT_EQ(preview->container()->player(), handle);
    EXPECT_EQ(handle->player().position(), position);
    EXPECT_FALSE(handle->isPlaying());

    // Closing the tab releases the player.
    shell.discardDocumentTabState(item.id);
    EXPECT_FALSE(MediaAudioSettings::shared().isRegistered(handle.get()));
}

TEST(VideoDetail, AVideoRepeatsWhileItsTabIsTheActiveItem) {
    DetailFixture fixture("en-US");
    ui::previews::registerPreviewers();
    ui::previews::attachMediaPlayback(fixture.harness.shell());
    TempDir dir("video-loop");
    const auto item = fixture.importFile("loop.mp4", readFile(makeVideo(dir / "loop.mp4", 8)));
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    ASSERT_TRUE(findIn<VideoPreview>(detail, "video.preview"));
    auto& shell = fixture.harness.shell();
    const auto handle =
        std::static_pointer_cast<MediaPlayerHandle>(shell.documentTabResources(item.id, *shell.detailFileURL())->videoPlayer);
    ASSERT_TRUE(handle);
    const auto videoURL = *shell.detailFileURL();
    ASSERT_TRUE(waitUntil([&] { return handle->isPlaying(); }));
    int ends = 0;
    QObject endWatcher;  // the count lives as long as this
    QObject::connect(&handle->player(), &QMediaPlayer::mediaStatusChanged, &endWatcher, [&](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::EndOfMedia) ++ends;
    });

    // At its end in the active tab it starts again from the beginning. (A loaded machine may report one end
    // twice, so each step waits for an end more than before.)
    int endsBefore = ends;
    handle->player().setPosition(7'500);
    ASSERT_TRUE(waitUntil([&] { return ends > endsBefore; }));
    ASSERT_TRUE(waitUntil([&] { return handle->isPlaying() && handle->player().position() < 7'000; }));

    // It goes on repeating: every end while its tab is active starts it again.
    endsBefore = ends;
    handle->player().setPosition(7'500);
    ASSERT_TRUE(waitUntil([&] { return ends > endsBefore; }));
    ASSERT_TRUE(waitUntil([&] { return handle->isPlaying() && handle->player().position() < 7'000; }));

    // Another document in front: the tab keeps its player, which goes on playing.
    const auto other = fixture.importFile("other.txt", "another document");
    ASSERT_TRUE(fixture.open(other));
    EXPECT_EQ(shell.documentResources.at(item.id)->videoPlayer, handle);
    EXPECT_TRUE(handle->isPlaying());
    EXPECT_TRUE(MediaAudioSettings::shared().isRegistered(handle.get()));

    // At its end while another item is active it stays at its end (a view shows it, so frames go on).
    handle->player().pause();
    VideoPreview behind(&shell, videoURL, item.id, false, nullptr);
    behind.resize(320, 240);
    behind.show();
    ASSERT_EQ(behind.container()->player(), handle);
    endsBefore = ends;
    handle->player().setPosition(7'500);
    handle->player().play();
    ASSERT_TRUE(waitUntil([&] { return ends > endsBefore; }));
    // The player settles at its end (the state follows the status a moment later) and stays there.
    ASSERT_TRUE(waitUntil([&] { return !handle->isPlaying(); }));
    // Not started again: a restart would be playing from the beginning by now. (A loaded machine may report
    // the end twice, so the ends are not counted here.)
    QTest::qWait(400);
    EXPECT_FALSE(handle->isPlaying());
    EXPECT_GE(handle->player().position(), 7'500);
    shell.discardDocumentTabState(item.id);
}

TEST(VideoDetail, OnlyTheFirstOpenOfATabStartsTheVideoAndNeverOverReadingAloud) {
    DetailFixture fixture("en-US");
    ui::previews::registerPreviewers();
    ui::previews::attachMediaPlayback(fixture.harness.shell());
    auto& audio = MediaAudioSettings::shared();
    bool readingAloud = false;
    const auto previousReadAloud = audio.readAloudIsActive;
    audio.readAloudIsActive = [&] { return readingAloud; };
    const std::shared_ptr<void> restore(nullptr, [&](void*) { audio.readAloudIsActive = previousReadAloud; });
    TempDir dir("video-first-open");
    const auto item = fixture.importFile("first.mp4", readFile(makeVideo(dir / "first.mp4", 4)));
    const auto other = fixture.importFile("other.txt", "another document");
    auto& shell = fixture.harness.shell();
    const auto playerOf = [&] {
        const auto resources = shell.documentTabResources(item.id, *shell.detailFileURL());
        return std::static_pointer_cast<MediaPlayerHandle>(resources->videoPlayer);
    };
    const auto openVideo = [&] {
        QWidget* detail = fixture.open(item);
        EXPECT_TRUE(detail && findIn<VideoPreview>(detail, "video.preview"));
        return playerOf();
    };

    const auto first = openVideo();
    ASSERT_TRUE(first);
    ASSERT_TRUE(waitUntil([&] { return first->isPlaying(); }));
    ASSERT_TRUE(waitUntil([&] { return shell.documentReadingPosition(item.id).videoWasOpened; }));
    first->player().pause();

    // The tab stays open while its resources go: the player made again waits for the user.
    ASSERT_TRUE(fixture.open(other));
    shell.releaseDocumentResources(item.id);
    const auto remade = openVideo();
    ASSERT_TRUE(remade);
    EXPECT_NE(remade, first);
    QTest::qWait(500);
    EXPECT_FALSE(remade->isPlaying());

    // Closing the tab forgets it was opened: the next open starts the video again.
    ASSERT_TRUE(fixture.open(other));
    shell.closeDocumentTabs({item.id});
    ASSERT_TRUE(waitUntil([&] { return !shell.documentReadingPosition(item.id).videoWasOpened; }));
    const auto reopened = openVideo();
    ASSERT_TRUE(reopened);
    ASSERT_TRUE(waitUntil([&] { return reopened->isPlaying(); }));
    reopened->player().pause();

    // A first open while reading aloud plays leaves the video still.
    ASSERT_TRUE(fixture.open(other));
    shell.closeDocumentTabs({item.id});
    ASSERT_TRUE(waitUntil([&] { return !shell.documentReadingPosition(item.id).videoWasOpened; }));
    readingAloud = true;
    const auto whileReading = openVideo();
    ASSERT_TRUE(whileReading);
    QTest::qWait(500);
    EXPECT_FALSE(whileReading->isPlaying());
    shell.discardDocumentTabState(item.id);
}

TEST(VideoDetail, AnUndecodableFileShowsWhyInPlace) {
    for (const std::string language : {"en-US", "zh-Hans-CN"}) {
        DetailFixture fixture(language);
        ui::previews::registerPreviewers();
        const auto item = fixture.importFile("broken.mp4", std::string(4096, '\x17'));
        QWidget* detail = fixture.open(item);
        ASSERT_TRUE(detail);
        auto* preview = findIn<VideoPreview>(detail, "video.preview");
        ASSERT_TRUE(preview);
        ASSERT_TRUE(waitUntil([&] { return preview->errorMessage().has_value(); }));
        auto* failure = findIn<ui::previews::PreviewFailureView>(detail, "video.failure");
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->title(), language == "en-US" ? QStringLiteral("Unable to play video") : QStringLiteral("无法播放视频"));
        EXPECT_EQ(failure->symbol(), "video.slash");
        EXPECT_TRUE(findIn<QAbstractButton>(detail, "video.failure.openDefault"));
        // The player names an error for these bytes: its user message is shown, not the codec text.
        EXPECT_EQ(*preview->errorMessage(), language == "en-US" ? QStringLiteral("Something went wrong. Please try again.")
                                                                : QStringLiteral("出现问题，请重试。"));
        fixture.harness.grab("previews", "video-failure-" + language);
    }
}

// A language switch while a video is shown: the bar, the mode button and a failure take the new words.
TEST(VideoDetail, TheControlsAndTheFailureFollowALanguageSwitch) {
    const auto switchTo = [](QWidget* shown, const std::string& language) {
        platform::SettingsStore::standard()->set("appLanguage", language);
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(shown->window(), &change);
    };
    {
        DetailFixture fixture("zh-Hans-CN");
        ui::previews::registerPreviewers();
        ui::previews::attachMediaPlayback(fixture.harness.shell());
        TempDir dir("video-language");
        const auto item = fixture.importFile("clip.mp4", readFile(makeVideo(dir / "clip.mp4", 4)));
        QWidget* detail = fixture.open(item);
        ASSERT_TRUE(detail);
        auto* preview = findIn<VideoPreview>(detail, "video.preview");
        ASSERT_TRUE(preview);
        auto* container = preview->container();
        ASSERT_TRUE(waitUntil([&] { return container->playbackControls().duration() > 0; }));
        container->player()->player().pause();
        container->revealChrome(container->videoRect().center().toPoint());
        auto* mode = findIn<QAbstractButton>(container, "video.mode");
        auto* back = findIn<QAbstractButton>(container, "video.back");
        ASSERT_TRUE(mode && back);
        EXPECT_EQ(mode->text(), QStringLiteral("播放器模式"));
        EXPECT_EQ(back->accessibleName(), QStringLiteral("后退 15 秒"));
        switchTo(detail, "en-US");
        UiHarness::settle();
        EXPECT_EQ(mode->text(), QStringLiteral("Player mode"));
        EXPECT_EQ(back->accessibleName(), QStringLiteral("Back 15 seconds"));
        EXPECT_EQ(findIn<QWidget>(container, "video.timeline")->accessibleName(), QStringLiteral("Playback position"));
        EXPECT_EQ(findIn<QWidget>(container, "video.speed")->accessibleName(), QStringLiteral("Playback speed"));
        EXPECT_EQ(findIn<QAbstractButton>(container, "video.playPause")->accessibleName(), QStringLiteral("Play"));
        EXPECT_EQ(chineseInterfaceTexts(container), QStringList());
    }
    {
        DetailFixture fixture("en-US");
        ui::previews::registerPreviewers();
        const auto item = fixture.importFile("broken.mp4", std::string(4096, '\x17'));
        QWidget* detail = fixture.open(item);
        ASSERT_TRUE(detail);
        auto* preview = findIn<VideoPreview>(detail, "video.preview");
        ASSERT_TRUE(preview);
        ASSERT_TRUE(waitUntil([&] { return preview->errorMessage().has_value(); }));
        switchTo(detail, "zh-Hans-CN");
        UiHarness::settle();
        auto* failure = findIn<ui::previews::PreviewFailureView>(detail, "video.failure");
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->title(), QStringLiteral("无法播放视频"));
        EXPECT_EQ(*preview->errorMessage(), QStringLiteral("出现问题，请重试。"));
        EXPECT_EQ(failure->description(), QStringLiteral("出现问题，请重试。"));
        EXPECT_EQ(detail->findChildren<ui::previews::PreviewFailureView*>().size(), 1);
        switchTo(detail, "en-US");
    }
}

TEST(VideoDetail, AFailedPlayerShowsItsErrorsUserMessageAndTheCodecTextOnlyWithoutOne) {
    DetailFixture fixture("en-US");
    const struct {
        QMediaPlayer::Error error;
        const char* description;
        const char* shown;
    } cases[] = {
        {QMediaPlayer::NoError, "", "This file's encoding is not supported by the player."},
        {QMediaPlayer::ResourceError, "Could not open file", "Something went wrong. Please try again."},
        {QMediaPlayer::FormatError, "Unsupported format", "Something went wrong. Please try again."},
        {QMediaPlayer::AccessDeniedError, "Permission denied", "Tessaril doesn’t have permission to access this file."},
        {QMediaPlayer::NetworkError, "Connection refused", "A network error occurred. Check your connection and try again."},
    };
    for (const auto& each : cases)
        EXPECT_EQ(ui::previews::videoFailureMessage(each.error, QString::fromUtf8(each.description)), QString::fromUtf8(each.shown))
            << each.description;
}

}  // namespace
}  // namespace tessaril::test

namespace tessaril::test {
namespace {

TEST(VideoDetail, ATruncatedFileNeverCrashesAndViewedFilesStayAsTheyWere) {
    TempDir dir("video-truncated");
    const auto whole = readFile(makeVideo(dir / "whole.mp4", 6));
    const auto tone = readFile(makeTone(dir / "tone.wav", 2));
    DetailFixture fixture("en-US");
    ui::previews::registerPreviewers();
    ui::previews::attachMediaPlayback(fixture.harness.shell());
    // Half of an MP4 (its index may be missing) and a WAV cut in the middle of its samples.
    for (const auto& [name, bytes] : {std::pair{std::string("half.mp4"), whole.substr(0, whole.size() / 2)},
                                      {std::string("cut.wav"), tone.substr(0, tone.size() / 3)}}) {
        const auto item = fixture.importFile(name, bytes);
        QWidget* detail = fixture.open(item);
        ASSERT_TRUE(detail) << name;
        QTest::qWait(1500);  // let the player try the file
        auto& shell = fixture.harness.shell();
        const auto url = *shell.detailFileURL();
        EXPECT_EQ(readFile(url), bytes) << name;  // the player only reads
        auto* video = findIn<VideoPreview>(detail, "video.preview");
        auto* audio = findIn<AudioPreview>(detail, "audio.preview");
        EXPECT_TRUE(video || audio) << name;
        shell.discardDocumentTabState(item.id);
    }
}

}  // namespace
}  // namespace tessaril::test
