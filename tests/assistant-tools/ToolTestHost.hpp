#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "assistant/tools/AIToolHost.hpp"
#include "tests/assistant/LoopbackTestSupport.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {

// A host for the assistant tools: a real vault store, a loop standing in for the main thread, plain
// threads for store work and delays, and an editor state that tests set.
class ToolTestHost final : public assistant::AIToolHost {
public:
    ~ToolTestHost() override { joinAll(); }

    TestMainLoop loop;
    std::shared_ptr<VaultStore> store;
    bool settled = false;
    assistant::AIRelayEditorState editor;
    bool openingDetail = false;
    std::vector<std::string> openedNotes;
    // Whether a note handed to the detail area becomes the active note (false: the opening was interrupted).
    bool noteOpens = true;
    // The PDF reader's side, when a test gives one.
    assistant::AIPDFHost* pdf = nullptr;
    // The reading-aloud controller, when a test gives one.
    assistant::AIReadingHost* reading = nullptr;
    int relayChanges = 0;
    std::vector<std::string> changedItems;

    std::shared_ptr<VaultStore> vaultStore() const override { return store; }
    bool startupSessionResolved() const override { return settled; }
    void runInBackground(std::function<void()> work) override { spawn(std::move(work)); }
    void postToMain(std::function<void()> work) override { loop.post(std::move(work)); }
    void runAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
        spawn([this, delay, work = std::move(work)]() mutable {
            std::this_thread::sleep_for(delay);
            loop.post(std::move(work));
        });
    }
    std::string timeZoneIdentifier() const override { return "Asia/Shanghai"; }
    std::string interfaceLanguage() const override { return "en"; }
    assistant::AIRelayEditorState relayEditorState() const override { return editor; }
    void relayDidChange(const VaultItem&, const std::string&, int) override { ++relayChanges; }
    void relayItemDidChange(const VaultItem& item, const std::vector<std::string>&, std::vector<std::string>) override {
        changedItems.push_back(item.id);
    }
    bool isOpeningDetailItem() const override { return openingDetail; }
    void openNoteForAssistant(const VaultItem& item, std::chrono::system_clock::time_point,
                              std::function<void(bool)> done) override {
        openedNotes.push_back(item.id);
        done(noteOpens);
    }
    assistant::AIPDFHost* pdfHost() override { return pdf; }
    assistant::AIReadingHost* readingHost() override { return reading; }

    void joinAll() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) thread.join();
    }

private:
    void spawn(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(work));
    }
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

}  // namespace tessaril::test
