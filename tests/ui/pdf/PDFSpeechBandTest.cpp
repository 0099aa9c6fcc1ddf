// The read-aloud band over a real PDF view: where it lies for the spoken lines, how the view follows them and
// gives way to the user's own scrolling, the pages it reports while following, and the cursor flags.

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include "tests/ui/pdf/PDFViewFixture.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/pdf/DocumentSpeechHighlightView.hpp"
#include "ui/pdf/SpeechFollowScrollAnimator.hpp"

namespace tessaril::ui {
namespace {

// Prepared lines of 10 pt on every page: ids 10·page + k at y = 700 − 20·k.
pdf::PDFSpeechSnapshot snapshotOf(int pages, int startPage = 0) {
    pdf::PDFSpeechSnapshot snapshot;
    snapshot.startPageIndex = startPage;
    for (int page = 0; page < pages; ++page)
        for (int k = 0; k < 10; ++k) snapshot.lines.push_back({10 * page + k, page, "line", QRectF(72, 700 - 20 * k, 300, 10)});
    return snapshot;
}

PDFDocumentView::SpeechState spoken(int first, int last, bool follow = false, int pages = 3) {
    PDFDocumentView::SpeechState state;
    state.snapshot = snapshotOf(pages);
    state.lines = std::make_pair(first, last);
    state.pageIndex = first / 10;
    state.follow = follow;
    return state;
}

QRectF band(const PDFDocumentView& view) {
    const auto& rects = view.speechOverlay()->highlightRects();
    return rects.size() == 1 ? rects.front() : QRectF();
}

// The follow scroll's clock, moved by the test.
double testNow = 100;

void finishFollowScroll(PDFDocumentView& view) {
    auto& animator = view.speechScrollAnimator();
    while (animator.isRunning()) {
        testNow += 0.05;
        animator.step(testNow);
    }
}

void turnWheel(PDFDocumentView& view) {
    QWheelEvent wheel(QPointF(100, 100), view.viewport()->mapToGlobal(QPointF(100, 100)), {}, QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.viewport(), &wheel);
}

// A wheel turn over the view's scroll bar is the user scrolling as much as one over the pages.
TEST(PDFSpeechBand, AWheelTurnOverTheScrollBarPausesTheFollowing) {
    ViewFixture f;
    f.open();
    f.view.setScaleFactor(1);
    f.view.setSpeechState(spoken(27, 27, true));
    ASSERT_TRUE(f.view.speechScrollAnimator().isRunning());
    auto* bar = f.view.verticalScrollBar();
    QWheelEvent wheel(QPointF(2, 100), bar->mapToGlobal(QPointF(2, 100)), {}, QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(bar, &wheel);
    EXPECT_TRUE(f.view.isSpeechUserScrolling());
    EXPECT_FALSE(f.view.speechScrollAnimator().isRunning());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !f.view.isSpeechUserScrolling(); }, 10'000));
}

TEST(PDFSpeechBand, OneLineGetsATallerBandAcrossTheColumnOfTheStartPage) {
    ViewFixture f;
    f.open();
    f.view.setScaleFactor(1);
    f.view.setSpeechState(spoken(1, 1));
    const QRectF b = band(f.view);
    ASSERT_FALSE(b.isNull());
    // Line 1 lies at 680…690: grown by 6 above and below (0.6 × 10 is less), then 5 more each way.
    const QRectF line = f.view.viewRectFromPage(0, QRectF(0, 680, 10, 10));
    EXPECT_NEAR(b.height(), 32, 0.01);
    EXPECT_NEAR(b.top(), line.top() - 11, 0.01);
    // Across the page's width, 12 in from both of its edges.
    const QRectF page = f.view.viewRectFromPage(0, QRectF(QPointF(0, 0), f.view.document()->page(0).size));
    EXPECT_NEAR(b.left(), page.left() + 12, 0.01);
    EXPECT_NEAR(b.right(), page.right() - 12, 0.01);
    EXPECT_TRUE(f.view.speechOverlay()->followsAudio() == false);

    // Two lines of one page: their union, not grown, 5 taller at each end.
    f.view.setSpeechState(spoken(1, 2));
    EXPECT_NEAR(band(f.view).height(), 30 + 10, 0.01);

    // A range over two pages: one band from the first page's line to the second page's line.
    f.view.setScaleFactor(0.5);
    f.view.setSpeechState(spoken(9, 10));
    const QRectF top = f.view.viewRectFromPage(0, QRectF(0, 520, 10, 10));
    const QRectF bottom = f.view.viewRectFromPage(1, QRectF(0, 700, 10, 10));
    EXPECT_NEAR(band(f.view).top(), top.top() - 6 * 0.5 - 5, 0.01);
    EXPECT_NEAR(band(f.view).bottom(), bottom.bottom() + 6 * 0.5 + 5, 0.01);

    // A column wider than the view: the band stops 16 inside both edges of the visible area.
    f.view.setScaleFactor(3);
    f.view.setSpeechState(spoken(1, 1));
    EXPECT_NEAR(band(f.view).left(), 16, 0.01);
    EXPECT_NEAR(band(f.view).right(), f.view.viewport()->width() - 16, 0.01);

    // Reading stopped: nothing shows and nothing glows.
    f.view.setSpeechState({});
    EXPECT_TRUE(f.view.speechOverlay()->highlightRects().empty());
    EXPECT_FALSE(f.view.speechOverlay()->followsAudio());
}

// A single spoken line grows within the page's media box: clipped at the shown page's edge while the media box
// is the page, reaching past it where the media box does.
TEST(PDFSpeechBand, ASingleLineGrowsWithinTheMediaBox) {
    ViewFixture f;
    std::shared_ptr<pdf::PDFMarkupDocument> document(pdf::PDFMarkupDocument::load(f.path));
    ASSERT_TRUE(document);
    ASSERT_TRUE(f.view.openFile(f.path, document));
    f.view.setScaleFactor(1);
    const double top = document->page(0).size.height();
    PDFDocumentView::SpeechState state;
    state.snapshot = pdf::PDFSpeechSnapshot{};
    state.snapshot->lines = {{0, 0, "top", QRectF(72, top - 4, 300, 2)}};
    state.lines = std::make_pair(0, 0);
    // Grown by 6 each way to top − 10 … top + 4: the page ends at its top, then 5 more at each end.
    f.view.setSpeechState(state);
    EXPECT_NEAR(band(f.view).height(), 10 + 10, 0.01);
    document->page(0).mediaBox = QRectF(QPointF(0, 0), document->page(0).size).adjusted(0, -20, 0, 20);
    f.view.setSpeechState(state);
    EXPECT_NEAR(band(f.view).height(), 14 + 10, 0.01);
    EXPECT_NEAR(band(f.view).bottom(), f.view.viewRectFromPage(0, QRectF(72, top - 10, 1, 1)).bottom() + 5, 0.01);
}

TEST(PDFSpeechBand, FollowingBringsTheBandToTheMiddleUnlessTheUserScrolls) {
    ViewFixture f;
    f.open();
    f.view.setScaleFactor(1);
    f.view.speechScrollAnimator().setUptime([] { return testNow; });
    QSignalSpy reported(&f.view, &PDFDocumentView::pageReported);
    // A line on the third page: the view scrolls it to the middle and reports the reader's page.
    f.view.setSpeechState(spoken(23, 23, true));
    EXPECT_TRUE(f.view.speechOverlay()->followsAudio());
    ASSERT_TRUE(f.view.speechScrollAnimator().isRunning());
    EXPECT_TRUE(f.view.isSpeechAutoScrolling());
    finishFollowScroll(f.view);
    EXPECT_FALSE(f.view.isSpeechAutoScrolling());
    const double middle = f.view.viewport()->height() / 2.0;
    EXPECT_NEAR(band(f.view).center().y(), middle, 1.5);
    ASSERT_FALSE(reported.isEmpty());
    EXPECT_EQ(reported.last().at(0).toInt(), 2);
    EXPECT_TRUE(reported.last().at(1).toBool());
    EXPECT_EQ(f.view.visiblePageIndex(), 2);

    // The range grows by the next line: its band is 10 from the middle, and nothing scrolls.
    const int settled = f.view.verticalScrollBar()->value();
    f.view.setSpeechState(spoken(23, 24, true));
    EXPECT_FALSE(f.view.speechScrollAnimator().isRunning());
    EXPECT_EQ(f.view.verticalScrollBar()->value(), settled);

    // A wheel turn over the view: the page in the middle is current, and the view does not move by itself.
    turnWheel(f.view);
    EXPECT_TRUE(f.view.isSpeechUserScrolling());
    f.view.verticalScrollBar()->setValue(0);
    EXPECT_EQ(f.view.visiblePageIndex(), 0);
    EXPECT_EQ(reported.last().at(0).toInt(), 0);
    EXPECT_FALSE(reported.last().at(1).toBool());
    f.view.setSpeechState(spoken(23, 24, true));
    EXPECT_FALSE(f.view.speechScrollAnimator().isRunning());
    // 0.25 s after the last turn the state ends and the view stays where the user left it ...
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.view.isSpeechUserScrolling(); }, 10'000));
    EXPECT_EQ(f.view.verticalScrollBar()->value(), 0);
    EXPECT_FALSE(f.view.speechScrollAnimator().isRunning());
    EXPECT_EQ(f.view.visiblePageIndex(), 2);
    // ... until another line is spoken: one spoken while the user scrolls is followed once the state ends.
    turnWheel(f.view);
    f.view.setSpeechState(spoken(27, 27, true));
    EXPECT_FALSE(f.view.speechScrollAnimator().isRunning());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.view.isSpeechUserScrolling(); }, 10'000));
    EXPECT_TRUE(f.view.speechScrollAnimator().isRunning());

