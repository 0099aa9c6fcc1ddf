// The share web server's queue side: lifecycle, the listener on the chosen address, the address monitor,
// admission, request intake, closing, and the paced sender with its transfer registry.

#include "sharing/share/SharePackageHTTPServer_impl.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <pthread.h>
#include <sys/socket.h>

#include <future>

#include "platform/Log.hpp"
#include "platform/Paths.hpp"

namespace tessaril::sharing {
namespace {

constexpr std::size_t maximumConnections = 12;
constexpr std::size_t maximumConnectionsPerPeer = 4;
constexpr std::size_t maximumRememberedPeers = 2048;
constexpr auto requestDeadline = std::chrono::seconds(10);
constexpr auto sendTimeout = std::chrono::seconds(30);

void resetWithoutAnswer(asio::ip::tcp::socket& socket) {
    asio::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// Closes after the response: no more sending, then drain what the peer still sends for a moment so that
// the kernel does not reset the connection before the peer has read the answer.
void lingeringClose(asio::io_context& io, std::shared_ptr<SharePackageHTTPServer::Impl::Connection> connection) {
    asio::error_code ignored;
    connection->socket.shutdown(asio::socket_base::shutdown_send, ignored);
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::seconds(2));
    auto drain = std::make_shared<std::function<void()>>();
    // The drain holds itself weakly: the pending read owns it, so a read that never completes (the server
    // stopping) frees it with its handler.
    *drain = [connection, timer, weakDrain = std::weak_ptr<std::function<void()>>(drain)] {
        connection->socket.async_read_some(asio::buffer(connection->chunk),
                                           [connection, timer, drain = weakDrain.lock()](const asio::error_code& error, std::size_t) {
            if (error) {
                timer->cancel();
                asio::error_code ignoredClose;
                connection->socket.close(ignoredClose);
                return;
            }
            (*drain)();
        });
    };
    timer->async_wait([connection](const asio::error_code& error) {
        if (error == asio::error::operation_aborted) return;
        asio::error_code ignoredClose;
        connection->socket.close(ignoredClose);
    });
    (*drain)();
}

}  // namespace

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// MARK: Construction

SharePackageHTTPServer::Impl::Impl(VaultStore& vaultStore, ShareServerOptions serverOptions)
    : store(vaultStore), options(std::move(serverOptions)), work(asio::make_work_guard(io)) {
    if (options.resourcesDirectory.empty()) options.resourcesDirectory = platform::resourcesDirectory();
    if (!options.clock) options.clock = &platform::systemClock();
    if (!options.zipClock) options.zipClock = [] { return std::chrono::steady_clock::now(); };
    timers = std::make_unique<platform::TimerQueue>(*options.clock);
    thread = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "share-http");
        io.run();
    });
    threadID = thread.get_id();
}

SharePackageHTTPServer::Impl::~Impl() = default;

std::uint64_t SharePackageHTTPServer::Impl::after(std::chrono::nanoseconds delay, std::function<void(Impl&)> action) {
    // The queue is reached through a plain pointer: the timers end before the queue does, and the server
    // itself is looked up only on the queue.
    return timers->schedule(delay, [context = &io, weak = weak_from_this(), action = std::move(action)] {
        asio::post(*context, [weak, action] {
            if (auto self = weak.lock()) action(*self);
        });
    });
}

void SharePackageHTTPServer::Impl::cancelTimer(std::uint64_t& timer) {
    if (timer != 0) timers->cancel(timer);
    timer = 0;
}

SharePackageHTTPServer::SharePackageHTTPServer(VaultStore& store, ShareServerOptions options)
    : impl_(std::make_shared<Impl>(store, std::move(options))) {}

