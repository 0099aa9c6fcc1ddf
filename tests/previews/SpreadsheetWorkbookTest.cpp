// The spreadsheet viewers around the grid: the workbook's sheet tabs, the Excel viewer over a workbook that the
// real soffice made (merged cells, a bold header, a green fill, three sheets) and its converter fallbacks, and
// the Numbers viewer's layout and grid.

#include <gtest/gtest.h>

#include <QAccessible>

#include <QAbstractButton>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QPdfWriter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <stop_token>

#include "extraction/NumbersWorkbook.hpp"
#include "extraction/OfficeConverter.hpp"
#include "localization/L10n.hpp"
#include "platform/Errors.hpp"
#include "tests/detail/DetailTestSupport.hpp"
#include "tests/previews/PDFReadThreads.hpp"
#include "tests/previews/PreviewTestSupport.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/previews/SpreadsheetTestSheets.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/pdf/PDFDocumentView.hpp"
#include "ui/previews/NumbersPreview.hpp"
#include "ui/previews/ContentPreview.hpp"
#include "ui/previews/PreviewCommon.hpp"
#include "ui/previews/WordPreview.hpp"
#include "ui/detail/PreviewRegistry.hpp"
#include "ui/previews/Previews.hpp"
#include "ui/previews/SpreadsheetGridView.hpp"

namespace tessaril::test {
namespace {

using extraction::SpreadsheetSheet;

// The namespaces of a flat OpenDocument spreadsheet's root element.
const char* const kSpreadsheetNamespaces =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" office:version=\"1.3\"";

// A workbook of three sheets made by soffice from flat OpenDocument XML.
std::filesystem::path makeWorkbook(const std::filesystem::path& folder) {
    const std::string ns = kSpreadsheetNamespaces;
    auto cell = [](const std::string& text, const std::string& style = {}, const std::string& extra = {}) {
        return "<table:table-cell" + (style.empty() ? std::string() : " table:style-name=\"" + style + "\"") + extra +
               " office:value-type=\"string\"><text:p>" + text + "</text:p></table:table-cell>";
    };
    std::string first = "<table:table table:name=\"Summary\"><table:table-column table:number-columns-repeated=\"4\"/>"
                        "<table:table-row>" + cell("Region", "bold") + cell("Amount", "bold") + cell("Note", "bold") + "</table:table-row>"
                        "<table:table-row>" + cell("合并的区域", "", " table:number-columns-spanned=\"2\" table:number-rows-spanned=\"2\"") +
                        "<table:covered-table-cell/>" + cell("Green", "green") + "</table:table-row>"
                        "<table:table-row><table:covered-table-cell/><table:covered-table-cell/>" + cell("after") + "</table:table-row>"
                        "</table:table>";
    std::string second = "<table:table table:name=\"Second\"><table:table-row>" + cell("Only on the second sheet") + "</table:table-row></table:table>";
    std::string third = "<table:table table:name=\"Third\"><table:table-row>" + cell("Third") + "</table:table-row></table:table>";
    const std::string fods = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document " + ns +
                             " office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\"><office:automatic-styles>"
                             "<style:style style:name=\"bold\" style:family=\"table-cell\"><style:text-properties fo:font-weight=\"bold\"/></style:style>"
                             "<style:style style:name=\"green\" style:family=\"table-cell\"><style:table-cell-properties fo:background-color=\"#00ff00\"/></style:style>"
                             "</office:automatic-styles><office:body><office:spreadsheet>" + first + second + third +
                             "</office:spreadsheet></office:body></office:document>";
    writeFile(folder / "workbook.fods", fods);
    const auto soffice = extraction::locateSofficeExecutable();
    if (!soffice) return {};
    const auto converted = extraction::convertWithOffice(*soffice, folder / "workbook.fods", "xlsx:Calc MS Excel 2007 XML", "xlsx",
                                                         "Tessaril-Test-", false, {});
    if (!converted.output) return {};
    writeFile(folder / "workbook.xlsx", *converted.output);
    return folder / "workbook.xlsx";
}

bool waitSettled(ui::previews::ExcelDocumentView* view) {
    return QTest::qWaitFor([view] { return !view->isLoading() && (view->workbook() || view->showsFallback()); }, 240'000);
}

TEST(ExcelDocumentView, ShowsSheetsSelectsMergedCellsAndCopies) {
    UiHarness harness({.language = "zh-Hans-CN"});
    TempDir dir("excel-view");
    const auto workbook = makeWorkbook(dir.path());
    ASSERT_FALSE(workbook.empty()) << "soffice did not convert the workbook";
    PreviewHost host({900, 600});
    auto* view = host.hold(new ui::previews::ExcelDocumentView(nullptr, workbook));
    EXPECT_TRUE(view->isLoading());
    ASSERT_TRUE(waitSettled(view));
    ASSERT_TRUE(view->workbook());
    UiHarness::settle();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(findIn(view, QStringLiteral("spreadsheet-tab-%1").arg(i))) << i;
    auto* grid = view->workbook()->grid();
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->geometry().columnCount(), 26);  // A … Z: at least 8 empty columns after the data
    grabPreview(host.window(), "previews", "workbook-zh-light");
    // A press on a covered cell of the merged range selects its anchor; Ctrl+C copies the whole text.
    auto& geometry = grid->geometry();
    const QRectF covered = geometry.cellRect(2, 1);
    grid->canvas()->pressAt(covered.center());
    ASSERT_TRUE(grid->canvas()->selectedCell());
    EXPECT_EQ(*grid->canvas()->selectedCell(), std::make_pair(1, 0));
    auto* overlay = grid->canvas()->selectionView();
    ASSERT_TRUE(overlay);
    QApplication::clipboard()->clear();
    QTest::keyClick(overlay, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("合并的区域"));
    // The Edit menu's Copy reaches the focused widget by its "copy" slot: the whole text too, and with part
    // of it selected only that part.
    QApplication::clipboard()->clear();
    ASSERT_TRUE(QMetaObject::invokeMethod(overlay, "copy"));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("合并的区域"));
    QTextCursor part(overlay->document());
    part.setPosition(0);
    part.setPosition(2, QTextCursor::KeepAnchor);
    overlay->setTextCursor(part);
    ASSERT_TRUE(QMetaObject::invokeMethod(overlay, "copy"));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("合并"));
    overlay->setTextCursor(QTextCursor(overlay->document()));
    grabPreview(host.window(), "previews", "workbook-selection-zh-light");
    // An empty cell clears the selection.
    grid->canvas()->pressAt(geometry.cellRect(30, 10).center());
    EXPECT_FALSE(grid->canvas()->selectedCell());
    // Another sheet is a fresh grid.
    UiHarness::click(findIn(view, "spreadsheet-tab-1"));
    UiHarness::settle();
    EXPECT_EQ(view->workbook()->selectedTable(), 1);
    EXPECT_NE(view->workbook()->grid(), grid);
    EXPECT_EQ(view->workbook()->grid()->selectionID(), 1);
    EXPECT_EQ(view->workbook()->grid()->geometry().sheet().name, "Second");
    harness.setAppearance(ui::ThemeAppearance::dark);
    grabPreview(host.window(), "previews", "workbook-second-zh-dark");
    harness.setAppearance(ui::ThemeAppearance::light);
    // The thumbnails' picture of the grid.
    view->workbook()->grid()->resize(640, 440);
    EXPECT_EQ(view->workbook()->grid()->snapshotImage().size(), QSize(640, 440));
}

