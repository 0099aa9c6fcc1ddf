/*
 * Changes environment variables and undoes the changes on destruction. Every change first records
 * the variable's current state in one shared list, which the destructor walks backwards.
 */
#include "tests/support/ScopedEnvironment.hpp"

#include <cstdlib>
#include <sys/stat.h>

namespace tessaril::test {

ScopedEnvironment::~ScopedEnvironment() {
    // Newest first, so a variable changed twice ends at its oldest value: with A=1 set to 2 and
    // then to 3, the list holds 1, 2 and the undo writes 2, then 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
}

void ScopedEnvironment::remember(const std::string& name) {
    const char* current = std::getenv(name.c_str());
    // nullopt marks a variable that did not exist, as distinct from one set to an empty value.
    saved_.emplace_back(name, current ? std::optional<std::string>(current) : std::nullopt);
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

void ScopedEnvironment::useXdgSandbox(const std::filesystem::path& root) {
    const std::pair<const char*, const char*> folders[] = {
        {"HOME", "home"},           {"XDG_DATA_HOME", "data"},       {"XDG_CACHE_HOME", "cache"},
        {"XDG_CONFIG_HOME", "config"}, {"XDG_RUNTIME_DIR", "runtime"},
    };
    for (const auto& [name, folder] : folders) {
        std::filesystem::path path = root / folder;
        std::filesystem::create_directories(path);
        ::chmod(path.c_str(), 0700);
        set(name, path.string());
    }
}

}  // namespace tessaril::test
