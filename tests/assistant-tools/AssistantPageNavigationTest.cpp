// Turning the shown PDF's page for an assistant while the user, the PDF view or the reader change things
// during the wait: each change answers with its own error, a page never confirmed times out, and the
// operation marker is released on every exit.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "assistant/tools/AssistantToolDispatcher.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/assistant-tools/FakeReadingHost.hpp"
#include "tests/assistant-tools/DispatcherCalls.hpp"
#include "tests/assistant-tools/ToolTestHost.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::test {
namespace {

using assistant::AIDetailState;
using assistant::AIJSON;
using assistant::AssistantToolDispatcher;

// A PDF of three pages shown at its first page. After a page request the first look only reads the
// request's identity; on every later look the view shows the requested page and the shell records it as
// persisted, unless the test changes that look (`interfere` gets the number of the wait's pass, from 1).
class NavigatingPDFHost final : public assistant::AIPDFHost {
public:
    std::function<bool(AIDetailState&, int pass)> interfere;
    // What the detail area shows; the looks move it on, as the view does between them.
    mutable AIDetailState state;

    void show(const std::string& id) {
        state = AIDetailState{};
        state.activeItemID = id;
        state.activeItemIsPDF = true;
        state.fileURL = "file:///vault/book.pdf";
        state.pdfPageCount = 3;
        state.pdfPageIndex = 0;
        state.lastPersistedPDFPageIndex = 0;
        state.openRequestID = "open-1";
        state.navigationID = "nav-0";
        target_.reset();
    }
    AIDetailState detailState() const override {
        if (target_) {
            const int look = ++looks_;
            if (look > 1 && !(interfere && interfere(state, look - 1))) {
                state.pdfPageIndex = *target_;
                state.lastPersistedPDFPageIndex = *target_;
            }
        }
        return state;
    }
    void openItemAtPDFPage(const VaultItem&, int) override {}
    void navigateToPDFPage(int pageIndex) override {
        target_ = pageIndex;
        looks_ = 0;
        state.navigationID = "nav-1";
    }
    void closeSettingsAndSheets() override {}
    void bringAppForward(bool) override {}

private:
    mutable int looks_ = 0;
    std::optional<int> target_;
};

class AssistantPageNavigation : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(sandbox.path());
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        host.store = std::make_shared<VaultStore>(sandbox / "vault");
        host.settled = true;
        host.pdf = &pdf;
        host.reading = &reading;
        // The wait is shortened so that a page never confirmed times out quickly; the pass order is the same.
        timing.navigationWait = std::chrono::milliseconds(150);
        timing.navigationPoll = std::chrono::milliseconds(1);
        dispatcher = std::make_shared<AssistantToolDispatcher>(host, timing);
        const auto source = sandbox / "src" / "book.pdf";
        std::filesystem::create_directories(source.parent_path());
        writeFile(source, "%PDF-1.4\nbook");
        book = host.store->importFile({source}).at(0);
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
    NavigatingPDFHost pdf;
    FakeReadingHost reading;
    AssistantToolDispatcher::Timing timing;
    std::shared_ptr<AssistantToolDispatcher> dispatcher;
    VaultItem book;
};

