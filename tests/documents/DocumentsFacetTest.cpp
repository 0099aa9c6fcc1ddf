#include <gtest/gtest.h>

#include <future>
#include <stop_token>

#include <QGuiApplication>
#include <QDate>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/documents/DocumentTabRequests.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "index/processing/ItemProcessingQueue.hpp"
#include "platform/Log.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "tests/support/StoreHold.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/documents/DocumentsShellFixture.hpp"
#include "vault/VaultStore.hpp"
#include "vault/sqlite/ConnectionPool.hpp"
#include "vault/sqlite/Database.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using test::StoreHold;
using namespace std::chrono_literals;

constexpr int kWait = 60'000;
const char* const kChangedDuringSave = "Markdown 内容在保存期间又发生了变化，请稍后重试跳转。";


// The ends of the detail opens, in order: item id and whether it published. The shell outlives the record,
// so the connection ends with it.
struct OpenEnds {
    explicit OpenEnds(AppShellState& shell) {
        QObject::connect(&shell, &AppShellState::detailOpenEnded, &receiver,
                         [this](const QString& id, bool published) { ends.emplace_back(id.toStdString(), published); });
    }
    std::vector<std::pair<std::string, bool>> ends;
    QObject receiver;  // after ends: goes first
};

// Occupies all but one thread of the shared worker pool until released: work the shell starts then runs one
// job at a time, so a job started while another waits for the main thread has not run yet.
class PoolHold {
public:
    PoolHold() {
        const unsigned held = platform::WorkerPool::shared().threadCount() - 1;
        for (unsigned i = 0; i < held; ++i)
            platform::WorkerPool::shared().submit(1000, [state = state_](platform::TaskContext&) {
                std::unique_lock lock(state->mutex);
                ++state->started;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->released; });
            });
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->started == held; });
    }
    ~PoolHold() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;

private:
    // Shared with the held jobs, which may wake after the hold is gone.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        unsigned started = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class DocumentsFacetTest : public test::DocumentsShellFixture {};

TEST_F(DocumentsFacetTest, AnOpenSupersededWhileItsReadIsHeldPublishesNothing) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    auto shell = makeShell();
    OpenEnds ends(*shell);
    std::vector<std::string> shownItems;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
        if (name == "activeItem" && shell->activeItem()) shownItems.push_back(shell->activeItem()->id);
    });
    {
        StoreHold hold(*store);
        shell->openItem(a);
        QCoreApplication::processEvents();
        EXPECT_TRUE(shell->isOpeningDetailItem());
        EXPECT_EQ(shell->loadingDocumentTabID(), a.id);
        shell->openItem(b);
        EXPECT_EQ(shell->loadingDocumentTabID(), b.id);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return ends.ends.size() == 2; }, kWait));
    ASSERT_TRUE(opened(*shell, b.id));
    const std::vector<std::pair<std::string, bool>> expectedEnds{{a.id, false}, {b.id, true}};
    auto sorted = ends.ends;
    std::sort(sorted.begin(), sorted.end());
    auto expected = expectedEnds;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    EXPECT_EQ(shownItems, std::vector<std::string>{b.id});
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, std::vector<std::string>{b.id});
    EXPECT_EQ(shell->documentTabs().activeItemID, b.id);
    EXPECT_EQ(shell->navigationHistory.back(), NavigationDestination::forDetail(b.id));
    EXPECT_EQ(std::count(shell->navigationHistory.begin(), shell->navigationHistory.end(),
                         NavigationDestination::forDetail(a.id)),
              0);
    EXPECT_FALSE(shell->activePresentation());
    EXPECT_EQ(shell->detailFileURL(), store->itemFileURL(b.id));
}

TEST_F(DocumentsFacetTest, ANoteTypedIntoDuringItsSaveKeepsItsTextAndRefusesTheOpen) {
    const auto file = importFile("next.txt", "next");
    const auto note = store->createNote("inbox");
    auto shell = makeShell();
    OpenEnds ends(*shell);
    shell->openItem(note);
    ASSERT_TRUE(opened(*shell, note.id));
    EXPECT_EQ(shell->noteText(), "");
    shell->editNoteText("first draft");
    EXPECT_TRUE(shell->noteHasUnsavedChanges());
    {
        StoreHold hold(*store);
        shell->openItem(file);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->noteIsSaving(); }, kWait));
        shell->editNoteText("first draft, typed on during the save");
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ends.ends.empty() && ends.ends.back().first == file.id; }, kWait));
    EXPECT_FALSE(ends.ends.back().second);
    ASSERT_TRUE(shell->activePresentation());
    EXPECT_EQ(shell->activePresentation()->title, "无法打开文件详情");
    EXPECT_EQ(shell->activePresentation()->message, kChangedDuringSave);
    // The note stays shown with the newer text, still to be saved; the first text reached the file.
    ASSERT_TRUE(shell->activeNote());
    EXPECT_EQ(shell->activeNote()->id, note.id);
    EXPECT_FALSE(shell->activeItem());
    EXPECT_EQ(shell->noteText(), "first draft, typed on during the save");
    EXPECT_TRUE(shell->noteHasUnsavedChanges());
    EXPECT_EQ(store->readNoteText(note.id), "first draft");
    EXPECT_FALSE(shell->isOpeningDetailItem());
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, std::vector<std::string>{note.id});

    // Once the editor is quiet the open goes through and saves the newer text first.
    shell->activePresentation = std::nullopt;
    shell->openItem(file);
    ASSERT_TRUE(opened(*shell, file.id));
    EXPECT_EQ(store->readNoteText(note.id), "first draft, typed on during the save");
    EXPECT_FALSE(shell->activeNote());
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, (std::vector<std::string>{note.id, file.id}));
}

// An open of the document already shown: settled, it only moves a PDF to the asked page (no reload, no history
// entry, no completion); while another open is in flight it becomes a request of its own, which wins.
TEST_F(DocumentsFacetTest, OpeningTheShownDocumentAgain) {
    const auto a = importFile("a.txt", "alpha");
    const auto pdf = importFile("book.pdf", "%PDF-1.4 not really a document");
    const auto b = importFile("b.txt", "beta");
    struct Row {
        const char* what;
        VaultItem item;
        std::optional<int> page;
        bool anotherInFlight;
    };
    const Row rows[] = {
        {"the shown file, settled", a, std::nullopt, false},
        {"the shown PDF with a page", pdf, 2, false},
        {"the shown file while another open loads", a, std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto shell = makeShell();
        OpenEnds ends(*shell);
        shell->openItem(row.item);
        ASSERT_TRUE(opened(*shell, row.item.id));
        shell->detailPDFPageCount = 5;
        const auto history = shell->navigationHistory;
        int completions = 0;
        if (!row.anotherInFlight) {
            const auto request = shell->detailOpenRequestID;
            const bool canGoBack = shell->navigationHistoryIndex > 0;
            shell->canNavigateBack = !canGoBack;  // the availability is worked out again
            shell->openItem(row.item, row.page, std::nullopt, true, [&] { ++completions; });
            EXPECT_EQ(shell->detailOpenRequestID, request);
            EXPECT_FALSE(shell->isOpeningDetailItem());
            EXPECT_EQ(shell->canNavigateBack(), canGoBack);
            EXPECT_EQ(shell->detailPDFNavigationTarget(), row.page);
            EXPECT_FALSE(shell->detailPDFNavigationStartsSpeech());
            QTest::qWait(50);
            EXPECT_EQ(ends.ends.size(), 1u);
            EXPECT_EQ(completions, 0);
            EXPECT_EQ(shell->navigationHistory, history);
            continue;
        }
        {
            StoreHold hold(*store);
            shell->openItem(b);
            QCoreApplication::processEvents();
            ASSERT_TRUE(shell->isOpeningDetailItem());
            const auto request = shell->detailOpenRequestID;
            shell->openItem(row.item, std::nullopt, std::nullopt, true, [&] { ++completions; });
            EXPECT_NE(shell->detailOpenRequestID, request);
            EXPECT_EQ(shell->loadingDocumentTabID(), row.item.id);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return ends.ends.size() == 3; }, kWait));
        ASSERT_TRUE(opened(*shell, row.item.id));
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(shell->documentTabs().orderedItemIDs, std::vector<std::string>{row.item.id});
        EXPECT_EQ(std::count(ends.ends.begin(), ends.ends.end(), std::make_pair(b.id, true)), 0);
    }
}

// A note open the leave step refuses keeps the shown file and says so under the note's title; the page the
// detail area was entered from is kept through later opens.
TEST_F(DocumentsFacetTest, ARefusedNoteOpenKeepsTheFileAndTheOriginStaysTheFirstPage) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    const auto note = store->createNote("inbox");
    auto shell = makeShell();
    shell->selectedPage = AppPageID::files;
    shell->currentDirectory = std::string("inbox");
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    EXPECT_EQ(shell->detailOrigin, (DetailOrigin{AppPageID::files, "inbox"}));
    shell->selectedPage = AppPageID::trash;
    shell->openItem(b);
    ASSERT_TRUE(opened(*shell, b.id));
    EXPECT_EQ(shell->detailOrigin, (DetailOrigin{AppPageID::files, "inbox"}));

    shell->prepareDocumentForNavigation = [] { return false; };
    shell->openItem(note);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activePresentation().has_value(); }, kWait));
    EXPECT_EQ(shell->activePresentation()->title, "无法打开 Markdown");
    EXPECT_EQ(shell->activePresentation()->message, kChangedDuringSave);
    ASSERT_TRUE(shell->activeItem());
    EXPECT_EQ(shell->activeItem()->id, b.id);
    EXPECT_FALSE(shell->activeNote());
    EXPECT_FALSE(shell->isOpeningDetailItem());
    EXPECT_FALSE(shell->loadingDocumentTabID());
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, (std::vector<std::string>{a.id, b.id}));
}

TEST_F(DocumentsFacetTest, LeavingAndVerifyingRefuseWhatChanged) {
    const auto a = importFile("a.txt", "alpha");
    auto shell = makeShell();
    // Nothing shown: none is the expected id.
    EXPECT_NO_THROW(shell->verifyDocumentUnchanged(std::nullopt, 0));
    EXPECT_THROW(shell->verifyDocumentUnchanged(a.id, 0), DetailNavigationError);
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    struct Row {
        const char* what;
        std::optional<std::string> expected;
        int revisionDelta;
        bool hookRefuses;
        bool throws;
    };
    const Row rows[] = {
        {"same document and revision", a.id, 0, false, false},
        {"none expected while a document shows", std::nullopt, 0, false, true},
        {"another document", std::string("other"), 0, false, true},
        {"the revision moved", a.id, 1, false, true},
        {"the leave hook refuses", a.id, 0, true, true},
    };
    for (const auto& row : rows) {
        shell->prepareDocumentForNavigation = row.hookRefuses ? std::function<bool()>([] { return false; }) : nullptr;
        const int revision = shell->editorRevision - row.revisionDelta;
        if (row.throws) EXPECT_THROW(shell->verifyDocumentUnchanged(row.expected, revision), DetailNavigationError) << row.what;
        else EXPECT_NO_THROW(shell->verifyDocumentUnchanged(row.expected, revision)) << row.what;
    }
    // A refusing hook makes the leave fail with the message users see.
    shell->prepareDocumentForNavigation = [] { return false; };
    std::optional<std::string> message;
    shell->prepareToLeaveDocument([&](std::exception_ptr error) {
        message = error ? L10n::userMessage(error) : std::string("left");
    });
    EXPECT_EQ(message, kChangedDuringSave);
}

// A change made while the saved session is still being read wins: the restore gives up and the state on
// screen replaces the stored row.
TEST_F(DocumentsFacetTest, AChangeBeforeTheSavedSessionIsReadWinsOverIt) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    const SavedDocumentTabSession stored{{a.id}, a.id, "files", "inbox", std::string("quarterly")};
    struct Row {
        const char* what;
        std::function<void(AppShellState&)> change;
        SavedDocumentTabSession written;
    };
    const std::vector<Row> rows{
        {"page switched", [](AppShellState& shell) { shell.showPage(AppPageID::trash); },
         SavedDocumentTabSession{{}, std::nullopt, "trash", "inbox", std::nullopt}},
        {"document opened", [&](AppShellState& shell) { shell.openItem(b); },
         SavedDocumentTabSession{{b.id}, b.id, "links", "inbox", std::nullopt}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        store->saveDocumentTabSession(stored);
        auto shell = makeShell();
        publishItems(*shell, *store);
        shell->directoryPaths = store->fetchDirectoryPaths();
        // The read's answer is handled in a later main-thread turn, so the change comes first.
        shell->restoreDocumentSession();
        row.change(*shell);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->startupSessionResolved(); }, kWait));
        if (row.written.activeItemID) ASSERT_TRUE(opened(*shell, *row.written.activeItemID));
        EXPECT_EQ(shell->documentTabs().orderedItemIDs, row.written.itemIDs);
        EXPECT_FALSE(shell->isSearchTabOpen());
        EXPECT_EQ(shell->makeSavedDocumentTabSession(), row.written);
        EXPECT_TRUE(QTest::qWaitFor([&] { return store->fetchDocumentTabSession() == row.written; }, kWait))
            << store->fetchDocumentTabSession().value_or(SavedDocumentTabSession{}).encodedJSON();
    }
}

// While the restored active document is still opening, changes write no session; the first change after it
// has opened does. Every row the shell writes is recorded by a trigger in the database.
TEST_F(DocumentsFacetTest, ChangesWhileTheRestoredDocumentOpensWriteNoSession) {
    const auto a = importFile("a.txt", "alpha");
    store->saveDocumentTabSession({{a.id}, a.id, "files", "inbox", std::nullopt});
    store->database().write([](sqlite::Connection& c) {
        c.execute("CREATE TABLE session_log (payload TEXT)");
        c.execute("CREATE TRIGGER session_logged AFTER UPDATE ON document_tab_session"
                  " BEGIN INSERT INTO session_log VALUES (CAST(NEW.payload AS TEXT)); END");
    });
    const auto written = [&] {
        return store->database().read([](sqlite::Connection& c) {
            return c.fetchAll("SELECT payload FROM session_log ORDER BY rowid",
                              [](const sqlite::Row& r) { return r.get<std::string>(0); });
        });
    };
    auto shell = makeShell();
    publishItems(*shell, *store);
    shell->directoryPaths = store->fetchDirectoryPaths();
    // The start-up settles in the same main-thread turn that starts the open, which cannot end before it.
    QObject listener;
    bool changedWhileOpening = false;
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
        if (name != QLatin1String("startupSessionResolved") || !shell->startupSessionResolved()) return;
        EXPECT_TRUE(shell->isOpeningDetailItem());
        shell->selectedPage = AppPageID::trash;
        shell->selectedPage = AppPageID::files;
        changedWhileOpening = true;
    });
    shell->restoreDocumentSession();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->startupSessionResolved(); }, kWait));
    ASSERT_TRUE(changedWhileOpening);
    ASSERT_TRUE(opened(*shell, a.id));
    shell->cancelAndWaitForTasks();
    for (const auto& row : written())
        EXPECT_EQ(SavedDocumentTabSession::decodeJSON(row).page, "files") << row;

    shell->selectedPage = AppPageID::trash;
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->fetchDocumentTabSession()->page == "trash"; }, kWait));
    EXPECT_EQ(store->fetchDocumentTabSession()->itemIDs, std::vector<std::string>{a.id});
    shell->cancelAndWaitForTasks();
}

// A restored search page without an active document runs its query at once, as a typed search.
TEST_F(DocumentsFacetTest, ARestoredSearchPageWithoutADocumentRunsItsQueryAtOnce) {
    const auto a = importFile("a.txt", "alpha");
    store->saveDocumentTabSession({{a.id}, std::nullopt, "search", "inbox", std::string("quarterly report")});
    auto shell = makeShell();
    publishItems(*shell, *store);
    shell->directoryPaths = store->fetchDirectoryPaths();
    shell->restoreDocumentSession();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->startupSessionResolved(); }, kWait));
    const auto& search = searchFacet(*shell);
    EXPECT_EQ(shell->selectedPage(), AppPageID::search);
    EXPECT_TRUE(shell->isSearchTabOpen());
    EXPECT_FALSE(shell->activeItem());
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, std::vector<std::string>{a.id});
    EXPECT_EQ(search.state().globalSearchText, "quarterly report");
    EXPECT_EQ(search.state().submittedSearchText, "quarterly report");
    // Only a submission records the query among the recent searches.
    ASSERT_FALSE(search.state().recentSearches.empty());
    EXPECT_EQ(search.state().recentSearches.front(), "quarterly report");
    EXPECT_FALSE(search.restoredSearchNeedsSubmission());
    shell->cancelAndWaitForTasks();
}

// Leaving answers at once, without the store, when nothing is shown, when a file is shown and when the note
// shown has no changes; a changed note is saved, and when another document has become current meanwhile the
// leave succeeds without bringing the saved note back.
TEST_F(DocumentsFacetTest, LeavingNeedsTheStoreOnlyForAChangedNote) {
    const auto a = importFile("a.txt", "alpha");
    const auto note = store->createNote("inbox");
    enum class Shown { nothing, file, quietNote };
    for (const Shown shown : {Shown::nothing, Shown::file, Shown::quietNote}) {
        auto shell = makeShell();
        if (shown != Shown::nothing) {
            shell->openItem(shown == Shown::file ? a : note);
            ASSERT_TRUE(opened(*shell, shown == Shown::file ? a.id : note.id));
        }
        StoreHold hold(*store);
        std::optional<std::exception_ptr> answer;
        shell->prepareToLeaveDocument([&](std::exception_ptr error) { answer = error; });
        ASSERT_TRUE(answer.has_value()) << static_cast<int>(shown);
        EXPECT_FALSE(*answer) << static_cast<int>(shown);
    }

    auto shell = makeShell();
    shell->openItem(note);
    ASSERT_TRUE(opened(*shell, note.id));
    shell->editNoteText("saved while another document came");
    std::optional<std::exception_ptr> answer;
    {
        StoreHold hold(*store);
        shell->prepareToLeaveDocument([&](std::exception_ptr error) { answer = error; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->noteIsSaving(); }, kWait));
        shell->activeNote = std::nullopt;
        shell->activeItem = a;
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, kWait));
    EXPECT_FALSE(*answer);
    EXPECT_FALSE(shell->activeNote());
    EXPECT_EQ(shell->activeItem()->id, a.id);
    EXPECT_EQ(store->readNoteText(note.id), "saved while another document came");
}

// What a stored session becomes at start-up when nothing changed meanwhile: repeated and unknown ids give
// no tabs of their own, an unknown page and a search page without a query are the links page, and without a
// stored session the state on screen is written at once.
TEST_F(DocumentsFacetTest, AStoredSessionIsRestoredAsFarAsItStillHolds) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    using Session = SavedDocumentTabSession;
    const Session empty{{}, std::nullopt, "links", "inbox", std::nullopt};
    struct Row {
        const char* what;
        std::optional<Session> stored;
        std::vector<std::string> tabs;
        AppPageID page;
        Session written;
    };
    const std::vector<Row> rows = {
        {"nothing stored", std::nullopt, {}, AppPageID::links, empty},
        {"an id saved twice", Session{{a.id, b.id, a.id}, std::nullopt, "trash", "inbox", std::nullopt}, {a.id, b.id},
         AppPageID::trash, Session{{a.id, b.id}, std::nullopt, "trash", "inbox", std::nullopt}},
        {"an id that is no item", Session{{"gone", b.id}, std::nullopt, "files", "inbox", std::nullopt}, {b.id},
         AppPageID::files, Session{{b.id}, std::nullopt, "files", "inbox", std::nullopt}},
        {"an unknown page", Session{{}, std::nullopt, "nowhere", "inbox", std::nullopt}, {}, AppPageID::links, empty},
        {"the search page without a query", Session{{}, std::nullopt, "search", "inbox", std::nullopt}, {},
         AppPageID::links, empty},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        store->database().write([](sqlite::Connection& c) { c.execute("DELETE FROM document_tab_session"); });
        if (row.stored) store->saveDocumentTabSession(*row.stored);
        ASSERT_EQ(store->fetchDocumentTabSession(), row.stored);
        auto shell = makeShell();
        publishItems(*shell, *store);
        shell->directoryPaths = store->fetchDirectoryPaths();
        shell->restoreDocumentSession();
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->startupSessionResolved(); }, kWait));
        EXPECT_EQ(shell->documentTabs().orderedItemIDs, row.tabs);
        EXPECT_EQ(shell->selectedPage(), row.page);
        EXPECT_TRUE(QTest::qWaitFor([&] { return store->fetchDocumentTabSession() == row.written; }, kWait))
            << store->fetchDocumentTabSession().value_or(Session{}).encodedJSON();
        shell->cancelAndWaitForTasks();
    }
}

TEST_F(DocumentsFacetTest, RestartBringsBackTabsPageFolderAndQuery) {
    const auto a = importFile("a.txt", "alpha");
    const auto trashed = importFile("trashed.txt", "gone to the trash");
    const auto vanished = importFile("vanished.txt", "file deleted");
    const auto d = importFile("d.txt", "delta");
    const std::string folder = store->createDirectory("projects", "inbox");
    {
        auto shell = makeShell();
        publishItems(*shell, *store);
        shell->directoryPaths = store->fetchDirectoryPaths();
        shell->restoreDocumentSession();  // nothing stored yet: the start-up settles
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->startupSessionResolved(); }, kWait));
        for (const auto& item : {a, trashed, vanished, d}) {
            shell->openItem(item);
            ASSERT_TRUE(opened(*shell, item.id));
        }
        shell->selectDocumentTab(a.id);
        ASSERT_TRUE(opened(*shell, a.id));
        shell->currentDirectory = folder;
        shell->selectedPage = AppPageID::files;
        shell->isSearchTabOpen = true;
        searchFacet(*shell).restoreSearchQuery("quarterly report");
        shell->scheduleDocumentSessionSave();
        std::optional<std::exception_ptr> saved;
        shell->saveDocumentTabSession([&](std::exception_ptr error) { saved = error; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return saved.has_value(); }, kWait));
        EXPECT_FALSE(*saved);
        shell->cancelAndWaitForTasks();
    }
    // The row as another program reads it.
    const std::string command = "sqlite3 '" + store->databaseURL().string() +
                                "' \"SELECT payload FROM document_tab_session WHERE id = 1\"";
    std::string payload;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) payload += buffer;
        ::pclose(pipe);
    }
    const auto row = nlohmann::json::parse(payload);
    EXPECT_EQ(row["itemIDs"], nlohmann::json({a.id, trashed.id, vanished.id, d.id}));
    EXPECT_EQ(row["activeItemID"], a.id);
    EXPECT_EQ(row["page"], "files");
    EXPECT_EQ(row["directory"], folder);
    EXPECT_EQ(row["searchQuery"], "quarterly report");

    // Meanwhile: one item goes to the trash, one file disappears, the folder is removed.
    const auto trash = store->moveToTrash({trashed.managedPath});
    ASSERT_EQ(trash.itemIDs, std::vector<std::string>{trashed.id});
    fs::remove(store->itemFileURL(vanished.id));
    ASSERT_EQ(store->moveToTrash({folder}).failedPaths, std::vector<std::string>{});

    auto shell = makeShell();
    shell->reloadItems(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->startupSessionResolved(); }, kWait));
    ASSERT_TRUE(opened(*shell, a.id));
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, (std::vector<std::string>{a.id, d.id}));
    EXPECT_EQ(shell->documentTabs().activeItemID, a.id);
    EXPECT_EQ(shell->selectedPage(), AppPageID::files);
    EXPECT_EQ(shell->currentDirectory(), "inbox");
    EXPECT_TRUE(shell->isSearchTabOpen());
    EXPECT_EQ(searchFacet(*shell).state().globalSearchText, "quarterly report");
    EXPECT_TRUE(searchFacet(*shell).restoredSearchNeedsSubmission());
    EXPECT_FALSE(shell->isStartupLoadingVisible());
    // The restored state is what the row holds now.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto now = store->fetchDocumentTabSession();
            return now && now->itemIDs == std::vector<std::string>{a.id, d.id} && now->directory == "inbox";
        },
        kWait));
}

