// Full-screen playback over a small deck written here (five 4:3 slides): the controls bar as the show moves,
// the end screen, the keys that end the show, clicks that fall on the bar, and the laser pointer's trail.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMouseEvent>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QVariantAnimation>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Clock.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/previews/PreviewTestSupport.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/previews/PresentationPreview.hpp"

namespace tessaril::test {
namespace {

using ui::previews::PresentationPlaybackWindow;
using ui::previews::SlideDeck;

constexpr int kSlides = 5;

std::shared_ptr<SlideDeck> writeDeck(const TempDir& dir) {
    const auto pdf = dir / "deck.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        writer.setPageSize(QPageSize(QSizeF(640, 480), QPageSize::Point, QString(), QPageSize::ExactMatch));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter(&writer);
        for (int i = 0; i < kSlides; ++i) {
            if (i > 0) writer.newPage();
            const QRect page = painter.viewport();
            painter.fillRect(page, QColor(236, 240, 248));
            QFont font = painter.font();
            font.setPixelSize(page.height() / 8);
            painter.setFont(font);
            painter.drawText(page, Qt::AlignCenter, QStringLiteral("Slide %1").arg(i + 1));
        }
    }
    return std::make_shared<SlideDeck>(pdf, SlideDeck::readPageSizes(pdf));
}

// One show in a window of its own, 640 × 480 unless told: the slide fills it, the bar over its corner.
struct Show {
    std::vector<int> exits;
    QPointer<PresentationPlaybackWindow> window;
    Show(const std::shared_ptr<SlideDeck>& deck, int start, QSize size = {640, 480}) {
        window = new PresentationPlaybackWindow(deck, start, [this](int page) { exits.push_back(page); });
        window->resize(size);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        window->activateWindow();
        window->setFocus(Qt::OtherFocusReason);
    }
    ~Show() { delete window.data(); }
    template <typename T = QWidget>
    T* child(const char* name) const {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    QString counter() const { return child<QLabel>("presentation.playback.counter")->text(); }
    bool enabled(const char* name) const { return child<QAbstractButton>(name)->isEnabled(); }
    // The pointer over the window, without a button, as the window system reports a move.
    void move(QPointF at) const {
        QMouseEvent event(QEvent::MouseMove, at, window->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(window, &event);
    }
};

TEST(PresentationPlayback, TheBarFollowsTheSlideAndTheEndScreen) {
    TempDir dir("playback-bar");
    const auto deck = writeDeck(dir);
    ASSERT_EQ(deck->pageCount(), kSlides);
    // The start is clamped into the deck.
    EXPECT_EQ(Show(deck, 7).window->pageIndex(), kSlides - 1);
    EXPECT_EQ(Show(deck, -2).window->pageIndex(), 0);
    {
        // A deck without pages starts at 0, and its first step on shows the end screen.
        Show none(std::make_shared<SlideDeck>(deck->pdf(), std::vector<QSizeF>{}), 3);
        EXPECT_EQ(none.window->pageIndex(), 0);
        EXPECT_FALSE(none.window->isEndScreen());
        UiHarness::click(none.child("presentation.playback.next"));
        EXPECT_TRUE(none.window->isEndScreen());
        EXPECT_EQ(none.window->pageIndex(), 0);
    }

    Show show(deck, 0);
    EXPECT_EQ(show.counter(), QStringLiteral("1 / 5"));
    EXPECT_TRUE(ui::hasMonospacedDigits(show.child("presentation.playback.counter")->font()));
    EXPECT_FALSE(show.enabled("presentation.playback.previous"));
    EXPECT_TRUE(show.enabled("presentation.playback.next"));
    for (int i = 1; i < kSlides; ++i) UiHarness::click(show.child("presentation.playback.next"));
    EXPECT_EQ(show.window->pageIndex(), kSlides - 1);
    EXPECT_TRUE(show.enabled("presentation.playback.previous"));
    // Past the last slide: the end screen, the counter still on the last slide, only the way back.
    UiHarness::click(show.child("presentation.playback.next"));
    ASSERT_TRUE(show.window->isEndScreen());
    EXPECT_EQ(show.counter(), QStringLiteral("5 / 5"));
    EXPECT_FALSE(show.enabled("presentation.playback.next"));
    EXPECT_TRUE(show.enabled("presentation.playback.previous"));
    UiHarness::click(show.child("presentation.playback.previous"));
    EXPECT_FALSE(show.window->isEndScreen());
    EXPECT_EQ(show.window->pageIndex(), kSlides - 1);
    EXPECT_TRUE(show.exits.empty());
    UiHarness::click(show.child("presentation.playback.exit"));
    EXPECT_EQ(show.exits, std::vector<int>{kSlides - 1});
}

// Each bar button draws its symbol at 13 points, medium weight (the set's stroke a little heavier), white at
// 0.86 while enabled and 0.35 while disabled.
TEST(PresentationPlayback, TheBarButtonsDrawTheirSymbolsAtThirteenPointsMediumWeight) {
    TempDir dir("playback-symbols");
    const auto deck = writeDeck(dir);
    Show show(deck, 0);
    const auto drawn = [](QWidget* button) {
        QImage image(button->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        button->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        return image;
    };
    const auto expected = [](QSize size, const char* symbol, double opacity) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor tint(Qt::white);
        tint.setAlpha(qRound(opacity * 255));
        ui::Symbols::paint(painter, QRectF(QPointF(), QSizeF(size)), symbol, 13, tint, 2.4);
        return image;
    };
    struct Row {
        const char* name;
        const char* symbol;
        double opacity;
    };
    for (const Row row : {Row{"presentation.playback.previous", "chevron.left", 0.35}, Row{"presentation.playback.next", "chevron.right", 0.86},
                          Row{"presentation.playback.laser", "bolt.fill", 0.86}, Row{"presentation.playback.exit", "power", 0.86}}) {
        SCOPED_TRACE(row.name);
        QWidget* button = show.child(row.name);
        ASSERT_TRUE(button);
        EXPECT_EQ(button->size(), QSize(28, 28));
        EXPECT_EQ(drawn(button), expected(button->size(), row.symbol, row.opacity));
    }
}

// Presented from a window, the show grows from that window's frame to the whole screen and, when it ends,
// shrinks back before it closes and reports its slide; with motion reduced, or with its source window closed
// or gone, it opens and ends at once, and a closed source window stays closed.
TEST(PresentationPlayback, TheShowGrowsFromItsSourceWindowAndShrinksBackBeforeItEnds) {
    TempDir dir("playback-present");
    const auto deck = writeDeck(dir);
    enum class Source { stays, closes, goes };
    // How the show is ended: Escape on a slide, or on the end screen a letter or a click.
    enum class End { escape, endScreenLetter, endScreenClick };
    struct Row {
        const char* name;
        bool reduceMotion;
        Source source;
        End end = End::escape;
    };
    for (const Row row : {Row{"animated", false, Source::stays}, Row{"reduced motion", true, Source::stays},
                          Row{"source closed", false, Source::closes}, Row{"source gone", false, Source::goes},
                          Row{"a letter on the end screen", false, Source::stays, End::endScreenLetter},
                          Row{"a click on the end screen", false, Source::stays, End::endScreenClick}}) {
        SCOPED_TRACE(row.name);
        ui::AccessibilityPrefs::shared().setReduceMotion(row.reduceMotion);
        auto source = std::make_unique<QWidget>();
        source->setGeometry(100, 80, 480, 320);
        source->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(source.get()));
        QScreen* screen = source->screen();
        ASSERT_TRUE(screen);
        std::vector<int> exits;
        QPointer<PresentationPlaybackWindow> window = new PresentationPlaybackWindow(deck, 2, [&](int page) { exits.push_back(page); });
        window->present(source.get(), screen);
        if (row.reduceMotion) {
            EXPECT_TRUE(window->isFullScreen());
        } else {
            EXPECT_EQ(window->geometry(), source->geometry());
            EXPECT_FALSE(window->isFullScreen());
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->isFullScreen(); }, kPreviewWait));
        if (row.source == Source::closes) source->close();
        if (row.source == Source::goes) source.reset();
        int last = 2;
        if (row.end == End::escape) {
            QTest::keyClick(window, Qt::Key_Escape);
        } else {
            for (int i = 2; i < kSlides; ++i) QTest::keyClick(window, Qt::Key_Right);
            ASSERT_TRUE(window->isEndScreen());
            last = kSlides - 1;
            if (row.end == End::endScreenLetter) QTest::keyClick(window, Qt::Key_A);
            else QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(40, 40));
        }
        EXPECT_TRUE(window && window->isDismissing());
        if (row.reduceMotion || row.source != Source::stays) {
            EXPECT_EQ(exits, std::vector<int>{last});
        } else {
            // Keys go nowhere while the show shrinks back; it reports once it is closed.
            EXPECT_TRUE(exits.empty());
            QTest::keyClick(window, Qt::Key_Left);
            EXPECT_EQ(window->pageIndex(), last);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !exits.empty(); }, kPreviewWait));
            EXPECT_EQ(exits, std::vector<int>{last});
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window; }, kPreviewWait));
        EXPECT_EQ(exits.size(), 1u);
        if (row.source == Source::closes) EXPECT_FALSE(source->isVisible());
    }
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
}

