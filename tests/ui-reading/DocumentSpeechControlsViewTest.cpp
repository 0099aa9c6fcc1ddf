// The read-aloud strip: what it shows in each reader state (screenshots in light and dark, English and
// Simplified Chinese), what its buttons and menus do.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSlider>
#include <QTest>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "app/documents/MediaAudioSettings.hpp"
#include "localization/L10n.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/ReaderState.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/ToneFile.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/reading/DocumentSpeechControlsView.hpp"
#include "ui/reading/SpeechPageProgressView.hpp"
#include "ui/window/PDFAnnotationToolbar.hpp"

namespace tessaril::ui {
namespace {

using namespace palette;

using Controller = speech::DocumentSpeechReaderController;
using Kind = Controller::State::Kind;

// Looks a key up in the language in force at the moment of the call, so an expectation made with
// it holds in English and in Chinese alike, as long as the language is set before it is evaluated.
QString text(const std::string& key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}

// Shared by the strip tests: a real reader controller with its settings in a temporary folder, and
// a strip over it inside a shown host window. Tests change the reader, the observer refreshes the
// strip, and the widgets can be inspected right after, without an event loop turn in between.
class SpeechStripTest : public ::testing::Test {
protected:
    // The XDG folders are moved into the temporary directory before a store, a reader or a widget
    // exists, so whatever takes its path from them lands in the sandbox. The strip needs the
    // reader and the settings, so it is built after both.
    SpeechStripTest() {
        environment_.useXdgSandbox(root_.path());
        settings_ = std::make_shared<platform::SettingsStore>(root_ / "strip-settings.json");
        reader_ = std::make_unique<Controller>(settings_, coordinator_);
        host_ = std::make_unique<QWidget>();
        host_->setObjectName("stripHost");
        // The strip sits inside this area with 16 free on either side: it starts at 16 and is 388
        // wide, which ends at 404 of 420. The pictures so show the strip's own edges against the
        // window colour.
        host_->resize(420, 90);
        strip_ = new DocumentSpeechControlsView(*reader_, settings_, host_.get());
        strip_->setGeometry(16, 12, 388, 70);
        // The lambda reads strip_ when it is called, not when it is installed, so it refreshes
        // whichever strip the fixture holds then. A new reader needs the observer set again.
        reader_->setObserver([this] { strip_->refresh(); });
        // The two empty values are the zero-based page index and the page count: the document is
        // known but its pages are not counted yet. The progress track test passes 3 and 11 here.
        strip_->setDetailDocument(document_, std::nullopt, std::nullopt);
        // A child widget reports isVisible() as false while its window is hidden, so the
        // visibility checks in the tests depend on the host being shown.
        host_->show();
    }
    // The appearance is one value for the whole process; a test that ends in dark mode would
    // otherwise leave the tests after it in dark colours.
    ~SpeechStripTest() override { setCurrentAppearance(ThemeAppearance::light); }

    // The language goes into the standard store, not into settings_, which belongs to the reader
    // and the strip. That write does not pass through the reader's observer, so the strip is
    // refreshed by hand.
    void setLanguage(const char* raw) {
        platform::SettingsStore::standard()->set("appLanguage", raw);
        strip_->refresh();
    }
    // Paints the host in the current appearance and saves it for looking at.
    void grab(const std::string& name) {
        // The colours are taken again on each call, because the appearance may have changed since
        // the last picture; a palette set once in the constructor would stay light.
        QPalette palette = host_->palette();
        palette.setColor(QPalette::Window, themeChromeColor());
        palette.setColor(QPalette::WindowText, primaryText());
        host_->setAutoFillBackground(true);
        host_->setPalette(palette);
        strip_->refresh();
        const auto folder = std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "test-artifacts" / "reading";
        std::filesystem::create_directories(folder);
        // A failed assertion in a helper returns from the helper alone. The test that called
        // grab() is marked as failed but carries on with its next step.
        ASSERT_TRUE(host_->grab().save(QString::fromStdString((folder / (name + ".png")).string())));
    }
    // Searches the whole tree below the host by object name and gives null when nothing matches.
    // Most callers use the result straight away, so a renamed widget shows up as a crash rather
    // than as a failed expectation.
    template <typename T = QWidget>
    T* find(const char* name) {
        return host_->findChild<T*>(name);
    }
    // Makes this strip's document the one being read and then applies the state. Since it sets the
    // source address again, it also undoes an earlier switch to another note; tests about another
    // note set that address themselves and then call setState().
    void reading(Controller::State state) {
        reader_->setAvailability(Controller::Availability::readable);
        reader_->setSourceDocumentURL(document_);
        reader_->setState(std::move(state));
    }

