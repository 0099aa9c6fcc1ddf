// The slide view's pan: a drag moves a page larger than the view within its edges, never a page that fits;
// a new scale or size pulls the pan back within the page; a scale change of a thousandth or less is ignored;
// without a page the wheel has nothing to pan and turns the slide.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTest>
#include <QWheelEvent>

#include <memory>
#include <vector>

#include "tests/support/TempDir.hpp"
#include "ui/previews/PresentationPreview.hpp"

namespace tessaril::test {
namespace {

using ui::previews::PresentationSlideView;
using ui::previews::SlideDeck;

// One page, 400 × 300 points unless told.
std::shared_ptr<SlideDeck> writePage(const TempDir& dir, QSizeF size = {400, 300}) {
    const auto pdf = dir / "page.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        writer.setResolution(72);
        writer.setPageSize(QPageSize(size, QPageSize::Point, QString(), QPageSize::ExactMatch));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter(&writer);
        painter.fillRect(QRectF(QPointF(), size), QColor(40, 90, 160));
    }
    return std::make_shared<SlideDeck>(pdf, SlideDeck::readPageSizes(pdf));
}

void drag(QWidget* view, QPoint by) {
    const QPoint start = view->rect().center();
    QTest::mousePress(view, Qt::LeftButton, {}, start);
    for (int step = 1; step <= 4; ++step) {
        const QPointF at(start + by * step / 4);
        QMouseEvent move(QEvent::MouseMove, at, view->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view, &move);
    }
    QTest::mouseRelease(view, Qt::LeftButton, {}, start + by);
}

TEST(PresentationSlideView, ThePanStaysWithinThePageAndTinyScaleChangesAreIgnored) {
    TempDir dir("slide-pan");
    const auto deck = writePage(dir);
    ASSERT_EQ(deck->pageCount(), 1);
    PresentationSlideView view(deck);
    view.resize(800, 600);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // Each step in turn: a new scale or size, then a drag; where the page's top-left corner ends up.
    struct Step {
        const char* what;
        double scale;
        QSize size;
        QPoint drag;
        QPointF topLeft;
    };
    const Step steps[] = {
        {"a page that fits stays centred", 1, {800, 600}, {60, -40}, {200, 150}},
        // 1200 × 900 in 800 × 600: the pan reaches 200 across and 150 up or down.
        {"a larger page moves to its edge", 3, {800, 600}, {-500, 80}, {-400, -70}},
        // 1000 × 750: 100 and 75 at most; the pan (−200, 80) comes back to (−100, 75).
        {"zooming out pulls the pan in", 2.5, {800, 600}, {}, {-200, 0}},
        {"a change of a thousandth or less is ignored", 2.5005, {800, 600}, {}, {-200, 0}},
        // 1000.8 × 750.6 in a view that now shows it whole across: centred across, 0.3 up or down.
        {"a larger view pulls the pan in", 2.502, {1100, 600}, {}, {49.6, -0.3}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        view.setScale(step.scale);
        view.resize(step.size);
        if (!step.drag.isNull()) drag(&view, step.drag);
        EXPECT_NEAR(view.pageRect().x(), step.topLeft.x(), 1e-6);
        EXPECT_NEAR(view.pageRect().y(), step.topLeft.y(), 1e-6);
    }
    EXPECT_NEAR(view.pageRect().width(), 400 * 2.502, 1e-6) << "a change of more than a thousandth is applied";
}

// The wheel pans only a page the view shows that is taller than the view less 24 points; without a page (no
// document, or an index the deck does not have) nothing can pan, and the wheel turns the slide (an upward
// delta: the previous one).
TEST(PresentationSlideView, WithoutAPageTheWheelTurnsTheSlide) {
    TempDir dir("slide-wheel-no-page");
    const auto tall = writePage(dir, QSizeF(400, 2000));
    ASSERT_EQ(tall->pageCount(), 1);
    const struct {
        const char* name;
        std::shared_ptr<SlideDeck> deck;
        int page;
        std::vector<int> asked;
        double moved;  // how far the page went up
    } rows[] = {
        {"a tall page pans", tall, 0, {}, 30},
        {"an index the deck does not have", tall, 3, {-1}, 0},
        {"no document", std::make_shared<SlideDeck>(std::filesystem::path(), std::vector<QSizeF>{}), 0, {-1}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PresentationSlideView view(row.deck);
        view.resize(400, 300);
        view.setScale(1);
        view.setPage(row.page);
        std::vector<int> asked;
        view.onNavigate = [&](int step) { asked.push_back(step); };
        const double top = view.pageRect().top();
        QWheelEvent wheel(QPointF(200, 150), QPointF(200, 150), QPoint(0, 30), QPoint(0, 240), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(&view, &wheel);
        EXPECT_EQ(asked, row.asked);
        EXPECT_DOUBLE_EQ(top - view.pageRect().top(), row.moved);
    }
}

}  // namespace
}  // namespace tessaril::test
