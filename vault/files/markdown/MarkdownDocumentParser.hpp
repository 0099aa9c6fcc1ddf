#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaril {

// The parsed-document fields a Markdown note yields (the vault stores them as its parsed document).
struct MarkdownParsedFields {
    std::string id;  // a new lower-case UUID
    std::string itemID;
    std::int64_t contentVersion = 0;
    std::string parserKind;     // "markdown_native"
    std::string parserVersion;  // "1.0.0"
    std::string plainText;
    std::string languageCode;
    std::int64_t characterCount = 0;  // grapheme clusters of the plain text
    double qualityScore = 0;
    std::optional<std::string> structuredJSON;  // {"headings":[{"level":..,"title":..,"line":..}]}
    std::string sourceHash;                     // SHA-256 of the newline-normalised text, lower-case hex
    std::int64_t createdAt = 0;                 // milliseconds since 1970
};

// Turns the text of a Markdown note into its parsed-document fields, and owns the rules for image
// references inside Markdown. Stateless: every function is pure and may be called from any thread.
// Paths are absolute file-system paths (the note's file, the target file).
class MarkdownDocumentParser {
public:
    struct Heading {
        int level = 0;
        std::string title;
        int line = 0;
    };
    using Moves = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;

    static constexpr std::string_view parserKind = "markdown_native";
    static constexpr std::string_view parserVersion = "1.0.0";

    static MarkdownParsedFields parse(const std::string& itemID, std::int64_t contentVersion, const std::string& text,
                                      std::int64_t createdAtMilliseconds);
    static std::string plainText(std::string_view line);
    static std::optional<Heading> heading(std::string_view line, int lineNumber);
    static std::string languageCode(std::string_view text);

    // Image destinations in visiting order (top to bottom, right to left within a line).
    static std::vector<std::string> imageReferences(const std::string& text);
    static std::string rewritingImageReferences(
        const std::string& text, const std::function<std::optional<std::string>(const std::string&)>& transform);
    static std::string rewritingImageReferences(const std::string& text,
                                                const std::map<std::string, std::string>& replacements);

    // The local file a destination names, relative to the note's folder; nothing for an empty or absolute
    // destination or one with a URL scheme.
    static std::optional<std::filesystem::path> localFileURL(std::string_view destination,
                                                             const std::filesystem::path& documentURL);
    // The percent-encoded relative destination from the note to the target file.
    static std::string relativePath(const std::filesystem::path& documentURL, const std::filesystem::path& target);
    static std::filesystem::path relocatedFileURL(const std::filesystem::path& url, const Moves& moves);
    static std::optional<std::string> relocatedImageDestination(const std::string& destination,
                                                                const std::filesystem::path& documentURL,
                                                                const Moves& moves,
                                                                const std::filesystem::path& newDocumentURL);

    // Percent-decoding; nothing when the text holds an invalid escape or decodes to invalid UTF-8.
    static std::optional<std::string> removingPercentEncoding(std::string_view text);
};

}  // namespace tessaril
