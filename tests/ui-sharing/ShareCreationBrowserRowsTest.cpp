// The rows of the create dialog's content browser as they are painted: a row's picture is the package
// artwork the root picker and the drawer show (the folder icon; a file's thumbnail filling the tile, else the
// document symbol), the pointer over a row tints nothing, and a long name keeps its beginning.

#include <gtest/gtest.h>

#include <QApplication>
#include <QListView>
#include <QPainter>
#include <QStandardItemModel>

#include "ui/kit/Theme.hpp"
#include "ui/sharing/ShareCreationBrowser.hpp"
#include "ui/sharing/ShareNodeTiles.hpp"

namespace tessaril::ui {
namespace {

using Model = ShareCreationBrowserModel;

constexpr int rowWidth = 420;

struct RowData {
    QString name;
    bool isDirectory = false;
    QImage thumbnail;
    ChoiceCheckState state = ChoiceCheckState::unticked;
};

QImage paintRow(const RowData& data, bool hovered = false) {
    QStandardItemModel model(1, 1);
    auto* item = new QStandardItem;
    item->setData(static_cast<int>(Model::RowKind::choice), Model::kindRole);
    item->setData(data.name, Model::nameRole);
    item->setData(data.isDirectory, Model::isDirectoryRole);
    item->setData(static_cast<int>(data.state), Model::checkStateRole);
    item->setData(true, Model::canOpenRole);
    if (!data.thumbnail.isNull()) item->setData(data.thumbnail, Model::pictureRole);
    model.setItem(0, 0, item);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, rowWidth, ShareCreationBrowserDelegate::rowHeight);
    option.state = QStyle::State_Enabled;
    if (hovered) option.state |= QStyle::State_MouseOver;
    QImage image(option.rect.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    ShareCreationBrowserDelegate().paint(&painter, option, model.index(0, 0));
    return image;
}

// The shared artwork alone, painted where the row puts its picture.
QImage paintArtwork(bool isDirectory, const QImage& thumbnail) {
    QImage image(rowWidth, ShareCreationBrowserDelegate::rowHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect picture = ShareCreationBrowserDelegate::pictureRect(image.rect());
    paintShareNodeArtwork(painter, QRectF(picture), isDirectory, thumbnail.isNull() ? nullptr : &thumbnail);
    return image;
}

// Pixels of the picture that differ, leaving out the checkbox over its bottom-trailing corner.
int differingPicturePixels(const QImage& row, const QImage& artwork) {
    const QRect picture = ShareCreationBrowserDelegate::pictureRect(row.rect());
    const QRect checkbox(picture.right() - 20, picture.bottom() - 20, 21, 21);
    int differing = 0;
    for (int y = picture.top(); y <= picture.bottom(); ++y)
        for (int x = picture.left(); x <= picture.right(); ++x)
            if (!checkbox.contains(x, y) && row.pixel(x, y) != artwork.pixel(x, y)) ++differing;
    return differing;
}

QImage wideThumbnail() {
    // Wider than the 60 × 42 tile, so a picture fitted inside it would leave bands that the artwork fills.
    QImage image(200, 50, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(30, 140, 220));
    QPainter painter(&image);
    painter.fillRect(QRect(0, 0, 100, 50), QColor(230, 90, 40));
    return image;
}

TEST(ShareCreationBrowserRows, ThePictureIsThePackageArtwork) {
    struct Case {
        const char* what;
        RowData row;
    };
    const std::vector<Case> cases = {
        {"folder", {"Projects", true, {}, ChoiceCheckState::partial}},
        {"picture without its thumbnail yet", {"beach.png", false, {}, ChoiceCheckState::unticked}},
        {"file with a thumbnail", {"beach.png", false, wideThumbnail(), ChoiceCheckState::ticked}},
        {"document", {"notes.md", false, {}, ChoiceCheckState::ticked}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(differingPicturePixels(paintRow(c.row), paintArtwork(c.row.isDirectory, c.row.thumbnail)), 0);
    }
}

TEST(ShareCreationBrowserRows, ThePointerOverARowTintsNothing) {
    for (const RowData& row : {RowData{"Projects", true, {}, ChoiceCheckState::unticked},
                               RowData{"beach.png", false, wideThumbnail(), ChoiceCheckState::ticked}}) {
        SCOPED_TRACE(row.name.toStdString());
        EXPECT_EQ(paintRow(row, true), paintRow(row, false));
    }
}

// A name too long for its line is cut at its end, as the picker's and the drawer's rows cut it: the row
// painted with the long name is the row painted with that name's end-cut form.
TEST(ShareCreationBrowserRows, ALongNameIsCutAtItsEnd) {
    const QString name = "Quarterly report for the northern region with every appendix and a long tail 2026.txt";
    const QRect row(0, 0, rowWidth, ShareCreationBrowserDelegate::rowHeight);
    const QRect picture = ShareCreationBrowserDelegate::pictureRect(row);
    // The name's line: 8 points after the picture, up to the row's 18-point trailing inset.
    const int nameWidth = row.right() - 18 - (picture.right() + 1 + 8);
    const QString cut = QFontMetrics(uiFont(12)).elidedText(name, Qt::ElideRight, nameWidth);
    ASSERT_NE(cut, name);
    ASSERT_TRUE(cut.startsWith("Quarterly report"));
    EXPECT_EQ(paintRow({name, false, {}, ChoiceCheckState::unticked}), paintRow({cut, false, {}, ChoiceCheckState::unticked}));
}


// The rows stand in a stack of 47-point rows 2.4 points apart: row n starts n × 49.4 points below the first
// (rounded), whatever comes before it, and the last row, the empty state included, ends without a gap.
TEST(ShareCreationBrowserRows, RowsStandFortyNinePointFourApart) {
    struct Case {
        const char* what;
        std::vector<Model::RowKind> kinds;
    };
    using Kind = Model::RowKind;
    const std::vector<Case> cases = {
        {"a folder of thirty files", std::vector<Kind>(30, Kind::choice)},
        {"a subfolder: the up row, then its files", [] {
             std::vector<Kind> kinds(12, Kind::choice);
             kinds.front() = Kind::up;
             return kinds;
         }()},
        {"an empty subfolder", {Kind::up, Kind::empty}},
        {"one file", {Kind::choice}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QStandardItemModel model(static_cast<int>(c.kinds.size()), 1);
        for (std::size_t i = 0; i < c.kinds.size(); ++i) {
            auto* item = new QStandardItem;
            item->setData(static_cast<int>(c.kinds[i]), Model::kindRole);
            item->setData(QString("row %1").arg(i), Model::nameRole);
            model.setItem(static_cast<int>(i), 0, item);
        }
        QListView list;
        list.setSpacing(0);
        list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        list.setItemDelegate(new ShareCreationBrowserDelegate(&list));
        list.setModel(&model);
        list.resize(rowWidth, 2'000);
        list.show();
        QCoreApplication::processEvents();
        const int rows = static_cast<int>(c.kinds.size());
        const int firstTop = list.visualRect(model.index(0, 0)).top();
        for (int i = 0; i < rows; ++i)
            EXPECT_EQ(list.visualRect(model.index(i, 0)).top() - firstTop, qRound(i * 49.4)) << i;
        const QRect last = list.visualRect(model.index(rows - 1, 0));
        EXPECT_EQ(last.height(), c.kinds.back() == Kind::empty ? ShareCreationBrowserDelegate::emptyHeight : 47);
    }
}

}  // namespace
}  // namespace tessaril::ui
