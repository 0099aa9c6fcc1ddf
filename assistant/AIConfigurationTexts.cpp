/*
 * Builds the two texts that tell an assistant how to start the helper executable, one as a TOML
 * block and one as a JSON object. Both take the helper's only argument from
 * toolServerClientArgument, and both pass the values they insert through the same JSON string
 * quoting.
 */
#include "assistant/AIConfigurationTexts.hpp"

#include "assistant/wire/AIJSON.hpp"

namespace tessaril::assistant {
namespace {

std::string jsonQuoted(std::string_view text) {
    std::string out;
    appendJSONStringLiteral(out, text, false);
    return out;
}

}  // namespace

std::string AIMCPConfiguration::mergedConfiguration(const std::filesystem::path& helperExecutable) const {
    // This one flag picks the BEGIN line, the table name and the END line, so the markers stay a
    // matching pair. A profile other than relay gets the document wording.
    const bool relay = profile == AIProfile::relay;
    std::string text;
    text += relay ? "# BEGIN Tessaril managed MCP connection"
                  : "# BEGIN Tessaril managed document MCP connection";
    text += "\n[mcp_servers.";
    text += relay ? "AI_Relay" : "AI_Document_Assistant";
    // TOML basic strings share JSON's double quotes and its backslash escape for a quote, so a
    // quote inside the path does not end the value early.
    text += "]\ncommand = " + jsonQuoted(helperExecutable.string());
    text += "\nargs = [" + jsonQuoted(toolServerClientArgument(AIClient::chatgpt, profile)) + "]";
    text += "\nenabled = true\n";
    text +=
        relay ? "# END Tessaril managed MCP connection" : "# END Tessaril managed document MCP connection";
    text += "\n";
    return text;
}

std::string mcpServersConfigurationJSON(AIClient client, AIProfile profile,
                                        const std::filesystem::path& helperExecutable,
                                        std::string_view language) {
    // Keys of every object in sorted order ("args" before "command"), two-space indentation,
    // " : " between key and value, slashes unescaped.
    std::string text;
    text += "{\n  \"mcpServers\" : {\n    ";
    text += jsonQuoted(displayName(profile, language));
    text += " : {\n      \"args\" : [\n        ";
    text += jsonQuoted(toolServerClientArgument(client, profile));
    text += "\n      ],\n      \"command\" : ";
    text += jsonQuoted(helperExecutable.string());
    text += "\n    }\n  }\n}";
    return text;
}

}  // namespace tessaril::assistant
