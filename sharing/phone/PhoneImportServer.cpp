// The phone upload server: listener and address, token and expiry, admission, request heads and replies,
// routing, batches, uploads and commits. Everything below runs on the server's strand unless it says so.

#include "sharing/phone/PhoneImportServer_impl.hpp"

namespace tessaril {

// The text completes the "phone.transfer.status." key in transferStatusLabel, so a change here
// needs the same change in the string tables. The return after the switch covers a value outside
// the four enumerators.
std::string_view rawValue(PhoneTransferStatus status) {
    switch (status) {
        case PhoneTransferStatus::transferring: return "transferring";
        case PhoneTransferStatus::importing: return "importing";
        case PhoneTransferStatus::completed: return "completed";
        case PhoneTransferStatus::failed: return "failed";
    }
    return "transferring";
}

std::string transferStatusLabel(PhoneTransferStatus status) {
    return L10n::localizedString("phone.transfer.status." + std::string(rawValue(status)), L10n::currentLanguageCode());
}

namespace phone_detail {

// The timer callback only posts to the strand, so the action runs on the queue like the other
// handlers. The core is held weakly: a pending timer neither keeps it alive nor acts once it is
// gone. The copied io pointer keeps the strand's context alive until the callback has run. After
// shutdown() timers is null and the call does nothing.
void ServerCore::after(std::chrono::nanoseconds delay, std::function<void(ServerCore&)> action) {
    if (!timers) return;
    timers->schedule(delay, [weak = weak_from_this(), strandCopy = strand, ioKeep = io, action = std::move(action)] {
        asio::post(strandCopy, [weak, action] {
            if (auto core = weak.lock()) action(*core);
        });
    });
}

// The listener is bound to port 0, so the real port is known only by asking the socket. Empty
// while there is no listener or when the socket cannot answer.
std::optional<std::uint16_t> ServerCore::listeningPort() const {
    if (!listener) return std::nullopt;
    std::error_code error;
    const auto endpoint = listener->local_endpoint(error);
    if (error) return std::nullopt;
    return endpoint.port();
}

// One token is held at a time, so the previous link stops validating at once. Running batches are
// found by their own credential and are not touched here.
void ServerCore::issueToken() {
    token = newToken();
    expiresAt = now() + tokenLifetime;
    grantsForToken = 0;
}

// The loop goes on after a match, so the time taken does not tell where in the map the credential
// stands. A missing credential matches nothing.
BatchPtr ServerCore::findBatch(const std::optional<std::string>& credential) const {
    if (!credential) return nullptr;
    BatchPtr found;
    for (const auto& [key, batch] : batches)
        if (phone_http::constantTimeEquals(key, *credential)) found = batch;
    return found;
}

// Expiry is exclusive: with 600 s of lifetime, a request at exactly 600 s is refused.
bool ServerCore::tokenIsValid(const phone_http::Request& request) const {
    const auto value = request.firstQueryValue("token");
    return value && phone_http::constantTimeEquals(*value, token) && now() < expiresAt;
}

// A non-null pathMonitor is the mark for "started", which is why the branch without a socket still
// stores an unopened descriptor. With that placeholder the listener is bound once below and
// readMonitor() is not begun.
void ServerCore::start() {
    if (pathMonitor) return;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd >= 0) {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // Subscribes to link, IPv4 address and IPv4 route changes. The messages are not parsed:
        // each read just causes the interfaces to be listed again.
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            platform::log(platform::LogLevel::error, "phone-import", "Tessaril: the network monitor could not start");
        }
        pathMonitor = std::make_unique<asio::posix::stream_descriptor>(*io, fd);
        readMonitor();
    } else {
        platform::log(platform::LogLevel::error, "phone-import", "Tessaril: the network monitor could not start");
        pathMonitor = std::make_unique<asio::posix::stream_descriptor>(*io);
    }
    rebindListener(availableInterfaceNames());
}

