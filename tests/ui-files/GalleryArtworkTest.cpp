// The browser's shared pieces that have no page: the artwork of a file tile (its look per kind, the capped
// picture box, the paper sheet, the music tile, the loading lines), the filename label's layout cache, the
// inline rename field and the content's edge fades.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTest>

#include <cmath>
#include <functional>
#include <QPainterPath>

#include "ui/browser/BrowserInlineRename.hpp"
#include "ui/browser/ContentViewportEdgeFade.hpp"
#include "ui/browser/FilenameLabel.hpp"
#include "ui/browser/GalleryArtwork.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {
namespace {

using browser::GalleryArtworkLook;
using thumbnails::GalleryThumbnailKind;

constexpr double kTolerance = 1e-6;

TEST(GalleryArtworkTest, PictureBoxesHoldTheirRatioBetweenNineSixteenAndSixteenNine) {
    struct Case {
        const char* what;
        QSizeF image;
        bool caps;
        double boxRatio;
        bool fills;
    };
    const double tallest = 9.0 / 16.0, widest = 16.0 / 9.0;
    const std::vector<Case> cases = {
        {"a 3:1 panorama is cropped to 16:9", {3000, 1000}, true, widest, true},
        {"a 1:4 screenshot is cropped to 9:16", {500, 2000}, true, tallest, true},
        {"a 4:3 photo keeps its ratio", {800, 600}, true, 4.0 / 3.0, false},
        {"exactly 16:9 is not cropped", {1600, 900}, true, widest, false},
        {"exactly 9:16 is not cropped", {900, 1600}, true, tallest, false},
        {"without the cap a panorama keeps 3:1", {3000, 1000}, false, 3.0, false},
    };
    const QSizeF offered(170, 154);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto box = browser::galleryMediaBox(offered, c.image, c.caps);
        ASSERT_GT(box.size.height(), 0);
        EXPECT_NEAR(box.size.width() / box.size.height(), c.boxRatio, 1e-9);
        EXPECT_EQ(box.fills, c.fills);
        // The box fits the offered space and touches it on one side.
        EXPECT_LE(box.size.width(), offered.width() + kTolerance);
        EXPECT_LE(box.size.height(), offered.height() + kTolerance);
        EXPECT_TRUE(std::abs(box.size.width() - offered.width()) < kTolerance ||
                    std::abs(box.size.height() - offered.height()) < kTolerance);
    }
    // No room, or no picture to measure: an empty box.
    EXPECT_TRUE(browser::galleryMediaBox({0, 154}, {800, 600}, true).size.isEmpty());
    EXPECT_TRUE(browser::galleryMediaBox({170, 154}, {0, 0}, true).size.isEmpty());
}

TEST(GalleryArtworkTest, SheetsAreAPortraitPageOfTheOfferedHeightAndMusicTilesSquaresOfAtMost132) {
    for (const double width : {120.0, 170.0, 400.0}) {
        const QRectF area(10, 20, width, 154);
        const QRectF sheet = browser::galleryPaperSheet(area);
        EXPECT_NEAR(sheet.height(), 154 - 8, kTolerance);
        EXPECT_NEAR(sheet.width(), (154 - 8) / std::sqrt(2.0), kTolerance);  // never from the offered width
        EXPECT_NEAR(sheet.center().x(), area.center().x(), kTolerance);
        EXPECT_NEAR(sheet.center().y(), area.center().y(), kTolerance);
    }
    struct Tile {
        QSizeF offered;
        double side;
    };
    for (const auto& t : std::vector<Tile>{{{200, 154}, 132}, {{100, 154}, 88}, {{170, 120}, 108}, {{8, 8}, 0}}) {
        const QRectF tile = browser::galleryMusicTile(QRectF(QPointF(0, 0), t.offered));
        EXPECT_NEAR(tile.width(), t.side, kTolerance) << t.offered.width() << "×" << t.offered.height();
        EXPECT_NEAR(tile.height(), t.side, kTolerance);
    }
}

