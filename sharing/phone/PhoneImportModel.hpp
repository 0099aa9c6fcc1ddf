#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sharing/phone/PhoneImportServer.hpp"

// The one object through which the interface sees and drives the phone import: it owns the live server,
// prepares the vault for it through the shell, keeps it running while the popover is closed, replaces it
// when it expired or the destination changed, and publishes the link, its expiry, a status line, the number
// of files imported and the batch list.
//
// Threading: every member is used on the main thread only. The server's callbacks come back through the
// `MainThread` dispatcher given at construction (the interface posts to the Qt event loop); the shell's
// two blocking operations run on threads of their own. Every observer runs on the main thread after every
// change of a published property.
namespace tessaril {

class PhoneImportModel {
public:
    using WallTime = platform::Clock::WallTime;
    using MainThread = std::function<void(std::function<void()>)>;

    // The part of the shell state the model uses.
    struct Shell {
        // The open vault's metadata folder; nothing without a vault store.
        std::function<std::optional<std::filesystem::path>()> metadataURL;
        // Recovers interrupted batches and makes sure the staging folder exists; blocking, throws.
        std::function<void()> preparePhoneImport;
        // Imports a received batch; returns its managed paths; blocking, throws.
        std::function<std::vector<std::string>(const std::vector<PhoneImportReceivedFile>& files,
                                               const std::optional<std::string>& destination, WallTime createdAt,
                                               const std::string& batchKey)>
            importPhoneBatch;
    };

    explicit PhoneImportModel(MainThread mainThread, PhoneImportServerEnvironment serverEnvironment = {});
    ~PhoneImportModel();
    PhoneImportModel(const PhoneImportModel&) = delete;
    PhoneImportModel& operator=(const PhoneImportModel&) = delete;

    // The process-wide instance, made on first use with the dispatcher installed before.
    static void installMainThread(MainThread mainThread);
    static PhoneImportModel& shared();

    // Called each time the popover appears; returns at once.
    void start(const std::shared_ptr<Shell>& shell, const std::optional<std::string>& destination);

    // Published properties.
    const std::optional<std::string>& url() const { return url_; }
    WallTime expiresAt() const { return expiresAt_; }
    const std::string& status() const { return status_; }
    int receivedCount() const { return receivedCount_; }
    const std::vector<PhoneTransferSnapshot>& transfers() const { return transfers_; }
    const std::optional<std::string>& targetDirectory() const { return targetDirectory_; }
    PhoneImportServer* server() const { return server_.get(); }
    bool isStarting() const { return isStarting_; }

    // Observers of the published properties; each view that shows the model adds its own and removes it
    // when it goes, so a closing popover never silences the one opened after it.
    int addObserver(std::function<void()> onChange);
    void removeObserver(int observer);

private:
    struct Life;
    void changed();
    void stopServer();

    MainThread mainThread_;
    PhoneImportServerEnvironment serverEnvironment_;
    const platform::Clock& clock_;
    std::shared_ptr<Life> life_;  // callbacks hold it weakly; they do nothing once the model is gone

    std::optional<std::string> url_;
    WallTime expiresAt_;
    std::string status_ = "正在启动…";
    int receivedCount_ = 0;
    std::vector<PhoneTransferSnapshot> transfers_;
    std::optional<std::string> targetDirectory_;
    std::shared_ptr<PhoneImportServer> server_;
    bool isStarting_ = false;
    std::weak_ptr<Shell> state_;
    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 0;
};

// The model's shell operations over an open vault store (the recovery, the staging folder and the commit).
std::shared_ptr<PhoneImportModel::Shell> makeVaultPhoneImportShell(class VaultStore& store);

}  // namespace tessaril
