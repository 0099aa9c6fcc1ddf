// The move destination picker over a real vault, offscreen, found by object names: the folder tree's order
// and visibility, greyed-out folders, the kept selection, the destination line, Move and Cancel through the
// shell, the root view's layer, and pictures in both looks and languages.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/MoveDestinationPicker.hpp"
#include "ui/window/RootLayers.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;

TEST(MoveFolderTree, FoldersComeDepthFirstWithNumbersComparedByValue) {
    const std::vector<std::string> paths{"inbox/Photos/9", "inbox/Photos/2024", "inbox/Photos", "inbox/A", "inbox/Orphan/x",
                                         "inbox"};
    const std::vector<std::string> expected{"inbox", "inbox/A", "inbox/Photos", "inbox/Photos/9", "inbox/Photos/2024"};
    EXPECT_EQ(ui::moveFolderList(paths), expected);
    EXPECT_EQ(ui::moveFolderList({}), std::vector<std::string>{"inbox"});
}

TEST(MoveFolderTree, OnlyFoldersBelowExpandedOnesAreShown) {
    const auto list = ui::moveFolderList({"inbox/A", "inbox/A/B", "inbox/A/B/C", "inbox/D"});
    const std::vector<std::pair<std::set<std::string>, std::vector<std::string>>> cases{
        {{"inbox"}, {"inbox", "inbox/A", "inbox/D"}},
        {{"inbox", "inbox/A"}, {"inbox", "inbox/A", "inbox/A/B", "inbox/D"}},
        {{"inbox", "inbox/A", "inbox/A/B"}, {"inbox", "inbox/A", "inbox/A/B", "inbox/A/B/C", "inbox/D"}},
        {{"inbox/A", "inbox/A/B"}, {"inbox"}},  // the collapsed root hides everything, deeper states are kept
    };
    for (const auto& [expanded, visible] : cases) EXPECT_EQ(ui::visibleMoveFolders(list, expanded), visible);
}

class MovePicker : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
        for (const auto* folder : {"inbox/Photos/9", "inbox/Photos/2024", "inbox/Work"}) fs::create_directories(store->filesURL() / folder);
        test::writeFile(store->filesURL() / "inbox/Work/plan.txt", "plan");
        store->reconcileWithFileSystem();
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->dragExportRootURL = store->filesURL();
        shell->directoryPaths = store->fetchDirectoryPaths();
        shell->items = store->fetchAllItems();
        request = FileMoveRequest{"request-1", {"inbox/Work/plan.txt"}, {"inbox", "inbox/Photos", "inbox/Photos/9", "inbox/Photos/2024"}};
        shell->moveRequest = request;
    }
    void TearDown() override {
        picker.reset();
        shell.reset();
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    ui::MoveDestinationPicker& open() {
        picker = std::make_unique<ui::MoveDestinationPicker>(*shell, request);
        picker->resize(440, 520);
        picker->show();
        QTest::qWait(20);
        return *picker;
    }
    QAbstractButton* button(const std::string& name) {
        return picker->findChild<QAbstractButton*>(QString::fromStdString(name));
    }

    test::TempDir root{"move-picker"};
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    FileMoveRequest request;
    std::unique_ptr<ui::MoveDestinationPicker> picker;
};

TEST_F(MovePicker, GreyedOutFoldersCanBeExpandedAndTheSelectionSurvivesCollapsing) {
    auto& sheet = open();
    EXPECT_EQ(sheet.objectName(), "modal.move");
    ASSERT_TRUE(button("move.destination.inbox/Work"));
    EXPECT_FALSE(button("move.destination.inbox/Work")->isEnabled());
    EXPECT_FALSE(button("move.confirm")->isEnabled());
    EXPECT_EQ(button("move.destination.inbox/Photos/9"), nullptr);  // collapsed
    button("move.disclosure.inbox/Photos")->click();
    QTest::qWait(10);
    ASSERT_TRUE(button("move.destination.inbox/Photos/2024"));
    button("move.destination.inbox/Photos/2024")->click();
    QTest::qWait(10);
    EXPECT_EQ(sheet.selected(), "inbox/Photos/2024");
    EXPECT_TRUE(button("move.confirm")->isEnabled());
    auto* destination = sheet.findChild<QLabel*>("move.destination");
    EXPECT_EQ(destination->text().toStdString(), L10n::localizedString("根目录/", "zh-Hans") + "Photos/2024");
    sheet.toggle("inbox");
    EXPECT_EQ(sheet.visibleFolders(), std::vector<std::string>{"inbox"});
    EXPECT_EQ(sheet.selected(), "inbox/Photos/2024");
    EXPECT_TRUE(button("move.confirm")->isEnabled());
    sheet.toggle("inbox");
    EXPECT_EQ(sheet.visibleFolders().size(), 5u);  // the deeper expansion was kept
    sheet.select("inbox/Work");                      // not available: ignored
    EXPECT_EQ(sheet.selected(), "inbox/Photos/2024");
}

TEST_F(MovePicker, MoveHandsTheChoiceToTheShellAndCancelClosesTheRequest) {
    open();
    button("move.destination.inbox")->click();
    QTest::qWait(10);
    button("move.confirm")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(store->filesURL() / "inbox/plan.txt"); }, 30'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isCheckingMove(); }, 30'000));
    EXPECT_FALSE(shell->moveRequest());
    shell->moveRequest = request;
    open();
    button("move.cancel")->click();
    EXPECT_FALSE(shell->moveRequest());
    EXPECT_FALSE(shell->isCheckingMove());
}

TEST_F(MovePicker, TheRootViewShowsThePickerInItsStandardFrame) {
    QWidget rootView;
    rootView.resize(1000, 700);
    ui::RootLayerHost host(*shell, &rootView);
    rootView.show();
    host.refresh();
    auto* layer = host.layer("layer.move");
    ASSERT_TRUE(layer);
    EXPECT_TRUE(layer->findChild<ui::MoveDestinationPicker*>("modal.move"));
    shell->moveRequest = std::nullopt;
    host.refresh();
    EXPECT_EQ(host.layer("layer.move"), nullptr);
}

TEST_F(MovePicker, PicturesInBothLooksAndLanguages) {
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
            host.refresh();
            auto* sheet = rootView.findChild<ui::MoveDestinationPicker*>("modal.move");
            ASSERT_TRUE(sheet);
            sheet->toggle("inbox/Photos");
            sheet->select("inbox/Photos/9");
            QTest::qWait(300);
            const std::string name = std::string("sheet-move-") + (language == std::string("en") ? "en" : "zh") + "-" +
                                     (appearance == ui::ThemeAppearance::light ? "light" : "dark");
            ASSERT_TRUE(rootView.grab().save(QString::fromStdString((folder / (name + ".png")).string())));
        }
    }
}

}  // namespace
}  // namespace tessaril
