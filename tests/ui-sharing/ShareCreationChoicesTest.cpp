// The create dialog's content browser rules without widgets: what a folder lists and in which order, the
// three-state checkboxes, and how ticking edits the chosen paths and the unticked automatic images.

#include <gtest/gtest.h>

#include <tuple>

#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/sharing/ShareCreationChoices.hpp"
#include "ui/sharing/ShareRootPickerState.hpp"

namespace tessaril::ui {
namespace {

using State = ChoiceCheckState;

VaultItem file(const std::string& path, std::int64_t size = 1) {
    VaultItem item;
    item.id = "id-" + path;
    item.managedPath = path;
    item.sizeBytes = size;
    return item;
}

SharePackageNode node(const std::string& id, const std::string& path, bool folder, std::optional<bool> isExplicit,
                      std::vector<SharePackageNode> children = {}) {
    SharePackageNode n;
    n.id = id;
    n.managedPath = path;
    n.name = shareLastComponent(path);
    n.isDirectory = folder;
    n.isExplicit = isExplicit;
    n.children = std::move(children);
    return n;
}

class ShareCreationChoicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        // inbox: A/ (B/ with x and y, z), Notes/ (Note 2, Note 10, note.md, pic.png), top.txt, empty/
        choices.setLists({"inbox", "inbox/A", "inbox/A/B", "inbox/Notes", "inbox/empty"},
                         {file("inbox/A/B/x.txt"), file("inbox/A/B/y.txt"), file("inbox/A/z.txt"), file("inbox/Notes/Note 10.md"),
                          file("inbox/Notes/Note 2.md"), file("inbox/Notes/note.md"), file("inbox/Notes/pic.png"),
                          file("inbox/top.txt")});
    }
    std::vector<std::string> listed() const {
        std::vector<std::string> paths;
        for (const auto& c : choices.visibleChoices()) paths.push_back(c.path);
        return paths;
    }
    test::TempDir root;
    test::ScopedEnvironment environment;
    std::set<std::string> selected, excluded;
    ShareCreationChoices choices{selected, excluded};
};

TEST_F(ShareCreationChoicesTest, AFolderListsItsDirectEntriesFoldersFirstAndChosenPathsOnTop) {
    EXPECT_EQ(listed(), (std::vector<std::string>{"inbox/A", "inbox/empty", "inbox/Notes", "inbox/top.txt"}));
    choices.enterFolder("inbox/Notes");
    // Numbers inside names compare by value.
    EXPECT_EQ(listed(), (std::vector<std::string>{"inbox/Notes/Note 2.md", "inbox/Notes/Note 10.md", "inbox/Notes/note.md",
                                                  "inbox/Notes/pic.png"}));
    // Chosen paths, what lies inside them and the folders above them float up when the folder is entered.
    selected = {"inbox/Notes/pic.png", "inbox/A/B"};
    choices.goUp();
    EXPECT_EQ(listed(), (std::vector<std::string>{"inbox/A", "inbox/Notes", "inbox/empty", "inbox/top.txt"}));
    choices.enterFolder("inbox/Notes");
    const std::vector<std::string> order{"inbox/Notes/pic.png", "inbox/Notes/Note 2.md", "inbox/Notes/Note 10.md",
                                         "inbox/Notes/note.md"};
    EXPECT_EQ(listed(), order);
    // Ticking moves nothing.
    choices.toggle("inbox/Notes/Note 10.md");
    choices.toggle("inbox/Notes/pic.png");
    EXPECT_EQ(listed(), order);
}

TEST_F(ShareCreationChoicesTest, SearchFiltersTheFolderOnlyAndNavigationClearsIt) {
    choices.searchText = "10";
    EXPECT_TRUE(listed().empty());  // "Note 10" lies one level down: subfolders are not searched
    choices.searchText = "NOTE";
    EXPECT_EQ(listed(), (std::vector<std::string>{"inbox/Notes"}));
    choices.enterFolder("inbox/Notes");
    EXPECT_TRUE(choices.searchText.empty());
    choices.searchText = "note 1";
    EXPECT_EQ(listed(), (std::vector<std::string>{"inbox/Notes/Note 10.md"}));
    choices.goUp();
    EXPECT_TRUE(choices.searchText.empty());
    EXPECT_EQ(choices.currentDirectory(), "inbox");
    choices.goUp();  // the root has no parent
    EXPECT_EQ(choices.currentDirectory(), "inbox");
}

