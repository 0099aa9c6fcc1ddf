// The image preview: decoding within its limits, the fit and set zooms, the failure in place, in the real
// detail page over a real vault.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>

#include <QAction>
#include <QAbstractButton>
#include <QClipboard>
#include <QImageReader>
#include <QMenu>
#include <QScrollBar>

#include <cstdlib>
#include <fstream>

#include "localization/L10n.hpp"
#include "platform/Errors.hpp"
#include "tests/detail/DetailTestSupport.hpp"
#include "tests/previews/GreetingPicture.hpp"
#include "tests/previews/PreviewTestSupport.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "ui/detail/PreviewRegistry.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/previews/ImagePreview.hpp"
#include "ui/previews/PreviewCommon.hpp"
#include "ui/previews/PreviewContentShadow.hpp"
#include "ui/previews/Previews.hpp"

namespace tessaril::test {
namespace {

using ui::previews::ImagePreview;
using ui::previews::ImagePreviewAsset;

QImage gradient(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient fill(0, 0, size.width(), size.height());
    fill.setColorAt(0, QColor(30, 90, 200));
    fill.setColorAt(1, QColor(240, 180, 40));
    painter.fillRect(image.rect(), fill);
    painter.fillRect(QRect(0, 0, size.width() / 4, size.height() / 4), Qt::red);  // marks the stored top left
    return image;
}

// A JPEG with an EXIF block whose only entry is the orientation.
std::string jpegWithOrientation(const QImage& image, int orientation) {
    const std::string jpeg = encodedImage(image, "JPEG");
    std::string tiff("II*\0\x08\0\0\0", 8);
    tiff += std::string("\x01\0", 2);                                   // one entry
    tiff += std::string("\x12\x01\x03\0\x01\0\0\0", 8);                 // 0x0112 SHORT count 1
    tiff += std::string{static_cast<char>(orientation), 0, 0, 0};       // the value, padded
    tiff += std::string(4, '\0');                                       // no next IFD
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    const std::size_t length = payload.size() + 2;
    std::string segment = "\xFF\xE1";
    segment += static_cast<char>(length >> 8);
    segment += static_cast<char>(length & 0xFF);
    segment += payload;
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

// A GIF of `frames` full-size frames, each of one colour of a four-colour table, a tenth of a second apart.
// Its image data are written without compression: a clear code before every two pixels keeps the codes at three
// bits.
std::string animatedGIF(QSize size, const std::vector<int>& frames, const std::array<QColor, 4>& colours) {
    std::string gif = "GIF89a";
    const auto word = [&gif](int value) {
        gif += static_cast<char>(value & 0xFF);
        gif += static_cast<char>((value >> 8) & 0xFF);
    };
    word(size.width());
    word(size.height());
    gif += '\xF1';  // a global table of four colours
    gif += '\0';
    gif += '\0';
    for (const QColor& colour : colours) {
        gif += static_cast<char>(colour.red());
        gif += static_cast<char>(colour.green());
        gif += static_cast<char>(colour.blue());
    }
    gif += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\0\0\0", 19);  // loops for ever
    for (const int index : frames) {
        gif += std::string("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);  // 10 hundredths
        gif += '\x2C';
        word(0);
        word(0);
        word(size.width());
        word(size.height());
        gif += '\0';
        gif += '\x02';  // the smallest code size
        std::string packed;
        std::uint32_t bits = 0;
        int count = 0;
        const auto put = [&](int code) {
            bits |= static_cast<std::uint32_t>(code) << count;
            count += 3;
            while (count >= 8) {
                packed += static_cast<char>(bits & 0xFF);
                bits >>= 8;
                count -= 8;
            }
        };
        const int pixels = size.width() * size.height();
        for (int pixel = 0; pixel < pixels; ++pixel) {
            if (pixel % 2 == 0) put(4);
            put(index);
        }
        put(5);
        if (count > 0) packed += static_cast<char>(bits & 0xFF);
        for (std::size_t at = 0; at < packed.size(); at += 255) {
            const std::string block = packed.substr(at, 255);
            gif += static_cast<char>(block.size());
            gif += block;
        }
        gif += '\0';
    }
    gif += '\x3B';
    return gif;
}

TEST(ImagePreviewGeometry, LimitsAndDisplaySizes) {
    using ui::previews::imageDecodeLimit;
    using ui::previews::imageDisplaySize;
    EXPECT_EQ(imageDecodeLimit(true, {1000, 800}, 2), 4000);
    EXPECT_EQ(imageDecodeLimit(true, {0, 0}, 2), 1);
    EXPECT_EQ(imageDecodeLimit(true, {100.2, 10}, 1), 201);  // the ceiling comes before the integer
    EXPECT_EQ(imageDecodeLimit(false, {1000, 800}, 2), std::numeric_limits<std::int64_t>::max());
    struct Case {
        QSizeF pixels;
        std::optional<double> zoom;
        QSizeF viewport;
        double scale;
        QSizeF display;
    };
    const std::vector<Case> cases{
        {{100, 50}, std::nullopt, {1000, 800}, 2, {1000, 500}},   // a small picture is enlarged to fit
        {{3000, 2000}, 1.0, {1000, 800}, 2, {1500, 1000}},        // one image pixel per device pixel
        {{3000, 4000}, std::nullopt, {1000, 800}, 1, {600, 800}},
        {{400, 300}, 0.5, {1000, 800}, 1, {200, 150}},
        {{400, 300}, std::nullopt, {0, 800}, 1, {400, 300}},      // no viewport: zoom 1
        {{400, 300}, std::nullopt, {1000, 800}, 0.5, {1000, 750}}, // a scale below 1 counts as 1
    };
    for (const auto& c : cases) {
        const QSizeF display = imageDisplaySize(c.pixels, c.zoom, c.viewport, c.scale);
        EXPECT_NEAR(display.width(), c.display.width(), 1e-9);
        EXPECT_NEAR(display.height(), c.display.height(), 1e-9);
    }
}

TEST(ImagePreviewAsset, DecodesWithinTheLimitsAndUpright) {
    TempDir dir("image-asset");
    writeFile(dir / "small.png", encodedImage(gradient({100, 50}), "PNG"));
    writeFile(dir / "wide.png", encodedImage(gradient({400, 200}), "PNG"));
    writeFile(dir / "rotated.jpg", jpegWithOrientation(gradient({4000, 3000}), 6));
    writeFile(dir / "mirrored.jpg", jpegWithOrientation(gradient({400, 300}), 2));
    struct Case {
        const char* name;
        std::int64_t limit;
        std::int64_t maximumPixels;
        QSizeF pixelSize;
        QSize decoded;
    };
    const std::vector<Case> cases{
        {"small.png", 4000, ui::previews::kImageDecodeMaximumPixels, {100, 50}, {100, 50}},  // never beyond the file
        {"wide.png", 100, ui::previews::kImageDecodeMaximumPixels, {400, 200}, {100, 50}},
        {"wide.png", std::numeric_limits<std::int64_t>::max(), 20'000, {400, 200}, {200, 100}},  // the pixel cap
        {"rotated.jpg", std::numeric_limits<std::int64_t>::max(), ui::previews::kImageDecodeMaximumPixels, {3000, 4000}, {3000, 4000}},
        {"mirrored.jpg", 4000, ui::previews::kImageDecodeMaximumPixels, {400, 300}, {400, 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto asset = ImagePreviewAsset::load(dir / c.name, c.limit, c.maximumPixels);
        EXPECT_EQ(asset.pixelSize, c.pixelSize);
        EXPECT_EQ(asset.decodedPixelSize, c.decoded);
        EXPECT_EQ(asset.image.size(), c.decoded);
        EXPECT_LE(std::int64_t(asset.decodedPixelSize.width()) * asset.decodedPixelSize.height(), c.maximumPixels);
    }
    // Orientation 6 turns the stored top-left (red) corner to the top right.
    const auto rotated = ImagePreviewAsset::load(dir / "rotated.jpg", 400);
    const QColor topRight = rotated.image.pixelColor(rotated.image.width() - 5, 5);
    EXPECT_GT(topRight.red(), 200);
    EXPECT_LT(topRight.green(), 80);
}

// An animated picture is read as its first frame only.
TEST(ImagePreviewAsset, AnAnimatedPictureGivesItsFirstFrame) {
    TempDir dir("image-asset");
    const std::array<QColor, 4> colours{QColor(220, 30, 30), QColor(30, 30, 220), QColor(30, 200, 30), Qt::white};
    writeFile(dir / "blinking.gif", animatedGIF({40, 30}, {0, 1, 2}, colours));
    // The file really is animated, with other colours in its later frames.
    QImageReader frames(QString::fromStdString((dir / "blinking.gif").string()));
    ASSERT_EQ(frames.imageCount(), 3);
    ASSERT_EQ(frames.read().pixelColor(20, 15).name(), colours[0].name());
    ASSERT_EQ(frames.read().pixelColor(20, 15).name(), colours[1].name());
    const auto asset = ImagePreviewAsset::load(dir / "blinking.gif", 1000);
    EXPECT_EQ(asset.pixelSize, QSizeF(40, 30));
    EXPECT_EQ(asset.decodedPixelSize, QSize(40, 30));
    EXPECT_EQ(asset.image.pixelColor(20, 15).name(), colours[0].name());
}

TEST(ImagePreviewAsset, RejectsWhatCannotBeDecoded) {
    TempDir dir("image-asset");
    writeFile(dir / "corrupt.png", "\x89PNG\r\n\x1a\n not really a picture");
    writeFile(dir / "empty.jpg", "");
    const std::string png = encodedImage(gradient({200, 100}), "PNG");
    writeFile(dir / "truncated.png", png.substr(0, png.size() / 3));
    for (const char* name : {"corrupt.png", "empty.jpg", "missing.png"}) {
        SCOPED_TRACE(name);
        try {
            ImagePreviewAsset::load(dir / name, 1000);
            ADD_FAILURE() << "decoded";
        } catch (const platform::FileError& error) {
            EXPECT_EQ(error.kind(), platform::FileError::Kind::corruptFile);
            EXPECT_FALSE(L10n::userMessage(error).empty());
        }
    }
    // A cut-off picture either fails or decodes to its full size: never a crash, never another size.
    try {
        const auto asset = ImagePreviewAsset::load(dir / "truncated.png", 1000);
        EXPECT_EQ(asset.decodedPixelSize, QSize(200, 100));
    } catch (const platform::FileError&) {
    }
}

// A double click as the window system delivers it: press, release, the second press as a double click, and
// its release.
void doubleClickImage(QWidget* widget, QPoint at = {}) {
    if (at.isNull()) at = widget->rect().center();
    QTest::mouseDClick(widget, Qt::LeftButton, {}, at);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, at);
}

class ImageDetail : public ::testing::Test {
protected:
    void SetUp() override { ui::previews::registerPreviewers(); }

    ImagePreview* openImage(DetailFixture& fixture, const std::string& name, const std::string& bytes) {
        const auto item = fixture.importFile(name, bytes);
        QWidget* detail = fixture.open(item);
        if (!detail) return nullptr;
        ImagePreview* preview = nullptr;
        if (!QTest::qWaitFor([&] { return (preview = findIn<ImagePreview>(detail, "image.preview")) != nullptr; }, kPreviewWait))
            return nullptr;
        if (!QTest::qWaitFor([&] { return preview->asset() || preview->errorMessage(); }, kPreviewWait)) return nullptr;
        UiHarness::settle();
        return preview;
    }
};

// The pan view over a 1000 x 800 area: the document is the area or the picture, whichever is larger on each
// axis, the picture centred where it is smaller and at 0 where it is larger; only the larger axis scrolls.
// A stored origin is restored on the next turn, held within the scrollable range.
TEST(ImagePanView, ThePictureIsCentredWhereSmallerAndAStoredOriginIsHeldInRange) {
    struct Case {
        QSizeF display;
        QSize document;
        QRect frame;
        bool scrollsAcross;
        bool scrollsDown;
        QPointF stored;
        QPointF restored;
    };
    const std::vector<Case> cases{
        {{400, 300}, {1000, 800}, {300, 250, 400, 300}, false, false, {50, 50}, {0, 0}},
        {{2000, 600}, {2000, 800}, {0, 100, 2000, 600}, true, false, {400, 0}, {400, 0}},
        {{2000, 800}, {2000, 800}, {0, 0, 2000, 800}, true, false, {5000, -20}, {1000, 0}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::to_string(int(row.display.width())) + " x " + std::to_string(int(row.display.height())));
        ui::previews::ImagePanView view;
        view.resize(1000, 800);
        view.show();
        QImage picture(40, 30, QImage::Format_RGB32);
        picture.fill(Qt::darkGreen);
        view.setImage(picture, row.display);
        UiHarness::settle();
        EXPECT_EQ(view.documentSize(), row.document);
        EXPECT_EQ(view.imageFrame(), row.frame);
        EXPECT_EQ(view.horizontalScrollBar()->maximum() > 0, row.scrollsAcross);
        EXPECT_EQ(view.verticalScrollBar()->maximum() > 0, row.scrollsDown);
        // The bars shown float over the picture, one per axis that scrolls.
        auto* across = view.findChild<QScrollBar*>("image.pan.horizontalBar");
        auto* down = view.findChild<QScrollBar*>("image.pan.verticalBar");
        ASSERT_TRUE(across && down);
        EXPECT_EQ(across->isVisible(), row.scrollsAcross);
        EXPECT_EQ(down->isVisible(), row.scrollsDown);
        EXPECT_EQ(view.viewport()->size(), QSize(1000, 800));
        view.restoreOrigin(row.stored);
        EXPECT_EQ(view.origin(), QPointF(0, 0)) << "not before the next turn";
        UiHarness::settle();
        EXPECT_EQ(view.origin(), row.restored);
        if (row.scrollsAcross) {
            // Moving the bar drawn scrolls the picture.
            across->setValue(across->maximum() / 2);
            EXPECT_EQ(view.origin().x(), across->maximum() / 2);
        }
    }
}

// The detail's image preview starts from the tab's resident decoded picture only while that picture is of the
// same location and the file is unchanged since; otherwise it decodes the file itself.
TEST_F(ImageDetail, AResidentPictureServesOnlyTheSameUnchangedFile) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto item = fixture.importFile("resident.png", encodedImage(gradient({64, 32}), "PNG"));
    const auto elsewhere = fixture.importFile("elsewhere.png", encodedImage(gradient({64, 32}), "PNG"));
    const auto url = fixture.store->itemFileURL(item.id);
    const auto resident = std::make_shared<ImagePreviewAsset>(ImagePreviewAsset::load(url, 1000));
    const struct {
        const char* what;
        std::filesystem::path residentURL;
        bool fileChanged;
        bool reused;
    } rows[] = {{"the same file", url, false, true},
                {"the file changed since", url, true, false},
                {"another location", fixture.store->itemFileURL(elsewhere.id), false, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto resources = std::make_shared<DocumentTabResources>(row.residentURL);
        resources->signature = row.fileChanged ? "1|1" : documentFileSignature(row.residentURL);
        resources->image = ResidentImage{resident, 64, 32, 64, 32};
        shell.documentResources[item.id] = resources;
        std::unique_ptr<QWidget> preview(
            ui::makePreview(ui::PreviewKind::image, {&shell, url, item.id, item.name, true}, nullptr));
        auto* image = dynamic_cast<ImagePreview*>(preview.get());
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->asset() == resident, row.reused);
        preview.reset();
        shell.documentResources.erase(item.id);
    }
}

// The tab's stored scroll origin is restored once, when the picture first shows (held in range); a zoom
// afterwards does not go back to it; the origin the user scrolled to is stored when the preview goes away.
TEST_F(ImageDetail, TheStoredOriginIsRestoredOnceAndTheLastOneKeptOnRemoval) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto item = fixture.importFile("survey.png", encodedImage(gradient({3000, 2000}), "PNG"));
    shell.documentPositions[item.id].scrollOrigin = {5000, -20};
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    ImagePreview* preview = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (preview = findIn<ImagePreview>(detail, "image.preview")) && preview->asset(); },
                                kPreviewWait));
    UiHarness::settle();
    auto* pan = preview->panView();
    // Fitted, nothing scrolls: the stored origin is held at the document's start.
    EXPECT_EQ(pan->origin(), QPointF(0, 0));
    UiHarness::click(UiHarness::find("image.actualSize"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !preview->isLoading(); }, kPreviewWait));
    UiHarness::settle();
    ASSERT_GT(pan->horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(pan->origin(), QPointF(0, 0)) << "a zoom does not restore the stored origin again";
    pan->horizontalScrollBar()->setValue(300);
    pan->verticalScrollBar()->setValue(200);
    ASSERT_EQ(pan->origin(), QPointF(300, 200));
    delete preview;
    ASSERT_TRUE(shell.documentPositions.count(item.id));
    EXPECT_EQ(shell.documentPositions[item.id].scrollOrigin.x, 300);
    EXPECT_EQ(shell.documentPositions[item.id].scrollOrigin.y, 200);
}

TEST_F(ImageDetail, FitsSmallPictureAndPublishesItsGeometry) {
    DetailFixture fixture;
    auto* preview = openImage(fixture, "badge.png", encodedImage(gradient({100, 50}), "PNG"));
    ASSERT_TRUE(preview);
    ASSERT_TRUE(preview->asset());
    auto& shell = fixture.harness.shell();
    EXPECT_TRUE(shell.previewImageReady());
    const QSizeF viewport = preview->viewport();
    const double fit = std::min(viewport.width() / 100.0, viewport.height() / 50.0);
    EXPECT_NEAR(shell.effectiveImageZoom(), fit, 1e-9);
    EXPECT_NEAR(preview->displaySize().width(), 100 * fit, 1e-6);
    // Centred on the axis where it is smaller than the viewport.
    const QRect frame = preview->panView()->imageFrame();
    EXPECT_NEAR(frame.center().y(), preview->panView()->documentSize().height() / 2.0, 1.0);
    // On the shadow card, which lies under the picture's frame.
    auto* card = findIn<ui::previews::PreviewContentShadow>(preview, "preview.contentShadow");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->contentRect(), QRectF(frame));
    EXPECT_TRUE(UiHarness::find("image.footer")->isEnabled());
    fixture.harness.grab("previews", "image-fit-en-light");
    fixture.harness.setAppearance(ui::ThemeAppearance::dark);
    fixture.harness.grab("previews", "image-fit-en-dark");
}

