// A note holding one very long line (a screenshot pasted as a data: URL) goes through every path of the
// vault that reads note text: found on disk, saved, imported, a picture it shows renamed, and shared.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {
namespace {
namespace fs = std::filesystem;

// Each run builds a new vault in a temporary folder and passes one note text through it, with the
// test parameter setting the length of the two long runs. The stages share that vault and depend
// on their order: the note found first is the one whose reference the rename rewrites, and the
// share then looks for the picture under its new name. The plain text checks differ only in the
// title, because a picture leaves its alt text and a tag leaves an empty line.
class LongLineNotesTest : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        environment.useXdgSandbox(sandbox.path());
        environment.set("LANG", "en_US.UTF-8");
        environment.unset("LANGUAGE");
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        VaultStore::installNoteParser();
        store = std::make_unique<VaultStore>(sandbox / "vault");
        // This also makes the inbox folder that found.md is written to later; an ofstream creates
        // no folders and would fail without throwing.
        fs::create_directories(store->filesURL() / "inbox/pictures");
        std::ofstream(store->filesURL() / "inbox/pictures/photo.png") << "png";
    }
    void TearDown() override {
        // The store goes first, so no live store is left when the hooks, which are set on the
        // class and not on one store, are cleared.
        store.reset();
        VaultStore::setParsedNoteBuilder({});
        VaultStore::setNoteImageLinkSnapshotter({});
    }
    std::string noteText(const std::string& title) const {
        return "# " + title + "\n![screenshot](data:image/png;base64," + std::string(GetParam(), 'A') +
               ")\n<img src=\"" + std::string(GetParam(), 'B') + "\">\n![photo](pictures/photo.png)\n";
    }
    std::string idAt(const std::string& managedPath) {
        return store->database().read([&](sqlite::Connection& c) {
            return c.fetchOne<std::string>("SELECT id FROM items WHERE managed_path = ?", managedPath).value();
        });
    }
    std::string plainTextOf(const std::string& itemID) {
        return store->database().read([&](sqlite::Connection& c) {
            // The highest content version sorts first, so an older row of the same item is not the
            // one compared.
            return c.fetchOne<std::string>(
                       "SELECT plain_text FROM parsed_documents WHERE item_id = ? ORDER BY content_version DESC", itemID)
                .value();
        });
    }

    TempDir sandbox;
    ScopedEnvironment environment;
    std::unique_ptr<VaultStore> store;
};

TEST_P(LongLineNotesTest, IsRecordedSavedImportedRenamedAndShared) {
    // Found on disk by reconciliation.
    std::ofstream(store->filesURL() / "inbox/found.md") << noteText("Found");
    store->reconcileWithFileSystem();
    const std::string found = idAt("inbox/found.md");
    EXPECT_EQ(plainTextOf(found), "Found\nscreenshot\n\nphoto");

    // Saved from the editor.
    auto note = store->createNote("inbox");
    store->saveNoteText(note.id, noteText("Saved"), false);
    EXPECT_EQ(plainTextOf(note.id), "Saved\nscreenshot\n\nphoto");

    // Imported as a single file.
    std::ofstream(sandbox / "outside.md") << noteText("Imported");
    const auto imported = store->importFile({sandbox / "outside.md"});
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(plainTextOf(imported[0].id), "Imported\nscreenshot\n\nphoto");

    // The picture renamed: the reference follows, the long lines stay as they were.
    store->renameItem(idAt("inbox/pictures/photo.png"), "sunset");
    const std::string rewritten = store->readNoteText(found);
    // Cuts the last 20 characters, "pictures/photo.png)" and its newline, and puts the new ending
    // in their place. Comparing the whole text also catches a change inside the long lines. The
    // extension is kept although the new name was given as plain "sunset".
    EXPECT_EQ(rewritten, noteText("Found").substr(0, noteText("Found").size() - std::string("pictures/photo.png)\n").size()) +
                             "pictures/sunset.png)\n");

    // Shared: the package collects the picture the note shows.
    auto shared = store->createSharePackage("Long", {"inbox/found.md"}, std::nullopt, {}, 600);
    EXPECT_EQ(shared.package.state, "sharing");
    std::vector<std::string> paths;
    // A std::function held by name lets the lambda call itself for child nodes, so a picture
    // nested at any depth is collected.
    std::function<void(const std::vector<SharePackageNode>&)> walk = [&](const auto& nodes) {
        for (const auto& node : nodes) {
            paths.push_back(node.managedPath);
            walk(node.children);
        }
    };
    walk(store->buildShareNodes({"inbox/found.md"}, {}));
    EXPECT_NE(std::find(paths.begin(), paths.end(), "inbox/pictures/sunset.png"), paths.end())
        << testing::PrintToString(paths);
}

// The parameter divided by 1000 names the runs 100kB and 1000kB.
INSTANTIATE_TEST_SUITE_P(LineLengths, LongLineNotesTest, ::testing::Values(100'000, 1'000'000),
                         [](const auto& info) { return std::to_string(info.param / 1000) + "kB"; });

}  // namespace
}  // namespace tessaril::test
