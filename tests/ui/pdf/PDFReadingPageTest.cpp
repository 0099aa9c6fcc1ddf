// The reading page over a real shell state (offscreen, temporary XDG folders): bottom bar, zoom row, sidebar,
// the not-a-PDF state, and pictures in both appearances and languages.

#include <gtest/gtest.h>

#include <limits>

#include <QLabel>
#include <QPainter>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <algorithm>
#include <fstream>

#include "app/shell/AppShellState.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "tests/pdf/PDFFixtures.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/LoadingOverlay.hpp"
#include "ui/kit/ZoomControls.hpp"
#include "localization/L10n.hpp"
#include "pdf/PDFMarkupDocument.hpp"
#include "pdf/PDFMarkupPersistence.hpp"
#include "ui/pdf/PDFReadingPage.hpp"
#include "tests/ui/pdf/PDFReadingPageFixture.hpp"
#include "ui/pdf/PDFSidebarRows.hpp"
#include "ui/pdf/SpeechFollowScrollAnimator.hpp"
#include "pdf/PDFThumbnails.hpp"
#include "platform/SettingsStore.hpp"
#include "ui/pdf/PDFNoteController.hpp"
#include "ui/pdf/PDFNoteToolbarControl.hpp"
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScrollBar>
#include <QToolButton>
#include <QFileInfo>
#include <QWheelEvent>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

namespace tessaril::ui {
namespace {

// A reader scripted by the test: it records what the page asks of it.
struct ScriptedReader : pdf::PDFSpeechReader {
    QStringList calls;
    double audioLevel() const override { return 0; }
    std::optional<pdf::PDFSpeechSnapshot> speechSnapshot(const QString&) const override { return std::nullopt; }
    void setSelectionStartProvider(SelectionStartProvider) override {}
    void handleManualPageChange(int pageIndex, const QString&) override { calls << QString("manual %1").arg(pageIndex); }
    void startReading(const QString& filePath, int pageIndex) override {
        calls << QString("start %1 %2").arg(pageIndex).arg(QFileInfo(filePath).fileName());
    }
    void stop() override { calls << "stop"; }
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
    auto* list = f.page->findChild<QListWidget*>("preview.pdf.thumbnails");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->item(0)->data(Qt::UserRole).toString(), "preview.pdf.thumbnail.1");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !list->item(0)->data(Qt::UserRole + 3).value<QImage>().isNull(); }, 30000));
    f.showSidebar(PDFMarkupTool::strikeOut);
    auto* empty = f.page->findChild<QLabel*>("preview.pdf.annotations.empty");
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->text(), QString::fromStdString(L10n::localizedString("没有此类标注", L10n::currentLanguageCode())));
    // The list's texts are captions: 10 points, the page line semibold.
    EXPECT_EQ(empty->font().pixelSize(), 10);
    EXPECT_EQ(snippetFont().pixelSize(), 10);
    EXPECT_EQ(pageLineFont().pixelSize(), 10);
    EXPECT_EQ(pageLineFont().weight(), QFont::DemiBold);
}

// A file that cannot be read as a PDF would otherwise leave the loading spinner up for ever with no word of why;
// the page says it cannot show the file instead and offers the default app.
TEST(PDFReadingPage, AFileThatIsNotAPDFOffersTheDefaultApp) {
    PageFixture f({}, false);
    EXPECT_TRUE(f.page->failedToLoad());
    auto* message = f.page->findChild<QLabel*>("pdf.loadFailed.message");
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->isVisible());
    EXPECT_NE(f.page->findChild<QWidget*>("pdf.loadFailed.openDefault"), nullptr);
    // The sidebar follows the shell's entry even so; with no pages to show its body waits with the spinner.
    f.harness.shell().pdfReaderSidebars = std::map<std::string, PDFReaderSidebarState>{{"item-1", {true, std::nullopt, false}}};
    auto* column = f.page->findChild<QWidget*>("preview.pdf.reading-assistant.column");
    ASSERT_NE(column, nullptr);
    const int width = static_cast<int>(f.harness.shell().pdfReaderSidebarWidth());
    EXPECT_TRUE(QTest::qWaitFor([&] { return column->isVisible() && column->width() == width; }, 5000)) << column->width();
    auto* body = qobject_cast<QStackedWidget*>(f.page->findChild<QListWidget*>("preview.pdf.thumbnails")->parentWidget());
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->currentWidget()->objectName(), "preview.pdf.reading-assistant.progress");
}

// A PDF without pages is read and shown, not taken for a failure: the reader with its label "1 / 0", no failure
// page, no spinner left, and nothing to read aloud offered.
TEST(PDFReadingPage, ADocumentWithoutPagesIsShownWithItsLabel) {
    PageFixture f;
    pdf::test::run("qpdf", {"--empty", QString::fromStdString(f.file.string())});
    int accessories = 0;
    // The read-aloud controls, which check whether the document can be read aloud, are made for pages only.
    PDFReadingPage::setAccessoryFactory([&](PDFReadingPage&) -> QWidget* {
        ++accessories;
        return nullptr;
    });
    const bool reopened = f.reopen();
    PDFReadingPage::setAccessoryFactory({});
    ASSERT_TRUE(reopened);
    ASSERT_NE(f.page->documentView()->document(), nullptr);
    EXPECT_EQ(f.page->documentView()->pageCount(), 0);
    EXPECT_FALSE(f.page->failedToLoad());
    EXPECT_FALSE(f.harness.shell().detailPDFLoadFailed());
    EXPECT_FALSE(f.page->findChild<QWidget*>("pdf.loadFailed.message")->isVisible());
    EXPECT_FALSE(f.page->findChild<QWidget*>("pdf.loading")->isVisible());
    auto* label = f.page->findChild<QLabel*>("pdf.pageLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), "1 / 0");
    EXPECT_EQ(accessories, 0);
}

TEST(PDFReadingPage, TheFileIsReadOnAWorkerWhileThePageShowsItsLoadingState) {
    struct Look {
        const char* language;
        ThemeAppearance appearance;
        const char* name;
    };
    for (const Look& look : {Look{"en-US", ThemeAppearance::light, "reading-page-loading-light-en"},
                             Look{"zh-Hans-CN", ThemeAppearance::dark, "reading-page-loading-dark-zh-Hans"}}) {
        test::UiHarness::Options options;
        options.language = look.language;
        options.appearance = look.appearance;
        test::UiHarness harness(options);
        const auto file = harness.root() / "Forty pages.pdf";
        pdf::test::writeTextPDF(file, 40);
        makeActivePDF(harness.shell());
        PDFReadingPage page(harness.shell(), file, "item-1");
        page.resize(1100, 760);
        // Back from the constructor the page is still reading: its loading state, no document yet.
        EXPECT_TRUE(page.isLoading());
        EXPECT_EQ(page.documentView()->document(), nullptr);
        EXPECT_FALSE(page.failedToLoad());
        auto* loading = page.findChild<QWidget*>("pdf.loading");
        ASSERT_NE(loading, nullptr);
        EXPECT_TRUE(loading->isVisibleTo(&page));
        auto* panel = loading->findChild<LoadingIndicatorPanel*>();
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->title(), QString::fromStdString(L10n::localizedString("正在载入 PDF…", L10n::currentLanguageCode())));
        const auto dir = test::UiHarness::artifactsDirectory() / "pdf";
        std::filesystem::create_directories(dir);
        page.grab().save(QString::fromStdString((dir / (std::string(look.name) + ".png")).string()));
        // The card keeps its 128 × 112, in the middle of the page.
        EXPECT_EQ(panel->size(), QSize(128, 112));
        EXPECT_GT(loading->width(), 600);
        EXPECT_LE((panel->geometry().center() - loading->rect().center()).manhattanLength(), 1)
            << panel->geometry().x() << "," << panel->geometry().y() << " in " << loading->width() << "x" << loading->height();
        // The document arrives later, on the main thread, and replaces the loading state.
        page.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isLoading(); }, 30000));
        EXPECT_EQ(page.documentView()->pageCount(), 40);
        EXPECT_FALSE(loading->isVisibleTo(&page));
        EXPECT_EQ(harness.shell().detailPDFPageCount(), 40);
        EXPECT_EQ(page.findChild<QLabel*>("pdf.pageLabel")->text(), "1 / 40");
        page.hide();
        QThreadPool::globalInstance()->waitForDone();
    }
}

// A sidebar that comes back shown while the file is still read has the spinner in the pages' place until
// the pages are there; a hidden sidebar keeps the pages' place whatever list is chosen.
TEST(PDFReadingPage, ASidebarShownBeforeThePagesArriveWaitsWithASpinner) {
    struct Row {
        const char* name;
        PDFReaderSidebarState state;
        const char* whileReading;
        const char* afterwards;
    };
    const Row rows[] = {
        {"pages", {true, std::nullopt, false}, "preview.pdf.reading-assistant.progress", "preview.pdf.thumbnails"},
        {"hidden notes", {false, std::nullopt, true}, "preview.pdf.reading-assistant.progress", "preview.pdf.thumbnails"},
        {"highlights", {true, PDFMarkupTool::highlight, false}, "preview.pdf.reading-assistant.list",
         "preview.pdf.reading-assistant.list"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::UiHarness harness;
        const auto file = harness.root() / "Forty pages.pdf";
        pdf::test::writeTextPDF(file, 40);
        makeActivePDF(harness.shell());
        harness.shell().pdfReaderSidebars = std::map<std::string, PDFReaderSidebarState>{{"item-1", row.state}};
        PDFReadingPage page(harness.shell(), file, "item-1");
        page.resize(1100, 760);
        ASSERT_TRUE(page.isLoading());
        // The body holds the thumbnails, the list of a kind and the spinner, one at a time.
        auto* thumbnails = page.findChild<QListWidget*>("preview.pdf.thumbnails");
        ASSERT_NE(thumbnails, nullptr);
        auto* body = qobject_cast<QStackedWidget*>(thumbnails->parentWidget());
        ASSERT_NE(body, nullptr);
        const auto shown = [&] { return body->currentWidget() ? body->currentWidget()->objectName().toStdString() : std::string(); };
        EXPECT_EQ(shown(), row.whileReading);
        page.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isLoading(); }, 30000));
        EXPECT_EQ(shown(), row.afterwards);
        if (row.state.isVisible && !row.state.tool) EXPECT_EQ(page.findChild<QListWidget*>(row.afterwards)->count(), 40);
        page.hide();
        QThreadPool::globalInstance()->waitForDone();
    }
}

