/*
 * Runs a Python script through popen, takes its trimmed standard output as the model's folder and
 * returns that folder only if it holds a config.json.
 */
#include "tests/support/RealModels.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tessaril::test {

std::filesystem::path realModelFolder(const std::string& name) {
    // The script is the one place that knows the cache layout; asking it keeps the two from drifting.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
            throw std::runtime_error("bad real model name: " + name);
    // The name stands unquoted in a shell command; the check above leaves only letters, digits,
    // '-', '.' and '_', none of which the shell splits or expands.
    const std::string command = std::string("python3 '") + TESSARIL_SUPPORT_SOURCE_DIR +
                                "/tests/tools/real_models.py' folder " + name;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string output;
    // A line longer than 511 characters arrives in pieces, which the appending joins again.
    std::array<char, 512> buffer{};
    while (fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get())) output += buffer.data();
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    // The deleter drops the script's exit status, so empty output is what counts as an unknown
    // name.
    if (output.empty()) throw std::runtime_error("real_models.py knows no model named " + name);
    const std::filesystem::path folder(output);
    if (!std::filesystem::is_regular_file(folder / "config.json"))
        throw std::runtime_error(folder.string() + " is empty: run tests/tools/real_models.py fetch " + name);
    return folder;
}

}  // namespace tessaril::test
