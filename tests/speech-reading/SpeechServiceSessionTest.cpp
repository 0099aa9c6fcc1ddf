// Reading-session creation: against a scripted stand-in for answers the real service cannot be made to give
// (busy, unconfirmed boundaries, silence), and against the real service for the size limits of the text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "localization/L10n.hpp"
#include "platform/Log.hpp"
#include "speech/reading/SpeechServiceRequests.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/StandardErrorCapture.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::speech {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// One request as the channel received it. The payload is kept parsed, so that tests compare fields
// and not their order in the text; of the passed files only the number is kept.
struct SentRequest {
    std::string operation;
    std::string resourceId;
    Json payload;
    std::chrono::milliseconds timeout;
    std::size_t files = 0;
};

// Answers each operation from a script; an empty script for an operation answers 500.
class ScriptedChannel : public SpeechServiceChannel {
public:
    tts::Reply call(const std::string& operation, const std::string& resourceId, const std::string& payload,
                    const std::vector<tts::PassedFile>& files, std::chrono::milliseconds timeout) override {
        // Noted before the script is consulted, so requests answered with 500 are counted too. A
        // payload that is not valid JSON makes the parse throw.
        sent.push_back({operation, resourceId, Json::parse(payload), timeout, files.size()});
        auto& queue = script[operation];
        if (queue.empty()) return {500, R"({"error":{"code":"INTERNAL"}})"};
        tts::Reply reply = queue.front();
        // The last reply stays in the queue and answers every further call. A script with one
        // entry is therefore a constant answer, and tests that need a change must replace or clear
        // the script.
        if (queue.size() > 1) queue.pop_front();
        return reply;
    }
    std::size_t count(const std::string& operation) const {
        return std::count_if(sent.begin(), sent.end(), [&](const SentRequest& r) { return r.operation == operation; });
    }
    std::map<std::string, std::deque<tts::Reply>> script;
    // In order of arrival, so the last entry is the latest request; some tests rely on that to
    // find the delete that follows a create.
    std::vector<SentRequest> sent;
};

class SessionStartTest : public ::testing::Test {
protected:
    // The runtime folder is set after the sandbox so that this value is the one in force. The
    // scripted channel connected here is replaced by the tests and the derived fixture that need
    // another.
    SessionStartTest() {
        environment_.useXdgSandbox(root_.path());
        std::filesystem::create_directories(root_ / "runtime");
        environment_.set("XDG_RUNTIME_DIR", (root_ / "runtime").string());
        channel_ = std::make_shared<ScriptedChannel>();
        requests_.setChannel(channel_);
    }
    SessionRequest request(std::string body = "Hello world.") {
        SessionRequest r;
        r.text = std::move(body);
        // Records the wait and returns at once, so the 29 waits of 500 ms in the busy test do not
        // cost 14.5 seconds. The lambda holds the fixture's pointer, so a request must not outlive
        // the test.
        r.sleep = [this](std::chrono::milliseconds wait) {
            sleeps_.push_back(wait);
            return true;
        };
        return r;
    }
    // Boundaries default to "none", an answer that is good enough only for a request that forces
    // no boundaries.
    static tts::Reply created(const std::string& id, const std::string& boundaries = "none") {
        return {201, Json{{"session_id", id}, {"boundary_version", boundaries}, {"state", "buffering"}}.dump()};
    }
    static tts::Reply busy() { return {409, R"({"error":{"code":"BUSY","message":"x","retryable":true}})"}; }
    // Counts what is left in the service's private folder. The existence check comes first because
    // a directory iterator throws on a missing folder, and the folder may not have been made yet.
    std::size_t filesLeft() const {
        const auto folder = root_ / "runtime" / "tessaril" / "TessarilTTS";
        if (!std::filesystem::exists(folder)) return 0;
        return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
    }

