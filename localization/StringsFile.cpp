/*
 * Turns the bytes of a strings table into a map of UTF-8 keys and values, and escapes single
 * values for writing. readStringsFile checks the size and loads the bytes, parseStringsFile picks
 * the encoding from the byte-order mark and converts or validates, and Parser then walks the
 * resulting text once. Parser holds just a view, so the converted string has to outlive it. Its
 * methods share one position that moves forward, and a failure in any of them travels up as
 * nullopt, so a partly filled table is not returned.
 */
#include "localization/StringsFile.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/Utf8.hpp"

namespace tessaril::l10n {
namespace {

// A file of exactly this size is still read: 16 * 1024 * 1024 = 16777216 bytes.
constexpr std::uintmax_t kMaximumFileSize = 16u * 1024u * 1024u;

using platform::appendUtf8;

// Rebuilds the scalar of each multi-byte sequence, because the lead and continuation bit patterns
// alone would admit overlong forms, surrogates and values above 0x10FFFF.
bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        char32_t scalar = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            length = 2;
            scalar = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            scalar = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            scalar = byte & 0x07;
        } else {
            return false;
        }
        // Refuses a sequence cut off by the end of the text, which also keeps the loop below
        // inside the view.
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            scalar = (scalar << 6) | (next & 0x3F);
        }
        // The smallest scalar that needs this many bytes. C0 80 decodes to 0, which is below 0x80,
        // so it is refused as overlong.
        const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Converts UTF-16 (with the given byte order) to UTF-8; nullopt on an unpaired surrogate or odd length.
