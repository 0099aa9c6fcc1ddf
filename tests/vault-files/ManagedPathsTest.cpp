/*
 * Checks the rules on which the store's file handling rests: how managed paths map to disk
 * locations, how free names are found, how identity markers are stored, and how records are
 * sorted. The fixture tests work on a real inbox, because links, missing entries and extended
 * attributes decide the outcome there. The naming tests need only a temporary folder, and the
 * ordering tests mostly sort lists in memory. Sorting goes through stable_sort, so elements a
 * comparator holds equal must keep their input order, and several expectations depend on that.
 */
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/SettingsStore.hpp"
#include "tests/vault-files/VaultFilesFixture.hpp"
#include "vault/files/ManagedFileNaming.hpp"
#include "vault/files/ManagedPaths.hpp"
#include "vault/files/RecordOrderings.hpp"

using namespace tessaril;
using tessaril::test::VaultFilesTest;
namespace fs = std::filesystem;

namespace {

// True only for a StoreError of the invalidManagedPath case. A body that returns normally or
// throws another StoreError gives false, and an exception of any other type passes through and
// fails the test.
bool refusesPath(const std::function<void()>& body) {
    try {
        body();
    } catch (const VaultStore::StoreError& error) {
        return error.errorCase() == VaultStore::StoreError::Case::invalidManagedPath;
    }
    return false;
}

}  // namespace

TEST_F(VaultFilesTest, ManagedPathsConvertBothWaysAndRefuseEscapes) {
    // A dot-dot step that stays inside is folded away, so the result no longer mentions a.
    EXPECT_EQ(store->managedFileURL("inbox/a/../b.pdf"), store->filesURL() / "inbox/b.pdf");
    // One step up from the files folder is already outside.
    EXPECT_TRUE(refusesPath([&] { store->managedFileURL("../index.sqlite"); }));
    EXPECT_TRUE(refusesPath([&] { store->managedFileURL(""); }));
    EXPECT_TRUE(refusesPath([&] { store->managedFileURL("/etc/passwd"); }));
    EXPECT_EQ(store->managedPath(store->filesURL() / "inbox/a.pdf"), "inbox/a.pdf");
    // The files folder itself has no managed path; only what lies below it does.
    EXPECT_TRUE(refusesPath([&] { store->managedPath(store->filesURL()); }));
    // The name filesX merely begins like files: a plain text prefix would match, so the comparison
    // has to end at a whole component.
    EXPECT_TRUE(refusesPath([&] { store->managedPath(store->rootURL() / "filesX/inbox/a.pdf"); }));

    // NFD "Inbox/Café.PDF" and NFC "inbox/café.pdf" share one key, in composed form.
    EXPECT_EQ(pathKey("Inbox/Cafe\xCC\x81.PDF"), pathKey("inbox/caf\xC3\xA9.pdf"));
    // The equality above would also hold if both keys were decomposed; this fixes the bytes, lower
    // case with é as C3 A9.
    EXPECT_EQ(pathKey("Inbox/Cafe\xCC\x81.PDF"), "inbox/caf\xC3\xA9.pdf");
}

TEST_F(VaultFilesTest, DirectoryURLAcceptsOnlyRealFoldersInsideTheInbox) {
    fs::create_directories(inbox() / "docs");
    write(inbox() / "docs/file.txt", "x");
    fs::create_directories(sandbox / "outside");
    // Two links with different targets, one outside the inbox and one inside: as the last
    // component of a path both are refused.
    fs::create_symlink(sandbox / "outside", inbox() / "escape");
    fs::create_directory_symlink(inbox() / "docs", inbox() / "alias");
    fs::create_directories(inbox() / "docs/sub");

    EXPECT_EQ(store->directoryURL("inbox"), inbox());
    // A folder reached through a link inside the inbox is a folder; the link itself is not.
    EXPECT_EQ(store->directoryURL("inbox/alias/sub"), inbox() / "alias/sub");
    EXPECT_EQ(store->directoryURL("inbox/docs"), inbox() / "docs");
    // In turn: a longer name with the same beginning, another letter case, a step out of the
    // inbox, a link to outside, a link to inside, a plain file, and a missing entry.
    for (const char* path : {"inbox2", "Inbox", "inbox/../x", "inbox/escape", "inbox/alias", "inbox/docs/file.txt", "inbox/none"}) {
        EXPECT_TRUE(refusesPath([&] { store->directoryURL(path); })) << path;
    }
    // A folder replaced by a link to outside: stored paths below it are refused before any file work.
    EXPECT_TRUE(refusesPath([&] { store->containedFileURL("inbox/escape/secret.txt"); }));
    // A plain file is accepted here, though directoryURL refused the same path above.
    EXPECT_EQ(store->containedFileURL("inbox/docs/file.txt"), inbox() / "docs/file.txt");
}