// The footer's top line and the rule beside "1:1" are the system separator's hairline over the chrome, in the
// appearance shown now.
TEST_F(ImageDetail, TheFooterDrawsSeparatorHairlinesInEachAppearance) {
    DetailFixture fixture;
    auto* preview = openImage(fixture, "tile.png", encodedImage(gradient({120, 80}), "PNG"));
    ASSERT_TRUE(preview && preview->asset());
    auto* footer = UiHarness::find("image.footer");
    auto* rule = UiHarness::find("image.footer.separator");
    ASSERT_TRUE(footer && rule);
    const auto over = [](const QColor& top, const QColor& ground) {
        const double a = top.alphaF();
        return QColor::fromRgbF(static_cast<float>(top.redF() * a + ground.redF() * (1 - a)),
                                static_cast<float>(top.greenF() * a + ground.greenF() * (1 - a)),
                                static_cast<float>(top.blueF() * a + ground.blueF() * (1 - a)));
    };
    const auto near = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) <= 1 && std::abs(a.green() - b.green()) <= 1 && std::abs(a.blue() - b.blue()) <= 1;
    };
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        SCOPED_TRACE(appearance == ui::ThemeAppearance::dark ? "dark" : "light");
        fixture.harness.setAppearance(appearance);
        const QImage bar = footer->grab().toImage();
        const QColor hairline = over(ui::palette::separatorColor(appearance), ui::palette::themeChromeColor(appearance));
        const QColor top = bar.pixelColor(bar.width() / 2, 0);
        EXPECT_TRUE(near(top, hairline)) << top.name().toStdString() << " " << hairline.name().toStdString();
        const QPoint ruleAt = rule->mapTo(footer, QPoint(4, rule->height() / 2));
        const QColor drawn = bar.pixelColor(ruleAt);
        EXPECT_TRUE(near(drawn, hairline)) << drawn.name().toStdString() << " " << hairline.name().toStdString();
    }
}