TEST_F(DocumentsFacetTest, HistoryKeepsAHundredEntriesAndSkipsADeletedDocument) {
    auto shell = makeShell();
    for (int n = 0; n < 100; ++n) shell->recordNavigation(NavigationDestination::forFiles("inbox/f" + std::to_string(n)));
    EXPECT_EQ(shell->navigationHistory.size(), 100u);
    EXPECT_EQ(shell->navigationHistoryIndex, 99);
    EXPECT_EQ(shell->navigationHistory.front(), NavigationDestination::forFiles("inbox/f0"));

    const auto a = importFile("a.txt", "alpha");
    const auto deleted = importFile("deleted.txt", "soon gone");
    ASSERT_EQ(store->moveToTrash({deleted.managedPath}).itemIDs.size(), 1u);
    using D = NavigationDestination;
    const auto links = D::forPage(AppPageID::links);
    struct Row {
        const char* what;
        std::vector<D> history;
        int index;
        bool back;
        std::vector<D> expected;
        int expectedIndex;
        std::optional<std::string> shown;
    };
    const std::vector<Row> rows = {
        {"back over the deleted document to the one before",
         {D::forPage(AppPageID::files), D::forDetail(a.id), D::forDetail(deleted.id), links}, 3, true,
         {D::forPage(AppPageID::files), D::forDetail(a.id), links}, 1, a.id},
        {"forward over it to the one after",
         {links, D::forDetail(deleted.id), D::forDetail(a.id)}, 0, false, {links, D::forDetail(a.id)}, 1, a.id},
        {"nothing further back: the entry it started from",
         {D::forDetail(deleted.id), D::forPage(AppPageID::trash)}, 1, true, {D::forPage(AppPageID::trash)}, 0,
         std::nullopt},
    };
    for (const auto& row : rows) {
        auto fresh = makeShell();
        fresh->navigationHistory = row.history;
        fresh->navigationHistoryIndex = row.index;
        fresh->updateNavigationAvailability();
        if (row.back) fresh->goBack();
        else fresh->goForward();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !fresh->isRestoringNavigation && !fresh->isOpeningDetailItem(); }, kWait))
            << row.what;
        if (row.shown) ASSERT_TRUE(opened(*fresh, *row.shown)) << row.what;
        EXPECT_EQ(fresh->navigationHistory, row.expected) << row.what;
        EXPECT_EQ(fresh->navigationHistoryIndex, row.expectedIndex) << row.what;
        EXPECT_FALSE(fresh->activePresentation()) << row.what;
    }
}

// The trash of the document being fetched lands before the fetch answers: its entry is already out of the
// history and the index moved, so the step goes on from there and every other entry stays.
TEST_F(DocumentsFacetTest, ATrashDuringTheFetchOfAGoneDocumentKeepsTheOtherEntries) {
    const auto a = importFile("a.txt", "alpha");
    const auto gone = importFile("gone.txt", "soon gone");
    ASSERT_EQ(store->moveToTrash({gone.managedPath}).itemIDs.size(), 1u);
    using D = NavigationDestination;
    const auto links = D::forPage(AppPageID::links);
    struct Row {
        const char* what;
        std::vector<D> history;
        int index;
        bool back;
        std::vector<D> expected;
        int expectedIndex;
    };
    const std::vector<Row> rows = {
        {"back", {D::forPage(AppPageID::files), D::forDetail(a.id), D::forDetail(gone.id), links}, 3, true,
         {D::forPage(AppPageID::files), D::forDetail(a.id), links}, 1},
        {"forward", {links, D::forDetail(gone.id), D::forDetail(a.id)}, 0, false, {links, D::forDetail(a.id)}, 1},
    };
    for (const auto& row : rows) {
        auto fresh = makeShell();
        fresh->navigationHistory = row.history;
        fresh->navigationHistoryIndex = row.index;
        fresh->updateNavigationAvailability();
        if (row.back) fresh->goBack();
        else fresh->goForward();
        ASSERT_TRUE(fresh->isRestoringNavigation) << row.what;
        fresh->discardDocumentTabStates({gone.id});  // what the trash does once the move is done
        ASSERT_TRUE(QTest::qWaitFor([&] { return !fresh->isRestoringNavigation && !fresh->isOpeningDetailItem(); }, kWait))
            << row.what;
        ASSERT_TRUE(opened(*fresh, a.id)) << row.what;
        EXPECT_EQ(fresh->navigationHistory, row.expected) << row.what;
        EXPECT_EQ(fresh->navigationHistoryIndex, row.expectedIndex) << row.what;
        EXPECT_FALSE(fresh->activePresentation()) << row.what;
    }
}

TEST_F(DocumentsFacetTest, ClosingTheShownTabReturnsToTheEarlierDocument) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    auto shell = makeShell();
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    shell->openItem(b);
    ASSERT_TRUE(opened(*shell, b.id));
    using D = NavigationDestination;
    shell->navigationHistory = {D::forPage(AppPageID::files), D::forDetail(a.id), D::forDetail(b.id)};
    shell->navigationHistoryIndex = 2;
    shell->closeDocumentTabs({b.id});
    ASSERT_TRUE(opened(*shell, a.id));
    EXPECT_EQ(shell->navigationHistory, (std::vector<D>{D::forPage(AppPageID::files), D::forDetail(a.id)}));
    EXPECT_EQ(shell->navigationHistoryIndex, 1);
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, std::vector<std::string>{a.id});
    EXPECT_EQ(shell->documentTabs().activeItemID, a.id);
    EXPECT_FALSE(shell->documentResources.count(b.id));
    EXPECT_FALSE(shell->activePresentation());

    // Closing the last tab (the close command) with nothing valid behind it goes back to the page the detail
    // came from.
    shell->closeActiveTab();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isClosingDocumentTab() && !shell->isRestoringNavigation; }, kWait));
    EXPECT_FALSE(shell->activeItem());
    EXPECT_TRUE(shell->documentTabs().orderedItemIDs.empty());
    EXPECT_FALSE(shell->isDocumentCacheTrimLoopRunning());
    EXPECT_EQ(shell->navigationHistory, (std::vector<D>{D::forPage(AppPageID::files)}));
}

// A tab whose document is being read aloud asks before it closes; the reader's source counts whether the
// tab is resident in the background or shown, and an idle reader lets its tab close at once.
TEST_F(DocumentsFacetTest, ATabBeingReadAloudClosesOnlyOnceTheUserAgrees) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    const auto c = importFile("c.txt", "gamma");
    auto shell = makeShell();
    bool reading = true;
    std::optional<std::string> source;
    int stops = 0;
    shell->isReadingAloudActive = [&] { return reading; };
    shell->readingAloudSourcePath = [&] { return source; };
    shell->stopAndDiscardReadingAloud = [&] {
        ++stops;
        reading = false;
    };
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    ASSERT_TRUE(shell->detailFileURL());
    source = shell->detailFileURL()->string();
    for (const auto& item : {b, c}) {
        shell->openItem(item);
        ASSERT_TRUE(opened(*shell, item.id));
    }
    const std::vector<std::string> all{a.id, b.id, c.id};
    ASSERT_EQ(shell->documentTabs().orderedItemIDs, all);

    // The background tab being read: held, nothing closes, the close command waits too.
    shell->closeDocumentTabs({a.id, b.id}, false, c.id);
    ASSERT_EQ(shell->pendingSpeechTabCloseID(), a.id);
    EXPECT_EQ(shell->pendingDocumentTabCloseIDs, (std::vector<std::string>{a.id, b.id}));
    EXPECT_EQ(shell->pendingPreferredDocumentTabID, c.id);
    EXPECT_FALSE(shell->isClosingDocumentTab());
    EXPECT_FALSE(shell->canCloseActiveTab());
    shell->closeActiveTab();
    shell->closeDocumentTabs({c.id});
    QCoreApplication::processEvents();
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, all);
    EXPECT_EQ(shell->pendingSpeechTabCloseID(), a.id);

    // Cancelling keeps everything and the reading.
    shell->cancelPendingTabClose();
    EXPECT_FALSE(shell->pendingSpeechTabCloseID());
    EXPECT_TRUE(shell->pendingDocumentTabCloseIDs.empty());
    EXPECT_FALSE(shell->pendingPreferredDocumentTabID);
    EXPECT_TRUE(shell->canCloseActiveTab());
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, all);
    EXPECT_EQ(stops, 0);

    // Asked again and confirmed: the held tabs close and the reading stops with them.
    shell->closeDocumentTabs({a.id, b.id}, false, c.id);
    ASSERT_EQ(shell->pendingSpeechTabCloseID(), a.id);
    shell->confirmPendingTabClose();
    EXPECT_FALSE(shell->pendingSpeechTabCloseID());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isClosingDocumentTab(); }, kWait));
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, std::vector<std::string>{c.id});
    EXPECT_EQ(shell->activeItem()->id, c.id);
    EXPECT_EQ(stops, 1);
    // Nothing is held any more: a second confirmation does nothing.
    shell->confirmPendingTabClose();
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, std::vector<std::string>{c.id});

    // The shown tab is the source of an idle reader: it closes without asking.
    source = shell->detailFileURL()->string();
    shell->closeActiveTab();
    EXPECT_FALSE(shell->pendingSpeechTabCloseID());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isClosingDocumentTab() && !shell->isRestoringNavigation; }, kWait));
    EXPECT_TRUE(shell->documentTabs().orderedItemIDs.empty());
}

// The close of a tab being read waits for the user while the reader reads or describes the note's images;
// with the reader idle it closes at once.
TEST_F(DocumentsFacetTest, ATabWhoseImagesAreDescribedAloudAlsoAsksBeforeClosing) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    struct Row {
        const char* what;
        bool active, describing, asks;
    };
    const Row rows[] = {
        {"the reader idle", false, false, false},
        {"the reader reading", true, false, true},
        {"only the images described", false, true, true},
    };
    for (const auto& row : rows) {
        auto shell = makeShell();
        shell->isReadingAloudActive = [&] { return row.active; };
        shell->isReadingAloudImageDescriptions = [&] { return row.describing; };
        shell->stopAndDiscardReadingAloud = [] {};
        shell->openItem(a);
        ASSERT_TRUE(opened(*shell, a.id));
        const auto source = shell->detailFileURL()->string();
        shell->readingAloudSourcePath = [source] { return std::optional<std::string>(source); };
        shell->openItem(b);
        ASSERT_TRUE(opened(*shell, b.id));
        shell->closeDocumentTabs({a.id});
        EXPECT_EQ(shell->pendingSpeechTabCloseID(), row.asks ? std::optional<std::string>(a.id) : std::nullopt)
            << row.what;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isClosingDocumentTab(); }, kWait)) << row.what;
        EXPECT_EQ(shell->documentTabs().orderedItemIDs.size(), row.asks ? 2u : 1u) << row.what;
    }
}

// The strip's menu closes the other tabs (showing the kept one) or the tabs to the right of one; an id that is
// not open, or the last tab's right side, closes nothing.
TEST_F(DocumentsFacetTest, ClosingTheOtherTabsOrTheTabsToTheRight) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    const auto c = importFile("c.txt", "gamma");
    struct Row {
        const char* what;
        bool others;
        std::string id;
        bool nothingShownFirst;
        std::vector<std::string> tabs;
        std::optional<std::string> shown;
    };
    const std::vector<Row> rows = {
        {"all but a background tab", true, b.id, false, {b.id}, b.id},
        {"all but the shown tab", true, c.id, false, {c.id}, c.id},
        {"all but one while no document shows", true, a.id, true, {a.id}, a.id},
        {"all but a tab that is not open", true, "gone", false, {a.id, b.id, c.id}, c.id},
        {"right of the first tab", false, a.id, false, {a.id}, a.id},
        {"right of the last tab", false, c.id, false, {a.id, b.id, c.id}, c.id},
        {"right of a tab that is not open", false, "gone", false, {a.id, b.id, c.id}, c.id},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto shell = makeShell();
        for (const auto& item : {a, b, c}) {
            shell->openItem(item);
            ASSERT_TRUE(opened(*shell, item.id));
        }
        std::optional<std::string> shown = c.id;
        if (row.nothingShownFirst) {
            shell->showPage(AppPageID::files);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->activeItem() && !shell->isClosingDocumentTab(); }, kWait));
        }
        if (row.others) shell->documentTabRequests->closeOtherDocumentTabs(row.id);
        else shell->documentTabRequests->closeDocumentTabsToRight(row.id);
        QTest::qWait(20);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const auto& now = shell->activeItem();
                return !shell->isClosingDocumentTab() && !shell->isOpeningDetailItem() &&
                       !shell->isRestoringNavigation && (now ? std::optional<std::string>(now->id) : std::nullopt) ==
                                                            row.shown;
            },
            kWait));
        EXPECT_EQ(shell->documentTabs().orderedItemIDs, row.tabs);
        EXPECT_FALSE(shell->activePresentation());
    }
}

// A tab's resources are kept only for the same file unchanged; a moved or changed file gets fresh ones, and
// the old ones stop their audio first.
TEST_F(DocumentsFacetTest, TabResourcesAreKeptOnlyForTheSameUnchangedFile) {
    const auto a = importFile("a.txt", "alpha");
    auto shell = makeShell();
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    const auto url = store->itemFileURL(a.id);
    const auto other = root / "elsewhere.txt";
    { std::ofstream(other) << "alpha"; }
    struct Row {
        const char* what;
        std::function<fs::path()> change;
        bool kept;
    };
    const std::vector<Row> rows = {
        {"the same file", [&] { return url; }, true},
        {"another place", [&] { return other; }, false},
        {"the file changed on disk",
         [&] {
             { std::ofstream(url, std::ios::app) << " and more"; }
             return url;
         },
         false},
    };
    for (const auto& row : rows) {
        std::vector<std::string> steps;
        const auto before = shell->documentResources.at(a.id);
        before->stopAudio = [&] { steps.push_back("stop"); };
        shell->releaseMediaPlayers = [&](const std::string& id) { steps.push_back("release " + id); };
        const auto target = row.change();
        const auto resources = shell->documentTabResources(a.id, target);
        EXPECT_EQ(resources == before, row.kept) << row.what;
        EXPECT_EQ(shell->documentResources.at(a.id), resources) << row.what;
        EXPECT_EQ(resources->url, target) << row.what;
        const std::vector<std::string> expected =
            row.kept ? std::vector<std::string>{} : std::vector<std::string>{"stop", "release " + a.id};
        EXPECT_EQ(steps, expected) << row.what;
        shell->documentTabResources(a.id, url);
        shell->releaseMediaPlayers = nullptr;
    }
    // The same document activated again: one tab, the most recent one, one more activation in its score.
    const double score = shell->documentCache.entries.at(a.id).score;
    shell->activateDocumentTab(*shell->activeItem(), url);
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, std::vector<std::string>{a.id});
    EXPECT_EQ(shell->documentTabs().recentItemIDs, std::vector<std::string>{a.id});
    EXPECT_DOUBLE_EQ(shell->documentCache.entries.at(a.id).score, score + 1);
}

TEST_F(DocumentsFacetTest, ResidencyFollowsMemoryPressureAndIdleTime) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    const auto c = importFile("c.txt", "gamma");
    auto shell = makeShell();
    for (const auto& item : {a, b, c}) {
        shell->openItem(item);
        ASSERT_TRUE(opened(*shell, item.id));
    }
    EXPECT_EQ(shell->residentDocumentIDs(), (std::set<std::string>{a.id, b.id, c.id}));
    EXPECT_TRUE(shell->isDocumentCacheTrimLoopRunning());
    ASSERT_NE(pressure, nullptr);
    ASSERT_TRUE(pressure->isStarted());
    // A pressure event keeps only the active tab's resources.
    pressure->raise(platform::MemoryPressureLevel::warning);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->residentDocumentIDs().size() == 1; }, kWait));
    EXPECT_EQ(shell->residentDocumentIDs(), std::set<std::string>{c.id});
    EXPECT_EQ(shell->documentResources.size(), 1u);
    EXPECT_TRUE(shell->documentResources.count(c.id));
    // The tabs themselves stay.
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, (std::vector<std::string>{a.id, b.id, c.id}));

    // b becomes resident again; c is left at once, so it goes idle from now on.
    shell->selectDocumentTab(b.id);
    ASSERT_TRUE(opened(*shell, b.id));
    ASSERT_EQ(shell->residentDocumentIDs(), (std::set<std::string>{b.id, c.id}));
    const int passes = shell->documentCacheTrimPasses;
    // The trims of the loop come every 30 s: at 570 s c is kept, at 600 s it goes.
    clock.advance(570s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->documentCacheTrimPasses == passes + 1; }, kWait));
    EXPECT_EQ(shell->residentDocumentIDs(), (std::set<std::string>{b.id, c.id}));
    clock.advance(30s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->documentCacheTrimPasses == passes + 2; }, kWait));
    EXPECT_EQ(shell->residentDocumentIDs(), std::set<std::string>{b.id});
}

// Coming back to the app counts a visit of the shown tab, only once the start-up has settled and no open runs.
TEST_F(DocumentsFacetTest, ActivatingTheAppCountsTheShownTabOnlyWhenNothingIsOpening) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    const auto views = [&](const std::string& id) { return store->fetchItem(id).views; };
    struct Row {
        const char* what;
        bool settleStartup;
        bool whileOpening;
        std::int64_t added;
    };
    const std::vector<Row> rows = {
        {"the shown tab after the start-up", true, false, 1},
        {"the start-up document still pending", false, false, 0},
        {"another document still opening", true, true, 0},
    };
    for (const auto& row : rows) {
        auto shell = makeShell();
        if (row.settleStartup) {
            shell->restoreDocumentSession();
            ASSERT_TRUE(QTest::qWaitFor([&] { return shell->startupSessionResolved(); }, kWait)) << row.what;
        }
        const auto before = views(a.id);
        shell->openItem(a);
        ASSERT_TRUE(opened(*shell, a.id)) << row.what;
        ASSERT_TRUE(QTest::qWaitFor([&] { return views(a.id) == before + 1; }, kWait)) << row.what;
        {
            std::optional<StoreHold> hold;
            if (row.whileOpening) {
                hold.emplace(*store);
                shell->openItem(b);
                ASSERT_TRUE(shell->isOpeningDetailItem()) << row.what;
            }
            shell->recordActiveDocumentUsage();
        }
        if (row.whileOpening) ASSERT_TRUE(opened(*shell, b.id)) << row.what;
        // The store runs its work in order: a visit counted by the activation has landed before this one.
        bool done = false;
        shell->recordDocumentUsage(b.id, [&] { done = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWait)) << row.what;
        EXPECT_EQ(views(a.id), before + 1 + row.added) << row.what;
    }
}

// A visit counted for a tab that closes before the count comes back refreshes the list, not the tab.
TEST_F(DocumentsFacetTest, AVisitOfATabClosedMeanwhileRefreshesTheListOnly) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    auto shell = makeShell();
    publishItems(*shell, *store);
    for (const auto& item : {a, b}) {
        shell->openItem(item);
        ASSERT_TRUE(opened(*shell, item.id));
    }
    QTest::qWait(50);
    const auto before = store->fetchItem(a.id).views;
    bool done = false;
    {
        StoreHold hold(*store);
        shell->recordDocumentUsage(a.id, [&] { done = true; });
        shell->closeDocumentTabs({a.id}, false, std::nullopt);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isClosingDocumentTab(); }, kWait));
        ASSERT_FALSE(shell->documentTabItems.count(a.id));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, kWait));
    const auto listed = std::find_if(shell->items().begin(), shell->items().end(),
                                     [&](const VaultItem& item) { return item.id == a.id; });
    ASSERT_NE(listed, shell->items().end());
    EXPECT_EQ(listed->views, before + 1);
    EXPECT_FALSE(shell->documentTabItems.count(a.id));
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, std::vector<std::string>{b.id});
}

// A tab whose media plays keeps its resources through a memory warning; once it stops, the next one frees them.
TEST_F(DocumentsFacetTest, APlayingTabOutlastsAMemoryWarning) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    const auto c = importFile("c.txt", "gamma");
    auto shell = makeShell();
    for (const auto& item : {a, b, c}) {
        shell->openItem(item);
        ASSERT_TRUE(opened(*shell, item.id));
    }
    std::set<std::string> playing{a.id};
    shell->playingMediaItemIDs = [&] { return playing; };
    ASSERT_NE(pressure, nullptr);
    struct Step {
        std::set<std::string> playing;
        std::set<std::string> resident;
    };
    const std::vector<Step> steps = {
        {{a.id}, {a.id, c.id}},
        {{}, {c.id}},
    };
    for (const auto& step : steps) {
        playing = step.playing;
        const int before = shell->documentCacheTrimPasses;
        pressure->raise(platform::MemoryPressureLevel::warning);
        // The loop's own pass comes after the warning's trim, on the same turn order.
        clock.advance(30s);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->documentCacheTrimPasses > before; }, kWait));
        EXPECT_EQ(shell->residentDocumentIDs(), step.resident);
        EXPECT_EQ(shell->documentResources.count(a.id), step.resident.count(a.id));
    }
    shell->playingMediaItemIDs = nullptr;
}

