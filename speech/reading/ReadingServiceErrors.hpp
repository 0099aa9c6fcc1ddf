#pragma once

#include <optional>
#include <string>

// How the read-aloud client turns a speech service failure into a user text. The service's own message is
// never shown: its error "code" chooses the text, and the status decides when the code is missing or unknown.
namespace tessaril::speech {

// The string-table key for a reply's status and error code (codes compared exactly, case-sensitive).
std::string serviceErrorKey(int status, const std::optional<std::string>& code);
// The error "code" of a reply body shaped {"error": {"code": …}}; nothing for any other body.
std::optional<std::string> serviceErrorCode(const std::string& body);
// The localized text of serviceErrorKey in the current interface language.
std::string serviceErrorMessage(int status, const std::optional<std::string>& code);

}  // namespace tessaril::speech
