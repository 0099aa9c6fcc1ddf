#pragma once

// A search host for tests: the test thread is the main thread, whose queue the test drains; a real vault
// in temporary XDG folders; the real model scheduler; the tiny embedding model; a language model that
// answers from a script.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/search/SearchFacet.hpp"
#include "index/semantic/E5EmbeddingModelRunner.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/index-semantic/SemanticTestSupport.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::search::testing {

using namespace std::chrono_literals;

class TestHost : public SearchHost {
public:
    // MARK: SearchHost
    void runOnMainThread(std::function<void()> work) override {
        if (onPost) onPost();
        std::lock_guard guard(mutex_);
        queue_.push_back(std::move(work));
        available_.notify_all();
    }
    void searchPropertyDidChange(SearchProperty property) override {
        changes.push_back(property);
        if (onChange) onChange(property);
    }
    SearchServices searchServices() override { return services; }
    std::shared_ptr<platform::SettingsStore> searchSettings() override { return platform::SettingsStore::standard(); }
    bool isSearchTabOpen() override { return searchTabOpen; }
    void openSearchTab() override { searchTabOpen = true; }
    bool isSearchPageSelected() override { return page == "search"; }
    void openSearchPage() override {
        if (page != "search") pageBeforeSearch = page;
        if (history.empty() || history[historyIndex] != "search") {
            history.resize(history.empty() ? 0 : historyIndex + 1);
            history.push_back("search");
            historyIndex = history.size() - 1;
        }
        page = "search";
        ++sessionSaves;
    }
    void leaveSearchPage() override {
        if (historyIndex > 0 && historyIndex < history.size() && history[historyIndex] == "search") --historyIndex;
        page = pageBeforeSearch;
        ++sessionSaves;
    }
    void closeSearchTab() override { ++closeSearchTabCalls; }
    void scheduleDocumentSessionSave() override { ++sessionSaves; }
    void showFilesPage() override { page = "files"; }
    void setCurrentDirectory(const std::string& path) override { currentDirectory = path; }
    const std::vector<VaultItem>& items() override { return itemList; }
    const std::vector<VaultTag>& allTags() override { return tagList; }
    const std::map<std::string, std::set<std::string>>& itemTagIDs() override { return tagsByItem; }
    const std::vector<ItemLink>& allLinks() override { return links; }
    bool isPlacedInGraph(const std::string& itemID) override { return placed.contains(itemID); }

    // MARK: The main thread's queue

    // Runs queued work until the condition holds (true) or the limit passes (false).
    bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                if (!available_.wait_until(lock, std::min(end, std::chrono::steady_clock::now() + 20ms),
                                           [&] { return !queue_.empty(); })) {
                    if (std::chrono::steady_clock::now() >= end) return condition();
                    continue;
                }
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
        return true;
    }
    // Runs everything queued now and whatever that queues, until the queue stays empty.
    void drain() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard guard(mutex_);
                if (queue_.empty()) return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }

    SearchServices services;
    std::function<void()> onPost;  // runs on the posting thread
    std::vector<SearchProperty> changes;
    std::function<void(SearchProperty)> onChange;  // told each published property, its new value in place
    bool searchTabOpen = false;
    std::string page = "files";
    std::string pageBeforeSearch = "files";
    std::vector<std::string> history{"files"};
    std::size_t historyIndex = 0;
    int sessionSaves = 0;
    int closeSearchTabCalls = 0;
    std::string currentDirectory = "inbox";
    std::vector<VaultItem> itemList;
    std::vector<VaultTag> tagList;
    std::map<std::string, std::set<std::string>> tagsByItem;
    std::vector<ItemLink> links;
    std::set<std::string> placed;

private:
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::function<void()>> queue_;
};

// A language model that answers from a script, can hold a reply at a gate, and records its prompts.
struct ScriptedLanguageModel : models::SummaryModelRunner {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> installed{true};
    std::deque<std::function<std::string()>> replies;
    int calls = 0;
    bool holding = false;  // the next reply waits until release()
    bool waiting = false;

