/*
 * Builds names that are free in a folder and finds entries by name, comparing both sides in one
 * folded form. Both ways of choosing a name run through the same routine, which cleans the wanted
 * name, collects the taken ones and counts upward until one is free. The folder is listed anew on
 * each call and nothing is created, so a result is free only as of that listing. A caller that
 * picks several names before creating the files has to pass the earlier ones as reserved.
 */
#include "vault/files/ManagedFileNaming.hpp"

#include <dirent.h>

#include <memory>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "vault/UnicodeText.hpp"

namespace tessaril::ManagedFileNaming {
namespace {

namespace fs = std::filesystem;

// Line breaks are control characters, so "a", a line break and "b" become "ab" without a space.
// Format characters include the zero-width joiner, so a joined emoji falls apart into its parts.
bool isRemoved(UChar32 c) {
    if (c == '/' || c == '\\' || c == ':') return true;
    auto type = u_charType(c);
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// The names in one folder (hidden ones included); throws when the folder cannot be listed.
std::vector<std::string> entryNames(const fs::path& folder) {
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) {
        throw fs::filesystem_error("cannot list the folder", folder, std::error_code(errno, std::generic_category()));
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(directory)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Copied at once, because the next readdir may overwrite the entry that the view points
        // into.
        names.emplace_back(name);
    }
    ::closedir(directory);
    return names;
}

fs::path pick(std::string_view wanted, const fs::path& folder, bool isDirectory, const std::set<std::string>& reserving,
              bool copyStyle) {
    std::string base;
    std::string extension;
    if (isDirectory) {
        // A folder has no extension to split off, so the number goes at the very end: "v1.2"
        // becomes "v1.2 (1)".
        base = sanitizedComponent(wanted, "Untitled", 230);
    } else {
        std::string_view last = wanted;
        if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
        std::string rawExtension = pathExtension(last);
        // Cleaned with an empty fallback, so an extension that consists of removed characters
        // counts as none: "Report.:" becomes "Report.". Base, dot and extension together take at
        // most 210 + 1 + 24 = 235 bytes before a number is added.
        extension = sanitizedComponent(rawExtension, "", 24);
        if (extension.empty()) {
            base = sanitizedComponent(wanted, "Untitled", 210);
        } else {
            // The extra 1 drops the dot: "plan.md" has 7 bytes, its extension 2, which leaves the
            // first 4, "plan".
            base = sanitizedComponent(last.substr(0, last.size() - rawExtension.size() - 1), "Untitled", 210);
        }
    }
    std::unordered_set<std::string> taken;
    try {
        for (const auto& name : entryNames(folder)) taken.insert(comparisonForm(name));
    } catch (const fs::filesystem_error&) {
        // An unreadable folder counts as empty.
    }
    for (const auto& path : reserving) taken.insert(comparisonForm(fs::path(path).filename().string()));
    // Ends because the taken names are finite and each number gives a new candidate. With
    // "Plan.md" and "plan (1).md" present, "plan.md" becomes "plan (2).md", or "plan 1.md" in the
    // copy style.
    for (unsigned long long n = 0;; ++n) {
        std::string candidate = base;
        if (n >= 1) candidate += copyStyle ? " " + std::to_string(n) : " (" + std::to_string(n) + ")";
        if (!extension.empty()) candidate += "." + extension;
        if (!taken.count(comparisonForm(candidate))) return folder / candidate;
    }
}

}  // namespace

std::string comparisonForm(std::string_view name) { return unicode_text::composedLowercased(name); }

std::string pathExtension(std::string_view name) {
    auto dot = name.rfind('.');
    // "a.tar.gz" gives "gz", while ".profile" and "name." give nothing.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
    return std::string(name.substr(dot + 1));
}

std::string sanitizedComponent(std::string_view text, std::string_view fallback, std::size_t maxUTF8Bytes) {
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString kept;
    for (int32_t i = 0; i < source.length();) {
        // Steps by code point, so a character stored as a surrogate pair is judged and kept as a
        // whole.
        UChar32 c = source.char32At(i);
        if (!isRemoved(c)) kept.append(c);
        i = source.moveIndex32(i, 1);
    }
    std::string cleaned;
    kept.toUTF8String(cleaned);
    cleaned = unicode_text::trimmedWhitespaceAndNewlines(cleaned);
    std::size_t dots = 0;
    while (dots < cleaned.size() && cleaned[dots] == '.') ++dots;
    // Leading dots go after the removal and trimming above, so a dot behind a blank or an
    // invisible character is caught too and the name cannot turn into a hidden one.
    cleaned.erase(0, dots);
    if (cleaned.empty()) cleaned = std::string(fallback);
    if (cleaned.size() <= maxUTF8Bytes) return cleaned;

    icu::UnicodeString value = icu::UnicodeString::fromUTF8(cleaned);
    UErrorCode status = U_ZERO_ERROR;
    // Cuts between user-visible characters, so a combining accent is not separated from its
    // letter.
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::string result;
    if (U_FAILURE(status)) return std::string(fallback);
    characters->setText(value);
    int32_t start = characters->first();
    for (int32_t end = characters->next(); end != icu::BreakIterator::DONE; start = end, end = characters->next()) {
        std::string piece;
        icu::UnicodeString(value, start, end - start).toUTF8String(piece);
        // Stops at the first character that does not fit instead of trying later, shorter ones.
        // With a limit of 4 bytes, "aéé" (1 + 2 + 2) is cut to "aé", 3 bytes long.
        if (result.size() + piece.size() > maxUTF8Bytes) break;
        result += piece;
    }
    return result.empty() ? std::string(fallback) : result;
}

std::optional<fs::path> existingEntry(std::string_view name, const fs::path& folder) {
    const std::string wanted = comparisonForm(name);
    for (const auto& entry : entryNames(folder)) {
        // When several entries match, the first in listing order wins, and that order is not
        // sorted.
        if (comparisonForm(entry) == wanted) return folder / entry;
    }
    return std::nullopt;
}

bool hasOtherEntryOfSameName(std::string_view name, const fs::path& folder) {
    const std::string wanted = comparisonForm(name);
    for (const auto& entry : entryNames(folder)) {
        // The entry spelt exactly like the name is passed over: for "Note.md", a folder with just
        // "Note.md" gives false, and one that also holds "note.md" gives true.
        if (entry != name && comparisonForm(entry) == wanted) return true;
    }
    return false;
}

fs::path availableURL(std::string_view name, const fs::path& folder, bool isDirectory,
                      const std::set<std::string>& reserving) {
    return pick(name, folder, isDirectory, reserving, false);
}

fs::path availableCopyURL(std::string_view name, const fs::path& folder, bool isDirectory,
                          const std::set<std::string>& reserving) {
    return pick(name, folder, isDirectory, reserving, true);
}

}  // namespace tessaril::ManagedFileNaming