// A timed switch logs each read as its own stage, the PDF settings' stage too for a file that is no PDF.
TEST_F(DocumentsFacetTest, ATimedSwitchToAPdfLogsEachReadAsItsOwnStage) {
    const auto a = importFile("a.txt", "alpha");
    const auto book = importFile("book.pdf", "%PDF-1.4 not really a document");
    auto shell = makeShell();
    shell->openItem(book);
    ASSERT_TRUE(opened(*shell, book.id));
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    platform::setLogToStandardError(true);
    for (const auto* target : {&book, &a}) {
        SCOPED_TRACE(target->name);
        shell->documentResources.erase(target->id);  // no resident shortcut: the switch reads the store
        testing::internal::CaptureStderr();
        shell->selectDocumentTab(target->id);
        ASSERT_TRUE(opened(*shell, target->id));
        const std::string written = testing::internal::GetCapturedStderr();
        // The switch's own lines: the one before may still be logging its inspector reads under its own tab.
        const auto click = written.find(" stage=tab-click ");
        ASSERT_NE(click, std::string::npos) << written;
        const auto tokenAt = written.rfind("tab=", click);
        ASSERT_NE(tokenAt, std::string::npos) << written;
        const std::string token = written.substr(tokenAt, click - tokenAt);
        std::vector<std::string> stages;
        for (std::size_t at = written.find(token + " stage="); at != std::string::npos;
             at = written.find(token + " stage=", at + 1)) {
            const auto begin = at + token.size() + 7;
            stages.push_back(written.substr(begin, written.find(' ', begin) - begin));
        }
        // The loading of the file itself, from leaving the shown one to the publication.
        const auto from = std::find(stages.begin(), stages.end(), "save-outgoing");
        const auto to = std::find(stages.begin(), stages.end(), "detail-published");
        ASSERT_TRUE(from != stages.end() && to != stages.end()) << written;
        EXPECT_EQ(std::vector<std::string>(from, to + 1),
                  (std::vector<std::string>{"save-outgoing", "file-info-and-meaning", "resolve-file-url",
                                            "pdf-preferences", "detail-published"}))
            << written;
    }
}

// Which files wait for the fallback probe: none of a media kind or of the kinds with their own viewer, in any
// letter case; any other extension. A file that is no PDF opens with no
// page, no scale, the default sidebar width and markup.
TEST_F(DocumentsFacetTest, OnlyFilesOfNoKnownKindAreProbedAndOthersOpenWithoutPDFSettings) {
    // Stored PDF settings that a file of another kind never reads.
    store->setLocalPreference("pdf_reader_sidebar_width", 300);
    PDFTextMarkupPreferences marked;
    marked.highlightColor = PDFMarkupColor::black;
    for (const auto& [key, value] : marked.dictionaryRepresentation()) store->setLocalPreference(key, value);
    ASSERT_NE(marked, PDFTextMarkupPreferences{});
    struct Row {
        const char* name;
        bool probed;
    };
    const Row rows[] = {
        {"clip.MP4", false}, {"song.Mp3", false}, {"photo.PNG", false}, {"scan.Tiff", false}, {"sheet.numbers", false},
        {"REPORT.DOCX", false}, {"table.XLS", false}, {"letter.rtf", true}, {"data.xyz", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto item = importFile(row.name, "some bytes");
        ASSERT_EQ(item.itemKind, "file");
        auto shell = makeShell();
        shell->pdfReaderSidebarWidth = 333;
        std::vector<std::string> probed;
        shell->previewUnclassifiedFile = [&probed](const std::filesystem::path& url) {
            probed.push_back(url.filename().string());
            return UnclassifiedPreviewResult::text;
        };
        shell->openItem(item);
        ASSERT_TRUE(opened(*shell, item.id));
        EXPECT_EQ(probed.size(), row.probed ? 1u : 0u);
        EXPECT_EQ(shell->detailFallbackPreview().has_value(), row.probed);
        EXPECT_FALSE(shell->detailPDFPageIndex());
        EXPECT_FALSE(shell->detailPDFScaleFactor());
        EXPECT_EQ(shell->pdfReaderSidebarWidth(), 220);
        EXPECT_EQ(shell->pdfTextMarkupPreferences(), PDFTextMarkupPreferences{});
    }
}

// The completion of an open runs once the history holds the item and before the item is shown and the
// loading ends; an item gone from the vault since it was listed gives the alert and the shown file stays.
TEST_F(DocumentsFacetTest, ACompletionRunsBeforeTheItemIsShownAndAGoneItemGivesTheAlert) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    const auto gone = importFile("gone.txt", "gone");
    auto shell = makeShell();
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    int completions = 0;
    shell->openItem(b, std::nullopt, std::nullopt, true, [&] {
        ++completions;
        EXPECT_EQ(shell->navigationHistory.back(), NavigationDestination::forDetail(b.id));
        EXPECT_TRUE(shell->isOpeningDetailItem());
        ASSERT_TRUE(shell->activeItem());
        EXPECT_EQ(shell->activeItem()->id, a.id);
    });
    ASSERT_TRUE(opened(*shell, b.id));
    EXPECT_EQ(completions, 1);

    ASSERT_EQ(store->moveToTrash({gone.managedPath}).itemIDs, std::vector<std::string>{gone.id});
    shell->openItem(gone, std::nullopt, std::nullopt, true, [&] { ++completions; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activePresentation().has_value(); }, kWait));
    EXPECT_EQ(shell->activePresentation()->title, "无法打开文件详情");
    EXPECT_FALSE(shell->activePresentation()->message.empty());
    EXPECT_EQ(completions, 1);
    ASSERT_TRUE(shell->activeItem());
    EXPECT_EQ(shell->activeItem()->id, b.id);
    EXPECT_FALSE(shell->isOpeningDetailItem());
    EXPECT_FALSE(shell->loadingDocumentTabID());
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, (std::vector<std::string>{a.id, b.id}));
}

TEST_F(DocumentsFacetTest, AFileOfNoKnownKindIsShownOnlyWithItsProbeResult) {
    const auto odd = importFile("notes.xyz", "plain words");
    const auto office = importFile("REPORT.DOCX", "not really a document");
    auto shell = makeShell();
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    std::vector<std::string> probed;
    shell->previewUnclassifiedFile = [&](const std::filesystem::path& url) {
        std::unique_lock<std::mutex> hold(lock);
        probed.push_back(url.filename().string());
        changed.wait(hold, [&] { return released; });
        return UnclassifiedPreviewResult::text;
    };
    shell->openItem(odd);
    // While the probe runs the file is not shown yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { std::lock_guard<std::mutex> hold(lock); return !probed.empty(); }, kWait));
    QTest::qWait(100);
    EXPECT_FALSE(shell->activeItem());
    EXPECT_TRUE(shell->isOpeningDetailItem());
    {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(opened(*shell, odd.id));
    EXPECT_EQ(shell->detailFallbackPreview(), UnclassifiedPreviewResult::text);
    // A kind with a viewer of its own, in any letter case, is never probed.
    shell->openItem(office);
    ASSERT_TRUE(opened(*shell, office.id));
    EXPECT_FALSE(shell->detailFallbackPreview());
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(probed, std::vector<std::string>{std::filesystem::path(odd.managedPath).filename().string()});
}

TEST_F(DocumentsFacetTest, PageTurnsInABurstWriteTheLastPageOnce) {
    const auto pdf = importFile("book.pdf", "%PDF-1.4 not really a document");
    auto shell = makeShell();
    shell->openItem(pdf);
    ASSERT_TRUE(opened(*shell, pdf.id));
    EXPECT_EQ(shell->detailPDFPageIndex(), 0);
    EXPECT_EQ(shell->pdfReaderSidebarWidth(), 220);
    for (int page = 0; page < 3; ++page) {
        shell->updateReadingProgress(pdf.id, page, 10);
        clock.advance(100ms);
        EXPECT_TRUE(store->fetchDocumentReadingProgressList().empty()) << page;
    }
    EXPECT_EQ(shell->readingProgress().at(pdf.id).pageIndex, 2);
    clock.advance(100ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store->fetchDocumentReadingProgressList().empty(); }, kWait));
    const auto stored = store->fetchDocumentReadingProgressList();
    EXPECT_EQ(stored.at(pdf.id).pageIndex, 2);
    EXPECT_EQ(stored.at(pdf.id).pageCount, 10);

    // Ignored and clamped turns, and the saved page read back.
    shell->updateReadingProgress(pdf.id, 4, 0);
    shell->updateReadingProgress(pdf.id, -1, 10);
    EXPECT_EQ(shell->readingProgress().at(pdf.id).pageIndex, 2);
    shell->updateReadingProgress(pdf.id, 12, 10);
    EXPECT_EQ(shell->readingProgress().at(pdf.id).pageIndex, 9);
    EXPECT_EQ(shell->savedReadingPage(pdf.id, 5), 4);
    // The saved page belongs to the shown paginated document at the content version it was read at.
    struct PageRow {
        const char* what;
        int storedPage;
        int versionDelta;
        std::string itemID;
        int pageCount;
        std::optional<int> expected;
    };
    const PageRow pages[] = {
        {"a stored page 12 of a document now 10 pages long", 12, 0, pdf.id, 10, 9},
        {"a page within the document", 3, 0, pdf.id, 10, 3},
        {"a document of no pages", 3, 0, pdf.id, 0, 0},
        {"the content changed since", 3, 1, pdf.id, 10, std::nullopt},
        {"another document", 3, 0, "other", 10, std::nullopt},
    };
    const auto kept = shell->readingProgress();
    for (const auto& row : pages) {
        shell->readingProgress.modify([&](auto& all) {
            all[pdf.id] =
                DocumentReadingProgress{shell->activeItem()->contentVersion + row.versionDelta, row.storedPage, 10};
        });
        EXPECT_EQ(shell->savedReadingPage(row.itemID, row.pageCount), row.expected) << row.what;
    }
    shell->readingProgress = kept;
    // A quit right after a turn still writes it.
    bool flushed = false;
    shell->flushReadingProgress([&] { flushed = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return flushed; }, kWait));
    EXPECT_EQ(store->fetchDocumentReadingProgressList().at(pdf.id).pageIndex, 9);
}

// Reading progress saved in an earlier run is shown again once the item list is loaded: for the item version
// it was saved for only, and a stored entry wins over one in memory.
TEST_F(DocumentsFacetTest, StoredReadingProgressComesBackWithTheItemList) {
    const auto book = importFile("book.pdf", "%PDF-1.4 not really a document");
    const auto older = importFile("older.pdf", "%PDF-1.4 another one");
    const auto trashed = importFile("trashed.pdf", "%PDF-1.4 a third one");
    store->saveDocumentReadingProgress(book.id, book.contentVersion, 6, 10);
    store->saveDocumentReadingProgress(older.id, older.contentVersion, 3, 10);
    store->saveDocumentReadingProgress(trashed.id, trashed.contentVersion, 2, 10);
    ASSERT_EQ(store->moveToTrash({trashed.managedPath}).itemIDs, std::vector<std::string>{trashed.id});
    {
        std::ofstream(store->itemFileURL(older.id), std::ios::binary) << "%PDF-1.4 changed since";
    }
    store->reconcileWithFileSystem();
    ASSERT_NE(store->fetchItem(older.id).contentVersion, older.contentVersion);

    auto shell = makeShell();
    shell->readingProgress.modify([&](auto& all) { all[book.id] = DocumentReadingProgress{book.contentVersion, 1, 10}; });
    shell->reloadItems(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->startupSessionResolved(); }, kWait));
    ASSERT_TRUE(shell->readingProgress().count(book.id));
    EXPECT_EQ(shell->readingProgress().at(book.id), (DocumentReadingProgress{book.contentVersion, 6, 10}));
    EXPECT_FALSE(shell->readingProgress().count(older.id));
    EXPECT_FALSE(shell->readingProgress().count(trashed.id));
}

// A reload that cannot read the store loads no list and says so; the one at start-up also lets the window leave
// its start-up view, another reload leaves that to the session.
TEST_F(DocumentsFacetTest, AReloadThatCannotReadTheStoreShowsItsAlertAndLoadsNoList) {
    importFile("book.pdf", "%PDF-1.4 not really a document");
    store->database().write([](sqlite::Connection& c) { c.execute("DROP TABLE document_reading_progress"); });
    for (const bool atStartUp : {false, true}) {
        auto shell = makeShell();
        ASSERT_FALSE(shell->startupSessionResolved());
        shell->reloadItems(atStartUp);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activePresentation().has_value(); }, kWait)) << atStartUp;
        QCoreApplication::processEvents();
        EXPECT_EQ(shell->activePresentation()->title, "无法读取文件列表") << atStartUp;
        EXPECT_FALSE(shell->activePresentation()->message.empty()) << atStartUp;
        EXPECT_EQ(shell->startupSessionResolved(), atStartUp);
        EXPECT_TRUE(shell->items().empty()) << atStartUp;
    }
}

// A reload keeps the Files page's folder while it exists and falls back to the root when it went away.
TEST_F(DocumentsFacetTest, AReloadFallsBackToTheRootWhenTheCurrentFolderWentAway) {
    const std::string kept = store->createDirectory("Kept", "inbox");
    auto shell = makeShell();
    for (const auto& [folder, expected] : std::vector<std::pair<std::string, std::string>>{
             {kept, kept}, {"inbox/Gone", "inbox"}, {"inbox", "inbox"}}) {
        shell->currentDirectory = folder;
        shell->hasLoadedGraphItems = false;
        shell->reloadItems(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->hasLoadedGraphItems; }, kWait)) << folder;
        EXPECT_EQ(shell->currentDirectory(), expected) << folder;
    }
}

// A page turned in this run outlives a reload of the item list that read the store before the turn was
// written: the tile, the reopened document and the quit's flush keep the newer page.
TEST_F(DocumentsFacetTest, AnItemListReloadKeepsAPageTurnedInThisRun) {
    const auto book = importFile("book.pdf", "%PDF-1.4 not really a document");
    const auto other = importFile("other.pdf", "%PDF-1.4 another one");
    store->saveDocumentReadingProgress(book.id, book.contentVersion, 3, 10);
    store->saveDocumentReadingProgress(other.id, other.contentVersion, 5, 10);
    auto shell = makeShell();
    shell->reloadItems(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->startupSessionResolved(); }, kWait));
    ASSERT_EQ(shell->readingProgress().at(book.id).pageIndex, 3);
    shell->openItem(book);
    ASSERT_TRUE(opened(*shell, book.id));

    shell->updateReadingProgress(book.id, 7, 10);  // written after the short pause
    shell->hasLoadedGraphItems = false;
    shell->reloadItems(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->hasLoadedGraphItems; }, kWait));
    EXPECT_EQ(shell->readingProgress().at(book.id), (DocumentReadingProgress{book.contentVersion, 7, 10}));
    EXPECT_EQ(shell->readingProgress().at(other.id), (DocumentReadingProgress{other.contentVersion, 5, 10}));
    EXPECT_EQ(shell->savedReadingPage(book.id, 10), 7);

    clock.advance(200ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->fetchDocumentReadingProgressList().at(book.id).pageIndex == 7; },
                                kWait));
    bool flushed = false;
    shell->flushReadingProgress([&] { flushed = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return flushed; }, kWait));
    EXPECT_EQ(store->fetchDocumentReadingProgressList().at(book.id).pageIndex, 7);
}

// What the PDF reading page reports of the shown PDF: its page count once the document is open, then the pages
// it settles on; both become reading progress in the store after the short pause, not only at the quit.
TEST_F(DocumentsFacetTest, APDFsPageCountAndSettledPagesAreSavedAsReadingProgress) {
    const auto pdf = importFile("book.pdf", "%PDF-1.4 not really a document");
    const auto other = importFile("other.pdf", "%PDF-1.4 another one");
    auto shell = makeShell();
    shell->openItem(pdf);
    ASSERT_TRUE(opened(*shell, pdf.id));
    // Counts below one and reports for another file change nothing.
    shell->setDetailPDFPageCount(pdf.id, 0);
    shell->setDetailPDFPageCount(other.id, 3);
    EXPECT_FALSE(shell->detailPDFPageCount());
    EXPECT_FALSE(shell->readingProgress().count(pdf.id));
    // The count with no page turned yet records the page shown.
    shell->setDetailPDFPageCount(pdf.id, 8);
    EXPECT_EQ(shell->detailPDFPageCount(), 8);
    ASSERT_TRUE(shell->readingProgress().count(pdf.id));
    EXPECT_EQ(shell->readingProgress().at(pdf.id).pageIndex, 0);
    EXPECT_EQ(shell->readingProgress().at(pdf.id).pageCount, 8);
    // A settled page is written once the pause has passed.
    shell->commitDetailPDFPageIndex(pdf.id, 5);
    EXPECT_EQ(shell->readingProgress().at(pdf.id).pageIndex, 5);
    clock.advance(shell->readingProgressSaveDelay);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto stored = store->fetchDocumentReadingProgressList();
            return stored.count(pdf.id) && stored.at(pdf.id).pageIndex == 5;
        },
        kWait));
    EXPECT_EQ(store->fetchDocumentReadingProgressList().at(pdf.id).pageCount, 8);
}

TEST_F(DocumentsFacetTest, APageSettledWhileNoVaultWasOpenIsStillSavedOnceTheVaultIsBack) {
    const auto pdf = importFile("away.pdf", "%PDF-1.4 not really a document");
    auto shell = makeShell();
    shell->openItem(pdf);
    ASSERT_TRUE(opened(*shell, pdf.id));
    // Without a vault the page cannot be written, so it must not count as written.
    shell->store = nullptr;
    shell->setDetailPDFPageIndex(pdf.id, 4, true);
    EXPECT_EQ(shell->detailPDFPageIndex(), 4);
    shell->store = store;
    shell->setDetailPDFPageIndex(pdf.id, 4, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->fetchPDFReadingPosition(pdf.id) == std::optional<int>(4); }, kWait));
    // A later page follows it.
    shell->setDetailPDFPageIndex(pdf.id, 2, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->fetchPDFReadingPosition(pdf.id) == std::optional<int>(2); }, kWait));
}

TEST_F(DocumentsFacetTest, AResidentPDFComesBackAtThePageAndScaleItWasLeftAt) {
    const auto pdf = importFile("kept.pdf", "%PDF-1.4 not really a document");
    const auto text = importFile("between.txt", "between");
    auto shell = makeShell();
    shell->openItem(pdf);
    ASSERT_TRUE(opened(*shell, pdf.id));
    // The tab keeps its detail once the inspector has published.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->pendingInspectorItemID(); }, kWait));
    shell->setDetailPDFPageCount(pdf.id, 9);
    shell->setDetailPDFPageIndex(pdf.id, 6, false);
    shell->detailPDFScaleFactor = 1.75;
    shell->openItem(text);
    ASSERT_TRUE(opened(*shell, text.id));
    EXPECT_FALSE(shell->detailPDFPageIndex());
    {
        StoreHold hold(*store);
        shell->selectDocumentTab(pdf.id);
        ASSERT_TRUE(shell->activeItem());
        EXPECT_EQ(shell->activeItem()->id, pdf.id);
        EXPECT_FALSE(shell->isOpeningDetailItem());
        EXPECT_EQ(shell->detailPDFPageIndex(), 6);
        EXPECT_EQ(shell->lastPersistedPDFPageIndex, 6);
        EXPECT_EQ(shell->detailPDFScaleFactor(), 1.75);
        EXPECT_EQ(shell->noteText(), "");
        EXPECT_EQ(shell->detailFileURL(), store->itemFileURL(pdf.id));
    }
}

// A tab click brings the kept detail back at once only when nothing holds the shown document: unsaved note
// changes, a note save under way, a document that refuses to be left, or a kept entry that cannot restore its
// detail send the click through the full open instead. A click on the tab already shown does nothing.
TEST_F(DocumentsFacetTest, ATabClickTakesTheResidentPathOnlyWhenNothingHoldsTheShownDocument) {
    const auto kept = importFile("kept.txt", "kept");
    const auto shown = importFile("shown.txt", "shown");
    enum class Hold { nothing, unsavedChanges, saving, refusingDocument, noRestore, fileChanged };
    struct Case {
        const char* name;
        Hold hold;
        bool resident;
    };
    const Case cases[] = {
        {"nothing holds it", Hold::nothing, true},
        {"unsaved note changes", Hold::unsavedChanges, false},
        {"a note save under way", Hold::saving, false},
        {"the shown document refuses", Hold::refusingDocument, false},
        {"no way to restore the kept detail", Hold::noRestore, false},
        {"the tab's file changed on disk", Hold::fileChanged, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto shell = makeShell();
        shell->openItem(kept);
        ASSERT_TRUE(opened(*shell, kept.id));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->pendingInspectorItemID(); }, kWait));
        shell->openItem(shown);
        ASSERT_TRUE(opened(*shell, shown.id));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->pendingInspectorItemID(); }, kWait));
        const auto resources = shell->documentResources.find(kept.id);
        ASSERT_NE(resources, shell->documentResources.end());
        ASSERT_TRUE(resources->second->restoreDetail);
        int restores = 0;
        resources->second->restoreDetail = [&restores, restore = resources->second->restoreDetail] {
            ++restores;
            restore();
        };
        int asked = 0;
        switch (c.hold) {
        case Hold::nothing: break;
        case Hold::unsavedChanges: shell->noteHasUnsavedChanges = true; break;
        case Hold::saving: shell->noteIsSaving = true; break;
        case Hold::refusingDocument:
            shell->prepareDocumentForNavigation = [&asked] {
                ++asked;
                return false;
            };
            break;
        case Hold::noRestore: resources->second->restoreDetail = nullptr; break;
        case Hold::fileChanged: {
            std::ofstream(resources->second->url, std::ios::app) << " and more";
            break;
        }
        }
        {
            StoreHold hold(*store);
            shell->selectDocumentTab(kept.id);
            EXPECT_EQ(restores, c.resident ? 1 : 0);
            ASSERT_TRUE(shell->activeItem());
            EXPECT_EQ(shell->activeItem()->id == kept.id && !shell->isOpeningDetailItem(), c.resident);
            if (c.hold == Hold::refusingDocument) EXPECT_GE(asked, 1);
            shell->noteHasUnsavedChanges = false;
            shell->noteIsSaving = false;
            shell->prepareDocumentForNavigation = nullptr;
        }
        QTest::qWaitFor([&] { return !shell->isOpeningDetailItem(); }, kWait);
    }

    // The tab already shown, with no open under way: nothing is logged, recorded or published.
    auto shell = makeShell();
    shell->openItem(shown);
    ASSERT_TRUE(opened(*shell, shown.id));
    shell->documentSwitchTiming = std::nullopt;
    const auto history = shell->navigationHistory;
    const auto request = shell->detailOpenRequestID;
    const auto tabs = shell->documentTabs();
    int published = 0;
    QObject::connect(shell.get(), &AppShellState::detailOpenEnded, shell.get(), [&] { ++published; });
    shell->selectDocumentTab(shown.id);
    EXPECT_FALSE(shell->documentSwitchTiming.has_value());
    EXPECT_EQ(shell->navigationHistory, history);
    EXPECT_EQ(shell->detailOpenRequestID, request);
    EXPECT_EQ(shell->documentTabs(), tabs);
    EXPECT_EQ(published, 0);
    // An id that is not an open tab is not opened.
    shell->selectDocumentTab(kept.id);
    EXPECT_FALSE(shell->documentSwitchTiming.has_value());
    EXPECT_FALSE(shell->isOpeningDetailItem());
    EXPECT_EQ(shell->detailOpenRequestID, request);
}

