/*
 * Turns the shell's backup state into the texts and tones of the backup page, reading the state
 * without changing it. Several conditions can hold at once, so each function tests them in a fixed
 * order and the first match wins. backupHealth builds on the others: a key issue outranks a failed
 * diagnosis, which outranks the last report.
 */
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

// Order decides the answer. A locked key also has an ID and no bytes in memory, so the lock is
// tested before keyMissing. An ID alone gives keyMissing, and neither ID nor bytes gives
// keyNotSet. A rejected key is reported even though it is in memory.
std::optional<BackupKeyIssue> backupKeyIssue(const AppShellState& shell) {
    if (shell.backupKeyDataInvalid()) return BackupKeyIssue::dataInvalid;
    if (shell.backupRepositoryKeyRejected()) return BackupKeyIssue::repositoryKeyRejected;
    if (shell.isBackupMasterKeyLocked()) return BackupKeyIssue::keyLocked;
    if (shell.backupMasterKeyID() && !shell.hasBackupKeyInMemory()) return BackupKeyIssue::keyMissing;
    if (shell.hasBackupKeyInMemory()) return std::nullopt;
    return BackupKeyIssue::keyNotSet;
}

// Shown once there is something to lose, a target or a recovery key, and until that key is marked
// as backed up.
bool showsBackupSecurityBadge(const AppShellState& shell) {
    return (shell.backupFolderTarget() || shell.backupRecoveryKey()) && !shell.isBackupRecoveryKeyBackedUp();
}

std::string backupSecurityActionTitle(const AppShellState& shell) {
    if (!shell.backupRecoveryKey()) return text("设置密钥");
    if (shell.isBackupRecoveryKeyBackedUp()) return text("管理密钥");
    return text("备份恢复密钥");
}

// Kind and absence of an itemID are counted separately. Two missing files with an itemID and one
// damaged file without give missing 2, damaged 1 and metadata 1.
std::string backupIssueSummary(const backup::BackupDiagnosticReport& report) {
    std::int64_t missing = 0, damaged = 0, metadata = 0;
    for (const auto& issue : report.issues) {
        if (issue.kind == backup::BackupDiagnosticIssueKind::fileMissing) ++missing;
        if (issue.kind == backup::BackupDiagnosticIssueKind::fileDamaged) ++damaged;
        if (!issue.itemID) ++metadata;
    }
    std::vector<std::string> parts;
    const auto add = [&](const char* key, std::int64_t count) {
        // Zero counts are left out, so the summary lists only what was found.
        if (count <= 0) return;
        const std::vector<std::string> arguments{std::to_string(count)};
        parts.push_back(
            L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments), arguments));
    };
    add("backup.missingCount", missing);
    add("backup.damagedCount", damaged);
    add("backup.metadataIssues", metadata);
    std::string joined;
    // The separator goes before each part but the first, so none trails at the end.
    for (const auto& part : parts) joined += (joined.empty() ? "" : text("common.listSeparator")) + part;
    return joined;
}

BackupHealth backupHealth(const AppShellState& shell) {
    if (const auto issue = backupKeyIssue(shell)) return {backupKeyIssueMessage(*issue), BackupHealthTone::red};
    // Tested before the report, because a failed run leaves the previous report in place and that
    // would otherwise look current.
    if (shell.backupDiagnosticError()) return {text("诊断未完成"), BackupHealthTone::red};
    const auto& report = shell.backupDiagnosticReport();
    if (!report) return {text("尚未诊断"), BackupHealthTone::secondary};
    if (!report->issues.empty()) return {backupIssueSummary(*report), BackupHealthTone::orange};
    // Both results are green, but the text keeps them apart: only a full check without issues
    // earns the stronger wording.
    if (report->mode == backup::BackupDiagnosticMode::full) return {text("完整健康"), BackupHealthTone::green};
    return {text("快速检查正常"), BackupHealthTone::green};
}

}  // namespace tessaril
