#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "extraction/ContentHash.hpp"
#include "extraction/PageAnalysis.hpp"
#include "extraction/PdfDocumentParser.hpp"
#include "extraction/RecognizedPageCache.hpp"
#include "extraction/TextSupport.hpp"
#include "platform/DeviceConditions.hpp"
#include "tests/extraction/ExtractionFixture.hpp"
#include "tests/extraction/Fixtures.hpp"

using namespace tessaril;
using extraction::PDFKitDocumentParser;
using test::fixtures::Lines;

namespace {

class PdfRoute : public test::ExtractionFixture {
protected:
    std::filesystem::path path(const std::string& name) { return sandbox.path() / "fixtures" / name; }
    void SetUp() override {
        ExtractionFixture::SetUp();
        std::filesystem::create_directories(sandbox.path() / "fixtures");
    }
    static Lines prose(const std::string& tag, int count) {
        Lines lines;
        for (int i = 0; i < count; ++i)
            lines.push_back("Paragraph " + tag + " line " + std::to_string(i) + " carries ordinary words for reading.");
        return lines;
    }
    PDFKitDocumentParser::PDFError::Case pdfErrorOf(const std::string& itemID) {
        try {
            pipeline().parse(itemID, 1);
        } catch (const PDFKitDocumentParser::PDFError& error) {
            return error.errorCase();
        }
        ADD_FAILURE() << "no PDF error";
        return PDFKitDocumentParser::PDFError::Case::empty;
    }
};

}  // namespace

TEST_F(PdfRoute, TextPdfGivesPageBlocksAndIsNotParsedTwice) {
    test::fixtures::writeTextPdf(path("a.pdf"), {prose("one", 8), prose("two", 8), prose("three", 8)});
    addFileItemCopying("p1", "report.pdf", path("a.pdf"));
    pipeline().parse("p1", 1);
    const auto document = store->fetchParsedDocument("p1", 1).value();
    EXPECT_EQ(document.parserKind, "pdfkit_vision");
    EXPECT_EQ(document.pageCount, 3);
    EXPECT_EQ(document.qualityScore, 1.0);
    EXPECT_EQ(document.plainText.rfind("[Page 1]\nParagraph one line 0 carries ordinary words for reading.", 0), 0u);
    EXPECT_NE(document.plainText.find("\n\n[Page 3]\nParagraph three line 0"), std::string::npos);
    const auto structure = nlohmann::json::parse(*document.structuredJSON);
    EXPECT_EQ(structure["policy"], "pdf-quality-policy-v1");
    EXPECT_EQ(structure["file_sha256"], extraction::fileSHA256Hex(store->itemFileURL("p1")));
    EXPECT_EQ(structure["effective_pages"], 3);
    EXPECT_EQ(structure["unresolved_pages"], 0);
    EXPECT_EQ(structure["pages"][0]["source"], "content");
    EXPECT_TRUE(structure["pages"][0].contains("scoring"));
    EXPECT_EQ(structure["layout_risks"].size(), 0u);
    EXPECT_EQ(runCount("p1"), 1);

    // The same file again: skipped, no second run.
    pipeline().parse("p1", 1);
    EXPECT_EQ(runCount("p1"), 1);
    // A newer parser version parses it again.
    extraction::NativeDocumentPipeline newer(
        *store, extraction::DocumentParserRegistry({std::make_shared<PDFKitDocumentParser>("pdfkit_vision", "2.0.1")}));
    newer.parse("p1", 1);
    EXPECT_EQ(runCount("p1"), 2);
}

// A stored result counts as current only with a structure object that names the policy and the file's hash;
// anything less is parsed again.
TEST_F(PdfRoute, AStoredResultWithoutItsStructureIsParsedAgain) {
    test::fixtures::writeTextPdf(path("a.pdf"), {prose("one", 8), prose("two", 8)});
    addFileItemCopying("p1", "report.pdf", path("a.pdf"));
    pipeline().parse("p1", 1);
    ASSERT_EQ(runCount("p1"), 1);
    const char* structures[] = {"NULL", "'[]'", "'{}'", "'\"text\"'", "'{\"policy\": \"pdf-quality-policy-v1\"}'",
                                "'{\"policy\": \"other\", \"file_sha256\": \"x\"}'", "'not json'"};
    std::int64_t runs = 1;
    for (const char* structure : structures) {
        SCOPED_TRACE(structure);
        execute(std::string("UPDATE parsed_documents SET structured_json = ") + structure + " WHERE item_id = 'p1'");
        pipeline().parse("p1", 1);
        EXPECT_EQ(runCount("p1"), ++runs);
    }
    pipeline().parse("p1", 1);  // the last parse stored a whole structure again
    EXPECT_EQ(runCount("p1"), runs);
}

// The app's registry picks the first parser that accepts the lower-cased extension.
TEST(DocumentParserRegistry, TheStandardRegistryPicksTheFirstAcceptingParser) {
    const auto registry = extraction::DocumentParserRegistry::standard();
    // The plain-text parser (first) has a kind of its own naming; it shows here by its version alone.
    const std::pair<const char*, const char*> cases[] = {
        {"txt", "1.0.0"},           {"pdf", "pdfkit_vision 2.0.0"},        {"PDF", "pdfkit_vision 2.0.0"},
        {"doc", "libreoffice_word 1.0.0"}, {"docx", "libreoffice_word 1.0.0"}, {"pages", "pages_pdf_vision 1.0.0"},
        {"numbers", "numbers_structured 1.0.0"}, {"png", "vision_image_ocr 1.0.0"}, {"TIF", "vision_image_ocr 1.0.0"},
        {"xlsx", "ooxml_text 0.1.0"}, {"pptx", "ooxml_text 0.1.0"}, {"jpeg", "vision_image_ocr 1.0.0"}, {"heic", "vision_image_ocr 1.0.0"},
        {"md", ""}, {"gif", ""}, {"webp", ""}, {"bmp", ""}, {"", ""},
    };
    for (const auto& [extension, expected] : cases) {
        const auto parser = registry.parser(extension);
        std::string found;
        if (parser) found = parser->kind() == registry.parsers().front()->kind() ? parser->version() : parser->kind() + " " + parser->version();
        EXPECT_EQ(found, expected) << extension;
    }
    const std::vector<std::string> kinds = [&] {
        std::vector<std::string> all;
        for (const auto& parser : registry.parsers()) all.push_back(parser->kind());
        return all;
    }();
    EXPECT_EQ(std::set<std::string>(kinds.begin(), kinds.end()).size(), 7u) << "every kind is its own";
}

