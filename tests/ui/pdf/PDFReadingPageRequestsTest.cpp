// The reading page and the shell's requests around its file: which clear and markup requests act and how, the
// find bar over a file that could not be read, the alerts the page shows (in the language of the moment) and
// the page requests the thumbnail list's arrow keys make.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QScrollBar>
#include <QSignalSpy>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <sys/stat.h>

#include "app/documents/DocumentFindCoordinator.hpp"
#include "localization/L10n.hpp"
#include "tests/ui/pdf/PDFReadingPageFixture.hpp"
#include "ui/pdf/PDFAnnotationRequests.hpp"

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

// The clear question and the save-failure alert stand while the interface language is switched: their title,
// message and buttons are given again in the new language.
TEST(PDFReadingPageRequests, TheClearQuestionAndTheSaveAlertFollowALanguageSwitch) {
    PageFixture f;
    f.waitForPages();
    auto& shell = f.harness.shell();
    auto* view = f.page->documentView();
    view->setSelection(pdf::test::select(*view->document(), 0, "quick"));
    ASSERT_TRUE(view->applyMarkup(pdf::PDFMarkupTool::highlight, pdf::PDFMarkupColor::green, false));
    view->setSelection({});
    const auto in = [](const char* key, const char* code) { return QString::fromStdString(L10n::localizedString(key, code)); };
    const auto switchTo = [&](const char* language) {
        f.harness.setLanguage(language);
        QEvent change(QEvent::LanguageChange);
        QApplication::sendEvent(f.page.get(), &change);
    };
    struct Language {
        const char* language;
        const char* code;
    };
    const Language languages[] = {{"en-US", "en"}, {"zh-Hans-CN", "zh-Hans"}, {"en-US", "en"}};
    ASSERT_NE(in("PDF Clear Action", "en"), in("PDF Clear Action", "zh-Hans"));

    switchTo("zh-Hans-CN");
    const PDFAnnotationClearRequest asked{"ask", "item-1", PDFAnnotationCategory::highlight, pdf::PDFMarkupColor::green};
    shell.pdfAnnotationClearRequest = asked;
    QPointer<QMessageBox> question;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        question = f.page->findChild<QMessageBox*>("pdf.clearConfirmation");
        return question && question->isVisible();
    }, 5000));
    for (const Language& l : languages) {
        SCOPED_TRACE(l.language);
        switchTo(l.language);
        EXPECT_EQ(question->text(), QString(in("PDF Clear Question", l.code)).replace("%@", scopeDescription(asked)));
        EXPECT_EQ(question->informativeText(), confirmationMessage(asked, 1));
        EXPECT_EQ(question->findChild<QAbstractButton*>("cancel")->text(), in("取消", l.code));
        EXPECT_EQ(question->findChild<QAbstractButton*>("confirm")->text(), in("PDF Clear Action", l.code));
        f.harness.grab("pdf", std::string("clear-question-") + l.code, question);
    }
    question->findChild<QAbstractButton*>("cancel")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return question.isNull(); }, 5000));

    switchTo("zh-Hans-CN");
    ASSERT_TRUE(f.reopen(true));
    emit f.page->documentView()->markupSaveFailed();
    QPointer<QMessageBox> alert;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        alert = f.page->findChild<QMessageBox*>("pdf.saveError");
        return alert && alert->isVisible();
    }, 5000));
    const char* message = "Tessaril could not save this annotation. The PDF may be read-only, encrypted, or otherwise protected.";
    ASSERT_NE(in(message, "en"), in(message, "zh-Hans"));
    for (const Language& l : languages) {
        SCOPED_TRACE(l.language);
        switchTo(l.language);
        EXPECT_EQ(alert->text(), in("Unable to Save PDF Markup", l.code));
        EXPECT_EQ(alert->informativeText(), in(message, l.code));
        ASSERT_EQ(alert->buttons().size(), 1);
        EXPECT_EQ(alert->buttons().front()->text(), in("好", l.code));
        f.harness.grab("pdf", std::string("save-error-") + l.code, alert);
    }
    alert->buttons().front()->click();
    EXPECT_FALSE(shell.isPDFMarkupSaveErrorPresented());
    f.flushSaves();
}

