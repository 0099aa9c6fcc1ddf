// The shell's sharing facet over a real vault (real SQLite file, real files, the real thumbnail service) with
// a fake clock for the delayed thumbnail prune: creation, the change runner and its thumbnail versions,
// reordering, the review refresh, reset, deletion and the failures that show window alerts; and, in the shell as
// the app builds it, a saved shared note waiting for review.

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "vault/VaultStore.hpp"
#include "vault/sqlite/Database.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string zh(const char* key) { return L10n::localizedString(key, "zh-Hans"); }

class ShareFacet : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->shareClock = &clock;
        shell->configureThumbnailService(store);
        for (const char* name : {"a.png", "b.png", "c.png"}) image(std::string("inbox/") + name, QColor(200, 40, 40));
        fs::create_directories(store->filesURL() / "inbox" / "docs");
        write("inbox/docs/readme.txt", "hello");
        store->reconcileWithFileSystem();
    }
    void TearDown() override {
        settle();
        shell.reset();
    }

    void write(const std::string& managed, const std::string& bytes) {
        std::ofstream(store->filesURL() / managed, std::ios::binary) << bytes;
    }
    void image(const std::string& managed, QColor colour) {
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(colour);
        ASSERT_TRUE(picture.save(QString::fromStdString((store->filesURL() / managed).string()), "PNG"));
    }
    // Waits until every job of the facet has ended (the delayed prune waits for the fake clock).
    void settle() { ASSERT_TRUE(QTest::qWaitFor([&] { return shell->shareJobsRunning == 0; }, 60000)); }
    void settleUntilPruneWaits() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return clock.sleepers() > 0 && shell->shareJobsRunning == 1; }, 60000));
    }

    ShareCreationResult create(const std::string& name, const std::vector<std::string>& paths,
                               std::optional<std::string> code = std::nullopt) {
        std::optional<ShareCreationResult> created;
        std::exception_ptr failure;
        bool done = false;
        shell->createSharePackage(name, 3600, code, paths, {}, [&](auto result, auto error) {
            created = result;
            failure = error;
            done = true;
        });
        EXPECT_TRUE(shell->shareOperationInProgress());
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 60000));
        settle();
        if (failure) std::rethrow_exception(failure);
        return *created;
    }
    const SharePackageSummary& listed(const std::string& id) {
        for (const auto& package : shell->sharePackages())
            if (package.id == id) return package;
        throw std::runtime_error("not listed");
    }
    fs::path versionFolder(const std::string& id, std::int64_t version) {
        return store->metadataURL() / "share-thumbnails" / id / std::to_string(version);
    }
    std::vector<std::string> versionFolders(const std::string& id) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(store->metadataURL() / "share-thumbnails" / id))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> rootNames(const SharePackageSummary& package) {
        std::vector<std::string> names;
        for (const auto& node : package.roots) names.push_back(node.name);
        return names;
    }

    test::TempDir root;
    test::ScopedEnvironment environment;
    platform::FakeClock clock{std::chrono::system_clock::now()};
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
};

TEST_F(ShareFacet, CreationWithoutAVaultFailsAtOnce) {
    shell->store = nullptr;
    std::exception_ptr failure;
    bool called = false;
    shell->createSharePackage("Trip", 600, std::nullopt, {"inbox/a.png"}, {}, [&](auto result, auto error) {
        EXPECT_FALSE(result);
        failure = error;
        called = true;
    });
    ASSERT_TRUE(called);
    EXPECT_FALSE(shell->shareOperationInProgress());
    try {
        std::rethrow_exception(failure);
    } catch (const SharePackageError& error) {
        EXPECT_EQ(error.errorCase(), SharePackageError::Case::invalidState);
    }
}

TEST_F(ShareFacet, FailedCreationLeavesTheListAndShowsNoAlert) {
    create("Trip", {"inbox/a.png"});
    const auto before = shell->sharePackages();
    EXPECT_THROW(create("trip", {"inbox/b.png"}), SharePackageError);  // the name is taken
    EXPECT_FALSE(shell->shareOperationInProgress());
    EXPECT_EQ(shell->sharePackages(), before);
    EXPECT_FALSE(shell->activePresentation());
}

