// The text probe of files no viewer claims, the code language of a file name and the gutter's line count.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <system_error>

#include "extraction/FallbackTextProbe.hpp"
#include "extraction/OfficeConverter.hpp"
#include "extraction/PackagePreview.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::test {
namespace {

using extraction::FallbackTextProbe::probe;
using extraction::kFallbackTextReadLimit;

struct ProbeCase {
    const char* name;
    std::string bytes;
    bool isText;
    std::string text;  // expected when isText (checked unless empty and `checkText` is false)
    bool truncated;
    bool checkText = true;
};

// Encodes code unit by code unit behind a byte order mark, FF FE for little endian and FE FF for
// big. U+4F60 becomes 60 4F or 4F 60. Nothing is validated, so a NUL or a lone surrogate gets into
// the file as the cases below need.
std::string utf16(const std::u16string& text, bool littleEndian) {
    std::string bytes = littleEndian ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
    for (char16_t unit : text) {
        const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
        // The braces build a string of these two characters; parentheses would read them as a
        // count and a fill character.
        bytes += littleEndian ? std::string{low, high} : std::string{high, low};
    }
    return bytes;
}

// Of the control characters tried, tab, CR, LF and DEL pass, while NUL, form feed, vertical tab
// and escape make the file no text. The byte order mark picks the UTF-16 order and is not part of
// the returned text.
TEST(FallbackTextProbe, DecidesTextEncodingAndTruncation) {
    const std::string limit(kFallbackTextReadLimit, 'a');
    // The file is two bytes over the limit: limit - 1 letters and a three-byte character. A read
    // of limit bytes ends on a lone E4, which the probe must drop as a cut character instead of
    // rejecting the file as invalid UTF-8.
    const std::string cut = std::string(kFallbackTextReadLimit - 1, 'b') + "\xE4\xBD\xA0";  // 你 cut after its first byte
    // Strings holding a NUL are given their length, because a plain literal would end at the NUL.
    // C0 AF is a two-byte spelling of 2F, the slash, which UTF-8 forbids.
    const std::vector<ProbeCase> cases{
        {"empty file", "", true, "", false},
        {"exactly the limit", limit, true, limit, false},
        {"one byte more", limit + "z", true, limit, true},
        {"a character cut at the limit", cut, true, std::string(kFallbackTextReadLimit - 1, 'b'), true},
        {"UTF-8 with one NUL", std::string("abc\0def", 7), false, "", false},
        {"UTF-16 LE with a mark", utf16(u"Hi 你好\n", true), true, "Hi 你好\n", false},
        {"UTF-16 BE with a mark", utf16(u"Hi 你好", false), true, "Hi 你好", false},
        {"UTF-16 holding a NUL character", utf16(std::u16string(u"a\0b", 3), true), false, "", false},
        {"UTF-16 with an unpaired surrogate", utf16(std::u16string(1, char16_t(0xD800)), true), false, "", false},
        {"form feed", "page\fbreak", false, "", false},
        {"escape code", "\x1b[31mred", false, "", false},
        {"vertical tab", "line\vnext", false, "", false},
        {"a combining sequence and other scripts", "e\xCC\x81 \xD8\xB3 \xED\x95\x9C", true, "e\xCC\x81 \xD8\xB3 \xED\x95\x9C", false},
        {"tabs and CR LF", "a\tb\r\nc\r\n", true, "a\tb\r\nc\r\n", false},
        {"DEL is accepted", "a\x7f", true, "a\x7f", false},
        {"invalid UTF-8", "ok \xFF no", false, "", false},
        {"overlong UTF-8", "\xC0\xAF", false, "", false},
        {"Chinese UTF-8", "你好，世界", true, "你好，世界", false},
    };
    TempDir dir("text-probe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "file.log";
        writeFile(path, c.bytes);
        const auto result = probe(path);
        // An assertion, since the checks below dereference the result; the first wrong verdict
        // ends the whole test.
        ASSERT_EQ(result.has_value(), c.isText);
        if (!result) continue;
        EXPECT_EQ(result->isTruncated, c.truncated);
        if (c.checkText) {
            EXPECT_EQ(result->text, c.text);
        }
    }
}

TEST(FallbackTextProbe, ReadsNoMoreThanTheLimitOfAHugeFile) {
    TempDir dir("text-probe");
    const auto path = dir / "huge.txt";
    // One-byte characters only, so none can straddle the cut and the text is exactly as long as
    // the limit.
    writeFile(path, std::string(8 * 1024 * 1024, 'x'));
    const auto result = probe(path);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->isTruncated);
    EXPECT_EQ(result->text.size(), kFallbackTextReadLimit);
}