// Growing to the screen (0.38 s) and shrinking back (0.3 s) follow the shared ease-in-out curve, told from other
// symmetric curves a quarter of the way.
TEST(PresentationPlayback, ItsGrowingAndShrinkingFollowTheEaseInOutCurve) {
    TempDir dir("playback-ease");
    const auto deck = writeDeck(dir);
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
    QWidget source;
    source.setGeometry(100, 80, 480, 320);
    source.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&source));
    QPointer<PresentationPlaybackWindow> window = new PresentationPlaybackWindow(deck, 0, [](int) {});
    const auto motionOf = [&](int milliseconds) -> const QVariantAnimation* {
        for (auto* motion : window->findChildren<QVariantAnimation*>(QString(), Qt::FindDirectChildrenOnly))
            if (motion->duration() == milliseconds && motion->state() == QAbstractAnimation::Running) return motion;
        return nullptr;
    };
    const struct {
        const char* motion;
        int milliseconds;
        std::function<void()> start;
    } rows[] = {{"grow", 380, [&] { window->present(&source, source.screen()); }},
                {"shrink", 300, [&] {
                     ASSERT_TRUE(QTest::qWaitFor([&] { return window->isFullScreen(); }, kPreviewWait));
                     QTest::keyClick(window, Qt::Key_Escape);
                 }}};
    for (const auto& row : rows) {
        row.start();
        const QVariantAnimation* motion = motionOf(row.milliseconds);
        ASSERT_TRUE(motion) << row.motion;
        for (const double t : {0.25, 0.75})
            EXPECT_NEAR(motion->easingCurve().valueForProgress(t), ui::easeInOutCurve().valueForProgress(t), 1e-4)
                << row.motion << " at " << t;
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window; }, kPreviewWait));
}

