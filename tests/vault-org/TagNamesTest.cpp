/*
 * Checks the two forms of a tag name: the one that is stored and the key used to compare names.
 * validatedTagName trims and composes the text or throws a TagNameIssueError that says what is
 * wrong. normalizedTagName folds case and accents, and its result depends on the locale variables
 * in the environment at the time of the call.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ScopedEnvironment.hpp"
#include "vault/StoreErrors.hpp"
#include "vault/organisation/TagNames.hpp"

namespace tessaril {
namespace {

std::string repeat(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

// One row of the validation table. The issue defaults to the most common refusal, so only rows
// with another one name it, and it is ignored for accepted input.
struct NameCase {
    std::string input;
    std::optional<std::string> stored;  // nullopt: refused with `issue`
    TagNameIssue issue = TagNameIssue::invalidCharacters;
};

TEST(TagNames, ValidationTable) {
    const std::string thumbsUp = "\xF0\x9F\x91\x8D";
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const NameCase cases[] = {
        {"  Reading list  ", "Reading list"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"cafe\xCC\x81", "caf\xC3\xA9"},  // composed to NFC
        {"\xE6\x9D\xB1\xE4\xBA\xAC 2024", "\xE6\x9D\xB1\xE4\xBA\xAC 2024"},
        {repeat("\xE4\xB8\xAD", 32), repeat("\xE4\xB8\xAD", 32)},
        {repeat("\xE4\xB8\xAD", 33), std::nullopt, TagNameIssue::tooLong},
        {family, family},
        {repeat(family, 32), repeat(family, 32)},  // a ZWJ sequence is one character
        {"a b", "a b"},
        {"\xEF\xBC\x91\xEF\xBC\x92", "\xEF\xBC\x91\xEF\xBC\x92"},  // full-width digits
        {thumbsUp, thumbsUp},
        {"1\xEF\xB8\x8F\xE2\x83\xA3", "1\xEF\xB8\x8F\xE2\x83\xA3"},  // keycap 1
        {"\xC2\xA9\xEF\xB8\x8F", "\xC2\xA9\xEF\xB8\x8F"},
        {"\xC2\xA9", std::nullopt},
        {"#\xEF\xB8\x8F\xE2\x83\xA3", std::nullopt},
        {"*\xEF\xB8\x8F\xE2\x83\xA3", std::nullopt},
        {"a  b", std::nullopt},
        {"R&D", std::nullopt},
        {"to-do", std::nullopt},
        {"a_b", std::nullopt},
        {"x.y", std::nullopt},
        {"\tTab", std::nullopt},
        {"\xCC\x81", std::nullopt},        // a lone combining mark
        {"\xCC\x81 abc", std::nullopt},    // a word of only a combining mark
        {"", std::nullopt, TagNameIssue::empty},
        {"    ", std::nullopt, TagNameIssue::empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        if (c.stored) {
            EXPECT_EQ(validatedTagName(c.input), *c.stored);
        } else {
            // Caught by hand instead of with EXPECT_THROW, because the issue inside the error has
            // to be compared as well.
            try {
                validatedTagName(c.input);
                ADD_FAILURE() << "accepted";
            } catch (const TagNameIssueError& error) {
                EXPECT_EQ(error.issue(), c.issue);
            }
        }
    }
}

TEST(TagNames, FoldingJoinsCaseAndAccentForms) {
    // The key is for comparing only; the table above shows that the stored name keeps its accent.
    const std::string key = normalizedTagName("caf\xC3\xA9");
    EXPECT_EQ(normalizedTagName("Cafe"), key);
    EXPECT_EQ(normalizedTagName("CAF\xC3\x89"), key);
    EXPECT_NE(normalizedTagName("Caff"), key);
    // Han characters have no case or accents to fold and come through unchanged.
    EXPECT_EQ(normalizedTagName("\xE6\x9D\xB1\xE4\xBA\xAC"), "\xE6\x9D\xB1\xE4\xBA\xAC");
}

// The folding follows the user's system locale, not the interface language: in Turkish and Azeri "I" folds
// to the dotless "ı" and "İ" to "i", elsewhere both fold to "i".
TEST(TagNames, FoldingFollowsTheSystemLocale) {
    struct LocaleCase {
        std::string lcAll, lcCtype, lang;
        std::string capitalI, dottedCapitalI;  // the keys of "ISTANBUL" and "İSTANBUL"
    };
    const std::string dotless = "\xC4\xB1stanbul", dotted = "istanbul";
    // The first variable that is set decides, in the order LC_ALL, LC_CTYPE, LANG. In the fourth
    // row the English LC_ALL wins over two Turkish values, so "ISTANBUL" folds to the dotted form.
    const std::vector<LocaleCase> cases{
        {"tr_TR.UTF-8", "", "", dotless, dotted},
        {"", "az_AZ.UTF-8", "en_US.UTF-8", dotless, dotted},
        {"", "", "tr_TR.UTF-8", dotless, dotted},
        {"en_US.UTF-8", "tr_TR.UTF-8", "tr_TR.UTF-8", dotted, dotted},
        {"", "", "de_DE.UTF-8", dotted, dotted},
        {"C", "", "", dotted, dotted},
    };
    for (const auto& c : cases) {
        test::ScopedEnvironment environment;
        const std::pair<const char*, const std::string*> variables[] = {
            {"LC_ALL", &c.lcAll}, {"LC_CTYPE", &c.lcCtype}, {"LANG", &c.lang}};
        for (const auto& [name, value] : variables) {
            // An empty entry stands for an unset variable; otherwise a value from the machine
            // running the test could decide the row.
            if (value->empty()) environment.unset(name);
            else environment.set(name, *value);
        }
        const std::string context = c.lcAll + "/" + c.lcCtype + "/" + c.lang;
        EXPECT_EQ(normalizedTagName("ISTANBUL"), c.capitalI) << context;
        EXPECT_EQ(normalizedTagName("\xC4\xB0STANBUL"), c.dottedCapitalI) << context;
        // A small dotted i stays as it is in every locale, so in Turkish "ISTANBUL" and "istanbul"
        // have different keys.
        EXPECT_EQ(normalizedTagName("istanbul"), dotted) << context;
    }
}

}  // namespace
}  // namespace tessaril
