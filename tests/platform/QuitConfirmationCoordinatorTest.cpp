/*
 * Drives the coordinator through quit requests and checks when it asks the user, what the alert
 * shows and what answer the requester gets. Reasons are registered under tokens; with none, a
 * request is approved at once, otherwise the alert opens and the answer waits until finish is
 * called or the last reason goes. The fixture collects alert calls and answers in order, so the
 * tests can compare whole sequences.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/QuitConfirmationCoordinator.hpp"

namespace tessaril::platform {
namespace {

// Records what the coordinator asks of the alert.
class RecordingAlert : public QuitConfirmationCoordinator::AlertPresenter {
public:
    void present(const std::string& message) override { calls.push_back("present:" + message); }
    void setMessage(const std::string& message) override { calls.push_back("message:" + message); }
    void close(bool approved) override { calls.push_back(approved ? "close:approved" : "close:refused"); }
    std::vector<std::string> calls;
};

class QuitConfirmationTest : public ::testing::Test {
protected:
    void SetUp() override { coordinator.setAlertPresenter(&alert); }
    void request() {
        // Each answer is appended, not stored in a flag, so a callback that runs twice shows up as
        // an extra element.
        coordinator.requestTermination([this](bool approved) { answers.push_back(approved); });
    }
    QuitConfirmationCoordinator coordinator;
    RecordingAlert alert;
    std::vector<bool> answers;
};

TEST_F(QuitConfirmationTest, NoReasonQuitsAtOnceWithoutAnAlert) {
    request();
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_TRUE(coordinator.terminationApproved());
    EXPECT_TRUE(alert.calls.empty());
    EXPECT_FALSE(coordinator.isConfirming());
}

TEST_F(QuitConfirmationTest, TheAlertFollowsTheReasonsAndClosesWhenTheLastGoes) {
    const std::string reading = coordinator.registerReason("reading");
    const std::string recording = coordinator.registerReason("recording");
    EXPECT_TRUE(alert.calls.empty()) << "no alert before a quit request";
    request();
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(coordinator.isConfirming());
    coordinator.remove(recording);
    coordinator.update(reading, "reading, paused");
    // An unknown token must neither add an entry nor reach the alert; the expected calls below
    // contain no "ignored".
    coordinator.update("not-a-token", "ignored");
    EXPECT_EQ(coordinator.entries().size(), 1u);
    coordinator.remove(reading);
    // The alert shows the reason registered last, so it opens with "recording". Removing that one
    // falls back to "reading", the update changes the text in place, and removing the last reason
    // closes the alert as approved.
    const std::vector<std::string> expected{"present:recording", "message:reading", "message:reading, paused",
                                            "close:approved"};
    EXPECT_EQ(alert.calls, expected);
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_TRUE(coordinator.terminationApproved());
    EXPECT_FALSE(coordinator.isConfirming());
}

TEST_F(QuitConfirmationTest, AnswersComeOnceAndASecondRequestWaits) {
    coordinator.registerReason("playing");
    request();
    request();  // ignored while the alert is open
    EXPECT_EQ(alert.calls.size(), 1u);
    coordinator.finish(false);
    coordinator.finish(true);  // the alert's own ending after an answer finds nothing pending
    // One answer after two requests: the second request's callback is dropped, not queued behind
    // the first.
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_FALSE(coordinator.terminationApproved());

    // Asked again later, the user approves.
    request();
    coordinator.finish(true);
    // A refusal does not stick: the same reason is still registered, so the new request opens the
    // alert again and gets its own answer.
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
    EXPECT_TRUE(coordinator.terminationApproved());
    EXPECT_EQ(coordinator.entries().size(), 1u) << "answering does not drop reasons";
}

TEST_F(QuitConfirmationTest, RemovingATokenRemovesOnlyItsEntries) {
    const std::string a = coordinator.registerReason("a");
    const std::string b = coordinator.registerReason("b");
    const std::string c = coordinator.registerReason("c");
    // The middle entry is removed so that the checks below show both neighbours kept, in the order
    // they were registered.
    coordinator.remove(b);
    ASSERT_EQ(coordinator.entries().size(), 2u);
    EXPECT_EQ(coordinator.entries()[0].token, a);
    EXPECT_EQ(coordinator.entries()[1].token, c);
    EXPECT_NE(a, c);
}

}  // namespace
}  // namespace tessaril::platform
