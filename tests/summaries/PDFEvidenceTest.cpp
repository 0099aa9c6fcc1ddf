// The evidence checks of PDF and Pages summaries: JSON extraction, sentence verification with page
// correction and fact support, the checks of a whole summary, and the fact selection.
#include <gtest/gtest.h>

#include "index/summaries/PDFEvidence.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::summaries::testing {
namespace {

using Json = nlohmann::json;
using Case = PDFValidationError::Case;
constexpr auto english = SummaryPromptLanguage::english;

// Builds one entry of the "sentences" array with the page as a JSON number. Tests that need a
// malformed entry write the Json object themselves.
Json sentence(const std::string& text, int page, const std::string& quote) {
    return Json{{"text", text}, {"page", page}, {"quote", quote}};
}

// Returns the case of the PDFValidationError that the body throws. Another exception type is not
// caught here, so it ends the test instead of passing as a validation failure.
Case failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const PDFValidationError& error) {
        return error.value();
    }
    ADD_FAILURE() << "no validation error";
    // No test here expects invalidSource, so a body that throws nothing also fails the caller's
    // comparison, besides the failure recorded above.
    return Case::invalidSource;
}

class PDFEvidence : public ::testing::Test {
protected:
    // The XDG folders are redirected before the language setting is written, so keep this order.
    void SetUp() override {
        environment.useXdgSandbox(sandbox.path());
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
    }
    // Declared before the environment, so it is destroyed after it: the folder outlives the object
    // that was pointed at it.
    test::TempDir sandbox{"tessaril-pdf-evidence"};
    test::ScopedEnvironment environment;
    // Page 4 is left out on purpose: one check claims it as a page that lies inside the range but
    // does not exist. The whole text stays under 400 characters, which selects the short-source
    // length limits.
    const PDFPageMap pages{
        {1, "Annual report of the Lantern Foundation.\nThe board met in Lisbon.\n"},
        {2, "Revenue grew to 1,200 euros in 2024.\nThe garden project opened a new site.\n"},
        {3, "Volunteers planted forty trees along the river.\n"},
        {5, "The foundation will publish its accounts every spring.\n"},
    };
};

TEST_F(PDFEvidence, SplitsPageFramedText) {
    // The size of 2 shows that the preamble belongs to no page and that neither "[Page x]" nor
    // "[Page ]" opens one.
    const auto split = splitPDFPages("preamble\n[Page 1]\nfirst\n[Page x]\n[Page ]\n[Page 2]\r\nsecond\n[Page 1]\nagain");
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split.at(1), "again\n");  // a second marker of page 1 empties it
    EXPECT_EQ(split.at(2), "\nsecond\n");  // CR LF gives an empty line between the two
    EXPECT_TRUE(splitPDFPages("no markers at all").empty());
    // A marker without a number stays as text of the current page, and the last line gains a
    // newline that the input lacks.
    EXPECT_EQ(splitPDFPages("[Page 1]\n[Page x]").at(1), "[Page x]\n");
}

TEST_F(PDFEvidence, ExtractsObjectsFromProseAndFences) {
    // The braces and the escaped quote inside the string must not end the object, and the nested
    // object is not counted separately, hence one result.
    EXPECT_EQ(extractJSONObjects("```json\n{\"a\": \"}{\\\"\", \"b\": {\"c\": 1}}\n```").size(), 1u);
    // A braced part that does not parse is skipped, and the search goes on to the object after it.
    EXPECT_EQ(extractJSONObjects("x {\"a\":1} y {bad} {\"b\":2}").size(), 2u);
    EXPECT_TRUE(extractJSONObjects("{\"a\": 1").empty());

    // Returns the message instead of the case, because these failures all share invalidJSON and
    // only the wording tells them apart.
    auto invalid = [&](const std::string& answer) {
        try {
            parseAndValidatePDFAnswer(answer, pages, english, 1, {});
        } catch (const PDFValidationError& error) {
            EXPECT_EQ(error.value(), Case::invalidJSON);
            return error.message();
        }
        return std::string("passed");
    };
    EXPECT_EQ(invalid("Just prose."), "no JSON object was returned");
    EXPECT_EQ(invalid("{ and then prose"), "the JSON is unclosed or malformed, possibly cut off");
    EXPECT_EQ(invalid("{\"sentences\": []}"), "no valid \"sentences\" summary array");
    // Seventeen sentences are too many for a summary.
    Json many = Json::array();
    // Each entry is well formed and quotes page 1 word for word, so the expected message concerns
    // the array as a whole, as with the empty array above.
    for (int i = 0; i < 17; ++i) many.push_back(sentence("The board met in Lisbon.", 1, "The board met in Lisbon."));
    EXPECT_EQ(invalid(Json{{"sentences", many}}.dump()), "no valid \"sentences\" summary array");
}

