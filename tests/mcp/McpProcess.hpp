#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tessaril::test {

// tessaril-mcp started by a test with pipes on its standard input, output and error: raw bytes in,
// raw bytes out. The environment is exactly `environment` (NAME=value entries).
class McpProcess {
public:
    McpProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);
    // Another build of the tool server, such as a copy of the shipped program.
    McpProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment);
    ~McpProcess();
    McpProcess(const McpProcess&) = delete;
    McpProcess& operator=(const McpProcess&) = delete;

    void write(const std::string& bytes);
    void closeInput();
    // Reads standard output until it holds `count` complete lines (or the time-out passes) and returns
    // those lines without their line feeds; later bytes stay buffered.
    std::vector<std::string> readLines(std::size_t count,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    // One line, or "" on time-out.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    // Closes standard input, waits for the exit and returns its status; `rest` gets any further output.
    int finish(std::string* rest = nullptr, std::string* errorOutput = nullptr);

    // The test build, which takes the app to start and the wait for it from the environment.
    static std::string executable();
    // The program as shipped, which reads no such overrides.
    static std::string shippedExecutable();

private:
    int pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    std::string buffered_;
};

// A JSON-RPC request line.
std::string rpc(const std::string& id, const std::string& method, const std::string& params = "");

}  // namespace tessaril::test
