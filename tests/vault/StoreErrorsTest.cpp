/*
 * Pins the exact user-facing sentences of the store's errors in Simplified Chinese, Traditional
 * Chinese and English. The fixture gives each test its own settings, a test picks a language with
 * `choose`, and the errors are then asked for their descriptions. The order matters in the second
 * test, where errors made under one language are read under another.
 */
#include "vault/StoreErrors.hpp"

#include <gtest/gtest.h>

#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

using namespace tessaril;
using Case = VaultStore::StoreError::Case;

namespace {

// Shared set-up: the settings live in a temporary folder, so choosing a language does not carry
// over into other tests.
class StoreErrorsTest : public ::testing::Test {
protected:
    void SetUp() override { environment.useXdgSandbox(dir.path()); }
    // May be called several times in one test; the last choice is the one later descriptions use.
    void choose(const char* language) { platform::SettingsStore::standard()->set("appLanguage", language); }
    test::TempDir dir;
    test::ScopedEnvironment environment;
};

}  // namespace

// Changing a single character of a Chinese sentence breaks this test, and since these sentences
// also serve as the lookup keys, it would detach the translations too.
TEST_F(StoreErrorsTest, SimplifiedChineseSentencesAreTheKeysAndTheTexts) {
    choose("zh-Hans-CN");
    const std::pair<Case, const char*> cases[] = {
        {Case::itemNotFound, "找不到对应的文件记录。"},
        {Case::itemIsNotNote, "这个文件不是可编辑的 Markdown Note。"},
        {Case::invalidManagedPath, "文件路径无效，已阻止访问 Vault 目录之外的位置。"},
        {Case::invalidFileName, "文件名不能为空，也不能包含斜杠。"},
        {Case::fileNameAlreadyExists, "同一目录中已经存在同名文件。"},
        {Case::externalModificationConflict,
         "该 Markdown 已被其他应用修改。为避免覆盖外部改动，本次保存已停止；请重新打开文件后合并内容。"},
        {Case::invalidBrowserPage, "列表页码或每页数量无效。"},
        {Case::invalidManualOrder, "无法调整顺序，请重新打开当前目录后重试。"},
        {Case::tagNotFound, "所选标签已不存在，请重新打开标签窗口。"},
        {Case::tagInUse, "这个标签仍被文件使用，只有使用次数为零的标签才能删除。"},
        {Case::invalidManualLinkSelection, "请至少选择两个尚未移到回收站的文件，且不要包含文件夹。"},
    };
    for (const auto& [errorCase, text] : cases) {
        VaultStore::StoreError error(errorCase);
        EXPECT_EQ(error.localizedDescription(), text);
        // The general message path must show the same sentence as the error itself, with nothing
        // wrapped around it.
        EXPECT_EQ(L10n::userMessage(error), text);
    }
    EXPECT_EQ(localizedDescription(TagNameIssue::empty), "请输入标签名称。");
    EXPECT_EQ(localizedDescription(TagNameIssue::tooLong), "标签最多 32 个字符。");
    EXPECT_EQ(localizedDescription(TagNameIssue::invalidCharacters),
              "标签只能包含文字、数字、Emoji 和词间单个空格，不能包含标点或特殊符号。");
    EXPECT_EQ(localizedDescription(TagNameIssue::duplicate), "标签已存在，请从列表中选择。");
    EXPECT_EQ(GraphCollectionError().localizedDescription(), "请输入分组名称");
    EXPECT_EQ(VaultStore::ProcessingRetryError().localizedDescription(), "模型尚未安全结束；请等待或重启 Tessaril 后重试。");
}

// An error holds its case and details, not finished text, so it can be created before a language
// change and shown after it.
TEST_F(StoreErrorsTest, DescriptionsFollowTheLanguageAtTheMomentTheyAreAsked) {
    choose("en-US");
    auto missing = VaultStore::StoreError::localBackupSourceMissing(1);
    // English needs separate singular and plural sentences: a count of 1 gives "1 file ... is
    // missing", and 3 gives "3 files ... are missing".
    EXPECT_EQ(missing.localizedDescription(), "1 file in the vault is missing or can’t be read. Restore it before backing up.");
    EXPECT_EQ(VaultStore::StoreError::localBackupSourceMissing(3).localizedDescription(),
              "3 files in the vault are missing or can’t be read. Restore them before backing up.");
    TagNameIssueError issue(TagNameIssue::invalidCharacters);
    EXPECT_EQ(issue.localizedDescription(),
              "A tag can contain only letters, digits, emoji and single spaces between words, no punctuation or special symbols.");
    choose("zh-Hant-TW");
    // This is the object created under English. It still knows its count of 1, now set into the
    // Traditional Chinese sentence.
    EXPECT_EQ(missing.localizedDescription(), "Vault 中有 1 個檔案遺失或無法讀取，請先復原這些檔案再備份。");
    EXPECT_EQ(VaultStore::StoreError::unsupportedSchema("v99-x").localizedDescription(),
              "這個 Vault 已由較新版本的 Tessaril 開啟過（資料庫遷移「v99-x」）。請更新 Tessaril 後再開啟。");
    EXPECT_EQ(issue.localizedDescription(), "標籤只能包含文字、數字、Emoji 與詞間的單一空格，不能包含標點或特殊符號。");
}
