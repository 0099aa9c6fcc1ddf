#pragma once

#include <cstdint>
#include <string>

#include "vault/sharing/ShareRecords.hpp"

// Texts of share packages that the share pages show beside the records' own labels. Pure; any thread.
namespace tessaril {

// The time left until `until`, counted from `now` (0 s once past): seconds, minutes and seconds, or hours and
// minutes, in the current interface language.
std::string remainingText(ShareTime until, ShareTime now = std::chrono::system_clock::now());
// The reset confirmation's duration: whole minutes below an hour, else whole hours.
std::string shareResetDurationText(std::int64_t seconds);

}  // namespace tessaril
