/*
 * Builds an isolated vault, shell and target folder for every test and offers helpers that drive a
 * backup to a known point. A typical path installs a key, chooses the target, waits until three
 * files are backed up and then until the worker sleeps on the fake clock. Waiting goes through
 * Qt's event loop, so callbacks reach the shell meanwhile. BackupFacetKeyring adds a secret
 * service shared by its suite, with helpers that inspect keys and folders from outside the shell.
 */
#pragma once

// The shell's backup facet over a real vault, real target folders and the real engine, with a fake clock for
// the worker's pause; and, for the key lifecycle, a real gnome-keyring-daemon on a private session bus. Shared
// by the facet's test files.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <algorithm>
#include <fstream>
#include <functional>

#include "app/shell/AppShellState.hpp"
#include "backup/BackupKeyMemory.hpp"
#include "backup/LocalFolderTarget.hpp"
#include "backup/MasterKeyStore.hpp"
#include "backup/RecoveryKeyCodec.hpp"
#include "localization/L10n.hpp"
#include "platform/Process.hpp"
#include "platform/SettingsStore.hpp"
#include "platform/Uuid.hpp"
#include "tests/support/PrivateSecretService.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string zh(const char* key) { return L10n::localizedString(key, "zh-Hans"); }

// Gives the same 32 bytes for the same seed, so a test can rebuild a key to compare it instead of
// storing it. Seed 1 gives 29, 32, 35 and so on; values wrap at 256, so seed 9 starts at 261 - 256
// = 5.
inline backup::Bytes keyBytes(std::uint8_t seed) {
    backup::Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 29 + i * 3);
    return key;
}

inline backup::RecoveryKeyMaterial material(backup::Bytes key) {
    backup::RecoveryKeyMaterial value;
    value.format = "DWRK1";
    value.masterKey = std::move(key);
    return value;
}

// One entry per file or folder, such as "a/b.txt:9" or "a:dir", sorted because directory iteration
// has no fixed order. Comparing two listings shows additions, removals and size changes, but not
// new content of the same size. A missing folder gives an empty list.
inline std::vector<std::string> treeListing(const fs::path& folder) {
    std::vector<std::string> entries;
    if (!fs::exists(folder)) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        entries.push_back(fs::relative(entry.path(), folder).string() + ":" +
                          (entry.is_regular_file() ? std::to_string(entry.file_size()) : "dir"));
    std::sort(entries.begin(), entries.end());
    return entries;
}

class BackupFacet : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment is set first, so that whatever the settings, the store and the shell
        // read from it points into the sandbox.
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        // Work folders of restores go to a private temporary folder.
        fs::create_directories(root / "tmp");
        environment.set("TMPDIR", (root / "tmp").string());
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->backupClock = &clock;
        // The service name has a random part, so items of another test in the same keyring are not
        // found or counted here.
        shell->backupMasterKeyStore = std::make_shared<backup::KeyringBackupMasterKeyStore>(
            service, backup::BackupMasterKeyProtection::userPresence);
        useOwnerCheckAnswer(0);
        target = root / "backup target";
        fs::create_directories(target);
        // The waits for a backedUpCount of 3 in the helpers below depend on exactly these three
        // files.
        for (int i = 0; i < 3; ++i) addFile("inbox/note " + std::to_string(i) + ".txt", "content " + std::to_string(i));
    }
    void TearDown() override {
        // The shell goes first because it holds a pointer to the fixture's clock and shares the
        // store.
        shell.reset();
        store.reset();
    }

    // The owner check answers with `status` (pkcheck's exit codes: 0 granted, 3 dismissed, 1 refused).
    void useOwnerCheckAnswer(int status) {
        const auto script = root / ("pkcheck-" + std::to_string(status));
        test::writeFile(script, "#!/bin/sh\necho 'not authorized' >&2\nexit " + std::to_string(status) + "\n");
        // The script is started as a program, so it needs the execute permission.
        fs::permissions(script, fs::perms::owner_all);
        shell->backupOwnerAuthenticator = std::make_shared<backup::PolkitDeviceOwnerAuthenticator>(script.string());
    }
    void addFile(const std::string& managedPath, const std::string& bytes) {
        fs::create_directories((store->filesURL() / managedPath).parent_path());
        test::writeFile(store->filesURL() / managedPath, bytes);
        // The file was written straight to disk, behind the store's back; reconciling makes the
        // store take it in.
        store->reconcileWithFileSystem();
    }
    template <typename Condition>
    bool waitFor(Condition condition) {
        // Keeps processing events while it waits, up to 60 seconds. A plain blocking wait would
        // keep queued callbacks from running.
        return QTest::qWaitFor(condition, 60'000);
    }
    void chooseTarget(const fs::path& folder) {
        shell->setBackupFolderTarget(folder);
        // An assertion in a helper like this returns from the helper alone, and the calling test
        // continues unless it checks for a fatal failure itself.
        ASSERT_TRUE(waitFor([&] { return !shell->isBackupTargetOperationInProgress(); }));
    }
    // The worker has finished its check or pass and waits on the fake clock.
    bool workerParked() {
        return waitFor([&] { return clock.sleepers() > 0 && !shell->isBackupRunning(); });
    }
    // Backs the three files up, then stops the worker so that nothing runs beside the test.
    void backUpAndStop(std::uint8_t seed) {
        shell->installBackupKey(keyBytes(seed), "KEY-" + std::to_string(seed), true);
        chooseTarget(target);
        ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3; }));
        ASSERT_TRUE(workerParked());
        bool stopped = false;
        // Stopping is reported through the callback, so the helper waits for the flag before it
        // returns.
        shell->stopBackupTasks([&] { stopped = true; });
        ASSERT_TRUE(waitFor([&] { return stopped; }));
    }
    void wakeWorker() {
        // Waits for a sleeper first, so that the five seconds fall on a pause in progress.
        ASSERT_TRUE(waitFor([&] { return clock.sleepers() > 0; }));
        clock.advance(5s);
    }
    std::optional<WindowPresentation> alert() const { return shell->activePresentation(); }

    // Declared first and so destroyed last, after everything that may still use files in it.
    test::TempDir root{"backup-facet"};
    test::ScopedEnvironment environment;
    platform::FakeClock clock;
    std::string service = "com.tessaril.test." + platform::randomUUID();
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    fs::path target;
};