    // Members are destroyed in reverse order, and the order here relies on it: the host goes first
    // and takes the strip along, then the reader the strip refers to, then the coordinator and the
    // settings, and the temporary folder last.
    test::TempDir root_{"speech-strip"};
    test::ScopedEnvironment environment_;
    std::shared_ptr<platform::SettingsStore> settings_;
    platform::QuitConfirmationCoordinator coordinator_;
    std::unique_ptr<Controller> reader_;
    std::unique_ptr<QWidget> host_;
    // Owned by the host as its Qt child. Code that replaces it has to delete the old one first, or
    // two strips would answer to the same object names in find().
    DocumentSpeechControlsView* strip_ = nullptr;
    // The space in the file name is percent-encoded. The strip and the reader get this same
    // string, which is what makes the reading count as this document's own.
    const std::string document_ = "file:///notes/Garden%20plans.md";
};

// Eight states in two languages and two appearances give 32 pictures. They are saved for a person
// to look at and are not compared with anything; the assertions cover just which of the two upper
// parts, paused notice or page progress, is visible.
TEST_F(SpeechStripTest, EveryStateInBothLanguagesAndAppearances) {
    // One reader state to photograph. The flag is the expected visibility of the paused notice,
    // and the page progress is expected to be its opposite, so a single value describes both.
    struct Shot {
        const char* name;
        std::function<void(Controller&)> set;
        bool pausedNotice;
    };
    // Some entries work through reading(), which acts on reader_, and others through the
    // parameter. Both are the same object, because the loop passes *reader_ after replacing it.
    const std::vector<Shot> shots{
        {"idle", [](Controller& r) { r.setAvailability(Controller::Availability::readable); }, false},
        {"downloading",
         [this](Controller& r) {
             reading(Controller::State::of(Kind::downloadingModel));
             r.setModelDownload(Controller::DownloadProgress{0.429, 120'000'000, std::nullopt});
         },
         false},
        {"preparing",
         [this](Controller& r) {
             reading(Controller::State::of(Kind::buffering));
             // This lookup key is itself a Chinese sentence, unlike the dotted keys of the
             // neighbouring entries. It is still a key and has to match letter for letter, the
             // closing ellipsis character included.
             r.setMessage(L10n::LocalizedMessage::key("正在等待下一段语音…"));
         },
         false},
        {"bufferingNote",
         [this](Controller& r) {
             reading(Controller::State::of(Kind::buffering));
             r.setMarkdownDocument(true);
             r.setMessage(L10n::LocalizedMessage::keyWith("read.markdown.bufferingSeconds", {"30", "60"}));
         },
         false},
        {"bufferingPDF",
         [this](Controller& r) {
             reading(Controller::State::of(Kind::buffering));
             r.setMessage(L10n::LocalizedMessage::keyWith("read.service.bufferingSegments", {"1", "1.25"}));
         },
         false},
        {"playing",
         [this](Controller& r) {
             reading(Controller::State::of(Kind::playing));
             r.setMarkdownDocument(true);
             r.setReadingLines(6, 20);
             r.setPlaybackSpeed(1.5);
         },
         false},
        {"paused", [this](Controller&) { reading(Controller::State::of(Kind::paused)); }, true},
        {"failed",
         [this](Controller& r) {
             // The failure text is fixed as a finished string in the current language, whereas the
             // message below it stays a key. This works for both languages because the entry runs
             // inside the loop, after setLanguage().
             reading(Controller::State::failed(L10n::localizedString("read.service.failed", L10n::currentLanguageCode())));
             r.setMessage(L10n::LocalizedMessage::key("read.service.failed"));
             r.setSessionID(std::nullopt);
         },
         false},
    };
    for (const char* language : {"en-US", "zh-Hans-CN"}) {
        setLanguage(language);
        for (auto appearance : {ThemeAppearance::light, ThemeAppearance::dark}) {
            setCurrentAppearance(appearance);
            for (const auto& shot : shots) {
                SCOPED_TRACE(std::string(language) + " " + shot.name);
                // Each picture starts from a fresh reader and a fresh strip, so a message, a
                // download or a reading position from the state before cannot show in it. The
                // settings store is kept across the whole loop.
                reader_ = std::make_unique<Controller>(settings_, coordinator_);
                delete strip_;
                strip_ = new DocumentSpeechControlsView(*reader_, settings_, host_.get());
                strip_->setGeometry(16, 12, 388, 70);
                strip_->setDetailDocument(document_, std::nullopt, std::nullopt);
                // Qt leaves a child hidden when it is added to a parent that is already on screen.
                // The first strip needed no such call, because it was there before the host was
                // shown.
                strip_->show();
                reader_->setObserver([this] { strip_->refresh(); });
                shot.set(*reader_);
                // For "paused" the notice is shown and the progress hidden; in the other seven
                // states, failure included, it is the other way round.
                EXPECT_EQ(find("detail.pdf.speechReading.pausedNotice")->isVisible(), shot.pausedNotice);
                EXPECT_EQ(find("detail.pdf.speechReading.pageProgress")->isVisible(), !shot.pausedNotice);
                // Gives names such as "strip-playing-zh-Hans-CN-dark"; all three parts are needed,
                // or one combination would overwrite another.
                grab(std::string("strip-") + shot.name + "-" + language + "-" +
                     (appearance == ThemeAppearance::dark ? "dark" : "light"));
            }
        }
    }
    // The strip left over from the loop is in the failed state. Its main button offers to start
    // again, so its spoken name is the start text and not the one for pausing.
    setLanguage("zh-Hans-CN");
    EXPECT_EQ(find("detail.pdf.speechReading.playPause")->accessibleName(), text("pdf.speechReading.start"));
}

// Walks one button through the reader states. Each callback has its own counter, so a click that
// reached the wrong action would show up as a count that did not move.
TEST_F(SpeechStripTest, ThePlayButtonActsByState) {
    int starts = 0, toggles = 0, downloadPauses = 0, stops = 0;
    // The callbacks are given by position: start, toggle between playing and paused, pause the
    // model download, stop.
    strip_->setActions({[&] { ++starts; }, [&] { ++toggles; }, [&] { ++downloadPauses; }, [&] { ++stops; }});
    auto* play = find<QAbstractButton>("detail.pdf.speechReading.playPause");
    reader_->setAvailability(Controller::Availability::unreadable);
    EXPECT_FALSE(play->isEnabled());
    reader_->setAvailability(Controller::Availability::readable);
    ASSERT_TRUE(play->isEnabled());
    play->click();
    EXPECT_EQ(starts, 1);
    // Buffering disables the button although the document is readable, so readable text alone is
    // not enough to press it.
    reading(Controller::State::of(Kind::buffering));
    EXPECT_FALSE(play->isEnabled()) << "nothing to press while preparing";
    reading(Controller::State::of(Kind::playing));
    EXPECT_EQ(play->accessibleName(), text("pdf.speechReading.pause"));
    play->click();
    EXPECT_EQ(toggles, 1);
    reading(Controller::State::of(Kind::downloadingModel));
    play->click();
    EXPECT_EQ(downloadPauses, 1);
    // Another note is being read: this one starts instead.
    reader_->setSourceDocumentURL("file:///notes/other.md");
    // The reader is playing, but not this document. The click therefore raises the start count to
    // 2 and not the toggle count, and the page progress is hidden because the position belongs to
    // the other note.
    reader_->setState(Controller::State::of(Kind::playing));
    play->click();
    EXPECT_EQ(starts, 2);
    EXPECT_FALSE(find("detail.pdf.speechReading.pageProgress")->isVisible());
    // Its middle is an empty gap: the two menus stay at the capsule's trailing end, 4 pt in.
    QApplication::processEvents();
    // The geometry below is read after the pending events have run, since a layout moves its
    // widgets when it handles its layout request and not when their visibility changes.
    auto* capsule = find("detail.pdf.speechReading.capsule");
    auto* colour = find("detail.pdf.speechReading.highlightColor");
    auto* speed = find("detail.pdf.speechReading.speed");
    // QRect::right() is the last pixel inside, not the edge: a widget at 10 with width 20 has
    // right() 29 and ends at 30. Hence the + 1 here, and the − 1 where the free pixels between two
    // widgets are counted.
    EXPECT_EQ(colour->geometry().right() + 1, capsule->width() - 4);
    EXPECT_EQ(speed->geometry().right() + 1, colour->geometry().left());
    // The gap left in the middle must be at least 36 wide, which shows that the menus were kept at
    // the far end and did not slide up beside the volume button.
    EXPECT_GE(speed->geometry().left() - find("detail.pdf.speechReading.volume")->geometry().right() - 1, 36);
    grab("strip-another-document");
    // The stop link of the paused notice.
    reading(Controller::State::of(Kind::paused));
    // The helper call before this makes the strip's own document the source again; with the other
    // note still set, the strip would not be about a paused reading of this document.
    auto* stop = find<QLabel>("detail.speechReading.stop");
    ASSERT_TRUE(stop->isVisible());
    // The link is part of a rich text label, so its place depends on font and language. Emitting
    // the label's signal tests the connection without having to find the word with the mouse.
    emit stop->linkActivated("stop");
    EXPECT_EQ(stops, 1);
}

// Uses a real player with a generated tone, registered where the media previews register theirs,
// because the point is the effect on a player that is actually sounding.
TEST_F(SpeechStripTest, StartingAReadingPausesTheMediaPreviews) {
    int starts = 0, toggles = 0;
    strip_->setActions({[&] { ++starts; }, [&] { ++toggles; }, {}, {}});
    auto& media = MediaAudioSettings::shared();
    // The media settings are a process-wide object that outlives this test, so the player
    // registered here is taken out again at the end.
    auto player = std::make_shared<MediaPlayerHandle>(test::writeTone(root_ / "tone.wav"));
    media.registerPlayer(player, "tone-item");
    // Playback begins asynchronously, hence the wait of up to ten seconds. Without it a later "not
    // playing" could be true simply because the tone had not begun.
    const auto playTone = [&] {
        player->player().play();
        ASSERT_TRUE(QTest::qWaitFor([&] { return player->isPlaying(); }, 10'000));
    };
    auto* play = find<QAbstractButton>("detail.pdf.speechReading.playPause");
    reader_->setAvailability(Controller::Availability::readable);
    // Pausing and resuming a reading leaves the previews alone; starting one pauses them.
    playTone();
    reading(Controller::State::of(Kind::playing));
    play->click();
    EXPECT_EQ(toggles, 1);
    EXPECT_TRUE(player->isPlaying());
    reading(Controller::State::of(Kind::idle));
    play->click();
    EXPECT_EQ(starts, 1);
    // Checked without waiting: the preview has to be paused by the time the click returns, not at
    // some later turn of the event loop.
    EXPECT_FALSE(player->isPlaying());
    // The same when this document replaces another one being read.
    playTone();
    reader_->setSourceDocumentURL("file:///notes/other.md");
    reader_->setState(Controller::State::of(Kind::playing));
    play->click();
    EXPECT_EQ(starts, 2);
    EXPECT_FALSE(player->isPlaying());
    media.unregisterPlayer(player.get());
}

// A click on the progress track chooses the page under it: the ends of the track and beyond, and the middle;
// the page shown, a preparing reader and a document without text choose nothing.
TEST_F(SpeechStripTest, TheProgressTrackChoosesAPage) {
    std::vector<int> chosen;
    // Only the page choice is filled in, by name; this test presses nothing but the track, so the
    // other callbacks stay empty.
    DocumentSpeechControlsView::Actions actions;
    actions.selectPosition = [&](int index) { chosen.push_back(index); };
    strip_->setActions(actions);
    reader_->setAvailability(Controller::Availability::readable);
    // Indices count from zero, so this is page 4 of 11.
    strip_->setDetailDocument(document_, 3, 11);
    auto* track = find("detail.pdf.speechReading.pageProgress");
    ASSERT_TRUE(track->isVisible());
    // The track leaves 10 at each end of the view. Clicks in those margins still count and go to
    // the nearest end.
    const double left = 10, width = track->width() - 20;
    struct Case {
        double x;
        int page;
    };
    // With 11 pages there are 10 steps along the track. The middle is 0.5 × 10 = 5; at 0.93 it is
    // 9.3, which rounds to 9; x = 2 lies before the track and gives 0, and 3 short of the view's
    // edge lies past it and gives 10.
    for (const Case c : {Case{2, 0}, Case{left + width / 2, 5}, Case{left + width * 0.93, 9}, Case{track->width() - 3.0, 10}}) {
        QTest::mouseClick(track, Qt::LeftButton, {}, QPoint(static_cast<int>(c.x), track->height() / 2));
        ASSERT_FALSE(chosen.empty()) << c.x;
        EXPECT_EQ(chosen.back(), c.page) << c.x;
    }
    // The strip did not move to the pages chosen above: it reports a wish and keeps showing index
    // 3 until it is told otherwise. At 0.3 × 10 = 3 the click hits that index, and so the list
    // must not grow.
    const std::size_t before = chosen.size();
    QTest::mouseClick(track, Qt::LeftButton, {}, QPoint(static_cast<int>(left + width * 0.3), track->height() / 2));
    EXPECT_EQ(chosen.size(), before) << "page 4 of 11 is the page shown";
    // The two refusals are tried one at a time: first a readable document with a preparing reader,
    // then an idle reader with an unreadable document. Both click at the far left, which chose
    // page 0 before.
    reading(Controller::State::of(Kind::preparing));
    QTest::mouseClick(track, Qt::LeftButton, {}, QPoint(2, track->height() / 2));
    reader_->setState(Controller::State::of(Kind::idle));
    reader_->setAvailability(Controller::Availability::unreadable);
    QTest::mouseClick(track, Qt::LeftButton, {}, QPoint(2, track->height() / 2));
    EXPECT_EQ(chosen.size(), before);
}

// The track spans the view less 10 on each side; the dot's place, the index under a pointer and the value a
// screen reader reads, at the edges the counts give.
TEST(SpeechPageProgress, TheDotTheChosenIndexAndTheValueFollowTheCounts) {
    // The place is index / (count − 1), held between 0 and 1: 5 of 11 gives 5 / 10 = 0.5, index 40
    // of 12 stops at 1 and −3 at 0. With no page or one page that division has no meaning, and the
    // middle is used.
    struct Place { int count, index; double fraction; };
    for (const Place c : {Place{0, 0, 0.5}, Place{1, 0, 0.5}, Place{12, 11, 1.0}, Place{12, 40, 1.0}, Place{12, -3, 0.0},
                          Place{11, 5, 0.5}})
        EXPECT_DOUBLE_EQ(ui::SpeechPageProgressView::fraction(c.count, c.index), c.fraction) << c.count << " " << c.index;
    // The reverse direction. For width 220 the track is 200 long: x = 110 gives 100 / 200 × 10 =
    // 5, and x = 60 with three pages gives 0.25 × 2 = 0.5, which rounds up to 1. A view of 18 has
    // no room for the two margins and yields 0.
    struct Pick { double x, width; int count, index; };
    for (const Pick c : {Pick{110, 220, 11, 5}, Pick{2, 220, 11, 0}, Pick{219, 220, 11, 10}, Pick{150, 220, 1, 0},
                         Pick{15, 18, 11, 0}, Pick{10 + 200 * 0.25, 220, 3, 1}})
        EXPECT_EQ(ui::SpeechPageProgressView::indexAt(c.x, c.width, c.count), c.index) << c.x << " " << c.count;

    ui::SpeechPageProgressView view;
    view.resize(220, 32);
    std::vector<int> chosen;
    view.onSelect = [&](int index) { chosen.push_back(index); };
    view.interactive = true;
    // The arguments are the status text, whether a spinner goes with it, whether the glow shows,
    // the index, the count and the label. Index 40 is held to the last page, so the value reads 12
    // and the dot sits at 10 + 200 = 210.
    view.show(std::nullopt, false, false, 40, 12, "Page");
    EXPECT_EQ(view.accessibleValue(), "12 / 12");
    EXPECT_DOUBLE_EQ(view.dotCentreX(), 210);
    view.show(std::nullopt, false, false, 2, 12, "Page");
    EXPECT_EQ(view.accessibleValue(), "3 / 12");
    // Both keys step from index 2, giving 3 and then 1 rather than 3 and then 2: the view reports
    // the wish and waits for its owner to call show() with the new index.
    QTest::keyClick(&view, Qt::Key_Right);
    QTest::keyClick(&view, Qt::Key_Left);
    EXPECT_EQ(chosen, (std::vector<int>{3, 1}));
    // A status: no selection, the status is the value and the tooltip.
    view.show(QString("Preparing"), true, false, 2, 12, "Page");
    // The view is still interactive and has 12 pages; the status alone is what blocks the key.
    QTest::keyClick(&view, Qt::Key_Right);
    EXPECT_EQ(chosen.size(), 2u);
    EXPECT_EQ(view.accessibleValue(), "Preparing");
    // The app's own bubble, never Qt's: the status while there is one, else the label.
    EXPECT_EQ(ui::attachedTooltip(&view), "Preparing");
    EXPECT_TRUE(view.toolTip().isEmpty());
    view.show(std::nullopt, false, false, 2, 12, "Page");
    EXPECT_EQ(ui::attachedTooltip(&view), "Page");
}

// Before the pages are counted the strip is empty and chooses nothing: clicks, drags and the arrow keys at any
// place leave the owner's action unasked, and neither track nor dot is painted. One page, for contrast, shows
// its dot and takes the same gestures.
TEST(SpeechPageProgress, AStripWithoutPagesIsEmptyAndChoosesNothing) {
    // The same gestures run with zero pages and with one, so the silence of the empty strip cannot
    // come from gestures that fail to reach the view.
    struct Case {
        int count;
        bool choosesAndPaints;
    };
    for (const Case c : {Case{0, false}, Case{1, true}}) {
        SCOPED_TRACE(c.count);
        ui::SpeechPageProgressView view;
        view.resize(220, 32);
        std::vector<int> chosen;
        view.onSelect = [&](int index) { chosen.push_back(index); };
        view.interactive = true;
        // In this mode index 0 is reported for the single page even though it is the page shown
        // already; the expectation for one page rests on that.
        view.continuous = true;
        view.show(std::nullopt, false, false, 0, c.count, "Page");
        // An empty strip keeps its height, so what lies around it does not shift once the pages
        // are counted.
        EXPECT_EQ(view.height(), 32);
        // The track runs from 10 to 210, so 2 and 218 lie in the margins, 10 and 209 at its ends
        // and 110 in the middle. Each drag ends at the mirrored place, for example from 2 to 217.
        for (const int x : {2, 10, 110, 209, 218}) {
            const std::size_t before = chosen.size();
            QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(x, 16));
            QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(x, 16));
            // A move event has no button of its own; the held one is given in the separate buttons
            // argument, and that is what makes this a drag rather than a hover. sendEvent()
            // delivers it before it returns.
            QMouseEvent move(QEvent::MouseMove, QPointF(219 - x, 16), view.mapToGlobal(QPointF(219 - x, 16)), Qt::NoButton,
                             Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(&view, &move);
            QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(219 - x, 16));
            EXPECT_EQ(chosen.size() > before, c.choosesAndPaints) << "pointer at " << x;
        }
        const std::size_t beforeKeys = chosen.size();
        QTest::keyClick(&view, Qt::Key_Right);
        QTest::keyClick(&view, Qt::Key_Left);
        // adjust() is called directly as well as through the arrow keys, so a check for the
        // missing pages that sat in the key handling alone would be noticed.
        view.adjust(1);
        view.adjust(-1);
        EXPECT_EQ(chosen.size() > beforeKeys, c.choosesAndPaints);
        // With a single page each step up or down is held at index 0; a 1 or a −1 in the list
        // would be a page that does not exist.
        if (c.choosesAndPaints) EXPECT_TRUE(std::all_of(chosen.begin(), chosen.end(), [](int index) { return index == 0; }));

        // The corner pixel stands for the background, and one differing pixel is enough to count
        // as painted. The 32-bit RGB format has no alpha, so only colour can make a difference.
        const QImage picture = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
        bool painted = false;
        for (int y = 0; y < picture.height() && !painted; ++y)
            for (int x = 0; x < picture.width() && !painted; ++x) painted = picture.pixel(x, y) != picture.pixel(0, 0);
        EXPECT_EQ(painted, c.choosesAndPaints);
    }
}

// The spinner before a status turns while it can be seen, and only then.
TEST(SpeechPageProgress, TheStatusSpinnerTurnsOnlyWhileShown) {
    // The view is made before the window is shown, so it becomes visible with it; a spinner is not
    // expected to turn in a view that is off screen.
    QWidget window;
    auto* view = new ui::SpeechPageProgressView(&window);
    view->resize(220, 32);
    window.show();
    // Turning needs a status and the spinner flag together. The last two cases leave out one of
    // them each.
    const struct {
        std::optional<QString> status;
        bool spinner;
        bool spins;
    } cases[] = {{QString("Preparing"), true, true}, {QString("Preparing"), false, false}, {std::nullopt, true, false}};
    for (const auto& c : cases) {
        view->show(c.status, c.spinner, false, 0, 3, "Page");
        EXPECT_EQ(view->isSpinning(), c.spins) << c.status.value_or("none").toStdString() << " " << c.spinner;
    }
    // Starts the spinner again, because the last case above left it still; otherwise the check
    // after hiding would pass without proving anything.
    view->show(QString("Preparing"), true, false, 0, 3, "Page");
    view->hide();
    EXPECT_FALSE(view->isSpinning());
}

// A screen reader meets an adjustable slider: named by its label, valued "3 / 12" (or the status), stepped by
// its increase and decrease actions only while a page can be chosen.
TEST(SpeechPageProgress, ScreenReadersMeetAnAdjustableSliderWithItsValue) {
    ui::SpeechPageProgressView view;
    view.resize(220, 32);
    std::vector<int> chosen;
    view.onSelect = [&](int index) { chosen.push_back(index); };
    view.interactive = true;
    view.show(std::nullopt, false, false, 2, 12, "Page");
    // The interface belongs to Qt's accessibility cache, so the test does not delete it. It reads
    // the view live, which is why the same pointer serves after each later show().
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Slider);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Page");
    EXPECT_EQ(accessible->text(QAccessible::Value), "3 / 12");
    ASSERT_NE(accessible->valueInterface(), nullptr);
    // Screen readers count from 1 and the view from 0: index 2 is spoken as 3 in a range of 1 to
    // 12.
    EXPECT_EQ(accessible->valueInterface()->currentValue().toInt(), 3);
    EXPECT_EQ(accessible->valueInterface()->maximumValue().toInt(), 12);
    EXPECT_EQ(accessible->valueInterface()->minimumValue().toInt(), 1);
    ASSERT_NE(accessible->actionInterface(), nullptr);
    EXPECT_TRUE(accessible->actionInterface()->actionNames().contains(QAccessibleActionInterface::increaseAction()));
    accessible->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    accessible->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
    // The value 7 comes back as index 6. The two actions before it both start from index 2, since
    // no show() followed the first, hence 3 and 1.
    accessible->valueInterface()->setCurrentValue(7);
    EXPECT_EQ(chosen, (std::vector<int>{3, 1, 6}));
    // The last page stays the last; a status is the value and nothing can be chosen.
    view.show(std::nullopt, false, false, 11, 12, "Page");
    // An increase on the last page still reports, but with the same index 11, so the list grows to
    // four entries.
    accessible->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_EQ(chosen.back(), 11);
    view.show(QString("Preparing"), true, false, 2, 12, "Page");
    EXPECT_EQ(accessible->text(QAccessible::Value), "Preparing");
    EXPECT_TRUE(accessible->actionInterface()->actionNames().isEmpty());
    // An assistive tool may hold on to an action name from before the status came. Performing it
    // now has to do nothing, so the size stays at 4.
    accessible->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_EQ(chosen.size(), 4u);
}

// The glow sweeps from the leading side to the trailing side and back every 2 s, 10 from the edges; with
// reduced motion it stays in the middle.
TEST(SpeechPageProgress, ThePreparationGlowSweepsEveryTwoSeconds) {
    // The sweep runs between 10 and 190. Half a second is a quarter of the period and lies in the
    // middle, 10 + 180 / 2 = 100; one second is the far end and two are the start again. Three
    // seconds repeat the place of one.
    const QSizeF area(200, 32);
    struct Case { double seconds; bool reduced; double x; };
    for (const Case c : {Case{0, false, 10}, Case{0.5, false, 100}, Case{1, false, 190}, Case{2, false, 10},
                         Case{3, false, 190}, Case{0.7, true, 100}}) {
        const QPointF centre = ui::SpeechPreparationGlow::centreAt(c.seconds, area, c.reduced);
        EXPECT_NEAR(centre.x(), c.x, 1e-9) << c.seconds;
        EXPECT_DOUBLE_EQ(centre.y(), 16);
    }
    // Narrower than two margins: the margin is half the width, the centre stays put.
    EXPECT_DOUBLE_EQ(ui::SpeechPreparationGlow::centreAt(0.5, QSizeF(12, 32), false).x(), 6);

    // While the glow shows, the track and its dot stand aside.
    const auto folder = std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "test-artifacts" / "reading";
    std::filesystem::create_directories(folder);
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        ui::setCurrentAppearance(appearance);
        ui::SpeechPageProgressView view;
        view.resize(220, 32);
        // Here the third flag asks for the glow, with no status. Index 3 of 12 would put the dot
        // at 10 + 200 × 3 / 11, about 64.5, and that is where the accent colour must be absent.
        view.show(std::nullopt, false, true, 3, 12, "Page");
        // The view's own show() with its arguments hides the one inherited from QWidget, so the
        // plain one has to be named with its class.
        view.QWidget::show();
        const QImage picture = view.grab().toImage();
        const QColor atDot = picture.pixelColor(static_cast<int>(view.dotCentreX()), 16);
        EXPECT_NE(atDot.rgb(), ui::palette::accent().rgb());
        picture.save(QString::fromStdString(
            (folder / (std::string("progress-glow-") + (appearance == ui::ThemeAppearance::dark ? "dark" : "light") + ".png")).string()));
    }
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
}

