#pragma once

#include <optional>
#include <string>
#include <vector>

#include "assistant/wire/AIConnectionFiles.hpp"

// The tool server's command line: "--client=<client>-<relay|document>" (or the older "--client <word>"
// with "--profile <relay|documents>") selects the connection. Matching is exact and case-sensitive.
namespace tessaril::mcp {

struct ConnectionSelector {
    assistant::AIClient client = assistant::AIClient::chatgpt;  // never claudeCode
    assistant::AIProfile profile = assistant::AIProfile::relay;
};

// `arguments` is the whole argument list, the program path first. nullopt: the selector is invalid.
std::optional<ConnectionSelector> parseConnectionSelector(const std::vector<std::string>& arguments);

inline constexpr const char* kUsageLine =
    "Invalid connection selector. Use --client=<chatgpt|doubao|workbuddy|claude>-<relay|document>.\n";

}  // namespace tessaril::mcp
