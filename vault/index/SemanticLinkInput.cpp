/*
 * Two entry points build a SQL condition as text, differing only in the tables they search for
 * summaries and visual descriptions. Each hands its own clauses to a shared builder, which adds
 * the common tests and picks a branch by file extension. Nothing here runs SQL or keeps state.
 */
#include "vault/index/SemanticLinkInput.hpp"

namespace tessaril {
namespace {

// Yields quoted items ready for an IN list, such as 'jpg', 'jpeg', 'png'; the comma goes in only
// once the list has text.
std::string mediaExtensionList() {
    std::string list;
    for (auto extension : semanticLinkMediaExtensions) {
        if (!list.empty()) list += ", ";
        list += "'";
        list += extension;
        list += "'";
    }
    return list;
}

// The parts every form shares; `summaryClause` and `visualClause` differ between the forms.
std::string buildCondition(std::string_view alias, const std::string& summaryClause,
                           const std::string& visualClause) {
    const std::string a(alias);
    // The coalesce turns a NULL meaning into plain false, so the condition stays two-valued even
    // if negated.
    const std::string meaning = "trim(coalesce(" + a + ".meaning, '')) <> ''";
    // The subquery names slt, sle, slg, slp, sls and slv must differ from the caller's alias, or
    // they would hide the outer row.
    const std::string tags = "EXISTS (SELECT 1 FROM item_tags slt WHERE slt.item_id = " + a + ".id)";
    const std::string chunkVectors =
        "EXISTS (SELECT 1 FROM embedding_records sle JOIN embedding_generations slg ON slg.id = sle.generation_id"
        " AND slg.is_active = 1 WHERE sle.item_id = " + a + ".id AND sle.target_kind = 'chunk'"
        " AND sle.content_version = " + a + ".content_version)";

    std::string media = meaning + " OR " + tags;
    // An empty visual clause is skipped, since a trailing OR would break the SQL. The summary
    // clause has no such check and must not be empty.
    if (!visualClause.empty()) media += " OR " + visualClause;
    const std::string other = meaning + " OR " + tags + " OR " + summaryClause + " OR " + chunkVectors;
    // A NULL extension matches nothing in the list and falls to ELSE. The outer parentheses let
    // the caller combine the result with AND or NOT.
    return "(CASE WHEN lower(" + a + ".file_extension) IN (" + mediaExtensionList() + ") THEN (" + media +
           ") ELSE (" + other + ") END)";
}

// The key is placed between quotes unescaped, so pass only fixed names without a quote.
std::string localizedPropertyClause(const std::string& alias, std::string_view key) {
    return "EXISTS (SELECT 1 FROM item_localized_properties slp WHERE slp.item_id = " + alias +
           ".id AND slp.content_version = " + alias + ".content_version AND slp.property_key = '" +
           std::string(key) + "' AND trim(slp.value_text) <> '')";
}

}  // namespace

std::string semanticLinkInputSQL(std::string_view alias, bool includeVisual) {
    const std::string a(alias);
    return buildCondition(alias, localizedPropertyClause(a, "automatic_summary"),
                          includeVisual ? localizedPropertyClause(a, "visual_description") : std::string());
}

std::string legacySemanticLinkInputSQL(std::string_view alias, bool includeVisual) {
    const std::string a(alias);
    const std::string summary = "EXISTS (SELECT 1 FROM item_summaries sls WHERE sls.item_id = " + a +
                                ".id AND sls.content_version = " + a +
                                ".content_version AND trim(sls.summary_text) <> '')";
    const std::string visual = "EXISTS (SELECT 1 FROM visual_descriptions slv WHERE slv.item_id = " + a +
                               ".id AND slv.content_version = " + a +
                               ".content_version AND slv.status = 'ready'"
                               " AND slv.source_signature = slv.requested_signature"
                               " AND trim(coalesce(slv.description_text, '')) <> '')";
    return buildCondition(alias, summary, includeVisual ? visual : std::string());
}

}  // namespace tessaril