TEST(PDFReadingPage, APageGoneOrAskedForAnotherFileWhileReadingDropsTheOlderDocument) {
    test::UiHarness harness;
    const auto longer = harness.root() / "Longer.pdf";
    const auto shorter = harness.root() / "Shorter.pdf";
    pdf::test::writeTextPDF(longer, 60);
    pdf::test::writeTextPDF(shorter, 2);
    // Closed before the worker is done: the read's result comes back to nothing.
    for (int i = 0; i < 3; ++i) {
        auto page = std::make_unique<PDFReadingPage>(harness.shell(), longer, "item-1");
        EXPECT_TRUE(page->isLoading());
        page.reset();
    }
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_FALSE(harness.shell().detailPDFPageCount().has_value());
    // A newer open supersedes an older one still being read, whichever finishes first.
    PDFDocumentView view;
    int opened = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(&view, &PDFDocumentView::fileOpened, &listener, [&](bool ok) {
        EXPECT_TRUE(ok);
        ++opened;
    });
    view.openFileInBackground(QString::fromStdString(longer.string()));
    view.openFileInBackground(QString::fromStdString(shorter.string()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.isLoading(); }, 30000));
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(view.pageCount(), 2);
    EXPECT_EQ(view.filePath(), QString::fromStdString(shorter.string()));
    // A file opened at once meanwhile wins over the read still under way.
    view.openFileInBackground(QString::fromStdString(longer.string()));
    ASSERT_TRUE(view.openFile(QString::fromStdString(shorter.string())));
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_FALSE(view.isLoading());
    EXPECT_EQ(view.pageCount(), 2);
    EXPECT_EQ(opened, 1);
}

// A page opens fitted to the window whatever zoom the shell read for the document; the shell keeps that zoom.
TEST(PDFReadingPage, APageOpensFittedToTheWindowWhateverZoomWasStored) {
    struct Case {
        const char* name;
        std::optional<double> stored;  // what the shell read for the item
        bool active;                   // the page is the active item's
    };
    for (const Case& c : {Case{"nothing stored", std::nullopt, true}, Case{"a zoom chosen before", 1.75, true},
                          Case{"beyond the largest", 4.8, true}, Case{"below the smallest", 0.3, true},
                          Case{"another item's page", 1.75, false}}) {
        PageFixture f;
        auto& shell = f.harness.shell();
        makeActivePDF(shell);
        if (!c.active) shell.activeItem.modify([](std::optional<VaultItem>& item) { item->id = "item-2"; });
        shell.detailPDFScaleFactor = c.stored;
        ASSERT_TRUE(f.reopen()) << c.name;
        f.waitForPages();
        const double zoom = f.page->fittedZoom();
        EXPECT_NEAR(f.page->documentView()->scaleFactor(), zoom, 1e-6) << c.name;
        EXPECT_TRUE(f.page->fitsWindow()) << c.name;
        EXPECT_EQ(f.page->findChild<ZoomMenuButton*>("pdf.zoom")->text(), zoomPercentTitle(zoom)) << c.name;
        EXPECT_EQ(shell.detailPDFScaleFactor(), c.stored) << c.name;
    }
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
        view->setSelection(pdf::test::select(*view->document(), 0, "five dozen"));
        view->applyMarkup(pdf::PDFMarkupTool::strikeOut, pdf::PDFMarkupColor::pink, false);
        view->setSelection(pdf::test::select(*view->document(), 0, "world"));
        view->applyMarkup(pdf::PDFMarkupTool::underline, pdf::PDFMarkupColor::green, false);
        view->setSelection({});
        f.page->documentView()->notes().addNote(pdf::PDFMarkupColor::yellow, std::nullopt);
        QTest::keyClicks(f.page->documentView()->notes().panel()->textView(), "A note on the first page");
        f.page->documentView()->notes().closeEditor();
        f.showSidebar(PDFMarkupTool::highlight);
        auto* list = f.page->findChild<QListWidget*>("preview.pdf.annotations");
        ASSERT_EQ(list->count(), 1);
        EXPECT_EQ(list->item(0)->text(), "quick brown");
        EXPECT_TRUE(list->isVisible());
        f.waitForPages();
        const auto dir = test::UiHarness::artifactsDirectory() / "pdf";
        std::filesystem::create_directories(dir);
        f.page->grab().save(QString::fromStdString((dir / (std::string(shot.name) + ".png")).string()));
        // The bottom bar: the chrome colour with a separator line along its top, the page count in the
        // secondary text colour.
        {
            auto* bar = f.page->findChild<QWidget*>("pdf.bottomBar");
            ASSERT_NE(bar, nullptr);
            const QImage picture = bar->grab().toImage();
            const int middle = picture.width() / 2;
            EXPECT_LE(colourDistance(picture.pixelColor(middle, 0), overChrome(palette::separatorColor())), 2) << shot.name;
            EXPECT_EQ(picture.pixelColor(middle, picture.height() / 2).rgb(), palette::themeChromeColor().rgb()) << shot.name;
            auto* label = f.page->findChild<QLabel*>("pdf.pageLabel");
            label->grab();
            EXPECT_EQ(label->palette().color(QPalette::WindowText).rgb(), palette::secondaryText().rgb()) << shot.name;
        }
        f.showSidebar(std::nullopt, true);
        f.page->grab().save(QString::fromStdString((dir / (std::string(shot.name) + "-notes.png")).string()));
        // The underline list: a straight and a wavy entry, drawn like their marks.
        view->setSelection(pdf::test::select(*view->document(), 0, "liquor jugs"));
        view->applyMarkup(pdf::PDFMarkupTool::underline, pdf::PDFMarkupColor::purple, false);
        view->setMarkupPreferences({pdf::PDFMarkupColor::blue, pdf::PDFMarkupColor::black, pdf::PDFMarkupColor::black,
                                    pdf::PDFUnderlineStyle::squiggly});
        view->setSelection(pdf::test::select(*view->document(), 0, "Pack my box"));
        view->applyMarkup(pdf::PDFMarkupTool::underline, pdf::PDFMarkupColor::cyan, false);
        view->setSelection({});
        f.showSidebar(PDFMarkupTool::underline);
        ASSERT_EQ(f.page->indexEntries().size(), 4u);
        std::map<QString, pdf::PDFUnderlineStyle> styles;
        for (const auto& entry : f.page->indexEntries()) styles[entry.snippet] = entry.underlineStyle;
        EXPECT_EQ(styles["Pack my box"], pdf::PDFUnderlineStyle::squiggly);
        EXPECT_EQ(styles["liquor jugs"], pdf::PDFUnderlineStyle::straight);
        f.page->grab().save(QString::fromStdString((dir / (std::string(shot.name) + "-underlines.png")).string()));
        f.showSidebar();
        auto* thumbnails = f.page->findChild<QListWidget*>("preview.pdf.thumbnails");
        EXPECT_TRUE(QTest::qWaitFor([&] { return !thumbnails->item(1)->data(Qt::UserRole + 3).value<QImage>().isNull(); }, 30000));
        f.page->grab().save(QString::fromStdString((dir / (std::string(shot.name) + "-thumbnails.png")).string()));
        // A sticky note's editor, open for editing beside the note (the page's markup was added after it).
        const auto& onPage = f.page->documentView()->document()->page(0).annotations;
        const auto note = std::find_if(onPage.begin(), onPage.end(), [](const auto& a) { return pdf::isTextAnnotation(*a); });
        ASSERT_NE(note, onPage.end());
        f.page->documentView()->notes().activate(*note);
        QApplication::processEvents();
        auto* panel = f.page->documentView()->notes().panel();
        ASSERT_NE(panel, nullptr);
        panel->grab().save(QString::fromStdString((dir / (std::string(shot.name) + "-note-editor.png")).string()));
        f.page->documentView()->notes().closeEditor();
        // Leave the fixture's file as it was written by the queue before the folder goes.
        bool done = false;
        pdf::PDFMarkupPersistence::shared().flushPendingSaves([&](bool, QStringList) { done = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
    }
    PageFixture failed({}, false);
    failed.page->grab().save(QString::fromStdString((test::UiHarness::artifactsDirectory() / "pdf" / "reading-page-not-a-pdf.png").string()));
}

// A markup save failure raises the shell's flag and the alert follows the flag: a page made again before the
// alert was answered shows it, answering it lowers the flag, and the shell lowering it closes the alert.
TEST(PDFReadingPage, TheSaveFailureAlertFollowsTheShellsFlag) {
    PageFixture f;
    auto& shell = f.harness.shell();
    ASSERT_TRUE(f.reopen(true));
    const auto alert = [&] { return f.page->findChild<QMessageBox*>("pdf.saveError"); };
    const auto shown = [&] { return QTest::qWaitFor([&] { return alert() && alert()->isVisible(); }, 5000); };
    emit f.page->documentView()->markupSaveFailed();
    EXPECT_TRUE(shell.isPDFMarkupSaveErrorPresented());
    ASSERT_TRUE(shown());
    ASSERT_TRUE(f.reopen(true));
    ASSERT_TRUE(shown());
    const auto tr = [](const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); };
    EXPECT_EQ(alert()->text(), tr("Unable to Save PDF Markup"));
    EXPECT_EQ(alert()->informativeText(),
              tr("Tessaril could not save this annotation. The PDF may be read-only, encrypted, or otherwise protected."));
    ASSERT_EQ(alert()->buttons().size(), 1);
    alert()->buttons().front()->click();
    EXPECT_FALSE(shell.isPDFMarkupSaveErrorPresented());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !alert(); }, 5000));
    emit f.page->documentView()->markupSaveFailed();
    ASSERT_TRUE(shown());
    shell.isPDFMarkupSaveErrorPresented = false;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !alert() || !alert()->isVisible(); }, 5000));
}

// The interface language is switched while the page stands: the sidebar's words, the thumbnails' spoken
// labels and the note control's tooltips and names are given again in the new language.
TEST(PDFReadingPage, TheSidebarAndTheNoteControlFollowALanguageSwitch) {
    PageFixture f;
    f.harness.setLanguage("zh-Hans-CN");
    ASSERT_TRUE(f.reopen());
    f.waitForPages();
    f.showSidebar();
    auto* thumbnails = f.page->findChild<QListWidget*>("preview.pdf.thumbnails");
    auto* title = f.page->findChild<QLabel*>("preview.pdf.reading-assistant.title");
    auto* mode = f.page->findChild<QWidget*>("preview.pdf.reading-assistant.mode");
    auto* add = f.page->findChild<QWidget*>("preview.pdf.note.add");
    auto* menu = f.page->findChild<QWidget*>("preview.pdf.note.menu");
    ASSERT_TRUE(thumbnails && title && mode && add && menu);
    const auto switchTo = [&](const char* language) {
        f.harness.setLanguage(language);
        QEvent change(QEvent::LanguageChange);
        QApplication::sendEvent(f.page.get(), &change);
    };
    const auto in = [](const char* key, const char* code) { return QString::fromStdString(L10n::localizedString(key, code)); };
    EXPECT_EQ(thumbnails->item(1)->data(Qt::AccessibleTextRole).toString(), in("detail.pageNumber", "zh-Hans").replace("{0}", "2"));
    EXPECT_EQ(attachedTooltip(add), in("便签", "zh-Hans"));
    struct Case {
        const char* language;
        const char* code;
    };
    for (const Case& c : {Case{"en-US", "en"}, Case{"zh-Hans-CN", "zh-Hans"}, Case{"en-US", "en"}}) {
        SCOPED_TRACE(c.language);
        f.showSidebar();
        switchTo(c.language);
        EXPECT_EQ(title->text(), in("页面", c.code));
        EXPECT_EQ(thumbnails->item(1)->data(Qt::AccessibleTextRole).toString(), in("detail.pageNumber", c.code).replace("{0}", "2"));
        EXPECT_EQ(mode->accessibleName(), in("阅读辅助栏视图", c.code));
        EXPECT_EQ(add->accessibleName(), in("便签", c.code));
        EXPECT_EQ(attachedTooltip(add), in("便签", c.code));
        EXPECT_EQ(menu->accessibleName(), in("选择便笺颜色", c.code));
        EXPECT_EQ(attachedTooltip(menu), in("选择便笺颜色", c.code));
        f.showSidebar(PDFMarkupTool::strikeOut);
        EXPECT_EQ(f.page->findChild<QLabel*>("preview.pdf.annotations.empty")->text(), in("没有此类标注", c.code));
        const auto dir = test::UiHarness::artifactsDirectory() / "pdf";
        std::filesystem::create_directories(dir);
        f.page->grab().save(QString::fromStdString((dir / ("language-switch-" + std::string(c.code) + ".png")).string()));
    }
    EXPECT_NE(in("没有此类标注", "en"), in("没有此类标注", "zh-Hans"));
}

