// The Word and Numbers rules on documents stored as their readers store them (no converter needed): the
// reader's marker, the length rules, the repair and retry limits, and empty answers.
#include <gtest/gtest.h>

#include "extraction/ContentHash.hpp"
#include "extraction/OtherDocumentParsers.hpp"
#include "extraction/WordDocumentParser.hpp"
#include "index/summaries/SummaryPipeline.hpp"
#include "index/summaries/SummaryPrompts.hpp"
#include "tests/extraction/ExtractionFixture.hpp"
#include "tests/summaries/ScriptedModel.hpp"

namespace tessaril::summaries::testing {
namespace {

using test::ScriptedModel;
using Json = nlohmann::json;
using WordError = extraction::WordDocumentParser::WordError;
using NumbersError = extraction::NumbersDocumentParser::ExtractionError;

// Calls the Word and Numbers strategies directly on a hand-made payload and parsed document, with
// one stored file item, "doc", behind them. The strategies throw their own error types here, and
// no summary job is involved. The profile is read through a callback, so a test may change its
// limits between two calls.
class OfficeRules : public test::ExtractionFixture {
protected:
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    SummaryRuntimeProfile profile = SummaryRuntimeProfile::small();
    std::unique_ptr<SummaryPipeline> summaries;
    void SetUp() override {
        ExtractionFixture::SetUp();
        // A pointer without ownership: the fixture deletes the store, so the deleter does nothing.
        std::shared_ptr<VaultStore> shared(store.get(), [](VaultStore*) {});
        summaries = std::make_unique<SummaryPipeline>(shared, model, [this] { return profile; });
        // The readers' markers carry a hash of the stored file, so a real file has to exist before
        // a marker can be built.
        addFileItem("doc", "doc.docx", "document bytes");
    }
    void TearDown() override {
        // Released before the base class tears down the store that the pipeline still points to.
        summaries.reset();
        ExtractionFixture::TearDown();
    }
    // Only the structured JSON differs between tests; that is where the strategies look for the
    // reader's marker.
    ParsedDocument document(Json structure) {
        ParsedDocument parsed;
        parsed.itemID = "doc";
        parsed.contentVersion = 1;
        parsed.structuredJSON = structure.dump();
        return parsed;
    }
    // A marker the Word rules accept: the expected policy name and the hash of the file as it is
    // stored at the time of the call.
    Json wordMarker() { return {{"policy", "word-quality-policy-v1"}, {"file_sha256", extraction::fileSHA256Hex(store->itemFileURL("doc"))}}; }
    // The count is a Json value rather than an int so that a test can also pass a wrong type, such
    // as the string "1".
    Json numbersMarker(Json tableCount = 1) {
        return {{"policy", "numbers-quality-policy-v1"},
                {"file_sha256", extraction::fileSHA256Hex(store->itemFileURL("doc"))},
                {"table_count", tableCount}};
    }
    // Item and version match document() and the progress lookups, which ask for "doc" at version
    // 1.
    SummaryJobPayload payload(const std::string& text) {
        SummaryJobPayload value;
        value.jobID = "job";
        value.itemID = "doc";
        value.contentVersion = 1;
        value.plainText = text;
        value.languageCode = "en-US";
        return value;
    }
};

TEST_F(OfficeRules, WordNeedsTheReadersMarkerAndLongSourcesNeedLongerSummaries) {
    // The first marker has another policy version, the second the right policy but no file hash.
    // Either one is reported as noBody, the same case for both.
    for (const Json& marker : {Json{{"policy", "word-quality-policy-v0"}, {"file_sha256", "x"}}, Json{{"policy", "word-quality-policy-v1"}}}) {
        try {
            summaries->summarizeWordDocument(payload("Text."), document(marker), {});
            ADD_FAILURE();
        } catch (const WordError& error) {
            EXPECT_EQ(error.errorCase(), WordError::Case::noBody);
        }
    }
    // A parsed document with nothing filled in is refused as well. The empty call log below shows
    // that the marker is checked before the model is asked.
    ParsedDocument missing;
    EXPECT_THROW(summaries->summarizeWordDocument(payload("Text."), missing, {}), WordError);
    EXPECT_TRUE(model->calls().empty());

    // 3,000 characters of source: 79 characters fail, the repair's 80 pass.
    const std::string source(3000, 'w');
    // From 3,000 characters of source on, a summary needs at least 80 characters; below that, 20
    // will do. The lengths here sit on both sides of these edges: 79 leads to a repair, 80 passes,
    // and 20 passes for a source of 2,999.
    const std::string short79(79, 's'), long80(80, 'l');
    model->answers = {short79, long80};
    auto result = summaries->summarizeWordDocument(payload(source), document(wordMarker()), {});
    EXPECT_EQ(result.text, long80);
    // A repair adds to the input count: the draft's prompt and the repair's prompt, which carries
    // both the source and the rejected draft, are summed.
    EXPECT_EQ(result.inputTokenCount,
              test::tokens(buildWordSummaryPrompt(source, SummaryPromptLanguage::english, 0, 0, true)) +
                  test::tokens(buildWordRepairPrompt(source, short79)));
    // 2,999 characters: 20 are enough.
    model->answers = {std::string(20, 'k')};
    EXPECT_EQ(summaries->summarizeWordDocument(payload(std::string(2999, 'w')), document(wordMarker()), {}).text,
              std::string(20, 'k'));
}

TEST_F(OfficeRules, WordRepairLimitsAndEmptyAnswers) {
    // An empty draft: no repair.
    model->answers = {"<think>nothing</think>"};
    try {
        summaries->summarizeWordDocument(payload("Short text."), document(wordMarker()), {});
        ADD_FAILURE();
    } catch (const SummaryPipelineError& error) {
        EXPECT_EQ(error.value(), SummaryPipelineError::Case::emptyModelResponse);
    }
    EXPECT_EQ(model->calls().size(), 1u);

    // A repair prompt longer than the direct limit is never sent.
    const std::string source = "The plan has 12 steps.";
    // The limit is set to exactly the size of the draft's prompt, so the draft still goes directly
    // and only the repair can be too long.
    profile.directInputLimit = test::tokens(buildWordSummaryPrompt(source, SummaryPromptLanguage::english, 0, 0, true));
    // The draft is long enough for so short a source; it fails because 13 does not occur there.
    // Its 600 filler letters then push the repair prompt over the direct limit.
    const std::string longDraft = "The plan has 13 steps in total, " + std::string(600, 'z') + ".";
    ASSERT_GT(test::tokens(buildWordRepairPrompt(source, longDraft)), profile.directInputLimit);
    model->answers = {longDraft};
    try {
        summaries->summarizeWordDocument(payload(source), document(wordMarker()), {});
        ADD_FAILURE();
    } catch (const WordError& error) {
        EXPECT_EQ(error.errorCase(), WordError::Case::summaryQuality);
    }
    // One call from the empty draft above and one for this draft. The error is summaryQuality,
    // raised without a third call.
    EXPECT_EQ(model->calls().size(), 2u);

    // An empty repaired answer fails the length rule.
    profile = SummaryRuntimeProfile::small();
    // The wrong number brings on a repair, and the repair is blank. That ends in a WordError, not
    // in the emptyModelResponse that a blank first draft gives.
    model->answers = {"The plan has 13 steps in total.", "  "};
    EXPECT_THROW(summaries->summarizeWordDocument(payload(source), document(wordMarker()), {}), WordError);
    // Failed runs must not leave a progress entry behind, or the item would go on looking busy.
    EXPECT_TRUE(summaries->wordProgressByItem().empty());
}

// Over the direct limit, the text is split into groups and each group is summarised by a call of
// its own. A single group needs no synthesis: its note, cleaned of the list marker, is the
// summary.
TEST_F(OfficeRules, LongWordDocumentsGoByGroupsWithProgress) {
    profile.directInputLimit = 100;
    const std::string source = "The quarterly report compares the northern and southern regions.\n\n" + std::string(400, 'q');
    std::vector<std::optional<PDFSummaryProgress>> seen;
    model->respond = [&](const std::string& prompt, int maxTokens) {
        // Progress is read from inside the model call because it exists only while the summary
        // runs; after the return it is nullopt again.
        seen.push_back(summaries->progress("doc", 1));
        EXPECT_NE(prompt.find("This is group 1 of 1 from a Word document."), std::string::npos);
        EXPECT_EQ(maxTokens, 512);
        return std::string("- The quarterly report compares how the northern and southern regions performed.");
    };
    const auto result = summaries->summarizeWordDocument(payload(source), document(wordMarker()), {});
    EXPECT_EQ(result.strategy, "word_hierarchical");
    EXPECT_EQ(result.text, "The quarterly report compares how the northern and southern regions performed.");
    EXPECT_EQ(seen, (std::vector<std::optional<PDFSummaryProgress>>{PDFSummaryProgress::extracting(1, 1)}));
    EXPECT_EQ(summaries->progress("doc", 1), std::nullopt);
    // The group limit never goes below 256 tokens.
    profile.chunkInputLimit = 300;
    model->respond = nullptr;
    // A chunk limit of 300 less 256 would leave 44, which doesn't even hold the prompt's envelope,
    // so the floor of 256 applies. That holds one paragraph of 40 characters but not both, hence
    // two group notes and then a synthesis. With the single call of the first part this makes
    // four.
    model->answers = {"Group one notes.", "Group two notes.", "Summary: the report covers both regions in full detail."};
    const auto small = summaries->summarizeWordDocument(payload(std::string(40, 'a') + "\n\n" + std::string(40, 'b')),
                                                        document(wordMarker()), {});
    // The plain label "Summary:" is removed like a bold one, and the rest keeps its small first
    // letter.
    EXPECT_EQ(small.text, "the report covers both regions in full detail.");
    EXPECT_EQ(model->calls().size(), 4u);
}

// The Word prompts word for word in the three prompt languages, and the repair prompt, which is the same in all.
TEST(WordPrompts, DirectGroupAndRepairPromptsInEveryLanguage) {
    using L = SummaryPromptLanguage;
    // The markers around the document stay in English in all three languages; only the instruction
    // before them changes.
    const std::string envelope = "\n\n--- DOCUMENT ---\nBODY\n--- END DOCUMENT ---";
    struct Row {
        L language;
        std::string direct;
        std::string group;
    };
    const Row rows[] = {
        {L::simplifiedChinese,
         "忠实概括这份 Word 文档的目的、主要章节和关键事实。篇幅较长时写成一段较完整的摘要，不只复述开头。不得编造；简历重点概括求职方向、工作经历和技能，不重复电话或邮箱。只输出摘要正文。",
         "这是 Word 文档第 2/7 组正文。提取本组主要主题和可核对的具体事实，不遗漏后段信息；简历不摘录联系方式。只输出供最终综合的要点。"},
        {L::traditionalChinese,
         "忠實概括這份 Word 文件的目的、主要章節和關鍵事實。長文須涵蓋全文，不只複述開頭；不得編造，簡歷不重複電話或電郵。只輸出摘要正文。",
         "這是 Word 文件第 2/7 組正文。提取本組主要主題與可核對的具體事實；簡歷不摘錄聯絡方式。"},
        {L::english,
         "Faithfully summarize the purpose, major sections, and key facts of this Word document. Cover the whole document, "
         "not only its opening. For a resume, emphasize role, experience, and skills rather than contact details. Do not "
         "invent facts. Output only the summary.",
         "This is group 2 of 7 from a Word document. Extract its major topics and verifiable facts for a final synthesis. "
         "Omit contact details from resumes."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.language));
        // A direct prompt mentions no group, so the zeros leave no trace in it. A group prompt
        // carries both numbers, here 2 and 7.
        EXPECT_EQ(buildWordSummaryPrompt("BODY", row.language, 0, 0, true), "/no_think\n" + row.direct + envelope);
        EXPECT_EQ(buildWordSummaryPrompt("BODY", row.language, 2, 7, false), "/no_think\n" + row.group + envelope);
    }
    // The builder takes no language: the instruction is Chinese even for an English source. The
    // source comes before the draft, each under its own heading.
    EXPECT_EQ(buildWordRepairPrompt("SOURCE", "DRAFT"),
              "/no_think\n请根据下面的原文材料重新写一段忠实、较完整的摘要。初稿过短，或者包含原文没有的数字。覆盖主要主题，不添加新事实；"
              "简历不要复述联系方式。只输出修复后的摘要。\n\n--- SOURCE ---\nSOURCE\n--- DRAFT ---\nDRAFT");
}

// The direct prompt at exactly the direct limit goes in one piece, one token more goes by groups; the group
// limit is the chunk budget less 256, never below 256 (512 gives 256, 513 gives 257). The hierarchical repair
// works from the group notes, and progress runs through every group, the synthesis and the repair.
TEST_F(OfficeRules, WordStrategyAndGroupLimitsAtTheirEdges) {
    const std::string source = "Plan notes for the northern garden project.";
    const int directTokens = test::tokens(buildWordSummaryPrompt(source, SummaryPromptLanguage::english, 0, 0, true));
    // The same source is run twice, one token apart. The limit is inclusive, so only the lower one
    // leads to groups.
    for (const auto& [limit, strategy] : std::vector<std::pair<int, std::string>>{{directTokens, "word_direct"},
                                                                                  {directTokens - 1, "word_hierarchical"}}) {
        SCOPED_TRACE(strategy);
        profile = SummaryRuntimeProfile::small();
        profile.directInputLimit = limit;
        model->answers = {"The notes plan the northern garden project.", "The notes plan the northern garden project."};
        EXPECT_EQ(summaries->summarizeWordDocument(payload(source), document(wordMarker()), {}).strategy, strategy);
    }

    // Two paragraphs that together measure exactly 257 tokens as a section (the split's measure).
    const std::string overhead = buildMarkdownSummaryPrompt("", SummaryPromptLanguage::english, 1, 1, false);
    // What is left for the letters once the envelope and the separator are paid for. The second
    // paragraph takes the odd character: a room of 71 would give 35 and 36, so the sum stays
    // exact.
    const int room = 257 - test::tokens(overhead) - 2;  // two characters join the paragraphs
    ASSERT_GT(room, 2);
    const std::string first(static_cast<std::size_t>(room / 2), 'a');
    const std::string second(static_cast<std::size_t>(room - room / 2), 'b');
    const std::string twoParagraphs = first + "\n\n" + second;
    ASSERT_EQ(test::tokens(buildMarkdownSummaryPrompt(twoParagraphs, SummaryPromptLanguage::english, 1, 1, false)), 257);
    // 512 less 256 is 256, one token short of the pair, so there are two groups. 513 gives 257 and
    // the pair shares one. 200 would give a negative limit, is raised to 256 and behaves like 512.
    for (const auto& [chunk, groups] : std::vector<std::pair<int, int>>{{512, 2}, {513, 1}, {200, 2}}) {
        SCOPED_TRACE(chunk);
        profile = SummaryRuntimeProfile::small();
        profile.directInputLimit = 200;  // the whole text does not fit, the repair does
        profile.chunkInputLimit = chunk;
        // The call log runs on through all the cases, so the count below starts from this
        // position.
        const auto before = model->calls().size();
        model->answers.clear();
        // Only a repair prompt holds a draft heading. Groups and synthesis get "Short.", six
        // characters where 20 are needed, so every case ends in a repair.
        model->respond = [](const std::string& prompt, int) {
            return prompt.find("--- DRAFT ---") != std::string::npos ? std::string("The notes describe both parts in plain words.")
                                                                    : std::string("Short.");
        };
        std::vector<PDFSummaryProgress> seen;
        // The recording wrapper takes the place of the function it wraps, so it needs its own
        // copy. Calling through model->respond instead would make it call itself without end.
        auto record = model->respond;
        model->respond = [&, record](const std::string& prompt, int maxTokens) {
            if (auto now = summaries->progress("doc", 1)) seen.push_back(*now);
            return record(prompt, maxTokens);
        };
        summaries->summarizeWordDocument(payload(twoParagraphs), document(wordMarker()), {});
        const auto calls = model->calls();
        int groupCalls = 0;
        // Only group prompts contain this phrase. Synthesis and repair calls are left out, which
        // makes the count equal to the number of groups.
        for (std::size_t i = before; i < calls.size(); ++i)
            groupCalls += calls[i].prompt.find("from a Word document.") != std::string::npos;
        EXPECT_EQ(groupCalls, groups);
        // The draft of six characters fails the length rule: the repair sees the group notes, not the source.
        ASSERT_FALSE(calls.empty());
        const std::string& repair = calls.back().prompt;
        // The notes reach the repair joined by a blank line and in group order, without numbers.
        const std::string notes = groups == 1 ? "Short." : "Short.\n\nShort.";
        EXPECT_NE(repair.find("--- SOURCE ---\n" + notes + "\n--- DRAFT ---"), std::string::npos) << repair;
        std::vector<PDFSummaryProgress> expected;
        for (int i = 1; i <= groups; ++i) expected.push_back(PDFSummaryProgress::extracting(i, groups));
        // A single group's note is already the draft, so the synthesis step shows up in the
        // progress only with two groups. The repair comes last in each case.
        if (groups > 1) expected.push_back(PDFSummaryProgress::synthesizing());
        expected.push_back(PDFSummaryProgress::repairing());
        EXPECT_EQ(seen, expected);
        // The wrapper refers to variables of this loop pass, so it has to be dropped before they
        // go out of scope.
        model->respond = nullptr;
    }
}

TEST_F(OfficeRules, NumbersNeedsTablesAndTwentyCharacters) {
    // No tables, a table count that is a string, and a marker with neither hash nor count: each is
    // an invalidExport, raised before any model call.
    for (const Json& marker : {numbersMarker(0), numbersMarker("1"), Json{{"policy", "numbers-quality-policy-v1"}}}) {
        try {
            summaries->summarizeNumbersWorkbook(payload("[Sheet 1] data"), document(marker), {});
            ADD_FAILURE();
        } catch (const NumbersError& error) {
            EXPECT_EQ(error.errorCase(), NumbersError::Case::invalidExport);
        }
    }
    EXPECT_TRUE(model->calls().empty());

    // A whole-workbook prompt of exactly the direct limit goes directly; 20 characters pass at once.
    const std::string workbook(5000, 'n');
    profile.directInputLimit = test::tokens(buildNumbersSummaryPrompt(workbook, SummaryPromptLanguage::english, 0, 0, true));
    // Twenty characters are enough here even for a source of 5,000; no longer minimum is asked for
    // as with long Word texts. One call means that no retry was made.
    model->answers = {std::string(20, 'x')};
    auto result = summaries->summarizeNumbersWorkbook(payload(workbook), document(numbersMarker()), {});
    EXPECT_EQ(result.strategy, "numbers_structured_direct_v1");
    EXPECT_EQ(model->calls().size(), 1u);

    // An empty merged draft goes to the retry; a 19-character retry fails.
    profile = SummaryRuntimeProfile::small();
    // Unlike Word, an empty whole-workbook draft gets a second attempt. That attempt is one
    // character below the minimum of 20 and there is no third, so the log ends at three calls: one
    // from above and two here.
    model->answers = {"", std::string(19, 'y')};
    EXPECT_THROW(summaries->summarizeNumbersWorkbook(payload("[Sheet 1] data"), document(numbersMarker()), {}), NumbersError);
    EXPECT_EQ(model->calls().size(), 3u);
}

// The Numbers prompts word for word: only the instruction follows the language; the scope line, the retry note
// and the closing rule are the same in all three. A workbook summary publishes no progress.
TEST_F(OfficeRules, NumbersPromptsInEveryLanguageAndNoProgress) {
    using L = SummaryPromptLanguage;
    const std::pair<L, std::string> instructions[] = {
        {L::simplifiedChinese,
         "请概括这个 Numbers 工作簿的用途、工作表／表格及主要字段。输入中的少量数据行只是样本，不能推断全表趋势、总量或比例；不要复述个人联系方式。只使用输入中明确出现的事实。"},
        {L::traditionalChinese,
         "請概括這個 Numbers 活頁簿的用途、工作表／表格及主要欄位。少量資料列只是樣本，不可推斷全表趨勢、總量或比例；不要重述個人聯絡方式。只使用輸入中明確出現的事實。"},
        {L::english,
         "Describe the purpose, sheets, tables and main fields of this Numbers workbook. Data rows are only samples; do not "
         "infer trends, totals or proportions. Do not repeat personal contact details. Use only facts explicitly present in "
         "the source."},
    };
    // The closing part starts with a line break of its own. After the scope line this leaves an
    // empty line, and when a retry note is given, the note stands in that place.
    const std::string closing = "\n只输出 2–3 句纯文本摘要，不添加来源中没有的数字。\n\n--- WORKBOOK ---\nBODY";
    for (const auto& [language, instruction] : instructions) {
        SCOPED_TRACE(static_cast<int>(language));
        EXPECT_EQ(buildNumbersSummaryPrompt("BODY", language, 0, 0, true),
                  "/no_think\n" + instruction + "\n概括整份文件，尽量覆盖所有工作表。\n" + closing);
        EXPECT_EQ(buildNumbersSummaryPrompt("BODY", language, 3, 4, false),
                  "/no_think\n" + instruction + "\n这是第 3/4 组；仅概括本组，不能声称覆盖整个文件。\n" + closing);
        // The retry note is an optional last argument. It is Chinese under each of the three
        // instructions, like the scope line before it.
        EXPECT_EQ(buildNumbersSummaryPrompt("BODY", language, 0, 0, true, "摘要过短，或含有来源中不存在的数字。"),
                  "/no_think\n" + instruction + "\n概括整份文件，尽量覆盖所有工作表。\n摘要过短，或含有来源中不存在的数字。" + closing);
    }

    std::vector<std::optional<PDFSummaryProgress>> seen;
    model->respond = [&](const std::string&, int) {
        // Read during the call, when a Word summary would show its progress; a look after the
        // return would prove nothing, since progress is gone by then in either case.
        seen.push_back(summaries->progress("doc", 1));
        return std::string("The workbook lists regions and their notes.");
    };
    summaries->summarizeNumbersWorkbook(payload("[Sheet 1] regions and notes"), document(numbersMarker()), {});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::nullopt);
    EXPECT_TRUE(summaries->pdfProgressByItem().empty());
    EXPECT_TRUE(summaries->wordProgressByItem().empty());
}