TEST_F(VaultFilesTest, DayFoldersAndUntitledNoteNames) {
    std::tm parts{};
    // Years count from 1900 and months from 0: 124, 2 and 5 are 5 March 2024. Noon keeps the local
    // date away from midnight.
    parts.tm_year = 124;
    parts.tm_mon = 2;
    parts.tm_mday = 5;
    parts.tm_hour = 12;
    const auto date = std::chrono::system_clock::from_time_t(std::mktime(&parts));
    // Month and day are padded to two digits. The result is a location on disk, not a managed
    // path.
    EXPECT_EQ(store->ensureInboxDayDirectory(date), inbox() / "2024/03/05");
    EXPECT_TRUE(fs::is_directory(inbox() / "2024/03/05"));
    // A second call finds the folder in place and gives the same answer.
    EXPECT_EQ(store->ensureInboxDayDirectory(date), inbox() / "2024/03/05");

    // Only a name is returned. The test has to write the file itself before the next call moves
    // on.
    EXPECT_EQ(store->untitledNoteName(inbox()), inbox() / "Untitled Note.md");
    write(inbox() / "Untitled Note.md", "");
    // A folder blocks a name just as a file does. Numbering starts at 2, so with the plain name
    // and 2 taken the next is 3.
    fs::create_directory(inbox() / "Untitled Note 2.md");
    EXPECT_EQ(store->untitledNoteName(inbox()), inbox() / "Untitled Note 3.md");

    // The names follow the interface language chosen now.
    struct LanguageCase {
        const char* appLanguage;
        const char* first;
        const char* second;
    };
    for (const auto& c : std::vector<LanguageCase>{{"zh-Hans-CN", "未命名笔记.md", "未命名笔记 2.md"},
                                                  {"zh-Hant-TW", "未命名筆記.md", "未命名筆記 2.md"},
                                                  {"en-US", "Untitled Note.md", "Untitled Note 2.md"}}) {
        // The store stays the same while the setting changes, so the language must be read at each
        // call and not kept from construction.
        platform::SettingsStore::standard()->set("appLanguage", c.appLanguage);
        // A folder for each language starts out empty, so the first name is free again in each
        // round.
        const fs::path folder = inbox() / c.appLanguage;
        fs::create_directory(folder);
        EXPECT_EQ(store->untitledNoteName(folder), folder / c.first) << c.appLanguage;
        write(folder / c.first, "");
        EXPECT_EQ(store->untitledNoteName(folder), folder / c.second) << c.appLanguage;
    }
}