// On the end screen any key ends the show, letters too; a modifier pressed alone is no key (it may be the
// start of a shortcut that leaves the show's window).
TEST(PresentationPlayback, AnyKeyButAModifierAloneEndsTheShowOnTheEndScreen) {
    TempDir dir("playback-keys");
    const auto deck = writeDeck(dir);
    struct Row {
        Qt::Key key;
        bool ends;
    };
    for (const Row row : {Row{Qt::Key_Shift, false}, Row{Qt::Key_Control, false}, Row{Qt::Key_Alt, false}, Row{Qt::Key_Meta, false},
                          Row{Qt::Key_CapsLock, false}, Row{Qt::Key_A, true}, Row{Qt::Key_Return, true}, Row{Qt::Key_Escape, true}}) {
        SCOPED_TRACE(QKeySequence(row.key).toString().toStdString());
        Show show(deck, kSlides - 1);
        QTest::keyClick(show.window, Qt::Key_Right);
        ASSERT_TRUE(show.window->isEndScreen());
        QTest::keyClick(show.window, row.key);
        EXPECT_EQ(show.exits, row.ends ? std::vector<int>{kSlides - 1} : std::vector<int>{});
        EXPECT_EQ(show.window && show.window->isVisible(), !row.ends);
    }
    // During the show a modifier alone turns nothing either.
    Show show(deck, 2);
    QTest::keyClick(show.window, Qt::Key_Shift);
    EXPECT_EQ(show.window->pageIndex(), 2);
    EXPECT_TRUE(show.exits.empty());
}