TEST_F(ShareFacet, CreationWritesThumbnailsAndAddingARootCarriesThemToTheNextVersion) {
    auto created = create("Photos", {"inbox/a.png", "inbox/b.png"});
    const auto id = created.package.id;
    ASSERT_EQ(shell->sharePackages().size(), 1u);
    EXPECT_FALSE(shell->shareOperationInProgress());
    for (const auto& node : created.package.roots)
        EXPECT_TRUE(fs::exists(versionFolder(id, 1) / (node.id + ".png"))) << node.name;

    shell->addShareRoots(id, {"inbox/c.png"});
    settleUntilPruneWaits();
    const auto& updated = listed(id);
    EXPECT_EQ(updated.manifestVersion, 2);
    EXPECT_EQ(rootNames(updated), (std::vector<std::string>{"a.png", "b.png", "c.png"}));
    for (const auto& node : updated.roots) EXPECT_TRUE(fs::exists(versionFolder(id, 2) / (node.id + ".png"))) << node.name;
    // The old version stays until a second later.
    EXPECT_EQ(versionFolders(id), (std::vector<std::string>{"1", "2"}));
    clock.advance(1s);
    settle();
    EXPECT_EQ(versionFolders(id), (std::vector<std::string>{"2"}));
}

// The carry-forward copies the old version's thumbnails of the files still shared, never over a newer one, and
// nothing for equal versions, a missing previous record or version 0.
TEST_F(ShareFacet, CarryForwardCopiesOnlyTheStillSharedThumbnailsItHasNot) {
    auto created = create("Carry", {"inbox/a.png", "inbox/b.png", "inbox/c.png"});
    const auto id = created.package.id;
    const auto previous = listed(id);
    ASSERT_EQ(previous.manifestVersion, 1);
    const auto& a = previous.roots[0].id;
    const auto& b = previous.roots[1].id;
    const auto& c = previous.roots[2].id;
    const auto thumbnail = [&](std::int64_t version, const std::string& node) { return versionFolder(id, version) / (node + ".png"); };
    for (const auto& node : {a, b, c}) std::ofstream(thumbnail(1, node), std::ios::binary) << "old " << node;

    SharePackageSummary updated = previous;
    updated.roots.pop_back();  // c leaves the package
    AppShellState::carryForwardShareThumbnails(*store, previous, updated);  // equal versions
    AppShellState::carryForwardShareThumbnails(*store, std::nullopt, updated);
    SharePackageSummary versionZero = previous;
    versionZero.manifestVersion = 0;
    updated.manifestVersion = 5;
    AppShellState::carryForwardShareThumbnails(*store, versionZero, updated);
    EXPECT_FALSE(fs::exists(versionFolder(id, 5)));

    fs::create_directories(versionFolder(id, 5));
    std::ofstream(thumbnail(5, b), std::ios::binary) << "newer";
    AppShellState::carryForwardShareThumbnails(*store, previous, updated);
    EXPECT_EQ(test::readFile(thumbnail(5, a)), "old " + a);
    EXPECT_EQ(test::readFile(thumbnail(5, b)), "newer");
    EXPECT_FALSE(fs::exists(thumbnail(5, c)));
}

// The cover run looks at the first eight of twelve roots only, makes their missing thumbnails, and makes none
// for a root whose source item went to the trash, even with a new item at its path.
TEST_F(ShareFacet, TheCoverRunMakesTheThumbnailsOfItsFirstEightRootsFromLiveItems) {
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) {
        const std::string path = "inbox/p" + std::to_string(i) + ".png";
        image(path, QColor(20 * i, 100, 200));
        paths.push_back(path);
    }
    store->reconcileWithFileSystem();
    auto created = create("Twelve", paths);
    const auto id = created.package.id;
    const auto package = listed(id);
    ASSERT_EQ(package.roots.size(), 12u);
    const auto version = package.manifestVersion;
    fs::remove_all(versionFolder(id, version));
    // p1's item is trashed and a new file takes its path.
    store->moveToTrash({"inbox/p1.png"});
    image("inbox/p1.png", QColor(0, 0, 0));
    store->reconcileWithFileSystem();

    bool done = false;
    shell->ensureShareCover(id, [&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60000));
    settle();
    EXPECT_TRUE(fs::exists(versionFolder(id, version) / "cover.png"));
    for (int i = 0; i < 12; ++i) {
        const bool expected = i < 8 && i != 1;
        EXPECT_EQ(fs::exists(versionFolder(id, version) / (package.roots[static_cast<std::size_t>(i)].id + ".png")), expected)
            << package.roots[static_cast<std::size_t>(i)].name;
    }
}

