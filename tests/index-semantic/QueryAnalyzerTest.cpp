/*
 * Checks how a search query is split into terms and how text is folded for comparison. The first
 * test runs a table of queries through one analyzer and then probes single terms, the second calls
 * the static fold directly, and the third compares folding with and without the system locale.
 * That last test changes ICU's process-wide default locale, so it saves the earlier one first and
 * puts it back at its end; otherwise tests that run later in the same process would fold
 * differently.
 */
#include <gtest/gtest.h>

#include "index/semantic/SearchQueryAnalyzer.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tessaril::semantic {
namespace {

using Terms = std::vector<std::string>;

TEST(SearchQueryAnalyzer, TermsOfRequestsIdentifiersAndHanRuns) {
    SearchQueryAnalyzer analyzer;
    struct Case {
        std::string query;
        int limit;
        Terms expected;
    };
    // A limit of 0 gives no terms even for a query that has some, and "Budget budget" keeps the
    // first spelling because both words share one folded key.
    const std::vector<Case> cases{
        {"   \n", 8, {}},
        {"季度报告", 0, {}},
        {"帮我找文件", 8, {"找"}},
        {"What is Kubernetes?", 8, {"is", "Kubernetes"}},
        {"The report", 8, {"report"}},
        {"Budget budget", 8, {"Budget"}},
        {"文件", 8, {}},
        {"alpha beta gamma delta", 2, {"alpha", "beta"}},
    };
    for (const auto& c : cases) EXPECT_EQ(analyzer.terms(c.query, c.limit), c.expected) << c.query;

    auto has = [](const Terms& terms, const std::string& term) {
        return std::find(terms.begin(), terms.end(), term) != terms.end();
    };
    auto quarterly = analyzer.terms("季度报告 报", 8);
    EXPECT_TRUE(has(quarterly, "季度报告"));
    EXPECT_FALSE(has(quarterly, "报"));  // a single ideograph inside a longer kept term
    for (const auto& term : analyzer.terms("帮我看报告", 8)) EXPECT_EQ(term.find("帮"), std::string::npos) << term;
    auto files = analyzer.terms("季度文件", 8);
    EXPECT_TRUE(has(files, "季度文件"));
    EXPECT_FALSE(has(files, "文件"));

    auto identifiers = analyzer.terms("Notepad++ report.pdf.", 8);
    EXPECT_NE(std::find(identifiers.begin(), identifiers.end(), "Notepad++"), identifiers.end());
    EXPECT_NE(std::find(identifiers.begin(), identifiers.end(), "report.pdf"), identifiers.end());
    for (const auto& term : identifiers) EXPECT_GT(term.size(), 1u) << term;
}

TEST(SearchQueryAnalyzer, FoldingIgnoresCaseAndDiacritics) {
    EXPECT_EQ(SearchQueryAnalyzer::fold("Résumé ÉTÉ"), "resume ete");
    EXPECT_EQ(SearchQueryAnalyzer::fold("WHAT"), "what");
}

// Term keys fold under the system locale, not a fixed one: under Turkish the capital I folds to the dotless i,
// so "INFO" and "info" stay two terms there. Folding without a locale is the same everywhere.
TEST(SearchQueryAnalyzer, TermKeysFoldUnderTheSystemLocale) {
    const icu::Locale previous = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    struct Case {
        const char* locale;
        const char* text;
        const char* folded;
        Terms terms;
    };
    // The escapes are turned into real characters by unescape(). An empty term list means that the
    // row checks folding alone.
    const std::vector<Case> cases{
        {"en_US", "INFO", "info", {"INFO"}},
        {"tr_TR", "INFO", "\\u0131nfo", {"INFO", "info"}},
        {"tr_TR", "\\u0130z", "iz", {}},
    };
    SearchQueryAnalyzer analyzer;
    for (const Case& c : cases) {
        icu::Locale::setDefault(icu::Locale(c.locale), status);
        std::string text, folded;
        icu::UnicodeString(c.text).unescape().toUTF8String(text);
        icu::UnicodeString(c.folded).unescape().toUTF8String(folded);
        EXPECT_EQ(SearchQueryAnalyzer::fold(text, true), folded) << c.locale << " " << c.text;
        // Without the second argument the result must not follow the default locale, so it stays
        // "info" under tr_TR too.
        EXPECT_EQ(SearchQueryAnalyzer::fold("INFO"), "info") << c.locale;
        if (!c.terms.empty()) EXPECT_EQ(analyzer.terms(text + " info", 8), c.terms) << c.locale;
    }
    icu::Locale::setDefault(previous, status);
}

}  // namespace
}  // namespace tessaril::semantic
