// The slide view's pan: a drag moves a page larger than the view within its edges, never a page that fits;
// a new scale or size pulls the pan back within the page; a scale change of a thousandth or less is ignored.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTest>

#include <memory>

#include "tests/support/TempDir.hpp"
#include "ui/previews/PresentationPreview.hpp"

namespace tessaril::test {
namespace {

using ui::previews::PresentationSlideView;
using ui::previews::SlideDeck;

// One 400 × 300 point page.
std::shared_ptr<SlideDeck> writePage(const TempDir& dir) {
    const auto pdf = dir / "page.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        writer.setResolution(72);
        writer.setPageSize(QPageSize(QSizeF(400, 300), QPageSize::Point, QString(), QPageSize::ExactMatch));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter(&writer);
        painter.fillRect(QRectF(0, 0, 400, 300), QColor(40, 90, 160));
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

}  // namespace
}  // namespace tessaril::test
