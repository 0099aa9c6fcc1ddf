#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <optional>
#include <thread>

#include "extraction/ContentHash.hpp"
#include "extraction/NumbersWorkbook.hpp"
#include "extraction/OfficeConverter.hpp"
#include "extraction/OtherDocumentParsers.hpp"
#include "extraction/PdfDocumentParser.hpp"
#include "extraction/RecognizedPageCache.hpp"
#include "extraction/SpreadsheetReader.hpp"
#include "tests/extraction/ConverterRunChecks.hpp"
#include "tests/extraction/ExtractionFixture.hpp"
#include "tests/extraction/Fixtures.hpp"
#include "tests/extraction/OfficeFixtures.hpp"
#include "platform/PrivateFolders.hpp"
#include "platform/Process.hpp"
#include "platform/Errors.hpp"

using namespace tessaril;
using extraction::LibreOfficeSpreadsheetReader;
using extraction::NumbersDocumentParser;

namespace {
class Documents : public test::ExtractionFixture {
protected:
    void SetUp() override {
        ExtractionFixture::SetUp();
        // A cold soffice on a busy two-core machine can need more than the app's 60 s.
        extraction::setOfficeConverterTimeLimit(std::chrono::seconds(300));
        extraction::NumbersWorkbookReader::setConverterTimeLimit(std::chrono::seconds(300));
    }
    void TearDown() override {
        extraction::setOfficeConverterTimeLimit(std::chrono::seconds(60));
        extraction::NumbersWorkbookReader::setConverterTimeLimit(std::chrono::seconds(90));
        ExtractionFixture::TearDown();
    }
    std::filesystem::path path(const std::string& name) {
        std::filesystem::create_directories(sandbox.path() / "fixtures");
        return sandbox.path() / "fixtures" / name;
    }
};
}  // namespace

TEST_F(Documents, PicturesAreRecognised) {
    test::fixtures::writePicture(path("note.png"), {"Invoice number 4711 is due", "on the first of March"});
    addFileItemCopying("i1", "Photo.PNG", path("note.png"));
    pipeline().parse("i1", 1);
    const auto document = store->fetchParsedDocument("i1", 1).value();
    EXPECT_EQ(document.parserKind, "vision_image_ocr");
    EXPECT_EQ(document.plainText, "Invoice number 4711 is due\non the first of March");
    EXPECT_EQ(document.qualityScore, 0.85);
    EXPECT_EQ(document.pageCount, 1);
    EXPECT_EQ(document.structuredJSON, R"({"pages":[{"index":0,"source":"ocr"}]})");
    EXPECT_EQ(value<std::string>("SELECT fallback_reason FROM parser_runs WHERE item_id = 'i1'"), "image_requires_ocr");

    // A blank picture is a valid, empty result.
    test::fixtures::writeBlankPicture(path("blank.jpg"));
    addFileItemCopying("i2", "blank.jpg", path("blank.jpg"));
    pipeline().parse("i2", 1);
    const auto blank = store->fetchParsedDocument("i2", 1).value();
    EXPECT_EQ(blank.plainText, "");
    EXPECT_EQ(blank.characterCount, 0);
    EXPECT_EQ(blank.qualityScore, 0.0);
    EXPECT_EQ(blank.languageCode, "und");
    EXPECT_EQ(blank.pageCount, 1);
    EXPECT_EQ(blank.structuredJSON, R"({"pages":[{"index":0,"source":"ocr"}]})");
    EXPECT_EQ(value<std::string>("SELECT fallback_reason FROM parser_runs WHERE item_id = 'i2'"), "image_requires_ocr");

    addFileItem("i3", "broken.tiff", "not a picture");
    EXPECT_THROW(pipeline().parse("i3", 1), platform::FileError);
    addFileItem("i4", "anim.gif", "GIF89a");
    EXPECT_THROW(pipeline().parse("i4", 1), extraction::NativeDocumentPipeline::PipelineError);
}

