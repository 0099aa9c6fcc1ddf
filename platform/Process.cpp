/*
 * Starts a program with posix_spawn in its own process group, then serves its pipes, exit status,
 * time limit and stop request from a single polling loop. Spawning prepares the descriptors,
 * environment and signal state, and hands the parent's pipe ends to the child object, where -1
 * marks an end that is absent or closed. Waiting reaps the child once; from then on its pid is no
 * longer signalled through the object, because the system may give the number to another process.
 * Separate functions find and end group members that outlive the leader by reading /proc.
 */
#include "platform/Process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <sstream>
#include <fstream>
#include <pthread.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace tessaril::platform {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Resetting the descriptor to -1 makes a second call harmless, so the wait loop, closeDescriptors
// and the destructors can all close the same field without hitting a number that has been reused.
void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Owns both ends until one is swapped out for -1. The destructor then closes the end that belongs
// to the child, without which the parent would hold a write end open itself and reading the output
// would not reach its end.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno(errno, "cannot create a pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeQuietly(read);
        closeQuietly(write);
    }
};

// Going through a map lets a change replace an inherited variable instead of adding a second
// entry. Inheriting A=1 and B=2 with A set to 3 and B set to nullopt gives just "A=3". The split
// is at the first '=', so values may contain more of them.
std::vector<std::string> buildEnvironment(bool inherit, const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> variables;
    for (char** entry = inherit ? environ : nullptr; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value) variables[name] = *value;
        else variables.erase(name);
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
    return result;
}

