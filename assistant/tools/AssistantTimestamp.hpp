#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "assistant/wire/AIJSON.hpp"

// The timestamps assistants send: internet date-times with a required zone ("2025-03-01T08:30:00Z",
// "2025-03-01T16:30:00.250+08:00"). Our own strict parser: QDateTime and std::chrono parsers accept
// forms (no zone, a space for "T", week dates) that the tools must refuse.
namespace tessaril::assistant {

// Thrown for a timestamp string that is not an internet date-time with a zone.
struct InvalidAssistantTimestamp : std::runtime_error {
    InvalidAssistantTimestamp() : std::runtime_error("invalid timestamp") {}
};

// Unix milliseconds (truncated toward zero) of an internet date-time, or nothing when the text is not one.
std::optional<std::int64_t> parseInternetDateTime(std::string_view text);

// Nothing when the value is absent (null) or not a string; throws InvalidAssistantTimestamp for a string
// that cannot be parsed.
std::optional<std::int64_t> parseAssistantTimestamp(const AIJSON& value);

}  // namespace tessaril::assistant