// A cover run whose package moves to another manifest version while it works writes nothing; the run for the
// new version writes that version's cover. A version 0 gets no cover at all.
TEST_F(ShareFacet, ACoverRunOutlivedByItsVersionWritesNothing) {
    auto created = create("Stale", {"inbox/a.png", "inbox/b.png"});
    const auto id = created.package.id;
    const auto version = listed(id).manifestVersion;
    const auto cover = [&](std::int64_t v) { return versionFolder(id, v) / "cover.png"; };
    ASSERT_FALSE(fs::exists(cover(version)));
    const auto runCover = [&](const std::function<void()>& meanwhile) {
        bool done = false;
        shell->ensureShareCover(id, [&] { done = true; });
        meanwhile();  // before the run can look at the list again, which it does on this thread
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60000));
        settle();
    };
    const auto publishVersion = [&](std::int64_t v) {
        auto list = shell->sharePackages();
        for (auto& package : list)
            if (package.id == id) package.manifestVersion = v;
        shell->sharePackages.set(list);
    };

    runCover([&] { publishVersion(version + 1); });
    EXPECT_FALSE(fs::exists(cover(version)));
    EXPECT_FALSE(fs::exists(cover(version + 1)));
    runCover([] {});
    EXPECT_TRUE(fs::exists(cover(version + 1)));
    EXPECT_FALSE(fs::exists(cover(version)));

    publishVersion(0);
    runCover([] {});
    EXPECT_FALSE(fs::exists(versionFolder(id, 0)));
}

// What a cover run makes from the roots it has: nothing for a package without roots; a cover without any
// thumbnail for folders only; no thumbnail made for a root without a source item whose path is a note's; a
// thumbnail already on disk used for a root whose item is gone; and no run at all when the cover file exists.
// Each step publishes the package at a version of its own, so that each has its own cover path.
TEST_F(ShareFacet, TheCoverRunMakesOnlyWhatItsRootsAllow) {
    write("inbox/n.md", "# Note\n");
    image("inbox/green.png", QColor(0, 255, 0));
    store->reconcileWithFileSystem();
    auto created = create("Kinds", {"inbox/n.md", "inbox/a.png", "inbox/green.png"});
    const auto id = created.package.id;
    const auto original = listed(id);
    const auto thumbnail = [&](std::int64_t v, const std::string& node) { return versionFolder(id, v) / (node + ".png"); };
    const auto cover = [&](std::int64_t v) { return versionFolder(id, v) / "cover.png"; };
    const auto publish = [&](std::int64_t v, const std::function<void(SharePackageSummary&)>& edit) {
        auto list = shell->sharePackages();
        for (auto& package : list)
            if (package.id == id) {
                package = original;
                package.manifestVersion = v;
                edit(package);
            }
        shell->sharePackages.set(list);
    };
    const auto runCover = [&] {
        bool done = false;
        shell->ensureShareCover(id, [&] { done = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 60000));
        settle();
    };
    const auto greenPixels = [&](std::int64_t v) {
        const QImage picture(QString::fromStdString(cover(v).string()));
        int count = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) {
                const QColor c = picture.pixelColor(x, y);
                if (c.alpha() > 200 && c.green() > 200 && c.red() < 60 && c.blue() < 60) ++count;
            }
        return count;
    };
    const SharePackageNode note = original.roots[0], a = original.roots[1], green = original.roots[2];
    ASSERT_EQ(note.name, "n.md");
    ASSERT_EQ(green.name, "green.png");

    // No roots: no cover.
    publish(11, [](SharePackageSummary& p) { p.roots.clear(); });
    runCover();
    EXPECT_FALSE(fs::exists(cover(11)));

    // Folders only: a cover, and no thumbnail file made.
    publish(12, [&](SharePackageSummary& p) {
        for (auto& root : p.roots) {
            root.isDirectory = true;
            root.sourceItemID.reset();
        }
    });
    runCover();
    EXPECT_TRUE(fs::exists(cover(12)));
    for (const auto& root : original.roots) EXPECT_FALSE(fs::exists(thumbnail(12, root.id))) << root.name;

    // Roots without a source item are found by path, except a note's.
    publish(13, [](SharePackageSummary& p) {
        for (auto& root : p.roots) root.sourceItemID.reset();
    });
    runCover();
    EXPECT_FALSE(fs::exists(thumbnail(13, note.id)));
    EXPECT_TRUE(fs::exists(thumbnail(13, a.id)));
    ASSERT_TRUE(fs::exists(thumbnail(13, green.id)));
    EXPECT_GT(greenPixels(13), 100);

    // The green root's item is gone; its thumbnail on disk still makes the cover.
    fs::create_directories(versionFolder(id, 14));
    fs::copy_file(thumbnail(13, green.id), thumbnail(14, green.id));
    publish(14, [](SharePackageSummary& p) { p.roots[2].sourceItemID = "00000000-0000-4000-8000-00000000dead"; });
    runCover();
    ASSERT_TRUE(fs::exists(cover(14)));
    EXPECT_GT(greenPixels(14), 100);

    // A cover file is there (never seen by this process): the call ends at once, with no job started.
    fs::create_directories(versionFolder(id, 15));
    fs::copy_file(cover(14), cover(15));
    publish(15, [](SharePackageSummary&) {});
    bool done = false;
    shell->ensureShareCover(id, [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_EQ(shell->shareJobsRunning, 0);
    settle();
    for (const auto& root : original.roots) EXPECT_FALSE(fs::exists(thumbnail(15, root.id))) << root.name;
}

// The delayed prune goes ahead only for the package still listed at the version it was asked for.
TEST_F(ShareFacet, TheDelayedPruneKeepsEveryVersionWhenThePackageLeftOrMoved) {
    for (const bool removed : {true, false}) {
        SCOPED_TRACE(removed ? "no longer listed" : "another version");
        auto created = create(removed ? "Removed" : "Moved", {"inbox/a.png"});
        const auto id = created.package.id;
        shell->addShareRoots(id, {"inbox/b.png"});
        settleUntilPruneWaits();
        ASSERT_EQ(versionFolders(id), (std::vector<std::string>{"1", "2"}));
        auto list = shell->sharePackages();
        if (removed) {
            list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p.id == id; }), list.end());
        } else {
            for (auto& package : list)
                if (package.id == id) package.manifestVersion = 3;
        }
        shell->sharePackages.set(list);
        clock.advance(1s);
        settle();
        EXPECT_EQ(versionFolders(id), (std::vector<std::string>{"1", "2"}));
    }
}

