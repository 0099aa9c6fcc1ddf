#include "platform/Paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaril::platform {
namespace {

std::filesystem::path fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // The XDG rules ignore relative paths.
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

std::filesystem::path xdgOr(const char* name, const char* fallbackUnderHome) {
    auto path = fromEnvironment(name);
    return path.empty() ? homeDirectory() / fallbackUnderHome : path;
}

}  // namespace

std::filesystem::path homeDirectory() {
    if (auto home = fromEnvironment("HOME"); !home.empty()) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return "/";
}

std::filesystem::path dataHome() { return xdgOr("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path cacheHome() { return xdgOr("XDG_CACHE_HOME", ".cache"); }
std::filesystem::path configHome() { return xdgOr("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path temporaryDirectory() {
    std::error_code failed;
    std::filesystem::path folder = std::filesystem::temp_directory_path(failed);
    if (!failed) return folder;
    const char* named = std::getenv("TMPDIR");
    return named && *named ? std::filesystem::path(named) : std::filesystem::path("/tmp");
}

std::filesystem::path runtimeDirectory() {
    if (auto path = fromEnvironment("XDG_RUNTIME_DIR"); !path.empty()) return path;
    std::filesystem::path path =
        temporaryDirectory() / ("tessaril-runtime-" + std::to_string(::getuid()));
    ::mkdir(path.c_str(), 0700);
    return path;
}

std::filesystem::path resourcesDirectory() {
    if (auto path = fromEnvironment("TESSARIL_RESOURCES_DIR"); !path.empty()) return path;
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        auto installed = executable.parent_path().parent_path() / "share" / "tessaril";
        if (std::filesystem::is_directory(installed, error)) return installed;
    }
    return TESSARIL_DEFAULT_RESOURCES_DIR;
}

std::filesystem::path sqliteVecExtensionPath() {
    if (auto path = fromEnvironment("TESSARIL_SQLITE_VEC_PATH"); !path.empty()) return path;
    return TESSARIL_DEFAULT_SQLITE_VEC_PATH;
}

}  // namespace tessaril::platform
