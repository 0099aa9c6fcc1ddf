// The shell's sharing facet against the real share web server in the network lab: a package made through the
// facet opens from the client namespace by its link; a reset moves the link (the old one fails, the new one
// works); a stop closes the package to visitors.

#include <QGuiApplication>
#include <QTest>

#include "app/shell/AppShellState.hpp"
#include "tests/sharing-share/ShareServerFixture.hpp"

namespace tessaril::test {
namespace {

class ShareFacetServerTest : public ShareServerFixture {
protected:
    void SetUp() override {
        ShareServerFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        put("trip/beach.png", "not really a picture");
        put("trip/notes.md", "# Trip\n");
        shell = std::make_unique<AppShellState>(nullptr, false);
        // The fixture owns the store and the server; the shell only borrows them.
        shell->store = std::shared_ptr<VaultStore>(store.get(), [](VaultStore*) {});
        shell->shareHTTPServer = std::shared_ptr<sharing::SharePackageHTTPServer>(server.get(), [](auto*) {});
        shell->shareClock = &clock;
        shell->shareServiceAddress = server->boundAddress();
    }
    void TearDown() override {
        if (shell) {
            QTest::qWaitFor([&] { return shell->shareJobsRunning == 0; }, 60000);
            shell->shareHTTPServer.reset();
            shell.reset();
        }
        ShareServerFixture::TearDown();
    }
    void settle() { ASSERT_TRUE(QTest::qWaitFor([&] { return shell->shareJobsRunning == 0; }, 60000)); }
    std::string pathOf(const std::string& link) { return link.substr(link.find("/share/")); }

    std::unique_ptr<AppShellState> shell;
};

TEST_F(ShareFacetServerTest, CreatedLinkOpensAndAResetMovesIt) {
    std::optional<ShareCreationResult> created;
    shell->createSharePackage("Trip", 3600, std::string("Ab3dE9"), {"inbox/trip"}, {},
                              [&](auto result, auto) { created = result; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return created.has_value(); }, 60000));
    settle();
    const auto id = created->package.id;
    const auto link = shell->shareLinkURL(id);
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, "http://192.168.77.1:49821/share/" + created->package.publicToken);
    const auto page = http("GET", pathOf(*link));
    EXPECT_EQ(page.status, 200);

    shell->resetSharePackage(id, 3600);
    settle();
    const auto moved = shell->shareLinkURL(id);
    ASSERT_TRUE(moved);
    ASSERT_NE(*moved, *link);
    EXPECT_NE(http("GET", pathOf(*link)).status, 200);
    EXPECT_EQ(http("GET", pathOf(*moved)).status, 200);

    shell->stopSharePackage(id);
    settle();
    EXPECT_NE(http("GET", pathOf(*moved)).status, 200);
    shell->resumeSharePackage(id);
    settle();
    EXPECT_EQ(http("GET", pathOf(*moved)).status, 200);
}

TEST_F(ShareFacetServerTest, AResetReportsTheAddressOfTheServerRunningWhenItEnds) {
    std::optional<ShareCreationResult> created;
    shell->createSharePackage("Trip", 3600, std::nullopt, {"inbox/trip"}, {}, [&](auto result, auto) { created = result; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return created.has_value(); }, 60000));
    settle();
    std::size_t reported = 0;
    {
        std::lock_guard lock(eventsLock);
        reported = addresses.size();
    }

    // The server is taken over while the reset runs (as when the vault's services are configured again):
    // the one running at the end re-reports its address.
    auto borrowed = shell->shareHTTPServer;
    shell->shareHTTPServer.reset();
    shell->resetSharePackage(created->package.id, 3600);
    shell->shareHTTPServer = borrowed;
    settle();
    std::unique_lock lock(eventsLock);
    ASSERT_TRUE(eventsChanged.wait_for(lock, std::chrono::seconds(5), [&] { return addresses.size() > reported; }));
    EXPECT_EQ(addresses.back(), server->boundAddress().value_or("unbound"));
}

}  // namespace
}  // namespace tessaril::test

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
