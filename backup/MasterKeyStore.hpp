#pragma once

// Custody of the backup master key outside the process: one Secret Service item per key (libsecret) whose
// secret is the key's recovery-key document, and the device-owner check that must pass before the key is
// read. The owner check sits behind DeviceOwnerAuthenticator; the product uses polkit (an "auth_self"
// action, see resources/polkit/com.tessaril.app.policy), tests use their own.
//
// The store's operations are synchronous and keep no shared state; run them off the interface thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "localization/L10n.hpp"
#include "backup/BackupKeyMemory.hpp"

namespace tessaril::backup {

class BackupMasterKeyStoreError : public TessarilLocalizedError {
public:
    enum class Case { keychain, invalidKeyLength, authenticationRequired };
    // A failure of the Secret Service: its error code and, when it gave one, its message.
    static BackupMasterKeyStoreError keychain(std::int32_t status, std::string message = {}) {
        BackupMasterKeyStoreError error(Case::keychain);
        error.status_ = status;
        error.message_ = std::move(message);
        return error;
    }
    static BackupMasterKeyStoreError invalidKeyLength(std::int64_t count) {
        BackupMasterKeyStoreError error(Case::invalidKeyLength);
        error.status_ = static_cast<std::int32_t>(count);
        return error;
    }
    explicit BackupMasterKeyStoreError(Case errorCase) : case_(errorCase) {}
    Case errorCase() const { return case_; }
    std::int32_t status() const { return status_; }
    std::string localizedDescription() const override;

private:
    Case case_;
    std::int32_t status_ = 0;
    std::string message_;
};

class BackupMasterKeyAuthenticationError : public TessarilLocalizedError {
public:
    enum class Case { failed, cancelled, unavailable };
    // What keeps the owner check from being made (unavailable); each has its own next step for the user.
    enum class Unavailability { unknown, noAuthority, noAgent, actionNotInstalled, noChecker };
    explicit BackupMasterKeyAuthenticationError(Case errorCase, std::string underlying = {},
                                                Unavailability unavailability = Unavailability::unknown)
        : case_(errorCase), underlying_(std::move(underlying)), unavailability_(unavailability) {}
    static BackupMasterKeyAuthenticationError unavailable(Unavailability why) {
        return BackupMasterKeyAuthenticationError(Case::unavailable, {}, why);
    }
    Case errorCase() const { return case_; }
    Unavailability unavailability() const { return unavailability_; }
    std::string localizedDescription() const override;

private:
    Case case_;
    std::string underlying_;  // the user message of the underlying error (failed)
    Unavailability unavailability_;
};

// Proof that the device owner has just authenticated. Only an authenticator can make one.
class OwnerAuthenticationContext {
public:
    OwnerAuthenticationContext(const OwnerAuthenticationContext&) = default;

private:
    friend class DeviceOwnerAuthenticator;
    OwnerAuthenticationContext() = default;
};

class DeviceOwnerAuthenticator {
public:
    virtual ~DeviceOwnerAuthenticator() = default;
    // Asks the owner to authenticate; throws BackupMasterKeyAuthenticationError.
    virtual OwnerAuthenticationContext authenticate() = 0;

protected:
    static OwnerAuthenticationContext grant() { return OwnerAuthenticationContext(); }
};

// polkit: `pkcheck --action-id com.tessaril.app.unlock-backup-key --process <pid> --allow-user-interaction`
// (argument vector, no shell). The check needs the polkit service on the system bus, the action installed
// in polkit's actions folder and an authentication agent in the desktop session, which asks for the
// user's own password. Exit 0 grants; 3 (dialog dismissed) is cancelled; a missing pkcheck, no polkit
// service, an action polkit does not know and 2 (no agent to ask) are unavailable, each with its reason;
// anything else is failed (polkit's own English text goes to the log, not to the user).
class PolkitDeviceOwnerAuthenticator final : public DeviceOwnerAuthenticator {
public:
    static constexpr const char* actionID = "com.tessaril.app.unlock-backup-key";
    explicit PolkitDeviceOwnerAuthenticator(std::string program = "pkcheck") : program_(std::move(program)) {}
    OwnerAuthenticationContext authenticate() override;

private:
    std::string program_;
};

enum class BackupMasterKeyProtection { userPresence, unrestrictedForTesting };

class KeyringBackupMasterKeyStore {
public:
    // The Secret Service schema of the items and its two attributes.
    static constexpr const char* schemaName = "com.tessaril.app.BackupMasterKey";
    static constexpr const char* serviceAttribute = "service";
    static constexpr const char* accountAttribute = "account";
    static constexpr const char* itemLabel = "Tessaril Backup Master Key";
    static constexpr const char* applicationService = "qsz.grxtxpku.zxmtmg.jsnhhq-pwq.qneep-ga-a5";

    KeyringBackupMasterKeyStore(std::string service, BackupMasterKeyProtection protection)
        : service_(std::move(service)), protection_(protection) {}

    const std::string& service() const { return service_; }
    BackupMasterKeyProtection protection() const { return protection_; }

    // Stores the key's recovery-key document under (service, account) in the default collection. An item
    // of the same service and account is replaced in the same call, so a failure leaves the old item.
    void save(std::span<const std::uint8_t> key, const std::string& account) const;
    // Removes the item; a missing item is success.
    void remove(const std::string& account) const;
    // The key, or nothing when no item exists. With userPresence a context is required.
    std::optional<KeyCopy> load(const std::string& account, const OwnerAuthenticationContext* context) const;

private:
    std::string service_;
    BackupMasterKeyProtection protection_;
};

}  // namespace tessaril::backup
