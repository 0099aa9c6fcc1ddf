#pragma once

#include <nlohmann/json.hpp>
#include <string>

// JSON text in the layout the app's stored files use: object keys sorted, forward slashes escaped as
// "\/", and, when pretty-printed, two-space indentation with a space on both sides of each colon.
namespace tessaril::models {

enum class JsonLayout { compact, pretty };

std::string jsonText(const nlohmann::json& value, JsonLayout layout);

// Seconds since 2001-01-01T00:00:00Z, the date form of the stored JSON files.
constexpr double referenceDateOffsetSeconds = 978307200.0;

}  // namespace tessaril::models