    // Declared first, as the constructor needs its path, and therefore destroyed after the members
    // that refer to it.
    test::TempDir root_{"session-start"};
    test::ScopedEnvironment environment_;
    std::shared_ptr<ScriptedChannel> channel_;
    SpeechServiceRequests requests_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(SessionStartTest, BusyAnswersAreRetriedUpToThirtyRequests) {
    struct Case {
        int busyAnswers;
        bool starts;
    };
    // The edges of the limit: 29 busy answers leave the thirtieth request to succeed, while 30 use
    // up all requests and the created reply behind them is never reached.
    for (const Case c : {Case{0, true}, Case{29, true}, Case{30, false}}) {
        SCOPED_TRACE(c.busyAnswers);
        channel_->sent.clear();
        sleeps_.clear();
        // The created reply of the previous row is still queued, since a last reply is not
        // removed. Left there, it would come before the busy answers and start the session at
        // once.
        channel_->script["session.create"].clear();
        for (int i = 0; i < c.busyAnswers; ++i) channel_->script["session.create"].push_back(busy());
        channel_->script["session.create"].push_back(created("s1"));
        if (c.starts) {
            const auto started = startServiceSession(requests_, request());
            ASSERT_TRUE(started);
            EXPECT_EQ(started->id, "s1");
            EXPECT_EQ(channel_->count("session.create"), static_cast<std::size_t>(c.busyAnswers + 1));
        } else {
            try {
                startServiceSession(requests_, request());
                FAIL() << "thirty busy answers must fail";
            } catch (const ReaderError& error) {
                EXPECT_EQ(error.message(), text("read.service.failed"));
            }
            EXPECT_EQ(channel_->count("session.create"), 30u);
        }
        // There is one wait between two requests and none after the last: 30 busy answers give 30
        // requests but 29 waits. Adding 0u makes the value unsigned, to match size().
        EXPECT_EQ(sleeps_.size(), std::min(c.busyAnswers, 29) + 0u);
        for (auto wait : sleeps_) EXPECT_EQ(wait, 500ms);
    }
}

TEST_F(SessionStartTest, PayloadCarriesRateBufferAndBoundaries) {
    // The reply confirms the boundary version that the request asks for; otherwise the start would
    // fail before the payload could be checked.
    channel_->script["session.create"] = {created("s2", "utf8-v1")};
    auto r = request("Start.\nBody.");
    // "Start." and the line break take 7 bytes, so 7 is the UTF-8 offset at which "Body." begins.
    r.boundaries = {7};
    r.playbackRate = 1.5;
    ASSERT_TRUE(startServiceSession(requests_, r));
    // Stops the test when the count is wrong, so that the index below stays in range.
    ASSERT_EQ(channel_->sent.size(), 1u);
    const Json& payload = channel_->sent[0].payload;
    EXPECT_EQ(payload["locale"], "auto");
    EXPECT_EQ(payload["playback_speed"], 1.5);
    EXPECT_EQ(payload["target_buffer_seconds"], 180);
    EXPECT_EQ(payload["boundary_version"], "utf8-v1");
    EXPECT_EQ(payload["forced_boundaries_utf8"], Json::array({7}));
    EXPECT_EQ(payload["text"], "Start.\nBody.");
    EXPECT_FALSE(payload.contains("text_file_path"));
    EXPECT_EQ(channel_->sent[0].timeout, 20s);
}

TEST_F(SessionStartTest, UnconfirmedBoundariesDeleteTheSession) {
    channel_->script["session.create"] = {created("s3", "none")};
    channel_->script["session.delete"] = {{202, "{}"}};
    auto r = request();
    // One forced boundary is enough to make the "none" in the reply unacceptable.
    r.boundaries = {3};
    try {
        startServiceSession(requests_, r);
        FAIL() << "a session without the forced boundaries must not be used";
    } catch (const ReaderError& error) {
        EXPECT_EQ(error.message(), text("read.image.boundaryUnsupported"));
    }
    ASSERT_EQ(channel_->count("session.delete"), 1u);
    // The id comes from the create reply: the session already exists in the service when the check
    // fails, and would stay there without the delete.
    EXPECT_EQ(channel_->sent.back().resourceId, "s3");
    // Without boundaries the field is not checked.
    channel_->script["session.create"] = {created("s4", "none")};
    EXPECT_EQ(startServiceSession(requests_, request())->id, "s4");
}

TEST_F(SessionStartTest, ASupersededRunWithdrawsAndDeletesItsSession) {
    channel_->script["session.create"] = {created("s5")};
    channel_->script["session.delete"] = {{202, "{}"}};
    auto r = request();
    int checks = 0;
    // The first two checks answer yes and the third no, as 3 < 3 is false, and it stays no from
    // then on. Adding or removing a check in startServiceSession shifts the moment at which the
    // run is superseded, so this number has to follow.
    r.stillCurrent = [&checks] { return ++checks < 3; };  // superseded while the session was being created
    // Being superseded is no error: the result is empty and nothing is thrown.
    EXPECT_FALSE(startServiceSession(requests_, r));
    ASSERT_EQ(channel_->count("session.delete"), 1u);
    EXPECT_EQ(channel_->sent.back().resourceId, "s5");
}

TEST_F(SessionStartTest, ARestartOfTheSameTextSkipsCreation) {
    auto r = request("Page text.");
    r.reuseAllowed = true;
    r.documentURL = "file:///docs/a.pdf";
    r.startPageIndex = 2;
    // Matches the request in document, start page and digest of the text. The rows further down
    // break these conditions one at a time.
    r.reusable = ReusableSession{"old", "file:///docs/a.pdf", 2, textDigest("Page text.")};
    // The cursor of 17 must come back in the started session, and with three segments cached the
    // start from the cache is expected.
    channel_->script["session.control"] = {{200, R"({"accepted":true,"event_cursor":17,"cached_segments":3})"}};
    auto started = startServiceSession(requests_, r);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->id, "old");
    EXPECT_EQ(started->eventCursor, 17u);
    EXPECT_TRUE(started->startFromCacheImmediately);
    EXPECT_EQ(channel_->count("session.create"), 0u);
    EXPECT_EQ(channel_->sent[0].payload, (Json{{"action", "restart"}}));