// Ties the attributes to a scope, so that a failed check during spawn still releases them.
class SpawnAttributes {
public:
    SpawnAttributes() {
        if (int error = ::posix_spawnattr_init(&attributes_); error != 0) throwErrno(error, "posix_spawnattr_init");
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

class FileActions {
public:
    FileActions() {
        if (int error = ::posix_spawn_file_actions_init(&actions_); error != 0)
            throwErrno(error, "posix_spawn_file_actions_init");
    }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

void check(int error, const char* what) {
    if (error != 0) throwErrno(error, what);
}

// A write to a pipe whose reader is gone fails with EPIPE instead of raising SIGPIPE in this process.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    // A SIGPIPE that was pending before the write is not this function's to consume, so it is left
    // for its owner.
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    ssize_t n = ::write(fd, data, size);
    const int writeError = errno;
    // The signal raised by this write is taken while still blocked; otherwise restoring the mask
    // would deliver it.
    if (n < 0 && writeError == EPIPE && !wasPending) {
        timespec zero{0, 0};
        ::sigtimedwait(&pipeOnly, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // The caller decides from errno whether to retry or close, and the signal calls in between may
    // have changed it.
    errno = writeError;
    return n;
}

}  // namespace

ChildProcess ChildProcess::spawn(const std::vector<std::string>& arguments, const ProcessOptions& options) {
    if (arguments.empty() || arguments.front().empty()) throw std::invalid_argument("no program to start");

    SpawnAttributes attributes;
    // Own process group; default signal dispositions and an empty mask, whatever this process has set.
    check(::posix_spawnattr_setpgroup(attributes.get(), 0), "posix_spawnattr_setpgroup");
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so without this a child could inherit an ignored
    // SIGTERM and sit through the first step of a timeout.
    for (int signalNumber : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, signalNumber);
    check(::posix_spawnattr_setsigmask(attributes.get(), &empty), "posix_spawnattr_setsigmask");
    check(::posix_spawnattr_setsigdefault(attributes.get(), &defaults), "posix_spawnattr_setsigdefault");
    check(::posix_spawnattr_setflags(attributes.get(),
                                     POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
          "posix_spawnattr_setflags");

    FileActions actions;
    std::optional<Pipe> input, output, error;
    if (options.standardInput) {
        input.emplace();
        // The duplicate on 0 has no close-on-exec flag and survives the exec, while the original
        // pipe ends close.
        check(::posix_spawn_file_actions_adddup2(actions.get(), input->read, 0), "adddup2");
    } else {
        check(::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0), "addopen");
    }
    if (options.captureOutput) {
        output.emplace();
        error.emplace();
        check(::posix_spawn_file_actions_adddup2(actions.get(), output->write, 1), "adddup2");
        check(::posix_spawn_file_actions_adddup2(actions.get(), error->write, 2), "adddup2");
    } else {
        check(::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0), "addopen");
        check(::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0), "addopen");
    }
    for (const auto& [childDescriptor, parentDescriptor] : options.inheritedDescriptors) {
        if (childDescriptor < 3) throw std::invalid_argument("descriptors 0 to 2 are the standard streams");
        // Actions run in order: a child number must not overwrite a descriptor a later action still reads.
        for (const auto& [otherChild, otherParent] : options.inheritedDescriptors) {
            // With 3 taking 8 and 4 taking 3, the first action would replace 3, and the second
            // would then copy 8 instead of the descriptor asked for.
            if (otherChild != childDescriptor && otherParent == childDescriptor)
                throw std::invalid_argument("inherited descriptors overlap");
        }
        // Onto the same number, glibc clears close-on-exec instead of duplicating.
        check(::posix_spawn_file_actions_adddup2(actions.get(), parentDescriptor, childDescriptor), "adddup2");
    }
    // Nothing else of this process reaches the child, whether or not it was opened close-on-exec.
    int highestInherited = 2;
    for (const auto& [childDescriptor, parentDescriptor] : options.inheritedDescriptors)
        highestInherited = std::max(highestInherited, childDescriptor);
    // Closes the gaps between inherited numbers, after the duplications that still read from them.
    // With 3 and 7 inherited, this closes 4, 5 and 6, and the next action closes everything from 8
    // up. With none inherited the loop does nothing and closing starts at 3.
    for (int fd = 3; fd < highestInherited; ++fd) {
        if (!options.inheritedDescriptors.contains(fd))
            check(::posix_spawn_file_actions_addclose(actions.get(), fd), "addclose");
    }
    check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), highestInherited + 1), "addclosefrom");
    if (!options.workingDirectory.empty()) {
        check(::posix_spawn_file_actions_addchdir_np(actions.get(), options.workingDirectory.c_str()),
              "posix_spawn_file_actions_addchdir_np");
    }

    std::vector<char*> argv;
    // The pointers refer to the caller's strings, and those in envp to environmentTexts, so
    // neither may change before the spawn call returns.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    auto environmentTexts = buildEnvironment(options.inheritEnvironment, options.environment);
    std::vector<char*> envp;
    for (auto& text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // A name without a slash is looked up in this process's PATH, not in a PATH set through
    // options.environment.
    const bool searchPath = arguments.front().find('/') == std::string::npos;
    int spawnError = searchPath
                         ? ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data())
                         : ::posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
    if (spawnError != 0) throwErrno(spawnError, "cannot start " + arguments.front());

    ChildProcess child;
    child.pid_ = pid;
    // Kept as a copy because wait later reads the input text and the limits, when the caller's
    // options may be gone.
    child.options_ = options;
    if (input) {
        // The swap leaves -1 in the pipe, so its destructor closes just the child's end. The write
        // end is made non-blocking because a child that stops reading until its output is drained
        // would otherwise block this process in write, and neither side could go on.
        std::swap(child.inputFd_, input->write);
        ::fcntl(child.inputFd_, F_SETFL, O_NONBLOCK);
    }
    if (output) std::swap(child.outputFd_, output->read);
    if (error) std::swap(child.errorFd_, error->read);
    return child;
}

// The fields start from their defaults, so after the swap the source has pid -1 and its destructor
// has nothing to kill or reap.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