// The note control on its own: a stored colour outside 0 … 6 (or none) is blue for the menu's toggle and the
// next note; nothing is offered without a loaded PDF; a button outside a shown window gives no source point,
// so the note is placed without a flight; choosing the colour that is on asks again.
TEST(PDFNoteToolbarControl, ColourFallbackEnablingAndTheSourcePoint) {
    test::UiHarness harness;
    makeActivePDF(harness.shell());
    PDFNoteToolbarControl control(harness.shell());
    EXPECT_FALSE(control.addButton()->isEnabled());
    EXPECT_FALSE(control.menuButton()->isEnabled());
    harness.shell().setDetailPDFPageCount("item-1", 3);
    EXPECT_TRUE(control.addButton()->isEnabled());
    EXPECT_TRUE(control.menuButton()->isEnabled());
    const auto checkedColours = [&] {
        emit control.menuButton()->menu()->aboutToShow();
        QStringList on;
        for (QAction* action : control.menuButton()->menu()->actions())
            if (action->isChecked()) on << action->objectName();
        return on;
    };
    struct Case {
        std::optional<double> stored;
        pdf::PDFMarkupColor expected;
    };
    for (const Case& c : {Case{9, pdf::PDFMarkupColor::blue}, Case{std::nullopt, pdf::PDFMarkupColor::blue},
                          Case{-1, pdf::PDFMarkupColor::blue}, Case{6, pdf::PDFMarkupColor::black},
                          Case{4, pdf::PDFMarkupColor::purple}}) {
        SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : std::string("missing"));
        if (c.stored) {
            platform::SettingsStore::standard()->set("pdfNoteColor", *c.stored);
        } else {
            platform::SettingsStore::standard()->remove("pdfNoteColor");
        }
        EXPECT_EQ(currentPDFNoteColor(), c.expected);
        // Black is not offered in the menu: then no toggle is on.
        const QStringList on = c.expected == pdf::PDFMarkupColor::black
                                   ? QStringList{}
                                   : QStringList{"preview.pdf.note.color." + QString::number(pdf::rawValue(c.expected))};
        EXPECT_EQ(checkedColours(), on);
        control.addButton()->click();
        ASSERT_TRUE(harness.shell().pdfNoteActionRequest());
        EXPECT_EQ(harness.shell().pdfNoteActionRequest()->color, c.expected);
        EXPECT_TRUE(harness.shell().pdfNoteActionRequest()->addsNote);
        EXPECT_FALSE(harness.shell().pdfNoteActionRequest()->sourceScreenPoint);  // not in a shown window
    }
    // Shown, the note flies from the button's centre.
    control.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&control));
    control.addButton()->click();
    const QPointF centre = control.addButton()->mapToGlobal(QPointF(15, 14));
    ASSERT_TRUE(harness.shell().pdfNoteActionRequest()->sourceScreenPoint);
    EXPECT_NEAR(harness.shell().pdfNoteActionRequest()->sourceScreenPoint->first, centre.x(), 1);
    EXPECT_NEAR(harness.shell().pdfNoteActionRequest()->sourceScreenPoint->second, centre.y(), 1);
    // The colour that is on, chosen again, asks again (a recolour of an open editor) with a new request.
    const std::string before = harness.shell().pdfNoteActionRequest()->id;
    emit control.menuButton()->menu()->aboutToShow();
    control.menuButton()->menu()->findChild<QAction*>("preview.pdf.note.color.4")->trigger();
    ASSERT_TRUE(harness.shell().pdfNoteActionRequest());
    EXPECT_NE(harness.shell().pdfNoteActionRequest()->id, before);
    EXPECT_EQ(harness.shell().pdfNoteActionRequest()->color, pdf::PDFMarkupColor::purple);
    EXPECT_FALSE(harness.shell().pdfNoteActionRequest()->addsNote);
    EXPECT_EQ(currentPDFNoteColor(), pdf::PDFMarkupColor::purple);
    platform::SettingsStore::standard()->remove("pdfNoteColor");
}

TEST(PDFReadingPage, TheToolbarRowAddsANoteThroughTheShell) {
    PageFixture f;
    f.waitForPages();
    VaultItem item;
    item.id = "item-1";
    item.itemKind = "file";
    item.fileExtension = "pdf";
    f.harness.shell().activeItem = item;
    ASSERT_NE(f.page->findChild<QWidget*>("pdf.annotationToolbar"), nullptr);
    auto* add = f.page->findChild<QAbstractButton*>("preview.pdf.note.add");
    ASSERT_NE(add, nullptr);
    EXPECT_TRUE(add->isEnabled());
    EXPECT_TRUE(f.page->findChild<QWidget*>("preview.pdf.note.menu")->isEnabled());
    EXPECT_EQ(add->cursor().shape(), Qt::ArrowCursor);  // a plain button, as the rest of the top bar
    QTest::mouseClick(add, Qt::LeftButton);
    auto& notes = f.page->documentView()->notes();
    // The note flies from the button, then its editor opens for editing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return notes.isEditing(); }, 10000));
    ASSERT_TRUE(notes.selectedNote());
    EXPECT_EQ(pdf::nearestMarkupColor(*notes.selectedNote()->color), pdf::PDFMarkupColor::blue);  // nothing chosen yet
    QTest::keyClicks(notes.panel()->textView(), "typed");
    notes.closeEditor();
    EXPECT_EQ(f.harness.shell().pdfAnnotationInventory().count(PDFAnnotationCategory::note), 1);
    // The colour menu recolours the open note and becomes the colour of the next one.
    notes.activate(f.page->documentView()->document()->page(0).annotations.back());
    auto* menuButton = f.page->findChild<QToolButton*>("preview.pdf.note.menu");
    emit menuButton->menu()->aboutToShow();
    menuButton->menu()->findChild<QAction*>("preview.pdf.note.color.1")->trigger();
    EXPECT_EQ(pdf::nearestMarkupColor(*notes.selectedNote()->color), pdf::PDFMarkupColor::green);
    EXPECT_EQ(currentPDFNoteColor(), pdf::PDFMarkupColor::green);
    notes.closeEditor();
    f.flushSaves();
    const auto saved = pdf::test::fileAnnotations(QString::fromStdString(f.file.string()));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].contents, "typed");
    EXPECT_EQ(pdf::nearestMarkupColor(*saved[0].color), pdf::PDFMarkupColor::green);
    // A colour chosen in a note's own menu becomes the toolbar's colour, and its glyph is redrawn at once.
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++paints;
            return false;
        }
    } counter;
    ASSERT_TRUE(add->isVisible());
    QApplication::processEvents();
    add->installEventFilter(&counter);
    const auto note = f.page->documentView()->document()->page(0).annotations.back();
    std::unique_ptr<QMenu> noteMenu(notes.noteMenu(note, f.page->documentView()));
    noteMenu->findChild<QAction*>("pdf.note.menu.3")->trigger();
    EXPECT_EQ(currentPDFNoteColor(), pdf::PDFMarkupColor::pink);
    EXPECT_TRUE(QTest::qWaitFor([&] { return counter.paints > 0; }, 10'000));
    add->removeEventFilter(&counter);
    {
        // The glyph in the new colour, enlarged to look at.
        const auto dir = test::UiHarness::artifactsDirectory() / "pdf";
        std::filesystem::create_directories(dir);
        const QImage control = add->parentWidget()->grab().toImage();
        control.scaled(control.size() * 4).save(QString::fromStdString((dir / "note-toolbar-control.png").string()));
    }
    f.flushSaves();
}

TEST(PDFReadingPage, AMarkupRequestMarksTheSelectionOrSwitchesMarkupModeWithoutOne) {
    PageFixture f;
    f.waitForPages();
    auto& shell = f.harness.shell();
    auto* view = f.page->documentView();
    QSignalSpy changed(view, &PDFDocumentView::markupChanged);
    // With text selected: marked, the selection goes, one change.
    view->setSelection(pdf::test::select(*view->document(), 0, "quick"));
    shell.requestPDFMarkupAction(pdf::PDFMarkupTool::highlight);
    test::UiHarness::settle();
    EXPECT_TRUE(view->selection().empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() > 0; }, 5000));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(view->document()->page(0).annotations.size(), 1u);
    EXPECT_TRUE(shell.activePDFMarkupTools().empty());
    // Without a selection the request switches highlight markup mode on instead.
    shell.requestPDFMarkupAction(pdf::PDFMarkupTool::highlight);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.activePDFMarkupTools().count(pdf::PDFMarkupTool::highlight) > 0; }, 5000));
    EXPECT_EQ(view->document()->page(0).annotations.size(), 1u);
    EXPECT_EQ(changed.count(), 1);
    f.flushSaves();
}

TEST(PDFReadingPage, AMarkupRequestIsActedOnOncePerId) {
    PageFixture f;
    f.waitForPages();
    auto& shell = f.harness.shell();
    auto* view = f.page->documentView();
    view->setSelection(pdf::test::select(*view->document(), 0, "quick"));
    shell.requestPDFMarkupAction(pdf::PDFMarkupTool::highlight);
    test::UiHarness::settle();
    ASSERT_EQ(view->document()->page(0).annotations.size(), 1u);
    ASSERT_TRUE(shell.pdfMarkupActionRequest());
    const auto first = *shell.pdfMarkupActionRequest();
    const struct {
        const char* name;
        const char* words;
        bool freshID;  // else the very same request published again
        size_t annotations;
    } rows[] = {
        {"same id", "lazy", false, 1},
        {"only the id differs", "jugs", true, 2},
    };
    for (const auto& row : rows) {
        view->setSelection(pdf::test::select(*view->document(), 0, row.words));
        auto again = first;
        if (row.freshID) again.id += "-again";
        shell.pdfMarkupActionRequest = again;
        test::UiHarness::settle();
        EXPECT_EQ(view->document()->page(0).annotations.size(), row.annotations) << row.name;
        EXPECT_EQ(view->selection().empty(), row.freshID) << row.name << ": the selection goes only when marked";
        EXPECT_TRUE(shell.activePDFMarkupTools().empty()) << row.name;
    }
    f.flushSaves();
}

