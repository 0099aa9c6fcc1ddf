#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.hpp"
#include "vault/Records.hpp"

// Cuts the plain text of one parsed document version into heading-aware chunks of whole paragraphs that fit
// a token budget, with a short overlap of trailing paragraphs; a paragraph too long for one chunk is cut into
// overlapping pieces. Rules version "markdown-heading-v1". Offsets count user-perceived characters.
namespace tessaril::semantic {

class MarkdownChunker {
public:
    // Counts the tokens of a text (the pipeline counts "passage: " + text with the embedding model).
    using TokenCounter = std::function<std::int64_t(const std::string&)>;

    struct Range {
        std::size_t start = 0;  // characters
        std::size_t end = 0;
        bool operator==(const Range&) const = default;
    };
    struct Section {
        std::string headingPath;
        Range range;
        bool operator==(const Section&) const = default;
    };
    struct PageMarker {
        std::size_t offset = 0;
        std::int64_t pageIndex = 0;
    };
    struct SheetMarker {
        std::size_t offset = 0;
        std::string name;
    };
    struct ChunkDraft {
        std::string headingPath;
        std::size_t characterStart = 0, characterEnd = 0;
        std::string text;
        std::int64_t tokenCount = 0;
    };
    struct TextPiece {
        std::size_t start = 0, end = 0;
        std::string text;
        std::int64_t tokenCount = 0;
    };
    struct Location {
        std::optional<std::int64_t> pageStart, pageEnd;
        std::optional<std::string> sheetName, cellRange;
        std::string sourceKind;
    };

    MarkdownChunker(std::int64_t maximumTokens = 512, std::int64_t overlapTokens = 48)
        : maximumTokens(maximumTokens), overlapTokens(overlapTokens) {}

    // The chunks of the document, ordinals from 0. Errors of the counter end the call unchanged. Pieces that
    // are blank after trimming are left out, and a count outside 1...maximumTokens (a single character that
    // alone counts more) is clamped into that range, so every chunk is one the store accepts.
    std::vector<MarkdownChunk> chunk(const ParsedDocument& document, const TokenCounter& tokenCount,
                                     platform::Clock::WallTime createdAt) const;

    // The drafts before they become records (the same rules, without ids, locations and the final checks).
    std::vector<ChunkDraft> drafts(const std::string& plainText, const std::optional<std::string>& structuredJSON,
                                   const TokenCounter& tokenCount) const;

    static std::vector<Section> sections(const std::string& plainText, const std::optional<std::string>& structureJSON);
    static void scanMarkers(const std::string& plainText, std::vector<PageMarker>& pages, std::vector<SheetMarker>& sheets);
    static std::map<std::int64_t, std::string> pageSources(const std::optional<std::string>& structureJSON);
    static std::optional<std::string> cellRange(const std::string& chunkText);
    static Location location(std::size_t start, std::size_t end, const std::string& text,
                             const std::vector<PageMarker>& pages, const std::vector<SheetMarker>& sheets,
                             const std::map<std::int64_t, std::string>& sources, const std::string& parserKind);
    static std::string sourceHash(const std::string& text);

    std::int64_t maximumTokens;
    std::int64_t overlapTokens;
};

}  // namespace tessaril::semantic
