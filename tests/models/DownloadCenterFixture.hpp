/*
 * Gives a test a download centre whose hubs are both a loopback server and whose retry waits end
 * when the test lets them. SetUp prepares the sandbox, vault, models and catalog, then builds the
 * centre; the test itself calls restore, which hands over the state file, the artifact definitions
 * and the vault. The centre keeps pointers to the catalog and vault and a callback into the
 * fixture, so it has to be destroyed before them.
 */
#pragma once

#include "models/DownloadCenter.hpp"
#include "models/LocalModelManifest.hpp"
#include "models/ModelSourceError.hpp"
#include "models/TrustedModelDownload.hpp"
#include "tests/models/ModelTestSupport.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace tessaril::models::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// Each id serves as artifact id, as model id in the catalog entry and as repository name in the
// hub's log.
inline const std::string summaryID = "mlx-community/Qwen3-1.7B-4bit";
inline const std::string embeddingID = "mlx-community/multilingual-e5-small-mlx";
inline const std::string visionID = "mlx-community/Qwen3-VL-2B-Instruct-4bit";
inline const std::string speechID = "Qwen/Qwen3-TTS-12Hz-0.6B-Base";

// A download centre over a real vault (its store and models folder), a generated catalog for the four
// pinned artifacts published on the loopback hub.
class DownloadCenterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(dir.path());
        environment.set("LANGUAGE", "zh_CN");
        vault = std::make_unique<VaultStore>(dir / "vault");
        // The hub is shared between tests, so rules and requests left by an earlier one are
        // dropped first.
        hub.setRules(json::array());
        hub.clearLog();
        hubs = {hub.httpsBase(), hub.httpsBase()};
        unsigned seed = 40;
        for (const auto& definition : DownloadCenter::artifactDefinitions(modelsFolder(), hubs)) {
            // The short version is padded with zeros to 40 characters: a seven-character version
            // gains 33. It therefore stays a prefix of the full revision.
            std::string fullRevision = definition.version;
            while (fullRevision.size() < 40) fullRevision += "0";
            // The larger summary weights leave room to interrupt a transfer that has already
            // received some of them.
            const std::size_t weights = definition.id == summaryID ? 70000 : 3000;
            auto model = test::makeModel(definition.modelID, definition.version, fullRevision,
                                         {{"config.json", 200}, {"model.safetensors", weights}}, seed++);
            test::publish(hub, model);
            models.push_back(model);
        }
        std::vector<TrustedModelDownload> entries;
        for (const auto& model : models) entries.push_back(model.entry);
        catalog = ModelCatalog(entries);
        makeCenter();
    }

    void makeCenter() {
        center.reset();
        DownloadCenter::Configuration configuration;
        configuration.hubs = hubs;
        configuration.transfer.caBundlePath = hub.caPath();
        // Hub delays set by tests must stay below these limits; otherwise a slow answer becomes a
        // timeout.
        configuration.transfer.probeIdleTimeout = std::chrono::seconds(2);
        configuration.transfer.probeTotalTimeout = std::chrono::seconds(3);
        configuration.transfer.downloadIdleTimeout = std::chrono::seconds(3);
        configuration.catalog = &catalog;
        // The function is copied here, so a clock assigned later takes effect after the next
        // makeCenter call.
        if (clock) configuration.now = clock;
        configuration.sleep = [this](std::chrono::milliseconds duration, std::stop_token stop) {
            {
                std::lock_guard lock(retryMutex);
                retryDelays.push_back(duration);
            }
            // Retries fire at once unless a test holds them back.
            while (holdRetries.load()) {
                if (stop.stop_requested()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // The stop is read once more after the loop, so a cancelled wait counts as cancelled
            // even when holdRetries was cleared first. Exactly one counter grows per wait.
            const bool fires = !stop.stop_requested();
            ++(fires ? firedRetries : cancelledRetries);
            return fires;
        };
        center = std::make_unique<DownloadCenter>(configuration);
    }

    void restore() { center->restore(stateFile(), DownloadCenter::artifactDefinitions(modelsFolder(), hubs), vault.get()); }

    fs::path modelsFolder() const { return vault->modelsURL(); }
    fs::path stateFile() const { return modelsFolder() / "download-center-v1.json"; }
    fs::path logFile() const { return modelsFolder() / "download-center.log"; }
    const test::GeneratedModel& model(const std::string& id) const {
        for (const auto& m : models) {
            if (m.entry.modelID == id) return m;
        }
        throw std::runtime_error("no model " + id);
    }
    DownloadArtifactSnapshot snap(const std::string& id) { return *center->snapshot(id); }
    // Blocks until the install ends and throws if it fails, which is why tests that watch a
    // download call it on another thread.
    fs::path install(const std::string& id) { return center->ensureInstalled(id, center->standardTransferOperation(id)); }
    std::vector<json> logLines() const {
        std::vector<json> lines;
        // A log that does not exist yet reads as no lines.
        std::istringstream in(fs::exists(logFile()) ? test::readFile(logFile()) : "");
        std::string line;
        while (std::getline(in, line)) lines.push_back(json::parse(line));
        return lines;
    }

    static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the deadline, so it runs at least once even with a limit
        // of zero.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    void TearDown() override {
        // The centre holds a raw pointer to the vault and must go first.
        center.reset();
        vault.reset();
    }

    test::LoopbackHub& hub = test::LoopbackHub::shared();
    test::TempDir dir;
    test::ScopedEnvironment environment;
    std::unique_ptr<VaultStore> vault;
    HubSettings hubs;
    std::vector<test::GeneratedModel> models;
    ModelCatalog catalog;
    std::mutex retryMutex;
    std::vector<std::chrono::milliseconds> retryDelays;
    std::atomic<bool> holdRetries{false};
    // Retry timers that ran out (the retry goes ahead) and that were cancelled while waiting.
    std::atomic<int> firedRetries{0};
    std::atomic<int> cancelledRetries{0};
    // The centre's clock when set (a test that needs exact moments); the system clock otherwise.
    std::function<TimePoint()> clock;
    // Declared last and so destroyed first, while the members used by its sleep callback still
    // exist.
    std::unique_ptr<DownloadCenter> center;
};

}  // namespace tessaril::models::testing
