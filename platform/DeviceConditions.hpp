#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

// The device's condition as model work sees it: the power-saving mode, the thermal state and the memory
// that is available now. Code that decides about heavy work takes a DeviceConditions so that tests can set
// each value by hand (FixedDeviceConditions); the app uses the Linux reader.
namespace tessaril::platform {

// The thermal state and its integer code: 0 nominal, 1 fair, 2 serious, 3 critical.
enum class ThermalState : int { nominal = 0, fair = 1, serious = 2, critical = 3 };

class DeviceConditions {
public:
    virtual ~DeviceConditions() = default;
    // True while the machine runs in its power-saving profile ("Low Power Mode").
    virtual bool isLowPowerModeEnabled() const = 0;
    virtual ThermalState thermalState() const = 0;
    // Bytes of memory available to this process now. Never fails.
    virtual std::uint64_t availableMemoryBytes() const = 0;
    // The same estimate, never taken from a cached reading: for decisions that must see memory as it is now.
    virtual std::uint64_t currentAvailableMemoryBytes() const { return availableMemoryBytes(); }
    // The thermal state and the power-saving profile, likewise never from a cached reading.
    virtual ThermalState currentThermalState() const { return thermalState(); }
    virtual bool currentLowPowerModeEnabled() const { return isLowPowerModeEnabled(); }
};

// The Linux reader. Read afresh on every call:
// - low power: "/sys/firmware/acpi/platform_profile" reads "low-power" or "quiet", or power-profiles-daemon's
//   state file names the "power-saver" profile;
// - thermal: the hottest thermal zone against its own trip points (passive -> fair, hot -> serious,
//   critical -> critical); nominal when no zone can be read;
// - memory: "MemAvailable" of /proc/meminfo, capped by the room left under the process's cgroup limit
//   (memory.max - memory.current); half of the physical memory when /proc/meminfo cannot be read.
class LinuxDeviceConditions final : public DeviceConditions {
public:
    // The roots are replaceable so that tests can point the reader at a fake tree.
    explicit LinuxDeviceConditions(std::filesystem::path sysRoot = "/sys", std::filesystem::path procRoot = "/proc",
                                   std::filesystem::path cgroupRoot = "/sys/fs/cgroup",
                                   std::filesystem::path powerProfilesState =
                                       "/var/lib/power-profiles-daemon/state.ini");
    bool isLowPowerModeEnabled() const override;
    ThermalState thermalState() const override;
    std::uint64_t availableMemoryBytes() const override;

private:
    std::filesystem::path sysRoot_, procRoot_, cgroupRoot_, powerProfilesState_;
};

// The process-wide Linux reader.
DeviceConditions& systemDeviceConditions();

// Conditions set by hand (tests, tools). Thread-safe.
class FixedDeviceConditions final : public DeviceConditions {
public:
    explicit FixedDeviceConditions(std::uint64_t availableBytes = 8ull << 30, ThermalState thermal = ThermalState::nominal,
                                   bool lowPower = false)
        : available_(availableBytes), thermal_(thermal), lowPower_(lowPower) {}
    bool isLowPowerModeEnabled() const override { return lowPower_.load(); }
    ThermalState thermalState() const override { return thermal_.load(); }
    std::uint64_t availableMemoryBytes() const override { return available_.load(); }
    void setAvailableMemoryBytes(std::uint64_t bytes) { available_ = bytes; }
    void setThermalState(ThermalState state) { thermal_ = state; }
    void setLowPowerMode(bool on) { lowPower_ = on; }

private:
    std::atomic<std::uint64_t> available_;
    std::atomic<ThermalState> thermal_;
    std::atomic<bool> lowPower_;
};

}  // namespace tessaril::platform
