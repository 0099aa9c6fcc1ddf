/*
 * Checks the rules behind the document tabs on plain values and small files, with no window, shell
 * or vault. Times are handed in as numbers, so decay and idleness are exact and nothing waits.
 * Most tests run a table of rows through one function, and each row starts from a fresh object, so
 * rows can be added or reordered freely. The cost estimates tested here are the kind of number
 * that the cache's eviction table weighs against its limit.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

#include <fstream>
#include <memory>

#include "app/documents/DocumentTabModel.hpp"
#include "app/shell/ShellValues.hpp"
#include "vault/organisation/OrganisationRecords.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;

// A score halves with every 600 seconds since it was last set, and each activation adds 1 to what
// is left.
TEST(DocumentTabCache, ScoresDecayByHalfEvery600Seconds) {
    DocumentTabCache cache;
    cache.activate("a", 1000);
    EXPECT_DOUBLE_EQ(cache.entries.at("a").score, 1);
    cache.activate("b", 1300);
    // Leaving a counts it as active until now.
    EXPECT_DOUBLE_EQ(cache.entries.at("a").lastActive, 1300);
    // 600 seconds after its first activation, a's score of 1 has halved to 0.5, and coming back
    // adds 1, which gives 1.5.
    cache.activate("a", 1600);
    EXPECT_DOUBLE_EQ(cache.entries.at("a").score, 1.5);
    EXPECT_EQ(cache.activeID, "a");

    struct Row {
        double score, scoredAt, now, expected;
    };
    // In the first row 1200 seconds are two halvings: 2 becomes 1, then 0.5.
    const Row rows[] = {
        {2, 0, 1200, 0.5},  // two half-lives
        {2, 0, 600, 1},
        {3, 500, 100, 3},   // a clock reading earlier than the scoring never grows the score
        {1, 0, 0, 1},
    };
    for (const auto& row : rows) {
        DocumentTabCache::Entry entry;
        entry.score = row.score;
        entry.scoredAt = row.scoredAt;
        EXPECT_DOUBLE_EQ(DocumentTabCache::decayedScore(entry, row.now), row.expected) << row.now;
    }
}

// Builds a cache entry for the table below. With scoredAt left at 0 all scores in a row decay by
// the same factor, so their order is that of the plain numbers given.
DocumentTabCache::Entry entry(double score, double lastActive, std::int64_t cost, double scoredAt = 0) {
    DocumentTabCache::Entry value;
    value.score = score;
    value.scoredAt = scoredAt;
    value.lastActive = lastActive;
    value.cost = cost;
    return value;
}

// Evictions are compared as a list, so the order in which tabs go is tested along with the choice.
TEST(DocumentTabCache, EvictionTable) {
    struct Row {
        const char* what;
        std::map<std::string, DocumentTabCache::Entry> entries;
        std::optional<std::string> active;
        // By default the number of tabs sets no limit, so a row that leaves it so tests cost,
        // force or idleness alone.
        std::int64_t capacity = INT64_MAX;
        // 512 MiB, as 512 x 1024 x 1024 = 536'870'912.
        std::int64_t costLimit = 536'870'912;
        bool force = false;
        std::set<std::string> protectedIDs;
        double now = 100;
        std::vector<std::string> evicted;
    };
    // One entry of this cost fits the usual limit, but two make 600'000'000 and do not. With
    // three, c goes first for its score of 2, the remaining 600'000'000 are still too much, so b
    // goes too and only the active a is left.
    const std::int64_t half = 300'000'000;
    // In the row of equal scores the limit is exactly two halves, and the active entry's cost of 1
    // tips it: after a goes, 600'000'001 remain, so m must follow, chosen before z by its id. In
    // the idle row nothing is over a limit, yet the entry last active 600 seconds ago goes despite
    // its score of 50, while the one with 0.1 stays because it was active just now.
    const std::vector<Row> rows = {
        {"within every limit nothing goes", {{"a", entry(1, 90, 10)}, {"b", entry(1, 95, 10)}}, "a", INT64_MAX,
         536'870'912, false, {}, 100, {}},
        {"force drops all but the active and the protected",
         {{"a", entry(1, 90, 10)}, {"b", entry(5, 95, 10)}, {"c", entry(1, 99, 10)}, {"d", entry(1, 80, 10)}}, "a",
         INT64_MAX, 536'870'912, true, {"c"}, 100, {"d", "b"}},
        {"over the cost limit the lowest score goes first, until it fits",
         {{"a", entry(1, 90, half)}, {"b", entry(3, 95, half)}, {"c", entry(2, 99, half)}}, "a", INT64_MAX,
         536'870'912, false, {}, 100, {"c", "b"}},
        {"equal scores: older lastActive first, then the smaller id",
         {{"z", entry(1, 50, half)}, {"m", entry(1, 50, half)}, {"a", entry(1, 10, half)}, {"act", entry(1, 99, 1)}},
         "act", INT64_MAX, 2 * half, false, {}, 100, {"a", "m"}},
        {"an idle candidate later in the order goes though fresher ones stay",
         {{"fresh", entry(0.1, 900, 1)}, {"idle", entry(50, 300, 1)}, {"act", entry(1, 1000, 1)}}, "act", INT64_MAX,
         536'870'912, false, {}, 900, {"idle"}},
        {"capacity 0 acts as 1", {{"a", entry(1, 90, 1)}, {"b", entry(2, 95, 1)}, {"c", entry(3, 96, 1)}}, "a", 0,
         536'870'912, false, {}, 100, {"b", "c"}},
        {"the active and protected stay even alone over the limit",
         {{"a", entry(1, 90, 600'000'000)}, {"p", entry(1, 95, 600'000'000)}}, "a", INT64_MAX, 536'870'912, true,
         {"p"}, 100, {}},
    };
    for (const auto& row : rows) {
        DocumentTabCache cache;
        cache.entries = row.entries;
        cache.activeID = row.active;
        cache.capacity = row.capacity;
        cache.costLimit = row.costLimit;
        // The call both returns the ids and removes them from the cache, so it can be made only
        // once per row.
        EXPECT_EQ(cache.evictions(row.force, row.protectedIDs, row.now), row.evicted) << row.what;
        for (const auto& id : row.evicted) EXPECT_FALSE(cache.entries.count(id)) << row.what;
        // Together with the line above this shows that exactly the listed entries went and no
        // others.
        EXPECT_EQ(cache.entries.size(), row.entries.size() - row.evicted.size()) << row.what;
    }
}

TEST(DocumentTabSessionModel, RemoveMoveAndFromItemIDs) {
    // A repeated id keeps its first place and is dropped afterwards.
    auto session = DocumentTabSession::fromItemIDs({"a", "b", "a", "c"});
    EXPECT_EQ(session.orderedItemIDs, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(session.recentItemIDs, session.orderedItemIDs);
    // Building from ids alone picks no active tab; that is left to the caller.
    EXPECT_FALSE(session.activeItemID);

    struct MoveRow {
        std::string item, target;
        bool after;
        std::vector<std::string> expected;
    };
    // The flag puts the item after the target instead of before it: c before a gives c, a, b.
    // Moving a tab onto itself, or naming an item or target that is not in the strip, changes
    // nothing.
    const MoveRow moves[] = {
        {"c", "a", false, {"c", "a", "b"}}, {"a", "c", true, {"b", "c", "a"}}, {"a", "a", false, {"a", "b", "c"}},
        {"x", "a", false, {"a", "b", "c"}}, {"a", "x", true, {"a", "b", "c"}},
    };
    for (const auto& row : moves) {
        auto moved = DocumentTabSession::fromItemIDs({"a", "b", "c"});
        moved.move(row.item, row.target, row.after);
        EXPECT_EQ(moved.orderedItemIDs, row.expected) << row.item << " " << row.target;
    }

    // The values are the strip order, the active tab and the recency list, whose last id is the
    // most recent. Without b that list reads c, a, so a becomes active.
    DocumentTabSession open{{"a", "b", "c"}, "b", {"c", "a", "b"}};
    EXPECT_EQ(open.remove("b"), "a");  // the most recent one left
    EXPECT_EQ(open.remove("c"), "a");  // another tab: the active one stays
    DocumentTabSession noRecency{{"a", "b"}, "a", {}};
    EXPECT_EQ(noRecency.remove("a"), "b");  // no recency: the last strip tab
    // With the last tab gone there is nothing to activate, so the result is empty.
    EXPECT_EQ(noRecency.remove("b"), std::nullopt);
    EXPECT_TRUE(noRecency.orderedItemIDs.empty());
}

TEST(DocumentTabResources, CostsFollowTheFirstRuleThatApplies) {
    test::TempDir root("tab-costs");
    // The size matters: the PDF rows below weigh three times these 10'000'000 bytes against the
    // page count.
    const auto pdfFile = root / "book.pdf";
    { std::ofstream(pdfFile) << std::string(10'000'000, 'x'); }
    const auto noteFile = root / "note.md";
    { std::ofstream(noteFile) << std::string(1000, 'n'); }

    // The fill function sets just the resource under test; the file at the url counts only where
    // no resource decides the cost.
    struct Row {
        const char* what;
        std::function<void(DocumentTabResources&)> fill;
        fs::path url;
        std::int64_t expected;
    };
    // Images cost 4 bytes a pixel: 4000 x 3000 x 4 = 48'000'000, whatever the PDF behind the url
    // weighs. Four billion squared times 4 would not fit 64 bits, hence the cap. A PDF costs the
    // larger of 3 x its size and 262'144 a page: 100 pages make 26'214'400, below 30'000'000,
    // while 200 make 52'428'800 and win.
    const std::vector<Row> rows = {
        {"a 4000 x 3000 image", [](auto& r) { r.image = ResidentImage{nullptr, 4000, 3000, 4000, 3000}; }, pdfFile,
         48'000'000},
        {"an image costs by its decoded size", [](auto& r) { r.image = ResidentImage{nullptr, 8000, 6000, 400, 300}; },
         pdfFile, 480'000},
        {"an image is capped at 2^62",
         [](auto& r) { r.image = ResidentImage{nullptr, 0, 0, 4'000'000'000, 4'000'000'000}; }, pdfFile,
         4'611'686'018'427'387'904},
        {"10 MB, 100 pages: 3 x size wins", [](auto& r) { r.pdf = ResidentPDF{nullptr, 100}; }, pdfFile, 30'000'000},
        {"10 MB, 200 pages: the pages win", [](auto& r) { r.pdf = ResidentPDF{nullptr, 200}; }, pdfFile, 52'428'800},
        {"a video player", [](auto& r) { r.videoPlayer = std::make_shared<int>(0); }, pdfFile, 16'777'216},
        {"an audio player", [](auto& r) { r.audioPlayback = std::make_shared<int>(0); }, pdfFile, 16'777'216},
        {"an empty editor",
         [](auto& r) { r.markdownEditor = ResidentMarkdownEditor{nullptr, [] { return std::optional<std::int64_t>(0); }}; },
         root / "missing.md", 262'144},
        {"a long editor text",
         [](auto& r) {
             // 128 for each unit of length: 10'000 x 128 = 1'280'000. The empty editor above shows
             // the floor of 262'144, charged even though its file is missing.
             r.markdownEditor = ResidentMarkdownEditor{nullptr, [] { return std::optional<std::int64_t>(10'000); }};
         },
         noteFile, 1'280'000},
        {"a note by its file size", [](auto&) {}, noteFile, 6000},
        {"a rendered note", [](auto& r) { r.renderedMarkdownLength = 1000; }, noteFile, 16'000},
        {"a missing file costs nothing", [](auto&) {}, root / "missing.bin", 0},
    };
    for (const auto& row : rows) {
        // Nothing is filled in at first, so a row without a fill is costed by its file alone: 1000
        // bytes of Markdown x 6 = 6000.
        DocumentTabResources resources(row.url);
        row.fill(resources);
        EXPECT_EQ(resources.estimatedCost(), row.expected) << row.what;
    }
}

TEST(DocumentFileSignature, SizeAndShortestModificationTime) {
    test::TempDir root("signature");
    const auto file = root / "a.txt";
    { std::ofstream(file) << "hello"; }
    // The time is written in its shortest form but with at least one decimal: 250'000'000
    // nanoseconds give .25, and whole seconds end in .0.
    struct Row {
        std::int64_t seconds;
        long nanoseconds;
        const char* expected;
    };
    const Row rows[] = {
        {1'700'000'000, 0, "5|1700000000.0"},
        {1'700'000'000, 250'000'000, "5|1700000000.25"},
        {12, 0, "5|12.0"},
    };
    for (const auto& row : rows) {
        // The call takes the access time first and the modification time second; both are set
        // alike.
        const timespec times[2] = {{row.seconds, row.nanoseconds}, {row.seconds, row.nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        EXPECT_EQ(documentFileSignature(file), row.expected);
    }
    // A missing file gives -1 for both parts instead of an error, so it can still be compared with
    // an earlier signature.
    EXPECT_EQ(documentFileSignature(root / "missing"), "-1|-1.0");
    // A changed file changes the signature.
    const auto before = documentFileSignature(file);
    { std::ofstream(file, std::ios::app) << "!"; }
    // The added character makes the size 6 instead of 5, so the signatures differ even where the
    // file times are coarse.
    EXPECT_NE(documentFileSignature(file), before);
}

// The stored session: the two optional keys may be missing, the three others may not; unknown keys are ignored.
TEST(SavedDocumentTabSessionForm, DecodesOnlyWithTheRequiredKeys) {
    using Id = std::optional<std::string>;
    struct Row {
        const char* json;
        std::optional<SavedDocumentTabSession> expected;  // none: decoding fails
    };
    // A null-free row shows that the active id need not be among the item ids, as an empty list
    // with "a" active is accepted. A value of the wrong type fails even for an optional key, and
    // so does JSON that is not an object.
    const Row rows[] = {
        {R"({"itemIDs":["a","b"],"page":"files","directory":"inbox"})",
         SavedDocumentTabSession{{"a", "b"}, std::nullopt, "files", "inbox", std::nullopt}},
        {R"({"itemIDs":[],"activeItemID":"a","page":"search","directory":"inbox\/x","searchQuery":"q","extra":1})",
         SavedDocumentTabSession{{}, Id("a"), "search", "inbox/x", Id("q")}},
        {R"({"itemIDs":["a"],"directory":"inbox"})", std::nullopt},
        {R"({"page":"files","directory":"inbox"})", std::nullopt},
        {R"({"itemIDs":["a"],"page":"files"})", std::nullopt},
        {R"({"itemIDs":["a"],"page":"files","directory":"inbox","activeItemID":7})", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    for (const auto& row : rows) {
        // Good rows are also encoded and decoded again, so the written form has to keep the
        // missing optional values missing.
        if (row.expected) {
            EXPECT_EQ(SavedDocumentTabSession::decodeJSON(row.json), *row.expected) << row.json;
            EXPECT_EQ(SavedDocumentTabSession::decodeJSON(row.expected->encodedJSON()), *row.expected) << row.json;
        } else {
            EXPECT_THROW(SavedDocumentTabSession::decodeJSON(row.json), std::invalid_argument) << row.json;
        }
    }
}

// Letter case does not matter, as "PDF" and "Key" show.
TEST(DocumentTabModel, PaginatedExtensions) {
    for (const char* yes : {"pdf", "PDF", "doc", "docx", "pages", "ppt", "pptx", "odp", "Key"})
        EXPECT_TRUE(isPaginatedExtension(yes)) << yes;
    // The whole extension has to match, so "pdfx" is refused although it begins with a known one,
    // and a file without an extension is not paginated.
    for (const char* no : {"", "md", "xlsx", "png", "pdfx"}) EXPECT_FALSE(isPaginatedExtension(no)) << no;
}

}  // namespace
}  // namespace tessaril
