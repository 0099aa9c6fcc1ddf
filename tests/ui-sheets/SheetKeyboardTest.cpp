// The root view's sheets without a mouse: over a real vault, each sheet opened in the window keeps the
// keyboard inside itself (Tab and Shift+Tab come back round without reaching the blocked page; the summary
// preview, which blocks nothing, is only reached), and every control of the sheet has a name a screen reader
// can say.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <functional>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/SpokenNames.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/files/FilesGalleryView.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/RootLayers.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

using test::UiHarness;
using test::spokenName;

// Each sheet is walked once with Tab and once with Shift+Tab, collecting the focused widgets until
// one repeats. The checks then run over the collected widgets, so a failure names the widget that
// broke the rule.
TEST(SheetKeyboard, EachSheetKeepsTheKeyboardAndNamesEveryControl) {
    ui::files::registerFilesPage();
    UiHarness::Options options;
    options.openVault = true;
    UiHarness harness(options);
    auto& shell = harness.shell();
    // The files are written straight to disk, so the vault has to reconcile before fetchAllItems
    // can return them. The subfolder B gives the vault a second directory below inbox.
    test::writeFile(harness.store()->filesURL() / "inbox/a.txt", "a");
    test::writeFile(harness.store()->filesURL() / "inbox/B/b.txt", "b");
    harness.store()->reconcileWithFileSystem();
    harness.store()->createTag("Work");
    shell.items = harness.store()->fetchAllItems();
    shell.directoryPaths = harness.store()->fetchDirectoryPaths();
    std::optional<VaultItem> a;
    for (const auto& item : shell.items())
        if (item.managedPath == "inbox/a.txt") a = item;
    // The metadata case dereferences this optional when its sheet opens, so the test stops here if
    // the item was not found.
    ASSERT_TRUE(a);
    shell.activeItem = a;
    shell.selectedPage = AppPageID::files;
    UiHarness::settle();
    // The summary preview alone leaves the page usable (it does not block), so Tab may go on past it.
    const struct {
        const char* layer;
        std::function<void()> open;
        std::function<void()> close;
        bool keepsKeyboard = true;
    } sheets[] = {
        {"layer.tagPicker", [&] { shell.presentTagPickerForDetailItem(); }, [&] { shell.dismissTagPicker(); }},
        {"layer.linkPicker", [&] { shell.presentLinkPickerForDetailItem(); }, [&] { shell.closeLinkPicker(); }},
        {"layer.tagManager", [&] { shell.isTagManagerPresented = true; }, [&] { shell.isTagManagerPresented = false; }},
        {"layer.fileMetadata", [&] { shell.requestTagAdjustment({a->id}); }, [&] { shell.dismissFileMetadata(); }},
        {"layer.summaryPreview",
         [&] {
             shell.summaryState.modify([](ItemSummaryState& state) { state.summaryText = "A short summary of a.txt."; });
             shell.isSummaryPreviewPresented = true;
         },
         [&] { shell.isSummaryPreviewPresented = false; }, false},
        {"layer.move", [&] { shell.requestMove({"inbox/a.txt"}); },
         [&] {
             shell.isCheckingMove = false;
             shell.moveRequest = std::nullopt;
         }},
    };
    auto& layers = harness.view().layers();
    for (const auto& sheet : sheets) {
        sheet.open();
        ASSERT_TRUE(QTest::qWaitFor([&] { return layers.layer(sheet.layer) != nullptr; }, 10'000)) << sheet.layer;
        QWidget* layer = layers.layer(sheet.layer);
        // Keys are sent only after the layer has dropped its graphics effect. Existence alone is
        // not enough, because the layer can be found while the effect is still on it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !layer->graphicsEffect(); }, 5'000)) << sheet.layer;
        UiHarness::settle();
        for (const bool backwards : {false, true}) {
            std::vector<QWidget*> passed;
            bool round = false;
            // The limit of 200 presses ends the walk if the focus never repeats, and the check on
            // round then reports it.
            for (int press = 0; press < 200 && !round; ++press) {
                // Qt delivers Shift+Tab as Key_Backtab with the Shift modifier, not as Key_Tab.
                harness.key(backwards ? Qt::Key_Backtab : Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
                UiHarness::settle();
                QWidget* now = QApplication::focusWidget();
                ASSERT_TRUE(now) << sheet.layer << ": the focus was lost";
                // Any widget seen before ends the walk, not just the first one. With the focus
                // going A, B, C, A, the fourth press sets round and passed holds A, B, C.
                round = std::find(passed.begin(), passed.end(), now) != passed.end();
                if (!round) passed.push_back(now);
            }
            EXPECT_TRUE(round) << sheet.layer << ": the focus never came back round";
            EXPECT_FALSE(passed.empty()) << sheet.layer;
            bool reachedTheSheet = false;
            for (QWidget* widget : passed) {
                // isAncestorOf is false for the layer itself, so focus resting on the bare layer
                // counts as outside the sheet.
                const bool inside = layer->isAncestorOf(widget);
                reachedTheSheet = reachedTheSheet || inside;
                if (sheet.keepsKeyboard) EXPECT_TRUE(inside) << sheet.layer << ": Tab left the sheet for " << test::widgetChain(widget);
                if (inside) EXPECT_FALSE(spokenName(widget).trimmed().isEmpty()) << sheet.layer << ": unnamed " << test::widgetChain(widget);
            }
            // This is the check that counts for the summary preview, whose walk may also pass page
            // widgets. For the other sheets it follows from the inside check.
            EXPECT_TRUE(reachedTheSheet) << sheet.layer << ": Tab never reaches the sheet";
        }
        sheet.close();
        // The next sheet opens only after this layer is gone, so its controls cannot turn up in
        // the following walk.
        ASSERT_TRUE(QTest::qWaitFor([&] { return layers.layer(sheet.layer) == nullptr; }, 5'000)) << sheet.layer;
    }
}

}  // namespace
}  // namespace tessaril
