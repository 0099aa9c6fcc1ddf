// The start-up upgrade of inbox month folders of the older form (inbox/2024/202405 -> inbox/2024/2024-05) and
// the rewrite of every stored path below them.

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "vault/files/ManagedPaths.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace fs = std::filesystem;

namespace {

// Asks about the entry itself and not about what a link points to, so a symbolic link to a folder
// is refused. A name that no longer exists gives false without throwing.
bool isRealFolder(const fs::path& url) {
    auto status = fs::symlink_status(url);  // throws when unreadable
    return fs::is_directory(status) && !fs::is_symlink(status);
}

// Decodes through UTF-16 but steps by code point, so a character outside the basic plane counts
// once, not as two units. The length checks below and the SQL prefix length both depend on this
// count.
std::u32string codePoints(const std::string& text) {
    auto unicode = icu::UnicodeString::fromUTF8(text);
    std::u32string result;
    for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) result += static_cast<char32_t>(unicode.char32At(i));
    return result;
}

// Accepts four code points that each carry a Unicode numeric value: "2024" passes, and so does a
// year in Arabic-Indic digits, while "202a" does not.
bool isYearName(const std::string& name) {
    auto points = codePoints(name);
    if (points.size() != 4) return false;
    for (auto c : points)
        if (u_getNumericValue(static_cast<UChar32>(c)) == U_NO_NUMERIC_VALUE) return false;
    return true;
}

// The month of a legacy month-folder name in the year folder, or 0.
int legacyMonth(const std::string& name, const std::string& year) {
    auto points = codePoints(name);
    // The caller has checked that the year is four code points long, so a six-point name starting
    // with it leaves exactly two points for the month. A folder already named "2024-05" has seven
    // and is passed over, so a repeated run leaves it alone.
    if (points.size() != 6 || name.rfind(year, 0) != 0) return 0;
    // The month reads as a decimal integer: ASCII digits, one leading sign allowed (unlike the year, whose
    // characters may be any numeric ones).
    const char32_t first = points[4], second = points[5];
    const auto ascii = [](char32_t c) { return c >= U'0' && c <= U'9'; };
    // In each accepted form the last character is an ASCII digit, so this one test serves all the
    // branches below.
    if (!ascii(second)) return 0;
    int value = 0;
    if (first == U'+') value = static_cast<int>(second - U'0');
    else if (first == U'-') value = -static_cast<int>(second - U'0');
    else if (ascii(first)) value = static_cast<int>(first - U'0') * 10 + static_cast<int>(second - U'0');
    else return 0;
    // Zero doubles as "not a month", so "202400", "202413" and the negative reading of "2024-5"
    // all end here as 0, while "202405" gives 5.
    return value >= 1 && value <= 12 ? value : 0;
}

// Steps back two code points from the end, so "202405" gives "05".
std::string lastTwoCharacters(const std::string& name) {
    auto unicode = icu::UnicodeString::fromUTF8(name);
    std::string result;
    unicode.tempSubString(unicode.moveIndex32(unicode.length(), -2)).toUTF8String(result);
    return result;
}

}  // namespace