// A PDF opens at what the vault remembers of it: a stored zoom within 0.25…5 (a kept scale of its reading
// position wins over it), the sidebar width clamped to 150…360, and the stored page when no position is kept.
TEST_F(DocumentsFacetTest, APDFOpensAtItsStoredZoomSidebarWidthAndPage) {
    struct Case {
        const char* name;
        std::optional<double> storedZoom;
        std::optional<double> keptScale;
        double storedWidth;
        std::optional<int> storedPage;
        std::optional<double> scale;
        double width;
        int page;
    };
    const std::vector<Case> cases{
        {"zoom below the range", 0.2, std::nullopt, 220, std::nullopt, std::nullopt, 220, 0},
        {"zoom above the range", 6, std::nullopt, 220, std::nullopt, std::nullopt, 220, 0},
        {"smallest zoom", 0.25, std::nullopt, 220, std::nullopt, 0.25, 220, 0},
        {"largest zoom", 5, std::nullopt, 220, std::nullopt, 5, 220, 0},
        {"kept scale over stored zoom", 2, 1.5, 220, std::nullopt, 1.5, 220, 0},
        {"narrow sidebar", std::nullopt, std::nullopt, 100, std::nullopt, std::nullopt, 150, 0},
        {"wide sidebar", std::nullopt, std::nullopt, 500, std::nullopt, std::nullopt, 360, 0},
        {"stored page", std::nullopt, std::nullopt, 220, 7, std::nullopt, 220, 7},
    };
    int index = 0;
    for (const Case& c : cases) {
        const auto pdf = importFile("stored-" + std::to_string(index++) + ".pdf", "%PDF-1.4 not really a document");
        if (c.storedZoom) store->setLocalPreference("pdf_zoom_" + pdf.id, *c.storedZoom);
        store->setLocalPreference("pdf_reader_sidebar_width", c.storedWidth);
        if (c.storedPage) store->savePDFReadingPosition(pdf.id, *c.storedPage);
        auto shell = makeShell();
        if (c.keptScale) {
            DocumentReadingPosition kept;
            kept.pdfScale = c.keptScale;
            shell->documentPositions[pdf.id] = kept;
        }
        shell->openItem(pdf);
        ASSERT_TRUE(opened(*shell, pdf.id)) << c.name;
        EXPECT_EQ(shell->detailPDFScaleFactor(), c.scale) << c.name;
        EXPECT_EQ(shell->pdfReaderSidebarWidth(), c.width) << c.name;
        EXPECT_EQ(shell->detailPDFPageIndex(), std::optional<int>(c.page)) << c.name;
    }
}

TEST_F(DocumentsFacetTest, OpeningAResidentFileAgainReadsItAndShowsTheAskedPageAndList) {
    const auto pdf = importFile("kept.pdf", "%PDF-1.4 not really a document");
    const auto text = importFile("between.txt", "between");
    auto shell = makeShell();
    shell->openItem(pdf);
    ASSERT_TRUE(opened(*shell, pdf.id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->pendingInspectorItemID(); }, kWait));
    shell->setDetailPDFPageCount(pdf.id, 9);
    shell->setDetailPDFPageIndex(pdf.id, 6, false);
    shell->openItem(text);
    ASSERT_TRUE(opened(*shell, text.id));
    ASSERT_TRUE(shell->residentDocumentIDs().count(pdf.id));
    const std::vector<std::string> list{text.id, pdf.id};
    {
        // A search hit on page 3: the file is read again rather than republished from its tab.
        StoreHold hold(*store);
        shell->openItem(pdf, 3, list, true, {});
        for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
        ASSERT_TRUE(shell->activeItem());
        EXPECT_EQ(shell->activeItem()->id, text.id);
        EXPECT_TRUE(shell->isOpeningDetailItem());
    }
    ASSERT_TRUE(opened(*shell, pdf.id));
    EXPECT_EQ(shell->detailPDFPageIndex(), 3);
    EXPECT_EQ(shell->detailNavigationIDs(), list);
}

TEST_F(DocumentsFacetTest, AnImageOfAnyImageKindGetsItsZoomBack) {
    // An SVG is an image to the media kinds though not among the common raster types.
    const auto picture = importFile("drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>");
    const auto text = importFile("between.txt", "between");
    auto shell = makeShell();
    shell->openItem(picture);
    ASSERT_TRUE(opened(*shell, picture.id));
    shell->previewImageZoom = 2.5;
    shell->openItem(text);
    ASSERT_TRUE(opened(*shell, text.id));
    shell->openItem(picture);
    ASSERT_TRUE(opened(*shell, picture.id));
    EXPECT_EQ(shell->previewImageZoom(), 2.5);
}

TEST_F(DocumentsFacetTest, ShowingTheSearchPageAgainKeepsThePageTheSearchStartedFrom) {
    auto shell = makeShell();
    shell->showPage(AppPageID::files);
    // A search submitted on the Links page remembered that page; its tab is then clicked on the Files page.
    shell->isSearchTabOpen = true;
    shell->pageBeforeSearch = AppPageID::links;
    shell->showPage(AppPageID::search);
    EXPECT_EQ(shell->pageBeforeSearch, AppPageID::links);
    shell->showPage(AppPageID::trash);
    shell->goBack();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isRestoringNavigation; }, kWait));
    EXPECT_EQ(shell->selectedPage(), AppPageID::search);
    EXPECT_EQ(shell->pageBeforeSearch, AppPageID::links);
    shell->closeSearchTab();
    EXPECT_EQ(shell->selectedPage(), AppPageID::links);
}

// The close command on the search page with no document tab closes the search tab, whatever detail state is
// left over on the shell.
TEST_F(DocumentsFacetTest, TheCloseCommandOnTheSearchPageWithoutATabClosesTheSearchTab) {
    const auto a = importFile("a.txt", "alpha");
    struct Case {
        const char* what;
        bool itemLeftOver;
    };
    for (const Case& c : {Case{"nothing shown", false}, Case{"an item without a tab", true}}) {
        SCOPED_TRACE(c.what);
        auto shell = makeShell();
        shell->showPage(AppPageID::files);
        shell->isSearchTabOpen = true;
        shell->pageBeforeSearch = AppPageID::files;
        shell->showPage(AppPageID::search);
        if (c.itemLeftOver) shell->activeItem = a;
        ASSERT_FALSE(shell->documentTabs().activeItemID);
        ASSERT_TRUE(shell->canCloseActiveTab());
        shell->closeActiveTab();
        EXPECT_FALSE(shell->isSearchTabOpen());
        EXPECT_EQ(shell->selectedPage(), AppPageID::files);
    }
}

TEST_F(DocumentsFacetTest, ClosingTheShownNoteTabSavesItAndLeavesNoNoteStateBehind) {
    const auto note = store->createNote("inbox");
    auto shell = makeShell();
    shell->openItem(note);
    ASSERT_TRUE(opened(*shell, note.id));
    shell->editNoteText("written before the close");
    shell->closeDocumentTabs({note.id}, false, std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isClosingDocumentTab(); }, kWait));
    EXPECT_FALSE(shell->activePresentation());
    EXPECT_EQ(store->readNoteText(note.id), "written before the close");
    EXPECT_FALSE(shell->activeNote());
    EXPECT_TRUE(shell->documentTabs().orderedItemIDs.empty());
    EXPECT_EQ(shell->noteText(), "");
    EXPECT_FALSE(shell->noteSavedText);
    EXPECT_FALSE(shell->noteHasUnsavedChanges());
    EXPECT_FALSE(shell->detailFileURL());
}

// A close whose document cannot be left, either at once or when the close checks it again after its wait,
// closes nothing: "无法关闭标签" with the error's text, every tab still open and the document still shown.
TEST_F(DocumentsFacetTest, AClosedTabWhoseDocumentCannotBeLeftStaysOpenWithAnAlert) {
    const auto a = importFile("a.txt", "alpha");
    enum class Fault { hookRefuses, saveRefused, hookRefusesDuringWait, typedDuringWait };
    const std::string conflict =
        L10n::userMessage(VaultStore::StoreError(VaultStore::StoreError::Case::externalModificationConflict));
    const struct {
        const char* what;
        bool note;
        Fault fault;
        std::string message;
    } rows[] = {
        {"the view refuses the leave", false, Fault::hookRefuses, kChangedDuringSave},
        {"the changed note cannot be saved", true, Fault::saveRefused, conflict},
        {"the view refuses once the close has waited", false, Fault::hookRefusesDuringWait, kChangedDuringSave},
        {"typed into the note while the close waited", true, Fault::typedDuringWait, kChangedDuringSave},
    };
    int made = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const VaultItem b = row.note ? store->createNote("inbox") : importFile("b" + std::to_string(++made) + ".txt", "beta");
        auto shell = makeShell();
        for (const auto& item : {a, b}) {
            shell->openItem(item);
            ASSERT_TRUE(opened(*shell, item.id));
        }
        const std::vector<std::string> tabs{a.id, b.id};
        ASSERT_EQ(shell->documentTabs().orderedItemIDs, tabs);
        const auto page = shell->selectedPage();
        if (row.fault == Fault::hookRefuses) shell->prepareDocumentForNavigation = [] { return false; };
        if (row.fault == Fault::saveRefused) {
            shell->editNoteText("typed before the close");
            // Another program writes the note's file meanwhile: the save is refused as a conflict.
            const auto url = store->itemFileURL(b.id);
            { std::ofstream(url, std::ios::trunc) << "theirs"; }
            fs::last_write_time(url, fs::last_write_time(url) + std::chrono::seconds(5));
        }
        // Activating the other tab makes the close wait for its fetch after the leave.
        shell->closeDocumentTabs({b.id}, false, a.id);
        if (row.fault == Fault::hookRefusesDuringWait || row.fault == Fault::typedDuringWait)
            ASSERT_TRUE(shell->isClosingDocumentTab());
        if (row.fault == Fault::hookRefusesDuringWait) shell->prepareDocumentForNavigation = [] { return false; };
        if (row.fault == Fault::typedDuringWait) shell->editNoteText("typed while closing");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isClosingDocumentTab(); }, kWait));
        ASSERT_TRUE(shell->activePresentation());
        EXPECT_EQ(shell->activePresentation()->title, "无法关闭标签");
        EXPECT_EQ(shell->activePresentation()->message, row.message);
        EXPECT_EQ(shell->documentTabs().orderedItemIDs, tabs);
        EXPECT_EQ(shell->documentTabs().activeItemID, b.id);
        ASSERT_TRUE(shell->detailItem());
        EXPECT_EQ(shell->detailItem()->id, b.id);
        EXPECT_EQ(shell->selectedPage(), page);
        if (row.fault == Fault::saveRefused) EXPECT_EQ(store->readNoteText(b.id), "theirs");
        if (row.note) EXPECT_NE(shell->noteText(), "");
    }
}

// While a close waits for the shown note's save, every further close request is ignored; once the save is
// done only the first request's tab has gone.
TEST_F(DocumentsFacetTest, ASecondCloseWhileTheFirstWaitsForTheNoteSaveIsIgnored) {
    const auto a = importFile("a.txt", "alpha");
    const auto c = importFile("c.txt", "gamma");
    const std::vector<std::pair<const char*, std::function<void(AppShellState&, const VaultItem&)>>> seconds = {
        {"the same tab, showing another", [&](AppShellState& shell, const VaultItem& note) {
             shell.closeDocumentTabs({note.id}, false, a.id);
         }},
        {"another tab", [&](AppShellState& shell, const VaultItem&) { shell.closeDocumentTabs({a.id}); }},
        {"the close command", [](AppShellState& shell, const VaultItem&) { shell.closeActiveTab(); }},
        {"the other tabs", [&](AppShellState& shell, const VaultItem&) {
             shell.documentTabRequests->closeOtherDocumentTabs(c.id);
         }},
        {"the tabs to the right", [&](AppShellState& shell, const VaultItem&) {
             shell.documentTabRequests->closeDocumentTabsToRight(a.id);
         }},
    };
    for (const auto& [what, second] : seconds) {
        SCOPED_TRACE(what);
        const auto note = store->createNote("inbox");
        auto shell = makeShell();
        for (const auto& item : {a, c, note}) {
            shell->openItem(item);
            ASSERT_TRUE(opened(*shell, item.id));
        }
        shell->editNoteText(std::string("written before closing, ") + what);
        shell->closeDocumentTabs({note.id}, false, c.id);
        ASSERT_TRUE(shell->noteIsSaving());
        EXPECT_FALSE(shell->canCloseActiveTab());
        second(*shell, note);
        ASSERT_TRUE(opened(*shell, c.id));
        EXPECT_FALSE(shell->activePresentation());
        EXPECT_EQ(store->readNoteText(note.id), std::string("written before closing, ") + what);
        EXPECT_EQ(shell->documentTabs().orderedItemIDs, (std::vector<std::string>{a.id, c.id}));
    }
}

TEST_F(DocumentsFacetTest, FavouriteChangesOnlyAfterTheStoreWrote) {
    const auto a = importFile("a.txt", "alpha");
    auto shell = makeShell();
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    {
        StoreHold hold(*store);
        shell->toggleFavorite(a.id);
        EXPECT_TRUE(shell->favoritePendingItemIDs().count(a.id));
        shell->toggleFavorite(a.id);  // a second request while one runs is ignored
        QCoreApplication::processEvents();
        EXPECT_FALSE(shell->activeItem()->isFavorite);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->favoritePendingItemIDs().empty(); }, kWait));
    EXPECT_TRUE(shell->activeItem()->isFavorite);
    EXPECT_TRUE(store->fetchItem(a.id).isFavorite);
    // A tab in the background keeps the record it was opened with; the list takes the new flag.
    const auto b = importFile("b.txt", "beta");
    shell->openItem(b);
    ASSERT_TRUE(opened(*shell, b.id));
    shell->cancelAndWaitForTasks();
    QCoreApplication::processEvents();
    ASSERT_TRUE(shell->documentTabItems.count(b.id));
    const bool tabFavourite = shell->documentTabItems.at(b.id).isFavorite;
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    shell->cancelAndWaitForTasks();
    QCoreApplication::processEvents();
    publishItems(*shell, *store);
    shell->toggleFavorite(b.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->favoritePendingItemIDs().empty(); }, kWait));
    EXPECT_TRUE(store->fetchItem(b.id).isFavorite);
    const auto listed = std::find_if(shell->items().begin(), shell->items().end(),
                                     [&](const VaultItem& each) { return each.id == b.id; });
    ASSERT_NE(listed, shell->items().end());
    EXPECT_TRUE(listed->isFavorite);
    EXPECT_EQ(shell->documentTabItems.at(b.id).isFavorite, tabFavourite);
}

TEST_F(DocumentsFacetTest, AFailedFavouriteWriteShowsItsToastAndChangesNothing) {
    const auto a = importFile("a.txt", "alpha");
    auto shell = makeShell();
    publishItems(*shell, *store);
    store->moveToTrash({a.managedPath});  // the write finds no live item
    shell->toggleFavorite(a.id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->favoritePendingItemIDs().empty(); }, kWait));
    const auto& toasts = shell->lightNotificationCenter().visibleNotifications();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].kind, LightNotificationKind::error);
    EXPECT_EQ(toasts[0].text, "无法更新收藏，请重试");
    EXPECT_EQ(toasts[0].duration, 6.0);
    ASSERT_EQ(shell->items().size(), 1u);
    EXPECT_FALSE(shell->items()[0].isFavorite);
    EXPECT_FALSE(shell->activePresentation());
}

// A toggle finds its item in the list, else in the shown document; an id that is neither starts nothing.
TEST_F(DocumentsFacetTest, AFavouriteToggleStartsOnlyForAListedOrShownItem) {
    const auto listed = importFile("listed.txt", "listed");
    const auto shown = importFile("shown.txt", "shown");
    const struct {
        const char* what;
        std::string itemID;
        bool starts;
    } rows[] = {{"listed", listed.id, true}, {"shown only", shown.id, true}, {"neither", "no-such-item", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto shell = makeShell();
        shell->items = std::vector<VaultItem>{listed};
        shell->activeItem = shown;
        StoreHold hold(*store);
        shell->toggleFavorite(row.itemID);
        EXPECT_EQ(shell->favoritePendingItemIDs().count(row.itemID), row.starts ? 1u : 0u);
        hold.release();
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->favoritePendingItemIDs().empty(); }, kWait));
        if (row.starts) {
            EXPECT_TRUE(store->fetchItem(row.itemID).isFavorite);
        }
    }
}

// While a trash move runs, or while the detail is loading, the trash button does nothing.
TEST_F(DocumentsFacetTest, TheTrashButtonDoesNothingWhileAMoveRunsOrTheDetailLoads) {
    const auto a = importFile("a.txt", "alpha");
    auto shell = makeShell();
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    int moves = 0;
    std::function<void(std::set<std::string>, std::exception_ptr)> pending;
    shell->moveManagedPathsToTrash = [&](const std::vector<std::string>&, auto done) {
        ++moves;
        pending = done;
    };
    shell->isOpeningDetailItem = true;
    shell->moveDetailItemToTrash();
    EXPECT_FALSE(shell->isMovingDetailToTrash());
    shell->isOpeningDetailItem = false;
    shell->moveDetailItemToTrash();
    ASSERT_TRUE(QTest::qWaitFor([&] { return moves == 1; }, kWait));
    EXPECT_TRUE(shell->isMovingDetailToTrash());
    shell->moveDetailItemToTrash();  // a second click while the first move runs
    QCoreApplication::processEvents();
    EXPECT_EQ(moves, 1);
    pending({}, nullptr);  // nothing was trashed: the flag goes, the document stays
    EXPECT_FALSE(shell->isMovingDetailToTrash());
    EXPECT_EQ(shell->activeItem()->id, a.id);
}

// Going back to a page and switching pages both leave an open note's editing state behind with its detail.
TEST_F(DocumentsFacetTest, LeavingAnOpenNoteForAPageDropsItsEditingState) {
    const struct {
        const char* what;
        std::function<void(AppShellState&)> leave;
    } ways[] = {
        {"back from the detail", [](AppShellState& shell) { shell.navigateBackFromDetail(); }},
        {"page switch", [](AppShellState& shell) { shell.showPage(AppPageID::files); }},
    };
    for (const auto& way : ways) {
        const auto note = store->createNote("inbox");
        auto shell = makeShell();
        shell->openItem(note);
        ASSERT_TRUE(opened(*shell, note.id)) << way.what;
        ASSERT_TRUE(shell->noteSavedText.has_value()) << way.what;
        way.leave(*shell);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->activeNote() && !shell->isOpeningDetailItem(); }, kWait))
            << way.what;
        EXPECT_FALSE(shell->noteSavedText.has_value()) << way.what;
        EXPECT_FALSE(shell->noteHasUnsavedChanges()) << way.what;
        EXPECT_FALSE(shell->detailFileURL()) << way.what;
        EXPECT_FALSE(shell->documentTabs().activeItemID) << way.what;
    }
}

TEST_F(DocumentsFacetTest, MeaningOf256FamilyEmojiSavesAnd257IsRefusedAndEqualFormsAreNoChange) {
    const auto a = importFile("a.txt", "alpha");
    auto shell = makeShell();
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
    std::string meaning;
    for (int n = 0; n < 256; ++n) meaning += family;

    shell->presentMeaningEditor();
    EXPECT_TRUE(shell->isMeaningEditorPresented());
    shell->setMeaningDraft(meaning + family);
    EXPECT_TRUE(shell->isMeaningOverLimit());
    std::optional<bool> refused;
    shell->saveMeaning([&](bool saved) { refused = saved; });
    EXPECT_EQ(refused, false);
    EXPECT_FALSE(shell->activePresentation());

    shell->setMeaningDraft(meaning);
    EXPECT_FALSE(shell->isMeaningOverLimit());
    std::optional<bool> saved;
    shell->saveMeaning([&](bool done) { saved = done; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return saved.has_value(); }, kWait));
    EXPECT_TRUE(*saved);
    EXPECT_EQ(shell->activeItem()->meaning, meaning);
    EXPECT_EQ(store->fetchItem(a.id).meaning, meaning);
    EXPECT_FALSE(shell->meaningHasUnsavedChanges());
    // Another text is a change.
    shell->setMeaningDraft("e\u0301");
    EXPECT_TRUE(shell->meaningHasUnsavedChanges());

    // A canonically equal draft is no change, in either composition; a different accent is one.
    shell->setMeaningDraft("caf\u00E9");
    saved.reset();
    shell->saveMeaning([&](bool done) { saved = done; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return saved.has_value(); }, kWait));
    ASSERT_TRUE(*saved);
    ASSERT_EQ(shell->activeItem()->meaning, "caf\u00E9");
    const std::vector<std::pair<std::string, bool>> drafts{
        {"cafe\u0301", false}, {"caf\u00E9", false}, {"cafe\u0300", true}, {"cafe", true}};
    for (const auto& [draft, changed] : drafts) {
        shell->setMeaningDraft(draft);
        EXPECT_EQ(shell->meaningHasUnsavedChanges(), changed) << draft;
    }
}

// A save returns once the importance scores are current and the processing queue took its wake-up. The
// importance refresh holds the one free worker while its end runs on the main thread, so a wake-up started
// there and not awaited has not reached the queue when the save returns.
TEST_F(DocumentsFacetTest, ASavedMeaningBringsTheImportanceScoresUpToDateAndHasWokenTheQueue) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    auto shell = makeShell();
    // A queue stopped before its start records the wake-up without running a loop over the test vault.
    auto queue = std::make_shared<processing::ItemProcessingQueue>(processing::ItemProcessingQueue::Services{store});
    queue->stop();
    shell->processingQueue = queue;
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    store->addManualLinks(a.id, {b.id});
    ASSERT_NE(store->fetchImportancePendingWork().kind, ImportanceUpdateCoordinator::PendingWork::Kind::none);
    shell->setMeaningDraft("my own words");
    std::optional<bool> saved;
    bool wokenBeforeReturn = false;
    PoolHold hold;
    shell->saveMeaning([&](bool done) {
        saved = done;
        wokenBeforeReturn = queue->hasLoop();
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return saved.has_value(); }, kWait));
    EXPECT_TRUE(*saved);
    EXPECT_TRUE(wokenBeforeReturn);
    EXPECT_EQ(store->fetchImportancePendingWork().kind, ImportanceUpdateCoordinator::PendingWork::Kind::none);
}