// A reference manual as it comes from a documentation package: a cover that is a picture with the title, then
// one-column pages whose entries carry right-aligned labels. Its text layer is read, and it is found by a word
// that only its pages hold.
TEST_F(PdfRoute, AManualWithACoverAndLabelledEntriesIsReadAndFound) {
    using test::fixtures::ManualLine;
    const std::vector<std::string> names = {"WIDGET_BLOCK_SIZE", "WIDGET_DIGEST_SIZE", "widget_init", "widget_update",
                                            "widget_digest", "WIDGET_KEY_SIZE"};
    std::vector<std::vector<ManualLine>> pages;
    for (int p = 0; p < 3; ++p) {
        std::vector<ManualLine> page;
        for (int e = 0; e < 8; ++e) {
            const std::string name = names[static_cast<std::size_t>(e) % names.size()] + "_" + std::to_string(p * 8 + e);
            page.push_back({name, e % 2 ? "[Function]" : "[Constant]"});
            page.push_back({"      The frobnicator value " + std::to_string(p * 8 + e) +
                                " keeps the state of the widget between calls, so that it can",
                            ""});
            page.push_back({"      be reused safely in entry " + std::to_string(p * 8 + e) + ".", ""});
        }
        pages.push_back(std::move(page));
    }
    test::fixtures::writeManualPdf(path("manual.pdf"), "Widget", pages);
    addFileItemCopying("m1", "widget-manual.pdf", path("manual.pdf"));

    pipeline().parse("m1", 1);
    const auto document = store->fetchParsedDocument("m1", 1).value();
    const auto structure = nlohmann::json::parse(*document.structuredJSON);
    EXPECT_EQ(structure["layout_risks"], nlohmann::json::array());
    EXPECT_EQ(structure["pages"][0]["source"], "blank");
    EXPECT_EQ(structure["pages"][0]["reason"], "cover_without_text");
    for (int p = 1; p <= 3; ++p) {
        EXPECT_EQ(structure["pages"][p]["source"], "content") << p;
    }
    EXPECT_EQ(structure["effective_pages"], 3);
    EXPECT_EQ(document.qualityScore, 1.0);
    EXPECT_NE(document.plainText.find("[Page 1]"), std::string::npos);
    EXPECT_NE(document.plainText.find("The frobnicator value 17 keeps the state"), std::string::npos);

    const auto hits = store->fullTextSearch({"frobnicator"}, 10, std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].item.id, "m1");
}

// The cover is let off only as the first page of a longer document, and only with nothing to read on it.
TEST_F(PdfRoute, APictureWithoutTextIsLetOffOnlyAsTheCover) {
    std::vector<test::fixtures::ManualLine> text;
    for (int i = 0; i < 6; ++i) text.push_back({"Ordinary reading line " + std::to_string(i) + " of the only page.", ""});
    // A cover alone is the whole document: nothing to read.
    test::fixtures::writeManualPdf(path("cover.pdf"), "Widget", {});
    addFileItemCopying("c1", "cover.pdf", path("cover.pdf"));
    EXPECT_EQ(pdfErrorOf("c1"), PDFKitDocumentParser::PDFError::Case::insufficientText);
    // A cover and one page of text: read.
    test::fixtures::writeManualPdf(path("short.pdf"), "Widget", {text});
    addFileItemCopying("c2", "short.pdf", path("short.pdf"));
    pipeline().parse("c2", 1);
    EXPECT_EQ(nlohmann::json::parse(*store->fetchParsedDocument("c2", 1)->structuredJSON)["effective_pages"], 1);
    // The same picture after the text is a page that could not be read.
    test::fixtures::writeManualPdf(path("last.pdf"), "Widget", {text}, test::fixtures::CoverPlace::last);
    addFileItemCopying("c3", "last.pdf", path("last.pdf"));
    EXPECT_EQ(pdfErrorOf("c3"), PDFKitDocumentParser::PDFError::Case::insufficientText);
}

TEST_F(PdfRoute, RepeatedHeadersAreLeftOutOfScoringOnly) {
    std::vector<Lines> pages;
    for (int p = 0; p < 4; ++p) {
        Lines lines = prose("p" + std::to_string(p), 6);
        if (p < 2) lines.insert(lines.begin(), "Tessaril Quarterly Header");
        if (p == 3) lines.insert(lines.begin(), "Only Once Banner Text");
        pages.push_back(lines);
    }
    test::fixtures::writeTextPdf(path("h.pdf"), pages);
    addFileItemCopying("h1", "headers.pdf", path("h.pdf"));
    pipeline().parse("h1", 1);
    const auto document = store->fetchParsedDocument("h1", 1).value();
    const auto structure = nlohmann::json::parse(*document.structuredJSON);
    EXPECT_EQ(structure["repeated_lines_excluded_from_scoring"], nlohmann::json::array({"Tessaril Quarterly Header"}));
    EXPECT_NE(document.plainText.find("[Page 2]\nTessaril Quarterly Header\n"), std::string::npos);
    EXPECT_GT(structure["pages"][0]["selected"]["characters"].get<int>(),
              structure["pages"][0]["scoring"]["characters"].get<int>());
}

