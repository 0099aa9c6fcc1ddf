// What the user reads for every failure of the backup engine: each error case and each check issue gives
// its own text in every interface language, from the string tables, with its detail filled in.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "backup/Diagnostics.hpp"
#include "backup/EncryptedContainer.hpp"
#include "backup/RecoveryKeyCodec.hpp"
#include "backup/Repository.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::test {
namespace {

using backup::BackupDiagnosticIssueKind;
using Source = backup::BackupRecoverySourceReader::SourceError;
using Container = backup::DWEncryptedContainerError;
using Codec = backup::RecoveryKeyCodecError;
using Repository = backup::BackupRepositoryError;

// One expected message: a way to produce it and the string-table entry it must match. Rows that
// share a family must all read differently from one another within a language.
struct Row {
    const char* family;
    // Called in the test body, so the message is built after the interface language has been set
    // and under that row's trace.
    std::function<std::string()> text;  // the text the program shows
    const char* key;                    // the string-table key (a source text or a template key)
    // The detail in the form the reader sees it, so a number is written as text: version 7 becomes
    // "7". When it is empty, the key is looked up as a plain string and the placeholder checks are
    // skipped.
    std::optional<std::string> argument;
};

// The list is written by hand and nothing here walks the enums, so a newly added error case or
// issue kind is tested only once it has a row here.
std::vector<Row> rows() {
    // The last field, the issue's own explanation, stays empty so that message() falls back to the
    // text for the kind. Kind and path are captured by value because the returned closure outlives
    // this call.
    auto issue = [](BackupDiagnosticIssueKind kind, std::string path) {
        return [kind, path] { return backup::BackupDiagnosticIssue{kind, std::nullopt, path, std::nullopt}.message(); };
    };
    // Takes any error type that has localizedDescription(). The error is copied into the closure,
    // since the temporaries passed in below are gone by the time the text is asked for.
    auto of = [](auto error) { return [error] { return error.localizedDescription(); }; };
    // Some issue rows pass a path but expect no argument: their table text either spells the name
    // out, as with tlenc, or leaves it out. Only rows with a template key have the detail filled
    // in.
    return {
        {"source", of(Source(Source::Case::unsupportedFormat)), "这个备份格式尚不支持完整恢复，请使用新版备份重新导出。", {}},
        {"source", of(Source(Source::Case::differentVault)), "这个备份属于另一个资料库，不能直接合并到当前资料库。", {}},
        {"source", of(Source(Source::Case::invalidRepository)),
         "所选文件夹不是有效的 Tessaril 备份，或备份文件缺失、损坏；请检查后重新选择。", {}},
        {"source", of(Source(Source::Case::unavailable)), "备份文件暂时无法读取；如果位于云盘，请等待下载后重试。", {}},
        {"source", of(Source(Source::Case::keyRequired)), "请提供这份备份的恢复密钥。", {}},
        {"source", of(Source(Source::Case::decryptionFailed)), "当前密钥无法解开备份清单；也可能是加密清单已损坏。", {}},
        {"issue", issue(BackupDiagnosticIssueKind::repositoryMissing, "tlenc"), "找不到备份仓库文件夹 tlenc。", {}},
        {"issue", issue(BackupDiagnosticIssueKind::manifestMissing, "metadata/manifest.sqlite.tlenc"),
         "找不到备份清单 metadata/manifest.sqlite.tlenc。", {}},
        {"issue", issue(BackupDiagnosticIssueKind::manifestOutdated, "metadata/manifest.sqlite.tlenc"), "备份清单格式较旧，需要重新生成。", {}},
        {"issue", issue(BackupDiagnosticIssueKind::manifestOutOfSync, "metadata/manifest.sqlite.tlenc"),
         "备份清单与当前本地资料不一致，需要重新生成。", {}},
        {"issue", issue(BackupDiagnosticIssueKind::manifestDamaged, "metadata/manifest.sqlite.tlenc"),
         "备份清单无法读取或校验，请检查备份文件。", {}},
        {"issue", issue(BackupDiagnosticIssueKind::fileMissing, "files/inbox/a.txt.tlenc"), "backup.fileMissing",
         "files/inbox/a.txt.tlenc"},
        {"issue", issue(BackupDiagnosticIssueKind::fileDamaged, "files/项目/b.md.tlenc"), "backup.fileDamaged", "files/项目/b.md.tlenc"},
        {"container", of(Container::unsupportedVersion(7)), "backup.unsupportedContainer", "7"},
        {"container", of(Container(Container::Case::invalidMasterKey)), "Master Key 必须是 32 字节。", {}},
        {"container", of(Container(Container::Case::invalidContainer)), "这不是有效的 .tlenc 文件。", {}},
        {"container", of(Container(Container::Case::authenticationFailed)), "加密文件认证失败，文件可能已损坏或被修改。", {}},
        {"container", of(Container(Container::Case::truncated)), "加密文件不完整。", {}},
        {"container", of(Container(Container::Case::finalRecordMissing)), "加密文件缺少认证终结记录。", {}},
        {"container", of(Container(Container::Case::digestMismatch)), "加密文件的整体摘要校验失败。", {}},
        {"container", of(Container(Container::Case::sizeMismatch)), "解密后的文件大小与认证记录不一致。", {}},
        {"recovery key", of(Codec::unsupportedFormat("dwrk1")), "backup.keyFormat", "dwrk1"},
        {"recovery key", of(Codec::invalidMasterKeyLength(31)), "backup.recoveryKeyLength", "31"},
        {"recovery key", of(Codec(Codec::Case::invalidDocument)), "恢复密钥文件不是有效的 DWRK1 JSON。", {}},
        {"recovery key", of(Codec(Codec::Case::invalidBase58)), "恢复密钥包含无效的 Base58 字符。", {}},
        {"recovery key", of(Codec(Codec::Case::checksumMismatch)), "恢复密钥校验失败，文件可能已损坏或被修改。", {}},
        {"recovery key", of(Codec(Codec::Case::invalidPortableText)), "恢复密钥文本格式无效。", {}},
        {"repository", of(Repository(Repository::Case::linkedInternalPath, "/backups/tlenc/files")), "backup.linkedInternalPath",
         "/backups/tlenc/files"},
        {"repository", of(Repository(Repository::Case::keyValidationFailed)),
         "当前密钥无法解密此备份，或备份验证数据已损坏。请设置密钥或重新备份。", {}},
        {"repository", of(Repository(Repository::Case::invalidIdentity)), "目标目录中的 repository.json 无效。", {}},
        {"repository", of(Repository(Repository::Case::belongsToAnotherVault)), "这个备份仓库属于另一个资料库。", {}},
        {"repository", of(Repository(Repository::Case::usesAnotherKey)), "这个备份仓库使用了不同的 Master Key。", {}},
        {"repository", of(Repository(Repository::Case::repositoryDirectoryConflict)),
         "目标位置已经存在名为 tlenc 的文件或非备份目录。", {}},
        {"repository", of(Repository(Repository::Case::readmeConflict)), "目标位置已经存在其他内容的 tlenc.md，无法安全覆盖。", {}},
    };
}

TEST(BackupErrorTexts, EveryCaseReadsItsOwnTextInEveryLanguage) {
    // Declared before the environment, so it is destroyed after it: the folder still exists while
    // the environment is being torn down.
    TempDir folder;
    ScopedEnvironment environment;
    // Has to come before the language is written below, so that the settings store works inside
    // the temporary folder.
    environment.useXdgSandbox(folder.path());
    // The stored setting may carry a region while the tables go by language and script:
    // "zh-Hant-TW" has to resolve to "zh-Hant".
    for (const auto& [setting, language] : std::vector<std::pair<const char*, const char*>>{
             {"en", "en"}, {"zh-Hans-CN", "zh-Hans"}, {"zh-Hant-TW", "zh-Hant"}}) {
        platform::SettingsStore::standard()->set("appLanguage", setting);
        // An ASSERT, because with the wrong language active every comparison below would fail for
        // the same reason.
        ASSERT_EQ(L10n::currentLanguageCode(), language);
        // Made anew for each language. Two families may share a wording; two rows of one family
        // may not.
        std::map<std::string, std::set<std::string>> seen;  // family -> texts
        for (const auto& row : rows()) {
            SCOPED_TRACE(std::string(language) + " " + row.family + " " + row.key);
            // Built straight from the tables, without the error classes. For version 7 the
            // template of backup.unsupportedContainer is fetched and its placeholder replaced by
            // "7".
            const std::string expected =
                row.argument ? L10n::fillPlaceholders(L10n::localizedTemplate(row.key, language, {*row.argument}), {*row.argument})
                             : L10n::localizedString(row.key, language);
            const std::string text = row.text();
            EXPECT_EQ(text, expected);
            // Equality alone is not enough: both sides use the same tables, so a template lacking
            // its placeholder or its entry could go wrong alike on both. These checks look at the
            // text itself.
            if (row.argument) {
                EXPECT_NE(text.find(*row.argument), std::string::npos) << text;
                EXPECT_EQ(text.find("{0}"), std::string::npos) << text;
                EXPECT_NE(text, row.key) << "no table entry";
            }
            // A source-text key is itself Chinese, so a Chinese text may rightly equal its key.
            // Only in English does equality show that the translation is absent.
            if (std::string_view(language) == "en") EXPECT_NE(text, row.key) << "no English entry";
            // insert() reports false when the text is already in the set, which means that two
            // cases of this family could not be told apart by the user.
            EXPECT_TRUE(seen[row.family].insert(text).second) << "two cases read alike: " << text;
        }
    }
}

// A manifest issue found by the full check carries its own explanation, which replaces the kind's text.
TEST(BackupErrorTexts, AnIssueExplanationReplacesTheStandardText) {
    const backup::BackupDiagnosticIssue issue{BackupDiagnosticIssueKind::manifestDamaged, std::nullopt,
                                              "metadata/manifest.sqlite.tlenc", std::string("the manifest lists a file twice")};
    EXPECT_EQ(issue.message(), "the manifest lists a file twice");
    // With no item, the id is made of the kind and the path. Below, an issue that has both an item
    // and a path uses the item "X" and leaves the path out.
    EXPECT_EQ(issue.id(), "manifestDamaged:metadata/manifest.sqlite.tlenc");
    const backup::BackupDiagnosticIssue missing{BackupDiagnosticIssueKind::fileMissing, std::string("X"), "files/x.tlenc", std::nullopt};
    EXPECT_EQ(missing.id(), "fileMissing:X");
}

// The repair action counts items, not issues: one item with two issues is one, and issues of the
// repository or the manifest carry no item.
TEST(BackupErrorTexts, AffectedItemsAreDistinctItemsWithIssues) {
    using Kind = BackupDiagnosticIssueKind;
    struct Row {
        const char* what;
        // In each issue the second field is the item's id and the third its path; {} in the second
        // place means that the issue belongs to no item.
        std::vector<backup::BackupDiagnosticIssue> issues;
        std::int64_t affected;
    };
    // The second row gives item "a" two different kinds of issue and still expects 1, so neither
    // the number of issues nor the number of kinds can pass for the count. The last row has two
    // issues, but only one names an item.
    const std::vector<Row> rows{
        {"none", {}, 0},
        {"one item twice", {{Kind::fileMissing, "a", "inbox/a.txt", {}}, {Kind::fileDamaged, "a", "inbox/a.txt", {}}}, 1},
        {"two items", {{Kind::fileMissing, "a", "inbox/a.txt", {}}, {Kind::fileDamaged, "b", "inbox/b.txt", {}}}, 2},
        {"repository and manifest only",
         {{Kind::repositoryMissing, {}, "", {}}, {Kind::manifestDamaged, {}, "manifest.tlenc", {}}},
         0},
        {"manifest and one item", {{Kind::manifestOutOfSync, {}, "manifest.tlenc", {}}, {Kind::fileMissing, "a", "inbox/a.txt", {}}}, 1},
    };
    for (const auto& row : rows) {
        // A new report for each row, so no issues carry over from the row before.
        backup::BackupDiagnosticReport report;
        report.issues = row.issues;
        EXPECT_EQ(report.affectedItemCount(), row.affected) << row.what;
    }
}

}  // namespace
}  // namespace tessaril::test
