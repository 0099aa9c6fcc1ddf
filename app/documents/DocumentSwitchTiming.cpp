// The timing lines of one switch between documents, on request of the launch argument.

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "app/shell/ShellValues.hpp"
#include "platform/diagnostics/CrashLaunch.hpp"
#include "platform/Log.hpp"

namespace tessaril {

bool DocumentSwitchTiming::isEnabled() {
    // Without the application object there are no arguments to read yet, and nothing is decided.
    if (!QCoreApplication::instance()) return false;
    static const bool enabled = [] {
        std::vector<std::string> arguments;
        for (const QString& argument : QCoreApplication::arguments()) arguments.push_back(argument.toStdString());
        return diagnostics::documentSwitchTimingEnabled(arguments);
    }();
    return enabled;
}

double DocumentSwitchTiming::uptime() {
    timespec clock{};
    clock_gettime(CLOCK_MONOTONIC, &clock);
    return static_cast<double>(clock.tv_sec) + static_cast<double>(clock.tv_nsec) / 1e9;
}

double DocumentSwitchTiming::logStage(const std::string& stage, std::optional<double> since) const {
    const double now = uptime();
    if (!isEnabled()) return now;
    const auto elapsed = static_cast<long long>((now - start) * 1'000'000);
    const auto duration = static_cast<long long>((now - since.value_or(start)) * 1'000'000);
    char line[256];
    std::snprintf(line, sizeof line, "tab=%s stage=%s elapsed_us=%lld duration_us=%lld", token.c_str(), stage.c_str(),
                  elapsed, duration);
    platform::log(platform::LogLevel::notice, "DocumentSwitch", line);
    return now;
}

}  // namespace tessaril