TEST_F(ImageDetail, ActualSizeShowsOneImagePixelPerDevicePixel) {
    DetailFixture fixture("zh-Hans-CN");
    auto* preview = openImage(fixture, "wide-photo.png", encodedImage(gradient({3000, 2000}), "PNG"));
    ASSERT_TRUE(preview && preview->asset());
    preview->setDisplayScale(2);
    UiHarness::settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !preview->isLoading(); }, kPreviewWait));
    auto* actual = UiHarness::find<QAbstractButton>("image.actualSize");
    ASSERT_TRUE(actual);
    EXPECT_EQ(actual->accessibleName(), QStringLiteral("100%（原始大小）"));
    UiHarness::click(actual);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !preview->isLoading(); }, kPreviewWait));
    UiHarness::settle();
    EXPECT_EQ(fixture.harness.shell().previewImageZoom(), std::optional<double>(1.0));
    EXPECT_EQ(preview->currentLimit(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(preview->displaySize(), QSizeF(1500, 1000));
    EXPECT_EQ(preview->panView()->imageFrame().size(), QSize(1500, 1000));
    EXPECT_EQ(preview->asset()->decodedPixelSize, QSize(3000, 2000));
    EXPECT_GT(preview->panView()->horizontalScrollBar()->maximum(), 0);
    fixture.harness.grab("previews", "image-actual-size-zh");
    // The zoom row steps from the applied zoom and goes back to fit.
    UiHarness::click(UiHarness::find("image.zoomIn"));
    UiHarness::settle();
    EXPECT_EQ(fixture.harness.shell().previewImageZoom(), std::optional<double>(1.25));
    EXPECT_EQ(preview->displaySize(), QSizeF(1875, 1250));
    UiHarness::click(UiHarness::find("image.fit"));
    UiHarness::settle();
    EXPECT_FALSE(fixture.harness.shell().previewImageZoom());
    EXPECT_LT(preview->displaySize().width(), preview->viewport().width() + 1);
}

// A decode that ends after another item became the active one is dropped: the item left gets no picture and no
// resident copy, and the shell keeps the scroll-position hook it has.
TEST_F(ImageDetail, ADecodeEndingAfterASwitchIsDropped) {
    DetailFixture fixture("en-US", {900, 640});
    auto& shell = fixture.harness.shell();
    const auto left = fixture.importFile("left.png", encodedImage(gradient({4000, 2000}), "PNG"));
    const auto next = fixture.importFile("next.png", encodedImage(gradient({64, 32}), "PNG"));
    const auto url = fixture.store->itemFileURL(left.id);
    shell.activeItem = left;
    std::unique_ptr<QWidget> widget(ui::makePreview(ui::PreviewKind::image, {&shell, url, left.id, left.name, true}, nullptr));
    auto* preview = dynamic_cast<ImagePreview*>(widget.get());
    ASSERT_NE(preview, nullptr);
    widget->resize(800, 600);
    widget->show();
    // A new display scale starts a decode at once; no event runs before the switch, so it cannot have ended.
    preview->setDisplayScale(2.0);
    ASSERT_TRUE(preview->isLoading());
    bool hookKept = false;
    shell.captureDocumentPosition = [&hookKept] { hookKept = true; };
    shell.activeItem = next;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !preview->isLoading(); }, kPreviewWait));
    UiHarness::settle();
    EXPECT_FALSE(preview->asset());
    EXPECT_FALSE(preview->errorMessage());
    const auto resources = shell.documentResources.find(left.id);
    EXPECT_TRUE(resources == shell.documentResources.end() || !resources->second->image);
    ASSERT_TRUE(shell.captureDocumentPosition);
    shell.captureDocumentPosition();
    EXPECT_TRUE(hookKept);
}

