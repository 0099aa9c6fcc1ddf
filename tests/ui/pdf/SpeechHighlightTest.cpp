// The read-aloud band over the PDF view and its follow scrolling, driven step by step.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <set>

#include "pdf/PDFMarkupVocabulary.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/pdf/DocumentSpeechHighlightView.hpp"
#include "ui/pdf/SpeechFollowScrollAnimator.hpp"

namespace tessaril::ui {
namespace {

TEST(DocumentSpeechHighlightView, GlowFollowsTheClampedAudioLevel) {
    DocumentSpeechHighlightView view;
    double level = 1.5;  // above the range: treated as 1
    view.setAudioLevelProvider([&] { return level; });
    EXPECT_TRUE(view.testAttribute(Qt::WA_TransparentForMouseEvents));  // clicks reach the page beneath
    view.setFollowsAudio(true);
    EXPECT_TRUE(view.glowTimerRunning());
    view.glowTick();
    EXPECT_NEAR(view.glowLevel(), 0.42, 1e-9);
    view.glowTick();
    EXPECT_NEAR(view.glowLevel(), 0.6636, 1e-9);
    level = -0.3;  // below: 0, and falling is slower
    view.glowTick();
    EXPECT_NEAR(view.glowLevel(), 0.6636 * 0.76, 1e-9);
    view.setFollowsAudio(true);  // the same value neither restarts nor stops
    EXPECT_TRUE(view.glowTimerRunning());
    view.setFollowsAudio(false);
    EXPECT_FALSE(view.glowTimerRunning());
    EXPECT_EQ(view.glowLevel(), 0);
    view.glowTick();  // no provider change: level 0 keeps it at 0
    EXPECT_EQ(view.glowLevel(), 0);
}

struct ScrollFixture {
    QScrollArea area;
    QWidget* content = new QWidget;
    SpeechFollowScrollAnimator animator;
    double now = 10;
    ScrollFixture() {
        content->setFixedSize(400, 4000);
        area.setWidget(content);
        area.resize(420, 400);
        area.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&area));
        animator.setUptime([this] { return now; });
    }
    int y() const { return area.verticalScrollBar()->value(); }
};

TEST(SpeechFollowScrollAnimator, EasesToTheTargetAndReportsFinished) {
    ScrollFixture f;
    std::optional<bool> finished;
    int frames = 0;
    f.animator.animate(&f.area, QPointF(0, 800), [&] { ++frames; }, [&](bool done) { finished = done; });
    ASSERT_TRUE(f.animator.isRunning());
    const double height = f.area.viewport()->height();
    EXPECT_NEAR(f.animator.duration(), 0.25 + 0.25 * std::sqrt(800 / height), 1e-9);
    f.now += f.animator.duration() / 2;
    f.animator.step(f.now);
    EXPECT_NEAR(f.y(), 400, 1);  // smoothstep is half way at half time
    f.now += f.animator.duration();
    f.animator.step(f.now);
    EXPECT_EQ(f.y(), 800);
    EXPECT_EQ(finished, true);
    EXPECT_EQ(frames, 2);
    EXPECT_FALSE(f.animator.isRunning());
}