TEST_F(VaultFilesTest, IdentityMarkersRoundTripAndReportTheirState) {
    const fs::path file = inbox() / "a.txt";
    write(file, "a");
    // Returns 0 on success and -1 on failure, whereas the folder variant below returns a bool.
    EXPECT_EQ(writeItemIdentityMarker(file, "0b5c8e0e-3a51-4c65-9f0e-2f3b1b1c9d7e"), 0);
    EXPECT_EQ(readItemIdentityMarker(file), "0b5c8e0e-3a51-4c65-9f0e-2f3b1b1c9d7e");

    const std::string long200(200, 'x');
    ASSERT_EQ(::setxattr(file.c_str(), itemIdentityMarkerAttribute, long200.data(), long200.size(), 0), 0);
    EXPECT_EQ(readItemIdentityMarker(file), long200);
    // Longer than the first read's buffer: read whole all the same.
    std::string long1000;
    // A running alphabet instead of one repeated letter, so that a shifted or doubled part would
    // show as well as a short one.
    for (int i = 0; i < 1000; ++i) long1000 += static_cast<char>('a' + i % 26);
    ASSERT_EQ(::setxattr(file.c_str(), itemIdentityMarkerAttribute, long1000.data(), long1000.size(), 0), 0);
    EXPECT_EQ(readItemIdentityMarker(file), long1000);
    // Read back as stored: no trimming, no check of the form.
    ASSERT_EQ(::setxattr(file.c_str(), itemIdentityMarkerAttribute, " not an id\n", 11, 0), 0);
    // The eleven bytes include the leading space and the line break, and both come back.
    EXPECT_EQ(readItemIdentityMarker(file), " not an id\n");
    // Writing through a symbolic link marks the file it points to.
    const fs::path link = inbox() / "link.txt";
    fs::create_symlink(file, link);
    EXPECT_EQ(writeItemIdentityMarker(link, "0b5c8e0e-3a51-4c65-9f0e-2f3b1b1c9d7f"), 0);
    EXPECT_EQ(readItemIdentityMarker(file), "0b5c8e0e-3a51-4c65-9f0e-2f3b1b1c9d7f");
    EXPECT_TRUE(writeDirectoryIdentityMarker(link, "through-the-link"));
    // Item and folder markers live in separate attributes, so writing the folder marker leaves the
    // item's id alone.
    EXPECT_EQ(readItemIdentityMarker(file), "0b5c8e0e-3a51-4c65-9f0e-2f3b1b1c9d7f");
    char value[32] = {};
    // 16 is the length of "through-the-link", now found on the target file.
    EXPECT_EQ(::getxattr(file.c_str(), directoryIdentityMarkerAttribute, value, sizeof value), 16);
    fs::remove(link);

    const fs::path folder = inbox() / "f";
    fs::create_directory(folder);
    EXPECT_TRUE(writeDirectoryIdentityMarker(folder, std::string(127, 'd')));
    EXPECT_EQ(readDirectoryIdentityMarker(folder), std::string(127, 'd'));
    // The limit shows when reading: 127 bytes come back, while 128 bytes are written with success
    // and then read as no marker.
    EXPECT_TRUE(writeDirectoryIdentityMarker(folder, std::string(128, 'd')));
    EXPECT_EQ(readDirectoryIdentityMarker(folder), std::nullopt);

    // Bytes that are not valid UTF-8 read as no marker. A missing file gives the same answer, so a
    // caller cannot tell the two apart from the result.
    const std::string invalid = "\xff\xfe";
    ASSERT_EQ(::setxattr(file.c_str(), itemIdentityMarkerAttribute, invalid.data(), invalid.size(), 0), 0);
    EXPECT_EQ(readItemIdentityMarker(file), std::nullopt);
    EXPECT_EQ(readItemIdentityMarker(inbox() / "missing.txt"), std::nullopt);

    // A file system without user attributes (procfs answers ENOTSUP, 95).
    errno = 0;
    EXPECT_EQ(writeItemIdentityMarker("/proc/self/comm", "id"), -1);
    // errno still holds the reason after the call, which is how a caller can tell an unsupported
    // file system from other failures.
    EXPECT_EQ(errno, 95);
    EXPECT_EQ(writeItemIdentityMarkerState("/proc/self/comm", "id"), "unsupported");
    // A missing file is an ordinary failure; "unsupported" is the answer when the file system has
    // no user attributes.
    EXPECT_EQ(writeItemIdentityMarkerState(inbox() / "missing.txt", "id"), "failed");
    // The file still carries the invalid bytes set above, and they do not stop a new marker from
    // being written.
    EXPECT_EQ(writeItemIdentityMarkerState(file, "id"), "verified");
}

TEST_F(VaultFilesTest, FolderTreeCheckRefusesLinksAnywhereBelow) {
    fs::create_directories(inbox() / "tree/.hidden/deep");
    write(inbox() / "tree/a.txt", "a");
    EXPECT_NO_THROW(store->checkFolderTree(inbox() / "tree"));
    // A plain file passes as a tree of one entry.
    EXPECT_NO_THROW(store->checkFolderTree(inbox() / "tree/a.txt"));
    // The link sits three levels down and below a hidden folder, so neither depth nor a leading
    // full stop may end the walk.
    fs::create_symlink("/etc", inbox() / "tree/.hidden/deep/link");
    EXPECT_TRUE(refusesPath([&] { store->checkFolderTree(inbox() / "tree"); }));
    // The starting path itself is also checked for being a link.
    EXPECT_TRUE(refusesPath([&] { store->checkFolderTree(inbox() / "tree/.hidden/deep/link"); }));
}