SharePackageHTTPServer::~SharePackageHTTPServer() {
    std::promise<void> stopped;
    auto done = stopped.get_future();
    stop([&stopped] { stopped.set_value(); });
    done.wait_for(std::chrono::seconds(5));
    {
        std::unique_lock lock(impl_->tasksLock);
        for (const auto& task : impl_->liveTasks) task->request_stop();
        impl_->tasksChanged.wait_for(lock, std::chrono::seconds(30), [&] { return impl_->activeTasks == 0; });
    }
    impl_->work.reset();
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void SharePackageHTTPServer::start() {
    auto impl = impl_;
    asio::post(impl->io, [impl] { impl->startOnQueue(); });
}

void SharePackageHTTPServer::stop(std::function<void()> completion) {
    auto impl = impl_;
    asio::post(impl->io, [impl, completion = std::move(completion)]() mutable { impl->stopOnQueue(std::move(completion)); });
}

void SharePackageHTTPServer::refreshAddress() {
    auto impl = impl_;
    asio::post(impl->io, [impl] { impl->refreshAddressOnQueue(); });
}

void SharePackageHTTPServer::closeTransfers(const std::string& packageID) {
    auto impl = impl_;
    asio::post(impl->io, [impl, packageID] { impl->closeTransfersOnQueue(packageID); });
}

void SharePackageHTTPServer::setOnAddressChange(std::function<void(std::optional<std::string>)> callback) {
    std::lock_guard lock(impl_->callbackLock);
    impl_->onAddressChange = std::move(callback);
}

void SharePackageHTTPServer::setOnPackageLocked(std::function<void(const std::string&)> callback) {
    std::lock_guard lock(impl_->callbackLock);
    impl_->onPackageLocked = std::move(callback);
}

std::function<void(std::optional<std::string>)> SharePackageHTTPServer::onAddressChange() const {
    std::lock_guard lock(impl_->callbackLock);
    return impl_->onAddressChange;
}

std::function<void(const std::string&)> SharePackageHTTPServer::onPackageLocked() const {
    std::lock_guard lock(impl_->callbackLock);
    return impl_->onPackageLocked;
}

std::optional<std::string> SharePackageHTTPServer::boundAddress() const {
    std::lock_guard lock(impl_->snapshotLock);
    return impl_->boundSnapshot;
}

std::uint16_t SharePackageHTTPServer::port() const { return impl_->options.port; }

// MARK: Lifecycle and listener

void SharePackageHTTPServer::Impl::startOnQueue() {
    if (pathMonitor) return;
    int descriptor = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (descriptor >= 0) {
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
        if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(descriptor);
            descriptor = -1;
        }
    }
    if (descriptor >= 0) {
        pathMonitor = std::make_unique<asio::posix::stream_descriptor>(io, descriptor);
        watchAddressChanges();
    } else {
        // No monitor: still serve, but only changes seen by refreshAddress() move the listener.
        pathMonitor = std::make_unique<asio::posix::stream_descriptor>(io);
    }
    refreshListener(false);
}

// Every rtnetlink message about links or IPv4 addresses re-checks the listener's address.
void SharePackageHTTPServer::Impl::watchAddressChanges() {
    if (!pathMonitor || !pathMonitor->is_open()) return;
    std::weak_ptr<Impl> weak = shared_from_this();
    pathMonitor->async_read_some(asio::buffer(monitorBuffer), [weak](const asio::error_code& error, std::size_t) {
        auto self = weak.lock();
        if (!self || !self->pathMonitor || error == asio::error::operation_aborted) return;
        if (error == asio::error::bad_descriptor) return;
        // A lost message (the socket's buffer overflowed) still means "something changed".
        self->refreshListener(false);
        self->watchAddressChanges();
    });
}

void SharePackageHTTPServer::Impl::reportAddress(std::optional<std::string> address) {
    {
        std::lock_guard lock(snapshotLock);
        boundSnapshot = boundAddress_;
    }
    std::function<void(std::optional<std::string>)> callback;
    {
        std::lock_guard lock(callbackLock);
        callback = onAddressChange;
    }
    if (!callback) return;
    if (options.postToMain) options.postToMain([callback, address] { callback(address); });
    else callback(address);
}

