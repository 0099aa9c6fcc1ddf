/*
 * Gathers the store's helpers for fixed character and extension sets, summary clean-up, name
 * ordering, job filters, image sizes and short count texts. Constant sets and compiled patterns
 * are function-local statics, built once on first use and then only read. Summary text passes
 * through a chain of ICU replacements whose order matters, and is then joined line by line. Image
 * sizes go through up to three readers, libheif, a small GIF header reader and exiv2, and the
 * first one that yields a size wins.
 */
#include "vault/StoreHelpers.hpp"

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <unistd.h>

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/Log.hpp"
#include "platform/Uuid.hpp"

namespace tessaril {

// The transparent comparator std::less<> lets callers look up a string_view without building a
// std::string.
const std::set<std::string, std::less<>>& parseableFileExtensions() {
    static const std::set<std::string, std::less<>> extensions{"txt",  "text", "rtf",  "pdf",  "png",   "jpg",
                                                               "jpeg", "heic", "tiff", "tif",  "doc",   "docx",
                                                               "xlsx", "pptx", "pages", "numbers"};
    return extensions;
}

// Not a subset of the parseable set: heif, webp, gif, bmp and raw appear here but not there, so a
// new image type may need an entry in both.
const std::set<std::string, std::less<>>& imagePixelDimensionExtensions() {
    static const std::set<std::string, std::less<>> extensions{"jpg", "jpeg", "heic", "heif", "png", "tif",
                                                               "tiff", "webp", "gif", "bmp", "raw"};
    return extensions;
}

std::string_view tagPunctuationCharacters() {
    static constexpr std::string_view characters = "!@#$%^&*()_+-=[]{}|\\;:'\",.<>/?`~";
    static_assert(characters.size() == 32);
    return characters;
}

// The process id is read once, on the first call; a child forked after that would keep its
// parent's identifier.
const std::string& processInstanceID() {
    static const std::string identifier = std::to_string(::getpid()) + ":" + platform::randomUUIDUppercase();
    return identifier;
}

std::int64_t nowMilliseconds(const platform::Clock& clock) { return platform::roundedEpochMilliseconds(clock.now()); }

// MARK: - Summary text

namespace {

bool isWhitespaceOrNewline(UChar32 c) {
    // Tab to carriage return and U+0085 have the control category in Unicode, so the category test
    // below would miss them. That test covers the rest, such as the no-break space and the
    // ideographic space U+3000.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isNewline(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Moves by whole code points, so a surrogate pair is not split. For text that is all white space,
// start reaches end, the second loop does not run and the result is empty.
icu::UnicodeString trimmed(const icu::UnicodeString& text) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && isWhitespaceOrNewline(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start) {
        int32_t previous = text.moveIndex32(end, -1);
        if (!isWhitespaceOrNewline(text.char32At(previous))) break;
        end = previous;
    }
    return icu::UnicodeString(text, start, end - start);
}

// A compiled ICU pattern does not change after construction, so one static instance can serve
// several threads; each replacement creates a matcher of its own.
class CompiledPattern {
public:
    explicit CompiledPattern(const char* pattern) {
        UErrorCode status = U_ZERO_ERROR;
        pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, status));
        if (U_FAILURE(status)) {
            // The patterns are literals in this file, so a compile error is a programming mistake
            // and not bad input; the process stops here instead of using a null pattern later.
            platform::log(platform::LogLevel::fault, "Vault", "Tessaril: a built-in pattern does not compile");
            std::abort();
        }
    }
    icu::UnicodeString replaceAll(const icu::UnicodeString& text, const icu::UnicodeString& replacement) const {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
        if (U_FAILURE(status)) return text;
        icu::UnicodeString result = matcher->replaceAll(replacement, status);
        return U_FAILURE(status) ? text : result;
    }

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace

std::string normalizedSummaryText(std::string_view input) {
    // The (?s) flag lets the dot cross line breaks, and the lazy match ends at the nearest closing
    // tag, so text between two blocks is kept. A block without a closing tag does not match and
    // stays.
    static const CompiledPattern reasoning("(?s)<think>.*?</think>");
    static const CompiledPattern labels(
        "(?im)^\\s*(?:#{1,6}\\s*)?(?:\\*{1,2}|_{1,2})?\\s*(?:主题概括|主题|关键事实|关键要点|主要内容|内容摘要|摘要|topic|key "
        "facts|key points|summary)\\s*[：:]\\s*(?:\\*{1,2}|_{1,2})?\\s*");
    static const CompiledPattern bullets("(?m)^\\s*(?:[-*•]\\s+|\\d+[.)、]\\s*)");
    static const CompiledPattern blanks("[\\t ]+");

    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(input.data(), static_cast<int32_t>(input.size())));
    // Reasoning goes first so that a label right behind </think> moves to the start of its line,
    // where the next pattern looks. For example, "## Summary:\n- Fast\n- Small" loses its label
    // together with the line break, then the two bullets, and is joined to "Fast Small".
    text = reasoning.replaceAll(text, icu::UnicodeString());
    text = labels.replaceAll(text, icu::UnicodeString());
    text = bullets.replaceAll(text, icu::UnicodeString());
    // Emphasis is stripped after the bullets. The bullet pattern wants white space behind its
    // mark, so it leaves a line starting with "**bold" for this step. Single asterisks and
    // underscores within a line stay.
    text.findAndReplace(icu::UnicodeString(u"**"), icu::UnicodeString());
    text.findAndReplace(icu::UnicodeString(u"__"), icu::UnicodeString());
    text.findAndReplace(icu::UnicodeString(u"`"), icu::UnicodeString());

