#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaril::test {

// Sets environment variables for the lifetime of the object and restores the previous values after.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

    // Points XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR and HOME into `root`.
    void useXdgSandbox(const std::filesystem::path& root);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tessaril::test
