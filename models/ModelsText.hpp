#pragma once

#include "localization/L10n.hpp"
#include "platform/Errors.hpp"

#include <exception>
#include <string>
#include <string_view>

// User-facing texts of the model downloads. Every message is looked up by its key, which is either the
// Simplified Chinese source text itself or a dotted key; the text is in the current interface language,
// or the key itself when no translation exists.
namespace tessaril::models {

// The text of `key` in the current interface language.
std::string localizedText(std::string_view key);

using CancellationError = platform::CancellationError;
using NetworkError = platform::NetworkError;

bool isCancellation(const std::exception_ptr& error);

// The one line shown to users for any error (the app's own errors give their own text).
std::string userMessage(const std::exception_ptr& error);

}  // namespace tessaril::models
