#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"
#include "tts-service/client/TtsClient.hpp"

namespace tessaril::tts::test {

using Json = nlohmann::json;

struct ProcessResult {
    int exitCode = -1;
    std::string standardError;
};

// Starts real service processes in a private runtime, cache and export folder.
class ServiceTest : public ::testing::Test {
protected:
    ServiceTest();

    static std::string executable();
    std::unique_ptr<TtsClient> start(const std::vector<std::string>& args, SpawnOptions options = {});
    // Runs the service to its end without a socket (command-line checks), capturing standard error.
    ProcessResult run(const std::vector<std::string>& args);

    static Json json(const Reply& r);
    static Reply expectStatus(TtsClient& c, int status, const std::string& op,
                              const std::string& resource = "", const std::string& payload = "");
    // Polls a task's events until `stop` accepts one (or a terminal event, or `limit` events).
    static std::vector<Json> events(TtsClient& c, const std::string& task,
                                    const std::function<bool(const Json&)>& stop, size_t limit = 64,
                                    uint64_t after = 0);
    static std::vector<Json> eventsUntilTerminal(TtsClient& c, const std::string& task);
    std::string sessionsFolder() const;

    tessaril::test::TempDir root_;
    std::string runtime_, cache_, exports_;
    std::vector<std::pair<std::string, std::string>> environment_;
};

// A 24 kHz mono PCM16 WAV with a loud tone; `seed` changes its bytes.
std::string referenceWav(int seed = 0, size_t samples = 24000, uint32_t rate = 24000);

}  // namespace tessaril::tts::test
