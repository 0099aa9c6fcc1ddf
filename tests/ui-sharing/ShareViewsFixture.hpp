#pragma once

// The share views' fixture: a real vault with three pictures and a note, the real shell facet with a fake
// clock for the countdowns, run in a language and a theme; grab() PNGs go to test-artifacts/ui-sharing/.

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/Clock.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/sharing/ShareContentTabBar.hpp"
#include "ui/sharing/ShareViews.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::ui::share_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string sourceDir() {
    const char* value = std::getenv("TESSARIL_SOURCE_DIR");
    return value ? value : ".";
}

class ShareViews : public ::testing::TestWithParam<std::tuple<std::string, ThemeAppearance>> {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        const auto& [language, appearance] = GetParam();
        platform::SettingsStore::standard()->set("appLanguage", language);
        setCurrentAppearance(appearance);
        store = std::make_shared<VaultStore>(root / "vault");
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->shareClock = &clock;
        shell->configureThumbnailService(store);
        fs::create_directories(store->filesURL() / "inbox" / "Projects");
        for (const auto& [name, colour] : std::vector<std::pair<std::string, QColor>>{
                 {"inbox/beach.png", QColor(60, 140, 220)}, {"inbox/Projects/plan.png", QColor(230, 120, 40)},
                 {"inbox/sunset.png", QColor(200, 60, 90)}}) {
            QImage picture(96, 64, QImage::Format_RGB32);
            picture.fill(colour);
            picture.save(QString::fromStdString((store->filesURL() / name).string()), "PNG");
        }
        std::ofstream(store->filesURL() / "inbox" / "Projects" / "notes.md") << "# Plan\n\n![plan](plan.png)\n";
        store->reconcileWithFileSystem();
        shell->shareServiceAddress = std::string("192.168.77.1");
    }
    void TearDown() override {
        settle();
        shell.reset();
        setCurrentAppearance(ThemeAppearance::light);
    }
    // Waits until every job of the facet has ended; a delayed thumbnail prune waiting on the fake clock is let
    // go by moving the clock one second.
    void settle() {
        for (int round = 0; round < 20; ++round) {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return shell->shareJobsRunning == 0 || (clock.sleepers() > 0 && shell->shareJobsRunning == clock.sleepers()); },
                60000));
            if (shell->shareJobsRunning == 0) return;
            // Let the sleepers go, and wait until they have left their sleep before looking again.
            const int sleeping = clock.sleepers();
            clock.advance(1s);
            ASSERT_TRUE(QTest::qWaitFor([&] { return clock.sleepers() < sleeping; }, 60000));
        }
        FAIL() << "the facet's jobs did not end";
    }
    std::string suffix() const {
        const auto& [language, appearance] = GetParam();
        return std::string(language.rfind("zh", 0) == 0 ? "zh" : "en") + (appearance == ThemeAppearance::dark ? "-dark" : "-light");
    }
    // The page at the drawer's size with the drawer of `id` open and settled; false when it never came to rest.
    bool showDrawer(SharePackagesPage& page, const std::string& id) {
        page.resize(1100, 720);
        page.show();
        page.openDrawer(id);
        if (!QTest::qWaitFor([&] { return !page.isAnimating(); }, 10000)) return false;
        settle();
        return !::testing::Test::HasFatalFailure();
    }
    void save(QWidget* widget, const std::string& name) {
        // The page is drawn at rest: a slide or fade under way ends first.
        if (auto* page = qobject_cast<SharePackagesPage*>(widget))
            EXPECT_TRUE(QTest::qWaitFor([&] { return !page->isAnimating(); }, 10000));
        for (auto* tabs : widget->findChildren<ShareContentTabBar*>())
            EXPECT_TRUE(QTest::qWaitFor([&] { return !tabs->isSliding(); }, 10000));
        // Rows made by the last step are placed by their layouts before the picture is taken.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const fs::path folder = fs::path(sourceDir()) / "test-artifacts" / "ui-sharing";
        fs::create_directories(folder);
        widget->grab().save(QString::fromStdString((folder / (name + "-" + suffix() + ".png")).string()));
    }
    SharePackageSummary create(const std::string& name, const std::vector<std::string>& paths,
                               std::optional<std::string> code = std::nullopt, std::int64_t lifetime = 3600) {
        std::optional<ShareCreationResult> created;
        bool done = false;
        shell->createSharePackage(name, lifetime, code, paths, {}, [&](auto result, auto) {
            created = result;
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 60000));
        settle();
        EXPECT_TRUE(created);
        return created ? created->package : SharePackageSummary{};
    }
    template <typename T = QWidget>
    static T* find(QWidget* root, const QString& name) {
        return root->findChild<T*>(name);
    }

    test::TempDir root;
    test::ScopedEnvironment environment;
    platform::FakeClock clock{std::chrono::system_clock::now()};
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
};

}  // namespace tessaril::ui::share_test
