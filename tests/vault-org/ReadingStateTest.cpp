/*
 * Checks what the store remembers about reading: the PDF page, progress per document, the open
 * tabs and numeric preferences. Unusable input is dropped without an error, so most checks save
 * something invalid and then confirm that the earlier value, or no value, is still there. Progress
 * also depends on the item's current content version and on the item not being in the trash.
 */
#include "tests/vault-org/OrgFixture.hpp"

#include <cmath>
#include <limits>

namespace tessaril::test {
namespace {

using ReadingState = OrgFixture;

TEST_F(ReadingState, PDFPositionsKeepTheTimeOfTheLastPageChange) {
    addItem("a", "a.pdf");
    store->savePDFReadingPosition("a", 5);
    const auto first = value<std::int64_t>("SELECT updated_at FROM pdf_reading_positions WHERE item_id = 'a'");
    advance(500);
    // Saving the same page again leaves updated_at alone, even 500 later; only the move to page 6
    // stamps the new time.
    store->savePDFReadingPosition("a", 5);
    EXPECT_EQ(value<std::int64_t>("SELECT updated_at FROM pdf_reading_positions WHERE item_id = 'a'"), first);
    store->savePDFReadingPosition("a", 6);
    EXPECT_EQ(value<std::int64_t>("SELECT updated_at FROM pdf_reading_positions WHERE item_id = 'a'"), first + 500);
    // A negative page is ignored, so the reads below still give 6.
    store->savePDFReadingPosition("a", -1);
    trash("a");
    EXPECT_EQ(store->fetchPDFReadingPosition("a"), 6);  // still answers for a trashed item
    store->savePDFReadingPosition("a", 9);                // but saves nothing for it
    EXPECT_EQ(store->fetchPDFReadingPosition("a"), 6);
    EXPECT_EQ(store->fetchPDFReadingPosition("missing"), std::nullopt);
}

TEST_F(ReadingState, ProgressIsClampedAndFollowsTheContentVersion) {
    addItem("a", "a.epub");
    addItem("b", "b.epub");
    // The arguments after the ID are content version, page and page count. Pages count from zero,
    // so page 12 of 10 is clamped to 9.
    store->saveDocumentReadingProgress("a", 1, 12, 10);
    store->saveDocumentReadingProgress("b", 1, 0, 0);   // no pages: nothing
    store->saveDocumentReadingProgress("b", 2, 1, 3);   // not the current version: nothing
    EXPECT_EQ(store->fetchDocumentReadingProgressList(),
              (std::map<std::string, DocumentReadingProgress>{{"a", {1, 9, 10}}}));
    // Raising the content version hides the saved progress at once, since it belongs to version 1.
    write([](sqlite::Connection& c) { c.execute("UPDATE items SET content_version = 2 WHERE id = 'a'"); });
    EXPECT_TRUE(store->fetchDocumentReadingProgressList().empty());
    store->saveDocumentReadingProgress("a", 1, 2, 10);  // old version ignored
    store->saveDocumentReadingProgress("a", 2, 3, 10);
    EXPECT_EQ(store->fetchDocumentReadingProgressList().at("a"), (DocumentReadingProgress{2, 3, 10}));
    trash("a");
    EXPECT_TRUE(store->fetchDocumentReadingProgressList().empty());
    // The item is deleted by plain SQL, so the database itself has to take the progress row along.
    execute("DELETE FROM items WHERE id = 'a';");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM document_reading_progress"), 0);
}

TEST_F(ReadingState, TabSessionRoundTrip) {
    EXPECT_EQ(store->fetchDocumentTabSession(), std::nullopt);
    SavedDocumentTabSession session{{"a", "b"}, std::nullopt, "documents", "inbox/2026", std::string("report")};
    store->saveDocumentTabSession(session);
    const auto payload = value<std::string>("SELECT CAST(payload AS TEXT) FROM document_tab_session WHERE id = 1");
    // The exact text is pinned: the key order is fixed, slashes are escaped, and the unset
    // activeItemID is left out rather than written as null.
    EXPECT_EQ(payload, R"({"itemIDs":["a","b"],"page":"documents","directory":"inbox\/2026","searchQuery":"report"})");
    EXPECT_EQ(store->fetchDocumentTabSession(), session);
    session.activeItemID = "b";
    // Clearing a field that was saved before shows that the second save replaces the session
    // instead of merging into it.
    session.searchQuery.reset();
    store->saveDocumentTabSession(session);
    EXPECT_EQ(store->fetchDocumentTabSession(), session);
    // Here page is a number instead of text and itemIDs is missing. A damaged session must throw
    // rather than pass for an absent one.
    execute("UPDATE document_tab_session SET payload = CAST('{\"page\": 1}' AS BLOB);");
    EXPECT_THROW(store->fetchDocumentTabSession(), std::invalid_argument);
}

TEST_F(ReadingState, PreferencesNeverStoreNonFiniteValues) {
    store->setLocalPreference("pdf_reader_sidebar_width", 240.5);
    // Each bad value leaves the stored 240.5 in place, and a key that never had a value stays
    // unset.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()})
        store->setLocalPreference("pdf_reader_sidebar_width", bad);
    store->setLocalPreference("pdf_zoom_a", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(store->fetchLocalPreference("pdf_reader_sidebar_width"), 240.5);
    EXPECT_EQ(store->fetchLocalPreference("pdf_zoom_a"), std::nullopt);
    store->setLocalPreference("pdf_reader_sidebar_width", 300);
    EXPECT_EQ(store->fetchLocalPreference("pdf_reader_sidebar_width"), 300.0);
}

}  // namespace
}  // namespace tessaril::test
