#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The launch record of crash diagnostics: a marker file "active-launch.txt" exists in the diagnostics folder
// while a launch runs; finding it at the next start reveals an unclean exit. Uncaught C++ exceptions (through
// std::set_terminate) are recorded before the process ends. Failures never reach the caller.
namespace tessaril::diagnostics {

// Once per process: reports an unclean previous exit, writes the marker, installs the terminate handler
// and records "launch_started". A second call does nothing.
void startCrashDiagnostics();
// The same in a given folder (tests); `resetForTesting` allows one more start in this process.
void startCrashDiagnosticsIn(const std::filesystem::path& directory, bool resetForTesting = false);
// Records "clean_termination" and removes the marker.
void recordCleanTermination();
void recordCleanTerminationIn(const std::filesystem::path& directory);
// Records an exception that nobody caught ("uncaught_objc_exception": name, reason, user_info, stack).
void recordUncaughtException(const std::string& name, const std::string& reason);

// The operating system's name and version from os-release ("Debian GNU/Linux 12 (bookworm)"), else "unknown".
std::string operatingSystemName();

// Whether the arguments ask for the document-switch timing lines: one of them is exactly
// "--document-switch-timing" (any position; "--document-switch-timing=1" is not it).
bool asksForDocumentSwitchTiming(const std::vector<std::string>& arguments);
// The process-wide switch: decided once, from the arguments of the first call (the process's own).
bool documentSwitchTimingEnabled(const std::vector<std::string>& arguments);

inline constexpr const char* launchMarkerFileName = "active-launch.txt";

}  // namespace tessaril::diagnostics
