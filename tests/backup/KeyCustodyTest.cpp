// Key custody: locked key memory, and the Secret Service store against a real gnome-keyring-daemon on a
// private D-Bus session bus that the keyring fixture starts and stops.

#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "backup/MasterKeyStore.hpp"
#include "backup/RecoveryKeyCodec.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/backup/BackupTestSupport.hpp"
#include "tests/support/PrivateSecretService.hpp"
#include "tests/support/ScopedEnvironment.hpp"

namespace tessaril::test {
namespace {

using backup::BackupMasterKeyStoreError;
using backup::KeyringBackupMasterKeyStore;
using backup::BackupMasterKeyProtection;

// Covers a 32-byte key and the zero-length one. The copy is compared by content with the array the
// memory was built from, so a buffer of the right size with wrong bytes fails too.
TEST(BackupKeyMemory, HoldsWipesAndCopies) {
    const auto key = fixedKey();
    backup::BackupKeyMemory memory(key);
    EXPECT_EQ(memory.count(), 32);
    EXPECT_TRUE(memory.excludedFromCoreDumps());
    const auto copy = memory.copyKeyData();
    // The form of std::equal that takes both ends also compares lengths, so a shortened copy
    // cannot pass as a matching prefix.
    EXPECT_TRUE(std::equal(copy.span().begin(), copy.span().end(), key.begin(), key.end()));
    backup::BackupKeyMemory empty(backup::Bytes{});
    EXPECT_EQ(empty.count(), 0);
    EXPECT_TRUE(empty.copyKeyData().empty());
}

// The polkit owner check read from pkcheck's answers, as pkcheck gives them on machines with and without
// the polkit service, the action or an agent. What reaches the user is in the interface language.
TEST(PolkitOwnerCheck, EachAnswerOfPkcheckBecomesItsOutcome) {
    using Error = backup::BackupMasterKeyAuthenticationError;
    // An empty outcome ends the row after the no-throw check, so why and messageKey are not read
    // for it. An empty messageKey skips the text comparison and an empty standardError skips the
    // search for leaked text.
    struct Row {
        const char* name;
        int exitCode;
        const char* standardError;
        std::optional<Error::Case> outcome;  // none: granted
        Error::Unavailability why;
        const char* messageKey;
    };
    // The exit code alone does not settle the outcome: 1 stands for both "action not installed"
    // and "refused", and only the text on standard error tells those two rows apart.
    const std::vector<Row> rows = {
        {"granted", 0, "", std::nullopt, Error::Unavailability::unknown, ""},
        {"dialog dismissed", 3, "", Error::Case::cancelled, Error::Unavailability::unknown, "已取消备份密钥解锁。"},
        {"no polkit service", 126,
         "Error getting authority: Error initializing authority: Could not connect: No such file or directory",
         Error::Case::unavailable, Error::Unavailability::noAuthority, "backup.ownerCheck.noAuthority"},
        {"action not installed", 1,
         "Error checking for authorization com.tessaril.app.unlock-backup-key: GDBus.Error:org.freedesktop."
         "PolicyKit1.Error.Failed: Action com.tessaril.app.unlock-backup-key is not registered",
         Error::Case::unavailable, Error::Unavailability::actionNotInstalled, "backup.ownerCheck.actionNotInstalled"},
        {"no agent", 2, "Authorization requires authentication but no agent is available.", Error::Case::unavailable,
         Error::Unavailability::noAgent, "backup.ownerCheck.noAgent"},
        {"refused", 1, "Not authorized.", Error::Case::failed, Error::Unavailability::unknown, ""},
    };
    // Locals are destroyed in reverse order, so the folder outlives the environment that points
    // into it.
    TempDir folder;
    ScopedEnvironment environment;
    environment.useXdgSandbox(folder.path());
    // The setting carries a region while the language code does not: "zh-Hans-CN" must come back
    // as "zh-Hans". The assertion stops the test here, because the expected texts below are looked
    // up in that language.
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    const auto language = "zh-Hans";
    ASSERT_EQ(L10n::currentLanguageCode(), language);
    for (const auto& row : rows) {
        // The loop variable is a reference into the vector, so the pointer difference is the row's
        // index and the scripts become pkcheck-0 to pkcheck-5. A loop by value would break this.
        const auto script = folder / (std::string("pkcheck-") + std::to_string(&row - rows.data()));
        // Stands in for pkcheck: "no agent" becomes a script that prints its sentence to standard
        // error and exits with 2. The text sits in single quotes, so a row's standardError must
        // not contain one. An empty text still prints a newline.
        writeFile(script, std::string("#!/bin/sh\necho '") + row.standardError + "' >&2\nexit " +
                              std::to_string(row.exitCode) + "\n");
        // The script is started as a program, so it needs the execute bit; owner_all replaces the
        // file's mode with read, write and execute for the owner.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        backup::PolkitDeviceOwnerAuthenticator owner(script.string());
        if (!row.outcome) {
            EXPECT_NO_THROW(owner.authenticate()) << row.name;
            continue;
        }
        try {
            owner.authenticate();
            ADD_FAILURE() << row.name << ": granted";
        } catch (const Error& error) {
            EXPECT_EQ(error.errorCase(), *row.outcome) << row.name;
            EXPECT_EQ(error.unavailability(), row.why) << row.name;
            const auto text = error.localizedDescription();
            // The key may be a dotted name or, as for the dismissed dialog, the Chinese sentence
            // itself; both go through the same lookup.
            if (*row.messageKey) EXPECT_EQ(text, L10n::localizedString(row.messageKey, language)) << row.name;
            // polkit's own English never reaches the user.
            if (*row.standardError) EXPECT_EQ(text.find(row.standardError), std::string::npos) << row.name;
            EXPECT_EQ(text.find("Mac"), std::string::npos) << row.name;
        }
    }
    // Here no program can be started at all, which must be reported as noChecker, apart from
    // noAuthority, where pkcheck ran and exited with 126.
    try {
        backup::PolkitDeviceOwnerAuthenticator((folder / "no-such-pkcheck").string()).authenticate();
        ADD_FAILURE() << "a missing pkcheck granted";
    } catch (const Error& error) {
        EXPECT_EQ(error.errorCase(), Error::Case::unavailable);
        EXPECT_EQ(error.unavailability(), Error::Unavailability::noChecker);
    }
}

// The key store's failures, in every interface language, speak of this system's keyring and owner check
// and carry their detail.
TEST(KeyStoreErrors, TextsNameTheKeyringAndTheOwnerCheckOfThisSystem) {
    struct Row {
        const char* name;
        BackupMasterKeyStoreError error;
        const char* detail;  // must appear in the text
    };
    // The second row has a code and no message, so the number itself must show in the text. The
    // last row's empty detail is found at position 0 of any string, which leaves it the checks for
    // a non-empty text and for foreign terms.
    const std::vector<Row> rows = {
        {"keyring message", BackupMasterKeyStoreError::keychain(2, "The collection is locked"), "The collection is locked"},
        {"keyring code", BackupMasterKeyStoreError::keychain(-25300), "-25300"},
        {"key length", BackupMasterKeyStoreError::invalidKeyLength(31), "31"},
        {"owner check first", BackupMasterKeyStoreError(BackupMasterKeyStoreError::Case::authenticationRequired), ""},
    };
    TempDir folder;
    ScopedEnvironment environment;
    environment.useXdgSandbox(folder.path());
    // The rows are built before this loop, so the same error objects are asked for their text
    // under each of the three languages.
    for (const auto& [setting, language] : std::vector<std::pair<const char*, const char*>>{
             {"en", "en"}, {"zh-Hans-CN", "zh-Hans"}, {"zh-Hant-TW", "zh-Hant"}}) {
        platform::SettingsStore::standard()->set("appLanguage", setting);
        ASSERT_EQ(L10n::currentLanguageCode(), language);
        for (const auto& row : rows) {
            const std::string text = row.error.localizedDescription();
            EXPECT_FALSE(text.empty()) << language << " " << row.name;
            EXPECT_NE(text.find(row.detail), std::string::npos) << language << " " << row.name << ": " << text;
            // "Mac " ends in a space so that a longer word such as "Machine" does not match.
            for (const char* foreign : {"Touch ID", "macOS", "Mac ", "钥匙串", "Keychain"})
                EXPECT_EQ(text.find(foreign), std::string::npos) << language << " " << row.name << ": " << text;
        }
    }
}

// Grants at once, which gives the keyring test an owner context without a dialog.
class AllowingAuthenticator : public backup::DeviceOwnerAuthenticator {
public:
    backup::OwnerAuthenticationContext authenticate() override { return grant(); }
};

// Lets the tests reach the keyring directly, past the store. It uses the store's schema name
// because, with SECRET_SCHEMA_NONE, libsecret matches items on that name as well as on the
// attributes. The null entry ends the attribute list.
const SecretSchema* rawSchema() {
    static const SecretSchema schema = {KeyringBackupMasterKeyStore::schemaName,
                                        SECRET_SCHEMA_NONE,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Counts the items under one service and account, which shows duplicates that a load, returning
// one key, would hide. A failed search records a test failure and returns -1, a value no real
// count can equal.
int itemCount(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    GHashTable* attributes = secret_attributes_build(rawSchema(), "service", service.c_str(), "account", account.c_str(), nullptr);
    // Without SECRET_SEARCH_ALL the search returns at most one item, and a duplicate would go
    // unnoticed.
    GList* items = secret_password_search_sync(rawSchema(), SECRET_SEARCH_ALL, nullptr, &error, "service", service.c_str(),
                                               "account", account.c_str(), nullptr);
    g_hash_table_unref(attributes);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return -1;
    }
    const int count = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return count;
}

// One secret service is shared by the whole suite, so items left by one test stay visible to the
// next. It is released at suite teardown, not at static destruction.
class KeyringLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() { secretService = std::make_unique<PrivateSecretService>(); }
    static void TearDownTestSuite() { secretService.reset(); }
    static inline std::unique_ptr<PrivateSecretService> secretService;
};

TEST_F(KeyringLive, SaveTwiceLoadDeleteAndCorruptSecret) {
    const std::string service = "com.tessaril.test." + std::to_string(::getpid());
    KeyringBackupMasterKeyStore store(service, BackupMasterKeyProtection::userPresence);
    AllowingAuthenticator owner;
    const auto context = owner.authenticate();
    const auto first = fixedKey(1);
    const auto second = fixedKey(2);

    // A key that was never saved is an empty result, not an exception.
    EXPECT_FALSE(store.load("key-a", &context).has_value());
    store.save(first, "key-a");
    store.save(second, "key-a");
    // The second save must replace the first: one item remains, and the load below returns the
    // second key's bytes.
    EXPECT_EQ(itemCount(service, "key-a"), 1);
    const auto loaded = store.load("key-a", &context);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(std::equal(loaded->span().begin(), loaded->span().end(), second.begin(), second.end()));
    // A neighbour under the same service, used later to show that removing key-a leaves other
    // accounts alone.
    store.save(first, "key-b");
    EXPECT_EQ(itemCount(service, "key-b"), 1);

    // key-a exists at this point, so the refusal comes from the absent owner context and not from
    // a missing item.
    try {
        store.load("key-a", nullptr);
        ADD_FAILURE() << "load without owner context";
    } catch (const BackupMasterKeyStoreError& error) {
        EXPECT_EQ(error.errorCase(), BackupMasterKeyStoreError::Case::authenticationRequired);
    }
    // Same service, so it sees the key-b saved by the other store; only the protection differs,
    // and with it a null context is accepted.
    KeyringBackupMasterKeyStore unrestricted(service, BackupMasterKeyProtection::unrestrictedForTesting);
    EXPECT_TRUE(unrestricted.load("key-b", nullptr).has_value());

    // One byte short of the 32 a key needs; status() carries the offending length.
    try {
        store.save(backup::Bytes(31, 1), "key-a");
        ADD_FAILURE() << "31-byte key saved";
    } catch (const BackupMasterKeyStoreError& error) {
        EXPECT_EQ(error.errorCase(), BackupMasterKeyStoreError::Case::invalidKeyLength);
        EXPECT_EQ(error.status(), 31);
    }
    // The refused save must leave the earlier key in place, so key-a still holds the second key.
    const auto kept = store.load("key-a", &context);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(std::equal(kept->span().begin(), kept->span().end(), second.begin(), second.end()));

    store.remove("key-a");
    store.remove("key-a");  // a missing item is success
    EXPECT_FALSE(store.load("key-a", &context).has_value());
    EXPECT_EQ(itemCount(service, "key-b"), 1);

    // A secret that is not a recovery-key document fails with the codec's error, not a keyring error.
    GError* error = nullptr;
    // Written straight through libsecret under the attributes the store searches by, so load finds
    // it. The JSON is well formed but holds nothing beyond its format field.
    ASSERT_TRUE(secret_password_store_sync(rawSchema(), SECRET_COLLECTION_DEFAULT, "corrupt", "{\"format\":\"DWRK1\"}", nullptr,
                                           &error, "service", service.c_str(), "account", "key-c", nullptr));
    // An exception of any other type, a keyring error included, would pass this handler and fail
    // the test.
    try {
        store.load("key-c", &context);
        ADD_FAILURE() << "corrupt secret loaded";
    } catch (const backup::RecoveryKeyCodecError& codecError) {
        EXPECT_EQ(codecError.errorCase(), backup::RecoveryKeyCodecError::Case::invalidDocument);
    }
}

}  // namespace
}  // namespace tessaril::test
