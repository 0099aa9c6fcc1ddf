// The folder checks of backup targets and restore sources over real folders: overlaps with the vault (also
// spelled in another case), symbolic links anywhere in the path, files and missing folders, folders without
// permissions (checked as an unprivileged user in a child process, since root reads everything), and the
// active target.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "app/backup/BackupFolderChecks.hpp"
#include "localization/L10n.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::backupfacet {
namespace {

namespace fs = std::filesystem;

// The error text of `check`, or "" when it accepts.
std::string outcome(const std::function<void()>& check) {
    try {
        check();
        return "";
    } catch (const TessarilLocalizedError& error) {
        return error.localizedDescription();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

class FolderChecks : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(root.path().c_str(), 0755);
        vault = root / "Vault";
        fs::create_directories(vault / "files" / "inbox");
        fs::create_directories(root / "elsewhere" / "target" / "inner");
        fs::create_directories(root / "real");
        fs::create_symlink(root / "real", root / "linked");
        test::writeFile(root / "a-file", "x");
    }
    test::TempDir root{"folder-checks"};
    fs::path vault;
};

TEST_F(FolderChecks, BackupTargetsAreRefusedByOverlapLinkAndAccess) {
    const std::string overlaps = text("备份文件夹不能是 Tessaril 资料目录，也不能位于该目录内部或包含该目录。");
    const std::string inaccessible = text("无法读取这个文件夹，请选择另一个位置。");
    const std::vector<std::string> linkArguments{(root / "linked").string()};
    const std::string linked = L10n::fillPlaceholders(
        L10n::localizedTemplate("backup.linkedFolderError", L10n::currentLanguageCode(), linkArguments), linkArguments);
    struct Row {
        fs::path candidate;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {vault, overlaps},
        {vault / "files" / "inbox", overlaps},
        {root.path(), overlaps},
        {"/", overlaps},
        // On a case-sensitive disk "VAULT" beside "Vault" is another folder (device and inode differ).
        {root / "VAULT", ""},
        {root / "linked", linked},
        {root / "linked" / ".", linked},
        {root / "a-file", inaccessible},
        {root / "missing", inaccessible},
        {root / "elsewhere" / "target", ""},
        {root / "real", ""},
    };
    fs::create_directories(root / "VAULT");
    for (const auto& row : rows)
        EXPECT_EQ(outcome([&] { validateBackupFolderTarget(row.candidate, vault); }), row.expected) << row.candidate;
    EXPECT_NE(linked.find((root / "linked").string()), std::string::npos);
}

// The vault may itself be reached through a linked folder: it is still the same vault to both checks.
TEST_F(FolderChecks, AVaultReachedThroughALinkIsStillRecognised) {
    const auto vaultLink = root / "vault link";
    fs::create_symlink(vault, vaultLink);
    const std::string targetOverlap = text("备份文件夹不能是 Tessaril 资料目录，也不能位于该目录内部或包含该目录。");
    const std::string sourceOverlap = text("恢复来源不能是当前 Tessaril 资料目录或与它重叠的文件夹。");
    for (const auto& candidate : {vault, vault / "files" / "inbox", root.path()}) {
        EXPECT_EQ(outcome([&] { validateBackupFolderTarget(candidate, vaultLink); }), targetOverlap) << candidate;
        EXPECT_EQ(outcome([&] { validateRestoreSourceFolder(candidate, std::nullopt, vaultLink); }), sourceOverlap) << candidate;
    }
    EXPECT_EQ(outcome([&] { validateBackupFolderTarget(root / "real", vaultLink); }), "");
}

// A folder is judged by being there and being a folder; its permissions are the backup's own concern later.
TEST_F(FolderChecks, AFolderWithoutPermissionsIsStillAcceptedForAnOrdinaryUser) {
    const auto locked = root / "locked";
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0000);
    const auto check = [&]() -> int {
        try {
            validateBackupFolderTarget(locked, vault);
            validateRestoreSourceFolder(locked, root / "elsewhere" / "target", vault);
            return 0;
        } catch (const FolderTargetSelectionError&) {
            return 1;
        } catch (const BackupRestoreFolderSelectionError&) {
            return 2;
        } catch (...) {
            return 4;
        }
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(check(), 0);
        ::chmod(locked.c_str(), 0755);
        return;
    }
    // Root passes every permission check: run the checks as "nobody" in a child and report by exit code.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        _exit(check());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::chmod(locked.c_str(), 0755);
}

TEST_F(FolderChecks, RestoreSourcesStayApartFromTheActiveTargetAndTheVault) {
    const auto target = root / "elsewhere" / "target";
    const std::string active = text("不能从当前正在写入的备份目标或其上、下级文件夹恢复；请先选择另一份独立的备份。");
    const std::string vaultOverlap = text("恢复来源不能是当前 Tessaril 资料目录或与它重叠的文件夹。");
    struct Row {
        fs::path candidate;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {target, active},
        {target / "inner", active},
        {root / "elsewhere", active},
        {vault, vaultOverlap},
        {vault / "files", vaultOverlap},
        {root / "missing", text("无法读取这个备份文件夹，请选择另一个位置。")},
        {root / "real", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(outcome([&] { validateRestoreSourceFolder(row.candidate, target, vault); }), row.expected)
            << row.candidate;
    // Without an active target its parent is fine.
    EXPECT_EQ(outcome([&] { validateRestoreSourceFolder(root / "elsewhere", std::nullopt, vault); }), "");
}

TEST_F(FolderChecks, ThePanelGreysTheTargetItsSubfoldersAndLinkedPaths) {
    const auto target = root / "elsewhere" / "target";
    EXPECT_FALSE(restoreFolderPanelShouldEnable(target, target));
    EXPECT_FALSE(restoreFolderPanelShouldEnable(target / "inner", target));
    EXPECT_TRUE(restoreFolderPanelShouldEnable(root / "elsewhere", target));
    EXPECT_FALSE(restoreFolderPanelShouldEnable(root / "linked", std::nullopt));
    EXPECT_TRUE(restoreFolderPanelShouldEnable(root / "real", std::nullopt));
    EXPECT_TRUE(isInsideOrSameFolder(target / "inner", target));
    EXPECT_TRUE(isInsideOrSameFolder(target, target));
    EXPECT_FALSE(isInsideOrSameFolder(root / "elsewhere", target));
}

TEST(FolderComparison, ComponentsFoldCaseAndComposition) {
    // "é" composed and decomposed, upper and lower case: one folder name.
    EXPECT_EQ(normalizedPathComponents("/Caf\xC3\xA9/B"), normalizedPathComponents("/cafe\xCC\x81/b/"));
    EXPECT_TRUE(isComponentPrefix({"a"}, {"a", "b"}));
    EXPECT_FALSE(isComponentPrefix({"a", "b"}, {"a", "b"}));
    EXPECT_FALSE(isComponentPrefix({"a", "c"}, {"a", "b", "d"}));
}

}  // namespace
}  // namespace tessaril::backupfacet
