/*
 * Gives tests a real scheduler and a wrapper around a real embedding runner, with handles to watch
 * and disturb them. The wrapper passes calls on to the inner runner, while its counters, batch
 * sizes and switches show what was asked and can change the answer. The harness owns the device
 * conditions and the log folder its scheduler works with, so work on that scheduler has to end
 * before the harness does.
 */
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "models/scheduler/ModelScheduler.hpp"
#include "models/scheduler/ScheduledModels.hpp"
#include "platform/DeviceConditions.hpp"
#include "tests/model-scheduler/TinyRuntimeModels.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::test {

std::vector<std::string> readLogLines(const std::filesystem::path& path);

// One tiny embedding model per test program, written on first use.
struct TinyModelFolder {
    static std::filesystem::path embeddingRoot();
};

// A real scheduler with fixed device conditions and its event log in a temporary folder.
struct SchedulerHarness {
    SchedulerHarness();
    TempDir logs{"tessaril-semantic-log"};
    // The scheduler's options hold a pointer to this member, so it is declared before the
    // scheduler and destroyed after it.
    platform::FixedDeviceConditions conditions{8ull << 30};
    std::shared_ptr<models::ModelScheduler> scheduler;
};

// Forwards to a real runner and records the size of every passage batch; `beforeEmbed` runs first.
class RecordingRunner : public models::EmbeddingModelRunner {
public:
    explicit RecordingRunner(std::shared_ptr<models::EmbeddingModelRunner> inner) : inner_(std::move(inner)) {}
    bool isInstalled() override {
        // Counts the question even when the switch below already answers no.
        ++installedAsks;
        return installed && inner_->isInstalled();
    }
    void install(const Progress& progress, std::stop_token stop) override { inner_->install(progress, stop); }
    void download(const Progress& progress) override { inner_->download(progress); }
    int tokenCount(const std::string& text, std::stop_token stop) override {
        return countTokens ? countTokens(text) : inner_->tokenCount(text, stop);
    }
    std::vector<std::vector<float>> embedPassages(const std::vector<std::string>& texts, std::stop_token stop) override {
        {
            std::lock_guard guard(mutex);
            batches.push_back(texts.size());
        }
        // Runs after the lock is released, so a callback may block or call takeBatches without a
        // deadlock.
        if (beforeEmbed) beforeEmbed();
        auto vectors = inner_->embedPassages(texts, stop);
        // Returns one vector fewer than there were texts, which hands the caller a short answer.
        if (dropLast && !vectors.empty()) vectors.pop_back();
        return vectors;
    }
    std::vector<float> embedQuery(const std::string& text, std::stop_token stop) override {
        ++queries;
        return inner_->embedQuery(text, stop);
    }
    void unloadModel() override { inner_->unloadModel(); }
    bool isModelLoaded() override { return inner_->isModelLoaded(); }

    std::vector<std::size_t> takeBatches() {
        std::lock_guard guard(mutex);
        auto taken = batches;
        batches.clear();
        return taken;
    }

    std::atomic<bool> installed{true};
    std::atomic<bool> dropLast{false};
    std::atomic<int> queries{0};
    std::atomic<int> installedAsks{0};
    std::function<void()> beforeEmbed;
    std::function<int(const std::string&)> countTokens;  // replaces the model's own counts when set

private:
    std::shared_ptr<models::EmbeddingModelRunner> inner_;
    std::mutex mutex;
    std::vector<std::size_t> batches;
};

}  // namespace tessaril::test