// The music tile, the paper sheet and a picture are cut to continuous corners of 9: where that outline and a
// circular corner of the same radius part, the painted pixels follow the continuous one.
TEST(GalleryArtworkTest, ArtworkCornersAreContinuous) {
    const QRectF area(0, 0, 200, 160);
    QImage picture(400, 300, QImage::Format_ARGB32_Premultiplied);
    picture.fill(QColor(30, 90, 200));
    struct Case {
        const char* what;
        std::function<QRectF(QPainter&)> paint;
        QColor fill;
    };
    const std::vector<Case> cases = {
        {"music", [&](QPainter& p) { return browser::paintGalleryMusicTile(p, area); }, QColor::fromRgbF(0.94f, 0.94f, 0.94f)},
        {"paper", [&](QPainter& p) { return browser::paintGalleryPaper(p, area, nullptr); }, QColor(Qt::white)},
        {"picture", [&](QPainter& p) { return browser::paintGalleryPicture(p, area, picture, false); }, QColor(30, 90, 200)},
    };
    // Drawn at sixteen device pixels a point: the two outlines part by about a tenth of a point.
    constexpr int kScale = 16;
    constexpr double kMargin = 0.55 / kScale;  // a pixel whose centre is this far from an outline is fully in or out
    for (const auto& c : cases) {
        QImage image(area.size().toSize() * kScale, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(kScale);
        image.fill(Qt::transparent);
        QRectF box;
        {
            QPainter painter(&image);
            box = c.paint(painter);
        }
        ASSERT_FALSE(box.isEmpty()) << c.what;
        QPainterPath circular;
        circular.addRoundedRect(box, 9, 9);
        const QPainterPath continuous = continuousRoundedRect(box, 9);
        // Pixels of the top-left corner well inside one outline and well outside the other.
        int parted = 0;
        const int left = int(std::floor(box.left() * kScale)), top = int(std::floor(box.top() * kScale));
        for (int y = top; y < top + 9 * kScale; ++y)
            for (int x = left; x < left + 9 * kScale; ++x) {
                const QPointF centre((x + 0.5) / kScale, (y + 0.5) / kScale);
                bool clear = true;
                for (const QPointF d : {QPointF(-kMargin, 0), QPointF(kMargin, 0), QPointF(0, -kMargin), QPointF(0, kMargin)})
                    clear = clear && continuous.contains(centre + d) == continuous.contains(centre) &&
                            circular.contains(centre + d) == circular.contains(centre);
                if (!clear || continuous.contains(centre) == circular.contains(centre)) continue;
                ++parted;
                const QColor shown = image.pixelColor(x, y);
                const bool filled = shown.alpha() > 200 && std::abs(shown.red() - c.fill.red()) < 12 &&
                                    std::abs(shown.blue() - c.fill.blue()) < 12;
                EXPECT_EQ(filled, continuous.contains(centre)) << c.what << " at " << x << "," << y;
            }
        EXPECT_GT(parted, 0) << c.what;
    }
}

TEST(GalleryArtworkTest, LoadingLinesAreTenGreyStrokesUnderTheTopOfTheSheet) {
    const QRectF content(20, 30, 90, 130);
    const auto lines = browser::galleryLoadingLines(content);
    ASSERT_EQ(lines.size(), browser::kDocumentLoadingLineWidths.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NEAR(lines[i].left(), content.left(), kTolerance);
        EXPECT_NEAR(lines[i].width(), content.width() * browser::kDocumentLoadingLineWidths[i], kTolerance);
        EXPECT_NEAR(lines[i].height(), 1.5, kTolerance);
        EXPECT_NEAR(lines[i].top(), i == 0 ? content.top() + 8 : lines[i - 1].bottom() + 5, kTolerance);
    }
}

TEST(GalleryArtworkTest, EachKindGetsItsLookAndOnlyTheIconHasNoBounds) {
    struct Case {
        GalleryThumbnailKind kind;
        bool resolved;
        bool picture;
        GalleryArtworkLook look;
    };
    const std::vector<Case> cases = {
        {GalleryThumbnailKind::visualMedia, false, false, GalleryArtworkLook::systemIcon},
        {GalleryThumbnailKind::visualMedia, true, true, GalleryArtworkLook::cappedPicture},
        {GalleryThumbnailKind::document, false, false, GalleryArtworkLook::paperLoading},
        {GalleryThumbnailKind::document, true, true, GalleryArtworkLook::paperPage},
        {GalleryThumbnailKind::spreadsheet, true, false, GalleryArtworkLook::systemIcon},
        {GalleryThumbnailKind::spreadsheet, true, true, GalleryArtworkLook::cappedPicture},
        {GalleryThumbnailKind::audio, false, false, GalleryArtworkLook::music},
        {GalleryThumbnailKind::audio, true, true, GalleryArtworkLook::music},
        // A file the shell has not looked at yet waits on a sheet, even with a stale picture at hand.
        {GalleryThumbnailKind::generic, false, false, GalleryArtworkLook::paperLoading},
        {GalleryThumbnailKind::generic, false, true, GalleryArtworkLook::paperLoading},
        {GalleryThumbnailKind::generic, true, false, GalleryArtworkLook::systemIcon},
        {GalleryThumbnailKind::generic, true, true, GalleryArtworkLook::paddedPicture},
    };
    const QRectF area(0, 0, 170, 154);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(thumbnails::galleryThumbnailKindName(c.kind)) + (c.resolved ? " resolved" : "") +
                     (c.picture ? " with picture" : ""));
        const auto look = browser::galleryFileArtworkLook(c.kind, c.resolved, c.picture);
        EXPECT_EQ(look, c.look);
        const auto bounds = browser::galleryArtworkBounds(look, area, QSizeF(400, 300));
        EXPECT_EQ(bounds.has_value(), look != GalleryArtworkLook::systemIcon);
        if (bounds) EXPECT_TRUE(area.contains(*bounds));
    }
    struct Padding {
        const char* extension;
        int padding;
    };
    for (const auto& p : std::vector<Padding>{{"png", 0}, {"pptx", 0}, {"key", 0}, {"mp4", 0}, {"pdf", 0}, {"docx", 0},
                                              {"pages", 0}, {"xlsx", 0}, {"csv", 0}, {"zip", 8}, {"txt", 8}, {"", 8}})
        EXPECT_EQ(browser::genericArtworkPadding(p.extension), p.padding) << p.extension;
}