// The footer waits for the picture: disabled while the first decode of the shown item runs, enabled once the
// shell has the picture's geometry.
TEST_F(ImageDetail, TheFooterStaysDisabledWhileTheFirstDecodeRuns) {
    DetailFixture fixture("en-US", {900, 640});
    auto& shell = fixture.harness.shell();
    const auto item = fixture.importFile("first.png", encodedImage(gradient({1200, 800}), "PNG"));
    const auto url = fixture.store->itemFileURL(item.id);
    shell.activeItem = item;
    shell.detailFileURL = url;
    ASSERT_FALSE(shell.previewImageReady());
    std::unique_ptr<QWidget> widget(ui::makePreview(ui::PreviewKind::image, {&shell, url, item.id, item.name, true}, nullptr));
    auto* preview = dynamic_cast<ImagePreview*>(widget.get());
    ASSERT_NE(preview, nullptr);
    widget->resize(800, 600);
    widget->show();
    // A new display scale starts a decode at once; no event runs before the footer is looked at.
    preview->setDisplayScale(2.0);
    ASSERT_TRUE(preview->isLoading());
    ASSERT_FALSE(preview->asset());
    QWidget* footer = findIn(preview, "image.footer");
    ASSERT_TRUE(footer);
    EXPECT_FALSE(shell.previewImageReady());
    EXPECT_FALSE(footer->isEnabled());
    EXPECT_FALSE(findIn(preview, "image.actualSize")->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return preview->asset() != nullptr; }, kPreviewWait));
    EXPECT_TRUE(shell.previewImageReady());
    EXPECT_TRUE(footer->isEnabled());
}