TEST_F(ShareFacet, ReorderStoresTheNewOrderAndAMoveThatChangesNothingStoresNothing) {
    auto created = create("Three", {"inbox/a.png", "inbox/b.png", "inbox/c.png"});
    const auto id = created.package.id;
    const auto roots = listed(id).roots;
    ASSERT_EQ(rootNames(listed(id)), (std::vector<std::string>{"a.png", "b.png", "c.png"}));

    shell->moveShareNode(id, std::nullopt, roots[0].id, roots[0].id, true);
    settle();
    EXPECT_EQ(listed(id).manifestVersion, 1);

    shell->moveShareNode(id, std::nullopt, roots[0].id, roots[1].id, true);
    settleUntilPruneWaits();
    EXPECT_EQ(rootNames(listed(id)), (std::vector<std::string>{"b.png", "a.png", "c.png"}));
    EXPECT_EQ(listed(id).manifestVersion, 2);
    clock.advance(1s);
    settle();
}

TEST_F(ShareFacet, StopResumeRenameAndTheAccessCodeSwitch) {
    auto created = create("Switches", {"inbox/a.png"});
    const auto id = created.package.id;
    shell->stopSharePackage(id);
    settle();
    EXPECT_EQ(listed(id).state, "stopped");
    shell->resumeSharePackage(id);
    settle();
    EXPECT_EQ(listed(id).state, "sharing");
    shell->renameSharePackage(id, "Renamed");
    settle();
    EXPECT_EQ(listed(id).name, "Renamed");
    shell->setSharePassword(id, true);
    settle();
    EXPECT_TRUE(listed(id).requiresPassword);
    ASSERT_TRUE(listed(id).pin);
    EXPECT_TRUE(isWellFormedShareAccessCode(*listed(id).pin));
    EXPECT_FALSE(shell->activePresentation());
}

