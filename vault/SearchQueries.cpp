// Index store: keyword search (full-text, then substring), vector search and the filter listing.

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "index/model/VisualDescriptionSource.hpp"
#include "vault/SearchConditions.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

// Text folded for case- and diacritic-insensitive matching, with the byte offset in the original text of each
// folded code point.
struct FoldedText {
    // Holds code points after canonical decomposition and case folding, with nonspacing marks
    // dropped, so both sides of a comparison have to go through foldForSearch.
    std::u32string text;
    // Runs parallel to text, one entry per folded code point. A source character that folds to
    // several code points repeats its offset: "ß" becomes "ss", and both entries point at the
    // start of "ß".
    std::vector<std::size_t> origin;
};

// Works one source code point at a time, so each output code point can be traced to its starting
// byte. For "Éa" (bytes C3 89 61), É decomposes to E plus an accent, the accent is dropped, and
// the result is text "ea" with origin {0, 2}.
FoldedText foldForSearch(std::string_view source) {
    FoldedText folded;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    std::size_t index = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(source.data());
    const auto length = static_cast<std::int32_t>(source.size());
    std::int32_t offset = 0;
    while (offset < length) {
        const std::size_t start = static_cast<std::size_t>(offset);
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        // Ill-formed UTF-8 comes back negative. It is replaced by U+FFFD so that the scan carries
        // on after the bad bytes.
        if (c < 0) c = 0xFFFD;
        icu::UnicodeString decomposed;
        // Without the normalizer, or when one character fails to normalize, matching falls back to
        // case folding alone; a precomposed accented letter then stays distinct from its plain
        // form.
        if (U_SUCCESS(status)) {
            UErrorCode local = U_ZERO_ERROR;
            decomposed = nfd->normalize(icu::UnicodeString(c), local);
            if (U_FAILURE(local)) decomposed = icu::UnicodeString(c);
        } else {
            decomposed = icu::UnicodeString(c);
        }
        decomposed.foldCase();
        for (std::int32_t i = 0; i < decomposed.length();) {
            const UChar32 part = decomposed.char32At(i);
            i += U16_LENGTH(part);
            // Dropping the marks makes precomposed and already decomposed spellings compare equal.
            if (u_charType(part) == U_NON_SPACING_MARK) continue;
            folded.text.push_back(static_cast<char32_t>(part));
            folded.origin.push_back(start);
        }
        ++index;
    }
    return folded;
}

// Byte offset in `text` of the first occurrence of `term`, ignoring case and diacritics.
std::optional<std::size_t> firstOccurrence(const FoldedText& text, std::string_view term) {
    const auto folded = foldForSearch(term);
    // A term that is empty or consists only of combining marks folds to nothing. find would report
    // an empty string at position 0, so every field would count as a match, and an empty text has
    // no origin[0] to read.
    if (folded.text.empty()) return std::nullopt;
    const auto found = text.text.find(folded.text);
    if (found == std::u32string::npos) return std::nullopt;
    // The hit is a position in the folded text; origin turns it back into a byte offset that can
    // be used to cut the original string.
    return text.origin[found];
}

