// The reading page and the requests around its file: which clear requests ask the user, the find bar over a
// file that could not be read, and the page requests the thumbnail list's arrow keys make.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QScrollBar>
#include <QSignalSpy>

#include "app/documents/DocumentFindCoordinator.hpp"
#include "tests/ui/pdf/PDFReadingPageFixture.hpp"

namespace tessaril::ui {
namespace {

// Only a new clear request for this page's own item asks: one naming another item asks nothing, and neither
// does the request the shell still holds when the page is made (it was answered on the page before).
TEST(PDFReadingPageRequests, AClearRequestOfAnotherItemOrHeldFromBeforeThePageAsksNothing) {
    PageFixture f;
    f.waitForPages();
    auto& shell = f.harness.shell();
    auto* view = f.page->documentView();
    view->setSelection(pdf::test::select(*view->document(), 0, "quick"));
    ASSERT_TRUE(view->applyMarkup(pdf::PDFMarkupTool::highlight, pdf::PDFMarkupColor::yellow, false));
    view->setSelection({});
    f.flushSaves();
    const auto question = [&]() -> QMessageBox* {
        test::UiHarness::settle();
        auto* box = f.page->findChild<QMessageBox*>("pdf.clearConfirmation");
        return box && box->isVisible() ? box : nullptr;
    };
    shell.pdfAnnotationClearRequest = PDFAnnotationClearRequest{"for-another", "item-2", PDFAnnotationCategory::highlight, std::nullopt};
    EXPECT_EQ(question(), nullptr) << "a request for another item";
    shell.pdfAnnotationClearRequest = PDFAnnotationClearRequest{"held", "item-1", PDFAnnotationCategory::highlight, std::nullopt};
    QMessageBox* box = question();
    ASSERT_NE(box, nullptr);
    box->findChild<QAbstractButton*>("cancel")->click();
    // The page made again finds the answered request in the shell and asks nothing for it.
    ASSERT_TRUE(f.reopen());
    f.waitForPages();
    ASSERT_EQ(f.page->documentView()->document()->page(0).annotations.size(), 1u);
    EXPECT_EQ(question(), nullptr) << "the request held from before the page";
    shell.requestPDFAnnotationClear(PDFAnnotationCategory::highlight, std::nullopt);
    box = question();
    ASSERT_NE(box, nullptr);
    box->findChild<QAbstractButton*>("cancel")->click();
    test::UiHarness::settle();
    EXPECT_EQ(f.page->documentView()->document()->page(0).annotations.size(), 1u);
}

// A file that cannot be read as a PDF still takes the find bar over: the search finds nothing there, and the
// document shown before (a text view still alive) is searched no more. Its empty inventory is published.
TEST(PDFReadingPageRequests, AFileThatIsNotAPDFTakesTheFindBarAndPublishesNoAnnotations) {
    PageFixture f({}, false);
    ASSERT_TRUE(f.page->failedToLoad());
    struct TextView final : QObject, FindableTextView {
        QObject* findViewObject() override { return this; }
        QString findText() const override { return QStringLiteral("fox and fox"); }
        FindTextRange findSelection() const override { return {}; }
        void setFindSelection(FindTextRange, bool) override {}
        void setFindHighlights(const std::vector<FindTextRange>&) override {}
    } before;
    auto& find = f.harness.shell().documentFind();
    find.attach(&before);
    find.search(QStringLiteral("fox"), false);
    ASSERT_EQ(find.matchCount(), 2);
    // The inventory of the file is published too, empty: the counts held before for the item are gone.
    f.harness.shell().pdfAnnotationInventory = PDFAnnotationInventory{"item-1", {{"highlight", 3}}};
    ASSERT_TRUE(f.reopen());
    ASSERT_TRUE(f.page->failedToLoad());
    EXPECT_EQ(f.harness.shell().pdfAnnotationInventory().itemID, "item-1");
    EXPECT_TRUE(f.harness.shell().pdfAnnotationInventory().counts.empty());
    EXPECT_EQ(find.matchCount(), 0);
    find.search(QStringLiteral("fox"), false);
    EXPECT_EQ(find.matchCount(), 0);
}

// Up on the first page and down on the last ask the view for nothing: no navigation is applied, so a reader
// scrolled into that page stays where they are (a request would take the view back to the page's top).
TEST(PDFReadingPageRequests, TheArrowKeysPastEitherEndOfTheThumbnailsAskNothing) {
    PageFixture f;
    f.waitForPages();
    f.showSidebar();
    auto* view = f.page->documentView();
    auto* thumbnails = f.page->findChild<QListWidget*>("preview.pdf.thumbnails");
    ASSERT_NE(thumbnails, nullptr);
    thumbnails->setFocus();
    QSignalSpy applied(view, &PDFDocumentView::navigationApplied);
    struct Case {
        int page;
        Qt::Key key;
    };
    for (const Case& c : {Case{0, Qt::Key_Up}, Case{view->pageCount() - 1, Qt::Key_Down}}) {
        SCOPED_TRACE(c.page);
        view->goToPage(c.page);
        ASSERT_TRUE(QTest::qWaitFor([&] { return f.harness.shell().detailPDFPageIndex() == c.page; }, 5000));
        // Scrolled a little into the page (or as far as the view goes at the end).
        auto* bar = view->verticalScrollBar();
        bar->setValue(std::min(bar->maximum(), bar->value() + 40));
        const int scrolled = bar->value();
        ASSERT_EQ(view->currentPageIndex(), c.page);
        applied.clear();
        QTest::keyClick(thumbnails, c.key);
        QApplication::processEvents();
        EXPECT_EQ(applied.count(), 0);
        EXPECT_EQ(bar->value(), scrolled);
        EXPECT_EQ(view->currentPageIndex(), c.page);
    }
    // One step inside the document is a request.
    QTest::keyClick(thumbnails, Qt::Key_Up);
    EXPECT_EQ(applied.count(), 1);
    EXPECT_EQ(view->currentPageIndex(), view->pageCount() - 2);
}

}  // namespace
}  // namespace tessaril::ui