    struct Case {
        const char* name;
        std::function<void(SessionRequest&)> change;
        tts::Reply restartReply;
    };
    // The first two rows have the service turn the restart down. The other three script an
    // accepted restart on purpose: if the code asked for one in spite of the changed request, it
    // would get the old session and the id check would fail.
    const std::vector<Case> fallBack{
        {"restart refused", [](SessionRequest&) {}, {409, R"({"error":{"code":"BUSY"}})"}},
        {"session gone", [](SessionRequest&) {}, {404, R"({"error":{"code":"NOT_FOUND"}})"}},
        {"other text", [](SessionRequest& x) { x.text = "Changed start phrase.\nPage text."; }, {200, R"({"accepted":true})"}},
        {"other page", [](SessionRequest& x) { x.startPageIndex = 3; }, {200, R"({"accepted":true})"}},
        {"a note never restarts", [](SessionRequest& x) { x.reuseAllowed = false; }, {200, R"({"accepted":true})"}},
    };
    for (const auto& c : fallBack) {
        SCOPED_TRACE(c.name);
        channel_->sent.clear();
        channel_->script["session.control"] = {c.restartReply};
        channel_->script["session.create"] = {created("new")};
        // A fresh copy for each row, so that one row's change does not carry over to the next.
        auto changed = r;
        c.change(changed);
        EXPECT_EQ(startServiceSession(requests_, changed)->id, "new");
        EXPECT_EQ(channel_->count("session.create"), 1u);
    }
}

TEST_F(SessionStartTest, SilenceTimesOutAndDropsTheConnection) {
    // A channel that never answers: the client reports a time-out.
    class Silent : public SpeechServiceChannel {
    public:
        tts::Reply call(const std::string&, const std::string&, const std::string&, const std::vector<tts::PassedFile>&,
                        std::chrono::milliseconds timeout) override {
            // Kept to show two things later: which waiting time was used, and that the second
            // request never got this far.
            timeouts.push_back(timeout);
            tts::Reply reply;
            reply.timedOut = true;
            return reply;
        }
        std::vector<std::chrono::milliseconds> timeouts;
    };
    auto silent = std::make_shared<Silent>();
    requests_.setChannel(silent);
    int dropped = 0;
    // Stands for the owner of the connection, who is told once per time-out.
    requests_.setOnTimeout([&dropped] { ++dropped; });
    try {
        requests_.perform("health.get", "", Json::object(), {200});
        FAIL();
    } catch (const ReaderError& error) {
        EXPECT_EQ(error.message(), text("read.service.timeout"));
    }
    EXPECT_EQ(dropped, 1);
    // The time-out itself removes the channel, so the next request fails as not connected without
    // waiting again.
    EXPECT_FALSE(requests_.connected());
    try {
        requests_.perform("health.get", "", Json::object(), {200});
        FAIL();
    } catch (const ReaderError& error) {
        EXPECT_EQ(error.message(), text("TTS Service 尚未连接。"));
    }
    // Still one entry after two requests: the second was turned away before it reached the
    // channel.
    ASSERT_EQ(silent->timeouts.size(), 1u);
    // No time was given to perform, so the default for the operation applies, which is 5 seconds
    // here and much longer for activating a voice.
    EXPECT_EQ(silent->timeouts[0], 5s);
    EXPECT_EQ(defaultReplyTimeout("voices.activate"), 330s);
    EXPECT_EQ(defaultReplyTimeout("session.create"), 20s);
}