// Which sheet a selection shows and which tab it marks: a selection past the last sheet shows the last one
// and marks none until a tab is clicked; a single sheet still has its one selected tab.
TEST(SpreadsheetWorkbookContent, ShowsTheSelectedSheetAndMarksItsTab) {
    UiHarness harness({.language = "en-US"});
    struct Case {
        int sheets;
        int selection;
        int shown;
        int marked;  // -1: no tab marked
    };
    const std::filesystem::path url = "/tmp/Book.xlsx";
    const QString identity = QString::fromStdString(extraction::fileURLString(url, false));
    for (const Case& c : {Case{3, 5, 2, -1}, Case{1, 0, 0, 0}, Case{3, 1, 1, 1}}) {
        SCOPED_TRACE(c.selection);
        std::vector<SpreadsheetSheet> sheets;
        for (int i = 0; i < c.sheets; ++i) {
            sheets.push_back(blankSheet(2, 2));
            sheets.back().name = "Sheet " + std::to_string(i);
        }
        ui::previews::SpreadsheetWorkbookContent content(url, sheets);
        content.resize(600, 400);
        content.show();
        if (c.selection != 0) content.selectTable(c.selection);
        ASSERT_TRUE(content.grid());
        EXPECT_EQ(content.grid()->geometry().sheet().name, "Sheet " + std::to_string(c.shown));
        EXPECT_EQ(content.grid()->property("identity").toString(), identity + u'#' + QString::number(c.shown));
        EXPECT_TRUE(content.tabStrip()->isVisible());
        for (int i = 0; i < c.sheets; ++i) {
            auto* tab = findIn<QAbstractButton>(&content, QStringLiteral("spreadsheet-tab-%1").arg(i));
            ASSERT_TRUE(tab) << i;
            EXPECT_EQ(tab->isChecked(), i == c.marked) << i;
            // A screen reader hears a tab as a button, selected while it is the shown sheet's.
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(tab);
            ASSERT_TRUE(face) << i;
            EXPECT_EQ(face->role(), QAccessible::Button) << i;
            EXPECT_EQ(bool(face->state().selected), i == c.marked) << i;
            EXPECT_FALSE(face->state().checkable) << i;
            EXPECT_EQ(face->text(QAccessible::Name), "Sheet " + QString::number(i)) << i;
        }
        EXPECT_FALSE(findIn(&content, QStringLiteral("spreadsheet-tab-%1").arg(c.sheets)));
        // A click on the first tab marks it and shows its sheet in a fresh grid.
        auto* before = content.grid();
        UiHarness::click(findIn(&content, "spreadsheet-tab-0"));
        EXPECT_EQ(content.selectedTable(), 0);
        EXPECT_TRUE(findIn<QAbstractButton>(&content, "spreadsheet-tab-0")->isChecked());
        EXPECT_TRUE(QAccessible::queryAccessibleInterface(findIn(&content, "spreadsheet-tab-0"))->state().selected);
        EXPECT_NE(content.grid(), before);
        EXPECT_EQ(content.grid()->property("identity").toString(), identity + QStringLiteral("#0"));
    }
}

// While a workbook converts, its viewer names the kind of workbook: Numbers by its extension in any letter
// case, Excel for every other one.
TEST(SpreadsheetPreviews, TheLoadingTextNamesTheKindOfWorkbook) {
    UiHarness harness({.language = "zh-Hans-CN"});
    ui::previews::registerPreviewers();
    TempDir dir("workbook-loading");
    const std::vector<std::pair<std::string, QString>> cases{
        {"Budget.numbers", QStringLiteral("正在载入 Numbers 表格…")}, {"BUDGET.NUMBERS", QStringLiteral("正在载入 Numbers 表格…")},
        {"Budget.Numbers", QStringLiteral("正在载入 Numbers 表格…")}, {"Budget.xlsx", QStringLiteral("正在载入 Excel 表格…")},
        {"Budget.XLS", QStringLiteral("正在载入 Excel 表格…")}};
    for (const auto& [name, label] : cases) {
        SCOPED_TRACE(name);
        const auto file = dir / name;
        writeFile(file, "PK not a workbook");
        const std::string extension = file.extension().string().substr(1);
        // Checked before the event loop runs, so the read's end cannot have replaced it yet.
        std::unique_ptr<QWidget> view(ui::makePreview(ui::previewKindFor(extension), {nullptr, file, "", name, false}, nullptr));
        auto* progress = findIn(view.get(), "preview.progress");
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->accessibleName(), label);
        view.reset();
        QThreadPool::globalInstance()->waitForDone();
        UiHarness::settle();
    }
}

TEST(ExcelDocumentView, AWorkbookTooLargeForTheGridShowsTheConvertersPDF) {
    // 250 narrow columns × 810 rows: more cells than the grid reads, one page for the converter.
    TempDir dir("excel-large");
    const std::string ns = kSpreadsheetNamespaces;
    const std::string fods =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document " + ns +
        " office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\"><office:automatic-styles>"
        "<style:style style:name=\"narrow\" style:family=\"table-column\"><style:table-column-properties style:column-width=\"0.3cm\"/></style:style>"
        "</office:automatic-styles><office:body><office:spreadsheet><table:table table:name=\"Wide\">"
        "<table:table-column table:style-name=\"narrow\" table:number-columns-repeated=\"250\"/>"
        "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>Start</text:p></table:table-cell></table:table-row>"
        "<table:table-row table:number-rows-repeated=\"808\"><table:table-cell/></table:table-row>"
        "<table:table-row><table:table-cell table:number-columns-repeated=\"249\"/>"
        "<table:table-cell office:value-type=\"string\"><text:p>End</text:p></table:table-cell></table:table-row>"
        "</table:table></office:spreadsheet></office:body></office:document>";
    writeFile(dir / "large.fods", fods);
    const auto soffice = extraction::locateSofficeExecutable();
    ASSERT_TRUE(soffice);
    const auto converted = extraction::convertWithOffice(*soffice, dir / "large.fods", "xlsx:Calc MS Excel 2007 XML", "xlsx",
                                                         "Tessaril-Test-", false, {});
    ASSERT_TRUE(converted.output);
    writeFile(dir / "large.xlsx", *converted.output);
    EXPECT_THROW(extraction::LibreOfficeSpreadsheetReader::readSheets(dir / "large.xlsx"), extraction::LibreOfficeSpreadsheetReader::Failure);
    // The workbook carries a picture of itself, so the shell's "original" switch is offered.
    QImage thumbnail(256, 180, QImage::Format_RGB32);
    thumbnail.fill(QColor(30, 120, 200));
    {
        int error = 0;
        const std::string jpeg = encodedImage(thumbnail, "JPEG");  // read by zip_close
        zip_t* archive = zip_open((dir / "large.xlsx").c_str(), 0, &error);
        ASSERT_TRUE(archive);
        zip_source_t* source = zip_source_buffer(archive, jpeg.data(), jpeg.size(), 0);
        ASSERT_GE(zip_file_add(archive, "docProps/thumbnail.jpeg", source, ZIP_FL_OVERWRITE), 0);
        ASSERT_EQ(zip_close(archive), 0);
    }
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        PDFReadThreads reads;
        DetailFixture fixture("en-US");
        fixture.harness.setAppearance(appearance);
        ui::previews::registerPreviewers();
        const auto item = fixture.importFile("Large 大表.xlsx", readFile(dir / "large.xlsx"));
        QWidget* detail = fixture.open(item);
        ASSERT_TRUE(detail);
        auto* view = findIn<ui::previews::ExcelDocumentView>(detail, "spreadsheet.excel");
        ASSERT_TRUE(view && waitSettled(view));
        ASSERT_TRUE(view->showsFallback());
        auto* preview = findIn<ui::previews::SpreadsheetPDFPreview>(view, "spreadsheet.pdfPreview");
        ASSERT_TRUE(preview && preview->isOpen());
        auto* pdf = preview->pdfView();
        EXPECT_EQ(pdf->pageCount(), 1);
        EXPECT_TRUE(reads.allOffTheMainThread());
        EXPECT_FALSE(findIn(view, "item.previewError"));
        // The page's width fills the view less 16 points.
        const QRectF frame = pdf->pageFrame(0);
        EXPECT_NEAR(pdf->scaleFactor(), (preview->width() - 16.0) / (frame.width() / pdf->scaleFactor()), 1e-6);
        EXPECT_EQ(pdf->geometry().left(), 8);
        EXPECT_EQ(pdf->width(), preview->width() - 16);
        ASSERT_TRUE(QTest::qWaitFor([&] { return pdf->visiblePagesRendered(); }, kPreviewWait));
        const std::string look = appearance == ui::ThemeAppearance::dark ? "dark" : "light";
        fixture.harness.grab("previews", "workbook-pdf-fallback-" + look);
        // The switch shows the workbook's own picture with its notice, and back.
        auto& shell = fixture.harness.shell();
        EXPECT_TRUE(shell.previewSpreadsheetReady());
        shell.previewSpreadsheetShowsOriginal = true;
        UiHarness::settle();
        auto* original = qobject_cast<ui::previews::OfficeFallbackView*>(view->original());
        ASSERT_TRUE(original && original->isVisible());
        EXPECT_FALSE(preview->isVisible());
        EXPECT_EQ(original->message(), QStringLiteral("Original spreadsheet preview; scroll sideways here for wide sheets."));
        // Its notice follows a switch of the interface language while it shows, and back.
        for (const char* language : {"zh-Hans-CN", "en-US"}) {
            fixture.harness.setLanguage(language);
            QEvent change(QEvent::LanguageChange);
            QCoreApplication::sendEvent(&fixture.harness.window(), &change);
            const QString wanted = std::string(language) == "en-US"
                                       ? QStringLiteral("Original spreadsheet preview; scroll sideways here for wide sheets.")
                                       : QStringLiteral("原始表格预览；宽表可在这里横向浏览。");
            EXPECT_EQ(original->message(), wanted);
            auto* notice = findIn<ui::previews::OfficeFallbackMessage>(original, "office.fallback.message");
            ASSERT_TRUE(notice);
            EXPECT_EQ(notice->text(), wanted);
        }
        auto* picture = findIn<ui::previews::ContentPreviewView>(original, "preview.content");
        ASSERT_TRUE(picture);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !picture->isLoading(); }, kPreviewWait));
        EXPECT_EQ(picture->picture().size(), thumbnail.size());
        fixture.harness.grab("previews", "workbook-pdf-fallback-original-" + look);
        shell.previewSpreadsheetShowsOriginal = false;
        UiHarness::settle();
        EXPECT_TRUE(preview->isVisible());
        EXPECT_FALSE(original->isVisible());
        // The PDF view draws its pages on the global pool: none of those drawings may outlive the harness.
        QThreadPool::globalInstance()->waitForDone();
        UiHarness::settle();
    }
}