// The glow is two soft blue discs: an outer one of radius 39 fading from its centre through a middle stop to
// nothing, and an inner one of radius 21 over it. Dark mode uses the stronger opacities. Painted alone on a
// clear image, a pixel's alpha at distance r from the centre is 1 − (1 − outer(r)) × (1 − inner(r)).
TEST(SpeechPageProgress, ThePreparationGlowIsStrongerInDarkMode) {
    constexpr double kAlphaTolerance = 2.5 / 255;  // 8-bit alpha and the gradient's colour table
    // Opacities at the centre and at half the radius of the outer disc, and at the centre of the
    // inner one. Both discs fall to zero at their rim, so the rim needs no column.
    const struct {
        ui::ThemeAppearance appearance;
        double outerCentre, outerMiddle, innerCentre;
    } cases[] = {
        {ui::ThemeAppearance::dark, 0.25, 0.10, 0.38},
        {ui::ThemeAppearance::light, 0.17, 0.06, 0.28},
    };
    ui::AccessibilityPrefs::shared().setReduceMotion(true);  // still, in the middle of its area
    for (const auto& c : cases) {
        const bool dark = c.appearance == ui::ThemeAppearance::dark;
        SCOPED_TRACE(dark ? "dark" : "light");
        ui::setCurrentAppearance(c.appearance);
        ui::SpeechPreparationGlow glow;
        // With 100 in height the centre is 50 from the top, more than the outer radius of 39, so
        // no part of a disc is cut off.
        glow.resize(200, 100);
        QImage picture(glow.size(), QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        // No render flags means that neither the window background nor child widgets are drawn. A
        // background would make each pixel opaque and hide the alpha that is measured here.
        glow.render(&picture, QPoint(), QRegion(), QWidget::RenderFlags());
        // Two straight pieces that meet at half the radius: from the centre value down to the
        // middle value, then from there to zero at 39. It is not defined beyond the rim, and the
        // distances sampled stay inside.
        auto outer = [&](double r) {
            const double t = r / 39;
            return t <= 0.5 ? c.outerCentre + (c.outerMiddle - c.outerCentre) * t / 0.5
                            : c.outerMiddle * (1 - (t - 0.5) / 0.5);
        };
        auto inner = [&](double r) { return r < 21 ? c.innerCentre * (1 - r / 21) : 0.0; };
        // The samples take the centre, a place where both discs overlap and one past 21 where only
        // the outer disc is left. In dark mode r = 10 gives a distance of about 10.51, outer 0.169
        // and inner 0.190, so 1 − 0.831 × 0.810 ≈ 0.327.
        for (const double r : {0.0, 10.0, 30.0}) {
            const QColor pixel = picture.pixelColor(100 + static_cast<int>(r), 50);
            // The discs are centred on the corner between four pixels, at (100, 50), while a
            // pixel's colour belongs to its middle, half a pixel further on in both directions.
            const double d = std::hypot(r + 0.5, 0.5);  // from the disc's centre to the pixel's
            const double want = 1 - (1 - outer(d)) * (1 - inner(d));
            EXPECT_NEAR(pixel.alphaF(), want, kAlphaTolerance) << "r = " << r;
            EXPECT_GT(pixel.blue(), pixel.red()) << "r = " << r;
        }
    }
    // Reduced motion and the appearance are process-wide; left as they are, they would hold the
    // glow still for the tests that follow.
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
}

// The glow lies behind the status and its spinner: wherever the status's ink covers a pixel, it
// covers the glow there as it covers the plain background without it (ink I at coverage a gives
// a·I + (1 − a)·under), so the text keeps its own ink instead of being tinted blue.
TEST(SpeechPageProgress, TheStatusIsPaintedOverThePreparationGlow) {
    constexpr double kRoundingLevels = 8;
    ui::AccessibilityPrefs::shared().setReduceMotion(true);  // the glow stays in the middle
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        SCOPED_TRACE(appearance == ui::ThemeAppearance::dark ? "dark" : "light");
        ui::setCurrentAppearance(appearance);
        ui::SpeechPageProgressView view;
        view.resize(160, 32);
        view.QWidget::show();
        // Long enough to run through the middle of the 160 wide view, where the still glow is; a
        // short word could miss the strong part of it.
        const QString status = "Preparing to read this document aloud";
        // One view draws the pictures, so the glyphs fall on the same pixels in each and can be
        // compared one by one. The spinner flag is set even without a text, where it has no
        // effect.
        auto picture = [&](std::optional<QString> text, bool glow) {
            view.show(text, true, glow, 3, 12, "Page");
            return view.grab().toImage().convertToFormat(QImage::Format_RGB32);
        };
        // With a count of zero neither track nor dot is drawn, which leaves the bare background as
        // the reference for the other three pictures.
        view.show(std::nullopt, false, false, 0, 0, "Page");
        const QImage plain = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QImage glowAlone = picture(std::nullopt, true);
        const QImage textAlone = picture(status, false);
        const QImage both = picture(status, true);
        const QColor ink = ui::palette::secondaryText();
        const int inkRgb[3] = {ink.red(), ink.green(), ink.blue()};
        auto channels = [](QRgb c) { return std::array<int, 3>{qRed(c), qGreen(c), qBlue(c)}; };
        int checked = 0, channelsChecked = 0;
        double worst = 0, total = 0;
        for (int y = 0; y < plain.height(); ++y)
            for (int x = 0; x < plain.width(); ++x) {
                const auto under = channels(plain.pixel(x, y)), glow = channels(glowAlone.pixel(x, y));
                const auto text = channels(textAlone.pixel(x, y)), got = channels(both.pixel(x, y));
                // Picks the channel in which ink and background differ most. It is the divisor for
                // the coverage below, and a small one would turn a rounding step of one level into
                // a large error.
                int k = 0;
                for (int c = 1; c < 3; ++c)
                    if (std::abs(inkRgb[c] - under[c]) > std::abs(inkRgb[k] - under[k])) k = c;
                // How much of the pixel the ink covers. With a background of 240, ink of 100 and a
                // drawn value of 170 it is −70 / −140 = 0.5.
                const double coverage = double(text[k] - under[k]) / (inkRgb[k] - under[k]);
                int glowStrength = 0;
                for (int c = 0; c < 3; ++c) glowStrength = std::max(glowStrength, std::abs(glow[c] - under[c]));
                // Where there is hardly any ink or hardly any glow, both painting orders give
                // nearly the same colour, so such pixels could not tell them apart and would only
                // dilute the average.
                if (coverage < 0.4 || glowStrength < 30) continue;
                ++checked;
                for (int c = 0; c < 3; ++c) {
                    // Ink over glow is a·I + (1 − a)·glow. The text picture already holds a·I + (1
                    // − a)·under, so what is left to add is the glow's change scaled by the
                    // uncovered part. At half coverage, a text value of 170 and a glow 40 darker
                    // than the background give 170 − 20 = 150.
                    const double want = text[c] + (1 - coverage) * (glow[c] - under[c]);
                    const double error = std::abs(got[c] - want);
                    worst = std::max(worst, error);
                    total += error;
                    ++channelsChecked;
                }
            }
        // Without enough pixels the comparison would pass while proving nothing. The assertion
        // also ends the test before the average below could divide by zero.
        ASSERT_GE(checked, 15);
        // Eight-bit rounding of the glyph edges leaves a few levels; the glow painted over the text
        // tints it by a tenth of the scale and more.
        EXPECT_LE(worst, kRoundingLevels);
        // A single glyph edge may be off by 8 levels, but the mean only by 2, so a slight tint
        // spread over the whole text fails even when no pixel stands out.
        EXPECT_LE(total / channelsChecked, kRoundingLevels / 4);
    }
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
}