// A connection that ends before the answer (no status, no time-out) is a transport failure, passed on as a
// system error whose user text is the general one; it is not mapped like a refusal, and the connection is
// left for its owner to drop.
TEST_F(SessionStartTest, AnEndedConnectionIsATransportFailure) {
    // Overrides call alone, so nextEvent on this channel is the one of the base class.
    class Ended : public SpeechServiceChannel {
    public:
        tts::Reply call(const std::string&, const std::string&, const std::string&, const std::vector<tts::PassedFile>&,
                        std::chrono::milliseconds) override {
            return {};
        }
    };
    requests_.setChannel(std::make_shared<Ended>());
    // A plain request and an event poll must both report the same kind of failure. The second runs
    // over the channel that the first left connected.
    const std::function<void()> operations[] = {
        [&] { requests_.perform("session.audio", "s/seg0", Json::object(), {200}); },
        [&] { requests_.nextEvent("s", 3); },
    };
    for (const auto& operation : operations) {
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const ReaderError& error) {
            ADD_FAILURE() << "mapped like a refusal: " << error.message();
        } catch (const std::system_error& error) {
            // Compares the error code with the portable condition, so the platform's own number
            // does not matter.
            EXPECT_EQ(error.code(), std::errc::connection_reset);
            EXPECT_EQ(L10n::userMessage(error), text("error.generic"));
        }
        EXPECT_TRUE(requests_.connected());
    }
}

