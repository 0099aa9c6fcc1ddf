#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "extraction/ContentHash.hpp"
#include "extraction/NumbersWorkbook.hpp"
#include "extraction/OfficeConverter.hpp"
#include "extraction/OtherDocumentParsers.hpp"
#include "extraction/SpreadsheetReader.hpp"
#include "tests/extraction/ExtractionFixture.hpp"
#include "tests/extraction/Fixtures.hpp"
#include "tests/extraction/OfficeFixtures.hpp"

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
    }
    void TearDown() override {
        extraction::setOfficeConverterTimeLimit(std::chrono::seconds(60));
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
            if (!table.rows.empty()) {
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
    if (fixtures.docx.empty()) GTEST_SKIP() << "soffice is not installed";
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