// Keeps one read outstanding by calling itself after each message, since monitorBuffer is shared
// by the reads. The loop ends on an error, which includes the abort when stop() closes the
// descriptor.
void ServerCore::readMonitor() {
    if (!pathMonitor || !pathMonitor->is_open()) return;
    pathMonitor->async_read_some(asio::buffer(monitorBuffer),
                                 onQueue([](ServerCore& core, std::error_code error, std::size_t) {
                                     if (error || !core.pathMonitor) return;
                                     core.rebindListener(availableInterfaceNames());
                                     core.readMonitor();
                                 }));
}

// Moves the service to the preferred address. Old listener, transfers and connections go first,
// then a new acceptor is bound, and the address is published in a later queue step. It also does
// the first bind for start(), when there is nothing to tear down.
void ServerCore::rebindListener(const std::set<std::string>& available) {
    const auto choice = tessaril::preferredLANAddress(available, interfaceKind);
    if (listener) {
        if (!choice) {
            if (!address) return;
        } else if (address && *address == choice->first) {
            return;
        }
    }
    // The link contains the address, so a changed or lost address makes the old link useless and a
    // new token with a fresh 600 s is issued. On the first bind address is empty and the token
    // made in the constructor stays.
    if (address && (!choice || choice->first != *address)) issueToken();
    // Handlers of the previous listener compare the generation they captured with this one and
    // drop out, even if their completion was already queued.
    listenerGeneration = platform::randomUUID();
    std::error_code ignored;
    if (listener) listener->close(ignored);
    listener.reset();
    address.reset();
    for (const auto& batch : snapshotBatches())
        if (batch->status == PhoneTransferStatus::transferring) failBatch(batch, "网络已切换，传输已停止。");
    // Iterates over a copy because cancelConnection erases from connections, which would
    // invalidate the iterator of the loop.
    for (auto& [key, connection] : std::map<Connection*, ConnectionPtr>(connections)) cancelConnection(connection);
    if (!choice || !available.count(choice->second)) {
        report(translated("未找到可用的 Wi‑Fi 或以太网局域网地址。"));
        return;
    }
    auto created = std::make_unique<tcp::acceptor>(*io);
    // The calls without an error_code throw. The acceptor is still local here, so a failure closes
    // it and leaves listener null and address empty, with the reason reported.
    try {
        asio::ip::address_v4 chosen = asio::ip::make_address_v4(choice->first);
        created->open(tcp::v4());
        const std::string& device = choice->second;
        // Tied to the chosen interface; where the system does not allow that (EPERM), the bound address
        // alone keeps other interfaces out.
        if (::setsockopt(created->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                         static_cast<socklen_t>(device.size())) != 0 &&
            errno != EPERM) {
            throw std::system_error(errno, std::generic_category(), "SO_BINDTODEVICE");
        }
        // Port 0 lets the kernel pick a free port, so each rebind can give a different one;
        // listeningPort() reads it back for the link and the Host check.
        created->bind(tcp::endpoint(chosen, 0));
        created->listen(asio::socket_base::max_listen_connections);
    } catch (const std::exception& error) {
        report(L10n::format("phone.startServiceError", {L10n::userMessage(error)}));
        return;
    }
    listener = std::move(created);
    const std::string generation = listenerGeneration;
    acceptLoop(generation);
    // The listener is ready as soon as it listens; the report goes through the queue like any other.
    asio::post(strand, [weak = weak_from_this(), generation, chosen = choice->first] {
        auto core = weak.lock();
        if (!core || core->listenerGeneration != generation || !core->listener) return;
        // Until this step runs, address is empty and acceptConnection closes whatever arrives. The
        // checks above skip the step if another rebind or a stop came in between.
        core->address = chosen;
        core->announceLink();
    });
}

void ServerCore::report(const std::string& message) {
    if (onError) onError(message);
}