TEST_F(ImageDetail, ShrinkingKeepsTheDecodeAndGrowingBeyondItDecodesAgain) {
    DetailFixture fixture("en-US", {900, 640});
    auto* preview = openImage(fixture, "poster.png", encodedImage(gradient({3000, 1500}), "PNG"));
    ASSERT_TRUE(preview && preview->asset());
    const int decodes = preview->decodeCount();
    const QSize decoded = preview->asset()->decodedPixelSize;
    ASSERT_LT(decoded.width(), 3000);  // fit mode decodes for the viewport only
    fixture.harness.resize({700, 500});
    UiHarness::settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !preview->isLoading(); }, kPreviewWait));
    EXPECT_EQ(preview->decodeCount(), decodes);
    fixture.harness.resize({1600, 1000});
    ASSERT_TRUE(QTest::qWaitFor([&] { return preview->decodeCount() > decodes && !preview->isLoading(); }, kPreviewWait));
    EXPECT_GT(preview->asset()->decodedPixelSize.width(), decoded.width());
}

// While a larger decode for a grown viewport runs, the picture already fills the new viewport: the shell is told
// the new viewport at once, so that the zoom shown is the zoom applied.
TEST_F(ImageDetail, AGrownViewportIsPublishedWhileItsDecodeRuns) {
    DetailFixture fixture("en-US", {900, 640});
    auto* preview = openImage(fixture, "wall.png", encodedImage(gradient({5000, 2500}), "PNG"));
    ASSERT_TRUE(preview && preview->asset());
    auto& shell = fixture.harness.shell();
    const int decodes = preview->decodeCount();
    const auto viewport = [preview] { return std::make_pair(preview->viewport().width(), preview->viewport().height()); };
    ASSERT_EQ(shell.previewImageViewport, viewport());
    // The content area grows; no event runs before the check, so the decode it starts cannot have finished.
    QWidget* content = findIn<QWidget>(preview, "image.content");
    ASSERT_TRUE(content);
    content->resize(content->width() + 700, content->height() + 400);
    ASSERT_TRUE(preview->isLoading());
    EXPECT_EQ(shell.previewImageViewport, viewport());
    EXPECT_NEAR(shell.effectiveImageZoom(), preview->effectiveZoom(), 1e-9);
    ASSERT_TRUE(QTest::qWaitFor([&] { return preview->decodeCount() > decodes && !preview->isLoading(); }, kPreviewWait));
    UiHarness::settle();
    EXPECT_EQ(shell.previewImageViewport, viewport());
}

