#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Clock.hpp"
#include "platform/DeviceConditions.hpp"

// The model scheduler's plain-text event log ("model-scheduler.log" in the vault's metadata folder). One line
// per event:
//   2026-01-02T03:04:05Z id=<UUID upper case> model=<raw> revision=<pinned> kind=<kind> input_size=<n>
//   priority=<-1..2> event=<name> available_bytes=<n> thermal=<0..3> low_power=<true|false>[ elapsed_ms=<n>]
// The file is opened, appended to and closed for every line, and rotated to "<name>.previous" once it has
// grown past 5,000,000 bytes. Nothing here ever fails towards the caller.
namespace tessaril::models {

class SchedulerEventLog {
public:
    static constexpr std::uintmax_t rotationLimit = 5'000'000;

    SchedulerEventLog(std::optional<std::filesystem::path> path, const platform::Clock& clock,
                      const platform::DeviceConditions& conditions);

    const std::optional<std::filesystem::path>& path() const { return path_; }
    // "<path>.previous".
    std::optional<std::filesystem::path> previousPath() const;

    // Appends one line; every argument is written as given (the id in upper case).
    void write(const std::string& leaseID, const std::string& model, const std::string& revision,
               const std::string& operationKind, std::int64_t inputSize, int priority, const std::string& event,
               std::optional<std::int64_t> elapsedMilliseconds) const;

    // Formats a wall time as "YYYY-MM-DDTHH:MM:SSZ".
    static std::string internetDateTime(platform::Clock::WallTime time);

private:
    std::optional<std::filesystem::path> path_;
    const platform::Clock& clock_;
    const platform::DeviceConditions& conditions_;
};

}  // namespace tessaril::models
