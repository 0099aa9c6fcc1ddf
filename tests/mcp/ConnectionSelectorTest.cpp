/*
 * Runs a table of command lines through parseConnectionSelector and compares the client and
 * profile it returns, or its refusal, with the expected pair. The rows do not depend on one
 * another, so a new spelling is covered by adding a row.
 */
#include <gtest/gtest.h>

#include "mcp/ConnectionSelector.hpp"

using namespace tessaril::mcp;
using tessaril::assistant::AIClient;
using tessaril::assistant::AIProfile;

namespace {

// An empty expected means that the parser must refuse the arguments. The program name is not part
// of arguments.
struct Row {
    std::vector<std::string> arguments;
    std::optional<std::pair<AIClient, AIProfile>> expected;
};

TEST(ConnectionSelectorTest, Table) {
    using P = std::pair<AIClient, AIProfile>;
    // The client suffix is singular (-document) while the --profile value is plural (documents);
    // the swapped spellings are refused. A suffix combined with --profile is refused too, and so
    // is an option given twice, even with equal values. --clientx is refused on its own but passes
    // after the plain word "other", as the last row shows.
    const Row rows[] = {
        {{}, P{AIClient::chatgpt, AIProfile::relay}},
        {{"--protocol-test"}, P{AIClient::chatgpt, AIProfile::relay}},
        {{"--client=claude-document"}, P{AIClient::claudeDesktop, AIProfile::documents}},
        {{"--client", "claude-document"}, P{AIClient::claudeDesktop, AIProfile::documents}},
        {{"--client=claude-documents"}, std::nullopt},
        {{"--client=chatgpt-relay"}, P{AIClient::chatgpt, AIProfile::relay}},
        {{"--client=doubao-document"}, P{AIClient::doubao, AIProfile::documents}},
        {{"--client=workbuddy-relay"}, P{AIClient::workbuddy, AIProfile::relay}},
        {{"--client=claudeCode-relay"}, P{AIClient::claudeDesktop, AIProfile::relay}},
        {{"--client=claudeDesktop"}, P{AIClient::claudeDesktop, AIProfile::relay}},
        {{"--client=claude-relay", "--profile=documents"}, std::nullopt},
        {{"--client=claude", "--profile=documents"}, P{AIClient::claudeDesktop, AIProfile::documents}},
        {{"--client=claude", "--profile", "documents"}, P{AIClient::claudeDesktop, AIProfile::documents}},
        {{"--client=claude", "--profile"}, std::nullopt},
        {{"--client=claude", "--profile=document"}, std::nullopt},
        {{"--client=claude", "--profile=relay", "--profile=relay"}, std::nullopt},
        {{"--client=doubao-relay", "--client=doubao-relay"}, std::nullopt},
        {{"--client=doubao-relay", "--client"}, std::nullopt},
        {{"--client"}, std::nullopt},
        {{"--client", "doubao", "--client", "doubao"}, std::nullopt},
        {{"--clientx"}, std::nullopt},
        {{"--profilex"}, std::nullopt},
        {{"--profile=documents"}, P{AIClient::chatgpt, AIProfile::documents}},
        {{"--client=ChatGPT-relay"}, std::nullopt},
        {{"--client=claude-"}, std::nullopt},
        {{"--client="}, std::nullopt},
        {{"--client=doubao", "other", "--clientx"}, P{AIClient::doubao, AIProfile::relay}},
    };
    for (const auto& row : rows) {
        // The parser gets a full argument vector, so the row with no arguments becomes a vector
        // holding just the program name.
        std::vector<std::string> arguments{"/usr/bin/tessaril-mcp"};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        auto selector = parseConnectionSelector(arguments);
        std::string shown;
        for (const auto& a : row.arguments) shown += a + " ";
        // Stops at the first mismatch, which also guarantees that row.expected holds a value
        // whenever selector does below.
        ASSERT_EQ(selector.has_value(), row.expected.has_value()) << shown;
        if (selector) {
            EXPECT_EQ(selector->client, row.expected->first) << shown;
            EXPECT_EQ(selector->profile, row.expected->second) << shown;
        }
    }
}

}  // namespace
