// The File and Navigate commands of the menu bar, through their shortcuts in the real window.

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QListView>
#include <QPushButton>
#include <QMenuBar>

#include <QClipboard>
#include <QMenu>
#include <QMimeData>
#include <QPainter>

#include <cstdlib>

#include "platform/Clock.hpp"
#include "tests/app-window/AppWindowFixture.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::test {
namespace {

// The language stays at the fixture's zh-Hans-CN, which is why the import panel's title and button
// are expected in Chinese. "plan.md" gives the vault a folder "inbox/plans" besides "inbox".
class MenuCommands : public AppWindow {
protected:
    std::vector<Entry> vaultEntries() const override { return {{"plan.md", "inbox/plans"}, {"alpha.txt"}}; }
    platform::FakeClock clock;  // the note's autosave waits on it, so only the command saves
    // Reads the shell's list anew on every call and returns a copy, or nothing while no item has
    // that name, so a test can poll it until an import has arrived.
    std::optional<VaultItem> item(const std::string& name) {
        for (const auto& each : shell->items())
            if (each.name == name) return each;
        return std::nullopt;
    }
    // A new note made in the folder "inbox/plans" and open in the editor.
    void openPlan() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return item("plan.md").has_value(); }, 10'000));
        shell->createMarkdownNote("inbox/plans");
        // An active note alone is not enough: both flags must have dropped too, or the test would
        // go on while the note is still being created or opened.
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && !shell->isOpeningDetailItem() && !shell->isCreatingNote(); }, 10'000));
        ASSERT_EQ(std::filesystem::path(shell->activeNote()->managedPath).parent_path().generic_string(), "inbox/plans");
        settle();
    }
};

// Ctrl+O opens the panel for files and folders: a folder and a file chosen together in it are both imported
// into the folder the Files page shows.
TEST_F(MenuCommands, ControlOImportsTheFilesAndFoldersChosenTogether) {
    TempDir outside{"menu-import"};
    writeFile(outside.path() / "trip" / "day one.txt", "the first day");
    writeFile(outside.path() / "loose.txt", "loose");
    key(Qt::Key_O, Qt::ControlModifier);
    auto* panel = find<QFileDialog>("files.importPanel");
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowTitle(), "添加文件夹到 Tessaril");
    EXPECT_EQ(panel->labelText(QFileDialog::Accept), "添加");
    panel->setDirectory(QString::fromStdString(outside.path().string()));
    // "listView" and "buttonBox" are object names inside Qt's own file dialog; a native platform
    // panel has no such child widgets.
    auto* list = panel->findChild<QListView*>("listView");
    ASSERT_NE(list, nullptr);
    // The dialog's file model reads the directory in the background, so the rows "trip" and
    // "loose.txt" appear some time after setDirectory.
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount(list->rootIndex()) == 2; }, 10'000));
    // Select without a clear adds each row to the selection; ClearAndSelect would leave only the
    // last one chosen.
    for (int row = 0; row < 2; ++row)
        list->selectionModel()->select(list->model()->index(row, 0, list->rootIndex()),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(panel->selectedFiles().size(), 2);
    auto* buttons = panel->findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(buttons, nullptr);
    QPushButton* add = buttons->button(QDialogButtonBox::Open);
    ASSERT_NE(add, nullptr);
    ASSERT_TRUE(add->isEnabled());
    add->click();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return item("day one.txt") && item("loose.txt"); }, 20'000));
    // The wait above only records a failure and goes on, so this check stops the test before an
    // empty optional is dereferenced.
    ASSERT_TRUE(item("day one.txt"));
    EXPECT_EQ(item("day one.txt")->managedPath, "inbox/trip/day one.txt");
    settle();
}

TEST_F(MenuCommands, ControlNBesideAnOpenNoteCreatesTheNoteInItsFolder) {
    openPlan();
    // The current directory is "inbox" while the note lies in "inbox/plans". Only because the two
    // differ does the last check tell that Ctrl+N follows the open note.
    ASSERT_EQ(shell->currentDirectory(), "inbox");
    const std::string before = shell->activeNote()->id;
    key(Qt::Key_N, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id != before; }, 10'000));
    EXPECT_EQ(std::filesystem::path(shell->activeNote()->managedPath).parent_path().generic_string(), "inbox/plans")
        << shell->activeNote()->managedPath;
}

