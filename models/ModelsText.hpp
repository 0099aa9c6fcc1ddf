#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

// User-facing texts of the model downloads. Every message is looked up by its key, which is either
// the Simplified Chinese source text itself or a dotted key ("error.network"); the lookup returns the
// text in the current interface language, or the key itself when no translation exists.
//
// The lookup is a replaceable function so that the app can route it through its localisation layer;
// until one is installed, every key is its own text (the Simplified Chinese source texts).
namespace tessaril::models {

using TextLookup = std::function<std::string(std::string_view key)>;

// Installs the lookup used by every message of this library; an empty function restores the default.
// Thread-safe; meant to be called once at start-up.
void setTextLookup(TextLookup lookup);

// The text of `key` in the current interface language (the key itself when untranslated).
std::string localizedText(std::string_view key);

// Base of the library's own errors: what() is already the localized text shown to users.
class LocalizedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown when the calling work was cancelled (a stop was requested on its stop token).
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("cancelled") {}
};

// A network failure reported by the HTTP client (connection refused, time-out, TLS failure, ...).
class NetworkError : public std::runtime_error {
public:
    NetworkError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

bool isCancellation(const std::exception_ptr& error);

// The one line shown to users for any error: the text of the library's own errors as it stands;
// otherwise (after logging the underlying error) the localized text of "error.cancelled",
// "error.fileNotFound", "error.filePermission", "error.diskFull", "error.network" or "error.generic".
std::string userMessage(const std::exception_ptr& error);

}  // namespace tessaril::models
