#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// Names of the files and folders the app creates in the vault's tree. Names are compared the way a
// case- and normalisation-insensitive volume would: both sides in canonical composition (NFC) and
// lower-cased (locale-independent). Stateless; safe on any thread.
namespace tessaril::ManagedFileNaming {

// The name comparison form: NFC, then the default Unicode lower-casing.
std::string comparisonForm(std::string_view name);

// Removes control characters (Cc, Cf) and "/", "\", ":", trims white space and line breaks, removes
// leading "."; the fallback when nothing is left; then keeps whole characters while the UTF-8 length
// stays within `maxUTF8Bytes` (the fallback again when not even one fits). Never fails.
std::string sanitizedComponent(std::string_view text, std::string_view fallback, std::size_t maxUTF8Bytes);

// The folder's entry whose name equals `name` in comparison form (with the entry's own spelling), or
// nothing. Throws std::filesystem::filesystem_error when the folder cannot be listed.
std::optional<std::filesystem::path> existingEntry(std::string_view name, const std::filesystem::path& folder);

// Whether the folder holds an entry whose name equals `name` in comparison form but is spelt otherwise (a
// second entry of the same name on a case-sensitive volume). Throws std::filesystem::filesystem_error when
// the folder cannot be listed.
bool hasOtherEntryOfSameName(std::string_view name, const std::filesystem::path& folder);

// The first free name in the folder built from the sanitised wanted name: "Name.ext", "Name (1).ext",
// "Name (2).ext", ... A name is taken by a folder entry or by the last component of a reserved path.
// An unreadable folder counts as empty. Never fails.
std::filesystem::path availableURL(std::string_view name, const std::filesystem::path& folder, bool isDirectory,
                                   const std::set<std::string>& reserving = {});
// The same with the numbering "Name 1.ext", "Name 2.ext", ... (for duplicates).
std::filesystem::path availableCopyURL(std::string_view name, const std::filesystem::path& folder, bool isDirectory,
                                       const std::set<std::string>& reserving = {});

// The path extension of a name's last component as the file browser sees it: the text after the last
// "." when that "." is neither the first nor the last character; "" otherwise.
std::string pathExtension(std::string_view name);

}  // namespace tessaril::ManagedFileNaming

namespace tessaril {

// The names the vault store's operations use for the same four functions.
inline std::string sanitizedFileName(std::string_view name, std::string_view fallback, std::size_t byteLimit) {
    return ManagedFileNaming::sanitizedComponent(name, fallback, byteLimit);
}
inline std::filesystem::path uniqueDestinationURL(std::string_view name, const std::filesystem::path& folder,
                                                  bool isDirectory, const std::set<std::string>& reserved = {}) {
    return ManagedFileNaming::availableURL(name, folder, isDirectory, reserved);
}
inline std::filesystem::path uniqueCopyDestinationURL(std::string_view name, const std::filesystem::path& folder,
                                                      bool isDirectory, const std::set<std::string>& reserved = {}) {
    return ManagedFileNaming::availableCopyURL(name, folder, isDirectory, reserved);
}
inline std::optional<std::filesystem::path> existingEntryURL(std::string_view name,
                                                             const std::filesystem::path& folder) {
    return ManagedFileNaming::existingEntry(name, folder);
}

}  // namespace tessaril
