// The phone upload server: listener and address, token and expiry, admission, request heads and replies,
// routing, batches, uploads and commits. Everything below runs on the server's strand unless it says so.

#include "sharing/phone/PhoneImportServer.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "app/localization/L10n.hpp"
#include "platform/Log.hpp"
#include "platform/Paths.hpp"
#include "platform/Uuid.hpp"
#include "sharing/phone/ClockTimers.hpp"
#include "sharing/phone/LocalNetwork.hpp"
#include "sharing/phone/PhoneImportHTTP.hpp"
#include "sharing/phone/PhoneImportPage.hpp"
#include "vault/UnicodeText.hpp"

namespace tessaril {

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

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = platform::Clock;
using WallTime = Clock::WallTime;
using namespace std::chrono_literals;

constexpr std::size_t headLimit = 65'536;
constexpr std::int64_t manifestLimit = 1'048'576;
constexpr std::size_t manifestPiece = 65'536;
constexpr std::size_t uploadPiece = 262'144;
constexpr std::size_t maximumFiles = 256;
constexpr std::int64_t maximumBatchBytes = 10'737'418'240;
constexpr std::int64_t freeSpaceReserve = 536'870'912;
constexpr auto tokenLifetime = 600s;
constexpr std::size_t drainLimit = 4u << 20;
constexpr std::int64_t writebackStep = 8 << 20;

const std::string textPlain = "text/plain; charset=utf-8";
const std::string applicationJSON = "application/json; charset=utf-8";

std::string translated(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

std::string newToken() { return platform::randomUUIDUppercase() + platform::randomUUIDUppercase(); }

struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::optional<std::string> remoteHost;  // dotted quad of an IPv4 peer
    std::vector<char> chunk;                // receive buffer
};
using ConnectionPtr = std::shared_ptr<Connection>;

struct Batch {
    std::string credential;
    std::string sourceAddress;
    std::string letter;
    WallTime createdAt;
    std::vector<std::pair<std::string, std::int64_t>> files;
    std::int64_t total = 0;
    fs::path staging;
    std::int64_t received = 0;
    int completed = 0;
    std::optional<int> activeIndex;
    ConnectionPtr activeConnection;
    std::optional<fs::path> activeStaging;
    std::optional<WallTime> startedAt;
    WallTime lastActivity;
    std::optional<WallTime> committingSince;
    std::set<int> receipts;
    std::map<int, std::string> digests;
    PhoneTransferStatus status = PhoneTransferStatus::transferring;
    std::string message;
    WallTime lastPublish = WallTime::min();
};
using BatchPtr = std::shared_ptr<Batch>;

struct UploadState {
    fs::path staging, partial, final;
    std::int64_t expected = 0;
    int handle = -1;
    BatchPtr batch;
    int index = 0;
    std::int64_t received = 0;
    std::int64_t writebackFrom = 0;  // bytes before this offset were handed to the disk already
    EVP_MD_CTX* hasher = EVP_MD_CTX_new();
    std::vector<char> chunk;

    UploadState() { EVP_DigestInit_ex(hasher, EVP_sha256(), nullptr); }
    ~UploadState() {
        closeHandle();
        EVP_MD_CTX_free(hasher);
    }
    int closeHandle() {
        if (handle < 0) return 0;
        const int result = ::close(handle);
        handle = -1;
        return result;
    }
};
using UploadPtr = std::shared_ptr<UploadState>;

// The name rules of the manifest and of "X-File-Name".
bool isAcceptableName(const std::string& name) {
    if (name.empty() || name.front() == '.' || name.size() > 255) return false;
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
    if (!phone_http::isValidUTF8(name)) return false;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        std::uint32_t scalar = c;
        std::size_t length = 1;
        if (c >= 0xF0) length = 4, scalar = c & 0x07;
        else if (c >= 0xE0) length = 3, scalar = c & 0x0F;
        else if (c >= 0xC0) length = 2, scalar = c & 0x1F;
        for (std::size_t k = 1; k < length; ++k) scalar = (scalar << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
        i += length;
        if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F) || (scalar >= 0x202A && scalar <= 0x202E) ||
            (scalar >= 0x2066 && scalar <= 0x2069)) {
            return false;
        }
    }
    return true;
}

struct ServerCore : std::enable_shared_from_this<ServerCore> {
    ServerCore(fs::path stagingRootIn, PhoneImportServer::OnReady ready, PhoneImportServer::OnBatch batch,
               PhoneImportServer::OnError error, PhoneImportServer::OnTransfers transfers,
               PhoneImportServer::Environment environment)
        : clock(environment.clock ? *environment.clock : platform::systemClock()),
          logoURL(environment.logoURL.empty() ? platform::resourcesDirectory() / "ShareBrandLogo.png" : environment.logoURL),
          io(std::make_shared<asio::io_context>(1)),
          strand(asio::make_strand(*io)),
          work(asio::make_work_guard(*io)),
          timers(std::make_unique<ClockTimers>(clock)),
          onReady(std::move(ready)),
          onBatch(std::move(batch)),
          stagingRoot(std::move(stagingRootIn)),
          onError(std::move(error)),
          onTransfers(std::move(transfers)),
          listenerGeneration(platform::randomUUID()),
          token(newToken()),
          expiresAt(clock.now() + tokenLifetime) {
        auto ioKeep = io;
        thread = std::thread([ioKeep, setUp = std::move(environment.threadSetUp)] {
            ::pthread_setname_np(::pthread_self(), "phone-import");
            if (setUp) setUp();
            ioKeep->run();
        });
    }