// The shell hears whether a grid is ready for the workbook in the detail area: not while a read starts (which
// also turns the original off), yes once its sheets are shown. The shell's "original" switch then shows the
// converter's own layout of the workbook in place of the grid, and the grid again when it is turned off.
TEST(ExcelDocumentView, TheShellHearsWhenTheGridIsReadyAndItsSwitchShowsTheOriginal) {
    TempDir dir("excel-ready");
    const auto workbook = makeWorkbook(dir.path());
    ASSERT_FALSE(workbook.empty()) << "soffice did not convert the workbook";
    PDFReadThreads reads;
    DetailFixture fixture("zh-Hans-CN");
    ui::previews::registerPreviewers();
    const auto item = fixture.importFile("Budget 预算.xlsx", readFile(workbook));
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    auto* view = findIn<ui::previews::ExcelDocumentView>(detail, "spreadsheet.excel");
    ASSERT_TRUE(view);
    auto& shell = fixture.harness.shell();
    ASSERT_TRUE(waitSettled(view));
    ASSERT_TRUE(view->workbook());
    EXPECT_TRUE(shell.previewSpreadsheetReady());
    EXPECT_FALSE(shell.previewSpreadsheetShowsOriginal());

    shell.previewSpreadsheetShowsOriginal = true;
    // While the converter lays the workbook out, the loading words follow a language switch (checked before the
    // event loop runs, so the layout cannot have replaced them yet).
    ASSERT_TRUE(view->original() && view->original()->objectName() == "preview.progress");
    for (const auto& [setting, code] : {std::pair{"en-US", "en"}, std::pair{"zh-Hans-CN", "zh-Hans"}}) {
        fixture.harness.setLanguage(setting);
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(view, &change);
        EXPECT_EQ(view->original()->accessibleName().toStdString(), L10n::localizedString("正在载入预览…", code)) << setting;
    }
    UiHarness::settle();
    EXPECT_FALSE(view->workbook()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->original() && view->original()->objectName() == "spreadsheet.layout"; },
                                240'000));
    auto* layout = qobject_cast<ui::PDFDocumentView*>(view->original());
    ASSERT_TRUE(layout && layout->isVisible());
    EXPECT_GE(layout->pageCount(), 1);
    fixture.harness.grab("previews", "workbook-original-zh");
    shell.previewSpreadsheetShowsOriginal = false;
    UiHarness::settle();
    EXPECT_TRUE(view->workbook()->isVisible());
    EXPECT_FALSE(layout->isVisible());

    // A new read of the same file begins as not ready, with the original turned off, until its sheets come.
    shell.previewSpreadsheetShowsOriginal = true;
    ASSERT_TRUE(shell.detailFileURL());
    auto again = std::make_unique<ui::previews::ExcelDocumentView>(&shell, *shell.detailFileURL());
    EXPECT_TRUE(again->isLoading());
    EXPECT_FALSE(shell.previewSpreadsheetReady());
    EXPECT_FALSE(shell.previewSpreadsheetShowsOriginal());
    ASSERT_TRUE(waitSettled(again.get()));
    ASSERT_TRUE(again->workbook());
    EXPECT_TRUE(shell.previewSpreadsheetReady());
    again.reset();
    QThreadPool::globalInstance()->waitForDone();
    UiHarness::settle();
}

// Moving on to another workbook while the first is still being read: the first view goes with its read, which
// never shows, and the second workbook's grid shows once its own read ends, the shell told it is ready.
TEST(ExcelDocumentView, AnotherWorkbookOpenedDuringTheFirstReadShowsItsOwnGrid) {
    TempDir dir("excel-switch");
    const auto workbook = makeWorkbook(dir.path());
    ASSERT_FALSE(workbook.empty()) << "soffice did not convert the workbook";
    const auto soffice = extraction::locateSofficeExecutable();
    ASSERT_TRUE(soffice);
    // The converter hangs on the first workbook and converts any other.
    const auto converter = dir / "bin" / "soffice";
    const auto pidFile = dir / "converter.pid";
    std::filesystem::create_directories(converter.parent_path());
    writeFile(converter, "#!/bin/sh\nfor a; do case \"$a\" in *First*) echo $$ > '" + pidFile.string() +
                             "'; exec sleep 120;; esac; done\nexec '" + soffice->string() + "' \"$@\"\n");
    std::filesystem::permissions(converter, std::filesystem::perms::owner_all);
    ScopedEnvironment environment;
    environment.set("TESSARIL_SOFFICE_PATH", converter.string());
    PDFReadThreads reads;
    DetailFixture fixture("zh-Hans-CN");
    ui::previews::registerPreviewers();
    const auto first = fixture.importFile("First.xlsx", readFile(workbook));
    const auto second = fixture.importFile("Second.xlsx", readFile(workbook));
    auto& shell = fixture.harness.shell();
    QWidget* detail = fixture.open(first);
    ASSERT_TRUE(detail);
    QPointer<ui::previews::ExcelDocumentView> early = findIn<ui::previews::ExcelDocumentView>(detail, "spreadsheet.excel");
    ASSERT_TRUE(early);
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(pidFile) && std::filesystem::file_size(pidFile) > 0; }, 60'000));
    const pid_t pid = static_cast<pid_t>(std::stol(readFile(pidFile)));
    ASSERT_TRUE(early && early->isLoading());
    EXPECT_FALSE(shell.previewSpreadsheetReady());

    detail = fixture.open(second);
    ASSERT_TRUE(detail);
    auto* view = findIn<ui::previews::ExcelDocumentView>(detail, "spreadsheet.excel");
    ASSERT_TRUE(view);
    EXPECT_NE(view, early.data());
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(pid, 0) != 0; }, 20'000)) << "the first read still runs";
    ASSERT_TRUE(waitSettled(view));
    ASSERT_TRUE(view->workbook());
    EXPECT_TRUE(view->workbook()->isVisible());
    EXPECT_TRUE(shell.previewSpreadsheetReady());
    EXPECT_TRUE(!early || (!early->workbook() && !early->isVisible()));
    QThreadPool::globalInstance()->waitForDone();
    UiHarness::settle();
}

