// The library facet over a real vault in temporary XDG folders, with a fake clock for its timers: imports,
// moves, the trash and its purge, the graph's layout notices, camera and placement undo, the clipboard, tags
// and the in-app clipboard of meanings, and the reveal through a test-owned file manager on a private bus.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cmath>
#include <limits>
#include <chrono>
#include <thread>
#include <cstdlib>

#include "platform/Concurrency.hpp"
#include "app/documents/DetailNavigationError.hpp"
#include "app/documents/QuickLookPresenter.hpp"
#include "app/library/LibraryValues.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "app/search/SearchText.hpp"
#include "app/shell/AppShellState.hpp"
#include "index/semantic/SemanticLinkWorker.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "platform/Uuid.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/StoreErrors.hpp"
#include "vault/VaultStore.hpp"
#include "vault/sqlite/ConnectionPool.hpp"
#include "vault/sqlite/Database.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A toast as the shell's notification centre holds it (the default duration reads 4 s).
struct Toast {
    LightNotificationKind kind = LightNotificationKind::info;
    std::string text;
    double duration = LightNotification::defaultDuration;
    bool operator==(const Toast&) const = default;
};

// The toasts the shell's own notification centre shows or queues, oldest first.
class ShownToasts {
public:
    // Keeps a reference to the fixture's pointer, not to the shell itself, because the fixture
    // constructs this member before SetUp has made the shell. Nothing here may be called while
    // that pointer is empty, as each method reaches through it.
    explicit ShownToasts(std::unique_ptr<AppShellState>& shell) : shell_(shell) {}
    // Takes a fresh copy per call, visible toasts first and queued ones after them. A toast still
    // waiting its turn therefore counts like a shown one, and back() names the newest toast even
    // when several were posted in a row.
    std::vector<Toast> all() const {
        std::vector<Toast> list;
        auto& centre = shell_->lightNotificationCenter();
        for (const auto* group : {&centre.visibleNotifications(), &centre.queuedNotifications()})
            for (const auto& toast : *group) list.push_back({toast.kind, toast.text, toast.duration});
        return list;
    }
    void clear() { shell_->lightNotificationCenter().removeAll(); }
    std::size_t size() const { return all().size(); }
    bool empty() const { return all().empty(); }
    // Needs at least one toast: front of an empty vector is undefined. A test that cannot be sure
    // asserts the size first.
    Toast front() const { return all().front(); }
    Toast back() const { return all().back(); }

private:
    std::unique_ptr<AppShellState>& shell_;
};

// Looks the key up in the language that is set at the moment of the call, so an expectation
// computed after a language switch follows that switch.
std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }
// The arguments are passed twice: once while the template is looked up, so that a count of 1 can
// select a singular wording, and once to fill the placeholders of the template that came back.
std::string templated(const char* key, const std::vector<std::string>& arguments) {
    return L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments), arguments);
}

class LibraryFacet : public ::testing::Test {
protected:
    // The order counts. The XDG sandbox is in the environment before the settings are written, and
    // the language is fixed before the shell exists, so that texts resolve the same way on any
    // machine. The store is handed to the shell by assignment, and the shell's library timers are
    // put on the fake clock before a test can start one.
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->dragExportRootURL = store->filesURL();
        shell->libraryClock = &clock;
    }
    // The shell is destroyed before the fixture lets go of the store, so what the shell does while
    // it is torn down still finds an open vault.
    void TearDown() override {
        shell.reset();
        store.reset();
    }

    fs::path files() const { return store->filesURL(); }
    // Writes straight to the disk, past the store. The file becomes an item once
    // reconcileWithFileSystem has run, which publishListing does; tests that skip it either work
    // on plain paths or reconcile for themselves.
    void write(const std::string& managedPath, const std::string& bytes = "x") {
        fs::create_directories((files() / managedPath).parent_path());
        test::writeFile(files() / managedPath, bytes);
    }
    // Scans the disk and publishes the listing as the shell's own reload does.
    void publishListing() {
        // Disk to store comes first and store to shell second, since both fetches have to see what
        // the reconciliation recorded.
        store->reconcileWithFileSystem();
        shell->items = store->fetchAllItems();
        shell->directoryPaths = store->fetchDirectoryPaths();
        // The first full importance pass is done here, so that later refreshes are local and silent.
        store->recomputeImportance();
    }
    // Reads the store anew on each call and returns a snapshot: after a move or rename an earlier
    // value still carries the old path, which some tests use on purpose. For an unknown path it
    // records a failure without ending the test and returns an empty item, so checks that follow
    // may fail as well.
    VaultItem item(const std::string& managedPath) {
        for (const auto& candidate : store->fetchAllItems())
            if (candidate.managedPath == managedPath) return candidate;
        ADD_FAILURE() << "no item at " << managedPath;
        return {};
    }
    // Waits up to 60 real seconds while the event loop turns, and never moves the fake clock. A
    // job asleep on that clock would keep this waiting until the timeout; where a full importance
    // pass may be pausing, settle() or waitPassingImportancePause is the one to use.
    bool idle() {
        bool done = false;
        shell->whenLibraryIdle([&] { done = true; });
        return QTest::qWaitFor([&] { return done; }, 60'000);
    }
    std::optional<WindowPresentation> alert() const { return shell->activePresentation(); }
    // Waits for `condition` while letting the fake clock run past the completion pause of a full importance
    // pass (the only timer these steps sleep on).
    // Waits until every library job has ended, letting the clock run past an importance pause.
    bool settle() {
        bool done = false;
        shell->whenLibraryIdle([&] { done = true; });
        return waitPassingImportancePause([&] { return done; });
    }
    // Polls through the Qt event loop. A poll that finds a sleeper on the fake clock moves it 1.5
    // s ahead, the whole length of the importance pause, before the condition is looked at again.
    // With no sleeper the clock stands still. Other timers on the same clock move too, so a test
    // that measures one of them uses idle() and advances the time by hand.
    template <typename Condition>
    bool waitPassingImportancePause(Condition condition) {
        return QTest::qWaitFor(
            [&] {
                if (clock.sleepers() > 0) clock.advance(1500ms);
                return condition();
            },
            60'000);
    }

    test::TempDir root{"library-facet"};
    test::ScopedEnvironment environment;
    // The shell holds the address of this clock, and a test may lend it noteClock as well. Both
    // are declared before the shell and so outlive it.
    platform::FakeClock clock;
    platform::FakeClock noteClock;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    ShownToasts toasts{shell};
};

// MARK: Import

TEST_F(LibraryFacet, RevealingAsksTheFileManagerOncePerFolderInPathOrder) {
    for (const char* path : {"inbox/b/two.txt", "inbox/b/one.txt", "inbox/a/three.txt"}) write(path);
    std::vector<std::vector<fs::path>> calls;
    // The hook takes the place of the file manager and stores one entry per call, so the nesting
    // of the recorded lists shows how paths were grouped.
    shell->revealFiles = [&](const std::vector<fs::path>& urls) { calls.push_back(urls); };
    // Six requests shrink to three files: the second two.txt, the file that does not exist and the
    // path that leaves the inbox are dropped. Folder a is shown before folder b although b was
    // named first, and within b one.txt comes before two.txt.
    shell->revealInFinder({"inbox/b/two.txt", "inbox/a/three.txt", "inbox/b/one.txt", "inbox/b/two.txt",
                           "inbox/missing.txt", "inbox/../outside.txt"});
    const std::vector<std::vector<fs::path>> expected{
        {files() / "inbox/a/three.txt"}, {files() / "inbox/b/one.txt", files() / "inbox/b/two.txt"}};
    EXPECT_EQ(calls, expected);
}

// Opens the operation by hand, feeds it reception progress, and then gives its id to
// importItemsIntoFolder, which goes on with the same operation and closes it. That is the path a
// real drop takes, with receiving and importing under one id.
TEST_F(LibraryFacet, AFolderAndThreeFilesAreImportedWithClampedProgress) {
    const auto outside = root / "outside";
    fs::create_directories(outside / "album");
    test::writeFile(outside / "album/inner.txt", "inner");
    std::vector<fs::path> sources{outside / "album"};
    for (const auto* name : {"x.txt", "y.txt", "z.txt"}) {
        test::writeFile(outside / name, name);
        sources.push_back(outside / name);
    }
    const auto id = shell->openImportOperation("app.importingItems", 4);
    EXPECT_TRUE(shell->isImporting());
    EXPECT_EQ(shell->importStatusText(), templated("app.importingItems", {"4"}));
    // Each report is paired with what must be published. Fractions are clamped to the range 0 to
    // 1, so 1.7 becomes 1.0 and -0.2 becomes 0.0; NaN, which a plain comparison would let through,
    // becomes 0.0; and no value stays no value, meaning indeterminate.
    const std::vector<std::pair<std::optional<double>, std::optional<double>>> reports{
        {1.7, 1.0}, {-0.2, 0.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0}, {0.5, 0.5}, {std::nullopt, std::nullopt}};
    for (const auto& [report, published] : reports) {
        shell->updateImportReceptionProgress(report, id);
        EXPECT_EQ(shell->importReceptionProgress(), published);
    }
    // The last report left the progress empty, so a report that got through under a foreign id
    // would be seen as 0.75. Reports are matched against the id of the current reception.
    shell->updateImportReceptionProgress(0.75, "an-older-reception");
    EXPECT_EQ(shell->importReceptionProgress(), std::nullopt);

    shell->importItemsIntoFolder(std::nullopt, store, "inbox", sources, false, id, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isImporting(); }, 60'000));
    // The status counts the four sources, with the folder as one of them. The four items below are
    // counted differently: three loose files plus inner.txt from inside the album.
    EXPECT_EQ(shell->importStatusText(), templated("app.importedItems", {"4"}));
    EXPECT_EQ(shell->items().size(), 4u);
    EXPECT_NE(std::find(shell->directoryPaths().begin(), shell->directoryPaths().end(), "inbox/album"),
              shell->directoryPaths().end());
    // The id is cleared at the end, so a late progress report no longer finds a reception it
    // belongs to.
    EXPECT_EQ(shell->importReceptionID, std::nullopt);
    EXPECT_FALSE(alert());
    EXPECT_EQ(shell->vaultSummary().itemCount, 4);
}

// The status of an import that ended before the interface language changed reads in the new language, the
// singular wording included, with and without the links suffix.
TEST_F(LibraryFacet, AnImportStatusReadsInTheLanguageOfTheMomentItIsShown) {
    const auto outside = root / "outside";
    test::writeFile(outside / "one.txt", "one");
    write("inbox/target.txt");
    publishListing();
    const auto target = item("inbox/target.txt").id;
    struct Row {
        const char* name;
        std::optional<std::string> linkTarget;
        // A function instead of a finished string, because the expected wording has to be built
        // again under whichever language is set when it is called.
        std::function<std::string()> expected;
    };
    const std::vector<Row> rows{
        {"into a folder", std::nullopt, [] { return templated("app.importedFiles", {"1"}); }},
        {"linked to a file", target,
         [] { return templated("app.importedFiles", {"1"}) + templated("app.createdLinksSuffix", {"1"}); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        // The row's name doubles as the file name, so each run imports a new file and its status
        // counts exactly 1.
        test::writeFile(outside / (std::string(row.name) + ".txt"), row.name);
        const auto id = shell->openImportOperation("app.importingFiles", 1);
        shell->importFilesToInbox(std::nullopt, store, row.linkTarget, {outside / (std::string(row.name) + ".txt")},
                                  clock.now(), id, {}, {});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isImporting(); }, 60'000));
        // The operation may close before follow-up jobs are done; waiting for them here keeps one
        // row's work out of the next row.
        ASSERT_TRUE(idle());
        const auto chinese = shell->importStatusText();
        EXPECT_EQ(chinese, row.expected());
        // The loop ends on the language it started from, so the text also has to come back after
        // two other languages. The comparison with the first text after the loop shows that the
        // wording really differs, since the loop would hold for a constant string as well.
        for (const char* language : {"en-US", "zh-Hant-TW", "zh-Hans-CN"}) {
            platform::SettingsStore::standard()->set("appLanguage", language);
            EXPECT_EQ(shell->importStatusText(), row.expected()) << language;
        }
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        EXPECT_NE(shell->importStatusText(), chinese);
    }
}

// Two separate things are tracked: a count of open operations and a single reception id that says
// whose progress is shown. The newest opener takes the id over. Closing an operation lowers the
// count, and the id and the progress are cleared when the count reaches zero.
TEST_F(LibraryFacet, OverlappingImportsStayBusyUntilTheLastCloses) {
    const auto first = shell->openImportOperation("app.importingItems", 1);
    shell->updateImportReceptionProgress(0.6, first);
    // A second start counts itself and turns busy before it takes the reception over from the first.
    std::vector<std::string> seen;
    {
        // The receiver lives in this block, so the connection ends with it and later publications
        // are not added to the list.
        QObject receiver;
        QObject::connect(shell.get(), &AppShellState::published, &receiver, [&](const QString& name) {
            seen.push_back(name.toStdString() + " pending=" + std::to_string(shell->pendingImportOperations) +
                           " own=" + (shell->importReceptionID == first ? "first" : "second"));
        });
        const auto second = shell->openImportOperation("app.importingFiles", 2);
        EXPECT_NE(second, first);
    }
    // At the first publication the count is already 2 while the reception still belongs to the
    // first operation; by the second one the id has changed. An observer of isImporting must
    // therefore not take the current id for that of the operation just opened.
    EXPECT_EQ(seen, (std::vector<std::string>{"isImporting pending=2 own=first",
                                              "importReceptionProgress pending=2 own=second",
                                              "importStatus pending=2 own=second"}));
    const auto second = *shell->importReceptionID;
    shell->updateImportReceptionProgress(0.3, second);
    // Closing takes no id, it just lowers the count from 2 to 1. The second reception keeps both
    // its id and its 0.3.
    shell->finishImportOperation();
    EXPECT_TRUE(shell->isImporting());
    EXPECT_EQ(shell->importReceptionID, second);
    EXPECT_EQ(shell->importReceptionProgress(), 0.3);
    shell->finishImportOperation();
    EXPECT_FALSE(shell->isImporting());
    EXPECT_EQ(shell->importReceptionID, std::nullopt);
    EXPECT_EQ(shell->importReceptionProgress(), std::nullopt);
    // One close too many leaves the count at 0 instead of taking it below, so the next operation
    // still starts from a correct count.
    shell->finishImportOperation();
    EXPECT_EQ(shell->pendingImportOperations, 0);
}

TEST_F(LibraryFacet, AFileImportSkipsASymbolicLinkAndAMissingSourceAsNonFiles) {
    const auto outside = root / "outside";
    fs::create_directories(outside);
    test::writeFile(outside / "real.txt", "real");
    test::writeFile(outside / "target.txt", "target");
    // The link points at a regular file and is skipped all the same: the source itself is judged,
    // not what it leads to. Together with the path that does not exist this gives the 2 in the
    // alert, while real.txt is imported and makes the 1 in the status.
    fs::create_symlink(outside / "target.txt", outside / "link.txt");
    const auto id = shell->openImportOperation("app.importingFiles", 3);
    shell->importFilesToInbox(std::nullopt, store, std::nullopt,
                              {outside / "real.txt", outside / "link.txt", outside / "missing.txt"}, clock.now(), id,
                              {}, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isImporting(); }, 60'000));
    EXPECT_EQ(shell->importStatusText(), templated("app.importedFiles", {"1"}));
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->message, templated("app.ignoredNonfiles", {"2"}));
    ASSERT_EQ(shell->items().size(), 1u);
    // rfind with start position 0 can match at the very beginning or not at all, which makes it a
    // prefix test. The same form is used further down to ask whether a path lies in a folder.
    EXPECT_EQ(shell->items().front().name.rfind("real", 0), 0u) << shell->items().front().name;
}

TEST_F(LibraryFacet, AFileImportOfFoldersOnlySkipsThemAndRemovesItsStagingFolder) {
    const auto staging = root / "staging";
    fs::create_directories(staging / "just-a-folder");
    test::writeFile(staging / "just-a-folder/inside.txt", "inside");
    const auto id = shell->openImportOperation("app.importingFiles", 1);
    // The optional tells a completion called with an empty list from one that was never called.
    // The import has to answer even when it linked nothing.
    std::optional<std::vector<std::string>> linked;
    shell->importFilesToInbox(staging, store, std::nullopt, {staging / "just-a-folder"}, clock.now(), id,
                              [&](std::vector<std::string> ids) { linked = ids; }, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isImporting(); }, 60'000));
    EXPECT_EQ(shell->importStatusText(), templated("app.importedFiles", {"0"}));
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, text("部分文件未能导入"));
    EXPECT_EQ(alert()->message, templated("app.ignoredNonfiles", {"1"}));
    // The staging folder is deleted although the skipped folder with its file is still inside.
    // Once handed to the import, staging belongs to it and its contents do not survive.
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(linked, std::vector<std::string>{});
    EXPECT_EQ(shell->directoryPaths(), std::vector<std::string>{"inbox"});  // no month folder was made
}

// With no store there is no job to start, so the drop has to undo the count and the staging folder
// on the spot. The checks follow the call directly, without letting the event loop run in between.
TEST_F(LibraryFacet, ADropWithoutAStoreClosesItsOperationAndDeletesItsStaging) {
    const auto staging = root / "drop-staging";
    fs::create_directories(staging);
    shell->store = nullptr;
    shell->beginImportReception(2);
    shell->importDroppedItems({staging / "a.txt"}, "inbox", {}, staging);
    EXPECT_FALSE(shell->isImporting());
    EXPECT_EQ(shell->importStatusText(), text("文件库尚未就绪，请稍后重试"));
    EXPECT_FALSE(fs::exists(staging));
}

// A drop continues the operation its reception opened: it checks the folder, leaves out what already lies in it,
// lists the messages gathered while receiving, and always closes the operation and removes its staging folder.
TEST_F(LibraryFacet, ADropImportsIntoItsFolderListsItsMessagesAndClosesItsReception) {
    write("inbox/kept.txt", "kept");
    publishListing();
    struct Row {
        const char* name;
        std::vector<std::string> urls;  // managed paths of sources already in the vault
        std::string destination;
        std::vector<std::string> messages;
        std::function<std::string()> status;
        std::optional<std::string> alertTitle;
        // An empty text means that the message is not compared, which the two failing rows use
        // because just their title is fixed.
        std::string alertMessage;
        bool foldersUnreadable = false;
    };
    // The first row has no sources and one message from the receiving phase, which gives 0
    // imported and 1 failed. A source already in the target folder is left out without counting as
    // a failure, hence 0 imported and no alert. The last two rows fail as a whole, one on a folder
    // that is not there and one on a folder list that cannot be read.
    const std::vector<Row> rows{
        {"no staging", {}, "inbox", {"staging failed"}, [] { return templated("app.importedFailed", {"0", "1"}); },
         "部分文件未能导入", "staging failed"},
        {"a file already in the folder", {"inbox/kept.txt"}, "inbox", {},
         [] { return templated("app.importedItems", {"0"}); }, std::nullopt, ""},
        {"a vanished folder", {}, "inbox/gone", {"lost"}, [] { return text("导入失败"); }, "无法导入文件", ""},
        {"a folder list that cannot be read", {}, "inbox", {}, [] { return text("导入失败"); }, "无法导入文件", "",
         true},
    };
    // Renaming a table away makes reads and writes that need it throw, while its rows stay intact;
    // renaming it back restores the store. Many tests below use this to let one chosen step fail.
    const auto execute = [&](const char* sql) {
        store->database().write([&](sqlite::Connection& c) { c.execute(sql); });
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        shell->activePresentation = std::nullopt;
        // Both lists get values the store would not return: no items although one exists, and a
        // made-up folder. After the run it is then plain whether a list was published again or
        // left alone.
        shell->items = {};
        shell->directoryPaths = std::vector<std::string>{"shown before"};
        if (row.foldersUnreadable) execute("ALTER TABLE managed_directories RENAME TO set_aside");
        const auto staging = root / "drop-staging";
        fs::create_directories(staging);
        std::vector<fs::path> urls;
        for (const auto& path : row.urls) urls.push_back(files() / path);
        shell->beginImportReception(int(urls.size()));
        shell->importDroppedItems(urls, row.destination, row.messages, staging);
        // The event loop has not turned since the call, so the importing text must have replaced
        // the receiving text before importDroppedItems returned.
        EXPECT_EQ(shell->importStatusText(), templated("app.importingItems", {std::to_string(urls.size())}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isImporting(); }, 60'000));
        // The table is put back before the checks, since the next row and the final count need a
        // store that can be read.
        if (row.foldersUnreadable) execute("ALTER TABLE set_aside RENAME TO managed_directories");
        EXPECT_EQ(shell->importStatusText(), row.status());
        EXPECT_EQ(shell->pendingImportOperations, 0);
        EXPECT_EQ(shell->importReceptionID, std::nullopt);
        EXPECT_FALSE(fs::exists(staging));
        EXPECT_EQ(bool(alert()), row.alertTitle.has_value());
        if (alert() && row.alertTitle) {
            EXPECT_EQ(alert()->title, text(row.alertTitle->c_str()));
            if (!row.alertMessage.empty()) EXPECT_EQ(alert()->message, row.alertMessage);
        }
        // A run that read the listing publishes it again; a failed one leaves both lists alone, also when
        // only the folder list could not be read.
        const bool failed = row.alertTitle && *row.alertTitle == "无法导入文件";
        // The store holds one item throughout, so 1 means that the listing was published again and
        // 0 that the emptied list was left as it was.
        EXPECT_EQ(shell->items().size(), failed ? 0u : 1u);
        EXPECT_EQ(shell->directoryPaths() == std::vector<std::string>{"shown before"}, failed);
    }
    EXPECT_EQ(store->fetchAllItems().size(), 1u);  // the file in its own folder was not copied again
}

// The file import reads both lists before it publishes either: when the folder list cannot be read, the run
// fails and the item list stays as it was too.
TEST_F(LibraryFacet, AFileImportWhoseFolderListCannotBeReadPublishesNeitherList) {
    write("inbox/kept.txt", "kept");
    publishListing();
    // Values that differ from the store's, so a list published in spite of the failure would be
    // noticed.
    shell->items = std::vector<VaultItem>{};
    shell->directoryPaths = std::vector<std::string>{"shown before"};
    store->database().write([](sqlite::Connection& c) { c.execute("ALTER TABLE managed_directories RENAME TO set_aside"); });
    std::optional<std::vector<std::string>> created;
    const auto id = shell->openImportOperation("app.importingFiles", 0);
    // The import is given no files at all, so the one thing left that can fail is the reading of
    // the lists at its end.
    shell->importFilesToInbox(std::nullopt, store, std::nullopt, {}, clock.now(), id,
                              [&](std::vector<std::string> ids) { created = ids; }, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isImporting(); }, 60'000));
    store->database().write([](sqlite::Connection& c) { c.execute("ALTER TABLE set_aside RENAME TO managed_directories"); });
    EXPECT_EQ(shell->importStatusText(), text("导入失败"));
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, text("无法导入文件"));
    // A failed run still calls its completion, with an empty list.
    EXPECT_EQ(created, std::vector<std::string>{});
    EXPECT_TRUE(shell->items().empty());
    EXPECT_EQ(shell->directoryPaths(), std::vector<std::string>{"shown before"});
}

// What an import or a phone batch brought in gets its thumbnails prepared; an import that brought nothing in
// asks for none.
TEST_F(LibraryFacet, ImportsPrepareTheThumbnailsOfWhatTheyBroughtIn) {
    const auto outside = root / "outside";
    fs::create_directories(outside / "only-a-folder");
    for (const char* name : {"x.png", "y.png"}) test::writeFile(outside / name, name);
    publishListing();
    std::mutex mutex;
    std::vector<std::vector<std::string>> requests;
    // The hook may be called from a worker thread while the test reads the list on the main
    // thread, which is why both sides take the mutex.
    shell->prepareThumbnailsHook = [&](const std::vector<std::string>& paths) {
        std::lock_guard lock(mutex);
        requests.push_back(paths);
    };
    // Runs the commit on a thread of its own while the main thread keeps its event loop turning,
    // because a commit that needs the main thread for publishing could otherwise not end. The
    // exception is caught inside the thread, since one that escaped would terminate the program.
    // The join follows the flag and so has almost nothing to wait for.
    const auto commitPhoneBatch = [&] {
        const auto folder = store->phoneImportStagingURL() / platform::randomUUIDUppercase();
        fs::create_directories(folder);
        test::writeFile(folder / "0.received", "phone");
        // The 5 is the byte length of the text "phone" written just above; the size given for a
        // received file has to match its contents.
        const std::vector<PhoneImportReceivedFile> received{{folder / "0.received", "phone.png", 5, std::string(64, 'c')}};
        std::atomic<bool> finished{false};
        std::thread phone([&] {
            try {
                shell->commitPhoneImportBatch(received, std::string("inbox"), clock.now(), std::string(64, 'd'));
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
            finished = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, 30'000));
        phone.join();
    };
    struct Row {
        const char* name;
        std::function<void()> run;
        std::vector<std::string> suffixes;  // of the paths asked for; none: no request
    };
    const std::vector<Row> rows{
        {"nothing brought in",
         [&] {
             shell->importFilesToInbox(std::nullopt, store, std::nullopt, {outside / "only-a-folder"}, clock.now(),
                                       shell->openImportOperation("app.importingFiles", 1), {}, {});
         },
         {}},
        {"into a folder",
         [&] {
             shell->importItemsIntoFolder(std::nullopt, store, "inbox", {outside / "x.png"}, false,
                                          shell->openImportOperation("app.importingItems", 1), {});
         },
         {"inbox/x.png"}},
        {"into the inbox",
         [&] {
             shell->importFilesToInbox(std::nullopt, store, std::nullopt, {outside / "y.png"}, clock.now(),
                                       shell->openImportOperation("app.importingFiles", 1), {}, {});
         },
         {"/y.png"}},
        {"a phone batch", commitPhoneBatch, {"inbox/phone.png"}},
    };
    // Counts the requests expected so far. The row that brings nothing in adds none and is
    // skipped, because no wait can prove that a request will not come; instead the next row's
    // exact count would be one too high if a late request had arrived.
    std::size_t asked = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.run();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isImporting(); }, 60'000));
        ASSERT_TRUE(idle());
        if (row.suffixes.empty()) continue;
        ++asked;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                std::lock_guard lock(mutex);
                return requests.size() >= asked;
            },
            30'000));
        std::lock_guard lock(mutex);
        ASSERT_EQ(requests.size(), asked);  // the import of nothing asked for none
        ASSERT_EQ(requests.back().size(), row.suffixes.size());
        for (std::size_t index = 0; index < row.suffixes.size(); ++index) {
            const auto& path = requests.back()[index];
            const auto& suffix = row.suffixes[index];
            // Compares the ends of the paths. The import into the inbox picks a folder that the
            // test does not fix, so "/y.png" matches wherever the file landed, while "inbox/x.png"
            // also pins the folder.
            EXPECT_TRUE(path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
                << path;
        }
    }
}

// A drop names a reception first and then counts it; the other openers count first.
TEST_F(LibraryFacet, AReceptionPublishesItsProgressBeforeItTurnsBusy) {
    std::vector<std::string> seen;
    QObject receiver;
    QObject::connect(shell.get(), &AppShellState::published, &receiver,
                     [&](const QString& name) { seen.push_back(name.toStdString()); });
    // Called with a bare count and no id: unlike openImportOperation it hands nothing back, and
    // the later drop picks the reception up from the shell.
    shell->beginImportReception(3);
    EXPECT_EQ(seen, (std::vector<std::string>{"importReceptionProgress", "isImporting", "importStatus"}));
    EXPECT_EQ(shell->pendingImportOperations, 1);
    EXPECT_EQ(shell->importStatusText(), templated("app.receivingItems", {"3"}));
}

// The store reports no fraction for a folder, so an import of folders alone stays indeterminate to its end.
TEST_F(LibraryFacet, AnImportOfFoldersAloneNeverShowsAFraction) {
    const auto outside = root / "outside";
    fs::create_directories(outside / "album/inner");
    test::writeFile(outside / "album/inner/deep.txt", std::string(4096, 'd'));
    test::writeFile(outside / "loose.txt", std::string(4096, 'l'));
    struct Row {
        const char* name;
        fs::path source;
        bool fractionShown;
    };
    // The single file is the control. Without it the folder row would pass even if no fraction
    // were ever published for anything.
    for (const Row& row : {Row{"a folder", outside / "album", false}, Row{"a file", outside / "loose.txt", true}}) {
        SCOPED_TRACE(row.name);
        bool fractionShown = false;
        QObject receiver;
        // The observer remembers whether a fraction was visible at any moment, because the
        // progress is empty again once the import has ended. It is made anew for each row and is
        // gone before the flag it writes to.
        QObject::connect(shell.get(), &AppShellState::published, &receiver, [&](const QString& name) {
            if (name == "importReceptionProgress" && shell->importReceptionProgress()) fractionShown = true;
        });
        const auto id = shell->openImportOperation("app.importingItems", 1);
        shell->importItemsIntoFolder(std::nullopt, store, "inbox", {row.source}, false, id, {});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isImporting(); }, 60'000));
        EXPECT_EQ(fractionShown, row.fractionShown);
        EXPECT_EQ(shell->importStatusText(), templated("app.importedItems", {"1"}));
    }
}

