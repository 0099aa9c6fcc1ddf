/*
 * Sets up the page model, the shell under it and a store on disk before each test, and tears them
 * down in the reverse direction. Files go from disk through the store into the shell's listing, so
 * a test that writes files itself must publish them again. The shell does its library work in the
 * background, so `idle` has to return before stored results are read. Timed effects of the model
 * move only with `pass`, which leaves the shell's clock alone.
 */
#pragma once

// The shared ground of the Links page tests: a real vault in temporary XDG folders, the real shell with a
// fake clock for its library steps, and the page model on a fake clock of its own.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/graph/LinksPageModel.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui::links::DrawerMenuEntry;
using ui::links::LinksPageModel;
using ui::links::MoveDirection;

inline std::string text(const char* key) {
    return L10n::localizedString(key, L10n::currentLanguageCode());
}
inline std::string templated(const char* key, const std::vector<std::string>& arguments) {
    return L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments),
                                  arguments);
}

class LinksFixture : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        // The language is fixed before the shell is built, and the Chinese literals the tests
        // compare with rely on it.
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->libraryClock = &shellClock;
        shell->postKindedLightNotification = [this](LightNotificationKind, const std::string& message,
                                                    std::optional<double>) { toasts.push_back(message); };
        makeModel();
    }
    // Runs from SetUp, when the object is fully constructed, so an override takes effect. A
    // fixture that overrides it with nothing has a null model and must not call `pass`.
    virtual void makeModel() {
        model = std::make_unique<LinksPageModel>(*shell, clock);
        model->stagingParent = root / "tmp";
        fs::create_directories(model->stagingParent);
    }
    // Pending library work finishes first. The model holds a reference to the shell, and views are
    // built on it, so both go before the shell does.
    void TearDown() override {
        idle();
        model.reset();
        dropView();
        shell.reset();
        store.reset();
    }

    virtual void dropView() {}
    // Files under inbox/, then the listing published as the shell's reload does.
    std::vector<std::string> make(const std::vector<std::string>& names) {
        for (const auto& name : names) {
            fs::create_directories(store->filesURL() / "inbox");
            test::writeFile(store->filesURL() / "inbox" / name, "x" + name);
        }
        store->reconcileWithFileSystem();
        shell->items = store->fetchAllItems();
        std::vector<std::string> ids;
        for (const auto& name : names) ids.push_back(id(name));
        return ids;
    }
    std::string id(const std::string& name) {
        for (const auto& item : shell->items.get())
            if (item.name == name) return item.id;
        ADD_FAILURE() << "no item " << name;
        return {};
    }
    // The callback sets the flag while qWaitFor runs the event loop. Without a shell there is
    // nothing to wait for, and a timeout gives false.
    bool idle() {
        if (!shell) return true;
        bool done = false;
        shell->whenLibraryIdle([&] { done = true; });
        return QTest::qWaitFor([&] { return done; }, 60'000);
    }
    // Lets the model's timers run for `duration` on the fake clock.
    void pass(std::chrono::milliseconds duration) {
        // Time moves first, then the tick runs what has become due, then the events this posted
        // are delivered.
        clock.advance(duration);
        model->actions().tick();
        QCoreApplication::processEvents();
    }
    void link(const std::string& a, const std::string& b) { store->addManualLinks(a, {b}); }
    static ItemLink semantic(const std::string& id, const std::string& a, const std::string& b,
                             std::optional<double> score) {
        return ItemLink{id, a, b, 0, ItemLink::Kind::semantic, score};
    }
    void reloadOrganization() {
        shell->reloadOrganizationData(false);
        ASSERT_TRUE(idle());
    }
    // Searches depth first through submenus. The pointer refers into `menu`, so that vector must
    // outlive it.
    static const DrawerMenuEntry* find(const std::vector<DrawerMenuEntry>& menu, const std::string& id) {
        for (const auto& entry : menu) {
            if (entry.id == id) return &entry;
            if (const auto* inner = find(entry.entries, id)) return inner;
        }
        return nullptr;
    }

    // Declared first and so destroyed last, after everything that works inside the folder.
    test::TempDir root{"links-model"};
    test::ScopedEnvironment environment;
    platform::FakeClock clock;
    platform::FakeClock shellClock;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    std::unique_ptr<LinksPageModel> model;
    std::vector<std::string> toasts;
};

}  // namespace tessaril