    icu::UnicodeString joined;
    int32_t pieceStart = 0;
    auto takePiece = [&](int32_t end) {
        icu::UnicodeString piece = trimmed(icu::UnicodeString(text, pieceStart, end - pieceStart));
        // Blank lines are dropped here, so they do not leave double spaces in the joined text.
        if (piece.isEmpty()) return;
        if (!joined.isEmpty()) joined.append(u' ');
        joined.append(piece);
    };
    for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        int32_t next = text.moveIndex32(i, 1);
        if (isNewline(c)) {
            takePiece(i);
            // "\r\n" is one line break.
            if (c == 0x0D && next < text.length() && text.charAt(next) == 0x0A) ++next;
            pieceStart = next;
        }
        i = next;
    }
    // The last line has no break behind it, so the loop has not taken it yet.
    takePiece(text.length());

    joined = blanks.replaceAll(joined, icu::UnicodeString(u" "));
    std::string out;
    trimmed(joined).toUTF8String(out);
    return out;
}

// MARK: - Orders and filters

Ordering asciiCaseInsensitiveOrder(std::string_view a, std::string_view b) {
    size_t i = 0;
    while (true) {
        const bool aDone = i >= a.size();
        const bool bDone = i >= b.size();
        if (aDone && bDone) return Ordering::same;
        if (aDone) return Ordering::ascending;
        if (bDone) return Ordering::descending;
        // Folding goes down to lower case, which decides where the characters between Z and a
        // sort: "_" (0x5F) comes before "A", because A is compared as 0x61. Folding up would
        // reverse that pair. The bytes are unsigned, so non-ASCII text sorts after ASCII.
        auto fold = [](unsigned char byte) {
            return byte >= 0x41 && byte <= 0x5A ? static_cast<unsigned char>(byte + 0x20) : byte;
        };
        unsigned char x = fold(static_cast<unsigned char>(a[i]));
        unsigned char y = fold(static_cast<unsigned char>(b[i]));
        if (x < y) return Ordering::ascending;
        if (x > y) return Ordering::descending;
        ++i;
    }
}

SemanticLinkJobFilter semanticLinkJobFilter(const SemanticLinkJobClaim& claim) {
    if (claim.otherItemID) {
        // The arguments stand in the order of the question marks: source first, then target.
        return {"semantic_link_pair_jobs", "source_item_id = ? AND target_item_id = ?", {claim.itemID, *claim.otherItemID}};
    }
    return {"semantic_link_jobs", "item_id = ?", {claim.itemID}};
}

// MARK: - Image sizes

namespace {

std::optional<std::pair<int, int>> heifDimensions(const std::filesystem::path& file) {
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), heif_context_free);
    if (!context) return std::nullopt;
    heif_error error = heif_context_read_from_file(context.get(), file.c_str(), nullptr);
    if (error.code != heif_error_Ok) return std::nullopt;
    heif_image_handle* raw = nullptr;
    error = heif_context_get_primary_image_handle(context.get(), &raw);
    if (error.code != heif_error_Ok || raw == nullptr) return std::nullopt;
    // Declared after the context, so the handle is released before the context it came from.
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(raw, heif_image_handle_release);
    // The handle's size already has the file's rotation applied (the size as shown).
    int width = heif_image_handle_get_width(handle.get());
    int height = heif_image_handle_get_height(handle.get());
    if (width <= 0 || height <= 0) return std::nullopt;
    return std::make_pair(width, height);
}