TEST(GalleryArtworkTest, PaintersDrawWhereTheirBoundsSay) {
    QImage canvas(200, 170, QImage::Format_ARGB32_Premultiplied);
    QImage page(300, 420, QImage::Format_RGB32);
    page.fill(QColor(30, 60, 200));
    const QRectF area(10, 8, 170, 154);
    struct Case {
        GalleryArtworkLook look;
        const QImage* image;
        int padding;
    };
    for (const auto& c : std::vector<Case>{{GalleryArtworkLook::cappedPicture, &page, 0},
                                           {GalleryArtworkLook::paddedPicture, &page, 8},
                                           {GalleryArtworkLook::paperPage, &page, 0},
                                           {GalleryArtworkLook::paperLoading, nullptr, 0},
                                           {GalleryArtworkLook::music, nullptr, 0}}) {
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        const auto painted = browser::paintGalleryArtwork(painter, c.look, area, c.image, c.padding);
        painter.end();
        const auto expected = browser::galleryArtworkBounds(c.look, area, page.size(), c.padding);
        ASSERT_TRUE(painted && expected) << int(c.look);
        EXPECT_EQ(*painted, *expected) << int(c.look);
        // Something opaque in the middle of the box.
        EXPECT_EQ(qAlpha(canvas.pixel(painted->center().toPoint())), 255) << int(c.look);
    }
    // A picture look without its picture paints nothing.
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    EXPECT_FALSE(browser::paintGalleryArtwork(painter, GalleryArtworkLook::cappedPicture, area, nullptr));
}

