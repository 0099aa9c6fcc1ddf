#pragma once

// What the backup page and its top-bar buttons derive from the shell's backup state: why the key cannot be
// used, the security button's title and badge, the health line. Pure reads of the shell; main thread.

#include <optional>
#include <string>

#include "backup/Diagnostics.hpp"

namespace tessaril {

class AppShellState;

enum class BackupKeyIssue { dataInvalid, repositoryKeyRejected, keyMissing, keyLocked, keyNotSet };

// The localized message of the issue ("密钥数据无效", ...).
std::string backupKeyIssueMessage(BackupKeyIssue issue);
std::optional<BackupKeyIssue> backupKeyIssue(const AppShellState& shell);
bool showsBackupSecurityBadge(const AppShellState& shell);
// "设置密钥", "管理密钥" or "备份恢复密钥", localized.
std::string backupSecurityActionTitle(const AppShellState& shell);

enum class BackupHealthTone { red, secondary, orange, green };
struct BackupHealth {
    std::string text;
    BackupHealthTone tone = BackupHealthTone::secondary;
};
BackupHealth backupHealth(const AppShellState& shell);
// "2 missing, 1 damaged" from the report's issues (missing files, damaged files, issues without an item).
std::string backupIssueSummary(const backup::BackupDiagnosticReport& report);

}  // namespace tessaril