// Accepts one connection at a time and calls itself again for the next. The generation ties the
// loop to one listener, so a rebind cannot leave two loops running on the new acceptor.
void ServerCore::acceptLoop(const std::string& generation) {
    if (!listener) return;
    listener->async_accept(onQueue([generation](ServerCore& core, std::error_code error, tcp::socket socket) {
        // A socket accepted for an outdated listener is closed when the parameter goes out of
        // scope.
        if (core.listenerGeneration != generation || !core.listener) return;
        if (error == asio::error::operation_aborted) return;
        if (!error) {
            core.acceptConnection(std::move(socket));
        } else if (error == asio::error::no_descriptors || error.value() == ENFILE || error == asio::error::no_buffer_space ||
                   error == asio::error::no_memory) {
            // Out of descriptors or memory for now: the waiting connection stays queued, so try again shortly
            // rather than at once.
            auto pause = std::make_shared<asio::steady_timer>(*core.io, 100ms);
            // The handler holds the timer it waits on; without that reference the timer would be
            // destroyed on return and the wait cancelled at once.
            pause->async_wait(asio::bind_executor(core.strand, [weak = core.weak_from_this(), pause, generation](std::error_code) {
                auto again = weak.lock();
                if (again && again->listenerGeneration == generation) again->acceptLoop(generation);
            }));
            // Returns without reaching the acceptLoop call below, as the timer restarts the loop.
            // A peer that gave up before being accepted (connection_aborted) does reach it and is
            // simply passed over.
            return;
        } else if (error != asio::error::connection_aborted) {
            core.listenerFailed(error);
            return;
        }
        core.acceptLoop(generation);
    }));
}

// The listener itself failed: the service says so and has no listener until the next network change binds
// one again.
void ServerCore::listenerFailed(const std::error_code& error) {
    const std::string message = L10n::userMessage(std::system_error(error));
    report(L10n::format("phone.startServiceError", {message}));
    std::error_code ignored;
    if (listener) listener->close(ignored);
    listener.reset();
    // With address empty, the next successful rebind keeps the current token instead of issuing a
    // new one.
    address.reset();
}

// Does nothing until both address and port are known. Each announcement also arms an expiry timer
// for the token it hands out.
void ServerCore::announceLink() {
    const auto port = listeningPort();
    if (!address || !port) return;
    if (onReady) onReady("http://" + *address + ":" + std::to_string(*port) + "/send?token=" + token, expiresAt);
    scheduleExpiry();
}

void ServerCore::scheduleExpiry() {
    const std::string captured = token;
    after(expiresAt - now(), [captured](ServerCore& core) {
        // The captured token makes the timer harmless after a refresh: the old timer finds another
        // token and returns, and the new token has its own timer.
        if (core.token != captured || core.now() < core.expiresAt) return;
        for (const auto& batch : core.snapshotBatches()) {
            // A batch that has begun uploading is spared and may finish after the token expires;
            // stopIfExpiredAndIdle then leaves the listener open for it.
            if (batch->status == PhoneTransferStatus::transferring && !batch->startedAt)
                core.failBatch(batch, "二维码已过期，上传尚未开始。");
        }
        core.stopIfExpiredAndIdle();
    });
}

// Closes the listener and monitor once the token is expired, no started batch is still
// transferring and the receipt grace is over. Unlike stop(), it leaves batches and open
// connections in place and reports the end.
void ServerCore::stopIfExpiredAndIdle() {
    if (now() < expiresAt) return;
    for (const auto& [key, batch] : batches)
        if (batch->status == PhoneTransferStatus::transferring && batch->startedAt) return;
    // Looks again when the grace ends: with 20 s left it schedules itself 20 s ahead. All
    // conditions are tested afresh then, so a token refreshed meanwhile keeps the service running.
    if (receiptGraceUntil && *receiptGraceUntil > now()) {
        after(*receiptGraceUntil - now(), [](ServerCore& core) { core.stopIfExpiredAndIdle(); });
        return;
    }
    // Several timers can lead here for one expiry; this keeps the message from being reported
    // twice.
    if (!listener && !pathMonitor) return;  // already stopped
    std::error_code ignored;
    listenerGeneration = platform::randomUUID();
    if (listener) listener->close(ignored);
    listener.reset();
    if (pathMonitor) pathMonitor->close(ignored);
    pathMonitor.reset();
    address.reset();
    report(translated("二维码已过期，手机导入服务已停止。"));
}