// A cancelled caller sends nothing; one cancelled while it waits gets its cancellation at once, and the answer
// that comes afterwards changes nothing (a time-out then does not drop the connection).
TEST_F(SessionStartTest, ACancelledRequestEndsAtOnce) {
    // Holds each request until release() is called and notes its arrival, which lets the test
    // cancel a caller at a known point. The mutex guards both the list and the flag, as requests
    // and test run on different threads.
    class Held : public SpeechServiceChannel {
    public:
        tts::Reply call(const std::string& operation, const std::string&, const std::string&,
                        const std::vector<tts::PassedFile>&, std::chrono::milliseconds) override {
            wait(operation);
            return {0, "", true};  // the answer, when it comes, is a time-out
        }
        tts::EventReply nextEvent(const std::string&, uint64_t, std::chrono::milliseconds) override {
            wait("poll");
            return {false, false, "", true};
        }
        // Arrival is announced before the wait. The condition variable gives up the mutex while it
        // waits, so the test can get in to look at the list or to release, and the predicate
        // covers wake-ups without a release.
        void wait(const std::string& what) {
            std::unique_lock lock(mutex);
            started.push_back(what);
            changed.notify_all();
            // (A give-up, so that a request that was not cancelled fails the test instead of hanging it.)
            changed.wait_for(lock, std::chrono::seconds(10), [this] { return released; });
        }
        // Counts all arrivals so far, not the requests now waiting, so a caller must pass a
        // running total.
        void waitUntilStarted(std::size_t count) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return started.size() >= count; });
        }
        void release() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> started;
        bool released = false;
    };
    // Shared, because a cancelled caller returns while the channel is still inside its request.
    // The test keeps its own pointer to watch and release it.
    auto held = std::make_shared<Held>();
    requests_.setChannel(held);
    bool timedOut = false;
    requests_.setOnTimeout([&timedOut] { timedOut = true; });
    // True for a cancellation alone; a normal return and every other exception give false.
    // Catching everything also matters for the thread below, since an exception leaving a thread
    // function ends the process.
    const auto cancelled = [](const std::function<void()>& operation) {
        try {
            operation();
        } catch (const ServiceRequestCancelled&) {
            return true;
        } catch (...) {
        }
        return false;
    };
    // Stopped before any request is made, which covers the path where nothing may be sent.
    std::stop_source early;
    early.request_stop();
    EXPECT_TRUE(cancelled([&] { requests_.perform("health.get", "", Json::object(), {200}, std::nullopt, early.get_token()); }));
    EXPECT_TRUE(cancelled([&] { requests_.nextEvent("s", 0, early.get_token()); }));
    {
        std::lock_guard lock(held->mutex);
        EXPECT_TRUE(held->started.empty());  // nothing was sent
    }
    // Not connected, but cancelled first: the cancellation is what the caller hears.
    requests_.setChannel(nullptr);
    EXPECT_TRUE(cancelled([&] { requests_.nextEvent("s", 0, early.get_token()); }));
    requests_.setChannel(held);

    const std::function<void(std::stop_token)> waits[] = {
        [&](std::stop_token stop) { requests_.perform("session.audio", "s/seg0", Json::object(), {200}, std::nullopt, stop); },
        [&](std::stop_token stop) { requests_.nextEvent("s", 0, stop); },
    };
    // Total of requests that have reached the channel: 1 in the first round, 2 in the second,
    // because the list keeps the first entry.
    std::size_t begun = 0;
    for (const auto& operation : waits) {
        std::stop_source stop;
        bool result = false;
        std::thread waiter([&] { result = cancelled([&] { operation(stop.get_token()); }); });
        // Without this the stop could come before the request is sent, and the loop would merely
        // repeat the early case above.
        held->waitUntilStarted(++begun);
        stop.request_stop();
        waiter.join();  // ends while the channel still holds the request
        // Written by the other thread and read after the join, so it needs no lock.
        EXPECT_TRUE(result);
    }
    // Both held requests get their answers from here on, long after their callers have gone.
    held->release();
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(requests_.connected());
}

// A refused reply is logged with the operation, its status and the body as an object (an empty one when the
// body is not a JSON object); the service's message is not what the user reads.
TEST_F(SessionStartTest, ARefusedReplyIsLoggedWithItsStatusAndBody) {
    // The statuses choose different user texts. The first two bodies are no JSON objects and must
    // be logged as {}, while the third must appear in full, including the service's message that
    // the user is not shown.
    const struct {
        const char* operation;
        tts::Reply reply;
        const char* line;
        const char* key;
    } cases[] = {
        {"voices.activate", {503, "not json"}, "TTS operation voices.activate failed (503): {}", "read.service.unavailable"},
        {"voices.list", {500, "[1,2]"}, "TTS operation voices.list failed (500): {}", "read.service.failed"},
        {"voices.register", {422, R"({"error":{"code":"INVALID_VOICE","message":"no such file"}})"},
         R"(TTS operation voices.register failed (422): {"error":{"code":"INVALID_VOICE","message":"no such file"}})",
         "read.service.invalidVoice"},
    };
    // The log must go to standard error before the capture starts, since that is the stream the
    // capture reads.
    platform::setLogToStandardError(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        channel_->script[c.operation] = {c.reply};
        test::StandardErrorCapture captured(root_ / "stderr.txt");
        // Stays empty when nothing is thrown, and the comparison below then fails, so a missing
        // error needs no check of its own.
        std::optional<std::string> shown;
        try {
            // The statuses listed are the ones taken as success; all three scripted replies lie
            // outside them.
            requests_.perform(c.operation, "", Json::object(), {200, 201});
        } catch (const ReaderError& error) {
            shown = error.message();
        }
        // Ends the capture before its text is read and before the checks can print anything.
        captured.restore();
        EXPECT_EQ(shown, text(c.key));
        // A search and not a comparison, so whatever the logger writes around the line does not
        // matter.
        EXPECT_NE(captured.text().find(c.line), std::string::npos) << captured.text();
    }
}