TEST_F(PDFEvidence, VerifiesSentencesAgainstTheirPages) {
    // A quote found only on another page moves the sentence there.
    auto moved = verifyPDFSentence(sentence("Volunteers planted trees.", 1, "planted forty trees"), pages);
    EXPECT_EQ(moved.page, 3);
    // The verified quote comes back with its spaces removed, so expected quotes in these tests are
    // written without any.
    EXPECT_EQ(moved.quote, "plantedfortytrees");
    // Whitespace in quotes and full-width forms are ignored.
    auto fullWidth = verifyPDFSentence(sentence("Revenue grew to 1,200 euros in 2024.", 2, "Revenue  grew to １,２００ euros in ２０２４"), pages);
    EXPECT_EQ(fullWidth.page, 2);
    // A number the quote lacks, without a supporting page sentence: unsupported.
    EXPECT_EQ(failureOf([&] { verifyPDFSentence(sentence("The board met in Lisbon in 2024.", 1, "The board met in Lisbon"), pages); }),
              Case::unsupportedFact);
    // The same sentence whose quote is on no page: no evidence.
    EXPECT_EQ(failureOf([&] { verifyPDFSentence(sentence("The board met in Lisbon in 2024.", 1, "a quote from nowhere"), pages); }),
              Case::invalidEvidence);
    // A supporting sentence of the page that holds the number becomes the evidence.
    auto supported = verifyPDFSentence(sentence("Revenue grew to 1,200 euros in 2024.", 2, "The garden project"), pages);
    // The given quote holds neither 1,200 nor 2024, which the sentence states. The evidence is
    // therefore replaced by page text that has both numbers, here the two sentences of page 2
    // joined without spaces.
    EXPECT_EQ(supported.quote, "Revenuegrewto1,200eurosin2024.Thegardenprojectopenedanewsite.");
    // No final punctuation, unknown page, missing keys, empty quote.
    EXPECT_EQ(failureOf([&] { verifyPDFSentence(sentence("The board met in Lisbon", 1, "The board met in Lisbon"), pages); }),
              Case::invalidEvidence);
    // The quote does stand on page 1, yet the sentence is not moved there: a claimed page that is
    // not in the map fails outright.
    EXPECT_EQ(failureOf([&] { verifyPDFSentence(sentence("The board met.", 4, "The board met in Lisbon"), pages); }),
              Case::invalidEvidence);
    // The page is the string "1" here. This must surface as a validation error, since a JSON type
    // exception would pass through failureOf uncaught.
    EXPECT_EQ(failureOf([&] { verifyPDFSentence(Json{{"text", "x."}, {"page", "1"}, {"quote", "x"}}, pages); }),
              Case::invalidEvidence);
    // Without its whitespace this quote is empty, and an empty string would be found on any page,
    // so it has to be refused.
    EXPECT_EQ(failureOf([&] { verifyPDFSentence(sentence("The board met.", 1, "  \n"), pages); }), Case::invalidEvidence);
    // A short quote is not searched on other pages.
    EXPECT_EQ(failureOf([&] { verifyPDFSentence(sentence("Forty trees.", 1, "forty"), pages); }), Case::invalidEvidence);
}

