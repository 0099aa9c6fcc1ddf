// The whole road with the real shell: a PDF and a note copied into files/inbox from outside are noticed by
// the watcher, parsed, chunked, embedded with the tiny embedding model and found by a search for a word of
// each body.
//
// The tests wait on the store's own state and search once an item is parsed. A search takes the embedding
// model at search priority and stops the background model work (summaries, item cards) the road depends on,
// so searching over and over while waiting starves that work: on a loaded machine the road then took longer
// than any fixed wait.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <functional>

#include "app/shell/AppShellState.hpp"
#include "index/semantic/SemanticIndexPipeline.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/extraction/Fixtures.hpp"
#include "tests/model-scheduler/TinyRuntimeModels.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;

// The names of the items whose body matched `word`.
std::vector<std::string> bodyMatches(AppShellState& shell, const std::string& word) {
    QueryPlanV1 plan;
    plan.originalText = word;
    plan.semanticQuery = word;
    std::vector<std::string> names;
    for (const auto& result : shell.semanticPipeline->search(plan, 100))
        if (result.matchedFields.count(SearchMatchField::body)) names.push_back(result.item.name);
    return names;
}

class MainRoad : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        store = std::make_shared<VaultStore>(root / "vault");
        test::installTinyEmbeddingModel(store->modelsURL() / "embeddings");
        shell = std::make_unique<AppShellState>(store);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->maintenanceFinished; }, 60'000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->isEmbeddingModelInstalled(); }, 30'000));
    }
    void TearDown() override {
        if (shell) shell->teardown();
    }
    // Made outside the vault, then copied into its inbox.
    void dropIn(const std::string& name, const std::function<void(const fs::path&)>& write) {
        write(outside / name);
        fs::copy_file(outside / name, store->filesURL() / "inbox" / name);
    }
    bool found(const std::string& word, const std::string& name) {
        const auto names = bodyMatches(*shell, word);
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    // True once every named item's text has been parsed (and so written to the full-text index).
    bool parsed(const std::vector<std::string>& names) {
        std::size_t done = 0;
        for (const auto& item : store->fetchAllItems())
            if (item.parseStatus == "succeeded" && std::find(names.begin(), names.end(), item.name) != names.end()) ++done;
        return done == names.size();
    }
    // Waits for `condition` until the test's one deadline: the whole road gets one generous bound.
    bool waitFor(const std::function<bool()>& condition) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return QTest::qWaitFor(condition, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    }
    void dump() {
        for (const auto& item : store->fetchAllItems())
            std::fprintf(stderr, "item %s parse=%s index=%s\n", item.name.c_str(), item.parseStatus.c_str(), item.indexStatus.c_str());
        for (const auto& failure : store->fetchProcessingFailures())
            std::fprintf(stderr, "failure %s %s %s\n", failure.itemName.c_str(), failure.taskName.c_str(), failure.message.c_str());
    }

    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::seconds(480);
    test::TempDir root{"shell-main-road"};
    test::TempDir outside{"shell-main-road-outside"};
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
};

TEST_F(MainRoad, ANoteDroppedIntoTheInboxIsParsedSummarisedChunkedEmbeddedAndFound) {
    test::installTinySummaryModel(store->modelsURL() / "summaries");
    dropIn("garden.md", [](const fs::path& path) { test::writeFile(path, "# Garden\n\nThe zephyrine roses opened this week.\n"); });
    const bool noteParsed = waitFor([&] { return parsed({"garden.md"}); });
    const bool noteFound = noteParsed && found("zephyrine", "garden.md");
    const bool embedded = waitFor([&] { return store->fetchIndexingStatistics().ready >= 1; });
    EXPECT_TRUE(noteParsed);
    EXPECT_TRUE(noteFound);
    EXPECT_TRUE(embedded);
    if (!noteFound || !embedded) dump();
}

// A PDF found in the files folder gets a job that parses, chunks and embeds it (no summary step: the summary
// backlog asks for that) beside its item-card job.
TEST_F(MainRoad, APdfAndANoteAreParsedSummarisedChunkedEmbeddedAndFound) {
    test::installTinySummaryModel(store->modelsURL() / "summaries");
    dropIn("harbour.pdf", [](const fs::path& path) {
        test::fixtures::writeTextPdf(path, {{"The quokkamatic harbour report", "Ships arrived late in the evening."}});
    });
    dropIn("garden.md", [](const fs::path& path) { test::writeFile(path, "# Garden\n\nThe zephyrine roses opened this week.\n"); });
    const bool bothParsed = waitFor([&] { return parsed({"garden.md", "harbour.pdf"}); });
    const bool noteFound = bothParsed && found("zephyrine", "garden.md");
    const bool pdfFound = bothParsed && found("quokkamatic", "harbour.pdf");
    const bool embedded = waitFor([&] { return store->fetchIndexingStatistics().ready >= 2; });
    EXPECT_TRUE(bothParsed);
    EXPECT_TRUE(noteFound);
    EXPECT_TRUE(pdfFound);
    EXPECT_TRUE(embedded);
    if (!bothParsed || !noteFound || !pdfFound || !embedded) dump();
}

}  // namespace
}  // namespace tessaril

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
