// The embedding runner on the real runtime with a tiny random-weight XLM-R model in the real layout.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>

#include "index/semantic/E5EmbeddingModelRunner.hpp"
#include "runtime/tokenizer/Tokenizer.hpp"
#include "models/DownloadCenter.hpp"
#include "models/LocalModelManifest.hpp"
#include "models/TrustedModelDownload.hpp"
#include "models/ModelSourceError.hpp"
#include "tests/index-semantic/SemanticTestSupport.hpp"
#include "tests/support/ScopedEnvironment.hpp"

namespace tessaril::semantic {
namespace {

using test::TinyModelFolder;

double norm(const std::vector<float>& v) {
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    return std::sqrt(sum);
}

TEST(E5EmbeddingModelRunner, PoolsEachTextOverItsOwnTokensWhateverTheBatch) {
    E5EmbeddingModelRunner runner(TinyModelFolder::embeddingRoot());
    ASSERT_TRUE(runner.isInstalled());
    const std::string shortText = "The quick brown fox.";
    const std::string longText = "Search in plain language finds what you meant, not only what you typed. 机器学习模型把文本转换成向量。";
    auto alone = runner.embedPassages({shortText}, {});
    auto batched = runner.embedPassages({shortText, longText}, {});
    ASSERT_EQ(alone.size(), 1u);
    ASSERT_EQ(batched.size(), 2u);
    ASSERT_EQ(alone[0].size(), 384u);
    EXPECT_NEAR(norm(alone[0]), 1.0, 1e-5);
    EXPECT_NEAR(norm(batched[1]), 1.0, 1e-5);
    for (std::size_t k = 0; k < 384; ++k) ASSERT_NEAR(alone[0][k], batched[0][k], 1e-6) << k;
    // Passages and queries differ by their prefixes.
    auto query = runner.embedQuery(shortText, {});
    EXPECT_NE(query, alone[0]);
    EXPECT_EQ(runner.embed({"passage: " + shortText})[0], alone[0]);
}

TEST(E5EmbeddingModelRunner, MasksEveryPositionHoldingThePadID) {
    // A 3-token and a 7-token text with pad id 2: the first row gets four pad ids, all masked out; the
    // second row is in the mask except where it holds the pad id itself (its end token, or one inside).
    struct Case {
        const char* label;
        std::vector<std::vector<std::int32_t>> sequences;
        std::vector<std::int32_t> ids;
        std::vector<std::uint8_t> mask;
        std::int64_t length;
    };
    const std::vector<Case> cases{
        {"no pad id in the texts", {{0, 5, 6}, {0, 7, 8, 9, 10, 11, 12}},
         {0, 5, 6, 2, 2, 2, 2, 0, 7, 8, 9, 10, 11, 12}, {1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1}, 7},
        {"end tokens are the pad id", {{0, 5, 2}, {0, 7, 8, 9, 10, 11, 2}},
         {0, 5, 2, 2, 2, 2, 2, 0, 7, 8, 9, 10, 11, 2}, {1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0}, 7},
        {"a pad id inside a text", {{0, 5, 2}, {0, 7, 2, 9, 10, 11, 2}},
         {0, 5, 2, 2, 2, 2, 2, 0, 7, 2, 9, 10, 11, 2}, {1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1, 1, 0}, 7},
        {"empty sequences still give length 1", {{}}, {2}, {0}, 1},
    };
    for (const auto& c : cases) {
        const auto batch = E5EmbeddingModelRunner::padBatch(c.sequences, 2);
        EXPECT_EQ(batch.rows, static_cast<std::int64_t>(c.sequences.size())) << c.label;
        EXPECT_EQ(batch.length, c.length) << c.label;
        EXPECT_EQ(batch.ids, c.ids) << c.label;
        EXPECT_EQ(batch.mask, c.mask) << c.label;
    }
}

TEST(E5EmbeddingModelRunner, LeavesTheEndTokenOutOfTheVector) {
    // The end token is the pad id, so it is masked: a second end token typed into the text changes nothing.
    E5EmbeddingModelRunner runner(TinyModelFolder::embeddingRoot());
    const auto container = runner.loadedContainer();
    const std::string text = "The quick brown fox.";
    const auto endID = container->tokenizer->eosTokenId();
    ASSERT_TRUE(endID.has_value());
    const auto ids = container->tokenizer->encode(text + "</s>", true);
    ASSERT_GE(ids.size(), 2u);
    ASSERT_EQ(ids[ids.size() - 2], *endID);  // the typed end token is the special token itself
    const auto plain = runner.embed({text});
    const auto withEnd = runner.embed({text + "</s>"});
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(withEnd.size(), 1u);
    for (std::size_t k = 0; k < 384; ++k) ASSERT_NEAR(plain[0][k], withEnd[0][k], 1e-6) << k;
}

TEST(E5EmbeddingModelRunner, CountsWholeTextsButEmbedsAtMost512Tokens) {
    E5EmbeddingModelRunner runner(TinyModelFolder::embeddingRoot());
    std::string text;
    for (int i = 0; i < 400; ++i) text += "quick brown ";
    const int count = runner.tokenCount(text, {});
    EXPECT_GT(count, 600);
    auto vectors = runner.embedPassages({text}, {});  // cut to its first 512 ids, within the 514 positions
    ASSERT_EQ(vectors.size(), 1u);
    EXPECT_EQ(vectors[0].size(), 384u);
    EXPECT_EQ(runner.tokenCount("", {}), 2);  // <s> and </s>
}

TEST(E5EmbeddingModelRunner, FindsOnlyCompleteVerifiedFoldersOutsideHiddenOnes) {
    test::TempDir root("tessaril-e5-root");
    E5EmbeddingModelRunner runner(root.path());
    EXPECT_FALSE(runner.isInstalled());
    EXPECT_TRUE(runner.embedPassages({}, {}).empty());  // no model needed for nothing
    EXPECT_THROW(runner.tokenCount("x", {}), E5EmbeddingModelRunner::ModelError);

    // A complete folder below a hidden one (a download staging folder) is not found.
    test::installTinyEmbeddingModel(root.path(), ".staging/model");
    EXPECT_FALSE(runner.isInstalled());
    // Any other place below the store is searched, the hub cache layout is not needed; without
    // tokenizer.json a folder does not qualify even with a valid manifest.
    const auto folder = test::installTinyEmbeddingModel(root.path(), "copied/e5-small");
    std::filesystem::rename(folder / "tokenizer.json", folder / "tokenizer.json.off");
    EXPECT_FALSE(runner.isInstalled());
    std::filesystem::rename(folder / "tokenizer.json.off", folder / "tokenizer.json");
    EXPECT_TRUE(runner.isInstalled());
    EXPECT_EQ(runner.installedModelDirectory(), folder);
    EXPECT_EQ(runner.embedQuery("garden", {}).size(), 384u);  // loaded from there once its hashes are verified
    // A folder whose manifest names another revision does not count.
    models::LocalModelManifest::write(folder, E5EmbeddingModelRunner::repositoryID, "0000000000000000000000000000000000000000",
                                      "pinned_sha256_adopted");
    EXPECT_FALSE(E5EmbeddingModelRunner(root.path()).isInstalled());
}

// Only the verified snapshot is loaded: a folder without a manifest (that the catalog does not
// vouch for) is not installed, and one whose weights were altered after the install is refused at loading.
TEST(E5EmbeddingModelRunner, LoadsOnlyTheVerifiedSnapshot) {
    test::TempDir root("tessaril-e5-verified");
    const auto unlisted = test::installTinyEmbeddingModel(
        root.path(), "models--mlx-community--multilingual-e5-small-mlx/snapshots/5030c7625865046d350eeea28f427d80353d0ac0",
        false);
    E5EmbeddingModelRunner runner(root.path());
    EXPECT_FALSE(runner.isInstalled());
    EXPECT_THROW(runner.tokenCount("x", {}), E5EmbeddingModelRunner::ModelError);
    models::LocalModelManifest::write(unlisted, E5EmbeddingModelRunner::repositoryID,
                                      E5EmbeddingModelRunner::pinnedRevision, "pinned_sha256_adopted");
    ASSERT_TRUE(runner.isInstalled());

    std::filesystem::path weights;
    for (const auto& file : models::LocalModelManifest::payloadFiles(unlisted))
        if (file.extension() == ".safetensors") weights = file;
    const std::string bytes = test::readFile(weights);
    std::string altered = bytes;
    altered[altered.size() / 2] = static_cast<char>(altered[altered.size() / 2] ^ 0x11);
    test::writeFile(weights, altered);
    EXPECT_TRUE(runner.isInstalled());  // every file is there at its size
    try {
        runner.embedQuery("garden", {});
        FAIL() << "an altered model was loaded";
    } catch (const E5EmbeddingModelRunner::ModelError& error) {
        EXPECT_EQ(error.kind(), E5EmbeddingModelRunner::ModelError::Kind::notInstalled);
    }
    EXPECT_FALSE(runner.isModelLoaded());
    test::writeFile(weights, bytes);
    EXPECT_EQ(runner.embedQuery("garden", {}).size(), 384u);
}

// A model whose vectors are 768 long fails every batch, passages and queries alike, with the length it gave.
TEST(E5EmbeddingModelRunner, AModelOfAnotherWidthFailsEveryBatchWithItsLength) {
    test::TempDir root("tessaril-e5-wide");
    test::installTinyEmbeddingModel(root.path(), "wide", true, 768);
    E5EmbeddingModelRunner runner(root.path());
    ASSERT_TRUE(runner.isInstalled());
    const std::function<void()> batches[] = {
        [&] { runner.embedPassages({"one"}, {}); },
        [&] { runner.embedPassages({"one", "a second and longer text"}, {}); },
        [&] { runner.embedQuery("one", {}); },
    };
    for (std::size_t index = 0; index < std::size(batches); ++index) {
        SCOPED_TRACE(index);
        try {
            batches[index]();
            ADD_FAILURE() << "vectors of 768 values were accepted";
        } catch (const E5EmbeddingModelRunner::ModelError& error) {
            EXPECT_EQ(error.kind(), E5EmbeddingModelRunner::ModelError::Kind::invalidDimensions);
            EXPECT_EQ(error.found(), 768);
            EXPECT_NE(error.localizedDescription().find("768"), std::string::npos) << error.localizedDescription();
            EXPECT_EQ(error.localizedDescription().find("{0}"), std::string::npos) << error.localizedDescription();
        }
    }
}

TEST(E5EmbeddingModelRunner, DownloadRefusesAMissingCatalogEntryButMakesTheRoot) {
    test::TempDir root("tessaril-e5-download");
    models::ModelCatalog empty;
    E5EmbeddingModelRunner runner(root / "embeddings", &empty);
    try {
        runner.download([](double) {});
        FAIL() << "download without a catalog entry";
    } catch (const models::ModelSourceError& error) {
        EXPECT_EQ(error.value(), models::ModelSourceError::Case::catalogUnavailable);
    }
    EXPECT_TRUE(std::filesystem::is_directory(root / "embeddings"));
}

// Only the first catalog entry for the pinned id and revision counts: when it lists no weights or an
// invalid file, the download is refused although a later entry would pass, and no transfer starts.
TEST(E5EmbeddingModelRunner, DownloadJudgesOnlyTheFirstPinnedCatalogEntry) {
    using Entry = models::TrustedModelDownload;
    const auto file = [](std::string path, std::int64_t size) { return Entry::File{std::move(path), size, std::string(64, 'a')}; };
    const auto entry = [](std::string revision, std::vector<Entry::File> files) {
        Entry e;
        e.modelID = E5EmbeddingModelRunner::repositoryID;
        e.revision = revision;
        e.huggingFaceRevision = revision;
        e.files = std::move(files);
        return e;
    };
    const std::string pinned = E5EmbeddingModelRunner::pinnedRevision;
    const Entry passing = entry(pinned, {file("config.json", 10), file("model.safetensors", 100)});
    struct Case {
        const char* label;
        std::vector<Entry> entries;
    };
    const std::vector<Case> cases{
        {"first entry without weights", {entry(pinned, {file("config.json", 10)}), passing}},
        {"first entry with a file of no bytes", {entry(pinned, {file("config.json", 0), file("model.safetensors", 100)}), passing}},
        {"first entry with an unsafe path", {entry(pinned, {file("../model.safetensors", 100)}), passing}},
        {"only another revision", {entry(std::string(40, 'b'), passing.files)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir root("tessaril-e5-first-entry");
        test::ScopedEnvironment environment;
        environment.useXdgSandbox(root.path());
        const models::ModelCatalog catalog(c.entries);
        models::DownloadCenter::Configuration configuration;
        configuration.catalog = &catalog;
        configuration.hubs.huggingFaceBase = "http://127.0.0.1:9";
        configuration.hubs.modelScopeBase = "http://127.0.0.1:9";
        models::DownloadCenter center(configuration);
        center.restore(root / "models" / "download-center-v1.json",
                       models::DownloadCenter::artifactDefinitions(root / "models"), nullptr);
        E5EmbeddingModelRunner runner(root / "models" / "embeddings", &catalog, &center);
        std::vector<double> reported;
        try {
            runner.download([&](double fraction) { reported.push_back(fraction); });
            ADD_FAILURE() << "downloaded";
        } catch (const models::ModelSourceError& error) {
            EXPECT_EQ(error.value(), models::ModelSourceError::Case::catalogUnavailable);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "reached the download: " << error.what();
        }
        EXPECT_TRUE(reported.empty());
        EXPECT_TRUE(std::filesystem::is_directory(root / "models" / "embeddings"));
    }
}

TEST(E5EmbeddingModelRunner, TheScheduledModelUnloadsAndReloads) {
    auto runner = std::make_shared<E5EmbeddingModelRunner>(TinyModelFolder::embeddingRoot());
    test::SchedulerHarness harness;
    models::ScheduledEmbeddingModel model(runner, harness.scheduler);
    auto first = model.embedPassages({"hello"});
    EXPECT_TRUE(runner->isModelLoaded());
    runner->unloadModel();  // what the scheduler's unload action does
    EXPECT_EQ(model.embedPassages({"hello"}), first);
    runner->unloadModel();
    EXPECT_GT(model.tokenCount("hello"), 2);
    EXPECT_TRUE(runner->isModelLoaded());
}

}  // namespace
}  // namespace tessaril::semantic