TEST(PDFReadingPage, TheAnnotationListIsInReadingOrderAndMovesTheView) {
    PageFixture f;
    f.waitForPages();
    auto* view = f.page->documentView();
    for (const char* phrase : {"lazy", "quick", "jugs"}) {
        view->setSelection(pdf::test::select(*view->document(), 0, phrase));
        ASSERT_TRUE(view->applyMarkup(pdf::PDFMarkupTool::highlight, pdf::PDFMarkupColor::yellow, false));
    }
    // One highlight across the line break: its snippet is one line with single spaces.
    pdf::PDFSelection across = pdf::test::select(*view->document(), 1, "dog");
    const auto& text = view->document()->text(1);
    across[0].ranges[0].length = static_cast<int>(text.text().indexOf("Pack") + 4 - across[0].ranges[0].location);
    view->setSelection(across);
    ASSERT_TRUE(view->applyMarkup(pdf::PDFMarkupTool::highlight, pdf::PDFMarkupColor::green, false));
    view->setSelection({});
    f.showSidebar(PDFMarkupTool::highlight);
    std::vector<QString> snippets;
    for (const auto& entry : f.page->indexEntries()) snippets.push_back(entry.snippet);
    EXPECT_EQ(snippets, (std::vector<QString>{"quick", "lazy", "jugs", "dog Pack"}));
    auto* list = f.page->findChild<QListWidget*>("preview.pdf.annotations");
    ASSERT_EQ(list->count(), 4);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(3)).center());
    EXPECT_EQ(view->currentPageIndex(), 1);
    ASSERT_EQ(view->selection().size(), 1u);
    EXPECT_EQ(view->selection()[0].pageIndex, 1);
    // Notes: an empty note has its placeholder; choosing it opens its editor.
    view->goToPage(2);
    view->notes().addNote(pdf::PDFMarkupColor::purple, std::nullopt);
    view->notes().closeEditor();
    f.showSidebar(std::nullopt, true);
    ASSERT_EQ(f.page->indexEntries().size(), 1u);
    EXPECT_EQ(f.page->indexEntries()[0].snippet, QString::fromStdString(L10n::localizedString("空白便笺", L10n::currentLanguageCode())));
    view->goToPage(0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
    EXPECT_TRUE(view->notes().isEditing());
    view->notes().closeEditor();
    f.flushSaves();
}

// Only choosing an entry selects its row: keys, a press that leaves its row and modifier clicks leave the
// chosen row selected and choose nothing, and a reload keeps the choice.
TEST(PDFReadingPage, TheAnnotationListSelectsOnlyTheChosenEntry) {
    PageFixture f;
    f.waitForPages();
    auto* view = f.page->documentView();
    for (const char* phrase : {"quick", "lazy", "jugs"}) {
        view->setSelection(pdf::test::select(*view->document(), 0, phrase));
        ASSERT_TRUE(view->applyMarkup(pdf::PDFMarkupTool::highlight, pdf::PDFMarkupColor::yellow, false));
    }
    view->setSelection({});
    f.showSidebar(PDFMarkupTool::highlight);
    auto* list = f.page->findChild<QListWidget*>("preview.pdf.annotations");
    ASSERT_EQ(list->count(), 3);
    const auto selectedRows = [&] {
        std::vector<int> rows;
        for (QListWidgetItem* item : list->selectedItems()) rows.push_back(list->row(item));
        return rows;
    };
    const auto rowCentre = [&](int row) { return list->visualItemRect(list->item(row)).center(); };
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowCentre(0));
    ASSERT_EQ(selectedRows(), std::vector<int>{0});
    ASSERT_FALSE(view->selection().empty()) << "choosing an entry marks its text in the view";
    view->setSelection({});
    list->setFocus();
    for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Up, Qt::Key_End, Qt::Key_Home, Qt::Key_PageDown}) {
        QTest::keyClick(list, key);
        EXPECT_EQ(selectedRows(), std::vector<int>{0}) << key;
        EXPECT_TRUE(view->selection().empty()) << key;
    }
    QTest::keyClick(list, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(list, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(selectedRows(), std::vector<int>{0});
    EXPECT_TRUE(view->selection().empty());
    const auto dir = test::UiHarness::artifactsDirectory() / "pdf";
    std::filesystem::create_directories(dir);
    list->grab().save(QString::fromStdString((dir / "annotation-list-after-keys.png").string()));
    // A press that leaves its row before the release.
    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, rowCentre(1));
    QTest::mouseMove(list->viewport(), rowCentre(2));
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, QPoint(rowCentre(2).x(), list->viewport()->height() + 40));
    EXPECT_EQ(selectedRows(), std::vector<int>{0});
    EXPECT_TRUE(view->selection().empty());
    // A control-click on the chosen row chooses it again; it stays selected.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, rowCentre(0));
    EXPECT_EQ(selectedRows(), std::vector<int>{0});
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowCentre(2));
    EXPECT_EQ(selectedRows(), std::vector<int>{2});
    const QString chosen = list->item(2)->text();
    // More markup reloads the list; the chosen entry keeps its selection.
    view->setSelection(pdf::test::select(*view->document(), 1, "dog"));
    ASSERT_TRUE(view->applyMarkup(pdf::PDFMarkupTool::highlight, pdf::PDFMarkupColor::green, false));
    view->setSelection({});
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->count() == 4 && !f.page->isLoadingIndex(); }, 5000));
    ASSERT_EQ(list->selectedItems().size(), 1);
    EXPECT_EQ(list->selectedItems()[0]->text(), chosen);
    // A revision that deletes the chosen annotation leaves no row chosen, and a new annotation made in its place
    // is not chosen either; deleting another one keeps the choice.
    const struct {
        const char* choose;
        pdf::PDFMarkupColor cleared;
        const char* kept;  // the row still chosen after the deletion, if any
    } revisions[] = {
        {"dog", pdf::PDFMarkupColor::green, nullptr},
        {"quick", pdf::PDFMarkupColor::green, "quick"},
    };
    for (const auto& r : revisions) {
        SCOPED_TRACE(r.choose);
        if (list->count() == 3) {
            view->setSelection(pdf::test::select(*view->document(), 1, "dog"));
            ASSERT_TRUE(view->applyMarkup(pdf::PDFMarkupTool::highlight, pdf::PDFMarkupColor::green, false));
            view->setSelection({});
            ASSERT_TRUE(QTest::qWaitFor([&] { return list->count() == 4 && !f.page->isLoadingIndex(); }, 5000));
        }
        const auto rows = list->findItems(QString::fromUtf8(r.choose), Qt::MatchStartsWith);
        ASSERT_EQ(rows.size(), 1);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(rows[0]).center());
        ASSERT_EQ(selectedRows(), std::vector<int>{list->row(rows[0])});
        ASSERT_EQ(view->clearMarkup(pdf::PDFAnnotationCategory::highlight, r.cleared), 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->count() == 3 && !f.page->isLoadingIndex(); }, 5000));
        if (r.kept) {
            ASSERT_EQ(list->selectedItems().size(), 1);
            EXPECT_EQ(list->selectedItems()[0]->text(), QString::fromUtf8(r.kept));
            continue;
        }
        EXPECT_TRUE(list->selectedItems().empty());
        view->setSelection(pdf::test::select(*view->document(), 1, "dog"));
        ASSERT_TRUE(view->applyMarkup(pdf::PDFMarkupTool::highlight, pdf::PDFMarkupColor::green, false));
        view->setSelection({});
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->count() == 4 && !f.page->isLoadingIndex(); }, 5000));
        EXPECT_TRUE(list->selectedItems().empty());
        ASSERT_EQ(view->clearMarkup(pdf::PDFAnnotationCategory::highlight, pdf::PDFMarkupColor::green), 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return list->count() == 3 && !f.page->isLoadingIndex(); }, 5000));
    }
    f.flushSaves();
}

// A click on a thumbnail moves the view there and gives the list the keyboard: up and down then step a page
// (not past either end), the other keys choose nothing.
TEST(PDFReadingPage, ThumbnailClicksAndTheUpAndDownKeysChooseAPage) {
    PageFixture f;
    f.waitForPages();
    f.showSidebar();
    auto* view = f.page->documentView();
    auto* thumbnails = f.page->findChild<QListWidget*>("preview.pdf.thumbnails");
    QTest::mouseClick(thumbnails->viewport(), Qt::LeftButton, {}, thumbnails->visualItemRect(thumbnails->item(1)).center());
    EXPECT_EQ(view->currentPageIndex(), 1);
    EXPECT_TRUE(thumbnails->hasFocus());
    struct Step {
        Qt::Key key;
        int page;
    };
    for (const Step& step : {Step{Qt::Key_Down, 2}, Step{Qt::Key_Down, 2}, Step{Qt::Key_Right, 2}, Step{Qt::Key_Home, 2},
                             Step{Qt::Key_Up, 1}, Step{Qt::Key_Left, 1}, Step{Qt::Key_End, 1}, Step{Qt::Key_PageDown, 1},
                             Step{Qt::Key_Up, 0}, Step{Qt::Key_Up, 0}}) {
        QTest::keyClick(thumbnails, step.key);
        EXPECT_EQ(view->currentPageIndex(), step.page) << step.key;
        EXPECT_EQ(thumbnails->currentRow(), step.page) << step.key;
    }
    // A click on the current page's thumbnail takes the view back to the page's top.
    const int top = view->verticalScrollBar()->value();
    view->verticalScrollBar()->setValue(top + 60);
    ASSERT_EQ(view->currentPageIndex(), 0);
    QTest::mouseClick(thumbnails->viewport(), Qt::LeftButton, {}, thumbnails->visualItemRect(thumbnails->item(0)).center());
    EXPECT_EQ(view->verticalScrollBar()->value(), top);
    // A press that leaves its row before the release chooses nothing, and the mark stays on the view's page.
    const QPoint second = thumbnails->visualItemRect(thumbnails->item(1)).center();
    QTest::mousePress(thumbnails->viewport(), Qt::LeftButton, {}, second);
    QTest::mouseRelease(thumbnails->viewport(), Qt::LeftButton, {}, QPoint(second.x(), thumbnails->viewport()->height() + 40));
    QTest::qWait(0);
    EXPECT_EQ(view->currentPageIndex(), 0);
    EXPECT_EQ(thumbnails->currentRow(), 0);
}

