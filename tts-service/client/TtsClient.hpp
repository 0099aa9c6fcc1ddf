#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessaril::tts {

// How the service process is started.
struct SpawnOptions {
    std::string executable;                                        // path of tessaril-tts-service
    std::vector<std::string> arguments;                            // passed after "--ipc-fd N"
    std::vector<std::pair<std::string, std::string>> environment;  // added to or replacing the parent's
    bool answerWatchdog = true;                                    // answer the service's liveness calls
    std::chrono::milliseconds heartbeatInterval{5000};  // "watchdog.heartbeat" period; 0 sends none
    std::string standardErrorPath;  // when set, the service's standard error is appended to this file
};

// One operation's answer. `status` 0 means the connection ended before the answer came.
struct Reply {
    int status = 0;
    std::string body;
    bool timedOut = false;  // no answer within the caller's time-out (status stays 0)
};

// One long-poll answer. `delivered` is false when the connection ended first.
struct EventReply {
    bool delivered = false;
    bool terminal = false;
    std::string body;
    bool timedOut = false;  // no answer within the caller's time-out
};

// A path the app authorises by passing an open descriptor for it beside the payload key naming it.
struct PassedFile {
    std::string payloadKey;
    int fd = -1;  // borrowed: the client sends a copy and keeps no ownership
};

// The app's connection to one speech service process, spawned with an inherited socket.
//
// Thread-safe: calls and event polls may run from several threads at once; each waits for its own
// answer (requests are multiplexed by id). A reader thread answers the service's liveness calls and
// an optional heartbeat thread sends "watchdog.heartbeat". Destroying the client closes the socket
// (the service then shuts down) and reaps the process.
class TtsClient {
public:
    static std::unique_ptr<TtsClient> spawn(const SpawnOptions& options, std::string* error = nullptr);
    ~TtsClient();
    TtsClient(const TtsClient&) = delete;
    TtsClient& operator=(const TtsClient&) = delete;

    Reply call(const std::string& operation, const std::string& resourceId = "",
               const std::string& payload = "", const std::vector<PassedFile>& files = {});
    EventReply nextEvent(const std::string& taskId, uint64_t afterId);
    // The same with a time-out: a reply that comes later is dropped, and the answer says `timedOut`.
    Reply call(const std::string& operation, const std::string& resourceId, const std::string& payload,
               const std::vector<PassedFile>& files, std::chrono::milliseconds timeout);
    EventReply nextEvent(const std::string& taskId, uint64_t afterId, std::chrono::milliseconds timeout);

    pid_t pid() const { return pid_; }
    bool connected() const;
    // Waits for the process to end; its exit status (or 128 + signal), or nothing on time-out.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // Closes the socket: the service sees the peer gone and shuts down.
    void closeConnection();
    // Ends the process at once (SIGKILL) unless it has already been reaped; waitForExit or the destructor
    // reaps it.
    void terminate();
    // Stops or restarts answering liveness calls (to test the service's client watchdog).
    void setAnswerWatchdog(bool answer);

private:
    struct Pending {
        bool done = false;
        int type = 0;
        std::string meta;
        std::string body;
    };

    TtsClient() = default;
    uint64_t send(uint32_t type, const std::string& meta, const std::string& body,
                  const std::vector<PassedFile>& files, std::shared_ptr<Pending>* pending);
    std::shared_ptr<Pending> wait(uint64_t id, std::shared_ptr<Pending> pending,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                  bool* timedOut = nullptr);
    Reply callFor(const std::string& operation, const std::string& resourceId, const std::string& payload,
                  const std::vector<PassedFile>& files, std::optional<std::chrono::milliseconds> timeout);
    EventReply pollFor(const std::string& taskId, uint64_t afterId, std::optional<std::chrono::milliseconds> timeout);
    void readerLoop();
    void heartbeatLoop(std::chrono::milliseconds interval);

    int socket_ = -1;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
    std::mutex reapMutex_;  // a reaped pid may be reused: reaping and killing never overlap
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::mutex sendMutex_;
    std::map<uint64_t, std::shared_ptr<Pending>> pending_;
    uint64_t nextId_ = 1;
    bool open_ = false;
    bool answerWatchdog_ = true;
    bool stopHeartbeat_ = false;
    std::thread reader_;
    std::thread heartbeat_;
};

// Reads the HTTP-like status of a reply metadata object ({"status":N}); 0 when absent.
int replyStatusFromMeta(const std::string& meta);

}  // namespace tessaril::tts