TEST_F(ShareCreationChoicesTest, DeepPathsAreNotListed) {
    std::string folder = "inbox";
    std::vector<std::string> folders{"inbox"};
    for (int depth = 2; depth <= 34; ++depth) folders.push_back(folder += "/d" + std::to_string(depth));
    choices.setLists(folders, {});
    const auto at = [&](int components) { return folders[static_cast<std::size_t>(components - 1)]; };
    choices.enterFolder(at(32));
    EXPECT_EQ(listed(), (std::vector<std::string>{at(33)}));  // 33 components are listed
    choices.enterFolder(at(33));
    EXPECT_TRUE(listed().empty());  // 34 are not
}

TEST_F(ShareCreationChoicesTest, TickingFoldersAndFilesEditsTheChosenPaths) {
    struct Case {
        const char* what;
        std::set<std::string> before;
        std::string toggled;
        std::set<std::string> after;
    };
    const std::vector<Case> cases{
        {"a folder replaces what was chosen inside it", {"inbox/A/z.txt", "inbox/A/B/x.txt", "inbox/top.txt"}, "inbox/A",
         {"inbox/A", "inbox/top.txt"}},
        {"a chosen file is unticked", {"inbox/top.txt"}, "inbox/top.txt", {}},
        {"a file inside a chosen folder explodes the folder", {"inbox/A"}, "inbox/A/B/x.txt", {"inbox/A/z.txt", "inbox/A/B/y.txt"}},
        {"a folder ticked through all its entries is emptied", {"inbox/A/B/x.txt", "inbox/A/B/y.txt"}, "inbox/A/B", {}},
        {"a partial folder is chosen whole", {"inbox/A/B/x.txt"}, "inbox/A", {"inbox/A"}},
    };
    for (const auto& c : cases) {
        selected = c.before;
        choices.toggle(c.toggled);
        EXPECT_EQ(selected, c.after) << c.what;
    }
    // After the explosion the folders on the way show partial and the file unticked.
    selected = {"inbox/A"};
    choices.toggle("inbox/A/B/x.txt");
    EXPECT_EQ(choices.checkState("inbox/A"), State::partial);
    EXPECT_EQ(choices.checkState("inbox/A/B"), State::partial);
    EXPECT_EQ(choices.checkState("inbox/A/B/x.txt"), State::unticked);
    EXPECT_EQ(choices.checkState("inbox/A/B/y.txt"), State::ticked);
    EXPECT_EQ(choices.checkState("inbox/A/z.txt"), State::ticked);
}

TEST_F(ShareCreationChoicesTest, FoldersAboveAChoiceShowPartialUnlessEveryEntryIsTicked) {
    selected = {"inbox/A/B/x.txt", "inbox/A/B/y.txt"};
    EXPECT_EQ(choices.checkState("inbox/A/B"), State::ticked);
    EXPECT_EQ(choices.checkState("inbox/A"), State::partial);  // z is not ticked
    selected.insert("inbox/A/z.txt");
    EXPECT_EQ(choices.checkState("inbox/A"), State::ticked);
    EXPECT_EQ(choices.checkState("inbox/Notes"), State::unticked);
    // A folder the lists know no entries of, above a chosen path.
    selected = {"inbox/empty/ghost.txt"};
    EXPECT_EQ(choices.checkState("inbox/empty"), State::partial);
}