// A quote found on two pages other than the claimed one does not move the sentence: it must be supported by
// a sentence of its own page, or it fails.
TEST_F(PDFEvidence, AQuoteOnTwoOtherPagesKeepsTheClaimedPage) {
    const PDFPageMap twice{
        {1, "Our volunteers planted 40 trees near the old river bank.\n"},
        {3, "Volunteers planted seedlings in the spring.\n"},
        {5, "Volunteers planted seedlings in the autumn.\n"},
    };
    // The quote with its capital V stands on pages 3 and 5. Page 1 has its own sentence with the
    // number 40 and the same words, and that sentence becomes the evidence.
    const auto kept = verifyPDFSentence(sentence("Volunteers planted 40 trees near the river.", 1, "Volunteers planted"), twice);
    EXPECT_EQ(kept.page, 1);
    EXPECT_EQ(kept.quote, "Ourvolunteersplanted40treesneartheoldriverbank.");
    // Page 1 says nothing of seedlings. Pages 3 and 5 both do, but with two candidates neither is
    // chosen.
    EXPECT_EQ(failureOf([&] { verifyPDFSentence(sentence("Volunteers planted seedlings.", 1, "Volunteers planted"), twice); }),
              Case::invalidEvidence);
}

// The length rules of a whole summary at their edges: a source under 400 characters takes 20 to 180, a longer
// one at least 40 (one page required) or 100 (more) and at most 500, and never more than 0.6 of the source.
TEST_F(PDFEvidence, SummaryLengthLimitsAtTheirEdges) {
    // Ends at exactly 500 characters, so two pages give 1000. There 0.6 of the source is 600, and
    // the limit of 500 decides.
    std::string block;
    while (block.size() < 500) block += "abcdefghij";
    const PDFPageMap thousand{{1, block + "\n"}, {2, block + "\n"}};
    // Shows that the final newline is not counted: with it the source would have 400 characters
    // and the 20-character row below would fail.
    const PDFPageMap short399{{1, block.substr(0, 399) + "\n"}};
    // Here 0.6 of the source is 120, below the usual 180, so the ratio decides.
    const PDFPageMap short200{{1, block.substr(0, 200) + "\n"}};
    // Gives a sentence of exactly the asked length, final period included. Its quote is on every
    // page of the three maps, so evidence never fails and only length is tested.
    auto of = [](std::size_t characters, int page) { return sentence(std::string(characters - 1, 'a') + ".", page, "abcdefghij"); };
    struct Row {
        const char* name;
        const PDFPageMap* pages;
        std::vector<Json> sentences;
        int required;
        bool passes;
    };
    // The space that joins two sentences is not counted: 50 and 49 make 99 and fail, where
    // counting it would give 100 and pass.
    const std::vector<Row> rows = {
        {"1000 source, 40 for one page", &thousand, {of(40, 1)}, 1, true},
        {"1000 source, 39 for one page", &thousand, {of(39, 1)}, 1, false},
        {"1000 source, 60 for two pages", &thousand, {of(30, 1), of(30, 2)}, 2, false},
        {"1000 source, 99 for two pages", &thousand, {of(50, 1), of(49, 2)}, 2, false},
        {"1000 source, 100 for two pages", &thousand, {of(50, 1), of(50, 2)}, 2, true},
        {"1000 source, 500", &thousand, {of(500, 1)}, 1, true},
        {"1000 source, 501", &thousand, {of(501, 1)}, 1, false},
        {"399 source, 19", &short399, {of(19, 1)}, 1, false},
        {"399 source, 20", &short399, {of(20, 1)}, 1, true},
        {"399 source, 180", &short399, {of(180, 1)}, 1, true},
        {"399 source, 181", &short399, {of(181, 1)}, 1, false},
        {"200 source, 120 is 0.6 of it", &short200, {of(120, 1)}, 1, true},
        {"200 source, 121 is more", &short200, {of(121, 1)}, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.passes) {
            EXPECT_NO_THROW(validatePDFSummary(row.sentences, *row.pages, english, row.required, {}));
        } else {
            // Asking for invalidFormat, not just any error, keeps a coverage or evidence failure
            // from passing as a length failure.
            EXPECT_EQ(failureOf([&] { validatePDFSummary(row.sentences, *row.pages, english, row.required, {}); }), Case::invalidFormat);
        }
    }
}