    void say(std::string reply) {
        std::lock_guard guard(mutex);
        replies.push_back([reply] { return reply; });
    }
    void fail(std::string message) {
        std::lock_guard guard(mutex);
        replies.push_back([message]() -> std::string { throw std::runtime_error(message); });
    }
    void hold() {
        std::lock_guard guard(mutex);
        holding = true;
    }
    void release() {
        std::lock_guard guard(mutex);
        holding = false;
        changed.notify_all();
    }
    bool isWaiting() {
        std::lock_guard guard(mutex);
        return waiting;
    }
    int callCount() {
        std::lock_guard guard(mutex);
        return calls;
    }
    bool isInstalled() override { return installed; }
    void install(const Progress&, const Stage&, std::stop_token) override {}
    void download(const Progress&, const Stage&) override {}
    int tokenCount(const std::string& text, std::stop_token) override { return static_cast<int>(text.size()); }
    std::string generate(const std::string&, int, std::stop_token) override {
        std::function<std::string()> next;
        {
            std::unique_lock lock(mutex);
            ++calls;
            waiting = true;
            changed.wait(lock, [&] { return !holding; });
            waiting = false;
            if (replies.empty()) throw std::runtime_error("no scripted reply left");
            next = replies.front();
            replies.pop_front();
        }
        return next();
    }
    void unloadModel() override {}
    bool isModelLoaded() override { return false; }
};

// The review answer of the model: the corrected text and the plan it would make.
inline std::string reviewReply(const std::string& corrected, const std::string& semantic,
                               const std::string& status = "ready") {
    return R"({"correctedText":")" + corrected + R"(","plan":{"semanticQuery":")" + semantic +
           R"(","filters":{},"sort":null,"status":")" + status + R"("}})";
}

// An embedding runner that notes whether a search session was open while it embedded the query.
class SessionProbeRunner : public models::EmbeddingModelRunner {
public:
    SessionProbeRunner(std::shared_ptr<models::EmbeddingModelRunner> inner, std::shared_ptr<models::ModelScheduler> scheduler)
        : inner_(std::move(inner)), scheduler_(std::move(scheduler)) {}
    bool isInstalled() override { return installed && inner_->isInstalled(); }
    void install(const Progress& progress, std::stop_token stop) override { inner_->install(progress, stop); }
    void download(const Progress& progress) override { inner_->download(progress); }
    int tokenCount(const std::string& text, std::stop_token stop) override { return inner_->tokenCount(text, stop); }
    std::vector<std::vector<float>> embedPassages(const std::vector<std::string>& texts, std::stop_token stop) override {
        return inner_->embedPassages(texts, stop);
    }
    std::vector<float> embedQuery(const std::string& text, std::stop_token stop) override {
        sessionOpenDuringQuery = scheduler_->hasOpenSearchSession();
        if (queryFindsNoModel) throw semantic::E5EmbeddingModelRunner::ModelError::notInstalled();
        auto vector = inner_->embedQuery(text, stop);
        ++queries;
        return vector;
    }
    void unloadModel() override { inner_->unloadModel(); }
    bool isModelLoaded() override { return inner_->isModelLoaded(); }

    std::atomic<bool> installed{true};
    // The folder looks installed, but loading the model for the query finds none.
    std::atomic<bool> queryFindsNoModel{false};
    std::atomic<int> queries{0};
    std::atomic<bool> sessionOpenDuringQuery{false};

private:
    std::shared_ptr<models::EmbeddingModelRunner> inner_;
    std::shared_ptr<models::ModelScheduler> scheduler_;
};

// Interface language Simplified Chinese (keys that are Chinese texts are their own text), a real vault,
// the real scheduler, the tiny embedding model and the scripted language model, wired into a TestHost.
class SearchFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A live file item directly in the inbox.
    std::string addItem(const std::string& id, const std::string& name, bool favorite = false);
    void trashItem(const std::string& id);
    void addTag(const std::string& itemID, const std::string& tagName);
    // Runs the main thread until no search task runs and nothing is left to publish.
    void finishSearch();
    std::vector<std::string> resultIDs() const;

    test::TempDir sandbox{"tessaril-search"};
    test::ScopedEnvironment environment;
    test::SchedulerHarness harness;
    std::shared_ptr<VaultStore> store;
    std::shared_ptr<SessionProbeRunner> embeddingRunner;
    std::shared_ptr<ScriptedLanguageModel> language;
    std::shared_ptr<semantic::SemanticIndexPipeline> pipeline;
    TestHost host;
    std::unique_ptr<SearchFacet> facet;
};

}  // namespace tessaril::search::testing