TEST_F(ShareCreationChoicesTest, AutomaticImagesAreUntickedWithTheirNotesAndComeBack) {
    selected = {"inbox/Notes/note.md"};
    auto image = node("img", "inbox/Notes/pic.png", false, false);
    image.markdownOwners = std::vector<std::string>{"note"};
    choices.setPreview({node("notes", "inbox/Notes", true, false,
                             {node("note", "inbox/Notes/note.md", false, true), image})});
    EXPECT_TRUE(choices.isAutomatic("inbox/Notes/pic.png"));
    EXPECT_FALSE(choices.isAutomatic("inbox/Notes/note.md"));
    EXPECT_EQ(choices.checkState("inbox/Notes/pic.png"), State::ticked);
    EXPECT_EQ(choices.checkState("inbox/Notes"), State::partial);  // added by the tree builder
    // Unticked: excluded with its owner note; ticked again: only no longer excluded.
    choices.toggle("inbox/Notes/pic.png");
    EXPECT_EQ(excluded, (std::set<std::string>{"inbox/Notes/pic.png"}));
    EXPECT_EQ(choices.excludedImageOwners().at("inbox/Notes/pic.png"), (std::set<std::string>{"inbox/Notes/note.md"}));
    EXPECT_EQ(selected, (std::set<std::string>{"inbox/Notes/note.md"}));
    choices.toggle("inbox/Notes/pic.png");
    EXPECT_TRUE(excluded.empty());
    EXPECT_EQ(selected, (std::set<std::string>{"inbox/Notes/note.md"}));
    // Unticking and ticking its note again brings it back too.
    choices.toggle("inbox/Notes/pic.png");
    choices.toggle("inbox/Notes/note.md");
    EXPECT_TRUE(selected.empty());
    choices.setPreview({});
    choices.toggle("inbox/Notes/note.md");
    EXPECT_TRUE(excluded.empty());
    EXPECT_TRUE(choices.excludedImageOwners().empty());
    // Shared as a top-level item it becomes a chosen path.
    choices.setPreview({node("notes", "inbox/Notes", true, false, {node("note", "inbox/Notes/note.md", false, true), image})});
    choices.toggle("inbox/Notes/pic.png");
    choices.shareAsTopLevel("inbox/Notes/pic.png");
    EXPECT_TRUE(excluded.empty());
    EXPECT_TRUE(selected.count("inbox/Notes/pic.png"));
}

TEST_F(ShareCreationChoicesTest, AnImageWithoutOwnersComesBackOnlyByItself) {
    selected = {"inbox/Notes/note.md"};
    choices.setPreview({node("note", "inbox/Notes/note.md", false, true), node("img", "inbox/Notes/pic.png", false, false)});
    choices.toggle("inbox/Notes/pic.png");
    EXPECT_TRUE(choices.excludedImageOwners().at("inbox/Notes/pic.png").empty());
    choices.toggle("inbox/Notes/note.md");
    choices.toggle("inbox/Notes/note.md");
    EXPECT_EQ(excluded, (std::set<std::string>{"inbox/Notes/pic.png"}));
}

TEST(ShareManagedPaths, ParentsNamesAndInside) {
    EXPECT_EQ(shareParentFolder("inbox/a"), "inbox");
    EXPECT_EQ(shareParentFolder("inbox"), "");
    EXPECT_EQ(shareLastComponent("inbox/Trips/map.png"), "map.png");
    EXPECT_EQ(shareComponentCount("inbox//a/"), 2);
    EXPECT_TRUE(shareLiesInside("inbox/A/b", "inbox/A"));
    EXPECT_FALSE(shareLiesInside("inbox/AB", "inbox/A"));
    EXPECT_FALSE(shareLiesInside("inbox/A", "inbox/A"));
}

// Both pickers order names in the system's collation locale, not in the interface language: with a Chinese
// system and an English interface 阿 (a) lists before 张 (zhang), with an English system the root order puts 张
// (U+5F20) first even in a Chinese interface.
TEST_F(ShareCreationChoicesTest, BothPickersOrderNamesInTheSystemLocale) {
    const std::vector<std::string> folders{"inbox", "inbox/张", "inbox/阿"};
    const std::vector<VaultItem> items{file("inbox/张.txt"), file("inbox/阿.txt")};
    const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> cases = {
        {"zh_CN.UTF-8", "en-US", {"inbox/阿", "inbox/张", "inbox/阿.txt", "inbox/张.txt"}},
        {"en_US.UTF-8", "zh-Hans-CN", {"inbox/张", "inbox/阿", "inbox/张.txt", "inbox/阿.txt"}},
    };
    environment.unset("LC_ALL");
    environment.unset("LC_COLLATE");
    for (const auto& [lang, appLanguage, expected] : cases) {
        environment.set("LANG", lang);
        platform::SettingsStore::standard()->set("appLanguage", appLanguage);
        std::set<std::string> chosen, unticked;
        ShareCreationChoices browser{chosen, unticked};
        browser.setLists(folders, items);
        std::vector<std::string> listedPaths;
        for (const auto& c : browser.visibleChoices()) listedPaths.push_back(c.path);
        EXPECT_EQ(listedPaths, expected) << lang << " " << appLanguage;
        ShareRootPickerState picker({});
        std::vector<std::string> pickerPaths;
        for (const auto& entry : picker.visibleEntries(folders, items)) pickerPaths.push_back(entry.path);
        EXPECT_EQ(pickerPaths, expected) << lang << " " << appLanguage;
    }
}

}  // namespace
}  // namespace tessaril::ui