TEST_F(PdfRoute, OnePageNeedsFortyCharacters) {
    setLanguage("zh-Hans-CN");
    // 35 and 40 letters or digits on a single page (the page is weak, so it is also recognised).
    test::fixtures::writeTextPdf(path("35.pdf"), {{"Alpha bravo charlie delta echo", "123456789"}});
    test::fixtures::writeTextPdf(path("40.pdf"), {{"Alpha bravo charlie delta echo", "12345678901234"}});
    addFileItemCopying("s35", "short.pdf", path("35.pdf"));
    addFileItemCopying("s40", "enough.pdf", path("40.pdf"));
    try {
        pipeline().parse("s35", 1);
        FAIL();
    } catch (const PDFKitDocumentParser::PDFError& error) {
        EXPECT_EQ(error.errorCase(), PDFKitDocumentParser::PDFError::Case::insufficientText);
        EXPECT_EQ(error.localizedDescription(), "PDF 正文提取不完整，暂不能生成可信摘要。");
    }
    EXPECT_EQ(value<std::string>("SELECT error_message FROM parser_runs WHERE item_id = 's35'"),
              "PDF 正文提取不完整，暂不能生成可信摘要。");
    pipeline().parse("s40", 1);
    const auto structure = nlohmann::json::parse(*store->fetchParsedDocument("s40", 1)->structuredJSON);
    EXPECT_EQ(structure["effective_characters"], 40);
    EXPECT_EQ(structure["pages"][0]["source"], "content");
    EXPECT_TRUE(structure["pages"][0].contains("ocr"));
}

namespace {

// What a parse decides when the recogniser reads `recognised` on the item's weak pages: the recognitions are
// placed in the recognised-page cache, where the route takes a page it would otherwise recognise again.
struct RouteOutcome {
    std::optional<PDFKitDocumentParser::PDFError::Case> refused;
    nlohmann::json structure;
    double qualityScore = -1;
    std::optional<std::string> fallbackReason;
};

RouteOutcome runWithRecognitions(const VaultItem& item, const std::filesystem::path& file,
                                 const std::filesystem::path& cacheFolder,
                                 const std::map<int, extraction::PageRecognition>& recognised,
                                 const extraction::PageProgress& progress = {}) {
    auto cache = std::make_shared<extraction::RecognizedPageCache>(cacheFolder);
    const std::string hash = extraction::fileSHA256Hex(file);
    for (const auto& [index, recognition] : recognised) cache->store(hash, index, recognition);
    extraction::ParseContext context;
    context.recognizedPages = cache;
    context.pageProgress = progress;
    RouteOutcome outcome;
    try {
        const auto output = PDFKitDocumentParser::runPdfRoute(item, file, "pdfkit_vision", "2.0.0", context);
        outcome.structure = nlohmann::json::parse(*output.document.structuredJSON);
        outcome.qualityScore = output.document.qualityScore;
        outcome.fallbackReason = output.fallbackReason;
    } catch (const PDFKitDocumentParser::PDFError& error) {
        outcome.refused = error.errorCase();
    }
    cache->discard(hash);
    return outcome;
}

// A page of rules and dashes: plenty of ink, nothing to read.
Lines ruledPage() { return Lines(40, "#### ==== #### ==== #### ==== #### ==== #### ==== ####"); }

}  // namespace

