// The note parser's line scanners against ICU's regular-expression engine, the platform regex the note
// rules were written for: random short lines over the characters that matter must give the same result,
// and long lines must be handled in linear time without exhausting the stack.

#include <gtest/gtest.h>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vault/files/markdown/MarkdownDocumentParser.hpp"
#include "vault/files/markdown/MarkdownLineScanners.hpp"

namespace tessaril {
namespace {

namespace scan = markdown_scan;

std::unique_ptr<icu::RegexPattern> compiled(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    std::unique_ptr<icu::RegexPattern> result(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), error, status));
    EXPECT_TRUE(U_SUCCESS(status)) << pattern;
    return result;
}

std::string icuReplaceAll(const icu::RegexPattern& pattern, const std::string& line, const char* format) {
    UErrorCode status = U_ZERO_ERROR;
    const auto input = icu::UnicodeString::fromUTF8(line);  // the matcher refers to it
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
    auto replaced = matcher->replaceAll(icu::UnicodeString::fromUTF8(format), status);
    EXPECT_TRUE(U_SUCCESS(status));
    std::string out;
    return replaced.toUTF8String(out);
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    return text.toUTF8String(out);
}

// Matches as "<start byte>:<destination>" so that positions and captured text are both compared.
std::vector<std::string> icuImageMatches(const icu::RegexPattern& pattern, const std::string& line) {
    UErrorCode status = U_ZERO_ERROR;
    const auto text = icu::UnicodeString::fromUTF8(line);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    std::vector<std::string> found;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const auto start = utf8(text.tempSubString(0, matcher->start(status))).size();
        found.push_back(std::to_string(start) + ":" + utf8(matcher->group(1, status)));
    }
    return found;
}

std::vector<std::string> scannedImageMatches(const std::string& line) {
    std::vector<std::string> found;
    for (const auto& match : scan::imageMatches(line))
        found.push_back(std::to_string(match.start) + ":" + line.substr(match.destinationStart, match.destinationLength));
    return found;
}

// Characters that decide the patterns: their delimiters, escapes, ICU white space (U+3000, no-break space,
// U+0085, U+2028, vertical tab) and line terminators, non-ASCII digits, letters of two scripts.
const std::vector<std::string> alphabet = {
    "!", "[", "]", "(", ")", "<", ">", "\\", "#", "*", "_", "~", "`", "-", "+", ".", "1", "٣", " ", "\t",
    "\u3000", "\u00A0", "\u0085", "\u2028", "\v", "\r", "a", "中", ":", "/"};

std::string randomLine(std::mt19937& random, std::size_t maximumLength) {
    std::uniform_int_distribution<std::size_t> length(0, maximumLength), pick(0, alphabet.size() - 1);
    std::string line;
    for (std::size_t n = length(random); n > 0; --n) line += alphabet[pick(random)];
    return line;
}

struct ReplacementCase {
    const char* name;
    const char* pattern;
    const char* format;
    std::function<std::string(std::string_view)> scanner;
};

TEST(MarkdownLineScanners, EveryReplacementAgreesWithTheIcuPatternOnRandomLines) {
    const std::vector<ReplacementCase> cases = {
        {"image", R"(!\[([^\]]*)\]\([^\)]*\))", "$1", scan::replaceImagesWithAlt},
        {"link", R"(\[([^\]]+)\]\([^\)]*\))", "$1", scan::replaceLinksWithText},
        {"heading", R"(^\s{0,3}#{1,6}\s+)", "", scan::removeHeadingMarker},
        {"quote", R"(^\s*>\s?)", "", scan::removeQuoteMarker},
        {"list", R"(^\s*(?:[-+*]|\d+[.)])\s+)", "", scan::removeListMarker},
        {"tag", R"(<[^>]+>)", "", scan::removeTags},
        {"emphasis", R"((\*\*|__|~~|`|\*|_))", "", scan::removeEmphasisMarks},
        {"blank runs", "\n{3,}", "\n\n", scan::collapseBlankRuns},
    };
    std::mt19937 random(31);
    for (const auto& entry : cases) {
        auto pattern = compiled(entry.pattern);
        int failures = 0;
        for (int round = 0; round < 20000 && failures < 5; ++round) {
            auto line = randomLine(random, 14);
            if (std::string_view(entry.name) == "blank runs") {
                for (auto& c : line)
                    if (c == '#') c = '\n';
            }
            const auto expected = icuReplaceAll(*pattern, line, entry.format);
            const auto actual = entry.scanner(line);
            if (expected != actual) {
                ++failures;
                ADD_FAILURE() << entry.name << " on \"" << line << "\": ICU gives \"" << expected << "\", scanner \""
                              << actual << "\"";
            }
        }
    }
}

TEST(MarkdownLineScanners, ImageMatchesAgreeWithTheIcuPatternOnRandomLines) {
    auto pattern = compiled(R"(!\[(?:\\.|[^\]])*\]\((<[^>]+>|(?:\\.|[^)])+)\))");
    std::mt19937 random(113);
    int failures = 0;
    for (int round = 0; round < 60000 && failures < 5; ++round) {
        auto line = randomLine(random, 16);
        if (round % 2 == 0) line = "![" + line;  // most random lines would hold no candidate at all
        const auto expected = icuImageMatches(*pattern, line);
        const auto actual = scannedImageMatches(line);
        if (expected != actual) {
            ++failures;
            ADD_FAILURE() << "on \"" << line << "\": ICU finds " << testing::PrintToString(expected) << ", scanner "
                          << testing::PrintToString(actual);
        }
    }
}

