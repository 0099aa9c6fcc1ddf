#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The HTTP pieces of the phone upload server that need no connection: the request head parser, the reply
// head, the integer and percent-decoding rules, and constant-time comparison of secrets. Pure functions.
namespace tessaril::phone_http {

// One parsed request head.
struct Request {
    std::string method;
    std::string target;
    std::string path;  // percent-decoded
    std::vector<std::pair<std::string, std::optional<std::string>>> query;  // names and values decoded, "+" kept
    std::map<std::string, std::string> headers;  // lower-cased name -> trimmed value
    std::optional<std::string> header(const std::string& name) const;
    // The value of the first query item with that name (none when absent or without "=").
    std::optional<std::string> firstQueryValue(const std::string& name) const;
    bool hasQueryItem(const std::string& name) const;
};

// A refusal: status text ("400 Bad Request") and the plain-text key sent as the body.
struct Refusal {
    std::string status;
    std::string text;
};

// Request line and header lines (no Host, Origin or token checks). An absent head (bytes that were not
// UTF-8) is refused like an empty one.
std::variant<Request, Refusal> parseRequestHead(const std::optional<std::string>& head);

// An optional "+" or "-" and one or more ASCII digits that fit a signed 64-bit integer.
std::optional<std::int64_t> decimalInteger(std::string_view text);

// "%XX" sequences decoded; none when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text);

// True for well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

// The fixed reply head for a body of `bodyLength` bytes; the policy allows scripts and styles only with
// the nonce, when one is given.
std::string replyHead(std::string_view status, std::string_view contentType, std::size_t bodyLength,
                      const std::optional<std::string>& nonce);
std::string contentSecurityPolicy(const std::optional<std::string>& nonce);

// Equality of two secrets in time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);

}  // namespace tessaril::phone_http
