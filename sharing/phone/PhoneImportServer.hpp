#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.hpp"
#include "sharing/share/LocalNetworkAddress.hpp"
#include "vault/phone/PhoneImportRecords.hpp"

// The phone upload server: a small HTTP/1.1 server on the computer's private local-network address that a
// phone reaches through the link of a QR code. The link carries a 72-character token valid for 600 s; the
// upload page asks for a batch (a 72-character credential), uploads the files one by one into a staging
// folder and commits the batch, which `onBatch` imports into the vault.
//
// Threading: every server operation runs on the server's own queue, an Asio strand on the server's own I/O
// thread ("Tessaril.phone-import"). Code elsewhere reaches it through performOnServerQueue, which returns
// at once. The callbacks run on the queue and must not block, except `onBatch`, which runs on a thread of
// its own and may take as long as the import takes. Timers run on an injectable clock.
//
// Secrets: the token, the batch credentials and the link are never logged; requests compare them in
// constant time.
namespace tessaril {

namespace phone_detail {
struct ServerCore;
}

enum class PhoneTransferStatus { transferring, importing, completed, failed };

// "transferring", "importing", "completed", "failed".
std::string_view rawValue(PhoneTransferStatus status);
// The translated label ("phone.transfer.status.<raw value>") in the current language.
std::string transferStatusLabel(PhoneTransferStatus status);

// The published progress of one batch.
struct PhoneTransferSnapshot {
    std::string id;  // the batch credential
    std::string letter;
    std::int64_t receivedBytes = 0;
    std::int64_t totalBytes = 0;
    int completedFiles = 0;
    int totalFiles = 0;
    PhoneTransferStatus status = PhoneTransferStatus::transferring;
    std::string message;  // a string-table key, translated where shown
    bool operator==(const PhoneTransferSnapshot&) const = default;
};

// What the server takes from its surroundings; the defaults are the real ones.
struct PhoneImportServerEnvironment {
    const platform::Clock* clock = nullptr;  // the system clock when none
    // Runs first on the server's I/O thread (tests enter a network namespace here).
    std::function<void()> threadSetUp;
    // The PNG served as "/brand-logo"; <resources>/share/ShareBrandLogo.png when empty.
    std::filesystem::path logoURL;
    // The bytes free for new files under the staging folder; the volume's own count (statvfs) when empty.
    std::function<std::int64_t(const std::filesystem::path& stagingRoot)> freeBytes;
    // Which interfaces count as Wi-Fi or Ethernet; the kernel's own answer when empty (tests mark a veth).
    sharing::LANInterfaceClassifier interfaceKind;
};

class PhoneImportServer {
public:
    using WallTime = platform::Clock::WallTime;
    using OnReady = std::function<void(const std::string& link, WallTime expiresAt)>;
    // Imports a complete batch; returns the vault paths or throws. Runs off the server's queue.
    using OnBatch = std::function<std::vector<std::string>(const std::vector<PhoneImportReceivedFile>& files,
                                                           WallTime createdAt, const std::string& batchKey)>;
    using OnError = std::function<void(const std::string& message)>;
    using OnTransfers = std::function<void(const std::vector<PhoneTransferSnapshot>& transfers)>;

    using Environment = PhoneImportServerEnvironment;

    PhoneImportServer(std::filesystem::path stagingRoot, OnReady onReady, OnBatch onBatch, OnError onError,
                      OnTransfers onTransfers, Environment environment = {});
    // Stops the queue and closes everything without reporting anything.
    ~PhoneImportServer();
    PhoneImportServer(const PhoneImportServer&) = delete;
    PhoneImportServer& operator=(const PhoneImportServer&) = delete;

    // The operations below must run on the server's queue (performOnServerQueue).

    // Starts the network monitor and binds the listener; does nothing when already started.
    void start();
    // Ends all transfers, the listener, the monitor and the connections; reports nothing.
    void stop();
    // Fails unstarted batches, issues a new token and announces the new link.
    void refreshToken();
    // Fails a transferring batch ("已在电脑上取消；本批文件未导入。").
    void cancelBatch(const std::string& credential);
    // Removes a batch that is no longer transferring.
    void dismissBatch(const std::string& credential);

    // Read-only views for the app and tests (queue only).
    std::optional<std::string> servedAddress() const;
    std::optional<std::uint16_t> port() const;
    std::string currentToken() const;
    WallTime expiresAt() const;

    std::shared_ptr<phone_detail::ServerCore> core() const { return core_; }

private:
    std::shared_ptr<phone_detail::ServerCore> core_;
};

// Runs `work` asynchronously on the server's queue and returns at once.
void performOnServerQueue(PhoneImportServer& server, std::function<void()> work);

}  // namespace tessaril
