// The image preview's stages in the timing lines of a document switch, with the launch argument that turns
// them on. The lines go to standard error, which the test reads back from a file.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "tests/detail/DetailTestSupport.hpp"
#include "tests/previews/PreviewTestSupport.hpp"
#include "tests/support/DocumentSwitchStages.hpp"
#include "tests/support/StandardErrorCapture.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/previews/ImagePreview.hpp"
#include "ui/previews/Previews.hpp"

namespace tessaril::test {
namespace {

std::string picture(QColor colour) {
    QImage image(QSize(320, 200), QImage::Format_RGB32);
    image.fill(colour);
    return encodedImage(image, "PNG");
}

bool has(const std::vector<std::string>& stages, const std::string& stage) {
    return std::find(stages.begin(), stages.end(), stage) != stages.end();
}

TEST(ImageSwitchTiming, ASwitchLogsTheDecodeTheAppearanceAndLaterCacheHits) {
    ASSERT_TRUE(DocumentSwitchTiming::isEnabled());
    ui::previews::registerPreviewers();
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto first = fixture.importFile("first.png", picture(Qt::darkCyan));
    const auto second = fixture.importFile("second.png", picture(Qt::darkMagenta));
    auto shownPreview = [&](const std::string& itemID) -> ui::previews::ImagePreview* {
        ui::previews::ImagePreview* preview = nullptr;
        const bool ready = QTest::qWaitFor(
            [&] {
                if (!shell.activeItem() || shell.activeItem()->id != itemID || shell.isOpeningDetailItem()) return false;
                auto* detail = UiHarness::find("item.detail");
                preview = detail ? findIn<ui::previews::ImagePreview>(detail, "image.preview") : nullptr;
                return preview && preview->asset() != nullptr;
            },
            kPreviewWait);
        return ready ? preview : nullptr;
    };
    fixture.open(first);
    ASSERT_TRUE(shownPreview(first.id));
    fixture.open(second);
    ASSERT_TRUE(shownPreview(second.id));

    // Back to a tab that kept its resources: the kept detail comes back without reading the file.
    {
        StandardErrorCapture capture(fixture.harness.root() / "stderr-resident.txt");
        shell.selectDocumentTab(first.id);
        ASSERT_TRUE(shell.documentSwitchTiming);
        const std::string token = shell.documentSwitchTiming->second.token;
        ASSERT_TRUE(shownPreview(first.id));
        UiHarness::settle();
        const auto stages = documentSwitchStages(capture.text(), token);
        capture.restore();
        EXPECT_TRUE(has(stages, "resident-hit")) << ::testing::PrintToString(stages);
        EXPECT_FALSE(has(stages, "full-open")) << ::testing::PrintToString(stages);
        EXPECT_FALSE(has(stages, "image-file-and-decode")) << ::testing::PrintToString(stages);
    }
    fixture.open(second);
    ASSERT_TRUE(shownPreview(second.id));
    // With its resources let go the tab is read again.
    shell.releaseDocumentResources(first.id);

    StandardErrorCapture capture(fixture.harness.root() / "stderr.txt");
    shell.selectDocumentTab(first.id);
    ASSERT_TRUE(shell.documentSwitchTiming);
    const std::string token = shell.documentSwitchTiming->second.token;
    auto* preview = shownPreview(first.id);
    ASSERT_TRUE(preview);
    UiHarness::settle();
    const int decodes = preview->decodeCount();
    // A smaller window in fit mode asks for a smaller picture: the tab's decoded one serves, read from there.
    fixture.harness.resize({1000, 700});
    UiHarness::settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return has(documentSwitchStages(capture.text(), token), "image-cache-hit"); }, kPreviewWait));
    EXPECT_EQ(preview->decodeCount(), decodes);
    const auto stages = documentSwitchStages(capture.text(), token);
    capture.restore();
    const auto at = [&](const std::string& stage) { return std::find(stages.begin(), stages.end(), stage) - stages.begin(); };
    // The tab was read again: the file is decoded, then the picture appears once, then the cache serves.
    ASSERT_TRUE(has(stages, "full-open")) << ::testing::PrintToString(stages);
    ASSERT_TRUE(has(stages, "image-file-and-decode")) << ::testing::PrintToString(stages);
    ASSERT_TRUE(has(stages, "image-view-appeared")) << ::testing::PrintToString(stages);
    EXPECT_LT(at("image-file-and-decode"), at("image-view-appeared"));
    EXPECT_LT(at("image-view-appeared"), at("image-cache-hit"));
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "image-view-appeared"), 1);
}

}  // namespace
}  // namespace tessaril::test

int main(int argc, char** argv) {
    // The launch argument the app is started with to ask for the timing lines.
    std::vector<char*> arguments(argv, argv + argc);
    static char timing[] = "--document-switch-timing";
    arguments.push_back(timing);
    int count = static_cast<int>(arguments.size());
    QApplication application(count, arguments.data());
    tessaril::ui::installInterfaceFont();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    QTimer::singleShot(0, &application, &QCoreApplication::quit);
    application.exec();
    QThreadPool::globalInstance()->waitForDone();
    return result;
}
