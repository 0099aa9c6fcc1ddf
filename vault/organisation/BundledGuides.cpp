// Organisation store: the built-in user guides, installed once into a new vault and found again on request.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>

#include "vault/organisation/SpeechVoiceChecks.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

// The store's own import: the guide file is copied into "inbox" (a source already there is skipped) and
// recorded by the import's reconciliation.
std::string importIntoInbox(VaultStore& store, const std::filesystem::path& source) {
    const auto result = store.importFiles({source}, "inbox", true);
    if (!result.failures.empty() || result.importedPaths.empty())
        throw BundledGuideError(BundledGuideError::Case::importFailed);
    return result.importedPaths.front();
}

std::string_view guideWord(BundledUserGuide guide) { return guide == BundledUserGuide::relay ? "relay" : "documents"; }

std::optional<std::vector<std::uint8_t>> readWhole(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) return std::nullopt;
    return bytes;
}

// The file of a managed path, only when it stays inside the files folder.
std::optional<std::filesystem::path> containedFile(const std::filesystem::path& filesURL, const std::string& managedPath) {
    const auto base = filesURL.lexically_normal();
    const auto candidate = (base / managedPath).lexically_normal();
    const std::string prefix = base.string() + (base.string().ends_with("/") ? "" : "/");
    if (candidate.string().rfind(prefix, 0) != 0) return std::nullopt;
    return candidate;
}

void recordGuide(VaultStore& store, const std::string& key, const std::string& itemID) {
    store.database().write([&](sqlite::Connection& c) {
        c.execute("INSERT INTO bundled_user_guides (guide_key, item_id) VALUES (?, ?)"
                  " ON CONFLICT(guide_key) DO UPDATE SET item_id = excluded.item_id",
                  key, itemID);
    });
}

}  // namespace

std::string BundledGuideError::localizedDescription() const {
    return L10n::localizedString(case_ == Case::unavailable ? "guide.error.unavailable" : "guide.error.import",
                                 L10n::currentLanguageCode());
}

std::string bundledGuideLanguageVariant(std::string_view languageCode) {
    std::string code(languageCode);
    std::replace(code.begin(), code.end(), '_', '-');
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* prefix : {"zh-hant", "zh-tw", "zh-hk", "zh-mo"})
        if (code.rfind(prefix, 0) == 0) return "zh-Hant";
    if (code.rfind("zh", 0) == 0) return "zh-Hans";
    return "en";
}

std::string bundledGuideKey(BundledUserGuide guide, std::string_view languageCode) {
    return std::string(guideWord(guide)) + "." + bundledGuideLanguageVariant(languageCode);
}

std::string bundledGuideFileName(std::string_view languageCode, BundledUserGuide guide) {
    const std::string key = "guide." + std::string(guideWord(guide)) + ".filename";
    return L10n::localizedString(key, bundledGuideLanguageVariant(languageCode));
}

std::filesystem::path bundledGuideURL(std::string_view languageCode, const std::filesystem::path& resourcesDirectory,
                                      BundledUserGuide guide) {
    const std::string name = bundledGuideFileName(languageCode, guide);
    const auto url = resourcesDirectory / "Guides" / name;
    if (name.find('/') != std::string::npos || !std::filesystem::is_regular_file(url))
        throw BundledGuideError(BundledGuideError::Case::unavailable);
    return url;
}

void VaultStore::installBundledGuidesIfNeeded(const std::filesystem::path& resourcesDirectory) {
    isolated([&](VaultStore& store) {
        const auto language = store.database().read([](sqlite::Connection& c) -> std::optional<std::string> {
            auto statement = c.prepare("SELECT language FROM bundled_guide_setup WHERE id = 1 AND completed = 0");
            if (!statement.step()) return std::nullopt;
            return statement.row().get<std::optional<std::string>>(0);
        });
        if (!language) return;
        store.installBundledGuide(BundledUserGuide::relay, *language, resourcesDirectory);
        store.installBundledGuide(BundledUserGuide::documents, *language, resourcesDirectory);
        store.database().write(
            [](sqlite::Connection& c) { c.execute("UPDATE bundled_guide_setup SET completed = 1 WHERE id = 1"); });
    });
}

VaultItem VaultStore::installBundledGuide(BundledUserGuide guide, const std::string& languageCode,
                                          const std::filesystem::path& resourcesDirectory) {
    return isolated([&](VaultStore& store) -> VaultItem {
        const std::string key = bundledGuideKey(guide, languageCode);
        // 1. The recorded item, while it is live and its file is there.
        const auto recorded = store.database().read([&](sqlite::Connection& c) {
            auto statement = c.prepare("SELECT item_id FROM bundled_user_guides WHERE guide_key = ?");
            statement.bindAll(key);
            std::optional<VaultItem> item;
            if (statement.step()) {
                if (auto id = statement.row().get<std::optional<std::string>>(0)) item = fetchItemRow(*id, c);
            }
            return item;
        });
        if (recorded) {
            const auto file = containedFile(store.filesURL(), recorded->managedPath);
            // The file itself, not what a symbolic link in its place points at.
            std::error_code error;
            if (file && std::filesystem::is_regular_file(std::filesystem::symlink_status(*file, error))) return *recorded;
        }
        // 2. The shipped file and its digest.
        const auto source = bundledGuideURL(languageCode, resourcesDirectory, guide);
        // A copy the user put into the vault by hand, or one whose record was lost, becomes known first.
        store.reconcileWithFileSystem();
        errno = 0;
        const auto bytes = readWhole(source);
        // The file is there (checked above) but cannot be read: that is a file error, not a missing guide.
        if (!bytes)
            throw std::filesystem::filesystem_error("cannot read the guide file", source,
                                                    std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
        const std::string digest = speechvoice::sha256Hex(*bytes);
        const std::string fileName = source.filename().string();
        // 3. An identical copy already in the vault (newest first), recognised by name, size and content.
        const auto candidates = store.database().read([&](sqlite::Connection& c) {
            return c.fetchAll("SELECT " + std::string(kVaultItemColumns) +
                                  " FROM items WHERE trashed_at IS NULL AND name = ? AND size_bytes = ?"
                                  " ORDER BY file_modified_at DESC, imported_at DESC",
                              VaultItem::fromRow, fileName, static_cast<std::int64_t>(bytes->size()));
        });
        for (const auto& candidate : candidates) {
            const auto file = containedFile(store.filesURL(), candidate.managedPath);
            if (!file) continue;
            const auto existing = readWhole(*file);
            if (!existing || speechvoice::sha256Hex(*existing) != digest) continue;
            recordGuide(store, key, candidate.id);
            return candidate;
        }
        // 4. Import.
        // A reported failure or an empty result is a failed import; file and database errors pass on as they are.
        const std::string managedPath = importIntoInbox(store, source);
        const auto id = store.database().read([&](sqlite::Connection& c) {
            return c.fetchOne<std::string>("SELECT id FROM items WHERE managed_path = ? AND trashed_at IS NULL", managedPath);
        });
        if (!id) throw BundledGuideError(BundledGuideError::Case::importFailed);
        recordGuide(store, key, *id);
        return store.fetchItem(*id);
    });
}

}  // namespace tessaril
