/*
 * Drives the shell state object and the small value types around it through their public members,
 * then reads back what changed, often from tables whose rows start with a fresh shell. Published
 * properties are assigned like fields and read by call, and an assignment is announced by the
 * published signal carrying the property's name, which several tests count. The fixture redirects
 * the environment to a temporary directory and stores Chinese as the interface language before
 * each of its tests. Shells therefore have to be made after the settings they should pick up,
 * since some starting values are taken at construction.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QSignalSpy>

#include <filesystem>
#include <functional>
#include <limits>

#include "app/shell/AppShellState.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "localization/L10n.hpp"
#include "app/shell/PageRegistry.hpp"
#include "app/shell/ShellValues.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril {
namespace {

// Tests that use the settings store or depend on the interface language derive from this fixture.
// The plain TEST cases here check value types and need neither.
class ShellStateTest : public ::testing::Test {
protected:
    // The environment is redirected before the settings store is first asked for in a test, so
    // that the language is written with the sandbox in effect. The fixed language lets tests
    // compare texts with Chinese literals; tests that switch to another language write the same
    // key.
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    }
    // Members are destroyed in reverse order, so the environment object goes first, while the
    // directory it was pointed at still exists. Swapping the two declarations would also leave the
    // sandbox call without a constructed directory for a moment of teardown.
    test::TempDir root{"shell-state"};
    test::ScopedEnvironment environment;
};

// Two kinds of title key are checked side by side. The one from app_page is built from the raw
// value for all rows, while the descriptor carries its own: for files they are "sidebar.files" and
// "文件夹", and just for links do the two agree.
TEST(PageRegistryTest, DescriptorsAndRawValues) {
    struct Row {
        AppPageID page;
        const char* raw;
        const char* titleKey;
        const char* symbol;
        bool actions;
    };
    // The order of the rows matters, because the loop compares row n with entry n of allCases. A
    // new page needs a row at the same position here and a new number in the size check and the
    // loop bound.
    const Row rows[] = {
        {AppPageID::links, "links", "sidebar.links", "point.3.connected.trianglepath.dotted", true},
        {AppPageID::files, "files", "文件夹", "folder", true},
        {AppPageID::shares, "shares", "分享", "folder.badge.arrow.forward", true},
        {AppPageID::backup, "backup", "备份", "externaldrive.badge.icloud", true},
        {AppPageID::analytics, "analytics", "统计", "chart.pie", false},
        {AppPageID::trash, "trash", "回收站", "trash", false},
        {AppPageID::search, "search", "搜索结果", "magnifyingglass", true},
    };
    // An assertion instead of an expectation, since the loop below indexes allCases up to 6 and
    // must not run on a shorter list.
    ASSERT_EQ(app_page::allCases().size(), 7u);
    for (std::size_t index = 0; index < 7; ++index) {
        const auto& row = rows[index];
        EXPECT_EQ(app_page::allCases()[index], row.page);
        EXPECT_EQ(app_page::rawValue(row.page), row.raw);
        EXPECT_EQ(app_page::fromRawValue(row.raw), row.page);
        EXPECT_EQ(app_page::titleKey(row.page), std::string("sidebar.") + row.raw);
        const auto descriptor = PageDescriptor::descriptor(row.page);
        EXPECT_EQ(descriptor.titleKey, row.titleKey);
        EXPECT_EQ(descriptor.symbolName, row.symbol);
        EXPECT_EQ(descriptor.hasTopBarActions, row.actions) << row.raw;
        // Having top bar actions is not enough for this flag: shares, backup and search have
        // actions too, yet the flag is expected for links and files alone.
        EXPECT_EQ(descriptor.actionsTakeSearchExpansion,
                  row.page == AppPageID::links || row.page == AppPageID::files);
    }
    // Parsing takes the whole raw value and nothing near it: the empty text, a different capital,
    // a value one letter short and one with a letter too many all give no page.
    for (const char* bad : {"", "Files", "link", "searchs"}) EXPECT_FALSE(app_page::fromRawValue(bad)) << bad;
}

TEST(ShellValuesTest, RequestsPresentationsAndRecency) {
    // Two requests for the same item must differ in their identifier, so that asking again for an
    // item counts as a new request.
    const auto first = TagPickerRequest::make("item");
    const auto second = TagPickerRequest::make("item");
    EXPECT_NE(first.id, second.id);

    const auto error = WindowPresentation::error("A", "B");
    // The identifier is joined from both texts, and equality looks at both as well: "A" with "C"
    // is a different presentation from "A" with "B", although the first text is the same.
    EXPECT_EQ(error.id(), "error-A-B");
    EXPECT_EQ(error, WindowPresentation::error("A", "B"));
    EXPECT_NE(error, WindowPresentation::error("A", "C"));
    EXPECT_EQ(WindowPresentation::importUnavailable().id(), "import-unavailable");
    EXPECT_NE(error, WindowPresentation::importUnavailable());

    // Times are in milliseconds here; the week is 7 × 24 × 3600 × 1000 = 604,800,000 of them.
    const std::int64_t now = 1'800'000'000'000;
    const std::int64_t week = 604'800'000;
    VaultItem item;
    // The window includes its far edge: an import exactly one week old is still recent, and one
    // millisecond more makes it old.
    item.importedAt = now - week;
    EXPECT_TRUE(isRecent(item, now));
    item.importedAt = now - week - 1;
    EXPECT_FALSE(isRecent(item, now));
    // The import date is still a millisecond too old at this point, so the modification date alone
    // makes the item recent. One date inside the window is enough.
    item.fileModifiedAt = now - 5;
    EXPECT_TRUE(isRecent(item, now));
    // Taking the modification date away leaves an import outside the window and a creation date
    // 1000 ms ahead of now, and neither of them may count.
    item.fileModifiedAt.reset();
    item.fileCreatedAt = now + 1000;  // in the future: not recent by that time
    EXPECT_FALSE(isRecent(item, now));

    // Equality covers the kind of place as well as its text: the folder "inbox" and a document
    // with the id "inbox" are different destinations.
    EXPECT_EQ(NavigationDestination::forPage(AppPageID::files), NavigationDestination::forPage(AppPageID::files));
    EXPECT_NE(NavigationDestination::forFiles("inbox"), NavigationDestination::forDetail("inbox"));
}

// The sidebar's backup status, row by row from a working set-up.
TEST_F(ShellStateTest, BackupStatusNeedsEveryPartOfAWorkingSetUp) {
    struct Row {
        const char* label;
        // Spoils or alters one part of the working set-up, so a wrong status points at that part.
        // Published values are read as a copy, changed and assigned back whole, which is also what
        // makes the shell announce them.
        std::function<void(AppShellState&)> change;
        BackupSidebarStatus expected;
    };
    // Trouble with the target, its folder, a check or the last run gives error, while the three
    // rows about keys give needsSetup. A check that found 0 issues must stay apart from one that
    // found 2: having a count is not itself a problem.
    const std::vector<Row> rows{
        {"working", [](AppShellState&) {}, BackupSidebarStatus::working},
        {"target switched off", [](AppShellState& s) { auto t = *s.backupFolderTarget(); t.isEnabled = false; s.backupFolderTarget = t; },
         BackupSidebarStatus::error},
        {"target not reachable", [](AppShellState& s) { auto t = *s.backupFolderTarget(); t.status = BackupTargetStatus::inaccessible; s.backupFolderTarget = t; },
         BackupSidebarStatus::error},
        {"no folder", [](AppShellState& s) { s.backupFolderTargetURL = std::nullopt; }, BackupSidebarStatus::error},
        {"a check with issues", [](AppShellState& s) { s.backupDiagnosticIssueCount = 2; }, BackupSidebarStatus::error},
        {"a check without issues", [](AppShellState& s) { s.backupDiagnosticIssueCount = 0; }, BackupSidebarStatus::working},
        {"a last error with good keys", [](AppShellState& s) { s.backupLastError = std::string("failed"); }, BackupSidebarStatus::error},
        {"no key in memory", [](AppShellState& s) { s.holdsBackupKeyInMemory = false; }, BackupSidebarStatus::needsSetup},
        {"recovery key not saved", [](AppShellState& s) { s.isBackupRecoveryKeyBackedUp = false; }, BackupSidebarStatus::needsSetup},
        {"master key locked", [](AppShellState& s) { s.isBackupMasterKeyLocked = true; }, BackupSidebarStatus::needsSetup},
    };
    for (const auto& row : rows) {
        // A new shell for each row keeps one row's damage out of the next.
        AppShellState shell(nullptr, false);
        // A default record already counts as enabled and reachable, as the first row proves by
        // changing nothing and expecting working. The two key flags must be set as well, or the
        // rows would report needsSetup.
        shell.backupFolderTarget = BackupTargetRecord{};
        shell.backupFolderTargetURL = std::filesystem::path("/backup");
        shell.holdsBackupKeyInMemory = true;
        shell.isBackupRecoveryKeyBackedUp = true;
        row.change(shell);
        EXPECT_EQ(shell.backupSidebarStatus(), row.expected) << row.label;
    }
    // The labels are checked in English because the Chinese text is itself the lookup key; in
    // Chinese a label that was never translated would look right.
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    for (const auto status : {BackupSidebarStatus::unconfigured, BackupSidebarStatus::needsSetup,
                              BackupSidebarStatus::working, BackupSidebarStatus::error}) {
        // The enum value is used as the index, so these texts must stay in the numeric order of
        // the statuses: unconfigured, needsSetup, working, error.
        const char* keys[] = {"尚未配置备份", "备份需要完成设置", "备份正常工作", "备份异常，需要处理"};
        const char* key = keys[static_cast<int>(status)];
        EXPECT_EQ(backupSidebarStatusLabel(status), L10n::localizedString(key, "en")) << key;
        // Guards against a lookup that hands back its key: both sides of the comparison above
        // would then be equal and wrong together.
        EXPECT_NE(backupSidebarStatusLabel(status), key);
    }
}

// The settings sections: their raw values and titles in the interface language of the moment.
TEST_F(ShellStateTest, SettingsSectionTitlesFollowTheInterfaceLanguage) {
    struct Row {
        TessarilSettingsSection section;
        const char* raw;
        const char* key;
    };
    // The title key is not derived from the raw value: reading uses "reading.settings" and
    // aiAssistants uses "ai.settingsTitle". The rows follow the order of allCases, which the loop
    // compares by position.
    const Row rows[] = {{TessarilSettingsSection::general, "general", "General"},
                        {TessarilSettingsSection::link, "link", "Link"},
                        {TessarilSettingsSection::reading, "reading", "reading.settings"},
                        {TessarilSettingsSection::backup, "backup", "Backup"},
                        {TessarilSettingsSection::aiAssistants, "aiAssistants", "ai.settingsTitle"}};
    ASSERT_EQ(settings_section::allCases().size(), std::size(rows));
    for (std::size_t index = 0; index < std::size(rows); ++index) {
        const Row& row = rows[index];
        EXPECT_EQ(settings_section::allCases()[index], row.section) << row.raw;
        EXPECT_EQ(settings_section::rawValue(row.section), row.raw);
        EXPECT_EQ(settings_section::fromRawValue(row.raw), row.section);
        for (const char* language : {"en-US", "zh-Hans-CN", "zh-Hant-TW"}) {
            // The language changes between calls with nothing rebuilt, so the title has to be
            // looked up at each call; a title cached at the first one would fail for the second
            // language.
            platform::SettingsStore::standard()->set("appLanguage", language);
            EXPECT_EQ(settings_section::title(row.section), L10n::localizedString(row.key, L10n::currentLanguageCode()))
                << row.raw << " " << language;
        }
    }
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    // The loop compares two results of the same lookup, so one literal is needed to pin a real
    // text.
    EXPECT_EQ(settings_section::title(TessarilSettingsSection::general), "通用");
}

// Download progress, background activity, share reviews, the player mode and the page predicates.
TEST_F(ShellStateTest, DerivedStateFollowsEveryInputItNames) {
    AppShellState shell(nullptr, false);
    using Status = models::DownloadArtifactStatus;
    // Builds a snapshot from the three values that the progress sum depends on; the total is
    // optional because a download may not know its size yet.
    const auto snapshot = [](Status status, std::int64_t downloaded, std::optional<std::int64_t> total) {
        models::DownloadArtifactSnapshot s;
        s.status = status;
        s.downloadedBytes = downloaded;
        s.totalBytes = total;
        return s;
    };
    shell.dependencyDownloadSnapshots = {snapshot(Status::downloading, 50, std::nullopt)};
    EXPECT_FALSE(shell.activeDependencyDownloads());  // no known total
    // Downloaded bytes are held between 0 and the snapshot's total, and the failed one is left
    // out. That gives 50 + 200 + 0 = 250 of 100 + 200 + 100 = 400, or 0.625; counting the failed
    // one would give 250 of 1400.
    shell.dependencyDownloadSnapshots = {snapshot(Status::downloading, 50, 100), snapshot(Status::verifying, 500, 200),
                                         snapshot(Status::queued, -5, 100), snapshot(Status::failed, 0, 1000)};
    // The assertion protects the next line, which dereferences the optional result.
    ASSERT_TRUE(shell.activeDependencyDownloads());
    EXPECT_DOUBLE_EQ(*shell.activeDependencyDownloads(), 250.0 / 400.0);

    struct Activity {
        const char* label;
        std::function<void(AppShellState&)> set;
    };
    // One row for each source of activity, so that a source left out of hasBackgroundActivity is
    // named by its label. Running work is what is set here; work that merely waits is covered in
    // DerivedState.
    const std::vector<Activity> activities{
        {"a processing job", [](AppShellState& s) { s.activeProcessingJobCount = 1; }},
        {"a visual description", [](AppShellState& s) { VisualDescriptionProgress p; p.running = 1; s.visualDescriptionProgress = p; }},
        {"an index step", [](AppShellState& s) { SemanticIndexProgress p; p.running = 1; s.semanticIndexProgress = p; }},
        {"a link job", [](AppShellState& s) { SemanticLinkProgress p; p.running = 1; s.semanticLinkProgress = p; }},
        {"a folder size", [](AppShellState& s) { DirectorySizeProgress p; p.running = 1; s.directorySizeProgress = p; }},
        {"a backup task", [](AppShellState& s) { BackupTaskProgress p; p.running = 1; s.backupTaskProgress = p; }},
    };
    for (const auto& activity : activities) {
        // Checked idle before the change as well as busy after it; without the first check a shell
        // that always reports activity would pass.
        AppShellState idle(nullptr, false);
        EXPECT_FALSE(idle.hasBackgroundActivity()) << activity.label;
        activity.set(idle);
        EXPECT_TRUE(idle.hasBackgroundActivity()) << activity.label;
    }

    const std::int64_t now = 1'800'000'000'000;
    // Takes the expiry in milliseconds and wraps it in the time type the summary holds, so the
    // rows can be written relative to now.
    const auto package = [](const char* id, const char* state, std::int64_t expiresAt) {
        SharePackageSummary p;
        p.id = id;
        p.state = state;
        p.expiresAt = ShareTime(std::chrono::milliseconds(expiresAt));
        return p;
    };
    // A package counts when its state is "sharing" and its expiry lies ahead of now. Of the four
    // reviews below, the two of "live" remain; "expired" fails on time and "stopped" on state. The
    // package "none" has no entry in the review map and must add nothing.
    shell.sharePackages = {package("live", "sharing", now + 60'000), package("expired", "sharing", now - 1'000),
                           package("stopped", "stopped", now + 60'000), package("none", "sharing", now + 60'000)};
    shell.shareFileReviews = {{"live", {ShareFileReview{}, ShareFileReview{}}},
                              {"expired", {ShareFileReview{}}},
                              {"stopped", {ShareFileReview{}}}};
    EXPECT_EQ(shell.activeShareReviewCount(now), 2);

    // The player mode only for the open item, and active only for its video with a file.
    VaultItem video;
    video.id = "v";
    video.fileExtension = "mov";
    shell.setVideoPlayerMode(true, "v");
    EXPECT_FALSE(shell.videoPlayerModeItemID());  // nothing open
    shell.activeItem = video;
    // The request names an item other than the open one and is dropped, so a late call from a
    // document that was left cannot switch the mode on.
    shell.setVideoPlayerMode(true, "other");
    EXPECT_FALSE(shell.videoPlayerModeItemID());
    shell.setVideoPlayerMode(true, "v");
    EXPECT_EQ(shell.videoPlayerModeItemID(), std::optional<std::string>("v"));
    EXPECT_FALSE(shell.isVideoPlayerModeActive());  // no file yet
    shell.detailFileURL = std::filesystem::path("/vault/v.mov");
    EXPECT_TRUE(shell.isVideoPlayerModeActive());
    // The copy keeps the id "v", and the file and the mode are still set, so the extension is the
    // one thing that can make the mode inactive here.
    VaultItem audio = video;
    audio.fileExtension = "mp3";
    shell.activeItem = audio;
    EXPECT_FALSE(shell.isVideoPlayerModeActive());
    shell.activeItem = video;
    // Switching off needs the matching item too, which is why the video is made active again
    // first.
    shell.setVideoPlayerMode(false, "v");
    EXPECT_FALSE(shell.videoPlayerModeItemID());

    // The tab bar and the page content.
    shell.activeItem = std::nullopt;
    EXPECT_FALSE(shell.showsDocumentTabBar());
    // The search tab alone is enough to show the tab bar, with no document open.
    shell.isSearchTabOpen = true;
    EXPECT_TRUE(shell.showsDocumentTabBar());
    shell.selectedPage = AppPageID::files;
    EXPECT_TRUE(shell.isPageContentVisible(AppPageID::files));
    EXPECT_FALSE(shell.isPageContentVisible(AppPageID::links));
    // Page content shows for the selected page alone, and it already gives way while a document is
    // being opened, before there is an active item.
    shell.isOpeningDetailItem = true;
    EXPECT_FALSE(shell.isPageContentVisible(AppPageID::files));
    shell.isOpeningDetailItem = false;
    // An open note covers the page just as a document does, although activeItem is empty here.
    shell.activeNote = VaultItem{};
    EXPECT_FALSE(shell.isPageContentVisible(AppPageID::files));

    // The preview reset returns every preview value to its empty state.
    shell.previewImageReady = true;
    // Each value is moved away from its empty state first, or the reset would have nothing to
    // prove.
    shell.previewImageZoom = 2.0;
    shell.previewSpreadsheetReady = true;
    shell.previewSpreadsheetShowsOriginal = true;
    shell.previewImagePixelSize = {10, 20};
    shell.previewImageViewport = {30, 40};
    shell.previewImageDisplayScale = 2.0;
    shell.resetPreviewState();
    EXPECT_FALSE(shell.previewImageReady());
    EXPECT_FALSE(shell.previewImageZoom());
    EXPECT_FALSE(shell.previewSpreadsheetReady());
    EXPECT_FALSE(shell.previewSpreadsheetShowsOriginal());
    EXPECT_EQ(shell.previewImagePixelSize, (std::pair<double, double>{0, 0}));
    EXPECT_EQ(shell.previewImageViewport, (std::pair<double, double>{0, 0}));
    // The empty display scale is 1, not 0, because the fit zoom divides by it.
    EXPECT_EQ(shell.previewImageDisplayScale, 1.0);

    // Closing the settings closes every assistant sheet.
    shell.isSettingsPresented = true;
    shell.isDoubaoConfigurationPresented = true;
    shell.isWorkBuddyConfigurationPresented = true;
    shell.assistantConfigurationClient = assistant::AIClient::doubao;
    shell.isRelayHelpPresented = true;
    shell.isDocumentHelpPresented = true;
    // Assigning true again while the settings are open must leave the sheets alone; what closes
    // them is the assignment of false two lines down. The clearing hangs on the property itself,
    // not on a separate dismiss call.
    shell.isSettingsPresented = true;
    EXPECT_TRUE(shell.isWorkBuddyConfigurationPresented());
    shell.isSettingsPresented = false;
    EXPECT_FALSE(shell.isDoubaoConfigurationPresented());
    EXPECT_FALSE(shell.isWorkBuddyConfigurationPresented());
    EXPECT_FALSE(shell.assistantConfigurationClient());
    EXPECT_FALSE(shell.isRelayHelpPresented());
    EXPECT_FALSE(shell.isDocumentHelpPresented());
}

TEST(ShellValuesTest, ImportableItems) {
    test::TempDir folder("importable");
    test::writeFile(folder / "file.txt", "x");
    std::filesystem::create_directory(folder / "folder");
    // The link points at a folder that is importable in its own right, so a check that followed
    // links would accept it. The item is judged by what it is, not by where it leads.
    std::filesystem::create_directory_symlink(folder / "folder", folder / "link");
    EXPECT_TRUE(isImportableFileSystemItem(folder / "file.txt"));
    EXPECT_TRUE(isImportableFileSystemItem(folder / "folder"));
    EXPECT_FALSE(isImportableFileSystemItem(folder / "link"));
    EXPECT_FALSE(isImportableFileSystemItem(folder / "missing"));
}

TEST(ShellValuesTest, BulkTagToggleAndOpenWith) {
    // The tag has a count of 2 against 3, so it starts out partly set. The first toggle asks to
    // add it, the second to remove it, the third to add it again; it moves between the two sets
    // and is never in both.
    BulkTagAdjustment adjustment{3, {{"t", 2}}, {}, {}};
    adjustment.toggle("t");
    EXPECT_EQ(adjustment.adding, std::set<std::string>{"t"});
    adjustment.toggle("t");
    EXPECT_TRUE(adjustment.adding.empty());
    EXPECT_EQ(adjustment.removing, std::set<std::string>{"t"});
    adjustment.toggle("t");
    EXPECT_EQ(adjustment.adding, std::set<std::string>{"t"});
    EXPECT_TRUE(adjustment.removing.empty());

    // Five candidates shrink to two. The default application is dropped even when spelled
    // "/apps/./A.desktop", so paths are compared in a normalized form, and the second B goes as a
    // repeat. What is left keeps the order of its first appearance.
    FileOpenWithOptions options(std::filesystem::path("/apps/A.desktop"),
                                {"/apps/A.desktop", "/apps/B.desktop", "/apps/./A.desktop", "/apps/C.desktop",
                                 "/apps/B.desktop"});
    ASSERT_EQ(options.otherApplications.size(), 2u);
    EXPECT_EQ(options.otherApplications[0], "/apps/B.desktop");
    EXPECT_EQ(options.otherApplications[1], "/apps/C.desktop");
}

// A voice manager whose state each case sets; it records what the shell asks of it.
class ShellStateVoiceManager : public VoiceManagerSheet {
public:
    // The pending rename and the error start as true so that a dismissal which clears them can be
    // told from one that leaves them untouched.
    bool isSaving = false, closable = true, confirming = false, renamePending = true, hasError = true;
    int stops = 0;
    bool saving() const override { return isSaving; }
    bool mayClose() const override { return closable; }
    void stop() override { ++stops; }
    void setPendingRename(bool pending) override { renamePending = pending; }
    void clearError() override { hasError = false; }
    void setConfirmDiscard(bool confirm) override { confirming = confirm; }
};

TEST_F(ShellStateTest, DismissingTheVoiceManagerClosesAsksOrWaitsForTheSave) {
    struct Row {
        const char* name;
        bool saving, mayClose;
        bool presentedAfter, confirming;
        int stops;
        bool renamePending, hasError;
    };
    // A running save is looked at first: both saving rows stay open and call nothing, whatever
    // mayClose says. Without a save, a manager that may close is stopped, loses its rename and
    // error, and disappears; one that may not is asked to confirm and keeps everything else.
    const Row rows[] = {
        {"idle", false, true, false, false, 1, false, false},
        {"recording or renaming", false, false, true, true, 0, true, true},
        {"saving", true, true, true, false, 0, true, true},
        {"saving a draft", true, false, true, false, 0, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AppShellState shell;
        ShellStateVoiceManager manager;
        manager.isSaving = row.saving;
        manager.closable = row.mayClose;
        // The shell gets the address of a local object, so it borrows the manager and must not
        // delete it.
        shell.voiceManager = &manager;
        shell.isVoiceManagerPresented = true;
        shell.dismissVoiceManager();
        EXPECT_EQ(shell.isVoiceManagerPresented(), row.presentedAfter);
        EXPECT_EQ(manager.confirming, row.confirming);
        EXPECT_EQ(manager.stops, row.stops);
        EXPECT_EQ(manager.renamePending, row.renamePending);
        EXPECT_EQ(manager.hasError, row.hasError);
    }
}

TEST_F(ShellStateTest, TheCuePickerPausesAReadingThatPlaysBeforeItOpensOrCloses) {
    AppShellState shell;
    bool playing = false;
    int pauses = 0;
    std::vector<std::string> phasesAtPause;
    // The shell knows nothing of playback itself; it asks through the first callback and pauses
    // through the second, and both share the flag declared above.
    shell.isReadingAloudPlaying = [&] { return playing; };
    shell.pauseReadingAloud = [&] {
        ++pauses;
        // Notes the phase the shell still shows at the moment of the pause, which is how the order
        // of pausing and publishing becomes visible. An empty phase is written as "-".
        phasesAtPause.push_back(shell.readingCuePickerPhase().value_or("-"));
        playing = false;
    };
    shell.presentReadingCuePicker(speech::ReadingCuePhase::end);
    EXPECT_EQ(shell.readingCuePickerPhase(), std::optional<std::string>("end"));
    // With nothing playing the picker opens without a call to pause.
    EXPECT_EQ(pauses, 0);
    // The pause callback cleared the flag or it was never set, so each step that should pause has
    // to mark the reading as playing again first.
    playing = true;
    shell.presentReadingCuePicker(speech::ReadingCuePhase::start);
    EXPECT_EQ(shell.readingCuePickerPhase(), std::optional<std::string>("start"));
    playing = true;
    // No phase means closing the picker, and this pauses as well. At that moment the phase is
    // still "start", which gives the second entry in the list compared below.
    shell.presentReadingCuePicker(std::nullopt);
    EXPECT_FALSE(shell.readingCuePickerPhase());
    // Paused before each publication: the picker never opens over a reading that still plays.
    EXPECT_EQ(phasesAtPause, (std::vector<std::string>{"end", "start"}));
}

TEST_F(ShellStateTest, InitialValuesWithoutVault) {
    AppShellState shell(nullptr, false);
    EXPECT_EQ(shell.selectedPage(), AppPageID::links);
    EXPECT_EQ(shell.pageBeforeSearch, AppPageID::links);
    // The history is never empty at the start: it holds the links page at index 0, so there is
    // something to return to later but nowhere to go yet. The size is asserted because the next
    // line reads entry 0.
    ASSERT_EQ(shell.navigationHistory.size(), 1u);
    EXPECT_EQ(shell.navigationHistory[0], NavigationDestination::forPage(AppPageID::links));
    EXPECT_EQ(shell.navigationHistoryIndex, 0);
    EXPECT_FALSE(shell.canNavigateBack());
    EXPECT_FALSE(shell.canNavigateForward());
    EXPECT_EQ(shell.currentDirectory(), "inbox");
    EXPECT_EQ(shell.pdfReaderSidebarWidth(), 220);
    EXPECT_EQ(shell.pdfTextMarkupPreferences().highlightColor, PDFMarkupColor::blue);
    EXPECT_EQ(shell.pdfTextMarkupPreferences().underlineColor, PDFMarkupColor::black);
    EXPECT_TRUE(shell.isDocumentInspectorVisible());
    EXPECT_EQ(shell.settingsSection(), TessarilSettingsSection::general);
    // The Chinese text follows from the language stored by the fixture; the message is fetched in
    // the language in effect when the shell is made.
    EXPECT_EQ(shell.detailVisualDescription().message, "暂无视觉描述");
    EXPECT_EQ(shell.detailVisualDescription().phase, VisualDescriptionPhase::idle);
    EXPECT_FALSE(shell.store);
    EXPECT_FALSE(shell.modelScheduler);
    EXPECT_TRUE(shell.items().empty());
    EXPECT_FALSE(shell.startupSessionResolved());
    EXPECT_FALSE(shell.activePresentation());
}

// The rest of the starting values; the stored recent searches are taken exactly as stored, and the two texts
// come in the interface language in effect when the shell is made.
TEST_F(ShellStateTest, StartingValuesTakeTheStoredSearchesAndTheLanguageOfTheMoment) {
    auto settings = platform::SettingsStore::standard();
    nlohmann::json many = nlohmann::json::array();
    // Makes 35 entries: 18 times "report" at the even positions and 17 different texts at the odd
    // ones. Both a limit of thirty and a removal of repeats would change the list.
    for (int i = 0; i < 35; ++i) many.push_back(i % 2 == 0 ? "report" : "合同 " + std::to_string(i));
    struct Row {
        const char* label;
        std::optional<nlohmann::json> stored;
        std::vector<std::string> expected;
    };
    // The expected list is taken from the stored array itself, so it is compared entry by entry,
    // repeats included.
    std::vector<std::string> manyTexts;
    for (const auto& entry : many) manyTexts.push_back(entry.get<std::string>());
    // A stored value is taken whole or not at all. The last row holds a good text next to a number
    // and must give an empty list, not a list with just "report".
    const std::vector<Row> rows{
        {"missing", std::nullopt, {}},
        {"more than thirty, repeated", many, manyTexts},
        {"not an array", nlohmann::json("report"), {}},
        {"an array holding a number", nlohmann::json::array({"report", 3}), {}},
    };
    for (const auto& row : rows) {
        // The setting is written or removed before the shell is built, because the constructor is
        // what reads it. Each row also replaces what the previous one stored.
        if (row.stored) settings->set("recentSearches", *row.stored);
        else settings->remove("recentSearches");
        AppShellState shell(nullptr, false);
        EXPECT_EQ(searchFacet(shell).state().recentSearches, row.expected) << row.label;
    }

    settings->set("appLanguage", "en-US");
    AppShellState english(nullptr, false);
    EXPECT_EQ(searchFacet(english).state().searchProgressText, L10n::localizedString("正在搜索", "en"));
    EXPECT_NE(searchFacet(english).state().searchProgressText, "正在搜索");
    EXPECT_EQ(english.detailVisualDescription().message, L10n::localizedString("暂无视觉描述", "en"));
    EXPECT_NE(english.detailVisualDescription().message, "暂无视觉描述");
    // Changes the language under a living shell. Unlike the settings titles, this message is a
    // stored value and stays English.
    settings->set("appLanguage", "zh-Hans-CN");
    EXPECT_EQ(english.detailVisualDescription().message, L10n::localizedString("暂无视觉描述", "en"));  // looked up once

    EXPECT_EQ(english.pdfTextMarkupPreferences().strikeOutColor, PDFMarkupColor::black);
    EXPECT_EQ(english.pdfTextMarkupPreferences().underlineStyle, PDFUnderlineStyle::straight);
    EXPECT_EQ(english.previewImageDisplayScale, 1.0);
    EXPECT_EQ(english.relationshipGraphScale, 1.0);
    EXPECT_EQ(english.summaryModelInstallStage(), models::SummaryModelInstallStage::downloading);
    EXPECT_EQ(english.assistantConfigurationProfile(), assistant::AIProfile::relay);
    EXPECT_EQ(english.backupDiagnosticMode(), backup::BackupDiagnosticMode::quick);
}

TEST_F(ShellStateTest, PublishedPropertiesNotifyOnEveryAssignment) {
    AppShellState shell(nullptr, false);
    QSignalSpy spy(&shell, &AppShellState::published);
    shell.selectedPage = AppPageID::links;  // the same value still notifies
    shell.selectedPage = AppPageID::links;
    // Two assignments of an unchanged value give two signals, so listeners may not take a signal
    // as proof of a change. Where repeats must stay silent, the method that assigns has to compare
    // first, as the image geometry and sidebar width setters do.
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toString(), "selectedPage");
}

TEST_F(ShellStateTest, DirectoryChangesRecordFilesHistoryOnlyOnAFilesEntry) {
    AppShellState shell(nullptr, false);
    shell.currentDirectory = "inbox/a";  // Links page: nothing recorded
    EXPECT_EQ(shell.navigationHistory.size(), 1u);

    shell.selectedPage = AppPageID::files;
    // Selecting the page and recording the place add one entry between them; from here on the
    // current entry is a files place, which the directory changes below depend on.
    shell.recordNavigation(NavigationDestination::forFiles("inbox/a"));
    ASSERT_EQ(shell.navigationHistory.size(), 2u);
    EXPECT_TRUE(shell.canNavigateBack());

    shell.currentDirectory = "inbox/a";  // unchanged: nothing
    EXPECT_EQ(shell.navigationHistory.size(), 2u);
    // The one case that records by itself: the current entry is a files place, the directory
    // differs and no document is open. The three other changes in this test each miss one of these
    // conditions.
    shell.currentDirectory = "inbox/b";
    ASSERT_EQ(shell.navigationHistory.size(), 3u);
    EXPECT_EQ(shell.navigationHistory.back(), NavigationDestination::forFiles("inbox/b"));

    VaultItem open;
    open.id = "x";
    // The current history entry is still a files place, so the open document is what holds the
    // recording back.
    shell.activeItem = open;  // a document is open: nothing
    shell.currentDirectory = "inbox/c";
    EXPECT_EQ(shell.navigationHistory.size(), 3u);
}

// Clearing the search text on the search page with its tab closed returns to the page before the search, and
// steps the history back only from a search entry that is not the first.
TEST_F(ShellStateTest, ClearingTheSearchTextLeavesTheSearchPage) {
    using D = NavigationDestination;
    const struct {
        const char* name;
        std::vector<D> history;
        int index;
        int expectedIndex;
    } cases[] = {
        {"a search entry after another", {D::forPage(AppPageID::files), D::forPage(AppPageID::search)}, 1, 0},
        {"the search entry is the first", {D::forPage(AppPageID::search), D::forPage(AppPageID::files)}, 0, 0},
        {"the current entry is not search", {D::forPage(AppPageID::search), D::forPage(AppPageID::files)}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppShellState shell(nullptr, false);
        // History and index are set directly, which skips the recording rules and allows positions
        // that ordinary steps would not reach in this order.
        shell.navigationHistory = c.history;
        shell.navigationHistoryIndex = c.index;
        // Trash appears in none of the histories, so arriving there shows that the page comes from
        // pageBeforeSearch and not from the entry stepped back to.
        shell.pageBeforeSearch = AppPageID::trash;
        shell.selectedPage = AppPageID::search;
        shell.setGlobalSearchText("");
        EXPECT_EQ(shell.selectedPage.get(), AppPageID::trash);
        EXPECT_EQ(shell.navigationHistoryIndex, c.expectedIndex);
        // Stepping back moves the index alone. The search entry stays in the list, so it can still
        // be reached by going forward.
        EXPECT_EQ(shell.navigationHistory, c.history);
    }
}

TEST_F(ShellStateTest, HistoryKeepsTheNewestHundredAndDropsForwardEntries) {
    AppShellState shell(nullptr, false);
    // The starting entry and these 150 make 151, and the cap of 100 drops the oldest 51: the links
    // page and the ids 0 to 49. That leaves "50" in front and the index on the last place, 99; the
    // index has to be corrected together with the cut.
    for (int index = 0; index < 150; ++index) shell.recordNavigation(NavigationDestination::forDetail(std::to_string(index)));
    ASSERT_EQ(shell.navigationHistory.size(), 100u);
    EXPECT_EQ(shell.navigationHistory.front(), NavigationDestination::forDetail("50"));
    EXPECT_EQ(shell.navigationHistoryIndex, 99);
    shell.recordNavigation(NavigationDestination::forDetail("149"));  // equal to the current entry
    EXPECT_EQ(shell.navigationHistory.size(), 100u);
    // Recording from index 10 keeps the entries 0 to 10, drops the 89 after them and appends the
    // new one: 11 + 1 = 12.
    shell.navigationHistoryIndex = 10;
    shell.recordNavigation(NavigationDestination::forPage(AppPageID::trash));
    EXPECT_EQ(shell.navigationHistory.size(), 12u);
    EXPECT_FALSE(shell.canNavigateForward());
}

// The history edits that move no step: focusing the place the user is now, rewinding to an earlier equal
// entry, rewriting the current document entry, and cutting the detail back stack at a restored document.
TEST_F(ShellStateTest, HistoryFocusRewindRewriteAndBackStackCut) {
    using D = NavigationDestination;
    using History = std::vector<D>;
    const auto links = D::forPage(AppPageID::links), inbox = D::forFiles("inbox"), trash = D::forPage(AppPageID::trash);
    const auto a = D::forDetail("a"), b = D::forDetail("b");
    enum class Op { focus, rewind, rewrite };
    struct Row {
        const char* what;
        History history;
        int index;
        Op op;
        D destination;
        // Stands for a history step in progress. It blocks rewriting but not rewinding, as the
        // rows at the end of each group show.
        bool restoring;
        History expected;
        int expectedIndex;
    };
    // Focusing looks in both directions for the nearest equal entry: from index 2, "a" at 1 and at
    // 3 are equally far, and 1 wins. A new place is inserted after the current entry and keeps
    // those behind it, unlike recordNavigation. Rewinding looks at the current entry and
    // backwards, nearest first: from 4, trash at 2 is taken before trash at 0.
    const std::vector<Row> rows = {
        {"focusing the current entry", {links, inbox, links}, 2, Op::focus, links, false, {links, inbox, links}, 2},
        {"focusing an earlier entry", {links, inbox, links}, 2, Op::focus, inbox, false, {links, inbox, links}, 1},
        {"focusing the nearer of two, the earlier on a tie", {links, a, inbox, a}, 2, Op::focus, a, false,
         {links, a, inbox, a}, 1},
        {"focusing a new place inserts it after the current one", {links, a}, 0, Op::focus, b, false, {links, b, a}, 1},
        {"focusing a new place at the end", {links, a}, 1, Op::focus, b, false, {links, a, b}, 2},
        {"rewinding to a page twice before", {trash, links, trash, links, a}, 4, Op::rewind, trash, false,
         {trash, links, trash, links, a}, 2},
        {"rewinding to the current entry", {links, a}, 1, Op::rewind, a, false, {links, a}, 1},
        {"rewinding to a later entry does nothing", {links, a, trash}, 1, Op::rewind, trash, false, {links, a, trash},
         1},
        {"rewinding also while a step runs", {links, a, trash}, 2, Op::rewind, links, true, {links, a, trash}, 0},
        {"rewriting the current document", {links, a}, 1, Op::rewrite, b, false, {links, b}, 1},
        {"rewriting a page entry does nothing", {links, a}, 0, Op::rewrite, b, false, {links, a}, 0},
        {"rewriting while a step runs does nothing", {links, a}, 1, Op::rewrite, b, true, {links, a}, 1},
    };
    for (const auto& row : rows) {
        AppShellState shell(nullptr, false);
        shell.navigationHistory = row.history;
        shell.navigationHistoryIndex = row.index;
        shell.isRestoringNavigation = row.restoring;
        switch (row.op) {
        case Op::focus: shell.focusNavigationHistory(row.destination); break;
        case Op::rewind: shell.rewindNavigation(row.destination); break;
        // Rewriting takes the bare document id, so the destination's value is passed instead of
        // the destination; it changes the current entry in place and leaves the index alone.
        case Op::rewrite: shell.replaceCurrentDetailNavigation(row.destination.value); break;
        }
        EXPECT_EQ(shell.navigationHistory, row.expected) << row.what;
        EXPECT_EQ(shell.navigationHistoryIndex, row.expectedIndex) << row.what;
        // Availability is worked out again whenever the index was placed (a rewind that finds nothing places none).
        if (row.op == Op::focus || (row.op == Op::rewind && !row.restoring && row.expectedIndex != row.index)) {
            // Both flags follow from the index alone: at 1 of three entries back and forward are
            // possible, at 0 there is no way back, and at the last entry none forward.
            EXPECT_EQ(shell.canNavigateBack(), row.expectedIndex > 0) << row.what;
            EXPECT_EQ(shell.canNavigateForward(), row.expectedIndex + 1 < static_cast<int>(row.expected.size()))
                << row.what;
        }
    }

    // The back stack is cut at the last entry of the restored document; without one it stays.
    const auto entry = [](const char* id) { return DetailHistoryEntry{id, id, {}, std::nullopt}; };
    struct Cut {
        std::string itemID;
        std::vector<std::string> left;
    };
    // The entry found is removed along with those after it. In a, b, c, b, d the last "b" is at
    // position 3, so a, b, c remain; "a" is at 0, so nothing remains; an id that is absent leaves
    // all five.
    const Cut cuts[] = {{"b", {"a", "b", "c"}}, {"a", {}}, {"zz", {"a", "b", "c", "b", "d"}}};
    for (const auto& cut : cuts) {
        AppShellState shell(nullptr, false);
        shell.detailBackStack = std::vector<DetailHistoryEntry>{entry("a"), entry("b"), entry("c"), entry("b"), entry("d")};
        shell.trimDetailBackStack(cut.itemID);
        std::vector<std::string> left;
        for (const auto& kept : shell.detailBackStack()) left.push_back(kept.itemID);
        EXPECT_EQ(left, cut.left) << cut.itemID;
    }
}

TEST_F(ShellStateTest, SettingsOverlayAndAssistantSheets) {
    AppShellState shell(nullptr, false);
    // A sheet is marked as shown before the settings open, so that opening can be seen to leave it
    // and dismissing to close it.
    shell.isDoubaoConfigurationPresented = true;
    shell.assistantConfigurationClient = assistant::AIClient::doubao;
    // Reads the monotonic clock in seconds, on the scale of the shell's stored time. A change of
    // the wall clock does not move it, so it can neither shorten nor stretch the wait.
    const auto uptime = [] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    // The opening happens somewhere between the two readings, so the allowed time must lie between
    // before + 0.5 and after + 0.5. This needs no tolerance for a slow machine.
    const double before = uptime();
    shell.presentSettings(TessarilSettingsSection::reading);
    const double after = uptime();
    // A backdrop click counts only from half a second after the opening.
    EXPECT_GE(shell.settingsBackdropDismissAllowedAt, before + 0.5);
    EXPECT_LE(shell.settingsBackdropDismissAllowedAt, after + 0.5);
    EXPECT_TRUE(shell.isSettingsPresented());
    EXPECT_TRUE(shell.isDoubaoConfigurationPresented());  // opening leaves the sheets alone
    EXPECT_FALSE(shell.settingsBackdropMayDismiss());
    // Asking for another section while the settings are already open switches the section but does
    // not start the half second again.
    const double allowedAt = shell.settingsBackdropDismissAllowedAt;
    shell.presentSettings(TessarilSettingsSection::backup);
    EXPECT_EQ(shell.settingsSection(), TessarilSettingsSection::backup);
    EXPECT_EQ(shell.settingsBackdropDismissAllowedAt, allowedAt);
    shell.readingCuePickerPhase = std::string("start");
    shell.isSemanticLinkExclusionsPresented = true;
    // Dismissing has to clear the cue picker and the exclusions sheet too, which were opened on
    // top of the settings, or they would be left standing without them.
    shell.dismissSettings();
    EXPECT_FALSE(shell.isSettingsPresented());
    EXPECT_FALSE(shell.readingCuePickerPhase());
    EXPECT_FALSE(shell.isSemanticLinkExclusionsPresented());
    EXPECT_FALSE(shell.isDoubaoConfigurationPresented());
    EXPECT_FALSE(shell.assistantConfigurationClient());
}

TEST_F(ShellStateTest, DerivedState) {
    AppShellState shell(nullptr, false);
    struct Row {
        const char* extension;
        bool findable;
    };
    // Searching inside a document is offered for PDF and for plain text such as md and swift.
    // Office formats, images, sound and video have no search, docx and numbers included, although
    // they hold text.
    for (const Row& row : {Row{"pdf", true}, Row{"docx", false}, Row{"numbers", false}, Row{"md", true},
                           Row{"swift", true}, Row{"png", false}, Row{"mp3", false}, Row{"mov", false}}) {
        VaultItem item;
        item.id = "i";
        item.fileExtension = row.extension;
        shell.activeItem = item;
        EXPECT_EQ(shell.canFindInDocument(), row.findable) << row.extension;
    }
    shell.activeItem = std::nullopt;
    EXPECT_FALSE(shell.canFindInDocument());
    // There is no active item now, so the note by itself makes the search available.
    shell.activeNote = VaultItem{};
    EXPECT_TRUE(shell.canFindInDocument());

    EXPECT_EQ(shell.backupSidebarStatus(), BackupSidebarStatus::unconfigured);
    // A vault summary with nothing else set up is enough to move the status from unconfigured to
    // needsSetup. The steps that follow build on one shell and add what is still lacking.
    shell.vaultSummary = VaultSummary{1, 10};
    EXPECT_EQ(shell.backupSidebarStatus(), BackupSidebarStatus::needsSetup);
    BackupTargetRecord target;
    shell.backupFolderTarget = target;
    shell.backupFolderTargetURL = std::filesystem::path("/backup");
    shell.holdsBackupKeyInMemory = true;
    shell.isBackupRecoveryKeyBackedUp = true;
    EXPECT_EQ(shell.backupSidebarStatus(), BackupSidebarStatus::working);
    shell.backupLastError = std::string("failed");
    EXPECT_EQ(shell.backupSidebarStatus(), BackupSidebarStatus::error);

    models::DownloadArtifactSnapshot snapshot;
    snapshot.status = models::DownloadArtifactStatus::downloading;
    snapshot.downloadedBytes = 100;
    // All bytes are there but the download has not finished, so the share is capped at 0.99 and
    // does not claim to be complete.
    snapshot.totalBytes = 100;
    shell.dependencyDownloadSnapshots = {snapshot};
    EXPECT_EQ(shell.activeDependencyDownloads(), 0.99);
    // A paused download is not active, so the result is empty and not 0.
    snapshot.status = models::DownloadArtifactStatus::paused;
    shell.dependencyDownloadSnapshots = {snapshot};
    EXPECT_FALSE(shell.activeDependencyDownloads());

    SummaryQueueProgress progress;
    // Five waiting jobs are no activity; it takes a running one. The changed progress has to be
    // assigned again, as the shell is given a new value each time.
    progress.pending = 5;
    shell.summaryQueueProgress = progress;
    EXPECT_FALSE(shell.hasBackgroundActivity());
    progress.running = 1;
    shell.summaryQueueProgress = progress;
    EXPECT_TRUE(shell.hasBackgroundActivity());
}

// The extension is in capitals on purpose of the checks that use it: the PDF rules have to ignore
// case. The kind "file" matters as well, since markup requests refuse an item of another kind.
VaultItem pdfItem(const std::string& id) {
    VaultItem item;
    item.id = id;
    item.itemKind = "file";
    item.fileExtension = "PDF";
    return item;
}

TEST_F(ShellStateTest, APDFPageScrolledToIsCurrentAtOnceAndRecordedOnlyWhenAsked) {
    AppShellState shell(nullptr, false);
    shell.activeItem = pdfItem("a");
    shell.detailPDFPageCount = 5;
    // With false as the last argument the page becomes the current one but leaves no reading
    // progress, as for a page that was merely scrolled past.
    shell.setDetailPDFPageIndex("a", 3, false);
    EXPECT_EQ(shell.detailPDFPageIndex(), 3);
    EXPECT_EQ(shell.readingProgress().count("a"), 0u);  // not recorded as read
    // Neither a report for another item nor a negative page may move the current page from 3.
    for (const auto& [id, page] : {std::pair<std::string, int>{"b", 1}, {"a", -1}}) shell.setDetailPDFPageIndex(id, page, false);
    EXPECT_EQ(shell.detailPDFPageIndex(), 3);
    shell.setDetailPDFPageIndex("a", 4, true);
    EXPECT_EQ(shell.detailPDFPageIndex(), 4);
    ASSERT_EQ(shell.readingProgress().count("a"), 1u);
    EXPECT_EQ(shell.readingProgress().at("a").pageIndex, 4);
}

// A page count lands only for the active PDF and only when it is at least one; with no current page the
// reading is recorded at page 0. Sidebar widths are clamped to 150…360 at both ends.
TEST_F(ShellStateTest, APDFPageCountCountsOnlyForTheActivePDFAndTheSidebarWidthIsClamped) {
    // The id and kind match a PDF's and just the extension differs, so the row "not a PDF" can
    // fail for that reason alone.
    VaultItem text = pdfItem("t");
    text.fileExtension = "txt";
    struct Case {
        const char* what;
        VaultItem active;
        std::string reported;
        int count;
        bool lands;
    };
    const Case cases[] = {
        {"no page", pdfItem("a"), "a", 0, false},
        {"a negative count", pdfItem("a"), "a", -2, false},
        {"another item", pdfItem("a"), "b", 5, false},
        {"not a PDF", text, "t", 5, false},
        {"the active PDF", pdfItem("a"), "a", 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppShellState shell(nullptr, false);
        shell.activeItem = c.active;
        shell.setDetailPDFPageCount(c.reported, c.count);
        // A count that does not land leaves the page count empty, not 0, and creates no progress
        // entry for the reported item. The entry's absence is checked under the reported id, which
        // in one row is not the active one.
        EXPECT_EQ(shell.detailPDFPageCount(), c.lands ? std::optional<int>(c.count) : std::nullopt);
        ASSERT_EQ(shell.readingProgress().count(c.reported), c.lands ? 1u : 0u);
        if (c.lands) {
            EXPECT_EQ(shell.readingProgress().at(c.reported).pageIndex, 0);
        }
    }

    AppShellState shell(nullptr, false);
    // The values one step outside, 149 and 361, are pulled to 150 and 360, while 240 lies inside
    // and passes unchanged.
    for (const auto& [asked, shown] : {std::pair{100.0, 150.0}, {500.0, 360.0}, {149.0, 150.0}, {361.0, 360.0}, {240.0, 240.0}}) {
        shell.setPDFReaderSidebarWidth(false, asked);
        EXPECT_EQ(shell.pdfReaderSidebarWidth(), shown) << asked;
    }
}

// The image preview's geometry: a report about a file that is no longer the detail's changes nothing, not even
// the ready flag; the fit zoom divides by the display scale (below 1 counts as 1) and falls back to 1 for an
// empty size; a set zoom wins. A spreadsheet marked not ready drops the original view; a sidebar width less than
// half a point away from the shown one is not published.
TEST_F(ShellStateTest, PreviewGeometryZoomSpreadsheetAndSidebarWidth) {
    AppShellState shell(nullptr, false);
    const std::filesystem::path shown = "/vault/files/inbox/shown.png";
    shell.detailFileURL = shown;
    int geometryNotices = 0;
    QObject::connect(&shell, &AppShellState::published, &shell, [&](const QString& name) {
        // Pixel size, viewport and display scale are announced together under this one name, so
        // listeners have to watch for it and not for the names of the three fields.
        if (name == QLatin1String("previewImageGeometry")) ++geometryNotices;
    });
    shell.updateImagePreviewGeometry("/vault/files/inbox/other.png", {2000, 1000}, {500, 500}, 2);
    EXPECT_FALSE(shell.previewImageReady());
    EXPECT_EQ(shell.effectiveImageZoom(), 1.0);
    EXPECT_EQ(geometryNotices, 0);

    struct Case {
        std::pair<double, double> pixels, viewport;
        double scale;
        std::optional<double> setZoom;
        double zoom;
    };
    // In the first row 2000 pixels at scale 2 are 1000 wide and need 500 / 1000 = 0.5. In the
    // second the scale counts as 1, giving 500 / 2000 = 0.25. A zero in either size would lead to
    // a useless zoom, so 1 is used.
    const Case cases[] = {
        {{2000, 1000}, {500, 500}, 2, std::nullopt, 0.5},
        {{2000, 1000}, {500, 500}, 0.5, std::nullopt, 0.25},
        {{0, 1000}, {500, 500}, 1, std::nullopt, 1},
        {{2000, 1000}, {0, 500}, 1, std::nullopt, 1},
        {{2000, 1000}, {500, 500}, 2, 3.0, 3},
    };
    for (const Case& c : cases) {
        // Assigned for each row, also when empty, because the shell is shared and a zoom set by
        // one row would win over the fit of the next.
        shell.previewImageZoom = c.setZoom;
        shell.updateImagePreviewGeometry(shown, c.pixels, c.viewport, c.scale);
        EXPECT_TRUE(shell.previewImageReady());
        EXPECT_DOUBLE_EQ(shell.effectiveImageZoom(), c.zoom) << c.pixels.first << "x" << c.pixels.second << " @" << c.scale;
    }
    shell.previewImageZoom = std::nullopt;
    // The loop above announced geometry too, so the count starts again. The last row left a
    // viewport of 500, so 600 is a real change and gives the single notice.
    geometryNotices = 0;
    shell.updateImagePreviewGeometry(shown, {2000, 1000}, {600, 500}, 2);
    shell.updateImagePreviewGeometry(shown, {2000, 1000}, {600, 500}, 2);  // unchanged: no notice
    EXPECT_EQ(geometryNotices, 1);

    // The path decides whether the report belongs to the detail, not its extension; that is why
    // the image path serves for a spreadsheet here.
    shell.setSpreadsheetPreviewReady(shown, true);
    shell.previewSpreadsheetShowsOriginal = true;
    shell.setSpreadsheetPreviewReady("/vault/files/inbox/other.xlsx", false);
    EXPECT_TRUE(shell.previewSpreadsheetReady());
    EXPECT_TRUE(shell.previewSpreadsheetShowsOriginal());
    shell.setSpreadsheetPreviewReady(shown, false);
    EXPECT_FALSE(shell.previewSpreadsheetReady());
    EXPECT_FALSE(shell.previewSpreadsheetShowsOriginal());

    // The width is settled before the listener is connected, so this assignment cannot be counted.
    shell.setPDFReaderSidebarWidth(false, 220);
    int widths = 0;
    QObject::connect(&shell, &AppShellState::published, &shell, [&](const QString& name) {
        if (name == QLatin1String("pdfReaderSidebarWidth")) ++widths;
    });
    // 220.4 is 0.4 away from 220 and is dropped without a notice; 221 is a full point away and
    // goes through. This keeps tiny layout differences during a drag from causing updates.
    shell.setPDFReaderSidebarWidth(false, 220.4);
    EXPECT_EQ(shell.pdfReaderSidebarWidth(), 220);
    EXPECT_EQ(widths, 0);
    shell.setPDFReaderSidebarWidth(false, 221);
    EXPECT_EQ(shell.pdfReaderSidebarWidth(), 221);
    EXPECT_EQ(widths, 1);
}

// A page from a handler the reader kept lands only while its item is active and is never recorded; the
// sidebar question is answered for the active item alone.
TEST_F(ShellStateTest, AKeptHandlersPageAndTheSidebarFollowTheActiveItem) {
    AppShellState shell(nullptr, false);
    EXPECT_FALSE(shell.isPDFReaderSidebarVisible());  // no active item
    shell.activeItem = pdfItem("a");
    shell.detailPDFPageCount = 5;
    // The rows run on one shell and build on each other: after page 2 has landed, the report for
    // "b" and the page -1 must leave 2 in place before 3 replaces it.
    const struct {
        const char* item;
        int page;
        std::optional<int> expected;
    } pages[] = {{"a", 2, 2}, {"b", 4, 2}, {"a", -1, 2}, {"a", 3, 3}};
    for (const auto& row : pages) {
        shell.syncDetailPDFPageIndex(row.item, row.page);
        EXPECT_EQ(shell.detailPDFPageIndex(), row.expected) << row.item << " " << row.page;
    }
    EXPECT_EQ(shell.readingProgress().count("a"), 0u);
    EXPECT_FALSE(shell.isPDFReaderSidebarVisible());  // no entry yet
    // The map is copied, changed and assigned back. The local copy keeps the entry for "b" when
    // "a" is added, so the last check runs with both visible.
    auto sidebars = shell.pdfReaderSidebars();
    sidebars["b"].isVisible = true;
    shell.pdfReaderSidebars = sidebars;
    EXPECT_FALSE(shell.isPDFReaderSidebarVisible());  // another item's sidebar
    sidebars["a"].isVisible = true;
    shell.pdfReaderSidebars = sidebars;
    EXPECT_TRUE(shell.isPDFReaderSidebarVisible());
    // The entry for "a" is still marked visible; without an active item the answer is no all the
    // same.
    shell.activeItem = std::nullopt;
    EXPECT_FALSE(shell.isPDFReaderSidebarVisible());
}

TEST_F(ShellStateTest, ThePDFToolbarAndSidebarActionsStopAReadingFirst) {
    AppShellState shell(nullptr, false);
    shell.activeItem = pdfItem("a");
    // The sidebar can be toggled only for an item with an open tab, so the tab has to exist for
    // the second action to do anything.
    shell.documentTabs.modify([](DocumentTabSession& tabs) { tabs.orderedItemIDs = {"a"}; });
    bool reading = false;
    int stops = 0;
    shell.isReadingAloudActive = [&] { return reading; };
    shell.stopReadingAloud = [&] {
        ++stops;
        // Ends the reading as a real stop would. An action that passes through another one then
        // finds nothing left to stop, which is why exactly one stop is expected of each.
        reading = false;
    };
    const std::vector<std::function<void()>> actions = {
        [&] { shell.togglePDFMarkupTool(PDFMarkupTool::highlight); },
        [&] { shell.togglePDFReaderSidebar(); },
        [&] { shell.requestPDFNoteAction(PDFMarkupColor::blue, true, std::nullopt); },
        [&] { shell.requestPDFAnnotationClear(PDFAnnotationCategory::note, std::nullopt); },
        [&] { shell.requestPDFMarkupAction(PDFMarkupTool::underline); },
        [&] { shell.setPDFMarkupColor(PDFMarkupColor::green, PDFMarkupTool::highlight); },
        [&] { shell.setPDFUnderlineStyle(PDFUnderlineStyle::squiggly); },
    };
    // Each action runs twice: silently, where it must not call stop, and during a reading, where
    // it must. The actions share one shell, so the toggles are back where they were after each
    // round.
    for (std::size_t i = 0; i < actions.size(); ++i) {
        SCOPED_TRACE(i);
        actions[i]();  // nothing is read: nothing to stop
        EXPECT_EQ(stops, 0);
        reading = true;
        actions[i]();
        EXPECT_EQ(stops, 1);
        stops = 0;
    }
    // Another kind of file: the PDF actions do nothing, and stop nothing.
    VaultItem text = pdfItem("a");
    text.fileExtension = "txt";
    shell.activeItem = text;
    reading = true;
    shell.requestPDFMarkupAction(PDFMarkupTool::highlight);
    shell.togglePDFReaderSidebar();
    EXPECT_EQ(stops, 0);
}

TEST_F(ShellStateTest, PDFZoomPageJumpsAndReset) {
    AppShellState shell(nullptr, false);
    shell.activeItem = pdfItem("a");
    shell.updatePDFScaleFactor("a", 1.0);
    EXPECT_EQ(shell.detailPDFScaleFactor(), 1.0);
    // Connected after the first zoom, so that the count covers the rejected values alone. All five
    // of them have to be silent, not just without effect.
    QSignalSpy spy(&shell, &AppShellState::published);
    shell.updatePDFScaleFactor("a", 1.0005);  // within 0.001: nothing
    for (double bad : {6.0, 0.2, std::numeric_limits<double>::infinity()}) shell.updatePDFScaleFactor("a", bad);
    shell.updatePDFScaleFactor("b", 2.0);  // not the active item
    EXPECT_EQ(spy.count(), 0);
    // Both ends of the accepted range, 0.25 and 5, are valid themselves.
    shell.updatePDFScaleFactor("a", 0.25);
    shell.updatePDFScaleFactor("a", 5);
    EXPECT_EQ(shell.detailPDFScaleFactor(), 5.0);

    shell.navigateToPDFPage(0, false);  // page count unknown
    EXPECT_FALSE(shell.detailPDFNavigationTarget());
    // With three pages the valid indexes are 0 to 2, so 3 and -1 are refused. Before the count was
    // known even page 0 was refused.
    shell.detailPDFPageCount = 3;
    shell.navigateToPDFPage(3, false);
    shell.navigateToPDFPage(-1, false);
    EXPECT_FALSE(shell.detailPDFNavigationTarget());
    shell.navigateToPDFPage(2, true);
    // Jumping to the page that is already the target gives a new identifier, which lets a view
    // tell a second request from the first although the page is the same.
    const auto first = shell.detailPDFNavigationID();
    shell.navigateToPDFPage(2, true);
    EXPECT_EQ(shell.detailPDFNavigationTarget(), 2);
    EXPECT_TRUE(shell.detailPDFNavigationStartsSpeech());
    EXPECT_NE(shell.detailPDFNavigationID(), first);

    shell.togglePDFMarkupTool(PDFMarkupTool::highlight);
    shell.requestPDFMarkupAction(PDFMarkupTool::underline);
    ASSERT_TRUE(shell.pdfMarkupActionRequest());
    // An underline asked for from the toolbar takes away an underline that is already there, and
    // with nothing selected it switches the tool's mode. Requests that come from a change of
    // colour or style do not switch the mode.
    EXPECT_TRUE(shell.pdfMarkupActionRequest()->removesAnyExistingUnderline);
    EXPECT_TRUE(shell.pdfMarkupActionRequest()->togglesModeWhenNoSelection);
    // Remembered so that the reset can be shown to keep it; a reset identifier could look like a
    // jump or repeat an earlier one.
    const auto navigation = shell.detailPDFNavigationID();
    shell.resetPDFReaderState();
    EXPECT_FALSE(shell.detailPDFScaleFactor());
    EXPECT_FALSE(shell.detailPDFPageCount());
    EXPECT_TRUE(shell.activePDFMarkupTools().empty());
    EXPECT_FALSE(shell.pdfMarkupActionRequest());
    EXPECT_EQ(shell.detailPDFNavigationID(), navigation);  // kept
}

// The reset empties every part of the PDF facet that belongs to one document and keeps what belongs to the
// reader; the zoom bounds are inclusive.
TEST_F(ShellStateTest, APDFResetKeepsOnlyTheReadersOwnState) {
    AppShellState shell(nullptr, false);
    shell.activeItem = pdfItem("a");
    // Opens a tab for "a" and makes it the current one; without it the sidebar toggle further down
    // would be ignored and there would be no sidebar to keep.
    shell.documentTabs = DocumentTabSession{{"a"}, std::string("a"), {}};
    shell.updatePDFScaleFactor("a", 0.25);
    EXPECT_EQ(shell.detailPDFScaleFactor(), 0.25);
    // From here to the error flag each per-document value is given something to lose, so that a
    // field missing from the reset shows up as a failed check.
    shell.detailPDFPageCount = 4;
    shell.detailPDFPageIndex = 2;
    shell.navigateToPDFPage(3, true);
    shell.lastPersistedPDFPageIndex = 2;
    shell.togglePDFMarkupTool(PDFMarkupTool::strikeOut);
    shell.requestPDFMarkupAction(PDFMarkupTool::highlight);
    shell.requestPDFAnnotationClear(PDFAnnotationCategory::underline, PDFMarkupColor::green);
    shell.requestPDFNoteAction(PDFMarkupColor::pink, true, std::pair<double, double>{3, 4});
    shell.pdfAnnotationInventory = PDFAnnotationInventory{"a", {{"highlight", 1}}};
    shell.isPDFMarkupSaveErrorPresented = true;
    shell.togglePDFReaderSidebar();
    shell.setPDFReaderSidebarWidth(false, 300);
    shell.setPDFMarkupColor(PDFMarkupColor::green, PDFMarkupTool::strikeOut);
    // Taken after the last action and not after the jump, so that it is the value that stands
    // right before the reset.
    const auto navigation = shell.detailPDFNavigationID();

    shell.resetPDFReaderState();
    EXPECT_FALSE(shell.detailPDFPageIndex());
    EXPECT_FALSE(shell.detailPDFPageCount());
    EXPECT_FALSE(shell.detailPDFScaleFactor());
    EXPECT_FALSE(shell.detailPDFNavigationTarget());
    EXPECT_FALSE(shell.detailPDFNavigationStartsSpeech());
    EXPECT_FALSE(shell.lastPersistedPDFPageIndex);
    EXPECT_TRUE(shell.activePDFMarkupTools().empty());
    EXPECT_FALSE(shell.pdfMarkupActionRequest());
    EXPECT_FALSE(shell.pdfAnnotationClearRequest());
    EXPECT_FALSE(shell.pdfNoteActionRequest());
    // The inventory returns to one without an owner. With its counts gone, hasPDFAnnotations has
    // to deny the highlight that was listed a moment ago.
    EXPECT_EQ(shell.pdfAnnotationInventory().itemID, "");
    EXPECT_FALSE(shell.hasPDFAnnotations(PDFAnnotationCategory::highlight, std::nullopt));
    EXPECT_FALSE(shell.isPDFMarkupSaveErrorPresented());
    // Kept: the navigation identifier, the sidebars, their width and the markup preferences.
    EXPECT_EQ(shell.detailPDFNavigationID(), navigation);
    EXPECT_TRUE(shell.pdfReaderSidebars().at("a").isVisible);
    EXPECT_EQ(shell.pdfReaderSidebarWidth(), 300);
    EXPECT_EQ(shell.pdfTextMarkupPreferences().strikeOutColor, PDFMarkupColor::green);
}

// The requests to the PDF view carry what they were asked with; the note and clear requests need only the
// PDF extension, the markup requests a PDF file; colours land in the tool's own preference even without a PDF.
TEST_F(ShellStateTest, PDFRequestsCarryTheirValuesAndTheirGuards) {
    AppShellState shell(nullptr, false);
    VaultItem scanned = pdfItem("s");
    // A PDF extension with the kind "note" separates the two guards: the note and clear requests
    // go through, the markup request does not.
    scanned.itemKind = "note";
    shell.activeItem = scanned;
    shell.requestPDFNoteAction(PDFMarkupColor::pink, true, std::pair<double, double>{3, 4});
    ASSERT_TRUE(shell.pdfNoteActionRequest());
    EXPECT_EQ(shell.pdfNoteActionRequest()->color, PDFMarkupColor::pink);
    EXPECT_TRUE(shell.pdfNoteActionRequest()->addsNote);
    EXPECT_EQ(shell.pdfNoteActionRequest()->sourceScreenPoint, (std::pair<double, double>{3, 4}));
    const auto firstNote = shell.pdfNoteActionRequest()->id;
    // An identical request must still get a new identifier, or asking twice for the same note
    // could not be told from asking once.
    shell.requestPDFNoteAction(PDFMarkupColor::pink, true, std::pair<double, double>{3, 4});
    EXPECT_NE(shell.pdfNoteActionRequest()->id, firstNote);
    shell.requestPDFAnnotationClear(PDFAnnotationCategory::underline, PDFMarkupColor::green);
    ASSERT_TRUE(shell.pdfAnnotationClearRequest());
    EXPECT_EQ(shell.pdfAnnotationClearRequest()->itemID, "s");
    EXPECT_EQ(shell.pdfAnnotationClearRequest()->category, PDFAnnotationCategory::underline);
    EXPECT_EQ(shell.pdfAnnotationClearRequest()->color, PDFMarkupColor::green);
    shell.requestPDFMarkupAction(PDFMarkupTool::highlight);
    EXPECT_FALSE(shell.pdfMarkupActionRequest());  // not a PDF file
    // The preference is stored although the item takes no markup, and no request follows. Each
    // tool has its own colour: highlight and strikeOut change while underline stays black.
    shell.setPDFMarkupColor(PDFMarkupColor::green, PDFMarkupTool::highlight);
    shell.setPDFMarkupColor(PDFMarkupColor::pink, PDFMarkupTool::strikeOut);
    EXPECT_EQ(shell.pdfTextMarkupPreferences().highlightColor, PDFMarkupColor::green);
    EXPECT_EQ(shell.pdfTextMarkupPreferences().strikeOutColor, PDFMarkupColor::pink);
    EXPECT_EQ(shell.pdfTextMarkupPreferences().underlineColor, PDFMarkupColor::black);
    EXPECT_FALSE(shell.pdfMarkupActionRequest());

    shell.activeItem = pdfItem("a");
    // The same call that was refused above now succeeds, with the kind of the item as the deciding
    // difference. It asks for no colour of its own, so the override stays empty.
    shell.requestPDFMarkupAction(PDFMarkupTool::highlight);
    ASSERT_TRUE(shell.pdfMarkupActionRequest());
    EXPECT_EQ(shell.pdfMarkupActionRequest()->tool, PDFMarkupTool::highlight);
    EXPECT_FALSE(shell.pdfMarkupActionRequest()->colorOverride);
    EXPECT_TRUE(shell.pdfMarkupActionRequest()->togglesModeWhenNoSelection);
    EXPECT_FALSE(shell.pdfMarkupActionRequest()->removesAnyExistingUnderline);
    // A change of style also asks for an underline and replaces the highlight request. The flags
    // are expected to be false here: it should neither switch the mode when nothing is selected
    // nor remove an underline.
    shell.setPDFUnderlineStyle(PDFUnderlineStyle::squiggly);
    EXPECT_EQ(shell.pdfTextMarkupPreferences().underlineStyle, PDFUnderlineStyle::squiggly);
    ASSERT_TRUE(shell.pdfMarkupActionRequest());
    EXPECT_EQ(shell.pdfMarkupActionRequest()->tool, PDFMarkupTool::underline);
    EXPECT_FALSE(shell.pdfMarkupActionRequest()->colorOverride);
    EXPECT_FALSE(shell.pdfMarkupActionRequest()->togglesModeWhenNoSelection);
    EXPECT_FALSE(shell.pdfMarkupActionRequest()->removesAnyExistingUnderline);

    // The notes of a hidden sidebar are shown without showing the sidebar; another item's tab is needed.
    shell.showPDFSidebarNotes("a");
    EXPECT_TRUE(shell.pdfReaderSidebars().empty());  // not an open tab
    shell.documentTabs = DocumentTabSession{{"a"}, std::string("a"), {}};
    shell.showPDFSidebarNotes("a");
    EXPECT_TRUE(shell.pdfReaderSidebars().at("a").showsNotes);
    EXPECT_FALSE(shell.pdfReaderSidebars().at("a").isVisible);
}

TEST_F(ShellStateTest, PDFSidebarColoursAndAnnotations) {
    AppShellState shell(nullptr, false);
    shell.activeItem = pdfItem("a");
    shell.togglePDFReaderSidebar();  // not an open tab: nothing
    EXPECT_TRUE(shell.pdfReaderSidebars().empty());
    shell.documentTabs = DocumentTabSession{{"a"}, std::string("a"), {}};
    shell.togglePDFReaderSidebar();
    EXPECT_TRUE(shell.pdfReaderSidebars().at("a").isVisible);
    shell.showPDFSidebarNotes("a");
    EXPECT_TRUE(shell.pdfReaderSidebars().at("a").showsNotes);
    {
        // Two publishes in turn: first the new tool (the notes still shown), then the notes left.
        std::vector<PDFReaderSidebarState> seen;
        // The connection is tied to this object and ends with it at the close of the block. As it
        // is declared after the list, it goes first, and no later signal can reach a list that no
        // longer exists.
        QObject receiver;
        QObject::connect(&shell, &AppShellState::published, &receiver, [&](const QString& name) {
            // Copies the state at the moment of the signal; read afterwards, both steps would show
            // the final state.
            if (name == QStringLiteral("pdfReaderSidebars")) seen.push_back(shell.pdfReaderSidebars().at("a"));
        });
        shell.selectPDFSidebarTool(PDFMarkupTool::strikeOut, "a");
        // Listeners see a state between the two steps in which the new tool is set and the notes
        // are still shown. Joining the steps into one assignment would change what they receive.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_TRUE(seen[0].showsNotes);
        EXPECT_EQ(seen[0].tool, PDFMarkupTool::strikeOut);
        EXPECT_FALSE(seen[1].showsNotes);
        EXPECT_EQ(seen[1].tool, PDFMarkupTool::strikeOut);
    }
    EXPECT_FALSE(shell.pdfReaderSidebars().at("a").showsNotes);
    EXPECT_EQ(shell.pdfReaderSidebars().at("a").tool, PDFMarkupTool::strikeOut);
    shell.selectPDFSidebarTool(std::nullopt, "a");  // the pages ("页面")
    EXPECT_EQ(shell.pdfReaderSidebars().at("a").tool, std::nullopt);
    // A tool is chosen again before the toggle; hiding the sidebar is checked through the visible
    // flag and does not depend on which tool it shows.
    shell.selectPDFSidebarTool(PDFMarkupTool::strikeOut, "a");
    shell.togglePDFReaderSidebar();
    EXPECT_FALSE(shell.pdfReaderSidebars().at("a").isVisible);

    // Unlike in the test without a PDF file, the colour is stored and also sent on as an underline
    // request with that colour as its override, so that a selection can take it at once.
    shell.setPDFMarkupColor(PDFMarkupColor::pink, PDFMarkupTool::underline);
    EXPECT_EQ(shell.pdfTextMarkupPreferences().underlineColor, PDFMarkupColor::pink);
    ASSERT_TRUE(shell.pdfMarkupActionRequest());
    EXPECT_EQ(shell.pdfMarkupActionRequest()->colorOverride, PDFMarkupColor::pink);
    EXPECT_FALSE(shell.pdfMarkupActionRequest()->togglesModeWhenNoSelection);
    const auto representation = shell.pdfTextMarkupPreferences().dictionaryRepresentation();
    // The preferences are written as four entries with colours as numbers: pink, chosen above,
    // appears as 3. These keys and numbers form a stored format, so renumbering the colours would
    // change the meaning of saved values.
    ASSERT_EQ(representation.size(), 4u);
    EXPECT_EQ(representation.at("pdf_markup_underline_color"), 3);

    EXPECT_FALSE(shell.hasPDFAnnotations(PDFAnnotationCategory::highlight, std::nullopt));
    // The plain name holds the count for the whole category, and a name with a number holds the
    // count for one colour. Blue is found through "highlight.2", while green has no entry and
    // counts as absent despite the category's 2.
    shell.pdfAnnotationInventory = PDFAnnotationInventory{"a", {{"highlight", 2}, {"highlight.2", 1}}};
    EXPECT_TRUE(shell.hasPDFAnnotations(PDFAnnotationCategory::highlight, std::nullopt));
    EXPECT_TRUE(shell.hasPDFAnnotations(PDFAnnotationCategory::highlight, PDFMarkupColor::blue));
    EXPECT_FALSE(shell.hasPDFAnnotations(PDFAnnotationCategory::highlight, PDFMarkupColor::green));
    EXPECT_FALSE(shell.hasPDFAnnotations(PDFAnnotationCategory::note, std::nullopt));

    shell.setPDFReaderSidebarWidth(false, 500);
    EXPECT_EQ(shell.pdfReaderSidebarWidth(), 360);
    shell.setPDFReaderSidebarWidth(false, 10);
    EXPECT_EQ(shell.pdfReaderSidebarWidth(), 150);
}

}  // namespace
}  // namespace tessaril

// The application object is built first and lives until the tests are done. It keeps a reference
// to argc, which the test library then changes as it removes its own options, so both have to work
// on the same variables.
int main(int argc, char** argv) {
    // A GUI application: the shell renders thumbnails (text layout needs the font database).
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Gives 0 when the tests pass and 1 otherwise, which becomes the exit status that a test
    // runner reads.
    return RUN_ALL_TESTS();
}