class BackupFacetKeyring : public BackupFacet {
protected:
    // The service is started once for all tests of the suite; the service name of each fixture
    // keeps their items apart.
    static void SetUpTestSuite() { secretService = std::make_unique<test::PrivateSecretService>(); }
    static void TearDownTestSuite() { secretService.reset(); }
    static inline std::unique_ptr<test::PrivateSecretService> secretService;

    void SetUp() override {
        // The base set-up comes first because the record needs its store and target folder.
        BackupFacet::SetUp();
        record = store->saveBackupTarget("target-k", target,
                                         backup::encodeLocalFolderConfiguration(backup::makeLocalFolderConfiguration(target)));
    }
    void saveKeyState(const std::string& id, bool backedUp = true) {
        // Stores the key's identifier, format and flags in the vault, not the key bytes; those go
        // to the keyring separately.
        store->saveBackupKeyState(BackupKeyConfiguration{id, "DWRK1", backedUp, false});
    }
    void load() {
        // The flag is raised before loading starts, so the wait below cannot succeed before the
        // load has had a chance to run.
        shell->isBackupKeyOperationInProgress = true;
        shell->loadBackupKeyState(store);
        ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    }
    // `secret-tool lookup` of the key's item: its exit status.
    int lookup(const std::string& account) {
        // Asks the keyring through a separate program, independent of the shell's own key store.
        // Zero means that the item was found.
        return platform::runProcess({"secret-tool", "lookup", "service", service, "account", account}).exitCode;
    }
    // The keyring items of this fixture's service.
    int keyringItems() {
        const auto found = platform::runProcess({"secret-tool", "search", "--all", "service", service});
        int count = 0;
        // Counts the account attribute, printed once per item, in both output streams, so it does
        // not matter which one the tool uses for attributes.
        for (const auto* text : {&found.standardOutput, &found.standardError})
            for (std::size_t at = 0; (at = text->find("attribute.account", at)) != std::string::npos; ++at) ++count;
        return count;
    }
    int archives() {
        int count = 0;
        // The target folder must exist, or the iterator throws. Comparing rfind at position 0 with
        // 0 tests whether the name starts with the prefix.
        for (const auto& entry : fs::directory_iterator(target))
            if (entry.path().filename().string().rfind("prevbak-", 0) == 0) ++count;
        return count;
    }
    void backUpUnder(const std::string& keyID, std::uint8_t seed) {
        // The same identifier goes into the vault's record, the keyring and the shell before the
        // target is chosen, so the three agree when the backup starts. Unlike backUpAndStop, this
        // leaves the worker parked on the clock and not stopped.
        saveKeyState(keyID);
        shell->backupMasterKeyStore->save(keyBytes(seed), keyID);
        shell->installBackupKey(keyBytes(seed), keyID, true);
        chooseTarget(target);
        ASSERT_TRUE(waitFor([&] { return shell->backupMetrics().backedUpCount == 3; }));
        ASSERT_TRUE(workerParked());
    }
    // The old key, its keyring item, its repository and the stopped worker are all still there.
    void expectNothingChanged(const std::string& keyID, std::uint8_t seed) {
        // Looks at each place that holds key state in turn: the shell's memory, the vault's
        // record, the keyring and the target folder. A count of one rules out both a lost item and
        // a second one saved beside it.
        EXPECT_EQ(shell->backupMasterKeyID(), keyID);
        EXPECT_TRUE(shell->isCurrentBackupKey(material(keyBytes(seed))));
        EXPECT_EQ(store->fetchBackupKeyState()->masterKeyID, keyID);
        EXPECT_EQ(keyringItems(), 1);
        EXPECT_EQ(archives(), 0);
        EXPECT_TRUE(fs::is_regular_file(target / "tlenc" / "repository.json"));
    }
    BackupTargetRecord record;
};

}  // namespace tessaril