// No LibreOffice to be found: PATH and the converter's system root both name an empty folder, and no
// converter path is set. Made before the harness starts its threads (changing the environment while they
// read it can crash).
struct NoConverter {
    ScopedEnvironment environment;
    ScopedConverterRoot root;
    explicit NoConverter(const std::filesystem::path& emptyBin)
        : root(emptyFolderOnPath(environment, emptyBin)) {}

   private:
    static const std::filesystem::path& emptyFolderOnPath(ScopedEnvironment& environment,
                                                          const std::filesystem::path& bin) {
        environment.set("PATH", bin.string());
        environment.unset("TESSARIL_SOFFICE_PATH");
        std::filesystem::create_directories(bin);
        return bin;
    }
};

TEST(ExcelDocumentView, WithoutAConverterShowsThePreviewError) {
    // The environment changes before the harness starts its threads (changing it while they read it can crash).
    TempDir dir("excel-view");
    writeFile(dir / "broken.xlsx", "PK not a workbook");
    NoConverter noConverter(dir / "empty-bin");
    UiHarness harness({.language = "zh-Hans-CN"});
    PreviewHost host;
    auto* view = host.hold(new ui::previews::ExcelDocumentView(nullptr, dir / "broken.xlsx"));
    ASSERT_TRUE(waitSettled(view));
    ASSERT_TRUE(view->showsFallback());
    // The file's icon, "无法预览文件内容", and the converter's own words inside the preview-error text.
    auto* failure = findIn<ui::previews::OfficeFallbackView>(view, "item.previewError");
    ASSERT_TRUE(failure);
    auto* title = findIn<QLabel>(failure, "office.fallback.title");
    ASSERT_TRUE(title && title->isVisible());
    EXPECT_EQ(title->text(), QStringLiteral("无法预览文件内容"));
    EXPECT_FALSE(findIn(failure, "preview.content"));
    EXPECT_EQ(failure->message(), QStringLiteral("无法预览：当前设备没有可用的 LibreOffice 转换器。此预览仍在验证阶段，可用默认应用打开文档。"));
    EXPECT_TRUE(findIn(failure, "office.fallback.openDefault"));
    grabPreview(host.window(), "previews", "workbook-error-zh");
}

// Without a converter, a workbook that carries a picture of itself shows that picture with the system-preview
// notice in place of the error.
TEST(ExcelDocumentView, WithoutAConverterAWorkbookWithItsOwnPictureShowsIt) {
    TempDir dir("excel-view");
    QImage thumbnail(200, 140, QImage::Format_RGB32);
    thumbnail.fill(QColor(40, 160, 90));
    const std::string jpeg = encodedImage(thumbnail, "JPEG");
    {
        int error = 0;
        zip_t* archive = zip_open((dir / "pictured.xlsx").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        ASSERT_TRUE(archive);
        zip_source_t* source = zip_source_buffer(archive, jpeg.data(), jpeg.size(), 0);
        ASSERT_GE(zip_file_add(archive, "docProps/thumbnail.jpeg", source, ZIP_FL_OVERWRITE), 0);
        ASSERT_EQ(zip_close(archive), 0);
    }
    NoConverter noConverter(dir / "empty-bin");
    UiHarness harness({.language = "zh-Hans-CN"});
    PreviewHost host;
    auto* view = host.hold(new ui::previews::ExcelDocumentView(nullptr, dir / "pictured.xlsx"));
    ASSERT_TRUE(waitSettled(view));
    ASSERT_TRUE(view->showsFallback());
    auto* fallback = findIn<ui::previews::OfficeFallbackView>(view, "item.previewError");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->message(), QStringLiteral("使用系统预览；若内容无法显示，请用默认应用打开。"));
    auto* picture = findIn<ui::previews::ContentPreviewView>(fallback, "preview.content");
    ASSERT_TRUE(picture);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picture->isLoading(); }, kPreviewWait));
    EXPECT_EQ(picture->picture().size(), thumbnail.size());
    EXPECT_FALSE(view->original());
    // The notice under the picture follows a switch of the interface language while it is shown.
    harness.setLanguage("en-US");
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(host.window(), &change);
    UiHarness::settle();
    EXPECT_EQ(fallback->message(), QStringLiteral("Showing the system preview; if the content does not appear, open it in the default app."));
}

// A converted PDF that poppler opens but the PDF view's reader refuses fails as a failed conversion: the
// converter's words inside the preview-error text, or the workbook's own picture where it carries one.
TEST(ExcelDocumentView, AConvertedPDFThePDFViewCannotReadFailsAsAFailedConversion) {
    TempDir dir("excel-unreadable-pdf");
    const auto converter = standInConverter(dir.path(), "pdf:calc_pdf_Export", pdfOnlyPopplerReads());
    writeFile(dir / "plain.xlsx", "PK not a workbook");
    QImage thumbnail(200, 140, QImage::Format_RGB32);
    thumbnail.fill(QColor(40, 160, 90));
    ASSERT_TRUE(writeZip(dir / "pictured.xlsx", {{"docProps/thumbnail.jpeg", encodedImage(thumbnail, "JPEG")}}));
    ScopedEnvironment environment;
    environment.set("TESSARIL_SOFFICE_PATH", converter.string());
    UiHarness harness({.language = "zh-Hans-CN"});
    struct Case {
        std::string file;
        bool picture;
        QString message;
    };
    for (const Case& c : {Case{"plain.xlsx", false, QStringLiteral("无法预览：文档未能转换成可阅读的 PDF。原文件没有被修改，可用默认应用打开。")},
                          Case{"pictured.xlsx", true, QStringLiteral("使用系统预览；若内容无法显示，请用默认应用打开。")}}) {
        SCOPED_TRACE(c.file);
        PreviewHost host;
        auto* view = host.hold(new ui::previews::ExcelDocumentView(nullptr, dir / c.file));
        ASSERT_TRUE(waitSettled(view));
        ASSERT_TRUE(view->showsFallback());
        EXPECT_FALSE(findIn(view, "spreadsheet.pdfPreview"));
        auto* failure = findIn<ui::previews::OfficeFallbackView>(view, "item.previewError");
        ASSERT_TRUE(failure && failure->isVisible());
        EXPECT_EQ(failure->message(), c.message);
        auto* picture = findIn<ui::previews::ContentPreviewView>(failure, "preview.content");
        ASSERT_EQ(picture != nullptr, c.picture);
        if (picture) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return !picture->isLoading(); }, kPreviewWait));
            EXPECT_EQ(picture->picture().size(), thumbnail.size());
        }
        QThreadPool::globalInstance()->waitForDone();
    }
}

