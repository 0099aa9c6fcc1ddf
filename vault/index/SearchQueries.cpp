// Index store: keyword search (full-text, then substring), vector search and the filter listing.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "vault/model/VisualDescriptionSource.hpp"
#include "vault/index/IndexSupport.hpp"
#include "vault/index/SearchConditions.hpp"
#include "vault/index/SearchFolding.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"
#include "vault/index/VectorDistance.hpp"
#include "vault/index/VectorTableScan.hpp"

namespace tessaril {
namespace {

using search_folding::SearchableText;

std::vector<std::u32string> foldedTerms(const std::vector<std::string>& terms) {
    std::vector<std::u32string> folded;
    folded.reserve(terms.size());
    for (const auto& term : terms) folded.push_back(search_folding::fold(term).text);
    return folded;
}

// The page of the earliest occurrence of any of the terms in a body already prepared for look-ups.
std::optional<int> pageIndexOfFirstMatch(const std::vector<std::u32string>& foldedMatchedTerms,
                                         const SearchableText& searchable, std::string_view body) {
    std::optional<std::size_t> earliest;
    for (const auto& term : foldedMatchedTerms) {
        const auto at = searchable.firstOccurrence(term);
        if (at && (!earliest || *at < *earliest)) earliest = at;
    }
    if (!earliest) return std::nullopt;
    const std::string_view prefix = body.substr(0, *earliest);
    // The last "[Page <white space><digits>]" marker before the match. White space and digits are those of
    // Unicode (White_Space, decimal digit numbers), as in a regular expression's \s and \d.
    std::optional<std::string_view> lastNumber;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(prefix.data());
    const auto length = static_cast<std::int32_t>(prefix.size());
    for (std::size_t at = prefix.find("[Page"); at != std::string_view::npos;) {
        std::int32_t p = static_cast<std::int32_t>(at + 5);
        // The code point at p and the offset after it; a malformed sequence counts as neither class.
        const auto peek = [&](std::int32_t offset, std::int32_t& next) {
            UChar32 c = 0;
            next = offset;
            U8_NEXT(bytes, next, length, c);
            return c;
        };
        std::int32_t next = p;
        std::size_t resume = at + 1;
        bool blanks = false;
        while (p < length) {
            const UChar32 c = peek(p, next);
            if (c < 0 || !u_isUWhiteSpace(c)) break;
            blanks = true;
            p = next;
        }
        const std::int32_t digitsStart = p;
        while (blanks && p < length) {
            const UChar32 c = peek(p, next);
            if (c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER) break;
            p = next;
        }
        if (blanks && p > digitsStart && p < length && prefix[static_cast<std::size_t>(p)] == ']') {
            lastNumber = prefix.substr(static_cast<std::size_t>(digitsStart), static_cast<std::size_t>(p - digitsStart));
            resume = static_cast<std::size_t>(p) + 1;
        }
        at = prefix.find("[Page", resume);
    }
    if (!lastNumber) return std::nullopt;
    // Decimal parsing knows only the digits 0-9: a marker written in other digits gives no page. A number past
    // the range of a page index gives none as well.
    std::int64_t number = 0;
    for (char c : *lastNumber) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
        if (number > static_cast<std::int64_t>(std::numeric_limits<int>::max()) + 1) return std::nullopt;
    }
    if (number < 1) return std::nullopt;
    return static_cast<int>(number - 1);
}

std::string qualifiedItemColumns(std::string_view alias) {
    std::string columns;
    std::string_view list = kVaultItemColumns;
    while (!list.empty()) {
        const auto comma = list.find(',');
        auto name = list.substr(0, comma);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        columns += (columns.empty() ? "" : ", ") + std::string(alias) + "." + std::string(name);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return columns;
}

std::string currentPropertySQL(std::string_view key) {
    return "coalesce((SELECT group_concat(value_text, char(10)) FROM (SELECT value_text FROM item_localized_properties"
           " WHERE item_id = i.id AND content_version = i.content_version AND property_key = '" + std::string(key) +
           "' ORDER BY language_code)), '')";
}

const std::string& keywordExtraColumns() {
    static const std::string columns =
        currentPropertySQL("visual_description") +
        " AS search_visual, (SELECT source_fingerprint FROM item_localized_properties WHERE item_id = i.id"
        " AND content_version = i.content_version AND property_key = 'visual_description' LIMIT 1)"
        " AS search_visual_signature, coalesce((SELECT group_concat(t.name, ' ') FROM item_tags it JOIN tags t"
        " ON t.id = it.tag_id WHERE it.item_id = i.id), '') AS search_tags";
    return columns;
}

void bindValues(sqlite::Statement& statement, int& index, const std::vector<sqlite::Value>& values) {
    for (const auto& value : values) statement.bind(index++, value);
}

}  // namespace

std::string VaultStore::SearchPlanError::localizedDescription() const {
    return L10n::localizedString("请先确认搜索条件。", L10n::currentLanguageCode());
}

std::optional<int> pageIndexOfFirstMatch(const std::vector<std::string>& matchedTerms, std::string_view body) {
    return pageIndexOfFirstMatch(foldedTerms(matchedTerms), SearchableText(body), body);
}

namespace {

// Where a keyword statement's columns stand (-1: the statement has no such column), found once per statement:
// looking a column up by name costs a pass over every column name.
struct KeywordColumns {
    int id, managedPath, name, body, summary, meaning, tags, visual, visualSignature;

