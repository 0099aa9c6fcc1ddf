// The Trash page's rules: countdown texts and their redraw schedule, the order of the entries, the count
// summary, the texts of a row and the persisted page state.

#include <gtest/gtest.h>

#include <cmath>

#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/trash/TrashThumbnails.hpp"
#include "ui/trash/TrashValues.hpp"

namespace tessaril {
namespace {

// Compares the page's text, ordering and state functions with fixed expectations, then checks
// which artwork a trash tile shows. Most expected texts go through filled() and the same
// localization keys, so a reworded translation breaks nothing while a changed key does. filled()
// asks for the current language on each call, so tests using it run on the TrashValues fixture,
// whose SetUp chooses the language first. The tile tests depend on no setting and use plain TEST.
std::string filled(const char* key, const std::vector<std::string>& arguments) {
    return L10n::fillPlaceholders(L10n::localizedString(key, L10n::currentLanguageCode()), arguments);
}

// The redraw moments the page's timer goes through from `start`: each next update, at most `limit` of them.
std::vector<double> trashRedrawMoments(double startSeconds, double purgeSeconds, std::size_t limit) {
    std::vector<double> moments;
    // Seeding with the start makes it the first moment even when no update follows, so a purge
    // time equal to the start gives just {start}.
    std::optional<double> moment = startSeconds;
    // The limit also ends the loop if nextUpdate stops advancing, so a broken schedule fails a
    // size check instead of hanging.
    while (moment && moments.size() < limit) {
        moments.push_back(*moment);
        moment = trash::nextUpdate(*moment, purgeSeconds);
    }
    return moments;
}

class TrashValues : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        // Set after the sandbox call so the value is meant for the temporary folder; the row tests
        // compare with texts looked up under "en" directly.
        platform::SettingsStore::standard()->set("appLanguage", "en");
    }
    // Members are destroyed in reverse order, so the folder outlives the environment object that
    // was pointed at it.
    test::TempDir root{"trash-values"};
    test::ScopedEnvironment environment;
};

VaultTrashEntry entry(std::string id, std::string name, std::int64_t trashedAt, bool folder = false) {
    VaultTrashEntry value;
    value.id = std::move(id);
    value.name = std::move(name);
    value.trashedAt = trashedAt;
    // Times are in milliseconds: 30 days × 86'400'000 = 2'592'000'000.
    value.purgeAfter = trashedAt + 2'592'000'000;
    value.isDirectory = folder;
    value.originalPath = "inbox/" + value.name;
    return value;
}