// What a save answers and leaves behind, for a note and a file: an unchanged draft writes nothing, an empty
// one clears the meaning, a refused write keeps the editor open with its draft behind an alert, and a document
// left while the write runs gets the meaning in the store only.
TEST_F(DocumentsFacetTest, ASaveAnswersForTheShownDocumentAndAFailedOneKeepsTheEditorOpen) {
    enum class Way { unchanged, emptied, refused, leftDuringTheWrite };
    struct Row {
        const char* what;
        bool note;
        Way way;
        bool answer;
        const char* stored;  // the store's meaning afterwards
    };
    const Row rows[] = {
        {"unchanged file", false, Way::unchanged, true, "kept words"},
        {"emptied note", true, Way::emptied, true, ""},
        {"emptied file", false, Way::emptied, true, ""},
        {"refused file", false, Way::refused, false, "kept words"},
        {"file left during the write", false, Way::leftDuringTheWrite, false, "new words"},
    };
    for (const auto& row : rows) {
        const auto item = row.note ? store->createNote("inbox") : importFile(std::string(row.what) + ".txt", "x");
        store->setMeaning(item.id, "kept words");
        const auto before = store->fetchItem(item.id);
        auto shell = makeShell();
        shell->openItem(item);
        ASSERT_TRUE(opened(*shell, item.id)) << row.what;
        const auto shown = [&] { return row.note ? shell->activeNote() : shell->activeItem(); };
        ASSERT_TRUE(shown()) << row.what;
        shell->presentMeaningEditor();
        EXPECT_EQ(shell->meaningDraft(), "kept words") << row.what;
        if (row.way == Way::emptied) shell->setMeaningDraft("");
        if (row.way == Way::refused || row.way == Way::leftDuringTheWrite) shell->setMeaningDraft("new words");
        if (row.way == Way::refused)
            store->database().write([](sqlite::Connection& c) {
                c.execute("CREATE TRIGGER meaning_refused BEFORE UPDATE ON items"
                          " BEGIN SELECT RAISE(ABORT, 'the disk is busy'); END");
            });
        const auto listedBefore = shell->items();
        std::optional<bool> saved;
        if (row.way == Way::leftDuringTheWrite) {
            StoreHold hold(*store);
            shell->saveMeaning([&](bool done) { saved = done; });
            shell->closeItemDetail();
        } else {
            shell->saveMeaning([&](bool done) { saved = done; });
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return saved.has_value(); }, kWait)) << row.what;
        EXPECT_EQ(*saved, row.answer) << row.what;
        const auto after = store->fetchItem(item.id);
        EXPECT_EQ(after.meaning, row.stored) << row.what;
        const auto alert = shell->activePresentation();
        switch (row.way) {
        case Way::unchanged:
            EXPECT_EQ(after.meaningUpdatedAt, before.meaningUpdatedAt) << row.what;
            EXPECT_FALSE(alert) << row.what;
            break;
        case Way::emptied:
            EXPECT_EQ(shown()->meaning, "") << row.what;
            EXPECT_FALSE(shell->meaningHasUnsavedChanges()) << row.what;
            EXPECT_FALSE(alert) << row.what;
            break;
        case Way::refused:
            ASSERT_TRUE(alert) << row.what;
            EXPECT_EQ(alert->title, "无法保存我的定义");
            EXPECT_FALSE(alert->message.empty());
            EXPECT_TRUE(shell->isMeaningEditorPresented()) << row.what;
            EXPECT_EQ(shell->meaningDraft(), "new words") << row.what;
            EXPECT_TRUE(shell->meaningHasUnsavedChanges()) << row.what;
            EXPECT_EQ(shown()->meaning, "kept words") << row.what;
            EXPECT_FALSE(shell->isSavingMeaning()) << row.what;
            store->database().write([](sqlite::Connection& c) { c.execute("DROP TRIGGER meaning_refused"); });
            break;
        case Way::leftDuringTheWrite:
            EXPECT_FALSE(shell->activeNote()) << row.what;
            EXPECT_FALSE(shell->activeItem()) << row.what;
            EXPECT_EQ(shell->items(), listedBefore) << row.what;
            EXPECT_FALSE(alert) << row.what;
            break;
        }
        // Discarding brings back what the shown document holds and leaves the draft clean.
        if (shown()) {
            shell->setMeaningDraft("thrown away");
            ASSERT_TRUE(shell->meaningHasUnsavedChanges());
            shell->discardMeaningDraft();
            EXPECT_FALSE(shell->isMeaningEditorPresented()) << row.what;
            EXPECT_EQ(shell->meaningDraft(), shown()->meaning) << row.what;
            EXPECT_EQ(shell->meaningDraft(), row.stored) << row.what;
            EXPECT_FALSE(shell->meaningHasUnsavedChanges()) << row.what;
        }
    }
}

// A picture or a video whose visual description cannot be read shows that it is hidden for now, while the
// batch's other reads still publish.
TEST_F(DocumentsFacetTest, AnUnreadableVisualDescriptionIsHiddenWhileTheRestOfTheInspectorShows) {
    store->createTag("Reports");
    const auto tag = store->fetchTagsWithUsage().front();
    std::vector<VaultItem> files;
    for (const char* name : {"photo.png", "clip.mp4"}) {
        files.push_back(importFile(name, std::string("not really ") + name));
        store->updateTagAssignments({files.back().id}, {tag.id}, {});
    }
    store->database().write([](sqlite::Connection& c) { c.execute("DROP TABLE visual_descriptions"); });
    for (const auto& file : files) {
        auto shell = makeShell();
        std::vector<std::string> published;
        QObject listener;
        QObject::connect(shell.get(), &AppShellState::inspectorDataPublished, &listener,
                         [&](const QString& id) { published.push_back(id.toStdString()); });
        shell->openItem(file);
        ASSERT_TRUE(opened(*shell, file.id)) << file.name;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !published.empty(); }, kWait)) << file.name;
        EXPECT_EQ(shell->detailVisualDescription().message, "暂时无法核对文件，视觉描述已隐藏") << file.name;
        EXPECT_EQ(shell->detailVisualDescription().phase, VisualDescriptionPhase::unavailable) << file.name;
        EXPECT_FALSE(shell->detailVisualDescription().text) << file.name;
        ASSERT_EQ(shell->detailTags().size(), 1u) << file.name;
        EXPECT_EQ(shell->detailTags()[0].name, "Reports");
    }
}

// Leaving the detail stops reading aloud unless the caller keeps the speech going.
TEST_F(DocumentsFacetTest, ClosingTheDetailStopsReadingAloudUnlessAskedToKeepIt) {
    const auto a = importFile("a.txt", "alpha");
    for (const bool keepsSpeech : {false, true}) {
        auto shell = makeShell();
        bool reading = true;
        int stops = 0;
        shell->isReadingAloudActive = [&] { return reading; };
        shell->stopReadingAloud = [&] {
            ++stops;
            reading = false;
        };
        shell->openItem(a);
        ASSERT_TRUE(opened(*shell, a.id));
        shell->closeItemDetail(keepsSpeech);
        EXPECT_EQ(stops, keepsSpeech ? 0 : 1) << keepsSpeech;
        EXPECT_EQ(reading, keepsSpeech) << keepsSpeech;
        EXPECT_FALSE(shell->activeItem()) << keepsSpeech;
    }
}

TEST_F(DocumentsFacetTest, TheInspectorBatchPublishesForTheCurrentOpenOnly) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    store->createTag("Reports");
    const auto tags = store->fetchTagsWithUsage();
    ASSERT_EQ(tags.size(), 1u);
    store->updateTagAssignments({a.id}, {tags[0].id}, {});
    store->addManualLinks(a.id, {b.id});
    auto shell = makeShell();
    std::vector<std::string> published;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(shell.get(), &AppShellState::inspectorDataPublished,
                     &listener, [&](const QString& id) { published.push_back(id.toStdString()); });
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !published.empty(); }, kWait));
    EXPECT_FALSE(shell->pendingInspectorItemID());
    ASSERT_EQ(shell->detailTags().size(), 1u);
    EXPECT_EQ(shell->detailTags()[0].name, "Reports");
    ASSERT_EQ(shell->detailCustomLinks().size(), 1u);
    EXPECT_EQ(shell->detailCustomLinks()[0].otherItemID, b.id);
    // A text file is not visually described: an idle state without a message.
    EXPECT_EQ(shell->detailVisualDescription().phase, VisualDescriptionPhase::idle);
    EXPECT_EQ(shell->detailVisualDescription().message, "");
    EXPECT_FALSE(shell->detailImportance());

    // A batch publishes only for the open that is still waiting for it and the item still shown.
    published.clear();
    shell->detailTags = {};
    shell->pendingInspectorRequestID = "current";
    shell->loadInspectorData(b, "current");     // another item than the one shown
    shell->loadInspectorData(a, "overtaken");   // an older open
    shell->cancelAndWaitForTasks();             // both batches have posted their results
    QCoreApplication::processEvents();
    EXPECT_TRUE(published.empty());
    EXPECT_TRUE(shell->detailTags().empty());
    EXPECT_EQ(shell->pendingInspectorRequestID, "current");
    shell->loadInspectorData(a, "current");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !published.empty(); }, kWait));
    EXPECT_EQ(shell->detailTags().size(), 1u);
    EXPECT_FALSE(shell->pendingInspectorRequestID);

    // Closing the detail resets the inspector state. The session save is asked for and the open ended before
    // the shown item goes.
    std::optional<bool> shownWhenOpenEnded;
    std::optional<int> saveRequestsWhenItemWent;
    const int saveRequestsBefore = shell->documentSessionRevision;
    QObject closing;
    QObject::connect(shell.get(), &AppShellState::published, &closing, [&](const QString& name) {
        if (name == "isOpeningDetailItem" && !shownWhenOpenEnded) shownWhenOpenEnded = shell->activeItem().has_value();
        if (name == "activeItem" && !saveRequestsWhenItemWent)
            saveRequestsWhenItemWent = shell->documentSessionRevision - saveRequestsBefore;
    });
    shell->closeItemDetail();
    EXPECT_EQ(shownWhenOpenEnded, true);
    EXPECT_EQ(saveRequestsWhenItemWent, shell->documentSessionRevision - saveRequestsBefore);  // none after it
    EXPECT_TRUE(shell->detailTags().empty());
    EXPECT_TRUE(shell->detailCustomLinks().empty());
    EXPECT_EQ(shell->detailVisualDescription().message, "暂无视觉描述");
    EXPECT_FALSE(shell->documentTabs().activeItemID);
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, std::vector<std::string>{a.id});
}

TEST_F(DocumentsFacetTest, LinkedFilesBackStackAndTrashReturnToTheEarlierFileAtItsPage) {
    const auto pdf = importFile("book.pdf", "%PDF-1.4 not really a document");
    const auto linked = importFile("linked.txt", "linked file");
    const auto third = importFile("third.txt", "third file");
    store->addManualLinks(pdf.id, {linked.id});
    store->addManualLinks(linked.id, {third.id});
    auto shell = makeShell();
    publishItems(*shell, *store);
    // What the library facet does when it moves paths to the trash.
    shell->moveManagedPathsToTrash = [&](const std::vector<std::string>& paths, auto done) {
        const auto result = store->moveToTrash(paths);
        for (const auto& id : result.itemIDs) shell->discardDocumentTabState(id);
        publishItems(*shell, *store);
        done(std::set<std::string>(result.itemIDs.begin(), result.itemIDs.end()), nullptr);
    };
    // The linked file lists both its neighbours, newest link first; two links made within one millisecond
    // list in either order, so a step follows the link to the file it names.
    const auto followLink = [&](const VaultItem& from, const VaultItem& to) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->pendingInspectorItemID() && !shell->detailCustomLinks().empty(); }, kWait))
            << from.name;
        const auto links = shell->detailCustomLinks();
        const auto link = std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.otherItemID == to.id; });
        ASSERT_NE(link, links.end()) << from.name;
        shell->openLinkedFile(link->link);
        ASSERT_TRUE(opened(*shell, to.id)) << to.name;
    };
    shell->openItem(pdf, 3);
    ASSERT_TRUE(opened(*shell, pdf.id));
    EXPECT_EQ(shell->detailPDFPageIndex(), 3);
    followLink(pdf, linked);
    ASSERT_EQ(shell->detailBackStack().size(), 1u);
    EXPECT_EQ(shell->detailBackStack()[0], (DetailHistoryEntry{pdf.id, pdf.name, {}, 3}));

    // Back through the stack: the PDF at its page, the stack empty, the history at the PDF's entry.
    shell->navigateBackFromDetail();
    ASSERT_TRUE(opened(*shell, pdf.id));
    EXPECT_EQ(shell->detailPDFPageIndex(), 3);
    EXPECT_TRUE(shell->detailBackStack().empty());
    EXPECT_EQ(shell->navigationHistory[static_cast<std::size_t>(shell->navigationHistoryIndex)],
              NavigationDestination::forDetail(pdf.id));

    // Follow two links, then trash the second: the window returns to the linked file, the stack keeps the PDF.
    followLink(pdf, linked);
    followLink(linked, third);
    ASSERT_EQ(shell->detailBackStack().size(), 2u);
    shell->moveDetailItemToTrash();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isMovingDetailToTrash(); }, kWait));
    ASSERT_TRUE(opened(*shell, linked.id));
    ASSERT_EQ(shell->detailBackStack().size(), 1u);
    EXPECT_EQ(shell->detailBackStack()[0].itemID, pdf.id);
    EXPECT_FALSE(shell->activePresentation());
    // Trash the linked file as well: the PDF comes back at page 3.
    shell->moveDetailItemToTrash();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isMovingDetailToTrash(); }, kWait));
    ASSERT_TRUE(opened(*shell, pdf.id));
    EXPECT_EQ(shell->detailPDFPageIndex(), 3);
    EXPECT_TRUE(shell->detailBackStack().empty());
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, std::vector<std::string>{pdf.id});
    // With nothing before it, trashing the PDF returns to the page the detail came from; the PDF being read
    // aloud, its reading ends with it.
    bool reading = true;
    int stops = 0;
    shell->isReadingAloudActive = [&] { return reading; };
    shell->stopReadingAloud = [&] {
        ++stops;
        reading = false;
    };
    shell->moveDetailItemToTrash();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isMovingDetailToTrash() && !shell->isOpeningDetailItem(); }, kWait));
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(shell->activeItem());
    EXPECT_EQ(shell->selectedPage(), AppPageID::links);
    EXPECT_TRUE(shell->documentTabs().orderedItemIDs.empty());
}

// After a trash move the window goes to the newest earlier document that still exists; without one, to the
// page and folder the detail was entered from, or to "inbox" when that folder is gone.
TEST_F(DocumentsFacetTest, TrashingSkipsGoneEarlierDocumentsAndFallsBackToTheFolderItCameFrom) {
    const auto older = importFile("older.txt", "older");
    const auto newer = importFile("newer.txt", "newer");
    const struct {
        const char* what;
        bool backStack;
        bool folderKept;
        std::optional<std::string> reopened;
        std::string directory;
    } rows[] = {
        {"the newest earlier document is gone", true, true, older.id, "inbox/sub"},
        {"from a Files subfolder", false, true, std::nullopt, "inbox/sub"},
        {"from a Files subfolder that is gone", false, false, std::nullopt, "inbox"},
    };
    int shownCount = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto shown = importFile("shown-" + std::to_string(++shownCount) + ".txt", "shown");
        auto shell = makeShell();
        publishItems(*shell, *store);
        shell->moveManagedPathsToTrash = [&](const std::vector<std::string>& paths, auto done) {
            const auto result = store->moveToTrash(paths);
            for (const auto& id : result.itemIDs) shell->discardDocumentTabState(id);
            publishItems(*shell, *store);
            done(std::set<std::string>(result.itemIDs.begin(), result.itemIDs.end()), nullptr);
        };
        shell->openItem(shown);
        ASSERT_TRUE(opened(*shell, shown.id));
        if (row.backStack) {
            shell->detailBackStack = std::vector<DetailHistoryEntry>{{older.id, older.name, {}, std::nullopt},
                                                                     {newer.id, newer.name, {}, std::nullopt}};
            store->moveToTrash({newer.managedPath});  // deleted meanwhile
        } else {
            shell->detailBackStack = std::vector<DetailHistoryEntry>{};
        }
        shell->detailOrigin = DetailOrigin{AppPageID::files, "inbox/sub"};
        shell->directoryPaths = row.folderKept ? std::vector<std::string>{"inbox", "inbox/sub"} : std::vector<std::string>{"inbox"};
        shell->moveDetailItemToTrash();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isMovingDetailToTrash() && !shell->isOpeningDetailItem(); }, kWait));
        EXPECT_FALSE(shell->activePresentation());
        EXPECT_EQ(shell->currentDirectory(), row.directory);
        if (row.reopened) {
            ASSERT_TRUE(opened(*shell, *row.reopened));
            EXPECT_TRUE(shell->detailBackStack().empty());
        } else {
            EXPECT_FALSE(shell->activeItem());
            EXPECT_EQ(shell->selectedPage(), AppPageID::files);
        }
    }
}

// Back from a detail with nothing before it goes to the page and folder the detail was entered from, or to
// "inbox" when that folder is gone; a changed note is saved first (the page comes only after the save), and a
// save the store refuses keeps the note on screen with "无法返回页面".
TEST_F(DocumentsFacetTest, BackWithNothingBeforeReturnsToTheOriginPageAfterSavingAChangedNote) {
    enum class Shown { file, changedNote, refusedNote };
    const struct {
        const char* what;
        Shown shown;
        bool folderKept;
        std::string directory;  // the Files page's folder afterwards ("" when the detail stays)
    } rows[] = {
        {"a file, its folder listed", Shown::file, true, "inbox/sub"},
        {"a file, its folder gone", Shown::file, false, "inbox"},
        {"a changed note, its folder gone", Shown::changedNote, false, "inbox"},
        {"a changed note the store refuses to save", Shown::refusedNote, true, ""},
    };
    int made = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const VaultItem item = row.shown == Shown::file ? importFile("shown-" + std::to_string(++made) + ".txt", "shown")
                                                        : store->createNote("inbox");
        auto shell = makeShell();
        publishItems(*shell, *store);
        shell->openItem(item);
        ASSERT_TRUE(opened(*shell, item.id));
        shell->detailOrigin = DetailOrigin{AppPageID::files, "inbox/sub"};
        shell->directoryPaths =
            row.folderKept ? std::vector<std::string>{"inbox", "inbox/sub"} : std::vector<std::string>{"inbox"};
        ASSERT_TRUE(shell->detailBackStack().empty());
        if (row.shown != Shown::file) shell->editNoteText("typed before going back");
        if (row.shown == Shown::refusedNote) {
            // Another program writes the note's file meanwhile: the save is refused as a conflict.
            const auto url = store->itemFileURL(item.id);
            {
                std::ofstream out(url, std::ios::trunc);
                out << "theirs";
            }
            fs::last_write_time(url, fs::last_write_time(url) + std::chrono::seconds(5));
        }
        shell->navigateBackFromDetail();
        // Nothing to save: the page comes at once; a changed note waits for its save.
        EXPECT_EQ(shell->isOpeningDetailItem(), row.shown != Shown::file);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isOpeningDetailItem(); }, kWait));
        if (row.shown == Shown::refusedNote) {
            ASSERT_TRUE(shell->activePresentation());
            EXPECT_EQ(shell->activePresentation()->title, "无法返回页面");
            EXPECT_EQ(shell->activePresentation()->message,
                      L10n::userMessage(VaultStore::StoreError(VaultStore::StoreError::Case::externalModificationConflict)));
            ASSERT_TRUE(shell->activeNote());
            EXPECT_EQ(shell->activeNote()->id, item.id);
            EXPECT_EQ(shell->noteText(), "typed before going back");
            EXPECT_EQ(store->readNoteText(item.id), "theirs");
            EXPECT_EQ(shell->selectedPage(), AppPageID::links);
            continue;
        }
        EXPECT_FALSE(shell->activePresentation());
        EXPECT_FALSE(shell->activeItem());
        EXPECT_FALSE(shell->activeNote());
        EXPECT_FALSE(shell->detailOrigin);
        EXPECT_EQ(shell->selectedPage(), AppPageID::files);
        EXPECT_EQ(shell->currentDirectory(), row.directory);
        EXPECT_EQ(shell->navigationHistory[static_cast<std::size_t>(shell->navigationHistoryIndex)],
                  NavigationDestination::forFiles(row.directory));
        if (row.shown == Shown::changedNote) EXPECT_EQ(store->readNoteText(item.id), "typed before going back");
    }
}

// Links followed A → B → C: back returns to B, then to A, each with the list order it was opened with, and a
// third back returns to the Files folder A was first opened from.
TEST_F(DocumentsFacetTest, BackThroughTwoFollowedLinksEndsOnThePageTheFirstFileCameFrom) {
    const auto a = importFile("a.txt", "first");
    const auto b = importFile("b.txt", "second");
    const auto c = importFile("c.txt", "third");
    const auto other = importFile("other.txt", "beside the first");
    store->addManualLinks(a.id, {b.id});
    store->addManualLinks(b.id, {c.id});
    auto shell = makeShell();
    publishItems(*shell, *store);
    shell->directoryPaths = std::vector<std::string>{"inbox", "inbox/sub"};
    shell->currentDirectory = std::string("inbox/sub");
    shell->selectedPage = AppPageID::files;
    const auto followLink = [&](const VaultItem& to) {
        ASSERT_TRUE(QTest::qWaitFor([&] {
            if (shell->pendingInspectorItemID()) return false;
            const auto links = shell->detailCustomLinks();
            return std::any_of(links.begin(), links.end(), [&](const auto& l) { return l.otherItemID == to.id; });
        }, kWait)) << to.name;
        const auto links = shell->detailCustomLinks();
        const auto link = std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.otherItemID == to.id; });
        shell->openLinkedFile(link->link);
        ASSERT_TRUE(opened(*shell, to.id)) << to.name;
    };
    const std::vector<std::string> order{other.id, a.id};
    shell->openItem(a, std::nullopt, order);
    ASSERT_TRUE(opened(*shell, a.id));
    ASSERT_EQ(shell->detailNavigationIDs(), order);
    // The folder behind the detail changes meanwhile; the origin stays the one A was opened from.
    shell->currentDirectory = std::string("inbox");
    followLink(b);
    followLink(c);
    ASSERT_EQ(shell->detailBackStack().size(), 2u);
    // Back to B: linked from A, it had no list of its own.
    shell->navigateBackFromDetail();
    ASSERT_TRUE(opened(*shell, b.id));
    EXPECT_TRUE(shell->detailNavigationIDs().empty());
    EXPECT_EQ(shell->detailBackStack().size(), 1u);
    // Back to A with its order: the file before it is there again.
    shell->navigateBackFromDetail();
    ASSERT_TRUE(opened(*shell, a.id));
    EXPECT_EQ(shell->detailNavigationIDs(), order);
    ASSERT_TRUE(shell->adjacentItem(-1));
    EXPECT_EQ(shell->adjacentItem(-1)->id, other.id);
    EXPECT_TRUE(shell->detailBackStack().empty());
    // Nothing before A: the Files folder the detail was entered from.
    shell->navigateBackFromDetail();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isOpeningDetailItem(); }, kWait));
    EXPECT_FALSE(shell->activeItem());
    EXPECT_EQ(shell->selectedPage(), AppPageID::files);
    EXPECT_EQ(shell->currentDirectory(), "inbox/sub");
    EXPECT_FALSE(shell->activePresentation());
}