TEST(ManagedFileNamingTest, FreeNamesAndSanitising) {
    test::TempDir folder;
    test::writeFile(folder / "Photo.jpg", "");
    // The match ignores letter case, the answer keeps the requested spelling, and the number goes
    // before the extension.
    EXPECT_EQ(ManagedFileNaming::availableURL("photo.JPG", folder.path(), false).filename(), "photo (1).JPG");
    test::writeFile(folder / "caf\xC3\xA9.txt", "");
    // Composed and decomposed spellings collide, yet the new name stays decomposed as it was asked
    // for.
    EXPECT_EQ(ManagedFileNaming::availableURL("cafe\xCC\x81.txt", folder.path(), false).filename(),
              "cafe\xCC\x81 (1).txt");
    // Nothing remains of these names after cleaning, so the fallback is used, for files and
    // folders alike.
    for (const char* name : {"   ", "....", "/:/"}) {
        EXPECT_EQ(ManagedFileNaming::availableURL(name, folder.path(), false).filename(), "Untitled") << name;
        EXPECT_EQ(ManagedFileNaming::availableURL(name, folder.path(), true).filename(), "Untitled") << name;
    }
    // For a folder the slash and the colon are dropped from the whole text, giving abc.png.
    EXPECT_EQ(ManagedFileNaming::availableURL("a/b:c.png", folder.path(), true).filename(), "abc.png");
    // For a file only the part after the last slash counts: b:c.png, then bc.png without the
    // colon.
    EXPECT_EQ(ManagedFileNaming::availableURL("a/b:c.png", folder.path(), false).filename(), "bc.png");
    // White space is trimmed before the leading full stop goes, and not again afterwards, so the
    // space behind the full stop stays.
    EXPECT_EQ(ManagedFileNaming::sanitizedComponent(". word", "F", 100), " word");
    // Control and format characters go wherever they stand; white space and line breaks only at the ends.
    const std::pair<const char*, const char*> cleaned[] = {
        {"a\tb\x7F" "c\xE2\x80\x8B" "d\xE2\x80\x8E", "abcd"},    // tab, delete, zero-width space, left-to-right mark
        {" \n\xE3\x80\x80name x\xE2\x80\xA8\r ", "name x"},       // ideographic space, line separator
        {"\xC2\x85.x\\y:z", "xyz"},                                 // next line, then a leading full stop
        {"", ""},
    };
    // The fallback is empty here, so a name cleaned down to nothing compares equal to the empty
    // string.
    for (const auto& [raw, expected] : cleaned)
        EXPECT_EQ(ManagedFileNaming::sanitizedComponent(raw, "", 100), expected) << raw;
    // A folder that cannot be listed takes the first name; the lookup sees hidden entries.
    EXPECT_EQ(ManagedFileNaming::availableURL("Photo.jpg", folder / "missing", false), folder / "missing" / "Photo.jpg");
    test::writeFile(folder / ".hidden", "");
    // The answer carries the spelling on disk, not the one asked for.
    EXPECT_EQ(ManagedFileNaming::existingEntry(".HIDDEN", folder.path()), folder / ".hidden");
    std::string twoByte;
    for (int i = 0; i < 300; ++i) twoByte += "\xC3\xA9";
    // 300 characters of two bytes are 600 bytes; the limit of 210 leaves 105 whole characters.
    EXPECT_EQ(ManagedFileNaming::sanitizedComponent(twoByte, "F", 210).size(), 210u);
    // The colons go, but a full stop at the end stays; only leading ones are removed.
    EXPECT_EQ(ManagedFileNaming::availableURL("a.::", folder.path(), false).filename(), "a.");
    test::writeFile(folder / "Name.png", "");
    test::writeFile(folder / "Name (1).png", "");
    EXPECT_EQ(ManagedFileNaming::availableURL("Name.png", folder.path(), false).filename(), "Name (2).png");
    // Copy names form a series of their own, with a space and a number: Name (1).png does not
    // count against Name 1.png.
    EXPECT_EQ(ManagedFileNaming::availableCopyURL("Name.png", folder.path(), false).filename(), "Name 1.png");
    // A reserved path blocks its file name even though it lies in another folder and no such file
    // is in this one.
    EXPECT_EQ(ManagedFileNaming::availableURL("Other.png", folder.path(), false, {"/elsewhere/Other.png"}).filename(),
              "Other (1).png");
    EXPECT_EQ(ManagedFileNaming::existingEntry("PHOTO.JPG", folder.path()), folder / "Photo.jpg");
    EXPECT_EQ(ManagedFileNaming::existingEntry("none", folder.path()), std::nullopt);
    // Here an unlistable folder is an error, while availableURL above falls back to the first
    // name.
    EXPECT_THROW(ManagedFileNaming::existingEntry("a", folder / "missing"), fs::filesystem_error);
}

