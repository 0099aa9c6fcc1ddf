#pragma once

// The state of one rule parse, shared by the stages of the parser (ordering, tags, importance, size, dates,
// kinds, places and contents). Private to one call.

#include <optional>
#include <string>
#include <vector>

#include "index/query/QueryPlanBuilder.hpp"
#include "index/query/SearchLexicon.hpp"
#include "index/query/TextMatching.hpp"

namespace tessaril::query {

struct ParseState {
    ParseState(const QueryPlanBuilderV1::Context& c, const SearchLexicon* l) : context(c), lexicon(l) {}
    const QueryPlanBuilderV1::Context& context;
    const SearchLexicon* lexicon = nullptr;  // null: the lexicon could not be loaded
    std::string normalized;
    std::string working;
    QueryPlanV1::Filters filters;
    std::optional<QueryPlanV1::Sort> sort;
    std::vector<QueryPlanV1::Confirmation> confirmations;
    bool orFound = false;
    std::optional<QueryPlanV1::FileKind> kindSoFar;
    bool onlyThisFolder = false;

    // Appends a confirmation whose reason is the localised text of `reasonKey`; options are taken as given.
    void addConfirmation(const std::string& sourceText, const std::string& reasonKey,
                         std::vector<std::string> options = {});
    // Replaces every occurrence of the text in the working text by one space (literally, case-sensitively).
    void remove(const std::string& matched);
    // The same, ignoring case.
    void removeIgnoringCase(const std::string& matched);
};

// The localised text of a reason or option key in the current interface language.
std::string localized(const std::string& key);

// Stage 6: dates and times of day.
void runDateStage(ParseState& state);
// Stages 7 to 15: kinds and formats, short videos, folders, file names, image dimensions, favourites, required
// texts, related topics.
void runKindPlaceContentStages(ParseState& state);

// The required-text trigger words, shared with the check for conditions left unparsed.
inline constexpr const char* requiredTextTrigger = "(?:并且|而且|同时)(?:还)?(?:有|存在|包含)|必须(?:包含|含有|出现|有|存在)";

}  // namespace tessaril::query
