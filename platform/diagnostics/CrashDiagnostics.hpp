#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The local crash-diagnostics event file: one JSON event per line in
// "$XDG_DATA_HOME/Tessaril/Diagnostics/diagnostic-events.jsonl", rotated to
// "diagnostic-events.previous.jsonl" when it has grown past 10,000,000 bytes. Qt-free, so that core code
// (the model scheduler) can record events too.
namespace tessaril::diagnostics {

// The diagnostics folder; none when the data folder cannot be resolved.
std::optional<std::filesystem::path> crashDiagnosticsDirectory();

// Appends one event {"fields":{...},"kind":...,"stack":[...],"timestamp":"YYYY-MM-DDTHH:MM:SSZ"} (keys sorted,
// compact, "/" written as "\/") and syncs it to disk. Serialised process-wide; never throws: a failure is
// logged ("Tessaril: could not write local diagnostic event <kind>: <reason>") and the event is lost.
void recordDiagnosticEvent(const std::string& kind, const std::map<std::string, std::string>& fields,
                           const std::vector<std::string>& stack);

// The same into a given folder (tests, tools).
void recordDiagnosticEventIn(const std::filesystem::path& directory, const std::string& kind,
                             const std::map<std::string, std::string>& fields, const std::vector<std::string>& stack);

// The encoded line without its line feed.
std::string encodeDiagnosticEvent(const std::string& timestamp, const std::string& kind,
                                  const std::map<std::string, std::string>& fields,
                                  const std::vector<std::string>& stack);

// Symbol texts of the calling thread's stack, innermost first.
std::vector<std::string> currentCallStackSymbols();

inline constexpr const char* diagnosticEventsFileName = "diagnostic-events.jsonl";
inline constexpr const char* previousDiagnosticEventsFileName = "diagnostic-events.previous.jsonl";
inline constexpr unsigned long long diagnosticEventsSizeLimit = 10'000'000;

}  // namespace tessaril::diagnostics