TEST_F(DocumentsFacetTest, TheItemListIsReadAgainOnlyAfterTheUsageRecordAndTheInspectorBatch) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    store->addManualLinks(a.id, {b.id});
    auto shell = makeShell();
    publishItems(*shell, *store);
    std::vector<std::string> events;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
        if (name == "items") events.push_back("items");
    });
    QObject::connect(shell.get(), &AppShellState::inspectorDataPublished,
                     &listener, [&](const QString&) { events.push_back("inspector"); });
    // The store is held from the moment the file is shown, so everything after publication queues behind it.
    std::unique_ptr<StoreHold> hold;
    QObject listener2;  // disconnects the handler before the locals it uses go
    QObject::connect(shell.get(), &AppShellState::detailOpenEnded, &listener2, [&](const QString&, bool published) {
        if (published && !hold) hold = std::make_unique<StoreHold>(*store);
    });
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    ASSERT_TRUE(hold);
    QTest::qWait(100);
    EXPECT_TRUE(events.empty());
    hold->release();
    // The open's count lands in the list, then the inspector values, and only then the list read again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() >= 3; }, kWait));
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
              (std::vector<std::string>{"items", "inspector", "items"}));
    EXPECT_EQ(shell->detailCustomLinks().size(), 1u);
}

TEST_F(DocumentsFacetTest, AFileLeftBeforeItsInspectorValuesCameGetsNoneOfThem) {
    const auto first = importFile("first.txt", "first file");
    const auto second = importFile("second.txt", "second file");
    store->addManualLinks(second.id, {first.id});
    auto shell = makeShell();
    publishItems(*shell, *store);
    // Leave the second file on the turn after its open ends: its inspector reads are still under way then.
    bool leaveOnOpen = true;
    QObject::connect(
        shell.get(), &AppShellState::detailOpenEnded, shell.get(),
        [&](const QString& id, bool published) {
            if (!leaveOnOpen || !published || id.toStdString() != second.id) return;
            leaveOnOpen = false;
            EXPECT_EQ(shell->pendingInspectorItemID(), second.id);
            shell->showPage(AppPageID::files);
        },
        Qt::QueuedConnection);
    shell->openItem(first);
    ASSERT_TRUE(opened(*shell, first.id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->pendingInspectorItemID(); }, kWait));
    shell->openItem(second);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !leaveOnOpen && !shell->activeItem(); }, kWait));
    // Closing the detail leaves the pending ids to the batch, which finds nothing shown and publishes
    // nothing; with no item shown, no loading indicator is up.
    EXPECT_EQ(shell->pendingInspectorItemID(), second.id);
    EXPECT_TRUE(shell->detailCustomLinks().empty());
    // Opened again, the second file shows its link.
    shell->openItem(second);
    ASSERT_TRUE(opened(*shell, second.id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->pendingInspectorItemID() && !shell->detailCustomLinks().empty(); }, kWait));
    EXPECT_EQ(shell->detailCustomLinks().front().otherItemID, first.id);
}

// Closing the detail cancels the picture work of the document it showed.
TEST_F(DocumentsFacetTest, ClosingTheDetailCancelsItsThumbnailWork) {
    const auto a = importFile("a.txt", "alpha");
    auto shell = makeShell();
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    shell->thumbnailTask = shell->startTask([](platform::TaskContext& context) {
        std::mutex mutex;
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        stopped.wait(lock, context.stop, [] { return false; });
    });
    shell->closeItemDetail(true);
    EXPECT_TRUE(shell->thumbnailTask->isCancelled());
    EXPECT_TRUE(shell->thumbnailTask->waitFor(std::chrono::seconds(60)));
}

// Switching back to a resident tab cancels the picture work of the document it leaves, as the full open does.
TEST_F(DocumentsFacetTest, SwitchingToAResidentTabCancelsTheShownDocumentsThumbnailWork) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    auto shell = makeShell();
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    // Its detail is kept once the inspector has loaded it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->pendingInspectorItemID(); }, kWait));
    shell->openItem(b);
    ASSERT_TRUE(opened(*shell, b.id));
    shell->thumbnailTask = shell->startTask([](platform::TaskContext& context) {
        std::mutex mutex;
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        stopped.wait(lock, context.stop, [] { return false; });
    });
    ASSERT_TRUE(shell->documentResources.count(a.id) && shell->documentResources.at(a.id)->restoreDetail);
    shell->isMeaningEditorPresented = true;
    shell->selectDocumentTab(a.id);
    // The resident path shows the tab in the same turn.
    ASSERT_TRUE(shell->activeItem() && shell->activeItem()->id == a.id);
    EXPECT_FALSE(shell->isOpeningDetailItem());
    // The kept detail brings back the document's values; whether the meaning editor is up is not one of them.
    EXPECT_TRUE(shell->isMeaningEditorPresented());
    EXPECT_TRUE(shell->thumbnailTask->isCancelled());
    EXPECT_TRUE(shell->thumbnailTask->waitFor(std::chrono::seconds(60)));
}

TEST_F(DocumentsFacetTest, DiscardingManyItemsAtOnceLeavesWhatOneByOneLeavesAndPublishesOnce) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    const auto c = importFile("c.txt", "gamma");
    using D = NavigationDestination;
    const auto prepare = [&](AppShellState& shell) {
        shell.documentTabs = DocumentTabSession::fromItemIDs({a.id, b.id, c.id});
        shell.navigationHistory = {D::forPage(AppPageID::files), D::forDetail(a.id), D::forDetail(c.id),
                                   D::forDetail(b.id), D::forDetail(c.id), D::forPage(AppPageID::links)};
        shell.navigationHistoryIndex = 3;
        shell.detailBackStack = {DetailHistoryEntry{a.id, a.name, {}, 2}, DetailHistoryEntry{c.id, c.name, {}, {}},
                                 DetailHistoryEntry{b.id, b.name, {}, {}}};
    };
    auto oneByOne = makeShell();
    prepare(*oneByOne);
    oneByOne->videoPlayerModeItemID = c.id;
    oneByOne->discardDocumentTabState(a.id);
    EXPECT_EQ(oneByOne->videoPlayerModeItemID(), c.id);  // another document's player mode stays
    oneByOne->videoPlayerModeItemID = b.id;
    oneByOne->discardDocumentTabState(b.id);
    EXPECT_FALSE(oneByOne->videoPlayerModeItemID());  // the discarded document leaves the player mode

    auto together = makeShell();
    prepare(*together);
    std::map<std::string, int> publications;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(together.get(), &AppShellState::published,
                     &listener, [&](const QString& name) { ++publications[name.toStdString()]; });
    together->discardDocumentTabStates({a.id, b.id});

    EXPECT_EQ(together->documentTabs().orderedItemIDs, std::vector<std::string>{c.id});
    EXPECT_EQ(together->documentTabs(), oneByOne->documentTabs());
    // a and b go; the two c entries that became neighbours are one; the index falls back to it.
    EXPECT_EQ(together->navigationHistory, (std::vector<D>{D::forPage(AppPageID::files), D::forDetail(c.id),
                                                           D::forPage(AppPageID::links)}));
    EXPECT_EQ(together->navigationHistory, oneByOne->navigationHistory);
    EXPECT_EQ(together->navigationHistoryIndex, oneByOne->navigationHistoryIndex);
    EXPECT_EQ(together->navigationHistoryIndex, 1);
    EXPECT_EQ(together->detailBackStack(), oneByOne->detailBackStack());
    EXPECT_EQ(together->detailBackStack().size(), 1u);
    EXPECT_EQ(together->canNavigateBack(), oneByOne->canNavigateBack());
    EXPECT_EQ(together->canNavigateForward(), oneByOne->canNavigateForward());
    for (const char* name : {"documentTabs", "pdfReaderSidebars", "detailBackStack"}) EXPECT_EQ(publications[name], 1) << name;
}

// Discarding walks its steps in a fixed order that observers see: players stop and are released, the tab
// session is published and saved, then the sidebars, the resident set, the cache upkeep and the history.
// A page turned just before the close is still written.
// A closed tab that was no longer resident leaves the cache and the upkeep of the other tabs as they were.
TEST_F(DocumentsFacetTest, DiscardingATabThatWasNotResidentLeavesTheOthersCacheAlone) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    auto shell = makeShell();
    for (const auto& item : {a, b}) {
        shell->openItem(item);
        ASSERT_TRUE(opened(*shell, item.id));
    }
    ASSERT_NE(pressure, nullptr);
    pressure->raise(platform::MemoryPressureLevel::warning);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->residentDocumentIDs() == std::set<std::string>{b.id}; }, kWait));
    const auto entries = shell->documentCache.entries;
    shell->discardDocumentTabState(a.id);
    EXPECT_EQ(shell->documentCache.entries, entries);
    EXPECT_EQ(shell->documentCache.activeID, b.id);
    EXPECT_EQ(shell->residentDocumentIDs(), std::set<std::string>{b.id});
    EXPECT_TRUE(shell->documentResources.count(b.id));
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, std::vector<std::string>{b.id});
    EXPECT_TRUE(shell->isDocumentCacheTrimLoopRunning());
    EXPECT_NE(shell->documentMemoryPressure, nullptr);
}

TEST_F(DocumentsFacetTest, DiscardingATabStepsInOrderAndLetsItsPendingPageSaveLand) {
    const auto pdf = importFile("book.pdf", "%PDF-1.4 not really a document");
    auto shell = makeShell();
    shell->openItem(pdf);
    ASSERT_TRUE(opened(*shell, pdf.id));
    ASSERT_TRUE(shell->documentResources.count(pdf.id));
    std::vector<std::string> steps;
    shell->documentResources.at(pdf.id)->stopAudio = [&] { steps.push_back("stopAudio"); };
    shell->releaseMediaPlayers = [&](const std::string& id) { steps.push_back("releasePlayers " + id); };
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
        const std::string published = name.toStdString();
        if (published == "detailBackStack")
            steps.push_back(published + (shell->isDocumentCacheTrimLoopRunning() ? " (upkeep running)" : ""));
        else if (published == "videoPlayerModeItemID" || published == "documentTabs" ||
                 published == "pdfReaderSidebars" || published == "residentDocumentIDs")
            steps.push_back(published);
    });

    // An id that is no tab finds nothing to remove, yet the tabs and resident set are published and saved.
    int revision = shell->documentSessionRevision;
    shell->discardDocumentTabState("no-such-item");
    EXPECT_EQ(steps, (std::vector<std::string>{"releasePlayers no-such-item", "documentTabs", "pdfReaderSidebars",
                                               "residentDocumentIDs", "detailBackStack (upkeep running)"}));
    EXPECT_GT(shell->documentSessionRevision, revision);
    EXPECT_EQ(shell->residentDocumentIDs(), std::set<std::string>{pdf.id});

    steps.clear();
    shell->updateReadingProgress(pdf.id, 3, 10);
    shell->videoPlayerModeItemID = pdf.id;
    steps.clear();
    revision = shell->documentSessionRevision;
    shell->discardDocumentTabState(pdf.id);
    EXPECT_EQ(steps, (std::vector<std::string>{"videoPlayerModeItemID", "stopAudio", "releasePlayers " + pdf.id,
                                               "documentTabs", "pdfReaderSidebars", "residentDocumentIDs",
                                               "detailBackStack"}));
    EXPECT_GT(shell->documentSessionRevision, revision);
    EXPECT_TRUE(shell->documentTabs().orderedItemIDs.empty());
    EXPECT_TRUE(shell->residentDocumentIDs().empty());
    EXPECT_FALSE(shell->documentResources.count(pdf.id));
    EXPECT_EQ(shell->documentMemoryPressure, nullptr);

    clock.advance(200ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store->fetchDocumentReadingProgressList().empty(); }, kWait));
    EXPECT_EQ(store->fetchDocumentReadingProgressList().at(pdf.id).pageIndex, 3);
}

// A linked file whose target, or an earlier file whose entry, went to the trash meanwhile: the step shows its
// own alert with the missing record's message, pushes or pops nothing and the shown file stays.
TEST_F(DocumentsFacetTest, ALinkOrABackStepToATrashedFileShowsItsAlertAndLeavesTheStack) {
    struct Row {
        const char* what;
        bool back;
        const char* title;
    };
    const Row rows[] = {
        {"link to a trashed file", false, "无法打开连接文件"},
        {"back to a trashed file", true, "无法返回上一个文件"},
    };
    for (const auto& row : rows) {
        const auto from = importFile(std::string("from-") + (row.back ? "b" : "l") + ".txt", "from");
        const auto to = importFile(std::string("to-") + (row.back ? "b" : "l") + ".txt", "to");
        store->addManualLinks(from.id, {to.id});
        auto shell = makeShell();
        publishItems(*shell, *store);
        shell->openItem(from);
        ASSERT_TRUE(opened(*shell, from.id)) << row.what;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->pendingInspectorItemID() && !shell->detailCustomLinks().empty(); },
                                    kWait))
            << row.what;
        const auto link = shell->detailCustomLinks().front().link;
        if (row.back) {
            shell->openLinkedFile(link);
            ASSERT_TRUE(opened(*shell, to.id)) << row.what;
            ASSERT_EQ(shell->detailBackStack().size(), 1u) << row.what;
        }
        const auto& gone = row.back ? from : to;
        ASSERT_FALSE(store->moveToTrash({gone.managedPath}).itemIDs.empty()) << row.what;
        const auto stack = shell->detailBackStack();
        const auto& shown = row.back ? to : from;
        if (row.back)
            shell->navigateBackFromDetail();
        else
            shell->openLinkedFile(link);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activePresentation().has_value(); }, kWait)) << row.what;
        EXPECT_EQ(shell->activePresentation()->title, row.title) << row.what;
        EXPECT_EQ(shell->activePresentation()->message, "找不到对应的文件记录。") << row.what;
        EXPECT_FALSE(shell->isOpeningDetailItem()) << row.what;
        ASSERT_TRUE(shell->activeItem()) << row.what;
        EXPECT_EQ(shell->activeItem()->id, shown.id) << row.what;
        EXPECT_EQ(shell->detailBackStack(), stack) << row.what;
    }
}

// In a linked file previous and next have no sequence to step through; going back brings the earlier file's
// sequence with its order. A back step asked while the link still opens changes nothing.
TEST_F(DocumentsFacetTest, TheLinkedFileHasNoNeighboursAndTheEarlierFileGetsItsOrderBack) {
    const auto a = importFile("seq-a.txt", "a");
    const auto b = importFile("seq-b.txt", "b");
    const auto linked = importFile("seq-linked.txt", "linked");
    store->addManualLinks(a.id, {linked.id});
    auto shell = makeShell();
    publishItems(*shell, *store);
    const std::vector<std::string> order{a.id, b.id};
    shell->openItem(a, std::nullopt, order);
    ASSERT_TRUE(opened(*shell, a.id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->pendingInspectorItemID() && !shell->detailCustomLinks().empty(); }, kWait));
    ASSERT_TRUE(shell->adjacentItem(+1));
    shell->openLinkedFile(shell->detailCustomLinks().front().link);
    ASSERT_TRUE(shell->isOpeningDetailItem());
    const auto request = shell->detailOpenRequestID;
    shell->navigateBackFromDetail();  // under way: ignored
    EXPECT_EQ(shell->detailOpenRequestID, request);
    ASSERT_TRUE(opened(*shell, linked.id));
    ASSERT_EQ(shell->detailBackStack().size(), 1u);
    EXPECT_TRUE(shell->detailNavigationIDs().empty());
    struct Step {
        int offset;
        std::optional<std::string> inLinked;
        std::optional<std::string> afterBack;
    };
    const Step steps[] = {{+1, std::nullopt, b.id}, {-1, std::nullopt, std::nullopt}};
    for (const auto& step : steps) {
        const auto neighbour = shell->adjacentItem(step.offset);
        EXPECT_EQ(neighbour ? std::optional<std::string>(neighbour->id) : std::nullopt, step.inLinked) << step.offset;
    }
    shell->navigateBackFromDetail();
    ASSERT_TRUE(opened(*shell, a.id));
    EXPECT_TRUE(shell->detailBackStack().empty());
    EXPECT_EQ(shell->detailNavigationIDs(), order);
    for (const auto& step : steps) {
        const auto neighbour = shell->adjacentItem(step.offset);
        EXPECT_EQ(neighbour ? std::optional<std::string>(neighbour->id) : std::nullopt, step.afterBack) << step.offset;
    }
}

TEST_F(DocumentsFacetTest, AdjacentItemsSkipNotesAndMissingIdsWithoutWrapping) {
    const auto x = importFile("x.txt", "x");
    const auto y = importFile("y.txt", "y");
    const auto note = store->createNote("inbox");
    auto shell = makeShell();
    publishItems(*shell, *store);
    const std::vector<std::string> list{x.id, note.id, "missing", y.id, "missing-too"};
    shell->openItem(x, std::nullopt, list);
    ASSERT_TRUE(opened(*shell, x.id));
    EXPECT_EQ(shell->detailNavigationIDs(), list);
    EXPECT_FALSE(shell->adjacentItem(-1));
    ASSERT_TRUE(shell->adjacentItem(+1));
    EXPECT_EQ(shell->adjacentItem(+1)->id, y.id);
    EXPECT_FALSE(shell->adjacentItem(2));
    shell->openAdjacentItem(+1);
    ASSERT_TRUE(opened(*shell, y.id));
    EXPECT_EQ(shell->detailNavigationIDs(), list);
    EXPECT_FALSE(shell->adjacentItem(+1));
    EXPECT_EQ(shell->adjacentItem(-1)->id, x.id);
}

TEST_F(DocumentsFacetTest, ANewNoteOpensWithFocusAndTheLeftDocumentOneStepBack) {
    const auto a = importFile("a.txt", "alpha");
    auto shell = makeShell();
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    shell->createMarkdownNote("inbox");
    EXPECT_TRUE(shell->isCreatingNote());
    shell->createMarkdownNote("inbox");  // ignored while one is being made
    // The creation is under way until the note is shown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isCreatingNote(); }, kWait));
    ASSERT_TRUE(shell->activeNote().has_value());
    EXPECT_FALSE(shell->isOpeningDetailItem());
    const auto note = *shell->activeNote();
    EXPECT_EQ(note.name, "未命名笔记.md");
    EXPECT_EQ(shell->pendingNewNoteEditorFocusID(), note.id);
    ASSERT_EQ(shell->detailBackStack().size(), 1u);
    EXPECT_EQ(shell->detailBackStack()[0].itemID, a.id);
    EXPECT_EQ(shell->navigationHistory.back(), NavigationDestination::forDetail(note.id));
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, (std::vector<std::string>{a.id, note.id}));
    EXPECT_FALSE(shell->isCreatingNote());
    // An empty new note has nothing to summarise: the creation schedules no summary.
    EXPECT_FALSE(shell->summaryTask.has_value());
    const auto all = store->fetchAllItems();
    const auto notes = std::count_if(all.begin(), all.end(), [](const VaultItem& each) { return each.itemKind == "note"; });
    EXPECT_EQ(notes, 1);
    shell->clearPendingNewNoteEditorFocus("other");
    EXPECT_EQ(shell->pendingNewNoteEditorFocusID(), note.id);
    shell->clearPendingNewNoteEditorFocus(note.id);
    EXPECT_FALSE(shell->pendingNewNoteEditorFocusID());

    // A new folder is listed at once; a name the store refuses gives an alert.
    std::optional<std::exception_ptr> first, second;
    shell->createFolder("projects", "inbox", [&](std::exception_ptr error) { first = error; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.has_value(); }, kWait));
    EXPECT_FALSE(*first);
    const auto& folders = shell->directoryPaths();
    EXPECT_NE(std::find(folders.begin(), folders.end(), "inbox/projects"), folders.end());
    shell->createFolder("..", "inbox", [&](std::exception_ptr error) { second = error; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.has_value(); }, kWait));
    EXPECT_TRUE(*second);
    ASSERT_TRUE(shell->activePresentation());
    EXPECT_EQ(shell->activePresentation()->title, "无法新建文件夹");
}

// A creation the open document refuses makes no note; one overtaken by a newer open leaves its note
// unopened and the loading flag to that open; one made over a PDF remembers the PDF's page one step back.
TEST_F(DocumentsFacetTest, ANoteCreationRefusedOvertakenOrMadeOverAPDF) {
    const auto pdf = importFile("book.pdf", "%PDF-1.4 not really a document");
    const struct {
        const char* what;
        bool refuse;
        bool overtake;
        bool opens;
    } rows[] = {{"refused", true, false, false}, {"overtaken", false, true, false}, {"over a PDF", false, false, true}};
    const auto noteCount = [&] {
        const auto all = store->fetchAllItems();
        return std::count_if(all.begin(), all.end(), [](const VaultItem& each) { return each.itemKind == "note"; });
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto shell = makeShell();
        shell->openItem(pdf, 11);
        ASSERT_TRUE(opened(*shell, pdf.id));
        ASSERT_EQ(shell->detailPDFPageIndex(), 11);
        const auto notesBefore = noteCount();
        if (row.refuse) shell->prepareDocumentForNavigation = [] { return false; };
        {
            StoreHold hold(*store);
            shell->createMarkdownNote("inbox");
            if (row.overtake) shell->detailOpenRequestID = "a newer open";
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isCreatingNote(); }, kWait));
        EXPECT_EQ(noteCount(), notesBefore + (row.refuse ? 0 : 1));
        EXPECT_EQ(shell->activePresentation().has_value(), row.refuse);
        if (row.refuse) {
            EXPECT_EQ(shell->activePresentation()->title, "无法新建 Markdown");
        }
        EXPECT_EQ(shell->activeNote().has_value(), row.opens);
        EXPECT_EQ(shell->isOpeningDetailItem(), row.overtake);  // the newer open owns the flag
        if (row.opens) {
            ASSERT_EQ(shell->detailBackStack().size(), 1u);
            EXPECT_EQ(shell->detailBackStack()[0], (DetailHistoryEntry{pdf.id, "book.pdf", {}, 11}));
        } else {
            EXPECT_TRUE(shell->detailBackStack().empty());
            EXPECT_EQ(shell->activeItem()->id, pdf.id);
        }
        shell->isOpeningDetailItem = false;
    }
}