// Turns a list such as "id, name" with alias "i" into "i.id, i.name". The prefix is needed because
// the joined tables share column names with items. Entries are split at each comma, so they have
// to be plain column names.
std::string qualifiedItemColumns(std::string_view alias) {
    std::string columns;
    std::string_view list = kVaultItemColumns;
    while (!list.empty()) {
        const auto comma = list.find(',');
        auto name = list.substr(0, comma);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        columns += (columns.empty() ? "" : ", ") + std::string(alias) + "." + std::string(name);
        // The last name has no comma after it. Leaving here matters because npos + 1 wraps to 0,
        // so remove_prefix would take nothing off and the loop would not end.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return columns;
}

// Builds a scalar subquery that joins the property's values in all languages with newlines, in
// language order, or gives '' when there are none. It reads only rows of the item's current
// content version and expects the outer query to alias items as i. The key is spliced into the SQL
// rather than bound, so pass a fixed literal, as the callers here do.
std::string currentPropertySQL(std::string_view key) {
    return "coalesce((SELECT group_concat(value_text, char(10)) FROM (SELECT value_text FROM item_localized_properties"
           " WHERE item_id = i.id AND content_version = i.content_version AND property_key = '" + std::string(key) +
           "' ORDER BY language_code)), '')";
}

// These are the columns keywordSearchResult looks up by name, so an alias renamed here has to be
// renamed there too. The text contains no placeholders and therefore does not shift the binding
// order of either query that embeds it.
const std::string& keywordExtraColumns() {
    static const std::string columns =
        currentPropertySQL("visual_description") +
        " AS search_visual, (SELECT source_fingerprint FROM item_localized_properties WHERE item_id = i.id"
        " AND content_version = i.content_version AND property_key = 'visual_description' LIMIT 1)"
        " AS search_visual_signature, coalesce((SELECT group_concat(t.name, ' ') FROM item_tags it JOIN tags t"
        " ON t.id = it.tag_id WHERE it.item_id = i.id), '') AS search_tags";
    return columns;
}

// Advances the caller's index, which afterwards names the next free placeholder. Callers have to
// bind in the order in which the question marks appear in the SQL.
void bindValues(sqlite::Statement& statement, int& index, const std::vector<sqlite::Value>& values) {
    for (const auto& value : values) statement.bind(index++, value);
}

}  // namespace

// The text asks the user to confirm the search conditions first.
std::string VaultStore::SearchPlanError::localizedDescription() const {
    return L10n::localizedString("请先确认搜索条件。", L10n::currentLanguageCode());
}

// Finds the earliest match of any term, then the nearest page marker before it, and returns that
// page counted from zero. For "[Page 1] a [Page 2] budget" and the term "budget", the match is at
// byte 20, the last marker before it says 2, and the result is 1. There is no result without a
// match or without a marker ahead of it.
std::optional<int> pageIndexOfFirstMatch(const std::vector<std::string>& matchedTerms, std::string_view body) {
    const auto folded = foldForSearch(body);
    std::optional<std::size_t> earliest;
    for (const auto& term : matchedTerms) {
        const auto at = firstOccurrence(folded, term);
        if (at && (!earliest || *at < *earliest)) earliest = at;
    }
    if (!earliest) return std::nullopt;
    const std::string_view prefix = body.substr(0, *earliest);
    // The last "[Page <digits>]" marker (blanks allowed after "Page") before the match.
    std::optional<std::string_view> lastNumber;
    // Continues one byte past each candidate, so a malformed marker is passed over without hiding
    // a later one.
    for (std::size_t at = prefix.find("[Page"); at != std::string_view::npos; at = prefix.find("[Page", at + 1)) {
        std::size_t p = at + 5;
        const std::size_t blanksStart = p;
        while (p < prefix.size() && (prefix[p] == ' ' || prefix[p] == '\t' || prefix[p] == '\n' || prefix[p] == '\r' ||
                                     prefix[p] == '\f' || prefix[p] == '\v'))
            ++p;
        // At least one blank is required: "[Page 3]" counts, "[Page3]" does not.
        if (p == blanksStart) continue;
        const std::size_t digitsStart = p;
        while (p < prefix.size() && prefix[p] >= '0' && prefix[p] <= '9') ++p;
        // The prefix ends where the match starts, so a marker that itself contains the match is
        // cut short and ignored. If "3" matches inside "[Page 3]", the page comes from the marker
        // before that one.
        if (p == digitsStart || p >= prefix.size() || prefix[p] != ']') continue;
        lastNumber = prefix.substr(digitsStart, p - digitsStart);
    }
    // Nine digits at most, 999999999, fit a 32-bit int, so stoi cannot throw for range; a
    // ten-digit number could.
    if (!lastNumber || lastNumber->size() > 9) return std::nullopt;
    const int number = std::stoi(std::string(*lastNumber));
    if (number < 1) return std::nullopt;
    return number - 1;
}

