/*
 * Turns the filters of a query plan into one SQL condition and the list of values bound to its
 * placeholders. searchPlanConditionSQL goes through the filters in a fixed order; a filter that is
 * set adds its clauses and their arguments, and the clauses are joined with AND at the end. The
 * date and importance helpers return text only, so binding the values for that text stays with the
 * caller. Placeholders are positional, so clauses and arguments must stay in the same order.
 */
#include "vault/index/SearchConditions.hpp"

#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

using Q = QueryPlanV1;

std::vector<std::string_view> dateColumns(Q::DateField field) {
    switch (field) {
        case Q::DateField::any: return {"file_created_at", "file_modified_at", "imported_at", "captured_at"};
        case Q::DateField::createdAt: return {"file_created_at"};
        case Q::DateField::modifiedAt: return {"file_modified_at"};
        case Q::DateField::importedAt: return {"imported_at"};
        case Q::DateField::capturedAt: return {"captured_at"};
    }
    return {};
}

// Start and end of a period in minutes after local midnight; an end of 240 with `wraps` means "from start or
// before 04:00".
struct Window {
    int start;
    int end;
    bool wraps;
};

// Periods may overlap: 07:00 is minute 420 and lies in both earlyMorning (300 to 480) and morning
// (360 to 660). The end is exclusive, so evening runs up to 23:59, minute 1439.
Window window(Q::DayPeriod period) {
    switch (period) {
        case Q::DayPeriod::dawn: return {0, 300, false};
        case Q::DayPeriod::earlyMorning: return {300, 480, false};
        case Q::DayPeriod::morning: return {360, 660, false};
        case Q::DayPeriod::forenoon: return {480, 720, false};
        case Q::DayPeriod::noon: return {660, 840, false};
        case Q::DayPeriod::afternoon: return {780, 1080, false};
        case Q::DayPeriod::dusk: return {1020, 1200, false};
        case Q::DayPeriod::evening: return {1080, 1440, false};
        case Q::DayPeriod::night: return {1200, 240, true};
        case Q::DayPeriod::lateNight: return {1320, 240, true};
        case Q::DayPeriod::daytime: return {360, 1080, false};
    }
    return {0, 1440, false};
}

// The document extensions for plans of version 1, kept apart from Q::extensions so that a change
// there leaves those plans matching the same files. Entries must be lower case, since they are
// compared with LOWER(file_extension).
std::vector<std::string> documentVersion1Extensions() {
    return {"md", "txt", "rtf", "doc", "docx", "pages", "xls", "xlsx", "numbers", "odt", "ods"};
}

}  // namespace

std::string escapedLikeText(std::string_view text) { return sqlite::escapeLikePattern(text, '\\'); }

std::string displayedImportanceSQL(std::string_view alias) {
    const std::string a(alias);
    // A raw score of 0.74 shows as 7. When the subquery finds no row the result is NULL, and
    // comparing NULL is never true, so such an item fails an importance filter whatever its
    // operator, even "less than".
    return "CAST(ROUND((SELECT sii.raw_score FROM item_importance sii WHERE sii.item_id = " + a +
           ".id AND NOT EXISTS (SELECT 1 FROM importance_dirty sid WHERE sid.item_id = " + a +
           ".id) AND EXISTS (SELECT 1 FROM importance_state sis WHERE sis.id = 1 AND sis.full_rebuild_required = 0))"
           " * 10) AS INTEGER)";
}

// The range part holds two placeholders, start then end, which the caller must bind for each call;
// the time-of-day part holds none. At least one part must apply, or the parentheses would be
// empty.
std::string dateColumnConditionSQL(std::string_view column, std::string_view alias,
                                   const std::optional<std::pair<std::int64_t, std::int64_t>>& range,
                                   const QueryPlanV1& plan) {
    const std::string col = std::string(alias) + "." + std::string(column);
    std::vector<std::string> parts;
    if (range) parts.push_back("(" + col + " >= ? AND " + col + " < ?)");
    if (plan.filters.timeOfDay) {
        // The columns hold milliseconds, while 'unixepoch' expects seconds. The result is the
        // minute of the local day: 14:35 gives 14 * 60 + 35 = 875, which falls in afternoon (780
        // to 1080).
        const std::string minute = "(CAST(strftime('%H', " + col + " / 1000.0, 'unixepoch', 'localtime') AS INTEGER) * 60"
                                   " + CAST(strftime('%M', " + col + " / 1000.0, 'unixepoch', 'localtime') AS INTEGER))";
        const auto w = window(plan.filters.timeOfDay->period);
        // A window across midnight needs OR, as no minute is both late and early: for lateNight,
        // 23:30 (1410) passes the first test and 03:00 (180) the second. The 240 is written out
        // here and w.end is not read, so a wrapping period with another end needs this branch
        // changed too.
        if (w.wraps)
            parts.push_back("(" + minute + " >= " + std::to_string(w.start) + " OR " + minute + " < 240)");
        else
            parts.push_back("(" + minute + " >= " + std::to_string(w.start) + " AND " + minute + " < " +
                            std::to_string(w.end) + ")");
    }
    std::string clause;
    for (const auto& part : parts) clause += (clause.empty() ? "" : " AND ") + part;
    return "(" + clause + ")";
}