TEST_F(MenuCommands, ControlSSavesTheOpenNote) {
    openPlan();
    const auto file = store->filesURL() / shell->activeNote()->managedPath;
    // Set before noteTextDidChange, so that an autosave scheduled by the change already waits on
    // the fake clock, which the test does not advance.
    shell->documentClock = &clock;
    shell->noteText = "# Plan\n\nSaved from the menu.\n";
    shell->noteTextDidChange();
    key(Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return readFile(file) == "# Plan\n\nSaved from the menu.\n"; }, 10'000))
        << readFile(file);
}

// The Edit menu's paste as plain text reaches the focused note view.
TEST_F(MenuCommands, PasteAsPlainTextGoesToTheFocusedNote) {
    openPlan();
    auto views = window->findChildren<ui::editor::MarkdownNativeTextView*>();
    ASSERT_FALSE(views.isEmpty());
    auto* view = views.front();
    view->setFocus();
    settle();
    ASSERT_EQ(QApplication::focusWidget(), view);
    // Made without a parent because the clipboard takes ownership in setMimeData. It offers both
    // forms: a rich paste could turn the bold HTML into "**Menu words**", which the last check
    // rules out.
    auto* data = new QMimeData;
    data->setHtml("<b>Menu words</b>");
    data->setText("Menu words");
    QGuiApplication::clipboard()->setMimeData(data);
    auto* paste = window->menuBar()->findChild<QAction*>("menu.pasteAsPlainText");
    ASSERT_TRUE(paste->isEnabled());
    ASSERT_FALSE(view->toPlainText().contains("Menu words"));
    paste->trigger();
    settle();
    EXPECT_TRUE(view->toPlainText().contains("Menu words")) << view->toPlainText().toStdString();
    EXPECT_FALSE(view->toPlainText().contains("**"));
}

TEST_F(MenuCommands, ControlBracketsStepThroughTheHistory) {
    key(Qt::Key_2, Qt::ControlModifier);
    key(Qt::Key_3, Qt::ControlModifier);
    ASSERT_EQ(shell->selectedPage(), AppPageID::backup);
    ASSERT_TRUE(shell->canNavigateBack());
    // The history now ends in files, backup, so one step back gives files and one step forward
    // gives backup again.
    key(Qt::Key_BracketLeft, Qt::ControlModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell->selectedPage() == AppPageID::files; }, 5000));
    settle();
    key(Qt::Key_BracketRight, Qt::ControlModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell->selectedPage() == AppPageID::backup; }, 5000));
}

// Pictures of the menu bar with each of its menus open, in both languages and both looks.
TEST_F(MenuCommands, PicturesOfTheMenus) {
    openPlan();
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    const auto directory = std::filesystem::path(source ? source : ".") / "test-artifacts" / "app-window";
    std::filesystem::create_directories(directory);
    for (const char* language : {"zh-Hans-CN", "en-US"}) {
        if (std::string(language) != "zh-Hans-CN") switchLanguage(language);
        for (const char* look : {"light", "dark"}) {
            ui::applyStoredAppearance(look);
            settle();
            QMenuBar* bar = window->menuBar();
            QStringList titles;
            for (QAction* top : bar->actions()) titles << top->text();
            EXPECT_EQ(titles.size(), 6) << titles.join(", ").toStdString();
            for (const char* name : {"menu.file", "menu.edit", "menu.navigate"}) {
                auto* menu = bar->findChild<QMenu*>(name);
                ASSERT_NE(menu, nullptr) << name;
                // popup() returns at once, whereas exec() would block in the menu's own event loop
                // before the picture is taken.
                menu->popup(window->mapToGlobal(bar->actionGeometry(menu->menuAction()).bottomLeft()));
                settle();
                // An open menu is a window of its own and is missing from a grab of the main
                // window, so bar and menu are grabbed apart and painted one below the other. A bar
                // 400 wide and 24 high with a menu 200 high gives 600 by 232.
                QPixmap picture(qMax(bar->width(), 600), bar->height() + menu->sizeHint().height() + 8);
                picture.fill(window->palette().window().color());
                QPainter painter(&picture);
                painter.drawPixmap(0, 0, bar->grab());
                painter.drawPixmap(bar->actionGeometry(menu->menuAction()).left(), bar->height(), menu->grab());
                painter.end();
                // name + 5 skips "menu.", so "menu.file" gives "menu-file-zh-Hans-CN-light.png";
                // three menus, two languages and two looks make twelve files.
                const auto file = directory / (std::string("menu-") + (name + 5) + "-" + language + "-" + look + ".png");
                picture.save(QString::fromStdString(file.string()), "PNG");
                menu->hide();
                settle();
            }
        }
    }
    // The look is not tied to this window, so it is put back for tests that run later in the same
    // process.
    ui::applyStoredAppearance("light");
}

}  // namespace
}  // namespace tessaril::test
