/*
 * Recovers the request id from a line that gets an error reply instead of being handled.
 * TopLevelIdScanner serves lines too long to keep: it walks the bytes as a small state machine and
 * stores just the raw text of the id. requestIdOfUndecodableLine serves lines that are held in
 * full but fail to decode: it repairs the encoding and decodes the copy. Both give null rather
 * than an uncertain id, because a wrong one could be matched to another request.
 */
#include "mcp/RequestIdRecovery.hpp"

#include <unicode/unistr.h>

#include <cstdint>
#include <optional>

namespace tessaril::mcp {

using assistant::AIJSON;

namespace {

bool isJsonWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

AIJSON usableId(const AIJSON& value) { return value.isString() || value.isNumber() ? value : AIJSON(); }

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

// `bytes` with every ill-formed UTF-8 sequence (ICU's replacement) and every escape of an unpaired surrogate
// replaced by U+FFFD.
std::string withReplacementCharacters(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string text;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size()))).toUTF8String(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i++];
            continue;
        }
        if (auto unit = escapedCodeUnit(text, i)) {
            const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
            const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
            if (high) {
                auto next = escapedCodeUnit(text, i + 6);
                if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                    out.append(text, i, 12);
                    i += 12;
                    continue;
                }
            }
            if (high || low) out += kReplacement;
            else out.append(text, i, 6);
            i += 6;
            continue;
        }
        out.append(text, i, 2);
        i += 2;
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
                    // The closing quote has already been added to key_, which is why it is part of
                    // the comparison. It separates "id" from "idx" within the three bytes kept; a
                    // key written with escapes does not match.
                    keyIsId_ = key_ == "id\"";
                }
            }
            continue;
        }
        // Strings were dealt with above, so at depth 1 these two bytes really end a member. This
        // comes before the capture below, which keeps them out of the id text.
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
                // Failing here also withdraws an id that was read earlier, since id() checks the
                // phase first.
                phase_ = Phase::failed;
                return;
            }
        }
    }
}

// Counts the member even when its value is too long or unusable, so that a second "id" still makes
// the result ambiguous. id_ is cleared first and stays null unless the text decodes to a string or
// number.
void TopLevelIdScanner::finishValue() {
    readingId_ = false;
    ++idsSeen_;
    id_ = AIJSON();
    if (idTooLong_) return;
    if (auto value = AIJSON::decode(idText_)) id_ = usableId(*value);
}

// A value counts once a comma or the closing brace has ended it. If the text stops after {"id":12,
// idsSeen_ is still 0 and the result is null, because more digits might have followed.
AIJSON TopLevelIdScanner::id() const {
    if (phase_ == Phase::failed || idsSeen_ != 1) return AIJSON();
    return id_;
}

AIJSON requestIdOfUndecodableLine(std::string_view line) {
    auto message = AIJSON::decode(withReplacementCharacters(line));
    if (!message || !message->isObject()) return AIJSON();
    // The check below also refuses an id in which the client itself wrote U+FFFD, as the two cases
    // look alike after the replacement.
    const AIJSON id = usableId(message->value("id"));
    // An id that held a replaced byte is not the one the client sent: it would match none of its requests.
    if (const std::string* text = id.stringValue(); text && text->find("\xEF\xBF\xBD") != std::string::npos)
        return AIJSON();
    return id;
}

}  // namespace tessaril::mcp
