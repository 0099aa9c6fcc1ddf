#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The desktop's shared MIME database: the freedesktop.org shared-mime-info files "globs2", "aliases" and
// "subclasses" of a list of "mime" folders. The folder listed first wins: its "__NOGLOBS__" entries drop a
// type's file-name patterns from the folders after it. A machine without the database knows no types.
namespace tessaril::platform {

class MimeDatabase {
public:
    // Reads the folders now, the first listed first; a folder or file that cannot be read adds nothing.
    explicit MimeDatabase(const std::vector<std::filesystem::path>& folders);
    // The database of $XDG_DATA_HOME/mime and each $XDG_DATA_DIRS/mime (default /usr/local/share and
    // /usr/share), read once per process. Thread-safe.
    static const MimeDatabase& system();

    // The type a file has by its name alone: the matching pattern of the highest weight, then the longest,
    // then the first listed; patterns match in any letter case unless marked case-sensitive. The type comes
    // back under its canonical name; nothing when no pattern matches.
    std::optional<std::string> typeForFileName(const std::string& fileName) const;
    // The type (an alias resolved to its canonical name) followed by every type it inherits, nearest first.
    std::vector<std::string> lineage(const std::string& type) const;

private:
    struct Glob {
        int weight = 50;
        std::string type;
        std::string pattern;
        bool caseSensitive = false;
    };
    std::string canonical(const std::string& type) const;

    std::vector<Glob> globs_;  // folders first to last, each in its file order
    std::map<std::string, std::string> aliases_;
    std::multimap<std::string, std::string> parents_;
};

}  // namespace tessaril::platform
