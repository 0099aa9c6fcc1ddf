// The reading status an assistant sees for each state of the reading-aloud controller: a failed run (or a
// model download paused under it) with its message and the way to stop it, and a run that ended by itself,
// with its page only while the controller still holds one.

#include <gtest/gtest.h>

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
using assistant::AIReadingHost;
using assistant::AssistantToolDispatcher;

// The detail area showing one PDF, read or not.
class ShownPDFHost final : public assistant::AIPDFHost {
public:
    // Tests write this directly and each look returns a copy of it as it stands. Page requests are
    // ignored, so nothing here moves the shown page.
    AIDetailState state;
    AIDetailState detailState() const override { return state; }
    void openItemAtPDFPage(const VaultItem&, int) override {}
    void navigateToPDFPage(int) override {}
    void closeSettingsAndSheets() override {}
    void bringAppForward(bool) override {}
};

// Joins a real dispatcher and an empty vault store to two fakes, the shown PDF and the reading
// controller. A test sets the fakes' fields and then reads the dispatcher's answer, so one
// dispatcher carries its reading session from call to call within a test.
class AssistantReadingStatus : public ::testing::Test {
protected:
    // The sandbox comes before the first use of the settings and the store. The language is fixed
    // because the tests compare whole English messages.
    void SetUp() override {
        environment.useXdgSandbox(sandbox.path());
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        host.store = std::make_shared<VaultStore>(sandbox / "vault");
        host.settled = true;
        host.pdf = &pdf;
        host.reading = &reading;
        dispatcher = std::make_shared<AssistantToolDispatcher>(host);
        // No such item is imported into the store; the id in the answers comes from this detail
        // state.
        pdf.state.activeItemID = "BOOK";
        pdf.state.activeItemIsPDF = true;
        pdf.state.fileURL = "/vault/files/book.pdf";
        pdf.state.pdfPageCount = 9;
    }
    void TearDown() override {
        // Pending work is joined while the dispatcher and the store still exist; the dispatcher,
        // built on the host, goes before the host's store.
        host.joinAll();
        dispatcher.reset();
        host.store.reset();
    }
    AIJSON call(const std::string& tool, AIJSON::Object arguments = {}) {
        return callTool(host, *dispatcher, tool, std::move(arguments));
    }
    static std::string word(const AIJSON& result, const char* key) { return replyText(result, key); }

    // Declared first and so destroyed last, after the members that work inside its folder.
    TempDir sandbox;
    ScopedEnvironment environment;
    ToolTestHost host;
    ShownPDFHost pdf;
    FakeReadingHost reading;
    std::shared_ptr<AssistantToolDispatcher> dispatcher;
};

TEST_F(AssistantReadingStatus, FailedAndFinishedRunsAnswerWithTheirMessageActionsAndPage) {
    // The user starts reading the shown PDF; the assistant's first status call adopts the run.
    reading.active = true;
    reading.current = AIReadingHost::State::playing;
    // The same file as the detail area's, spelled with an extra "./". The run must still be
    // matched to BOOK, which a plain string comparison would miss.
    reading.source = "/vault/files/./book.pdf";
    reading.page = 2;
    const AIJSON adopted = call("get_reading_status");
    ASSERT_EQ(word(adopted, "status"), "playing") << adopted.sortedJSONString();
    // Every later call names this session, so the cases below depend on the adoption having
    // succeeded.
    const std::string session = word(adopted, "session_id");
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(adopted.value("document_id"), AIJSON("BOOK"));

    const std::string failure = "Local speech preparation or playback failed. Inspect Tessaril for details before restarting.";
    // Keys stand in alphabetical order because the answers are compared as sorted JSON text; the
    // order of the actions counts too.
    const std::string stop = R"({"arguments":{"session_id":")" + session + R"("},"tool":"stop_reading"})";
    const std::string status = R"({"arguments":{},"tool":"get_reading_status"})";
    const std::string restart = R"({"arguments":{"document_id":"BOOK","position":"last_saved"},"tool":"start_reading"})";
    struct Case {
        const char* what;
        bool active;
        AIReadingHost::State state;
        std::optional<int> page;
        const char* status;
        std::string message;
        std::string actions;
    };
    using State = AIReadingHost::State;
    // A run that still holds the controller offers stop, one that doesn't offers a restart from
    // the last saved position. Failed and modelPaused both answer "failed" with the message, while
    // an inactive idle controller answers "finished" with none.
    const Case cases[] = {
        {"failed while holding the controller", true, State::failed, 4, "failed", failure, "[" + stop + "," + status + "]"},
        {"model download paused under the run", true, State::modelPaused, std::nullopt, "failed", failure,
         "[" + stop + "," + status + "]"},
        {"failed and no longer active", false, State::failed, std::nullopt, "failed", failure, "[" + restart + "," + status + "]"},
        {"ended by itself on a page", false, State::idle, 7, "finished", "", "[" + restart + "," + status + "]"},
        {"ended by itself, no page held", false, State::idle, std::nullopt, "finished", "", "[" + restart + "," + status + "]"},
    };
    for (const auto& c : cases) {
        reading.active = c.active;
        reading.current = c.state;
        reading.page = c.page;
        const AIJSON result = call("get_reading_status", {{"session_id", session}});
        EXPECT_EQ(word(result, "response"), "completed") << c.what << " " << result.sortedJSONString();
        EXPECT_EQ(word(result, "status"), c.status) << c.what;
        EXPECT_EQ(word(result, "session_id"), session) << c.what;
        EXPECT_EQ(result.value("document_id"), AIJSON("BOOK")) << c.what;
        EXPECT_EQ(word(result, "message"), c.message) << c.what;
        EXPECT_EQ(result.value("actions").sortedJSONString(), c.actions) << c.what;
        // The controller counts pages from 0 and the answer from 1, so 4 is answered as 5 and 7 as
        // 8. With no page held the answer must be null, not the page 2 seen at adoption.
        if (c.page) {
            EXPECT_EQ(result.value("page_number"), AIJSON(*c.page + 1)) << c.what;
        } else {
            EXPECT_TRUE(result.value("page_number").isNull()) << c.what << " " << result.sortedJSONString();
        }
    }

    // The failed run's stop action is allowed while it holds the controller, and stops it.
    reading.active = true;
    reading.current = State::failed;
    const AIJSON stopped = call("stop_reading", {{"session_id", session}});
    EXPECT_EQ(word(stopped, "status"), "stopped") << stopped.sortedJSONString();
    // Exactly one stop also shows that none of the status calls above stopped the controller.
    EXPECT_EQ(reading.stops, 1);
}

}  // namespace
}  // namespace tessaril::test