// Recognised text takes a page's place only when the recogniser is sure of it (its confidence weighted by
// the length of each line) and, over a text layer that could be read, only when it is clearly better.
TEST_F(PdfRoute, RecognisedTextReplacesThePageOnlyWhenSureAndClearlyBetter) {
    using extraction::PageRecognition;
    const std::string repeatedLine = "Alpha bravo charlie delta echo foxtrot";
    // 66 letters, half of them a repeated line: readable but not good, score 83.
    const Lines readableLayer = {repeatedLine, repeatedLine};
    const Lines shortLayer = ruledPage();  // inked, so not blank, and nothing to read
    // 78 letters (score 99, under 1.2 × 66) and 84 letters (score 100), no line repeated.
    const std::string unique78 = "Golf hotel india juliet kilo lima mike november oscar papa quebec romeo sierra tango whiskey";
    const std::string unique84 = "Golf hotel india juliet kilo lima mike november oscar papa quebec romeo sierra tango uniform victor";
    // 83 letters, half of them repeated: score 90.
    const std::string repeated84 = "Golf hotel india juliet kilo lima mike november\nGolf hotel india juliet kilo lima "
                                   "mike november\nxyz";
    struct Row {
        const char* name;
        Lines layer;
        std::vector<extraction::RecognizedObservation> observations;
        const char* source;  // nullptr: the page stays unreadable and the document is refused
    };
    const Row rows[] = {
        {"better in score and length", readableLayer, {{unique84, 0.9f}}, "ocr"},
        {"score high enough, too short", readableLayer, {{unique78, 0.9f}}, "content"},
        {"long enough, score too low", readableLayer, {{repeated84, 0.9f}}, "content"},
        {"better but unsure", readableLayer, {{unique84, 0.59f}}, "content"},
        {"unreadable layer, sure at 0.6", shortLayer, {{unique84, 0.6f}}, "ocr"},
        {"unreadable layer, unsure at 0.59", shortLayer, {{unique84, 0.59f}}, nullptr},
        {"a sure short line does not outweigh an unsure long one", shortLayer, {{"I", 0.99f}, {unique84, 0.59f}}, nullptr},
        {"an unsure short line does not drag down a sure long one", shortLayer, {{"x", 0.1f}, {unique84, 0.62f}}, "ocr"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = "r" + std::to_string(n++);
        test::fixtures::writeTextPdf(path(id + ".pdf"), {row.layer});
        addFileItemCopying(id, id + ".pdf", path(id + ".pdf"));
        PageRecognition recognition;
        recognition.observations = row.observations;
        const auto outcome = runWithRecognitions(item(id), store->itemFileURL(id), sandbox.path() / "pages",
                                                 {{0, recognition}});
        if (!row.source) {
            EXPECT_EQ(outcome.refused, PDFKitDocumentParser::PDFError::Case::insufficientText);
            continue;
        }
        ASSERT_FALSE(outcome.refused);
        const auto& page = outcome.structure["pages"][0];
        EXPECT_EQ(page["source"], row.source);
        if (row.layer == readableLayer) {  // the premise of the rows over a readable layer
            EXPECT_EQ(page["pdfkit"]["characters"], 66);
            EXPECT_EQ(page["pdfkit"]["score"], 83);
        }
        EXPECT_EQ(outcome.fallbackReason.has_value(), std::string(row.source) == "ocr");
        EXPECT_TRUE(page.contains("vision_confidence"));
    }
}

// The acceptance counts: characters after headers are left out, weak pages against the pages that are not
// blank, and the overall verdicts in their order.
TEST_F(PdfRoute, AcceptanceWeighsCharactersAndWeakPages) {
    const Lines forty = {"Alpha bravo charlie delta echo", "12345678901234"};
    const Lines thirtyNine = {"Alpha bravo charlie delta echo", "1234567890123"};
    const auto document = [&](int pages, std::set<int> weak) {
        std::vector<Lines> all;
        for (int p = 0; p < pages; ++p) all.push_back(weak.count(p) ? ruledPage() : prose(std::to_string(p), 8));
        return all;
    };
    using Case = PDFKitDocumentParser::PDFError::Case;
    struct Row {
        const char* name;
        std::vector<Lines> pages;
        std::optional<Case> refused;
        double qualityScore;
    };
    const Row rows[] = {
        {"three pages of 120 characters", {forty, forty, forty}, std::nullopt, 1.0},
        {"three pages of 119 characters", {forty, forty, thirtyNine}, Case::insufficientText, 0},
        {"one weak page of ten", document(10, {5}), std::nullopt, 0.9},
        {"two weak pages of ten", document(10, {3, 7}), Case::insufficientText, 0},
        {"two pages, one weak", document(2, {1}), Case::insufficientText, 0},
        {"every page blank", {{}, {}, {}}, Case::empty, 0},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = "a" + std::to_string(n++);
        test::fixtures::writeTextPdf(path(id + ".pdf"), row.pages);
        addFileItemCopying(id, id + ".pdf", path(id + ".pdf"));
        // The recogniser finds nothing on any weak page.
        std::map<int, extraction::PageRecognition> nothing;
        for (int p = 0; p < static_cast<int>(row.pages.size()); ++p) nothing[p] = {};
        const auto outcome = runWithRecognitions(item(id), store->itemFileURL(id), sandbox.path() / "pages", nothing);
        EXPECT_EQ(outcome.refused, row.refused);
        if (row.refused) continue;
        EXPECT_DOUBLE_EQ(outcome.qualityScore, row.qualityScore);
        EXPECT_EQ(outcome.structure["unresolved_pages"], row.qualityScore == 1.0 ? 0 : 1);
        EXPECT_EQ(outcome.structure["effective_pages"], static_cast<int>(row.pages.size()));
        if (row.pages.size() == 3) EXPECT_EQ(outcome.structure["effective_characters"], 120);
    }
}

// A file saved over while it is read is not stored with the hash taken before the save.
TEST_F(PdfRoute, AFileChangedWhileItIsReadEndsAsCancelled) {
    test::fixtures::writeTextPdf(path("e.pdf"), {prose("one", 8), prose("two", 8), prose("three", 8)});
    addFileItemCopying("e1", "e.pdf", path("e.pdf"));
    const auto file = store->itemFileURL("e1");
    extraction::ParseContext context;
    context.pageProgress = [&](const std::string& stage, int page, int) {
        if (stage == "PDFKit" && page == 3) std::ofstream(file, std::ios::app) << "\n% saved again\n";
    };
    EXPECT_THROW(PDFKitDocumentParser::runPdfRoute(item("e1"), file, "pdfkit_vision", "2.0.0", context),
                 platform::CancellationError);
    // Unchanged, the same file is read.
    context.pageProgress = {};
    EXPECT_NO_THROW(PDFKitDocumentParser::runPdfRoute(item("e1"), file, "pdfkit_vision", "2.0.0", context));
}

TEST_F(PdfRoute, RunningParseShowsItsLatestPageProgressInTheInterfaceLanguage) {
    // A weak single page is read ("PDFKit") and then recognised ("Vision OCR"); the run keeps the latest
    // progress text, and a run that fails keeps it, as nothing overwrites it.
    test::fixtures::writeTextPdf(path("short.pdf"), {{"Alpha bravo charlie delta echo", "123456789"}});
    const struct {
        const char* language;
        const char* expected;
    } cases[] = {
        {"en-US", "Vision OCR: page 1 of 1"},
        {"zh-Hans-CN", "Vision OCR：第 1/1 页"},
        {"zh-Hant-TW", "Vision OCR：第 1/1 頁"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        setLanguage(c.language);
        const std::string id = "progress" + std::to_string(n++);
        addFileItemCopying(id, id + ".pdf", path("short.pdf"));
        EXPECT_EQ(pdfErrorOf(id), PDFKitDocumentParser::PDFError::Case::insufficientText);
        EXPECT_EQ(value<std::string>("SELECT fallback_reason FROM parser_runs WHERE item_id = ?", id), c.expected);
    }
}

TEST_F(PdfRoute, EncryptedPdfIsRefused) {
    test::fixtures::writeTextPdf(path("plain.pdf"), {prose("x", 5)});
    ASSERT_EQ(test::fixtures::run({"qpdf", "--encrypt", "user-secret", "owner-secret", "256", "--",
                                   path("plain.pdf").string(), path("locked.pdf").string()}),
              0);
    addFileItemCopying("e1", "locked.pdf", path("locked.pdf"));
    EXPECT_EQ(pdfErrorOf("e1"), PDFKitDocumentParser::PDFError::Case::encrypted);
    EXPECT_EQ(PDFKitDocumentParser::PDFError(PDFKitDocumentParser::PDFError::Case::encrypted).localizedDescription(),
              "The PDF is encrypted. Unlock it to create a summary.");
    addFileItem("bad", "broken.pdf", "%PDF-1.4 nothing else");
    EXPECT_THROW(pipeline().parse("bad", 1), platform::FileError);
    // A PDF without pages has nothing to read.
    ASSERT_EQ(test::fixtures::run({"qpdf", "--empty", path("none.pdf").string()}), 0);
    addFileItemCopying("none", "none.pdf", path("none.pdf"));
    EXPECT_EQ(pdfErrorOf("none"), PDFKitDocumentParser::PDFError::Case::empty);
}

TEST_F(PdfRoute, TwoColumnPagesAreAComplexLayout) {
    Lines left, right;
    for (int i = 0; i < 14; ++i) {
        left.push_back("Left column sentence " + std::to_string(i) + " words");
        right.push_back("Right column sentence " + std::to_string(i) + " words");
    }
    test::fixtures::writeTwoColumnPdf(path("cols.pdf"), left, right);
    addFileItemCopying("c1", "columns.pdf", path("cols.pdf"));
    EXPECT_EQ(pdfErrorOf("c1"), PDFKitDocumentParser::PDFError::Case::complexLayout);
}

// The layout is judged only after the text: a two-column page beside a page with nothing to read is refused
// for its text; beside a page of prose, for its layout.
TEST_F(PdfRoute, TheLayoutIsJudgedAfterTheText) {
    Lines left, right;
    for (int i = 0; i < 14; ++i) {
        left.push_back("Left column sentence " + std::to_string(i) + " words");
        right.push_back("Right column sentence " + std::to_string(i) + " words");
    }
    test::fixtures::writeTwoColumnPdf(path("cols.pdf"), left, right);
    test::fixtures::writeTextPdf(path("ruled.pdf"), {ruledPage()});
    test::fixtures::writeTextPdf(path("prose.pdf"), {prose("next", 8)});
    using Case = PDFKitDocumentParser::PDFError::Case;
    const struct {
        const char* second;
        Case refused;
    } rows[] = {{"ruled.pdf", Case::insufficientText}, {"prose.pdf", Case::complexLayout}};
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.second);
        const std::string id = "l" + std::to_string(n++);
        ASSERT_EQ(test::fixtures::run({"qpdf", "--empty", "--pages", path("cols.pdf").string(), path(row.second).string(),
                                       "--", path(id + ".pdf").string()}),
                  0);
        addFileItemCopying(id, id + ".pdf", path(id + ".pdf"));
        const auto outcome = runWithRecognitions(item(id), store->itemFileURL(id), sandbox.path() / "pages",
                                                 {{0, {}}, {1, {}}});
        EXPECT_EQ(outcome.refused, row.refused);
    }
}