TEST(ManagedFileNamingTest, ByteLimitsAndCompositionBothWays) {
    test::TempDir folder;
    std::string twoByte;
    for (int i = 0; i < 300; ++i) twoByte += "\xC3\xA9";
    // A file's base stops at 210 bytes, a folder's whole name at 230, an extension at 24; no character is split.
    EXPECT_EQ(ManagedFileNaming::availableURL(twoByte + ".txt", folder.path(), false).filename().string(),
              twoByte.substr(0, 210) + ".txt");
    // A folder name is not split into base and extension: 230 bytes are 115 characters of two
    // bytes.
    EXPECT_EQ(ManagedFileNaming::availableURL(twoByte, folder.path(), true).filename().string(), twoByte.substr(0, 230));
    const std::string longExtension(30, 'x');
    // Only the extension is cut, from 30 to 24 letters; the short base is untouched.
    EXPECT_EQ(ManagedFileNaming::availableURL("a." + longExtension, folder.path(), false).filename().string(),
              "a." + std::string(24, 'x'));
    // The third byte would be half of the second é, so the cut falls back to two bytes.
    EXPECT_EQ(ManagedFileNaming::sanitizedComponent("\xC3\xA9\xC3\xA9", "F", 3), "\xC3\xA9");
    // A single character of three bytes does not fit into two, and the empty remainder is replaced
    // by the fallback.
    EXPECT_EQ(ManagedFileNaming::sanitizedComponent("\xE4\xB8\xAD", "F", 2), "F");

    // An empty folder has no entry of any name.
    EXPECT_EQ(ManagedFileNaming::existingEntry("a", folder.path()), std::nullopt);
    // A decomposed entry on disk takes the composed spelling, and the lookup answers with the disk's spelling.
    test::writeFile(folder / "cafe\xCC\x81.txt", "");
    EXPECT_EQ(ManagedFileNaming::availableURL("caf\xC3\xA9.txt", folder.path(), false).filename(),
              "caf\xC3\xA9 (1).txt");
    // Letter case and composition differ at the same time, and the entry is still found.
    EXPECT_EQ(ManagedFileNaming::existingEntry("CAF\xC3\x89.TXT", folder.path()), folder / "cafe\xCC\x81.txt");
}