// A click on the bar between its buttons stays on the bar: it neither turns the slide below nor ends the show.
TEST(PresentationPlayback, AClickOnTheBarNeverReachesTheSlide) {
    TempDir dir("playback-clicks");
    const auto deck = writeDeck(dir);
    Show show(deck, 0);
    QWidget* counter = show.child("presentation.playback.counter");
    QWidget* bar = show.child("presentation.playback.controls");
    ASSERT_TRUE(counter && bar);
    UiHarness::click(counter);
    UiHarness::click(bar, QPoint(2, bar->height() / 2));
    EXPECT_EQ(show.window->pageIndex(), 0);
    // A click on the slide itself shows the next one.
    UiHarness::click(show.window, QPoint(200, 200));
    EXPECT_EQ(show.window->pageIndex(), 1);
    for (int i = 1; i < kSlides; ++i) QTest::keyClick(show.window, Qt::Key_Space);
    ASSERT_TRUE(show.window->isEndScreen());
    UiHarness::click(counter);
    EXPECT_TRUE(show.exits.empty());
    UiHarness::click(show.window, QPoint(200, 200));
    EXPECT_EQ(show.exits, std::vector<int>{kSlides - 1});
}

TEST(PresentationPlayback, TheLaserTrailFollowsThePointerOverTheSlideOnlyWhileOn) {
    TempDir dir("playback-laser");
    const auto deck = writeDeck(dir);
    // 800 wide: the 4:3 slide is 640 wide in the middle, with 80 of black on either side.
    Show show(deck, kSlides - 2, QSize(800, 480));
    const auto sweep = [&](int count, double x0 = 100) {
        for (int i = 0; i < count; ++i) show.move(QPointF(x0 + i * 5, 100 + i * 3));
    };
    sweep(10);
    EXPECT_EQ(show.window->laserSampleCount(), 0) << "the laser is off";
    UiHarness::click(show.child("presentation.playback.laser"));
    ASSERT_TRUE(show.window->laserEnabled());
    sweep(40);
    EXPECT_EQ(show.window->laserSampleCount(), 28) << "the oldest samples go";
    show.move(QPointF(40, 200));  // over the black beside the slide
    EXPECT_EQ(show.window->laserSampleCount(), 28);
    grabPreview(show.window, "previews", "presentation-playback-laser");
    // Switching the laser, or turning the slide, clears the trail at once.
    UiHarness::click(show.child("presentation.playback.laser"));
    EXPECT_EQ(show.window->laserSampleCount(), 0);
    sweep(5);
    EXPECT_EQ(show.window->laserSampleCount(), 0);
    UiHarness::click(show.child("presentation.playback.laser"));
    sweep(5);
    EXPECT_EQ(show.window->laserSampleCount(), 5);
    QTest::keyClick(show.window, Qt::Key_Down);
    EXPECT_EQ(show.window->pageIndex(), kSlides - 1);
    EXPECT_EQ(show.window->laserSampleCount(), 0);
    // The end screen keeps the trail of the last slide for when it comes back.
    sweep(6);
    QTest::keyClick(show.window, Qt::Key_Down);
    ASSERT_TRUE(show.window->isEndScreen());
    sweep(3);
    EXPECT_EQ(show.window->laserSampleCount(), 6);
    UiHarness::click(show.child("presentation.playback.previous"));
    EXPECT_FALSE(show.window->isEndScreen());
    EXPECT_EQ(show.window->laserSampleCount(), 6);
}

