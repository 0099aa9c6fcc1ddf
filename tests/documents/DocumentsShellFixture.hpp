#pragma once

// The documents tests' fixture: a vault in a sandboxed home, a shell on it without services, on a fake clock,
// with memory pressure raised by hand, and helpers to import a file and wait for an open to finish.

#include <gtest/gtest.h>

#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/shell/AppShellState.hpp"
#include "platform/MemoryPressureSource.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {

inline constexpr int kDocumentsShellWait = 60'000;

class DocumentsShellFixture : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
    }

    // A shell on the test vault, without services, on the fake clock, with memory pressure raised by hand.
    std::unique_ptr<AppShellState> makeShell() {
        auto shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->documentClock = &clock;
        shell->makeMemoryPressureSource = [this]() -> std::unique_ptr<platform::MemoryPressureSource> {
            auto source = std::make_unique<platform::ManualMemoryPressureSource>();
            pressure = source.get();
            return source;
        };
        return shell;
    }

    VaultItem importFile(const std::string& name, const std::string& content, const std::string& folder = "inbox") {
        const auto source = root / "sources" / name;
        std::filesystem::create_directories(source.parent_path());
        { std::ofstream(source, std::ios::binary) << content; }
        const auto result = store->importFiles({source}, folder, false);
        EXPECT_EQ(result.importedPaths.size(), 1u) << name;
        for (const auto& item : store->fetchAllItems())
            if (!result.importedPaths.empty() && item.managedPath == result.importedPaths.front()) return item;
        ADD_FAILURE() << "not imported: " << name;
        return {};
    }

    static void publishItems(AppShellState& shell, VaultStore& vault) { shell.items = vault.fetchAllItems(); }

    static bool opened(AppShellState& shell, const std::string& itemID) {
        return QTest::qWaitFor(
            [&] {
                const auto& shown = shell.activeNote() ? shell.activeNote() : shell.activeItem();
                return shown && shown->id == itemID && !shell.isOpeningDetailItem() && !shell.isClosingDocumentTab() &&
                       !shell.isRestoringNavigation;
            },
            kDocumentsShellWait);
    }

    TempDir root{"documents-facet"};
    ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    platform::FakeClock clock;
    platform::ManualMemoryPressureSource* pressure = nullptr;
};

}  // namespace tessaril::test
