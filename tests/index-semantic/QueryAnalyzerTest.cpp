#include <gtest/gtest.h>

#include "index/semantic/SearchQueryAnalyzer.hpp"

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

}  // namespace
}  // namespace tessaril::semantic
