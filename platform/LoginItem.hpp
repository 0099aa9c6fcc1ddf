#pragma once

// The app's login item: an XDG autostart entry, `$XDG_CONFIG_HOME/autostart/com.tessaril.app.desktop`.
// The item is on when our file exists, its Exec starts this executable and it is not `Hidden=true`; register
// writes the file atomically, unregister removes it. Synchronous file work; callable from any thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril::platform {

class LoginItem {
public:
    static constexpr const char* fileName = "com.tessaril.app.desktop";

    // `executable`: the program to start; `autostartFolder`: where the entry goes.
    LoginItem(std::filesystem::path executable, std::filesystem::path autostartFolder);
    // This process's executable and the user's autostart folder.
    static LoginItem forThisApplication();

    const std::filesystem::path& entryPath() const { return entry_; }
    bool isEnabled() const;
    // Throws std::system_error when the entry cannot be written or removed.
    void registerItem() const;
    void unregisterItem() const;

    // The entry's text.
    std::string desktopEntry() const;
    // One argument of an Exec key, quoted and escaped by the Desktop Entry rules (before the string escapes).
    static std::string quoteExecArgument(std::string_view argument);
    // The arguments of an Exec value as stored in the file (string escapes, quoting, "%%").
    static std::vector<std::string> parseExec(std::string_view value);

private:
    std::filesystem::path executable_;
    std::filesystem::path entry_;
};

}  // namespace tessaril::platform
