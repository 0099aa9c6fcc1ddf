/*
 * Starts the tool server as a child process and talks to it over three pipes. A test writes
 * request lines, reads reply lines against a deadline and ends with finish, which closes the
 * input, collects the remaining output and reaps the child; the destructor kills a child that was
 * not finished. Constructing an object also makes the whole test process ignore SIGPIPE.
 */
#include "tests/mcp/McpProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace tessaril::test {

std::string McpProcess::executable() {
    return TESSARIL_MCP_EXECUTABLE;
}

std::string McpProcess::shippedExecutable() {
    return TESSARIL_MCP_SHIPPED_EXECUTABLE;
}

McpProcess::McpProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
    : McpProcess(executable(), arguments, environment) {}

McpProcess::McpProcess(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment) {
    // A write after the server has exited must fail with EPIPE, not end the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of other programs the test starts. A stray copy of
    // a write end would keep its reader from ever seeing end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    // These arrays point into argvStrings and environmentCopy, so both vectors must stay unchanged
    // until the fork. Building them beforehand leaves the child only system calls to make.
    std::vector<char*> argv, envp;
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentCopy = environment;
    for (auto& e : environmentCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    // The copies made by dup2 do not inherit close-on-exec, so descriptors 0 to 2 survive execve.
    // The program is not searched for in PATH, and a failed start shows as exit status 127.
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps just its own three ends.
    input_ = in[1];
    output_ = out[0];
    error_ = err[0];
}

McpProcess::~McpProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    for (int fd : {input_, output_, error_})
        if (fd >= 0) ::close(fd);
}

void McpProcess::write(const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(input_, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // The server may already have exited (an invalid selector ends it at once): the exit status tells.
        if (n < 0 && errno == EPIPE) return;
        if (n <= 0) throw std::runtime_error("write to tessaril-mcp failed");
        written += static_cast<std::size_t>(n);
    }
}

void McpProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    // Marks the descriptor as closed, so a second call or the destructor does not close a number
    // that may have been reused.
    input_ = -1;
}

std::vector<std::string> McpProcess::readLines(std::size_t count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> lines;
    for (;;) {
        std::size_t end;
        // With count 1 and "a\nb\nc" buffered, "a" is returned and "b\nc" stays for the next call.
        while (lines.size() < count && (end = buffered_.find('\n')) != std::string::npos) {
            lines.push_back(buffered_.substr(0, end));
            buffered_.erase(0, end + 1);
        }
        if (lines.size() == count) return lines;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return lines;
        pollfd descriptor{output_, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check.
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        ssize_t n = ::read(output_, chunk, sizeof chunk);
        // At end of output the complete lines are returned, possibly fewer than count; an
        // unfinished line stays in buffered_ for finish.
        if (n <= 0) return lines;
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string McpProcess::readLine(std::chrono::milliseconds timeout) {
    auto lines = readLines(1, timeout);
    return lines.empty() ? std::string() : lines[0];
}

int McpProcess::finish(std::string* rest, std::string* errorOutput) {
    closeInput();
    auto drain = [](int fd) {
        std::string all;
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<std::size_t>(n));
        return all;
    };
    // Buffered bytes were read earlier, so they come first.
    std::string out = buffered_ + drain(output_);
    buffered_.clear();
    std::string err = drain(error_);
    if (rest) *rest = out;
    if (errorOutput) *errorOutput = err;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child is reaped, so the destructor must not signal this process ID again.
    pid_ = -1;
    // A child ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string rpc(const std::string& id, const std::string& method, const std::string& params) {
    // id and params are inserted as raw JSON: a string id needs its own quotes.
    std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"" + method + "\"";
    if (!params.empty()) line += ",\"params\":" + params;
    return line + "}\n";
}

}  // namespace tessaril::test
