// The tag manager over a real vault, offscreen, found by object names: the name check of the create button,
// creating, renaming and deleting through the shell, and pictures in both looks and languages.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>

#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/TagManagerModal.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;

TEST(TagNameCheck, FoldedDuplicatesAndTheCheckedRulesAreIssues) {
    const std::vector<VaultTag> tags{{"t1", "Café", 0}, {"t2", "Work", 3}};
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<TagNameIssue>>> cases{
        {"cafe", std::nullopt, TagNameIssue::duplicate},
        {"CAFÉ", std::nullopt, TagNameIssue::duplicate},
        {"cafe", "t1", std::nullopt},  // renaming Café itself
        {std::string(33, 'a'), std::nullopt, TagNameIssue::tooLong},
        {std::string(32, 'a'), std::nullopt, std::nullopt},
        {"   ", std::nullopt, TagNameIssue::empty},
        {"a,b", std::nullopt, TagNameIssue::invalidCharacters},
        {"Reading list", std::nullopt, std::nullopt},
    };
    for (const auto& [name, excluded, issue] : cases) EXPECT_EQ(ui::tagNameIssue(name, tags, excluded), issue) << name;
}

class TagManager : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
        test::writeFile(store->filesURL() / "inbox/a.txt", "a");
        store->reconcileWithFileSystem();
        store->createTag("Café");
        store->createTag("Unused");
        const auto item = store->fetchAllItems().front();
        for (const auto& tag : store->fetchTagsWithUsage())
            if (tag.name == "Café") store->updateTagAssignments({item.id}, {tag.id}, {});
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
    }
    void TearDown() override {
        sheet.reset();
        shell.reset();
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    ui::TagManagerModal& open() {
        sheet = std::make_unique<ui::TagManagerModal>(*shell);
        sheet->resize(560, 540);
        sheet->show();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet->isLoading(); }, 30'000));
        QTest::qWait(10);
        return *sheet;
    }
    template <typename T>
    T* find(const std::string& name) {
        return sheet->findChild<T*>(QString::fromStdString(name));
    }
    std::string idOf(const std::string& name) {
        for (const auto& tag : store->fetchTagsWithUsage())
            if (tag.name == name) return tag.id;
        return {};
    }

    test::TempDir root{"tag-manager"};
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    std::unique_ptr<ui::TagManagerModal> sheet;
};

TEST_F(TagManager, TheCreateButtonFollowsTheNameCheck) {
    open();
    EXPECT_EQ(sheet->allTags().size(), 2u);
    auto* draft = find<QLineEdit>("item.tag.field");
    auto* create = find<QAbstractButton>("tags.manager.create");
    ASSERT_TRUE(draft && create);
    const std::vector<std::pair<std::string, bool>> cases{
        {"", false}, {"cafe", false}, {std::string(33, 'a'), false}, {"Reading", true}, {std::string(32, 'b'), true}};
    for (const auto& [text, enabled] : cases) {
        draft->setText(QString::fromStdString(text));
        EXPECT_EQ(create->isEnabled(), enabled) << text;
    }
    draft->setText("Reading");
    create->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->allTags().size() == 3; }, 30'000));
    EXPECT_TRUE(draft->text().isEmpty());
    EXPECT_FALSE(idOf("Reading").empty());
}

TEST_F(TagManager, OnlyUnusedTagsCanBeDeletedAfterTheConfirmation) {
    open();
    auto* used = find<QAbstractButton>("tags.manager.delete." + idOf("Café"));
    auto* unused = find<QAbstractButton>("tags.manager.delete." + idOf("Unused"));
    ASSERT_TRUE(used && unused);
    EXPECT_FALSE(used->isEnabled());
    EXPECT_TRUE(unused->isEnabled());
    unused->click();
    auto* confirmation = find<QMessageBox>("tags.manager.confirmDelete");
    ASSERT_TRUE(confirmation);
    auto* destroy = confirmation->findChild<QAbstractButton*>("tags.manager.confirmDelete.destructive");
    ASSERT_TRUE(destroy);
    EXPECT_EQ(confirmation->buttonRole(destroy), QMessageBox::DestructiveRole);
    destroy->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->allTags().size() == 1; }, 30'000));
    EXPECT_TRUE(idOf("Unused").empty());
}

TEST_F(TagManager, RenamingInTheRowSavesThroughTheShell) {
    open();
    const auto id = idOf("Unused");
    for (const auto& tag : sheet->allTags())
        if (tag.id == id) sheet->beginRename(tag);
    auto* field = find<QLineEdit>("tags.manager.rename-field");
    auto* save = find<QAbstractButton>("tags.manager.save");
    ASSERT_TRUE(field && save);
    EXPECT_FALSE(save->isEnabled());  // unchanged name
    field->setText("cafe");
    EXPECT_FALSE(save->isEnabled());  // folds to Café
    field->setText("Later");
    EXPECT_TRUE(save->isEnabled());
    save->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !idOf("Later").empty(); }, 30'000));
    EXPECT_EQ(idOf("Later"), id);
}

TEST_F(TagManager, TheRootViewShowsTheSheetAndPictures) {
    const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
    fs::create_directories(folder);
    for (const auto* language : {"en", "zh-Hans-CN"}) {
        platform::SettingsStore::standard()->set("appLanguage", language);
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            ui::setCurrentAppearance(appearance);
            QWidget rootView;
            rootView.resize(900, 640);
            ui::RootLayerHost host(*shell, &rootView);
            rootView.show();
            shell->isTagManagerPresented = true;
            host.refresh();
            ASSERT_TRUE(host.layer("layer.tagManager"));
            auto* modal = rootView.findChild<ui::TagManagerModal*>("modal.tags.manager");
            ASSERT_TRUE(modal);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !modal->isLoading(); }, 30'000));
            modal->findChild<QLineEdit*>("item.tag.field")->setText("cafe");
            QTest::qWait(100);
            const std::string name = std::string("sheet-tags-manager-") + (language == std::string("en") ? "en" : "zh") +
                                     "-" + (appearance == ui::ThemeAppearance::light ? "light" : "dark");
            ASSERT_TRUE(rootView.grab().save(QString::fromStdString((folder / (name + ".png")).string())));
            shell->isTagManagerPresented = false;
            host.refresh();
            EXPECT_EQ(host.layer("layer.tagManager"), nullptr);
        }
    }
}

}  // namespace
}  // namespace tessaril