TEST(ExcelDocumentView, LeavingTheWorkbookStopsItsConversion) {
    // A converter that cannot read the workbook as a grid and hangs on its PDF: leaving the view must end it
    // at once, not when its time limit runs out a minute later.
    TempDir dir("excel-leave");
    writeFile(dir / "book.xlsx", "PK not a workbook");
    const auto converter = dir / "bin" / "soffice";
    const auto pidFile = dir / "converter.pid";
    std::filesystem::create_directories(converter.parent_path());
    writeFile(converter, "#!/bin/sh\nfor a; do case \"$a\" in pdf:calc_pdf_Export*) echo $$ > '" + pidFile.string() +
                             "'; exec sleep 120;; esac; done\nexit 1\n");
    std::filesystem::permissions(converter, std::filesystem::perms::owner_all);
    ScopedEnvironment environment;
    environment.set("TESSARIL_SOFFICE_PATH", converter.string());
    UiHarness harness({.language = "en-US"});
    PreviewHost host;
    auto* view = host.hold(new ui::previews::ExcelDocumentView(nullptr, dir / "book.xlsx"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(pidFile) && std::filesystem::file_size(pidFile) > 0; }, 60'000));
    const pid_t pid = static_cast<pid_t>(std::stol(readFile(pidFile)));
    ASSERT_GT(pid, 0);
    delete view;
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(pid, 0) != 0; }, 20'000)) << "the converter still runs";
    QThreadPool::globalInstance()->waitForDone();
}

}  // namespace
}  // namespace tessaril::test

// MARK: Numbers workbooks

namespace tessaril::test {
namespace {

TEST(NumbersDocumentView, OpensOnItsLayoutOnePagePerSheetAndSwitchesToTheGrid) {
    TempDir dir("numbers-view");
    const auto workbook = makeWorkbook(dir.path());
    ASSERT_FALSE(workbook.empty()) << "soffice did not convert the workbook";
    for (const std::string language : {"en-US", "zh-Hans-CN"}) {
        PDFReadThreads reads;
        DetailFixture fixture(language);
        ui::previews::registerPreviewers();
        const auto item = fixture.importFile("Budget 预算.numbers", readFile(workbook));
        QWidget* detail = fixture.open(item);
        ASSERT_TRUE(detail);
        auto* view = findIn<ui::previews::NumbersDocumentView>(detail, "numbers.document");
        ASSERT_TRUE(view);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, 240'000));
        ASSERT_TRUE(view->workbook());
        std::vector<std::string> names;
        for (const auto& sheet : view->workbook()->sheets) names.push_back(sheet.name);
        EXPECT_EQ(names, (std::vector<std::string>{"Summary", "Second", "Third"}));
        const auto& table = view->workbook()->sheets[0].tables.at(0);
        EXPECT_EQ(table.headerRows, 0);
        EXPECT_FALSE(table.truncated);
        EXPECT_EQ(table.rows.at(0).at(0), "Region");
        // The layout first: one page per sheet, no notice.
        auto& shell = fixture.harness.shell();
        EXPECT_TRUE(shell.previewSpreadsheetReady());
        EXPECT_TRUE(reads.allOffTheMainThread());
        EXPECT_TRUE(shell.previewSpreadsheetShowsOriginal());
        ASSERT_TRUE(view->layoutView());
        EXPECT_TRUE(view->showsLayout());
        EXPECT_FALSE(view->notice()->isVisible());
        // Each sheet shows its own page alone, under the sheet tabs.
        ASSERT_TRUE(view->content() && view->content()->tabStrip()->isVisible());
        const QRect tabs = view->content()->tabStrip()->geometry();
        EXPECT_LE(view->layoutView()->geometry().bottom(), tabs.top());
        EXPECT_EQ(view->layoutView()->pageCount(), 1);
        EXPECT_EQ(view->layoutView()->property("identity").toInt(), 0);
        EXPECT_TRUE(view->layoutView()->usesFlatCanvas());  // the sheet's page edge to edge, no shadow
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->layoutView()->visiblePagesRendered(); }, kPreviewWait));
        fixture.harness.grab("previews", "numbers-layout-" + language);
        const QString firstSheet = view->layoutView()->filePath();
        UiHarness::click(findIn(view, "spreadsheet-tab-1"));
        EXPECT_TRUE(view->showsLayout());
        EXPECT_EQ(view->selectedSheet(), 1);
        EXPECT_EQ(view->layoutView()->property("identity").toInt(), 1);
        EXPECT_EQ(view->layoutView()->pageCount(), 1);
        EXPECT_NE(view->layoutView()->filePath(), firstSheet);
        EXPECT_FALSE(view->notice()->isVisible());
        // A page the layout does not have is never cut out.
        EXPECT_FALSE(extraction::NumbersWorkbookReader::copyPDFPage(firstSheet.toStdString(), 1, dir.path() / "none.pdf"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "none.pdf"));
        EXPECT_FALSE(extraction::NumbersWorkbookReader::copyPDFPage(workbook, 0, dir.path() / "none.pdf"));
        UiHarness::click(findIn(view, "spreadsheet-tab-0"));
        // The shell's switch shows the grid with its sheet tabs.
        shell.previewSpreadsheetShowsOriginal = false;
        UiHarness::settle();
        EXPECT_FALSE(view->showsLayout());
        ASSERT_TRUE(view->content() && view->content()->isVisible());
        UiHarness::click(findIn(view, "spreadsheet-tab-2"));
        EXPECT_EQ(view->selectedSheet(), 2);
        EXPECT_EQ(view->content()->grid()->geometry().sheet().name, "Third");
        fixture.harness.setAppearance(ui::ThemeAppearance::dark);
        fixture.harness.grab("previews", "numbers-grid-" + language + "-dark");
    }
}

TEST(ExcelDocumentView, TheGridInEveryLook) {
    TempDir dir("excel-looks");
    const auto workbook = makeWorkbook(dir.path());
    ASSERT_FALSE(workbook.empty()) << "soffice did not convert the workbook";
    for (const auto& look : previewLooks()) {
        SCOPED_TRACE(look.name);
        DetailFixture fixture(look.language);
        fixture.harness.setAppearance(look.appearance);
        ui::previews::registerPreviewers();
        QWidget* detail = fixture.open(fixture.importFile("Budget.xlsx", readFile(workbook)));
        ASSERT_TRUE(detail);
        auto* view = findIn<ui::previews::ExcelDocumentView>(detail, "spreadsheet.excel");
        ASSERT_TRUE(view);
        ASSERT_TRUE(waitSettled(view));
        ASSERT_TRUE(view->workbook() && view->workbook()->grid());
        UiHarness::settle();
        auto* grid = view->workbook()->grid();
        grid->canvas()->pressAt(grid->geometry().cellRect(0, 1).center());
        UiHarness::settle();
        if (look.language == "en-US") EXPECT_EQ(chineseInterfaceTexts(view), QStringList());
        fixture.harness.grab("previews", "workbook-grid-" + look.name);
    }
}

TEST(SpreadsheetWorkbookContent, LongSheetNamesScrollTheTabBarOnOneLine) {
    UiHarness harness({.language = "zh-Hans-CN"});
    std::vector<SpreadsheetSheet> sheets;
    for (const char* name : {"2024 年度预算 Annual budget overview", "Quarterly figures by region and product line",
                             "Notes", "A sheet whose name is longer than the whole bar is wide"}) {
        sheets.push_back(blankSheet(2, 2));
        sheets.back().name = name;
    }
    PreviewHost host({500, 300});
    auto* content = host.hold(new ui::previews::SpreadsheetWorkbookContent("/tmp/a.xlsx", sheets));
    UiHarness::settle();
    auto* scroller = content->tabStrip()->findChild<QScrollArea*>();
    ASSERT_TRUE(scroller);
    EXPECT_GT(scroller->horizontalScrollBar()->maximum(), 0);
    for (int i = 0; i < 4; ++i) {
        auto* tab = findIn<QAbstractButton>(content, QStringLiteral("spreadsheet-tab-%1").arg(i));
        ASSERT_TRUE(tab);
        EXPECT_EQ(tab->height(), 28) << i;
        // Whole inside the bar's visible height: the scroll bar never covers a tab.
        EXPECT_LE(tab->mapTo(scroller->viewport(), QPoint(0, tab->height())).y(), scroller->viewport()->height()) << i;
        EXPECT_GE(tab->width(), QFontMetrics(ui::uiFont(11)).horizontalAdvance(tab->text()) + 24) << i;
    }
    grabPreview(host.window(), "previews", "workbook-long-tab-names-zh");
}

