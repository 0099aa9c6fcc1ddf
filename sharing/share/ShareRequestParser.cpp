// The strict reader of one share request: the head exactly as the share server accepts it and a small body.
// Kept free of every other dependency so that the fuzzer builds it alone.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/HttpHead.hpp"
#include "sharing/share/ShareHTTPMessages.hpp"
#include "vault/sharing/ShareRequestScanning.hpp"

namespace tessaril::sharing {
namespace {

// Builds a fresh outcome, so the fields parseShareRequest has already read into its own outcome
// never travel with a refusal.
ShareIntakeOutcome refuse(int status, const char* message) {
    ShareIntakeOutcome outcome;
    outcome.kind = ShareIntakeOutcome::Kind::refused;
    outcome.status = status;
    outcome.message = message;
    return outcome;
}

// The shared answer for malformed requests: status 400 with one fixed message, whichever rule was
// broken.
ShareIntakeOutcome badRequest() { return refuse(400, "请求无效"); }


bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "http://localhost" + target parses as a URL without query or fragment: only path characters and valid
// percent escapes.
bool isPlainPathTarget(std::string_view target) {
    // Escapes are checked but not decoded, so the path handed on still contains them as sent. An
    // empty target would pass here; the caller refuses it beforehand.
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
        switch (c) {
            case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
            case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
                continue;
            case '%':
                // Both digits must lie inside the target: "%2F" at its very end passes (0 + 2 <
                // 3), "%2" does not. Skipping two here and one in the loop header lands just after
                // the escape.
                if (i + 2 < target.size() && isHex(target[i + 1]) && isHex(target[i + 2])) {
                    i += 2;
                    continue;
                }
                return false;
            default:
                return false;  // "?", "#", controls, non-ASCII, and characters a URL does not allow
        }
    }
    return true;
}

// Length of a white-space character (space, tab or a Unicode space separator) at the front, or 0.
std::size_t leadingSpace(std::string_view text) {
    // Zero means no white space and is what ends the loops in trimmed, so an empty text must give
    // 0.
    if (text.empty()) return 0;
    if (text[0] == ' ' || text[0] == '\t') return 1;
    static const std::array<std::string_view, 6> separators{"\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                                            "\xE3\x80\x80", ""};
    for (auto separator : separators)
        if (!separator.empty() && text.substr(0, separator.size()) == separator) return separator.size();
    // U+2000 to U+200A
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xE2 && static_cast<unsigned char>(text[1]) == 0x80 &&
        static_cast<unsigned char>(text[2]) >= 0x80 && static_cast<unsigned char>(text[2]) <= 0x8A)
        return 3;
    return 0;
}

// Tries tails of one, two and three bytes, and accepts one only if leadingSpace consumes it
// entirely. For "a" followed by C2 A0, the one-byte tail A0 gives 0 and the two-byte tail gives 2.
std::size_t trailingSpace(std::string_view text) {
    for (std::size_t length : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        if (text.size() < length) break;
        auto tail = text.substr(text.size() - length);
        if (leadingSpace(tail) == length) return length;
    }
    return 0;
}

std::string trimmed(std::string_view text) {
    while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
    while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
    return std::string(text);
}

// The parts are views into `text`, which must outlive them. There is at least one part, even for
// an empty text, so the caller may read the first without a check. Neighbouring separators give
// empty parts. The separator must not be empty, or `start` would never advance.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

}  // namespace