// A fresh decode keeps the shell's ready flag and the footer up while it runs; only a failure takes them down.
TEST_F(ImageDetail, AFreshDecodeKeepsTheReadyFlagAndTheFooterUp) {
    DetailFixture fixture("en-US", {900, 640});
    auto* preview = openImage(fixture, "mural.png", encodedImage(gradient({5000, 2500}), "PNG"));
    ASSERT_TRUE(preview && preview->asset());
    auto& shell = fixture.harness.shell();
    ASSERT_TRUE(shell.previewImageReady());
    auto* footer = UiHarness::find("image.footer");
    ASSERT_TRUE(footer && footer->isEnabled());
    std::vector<bool> readiness;
    std::vector<bool> readyWhileLoading;
    std::vector<bool> footerWhileLoading;
    // The listener goes before `readiness` does: closing the detail at the end publishes the flag again.
    QObject listener;
    QObject::connect(&shell, &AppShellState::published, &listener, [&](const QString& name) {
        if (name == QStringLiteral("previewImageReady")) readiness.push_back(shell.previewImageReady());
    });
    // A larger viewport (still under the file's size) and then a zoom each read the picture again.
    const struct {
        const char* what;
        std::function<void()> act;
    } cases[] = {
        {"grown viewport", [&] { fixture.harness.resize({1600, 1000}); }},
        {"zoom", [&] { shell.previewImageZoom = 1.0; }},
    };
    for (const auto& row : cases) {
        readiness.clear();
        readyWhileLoading.clear();
        footerWhileLoading.clear();
        const int decodes = preview->decodeCount();
        row.act();
        ASSERT_TRUE(QTest::qWaitFor([&] {
            if (preview->isLoading()) {
                readyWhileLoading.push_back(shell.previewImageReady());
                footerWhileLoading.push_back(footer->isEnabled());
            }
            return preview->decodeCount() > decodes && !preview->isLoading();
        }, kPreviewWait)) << row.what;
        UiHarness::settle();
        // No publish means the flag never went down; the samples taken while loading (a slow machine may finish
        // the decode between two polls and take none) must all show it up.
        EXPECT_TRUE(readiness.empty()) << row.what;
        EXPECT_TRUE(std::find(readyWhileLoading.begin(), readyWhileLoading.end(), false) == readyWhileLoading.end())
            << row.what;
        EXPECT_TRUE(std::find(footerWhileLoading.begin(), footerWhileLoading.end(), false) == footerWhileLoading.end())
            << row.what;
        EXPECT_TRUE(shell.previewImageReady()) << row.what;
        EXPECT_TRUE(footer->isEnabled()) << row.what;
        EXPECT_TRUE(preview->asset()) << row.what;
    }
    // A failure reported about another file leaves the flag alone.
    shell.markImagePreviewUnavailable(fixture.harness.shell().detailFileURL()->parent_path() / "other.png");
    EXPECT_TRUE(shell.previewImageReady());
}

TEST_F(ImageDetail, CorruptPictureFailsInPlaceAndOpensTheDefaultApplication) {
    // A stand-in xdg-open on PATH records what it was asked to open. PATH changes before the fixture starts its
    // threads and goes back after they end: changing the environment while other threads read it can crash.
    TempDir tools("image-open-default");
    const auto bin = tools.path() / "bin";
    const auto record = tools.path() / "opened.txt";
    writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + "'\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    ScopedEnvironment path;
    path.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    DetailFixture fixture("zh-Hans-CN");
    auto* preview = openImage(fixture, "broken.png", "\x89PNG\r\n\x1a\n broken");
    ASSERT_TRUE(preview);
    ASSERT_TRUE(preview->errorMessage());
    auto* failure = UiHarness::find<ui::previews::PreviewFailureView>("image.error");
    ASSERT_TRUE(failure && failure->isVisible());
    EXPECT_EQ(failure->title(), QStringLiteral("无法读取图片"));
    // The empty state's picture is the design's symbol, drawn from the bundled set.
    EXPECT_EQ(failure->symbol(), "photo.badge.exclamationmark");
    EXPECT_TRUE(ui::Symbols::exists(failure->symbol()));
    EXPECT_FALSE(fixture.harness.shell().previewImageReady());
    EXPECT_FALSE(UiHarness::find("image.footer")->isEnabled());
    fixture.harness.grab("previews", "image-error-zh");
    UiHarness::click(UiHarness::find("image.error.openDefault"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(record) && std::filesystem::file_size(record) > 0; }, kPreviewWait));
    EXPECT_EQ(readFile(record), fixture.harness.shell().detailFileURL()->string());
}

