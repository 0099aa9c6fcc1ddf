#pragma once

// The short, stable user-facing codes ("E" and five digits) shown next to failed background work.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <cstdint>

namespace tessaril {

// One failed background task as the analytics page lists it.
struct AnalyticsFailure {
    std::string id;
    std::string itemName;
    std::string taskName;  // localized
    std::string message;
    std::optional<std::int64_t> failedAt;  // milliseconds since 1970
    std::string errorCode;
    bool operator==(const AnalyticsFailure&) const = default;

    // The 24 user-facing codes.
    static const std::set<std::string, std::less<>>& userFacingErrorCodes();

    // The user-facing code of a failure from its task kind (may be empty), internal failure code and message.
    // A code that already is user-facing comes back unchanged; then a known message (in any interface language)
    // decides; then the failure code; then the task kind. Pure; never fails.
    static std::string deriveErrorCode(std::string_view taskKind, const std::optional<std::string>& failureCode,
                                       std::string_view message);
};

}  // namespace tessaril
