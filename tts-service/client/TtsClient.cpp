/*
 * Starts the speech service as a child process on one end of a socket pair and multiplexes
 * requests over the other end. A call registers a pending entry under a fresh id, sends its frame
 * and sleeps on cv_; the reader thread matches each reply to its entry by id and wakes the
 * sleepers. mutex_ guards the connection state and the pending table, sendMutex_ keeps outgoing
 * frames whole, and reapMutex_ guards the child's exit status. sendMutex_ may be held when mutex_
 * is taken, but not the other way round, or two threads could deadlock. The destructor stops the
 * threads before it reaps the process and closes the socket.
 */
#include "tts-service/client/TtsClient.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tts-service/json_reader.h"
#include "tts-service/wire.h"

extern char** environ;

namespace tessaril::tts {

namespace {

// The number under which the child finds its socket, told to it through "--ipc-fd"; it is the
// first one after the standard streams.
constexpr int kChildFd = 3;

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

}  // namespace

int replyStatusFromMeta(const std::string& meta) {
    double v = 0;
    if (json_object_get_number(meta.data(), meta.size(), "status", &v) != 1) return 0;
    return (int)v;
}

std::unique_ptr<TtsClient> TtsClient::spawn(const SpawnOptions& options, std::string* error) {
    int sv[2];
    // Close-on-exec keeps the parent's end out of the child. If the child inherited it, the
    // service would hold its own peer open and not notice the app closing the connection.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        if (error) *error = std::string("socketpair: ") + strerror(errno);
        return nullptr;
    }
    std::vector<std::string> args = {options.executable, "--ipc-fd", std::to_string(kChildFd)};
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    // argv and envp point into the strings of args and env, so neither vector may change until
    // posix_spawn has returned.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : options.environment) {
            // The "=" is part of the comparison, so overriding PATH does not drop an entry such as
            // PATH_EXTRA.
            if (entry.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        }
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [name, value] : options.environment) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], kChildFd);
    if (!options.standardErrorPath.empty())
        posix_spawn_file_actions_addopen(&actions, 2, options.standardErrorPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, options.executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the child's end; while it stayed open, the reader would not
    // see the end of the stream when the service exits.
    close(sv[1]);
    if (rc != 0) {
        close(sv[0]);
        // posix_spawn returns the error number itself, so rc is used here and not errno.
        if (error) *error = std::string("posix_spawn: ") + strerror(rc);
        return nullptr;
    }
    std::unique_ptr<TtsClient> client(new TtsClient());
    client->socket_ = sv[0];
    client->pid_ = pid;
    client->open_ = true;
    client->answerWatchdog_ = options.answerWatchdog;
    tts_socket_tune(sv[0]);
    // The fields above are set before any thread starts. Both threads use a plain pointer to the
    // client, which stays valid because the destructor joins them.
    client->reader_ = std::thread([c = client.get()] { c->readerLoop(); });
    if (options.heartbeatInterval.count() > 0)
        client->heartbeat_ =
            std::thread([c = client.get(), i = options.heartbeatInterval] { c->heartbeatLoop(i); });
    return client;
}

// The order matters. The heartbeat is stopped first, then the shutdown makes the reader's receive
// fail so that it can be joined. The child gets five seconds to exit before SIGKILL. The
// descriptor is closed last, when no thread of the client can use its number any more.
TtsClient::~TtsClient() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopHeartbeat_ = true;
    }
    cv_.notify_all();
    if (heartbeat_.joinable()) heartbeat_.join();
    closeConnection();
    if (reader_.joinable()) reader_.join();
    if (!waitForExit(std::chrono::seconds(5))) {
        terminate();
        waitForExit(std::chrono::seconds(5));
    }
    if (socket_ >= 0) close(socket_);
}

bool TtsClient::connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

void TtsClient::closeConnection() {
    std::lock_guard<std::mutex> lock(mutex_);
    // shutdown wakes a reader blocked in receive, whereas closing here would free the descriptor
    // number for reuse while other threads still hold it.
    if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
}

void TtsClient::terminate() {
    std::lock_guard<std::mutex> reap(reapMutex_);
    if (!exitStatus_ && pid_ > 0) kill(pid_, SIGKILL);
}

void TtsClient::setAnswerWatchdog(bool answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answerWatchdog_ = answer;
}

// Polls every 5 ms instead of blocking in waitpid, and releases reapMutex_ between polls so that
// terminate can get in. The status is checked at least once even with a zero time-out, and a
// stored status answers later calls.
std::optional<int> TtsClient::waitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> reap(reapMutex_);
            if (exitStatus_) return exitStatus_;
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // A child ended by SIGKILL (9) is reported as 137.
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exitStatus_;
            }
            if (r < 0) return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Returns the id of the frame, or 0 when it was not sent; ids start at 1, so 0 is free to mean
// failure.
uint64_t TtsClient::send(uint32_t type, const std::string& meta, const std::string& body,
                         const std::vector<PassedFile>& files, std::shared_ptr<Pending>* pending) {
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) return 0;
        id = nextId_++;
        if (pending) {
            *pending = std::make_shared<Pending>();
            // Registered before the frame goes out, because the reply may arrive before
            // tts_frame_send returns and the reader drops ids it does not find.
            pending_[id] = *pending;
        }
    }
    std::vector<int> fds;
    for (const PassedFile& f : files) fds.push_back(f.fd);
    // Requests, heartbeats and watchdog answers share one socket, so a frame is written under this
    // lock. mutex_ is not held meanwhile, which lets the reader go on delivering replies during a
    // slow send.
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (tts_frame_send(socket_, type, id, meta.data(), (uint32_t)meta.size(), body.data(), body.size(),
                       fds.data(), (uint32_t)fds.size()) != 0) {
        std::lock_guard<std::mutex> l2(mutex_);
        pending_.erase(id);
        return 0;
    }
    return id;
}