TEST(RecordOrderingsTest, NamedOrderingsFollowTheirRules) {
    std::vector<std::string> paths{"file10", "file2"};
    std::stable_sort(paths.begin(), paths.end(), orderings::pathsByLocalizedOrder);
    // Digits compare as numbers: 2 comes before 10, where plain text order would put file10 first.
    EXPECT_EQ(paths, (std::vector<std::string>{"file2", "file10"}));
    // File names compare by their last component; names the collation holds equal keep their input order.
    struct FileNameCase {
        std::vector<std::filesystem::path> listed;
        std::vector<std::filesystem::path> sorted;
    };
    // The first two rows hold the same four paths, with a.txt and A.txt in opposite order. Their
    // results differ in the same way, which shows that the comparator treats the pair as equal.
    for (const auto& c : std::vector<FileNameCase>{
             {{"/z/file10", "/a/file2", "/m/a.txt", "/m/A.txt"}, {"/m/a.txt", "/m/A.txt", "/a/file2", "/z/file10"}},
             {{"/m/A.txt", "/a/file2", "/m/a.txt", "/z/file10"}, {"/m/A.txt", "/m/a.txt", "/a/file2", "/z/file10"}},
             {{"/b/Report", "/a/report"}, {"/b/Report", "/a/report"}},
             {{"/x/only"}, {"/x/only"}},
             {{}, {}}}) {
        auto urls = c.listed;
        std::stable_sort(urls.begin(), urls.end(), orderings::urlsByFileName);
        EXPECT_EQ(urls, c.sorted);
    }

    // The lengths are 9, 8 and 7. Text order alone would put inbox/a/b before inbox/ab, because a
    // slash sorts before b. A parent is shorter than anything below it, so it comes first.
    paths = {"inbox/a/b", "inbox/ab", "inbox/a"};
    std::stable_sort(paths.begin(), paths.end(), orderings::pathsByLengthThenText);
    EXPECT_EQ(paths, (std::vector<std::string>{"inbox/a", "inbox/ab", "inbox/a/b"}));
    // The lengths tie, so the text decides, and e comes after a.
    EXPECT_FALSE(orderings::pathsByLengthThenText("e\xCC\x81xy", "abc"));  // three characters each

    std::vector<ManualBrowserEntry> entries{{ManualBrowserEntry::Kind::file, "d", "", 2.5, {}, 0},
                                            {ManualBrowserEntry::Kind::file, "c", "", std::nullopt, {}, 0},
                                            {ManualBrowserEntry::Kind::file, "b", "", 1.0, {}, 0},
                                            {ManualBrowserEntry::Kind::file, "a", "", std::nullopt, {}, 0}};
    std::stable_sort(entries.begin(), entries.end(), orderings::manualEntriesByOrder);
    std::string ids;
    for (const auto& entry : entries) ids += entry.id;
    // Entries with an order come first, 1.0 before 2.5; those without one follow by id, so a
    // precedes c although it was listed later.
    EXPECT_EQ(ids, "bdac");

    std::vector<orderings::FolderIDAndPath> folders{{"1", "inbox/b/c"}, {"2", "inbox/x"}, {"3", "inbox"}, {"4", "inbox/a"}};
    // Only the number of components counts, so a parent comes before its children. inbox/x and
    // inbox/a are equally deep and keep their input order.
    std::stable_sort(folders.begin(), folders.end(), orderings::foldersByDepth);
    EXPECT_EQ(folders[0].path, "inbox");
    EXPECT_EQ(folders[1].path, "inbox/x");
    EXPECT_EQ(folders[2].path, "inbox/a");
    EXPECT_EQ(folders[3].path, "inbox/b/c");

    std::vector<ExistingEntry> existing{{"1", true, "beta", {}}, {"2", true, "alpha", {}}, {"3", true, "Alpha", {}},
                                        {"5", false, "x", {}}, {"4", false, "y", 10}};
    std::stable_sort(existing.begin(), existing.end(), orderings::existingEntriesForManualOrder);
    // Alpha was listed after alpha and has the larger id, yet comes first: names equal but for
    // case are decided by their text, where capitals sort lower.
    EXPECT_EQ(existing[0].name, "Alpha");
    EXPECT_EQ(existing[1].name, "alpha");
    EXPECT_EQ(existing[2].name, "beta");
    // Folders precede files, and among the files the dated one precedes the undated one.
    EXPECT_EQ(existing[3].id, "4");

    FileBrowserQuery query;
    query.sortField = FileBrowserSortField::name;
    std::vector<std::string> browser{"inbox/Zeta", "inbox/x/alpha"};
    std::stable_sort(browser.begin(), browser.end(),
                     [&](const auto& a, const auto& b) { return orderings::browserFolderNameOrder(a, b, query); });
    // The last components alpha and Zeta are compared, not the folders they lie in.
    EXPECT_EQ(browser.front(), "inbox/x/alpha");
    query.sortDirection = BrowserSortDirection::descending;
    std::stable_sort(browser.begin(), browser.end(),
                     [&](const auto& a, const auto& b) { return orderings::browserFolderNameOrder(a, b, query); });
    EXPECT_EQ(browser.front(), "inbox/Zeta");
    // The query is still descending here. Names that differ only in case ignore the direction, so
    // Docs leads in either one.
    browser = {"inbox/docs", "inbox/Docs"};
    std::stable_sort(browser.begin(), browser.end(),
                     [&](const auto& a, const auto& b) { return orderings::browserFolderNameOrder(a, b, query); });
    EXPECT_EQ(browser.front(), "inbox/Docs");

    // Code-point order of the composed text: é (composed or not) comes after f, and its two forms are one name.
    const auto manifestEntry = [](std::string path) {
        BackupManifestEntry entry;
        entry.managedPath = std::move(path);
        return entry;
    };
    // f is U+0066 and é is U+00E9. Uncomposed, the accented name would start with e, U+0065, and
    // wrongly sort before f.
    const auto f = manifestEntry("inbox/f"), composed = manifestEntry("inbox/\xC3\xA9"),
               decomposed = manifestEntry("inbox/e\xCC\x81");
    for (const auto* accented : {&composed, &decomposed}) {
        EXPECT_TRUE(orderings::manifestEntriesByPath(f, *accented)) << accented->managedPath;
        EXPECT_FALSE(orderings::manifestEntriesByPath(*accented, f)) << accented->managedPath;
    }
    // Neither comes before the other, which is how a comparator says that two elements are equal.
    EXPECT_FALSE(orderings::manifestEntriesByPath(composed, decomposed));
    EXPECT_FALSE(orderings::manifestEntriesByPath(decomposed, composed));
    EXPECT_TRUE(orderings::urlsByPath("/vault/files/inbox/f", "/vault/files/inbox/e\xCC\x81"));

    std::vector<orderings::SemanticCandidate> candidates{{"b", 1, 0.5}, {"c", 1, 0.9}, {"a", 1, 0.5}};
    std::stable_sort(candidates.begin(), candidates.end(), orderings::semanticCandidatesByScore);
    ids.clear();
    for (const auto& candidate : candidates) ids += candidate.itemID;
    // The highest score leads; a and b tie at 0.5 and go by id, although b was listed first.
    EXPECT_EQ(ids, "cab");

    // Newest first; a file that is gone counts as the distant past.
    test::TempDir folder("record-orderings");
    const auto older = folder / "older.md", newer = folder / "newer.md", gone = folder / "gone.md";
    test::writeFile(older, "a");
    test::writeFile(newer, "b");
    // The times are set by hand, since two files written one right after the other could carry
    // nearly the same time. gone.md is never created.
    fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(2));
    fs::last_write_time(newer, fs::file_time_type::clock::now() - std::chrono::hours(1));
    std::vector<fs::path> snapshots{gone, older, newer};
    std::stable_sort(snapshots.begin(), snapshots.end(), orderings::urlsByNewestModification);
    EXPECT_EQ(snapshots, (std::vector<fs::path>{newer, older, gone}));
}

