// The whole road with the real shell: a PDF and a note copied into files/inbox from outside are noticed by
// the watcher, parsed, chunked, embedded with the tiny embedding model and found by a search for a word of
// each body.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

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
    void dump() {
        for (const auto& item : store->fetchAllItems())
            std::fprintf(stderr, "item %s parse=%s index=%s\n", item.name.c_str(), item.parseStatus.c_str(), item.indexStatus.c_str());
        for (const auto& failure : store->fetchProcessingFailures())
            std::fprintf(stderr, "failure %s %s %s\n", failure.itemName.c_str(), failure.taskName.c_str(), failure.message.c_str());
    }

    test::TempDir root{"shell-main-road"};
    test::TempDir outside{"shell-main-road-outside"};
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
};

TEST_F(MainRoad, ANoteDroppedIntoTheInboxIsParsedSummarisedChunkedEmbeddedAndFound) {
    test::installTinySummaryModel(store->modelsURL() / "summaries");
    dropIn("garden.md", [](const fs::path& path) { test::writeFile(path, "# Garden\n\nThe zephyrine roses opened this week.\n"); });
    const bool noteFound = QTest::qWaitFor([&] { return found("zephyrine", "garden.md"); }, 120'000);
    const bool embedded = QTest::qWaitFor([&] { return store->fetchIndexingStatistics().ready >= 1; }, 240'000);
    EXPECT_TRUE(noteFound);
    EXPECT_TRUE(embedded);
    if (!noteFound || !embedded) dump();
}

// A PDF found in the files folder gets only its item-card job; its parse job is queued by the background
// diagnosis loop's periodic semantic audit.
TEST_F(MainRoad, APdfAndANoteAreParsedSummarisedChunkedEmbeddedAndFound) {
    test::installTinySummaryModel(store->modelsURL() / "summaries");
    dropIn("harbour.pdf", [](const fs::path& path) {
        test::fixtures::writeTextPdf(path, {{"The quokkamatic harbour report", "Ships arrived late in the evening."}});
    });
    dropIn("garden.md", [](const fs::path& path) { test::writeFile(path, "# Garden\n\nThe zephyrine roses opened this week.\n"); });
    const bool noteFound = QTest::qWaitFor([&] { return found("zephyrine", "garden.md"); }, 120'000);
    const bool pdfFound = QTest::qWaitFor([&] { return found("quokkamatic", "harbour.pdf"); }, 120'000);
    const bool embedded = QTest::qWaitFor([&] { return store->fetchIndexingStatistics().ready >= 2; }, 120'000);
    EXPECT_TRUE(noteFound);
    EXPECT_TRUE(pdfFound);
    EXPECT_TRUE(embedded);
    if (!noteFound || !pdfFound || !embedded) dump();
}

}  // namespace
}  // namespace tessaril

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
