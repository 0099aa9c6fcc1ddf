#pragma once
// The stages one tab's document switch logged, in order, read from captured standard error.

#include <istream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tessaril::test {

// Lines of the form "[DocumentSwitch] tab=<8 characters> stage=<name> elapsed_us=… duration_us=…" whose tab is
// `token` and whose stage name begins with `prefix`.
inline std::vector<std::string> documentSwitchStages(const std::string& log, const std::string& token,
                                                     const std::string& prefix = {}) {
    static const std::regex shape(R"(\[DocumentSwitch\] tab=(\w{8}) stage=([a-z-]+) elapsed_us=\d+ duration_us=\d+)");
    std::vector<std::string> stages;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, shape) && match[1] == token && match[2].str().rfind(prefix, 0) == 0)
            stages.push_back(match[2]);
    }
    return stages;
}

}  // namespace tessaril::test