// The slide is fitted into the window and centred on black: a portrait slide in a landscape window has black
// bars left and right; a page without width or height leaves the whole screen black.
TEST(PresentationPlayback, TheSlideIsLetterboxedOnBlackAndAnEmptyPageLeavesItBlack) {
    TempDir dir("playback-letterbox");
    const auto pdf = dir / "portrait.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        writer.setResolution(72);
        writer.setPageSize(QPageSize(QSizeF(240, 480), QPageSize::Point, QString(), QPageSize::ExactMatch));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter(&writer);
        painter.fillRect(QRectF(0, 0, 240, 480), Qt::red);
    }
    const auto portrait = std::make_shared<SlideDeck>(pdf, SlideDeck::readPageSizes(pdf));
    ASSERT_EQ(portrait->pageCount(), 1);
    Show show(portrait, 0, QSize(800, 480));
    QImage shown;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        shown = show.window->grab().toImage();
        for (int x = 0; x < shown.width(); ++x)
            if (shown.pixelColor(x, 100) == QColor(Qt::red)) return true;
        return false;
    }, 30'000));
    // 240 wide in the middle of 800: the slide from 280 to 520, black beside it.
    const double r = shown.devicePixelRatio();
    const auto at = [&](int x, int y) { return shown.pixelColor(QPoint(x, y) * r); };
    for (const int x : {282, 400, 517}) EXPECT_EQ(at(x, 100), QColor(Qt::red)) << x;
    for (const int x : {2, 277, 523, 797}) EXPECT_EQ(at(x, 100), QColor(Qt::black)) << x;

    for (const QSizeF empty : {QSizeF(0, 480), QSizeF(640, 0)}) {
        SCOPED_TRACE(empty.width());
        const auto none = std::make_shared<SlideDeck>(pdf, std::vector<QSizeF>{empty});
        Show blank(none, 0, QSize(800, 480));
        QTest::qWait(50);  // a picture asked for would have been drawn by now
        const QImage black = blank.window->grab().toImage();
        const double ratio = black.devicePixelRatio();
        for (const QPoint p : {QPoint(2, 2), QPoint(400, 100), QPoint(400, 240), QPoint(797, 100)})
            EXPECT_EQ(black.pixelColor(p * ratio), QColor(Qt::black)) << p.x() << "," << p.y();
    }
}

// The end screen (the logo beside the text) and a slide under the bar, in both languages.
TEST(PresentationPlayback, TheEndScreenAndTheBarInEveryLanguage) {
    TempDir dir("playback-looks");
    const auto deck = writeDeck(dir);
    for (const std::string language : {"en-US", "zh-Hans-CN"}) {
        UiHarness harness(UiHarness::Options{.language = language});
        Show show(deck, kSlides - 1, QSize(960, 600));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !deck->picture(kSlides - 1, 768).isNull(); }, kPreviewWait));
        grabPreview(show.window, "previews", "presentation-playback-slide-" + language);
        QTest::keyClick(show.window, Qt::Key_Right);
        ASSERT_TRUE(show.window->isEndScreen());
        grabPreview(show.window, "previews", "presentation-playback-end-" + language);
    }
}

