#pragma once

#include "models/TrustedModelDownload.hpp"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tessaril::test {

// Runs a program with an argument vector; throws when it cannot start or exits non-zero.
void runProgram(const std::vector<std::string>& arguments);

// Deterministic pseudo-random bytes.
std::string patternBytes(std::size_t size, unsigned seed);

// A real loopback model hub (tests/tools/model_hub.py) with an HTTPS listener whose certificate is
// signed by a CA made for this test run with the openssl command, and a plain HTTP listener.
// One hub serves a whole test program; tests reset its rules and log.
class LoopbackHub {
public:
    static LoopbackHub& shared();
    ~LoopbackHub();

    std::string httpsBase() const { return "https://127.0.0.1:" + std::to_string(httpsPort_); }
    std::string httpBase() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }
    const std::string& caPath() const { return caPath_; }

    // Places a file at <repo>/<revision>/<path> of the hub.
    void addFile(const std::string& repo, const std::string& revision, const std::string& path, const std::string& bytes);
    void setRules(const nlohmann::json& rules);
    void clearLog();
    std::vector<nlohmann::json> log() const;
    // Log entries whose file path contains `fragment`.
    std::vector<nlohmann::json> requestsFor(const std::string& fragment) const;

private:
    LoopbackHub();
    std::filesystem::path folder_;
    std::string caPath_;
    int httpsPort_ = 0;
    int httpPort_ = 0;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
};

// A catalog entry built from file contents, published on the hub under both revisions.
struct GeneratedModel {
    models::TrustedModelDownload entry;
    std::vector<std::string> contents;  // in entry.files order
};

GeneratedModel makeModel(const std::string& modelID, const std::string& revision, const std::string& huggingFaceRevision,
                         const std::vector<std::pair<std::string, std::size_t>>& files, unsigned seed);
void publish(LoopbackHub& hub, const GeneratedModel& model);
// A catalog file written to `path` holding the entries.
void writeCatalog(const std::filesystem::path& path, const std::vector<models::TrustedModelDownload>& entries);

}  // namespace tessaril::test