TEST(RecordOrderingsTest, TieBreaksKeptFoldersAndShortLists) {
    // Works for any list whose elements have an id, so one short string stands for a whole order.
    const auto idsOf = [](const auto& list) {
        std::string out;
        for (const auto& element : list) out += element.id;
        return out;
    };
    // Added time, with the id deciding equal times; the newest-first order is its exact reverse.
    const std::vector<ManualBrowserEntry> added{{ManualBrowserEntry::Kind::file, "b", "", {}, {}, 5},
                                                {ManualBrowserEntry::Kind::file, "c", "", {}, {}, 2},
                                                {ManualBrowserEntry::Kind::folder, "a", "", {}, {}, 5}};
    auto byAdded = added;
    std::stable_sort(byAdded.begin(), byAdded.end(), orderings::manualEntriesByAddedAt);
    // c was added at 2, a and b both at 5. The folder a gets no special place among the files.
    EXPECT_EQ(idsOf(byAdded), "cab");
    auto byNewest = added;
    std::stable_sort(byNewest.begin(), byNewest.end(), orderings::manualEntriesByNewestAdded);
    // Equal times are reversed too: b now comes before a.
    EXPECT_EQ(idsOf(byNewest), "bac");

    // Files: the later date first, undated files after every dated one and among themselves by id.
    std::vector<ExistingEntry> files{{"9", false, "n", {}}, {"3", false, "m", 10}, {"7", false, "o", {}},
                                     {"5", false, "p", 30}, {"1", false, "q", 10}, {"8", true, "folder", {}}};
    std::stable_sort(files.begin(), files.end(), orderings::existingEntriesForManualOrder);
    // The folder 8 leads, then 5 with date 30, then 1 and 3 with date 10 by id, and last the
    // undated 7 and 9 by id.
    EXPECT_EQ(idsOf(files), "851379");

    // A folder is kept when its marker names a recorded folder at the same path; a folder without a marker
    // sorts with the moved and new ones, by path.
    const std::map<std::string, std::string> recorded{{"k1", "inbox/z"}, {"k2", "inbox/old"}, {"k3", "inbox/y"}};
    std::vector<orderings::ScannedFolder> scanned{{"/f/inbox/a", "inbox/a", std::nullopt},
                                                  {"/f/inbox/z", "inbox/z", "k1"},
                                                  {"/f/inbox/moved", "inbox/moved", "k2"},
                                                  {"/f/inbox/y", "inbox/y", "k3"},
                                                  {"/f/inbox/b", "inbox/b", "unknown"}};
    // Sorts a fresh copy on each call, so both calls start from the same input and differ only in
    // the recorded folders.
    const auto sortScanned = [&](const std::map<std::string, std::string>& map) {
        auto list = scanned;
        std::stable_sort(list.begin(), list.end(),
                         [&](const auto& a, const auto& b) { return orderings::scannedFoldersKeptFirst(a, b, map); });
        std::vector<std::string> paths;
        for (const auto& folder : list) paths.push_back(folder.managedPath);
        return paths;
    };
    // k1 and k3 match their recorded paths, so y and z are kept and lead. k2 is recorded at
    // inbox/old, which makes inbox/moved a moved folder, and the marker of b is unknown.
    EXPECT_EQ(sortScanned(recorded), (std::vector<std::string>{"inbox/y", "inbox/z", "inbox/a", "inbox/b", "inbox/moved"}));
    // With nothing recorded no folder counts as kept, and path order alone remains.
    EXPECT_EQ(sortScanned({}), (std::vector<std::string>{"inbox/a", "inbox/b", "inbox/moved", "inbox/y", "inbox/z"}));

    // Folder names on a browser page: by last component for name ascending and for every other sort field,
    // reversed for name descending; names equal but for letter case go by whole path in both directions.
    struct BrowserCase {
        FileBrowserSortField field;
        BrowserSortDirection direction;
        std::vector<std::string> listed;
        std::vector<std::string> sorted;
    };
    using Field = FileBrowserSortField;
    using Direction = BrowserSortDirection;
    // The modifiedAt row is descending and still puts alpha before Zeta, because the direction
    // turns names round only when the sort field is the name. The last three rows repeat one pair
    // of names to show that Docs leads whatever the field or direction.
    for (const auto& c : std::vector<BrowserCase>{
             {Field::name, Direction::ascending, {"inbox/Zeta", "inbox/x/alpha"}, {"inbox/x/alpha", "inbox/Zeta"}},
             {Field::modifiedAt, Direction::descending, {"inbox/Zeta", "inbox/x/alpha"}, {"inbox/x/alpha", "inbox/Zeta"}},
             {Field::createdAt, Direction::ascending, {"inbox/Zeta", "inbox/x/alpha"}, {"inbox/x/alpha", "inbox/Zeta"}},
             {Field::name, Direction::descending, {"inbox/x/alpha", "inbox/Zeta"}, {"inbox/Zeta", "inbox/x/alpha"}},
             {Field::name, Direction::ascending, {"inbox/docs", "inbox/Docs"}, {"inbox/Docs", "inbox/docs"}},
             {Field::name, Direction::descending, {"inbox/docs", "inbox/Docs"}, {"inbox/Docs", "inbox/docs"}},
             {Field::size, Direction::descending, {"inbox/docs", "inbox/Docs"}, {"inbox/Docs", "inbox/docs"}}}) {
        FileBrowserQuery query;
        query.sortField = c.field;
        query.sortDirection = c.direction;
        auto list = c.listed;
        std::stable_sort(list.begin(), list.end(),
                         [&](const auto& a, const auto& b) { return orderings::browserFolderNameOrder(a, b, query); });
        // The message ends with the field and the direction as integers, one straight after the
        // other.
        EXPECT_EQ(list, c.sorted) << c.listed.front() << " " << static_cast<int>(c.field) << static_cast<int>(c.direction);
    }

    // Empty and one-element lists come back unchanged.
    std::vector<std::string> none, one{"inbox/only"};
    std::stable_sort(none.begin(), none.end(), orderings::pathsByLengthThenText);
    std::stable_sort(one.begin(), one.end(), orderings::pathsByLocalizedOrder);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(one, (std::vector<std::string>{"inbox/only"}));
}
