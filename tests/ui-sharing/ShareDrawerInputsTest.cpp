// The drawer shows what the page hands it: the reviews, the access history and the thumbnails come in
// through the page, never from the shell's published state behind the page's back.

#include <gtest/gtest.h>

#include <QTest>

#include <filesystem>
#include <set>

#include "app/shell/AppShellState.hpp"
#include "tests/ui-sharing/ShareViewsFixture.hpp"
#include "ui/sharing/ShareAccessHistoryList.hpp"
#include "ui/sharing/ShareContentTabBar.hpp"
#include "ui/sharing/ShareViews.hpp"

namespace tessaril::ui {
namespace {

using share_test::ShareViews;

// The drawer is built directly on the shell, with no page around it, so the test itself plays the
// page: whatever the drawer shows must have come through its setters or its thumbnail callback.
TEST_P(ShareViews, TheDrawerShowsTheReviewsHistoryAndThumbnailsThePageGivesIt) {
    const ShareTime now = std::chrono::time_point_cast<ShareTime::duration>(clock.now());
    SharePackageSummary package;
    package.id = "00000000-0000-4000-8000-0000000000c3";
    package.name = "Inputs";
    package.publicToken = "token";
    package.state = "sharing";
    package.expiresAt = now + std::chrono::hours(1);
    // The ids n1 and n2 are the ones the reviews below name, so a review can be matched to a node
    // of this package.
    for (const char* id : {"n1", "n2"}) {
        SharePackageNode node;
        node.id = id;
        node.name = std::string(id) + ".png";
        node.managedPath = std::string("inbox/") + id + ".png";
        package.roots.push_back(node);
    }
    SharePackageAccessEvent event;
    event.id = "e1";
    event.occurredAt = now;
    event.remoteAddress = "192.168.77.9";
    event.eventType = "page_view";
    // The shell holds other values for this package: the drawer must not read them.
    shell->shareFileReviews = std::map<std::string, std::vector<ShareFileReview>>{
        {package.id, {ShareFileReview{"n1", "n1.png", "changed"}, ShareFileReview{"n2", "n2.png", "changed"}}}};
    // The shell gets two reviews and two events, while the drawer is later handed one of each. A
    // count of 2 would therefore betray a read from the shell, and 1 can only be the handed value.
    shell->shareAccessEvents = std::map<std::string, std::vector<SharePackageAccessEvent>>{{package.id, {event, event}}};

    SharePackageDrawer drawer(*shell);
    drawer.resize(560, 720);
    std::set<std::string> thumbnailsAsked;
    // Answering nullopt means no picture file is needed. The ids go into a set, so asking twice
    // for the same node does not matter, only that both nodes were asked for.
    drawer.thumbnailURLForNode = [&](const SharePackageNode& node) -> std::optional<std::filesystem::path> {
        thumbnailsAsked.insert(node.id);
        return std::nullopt;
    };
    drawer.setPackage(package, now);
    drawer.show();
    auto* tabs = drawer.findChild<ShareContentTabBar*>("shares.drawer.tabs");
    ASSERT_TRUE(tabs);
    auto* history = drawer.findChild<ShareAccessHistoryList*>();
    ASSERT_TRUE(history);
    // Nothing has been handed over yet, so both counts are 0 despite the shell's two entries each.
    EXPECT_EQ(tabs->badgeCount(1), 0);
    EXPECT_EQ(history->eventModel()->rowCount(), 0);
    EXPECT_EQ(thumbnailsAsked, (std::set<std::string>{"n1", "n2"}));

    drawer.setReviews({ShareFileReview{"n2", "n2.png", "changed"}});
    drawer.setAccessEvents({event});
    // The counts are read after the package is set again, so the test does not show whether the
    // setters alone refresh the tabs.
    drawer.setPackage(package, now);
    EXPECT_EQ(tabs->badgeCount(1), 1);
    EXPECT_EQ(history->eventModel()->rowCount(), 1);
}

}  // namespace
}  // namespace tessaril::ui