TEST_F(ShareFacet, FailedChangesShowTheirAlertsAndChangeNothing) {
    auto created = create("Alerts", {"inbox/a.png"});
    const auto id = created.package.id;
    const auto before = shell->sharePackages();
    struct Case {
        std::function<void()> run;
        const char* title;
    };
    const std::vector<Case> cases = {
        {[&] { shell->renameSharePackage(id, "a-b"); }, "无法更新分享包"},
        {[&] { shell->resumeSharePackage("00000000-0000-4000-8000-000000000000"); }, "无法更新分享包"},
        {[&] { shell->resetSharePackage(id, 7200); }, "无法重置分享"},
        {[&] { shell->deleteSharePackage("00000000-0000-4000-8000-000000000000"); }, "无法删除分享包"},
    };
    for (const auto& c : cases) {
        shell->activePresentation = std::nullopt;
        c.run();
        settle();
        ASSERT_TRUE(shell->activePresentation()) << c.title;
        EXPECT_EQ(shell->activePresentation()->title, zh(c.title));
        EXPECT_EQ(shell->sharePackages(), before) << c.title;
    }
}

TEST_F(ShareFacet, ResetGivesANewTokenAndDeletionRemovesThePictures) {
    auto created = create("Reset", {"inbox/a.png"}, "Ab3dE9");
    const auto id = created.package.id;
    shell->shareServiceAddress = std::string("192.168.77.1");
    const auto oldLink = shell->shareLinkURL(id);
    ASSERT_TRUE(oldLink);
    EXPECT_EQ(*oldLink, "http://192.168.77.1:49821/share/" + listed(id).publicToken);
    shell->resetSharePackage(id, 3600);
    settle();
    EXPECT_NE(shell->shareLinkURL(id), oldLink);
    EXPECT_NE(listed(id).pin, std::optional<std::string>("Ab3dE9"));
    ASSERT_TRUE(fs::exists(versionFolder(id, 1)));
    auto events = shell->shareAccessEvents();
    events[id] = {};
    shell->shareAccessEvents = events;

    shell->deleteSharePackage(id);
    settle();
    EXPECT_TRUE(shell->sharePackages().empty());
    EXPECT_FALSE(fs::exists(store->metadataURL() / "share-thumbnails" / id));
    EXPECT_FALSE(shell->shareAccessEvents().count(id));
    EXPECT_FALSE(shell->shareLinkURL(id));
}

TEST_F(ShareFacet, ReviewsOfChangedFilesAndTheirApproval) {
    auto created = create("Reviews", {"inbox/a.png", "inbox/b.png"});
    const auto id = created.package.id;
    const auto nodeA = listed(id).roots[0];
    const auto thumbnail = versionFolder(id, 1) / (nodeA.id + ".png");
    ASSERT_TRUE(fs::exists(thumbnail));
    QImage bigger(80, 80, QImage::Format_RGB32);
    bigger.fill(Qt::green);
    bigger.save(QString::fromStdString((store->filesURL() / "inbox/a.png").string()), "PNG");
    store->reconcileWithFileSystem();  // as the folder watcher does

    shell->refreshShareReviews();
    settle();
    ASSERT_TRUE(shell->shareFileReviews().count(id));
    ASSERT_EQ(shell->shareFileReviews().at(id).size(), 1u);
    EXPECT_EQ(shell->shareFileReviews().at(id)[0].nodeID, nodeA.id);

    const auto version = listed(id).manifestVersion;
    shell->approveShareReviews(id, nodeA.id, true);
    settleUntilPruneWaits();
    const auto& approved = listed(id);
    EXPECT_GT(approved.manifestVersion, version);
    EXPECT_EQ(approved.roots[0].autoShareUpdates, std::optional<bool>(true));
    EXPECT_TRUE(shell->shareFileReviews().at(id).empty());
    // The approved file's picture is written again in the new version.
    const auto rewritten = versionFolder(id, approved.manifestVersion) / (nodeA.id + ".png");
    ASSERT_TRUE(fs::exists(rewritten));
    QImage picture(QString::fromStdString(rewritten.string()));
    ASSERT_FALSE(picture.isNull());
    const QColor middle = picture.pixelColor(picture.width() / 2, picture.height() / 2);
    EXPECT_GT(middle.green(), 200);
    EXPECT_LT(middle.red(), 60);
    clock.advance(1s);
    settle();
}

