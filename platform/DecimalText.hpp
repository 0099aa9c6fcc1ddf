#pragma once

// Numbers with a fixed count of decimals for log lines and stored texts: always a point as the decimal
// separator and no digit grouping, whatever locale the process runs under (QCoreApplication applies the
// user's locale to the C library on start-up, so printf's "%f" would write "0,512" under a German one).

#include <charconv>
#include <string>

namespace tessaril::platform {

inline std::string fixedDecimal(double value, int decimals) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (written.ec != std::errc()) return value < 0 ? "-inf" : "inf";
    return std::string(buffer, written.ptr);
}

}  // namespace tessaril::platform
