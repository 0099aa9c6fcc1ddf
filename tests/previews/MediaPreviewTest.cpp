// The audio and video players over real files made by FFmpeg, playing into the test's PulseAudio null sink:
// the shared audio settings, the audio preview, the content card's shadow, the detail page's video preview
// and player mode.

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
#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "app/documents/DocumentTabRequests.hpp"
#include "app/documents/MediaAudioSettings.hpp"
#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/detail/DetailTestSupport.hpp"
#include "tests/previews/PreviewTestSupport.hpp"
#include "tests/previews/MediaTestSupport.hpp"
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
using ui::previews::VideoPlayerModeView;
using ui::previews::VideoPreview;

// MARK: Pure functions

TEST(MediaPreviewKind, TypeDatabaseFirstThenTheLists) {
    struct Case {
        const char* extension;
        std::optional<MediaPreviewKind> kind;
    };
    const Case cases[] = {
        {"MOV", MediaPreviewKind::video}, {"mov", MediaPreviewKind::video}, {"JPG", MediaPreviewKind::image},
        {"3gp", MediaPreviewKind::video},  // the type database's video family, in none of the lists
        // Motion JPEG is a video type that the type database also files under JPEG pictures: video comes first.
        {"mjpeg", MediaPreviewKind::video}, {"MJPG", MediaPreviewKind::video},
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

// A player's own volume becomes the shared one only when it moved by more than 0.005 from it: 0.004 changes,
// stores and sends nothing; 0.006 is taken, stored and sent to the other players.
TEST(MediaAudioSettings, APlayersVolumeCountsOnlyWhenItMovedMoreThanFiveThousandths) {
    TempDir dir("media-threshold");
    MediaAudioSettings settings(settingsIn(dir));
    auto first = std::make_shared<MediaPlayerHandle>(makeTone(dir / "first.wav", 2));
    auto second = std::make_shared<MediaPlayerHandle>(makeTone(dir / "second.wav", 2));
    settings.registerPlayer(first, "item-1");
    settings.registerPlayer(second, "item-2");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    int changes = 0;
    QObject listener;  // disconnects the handler before the count goes
    QObject::connect(&settings, &MediaAudioSettings::audioChanged, &listener, [&] { ++changes; });
    const float start = settings.volume();
    struct Row {
        float step;
        bool taken;
    };
    for (const Row row : {Row{0.004f, false}, Row{0.006f, true}}) {
        SCOPED_TRACE(row.step);
        changes = 0;
        first->output().setVolume(start + row.step);
        // The players' notifications are handled in a later turn of the event loop: deliver them now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        const float shared = row.taken ? start + row.step : start;
        EXPECT_FLOAT_EQ(settings.volume(), shared);
        EXPECT_FLOAT_EQ(second->output().volume(), shared);
        EXPECT_EQ(changes, row.taken ? 1 : 0);
        const auto storedVolume = settingsIn(dir)->number(MediaAudioSettings::lastVolumeKey);
        if (row.taken) {
            ASSERT_TRUE(storedVolume);
            EXPECT_FLOAT_EQ(static_cast<float>(*storedVolume), shared);
        } else {
            EXPECT_FALSE(storedVolume);
        }
    }
    // Leaving the registry leaves the player as it is (its owner pauses it).
    second->player().play();
    ASSERT_TRUE(waitUntil([&] { return second->isPlaying(); }));
    settings.unregisterPlayer(second.get());
    EXPECT_FALSE(settings.isRegistered(second.get()));
    EXPECT_TRUE(second->isPlaying());
    second->player().pause();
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

// A file the player cannot read shows no error: it stays silent and stopped with both times at 00:00 and the
// position disabled, counts as playing nowhere, leaves the other player playing, and its buttons still act.
TEST(AudioPreview, AnUnreadableFileStaysStoppedAndLeavesTheOtherPlayerPlaying) {
    TempDir dir("audio-unreadable");
    MediaAudioSettings settings(settingsIn(dir));
    int stops = 0;
    settings.readAloudIsActive = [] { return false; };
    settings.stopReadAloud = [&] { ++stops; };
    auto tone = std::make_shared<AudioPlaybackController>(makeTone(dir / "tone.wav", 30), "tone-item", settings);
    ASSERT_TRUE(waitUntil([&] { return tone->isPlaying() && tone->currentTime() > 0.2; }));
    std::string noise;
    for (std::uint32_t state = 7; noise.size() < 4096;) noise.push_back(static_cast<char>((state = state * 1664525u + 1013904223u) >> 24));
    const struct {
        const char* name;
        std::string content;
    } rows[] = {
        {"noise.wav", noise},
        {"noise.m4a", noise},
        {"words.mp3", "plain words, not a sound\n"},
        {"empty.wav", ""},
    };
    for (const auto& row : rows) {
        std::ofstream(dir / row.name, std::ios::binary) << row.content;
        auto playback = std::make_shared<AudioPlaybackController>(dir / row.name, row.name, settings);
        PreviewHost host({760, 520});
        auto* preview = host.hold(new AudioPreview(playback));
        auto* playButton = findIn<QAbstractButton>(preview, "audio.playPause");
        auto* position = findIn(preview, "audio.seek");
        auto* elapsed = static_cast<ui::previews::TimeLabel*>(findIn(preview, "audio.elapsed"));
        auto* length = static_cast<ui::previews::TimeLabel*>(findIn(preview, "audio.duration"));
        ASSERT_TRUE(playButton && position && elapsed && length) << row.name;
        ASSERT_TRUE(waitUntil([&] { return !playback->isPlaying() && !playback->handle()->isPlaying(); })) << row.name;
        UiHarness::settle();
        EXPECT_FALSE(playback->isPlaying()) << row.name;
        EXPECT_FALSE(playback->handle()->isPlaying()) << row.name;
        EXPECT_EQ(settings.activeItemIDs(), std::set<std::string>{"tone-item"}) << row.name;
        EXPECT_TRUE(tone->handle()->isPlaying()) << row.name;
        EXPECT_EQ(playButton->accessibleName(), QStringLiteral("Play")) << row.name;
        EXPECT_EQ(elapsed->text(), QStringLiteral("00:00")) << row.name;
        EXPECT_EQ(length->text(), QStringLiteral("00:00")) << row.name;
        EXPECT_FALSE(position->isEnabled()) << row.name;
        // Play still resets reading aloud and mute still switches, on the empty player.
        const int stopsBefore = stops;
        UiHarness::click(playButton);
        EXPECT_EQ(stops, stopsBefore + 1) << row.name;
        EXPECT_FALSE(playback->isPlaying()) << row.name;
        const bool muted = settings.isMuted();
        UiHarness::click(findIn<QAbstractButton>(preview, "audio.mute"));
        EXPECT_NE(settings.isMuted(), muted) << row.name;
        playback->stop();
        if (!tone->isPlaying()) tone->togglePlayback();
    }
    tone->stop();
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

// While the user holds the position slider the playing sound goes on, and the knob stays under the pointer: the
// periodic updates of the time do not move it.
TEST(AudioPreview, TheKnobStaysUnderThePointerWhileThePositionIsHeld) {
    TempDir dir("audio-hold");
    MediaAudioSettings settings(settingsIn(dir));
    settings.readAloudIsActive = [] { return false; };
    auto playback = std::make_shared<AudioPlaybackController>(makeTone(dir / "tone.wav", 8), "audio-item", settings);
    PreviewHost host({760, 520});
    auto* preview = host.hold(new AudioPreview(playback));
    ASSERT_TRUE(waitUntil([&] { return playback->isPlaying() && playback->duration() > 7; }));
    auto* position = findIn(preview, "audio.seek");
    ASSERT_TRUE(position && position->isEnabled());
    const auto knobLeft = [&]() -> double {
        test::PaintedPaths paths(position->size());
        position->render(&paths, QPoint(), QRegion(), QWidget::RenderFlags());
        for (const auto& p : paths.painted())
            if (p.filled && p.path.boundingRect().size() == QSizeF(8, 8)) return p.path.boundingRect().left();
        return -1;
    };
    const QPoint pressed(position->width() / 4, position->height() / 2);
    QTest::mousePress(position, Qt::LeftButton, {}, pressed);
    const double held = knobLeft();
    ASSERT_GE(held, 0);
    EXPECT_NEAR(held + 4, pressed.x(), 1);  // the knob's centre under the pointer
    // The sound plays on from where it was pulled to, well past it...
    const double pulledTo = playback->duration() / 4;
    ASSERT_TRUE(waitUntil([&] { return playback->currentTime() > pulledTo + 1.5; }));
    // ...and the knob has not moved.
    EXPECT_DOUBLE_EQ(knobLeft(), held);
    QTest::mouseRelease(position, Qt::LeftButton, {}, pressed);
    // Let go, it follows the time again.
    ASSERT_TRUE(waitUntil([&] { return knobLeft() > held + 20; }));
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

// A playing video switched to player mode and back plays on: its time and frames move on in each view.
TEST(VideoDetail, APlayingVideoPlaysOnIntoPlayerModeAndBack) {
    DetailFixture fixture("en-US");
    ui::previews::registerPreviewers();
    ui::previews::attachMediaPlayback(fixture.harness.shell());
    TempDir dir("video-mode-playing");
    const auto item = fixture.importFile("moving.mp4", readFile(makeVideo(dir / "moving.mp4", 20)));
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    auto* preview = findIn<VideoPreview>(detail, "video.preview");
    ASSERT_TRUE(preview);
    auto& shell = fixture.harness.shell();
    const auto handle =
        std::static_pointer_cast<MediaPlayerHandle>(shell.documentTabResources(item.id, *shell.detailFileURL())->videoPlayer);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(waitUntil([&] { return handle->isPlaying() && preview->container()->frameView()->framesShown() > 0; }));
    const auto movesOn = [&](ui::previews::VideoPlayerContainer* shown) {
        const qint64 from = handle->player().position();
        const std::int64_t frames = shown->frameView()->framesShown();
        return waitUntil([&] {
            return handle->player().position() > from + 500 && shown->frameView()->framesShown() > frames + 5;
        });
    };
    EXPECT_TRUE(movesOn(preview->container())) << "inline";
    shell.setVideoPlayerMode(true, item.id);
    ASSERT_TRUE(waitUntil([&] { return UiHarness::find<VideoPlayerModeView>("video.player-mode"); }));
    auto* playerMode = UiHarness::find<VideoPlayerModeView>("video.player-mode");
    ASSERT_EQ(playerMode->preview()->container()->player(), handle);
    EXPECT_TRUE(handle->isPlaying());
    EXPECT_TRUE(movesOn(playerMode->preview()->container())) << "player mode";
    shell.setVideoPlayerMode(false, item.id);
    ASSERT_TRUE(waitUntil([&] { return !UiHarness::find<VideoPlayerModeView>("video.player-mode"); }));
    ASSERT_EQ(preview->container()->player(), handle);
    EXPECT_TRUE(handle->isPlaying());
    EXPECT_TRUE(movesOn(preview->container())) << "inline again";
    shell.discardDocumentTabState(item.id);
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
    // Its tab in front again: the video, still at its end, is not started by that either.
    QWidget* again = fixture.open(item);
    ASSERT_TRUE(again);
    auto* shown = findIn<VideoPreview>(again, "video.preview");
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->container()->player(), handle);
    ASSERT_EQ(shell.activeItem()->id, item.id);
    UiHarness::settle();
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