// A workbook too long for one prompt goes by groups of at most chunkInputLimit - 300 tokens, never fewer than
// 256: two paragraphs whose section prompt together is 257 tokens stay apart up to a limit of 556 and share a
// group from 557 on. An empty note of a group ends the summary at once.
TEST_F(OfficeRules, LongWorkbooksGoByGroupsOfAtLeast256TokensAndAnEmptyNoteStops) {
    const auto language = SummaryPromptLanguage::english;
    const int overhead = test::tokens(buildMarkdownSummaryPrompt("", language, 1, 1, false));
    // Leaves at least six characters to share between the two paragraphs, so neither of them can
    // be empty.
    ASSERT_LT(overhead, 250);
    // The letters may take 255 less the overhead, and the separator adds two, which makes 257.
    // With an overhead of 200, 55 letters split into 27 and 28: 200 + 27 + 2 + 28 = 257.
    const int first = (255 - overhead) / 2;
    const std::string one(first, 'a'), two(255 - overhead - first, 'b');
    const std::string workbook = one + "\n\n" + two;
    ASSERT_EQ(test::tokens(buildMarkdownSummaryPrompt(workbook, language, 1, 1, false)), 257);
    // No whole-workbook prompt fits into ten tokens, so each case below goes by groups.
    profile.directInputLimit = 10;
    const std::string answer = "The workbook compares the northern and southern regions.";

    struct Case {
        std::int64_t chunkInputLimit;
        std::vector<std::string> groups;
    };
    // The group limits come out as 0, raised to 256, then 256, then 257. The pair needs 257, so
    // only the last case keeps it together.
    const Case cases[] = {{300, {one, two}}, {556, {one, two}}, {557, {workbook}}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.chunkInputLimit);
        profile.chunkInputLimit = testCase.chunkInputLimit;
        std::vector<std::string> groupPrompts;
        model->respond = [&](const std::string& prompt, int) {
            // Only prompts with a workbook heading are kept. Where two notes are merged, that
            // prompt has none and stays out of the comparison.
            if (prompt.find("--- WORKBOOK ---") != std::string::npos) groupPrompts.push_back(prompt);
            return answer;
        };
        const auto result = summaries->summarizeNumbersWorkbook(payload(workbook), document(numbersMarker()), {});
        EXPECT_EQ(result.strategy, "numbers_structured_tables_v1");
        const int n = static_cast<int>(testCase.groups.size());
        std::vector<std::string> expected;
        // Groups are numbered from 1 in the prompt, while the vector starts at 0.
        for (int i = 1; i <= n; ++i)
            expected.push_back(buildNumbersSummaryPrompt(testCase.groups[i - 1], language, i, n, false));
        EXPECT_EQ(groupPrompts, expected);
    }

    // A note that is blank as it comes and one that is blank only after the thinking block is
    // removed are treated alike.
    for (const std::string empty : {"", "<think>the tables</think>"}) {
        SCOPED_TRACE(empty);
        // At this limit the workbook makes two groups, as in the first case above. A single call
        // therefore shows that the second group is never sent once the first note turns out empty,
        // and that there is no retry as for a direct draft.
        profile.chunkInputLimit = 300;
        int calls = 0;
        model->respond = [&](const std::string&, int) {
            ++calls;
            return empty;
        };
        try {
            summaries->summarizeNumbersWorkbook(payload(workbook), document(numbersMarker()), {});
            ADD_FAILURE() << "an empty group note gave a summary";
        } catch (const SummaryPipelineError& error) {
            EXPECT_EQ(error.value(), SummaryPipelineError::Case::emptyModelResponse);
        }
        EXPECT_EQ(calls, 1);
    }
}

}  // namespace
}  // namespace tessaril::summaries::testing
