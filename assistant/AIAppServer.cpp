/*
 * Serves tool requests on a loopback TCP port, one newline-terminated JSON request per connection.
 * start() and stop() only post work to a private io_context, whose one thread owns the connection
 * map and the state flags, so these need no lock. A connection passes through accept(), admit(),
 * read() and onRead(), which hands the request to the main thread; deliver() posts the answer
 * back, and send() writes it and closes. Across the two threads a connection is known by its
 * number alone, so a late reply finds no entry and is dropped. A stopped server cannot be started
 * again.
 */
#include "assistant/AIAppServer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <map>
#include <thread>

#include "assistant/wire/AIConnectionFiles.hpp"
#include "assistant/wire/AIToolCatalog.hpp"
#include "platform/Log.hpp"

namespace tessaril::assistant {

using asio::ip::tcp;

namespace {

// One client from acceptance to close. The map holds it by shared_ptr and a pending read or write
// holds it too, so socket and chunk outlive an operation that is still unfinished when close()
// erases the map entry.
struct Connection {
    explicit Connection(asio::io_context& io, std::uint64_t id)
        : id(id), socket(io), lifetime(io) {}

    std::uint64_t id;
    tcp::socket socket;
    asio::steady_timer lifetime;
    std::string buffer;
    std::array<char, 8192> chunk{};
};

// Adds close-on-exec to the flags already set, since F_SETFD replaces the whole set.
void keepFromChildren(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

// Everything below runs on the server's thread unless it says otherwise.
class AIAppServer::Impl {
public:
    // Set once by the owner right after construction. The server's thread never holds a strong
    // reference, so the last one is never released there.
    std::weak_ptr<Impl> weakSelf_;

    Impl(std::filesystem::path directory, std::string token, AIToolRequestHandler handle,
         std::function<void()> onError, MainThreadPoster postToMain, AIAppServerLimits limits)
        : directory_(std::move(directory)),
          token_(std::move(token)),
          handle_(std::move(handle)),
          onError_(std::move(onError)),
          postToMain_(std::move(postToMain)),
          limits_(limits),
          work_(asio::make_work_guard(io_)),
          acceptor_(io_) {
        // Started in the body, when the members are built, because run() uses them at once. work_
        // keeps run() waiting while the queue is empty.
        thread_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "ai-bridge");
            io_.run();
        });
    }

    ~Impl() {
        // Posted rather than called, because the sockets and the map belong to the server's
        // thread. Once work_ is dropped, run() returns when the queue is empty, and the join waits
        // for that, so handlers holding a plain this run while the object still exists.
        asio::post(io_, [this] { stopProcedure(); });
        work_.reset();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }

    void start() {
        asio::post(io_, [this] { startProcedure(); });
    }
    void stop() {
        asio::post(io_, [this] { stopProcedure(); });
    }

    std::uint16_t port() const { return publishedPort_.load(); }
    const std::filesystem::path& directory() const { return directory_; }
    const std::string& token() const { return token_; }

    // Called from the main thread with the handler's reply.
    static void deliver(const std::weak_ptr<Impl>& weak, std::uint64_t connectionID, AIJSON reply) {
        // The strong reference lasts only until the handler is queued. The plain pointer in the
        // handler stays valid because the join in ~Impl() waits for the queue, this handler
        // included.
        auto self = weak.lock();
        if (!self) return;
        Impl* raw = self.get();
        asio::post(raw->io_, [raw, connectionID, reply = std::move(reply)] {
            raw->replyProcedure(connectionID, reply);
        });
    }

private:
    void fail() {
        stopProcedure();
        if (onError_) postToMain_(onError_);
    }