TEST(FilenameLayoutCacheTest, PreparedLayoutsAreKeptPerSizeSelectionAndName) {
    EXPECT_EQ(browser::filenameLayoutCacheKey(170, 36, true, "a.pdf"), "170:36:true:a.pdf");
    EXPECT_EQ(browser::filenameLayoutCacheKey(90.5, 30, false, "x"), "90.5:30:false:x");
    QImage canvas(200, 60, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&canvas);
    const QString name = "quarterly-financial-summary-final-cache-check.pdf";
    const auto built = browser::filenameLayoutsBuilt();
    browser::paintFilenameLabel(painter, QRect(0, 0, 150, 36), name, false);
    browser::paintFilenameLabel(painter, QRect(20, 10, 150, 36), name, false);  // another place, same layout
    EXPECT_EQ(browser::filenameLayoutsBuilt(), built + 1);
    browser::paintFilenameLabel(painter, QRect(0, 0, 150, 36), name, true);
    browser::paintFilenameLabel(painter, QRect(0, 0, 120, 36), name, false);
    EXPECT_EQ(browser::filenameLayoutsBuilt(), built + 3);
    // Nothing is laid out for an empty name or label.
    browser::paintFilenameLabel(painter, QRect(0, 0, 0, 36), name, false);
    browser::paintFilenameLabel(painter, QRect(0, 0, 150, 36), QString(), false);
    EXPECT_EQ(browser::filenameLayoutsBuilt(), built + 3);
    // 384 layouts are kept: after 381 others the three are still there; one more pushes out the least recently
    // used, the first one.
    for (int i = 0; i < 381; ++i) browser::paintFilenameLabel(painter, QRect(0, 0, 150, 36), QString("f%1.txt").arg(i), false);
    const auto filled = browser::filenameLayoutsBuilt();
    browser::paintFilenameLabel(painter, QRect(0, 0, 150, 36), name, true);
    EXPECT_EQ(browser::filenameLayoutsBuilt(), filled);
    browser::paintFilenameLabel(painter, QRect(0, 0, 150, 36), "one-more.txt", false);  // pushes out the first
    EXPECT_EQ(browser::filenameLayoutsBuilt(), filled + 1);
    browser::paintFilenameLabel(painter, QRect(0, 0, 120, 36), name, false);  // still kept
    EXPECT_EQ(browser::filenameLayoutsBuilt(), filled + 1);
    browser::paintFilenameLabel(painter, QRect(0, 0, 150, 36), name, false);  // laid out again
    EXPECT_EQ(browser::filenameLayoutsBuilt(), filled + 2);
    // Selected lines sit on one pill each: a two-line name has two rectangles, inside the label's height.
    const auto* twoLines = browser::preparedFilenameLayout("first-part second-part.pdf", 90, 36, true);
    ASSERT_TRUE(twoLines);
    EXPECT_EQ(twoLines->lineRects.size(), 2u);
    for (const QRectF& line : twoLines->lineRects) {
        EXPECT_GE(line.top(), -kTolerance);
        EXPECT_LE(line.bottom(), 36 + kTolerance);
        EXPECT_LE(line.width(), 90 + kTolerance);
    }
}