// Checks a row found by SQL again, field by field, with the folded comparison, and records which
// terms matched where. Returns nothing when no field contains a term under that comparison, so a
// row selected by SQL can still be dropped here.
std::optional<SemanticSearchResult> VaultStore::keywordSearchResult(const sqlite::Row& row,
                                                                    const std::vector<std::string>& terms) const {
    const auto text = [&](std::string_view column) {
        // A column that is absent or NULL reads as empty text, which the field loop below skips.
        return row.hasColumn(column) ? row.get<std::optional<std::string>>(column).value_or("") : std::string();
    };
    std::string visual;
    // The visual description counts only while the fingerprint stored with it equals the signature
    // of the file on disk. After the file changes, the old description can no longer produce a
    // match. A row without a fingerprint leaves the field empty.
    if (const auto signature = row.hasColumn("search_visual_signature")
                                   ? row.get<std::optional<std::string>>("search_visual_signature")
                                   : std::nullopt) {
        const auto current =
            VisualDescriptionSource::currentFileSignature(filesURL_ / row.get<std::string>("managed_path"));
        if (current && *current == *signature) visual = text("search_visual");
    }
    // The order matters: matchedText is taken from the first field here that contains a term, so a
    // file name match wins over one in the body.
    const std::pair<SearchMatchField, std::string> fields[] = {
        {SearchMatchField::filename, text("search_name")}, {SearchMatchField::body, text("search_body")},
        {SearchMatchField::summary, text("search_summary")}, {SearchMatchField::meaning, text("search_meaning")},
        {SearchMatchField::tag, text("search_tags")},       {SearchMatchField::visualDescription, visual},
    };
    SemanticSearchResult result;
    std::vector<bool> termMatched(terms.size(), false);
    std::optional<std::string> firstMatchedText;
    for (const auto& [field, value] : fields) {
        if (value.empty()) continue;
        const auto folded = foldForSearch(value);
        // Goes on after the first hit in a field, because termMatched needs every term that occurs
        // anywhere, while matchedTermByField keeps just the first one for each field.
        for (std::size_t t = 0; t < terms.size(); ++t) {
            if (!firstOccurrence(folded, terms[t])) continue;
            termMatched[t] = true;
            if (!result.matchedTermByField.contains(field)) {
                result.matchedTermByField.emplace(field, terms[t]);
                result.matchedFields.insert(field);
                if (!firstMatchedText) firstMatchedText = value;
            }
        }
    }
    if (result.matchedFields.empty()) return std::nullopt;
    for (std::size_t t = 0; t < terms.size(); ++t)
        if (termMatched[t]) result.matchedTerms.push_back(terms[t]);
    result.matchedText = firstMatchedText;
    if (result.matchedFields.contains(SearchMatchField::body))
        result.pageIndex = pageIndexOfFirstMatch(result.matchedTerms, text("search_body"));
    // Keyword hits all carry the same distance, so it says nothing about their rank; that lies in
    // the order of the returned list.
    result.distance = 1.0;
    result.matchKind = SemanticSearchResult::MatchKind::keyword;
    result.item = VaultItem::fromRow(row);
    return result;
}