    // Following off stops the scroll and the glow; on again, it scrolls to the line at once.
    f.view.setSpeechState(spoken(27, 27, false));
    EXPECT_FALSE(f.view.speechScrollAnimator().isRunning());
    EXPECT_FALSE(f.view.speechOverlay()->followsAudio());
    EXPECT_EQ(f.view.visiblePageIndex(), f.view.currentPageIndex());
    f.view.setSpeechState(spoken(27, 27, true));
    EXPECT_TRUE(f.view.speechScrollAnimator().isRunning());
    finishFollowScroll(f.view);
    EXPECT_NEAR(band(f.view).center().y(), middle, 1.5);
    // During a scroll by the follower the band stays on its line.
    f.view.setSpeechState(spoken(0, 0, true));
    ASSERT_TRUE(f.view.speechScrollAnimator().isRunning());
    f.view.speechScrollAnimator().step(testNow + 0.2);
    EXPECT_TRUE(f.view.speechScrollAnimator().isRunning());
    const QRectF line = f.view.viewRectFromPage(0, QRectF(0, 700, 10, 10));
    EXPECT_NEAR(band(f.view).center().y(), line.center().y(), 0.01);
}

TEST(PDFSpeechBand, TheOverlayFlagsDecideTheCursor) {
    ViewFixture f;
    f.open();
    auto& flags = EditorOverlayFlags::shared();
    EXPECT_EQ(f.view.viewport()->cursor().shape(), Qt::IBeamCursor);
    flags.voiceManagementShown = true;
    PDFDocumentView::invalidateAllCursors();
    EXPECT_EQ(f.view.viewport()->cursor().shape(), Qt::ArrowCursor);
    flags.voiceManagementShown = false;
    // While the settings overlay is shown the view leaves the cursor as it is.
    flags.settingsOverlayShown = true;
    PDFDocumentView::invalidateAllCursors();
    EXPECT_EQ(f.view.viewport()->cursor().shape(), Qt::ArrowCursor);
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(f.view.viewport(), &enter);
    EXPECT_EQ(f.view.viewport()->cursor().shape(), Qt::ArrowCursor);
    flags.settingsOverlayShown = false;
    PDFDocumentView::invalidateAllCursors();
    EXPECT_EQ(f.view.viewport()->cursor().shape(), Qt::IBeamCursor);
}

TEST(PDFSpeechBand, TheOverlaysOwnersReachEveryViewWhenAFlagChanges) {
    ViewFixture f;
    f.open();
    PDFDocumentView second;
    auto& flags = EditorOverlayFlags::shared();
    flags.voiceManagementShown = true;
    EditorOverlayFlags::cursorsChanged();
    EXPECT_EQ(f.view.viewport()->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(second.viewport()->cursor().shape(), Qt::ArrowCursor);
    flags.voiceManagementShown = false;
    EditorOverlayFlags::cursorsChanged();
    EXPECT_EQ(f.view.viewport()->cursor().shape(), Qt::IBeamCursor);
    EXPECT_EQ(second.viewport()->cursor().shape(), Qt::IBeamCursor);
}

}  // namespace
}  // namespace tessaril::ui
