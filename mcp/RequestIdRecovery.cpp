#include "mcp/RequestIdRecovery.hpp"

#include <cstdint>
#include <optional>

namespace tessaril::mcp {

using assistant::AIJSON;

namespace {

bool isJsonWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

AIJSON usableId(const AIJSON& value) { return value.isString() || value.isNumber() ? value : AIJSON(); }

// The length of the well-formed UTF-8 sequence at `i`, or 0 (overlong forms, surrogates and values past
// U+10FFFF are ill-formed).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10FFFF ||
        (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

std::optional<std::uint32_t> escapedCodeUnit(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const char c = text[k];
        value <<= 4;
        if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
        else return std::nullopt;
    }
    return value;
}

// `text` with every ill-formed UTF-8 byte and every escape of an unpaired surrogate replaced by U+FFFD.
std::string withReplacementCharacters(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            if (auto unit = escapedCodeUnit(text, i)) {
                const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
                const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
                if (high) {
                    auto next = escapedCodeUnit(text, i + 6);
                    if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                        out.append(text.substr(i, 12));
                        i += 12;
                        continue;
                    }
                }
                if (high || low) out += kReplacement;
                else out.append(text.substr(i, 6));
                i += 6;
                continue;
            }
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace

void TopLevelIdScanner::feed(std::string_view bytes) {
    for (const char c : bytes) {
        if (phase_ == Phase::done || phase_ == Phase::failed) return;
        if (phase_ == Phase::before) {
            if (isJsonWhitespace(c)) continue;
            if (c != '{') {
                phase_ = Phase::failed;
                return;
            }
            phase_ = Phase::object;
            depth_ = 1;
            expectKey_ = true;
            continue;
        }
        if (inString_) {
            if (readingKey_ && key_.size() < 3) key_ += c;
            if (readingId_) {
                if (idText_.size() < kMaxIdBytes) idText_ += c;
                else idTooLong_ = true;
            }
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
                if (readingKey_) {
                    readingKey_ = false;
                    keyIsId_ = key_ == "id\"";
                }
            }
            continue;
        }
        if (depth_ == 1 && (c == ',' || c == '}')) {
            if (readingId_) finishValue();
            if (c == ',') {
                expectKey_ = true;
            } else {
                depth_ = 0;
                phase_ = Phase::done;
            }
            continue;
        }
        if (depth_ == 1 && c == ':') {
            expectKey_ = false;
            if (keyIsId_) {
                keyIsId_ = false;
                readingId_ = true;
                idText_.clear();
                idTooLong_ = false;
            }
            continue;
        }
        if (readingId_) {
            if (idText_.size() < kMaxIdBytes) idText_ += c;
            else idTooLong_ = true;
        }
        if (c == '"') {
            inString_ = true;
            if (depth_ == 1 && expectKey_) {
                readingKey_ = true;
                key_.clear();
                keyIsId_ = false;
            }
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if (c == '}' || c == ']') {
            // A bracket that closes the top-level object out of turn: the text is no object to read.
            if (--depth_ < 1) {
                phase_ = Phase::failed;
                return;
            }
        }
    }
}

void TopLevelIdScanner::finishValue() {
    readingId_ = false;
    ++idsSeen_;
    id_ = AIJSON();
    if (idTooLong_) return;
    if (auto value = AIJSON::decode(idText_)) id_ = usableId(*value);
}

AIJSON TopLevelIdScanner::id() const {
    if (phase_ == Phase::failed || idsSeen_ != 1) return AIJSON();
    return id_;
}

AIJSON requestIdOfUndecodableLine(std::string_view line) {
    auto message = AIJSON::decode(withReplacementCharacters(line));
    if (!message || !message->isObject()) return AIJSON();
    const AIJSON id = usableId(message->value("id"));
    // An id that held a replaced byte is not the one the client sent: it would match none of its requests.
    if (const std::string* text = id.stringValue(); text && text->find("\xEF\xBF\xBD") != std::string::npos)
        return AIJSON();
    return id;
}

}  // namespace tessaril::mcp