// MARK: Move

class LibraryMove : public LibraryFacet {
protected:
    // Makes a small tree: A holds the folder A1 and doc.pdf, and B is empty. The folders are
    // created on the disk and become known to the store and the shell through publishListing.
    void SetUp() override {
        LibraryFacet::SetUp();
        for (const auto* folder : {"inbox/A/A1", "inbox/B"}) fs::create_directories(files() / folder);
        write("inbox/A/doc.pdf", "%PDF-1.4\n");
        publishListing();
    }
    // The check keeps its 0.18 s on the fake clock: wait until it sleeps, then let the time pass.
    void finishCheck() {
        // A sleeper must be there before the clock moves, or the time would pass before the check
        // had begun to wait. Then 100 ms and 80 ms add up to 180 ms; between the two the check
        // must still be running with no request shown, and the real 50 ms give a wake-up that came
        // too early the chance to appear. A failed assertion leaves this helper, not the test that
        // called it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return clock.sleepers() > 0; }, 30'000));
        clock.advance(100ms);
        QTest::qWait(50);
        EXPECT_TRUE(shell->isCheckingMove());
        EXPECT_FALSE(shell->moveRequest());
        clock.advance(80ms);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isCheckingMove(); }, 30'000));
    }
};

TEST_F(LibraryMove, TheDestinationTableOffersInboxFirstAndLeavesOutTheFolderItsChildrenAndItsHolder) {
    // The listed folders are inbox, A, A1 and B. Moving A1 leaves out A1 and its holder A; moving
    // A leaves out A, its child A1 and its holder inbox, so that B alone remains; the file leaves
    // out just its holder A. Inbox stands first wherever it is offered.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"inbox/A/A1", {"inbox", "inbox/B"}},
        {"inbox/A", {"inbox/B"}},
        {"inbox/A/doc.pdf", {"inbox", "inbox/A/A1", "inbox/B"}},
    };
    for (const auto& [path, destinations] : cases) {
        shell->requestMove({path});
        finishCheck();
        ASSERT_TRUE(shell->moveRequest()) << path;
        EXPECT_EQ(shell->moveRequest()->paths, std::vector<std::string>{path});
        EXPECT_EQ(shell->moveRequest()->availableDestinations, destinations) << path;
        // finishCheck expects no request while a check runs, so the one shown for this path has to
        // go before the next path is tried.
        shell->dismissMoveRequest();
    }
}

TEST_F(LibraryMove, AFolderDeletedBeforeTheConfirmationKeepsThePickerOpen) {
    shell->requestMove({"inbox/A/doc.pdf"});
    finishCheck();
    ASSERT_TRUE(shell->moveRequest());
    const auto requestID = shell->moveRequest()->id;
    // The folder goes from the disk while the open picker still offers it, so the confirmation
    // meets a destination that no longer exists.
    fs::remove_all(files() / "inbox/B");
    shell->confirmMove("inbox/B");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isCheckingMove(); }, 30'000));
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, text("无法移动文件"));
    EXPECT_EQ(alert()->message, text("目标文件夹已变化，请重新选择。"));
    ASSERT_TRUE(shell->moveRequest());
    // The id is unchanged, so the picker goes on with the same request instead of being opened
    // anew.
    EXPECT_EQ(shell->moveRequest()->id, requestID);
    EXPECT_TRUE(fs::exists(files() / "inbox/A/doc.pdf"));
}

// A choice the picker did not offer does nothing; while a check runs, a second move command and a confirmation
// are both ignored.
TEST_F(LibraryMove, ChoicesOutsideTheRequestAndCallsDuringACheckAreIgnored) {
    shell->requestMove({"inbox/A/doc.pdf"});
    finishCheck();
    ASSERT_TRUE(shell->moveRequest());
    // A copy, as the request in the shell is compared with it after each ignored call.
    const auto first = *shell->moveRequest();

    shell->confirmMove("inbox/A");  // the folder that holds the file: not offered
    EXPECT_FALSE(shell->isCheckingMove());
    ASSERT_TRUE(idle());
    EXPECT_EQ(shell->moveRequest(), first);
    EXPECT_FALSE(alert());

    shell->requestMove({"inbox/A/A1"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock.sleepers() > 0; }, 30'000));
    // Both calls come while the check for A1 is asleep on the clock. Neither starts anything, and
    // the request shown remains the first one. After the 180 ms the running check publishes its
    // own result, so the paths name A1 and not B, under a new id.
    shell->requestMove({"inbox/B"});
    shell->confirmMove("inbox/B");
    EXPECT_EQ(shell->moveRequest(), first);
    clock.advance(180ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isCheckingMove(); }, 30'000));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(shell->moveRequest());
    EXPECT_EQ(shell->moveRequest()->paths, std::vector<std::string>{"inbox/A/A1"});
    EXPECT_NE(shell->moveRequest()->id, first.id);
    EXPECT_TRUE(fs::exists(files() / "inbox/A/doc.pdf"));
    EXPECT_FALSE(alert());
}

TEST_F(LibraryMove, ASelectionWithASymbolicLinkHasNoDestination) {
    // The link leads to a folder inside the vault that would itself be a valid place. One such
    // link in the selection leaves the whole selection without a destination, although doc.pdf
    // alone could go to three folders.
    fs::create_directory_symlink(files() / "inbox/B", files() / "inbox/shortcut");
    shell->requestMove({"inbox/A/doc.pdf", "inbox/shortcut"});
    finishCheck();
    EXPECT_FALSE(shell->moveRequest());
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->message, text("没有可用的目标文件夹。"));
}

TEST_F(LibraryMove, TheOpenDocumentFollowsItsFileToTheNewFolder) {
    const auto pdf = item("inbox/A/doc.pdf");
    // Sets the document area by hand as if doc.pdf were open, so that the move has an open
    // document to take along.
    shell->activeItem = pdf;
    shell->detailFileURL = store->itemFileURL(pdf.id);
    std::vector<std::pair<std::string, fs::path>> tabResources;
    shell->documentTabResourcesHook = [&](const std::string& id, const fs::path& url) { tabResources.emplace_back(id, url); };
    int leaves = 0;
    // The move waits for the answer given through done. A null exception lets it go on, and the
    // counter shows that the question was asked once.
    shell->prepareToLeaveDocumentHook = [&](std::function<void(std::exception_ptr)> done) {
        ++leaves;
        done(nullptr);
    };
    shell->requestMove({"inbox/A/doc.pdf"});
    finishCheck();
    ASSERT_TRUE(shell->moveRequest());
    shell->confirmMove("inbox/B");
    // The confirmation turns the busy flag on before it returns, so a second confirmation in the
    // same turn of the event loop would be ignored.
    EXPECT_TRUE(shell->isCheckingMove());
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->detailFileURL() == files() / "inbox/B/doc.pdf"; }, 30'000));
    EXPECT_TRUE(idle());
    EXPECT_FALSE(shell->moveRequest());
    EXPECT_EQ(shell->activeItem()->managedPath, "inbox/B/doc.pdf");
    EXPECT_EQ(leaves, 1);
    ASSERT_EQ(tabResources.size(), 1u);
    // The open tab is told of the new file as well, once, under the unchanged item id: a move
    // changes the path and never the identity.
    EXPECT_EQ(tabResources.front(), std::make_pair(pdf.id, files() / "inbox/B/doc.pdf"));
    EXPECT_TRUE(fs::exists(files() / "inbox/B/doc.pdf"));
    EXPECT_FALSE(alert());
}