// Runs two passes and appends the second to the first: full-text matches by rank, then LIKE
// matches by newest file, which also catch text inside words. The limit applies to each pass
// separately, so a limit of 20 can return up to 40 results.
std::vector<SemanticSearchResult> VaultStore::fullTextSearch(std::vector<std::string> terms, int limit,
                                                             const std::optional<QueryPlanV1>& plan) {
    // Each term adds six LIKE placeholders to the second query, so eight terms keep it to 48.
    if (terms.size() > 8) terms.resize(8);
    // With no terms the second query would contain an empty pair of brackets, which is not valid
    // SQL.
    if (terms.empty()) return {};
    std::string expression;
    for (const auto& term : terms) {
        std::string quoted = "\"";
        // Each term becomes a quoted full-text string with inner quotes doubled, so words such as
        // AND or NOT are searched as text. The terms a"b and NOT give "a""b" OR "NOT".
        for (char c : term) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += "\"";
        expression += (expression.empty() ? "" : " OR ") + quoted;
    }
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            // The condition is spliced in after AND, so it has to be a complete expression even
            // without a plan, and the alias passed here has to match the one for items in both
            // queries.
            const auto condition = searchPlanConditionSQL(plan, "i");
            std::vector<SemanticSearchResult> results;
            std::set<std::string> seen;

            // bm25 gives better matches smaller values, so the plain ascending order puts the best
            // first.
            auto fullText = connection.prepare(
                "SELECT " + qualifiedItemColumns("i") +
                ", f.name AS search_name, f.meaning AS search_meaning, f.plain_text AS search_body,"
                " f.summary AS search_summary, " + keywordExtraColumns() +
                " FROM item_fts f JOIN items i ON i.id = f.item_id WHERE item_fts MATCH ? AND i.trashed_at IS NULL AND " +
                condition.sql + " ORDER BY bm25(item_fts, 6.0, 3.0, 2.0, 2.5, 3.0) LIMIT ?");
            int index = 1;
            fullText.bind(index++, expression);
            bindValues(fullText, index, condition.arguments);
            fullText.bind(index++, limit);
            std::vector<std::pair<std::string, std::optional<SemanticSearchResult>>> rows;
            while (fullText.step()) {
                const auto row = fullText.row();
                // Marked before the check below, so a row that keywordSearchResult rejects is not
                // tried again in the substring pass.
                seen.insert(row.get<std::string>("id"));
                if (auto result = store.keywordSearchResult(row, terms)) results.push_back(std::move(*result));
            }

            std::string termClauses;
            for (std::size_t t = 0; t < terms.size(); ++t) {
                termClauses += std::string(t == 0 ? "" : " OR ") +
                               "(i.name LIKE ? ESCAPE '\\' COLLATE NOCASE OR i.meaning LIKE ? ESCAPE '\\' COLLATE NOCASE"
                               " OR pd.plain_text LIKE ? ESCAPE '\\' COLLATE NOCASE"
                               " OR EXISTS (SELECT 1 FROM item_localized_properties sp WHERE sp.item_id = i.id"
                               " AND sp.content_version = i.content_version AND sp.property_key = 'automatic_summary'"
                               " AND sp.value_text LIKE ? ESCAPE '\\' COLLATE NOCASE)"
                               " OR EXISTS (SELECT 1 FROM item_localized_properties vp WHERE vp.item_id = i.id"
                               " AND vp.content_version = i.content_version AND vp.property_key = 'visual_description'"
                               " AND vp.value_text LIKE ? ESCAPE '\\' COLLATE NOCASE)"
                               " OR EXISTS (SELECT 1 FROM item_tags stt JOIN tags st ON st.id = stt.tag_id"
                               " WHERE stt.item_id = i.id AND st.name LIKE ? ESCAPE '\\' COLLATE NOCASE))";
            }
            // The left join keeps items that have no parsed text for their current version; they
            // can still match by name, meaning, summary, description or tag.
            auto substring = connection.prepare(
                "SELECT " + qualifiedItemColumns("i") +
                ", i.name AS search_name, i.meaning AS search_meaning, coalesce(pd.plain_text, '') AS search_body, " +
                currentPropertySQL("automatic_summary") + " AS search_summary, " + keywordExtraColumns() +
                " FROM items i LEFT JOIN parsed_documents pd ON pd.item_id = i.id AND pd.content_version = i.content_version"
                " WHERE i.trashed_at IS NULL AND " + condition.sql + " AND (" + termClauses +
                ") ORDER BY i.file_modified_at DESC, i.imported_at DESC LIMIT ?");
            index = 1;
            bindValues(substring, index, condition.arguments);
            for (const auto& term : terms) {
                const std::string pattern = "%" + escapedLikeText(term) + "%";
                // Six has to equal the number of LIKE placeholders in one term's clause above. Two
                // terms bind twelve patterns, between the plan's arguments and the limit.
                for (int k = 0; k < 6; ++k) substring.bind(index++, pattern);
            }
            substring.bind(index++, limit);
            while (substring.step()) {
                const auto row = substring.row();
                // The query's limit was applied before this check, so rows already returned by the
                // first pass use up places in it.
                if (seen.contains(row.get<std::string>("id"))) continue;
                if (auto result = store.keywordSearchResult(row, terms)) results.push_back(std::move(*result));
            }
            return results;
        });
    });
}