TEST_F(PdfRoute, ScannedPdfIsRecognisedWithProgress) {
    test::fixtures::writeScannedPdf(path("scan.pdf"),
                                    {{"The quarterly inventory report lists every warehouse shelf.",
                                      "Each shelf holds boxes of paper, pens and printer toner.",
                                      "Counting finished on Friday afternoon without errors."},
                                     {}});
    addFileItemCopying("o1", "scan.pdf", path("scan.pdf"));
    std::vector<std::string> progress;
    extraction::ParseContext context;
    context.pageProgress = [&](const std::string& stage, int page, int total) {
        progress.push_back(stage + " " + std::to_string(page) + "/" + std::to_string(total));
    };
    const auto output = PDFKitDocumentParser::runPdfRoute(item("o1"), store->itemFileURL("o1"), "pdfkit_vision",
                                                          "2.0.0", context);
    // Page by page: each page is read, then recognised when weak, before the next one.
    EXPECT_EQ(progress, (std::vector<std::string>{"PDFKit 1/2", "Vision OCR 1/2", "PDFKit 2/2", "Vision OCR 2/2"}));
    EXPECT_EQ(output.fallbackReason, "pdfkit_low_quality_used_vision");
    const auto structure = nlohmann::json::parse(*output.document.structuredJSON);
    EXPECT_EQ(structure["pages"][0]["source"], "ocr");
    EXPECT_GE(structure["pages"][0]["vision_confidence"].get<double>(), 0.6);
    // A page record holds only the keys its readers know.
    const std::set<std::string> pageKeys = {"index",  "pdfkit",   "ocr",    "vision_confidence", "ink_ratio",
                                            "source", "selected", "reason", "scoring"};
    for (const auto& page : structure["pages"])
        for (const auto& [key, ignored] : page.items()) EXPECT_TRUE(pageKeys.count(key)) << key;
    EXPECT_EQ(structure["pages"][1]["source"], "blank");
    EXPECT_EQ(structure["effective_pages"], 1);
    EXPECT_NE(output.document.plainText.find("quarterly inventory report"), std::string::npos);
    EXPECT_NE(output.document.plainText.find("[Page 2]"), std::string::npos);
    std::cout << "[calibration] scanned page confidence "
              << structure["pages"][0]["vision_confidence"].get<double>() << "\n";

}

// The progress a user watches runs page by page, and a parse cancelled from it stops where the page order
// says: before the next page, or at the start of a weak page's recognition.
TEST_F(PdfRoute, ProgressAndCancellationFollowThePageOrder) {
    test::fixtures::writeTextPdf(path("mixed.pdf"),
                                 {prose("one", 8), {"Alpha bravo charlie delta echo", "123456789"}, prose("three", 8)});
    addFileItemCopying("w1", "mixed.pdf", path("mixed.pdf"));
    const std::vector<std::string> whole = {"PDFKit 1/3", "PDFKit 2/3", "Vision OCR 2/3", "PDFKit 3/3"};
    const struct {
        const char* cancelAt;  // the report during which the parse is cancelled
        std::size_t reports;   // how many of `whole` the user sees
        bool cancelled;        // false: nothing checks for cancellation after the last page's report
    } rows[] = {
        {"", 4, false},
        {"PDFKit 1/3", 1, true},
        {"PDFKit 2/3", 3, true},
        {"Vision OCR 2/3", 3, true},
        {"PDFKit 3/3", 4, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cancelAt);
        std::vector<std::string> progress;
        std::stop_source cancel;
        extraction::ParseContext context;
        context.stop = cancel.get_token();
        context.maximumRecognitionWorkers = 2;
        context.pageProgress = [&](const std::string& stage, int page, int total) {
            progress.push_back(stage + " " + std::to_string(page) + "/" + std::to_string(total));
            if (progress.back() == row.cancelAt) cancel.request_stop();
        };
        const auto run = [&] {
            return PDFKitDocumentParser::runPdfRoute(item("w1"), store->itemFileURL("w1"), "pdfkit_vision", "2.0.0",
                                                     context);
        };
        if (row.cancelled) {
            EXPECT_THROW(run(), platform::CancellationError);
        } else {
            const auto structure = nlohmann::json::parse(*run().document.structuredJSON);
            EXPECT_TRUE(structure["pages"][1].contains("ocr"));
            EXPECT_FALSE(structure["pages"][0].contains("ocr"));
        }
        EXPECT_EQ(progress, std::vector<std::string>(whole.begin(), whole.begin() + static_cast<long>(row.reports)));
    }
}

