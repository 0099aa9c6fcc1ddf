// Closing the main window while the Links page optimises its layout: the page goes without publishing into
// the views that are being torn down beside it.

#include <gtest/gtest.h>

#include <QTest>

#include "app/shell/AppShellState.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/graph/LinksPageView.hpp"
#include "ui/window/AppShellView.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

TEST(LinksTeardown, ClosingTheWindowDuringAnOptimisationEndsCleanly) {
    ui::links::registerLinksPageView();
    auto harness = std::make_unique<test::UiHarness>(test::UiHarness::Options{.openVault = true});
    AppShellState& shell = harness->shell();
    const auto& store = harness->store();
    std::filesystem::create_directories(store->filesURL() / "inbox");
    for (int i = 0; i < 40; ++i) test::writeFile(store->filesURL() / "inbox" / ("note " + std::to_string(i) + ".txt"), "x");
    store->reconcileWithFileSystem();
    const auto items = store->fetchAllItems();
    for (std::size_t i = 1; i < items.size(); ++i) store->addManualLinks(items[i - 1].id, {items[i].id});
    shell.reloadOrganizationData(false);
    shell.items = items;
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.isGraphDataReady() && shell.isGraphLayoutReady(); }, 60'000));
    shell.optimizeGraphLayout();
    ASSERT_TRUE(shell.isGraphOptimizing());
    QCoreApplication::processEvents();
    harness.reset();
}

}  // namespace
}  // namespace tessaril