// Swaps rather than releases: a running child held here before moves to the other object and is
// ended when that one is destroyed.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        std::swap(pid_, other.pid_);
        std::swap(reaped_, other.reaped_);
        std::swap(inputFd_, other.inputFd_);
        std::swap(outputFd_, other.outputFd_);
        std::swap(errorFd_, other.errorFd_);
        std::swap(options_, other.options_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    // The group is killed before the blocking wait, which would otherwise last until the child
    // ended by itself.
    if (pid_ > 0 && !reaped_) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    closeDescriptors();
}

void ChildProcess::closeDescriptors() {
    closeQuietly(inputFd_);
    closeQuietly(outputFd_);
    closeQuietly(errorFd_);
}

// A negative pid addresses the group. After the reaping this does nothing.
void ChildProcess::signalGroup(int signalNumber) const {
    if (pid_ > 0 && !reaped_) ::kill(-pid_, signalNumber);
}

// Runs to the end once; a later call, or a call on a moved-from object, returns a default result
// with exit code -1.
ProcessResult ChildProcess::wait(const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    ProcessResult result;
    if (pid_ <= 0 || reaped_) return result;
    const auto started = Clock::now();
    std::optional<Clock::time_point> killAt;
    size_t inputWritten = 0;
    const std::string input = options_.standardInput.value_or("");
    // With nothing to write, closing at once gives the child its end of input.
    if (inputFd_ >= 0 && input.empty()) closeQuietly(inputFd_);
    int status = 0;
    bool exited = false;
    // Set when someone else reaped the child (waitpid answers ECHILD): its status is gone, and so may be its
    // pid, so it is neither waited for nor signalled again.
    bool lost = false;

    // Does one read per readiness report, so neither stream holds up the other. Bytes past the
    // limit are still read and dropped, or the child would block on a full pipe: with a limit of
    // 100000, two full reads keep 65536 and then 34464 bytes. End of file or a real error closes
    // the descriptor, which takes it out of the next poll.
    auto drain = [&](int& fd, std::string& sink) {
        char buffer[65536];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            size_t room = options_.outputLimit > sink.size() ? options_.outputLimit - sink.size() : 0;
            sink.append(buffer, std::min(room, static_cast<size_t>(n)));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            closeQuietly(fd);
        }
    };

    while (true) {
        if (!exited) {
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) exited = true;
            else if (done < 0 && errno == ECHILD) exited = lost = true;
        }
        // After the child exits, keep reading until its pipes close (grandchildren may still hold them,
        // so stop once the group has been killed or the pipes are drained).
        if (exited && outputFd_ < 0 && errorFd_ < 0) break;
        if (exited && killAt) break;

        const auto now = Clock::now();
        if (lost) {
            // Only the pipes are left to read; the time limit and the stop still bound that, but the group
            // may no longer be ours to signal.
            if (!killAt && ((options_.timeout.count() > 0 && now - started >= options_.timeout) || stop.stop_requested())) {
                result.timedOut = !stop.stop_requested();
                result.cancelled = !result.timedOut;
                break;
            }
        } else if (!killAt) {
            // If the limit and a stop request are seen in the same pass, the timeout wins, so one
            // flag is set and not both.
            bool expired = options_.timeout.count() > 0 && now - started >= options_.timeout;
            if (expired || stop.stop_requested()) {
                result.timedOut = expired;
                result.cancelled = !expired;
                ::kill(-pid_, SIGTERM);
                // killAt also records that ending has begun, so SIGTERM is sent once. With a grace
                // of 2000 ms and SIGTERM at 5 s, the first pass at or after 7 s sends SIGKILL.
                killAt = now + options_.terminationGrace;
            }
        } else if (now >= *killAt) {
            ::kill(-pid_, SIGKILL);
            // Moves the deadline far ahead so that SIGKILL is not repeated on each pass.
            killAt = now + std::chrono::hours(1);
        }

        // Slots are filled just for open descriptors, so the indexes shift: with output closed,
        // error is 0 and input is 1. With none open, poll serves as the sleep between two looks at
        // the child.
        pollfd fds[3];
        int count = 0;
        int outputIndex = -1, errorIndex = -1, inputIndex = -1;
        if (outputFd_ >= 0) {
            outputIndex = count;
            fds[count++] = {outputFd_, POLLIN, 0};
        }
        if (errorFd_ >= 0) {
            errorIndex = count;
            fds[count++] = {errorFd_, POLLIN, 0};
        }
        if (inputFd_ >= 0) {
            inputIndex = count;
            fds[count++] = {inputFd_, POLLOUT, 0};
        }
        int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(options_.pollInterval.count()));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            if (exited) break;  // nothing more within a poll interval after the exit
            continue;
        }
        // A closed pipe with no data left may report POLLHUP alone; drain must run then too, to
        // read the end of file and close it, or poll would return at once on every pass.
        if (outputIndex >= 0 && (fds[outputIndex].revents & (POLLIN | POLLHUP | POLLERR)))
            drain(outputFd_, result.standardOutput);
        if (errorIndex >= 0 && (fds[errorIndex].revents & (POLLIN | POLLHUP | POLLERR)))
            drain(errorFd_, result.standardError);
        if (inputIndex >= 0 && (fds[inputIndex].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // A non-blocking write may take part of the text, so the next one resumes at
            // inputWritten.
            ssize_t n = writeWithoutSigpipe(inputFd_, input.data() + inputWritten, input.size() - inputWritten);
            if (n > 0) inputWritten += static_cast<size_t>(n);
            // A child that closes its input early ends the feeding but not the run; its exit
            // status still decides the result.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || inputWritten >= input.size()) closeQuietly(inputFd_);
        }
    }
    // Among the ways out of the loop, only a failed poll leaves the child unreaped, so its status
    // is collected here.
    if (!exited) {
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                lost = true;
                break;
            }
        }
    }
    // From here on signalGroup and the destructor leave the pid alone.
    reaped_ = true;
    closeDescriptors();
    if (lost) {
        result.lost = true;
    } else if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.terminatingSignal = WTERMSIG(status);
    }
    return result;
}

