// Pre-tokenizer steps read from tokenizer.json, on a tiny BPE whose merges cross the boundaries the
// steps draw, so that a missing or misplaced cut changes the ids.

#include <gtest/gtest.h>

#include "runtime/tokenizer/Tokenizer.hpp"

namespace tessaril::tokenizer {
namespace {

using nlohmann::json;

TEST(PreTokenizers, DigitsCutsNumericCharactersOutSingleOrInRuns) {
    struct Case {
        const char* what;
        json preTokenizer;
        std::string text;
        std::vector<TokenId> ids;
    };
    const json individual = {{"type", "Digits"}, {"individual_digits", true}};
    const json runs = {{"type", "Digits"}, {"individual_digits", false}};
    const std::vector<Case> cases = {
        {"no pre-tokenizer: the letter merges with the digit", nullptr, "a12", {6, 2}},
        {"individual digits", individual, "a12", {0, 1, 2}},
        {"runs of digits", runs, "a12", {0, 3}},
        {"a vulgar fraction is numeric (No)", individual, "1\u00bd2", {1, 4, 2}},
        {"and joins a run", runs, "a\u00bd2", {0, 5}},
        {"inside a sequence", {{"type", "Sequence"}, {"pretokenizers", json::array({individual})}}, "2a1", {2, 0, 1}},
    };
    for (const Case& c : cases) {
        json file = json::parse(R"({"model": {"type": "BPE", "merges": ["a 1", "1 2", "½ 2"],
            "vocab": {"a": 0, "1": 1, "2": 2, "12": 3, "½": 4, "½2": 5, "a1": 6}}})");
        if (!c.preTokenizer.is_null()) file["pre_tokenizer"] = c.preTokenizer;
        EXPECT_EQ(Tokenizer::loadFromJson(file.dump())->encode(c.text, false), c.ids) << c.what;
    }
}

}  // namespace
}  // namespace tessaril::tokenizer
