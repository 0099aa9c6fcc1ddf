// Opening a document for an assistant while the user changes what the detail area shows: each phase of the
// wait (loading, the page count, the page, the last check) answers with its own error, a note's opening
// with its own, access withdrawn during a wait fails the call, and the operation marker is always released.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "assistant/tools/AssistantToolDispatcher.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/assistant-tools/DispatcherCalls.hpp"
#include "tests/assistant-tools/ToolTestHost.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/sqlite/ConnectionPool.hpp"

namespace tessaril::test {
namespace {

using assistant::AIDetailState;
using assistant::AIJSON;
using assistant::AssistantToolDispatcher;

// Where a PDF opening stands when the detail area is looked at.
enum class Phase { loading, pageCount, page };

// A PDF reader that, look by look, loads the document (3 pages, shown at the first), reports the page
// count and then turns to the requested page, unless the test interferes in one phase. Every member is used
// on the tool host's main loop only.
class ScriptedPDFHost final : public assistant::AIPDFHost {
public:
    // Returns true when it replaced the view's own step for that look.
    std::function<bool(AIDetailState&, Phase)> interfere;

    AIDetailState detailState() const override {
        // The looks right after an opening or a page request only read its identity; the view moves on the
        // later ones.
        const bool readsIdentity = looks_++ == 0 || justNavigated_;
        justNavigated_ = false;
        if (state_.activeItemID && !readsIdentity) {
            const Phase phase = state_.isOpeningDetailItem ? Phase::loading
                                : !state_.pdfPageCount      ? Phase::pageCount
                                                            : Phase::page;
            if (!(interfere && interfere(state_, phase))) {
                if (phase == Phase::loading) {
                    state_.isOpeningDetailItem = false;
                    state_.fileURL = "file:///vault/book.pdf";
                } else if (phase == Phase::pageCount) {
                    state_.pdfPageCount = 3;
                    state_.pdfPageIndex = 0;
                } else if (target_) {
                    state_.pdfPageIndex = target_;
                }
            }
        }
        return state_;
    }
    void openItemAtPDFPage(const VaultItem& item, int) override {
        state_ = AIDetailState{};
        state_.activeItemID = item.id;
        state_.activeItemIsPDF = true;
        state_.isOpeningDetailItem = true;
        state_.openRequestID = "open-1";
        state_.navigationID = "nav-0";
        looks_ = 0;
        target_.reset();
    }
    void navigateToPDFPage(int pageIndex) override {
        target_ = pageIndex;
        state_.navigationID = "nav-1";
        justNavigated_ = true;
    }
    void closeSettingsAndSheets() override {}
    void bringAppForward(bool) override {}

private:
    mutable AIDetailState state_;
    mutable int looks_ = 0;
    mutable bool justNavigated_ = false;
    std::optional<int> target_;
};

class AssistantOpeningInterruptions : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(sandbox.path());
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        host.store = std::make_shared<VaultStore>(sandbox / "vault");
        host.settled = true;
        host.pdf = &pdf;
        timing.openPoll = std::chrono::milliseconds(1);
        dispatcher = std::make_shared<AssistantToolDispatcher>(host, timing);
    }
    void TearDown() override {
        host.joinAll();
        dispatcher.reset();
        host.store.reset();
    }
    AIJSON call(const std::string& tool, AIJSON::Object arguments, std::function<bool()> access) {
        return callTool(host, *dispatcher, tool, std::move(arguments), std::move(access));
    }
    bool markerFree() { return documentOperationMarkerFree(host, *dispatcher); }
    static std::string word(const AIJSON& result, const char* key) { return replyText(result, key); }

    TempDir sandbox;
    ScopedEnvironment environment;
    ToolTestHost host;
    ScriptedPDFHost pdf;
    AssistantToolDispatcher::Timing timing;
    std::shared_ptr<AssistantToolDispatcher> dispatcher;
};

