#include "app/backup/BackupPageValues.hpp"

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"

namespace tessaril {

namespace {
std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }
}  // namespace

std::string backupKeyIssueMessage(BackupKeyIssue issue) {
    switch (issue) {
    case BackupKeyIssue::dataInvalid: return text("密钥数据无效");
    case BackupKeyIssue::repositoryKeyRejected: return text("当前密钥无法解密备份");
    case BackupKeyIssue::keyMissing: return text("密钥已丢失");
    case BackupKeyIssue::keyLocked: return text("密钥未解锁");
    case BackupKeyIssue::keyNotSet: return text("密钥未设置");
    }
    return {};
}

std::optional<BackupKeyIssue> backupKeyIssue(const AppShellState& shell) {
    if (shell.backupKeyDataInvalid()) return BackupKeyIssue::dataInvalid;
    if (shell.backupRepositoryKeyRejected()) return BackupKeyIssue::repositoryKeyRejected;
    if (shell.isBackupMasterKeyLocked()) return BackupKeyIssue::keyLocked;
    if (shell.backupMasterKeyID() && !shell.hasBackupKeyInMemory()) return BackupKeyIssue::keyMissing;
    if (shell.hasBackupKeyInMemory()) return std::nullopt;
    return BackupKeyIssue::keyNotSet;
}

bool showsBackupSecurityBadge(const AppShellState& shell) {
    return (shell.backupFolderTarget() || shell.backupRecoveryKey()) && !shell.isBackupRecoveryKeyBackedUp();
}

std::string backupSecurityActionTitle(const AppShellState& shell) {
    if (!shell.backupRecoveryKey()) return text("设置密钥");
    if (shell.isBackupRecoveryKeyBackedUp()) return text("管理密钥");
    return text("备份恢复密钥");
}

BackupHealth backupHealth(const AppShellState& shell) {
    if (const auto issue = backupKeyIssue(shell)) return {backupKeyIssueMessage(*issue), BackupHealthTone::red};
    if (shell.backupDiagnosticError()) return {text("诊断未完成"), BackupHealthTone::red};
    if (!shell.backupDiagnosticIssueCount()) return {text("尚未诊断"), BackupHealthTone::secondary};
    if (*shell.backupDiagnosticIssueCount() > 0) {
        const std::vector<std::string> arguments{std::to_string(*shell.backupDiagnosticIssueCount())};
        return {L10n::fillPlaceholders(L10n::localizedTemplate("backup.metadataIssues", L10n::currentLanguageCode(), arguments),
                                       arguments),
                BackupHealthTone::orange};
    }
    return {text("快速检查正常"), BackupHealthTone::green};
}

}  // namespace tessaril