// Decodes each sequence to its scalar value, because well-formed lead and continuation bytes alone
// are not enough. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9, and passes.
bool isValidUTF8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length;
        std::uint32_t scalar;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            scalar = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            scalar = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            scalar = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid; this also keeps the loop below
        // inside the buffer.
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            scalar = (scalar << 6) | (next & 0x3F);
        }
        // Refuses values written with more bytes than they need, surrogates, and values past the
        // Unicode range. C0 80 decodes to 0 in two bytes, which is below 0x80, so it fails.
        if ((length == 2 && scalar < 0x80) || (length == 3 && scalar < 0x800) || (length == 4 && scalar < 0x10000) ||
            scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Keeps no state between calls: the buffer must hold everything received so far, and the head is
// read again from its start each time. The result is a refusal, a complete request, or a default
// outcome while more bytes are needed.
ShareIntakeOutcome parseShareRequest(std::string_view buffer, std::string_view boundAddress, int port) {
    const auto end = buffer.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (platform::httpHeadMayStillEnd(buffer, shareMaximumHeadBytes)) return {};
        return refuse(431, "请求头过大");
    }
    // Reached when the blank line has arrived but lies too far in; this answers 400, while a head
    // still without its end gets 431 above. A head of exactly the maximum size is accepted.
    if (end > shareMaximumHeadBytes) return badRequest();
    const std::string_view head = buffer.substr(0, end);
    if (!isValidUTF8(head)) return badRequest();
    const auto lines = split(head, "\r\n");

    std::vector<std::string_view> pieces;
    for (auto piece : split(lines[0], " "))
        if (!piece.empty()) pieces.push_back(piece);
    // Empty pieces were dropped, so repeated spaces between the three parts are tolerated. Method
    // and version are compared with case: "get" is refused.
    if (pieces.size() != 3 || pieces[2] != "HTTP/1.1" || (pieces[0] != "GET" && pieces[0] != "POST")) return badRequest();
    const std::string_view target = pieces[1];
    // A second slash is refused because a target such as "//name/x" can be read as a host followed
    // by a path.
    if (target.empty() || target[0] != '/' || (target.size() > 1 && target[1] == '/')) return badRequest();
    if (!isPlainPathTarget(target)) return badRequest();

    ShareIntakeOutcome outcome;
    ShareHTTPRequest& request = outcome.request;
    request.method = std::string(pieces[0]);
    request.path = std::string(target);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto line = lines[i];
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return badRequest();
        std::string name(line.substr(0, colon));
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!isValidHeaderName(name)) return badRequest();
        // Names are already in lower case, so "Host" and "host" count as duplicates. Refusing them
        // means no lookup below depends on which one came first.
        if (request.headers.count(name)) return badRequest();
        request.headers.emplace(std::move(name), trimmed(line.substr(colon + 1)));
    }
    // Content-Length is the only body framing read here, so a request that announces another is
    // refused.
    if (request.headers.count("transfer-encoding")) return badRequest();
    auto host = request.headers.find("host");
    // The value must equal the bound address and port character for character; a host name, or the
    // address without its port, is refused. With no bound address nothing matches.
    if (host == request.headers.end() || boundAddress.empty() ||
        host->second != std::string(boundAddress) + ":" + std::to_string(port))
        return badRequest();
    request.host = host->second;
    auto lengthField = request.headers.find("content-length");
    const std::string lengthText = lengthField == request.headers.end() ? "0" : lengthField->second;
    if (lengthText.empty() || !isDecimalDigitText(lengthText)) return badRequest();
    // Read as a 64-bit integer: leading zeros are fine, a value that overflows is not.
    std::int64_t length = 0;
    for (char c : lengthText) {
        const int digit = c - '0';
        // Tests before multiplying, as signed overflow is undefined. With length
        // 922337203685477580, a next digit 7 still fits and gives INT64_MAX, while 8 lowers the
        // limit to 922337203685477579 and is refused.
        if (length > (INT64_MAX - digit) / 10) return badRequest();
        length = length * 10 + digit;
    }
    if (length > static_cast<std::int64_t>(shareMaximumBodyBytes)) return badRequest();
    // A missing field was read as "0" above, which suits GET; a POST must state its length, even
    // when that is 0.
    if (request.method == "POST" && lengthField == request.headers.end()) return badRequest();
    if (request.method == "GET" && length != 0) return badRequest();
    const std::string_view body = buffer.substr(end + 4);
    // Bytes beyond the stated length refuse the whole request, so a second request sent directly
    // behind the first is not accepted.
    if (body.size() > static_cast<std::size_t>(length)) return badRequest();
    // The body is still arriving; the caller must call again with the longer buffer.
    if (body.size() < static_cast<std::size_t>(length)) return {};
    request.body = std::string(body);
    outcome.kind = ShareIntakeOutcome::Kind::complete;
    return outcome;
}

}  // namespace tessaril::sharing