// The thumbnail column keeps the current page's row marked and in the middle as the reader moves, at once (no
// animation); while the sidebar is hidden, scrolling its list is forgotten, and showing it again opens it at the
// page the reader is on.
TEST(PDFReadingPage, TheThumbnailColumnFollowsThePageAndOpensAtIt) {
    PageFixture f;
    pdf::test::writeTextPDF(f.file, 12);
    ASSERT_TRUE(f.reopen());
    f.waitForPages();
    AccessibilityPrefs::shared().setReduceMotion(true);
    f.showSidebar();
    auto* view = f.page->documentView();
    auto* thumbnails = f.page->findChild<QListWidget*>("preview.pdf.thumbnails");
    auto* column = f.page->findChild<QWidget*>("preview.pdf.reading-assistant.column");
    ASSERT_TRUE(thumbnails && column);
    ASSERT_EQ(thumbnails->count(), 12);
    ASSERT_GT(thumbnails->verticalScrollBar()->maximum(), 0);
    // The row's middle lies within a few points of the viewport's middle.
    const auto centred = [&](int row) {
        const int middle = thumbnails->visualItemRect(thumbnails->item(row)).center().y();
        return std::abs(middle - thumbnails->viewport()->height() / 2) <= 2;
    };
    for (const int page : {9, 4}) {
        SCOPED_TRACE(page);
        view->goToPage(page);
        EXPECT_EQ(thumbnails->currentRow(), page);
        EXPECT_TRUE(centred(page)) << thumbnails->visualItemRect(thumbnails->item(page)).center().y();
    }
    const auto setShown = [&](bool shown) {
        f.harness.shell().pdfReaderSidebars = std::map<std::string, PDFReaderSidebarState>{{"item-1", {shown, std::nullopt, false}}};
        ASSERT_TRUE(QTest::qWaitFor([&] { return column->isVisible() == shown; }, 5000));
    };
    setShown(false);
    view->goToPage(6);
    thumbnails->verticalScrollBar()->setValue(thumbnails->verticalScrollBar()->maximum());
    setShown(true);
    EXPECT_EQ(thumbnails->currentRow(), 6);
    EXPECT_TRUE(centred(6)) << thumbnails->visualItemRect(thumbnails->item(6)).center().y();
    AccessibilityPrefs::shared().setReduceMotion(false);
}

// The shell's annotation inventory and the toolbar's markup requests are the active item's: a page of another
// item (the preview window's) reads its file without replacing the inventory and marks nothing on request.
TEST(PDFReadingPage, APageOfAnotherItemLeavesTheInventoryAndTheToolbarsRequestsAlone) {
    PageFixture f;
    f.waitForPages();
    auto& shell = f.harness.shell();
    ASSERT_EQ(shell.pdfAnnotationInventory().itemID, "item-1");
    PDFReadingPage other(shell, f.file, "item-2");
    other.resize(900, 700);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !other.isLoading(); }, 30000));
    EXPECT_EQ(shell.pdfAnnotationInventory().itemID, "item-1");
    auto* view = other.documentView();
    view->setSelection(pdf::test::select(*view->document(), 0, "quick"));
    shell.pdfMarkupActionRequest = PDFMarkupActionRequest{"request-1", PDFMarkupTool::highlight, std::nullopt, true, false};
    QApplication::processEvents();
    EXPECT_FALSE(view->selection().empty());
    EXPECT_TRUE(pdf::annotationIndexEntries(*view->document(), PDFMarkupTool::highlight).empty());
    EXPECT_EQ(shell.pdfAnnotationInventory().itemID, "item-1");
}

TEST(PDFReadingPage, ThumbnailsAreKeptOnDiskAndTheSidebarDragClamps) {
    PageFixture f;
    f.waitForPages();
    f.showSidebar();
    auto* thumbnails = f.page->findChild<QListWidget*>("preview.pdf.thumbnails");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !thumbnails->item(2)->data(Qt::UserRole + 3).value<QImage>().isNull(); }, 30000));
    const QString key = pdf::pdfThumbnailCacheKey(QString::fromStdString(f.file.string()), 0, pdf::PDFThumbnailProvider::kRenderSize);
    const auto file = pdf::pdfThumbnailFileURL(key);
    EXPECT_EQ(file.parent_path(), f.harness.root() / "cache" / "Tessaril" / "PDFThumbnails");
    ASSERT_TRUE(std::filesystem::exists(file));
    // Another provider finds the picture in the file, without rendering.
    pdf::PDFThumbnailProvider fresh;
    EXPECT_FALSE(fresh.cachedImage(key).isNull());

    auto* handle = f.page->findChild<QWidget*>("pdf.sidebarResizeHandle");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(f.harness.shell().pdfReaderSidebarWidth(), 220);
    const QPoint start = handle->rect().center();
    QTest::mousePress(handle, Qt::LeftButton, {}, start);
    for (int dx : {5, 60, 200}) {
        QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(dx, 0)), handle->mapToGlobal(QPointF(start + QPoint(dx, 0))),
                         Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(handle, &move);
    }
    QTest::mouseRelease(handle, Qt::LeftButton, {}, start + QPoint(200, 0));
    EXPECT_EQ(f.harness.shell().pdfReaderSidebarWidth(), 360);
    EXPECT_EQ(f.page->findChild<QWidget*>("preview.pdf.reading-assistant.sidebar")->width(), 360);
    // The pages start right after the sidebar and its 1 px line; the handle lies over the line and takes no
    // room. With the sidebar shut the line is gone but the handle still answers.
    auto* view = f.page->documentView();
    const auto viewLeft = [&] { return view->mapTo(f.page.get(), QPoint(0, 0)).x(); };
    EXPECT_TRUE(QTest::qWaitFor([&] { return viewLeft() == 361; }, 5000)) << viewLeft();
    EXPECT_LE(handle->geometry().left(), 360);
    EXPECT_GE(handle->geometry().right(), 361);
    f.harness.shell().togglePDFReaderSidebar();
    EXPECT_TRUE(QTest::qWaitFor([&] { return viewLeft() == 0; }, 5000)) << viewLeft();
    EXPECT_TRUE(handle->isVisible());
    EXPECT_EQ(f.page->findChild<QWidget*>("pdf.sidebarDivider")->width(), 0);
}

// A drag on the handle moves the width from where it stood when the drag began, within 150 … 360; a
// movement under the drag's 10 px threshold is no drag, and 0.4 px changes nothing.
TEST(PDFReadingPage, TheSidebarDragMovesTheWidthWithinItsBounds) {
    PageFixture f;
    f.waitForPages();
    f.showSidebar();
    auto* handle = f.page->findChild<QWidget*>("pdf.sidebarResizeHandle");
    ASSERT_NE(handle, nullptr);
    const struct {
        const char* name;
        std::vector<double> moves;  // horizontal offsets from the press, in order
        double width;
        double from = 220;
    } rows[] = {
        {"by +200", {5, 60, 200}, 360},
        {"by -100", {-5, -40, -100}, 150},
        {"by -30 and back to -20", {-30, -20}, 200},
        {"by 0.4", {0.2, 0.4}, 220},
        {"by 9, under the threshold", {9}, 220},
        // Past the threshold, a width within half a point of the shown one leaves it as it is.
        {"from 359.7 by +12, held at 360", {12}, 359.7, 359.7},
        {"from 150.4 by -12, held at 150", {-12}, 150.4, 150.4},
        {"from 359.4 by +12, held at 360", {12}, 360, 359.4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        f.harness.shell().pdfReaderSidebarWidth = row.from;
        const QPointF start = QRectF(handle->rect()).center();
        const auto send = [&](QEvent::Type type, double dx, Qt::MouseButton button, Qt::MouseButtons buttons) {
            const QPointF at = start + QPointF(dx, 0);
            QMouseEvent event(type, at, handle->mapToGlobal(at), button, buttons, {});
            QApplication::sendEvent(handle, &event);
        };
        send(QEvent::MouseButtonPress, 0, Qt::LeftButton, Qt::LeftButton);
        for (double dx : row.moves) send(QEvent::MouseMove, dx, Qt::NoButton, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, row.moves.back(), Qt::LeftButton, Qt::NoButton);
        EXPECT_DOUBLE_EQ(f.harness.shell().pdfReaderSidebarWidth(), row.width);
    }
}

TEST(PDFReadingPage, TheReadingPositionIsKeptByPageAndPointAndRestored) {
    PageFixture f;
    f.waitForPages();
    auto& shell = f.harness.shell();
    makeActivePDF(shell);
    auto* view = f.page->documentView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRestoringPosition(); }, 5000));
    view->goToPagePoint(2, QPointF(0, 800));
    // The settled page reaches the shell; closing the page keeps the point where the reader is.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.detailPDFPageIndex() == 2; }, 5000));
    const int scrolled = view->verticalScrollBar()->value();
    shell.documentPositions.erase("item-1");
    f.page.reset();
    ASSERT_EQ(shell.documentPositions.count("item-1"), 1u);
    const auto kept = shell.documentPositions.at("item-1");
    EXPECT_EQ(kept.pdfPageIndex, 2);
    ASSERT_TRUE(kept.pdfPagePoint);
    EXPECT_NEAR(kept.pdfPagePoint->y, 800, 1.5);
    // The page is made again for the same file: it opens at that page and point.
    ASSERT_TRUE(f.reopen());
    EXPECT_EQ(f.page->documentView()->currentPageIndex(), 2);
    EXPECT_NEAR(f.page->documentView()->verticalScrollBar()->value(), scrolled, 2);
    EXPECT_EQ(f.page->findChild<QLabel*>("pdf.pageLabel")->text(), "3 / 3");
}

// Leaving a page before its opening position is confirmed (0.12 s after the document shows) keeps the
// position stored before; once confirmed, leaving stores where the reader is.
TEST(PDFReadingPage, LeavingBeforeTheOpeningPositionIsConfirmedKeepsTheStoredPosition) {
    PageFixture f;
    auto& shell = f.harness.shell();
    ASSERT_TRUE(f.reopen(true));  // the tab keeps the document, so the next page shows it at once
    auto& stored = shell.documentPositions["item-1"];
    stored.pdfPageIndex = 1;
    stored.pdfPagePoint = DocumentReadingPosition::Point{100, 500};
    f.page = std::make_unique<PDFReadingPage>(shell, f.file, "item-1", nullptr, true);
    ASSERT_FALSE(f.page->isLoading());
    ASSERT_TRUE(shell.captureDocumentPosition);
    shell.captureDocumentPosition();
    EXPECT_EQ(shell.documentPositions.at("item-1").pdfPageIndex, 1);
    EXPECT_EQ(shell.documentPositions.at("item-1").pdfPagePoint, (DocumentReadingPosition::Point{100, 500}));
    f.page->resize(1100, 760);
    f.page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.page.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        shell.captureDocumentPosition();
        return shell.documentPositions.at("item-1").pdfPagePoint != DocumentReadingPosition::Point{100, 500};
    }, 5000));
    EXPECT_EQ(shell.documentPositions.at("item-1").pdfPageIndex, 1);
    EXPECT_NEAR(shell.documentPositions.at("item-1").pdfPagePoint->y, 500, 1.5);
}

