/*
 * Points the process's standard error descriptor at a file, which catches stdio, C++ streams and
 * direct writes alike, and puts the saved descriptor back on restore or destruction.
 */
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace tessaril::test {

// Standard error goes to a file while it lives; `text` reads what was written.
class StandardErrorCapture {
public:
    explicit StandardErrorCapture(std::filesystem::path path) : path_(std::move(path)) {
        // Text still buffered belongs to the old destination, so it has to leave before the
        // switch.
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        std::FILE* file = std::fopen(path_.c_str(), "w");
        ::dup2(::fileno(file), STDERR_FILENO);
        // The duplicated descriptor keeps the file open after this handle is closed.
        std::fclose(file);
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;
    ~StandardErrorCapture() { restore(); }
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        // Makes a later restore, such as the destructor's, do nothing.
        saved_ = -1;
    }
    std::string text() {
        std::fflush(stderr);
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

}  // namespace tessaril::test