// Without its logo among the resources the end screen shows its text alone, centred; with it the logo stands
// before the text.
TEST(PresentationPlayback, WithoutItsLogoTheEndScreenShowsTheTextAlone) {
    TempDir dir("playback-no-logo");
    const auto deck = writeDeck(dir);
    TempDir empty("playback-no-resources");
    struct Span {
        int left = -1, right = -1;
    };
    // The lit columns of the end screen's middle band (the bar lies far below it).
    const auto litSpan = [&](std::optional<std::filesystem::path> resources) {
        ScopedEnvironment environment;
        if (resources) environment.set("TESSARIL_RESOURCES_DIR", resources->string());
        Show show(deck, kSlides - 1, QSize(900, 600));
        QTest::keyClick(show.window, Qt::Key_Right);
        EXPECT_TRUE(show.window->isEndScreen());
        const QImage shown = show.window->grab().toImage();
        const double ratio = shown.devicePixelRatio();
        Span span;
        for (int y = 300 - 30; y <= 300 + 30; ++y)
            for (int x = 0; x < 900; ++x)
                if (shown.pixelColor(QPoint(x, y) * ratio) != QColor(Qt::black)) {
                    if (span.left < 0 || x < span.left) span.left = x;
                    span.right = std::max(span.right, x);
                }
        return span;
    };
    const Span withLogo = litSpan(std::nullopt);
    const Span alone = litSpan(empty.path());
    ASSERT_GE(withLogo.left, 0);
    ASSERT_GE(alone.left, 0);
    EXPECT_NEAR(alone.left, 899 - alone.right, 2) << "the text alone is centred";
    EXPECT_GT(withLogo.right - withLogo.left, alone.right - alone.left + 40) << "the logo takes its place before the text";
}

// The show's keys, whatever modifier is held: back on P, Page Up, Left and Up; on with Space, Page Down, Right
// and Down; any other key turns nothing. Escape ends the show on the slide shown.
TEST(PresentationPlayback, TheKeysTurnTheSlidesWhateverModifierIsHeld) {
    TempDir dir("playback-key-map");
    const auto deck = writeDeck(dir);
    struct Row {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int page;
    };
    const Row rows[] = {
        {Qt::Key_P, Qt::NoModifier, 1},          {Qt::Key_PageUp, Qt::NoModifier, 1},
        {Qt::Key_Left, Qt::NoModifier, 1},       {Qt::Key_Up, Qt::NoModifier, 1},
        {Qt::Key_Space, Qt::NoModifier, 3},      {Qt::Key_PageDown, Qt::NoModifier, 3},
        {Qt::Key_Right, Qt::NoModifier, 3},      {Qt::Key_Down, Qt::NoModifier, 3},
        {Qt::Key_Right, Qt::ControlModifier, 3}, {Qt::Key_Left, Qt::ControlModifier | Qt::ShiftModifier, 1},
        {Qt::Key_P, Qt::AltModifier, 1},         {Qt::Key_Space, Qt::MetaModifier, 3},
        {Qt::Key_A, Qt::NoModifier, 2},          {Qt::Key_Return, Qt::NoModifier, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(QKeySequence(int(row.modifiers) | row.key).toString().toStdString());
        Show show(deck, 2);
        QTest::keyClick(show.window, row.key, row.modifiers);
        EXPECT_EQ(show.window->pageIndex(), row.page);
        EXPECT_FALSE(show.window->isEndScreen());
        EXPECT_TRUE(show.exits.empty());
    }
    Show show(deck, 2);
    QTest::keyClick(show.window, Qt::Key_Escape);
    EXPECT_EQ(show.exits, std::vector<int>{2});
    // Past the last slide the end screen, where a key of the map ends the show too.
    Show last(deck, kSlides - 1);
    QTest::keyClick(last.window, Qt::Key_Space);
    ASSERT_TRUE(last.window->isEndScreen());
    QTest::keyClick(last.window, Qt::Key_Left, Qt::ControlModifier);
    EXPECT_EQ(last.exits, std::vector<int>{kSlides - 1});
}

// Keys typed into another window of the app while the show runs belong to that window: the show takes none.
TEST(PresentationPlayback, KeysOfAnotherWindowAreNotTheShows) {
    TempDir dir("playback-other-window");
    const auto deck = writeDeck(dir);
    Show show(deck, 2);
    QWidget other;
    other.setFocusPolicy(Qt::StrongFocus);
    other.resize(240, 120);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    QApplication::setActiveWindow(&other);
    other.setFocus(Qt::OtherFocusReason);
    for (const Qt::Key key : {Qt::Key_Right, Qt::Key_Space, Qt::Key_Left, Qt::Key_P, Qt::Key_Escape}) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        QTest::keyClick(&other, key);
        EXPECT_EQ(show.window->pageIndex(), 2);
        EXPECT_FALSE(show.window->isEndScreen());
        EXPECT_TRUE(show.exits.empty());
    }
}