// A stored point with a coordinate that is not a number is no place to open at: the page opens at its top.
TEST(PDFReadingPage, AStoredPointThatIsNotANumberOpensThePageAtItsTop) {
    PageFixture f;
    auto& shell = f.harness.shell();
    ASSERT_TRUE(f.reopen(true));
    auto& stored = shell.documentPositions["item-1"];
    stored.pdfPageIndex = 1;
    stored.pdfPagePoint = DocumentReadingPosition::Point{std::numeric_limits<double>::quiet_NaN(), 500};
    ASSERT_TRUE(f.reopen(true));
    auto* view = f.page->documentView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isRestoringPosition(); }, 5000));
    ASSERT_EQ(view->currentPageIndex(), 1);
    const int opened = view->verticalScrollBar()->value();
    view->goToPage(1);
    EXPECT_EQ(view->verticalScrollBar()->value(), opened);
}

// A page asked for right after opening, before the reading position is confirmed, is where the view stays.
TEST(PDFReadingPage, ANavigationRightAfterOpeningIsNotUndoneByTheReadingPosition) {
    PageFixture f;
    f.waitForPages();
    auto& shell = f.harness.shell();
    makeActivePDF(shell);
    f.page->documentView()->goToPage(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.detailPDFPageIndex() == 2; }, 5000));
    ASSERT_TRUE(f.reopen());
    ASSERT_EQ(f.page->documentView()->currentPageIndex(), 2);
    shell.navigateToPDFPage(0, false);
    EXPECT_EQ(f.page->documentView()->currentPageIndex(), 0);
    QTest::qWait(300);  // past the opening position's confirmation
    EXPECT_EQ(f.page->documentView()->currentPageIndex(), 0);
    EXPECT_EQ(shell.detailPDFPageIndex(), 0);
}

TEST(PDFReadingPage, ClearingAsksFirstAndEndsMarkupModeBeforeItClears) {
    PageFixture f;
    f.waitForPages();
    auto& shell = f.harness.shell();
    VaultItem item;
    item.id = "item-1";
    item.itemKind = "file";
    item.fileExtension = "pdf";
    shell.activeItem = item;
    auto* view = f.page->documentView();
    for (const char* phrase : {"quick", "lazy"}) {
        view->setSelection(pdf::test::select(*view->document(), 0, phrase));
        ASSERT_TRUE(view->applyMarkup(pdf::PDFMarkupTool::highlight, pdf::PDFMarkupColor::yellow, false));
    }
    view->setSelection({});
    shell.activePDFMarkupTools = std::set<PDFMarkupTool>{PDFMarkupTool::highlight};
    const auto answer = [&](const char* button) {
        shell.requestPDFAnnotationClear(PDFAnnotationCategory::highlight, std::nullopt);
        QMessageBox* box = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] { return (box = f.page->findChild<QMessageBox*>("pdf.clearConfirmation")) && box->isVisible(); }, 5000));
        if (!box) return;
        EXPECT_TRUE(box->informativeText().contains("2")) << box->informativeText().toStdString();
        box->findChild<QAbstractButton*>(button)->click();
        QApplication::processEvents();
    };
    answer("cancel");
    EXPECT_EQ(view->document()->page(0).annotations.size(), 2u);
    EXPECT_EQ(shell.activePDFMarkupTools().size(), 1u);
    // The same request published again asks nothing: a request is acted on once.
    {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(shell.pdfAnnotationClearRequest());
        shell.pdfAnnotationClearRequest = *shell.pdfAnnotationClearRequest();
        test::UiHarness::settle();
        auto* again = f.page->findChild<QMessageBox*>("pdf.clearConfirmation");
        EXPECT_FALSE(again && again->isVisible()) << "the same request asked again";
    }
    // Confirmed only after another item became active: nothing is cleared and markup mode stays.
    {
        shell.requestPDFAnnotationClear(PDFAnnotationCategory::highlight, std::nullopt);
        QMessageBox* box = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (box = f.page->findChild<QMessageBox*>("pdf.clearConfirmation")) && box->isVisible(); }, 5000));
        VaultItem other;
        other.id = "item-2";
        other.itemKind = "file";
        other.fileExtension = "pdf";
        shell.activeItem = other;
        box->findChild<QAbstractButton*>("confirm")->click();
        QApplication::processEvents();
        EXPECT_EQ(view->document()->page(0).annotations.size(), 2u);
        EXPECT_EQ(shell.activePDFMarkupTools().size(), 1u);
        shell.activeItem = item;
        QApplication::processEvents();
    }
    answer("confirm");
    EXPECT_TRUE(shell.activePDFMarkupTools().empty());
    EXPECT_TRUE(view->document()->page(0).annotations.empty());
    EXPECT_EQ(shell.pdfAnnotationInventory().count(PDFAnnotationCategory::highlight), 0);
    f.flushSaves();
    EXPECT_TRUE(pdf::test::fileAnnotations(QString::fromStdString(f.file.string())).empty());
}

// The string table's "%@" / "%ld" template filled in order.
QString filledTemplate(const char* key, const QStringList& values) {
    QString text = pdf::localizedText(key);
    for (const QString& value : values) {
        const qsizetype at = text.indexOf(u'%');
        const qsizetype length = text.mid(at, 3) == u"%ld" ? 3 : 2;
        text.replace(at, length, value);
    }
    return text;
}

// The question names the category, and the colour when one is asked for; the message counts what goes and
// warns on a second line when notes (with their text) would go; a request that would remove nothing asks
// nothing. Each question is cancelled, leaving the marks.
TEST(PDFReadingPage, TheClearQuestionNamesItsScopeWarnsForNotesAndIsNotAskedForNothing) {
    PageFixture f;
    f.waitForPages();
    auto& shell = f.harness.shell();
    auto* view = f.page->documentView();
    view->setSelection(pdf::test::select(*view->document(), 0, "quick"));
    ASSERT_TRUE(view->applyMarkup(pdf::PDFMarkupTool::highlight, pdf::PDFMarkupColor::yellow, false));
    view->setSelection(pdf::test::select(*view->document(), 0, "lazy"));
    ASSERT_TRUE(view->applyMarkup(pdf::PDFMarkupTool::highlight, pdf::PDFMarkupColor::green, false));
    view->setSelection({});
    view->notes().addNote(pdf::PDFMarkupColor::yellow, std::nullopt);
    view->notes().closeEditor();
    const auto annotationCount = [&] { return view->document()->page(0).annotations.size(); };
    const std::size_t before = annotationCount();
    ASSERT_EQ(before, 3u);

    struct Case {
        PDFAnnotationCategory category;
        std::optional<PDFMarkupColor> color;
        int count;  // 0: no question
    };
    const std::vector<Case> cases = {
        {PDFAnnotationCategory::highlight, std::nullopt, 2},
        {PDFAnnotationCategory::highlight, PDFMarkupColor::green, 1},
        {PDFAnnotationCategory::note, std::nullopt, 1},
        {PDFAnnotationCategory::note, PDFMarkupColor::yellow, 1},
        {PDFAnnotationCategory::strikeOut, std::nullopt, 0},
        {PDFAnnotationCategory::highlight, PDFMarkupColor::pink, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.category) * 10 + (c.color ? static_cast<int>(*c.color) : 9));
        shell.requestPDFAnnotationClear(c.category, c.color);
        QPointer<QMessageBox> box;
        const bool asked = QTest::qWaitFor([&] {
            box = f.page->findChild<QMessageBox*>("pdf.clearConfirmation");
            return box && box->isVisible();
        }, c.count > 0 ? 5000 : 300);
        if (c.count == 0) {
            EXPECT_FALSE(asked);
            continue;
        }
        ASSERT_TRUE(asked);
        const QString category = pdf::localizedName(c.category);
        const QString scope = c.color ? filledTemplate("PDF Clear Color Markup", {pdf::localizedName(*c.color), category})
                                      : filledTemplate("PDF Clear All Markup", {category});
        EXPECT_EQ(box->text(), filledTemplate("PDF Clear Question", {scope}));
        QString message = filledTemplate("PDF Clear Confirmation", {QString::number(c.count)});
        if (c.category == PDFAnnotationCategory::note)
            message += u'\n' + pdf::localizedText("PDF Clear Note Contents Warning");
        EXPECT_EQ(box->informativeText(), message);
        box->findChild<QAbstractButton*>("cancel")->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return box.isNull(); }, 5000));
        EXPECT_EQ(annotationCount(), before);
    }
}

// A file whose own highlights still carry a colour of the former palette opens with today's colour, and the
// file is written once, in the background: opening it again writes nothing.
// A file read afresh has its app-made marks of an older palette shown in today's colours and written back once, in
// the background; a document the tab already keeps was prepared when it was read and is shown as it is kept.
TEST(PDFReadingPage, OlderMarkupColoursAreShownAndWrittenInTodaysPaletteOnce) {
    const struct {
        const char* name;
        bool fromTabResources;
    } rows[] = {{"read from the file", false}, {"taken from the tab's resources", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PageFixture f;
        const QString path = QString::fromStdString(f.file.string());
        const QColor old = pdf::lightColor(PDFMarkupColor::yellow);
        pdf::test::editWithQPDF(path, [&](QPDF& pdf) {
            auto page = QPDFPageDocumentHelper(pdf).getAllPages().at(0).getObjectHandle();
            auto annots = QPDFObjectHandle::newArray();
            annots.appendItem(pdf.makeIndirectObject(QPDFObjectHandle::parse(
                QString("<< /Type /Annot /Subtype /Highlight /Rect [ 72 700 200 714 ] /C [ %1 %2 %3 ] /T (%4) >>")
                    .arg(old.redF()).arg(old.greenF()).arg(old.blueF()).arg(pdf::kMarkupAuthor).toStdString())));
            page.replaceKey("/Annots", annots);
        });
        const QColor today = pdf::highlightAnnotationColor(PDFMarkupColor::yellow);
        ASSERT_GT(pdf::colorDistanceSquared(today, old), 1e-4);
        const QByteArray before = pdf::test::sha256(path);
        if (row.fromTabResources) {
            // The tab keeps a document of this very file, in the colours it was read with.
            std::shared_ptr<pdf::PDFMarkupDocument> kept(pdf::PDFMarkupDocument::load(path).release());
            ASSERT_TRUE(kept);
            f.harness.shell().documentTabResources("item-1", f.file)->pdf = ResidentPDF{kept, kept->pageCount()};
        }
        ASSERT_TRUE(f.reopen(row.fromTabResources));
        const auto& shown = f.page->documentView()->document()->page(0).annotations;
        ASSERT_EQ(shown.size(), 1u);
        ASSERT_TRUE(shown[0]->color);
        EXPECT_LT(pdf::colorDistanceSquared(*shown[0]->color, row.fromTabResources ? old : today), 1e-6);
        pdf::PDFMarkupPersistence::shared().waitUntilIdle();
        QApplication::processEvents();
        EXPECT_FALSE(f.harness.shell().isPDFMarkupSaveErrorPresented());
        if (row.fromTabResources) {
            EXPECT_EQ(pdf::test::sha256(path), before);
            continue;
        }
        const auto written = pdf::test::fileAnnotations(path);
        ASSERT_EQ(written.size(), 1u);
        ASSERT_TRUE(written[0].color);
        EXPECT_LT(pdf::colorDistanceSquared(*written[0].color, today), 1e-6);
        const QByteArray once = pdf::test::sha256(path);
        EXPECT_NE(once, before);
        ASSERT_TRUE(f.reopen());
        pdf::PDFMarkupPersistence::shared().waitUntilIdle();
        EXPECT_EQ(pdf::test::sha256(path), once);
    }
}

}  // namespace
}  // namespace tessaril::ui