void SharePackageHTTPServer::Impl::refreshListener(bool force) {
    const auto available = availableInterfaceNames();
    const auto chosen = preferredLANAddress(available, options.classifier);
    const std::optional<std::string> chosenAddress = chosen ? std::optional<std::string>(chosen->address) : std::nullopt;
    if (!force && listener && chosenAddress == listeningAddress) return;
    const std::uint64_t generation = ++listenerGeneration;
    if (listener) {
        asio::error_code ignored;
        listener->close(ignored);
        listener.reset();
    }
    boundAddress_.reset();
    listeningAddress.reset();
    reportAddress(std::nullopt);
    closeAllConnections();
    if (!chosen) return;
    if (!available.count(chosen->interfaceName)) return;

    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io);
    asio::error_code error;
    acceptor->open(asio::ip::tcp::v4(), error);
    if (!error) acceptor->set_option(asio::socket_base::reuse_address(true), error);
    if (!error) {
        const std::string& name = chosen->interfaceName;
        ::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                     static_cast<socklen_t>(name.size()));
    }
    if (!error) acceptor->bind({asio::ip::make_address_v4(chosen->address, error), options.port}, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        platform::log(platform::LogLevel::error, "share",
                      "Share HTTP listener could not start: " + error.message());
        auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::seconds(2));
        std::weak_ptr<Impl> weak = shared_from_this();
        timer->async_wait([weak, timer, generation](const asio::error_code& waitError) {
            auto self = weak.lock();
            if (!self || waitError || self->listenerGeneration != generation) return;
            self->refreshListener(false);
        });
        return;
    }
    listener = std::move(acceptor);
    listeningAddress = chosen->address;
    boundAddress_ = chosen->address;  // a listening socket is ready at once
    reportAddress(boundAddress_);
    acceptNext();
}

void SharePackageHTTPServer::Impl::refreshAddressOnQueue() {
    if (!pathMonitor) {
        startOnQueue();
        return;
    }
    if (!boundAddress_) refreshListener(true);
    if (boundAddress_) reportAddress(boundAddress_);
}

void SharePackageHTTPServer::Impl::stopOnQueue(std::function<void()> completion) {
    ++listenerGeneration;
    if (pathMonitor) {
        asio::error_code ignored;
        pathMonitor->close(ignored);
        pathMonitor.reset();
    }
    auto old = std::move(listener);
    boundAddress_.reset();
    listeningAddress.reset();
    reportAddress(std::nullopt);
    closeAllConnections();
    {
        std::lock_guard lock(sessionLock);
        sessions.clear();
    }
    if (old) {
        asio::error_code ignored;
        old->close(ignored);
    }
    if (completion) completion();
}

// MARK: Admission and intake

void SharePackageHTTPServer::Impl::acceptNext() {
    if (!listener) return;
    std::weak_ptr<Impl> weak = shared_from_this();
    const std::uint64_t generation = listenerGeneration;
    listener->async_accept([weak, generation](const asio::error_code& error, asio::ip::tcp::socket socket) {
        auto self = weak.lock();
        if (!self || self->listenerGeneration != generation || !self->listener) return;
        if (error) {
            if (error == asio::error::operation_aborted) return;
            if (error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
                error.value() == ENFILE || error == asio::error::no_buffer_space || error == asio::error::no_memory) {
                auto timer = std::make_shared<asio::steady_timer>(self->io, std::chrono::milliseconds(100));
                timer->async_wait([weak, timer, generation](const asio::error_code&) {
                    auto again = weak.lock();
                    if (again && again->listenerGeneration == generation) again->acceptNext();
                });
                return;
            }
            // The listener failed: tear down silently and try again in a second.
            asio::error_code ignored;
            self->listener->close(ignored);
            self->listener.reset();
            self->boundAddress_.reset();
            self->listeningAddress.reset();
            self->reportAddress(std::nullopt);
            auto timer = std::make_shared<asio::steady_timer>(self->io, std::chrono::seconds(1));
            timer->async_wait([weak, timer, generation](const asio::error_code&) {
                auto again = weak.lock();
                if (again && again->listenerGeneration == generation) again->refreshListener(false);
            });
            return;
        }
        self->acceptConnection(std::move(socket));
        self->acceptNext();
    });
}

