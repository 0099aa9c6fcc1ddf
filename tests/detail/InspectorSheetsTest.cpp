// The sheets the inspector opens over the whole window: its tag and link buttons publish their requests for
// the item on show, the root view lays the picker over the window and blocks the page behind it, and the
// picker's own close gives the window back.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include <functional>

#include "app/shell/AppShellState.hpp"
#include "tests/detail/DetailTestSupport.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/detail/DocumentInspectorView.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/RootLayers.hpp"

namespace tessaril {
namespace {

using test::DetailFixture;
using test::UiHarness;

TEST(InspectorSheets, TheTagAndLinkButtonsOpenTheirPickersOverTheWindow) {
    DetailFixture fixture("en-US", {1280, 860});
    auto& shell = fixture.harness.shell();
    const auto item = fixture.importFile("plan.txt", "A plan for the quarter.", "inbox/Projects");
    ASSERT_NE(fixture.open(fixture.store->fetchItem(item.id)), nullptr);
    struct Row {
        const char* button;
        const char* layer;
        std::function<bool()> requestedForTheItem;
        std::function<void()> close;
    };
    const Row rows[] = {
        {"item.tag.add", "layer.tagPicker",
         [&] { return shell.tagPickerRequest() && shell.tagPickerRequest()->itemID == item.id; },
         [&] { shell.dismissTagPicker(); }},
        {"links.custom.add", "layer.linkPicker",
         [&] {
             return shell.linkPickerRequest() && shell.linkPickerRequest()->sourceItemID == item.id &&
                    shell.linkPickerRequest()->initialDirectory == "inbox/Projects";
         },
         [&] { shell.closeLinkPicker(); }},
    };
    auto& view = fixture.harness.view();
    for (const auto& row : rows) {
        auto* inspector = UiHarness::find<ui::DocumentInspectorView>("document.inspector");
        ASSERT_NE(inspector, nullptr) << row.button;
        auto* button = inspector->findChild<QAbstractButton*>(row.button);
        ASSERT_NE(button, nullptr) << row.button;
        EXPECT_FALSE(button->accessibleName().isEmpty() && button->text().isEmpty()) << row.button;
        UiHarness::click(button);
        UiHarness::settle();
        EXPECT_TRUE(row.requestedForTheItem()) << row.button;
        QWidget* layer = view.layers().layer(row.layer);
        ASSERT_NE(layer, nullptr) << row.layer;
        EXPECT_TRUE(layer->isVisible()) << row.layer;
        EXPECT_TRUE(view.isMainContentBlocked()) << row.layer;
        row.close();
        UiHarness::settle();
        EXPECT_FALSE(view.layers().layer(row.layer)) << row.layer;
        EXPECT_FALSE(view.isMainContentBlocked()) << row.layer;
    }
}

}  // namespace
}  // namespace tessaril