namespace tessaril::ui {
namespace {

TEST(PDFReadingZoom, TheFittedZoomIsFourFifthsOfTheWidthWithinHalfToFour) {
    struct Case {
        double available, pageWidth, zoom;
    };
    for (const Case c : {Case{1000 - 221, 612, (1000 - 221) * 0.8 / 612}, Case{1000, 595, 800.0 / 595},
                         Case{300, 0.5, 4},  // a page under 1 pt wide: the width × 0.8 itself, held at 4
                         Case{100, 612, 0.5}, Case{5000, 595, 4}, Case{0, 595, 0.5}}) {
        EXPECT_NEAR(PDFReadingPage::fittedZoom(c.available, c.pageWidth), c.zoom, 1e-9) << c.available << " " << c.pageWidth;
    }
    EXPECT_NEAR(PDFReadingPage::fittedZoom(1000 - 221, 612), 1.018, 0.001);
}

TEST(PDFReadingPage, TheZoomFitsTheWidthUntilTheUserChoosesOne) {
    PageFixture f;
    f.waitForPages();
    auto& shell = f.harness.shell();
    makeActivePDF(shell);
    auto* view = f.page->documentView();
    const double w = view->document()->page(0).size.width();
    EXPECT_TRUE(f.page->fitsWindow());
    EXPECT_NEAR(view->scaleFactor(), 1100 * 0.8 / w, 1e-6);
    EXPECT_EQ(view->minimumScaleFactor(), 0.5);
    // The sidebar's width and a narrower window take the fitted zoom with them.
    f.showSidebar();
    EXPECT_NEAR(view->scaleFactor(), (1100 - 221) * 0.8 / w, 1e-6);
    f.page->resize(900, 760);
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(view->scaleFactor() - (900 - 221) * 0.8 / w) < 1e-6; }, 5000));
    // A zoom chosen in the zoom row stays through resizes and goes to the shell.
    QTest::mouseClick(f.page->findChild<QAbstractButton*>("pdf.zoomIn"), Qt::LeftButton);
    const double chosen = view->scaleFactor();
    EXPECT_GT(chosen, (900 - 221) * 0.8 / w);
    EXPECT_FALSE(f.page->fitsWindow());
    ASSERT_TRUE(shell.detailPDFScaleFactor());
    EXPECT_NEAR(*shell.detailPDFScaleFactor(), chosen, 1e-9);
    f.page->resize(1000, 760);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.page->width() == 1000; }, 5000));
    EXPECT_NEAR(view->scaleFactor(), chosen, 1e-9);
    // The user's own zoom in the view is held at 4.
    for (int i = 0; i < 30; ++i) {
        QWheelEvent wheel(QPointF(50, 50), view->viewport()->mapToGlobal(QPointF(50, 50)), {}, QPoint(0, 120), Qt::NoButton,
                          Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view->viewport(), &wheel);
    }
    EXPECT_DOUBLE_EQ(view->scaleFactor(), 4);
    EXPECT_DOUBLE_EQ(*shell.detailPDFScaleFactor(), 4);
    EXPECT_FALSE(f.page->findChild<QAbstractButton*>("pdf.zoomIn")->isEnabled());
    // "适应窗口" returns to the fitted zoom and tells the shell.
    QTest::mouseClick(f.page->findChild<QAbstractButton*>("pdf.fit"), Qt::LeftButton);
    EXPECT_TRUE(f.page->fitsWindow());
    EXPECT_NEAR(view->scaleFactor(), (1000 - 221) * 0.8 / w, 1e-6);
    EXPECT_NEAR(*shell.detailPDFScaleFactor(), (1000 - 221) * 0.8 / w, 1e-6);
    // The page's media box gives the width fitted, also where it reaches past the shown (cropped) page.
    auto& shown = view->document()->page(0);
    shown.mediaBox = QRectF(QPointF(-50, 0), shown.size).adjusted(0, 0, 100, 0);
    f.page->resize(1001, 760);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.page->width() == 1001; }, 5000));
    EXPECT_NEAR(view->scaleFactor(), (1001 - 221) * 0.8 / (w + 100), 1e-6);
    shown.mediaBox = QRectF();
    f.page->resize(1000, 760);
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(view->scaleFactor() - (1000 - 221) * 0.8 / w) < 1e-6; }, 5000));
    // Zooming out stops at 0.5.
    for (int i = 0; i < 30; ++i) {
        QWheelEvent wheel(QPointF(50, 50), view->viewport()->mapToGlobal(QPointF(50, 50)), {}, QPoint(0, -120), Qt::NoButton,
                          Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view->viewport(), &wheel);
    }
    EXPECT_DOUBLE_EQ(view->scaleFactor(), 0.5);
}

TEST(PDFReadingPage, NavigationsStartReadingAndNotesAndAnnotationChoicesStopIt) {
    PageFixture f;
    f.waitForPages();
    auto& shell = f.harness.shell();
    makeActivePDF(shell);
    ScriptedReader reader;
    f.page->setSpeechReader(&reader);
    auto* view = f.page->documentView();
    // A navigation that asks for reading reads from its page; the page it turns to is told first.
    shell.navigateToPDFPage(2, true);
    EXPECT_EQ(view->currentPageIndex(), 2);
    EXPECT_EQ(reader.calls, QStringList({"manual 2", "start 2 " + QString::fromStdString(f.file.filename().string())}));
    reader.calls.clear();
    shell.navigateToPDFPage(1, false);
    EXPECT_EQ(reader.calls, QStringList({"manual 1"}));
    // A press on a sticky note stops the reading.
    view->goToPage(0);
    view->notes().addNote(pdf::PDFMarkupColor::green, std::nullopt);
    view->notes().closeEditor();
    pdf::PDFAnnotationRef note;
    for (const auto& a : view->document()->page(0).annotations)
        if (pdf::isTextAnnotation(*a)) note = a;
    ASSERT_TRUE(note);
    reader.calls.clear();
    const QPoint onNote = view->viewRectFromPage(0, note->bounds).center().toPoint();
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, onNote);
    EXPECT_EQ(reader.calls, QStringList({"stop"}));
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, onNote);  // the click begins editing: stopped again
    EXPECT_TRUE(view->notes().isEditing());
    EXPECT_EQ(reader.calls, QStringList({"stop", "stop"}));
    view->notes().closeEditor();
    // Choosing an annotation stops the reading before the view moves there.
    view->setSelection(pdf::test::select(*view->document(), 1, "quick"));
    ASSERT_TRUE(view->applyMarkup(pdf::PDFMarkupTool::highlight, pdf::PDFMarkupColor::yellow, false));
    view->setSelection({});
    f.showSidebar(PDFMarkupTool::highlight);
    auto* list = f.page->findChild<QListWidget*>("preview.pdf.annotations");
    ASSERT_EQ(list->count(), 1);
    reader.calls.clear();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
    ASSERT_FALSE(reader.calls.isEmpty());
    EXPECT_EQ(reader.calls.front(), "stop");
    EXPECT_EQ(view->currentPageIndex(), 1);
    f.page->setSpeechReader(nullptr);  // the reader goes before the page
    f.flushSaves();
}

TEST(PDFReadingPage, TheDetailPageReusesTheDocumentItsTabKeepsUntilTheFileChanges) {
    PageFixture f;
    f.waitForPages();
    auto& shell = f.harness.shell();
    makeActivePDF(shell);
    const auto makePage = [&](bool inDetail) {
        f.page.reset();
        f.page = std::make_unique<PDFReadingPage>(shell, f.file, "item-1", nullptr, inDetail);
        f.page->resize(1100, 760);
        f.page->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(f.page.get()));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !f.page->isLoading(); }, 30000));
        return f.page->documentView()->sharedDocument();
    };
    const auto first = makePage(true);
    const auto resources = shell.documentTabResources("item-1", f.file);
    ASSERT_TRUE(resources->pdf);
    EXPECT_EQ(resources->pdf->document, first);
    EXPECT_EQ(resources->pdf->pageCount, 3);
    // Made again for the same tab: the same document, not read again.
    EXPECT_EQ(makePage(true), first);
    // The preview window's page reads its own.
    EXPECT_NE(makePage(false), first);
    // Once the file has changed, the tab's document is read afresh.
    pdf::test::writeTextPDF(f.file, 2);
    const auto fresh = makePage(true);
    EXPECT_NE(fresh, first);
    EXPECT_EQ(fresh->pageCount(), 2);
    f.waitForPages();
}

TEST(PDFReadingPage, TheSidebarSlidesOpenAndShutUnlessMotionIsReduced) {
    PageFixture f;
    f.waitForPages();
    auto* column = f.page->findChild<QWidget*>("preview.pdf.reading-assistant.column");
    auto* content = f.page->findChild<QWidget*>("preview.pdf.reading-assistant.sidebar");
    ASSERT_NE(column, nullptr);
    EXPECT_FALSE(column->isVisible());
    const double w = f.page->documentView()->document()->page(0).size.width();
    const auto show = [&] {
        f.harness.shell().pdfReaderSidebars = std::map<std::string, PDFReaderSidebarState>{{"item-1", {true, std::nullopt, false}}};
    };
    show();
    // The content has its width at once and the column opens over it; the zoom follows at once.
    EXPECT_TRUE(column->isVisible());
    EXPECT_LT(column->width(), 220);
    EXPECT_EQ(content->width(), 220);
    EXPECT_NEAR(f.page->documentView()->scaleFactor(), (1100 - 221) * 0.8 / w, 1e-6);
    ASSERT_TRUE(QTest::qWaitFor([&] { return column->width() == 220; }, 5000));
    // Hiding slides it shut, then the column goes.
    f.harness.shell().pdfReaderSidebars = std::map<std::string, PDFReaderSidebarState>{{"item-1", {false, std::nullopt, false}}};
    EXPECT_TRUE(column->isVisible());
    EXPECT_EQ(content->width(), 220);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !column->isVisible(); }, 5000));
    EXPECT_EQ(column->width(), 0);
    // Under reduced motion it opens and shuts at once.
    AccessibilityPrefs::shared().setReduceMotion(true);
    show();
    EXPECT_EQ(column->width(), 220);
    f.harness.shell().pdfReaderSidebars = std::map<std::string, PDFReaderSidebarState>{{"item-1", {false, std::nullopt, false}}};
    EXPECT_FALSE(column->isVisible());
    AccessibilityPrefs::shared().setReduceMotion(false);
}