TEST_F(Documents, UnreadablePicturesAreReportedAsCorrupt) {
    // Whatever keeps a picture from loading, the parse reports the file as unreadable.
    std::filesystem::create_directories(path("folder.png"));
    test::writeFile(path("text.png"), "not a picture");
    test::writeFile(path("text.heic"), "not a picture either");
    const struct {
        const char* name;
        const char* extension;
    } cases[] = {{"missing.png", "png"}, {"missing.heic", "heic"}, {"text.png", "png"},
                 {"text.heic", "heic"}, {"folder.png", "png"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultItem item;
        item.id = "p";
        item.fileExtension = c.extension;
        try {
            extraction::VisionImageDocumentParser().parse(item, path(c.name), {});
            ADD_FAILURE() << "no error";
        } catch (const platform::FileError& error) {
            EXPECT_EQ(error.kind(), platform::FileError::Kind::corruptFile);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "another error: " << error.what();
        }
    }
}

TEST_F(Documents, ChinesePicturesAreRecognised) {
    test::fixtures::writePicture(path("zh.png"), {"今天下午三点开会讨论预算", "請準時參加會議"});
    VaultItem item;
    item.id = "z";
    const auto observations = extraction::recognizeTextObservations(extraction::decodePicture(path("zh.png")));
    ASSERT_EQ(observations.size(), 2u);
    EXPECT_EQ(observations[0].text, "今天下午三点开会讨论预算");
    // With Simplified Chinese first among the recognition languages, Traditional text may come out simplified.
    EXPECT_TRUE(observations[1].text == "請準時參加會議" || observations[1].text == "请准时参加会议") << observations[1].text;
    std::cout << "[calibration] Chinese line confidences " << observations[0].confidence << " "
              << observations[1].confidence << "\n";
    EXPECT_GE(observations[0].confidence, 0.6);
}

TEST(Spreadsheets, FlatXmlParserRules) {
    const std::string xml = R"(<?xml version="1.0"?>
<office:document xmlns:office="o" xmlns:table="t" xmlns:text="x" xmlns:style="s" xmlns:fo="f">
<office:automatic-styles>
 <style:style style:name="co1" style:family="table-column"><style:table-column-properties style:column-width="2.54cm"/></style:style>
 <style:style style:name="Base" style:family="table-cell"><style:text-properties fo:font-weight="bold"/></style:style>
 <style:style style:name="Yellow" style:family="table-cell" style:parent-style-name="Base"><style:table-cell-properties fo:background-color="#ffff00"/></style:style>
 <style:style style:name="Clear" style:family="table-cell"><style:table-cell-properties fo:background-color="transparent"/></style:style>
</office:automatic-styles>
<office:body><office:spreadsheet>
<table:table table:name="Data">
 <table:table-column table:style-name="co1"/><table:table-column table:number-columns-repeated="300"/>
 <table:table-row><table:table-cell office:value-type="string"><text:p>a</text:p><text:p>b<text:s text:c="5000"/>c</text:p></table:table-cell>
  <table:table-cell table:number-columns-repeated="8"/><table:table-cell office:value="0.5"><text:p>50%</text:p></table:table-cell>
  <table:table-cell table:number-columns-repeated="1000"/></table:table-row>
 <table:table-row><table:table-cell table:style-name="Yellow"/><table:table-cell table:style-name="Clear"/></table:table-row>
 <table:table-row table:number-rows-repeated="5"/>
 <table:table-row><table:table-cell table:number-columns-spanned="3" table:style-name="Yellow"><text:p>merged</text:p></table:table-cell>
  <table:covered-table-cell/><table:covered-table-cell/><table:table-cell office:value="7"/></table:table-row>
 <table:table-row table:number-rows-repeated="1048576"/>
</table:table></office:spreadsheet></office:body></office:document>)";
    const auto sheets = LibreOfficeSpreadsheetReader::parseSheets(xml);
    ASSERT_EQ(sheets.size(), 1u);
    const auto& sheet = sheets[0];
    ASSERT_EQ(sheet.rows.size(), 8u);  // 1 + coloured row + 5 empty + merged row; trailing empties dropped
    EXPECT_EQ(sheet.rows[0].size(), 10u);
    EXPECT_EQ(sheet.rows[0][0].text, "a\nb" + std::string(1000, ' ') + "c");
    EXPECT_EQ(sheet.rows[0][9].text, "50%");
    EXPECT_EQ(sheet.rows[1].size(), 1u);  // the yellow cell keeps the row; the transparent one is skipped
    EXPECT_TRUE(sheet.rows[2].empty());
    EXPECT_EQ(sheet.rows[7][1].styleName, "Yellow");  // covered cells borrow the spanning cell's style
    EXPECT_TRUE(sheet.rows[7][1].isCovered);
    EXPECT_EQ(sheet.rows[7][3].text, "7");
    EXPECT_DOUBLE_EQ(sheet.columnWidths[0], 115.2);
    EXPECT_EQ(sheet.columnWidths.size(), 256u);
    EXPECT_TRUE(sheet.styles.at("Yellow").bold);
    EXPECT_EQ(sheet.styles.at("Yellow").background, "#ffff00");

    const auto text = LibreOfficeSpreadsheetReader::textSheets(sheets);
    EXPECT_EQ(text[0].tables[0].columnCount, 10);
    EXPECT_EQ(text[0].tables[0].rows[1].size(), 10u);

    // Skipped empty rows count against the cell limit once a later row needs them.
    const std::string huge = R"(<r xmlns:table="t" xmlns:text="x"><table:table table:name="S">
      <table:table-row table:number-rows-repeated="1048576"/><table:table-row><table:table-cell><text:p>x</text:p></table:table-cell></table:table-row>
      </table:table></r>)";
    try {
        LibreOfficeSpreadsheetReader::parseSheets(huge);
        FAIL();
    } catch (const LibreOfficeSpreadsheetReader::Failure& failure) {
        EXPECT_EQ(failure.errorCase(), LibreOfficeSpreadsheetReader::Failure::Case::tooLarge);
    }
    for (const std::string bad : {"<not-closed", "<r xmlns:table=\"t\"><nothing/></r>"}) {
        try {
            LibreOfficeSpreadsheetReader::parseSheets(bad);
            FAIL();
        } catch (const LibreOfficeSpreadsheetReader::Failure& failure) {
            EXPECT_EQ(failure.errorCase(), LibreOfficeSpreadsheetReader::Failure::Case::invalidDocument);
        }
    }
    EXPECT_DOUBLE_EQ(*extraction::spreadsheetLength("0.1in"), 9.6);
    EXPECT_EQ(extraction::spreadsheetLength("10%"), std::nullopt);
}

// A style takes every field it does not set from its parents, the nearest definition winning; bold cannot be
// switched off by a child; a parent chain that loops back resolves, each name counted once.
TEST(Spreadsheets, CellStylesInheritFromTheirParents) {
    const std::string xml = R"(<r xmlns:table="t" xmlns:text="x" xmlns:style="s" xmlns:fo="f"><office:styles xmlns:office="o">
 <style:style style:name="Root" style:family="table-cell"><style:table-cell-properties fo:background-color="#111111" fo:border="0.5pt solid #000000"/><style:text-properties fo:font-weight="bold" fo:color="#222222"/></style:style>
 <style:style style:name="Child" style:family="table-cell" style:parent-style-name="Root"><style:table-cell-properties fo:background-color="#333333"/><style:text-properties fo:font-weight="normal"/></style:style>
 <style:style style:name="Plain" style:family="table-cell" style:parent-style-name="Child"/>
 <style:style style:name="Ping" style:family="table-cell" style:parent-style-name="Pong"><style:text-properties fo:color="#444444"/></style:style>
 <style:style style:name="Pong" style:family="table-cell" style:parent-style-name="Ping"><style:table-cell-properties fo:background-color="#555555"/><style:text-properties fo:color="#666666"/></style:style>
</office:styles><table:table table:name="S">
 <table:table-row><table:table-cell><text:p>a</text:p></table:table-cell><table:table-cell/><table:table-cell><text:p>c</text:p></table:table-cell></table:table-row>
 <table:table-row><table:table-cell table:number-columns-repeated="6"/><table:table-cell><text:p>g</text:p></table:table-cell></table:table-row>
</table:table></r>)";
    const auto sheets = LibreOfficeSpreadsheetReader::parseSheets(xml);
    ASSERT_EQ(sheets.size(), 1u);
    const auto& styles = sheets[0].styles;
    const auto& child = styles.at("Child");
    EXPECT_EQ(child.background, "#333333");                 // its own
    EXPECT_EQ(child.foreground, "#222222");                 // the parent's
    EXPECT_EQ(child.borderLeft, "0.5pt solid #000000");
    EXPECT_TRUE(child.bold);                                // "normal" does not switch it off
    EXPECT_EQ(styles.at("Plain"), child);                   // nothing of its own: the whole chain
    EXPECT_EQ(styles.at("Ping").foreground, "#444444");     // nearest wins, in the loop too
    EXPECT_EQ(styles.at("Ping").background, "#555555");
    EXPECT_EQ(styles.at("Pong").foreground, "#666666");
    EXPECT_EQ(sheets[0].columnCount(), 7);
    EXPECT_EQ(extraction::SpreadsheetSheet{}.columnCount(), 0);
}