// The length grows with the square root of the jump in view heights: one height takes half a second, four
// take three quarters, and from about fourteen and a half on it stays at 1.2 s.
TEST(SpeechFollowScrollAnimator, ItsLengthFollowsTheJumpInViewHeights) {
    ScrollFixture f;
    f.content->setFixedSize(400, 12'000);
    QApplication::processEvents();
    const int height = f.area.viewport()->height();
    ASSERT_GT(height, 100);
    const struct {
        double heights;
        double seconds;
    } cases[] = {{1, 0.5}, {4, 0.75}, {9, 1.0}, {16, 1.2}, {25, 1.2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.heights);
        f.area.verticalScrollBar()->setValue(0);
        const double jump = c.heights * height;
        ASSERT_LE(jump, f.area.verticalScrollBar()->maximum());
        f.animator.animate(&f.area, QPointF(0, jump), {}, {});
        ASSERT_TRUE(f.animator.isRunning());
        EXPECT_NEAR(f.animator.duration(), c.seconds, 1e-9);
        f.animator.stop(false);
    }
}

TEST(SpeechFollowScrollAnimator, GivesWayToTheUserAndStopsForTinyMoves) {
    ScrollFixture f;
    std::optional<bool> finished;
    f.animator.animate(&f.area, QPointF(0, 9000), {}, [&](bool done) { finished = done; });
    EXPECT_EQ(f.animator.target().y(), f.area.verticalScrollBar()->maximum());  // constrained to the content
    f.now += 0.05;
    f.animator.step(f.now);
    f.area.verticalScrollBar()->setValue(f.y() + 40);  // the user scrolls
    f.now += 0.05;
    f.animator.step(f.now);
    EXPECT_EQ(finished, false);
    EXPECT_FALSE(f.animator.isRunning());

    finished.reset();
    f.animator.animate(&f.area, QPointF(0, f.y() + 1), {}, [&](bool done) { finished = done; });
    EXPECT_EQ(finished, true);  // nothing to move: done at once
    EXPECT_FALSE(f.animator.isRunning());

    // A new animation supersedes the running one, whose completion hears false.
    std::optional<bool> first;
    f.animator.animate(&f.area, QPointF(0, 100), {}, [&](bool done) { first = done; });
    f.animator.animate(&f.area, QPointF(0, 2000), {}, {});
    EXPECT_EQ(first, false);
}

// A frame callback that starts the next animation replaces itself; it still runs to its end.
TEST(SpeechFollowScrollAnimator, AFrameThatStartsTheNextAnimationRunsToItsEnd) {
    ScrollFixture f;
    // Static, so that the closure can record them after the call without reading its own captures.
    static bool firstDestroyed;
    static std::optional<bool> destroyedWhileRunning;
    firstDestroyed = false;
    destroyedWhileRunning.reset();
    // Owned only by the first frame callback: its deleter runs when that closure is destroyed.
    std::shared_ptr<void> watch(nullptr, [](void*) { firstDestroyed = true; });
    int secondFrames = 0;
    f.animator.animate(&f.area, QPointF(0, 800), [&f, &secondFrames, watch] {
        f.animator.animate(&f.area, QPointF(0, 1600), [&secondFrames] { ++secondFrames; });
        destroyedWhileRunning = firstDestroyed;
    });
    watch.reset();
    f.now += 0.05;
    f.animator.step(f.now);
    EXPECT_EQ(destroyedWhileRunning, false);
    EXPECT_TRUE(firstDestroyed);
    ASSERT_TRUE(f.animator.isRunning());
    EXPECT_EQ(f.animator.target().y(), 1600);
    f.now += f.animator.duration();
    f.animator.step(f.now);
    EXPECT_EQ(secondFrames, 1);
    EXPECT_EQ(f.y(), 1600);
}

// A frame callback that starts the next animation on the last frame of its own leaves the new one running: the
// old one's end is not taken for the new one's.
TEST(SpeechFollowScrollAnimator, ANextAnimationStartedOnTheLastFrameKeepsRunning) {
    ScrollFixture f;
    std::vector<bool> firstEnds;
    std::optional<bool> secondEnd;
    bool started = false;
    f.animator.animate(
        &f.area, QPointF(0, 800),
        [&] {
            if (started) return;
            started = true;
            f.animator.animate(&f.area, QPointF(0, 1600), {}, [&](bool done) { secondEnd = done; });
        },
        [&](bool done) { firstEnds.push_back(done); });
    f.now += f.animator.duration() + 0.01;
    f.animator.step(f.now);
    ASSERT_TRUE(started);
    EXPECT_EQ(firstEnds, std::vector<bool>{false});
    EXPECT_FALSE(secondEnd.has_value());
    ASSERT_TRUE(f.animator.isRunning());
    EXPECT_EQ(f.animator.target().y(), 1600);
    f.now += f.animator.duration() + 0.01;
    f.animator.step(f.now);
    EXPECT_EQ(secondEnd, true);
    EXPECT_EQ(f.y(), 1600);
}

// What ends an animation between two frames: the view moved by 1.5 points or more by someone else (a point of
// drift is rounding and the animation goes on), or the document shown replaced by another.
TEST(SpeechFollowScrollAnimator, DriftAndAReplacedDocumentStopIt) {
    struct Case {
        const char* name;
        int drift;
        bool replaceDocument;
        bool finished;
    };
    for (const Case& c : {Case{"one point of drift", 1, false, true}, Case{"two points of drift", 2, false, false},
                          Case{"the document replaced", 0, true, false}}) {
        SCOPED_TRACE(c.name);
        ScrollFixture f;
        int document = 1, other = 2;
        const void* shown = &document;
        std::optional<bool> finished;
        f.animator.animate(&f.area, QPointF(0, 800), {}, [&](bool done) { finished = done; }, [&shown] { return shown; });
        f.now += 0.05;
        f.animator.step(f.now);
        ASSERT_TRUE(f.animator.isRunning());
        f.area.verticalScrollBar()->setValue(f.y() + c.drift);
        if (c.replaceDocument) shown = &other;
        f.now += 0.05;
        f.animator.step(f.now);
        EXPECT_EQ(f.animator.isRunning(), c.finished);
        if (c.finished) {
            EXPECT_FALSE(finished.has_value());
            f.now += f.animator.duration();
            f.animator.step(f.now);
            EXPECT_EQ(f.y(), 800);
        }
        EXPECT_EQ(finished, c.finished);
        EXPECT_FALSE(f.animator.isRunning());
    }
}

TEST(DocumentSpeechHighlightView, Looks) {
    for (bool glowing : {false, true}) {
        QWidget page;
        page.resize(520, 200);
        page.setAutoFillBackground(true);
        auto* text = new QLabel("The quick brown fox jumps over the lazy dog", &page);
        text->move(60, 90);
        auto* view = new DocumentSpeechHighlightView(&page);
        view->resize(page.size());
        view->setHighlightColor(pdf::speechHighlightColor(pdf::PDFMarkupColor::blue));
        view->setHighlightRects({QRectF(40, 72, 440, 52)});
        view->setAudioLevelProvider([] { return 0.8; });
        if (glowing) {
            view->setFollowsAudio(true);
            for (int i = 0; i < 6; ++i) view->glowTick();
        }
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        const auto dir = test::UiHarness::artifactsDirectory() / "pdf";
        std::filesystem::create_directories(dir);
        page.grab().save(QString::fromStdString((dir / (glowing ? "speech-band-glow.png" : "speech-band.png")).string()));
    }
}

}  // namespace
}  // namespace tessaril::ui
