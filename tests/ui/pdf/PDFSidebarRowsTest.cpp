// The rows of the reading sidebar: the thumbnail box follows the sidebar's width, the page picture is fitted
// into it, and the current page's ring is the accent while the list has the keyboard and grey otherwise; an
// underline entry is underlined straight or with a wave, as its annotation is.

#include <gtest/gtest.h>

#include <QImage>
#include <QListWidget>
#include <QPainter>
#include <QStandardItemModel>

#include <cmath>
#include <vector>

#include "ui/kit/Theme.hpp"
#include "ui/pdf/PDFSidebarRows.hpp"

namespace tessaril::ui {
namespace {

bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 && std::abs(a.blue() - b.blue()) <= 8;
}

TEST(PDFSidebarRows, TheThumbnailBoxFollowsTheSidebarWidthAndTheRingTheListsFocus) {
    QStandardItemModel model(3, 1);
    QImage page(420, 500, QImage::Format_RGB32);
    page.fill(Qt::red);
    model.setData(model.index(1, 0), page, kThumbnailImageRole);
    QListWidget list;  // the widget the delegate asks for the focus
    struct Case {
        double sidebarWidth;
        double box;          // the box's height: 148·s + 12
        double fittedWidth;  // the page picture's drawn width
        bool selected;
        bool focused;
    };
    // 220 points: 128 × 148 in a 160-point box, a 420 × 500 picture drawn 124.3 wide; 330 points: 192 × 222 in
    // 234, the picture 186.5 wide.
    for (const Case& c : {Case{220, 160, 124.3, true, true}, Case{220, 160, 124.3, true, false},
                          Case{330, 234, 186.5, true, false}, Case{330, 234, 186.5, false, false}}) {
        SCOPED_TRACE(testing::Message() << c.sidebarWidth << (c.selected ? " selected" : "") << (c.focused ? " focused" : ""));
        ThumbnailDelegate rows;
        rows.scale = c.sidebarWidth / 220;
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, static_cast<int>(c.sidebarWidth), 400);
        option.state = QStyle::State_Enabled;
        if (c.selected) option.state |= QStyle::State_Selected;
        if (c.focused) option.state |= QStyle::State_HasFocus;
        option.widget = &list;
        // A middle row: the box, the 20-point page number and the 12 points between rows.
        EXPECT_EQ(rows.sizeHint(option, model.index(1, 0)).height(), static_cast<int>(std::ceil(c.box + 20 + 12)));
        QImage canvas(option.rect.size(), QImage::Format_ARGB32);
        canvas.fill(Qt::white);
        {
            QPainter painter(&canvas);
            rows.paint(&painter, option, model.index(1, 0));
        }
        const double middle = option.rect.center().x();
        const int y = static_cast<int>(6 + c.box / 2);
        int red = 0;
        for (int x = 0; x < canvas.width(); ++x)
            if (near(canvas.pixelColor(x, y), Qt::red)) ++red;
        // Only whole red pixels count: the antialiased edges take at most a pixel and a half.
        EXPECT_GE(red, c.fittedWidth - 1.5);
        EXPECT_LE(red, c.fittedWidth + 0.5);
        // The ring lies on the box's edge, 3 points in: the box is the room (128·s wide) and 6 on each side.
        const double boxLeft = middle - 128 * rows.scale / 2 - 6;
        const QColor ring = canvas.pixelColor(static_cast<int>(std::lround(boxLeft + 3)), y);
        const QColor expected = !c.selected ? QColor(Qt::white) : c.focused ? palette::accent() : QColor::fromRgbF(0.36f, 0.36f, 0.36f);
        EXPECT_TRUE(near(ring, expected)) << ring.name().toStdString() << " for " << expected.name().toStdString();
    }
}

// The underline of an entry's snippet, in the entry's colour: a straight line keeps one height along the text, a
// squiggly one rises and falls (its centre moves by about the wave's amplitude of 0.75).
TEST(PDFSidebarRows, ASquigglyUnderlineEntryIsDrawnAsAWave) {
    const QColor blue(0, 0, 255);
    std::vector<pdf::PDFAnnotationIndexEntry> entries(2);
    for (auto& entry : entries) {
        entry.snippet = QStringLiteral("wavy words under a line");
        entry.color = blue;
    }
    entries[1].underlineStyle = pdf::PDFUnderlineStyle::squiggly;
    QStandardItemModel model(2, 1);
    for (int row = 0; row < 2; ++row) model.setData(model.index(row, 0), static_cast<int>(pdf::PDFMarkupTool::underline), Qt::UserRole + 2);
    AnnotationEntryDelegate rows(entries, nullptr);
    const struct {
        const char* name;
        int row;
        bool wave;
    } cases[] = {{"straight", 0, false}, {"squiggly", 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 400, 80);
        option.state = QStyle::State_Enabled;
        QImage canvas(option.rect.size(), QImage::Format_ARGB32);
        canvas.fill(Qt::white);
        {
            QPainter painter(&canvas);
            rows.paint(&painter, option, model.index(c.row, 0));
        }
        // The height of the blue in each column. The text colour is a near black with a touch of blue in its
        // antialiased edges: only clearly blue pixels count.
        std::vector<double> centres;
        for (int x = 0; x < canvas.width(); ++x) {
            double weight = 0, sum = 0;
            for (int y = 0; y < canvas.height(); ++y) {
                const QColor pixel = canvas.pixelColor(x, y);
                double blueness = std::max(0, pixel.blue() - std::max(pixel.red(), pixel.green())) / 255.0;
                if (blueness < 0.25) blueness = 0;
                weight += blueness;
                sum += blueness * y;
            }
            if (weight > 0.5) centres.push_back(sum / weight);
        }
        ASSERT_GT(centres.size(), 60u) << "the snippet is underlined in the entry's colour";
        double mean = 0;
        for (double centre : centres) mean += centre;
        mean /= static_cast<double>(centres.size());
        double spread = 0;
        for (double centre : centres) spread += (centre - mean) * (centre - mean);
        spread = std::sqrt(spread / static_cast<double>(centres.size()));
        if (c.wave) EXPECT_GT(spread, 0.25);
        else EXPECT_LT(spread, 0.1);
    }
}

}  // namespace
}  // namespace tessaril::ui