// A long scan is recognised on several workers, its pages kept in page order and reported page by page on
// the parse's own thread, and a parse cut off part way (its step ran out of time) resumes from the pages
// already recognised.
TEST_F(PdfRoute, ScannedPagesAreRecognisedInParallelAndACutOffParseResumes) {
    constexpr int pageCount = 30;
    std::vector<Lines> pages;
    for (int p = 1; p <= pageCount; ++p)
        pages.push_back({"Warehouse ledger page marker " + std::to_string(p) + " of the yearly count.",
                         "Every shelf on this page was counted twice by the night crew."});
    test::fixtures::writeScannedPdf(path("ledger.pdf"), pages);
    addFileItemCopying("l1", "ledger.pdf", path("ledger.pdf"));
    const std::string hash = extraction::fileSHA256Hex(store->itemFileURL("l1"));
    const auto cacheFolder = sandbox.path() / "recognized-pages";
    auto cache = std::make_shared<extraction::RecognizedPageCache>(cacheFolder);
    platform::FixedDeviceConditions conditions(16ull << 30);

    std::mutex mutex;
    std::vector<int> started;
    std::set<std::thread::id> threads;
    std::stop_source cutOff;
    extraction::ParseContext first;
    first.stop = cutOff.get_token();
    first.recognizedPages = cache;
    first.deviceConditions = &conditions;
    first.maximumRecognitionWorkers = 3;
    first.pageProgress = [&](const std::string& stage, int page, int) {
        if (stage != "Vision OCR") return;
        std::lock_guard guard(mutex);
        started.push_back(page);
        threads.insert(std::this_thread::get_id());
        if (started.size() == 10) cutOff.request_stop();  // the step's time is up
    };
    EXPECT_THROW(PDFKitDocumentParser::runPdfRoute(item("l1"), store->itemFileURL("l1"), "pdfkit_vision", "2.0.0", first),
                 platform::CancellationError);
    std::set<int> kept;
    for (int p = 0; p < pageCount; ++p)
        if (cache->load(hash, p)) kept.insert(p + 1);
    EXPECT_FALSE(kept.empty());
    EXPECT_LT(kept.size(), static_cast<std::size_t>(pageCount));
    EXPECT_TRUE(std::is_sorted(started.begin(), started.end()));
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});

    // Mark what the cut-off parse kept: those pages must come from the cache, not be recognised again.
    const auto markedLine = [](int page) { return "Kept from the cut-off parse, page " + std::to_string(page) + "."; };
    for (int page : kept) {
        const auto file = cacheFolder / hash / (std::to_string(page - 1) + ".json");
        auto record = nlohmann::json::parse(test::readFile(file));
        ASSERT_GE(record["lines"].size(), 2u);
        record["lines"][1]["text"] = markedLine(page);
        test::writeFile(file, record.dump());
    }
    std::vector<int> reported;
    extraction::ParseContext second;
    second.recognizedPages = cache;
    second.deviceConditions = &conditions;
    second.maximumRecognitionWorkers = 3;
    second.pageProgress = [&](const std::string& stage, int page, int) {
        if (stage != "Vision OCR") return;
        std::lock_guard guard(mutex);
        reported.push_back(page);
    };
    const auto output =
        PDFKitDocumentParser::runPdfRoute(item("l1"), store->itemFileURL("l1"), "pdfkit_vision", "2.0.0", second);
    // Every weak page is reported in page order, kept or not.
    std::vector<int> everyPage(pageCount);
    std::iota(everyPage.begin(), everyPage.end(), 1);
    EXPECT_EQ(reported, everyPage);
    for (int p = 1; p <= pageCount; ++p)
        EXPECT_EQ(output.document.plainText.find(markedLine(p)) != std::string::npos, kept.count(p) == 1) << "page " << p;
    // Every page's text, in page order.
    std::size_t at = 0;
    for (int p = 1; p <= pageCount; ++p) {
        const auto found = output.document.plainText.find("page marker " + std::to_string(p) + " of", at);
        ASSERT_NE(found, std::string::npos) << "page " << p;
        EXPECT_NE(output.document.plainText.rfind("[Page " + std::to_string(p) + "]", found), std::string::npos);
        at = found;
    }
    const auto structure = nlohmann::json::parse(*output.document.structuredJSON);
    EXPECT_EQ(structure["effective_pages"], pageCount);
    // The finished parse leaves nothing behind.
    EXPECT_FALSE(std::filesystem::exists(cacheFolder / hash));
}