void SharePackageHTTPServer::Impl::acceptConnection(asio::ip::tcp::socket socket) {
    if (!boundAddress_ || connections.size() >= maximumConnections) return resetWithoutAnswer(socket);
    asio::error_code error;
    auto endpoint = socket.remote_endpoint(error);
    if (error || !endpoint.address().is_v4()) return resetWithoutAnswer(socket);
    const std::string peer = endpoint.address().to_v4().to_string();
    const auto now = options.clock->steadyNow();
    recentRequests.forgetBefore(now);
    if (!isPrivateIPv4(peer)) return resetWithoutAnswer(socket);
    if (!isSameLocalSubnet(*boundAddress_, peer)) return resetWithoutAnswer(socket);
    if (recentRequests.total() >= shareConnectionRates.total) return resetWithoutAnswer(socket);
    if (!recentRequests.knows(peer) && recentRequests.addresses() >= maximumRememberedPeers) return resetWithoutAnswer(socket);
    std::size_t open = 0;
    for (const auto& [id, connection] : connections)
        if (connection->peer == peer) ++open;
    if (open >= maximumConnectionsPerPeer) return resetWithoutAnswer(socket);
    // The per-address minute, and the share of the global minute this address may still take.
    if (!recentRequests.admits(peer)) return resetWithoutAnswer(socket);
    recentRequests.record(peer, now);

    const std::uint64_t id = nextConnectionID++;
    auto connection = std::make_shared<Connection>(io);
    connection->socket = std::move(socket);
    connection->peer = peer;
    connections[id] = connection;
    const std::uint64_t generation = generationCounter++;
    connectionGenerations[id] = generation;
    pendingRequests.insert(id);
    std::weak_ptr<Impl> weak = shared_from_this();
    connection->deadline.expires_after(requestDeadline);
    connection->deadline.async_wait([weak, id, generation](const asio::error_code& waitError) {
        auto self = weak.lock();
        if (!self || waitError) return;
        auto it = self->connectionGenerations.find(id);
        if (it != self->connectionGenerations.end() && it->second == generation && self->pendingRequests.count(id))
            self->closeConnection(id);
    });
    receiveNext(id);
}

void SharePackageHTTPServer::Impl::receiveNext(std::uint64_t id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    auto connection = it->second;
    std::weak_ptr<Impl> weak = shared_from_this();
    connection->socket.async_read_some(asio::buffer(connection->chunk), [weak, id](const asio::error_code& error, std::size_t count) {
        if (auto self = weak.lock()) self->handleReceive(id, error, count);
    });
}

void SharePackageHTTPServer::Impl::handleReceive(std::uint64_t id, const asio::error_code& error, std::size_t count) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    auto connection = it->second;
    if (error || count == 0) return scheduleClose(id);
    connection->buffer.append(connection->chunk.data(), count);
    auto outcome = parseShareRequest(connection->buffer, boundAddress_.value_or(""), options.port);
    ShareConnectionRef ref{id, connection->peer, connection->answered};
    switch (outcome.kind) {
        case ShareIntakeOutcome::Kind::needMore:
            return receiveNext(id);
        case ShareIntakeOutcome::Kind::refused:
            pendingRequests.erase(id);
            return sendError(ref, outcome.status, outcome.message);
        case ShareIntakeOutcome::Kind::complete:
            break;
    }
    pendingRequests.erase(id);
    connection->deadline.cancel();
    connection->buffer.clear();
    auto source = std::make_shared<std::stop_source>();
    requestTasks[id] = source;
    std::weak_ptr<Impl> weak = shared_from_this();
    spawnTask(
        [weak, request = std::move(outcome.request), ref, source, id](std::stop_token token) mutable {
            auto self = weak.lock();
            if (!self) return;
            try {
                self->handleShareRequest(std::move(request), ref, token);
            } catch (...) {
                // A route never throws on purpose; anything left ends the connection without an answer.
            }
            if (!ref.answered->load()) self->scheduleClose(id);
            asio::post(self->io, [weak, id, source] {
                auto again = weak.lock();
                if (!again) return;
                auto task = again->requestTasks.find(id);
                if (task != again->requestTasks.end() && task->second == source) again->requestTasks.erase(task);
            });
        },
        source);
}

void SharePackageHTTPServer::Impl::spawnTask(std::function<void(std::stop_token)> body,
                                             std::shared_ptr<std::stop_source> source) {
    auto shared = source ? std::move(source) : std::make_shared<std::stop_source>();
    {
        std::lock_guard lock(tasksLock);
        ++activeTasks;
        liveTasks.insert(shared);
    }
    auto self = shared_from_this();
    std::thread([self, shared, body = std::move(body)] {
        body(shared->get_token());
        std::lock_guard lock(self->tasksLock);
        self->liveTasks.erase(shared);
        --self->activeTasks;
        self->tasksChanged.notify_all();
    }).detach();
}

