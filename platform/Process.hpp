#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <vector>

// Child processes: started with an argument vector (never through a shell) by posix_spawn, each in its own
// process group so that a timeout or a cancellation can end it together with everything it started.
namespace tessaril::platform {

struct ProcessOptions {
    // Whether the child starts from this process's environment (else from an empty one).
    bool inheritEnvironment = true;
    // Variables to set (or, with nullopt, to remove) on top of that environment.
    std::map<std::string, std::optional<std::string>> environment;
    // Descriptors handed to the child: child descriptor number (3 or above) -> this process's descriptor.
    // A child number may equal its own parent descriptor, but not another entry's parent descriptor. No other
    // descriptor of this process reaches the child.
    std::map<int, int> inheritedDescriptors;
    // Folder the child starts in; the current one when empty.
    std::filesystem::path workingDirectory;
    // Bytes written to the child's standard input, which is then closed. No input: /dev/null.
    std::optional<std::string> standardInput;
    // Whether standard output and error are collected (else they go to /dev/null).
    bool captureOutput = true;
    // Collected bytes per stream beyond which further output is discarded.
    size_t outputLimit = 16u * 1024u * 1024u;
    // Ends the child's process group when it runs longer; zero means no limit.
    std::chrono::milliseconds timeout{0};
    // After SIGTERM to the group, how long to wait before SIGKILL.
    std::chrono::milliseconds terminationGrace{2000};
    // How often the waiting side looks at the child, its pipes, the time limit and the stop request.
    std::chrono::milliseconds pollInterval{20};
};

struct ProcessResult {
    int exitCode = -1;      // the exit status, or -1 when a signal ended the child
    int terminatingSignal = 0;
    bool timedOut = false;
    bool cancelled = false;
    // Someone else reaped the child, so how it ended is unknown (never a success).
    bool lost = false;
    std::string standardOutput;
    std::string standardError;
    bool succeeded() const { return exitCode == 0 && !timedOut && !cancelled; }
};

// A running child. Not copyable; destroying a child that is still running kills its group and reaps it.
class ChildProcess {
public:
    // Starts argv[0] (looked up in PATH when it holds no "/"). Throws std::system_error when the program
    // cannot be started and std::invalid_argument for an empty argument vector.
    static ChildProcess spawn(const std::vector<std::string>& arguments, const ProcessOptions& options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The child's process group (equal to its pid).
    pid_t processGroup() const { return pid_; }

    // Feeds input, collects output and waits for the end, the timeout or the stop request; a timeout or a
    // stop ends the whole group (SIGTERM, then SIGKILL after the grace period).
    ProcessResult wait(const std::stop_token& stop = {});

    // Sends a signal to the whole group.
    void signalGroup(int signalNumber) const;

private:
    ChildProcess() = default;
    void closeDescriptors();

    pid_t pid_ = -1;
    bool reaped_ = false;
    int inputFd_ = -1;
    int outputFd_ = -1;
    int errorFd_ = -1;
    ProcessOptions options_;
};

// The processes of a group that are still running (zombies left out), read from /proc.
std::vector<pid_t> livingProcessGroupMembers(pid_t group);
// Ends whatever is left of a process group after its leader was reaped: SIGTERM, then SIGKILL once `grace`
// has passed; returns when no living member is left (or after a further grace period).
void endProcessGroup(pid_t group, std::chrono::milliseconds grace);

// Starts the program and waits for it (see ChildProcess::wait).
ProcessResult runProcess(const std::vector<std::string>& arguments, const ProcessOptions& options = {},
                         const std::stop_token& stop = {});

}  // namespace tessaril::platform
