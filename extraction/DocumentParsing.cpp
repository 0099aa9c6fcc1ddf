/*
 * Chooses a parser by file extension and turns a text file's bytes into a ParsedDocument. The
 * registry lower-cases the extension before it asks its parsers, which compare it exactly.
 * PlainTextDocumentParser reads the whole file with readFileBytes, decodes it to one string and
 * passes that to assembleParsedDocument, which derives the text fields of the record. Read errors
 * leave as filesystem_error, while text that cannot be decoded still yields a document, with empty
 * text and a quality score of 0.
 */
#include "extraction/DocumentParsing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

#include "extraction/RtfReader.hpp"
#include "extraction/TextSupport.hpp"
#include "platform/Errors.hpp"
#include "platform/Uuid.hpp"

namespace tessaril::extraction {

std::shared_ptr<const DocumentParser> DocumentParserRegistry::parser(std::string_view fileExtension) const {
    std::string lower(fileExtension);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which bytes above 0x7F can be where char is signed.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Registration order is the priority: when two parsers accept an extension, the earlier one
    // wins.
    for (const auto& candidate : parsers_)
        if (candidate->canParse(lower)) return candidate;
    return nullptr;
}

std::int64_t nowMilliseconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::int64_t>(std::llround(std::chrono::duration<double, std::milli>(now).count()));
}

std::string compactJSON(const nlohmann::json& value) {
    // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
    // would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string localizedMessage(std::string_view key) {
    return L10n::localizedString(key, L10n::currentLanguageCode());
}

ParsedDocument assembleParsedDocument(const VaultItem& item, const std::string& parserKind,
                                      const std::string& parserVersion, std::string_view rawText,
                                      std::optional<std::int64_t> pageCount, double qualityScore,
                                      std::optional<std::string> structuredJSON) {
    ParsedDocument document;
    // This must come first, since the hash, language and character count below are taken from the
    // cleaned text. "a\r\nb\n" becomes "a\nb", so files that differ only in line endings or outer
    // whitespace get the same sourceHash.
    document.plainText = text::trimWhitespaceAndNewlines(text::normalizeNewlines(rawText));
    document.sourceHash = text::sha256Hex(document.plainText);
    document.languageCode = text::dominantLanguageCode(document.plainText);
    document.id = platform::randomUUID();
    document.itemID = item.id;
    document.contentVersion = item.contentVersion;
    document.parserKind = parserKind;
    document.parserVersion = parserVersion;
    document.characterCount = text::characterCount(document.plainText);
    document.pageCount = pageCount;
    document.qualityScore = qualityScore;
    document.structuredJSON = std::move(structuredJSON);
    document.createdAt = nowMilliseconds();
    return document;
}

std::string readFileBytes(const std::filesystem::path& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // O_NOFOLLOW makes open fail with ELOOP on a symbolic link; callers see that as permission
        // denied.
        const int error = errno == ELOOP ? EACCES : errno;
        throw std::filesystem::filesystem_error("cannot open file", path, std::error_code(error, std::generic_category()));
    }
    std::string bytes;
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw std::filesystem::filesystem_error("cannot read file", path, std::error_code(error, std::generic_category()));
        }
        if (n == 0) break;
        // Checked before appending, so the string never exceeds the limit. With a limit of 100000,
        // chunks of 65536 and 34464 bytes pass, and one further byte throws.
        if (bytes.size() + static_cast<size_t>(n) > limit) {
            ::close(fd);
            throw std::filesystem::filesystem_error("file too large", path, std::make_error_code(std::errc::file_too_large));
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

bool PlainTextDocumentParser::canParse(std::string_view fileExtension) const {
    return fileExtension == "txt" || fileExtension == "text" || fileExtension == "rtf";
}

DocumentParseOutput PlainTextDocumentParser::parse(const VaultItem& item, const std::filesystem::path& fileURL,
                                                   const ParseContext& context) const {
    platform::throwIfCancelled(context.stop);
    std::string content;
    const std::string bytes = readFileBytes(fileURL);
    if (item.fileExtension == "rtf") {
        content = rtfPlainText(bytes);
    } else if (text::isValidUTF8(bytes)) {
        // Drops a leading UTF-8 byte order mark, which would otherwise stay in the text and change
        // its hash.
        content = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? bytes.substr(3) : bytes;
    } else {
        content = text::decodeDetectingEncoding(bytes).value_or("");
    }
    DocumentParseOutput output;
    output.document = assembleParsedDocument(item, kind(), version(), content, std::nullopt,
                                             content.empty() ? 0.0 : 0.98, std::nullopt);
    return output;
}

}  // namespace tessaril::extraction