TEST_F(DocumentsFacetTest, ANoteMadeOnTheLinksPageGoesToThisMonthAndListsTheFolderOnceShown) {
    auto shell = makeShell();
    const QDate today = QDate::currentDate();
    const std::string month = "inbox/" + today.toString("yyyy").toStdString() + "/" + today.toString("yyyy-MM").toStdString();
    ASSERT_EQ(std::count(shell->directoryPaths().begin(), shell->directoryPaths().end(), month), 0);
    // The folder list comes after the note is shown, not before.
    std::optional<bool> noteShownWhenListed;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
        if (name == "directoryPaths" && !noteShownWhenListed) noteShownWhenListed = shell->activeNote().has_value();
    });
    shell->createMarkdownNote("inbox/elsewhere", true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isCreatingNote(); }, kWait));
    EXPECT_FALSE(shell->activePresentation());
    ASSERT_TRUE(shell->activeNote());
    EXPECT_EQ(shell->activeNote()->managedPath.rfind(month + "/", 0), 0u) << shell->activeNote()->managedPath;
    EXPECT_EQ(std::count(shell->directoryPaths().begin(), shell->directoryPaths().end(), month), 1);
    ASSERT_TRUE(noteShownWhenListed.has_value());
    EXPECT_TRUE(*noteShownWhenListed);
}

TEST_F(DocumentsFacetTest, APageSwitchSavesAChangedNoteFirstAndStaysWhenRefused) {
    const auto note = store->createNote("inbox");
    auto shell = makeShell();
    shell->openItem(note);
    ASSERT_TRUE(opened(*shell, note.id));
    shell->editNoteText("written before the switch");
    shell->showPage(AppPageID::files);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->selectedPage() == AppPageID::files && !shell->activeNote(); }, kWait));
    EXPECT_EQ(store->readNoteText(note.id), "written before the switch");
    // The left note leaves none of its text or save state behind.
    EXPECT_EQ(shell->noteText(), "");
    EXPECT_FALSE(shell->noteSavedText);
    EXPECT_FALSE(shell->detailFileURL());
    EXPECT_FALSE(shell->documentTabs().activeItemID);
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, std::vector<std::string>{note.id});

    // The editor refuses to be left: the window stays on the note with an alert.
    shell->selectDocumentTab(note.id);
    ASSERT_TRUE(opened(*shell, note.id));
    shell->prepareDocumentForNavigation = [] { return false; };
    shell->showPage(AppPageID::trash);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activePresentation().has_value(); }, kWait));
    EXPECT_EQ(shell->activePresentation()->title, "无法离开文档");
    EXPECT_EQ(shell->selectedPage(), AppPageID::files);
    EXPECT_EQ(shell->activeNote()->id, note.id);
}

// What each switch leaves in the back/forward history, with the page and document it leaves shown.
TEST_F(DocumentsFacetTest, APageSwitchRecordsItsPlaceAndEndsAWaitingHistoryStep) {
    const auto a = importFile("a.txt", "alpha");
    using D = NavigationDestination;
    const auto links = D::forPage(AppPageID::links);
    struct Row {
        const char* what;
        std::function<void(AppShellState&)> act;
        AppPageID page;
        std::vector<D> history;
    };
    const std::vector<Row> rows = {
        {"the files page records the folder it shows",
         [](AppShellState& shell) {
             shell.currentDirectory = std::string("inbox");
             shell.showPage(AppPageID::files);
         },
         AppPageID::files, {links, D::forFiles("inbox")}},
        {"the page already shown closes the document and comes again after it",
         [&](AppShellState& shell) {
             shell.openItem(a);
             ASSERT_TRUE(opened(shell, a.id));
             shell.showPage(AppPageID::links);
         },
         AppPageID::links, {links, D::forDetail(a.id), links}},
        {"the page already shown with nothing open records nothing",
         [](AppShellState& shell) { shell.showPage(AppPageID::links); }, AppPageID::links, {links}},
        {"a history step waiting for its document ends quietly and the page is recorded",
         [&](AppShellState& shell) {
             shell.navigationHistory = {links, D::forDetail(a.id)};
             shell.navigationHistoryIndex = 0;
             shell.updateNavigationAvailability();
             StoreHold hold(*store);
             shell.goForward();
             ASSERT_TRUE(shell.isRestoringNavigation);
             shell.showPage(AppPageID::trash);
             EXPECT_FALSE(shell.isRestoringNavigation);
         },
         AppPageID::trash, {links, D::forDetail(a.id), D::forPage(AppPageID::trash)}},
    };
    for (const auto& row : rows) {
        auto shell = makeShell();
        OpenEnds ends(*shell);
        row.act(*shell);
        // Whatever the switch superseded has to end before the result is read.
        QTest::qWait(50);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isOpeningDetailItem() && !shell->isRestoringNavigation; }, kWait))
            << row.what;
        EXPECT_EQ(shell->selectedPage(), row.page) << row.what;
        EXPECT_FALSE(shell->activeItem()) << row.what;
        EXPECT_FALSE(shell->documentTabs().activeItemID) << row.what;
        EXPECT_EQ(shell->navigationHistory, row.history) << row.what;
        EXPECT_EQ(shell->navigationHistoryIndex, static_cast<int>(row.history.size()) - 1) << row.what;
        EXPECT_FALSE(shell->activePresentation()) << row.what;
    }
}

// A page switch writes the session first without an active tab on the page it leaves, then with the new
// page, also when no tab was active.
TEST_F(DocumentsFacetTest, APageSwitchWritesTheSessionWithoutTheActiveTabThenWithThePage) {
    store->saveDocumentTabSession({{}, std::nullopt, "links", "inbox", std::nullopt});
    auto shell = makeShell();
    publishItems(*shell, *store);
    shell->directoryPaths = store->fetchDirectoryPaths();
    shell->restoreDocumentSession();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->startupSessionResolved(); }, kWait));
    // The restore's own writes land first.
    const auto settled = [&] {
        std::optional<std::exception_ptr> saved;
        shell->saveDocumentTabSession([&](std::exception_ptr error) { saved = error; });
        return QTest::qWaitFor([&] { return saved.has_value(); }, kWait) && !*saved;
    };
    ASSERT_TRUE(settled());
    // Every row written from now on is recorded by a trigger in the database.
    store->database().write([](sqlite::Connection& c) {
        c.execute("CREATE TABLE session_log (payload TEXT)");
        c.execute("CREATE TRIGGER session_logged AFTER UPDATE ON document_tab_session"
                  " BEGIN INSERT INTO session_log VALUES (CAST(NEW.payload AS TEXT)); END");
    });
    shell->showPage(AppPageID::trash);
    ASSERT_TRUE(settled());
    const auto rows = store->database().read([](sqlite::Connection& c) {
        return c.fetchAll("SELECT payload FROM session_log ORDER BY rowid",
                          [](const sqlite::Row& r) { return r.get<std::string>(0); });
    });
    // The same row written again in a row counts once.
    std::vector<std::string> pages;
    for (const auto& row : rows) {
        const auto written = SavedDocumentTabSession::decodeJSON(row);
        EXPECT_FALSE(written.activeItemID) << row;
        if (pages.empty() || pages.back() != written.page) pages.push_back(written.page);
    }
    EXPECT_EQ(pages, (std::vector<std::string>{"links", "trash"}));
}

// The sidebar's Links item leaves the graph alone while it already shows with nothing open; the graph can
// be centred on the same item again, each time as a new request, with the Links filters cleared, and the
// filters are cleared without closing a document when the Links page already shows.
TEST_F(DocumentsFacetTest, SidebarLinksClicksAndGraphFocus) {
    const auto a = importFile("a.txt", "alpha");
    auto shell = makeShell();
    const auto links = NavigationDestination::forPage(AppPageID::links);
    const auto operation = shell->documentTabOperationID;
    shell->selectSidebarPage(AppPageID::links);
    EXPECT_EQ(shell->documentTabOperationID, operation);
    EXPECT_EQ(shell->navigationHistory, std::vector<NavigationDestination>{links});

    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    auto& facet = searchFacet(*shell);
    const auto setFilters = [&] {
        facet.setLinkFavoritesOnly(true);
        facet.setLinkRecentOnly(true);
        facet.setLinkTagFilterPanelExpanded(true);
        facet.toggleLinkFilterTag("tag");
    };
    setFilters();
    shell->showLinksPageWithoutFilters();
    EXPECT_FALSE(facet.state().linkFavoritesOnly);
    EXPECT_FALSE(facet.state().linkRecentOnly);
    EXPECT_FALSE(facet.state().isLinkTagFilterPanelExpanded);
    EXPECT_TRUE(facet.state().selectedLinkFilterTagIDs.empty());
    ASSERT_TRUE(shell->activeItem());  // the Links page already shows: the document stays

    shell->selectSidebarPage(AppPageID::links);  // a document is open: it closes and the page comes again
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->activeItem(); }, kWait));
    EXPECT_EQ(shell->navigationHistory,
              (std::vector<NavigationDestination>{links, NavigationDestination::forDetail(a.id), links}));

    setFilters();
    std::vector<std::string> requests{shell->graphFocusRequestID()};
    for (int round = 0; round < 2; ++round) {
        shell->focusItemInGraph(a.id);
        EXPECT_EQ(shell->graphFocusItemID(), a.id);
        EXPECT_EQ(std::count(requests.begin(), requests.end(), shell->graphFocusRequestID()), 0) << round;
        requests.push_back(shell->graphFocusRequestID());
    }
    EXPECT_FALSE(facet.state().linkFavoritesOnly);
    EXPECT_TRUE(facet.state().selectedLinkFilterTagIDs.empty());
    EXPECT_EQ(shell->selectedPage(), AppPageID::links);
}

// A tab or page operation started while the note is being saved takes over from the switch that waits.
TEST_F(DocumentsFacetTest, ATabClickDuringTheNotesSaveCancelsThePendingSwitch) {
    const auto note = store->createNote("inbox");
    const auto file = importFile("b.txt", "beta");
    auto shell = makeShell();
    publishItems(*shell, *store);
    shell->openItem(file);
    ASSERT_TRUE(opened(*shell, file.id));
    shell->openItem(note);
    ASSERT_TRUE(opened(*shell, note.id));
    shell->editNoteText("saved before anything else shows");
    {
        StoreHold hold(*store);
        shell->showPage(AppPageID::trash);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->noteIsSaving(); }, kWait));
        EXPECT_EQ(shell->selectedPage(), AppPageID::links);
        shell->selectDocumentTab(file.id);
    }
    ASSERT_TRUE(opened(*shell, file.id));
    QTest::qWait(50);
    EXPECT_EQ(store->readNoteText(note.id), "saved before anything else shows");
    EXPECT_EQ(shell->selectedPage(), AppPageID::links);
    ASSERT_TRUE(shell->activeItem());
    EXPECT_EQ(shell->activeItem()->id, file.id);
    EXPECT_EQ(shell->documentTabs().activeItemID, file.id);
    EXPECT_FALSE(shell->activePresentation());
}

TEST_F(DocumentsFacetTest, GoingBackFromAChangedNoteSavesItFirstAndStaysWhenRefused) {
    const auto note = store->createNote("inbox");
    auto shell = makeShell();
    shell->openItem(note);
    ASSERT_TRUE(opened(*shell, note.id));
    ASSERT_TRUE(shell->canNavigateBack());
    shell->editNoteText("typed before going back");
    shell->goBack();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !shell->isRestoringNavigation && !shell->activeNote() && shell->selectedPage() == AppPageID::links; },
        kWait));
    EXPECT_EQ(store->readNoteText(note.id), "typed before going back");
    EXPECT_FALSE(shell->noteHasUnsavedChanges());
    EXPECT_FALSE(shell->detailFileURL());
    EXPECT_EQ(shell->navigationHistoryIndex, 0);

    // The editor refuses to be left: the note stays, the index returns to where the step started.
    shell->goForward();
    ASSERT_TRUE(opened(*shell, note.id));
    shell->prepareDocumentForNavigation = [] { return false; };
    shell->goBack();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activePresentation().has_value(); }, kWait));
    EXPECT_EQ(shell->activePresentation()->title, "无法返回页面");
    EXPECT_EQ(shell->activePresentation()->message, kChangedDuringSave);
    ASSERT_TRUE(shell->activeNote());
    EXPECT_EQ(shell->activeNote()->id, note.id);
    EXPECT_EQ(shell->navigationHistoryIndex, 1);
    EXPECT_FALSE(shell->isRestoringNavigation);
    EXPECT_TRUE(shell->canNavigateBack());
}

TEST_F(DocumentsFacetTest, AResidentNoteTabComesBackWithoutReadingTheVault) {
    const auto note = store->createNote("inbox");
    const auto file = importFile("other.txt", "other");
    auto shell = makeShell();
    publishItems(*shell, *store);
    shell->openItem(note);
    ASSERT_TRUE(opened(*shell, note.id));
    shell->editNoteText("kept in the tab");
    shell->openItem(file);
    ASSERT_TRUE(opened(*shell, file.id));
    ASSERT_EQ(store->readNoteText(note.id), "kept in the tab");
    {
        StoreHold hold(*store);
        shell->selectDocumentTab(note.id);
        // Shown in the same turn as the click, while the vault cannot answer.
        ASSERT_TRUE(shell->activeNote());
        EXPECT_EQ(shell->activeNote()->id, note.id);
        EXPECT_FALSE(shell->activeItem());
        EXPECT_FALSE(shell->isOpeningDetailItem());
        EXPECT_EQ(shell->noteText(), "kept in the tab");
        EXPECT_FALSE(shell->noteHasUnsavedChanges());
        EXPECT_EQ(shell->editorRevision, 0);
        EXPECT_EQ(shell->documentTabs().activeItemID, note.id);
        EXPECT_EQ(shell->navigationHistory.back(), NavigationDestination::forDetail(note.id));
    }
    // With a change waiting to be saved the click takes the full open, which saves first.
    shell->selectDocumentTab(file.id);
    ASSERT_TRUE(opened(*shell, file.id));
    shell->selectDocumentTab(note.id);
    ASSERT_TRUE(opened(*shell, note.id));
    shell->editNoteText("changed again");
    {
        StoreHold hold(*store);
        shell->selectDocumentTab(file.id);
        EXPECT_TRUE(shell->isOpeningDetailItem());
        EXPECT_EQ(shell->activeNote()->id, note.id);
    }
    ASSERT_TRUE(opened(*shell, file.id));
    EXPECT_EQ(store->readNoteText(note.id), "changed again");
}

// A resident note shown again while the file left behind still waits for its inspector values leaves that
// wait to its batch, which finds a note shown and publishes nothing.
TEST_F(DocumentsFacetTest, AResidentNoteShownAgainLeavesTheLeftFilesInspectorWaitToItsBatch) {
    const auto note = store->createNote("inbox");
    const auto file = importFile("other.txt", "other");
    const auto linked = importFile("linked.txt", "linked");
    store->addManualLinks(file.id, {linked.id});
    auto shell = makeShell();
    publishItems(*shell, *store);
    shell->openItem(note);
    ASSERT_TRUE(opened(*shell, note.id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->pendingInspectorItemID(); }, kWait));
    ASSERT_TRUE(shell->documentResources.count(note.id) && shell->documentResources.at(note.id)->restoreDetail);
    // The store is held from the moment the file is shown, so its inspector reads wait.
    std::optional<StoreHold> hold;
    QObject listener;
    QObject::connect(shell.get(), &AppShellState::detailOpenEnded, &listener, [&](const QString& id, bool published) {
        if (published && id.toStdString() == file.id && !hold) hold.emplace(*store);
    });
    shell->openItem(file);
    ASSERT_TRUE(QTest::qWaitFor([&] { return hold.has_value(); }, kWait));
    ASSERT_EQ(shell->pendingInspectorItemID(), file.id);
    shell->openItem(note);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == note.id; }, kWait));
    EXPECT_FALSE(shell->isOpeningDetailItem());
    EXPECT_EQ(shell->pendingInspectorItemID(), file.id);
    const auto noteLinks = shell->detailCustomLinks();
    hold.reset();
    // Once the store has answered the file's reads, their stale batch has published nothing into the note.
    store->isolated([](VaultStore&) { return 0; });
    QCoreApplication::processEvents();
    EXPECT_EQ(shell->activeNote()->id, note.id);
    EXPECT_EQ(shell->detailCustomLinks(), noteLinks);
}

TEST_F(DocumentsFacetTest, OpeningAResidentNoteAgainReadsTheVaultOnlyWhenItsFileChanged) {
    const auto note = store->createNote("inbox");
    const auto file = importFile("beside.txt", "beside");
    auto shell = makeShell();
    std::vector<std::string> completions;
    shell->openItem(note);
    ASSERT_TRUE(opened(*shell, note.id));
    shell->editNoteText("resident text");
    shell->openItem(file);
    ASSERT_TRUE(opened(*shell, file.id));
    // Picture work still bound to the document being left is cancelled with it.
    const auto pictureStop = std::make_shared<std::stop_source>();
    shell->thumbnailTask = AppShellState::Task(pictureStop, std::promise<void>().get_future().share());
    {
        StoreHold hold(*store);
        shell->openItem(note, std::nullopt, std::nullopt, true, [&] { completions.push_back(note.id); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote().has_value(); }, 5'000));
        EXPECT_TRUE(pictureStop->stop_requested());
        EXPECT_EQ(shell->activeNote()->id, note.id);
        EXPECT_FALSE(shell->isOpeningDetailItem());
        EXPECT_EQ(shell->noteText(), "resident text");
        EXPECT_EQ(completions, std::vector<std::string>{note.id});
        EXPECT_EQ(shell->documentTabs().activeItemID, note.id);
        EXPECT_EQ(shell->navigationHistory.back(), NavigationDestination::forDetail(note.id));
    }
    shell->openItem(file);
    ASSERT_TRUE(opened(*shell, file.id));
    // Written behind the tab's back: the kept copy is stale and the note is read again.
    { std::ofstream(store->itemFileURL(note.id), std::ios::app) << " and more written elsewhere"; }
    {
        StoreHold hold(*store);
        shell->openItem(note);
        QTest::qWait(50);
        EXPECT_TRUE(shell->isOpeningDetailItem());
        EXPECT_FALSE(shell->activeNote());
    }
    ASSERT_TRUE(opened(*shell, note.id));
    EXPECT_EQ(shell->noteText(), store->readNoteText(note.id));
    EXPECT_NE(shell->noteText(), "resident text");
}

TEST_F(DocumentsFacetTest, ClosingTheSearchTabDropsItsEntriesAndMergesTheNeighbours) {
    auto shell = makeShell();
    const auto links = NavigationDestination::forPage(AppPageID::links);
    const auto search = NavigationDestination::forPage(AppPageID::search);
    struct Case {
        std::vector<NavigationDestination> history;
        int index;
        std::vector<NavigationDestination> expected;
        int expectedIndex;
    };
    const auto files = NavigationDestination::forFiles("inbox");
    const std::vector<Case> cases{
        {{links, search, links}, 2, {links}, 0},
        {{links, search, links, files}, 3, {links, files}, 1},
        {{links, files, search, files, links}, 2, {links, files, links}, 1},
        {{search, search}, 1, {NavigationDestination::forPage(AppPageID::trash)}, 0},
    };
    for (const auto& each : cases) {
        shell->pageBeforeSearch = AppPageID::trash;
        shell->navigationHistory = each.history;
        shell->navigationHistoryIndex = each.index;
        // Without a search tab nothing changes.
        shell->isSearchTabOpen = false;
        shell->closeSearchTab();
        EXPECT_EQ(shell->navigationHistory, each.history);
        shell->isSearchTabOpen = true;
        shell->closeSearchTab();
        EXPECT_FALSE(shell->isSearchTabOpen());
        EXPECT_EQ(shell->navigationHistory, each.expected);
        EXPECT_EQ(shell->navigationHistoryIndex, each.expectedIndex);
        EXPECT_EQ(shell->navigationRestoreOriginIndex, each.expectedIndex);
    }
}

// Items trashed while the fallback walk waits for a store check shorten the history under it: the walk
// starts again on the history as it is then, instead of reading past its end.
TEST_F(DocumentsFacetTest, AFallbackWalkSurvivesTrashedItemsShorteningTheHistory) {
    const auto a = importFile("a.txt", "alpha");
    const auto c = importFile("c.txt", "gamma");
    const auto d = importFile("d.txt", "delta");
    auto shell = makeShell();
    for (const auto& item : {a, c, d}) {
        shell->openItem(item);
        ASSERT_TRUE(opened(*shell, item.id));
    }
    using D = NavigationDestination;
    std::vector<D> history{D::forPage(AppPageID::files)};
    for (int round = 0; round < 40; ++round) {
        history.push_back(D::forDetail(a.id));
        history.push_back(D::forDetail(c.id));
    }
    history.push_back(D::forDetail(d.id));
    shell->navigationHistory = history;
    shell->navigationHistoryIndex = static_cast<int>(history.size()) - 1;
    // The first candidate's file is gone, so its check sends the walk one step further back.
    fs::remove(store->itemFileURL(c.id));

    shell->closeDocumentTabs({d.id});
    ASSERT_TRUE(shell->isClosingDocumentTab());
    // The check's answer waits for the main thread; the trash of a and c lands first.
    shell->discardDocumentTabStates({a.id, c.id});
    ASSERT_EQ(shell->navigationHistory, (std::vector<D>{D::forPage(AppPageID::files), D::forDetail(d.id)}));

    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isClosingDocumentTab() && !shell->isRestoringNavigation; }, kWait));
    EXPECT_EQ(shell->navigationHistory, std::vector<D>{D::forPage(AppPageID::files)});
    EXPECT_EQ(shell->navigationHistoryIndex, 0);
    EXPECT_TRUE(shell->documentTabs().orderedItemIDs.empty());
    EXPECT_EQ(shell->selectedPage(), AppPageID::files);
}

