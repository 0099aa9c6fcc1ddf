// Formulas in words: what the reader understands, and everything it refuses to guess at.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "localization/L10n.hpp"
#include "speech/reading/FormulaSpeech.hpp"
#include "tests/support/GermanLocale.hpp"

namespace tessaril::speech {
namespace {

// Expected words are looked up in the English table instead of being spelled out, so rewording
// "plus" or "squared" there needs no change in these tests.
std::string word(const char* suffix) { return L10n::localizedStringForLocale(std::string("read.math.") + suffix, "en"); }
// Fills a phrase that has slots, in order: for \frac{1}{2} the arguments are the numerator 1, then
// the denominator 2.
std::string words(const char* suffix, std::vector<std::string> arguments) {
    return L10n::formatForLocale(std::string("read.math.") + suffix, "en", arguments);
}
// A refused formula comes back as this one generic word, so comparing with it is how the tests
// tell a refusal from a reading.
std::string fallback() { return L10n::localizedStringForLocale("read.extension.formula", "en"); }

TEST(FormulaSpeech, ReadsTheVocabulary) {
    struct Case {
        std::string source;
        std::string spoken;
    };
    // Words are joined by single spaces, and blanks in the source do not count. An exponent of 2
    // has its own word with or without braces, while x^{10} takes the "power" phrase. Letters are
    // read singly, so sinx is no function name.
    const std::vector<Case> cases = {
        {"x^2+1", "x " + word("squared") + " " + word("plus") + " 1"},
        {" x ^ 2 + 1 ", "x " + word("squared") + " " + word("plus") + " 1"},
        {"-x", word("minus") + " x"},
        {"(a+b)^2", word("open") + " a " + word("plus") + " b " + word("close") + " " + word("squared")},
        {"\\frac{1}{2}", words("fraction", {"1", "2"})},
        {"\\sqrt{x}", words("sqrt", {"x"})},
        {"x^{10}", "x " + words("power", {"10"})},
        {"x^{2}", "x " + word("squared")},
        {"y^3", "y " + word("cubed")},
        {"x_1^2", "x " + words("subscript", {"1"}) + " " + word("squared")},
        {"x^{-1}", "x " + words("power", {word("minus") + " 1"})},
        {"sinx", "s i n x"},
        {"1.5", "1.5"},
        {"2x", "2 x"},
        {"a \\le b", "a " + word("le") + " b"},
        {"a\\pm b", "a " + word("pm") + " b"},
        {"{a}", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(spokenFormula(c.source, "en"), c.spoken) << c.source;
}

// A number is read as written also where the user's locale writes its decimals with a comma.
TEST(FormulaSpeech, NumbersDoNotDependOnTheProcessLocale) {
    const test::GermanLocale german;
    // Copied into a string, because a later setlocale call may overwrite the buffer its result
    // points to.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_TRUE(std::setlocale(LC_NUMERIC, test::GermanLocale::name));
    // Without a comma really in force, the cases below could pass and prove nothing.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    // A conversion that follows the locale, such as strtod, would stop at the point in 1.5 here.
    // "3,5" stays refused although the comma is now the decimal sign.
    const struct {
        std::string source;
        std::string spoken;
    } cases[] = {{"1.5", "1.5"}, {"x+0.25", "x " + word("plus") + " 0.25"}, {"1.2.3", fallback()}, {"3,5", fallback()}};
    for (const auto& c : cases) EXPECT_EQ(spokenFormula(c.source, "en"), c.spoken) << c.source;
    // The locale belongs to the whole process, so it is put back for the tests that run later.
    std::setlocale(LC_NUMERIC, previous.c_str());
}

TEST(FormulaSpeech, AnythingElseIsTheGenericWord) {
    // Eight pairs of braces are refused and seven are read, which pins the nesting limit from both
    // sides.
    std::string nested = "x";
    for (int i = 0; i < 8; ++i) nested = "{" + nested + "}";
    std::string sevenDeep = "x";
    for (int i = 0; i < 7; ++i) sevenDeep = "{" + sevenDeep + "}";
    std::string tokens128 = "x";
    for (int i = 0; i < 63; ++i) tokens128 += "+x";  // 127 tokens
    const std::vector<std::string> refused = {
        "=x", "*x", "^2", "x+", "()", "(a", "a)", "\\frac12", "\\frac{1}", "\\sqrt[", "x^-", "\\alpha",
        "\\left(x\\right)", "\\1", "é", "1.2.3", ".5", "", "   ", std::string(513, 'x'), nested, "{}", "{x+}", "x}",
        "\\pm x", tokens128 + "+x",
    };
    for (const auto& source : refused) EXPECT_EQ(spokenFormula(source, "en"), fallback()) << source;
    EXPECT_NE(spokenFormula(sevenDeep, "en"), fallback());
    EXPECT_NE(spokenFormula(tokens128, "en"), fallback());
    // The sign is a token of its own: 128 tokens are read, the 129th is refused (above).
    EXPECT_EQ(spokenFormula("-" + tokens128, "en"), word("minus") + " " + spokenFormula(tokens128, "en"));
    // A long number is one token, so only the length limit applies to it.
    EXPECT_EQ(spokenFormula(std::string(512, '1'), "en"), std::string(512, '1'));
    // The 513 letters in the list above also exceed the token limit; a single number of 513 digits
    // shows the length limit by itself.
    EXPECT_EQ(spokenFormula(std::string(513, '1'), "en"), fallback());
}

TEST(FormulaSpeech, SpeaksInTheGivenLanguage) {
    EXPECT_EQ(spokenFormula("a+b", "zh-Hans"),
              "a " + L10n::localizedStringForLocale("read.math.plus", "zh-Hans") + " b");
    // If both languages had the same word, the check above could not tell which one was used.
    EXPECT_NE(L10n::localizedStringForLocale("read.math.plus", "zh-Hans"), word("plus"));
}

}  // namespace
}  // namespace tessaril::speech