// Row and column sizes come from their styles within their bounds; a table without a name is numbered after the
// sheets already read; the cell limit counts the cells kept across the whole workbook.
TEST(Spreadsheets, SizesNamesAndTheWorkbookCellLimit) {
    const std::string xml = R"(<r xmlns:table="t" xmlns:text="x" xmlns:style="s" xmlns:fo="f"><office:automatic-styles xmlns:office="o">
 <style:style style:name="ro1" style:family="table-row"><style:table-row-properties style:row-height="1in"/></style:style>
 <style:style style:name="ro2" style:family="table-row"><style:table-row-properties style:row-height="10in"/></style:style>
 <style:style style:name="ro3" style:family="table-row"><style:table-row-properties style:row-height="50%"/></style:style>
 <style:style style:name="ro4" style:family="table-row"><style:table-row-properties style:min-row-height="0.1in"/></style:style>
 <style:style style:name="co1" style:family="table-column"><style:table-column-properties style:column-width="0.1in"/></style:style>
 <style:style style:name="co2" style:family="table-column"><style:table-column-properties style:column-width="10in"/></style:style>
</office:automatic-styles>
<table:table table:name="First"><table:table-row><table:table-cell><text:p>a</text:p></table:table-cell></table:table-row></table:table>
<table:table>
 <table:table-column table:style-name="co1"/><table:table-column/><table:table-column table:style-name="co2"/>
 <table:table-column table:style-name="none"/>
 <table:table-row table:style-name="ro1"><table:table-cell><text:p>1</text:p></table:table-cell></table:table-row>
 <table:table-row table:style-name="ro2"><table:table-cell><text:p>2</text:p></table:table-cell></table:table-row>
 <table:table-row table:style-name="ro3"><table:table-cell><text:p>3</text:p></table:table-cell></table:table-row>
 <table:table-row table:style-name="ro4"><table:table-cell><text:p>4</text:p></table:table-cell></table:table-row>
 <table:table-row><table:table-cell><text:p>5</text:p></table:table-cell></table:table-row>
</table:table></r>)";
    const auto sheets = LibreOfficeSpreadsheetReader::parseSheets(xml);
    ASSERT_EQ(sheets.size(), 2u);
    EXPECT_EQ(sheets[0].name, "First");
    EXPECT_EQ(sheets[1].name, "Sheet 2");
    EXPECT_EQ(sheets[1].rowHeights, (std::vector<double>{96, 400, 32, 20, 32}));
    EXPECT_EQ(sheets[1].columnWidths, (std::vector<double>{24, 120, 800, 120}));

    // Sheets of retained cells, each a column of one text cell repeated down the rows.
    auto workbook = [](std::initializer_list<long> rowsPerSheet) {
        std::string doc = R"(<r xmlns:table="t" xmlns:text="x">)";
        for (const long rows : rowsPerSheet)
            doc += "<table:table table:name=\"S\"><table:table-row table:number-rows-repeated=\"" + std::to_string(rows) +
                   "\"><table:table-cell><text:p>x</text:p></table:table-cell></table:table-row></table:table>";
        return doc + "</r>";
    };
    const struct {
        std::initializer_list<long> rows;
        bool tooLarge;
    } cases[] = {
        {{150'000, 60'000}, true},
        {{150'000, 50'000}, false},
        {{60'000, 60'000, 60'000, 60'000}, true},
        {{200'000}, false},
        {{200'001}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows.size()) + " sheets, first " + std::to_string(*c.rows.begin()));
        try {
            const auto read = LibreOfficeSpreadsheetReader::parseSheets(workbook(c.rows));
            EXPECT_FALSE(c.tooLarge);
            EXPECT_EQ(read.size(), c.rows.size());
        } catch (const LibreOfficeSpreadsheetReader::Failure& failure) {
            EXPECT_TRUE(c.tooLarge);
            EXPECT_EQ(failure.errorCase(), LibreOfficeSpreadsheetReader::Failure::Case::tooLarge);
        }
    }
}

TEST(Spreadsheets, NumbersOverviewLines) {
    extraction::SpreadsheetTable table{"Budget", 5, 3, 0,
                                       {{"Region", "", "Note"}, {"", "", ""}, {"North", "120", ""},
                                        {"South", "80", "fast"}, {"East", "1", ""}}};
    EXPECT_EQ(NumbersDocumentParser::overviewText({{"Budget", {table}}}),
              "[Sheet 1] Budget\nTable 1: Budget, 5 rows × 3 columns\nHeader: column 1: Region; column 3: Note\n"
              "Non-empty cells: 9\nRow 3: column 1: North; column 2: 120\nRow 4: column 1: South; column 2: 80; "
              "column 3: fast\nRow 5: column 1: East; column 2: 1");
}

namespace {
extraction::SpreadsheetSheet filledSheet(std::size_t rows, std::size_t columns) {
    extraction::SpreadsheetSheet sheet;
    sheet.name = "Sheet " + std::to_string(rows) + "x" + std::to_string(columns);
    for (std::size_t r = 0; r < rows; ++r) {
        std::vector<extraction::SpreadsheetCell> row(columns);
        for (std::size_t c = 0; c < columns; ++c) row[c].text = std::to_string(r) + ":" + std::to_string(c);
        sheet.rows.push_back(std::move(row));
        sheet.rowHeights.push_back(17.0 + static_cast<double>(r % 3));
    }
    for (std::size_t c = 0; c < columns; ++c) sheet.columnWidths.push_back(60.0 + static_cast<double>(c % 5));
    return sheet;
}
}  // namespace

TEST(Spreadsheets, NumbersTablesAreReadWithinTheirLimits) {
    using Reader = extraction::NumbersWorkbookReader;
    struct Case {
        std::vector<std::pair<std::size_t, std::size_t>> sheets;  // rows × columns, in workbook order
        std::vector<std::size_t> rows, columns;                     // what each table keeps
        std::vector<bool> truncated;
    };
    const std::vector<Case> cases = {
        {{{10, 600}}, {10}, {512}, {true}},
        {{{5'001, 3}}, {5'000}, {3}, {true}},
        {{{5'000, 3}, {0, 0}}, {5'000, 0}, {3, 0}, {false, false}},
        // One budget of 250,000 cells for the workbook, spent in sheet order.
        {{{1'000, 200}, {1'000, 200}, {10, 200}}, {1'000, 250, 0}, {200, 200, 0}, {false, true, true}},
        // A table without columns keeps its (empty) rows and spends none of the budget: the next one still
        // gets all of it.
        {{{10, 0}, {1'250, 200}}, {10, 1'250}, {0, 200}, {false, false}},
    };
    for (const auto& c : cases) {
        std::int64_t budget = Reader::workbookCellLimit;
        for (std::size_t i = 0; i < c.sheets.size(); ++i) {
            const auto sheet = filledSheet(c.sheets[i].first, c.sheets[i].second);
            const auto table = Reader::tableOf(sheet, budget);
            SCOPED_TRACE(sheet.name + " as sheet " + std::to_string(i));
            EXPECT_EQ(table.rows.size(), c.rows[i]);
            EXPECT_EQ(table.heights.size(), c.rows[i]);
            for (const auto& row : table.rows) ASSERT_EQ(row.size(), c.columns[i]);
            EXPECT_EQ(table.widths.size(), c.rows[i] ? c.columns[i] : std::min<std::size_t>(c.sheets[i].second, Reader::columnLimit));
            EXPECT_EQ(table.truncated, c.truncated[i]);
            if (!table.rows.empty() && c.columns[i] > 0) {
                EXPECT_EQ(table.rows.back().back(), std::to_string(c.rows[i] - 1) + ":" + std::to_string(c.columns[i] - 1));
                EXPECT_EQ(table.heights.back(), sheet.rowHeights[c.rows[i] - 1]);
            }
        }
    }
    // The grid marks the header rows and columns bold, and nothing else.
    std::int64_t budget = Reader::workbookCellLimit;
    auto table = Reader::tableOf(filledSheet(3, 4), budget);
    table.headerRows = 1;
    table.headerColumns = 2;
    const auto grid = Reader::gridSheet(table);
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 4; ++c)
            EXPECT_EQ(grid.rows[r][c].styleName.has_value(), r < 1 || c < 2) << r << ":" << c;
    ASSERT_TRUE(grid.styles.count("header"));
    EXPECT_TRUE(grid.styles.at("header").bold);
}

// Pages and Numbers files cannot be made on this machine; soffice recognises documents by content, so an
// OOXML document saved under the .pages or .numbers name drives the same routes end to end.
TEST_F(Documents, PagesAndNumbersThroughTheConverter) {
    const auto& fixtures = test::fixtures::officeFixtures();
    if (fixtures.docx.empty()) FAIL() << "soffice is not installed (libreoffice-nogui, deps/apt/extraction.txt)";
    addFileItemCopying("p1", "report.pages", fixtures.docx);
    pipeline().parse("p1", 1);
    const auto pages = store->fetchParsedDocument("p1", 1).value();
    EXPECT_EQ(pages.parserKind, "pages_pdf_vision");
    EXPECT_EQ(pages.parserVersion, "1.0.0");
    EXPECT_EQ(pages.plainText.rfind("[Page 1]\nQuarterly Report", 0), 0u);
    const auto structure = nlohmann::json::parse(*pages.structuredJSON);
    EXPECT_EQ(structure["policy"], "pages-quality-policy-v1");
    EXPECT_EQ(structure["converter"], "libreoffice");
    EXPECT_EQ(structure["source_kind"], "pages_export_pdf");
    EXPECT_EQ(structure["file_sha256"], extraction::fileSHA256Hex(store->itemFileURL("p1")));
    // Unchanged: skipped by the pipeline; the export is cached and reused.
    pipeline().parse("p1", 1);
    EXPECT_EQ(runCount("p1"), 1);
    const auto cache = extraction::WordPDFPreviewConverter::cacheFolder("PagesLibreOfficePreviews");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache), std::filesystem::directory_iterator()), 1);

    addFileItemCopying("n1", "budget.numbers", fixtures.xlsx);
    pipeline().parse("n1", 1);
    const auto numbers = store->fetchParsedDocument("n1", 1).value();
    EXPECT_EQ(numbers.qualityScore, 0.9);
    EXPECT_EQ(numbers.plainText.rfind("[Sheet 1] budget\nTable 1: budget, 3 rows × 3 columns\n"
                                      "Header: column 1: Region; column 2: Amount; column 3: Note",
                                      0),
              0u)
        << numbers.plainText;
    const auto numbersJSON = nlohmann::json::parse(*numbers.structuredJSON);
    EXPECT_EQ(numbersJSON["table_count"], 1);
    EXPECT_EQ(numbersJSON["nonempty_cells"], 9);
    EXPECT_EQ(numbersJSON["sheets"][0]["tables"][0]["rows"][2][2], "growing fast");

    // Without a converter the Numbers route ends with the reader's own failure, unchanged.
    environment.set("TESSARIL_SOFFICE_PATH", (sandbox.path() / "none").string());
    environment.set("PATH", sandbox.path().string());
    extraction::setOfficeConverterSystemRoot(sandbox.path());
    addFileItemCopying("n2", "other.numbers", fixtures.xlsx);
    try {
        pipeline().parse("n2", 1);
        ADD_FAILURE();
    } catch (const LibreOfficeSpreadsheetReader::Failure& failure) {
        EXPECT_EQ(failure.errorCase(), LibreOfficeSpreadsheetReader::Failure::Case::unavailable);
    }
    extraction::setOfficeConverterSystemRoot("/");
}

// The Pages parser itself, with a stand-in converter that counts its runs and can change the document while
// it converts: an unchanged document reuses the cached export (same export digest, no second run); a document
// changed between the two digests ends as cancelled.
TEST_F(Documents, PagesExportIsReusedAndAChangeDuringTheParseCancelsIt) {
    const auto exported = path("export.pdf");
    test::fixtures::writeTextPdf(exported, {{"Quarterly Report", "Revenue grew in every region during the third quarter.",
                                             "The northern office opened two new branches and hired twelve people.",
                                             "Costs stayed flat while the number of customers rose by a fifth."}});
    const auto runs = path("runs.log");
    const auto change = path("change-now");
    const auto converter = path("soffice");
    test::writeFile(converter, "#!/bin/sh\nout=\"\"; prev=\"\"; doc=\"\"\n"
                               "for a in \"$@\"; do [ \"$prev\" = \"--outdir\" ] && out=\"$a\"; prev=\"$a\"; doc=\"$a\"; done\n"
                               "echo run >> '" + runs.string() + "'\n"
                               "name=$(basename \"$doc\"); cp '" + exported.string() + "' \"$out/${name%.*}.pdf\"\n"
                               "[ -e '" + change.string() + "' ] && printf x >> \"$doc\"\nexit 0\n");
    std::filesystem::permissions(converter, std::filesystem::perms::owner_all);
    environment.set("TESSARIL_SOFFICE_PATH", converter.string());
    auto runCountOfConverter = [&] {
        const std::string log = std::filesystem::exists(runs) ? test::readFile(runs) : "";
        return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    };
    VaultItem item;
    item.id = "p";
    item.fileExtension = "pages";
    const extraction::PagesDocumentParser parser;
    test::writeFile(path("report.pages"), "first version");
    std::vector<std::string> digests;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto output = parser.parse(item, path("report.pages"), {});
        const auto structure = nlohmann::json::parse(*output.document.structuredJSON);
        digests.push_back(structure["export_pdf_sha256"].get<std::string>());
        EXPECT_EQ(structure["file_sha256"], extraction::fileSHA256Hex(path("report.pages")));
        EXPECT_EQ(output.document.plainText.rfind("[Page 1]\nQuarterly Report", 0), 0u) << output.document.plainText;
    }
    EXPECT_EQ(digests[0], extraction::fileSHA256Hex(exported));
    EXPECT_EQ(digests[1], digests[0]);
    EXPECT_EQ(runCountOfConverter(), 1);

    test::writeFile(change, "");
    test::writeFile(path("draft.pages"), "changed while converting");
    EXPECT_THROW(parser.parse(item, path("draft.pages"), {}), platform::CancellationError);
    EXPECT_EQ(runCountOfConverter(), 2);

    // A document gone by the time of the export fails with the file system's own not-found error, and the
    // converter is never started for it.
    try {
        extraction::convertPagesDocumentToPDF(path("gone.pages"));
        ADD_FAILURE() << "a missing document was exported";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory) << error.what();
    }
    EXPECT_EQ(runCountOfConverter(), 2);
}

// The Pages record takes the exported PDF's verdicts whole: its page progress, page count, score and the
// reason given when recognition was needed, under the Pages parser's own identity; and an export whose PDF
// is refused stays cached, so the unchanged document is not converted again.
TEST_F(Documents, PagesRecordsCarryTheExportedPdfsVerdicts) {
    const auto scanned = path("scanned.pdf");
    test::fixtures::writeScannedPdf(scanned, {{"The quarterly inventory report lists every warehouse shelf.",
                                               "Each shelf holds boxes of paper, pens and printer toner.",
                                               "Counting finished on Friday afternoon without errors."}});
    const auto unreadable = path("unreadable.pdf");
    // A page of text and a page of rules, nothing on it to read: two pages with a weak one.
    test::fixtures::writeTextPdf(unreadable, {{"Revenue grew in every region during the third quarter of the year.",
                                               "The northern office opened two new branches and hired twelve people."},
                                              test::fixtures::Lines(40, "#### ==== #### ==== #### ==== #### ==== ####")});
    const auto runs = path("runs.log");
    const auto converter = path("soffice");
    // The stand-in converter exports the PDF named beside the document ("<document>.export").
    test::writeFile(converter, "#!/bin/sh\nout=\"\"; prev=\"\"; doc=\"\"\n"
                               "for a in \"$@\"; do [ \"$prev\" = \"--outdir\" ] && out=\"$a\"; prev=\"$a\"; doc=\"$a\"; done\n"
                               "echo run >> '" + runs.string() + "'\n"
                               "name=$(basename \"$doc\"); cp \"$(cat \"$doc.export\")\" \"$out/${name%.*}.pdf\"\nexit 0\n");
    std::filesystem::permissions(converter, std::filesystem::perms::owner_all);
    environment.set("TESSARIL_SOFFICE_PATH", converter.string());
    VaultItem item;
    item.id = "p";
    item.fileExtension = "pages";
    const extraction::PagesDocumentParser parser;

    test::writeFile(path("scan.pages"), "a scanned document");
    test::writeFile(path("scan.pages.export"), scanned.string());
    std::vector<std::string> progress;
    extraction::ParseContext context;
    context.pageProgress = [&](const std::string& stage, int page, int total) {
        progress.push_back(stage + " " + std::to_string(page) + "/" + std::to_string(total));
    };
    const auto output = parser.parse(item, path("scan.pages"), context);
    EXPECT_EQ(progress, (std::vector<std::string>{"PDFKit 1/1", "Vision OCR 1/1"}));
    EXPECT_EQ(output.document.parserKind, "pages_pdf_vision");
    EXPECT_EQ(output.document.parserVersion, "1.0.0");
    EXPECT_EQ(output.document.pageCount, 1);
    EXPECT_EQ(output.document.qualityScore, 1.0);
    EXPECT_EQ(output.fallbackReason, "pdfkit_low_quality_used_vision");
    const auto structure = nlohmann::json::parse(*output.document.structuredJSON);
    EXPECT_EQ(structure["pages"][0]["source"], "ocr");
    EXPECT_EQ(structure["export_pdf_sha256"], extraction::fileSHA256Hex(scanned));

    test::writeFile(path("short.pages"), "a document with too little text");
    test::writeFile(path("short.pages.export"), unreadable.string());
    // The recogniser finds nothing on the page of rules.
    extraction::ParseContext withCache;
    withCache.recognizedPages = std::make_shared<extraction::RecognizedPageCache>(path("recognized"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        withCache.recognizedPages->store(extraction::fileSHA256Hex(unreadable), 1, {});
        try {
            parser.parse(item, path("short.pages"), withCache);
            ADD_FAILURE() << "an export without enough text was accepted";
        } catch (const extraction::PDFKitDocumentParser::PDFError& error) {
            EXPECT_EQ(error.errorCase(), extraction::PDFKitDocumentParser::PDFError::Case::insufficientText);
        }
    }
    const std::string log = test::readFile(runs);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "one conversion for each document";
}

// The Numbers parser itself, with a stand-in converter that hands back a prepared flat spreadsheet and can
// change the workbook while it converts: a sheet without rows has nothing to summarise, and a workbook changed
// between the two digests ends as cancelled.
TEST_F(Documents, NumbersParsesEndWithoutDataOrAsCancelledWhenTheWorkbookChanges) {
    const std::string sheetOf = R"(<?xml version="1.0"?>
<office:document xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body><office:spreadsheet>
<table:table table:name="Budget">)";
    const std::string end = "</table:table></office:spreadsheet></office:body></office:document>";
    const std::string filled = "<table:table-row><table:table-cell><text:p>Region</text:p></table:table-cell>"
                               "</table:table-row><table:table-row><table:table-cell><text:p>North</text:p>"
                               "</table:table-cell></table:table-row>";
    const auto change = path("change-now");
    const auto converter = path("soffice");
    test::writeFile(converter, "#!/bin/sh\nout=\"\"; prev=\"\"; doc=\"\"\n"
                               "for a in \"$@\"; do [ \"$prev\" = \"--outdir\" ] && out=\"$a\"; prev=\"$a\"; doc=\"$a\"; done\n"
                               "name=$(basename \"$doc\"); cp '" + path("sheet.fods").string() + "' \"$out/${name%.*}.fods\"\n"
                               "[ -e '" + change.string() + "' ] && printf x >> \"$doc\"\nexit 0\n");
    std::filesystem::permissions(converter, std::filesystem::perms::owner_all);
    environment.set("TESSARIL_SOFFICE_PATH", converter.string());
    VaultItem item;
    item.id = "n";
    item.fileExtension = "numbers";
    const NumbersDocumentParser parser;
    // What one parse gives: the first overview line and the cell count, or how it ended.
    const auto outcome = [&](const std::filesystem::path& workbook) -> std::string {
        try {
            const auto output = parser.parse(item, workbook, {});
            const auto structure = nlohmann::json::parse(*output.document.structuredJSON);
            EXPECT_EQ(structure["file_sha256"], extraction::fileSHA256Hex(workbook));
            return output.document.plainText.substr(0, output.document.plainText.find('\n')) + ", " +
                   structure["nonempty_cells"].dump() + " cells";
        } catch (const platform::CancellationError&) {
            return "cancelled";
        } catch (const NumbersDocumentParser::ExtractionError& error) {
            return error.localizedDescription();
        }
    };
    const struct {
        std::string name;
        std::string rows;  // the sheet's rows in the converted XML
        bool changeWhileRead;
        std::string outcome;
    } cases[] = {
        {"filled", filled, false, "[Sheet 1] Budget, 2 cells"},
        {"no-rows", "", false, "The spreadsheet has no content usable for a summary."},
        {"changed", filled, true, "cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(path("sheet.fods"), sheetOf + c.rows + end);
        std::filesystem::remove(change);
        if (c.changeWhileRead) test::writeFile(change, "");
        const auto workbook = path(c.name + ".numbers");
        test::writeFile(workbook, "workbook " + c.name);
        EXPECT_EQ(outcome(workbook), c.outcome);
    }
}

TEST(Spreadsheets, DeeplyNestedTextAndLengthUnits) {
    // One streaming pass: a paragraph nested a hundred thousand spans deep is read like any other.
    const int depth = 100'000;
    std::string spans;
    for (int i = 0; i < depth; ++i) spans += "<text:span>";
    spans += "deep";
    for (int i = 0; i < depth; ++i) spans += "</text:span>";
    const std::string nested = R"(<r xmlns:table="t" xmlns:text="x"><table:table table:name="S"><table:table-row><table:table-cell><text:p>)" +
                               spans + "</text:p></table:table-cell></table:table-row></table:table></r>";
    const auto sheets = LibreOfficeSpreadsheetReader::parseSheets(nested);
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].rows.at(0).at(0).text, "deep");

    const std::vector<std::pair<std::string, std::optional<double>>> lengths{
        {"2.54cm", 96.0}, {"25.4mm", 96.0}, {"1in", 96.0}, {"72pt", 96.0}, {"96px", 96.0}, {"+1in", 96.0},
        {"0.5in", 48.0}, {"1IN", std::nullopt}, {"in", std::nullopt}, {"10%", std::nullopt}, {" 1in", std::nullopt},
        {"1,5cm", std::nullopt}, {"1in ", std::nullopt}};
    for (const auto& [text, length] : lengths) {
        const auto read = extraction::spreadsheetLength(text);
        ASSERT_EQ(read.has_value(), length.has_value()) << text;
        if (length) {
            EXPECT_NEAR(*read, *length, 1e-9) << text;
        }
    }
}

// A comment's paragraphs are read like the cell's own and join its text; the comment's author and date, outside
// any paragraph, do not. A font size is taken at nine tenths, from the Asian size when no other is given.
TEST(Spreadsheets, CommentParagraphsJoinTheCellTextAndFontSizesAreScaled) {
    const std::string xml = R"(<r xmlns:table="t" xmlns:text="x" xmlns:style="s" xmlns:fo="f" xmlns:office="o" xmlns:dc="d">
 <style:style style:name="Ten" style:family="table-cell"><style:text-properties fo:font-size="10pt"/></style:style>
 <style:style style:name="Asian" style:family="table-cell"><style:text-properties style:font-size-asian="20px"/></style:style>
 <style:style style:name="Odd" style:family="table-cell"><style:text-properties fo:font-size="50%"/></style:style>
 <table:table table:name="S"><table:table-row>
  <table:table-cell table:style-name="Ten"><office:annotation><dc:creator>Ann</dc:creator><dc:date>2024-01-01</dc:date>
   <text:p>check</text:p></office:annotation><text:p>a</text:p></table:table-cell>
  <table:table-cell><office:annotation><dc:creator>Bo</dc:creator><text:p>only</text:p></office:annotation></table:table-cell>
 </table:table-row></table:table></r>)";
    const auto sheets = LibreOfficeSpreadsheetReader::parseSheets(xml);
    ASSERT_EQ(sheets.size(), 1u);
    const auto& row = sheets[0].rows.at(0);
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[0].text, "check\na");
    EXPECT_EQ(row[1].text, "only");
    const auto& styles = sheets[0].styles;
    ASSERT_TRUE(styles.at("Ten").fontSize && styles.at("Asian").fontSize);
    EXPECT_NEAR(*styles.at("Ten").fontSize, 12.0, 1e-9);
    EXPECT_NEAR(*styles.at("Asian").fontSize, 18.0, 1e-9);
    EXPECT_EQ(styles.at("Odd").fontSize, std::nullopt);
}

