/*
 * Keeps the backup master key in the desktop keyring as a recovery-key document and puts a polkit
 * check in front of reading it. A caller first runs the authenticator, which starts pkcheck as a
 * child process and either returns a context or throws a typed error, and then passes that context
 * to the store's load. Saving encodes the key to JSON text, and loading decodes and verifies it
 * again, so the codec's length and checksum rules also cover what comes back from the keyring. All
 * three store operations find their item by the same service and account pair.
 */
#include "backup/MasterKeyStore.hpp"

#include <libsecret/secret.h>
#include <unistd.h>

#include <cstring>

#include "backup/RecoveryKeyCodec.hpp"
#include "platform/Log.hpp"
#include "platform/Process.hpp"

namespace tessaril::backup {

std::string BackupMasterKeyStoreError::localizedDescription() const {
    const std::string language = L10n::currentLanguageCode();
    auto templated = [&](const char* key, const std::string& argument) {
        return L10n::fillPlaceholders(L10n::localizedTemplate(key, language, {argument}), {argument});
    };
    switch (case_) {
    // The keyring's own message wins, and the numeric code is shown only when there was none. The
    // length case below reuses status_ for a byte count, so a 16-byte key is reported with 16.
    case Case::keychain:
        if (!message_.empty()) return templated("backup.keychainError", message_);
        return templated("backup.keychainStatus", std::to_string(status_));
    case Case::invalidKeyLength: return templated("backup.masterKeyLength", std::to_string(status_));
    case Case::authenticationRequired:
        return L10n::localizedString("读取 Master Key 前需要完成 Touch ID 或 macOS 用户认证。", language);
    }
    return {};
}

std::string BackupMasterKeyAuthenticationError::localizedDescription() const {
    const std::string language = L10n::currentLanguageCode();
    switch (case_) {
    case Case::failed:
        return L10n::fillPlaceholders(L10n::localizedTemplate("backup.ownerVerification", language, {underlying_}),
                                      {underlying_});
    case Case::cancelled: return L10n::localizedString("已取消备份密钥解锁。", language);
    case Case::unavailable:
        switch (unavailability_) {
        case Unavailability::noAuthority: return L10n::localizedString("backup.ownerCheck.noAuthority", language);
        case Unavailability::noAgent: return L10n::localizedString("backup.ownerCheck.noAgent", language);
        case Unavailability::actionNotInstalled:
            return L10n::localizedString("backup.ownerCheck.actionNotInstalled", language);
        case Unavailability::noChecker: return L10n::localizedString("backup.ownerCheck.noChecker", language);
        // Leaves only the inner switch, so an unknown reason gets the general text that follows
        // it.
        case Unavailability::unknown: break;
        }
        return L10n::localizedString("这台 Mac 当前无法验证设备所有者身份。", language);
    }
    return {};
}

OwnerAuthenticationContext PolkitDeviceOwnerAuthenticator::authenticate() {
    using Error = BackupMasterKeyAuthenticationError;
    platform::ProcessResult result;
    try {
        // The process polkit is asked about is this one, not the pkcheck child. Each argument is
        // its own list element, so nothing here needs quoting.
        result = platform::runProcess({program_, "--action-id", actionID, "--process", std::to_string(::getpid()),
                                       "--allow-user-interaction"});
    } catch (const std::exception&) {
        throw Error::unavailable(Error::Unavailability::noChecker);
    }
    // Exit 0 is the only path to a context. Codes 0 and 3 are settled before any error text is
    // looked at.
    if (result.exitCode == 0) return grant();
    if (result.exitCode == 3) throw Error(Error::Case::cancelled);
    std::string message = result.standardError;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    // The cut message serves both the log entry and the searches below, so a phrase that starts
    // past byte 400 is not recognised.
    if (message.size() > 400) message.resize(400);
    platform::log(platform::LogLevel::notice, "backup",
                  "Tessaril: the owner check (pkcheck) answered " + std::to_string(result.exitCode) +
                      (message.empty() ? std::string() : ": " + message));
    // The wording is tested before the remaining exit codes and wins over them: exit 127 with
    // "Error getting authority" gives noAuthority, not noChecker.
    const auto says = [&](const char* text) { return message.find(text) != std::string::npos; };
    // pkcheck reaches polkit over the system bus; without the service it cannot ask anybody.
    if (says("Error getting authority") || says("Error initializing authority") || says("Could not connect"))
        throw Error::unavailable(Error::Unavailability::noAuthority);
    if (says("is not registered")) throw Error::unavailable(Error::Unavailability::actionNotInstalled);
    // The command could not be run at all (the shell's "cannot execute" and "not found").
    if (result.exitCode == 126 || result.exitCode == 127) throw Error::unavailable(Error::Unavailability::noChecker);
    if (result.exitCode == 2) throw Error::unavailable(Error::Unavailability::noAgent);
    // What is left, such as exit 1 with none of these phrases, counts as a refusal.
    throw Error(Error::Case::failed, L10n::localizedString("系统拒绝了这次设备所有者验证。", L10n::currentLanguageCode()));
}

namespace {

// The static object gives libsecret a pointer that stays valid between calls. The entry with a
// null name ends the attribute list. With SECRET_SCHEMA_NONE the schema name takes part in
// matching too, so changing it would hide items that are already stored.
const SecretSchema* schema() {
    static const SecretSchema value = {
        KeyringBackupMasterKeyStore::schemaName,
        SECRET_SCHEMA_NONE,
        {{KeyringBackupMasterKeyStore::serviceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
         {KeyringBackupMasterKeyStore::accountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

// Takes ownership of the error. Code and message are copied out first because g_error_free also
// frees the message. A null error becomes code -1 with no message, which the user sees as a status
// text.
[[noreturn]] void throwKeyring(GError* error) {
    const std::int32_t code = error ? error->code : -1;
    std::string message = error && error->message ? error->message : "";
    if (error) g_error_free(error);
    throw BackupMasterKeyStoreError::keychain(code, message);
}

}  // namespace

void KeyringBackupMasterKeyStore::save(std::span<const std::uint8_t> key, const std::string& account) const {
    // Tested before encoding so that a wrong length surfaces as this store's error and not as the
    // codec's.
    if (key.size() != 32) throw BackupMasterKeyStoreError::invalidKeyLength(static_cast<std::int64_t>(key.size()));
    std::string document = encodeRecoveryKeyDocument(key);
    GError* error = nullptr;
    // secret_password_store updates the item whose attributes match, or creates it: one step, never a
    // delete followed by an add.
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, itemLabel, document.c_str(),
                                                       nullptr, &error, serviceAttribute, service_.c_str(),
                                                       accountAttribute, account.c_str(), nullptr);
    // The document spells out the key in Base58, so this copy is wiped before the result is
    // examined; the throw below would otherwise skip the wipe.
    secureWipe(document.data(), document.size());
    if (!stored || error) throwKeyring(error);
}

void KeyringBackupMasterKeyStore::remove(const std::string& account) const {
    GError* error = nullptr;
    // The return value is ignored because false without an error only means that nothing matched.
    secret_password_clear_sync(schema(), nullptr, &error, serviceAttribute, service_.c_str(), accountAttribute,
                               account.c_str(), nullptr);
    if (error) throwKeyring(error);
}

std::optional<KeyCopy> KeyringBackupMasterKeyStore::load(const std::string& account,
                                                         const OwnerAuthenticationContext* context) const {
    // Runs before the keyring is contacted and tests only that a context was given. With
    // unrestrictedForTesting a null context is accepted.
    if (protection_ == BackupMasterKeyProtection::userPresence && context == nullptr)
        throw BackupMasterKeyStoreError(BackupMasterKeyStoreError::Case::authenticationRequired);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, serviceAttribute, service_.c_str(),
                                                accountAttribute, account.c_str(), nullptr);
    if (error) {
        if (secret) secret_password_free(secret);
        throwKeyring(error);
    }
    // Null without an error means no such item, which is a normal answer and not a failure.
    if (secret == nullptr) return std::nullopt;
    // Frees the secret on every way out from here, including a throw from the decoder.
    struct Free {
        gchar* secret;
        ~Free() { secret_password_free(secret); }  // wipes the memory before freeing it
    } release{secret};
    const std::string_view data(secret, std::strlen(secret));
    // A damaged item throws a codec error here, so it is not mistaken for a missing one.
    RecoveryKeyMaterial material = decodeRecoveryKeyDocument(data);
    return KeyCopy(material.masterKey);
}

}  // namespace tessaril::backup
