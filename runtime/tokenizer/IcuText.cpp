#include "runtime/tokenizer/IcuText.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "runtime/tokenizer/Components.hpp"
#include "runtime/tokenizer/Utf8.hpp"

namespace tessaril::tokenizer::detail {

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isWhitespace(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

std::size_t skipWhitespaceForward(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const std::size_t n = utf8::sequenceLength(text, pos);
        if (n == 0 || !isWhitespace(utf8::decodeAt(text, pos, n))) break;
        pos += n;
    }
    return pos;
}

std::size_t skipWhitespaceBackward(std::string_view text, std::size_t end) {
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const std::size_t n = utf8::sequenceLength(text, start);
        if (n != end - start || !isWhitespace(utf8::decodeAt(text, start, n))) break;
        end = start;
    }
    return end;
}

IcuRegex::IcuRegex(const std::string& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(toStringPiece(pattern)), 0,
                                              parseError, status));
    if (U_FAILURE(status) || !pattern_) {
        fail(TokenizerError::Kind::malformed,
             std::string("regular expression does not compile: ") + u_errorName(status));
    }
}

std::vector<std::pair<std::size_t, std::size_t>> IcuRegex::findAll(std::string_view text) const {
    std::vector<std::pair<std::size_t, std::size_t>> matches;
    if (text.empty()) return matches;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(toStringPiece(text));
    // UTF-16 index -> UTF-8 byte offset.
    std::vector<std::size_t> offsets;
    offsets.reserve(static_cast<std::size_t>(input.length()) + 1);
    std::size_t byte = 0;
    while (byte < text.size()) {
        std::size_t n = utf8::sequenceLength(text, byte);
        if (n == 0) n = 1;  // callers pass valid UTF-8; keep going rather than loop forever
        const char32_t cp = n == 1 ? static_cast<unsigned char>(text[byte]) : utf8::decodeAt(text, byte, n);
        offsets.push_back(byte);
        if (cp >= 0x10000) offsets.push_back(byte);
        byte += n;
    }
    offsets.push_back(text.size());
    if (offsets.size() != static_cast<std::size_t>(input.length()) + 1) {
        fail(TokenizerError::Kind::invalidArgument, "text is not valid UTF-8");
    }

    // ICU keeps its backtracking state on a heap stack that grows with the length of one match: a run of a
    // few hundred thousand spaces matched by "\\s+(?!\\S)" needs more than the usual 8 MiB. Such a text is
    // searched again with a stack in proportion to its length (about 50 bytes per UTF-16 unit are used), so
    // any text encodes with exactly the pattern's matches; only a text too long for that is refused.
    constexpr std::int64_t usualStackBytes = 8 << 20;
    constexpr std::int64_t bytesPerUnit = 64;
    const std::int64_t proportional = std::min<std::int64_t>(
        std::numeric_limits<int32_t>::max(), bytesPerUnit * (static_cast<std::int64_t>(input.length()) + 1));
    UErrorCode status = U_ZERO_ERROR;
    for (const std::int64_t stackBytes : {usualStackBytes, std::max(usualStackBytes, proportional)}) {
        matches.clear();
        status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(input, status));
        if (U_FAILURE(status)) fail(TokenizerError::Kind::invalidArgument, "regular expression matcher failed");
        // A hostile pattern must not hang the caller: bound the work of each match.
        matcher->setTimeLimit(8000, status);
        matcher->setStackLimit(static_cast<int32_t>(stackBytes), status);
        while (matcher->find(status) && U_SUCCESS(status)) {
            const int32_t begin = matcher->start(status);
            const int32_t end = matcher->end(status);
            if (U_FAILURE(status)) break;
            if (end > begin) matches.emplace_back(offsets[begin], offsets[end]);
        }
        if (status != U_REGEX_STACK_OVERFLOW) break;
    }
    if (U_FAILURE(status)) {
        fail(TokenizerError::Kind::invalidArgument,
             std::string("regular expression failed on the text: ") + u_errorName(status));
    }
    return matches;
}

}  // namespace tessaril::tokenizer::detail
