// The five request tests shared by the share web server and the phone-import commit, as tables of cases.

#include <gtest/gtest.h>

#include "vault/sharing/ShareRequestScanning.hpp"

namespace tessaril {
namespace {

// Runs tables of byte strings through the text predicates and item lists through the PIN lookup,
// with no server or fixture. Each table row pairs an input with the answer wanted, and a loop at
// the end of the test prints the offending text on a mismatch. The tests share no state, so their
// order is free. An empty text passes the digit, hex and header-name checks, so a caller that
// needs content has to test for emptiness itself.
struct TextCase {
    std::string text;
    bool expected;
};

TEST(ShareRequestScanning, PinQueryItemTakesTheFirstExactName) {
    using Items = std::vector<ShareQueryItem>;
    // Two levels of optional are told apart here: an empty result means no item is named "pin",
    // while a result whose second is empty means the item came without a value.
    EXPECT_FALSE(pinQueryItem({}));
    auto twice = pinQueryItem(Items{{"pin", "first"}, {"pin", "second"}});
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->second, std::optional<std::string>("first"));
    // The first "pin" wins even without a value; the search does not go on to "later".
    auto noValue = pinQueryItem(Items{{"pin", std::nullopt}, {"pin", "later"}});
    ASSERT_TRUE(noValue);
    EXPECT_FALSE(noValue->second);
    EXPECT_FALSE(pinQueryItem(Items{{"PIN", "a"}, {"Pin", "b"}, {"pins", "c"}, {" pin", "d"}}));
    auto after = pinQueryItem(Items{{"a", "1"}, {"b", std::nullopt}, {"pin", "Ab3dE9"}});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->second, std::optional<std::string>("Ab3dE9"));
}

TEST(ShareRequestScanning, DecimalDigitTextReadsBytes) {
    // The last row passes its length, 3, so the NUL stays in the text, and its literal is split
    // because "\02" would be read as a single octal escape.
    const std::vector<TextCase> cases = {
        {"", true},     {"0", true},     {"007", true},        {"1048576", true}, {"12a", false},
        {"+12", false}, {"-0", false},   {"1.5", false},       {" 12", false},    {"12 ", false},
        {"\xEF\xBC\x91\xEF\xBC\x92", false},  // full-width 1 2
        {"\xD9\xA3", false},                  // Arabic-Indic three
        {std::string("1\0" "2", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isDecimalDigitText(c.text), c.expected) << c.text;
}

TEST(ShareRequestScanning, LowercaseHexTextRefusesCapitalsAndOthers) {
    const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    ASSERT_EQ(digest.size(), 64u);
    std::vector<TextCase> cases = {{"", true}, {digest, true}};
    // Index 10 of the digest is its first "a", so "A" changes nothing but the case. The last
    // replacement is two bytes long and makes the text 65 bytes.
    for (std::string replacement : {"A", "B", "C", "D", "E", "F", "g", " ", "\xC3\xA9"}) {
        std::string changed = digest;
        changed.replace(10, 1, replacement);
        cases.push_back({changed, false});
    }
    for (const auto& c : cases) EXPECT_EQ(isLowercaseHexText(c.text), c.expected) << c.text;
}

TEST(ShareRequestScanning, ControlScalarsAreC0AndDelete) {
    // The edges are 0x1F and 0x7F. U+0085 is a control character too, but lies outside both ranges
    // and must not count.
    const std::vector<TextCase> cases = {
        {"", false},
        {"report.pdf", false},
        {"a\tb", true},
        {"a\nb", true},
        {std::string("a\0b", 3), true},
        {"a\x7F", true},
        {"\x1F", true},
        {"next\xC2\x85line", false},    // U+0085
        {"zero\xE2\x80\x8Bwidth", false},  // U+200B
        {"line\xE2\x80\xA8sep", false},    // U+2028
        {"\xEF\xBB\xBF" "bom", false},     // U+FEFF
        {"报告 2024", false},
    };
    for (const auto& c : cases) EXPECT_EQ(containsControlScalar(c.text), c.expected) << c.text;
    // Only the slice counts: a line feed just outside it does not.
    const std::string whole = "name\nrest";
    EXPECT_FALSE(containsControlScalar(std::string_view(whole).substr(0, 4)));
    EXPECT_TRUE(containsControlScalar(std::string_view(whole).substr(0, 5)));
}

TEST(ShareRequestScanning, HeaderNamesAreAsciiLettersDigitsAndHyphens) {
    // Capitals pass, so this check does not enforce lowercase names. In the decomposed "café" the
    // "e" is acceptable and the accent's bytes alone cause the refusal.
    const std::vector<TextCase> cases = {
        {"", true},
        {"content-length", true},
        {"host", true},
        {"x-forwarded-for", true},
        {"sec-ch-ua", true},
        {"Content-Type", true},
        {"x_custom", false},
        {"x custom", false},
        {"x.custom", false},
        {"x:y", false},
        {"x\tcustom", false},
        {"caf\xC3\xA9", false},   // é as one scalar
        {"cafe\xCC\x81", false},  // e and a combining acute
        {"a\r\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidHeaderName(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tessaril