// A file that cannot be read throws, which keeps it apart from one that was read and is not text,
// answered with an empty optional.
TEST(FallbackTextProbe, ThrowsWhenTheFileCannotBeOpened) {
    TempDir dir("text-probe");
    EXPECT_THROW(probe(dir / "missing.txt"), std::system_error);
    const auto locked = dir / "locked.txt";
    writeFile(locked, "secret");
    ::chmod(locked.c_str(), 0);
    // Root may open a file whatever its mode, so the check would fail in a run as root.
    if (::geteuid() != 0) {
        EXPECT_THROW(probe(locked), std::system_error);
    }
    // A folder opens but cannot be read.
    EXPECT_THROW(probe(dir.path()), std::system_error);
}

TEST(CodeLanguage, FollowsTheFileNameOnly) {
    // The name Dockerfile counts only as a whole, in any letter case; Dockerfile.dev goes by its
    // extension, dev, which has no language. A leading dot starts no extension in std::filesystem,
    // so .bashrc has none.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases{
        {"Dockerfile", "dockerfile"}, {"DOCKERFILE", "dockerfile"}, {"dockerfile", "dockerfile"},
        {"Dockerfile.dev", std::nullopt}, {"main.H", "c"}, {"app.py", "python"}, {"a.tsx", "typescript"},
        {"conf.yml", "yaml"}, {"x.KTS", "kotlin"}, {"page.htm", "html"}, {"run.zsh", "bash"},
        {"notes.txt", std::nullopt}, {"Makefile", std::nullopt}, {".bashrc", std::nullopt}};
    for (const auto& [name, language] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(extraction::codeLanguage(std::filesystem::path("/tmp/dir") / name), language);
    }
    // The whole table: 32 extensions, each in either letter case.
    const std::vector<std::pair<const char*, const char*>> table{
        {"py", "python"},     {"swift", "swift"},     {"c", "c"},          {"h", "c"},          {"cc", "cpp"},
        {"cpp", "cpp"},       {"cxx", "cpp"},         {"hpp", "cpp"},      {"hh", "cpp"},       {"cs", "csharp"},
        {"js", "javascript"}, {"jsx", "javascript"},  {"ts", "typescript"}, {"tsx", "typescript"}, {"java", "java"},
        {"php", "php"},       {"lua", "lua"},         {"rs", "rust"},      {"css", "css"},      {"scss", "scss"},
        {"sass", "scss"},     {"json", "json"},       {"yaml", "yaml"},    {"yml", "yaml"},     {"sh", "bash"},
        {"bash", "bash"},     {"zsh", "bash"},        {"htm", "html"},     {"html", "html"},    {"go", "go"},
        {"kt", "kotlin"},     {"kts", "kotlin"}};
    // Counts the rows of the table above, so a row added or dropped there needs a new number here.
    ASSERT_EQ(table.size(), 32u);
    for (const auto& [extension, language] : table) {
        SCOPED_TRACE(extension);
        std::string upper = extension;
        // std::toupper is undefined for negative values, which a plain char can hold, hence the
        // cast to unsigned char first.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(extraction::codeLanguage(std::string("/tmp/dir/file.") + extension), std::optional<std::string>(language));
        EXPECT_EQ(extraction::codeLanguage("/tmp/dir/FILE." + upper), std::optional<std::string>(language));
    }
    // Near misses of the table are not coloured.
    for (const char* name : {"a.markdown", "a.ksh", "a.jsonc", "a.hxx", "a.mjs", "a.rb"}) {
        SCOPED_TRACE(name);
        // The extension has to match as a whole: hxx gets nothing although hpp and cxx are both
        // known.
        EXPECT_FALSE(extraction::codeLanguage(std::filesystem::path("/tmp/dir") / name));
    }
}

// The count is the number of breaks plus one, so empty text has one line and a final break opens
// another. CR LF is a single break: "\r\r\n" is a lone CR and then a pair, two breaks and three
// lines. Vertical tab, form feed, U+0085, U+2028 and U+2029 break lines too.
TEST(PreviewLineCount, CountsBreakCharacters) {
    const std::vector<std::pair<std::string, std::size_t>> cases{
        {"", 1},      {"one", 1},          {"a\nb", 2},          {"a\r\nb\r\n", 3}, {"a\rb", 2},
        {"\n\n", 3},  {"a\u2028b\u2029", 3}, {"a\u0085b", 2}, {"a\vb\fc", 3},    {"\r\r\n", 3}};
    for (const auto& [text, lines] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(extraction::previewLineCount(text), lines);
    }
}

}  // namespace
}  // namespace tessaril::test