int VaultStore::rewriteManagedPathPrefix() {
    return isolated([&](VaultStore& store) {
        struct Upgrade {
            fs::path oldURL, newURL;
            std::string oldPrefix, newPrefix;
        };
        // Every rename is planned before the first one is made: a name conflict found here throws
        // while disk and rows are still untouched, and no folder is renamed while its parent is
        // being listed.
        std::vector<Upgrade> upgrades;
        const fs::path inbox = store.filesURL() / "inbox";
        for (const auto& yearEntry : fs::directory_iterator(inbox)) {
            const std::string year = yearEntry.path().filename().string();
            if (!isYearName(year) || !isRealFolder(yearEntry.path())) continue;
            for (const auto& monthEntry : fs::directory_iterator(yearEntry.path())) {
                const std::string name = monthEntry.path().filename().string();
                if (!legacyMonth(name, year) || !isRealFolder(monthEntry.path())) continue;
                const std::string newName = year + "-" + lastTwoCharacters(name);
                const fs::path newURL = yearEntry.path() / newName;
                std::error_code error;
                // The link itself is examined, so even a dangling symbolic link at the new name
                // counts as taken.
                if (fs::exists(fs::symlink_status(newURL, error))) throw StoreError(StoreError::Case::fileNameAlreadyExists);
                // The closing slash keeps the prefix to paths below this folder.
                upgrades.push_back({monthEntry.path(), newURL, "inbox/" + year + "/" + name + "/",
                                    "inbox/" + year + "/" + newName + "/"});
            }
        }
        if (upgrades.empty()) return 0;
        // The folders are moved back when a later move or the rows' rewrite fails.
        const auto unsettled = store.holdReadsUntilSettled();
        // Counts the finished moves: the entries before this index stand at their new place, the
        // rest at their old one.
        size_t moved = 0;
        // Undoes the moves last to first. The count drops before each attempt, so a move that
        // fails is passed over instead of being tried forever, and its error does not hide the one
        // that started the undoing.
        auto moveBack = [&] {
            while (moved > 0) {
                --moved;
                try {
                    store.fileManager().moveItem(upgrades[moved].newURL, upgrades[moved].oldURL);
                } catch (...) {
                }
            }
        };
        try {
            for (; moved < upgrades.size();) {
                store.fileManager().moveItem(upgrades[moved].oldURL, upgrades[moved].newURL);
                // Raised only after the move has succeeded, so a move that threw is not undone.
                ++moved;
            }
            const std::int64_t now = nowMilliseconds(store.clock());
            // One write covers all the folders, so their rows change together or not at all.
            store.database().write([&](sqlite::Connection& c) {
                for (const auto& upgrade : upgrades) {
                    // substr() counts characters, so the prefix's length is its character count (a year of
                    // non-ASCII numerals takes more bytes than characters).
                    const auto n = static_cast<std::int64_t>(codePoints(upgrade.oldPrefix).size());
                    auto items = c.fetchAll(
                        "SELECT id, managed_path FROM items WHERE substr(managed_path, 1, ?) = ?",
                        [](const sqlite::Row& row) { return std::pair{row.get<std::string>(0), row.get<std::string>(1)}; },
                        n, upgrade.oldPrefix);
                    for (const auto& [id, path] : items) {
                        // Here the prefix is cut by its length in bytes, unlike the character
                        // count given to SQL. "inbox/2024/202405/a.md" becomes
                        // "inbox/2024/2024-05/a.md".
                        const std::string newPath = upgrade.newPrefix + path.substr(upgrade.oldPrefix.size());
                        // The key is derived from the path, so both must change in the same
                        // statement.
                        c.execute("UPDATE items SET managed_path = ?, path_key = ?, updated_at = ? WHERE id = ?", newPath,
                                  pathKey(newPath), now, id);
                    }
                    struct Entry {
                        std::string id, original;
                        std::optional<std::string> restore;
                    };
                    auto entries = c.fetchAll(
                        "SELECT id, original_path, restore_path FROM trash_entries WHERE substr(original_path, 1, ?1) = ?2"
                        " OR substr(restore_path, 1, ?1) = ?2",
                        [](const sqlite::Row& row) {
                            return Entry{row.get<std::string>(0), row.get<std::string>(1),
                                         row.get<std::optional<std::string>>(2)};
                        },
                        n, upgrade.oldPrefix);
                    // An entry is selected when either of its paths lies below the folder, so the
                    // other may lie elsewhere and must come back unchanged.
                    auto rewrite = [&](const std::string& path) {
                        return path.rfind(upgrade.oldPrefix, 0) == 0 ? upgrade.newPrefix + path.substr(upgrade.oldPrefix.size())
                                                                      : path;
                    };
                    for (const auto& entry : entries) {
                        // A null restore path stays null.
                        std::optional<std::string> restore;
                        if (entry.restore) restore = rewrite(*entry.restore);
                        c.execute("UPDATE trash_entries SET original_path = ?, restore_path = ? WHERE id = ?",
                                  rewrite(entry.original), restore, entry.id);
                    }
                }
            });
        } catch (...) {
            // Reached from a failed move as well as from a failed write, so that the folders
            // return to the names the rows still hold.
            moveBack();
            throw;
        }
        // The number of folders renamed, not of rows rewritten.
        return static_cast<int>(upgrades.size());
    });
}

}  // namespace tessaril