TEST(Spreadsheets, NumbersPreviewJSONNeedsEveryKeyOfItsType) {
    using Reader = extraction::NumbersWorkbookReader;
    extraction::NumbersWorkbookPreview preview;
    preview.sheets = {{"计划 Plan", {{"Income", {{"Month", "Amount"}, {"January", ""}}, {90.5, 70}, {20, 21}, 1, 0, true}}},
                      {"Empty", {}}};
    EXPECT_EQ(Reader::decodePreview(Reader::encodePreview(preview)), preview);
    const auto table = [](const std::string& change) {
        nlohmann::json value = {{"name", "T"}, {"rows", {{"a"}}}, {"widths", {10}}, {"heights", {20}},
                                {"headerRows", 1}, {"headerColumns", 0}, {"truncated", false}};
        if (change.rfind("-", 0) == 0) value.erase(change.substr(1));
        else if (!change.empty()) value.merge_patch(nlohmann::json::parse(change));
        return nlohmann::json{{"sheets", {{{"name", "S"}, {"tables", {value}}}}}}.dump();
    };
    EXPECT_TRUE(Reader::decodePreview(table("")));
    for (const std::string change : {"-name", "-rows", "-widths", "-heights", "-headerRows", "-headerColumns", "-truncated",
                                     R"({"rows": [[1]]})", R"({"rows": ["a"]})", R"({"widths": ["10"]})", R"({"headerRows": 1.5})",
                                     R"({"truncated": "no"})", R"({"name": 3})"})
        EXPECT_FALSE(Reader::decodePreview(table(change))) << change;
    for (const std::string bad : {"", "[]", R"({"sheets": {}})", R"({"sheets": [{"name": "S"}]})", R"({"other": []})"})
        EXPECT_FALSE(Reader::decodePreview(bad)) << bad;
}

