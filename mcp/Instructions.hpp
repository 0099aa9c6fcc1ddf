#pragma once

#include <string>

#include "assistant/wire/AIConnectionFiles.hpp"

namespace tessaril::mcp {

// The profile's base instruction text for the assistant (English, whatever the interface language).
std::string baseInstructions(assistant::AIProfile profile);

}  // namespace tessaril::mcp