// Only the selected sheet tab is filled, on continuous corners of 7.
TEST(SpreadsheetWorkbookContent, TheSelectedTabIsFilledOnContinuousCorners) {
    UiHarness harness({.language = "zh-Hans-CN"});
    std::vector<SpreadsheetSheet> sheets{blankSheet(2, 2), blankSheet(2, 2)};
    sheets[0].name = "One";
    sheets[1].name = "Two";
    PreviewHost host({500, 300});
    auto* content = host.hold(new ui::previews::SpreadsheetWorkbookContent("/tmp/a.xlsx", sheets));
    UiHarness::settle();
    for (const int i : {0, 1}) {
        auto* tab = findIn<QAbstractButton>(content, QStringLiteral("spreadsheet-tab-%1").arg(i));
        ASSERT_TRUE(tab);
        test::PaintedPaths paths(tab->size());
        tab->render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        std::vector<QPainterPath> fills;
        for (const auto& p : paths.painted())
            if (p.filled) fills.push_back(p.path);
        ASSERT_EQ(fills.size(), i == 0 ? 1u : 0u) << i;
        if (i == 0)
            EXPECT_TRUE(test::PaintedPaths::sameOutline(fills.front(), ui::continuousRoundedRect(QRectF(tab->rect()), 7)));
    }
}

// A workbook as the reader gives it: a sheet of two tables (the second read only in part) and a sheet of none.
extraction::NumbersWorkbookReader::Result twoTableWorkbook() {
    using Table = extraction::NumbersWorkbookPreview::Table;
    Table income{"收入 Income", {{"Month", "Amount", "Note"}, {"January", "120", ""}, {"February", "80", "fast"}},
                 {90, 70, 120}, {20, 20, 20}, 1, 0, false};
    Table expenses{"Expenses of the whole year 全年支出", {{"Rent", "900"}, {"Travel", "310"}}, {110, 70}, {20, 20}, 0, 1, true};
    extraction::NumbersWorkbookReader::Result result;
    result.workbook.sheets = {{"计划 Plan", {income, expenses}}, {"Empty", {}}};
    return result;
}

TEST(NumbersDocumentView, ASheetOfTwoTablesOffersThemInAPickerAndSaysWhenATableIsCut) {
    for (const std::string language : {"zh-Hans-CN", "en-US"}) {
        UiHarness harness({.language = language});
        if (language == "en-US") harness.setAppearance(ui::ThemeAppearance::dark);
        PreviewHost host({900, 600});
        TempDir dir("numbers-tables");
        auto* view = host.hold(new ui::previews::NumbersDocumentView(
            nullptr, dir / "Plan.numbers", [](const std::filesystem::path&, const std::stop_token&) { return twoTableWorkbook(); }));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kPreviewWait));
        UiHarness::settle();
        auto* picker = view->tablePicker();
        auto* cut = findIn<QLabel>(view, "numbers.truncationNotice");
        auto* none = findIn<QLabel>(view, "numbers.noTables");
        ASSERT_TRUE(picker && cut && none);
        EXPECT_EQ(picker->accessibleName(), ui::previews::previewText("表格"));
        ASSERT_TRUE(picker->isVisible());
        ASSERT_EQ(picker->count(), 2);
        EXPECT_EQ(picker->itemText(0), QStringLiteral("收入 Income"));
        EXPECT_EQ(picker->itemText(1), QStringLiteral("Expenses of the whole year 全年支出"));
        EXPECT_FALSE(cut->isVisible());
        EXPECT_FALSE(none->isVisible());
        auto* grid = view->content()->grid();
        EXPECT_EQ(grid->geometry().sheet().name, "收入 Income");
        EXPECT_EQ(grid->selectionID(), 0);
        // The first table's header row is bold.
        EXPECT_EQ(grid->geometry().sheet().rows[0][0].styleName, std::optional<std::string>("header"));
        // The picker sits above the grid, which sits above the sheet tabs.
        EXPECT_LE(picker->mapTo(view, QPoint(0, picker->height())).y(), grid->mapTo(view, QPoint(0, 0)).y());
        picker->setCurrentIndex(1);
        UiHarness::settle();
        grid = view->content()->grid();
        EXPECT_EQ(view->selectedTable(), 1);
        EXPECT_EQ(grid->geometry().sheet().name, "Expenses of the whole year 全年支出");
        EXPECT_EQ(grid->selectionID(), 1);
        EXPECT_EQ(grid->geometry().sheet().rows[1][0].styleName, std::optional<std::string>("header"));
        EXPECT_TRUE(cut->isVisible());
        EXPECT_EQ(cut->text(), ui::previews::previewText("仅显示部分单元格"));
        EXPECT_LE(cut->mapTo(view, QPoint(0, cut->height())).y(), grid->mapTo(view, QPoint(0, 0)).y());
        grabPreview(host.window(), "previews", "numbers-tables-" + language);
        // A sheet without tables and without a layout says so; back on the first sheet its first table shows.
        UiHarness::click(findIn(view, "spreadsheet-tab-1"));
        EXPECT_FALSE(picker->isVisible());
        EXPECT_FALSE(cut->isVisible());
        EXPECT_TRUE(none->isVisible());
        EXPECT_EQ(none->text(), ui::previews::previewText("没有可显示的表格"));
        grabPreview(host.window(), "previews", "numbers-no-tables-" + language);
        UiHarness::click(findIn(view, "spreadsheet-tab-0"));
        EXPECT_EQ(view->selectedTable(), 0);
        EXPECT_EQ(picker->currentIndex(), 0);
        EXPECT_EQ(view->content()->grid()->geometry().sheet().name, "收入 Income");
        EXPECT_FALSE(cut->isVisible());
        EXPECT_FALSE(none->isVisible());
    }
}

// A layout whose pages are not one per sheet shows the whole workbook on every sheet; only a page count other
// than the sheets' says so with the notice.
TEST(NumbersDocumentView, ALayoutOfAnotherPageCountShowsTheWholeWorkbookUnderANotice) {
    UiHarness harness({.language = "zh-Hans-CN"});
    TempDir dir("numbers-whole-layout");
    const struct {
        int pages;
        bool notice;
    } cases[] = {{5, true}, {2, true}, {3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pages) + " pages for 3 sheets");
        const auto pdf = dir / ("layout-" + std::to_string(c.pages) + ".pdf");
        {
            QPdfWriter writer(QString::fromStdString(pdf.string()));
            writer.setPageSize(QPageSize(QSizeF(400, 300), QPageSize::Point));
            QPainter painter(&writer);
            for (int page = 0; page < c.pages; ++page) {
                if (page > 0) writer.newPage();
                painter.drawText(QPointF(40, 40), QString::number(page));
            }
        }
        // Sheets without tables, so the layout is what each of them shows; no page cut per sheet.
        extraction::NumbersWorkbookReader::Result result;
        result.workbook.sheets = {{"One", {}}, {"Two", {}}, {"Three", {}}};
        result.pdfURL = pdf;
        PreviewHost host({900, 600});
        auto* view = host.hold(new ui::previews::NumbersDocumentView(
            nullptr, dir / "Layout.numbers", [&](const std::filesystem::path&, const std::stop_token&) { return result; }));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kPreviewWait));
        UiHarness::settle();
        ASSERT_TRUE(view->layoutView() && view->notice());
        EXPECT_EQ(view->notice()->text(), ui::previews::previewText("原始布局按整份工作簿显示"));
        for (int sheet : {0, 2, 1}) {
            SCOPED_TRACE(sheet);
            UiHarness::click(findIn(view, QStringLiteral("spreadsheet-tab-%1").arg(sheet)));
            EXPECT_EQ(view->selectedSheet(), sheet);
            ASSERT_TRUE(view->layoutView());
            EXPECT_TRUE(view->layoutView()->isVisible());
            EXPECT_EQ(view->layoutView()->pageCount(), c.pages);
            EXPECT_EQ(view->layoutView()->property("identity").toInt(), -1);
            EXPECT_EQ(view->notice()->isVisible(), c.notice);
        }
    }
}

