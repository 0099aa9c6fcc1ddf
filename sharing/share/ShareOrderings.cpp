#include "sharing/share/ShareOrderings.hpp"

#include "vault/UnicodeText.hpp"

namespace tessaril::sharing {

int localizedStandardCompare(const std::string& a, const std::string& b) {
    int result = unicode_text::systemLocalizedStandardCompare(a, b);
    if (result != 0 || a == b) return result;
    return a < b ? -1 : 1;
}

bool entryPrecedes(const ShareRootPickerEntry& a, const ShareRootPickerEntry& b) {
    if (a.isFolder != b.isFolder) return a.isFolder;
    return localizedStandardCompare(a.path, b.path) < 0;
}

bool choicePrecedes(const ShareContentChoice& a, const ShareContentChoice& b, const std::set<std::string>& prioritized) {
    const bool aFirst = prioritized.count(a.path) > 0, bFirst = prioritized.count(b.path) > 0;
    if (aFirst != bFirst) return aFirst;
    if (a.isDirectory != b.isDirectory) return a.isDirectory;
    auto last = [](const std::string& path) { return path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1); };
    return localizedStandardCompare(last(a.path), last(b.path)) < 0;
}

}  // namespace tessaril::sharing
