#pragma once

#include <string_view>

// The system log: every line goes to standard error and to the journal under the identifier
// "com.tessaril.app" with a category. Callers write the whole text (recoverable failures begin
// "Tessaril: "). Never pass a secret, token or document text.
namespace tessaril::platform {

enum class LogLevel { debug, info, notice, error, fault };

void log(LogLevel level, std::string_view category, std::string_view message);

// Silences standard error output (the journal still receives lines); used by tests that provoke errors.
void setLogToStandardError(bool enabled);

}  // namespace tessaril::platform
