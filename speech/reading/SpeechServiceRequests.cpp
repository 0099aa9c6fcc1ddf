/*
 * Sends named operations with a JSON payload to the speech service and turns the answers into a
 * body or an exception. Requests copy the shared channel pointer under mutex_, run the blocking
 * call through awaitUnlessStopped and sort the outcome into time-out, lost connection or answer; a
 * time-out removes the channel until setChannel supplies another. startServiceSession builds on
 * perform: it tries to restart a stopped session, otherwise creates one, and asks stillCurrent
 * between the slow steps so that a superseded run withdraws. The folder helpers insist on
 * directories private to the current user.
 */
#include "speech/reading/SpeechServiceRequests.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <system_error>

#include "platform/AtomicFile.hpp"
#include "platform/Log.hpp"
#include "platform/Paths.hpp"
#include "platform/Uuid.hpp"
#include "speech/reading/ReadingServiceErrors.hpp"

namespace tessaril::speech {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Looks the text up at once, so a ReaderError built from it keeps the language that was current at
// the throw.
std::string localized(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// The payload keys whose paths the service only accepts with a descriptor for the same file.
std::vector<std::string> fileKeys(const std::string& operation) {
    if (operation == "service.configure") return {"model_dir", "ref_audio"};
    if (operation == "voices.register") return {"source_path"};
    if (operation == "session.create" || operation == "session.control") return {"text_file_path"};
    return {};
}

// Descriptors opened for one request, closed when it is done.
struct OpenFiles {
    // This struct owns the descriptors and a copy would close them twice, so perform keeps a
    // single instance behind a shared_ptr.
    std::vector<tts::PassedFile> files;
    ~OpenFiles() {
        for (const auto& file : files) ::close(file.fd);
    }
};

// A private folder of ours: created 0700, refused when it is a link or belongs to someone else.
void ensurePrivateFolder(const std::filesystem::path& folder) {
    // An existing entry is accepted here; the checks below decide whether it may be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "mkdir " + folder.string());
    // O_NOFOLLOW makes the open fail on a link. The facts are then read from the descriptor, not
    // the path, so they describe exactly what was opened.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + folder.string());
    struct stat info {};
    const int status = ::fstat(fd, &info);
    ::close(fd);
    // Any permission for group or others is refused, not repaired: 0700 passes, while 0750 leaves
    // 0050 under the mask and throws.
    if (status != 0 || info.st_uid != ::getuid() || (info.st_mode & 0077) != 0)
        throw std::system_error(EPERM, std::generic_category(), "not a private folder: " + folder.string());
}

// A connection that ended before its answer came is a transport failure, passed on as such: it is not a
// refusal by the service, which always answers with a status.
std::system_error connectionEnded() {
    return std::system_error(ECONNRESET, std::generic_category(), "the connection to the speech service ended");
}

void removeQuietly(const std::optional<std::filesystem::path>& file) {
    if (!file) return;
    // The error_code overload does not throw on a failed removal, which matters because a
    // destructor calls this.
    std::error_code ignored;
    std::filesystem::remove(*file, ignored);
}

// Runs `call` and waits for its answer. A stop requested before it starts means it never runs; one requested
// while it waits ends the wait at once: the call goes on on its own thread and its answer is dropped.
template <class Answer>
Answer awaitUnlessStopped(const std::stop_token& stop, std::function<Answer()> call) {
    if (stop.stop_requested()) throw ServiceRequestCancelled();
    // A default token can never be stopped, so the call runs on the caller's own thread and its
    // exceptions pass straight through.
    if (!stop.stop_possible()) return call();
    struct Box {
        std::mutex mutex;
        std::condition_variable settled;
        std::optional<Answer> answer;
        std::exception_ptr error;
        bool done = false;
    };
    // Shared by the waiter and the detached thread, because either may finish first. For the same
    // reason the call must own what it uses and hold no references into the caller's stack.
    auto box = std::make_shared<Box>();
    std::thread([box, call = std::move(call)] {
        std::optional<Answer> answer;
        std::exception_ptr error;
        try {
            answer = call();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(box->mutex);
        box->answer = std::move(answer);
        box->error = error;
        box->done = true;
        box->settled.notify_all();
    }).detach();
    // The callback takes the mutex so that its notification cannot fall between the waiter's test
    // and its sleep. It is registered before the lock below is taken: with a stop already
    // requested it runs right here, and would block on a mutex this thread held. On the way out
    // the lock is released first, so a callback still running can finish.
    std::stop_callback wake(stop, [box] {
        std::lock_guard lock(box->mutex);
        box->settled.notify_all();
    });
    std::unique_lock lock(box->mutex);
    box->settled.wait(lock, [&] { return box->done || stop.stop_requested(); });
    // A finished call wins over a stop that arrives at the same moment: its answer or error is
    // still delivered.
    if (!box->done) throw ServiceRequestCancelled();
    if (box->error) std::rethrow_exception(box->error);
    return std::move(*box->answer);
}

}  // namespace

std::filesystem::path speechServiceExecutable() {
    // A variable that is set but empty counts as unset.
    if (const char* path = std::getenv("TESSARIL_TTS_SERVICE_PATH"); path && *path) return path;
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    // When the link cannot be read, the result is the bare relative program name.
    return (error ? std::filesystem::path() : self.parent_path()) / "tessaril-tts-service";
}

std::chrono::milliseconds defaultReplyTimeout(const std::string& operation) {
    if (operation == "voices.activate") return 330s;
    if (operation == "health.get") return 5s;
    return 20s;
}

void SpeechServiceRequests::setChannel(std::shared_ptr<SpeechServiceChannel> channel) {
    std::lock_guard lock(mutex_);
    // Requests already under way hold their own pointer to the previous channel and finish on it.
    channel_ = std::move(channel);
}

std::shared_ptr<SpeechServiceChannel> SpeechServiceRequests::channel() const {
    std::lock_guard lock(mutex_);
    return channel_;
}

std::string SpeechServiceRequests::perform(const std::string& operation, const std::string& resourceId,
                                           const Json& payload, const std::set<int>& acceptedStatuses,
                                           std::optional<std::chrono::milliseconds> timeout, std::stop_token stop) {
    auto open = std::make_shared<OpenFiles>();
    for (const std::string& key : fileKeys(operation)) {
        // A key that is absent or not a string is skipped. The path itself also stays in the body
        // that is sent.
        const auto value = payload.find(key);
        if (value == payload.end() || !value->is_string()) continue;
        const std::string path = value->get<std::string>();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Nothing has been sent yet, and descriptors opened for earlier keys are closed as the
        // exception unwinds.
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
        open->files.push_back({key, fd});
    }
    const std::string body = payload.is_null() ? std::string("{}") : payload.dump();
    if (stop.stop_requested()) throw ServiceRequestCancelled();  // before the connection is even looked at
    auto channel = this->channel();
    if (!channel) throw ReaderError(localized("TTS Service 尚未连接。"));
    const auto wait = timeout.value_or(defaultReplyTimeout(operation));
    // The descriptors stay open until the call is over, even when a stop has ended the wait before.
    const tts::Reply reply = awaitUnlessStopped<tts::Reply>(
        stop, [channel, open, operation, resourceId, body, wait] {
            return channel->call(operation, resourceId, body, open->files, wait);
        });
    if (reply.timedOut) {
        {
            std::lock_guard lock(mutex_);
            // Only the channel that timed out is dropped; another thread may have installed a new
            // one during the wait.
            if (channel_ == channel) channel_.reset();
        }
        // Runs after the lock is released, so the callback may call setChannel or channel itself.
        // Several requests timing out on one channel each call it.
        if (onTimeout_) onTimeout_();
        throw ReaderError(localized("read.service.timeout"));
    }
    if (reply.status == 0) throw connectionEnded();
    // Accepted statuses can include refusals such as 409; the caller then has to read the outcome
    // from the body.
    if (acceptedStatuses.contains(reply.status)) return reply.body;
    // With exceptions turned off, unreadable JSON yields a discarded value, which is not an
    // object, so the log shows {}.
    const Json parsed = Json::parse(reply.body, nullptr, false);
    const Json object = parsed.is_object() ? parsed : Json::object();
    platform::log(platform::LogLevel::error, "PDFSpeech", "TTS operation " + operation + " failed (" + std::to_string(reply.status) +
                                          "): " + object.dump());
    throw ReaderError(serviceErrorMessage(reply.status, serviceErrorCode(reply.body)));
}

tts::EventReply SpeechServiceRequests::nextEvent(const std::string& sessionId, uint64_t afterId, std::stop_token stop) {
    if (stop.stop_requested()) throw ServiceRequestCancelled();
    auto channel = this->channel();
    if (!channel) throw ReaderError(localized("TTS Service 尚未连接。"));
    tts::EventReply reply = awaitUnlessStopped<tts::EventReply>(
        stop, [channel, sessionId, afterId] { return channel->nextEvent(sessionId, afterId, eventPollTimeout); });
    // As in perform, a timed-out poll costs the whole connection, and other requests then fail as
    // not connected.
    if (reply.timedOut) {
        {
            std::lock_guard lock(mutex_);
            if (channel_ == channel) channel_.reset();
        }
        if (onTimeout_) onTimeout_();
        throw ReaderError(localized("read.service.timeout"));
    }
    if (!reply.delivered) throw connectionEnded();
    return reply;
}

void SpeechServiceRequests::deleteSession(const std::string& sessionID) noexcept {
    try {
        // 404 is accepted because the session is then already gone. Without a stop token this
        // blocks the calling thread for up to the default reply time-out.
        replyObject(perform("session.delete", sessionID, Json::object(), {200, 202, 404}));
    } catch (...) {
    }
}

Json replyObject(const std::string& body) {
    // An empty string is not valid JSON and would make the parser throw.
    if (body.empty()) return Json::object();
    Json parsed = Json::parse(body);  // throws on unreadable JSON
    return parsed.is_object() ? parsed : Json::object();
}

std::filesystem::path textInputFolder() {
    const auto root = platform::runtimeDirectory() / "tessaril";
    // The parent is checked before the child is made: mkdir creates one level only, and inside a
    // private parent no other ordinary user can replace the child.
    ensurePrivateFolder(root);
    const auto folder = root / "TessarilTTS";
    ensurePrivateFolder(folder);
    return folder;
}

std::filesystem::path makeAudioDirectory() {
    const auto root = platform::runtimeDirectory() / "tessaril";
    ensurePrivateFolder(root);
    const auto folder = root / ("TessarilSpeech-" + platform::randomUUIDUppercase());
    ensurePrivateFolder(folder);
    return folder;
}

// Works byte by byte: "../a b" becomes ".._a_b" and, because of the leading dot, "_.._a_b.wav". An
// empty id gives "_.wav".
std::string segmentAudioFileName(const std::string& segmentID) {
    // The id comes from the service: it never leaves the folder nor hides in it.
    std::string name = segmentID;
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        if (!plain) c = '_';
    }
    if (name.empty() || name.front() == '.') name.insert(name.begin(), '_');
    return name + ".wav";
}

std::string textDigest(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The raw digest may contain zero bytes, so the length is passed explicitly.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::optional<StartedSession> startServiceSession(SpeechServiceRequests& requests, const SessionRequest& request) {
    if (!request.stillCurrent()) return std::nullopt;
    Json payload{{"locale", "auto"}, {"playback_speed", request.playbackRate}, {"target_buffer_seconds", 180}};
    if (!request.boundaries.empty()) {
        payload["boundary_version"] = "utf8-v1";
        payload["forced_boundaries_utf8"] = request.boundaries;
    }

    std::optional<std::filesystem::path> textFile;
    if (request.text.size() > fileTextLimit) throw ReaderError(localized("PDF 正文超过 TTS Service 支持的 64 MiB 上限。"));
    // Sizes are in bytes, and a text of exactly inlineTextLimit still travels inside the payload.
    // For a longer one perform opens the file named by text_file_path and passes its descriptor
    // along.
    if (request.text.size() > inlineTextLimit) {
        textFile = textInputFolder() / (platform::randomUUIDUppercase() + ".txt");
        platform::writeFileAtomically(*textFile, request.text, 0600);
        payload["text_file_path"] = textFile->string();
    } else {
        payload["text"] = request.text;
    }
    // The service reads the file while it answers "session.create": it goes on every way out.
    struct RemoveOnExit {
        // Refers to textFile, which is declared earlier and therefore outlives this guard. For
        // inline text it is empty and nothing is removed.
        const std::optional<std::filesystem::path>& file;
        ~RemoveOnExit() { removeQuietly(file); }
    } removeOnExit{textFile};

    StartedSession started;
    Json created = Json::object();
    const std::string digest = textDigest(request.text);
    const auto& candidate = request.reusable;
    // Reuse needs a non-empty document URL and the same document, start page and text; the digest
    // stands in for comparing the texts.
    if (candidate && !request.documentURL.empty() && candidate->documentURL == request.documentURL &&
        request.reuseAllowed && candidate->startPageIndex == request.startPageIndex && candidate->textDigest == digest) {
        if (!request.stillCurrent()) return std::nullopt;
        // Whatever the restart throws leads on to session.create. After a time-out perform has
        // dropped the channel, so that request fails as not connected unless a new channel was set
        // meanwhile.
        try {
            const Json reply = replyObject(
                requests.perform("session.control", candidate->id, Json{{"action", "restart"}}, {200, 404, 409}));
            if (reply.value("accepted", false) == true) {
                created["session_id"] = candidate->id;
                // Filled in from the request, not from the reply, so that the boundary check at
                // the end lets a restarted session through.
                created["boundary_version"] = request.boundaries.empty() ? "none" : "utf8-v1";
                const auto cursor = reply.find("event_cursor");
                started.eventCursor = (cursor != reply.end() && cursor->is_number() && cursor->get<double>() >= 0)
                                          ? cursor->get<uint64_t>()
                                          : 0;
                const auto cached = reply.find("cached_segments");
                const int64_t cachedSegments = (cached != reply.end() && cached->is_number_integer()) ? cached->get<int64_t>() : 0;
                started.startFromCacheImmediately = cachedSegments > 0;
                started.reused = true;
                platform::log(platform::LogLevel::info, "PDFSpeech", "reused TTS Session with " + std::to_string(cachedSegments) +
                                                     " cached segments");
            }
        } catch (const std::exception&) {
            // A refused or failed restart falls back to a new session.
        }
    }

    if (!created.contains("session_id")) {
        if (!request.stillCurrent()) return std::nullopt;
        // Up to 30 attempts with 29 waits of 500 ms between them, so 14.5 s of waiting besides the
        // requests. A busy answer to the last attempt is reported as a failure.
        for (int attempt = 1;; ++attempt) {
            created = replyObject(requests.perform("session.create", "", payload, {200, 201, 202, 409}));
            if (created.contains("session_id") && created["session_id"].is_string()) break;
            const auto error = created.find("error");
            // The Json default lets a missing or non-string code compare as unequal instead of
            // throwing.
            const bool busy = error != created.end() && error->is_object() && error->value("code", Json()) == "BUSY";
            if (busy && attempt != sessionCreateAttempts) {
                // A cancelled wait is a quiet stop, like a superseded run.
                if (request.sleep && !request.sleep(std::chrono::milliseconds(500))) return std::nullopt;
                if (!request.stillCurrent()) return std::nullopt;
                continue;
            }
            platform::log(platform::LogLevel::error, "PDFSpeech", "TTS create session failed: " + created.dump());
            throw ReaderError(localized("read.service.failed"));
        }
    }

    started.id = created["session_id"].get<std::string>();
    started.reply = created;
    // The session now exists at the service but nobody will use it, so it is deleted before
    // withdrawing. This applies to a restarted session as well.
    if (!request.stillCurrent()) {
        requests.deleteSession(started.id);
        return std::nullopt;
    }
    // Without this confirmation the segments need not break at the forced offsets, so the session
    // is given up.
    if (!request.boundaries.empty() && created.value("boundary_version", Json()) != "utf8-v1") {
        requests.deleteSession(started.id);
        throw ReaderError(localized("read.image.boundaryUnsupported"));
    }
    return started;
}

}  // namespace tessaril::speech
