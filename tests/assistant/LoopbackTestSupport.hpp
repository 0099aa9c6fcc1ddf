#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tessaril::test {

// A stand-in for the app's main thread: runs posted functions one at a time on its own thread.
class TestMainLoop {
public:
    TestMainLoop() : thread_([this] { run(); }) {}
    // Work that is already queued still runs before the join returns, because run() leaves only
    // once the queue is empty.
    ~TestMainLoop() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        wake_.notify_all();
    }
    // Runs `work` on the loop and waits for it.
    template <typename F>
    auto sync(F work) -> decltype(work()) {
        // The packaged task carries the result of the work, or its exception, back to get().
        // Calling sync() from the loop's own thread would wait forever, as that thread could not
        // reach the new entry.
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        // Captured by reference because a packaged_task cannot be copied, which std::function
        // requires of what it stores.
        post([&task] { task(); });
        return result.get();
    }
    std::function<void(std::function<void()>)> poster() {
        // The returned function holds a plain pointer to this loop, so it must not be called after
        // the loop is destroyed.
        return [this](std::function<void()> work) { post(std::move(work)); };
    }

private:
    void run() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                // The condition is tested under the lock, so work posted before the wait begins is
                // not missed and a spurious wake-up does no harm.
                wake_.wait(lock, [this] { return done_ || !queue_.empty(); });
                if (queue_.empty()) return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs with the lock released, so the work may itself call post().
            work();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool done_ = false;
    // Declared last so that the mutex, the queue and the flag exist before the thread starts using
    // them.
    std::thread thread_;
};

// A blocking loopback TCP client with a receive time-out.
class LoopbackClient {
public:
    explicit LoopbackClient(std::uint16_t port,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs. A
        // time-out of zero would mean waiting without limit.
        timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~LoopbackClient() { close(); }
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the test process. The loop is needed because one call may send
            // just part of the bytes.
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Ends the sending direction alone, so the peer sees the end of the request while readAll()
    // can still receive the answer.
    void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Makes a second close(), such as the destructor's, do nothing.
        fd_ = -1;
    }
    struct Received {
        std::string bytes;
        bool ended = false;     // orderly end of stream or reset
        bool timedOut = false;  // nothing more within the time-out
    };
    // Reads until the peer ends the stream (or resets it) or the time-out passes.
    Received readAll() {
        Received result;
        char buffer[65536];
        for (;;) {
            // The time-out applies to each receive, so a peer that keeps sending can hold this
            // loop for longer than that in total.
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                result.bytes.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || errno == ECONNRESET)
                result.ended = true;
            else
                result.timedOut = true;
            return result;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Polls `condition` every 10 ms until it holds or `limit` passes.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, so that a condition that came true during the final sleep still counts.
    return condition();
}

}  // namespace tessaril::test
