/*
 * Turns the store's error values into sentences for the user. A small helper passes a key and the
 * current language code to the lookup, and switch statements choose the key from the stored case.
 * Two store errors also carry a value, set by their factory functions and put into the message
 * when it is built.
 */
#include "vault/StoreErrors.hpp"

#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

std::string localized(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

}  // namespace

std::string localizedDescription(TagNameIssue issue) {
    switch (issue) {
        case TagNameIssue::empty: return localized("请输入标签名称。");
        case TagNameIssue::tooLong: return localized("标签最多 32 个字符。");
        case TagNameIssue::invalidCharacters:
            return localized("标签只能包含文字、数字、Emoji 和词间单个空格，不能包含标点或特殊符号。");
        case TagNameIssue::duplicate: return localized("标签已存在，请从列表中选择。");
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; it keeps the
    // function from ending without a return.
    return localized("请输入标签名称。");
}

std::string GraphCollectionError::localizedDescription() const { return localized("请输入分组名称"); }

// The identifier is kept in the error because the text is formatted later, when
// localizedDescription is called.
VaultStore::StoreError VaultStore::StoreError::unsupportedSchema(std::string identifier) {
    StoreError error(Case::unsupportedSchema);
    error.identifier_ = std::move(identifier);
    return error;
}

VaultStore::StoreError VaultStore::StoreError::localBackupSourceMissing(std::int64_t count) {
    StoreError error(Case::localBackupSourceMissing);
    error.count_ = count;
    return error;
}

std::string VaultStore::StoreError::localizedDescription() const {
    // The switch has no default label, so a compiler that checks enum switches can point out a
    // case added without a message. The first two cases use L10n::format because their text
    // includes a stored value.
    switch (case_) {
        case Case::unsupportedSchema: return L10n::format("vault.unsupportedSchema", {identifier_});
        case Case::localBackupSourceMissing: return L10n::format("vault.unreadableLocalFiles", {std::to_string(count_)});
        case Case::itemNotFound: return localized("找不到对应的文件记录。");
        case Case::itemIsNotNote: return localized("这个文件不是可编辑的 Markdown Note。");
        case Case::invalidManagedPath: return localized("文件路径无效，已阻止访问 Vault 目录之外的位置。");
        case Case::invalidFileName: return localized("文件名不能为空，也不能包含斜杠。");
        case Case::fileNameAlreadyExists: return localized("同一目录中已经存在同名文件。");
        case Case::externalModificationConflict:
            return localized(
                "该 Markdown 已被其他应用修改。为避免覆盖外部改动，本次保存已停止；请重新打开文件后合并内容。");
        case Case::invalidBrowserPage: return localized("列表页码或每页数量无效。");
        case Case::invalidManualOrder: return localized("无法调整顺序，请重新打开当前目录后重试。");
        case Case::tagNotFound: return localized("所选标签已不存在，请重新打开标签窗口。");
        case Case::tagInUse: return localized("这个标签仍被文件使用，只有使用次数为零的标签才能删除。");
        case Case::invalidManualLinkSelection:
            return localized("请至少选择两个尚未移到回收站的文件，且不要包含文件夹。");
    }
    return localized("找不到对应的文件记录。");
}

std::string VaultStore::ProcessingRetryError::localizedDescription() const {
    return localized("模型尚未安全结束；请等待或重启 Tessaril 后重试。");
}

}  // namespace tessaril