TEST_F(PDFEvidence, ChecksCoverageLengthAndForm) {
    const std::vector<Json> two{sentence("The Lantern Foundation reported on its year.", 1, "Annual report of the Lantern Foundation"),
                                sentence("Volunteers planted forty trees by the river.", 3, "Volunteers planted forty trees")};
    const std::string summary = validatePDFSummary(two, pages, english, 1, {});
    EXPECT_EQ(summary, "The Lantern Foundation reported on its year. Volunteers planted forty trees by the river.");
    // Chinese summaries are joined without a space between sentences, English ones with one.
    EXPECT_EQ(validatePDFSummary(two, pages, SummaryPromptLanguage::simplifiedChinese, 1, {}),
              "The Lantern Foundation reported on its year.Volunteers planted forty trees by the river.");
    // Three groups required, two covered.
    try {
        // The map gives each page its group; pages 1 and 2 share group 0. The sentences on pages 1
        // and 3 cover groups 0 and 1, so two of the three required.
        validatePDFSummary(two, pages, english, 3, {{1, 0}, {2, 0}, {3, 1}, {5, 2}});
        ADD_FAILURE();
    } catch (const PDFValidationError& error) {
        EXPECT_EQ(error, PDFValidationError::insufficientCoverage(2, 3));
    }
    // "As an AI" fails the form check even though every sentence is verified.
    const std::vector<Json> boilerplate{sentence("As an AI, I read the annual report of the Lantern Foundation.", 1,
                                                 "Annual report of the Lantern Foundation")};
    EXPECT_EQ(failureOf([&] { validatePDFSummary(boilerplate, pages, english, 1, {}); }), Case::invalidFormat);

    // A 300-character source with a 200-character summary is too long.
    std::string body;
    while (body.size() < 300) body += "abcdefghij";
    const PDFPageMap small{{1, body}};
    Json quoteOnly = sentence(std::string(199, 'a') + ".", 1, "abcdefghijabcdefghij");
    try {
        validatePDFSummary({quoteOnly}, small, english, 1, {});
        ADD_FAILURE();
    } catch (const PDFValidationError& error) {
        EXPECT_EQ(error.value(), Case::invalidFormat);
        // The error carries the summary length first and the source length second. The limit for
        // 300 characters is 180, both as the short-source maximum and as 0.6 of the source.
        EXPECT_EQ(error.first(), 200);
        EXPECT_EQ(error.second(), 300);
    }
}

TEST_F(PDFEvidence, LongPrivacyPoliciesMustCoverTheirTopics) {
    PDFPageMap policy{
        {1, "本政策介绍了我们如何收集和使用您的个人信息。隐私政策适用于所有服务。\n"},
        {2, "保留政策：我们只在必要期限内保留数据。\n"},
        {3, "您的权利：您可以访问和更正您的信息。\n"},
        {4, "我们不会共享您的个人信息给无关方。\n"},
    };
    // Filler that brings the policy to eight pages, the length at which the topic checks apply in
    // this test.
    for (int page = 5; page <= 8; ++page) policy[page] = "本页为补充说明，内容与前文一致。\n";
    // Covers collection only, not the retention, rights and sharing of pages 2 to 4. At 22
    // characters it just clears the minimum of 20, so a shorter text would fail for its length
    // instead.
    const std::vector<Json> collectionOnly{sentence("本政策介绍了我们如何收集和使用您的个人信息。", 1, "本政策介绍了我们如何收集和使用您的个人信息")};
    EXPECT_EQ(failureOf([&] { validatePDFSummary(collectionOnly, policy, SummaryPromptLanguage::simplifiedChinese, 1, {}); }),
              Case::insufficientTopicCoverage);
    policy.erase(8);  // seven pages: no topic checks
    EXPECT_EQ(validatePDFSummary(collectionOnly, policy, SummaryPromptLanguage::simplifiedChinese, 1, {}),
              "本政策介绍了我们如何收集和使用您的个人信息。");
}

TEST_F(PDFEvidence, SevenVerifiedSentencesUseTheFirstSix) {
    PDFPageMap seven;
    std::vector<Json> sentences;
    for (int page = 1; page <= 7; ++page) {
        // Page 1 gives 'B', so the seven pages run from B to H: the sixth sentence is Chapter G
        // and the seventh Chapter H.
        const std::string line = "Chapter " + std::string(1, static_cast<char>('A' + page)) + " explains the rules of the garden in detail";
        // The padding lifts the source above 400 characters. Without it the limit would be 180,
        // and six sentences of over 40 characters each would be refused as too long.
        seven[page] = line + ".\n" + std::string(80, 'x') + "\n";
        sentences.push_back(sentence(line + ".", page, line));
    }
    const auto summary = validatePDFSummary(sentences, seven, english, 1, {});
    EXPECT_NE(summary.find("Chapter G"), std::string::npos);
    EXPECT_EQ(summary.find("Chapter H"), std::string::npos);
}