// The walk and everything it holds are released once it has answered, on every way it can end.
TEST_F(DocumentsFacetTest, AFallbackWalkReleasesItselfOnceItAnswers) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    auto shell = makeShell();
    for (const auto& item : {a, b}) {
        shell->openItem(item);
        ASSERT_TRUE(opened(*shell, item.id));
    }
    using D = NavigationDestination;
    struct Case {
        const char* what;
        std::vector<D> history;
        std::optional<int> expectedIndex;
        int currentIndex = 1;
    };
    const std::vector<Case> cases{
        {"a page found at once", {D::forPage(AppPageID::links), D::forDetail(b.id)}, 0},
        {"an open file found after its store check", {D::forDetail(a.id), D::forDetail(b.id)}, 0},
        {"nothing valid", {D::forDetail(b.id), D::forDetail(b.id)}, std::nullopt},
        {"nothing before the first entry", {D::forDetail(b.id), D::forPage(AppPageID::links)}, std::nullopt, 0},
    };
    for (const auto& row : cases) {
        shell->navigationHistory = row.history;
        shell->navigationHistoryIndex = row.currentIndex;
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> watched = token;
        std::optional<AppShellState::NavigationFallback> answer;
        shell->navigationFallbackAfterClose({b.id}, false, [&answer, token](AppShellState::NavigationFallback fallback) {
            answer = std::move(fallback);
        });
        token.reset();
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, kWait)) << row.what;
        ASSERT_EQ(answer->has_value(), row.expectedIndex.has_value()) << row.what;
        if (row.expectedIndex) EXPECT_EQ((*answer)->second, *row.expectedIndex) << row.what;
        EXPECT_TRUE(QTest::qWaitFor([&] { return watched.expired(); }, kWait)) << row.what;
    }
}

// Closing files picks the nearest valid entry behind the current one and answers with the history cleaned
// of the closed files: a folder that no longer exists is passed over as a target yet stays in the history.
TEST_F(DocumentsFacetTest, AFallbackAnswersWithTheCleanedHistoryAndPassesOverAGoneFolder) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    auto shell = makeShell();
    for (const auto& item : {a, b}) {
        shell->openItem(item);
        ASSERT_TRUE(opened(*shell, item.id));
    }
    using D = NavigationDestination;
    struct Case {
        const char* what;
        std::vector<D> history;
        std::set<std::string> closing;
        std::vector<D> cleaned;
        int index;
    };
    const std::vector<Case> cases{
        {"the open file before the closed one", {D::forPage(AppPageID::files), D::forDetail(a.id), D::forDetail(b.id)},
         {b.id}, {D::forPage(AppPageID::files), D::forDetail(a.id)}, 1},
        {"both files closed", {D::forPage(AppPageID::files), D::forDetail(a.id), D::forDetail(b.id)}, {a.id, b.id},
         {D::forPage(AppPageID::files)}, 0},
        {"a gone folder passed over", {D::forPage(AppPageID::links), D::forFiles("gone/folder"), D::forDetail(b.id)},
         {b.id}, {D::forPage(AppPageID::links), D::forFiles("gone/folder")}, 0},
    };
    for (const auto& row : cases) {
        shell->navigationHistory = row.history;
        shell->navigationHistoryIndex = static_cast<int>(row.history.size()) - 1;
        std::optional<AppShellState::NavigationFallback> answer;
        shell->navigationFallbackAfterClose(row.closing, false,
                                            [&answer](AppShellState::NavigationFallback fallback) { answer = std::move(fallback); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, kWait)) << row.what;
        ASSERT_TRUE(answer->has_value()) << row.what;
        EXPECT_EQ((*answer)->first, row.cleaned) << row.what;
        EXPECT_EQ((*answer)->second, row.index) << row.what;
    }
    // Forgetting the only file of a history made only of its entries leaves the shown page alone at 0.
    shell->navigationHistory = {D::forDetail(a.id), D::forDetail(a.id)};
    shell->navigationHistoryIndex = 1;
    shell->forgetItemsNavigation({a.id});
    EXPECT_EQ(shell->navigationHistory, std::vector<D>{D::forPage(shell->selectedPage())});
    EXPECT_EQ(shell->navigationHistoryIndex, 0);
}

// Counts the thumbnails dropped; nothing is drawn.
class RemovalCountingThumbnails final : public thumbnails::ThumbnailService {
public:
    using ThumbnailService::ThumbnailService;
    void removeThumbnail(const std::string& itemID) override {
        std::lock_guard lock(mutex);
        removed.push_back(itemID);
    }
    std::vector<std::string> removedIDs() {
        std::lock_guard lock(mutex);
        return removed;
    }
    std::mutex mutex;
    std::vector<std::string> removed;
};

TEST_F(DocumentsFacetTest, LeavingAChangedNoteDropsItsOldThumbnailAndAsksForItsSummaryAgain) {
    const auto note = store->createNote("inbox");
    const auto file = importFile("after.txt", "after");
    auto shell = makeShell();
    auto service = std::make_shared<RemovalCountingThumbnails>(store);
    shell->thumbnailService = service;
    shell->openItem(note);
    ASSERT_TRUE(opened(*shell, note.id));
    // Leaving without a change writes nothing and drops nothing.
    shell->openItem(file);
    ASSERT_TRUE(opened(*shell, file.id));
    EXPECT_TRUE(service->removedIDs().empty());
    shell->selectDocumentTab(note.id);
    ASSERT_TRUE(opened(*shell, note.id));
    shell->editNoteText("new content for the picture");
    shell->openItem(file);
    ASSERT_TRUE(opened(*shell, file.id));
    EXPECT_EQ(store->readNoteText(note.id), "new content for the picture");
    EXPECT_EQ(service->removedIDs(), std::vector<std::string>{note.id});
    EXPECT_EQ(shell->vaultSummary().itemCount, 2);
}

TEST_F(DocumentsFacetTest, MovingATabPublishesAndSavesEvenWhenNothingMovesButNotDuringAClose) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    auto shell = makeShell();
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    shell->openItem(b);
    ASSERT_TRUE(opened(*shell, b.id));
    int revision = shell->documentSessionRevision;
    shell->moveDocumentTab(b.id, a.id, false);
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, (std::vector<std::string>{b.id, a.id}));
    EXPECT_GT(shell->documentSessionRevision, revision);
    for (const auto& target : {b.id, std::string("not-open")}) {
        revision = shell->documentSessionRevision;
        shell->moveDocumentTab(b.id, target, true);
        EXPECT_EQ(shell->documentTabs().orderedItemIDs, (std::vector<std::string>{b.id, a.id}));
        EXPECT_GT(shell->documentSessionRevision, revision) << target;
    }
    revision = shell->documentSessionRevision;
    shell->isClosingDocumentTab = true;
    shell->moveDocumentTab(a.id, b.id, false);
    EXPECT_EQ(shell->documentTabs().orderedItemIDs, (std::vector<std::string>{b.id, a.id}));
    EXPECT_EQ(shell->documentSessionRevision, revision);
    shell->isClosingDocumentTab = false;
}

TEST_F(DocumentsFacetTest, RenamingTabsFollowsTheFileToItsNewName) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    auto shell = makeShell();
    publishItems(*shell, *store);
    for (const auto& item : {a, b}) {
        shell->openItem(item);
        ASSERT_TRUE(opened(*shell, item.id));
    }
    struct Row {
        const char* what;
        std::string itemID;
        std::string newBaseName;
        std::string newName;
        // The shown tab's recorded name when the item list takes the new one: its record is written only when
        // its tab is registered again at the new place. (A background tab's record is written just before the
        // list, but the folder watcher's reconciliation of the renamed file may list it first, so it is not
        // checked at that moment.)
        std::optional<std::string> tabNameWhenListed;
    };
    // The base name changes; the extension stays.
    const Row rows[] = {{"a tab in the background", a.id, "renamed-a", "renamed-a.txt", std::nullopt},
                        {"the shown tab", b.id, "renamed-b", "renamed-b.txt", "b.txt"}};
    for (const auto& row : rows) {
        std::optional<std::exception_ptr> result;
        ASSERT_NE(shell->documentTabRequests, nullptr);
        std::optional<std::string> tabNameWhenListed;
        QObject listener;
        QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
            // Only the publication that lists the new name: others (an opening's usage record) may come first.
            if (name != "items" || tabNameWhenListed) return;
            const auto& listed = shell->items();
            const auto item = std::find_if(listed.begin(), listed.end(), [&](const VaultItem& each) { return each.id == row.itemID; });
            if (item != listed.end() && item->name == row.newName) tabNameWhenListed = shell->documentTabItems.at(row.itemID).name;
        });
        shell->renameDocumentTab(row.itemID, row.newBaseName, [&](std::exception_ptr error) { result = error; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kWait)) << row.what;
        if (row.tabNameWhenListed) EXPECT_EQ(tabNameWhenListed, row.tabNameWhenListed) << row.what;
        EXPECT_FALSE(*result) << row.what;
        const auto location = store->itemFileURL(row.itemID);
        EXPECT_EQ(location.filename(), row.newName) << row.what;
        EXPECT_TRUE(fs::exists(location)) << row.what;
        EXPECT_EQ(shell->documentTabItems.at(row.itemID).name, row.newName) << row.what;
        const auto listed = std::find_if(shell->items().begin(), shell->items().end(),
                                         [&](const VaultItem& each) { return each.id == row.itemID; });
        ASSERT_NE(listed, shell->items().end());
        EXPECT_EQ(listed->name, row.newName) << row.what;
    }
    // The shown document is at its new place and resident again there; the other one is no longer resident.
    EXPECT_EQ(shell->activeItem()->name, "renamed-b.txt");
    EXPECT_EQ(shell->detailFileURL(), store->itemFileURL(b.id));
    ASSERT_TRUE(shell->documentResources.count(b.id));
    EXPECT_EQ(shell->documentResources.at(b.id)->url, store->itemFileURL(b.id));
    EXPECT_EQ(shell->residentDocumentIDs(), std::set<std::string>{b.id});
    EXPECT_EQ(shell->documentTabRequests->openDocumentTabItems().size(), 2u);
    // A tab that is not open is not renamed.
    const auto c = importFile("c.txt", "gamma");
    std::optional<std::exception_ptr> ignored;
    shell->renameDocumentTab(c.id, "other", [&](std::exception_ptr error) { ignored = error; });
    EXPECT_TRUE(ignored.has_value());
    EXPECT_EQ(store->itemFileURL(c.id).filename(), "c.txt");
}

TEST_F(DocumentsFacetTest, RenamingABackgroundTabKeepsTheShownNotesImageLinked) {
    const auto picture = importFile("pic.png", "not really a png");
    const auto note = store->createNote("inbox");
    store->saveNoteText(note.id, "![](pic.png)\n", false);
    auto shell = makeShell();
    publishItems(*shell, *store);
    for (const auto& item : {picture, store->fetchItem(note.id)}) {
        shell->openItem(item);
        ASSERT_TRUE(opened(*shell, item.id));
    }
    ASSERT_EQ(shell->noteText(), "![](pic.png)\n");
    std::optional<std::exception_ptr> result;
    shell->renameDocumentTab(picture.id, "photo", [&](std::exception_ptr error) { result = error; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kWait));
    EXPECT_FALSE(*result);
    EXPECT_EQ(store->itemFileURL(picture.id).filename(), "photo.png");
    EXPECT_EQ(shell->activeNote()->id, note.id);
    EXPECT_EQ(shell->noteText(), "![](photo.png)\n");
}

// A new name for a background tab while the note on screen has unsaved text: the note is written first (its
// save has ended before the file's name changes), then the file is renamed, the tab's cached item and the
// listed item take the new name, and the tab is resident no more; the note stays shown.
TEST_F(DocumentsFacetTest, RenamingABackgroundTabSavesTheChangedNoteOnScreenFirst) {
    const auto file = importFile("report.txt", "the report");
    const auto note = store->createNote("inbox");
    auto shell = makeShell();
    publishItems(*shell, *store);
    for (const auto& item : {file, note}) {
        shell->openItem(item);
        ASSERT_TRUE(opened(*shell, item.id));
    }
    ASSERT_TRUE(shell->documentResources.count(file.id));
    ASSERT_TRUE(shell->residentDocumentIDs().count(file.id));
    shell->editNoteText("typed before the rename");
    ASSERT_TRUE(shell->noteHasUnsavedChanges());
    // The file's name at the moment the note's save ends.
    std::optional<std::string> nameWhenSaved;
    QObject listener;
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
        if (name != "noteIsSaving" || shell->noteIsSaving() || nameWhenSaved) return;
        nameWhenSaved = store->itemFileURL(file.id).filename().string();
    });
    std::optional<std::exception_ptr> result;
    shell->renameDocumentTab(file.id, "summary", [&](std::exception_ptr error) { result = error; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kWait));
    EXPECT_FALSE(*result);
    EXPECT_EQ(nameWhenSaved, std::optional<std::string>("report.txt"));
    EXPECT_EQ(store->readNoteText(note.id), "typed before the rename");
    EXPECT_FALSE(shell->noteHasUnsavedChanges());
    EXPECT_EQ(store->itemFileURL(file.id).filename(), "summary.txt");
    EXPECT_EQ(shell->documentTabItems.at(file.id).name, "summary.txt");
    const auto listed = std::find_if(shell->items().begin(), shell->items().end(),
                                     [&](const VaultItem& each) { return each.id == file.id; });
    ASSERT_NE(listed, shell->items().end());
    EXPECT_EQ(listed->name, "summary.txt");
    EXPECT_FALSE(shell->documentResources.count(file.id));
    EXPECT_FALSE(shell->residentDocumentIDs().count(file.id));
    ASSERT_TRUE(shell->activeNote());
    EXPECT_EQ(shell->activeNote()->id, note.id);
    EXPECT_EQ(shell->noteText(), "typed before the rename");
}

// A new name for the picture on screen starts its preview afresh: the zoom and readiness of the old file go.
TEST_F(DocumentsFacetTest, RenamingTheShownPictureResetsItsPreview) {
    const auto picture = importFile("drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>");
    auto shell = makeShell();
    publishItems(*shell, *store);
    shell->openItem(picture);
    ASSERT_TRUE(opened(*shell, picture.id));
    shell->previewImageZoom = 2.5;
    shell->previewImageReady = true;
    shell->previewImageDisplayScale = 3.0;
    std::optional<std::exception_ptr> result;
    shell->renameDocumentTab(picture.id, "sketch", [&](std::exception_ptr error) { result = error; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kWait));
    EXPECT_FALSE(*result);
    ASSERT_TRUE(shell->activeItem());
    EXPECT_EQ(shell->activeItem()->name, "sketch.svg");
    EXPECT_EQ(shell->detailFileURL(), store->itemFileURL(picture.id));
    EXPECT_EQ(shell->previewImageZoom(), std::nullopt);
    EXPECT_FALSE(shell->previewImageReady());
    EXPECT_EQ(shell->previewImageDisplayScale, 1.0);
}

// A rename that fails leaves the file and what the shell keeps of the tab as they were, and the error reaches
// the caller: the open document refusing to be left, or the store refusing the name (taken in the folder).
// Without a store, or for an item not open in a tab, the call completes without error.
TEST_F(DocumentsFacetTest, AFailedTabRenameChangesNothingAndReportsItsError) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    importFile("taken.txt", "in the way");
    auto shell = makeShell();
    publishItems(*shell, *store);
    for (const auto& item : {a, b}) {
        shell->openItem(item);
        ASSERT_TRUE(opened(*shell, item.id));
    }
    const struct {
        const char* what;
        std::string itemID;
        std::string newName;
        bool refuseLeave;
    } rows[] = {{"a background tab, leave refused", a.id, "fresh", true},
                {"the shown tab, leave refused", b.id, "fresh", true},
                {"a background tab, name taken", a.id, "taken", false},
                {"the shown tab, name taken", b.id, "taken", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto fileBefore = store->itemFileURL(row.itemID);
        const auto tabName = shell->documentTabItems.at(row.itemID).name;
        const auto listedName = [&]() -> std::string {
            for (const auto& each : shell->items())
                if (each.id == row.itemID) return each.name;
            return {};
        };
        const auto listedBefore = listedName();
        ASSERT_FALSE(listedBefore.empty());
        const auto residentBefore = shell->residentDocumentIDs();
        const bool hadResources = shell->documentResources.count(row.itemID) > 0;
        const auto shownURL = shell->detailFileURL();
        if (row.refuseLeave) shell->prepareDocumentForNavigation = [] { return false; };
        std::optional<std::exception_ptr> result;
        shell->renameDocumentTab(row.itemID, row.newName, [&](std::exception_ptr error) { result = error; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kWait));
        shell->prepareDocumentForNavigation = nullptr;
        EXPECT_TRUE(*result);
        EXPECT_EQ(store->itemFileURL(row.itemID), fileBefore);
        EXPECT_TRUE(fs::exists(fileBefore));
        EXPECT_EQ(shell->documentTabItems.at(row.itemID).name, tabName);
        EXPECT_EQ(listedName(), listedBefore);
        EXPECT_EQ(shell->residentDocumentIDs(), residentBefore);
        EXPECT_EQ(shell->documentResources.count(row.itemID) > 0, hadResources);
        EXPECT_EQ(shell->activeItem()->id, b.id);
        EXPECT_EQ(shell->activeItem()->name, "b.txt");
        EXPECT_EQ(shell->detailFileURL(), shownURL);
    }
    std::optional<std::exception_ptr> notOpen, noStore;
    const auto c = importFile("c.txt", "gamma");
    shell->renameDocumentTab(c.id, "other", [&](std::exception_ptr error) { notOpen = error; });
    shell->store = nullptr;
    shell->renameDocumentTab(a.id, "other", [&](std::exception_ptr error) { noStore = error; });
    ASSERT_TRUE(notOpen.has_value() && noStore.has_value());
    EXPECT_FALSE(*notOpen);
    EXPECT_FALSE(*noStore);
    EXPECT_EQ(store->itemFileURL(c.id).filename(), "c.txt");
    EXPECT_EQ(store->itemFileURL(a.id).filename(), "a.txt");
}

// The PDF's reading position is written once per change of page: a page reported again writes nothing, a
// page left and come back to is written again.
// The end of a sidebar drag stores the width it ends at, also when that width is already shown or too small a
// change to show; only a drag's steps store nothing.
TEST_F(DocumentsFacetTest, TheSidebarWidthAtTheEndOfADragIsStoredEvenWhenAlreadyShown) {
    auto shell = makeShell();
    struct Row {
        double width;
        bool persist;
        double shown;
        std::optional<double> stored;
    };
    const Row rows[] = {
        {260, false, 260, std::nullopt},  // a step of the drag
        {260, true, 260, 260},            // its end at the width already shown
        {260.4, true, 260, 260.4},        // too small a change to show, still stored
        {90, true, 150, 150},             // clamped before it is stored
    };
    for (const auto& row : rows) {
        shell->setPDFReaderSidebarWidth(row.persist, row.width);
        EXPECT_EQ(shell->pdfReaderSidebarWidth(), row.shown) << row.width;
        if (row.stored)
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return store->fetchLocalPreference("pdf_reader_sidebar_width") == row.stored; }, kWait))
                << row.width;
        else
            EXPECT_EQ(store->fetchLocalPreference("pdf_reader_sidebar_width"), std::nullopt) << row.width;
    }
}

TEST_F(DocumentsFacetTest, APDFPageIsStoredOncePerChangeOfPage) {
    const auto pdf = importFile("book.pdf", "%PDF-1.4 not really a document");
    auto shell = makeShell();
    shell->activeItem = pdf;
    shell->detailPDFPageCount = 10;
    const auto stored = [&] { return store->fetchPDFReadingPosition(pdf.id); };
    shell->setDetailPDFPageIndex(pdf.id, 4, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stored() == 4; }, kWait));
    store->savePDFReadingPosition(pdf.id, 9);  // a write of page 4 from here on would show
    {
        PoolHold hold;  // the shell's jobs run one at a time, in order
        for (int i = 0; i < 2; ++i) shell->setDetailPDFPageIndex(pdf.id, 4, true);
        std::atomic<bool> after = false;
        shell->startTask([&](platform::TaskContext&) { after = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return after.load(); }, kWait));
    }
    EXPECT_EQ(stored(), 9);
    for (const int page : {3, 4}) {
        shell->setDetailPDFPageIndex(pdf.id, page, true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return stored() == page; }, kWait)) << page;
    }
    EXPECT_EQ(shell->readingProgress().at(pdf.id).pageIndex, 4);
}

TEST_F(DocumentsFacetTest, OpeningAFileReadsTheItemListAgainAfterItIsShown) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    auto shell = makeShell();
    publishItems(*shell, *store);
    store->renameItem(b.id, "renamed-elsewhere");  // a change the shell has not heard of
    shell->openItem(a);
    ASSERT_TRUE(opened(*shell, a.id));
    const auto nameOfB = [&] {
        for (const auto& each : shell->items())
            if (each.id == b.id) return each.name;
        return std::string();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return nameOfB() == "renamed-elsewhere.txt"; }, kWait)) << nameOfB();
    // The open itself is in the list that was read.
    for (const auto& each : shell->items())
        if (each.id == a.id) EXPECT_TRUE(each.lastOpenedAt.has_value()) << "last open of a";
}

TEST_F(DocumentsFacetTest, ToastsPostedThroughTheShellAreValidated) {
    auto shell = makeShell();
    shell->postLightNotification(LightNotificationKind::success, std::string(33, 'x'));
    shell->postLightNotification(LightNotificationKind::info, "two\r\nlines");
    shell->postLightNotification(LightNotificationKind::info, "line\u2028separator");
    EXPECT_TRUE(shell->lightNotificationCenter().visibleNotifications().empty());
    shell->postLightNotification(LightNotificationKind::warning, "  已保存  ", 5);
    ASSERT_EQ(shell->lightNotificationCenter().visibleNotifications().size(), 1u);
    EXPECT_EQ(shell->lightNotificationCenter().visibleNotifications()[0].text, "已保存");
    EXPECT_EQ(shell->lightNotificationCenter().visibleNotifications()[0].duration, 5);
    EXPECT_EQ(shell->lightNotificationCenter().visibleNotifications()[0].kind, LightNotificationKind::warning);
}

}  // namespace
}  // namespace tessaril

int main(int argc, char** argv) {
    // Tab switches write their timing lines, so a test can read the stages.
    std::vector<char*> arguments(argv, argv + argc);
    char timingFlag[] = "--document-switch-timing";
    arguments.push_back(timingFlag);
    int count = static_cast<int>(arguments.size());
    // A GUI application: the shell renders thumbnails (text layout needs the font database).
    QGuiApplication application(count, arguments.data());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