std::optional<std::string> utf16ToUtf8(std::string_view bytes, bool bigEndian) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    auto unitAt = [&](size_t index) {
        const auto a = static_cast<unsigned char>(bytes[index]);
        const auto b = static_cast<unsigned char>(bytes[index + 1]);
        return static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
    };
    for (size_t i = 0; i < bytes.size(); i += 2) {
        char16_t unit = unitAt(i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The low surrogate takes bytes i + 2 and i + 3, so both must exist before unitAt
            // reads them. The pair D83D DE00 then gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            if (i + 3 >= bytes.size()) return std::nullopt;
            char16_t low = unitAt(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            appendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
            // Skips the high surrogate; the loop's own step skips the low one.
            i += 2;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::optional<StringTable> parse() {
        StringTable table;
        // The result can be ignored here: an unterminated comment leaves the position on its
        // slash, so the first call in the loop fails in the same way and reports it.
        skipSpaceAndComments();
        // An optional enclosing pair of braces, as a full property-list dictionary would have.
        bool braced = false;
        if (peek() == '{') {
            braced = true;
            ++position_;
        }
        while (true) {
            if (!skipSpaceAndComments()) return std::nullopt;
            if (atEnd()) break;
            if (braced && peek() == '}') {
                ++position_;
                // After the closing brace just white space and comments may follow; another entry
                // or a second brace fails the table.
                if (!skipSpaceAndComments() || !atEnd()) return std::nullopt;
                return table;
            }
            auto key = readString();
            if (!key) return std::nullopt;
            if (!skipSpaceAndComments()) return std::nullopt;
            if (peek() == ';') {
                ++position_;
                table.insert_or_assign(*key, *key);
                continue;
            }
            if (peek() != '=') return std::nullopt;
            ++position_;
            if (!skipSpaceAndComments()) return std::nullopt;
            auto value = readString();
            if (!value) return std::nullopt;
            if (!skipSpaceAndComments()) return std::nullopt;
            if (peek() != ';') return std::nullopt;
            ++position_;
            table.insert_or_assign(std::move(*key), std::move(*value));
        }
        // The text ended with the brace still open. Without braces the end of the text is the
        // normal way out, and an empty text gives an empty table.
        if (braced) return std::nullopt;
        return table;
    }

private:
    bool atEnd() const { return position_ >= text_.size(); }
    // The '\0' at the end lets callers compare without a bounds check. A real NUL byte in the text
    // looks the same, so atEnd has to decide where the difference matters.
    char peek() const { return atEnd() ? '\0' : text_[position_]; }

    // False on an unterminated block comment.
    bool skipSpaceAndComments() {
        while (!atEnd()) {
            char c = text_[position_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++position_;
            } else if (c == '/' && position_ + 1 < text_.size() && text_[position_ + 1] == '*') {
                auto end = text_.find("*/", position_ + 2);
                if (end == std::string_view::npos) return false;
                position_ = end + 2;
            } else if (c == '/' && position_ + 1 < text_.size() && text_[position_ + 1] == '/') {
                // A line comment ends at a line feed, not at a lone carriage return, and may also
                // run to the end of the text without being an error.
                auto end = text_.find('\n', position_ + 2);
                position_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else {
                break;
            }
        }
        return true;
    }

    // The slash is a bare character, so key//note is read as one token: comments are recognised
    // between tokens, not inside them.
    static bool isBareCharacter(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
    }

    // Reads one key or value at the current position and leaves the position behind it. An empty
    // bare token is refused, while a quoted "" is a valid empty string. Raw line breaks inside
    // quotes are kept.
    std::optional<std::string> readString() {
        if (atEnd()) return std::nullopt;
        if (peek() != '"') {
            size_t start = position_;
            while (!atEnd() && isBareCharacter(peek())) ++position_;
            if (position_ == start) return std::nullopt;
            return std::string(text_.substr(start, position_ - start));
        }
        ++position_;
        std::string out;
        while (true) {
            if (atEnd()) return std::nullopt;
            char c = text_[position_++];
            if (c == '"') return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (atEnd()) return std::nullopt;
            char e = text_[position_++];
            switch (e) {
                case 'n': out.push_back('\n'); break;
                case 't': out.push_back('\t'); break;
                case 'r': out.push_back('\r'); break;
                case 'a': out.push_back('\a'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'v': out.push_back('\v'); break;
                case 'u':
                case 'U': {
                    auto unit = readHex4();
                    if (!unit) return std::nullopt;
                    char32_t scalar = *unit;
                    if (scalar >= 0xD800 && scalar <= 0xDBFF) {
                        // A high surrogate has no meaning alone, so a second escape with a low
                        // surrogate must follow directly. The length is tested first so that both
                        // characters can be read.
                        if (position_ + 2 > text_.size() || text_[position_] != '\\' ||
                            (text_[position_ + 1] != 'u' && text_[position_ + 1] != 'U'))
                            return std::nullopt;
                        position_ += 2;
                        auto low = readHex4();
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                        scalar = 0x10000 + ((scalar - 0xD800) << 10) + (*low - 0xDC00);
                    } else if (scalar >= 0xDC00 && scalar <= 0xDFFF) {
                        return std::nullopt;
                    }
                    appendUtf8(out, scalar);
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        unsigned value = static_cast<unsigned>(e - '0');
                        // Takes at most two more digits, three in all: \101 gives 1 * 64 + 0 * 8 +
                        // 1 = 65, the letter A, and in \1018 the 8 stays ordinary text.
                        for (int k = 0; k < 2 && !atEnd() && peek() >= '0' && peek() <= '7'; ++k)
                            value = value * 8 + static_cast<unsigned>(text_[position_++] - '0');
                        // A larger value pushed as a single byte would break the UTF-8 of the
                        // result, so \200, which is 128, fails the table.
                        if (value > 0x7F) return std::nullopt;
                        out.push_back(static_cast<char>(value));
                    } else {
                        out.push_back(e);
                    }
            }
        }
    }

    // Reads exactly four hex digits, in either case, as one UTF-16 unit; 00e9 gives 0xE9. The
    // position is not restored on a bad digit, because readString gives up then.
    std::optional<char32_t> readHex4() {
        if (position_ + 4 > text_.size()) return std::nullopt;
        char32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text_[position_++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<char32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        return value;
    }

    std::string_view text_;
    size_t position_ = 0;
};

}  // namespace

std::optional<StringTable> parseStringsFile(std::string_view bytes) {
    std::string converted;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        auto text = utf16ToUtf8(bytes.substr(2), false);
        if (!text) return std::nullopt;
        converted = std::move(*text);
    } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
               static_cast<unsigned char>(bytes[1]) == 0xFF) {
        auto text = utf16ToUtf8(bytes.substr(2), true);
        if (!text) return std::nullopt;
        converted = std::move(*text);
    } else {
        // The mark has to go, as its bytes are neither a quote nor a bare character and readString
        // would fail on them before the first key.
        if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
        if (!isValidUtf8(bytes)) return std::nullopt;
        converted.assign(bytes);
    }
    return Parser(converted).parse();
}

std::optional<StringTable> readStringsFile(const std::filesystem::path& path) {
    std::error_code error;
    // With the error code a missing or unreadable file gives nullopt instead of an exception, and
    // the limit is applied before any bytes are loaded.
    auto size = std::filesystem::file_size(path, error);
    if (error || size > kMaximumFileSize) return std::nullopt;
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    // The extra parentheses around the first argument keep this line from being read as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) return std::nullopt;
    return parseStringsFile(bytes);
}

// Unescaped, a quote would end the literal early and a backslash would change the next character.
// Other bytes go out as they are, and readString takes them back unchanged.
std::string quotedStringsLiteral(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace tessaril::l10n