// Two requests in flight wait each for its own answer: one the service holds back does not hold up another,
// and its time-out, when it comes, is its own.
TEST_F(SessionStartTest, TwoRequestsInFlightWaitEachForItsOwnAnswer) {
    // Answers everything at once except "session.audio", which it holds until released. The flags
    // are guarded by the mutex, and the condition variable is used in both directions: first to
    // report that the request is held, then to let it go.
    class Split : public SpeechServiceChannel {
    public:
        tts::Reply call(const std::string& operation, const std::string&, const std::string&,
                        const std::vector<tts::PassedFile>&, std::chrono::milliseconds) override {
            if (operation != "session.audio") return {200, R"({"ok":true})"};
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            // (A give-up, so that requests made one after the other fail the test instead of hanging it.)
            changed.wait_for(lock, std::chrono::seconds(5), [this] { return released; });
            // Set after a release and after the give-up alike. Found true before the test has
            // released anything, it means that the other request had to wait for this one.
            heldAnswered = true;
            return {0, "", true};
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
        bool heldAnswered = false;
    };
    auto split = std::make_shared<Split>();
    requests_.setChannel(split);
    std::optional<std::string> audioError;
    std::thread waiter([&] {
        try {
            requests_.perform("session.audio", "s/seg0", Json::object(), {200});
        } catch (const ReaderError& error) {
            audioError = error.message();
        }
    });
    {
        std::unique_lock lock(split->mutex);
        // Makes sure the two requests overlap: the second is sent only when the first is inside
        // the channel.
        split->changed.wait(lock, [&] { return split->held; });
    }
    // If requests were handled one after the other, this would return only after the five-second
    // give-up, with heldAnswered already true.
    EXPECT_EQ(replyObject(requests_.perform("health.get", "", Json::object(), {200})), (Json{{"ok", true}}));
    {
        std::lock_guard lock(split->mutex);
        EXPECT_FALSE(split->heldAnswered) << "the other request was answered first";
        split->released = true;
        split->changed.notify_all();
    }
    // The waiter writes audioError, so it may be read only after the join.
    waiter.join();
    EXPECT_EQ(audioError, text("read.service.timeout"));
}

TEST_F(SessionStartTest, RefusedStatusesBecomeUserTexts) {
    // The body cannot be parsed, so the status alone has to lead to the user's text.
    channel_->script["voices.activate"] = {{503, "not json"}};
    try {
        requests_.perform("voices.activate", "v", Json::object(), {200});
        FAIL();
    } catch (const ReaderError& error) {
        EXPECT_EQ(error.message(), text("read.service.unavailable"));
    }
    EXPECT_EQ(channel_->sent.back().timeout, 330s);
    // An empty body and a body that is no object both count as an empty object, so callers can
    // look up fields without checking first. Broken JSON throws instead.
    EXPECT_EQ(replyObject(""), Json::object());
    EXPECT_EQ(replyObject("[1,2]"), Json::object());
    EXPECT_THROW(replyObject("{"), std::exception);
}

// The real service in mock mode: the text travels inline up to 8 MiB, through a private file up to 64 MiB
// (gone afterwards), and above that nothing is sent or written.
class SessionTextSizeTest : public SessionStartTest {
protected:
    // Passes requests on to the real service, noting how the text travelled.
    class Recording : public SpeechServiceChannel {
    public:
        explicit Recording(std::shared_ptr<TtsClientChannel> inner) : inner_(std::move(inner)) {}
        tts::Reply call(const std::string& operation, const std::string& resourceId, const std::string& payload,
                        const std::vector<tts::PassedFile>& files, std::chrono::milliseconds timeout) override {
            if (operation == "session.create") {
                const Json parsed = Json::parse(payload);
                inline_ = parsed.contains("text");
                const auto path = parsed.value("text_file_path", std::string());
                // Looked at before the request is passed on, because the file is gone once the
                // session exists. More than the inline limit on disk means that the text is really
                // in there; file_size throws if the path does not exist.
                fileExisted_ = !path.empty() && std::filesystem::file_size(path) > inlineTextLimit;
                filesPassed_ = files.size();
            }
            // The service indexes up to 64 MiB of text inside "session.create", which a machine busy with other
            // work can take longer than the app's wait for; how the text travels is what is checked here.
            if (operation == "session.create") timeout = std::max<std::chrono::milliseconds>(timeout, std::chrono::minutes(2));
            return inner_->call(operation, resourceId, payload, files, timeout);
        }
        // These three describe the latest "session.create"; other operations leave them alone.
        bool inline_ = false;
        bool fileExisted_ = false;
        std::size_t filesPassed_ = 0;

    private:
        std::shared_ptr<TtsClientChannel> inner_;
    };

    // Runs after the base constructor, so the scripted channel set there is replaced by the
    // recorder around the real service.
    void SetUp() override {
        // The XDG rules want the runtime directory open to its owner alone, while
        // create_directories leaves the mode to the umask.
        chmod((root_ / "runtime").c_str(), 0700);
        tts::SpawnOptions options;
        options.executable = TTS_SERVICE_EXECUTABLE;
        options.arguments = {"--mock", "--mock-delay-ms", "5000"};
        // The service gets the same runtime folder as the test process, so both sides look for the
        // private text file under the same root.
        options.environment = {{"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
                               {"XDG_CACHE_HOME", (root_ / "cache").string()}};
        std::string error;
        auto client = tts::TtsClient::spawn(options, &error);
        // A fatal failure in SetUp keeps the test body from running, so the body can rely on the
        // channels being there.
        ASSERT_TRUE(client) << error;
        real_ = std::make_shared<TtsClientChannel>(std::move(client));
        recording_ = std::make_shared<Recording>(real_);
        requests_.setChannel(recording_);
    }
    // Kept beside the recorder so that a test can reach the service directly, without going
    // through the recording.
    std::shared_ptr<TtsClientChannel> real_;
    std::shared_ptr<Recording> recording_;
};

TEST_F(SessionTextSizeTest, TextTravelsInlineThenByFileThenIsRefused) {
    struct Case {
        std::size_t bytes;
        bool throughFile;
    };
    // The sizes sit on the edges: the last that goes inline, the first that needs a file and the
    // last that a file may hold.
    for (const Case c : {Case{inlineTextLimit, false}, Case{inlineTextLimit + 1, true}, Case{fileTextLimit, true}}) {
        SCOPED_TRACE(c.bytes);
        std::string body(c.bytes, 'a');
        // A space at bytes 79, 159 and so on gives words of 79 letters, with no line break in the
        // whole text.
        for (std::size_t i = 79; i < body.size(); i += 80) body[i] = ' ';
        // Six bytes replace six, so the size stays exactly at the limit under test.
        body.replace(0, 6, "Start ");
        const auto started = startServiceSession(requests_, request(body));
        ASSERT_TRUE(started);
        EXPECT_EQ(recording_->inline_, !c.throughFile);
        EXPECT_EQ(recording_->fileExisted_, c.throughFile);
        // The file is handed over with the request as well as named in the payload, hence one
        // passed file.
        EXPECT_EQ(recording_->filesPassed_, c.throughFile ? 1u : 0u);
        // One line of 80-byte words: the service indexed the whole text.
        EXPECT_EQ(started->reply["total_lines"], 1);
        EXPECT_GE(started->reply["total_clauses"].get<int64_t>(), 1);
        EXPECT_EQ(filesLeft(), 0u) << "the text file is gone once the session exists";
        // Sent straight to the service, past the recorder, so that this session is given up before
        // the next size is tried.
        EXPECT_EQ(real_->call("session.delete", started->id, "{}", {}, 20s).status, 202);
    }
    // One byte over the largest size that was accepted above.
    std::string tooLong(fileTextLimit + 1, 'b');
    try {
        startServiceSession(requests_, request(tooLong));
        FAIL() << "above 64 MiB must be refused";
    } catch (const ReaderError& error) {
        EXPECT_EQ(error.message(), L10n::localizedString("PDF 正文超过 TTS Service 支持的 64 MiB 上限。",
                                                         L10n::currentLanguageCode()));
    }
    // Shows that the size is checked before the file is written, or that nothing of it stays
    // behind.
    EXPECT_EQ(filesLeft(), 0u);
    // The private folder is ours alone.
    struct stat info {};
    // The folder exists by now because the two larger sizes above went through it; this check
    // depends on their having run first.
    ASSERT_EQ(stat((root_ / "runtime" / "tessaril" / "TessarilTTS").c_str(), &info), 0);
    // The mask removes the file type bits and leaves the permissions for owner, group and others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tessaril::speech
