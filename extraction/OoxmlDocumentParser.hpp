#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "extraction/DocumentParsing.hpp"

// Text of Office Open XML packages (docx, xlsx, pptx) without an office suite: the package is read with
// libzip by exact entry names, and the XML parts are scanned with ICU regular expressions. A ZIP bomb is
// refused: an entry may unpack to at most 256 MB and all entries read for one file to at most 1 GB; above
// that, or for a damaged package, the parse fails with the corrupt-file error.
namespace tessaril::extraction {

inline constexpr std::uint64_t ooxmlEntryLimit = 256ull * 1024 * 1024;
inline constexpr std::uint64_t ooxmlTotalLimit = 1024ull * 1024 * 1024;

// A ZIP package opened for reading; every read counts against the package's total limit.
class ZipPackage {
public:
    // Throws platform::FileError (corrupt file) when the file is not a readable ZIP archive.
    explicit ZipPackage(const std::filesystem::path& path, std::uint64_t entryLimit = ooxmlEntryLimit,
                        std::uint64_t totalLimit = ooxmlTotalLimit);
    ~ZipPackage();
    ZipPackage(const ZipPackage&) = delete;
    ZipPackage& operator=(const ZipPackage&) = delete;

    const std::vector<std::string>& entryNames() const { return names_; }
    // The uncompressed bytes of the entry with exactly this name; platform::FileError when it is missing,
    // damaged or over a limit.
    std::string read(const std::string& name);

private:
    void* archive_ = nullptr;
    std::filesystem::path path_;
    std::vector<std::string> names_;
    std::uint64_t entryLimit_, totalLimit_, totalRead_ = 0;
};

class OOXMLDocumentParser final : public DocumentParser {
public:
    OOXMLDocumentParser(std::string kind = "ooxml_text", std::string version = "0.1.0")
        : DocumentParser(std::move(kind), std::move(version)) {}
    bool canParse(std::string_view fileExtension) const override {
        return fileExtension == "docx" || fileExtension == "xlsx" || fileExtension == "pptx";
    }
    DocumentParseOutput parse(const VaultItem& item, const std::filesystem::path& fileURL,
                              const ParseContext& context) const override;

    static bool isTextPart(const std::string& name, const std::string& fileExtension);
    // The plain text of an XML fragment: paragraph and row ends become line feeds, run ends spaces, tags go.
    static std::string xmlText(const std::string& xml);
    static std::vector<std::string> captures(const std::string& pattern, const std::string& text);
    static std::optional<std::string> firstCapture(const std::string& pattern, const std::string& text);
};

// Decodes the five predefined XML entities, each reference once.
std::string decodeXmlEntities(const std::string& text);

}  // namespace tessaril::extraction