// The footer's titles, the loading card's and the failure's words are those of the language shown now: a
// switch while the preview is open reads them again.
TEST_F(ImageDetail, TheFooterAndTheFailureFollowALanguageSwitch) {
    DetailFixture fixture;
    auto* preview = openImage(fixture, "broken.png", "\x89PNG\r\n\x1a\n broken");
    ASSERT_TRUE(preview && preview->errorMessage());
    const auto texts = [preview] {
        auto* failure = findIn<ui::previews::PreviewFailureView>(preview, "image.error");
        auto* open = findIn<QAbstractButton>(preview, "image.error.openDefault");
        auto* card = findIn<QWidget>(preview, "preview.progress");
        return std::vector<QString>{findIn<QWidget>(preview, "image.actualSize")->accessibleName(),
                                    findIn<QWidget>(preview, "image.fit")->accessibleName(),
                                    findIn<QWidget>(preview, "image.zoom")->accessibleName(),
                                    card ? card->accessibleName() : QString(),
                                    failure ? failure->title() : QString(),
                                    open ? open->text() : QString()};
    };
    const struct {
        const char* language;
        std::vector<QString> texts;
    } rows[] = {
        {nullptr,
         {QStringLiteral("100% (actual size)"), QStringLiteral("Fit to Window"), QStringLiteral("Zoom"),
          QStringLiteral("Loading image…"), QStringLiteral("Cannot Read Image"), QStringLiteral("Open with Default App")}},
        {"zh-Hans-CN",
         {QStringLiteral("100%（原始大小）"), QStringLiteral("适应窗口"), QStringLiteral("缩放画布"),
          QStringLiteral("正在载入图片…"), QStringLiteral("无法读取图片"), QStringLiteral("用默认应用打开")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.language ? row.language : "en");
        if (row.language) {
            fixture.harness.setLanguage(row.language);
            QEvent change(QEvent::LanguageChange);
            QCoreApplication::sendEvent(preview->window(), &change);
            UiHarness::settle();
        }
        EXPECT_EQ(texts(), row.texts);
        EXPECT_TRUE(findIn<QWidget>(preview, "image.error")->isVisible());
    }
    fixture.harness.grab("previews", "image-error-after-language-switch-zh");
}

TEST_F(ImageDetail, DragSelectsRecognisedWordsAndCtrlCCopiesThem) {
    DetailFixture fixture;
    const QImage picture = greetingPicture();
    auto* preview = openImage(fixture, "greeting.png", encodedImage(picture, "PNG"));
    ASSERT_TRUE(preview && preview->asset());
    auto* view = preview->panView()->imageView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRecognizing() && !view->words().empty(); }, kPreviewWait));
    const int last = static_cast<int>(view->words().size()) - 1;
    const QPoint from = view->wordRect(0).center().toPoint();
    const QPoint to = view->wordRect(last).center().toPoint();
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(view, (from + to) / 2);
    QTest::mouseMove(view, to);
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, to);
    EXPECT_EQ(view->selectedText(), QStringLiteral("Hello 你好"));
    // The window holds an Edit menu's Copy on Ctrl+C, as the app's does: selected words keep the key.
    QWidget* window = view->window();
    auto* menuCopy = new QAction(window);
    menuCopy->setShortcut(QKeySequence::Copy);
    window->addAction(menuCopy);
    int menuCopies = 0;
    QObject::connect(menuCopy, &QAction::triggered, window, [&] { ++menuCopies; });
    window->activateWindow();
    QApplication::setActiveWindow(window);
    QApplication::clipboard()->clear();
    view->setFocus();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Hello 你好"));
    EXPECT_EQ(menuCopies, 0);
    fixture.harness.grab("previews", "image-live-text-en");
    // Only Ctrl with C copies: other keys and other modifiers copy nothing.
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } notCopy[] = {
        {Qt::Key_Insert, Qt::ControlModifier},
        {Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier},
        {Qt::Key_C, Qt::ControlModifier | Qt::AltModifier},
        {Qt::Key_C, Qt::NoModifier},
    };
    for (const auto& key : notCopy) {
        QApplication::clipboard()->clear();
        QTest::keyClick(view, key.key, key.modifiers);
        EXPECT_EQ(QApplication::clipboard()->text(), QString()) << key.key << " " << key.modifiers.toInt();
    }
    // The context menu copies the selection; without one it is empty.
    {
        std::unique_ptr<QMenu> menu(view->makeContextMenu());
        ASSERT_EQ(menu->actions().size(), 1);
        EXPECT_EQ(menu->actions().at(0)->text(), ui::previews::previewText("复制文本"));
        QApplication::clipboard()->clear();
        menu->actions().at(0)->trigger();
        EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Hello 你好"));
        const QPoint beside(view->width() - 4, 4);
        QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, beside);
        QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, beside);
        ASSERT_EQ(view->selectedText(), QString());
        std::unique_ptr<QMenu> empty(view->makeContextMenu());
        EXPECT_TRUE(empty->actions().isEmpty());
        // Without selected words Ctrl+C is the window's again.
        menuCopies = 0;
        QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(menuCopies, 1);
    }
    delete menuCopy;

    // Hidden and shown again, a picture whose words are known is not recognised again.
    view->hide();
    view->show();
    EXPECT_FALSE(view->isRecognizing());
    EXPECT_FALSE(view->words().empty());
    // A recognition running when the view is hidden stops; shown again, the view recognises its picture anew.
    const QImage other = greetingPicture(QImage::Format_RGB32, QStringLiteral("World"));
    view->setImage(other);
    EXPECT_TRUE(view->isRecognizing());
    view->hide();
    EXPECT_FALSE(view->isRecognizing());
    EXPECT_TRUE(view->words().empty());
    view->show();
    EXPECT_TRUE(view->isRecognizing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRecognizing() && !view->words().empty(); }, kPreviewWait));
    view->selectWords(0, static_cast<int>(view->words().size()) - 1);
    EXPECT_EQ(view->selectedText(), QStringLiteral("World"));
}

}  // namespace
}  // namespace tessaril::test

namespace tessaril::test {
namespace {

TEST_F(ImageDetail, RecognisedWordsAreSelectableInEveryLook) {
    const QImage picture = greetingPicture();
    const std::string bytes = encodedImage(picture, "PNG");
    for (const auto& look : previewLooks()) {
        SCOPED_TRACE(look.name);
        DetailFixture fixture(look.language);
        fixture.harness.setAppearance(look.appearance);
        auto* preview = openImage(fixture, "greeting.png", bytes);
        ASSERT_TRUE(preview && preview->asset());
        auto* view = preview->panView()->imageView();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRecognizing() && !view->words().empty(); }, kPreviewWait));
        view->selectWords(0, static_cast<int>(view->words().size()) - 1);
        EXPECT_EQ(view->selectedText(), QStringLiteral("Hello 你好"));
        if (look.language == "en-US") EXPECT_EQ(chineseInterfaceTexts(preview), QStringList());
        fixture.harness.grab("previews", "image-live-text-" + look.name);
    }
}

// A recognition that could not run leaves the picture without words and is tried again when the view shows
// next; a double click on a recognised word stays with the text, one beside the words shows the picture full
// screen.
TEST_F(ImageDetail, AFailedRecognitionRunsAgainAndADoubleClickOnAWordStaysWithTheText) {
    ScopedEnvironment environment;
    environment.set("TESSARIL_OCR_LANGUAGES", "xx_missing");
    DetailFixture fixture;
    const QImage picture = greetingPicture();
    auto* preview = openImage(fixture, "retry.png", encodedImage(picture, "PNG"));
    ASSERT_TRUE(preview && preview->asset());
    auto* view = preview->panView()->imageView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRecognizing(); }, kPreviewWait));
    EXPECT_TRUE(view->words().empty());
    environment.set("TESSARIL_OCR_LANGUAGES", "chi_sim+eng");
    view->hide();
    view->show();
    EXPECT_TRUE(view->isRecognizing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRecognizing() && !view->words().empty(); }, kPreviewWait));

    auto& presenter = ui::previews::ImageFullScreenPresenter::shared();
    doubleClickImage(view, view->wordRect(0).center().toPoint());
    UiHarness::settle();
    EXPECT_FALSE(presenter.fullScreenView());
    EXPECT_EQ(view->selectedText(), QStringLiteral("Hello"));
    const QPoint beside(view->width() - 4, 4);
    ASSERT_FALSE(view->wordRect(static_cast<int>(view->words().size()) - 1).contains(beside));
    doubleClickImage(view, beside);
    ASSERT_TRUE(presenter.fullScreenView());
    presenter.dismiss();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !presenter.fullScreenView(); }, kPreviewWait));
}