TEST(MarkdownLineScanners, UrlSchemeDetection) {
    const std::pair<const char*, bool> cases[] = {
        {"https://x", true}, {"file:///a", true}, {"a+b.c-d:x", true}, {"mailto:", true},
        {"1http:", false},   {"./a:b", false},    {"a b:c", false},    {"", false},
        {"noscheme", false}, {"图:x", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(scan::hasURLScheme(text), expected) << text;
}

TEST(MarkdownDocumentParser, UnicodeWhiteSpaceEndsMarkersAsThePlatformRegexDoes) {
    const std::pair<const char*, const char*> cases[] = {
        {"#\u3000标题", "标题"},          // heading marker followed by an ideographic space
        {"\u00A0## Title", "Title"},      // a leading no-break space
        {"\u3000>\u3000引用", "引用"},    // quote marker, ideographic spaces around it
        {"٣.\u3000item", "item"},         // a list number in Arabic-Indic digits
        {"*\u2003bullet", "bullet"},      // em space after a bullet
        {"#\u200Bnot", "#\u200Bnot"},     // zero-width space is not white space
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(MarkdownDocumentParser::plainText(line), expected) << line;
    // Plain text is trimmed of Unicode white space too.
    EXPECT_EQ(MarkdownDocumentParser::parse("i", 1, "\u3000\n正文\u00A0\n\u3000", 0).plainText, "正文");
}

TEST(MarkdownDocumentParser, MovePairsAreOrderedByCharactersNotBytes) {
    // The deeper of two nested moves is tried first.
    const MarkdownDocumentParser::Moves nested{{"/v/文档", "/v/moved"}, {"/v/文档/abcdef", "/v/deeper"}};
    EXPECT_EQ(MarkdownDocumentParser::relocatedFileURL("/v/文档/abcdef/x.png", nested),
              std::filesystem::path("/v/deeper/x.png"));
    // "/v/\u0600" and "/v/\u0600/\u0301" are both four characters (a prepended mark joins the slash, a combining
    // accent joins it too) though the second has more bytes: equal counts keep the order the pairs were given.
    const MarkdownDocumentParser::Moves tied{{"/v/\u0600", "/v/first"}, {"/v/\u0600/\u0301", "/v/second"}};
    EXPECT_EQ(MarkdownDocumentParser::relocatedFileURL("/v/\u0600/\u0301/x.png", tied),
              std::filesystem::path("/v/first/\u0301/x.png"));
}

// Lines a user can paste: a screenshot as a data URL, a long HTML tag, and the shapes that make a
// backtracking engine explode (unclosed openers, long runs of escapes).
std::vector<std::pair<std::string, std::string>> hostileLines(std::size_t size) {
    const std::string base64(size, 'A');
    return {
        {"data image", "![screenshot](data:image/png;base64," + base64 + ")"},
        {"img tag", "<img src=\"data:image/png;base64," + base64 + "\" alt=\"x\">"},
        {"open images", [&] { std::string s; while (s.size() < size) s += "!["; return s; }()},
        {"open links", std::string(size, '[')},
        {"escapes", "![a](" + std::string(size, '\\')},
        {"escaped brackets", [&] { std::string s = "!["; while (s.size() < size) s += "\\]"; return s + "]("; }()},
        {"angle", "![a](<" + std::string(size, 'x')},
        {"spaces", std::string(size, ' ') + "# x"},
        {"ideographic spaces", [&] { std::string s; while (s.size() < size) s += "\u3000"; return s + "> x"; }()},
        {"digits", std::string(size, '1')},
        {"many images", [&] { std::string s; while (s.size() < size) s += "![a](b.png)`"; return s; }()},
    };
}

class HostileLine : public testing::TestWithParam<std::size_t> {};

TEST_P(HostileLine, ParsesListsAndRewritesWithoutCrashing) {
    for (const auto& [name, line] : hostileLines(GetParam())) {
        SCOPED_TRACE(name);
        const auto fields = MarkdownDocumentParser::parse("item", 1, "# Title\n" + line + "\nend", 0);
        EXPECT_NE(fields.plainText.find("end"), std::string::npos);
        const auto references = MarkdownDocumentParser::imageReferences(line);
        const auto rewritten = MarkdownDocumentParser::rewritingImageReferences(
            line, [](const std::string& destination) -> std::optional<std::string> { return destination; });
        EXPECT_EQ(rewritten, line);  // an identical replacement leaves the line as it was
        if (name == std::string("data image")) {
            ASSERT_EQ(references.size(), 1u);
            EXPECT_EQ(references[0].size(), GetParam() + 22);
            EXPECT_EQ(fields.plainText, "Title\nscreenshot\nend");
        }
        if (name == std::string("img tag")) EXPECT_EQ(fields.plainText, "Title\n\nend");
        if (name == std::string("many images")) {
            // Every second reference starts inside a backtick span and is skipped.
            EXPECT_EQ(references.size(), (GetParam() / 12 + (GetParam() % 12 ? 1 : 0) + 1) / 2);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, HostileLine, testing::Values(100'000, 1'000'000),
                         [](const auto& info) { return std::to_string(info.param / 1000) + "kB"; });

}  // namespace
}  // namespace tessaril