TEST_F(PDFEvidence, SelectsFactsFromEvenlySpreadGroups) {
    std::vector<VerifiedPDFSentence> facts;
    PDFGroupIndexMap groups;
    for (int g = 0; g < 10; ++g) {
        groups[g + 1] = g;
        facts.push_back({"First of group " + std::to_string(g + 1) + ".", g + 1, "q"});
        facts.push_back({"Second of group " + std::to_string(g + 1) + ".", g + 1, "q"});
    }
    // Four picks from ten groups include both ends: positions 0, 3, 6 and 9, a step of 9 / 3,
    // which are groups 1, 4, 7 and 10.
    const auto selected = selectSynthesisFacts(facts, groups, 4);
    ASSERT_EQ(selected.size(), 4u);
    EXPECT_EQ(selected[0].text, "First of group 1.");
    EXPECT_EQ(selected[1].text, "First of group 4.");
    EXPECT_EQ(selected[2].text, "First of group 7.");
    EXPECT_EQ(selected[3].text, "First of group 10.");
    // Fewer groups than the limit: the first facts, then the others in order.
    const auto filled = selectSynthesisFacts({facts[0], facts[1], facts[2]}, groups, 3);
    // The input order is first and second of group 1, then first of group 2. Each group's first
    // fact goes ahead, so the second of group 1 drops to the last place.
    EXPECT_EQ(filled[2].text, "Second of group 1.");
    // The comparison is on exact text: keys in alphabetical order, no spaces, and slashes escaped,
    // which a plain nlohmann dump does not do.
    EXPECT_EQ(encodeFactsJSON({{"See https://a.b/c now.", 2, "https://a.b/c"}}),
              R"({"sentences":[{"page":2,"quote":"https:\/\/a.b\/c","text":"See https:\/\/a.b\/c now."}]})");
}

TEST_F(PDFEvidence, BuildsFallbacksOnlyFromVerifiedSourceSentences) {
    const PDFPageMap source{
        {1, "We collect and use your contact details only to provide the service you request from us.\n"},
        {2, "Published 2020.\nYou may request that we delete the data we store about you at any time.\n"},
    };
    // Up to three facts are asked for but two come back, one from each page; the short "Published
    // 2020." line is not used.
    const auto facts = sourceFallbackFacts(source, {1, 2}, 3);
    ASSERT_EQ(facts.size(), 2u);
    EXPECT_EQ(facts[0].page, 1);
    EXPECT_EQ(facts[0].text, "We collect and use your contact details only to provide the service you request from us.");
    EXPECT_EQ(facts[1].page, 2);
    // A page that the source lacks yields no facts and no error.
    EXPECT_EQ(sourceFallbackFacts(source, {9}, 3).size(), 0u);

    // The Pages fallback keeps résumé lines and drops contact data.
    const PDFPageMap resume{
        {1, "Jane Doe\nPhone 555 1234567\nSenior engineer with ten years of development experience.\n"
            "Hobbies include hiking, reading and cooking in the evening.\n"},
        {2, "Led the system architecture of a trading platform.\nEmail jane@example.com\n"
            "Hobbies include hiking, reading and cooking in the evening.\n"
            "Speaks Portuguese, French and a little Italian with friends.\n"},
    };
    // Lines without contact data can be left out too, such as the hobbies on both pages; the kept
    // lines follow page order.
    EXPECT_EQ(pagesVerifiedSourceFallback(resume, english),
              "Senior engineer with ten years of development experience. Led the system architecture of a trading platform.");
    // With no usable line the fallback throws instead of returning an empty summary.
    EXPECT_EQ(failureOf([&] { pagesVerifiedSourceFallback({{1, "Nothing useful here.\n"}}, english); }), Case::invalidEvidence);
}

}  // namespace
}  // namespace tessaril::summaries::testing
