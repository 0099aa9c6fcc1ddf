#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "assistant/wire/AIJSON.hpp"
#include "assistant/wire/AIToolCatalog.hpp"

// The app's loopback tool endpoint for one assistant connection.
//
// It listens on 127.0.0.1 at a port the system chooses, publishes {port, token} in endpoint.json of
// the connection folder, and serves one tool call per TCP connection: one request line in, one sorted
// JSON reply line out, then the connection ends. Each request is authenticated against the server's
// token and a fresh read of access.json (constant-time comparisons); the handler gets the whole request
// object, which it reads for "tool" and "arguments" only.
//
// Threads: the listener and every connection run on the server's own thread (one io_context, serial);
// the handler and `onError` run through `postToMain`, the app's main-thread executor. start() and
// stop() return at once and may be called from any thread. The destructor stops the server and joins
// its thread; it must not run on that thread (the server never destroys itself there).
namespace tessaril::assistant {

// Runs a function on the app's main thread (Qt's queued invocation in the app, a test loop in tests).
using MainThreadPoster = std::function<void(std::function<void()>)>;

// Answers one authenticated request on the main thread; `reply` may be called later, from any thread,
// exactly once. A reply after the connection's lifetime is dropped.
using AIToolRequestHandler = std::function<void(AIJSON request, std::function<void(AIJSON reply)> reply)>;

struct AIAppServerLimits {
    // Life of one TCP connection from acceptance, whatever it is doing (reading, waiting for the handler).
    std::chrono::milliseconds connectionLifetime{40000};
    std::size_t maxConnections = 16;
    std::size_t maxRequestBytes = 1048576;
    std::size_t maxReplyBytes = 1048576;
};

class AIAppServer {
public:
    // The refusal line's error code and message.
    static constexpr const char* kRefusalCode = kAccessRefusalCode;
    static constexpr const char* kRefusalMessage = kAccessRefusalMessage;

    AIAppServer(std::filesystem::path directory, std::string token, AIToolRequestHandler handle,
                std::function<void()> onError, MainThreadPoster postToMain, AIAppServerLimits limits = {});
    ~AIAppServer();
    AIAppServer(const AIAppServer&) = delete;
    AIAppServer& operator=(const AIAppServer&) = delete;

    void start();
    void stop();

    // The listening port once endpoint.json has been written; 0 before and after.
    std::uint16_t port() const;
    const std::filesystem::path& directory() const;
    const std::string& token() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tessaril::assistant
