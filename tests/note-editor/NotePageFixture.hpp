#pragma once

// The set-up the note page tests share: temporary XDG folders, the test host flag, the interface language,
// a real vault and a shell over it on a fake clock; the appearance both the interface and the note's text
// follow; and the widget the page is shown in.

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <memory>
#include <string>

#include "app/shell/AppShellState.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/Theme.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::ui::editor {

class NotePageFixture : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        setLanguage("zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->documentClock = &clock;
    }
    void TearDown() override {
        host.reset();
        shell.reset();
        setLooks(ThemeAppearance::light);
    }

    // The interface and the note's text in one appearance, as the app switches them.
    static void setLooks(ThemeAppearance appearance) {
        setCurrentAppearance(appearance);
        markdown::MarkdownTheme::setDarkAppearance(appearance == ThemeAppearance::dark);
    }
    static void setLanguage(const std::string& language) {
        platform::SettingsStore::standard()->set("appLanguage", language);
    }
    static void settle() {
        for (int i = 0; i < 5; ++i) {
            QApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    test::TempDir root{"note-page"};
    test::ScopedEnvironment environment;
    platform::FakeClock clock;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    std::unique_ptr<QWidget> host;
};

}  // namespace tessaril::ui::editor
