// The code languages known by file extension: one table for the code preview's choice by file name and the
// Markdown highlighter's choice by a fence's info word. Header-only, so the Markdown model uses it without
// linking the extraction library.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tessaril::extraction {

// The language of a lower-cased extension (without its dot) or fence word, or nothing.
inline std::optional<std::string> codeLanguageOfExtension(const std::string& lowered) {
    static const std::map<std::string, std::string> table{
        {"py", "python"},     {"swift", "swift"},     {"c", "c"},          {"h", "c"},          {"cc", "cpp"},
        {"cpp", "cpp"},       {"cxx", "cpp"},         {"hpp", "cpp"},      {"hh", "cpp"},       {"cs", "csharp"},
        {"js", "javascript"}, {"jsx", "javascript"},  {"ts", "typescript"}, {"tsx", "typescript"}, {"java", "java"},
        {"php", "php"},       {"lua", "lua"},         {"rs", "rust"},      {"css", "css"},      {"scss", "scss"},
        {"sass", "scss"},     {"json", "json"},       {"yaml", "yaml"},    {"yml", "yaml"},     {"sh", "bash"},
        {"bash", "bash"},     {"zsh", "bash"},        {"htm", "html"},     {"html", "html"},    {"go", "go"},
        {"kt", "kotlin"},     {"kts", "kotlin"}};
    const auto found = table.find(lowered);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

}  // namespace tessaril::extraction