TEST(BrowserInlineRenameTest, TheFieldGrowsFromOneToThreeLinesAsTheDraftWraps) {
    QWidget host;
    host.resize(400, 300);
    browser::BrowserInlineRenameView view(&host);
    host.show();
    struct Case {
        const char* what;
        QString draft;
        int lines;
    };
    const QString word = "wrapping ";
    const int textWidth = browser::BrowserInlineRenameView::gridWidth - 16;
    // Enough words for one and a half lines, and for five.
    const double wordWidth = QFontMetricsF(uiFont(12)).horizontalAdvance(word);
    const auto words = [&](double lines) { return word.repeated(int(std::ceil(lines * textWidth / wordWidth))).trimmed(); };
    const std::vector<Case> cases = {
        {"empty", "", 1},
        {"short", "report", 1},
        {"two lines", words(1.5), 2},
        {"five lines' worth", words(5), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(browser::BrowserInlineRenameView::wrappedLineCount(c.draft, textWidth), c.lines);
        view.begin(c.draft, QString(), browser::BrowserInlineRenameView::gridWidth, QPoint(10, 10));
        EXPECT_EQ(view.lineCount(), c.lines);
        EXPECT_EQ(view.field()->height(), browser::BrowserInlineRenameView::textFrameHeight(c.lines));
        EXPECT_EQ(view.field()->width(), textWidth);
        EXPECT_FALSE(view.extensionLabel()->isVisible());
    }
    // The frame grows by 16 per line from 18 for one, whatever the font's line spacing: 18, 34, 50, and no more.
    for (const auto& [lines, frame] : {std::pair{1, 18}, std::pair{2, 34}, std::pair{3, 50}, std::pair{7, 50}})
        EXPECT_EQ(browser::BrowserInlineRenameView::textFrameHeight(lines), frame) << lines;
    // Typing follows: the field grows as the draft wraps; an extension adds its own line below.
    view.begin("a", ".pdf", browser::BrowserInlineRenameView::listWidth, QPoint(10, 10));
    const int oneLine = view.height();
    EXPECT_TRUE(view.extensionLabel()->isVisible());
    EXPECT_EQ(view.field()->width(), browser::BrowserInlineRenameView::listWidth - 16);
    QTest::keyClicks(view.field(), " " + words(1.5));
    EXPECT_GT(view.lineCount(), 1);
    EXPECT_GT(view.height(), oneLine);
    EXPECT_GT(view.extensionLabel()->geometry().top(), view.field()->geometry().bottom());
}

TEST(BrowserInlineRenameTest, TheFieldIsFilledWithTheTextBackgroundOfEitherAppearance) {
    const ui::ThemeAppearance before = ui::currentAppearance();
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        SCOPED_TRACE(appearance == ui::ThemeAppearance::dark ? "dark" : "light");
        ui::setCurrentAppearance(appearance);
        QWidget host;
        host.resize(400, 300);
        browser::BrowserInlineRenameView view(&host);
        host.show();
        view.begin("report", QString(), browser::BrowserInlineRenameView::gridWidth, QPoint(10, 10));
        const QImage image = view.grab().toImage();
        // The left padding, inside the border and beside the text, half way down the field.
        const QPoint inside(view.field()->geometry().left() - 4, view.field()->geometry().center().y());
        const QColor expected = ui::palette::controlBackground(appearance);
        const QColor seen = image.pixelColor(inside * image.devicePixelRatio());
        EXPECT_EQ(seen.rgb(), expected.rgb()) << seen.name().toStdString() << " vs " << expected.name().toStdString();
    }
    ui::setCurrentAppearance(before);
}

// A switch of appearance while a rename is open recolours the typed text and the extension line at once.
TEST(BrowserInlineRenameTest, TheTextColoursFollowAnAppearanceSwitchDuringTheEdit) {
    const ui::ThemeAppearance before = ui::currentAppearance();
    QWidget host;
    host.resize(400, 300);
    browser::BrowserInlineRenameView view(&host);
    host.show();
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    view.begin("report", ".pdf", browser::BrowserInlineRenameView::gridWidth, QPoint(10, 10));
    for (const auto appearance : {ui::ThemeAppearance::dark, ui::ThemeAppearance::light}) {
        SCOPED_TRACE(appearance == ui::ThemeAppearance::dark ? "dark" : "light");
        ui::setCurrentAppearance(appearance);
        view.grab();
        EXPECT_EQ(view.field()->palette().color(QPalette::Text), ui::palette::primaryText(appearance));
        EXPECT_EQ(view.extensionLabel()->palette().color(QPalette::WindowText), ui::palette::secondaryText(appearance));
    }
    // Without an extension the view ends with the field: as high as with one, less the 3-point gap and the line.
    const int withExtension = view.height();
    view.begin("report", QString(), browser::BrowserInlineRenameView::gridWidth, QPoint(10, 10));
    EXPECT_EQ(view.height(), withExtension - 3 - view.extensionLabel()->height());
    ui::setCurrentAppearance(before);
}