    explicit KeywordColumns(const sqlite::Row& row) {
        const auto at = [&](std::string_view column) { return row.hasColumn(column) ? row.columnIndex(column) : -1; };
        id = at("id");
        managedPath = at("managed_path");
        name = at("search_name");
        body = at("search_body");
        summary = at("search_summary");
        meaning = at("search_meaning");
        tags = at("search_tags");
        visual = at("search_visual");
        visualSignature = at("search_visual_signature");
    }
};

// One keyword row as a result, the terms given with their folds (in the same order).
std::optional<SemanticSearchResult> keywordResult(const sqlite::Row& row, const KeywordColumns& columns,
                                                  const std::vector<std::string>& terms,
                                                  const std::vector<std::u32string>& folded,
                                                  const std::filesystem::path& filesURL) {
    const auto text = [&](int column) {
        return column >= 0 ? row.get<std::optional<std::string>>(column).value_or("") : std::string();
    };
    std::string visual;
    if (const auto signature = columns.visualSignature >= 0
                                   ? row.get<std::optional<std::string>>(columns.visualSignature)
                                   : std::nullopt) {
        const auto current =
            VisualDescriptionSource::currentFileSignature(filesURL / row.get<std::string>(columns.managedPath));
        if (current && *current == *signature) visual = text(columns.visual);
    }
    const std::pair<SearchMatchField, std::string> fields[] = {
        {SearchMatchField::filename, text(columns.name)},   {SearchMatchField::body, text(columns.body)},
        {SearchMatchField::summary, text(columns.summary)}, {SearchMatchField::meaning, text(columns.meaning)},
        {SearchMatchField::tag, text(columns.tags)},        {SearchMatchField::visualDescription, visual},
    };
    SemanticSearchResult result;
    std::vector<bool> termMatched(terms.size(), false);
    std::optional<std::string> firstMatchedText;
    std::optional<SearchableText> searchableBody;
    for (const auto& [field, value] : fields) {
        if (value.empty()) continue;
        SearchableText searchable(value);
        for (std::size_t t = 0; t < terms.size(); ++t) {
            // A term already found elsewhere matters here only as the field's first matching term.
            if (termMatched[t] && result.matchedTermByField.contains(field)) continue;
            if (!searchable.firstOccurrence(folded[t])) continue;
            termMatched[t] = true;
            if (!result.matchedTermByField.contains(field)) {
                result.matchedTermByField.emplace(field, terms[t]);
                result.matchedFields.insert(field);
                if (!firstMatchedText) firstMatchedText = value;
            }
        }
        if (field == SearchMatchField::body) searchableBody.emplace(std::move(searchable));
    }
    if (result.matchedFields.empty()) return std::nullopt;
    std::vector<std::u32string> foldedMatched;
    for (std::size_t t = 0; t < terms.size(); ++t) {
        if (!termMatched[t]) continue;
        result.matchedTerms.push_back(terms[t]);
        foldedMatched.push_back(folded[t]);
    }
    result.matchedText = firstMatchedText;
    if (result.matchedFields.contains(SearchMatchField::body))
        result.pageIndex = pageIndexOfFirstMatch(foldedMatched, *searchableBody, fields[1].second);
    result.distance = 1.0;
    result.matchKind = SemanticSearchResult::MatchKind::keyword;
    result.item = VaultItem::fromRow(row);
    return result;
}

}  // namespace

std::optional<SemanticSearchResult> VaultStore::keywordSearchResult(const sqlite::Row& row,
                                                                    const std::vector<std::string>& terms) const {
    return keywordResult(row, KeywordColumns(row), terms, foldedTerms(terms), filesURL_);
}

std::vector<SemanticSearchResult> VaultStore::fullTextSearch(std::vector<std::string> terms, int limit,
                                                             const std::optional<QueryPlanV1>& plan) {
    if (terms.empty()) return {};
    return isolated([&](VaultStore& store) { return store.fullTextSearchUnlocked(std::move(terms), limit, plan); });
}

std::vector<SemanticSearchResult> VaultStore::fullTextSearchUnlocked(std::vector<std::string> terms, int limit,
                                                                     const std::optional<QueryPlanV1>& plan) {
    if (terms.size() > 8) terms.resize(8);
    if (terms.empty()) return {};
    std::string expression;
    for (const auto& term : terms) {
        std::string quoted = "\"";
        for (char c : term) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += "\"";
        expression += (expression.empty() ? "" : " OR ") + quoted;
    }
    const auto folded = foldedTerms(terms);
    VaultStore& store = *this;
    {
        const auto condition = searchPlanConditionSQL(plan, "i");
        // The full-text rows, then the substring rows of items not among them: two reads of one committed
        // state that may run side by side. Once the full-text rows are all in (always so when the two reads
        // run in turn), the substring read skips the items already listed instead of matching their texts.
        std::set<std::string> seen;
        std::atomic<bool> fullTextDone{false};
        auto [results, substring] = store.database().readTogether(
            [&](sqlite::Connection& connection) {
                index_support::useMappedReads(connection);
                std::vector<SemanticSearchResult> results;
                // The full-text pass ranks the matching rows and keeps the best `limit` on their rank alone; only
                // those rows' texts are then read, in rank order.
                const auto textRowSQL = "SELECT " + qualifiedItemColumns("i") +
                                        ", f.name AS search_name, f.meaning AS search_meaning, f.plain_text AS search_body,"
                                        " f.summary AS search_summary, " + keywordExtraColumns() +
                                        " FROM item_fts f JOIN items i ON i.id = f.item_id WHERE f.rowid = ?";
                std::optional<KeywordColumns> fullTextColumns;
                // Every item the full-text pass reads is left out of the substring pass, also when its row gives
                // no hit (a tokenised match that is no substring, a row behind its item's texts): the full-text
                // row speaks for the item.
                const auto take = [&](const sqlite::Row& row) {
                    if (!fullTextColumns) fullTextColumns.emplace(row);
                    seen.insert(row.get<std::string>(fullTextColumns->id));
                    if (auto result = keywordResult(row, *fullTextColumns, terms, folded, store.filesURL_))
                        results.push_back(std::move(*result));
                };
                const std::string rankOrder = " ORDER BY bm25(item_fts, 6.0, 3.0, 2.0, 2.5, 3.0) LIMIT ?";
                if (limit > 0 && condition.arguments.empty() && condition.sql == SearchCondition().sql) {
                    // Without filters nearly every ranked row is live: rank the full-text index alone (joining
                    // each matching row to its item first costs more than the ranking) and read rows in rank
                    // order, skipping those of trashed or missing items, until `limit` are taken. When the rows
                    // ranked fall short, a larger window is ranked and the walk goes on after the rows already
                    // seen; the ranking is stable, so a larger window begins with the smaller one.
                    auto textRow = connection.prepare(textRowSQL + " AND i.trashed_at IS NULL");
                    int taken = 0;
                    std::int64_t walked = 0;
                    for (std::int64_t window = limit; taken < limit; window *= 4) {
                        auto ranked = connection.prepare("SELECT rowid FROM item_fts WHERE item_fts MATCH ?" + rankOrder);
                        ranked.bindAll(expression, window);
                        std::int64_t position = 0;
                        while (taken < limit && ranked.step()) {
                            if (position++ < walked) continue;
                            ++walked;
                            textRow.reset();
                            textRow.bind(1, ranked.row().get<std::int64_t>(0));
                            if (!textRow.step()) continue;
                            ++taken;
                            take(textRow.row());
                        }
                        if (position < window) break;
                    }
                } else {
                    auto fullText = connection.prepare(
                        "SELECT f.rowid FROM item_fts f JOIN items i ON i.id = f.item_id WHERE item_fts MATCH ?"
                        " AND i.trashed_at IS NULL AND " + condition.sql + rankOrder);
                    int index = 1;
                    fullText.bind(index++, expression);
                    bindValues(fullText, index, condition.arguments);
                    fullText.bind(index++, limit);
                    std::vector<std::int64_t> ranked;
                    while (fullText.step()) ranked.push_back(fullText.row().get<std::int64_t>(0));
                    auto textRow = connection.prepare(textRowSQL);
                    for (const auto rowid : ranked) {
                        textRow.reset();
                        textRow.bind(1, rowid);
                        if (textRow.step()) take(textRow.row());
                    }
                }
                fullTextDone.store(true, std::memory_order_release);
                return results;
            },
            [&](sqlite::Connection& connection) {
                index_support::useMappedReads(connection);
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
                auto substring = connection.prepare(
                    "SELECT " + qualifiedItemColumns("i") +
                    ", i.name AS search_name, i.meaning AS search_meaning, coalesce(pd.plain_text, '') AS search_body, " +
                    currentPropertySQL("automatic_summary") + " AS search_summary, " + keywordExtraColumns() +
                    " FROM items i LEFT JOIN parsed_documents pd ON pd.item_id = i.id AND pd.content_version = i.content_version"
                    " WHERE i.trashed_at IS NULL AND " + condition.sql + " AND (" + termClauses +
                    ") ORDER BY i.file_modified_at DESC, i.imported_at DESC LIMIT ?");
                int index = 1;
                bindValues(substring, index, condition.arguments);
                for (const auto& term : terms) {
                    const std::string pattern = "%" + escapedLikeText(term) + "%";
                    for (int k = 0; k < 6; ++k) substring.bind(index++, pattern);
                }
                substring.bind(index++, limit);
                std::optional<KeywordColumns> substringColumns;
                std::vector<std::pair<std::string, std::optional<SemanticSearchResult>>> rows;
                while (substring.step()) {
                    const auto row = substring.row();
                    if (!substringColumns) substringColumns.emplace(row);
                    auto id = row.get<std::string>(substringColumns->id);
                    if (fullTextDone.load(std::memory_order_acquire) && seen.contains(id)) continue;
                    rows.emplace_back(std::move(id), keywordResult(row, *substringColumns, terms, folded, store.filesURL_));
                }
                return rows;
            });
        for (auto& [id, result] : substring)
            if (result && !seen.contains(id)) results.push_back(std::move(*result));
        return std::move(results);
    }
}

namespace {

// The scored query of one kind: over every record of the generation, or (with `restricted`) only over the
// records whose ids the first parameter lists as a JSON array. The listed records are read in the order the
// full scan reads them (its unique index: target id, then version), so that among an item's records at the
// same distance both keep the same one, and name the same chunk. (The limit keeps SQLite from folding the
// ordered list into the join, which would drop its order.)
std::string vectorSearchSQL(bool restricted, const std::string& conditionSQL) {
    const std::string records = restricted ? " FROM (SELECT listed.id AS id FROM json_each(?) candidate"
                                             " JOIN embedding_records listed ON listed.id = candidate.value"
                                             " ORDER BY listed.target_id, listed.content_version LIMIT -1) candidate"
                                             " CROSS JOIN embedding_records e ON e.id = candidate.id JOIN items i"
                                           : " FROM embedding_records e JOIN items i";
    return "WITH scored AS (SELECT e.item_id AS item_id, e.target_id AS target_id,"
           " vec_distance_cosine(e.embedding_blob, ?) - CASE WHEN e.target_kind = 'item' AND e.source_language_code = ?"
           " THEN 0.01 ELSE 0 END AS score" + records + " ON i.id = e.item_id"
           " AND i.content_version = e.content_version WHERE e.generation_id = ? AND e.target_kind = ?"
           " AND i.trashed_at IS NULL AND (e.target_kind <> 'item' OR i.item_embedding_stale = 0) AND " + conditionSQL +
           " LIMIT -1),"
           " ranked AS (SELECT item_id, MIN(score) AS distance, target_id FROM scored WHERE score IS NOT NULL"
           " GROUP BY item_id ORDER BY distance ASC, item_id ASC LIMIT ?)"
           " SELECT i.*, r.distance AS search_distance, c.chunk_text AS search_chunk_text,"
           " c.page_start AS search_page_start FROM ranked r JOIN items i ON i.id = r.item_id"
           " LEFT JOIN chunks c ON c.id = r.target_id AND ? = 'chunk' ORDER BY r.distance ASC, i.id ASC";
}

std::vector<SemanticSearchResult> runVectorSearch(sqlite::Connection& connection, const std::optional<std::string>& candidates,
                                                  std::string_view targetKind, const sqlite::Blob& vector,
                                                  const std::string& generationID, const SearchCondition& condition,
                                                  int limit) {
    auto statement = connection.prepare(vectorSearchSQL(candidates.has_value(), condition.sql));
    // Parameters in the order they stand in the text: the score's two, the candidate list, the rest.
    int index = 1;
    statement.bind(index++, vector);
    statement.bind(index++, VaultStore::summaryLanguageCode());
    if (candidates) statement.bind(index++, *candidates);
    statement.bind(index++, generationID);
    statement.bind(index++, targetKind);
    bindValues(statement, index, condition.arguments);
    statement.bind(index++, std::max(limit, 1));
    statement.bind(index++, targetKind);
    std::vector<SemanticSearchResult> hits;
    while (statement.step()) {
        const auto row = statement.row();
        SemanticSearchResult hit;
        hit.item = VaultItem::fromRow(row);
        hit.distance = row.get<double>("search_distance");
        hit.matchKind = SemanticSearchResult::MatchKind::semantic;
        if (targetKind == "item") {
            hit.matchedText = hit.item.name;
        } else {
            hit.matchedText = row.get<std::optional<std::string>>("search_chunk_text");
            if (auto page = row.get<std::optional<std::int64_t>>("search_page_start")) hit.pageIndex = static_cast<int>(*page);
        }
        hits.push_back(std::move(hit));
    }
    return hits;
}

// Item-level hits, scored here rather than in SQL (nothing when a stored vector is not one of the query's size:
// the caller then lets SQL score them, and fail as it does). The records of the generation are read without the items
// they belong to and scored exactly as the SQL scan scores them (the same cosine distance, the same language
// bonus, no score for a vector without length); only then are the items checked, best record first, until
// `limit` items have a record that passes. The first passing record of an item in (score, item id) order is its
// best passing record, so the hits, their order and their distances are the scan's.
// An item record of the generation with its score.
struct ScoredItemRecord {
    std::string itemID;
    std::int64_t contentVersion;
    double score;
};

// The hits from scored item records: best record first (ties by item id), the items checked against the plan's
// conditions until `limit` items have a record that passes.
std::vector<SemanticSearchResult> itemHitsFromScores(sqlite::Connection& connection, std::vector<ScoredItemRecord>& scored,
                                                     const SearchCondition& condition, int limit) {
    std::sort(scored.begin(), scored.end(), [](const ScoredItemRecord& a, const ScoredItemRecord& b) {
        if (a.score != b.score) return a.score < b.score;
        return a.itemID < b.itemID;
    });
    auto item = connection.prepare("SELECT " + qualifiedItemColumns("i") +
                                   " FROM items i WHERE i.id = ? AND i.content_version = ? AND i.trashed_at IS NULL"
                                   " AND i.item_embedding_stale = 0 AND " + condition.sql);
    const std::size_t wanted = static_cast<std::size_t>(std::max(limit, 1));
    std::vector<SemanticSearchResult> hits;
    std::set<std::string> taken;
    for (const auto& record : scored) {
        if (hits.size() == wanted) break;
        if (taken.contains(record.itemID)) continue;
        item.reset();
        int index = 1;
        item.bind(index++, record.itemID);
        item.bind(index++, record.contentVersion);
        bindValues(item, index, condition.arguments);
        if (!item.step()) continue;
        taken.insert(record.itemID);
        SemanticSearchResult hit;
        hit.item = VaultItem::fromRow(item.row());
        hit.distance = record.score;
        hit.matchKind = SemanticSearchResult::MatchKind::semantic;
        hit.matchedText = hit.item.name;
        hits.push_back(std::move(hit));
    }
    return hits;
}

double languageBonus(const std::optional<std::string>& recordLanguage, const std::string& language) {
    return recordLanguage == language ? 0.01 : 0.0;
}

std::optional<std::vector<SemanticSearchResult>> scoredItemHits(sqlite::Connection& connection,
                                                                const std::vector<float>& query,
                                                                const std::string& generationID,
                                                                const SearchCondition& condition, int limit) {
    struct Record {
        std::string itemID;
        std::int64_t contentVersion;
        std::optional<std::string> languageCode;
        sqlite::Blob blob;
    };
    std::vector<Record> records;
    {
        auto statement = connection.prepare(
            "SELECT item_id, content_version, source_language_code, embedding_blob FROM embedding_records"
            " WHERE generation_id = ? AND target_kind = 'item'");
        statement.bindAll(generationID);
        while (statement.step()) {
            const auto row = statement.row();
            records.push_back({row.get<std::string>(0), row.get<std::int64_t>(1),
                               row.get<std::optional<std::string>>(2), row.get<sqlite::Blob>(3)});
            if (records.back().blob.size() != query.size() * sizeof(float)) return std::nullopt;
        }
    }
    std::vector<const float*> rows;
    rows.reserve(records.size());
    for (const auto& record : records) rows.push_back(reinterpret_cast<const float*>(record.blob.data()));
    std::vector<float> distances(records.size());
    vector_distance::cosineMany(query.data(), rows.data(), rows.size(), query.size(), distances.data());

    const std::string language = VaultStore::summaryLanguageCode();
    std::vector<ScoredItemRecord> scored;
    scored.reserve(records.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        if (std::isnan(distances[k])) continue;
        scored.push_back({std::move(records[k].itemID), records[k].contentVersion,
                          static_cast<double>(distances[k]) - languageBonus(records[k].languageCode, language)});
    }
    return itemHitsFromScores(connection, scored, condition, limit);
}

// The same hits from a scan of the vector table that already holds every record's distance (the table keeps
// each record's vector under the record's id): the item records are read from their covering index, without
// their vectors. Nothing when an item record has no distance in the scan (a vector without length, or a table
// behind its records): the caller then scores the records' own vectors.
std::optional<std::vector<SemanticSearchResult>> itemHitsFromScan(sqlite::Connection& connection,
                                                                  const std::vector<vector_table_scan::ScoredRecord>& scan,
                                                                  const std::string& generationID,
                                                                  const SearchCondition& condition, int limit) {
    if (scan.empty()) return std::nullopt;
    // Distances by record id: a flat table over the ids' span (ids are handed out in order), else a map.
    std::int64_t lowest = scan.front().id, highest = scan.front().id;
    for (const auto& record : scan) {
        lowest = std::min(lowest, record.id);
        highest = std::max(highest, record.id);
    }
    const auto span = static_cast<std::uint64_t>(highest - lowest) + 1;
    std::vector<float> flat;
    std::unordered_map<std::int64_t, float> sparse;
    const bool useFlat = span <= 4 * static_cast<std::uint64_t>(scan.size()) + 1024;
    if (useFlat) {
        flat.assign(span, std::numeric_limits<float>::quiet_NaN());
        for (const auto& record : scan) flat[static_cast<std::size_t>(record.id - lowest)] = record.distance;
    } else {
        sparse.reserve(scan.size());
        for (const auto& record : scan) sparse.emplace(record.id, record.distance);
    }
    const auto distanceOf = [&](std::int64_t id) -> std::optional<float> {
        if (useFlat) {
            if (id < lowest || id > highest) return std::nullopt;
            const float distance = flat[static_cast<std::size_t>(id - lowest)];
            return std::isnan(distance) ? std::nullopt : std::optional<float>(distance);
        }
        const auto found = sparse.find(id);
        return found == sparse.end() ? std::nullopt : std::optional<float>(found->second);
    };
    const std::string language = VaultStore::summaryLanguageCode();
    std::vector<ScoredItemRecord> scored;
    auto statement = connection.prepare(
        "SELECT id, item_id, content_version, source_language_code FROM embedding_records"
        " INDEXED BY embedding_records_locale_idx WHERE target_kind = 'item' AND generation_id = ?");
    statement.bindAll(generationID);
    while (statement.step()) {
        const auto row = statement.row();
        const auto distance = distanceOf(row.get<std::int64_t>(0));
        if (!distance) return std::nullopt;
        scored.push_back({row.get<std::string>(1), row.get<std::int64_t>(2),
                          static_cast<double>(*distance) - languageBonus(row.get<std::optional<std::string>>(3), language)});
    }
    return itemHitsFromScores(connection, scored, condition, limit);
}

// The largest window the vector table answers in one KNN query.
constexpr int kMaximumNeighbours = 4096;
// Chunk records take no language bonus, so a chunk's score is the cosine distance the vector table reports for
// the same two vectors; the margin only absorbs rounding between the two computations.
constexpr double kRoundingMargin = 1e-5;

}  // namespace

std::vector<SemanticSearchResult> VaultStore::vectorSearchHits(sqlite::Connection& connection, std::string_view targetKind,
                                                               const sqlite::Blob& vector, const std::string& generationID,
                                                               const SearchCondition& condition, int limit) {
    // The nearest records of the generation come from the vector table (a scan of its storage, or its KNN query);
    // the exact scoring then runs over that window only. The window's answer is the scan's answer when it holds `limit` items whose scores
    // are all below the window's farthest distance: every record outside the window is at least that far, so it
    // can neither enter the list nor improve an item in it. A window that falls short is widened (the exact
    // scoring's cost, and the KNN query's, grow with the window, so the first one is small) and, past the largest
    // window, the records are scanned in full.
    // Item vectors are a small share of a generation's records (one per item beside many chunks), so their
    // nearest records rarely fill a window: they are always scanned.
    const int wanted = std::max(limit, 1);
    // The query as floats, when it is one of the model's vectors; other sizes are left to SQL.
    std::optional<std::vector<float>> query;
    if (vector.size() == embeddingDimensions * sizeof(float)) {
        query.emplace(embeddingDimensions);
        std::memcpy(query->data(), vector.data(), vector.size());
    }
    if (targetKind == "item" && query) {
        if (auto hits = scoredItemHits(connection, *query, generationID, condition, limit)) return std::move(*hits);
    }
    if (targetKind != "chunk" || wanted * 2 > kMaximumNeighbours)
        return runVectorSearch(connection, std::nullopt, targetKind, vector, generationID, condition, limit);
    // The nearest records come from scoring the generation's stored vectors here when their storage can be
    // read, and from the table's KNN query otherwise.
    std::optional<std::vector<vector_table_scan::ScoredRecord>> scored;
    if (query) scored = vector_table_scan::scorePartition(connection, generationID, *query);
    return chunkHitsInWindows(connection, scored, vector, generationID, condition, limit);
}

std::vector<SemanticSearchResult> VaultStore::chunkHitsInWindows(
    sqlite::Connection& connection, std::optional<std::vector<vector_table_scan::ScoredRecord>>& scored,
    const sqlite::Blob& vector, const std::string& generationID, const SearchCondition& condition, int limit) {
    const std::string_view targetKind = "chunk";
    const int wanted = std::max(limit, 1);
    // The windows stand for the records only while the vector table holds a row for every record of the
    // generation; a table behind its records (a row lost or never written) would silently drop hits, so the
    // records are then scanned in full.
    {
        auto records = connection.prepare("SELECT count(*) FROM embedding_records WHERE generation_id = ?");
        records.bindAll(generationID);
        const auto recordCount = records.step() ? records.row().get<std::int64_t>(0) : 0;
        std::int64_t mirrored = 0;
        if (scored) {
            mirrored = static_cast<std::int64_t>(scored->size());
        } else {
            auto rows = connection.prepare("SELECT count(*) FROM vec_embeddings WHERE generation_id = ?");
            rows.bindAll(generationID);
            mirrored = rows.step() ? rows.row().get<std::int64_t>(0) : 0;
        }
        if (mirrored != recordCount)
            return runVectorSearch(connection, std::nullopt, targetKind, vector, generationID, condition, limit);
    }
    std::size_t sorted = 0;
    for (int neighbours = std::max(wanted * 2, 64);;) {
        std::string ids = "[";
        int count = 0;
        double farthest = 0;
        const auto take = [&](std::int64_t id, std::optional<double> distance) {
            if (count++) ids += ",";
            ids += std::to_string(id);
            if (distance) farthest = std::max(farthest, *distance);
        };
        if (scored) {
            vector_table_scan::orderNearest(*scored, sorted, static_cast<std::size_t>(neighbours));
            sorted = std::min(scored->size(), static_cast<std::size_t>(neighbours));
            for (std::size_t k = 0; k < sorted; ++k) take((*scored)[k].id, (*scored)[k].distance);
        } else {
            auto knn = connection.prepare(
                "SELECT embedding_record_id, distance FROM vec_embeddings WHERE embedding MATCH ? AND k = ?"
                " AND generation_id = ? ORDER BY distance");
            knn.bindAll(vector, neighbours, generationID);
            while (knn.step())
                take(knn.row().get<std::int64_t>(0), knn.row().get<std::optional<double>>(1));
        }
        ids += "]";
        auto hits = runVectorSearch(connection, ids, targetKind, vector, generationID, condition, limit);
        // A window smaller than asked for is the whole generation.
        if (count < neighbours) return hits;
        const int found = static_cast<int>(hits.size());
        if (found == wanted && hits.back().distance < farthest - kRoundingMargin) return hits;
        if (neighbours >= kMaximumNeighbours) break;
        // The next window: enough records for the items still missing at the rate this one gave them (with a
        // fourfold minimum); when even the largest window would not do, scan at once.
        const double perItem = static_cast<double>(neighbours) / std::max(found, 1);
        const double next = std::max(4.0 * neighbours, 1.5 * perItem * wanted);
        if (next > 2.0 * kMaximumNeighbours) break;
        neighbours = static_cast<int>(std::min<double>(next, kMaximumNeighbours));
    }
    return runVectorSearch(connection, std::nullopt, targetKind, vector, generationID, condition, limit);
}

std::pair<std::vector<SemanticSearchResult>, std::vector<SemanticSearchResult>> VaultStore::semanticSearch(
    const std::vector<float>& queryVector, const std::optional<QueryPlanV1>& plan, int limit) {
    return isolated([&](VaultStore& store) { return store.semanticSearchUnlocked(queryVector, plan, limit); });
}

std::pair<std::vector<SemanticSearchResult>, std::vector<SemanticSearchResult>> VaultStore::semanticSearchUnlocked(
    const std::vector<float>& queryVector, const std::optional<QueryPlanV1>& plan, int limit) {
    if (queryVector.size() != embeddingDimensions) return {};
    // A zero or non-finite query has no cosine distance to anything: no hits.
    bool nonZero = false;
    for (float component : queryVector) {
        if (!std::isfinite(component)) return {};
        if (component != 0) nonZero = true;
    }
    if (!nonZero) return {};
    VaultStore& store = *this;
    {
        const auto condition = searchPlanConditionSQL(plan, "i");
        const auto blob = embeddingBlob(queryVector);
        // One scan of the vector table's storage scores the item and the chunk records alike; the item hits
        // take their distances from it instead of reading every item record's own vector.
        auto shared = store.database().read([&](sqlite::Connection& connection)
                                                -> std::optional<std::pair<std::vector<SemanticSearchResult>,
                                                                           std::vector<SemanticSearchResult>>> {
            if (std::max(limit, 1) * 2 > kMaximumNeighbours) return std::nullopt;
            index_support::useMappedReads(connection);
            const std::string generation = activeEmbeddingGenerationID(connection);
            auto scan = vector_table_scan::scorePartition(connection, generation, queryVector);
            if (!scan) return std::nullopt;
            auto items = itemHitsFromScan(connection, *scan, generation, condition, limit);
            if (!items) return std::nullopt;
            auto chunks = chunkHitsInWindows(connection, scan, blob, generation, condition, limit);
            return std::pair(std::move(*items), std::move(chunks));
        });
        if (shared) return std::move(*shared);
        // Item hits and chunk hits: two reads of one committed state that may run side by side.
        const auto hits = [&](std::string_view targetKind) {
            return [&, targetKind](sqlite::Connection& connection) {
                index_support::useMappedReads(connection);
                const std::string generation = activeEmbeddingGenerationID(connection);
                return vectorSearchHits(connection, targetKind, blob, generation, condition, limit);
            };
        };
        return store.database().readTogether(hits("item"), hits("chunk"));
    }
}

std::vector<VaultItem> VaultStore::searchByFilters(const std::optional<QueryPlanV1>& plan, int limit) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) {
            const auto condition = searchPlanConditionSQL(plan, "i");
            std::string order = "score.raw_score IS NULL ASC, score.raw_score DESC, i.id ASC";
            if (plan && plan->sort) {
                std::string column;
                switch (plan->sort->field) {
                    case QueryPlanV1::SortField::importance: column = "score.raw_score"; break;
                    case QueryPlanV1::SortField::createdAt: column = "i.file_created_at"; break;
                    case QueryPlanV1::SortField::modifiedAt: column = "i.file_modified_at"; break;
                    case QueryPlanV1::SortField::importedAt: column = "i.imported_at"; break;
                    case QueryPlanV1::SortField::sizeBytes: column = "i.size_bytes"; break;
                    case QueryPlanV1::SortField::name: column = "i.name COLLATE NOCASE"; break;
                }
                order = "(" + column + ") IS NULL ASC, " + column +
                        (plan->sort->direction == QueryPlanV1::Direction::asc ? " ASC" : " DESC") + ", i.id ASC";
            }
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
