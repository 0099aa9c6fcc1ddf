/*
 * Turns the text of a request head into a Request or a Refusal, and builds the matching reply
 * head. Parsing splits the text into lines, validates the target's characters before decoding any
 * of it, separates path from query, and then collects the headers; the first violation ends it
 * with a 400 refusal. The remaining helpers are stateless and cover integers, percent escapes,
 * comparison and hashing.
 */
#include "sharing/phone/PhoneImportHTTP.hpp"
#include "platform/HexDigits.hpp"

#include <stdexcept>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include "sharing/share/ShareHTTPMessages.hpp"

namespace tessaril::phone_http {
namespace {

constexpr std::string_view badRequest = "400 Bad Request";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// RFC 3986 characters of a path-absolute reference with query and fragment; "%" must start an escape.
bool isValidTarget(std::string_view target) {
    static constexpr std::string_view allowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/?";
    bool inFragment = false;
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if (c == '%') {
            // Both digits must lie inside the text, so a target ending in "%4" is refused.
            if (i + 2 >= target.size() || !isHex(target[i + 1]) || !isHex(target[i + 2])) return false;
            i += 2;
            continue;
        }
        if (c == '#') {
            // A fragment may not contain another "#".
            if (inFragment) return false;
            inFragment = true;
            continue;
        }
        if (allowed.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Byte length of the tab or Unicode space separator (U+0020, U+00A0, U+1680, U+2000-U+200A, U+202F,
// U+205F, U+3000) that ends at `end` in UTF-8 text, or 0.
std::size_t phoneHeaderBlankBefore(std::string_view text, std::size_t end) {
    // Counts backwards: byte(1) is the last byte before `end`. Callers must check `end` first, as
    // each branch below does.
    auto byte = [&](std::size_t from) { return static_cast<unsigned char>(text[end - from]); };
    if (end >= 1 && (byte(1) == ' ' || byte(1) == '\t')) return 1;
    if (end >= 2 && byte(2) == 0xC2 && byte(1) == 0xA0) return 2;
    if (end >= 3) {
        const unsigned a = byte(3), b = byte(2), c = byte(1);
        // The three-byte forms in order: U+1680, U+2000 to U+200A, U+202F, U+205F and U+3000. For
        // example, E2 80 83 is U+2003 and gives 3.
        if ((a == 0xE1 && b == 0x9A && c == 0x80) || (a == 0xE2 && b == 0x80 && c >= 0x80 && c <= 0x8A) ||
            (a == 0xE2 && b == 0x80 && c == 0xAF) || (a == 0xE2 && b == 0x81 && c == 0x9F) ||
            (a == 0xE3 && b == 0x80 && c == 0x80))
            return 3;
    }
    return 0;
}

// Finds a blank at the start by asking whether one that ends at `length` is exactly `length` bytes
// long. For "a " at length 2 the answer is 1, so the leading "a" is not taken for a blank.
std::size_t phoneHeaderBlankAfter(std::string_view text) {
    for (std::size_t length : {1, 2, 3})
        if (text.size() >= length && phoneHeaderBlankBefore(text, length) == length) return length;
    return 0;
}

// Returns a view into the same characters, so the result is valid only as long as the caller's
// text.
std::string_view trimmed(std::string_view text) {
    while (const std::size_t n = phoneHeaderBlankAfter(text)) text.remove_prefix(n);
    while (const std::size_t n = phoneHeaderBlankBefore(text, text.size())) text.remove_suffix(n);
    return text;
}

}  // namespace

// Names are stored in lower case and compared exactly, so `name` must be lower case too.
std::optional<std::string> Request::header(const std::string& name) const {
    auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

// "?a" and a query without "a" both give none here; hasQueryItem() tells them apart.
std::optional<std::string> Request::firstQueryValue(const std::string& name) const {
    for (const auto& [itemName, value] : query)
        if (itemName == name) return value;
    return std::nullopt;
}

bool Request::hasQueryItem(const std::string& name) const {
    return std::any_of(query.begin(), query.end(), [&](const auto& item) { return item.first == name; });
}

std::variant<Request, Refusal> parseRequestHead(const std::optional<std::string>& head) {
    // The line and word views below point into this local copy, so whatever goes into the Request
    // is copied to its own strings.
    const std::string text = head.value_or("");
    std::vector<std::string_view> lines;
    {
        std::string_view rest(text);
        while (true) {
            const auto end = rest.find("\r\n");
            // When no line break is left, `end` is npos and substr takes the whole remainder as
            // the last line. A head that ends in a line break therefore produces an empty last
            // line, which the header loop refuses, so the head must come without its terminator.
            lines.push_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 2);
        }
    }
    // 1. Request line.
    std::vector<std::string_view> words;
    {
        std::string_view line = lines.empty() ? std::string_view() : lines.front();
        std::size_t start = 0;
        while (start <= line.size()) {
            const auto space = line.find(' ', start);
            const auto word = line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
            // Runs of spaces count as one separator, since the empty words between them are
            // dropped.
            if (!word.empty()) words.push_back(word);
            if (space == std::string_view::npos) break;
            start = space + 1;
        }
    }
    // An absent or empty head has no words and is refused here. The target must start with "/", so
    // absolute URLs and "*" are refused as well.
    if (words.size() != 3 || words[2] != "HTTP/1.1" || words[1].empty() || words[1].front() != '/' ||
        !isValidTarget(words[1])) {
        return Refusal{std::string(badRequest), "无效的请求。"};
    }
    Request request;
    request.method = std::string(words[0]);
    request.target = std::string(words[1]);
    std::string_view target = request.target;
    // The fragment takes no part in path or query, but request.target keeps it.
    if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    const auto question = target.find('?');
    // The split comes before decoding, so an escaped "%3F" becomes a question mark within the path
    // and does not start a query.
    const auto decodedPath = percentDecode(target.substr(0, question));
    if (!decodedPath) return Refusal{std::string(badRequest), "无效的请求。"};
    request.path = *decodedPath;
    if (question != std::string_view::npos) {
        std::string_view query = target.substr(question + 1);
        std::size_t start = 0;
        while (start <= query.size()) {
            const auto amp = query.find('&', start);
            const auto item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
            // Only the first "=" separates: "a=b=c" gives the name "a" and the value "b=c". "a="
            // gives an empty value, while "a" alone gives none.
            const auto equals = item.find('=');
            const auto name = percentDecode(item.substr(0, equals));
            std::optional<std::string> value;
            if (equals != std::string_view::npos) {
                value = percentDecode(item.substr(equals + 1));
                if (!value) return Refusal{std::string(badRequest), "无效的请求。"};
            }
            if (!name) return Refusal{std::string(badRequest), "无效的请求。"};
            // Empty items are kept: a target ending in a bare "?" adds one item with an empty name
            // and no value.
            request.query.emplace_back(*name, value);
            if (amp == std::string_view::npos) break;
            start = amp + 1;
        }
    }
    // 2. Header lines.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto colon = line.find(':');
        // A leading space or tab would mark a folded continuation of the previous header; such
        // lines are refused rather than joined.
        if (line.empty() || line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos) {
            return Refusal{std::string(badRequest), "无效的请求头。"};
        }
        std::string name(line.substr(0, colon));
        // Lowers ASCII letters only, so the result does not depend on the process locale.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        const bool wellFormed = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        });
        // Names are compared after lowering, so "Host" followed by "HOST" is a duplicate. Refusing
        // it means no caller has to choose between two values.
        if (!wellFormed || request.headers.count(name)) return Refusal{std::string(badRequest), "重复或无效的请求头。"};
        // Only the first colon separates name from value, so a value such as "localhost:8080"
        // stays whole.
        request.headers.emplace(std::move(name), std::string(trimmed(line.substr(colon + 1))));
    }
    return request;
}

std::optional<std::int64_t> decimalInteger(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Checked after the sign is removed, so a lone "-" and a double sign such as "+-5" are both
    // refused.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // The magnitude is parsed unsigned because that of INT64_MIN, 9223372036854775808, is one more
    // than INT64_MAX. A number too large even for 64 unsigned bits makes from_chars report an
    // error.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > limit + 1) return std::nullopt;
        // INT64_MIN is returned directly because its magnitude does not fit the signed type and so
        // cannot be negated.
        return magnitude == limit + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > limit) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, the "/" character. The output is raw bytes and may be
        // invalid UTF-8.
        out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    return out;
}

bool isValidUTF8(std::string_view bytes) { return sharing::isValidUTF8(bytes); }

// Scripts and styles share one source. Without a nonce it is 'none', so a page sent with that
// policy can run no script and apply no style.
std::string contentSecurityPolicy(const std::optional<std::string>& nonce) {
    const std::string source = nonce ? "'nonce-" + *nonce + "'" : "'none'";
    return "default-src 'none'; script-src " + source + "; style-src " + source +
           "; img-src 'self' blob:; media-src blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none';"
           " form-action 'none'";
}

// Ends with the blank line that closes the head, so the body can be sent straight after it.
// `bodyLength` counts bytes, not characters.
std::string replyHead(std::string_view status, std::string_view contentType, std::size_t bodyLength,
                      const std::optional<std::string>& nonce) {
    std::string head;
    head += "HTTP/1.1 ";
    head += status;
    head += "\r\nContent-Type: ";
    head += contentType;
    head += "\r\nContent-Length: " + std::to_string(bodyLength);
    head += "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff"
            "\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\nCross-Origin-Resource-Policy: same-origin"
            "\r\nContent-Security-Policy: ";
    head += contentSecurityPolicy(nonce);
    head += "\r\n\r\n";
    return head;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Different lengths return early, because the comparison below needs equally long inputs.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest call sets `length` to 32 for SHA-256, which becomes 64 hexadecimal digits.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return platform::sha256HexDigits(digest, length);
}

}  // namespace tessaril::phone_http