    // Ends the queue: no handler runs afterwards. Called by the owner, never on the queue itself.
    void shutdown() {
        timers.reset();
        work.reset();
        io->stop();
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id()) thread.detach();
            else thread.join();
        }
        std::error_code ignored;
        if (listener) listener->close(ignored);
        if (pathMonitor) pathMonitor->close(ignored);
        for (auto& [key, connection] : connections) connection->socket.close(ignored);
        connections.clear();
        activeUploads.clear();
        batches.clear();
    }

    // MARK: Queue helpers

    template <class F>
    auto onQueue(F body) {
        return asio::bind_executor(strand, [weak = weak_from_this(), body = std::move(body)](auto&&... arguments) mutable {
            if (auto core = weak.lock()) body(*core, std::forward<decltype(arguments)>(arguments)...);
        });
    }

    // Runs `action` on the queue `delay` from now on the server's clock.
    void after(std::chrono::nanoseconds delay, std::function<void(ServerCore&)> action) {
        if (!timers) return;
        timers->schedule(delay, [weak = weak_from_this(), strandCopy = strand, ioKeep = io, action = std::move(action)] {
            asio::post(strandCopy, [weak, action] {
                if (auto core = weak.lock()) action(*core);
            });
        });
    }

    WallTime now() const { return clock.now(); }

    // MARK: State

    const Clock& clock;
    fs::path logoURL;
    std::shared_ptr<asio::io_context> io;
    asio::strand<asio::io_context::executor_type> strand;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::unique_ptr<ClockTimers> timers;
    std::thread thread;

    PhoneImportServer::OnReady onReady;
    PhoneImportServer::OnBatch onBatch;
    fs::path stagingRoot;
    PhoneImportServer::OnError onError;
    PhoneImportServer::OnTransfers onTransfers;
    std::unique_ptr<tcp::acceptor> listener;
    std::unique_ptr<asio::posix::stream_descriptor> pathMonitor;
    std::vector<char> monitorBuffer = std::vector<char>(16384);
    std::string listenerGeneration;
    std::map<Connection*, ConnectionPtr> connections;
    std::string token;
    WallTime expiresAt;
    std::optional<std::string> address;
    std::map<std::string, BatchPtr> batches;
    int grantsForToken = 0;
    std::optional<WallTime> receiptGraceUntil;
    std::map<std::string, std::vector<WallTime>> recentRequests;
    std::vector<WallTime> recentGlobalRequests;
    std::set<Connection*> pendingHeaders;
    std::map<std::string, UploadPtr> activeUploads;

    std::optional<std::uint16_t> listeningPort() const {
        if (!listener) return std::nullopt;
        std::error_code error;
        const auto endpoint = listener->local_endpoint(error);
        if (error) return std::nullopt;
        return endpoint.port();
    }

    void issueToken() {
        token = newToken();
        expiresAt = now() + tokenLifetime;
        grantsForToken = 0;
    }

    // The batch whose credential equals the text; every record is compared, each in constant time.
    BatchPtr findBatch(const std::optional<std::string>& credential) const {
        if (!credential) return nullptr;
        BatchPtr found;
        for (const auto& [key, batch] : batches)
            if (phone_http::constantTimeEquals(key, *credential)) found = batch;
        return found;
    }

    bool tokenIsValid(const phone_http::Request& request) const {
        const auto value = request.firstQueryValue("token");
        return value && phone_http::constantTimeEquals(*value, token) && now() < expiresAt;
    }

    // MARK: Network monitor, address and listener

    void start() {
        if (pathMonitor) return;
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd >= 0) {
            sockaddr_nl local{};
            local.nl_family = AF_NETLINK;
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

    void readMonitor() {
        if (!pathMonitor || !pathMonitor->is_open()) return;
        pathMonitor->async_read_some(asio::buffer(monitorBuffer),
                                     onQueue([](ServerCore& core, std::error_code error, std::size_t) {
                                         if (error || !core.pathMonitor) return;
                                         core.rebindListener(availableInterfaceNames());
                                         core.readMonitor();
                                     }));
    }

    void rebindListener(const std::set<std::string>& available) {
        const auto choice = preferredLANAddress(available);
        if (listener) {
            if (!choice) {
                if (!address) return;
            } else if (address && *address == choice->first) {
                return;
            }
        }
        if (address && (!choice || choice->first != *address)) issueToken();
        listenerGeneration = platform::randomUUID();
        std::error_code ignored;
        if (listener) listener->close(ignored);
        listener.reset();
        address.reset();
        for (const auto& batch : snapshotBatches())
            if (batch->status == PhoneTransferStatus::transferring) failBatch(batch, "网络已切换，传输已停止。");
        for (auto& [key, connection] : std::map<Connection*, ConnectionPtr>(connections)) cancelConnection(connection);
        if (!choice || !available.count(choice->second)) {
            report(translated("未找到可用的 Wi‑Fi 或以太网局域网地址。"));
            return;
        }
        auto created = std::make_unique<tcp::acceptor>(*io);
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
            created->bind(tcp::endpoint(chosen, 0));
            created->listen(asio::socket_base::max_listen_connections);
        } catch (const std::exception& error) {
            report(L10n::fillPlaceholders(
                L10n::localizedTemplate("phone.startServiceError", L10n::currentLanguageCode(), {L10n::userMessage(error)}),
                {L10n::userMessage(error)}));
            return;
        }
        listener = std::move(created);
        const std::string generation = listenerGeneration;
        acceptLoop(generation);
        // The listener is ready as soon as it listens; the report goes through the queue like any other.
        asio::post(strand, [weak = weak_from_this(), generation, chosen = choice->first] {
            auto core = weak.lock();
            if (!core || core->listenerGeneration != generation || !core->listener) return;
            core->address = chosen;
            core->announceLink();
        });
    }

    void report(const std::string& message) {
        if (onError) onError(message);
    }

    void acceptLoop(const std::string& generation) {
        if (!listener) return;
        listener->async_accept(onQueue([generation](ServerCore& core, std::error_code error, tcp::socket socket) {
            if (core.listenerGeneration != generation || !core.listener) return;
            if (!error) core.acceptConnection(std::move(socket));
            if (error == asio::error::operation_aborted) return;
            core.acceptLoop(generation);
        }));
    }

    void announceLink() {
        const auto port = listeningPort();
        if (!address || !port) return;
        if (onReady) onReady("http://" + *address + ":" + std::to_string(*port) + "/send?token=" + token, expiresAt);
        scheduleExpiry();
    }

    void scheduleExpiry() {
        const std::string captured = token;
        after(expiresAt - now(), [captured](ServerCore& core) {
            if (core.token != captured || core.now() < core.expiresAt) return;
            for (const auto& batch : core.snapshotBatches()) {
                if (batch->status == PhoneTransferStatus::transferring && !batch->startedAt)
                    core.failBatch(batch, "二维码已过期，上传尚未开始。");
            }
            core.stopIfExpiredAndIdle();
        });
    }

    void stopIfExpiredAndIdle() {
        if (now() < expiresAt) return;
        for (const auto& [key, batch] : batches)
            if (batch->status == PhoneTransferStatus::transferring && batch->startedAt) return;
        if (receiptGraceUntil && *receiptGraceUntil > now()) {
            after(*receiptGraceUntil - now(), [](ServerCore& core) { core.stopIfExpiredAndIdle(); });
            return;
        }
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

    void refreshToken() {
        for (const auto& batch : snapshotBatches())
            if (batch->status == PhoneTransferStatus::transferring && !batch->startedAt)
                failBatch(batch, "二维码已刷新，请重新扫码。");
        issueToken();
        if (listener) announceLink();
        else start();
    }

    void stop() {
        std::error_code ignored;
        for (const auto& [key, batch] : batches) {
            if (batch->status != PhoneTransferStatus::transferring) continue;
            if (batch->activeConnection) batch->activeConnection->socket.close(ignored);
            if (auto upload = activeUploads.find(key); upload != activeUploads.end()) upload->second->closeHandle();
            if (!batch->committingSince) fs::remove_all(batch->staging, ignored);
        }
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

    // MARK: Connections

    void cancelConnection(const ConnectionPtr& connection) {
        if (!connection) return;
        pendingHeaders.erase(connection.get());
        connections.erase(connection.get());
        std::error_code ignored;
        connection->socket.close(ignored);
    }

    void acceptConnection(tcp::socket socket) {
        auto connection = std::make_shared<Connection>(std::move(socket));
        std::error_code error;
        const auto remote = connection->socket.remote_endpoint(error);
        if (!address || error || !remote.address().is_v4()) {
            connection->socket.close(error);
            return;
        }
        const std::string host = remote.address().to_v4().to_string();
        connection->remoteHost = host;
        if (!isPrivateIPv4Address(host) || !isSameLocalSubnet(*address, host)) {
            connection->socket.close(error);
            return;
        }
        const auto moment = now();
        auto recent = [&](const WallTime& time) { return moment - time < 60s; };
        std::erase_if(recentGlobalRequests, [&](const WallTime& time) { return !recent(time); });
        for (auto it = recentRequests.begin(); it != recentRequests.end();) {
            std::erase_if(it->second, [&](const WallTime& time) { return !recent(time); });
            it = it->second.empty() ? recentRequests.erase(it) : std::next(it);
        }
        const auto samePeer = std::count_if(connections.begin(), connections.end(),
                                            [&](const auto& entry) { return entry.second->remoteHost == host; });
        const bool refused = connections.size() >= 16 || samePeer >= 4 || recentGlobalRequests.size() >= 4096 ||
                             (recentRequests.count(host) && recentRequests[host].size() >= 1024);
        if (refused) {
            connection->socket.close(error);
            return;
        }
        recentGlobalRequests.push_back(moment);
        recentRequests[host].push_back(moment);
        connections[connection.get()] = connection;
        pendingHeaders.insert(connection.get());
        after(10s, [weakConnection = std::weak_ptr<Connection>(connection)](ServerCore& core) {
            auto pending = weakConnection.lock();
            if (pending && core.pendingHeaders.count(pending.get())) core.cancelConnection(pending);
        });
        receiveHead(connection, std::make_shared<std::string>());
    }

    // MARK: Request head

    void receiveHead(const ConnectionPtr& connection, std::shared_ptr<std::string> buffer) {
        connection->chunk.resize(headLimit);
        connection->socket.async_read_some(
            asio::buffer(connection->chunk),
            onQueue([connection, buffer](ServerCore& core, std::error_code error, std::size_t count) {
                if (error || count == 0) {
                    core.cancelConnection(connection);
                    return;
                }
                const std::size_t searchFrom = buffer->size() >= 3 ? buffer->size() - 3 : 0;
                buffer->append(connection->chunk.data(), count);
                const auto terminator = buffer->find("\r\n\r\n", searchFrom);
                if (terminator == std::string::npos) {
                    if (buffer->size() <= headLimit) core.receiveHead(connection, buffer);
                    else core.sendResponse(connection, "431 Request Header Fields Too Large", "", textPlain, std::nullopt);
                    return;
                }
                if (terminator > headLimit) {
                    core.sendResponse(connection, "431 Request Header Fields Too Large", "", textPlain, std::nullopt);
                    return;
                }
                std::optional<std::string> head = buffer->substr(0, terminator);
                if (!phone_http::isValidUTF8(*head)) head.reset();
                std::string body = buffer->substr(terminator + 4);
                core.pendingHeaders.erase(connection.get());
                core.handleRequest(connection, head, std::move(body));
            }));
    }

    // MARK: Replies

    void sendResponse(const ConnectionPtr& connection, std::string_view status, std::string body,
                      std::string_view contentType, const std::optional<std::string>& nonce) {
        if (contentType.rfind("text/plain", 0) == 0) body = translated(body);
        sendBytes(connection, status, std::move(body), contentType, nonce);
    }

    void sendBytes(const ConnectionPtr& connection, std::string_view status, std::string body,
                   std::string_view contentType, const std::optional<std::string>& nonce) {
        auto message = std::make_shared<std::string>(phone_http::replyHead(status, contentType, body.size(), nonce));
        message->append(body);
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

    // The reply is complete: the write side is shut and what the peer still sends is read and dropped
    // for a moment, so that closing does not reset the connection before the peer has read the reply.
    void closeGracefully(const ConnectionPtr& connection) {
        std::error_code ignored;
        connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
        auto deadline = std::make_shared<asio::steady_timer>(*io, 2s);
        deadline->async_wait([connection](std::error_code error) {
            if (error) return;
            std::error_code ignoredClose;
            connection->socket.close(ignoredClose);
        });
        drain(connection, deadline, std::make_shared<std::size_t>(0));
    }

    void drain(const ConnectionPtr& connection, std::shared_ptr<asio::steady_timer> deadline,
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

    void sendJSON(const ConnectionPtr& connection, std::string_view status, const std::string& body) {
        sendResponse(connection, status, body, applicationJSON, std::nullopt);
    }

    // MARK: Routing

    void handleRequest(const ConnectionPtr& connection, const std::optional<std::string>& head, std::string body) {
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
        if (request.header("host") != authority) {
            sendResponse(connection, "400 Bad Request", "无效的请求地址。", textPlain, std::nullopt);
            return;
        }
        if (request.method == "POST" && request.header("origin") != "http://" + authority) {
            sendResponse(connection, "403 Forbidden", "请求来源不正确。", textPlain, std::nullopt);
            return;
        }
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
            if (!readable) sendResponse(connection, "404 Not Found", "图标不可用。", textPlain, std::nullopt);
            else sendBytes(connection, "200 OK", std::move(bytes), "image/png", std::nullopt);
        } else if (method == "GET" && path == "/send") {
            if (!validToken) {
                sendResponse(connection, "403 Forbidden", "二维码已过期，请重新扫码。", textPlain, std::nullopt);
                return;
            }
            std::string nonce = platform::randomUUIDUppercase();
            std::erase(nonce, '-');
            const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(expiresAt - now()).count();
            std::string page = localizedPhoneImportPage();
            replaceAll(page, "__PHONE_IMPORT_REMAINING_MS__", std::to_string(std::max<std::int64_t>(0, remaining)));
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

    static void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
            text.replace(at, placeholder.size(), value);
    }

    // MARK: Batches

    std::vector<BatchPtr> snapshotBatches() const {
        std::vector<BatchPtr> out;
        for (const auto& [key, batch] : batches) out.push_back(batch);
        return out;
    }

    void failBatch(const BatchPtr& batch, const std::string& message) {
        if (!batch || batch->status != PhoneTransferStatus::transferring) return;
        if (batch->committingSince) {
            batch->message = "文件已经收齐，正在完成导入。";
            publishTransfers(nullptr);
            return;
        }
        batch->status = PhoneTransferStatus::failed;
        batch->message = message;
        if (batch->activeConnection) cancelConnection(batch->activeConnection);
        if (auto upload = activeUploads.find(batch->credential); upload != activeUploads.end()) upload->second->closeHandle();
        std::error_code ignored;
        fs::remove_all(batch->staging, ignored);
        batch->activeIndex.reset();
        batch->activeConnection.reset();
        batch->activeStaging.reset();
        activeUploads.erase(batch->credential);
        publishTransfers(nullptr);
        stopIfExpiredAndIdle();
    }

    PhoneTransferSnapshot makeTransferSnapshot(const Batch& batch) const {
        PhoneTransferSnapshot snapshot;
        snapshot.id = batch.credential;
        snapshot.letter = batch.letter;
        snapshot.receivedBytes = batch.received;
        if (batch.activeConnection) {
            if (auto upload = activeUploads.find(batch.credential); upload != activeUploads.end())
                snapshot.receivedBytes += upload->second->received;
        }
        snapshot.totalBytes = batch.total;
        snapshot.completedFiles = batch.completed;
        snapshot.totalFiles = static_cast<int>(batch.files.size());
        snapshot.status = batch.committingSince ? PhoneTransferStatus::importing : batch.status;
        snapshot.message = batch.message;
        return snapshot;
    }

    void publishTransfers(const BatchPtr& progressOf) {
        if (progressOf) {
            const auto moment = now();
            if (progressOf->lastPublish != WallTime::min() && moment - progressOf->lastPublish < 120ms) return;
            progressOf->lastPublish = moment;
        }
        std::vector<BatchPtr> ordered = snapshotBatches();
        std::stable_sort(ordered.begin(), ordered.end(), [](const BatchPtr& a, const BatchPtr& b) {
            if (a->createdAt != b->createdAt) return a->createdAt > b->createdAt;
            return a->letter > b->letter;
        });
        std::vector<PhoneTransferSnapshot> list;
        for (const auto& batch : ordered) list.push_back(makeTransferSnapshot(*batch));
        if (onTransfers) onTransfers(list);
    }

    void createBatch(const ConnectionPtr& connection, const phone_http::Request& request, std::string body) {
        const auto length = decimalHeader(request, "content-length");
        if (request.header("content-type") != "application/json" || !length || *length < 1 || *length > manifestLimit) {
            sendResponse(connection, "400 Bad Request", "无效的文件清单。", textPlain, std::nullopt);
            return;
        }
        after(30s, [weakConnection = std::weak_ptr<Connection>(connection)](ServerCore& core) {
            auto stalled = weakConnection.lock();
            if (stalled && core.connections.count(stalled.get())) core.cancelConnection(stalled);
        });
        readManifest(connection, std::make_shared<std::string>(std::move(body)), static_cast<std::size_t>(*length));
    }

    static std::optional<std::int64_t> decimalHeader(const phone_http::Request& request, const std::string& name) {
        const auto value = request.header(name);
        if (!value) return std::nullopt;
        return phone_http::decimalInteger(*value);
    }

    void readManifest(const ConnectionPtr& connection, std::shared_ptr<std::string> held, std::size_t length) {
        if (held->size() > length) {
            sendResponse(connection, "400 Bad Request", "文件清单长度不符。", textPlain, std::nullopt);
            return;
        }
        if (held->size() == length) {
            grantBatch(connection, *held);
            return;
        }
        connection->chunk.resize(std::min(length - held->size(), manifestPiece));
        connection->socket.async_read_some(
            asio::buffer(connection->chunk),
            onQueue([connection, held, length](ServerCore& core, std::error_code error, std::size_t count) {
                if (!core.connections.count(connection.get())) return;
                if (error || count == 0) {
                    core.sendResponse(connection, "400 Bad Request", "文件清单未完整接收。", textPlain, std::nullopt);
                    return;
                }
                held->append(connection->chunk.data(), count);
                core.readManifest(connection, held, length);
            }));
    }

    void grantBatch(const ConnectionPtr& connection, const std::string& manifestBytes) {
        auto invalid = [&] { sendResponse(connection, "400 Bad Request", "无效的文件清单。", textPlain, std::nullopt); };
        const auto manifest = nlohmann::json::parse(manifestBytes, nullptr, false);
        if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) {
            invalid();
            return;
        }
        std::vector<std::pair<std::string, std::int64_t>> files;
        for (const auto& entry : manifest["files"]) {
            if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() || !entry.contains("size")) {
                invalid();
                return;
            }
            const auto& size = entry["size"];
            std::int64_t value = 0;
            if (size.is_number_unsigned()) {
                if (size.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return invalid();
                value = static_cast<std::int64_t>(size.get<std::uint64_t>());
            } else if (size.is_number_integer()) {
                value = size.get<std::int64_t>();
            } else if (size.is_number_float()) {
                const double number = size.get<double>();
                if (number != std::floor(number) || number < -9.2233720368547758e18 || number >= 9.2233720368547758e18)
                    return invalid();
                value = static_cast<std::int64_t>(number);
            } else {
                return invalid();
            }
            files.emplace_back(entry["name"].get<std::string>(), value);
        }
        if (files.empty()) return invalid();
        if (files.size() > maximumFiles) {
            const std::string limit = std::to_string(maximumFiles);
            sendResponse(connection, "413 Content Too Large",
                         L10n::fillPlaceholders(L10n::localizedTemplate("phone.maxFilesPerBatch", L10n::currentLanguageCode(), {limit}),
                                                {limit}),
                         textPlain, std::nullopt);
            return;
        }
        std::int64_t total = 0;
        for (const auto& [name, size] : files) {
            if (!isAcceptableName(name) || size < 0 || total + size > maximumBatchBytes) {
                sendResponse(connection, "413 Content Too Large", "每批文件总大小最多 10 GiB。", textPlain, std::nullopt);
                return;
            }
            total += size;
        }
        const std::string source = connection->remoteHost.value_or("");
        int transferring = 0, fromSource = 0;
        for (const auto& [key, batch] : batches) {
            if (batch->status != PhoneTransferStatus::transferring) continue;
            ++transferring;
            if (batch->sourceAddress == source) ++fromSource;
        }
        if (grantsForToken > 5 || transferring >= 3 || fromSource >= 2) {
            sendResponse(connection, "429 Too Many Requests", "当前传输批次已满，请稍后重试。", textPlain, std::nullopt);
            return;
        }
        std::set<std::string> letters;
        for (const auto& [key, batch] : batches) letters.insert(batch->letter);
        if (letters.size() >= 26) {
            BatchPtr oldest;
            for (const auto& [key, batch] : batches) {
                if (batch->status == PhoneTransferStatus::transferring) continue;
                if (!oldest || batch->createdAt < oldest->createdAt) oldest = batch;
            }
            if (oldest) {
                batches.erase(oldest->credential);
                letters.erase(oldest->letter);
                publishTransfers(nullptr);
            }
        }
        std::string letter;
        for (char c = 'A'; c <= 'Z'; ++c) {
            if (!letters.count(std::string(1, c))) {
                letter = std::string(1, c);
                break;
            }
        }
        if (letter.empty()) {
            sendResponse(connection, "429 Too Many Requests", "传输位置已满，请先清理失败记录。", textPlain, std::nullopt);
            return;
        }
        std::int64_t outstanding = 0;
        for (const auto& [key, batch] : batches)
            if (batch->status == PhoneTransferStatus::transferring) outstanding += std::max<std::int64_t>(0, batch->total - batch->received);
        std::int64_t freeCapacity = 0;
        struct statvfs volume {};
        if (::statvfs(stagingRoot.c_str(), &volume) == 0) {
            const unsigned __int128 bytes = static_cast<unsigned __int128>(volume.f_bavail) * volume.f_frsize;
            freeCapacity = bytes > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(bytes);
        }
        if (!(static_cast<__int128>(outstanding) + total + freeSpaceReserve < freeCapacity)) {
            sendResponse(connection, "507 Insufficient Storage", "电脑可用空间不足，无法接收这一批文件。", textPlain, std::nullopt);
            return;
        }
        const std::string credential = newToken();
        const fs::path staging = stagingRoot / platform::randomUUIDUppercase();
        if (::mkdir(staging.c_str(), 0700) != 0) {
            sendResponse(connection, "507 Insufficient Storage", "无法准备接收目录。", textPlain, std::nullopt);
            return;
        }
        auto batch = std::make_shared<Batch>();
        batch->credential = credential;
        batch->sourceAddress = source;
        batch->letter = letter;
        batch->createdAt = now();
        batch->files = std::move(files);
        batch->total = total;
        batch->staging = staging;
        batch->lastActivity = batch->createdAt;
        batches[credential] = batch;
        ++grantsForToken;
        publishTransfers(nullptr);
        after(60s, [credential](ServerCore& core) {
            auto found = core.batches.find(credential);
            if (found == core.batches.end()) return;
            if (found->second->status == PhoneTransferStatus::transferring && !found->second->startedAt)
                core.failBatch(found->second, "批次在 60 秒内未开始上传，请重新扫码。");
        });
        after(3600s, [credential](ServerCore& core) {
            auto found = core.batches.find(credential);
            if (found != core.batches.end() && found->second->status == PhoneTransferStatus::transferring)
                core.failBatch(found->second, "传输超过 60 分钟；本批文件未导入。");
        });
        nlohmann::ordered_json reply;
        reply["batch"] = credential;
        reply["letter"] = letter;
        sendJSON(connection, "200 OK", reply.dump());
    }

    void cancelFromPhone(const ConnectionPtr& connection, const phone_http::Request& request) {
        auto batch = findBatch(request.header("x-batch-credential"));
        if (!batch || batch->status != PhoneTransferStatus::transferring || batch->committingSince ||
            batch->sourceAddress != connection->remoteHost.value_or("")) {
            sendResponse(connection, "404 Not Found", "批次不存在或已经结束。", textPlain, std::nullopt);
            return;
        }
        failBatch(batch, "已在手机上取消；本批文件未导入。");
        sendResponse(connection, "200 OK", "已取消", textPlain, std::nullopt);
    }

    void batchResult(const ConnectionPtr& connection, const phone_http::Request& request) {
        auto batch = findBatch(request.header("x-batch-credential"));
        if (!batch || batch->sourceAddress != connection->remoteHost.value_or("")) {
            sendResponse(connection, "404 Not Found", "批次不存在。", textPlain, std::nullopt);
            return;
        }
        const char* status = batch->status == PhoneTransferStatus::completed ? "imported"
                             : batch->status == PhoneTransferStatus::failed  ? "failed"
                                                                              : "pending";
        sendJSON(connection, "200 OK", std::string(R"({"status":")") + status + "\"}");
    }

    // MARK: Uploads

    void uploadFile(const ConnectionPtr& connection, const phone_http::Request& request, std::string body) {
        auto batch = findBatch(request.header("x-batch-credential"));
        const auto indexText = request.firstQueryValue("index");
        const auto index = indexText ? phone_http::decimalInteger(*indexText) : std::nullopt;
        if (!batch || batch->status != PhoneTransferStatus::transferring || !connection->remoteHost ||
            *connection->remoteHost != batch->sourceAddress || !request.hasQueryItem("index") || !index ||
            *index != batch->completed || *index >= static_cast<std::int64_t>(batch->files.size()) || batch->activeIndex ||
            batch->committingSince) {
            sendResponse(connection, "403 Forbidden", "批次无效、已结束或文件顺序错误。", textPlain, std::nullopt);
            return;
        }
        const int position = static_cast<int>(*index);
        if (!batch->startedAt) {
            if (!(now() < expiresAt)) {
                failBatch(batch, "二维码已过期，上传尚未开始。");
                sendResponse(connection, "403 Forbidden", "二维码已过期。", textPlain, std::nullopt);
                return;
            }
            batch->startedAt = now();
            scheduleProgressCheck(batch->credential);
        }
        batch->lastActivity = now();
        const auto& [expectedName, expectedSize] = batch->files[position];
        const auto length = decimalHeader(request, "content-length");
        const auto rawName = request.header("x-file-name");
        const auto decoded = rawName ? phone_http::percentDecode(*rawName) : std::nullopt;
        if (!length || *length < 0 || *length != expectedSize || !decoded || !isAcceptableName(*decoded) ||
            unicode_text::composed(*decoded) != unicode_text::composed(expectedName)) {
            failBatch(batch, "文件名或大小与发送清单不一致；本批文件未导入。");
            sendResponse(connection, "400 Bad Request", "无效的文件名或文件大小。", textPlain, std::nullopt);
            return;
        }
        auto upload = std::make_shared<UploadState>();
        upload->staging = batch->staging;
        upload->partial = batch->staging / (std::to_string(position) + ".partial");
        upload->final = batch->staging / (std::to_string(position) + ".received");
        upload->expected = *length;
        upload->batch = batch;
        upload->index = position;
        struct stat existing {};
        const bool occupied = ::lstat(upload->partial.c_str(), &existing) == 0 || ::lstat(upload->final.c_str(), &existing) == 0;
        if (!occupied) upload->handle = ::open(upload->partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (occupied || upload->handle < 0) {
            failBatch(batch, "电脑无法保存文件；本批文件未导入。");
            sendResponse(connection, "500 Internal Server Error", "无法保存文件。", textPlain, std::nullopt);
            return;
        }
        batch->activeIndex = position;
        batch->activeConnection = connection;
        batch->activeStaging = batch->staging;
        activeUploads[batch->credential] = upload;
        writeUploadPiece(connection, upload, body.data(), body.size());
    }

    void failUpload(const ConnectionPtr& connection, const UploadPtr& upload) {
        upload->closeHandle();
        // The connection is answered below, so the batch lets go of it before it is failed.
        if (upload->batch->activeConnection == connection) upload->batch->activeConnection.reset();
        failBatch(upload->batch, "文件传输失败；本批文件未导入。");
        sendResponse(connection, "400 Bad Request", "传输中断。", textPlain, std::nullopt);
    }

    void writeUploadPiece(const ConnectionPtr& connection, const UploadPtr& upload, const char* data, std::size_t size) {
        const auto& batch = upload->batch;
        if (batch->status != PhoneTransferStatus::transferring ||
            static_cast<std::int64_t>(size) > upload->expected - upload->received) {
            failUpload(connection, upload);
            return;
        }
        if (size > 0) {
            std::size_t written = 0;
            while (written < size) {
                const auto result = ::write(upload->handle, data + written, size - written);
                if (result < 0 && errno == EINTR) continue;
                if (result <= 0) {
                    failUpload(connection, upload);
                    return;
                }
                written += static_cast<std::size_t>(result);
            }
            EVP_DigestUpdate(upload->hasher, data, size);
            upload->received += static_cast<std::int64_t>(size);
            // Start the disk writes of what arrived so far, so that the flush at the end has little left.
            if (upload->received - upload->writebackFrom >= writebackStep) {
                ::sync_file_range(upload->handle, upload->writebackFrom, upload->received - upload->writebackFrom,
                                  SYNC_FILE_RANGE_WRITE);
                upload->writebackFrom = upload->received;
            }
            batch->lastActivity = now();
            publishTransfers(batch);
        }
        if (upload->received < upload->expected) {
            upload->chunk.resize(uploadPiece);
            connection->socket.async_read_some(
                asio::buffer(upload->chunk),
                onQueue([connection, upload](ServerCore& core, std::error_code error, std::size_t count) {
                    core.receiveUploadPiece(connection, upload, error, count);
                }));
            return;
        }
        // The whole file is here.
        bool stored = ::fsync(upload->handle) == 0;
        stored = upload->closeHandle() == 0 && stored;
        stored = stored && ::renameat2(AT_FDCWD, upload->partial.c_str(), AT_FDCWD, upload->final.c_str(), RENAME_NOREPLACE) == 0;
        if (!stored) {
            failUpload(connection, upload);
            return;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        EVP_DigestFinal_ex(upload->hasher, digest, &digestLength);
        static constexpr char hex[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < digestLength; ++i) {
            text += hex[digest[i] >> 4];
            text += hex[digest[i] & 15];
        }
        batch->received += upload->expected;
        batch->completed += 1;
        batch->receipts.insert(upload->index);
        batch->digests[upload->index] = text;
        batch->activeIndex.reset();
        batch->activeConnection.reset();
        batch->activeStaging.reset();
        activeUploads.erase(batch->credential);
        receiptGraceUntil = now() + 30s;
        sendJSON(connection, "200 OK", R"({"status":"received"})");
        publishTransfers(nullptr);
    }

    void receiveUploadPiece(const ConnectionPtr& connection, const UploadPtr& upload, std::error_code error,
                            std::size_t count) {
        // An upload dropped by failBatch or stop has already been answered or closed.
        auto current = activeUploads.find(upload->batch->credential);
        if (current == activeUploads.end() || current->second != upload) return;
        if (!error || count > 0) {
            writeUploadPiece(connection, upload, upload->chunk.data(), count);
            return;
        }
        upload->closeHandle();
        std::error_code ignored;
        fs::remove_all(upload->staging, ignored);
        failBatch(upload->batch, "网络连接中断；本批文件未导入。");
        cancelConnection(connection);
    }

    void fileReceipt(const ConnectionPtr& connection, const phone_http::Request& request) {
        auto batch = findBatch(request.header("x-batch-credential"));
        const auto indexText = request.firstQueryValue("index");
        const auto index = indexText ? phone_http::decimalInteger(*indexText) : std::nullopt;
        if (!batch || batch->sourceAddress != connection->remoteHost.value_or("") || !index) {
            sendResponse(connection, "404 Not Found", "回执不存在。", textPlain, std::nullopt);
            return;
        }
        if (*index >= 0 && *index <= INT32_MAX && batch->receipts.count(static_cast<int>(*index))) {
            sendJSON(connection, "200 OK", R"({"status":"received"})");
        } else if (batch->status != PhoneTransferStatus::transferring) {
            sendResponse(connection, "409 Conflict", "文件未导入。", textPlain, std::nullopt);
        } else {
            sendResponse(connection, "202 Accepted", "尚未导入完成。", textPlain, std::nullopt);
        }
    }

    void scheduleProgressCheck(const std::string& credential) {
        after(30s, [credential](ServerCore& core) { core.checkBatchProgress(credential); });
    }

    void checkBatchProgress(const std::string& credential) {
        auto found = batches.find(credential);
        if (found == batches.end() || found->second->status != PhoneTransferStatus::transferring) return;
        const auto& batch = found->second;
        if (!batch->committingSince) {
            if (now() - batch->lastActivity >= 120s) {
                failBatch(batch, "传输超过两分钟无进度，已停止。");
                return;
            }
        } else if (now() - *batch->committingSince >= 600s) {
            batch->message = "导入仍在处理中，请以电脑资料库中的最终结果为准。";
        }
        scheduleProgressCheck(credential);
    }

    // MARK: Commit

    void commitBatch(const ConnectionPtr& connection, const phone_http::Request& request) {
        auto batch = findBatch(request.header("x-batch-credential"));
        if (!batch || batch->sourceAddress != connection->remoteHost.value_or("") ||
            batch->status != PhoneTransferStatus::transferring ||
            batch->completed != static_cast<int>(batch->files.size()) || batch->activeIndex || batch->committingSince) {
            sendResponse(connection, "409 Conflict", "批次尚未完整接收或正在导入。", textPlain, std::nullopt);
            return;
        }
        std::vector<PhoneImportReceivedFile> files;
        for (std::size_t i = 0; i < batch->files.size(); ++i) {
            const auto digest = batch->digests.find(static_cast<int>(i));
            files.push_back({batch->staging / (std::to_string(i) + ".received"), batch->files[i].first,
                             batch->files[i].second, digest == batch->digests.end() ? std::string() : digest->second});
        }
        batch->committingSince = now();
        batch->message = "文件已接收，正在导入资料库。";
        publishTransfers(nullptr);
        const std::string key = phone_http::sha256Hex(batch->credential);
        // The import runs on a thread of its own and comes back to the queue with its outcome.
        std::thread([weak = weak_from_this(), strandCopy = strand, ioKeep = io, importBatch = onBatch, files,
                     createdAt = batch->createdAt, key, connection, credential = batch->credential] {
            bool succeeded = false;
            try {
                if (!importBatch) throw std::runtime_error("no importer");
                (void)importBatch(files, createdAt, key);
                succeeded = true;
            } catch (const std::exception& error) {
                platform::log(platform::LogLevel::error, "phone-import",
                              std::string("Tessaril: a phone batch could not be imported: ") + L10n::userMessage(error));
            } catch (...) {
            }
            asio::post(strandCopy, [weak, connection, credential, key, succeeded] {
                if (auto core = weak.lock()) core->finishCommit(credential, key, connection, succeeded);
            });
        }).detach();
    }

    void finishCommit(const std::string& credential, const std::string& key, const ConnectionPtr& connection,
                      bool succeeded) {
        auto found = batches.find(credential);
        const BatchPtr batch = found == batches.end() ? nullptr : found->second;
        const bool connected = connections.count(connection.get()) > 0;
        if (batch) batch->committingSince.reset();
        if (!succeeded) {
            if (batch) {
                batch->status = PhoneTransferStatus::failed;
                batch->message = "整批文件未能导入资料库。";
                const fs::path marker = stagingRoot.parent_path() / "phone-import-receipts" / (key + ".batch-pending");
                std::error_code ignored;
                if (!fs::exists(fs::symlink_status(marker, ignored))) fs::remove_all(batch->staging, ignored);
            }
            if (connected) sendResponse(connection, "500 Internal Server Error", "整批文件导入失败。", textPlain, std::nullopt);
        } else {
            receiptGraceUntil = now() + 30s;
            if (connected) sendJSON(connection, "200 OK", R"({"status":"imported"})");
            if (batch) {
                batch->status = PhoneTransferStatus::completed;
                batch->message = "整批文件已导入。";
                after(600s, [credential](ServerCore& core) {
                    auto entry = core.batches.find(credential);
                    if (entry != core.batches.end() && entry->second->status == PhoneTransferStatus::completed) {
                        core.batches.erase(entry);
                        core.publishTransfers(nullptr);
                    }
                });
            }
        }
        publishTransfers(nullptr);
        stopIfExpiredAndIdle();
    }
};

}  // namespace phone_detail

// MARK: - The public face

PhoneImportServer::PhoneImportServer(std::filesystem::path stagingRoot, OnReady onReady, OnBatch onBatch,
                                     OnError onError, OnTransfers onTransfers, Environment environment)
    : core_(std::make_shared<phone_detail::ServerCore>(std::move(stagingRoot), std::move(onReady), std::move(onBatch),
                                                       std::move(onError), std::move(onTransfers),
                                                       std::move(environment))) {}

PhoneImportServer::~PhoneImportServer() { core_->shutdown(); }

void PhoneImportServer::start() { core_->start(); }
void PhoneImportServer::stop() { core_->stop(); }
void PhoneImportServer::refreshToken() { core_->refreshToken(); }

void PhoneImportServer::cancelBatch(const std::string& credential) {
    auto batch = core_->findBatch(credential);
    if (batch && batch->status == PhoneTransferStatus::transferring)
        core_->failBatch(batch, "已在电脑上取消；本批文件未导入。");
}

void PhoneImportServer::dismissBatch(const std::string& credential) {
    auto batch = core_->findBatch(credential);
    if (!batch || batch->status == PhoneTransferStatus::transferring) return;
    core_->batches.erase(batch->credential);
    core_->publishTransfers(nullptr);
}

std::optional<std::string> PhoneImportServer::servedAddress() const { return core_->address; }
std::optional<std::uint16_t> PhoneImportServer::port() const { return core_->listeningPort(); }
std::string PhoneImportServer::currentToken() const { return core_->token; }
PhoneImportServer::WallTime PhoneImportServer::expiresAt() const { return core_->expiresAt; }

void performOnServerQueue(PhoneImportServer& server, std::function<void()> work) {
    asio::post(server.core()->strand, std::move(work));
}

}  // namespace tessaril