TEST_F(Documents, NumbersPreviewsAreKeptByTheirContent) {
    using Reader = extraction::NumbersWorkbookReader;
    using Failure = LibreOfficeSpreadsheetReader::Failure;
    const auto& fixtures = test::fixtures::officeFixtures();
    if (fixtures.xlsx.empty()) FAIL() << "soffice is not installed (libreoffice-nogui, deps/apt/extraction.txt)";
    const auto workbook = path("budget.numbers");
    std::filesystem::copy_file(fixtures.xlsx, workbook, std::filesystem::copy_options::overwrite_existing);
    const auto folder = Reader::cacheRoot() / extraction::fileSHA256Hex(workbook);
    const auto first = Reader::read(workbook);
    ASSERT_EQ(first.pdfURL, folder / "workbook.pdf");
    EXPECT_EQ(Reader::pdfPageCount(*first.pdfURL), 1);
    EXPECT_EQ(Reader::decodePreview(test::readFile(folder / "workbook.json")), first.workbook);
    EXPECT_EQ(first.workbook.sheets.at(0).tables.at(0).rows.at(0).at(0), "Region");
    EXPECT_EQ(first.sheetPDFs.size(), first.workbook.sheets.size());
    EXPECT_EQ(Reader::cacheRoot(), platform::appCacheRoot() / "Tessaril" / "NumbersNativePreviews-v1");

    // Without a converter the entry still answers; a broken entry or new content needs the converter.
    environment.set("TESSARIL_SOFFICE_PATH", (sandbox.path() / "none").string());
    environment.set("PATH", sandbox.path().string());
    extraction::setOfficeConverterSystemRoot(sandbox.path());
    const auto again = Reader::read(workbook);
    EXPECT_EQ(again.workbook, first.workbook);
    EXPECT_EQ(again.pdfURL, first.pdfURL);
    const auto expectUnavailable = [&](const std::filesystem::path& file, const std::string& why) {
        try {
            Reader::read(file);
            ADD_FAILURE() << why;
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.errorCase(), Failure::Case::unavailable) << why;
        }
    };
    const std::string json = test::readFile(folder / "workbook.json"), pdf = test::readFile(folder / "workbook.pdf");
    test::writeFile(folder / "workbook.json", R"({"sheets": []})");
    expectUnavailable(workbook, "a preview without sheets");
    test::writeFile(folder / "workbook.json", json);
    test::writeFile(folder / "workbook.pdf", "%PDF-1.4 no pages");
    expectUnavailable(workbook, "a layout without pages");
    test::writeFile(folder / "workbook.pdf", pdf);
    EXPECT_EQ(Reader::read(workbook).workbook, first.workbook);
    test::writeFile(workbook, test::readFile(workbook) + " ");
    expectUnavailable(workbook, "other content");
    extraction::setOfficeConverterSystemRoot("/");
}