TEST(NumbersDocumentView, AReaderFailureOfItsOwnFallsBackToTheConvertersSheets) {
    UiHarness harness({.language = "zh-Hans-CN"});
    TempDir dir("numbers-fallback");
    const auto workbook = makeWorkbook(dir.path());
    ASSERT_FALSE(workbook.empty()) << "soffice did not convert the workbook";
    struct Case {
        const char* name;
        std::function<void()> fail;
        bool fallsBack;
    };
    const std::vector<Case> cases{
        // The cache could not be stored: the workbook itself still converts.
        {"cache", [] { throw std::filesystem::filesystem_error("no space", std::make_error_code(std::errc::no_space_on_device)); }, true},
        // The converter's own failure: reading the sheets again would fail alike, so the message shows.
        {"converter", [] { throw extraction::LibreOfficeSpreadsheetReader::Failure(
                               extraction::LibreOfficeSpreadsheetReader::Failure::Case::conversionFailed); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PreviewHost host({900, 600});
        auto* view = host.hold(new ui::previews::NumbersDocumentView(
            nullptr, workbook, [&](const std::filesystem::path&, const std::stop_token&) -> extraction::NumbersWorkbookReader::Result {
                c.fail();
                return {};
            }));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, 240'000));
        UiHarness::settle();
        EXPECT_FALSE(view->workbook());
        auto* failure = findIn(view, "item.previewError");
        if (c.fallsBack) {
            ASSERT_TRUE(view->content() && view->content()->isVisible());
            EXPECT_FALSE(failure);
            EXPECT_EQ(view->content()->grid()->geometry().sheet().name, "Summary");
            EXPECT_FALSE(findIn(view, "numbers.tablePicker"));
            UiHarness::click(findIn(view, "spreadsheet-tab-1"));
            EXPECT_EQ(view->content()->grid()->geometry().sheet().name, "Second");
            grabPreview(host.window(), "previews", "numbers-fallback-zh");
        } else {
            EXPECT_FALSE(view->content());
            ASSERT_TRUE(failure && failure->isVisible());
        }
    }
}

TEST(NumbersDocumentView, LongSheetNamesKeepTheLayoutAboveTheTabs) {
    UiHarness harness({.language = "en-US"});
    TempDir dir("numbers-long-tabs");
    const auto pdf = dir / "layout.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        QPainter painter(&writer);
        painter.drawText(QPointF(100, 100), QStringLiteral("Layout"));
    }
    PreviewHost host({500, 400});
    auto* view = host.hold(new ui::previews::NumbersDocumentView(
        nullptr, dir / "Long.numbers", [&](const std::filesystem::path&, const std::stop_token&) {
            extraction::NumbersWorkbookReader::Result result;
            // Sheets without tables show the layout; three sheets and one page: the whole workbook.
            result.workbook.sheets = {{"Quarterly figures by region and product line", {}}, {"Annual budget overview 2024", {}},
                                      {"Notes on the figures", {}}};
            result.pdfURL = pdf;
            return result;
        }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kPreviewWait));
    UiHarness::settle();
    ASSERT_TRUE(view->layoutView() && view->showsLayout());
    const QRect tabs = view->content()->tabStrip()->geometry();
    EXPECT_GT(tabs.height(), 37);  // the tabs' scroll bar below them
    EXPECT_LE(view->layoutView()->geometry().bottom(), tabs.top());
    // The notice has the view's own ground: nothing of the grid beneath shows through it.
    ASSERT_TRUE(view->notice() && view->notice()->isVisible());
    const QImage notice = view->notice()->grab().toImage();
    EXPECT_EQ(notice.pixelColor(notice.width() - 2, 1), ui::palette::themeChromeColor());
    grabPreview(host.window(), "previews", "numbers-long-tab-names");
}

// The shell's layout flag after a read: switched on only for a layout that opens while the workbook is still
// the detail file; an unreadable layout leaves the grid and "not ready"; a read that lands after the detail
// area moved on leaves the flag of the file now shown as it is.
TEST(NumbersDocumentView, TheLayoutFlagFollowsAnOpenedLayoutOfTheFileStillShown) {
    UiHarness harness({.language = "en-US"});
    TempDir dir("numbers-layout-flag");
    const auto layout = dir / "layout.pdf";
    {
        QPdfWriter writer(QString::fromStdString(layout.string()));
        QPainter painter(&writer);
        painter.drawText(QPointF(100, 100), QStringLiteral("Layout"));
    }
    const auto broken = dir / "broken.pdf";
    {
        std::ofstream out(broken, std::ios::binary);
        out << "%PDF-1.4 cut short";
    }
    struct Case {
        const char* name;
        std::filesystem::path pdf;
        bool detailMovesOn;  // another file enters the detail area while the read runs
        bool ready, showsOriginal, layoutShown;
    };
    const std::vector<Case> cases{
        {"layout of the detail file", layout, false, true, true, true},
        {"layout that cannot be opened", broken, false, false, false, false},
        {"detail file changed meanwhile", layout, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& shell = harness.shell();
        const auto url = dir / "Plan.numbers";
        shell.detailFileURL = std::optional<std::filesystem::path>(url);
        shell.previewSpreadsheetReady = false;
        shell.previewSpreadsheetShowsOriginal = false;
        PreviewHost host({900, 600});
        auto* view = new ui::previews::NumbersDocumentView(&shell, url, [&](const std::filesystem::path&, const std::stop_token&) {
            auto result = twoTableWorkbook();
            result.pdfURL = c.pdf;
            return result;
        });
        // The read's result lands on the event loop, which has not run yet.
        if (c.detailMovesOn) shell.detailFileURL = std::optional<std::filesystem::path>(dir / "Other.numbers");
        host.hold(view);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kPreviewWait));
        UiHarness::settle();
        ASSERT_TRUE(view->workbook());
        EXPECT_EQ(shell.previewSpreadsheetReady(), c.ready);
        EXPECT_EQ(shell.previewSpreadsheetShowsOriginal(), c.showsOriginal);
        EXPECT_EQ(view->showsLayout(), c.layoutShown);
        // The grid is there under the layout or in its place.
        ASSERT_TRUE(view->content() && view->content()->isVisible());
        EXPECT_EQ(view->content()->grid()->geometry().sheet().name, "收入 Income");
        if (c.pdf == broken) EXPECT_FALSE(view->layoutView());
    }
}