// A language switch during the show renames the bar's buttons.
TEST(PresentationPlayback, TheBarFollowsALanguageSwitch) {
    TempDir dir("playback-language");
    const auto deck = writeDeck(dir);
    auto& store = *platform::SettingsStore::standard();
    const auto before = store.string("appLanguage");
    store.set("appLanguage", "en-US");
    Show show(deck, 0);
    const auto name = [&](const char* child) { return show.child(child)->accessibleName(); };
    EXPECT_EQ(name("presentation.playback.previous"), QStringLiteral("Previous slide"));
    store.set("appLanguage", "zh-Hans-CN");
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(show.window, &change);
    EXPECT_EQ(name("presentation.playback.previous"), QStringLiteral("上一页"));
    EXPECT_EQ(name("presentation.playback.next"), QStringLiteral("下一页"));
    EXPECT_EQ(name("presentation.playback.exit"), QStringLiteral("退出演示"));
    EXPECT_EQ(name("presentation.playback.laser"), QStringLiteral("开启激光笔"));
    if (before) store.set("appLanguage", *before);
}

// The trail after the pointer stops: each segment at 0.7 less the age of its later sample, the dot at the newest
// sample at 1 less twice its age; a sample 0.45 s old is gone, and with it the segments it ends.
TEST(PresentationPlayback, TheLaserTrailFadesAndIsGoneAfterItsTime) {
    TempDir dir("playback-laser-fade");
    const auto deck = writeDeck(dir);
    platform::FakeClock clock;
    Show show(deck, 0);  // the 640 × 480 slide fills the window
    show.window->setClock(clock);
    UiHarness::click(show.child("presentation.playback.laser"));
    ASSERT_TRUE(show.window->laserEnabled());
    const QColor slide(236, 240, 248);
    QImage shown;
    const auto green = [&](int x, int y) {
        shown = show.window->grab().toImage();
        return shown.pixelColor(QPoint(x, y) * shown.devicePixelRatio()).green();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return green(50, 50) == slide.green(); }, kPreviewWait));
    show.move(QPointF(100, 100));
    clock.advance(std::chrono::milliseconds(100));
    show.move(QPointF(300, 100));
    // Red (green 59) over the slide (green 240) at opacity a: 240 − 181 a.
    const auto over = [](double opacity) { return 240 - 181 * opacity; };
    struct Row {
        int advanceMs;  // then the picture
        double segment, dot;
    };
    for (const Row row : {Row{100, 0.6, 0.8}, Row{340, 0, 0.12}, Row{20, 0, 0}}) {
        clock.advance(std::chrono::milliseconds(row.advanceMs));
        SCOPED_TRACE(row.advanceMs);
        EXPECT_NEAR(green(200, 100), over(row.segment), 6) << "the segment's middle";
        EXPECT_NEAR(green(300, 102), over(row.dot), 6) << "inside the dot, below the segment";
    }
    EXPECT_EQ(show.window->laserSampleCount(), 2) << "old samples stay until new ones push them out";
}

}  // namespace
}  // namespace tessaril::test