// The bottom bar's toggle draws the sidebar glyph of the sidebar's state (with page marks while it shows) and
// names the action it would take.
TEST(PDFReadingPage, TheSidebarToggleShowsTheSidebarsStateAndTheActionItTakes) {
    PageFixture f;
    f.waitForPages();
    auto* toggle = f.page->findChild<QAbstractButton*>("pdf.toggleReadingAssistant");
    ASSERT_NE(toggle, nullptr);
    const auto tr = [](const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); };
    const QImage hidden = toggle->grab().toImage();
    EXPECT_EQ(toggle->accessibleName(), tr("显示阅读辅助栏"));
    AccessibilityPrefs::shared().setReduceMotion(true);
    f.harness.shell().togglePDFReaderSidebar();
    AccessibilityPrefs::shared().setReduceMotion(false);
    ASSERT_TRUE(f.harness.shell().pdfReaderSidebars().count("item-1") && f.harness.shell().pdfReaderSidebars().at("item-1").isVisible);
    const QImage shown = toggle->grab().toImage();
    EXPECT_EQ(toggle->accessibleName(), tr("隐藏阅读辅助栏"));
    EXPECT_NE(shown, hidden);
}

// The sidebar lies over the control background at half opacity (its lists are clear over it) in both
// appearances, and its view menu's label is the chevron symbol, not a character.
TEST(PDFReadingPage, TheSidebarShowsOverTheControlBackgroundWithAChevronMenu) {
    for (const auto appearance : {ThemeAppearance::light, ThemeAppearance::dark}) {
        test::UiHarness::Options options;
        options.appearance = appearance;
        PageFixture f(options);
        f.waitForPages();
        f.showSidebar();
        auto* sidebar = f.page->findChild<QWidget*>("preview.pdf.reading-assistant.sidebar");
        auto* thumbnails = f.page->findChild<QListWidget*>("preview.pdf.thumbnails");
        auto* mode = f.page->findChild<QToolButton*>("preview.pdf.reading-assistant.mode");
        ASSERT_TRUE(sidebar && thumbnails && mode);
        const QColor fill = palette::withOpacity(palette::controlBackground(appearance), 0.5);
        EXPECT_TRUE(sidebar->autoFillBackground());
        EXPECT_EQ(sidebar->palette().color(QPalette::Window), fill);
        EXPECT_EQ(thumbnails->palette().color(QPalette::Base).alpha(), 0);
        EXPECT_TRUE(mode->text().isEmpty());
        EXPECT_EQ(mode->size(), QSize(26, 26));
        // The chevron is drawn in the middle of the button in the primary colour.
        const QImage button = mode->grab().toImage();
        int inked = 0;
        const QColor ink = palette::primaryText(appearance);
        for (int y = 0; y < button.height(); ++y)
            for (int x = 0; x < button.width(); ++x) {
                const QColor c = button.pixelColor(x, y);
                if (std::abs(c.red() - ink.red()) < 60 && std::abs(c.green() - ink.green()) < 60 && std::abs(c.blue() - ink.blue()) < 60) ++inked;
            }
        EXPECT_GT(inked, 4);
        const auto dir = test::UiHarness::artifactsDirectory() / "pdf";
        std::filesystem::create_directories(dir);
        const std::string name = appearance == ThemeAppearance::light ? "light" : "dark";
        sidebar->grab().save(QString::fromStdString((dir / ("reading-sidebar-" + name + ".png")).string()));
    }
}

// The view menu: the current view's item alone carries the checkmark; choosing a view changes the list, not the
// visibility, and hiding from the menu then showing again returns to the same view.
TEST(PDFReadingPage, TheSidebarMenuMarksTheCurrentViewAndSwitchesIt) {
    PageFixture f;
    f.waitForPages();
    AccessibilityPrefs::shared().setReduceMotion(true);
    f.harness.shell().togglePDFReaderSidebar();
    auto* mode = f.page->findChild<QToolButton*>("preview.pdf.reading-assistant.mode");
    auto* title = f.page->findChild<QLabel*>("preview.pdf.reading-assistant.title");
    ASSERT_TRUE(mode && title);
    const auto tr = [](const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); };
    // Which items carry the checkmark, by name, after the menu is made for showing.
    const auto marked = [&] {
        emit mode->menu()->aboutToShow();
        QStringList names;
        for (QAction* action : mode->menu()->actions()) {
            if (action->isSeparator()) continue;
            EXPECT_FALSE(action->isCheckable()) << action->objectName().toStdString();
            if (!action->icon().isNull()) names << action->objectName().section('.', -1);
        }
        return names;
    };
    const auto choose = [&](const char* name) {
        emit mode->menu()->aboutToShow();
        auto* action = mode->menu()->findChild<QAction*>(QStringLiteral("preview.pdf.reading-assistant.mode.") + name);
        if (!action)
            for (QAction* a : mode->menu()->actions())
                if (a->objectName().endsWith(QStringLiteral(".") + name)) action = a;
        ASSERT_NE(action, nullptr) << name;
        action->trigger();
        QCoreApplication::processEvents();
    };
    EXPECT_EQ(marked(), QStringList{"pages"});
    EXPECT_EQ(title->text(), tr("页面"));
    choose("underline");
    EXPECT_EQ(marked(), QStringList{"underline"});
    EXPECT_EQ(title->text(), tr("PDF Underline"));
    choose("notes");
    EXPECT_EQ(marked(), QStringList{"notes"});
    EXPECT_EQ(title->text(), tr("便笺"));
    choose("hide");
    EXPECT_FALSE(f.harness.shell().pdfReaderSidebars().at("item-1").isVisible);
    f.harness.shell().togglePDFReaderSidebar();
    EXPECT_EQ(marked(), QStringList{"notes"});
    choose("pages");
    EXPECT_FALSE(f.harness.shell().pdfReaderSidebars().at("item-1").showsNotes);
    EXPECT_TRUE(f.harness.shell().pdfReaderSidebars().at("item-1").isVisible);
    EXPECT_EQ(marked(), QStringList{"pages"});
    AccessibilityPrefs::shared().setReduceMotion(false);
}

TEST(PDFReadingPage, TheAnnotationListIsReadPageByPageAndANewerReadWins) {
    PageFixture f;
    f.waitForPages();
    auto* view = f.page->documentView();
    for (int page : {0, 2}) {
        view->setSelection(pdf::test::select(*view->document(), page, "quick"));
        ASSERT_TRUE(view->applyMarkup(pdf::PDFMarkupTool::highlight, pdf::PDFMarkupColor::yellow, false));
    }
    view->setSelection({});
    f.harness.shell().pdfReaderSidebars = std::map<std::string, PDFReaderSidebarState>{{"item-1", {true, PDFMarkupTool::highlight, false}}};
    // Nothing is published before every page is read; meanwhile the new list says it has nothing of the kind.
    EXPECT_TRUE(f.page->isLoadingIndex());
    EXPECT_TRUE(f.page->indexEntries().empty());
    EXPECT_TRUE(f.page->findChild<QLabel*>("preview.pdf.annotations.empty")->isVisibleTo(f.page.get()));
    // A mark made meanwhile starts a newer read, which alone publishes.
    view->setSelection(pdf::test::select(*view->document(), 1, "lazy"));
    ASSERT_TRUE(view->applyMarkup(pdf::PDFMarkupTool::highlight, pdf::PDFMarkupColor::green, false));
    view->setSelection({});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.page->isLoadingIndex(); }, 5000));
    std::vector<std::pair<int, QString>> shown;
    for (const auto& entry : f.page->indexEntries()) shown.emplace_back(entry.pageIndex, entry.snippet);
    EXPECT_EQ(shown, (std::vector<std::pair<int, QString>>{{0, "quick"}, {1, "lazy"}, {2, "quick"}}));
    EXPECT_EQ(f.page->findChild<QListWidget*>("preview.pdf.annotations")->count(), 3);
    EXPECT_FALSE(f.page->findChild<QLabel*>("preview.pdf.annotations.empty")->isVisibleTo(f.page.get()));
    f.flushSaves();
}

// An entry's text is shown in at most four lines; a longer one ends its fourth in an ellipsis, a shorter one
// is shown whole.
TEST(PDFReadingPage, AnEntrysTextTakesFourLinesAtMostAndAnEllipsisSaysThereIsMore) {
    QString longText;
    for (int i = 0; i < 60; ++i) longText += QStringLiteral("word%1 ").arg(i);
    const auto cut = layoutSnippet(longText.trimmed(), 160);
    ASSERT_EQ(cut.layout->lineCount(), kSnippetLines);
    const QTextLine last = cut.layout->lineAt(kSnippetLines - 1);
    EXPECT_TRUE(cut.layout->text().mid(last.textStart(), last.textLength()).trimmed().endsWith(QChar(0x2026)));
    {
        QImage picture(QSize(170, int(std::ceil(cut.height)) + 10) * 2, QImage::Format_ARGB32);
        picture.setDevicePixelRatio(2);
        picture.fill(Qt::white);
        QPainter painter(&picture);
        painter.setPen(Qt::black);
        cut.layout->draw(&painter, QPointF(5, 5));
        painter.end();
        const auto dir = test::UiHarness::artifactsDirectory() / "pdf";
        std::filesystem::create_directories(dir);
        picture.save(QString::fromStdString((dir / "annotation-snippet-four-lines.png").string()));
    }
    const auto whole = layoutSnippet(QStringLiteral("a short note"), 160);
    EXPECT_EQ(whole.layout->lineCount(), 1);
    EXPECT_EQ(whole.layout->text(), QStringLiteral("a short note"));
}

TEST(PDFReadingPage, APageReachedByFollowingIsRecordedAtOnceAndOneScrolledToWhenItSettles) {
    PageFixture f;
    f.waitForPages();
    auto& shell = f.harness.shell();
    makeActivePDF(shell);
    auto* view = f.page->documentView();
    const auto recorded = [&]() -> std::optional<int> {
        const auto& progress = shell.readingProgress();
        const auto found = progress.find("item-1");
        return found == progress.end() ? std::nullopt : std::optional(found->second.pageIndex);
    };
    // Following the speech onto the third page.
    PDFDocumentView::SpeechState speech;
    speech.snapshot = pdf::PDFSpeechSnapshot{};
    speech.snapshot->lines = {{0, 2, "line", QRectF(72, 700, 300, 10)}};
    speech.lines = std::make_pair(0, 0);
    speech.pageIndex = 2;
    speech.follow = true;
    view->setSpeechState(speech);
    EXPECT_EQ(shell.detailPDFPageIndex(), 2);
    EXPECT_EQ(recorded(), 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->speechScrollAnimator().isRunning(); }, 5000));
    EXPECT_EQ(view->currentPageIndex(), 2);  // the view has followed
    // A page passed while the view follows is not stored over the spoken one when its pause ends.
    view->goToPage(1);
    QTest::qWait(600);
    EXPECT_EQ(recorded(), 2);
    // Reading stops; the user scrolls to the first page: current at once, recorded once it settles.
    view->setSpeechState({});
    view->goToPage(0);
    EXPECT_EQ(shell.detailPDFPageIndex(), 0);
    EXPECT_EQ(recorded(), 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorded() == 0; }, 5000));
}

}  // namespace
}  // namespace tessaril::ui