// The menu lists nine speeds whatever the voice can keep up with; those outside the enabled set
// are there but cannot be chosen.
TEST_F(SpeechStripTest, SpeedMenuChoosesAmongTheEnabledSpeeds) {
    reading(Controller::State::of(Kind::playing));
    reader_->setEnabledSpeeds({0.5, 0.7, 1.0, 1.2, 1.5});
    auto* speed = find<QAbstractButton>("detail.pdf.speechReading.speed");
    ASSERT_TRUE(speed->isEnabled());
    speed->click();
    auto* menu = host_->findChild<QMenu*>("detail.pdf.speechReading.speedMenu");
    // The menu may appear on a later turn of the event loop, so the test waits for it instead of
    // relying on the click.
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 10'000));
    ASSERT_EQ(menu->actions().size(), 9);
    QAction* fast = menu->findChild<QAction*>("speed-1.5");
    QAction* tooFast = menu->findChild<QAction*>("speed-2.5");
    ASSERT_TRUE(fast && tooFast);
    // Entries are named by the shortest form of the number, "speed-1" and not "speed-1.0"; a
    // lookup with the longer form would find nothing.
    EXPECT_TRUE(menu->findChild<QAction*>("speed-1")->isChecked());
    EXPECT_FALSE(tooFast->isEnabled());
    EXPECT_EQ(fast->text(), QString::fromStdString(L10n::fillPlaceholders(
                                L10n::localizedString("read.speedMultiplier", L10n::currentLanguageCode()), {"1.5"})));
    fast->trigger();
    EXPECT_DOUBLE_EQ(reader_->playbackSpeed(), 1.5);
    menu->close();
    reader_->setState(Controller::State::of(Kind::idle));
    // With an idle reader and no source document there is no reading the speed could apply to, so
    // the button that was enabled at the start is switched off.
    reader_->setSourceDocumentURL(std::nullopt);
    EXPECT_FALSE(speed->isEnabled());
}

