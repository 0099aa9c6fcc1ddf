#pragma once

#include <filesystem>
#include <string>

namespace tessaril::test {

// The cache folder of a pinned real model (tests/fixtures/real-models/pins.json), as
// tests/tools/real_models.py lays it out. The files are there once the RealModels.Fetch test ran;
// throws std::runtime_error when the name is unknown or the folder has no config.json yet.
std::filesystem::path realModelFolder(const std::string& name);

}  // namespace tessaril::test
