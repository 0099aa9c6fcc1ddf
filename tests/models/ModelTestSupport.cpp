/*
 * Sets up the environment of the model tests and provides a local hub that serves generated
 * models. makeModel produces bytes with a matching catalog entry, publish copies them into the
 * hub's root folder, and writeCatalog stores entries as JSON. The hub is a separate Python process
 * that is given paths to its rules, request log and port numbers, so tests steer and observe it
 * through files in one temporary folder. That folder, the certificates and the first rules are
 * made before the process starts.
 */
#include "tests/models/ModelTestSupport.hpp"

#include "models/ModelFiles.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program. Both spawn calls pass it on, so children inherit
// the environment as it stands at that moment.
extern char** environ;

namespace tessaril::test {
namespace fs = std::filesystem;

namespace {

// Every test of this program runs in its own XDG folders with a Simplified Chinese interface, so that
// messages compare against their source texts whatever the machine's language.
class SandboxEnvironment : public ::testing::Environment {
public:
    // The folder comes first because the environment variables point into it.
    void SetUp() override {
        folder_ = std::make_unique<TempDir>("tessaril-models-env");
        environment_ = std::make_unique<ScopedEnvironment>();
        environment_->useXdgSandbox(folder_->path());
        environment_->set("LANGUAGE", "zh_CN");
    }
    // Takes things down in reverse, so the environment object is gone before the folder it refers
    // to is removed.
    void TearDown() override {
        environment_.reset();
        folder_.reset();
    }

private:
    std::unique_ptr<TempDir> folder_;
    std::unique_ptr<ScopedEnvironment> environment_;
};

// The initializer does the work: it registers the environment before main runs. GoogleTest owns
// the object and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const sandbox = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

}  // namespace

// Runs a program to its end, found through PATH, and throws unless it exits with 0. The list must
// not be empty, since its first element names the program.
void runProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // The pointers lead into the caller's strings, which outlive the call. posix_spawnp wants
    // char* but does not write through it.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // The spawn functions return the error number instead of setting errno.
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + arguments[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal counts as failure too, because WIFEXITED is then false.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(arguments[0] + " failed");
}

// The same size and seed give the same bytes on each run, so digests are reproducible. With one
// seed, a shorter result is the beginning of a longer one.
std::string patternBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // In a generator modulo a power of two the low bits repeat after short periods, so the top
        // 8 bits are used.
        bytes[i] = static_cast<char>(state >> 56);
    }
    return bytes;
}

// The hub starts at the first call, so programs that never ask for it pay nothing. If the
// constructor throws, the next call tries again.
LoopbackHub& LoopbackHub::shared() {
    static LoopbackHub hub;
    return hub;
}

// The folder goes with the hub process, which ends when this process does (its stdin closes): some test
// programs leave with _Exit, which skips the destructor of this shared instance.
LoopbackHub::LoopbackHub() {
    // mkdtemp writes the chosen name over the X characters, which is why this is a writable array.
    char pattern[] = "/tmp/tessaril-hub-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    const std::string dir = folder_.string();
    caPath_ = dir + "/ca.pem";
    // A CA and a server certificate for 127.0.0.1, made for this run.
    runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                dir + "/ca.key", "-out", caPath_, "-days", "2", "-subj", "/CN=Tessaril Test CA"});
    runProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"});
    // The address has to appear as an IP entry of subjectAltName, because TLS clients match an
    // address against that.
    writeFile(folder_ / "san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    runProgram({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", caPath_, "-CAkey", dir + "/ca.key",
                "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile", dir + "/san.ext"});
    fs::create_directories(folder_ / "root");
    setRules(nlohmann::json::array());

    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    // The environment variable takes precedence over the source folder compiled in.
    const std::string script = std::string(source ? source : TESSARIL_MODELS_TEST_SOURCE_DIR) + "/tests/tools/model_hub.py";
    std::vector<std::string> arguments{"/usr/bin/python3", script, "--root", dir + "/root", "--rules", dir + "/rules.json",
                                       "--log", dir + "/log.jsonl", "--ports", dir + "/ports", "--cert", dir + "/server.pem",
                                       "--key", dir + "/server.key", "--remove-on-exit", dir};
    std::vector<char*> argv;
    // Pointers are taken once the list is complete; a later push_back could move the strings and
    // leave them dangling.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    // Close-on-exec keeps the write end out of the child. Otherwise the hub would hold its own
    // stdin open and never see it close.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate made by dup2 does not carry close-on-exec, so the read end survives in the
    // child as its stdin.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        throw std::runtime_error("cannot start the test hub");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
    // Kept open for the life of the hub; closing it, even through process exit, is the signal to
    // end.
    stdinFd_ = pipeFds[1];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The appearance of the ports file marks the hub as ready. It is polled every 20 ms for up to
    // 20 seconds.
    while (!fs::exists(folder_ / "ports")) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the test hub did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::istringstream ports(readFile(folder_ / "ports"));
    ports >> httpsPort_ >> httpPort_;
}