// While the speed menu is open it follows the reader: the speeds allowed as the voice is measured, and the
// speed played when a slower voice takes the chosen one away. A mark that follows is not the user's choice.
TEST_F(SpeechStripTest, AnOpenSpeedMenuFollowsTheReader) {
    reading(Controller::State::of(Kind::playing));
    reader_->setEnabledSpeeds({0.5, 0.7, 1.0});
    find<QAbstractButton>("detail.pdf.speechReading.speed")->click();
    auto* menu = host_->findChild<QMenu*>("detail.pdf.speechReading.speedMenu");
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 10'000));
    // What the menu shows, as speeds in menu order. Comparing whole lists also catches a second
    // check mark or an entry that was left enabled.
    struct Marks {
        std::vector<double> checked, enabled;
    };
    // The entries are named by their speed ("speed-1.5").
    const auto marks = [&] {
        Marks shown;
        for (QAction* action : menu->actions()) {
            const double speed = action->objectName().mid(QStringLiteral("speed-").size()).toDouble();
            if (action->isChecked()) shown.checked.push_back(speed);
            if (action->isEnabled()) shown.enabled.push_back(speed);
        }
        return shown;
    };
    ASSERT_EQ(marks().checked, std::vector<double>{1.0});
    ASSERT_EQ(marks().enabled, (std::vector<double>{0.5, 0.7, 1.0}));
    // The steps build on each other and must keep their order. A measure of 1.6 allows speeds up
    // to 1.5; at 0.9 the speed 1.0 stays allowed, 1.5 goes and playback falls back to 1.0, while
    // the user's own choice is still remembered as 1.5. Clicking the checked 1.0 neither clears
    // its mark nor replaces that choice.
    const struct {
        const char* what;
        std::function<void()> change;
        Marks expected;
        std::optional<double> manualSpeed;
    } steps[] = {
        {"the voice proves fast", [&] { reader_->updateEnabledSpeeds(1.6); }, {{1.0}, {0.5, 0.7, 1.0, 1.2, 1.5}}, std::nullopt},
        {"the user takes 1.5", [&] { menu->findChild<QAction*>("speed-1.5")->trigger(); }, {{1.5}, {0.5, 0.7, 1.0, 1.2, 1.5}}, 1.5},
        {"a slower voice", [&] { reader_->updateEnabledSpeeds(0.9); }, {{1.0}, {0.5, 0.7, 1.0}}, 1.5},
        {"the played speed clicked off", [&] { menu->findChild<QAction*>("speed-1")->trigger(); }, {{1.0}, {0.5, 0.7, 1.0}}, 1.5},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // The menu has to take each change while it stays open. trigger() runs an entry without a
        // mouse click, so it does not close the menu either.
        ASSERT_TRUE(menu->isVisible());
        const Marks shown = marks();
        EXPECT_EQ(shown.checked, step.expected.checked);
        EXPECT_EQ(shown.enabled, step.expected.enabled);
        // An empty value means the user has not chosen a speed yet, which is different from having
        // chosen 1.0.
        EXPECT_EQ(reader_->manualPlaybackSpeed(), step.manualSpeed);
    }
    EXPECT_DOUBLE_EQ(reader_->playbackSpeed(), 1.0);
    const auto folder = std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "test-artifacts" / "reading";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(menu->grab().save(QString::fromStdString((folder / "speed-menu-following.png").string())));
    menu->close();
}

