#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "assistant/wire/AIConnectionFiles.hpp"

// The configuration texts users paste into their assistants. The app never edits an assistant's own
// configuration file. Pure; any thread.
namespace tessaril::assistant {

// The Codex configuration model of one connection.
struct AIMCPConfiguration {
    AIProfile profile = AIProfile::relay;

    // Raised by a connection whose folder in the shared container cannot be resolved.
    struct ConfigurationError : std::runtime_error {
        enum class Code { unavailable };
        explicit ConfigurationError(Code code) : std::runtime_error("ai.error.configuration"), code(code) {}
        Code code;
    };

    // The profile's six-line managed TOML block for Codex, followed by one line feed.
    std::string mergedConfiguration(const std::filesystem::path& helperExecutable) const;
};

// The pretty-printed {"mcpServers": {<display name>: {"args": [<argument>], "command": <path>}}} text
// for Claude and WorkBuddy; the display name follows `language`.
std::string mcpServersConfigurationJSON(AIClient client, AIProfile profile,
                                        const std::filesystem::path& helperExecutable,
                                        std::string_view language);

}  // namespace tessaril::assistant
