// The guide links of the AI-assistant pane over a real vault: the first click imports the shipped relay
// guide, closes the settings and opens it; a second click opens the same item; a missing shipped file
// shows the window's alert and keeps the settings open; without a vault a click starts nothing.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QTest>

#include <algorithm>

#include "app/assistant/AppShellAssistantTools.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/settings/AIAssistantSettingsPane.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

using test::UiHarness;

struct GuideFixture {
    explicit GuideFixture(UiHarness& harness) : tools(harness.shell()) {
        assistant::AIBridgeSettings settings;
        settings.sharedDirectory = harness.root() / "shared/AI";
        settings.toolServerExecutable = "/bin/sh";
        settings.startsEndpoints = false;
        settings.languageCode = [] { return std::string("en"); };
        settings.postToMain = [](std::function<void()> work) {
            QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
        };
        connections = std::make_unique<assistant::AIAssistantConnections>(std::move(settings));
        ui::registerAssistantSettings(*connections, [this](BundledUserGuide guide, std::function<void(bool)> done) {
            tools.openBundledGuide(guide, std::move(done));
        });
        VaultStore::installNoteParser();
        store = std::make_shared<VaultStore>(harness.root() / "vault");
        harness.shell().store = store;
    }
    ~GuideFixture() {
        ui::registerAssistantSettings(*connections, {});
        VaultStore::setParsedNoteBuilder({});
        VaultStore::setNoteImageLinkSnapshotter({});
    }
    std::size_t guideItems() {
        std::size_t count = 0;
        for (const auto& item : store->fetchAllItems()) count += item.name == "AI-Relay-Guide.md" ? 1 : 0;
        return count;
    }
    AppShellAssistantTools tools;
    std::unique_ptr<assistant::AIAssistantConnections> connections;
    std::shared_ptr<VaultStore> store;
};

TEST(AssistantGuideLink, ImportsOnceOpensAndClosesTheSettings) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    GuideFixture fixture(harness);
    auto& shell = harness.shell();
    // The shell publishes that a guide is being opened, and then that it no longer is.
    std::vector<bool> openingPublished;
    QObject::connect(&shell, &AppShellState::published, &shell, [&](const QString& name) {
        if (name == "isOpeningBundledGuide") openingPublished.push_back(shell.isOpeningBundledGuide());
    });
    std::string openRequest;
    for (int round = 0; round < 2; ++round) {
        openingPublished.clear();
        shell.presentSettings(TessarilSettingsSection::aiAssistants);
        UiHarness::settle();
        openRequest = shell.detailOpenRequestID;
        UiHarness::click(UiHarness::find("settings.ai.relay.guidePDF"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.isSettingsPresented(); }, 30'000)) << "round " << round;
        EXPECT_EQ(fixture.guideItems(), 1u) << "round " << round;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            const auto& note = shell.activeNote();
            const auto& item = shell.activeItem();
            return (note && note->name == "AI-Relay-Guide.md") || (item && item->name == "AI-Relay-Guide.md");
        }, 30'000)) << "round " << round;
        EXPECT_FALSE(fixture.tools.isOpeningBundledGuide());
        EXPECT_EQ(openingPublished, (std::vector<bool>{true, false})) << "round " << round;
        // The second time the guide is already on screen: the settings close and nothing is opened again.
        if (round == 1) EXPECT_EQ(shell.detailOpenRequestID, openRequest);
        else EXPECT_NE(shell.detailOpenRequestID, openRequest);
        // The item list holds the imported guide.
        const auto& items = shell.items();
        EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](const VaultItem& item) { return item.name == "AI-Relay-Guide.md"; }))
            << "round " << round;
    }
}

// The links follow the shell's flag, so a pane made while a guide is still opening shows them busy too.
TEST(AssistantGuideLink, APaneMadeWhileAGuideOpensShowsItsLinksBusy) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    GuideFixture fixture(harness);
    auto& shell = harness.shell();
    shell.isOpeningBundledGuide = true;  // as the shell holds it until the guide is open
    shell.presentSettings(TessarilSettingsSection::aiAssistants);
    UiHarness::settle();
    for (const char* link : {"settings.ai.relay.guidePDF", "settings.ai.documents.guidePDF"}) {
        ASSERT_TRUE(UiHarness::find(link)) << link;
        EXPECT_FALSE(UiHarness::find(link)->isEnabled()) << link;
    }
    shell.isOpeningBundledGuide = false;
    UiHarness::settle();
    for (const char* link : {"settings.ai.relay.guidePDF", "settings.ai.documents.guidePDF"})
        EXPECT_TRUE(UiHarness::find(link)->isEnabled()) << link;
}

TEST(AssistantGuideLink, MissingShippedGuideShowsTheError) {
    UiHarness harness(UiHarness::Options{false, "zh-Hans-CN", ui::ThemeAppearance::dark});
    test::ScopedEnvironment environment;
    environment.set("TESSARIL_RESOURCES_DIR", (harness.root() / "empty-resources").string());
    GuideFixture fixture(harness);
    auto& shell = harness.shell();
    shell.presentSettings(TessarilSettingsSection::aiAssistants);
    UiHarness::settle();
    UiHarness::click(UiHarness::find("settings.ai.documents.guidePDF"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.activePresentation().has_value(); }, 30'000));
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("settings.ai.documents.guidePDF")->isEnabled(); }, 30'000));
    EXPECT_TRUE(shell.isSettingsPresented());
    // The window's alert says why; the pane does not repeat it in a line of its own.
    const QString title = QString::fromStdString(L10n::localizedString("guide.openError", "zh-Hans"));
    for (auto* label : UiHarness::find("settings.ai.documents.guidePDF")->window()->findChildren<QLabel*>())
        EXPECT_FALSE(label->isVisible() && label->text() == title) << label->objectName().toStdString();
    EXPECT_EQ(shell.activePresentation()->title, L10n::localizedString("guide.openError", "zh-Hans"));
    EXPECT_EQ(shell.activePresentation()->message, L10n::localizedString("guide.error.unavailable", "zh-Hans"));
    EXPECT_NE(shell.activePresentation()->message, "guide.error.unavailable");
    harness.grab("assistant", "assistant-guide-error-zh-dark");
}

TEST(AssistantGuideLink, WithoutAVaultTheLinkStartsNothingAndStaysUsable) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    GuideFixture fixture(harness);
    auto& shell = harness.shell();
    shell.store = nullptr;
    shell.presentSettings(TessarilSettingsSection::aiAssistants);
    UiHarness::settle();
    const std::string openRequest = shell.detailOpenRequestID;
    for (int click = 0; click < 2; ++click) {
        UiHarness::click(UiHarness::find("settings.ai.relay.guidePDF"));
        UiHarness::settle();
        EXPECT_TRUE(UiHarness::find("settings.ai.relay.guidePDF")->isEnabled()) << "click " << click;
        EXPECT_TRUE(UiHarness::find("settings.ai.documents.guidePDF")->isEnabled()) << "click " << click;
    }
    EXPECT_FALSE(fixture.tools.isOpeningBundledGuide());
    EXPECT_TRUE(shell.isSettingsPresented());
    EXPECT_FALSE(shell.activePresentation().has_value());
    EXPECT_EQ(shell.detailOpenRequestID, openRequest);
    EXPECT_EQ(fixture.guideItems(), 0u);
}

}  // namespace
}  // namespace tessaril