TEST_F(SpeechStripTest, VolumePopoverMutesAndRestores) {
    reading(Controller::State::of(Kind::playing));
    reader_->setPlaybackVolume(0.6);
    find<QAbstractButton>("detail.pdf.speechReading.volume")->click();
    // The popover is looked up until it exists, and the condition itself stores the pointer, so
    // after the wait it is known not to be null.
    QWidget* popover = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (popover = host_->findChild<QWidget*>("detail.pdf.speechReading.volumePopover")) != nullptr; },
        10'000));
    auto* slider = popover->findChild<QSlider*>("detail.pdf.speechReading.volumeSlider");
    auto* mute = popover->findChild<QAbstractButton*>("detail.pdf.speechReading.mute");
    ASSERT_TRUE(slider && mute);
    // The slider works in whole percent and the reader in fractions from 0 to 1: 0.6 is 60 here,
    // and 25 becomes 0.25 further down.
    EXPECT_EQ(slider->value(), 60);
    EXPECT_EQ(mute->accessibleName(), text("pdf.speechReading.mute"));
    mute->click();
    EXPECT_DOUBLE_EQ(reader_->playbackVolume(), 0);
    EXPECT_EQ(mute->accessibleName(), text("pdf.speechReading.unmute"));
    // Muting is stored as a volume of 0 in the settings. The earlier 0.6 must therefore be
    // remembered apart from that value, or the second click could not bring it back.
    EXPECT_EQ(settings_->number(Controller::volumeKey), 0.0);
    mute->click();
    EXPECT_DOUBLE_EQ(reader_->playbackVolume(), 0.6);
    slider->setValue(25);
    EXPECT_DOUBLE_EQ(reader_->playbackVolume(), 0.25);
    // The figure follows the slider in the secondary colour, with digits of one width so it does not jitter.
    auto* percent = popover->findChild<QLabel*>("detail.pdf.speechReading.volumePercent");
    ASSERT_TRUE(percent);
    EXPECT_EQ(percent->text().toStdString(), L10n::fillPlaceholders(L10n::localizedString("common.percent",
                                                                                           L10n::currentLanguageCode()),
                                                                    {"25"}));
    EXPECT_TRUE(hasMonospacedDigits(percent->font()));
    EXPECT_EQ(percent->palette().color(QPalette::WindowText), palette::secondaryText());
    const QFontMetrics digits(percent->font());
    // A 1 is narrow in many fonts and 8 and 0 are wide, so equal widths for these two strings show
    // that the digits really share one advance.
    EXPECT_EQ(digits.horizontalAdvance(QStringLiteral("11")), digits.horizontalAdvance(QStringLiteral("80")));
    // The button and the slider may sit in different parents, so both edges are mapped into the
    // popover before the gap of 8 is measured.
    EXPECT_EQ(mute->mapTo(popover, QPoint(mute->width(), 0)).x() + 8, slider->mapTo(popover, QPoint(0, 0)).x());
    const auto folder = std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "test-artifacts" / "reading";
    std::filesystem::create_directories(folder);
    popover->grab().save(QString::fromStdString((folder / "volume-popover.png").string()));
    popover->close();
}