TEST_F(AssistantOpeningInterruptions, EachPhaseOfAPDFOpeningAnswersWhatChangedInIt) {
    const auto source = sandbox / "src" / "book.pdf";
    std::filesystem::create_directories(source.parent_path());
    writeFile(source, "%PDF-1.4\nbook");
    const VaultItem book = host.store->importFile({source}).at(0);
    // The saved page is written as it stands, past the table's own check, so that a row the store would
    // refuse (a negative index from a damaged vault) can be read back too.
    const auto savePage = [&](int index) {
        host.store->database().writeWithoutTransaction([&](sqlite::Connection& connection) {
            connection.execute("PRAGMA ignore_check_constraints = ON");
            connection.execute("INSERT OR REPLACE INTO pdf_reading_positions (item_id, page_index, updated_at)"
                               " VALUES (?, ?, 0)",
                               book.id, index);
            connection.execute("PRAGMA ignore_check_constraints = OFF");
        });
    };
    // Every wait ends at the (shortened) deadline when the view never moves on.
    timing.pdfOpenWait = std::chrono::milliseconds(300);
    dispatcher = std::make_shared<AssistantToolDispatcher>(host, timing);

    struct Case {
        const char* what;
        int saved;  // the saved page index; 2 makes the opening turn the page
        Phase phase;
        std::function<void(AIDetailState&, bool& access)> change;
        bool everyLook;  // the change replaces the view's step on every look of that phase, not only the first
        const char* code;
        const char* message;
        int page;  // the answered page number when completed
    };
    const char* pageChanged = "PDF page navigation changed before reading could start.";
    const Case cases[] = {
        {"nothing", 2, Phase::loading, nullptr, false, "completed", "", 3},
        {"a negative saved index", -3, Phase::loading, nullptr, false, "completed", "", 1},
        {"another opening while loading", 2, Phase::loading,
         [](AIDetailState& s, bool&) { s.openRequestID = "open-2"; }, false, "open_interrupted",
         "The document could not be opened or navigation changed. Inspect Tessaril before retrying.", 0},
        {"another opening as the page count arrives", 2, Phase::pageCount,
         [](AIDetailState& s, bool&) {
             s.pdfPageCount = 3;
             s.pdfPageIndex = 0;
             s.openRequestID = "open-2";
         },
         false, "pdf_not_ready", "The PDF view did not become ready. Inspect Tessaril before retrying.", 0},
        {"no page count ever reported", 2, Phase::pageCount, [](AIDetailState&, bool&) {}, true, "pdf_not_ready",
         "The PDF view did not become ready. Inspect Tessaril before retrying.", 0},
        {"another page turn while the page is awaited", 2, Phase::page,
         [](AIDetailState& s, bool&) { s.navigationID = "nav-user"; }, false, "navigation_interrupted", pageChanged, 0},
        {"the page never reached under the same navigation", 2, Phase::page, [](AIDetailState&, bool&) {}, true,
         "navigation_interrupted", pageChanged, 0},
        {"another file once the page is shown", 2, Phase::page,
         [](AIDetailState& s, bool&) {
             s.pdfPageIndex = 2;
             s.fileURL = "file:///vault/other.pdf";
         },
         false, "navigation_interrupted", "The active document changed before the operation could finish.", 0},
        // Only a page count, another item or the deadline ends the wait for the page count.
        {"a load reported failed before the page count comes", 2, Phase::pageCount,
         [](AIDetailState& s, bool&) { s.pdfLoadFailed = true; }, false, "completed", "", 3},
        {"access withdrawn while the page is awaited", 2, Phase::page,
         [](AIDetailState& s, bool& access) {
             access = false;
             s.pdfPageIndex = 2;
         },
         false, "access_disabled", "AI access was disabled before this operation could finish.", 0},
    };
    for (const auto& c : cases) {
        savePage(c.saved);
        auto access = std::make_shared<bool>(true);
        bool changed = false;
        pdf.interfere = [&, access](AIDetailState& s, Phase phase) {
            if (!c.change || (changed && !c.everyLook) || phase != c.phase) return false;
            changed = true;
            c.change(s, *access);
            return true;
        };
        const AIJSON result = call("open_document", {{"document_id", book.id}}, [access] { return *access; });
        if (std::string(c.code) == "completed") {
            EXPECT_EQ(word(result, "response"), "completed") << c.what << " " << result.sortedJSONString();
            EXPECT_EQ(result.value("page_number"), AIJSON(c.page)) << c.what;
            EXPECT_EQ(result.value("page_count"), AIJSON(3)) << c.what;
        } else {
            EXPECT_EQ(word(result, "code"), c.code) << c.what << " " << result.sortedJSONString();
            EXPECT_EQ(word(result, "message"), c.message) << c.what;
            EXPECT_EQ(result.value("actions").sortedJSONString(), "[]") << c.what;
        }
        EXPECT_TRUE(markerFree()) << c.what;
    }
}

TEST_F(AssistantOpeningInterruptions, ANotesOpeningAnswersItsInterruptionAndAWithdrawnAccess) {
    const VaultItem note = host.store->createNote("inbox");
    struct Case {
        const char* what;
        bool opens;
        bool accessAfterOpening;
        const char* code;
        const char* message;
    };
    for (const Case c : {Case{"opened", true, true, "completed", ""},
                         Case{"interrupted", false, true, "open_interrupted",
                              "Markdown opening was interrupted. Inspect Tessaril."},
                         Case{"access withdrawn while opening", true, false, "access_disabled",
                              "AI access was disabled before this operation could finish."}}) {
        host.loop.sync([&] {
            host.noteOpens = c.opens;
            host.openedNotes.clear();
        });
        // Access holds until the note has been handed to the detail area.
        const AIJSON result = call("open_document", {{"document_id", note.id}},
                                   [this, c] { return host.openedNotes.empty() || c.accessAfterOpening; });
        if (std::string(c.code) == "completed") {
            EXPECT_EQ(result.sortedJSONString(),
                      R"({"actions":[],"document_id":")" + note.id + R"(","response":"completed"})")
                << c.what;
        } else {
            EXPECT_EQ(word(result, "code"), c.code) << c.what << " " << result.sortedJSONString();
            EXPECT_EQ(word(result, "message"), c.message) << c.what;
        }
        EXPECT_EQ(host.loop.sync([&] { return host.openedNotes.size(); }), 1u) << c.what;
        EXPECT_TRUE(markerFree()) << c.what;
    }
}

}  // namespace
}  // namespace tessaril::test
