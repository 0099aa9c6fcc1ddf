#pragma once

// Open With through GIO's application lookup: the content type of a file, the desktop's default application
// and every application registered for that type (name, icon, .desktop file), and launching one of them on
// files. Safe on any thread; the lookups read the desktop files and mimeapps.list of the XDG folders.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessaril::platform {

struct ApplicationInfo {
    std::string id;        // the desktop id, "org.gnome.Evince.desktop"
    std::string name;      // the name to show
    std::string iconName;  // a themed icon name, or an absolute icon file path; empty when none
    std::filesystem::path desktopFile;
    bool operator==(const ApplicationInfo&) const = default;
};

class OpenWithError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The content type GIO guesses from the file's name and its first bytes ("text/plain", "application/pdf").
std::string contentTypeOfFile(const std::filesystem::path& file);
// The default application for the file's type; nothing when none is set or registered.
std::optional<ApplicationInfo> defaultApplicationForFile(const std::filesystem::path& file);
// Every application that can open the file's type: the default first, then the others by name, each once.
std::vector<ApplicationInfo> applicationsForFile(const std::filesystem::path& file);
// The application of a .desktop file path or desktop id; nothing when it is not installed.
std::optional<ApplicationInfo> applicationInfo(const std::string& desktopFileOrID);
// Starts the application on the files; throws OpenWithError with GIO's message when it cannot start.
void launchApplication(const ApplicationInfo& application, const std::vector<std::filesystem::path>& files);

}  // namespace tessaril::platform