// A double click on the picture stays with the picture even when nothing is set to act on it: neither it nor
// the release that ends it reaches the widgets around.
TEST(LiveTextImage, ADoubleClickWithoutAnActionGoesNoFurther) {
    class ClickCount : public QObject {
    public:
        int doubleClicks = 0, releases = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::MouseButtonDblClick) ++doubleClicks;
            if (event->type() == QEvent::MouseButtonRelease) ++releases;
            return false;
        }
    };
    QWidget around;
    around.resize(200, 120);
    ClickCount count;
    around.installEventFilter(&count);
    auto* view = new ui::previews::LiveTextImageView(&around);
    view->setGeometry(0, 0, 200, 120);
    QImage plain(200, 120, QImage::Format_RGB32);
    plain.fill(Qt::white);
    view->setImage(plain);
    around.show();
    doubleClickImage(view, QPoint(100, 60));
    EXPECT_EQ(count.doubleClicks, 0);
    EXPECT_EQ(count.releases, 0);
    int calls = 0;
    view->onDoubleClick = [&calls] { ++calls; };
    doubleClickImage(view, QPoint(100, 60));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(count.doubleClicks, 0);
}

// The picture is recognised once per image: the same image assigned again keeps its words (or the pass
// under way), an equal picture that is another image is recognised anew.
TEST(LiveTextImage, TheSameImageIsRecognisedOnceAndAnEqualOtherImageAgain) {
    QWidget around;
    around.resize(400, 160);
    auto* view = new ui::previews::LiveTextImageView(&around);
    view->setGeometry(0, 0, 400, 160);
    around.show();
    const QImage picture = greetingPicture();
    view->setImage(picture);
    ASSERT_TRUE(view->isRecognizing());
    // Assigned again while its pass runs: the pass goes on and brings its words.
    view->setImage(picture);
    EXPECT_TRUE(view->isRecognizing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRecognizing(); }, kPreviewWait));
    ASSERT_FALSE(view->words().empty());
    const struct {
        const char* assigned;
        QImage image;
        bool recognisedAgain;
    } rows[] = {
        {"the same image", picture, false},
        {"a copy sharing its data", QImage(picture), false},
        {"an equal image of its own", picture.copy(), true},
    };
    for (const auto& row : rows) {
        const QImage before = view->image();
        view->setImage(row.image);
        EXPECT_EQ(view->isRecognizing(), row.recognisedAgain) << row.assigned;
        EXPECT_EQ(view->words().empty(), row.recognisedAgain) << row.assigned;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRecognizing(); }, kPreviewWait)) << row.assigned;
        EXPECT_FALSE(view->words().empty()) << row.assigned;
        EXPECT_EQ(view->image(), before) << row.assigned;
    }
}

TEST_F(ImageDetail, ADoubleClickShowsThePictureFullScreenUntilEscape) {
    DetailFixture fixture;
    auto* preview = openImage(fixture, "wide.png", encodedImage(gradient({800, 400}), "PNG"));
    ASSERT_TRUE(preview && preview->asset());
    auto& presenter = ui::previews::ImageFullScreenPresenter::shared();
    doubleClickImage(preview->panView()->imageView());
    QWidget* full = presenter.fullScreenView();
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->isFullScreen());
    // A second picture is refused while one is shown; a double click on the black margin does nothing.
    presenter.present(gradient({10, 10}), preview);
    EXPECT_EQ(presenter.fullScreenView(), full);
    UiHarness::settle();
    auto* picture = findIn<ui::previews::LiveTextImageView>(full, "image.view");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->image().size(), preview->panView()->imageView()->image().size());
    ASSERT_GT(picture->geometry().top(), 0);  // a wide picture leaves black bands above and below
    doubleClickImage(full, QPoint(full->width() / 2, 1));
    EXPECT_EQ(presenter.fullScreenView(), full);
    grabPreview(full, "previews", "image-full-screen-en");
    QTest::keyClick(full, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !presenter.fullScreenView(); }, kPreviewWait));
    // Once more, closed by a double click on the picture itself.
    doubleClickImage(preview->panView()->imageView());
    ASSERT_TRUE(presenter.fullScreenView());
    UiHarness::settle();
    doubleClickImage(findIn(presenter.fullScreenView(), "image.view"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !presenter.fullScreenView(); }, kPreviewWait));
}

// Full screen, a double click on a recognised word closes the picture like one anywhere else on it: the words
// are still selectable by dragging, but the double click is the full-screen view's.
TEST_F(ImageDetail, ADoubleClickOnARecognisedWordClosesTheFullScreenPicture) {
    DetailFixture fixture;
    auto* preview = openImage(fixture, "greeting-full.png", encodedImage(greetingPicture(), "PNG"));
    ASSERT_TRUE(preview && preview->asset());
    auto& presenter = ui::previews::ImageFullScreenPresenter::shared();
    doubleClickImage(preview->panView()->imageView(), QPoint(preview->panView()->imageView()->width() - 4, 4));
    QPointer<QWidget> full = presenter.fullScreenView();
    ASSERT_TRUE(full);
    auto* picture = findIn<ui::previews::LiveTextImageView>(full, "image.view");
    ASSERT_TRUE(picture);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picture->isRecognizing() && !picture->words().empty(); }, kPreviewWait));
    UiHarness::settle();
    doubleClickImage(picture, picture->wordRect(0).center().toPoint());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !presenter.fullScreenView(); }, kPreviewWait));
    ASSERT_TRUE(QTest::qWaitFor([&] { return full.isNull(); }, kPreviewWait));
}

}  // namespace
}  // namespace tessaril::test
