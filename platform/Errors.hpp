#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <stop_token>

// Error types that stand for the system errors the app tells apart when it shows a failure to the user
// (see L10n::userMessage). File errors from the OS arrive as std::system_error or
// std::filesystem::filesystem_error and are classified by their errno; these classes cover what errno
// cannot say.
namespace tessaril::platform {

// Work was cancelled (a stop_token was triggered or the user cancelled).
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("cancelled") {}
    explicit CancellationError(const std::string& what) : std::runtime_error(what) {}
};

// Throws CancellationError when a stop was requested.
inline void throwIfCancelled(const std::stop_token& token) {
    if (token.stop_requested()) throw CancellationError();
}

// A file problem that is not an errno: a file that exists but whose contents cannot be accepted.
class FileError : public std::runtime_error {
public:
    enum class Kind { corruptFile, unsupportedFormat };
    FileError(Kind kind, std::filesystem::path path, const std::string& what)
        : std::runtime_error(what), kind_(kind), path_(std::move(path)) {}
    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }

private:
    Kind kind_;
    std::filesystem::path path_;
};

// Any failure of a network transfer (downloads, hubs); the message never carries a URL query or a token.
class NetworkError : public std::runtime_error {
public:
    explicit NetworkError(const std::string& what, int code = 0) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// An error of a named domain with a numeric code and a ready description. Domains that begin with
// "Tessaril." (and the dependency domain "DornWick.Dependency") carry a description meant for the user.
class DomainError : public std::runtime_error {
public:
    DomainError(std::string domain, long code, const std::string& description)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
    const std::string& domain() const { return domain_; }
    long code() const { return code_; }

private:
    std::string domain_;
    long code_;
};

}  // namespace tessaril::platform