// Batches that have started go on, as they no longer depend on the token. A live listener keeps
// its port and only the token in the link changes; without a listener start() is tried, which
// announces the link after binding.
void ServerCore::refreshToken() {
    for (const auto& batch : snapshotBatches())
        if (batch->status == PhoneTransferStatus::transferring && !batch->startedAt)
            failBatch(batch, "二维码已刷新，请重新扫码。");
    issueToken();
    if (listener) announceLink();
    else start();
}

// The batches are walked before the maps are cleared, because their connections, upload handles
// and staging folders are reached through them. Pending handlers hold their own references to
// connections and uploads, so clearing the maps does not free objects still in use.
void ServerCore::stop() {
    std::error_code ignored;
    for (const auto& [key, batch] : batches) {
        if (batch->status != PhoneTransferStatus::transferring) continue;
        if (batch->activeConnection) batch->activeConnection->socket.close(ignored);
        // The file is closed before its staging folder is removed.
        if (auto upload = activeUploads.find(key); upload != activeUploads.end()) upload->second->closeHandle();
        // Once a commit has begun the staging folder is left in place, since the commit works on
        // the files in it.
        if (!batch->committingSince) fs::remove_all(batch->staging, ignored);
    }
    // A new generation keeps queued accept handlers and a pending address report from acting on a
    // stopped server.
    listenerGeneration = platform::randomUUID();
    if (listener) listener->close(ignored);
    listener.reset();
    if (pathMonitor) pathMonitor->close(ignored);
    pathMonitor.reset();
    address.reset();
    for (auto& [key, connection] : connections) connection->socket.close(ignored);
    connections.clear();
    pendingHeaders.clear();
    batches.clear();
    activeUploads.clear();
}

// The argument must not refer to the entry inside connections: the erase would destroy that
// pointer before the socket is closed through it. Callers pass a copy. Closing makes a pending
// read finish with an error, and a second call for the same connection erases nothing.
void ServerCore::cancelConnection(const ConnectionPtr& connection) {
    if (!connection) return;
    pendingHeaders.erase(connection.get());
    connections.erase(connection.get());
    std::error_code ignored;
    connection->socket.close(ignored);
}

// Decides from the peer address alone, before reading a byte, whether to keep the connection.
// Refused peers are closed without a reply.
void ServerCore::acceptConnection(tcp::socket socket) {
    auto connection = std::make_shared<Connection>(std::move(socket));
    std::error_code error;
    const auto remote = connection->socket.remote_endpoint(error);
    if (!address || error || !remote.address().is_v4()) {
        connection->socket.close(error);
        return;
    }
    const std::string host = remote.address().to_v4().to_string();
    connection->remoteHost = host;
    // The peer must have a private IPv4 address and share the served address's subnet, so a phone
    // on another network segment is turned away.
    if (!isPrivateIPv4Address(host) || !isSameLocalSubnet(*address, host)) {
        connection->socket.close(error);
        return;
    }
    const auto moment = now();
    // Old acceptances are dropped before admits() counts, so they do not weigh against the new
    // connection.
    recentRequests.forgetBefore(moment);
    const auto samePeer = std::count_if(connections.begin(), connections.end(),
                                        [&](const auto& entry) { return entry.second->remoteHost == host; });
    // At most 16 connections are open in all and 4 from one peer: a fifth from the same phone is
    // closed while four are still being served. A refused connection is not recorded in the rate
    // window, as record() comes after this test.
    if (connections.size() >= 16 || samePeer >= 4 || !recentRequests.admits(host)) {
        connection->socket.close(error);
        return;
    }
    recentRequests.record(host, moment);
    connections[connection.get()] = connection;
    pendingHeaders.insert(connection.get());
    // The whole head must arrive within 10 s, however slowly the bytes trickle in. The weak
    // pointer matters because pendingHeaders holds raw addresses, which a later connection could
    // reuse.
    after(10s, [weakConnection = std::weak_ptr<Connection>(connection)](ServerCore& core) {
        auto pending = weakConnection.lock();
        if (pending && core.pendingHeaders.count(pending.get())) core.cancelConnection(pending);
    });
    receiveHead(connection, std::make_shared<std::string>());
}

