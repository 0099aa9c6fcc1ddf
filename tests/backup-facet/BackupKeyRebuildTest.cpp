// Moving the backup to a new key, at the edges the shell must hold: a rebuild that would delete the old
// backup needs every local file first, a target whose folder is not open and a key operation already running
// stop it before it starts, and without a target only the key changes.

#include <gtest/gtest.h>

#include "tests/backup-facet/BackupFacetFixture.hpp"

namespace tessaril {
namespace {


TEST_F(BackupFacetKeyring, DeletingTheOldBackupNeedsEveryLocalFileKeepingItDoesNot) {
    backUpUnder("KEY-D", 41);
    fs::remove(store->filesURL() / "inbox/note 0.txt");
    shell->rebuildBackupWithNewKey(material(keyBytes(42)), false);
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    const std::string cause = L10n::userMessage(VaultStore::StoreError::localBackupSourceMissing(1));
    ASSERT_TRUE(shell->backupKeyTransitionError());
    EXPECT_EQ(*shell->backupKeyTransitionError(),
              L10n::fillPlaceholders(L10n::localizedTemplate("app.rebuildBackupError", "zh-Hans", {cause}), {cause}));
    expectNothingChanged("KEY-D", 41);
    EXPECT_FALSE(shell->backupWorkerTask);  // not restarted after a failure

    // Keeping the old backup does not ask for the missing file.
    shell->rebuildBackupWithNewKey(material(keyBytes(43)), true);
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    EXPECT_FALSE(shell->backupKeyTransitionError());
    EXPECT_EQ(archives(), 1);
    EXPECT_TRUE(shell->isCurrentBackupKey(material(keyBytes(43))));
}

TEST_F(BackupFacetKeyring, AClosedTargetFolderOrAnotherKeyOperationStopsItBeforeItStarts) {
    backUpUnder("KEY-E", 51);
    // Another key operation is running: nothing happens and nothing is said.
    shell->isBackupKeyOperationInProgress = true;
    shell->rebuildBackupWithNewKey(material(keyBytes(52)), true);
    QTest::qWait(200);
    EXPECT_FALSE(shell->backupKeyTransitionError());
    EXPECT_TRUE(shell->isBackupKeyOperationInProgress());
    shell->isBackupKeyOperationInProgress = false;
    expectNothingChanged("KEY-E", 51);

    // The target's folder is not open: the text says so at once and no transition starts.
    shell->backupFolderTargetURL = std::nullopt;
    shell->rebuildBackupWithNewKey(material(keyBytes(53)), false);
    EXPECT_FALSE(shell->isBackupKeyOperationInProgress());
    EXPECT_EQ(shell->backupKeyTransitionError(), zh("当前备份文件夹不可访问，请先恢复目标访问权限。"));
    QTest::qWait(200);
    expectNothingChanged("KEY-E", 51);
}

TEST_F(BackupFacetKeyring, WithoutATargetOnlyTheKeyChanges) {
    saveKeyState("KEY-F");
    shell->backupMasterKeyStore->save(keyBytes(61), "KEY-F");
    shell->installBackupKey(keyBytes(61), "KEY-F", true);
    ASSERT_FALSE(shell->backupFolderTarget());
    shell->rebuildBackupWithNewKey(material(keyBytes(62)), false);
    ASSERT_TRUE(waitFor([&] { return !shell->isBackupKeyOperationInProgress(); }));
    EXPECT_FALSE(shell->backupKeyTransitionError());
    ASSERT_TRUE(shell->backupMasterKeyID());
    EXPECT_NE(*shell->backupMasterKeyID(), "KEY-F");
    EXPECT_EQ(store->fetchBackupKeyState()->masterKeyID, *shell->backupMasterKeyID());
    EXPECT_FALSE(store->fetchBackupKeyState()->isMissing);
    EXPECT_TRUE(shell->isCurrentBackupKey(material(keyBytes(62))));
    EXPECT_EQ(keyringItems(), 2);  // the previous key's item is not deleted
    EXPECT_TRUE(fs::is_empty(target));  // nothing archived or prepared
    EXPECT_FALSE(shell->backupLastArchivedURL());
    EXPECT_FALSE(shell->backupWorkerTask);  // no target: the worker does not start
}

}  // namespace
}  // namespace tessaril