TEST_F(SpeechStripTest, HighlightColourIsStoredAndBadValuesMeanBlue) {
    // A stored value outside the seven colours reads and shows as blue, but checks no entry of the menu.
    auto* menu = host_->findChild<QMenu*>("detail.pdf.speechReading.highlightColorMenu");
    // 9 lies above the range, −1 below it, and 2.5 is inside but not a whole number; all three are
    // used as 2, the blue entry. 0 is included because the lowest valid value must not be taken
    // for a missing one.
    const struct {
        double stored;
        int used;
        const char* checked;
    } cases[] = {{4, 4, "highlight-4"}, {9, 2, nullptr}, {-1, 2, nullptr}, {2.5, 2, nullptr}, {0, 0, "highlight-0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // The value is written straight into the store, behind the strip's back. The strip has to
        // read it again when asked and when the menu opens, not keep a copy from its construction.
        settings_->set(DocumentSpeechControlsView::highlightColorKey, c.stored);
        EXPECT_EQ(strip_->highlightColorRaw(), c.used);
        find<QAbstractButton>("detail.pdf.speechReading.highlightColor")->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 10'000));
        EXPECT_EQ(menu->actions().size(), 7);
        for (QAction* action : menu->actions())
            EXPECT_EQ(action->isChecked(), c.checked && action->objectName() == c.checked) << action->objectName().toStdString();
        menu->close();
        // The next round clicks the same button, so the menu has to be fully gone first; otherwise
        // the wait for it to appear would be met by the old one.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->isVisible(); }, 10'000));
    }
    // The names and swatches are checked with an invalid value in the store, so the entries have
    // to be complete even when none of them is checked.
    settings_->set(DocumentSpeechControlsView::highlightColorKey, 9);
    find<QAbstractButton>("detail.pdf.speechReading.highlightColor")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 10'000));
    // The entries carry the PDF reader's names and swatches of its markup colours, in raw-value order.
    const char* names[] = {"PDF Markup Yellow", "PDF Markup Green", "PDF Markup Blue", "PDF Markup Pink",
                           "PDF Markup Purple", "PDF Markup Cyan", "PDF Markup Black"};
    for (int raw = 0; raw < 7; ++raw) {
        SCOPED_TRACE(raw);
        QAction* action = menu->actions().at(raw);
        EXPECT_EQ(action->text(), text(names[raw]));
        // A size of 16 at a pixel ratio of 2 gives up to 32 pixels a side. The colour is taken in
        // the middle, away from the edges of the swatch, where smoothing would mix in other
        // colours.
        const QImage image = action->icon().pixmap(QSize(16, 16), 2.0).toImage();
        EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2).rgb(),
                  pdfHighlightFillColor(static_cast<PDFMarkupColor>(raw)).rgb());
    }
    const auto folder = std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "test-artifacts" / "reading";
    std::filesystem::create_directories(folder);
    menu->grab().save(QString::fromStdString((folder / "highlight-colour-menu.png").string()));
    // Choosing an entry replaces the invalid 9 in the store with the entry's raw value. The store
    // hands numbers back as doubles, hence 3.0, while the strip gives the whole number 3.
    menu->findChild<QAction*>("highlight-3")->trigger();
    EXPECT_EQ(settings_->number(DocumentSpeechControlsView::highlightColorKey), 3.0);
    EXPECT_EQ(strip_->highlightColorRaw(), 3);
    menu->close();
}

}  // namespace
}  // namespace tessaril::ui