// Collects reads in the shared buffer until the blank line that ends the head, then passes head
// and surplus bytes to handleRequest. Each call starts one read, so chunk is never resized under a
// pending one.
void ServerCore::receiveHead(const ConnectionPtr& connection, std::shared_ptr<std::string> buffer) {
    connection->chunk.resize(headLimit);
    connection->socket.async_read_some(
        asio::buffer(connection->chunk),
        onQueue([connection, buffer](ServerCore& core, std::error_code error, std::size_t count) {
            if (error || count == 0) {
                core.cancelConnection(connection);
                return;
            }
            // The terminator may be split between reads, so the search backs up three bytes: with
            // 100 bytes held it starts at 97 and finds a "\r\n\r" completed by the next "\n".
            // Older bytes are not searched again.
            const std::size_t searchFrom = buffer->size() >= 3 ? buffer->size() - 3 : 0;
            buffer->append(connection->chunk.data(), count);
            const auto terminator = buffer->find("\r\n\r\n", searchFrom);
            if (terminator == std::string::npos) {
                // Past the limit without a whole terminator the head is refused, even if its end would follow.
                if (buffer->size() <= headLimit) core.receiveHead(connection, buffer);
                else core.sendResponse(connection, "431 Request Header Fields Too Large", "", textPlain, std::nullopt);
                return;
            }
            // The terminator can arrive in the same read that passes the limit. A head of exactly
            // 65,536 bytes is accepted, one byte more gets 431.
            if (terminator > headLimit) {
                core.sendResponse(connection, "431 Request Header Fields Too Large", "", textPlain, std::nullopt);
                return;
            }
            // A head that is not valid UTF-8 is passed on as empty, leaving the refusal to
            // parseRequestHead.
            std::optional<std::string> head = buffer->substr(0, terminator);
            if (!phone_http::isValidUTF8(*head)) head.reset();
            // Bytes read past the terminator already belong to the body. They will not come from
            // the socket again, so they must travel with the request.
            std::string body = buffer->substr(terminator + 4);
            // Ends the 10 s limit for the head; without it the timer would cut off a long upload.
            core.pendingHeaders.erase(connection.get());
            core.handleRequest(connection, head, std::move(body));
        }));
}

// A plain-text body is a string-table key and is translated here, before sendBytes measures it.
// Other types, such as the page and JSON, pass unchanged.
void ServerCore::sendResponse(const ConnectionPtr& connection, std::string_view status, std::string body,
                  std::string_view contentType, const std::optional<std::string>& nonce) {
    if (contentType.rfind("text/plain", 0) == 0) body = translated(body);
    sendBytes(connection, status, std::move(body), contentType, nonce);
}

void ServerCore::sendBytes(const ConnectionPtr& connection, std::string_view status, std::string body,
               std::string_view contentType, const std::optional<std::string>& nonce) {
    // The length is counted in bytes of the final body, so the body must not be altered after this
    // line.
    auto message = std::make_shared<std::string>(phone_http::replyHead(status, contentType, body.size(), nonce));
    message->append(body);
    // The write refers to the string without copying it, so the handler holds the message until
    // the write ends. Afterwards the connection no longer counts towards the limits of 16 and 4,
    // even while it is being drained.
    asio::async_write(connection->socket, asio::buffer(*message),
                      onQueue([connection, message](ServerCore& core, std::error_code error, std::size_t) {
                          core.pendingHeaders.erase(connection.get());
                          core.connections.erase(connection.get());
                          if (error) {
                              std::error_code ignored;
                              connection->socket.close(ignored);
                              return;
                          }
                          core.closeGracefully(connection);
                      }));
}

void ServerCore::closeGracefully(const ConnectionPtr& connection) {
    std::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Bounds the wait for peers that keep the connection open. When the timer fires, closing the
    // socket makes the read in drain() fail and so ends that loop; when drain() ends first, it
    // cancels the timer and the handler sees an error.
    auto deadline = std::make_shared<asio::steady_timer>(*io, 2s);
    deadline->async_wait([connection](std::error_code error) {
        if (error) return;
        std::error_code ignoredClose;
        connection->socket.close(ignoredClose);
    });
    drain(connection, deadline, std::make_shared<std::size_t>(0));
}

