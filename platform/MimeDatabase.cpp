#include "platform/MimeDatabase.hpp"

#include <fnmatch.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "platform/Paths.hpp"

namespace tessaril::platform {

namespace {

std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = line.find(separator, start);
        parts.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// The two-word lines ("name other") of a file, comments and malformed lines left out.
std::vector<std::pair<std::string, std::string>> pairs(const std::filesystem::path& file) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto space = line.find(' ');
        if (line.empty() || line.front() == '#' || space == 0 || space == std::string::npos || space + 1 == line.size())
            continue;
        lines.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    return lines;
}

}  // namespace

MimeDatabase::MimeDatabase(const std::vector<std::filesystem::path>& folders) {
    std::set<std::string> replaced;  // types whose patterns a folder before this one replaced
    std::set<std::pair<std::string, std::string>> links;
    for (const auto& folder : folders) {
        std::set<std::string> replacedHere;
        std::ifstream in(folder / "globs2");
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line.front() == '#') continue;
            const auto fields = split(line, ':');
            if (fields.size() < 3 || fields[1].empty() || fields[2].empty()) continue;
            if (fields[2] == "__NOGLOBS__") {
                replacedHere.insert(fields[1]);
                continue;
            }
            if (replaced.count(fields[1])) continue;
            Glob glob;
            glob.weight = std::atoi(fields[0].c_str());
            glob.type = fields[1];
            glob.pattern = fields[2];
            if (fields.size() > 3)
                for (const auto& flag : split(fields[3], ','))
                    if (flag == "cs") glob.caseSensitive = true;
            if (!glob.caseSensitive) glob.pattern = lowered(glob.pattern);
            globs_.push_back(std::move(glob));
        }
        replaced.insert(replacedHere.begin(), replacedHere.end());
        for (auto& [alias, type] : pairs(folder / "aliases")) aliases_.emplace(std::move(alias), std::move(type));
        for (auto& link : pairs(folder / "subclasses"))
            if (links.insert(link).second) parents_.emplace(link.first, link.second);
    }
}

const MimeDatabase& MimeDatabase::system() {
    static const MimeDatabase database([] {
        std::vector<std::filesystem::path> folders{dataHome() / "mime"};
        const char* dirs = std::getenv("XDG_DATA_DIRS");
        for (const auto& folder : split(dirs && *dirs ? dirs : "/usr/local/share:/usr/share", ':'))
            if (!folder.empty()) folders.push_back(std::filesystem::path(folder) / "mime");
        return folders;
    }());
    return database;
}

std::string MimeDatabase::canonical(const std::string& type) const {
    const auto it = aliases_.find(type);
    return it == aliases_.end() ? type : it->second;
}

std::optional<std::string> MimeDatabase::typeForFileName(const std::string& fileName) const {
    if (fileName.empty()) return std::nullopt;
    const std::string folded = lowered(fileName);
    const Glob* best = nullptr;
    for (const auto& glob : globs_) {
        const std::string& name = glob.caseSensitive ? fileName : folded;
        if (::fnmatch(glob.pattern.c_str(), name.c_str(), 0) != 0) continue;
        if (!best || glob.weight > best->weight ||
            (glob.weight == best->weight && glob.pattern.size() > best->pattern.size()) ||
            (glob.weight == best->weight && glob.pattern.size() == best->pattern.size() &&
             glob.caseSensitive && !best->caseSensitive))
            best = &glob;
    }
    if (!best) return std::nullopt;
    return canonical(best->type);
}

std::vector<std::string> MimeDatabase::lineage(const std::string& type) const {
    std::vector<std::string> lineage{canonical(type)};
    std::set<std::string> seen{lineage.front()};
    for (std::size_t i = 0; i < lineage.size(); ++i) {
        const auto [first, last] = parents_.equal_range(lineage[i]);
        for (auto it = first; it != last; ++it) {
            auto parent = canonical(it->second);
            if (seen.insert(parent).second) lineage.push_back(std::move(parent));
        }
    }
    return lineage;
}

}  // namespace tessaril::platform