// A toolbar request names its colour or leaves it to the preferences, and says whether it switches markup mode
// when nothing is selected. Each row publishes one request on a fresh page and looks at the marks and the mode.
TEST(PDFReadingPageRequests, AMarkupRequestTakesItsOwnColourAndSwitchesModeOnlyWhenAsked) {
    using pdf::PDFMarkupColor;
    using pdf::PDFMarkupTool;
    const struct {
        const char* name;
        const char* words;  // nothing selected when null
        std::optional<PDFMarkupColor> colorOverride;
        bool togglesMode;
        std::optional<PDFMarkupColor> marked;  // the colour of the one mark made, or none made
        bool modeOn;
    } rows[] = {
        {"its own colour over a selection", "quick", PDFMarkupColor::pink, true, PDFMarkupColor::pink, false},
        {"the preferred colour over a selection", "quick", std::nullopt, false, PDFMarkupColor::purple, false},
        {"nothing selected, switching asked for", nullptr, std::nullopt, true, std::nullopt, true},
        {"nothing selected, no switching asked for", nullptr, PDFMarkupColor::pink, false, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PageFixture f;
        f.waitForPages();
        auto& shell = f.harness.shell();
        auto preferences = shell.pdfTextMarkupPreferences();
        preferences.highlightColor = PDFMarkupColor::purple;
        shell.pdfTextMarkupPreferences = preferences;
        auto* view = f.page->documentView();
        if (row.words) view->setSelection(pdf::test::select(*view->document(), 0, row.words));
        shell.pdfMarkupActionRequest =
            PDFMarkupActionRequest{std::string("request-") + row.name, PDFMarkupTool::highlight, row.colorOverride, row.togglesMode, false};
        test::UiHarness::settle();
        const auto& annotations = view->document()->page(0).annotations;
        ASSERT_EQ(annotations.size(), row.marked ? 1u : 0u);
        if (row.marked) {
            ASSERT_TRUE(annotations[0]->color);
            EXPECT_EQ(pdf::nearestMarkupColor(*annotations[0]->color), *row.marked);
        }
        EXPECT_EQ(shell.activePDFMarkupTools().count(PDFMarkupTool::highlight) > 0, row.modeOn);
        EXPECT_EQ(shell.pdfTextMarkupPreferences().highlightColor, PDFMarkupColor::purple) << "the preferences stay";
        f.flushSaves();
    }
}

// A file whose marks of a former palette cannot be written back (it is read-only) still shows them in today's
// colours, stays as it was, and the save-failure alert says so.
TEST(PDFReadingPageRequests, AColourRefreshThatCannotBeWrittenShowsTheSaveAlert) {
    PageFixture f;
    const QString path = QString::fromStdString(f.file.string());
    const QColor old = pdf::lightColor(pdf::PDFMarkupColor::green);
    pdf::test::editWithQPDF(path, [&](QPDF& pdf) {
        auto page = QPDFPageDocumentHelper(pdf).getAllPages().at(0).getObjectHandle();
        auto annots = QPDFObjectHandle::newArray();
        annots.appendItem(pdf.makeIndirectObject(QPDFObjectHandle::parse(
            QString("<< /Type /Annot /Subtype /Highlight /Rect [ 72 700 200 714 ] /C [ %1 %2 %3 ] /T (%4) >>")
                .arg(old.redF()).arg(old.greenF()).arg(old.blueF()).arg(pdf::kMarkupAuthor).toStdString())));
        page.replaceKey("/Annots", annots);
    });
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0444), 0);
    const QByteArray before = pdf::test::sha256(path);
    ASSERT_TRUE(f.reopen(true));
    const auto& shown = f.page->documentView()->document()->page(0).annotations;
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_TRUE(shown[0]->color);
    EXPECT_LT(pdf::colorDistanceSquared(*shown[0]->color, pdf::highlightAnnotationColor(pdf::PDFMarkupColor::green)), 1e-6);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        auto* alert = f.page->findChild<QMessageBox*>("pdf.saveError");
        return alert && alert->isVisible();
    }, 10000));
    EXPECT_TRUE(f.harness.shell().isPDFMarkupSaveErrorPresented());
    EXPECT_EQ(pdf::test::sha256(path), before);
    ::chmod(QFile::encodeName(path).constData(), 0644);
}

// The detail area's page keeps its save-failure state in the shell: a write that fails after the page went
// (another document opened before the delayed save ran) still raises the shell's flag, so the alert shows on
// the page made next. A page of the preview window, which shows its own alert, leaves the shell alone.
TEST(PDFReadingPageRequests, AWriteThatFailsAfterItsPageWentStillRaisesTheShellsAlert) {
    for (const bool inDetail : {true, false}) {
        SCOPED_TRACE(inDetail ? "detail page" : "preview window page");
        PageFixture f;
        ASSERT_TRUE(f.reopen(inDetail));
        f.waitForPages();
        const QString path = QString::fromStdString(f.file.string());
        auto* view = f.page->documentView();
        view->setSelection(pdf::test::select(*view->document(), 0, "quick"));
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0444), 0);
        const QByteArray before = pdf::test::sha256(path);
        EXPECT_TRUE(view->applyMarkup(pdf::PDFMarkupTool::highlight, std::nullopt, false));
        f.page.reset();  // gone before the delayed save runs
        f.flushSaves();
        if (inDetail) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return f.harness.shell().isPDFMarkupSaveErrorPresented(); }, 10000));
        } else {
            QCoreApplication::processEvents();
            EXPECT_FALSE(f.harness.shell().isPDFMarkupSaveErrorPresented());
        }
        EXPECT_EQ(pdf::test::sha256(path), before);
        ::chmod(QFile::encodeName(path).constData(), 0644);
        f.harness.shell().isPDFMarkupSaveErrorPresented = false;
    }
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