// The records of one generation and kind as flat arrays. Records are never updated in place (a new vector is a
// new row, and ids are never reused), so the pair (row count, largest id) identifies the stored set.
struct VaultStore::VectorScanCache {
    // The vectors below run in parallel: index r is the same record in each, and its components
    // start at r * 384.
    struct Set {
        // No real count is negative, so a fresh set never matches the database and gets loaded on
        // first use.
        std::int64_t count = -1;
        std::int64_t maxID = -1;
        std::vector<float> components;  // 384 per record
        std::vector<float> norms;
        std::vector<std::string> itemIDs;
        std::vector<std::int64_t> versions;
        std::vector<std::string> targetIDs;
        std::vector<std::optional<std::string>> languages;
    };
    std::map<std::pair<std::string, std::string>, Set> sets;  // (generation, kind)
};

// Compares the query with every cached vector of one kind, keeps the closest record per item, and
// loads rows only for the best items. The query needs embeddingDimensions finite components, not
// all zero; semanticSearch checks this before calling.
std::vector<SemanticSearchResult> VaultStore::vectorSearchHits(sqlite::Connection& connection, std::string_view targetKind,
                                                               const std::vector<float>& query,
                                                               const std::string& generationID,
                                                               const SearchCondition& condition, int limit) {
    if (!vectorScanCache_) vectorScanCache_ = std::make_shared<VectorScanCache>();
    auto& set = vectorScanCache_->sets[{generationID, std::string(targetKind)}];
    {
        auto key = connection.prepare(
            "SELECT count(*), coalesce(max(id), 0) FROM embedding_records WHERE generation_id = ? AND target_kind = ?");
        key.bindAll(generationID, targetKind);
        key.step();
        const auto count = key.row().get<std::int64_t>(0);
        const auto maxID = key.row().get<std::int64_t>(1);
        // Deleting one record and adding another leaves the count at, say, 100 but raises the
        // largest id from 120 to 121, so looking at both values catches it.
        if (count != set.count || maxID != set.maxID) {
            // Resetting first also puts the key back to -1. If the load throws halfway, the next
            // search starts over instead of using a partial set.
            set = VectorScanCache::Set{};
            auto rows = connection.prepare(
                "SELECT item_id, content_version, target_id, source_language_code, embedding_blob FROM embedding_records"
                " WHERE generation_id = ? AND target_kind = ? ORDER BY id");
            rows.bindAll(generationID, targetKind);
            while (rows.step()) {
                const auto row = rows.row();
                const auto vector = embeddingVector(row.get<sqlite::Blob>(4));
                // Skips the record before anything is appended, which keeps the arrays aligned.
                if (!vector) continue;
                double norm = 0;
                for (float x : *vector) norm += double(x) * x;
                set.components.insert(set.components.end(), vector->begin(), vector->end());
                set.norms.push_back(static_cast<float>(std::sqrt(norm)));
                set.itemIDs.push_back(row.get<std::string>(0));
                set.versions.push_back(row.get<std::int64_t>(1));
                set.targetIDs.push_back(row.get<std::string>(2));
                set.languages.push_back(row.get<std::optional<std::string>>(3));
            }
            // Stores the count from SQL, not the number of vectors loaded; otherwise one skipped
            // record would force a reload on every search.
            set.count = count;
            set.maxID = maxID;
        }
    }
    // The live items at their current versions that satisfy the plan.
    struct Eligible {
        std::int64_t version;
        bool stale;
    };
    // Read afresh for each search, because trashing an item or changing its version leaves the
    // embedding records, and so the cache key, untouched. Filtering before ranking means the limit
    // is spent only on items that satisfy the plan.
    std::unordered_map<std::string, Eligible> eligible;
    {
        auto items = connection.prepare("SELECT i.id, i.content_version, i.item_embedding_stale FROM items i"
                                        " WHERE i.trashed_at IS NULL AND " + condition.sql);
        int index = 1;
        bindValues(items, index, condition.arguments);
        while (items.step())
            eligible.emplace(items.row().get<std::string>(0),
                             Eligible{items.row().get<std::int64_t>(1), items.row().get<std::int64_t>(2) != 0});
    }
    const bool itemKind = targetKind == "item";
    const std::string language = summaryLanguageCode();
    double queryNorm = 0;
    for (float x : query) queryNorm += double(x) * x;
    queryNorm = std::sqrt(queryNorm);
    struct Best {
        double distance;
        std::size_t record;
    };
    // The keys are views into set.itemIDs, so the set must not be reloaded or changed until the
    // hits have been built.
    std::unordered_map<std::string_view, Best> best;
    for (std::size_t r = 0; r < set.itemIDs.size(); ++r) {
        const auto found = eligible.find(set.itemIDs[r]);
        // A vector made for another content version is ignored. The stale flag rules out item
        // vectors only; chunk vectors of the same item still count.
        if (found == eligible.end() || found->second.version != set.versions[r] || (itemKind && found->second.stale))
            continue;
        if (set.norms[r] == 0 || !std::isfinite(set.norms[r])) continue;  // no defined distance
        const float* v = set.components.data() + r * embeddingDimensions;
        double dot = 0;
        for (std::size_t d = 0; d < embeddingDimensions; ++d) dot += double(v[d]) * query[d];
        // Cosine distance: 0 for the same direction, 1 for unrelated, 2 for opposite vectors.
        double distance = 1.0 - dot / (double(set.norms[r]) * queryNorm);
        if (!std::isfinite(distance)) continue;
        // Item vectors in the current summary language get a small lead: 0.300 becomes 0.290 and
        // beats 0.295 in another language. The adjusted value is also the one returned, so it can
        // fall slightly below 0.
        if (itemKind && set.languages[r] == language) distance -= 0.01;
        auto [slot, inserted] = best.try_emplace(set.itemIDs[r], Best{distance, r});
        // The strict comparison keeps the record with the lower id when two are equally close.
        if (!inserted && distance < slot->second.distance) slot->second = Best{distance, r};
    }
    std::vector<std::pair<std::string_view, Best>> ranked(best.begin(), best.end());
    const auto order = [](const auto& a, const auto& b) {
        // Equal distances are ordered by item id, since the hash map's own order is unspecified
        // and could change the results between runs.
        return a.second.distance != b.second.distance ? a.second.distance < b.second.distance : a.first < b.first;
    };
    // A limit of zero or less counts as 1, which also keeps a negative number from turning into a
    // huge size.
    const std::size_t keep = std::min(ranked.size(), static_cast<std::size_t>(std::max(limit, 1)));
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), order);
    ranked.resize(keep);

    std::vector<SemanticSearchResult> hits;
    auto itemRow = connection.prepare("SELECT * FROM items WHERE id = ?");
    auto chunkRow = connection.prepare("SELECT chunk_text, page_start FROM chunks WHERE id = ?");
    for (const auto& [itemID, entry] : ranked) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        itemRow.reset();
        itemRow.bindAll(std::string(itemID));
        if (!itemRow.step()) continue;
        SemanticSearchResult hit;
        hit.item = VaultItem::fromRow(itemRow.row());
        hit.distance = entry.distance;
        hit.matchKind = SemanticSearchResult::MatchKind::semantic;
        if (itemKind) {
            hit.matchedText = hit.item.name;
        } else {
            chunkRow.reset();
            chunkRow.bindAll(set.targetIDs[entry.record]);
            // If the chunk row is gone, the hit stays in the list without matched text or page.
            if (chunkRow.step()) {
                hit.matchedText = chunkRow.row().get<std::optional<std::string>>(0);
                if (auto page = chunkRow.row().get<std::optional<std::int64_t>>(1)) hit.pageIndex = static_cast<int>(*page);
            }
        }
        hits.push_back(std::move(hit));
    }
    return hits;
}