// GIF: the logical screen size right after the six-byte signature (exiv2 reads GIF files poorly).
std::optional<std::pair<int, int>> gifDimensions(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    unsigned char header[10];
    if (!stream.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    if (std::memcmp(header, "GIF87a", 6) != 0 && std::memcmp(header, "GIF89a", 6) != 0) return std::nullopt;
    // Both sizes are little-endian 16-bit values: the bytes 0x80 0x02 give 128 + 2 * 256 = 640.
    const int width = header[6] | (header[7] << 8);
    const int height = header[8] | (header[9] << 8);
    if (width <= 0 || height <= 0) return std::nullopt;
    return std::make_pair(width, height);
}

std::optional<std::pair<int, int>> exivDimensions(const std::filesystem::path& file) {
    static std::once_flag quiet;
    // The exiv2 log level is global to the process, so it is set once and affects other uses of
    // the library too.
    std::call_once(quiet, [] { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); });
    try {
        auto image = Exiv2::ImageFactory::open(file.string());
        if (!image.get()) return std::nullopt;
        image->readMetadata();
        long width = static_cast<long>(image->pixelWidth());
        long height = static_cast<long>(image->pixelHeight());
        const auto& exif = image->exifData();
        if (width <= 0 || height <= 0) {
            // TIFF-based files carry the size in the first directory.
            auto w = exif.findKey(Exiv2::ExifKey("Exif.Image.ImageWidth"));
            auto h = exif.findKey(Exiv2::ExifKey("Exif.Image.ImageLength"));
            if (w != exif.end() && h != exif.end() && w->count() > 0 && h->count() > 0) {
                width = w->toLong();
                height = h->toLong();
            }
        }
        // The upper bound is checked before the cast to int below, which could otherwise change
        // the value.
        if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return std::nullopt;
        auto orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (orientation != exif.end() && orientation->count() > 0) {
            long value = orientation->toLong();
            // Orientations 5 to 8 include a quarter turn: 4000 x 3000 stored with orientation 6 is
            // reported as 3000 x 4000.
            if (value >= 5 && value <= 8) std::swap(width, height);
        }
        return std::make_pair(static_cast<int>(width), static_cast<int>(height));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// The extension must be in lower case and without its dot, or the set lookup fails. When libheif
// cannot read a file, the other readers still get a try. GIF is recognised by its signature
// whatever the extension, so a GIF named .png gets its size as well.
std::optional<std::pair<int, int>> imagePixelDimensions(const std::filesystem::path& file,
                                                        std::string_view lowerCaseExtension) {
    if (!imagePixelDimensionExtensions().contains(lowerCaseExtension)) return std::nullopt;
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    if (lowerCaseExtension == "heic" || lowerCaseExtension == "heif") {
        if (auto size = heifDimensions(file)) return size;
    }
    if (auto size = gifDimensions(file)) return size;
    return exivDimensions(file);
}

// MARK: - Character tests and counts

bool containsNULCharacter(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool containsNonAlphanumericASCII(std::string_view text) {
    for (unsigned char c : text) {
        bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alphanumeric) return true;
    }
    return false;
}

std::string compactCountText(std::int64_t count) {
    if (count < 1000) return std::to_string(count < 0 ? 0 : count);
    const std::int64_t unit = count < 1'000'000 ? 1000 : 1'000'000;
    const char* suffix = unit == 1000 ? "K" : "M";
    const std::int64_t q = count / unit;
    const std::int64_t r = count % unit;
    // Adding half a unit rounds to the nearest tenth: 1250 gives 10 + (2500 + 500) / 1000 = 13,
    // shown as "1.3K", while 1049 gives 10, shown as "1K".
    std::int64_t tenths = q * 10 + (r * 10 + unit / 2) / unit;
    // 999,960 would round to 10000 tenths and read "1000K"; the cap holds it at "999.9K" until the
    // count reaches a million.
    if (unit == 1000 && tenths > 9999) tenths = 9999;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
    return text + suffix;
}

}  // namespace tessaril
