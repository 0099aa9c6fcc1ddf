#include "sharing/share/ShareHTTPMessages.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "localization/L10n.hpp"

namespace tessaril::sharing {

std::string_view shareStatusReason(int status) {
    static const std::array<std::pair<int, std::string_view>, 12> reasons{{
        {200, "OK"}, {303, "See Other"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
        {404, "Not Found"}, {413, "Content Too Large"}, {416, "Range Not Satisfiable"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {409, "Conflict"}, {500, "Internal Server Error"},
    }};
    for (const auto& [code, reason] : reasons)
        if (code == status) return reason;
    return "Error";
}

std::string shareResponseBytes(int status, std::string_view body, std::string_view contentType,
                               std::string_view extraHeaderLines, const std::optional<std::string>& nonce,
                               std::string_view referrerPolicy) {
    std::string payload(body);
    if (contentType.rfind("text/plain", 0) == 0)
        payload = L10n::localizedString(body, L10n::currentLanguageCode());
    const std::string source = nonce ? "'nonce-" + *nonce + "'" : std::string("'none'");
    std::string head;
    head += "HTTP/1.1 " + std::to_string(status) + " " + std::string(shareStatusReason(status)) + "\r\n";
    head += "Content-Type: " + std::string(contentType) + "\r\n";
    head += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
    head += "Cache-Control: no-store\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    head += "X-Frame-Options: DENY\r\n";
    head += "Cross-Origin-Resource-Policy: same-origin\r\n";
    head += "Referrer-Policy: " + std::string(referrerPolicy) + "\r\n";
    head += "Content-Security-Policy: default-src 'none'; img-src 'self' data:; media-src 'self'; frame-src 'self'; "
            "style-src " + source + "; script-src " + source +
            "; connect-src 'self'; form-action 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'\r\n";
    head += "Connection: close\r\n";
    head += std::string(extraHeaderLines);
    head += "\r\n";
    return head + payload;
}

}  // namespace tessaril::sharing