std::shared_ptr<TtsClient::Pending> TtsClient::wait(uint64_t id, std::shared_ptr<Pending> pending,
                                                    std::optional<std::chrono::milliseconds> timeout,
                                                    bool* timedOut) {
    // A failed send may have left pending null, so this test must come before the predicate uses
    // it.
    if (id == 0) return nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [&] { return pending->done || !open_; };
    if (timeout) {
        if (!cv_.wait_for(lock, *timeout, ready) && timedOut) *timedOut = true;
    } else {
        cv_.wait(lock, ready);
    }
    // Once the entry is gone, a late reply finds no match and is dropped. An answer that arrived
    // before the connection closed is still returned, since done is tested and not open_.
    pending_.erase(id);
    return pending->done ? pending : nullptr;
}

Reply TtsClient::call(const std::string& operation, const std::string& resourceId, const std::string& payload,
                      const std::vector<PassedFile>& files) {
    return callFor(operation, resourceId, payload, files, std::nullopt);
}

Reply TtsClient::call(const std::string& operation, const std::string& resourceId, const std::string& payload,
                      const std::vector<PassedFile>& files, std::chrono::milliseconds timeout) {
    return callFor(operation, resourceId, payload, files, timeout);
}

EventReply TtsClient::nextEvent(const std::string& taskId, uint64_t afterId) {
    return pollFor(taskId, afterId, std::nullopt);
}

EventReply TtsClient::nextEvent(const std::string& taskId, uint64_t afterId, std::chrono::milliseconds timeout) {
    return pollFor(taskId, afterId, timeout);
}

Reply TtsClient::callFor(const std::string& operation, const std::string& resourceId, const std::string& payload,
                         const std::vector<PassedFile>& files, std::optional<std::chrono::milliseconds> timeout) {
    std::string meta = "{\"op\":" + jsonString(operation) + ",\"resource_id\":" + jsonString(resourceId);
    if (!files.empty()) {
        std::string keys;
        // The keys are joined in the order in which send collects the descriptors, which pairs
        // them up: files with keys "a" and "b" give "a,b".
        for (const PassedFile& f : files) keys += (keys.empty() ? "" : ",") + f.payloadKey;
        meta += ",\"fd_keys\":" + jsonString(keys);
    }
    meta += "}";
    std::shared_ptr<Pending> pending;
    uint64_t id = send(TTS_FRAME_REQUEST, meta, payload, files, &pending);
    bool timedOut = false;
    std::shared_ptr<Pending> done = wait(id, pending, timeout, &timedOut);
    Reply r;
    r.timedOut = timedOut;
    if (done) {
        r.status = replyStatusFromMeta(done->meta);
        // Moving the body needs no lock, because wait has removed the entry and the reader can no
        // longer reach it.
        r.body = std::move(done->body);
    }
    return r;
}

EventReply TtsClient::pollFor(const std::string& taskId, uint64_t afterId,
                              std::optional<std::chrono::milliseconds> timeout) {
    std::string meta =
        "{\"task_id\":" + jsonString(taskId) + ",\"after_id\":" + std::to_string(afterId) + "}";
    std::shared_ptr<Pending> pending;
    uint64_t id = send(TTS_FRAME_EVENT_POLL, meta, "", {}, &pending);
    bool timedOut = false;
    std::shared_ptr<Pending> done = wait(id, pending, timeout, &timedOut);
    EventReply e;
    e.timedOut = timedOut;
    if (done) {
        e.delivered = true;
        e.body = std::move(done->body);
        // This matches exact text, so the service must write the field without a space after the
        // colon.
        e.terminal = done->meta.find("\"terminal\":true") != std::string::npos;
    }
    return e;
}

// The one place that receives from the socket. It runs until a receive fails, then clears open_
// and wakes every waiter, so calls without a time-out return as well.
void TtsClient::readerLoop() {
    for (;;) {
        tts_frame f;
        if (tts_frame_receive(socket_, &f, kTtsMaxReplyBody) != 0) break;
        if (f.header.type == TTS_FRAME_WATCHDOG_CALL) {
            bool answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The flag is copied so that mutex_ is released before sendMutex_ is taken.
                answer = answerWatchdog_;
            }
            if (answer) {
                std::lock_guard<std::mutex> lock(sendMutex_);
                tts_frame_send(socket_, TTS_FRAME_WATCHDOG_ANSWER, f.header.request_id, nullptr, 0, nullptr,
                               0, nullptr, 0);
            }
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = pending_.find(f.header.request_id);
            if (it != pending_.end()) {
                it->second->done = true;
                it->second->type = (int)f.header.type;
                it->second->meta.assign(f.meta, f.header.meta_length);
                it->second->body.assign(f.body, (size_t)f.header.body_length);
            }
        }
        tts_frame_free(&f);
        // All waiters share cv_, so each one is woken and checks its own entry.
        cv_.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    cv_.notify_all();
}

void TtsClient::heartbeatLoop(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopHeartbeat_ && open_) {
        // True means stop or disconnect; false means that the interval passed and a heartbeat is
        // due.
        if (cv_.wait_for(lock, interval, [&] { return stopHeartbeat_ || !open_; })) break;
        // send locks mutex_ itself, so holding it here would deadlock. With no pending entry
        // registered, a reply to the heartbeat is discarded by the reader.
        lock.unlock();
        send(TTS_FRAME_REQUEST, "{\"op\":\"watchdog.heartbeat\",\"resource_id\":\"\"}", "", {}, nullptr);
        lock.lock();
    }
}

}  // namespace tessaril::tts
