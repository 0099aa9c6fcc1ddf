// PDF, Word and Numbers summaries of real documents: PDFs drawn here, Word and Numbers files converted by
// the real soffice, parsed by the real extraction pipeline into a real vault; the model is scripted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "extraction/ContentHash.hpp"
#include "extraction/OtherDocumentParsers.hpp"
#include "extraction/WordDocumentParser.hpp"
#include "index/summaries/SummaryPipeline.hpp"
#include "index/summaries/SummaryPrompts.hpp"
#include "platform/Errors.hpp"
#include "tests/extraction/ExtractionFixture.hpp"
#include "tests/extraction/Fixtures.hpp"
#include "tests/extraction/OfficeFixtures.hpp"
#include "tests/summaries/ScriptedModel.hpp"

namespace tessaril::summaries::testing {
namespace {

using test::ScriptedModel;
using Json = nlohmann::json;

// The inner braces form a key and value pair, which makes the JSON an object. It is wrapped in a
// Markdown json fence, so these answers also exercise reading JSON out of a fenced block.
std::string answerOf(const std::vector<Json>& sentences) { return "```json\n" + Json{{"sentences", sentences}}.dump() + "\n```"; }
// page is only the model's claim; the pipeline looks for quote in the source, so a test may let
// the two disagree.
Json sentence(const std::string& text, int page, const std::string& quote) {
    return Json{{"text", text}, {"page", page}, {"quote", quote}};
}
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Puts a SummaryPipeline on top of the vault that ExtractionFixture sets up. A test stores a file
// with its parse, scripts the model and runs the step for content version 1. It then reads the
// outcome from summary_jobs and item_localized_properties, because the step reports success
// through the database and failure by throwing.
class DocumentSummaries : public test::ExtractionFixture {
protected:
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    SummaryRuntimeProfile profile = SummaryRuntimeProfile::small();
    std::unique_ptr<SummaryPipeline> summaries;
    void SetUp() override {
        ExtractionFixture::SetUp();
        // The base fixture keeps ownership of the store, hence the deleter that does nothing; a
        // normal one would free the store twice.
        std::shared_ptr<VaultStore> shared(store.get(), [](VaultStore*) {});
        // The profile is handed over as a callback, not as a value, so a test can change limits
        // after SetUp() and still affect its next step.
        summaries = std::make_unique<SummaryPipeline>(shared, model, [this] { return profile; });
    }
    void TearDown() override {
        // The pipeline's pointer does not keep the store alive, so the pipeline must go before the
        // base class cleans up.
        summaries.reset();
        ExtractionFixture::TearDown();
    }
    void addPdf(const std::string& id, const std::vector<test::fixtures::Lines>& pages) {
        const auto file = sandbox.path() / (id + "-source.pdf");
        test::fixtures::writeTextPdf(file, pages);
        addFileItemCopying(id, id + ".pdf", file);
        pipeline().parse(id, 1);
        ASSERT_EQ(store->fetchParsedDocument(id, 1).value().parserKind, "pdfkit_vision");
    }
    void parseCopy(const std::string& id, const std::string& name, const std::filesystem::path& source) {
        addFileItemCopying(id, name, source);
        pipeline().parse(id, 1);
    }
    void rewrite(const std::string& id) {
        // Appending alters the bytes in the vault while the item, its content version and the
        // stored parse stay as they were. The temporary stream closes at the end of the statement,
        // so the change is written before this returns.
        std::ofstream(store->itemFileURL(id), std::ios::app) << "changed";
    }
    std::string jobValue(const std::string& column, const std::string& itemID) {
        // A column name cannot be a bound parameter, so it is joined into the text; callers pass
        // literals. Should an item have several jobs, the newest counts.
        return value<std::string>("SELECT " + column + " FROM summary_jobs WHERE item_id = ? ORDER BY created_at DESC LIMIT 1",
                                  itemID);
    }
    template <class Error>
    Error runExpecting(const std::string& itemID) {
        // Only the named type is caught and returned as a copy; another exception type travels on
        // and fails the test. The throw below stands outside the try block, so a step that
        // succeeds cannot pass for the expected failure.
        try {
            summaries->runSummaryStep(itemID, 1, "processing-job");
        } catch (const Error& error) {
            return error;
        }
        throw std::runtime_error("the step did not fail as expected");
    }
};

// Three pages of a foundation's report; eight lines a page give well over 400 characters of source.
std::vector<test::fixtures::Lines> reportPages(int count) {
    std::vector<test::fixtures::Lines> pages;
    for (int p = 1; p <= count; ++p) {
        test::fixtures::Lines lines{"Chapter " + std::to_string(p) + " of the Lantern Foundation annual review."};
        lines.push_back("The garden team number " + std::to_string(p) + " planted trees near the river.");
        lines.push_back("Volunteers in district " + std::to_string(p) + " repaired the old library roof.");
        // This line is the same on each page, whereas the other three carry the page number, so a
        // quote from one of those belongs to a single page.
        lines.push_back("Every member may request a copy of the minutes at any time.");
        pages.push_back(lines);
    }
    return pages;
}

TEST_F(DocumentSummaries, AShortPDFIsSummarisedDirectlyWithVerifiedQuotes) {
    addPdf("p1", reportPages(3));
    model->respond = [](const std::string& prompt, int) {
        EXPECT_TRUE(contains(prompt, "--- PDF SOURCE ---\n[Page 1]"));
        // Both sentences claim page 2, but the first quotes Chapter 1. A wrong page does not
        // reject a sentence when its quote stands on another page of the source.
        return answerOf({sentence("The Lantern Foundation reviewed its year.", 2, "Chapter 1 of the Lantern Foundation annual review"),
                         sentence("Team 2 planted trees near the river.", 2, "The garden team number 2 planted trees near the river")});
    };
    summaries->runSummaryStep("p1", 1, "processing-job");
    EXPECT_EQ(jobValue("status", "p1"), "succeeded");
    EXPECT_EQ(jobValue("strategy", "p1"), "pdf_evidence_direct_v1");
    EXPECT_EQ(jobValue("termination_reason", "p1"), "pdf_quality_policy_v1_passed");
    // The first sentence's quote is only on page 1, so it moved there.
    EXPECT_EQ(value<std::string>("SELECT value_text FROM item_localized_properties WHERE item_id = 'p1'"),
              "The Lantern Foundation reviewed its year. Team 2 planted trees near the river.");
    EXPECT_EQ(model->calls().size(), 1u);
    EXPECT_TRUE(summaries->pdfProgressByItem().empty());
}

TEST_F(DocumentSummaries, AShortPDFTooLongForOnePromptIsReadInSectionNotes) {
    addPdf("h1", reportPages(3));
    const auto text = store->fetchParsedDocument("h1", 1).value().plainText;
    const int direct = test::tokens(buildPDFDirectPrompt(text, SummaryPromptLanguage::english));
    // A context one token too small for the direct prompt: 0.7 x limit - 512 = direct - 1.
    profile.effectiveContextLimit = static_cast<std::int64_t>((direct - 1 + 512) / 0.7);
    // With direct = 701 the limit is 1212 / 0.7, truncated to 1731, and the budget is 1211 - 512 =
    // 699. Truncation can only lower the budget, so it stays below direct.
    ASSERT_LT(static_cast<std::int64_t>(profile.effectiveContextLimit * 0.7) - 512, direct);
    model->respond = [](const std::string& prompt, int maxTokens) -> std::string {
        // The scripted model tells the stages apart by prompt wording: this phrase marks
        // extraction, anything else is taken as the final summary.
        if (contains(prompt, "Extract 2-3 distinct")) {
            EXPECT_EQ(maxTokens, 420);
            EXPECT_TRUE(contains(prompt, "page group 1/1"));
            return "Notes: the foundation reviewed its year; team 2 planted trees.";
        }
        EXPECT_TRUE(contains(prompt, "--- PDF SOURCE ---\nNotes: the foundation reviewed its year"));
        // Neither quote occurs in the notes, so the quotes have to be checked against the parsed
        // pages rather than against this prompt.
        return answerOf({sentence("The Lantern Foundation reviewed its year.", 1, "Chapter 1 of the Lantern Foundation annual review"),
                         sentence("Team 2 planted trees near the river.", 2, "The garden team number 2 planted trees near the river")});
    };
    summaries->runSummaryStep("h1", 1, "processing-job");
    EXPECT_EQ(jobValue("status", "h1"), "succeeded");
    EXPECT_EQ(jobValue("strategy", "h1"), "pdf_evidence_hierarchical_v1");
    EXPECT_EQ(model->calls().size(), 2u);
}

TEST_F(DocumentSummaries, FourPagesAlwaysGoByPageGroupsAndFallBackToVerifiedFacts) {
    addPdf("p4", reportPages(4));
    int synthesis = 0;
    std::vector<std::optional<PDFSummaryProgress>> seen;
    model->respond = [&](const std::string& prompt, int maxTokens) -> std::string {
        // Progress is sampled inside the model call because the entry is gone once the step ends.
        seen.push_back(summaries->progress("p4", 1));
        if (contains(prompt, "Extract 2-3 distinct")) {
            EXPECT_EQ(maxTokens, 512);  // min(maximumOutputTokens, 550)
            // Groups hold up to three pages, so four pages make 1-3 and 4; the facts cite the
            // first page of their own group.
            const int page = contains(prompt, "page group 1/2") ? 1 : 4;
            return answerOf({sentence("Team " + std::to_string(page) + " planted trees near the river.", page,
                                      "The garden team number " + std::to_string(page) + " planted trees"),
                             sentence("District " + std::to_string(page) + " volunteers repaired the library roof.", page,
                                      "Volunteers in district " + std::to_string(page) + " repaired the old library roof")});
        }
        EXPECT_TRUE(contains(prompt, "--- VERIFIED PDF FACTS ---\n{\"sentences\":["));
        ++synthesis;
        EXPECT_EQ(contains(prompt, "Previous synthesis failed validation: "), synthesis == 2);
        // Prose without JSON fails both the synthesis and its repair, which leaves the verified
        // group facts as the material for the summary.
        return "As an AI I cannot summarise this.";
    };
    summaries->runSummaryStep("p4", 1, "processing-job");
    EXPECT_EQ(synthesis, 2);
    // Each entry was recorded at one model call: two groups, the synthesis, then its repair. The
    // fallback adds none, so it is built without the model.
    EXPECT_EQ(seen, (std::vector<std::optional<PDFSummaryProgress>>{
                        PDFSummaryProgress::extracting(1, 2), PDFSummaryProgress::extracting(2, 2),
                        PDFSummaryProgress::synthesizing(), PDFSummaryProgress::repairing()}));
    EXPECT_EQ(jobValue("status", "p4"), "succeeded");
    EXPECT_EQ(jobValue("strategy", "p4"), "pdf_evidence_page_groups_v2");
    const auto text = value<std::string>("SELECT value_text FROM item_localized_properties WHERE item_id = 'p4'");
    EXPECT_TRUE(contains(text, "Team 1 planted trees")) << text;
    EXPECT_TRUE(contains(text, "Team 4 planted trees")) << text;  // both groups are covered
    EXPECT_TRUE(summaries->pdfProgressByItem().empty());
}

TEST_F(DocumentSummaries, SevenPagesFormGroupsOfThreeThreeAndOneThatTheSummaryMustAllCite) {
    addPdf("p7", reportPages(7));
    std::vector<std::string> groupPrompts;
    int synthesis = 0;
    auto fact = [](int page) {
        return sentence("Team " + std::to_string(page) + " of the Lantern Foundation planted trees near the river.", page,
                        "The garden team number " + std::to_string(page) + " planted trees near the river");
    };
    model->respond = [&](const std::string& prompt, int) -> std::string {
        if (contains(prompt, "Extract 2-3 distinct")) {
            groupPrompts.push_back(prompt);
            // Seven pages split as 1-3, 4-6 and 7, so the groups start at 1, 4 and 7. One verified
            // fact from each is enough to reach the synthesis.
            const int first = contains(prompt, "page group 1/3") ? 1 : contains(prompt, "page group 2/3") ? 4 : 7;
            return answerOf({fact(first)});
        }
        ++synthesis;
        // Two of the three groups are not enough; all three are.
        if (synthesis == 1) return answerOf({fact(1), fact(4)});
        EXPECT_TRUE(contains(prompt, "Previous synthesis failed validation: ")) << prompt;
        return answerOf({fact(1), fact(4), fact(7)});
    };
    summaries->runSummaryStep("p7", 1, "processing-job");
    ASSERT_EQ(groupPrompts.size(), 3u);
    const std::vector<std::vector<int>> groups{{1, 2, 3}, {4, 5, 6}, {7}};
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (int page = 1; page <= 7; ++page) {
            const bool inGroup = std::count(groups[g].begin(), groups[g].end(), page) > 0;
            // Each page marker must appear in its own group's prompt and be absent from the other
            // two, so no page is dropped or read twice.
            EXPECT_EQ(contains(groupPrompts[g], "[Page " + std::to_string(page) + "]\n"), inGroup)
                << "group " << g + 1 << ", page " << page;
        }
    EXPECT_EQ(synthesis, 2);
    EXPECT_EQ(jobValue("status", "p7"), "succeeded");
    EXPECT_EQ(jobValue("strategy", "p7"), "pdf_evidence_page_groups_v2");
    EXPECT_EQ(value<std::string>("SELECT value_text FROM item_localized_properties WHERE item_id = 'p7'"),
              "Team 1 of the Lantern Foundation planted trees near the river. Team 4 of the Lantern Foundation planted"
              " trees near the river. Team 7 of the Lantern Foundation planted trees near the river.");
}

// A PDF's text without any page marker has no pages to summarise: the job fails before any model call.
TEST_F(DocumentSummaries, APDFTextWithoutPageMarkersFailsAsAnEmptyAnswer) {
    addPdf("m1", reportPages(3));
    // Three pages need three nested replaces. Only the stored text changes; the file keeps its
    // bytes, so a changed source cannot be the cause of the failure.
    execute("UPDATE parsed_documents SET plain_text = replace(replace(replace(plain_text, '[Page 1]', ''),"
            " '[Page 2]', ''), '[Page 3]', '') WHERE item_id = 'm1'");
    // instr() returns 0 when nothing is found. If the marker format changed, the test would stop
    // here instead of going on with the markers still in place.
    ASSERT_EQ(value<std::int64_t>("SELECT instr(plain_text, '[Page') FROM parsed_documents WHERE item_id = 'm1'"), 0);
    const auto error = runExpecting<SummaryPipelineError>("m1");
    EXPECT_EQ(error.value(), SummaryPipelineError::Case::emptyModelResponse);
    EXPECT_TRUE(model->calls().empty());
    EXPECT_EQ(jobValue("status", "m1"), "failed");
    EXPECT_TRUE(summaries->pdfProgressByItem().empty());
}

TEST_F(DocumentSummaries, AFirstPageOverTheSectionBudgetIsTooLongBeforeAnyGeneration) {
    auto pages = reportPages(4);
    // Only page 1 grows beyond the budget, and four pages go by page groups. The page is refused
    // whole instead of being cut to fit.
    for (int n = 0; n < 20; ++n)
        pages[0].push_back("Line " + std::to_string(n) + " of a long page about the Lantern Foundation garden.");
    addPdf("long1", pages);
    profile.chunkInputLimit = 1256;  // a section budget of 1000
    const auto error = runExpecting<PDFValidationError>("long1");
    EXPECT_EQ(error.value(), PDFValidationError::Case::sourceTooLong);
    EXPECT_TRUE(model->calls().empty());
    EXPECT_EQ(jobValue("status", "long1"), "failed");
    EXPECT_TRUE(summaries->pdfProgressByItem().empty());
}

TEST_F(DocumentSummaries, ARetryPromptOverThePromptBudgetIsTooLongThoughTheFirstFitted) {
    addPdf("r1", reportPages(3));
    const auto text = store->fetchParsedDocument("r1", 1).value().plainText;
    const int direct = test::tokens(buildPDFDirectPrompt(text, SummaryPromptLanguage::english));
    // A prompt budget a few tokens above the direct prompt: 0.7 x limit - 512 in [direct, direct + 5].
    profile.effectiveContextLimit = static_cast<std::int64_t>(std::ceil((direct + 512 + 2) / 0.7));
    // With direct = 701 the limit is 1215 / 0.7, rounded up to 1736, and the budget is 1215 - 512
    // = 703: the first prompt fits with two tokens to spare.
    const std::int64_t budget = static_cast<std::int64_t>(profile.effectiveContextLimit * 0.7) - 512;
    ASSERT_GE(budget, direct);
    // The upper bound matters as much: with more room the retry prompt, which also carries the
    // validation failure, could fit and the expected error would not occur.
    ASSERT_LE(budget, direct + 5);
    model->answers = {"Just prose."};
    const auto error = runExpecting<PDFValidationError>("r1");
    EXPECT_EQ(error.value(), PDFValidationError::Case::sourceTooLong);
    EXPECT_EQ(model->calls().size(), 1u);
    EXPECT_TRUE(summaries->pdfProgressByItem().empty());
}

TEST_F(DocumentSummaries, AGroupWithoutAnyVerifiableFactFailsTheWholeSummary) {
    // Pages without sentence ends or commas: each page is one run of text too long to stand as a source
    // sentence, and the answers hold no fact.
    addPdf("e1", reportPages(4));
    // The answer is well-formed JSON without facts, so the error concerns evidence and not JSON.
    model->respond = [](const std::string&, int) { return std::string("{\"sentences\":[]}"); };
    const auto error = runExpecting<PDFValidationError>("e1");
    EXPECT_EQ(error.value(), PDFValidationError::Case::invalidEvidence);
    EXPECT_EQ(model->calls().size(), 1u);  // the first group ends it
    EXPECT_EQ(jobValue("status", "e1"), "failed");
    EXPECT_TRUE(summaries->pdfProgressByItem().empty());
}

TEST_F(DocumentSummaries, AShortPDFWhoseAnswersFailEndsWithTheRetrysError) {
    addPdf("p2", reportPages(2));
    // The answers fail in different ways: the first holds no JSON, the second opens an object and
    // never closes it. The message below fits only the second.
    model->answers = {"Just prose.", "{ still not JSON"};
    const auto error = runExpecting<PDFValidationError>("p2");
    EXPECT_EQ(error.value(), PDFValidationError::Case::invalidJSON);
    EXPECT_EQ(error.message(), "the JSON is unclosed or malformed, possibly cut off");
    EXPECT_EQ(jobValue("status", "p2"), "failed");
    ASSERT_EQ(model->calls().size(), 2u);
    EXPECT_TRUE(contains(model->calls()[1].prompt, "The previous answer failed validation ("));
}

TEST_F(DocumentSummaries, APagesDocumentWhoseAnswersFailIsSummarisedFromVerifiedSourceLines) {
    // The Pages reader's parse, stored as the reader stores it, for a file in the vault.
    addFileItem("g1", "resume.pages", "pages package bytes");
    ParsedDocument document;
    document.itemID = "g1";
    document.contentVersion = 1;
    document.parserKind = "pages_pdf_vision";
    document.parserVersion = "1.0.0";
    // The hobbies line stands on both pages, and a name, an email and a languages line are mixed
    // in. The expected summary takes one other line from each page and leaves all of those out.
    document.plainText =
        "[Page 1]\nJane Doe\nSenior engineer with ten years of development experience.\n"
        "Hobbies include hiking, reading and cooking in the evening.\n"
        "[Page 2]\nLed the system architecture of a trading platform.\nEmail jane@example.com\n"
        "Hobbies include hiking, reading and cooking in the evening.\n"
        "Speaks Portuguese, French and a little Italian with friends.\n";
    document.characterCount = static_cast<std::int64_t>(document.plainText.size());
    document.qualityScore = 0.9;
    // The digest comes from the vault's own file, so the stored parse and the bytes on disk agree.
    document.structuredJSON = Json{{"policy", "pages-quality-policy-v1"},
                                   {"file_sha256", extraction::fileSHA256Hex(store->itemFileURL("g1"))}}
                                  .dump();
    document.sourceHash = "pages-source";
    document.createdAt = now();
    store->completeParserRun(document, store->startParserRun("g1", 1, "pages_pdf_vision", "1.0.0"), std::nullopt);

    // Neither answer is JSON. A short PDF fails at this point with the retry's error; a Pages
    // document falls back to lines of its own source.
    model->answers = {"I cannot tell.", "Still prose."};
    summaries->runSummaryStep("g1", 1, "processing-job");
    EXPECT_EQ(jobValue("status", "g1"), "succeeded");
    EXPECT_EQ(jobValue("strategy", "g1"), "pages_verified_source_fallback_v1");
    EXPECT_EQ(jobValue("termination_reason", "g1"), "pdf_quality_policy_v1_passed");
    EXPECT_EQ(value<std::string>("SELECT value_text FROM item_localized_properties WHERE item_id = 'g1'"),
              "Senior engineer with ten years of development experience. Led the system architecture of a trading platform.");
    // Two calls, the answer and its retry: the fallback text is taken from the source without
    // asking the model.
    EXPECT_EQ(model->calls().size(), 2u);
}

TEST_F(DocumentSummaries, APDFRewrittenWhileTheModelWorksIsDiscarded) {
    addPdf("p3", reportPages(3));
    model->respond = [&](const std::string&, int) {
        // The change falls between building the prompt and checking the answer. The quotes
        // themselves are valid, so the altered file is the reason the answer is discarded.
        rewrite("p3");
        return answerOf({sentence("The Lantern Foundation reviewed its year.", 1, "Chapter 1 of the Lantern Foundation annual review"),
                         sentence("Team 2 planted trees near the river.", 2, "The garden team number 2 planted trees near the river")});
    };
    const auto error = runExpecting<PDFValidationError>("p3");
    EXPECT_EQ(error.value(), PDFValidationError::Case::sourceChanged);
    EXPECT_EQ(jobValue("status", "p3"), "failed");
    EXPECT_EQ(jobValue("error_message", "p3"), error.localizedDescription());
    EXPECT_EQ(optionalValue<std::string>("SELECT value_text FROM item_localized_properties WHERE item_id = 'p3'"), std::nullopt);
    // Changed before the run: refused before any model call.
    model->respond = nullptr;
    // The failed job is set back to pending so that the step can run again; the file is still the
    // altered one.
    execute("UPDATE summary_jobs SET status = 'pending' WHERE item_id = 'p3'");
    EXPECT_EQ(runExpecting<PDFValidationError>("p3").value(), PDFValidationError::Case::sourceChanged);
    EXPECT_EQ(model->calls().size(), 1u);
}

TEST_F(DocumentSummaries, WordSummariesRepairUnsupportedNumbersAndDropAChangedFile) {
    const auto& fixtures = test::fixtures::officeFixtures();
    // A missing soffice fails the test instead of skipping it, so the conversion cannot go
    // untested unnoticed.
    if (fixtures.docx.empty()) FAIL() << "soffice is not installed (libreoffice-nogui, deps/apt/extraction.txt)";
    parseCopy("w1", "report.docx", fixtures.docx);
    ASSERT_EQ(store->fetchParsedDocument("w1", 1).value().parserKind, "libreoffice_word");
    // The document gives North 120, not 150, so the first draft is rejected for its number and the
    // second passes.
    model->answers = {"The quarterly report says North reached 150.", "The quarterly report compares the northern and southern regions; North reached 120."};
    summaries->runSummaryStep("w1", 1, "processing-job");
    EXPECT_EQ(jobValue("status", "w1"), "succeeded");
    EXPECT_EQ(jobValue("strategy", "w1"), "word_direct");
    const auto calls = model->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(contains(calls[1].prompt, "--- DRAFT ---\nThe quarterly report says North reached 150."));
    EXPECT_TRUE(summaries->wordProgressByItem().empty());

    // The file replaced during the summary: the step is cancelled and nothing is saved; the changed file is
    // noticed before the summary is measured.
    parseCopy("w3", "report3.docx", fixtures.docx);
    // -1 cannot equal a real count, so the comparison below also fails if the callback never ran.
    int countsWhenChanged = -1;
    model->respond = [&](const std::string&, int) {
        rewrite("w3");
        // Taken after the file has changed: a token count made later, for the finished summary,
        // would raise countCalls() above this value.
        countsWhenChanged = model->countCalls();
        return std::string("The quarterly report compares the northern and southern regions.");
    };
    runExpecting<platform::CancellationError>("w3");
    EXPECT_EQ(model->countCalls(), countsWhenChanged);
    EXPECT_EQ(jobValue("status", "w3"), "failed");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM item_localized_properties WHERE item_id = 'w3'"), 0);
    EXPECT_TRUE(summaries->wordProgressByItem().empty());

    // Replaced before the run: cancelled before any model call.
    const auto before = model->calls().size();
    execute("UPDATE summary_jobs SET status = 'pending' WHERE item_id = 'w3'");
    runExpecting<platform::CancellationError>("w3");
    EXPECT_EQ(model->calls().size(), before);
}

TEST_F(DocumentSummaries, NumbersSummariesRetryShortDraftsAndUseGroupsWhenLarge) {
    const auto& fixtures = test::fixtures::officeFixtures();
    if (fixtures.xlsx.empty()) FAIL() << "soffice is not installed (libreoffice-nogui, deps/apt/extraction.txt)";
    parseCopy("n1", "budget.numbers", fixtures.xlsx);
    ASSERT_EQ(store->fetchParsedDocument("n1", 1).value().parserKind, "numbers_structured");
    model->answers = {"A budget table.", "The budget workbook lists regions with amounts and notes."};  // 15, then 56 characters
    summaries->runSummaryStep("n1", 1, "processing-job");
    EXPECT_EQ(jobValue("status", "n1"), "succeeded");
    EXPECT_EQ(jobValue("strategy", "n1"), "numbers_structured_direct_v1");
    EXPECT_EQ(jobValue("termination_reason", "n1"), "numbers_quality_policy_v1_passed");
    auto calls = model->calls();
    ASSERT_EQ(calls.size(), 2u);
    // The retry puts its reason, that the summary is too short or has numbers absent from the
    // source, between the scope line and the output instruction. In the first prompt that place is
    // an empty line.
    EXPECT_TRUE(contains(calls[1].prompt, "概括整份文件，尽量覆盖所有工作表。\n摘要过短，或含有来源中不存在的数字。\n只输出"));
    EXPECT_TRUE(contains(calls[0].prompt, "Describe the purpose, sheets, tables and main fields"));  // English instruction
    EXPECT_TRUE(contains(calls[0].prompt, "概括整份文件，尽量覆盖所有工作表。\n\n只输出"));             // Chinese scope line

    // A workbook too large for one prompt goes by groups; a total that the sample never states fails, and
    // the whole-workbook retry does not fit either.
    parseCopy("n2", "budget2.numbers", fixtures.xlsx);
    const auto text = store->fetchParsedDocument("n2", 1).value().plainText;
    // Half the byte length of the source text is too low a limit for the whole workbook, which
    // forces the group route.
    profile.directInputLimit = static_cast<std::int64_t>(text.size()) / 2;
    model->answers.clear();
    const auto before = model->calls().size();
    model->respond = [](const std::string& prompt, int maxTokens) {
        // The prompt says this is group 1 of 1 and forbids claiming to cover the whole file, even
        // when there is just one group.
        EXPECT_TRUE(contains(prompt, "这是第 1/1 组；仅概括本组，不能声称覆盖整个文件。"));
        EXPECT_EQ(maxTokens, 500);
        return std::string("Together the regions total 200.");
    };
    const auto error = runExpecting<extraction::NumbersDocumentParser::ExtractionError>("n2");
    EXPECT_EQ(error.errorCase(), extraction::NumbersDocumentParser::ExtractionError::Case::invalidExport);
    // One call for the group and none after it: the whole-workbook retry is dropped before
    // generation.
    EXPECT_EQ(model->calls().size(), before + 1);  // no retry generation
    EXPECT_EQ(jobValue("status", "n2"), "failed");

    // The workbook replaced during the summary: the step is cancelled and nothing is saved.
    profile = SummaryRuntimeProfile::small();
    parseCopy("n3", "budget3.numbers", fixtures.xlsx);
    model->respond = [&](const std::string&, int) {
        rewrite("n3");
        // The same sentence passed for n1, so it is the changed file that stops it here.
        return std::string("The budget workbook lists regions with amounts and notes.");
    };
    runExpecting<platform::CancellationError>("n3");
    EXPECT_EQ(jobValue("status", "n3"), "failed");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM item_localized_properties WHERE item_id = 'n3'"), 0);
}

TEST(NumberSupport, NumbersAndYearMonthDatesMustComeFromTheSource) {
    struct Row {
        const char* summary;
        const char* source;
        bool supported;
    };
    // Thousands separators are ignored on both sides, so 1,200 and 1200 match, but decimals are
    // compared as written: 3.50 is not 3.5. A year and month count as one value across notations,
    // so 2024年3月 matches 2024-03 despite the leading zero, while a separate 2024 and 3 do not
    // support it. Numbers found only in the source do no harm.
    const Row rows[] = {
        {"It writes 1,200.", "Total 1200 units", true},
        {"It writes 1200.", "Total 1,200 units", true},
        {"Price 3.50 each.", "Price 3.5 each", false},
        {"2024年3月发布。", "Released 2024-03.", true},
        {"2024年3月发布。", "In 2024 there were 3 releases.", false},
        {"Since 2024.03 it runs.", "始于2024年3月。", true},
        {"No digits at all.", "Year 1999 and 42 more.", true},
        {"Reached 150.", "Reached 120.", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(summaryNumbersAreSupported(row.summary, row.source), row.supported) << row.summary << " / " << row.source;
}

}  // namespace
}  // namespace tessaril::summaries::testing