    void startProcedure() {
        if (stopped_ || started_) return;
        started_ = true;
        std::error_code error;
        // Port 0 lets the system pick a free port; the real number is read back once the socket
        // listens.
        tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
        acceptor_.open(local.protocol(), error);
        // Programs the app starts must not inherit the listener (they would keep the port open).
        if (!error) keepFromChildren(acceptor_.native_handle());
        if (!error) acceptor_.bind(local, error);
        if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            platform::log(platform::LogLevel::error, "assistant",
                          "Tessaril: the assistant endpoint cannot listen: " + error.message());
            fail();
            return;
        }
        // Ready: publish where we listen.
        std::uint16_t port = acceptor_.local_endpoint(error).port();
        if (error || port == 0) return;
        try {
            // The socket already listens here, so a client that reads the file at once waits in
            // the backlog until accept() runs.
            writeFileAtomically(encode(AIEndpoint{port, token_}),
                                directory_ / kEndpointFileName, true);
        } catch (const std::exception& exception) {
            platform::log(
                platform::LogLevel::error, "assistant",
                std::string("Tessaril: cannot write the assistant endpoint file: ") + exception.what());
            fail();
            return;
        }
        publishedPort_ = port;
        accept();
    }

    // The handler itself asks for the next client, so a path that ends without accept() or
    // retryAccept() takes no more connections.
    void accept() {
        acceptor_.async_accept([this](std::error_code error, tcp::socket socket) {
            if (stopped_) return;
            if (error) {
                if (error == asio::error::operation_aborted) return;
                if (error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
                    error.value() == ENFILE || error == asio::error::no_buffer_space ||
                    error == asio::error::no_memory) {
                    // Transient: the peer went away or descriptors ran out for a moment.
                    retryAccept();
                    return;
                }
                platform::log(platform::LogLevel::error, "assistant",
                              "Tessaril: the assistant endpoint failed: " + error.message());
                fail();
                return;
            }
            keepFromChildren(socket.native_handle());
            admit(std::move(socket));
            accept();
        });
    }

    // Waits 100 ms, because accepting again at once while descriptors are short would fail in a
    // tight loop. The handler owns the timer; retryTimer_ only watches it, so that stopProcedure()
    // can cancel a pending wait.
    void retryAccept() {
        auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
        retryTimer_ = timer;
        timer->async_wait([this, timer](std::error_code error) {
            if (!error && !stopped_) accept();
        });
    }

    void admit(tcp::socket socket) {
        // A client over the cap is closed without a reply line: with the default of 16, the 17th
        // at one time is dropped.
        if (connections_.size() >= limits_.maxConnections) {
            std::error_code ignored;
            socket.close(ignored);
            return;
        }
        // Numbers count up and are not reused, so a late reply cannot reach a newer connection.
        auto connection = std::make_shared<Connection>(io_, nextConnectionID_++);
        connection->socket = std::move(socket);
        connections_.emplace(connection->id, connection);
        // The timer is set once and not extended by traffic, so a slow sender gains no time. Its
        // handler holds the connection weakly, so the timer alone does not keep a closed one in
        // memory.
        std::weak_ptr<Connection> weak = connection;
        connection->lifetime.expires_after(limits_.connectionLifetime);
        connection->lifetime.async_wait([this, weak](std::error_code error) {
            if (error) return;
            if (auto live = weak.lock()) close(*live);
        });
        read(connection);
    }

    void read(const std::shared_ptr<Connection>& connection) {
        connection->socket.async_read_some(asio::buffer(connection->chunk),
                                           [this, connection](std::error_code error, std::size_t received) {
                                               onRead(connection, error, received);
                                           });
    }

    void onRead(const std::shared_ptr<Connection>& connection, std::error_code error, std::size_t received) {
        if (stopped_) {
            close(*connection);
            return;
        }
        if (connections_.find(connection->id) == connections_.end()) return;  // closed meanwhile
        connection->buffer.append(connection->chunk.data(), received);
        // Counts everything received, bytes after the newline included. With the default of
        // 1048576, 128 full chunks of 8192 bytes just fit, and one more byte closes the connection
        // without a reply.
        if (connection->buffer.size() > limits_.maxRequestBytes) {
            close(*connection);
            return;
        }
        std::size_t lineEnd = connection->buffer.find('\n');
        if (lineEnd == std::string::npos) {
            // End of stream arrives as an error, so a client that stops sending before the newline
            // is closed unanswered.
            if (!error)
                read(connection);
            else
                close(*connection);
            return;
        }
        std::string_view line(connection->buffer.data(), lineEnd);
        auto request = AIJSON::decode(line);
        // Unreadable JSON, a wrong token and withdrawn access get the same refusal, so the reply
        // does not tell which check failed.
        if (!request || !authenticated(*request)) {
            send(*connection, toolErrorResponse(kRefusalCode, kRefusalMessage));
            return;
        }
        // No further read is issued, so bytes after the first line are ignored. While the main
        // thread works, the map entry keeps the connection until the reply or its deadline.
        connection->buffer.clear();
        connection->buffer.shrink_to_fit();
        // The task captures copies and no this, because it may run on the main thread after the
        // server is gone; weakSelf is then empty and the reply is dropped.
        std::weak_ptr<Impl> weakSelf = weakSelf_;
        std::uint64_t id = connection->id;
        AIToolRequestHandler handle = handle_;
        postToMain_([handle, weakSelf, id, request = std::move(*request)]() mutable {
            handle(std::move(request),
                   [weakSelf, id](AIJSON reply) { deliver(weakSelf, id, std::move(reply)); });
        });
    }

    // Compares the server's token with the request's, then with the one in access.json. As the
    // file is read per request, switching access off or writing a new token takes effect at the
    // next request, even while this server still runs.
    bool authenticated(const AIJSON& request) const {
        const std::string* presented = request.value("token").stringValue();
        if (!request.isObject() || presented == nullptr) return false;
        if (!constantTimeEquals(*presented, token_)) return false;
        auto access = readAccess(directory_);
        if (!access || !access->enabled) return false;
        return constantTimeEquals(access->token, token_);
    }

    void replyProcedure(std::uint64_t connectionID, const AIJSON& reply) {
        auto found = connections_.find(connectionID);
        if (found == connections_.end()) return;  // closed by its deadline or by stop
        if (stopped_) {
            close(*found->second);
            return;
        }
        send(*found->second, reply);
    }

    // The connection must still be in connections_, since at() throws otherwise; both callers have
    // just looked it up.
    void send(Connection& connection, const AIJSON& reply) {
        std::string line;
        try {
            line = reply.sortedJSONString();
        } catch (const AIJSON::EncodingError&) {
            close(connection);
            return;
        }
        line += '\n';
        // The newline counts too, so the default leaves 1048575 bytes for the JSON. A longer reply
        // is not cut: the connection closes with no line.
        if (line.size() > limits_.maxReplyBytes) {
            close(connection);
            return;
        }
        // The handler owns the bytes and the connection, as both must last until the write ends.
        // If the deadline closes the socket first, the write fails and the second close() finds
        // nothing to erase.
        auto bytes = std::make_shared<std::string>(std::move(line));
        auto live = connections_.at(connection.id);
        asio::async_write(live->socket, asio::buffer(*bytes),
                          [this, live, bytes](std::error_code error, std::size_t) {
                              if (!error) {
                                  std::error_code ignored;
                                  live->socket.shutdown(tcp::socket::shutdown_send, ignored);
                              }
                              close(*live);
                          });
    }

    // May run twice for one connection, as erasing a missing number does nothing. The erase comes
    // last because the map can hold the only reference, which destroys the connection.
    void close(Connection& connection) {
        std::error_code ignored;
        connection.lifetime.cancel();
        connection.socket.close(ignored);
        connections_.erase(connection.id);
    }

    void stopProcedure() {
        if (stopped_ && !acceptor_.is_open() && connections_.empty()) return;
        stopped_ = true;
        publishedPort_ = 0;
        std::error_code ignored;
        acceptor_.close(ignored);
        if (auto timer = retryTimer_.lock()) timer->cancel();
        auto open = std::move(connections_);
        connections_.clear();
        for (auto& [id, connection] : open) {
            connection->lifetime.cancel();
            connection->socket.close(ignored);
        }
        // Checked at the first stop only. The file is removed only while it carries this server's
        // token, so one written since by a server with another token stays.
        if (!endpointChecked_) {
            endpointChecked_ = true;
            auto endpoint = readEndpoint(directory_);
            if (endpoint && constantTimeEquals(endpoint->token, token_)) {
                std::error_code removeError;
                std::filesystem::remove(directory_ / kEndpointFileName, removeError);
            }
        }
    }

    const std::filesystem::path directory_;
    const std::string token_;
    const AIToolRequestHandler handle_;
    const std::function<void()> onError_;
    const MainThreadPoster postToMain_;
    const AIAppServerLimits limits_;

    // Declared before work_ and acceptor_, which are built from it; members are initialised in
    // this order.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    tcp::acceptor acceptor_;
    std::weak_ptr<asio::steady_timer> retryTimer_;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    std::uint64_t nextConnectionID_ = 1;
    bool stopped_ = false;
    bool started_ = false;
    bool endpointChecked_ = false;
    std::atomic<std::uint16_t> publishedPort_{0};
    std::thread thread_;
};

AIAppServer::AIAppServer(std::filesystem::path directory, std::string token, AIToolRequestHandler handle,
                         std::function<void()> onError, MainThreadPoster postToMain, AIAppServerLimits limits)
    : impl_(std::make_shared<Impl>(std::move(directory), std::move(token), std::move(handle),
                                   std::move(onError), std::move(postToMain), limits)) {
    impl_->weakSelf_ = impl_;
}

// Normally runs ~Impl() and so blocks until the server's thread ends. If deliver() holds a
// reference at that moment, this happens when deliver() lets go of it.
AIAppServer::~AIAppServer() = default;

void AIAppServer::start() {
    impl_->start();
}
void AIAppServer::stop() {
    impl_->stop();
}
std::uint16_t AIAppServer::port() const {
    return impl_->port();
}
const std::filesystem::path& AIAppServer::directory() const {
    return impl_->directory();
}
const std::string& AIAppServer::token() const {
    return impl_->token();
}

}  // namespace tessaril::assistant