void SharePackageHTTPServer::Impl::closeConnection(std::uint64_t id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    auto connection = it->second;
    connections.erase(it);
    connectionGenerations.erase(id);
    pendingRequests.erase(id);
    if (auto task = requestTasks.find(id); task != requestTasks.end()) {
        task->second->request_stop();
        requestTasks.erase(task);
    }
    openFiles.erase(id);
    if (auto waiter = pendingSends.find(id); waiter != pendingSends.end()) {
        waiter->second->complete(std::make_exception_ptr(ShareCancelled()));
        pendingSends.erase(waiter);
    }
    cancelTimer(connection->sendTimer);
    connection->deadline.cancel();
    cancelTimer(connection->cutoff);
    {
        std::lock_guard lock(transferLock);
        transferPackages.erase(id);
    }
    lingeringClose(io, connection);
}

void SharePackageHTTPServer::Impl::scheduleClose(std::uint64_t id) {
    std::weak_ptr<Impl> weak = shared_from_this();
    asio::post(io, [weak, id] {
        if (auto self = weak.lock()) self->closeConnection(id);
    });
}

void SharePackageHTTPServer::Impl::closeAllConnections() {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, connection] : connections) ids.push_back(id);
    for (auto id : ids) closeConnection(id);
}

void SharePackageHTTPServer::Impl::closeTransfersOnQueue(const std::string& packageID) {
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(transferLock);
        for (const auto& [id, package] : transferPackages)
            if (package == packageID) ids.push_back(id);
    }
    for (auto id : ids) closeConnection(id);
}

// MARK: Sending

void SharePackageHTTPServer::Impl::sendFinal(const ShareConnectionRef& ref, std::string bytes, std::function<void()> followUp) {
    if (ref.answered) ref.answered->store(true);
    std::weak_ptr<Impl> weak = shared_from_this();
    auto payload = std::make_shared<std::string>(std::move(bytes));
    const std::uint64_t id = ref.id;
    asio::post(io, [weak, id, payload, followUp = std::move(followUp)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->connections.find(id);
        if (it == self->connections.end()) return;
        auto connection = it->second;
        asio::async_write(connection->socket, asio::buffer(*payload),
                          [weak, id, payload, followUp = std::move(followUp)](const asio::error_code& error, std::size_t) {
                              auto self = weak.lock();
                              if (!self) return;
                              if (!error && followUp) followUp();
                              self->closeConnection(id);
                          });
    });
}

void SharePackageHTTPServer::Impl::sendResponse(const ShareConnectionRef& ref, int status, std::string_view body,
                                                std::string_view contentType, std::string_view extraHeaders,
                                                const std::optional<std::string>& nonce, std::string_view referrerPolicy,
                                                std::function<void()> completion) {
    sendFinal(ref, shareResponseBytes(status, body, contentType, extraHeaders, nonce, referrerPolicy), std::move(completion));
}

void SharePackageHTTPServer::Impl::sendError(const ShareConnectionRef& ref, int status, std::string_view message,
                                             std::string_view extraHeaders) {
    sendResponse(ref, status, message, "text/plain; charset=utf-8", extraHeaders, std::nullopt, "no-referrer");
}

double ShareBandwidthBook::reserve(const std::string& peer, std::size_t bytes, double now) {
    auto found = nextPeerSend_.find(peer);
    const double start = std::max({now, found == nextPeerSend_.end() ? now : found->second, nextServerSend_});
    nextPeerSend_[peer] = start + static_cast<double>(bytes) / perPeerRate;
    nextServerSend_ = start + static_cast<double>(bytes) / serverRate;
    if (nextPeerSend_.size() > rememberedPeers)
        for (auto it = nextPeerSend_.begin(); it != nextPeerSend_.end();)
            it = it->second > now ? std::next(it) : nextPeerSend_.erase(it);
    return std::max(0.0, start - now);
}