// Returns item hits first and chunk hits second, each up to the limit and not merged, so one item
// can appear in both lists.
std::pair<std::vector<SemanticSearchResult>, std::vector<SemanticSearchResult>> VaultStore::semanticSearch(
    const std::vector<float>& queryVector, const std::optional<QueryPlanV1>& plan, int limit) {
    // The distance loop reads embeddingDimensions components from the query, so a shorter vector
    // would be read past its end.
    if (queryVector.size() != embeddingDimensions) return {};
    // A zero or non-finite query has no cosine distance to anything: no hits.
    bool nonZero = false;
    for (float component : queryVector) {
        if (!std::isfinite(component)) return {};
        if (component != 0) nonZero = true;
    }
    if (!nonZero) return {};
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            const auto condition = searchPlanConditionSQL(plan, "i");
            // Looked up once, so both scans compare against vectors of the same generation.
            const std::string generation = activeEmbeddingGenerationID(connection);
            auto items = store.vectorSearchHits(connection, "item", queryVector, generation, condition, limit);
            auto chunks = store.vectorSearchHits(connection, "chunk", queryVector, generation, condition, limit);
            return std::make_pair(std::move(items), std::move(chunks));
        });
    });
}

std::vector<VaultItem> VaultStore::searchByFilters(const std::optional<QueryPlanV1>& plan, int limit) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            const auto condition = searchPlanConditionSQL(plan, "i");
            // IS NULL yields 0 or 1, so items without a score come last. The id settles ties and
            // keeps the listing order stable.
            std::string order = "score.raw_score IS NULL ASC, score.raw_score DESC, i.id ASC";
            if (plan && plan->sort) {
                // A bound parameter in ORDER BY would be a constant rather than a column, so the
                // name is spliced in, chosen from the fixed texts below.
                std::string column;
                switch (plan->sort->field) {
                    case QueryPlanV1::SortField::importance: column = "score.raw_score"; break;
                    case QueryPlanV1::SortField::createdAt: column = "i.file_created_at"; break;
                    case QueryPlanV1::SortField::modifiedAt: column = "i.file_modified_at"; break;
                    case QueryPlanV1::SortField::importedAt: column = "i.imported_at"; break;
                    case QueryPlanV1::SortField::sizeBytes: column = "i.size_bytes"; break;
                    case QueryPlanV1::SortField::name: column = "i.name COLLATE NOCASE"; break;
                }
                // Missing values go last in both directions, whereas SQLite alone puts them first
                // when ascending. Sizes 5, NULL, 2 list as 2, 5, NULL ascending and 5, 2, NULL
                // descending.
                order = "(" + column + ") IS NULL ASC, " + column +
                        (plan->sort->direction == QueryPlanV1::Direction::asc ? " ASC" : " DESC") + ", i.id ASC";
            }
            // A score is joined only if the item is not marked dirty and no full rebuild is
            // pending. These tests belong in the ON clause: there they blank the score and keep
            // the item, while in WHERE they would remove it from the listing.
            auto statement = connection.prepare(
                "SELECT " + qualifiedItemColumns("i") +
                " FROM items i LEFT JOIN item_importance score ON score.item_id = i.id"
                " AND NOT EXISTS (SELECT 1 FROM importance_dirty d WHERE d.item_id = i.id)"
                " AND EXISTS (SELECT 1 FROM importance_state s WHERE s.id = 1 AND s.full_rebuild_required = 0)"
                " WHERE i.trashed_at IS NULL AND " + condition.sql + " ORDER BY " + order + " LIMIT ?");
            int index = 1;
            bindValues(statement, index, condition.arguments);
            statement.bind(index++, limit);
            std::vector<VaultItem> items;
            while (statement.step()) items.push_back(VaultItem::fromRow(statement.row()));
            return items;
        });
    });
}

}  // namespace tessaril