TEST_F(LibraryMove, AVetoOfTheOpenDocumentMovesNothing) {
    // An exception handed to done is a veto. The move ends before the file is touched, and the
    // alert takes its title from the operation and its message from the exception.
    shell->prepareToLeaveDocumentHook = [](std::function<void(std::exception_ptr)> done) {
        done(std::make_exception_ptr(VaultStore::StoreError(VaultStore::StoreError::Case::externalModificationConflict)));
    };
    shell->moveItemsToFolder({"inbox/A/doc.pdf"}, "inbox/B");
    ASSERT_TRUE(QTest::qWaitFor([&] { return alert().has_value(); }, 30'000));
    EXPECT_EQ(alert()->title, text("无法移动文件"));
    EXPECT_EQ(alert()->message,
              L10n::userMessage(VaultStore::StoreError(VaultStore::StoreError::Case::externalModificationConflict)));
    EXPECT_TRUE(fs::exists(files() / "inbox/A/doc.pdf"));
}

// The shell's own leave step: an edit of the open note that is not yet saved reaches the note's file before
// a move or a rename takes it (or its folder) elsewhere, and the note stays open at its new place. The note
// has followed its file before the operation goes on to republish the listing.
TEST_F(LibraryMove, AnUnsavedEditOfTheOpenNoteIsSavedBeforeAMoveOrRename) {
    struct Row {
        const char* what;
        std::function<void(const VaultItem& note)> run;
    };
    // In this order: the folder rename comes last, as it renames the folder the other rows start from.
    const std::vector<Row> rows{
        {"move", [&](const VaultItem& note) { shell->moveItemsToFolder({note.managedPath}, "inbox/B"); }},
        {"file rename",
         [&](const VaultItem& note) { shell->renameItem(note, "renamed" + note.dottedExtension(), store); }},
        {"folder rename", [&](const VaultItem&) { shell->renameDirectory("inbox/A", "Renamed", store); }},
    };
    // Note timers run on a clock that this test never advances, so a saved text can have come from
    // the leave step alone.
    shell->documentClock = &noteClock;  // the autosave never fires on its own
    // Where the open note is shown whenever a republished listing first has it at a new place.
    std::vector<std::optional<fs::path>> shownWhenListed;
    std::optional<VaultItem> watched;
    int listings = 0;
    QObject listening;  // goes before the values the observer writes
    QObject::connect(shell.get(), &AppShellState::published, &listening, [&](const QString& name) {
        // Listings are counted throughout, but a place is recorded just while a note is watched
        // and when the listing has it under a path other than that of the watched snapshot.
        // Publications without the change are therefore passed over.
        if (name == "items") ++listings;
        if (name != "items" || !watched) return;
        for (const auto& listed : shell->items())
            if (listed.id == watched->id && listed.managedPath != watched->managedPath)
                shownWhenListed.push_back(shell->detailFileURL());
    });
    for (const auto& row : rows) {
        // Each row makes its own note in A, so that a row does not depend on where the one before
        // it left its note.
        const auto note = store->createNote("inbox/A");
        shell->items = store->fetchAllItems();
        const fs::path before = store->itemFileURL(note.id);
        // Taken before the note is opened, so the wait below can tell that the open's own reading
        // of the list has arrived.
        const int listedBeforeOpening = listings;
        shell->openItem(note);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return shell->activeNote() && shell->activeNote()->id == note.id && !shell->isOpeningDetailItem(); },
            30'000))
            << row.what;
        // The open reads the list once more after its inspector values; that read is the open's, not the
        // row's, so the row starts once it has landed.
        ASSERT_TRUE(QTest::qWaitFor([&] { return listings > listedBeforeOpening; }, 30'000)) << row.what;
        shell->editNoteText("an edit not saved yet");
        ASSERT_TRUE(shell->noteHasUnsavedChanges()) << row.what;
        shownWhenListed.clear();
        // From here the observer records. The snapshot keeps the old path, and that is what a new
        // place is recognised by.
        watched = note;
        row.run(note);
        ASSERT_TRUE(idle()) << row.what;
        EXPECT_FALSE(alert()) << row.what;
        const fs::path after = store->itemFileURL(note.id);
        ASSERT_FALSE(shownWhenListed.empty()) << row.what;
        // The first recorded value is what the document area showed when the moved note was first
        // listed. If the listing were published before the document had followed, the old file
        // would be here.
        EXPECT_EQ(shownWhenListed.front(), after) << row.what;
        EXPECT_EQ(shell->detailFileURL(), after) << row.what;
        EXPECT_NE(after, before) << row.what;
        EXPECT_FALSE(fs::exists(before)) << row.what;
        // The edit is read from the new place while the old path is gone. Had the note been saved
        // after the move instead, the text would have ended up at the old path or been lost.
        EXPECT_EQ(test::readFile(after), "an edit not saved yet") << row.what;
        ASSERT_TRUE(shell->activeNote()) << row.what;
        EXPECT_EQ(shell->activeNote()->id, note.id) << row.what;
        EXPECT_EQ(files() / shell->activeNote()->managedPath, after) << row.what;
        EXPECT_FALSE(shell->noteHasUnsavedChanges()) << row.what;
        // Stops the recording before the next row creates and opens its own note.
        watched.reset();
    }
}

// The shell's own leave step refuses (the note's view cannot let go): nothing moves or is renamed, and the
// alert names the operation with the refusal's message.
TEST_F(LibraryMove, TheOpenNoteRefusingToBeLeftStopsMovesAndRenames) {
    shell->documentClock = &noteClock;
    const auto note = store->createNote("inbox/A");
    shell->items = store->fetchAllItems();
    const fs::path before = store->itemFileURL(note.id);
    shell->openItem(note);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return shell->activeNote() && shell->activeNote()->id == note.id && !shell->isOpeningDetailItem(); }, 30'000));
    // Answering false means that the note's view will not let go. The shell turns this into a
    // DetailNavigationError, whose message the alerts below carry.
    shell->prepareDocumentForNavigation = [] { return false; };
    struct Row {
        const char* title;
        std::function<void()> run;
    };
    // One note serves the three rows, because a refused operation leaves its path unchanged; each
    // row would fail if the one before it had moved the note after all.
    const std::vector<Row> rows{
        {"无法移动文件", [&] { shell->moveItemsToFolder({note.managedPath}, "inbox/B"); }},
        {"无法重命名文件", [&] { shell->renameItem(note, "renamed" + note.dottedExtension(), store); }},
        {"无法重命名文件夹", [&] { shell->renameDirectory("inbox/A", "Renamed", store); }},
    };
    for (const auto& row : rows) {
        shell->activePresentation = std::nullopt;
        row.run();
        ASSERT_TRUE(idle()) << row.title;
        ASSERT_TRUE(alert()) << row.title;
        EXPECT_EQ(alert()->title, text(row.title));
        EXPECT_EQ(alert()->message, L10n::userMessage(std::make_exception_ptr(DetailNavigationError())));
        // The store's record is checked here and the disk on the next line, since a half-done
        // operation could change one of them without the other.
        EXPECT_EQ(store->itemFileURL(note.id), before) << row.title;
        EXPECT_TRUE(fs::exists(before)) << row.title;
    }
    shell->prepareDocumentForNavigation = nullptr;
}

// MARK: Trash

class LibraryTrash : public LibraryFacet {
protected:
    // Five items: two under F, one of them in a nested folder, and three loose files in the inbox.
    // Trashing F thus takes two items in one entry, and the loose files serve as those that stay.
    void SetUp() override {
        LibraryFacet::SetUp();
        write("inbox/F/doc.pdf", "%PDF-1.4\n");
        write("inbox/F/sub/b.txt", "b");
        write("inbox/c.txt", "c");
        write("inbox/d.txt", "d");
        write("inbox/e.txt", "e");
        publishListing();
    }
    // Runs the asynchronous move up to its completion and returns the ids it trashed; an empty
    // optional means that no answer came. The exception is ignored here, so tests that look at it
    // call moveToTrash themselves. An answer does not mean that the follow-up work is over, which
    // is why tests that compare lists wait for idle() afterwards.
    std::optional<std::set<std::string>> trash(const std::vector<std::string>& paths) {
        std::optional<std::set<std::string>> trashed;
        shell->moveToTrash(paths, nullptr, [&](std::set<std::string> ids, std::exception_ptr) { trashed = ids; });
        if (!QTest::qWaitFor([&] { return trashed.has_value(); }, 60'000)) ADD_FAILURE() << "trash did not finish";
        return trashed;
    }
};

TEST_F(LibraryTrash, TrashingAFolderWithAnOpenDocumentCleansEveryList) {
    const auto pdf = item("inbox/F/doc.pdf");
    const auto other = item("inbox/c.txt");
    // The link joins a file that stays to one that goes, so it has to vanish from the shown links
    // along with the trashed end.
    store->addManualLinks(other.id, {pdf.id});
    shell->allLinks = store->fetchLinks();
    ASSERT_EQ(shell->allLinks().size(), 1u);
    shell->activeItem = pdf;
    shell->currentDirectory = "inbox/F/sub";
    // The detail's item sequence and back stack lose the trashed item, keeping the order of the others.
    shell->detailNavigationIDs = std::vector<std::string>{other.id, pdf.id, "elsewhere"};
    shell->detailBackStack = std::vector<DetailHistoryEntry>{{pdf.id, "doc.pdf", {}, std::nullopt},
                                                             {other.id, "c.txt", {}, std::nullopt}};
    // The back/forward history is the tab discard's to clean, not the trash's own.
    using D = NavigationDestination;
    // Contains a destination for the trashed item on purpose: the list has to be the same at the
    // end, and so does the index into it.
    const std::vector<D> history{D::forPage(AppPageID::files), D::forDetail(pdf.id), D::forDetail(other.id)};
    shell->navigationHistory = history;
    shell->navigationHistoryIndex = 2;
    std::vector<std::string> discardedTabs;
    std::vector<std::string> reported;
    shell->discardDocumentTabStatesHook = [&](const std::set<std::string>& ids) {
        discardedTabs.insert(discardedTabs.end(), ids.begin(), ids.end());
    };
    bool done = false;
    // The folder path stands for its contents. The first callback gets the ids of the two items
    // under F, the second one says that the operation has ended.
    shell->moveToTrashShowingErrors({"inbox/F"}, [&](std::vector<std::string> ids) { reported = ids; }, [&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60'000));
    EXPECT_EQ(reported.size(), 2u);
    EXPECT_NE(std::find(discardedTabs.begin(), discardedTabs.end(), pdf.id), discardedTabs.end());
    for (const auto& listed : shell->items()) EXPECT_EQ(listed.managedPath.rfind("inbox/F/", 0), std::string::npos);
    EXPECT_EQ(shell->items().size(), 3u);
    EXPECT_TRUE(shell->allLinks().empty());
    EXPECT_EQ(shell->detailNavigationIDs(), (std::vector<std::string>{other.id, "elsewhere"}));
    ASSERT_EQ(shell->detailBackStack().size(), 1u);
    EXPECT_EQ(shell->detailBackStack().front().itemID, other.id);
    EXPECT_EQ(shell->navigationHistory, history);
    EXPECT_EQ(shell->navigationHistoryIndex, 2);
    // The shown folder was inbox/F/sub. It went to the trash and so did its parent F, so the
    // nearest folder that is left is the inbox.
    EXPECT_EQ(shell->currentDirectory(), "inbox");
    ASSERT_EQ(shell->trashEntries().size(), 1u);
    EXPECT_EQ(shell->trashEntries().front().originalPath, "inbox/F");
    EXPECT_FALSE(alert());
}

TEST_F(LibraryTrash, AfterEachMoveTheListsEqualAFullReadOfTheStore) {
    write("inbox/G/one.txt", "1");
    write("inbox/G/two.txt", "2");
    write("inbox/H/one.txt", "1");
    write("inbox/H/two.txt", "2");
    publishListing();
    const auto kept = item("inbox/d.txt");
    // Together with the line below this makes four links: d to b, d to G/one, d to e, and c to
    // G/two. Trashing sub takes the first, trashing c.txt takes the last, trashing G takes the
    // second, and d to e is the one that remains at the end.
    store->addManualLinks(kept.id, {item("inbox/F/sub/b.txt").id, item("inbox/G/one.txt").id, item("inbox/e.txt").id});
    store->addManualLinks(item("inbox/c.txt").id, {item("inbox/G/two.txt").id});
    shell->allLinks = store->fetchLinks();
    shell->trashEntries = store->fetchTrashEntries();
    ASSERT_EQ(shell->allLinks().size(), 4u);
    // A nested folder; a file with a missing path beside it; a folder with its own file named too; two files
    // whose entries share their moment (the trash list orders them by id).
    const std::vector<std::vector<std::string>> moves{{"inbox/F/sub"},
                                                      {"inbox/c.txt", "inbox/missing.txt"},
                                                      {"inbox/G", "inbox/G/one.txt"},
                                                      {"inbox/H/two.txt", "inbox/H/one.txt"}};
    for (const auto& paths : moves) {
        const auto trashed = trash(paths);
        // Checked for an answer first; that the set is not empty matters for the second move,
        // where one of the two paths does not exist and the other must still be trashed.
        ASSERT_TRUE(trashed);
        EXPECT_FALSE(trashed->empty()) << paths.front();
        ASSERT_TRUE(idle());
        // The expectation is the store's own answer, order included, and not a list written here.
        // A shell that patched its lists by hand would have to arrive at exactly this.
        EXPECT_EQ(shell->items(), store->fetchAllItems()) << paths.front();
        EXPECT_EQ(shell->allLinks(), store->fetchLinks()) << paths.front();
        EXPECT_EQ(shell->directoryPaths(), store->fetchDirectoryPaths()) << paths.front();
        EXPECT_EQ(shell->trashEntries(), store->fetchTrashEntries()) << paths.front();
        // The move with the path that does not exist leaves an alert behind, which the following
        // moves should not inherit.
        shell->activePresentation = std::nullopt;
    }
    EXPECT_EQ(shell->allLinks().size(), 1u);  // d.txt to e.txt
    EXPECT_EQ(shell->items().size(), 3u);     // doc.pdf, d.txt, e.txt
}

// The lists are read again whole after every move, also one that moved nothing: what changed in the store
// behind the shell's back (a file trashed elsewhere, a new link) shows once the move is done.
TEST_F(LibraryTrash, EveryMoveReadsTheListsAgainWhole) {
    shell->allLinks = store->fetchLinks();
    shell->trashEntries = store->fetchTrashEntries();
    // Done on the store directly, so the shell still lists e.txt and knows nothing of the new link
    // until it reads again.
    store->moveToTrash({"inbox/e.txt"});
    store->addManualLinks(item("inbox/c.txt").id, {item("inbox/d.txt").id});
    ASSERT_TRUE(shell->allLinks().empty());
    struct Move {
        std::vector<std::string> paths;
        size_t trashed;
    };
    // The first move finds nothing to trash and still has to refresh the lists; the second one
    // trashes the single file in sub.
    for (const Move& move : {Move{{"inbox/missing.txt"}, 0}, Move{{"inbox/F/sub"}, 1}}) {
        const auto trashed = trash(move.paths);
        ASSERT_TRUE(trashed);
        EXPECT_EQ(trashed->size(), move.trashed) << move.paths.front();
        ASSERT_TRUE(idle());
        EXPECT_EQ(shell->items(), store->fetchAllItems()) << move.paths.front();
        EXPECT_EQ(shell->allLinks(), store->fetchLinks()) << move.paths.front();
        EXPECT_EQ(shell->trashEntries(), store->fetchTrashEntries()) << move.paths.front();
        EXPECT_EQ(shell->allLinks().size(), 1u) << move.paths.front();
        shell->activePresentation = std::nullopt;
    }
}

TEST_F(LibraryTrash, TwoFailuresOfThreeGiveOneAlertWithTheirCount) {
    // The two paths that do not exist fail one by one without holding c.txt back. Their number
    // stands in the title of one common alert instead of there being one alert each.
    const auto trashed = trash({"inbox/c.txt", "inbox/missing-1.txt", "inbox/missing-2.txt"});
    ASSERT_TRUE(trashed);
    EXPECT_EQ(trashed->size(), 1u);
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, templated("app.trashFailures", {"2"}));
    EXPECT_FALSE(alert()->message.empty());
    for (const auto& listed : shell->items()) EXPECT_NE(listed.managedPath, "inbox/c.txt");
}

// The Files page's folder moves up to the nearest folder that remains when it went to the trash, and stays
// where it is when something else did.
TEST_F(LibraryTrash, TheShownFolderMovesUpOnlyWhenItIsTrashed) {
    struct Row {
        const char* shown;
        const char* trashed;
        const char* after;
    };
    // In the first row the shown folder itself goes, and its parent F, which still holds doc.pdf,
    // takes its place. The second row then finds F in place and trashes a file outside it.
    const Row rows[] = {{"inbox/F/sub", "inbox/F/sub", "inbox/F"}, {"inbox/F", "inbox/c.txt", "inbox/F"}};
    for (const auto& row : rows) {
        shell->currentDirectory = std::string(row.shown);
        ASSERT_TRUE(trash({row.trashed})) << row.trashed;
        ASSERT_TRUE(idle());
        EXPECT_EQ(shell->currentDirectory(), row.after) << row.trashed;
    }
}

// Items moved to the trash stay out of a search that publishes later, even one whose live items were read
// before the move.
TEST_F(LibraryTrash, ALaterSearchLeavesTheTrashedItemsOut) {
    const auto gone = item("inbox/c.txt").id;
    const auto kept = item("inbox/d.txt").id;
    const std::map<std::string, SearchResultMetadata> found{{gone, {}}, {kept, {}}};
    // The live ids are passed in by the caller. After the move the same set, now out of date, is
    // passed again and still names c.txt; that the result leaves it out shows that the shell keeps
    // its own record of trashed items.
    ASSERT_EQ(searchFacet(*shell).filterSearchResultMetadata(found, {gone, kept}).size(), 2u);
    ASSERT_TRUE(trash({"inbox/c.txt"}));
    ASSERT_TRUE(idle());
    EXPECT_EQ(searchFacet(*shell).filterSearchResultMetadata(found, {gone, kept}),
              (std::map<std::string, SearchResultMetadata>{{kept, {}}}));
}

// A store that throws changes nothing the shell publishes; the callers that show errors get the alert "无法移到
// 回收站" with the error's text.
TEST_F(LibraryTrash, AThrowingStoreChangesNothingAndTheCallersThatShowErrorsAlert) {
    const auto execute = [&](const std::string& sql) {
        store->database().write([&](sqlite::Connection& connection) { connection.execute(sql); });
    };
    const auto listed = shell->items();
    struct Row {
        const char* what;
        // The three entry points have different signatures, so each row wraps its own call and
        // reports through one common callback.
        std::function<void(std::function<void()>)> move;  // calls its argument once the move has answered
        bool alerts;
    };
    int told = 0;
    const std::vector<Row> rows{
        {"the operation",
         [&](std::function<void()> answered) {
             // The plain operation hands the exception to its completion and shows nothing,
             // leaving it to the caller. The two other entry points turn the same failure into the
             // alert.
             shell->moveToTrash({"inbox/c.txt"}, [&](std::vector<std::string>) { ++told; },
                                [answered](std::set<std::string> ids, std::exception_ptr failure) {
                                    EXPECT_TRUE(ids.empty());
                                    EXPECT_TRUE(failure);
                                    answered();
                                });
         },
         false},
        {"the error-showing caller",
         [&](std::function<void()> answered) {
             shell->moveToTrashShowingErrors({"inbox/c.txt"}, [&](std::vector<std::string>) { ++told; }, answered);
         },
         true},
        {"the one-path entry",
         [&](std::function<void()> answered) {
             // This overload has no completion to wait for, so the row answers at once and relies
             // on idle() below to see the move through.
             shell->moveToTrash(std::string("inbox/c.txt"));  // starts the move and returns
             answered();
         },
         true},
    };
    // The table stays hidden for the three rows, so none of them can record an entry, and c.txt
    // has to be listed after each.
    execute("ALTER TABLE trash_entries RENAME TO hidden_for_test");
    for (const auto& row : rows) {
        shell->activePresentation = std::nullopt;
        bool answered = false;
        row.move([&] { answered = true; });
        ASSERT_TRUE(idle()) << row.what;
        EXPECT_TRUE(answered) << row.what;
        EXPECT_EQ(shell->items(), listed) << row.what;
        EXPECT_TRUE(shell->trashEntries().empty()) << row.what;
        ASSERT_EQ(alert().has_value(), row.alerts) << row.what;
        if (row.alerts) {
            EXPECT_EQ(alert()->title, text("无法移到回收站")) << row.what;
            EXPECT_FALSE(alert()->message.empty()) << row.what;
        }
    }
    execute("ALTER TABLE hidden_for_test RENAME TO trash_entries");
    // The callback that receives trashed ids belongs to moves that succeeded and was not called by
    // any row.
    EXPECT_EQ(told, 0);
    EXPECT_TRUE(store->fetchTrashEntries().empty());
}

// The preview window as the shell drives it: shown until dismissed.
class ShownPreview : public QuickLookPresenter {
public:
    void present(const std::filesystem::path&, bool) override { presented = true; }
    void dismiss() override { presented = false; }
    bool isPresented() const override { return presented; }
    bool presented = false;
};

// A visible preview closes only when its file went to the trash, itself or inside a trashed folder; the
// whole managed path is compared, so a file of the same name in another folder stays shown.
TEST_F(LibraryTrash, APreviewClosesOnlyWhenItsOwnFileIsTrashed) {
    write("inbox/a.pdf", "%PDF-1.4\n");
    write("inbox/Old/a.pdf", "%PDF-1.4\n");
    publishListing();
    struct Row {
        const char* shown;
        const char* trashed;
        bool closes;
    };
    // The order matters, as the files really go to the trash. The last row trashes the file that
    // the first row had on show, so that file must not be touched before; the first row trashes
    // its namesake in the inbox instead.
    const Row rows[] = {
        {"inbox/Old/a.pdf", "inbox/a.pdf", false},
        {"inbox/F/sub/b.txt", "inbox/F", true},
        {"inbox/d.txt", "inbox/c.txt", false},
        {"inbox/Old/a.pdf", "inbox/Old/a.pdf", true},
    };
    auto preview = std::make_shared<ShownPreview>();
    // The shell drives the presenter through its interface, and the test asks the shell, not the
    // presenter, whether a preview is visible.
    shell->installQuickLookPresenter(preview);
    for (const auto& row : rows) {
        const auto url = shell->managedFileURL(row.shown);
        ASSERT_TRUE(url) << row.shown;
        shell->showQuickLook(*url);
        ASSERT_TRUE(shell->isQuickLookVisible()) << row.shown;
        ASSERT_TRUE(trash({row.trashed})) << row.trashed;
        EXPECT_EQ(shell->isQuickLookVisible(), !row.closes) << row.shown << " after " << row.trashed;
        // Closes what a row left open, so that the next one starts with a preview of its own.
        shell->closeQuickLook();
    }
}

// A move that trashes nothing tells no caller, drops no tab and leaves the detail lists alone: without a
// store nothing at all happens; with every path failing the lists are still read again and one alert
// counts the failures.
TEST_F(LibraryTrash, AMoveThatTrashesNothingCleansNoListAndTellsNoCaller) {
    const auto kept = item("inbox/c.txt");
    struct Row {
        const char* what;
        bool withStore;
        std::vector<std::string> paths;
        std::optional<std::string> alertTitle;
    };
    const std::vector<Row> rows{
        {"no store", false, {"inbox/c.txt"}, std::nullopt},
        {"every path failing", true, {"inbox/missing-1.txt", "inbox/missing-2.txt"},
         templated("app.trashFailures", {"2"})},
    };
    for (const auto& row : rows) {
        shell->store = row.withStore ? store : nullptr;
        shell->activePresentation = std::nullopt;
        // A stale listing: a re-read replaces it with the store's, no re-read leaves it.
        const std::vector<VaultItem> stale{kept};
        shell->items = stale;
        shell->trashEntries = std::vector<VaultTrashEntry>{};
        shell->detailNavigationIDs = std::vector<std::string>{kept.id};
        shell->detailBackStack = std::vector<DetailHistoryEntry>{{kept.id, "c.txt", {}, std::nullopt}};
        int told = 0;
        int discarded = 0;
        // The counter belongs to this pass of the loop, so the hook is replaced in each pass and
        // taken away after the loop.
        shell->discardDocumentTabStatesHook = [&](const std::set<std::string>&) { ++discarded; };
        std::optional<std::set<std::string>> trashed;
        shell->moveToTrash(row.paths, [&](std::vector<std::string>) { ++told; },
                           [&](std::set<std::string> ids, std::exception_ptr) { trashed = ids; });
        // Both rows have to answer, also the one without a store: a caller waiting for the
        // completion must not be left hanging.
        ASSERT_TRUE(QTest::qWaitFor([&] { return trashed.has_value(); }, 60'000)) << row.what;
        ASSERT_TRUE(idle()) << row.what;
        EXPECT_TRUE(trashed->empty()) << row.what;
        EXPECT_EQ(told, 0) << row.what;
        EXPECT_EQ(discarded, 0) << row.what;
        EXPECT_EQ(shell->detailNavigationIDs(), std::vector<std::string>{kept.id}) << row.what;
        EXPECT_EQ(shell->detailBackStack().size(), 1u) << row.what;
        // Without a store the one-item list has to be left as it is; with a store it gives way to
        // the full listing, which still has c.txt in it.
        EXPECT_EQ(shell->items(), row.withStore ? store->fetchAllItems() : stale) << row.what;
        EXPECT_TRUE(shell->trashEntries().empty()) << row.what;
        ASSERT_EQ(alert().has_value(), row.alertTitle.has_value()) << row.what;
        if (row.alertTitle) {
            EXPECT_EQ(alert()->title, *row.alertTitle) << row.what;
            EXPECT_FALSE(alert()->message.empty()) << row.what;
        }
    }
    shell->store = store;
    shell->discardDocumentTabStatesHook = nullptr;
}

// When the lists cannot be read again after a move, the moved file is still gone from what the shell lists,
// the trash list keeps what it showed before, one line is logged and no alert is shown.
TEST_F(LibraryTrash, AFailedRereadKeepsTheTrashListAndLogsOnce) {
    const auto execute = [&](const std::string& sql) {
        store->database().write([&](sqlite::Connection& connection) { connection.execute(sql); });
    };
    const auto gone = item("inbox/c.txt");
    // Puts one entry into the trash first, so that there is an earlier list that can be kept or
    // lost.
    ASSERT_TRUE(trash({"inbox/d.txt"}));
    const std::vector<VaultTrashEntry> before = store->fetchTrashEntries();
    ASSERT_EQ(before.size(), 1u);
    shell->trashEntries = before;
    // The move itself does not need this table, but the reading of the links after it does. The
    // file is therefore trashed for good and the failure falls into the refresh.
    execute("ALTER TABLE semantic_links RENAME TO hidden_for_test");
    // The capture encloses the one call under test, so that lines from the preparation are not
    // counted.
    testing::internal::CaptureStderr();
    const auto trashed = trash({"inbox/c.txt"});
    const auto logged = testing::internal::GetCapturedStderr();
    execute("ALTER TABLE hidden_for_test RENAME TO semantic_links");
    ASSERT_TRUE(trashed);
    EXPECT_EQ(*trashed, std::set<std::string>{gone.id});
    // The shell goes on showing one entry although the store now has two: a list that could not be
    // read is left as it was instead of being emptied.
    EXPECT_EQ(shell->trashEntries(), before);
    EXPECT_EQ(store->fetchTrashEntries().size(), before.size() + 1);
    for (const auto& listed : shell->items()) EXPECT_NE(listed.id, gone.id);
    const std::string line = "[Tessaril.ManualLinks] Trash succeeded but view reconciliation failed: ";
    const auto first = logged.find(line);
    EXPECT_NE(first, std::string::npos) << logged;
    // Searching again from just behind the first hit finds nothing, which proves that the line was
    // written a single time.
    EXPECT_EQ(logged.find(line, first + 1), std::string::npos) << logged;
    EXPECT_FALSE(alert());
}

TEST_F(LibraryTrash, RestoringThreeWithTheSecondFailingRestoresTheOthers) {
    trash({"inbox/c.txt"});
    trash({"inbox/d.txt"});
    trash({"inbox/e.txt"});
    ASSERT_EQ(shell->trashEntries().size(), 3u);
    std::vector<std::string> ids;
    for (const auto& entry : shell->trashEntries()) ids.push_back(entry.id);
    // The middle id is replaced by one that no entry has, and ids[1] is not asked for at all. The
    // first and third entries are restored around the failure, and ids[1] is what remains in the
    // trash.
    const std::vector<std::string> request{ids[0], "00000000-0000-4000-8000-000000000000", ids[2]};
    bool done = false;
    shell->restoreTrashEntries(request, [&] { done = true; });
    // A restored item can set off an importance pass, whose pause sits on the fake clock; a plain
    // wait could stand still there.
    ASSERT_TRUE(waitPassingImportancePause([&] { return done; }));
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, templated("app.restoreFailures", {"1"}));
    ASSERT_EQ(shell->trashEntries().size(), 1u);
    EXPECT_EQ(shell->trashEntries().front().id, ids[1]);
    // Two items under F never left, and two of the three trashed files are back.
    EXPECT_EQ(shell->items().size(), 4u);
}

// A trashed item is kept out of search results until it is restored: afterwards later searches list it again.
// A restore of no entries shows no alert and still publishes the lists anew.
TEST_F(LibraryTrash, ARestoredItemComesBackToSearchesAndAnEmptyRestoreStillRepublishes) {
    const auto kept = item("inbox/c.txt");
    trash({"inbox/c.txt"});
    const std::map<std::string, SearchResultMetadata> metadata{{kept.id, SearchResultMetadata{}}};
    // The same set goes into the filter before and after the restore, so a different answer can
    // come from the shell's record of trashed items alone.
    const std::set<std::string> live{kept.id};
    EXPECT_TRUE(searchFacet(*shell).filterSearchResultMetadata(metadata, live).empty());
    ASSERT_EQ(shell->trashEntries().size(), 1u);
    bool done = false;
    shell->restoreTrashEntries({shell->trashEntries().front().id}, [&] { done = true; });
    ASSERT_TRUE(waitPassingImportancePause([&] { return done; }));
    EXPECT_FALSE(alert());
    EXPECT_EQ(searchFacet(*shell).filterSearchResultMetadata(metadata, live), metadata);

    // Nothing asked: the lists are read and published again all the same, without an alert.
    shell->items = std::vector<VaultItem>{};
    // An entry made up on the spot, as a mark: the store's trash is empty by now, so it must be
    // gone after the lists have been published again.
    shell->trashEntries = std::vector<VaultTrashEntry>{VaultTrashEntry{}};
    done = false;
    shell->restoreTrashEntries({}, [&] { done = true; });
    ASSERT_TRUE(waitPassingImportancePause([&] { return done; }));
    EXPECT_FALSE(alert());
    EXPECT_EQ(shell->items().size(), store->fetchAllItems().size());
    EXPECT_FALSE(shell->items().empty());
    EXPECT_TRUE(shell->trashEntries().empty());
}

// When the lists cannot be read again after a restore or a permanent deletion (a table hidden for a moment),
// the refresh's own alert stays while no entry failed; with an entry failing as well, its count is the alert.
TEST_F(LibraryTrash, AFailedRefreshAlertsUnlessAnEntryFailedAsWell) {
    const auto execute = [&](const std::string& sql) {
        store->database().write([&](sqlite::Connection& connection) { connection.execute(sql); });
    };
    trash({"inbox/c.txt"});
    trash({"inbox/d.txt"});
    ASSERT_EQ(shell->trashEntries().size(), 2u);
    const std::string first = shell->trashEntries()[0].id;
    const std::string second = shell->trashEntries()[1].id;
    const std::string missing = "00000000-0000-4000-8000-000000000000";
    struct Row {
        const char* what;
        const char* table;  // hidden while the lists are read again
        bool restore;
        std::vector<std::string> entries;
        std::string title;
    };
    // The rows build on each other. The first restores one entry, the second the other one along
    // with an id that does not exist, so the deletions afterwards find an empty trash. Where an
    // entry fails, the title counts it; where none does, the title is that of the failed refresh.
    const std::vector<Row> rows{
        {"restore, none failing", "semantic_links", true, {first}, text("无法恢复文件")},
        {"restore, one failing", "semantic_links", true, {second, missing}, templated("app.restoreFailures", {"1"})},
        {"deletion, none asked", "trash_entries", false, {}, text("无法永久删除")},
        {"deletion, one failing", "trash_entries", false, {missing}, templated("app.deleteFailures", {"1"})},
    };
    for (const auto& row : rows) {
        shell->activePresentation = std::nullopt;
        // Hidden before the call and put back after its completion, so both the operation and its
        // refresh run without the table. For the restores this spares the entries themselves, as
        // they do not need the links.
        execute(std::string("ALTER TABLE ") + row.table + " RENAME TO hidden_for_test");
        bool done = false;
        if (row.restore) shell->restoreTrashEntries(row.entries, [&] { done = true; });
        else shell->deleteTrashEntriesPermanently(row.entries, [&] { done = true; });
        ASSERT_TRUE(waitPassingImportancePause([&] { return done; })) << row.what;
        execute(std::string("ALTER TABLE hidden_for_test RENAME TO ") + row.table);
        ASSERT_TRUE(alert()) << row.what;
        EXPECT_EQ(alert()->title, row.title) << row.what;
    }
    // Both restores went through although their refreshes failed.
    EXPECT_TRUE(store->fetchTrashEntries().empty());
}

TEST_F(LibraryTrash, PermanentDeletionRemovesTheEntriesThumbnailsAndCountsRefusals) {
    trash({"inbox/F"});
    ASSERT_EQ(shell->trashEntries().size(), 1u);
    const auto entry = shell->trashEntries().front();
    // Asked for before the deletion, because the link from an entry to its items goes with the
    // entry.
    const auto itemIDs = store->fetchTrashEntryItemIDs(entry.id);
    ASSERT_EQ(itemIDs.size(), 2u);
    const auto thumbnails = root / "thumbnails";
    fs::create_directories(thumbnails);
    for (const auto& id : itemIDs) test::writeFile(thumbnails / (id + ".png"), "png");
    // The hook captures the folder by value and deletes one file per item id, which makes each
    // removal visible on the disk.
    shell->removeThumbnailHook = [thumbnails](const std::string& id) { fs::remove(thumbnails / (id + ".png")); };
    bool done = false;
    // The second id has no entry. It is counted as one failure with the message for an item that
    // is not found, and the valid entry beside it is deleted all the same.
    shell->deleteTrashEntriesPermanently({entry.id, "not-a-uuid"}, [&] { done = true; });
    ASSERT_TRUE(waitPassingImportancePause([&] { return done; }));
    EXPECT_TRUE(shell->trashEntries().empty());
    for (const auto& id : itemIDs) EXPECT_FALSE(fs::exists(thumbnails / (id + ".png"))) << id;
    // The trashed files themselves must be off the disk too, not just their entries out of the
    // store.
    EXPECT_TRUE(fs::is_empty(store->trashURL()));
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, templated("app.deleteFailures", {"1"}));
    EXPECT_EQ(alert()->message, L10n::userMessage(VaultStore::StoreError(VaultStore::StoreError::Case::itemNotFound)));
}

// The thumbnail service as the shell installs it, counting the removals it is asked for.
class CountedThumbnails : public thumbnails::ThumbnailService {
public:
    using ThumbnailService::ThumbnailService;
    // Records the id instead of deleting a file. The lock is there because the removal may be
    // asked for on a worker thread while the test reads the list.
    void removeThumbnail(const std::string& itemID) override {
        std::lock_guard lock(mutex);
        removed.push_back(itemID);
    }
    // Returns a copy and leaves the list as it is, so a second call gives the same ids again; a
    // test that wants a fresh start clears removed itself.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return removed;
    }
    std::mutex mutex;
    std::vector<std::string> removed;
};

// A permanent deletion removes each deleted item's thumbnail once and completes without a thumbnail service;
// an entry another run has restored counts as one failure and stays restored; a deletion of nothing still
// publishes the trash list again.
TEST_F(LibraryTrash, PermanentDeletionRemovesEachThumbnailOnceAndGoesOnWithoutTheService) {
    trash({"inbox/F"});
    trash({"inbox/c.txt"});
    trash({"inbox/d.txt"});
    // The entries are looked up by the path they came from, because their order in the list is not
    // what this test is about.
    std::map<std::string, std::string> entryOf;  // original path -> entry id
    for (const auto& entry : store->fetchTrashEntries()) entryOf[entry.originalPath] = entry.id;
    const auto folderItems = store->fetchTrashEntryItemIDs(entryOf["inbox/F"]);
    ASSERT_EQ(folderItems.size(), 2u);
    store->restoreTrashEntry(entryOf["inbox/c.txt"]);  // another run restored it meanwhile
    struct Row {
        const char* what;
        std::vector<std::string> entries;
        bool withService;
        // A multiset keeps repeated ids, so a thumbnail removed twice would make the comparison
        // fail where a set would hide it.
        std::multiset<std::string> removed;
        std::optional<std::string> alertTitle;
    };
    const std::vector<Row> rows{
        {"a folder and a restored entry", {entryOf["inbox/F"], entryOf["inbox/c.txt"]}, true,
         std::multiset<std::string>(folderItems.begin(), folderItems.end()), templated("app.deleteFailures", {"1"})},
        {"no thumbnail service", {entryOf["inbox/d.txt"]}, false, {}, std::nullopt},
        {"nothing asked", {}, true, {}, std::nullopt},
    };
    for (const auto& row : rows) {
        // Made for each row even when it is not installed. In the row without a service its empty
        // list then shows that the deletion did not reach for it.
        auto service = std::make_shared<CountedThumbnails>(store);
        shell->installThumbnailService(row.withService ? service : nullptr);
        shell->activePresentation = std::nullopt;
        shell->trashEntries = std::vector<VaultTrashEntry>{VaultTrashEntry{}};  // stale until republished
        bool done = false;
        shell->deleteTrashEntriesPermanently(row.entries, [&] { done = true; });
        ASSERT_TRUE(waitPassingImportancePause([&] { return done; })) << row.what;
        const auto taken = service->taken();
        EXPECT_EQ(std::multiset<std::string>(taken.begin(), taken.end()), row.removed) << row.what;
        EXPECT_EQ(shell->trashEntries(), store->fetchTrashEntries()) << row.what;
        // Folds two checks into one: no alert where none is expected, and the right title where
        // one is.
        EXPECT_EQ(alert() ? std::optional<std::string>(alert()->title) : std::nullopt, row.alertTitle) << row.what;
        if (row.alertTitle)
            EXPECT_EQ(alert()->message, L10n::userMessage(VaultStore::StoreError(VaultStore::StoreError::Case::itemNotFound)));
    }
    shell->installThumbnailService(nullptr);
    EXPECT_TRUE(store->fetchTrashEntries().empty());
    std::set<std::string> live;
    for (const auto& listed : store->fetchAllItems()) live.insert(listed.managedPath);
    // c.txt was restored before its entry was to be deleted. The failed deletion must not take the
    // live file with it.
    EXPECT_TRUE(live.count("inbox/c.txt"));
}

TEST_F(LibraryTrash, OpeningTheTrashPurgesAnEntryWhoseThirtyDaysHavePassed) {
    trash({"inbox/c.txt"});
    ASSERT_EQ(shell->trashEntries().size(), 1u);
    const auto entry = shell->trashEntries().front();
    // In milliseconds: 30 days of 86,400,000 each make 2,592,000,000.
    EXPECT_EQ(entry.purgeAfter - entry.trashedAt, 2'592'000'000);
    const auto at = [](std::int64_t milliseconds) { return platform::Clock::WallTime(std::chrono::milliseconds(milliseconds)); };
    // One millisecond before purgeAfter the entry stays, and at exactly purgeAfter it goes, so the
    // limit itself already counts as passed.
    const std::vector<std::pair<std::int64_t, std::size_t>> moments{{entry.purgeAfter - 1, 1u}, {entry.purgeAfter, 0u}};
    for (const auto& [moment, remaining] : moments) {
        clock.setNow(at(moment));
        bool done = false;
        shell->reloadTrashEntries(store, [&] { done = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60'000));
        EXPECT_EQ(shell->trashEntries().size(), remaining) << moment;
    }
    EXPECT_FALSE(alert());
}

TEST_F(LibraryTrash, GoingBackOrForwardToTheTrashPurgesAndRereadsTheList) {
    trash({"inbox/c.txt"});
    ASSERT_EQ(shell->trashEntries().size(), 1u);
    const auto due = shell->trashEntries().front().purgeAfter;
    // Visits the trash and then leaves it, which puts the Trash page one step back in the history.
    // The entry is not due yet, so this visit leaves it in the list.
    shell->showPage(AppPageID::trash);
    shell->showPage(AppPageID::files);
    ASSERT_TRUE(idle());
    ASSERT_EQ(shell->trashEntries().size(), 1u);
    // The entry falls due while another page is shown. Nothing removes it until the trash is shown
    // again, here by going back and not by showPage.
    clock.setNow(platform::Clock::WallTime(std::chrono::milliseconds(due)));
    ASSERT_TRUE(shell->canNavigateBack());
    shell->goBack();
    ASSERT_EQ(shell->selectedPage(), AppPageID::trash);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->trashEntries().empty(); }, 30'000));
    ASSERT_TRUE(idle());
    EXPECT_FALSE(alert());
}

TEST_F(LibraryTrash, TheDailyLoopPurgesAfterTwentyFourHours) {
    trash({"inbox/c.txt"});
    ASSERT_EQ(shell->trashEntries().size(), 1u);
    // The entry is overdue before the loop even starts, and still it stays for a whole day: the
    // loop sleeps first and purges afterwards. Opening the page is what clears overdue entries
    // sooner.
    clock.setNow(platform::Clock::WallTime(std::chrono::milliseconds(shell->trashEntries().front().purgeAfter + 1)));
    shell->startTrashMaintenance(store);
    shell->startTrashMaintenance(store);  // a second start replaces the loop
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock.sleepers() > 0; }, 30'000));
    // After 23 hours nothing may have happened, and the short real wait gives a purge that came
    // too early time to show. One more hour completes the 24.
    clock.advance(23h);
    QTest::qWait(50);
    EXPECT_EQ(shell->trashEntries().size(), 1u);
    clock.advance(1h);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->trashEntries().empty(); }, 30'000));
    EXPECT_FALSE(alert());
}

// Opening the Trash page and the daily loop both finish an entry an interrupted deletion left "purging", with
// its thumbnail; a purge that fails shows "无法读取回收站" on opening and nothing in the loop, which goes on to
// the next day, and either way the list stays as it was.
TEST_F(LibraryTrash, PageOpensAndTheDailyLoopFinishInterruptedDeletionsAndOnlyOpeningReportsAFailure) {
    const auto execute = [&](const std::string& sql) {
        store->database().write([&](sqlite::Connection& connection) { connection.execute(sql); });
    };
    auto service = std::make_shared<CountedThumbnails>(store);
    shell->installThumbnailService(service);
    struct Row {
        const char* what;
        std::optional<std::string> trashed;  // moved to the trash first; else the entry left by the row before
        bool daily;
        bool failing;
    };
    // c.txt's entry is finished by the first row. d.txt's entry survives the failing purge of the
    // second and third rows and is finished by the fourth, so the rows cannot be reordered and
    // there is one entry at the start of each.
    const std::vector<Row> rows{
        {"opening, interrupted deletion", "inbox/c.txt", false, false},
        {"opening, failing purge", "inbox/d.txt", false, true},
        {"daily, failing purge", std::nullopt, true, true},
        {"daily, interrupted deletion", std::nullopt, true, false},
    };
    bool loopStarted = false;
    for (const auto& row : rows) {
        if (row.trashed) {
            ASSERT_TRUE(trash({*row.trashed}));
            ASSERT_TRUE(idle());
        }
        ASSERT_EQ(store->fetchTrashEntries().size(), 1u) << row.what;
        // Read while the entry still exists, as the expected thumbnail removal is named by the
        // item's id and not by the entry's.
        const std::string itemID = store->fetchTrashEntryItemIDs(store->fetchTrashEntries().front().id).front();
        const auto entries = store->fetchTrashEntries();
        const std::string entryID = entries.front().id;
        // Puts the entry into the state that a deletion cut short leaves behind. It is not due by
        // its date, so a purge that went by the date alone would pass over it.
        if (!row.failing) execute("UPDATE trash_entries SET state = 'purging' WHERE id = '" + entryID + "'");
        service->removed.clear();
        shell->activePresentation = std::nullopt;
        const std::vector<VaultTrashEntry> stale{VaultTrashEntry{}};
        // A made-up entry marks the list: it must be replaced when the purge works and must still
        // be there when the purge fails.
        shell->trashEntries = stale;
        if (row.failing) execute("ALTER TABLE trash_entries RENAME TO hidden_for_test");
        if (!row.daily) {
            bool done = false;
            shell->reloadTrashEntries(store, [&] { done = true; });
            ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60'000)) << row.what;
        } else {
            // The loop is started once, in the first daily row, and goes on for the next. That it
            // wakes again after a failed day is part of what is checked.
            if (!loopStarted) {
                shell->startTrashMaintenance(store);
                ASSERT_TRUE(QTest::qWaitFor([&] { return clock.sleepers() > 0; }, 30'000));
                loopStarted = true;
            }
            // Emptied by the test so that a value in it marks the moment when the loop, woken by
            // the 24 hours, has started its day's work. Waiting for idle() without this could
            // return before the loop had woken.
            shell->trashMaintenanceTask = std::nullopt;
            clock.advance(24h);
            ASSERT_TRUE(QTest::qWaitFor([&] { return shell->trashMaintenanceTask.has_value(); }, 30'000)) << row.what;
            ASSERT_TRUE(idle()) << row.what;
        }
        if (row.failing) execute("ALTER TABLE hidden_for_test RENAME TO trash_entries");
        const bool alerts = row.failing && !row.daily;
        ASSERT_EQ(alert().has_value(), alerts) << row.what;
        if (alerts) EXPECT_EQ(alert()->title, text("无法读取回收站"));
        if (row.failing) {
            // On a failure three things hold: the shell's list is the made-up one, the store's
            // entry is still there, and no thumbnail was removed.
            EXPECT_EQ(shell->trashEntries(), stale) << row.what;
            EXPECT_EQ(store->fetchTrashEntries().size(), entries.size()) << row.what;
            EXPECT_TRUE(service->taken().empty()) << row.what;
        } else {
            EXPECT_EQ(shell->trashEntries(), store->fetchTrashEntries()) << row.what;
            EXPECT_EQ(store->fetchTrashEntries().size(), entries.size() - 1) << row.what;
            EXPECT_EQ(service->taken(), std::vector<std::string>{itemID}) << row.what;
        }
    }
    shell->installThumbnailService(nullptr);
}

// MARK: Graph

class LibraryGraph : public LibraryFacet {
protected:
    void SetUp() override {
        LibraryFacet::SetUp();
        for (const auto* name : {"inbox/g1.txt", "inbox/g2.txt", "inbox/g3.txt"}) write(name);
        publishListing();
        // The ids are sorted by their text, so ids[0] need not be g1.txt. The tests below use them
        // as three interchangeable items on the canvas.
        for (const auto& listed : shell->items()) ids.push_back(listed.id);
        std::sort(ids.begin(), ids.end());
    }
    std::vector<std::string> ids;
};

TEST_F(LibraryGraph, AnOptimisedLayoutReportsItsCrossingsOrSaysTheyWereNotChecked) {
    // One vertical line from (0, -10) to (0, 10) and three horizontal ones at y = -5, 0 and 5,
    // each from x = -5 to 5. The vertical line cuts the three others, and those are parallel, so
    // there are exactly 3 crossings.
    std::map<std::string, GraphPoint> cross{{"v1", {0, -10}}, {"v2", {0, 10}}, {"a1", {-5, -5}}, {"a2", {5, -5}},
                                            {"b1", {-5, 0}},  {"b2", {5, 0}},  {"c1", {-5, 5}},  {"c2", {5, 5}}};
    const auto make = [](const std::string& a, const std::string& b) {
        ItemLink value;
        value.id = a + b;
        value.sourceItemID = a;
        value.targetItemID = b;
        return value;
    };
    std::vector<ItemLink> crossing{make("v1", "v2"), make("a1", "a2"), make("b1", "b2"), make("c1", "c2")};
    std::map<std::string, GraphPoint> star{{"centre", {0, 0}}};
    std::vector<ItemLink> spokes300;
    // The leaves lie on a circle 0.02 radians apart. The last one is at 300 * 0.02 = 6.0, short of
    // a full turn of about 6.28, so no two leaves share a place. Spokes that meet in the centre
    // alone do not cross.
    for (int index = 0; index < 301; ++index) {
        const auto id = "leaf" + std::to_string(index);
        star[id] = GraphPoint{std::cos(index * 0.02), std::sin(index * 0.02)};
        spokes300.push_back(make("centre", id));
    }
    std::vector<ItemLink> spokes301 = spokes300;
    // This list still has 301 links, but one of them leads to a node without a position, which
    // leaves 300 to check. The other list has 301 that count, so the two cases sit on either side
    // of the limit.
    spokes300.pop_back();
    spokes300.push_back(make("centre", "nowhere"));  // an end without a position is no candidate
    struct Case {
        std::map<std::string, GraphPoint> positions;
        std::vector<ItemLink> links;
        Toast expected;
    };
    const std::vector<Case> cases{
        {cross, crossing, {LightNotificationKind::warning, templated("app.layoutCrossings", {"3"}), 6.0}},
        {cross, {make("a1", "a2")}, {LightNotificationKind::success, text("连接布局已优化"), 4.0}},
        {star, spokes300, {LightNotificationKind::success, text("连接布局已优化"), 4.0}},
        {star, spokes301, {LightNotificationKind::info, text("布局已优化；连接较多，未逐一核验交叉"), 6.0}},
    };
    for (const auto& testCase : cases) {
        toasts.clear();
        // The notice belongs to the end of an optimisation. The flag is raised by hand, so the
        // call below finds one running; the last call in this test finds none and shows nothing.
        shell->isGraphOptimizing = true;
        shell->applyGraphLayout(testCase.positions, false, testCase.links);
        EXPECT_FALSE(shell->isGraphOptimizing());
        EXPECT_TRUE(shell->isGraphLayoutReady());
        ASSERT_EQ(toasts.size(), 1u);
        EXPECT_EQ(toasts.front(), testCase.expected) << testCase.expected.text;
    }
    toasts.clear();
    shell->applyGraphLayout(cross, false, crossing);  // not ending an optimisation: silent
    EXPECT_TRUE(toasts.empty());
}

// The shell refuses to optimise while the data or the layout is not ready, while an optimisation runs, or with
// no items: nothing changes. Otherwise the graph is asked for a fresh layout from a centred, unscaled camera,
// with no linked item selected.
TEST_F(LibraryGraph, AnOptimiseRequestRunsOnlyOnReadyDataWithItems) {
    const std::vector<VaultItem> listed = shell->items();
    ASSERT_FALSE(listed.empty());
    struct Case {
        const char* name;
        bool dataReady;
        bool layoutReady;
        bool optimising;
        bool items;
        bool runs;
    };
    // The first four rows each break one single condition and keep the others met, so a check that
    // was dropped would let its row run. The last row meets them all.
    const std::vector<Case> cases{
        {"data not ready", false, true, false, true, false},
        {"layout not ready", true, false, false, true, false},
        {"already optimising", true, true, true, true, false},
        {"no items", true, true, false, false, false},
        {"all ready", true, true, false, true, true},
    };
    for (const Case& c : cases) {
        shell->isGraphDataReady = c.dataReady;
        shell->isGraphLayoutReady = c.layoutReady;
        shell->isGraphOptimizing = c.optimising;
        shell->items = c.items ? listed : std::vector<VaultItem>{};
        // The selection, the camera and the scale get values other than their resting ones;
        // untouched and reset can then be told apart after the call.
        shell->selectedLinkedItemID = listed.front().id;
        shell->relationshipGraphCamera = GraphPoint{40, -12};
        shell->relationshipGraphScale = 2.5;
        const auto revision = shell->relationshipGraphRefreshRevision();
        shell->optimizeGraphLayout();
        if (!c.runs) {
            EXPECT_EQ(shell->relationshipGraphRefreshRevision(), revision) << c.name;
            EXPECT_EQ(shell->isGraphOptimizing(), c.optimising) << c.name;
            EXPECT_EQ(shell->selectedLinkedItemID(), std::optional<std::string>(listed.front().id)) << c.name;
            EXPECT_EQ(shell->relationshipGraphCamera.x, 40) << c.name;
            EXPECT_EQ(shell->relationshipGraphCamera.y, -12) << c.name;
            EXPECT_EQ(shell->relationshipGraphScale, 2.5) << c.name;
        } else {
            // The raised revision is what asks the graph for a new layout. The shell sets the
            // flag, the camera and the selection itself, and the notice waits for the layout to
            // arrive.
            EXPECT_EQ(shell->relationshipGraphRefreshRevision(), revision + 1) << c.name;
            EXPECT_TRUE(shell->isGraphOptimizing()) << c.name;
            EXPECT_EQ(shell->selectedLinkedItemID(), std::nullopt) << c.name;
            EXPECT_EQ(shell->relationshipGraphCamera.x, 0) << c.name;
            EXPECT_EQ(shell->relationshipGraphCamera.y, 0) << c.name;
            EXPECT_EQ(shell->relationshipGraphScale, 1.0) << c.name;
        }
    }
    // No layout arrives in this test to end the optimisation that the last row started, so the
    // flag is lowered here.
    shell->isGraphOptimizing = false;
    shell->items = listed;
}

TEST_F(LibraryGraph, TwoCameraChangesAFifthOfASecondApartStoreOnlyTheLater) {
    // Each change restarts the wait before the write. The second comes at 200 ms; at 500 ms the
    // first is long enough ago but nothing may be stored, as the second is just 300 ms old. At 600
    // ms, which is 400 ms after the second, the store has the second camera.
    shell->updateGraphCamera(1, 2, 1.5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock.sleepers() > 0; }, 30'000));
    clock.advance(200ms);
    shell->updateGraphCamera(3, 4, 2);
    clock.advance(300ms);
    QTest::qWait(50);
    EXPECT_EQ(store->fetchGraphCamera(), std::nullopt);
    clock.advance(100ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->fetchGraphCamera().has_value(); }, 30'000));
    EXPECT_EQ(store->fetchGraphCamera(), (GraphCamera{3, 4, 2}));
    EXPECT_EQ(shell->relationshipGraphCamera, (GraphPoint{3, 4}));
}

TEST_F(LibraryGraph, UndoWithinEightSecondsRestoresGroupsAndSortKeysAndLaterDoesNothing) {
    shell->createGraphGroup("Reading", {ids[0], ids[1]}, 10, 20);
    ASSERT_TRUE(idle());
    ASSERT_EQ(shell->graphGroups().size(), 1u);
    // The undo has to bring back these very placements, group and sort key included, so they are
    // taken from the store before anything moves.
    const auto [groups, before] = store->fetchGraphCollections();
    ASSERT_EQ(before.size(), 2u);

    // One of the two items comes from the group and the other from the open canvas, where it has
    // no placement at all. The undo must treat them differently: put the first back into its group
    // and remove the record of the second.
    shell->placeGraphItems({ids[0], ids[2]}, GraphItemPlacement::Location::stash, std::nullopt);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(shell->graphPlacementUndo());
    EXPECT_EQ(shell->graphItemPlacements().at(ids[0]).location, GraphItemPlacement::Location::stash);
    clock.advance(7s);
    QTest::qWait(50);
    ASSERT_TRUE(shell->graphPlacementUndo());
    shell->undoGraphPlacement();
    // The offer goes away with the call itself, before the store has been written, so the same
    // undo cannot be started twice.
    EXPECT_FALSE(shell->graphPlacementUndo());
    ASSERT_TRUE(idle());
    const auto [groupsAfter, after] = store->fetchGraphCollections();
    EXPECT_EQ(after.size(), 2u);
    for (const auto& placement : before) {
        const auto found = std::find_if(after.begin(), after.end(), [&](const auto& p) { return p.itemID == placement.itemID; });
        ASSERT_NE(found, after.end());
        EXPECT_EQ(found->groupID, placement.groupID);
        EXPECT_EQ(found->sortKey, placement.sortKey);
    }
    EXPECT_EQ(shell->graphItemPlacements().count(ids[2]), 0u);  // it was on the canvas before

    shell->placeGraphItems({ids[1]}, GraphItemPlacement::Location::stash, std::nullopt);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(shell->graphPlacementUndo());
    // A full eight seconds without an undo. The offer expires, and the call that follows must
    // leave the item in the stash.
    clock.advance(8s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->graphPlacementUndo(); }, 30'000));
    shell->undoGraphPlacement();
    ASSERT_TRUE(idle());
    EXPECT_EQ(shell->graphItemPlacements().at(ids[1]).location, GraphItemPlacement::Location::stash);
}

// A newer change's undo lasts eight seconds from that change: the older change's time running out does not
// take it away.
TEST_F(LibraryGraph, ASecondChangeFiveSecondsLaterKeepsItsUndoForItsOwnEightSeconds) {
    // The two changes touch different items, so the second offer is a new one and not an extension
    // of the first.
    shell->placeGraphItems({ids[0]}, GraphItemPlacement::Location::stash, std::nullopt);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(shell->graphPlacementUndo());
    clock.advance(5s);
    QTest::qWait(50);
    shell->placeGraphItems({ids[1]}, GraphItemPlacement::Location::stash, std::nullopt);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(shell->graphPlacementUndo());
    struct Checkpoint {
        const char* when;
        std::chrono::milliseconds advance;
        bool undoable;
    };
    // Counted from the changes: 5 s + 3 s is 8 s after the first, 3 s + 4.9 s is 7.9 s after the
    // second, and 0.1 s more makes the second's 8 s full.
    const Checkpoint checkpoints[] = {{"8 s after the first change", 3s, true},
                                      {"7.9 s after the second", 4900ms, true},
                                      {"8 s after the second", 100ms, false}};
    for (const Checkpoint& point : checkpoints) {
        SCOPED_TRACE(point.when);
        clock.advance(point.advance);
        if (point.undoable) {
            // An offer that should stay cannot be waited for, so a short real pause lets a wrong
            // expiry take effect before the check.
            QTest::qWait(50);
            EXPECT_TRUE(shell->graphPlacementUndo());
        } else {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !shell->graphPlacementUndo(); }, 30'000));
        }
    }
}

TEST_F(LibraryGraph, DissolvingAGroupDropsThePendingUndo) {
    // The two operations are started without a wait in between; the shell runs them one after the
    // other, and idle() returns when both are done.
    shell->createGraphGroup("One", {ids[0]}, 0, 0);
    shell->placeGraphItems({ids[2]}, GraphItemPlacement::Location::stash, std::nullopt);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(shell->graphPlacementUndo());
    // The pending undo concerns an item that was never in this group. It is dropped all the same:
    // once groups have been dissolved, the placements it remembers may no longer fit.
    shell->dissolveGraphGroup(shell->graphGroups().front().id);
    ASSERT_TRUE(idle());
    EXPECT_FALSE(shell->graphPlacementUndo());
    EXPECT_TRUE(shell->graphGroups().empty());
    shell->createGraphGroup("   ", {ids[1]}, 0, 0);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, text("无法创建分组"));
}

// Items of one group that make a new group move into it and leave the old group behind, empty if need be; an
// empty selection makes no group and reads nothing again.
TEST_F(LibraryGraph, ANewGroupTakesItsItemsFromTheirGroupAndAnEmptySelectionDoesNothing) {
    shell->createGraphGroup("Old", {ids[0], ids[1]}, 0, 0);
    ASSERT_TRUE(idle());
    ASSERT_EQ(shell->graphGroups().size(), 1u);
    const auto old = shell->graphGroups().front().id;
    // Looks the item up with at(), which throws for an item without a placement, so an item that
    // had fallen out of its group would not pass unnoticed.
    const auto groupOf = [&](const std::string& item) { return shell->graphItemPlacements().at(item).groupID; };
    const auto named = [&](const std::string& name) -> std::optional<GraphGroup> {
        for (const auto& group : shell->graphGroups())
            if (group.name == name) return group;
        return std::nullopt;
    };
    struct Row {
        const char* name;
        std::string item;
        std::size_t groups;
        std::size_t leftInOld;
    };
    // Old starts with two items. The first new group takes one and leaves 1, the second takes the
    // other and leaves 0, while the number of groups grows from 1 to 2 and then 3.
    for (const Row& row : {Row{"New", ids[1], 2, 1}, Row{"Newer", ids[0], 3, 0}}) {
        SCOPED_TRACE(row.name);
        shell->createGraphGroup(row.name, {row.item}, 10, 10);
        ASSERT_TRUE(idle());
        EXPECT_FALSE(alert());
        ASSERT_EQ(shell->graphGroups().size(), row.groups);
        ASSERT_TRUE(named("Old"));  // the old group stays
        EXPECT_EQ(named("Old")->id, old);
        ASSERT_TRUE(named(row.name));
        EXPECT_EQ(groupOf(row.item), named(row.name)->id);
        std::size_t left = 0;
        // Adds a comparison, which counts as 1 when the placement belongs to the old group and as
        // 0 otherwise.
        for (const auto& [item, placement] : shell->graphItemPlacements()) left += placement.groupID == old;
        EXPECT_EQ(left, row.leftInOld);
    }
    // The shell does not know of this name. It would appear with the next reading of the
    // collections, so finding "Old" still shown proves that the empty selection caused none.
    store->renameGraphGroup(old, "Renamed behind the shell");
    shell->createGraphGroup("Nothing", {}, 0, 0);
    ASSERT_TRUE(idle());
    EXPECT_EQ(shell->graphGroups().size(), 3u);
    EXPECT_EQ(store->fetchGraphCollections().first.size(), 3u);
    EXPECT_TRUE(named("Old"));
    EXPECT_FALSE(alert());
}

// A write that succeeds while the re-read fails stays in the store and leaves the shown groups as they were; a
// dissolve that fails keeps the pending undo.
TEST_F(LibraryGraph, AFailedReReadKeepsTheShownGroupsAndAFailedDissolveKeepsTheUndo) {
    shell->createGraphGroup("Kept", {ids[0]}, 0, 0);
    shell->placeGraphItems({ids[2]}, GraphItemPlacement::Location::stash, std::nullopt);
    ASSERT_TRUE(idle());
    ASSERT_EQ(shell->graphGroups().size(), 1u);
    ASSERT_TRUE(shell->graphPlacementUndo());
    const auto id = shell->graphGroups().front().id;
    const auto shownPlacements = shell->graphItemPlacements();
    // The rename writes the group and then fails to read the placements, so its alert is about
    // reading. The dissolve needs the placements for its own write and therefore fails as an
    // operation, with another title.
    store->database().write([](sqlite::Connection& c) { c.execute("ALTER TABLE graph_item_placements RENAME TO set_aside"); });
    shell->renameGraphGroup(id, "Written");
    ASSERT_TRUE(idle());
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, text("无法读取连接分组"));
    EXPECT_EQ(shell->graphGroups().front().name, "Kept");
    EXPECT_EQ(shell->graphItemPlacements(), shownPlacements);

    shell->activePresentation = std::nullopt;
    shell->dissolveGraphGroup(id);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, text("无法解散分组"));
    EXPECT_TRUE(shell->graphPlacementUndo());
    EXPECT_EQ(shell->graphGroups().size(), 1u);
    store->database().write([](sqlite::Connection& c) { c.execute("ALTER TABLE set_aside RENAME TO graph_item_placements"); });
    // The name is in the store although the shell still shows "Kept": a write that went through is
    // not taken back because the reading after it failed.
    EXPECT_EQ(store->fetchGraphCollections().first.front().name, "Written");
}

TEST_F(LibraryGraph, AGroupMoveToANonFinitePointWritesNothingYetTheCollectionsAreReadAgain) {
    shell->createGraphGroup("A", {ids[0]}, 1, 2);
    shell->createGraphGroup("B", {ids[1]}, 3, 4);
    ASSERT_TRUE(idle());
    ASSERT_EQ(shell->graphGroups().size(), 2u);
    const auto a = shell->graphGroups()[0].id;
    const auto b = shell->graphGroups()[1].id;
    // Reads from the store, not from the shell, so the comparisons below speak of what was
    // written.
    const auto groupAt = [&](const std::string& id) {
        for (const auto& group : store->fetchGraphCollections().first)
            if (group.id == id) return GraphPoint{group.x, group.y};
        ADD_FAILURE() << "no group " << id;
        return GraphPoint{};
    };
    // Written behind the shell's back, so only a re-read shows it.
    store->renameGraphGroup(a, "Renamed");
    shell->moveGraphGroups({{a, {std::numeric_limits<double>::infinity(), 5}}});
    ASSERT_TRUE(idle());
    EXPECT_FALSE(alert());
    EXPECT_EQ(groupAt(a), (GraphPoint{1, 2}));
    EXPECT_EQ(shell->graphGroups()[0].name, "Renamed");

    // One point that is not finite refuses the whole batch. The valid (10, 10) for the first group
    // is not written either, so groups that were moved together cannot end up half moved.
    shell->moveGraphGroups({{a, {10, 10}}, {b, {std::nan(""), 0}}});
    ASSERT_TRUE(idle());
    EXPECT_EQ(groupAt(a), (GraphPoint{1, 2}));
    EXPECT_EQ(groupAt(b), (GraphPoint{3, 4}));

    shell->moveGraphGroups({{a, {7, 8}}});
    ASSERT_TRUE(idle());
    EXPECT_EQ(groupAt(a), (GraphPoint{7, 8}));
    EXPECT_EQ(shell->graphGroups()[0].x, 7);
    EXPECT_FALSE(alert());

    // One group by its id: a non-finite coordinate writes nothing but the collections are read again.
    const double inf = std::numeric_limits<double>::infinity();
    // The first two rows expect (7, 8), the place from the move just before; the third has finite
    // coordinates and is written as given.
    struct OneGroupMove { double x, y; GraphPoint stored; };
    for (const auto& [x, y, stored] : std::vector<OneGroupMove>{
             {inf, 1, {7, 8}}, {2, std::nan(""), {7, 8}}, {-3.5, 9.25, {-3.5, 9.25}}}) {
        // The other group gets a new name in the store before each move. Seeing it in the shell
        // afterwards shows that the collections were read again, also in the rows that write
        // nothing.
        store->renameGraphGroup(b, "Renamed " + std::to_string(x));
        shell->moveGraphGroup(a, x, y);
        ASSERT_TRUE(idle());
        EXPECT_EQ(groupAt(a), stored) << x << "," << y;
        EXPECT_EQ(groupAt(b), (GraphPoint{3, 4}));
        EXPECT_EQ(shell->graphGroups()[1].name, "Renamed " + std::to_string(x));
        EXPECT_EQ(shell->graphGroups()[0].x, stored.x);
        EXPECT_FALSE(alert());
    }
}

TEST_F(LibraryGraph, GroupNamesOfEightyCharactersAreTakenAndOperationsReachTheStoreInTheirOrder) {
    // Repeats a character that takes three bytes in UTF-8. The longest name taken, 80 of them, is
    // 240 bytes long, so the limit is counted in characters and not in bytes.
    const auto repeated = [](const char* character, int count) {
        std::string name;
        for (int index = 0; index < count; ++index) name += character;
        return name;
    };
    struct Case {
        std::string name;
        bool created;
    };
    for (const auto& testCase : std::vector<Case>{{repeated("组", 81), false},
                                                  {"   ", false},
                                                  {repeated("组", 80), true}}) {
        shell->activePresentation = std::nullopt;
        const auto before = shell->graphGroups().size();
        shell->createGraphGroup(testCase.name, {ids[2]}, 0, 0);
        ASSERT_TRUE(idle());
        EXPECT_EQ(shell->graphGroups().size(), before + (testCase.created ? 1 : 0)) << testCase.name;
        if (testCase.created) {
            EXPECT_FALSE(alert());
        } else {
            ASSERT_TRUE(alert()) << testCase.name;
            EXPECT_EQ(alert()->title, text("无法创建分组"));
            // A name that is too long and one of blanks alone get the same message, which asks for
            // a group name.
            EXPECT_EQ(alert()->message, text("请输入分组名称"));
        }
    }
    ASSERT_EQ(shell->graphGroups().size(), 1u);
    const auto id = shell->graphGroups().front().id;
    // Operations reach the store in the order of the calls: the later rename wins, then the dissolve.
    shell->renameGraphGroup(id, "First");
    shell->renameGraphGroup(id, "Second");
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->fetchGraphCollections().first.front().name, "Second");
    EXPECT_EQ(shell->graphGroups().front().name, "Second");
    // Started back to back. If the dissolve overtook the rename, the rename would meet a group
    // that is gone; no alert shows that the order of the calls was kept.
    shell->renameGraphGroup(id, "Later");
    shell->dissolveGraphGroup(id);
    ASSERT_TRUE(idle());
    EXPECT_FALSE(alert());
    EXPECT_TRUE(shell->graphGroups().empty());
    EXPECT_TRUE(store->fetchGraphCollections().first.empty());
    EXPECT_TRUE(shell->graphItemPlacements().empty());
}

TEST_F(LibraryGraph, ReorderingBeforeACanvasItemStillRecordsAnUndoAndPlacingNowhereIsUndoneWithTheOldKeys) {
    shell->createGraphGroup("Reading", {ids[0], ids[1]}, 0, 0);
    ASSERT_TRUE(idle());
    const auto before = shell->graphItemPlacements();
    ASSERT_EQ(before.size(), 2u);

    shell->moveGraphItems({ids[0]}, ids[0]);  // the target among the moved items: nothing starts
    ASSERT_TRUE(idle());
    EXPECT_FALSE(shell->graphPlacementUndo());

    shell->moveGraphItems({ids[0]}, ids[2]);  // the target sits on the canvas: nothing is written
    ASSERT_TRUE(idle());
    EXPECT_FALSE(alert());
    EXPECT_EQ(shell->graphItemPlacements(), before);
    // The undo is recorded although the order did not change, because the operation itself went
    // through; its item list names what was asked to move.
    ASSERT_TRUE(shell->graphPlacementUndo());
    EXPECT_EQ(shell->graphPlacementUndo()->itemIDs, (std::vector<std::string>{ids[0]}));

    // No location means back to the open canvas, which is stored as having no placement. Both
    // records therefore vanish, and the undo has to write them anew with the old group and sort
    // key.
    shell->placeGraphItems({ids[1], ids[0]}, std::nullopt, std::nullopt);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(shell->graphItemPlacements().empty());
    ASSERT_TRUE(shell->graphPlacementUndo());
    ASSERT_EQ(shell->graphPlacementUndo()->previous.size(), 2u);
    EXPECT_EQ(shell->graphPlacementUndo()->previous[0].itemID, ids[1]);  // in the order of the call
    shell->undoGraphPlacement();
    ASSERT_TRUE(idle());
    ASSERT_EQ(shell->graphItemPlacements().size(), 2u);
    for (const auto& [itemID, placement] : before) {
        EXPECT_EQ(shell->graphItemPlacements().at(itemID).groupID, placement.groupID);
        EXPECT_EQ(shell->graphItemPlacements().at(itemID).sortKey, placement.sortKey);
    }
}

// MARK: Clipboard, tags and the in-app clipboard

TEST_F(LibraryFacet, CopyingThreeResultsNamingTwoFilesPutsTwoURIsInBothFormats) {
    write("inbox/a.txt");
    write("inbox/b.txt");
    // The first file is named twice and must appear once, at the place of its first mention.
    shell->copyItemsToPasteboard({"inbox/a.txt", "inbox/b.txt", "inbox/a.txt"});
    EXPECT_FALSE(alert());
    const auto* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(data);
    const QList<QUrl> expected{QUrl::fromLocalFile(QString::fromStdString((files() / "inbox/a.txt").string())),
                               QUrl::fromLocalFile(QString::fromStdString((files() / "inbox/b.txt").string()))};
    EXPECT_EQ(data->urls(), expected);
    // This format is plain text: the word copy on the first line, then one encoded URI per line,
    // with no line break after the last. File managers that read it can tell a copy from a cut by
    // that first line.
    EXPECT_EQ(data->data("x-special/gnome-copied-files"),
              QByteArray("copy\n") + expected[0].toEncoded() + "\n" + expected[1].toEncoded());
    EXPECT_EQ(shell->pasteboardFileURLs(),
              (std::vector<fs::path>{files() / "inbox/a.txt", files() / "inbox/b.txt"}));
}

TEST_F(LibraryFacet, ARemovedFileLeavesTheClipboardUntouched) {
    write("inbox/a.txt");
    // A mark that a refused copy has to leave alone. Had the shell replaced the clipboard before
    // it looked at the files, the text would be gone even though the alert appeared.
    QGuiApplication::clipboard()->setText("untouched");
    shell->copyItemsToPasteboard({"inbox/a.txt", "inbox/removed.txt"});
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, text("无法复制项目"));
    EXPECT_EQ(alert()->message, text("无法将文件放入剪贴板。"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "untouched");
}

TEST_F(LibraryFacet, TagNamesThatFoldTogetherOrRunTooLongAreRefused) {
    std::exception_ptr first = std::make_exception_ptr(0);
    shell->createTag("Café", [&](std::exception_ptr failure) { first = failure; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !first || first != nullptr; }, 30'000));
    ASSERT_TRUE(idle());
    EXPECT_FALSE(first);
    // "cafe" equals "Café" once case and accents are folded away. The 33 letters are one more than
    // the 32 that a tag name may have.
    const std::vector<std::pair<std::string, TagNameIssue>> cases{{"cafe", TagNameIssue::duplicate},
                                                                  {std::string(33, 'a'), TagNameIssue::tooLong}};
    for (const auto& [name, issue] : cases) {
        bool finished = false;
        std::exception_ptr failure;
        shell->createTag(name, [&](std::exception_ptr error) {
            failure = error;
            finished = true;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 30'000));
        ASSERT_TRUE(failure) << name;
        // An exception_ptr cannot be inspected directly; throwing it again is the way to reach the
        // type and the issue inside.
        try {
            std::rethrow_exception(failure);
        } catch (const TagNameIssueError& error) {
            EXPECT_EQ(error.issue(), issue) << name;
        } catch (...) {
            ADD_FAILURE() << "unexpected error for " << name;
        }
    }
}

TEST_F(LibraryFacet, ALongTagNameFitsTheToastWithAnEllipsis) {
    write("inbox/a.txt");
    publishListing();
    // 26 letters and 6 more make 32 characters, the longest name the store takes. With the words
    // around it the toast text would exceed its own limit.
    const std::string name = "abcdefghijklmnopqrstuvwxyzabcdef";
    store->createTag(name);
    const auto tag = store->fetchTagsWithUsage().front();
    std::optional<bool> added;
    shell->addTag(tag.id, tag.name, {item("inbox/a.txt").id}, [&](bool result) { added = result; });
    ASSERT_TRUE(waitPassingImportancePause([&] { return added.has_value(); }));
    EXPECT_TRUE(*added);
    ASSERT_TRUE(idle());
    ASSERT_FALSE(toasts.empty());
    const auto toast = toasts.back();
    EXPECT_EQ(toast.kind, LightNotificationKind::success);
    EXPECT_NO_THROW(LightNotification::make(toast.kind, toast.text));
    EXPECT_EQ(search::text::characterCount(toast.text), 32u);
    // Measures from the last ellipsis to the end and expects the ellipsis and the closing
    // quotation mark, three bytes each, and nothing more. The name is cut inside its quotation
    // marks and the text around it stays complete.
    EXPECT_EQ(toast.text.size() - toast.text.rfind("\u2026"), std::string("\u2026”").size());
}

TEST_F(LibraryFacet, APasteOpenedBeforeANewerCopyIsRefusedWithTheSixSecondToast) {
    write("inbox/a.txt");
    write("inbox/b.txt");
    publishListing();
    auto source = store->setMeaning(item("inbox/a.txt").id, "first meaning");
    const auto perform = [&](const FileMetadataRequest& request) {
        bool finished = false;
        std::exception_ptr failure;
        shell->performFileMetadata(request, {}, {}, {}, [&](std::exception_ptr error) {
            failure = error;
            finished = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 30'000));
        return failure;
    };
    shell->requestMeaningCopy(source);
    ASSERT_FALSE(perform(*shell->fileMetadataRequest()));
    ASSERT_TRUE(shell->hasCopiedMeaning());
    shell->requestMeaningPaste({item("inbox/b.txt").id});
    // A copy, kept past the next requests. It carries the clipboard version of the moment when the
    // sheet was opened, and that is what the later paste is judged by.
    const auto stalePaste = *shell->fileMetadataRequest();
    // setMeaning returns the item as it is after the change, and the next copy has to start from
    // that one, as the older snapshot still has the first meaning.
    source = store->setMeaning(source.id, "newer meaning");
    shell->requestMeaningCopy(source);
    ASSERT_FALSE(perform(*shell->fileMetadataRequest()));
    toasts.clear();
    const auto failure = perform(stalePaste);
    ASSERT_TRUE(failure);
    EXPECT_FALSE(shell->isPerformingFileMetadata());
    // The operation hands its failure to the completion and shows nothing by itself. The toast
    // comes from this separate call, which is why there is exactly one.
    shell->reportFileMetadataFailure(failure);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts.front(), (Toast{LightNotificationKind::warning, text("部分文件已变化，请重新选择"), 6.0}));
    EXPECT_EQ(shell->copiedFileMetadata()->text, "newer meaning");
    EXPECT_TRUE(item("inbox/b.txt").meaning.empty());
}


// MARK: Folders, phone batches and exclusions

TEST_F(LibraryFacet, OnlyAListedFolderBelowTheInboxIsOpened) {
    fs::create_directories(files() / "inbox/Projects");
    publishListing();
    // The first three requests leave the inbox shown: it was asked for itself, the folder does not
    // exist, or its name differs from the listed one in case. The folder with the exact listed
    // name comes last and is opened.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"inbox", "inbox"}, {"inbox/Missing", "inbox"}, {"inbox/projects", "inbox"}, {"inbox/Projects", "inbox/Projects"}};
    for (const auto& [requested, current] : cases) {
        shell->openDirectory(requested);
        EXPECT_EQ(shell->currentDirectory(), current) << requested;
    }
}

TEST_F(LibraryFacet, AWatcherEventDuringOverlappingPhoneCommitsRefreshesOnceAfterTheLastCommit) {
    publishListing();
    // Each call makes its own staging folder with one received file and commits it on a thread of
    // its own, while the main thread keeps its event loop turning. The result is written before
    // the flag is set and read after the join, so the two threads never use it at once.
    const auto commit = [&](const std::string& name, char key) {
        const auto folder = store->phoneImportStagingURL() / platform::randomUUIDUppercase();
        fs::create_directories(folder);
        test::writeFile(folder / "0.received", name);
        const std::vector<PhoneImportReceivedFile> received{
            {folder / "0.received", name, static_cast<std::int64_t>(name.size()), std::string(64, 'c')}};
        std::vector<std::string> committed;
        std::atomic<bool> finished{false};
        std::thread phone([&] {
            committed = shell->commitPhoneImportBatch(received, std::string("inbox"), clock.now(), std::string(64, key));
            finished = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, 30'000));
        phone.join();
        return committed;
    };
    const auto listed = [&](const std::string& managedPath) {
        return std::any_of(shell->items().begin(), shell->items().end(),
                           [&](const VaultItem& candidate) { return candidate.managedPath == managedPath; });
    };
    // Every refresh of the folder watcher that really runs starts a new generation.
    const int refreshesBefore = shell->fileSystemRefreshGeneration;

    shell->phoneImportCommitDepth = 1;  // another commit is still running
    // Two events in a row. While a commit runs they start no refresh and are remembered by one
    // flag, so any number of them costs a single refresh later.
    shell->refreshAfterFileSystemChange();
    shell->refreshAfterFileSystemChange();
    EXPECT_TRUE(shell->phoneImportMonitorEventPending);
    // This commit raises the depth from 1 to 2 and lowers it to 1 again. As it never reaches zero,
    // the refresh stays held back, although the committed file is listed at once.
    EXPECT_EQ(commit("first.txt", 'a'), (std::vector<std::string>{"inbox/first.txt"}));
    EXPECT_TRUE(listed("inbox/first.txt"));
    EXPECT_EQ(shell->phoneImportCommitDepth, 1);
    EXPECT_TRUE(shell->phoneImportMonitorEventPending);
    // Real time for a refresh that should not happen; without it the comparison would come too
    // soon to notice one.
    QTest::qWait(200);
    EXPECT_EQ(shell->fileSystemRefreshGeneration, refreshesBefore);

    shell->phoneImportCommitDepth = 0;  // the other commit is over; the next one is the last
    // The depth goes from 0 to 1 and back to 0, so this is the commit whose end releases the held
    // refresh.
    EXPECT_EQ(commit("second.txt", 'b'), (std::vector<std::string>{"inbox/second.txt"}));
    EXPECT_TRUE(listed("inbox/second.txt"));
    EXPECT_EQ(shell->phoneImportCommitDepth, 0);
    EXPECT_FALSE(shell->phoneImportMonitorEventPending);
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell->fileSystemRefreshGeneration == refreshesBefore + 1; }, 30'000));
    QTest::qWait(200);
    EXPECT_EQ(shell->fileSystemRefreshGeneration, refreshesBefore + 1);  // two events, one refresh
}

TEST_F(LibraryFacet, AFailedPhoneCommitLowersTheDepthAndRunsTheDeferredRefreshOnce) {
    // The file is known to the store but not yet listed in the shell, so its appearance in the
    // listing is the sign that the deferred refresh has run.
    write("inbox/waiting.txt");
    store->reconcileWithFileSystem();
    // A watcher event arrived while the commit ran: the refresh waits for the commit's end.
    shell->phoneImportMonitorEventPending = true;
    int itemsPublished = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
        if (name == QLatin1String("items")) ++itemsPublished;
    });
    std::atomic<bool> finished{false};
    std::exception_ptr failure;
    std::thread phone([&] {
        try {
            // The key is not a valid one, so the commit throws. Lowering the depth and releasing
            // the refresh have to happen on this way out too, or later watcher events would be
            // held back for good.
            shell->commitPhoneImportBatch({}, std::nullopt, clock.now(), "not-a-batch-key");
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, 30'000));
    phone.join();
    EXPECT_TRUE(failure);
    EXPECT_EQ(shell->phoneImportCommitDepth, 0);
    EXPECT_FALSE(shell->phoneImportMonitorEventPending);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->items().size() == 1; }, 30'000));
    QTest::qWait(200);
    // One publication in all: the failed commit publishes no listing of its own, and the deferred
    // refresh runs a single time.
    EXPECT_EQ(itemsPublished, 1);
}

// Without an open vault both phone operations refuse at once with "no such file", and a refused commit leaves
// the depth of the running commits and the held-back watcher refresh as they were.
TEST_F(LibraryFacet, PhoneOperationsWithoutAVaultRefuseAndLeaveTheCommitDepthAlone) {
    shell->store = nullptr;
    // Sets up a commit that is supposedly still running and an event that waits for it. A refusal
    // that lowered the depth would release that event too early.
    shell->phoneImportCommitDepth = 1;
    shell->phoneImportMonitorEventPending = true;
    const std::vector<std::pair<const char*, std::function<void()>>> operations{
        {"prepare", [&] { shell->preparePhoneImport(); }},
        {"commit", [&] { (void)shell->commitPhoneImportBatch({}, std::nullopt, clock.now(), std::string(64, 'a')); }},
    };
    for (const auto& [name, operation] : operations) {
        std::atomic<bool> finished{false};
        // Stays empty if the operation returns normally or throws something other than a
        // system_error, and the comparison below then fails.
        std::optional<std::error_code> refusal;
        std::thread phone([&] {
            try {
                operation();
            } catch (const std::system_error& error) {
                refusal = error.code();
            } catch (...) {
            }
            finished = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, 30'000)) << name;
        phone.join();
        EXPECT_EQ(refusal, std::make_error_code(std::errc::no_such_file_or_directory)) << name;
        EXPECT_EQ(shell->phoneImportCommitDepth, 1) << name;
        EXPECT_TRUE(shell->phoneImportMonitorEventPending) << name;
    }
}

TEST_F(LibraryFacet, ExcludingAManualLinkDoesNothing) {
    ItemLink manual;
    manual.id = "link";
    manual.sourceItemID = "a";
    manual.targetItemID = "b";
    manual.kind = ItemLink::Kind::manual;
    bool ran = false;
    shell->excludeSemanticLink(manual, [&] { ran = true; });
    ASSERT_TRUE(idle());
    EXPECT_FALSE(ran);
    EXPECT_FALSE(alert());
}

TEST_F(LibraryFacet, ExcludingASemanticLinkRunsTheActionAndLoadsTheListAsAnyLoadDoes) {
    write("inbox/a.txt");
    write("inbox/b.txt");
    publishListing();
    ItemLink semantic;
    semantic.id = "semantic";
    semantic.sourceItemID = item("inbox/a.txt").id;
    semantic.targetItemID = item("inbox/b.txt").id;
    semantic.kind = ItemLink::Kind::semantic;
    // An error from an earlier load, which the successful load set off by the exclusion has to
    // clear.
    shell->semanticLinkExclusionsError = std::string("stale");
    const int before = shell->semanticExclusionLoadRevision;
    bool ran = false;
    shell->excludeSemanticLink(semantic, [&] {
        ran = true;
        // The action runs before the list is read again.
        EXPECT_TRUE(shell->semanticLinkExclusions().empty());
    });
    ASSERT_TRUE(idle());
    EXPECT_TRUE(ran);
    EXPECT_FALSE(alert());
    // The revision counts the loads that were started; one step means that the exclusion started
    // exactly one.
    EXPECT_EQ(shell->semanticExclusionLoadRevision, before + 1);
    ASSERT_EQ(shell->semanticLinkExclusions().size(), 1u);
    const auto& stored = shell->semanticLinkExclusions().front().exclusion;
    // Compared as sets, since the pair may be stored with its ends the other way round.
    EXPECT_EQ(std::set<std::string>({stored.sourceItemID, stored.targetItemID}),
              std::set<std::string>({semantic.sourceItemID, semantic.targetItemID}));
    EXPECT_TRUE(shell->hasLoadedSemanticLinkExclusions());
    EXPECT_FALSE(shell->semanticLinkExclusionsError());
}

// MARK: Reveal

// The file manager a test owns on its private bus: records the URIs it is asked to show.
class TestFileManager : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // A D-Bus adaptor offers its slots through its parent object. Registering the parent is
    // therefore enough for calls to ShowItems to arrive here, and the parent deletes the adaptor
    // when it goes.
    explicit TestFileManager(QObject* parent) : QDBusAbstractAdaptor(parent) {}
    QStringList shown;
public slots:
    void ShowItems(const QStringList& uris, const QString&) { shown += uris; }
};

TEST_F(LibraryFacet, RevealReachesTheFileManagerOnAPrivateBus) {
    // The variable tells the two runs apart. The outer run does not have it and starts this
    // program again under dbus-run-session with the variable set; the inner run finds it and
    // carries on below. Without the mark each run would start another.
    if (!std::getenv("TESSARIL_REVEAL_ON_PRIVATE_BUS")) {
        // Runs this same test again inside its own session bus.
        QProcess child;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TESSARIL_REVEAL_ON_PRIVATE_BUS", "1");
        child.setProcessEnvironment(environment);
        child.start("dbus-run-session", {"--", QCoreApplication::applicationFilePath(),
                                         "--gtest_filter=LibraryFacet.RevealReachesTheFileManagerOnAPrivateBus"});
        ASSERT_TRUE(child.waitForFinished(120'000));
        EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString()
                                       << child.readAllStandardError().toStdString();
        // A filter that matched no test would also end with exit code 0, so the line for one
        // passed test is looked for as well. The message above reads the output just when its
        // check has failed, so it is still there to be searched.
        EXPECT_NE(child.readAllStandardOutput().indexOf("[  PASSED  ] 1 test"), -1);
        return;
    }
    write("inbox/folder/shown.txt");
    auto bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    QObject service;
    auto* manager = new TestFileManager(&service);
    // The object is registered before the name, so that a caller who sees the name on the bus also
    // finds the object behind it.
    ASSERT_TRUE(bus.registerObject("/org/freedesktop/FileManager1", &service));
    ASSERT_TRUE(bus.registerService("org.freedesktop.FileManager1"));
    shell->revealInFinder({"inbox/folder/shown.txt", "inbox/not-there.txt"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->shown.isEmpty(); }, 30'000));
    const QString uri = QUrl::fromLocalFile(QString::fromStdString((files() / "inbox/folder/shown.txt").string())).toString();
    EXPECT_EQ(manager->shown, QStringList{uri});
    ASSERT_TRUE(idle());

    // An item's reveal asks the file manager for its file; with no file manager on the bus its folder is
    // opened instead.
    const fs::path opened = root / "xdg-open-calls.txt";
    fs::create_directories(root / "bin");
    // A small script takes the place of the real opener and appends its first argument to a file,
    // one line per call, so the test can read what would have been opened.
    test::writeFile(root / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
    fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);
    // The script's folder goes in front of the old search path, so it is found first while other
    // programs can still be found.
    environment.set("PATH", (root / "bin").string() + ":" + std::getenv("PATH"));
    store->reconcileWithFileSystem();
    const auto shown = item("inbox/folder/shown.txt");
    struct Case {
        bool fileManagerListens;
        QStringList shownURIs;
        std::string openedFolders;
    };
    // The second case takes the service off the bus and does not put it back, so the case with a
    // listening file manager has to come first. The opener's file also grows across cases and must
    // be empty after the first one.
    const std::vector<Case> cases{{true, {uri}, ""}, {false, {}, (files() / "inbox/folder").string() + "\n"}};
    for (const auto& testCase : cases) {
        manager->shown.clear();
        if (!testCase.fileManagerListens) ASSERT_TRUE(bus.unregisterService("org.freedesktop.FileManager1"));
        shell->revealItemInFinder(shown, store);
        ASSERT_TRUE(idle());
        // The call to the file manager arrives through the event loop of this same process, so
        // events still waiting are handled before the lists are compared.
        QCoreApplication::processEvents();
        EXPECT_EQ(manager->shown, testCase.shownURIs) << testCase.fileManagerListens;
        EXPECT_EQ(fs::exists(opened) ? test::readFile(opened) : std::string(), testCase.openedFolders)
            << testCase.fileManagerListens;
        EXPECT_FALSE(alert()) << testCase.fileManagerListens;
    }
}


// MARK: Importance, organisation reload, folder sizes and file metadata

TEST_F(LibraryFacet, AFullImportancePassShowsItsStartAndAfterTheRestOfOneAndAHalfSecondsItsEnd) {
    write("inbox/a.txt");
    write("inbox/b.txt");
    store->reconcileWithFileSystem();
    shell->items = store->fetchAllItems();
    // Freshly reconciled items that were never scored call for a full pass. Without
    // publishListing, which would do that pass itself, it is still to come.
    ASSERT_EQ(store->fetchImportancePendingWork().kind, ImportanceUpdateCoordinator::PendingWork::Kind::full);
    bool done = false;
    shell->refreshImportance(true, [&] { done = true; });
    // The pass itself takes no time on the fake clock: the completion waits for the whole pause.
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock.sleepers() > 0 || done; }, 30'000));
    ASSERT_FALSE(done);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts.front(), (Toast{LightNotificationKind::info, text("正在进行全量重要指数计算"), 10.0}));
    // The scores are published as soon as the pass has ended; it is the closing toast and the
    // completion that wait for the pause.
    EXPECT_EQ(shell->linkImportanceScores().size(), 2u);
    // 1400 ms are not enough, and the 100 ms that follow make up the 1500.
    clock.advance(1400ms);
    QTest::qWait(50);
    EXPECT_FALSE(done);
    clock.advance(100ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30'000));
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts.back(), (Toast{LightNotificationKind::success, text("全量重要指数更新完成"), 4.0}));

    // Nothing pending: nothing is republished, not even the same scores, and nothing is shown.
    toasts.clear();
    // A score for an item that does not exist. It lasts only if the refresh publishes nothing,
    // since any real result would replace it.
    shell->linkImportanceScores = std::map<std::string, double>{{"stale", 0.5}};
    done = false;
    shell->refreshImportance(true, [&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30'000));
    EXPECT_EQ(shell->linkImportanceScores(), (std::map<std::string, double>{{"stale", 0.5}}));
    EXPECT_TRUE(toasts.empty());
}

// The completion toast keeps one and a half seconds after the start toast: a pass that took 0.4 s waits the
// remaining 1.1 s, one that took longer shows it at once.
TEST_F(LibraryFacet, TheCompletionToastWaitsOnlyForWhatIsLeftOfOneAndAHalfSeconds) {
    write("inbox/a.txt");
    publishListing();
    struct Row {
        const char* name;
        std::chrono::milliseconds pass;
        std::chrono::milliseconds left;
    };
    for (const Row& row : {Row{"0.4 s", 400ms, 1100ms}, Row{"2 s", 2000ms, 0ms}}) {
        SCOPED_TRACE(row.name);
        toasts.clear();
        // Asks for a full rebuild again, as the pass in publishListing or in the row before has
        // cleared that need.
        store->database().write(
            [](sqlite::Connection& c) { c.execute("UPDATE importance_state SET full_rebuild_required = 1"); });
        ASSERT_EQ(store->fetchImportancePendingWork().kind, ImportanceUpdateCoordinator::PendingWork::Kind::full);
        // The pass takes its time on the fake clock from the moment its start toast is shown.
        QObject listener;
        bool passed = false;
        // Visible toasts change when the start toast appears, and moving the clock at that moment
        // makes the pass seem to take that long. The flag keeps the later toasts from moving the
        // clock again.
        QObject::connect(&shell->lightNotificationCenter(), &LightNotificationCenter::visibleNotificationsChanged,
                         &listener, [&] {
                             if (passed) return;
                             passed = true;
                             clock.advance(row.pass);
                         });
        bool done = false;
        shell->refreshImportance(true, [&] { done = true; });
        // 400 ms used leaves 1100 ms, checked 100 ms short of the end and then at the end. A pass
        // of 2000 ms is already past the 1500, so that row has no sleeper to wait for.
        if (row.left > 0ms) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return clock.sleepers() > 0 || done; }, 30'000));
            ASSERT_FALSE(done);
            clock.advance(row.left - 100ms);
            QTest::qWait(50);
            EXPECT_FALSE(done);
            clock.advance(100ms);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30'000));
        ASSERT_TRUE(passed);
        ASSERT_EQ(toasts.size(), 2u);
        EXPECT_EQ(toasts.back(), (Toast{LightNotificationKind::success, text("全量重要指数更新完成"), 4.0}));
    }
}

// With nothing listed the scores shown become empty, whatever was there before.
TEST_F(LibraryFacet, ARefreshWithNoListedItemsShowsNoScores) {
    write("inbox/a.txt");
    store->reconcileWithFileSystem();
    // Makes sure that there is work to do, so the emptied scores do not come from a refresh that
    // had no reason to run.
    ASSERT_NE(store->fetchImportancePendingWork().kind, ImportanceUpdateCoordinator::PendingWork::Kind::none);
    shell->items = std::vector<VaultItem>{};
    shell->linkImportanceScores = std::map<std::string, double>{{"stale", 0.5}};
    bool done = false;
    shell->refreshImportance(false, [&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30'000));
    EXPECT_EQ(shell->linkImportanceScores(), (std::map<std::string, double>{}));
}

TEST_F(LibraryFacet, AFullPassWithoutNoticesAndALocalUpdateShowNoToast) {
    write("inbox/a.txt");
    store->reconcileWithFileSystem();
    shell->items = store->fetchAllItems();
    bool done = false;
    shell->refreshImportance(false, [&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30'000));
    EXPECT_TRUE(toasts.empty());
    EXPECT_EQ(shell->linkImportanceScores().size(), 1u);
    // Without notices there is no closing toast to hold back, so the refresh does not sleep on the
    // clock at all.
    EXPECT_EQ(clock.sleepers(), 0);

    store->createTag("local");
    const auto tag = store->fetchTagsWithUsage().front();
    // A changed tag assignment concerns a single item and so leaves local work, in contrast to the
    // full pass above.
    store->updateTagAssignments({item("inbox/a.txt").id}, {tag.id}, {});
    ASSERT_EQ(store->fetchImportancePendingWork().kind, ImportanceUpdateCoordinator::PendingWork::Kind::local);
    shell->activeItem = item("inbox/a.txt");
    // Emptied first, so a level found afterwards has been put there by the refresh.
    shell->detailImportance = std::nullopt;
    done = false;
    shell->refreshImportance(true, [&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30'000));
    EXPECT_TRUE(toasts.empty());
    EXPECT_EQ(shell->detailImportance(),
              library::importanceLevel(store->fetchImportanceScores({item("inbox/a.txt").id}).at(item("inbox/a.txt").id)));
}

// A store that cannot take the recomputation: the failure is logged either way, and only a refresh that
// shows its notices warns with the six-second toast; neither published value changes.
TEST_F(LibraryFacet, AFailedImportanceUpdateIsLoggedAndWarnsOnlyWhenItShowsNotices) {
    write("inbox/a.txt");
    store->reconcileWithFileSystem();
    shell->items = store->fetchAllItems();
    shell->activeItem = item("inbox/a.txt");
    // Dropped for good and not renamed, as both rows need the failure. The need for a full pass
    // outlives a failed attempt, which the assertion inside the loop confirms for the second row.
    store->database().write([](sqlite::Connection& c) { c.execute("DROP TABLE item_importance"); });
    struct Row {
        bool showsNotices;
        std::vector<Toast> shown;
    };
    // The start toast is posted before the pass, so with notices there are two toasts, the start
    // and then the warning. Without notices the log line is the one trace of the failure.
    const std::vector<Row> rows{
        {true, {Toast{LightNotificationKind::info, text("正在进行全量重要指数计算"), 10.0},
                Toast{LightNotificationKind::warning, text("重要指数暂未更新，稍后将重试"), 6.0}}},
        {false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.showsNotices);
        toasts.clear();
        shell->linkImportanceScores = std::map<std::string, double>{{"kept", 0.5}};
        shell->detailImportance = 7;
        ASSERT_EQ(store->fetchImportancePendingWork().kind, ImportanceUpdateCoordinator::PendingWork::Kind::full);
        testing::internal::CaptureStderr();
        bool done = false;
        shell->refreshImportance(row.showsNotices, [&] { done = true; });
        const bool finished = waitPassingImportancePause([&] { return done; });
        const auto logged = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(finished);
        EXPECT_NE(logged.find("[Tessaril.ManualLinks] Importance update failed: "), std::string::npos) << logged;
        EXPECT_EQ(toasts.all(), row.shown);
        EXPECT_EQ(shell->linkImportanceScores(), (std::map<std::string, double>{{"kept", 0.5}}));
        EXPECT_EQ(shell->detailImportance(), 7);
    }
}

// An item opened while the refresh reads the listed scores, whose own opening read its score before the
// recomputation, shows the level the recomputation gave it, never the older one nor the level of the item
// that was shown when the refresh began.
TEST_F(LibraryFacet, AnItemOpenedDuringTheRefreshShowsItsRecomputedLevel) {
    write("inbox/a.txt");
    write("inbox/b.txt");
    publishListing();
    const auto a = item("inbox/a.txt");
    const auto b = item("inbox/b.txt");
    store->createTag("local");
    // A tag on b alone lifts b's score above a's, which gives the test three different levels to
    // tell apart: b's old one, b's new one and a's.
    store->updateTagAssignments({b.id}, {store->fetchTagsWithUsage().front().id}, {});
    ASSERT_EQ(store->fetchImportancePendingWork().kind, ImportanceUpdateCoordinator::PendingWork::Kind::local);
    const auto before = library::importanceLevel(store->fetchImportanceScore(b.id));
    shell->activeItem = a;
    shell->detailImportance = std::nullopt;
    // The opening of b finishes in the main-thread turn after the refresh published a's level.
    QObject listener;
    bool opened = false;
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
        // Reacts to the first publication of the detail level, which is the one for a, and posts
        // the change of item to the main thread. It thus runs after the current turn and not in
        // the middle of the publication.
        if (name != QLatin1String("detailImportance") || opened) return;
        opened = true;
        shell->postToMain([&] {
            shell->activeItem = b;
            // Sets b's level from before the recomputation, as an opening that had read too early
            // would do. The refresh has to correct this at its end.
            shell->detailImportance = before;
        });
    });
    bool done = false;
    shell->refreshImportance(false, [&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30'000));
    ASSERT_TRUE(opened);
    const auto recomputed = library::importanceLevel(store->fetchImportanceScore(b.id));
    // The two conditions guard the test itself: if b's new level equalled its old one or a's, the
    // last comparison would hold even for a wrong value.
    ASSERT_NE(recomputed, before);
    ASSERT_NE(recomputed, library::importanceLevel(store->fetchImportanceScore(a.id)));
    EXPECT_EQ(shell->linkImportanceScores(), store->fetchImportanceScores({a.id, b.id}));
    EXPECT_EQ(shell->detailImportance(), recomputed);
}

TEST_F(LibraryFacet, ABreakdownIsGivenOnlyForALiveItemWithAScore) {
    write("inbox/kept.txt");
    write("inbox/trashed.txt");
    publishListing();
    const auto kept = item("inbox/kept.txt").id;
    const auto trashed = item("inbox/trashed.txt").id;
    store->moveToTrash({"inbox/trashed.txt"});
    store->recomputeImportance();
    const auto load = [&](const std::string& id) {
        // Two layers: the outer optional says whether an answer came, the inner one whether it
        // holds a breakdown. A plain optional could not tell a wait that timed out from an answer
        // of none.
        std::optional<std::optional<ImportanceBreakdown>> answer;
        shell->loadImportanceBreakdown(id, [&](std::optional<ImportanceBreakdown> breakdown) { answer = breakdown; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 30'000)) << id;
        return answer.value_or(std::nullopt);
    };
    struct Row {
        const char* what;
        std::string id;
        bool given;
    };
    const std::vector<Row> rows{
        {"live item", kept, true},
        {"trashed item", trashed, false},
        {"unknown id", platform::randomUUID(), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto breakdown = load(row.id);
        EXPECT_EQ(breakdown.has_value(), row.given);
        // If the store had no score, the -1 would be compared and the check would fail, instead of
        // an exception ending the test.
        if (breakdown) EXPECT_EQ(breakdown->rawScore, store->fetchImportanceScore(row.id).value_or(-1));
    }
    // A read that fails answers none as well, with nothing shown.
    store->database().write([](sqlite::Connection& c) { c.execute("DROP TABLE item_importance"); });
    EXPECT_FALSE(load(kept).has_value());
    EXPECT_TRUE(toasts.empty());
    EXPECT_FALSE(alert());
}

TEST_F(LibraryFacet, AnInvalidToastIsNeverShown) {
    // Three reasons to refuse a text: one character more than the 32 allowed, a line break, and
    // nothing but blanks.
    for (const std::string& refused : {std::string(33, 'x'), std::string("two\nlines"), std::string("   ")}) {
        shell->postLibraryNotification(LightNotificationKind::info, refused);
        EXPECT_TRUE(toasts.empty()) << refused;
    }
    // Here the text is fine and the duration of 20 s is refused. The call below has a text of
    // exactly 32 characters and 16 s and goes through, so both values are still within their
    // limits.
    shell->postLibraryNotification(LightNotificationKind::info, "fine", 20.0);
    EXPECT_TRUE(toasts.empty());
    shell->postLibraryNotification(LightNotificationKind::warning, std::string(32, 'x'), 16.0);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts.front(), (Toast{LightNotificationKind::warning, std::string(32, 'x'), 16.0}));
}

TEST_F(LibraryFacet, TheOrganisationReloadPublishesTagsAndClearsAVanishedSelection) {
    // An empty vault: empty data replaces what was shown, and with the other two loads done both readiness
    // flags rise.
    ItemLink stale;
    stale.id = "stale";
    shell->allLinks = std::vector<ItemLink>{stale};
    shell->linkImportanceScores = std::map<std::string, double>{{"stale", 1.0}};
    shell->itemTagIDs = std::map<std::string, std::set<std::string>>{{"stale", {"tag"}}};
    // Readiness needs three loads: the items, the positions and the organisation. Two are marked
    // as done, so the one under test decides.
    shell->hasLoadedGraphItems = true;
    shell->hasLoadedGraphPositions = true;
    shell->reloadOrganizationData(false);
    ASSERT_TRUE(idle());
    EXPECT_FALSE(alert());
    EXPECT_TRUE(shell->hasLoadedGraphOrganization);
    EXPECT_TRUE(shell->isGraphDataReady());
    // The layout counts as ready because an empty vault has nothing to place. With items listed it
    // would wait for a first layout.
    EXPECT_TRUE(shell->isGraphLayoutReady());
    EXPECT_TRUE(shell->allTags().empty());
    EXPECT_TRUE(shell->allLinks().empty());
    EXPECT_TRUE(shell->linkImportanceScores().empty());
    EXPECT_TRUE(shell->itemTagIDs().empty());

    write("inbox/a.txt");
    write("inbox/b.txt");
    publishListing();
    store->createTag("first");
    const auto tag = store->fetchTagsWithUsage().front();
    const auto a = item("inbox/a.txt").id;
    store->updateTagAssignments({a}, {tag.id}, {});
    // Noted before the loop of quiet reloads, which must leave it unchanged; the reload with true
    // at the end raises it by one and shows the toast.
    const int revision = shell->relationshipGraphRefreshRevision();
    struct Case {
        std::optional<std::string> selected;
        std::optional<std::string> kept;
    };
    // A selection with a link or tag and one without either both stay, as being a live item is
    // enough. An id that the store does not have is cleared.
    for (const auto& testCase : std::vector<Case>{{a, a}, {item("inbox/b.txt").id, item("inbox/b.txt").id},
                                                  {std::string("gone"), std::nullopt}}) {
        shell->selectedLinkedItemID = testCase.selected;
        shell->reloadOrganizationData(false);
        ASSERT_TRUE(idle());
        EXPECT_EQ(shell->selectedLinkedItemID(), testCase.kept);
    }
    EXPECT_EQ(shell->allTags().size(), 1u);
    EXPECT_EQ(shell->itemTagIDs(), (std::map<std::string, std::set<std::string>>{{a, {tag.id}}}));
    EXPECT_FALSE(shell->linkImportanceScores().empty());
    EXPECT_EQ(shell->linkImportanceScores(), store->fetchImportanceScores({a, item("inbox/b.txt").id}));
    EXPECT_EQ(shell->relationshipGraphRefreshRevision(), revision);
    EXPECT_TRUE(toasts.empty());

    shell->reloadOrganizationData(true);
    ASSERT_TRUE(idle());
    EXPECT_EQ(shell->relationshipGraphRefreshRevision(), revision + 1);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts.front(), (Toast{LightNotificationKind::success, text("连接布局已优化"), 4.0}));
}

// The tags are published as soon as they are read: a tag-assignment read that fails after them (its rows made
// unreadable) leaves the new tags shown and everything read later as it was.
TEST_F(LibraryFacet, AFailedAssignmentsReadKeepsTheNewTagsAndTheEarlierLinks) {
    write("inbox/a.txt");
    publishListing();
    store->createTag("first");
    const auto a = item("inbox/a.txt").id;
    store->updateTagAssignments({a}, {store->fetchTagsWithUsage().front().id}, {});
    ItemLink earlier;
    earlier.id = "earlier";
    shell->allLinks = std::vector<ItemLink>{earlier};
    shell->linkImportanceScores = std::map<std::string, double>{{"earlier", 2.0}};
    const auto execute = [&](const char* sql) {
        store->database().write([&](sqlite::Connection& c) { c.execute(sql); });
    };
    // Puts a view under the table's name that returns the item ids but NULL for each tag id. The
    // query itself still runs, and the failure comes when a row is read.
    execute("ALTER TABLE item_tags RENAME TO set_aside");
    execute("CREATE VIEW item_tags AS SELECT item_id, NULL AS tag_id FROM set_aside");
    shell->reloadOrganizationData(false);
    ASSERT_TRUE(idle());
    // The view has to go first, because the table cannot take its name back while something else
    // bears it.
    execute("DROP VIEW item_tags");
    execute("ALTER TABLE set_aside RENAME TO item_tags");
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, text("无法读取组织数据"));
    ASSERT_EQ(shell->allTags().size(), 1u);
    EXPECT_EQ(shell->allTags().front().name, "first");
    ASSERT_EQ(shell->allLinks().size(), 1u);
    EXPECT_EQ(shell->allLinks().front().id, "earlier");
    EXPECT_EQ(shell->linkImportanceScores(), (std::map<std::string, double>{{"earlier", 2.0}}));
    EXPECT_TRUE(shell->itemTagIDs().empty());
    // The flag is raised at the end of a complete reload, so a reload that stopped halfway leaves
    // the graph waiting for the next.
    EXPECT_FALSE(shell->hasLoadedGraphOrganization);
}

// The tags, the links, the tag assignments and the item ids are read at the same time: held at the store's
// gate, all four reads wait there together; let go, the reload publishes as usual.
TEST_F(LibraryFacet, TheOrganisationReloadReadsItsFourTablesAtOnce) {
    // Each read takes a worker thread while it waits (the pool has at least two): as many as the pool can
    // hold wait together, four on a pool of four or more.
    const std::size_t together = std::min<std::size_t>(4, std::max<std::size_t>(2, platform::WorkerPool::shared().threadCount()));
    write("inbox/a.txt");
    publishListing();
    store->createTag("first");
    const auto tag = store->fetchTagsWithUsage().front();
    const auto a = item("inbox/a.txt").id;
    store->updateTagAssignments({a}, {tag.id}, {});
    ASSERT_TRUE(idle());
    {
        // The window an operation opens over unsettled work: reads beside the actor wait at it.
        const UnsettledWorkGate::Window held(const_cast<UnsettledWorkGate&>(store->unsettledWork()));
        shell->reloadOrganizationData(false);
        // Waits until as many reads as expected stand at the gate together. Reads made one after
        // the other would never bring the number above 1, and the wait would time out.
        ASSERT_TRUE(QTest::qWaitFor([&] { return store->unsettledWork().waitingReads() >= together; }, 60'000))
            << store->unsettledWork().waitingReads() << " reads waiting";
        EXPECT_TRUE(shell->allTags().empty());  // nothing published while the reads wait
    }
    // The window closed with the end of the block above, which lets the waiting reads go; the
    // reload then runs to its end.
    ASSERT_TRUE(idle());
    EXPECT_EQ(shell->allTags().size(), 1u);
    EXPECT_EQ(shell->itemTagIDs(), (std::map<std::string, std::set<std::string>>{{a, {tag.id}}}));
    EXPECT_EQ(shell->linkImportanceScores(), store->fetchImportanceScores({a}));
    EXPECT_TRUE(shell->hasLoadedGraphOrganization);
    EXPECT_FALSE(alert());
}

TEST_F(LibraryFacet, FolderSizesMergeWhatTheStoreKnowsAndForgetAVanishedFolder) {
    write("inbox/sized/a.txt", "12345");
    publishListing();
    // A size that the store would not report, so a record that was replaced is easy to spot.
    const DirectorySizeCacheRecord untouched{777, false};
    shell->directorySizeCache = std::map<std::string, DirectorySizeCacheRecord>{
        {"inbox/unknown", untouched}, {"inbox/other", untouched}};
    bool loaded = false;
    // One folder is known to the store and the other is not. The answer is merged into the cache:
    // the first gets its 5 bytes, while the record of the unknown folder and that of the folder
    // not asked for remain.
    shell->loadDirectorySizes(store, {"inbox/sized", "inbox/unknown"}, [&] { loaded = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded; }, 30'000));
    const auto cache = shell->directorySizeCache();
    ASSERT_TRUE(cache.count("inbox/sized"));
    EXPECT_EQ(cache.at("inbox/sized").byteCount, 5);
    EXPECT_EQ(cache.at("inbox/unknown"), untouched);
    EXPECT_EQ(cache.at("inbox/other"), untouched);

    write("inbox/sized/b.txt", "123");
    store->reconcileWithFileSystem();
    // The outer optional says that an answer came and the inner one whether there is a size,
    // because a folder that has vanished is answered with none.
    std::optional<std::optional<std::int64_t>> answer;
    shell->refreshDirectorySize("inbox/sized", [&](std::optional<std::int64_t> size) { answer = size; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 30'000));
    // 5 bytes from a.txt and 3 from b.txt.
    EXPECT_EQ(*answer, 8);
    EXPECT_EQ(shell->directorySizeCache().at("inbox/sized").byteCount, 8);

    answer.reset();
    shell->refreshDirectorySize("inbox/unknown", [&](std::optional<std::int64_t> size) { answer = size; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 30'000));
    EXPECT_EQ(*answer, std::nullopt);
    // A refresh of a single folder removes the record when the folder is not there. The load above
    // kept the same record, as it merges what it finds and forgets nothing.
    EXPECT_FALSE(shell->directorySizeCache().count("inbox/unknown"));

    // Without a store the cache answers and nothing changes.
    shell->store = nullptr;
    answer.reset();
    shell->refreshDirectorySize("inbox/other", [&](std::optional<std::int64_t> size) { answer = size; });
    // Checked without any wait: with no store there is no job, and the cached 777 is given back
    // within the call.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, 777);
    EXPECT_EQ(shell->directorySizeCache().at("inbox/other"), untouched);
}

TEST_F(LibraryFacet, DuplicatingAFolderListsTheCopyAndItsFiles) {
    write("inbox/album/one.txt");
    publishListing();
    // The copy gets a name of the store's choosing, so the checks go by counts and by the store's
    // own folder list.
    shell->duplicateEntry("inbox/album", store);
    ASSERT_TRUE(idle());
    EXPECT_FALSE(alert());
    EXPECT_EQ(shell->directoryPaths(), store->fetchDirectoryPaths());
    EXPECT_EQ(shell->directoryPaths().size(), 3u);  // inbox, the folder and its copy
    EXPECT_EQ(shell->items().size(), 2u);
    EXPECT_EQ(shell->vaultSummary().itemCount, 2);

    // A path that does not exist gives the alert and leaves the two items from the first copy
    // listed.
    shell->duplicateEntry("inbox/not-there", store);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, text("无法制作副本"));
    EXPECT_EQ(shell->items().size(), 2u);
}

// A duplicated folder prepares the thumbnails of its copy: one request naming the copy's managed path,
// which covers every file inside it.
TEST_F(LibraryFacet, DuplicatingAFolderPreparesTheThumbnailsOfTheCopy) {
    write("inbox/album/one.png", "png");
    write("inbox/album/two.jpg", "jpg");
    publishListing();
    std::mutex mutex;
    std::vector<std::vector<std::string>> requests;
    shell->prepareThumbnailsHook = [&](const std::vector<std::string>& paths) {
        std::lock_guard lock(mutex);
        requests.push_back(paths);
    };
    // Kept so that the copy can be found as the one folder that was not there before, without
    // assuming how it is named.
    const auto before = shell->directoryPaths();
    shell->duplicateEntry("inbox/album", store);
    ASSERT_TRUE(idle());
    ASSERT_FALSE(alert());
    std::vector<std::string> added;
    for (const auto& path : shell->directoryPaths())
        if (std::find(before.begin(), before.end(), path) == before.end()) added.push_back(path);
    ASSERT_EQ(added.size(), 1u);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::lock_guard lock(mutex);
            return !requests.empty();
        },
        30'000));
    std::lock_guard lock(mutex);
    // One request with one path. The folder stands for the files in it, so there is no request per
    // file.
    EXPECT_EQ(requests, (std::vector<std::vector<std::string>>{{added.front()}}));
    std::size_t inCopy = 0;
    for (const auto& listed : shell->items())
        if (listed.managedPath.rfind(added.front() + "/", 0) == 0) ++inCopy;
    EXPECT_EQ(inCopy, 2u);
}

// A file renamed to the name another file of its folder has: the store refuses, the alert carries the store's
// own message, nothing is renamed and the listing is not published again.
TEST_F(LibraryFacet, RenamingAFileToATakenNameShowsTheStoresRefusalAndKeepsTheListing) {
    write("inbox/a.txt", "first");
    write("inbox/b.txt", "second");
    publishListing();
    const auto a = item("inbox/a.txt");
    std::string refusal;
    QObject listener;
    int itemsPublished = 0;
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
        // Counts publications of the listing; the refused rename has to leave this at zero, which
        // a comparison of the contents alone could not show.
        if (name == QLatin1String("items")) ++itemsPublished;
    });
    const auto listed = shell->items();
    // The store keeps the extension: the name "b" asks for "b.txt".
    shell->renameItem(a, "b", store);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, text("无法重命名文件"));
    // Asks the store for the same rename directly to learn the refusal and its message, so the
    // alert is compared with the store's own words and not with a text written here.
    try {
        store->renameItem(a.id, "b");
        ADD_FAILURE() << "the store took a taken name";
    } catch (const VaultStore::StoreError& error) {
        EXPECT_EQ(error.errorCase(), VaultStore::StoreError::Case::fileNameAlreadyExists);
        refusal = L10n::userMessage(error);
    }
    EXPECT_FALSE(refusal.empty());
    EXPECT_EQ(alert()->message, refusal);
    EXPECT_EQ(itemsPublished, 0);
    EXPECT_EQ(shell->items(), listed);
    EXPECT_EQ(item("inbox/a.txt").id, a.id);
    EXPECT_EQ(test::readFile(files() / "inbox" / "b.txt"), "second");
}

class LibraryMetadata : public LibraryFacet {
protected:
    void SetUp() override {
        LibraryFacet::SetUp();
        for (const auto* name : {"inbox/a.txt", "inbox/b.txt", "inbox/c.txt"}) write(name);
        publishListing();
    }
    // Passes the importance pause, as a changed meaning or tag can lead to a refresh before the
    // completion. The two empty sets are the tags to add and to remove in an adjustment; the last
    // set holds the tags chosen in a copy or paste sheet.
    std::exception_ptr perform(const FileMetadataRequest& request, const std::set<std::string>& selected = {}) {
        bool finished = false;
        std::exception_ptr failure;
        shell->performFileMetadata(request, {}, {}, selected, [&](std::exception_ptr error) {
            failure = error;
            finished = true;
        });
        EXPECT_TRUE(waitPassingImportancePause([&] { return finished; }));
        // The busy flag has to be down by the time the completion has been called, whether the
        // operation worked or not.
        EXPECT_FALSE(shell->isPerformingFileMetadata());
        return failure;
    }
    // Gives no value both for no failure and for a failure of another type, so a comparison with a
    // certain case fails in either situation.
    static std::optional<VaultStore::StoreError::Case> storeCase(const std::exception_ptr& failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const VaultStore::StoreError& error) {
            return error.errorCase();
        } catch (...) {
        }
        return std::nullopt;
    }
};

TEST_F(LibraryMetadata, AMeaningOfUpTo256CharactersIsCopiedWithItsSpaces) {
    using Case = VaultStore::StoreError::Case;
    const auto source = item("inbox/a.txt");
    struct Row {
        std::optional<std::string> meaning;
        bool copies;
    };
    // 256 characters of three bytes each, 768 bytes in all. Accepted, while one letter more is
    // refused, so the limit is counted in characters.
    const std::string chinese256 = [] {
        std::string text;
        for (int index = 0; index < 256; ++index) text += "意";
        return text;
    }();
    for (const auto& row : std::vector<Row>{{chinese256, true},
                                            {chinese256 + "x", false},
                                            {std::string("   "), false},
                                            {std::nullopt, false},
                                            {std::string("  kept spaces "), true}}) {
        auto withMeaning = source;
        withMeaning.meaning = row.meaning.value_or("");
        shell->requestMeaningCopy(withMeaning);
        auto request = *shell->fileMetadataRequest();
        // The text in the request is replaced after the sheet was opened, as the user's editing
        // would do. This also allows a request with no meaning at all, which differs from an empty
        // one.
        request.meaning = row.meaning;
        const auto failure = perform(request);
        if (row.copies) {
            EXPECT_FALSE(failure);
            ASSERT_TRUE(shell->hasCopiedMeaning());
            // Compared with the untrimmed text: blanks at the ends are copied as they are,
            // although a text of blanks alone is refused.
            EXPECT_EQ(shell->copiedFileMetadata()->text, *row.meaning);
            EXPECT_EQ(shell->fileMetadataRequest(), std::nullopt);
            EXPECT_EQ(toasts.back(), (Toast{LightNotificationKind::success, text("已复制我的定义"), 4.0}));
        } else {
            EXPECT_EQ(storeCase(failure), Case::itemNotFound) << row.meaning.value_or("<none>").size();
            // A request that failed stays open for another try; one that succeeded was cleared
            // above.
            EXPECT_TRUE(shell->fileMetadataRequest());  // the sheet stays open
        }
    }
}

TEST_F(LibraryMetadata, PastingAMeaningCountsTheRequestsFilesAndSaysWhenNothingChanged) {
    auto source = store->setMeaning(item("inbox/a.txt").id, "shared");
    store->setMeaning(item("inbox/b.txt").id, "shared");
    shell->requestMeaningCopy(source);
    ASSERT_FALSE(perform(*shell->fileMetadataRequest()));
    // a and b have the meaning already, so c alone changes. The toast still says 3, the number of
    // files in the request and not the number of changes.
    const std::vector<std::string> targets{item("inbox/a.txt").id, item("inbox/b.txt").id, item("inbox/c.txt").id};
    shell->activeItem = item("inbox/c.txt");
    toasts.clear();
    shell->requestMeaningPaste(targets);
    ASSERT_FALSE(perform(*shell->fileMetadataRequest()));
    EXPECT_EQ(toasts.back(), (Toast{LightNotificationKind::success, templated("app.pastedMeaning", {"3"}), 4.0}));
    // The open item is refreshed too, not just the listing; otherwise the detail area would go on
    // showing the old meaning.
    EXPECT_EQ(shell->activeItem()->meaning, "shared");
    EXPECT_EQ(shell->items(), store->fetchAllItems());

    // Nothing to change: the listing is still read again and published.
    shell->items = std::vector<VaultItem>{};
    shell->requestMeaningPaste(targets);
    ASSERT_FALSE(perform(*shell->fileMetadataRequest()));
    EXPECT_EQ(toasts.back(), (Toast{LightNotificationKind::info, text("我的定义无需更改"), 4.0}));
    EXPECT_EQ(shell->items(), store->fetchAllItems());
}

// A paste opens its sheet only when the clipboard holds its own kind: a meaning paste over copied tags or
// nothing, and a tag paste over a copied meaning or nothing, publish no request.
TEST_F(LibraryMetadata, APasteOpensOnlyOverItsOwnKindOnTheClipboard) {
    using Mode = FileMetadataRequest::Mode;
    enum class Clipboard { none, meaning, tags };
    struct Row {
        Clipboard clipboard;
        bool meaningPaste;
        std::optional<Mode> published;
    };
    // Each kind of clipboard is tried with both kinds of paste. Just the two matching pairs
    // publish a request, and they do it in the matching mode.
    const Row rows[] = {
        {Clipboard::none, true, std::nullopt},         {Clipboard::none, false, std::nullopt},
        {Clipboard::meaning, true, Mode::pasteMeaning}, {Clipboard::meaning, false, std::nullopt},
        {Clipboard::tags, true, std::nullopt},         {Clipboard::tags, false, Mode::pasteTags},
    };
    store->createTag("kept");
    std::set<std::string> tagIDs;
    for (const auto& tag : store->fetchTagsWithUsage()) tagIDs.insert(tag.id);
    const auto a = item("inbox/a.txt");
    store->updateTagAssignments({a.id}, tagIDs, {});
    const auto source = store->setMeaning(a.id, "copied");
    const std::vector<std::string> targets{item("inbox/b.txt").id};
    for (const auto& row : rows) {
        const std::string what = std::to_string(int(row.clipboard)) + (row.meaningPaste ? " meaning paste" : " tag paste");
        // An empty clipboard needs a shell that has never copied anything, so the first two rows
        // use a new one. The name shell below hides the member: for the other rows it is the
        // fixture's shell, the one that perform() works on.
        AppShellState fresh(nullptr, false);
        AppShellState& shell = row.clipboard == Clipboard::none ? fresh : *this->shell;
        if (row.clipboard == Clipboard::meaning) {
            shell.requestMeaningCopy(source);
            ASSERT_FALSE(perform(*shell.fileMetadataRequest())) << what;
        } else if (row.clipboard == Clipboard::tags) {
            shell.requestTagCopy(a);
            ASSERT_FALSE(perform(*shell.fileMetadataRequest(), tagIDs)) << what;
        }
        // The copy's own sheet must be closed by now, so a request found further down can have
        // come from the paste alone.
        ASSERT_EQ(shell.fileMetadataRequest(), std::nullopt) << what;
        if (row.meaningPaste)
            shell.requestMeaningPaste(targets);
        else
            shell.requestTagPaste(targets);
        ASSERT_EQ(shell.fileMetadataRequest().has_value(), row.published.has_value()) << what;
        if (row.published) {
            EXPECT_EQ(shell.fileMetadataRequest()->mode, *row.published) << what;
            EXPECT_EQ(shell.fileMetadataRequest()->itemIDs, targets) << what;
        }
        shell.dismissFileMetadata();
        if (row.clipboard == Clipboard::none) fresh.teardown();
    }
}

TEST_F(LibraryMetadata, CopiedTagsAreSortedAndPastingTagsEveryFileHasSaysSo) {
    using Case = VaultStore::StoreError::Case;
    for (const auto* name : {"zeta", "alpha", "mid"}) store->createTag(name);
    std::set<std::string> tagIDs;
    for (const auto& tag : store->fetchTagsWithUsage()) tagIDs.insert(tag.id);
    const auto a = item("inbox/a.txt");
    store->updateTagAssignments({a.id}, tagIDs, {});

    shell->requestTagCopy(a);
    // A copy with no tag chosen is refused and leaves the sheet open, and so the next line can use
    // the same request again with a proper choice.
    EXPECT_EQ(storeCase(perform(*shell->fileMetadataRequest(), {})), Case::tagNotFound);
    ASSERT_FALSE(perform(*shell->fileMetadataRequest(), tagIDs));
    ASSERT_TRUE(shell->hasCopiedTags());
    // A std::set is walked in ascending order, which gives the expected order of the copied ids.
    // It is the order of the ids and not of the names.
    const std::vector<std::string> ascending(tagIDs.begin(), tagIDs.end());
    EXPECT_EQ(shell->copiedFileMetadata()->tagIDs, ascending);
    EXPECT_EQ(toasts.back(), (Toast{LightNotificationKind::success, templated("app.copiedTags", {"3"}), 4.0}));

    // The tags the paste sheet lists: every tag, filtered by the clipboard of its version.
    shell->requestTagPaste({a.id});
    // Copied out of the shell, because the request is used again after further calls.
    const auto request = *shell->fileMetadataRequest();
    std::optional<std::vector<VaultTag>> listed;
    shell->loadFileMetadataTags(request, [&](std::vector<VaultTag> tags, std::exception_ptr) { listed = tags; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed.has_value(); }, 30'000));
    EXPECT_EQ(listed->size(), 3u);
    // The clipboard answers for the version it is asked about. With no version given there is
    // nothing to look up, and the answer is none.
    EXPECT_EQ(shell->copiedTagIDs(request.clipboardVersion), tagIDs);
    EXPECT_EQ(shell->copiedTagIDs(std::nullopt), std::nullopt);

    ASSERT_FALSE(perform(request, tagIDs));
    EXPECT_EQ(toasts.back(), (Toast{LightNotificationKind::info, text("所选标签已全部添加"), 4.0}));
    // Neither of the two files has any of the tags, so both are counted. The toast names the
    // files, 2, and not the three tags that each received.
    shell->requestTagPaste({item("inbox/b.txt").id, item("inbox/c.txt").id});
    ASSERT_FALSE(perform(*shell->fileMetadataRequest(), tagIDs));
    EXPECT_EQ(toasts.back(), (Toast{LightNotificationKind::success, templated("app.addedTagsToFiles", {"2"}), 4.0}));
    EXPECT_EQ(store->fetchItemTags(item("inbox/c.txt").id).size(), 3u);
}

// A paste sheet opened before a newer copy finds nothing under its version: whether the newer copy holds
// tags (the same ones, even) or a meaning, only the newer copy's own version names tags.
TEST_F(LibraryMetadata, ANewerCopyLeavesTheOlderClipboardVersionWithoutTags) {
    store->createTag("Work");
    const std::string work = store->fetchTagsWithUsage().front().id;
    const auto a = item("inbox/a.txt");
    const auto b = item("inbox/b.txt");
    // Both a and b carry the tag, so copying from b puts the very same tag on the clipboard. The
    // versions still differ, and it is the version that decides.
    store->updateTagAssignments({a.id, b.id}, {work}, {});
    const auto withMeaning = store->setMeaning(b.id, "newer");
    struct Row {
        const char* what;
        bool copiesTags;
    };
    for (const Row row : {Row{"tags again", true}, Row{"a meaning", false}}) {
        shell->requestTagCopy(a);
        ASSERT_FALSE(perform(*shell->fileMetadataRequest(), {work})) << row.what;
        shell->requestTagPaste({item("inbox/c.txt").id});
        // Kept as a copy, since the sheet is dismissed below and then used anyway, as if its
        // button had been pressed late.
        const auto stalePaste = *shell->fileMetadataRequest();
        const auto older = stalePaste.clipboardVersion;
        ASSERT_TRUE(older) << row.what;
        ASSERT_EQ(shell->copiedTagIDs(older), std::set<std::string>{work}) << row.what;
        shell->dismissFileMetadata();

        if (row.copiesTags) {
            shell->requestTagCopy(b);
            ASSERT_FALSE(perform(*shell->fileMetadataRequest(), {work})) << row.what;
        } else {
            shell->requestMeaningCopy(withMeaning);
            ASSERT_FALSE(perform(*shell->fileMetadataRequest())) << row.what;
        }
        const auto newer = shell->copiedFileMetadata()->version;
        EXPECT_NE(newer, *older) << row.what;
        EXPECT_EQ(shell->copiedTagIDs(older), std::nullopt) << row.what;
        EXPECT_EQ(shell->copiedTagIDs(newer),
                  row.copiesTags ? std::optional<std::set<std::string>>(std::set<std::string>{work}) : std::nullopt)
            << row.what;
        // The sheet opened before the newer copy is refused, tells the user the tags changed, and the
        // clipboard keeps the newer copy.
        toasts.clear();
        const auto failure = perform(stalePaste, {work});
        ASSERT_TRUE(failure) << row.what;
        EXPECT_EQ(storeCase(failure), VaultStore::StoreError::Case::tagNotFound) << row.what;
        shell->reportFileMetadataFailure(failure);
        EXPECT_EQ(toasts.all(), (std::vector<Toast>{{LightNotificationKind::warning, text("标签已变化，请重新选择"), 6.0}}))
            << row.what;
        EXPECT_EQ(shell->copiedFileMetadata()->version, newer) << row.what;
        // The refused paste must not have written anything: c.txt has no tag after either row.
        EXPECT_TRUE(store->fetchItemTags(item("inbox/c.txt").id).empty()) << row.what;
    }
}

TEST_F(LibraryMetadata, ATagAdjustmentSaysWhetherItChangedAndRepublishesTheDetailItemsTagsOnlyWhenItIsAmongTheFiles) {
    for (const auto* name : {"Work", "Home"}) store->createTag(name);
    std::map<std::string, std::string> tagID;
    for (const auto& tag : store->fetchTagsWithUsage()) tagID[tag.name] = tag.id;
    const auto a = item("inbox/a.txt");
    const auto b = item("inbox/b.txt");
    const auto c = item("inbox/c.txt");
    // a starts with Work in the store while the shown tags are emptied, so the list found after
    // the adjustment must have been read again.
    store->updateTagAssignments({a.id}, {tagID["Work"]}, {});
    shell->activeItem = a;
    shell->detailTags = {};

    // Does not use perform(), because it has to pass the tags to add and to remove and has to look
    // at the busy flag right after the call, before the event loop runs.
    const auto adjust = [&](const std::vector<std::string>& itemIDs, const std::set<std::string>& adding,
                            const std::set<std::string>& removing) {
        shell->requestTagAdjustment(itemIDs);
        bool finished = false;
        std::exception_ptr failure;
        shell->performFileMetadata(*shell->fileMetadataRequest(), adding, removing, {},
                                            [&](std::exception_ptr error) {
                                                failure = error;
                                                finished = true;
                                            });
        EXPECT_TRUE(shell->isPerformingFileMetadata());
        EXPECT_TRUE(waitPassingImportancePause([&] { return finished; }));
        EXPECT_FALSE(shell->isPerformingFileMetadata());
        return failure;
    };
    const auto names = [](const std::vector<VaultTag>& tags) {
        std::set<std::string> listed;
        for (const auto& tag : tags) listed.insert(tag.name);
        return listed;
    };

    // Gives Home to both files and takes Work from both, although b never had it. Taking away a
    // tag that a file does not have is no failure.
    ASSERT_FALSE(adjust({a.id, b.id}, {tagID["Home"]}, {tagID["Work"]}));
    EXPECT_EQ(toasts.back(), (Toast{LightNotificationKind::success, text("标签调整完成"), 4.0}));
    EXPECT_EQ(shell->fileMetadataRequest(), std::nullopt);
    EXPECT_EQ(names(shell->detailTags()), (std::set<std::string>{"Home"}));
    EXPECT_EQ(names(store->fetchItemTags(b.id)), (std::set<std::string>{"Home"}));

    // The same again changes nothing, which counts as success with a different toast and not as an
    // error.
    ASSERT_FALSE(adjust({a.id, b.id}, {tagID["Home"]}, {}));
    EXPECT_EQ(toasts.back(), (Toast{LightNotificationKind::info, text("标签无需调整"), 4.0}));

    // Emptied so that a needless refresh would show: a still has Home in the store, and it would
    // appear here if the tags of the open item were read again.
    shell->detailTags = {};
    ASSERT_FALSE(adjust({c.id}, {tagID["Work"]}, {}));
    EXPECT_TRUE(shell->detailTags().empty());  // the detail item was not among the files
    EXPECT_EQ(names(store->fetchItemTags(c.id)), (std::set<std::string>{"Work"}));
    // The organisation reload it started publishes the new assignment.
    ASSERT_TRUE(idle());
    EXPECT_EQ(shell->itemTagIDs().at(c.id), (std::set<std::string>{tagID["Work"]}));
}

TEST_F(LibraryMetadata, MeaningSheetsLoadNoTagsAndAnOtherErrorGivesTheEightSecondToast) {
    shell->requestMeaningCopy(item("inbox/a.txt"));
    const auto request = *shell->fileMetadataRequest();
    shell->requestMeaningCopy(item("inbox/a.txt"));
    // Asking again for the same item gives a request with a new id, so a sheet can tell the two
    // apart.
    EXPECT_NE(shell->fileMetadataRequest()->id, request.id);
    // An adjustment of no files opens nothing. The copy request from before is still the current
    // one, as its mode shows.
    shell->requestTagAdjustment({});
    EXPECT_EQ(shell->fileMetadataRequest()->mode, FileMetadataRequest::Mode::copyMeaning);

    std::optional<std::pair<std::vector<VaultTag>, std::exception_ptr>> loaded;
    shell->loadFileMetadataTags(request, [&](std::vector<VaultTag> tags, std::exception_ptr error) {
        loaded = std::pair{tags, error};
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded.has_value(); }, 30'000));
    EXPECT_TRUE(loaded->first.empty());
    EXPECT_FALSE(loaded->second);
    // The same request, now without a vault. A sheet about meanings loads no tags while the vault
    // is open, yet a vault that is not there is reported all the same.
    shell->store = nullptr;
    loaded.reset();
    shell->loadFileMetadataTags(request, [&](std::vector<VaultTag> tags, std::exception_ptr error) {
        loaded = std::pair{tags, error};
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded.has_value(); }, 30'000));
    EXPECT_EQ(storeCase(loaded->second), VaultStore::StoreError::Case::itemNotFound);
    // Without a vault the operation refuses at once and never turns busy.
    {
        std::vector<std::string> seen;
        QObject listener;
        QObject::connect(shell.get(), &AppShellState::published, &listener,
                         [&](const QString& name) { seen.push_back(name.toStdString()); });
        const auto open = shell->fileMetadataRequest();
        std::optional<std::exception_ptr> refused;
        shell->performFileMetadata(*open, {}, {}, {}, [&](std::exception_ptr error) { refused = error; });
        // Answered within the call. The empty list of publications shows that the busy flag was
        // not raised and lowered again in between, and the sheet remains open.
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(storeCase(*refused), VaultStore::StoreError::Case::itemNotFound);
        EXPECT_EQ(seen, std::vector<std::string>{});
        ASSERT_TRUE(shell->fileMetadataRequest());
        EXPECT_EQ(shell->fileMetadataRequest()->id, open->id);
    }

    toasts.clear();
    // An error that is neither a store error nor a changed selection gets the general text, with
    // the longer time of eight seconds and the error kind.
    shell->reportFileMetadataFailure(std::make_exception_ptr(std::runtime_error("disk")));
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts.front(), (Toast{LightNotificationKind::error, text("操作失败，请重试"), 8.0}));
}

TEST_F(LibraryMetadata, AFailureIsLoggedWithTheDomainAndCodeOfItsError) {
    const auto logged = [&](std::exception_ptr error) {
        testing::internal::CaptureStderr();
        shell->reportFileMetadataFailure(error);
        return testing::internal::GetCapturedStderr();
    };
    // Three sources for the domain and the code: an error with an error_code gives its category
    // and number, a store error gives the number of its case, and any other exception is named by
    // its type with code 0.
    const std::vector<std::pair<std::exception_ptr, std::string>> cases{
        {std::make_exception_ptr(fs::filesystem_error("write", std::make_error_code(std::errc::no_space_on_device))),
         "domain=generic code=" + std::to_string(ENOSPC)},
        {std::make_exception_ptr(VaultStore::StoreError(VaultStore::StoreError::Case::tagNotFound)),
         "domain=VaultStore.StoreError code=" +
             std::to_string(static_cast<int>(VaultStore::StoreError::Case::tagNotFound))},
        {std::make_exception_ptr(std::runtime_error("disk")), "domain=std::runtime_error code=0"},
    };
    for (const auto& [error, expected] : cases) {
        const auto line = logged(error);
        EXPECT_NE(line.find("[Tessaril.FileMetadata] File metadata operation failed: " + expected), std::string::npos)
            << line;
    }
}


TEST_F(LibraryGraph, TheStoredLayoutIsLoadedAndALayoutSaveKeepsOnlyCollectedItemsOldPositions) {
    // Gives the three items positions and the graph a camera. The line below puts the second item
    // into a group, so that one item is collected and two lie on the open canvas.
    store->saveGraphLayout(true, {{ids[0], {1, 2}}, {ids[1], {3, 4}}, {ids[2], {5, 6}}}, GraphCamera{7, 8, 1.5});
    (void)store->createGraphGroup("Stashed", 0, 0, {ids[1]});
    // The two other loads are marked as done, so that loading the layout completes the data and
    // readiness depends on this one step.
    shell->hasLoadedGraphItems = true;
    shell->hasLoadedGraphOrganization = true;
    shell->loadGraphLayout();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(alert());
    // The stored positions, groups, placements and camera come in with one load, so each of them
    // is checked once here.
    EXPECT_EQ(shell->graphNodePositions().size(), 3u);
    EXPECT_EQ(shell->graphGroups().size(), 1u);
    EXPECT_EQ(shell->graphItemPlacements().count(ids[1]), 1u);
    EXPECT_EQ(shell->relationshipGraphCamera.x, 7);
    EXPECT_EQ(shell->relationshipGraphScale, 1.5);
    EXPECT_TRUE(shell->hasLoadedGraphPositions);
    EXPECT_TRUE(shell->isGraphDataReady());
    EXPECT_FALSE(shell->isGraphLayoutReady());  // items wait for their first layout

    // The layout placed only the first item: the grouped one keeps its place, the third loses it.
    shell->applyGraphLayout({{ids[0], {10, 10}}}, true, {});
    const std::map<std::string, GraphPoint> expected{{ids[0], {10, 10}}, {ids[1], {3, 4}}};
    EXPECT_EQ(shell->graphNodePositions(), expected);
    EXPECT_TRUE(shell->isGraphLayoutReady());
    ASSERT_TRUE(idle());
    // The store has the same two positions as the shell. The third item's old place was removed
    // there too and does not come back with the next load.
    EXPECT_EQ(store->fetchGraphNodePositions(), expected);
    EXPECT_TRUE(toasts.empty());

    // Moved nodes merge into the published map and only they are written.
    shell->saveGraphNodePositions({{ids[2], {-1, -1}}});
    // In contrast to a whole layout, a save of moved nodes leaves out nothing: one node is given,
    // and the two others keep their positions in the shell and in the store.
    EXPECT_EQ(shell->graphNodePositions().size(), 3u);
    ASSERT_TRUE(idle());
    EXPECT_EQ(store->fetchGraphNodePositions().size(), 3u);
    EXPECT_EQ(store->fetchGraphNodePositions().at(ids[0]), (GraphPoint{10, 10}));
}

// A read that fails (its table hidden for a moment) ends the load with its alert, keeps what was published
// before it and leaves the graph unready; the next load that succeeds makes it ready.
TEST_F(LibraryGraph, AFailedLoadShowsItsAlertAndTheGraphWaitsForALaterLoad) {
    const auto execute = [&](const std::string& sql) {
        store->database().write([&](sqlite::Connection& connection) { connection.execute(sql); });
    };
    store->createTag("first");
    const std::map<std::string, GraphPoint> stored{{ids[0], {1, 2}}};
    // The store gets one position that differs from those shown, so a kept list and a loaded one
    // cannot be mixed up.
    store->saveGraphLayout(true, stored, std::nullopt);
    ItemLink earlier;
    earlier.id = "earlier";
    const std::map<std::string, GraphPoint> earlierPositions{{ids[1], {5, 5}}};
    struct Row {
        const char* table;
        const char* title;
        std::function<void()> load;
        // A pointer to a data member lets one loop body lower and check a different flag for each
        // row.
        bool AppShellState::*flag;
        std::function<void()> afterFailure;
        std::function<void()> afterSuccess;
    };
    const std::vector<Row> rows{
        {"semantic_links", "无法读取组织数据", [&] { shell->reloadOrganizationData(false); },
         &AppShellState::hasLoadedGraphOrganization,
         [&] {
             // The tags were published before the links could not be read, so the new tag is shown
             // beside the old link. A reload is published in steps and not as a whole.
             EXPECT_EQ(shell->allTags().size(), 1u);  // read before the links failed
             ASSERT_EQ(shell->allLinks().size(), 1u);
             EXPECT_EQ(shell->allLinks().front().id, "earlier");
         },
         [&] { EXPECT_TRUE(shell->allLinks().empty()); }},
        {"graph_node_positions", "无法读取连接布局", [&] { shell->loadGraphLayout(); },
         &AppShellState::hasLoadedGraphPositions,
         [&] { EXPECT_EQ(shell->graphNodePositions(), earlierPositions); },
         [&] { EXPECT_EQ(shell->graphNodePositions(), stored); }},
    };
    for (const auto& row : rows) {
        // The three flags are raised and then the one of this row is lowered again, so the graph
        // becomes ready if and only if the load under test succeeds.
        shell->hasLoadedGraphItems = true;
        shell->hasLoadedGraphOrganization = true;
        shell->hasLoadedGraphPositions = true;
        (*shell).*row.flag = false;
        shell->isGraphDataReady = false;
        shell->allTags = std::vector<VaultTag>{};
        shell->allLinks = std::vector<ItemLink>{earlier};
        shell->graphNodePositions = earlierPositions;
        shell->activePresentation = std::nullopt;
        execute(std::string("ALTER TABLE ") + row.table + " RENAME TO hidden_for_test");
        row.load();
        ASSERT_TRUE(idle()) << row.table;
        ASSERT_TRUE(alert()) << row.table;
        EXPECT_EQ(alert()->title, text(row.title));
        row.afterFailure();
        EXPECT_FALSE((*shell).*row.flag) << row.table;
        EXPECT_FALSE(shell->isGraphDataReady()) << row.table;

        execute(std::string("ALTER TABLE hidden_for_test RENAME TO ") + row.table);
        shell->activePresentation = std::nullopt;
        // The same load again after the table is back. No flag or list is reset by hand in
        // between, so recovery needs nothing but another successful load.
        row.load();
        ASSERT_TRUE(idle()) << row.table;
        EXPECT_FALSE(alert()) << row.table;
        row.afterSuccess();
        EXPECT_TRUE((*shell).*row.flag) << row.table;
        EXPECT_TRUE(shell->isGraphDataReady()) << row.table;
    }
}

TEST_F(LibraryMove, ADropOntoTheFolderThatHoldsTheItemsMovesNothing) {
    // The target already holds the file. This gives an alert and not a silent success, and the
    // file stays where it is.
    shell->moveItemsToFolder({"inbox/A/doc.pdf"}, "inbox/A");
    ASSERT_TRUE(idle());
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, text("无法移动文件"));
    EXPECT_EQ(alert()->message, text("目标文件夹或所选文件已变化，请重新尝试。"));
    EXPECT_TRUE(fs::exists(files() / "inbox/A/doc.pdf"));

    shell->activePresentation = std::nullopt;
    // The same call with another folder as the control: it shows that the refusal came from the
    // target and not from the file.
    shell->moveItemsToFolder({"inbox/A/doc.pdf"}, "inbox/B");
    ASSERT_TRUE(idle());
    EXPECT_FALSE(alert());
    EXPECT_TRUE(fs::exists(files() / "inbox/B/doc.pdf"));
    EXPECT_EQ(shell->items(), store->fetchAllItems());
}

TEST_F(LibraryFacet, AFileImportForAVanishedLinkTargetImportsNothing) {
    const auto outside = root / "outside";
    fs::create_directories(outside);
    test::writeFile(outside / "new.txt", "new");
    struct Case {
        std::optional<std::string> target;
        std::vector<fs::path> urls;
        std::string status;
        std::size_t items;
    };
    write("inbox/target.txt");
    publishListing();
    const auto target = item("inbox/target.txt").id;
    // An unknown link target stops the import before the file is taken in, so the item count stays
    // 1. With a valid target no files give 0 files and 0 links, and one file gives 1 of each and
    // raises the count to 2.
    const std::vector<Case> cases{
        {std::string("00000000-0000-4000-8000-000000000000"), {outside / "new.txt"}, text("导入失败"), 1},
        {target, {}, templated("app.importedFiles", {"0"}) + templated("app.createdLinksSuffix", {"0"}), 1},
        {target, {outside / "new.txt"}, templated("app.importedFiles", {"1"}) + templated("app.createdLinksSuffix", {"1"}), 2},
    };
    for (const auto& testCase : cases) {
        shell->activePresentation = std::nullopt;
        std::optional<std::vector<std::string>> created;
        const auto id = shell->openImportOperation("app.importingFiles", int(testCase.urls.size()));
        shell->importFilesToInbox(std::nullopt, store, testCase.target, testCase.urls, clock.now(), id,
                                  [&](std::vector<std::string> ids) { created = ids; }, {});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isImporting(); }, 60'000));
        ASSERT_TRUE(idle());
        // The completion is called in the three cases, also in the one that failed.
        ASSERT_TRUE(created.has_value());
        EXPECT_EQ(shell->importStatusText(), testCase.status);
        EXPECT_EQ(shell->items().size(), testCase.items) << testCase.status;
        if (testCase.status == text("导入失败")) {
            ASSERT_TRUE(alert());
            EXPECT_EQ(alert()->title, text("无法导入文件"));
            EXPECT_TRUE(created->empty());
        } else {
            EXPECT_FALSE(alert()) << testCase.status;
            EXPECT_EQ(created->size(), testCase.urls.size());
        }
    }
    // One link after the three runs: the last case alone had both a valid target and a file.
    EXPECT_EQ(store->fetchLinks().size(), 1u);
}

TEST_F(LibraryFacet, APasteImportsTheClipboardsFilesIntoTheShownFolderAndAnEmptyOneChangesNothing) {
    QGuiApplication::clipboard()->clear();
    shell->pasteFromPasteboard();
    EXPECT_FALSE(shell->isImporting());
    EXPECT_EQ(shell->importStatusText(), std::nullopt);
    // Nothing importable: a web address, a file that is gone, plain text.
    const std::vector<std::pair<const char*, std::function<QMimeData*()>>> unusable{
        {"a web address", [] {
             auto* data = new QMimeData;
             data->setUrls({QUrl("https://example.com/a.txt")});
             return data;
         }},
        {"a vanished file", [&] {
             auto* data = new QMimeData;
             data->setUrls({QUrl::fromLocalFile(QString::fromStdString((root / "gone.txt").string()))});
             return data;
         }},
        {"text", [] {
             auto* data = new QMimeData;
             data->setText("inbox/a.txt");
             return data;
         }},
    };
    for (const auto& [name, make] : unusable) {
        QGuiApplication::clipboard()->setMimeData(make());
        // Setting the clipboard may take a round trip through the window system, so the test waits
        // until the data can be read back.
        ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::clipboard()->mimeData()->formats().size() > 0; }, 5'000));
        std::vector<std::string> seen;
        {
            QObject receiver;
            QObject::connect(shell.get(), &AppShellState::published, &receiver,
                             [&](const QString& property) { seen.push_back(property.toStdString()); });
            shell->pasteFromPasteboard();
        }
        // An empty list means that not even the busy flag was touched. A paste with nothing usable
        // ends before an operation is opened.
        EXPECT_EQ(seen, std::vector<std::string>{}) << name;
        EXPECT_EQ(shell->pendingImportOperations, 0) << name;
    }

    write("inbox/shown/keep.txt");
    publishListing();
    // The paste goes into the folder that is shown, which is why the file is expected below
    // inbox/shown and not in the inbox.
    shell->currentDirectory = "inbox/shown";
    const auto outside = root / "outside";
    fs::create_directories(outside);
    test::writeFile(outside / "pasted.txt", "pasted");
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(QString::fromStdString((outside / "pasted.txt").string()))});
    QGuiApplication::clipboard()->setMimeData(data);
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::clipboard()->mimeData()->hasUrls(); }, 5'000));
    shell->pasteFromPasteboard();
    EXPECT_TRUE(shell->isImporting());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isImporting(); }, 60'000));
    EXPECT_EQ(shell->importStatusText(), templated("app.importedItems", {"1"}));
    EXPECT_TRUE(fs::exists(files() / "inbox/shown/pasted.txt"));
    // The source outside the vault stays: a paste copies and does not move.
    EXPECT_TRUE(fs::exists(outside / "pasted.txt"));

    // A paste of a file that already lies in the shown folder copies it once more, beside itself.
    auto* again = new QMimeData;
    again->setUrls({QUrl::fromLocalFile(QString::fromStdString((files() / "inbox/shown/keep.txt").string()))});
    QGuiApplication::clipboard()->setMimeData(again);
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::clipboard()->mimeData()->hasUrls(); }, 5'000));
    const auto before = store->fetchAllItems().size();
    // A drop of a file onto its own folder leaves it out, while a paste makes a second copy, so
    // the item count grows by one.
    shell->pasteFromPasteboard();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isImporting(); }, 60'000));
    EXPECT_EQ(shell->importStatusText(), templated("app.importedItems", {"1"}));
    EXPECT_EQ(store->fetchAllItems().size(), before + 1);
}

// MARK: Detail item, tags, manual links, exclusions and reveal

// The detail inspector's operations need an item in the detail area and an open vault; the link picker opens
// at the item's folder; the tag picker stays while it applies; no file means no applications.
TEST_F(LibraryFacet, DetailActionsNeedADetailItemAndAStoreAndTheLinkPickerOpensAtTheItemsFolder) {
    write("inbox/Projects/a.pdf", "%PDF-1.4\n");
    write("inbox/b.txt");
    publishListing();
    const auto nested = item("inbox/Projects/a.pdf");
    const auto top = item("inbox/b.txt");
    store->createTag("kept");
    const auto tag = store->fetchTagsWithUsage().front();
    // One tag and one link are stored for the nested item, so that a removal that should not have
    // run could be seen in the counts below.
    store->replaceItemTags({tag.id}, nested.id);
    store->addManualLinks(nested.id, {top.id});
    const auto link = store->fetchManualLinkDetails(nested.id).front();

    // Neither an item in the detail area nor a vault: nothing is requested or removed.
    struct Case {
        std::optional<VaultItem> detail;
        bool hasStore;
    };
    // The first case has a vault but no item, the second an item but no vault. Each of the two is
    // enough to turn the four actions into nothing.
    for (const auto& testCase : std::vector<Case>{{std::nullopt, true}, {nested, false}}) {
        shell->activeItem = testCase.detail;
        shell->store = testCase.hasStore ? store : nullptr;
        shell->presentTagPickerForDetailItem();
        shell->presentLinkPickerForDetailItem();
        shell->removeTagFromDetailItem(tag);
        shell->removeLinkFromDetailItem(link);
        ASSERT_TRUE(idle());
        EXPECT_FALSE(shell->tagPickerRequest());
        EXPECT_FALSE(shell->linkPickerRequest());
        EXPECT_EQ(store->fetchItemTags(nested.id).size(), 1u);
        EXPECT_EQ(store->countManualLinks(nested.id), 1);
    }
    shell->store = store;
    EXPECT_TRUE(shell->applicationsForDetailFile().empty());  // no file in the detail area

    // The item in a folder opens the picker at that folder, and the one directly in the inbox
    // opens it at the inbox.
    const std::vector<std::pair<VaultItem, std::string>> folders{{nested, "inbox/Projects"}, {top, "inbox"}};
    std::set<std::string> requestIDs;
    for (const auto& [detail, folder] : folders) {
        shell->activeItem = detail;
        shell->presentLinkPickerForDetailItem();
        ASSERT_TRUE(shell->linkPickerRequest());
        EXPECT_EQ(shell->linkPickerRequest()->sourceItemID, detail.id);
        EXPECT_EQ(shell->linkPickerRequest()->initialDirectory, folder);
        requestIDs.insert(shell->linkPickerRequest()->id);
    }
    // The same item again still makes a new request.
    shell->presentLinkPickerForDetailItem();
    requestIDs.insert(shell->linkPickerRequest()->id);
    // Two requests from the loop and one repeated for the same item. A new id each time lets the
    // view notice that the picker was asked for again.
    EXPECT_EQ(requestIDs.size(), 3u);

    shell->presentTagPickerForDetailItem();
    ASSERT_TRUE(shell->tagPickerRequest());
    EXPECT_EQ(shell->tagPickerRequest()->itemID, top.id);
    // A note in the detail area comes before the item beside it.
    shell->activeItem = nested;
    // The note and the item are set to different files here, which shows which of them wins: the
    // pickers are opened for the note.
    shell->activeNote = top;
    shell->presentTagPickerForDetailItem();
    shell->presentLinkPickerForDetailItem();
    EXPECT_EQ(shell->tagPickerRequest()->itemID, top.id);
    EXPECT_EQ(shell->linkPickerRequest()->sourceItemID, top.id);
    EXPECT_EQ(shell->linkPickerRequest()->initialDirectory, "inbox");
    shell->activeNote = std::nullopt;
    shell->activeItem = top;
    shell->isApplyingTags = true;
    // Dismissing does nothing while the tags are being applied. The same call works once the flag
    // is down.
    shell->dismissTagPicker();
    EXPECT_TRUE(shell->tagPickerRequest());
    shell->isApplyingTags = false;
    shell->dismissTagPicker();
    EXPECT_FALSE(shell->tagPickerRequest());

    // The inspector's removals publish the detail item's fresh tags and links.
    shell->activeItem = nested;
    shell->detailTags = store->fetchItemTags(nested.id);
    shell->detailCustomLinks = store->fetchManualLinkDetails(nested.id);
    shell->removeTagFromDetailItem(tag);
    shell->removeLinkFromDetailItem(link);
    // The removals change what importance is computed from, so the wait also passes the pause of a
    // pass.
    ASSERT_TRUE(settle());
    EXPECT_TRUE(shell->detailTags().empty());
    EXPECT_TRUE(shell->detailCustomLinks().empty());
    EXPECT_TRUE(store->fetchItemTags(nested.id).empty());
    EXPECT_EQ(store->countManualLinks(nested.id), 0);
    EXPECT_FALSE(alert());
}

// A removal from the inspector that the store refuses shows its window alert and leaves the detail item's
// tags and links as they were.
TEST_F(LibraryFacet, TheInspectorsRefusedRemovalsShowTheirAlert) {
    write("inbox/a.txt");
    write("inbox/b.txt");
    publishListing();
    const auto a = item("inbox/a.txt");
    const auto b = item("inbox/b.txt");
    store->createTag("kept");
    const auto tag = store->fetchTagsWithUsage().front();
    store->replaceItemTags({tag.id}, a.id);
    store->addManualLinks(a.id, {b.id});
    const auto link = store->fetchManualLinkDetails(a.id).front();
    const auto execute = [&](const std::string& sql) {
        store->database().write([&](sqlite::Connection& connection) { connection.execute(sql); });
    };
    struct Case {
        const char* table;  // hidden while the removal runs
        std::function<void()> remove;
        const char* title;
    };
    const std::vector<Case> cases{
        {"item_tags", [&] { shell->removeTagFromDetailItem(tag); }, "无法删除标签"},
        {"links", [&] { shell->removeLinkFromDetailItem(link); }, "无法删除连接"},
    };
    shell->activeItem = a;
    for (const auto& testCase : cases) {
        shell->activePresentation = std::nullopt;
        // Read while both tables are there and before one is hidden. The shell thus shows the true
        // state, which a refused removal must leave alone.
        shell->detailTags = store->fetchItemTags(a.id);
        shell->detailCustomLinks = store->fetchManualLinkDetails(a.id);
        execute(std::string("ALTER TABLE ") + testCase.table + " RENAME TO hidden_for_test");
        testCase.remove();
        ASSERT_TRUE(settle());
        execute(std::string("ALTER TABLE hidden_for_test RENAME TO ") + testCase.table);
        ASSERT_TRUE(alert()) << testCase.title;
        EXPECT_EQ(alert()->title, text(testCase.title));
        EXPECT_FALSE(alert()->message.empty()) << testCase.title;
        // Both lists are checked in both rows, as a removal that fails for the tags must not
        // disturb the links either, and the other way round.
        EXPECT_EQ(shell->detailTags().size(), 1u) << testCase.title;
        EXPECT_EQ(shell->detailCustomLinks().size(), 1u) << testCase.title;
    }
    EXPECT_EQ(store->fetchItemTags(a.id).size(), 1u);
    EXPECT_EQ(store->countManualLinks(a.id), 1);
}

// The tag picker works only for the item in the detail area: it loads every tag and the item's own, saves
// exactly the chosen ones and is never left busy.
TEST_F(LibraryFacet, TheTagPickerLoadsAndSavesOnlyForTheDetailItem) {
    write("inbox/a.txt");
    write("inbox/b.txt");
    publishListing();
    const auto a = item("inbox/a.txt");
    const auto b = item("inbox/b.txt");
    for (const char* name : {"one", "two", "three"}) store->createTag(name);
    std::map<std::string, std::string> tagIDs;
    for (const auto& tag : store->fetchTagsWithUsage()) tagIDs[tag.name] = tag.id;
    store->replaceItemTags({tagIDs["one"]}, a.id);
    shell->activeItem = a;

    // Turns no failure and failures of another kind into false, so the checks below accept this
    // one case alone.
    const auto isItemNotFound = [](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const VaultStore::StoreError& error) {
            return error.errorCase() == VaultStore::StoreError::Case::itemNotFound;
        } catch (...) {
        }
        return false;
    };
    std::optional<std::exception_ptr> loaded;
    std::vector<VaultTag> all;
    std::vector<VaultTag> own;
    {
        // Every tag and the item's own are read at once: both reads wait together at an unsettled window.
        const UnsettledWorkGate::Window held(const_cast<UnsettledWorkGate&>(store->unsettledWork()));
        shell->loadTagPickerTags(a.id, [&](std::vector<VaultTag> tags, std::vector<VaultTag> mine, std::exception_ptr failure) {
            all = tags;
            own = mine;
            loaded = failure;
        });
        // Two reads have to stand at the gate at the same time. If the second were started after
        // the first had returned, the count would stay at 1.
        ASSERT_TRUE(QTest::qWaitFor([&] { return store->unsettledWork().waitingReads() >= 2; }, 60'000))
            << store->unsettledWork().waitingReads() << " reads waiting";
        EXPECT_FALSE(loaded.has_value());
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded.has_value(); }, 30'000));
    EXPECT_FALSE(*loaded);
    EXPECT_EQ(all.size(), 3u);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own.front().name, "one");

    // Another item than the one in the detail area: refused at once, the busy flag untouched.
    loaded.reset();
    shell->loadTagPickerTags(b.id, [&](std::vector<VaultTag>, std::vector<VaultTag>, std::exception_ptr failure) { loaded = failure; });
    // No wait before this check: the refusal for another item is given within the call, without a
    // job being started.
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(isItemNotFound(*loaded));
    std::optional<std::exception_ptr> saved;
    shell->applyTagPickerSelection(b.id, {tagIDs["two"]}, [&](std::exception_ptr failure) { saved = failure; });
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(isItemNotFound(*saved));
    EXPECT_FALSE(shell->isApplyingTags());
    EXPECT_TRUE(store->fetchItemTags(b.id).empty());

    saved.reset();
    // The selection replaces the item's tags as a whole. "one" is not in it and has to go, while
    // the two others are added.
    shell->applyTagPickerSelection(a.id, {tagIDs["two"], tagIDs["three"]}, [&](std::exception_ptr failure) { saved = failure; });
    // Busy from the moment of the call, which is what keeps the picker from being dismissed
    // meanwhile.
    EXPECT_TRUE(shell->isApplyingTags());
    ASSERT_TRUE(waitPassingImportancePause([&] { return saved.has_value(); }));
    EXPECT_FALSE(*saved);
    EXPECT_FALSE(shell->isApplyingTags());
    std::set<std::string> names;
    for (const auto& tag : shell->detailTags()) names.insert(tag.name);
    EXPECT_EQ(names, (std::set<std::string>{"three", "two"}));
    EXPECT_EQ(store->fetchItemTags(a.id).size(), 2u);
    ASSERT_TRUE(idle());
}

// A tag dropped on files: nothing without files, the info toast when every file has it, otherwise the number
// of files that newly received it.
TEST_F(LibraryFacet, ADroppedTagReportsTheFilesThatNewlyReceivedIt) {
    for (const char* path : {"inbox/a.txt", "inbox/b.txt", "inbox/c.txt"}) write(path);
    publishListing();
    store->createTag("Work");
    const auto tag = store->fetchTagsWithUsage().front();
    const auto a = item("inbox/a.txt").id;
    const auto b = item("inbox/b.txt").id;
    const auto c = item("inbox/c.txt").id;
    // a has the tag before any drop, so the drop on a alone finds nothing to add, and the drop on
    // the three files counts two.
    store->replaceItemTags({tag.id}, a);
    struct Case {
        std::vector<std::string> itemIDs;
        bool added;
        std::optional<Toast> toast;
    };
    // Only a drop that tagged a file reloads the organisation data (which publishes every tag again).
    const std::vector<Case> cases{
        {{}, false, std::nullopt},
        {{a}, false, Toast{LightNotificationKind::info, templated("app.filesAlreadyHaveTag", {"Work"})}},
        {{a, b, c}, true, Toast{LightNotificationKind::success, templated("app.addedTag", {"2", "Work"})}},
    };
    for (const auto& testCase : cases) {
        toasts.clear();
        // Emptied for each case; the list fills again only if the organisation data is reloaded,
        // which makes the reload visible.
        shell->allTags = std::vector<VaultTag>{};
        std::optional<bool> added;
        shell->addTag(tag.id, tag.name, testCase.itemIDs, [&](bool result) { added = result; });
        ASSERT_TRUE(settle());
        ASSERT_TRUE(added.has_value());
        EXPECT_EQ(*added, testCase.added) << testCase.itemIDs.size();
        EXPECT_EQ(shell->allTags().empty(), !testCase.added) << testCase.itemIDs.size();
        if (!testCase.toast) {
            EXPECT_TRUE(toasts.empty());
            continue;
        }
        ASSERT_FALSE(toasts.empty()) << testCase.itemIDs.size();
        EXPECT_EQ(toasts.back(), *testCase.toast);
    }
    EXPECT_EQ(store->fetchTagsWithUsage().front().usageCount, 3);
}

// Deleting a tag takes it out of both tag filters, and leaves filters without it as they are.
TEST_F(LibraryFacet, DeletingATagTakesItOutOfBothFilters) {
    for (const char* name : {"gone", "stays", "unselected"}) store->createTag(name);
    std::map<std::string, std::string> tagIDs;
    for (const auto& tag : store->fetchTagsWithUsage()) tagIDs[tag.name] = tag.id;
    // Both filters are given the same two tags, so one expected set per row serves for both of
    // them.
    shell->toggleFilterTag(tagIDs["gone"]);
    shell->toggleFilterTag(tagIDs["stays"]);
    shell->toggleLinkFilterTag(tagIDs["gone"]);
    shell->toggleLinkFilterTag(tagIDs["stays"]);
    struct Case {
        const char* deleted;
        std::set<std::string> filter;  // both filters afterwards
    };
    // In the second row the deleted tag is in neither filter, and the remaining selection must
    // come through untouched.
    const std::vector<Case> cases{{"gone", {tagIDs["stays"]}}, {"unselected", {tagIDs["stays"]}}};
    for (const auto& testCase : cases) {
        std::optional<std::exception_ptr> deleted;
        shell->deleteTag(tagIDs[testCase.deleted], [&](std::exception_ptr failure) { deleted = failure; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return deleted.has_value(); }, 30'000));
        EXPECT_FALSE(*deleted) << testCase.deleted;
        const auto& search = searchFacet(*shell).state();
        EXPECT_EQ(search.selectedFilterTagIDs, testCase.filter) << testCase.deleted;
        EXPECT_EQ(search.selectedLinkFilterTagIDs, testCase.filter) << testCase.deleted;
        ASSERT_TRUE(idle());
    }
}

// Renaming a tag republishes the detail item's tags when there is a detail item; a refused name changes
// nothing, and without a vault the rename is a quiet no-op.
TEST_F(LibraryFacet, RenamingATagRepublishesTheDetailItemsTagsAndARefusalChangesNothing) {
    write("inbox/a.txt");
    publishListing();
    const auto a = item("inbox/a.txt");
    store->createTag("old");
    store->createTag("other");
    std::map<std::string, std::string> tagIDs;
    for (const auto& tag : store->fetchTagsWithUsage()) tagIDs[tag.name] = tag.id;
    store->replaceItemTags({tagIDs["old"]}, a.id);
    // The tag's real id with a name the store does not know. If the shown tags are read again the
    // name changes, and if not it stays "stale".
    const std::vector<VaultTag> stale{{tagIDs["old"], "stale", 1}};
    struct Case {
        std::string newName;
        bool hasDetailItem;
        bool hasStore;
        std::optional<TagNameIssue> refusal;
        std::string shownName;  // of `detailTags` afterwards
        std::string storedName;
    };
    // The stored name carries over from row to row: the first two renames succeed, and the refused
    // one and the one without a vault both leave "Again". "OTHER" clashes with "other" because
    // names are compared without regard to case.
    const std::vector<Case> cases{
        {"Renamed", true, true, std::nullopt, "Renamed", "Renamed"},
        {"Again", false, true, std::nullopt, "stale", "Again"},
        {"OTHER", true, true, TagNameIssue::duplicate, "stale", "Again"},
        {"Lost", true, false, std::nullopt, "stale", "Again"},
    };
    for (const auto& testCase : cases) {
        shell->store = testCase.hasStore ? store : nullptr;
        shell->activeItem = testCase.hasDetailItem ? std::optional<VaultItem>(a) : std::nullopt;
        shell->detailTags = stale;
        shell->allTags = std::vector<VaultTag>{};
        std::optional<std::exception_ptr> renamed;
        shell->renameTag(tagIDs["old"], testCase.newName, [&](std::exception_ptr failure) { renamed = failure; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return renamed.has_value(); }, 30'000)) << testCase.newName;
        ASSERT_TRUE(idle());
        std::optional<TagNameIssue> refusal;
        try {
            if (*renamed) std::rethrow_exception(*renamed);
        } catch (const TagNameIssueError& error) {
            refusal = error.issue();
        } catch (...) {
            ADD_FAILURE() << "unexpected error for " << testCase.newName;
        }
        EXPECT_EQ(refusal, testCase.refusal) << testCase.newName;
        ASSERT_EQ(shell->detailTags().size(), 1u) << testCase.newName;
        EXPECT_EQ(shell->detailTags().front().name, testCase.shownName) << testCase.newName;
        EXPECT_EQ(store->fetchItemTags(a.id).front().name, testCase.storedName) << testCase.newName;
        // Only a rename that the store took reloads the organisation data.
        EXPECT_EQ(shell->allTags().empty(), testCase.refusal || !testCase.hasStore) << testCase.newName;
    }
}

// Manual links from the Files page: too few files warn; a new bulk link names the number of files (not of the
// links it made); the same again says the links exist; a vanished file asks for a new selection, and a store
// that cannot write the links gives the eight-second error. Disconnecting names the number of removed links;
// disconnecting what is already gone says so without an importance refresh, yet reloads the organisation
// data; a failed disconnection changes nothing.
TEST_F(LibraryFacet, BulkLinksAndDisconnectionsReportByToast) {
    for (const char* path : {"inbox/a.txt", "inbox/b.txt", "inbox/c.txt"}) write(path);
    publishListing();
    const std::vector<std::string> ids{item("inbox/a.txt").id, item("inbox/b.txt").id, item("inbox/c.txt").id};
    const auto execute = [&](const std::string& sql) {
        store->database().write([&](sqlite::Connection& connection) { connection.execute(sql); });
    };
    struct Case {
        std::vector<std::string> itemIDs;
        Toast toast;
        const char* hiddenTable = nullptr;  // renamed away while the link is made
    };
    // The rows build on one another: the pair is linked first, the three files add the links not
    // yet made, and the same three again find nothing to add. The last row needs the table hidden,
    // since it asks for links that exist and fails on the store instead.
    const std::vector<Case> cases{
        {{ids[0]}, {LightNotificationKind::warning, text("文件库尚未就绪，请稍后再试"), 6.0}},
        {{ids[0], ids[1]}, {LightNotificationKind::success, templated("app.linkedFiles", {"2"})}},
        {ids, {LightNotificationKind::success, templated("app.linkedFiles", {"3"})}},  // two new links
        {ids, {LightNotificationKind::info, text("手动连接已存在")}},
        {{ids[0], "00000000-0000-4000-8000-000000000000"},
         {LightNotificationKind::warning, text("部分文件已失效，请重新选择"), 6.0}},
        {ids, {LightNotificationKind::error, text("建立手动连接失败，请重试"), 8.0}, "links"},
    };
    for (const auto& testCase : cases) {
        toasts.clear();
        if (testCase.hiddenTable) execute(std::string("ALTER TABLE ") + testCase.hiddenTable + " RENAME TO hidden_for_test");
        shell->createManualLinks(testCase.itemIDs);
        ASSERT_TRUE(settle()) << testCase.toast.text;
        if (testCase.hiddenTable) execute(std::string("ALTER TABLE hidden_for_test RENAME TO ") + testCase.hiddenTable);
        ASSERT_FALSE(toasts.empty()) << testCase.toast.text;
        EXPECT_EQ(toasts.back(), testCase.toast);
    }
    // After the rows a is linked with b and with c, and that is where the disconnections below
    // start.
    EXPECT_EQ(store->countManualLinks(ids[0]), 2);

    // The Links page disconnects a and b: the first time one link goes, the second time nothing is left to
    // remove, and a store that cannot write keeps the links.
    store->createTag("pending");
    const auto tag = store->fetchTagsWithUsage().front();
    // A pair the Links page still shows as temporary. It has to go when its link is removed, which
    // is checked after the rounds.
    shell->temporaryGraphManualLinkPairs = std::set<RelationshipLinkPair>{RelationshipLinkPair::of(ids[0], ids[1])};
    struct Round {
        std::string other;
        Toast toast;
        std::size_t removed;  // links handed to the completion, which is called only when there are some
        bool refreshesImportance;
        bool reloads;
        const char* hiddenTable = nullptr;
    };
    const std::vector<Round> rounds{
        {ids[1], {LightNotificationKind::success, templated("app.removedLinks", {"1"})}, 1, true, true},
        {ids[1], {LightNotificationKind::info, text("所选连接已断开")}, 0, false, true},
        {ids[2], {LightNotificationKind::error, text("断开连接失败，未作更改"), 8.0}, 0, false, false, "links"},
    };
    for (const auto& round : rounds) {
        toasts.clear();
        // Work left for the importance refresh: a tag change made behind the shell's back.
        store->setTagAssigned({ids[2]}, {tag.id}, {});
        // Assigning a tag and taking it away again leaves the file as it was but still leaves work
        // for the importance update. Whether that work is gone afterwards tells if a refresh ran.
        store->setTagAssigned({ids[2]}, {}, {tag.id});
        ASSERT_NE(store->fetchImportancePendingWork().kind, ImportanceUpdateCoordinator::PendingWork::Kind::none);
        shell->allTags = std::vector<VaultTag>{};
        if (round.hiddenTable) execute(std::string("ALTER TABLE ") + round.hiddenTable + " RENAME TO hidden_for_test");
        std::vector<std::vector<ItemLink>> completions;
        // The completion is called for a removal that took links away and not for the two other
        // rounds, so the calls are collected in a list and counted.
        shell->removeManualLinks(store, ids[0], std::vector<std::string>{round.other},
                                 [&](std::vector<ItemLink> removed) { completions.push_back(removed); });
        ASSERT_TRUE(settle()) << round.toast.text;
        if (round.hiddenTable) execute(std::string("ALTER TABLE hidden_for_test RENAME TO ") + round.hiddenTable);
        ASSERT_FALSE(toasts.empty()) << round.toast.text;
        EXPECT_EQ(toasts.back(), round.toast);
        EXPECT_EQ(completions.size(), round.removed > 0 ? 1u : 0u) << round.toast.text;
        if (!completions.empty()) EXPECT_EQ(completions.front().size(), round.removed);
        // Nothing pending any more means that the round refreshed the importance. The round that
        // found no link left to remove must not do so, although it reloads the organisation data.
        EXPECT_EQ(store->fetchImportancePendingWork().kind == ImportanceUpdateCoordinator::PendingWork::Kind::none,
                  round.refreshesImportance)
            << round.toast.text;
        EXPECT_EQ(!shell->allTags().empty(), round.reloads) << round.toast.text;
    }
    EXPECT_TRUE(shell->temporaryGraphManualLinkPairs().empty());
    // The link between a and b is gone, and the one between a and c outlived the failed
    // disconnection.
    EXPECT_EQ(store->countManualLinks(ids[0]), 1);
}

// The custom link picker adds links only for the item in the detail area and cannot be closed meanwhile.
TEST_F(LibraryFacet, CustomLinksAreAddedOnlyForTheDetailItem) {
    write("inbox/a.txt");
    write("inbox/b.txt");
    publishListing();
    const auto a = item("inbox/a.txt");
    const auto b = item("inbox/b.txt");
    const auto isItemNotFound = [](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const VaultStore::StoreError& error) {
            return error.errorCase() == VaultStore::StoreError::Case::itemNotFound;
        } catch (...) {
        }
        return false;
    };
    shell->activeItem = b;
    std::optional<std::exception_ptr> refused;
    // The detail area shows b, so links for a are refused within the call, before anything is
    // written or the busy flag is raised.
    shell->addManualLinks(a.id, {b.id}, [&](AddManualLinksResult, std::exception_ptr failure) { refused = failure; });
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(isItemNotFound(*refused));
    EXPECT_FALSE(shell->isAddingCustomLinks());
    EXPECT_EQ(store->countManualLinks(a.id), 0);

    shell->activeItem = a;
    shell->presentLinkPickerForDetailItem();
    std::optional<AddManualLinksResult> result;
    shell->addManualLinks(a.id, {b.id}, [&](AddManualLinksResult added, std::exception_ptr failure) {
        EXPECT_FALSE(failure);
        result = added;
    });
    EXPECT_TRUE(shell->isAddingCustomLinks());
    // The picker stays open while links are being added. The same call after the completion closes
    // it.
    shell->closeLinkPicker();
    EXPECT_TRUE(shell->linkPickerRequest());
    ASSERT_TRUE(waitPassingImportancePause([&] { return result.has_value(); }));
    EXPECT_FALSE(shell->isAddingCustomLinks());
    EXPECT_EQ(result->createdIDs, (std::vector<std::string>{b.id}));
    ASSERT_EQ(shell->detailCustomLinks().size(), 1u);
    // The detail item's links are published by the time the caller is answered, so no further wait
    // is needed here.
    EXPECT_EQ(shell->detailCustomLinks().front().otherItemID, b.id);
    shell->closeLinkPicker();
    EXPECT_FALSE(shell->linkPickerRequest());
    ASSERT_TRUE(idle());

    // The picker's count line: the store's count, and without a vault the item counts as not found.
    for (const bool hasStore : {true, false}) {
        shell->store = hasStore ? store : nullptr;
        std::optional<std::pair<int, std::exception_ptr>> counted;
        // Without a vault the count is 0 and comes with an error, so a caller must look at the
        // error before it takes the 0 for a fact.
        shell->manualLinkCount(a.id, [&](int count, std::exception_ptr failure) { counted.emplace(count, failure); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return counted.has_value(); }, 30'000));
        EXPECT_EQ(counted->first, hasStore ? 1 : 0);
        EXPECT_EQ(isItemNotFound(counted->second), !hasStore);
        EXPECT_EQ(counted->second == nullptr, hasStore);
    }
}

// Connecting on the Links page hands the newly linked targets to the page, says how many links it made or
// that they exist, and reports a store failure by window alert without calling the page back.
TEST_F(LibraryFacet, GraphConnectionsNameTheCreatedLinksAndAFailureShowsTheAlert) {
    for (const char* path : {"inbox/a.txt", "inbox/b.txt", "inbox/c.txt"}) write(path);
    publishListing();
    const std::vector<std::string> ids{item("inbox/a.txt").id, item("inbox/b.txt").id, item("inbox/c.txt").id};
    const auto execute = [&](const std::string& sql) {
        store->database().write([&](sqlite::Connection& connection) { connection.execute(sql); });
    };
    struct Case {
        std::vector<std::string> targets;
        std::optional<std::set<std::string>> handedBack;  // in any order
        std::optional<Toast> toast;
        std::optional<std::string> alertTitle;
        bool hidesLinks = false;
    };
    // The rows follow each other on one store: two new links, then one that exists already, then a
    // store that cannot write. Just the first hands anything back to the page.
    const std::vector<Case> cases{
        {{ids[1], ids[2]}, std::set<std::string>{ids[1], ids[2]},
         Toast{LightNotificationKind::success, templated("app.createdLinks", {"2"})}, std::nullopt},
        {{ids[1]}, std::nullopt, Toast{LightNotificationKind::info, text("手动连接已存在")}, std::nullopt},
        {{ids[1]}, std::nullopt, std::nullopt, text("无法建立连接"), true},
    };
    for (const auto& testCase : cases) {
        toasts.clear();
        shell->activePresentation = std::nullopt;
        if (testCase.hidesLinks) execute("ALTER TABLE links RENAME TO hidden_for_test");
        // The optional stays empty when the page is not called back, which differs from being
        // called with an empty set.
        std::optional<std::set<std::string>> handedBack;
        shell->createGraphManualLinks(store, ids[0], testCase.targets, [&](std::vector<std::string> created) {
            handedBack = std::set<std::string>(created.begin(), created.end());
        });
        ASSERT_TRUE(settle());
        if (testCase.hidesLinks) execute("ALTER TABLE hidden_for_test RENAME TO links");
        EXPECT_EQ(handedBack, testCase.handedBack) << testCase.targets.size();
        if (testCase.toast) {
            ASSERT_FALSE(toasts.empty());
            EXPECT_EQ(toasts.back(), *testCase.toast);
        } else {
            EXPECT_TRUE(toasts.empty());
        }
        EXPECT_EQ(alert() ? std::optional<std::string>(alert()->title) : std::nullopt, testCase.alertTitle);
    }
    EXPECT_EQ(store->countManualLinks(ids[0]), 2);
}

// Temporary pairs keep the lower id first; a link removes its pair in either direction.
TEST_F(LibraryFacet, TemporaryLinkPairsAreAddedOnceAndRemovedInEitherDirection) {
    shell->addTemporaryGraphManualLinks("b", {});
    EXPECT_TRUE(shell->temporaryGraphManualLinkPairs().empty());
    // The pair with "a" becomes (a, b) and the one with "c" stays (b, c), as the lower id always
    // goes first. The repeated "a" gives the same pair again, which a set keeps once.
    shell->addTemporaryGraphManualLinks("b", {"a", "c", "a"});
    EXPECT_EQ(shell->temporaryGraphManualLinkPairs(),
              (std::set<RelationshipLinkPair>{{"a", "b"}, {"b", "c"}}));
    ItemLink forward;
    forward.sourceItemID = "a";
    forward.targetItemID = "b";
    ItemLink backward;
    backward.sourceItemID = "c";
    backward.targetItemID = "b";
    // The first link runs from a to b and the second from c to b, against the stored order of its
    // pair. Both pairs are found because a link is brought into the same order before it is looked
    // up.
    shell->removeTemporaryGraphManualLinks({forward, backward});
    EXPECT_TRUE(shell->temporaryGraphManualLinkPairs().empty());
}

// Only the load started last publishes; allowing a pair again reloads the list and needs no link worker.
TEST_F(LibraryFacet, OnlyTheLatestExclusionLoadPublishesAndAllowingAPairAgainReloadsTheList) {
    write("inbox/a.txt");
    write("inbox/b.txt");
    publishListing();
    store->excludeSemanticLink(item("inbox/a.txt").id, item("inbox/b.txt").id);
    bool first = false;
    shell->loadSemanticLinkExclusions([&] { first = true; });
    // Raising the revision by hand has the effect of a later load having started. The load already
    // under way finds a number other than its own and publishes nothing, but still calls its
    // completion.
    ++shell->semanticExclusionLoadRevision;  // a later load has started meanwhile
    ASSERT_TRUE(QTest::qWaitFor([&] { return first; }, 30'000));
    EXPECT_TRUE(shell->semanticLinkExclusions().empty());
    EXPECT_FALSE(shell->hasLoadedSemanticLinkExclusions());

    // A load overtaken by a later one drops its failure as well.
    store->database().write([](sqlite::Connection& c) { c.execute("ALTER TABLE semantic_link_exclusions RENAME TO set_aside"); });
    bool failed = false;
    // The same for a load that fails. Its error belongs to an outdated request and must not be
    // shown over the result of a newer one.
    shell->loadSemanticLinkExclusions([&] { failed = true; });
    ++shell->semanticExclusionLoadRevision;
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed; }, 30'000));
    store->database().write([](sqlite::Connection& c) { c.execute("ALTER TABLE set_aside RENAME TO semantic_link_exclusions"); });
    EXPECT_FALSE(shell->semanticLinkExclusionsError().has_value());

    bool second = false;
    shell->loadSemanticLinkExclusions([&] { second = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return second; }, 30'000));
    ASSERT_EQ(shell->semanticLinkExclusions().size(), 1u);
    EXPECT_TRUE(shell->hasLoadedSemanticLinkExclusions());

    // Confirms that no worker is installed, so the removal below has to manage without one.
    ASSERT_FALSE(shell->semanticLinkWorker);
    std::optional<bool> removed;
    shell->removeSemanticLinkExclusion(shell->semanticLinkExclusions().front().exclusion, [&](bool done) { removed = done; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return removed.has_value(); }, 30'000));
    EXPECT_TRUE(*removed);
    EXPECT_TRUE(shell->semanticLinkExclusions().empty());
    EXPECT_TRUE(store->fetchSemanticLinkExclusions().empty());
    EXPECT_FALSE(alert());
}

// A load that fails after one that worked keeps the list it had and says so in two lines, the reason under the
// title; the next load that works publishes its list and takes the error away.
TEST_F(LibraryFacet, AFailedExclusionLoadKeepsTheListAndTheNextLoadClearsTheError) {
    write("inbox/a.txt");
    write("inbox/b.txt");
    write("inbox/c.txt");
    publishListing();
    store->excludeSemanticLink(item("inbox/a.txt").id, item("inbox/b.txt").id);
    const auto load = [&] {
        bool done = false;
        shell->loadSemanticLinkExclusions([&] { done = true; });
        return QTest::qWaitFor([&] { return done; }, 30'000);
    };
    ASSERT_TRUE(load());
    ASSERT_EQ(shell->semanticLinkExclusions().size(), 1u);
    EXPECT_FALSE(shell->semanticLinkExclusionsError().has_value());

    // From here the list cannot be read, while the shell still has the one exclusion from the
    // first load.
    store->database().write([](sqlite::Connection& c) { c.execute("ALTER TABLE semantic_link_exclusions RENAME TO set_aside"); });
    std::string reason;
    try {
        // Reads the store directly to learn the reason it gives, so that the second line of the
        // error can be compared exactly.
        store->fetchSemanticLinkExclusions();
        ADD_FAILURE() << "the list could still be read";
    } catch (...) {
        reason = L10n::userMessage(std::current_exception());
    }
    ASSERT_FALSE(reason.empty());
    ASSERT_TRUE(load());
    ASSERT_TRUE(shell->semanticLinkExclusionsError().has_value());
    EXPECT_EQ(*shell->semanticLinkExclusionsError(), text("无法读取已排除的语义连接") + "\n" + reason);
    ASSERT_EQ(shell->semanticLinkExclusions().size(), 1u);
    const auto& kept = shell->semanticLinkExclusions().front().exclusion;
    EXPECT_EQ((std::set<std::string>{kept.sourceItemID, kept.targetItemID}),
              (std::set<std::string>{item("inbox/a.txt").id, item("inbox/b.txt").id}));
    // The flag stays up: the list that is shown was loaded once, and the error beside it says that
    // it may be out of date.
    EXPECT_TRUE(shell->hasLoadedSemanticLinkExclusions());

    store->database().write([](sqlite::Connection& c) { c.execute("ALTER TABLE set_aside RENAME TO semantic_link_exclusions"); });
    // Adds a second exclusion, so the next load has something new to show and a list that was
    // merely kept would be found out.
    store->excludeSemanticLink(item("inbox/a.txt").id, item("inbox/c.txt").id);
    ASSERT_TRUE(load());
    EXPECT_FALSE(shell->semanticLinkExclusionsError().has_value());
    EXPECT_EQ(shell->semanticLinkExclusions().size(), 2u);
    EXPECT_FALSE(alert());
}

// Allowing a pair again starts the link worker (which takes the queued pair job) and reloads nothing else; a
// store that refuses to record or remove an exclusion shows the operation's alert, and nothing follows it.
TEST_F(LibraryFacet, AllowingAPairAgainStartsTheLinkWorkerAndRefusalsShowTheirAlert) {
    write("inbox/a.txt");
    write("inbox/b.txt");
    publishListing();
    const auto a = item("inbox/a.txt").id;
    const auto b = item("inbox/b.txt").id;
    store->excludeSemanticLink(a, b);
    store->createTag("seen");  // a reload would publish it
    // The worker's options point to this clock and to the conditions below, so the worker is
    // stopped further down while both still exist.
    platform::FakeClock workerClock;
    platform::FixedDeviceConditions conditions;
    semantic::SemanticLinkWorker::Options options;
    options.clock = &workerClock;
    options.conditions = &conditions;
    // Takes the place of the real job, so that the worker can run without a model; the test asks
    // whether it was started and not what it computes.
    options.runJob = [](const SemanticLinkJobClaim&, std::stop_token) { return false; };  // no model work here
    auto scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr);
    shell->semanticLinkWorker = std::make_shared<semantic::SemanticLinkWorker>(store, scheduler, nullptr, options);
    const auto exclusion = store->fetchSemanticLinkExclusions().front().exclusion;
    shell->allTags = std::vector<VaultTag>{};
    std::optional<bool> removed;
    shell->removeSemanticLinkExclusion(exclusion, [&](bool done) { removed = done; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return removed.has_value(); }, 30'000));
    EXPECT_TRUE(*removed);
    // Allowing the pair again has queued work for it, and the worker was not running before. The
    // removal must therefore start it.
    EXPECT_TRUE(shell->semanticLinkWorker->isRunning());
    EXPECT_TRUE(shell->hasLoadedSemanticLinkExclusions());
    ASSERT_TRUE(idle());
    EXPECT_TRUE(shell->allTags().empty());  // no organisation reload
    shell->semanticLinkWorker->stop();

    ItemLink semantic;
    semantic.sourceItemID = a;
    semantic.targetItemID = b;
    semantic.kind = ItemLink::Kind::semantic;
    const auto execute = [&](const std::string& sql) {
        store->database().write([&](sqlite::Connection& connection) { connection.execute(sql); });
    };
    struct Case {
        // The two operations report in different ways, one by whether its action ran and the other
        // by a flag. Each row translates its own into a single answer.
        std::function<void(std::function<void(bool)>)> run;  // reports whether the follow-up ran
        const char* title;
    };
    const std::vector<Case> cases{
        {[&](std::function<void(bool)> done) {
             // The flag is shared with the action and not captured by reference, so it stays valid
             // for as long as the shell keeps the action.
             auto ran = std::make_shared<bool>(false);
             shell->excludeSemanticLink(semantic, [ran] { *ran = true; });
             ASSERT_TRUE(idle());
             done(*ran);
         },
         "无法排除语义连接"},
        {[&](std::function<void(bool)> done) {
             std::optional<bool> result;
             shell->removeSemanticLinkExclusion(exclusion, [&](bool ok) { result = ok; });
             ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 30'000));
             done(*result);
         },
         "无法取消排除"},
    };
    for (const auto& testCase : cases) {
        shell->activePresentation = std::nullopt;
        shell->allTags = std::vector<VaultTag>{};
        // Noted before the failing operation: an unchanged number afterwards shows that the list
        // was not loaded once the store had refused.
        const int revision = shell->semanticExclusionLoadRevision;
        execute("ALTER TABLE semantic_link_exclusions RENAME TO set_aside");
        std::optional<bool> followed;
        testCase.run([&](bool ran) { followed = ran; });
        ASSERT_TRUE(idle());
        execute("ALTER TABLE set_aside RENAME TO semantic_link_exclusions");
        ASSERT_TRUE(followed.has_value()) << testCase.title;
        EXPECT_FALSE(*followed) << testCase.title;
        ASSERT_TRUE(alert()) << testCase.title;
        EXPECT_EQ(alert()->title, text(testCase.title));
        EXPECT_EQ(shell->semanticExclusionLoadRevision, revision) << testCase.title;  // the list is not loaded
        EXPECT_TRUE(shell->allTags().empty()) << testCase.title;
    }
}

// Revealing a file that went to the trash meanwhile: the listing is refreshed first, then the alert gives the
// store's item-not-found message.
TEST_F(LibraryFacet, RevealingATrashedItemRefreshesTheListingThenShowsTheAlert) {
    write("inbox/a.txt");
    write("inbox/b.txt");
    publishListing();
    const auto gone = item("inbox/a.txt");
    // Trashed in the store directly, so the shell still lists both files and its caller still
    // holds the item, as after a change made elsewhere.
    store->moveToTrash({"inbox/a.txt"});
    ASSERT_EQ(shell->items().size(), 2u);
    shell->revealItemInFinder(gone, store);
    ASSERT_TRUE(idle());
    // The shell has dropped the file by itself and counts one item in its summary. The alert
    // therefore appears over a listing that already agrees with it.
    ASSERT_EQ(shell->items().size(), 1u);
    EXPECT_EQ(shell->items().front().managedPath, "inbox/b.txt");
    EXPECT_EQ(shell->vaultSummary().itemCount, 1);
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->title, text("无法在 Finder 中显示文件"));
    EXPECT_EQ(alert()->message, L10n::userMessage(VaultStore::StoreError(VaultStore::StoreError::Case::itemNotFound)));
}

}  // namespace
}  // namespace tessaril

#include "LibraryFacetTest.moc"