SearchCondition searchPlanConditionSQL(const std::optional<QueryPlanV1>& plan, std::string_view alias) {
    SearchCondition result;
    if (!plan) return result;
    plan->validate();
    if (plan->status != Q::Status::ready) throw VaultStore::SearchPlanError();
    const std::string a(alias);
    const auto& f = plan->filters;
    std::vector<std::string> clauses;
    // Arguments go straight into the result, so each step must append its values in the order of
    // its question marks, and moving a step means moving its clause and values together.
    auto& args = result.arguments;

    if (f.fileKind) {  // 1
        std::vector<std::string> extensions;
        const auto& formats = Q::fileFormatExtensions();
        // A known file format narrows the kind to its own extensions and comes before the version
        // check, so it applies to version 1 plans as well.
        if (f.fileFormat && formats.contains(*f.fileFormat)) extensions = formats.find(*f.fileFormat)->second;
        else if (plan->version == 1 && *f.fileKind == Q::FileKind::document) extensions = documentVersion1Extensions();
        else extensions = Q::extensions(*f.fileKind);
        std::string marks;
        for (const auto& extension : extensions) {
            marks += marks.empty() ? "?" : ",?";
            args.emplace_back(extension);
        }
        clauses.push_back("LOWER(" + a + ".file_extension) IN (" + marks + ")");
    }
    if (f.date || f.timeOfDay) {  // 2
        // SQLite's 'localtime' uses the zone of this machine, so a time of day meant for another
        // zone would be tested against the wrong clock; the plan is refused instead.
        if (f.timeOfDay && f.timeOfDay->timeZoneID != currentTimeZoneIdentifier())
            throw Q::ValidationFailure(Q::ValidationError::invalidTimeOfDay);
        std::optional<std::pair<std::int64_t, std::int64_t>> range;
        if (f.date) {
            const auto from = parseInternetDateTime(f.date->fromInclusive);
            const auto to = parseInternetDateTime(f.date->toExclusive);
            if (!from || !to) throw Q::ValidationFailure(Q::ValidationError::invalidDate);
            range = std::make_pair(*from * 1000, *to * 1000);
        }
        // With both filters set, the date's field picks the columns. Range and time of day are
        // tested on the same column, so a creation date in range cannot combine with a
        // modification time in the period.
        const auto columns = dateColumns(f.date ? f.date->field : f.timeOfDay->field);
        std::string joined;
        for (auto column : columns) {
            joined += (joined.empty() ? "" : " OR ") + dateColumnConditionSQL(column, alias, range, *plan);
            // The range is bound again for each column: four columns take eight values.
            if (range) {
                args.emplace_back(range->first);
                args.emplace_back(range->second);
            }
        }
        clauses.push_back("(" + joined + ")");
    }
    if (f.tag) {  // 3
        std::string joined;
        for (const auto& id : f.tag->ids) {
            // Each tag gets its own EXISTS because one item_tags row carries one tag; matching all
            // tags within a single row could not succeed for two different ids.
            joined += std::string(joined.empty() ? "" : (f.tag->match == Q::TagMatch::all ? " AND " : " OR ")) +
                      "EXISTS (SELECT 1 FROM item_tags st WHERE st.item_id = " + a + ".id AND st.tag_id = ?)";
            args.emplace_back(id);
        }
        clauses.push_back("(" + joined + ")");
    }
    if (f.requiredText) {  // 4
        for (const auto& text : *f.requiredText) {
            clauses.push_back(
                "(" + a + ".name LIKE ? ESCAPE '\\' OR " + a + ".meaning LIKE ? ESCAPE '\\'"
                " OR EXISTS (SELECT 1 FROM item_tags rtt JOIN tags rt ON rt.id = rtt.tag_id WHERE rtt.item_id = " + a +
                ".id AND rt.name LIKE ? ESCAPE '\\')"
                " OR EXISTS (SELECT 1 FROM item_localized_properties rtp WHERE rtp.item_id = " + a +
                ".id AND rtp.content_version = " + a +
                ".content_version AND rtp.property_key IN ('automatic_summary', 'visual_description')"
                " AND rtp.value_text LIKE ? ESCAPE '\\')"
                " OR EXISTS (SELECT 1 FROM parsed_documents rtd WHERE rtd.item_id = " + a +
                ".id AND rtd.content_version = " + a + ".content_version AND rtd.plain_text LIKE ? ESCAPE '\\'))");
            const std::string pattern = "%" + escapedLikeText(text) + "%";
            // One pattern for each of the five LIKE placeholders above: name, meaning, tag name,
            // localized property and document text. A place added to or removed from the clause
            // must change this count.
            for (int i = 0; i < 5; ++i) args.emplace_back(pattern);
        }
    }
    if (f.folder) {  // 5
        clauses.push_back(a + ".managed_path LIKE ? ESCAPE '\\'");
        args.emplace_back(escapedLikeText(f.folder->managedPath) + "/%");
        if (!f.folder->includeDescendants) {
            // Keeps direct children only, by looking for a slash after the folder prefix. For
            // folder "a/b", "a/b/c.txt" leaves "c.txt" and passes, while "a/b/c/d.txt" leaves
            // "c/d.txt" and fails. The bound prefix is unescaped, since added backslashes would
            // make LENGTH too long.
            clauses.push_back("INSTR(SUBSTR(" + a + ".managed_path, LENGTH(?) + 1), '/') = 0");
            args.emplace_back(f.folder->managedPath + "/");
        }
    }
    if (f.filename) {  // 6
        clauses.push_back(a + ".name LIKE ? ESCAPE '\\'");
        const std::string escaped = escapedLikeText(f.filename->value);
        switch (f.filename->match) {
            case Q::NameMatch::contains: args.emplace_back("%" + escaped + "%"); break;
            case Q::NameMatch::prefix: args.emplace_back(escaped + "%"); break;
            case Q::NameMatch::exact: args.emplace_back(escaped); break;
        }
    }
    if (f.imageDimensions) {  // 7
        const auto& d = *f.imageDimensions;
        // Both sizes must be known even if only one minimum is given, so an item with a width but
        // no height is left out.
        clauses.push_back(a + ".pixel_width IS NOT NULL");
        clauses.push_back(a + ".pixel_height IS NOT NULL");
        if (d.minWidth) {
            clauses.push_back(a + ".pixel_width >= ?");
            args.emplace_back(*d.minWidth);
        }
        if (d.minHeight) {
            clauses.push_back(a + ".pixel_height >= ?");
            args.emplace_back(*d.minHeight);
        }
        if (d.orientation) {
            const char* op = *d.orientation == Q::ImageOrientation::landscape ? " > "
                             : *d.orientation == Q::ImageOrientation::portrait ? " < "
                                                                                : " = ";
            clauses.push_back(a + ".pixel_width" + op + a + ".pixel_height");
        }
    }
    // Either bound may be missing. From 1000 to 2000 takes a file of 1000 bytes but not one of
    // 2000.
    if (f.sizeBytes) {  // 8
        if (f.sizeBytes->fromInclusive) {
            clauses.push_back(a + ".size_bytes >= ?");
            args.emplace_back(*f.sizeBytes->fromInclusive);
        }
        if (f.sizeBytes->toExclusive) {
            clauses.push_back(a + ".size_bytes < ?");
            args.emplace_back(*f.sizeBytes->toExclusive);
        }
    }
    if (f.importanceDisplay) {  // 9
        const char* op = "=";
        switch (f.importanceDisplay->op) {
            case Q::Comparison::eq: op = "="; break;
            case Q::Comparison::gt: op = ">"; break;
            case Q::Comparison::gte: op = ">="; break;
            case Q::Comparison::lt: op = "<"; break;
            case Q::Comparison::lte: op = "<="; break;
        }
        clauses.push_back(displayedImportanceSQL(alias) + " " + op + " ?");
        args.emplace_back(f.importanceDisplay->value);
    }
    if (f.favorite) {  // 10
        clauses.push_back(a + ".favorite = ?");
        args.emplace_back(std::int64_t(*f.favorite ? 1 : 0));
    }
    if (!clauses.empty()) {
        result.sql.clear();
        // Joining without extra parentheses works because every clause that contains OR brings its
        // own. A plan with no filters keeps the default "1 = 1".
        for (const auto& clause : clauses) result.sql += (result.sql.empty() ? "" : " AND ") + clause;
    }
    return result;
}

}  // namespace tessaril