LoopbackHub::~LoopbackHub() {
    // Closing stdin and SIGTERM both ask the hub to end, and waitpid then reaps it, so the folder
    // is removed after its user is gone.
    if (stdinFd_ >= 0) ::close(stdinFd_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // The hub is also told to remove this folder on exit, so it may have vanished already. The
    // error code keeps that from throwing out of a destructor.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

void LoopbackHub::addFile(const std::string& repo, const std::string& revision, const std::string& path, const std::string& bytes) {
    writeFile(folder_ / "root" / repo / revision / path, bytes);
}

// Replaces the whole rule set; nothing is merged with earlier rules.
void LoopbackHub::setRules(const nlohmann::json& rules) { writeFile(folder_ / "rules.json", rules.dump()); }

void LoopbackHub::clearLog() {
    std::error_code ignored;
    fs::remove(folder_ / "log.jsonl", ignored);
}

std::vector<nlohmann::json> LoopbackHub::log() const {
    std::vector<nlohmann::json> entries;
    // Without a log file the stream fails to open, the loop does not run and the answer is empty.
    std::ifstream in(folder_ / "log.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
    }
    return entries;
}

std::vector<nlohmann::json> LoopbackHub::requestsFor(const std::string& fragment) const {
    std::vector<nlohmann::json> matching;
    for (auto& entry : log()) {
        // Matches any part of the path. An entry without a path gets a null one from operator[],
        // which is_string rejects.
        if (entry["path"].is_string() && entry["path"].get<std::string>().find(fragment) != std::string::npos) matching.push_back(entry);
    }
    return matching;
}

GeneratedModel makeModel(const std::string& modelID, const std::string& revision, const std::string& huggingFaceRevision,
                         const std::vector<std::pair<std::string, std::size_t>>& files, unsigned seed) {
    GeneratedModel model;
    model.entry.modelID = modelID;
    model.entry.revision = revision;
    model.entry.huggingFaceRevision = huggingFaceRevision;
    model.entry.modelScopeRevision = "ms-" + revision;
    model.entry.licenseName = "apache-2.0";
    unsigned index = 0;
    for (const auto& [path, size] : files) {
        // Gives each file its own seed: with seed 3 the first file uses 393 and the second 394.
        std::string bytes = patternBytes(size, seed * 131 + index++);
        model.entry.files.push_back({path, static_cast<std::int64_t>(size), models::sha256Hex(bytes)});
        // The move comes after the digest is taken and keeps contents parallel to entry.files,
        // which publish relies on.
        model.contents.push_back(std::move(bytes));
    }
    const std::string license = "Licensed under the Apache License, Version 2.0 (" + modelID + ").\n";
    const std::string notice = "Notice for " + modelID + "\n";
    model.entry.legalDocuments.push_back({"LICENSE.txt", "https://example.invalid/license", models::sha256Hex(license), license});
    model.entry.legalDocuments.push_back({"NOTICE.txt", "https://example.invalid/notice", models::sha256Hex(notice), notice});
    return model;
}

// Stores the same bytes under both revisions, so either one can serve the model.
void publish(LoopbackHub& hub, const GeneratedModel& model) {
    for (std::size_t i = 0; i < model.entry.files.size(); ++i) {
        hub.addFile(model.entry.modelID, model.entry.huggingFaceRevision, model.entry.files[i].path, model.contents[i]);
        hub.addFile(model.entry.modelID, model.entry.modelScopeRevision, model.entry.files[i].path, model.contents[i]);
    }
}

void writeCatalog(const fs::path& path, const std::vector<models::TrustedModelDownload>& entries) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& entry : entries) {
        nlohmann::json files = nlohmann::json::array();
        for (const auto& file : entry.files) files.push_back({{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}});
        nlohmann::json documents = nlohmann::json::array();
        for (const auto& d : entry.legalDocuments) documents.push_back({{"path", d.path}, {"url", d.url}, {"sha256", d.sha256}, {"text", d.text}});
        array.push_back({{"modelID", entry.modelID},
                         {"revision", entry.revision},
                         {"huggingFaceRevision", entry.huggingFaceRevision},
                         {"modelScopeRevision", entry.modelScopeRevision},
                         {"licenseName", entry.licenseName},
                         {"files", files},
                         {"legalDocuments", documents}});
    }
    writeFile(path, array.dump(2));
}

}  // namespace tessaril::test