TEST(PageAnalysis, RecognitionWorkersFollowTheDeviceConditions) {
    using platform::ThermalState;
    struct Row {
        int processors, pages;
        std::uint64_t memory;
        ThermalState thermal;
        bool lowPower;
        int workers;
    };
    constexpr std::uint64_t plenty = 64ull << 30;
    const Row rows[] = {
        {8, 100, plenty, ThermalState::nominal, false, 8},
        {2, 100, plenty, ThermalState::nominal, false, 2},
        {8, 3, plenty, ThermalState::nominal, false, 3},
        {8, 100, plenty, ThermalState::fair, false, 8},
        {8, 100, plenty, ThermalState::nominal, true, 4},
        {8, 100, plenty, ThermalState::serious, false, 2},
        {8, 100, plenty, ThermalState::critical, false, 1},
        {8, 100, 3 * extraction::recognitionWorkerBytes, ThermalState::nominal, false, 3},
        {8, 100, 100ull << 20, ThermalState::nominal, false, 1},
        {1, 100, plenty, ThermalState::nominal, true, 1},
        {0, 0, 0, ThermalState::critical, true, 1},
    };
    for (const auto& row : rows) {
        platform::FixedDeviceConditions conditions(row.memory, row.thermal, row.lowPower);
        EXPECT_EQ(extraction::recognitionWorkerCount(conditions, row.processors, row.pages), row.workers)
            << row.processors << " processors, " << row.pages << " pages";
    }
    EXPECT_GE(extraction::availableProcessorCount(), 1);
}

TEST(PageAnalysis, RecognisedPagesAreKeptOnlyForTheSameRecogniser) {
    test::TempDir folder("tessaril-recognized-pages");
    const extraction::RecognizedPageCache cache(folder.path());
    const std::string hash(64, 'a');
    extraction::PageRecognition page;
    page.script = extraction::RecognitionScript::traditionalChinese;
    page.observations = {{"編輯器說明", 0.9f}, {"second line", 0.5f}};
    cache.store(hash, 4, page);
    const auto loaded = cache.load(hash, 4);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->script, extraction::RecognitionScript::traditionalChinese);
    ASSERT_EQ(loaded->observations.size(), 2u);
    EXPECT_EQ(loaded->observations[0].text, "編輯器說明");
    EXPECT_FLOAT_EQ(loaded->observations[1].confidence, 0.5f);
    EXPECT_FALSE(cache.load(hash, 5));
    EXPECT_FALSE(cache.load("../" + hash.substr(3), 4));  // only hash names are paths
    cache.store("../escape", 1, page);
    EXPECT_FALSE(std::filesystem::exists(folder.path().parent_path() / "escape"));

    // Another recogniser's record, and a damaged one, are recognised again.
    const auto file = folder.path() / hash / "4.json";
    auto record = nlohmann::json::parse(test::readFile(file));
    record["recognizer"] = "tesseract 4.1; other";
    test::writeFile(file, record.dump());
    EXPECT_FALSE(cache.load(hash, 4));
    test::writeFile(file, "{\"recognizer\":");
    EXPECT_FALSE(cache.load(hash, 4));
    cache.discard(hash);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / hash));
}

// A Simplified Chinese scan is read with the Simplified data only (no Traditional forms creep in),
// a Traditional one with the Traditional data, and the picture and the PDF of the same page get the same
// language.
TEST_F(PdfRoute, ChineseScansKeepTheirScriptAndLanguageOnBothRoutes) {
    struct Row {
        const char* name;
        Lines lines;
        const char* expected;
        const char* otherForm;
        const char* language;
    };
    const Row rows[] = {
        {"simplified",
         {"这个编辑器可以打开简体中文的说明书。", "我们在会议里讨论了软件的开发计划。", "请把这些文档发送给项目经理审阅。",
          "编辑器会自动保存每一个版本的记录。"},
         "编辑器", "編輯器", "zh-Hans"},
        {"traditional",
         {"這個編輯器可以打開繁體中文的說明書。", "我們在會議裡討論了軟體的開發計劃。", "請把這些文檔發送給專案經理審閱。",
          "編輯器會自動保存每一個版本的記錄。"},
         "編輯器", "编辑器", "zh-Hant"},
    };
    for (const auto& row : rows) {
        const std::string name = row.name;
        test::fixtures::writePicture(path(name + ".png"), row.lines);
        test::fixtures::writeScannedPdf(path(name + ".pdf"), {row.lines});
        addFileItemCopying(name + "-png", name + ".png", path(name + ".png"));
        addFileItemCopying(name + "-pdf", name + ".pdf", path(name + ".pdf"));
        pipeline().parse(name + "-png", 1);
        pipeline().parse(name + "-pdf", 1);
        const auto picture = store->fetchParsedDocument(name + "-png", 1).value();
        const auto scan = store->fetchParsedDocument(name + "-pdf", 1).value();
        for (const auto* document : {&picture, &scan}) {
            EXPECT_NE(document->plainText.find(row.expected), std::string::npos) << name << ": " << document->plainText;
            EXPECT_EQ(document->plainText.find(row.otherForm), std::string::npos) << name << ": " << document->plainText;
            EXPECT_EQ(document->languageCode, row.language) << name << " " << document->parserKind;
        }
    }
    // The language of a Chinese text follows its characters, whatever surrounds them.
    EXPECT_EQ(extraction::text::dominantLanguageCode("[Page 1]\n这个编辑器可以打开简体中文的说明书。"), "zh-Hans");
    EXPECT_EQ(extraction::text::dominantLanguageCode("[Page 1]\n這個編輯器可以打開繁體中文的說明書。"), "zh-Hant");
}

