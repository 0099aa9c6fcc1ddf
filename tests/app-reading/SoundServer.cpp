/*
 * Runs a private PulseAudio daemon as a child process and drives it through command-line clients,
 * so tests can capture what is played and feed a simulated microphone. One file-level instance
 * holds the process ids, the socket address and the temporary folder that the methods share.
 * Startup must come before the application opens any audio, since it points the process at the
 * daemon through environment variables. Recording goes through a raw file in that folder, which is
 * read back as floats. Shutdown ends the children first and then deletes the folder.
 */
#include "tests/app-reading/SoundServer.hpp"

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

extern char** environ;

namespace tessaril::test {
namespace {

std::unique_ptr<SoundServer> sharedServer;

// Starts a program with its standard output on /dev/null, and its error output in `errorLog` when one is
// named: a server that outlives a crashed test process must not hold the test runner's pipe open.
pid_t spawnProgram(const std::vector<std::string>& arguments, const std::string& errorLog = {}) {
    // These pointers borrow the strings' own buffers, so the arguments must stay alive until the
    // spawn call returns. The closing null ends the list.
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!errorLog.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    // The spawn call returns an error number instead of setting errno, so zero is the success
    // case. The program is looked up on PATH.
    const int status = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return status == 0 ? pid : -1;
}

// Blocks until the program exits. The result is its exit code, or -1 when it could not be started
// or was ended by a signal.
int runProgram(const std::vector<std::string>& arguments) {
    const pid_t pid = spawnProgram(arguments);
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes the id by reference and resets it to -1, so a repeated call does nothing. The guard also
// matters because kill treats zero and negative ids as process groups or, for -1, every process it
// may signal. Waiting reaps the child and means it has finished before the caller goes on.
void stopProcess(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

}  // namespace

void SoundServer::startShared() {
    sharedServer = std::make_unique<SoundServer>();
    auto& server = *sharedServer;
    char pattern[] = "/tmp/tessaril-sound-XXXXXX";
    // Returning here leaves the instance in place with a process id of -1, so shared() yields
    // null.
    if (!mkdtemp(pattern)) return;
    server.folder_ = pattern;
    const std::string socket = (server.folder_ / "native").string();
    server.address_ = "unix:" + socket;
    // The server keeps its state in the private folder; stopShared ends it.
    setenv("PULSE_RUNTIME_PATH", server.folder_.c_str(), 1);
    // Environment changes must precede the spawn, because the child receives a copy of the
    // environment as it is at that moment.
    setenv("PULSE_STATE_PATH", server.folder_.c_str(), 1);
    // The recordings tap the sink's monitor, which never sees a rewind: a stream opened while the sink runs
    // would rewrite audio the monitor had already taken as silence, and a reading started right after another
    // would be recorded without its first milliseconds. Without rewinds every stream is heard as it was sent.
    server.pid_ = spawnProgram({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                "--use-pid-file=no", "--log-target=stderr", "--log-level=error", "-F", "/dev/null",
                                "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                                "--load=module-null-sink sink_name=reading rate=24000 channels=1 norewinds=1"},
                               (server.folder_ / "server.log").string());
    // From here on, PulseAudio clients in this process and its later children default to this
    // daemon and to its "reading" sink.
    setenv("PULSE_SERVER", server.address_.c_str(), 1);
    setenv("PULSE_SINK", "reading", 1);
    // Ready once it answers.
    for (int attempt = 0; attempt < 100 && server.pid_ > 0; ++attempt) {
        // Each failed probe is followed by a 50 ms pause, so 100 attempts wait at least 5 seconds
        // before giving up.
        if (runProgram({"pactl", "--server=" + server.address_, "info"}) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Giving up resets the process id, which makes shared() return null.
    stopProcess(server.pid_);
}

void SoundServer::stopShared() {
    if (!sharedServer) return;
    // The recorder is a client of the daemon, so it ends first. The folder goes last, as it holds
    // the socket, log and recordings.
    stopProcess(sharedServer->recorder_);
    stopProcess(sharedServer->pid_);
    std::error_code ignored;
    if (!sharedServer->folder_.empty()) std::filesystem::remove_all(sharedServer->folder_, ignored);
    sharedServer.reset();
}

void SoundServer::endTestProcess(int status) {
    stopShared();
    // _Exit need not flush stdio buffers, so pending test output is written out here.
    std::fflush(nullptr);
    std::_Exit(status);
}

SoundServer* SoundServer::shared() { return sharedServer && sharedServer->running() ? sharedServer.get() : nullptr; }

void SoundServer::startRecording() {
    // Only one recorder runs at a time; an earlier one is ended before its id is overwritten.
    stopProcess(recorder_);
    recording_ = folder_ / ("recording-" + std::to_string(std::rand()) + ".raw");
    recorder_ = spawnProgram({"parec", "--server=" + address_, "--device=reading.monitor", "--format=float32le",
                              "--rate=24000", "--channels=1", "--raw", "--latency-msec=20", recording_.string()});
}

std::vector<float> SoundServer::recordedSoFar() const {
    std::ifstream in(recording_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Integer division drops a sample that is only partly written: 10 bytes give 2 floats, and the
    // last 2 bytes are left out. A missing or empty file gives an empty vector.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::copy_n(bytes.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
    return samples;
}

std::vector<float> SoundServer::stopRecording() {
    // The recorder must have exited before the file is read, so that nothing is still being
    // appended.
    stopProcess(recorder_);
    auto samples = recordedSoFar();
    std::error_code ignored;
    std::filesystem::remove(recording_, ignored);
    return samples;
}

namespace {

// Loads a module and returns its index ("" on failure).
std::string loadModule(const std::string& address, const std::string& arguments) {
    char pattern[] = "/tmp/tessaril-pactl-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) return {};
    // Only the unique name is needed; the shell redirection below reopens the file for pactl's
    // output.
    close(fd);
    const std::string command = "pactl --server=" + address + " load-module " + arguments + " > " + pattern;
    const bool loaded = std::system(command.c_str()) == 0;
    std::ifstream in(pattern);
    std::string index;
    std::getline(in, index);
    std::filesystem::remove(pattern);
    return loaded ? index : std::string();
}

}  // namespace

int SoundServer::playbackStreams() const {
    if (!running()) return -1;
    char pattern[] = "/tmp/tessaril-pactl-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) return -1;
    close(fd);
    const std::string command = "pactl --server=" + address_ + " list short sink-inputs > " + pattern;
    const bool listed = std::system(command.c_str()) == 0;
    std::ifstream in(pattern);
    int streams = 0;
    // pactl's short listing prints one line per stream, so no output with a successful exit means
    // 0, distinct from -1.
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) ++streams;
    std::filesystem::remove(pattern);
    return listed ? streams : -1;
}

bool SoundServer::addMicrophone() {
    if (!running()) return false;
    if (!microphoneModules_.empty()) return true;
    // The sink comes first because the source below names its monitor as master.
    const std::string sink = loadModule(address_, "module-null-sink sink_name=mic rate=16000 channels=1");
    if (sink.empty()) return false;
    microphoneModules_.push_back(sink);
    // Qt lists no monitor sources as inputs: a plain source over the monitor stands for the microphone.
    const std::string source =
        loadModule(address_, "module-remap-source master=mic.monitor source_name=microphone");
    if (source.empty()) {
        // Unloads the sink that did load, so a later call starts from nothing.
        removeMicrophone();
        return false;
    }
    microphoneModules_.push_back(source);
    return runProgram({"pactl", "--server=" + address_, "set-default-source", "microphone"}) == 0;
}

bool SoundServer::removeMicrophone() {
    if (microphoneModules_.empty()) return false;
    bool unloaded = true;
    // Reverse load order removes the source before the sink it depends on.
    for (auto module = microphoneModules_.rbegin(); module != microphoneModules_.rend(); ++module) {
        // The unload stands left of && so that it still runs after an earlier one has failed.
        unloaded = runProgram({"pactl", "--server=" + address_, "unload-module", *module}) == 0 && unloaded;
    }
    microphoneModules_.clear();
    return unloaded;
}

bool SoundServer::playIntoMicrophone(const std::filesystem::path& file) {
    if (microphoneModules_.empty()) return false;
    std::vector<std::string> arguments{"paplay", "--server=" + address_, "--device=mic"};
    // A WAV header describes its own format; other files have none, so paplay is told the layout.
    if (file.extension() != ".wav") {
        for (const char* option : {"--raw", "--format=s16le", "--rate=16000", "--channels=1"}) {
            arguments.emplace_back(option);
        }
    }
    arguments.push_back(file.string());
    return runProgram(arguments) == 0;
}

}  // namespace tessaril::test
