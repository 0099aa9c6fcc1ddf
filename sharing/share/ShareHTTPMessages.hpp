#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// The share web server's wire format: the strict reader of one HTTP/1.1 request (head and small body) and
// the writer of complete in-memory responses with their security headers. Pure functions, any thread.
namespace tessaril::sharing {

inline constexpr std::size_t shareMaximumHeadBytes = 16'384;
inline constexpr std::size_t shareMaximumBodyBytes = 1'024;

struct ShareHTTPRequest {
    std::string method;                          // "GET" or "POST"
    std::string path;                            // the target, percent-encoded as it arrived
    std::map<std::string, std::string> headers;  // lower-case names, trimmed values
    std::string body;
    std::string host;
};

struct ShareIntakeOutcome {
    enum class Kind { needMore, complete, refused };
    Kind kind = Kind::needMore;
    int status = 0;        // refused: 400 or 431
    std::string message;   // refused: the message key
    ShareHTTPRequest request;
};

// Reads the bytes gathered so far. `boundAddress` empty means the server has no bound address yet.
// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view bytes);

ShareIntakeOutcome parseShareRequest(std::string_view buffer, std::string_view boundAddress, int port);

// "OK", "See Other", ... ; "Error" for a status outside the table.
std::string_view shareStatusReason(int status);

// The complete bytes of an in-memory response. A "text/plain" body is a message key, translated into the
// app's interface language; any other body is sent as given. `extraHeaderLines` are whole lines with CR LF.
std::string shareResponseBytes(int status, std::string_view body, std::string_view contentType,
                               std::string_view extraHeaderLines, const std::optional<std::string>& nonce,
                               std::string_view referrerPolicy);

}  // namespace tessaril::sharing
