/*
 * Puts a search text to the local model and trusts its answer only as far as the rule parser bears
 * it out. review parses the text by rules, has propose build the prompt, run the model and decode
 * its JSON, then parses the corrected text by rules as well and compares the two plans field by
 * field. Agreement returns the rule parser's plan, never the model's. Disagreement can at most
 * become a suggested wording, and an unreadable reply leads to a second, shorter request for the
 * correction alone when the rules could not settle the text either.
 */
#include "index/query/QueryPlanModelRefiner.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "index/query/QueryPlanJSON.hpp"
#include "index/query/QueryReviewPrompts_impl.hpp"
#include "index/query/TextMatching.hpp"

namespace tessaril {

using Q = QueryPlanV1;
using json = nlohmann::json;

// The model's filters as it writes them. Tags are names here, because the prompt shows names and
// no IDs; review turns them into IDs before comparing. An absent key and a JSON null both end as
// an empty optional.
struct QueryPlanModelRefinerV1::CandidateFilters {
    std::optional<Q::FileKind> fileKind;
    std::optional<std::string> fileFormat;
    std::optional<Q::DateRange> date;
    std::optional<Q::TimeOfDay> timeOfDay;
    std::optional<std::vector<std::string>> tagNames;
    std::optional<Q::TagMatch> tagMatch;
    std::optional<Q::ByteRange> sizeBytes;
    std::optional<Q::ImportanceFilter> importanceDisplay;
    std::optional<bool> favorite;
    std::optional<std::vector<std::string>> requiredText;
    std::optional<Q::FolderFilter> folder;
    std::optional<Q::FilenameFilter> filename;
    std::optional<Q::ImageDimensionsFilter> imageDimensions;
};

// The status given here is just a starting value: propose requires the key and overwrites it.
struct QueryPlanModelRefinerV1::CandidatePlan {
    std::string semanticQuery;
    CandidateFilters filters;
    std::optional<Q::Sort> sort;
    Q::Status status = Q::Status::ready;
};

// correctedText is kept as the model wrote it, so users trim it first. An empty plan means the
// model could correct the text but not plan it.
struct QueryPlanModelRefinerV1::Proposal {
    std::string correctedText;
    std::optional<CandidatePlan> plan;
};

namespace {

using namespace query_json;

// The text from the first "{" to the last "}", or nothing.
std::optional<std::string> bracedSpan(const std::string& reply) {
    // Drops chatter around the answer: from `好的 {"a":1} 完` it keeps `{"a":1}`. A reply with two
    // objects yields one span across both, which json::parse then rejects.
    const auto first = reply.find('{');
    const auto last = reply.rfind('}');
    if (first == std::string::npos || last == std::string::npos || last < first) return std::nullopt;
    return reply.substr(first, last - first + 1);
}

QueryPlanModelRefinerV1::ReviewError malformed() { return {}; }

// Lengths are counted in user-visible characters, so an emoji made of several code points counts
// once, as it does in isAcceptableCorrection.
std::size_t characterCount(std::string_view text) { return query::graphemes(text).size(); }

}  // namespace

std::string QueryPlanModelRefinerV1::ReviewError::localizedDescription() const {
    return L10n::localizedString("搜索模型返回了无法解析的 Query Plan，请重试或按当前文字搜索。", L10n::currentLanguageCode());
}

// A ready plan with an empty semantic query was fully consumed by the rules, which leaves the
// model nothing to interpret. An unsupported query stays unsupported, so a review would be wasted.
bool QueryPlanModelRefinerV1::shouldReview(const QueryPlanV1& rulePlan, bool debounced, bool modelAllowed) {
    if (debounced || !modelAllowed) return false;
    switch (rulePlan.status) {
        case Q::Status::unsupported: return false;
        case Q::Status::needsConfirmation: return true;
        case Q::Status::ready: return !rulePlan.semanticQuery.empty();
    }
    // Reached when the status holds a value outside the enumeration.
    return false;
}

// Complete pairs go first, then everything up to a leftover closing tag. `<think>a</think>{}` and
// `a</think>{}` both come out as `{}`.
std::string QueryPlanModelRefinerV1::withoutThinking(std::string_view reply) {
    std::string text(reply);
    static const std::string open = "<think>", close = "</think>";
    while (true) {
        const auto start = text.find(open);
        if (start == std::string::npos) break;
        const auto end = text.find(close, start + open.size());
        if (end == std::string::npos) {
            text.erase(start);  // thinking that never ended holds no answer
            break;
        }
        text.erase(start, end + close.size() - start);
    }
    // A reply whose opening tag came from the prompt template carries only the closing one.
    if (const auto stray = text.rfind(close); stray != std::string::npos) text.erase(0, stray + close.size());
    return text;
}

// Both texts are composed first, so two encodings of the same character don't count as a change.
// Equal texts are refused because there is nothing to suggest.
bool QueryPlanModelRefinerV1::isAcceptableCorrection(std::string_view submitted, std::string_view corrected) {
    const auto a = query::graphemes(query::composed(submitted));
    const auto b = query::graphemes(query::composed(corrected));
    if (a == b || a.size() > 256 || b.size() > 256) return false;
    const auto only = [](const std::vector<std::string>& characters, bool (*test)(std::string_view)) {
        std::vector<std::string> kept;
        for (const auto& c : characters)
            if (test(c)) kept.push_back(c);
        return kept;
    };
    // Comparing the kept characters as sequences catches reordering too: "3月5日" against "5月3日"
    // gives 3, 5 and 5, 3 and is refused.
    if (only(a, query::isNumericCharacter) != only(b, query::isNumericCharacter)) return false;
    if (only(a, query::isEmojiCharacter) != only(b, query::isEmojiCharacter)) return false;
    std::size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    // The suffix may not reach into the prefix. For "哈哈" and "哈哈哈" the prefix is 2, so the suffix
    // stays 0 and the changed parts are 0 and 1 characters; without the bound the unsigned
    // subtraction below would wrap.
    std::size_t suffix = 0;
    while (suffix < a.size() - prefix && suffix < b.size() - prefix && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
        ++suffix;
    // "标签中还友摄影" to "标签中含有摄影" has prefix 3 and suffix 2, leaving 2 changed characters on each side.
    // Two distant edits count everything between them as changed.
    return a.size() - prefix - suffix <= 4 && b.size() - prefix - suffix <= 4;
}

// Fixed parts alternate with values in a set order, and each part's wording runs straight into the
// value after it, so neither can be moved alone.
std::string QueryPlanModelRefinerV1::reviewPrompt(std::string_view text, const std::vector<std::string>& tagNames,
                                                  const std::vector<std::string>& alternatives,
                                                  bool mainTranscriptConfirmed) {
    std::string prompt = query::kReviewPart1;
    prompt += currentTimeZoneIdentifier();
    prompt += query::kReviewPart3;
    // Tags beyond the fortieth are not shown to the model, but review looks names up in the full
    // map.
    for (std::size_t i = 0; i < tagNames.size() && i < 40; ++i) {
        if (i > 0) prompt += "、";
        prompt += tagNames[i];
    }
    prompt += query::kReviewPart5;
    prompt += query::kReviewProposalExample;
    prompt += query::kReviewPart7;
    prompt += mainTranscriptConfirmed ? "是" : "否";
    prompt += query::kReviewPart9;
    prompt += query::kReviewCorrectionExample;
    prompt += query::kReviewPart11;
    prompt += text;
    prompt += query::kReviewPart13;
    // Counts printed alternatives, not visited ones, so empty entries and repeats of the text use
    // up none of the five places and leave no stray separator.
    std::size_t listed = 0;
    for (const auto& alternative : alternatives) {
        if (alternative.empty() || alternative == text) continue;
        if (listed == 5) break;
        if (listed > 0) prompt += "；";
        prompt += alternative;
        ++listed;
    }
    return prompt;
}

std::string QueryPlanModelRefinerV1::correctionPrompt(std::string_view text) {
    std::string prompt = query::kCorrectionPart1;
    prompt += query::kCorrectionExample;
    prompt += query::kCorrectionPart2;
    prompt += text;
    return prompt;
}

// Has three outcomes: nothing when the model is not installed, the text is too long or the
// correction is blank or too long; ReviewError when the reply can't be read; otherwise the decoded
// proposal. Errors thrown by the model call pass through, since it stands outside the try block.
std::optional<QueryPlanModelRefinerV1::Proposal> QueryPlanModelRefinerV1::propose(
    std::string_view text, const std::vector<std::string>& tagNames, const std::vector<std::string>& alternatives,
    bool confirmed, std::stop_token stop) const {
    if (!model_->isInstalled() || characterCount(text) > 256) return std::nullopt;
    const std::string reply = model_->generate(reviewPrompt(text, tagNames, alternatives, confirmed), 512,
                                               {models::ModelScheduler::Priority::search, stop});
    // Thinking is removed before the braces are sought, because a brace inside it would otherwise
    // start the span.
    const auto span = bracedSpan(withoutThinking(reply));
    if (!span) throw malformed();
    Proposal proposal;
    try {
        const json answer = json::parse(*span);
        proposal.correctedText = requiredString(answer, "correctedText");
        // A null plan is a valid answer and leaves proposal.plan empty, which review handles
        // separately.
        if (const json* plan = optionalObject(answer, "plan")) {
            CandidatePlan candidate;
            candidate.semanticQuery = requiredString(*plan, "semanticQuery");
            // The helper accepts a missing object, but here the filters are required, so their
            // absence is turned into a decoding error.
            const json* filters = optionalObject(*plan, "filters");
            if (!filters) throw QueryPlanDecodingError("missing \"filters\"");
            auto& f = candidate.filters;
            f.fileKind = optionalEnum<Q::FileKind>(*filters, "fileKind");
            f.fileFormat = optionalString(*filters, "fileFormat");
            if (const json* d = optionalObject(*filters, "date")) f.date = dateRangeFromJSON(*d);
            if (const json* t = optionalObject(*filters, "timeOfDay")) f.timeOfDay = timeOfDayFromJSON(*t);
            f.tagNames = optionalStringList(*filters, "tagNames");
            f.tagMatch = optionalEnum<Q::TagMatch>(*filters, "tagMatch");
            if (const json* s = optionalObject(*filters, "sizeBytes")) f.sizeBytes = byteRangeFromJSON(*s);
            if (const json* i = optionalObject(*filters, "importanceDisplay")) f.importanceDisplay = importanceFromJSON(*i);
            f.favorite = optionalBool(*filters, "favorite");
            f.requiredText = optionalStringList(*filters, "requiredText");
            if (const json* d = optionalObject(*filters, "folder")) f.folder = folderFromJSON(*d);
            if (const json* n = optionalObject(*filters, "filename")) f.filename = filenameFromJSON(*n);
            if (const json* d = optionalObject(*filters, "imageDimensions")) f.imageDimensions = imageDimensionsFromJSON(*d);
            if (const json* s = optionalObject(*plan, "sort")) candidate.sort = sortFromJSON(*s);
            candidate.status = requiredEnum<Q::Status>(*plan, "status");
            proposal.plan = std::move(candidate);
        }
    } catch (const json::exception&) {
        // Syntax errors and broken forms both become ReviewError, the one type that makes review
        // try the shorter prompt.
        throw malformed();
    } catch (const QueryPlanDecodingError&) {
        throw malformed();
    }
    const std::string corrected = query::trimmed(proposal.correctedText);
    if (corrected.empty() || characterCount(corrected) > 256) return std::nullopt;
    return proposal;
}

// An unreadable reply gives nothing instead of an error. The result may be empty or far from the
// original; the caller must pass it through isAcceptableCorrection.
std::optional<std::string> QueryPlanModelRefinerV1::correctTranscript(std::string_view text, std::stop_token stop) const {
    const std::string reply =
        model_->generate(correctionPrompt(text), 192, {models::ModelScheduler::Priority::search, stop});
    const auto span = bracedSpan(withoutThinking(reply));
    if (!span) return std::nullopt;
    try {
        return query::trimmed(requiredString(json::parse(*span), "correctedText"));
    } catch (const json::exception&) {
        return std::nullopt;
    } catch (const QueryPlanDecodingError&) {
        return std::nullopt;
    }
}

// Offers a new wording when it rescues a text the rules could not settle. If the submitted text
// was already ready, no suggestion is made.
std::optional<QueryPlanModelRefinerV1::Review> QueryPlanModelRefinerV1::correctionSuggestion(
    const QueryPlanV1& rulePlan, const QueryPlanV1& correctedPlan, std::string_view submitted, std::string_view corrected) {
    if (rulePlan.status != Q::Status::ready && correctedPlan.status == Q::Status::ready &&
        isAcceptableCorrection(submitted, corrected))
        return Review{Review::Kind::suggestion, std::string(corrected), std::nullopt};
    return std::nullopt;
}

std::optional<QueryPlanModelRefinerV1::Review> QueryPlanModelRefinerV1::review(std::string_view text,
                                                                               QueryPlanV1::Source source,
                                                                               const QueryPlanBuilderV1::Context& context,
                                                                               std::stop_token stop) const {
    // Parsed as typed even for speech, so that the voice checks don't add confirmations of their
    // own here. The real source is put back into the final plan.
    const Q rulePlan = QueryPlanBuilderV1::parseRules(text, Q::Source::typed, context);
    std::vector<std::string> tagNames;
    for (const auto& [name, id] : context.tagIDsByName) tagNames.push_back(name);

    std::optional<Proposal> proposal;
    try {
        proposal = propose(text, tagNames, context.asrAlternatives, context.primaryTranscriptConfirmed, stop);
    } catch (const ReviewError&) {
        // With a ready rule plan a suggestion has no use, so the second model call is skipped and
        // the caller gets the error.
        if (rulePlan.status == Q::Status::ready) throw;
        std::optional<std::string> corrected;
        try {
            corrected = correctTranscript(text, stop);
        } catch (...) {
            throw malformed();
        }
        // The same test as in correctionSuggestion; that the rule plan is not ready is already
        // known at this point.
        if (corrected && isAcceptableCorrection(text, *corrected) &&
            QueryPlanBuilderV1::parseRules(*corrected, Q::Source::typed, context).status == Q::Status::ready)
            return Review{Review::Kind::suggestion, *corrected, std::nullopt};
        throw malformed();
    }
    if (!proposal) return std::nullopt;

    const std::string corrected = query::trimmed(proposal->correctedText);
    const Q correctedPlan = QueryPlanBuilderV1::parseRules(corrected, Q::Source::typed, context);
    if (!proposal->plan) {
        if (auto suggestion = correctionSuggestion(rulePlan, correctedPlan, text, corrected)) return suggestion;
        throw malformed();
    }
    const CandidatePlan& candidate = *proposal->plan;
    // The model's own doubt is passed on before any comparison, even if the rules read the
    // corrected text without trouble.
    if (candidate.status != Q::Status::ready) return Review{Review::Kind::needsConfirmation, {}, std::nullopt};
    // Without a ready rule plan there is nothing the candidate could confirm.
    if (correctedPlan.status != Q::Status::ready) return std::nullopt;

    const auto& f = candidate.filters;
    const auto& r = correctedPlan.filters;
    // A filter missing on one side must be missing on the other, so a condition the model adds or
    // drops breaks agreement. Required text is the exception in form: null and an empty list count
    // as equal. Tags follow separately, since one side holds names and the other IDs.
    bool agrees = canonicallyEqual(query::trimmed(candidate.semanticQuery), correctedPlan.semanticQuery) &&
                  candidate.sort == correctedPlan.sort && f.fileKind == r.fileKind && f.fileFormat == r.fileFormat &&
                  f.date == r.date && f.timeOfDay == r.timeOfDay && f.sizeBytes == r.sizeBytes &&
                  f.importanceDisplay == r.importanceDisplay && f.favorite == r.favorite && f.folder == r.folder &&
                  f.filename == r.filename && f.imageDimensions == r.imageDimensions &&
                  f.requiredText.value_or(std::vector<std::string>{}) == r.requiredText.value_or(std::vector<std::string>{});
    if (agrees) {
        const std::vector<std::string> names = f.tagNames.value_or(std::vector<std::string>{});
        if (names.size() > 8) {
            agrees = false;
        } else if (names.empty()) {
            agrees = !r.tag.has_value();
        } else {
            // Names must match a tag exactly here, and comparing sets makes order and repeats
            // irrelevant. A missing tagMatch is read as all. An unknown name leaves the set
            // incomplete, but agrees is then already false.
            std::set<std::string> wanted;
            for (const auto& name : names) {
                const auto found = context.tagIDsByName.find(name);
                if (found == context.tagIDsByName.end()) {
                    agrees = false;
                    break;
                }
                wanted.insert(found->second);
            }
            agrees = agrees && r.tag && r.tag->match == f.tagMatch.value_or(Q::TagMatch::all) &&
                     std::set<std::string>(r.tag->ids.begin(), r.tag->ids.end()) == wanted;
        }
    }
    if (!agrees) return correctionSuggestion(rulePlan, correctedPlan, text, corrected);

    // Starts from the rule parser's plan. originalText returns to what the user submitted, while
    // normalizedText holds the corrected wording the filters were read from.
    Q plan = correctedPlan;
    plan.version = 2;
    plan.source = source;
    plan.originalText = std::string(text);
    plan.normalizedText = corrected;
    plan.status = Q::Status::ready;
    plan.needsConfirmation.clear();
    return Review{Review::Kind::ready, corrected, plan};
}

}  // namespace tessaril