TEST(PageAnalysis, LayoutRiskRules) {
    using extraction::LineSelection;
    const extraction::PageBox box{600, 800};
    EXPECT_EQ(extraction::pageLayoutRisk(box, {}, "a\tb\tc\nd\te\tf\ng\th\ti"), "table");
    EXPECT_EQ(extraction::pageLayoutRisk(box, {}, "a\tb\tc\nd\te\tf\nplain"), std::nullopt);

    auto left = [](int i) { return LineSelection{"left words", 40, 700.0 - i * 20, 250, 712.0 - i * 20}; };
    auto right = [](int i) { return LineSelection{"right words", 350, 700.0 - i * 20, 560, 712.0 - i * 20}; };
    std::vector<LineSelection> interleaved, byColumn;
    for (int i = 0; i < 5; ++i) {
        interleaved.push_back(left(i));
        interleaved.push_back(right(i));
    }
    for (int i = 0; i < 5; ++i) byColumn.push_back(left(i));
    for (int i = 0; i < 5; ++i) byColumn.push_back(right(i));
    EXPECT_EQ(extraction::pageLayoutRisk(box, interleaved, ""), "multi_column");
    EXPECT_EQ(extraction::pageLayoutRisk(box, byColumn, ""), std::nullopt);
    std::vector<LineSelection> seven(interleaved.begin(), interleaved.begin() + 7);
    EXPECT_EQ(extraction::pageLayoutRisk(box, seven, ""), std::nullopt);
    // Short selections (page numbers) take no part.
    std::vector<LineSelection> shortOnes = interleaved;
    for (auto& line : shortOnes) line.text = "12";
    EXPECT_EQ(extraction::pageLayoutRisk(box, shortOnes, ""), std::nullopt);
    // A one-column manual page: entry names at the left, their labels flush right, prose across the middle
    // and the short last lines of paragraphs. Neither side is a column of text.
    std::vector<LineSelection> manual;
    for (int i = 0; i < 6; ++i) {
        const double y = 700.0 - i * 60;
        manual.push_back({"WIDGET_SIZE", 40, y, 150, y + 12});
        manual.push_back({"[Constant]", 500, y, 560, y + 12});
        manual.push_back({"The size of the widget in octets, for the constructions below.", 60, y - 15, 560, y - 3});
        manual.push_back({"of the digest.", 60, y - 30, 180, y - 18});
    }
    EXPECT_EQ(extraction::pageLayoutRisk(box, manual, ""), std::nullopt);
    // Two columns of running text with a short line here and there are still two columns.
    std::vector<LineSelection> ragged = interleaved;
    ragged[2].right = ragged[2].left + 60;
    ragged[5].right = ragged[5].left + 60;
    EXPECT_EQ(extraction::pageLayoutRisk(box, ragged, ""), "multi_column");

    // The counts, shares and overlap that make two sides columns: lines alternate between the sides while both
    // have lines left; the right side may be moved down the page.
    struct Row {
        int leftLines, rightLines;
        double rightDrop;      // how far the right side's lines sit below the left side's
        double leftLineRight;  // the right edge of the left side's lines
        bool columns;
    };
    const Row rows[] = {
        {4, 6, 0, 250, true},
        {3, 6, 0, 250, false},     // more than three on the left
        {4, 3, 0, 250, false},     // at least four on the right (and eight lines in all)
        {4, 12, 0, 250, true},     // a quarter of the lines on the left side
        {4, 13, 0, 250, false},    // less than a quarter
        {5, 5, 46, 250, true},     // half of the shorter side's height (46 of 92) beside the other side
        {5, 5, 47, 250, false},    // less than half
        {5, 5, 0, 287.9, true},    // left of the middle less the margin (300 − 12)
        {5, 5, 0, 288, false},     // on the margin: on neither side
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.leftLines) + " left, " + std::to_string(row.rightLines) + " right, drop " +
                     std::to_string(row.rightDrop) + ", edge " + std::to_string(row.leftLineRight));
        std::vector<LineSelection> lines;
        for (int i = 0; i < std::max(row.leftLines, row.rightLines); ++i) {
            if (i < row.leftLines) lines.push_back({"left words", 40, 700.0 - i * 20, row.leftLineRight, 712.0 - i * 20});
            if (i < row.rightLines)
                lines.push_back({"right words", 350, 700.0 - i * 20 - row.rightDrop, 560, 712.0 - i * 20 - row.rightDrop});
        }
        EXPECT_EQ(extraction::pageLayoutRisk(box, lines, ""),
                  row.columns ? std::optional<std::string>("multi_column") : std::nullopt);
    }
}

// Recognition looks at cancellation before it starts; a picture without text gives no lines and no text.
TEST(PageAnalysis, RecognitionOfABlankOrCancelledPicture) {
    const extraction::Bitmap white{400, 300, std::vector<std::uint8_t>(400 * 300 * 3, 255)};
    EXPECT_TRUE(extraction::recognizeTextObservations(white).empty());
    EXPECT_EQ(extraction::recognizeText(white), "");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(extraction::recognizeTextObservations(white, stop.get_token()), platform::CancellationError);
    EXPECT_THROW(extraction::recognizeText(white, stop.get_token()), platform::CancellationError);
}

TEST(PageAnalysis, InkRatioAndRepeatedLines) {
    extraction::Bitmap white{100, 130, std::vector<std::uint8_t>(100 * 130 * 3, 255)};
    EXPECT_EQ(extraction::pageInkRatio(white), 0.0);
    extraction::Bitmap solid{100, 130, std::vector<std::uint8_t>(100 * 130 * 3, 40)};
    EXPECT_EQ(extraction::pageInkRatio(solid), 0.0);
    extraction::Bitmap tiny{20, 100, std::vector<std::uint8_t>(20 * 100 * 3, 255)};
    EXPECT_EQ(extraction::pageInkRatio(tiny), std::nullopt);
    extraction::Bitmap half = white;
    for (size_t i = 0; i < half.rgb.size() / 2; ++i) half.rgb[i] = 0;
    EXPECT_NEAR(*extraction::pageInkRatio(half), 0.5, 0.05);
    // Ink differs from the corner's colour by more than 20 of 255 in some channel.
    for (const auto& [value, ink] : {std::pair{235, false}, std::pair{234, true}}) {
        extraction::Bitmap grey = white;
        for (size_t i = 0; i < grey.rgb.size(); i += 3) grey.rgb[i + 1] = static_cast<std::uint8_t>(value);
        for (int c = 0; c < 3; ++c) grey.rgb[(3 * 100 + 3) * 3 + c] = 255;  // the corner pixel stays white
        EXPECT_EQ(*extraction::pageInkRatio(grey), ink ? 1.0 : 0.0) << value;
    }

    const std::map<std::string, int> counts{{"a", 2}, {"b", 1}};
    EXPECT_EQ(extraction::repeatedLines(counts, 3).size(), 1u);
    EXPECT_EQ(extraction::repeatedLines(counts, 0).size(), 2u);
}
