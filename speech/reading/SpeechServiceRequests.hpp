#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "localization/L10n.hpp"
#include "localization/LocalizedMessage.hpp"
#include "tts-service/client/TtsClient.hpp"

// The read-aloud client's requests to the speech service: one way to send an operation and wait for its
// reply with a time-out, the user texts of a refused reply, and the creation of a reading session. Calls
// block their thread (the controller runs them off its own executor) and are safe to make from several
// threads at once; a time-out counts the service as dead and drops the connection.
namespace tessaril::speech {

// The controller's own user-facing error. A message given by key is worded in the language current when it
// is shown; a string is shown as given.
class ReaderError : public TessarilLocalizedError {
public:
    explicit ReaderError(L10n::LocalizedMessage message) : message_(std::move(message)) {}
    explicit ReaderError(std::string message) : message_(L10n::LocalizedMessage::verbatim(std::move(message))) {}
    std::string localizedDescription() const override { return message_.text(); }
    std::string message() const { return message_.text(); }

private:
    L10n::LocalizedMessage message_;
};

// A request whose caller was cancelled before or while it waited for the answer.
class ServiceRequestCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "the request to the speech service was cancelled"; }
};

// How requests reach the service: the real client, or a scripted stand-in in tests.
class SpeechServiceChannel {
public:
    virtual ~SpeechServiceChannel() = default;
    virtual tts::Reply call(const std::string& operation, const std::string& resourceId, const std::string& payload,
                            const std::vector<tts::PassedFile>& files, std::chrono::milliseconds timeout) = 0;
    // The next generation event of a session after `afterId` (a long poll).
    virtual tts::EventReply nextEvent(const std::string& sessionId, uint64_t afterId, std::chrono::milliseconds timeout) {
        (void)sessionId;
        (void)afterId;
        (void)timeout;
        return {};
    }
};

// A channel over a spawned `tessaril-tts-service` process.
class TtsClientChannel final : public SpeechServiceChannel {
public:
    explicit TtsClientChannel(std::unique_ptr<tts::TtsClient> client) : client_(std::move(client)) {}
    tts::Reply call(const std::string& operation, const std::string& resourceId, const std::string& payload,
                    const std::vector<tts::PassedFile>& files, std::chrono::milliseconds timeout) override {
        return client_->call(operation, resourceId, payload, files, timeout);
    }
    tts::EventReply nextEvent(const std::string& sessionId, uint64_t afterId, std::chrono::milliseconds timeout) override {
        return client_->nextEvent(sessionId, afterId, timeout);
    }
    tts::TtsClient& client() { return *client_; }

private:
    std::unique_ptr<tts::TtsClient> client_;
};

// The service program: $TESSARIL_TTS_SERVICE_PATH, else `tessaril-tts-service` beside the running program.
std::filesystem::path speechServiceExecutable();

// The time an operation waits for its reply unless the caller says otherwise.
std::chrono::milliseconds defaultReplyTimeout(const std::string& operation);
// The long-poll of generation events always waits this long.
inline constexpr std::chrono::milliseconds eventPollTimeout{25'000};

class SpeechServiceRequests {
public:
    // Replaces (or with nullptr drops) the connection.
    void setChannel(std::shared_ptr<SpeechServiceChannel> channel);
    std::shared_ptr<SpeechServiceChannel> channel() const;
    bool connected() const { return channel() != nullptr; }
    // Called after a time-out has dropped the connection (the heartbeat goes with it).
    void setOnTimeout(std::function<void()> onTimeout) { onTimeout_ = std::move(onTimeout); }

    // Sends an operation and returns the reply body when its status is accepted. Paths under the file keys
    // of the operation travel as open descriptors. Throws ReaderError: not connected, the mapped text of a
    // refused status, or "read.service.timeout" (after dropping the connection); a connection that ended
    // before the answer throws std::system_error (ECONNRESET). A stop requested on `stop` before the request
    // goes out sends nothing, and one requested while it waits ends the wait at once; both throw
    // ServiceRequestCancelled (an answer that comes later is dropped).
    std::string perform(const std::string& operation, const std::string& resourceId, const nlohmann::json& payload,
                        const std::set<int>& acceptedStatuses,
                        std::optional<std::chrono::milliseconds> timeout = std::nullopt, std::stop_token stop = {});
    // Waits for the next event of a session (25 s). Throws like `perform`.
    tts::EventReply nextEvent(const std::string& sessionId, uint64_t afterId, std::stop_token stop = {});
    // Deletes a session and ignores the outcome.
    void deleteSession(const std::string& sessionID) noexcept;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<SpeechServiceChannel> channel_;
    std::function<void()> onTimeout_;
};

// A reply body as an object: empty means {}, JSON that is not an object means {}; unreadable JSON throws.
nlohmann::json replyObject(const std::string& body);

// A stopped session that may be restarted for the same document, start page and text.
struct ReusableSession {
    std::string id;
    std::string documentURL;
    int startPageIndex = 0;
    std::string textDigest;  // SHA-256 of the spoken text's UTF-8 bytes, raw
};

// What a reading session is created from.
struct SessionRequest {
    std::string text;                  // the spoken text, cue phrases included
    std::vector<int64_t> boundaries;   // forced segment boundaries (UTF-8 offsets)
    double playbackRate = 1.0;         // already clamped to 0.5…3.0
    int startPageIndex = 0;
    bool reuseAllowed = false;
    std::string documentURL;
    std::optional<ReusableSession> reusable;
    // False once a newer start or a stop has superseded this one: the run then withdraws quietly.
    std::function<bool()> stillCurrent = [] { return true; };
    // The wait between busy answers; returns false when cancelled.
    std::function<bool(std::chrono::milliseconds)> sleep;
};

struct StartedSession {
    std::string id;
    uint64_t eventCursor = 0;
    bool reused = false;
    bool startFromCacheImmediately = false;
    nlohmann::json reply;  // the service's answer (of "session.create", or the restart facts)
};

inline constexpr std::size_t inlineTextLimit = 8'388'608;
inline constexpr std::size_t fileTextLimit = 67'108'864;
inline constexpr int sessionCreateAttempts = 30;

// The private folder for texts handed to the service: $XDG_RUNTIME_DIR/tessaril/TessarilTTS (0700, ours).
std::filesystem::path textInputFolder();
// A new private folder for one session's segment audio: $XDG_RUNTIME_DIR/tessaril/TessarilSpeech-<UUID> (0700).
std::filesystem::path makeAudioDirectory();
// The file name of a segment's WAV in that folder: its id (characters other than letters, digits, '.', '-' and
// '_' replaced, never leading with a dot) followed by ".wav".
std::string segmentAudioFileName(const std::string& segmentID);
// SHA-256 of the text, as 32 raw bytes.
std::string textDigest(const std::string& text);

// Restarts the reusable session when it fits, else creates a session (retrying while the service is busy)
// and checks that it took the forced boundaries. Nothing when the run was superseded (a session made for it
// is deleted). The temporary text file never outlives the call. Throws ReaderError or the request's error.
std::optional<StartedSession> startServiceSession(SpeechServiceRequests& requests, const SessionRequest& request);

}  // namespace tessaril::speech