TEST(BrowserInlineRenameTest, ReturnCommitsWithoutALineBreakEscapeCancelsAndLeavingCommits) {
    QWidget host;
    host.resize(400, 300);
    auto* other = new QLabel("elsewhere", &host);
    other->setFocusPolicy(Qt::StrongFocus);
    browser::BrowserInlineRenameView view(&host);
    host.show();
    int commits = 0, cancels = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(&view, &browser::BrowserInlineRenameView::commitRequested, &listener, [&] { ++commits; });
    QObject::connect(&view, &browser::BrowserInlineRenameView::cancelRequested, &listener, [&] { ++cancels; });
    view.begin("draft", ".txt", browser::BrowserInlineRenameView::gridWidth, QPoint(0, 0));
    QApplication::setActiveWindow(&host);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.field()->hasFocus(); }, 10'000));
    QTest::keyClick(view.field(), Qt::Key_Return);
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(view.field()->text(), "draft");  // no line break
    QTest::keyClick(view.field(), Qt::Key_Enter);
    EXPECT_EQ(commits, 2);
    QTest::keyClick(view.field(), Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(commits, 2);
    // A pasted text of several lines stays one name.
    view.field()->selectAll();
    QApplication::clipboard()->setText("two\nlines");
    view.field()->paste();
    EXPECT_EQ(view.field()->text(), "two lines");
    // The focus leaves the field: a commit.
    other->setFocus(Qt::MouseFocusReason);
    EXPECT_TRUE(QTest::qWaitFor([&] { return commits == 3; }, 10'000));
    // Once the view is gone from the screen a lost focus asks for nothing.
    view.begin("again", QString(), browser::BrowserInlineRenameView::gridWidth, QPoint(0, 0));
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.field()->hasFocus(); }, 10'000));
    view.end();
    QTest::qWait(20);
    EXPECT_EQ(commits, 3);
}

TEST(ContentViewportEdgeFadeTest, TheFadesCoverTheirParentInTheChromeColourAndLetClicksThrough) {
    QWidget content;
    content.resize(300, 200);
    auto* button = new QWidget(&content);
    button->setGeometry(0, 180, 300, 20);  // under the bottom fade
    browser::ContentViewportEdgeFade fade(&content);
    content.show();
    EXPECT_EQ(fade.geometry(), content.rect());
    content.resize(420, 260);
    EXPECT_EQ(fade.geometry(), content.rect());
    EXPECT_TRUE(fade.testAttribute(Qt::WA_TransparentForMouseEvents));
    // What lies under a fade is what a click there reaches.
    EXPECT_EQ(content.childAt(QPoint(150, 190)), button);
    EXPECT_EQ(content.childAt(QPoint(150, 100)), nullptr);
    // Assistive tools meet the content's own controls and never the fade.
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(&content);
    ASSERT_NE(node, nullptr);
    std::vector<QObject*> reachable;
    for (int i = 0; i < node->childCount(); ++i) reachable.push_back(node->child(i)->object());
    EXPECT_EQ(reachable, std::vector<QObject*>{button});
    for (const auto look : {ThemeAppearance::light, ThemeAppearance::dark}) {
        setCurrentAppearance(look);
        EXPECT_EQ(browser::ContentViewportEdgeFade::edgeColor(), palette::themeChromeColor(look));
        // The very edge is the chrome colour; the middle is left alone.
        QImage image(content.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        fade.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        for (const QPoint edge : {QPoint(content.width() / 2, 0), QPoint(0, content.height() / 2),
                                  QPoint(content.width() - 1, content.height() / 2), QPoint(content.width() / 2, content.height() - 1)}) {
            const QColor shown = QColor::fromRgba(image.pixel(edge));
            const QColor chrome = palette::themeChromeColor(look);
            EXPECT_GT(shown.alpha(), 235) << edge.x() << "," << edge.y();
            EXPECT_NEAR(shown.red(), chrome.red(), 3) << edge.x() << "," << edge.y();
            EXPECT_NEAR(shown.blue(), chrome.blue(), 3) << edge.x() << "," << edge.y();
        }
        EXPECT_EQ(qAlpha(image.pixel(content.width() / 2, content.height() / 2)), 0);
    }
    setCurrentAppearance(ThemeAppearance::light);
}

}  // namespace
}  // namespace tessaril::ui