TEST_F(TrashValues, TheCountdownNamesTheLargestWholeUnit) {
    const double purge = 1'800'000'000.0;
    // Units round down, so 86'399.9 s is 23 hours and not a day, and 2 days 3 hours is just 2
    // days. The exception is the last second: 0.4 s still reads 1 second, because only zero or
    // less counts as expired.
    const std::vector<std::pair<double, std::string>> cases{
        {86'400, filled("trash.remaining.day.one", {"1"})},
        {86'399.9, filled("trash.remaining.hour.other", {"23"})},
        {2 * 86'400 + 3 * 3'600, filled("trash.remaining.day.other", {"2"})},
        {3'600, filled("trash.remaining.hour.one", {"1"})},
        {59.9, filled("trash.remaining.second.other", {"59"})},
        {60, filled("trash.remaining.minute.one", {"1"})},
        {0.4, filled("trash.remaining.second.one", {"1"})},
        {0, filled("trash.expired", {})},
        {-10, filled("trash.expired", {})},
    };
    // The purge time is passed in milliseconds but the current time in seconds, hence the factor
    // of 1000 on the first argument only.
    for (const auto& [remaining, expected] : cases)
        EXPECT_EQ(trash::remainingText(static_cast<std::int64_t>(purge * 1000), purge - remaining), expected) << remaining;
}

TEST_F(TrashValues, TheScheduleRedrawsExactlyWhenTheTextChanges) {
    const double start = 1'000.0;
    // Ninety seconds: the start, 30.01 s later (59 seconds left), then every second, then the purge moment.
    const auto ninety = trashRedrawMoments(start, start + 90, 1000);
    ASSERT_GE(ninety.size(), 3u);
    EXPECT_DOUBLE_EQ(ninety[0], start);
    // With exactly 60 s left the text still reads 1 minute. The redraw therefore lands 0.01 s past
    // the boundary, where 59.99 s rounds down to 59.
    EXPECT_NEAR(ninety[1], start + 30.01, 1e-9);
    // The last gap is left out because it is shorter: the ticks run from 30.01 to 89.01 s, which
    // is 60 moments, and the purge follows 0.99 s later. With the start and the purge moment that
    // makes 62.
    for (std::size_t index = 2; index + 1 < ninety.size(); ++index)
        EXPECT_NEAR(ninety[index] - ninety[index - 1], 1.0, 1e-6) << index;
    EXPECT_DOUBLE_EQ(ninety.back(), start + 90);
    EXPECT_EQ(ninety.size(), 62u);
    EXPECT_EQ(trash::nextUpdate(start + 90, start + 90), std::nullopt);
    // Two days and three hours: the text turns from 2 days to 1 day 3 h + 0.01 s later.
    const auto days = trashRedrawMoments(start, start + 2 * 86'400 + 3 * 3'600, 2);
    EXPECT_NEAR(days[1], start + 3 * 3'600 + 0.01, 1e-6);
    // A start at or after the purge moment is the only moment.
    EXPECT_EQ(trashRedrawMoments(start, start, 10), std::vector<double>{start});
    EXPECT_EQ(trashRedrawMoments(start + 5, start, 10), std::vector<double>{start + 5});
}

TEST_F(TrashValues, EntriesSortByFieldAndDirectionWithTheIdBreakingTies) {
    const std::vector<VaultTrashEntry> entries{entry("b", "Alpha", 30), entry("a", "alpha", 10), entry("c", "beta", 20),
                                               entry("d", "Émile", 20)};
    const auto ids = [](const std::vector<VaultTrashEntry>& sorted) {
        std::string joined;
        for (const auto& value : sorted) joined += value.id;
        return joined;
    };
    using trash::SortDirection;
    using trash::SortField;
    // Ties keep ascending ids in both directions: "c" and "d" share time 20 and stay in that order
    // here, although the times descend. Reversing an ascending result would give "bdca" instead.
    EXPECT_EQ(ids(trash::sortedEntries(entries, SortField::deletedAt, SortDirection::descending)), "bcda");
    EXPECT_EQ(ids(trash::sortedEntries(entries, SortField::deletedAt, SortDirection::ascending)), "acdb");
    // "Alpha" and "alpha" compare equal (ASCII folding only) and fall back to the id; "É" sorts after ASCII.
    EXPECT_EQ(ids(trash::sortedEntries(entries, SortField::name, SortDirection::ascending)), "abcd");
    // "a" still precedes "b" among the equal names. The input lists "b" first, so a stable sort
    // without the id rule would give "dcba".
    EXPECT_EQ(ids(trash::sortedEntries(entries, SortField::name, SortDirection::descending)), "dcab");
}

TEST_F(TrashValues, TheCountSummaryJoinsFilesFoldersAndTheSelection) {
    // Zero takes the plural key, as does every count but one.
    const auto files = [](int count) { return filled(count == 1 ? "trash.fileCount.one" : "trash.fileCount.other", {std::to_string(count)}); };
    const auto folders = [](int count) {
        return filled(count == 1 ? "trash.folderCount.one" : "trash.folderCount.other", {std::to_string(count)});
    };
    EXPECT_EQ(trash::countSummary({entry("a", "a.pdf", 1)}, {}), files(1));
    EXPECT_EQ(trash::countSummary({}, {}), files(0));
    // A total with folders names the files even when there are none, whereas the files-only total
    // above drops the folder part.
    EXPECT_EQ(trash::countSummary({entry("a", "A", 1, true), entry("b", "B", 2, true)}, {}),
              filled("trash.countSummary", {files(0), folders(2)}));
    std::vector<VaultTrashEntry> mixed{entry("1", "1.txt", 1), entry("2", "2.txt", 2), entry("3", "3.txt", 3),
                                       entry("f", "F", 4, true), entry("g", "G", 5, true)};
    // The join is applied twice: totals first, then that text with the selection. Both selected
    // ids are folders, and the selection part then omits the zero files that a total would show.
    EXPECT_EQ(trash::countSummary(mixed, {"f", "g"}),
              filled("trash.countSummary", {filled("trash.countSummary", {files(3), folders(2)}),
                                            filled("trash.selectedSummary", {folders(2)})}));
}

TEST_F(TrashValues, RowTextsNameTheKindAndTheFormerPlace) {
    EXPECT_EQ(trash::kindText(entry("a", "archive", 1)), L10n::localizedString("文件", "en"));
    // Only the part after the last dot counts, so "tar" is ignored.
    EXPECT_EQ(trash::kindText(entry("a", "report.tar.gz", 1)), "GZ");
    // Upper-casing reaches beyond ASCII here, unlike the folding used for sorting names.
    EXPECT_EQ(trash::kindText(entry("a", "r\u00e9sum\u00e9.\u00e9t\u00e9", 1)), "\u00c9T\u00c9");
    // A leading dot starts a hidden name, not an extension, so the generic file label is used.
    EXPECT_EQ(trash::kindText(entry("a", ".profile", 1)), L10n::localizedString("文件", "en"));
    EXPECT_EQ(trash::kindText(entry("a", "Scans", 1, true)), L10n::localizedString("文件夹", "en"));
    // Every "inbox/" is cut out, not just the leading one, and a slash is put in front. In the
    // last path below, "inb" and "ox/a.pdf" meet once the inner match is gone, and the "inbox/"
    // they form is kept.
    EXPECT_EQ(trash::formerPlace("inbox/scans/a.pdf"), "/scans/a.pdf");
    EXPECT_EQ(trash::formerPlace("inbox/x/inbox/y.pdf"), "/x/y.pdf");
    // One pass: what a removal joins together stays.
    EXPECT_EQ(trash::formerPlace("inbox/inbinbox/ox/a.pdf"), "/inbox/a.pdf");
    // Checks only that some text comes back, so this does not pin the date format.
    EXPECT_FALSE(trash::deletionDateText(1'700'000'000'000).empty());
}

TEST_F(TrashValues, ThePageStateReadsOnlyItsKnownValuesAndStoresItsChoices) {
    // Stored values match by exact case: "Name" is not "name", so the state starts from deletedAt.
    // It has to be stored before the state is constructed.
    platform::SettingsStore::standard()->set("trashSortField", "Name");
    trash::TrashPageState state;
    EXPECT_EQ(state.viewMode(), trash::ViewMode::grid);
    EXPECT_EQ(state.sortField(), trash::SortField::deletedAt);
    EXPECT_EQ(state.sortIdentity(), "deletedAt|descending");
    state.selectSortField(trash::SortField::name);
    EXPECT_EQ(state.sortIdentity(), "name|ascending");
    // Choosing the current field again flips its direction, while switching to name above started
    // ascending although the previous order was descending.
    state.selectSortField(trash::SortField::name);
    EXPECT_EQ(state.sortIdentity(), "name|descending");
    state.selectSortField(trash::SortField::deletedAt);
    EXPECT_EQ(state.sortIdentity(), "deletedAt|descending");
    state.setViewMode(trash::ViewMode::list);
    // A second state object can know of the list choice only through the store, since grid is the
    // starting mode.
    trash::TrashPageState reread;
    EXPECT_EQ(reread.viewMode(), trash::ViewMode::list);
    EXPECT_EQ(reread.sortIdentity(), "deletedAt|descending");
    EXPECT_EQ(platform::SettingsStore::standard()->string("trashViewMode"), "list");
}

TEST(TrashTileLooks, EachKindOfFileGetsTheGalleryArtworkOfItsKind) {
    using ui::browser::GalleryArtworkLook;
    struct Case {
        const char* name;
        bool picture;
        GalleryArtworkLook look;
    };
    // The flag says whether a picture is at hand. It changes the look of a PDF but not of music,
    // which keeps its own artwork either way.
    const std::vector<Case> cases = {
        {"report.pdf", false, GalleryArtworkLook::paperLoading},
        {"report.pdf", true, GalleryArtworkLook::paperPage},
        {"notes.MD", true, GalleryArtworkLook::paperPage},
        {"song.mp3", false, GalleryArtworkLook::music},
        {"song.mp3", true, GalleryArtworkLook::music},
        {"photo.JPG", true, GalleryArtworkLook::cappedPicture},
        {"clip.mp4", false, GalleryArtworkLook::systemIcon},
        {"sheet.xlsx", true, GalleryArtworkLook::paddedPicture},
        {"archive.zip", true, GalleryArtworkLook::paddedPicture},
        {"archive", false, GalleryArtworkLook::systemIcon},
    };
    for (const auto& c : cases) {
        VaultTrashEntry entry;
        entry.id = "t";
        entry.name = c.name;
        entry.thumbnailItemID = "item";
        const auto look = trash::TrashThumbnails::tileLook(entry, c.picture);
        EXPECT_EQ(look, c.look) << c.name << (c.picture ? " with picture" : "");
        EXPECT_EQ(trash::TrashThumbnails::tilePadding(look), look == GalleryArtworkLook::paddedPicture ? 8 : 0);
    }
}

// Whether an entry asks for a picture follows its kind whatever the case of its extension: audio tiles keep
// their own artwork, rows and every other kind load one, folders and entries without an item never do.
TEST(TrashTileLooks, PicturesAreAskedForByKindInAnyLetterCase) {
    struct Case {
        const char* name;
        bool gallery;
        bool loads;
    };
    const std::vector<Case> cases = {
        {"song.mp3", true, false},   {"SONG.MP3", true, false},   {"Voice.M4a", true, false},
        {"SONG.MP3", false, true},   {"PHOTO.JPG", true, true},   {"photo.jpg", true, true},
        {"REPORT.PDF", true, true},  {"ARCHIVE.ZIP", true, true}, {"README", true, true},
    };
    for (const auto& c : cases) {
        VaultTrashEntry entry;
        entry.id = "t";
        entry.name = c.name;
        entry.thumbnailItemID = "item";
        EXPECT_EQ(trash::TrashThumbnails::loadsPicture(entry, c.gallery), c.loads)
            << c.name << (c.gallery ? " as a tile" : " as a row");
        // Only the item is removed from the same entry, so a changed answer can have no other
        // cause.
        entry.thumbnailItemID.reset();
        EXPECT_FALSE(trash::TrashThumbnails::loadsPicture(entry, c.gallery)) << c.name << " without an item";
    }
}

}  // namespace
}  // namespace tessaril