TEST_F(ShareFacet, TheRefreshKeepsReviewsOfActivePackagesOnly) {
    auto live = create("Live", {"inbox/a.png"});
    auto stopped = create("Stopped", {"inbox/b.png"});
    auto reviews = shell->shareFileReviews();
    reviews[stopped.package.id] = {ShareFileReview{"x", "b.png", std::string(shareReasonChanged)}};
    reviews["vanished"] = {ShareFileReview{"y", "c.png", std::string(shareReasonChanged)}};
    shell->shareFileReviews = reviews;
    shell->stopSharePackage(stopped.package.id);
    settle();
    shell->refreshShareReviews();
    settle();
    EXPECT_TRUE(shell->shareFileReviews().count(live.package.id));
    EXPECT_FALSE(shell->shareFileReviews().count(stopped.package.id));
    EXPECT_FALSE(shell->shareFileReviews().count("vanished"));
}

// Two refreshes asked one after the other publish only the second one's list and reviews; a package still
// "sharing" in the vault but past its expiry on the shell's clock loses its reviews; a second check of one
// package while the first runs starts nothing.
TEST_F(ShareFacet, TwoRefreshesPublishOnceAndAPackagePastItsExpiryLosesItsReviews) {
    auto live = create("Live", {"inbox/a.png"});
    auto ending = create("Ending", {"inbox/b.png"});
    const auto soon = std::chrono::duration_cast<std::chrono::milliseconds>((clock.now() + 30min).time_since_epoch()).count();
    store->database().write([&](sqlite::Connection& c) {
        c.execute("UPDATE share_packages SET expires_at = ? WHERE id = ?", soon, ending.package.id);
    });
    shell->refreshShareReviews();
    settle();
    ASSERT_TRUE(shell->shareFileReviews().count(live.package.id));
    ASSERT_TRUE(shell->shareFileReviews().count(ending.package.id));

    clock.advance(45min);
    int listPublications = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString& name) {
        if (name == QLatin1String("sharePackages")) ++listPublications;
    });
    shell->refreshShareReviews();
    shell->refreshShareReviews();
    settle();
    EXPECT_EQ(listPublications, 2);  // the list, then the live package's reviews
    EXPECT_TRUE(shell->shareFileReviews().count(live.package.id));
    EXPECT_FALSE(shell->shareFileReviews().count(ending.package.id));
    EXPECT_EQ(listed(ending.package.id).state, "sharing");

    shell->checkShareFiles(live.package.id);
    shell->checkShareFiles(live.package.id);
    EXPECT_EQ(shell->shareJobsRunning, 1);
    settle();
    EXPECT_TRUE(shell->shareReviewsLoading.empty());
}

// Without a vault every sharing entry returns at once: no job, no alert, no publication.
TEST_F(ShareFacet, WithoutAVaultEverySharingEntryDoesNothing) {
    auto live = create("Live", {"inbox/a.png"});
    const std::string id = live.package.id;
    const std::string nodeID = live.package.roots.front().id;
    shell->store = nullptr;
    int publications = 0;
    QObject listener;
    QObject::connect(shell.get(), &AppShellState::published, &listener, [&](const QString&) { ++publications; });
    const std::vector<std::pair<const char*, std::function<void()>>> entries{
        {"refresh", [&] { shell->refreshShareReviews(); }},
        {"check", [&] { shell->checkShareFiles(id); }},
        {"add roots", [&] { shell->addShareRoots(id, {"inbox/b.png"}); }},
        {"remove root", [&] { shell->removeShareRoot(id, "inbox/a.png"); }},
        {"approve", [&] { shell->approveShareReviews(id, nodeID, true); }},
        {"rename", [&] { shell->renameSharePackage(id, "Other"); }},
        {"code", [&] { shell->setSharePassword(id, true); }},
        {"stop", [&] { shell->stopSharePackage(id); }},
        {"resume", [&] { shell->resumeSharePackage(id); }},
        {"move", [&] { shell->moveShareNode(id, std::nullopt, nodeID, nodeID, true); }},
        {"access events", [&] { shell->loadShareAccessEvents(id); }},
        {"reset", [&] { shell->resetSharePackage(id, 600); }},
        {"delete", [&] { shell->deleteSharePackage(id); }},
        {"thumbnails", [&] { shell->refreshShareThumbnails(id); }},
    };
    for (const auto& [what, entry] : entries) {
        SCOPED_TRACE(what);
        entry();
        EXPECT_EQ(shell->shareJobsRunning, 0);
        EXPECT_FALSE(shell->shareOperationInProgress());
        EXPECT_EQ(publications, 0);
    }
    shell->store = store;
    EXPECT_EQ(store->fetchSharePackage(id)->name, "Live");
    EXPECT_EQ(store->fetchSharePackage(id)->state, "sharing");
}

