// The PDF reading page's stages in the document-switch timing lines (this binary's main adds the launch
// argument that turns them on). The lines go to standard error, which the test reads back from a file.

#include <gtest/gtest.h>

#include <QTest>
#include <QThreadPool>

#include <regex>
#include <sstream>

#include "app/shell/AppShellState.hpp"
#include "tests/pdf/PDFFixtures.hpp"
#include "tests/support/DocumentSwitchStages.hpp"
#include "tests/support/StandardErrorCapture.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/pdf/PDFReadingPage.hpp"

namespace tessaril::test {
namespace {

// A file read afresh on a worker: its content appears only once it has been read, so "pdf-view-appeared"
// follows the opening and the markup preparation, once, and a page that shows the tab's document again logs
// the cache hit instead.
TEST(PDFSwitchTiming, TheDocumentAppearsAfterItIsOpenedAndOnce) {
    ASSERT_TRUE(DocumentSwitchTiming::isEnabled());
    UiHarness harness;
    auto& shell = harness.shell();
    const auto file = harness.root() / "timed.pdf";
    pdf::test::writeTextPDF(file, 2);
    VaultItem item;
    item.id = "item-1";
    item.itemKind = "file";
    item.fileExtension = "pdf";
    shell.activeItem = item;
    shell.documentTabs.modify([](DocumentTabSession& tabs) { tabs.orderedItemIDs = {"item-1"}; });
    const auto open = [&] {
        shell.documentSwitchTiming = std::make_pair(std::string("item-1"), DocumentSwitchTiming::begin());
        auto page = std::make_unique<ui::PDFReadingPage>(shell, file, "item-1", nullptr, true);
        page->resize(900, 700);
        page->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !page->isLoading(); }, 30000));
        UiHarness::settle();
        return page;
    };
    StandardErrorCapture capture(harness.root() / "stderr.txt");
    auto page = open();
    const std::string first = shell.documentSwitchTiming->second.token;
    page.reset();
    page = open();
    const std::string second = shell.documentSwitchTiming->second.token;
    const std::string log = capture.text();
    capture.restore();
    EXPECT_EQ(documentSwitchStages(log, first, "pdf-"),
              (std::vector<std::string>{"pdf-open", "pdf-markup-preparation", "pdf-view-appeared"}));
    EXPECT_EQ(documentSwitchStages(log, second, "pdf-"),
              (std::vector<std::string>{"pdf-cache-hit", "pdf-markup-preparation", "pdf-view-appeared"}));
    page.reset();
    QThreadPool::globalInstance()->waitForDone();
}

}  // namespace
}  // namespace tessaril::test
