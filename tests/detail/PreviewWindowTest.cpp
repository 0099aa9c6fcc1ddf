// The preview window standing in for Quick Look, over a real vault in the real window: a page's preview
// opens and Space closes it (a held Space does not close it again), arrows without modifiers go to the arrow
// handler, the Trash panel is 820 × 620 titled with the file name, and a stale Trash request shows nothing.

#include <gtest/gtest.h>

#include <QKeyEvent>

#include "tests/detail/DetailTestSupport.hpp"
#include "ui/detail/PreviewWindow.hpp"

namespace tessaril {
namespace {

using test::DetailFixture;
using test::UiHarness;

void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool autoRepeat = false) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers, QString(), autoRepeat);
    QApplication::sendEvent(target, &event);
}

TEST(PreviewWindow, SpaceClosesAndArrowsGoToTheHandler) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto presenter = ui::PreviewWindow::install(shell, &fixture.harness.window());
    const auto item = fixture.importFile("preview me.txt", "hello");
    shell.items = fixture.store->fetchAllItems();
    std::vector<BrowserArrow> arrows;
    shell.toggleQuickLook(item.managedPath, true, [&](BrowserArrow arrow) { arrows.push_back(arrow); });
    UiHarness::settle();
    auto* window = UiHarness::find<ui::PreviewWindow>("preview.window");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->isVisible());
    EXPECT_TRUE(shell.isQuickLookVisible());
    EXPECT_EQ(window->windowTitle(), "preview me.txt");
    ASSERT_NE(window->previewer(), nullptr);
    EXPECT_EQ(window->previewer()->objectName(), "test.textPreview");
    ASSERT_TRUE(shell.visibleQuickLookURLHook);
    EXPECT_EQ(shell.visibleQuickLookURLHook(), shell.managedFileURL(item.managedPath));
    QWidget* target = window->previewer();
    press(target, Qt::Key_Left);
    press(target, Qt::Key_Down);
    press(target, Qt::Key_Left, Qt::ShiftModifier);  // modifiers: not an arrow of the preview
    EXPECT_EQ(arrows, (std::vector<BrowserArrow>{BrowserArrow::left, BrowserArrow::down}));
    press(target, Qt::Key_Space, Qt::NoModifier, true);  // a held Space: swallowed, still open
    EXPECT_TRUE(window->isVisible());
    press(target, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_TRUE(window->isVisible());
    press(target, Qt::Key_Space);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(shell.quickLookArrowHandler);
    EXPECT_FALSE(shell.visibleQuickLookURLHook().has_value());
    // A path outside the inbox does nothing.
    shell.toggleQuickLook("outside/x.txt", true);
    EXPECT_FALSE(window->isVisible());
    // While it shows, a path that does not resolve leaves it open with its handler; toggling the item closes it
    // and drops the handler.
    shell.toggleQuickLook(item.managedPath, true, [&](BrowserArrow arrow) { arrows.push_back(arrow); });
    UiHarness::settle();
    ASSERT_TRUE(window->isVisible());
    for (const char* unresolved : {"inbox/not-there.txt", "outside/x.txt", "inbox/../x.txt"}) {
        shell.toggleQuickLook(unresolved, true);
        UiHarness::settle();
        EXPECT_TRUE(window->isVisible()) << unresolved;
        EXPECT_TRUE(shell.quickLookArrowHandler) << unresolved;
    }
    shell.toggleQuickLook(item.managedPath, true);
    UiHarness::settle();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(shell.quickLookArrowHandler);
}

TEST(PreviewWindow, TrashPanelAndStaleRequests) {
    DetailFixture fixture;
    auto& shell = fixture.harness.shell();
    const auto presenter = ui::PreviewWindow::install(shell, &fixture.harness.window());
    const auto first = fixture.importFile("first trashed.txt", "1");
    const auto second = fixture.importFile("second trashed.txt", "2");
    fixture.store->moveToTrash({first.managedPath, second.managedPath});
    const auto entries = fixture.store->fetchTrashEntries();
    ASSERT_EQ(entries.size(), 2u);
    auto entryOf = [&](const std::string& name) {
        for (const auto& entry : entries)
            if (entry.name == name) return entry.id;
        return std::string();
    };
    auto* window = UiHarness::find<ui::PreviewWindow>("preview.window");
    ASSERT_NE(window, nullptr);
    // A request closed before its answer shows nothing and reports nothing.
    shell.toggleTrashQuickLook(entryOf("first trashed.txt"), false);
    shell.closeQuickLook();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.trashPreviewAnswers == 1; }, test::kDetailWait));
    UiHarness::settle();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(shell.activePresentation().has_value());
    // Of two requests only the newer shows; the panel is 820 × 620 and titled with the file name.
    shell.toggleTrashQuickLook(entryOf("first trashed.txt"), false);
    shell.toggleTrashQuickLook(entryOf("second trashed.txt"), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.trashPreviewAnswers == 3; }, test::kDetailWait));
    UiHarness::settle();
    ASSERT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "second trashed.txt");
    EXPECT_EQ(window->size(), QSize(820, 620));
    fixture.harness.grab("detail", "detail-trash-preview", window);
    // Toggling while visible closes it.
    shell.toggleTrashQuickLook(entryOf("first trashed.txt"), true);
    EXPECT_FALSE(window->isVisible());
    // A missing file: the alert.
    std::filesystem::remove(fixture.store->fetchTrashEntry(entryOf("first trashed.txt")));
    shell.toggleTrashQuickLook(entryOf("first trashed.txt"), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.trashPreviewAnswers == 4; }, test::kDetailWait));
    ASSERT_TRUE(shell.activePresentation().has_value());
    EXPECT_FALSE(window->isVisible());
}

}  // namespace
}  // namespace tessaril
