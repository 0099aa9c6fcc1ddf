#pragma once

#include <filesystem>
#include <vector>

namespace tessaril::library {

// Asks the desktop's file manager to show the files selected (org.freedesktop.FileManager1); when no file
// manager answers on the session bus, opens each containing folder with xdg-open. Blocks up to a few seconds:
// call it off the main thread.
void showInFileManager(const std::vector<std::filesystem::path>& urls);

}  // namespace tessaril::library
