#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "localization/L10n.hpp"
#include "platform/DeviceConditions.hpp"
#include "vault/Records.hpp"

// The contract every format parser implements, the ordered registry that picks one by file extension, and
// the record assembly all parsers finish their text with.
namespace tessaril::extraction {

// Called before a page is read ("PDFKit") and before a weak page's text is recognised ("Vision OCR").
using PageProgress = std::function<void(const std::string& stage, int page, int total)>;

class RecognizedPageCache;

// What a parse runs under: its cancellation and, for the PDF and Pages routes, the progress callback, the
// cache of pages recognised by an earlier, unfinished parse of the same file, the device conditions that
// bound how many pages are recognised at once, and an optional cap on that number.
struct ParseContext {
    std::stop_token stop;
    PageProgress pageProgress;
    std::shared_ptr<const RecognizedPageCache> recognizedPages;
    const platform::DeviceConditions* deviceConditions = nullptr;  // none: the system's
    std::optional<int> maximumRecognitionWorkers;
};

struct DocumentParseOutput {
    ParsedDocument document;
    std::optional<std::string> fallbackReason;
};

class DocumentParser {
public:
    DocumentParser(std::string kind, std::string version) : kind_(std::move(kind)), version_(std::move(version)) {}
    virtual ~DocumentParser() = default;

    const std::string& kind() const { return kind_; }
    const std::string& version() const { return version_; }
    // Always given the lower-cased extension.
    virtual bool canParse(std::string_view fileExtension) const = 0;
    virtual DocumentParseOutput parse(const VaultItem& item, const std::filesystem::path& fileURL,
                                      const ParseContext& context) const = 0;
    // Whether the pipeline hands this parser its page-progress callback (the PDF and Pages routes).
    virtual bool reportsPageProgress() const { return false; }

private:
    std::string kind_;
    std::string version_;
};

class DocumentParserRegistry {
public:
    DocumentParserRegistry() = default;
    explicit DocumentParserRegistry(std::vector<std::shared_ptr<const DocumentParser>> parsers)
        : parsers_(std::move(parsers)) {}
    // The registry the app builds: plain text, PDF, Word, Pages, Numbers, images, OOXML, in this order.
    static DocumentParserRegistry standard();

    const std::vector<std::shared_ptr<const DocumentParser>>& parsers() const { return parsers_; }
    // The first parser accepting the lower-cased extension, or nullptr.
    std::shared_ptr<const DocumentParser> parser(std::string_view fileExtension) const;

private:
    std::vector<std::shared_ptr<const DocumentParser>> parsers_;
};

// Fields of a parsed document built from a parser's final text: newlines normalised ("\r\n" and "\r" to
// "\n"), trimmed; SHA-256 of the text; dominant language (first 8000 characters) or "und"; a new
// lower-case UUID; character count; creation time now.
ParsedDocument assembleParsedDocument(const VaultItem& item, const std::string& parserKind,
                                      const std::string& parserVersion, std::string_view text,
                                      std::optional<std::int64_t> pageCount, double qualityScore,
                                      std::optional<std::string> structuredJSON);

// Current time in milliseconds since 1970, rounded.
std::int64_t nowMilliseconds();

// Compact JSON text of a JSON value (UTF-8, no formatting).
std::string compactJSON(const nlohmann::json& value);

// A message key (the Simplified Chinese source text) looked up in the current interface language.
std::string localizedMessage(std::string_view key);

// The plain-text and RTF parser.
class PlainTextDocumentParser final : public DocumentParser {
public:
    static constexpr std::string_view defaultKind = "plain_text_native";
    PlainTextDocumentParser(std::string kind = std::string(defaultKind), std::string version = "1.0.0")
        : DocumentParser(std::move(kind), std::move(version)) {}
    bool canParse(std::string_view fileExtension) const override;
    DocumentParseOutput parse(const VaultItem& item, const std::filesystem::path& fileURL,
                              const ParseContext& context) const override;
};

// Reads a whole file (refusing symbolic links); throws std::filesystem::filesystem_error.
std::string readFileBytes(const std::filesystem::path& path, std::uint64_t limit = UINT64_MAX);

}  // namespace tessaril::extraction
