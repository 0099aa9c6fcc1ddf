#include "backup/MasterKeyStore.hpp"

#include <libsecret/secret.h>
#include <unistd.h>

#include <cstring>

#include "backup/RecoveryKeyCodec.hpp"
#include "platform/Process.hpp"

namespace tessaril::backup {

std::string BackupMasterKeyStoreError::localizedDescription() const {
    const std::string language = L10n::currentLanguageCode();
    auto templated = [&](const char* key, const std::string& argument) {
        return L10n::fillPlaceholders(L10n::localizedTemplate(key, language, {argument}), {argument});
    };
    switch (case_) {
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
    case Case::unavailable: return L10n::localizedString("这台 Mac 当前无法验证设备所有者身份。", language);
    }
    return {};
}

OwnerAuthenticationContext PolkitDeviceOwnerAuthenticator::authenticate() {
    platform::ProcessResult result;
    try {
        result = platform::runProcess({program_, "--action-id", actionID, "--process", std::to_string(::getpid()),
                                       "--allow-user-interaction"});
    } catch (const std::exception&) {
        throw BackupMasterKeyAuthenticationError(BackupMasterKeyAuthenticationError::Case::unavailable);
    }
    switch (result.exitCode) {
    case 0: return grant();
    case 3: throw BackupMasterKeyAuthenticationError(BackupMasterKeyAuthenticationError::Case::cancelled);
    case 2: throw BackupMasterKeyAuthenticationError(BackupMasterKeyAuthenticationError::Case::unavailable);
    default: {
        std::string message = result.standardError;
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
        if (message.size() > 200) message.resize(200);
        throw BackupMasterKeyAuthenticationError(BackupMasterKeyAuthenticationError::Case::failed, message);
    }
    }
}

namespace {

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

[[noreturn]] void throwKeyring(GError* error) {
    const std::int32_t code = error ? error->code : -1;
    std::string message = error && error->message ? error->message : "";
    if (error) g_error_free(error);
    throw BackupMasterKeyStoreError::keychain(code, message);
}

}  // namespace

void KeyringBackupMasterKeyStore::save(std::span<const std::uint8_t> key, const std::string& account) const {
    if (key.size() != 32) throw BackupMasterKeyStoreError::invalidKeyLength(static_cast<std::int64_t>(key.size()));
    std::string document = encodeRecoveryKeyDocument(key);
    GError* error = nullptr;
    // secret_password_store updates the item whose attributes match, or creates it: one step, never a
    // delete followed by an add.
    const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, itemLabel, document.c_str(),
                                                       nullptr, &error, serviceAttribute, service_.c_str(),
                                                       accountAttribute, account.c_str(), nullptr);
    secureWipe(document.data(), document.size());
    if (!stored || error) throwKeyring(error);
}

void KeyringBackupMasterKeyStore::remove(const std::string& account) const {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, serviceAttribute, service_.c_str(), accountAttribute,
                               account.c_str(), nullptr);
    if (error) throwKeyring(error);
}

std::optional<KeyCopy> KeyringBackupMasterKeyStore::load(const std::string& account,
                                                         const OwnerAuthenticationContext* context) const {
    if (protection_ == BackupMasterKeyProtection::userPresence && context == nullptr)
        throw BackupMasterKeyStoreError(BackupMasterKeyStoreError::Case::authenticationRequired);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, serviceAttribute, service_.c_str(),
                                                accountAttribute, account.c_str(), nullptr);
    if (error) {
        if (secret) secret_password_free(secret);
        throwKeyring(error);
    }
    if (secret == nullptr) return std::nullopt;
    struct Free {
        gchar* secret;
        ~Free() { secret_password_free(secret); }  // wipes the memory before freeing it
    } release{secret};
    const std::string_view data(secret, std::strlen(secret));
    RecoveryKeyMaterial material = decodeRecoveryKeyDocument(data);
    return KeyCopy(material.masterKey);
}

}  // namespace tessaril::backup