TEST(NumbersDocumentView, AnUnreadableWorkbookSaysSoOnce) {
    DetailFixture fixture("zh-Hans-CN");
    ui::previews::registerPreviewers();
    const auto item = fixture.importFile("broken.numbers", "PK not a workbook");
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    auto* view = findIn<ui::previews::NumbersDocumentView>(detail, "numbers.document");
    ASSERT_TRUE(view);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, 240'000));
    UiHarness::settle();
    auto* failure = findIn(view, "item.previewError");
    ASSERT_TRUE(failure && failure->isVisible());
    // The message in the secondary colour 12 above the button, nothing else.
    auto* message = findIn<QLabel>(failure, "item.previewError.message");
    auto* button = findIn<QAbstractButton>(failure, "item.previewError.openDefault");
    ASSERT_TRUE(message && button);
    EXPECT_EQ(message->text(), QStringLiteral("无法预览文件内容"));
    EXPECT_EQ(message->palette().color(QPalette::WindowText), ui::palette::secondaryText());
    // It follows the appearance.
    fixture.harness.setAppearance(ui::ThemeAppearance::dark);
    QApplication::processEvents();
    EXPECT_EQ(message->palette().color(QPalette::WindowText), ui::palette::secondaryText());
    fixture.harness.grab("previews", "numbers-error-zh-dark");
    fixture.harness.setAppearance(ui::ThemeAppearance::light);
    QApplication::processEvents();
    EXPECT_EQ(button->text(), QStringLiteral("用默认应用打开"));
    EXPECT_EQ(button->geometry().top() - message->geometry().bottom() - 1, 12);
    EXPECT_EQ(failure->findChildren<QLabel*>().size(), 1);
    EXPECT_FALSE(fixture.harness.shell().previewSpreadsheetReady());
    fixture.harness.grab("previews", "numbers-error-zh");
}

// Another workbook in the detail area while the first is still read: the first read is told to stop and its
// view leaves no message; the second shows its loading view until its own read ends.
TEST(NumbersDocumentView, AnotherWorkbookWhileTheFirstLoadsStopsTheFirstRead) {
    UiHarness harness({.language = "en-US"});
    TempDir dir("numbers-switch");
    struct Gate {
        std::mutex mutex;
        std::condition_variable_any changed;
        bool open = false;
        std::atomic<bool> firstStopped{false}, secondStarted{false};
    };
    auto gate = std::make_shared<Gate>();
    // Whatever happens, no read stays blocked once the test ends.
    struct Opener {
        std::shared_ptr<Gate> gate;
        ~Opener() {
            {
                std::lock_guard lock(gate->mutex);
                gate->open = true;
            }
            gate->changed.notify_all();
            QThreadPool::globalInstance()->waitForDone();
        }
    } opener{gate};
    PreviewHost host({900, 600});
    QPointer<ui::previews::NumbersDocumentView> first = host.hold(new ui::previews::NumbersDocumentView(
        nullptr, dir / "First.numbers",
        [gate](const std::filesystem::path&, const std::stop_token& stop) -> extraction::NumbersWorkbookReader::Result {
            std::unique_lock lock(gate->mutex);
            gate->changed.wait(lock, stop, [&] { return gate->open; });
            if (stop.stop_requested()) gate->firstStopped = true;
            throw platform::CancellationError();
        }));
    EXPECT_TRUE(first->isLoading());
    delete first;
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->firstStopped.load(); }, kPreviewWait));
    auto* second = host.hold(new ui::previews::NumbersDocumentView(
        nullptr, dir / "Second.numbers", [gate](const std::filesystem::path&, const std::stop_token&) {
            gate->secondStarted = true;
            std::unique_lock lock(gate->mutex);
            gate->changed.wait(lock, [&] { return gate->open; });
            return twoTableWorkbook();
        }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->secondStarted.load(); }, kPreviewWait));
    UiHarness::settle();
    EXPECT_TRUE(second->isLoading());
    EXPECT_FALSE(second->content());
    EXPECT_FALSE(findIn(second, "item.previewError"));
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !second->isLoading(); }, kPreviewWait));
    ASSERT_TRUE(second->workbook());
    EXPECT_FALSE(findIn(second, "item.previewError"));
}

// Neither its own reader nor the converter (there is none) reads the workbook: the message and the button,
// which hands the workbook to the default application.
TEST(NumbersDocumentView, WhenBothReadersFailTheButtonOpensTheWorkbookInTheDefaultApplication) {
    UiHarness harness({.language = "en-US"});
    TempDir tools("numbers-both-fail");
    const auto bin = tools / "bin";
    std::filesystem::create_directories(bin);
    const auto record = tools / "opened.txt";
    { std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << "'\n"; }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    ScopedEnvironment environment;
    environment.unset("TESSARIL_SOFFICE_PATH");
    environment.set("PATH", bin.string());
    ScopedConverterRoot root(tools / "root");
    const auto url = tools / "Plan.numbers";
    { std::ofstream(url) << "PK not a workbook"; }
    PreviewHost host({700, 500});
    auto* view = host.hold(new ui::previews::NumbersDocumentView(nullptr, url, [](const std::filesystem::path&, const std::stop_token&)
                                                                     -> extraction::NumbersWorkbookReader::Result {
        throw std::runtime_error("the workbook could not be exported");
    }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isLoading(); }, kPreviewWait));
    UiHarness::settle();
    auto* message = findIn<QLabel>(view, "item.previewError.message");
    auto* button = findIn<QAbstractButton>(view, "item.previewError.openDefault");
    ASSERT_TRUE(message && button && button->isVisible());
    EXPECT_EQ(message->text(), QStringLiteral("Cannot Preview File Contents"));
    EXPECT_FALSE(view->content());
    UiHarness::click(button);
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(record) && std::filesystem::file_size(record) > 0; }, kPreviewWait));
    std::ifstream in(record);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), url.string());
}

}  // namespace
}  // namespace tessaril::test

namespace tessaril::test {
namespace {

TEST(ExcelDocumentView, TheOriginalSwitchShowsTheLayoutPDFAndBack) {
    TempDir dir("excel-original");
    const auto workbook = makeWorkbook(dir.path());
    ASSERT_FALSE(workbook.empty());
    DetailFixture fixture("en-US");
    ui::previews::registerPreviewers();
    PDFReadThreads reads;
    const auto item = fixture.importFile("Sales.xlsx", readFile(workbook));
    QWidget* detail = fixture.open(item);
    ASSERT_TRUE(detail);
    auto* view = findIn<ui::previews::ExcelDocumentView>(detail, "spreadsheet.excel");
    ASSERT_TRUE(view && waitSettled(view) && view->workbook());
    auto& shell = fixture.harness.shell();
    EXPECT_TRUE(shell.previewSpreadsheetReady());
    UiHarness::click(findIn(view, "spreadsheet-tab-1"));
    UiHarness::settle();
    auto* selectedGrid = view->workbook()->grid();
    shell.previewSpreadsheetShowsOriginal = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return qobject_cast<ui::PDFDocumentView*>(view->original()) != nullptr; }, 240'000));
    auto* layout = qobject_cast<ui::PDFDocumentView*>(view->original());
    EXPECT_EQ(layout->pageCount(), 3);  // one page per sheet
    EXPECT_TRUE(reads.allOffTheMainThread());
    EXPECT_TRUE(layout->isVisible());
    EXPECT_FALSE(view->workbook()->isVisible());
    EXPECT_FALSE(view->workbook()->tabStrip()->isVisible());
    fixture.harness.grab("previews", "workbook-layout-en");
    shell.previewSpreadsheetShowsOriginal = false;
    UiHarness::settle();
    EXPECT_FALSE(layout->isVisible());
    EXPECT_TRUE(view->workbook()->isVisible());
    // The sheet selected before comes back as it was, tabs included.
    EXPECT_EQ(view->workbook()->selectedTable(), 1);
    EXPECT_EQ(view->workbook()->grid(), selectedGrid);
    EXPECT_TRUE(view->workbook()->tabStrip()->isVisible());
    EXPECT_TRUE(findIn<QAbstractButton>(view, "spreadsheet-tab-1")->isChecked());
    // The PDF view draws its pages on the global pool: none of those drawings may outlive the harness.
    QThreadPool::globalInstance()->waitForDone();
    UiHarness::settle();
}

}  // namespace
}  // namespace tessaril::test
