// The keyboard in the real window: the sidebar's page shortcuts, Return on a file of the Files page, Escape in
// a menu of the menu bar, and the window's error alert closed.

#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

#include "tests/app-window/AppWindowFixture.hpp"
#include "ui/browser/BrowserInlineRename.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"
#include "ui/files/FilesGalleryView.hpp"

namespace tessaril::test {
namespace {

class Keyboard : public AppWindow {
protected:
    std::vector<Entry> vaultEntries() const override { return {{"alpha.txt"}, {"beta.txt"}, {"gamma.txt"}}; }
    ui::files::FilesGalleryView* filesPage() { return find<ui::files::FilesGalleryView>("page.files"); }
    // The Files page with its first entry clicked (selected, the listing holding the keys).
    void clickFirstFile() {
        key(Qt::Key_2, Qt::ControlModifier);
        ASSERT_EQ(shell->selectedPage(), AppPageID::files);
        auto* page = filesPage();
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isManualOrderLoading() && page->visibleEntries().size() == 3; }, 10'000));
        settle();
        auto* browser = page->browserView();
        QTest::mouseClick(browser->viewport(), Qt::LeftButton, Qt::NoModifier, browser->cellRectInViewport(0).center());
        settle();
        ASSERT_EQ(page->selection().ids.size(), 1u);
    }
};

// Each digit opens the page the sidebar gives it: Backup is 3, Trash 4, Shares 5 and Analytics 6, which is
// not the order of the column (Links, Files, Shares, Backup, Analytics, then Trash at the bottom).
TEST_F(Keyboard, ControlAndADigitOpenThePageOfThatDigit) {
    const std::pair<int, AppPageID> cases[] = {{Qt::Key_2, AppPageID::files},     {Qt::Key_3, AppPageID::backup},
                                               {Qt::Key_4, AppPageID::trash},     {Qt::Key_5, AppPageID::shares},
                                               {Qt::Key_6, AppPageID::analytics}, {Qt::Key_1, AppPageID::links}};
    for (const auto& [digit, page] : cases) {
        key(digit, Qt::ControlModifier);
        EXPECT_EQ(shell->selectedPage(), page) << "Ctrl+" << char('0' + (digit - Qt::Key_0));
    }
}

TEST_F(Keyboard, ReturnOnTheOneSelectedFileStartsItsRename) {
    clickFirstFile();
    auto* page = filesPage();
    QTest::qWait(600);  // past the delayed rename a click on a selected entry may start
    settle();
    ASSERT_FALSE(page->inlineRenameID());
    key(Qt::Key_Return);
    ASSERT_TRUE(page->inlineRenameID());
    EXPECT_EQ(*page->inlineRenameID(), *page->selection().activeID);
    EXPECT_TRUE(page->renameField()->hasFocus());
    key(Qt::Key_Escape);
    EXPECT_FALSE(page->inlineRenameID());
}

TEST_F(Keyboard, EscapeInAMenuGivesTheKeysBackToTheWindow) {
    clickFirstFile();
    QWidget* before = QApplication::focusWidget();
    ASSERT_NE(before, nullptr);
    QMenuBar* bar = window->menuBar();
    auto* edit = bar->findChild<QMenu*>("menu.edit");
    ASSERT_NE(edit, nullptr);
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->actionGeometry(edit->menuAction()).center());
    settle();
    ASSERT_EQ(QApplication::activePopupWidget(), edit);
    QTest::keyClick(edit, Qt::Key_Escape);
    settle();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_FALSE(bar->hasFocus());
    EXPECT_EQ(QApplication::focusWidget(), before);
    // The next keys reach the page: Right moves the selection to the second file.
    const auto first = filesPage()->selection().activeID;
    key(Qt::Key_Right);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_NE(filesPage()->selection().activeID, first);
}

// The window's error alert (the backup key that cannot be unlocked, a vault that cannot be opened) gives the
// keys back when it is closed: the window is active again and the page that held them has them, also where no
// window manager hands the focus back.
TEST_F(Keyboard, ClosingTheWindowsAlertGivesTheKeysBackToThePage) {
    clickFirstFile();
    QWidget* before = QApplication::focusWidget();
    ASSERT_NE(before, nullptr);
    shell->activePresentation = WindowPresentation::error("Cannot Unlock the Backup Key", "The owner check is not running.");
    auto* alert = find<QMessageBox>("openFailure");
    ASSERT_NE(alert, nullptr);
    alert->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == alert; }, 10'000));
    QTest::keyClick(alert, Qt::Key_Return);
    settle();
    EXPECT_FALSE(shell->activePresentation());
    EXPECT_EQ(QApplication::activeWindow(), window.get());
    EXPECT_EQ(QApplication::focusWidget(), before);
    // The next keys reach the page: Right moves the selection to the second file.
    const auto first = filesPage()->selection().activeID;
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    key(Qt::Key_Right);
    EXPECT_NE(filesPage()->selection().activeID, first);
}

}  // namespace
}  // namespace tessaril::test
