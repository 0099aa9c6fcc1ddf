#pragma once

#include <filesystem>

// Where Tessaril keeps things on this machine. Every folder follows the XDG base-directory rules so
// that tests can point the whole program at a temporary folder through the environment.
namespace tessaril::platform {

// $HOME, or the password database's home folder when HOME is unset.
std::filesystem::path homeDirectory();
// $XDG_DATA_HOME or ~/.local/share: stands in for the user's Application Support folder.
std::filesystem::path dataHome();
// $XDG_CACHE_HOME or ~/.cache.
std::filesystem::path cacheHome();
// $XDG_CONFIG_HOME or ~/.config.
std::filesystem::path configHome();
// The process's temporary folder ($TMPDIR, else /tmp), even when it is missing or not a folder: this never
// throws, so the step that makes something inside it is the one that fails and says why.
std::filesystem::path temporaryDirectory();
// $XDG_RUNTIME_DIR, or a private 0700 folder under the temporary directory when it is unset.
std::filesystem::path runtimeDirectory();

// The folder that holds the string tables, lexicons, catalog and other shipped files:
// $TESSARIL_RESOURCES_DIR, else `share/tessaril` beside the executable's folder, else the build default.
std::filesystem::path resourcesDirectory();

// The sqlite-vec loadable extension: $TESSARIL_SQLITE_VEC_PATH, else the path the build was set up with.
std::filesystem::path sqliteVecExtensionPath();

}  // namespace tessaril::platform
