// The writer that put a very big text through the full-text index is replaced once its transaction ends,
// whichever way the text went in or out: recorded, shortened, renamed, given a meaning, restored or purged
// from the trash. The index's in-memory table of terms grows with old and new text alike and never shrinks
// while the connection lives, so a writer kept after any of these makes every later batch slow.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/FullTextRows.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {
namespace {
namespace fs = std::filesystem;

// A note whose text is well past the size that asks for a fresh writer.
std::string bigNoteText() {
    std::string text = "# Big\n\n";
    for (int n = 0; text.size() <= 2 * full_text_rows::kFreshWriterTextBytes; ++n)
        text += "word" + std::to_string(n) + (n % 12 == 11 ? "\n" : " ");
    return text;
}

class FullTextWriterRenewalTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(sandbox.path());
        environment.set("LANG", "en_US.UTF-8");
        environment.unset("LANGUAGE");
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        VaultStore::installNoteParser();
        store = std::make_unique<VaultStore>(sandbox / "vault");
    }
    void TearDown() override {
        store.reset();
        VaultStore::setParsedNoteBuilder({});
    }
    void writeNote(const std::string& name, const std::string& text) {
        fs::create_directories(store->filesURL() / "inbox");
        std::ofstream(store->filesURL() / "inbox" / name) << text;
    }
    std::string idOf(const std::string& managedPath) {
        return store->database().read([&](sqlite::Connection& c) {
            return c.fetchOne<std::string>("SELECT id FROM items WHERE managed_path = ?", managedPath).value();
        });
    }
    std::int64_t renewals() { return store->database().writerRenewalCount(); }

    TempDir sandbox;
    ScopedEnvironment environment;
    std::unique_ptr<VaultStore> store;
};

TEST_F(FullTextWriterRenewalTest, EveryWriteOfABigRowRenewsTheWriterAndSmallOnesDoNot) {
    struct Case {
        const char* what;
        std::function<void(const std::string& id)> write;
    };
    const std::vector<Case> cases{
        {"shortened on disk",
         [this](const std::string&) {
             writeNote("note.md", "# Big\n\nNow short.\n");
             store->reconcileWithFileSystem();
         }},
        {"renamed", [this](const std::string& id) { store->renameItem(id, "renamed.md"); }},
        {"given a meaning",
         [this](const std::string& id) { store->setMeaning(id, "a meaning"); }},
        {"trashed and purged",
         [this](const std::string&) {
             const auto moved = store->moveToTrash({"inbox/note.md"});
             ASSERT_EQ(moved.entryIDs.size(), 1u);
             store->purgeTrashEntry(moved.entryIDs.front());
         }},
    };
    for (const bool big : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (big ? ", big note" : ", small note"));
            store.reset();
            fs::remove_all(sandbox / "vault");
            store = std::make_unique<VaultStore>(sandbox / "vault");
            writeNote("note.md", big ? bigNoteText() : "# Small\n\nA few words.\n");
            const std::int64_t beforeRecording = renewals();
            store->reconcileWithFileSystem();
            EXPECT_EQ(renewals() > beforeRecording, big) << "recording";
            const std::string id = idOf("inbox/note.md");
            const std::int64_t before = renewals();
            c.write(id);
            EXPECT_EQ(renewals() > before, big);
        }
    }
}

}  // namespace
}  // namespace tessaril::test