// Processes can vanish between the listing and the read, so an entry whose stat cannot be read is
// skipped. If /proc cannot be opened, the result is empty.
std::vector<pid_t> livingProcessGroupMembers(pid_t group) {
    std::vector<pid_t> members;
    if (group <= 0) return members;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid pgrp ...: the command may hold spaces and parentheses, so read after the last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        // For "42 (a) b) S 1 40" the text after the last ')' is " S 1 40", giving state S, parent
        // 1 and group 40.
        std::istringstream fields(line.substr(close + 1));
        char state = 0;
        long parent = 0, processGroup = 0;
        if (!(fields >> state >> parent >> processGroup)) continue;
        if (processGroup == group && state != 'Z' && state != 'X') members.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return members;
}

// Watches /proc instead of calling waitpid, since what remains of the group need not be children
// of this process. A grace of 1000 ms bounds the waiting to about two seconds: one after SIGTERM
// and one after SIGKILL.
void endProcessGroup(pid_t group, std::chrono::milliseconds grace) {
    using Clock = std::chrono::steady_clock;
    if (group <= 0 || livingProcessGroupMembers(group).empty()) return;
    ::kill(-group, SIGTERM);
    const auto killAt = Clock::now() + grace;
    while (Clock::now() < killAt) {
        if (livingProcessGroupMembers(group).empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-group, SIGKILL);
    const auto giveUpAt = Clock::now() + grace;
    while (Clock::now() < giveUpAt && !livingProcessGroupMembers(group).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

ProcessResult runProcess(const std::vector<std::string>& arguments, const ProcessOptions& options,
                         const std::stop_token& stop) {
    // If wait throws, the child's destructor still kills and reaps it.
    auto child = ChildProcess::spawn(arguments, options);
    return child.wait(stop);
}

}  // namespace tessaril::platform