// Reads and discards until the peer closes, an error occurs or more than 4 MiB has come. It binds
// to the strand directly because onQueue would skip the body once the core is gone, leaving the
// deadline and socket uncancelled.
void ServerCore::drain(const ConnectionPtr& connection, std::shared_ptr<asio::steady_timer> deadline,
           std::shared_ptr<std::size_t> drained) {
    connection->chunk.resize(65536);
    connection->socket.async_read_some(
        asio::buffer(connection->chunk),
        asio::bind_executor(strand, [connection, deadline, drained, self = weak_from_this()](std::error_code error,
                                                                                            std::size_t count) {
            *drained += count;
            auto core = self.lock();
            if (error || !core || *drained > drainLimit) {
                std::error_code ignored;
                deadline->cancel();
                connection->socket.close(ignored);
                return;
            }
            core->drain(connection, deadline, drained);
        }));
}

void ServerCore::sendJSON(const ConnectionPtr& connection, std::string_view status, const std::string& body) {
    sendResponse(connection, status, body, applicationJSON, std::nullopt);
}

// Checks that hold for every route come first: a readable head, no transfer coding, the exact Host
// and, for POST, the Origin. Then method and path choose the handler, and a pair not listed gets
// 404.
void ServerCore::handleRequest(const ConnectionPtr& connection, const std::optional<std::string>& head, std::string body) {
    auto parsed = phone_http::parseRequestHead(head);
    if (auto* refusal = std::get_if<phone_http::Refusal>(&parsed)) {
        sendResponse(connection, refusal->status, refusal->text, textPlain, std::nullopt);
        return;
    }
    auto& request = std::get<phone_http::Request>(parsed);
    if (request.headers.count("transfer-encoding")) {
        sendResponse(connection, "400 Bad Request", "无效的请求地址。", textPlain, std::nullopt);
        return;
    }
    const auto port = listeningPort();
    if (!address || !port) {
        sendResponse(connection, "400 Bad Request", "无效的请求地址。", textPlain, std::nullopt);
        return;
    }
    const std::string authority = *address + ":" + std::to_string(*port);
    // Host must be the numeric address and port of the link. A request made under a host name, or
    // with an old port after a rebind, gets 400.
    if (request.header("host") != authority) {
        sendResponse(connection, "400 Bad Request", "无效的请求地址。", textPlain, std::nullopt);
        return;
    }
    // Only a page loaded from this server's own address may post; a missing Origin is refused as
    // well.
    if (request.method == "POST" && request.header("origin") != "http://" + authority) {
        sendResponse(connection, "403 Forbidden", "请求来源不正确。", textPlain, std::nullopt);
        return;
    }
    // Only the logo, the page and a new batch depend on this result. The other routes are
    // dispatched without it, so a started transfer can finish after the token has expired.
    const bool validToken = tokenIsValid(request);
    const auto& method = request.method;
    const auto& path = request.path;
    if (method == "GET" && path == "/brand-logo") {
        std::string bytes;
        bool readable = false;
        if (validToken) {
            std::ifstream in(logoURL, std::ios::binary);
            if (in) {
                bytes.assign(std::istreambuf_iterator<char>(in), {});
                readable = !in.bad();
            }
        }
        // A bad token and an unreadable file give the same 404. The image goes through sendBytes,
        // as it is not text.
        if (!readable) sendResponse(connection, "404 Not Found", "图标不可用。", textPlain, std::nullopt);
        else sendBytes(connection, "200 OK", std::move(bytes), "image/png", std::nullopt);
    } else if (method == "GET" && path == "/send") {
        if (!validToken) {
            sendResponse(connection, "403 Forbidden", "二维码已过期，请重新扫码。", textPlain, std::nullopt);
            return;
        }
        // The same nonce goes into the page and the reply head and must match in both. Without its
        // four hyphens it has 32 characters.
        std::string nonce = platform::randomUUIDUppercase();
        std::erase(nonce, '-');
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(expiresAt - now()).count();
        std::string page = localizedPhoneImportPage();
        // The clock may pass the expiry between the token check and this line, so the value is
        // held at 0 or more. With 90 s left the page receives 90000.
        replaceAll(page, "__PHONE_IMPORT_REMAINING_MS__", std::to_string(std::max<std::int64_t>(0, remaining)));
        // The number equals maximumFiles and has to change together with it.
        replaceAll(page, "__PHONE_IMPORT_MAX_FILES__", "256");
        replaceAll(page, "__PHONE_IMPORT_TOKEN__", token);
        replaceAll(page, "__PHONE_IMPORT_NONCE__", nonce);
        sendResponse(connection, "200 OK", std::move(page), "text/html; charset=utf-8", nonce);
    } else if (method == "POST" && path == "/batch") {
        if (!validToken) {
            sendResponse(connection, "403 Forbidden", "二维码已过期，请重新扫码。", textPlain, std::nullopt);
            return;
        }
        createBatch(connection, request, std::move(body));
    } else if (method == "POST" && path == "/cancel") {
        cancelFromPhone(connection, request);
    } else if (method == "GET" && path == "/receipt") {
        fileReceipt(connection, request);
    } else if (method == "GET" && path == "/batch-result") {
        batchResult(connection, request);
    } else if (method == "POST" && path == "/commit") {
        commitBatch(connection, request);
    } else if (method == "POST" && path == "/upload") {
        uploadFile(connection, request, std::move(body));
    } else {
        sendResponse(connection, "404 Not Found", "", textPlain, std::nullopt);
    }
}