// A layout PDF of any size goes into the entry whole (a sparse one of more than 600 MiB), readable by its user
// only, and is cut into its sheet's page; no temporary file stays in the entry.
TEST_F(Documents, ANumbersLayoutOfAnySizeIsKept) {
    using Reader = extraction::NumbersWorkbookReader;
    const auto xml = path("sheet.fods");
    test::writeFile(xml, "<r xmlns:table=\"t\" xmlns:text=\"x\"><table:table table:name=\"Atlas\"><table:table-row>"
                         "<table:table-cell><text:p>12</text:p></table:table-cell></table:table-row></table:table></r>");
    const auto large = path("layout.pdf");
    test::fixtures::writeSparsePdf(large, 600ull * 1024 * 1024);
    const auto fake = sandbox.path() / "fake" / "soffice";
    test::writeFile(fake, "#!/bin/sh\nout=; target=; previous=\n"
                          "for a; do [ \"$previous\" = --outdir ] && out=$a; [ \"$previous\" = --convert-to ] && target=$a;"
                          " previous=$a; done\n"
                          "name=$(basename \"$a\"); stem=${name%.*}\n"
                          "case \"$target\" in\n"
                          "  fods*) cp '" + xml.string() + "' \"$out/$stem.fods\";;\n"
                          "  pdf*) cp --sparse=always '" + large.string() + "' \"$out/$stem.pdf\";;\n"
                          "esac\n");
    std::filesystem::permissions(fake, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
    environment.set("TESSARIL_SOFFICE_PATH", fake.string());
    const auto workbook = path("atlas.numbers");
    test::writeFile(workbook, "PK atlas");
    const auto result = Reader::read(workbook);
    const auto folder = Reader::cacheRoot() / extraction::fileSHA256Hex(workbook);
    ASSERT_EQ(result.pdfURL, folder / "workbook.pdf");
    EXPECT_EQ(std::filesystem::file_size(*result.pdfURL), std::filesystem::file_size(large));
    EXPECT_EQ(Reader::pdfPageCount(*result.pdfURL), 1);
    EXPECT_EQ(std::filesystem::status(*result.pdfURL).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(result.workbook.sheets.at(0).tables.at(0).rows.at(0).at(0), "12");
    ASSERT_EQ(result.sheetPDFs.size(), 1u);
    EXPECT_EQ(Reader::pdfPageCount(result.sheetPDFs[0]), 1);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"workbook-sheet-0.pdf", "workbook.json", "workbook.pdf"}));
}

