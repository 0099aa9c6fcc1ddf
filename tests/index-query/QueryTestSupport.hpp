#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/query/QueryPlanBuilder.hpp"
#include "index/query/QueryPlanJSON.hpp"
#include "index/query/SearchLexicon.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::query::testing {

using Q = QueryPlanV1;

// Submitted on Wednesday 2026-03-04 at 10:00 in Shanghai; Gregorian calendar whose own weeks start on Sunday.
inline QueryPlanBuilderV1::Context shanghaiContext() {
    QueryPlanBuilderV1::Context context;
    context.submittedAt = std::chrono::system_clock::time_point(
        std::chrono::seconds(*parseInternetDateTime("2026-03-04T10:00:00+08:00")));
    context.calendar = QueryCalendar{"Asia/Shanghai", 1};
    return context;
}

// Interface language Simplified Chinese, so a confirmation's reason is its own key.
class QueryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(directory.path());
        environment.unset("LANGUAGE");
        environment.unset("LC_ALL");
        environment.unset("LC_MESSAGES");
        environment.set("LANG", "zh_CN.UTF-8");
        context = shanghaiContext();
    }
    Q parse(const std::string& text, Q::Source source = Q::Source::typed) {
        return QueryPlanBuilderV1::parseRules(text, source, context);
    }
    static std::vector<std::string> reasons(const Q& plan) {
        std::vector<std::string> list;
        for (const auto& c : plan.needsConfirmation) list.push_back(c.reason);
        return list;
    }
    static bool hasReason(const Q& plan, const std::string& reason) {
        for (const auto& c : plan.needsConfirmation)
            if (c.reason == reason) return true;
        return false;
    }

    // One line that shows what a parse read: semantic query, status, sort, the filters that are set, and each
    // confirmation as [reason <source text>].
    static std::string describe(const Q& plan) {
        const auto j = query_json::toJSON(plan);
        nlohmann::json set = nlohmann::json::object();
        for (const auto& [key, value] : j["filters"].items())
            if (!value.is_null()) set[key] = value;
        std::string line = "sem=" + plan.semanticQuery + " st=" + j["status"].get<std::string>() +
                           " sort=" + j["sort"].dump() + " f=" + set.dump();
        for (const auto& c : plan.needsConfirmation) line += " [" + c.reason + " <" + c.sourceText + ">]";
        return line;
    }
    struct Case {
        std::string text;
        std::string expected;
    };
    void expectParses(const std::vector<Case>& cases) {
        for (const auto& c : cases) EXPECT_EQ(describe(parse(c.text)), c.expected) << c.text;
    }

    test::TempDir directory{"tessaril-query"};
    test::ScopedEnvironment environment;
    QueryPlanBuilderV1::Context context;
};

}  // namespace tessaril::query::testing