// The search resumes after the inserted value, so a value that contains the placeholder is not
// expanded again. The placeholder must not be empty, as it would match at every position and the
// loop would not end.
void ServerCore::replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

}  // namespace phone_detail

// MARK: - The public face

PhoneImportServer::PhoneImportServer(std::filesystem::path stagingRoot, OnReady onReady, OnBatch onBatch,
                                     OnError onError, OnTransfers onTransfers, Environment environment)
    : core_(std::make_shared<phone_detail::ServerCore>(std::move(stagingRoot), std::move(onReady), std::move(onBatch),
                                                       std::move(onError), std::move(onTransfers),
                                                       std::move(environment))) {}

// Others may still hold the core through core(), so the thread is ended explicitly here rather
// than left to the core's destruction.
PhoneImportServer::~PhoneImportServer() { core_->shutdown(); }

void PhoneImportServer::start() { core_->start(); }
void PhoneImportServer::stop() { core_->stop(); }
void PhoneImportServer::refreshToken() { core_->refreshToken(); }

// An unknown credential, or a batch already importing or finished, is left as it is.
void PhoneImportServer::cancelBatch(const std::string& credential) {
    auto batch = core_->findBatch(credential);
    if (batch && batch->status == PhoneTransferStatus::transferring)
        core_->failBatch(batch, "已在电脑上取消；本批文件未导入。");
}

void PhoneImportServer::dismissBatch(const std::string& credential) {
    auto batch = core_->findBatch(credential);
    if (!batch || batch->status == PhoneTransferStatus::transferring) return;
    // The local pointer keeps the record, and with it the key passed by reference, alive during
    // the erase.
    core_->batches.erase(batch->credential);
    core_->publishTransfers(nullptr);
}

// Right after start() returns this is still empty although port() has a value, because the address
// is set in a later queue step.
std::optional<std::string> PhoneImportServer::servedAddress() const { return core_->address; }
std::optional<std::uint16_t> PhoneImportServer::port() const { return core_->listeningPort(); }
std::string PhoneImportServer::currentToken() const { return core_->token; }
PhoneImportServer::WallTime PhoneImportServer::expiresAt() const { return core_->expiresAt; }

// Posting never runs the work inside this call, even from the queue itself. Work still waiting
// when the server is destroyed is dropped.
void performOnServerQueue(PhoneImportServer& server, std::function<void()> work) {
    asio::post(server.core()->strand, std::move(work));
}

}  // namespace tessaril