TEST_F(ShareFacet, SharingMenuHelpers) {
    // The local-network item hands over the paths exactly as given.
    const std::vector<std::string> paths = {"inbox/b.png", "inbox/a.png", "inbox/a.png"};
    shell->presentLocalShareCreation(paths);
    EXPECT_EQ(shell->pendingSharePaths(), paths);
    EXPECT_TRUE(shell->isShareCreationPresented());
    // No AirDrop service on this platform: the send ends in the alert.
    shell->sendAirDrop(paths);
    ASSERT_TRUE(shell->activePresentation());
    EXPECT_EQ(shell->activePresentation()->title, zh("share.airdrop.errorTitle"));
    EXPECT_EQ(shell->activePresentation()->message, zh("share.airdrop.unavailable"));
}

// The shell as the app builds it, folder watcher running: saving a shared note is enough for the note to
// wait for review; nobody asks for a refresh (the watcher's file-system refresh reloads the reviews).
TEST(ShareFacetComposition, SavingASharedNoteListsItForReviewWithoutAnAskedRefresh) {
    test::TempDir root;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    environment.set("TESSARIL_TEST_HOST", "1");
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    auto store = std::make_shared<VaultStore>(root / "vault");
    auto shell = std::make_unique<AppShellState>(store);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->maintenanceFinished; }, 60000));
    VaultItem note = store->saveNoteText(store->createNote("inbox").id, "# Plan\n\nfirst draft\n", false);
    shell->items = store->fetchAllItems();

    bool done = false;
    std::optional<ShareCreationResult> created;
    shell->createSharePackage("Plan", 3600, std::nullopt, {note.managedPath}, {}, [&](auto result, auto) {
        created = result;
        done = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done && shell->shareJobsRunning == 0; }, 60000));
    ASSERT_TRUE(created);
    const auto id = created->package.id;
    const auto reviewsOf = [&] {
        const auto all = shell->shareFileReviews();
        const auto found = all.find(id);
        return found == all.end() ? std::vector<ShareFileReview>{} : found->second;
    };
    EXPECT_TRUE(reviewsOf().empty());

    shell->openItem(note);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == note.id &&
                                             !shell->isOpeningDetailItem(); }, 60000));
    shell->noteText = std::string("# Plan\n\nsecond draft, longer\n");
    shell->noteTextDidChange();
    shell->saveActiveNote();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->noteIsSaving() && !shell->noteHasUnsavedChanges(); }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reviewsOf().empty(); }, 30000));
    const auto reviews = reviewsOf();
    ASSERT_EQ(reviews.size(), 1u);
    EXPECT_EQ(reviews[0].nodeID, created->package.roots.at(0).id);
    EXPECT_EQ(reviews[0].reason, shareReasonChanged);
    QTest::qWaitFor([&] { return shell->shareJobsRunning == 0; }, 60000);
    shell->teardown();
}


// Records which item each picture is exported from and leaves a file at the destination, as an export does.
class RecordingExports final : public thumbnails::ThumbnailService {
public:
    using ThumbnailService::ThumbnailService;
    bool exportThumbnail(const VaultItem& item, const fs::path&, const fs::path& destination, std::stop_token) override {
        exports.push_back(destination.filename().string() + "<-" + item.id);
        fs::create_directories(destination.parent_path());
        std::ofstream(destination) << "png";
        return true;
    }
    std::vector<std::string> exports;
};

