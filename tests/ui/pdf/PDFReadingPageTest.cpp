// The reading page over a real shell state (offscreen, temporary XDG folders): bottom bar, zoom row, sidebar,
// the not-a-PDF state, and pictures in both appearances and languages.

#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QTest>

#include <fstream>

#include "app/shell/AppShellState.hpp"
#include "tests/pdf/PDFFixtures.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/kit/ZoomControls.hpp"
#include "localization/L10n.hpp"
#include "pdf/PDFMarkupPersistence.hpp"
#include "ui/pdf/PDFReadingPage.hpp"

namespace tessaril::ui {
namespace {

struct PageFixture {
    test::UiHarness harness;
    std::unique_ptr<PDFReadingPage> page;
    std::filesystem::path file;
    explicit PageFixture(test::UiHarness::Options options = {}, bool pdf = true) : harness(options) {
        file = harness.root() / "A long file name for the reading page of the reader.pdf";
        if (pdf) {
            pdf::test::writeTextPDF(file, 3);
        } else {
            std::ofstream(file) << "this text file only looks like a PDF\n";
        }
        page = std::make_unique<PDFReadingPage>(harness.shell(), file, "item-1");
        page->resize(1100, 760);
        page->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    }
    void waitForPages() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->documentView()->visiblePagesRendered(); }, 30000));
    }
    void showSidebar(std::optional<PDFMarkupTool> tool = std::nullopt, bool notes = false) {
        harness.shell().pdfReaderSidebars = std::map<std::string, PDFReaderSidebarState>{{"item-1", {true, tool, notes}}};
    }
};

TEST(PDFReadingPage, BottomBarFollowsPagesAndZoom) {
    PageFixture f;
    f.waitForPages();
    EXPECT_EQ(f.harness.shell().detailPDFPageCount(), 3);
    auto* label = f.page->findChild<QLabel*>("pdf.pageLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "1 / 3");
    f.page->documentView()->goToPage(2);
    EXPECT_EQ(label->text(), "3 / 3");
    auto* zoomIn = f.page->findChild<QAbstractButton*>("pdf.zoomIn");
    ASSERT_NE(zoomIn, nullptr);
    const double before = f.page->documentView()->scaleFactor();
    QTest::mouseClick(zoomIn, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(f.page->documentView()->scaleFactor(), before + 0.25);
    EXPECT_EQ(f.page->findChild<ZoomMenuButton*>("pdf.zoom")->text(), zoomPercentTitle(before + 0.25));
}

TEST(PDFReadingPage, SidebarListsPagesAndAnEmptyKind) {
    PageFixture f;
    f.waitForPages();
    f.showSidebar();
    auto* list = f.page->findChild<QListWidget*>("pdf.readingAssistant.list");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->item(0)->data(Qt::UserRole).toString(), "preview.pdf.thumbnail.1");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !list->item(0)->icon().isNull(); }, 30000));
    f.showSidebar(PDFMarkupTool::strikeOut);
    auto* empty = f.page->findChild<QLabel*>("pdf.readingAssistant.empty");
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->text(), QString::fromStdString(L10n::localizedString("没有此类标注", L10n::currentLanguageCode())));
}

TEST(PDFReadingPage, AFileThatIsNotAPDFOffersTheDefaultApp) {
    PageFixture f({}, false);
    EXPECT_TRUE(f.page->failedToLoad());
    auto* message = f.page->findChild<QLabel*>("pdf.loadFailed.message");
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->isVisible());
    EXPECT_NE(f.page->findChild<QWidget*>("pdf.loadFailed.openDefault"), nullptr);
}

TEST(PDFReadingPage, Pictures) {
    struct Shot {
        const char* language;
        ThemeAppearance appearance;
        const char* name;
    };
    for (const Shot& shot : {Shot{"en-US", ThemeAppearance::light, "reading-page-light-en"},
                             Shot{"en-US", ThemeAppearance::dark, "reading-page-dark-en"},
                             Shot{"zh-Hans-CN", ThemeAppearance::light, "reading-page-light-zh-Hans"},
                             Shot{"zh-Hans-CN", ThemeAppearance::dark, "reading-page-dark-zh-Hans"}}) {
        test::UiHarness::Options options;
        options.language = shot.language;
        options.appearance = shot.appearance;
        PageFixture f(options);
        f.waitForPages();
        auto* view = f.page->documentView();
        view->setSelection(pdf::test::select(*view->document(), 0, "quick brown"));
        view->applyMarkup(pdf::PDFMarkupTool::highlight, pdf::PDFMarkupColor::yellow, false);
        view->setSelection(pdf::test::select(*view->document(), 0, "lazy dog"));
        view->applyMarkup(pdf::PDFMarkupTool::underline, pdf::PDFMarkupColor::blue, false);
        f.showSidebar(PDFMarkupTool::highlight);
        auto* list = f.page->findChild<QListWidget*>("pdf.readingAssistant.list");
        ASSERT_EQ(list->count(), 1);
        EXPECT_TRUE(list->item(0)->text().endsWith("quick brown")) << list->item(0)->text().toStdString();
        EXPECT_TRUE(list->isVisible());
        f.waitForPages();
        const auto dir = test::UiHarness::artifactsDirectory() / "pdf";
        std::filesystem::create_directories(dir);
        f.page->grab().save(QString::fromStdString((dir / (std::string(shot.name) + ".png")).string()));
        f.showSidebar();
        QTest::qWait(300);
        f.page->grab().save(QString::fromStdString((dir / (std::string(shot.name) + "-thumbnails.png")).string()));
        // Leave the fixture's file as it was written by the queue before the folder goes.
        bool done = false;
        pdf::PDFMarkupPersistence::shared().flushPendingSaves([&](bool, QStringList) { done = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
    }
    PageFixture failed({}, false);
    failed.page->grab().save(QString::fromStdString((test::UiHarness::artifactsDirectory() / "pdf" / "reading-page-not-a-pdf.png").string()));
}

}  // namespace
}  // namespace tessaril::ui
