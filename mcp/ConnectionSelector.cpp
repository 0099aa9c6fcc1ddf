/*
 * Reads the client and profile from the command line and refuses anything ambiguous instead of
 * guessing. optionValue finds an option in either form, and parseConnectionSelector tries the
 * combined form with a profile suffix first, then a plain client word with a separate profile
 * option. Defaults apply only when an option is absent.
 */
#include "mcp/ConnectionSelector.hpp"

#include <string_view>

namespace tessaril::mcp {
namespace {

using assistant::AIClient;
using assistant::AIProfile;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The value of an option given as "--name=value" or "--name value". Invalid when the option is
// repeated, both forms appear, or the bare form has no value. `present` is false when neither form
// appears (then any other argument beginning with the name is an error of the caller's choosing).
struct OptionValue {
    bool valid = true;
    bool present = false;
    std::string value;
};

// Collects the positions of both forms first, so repeats and mixtures are seen before a value is
// taken.
OptionValue optionValue(const std::vector<std::string>& arguments, const std::string& name) {
    const std::string joinedPrefix = name + "=";
    std::vector<std::size_t> joined, bare;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == name)
            bare.push_back(i);
        else if (startsWith(arguments[i], joinedPrefix))
            joined.push_back(i);
    }
    OptionValue result;
    if (!joined.empty()) {
        result.present = true;
        if (joined.size() > 1 || !bare.empty())
            result.valid = false;
        else
            result.value = arguments[joined[0]].substr(joinedPrefix.size());
        return result;
    }
    if (bare.size() == 1) {
        result.present = true;
        if (bare[0] + 1 >= arguments.size())
            result.valid = false;
        else
            result.value = arguments[bare[0] + 1];
        return result;
    }
    if (bare.size() > 1) {
        result.present = true;
        result.valid = false;
        return result;
    }
    // Reached only when neither form appears. A near miss such as "--clients" makes the result
    // invalid, so a typo does not silently select the default.
    for (const auto& argument : arguments)
        if (startsWith(argument, name)) result.valid = false;
    return result;
}

// An absent option means relay; an unknown value gives nullopt.
std::optional<AIProfile> profileOption(const std::vector<std::string>& arguments) {
    OptionValue option = optionValue(arguments, "--profile");
    if (!option.valid) return std::nullopt;
    if (!option.present) return AIProfile::relay;
    if (option.value == "relay") return AIProfile::relay;
    if (option.value == "documents") return AIProfile::documents;
    return std::nullopt;
}

std::optional<AIClient> clientWord(std::string_view word) {
    if (word == "chatgpt") return AIClient::chatgpt;
    if (word == "doubao") return AIClient::doubao;
    if (word == "workbuddy") return AIClient::workbuddy;
    // Three spellings lead to the same client, so claudeCode is never returned.
    if (word == "claude" || word == "claudeCode" || word == "claudeDesktop") return AIClient::claudeDesktop;
    return std::nullopt;
}

}  // namespace

std::optional<ConnectionSelector> parseConnectionSelector(const std::vector<std::string>& arguments) {
    OptionValue client = optionValue(arguments, "--client");
    if (!client.valid) return std::nullopt;
    if (!client.present) {
        auto profile = profileOption(arguments);
        if (!profile) return std::nullopt;
        return ConnectionSelector{AIClient::chatgpt, *profile};
    }
    const std::string& value = client.value;
    // For "doubao-document" the nine-character suffix is cut off, leaving "doubao" and the
    // documents profile.
    for (auto [suffix, profile] :
         {std::pair<std::string_view, AIProfile>{"-relay", AIProfile::relay},
          std::pair<std::string_view, AIProfile>{"-document", AIProfile::documents}}) {
        // The strict comparison keeps at least one character for the client word.
        if (value.size() > suffix.size() &&
            value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0) {
            if (auto word = clientWord(std::string_view(value).substr(0, value.size() - suffix.size()))) {
                // The suffix already names the profile, so a separate option is refused even if it
                // agrees.
                for (const auto& argument : arguments)
                    if (startsWith(argument, "--profile")) return std::nullopt;
                return ConnectionSelector{*word, profile};
            }
        }
    }
    // Also reached when the word before a suffix is unknown; "other-relay" then fails here as a
    // whole.
    auto word = clientWord(value);
    if (!word) return std::nullopt;
    auto profile = profileOption(arguments);
    if (!profile) return std::nullopt;
    return ConnectionSelector{*word, *profile};
}

}  // namespace tessaril::mcp
