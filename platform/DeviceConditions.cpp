/*
 * Reads small text files under replaceable roots and turns them into a power, thermal or memory
 * answer, keeping nothing between calls. The helpers mark an absent or malformed value with an
 * empty optional, and each query then falls back: to no power saving, to a nominal thermal state,
 * to no cgroup cap, or to half the physical memory when the available figure cannot be found.
 */
#include "platform/DeviceConditions.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace tessaril::platform {
namespace fs = std::filesystem;

namespace {

// Returns at most the first 4096 bytes, cut to what was really read, so the file's reported size
// plays no part. An empty file gives an empty string, not nullopt.
std::optional<std::string> readSmallFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

std::string trimmed(std::string text) {
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return text;
}

std::optional<long long> readInteger(const fs::path& path) {
    auto text = readSmallFile(path);
    if (!text) return std::nullopt;
    try {
        size_t used = 0;
        auto t = trimmed(*text);
        long long value = std::stoll(t, &used);
        // The number must fill the whole trimmed text: "45000\n" gives 45000, while "12 kB" stops
        // after 2 of 5 characters and gives nullopt. A word such as "max" makes stoll throw, which
        // ends as nullopt too.
        if (used != t.size()) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

std::uint64_t halfPhysicalMemory() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    // Both factors are widened before they are multiplied. For example, 4194304 pages of 4096
    // bytes are 16 GiB, so the result is 8 GiB.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2;
}

}  // namespace

LinuxDeviceConditions::LinuxDeviceConditions(fs::path sysRoot, fs::path procRoot, fs::path cgroupRoot,
                                             fs::path powerProfilesState)
    : sysRoot_(std::move(sysRoot)),
      procRoot_(std::move(procRoot)),
      cgroupRoot_(std::move(cgroupRoot)),
      powerProfilesState_(std::move(powerProfilesState)) {}

bool LinuxDeviceConditions::isLowPowerModeEnabled() const {
    if (auto profile = readSmallFile(sysRoot_ / "firmware/acpi/platform_profile")) {
        auto value = trimmed(*profile);
        if (value == "low-power" || value == "quiet") return true;
    }
    if (auto state = readSmallFile(powerProfilesState_)) {
        std::istringstream lines(*state);
        std::string line;
        while (std::getline(lines, line)) {
            line = trimmed(line);
            // The first "Profile=" line decides, whatever follows it; 8 is the length of that
            // prefix.
            if (line.rfind("Profile=", 0) == 0) return trimmed(line.substr(8)) == "power-saver";
        }
    }
    return false;
}

ThermalState LinuxDeviceConditions::thermalState() const {
    ThermalState worst = ThermalState::nominal;
    std::error_code error;
    fs::directory_iterator zones(sysRoot_ / "class/thermal", error);
    if (error) return worst;
    for (const auto& entry : zones) {
        auto name = entry.path().filename().string();
        if (name.rfind("thermal_zone", 0) != 0) continue;
        auto temperature = readInteger(entry.path() / "temp");
        if (!temperature) continue;
        for (int trip = 0; trip < 32; ++trip) {
            auto type = readSmallFile(entry.path() / ("trip_point_" + std::to_string(trip) + "_type"));
            // Trip points are numbered from 0, so the first missing type file ends this zone.
            if (!type) break;
            auto limit = readInteger(entry.path() / ("trip_point_" + std::to_string(trip) + "_temp"));
            // Only a readable, positive limit that the temperature has reached counts. At 90000, a
            // passive limit of 80000 is reached and a hot limit of 95000 is not, so the zone gives
            // fair. A kind not named below, such as "active", leaves the state nominal.
            if (!limit || *limit <= 0 || *temperature < *limit) continue;
            auto kind = trimmed(*type);
            ThermalState reached = ThermalState::nominal;
            if (kind == "critical") reached = ThermalState::critical;
            else if (kind == "hot") reached = ThermalState::serious;
            else if (kind == "passive") reached = ThermalState::fair;
            if (static_cast<int>(reached) > static_cast<int>(worst)) worst = reached;
        }
    }
    return worst;
}

std::uint64_t LinuxDeviceConditions::availableMemoryBytes() const {
    std::optional<std::uint64_t> available;
    if (auto meminfo = readSmallFile(procRoot_ / "meminfo")) {
        std::istringstream lines(*meminfo);
        std::string key;
        unsigned long long kib = 0;
        std::string unit;
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            if (fields >> key >> kib && key == "MemAvailable:") {
                available = static_cast<std::uint64_t>(kib) * 1024;
                break;
            }
        }
    }
    if (!available) return halfPhysicalMemory();

    // The cgroup (v2) of this process: "0::/some/path".
    if (auto membership = readSmallFile(procRoot_ / "self/cgroup")) {
        std::istringstream lines(*membership);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("0::", 0) != 0) continue;
            auto relative = trimmed(line.substr(3));
            // relative_path drops the leading slash: joining with an absolute path would replace
            // cgroupRoot_ altogether.
            auto folder = cgroupRoot_ / fs::path(relative).relative_path();
            auto limit = readSmallFile(folder / "memory.max");
            auto current = readInteger(folder / "memory.current");
            if (limit && trimmed(*limit) != "max" && current) {
                if (auto max = readInteger(folder / "memory.max"); max && *max >= 0) {
                    // Compared first because a negative difference would turn into a huge unsigned
                    // number: a limit of 1000 with 1200 in use gives 0.
                    std::uint64_t room = *max > *current ? static_cast<std::uint64_t>(*max - *current) : 0;
                    available = std::min(*available, room);
                }
            }
            break;
        }
    }
    return *available;
}

DeviceConditions& systemDeviceConditions() {
    static LinuxDeviceConditions conditions;
    return conditions;
}

}  // namespace tessaril::platform
