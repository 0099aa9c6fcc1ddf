#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

// The orders of the share pages' two pickers (the root picker and the creation dialog's content browser).
// Pure functions over the entries of one folder; the pages sort with them in stable sorts.
namespace tessaril::sharing {

struct ShareRootPickerEntry {
    std::string path;
    bool isFolder = false;
};

struct ShareContentChoice {
    std::string path;
    bool isDirectory = false;
    std::optional<std::string> itemID;
    std::int64_t sizeBytes = 0;
};

// Folders first, then the localized standard order of the whole paths.
bool entryPrecedes(const ShareRootPickerEntry& a, const ShareRootPickerEntry& b);
// Paths in `prioritized` first, then folders, then the localized standard order of the last components.
bool choicePrecedes(const ShareContentChoice& a, const ShareContentChoice& b, const std::set<std::string>& prioritized);
// Case and width ignored, digit runs by value, the system's collation locale (not the interface language);
// different texts never compare equal.
int localizedStandardCompare(const std::string& a, const std::string& b);

}  // namespace tessaril::sharing
