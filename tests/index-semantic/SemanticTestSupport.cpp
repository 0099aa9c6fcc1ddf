/*
 * Supplies a line reader for logs, one tiny model folder shared by the whole test program and the
 * construction of the scheduler harness.
 */
#include "tests/index-semantic/SemanticTestSupport.hpp"

#include <fstream>

namespace tessaril::test {

std::vector<std::string> readLogLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::filesystem::path TinyModelFolder::embeddingRoot() {
    // Removed when the test program exits.
    static TempDir root("tessaril-tiny-e5");
    // The comma expression runs the installation and yields true; as a function-local static it is
    // evaluated once, after root exists.
    static const bool installed = (installTinyEmbeddingModel(root.path()), true);
    (void)installed;
    return root.path();
}

SchedulerHarness::SchedulerHarness() {
    models::ModelScheduler::Options options;
    options.conditions = &conditions;
    options.diagnostics = [](const std::string&, const std::map<std::string, std::string>&, const std::vector<std::string>&) {};
    scheduler = std::make_shared<models::ModelScheduler>(logs / "model-scheduler.log", nullptr, options);
}

}  // namespace tessaril::test
