#include "models/HubListing.hpp"
#include "models/ModelDownloadSource.hpp"
#include "models/ModelFiles.hpp"
#include "models/ModelHTTPTransfer.hpp"
#include "models/ModelSourceError.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/TempDir.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// One file of a pinned real model, fetched from the real hub (HF_ENDPOINT, else huggingface.co) through
// the app's own transfer with the machine's proxy and CA settings, checked against the pinned size and
// SHA-256. Skipped only when the hub cannot be reached at all.
namespace tessaril::models {
namespace {

nlohmann::json pinnedFile(const std::string& name, const std::string& path, std::string& modelID, std::string& commit) {
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    std::ifstream in(std::string(source ? source : TESSARIL_MODELS_TEST_SOURCE_DIR) + "/tests/fixtures/real-models/pins.json");
    const auto pins = nlohmann::json::parse(in);
    for (const auto& pin : pins) {
        if (pin["name"] != name) continue;
        modelID = pin["modelID"];
        commit = pin["commit"];
        for (const auto& file : pin["files"]) {
            if (file["path"] == path) return file;
        }
    }
    throw std::runtime_error("no pin for " + name + " " + path);
}

TEST(RealHubTransferTest, PinnedConfigOfTheMultilingualMiniLMArrivesIntact) {
    std::string modelID, commit;
    const auto pinned = pinnedFile("multilingual-minilm", "config.json", modelID, commit);
    test::TempDir dir;
    platform::SettingsStore settings(dir / "settings.json");
    const HubSettings hubs = HubSettings::fromSettings(settings);
    const std::string url = fileURL(hubs, ModelDownloadSource::huggingFace, modelID, commit, "config.json");
    const auto destination = dir / "config.json";
    ModelHTTPTransfer transfer(destination, pinned["size"].get<std::int64_t>(), std::nullopt, {}, TransferSettings{});
    try {
        transfer.run(url);
    } catch (const NetworkError& error) {
        // Only a hub that cannot be reached skips; any answer it gives is checked.
        GTEST_SKIP() << "the hub at " << hubs.huggingFaceBase << " cannot be reached: " << error.what();
    }
    EXPECT_EQ(fileSizeOrMinusOne(destination), pinned["size"].get<std::int64_t>());
    EXPECT_EQ(fileSHA256(destination), pinned["sha256"].get<std::string>());
    EXPECT_EQ(transfer.sha256(), pinned["sha256"].get<std::string>());
}

// The hub's own listing of the pinned commit, read the way the download centre reads it for a model shipped
// without a file list, names every pinned file with its pinned size and SHA-256 (the small ones downloaded
// and checked against their git blob id).
TEST(RealHubTransferTest, HubListingOfThePinnedCommitMatchesThePins) {
    std::string modelID, commit;
    pinnedFile("multilingual-minilm", "config.json", modelID, commit);
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    std::ifstream in(std::string(source ? source : TESSARIL_MODELS_TEST_SOURCE_DIR) + "/tests/fixtures/real-models/pins.json");
    nlohmann::json pinned;
    for (const auto& pin : nlohmann::json::parse(in)) {
        if (pin["name"] == "multilingual-minilm") pinned = pin["files"];
    }
    test::TempDir dir;
    platform::SettingsStore settings(dir / "settings.json");
    const HubSettings hubs = HubSettings::fromSettings(settings);
    TrustedModelDownload shipped;
    shipped.modelID = modelID;
    shipped.revision = commit;
    shipped.huggingFaceRevision = commit;
    shipped.modelScopeRevision = "master";
    shipped.licenseName = "apache-2.0";
    TrustedModelDownload resolved;
    try {
        resolved = HubListing::resolve(shipped, hubs, TransferSettings{}, dir / "cache", dir.path());
    } catch (const NetworkError& error) {
        GTEST_SKIP() << "the hub at " << hubs.huggingFaceBase << " cannot be reached: " << error.what();
    }
    EXPECT_EQ(resolved.huggingFaceRevision, commit);
    ASSERT_FALSE(pinned.empty());
    for (const auto& file : pinned) {
        SCOPED_TRACE(file["path"].get<std::string>());
        const auto found = std::find_if(resolved.files.begin(), resolved.files.end(),
                                        [&](const TrustedModelDownload::File& f) { return f.path == file["path"]; });
        ASSERT_NE(found, resolved.files.end());
        EXPECT_EQ(found->size, file["size"].get<std::int64_t>());
        EXPECT_EQ(found->sha256, file["sha256"].get<std::string>());
    }
}

}  // namespace
}  // namespace tessaril::models
