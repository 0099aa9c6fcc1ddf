// Index store: the item card, the text per content language from which item-level vectors are made.

#include <algorithm>
#include <set>

#include "vault/model/VisualDescriptionSource.hpp"
#include "vault/index/IndexSupport.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

// Nothing left once white space and line breaks (of every script: an ideographic space, a no-break space)
// are trimmed.
bool blankText(std::string_view text) { return unicode_text::trimmedWhitespaceAndNewlines(text).empty(); }

// Searching from the right removes just the final suffix: "a.tar.gz" becomes "a.tar". A dot at
// index 0 does not count as a separator, so ".env" stays whole, and so does a name without a dot.
std::string withoutLastExtension(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

// Gives one source per content language, or an empty list when the item is trashed, absent or no
// longer at this version. For an item that is found the list is never empty, because the language
// set falls back to "und" below.
std::vector<ItemEmbeddingSource> VaultStore::fetchItemCardInput(const std::string& itemID, std::int64_t contentVersion) {
    return isolated([&](VaultStore& store) {
        return store.database().read([&](sqlite::Connection& connection) -> std::vector<ItemEmbeddingSource> {
            auto itemRow = connection.prepare(
                "SELECT name, file_extension, meaning, managed_path FROM items WHERE id = ? AND content_version = ?"
                " AND trashed_at IS NULL");
            itemRow.bindAll(itemID, contentVersion);
            if (!itemRow.step()) return {};
            const std::string name = itemRow.row().get<std::string>(0);
            const std::string extension = itemRow.row().get<std::string>(1);
            const std::string meaning = itemRow.row().get<std::optional<std::string>>(2).value_or("");
            const std::string managedPath = itemRow.row().get<std::string>(3);
            // The four values already sit in strings of their own, so the statement can be
            // released before the next queries run on the same connection.
            itemRow.reset();
            const bool visual = VisualDescriptionSource::mediaKind(extension).has_value();
            // Taken from the file as it is on disk now, to be compared with the fingerprint stored
            // beside each visual description. Other kinds of item never read it.
            const std::optional<std::string> signature =
                visual ? VisualDescriptionSource::currentFileSignature(store.filesURL() / managedPath) : std::nullopt;

            const auto tagNames = connection.fetchColumn<std::string>(
                "SELECT t.name FROM item_tags it JOIN tags t ON t.id = it.tag_id WHERE it.item_id = ? ORDER BY t.id",
                itemID);
            struct Property {
                std::string language;
                std::string key;
                std::string text;
            };
            std::vector<Property> kept;
            // The order by creation time, then language and key, fixes the order of the lines in a
            // card and of the fingerprint text, so unchanged rows give the same result on each
            // read.
            auto rows = connection.prepare(
                "SELECT language_code, property_key, value_text, source_fingerprint, generation_id, model_revision,"
                " prompt_version FROM item_localized_properties WHERE item_id = ? AND content_version = ?"
                " AND property_key IN ('automatic_summary', 'visual_description')"
                " ORDER BY created_at, language_code, property_key");
            rows.bindAll(itemID, contentVersion);
            while (rows.step()) {
                const auto row = rows.row();
                Property property{row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2)};
                // A blank property must go before the languages are collected, or it would produce
                // a card for a language that has no content.
                if (blankText(property.text)) continue;
                const auto fingerprint = row.get<std::optional<std::string>>(3);
                const auto generation = row.get<std::optional<std::string>>(4);
                const auto revision = row.get<std::optional<std::string>>(5);
                const auto prompt = row.get<std::optional<std::string>>(6);
                // A summary counts for non-visual items only, and only when generation, revision
                // and prompt all match. An empty optional is unequal to any string, so a NULL in
                // one of these columns rejects the row too.
                if (property.key == "automatic_summary") {
                    if (visual || generation != "qwen3-1.7b-4bit-v2" ||
                        revision != "3b1b1768f8f8cf8351c712464f906e86c2b8269e" || prompt != "summary-v2")
                        continue;
                } else {
                    // The expected prompt depends on the language of the row, so each description
                    // is checked against the profile of its own language.
                    if (revision != std::string(visualDescriptionModelRevision) ||
                        prompt != VisualDescriptionSource::profileID(property.language))
                        continue;
                    // A description of a visual item is dropped once the file's signature differs
                    // from the stored one. For other items no file is compared.
                    if (visual && fingerprint != signature) continue;
                }
                kept.push_back(std::move(property));
            }
            std::set<std::string> languages;
            for (const auto& property : kept) languages.insert(property.language);
            if (languages.empty()) languages.insert("und");
            // The set sorts tags by name and merges equal names, so the order of the tag ids has
            // no influence: "b", "a", "b" gives "a、b".
            const std::set<std::string> distinctTags(tagNames.begin(), tagNames.end());
            std::string tagLine;
            for (const auto& tag : distinctTags) tagLine += (tagLine.empty() ? "" : "、") + tag;

            std::vector<ItemEmbeddingSource> sources;
            for (const auto& language : languages) {
                std::vector<std::string> lines;
                // Cards of visual items carry bare text without labels, and leave out the file
                // name unless nothing else is there.
                if (!visual) lines.push_back("文件名：" + withoutLastExtension(name));
                if (!blankText(meaning)) lines.push_back(visual ? meaning : "我的定义：" + meaning);
                if (!tagLine.empty()) lines.push_back(visual ? tagLine : "标签：" + tagLine);
                // Covers only the generated properties of this language, as "key:text" lines. A
                // new name, meaning or tag changes the card text but not this hash.
                std::string fingerprintText;
                bool first = true;
                for (const auto& property : kept) {
                    if (property.language != language) continue;
                    if (property.key == "visual_description")
                        lines.push_back(visual ? property.text : "视觉描述：" + property.text);
                    else
                        lines.push_back("自动摘要：" + property.text);
                    fingerprintText += (first ? "" : "\n") + property.key + ":" + property.text;
                    first = false;
                }
                // Reached only by a visual item with no meaning, tags or usable description; its
                // name then keeps the card from having no lines.
                if (lines.empty()) lines.push_back("文件名：" + withoutLastExtension(name));
                std::string text;
                for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
                sources.push_back({language, text, index_support::sha256Hex(fingerprintText)});
            }
            return sources;
        });
    });
}

}  // namespace tessaril
