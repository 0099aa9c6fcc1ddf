#pragma once

// What the reading tests share: waiting on the event loop, and 24 kHz mono 16-bit WAV bytes.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessaril::test {

// Runs the event loop until `condition` holds; false after `limitMs`.
inline bool waitFor(const std::function<bool()>& condition, int limitMs = 90'000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

inline std::string speechWAV(const std::vector<int16_t>& samples) {
    std::string wav;
    const auto u32 = [&](uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<uint32_t>(samples.size() * 2);
    wav += "RIFF";
    u32(36 + bytes);
    wav += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(24'000), u32(48'000), u16(2), u16(16);
    wav += "data";
    u32(bytes);
    wav.append(reinterpret_cast<const char*>(samples.data()), bytes);
    return wav;
}

}  // namespace tessaril::test