double SharePackageHTTPServer::Impl::reserveBandwidth(const std::string& peer, std::size_t bytes) {
    // The monotonic clock: a step of the wall clock neither stalls nor bursts the downloads.
    return bandwidth.reserve(peer, bytes, monotonicSeconds());
}

void SharePackageHTTPServer::Impl::send(std::string bytes, const ShareConnectionRef& ref, std::stop_token token) {
    if (token.stop_requested()) throw ShareCancelled();
    double delay;
    {
        std::lock_guard lock(bandwidthLock);
        delay = reserveBandwidth(ref.peer, bytes.size());
    }
    if (delay > 0) {
        std::mutex sleepLock;
        std::condition_variable_any sleeper;
        std::unique_lock lock(sleepLock);
        sleeper.wait_for(lock, token, std::chrono::duration<double>(delay), [] { return false; });
    }
    if (token.stop_requested()) throw ShareCancelled();

    auto waiter = std::make_shared<SendWaiter>();
    std::weak_ptr<Impl> weak = shared_from_this();
    const std::uint64_t id = ref.id;
    std::stop_callback onCancel(token, [weak, waiter, id] {
        // The task was cancelled while the piece is in flight: decide it and close the connection.
        waiter->complete(std::make_exception_ptr(ShareCancelled()));
        if (auto self = weak.lock()) self->scheduleClose(id);
    });
    auto payload = std::make_shared<std::string>(std::move(bytes));
    asio::post(io, [weak, waiter, id, payload] {
        auto self = weak.lock();
        if (!self) return void(waiter->complete(std::make_exception_ptr(ShareCancelled())));
        auto it = self->connections.find(id);
        if (it == self->connections.end() || !self->connectionGenerations.count(id))
            return void(waiter->complete(std::make_exception_ptr(ShareCancelled())));
        auto connection = it->second;
        self->pendingSends[id] = waiter;
        // One time-out per connection, re-armed for every piece on the server's clock.
        self->cancelTimer(connection->sendTimer);
        connection->sendTimer = self->after(sendTimeout, [waiter, id](Impl& server) {
            auto pending = server.pendingSends.find(id);
            if (pending == server.pendingSends.end() || pending->second != waiter) return;
            if (waiter->complete(std::make_exception_ptr(ShareStreamError(ShareStreamError::Case::timeout))))
                server.closeConnection(id);
        });
        if (waiter->isDecided()) return;
        asio::async_write(connection->socket, asio::buffer(*payload),
                          [weak, waiter, id, payload](const asio::error_code& error, std::size_t) {
                              waiter->complete(error ? std::make_exception_ptr(ShareSendFailed(error)) : nullptr);
                              auto self = weak.lock();
                              if (!self) return;
                              auto pending = self->pendingSends.find(id);
                              if (pending != self->pendingSends.end() && pending->second == waiter) {
                                  self->pendingSends.erase(pending);
                                  if (auto c = self->connections.find(id); c != self->connections.end())
                                      self->cancelTimer(c->second->sendTimer);
                              }
                          });
    });
    waiter->wait();
}

bool SharePackageHTTPServer::Impl::registerTransfer(const ShareConnectionRef& ref, const SharePackageSummary& package,
                                                    std::shared_ptr<ShareFileHandle> file, std::stop_token token) {
    if (token.stop_requested()) return false;
    // At the package's expiry, and an hour after the start at the latest.
    const auto cutoff = std::clamp<std::chrono::nanoseconds>(package.expiresAt - options.clock->now(),
                                                             std::chrono::nanoseconds::zero(), std::chrono::hours(1));
    const std::uint64_t id = ref.id;
    return onQueue([&]() -> bool {
        auto generation = connectionGenerations.find(id);
        auto connection = connections.find(id);
        if (generation == connectionGenerations.end() || connection == connections.end()) return false;
        {
            std::lock_guard lock(transferLock);
            transferPackages[id] = package.id;
        }
        if (file) openFiles[id] = file;
        const std::uint64_t captured = generation->second;
        cancelTimer(connection->second->cutoff);
        connection->second->cutoff = after(cutoff, [id, captured](Impl& server) {
            auto now = server.connectionGenerations.find(id);
            if (now != server.connectionGenerations.end() && now->second == captured) server.closeConnection(id);
        });
        return true;
    });
}

}  // namespace tessaril::sharing