TEST_F(AssistantPageNavigation, EachChangeDuringTheWaitAnswersWithItsOwnError) {
    struct Case {
        const char* what;
        int pass;  // the wait's pass at which the change happens (0: before the call)
        std::function<void(AIDetailState&, bool& access)> change;
        const char* code;
        const char* message;
        const char* actions;
    };
    const char* changed = "The document or page navigation changed. No navigation success is claimed.";
    const std::string notOpenActionsText =
        R"([{"arguments":{"document_id":")" + book.id + R"("},"tool":"open_document"}])";
    const char* notOpenActions = notOpenActionsText.c_str();
    const Case cases[] = {
        {"nothing", 0, nullptr, "completed", "", ""},
        {"the page shows only on the second pass", 1, [](AIDetailState&, bool&) {}, "completed", "", ""},
        {"a note open beside the PDF", 0, [](AIDetailState& s, bool&) { s.hasActiveNote = true; }, "document_not_open",
         "The requested PDF is not the currently open document. Open it first.", notOpenActions},
        {"no page count yet", 0, [](AIDetailState& s, bool&) { s.pdfPageCount.reset(); }, "pdf_not_ready",
         "Wait until the PDF has finished loading, then try again.", "[]"},
        {"another document opened", 1, [](AIDetailState& s, bool&) { s.openRequestID = "open-2"; },
         "navigation_interrupted", changed, "[]"},
        {"another file shown", 1, [](AIDetailState& s, bool&) { s.fileURL = "file:///vault/other.pdf"; },
         "navigation_interrupted", changed, "[]"},
        {"a second page request", 1, [](AIDetailState& s, bool&) { s.navigationID = "nav-2"; },
         "navigation_interrupted", changed, "[]"},
        {"an opening under way", 1, [](AIDetailState& s, bool&) { s.isOpeningDetailItem = true; },
         "navigation_interrupted", changed, "[]"},
        {"the page changed before the answer", 2, [](AIDetailState& s, bool&) { s.pdfPageIndex = 0; },
         "navigation_interrupted", "The document or page changed before navigation was confirmed.", "[]"},
        {"access withdrawn while waiting", 1, [](AIDetailState&, bool& access) { access = false; }, "access_disabled",
         "AI access was disabled before this operation could finish.", "[]"},
    };
    for (const auto& c : cases) {
        pdf.show(book.id);
        auto access = std::make_shared<bool>(true);
        if (c.pass == 0 && c.change) c.change(pdf.state, *access);
        pdf.interfere = [&, access](AIDetailState& s, int pass) {
            if (!c.change || c.pass == 0) return false;
            // The page is not shown on the passes up to the change (a change at the last check follows a
            // confirmed pass).
            if (pass == c.pass) {
                c.change(s, *access);
                return true;
            }
            return pass < c.pass && c.pass != 2;
        };
        const AIJSON result = call("go_to_page", {{"document_id", book.id}, {"page_number", 2}}, [access] { return *access; });
        if (std::string(c.code) == "completed") {
            EXPECT_EQ(word(result, "response"), "completed") << c.what << " " << result.sortedJSONString();
            EXPECT_EQ(result.value("page_number"), AIJSON(2)) << c.what;
            EXPECT_EQ(result.value("page_count"), AIJSON(3)) << c.what;
        } else {
            EXPECT_EQ(word(result, "code"), c.code) << c.what << " " << result.sortedJSONString();
            EXPECT_EQ(word(result, "message"), c.message) << c.what;
            EXPECT_EQ(result.value("actions").sortedJSONString(), c.actions) << c.what;
        }
        EXPECT_TRUE(markerFree()) << c.what;
    }
}

// Reading started by the user during the wait ends it with the second "reading_busy" message; a page that
// the user keeps elsewhere is never confirmed and the wait times out. Neither reverts the page.
TEST_F(AssistantPageNavigation, ReadingStartedOrAnotherPageKeptEndTheWait) {
    pdf.show(book.id);
    pdf.interfere = [&](AIDetailState&, int pass) {
        if (pass == 1) reading.active = true;
        return true;
    };
    AIJSON result = call("go_to_page", {{"document_id", book.id}, {"page_number", 3}}, [] { return true; });
    EXPECT_EQ(word(result, "code"), "reading_busy") << result.sortedJSONString();
    EXPECT_EQ(word(result, "message"), "Reading started while the PDF was navigating. Inspect its status before continuing.");
    EXPECT_EQ(result.value("actions").sortedJSONString(), R"([{"arguments":{},"tool":"get_reading_status"}])");
    EXPECT_TRUE(markerFree());
    EXPECT_EQ(reading.stops, 0);
    reading.active = false;

    pdf.show(book.id);
    int passes = 0;
    pdf.interfere = [&](AIDetailState& s, int) {
        ++passes;
        s.pdfPageIndex = 1;  // the user scrolled to page 2
        s.lastPersistedPDFPageIndex = 1;
        return true;
    };
    result = call("go_to_page", {{"document_id", book.id}, {"page_number", 3}}, [] { return true; });
    EXPECT_EQ(word(result, "code"), "navigation_timeout") << result.sortedJSONString();
    EXPECT_EQ(word(result, "message"), "The PDF view did not confirm the page change. Inspect Tessaril before retrying.");
    EXPECT_EQ(result.value("actions").sortedJSONString(), "[]");
    EXPECT_GT(passes, 1);
    EXPECT_EQ(pdf.state.pdfPageIndex, 1);
    EXPECT_TRUE(markerFree());
}

}  // namespace
}  // namespace tessaril::test
