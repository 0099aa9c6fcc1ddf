/*
 * Runs small text, RTF and unsupported files through the extraction pipeline and checks both what
 * parse throws and what it leaves in the database. A test adds an item, calls parse with its id
 * and a version, then reads the stored document or queries the parser_runs and items tables
 * directly. A finished, failed or cancelled parse leaves a run row with a matching status, while
 * an unsupported, stale or unknown item leaves none. The item has to be added first, because parse
 * looks it up by id.
 */
#include <gtest/gtest.h>

#include "extraction/TextSupport.hpp"
#include "tests/extraction/ExtractionFixture.hpp"

using namespace tessaril;
using extraction::NativeDocumentPipeline;

namespace {
class PlainTextPipeline : public test::ExtractionFixture {};
}

TEST_F(PlainTextPipeline, StoresTrimmedTextWithItsScoreAndRun) {
    addFileItem("t1", "note.txt", "  \r\nFirst line\r\nsecond line\rthird\n\n  ");
    pipeline().parse("t1", 1);
    const auto document = store->fetchParsedDocument("t1", 1).value();
    EXPECT_EQ(document.plainText, "First line\nsecond line\nthird");
    EXPECT_EQ(document.qualityScore, 0.98);
    EXPECT_EQ(document.parserKind, "plain_text_native");
    EXPECT_EQ(document.parserVersion, "1.0.0");
    // 10 + 1 + 11 + 1 + 5 = 28: the CR LF pair and the lone CR each count as one line feed, and
    // the outer blanks are gone before counting.
    EXPECT_EQ(document.characterCount, 28);
    // The hash covers the normalised text, not the bytes of the file, so it has to be taken after
    // trimming and line-ending conversion.
    EXPECT_EQ(document.sourceHash, extraction::text::sha256Hex(document.plainText));
    EXPECT_EQ(document.languageCode, "en");
    EXPECT_FALSE(document.pageCount);
    EXPECT_EQ(value<std::string>("SELECT status FROM parser_runs WHERE item_id = 't1'"), "succeeded");
    EXPECT_EQ(value<std::string>("SELECT parse_status FROM items WHERE id = 't1'"), "succeeded");
    // Plain text has no reuse policy: a second call parses again.
    pipeline().parse("t1", 1);
    EXPECT_EQ(runCount("t1"), 2);
}

TEST_F(PlainTextPipeline, WhitespaceOnlyFailsWithNoExtractableText) {
    // Set before parse because the error text is localised, and that same localised text is also
    // stored in the run row.
    setLanguage("zh-Hans-CN");
    addFileItem("w1", "blank.txt", " \n\t \r\n ");
    try {
        pipeline().parse("w1", 1);
        // FAIL returns from the test body, so the row checks below run only after parse has thrown
        // a PipelineError.
        FAIL();
    } catch (const NativeDocumentPipeline::PipelineError& error) {
        EXPECT_EQ(error.errorCase(), NativeDocumentPipeline::PipelineError::Case::noExtractableText);
        EXPECT_EQ(error.localizedDescription(), "没有从文件中提取到可用于摘要或搜索的文字。");
    }
    EXPECT_EQ(value<std::string>("SELECT status FROM parser_runs WHERE item_id = 'w1'"), "failed");
    // The stored code is the general one for a failed parse; the precise case is carried by the
    // exception alone.
    EXPECT_EQ(value<std::string>("SELECT error_code FROM parser_runs WHERE item_id = 'w1'"), "native_parse_failed");
    EXPECT_EQ(value<std::string>("SELECT error_message FROM parser_runs WHERE item_id = 'w1'"),
              "没有从文件中提取到可用于摘要或搜索的文字。");
    EXPECT_EQ(value<std::string>("SELECT parse_status FROM items WHERE id = 'w1'"), "failed");
}

TEST_F(PlainTextPipeline, LegacyEncodingsAreDetected) {
    // A Simplified Chinese text saved in GBK.
    const std::string utf8 =
        "中文文档的内容，用于测试编码检测。这是一个简体中文文本文件，保存为国标扩展编码。我们希望系统能够正确识别它的编码，"
        "并且把它转换成统一码文本，然后存入数据库以便搜索和生成摘要。";
    std::string encoded;
    // The text is passed to the shell in single quotes, so it must contain none itself, and iconv
    // has to be installed.
    FILE* pipe = popen(("printf '%s' '" + utf8 + "' | iconv -f UTF-8 -t GBK").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) encoded.append(buffer, n);
    pclose(pipe);
    // If the bytes were still valid UTF-8, the parse below would pass without any detection of a
    // legacy encoding.
    ASSERT_FALSE(extraction::text::isValidUTF8(encoded));
    addFileItem("g1", "gbk.txt", encoded);
    pipeline().parse("g1", 1);
    const auto document = store->fetchParsedDocument("g1", 1).value();
    EXPECT_EQ(document.plainText, utf8);
    EXPECT_EQ(document.languageCode, "zh-Hans");

}

TEST_F(PlainTextPipeline, RtfGivesItsVisibleText) {
    const std::string rtf =
        "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Helvetica;}}{\\colortbl;\\red255\\green0\\blue0;}\n"
        "{\\info{\\title Hidden title}{\\author Someone}}\n"
        "{\\*\\generator Writer;}\\f0\\fs24 Caf\\'e9 au lait\\par\n"
        "Second {\\b bold} line\\line tab\\tab here\\par\n"
        "\\uc1\\u20013?\\u25991? and {\\field{\\*\\fldinst HYPERLINK \"http://x\"}{\\fldrslt link}}\\par}";
    addFileItem("r1", "doc.rtf", rtf);
    pipeline().parse("r1", 1);
    EXPECT_EQ(store->fetchParsedDocument("r1", 1)->plainText,
              "Café au lait\nSecond bold line\ntab\there\n中文 and link");
}

TEST_F(PlainTextPipeline, UnsupportedAndStaleItemsLeaveNoRun) {
    addFileItem("u1", "archive.GIF", "GIF89a");
    try {
        pipeline().parse("u1", 1);
        FAIL();
    } catch (const NativeDocumentPipeline::PipelineError& error) {
        EXPECT_EQ(error.errorCase(), NativeDocumentPipeline::PipelineError::Case::unsupportedType);
        // The message keeps the extension in the case of the file name, GIF rather than gif.
        EXPECT_EQ(error.localizedDescription(), "Unsupported file type: GIF");
    }
    addFileItem("m1", "note.md", "# Title");
    EXPECT_THROW(pipeline().parse("m1", 1), NativeDocumentPipeline::PipelineError);
    // The item is added with 2 and parsed with 1; this mismatch ends as a cancellation, not as a
    // parse error.
    addFileItem("s1", "old.txt", "text", 2);
    EXPECT_THROW(pipeline().parse("s1", 1), platform::CancellationError);
    EXPECT_THROW(pipeline().parse("nope", 1), VaultStore::StoreError);
    // Counts the whole table, so a run left by any of the four attempts above would show.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM parser_runs"), 0);
}

TEST_F(PlainTextPipeline, CancelledParseRecordsACancelledRun) {
    addFileItem("c1", "note.txt", "some words here");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(pipeline().parse("c1", 1, stop.get_token()), platform::CancellationError);
    EXPECT_EQ(value<std::string>("SELECT status FROM parser_runs WHERE item_id = 'c1'"), "cancelled");
    // A cancelled parse leaves the item pending instead of failed, although its run row says
    // cancelled.
    EXPECT_EQ(value<std::string>("SELECT parse_status FROM items WHERE id = 'c1'"), "pending");
}