// Which nodes get a picture, from which item: the path map leaves notes out and keeps the last item read for a
// path; a node that names its source item is looked up by it alone; a package whose id is no UUID, or whose
// manifest version is 0, has no picture location; a full run prunes the other versions, even when it exported
// nothing; an incremental one skips pictures that exist unless forced.
TEST_F(ShareFacet, ThumbnailExportPicksItsItemsAndPrunesOnlyInAFullRun) {
    {
        sqlite::Connection db(store->databaseURL(), sqlite::Connection::OpenMode::readWrite);
        db.executeScript(
            "UPDATE items SET item_kind = 'note' WHERE managed_path = 'inbox/docs/readme.txt';"
            // A second row on a.png's path, read after it (older), no longer present on disk.
            "CREATE TEMP TABLE twin AS SELECT * FROM items WHERE managed_path = 'inbox/a.png';"
            "UPDATE twin SET id = 'twin-of-a', availability_state = 'missing', file_modified_at = 0, imported_at = 0;"
            "INSERT INTO items SELECT * FROM twin;");
    }
    std::map<std::string, std::string> idAt;
    for (const auto& item : store->fetchAllItems()) idAt[item.managedPath] = item.id;
    ASSERT_EQ(store->fetchAllItems().back().id, "twin-of-a");
    const std::string note = idAt.at("inbox/docs/readme.txt");

    const auto file = [](const char* id, const char* path, std::optional<std::string> source = std::nullopt) {
        SharePackageNode node;
        node.id = id;
        node.name = fs::path(path).filename().string();
        node.managedPath = path;
        node.sourceItemID = std::move(source);
        return node;
    };
    const char* bID = "00000000-0000-4000-8000-0000000000b1";
    const char* twinNode = "00000000-0000-4000-8000-0000000000A2";  // written in lower case
    SharePackageNode folder;
    folder.id = "00000000-0000-4000-8000-0000000000f0";
    folder.name = "docs";
    folder.managedPath = "inbox/docs";
    folder.isDirectory = true;
    folder.children = {file("00000000-0000-4000-8000-0000000000c3", "inbox/docs/readme.txt"),
                       file("00000000-0000-4000-8000-0000000000c4", "inbox/elsewhere.txt", note)};
    const std::vector<SharePackageNode> roots = {
        file(bID, "inbox/b.png"),
        folder,
        file("00000000-0000-4000-8000-0000000000d5", "inbox/b.png", std::string("no-such-item")),
        file(twinNode, "inbox/a.png"),
        file("00000000-0000-4000-8000-0000000000d6", "inbox/missing.png"),
    };
    const std::string packageID = "00000000-0000-4000-8000-00000000e001";
    const auto package = [&](std::string id, std::int64_t version, std::vector<SharePackageNode> nodes) {
        SharePackageSummary summary;
        summary.id = std::move(id);
        summary.manifestVersion = version;
        summary.roots = std::move(nodes);
        return summary;
    };
    auto service = std::make_shared<RecordingExports>(store);
    struct Case {
        const char* what;
        SharePackageSummary package;
        bool incremental;
        std::set<std::string> forced;
        std::vector<std::string> exports;
        bool stalePruned;
    };
    const std::vector<Case> cases = {
        {"full run",
         package(packageID, 3, roots),
         false,
         {},
         {std::string(bID) + ".png<-" + idAt.at("inbox/b.png"), "00000000-0000-4000-8000-0000000000c4.png<-" + note,
          "00000000-0000-4000-8000-0000000000a2.png<-twin-of-a"},
         true},
        {"incremental, the pictures there, one forced",
         package(packageID, 3, roots),
         true,
         {twinNode},
         {"00000000-0000-4000-8000-0000000000a2.png<-twin-of-a"},
         false},
        {"a full run whose nodes find no item", package(packageID, 3, {roots.back()}), false, {}, {}, true},
        {"a package id that is no UUID", package("package-1", 3, roots), false, {}, {}, false},
        // No picture has a place, but the full run still prunes every version other than its own.
        {"manifest version 0", package(packageID, 0, roots), false, {}, {}, true},
    };
    const fs::path stale = versionFolder(packageID, 2) / (std::string(bID) + ".png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service->exports.clear();
        fs::create_directories(stale.parent_path());
        std::ofstream(stale) << "old";
        AppShellState::exportShareThumbnails(*store, service.get(), c.package, c.incremental, c.forced, {});
        EXPECT_EQ(service->exports, c.exports);
        EXPECT_EQ(!fs::exists(stale), c.stalePruned);
    }
}

}  // namespace
}  // namespace tessaril