namespace {

// A stand-in converter at `fake`: it notes each target it is given in `runs`, writes the flat XML `xml` for the
// sheets and runs `layout` for the PDF (with $out and $stem set).
void writeNumbersConverter(const std::filesystem::path& fake, const std::filesystem::path& runs,
                           const std::filesystem::path& xml, const std::string& sheets, const std::string& layout) {
    test::writeFile(fake, "#!/bin/sh\nout=; target=; previous=\n"
                          "for a; do [ \"$previous\" = --outdir ] && out=$a; [ \"$previous\" = --convert-to ] && target=$a;"
                          " previous=$a; done\n"
                          "name=$(basename \"$a\"); stem=${name%.*}\n"
                          "echo \"$target\" >> '" + runs.string() + "'\n"
                          "case \"$target\" in\n"
                          "  fods*) " + sheets + "\n    cp '" + xml.string() + "' \"$out/$stem.fods\";;\n"
                          "  pdf*) " + layout + ";;\n"
                          "esac\n");
    std::filesystem::permissions(fake, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
}

int lineCount(const std::filesystem::path& file) {
    std::error_code none;
    if (!std::filesystem::exists(file, none)) return 0;
    const auto text = test::readFile(file);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

const char* const atlasSheet = "<r xmlns:table=\"t\" xmlns:text=\"x\"><table:table table:name=\"Atlas\"><table:table-row>"
                               "<table:table-cell><text:p>12</text:p></table:table-cell></table:table-row></table:table></r>";

}  // namespace

// A workbook whose layout cannot be made is shown as its grid alone, and nothing is kept for it: the next read
// converts it again.
TEST_F(Documents, ANumbersWorkbookWithoutALayoutIsConvertedAgainOnTheNextRead) {
    using Reader = extraction::NumbersWorkbookReader;
    const auto xml = path("sheet.fods");
    test::writeFile(xml, atlasSheet);
    const auto fake = sandbox.path() / "fake" / "soffice";
    environment.set("TESSARIL_SOFFICE_PATH", fake.string());
    struct Row {
        const char* name;
        std::string layout;
    };
    const std::vector<Row> rows{
        {"the export fails", "exit 1"},
        {"the export has no pages", "printf '%%PDF-1.4 no pages' > \"$out/$stem.pdf\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto runs = sandbox.path() / (std::string(row.name) + ".runs");
        writeNumbersConverter(fake, runs, xml, ":", row.layout);
        const auto workbook = path(std::string(row.name) + ".numbers");
        test::writeFile(workbook, std::string("PK ") + row.name);
        const auto folder = Reader::cacheRoot() / extraction::fileSHA256Hex(workbook);
        const auto first = Reader::read(workbook);
        EXPECT_EQ(first.pdfURL, std::nullopt);
        EXPECT_TRUE(first.sheetPDFs.empty());
        ASSERT_EQ(first.workbook.sheets.size(), 1u);
        EXPECT_EQ(first.workbook.sheets[0].tables.at(0).rows, (std::vector<std::vector<std::string>>{{"12"}}));
        EXPECT_FALSE(std::filesystem::exists(folder / "workbook.json"));
        EXPECT_FALSE(std::filesystem::exists(folder / "workbook.pdf"));
        EXPECT_EQ(lineCount(runs), 2);
        const auto second = Reader::read(workbook);
        EXPECT_EQ(second.workbook, first.workbook);
        EXPECT_EQ(second.pdfURL, std::nullopt);
        EXPECT_EQ(lineCount(runs), 4) << "the second read converts again";
    }
}

// A read gives each converter run the reader's own time limit, also where the shared one is longer; a run past
// it fails the read, a cancelled one ends it as cancelled, and neither leaves a process or a run folder.
TEST_F(Documents, ANumbersReadStopsAHangingOrCancelledConverter) {
    using Reader = extraction::NumbersWorkbookReader;
    using Failure = LibreOfficeSpreadsheetReader::Failure;
    const auto tmp = sandbox.path() / "tmp";
    std::filesystem::create_directories(tmp);
    environment.set("TMPDIR", tmp.string());
    const auto xml = path("sheet.fods");
    test::writeFile(xml, atlasSheet);
    const auto fake = sandbox.path() / "fake" / "soffice";
    environment.set("TESSARIL_SOFFICE_PATH", fake.string());
    const auto group = sandbox.path() / "group";
    enum class Outcome { conversionFailed, cancelled, read };
    struct Row {
        const char* name;
        bool hangs;
        std::chrono::milliseconds timeLimit;
        bool cancelWhileRunning;
        Outcome outcome;
    };
    // The shared limit stays at 300 s. A hanging run ignores SIGTERM and leaves a child behind, like soffice's
    // wrapper and soffice.bin; when let be, it ends after a minute with its sheets written.
    const std::vector<Row> rows{
        {"past the time limit", true, std::chrono::milliseconds(800), false, Outcome::conversionFailed},
        {"cancelled while it runs", true, std::chrono::seconds(300), true, Outcome::cancelled},
        {"converted", false, std::chrono::seconds(300), false, Outcome::read},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(group);
        const std::string noteGroup = test::recordProcessGroupLine(group);
        writeNumbersConverter(fake, sandbox.path() / "runs", xml,
                              noteGroup + (row.hangs ? "\n    trap '' TERM\n    sleep 60 &\n    wait" : ""), "exit 1");
        Reader::setConverterTimeLimit(row.timeLimit);
        const auto workbook = path(std::string(row.name) + ".numbers");
        test::writeFile(workbook, std::string("PK ") + row.name);
        std::stop_source stop;
        std::thread canceller;
        if (row.cancelWhileRunning) canceller = test::stopOnceConverterRuns(group, stop);
        std::optional<Outcome> outcome;
        try {
            Reader::read(workbook, stop.get_token());
            outcome = Outcome::read;
        } catch (const Failure& failure) {
            if (failure.errorCase() == Failure::Case::conversionFailed) outcome = Outcome::conversionFailed;
        } catch (const platform::CancellationError&) {
            outcome = Outcome::cancelled;
        }
        if (canceller.joinable()) canceller.join();
        EXPECT_EQ(outcome, std::optional(row.outcome));
        test::expectConverterRunCleared(group, tmp);
    }
}

TEST_F(Documents, LengthsReadTheSameUnderACommaDecimalLocale) {
    // The app runs under the user's locale; a decimal comma there must not change what "2.54cm" means.
    const auto locales = sandbox.path() / "locales";
    std::filesystem::create_directories(locales);
    test::writeFile(locales / "comma", "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n");
    platform::ProcessOptions options;
    options.captureOutput = false;
    platform::ChildProcess::spawn({"/usr/bin/localedef", "-c", "-i", (locales / "comma").string(), "-f", "UTF-8",
                                   (locales / "comma.UTF-8").string()},
                                  options)
        .wait();
    environment.set("LOCPATH", locales.string());
    const locale_t comma = newlocale(LC_NUMERIC_MASK, "comma.UTF-8", nullptr);
    ASSERT_TRUE(comma) << "the test locale was not made";
    const locale_t previous = uselocale(comma);
    ASSERT_EQ(std::strtod("2.54", nullptr), 2.0);  // the locale is in force
    const auto width = extraction::spreadsheetLength("2.54cm");
    const std::string xml = R"(<r xmlns:table="t" xmlns:text="x" xmlns:style="s"><style:style style:name="co" style:family="table-column">
      <style:table-column-properties style:column-width="2.54cm"/></style:style><table:table table:name="S"><table:table-column table:style-name="co"/>
      <table:table-row><table:table-cell><text:p>x</text:p></table:table-cell></table:table-row></table:table></r>)";
    const auto sheets = LibreOfficeSpreadsheetReader::parseSheets(xml);
    uselocale(previous);
    freelocale(comma);
    ASSERT_TRUE(width);
    EXPECT_NEAR(*width, 96, 1e-9);
    EXPECT_NEAR(sheets.at(0).columnWidths.at(0), 115.2, 1e-9);
}
