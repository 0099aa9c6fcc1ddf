// The AI-assistant settings pane and its manual configuration modal, offscreen over real connections in
// a temporary shared folder: the status of each row, the switch writing access.json and asking for the
// configuration, the copy buttons, a missing tool server; pictures in both looks and languages.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include "app/shell/AppShellState.hpp"
#include "assistant/wire/AIConnectionFiles.hpp"
#include "localization/L10n.hpp"
#include "tests/support/UiHarness.hpp"
#include "tests/ui-assistant/AssistantSettingsConnections.hpp"
#include "ui/assistant/AssistantHelpLink.hpp"
#include "ui/assistant/AssistantHelpSheets.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/settings/AIAssistantSettingsPane.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril {
namespace {

using assistant::AIClient;
using assistant::AIProfile;
using test::UiHarness;

std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

QString labelText(const QString& name) {
    auto* label = UiHarness::find<QLabel>(name);
    return label ? label->text() : QStringLiteral("<missing %1>").arg(name);
}

TEST(AssistantSettingsPane, SwitchGrantsAccessAndShowsTheTextsToCopy) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    // Any executable file stands in for the tool server beside the app.
    test::AssistantSettingsConnections connections(harness.root(), "/bin/sh");
    auto& shell = harness.shell();
    shell.presentSettings(TessarilSettingsSection::aiAssistants);
    UiHarness::settle();
    ASSERT_NE(UiHarness::find("settings.pane.aiAssistants"), nullptr);
    EXPECT_EQ(labelText("settings.ai.relay.chatgpt.status").toStdString(), text("ai.notConnected"));
    EXPECT_FALSE(UiHarness::find("settings.ai.relay.chatgpt.reconnect")->isVisible());
    harness.grab("assistant", "assistant-settings-en-light");
    harness.setAppearance(ui::ThemeAppearance::dark);
    harness.grab("assistant", "assistant-settings-en-dark");
    harness.setAppearance(ui::ThemeAppearance::light);

    // Switching ChatGPT's relay access on writes access.json and asks for the manual configuration.
    UiHarness::click(UiHarness::find("settings.ai.relay.chatgpt.enabled"));
    UiHarness::settle();
    auto& connection = connections.connections->assistantConnection(AIClient::chatgpt, AIProfile::relay);
    const auto access = assistant::readAccess(*connection.directory());
    ASSERT_TRUE(access);
    EXPECT_TRUE(access->enabled);
    EXPECT_EQ(access->token.size(), 72u);
    EXPECT_EQ(labelText("settings.ai.relay.chatgpt.status").toStdString(), text("ai.setup.manual.awaiting"));
    EXPECT_TRUE(UiHarness::find("settings.ai.relay.chatgpt.reconnect")->isVisible());
    EXPECT_EQ(shell.assistantConfigurationClient(), AIClient::chatgpt);
    EXPECT_EQ(shell.assistantConfigurationProfile(), AIProfile::relay);
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("settings.ai.manual") != nullptr; }, 10'000));
    EXPECT_EQ(labelText("settings.ai.value.ai.arguments"), "--client=chatgpt-relay");
    EXPECT_EQ(labelText("settings.ai.value.ai.command"), "/bin/sh");
    EXPECT_NE(UiHarness::find("settings.ai.value.ai.configTOML"), nullptr);
    harness.grab("assistant", "assistant-manual-en-light");

    // Copy the command, then the argument: the clipboard holds the argument and only its row reads "Copied".
    UiHarness::click(UiHarness::find("settings.ai.argumentCopy.ai.command"));
    UiHarness::settle();
    EXPECT_EQ(QApplication::clipboard()->text(), "/bin/sh");
    UiHarness::click(UiHarness::find("settings.ai.argumentCopy.ai.arguments"));
    UiHarness::settle();
    EXPECT_EQ(QApplication::clipboard()->text(), "--client=chatgpt-relay");
    EXPECT_EQ(UiHarness::find<QAbstractButton>("settings.ai.argumentCopy.ai.arguments")->text().toStdString(),
              text("ai.copied"));
    EXPECT_EQ(UiHarness::find<QAbstractButton>("settings.ai.argumentCopy.ai.command")->text().toStdString(),
              text("ai.copy"));
    UiHarness::click(UiHarness::find("settings.ai.manual.done"));
    UiHarness::settle();
    EXPECT_FALSE(shell.assistantConfigurationClient().has_value());

    // A receipt from the tool server confirms the connection on the next refresh.
    assistant::AIReceipt receipt{access->token, "chatgpt", 800'000'000.0};
    test::writeFile(*connection.directory() / "receipt.json", assistant::encode(receipt));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return labelText("settings.ai.relay.chatgpt.status").toStdString() == text("ai.confirmedStatus"); }, 10'000));
    EXPECT_FALSE(UiHarness::find("settings.ai.relay.chatgpt.message")->isVisible());

    // Doubao's modal has no configuration text.
    UiHarness::click(UiHarness::find("settings.ai.documents.doubao.enabled"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.isDoubaoConfigurationPresented(); }, 10'000));
    UiHarness::settle();
    EXPECT_EQ(labelText("settings.ai.value.ai.arguments"), "--client=doubao-document");
    EXPECT_EQ(UiHarness::find("settings.ai.value.ai.configJSON"), nullptr);
    EXPECT_EQ(UiHarness::find("settings.ai.value.ai.configTOML"), nullptr);
    harness.setAppearance(ui::ThemeAppearance::dark);
    harness.grab("assistant", "assistant-manual-doubao-en-dark");
}

TEST(AssistantSettingsPane, MissingToolServerShowsTheErrorAndReconnect) {
    UiHarness harness(UiHarness::Options{false, "zh-Hans-CN", ui::ThemeAppearance::light});
    test::AssistantSettingsConnections connections(harness.root(), harness.root() / "no-such-tessaril-mcp");
    auto& shell = harness.shell();
    shell.presentSettings(TessarilSettingsSection::aiAssistants);
    UiHarness::settle();
    harness.grab("assistant", "assistant-settings-zh-light");
    UiHarness::click(UiHarness::find("settings.ai.relay.claudeDesktop.enabled"));
    UiHarness::settle();
    EXPECT_EQ(labelText("settings.ai.relay.claudeDesktop.status").toStdString(), text("ai.connectionError"));
    EXPECT_TRUE(UiHarness::find("settings.ai.relay.claudeDesktop.reconnect")->isVisible());
    auto* message = UiHarness::find<QLabel>("settings.ai.relay.claudeDesktop.message");
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->text().toStdString(), text("ai.error.helperMissing"));
    EXPECT_EQ(message->palette().color(QPalette::WindowText), ui::palette::red());
    harness.setAppearance(ui::ThemeAppearance::dark);
    harness.grab("assistant", "assistant-settings-error-zh-dark");
}

// The sheets that open from the settings stand above them, each closed first by Ctrl+W: the help sheets and
// the manual configuration share one height, the configuration (declared later) on top of a help sheet.
TEST(AssistantSettingsPane, TheSheetsOverTheSettingsStackAboveThemAndCloseFirst) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    test::AssistantSettingsConnections connections(harness.root(), "/bin/sh");
    ui::registerAssistantHelpSheets();
    auto& shell = harness.shell();
    shell.presentSettings(TessarilSettingsSection::aiAssistants);
    shell.isRelayHelpPresented = true;
    shell.assistantConfigurationClient = AIClient::chatgpt;
    UiHarness::settle();
    const auto& host = harness.view().layers();
    const auto stacked = host.stackedLayers();
    ASSERT_EQ(stacked.size(), 3u);
    const char* order[] = {"layer.settings", "layer.relayHelp", "layer.assistantConfiguration"};
    for (std::size_t at = 0; at < stacked.size(); ++at) {
        EXPECT_EQ(stacked[at], host.layer(order[at])) << order[at];
        const auto* row = ui::rootLayerRow(order[at]);
        ASSERT_TRUE(row) << order[at];
        auto* overlay = qobject_cast<ui::StandardModalOverlay*>(stacked[at]);
        ASSERT_TRUE(overlay) << order[at];
        EXPECT_EQ(overlay->options().closePriority, row->z) << order[at];
    }
    EXPECT_GT(ui::rootLayerRow("layer.assistantConfiguration")->z, ui::rootLayerRow("layer.settings")->z);
    // The settings beneath take no clicks and show no tooltips.
    EXPECT_TRUE(host.layer("layer.settings")->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_FALSE(ui::tooltipsAllowed(host.layer("layer.settings")));
    // The manual configuration keeps inside the window and can be moved by its top.
    auto* configuration = qobject_cast<ui::StandardModalOverlay*>(host.layer("layer.assistantConfiguration"));
    EXPECT_TRUE(configuration->options().constrainsToViewport);
    EXPECT_TRUE(configuration->dragStrip());
    harness.resize(QSize(900, 600));
    EXPECT_LE(configuration->panelGeometry().height(), 600);
    EXPECT_TRUE(harness.view().rect().contains(configuration->panelGeometry()));
    harness.grab("assistant", "assistant-manual-over-help-en-light");
    // Ctrl+W closes the configuration first, then the help sheet, then the settings.
    ASSERT_TRUE(shell.closeTopmostModal);
    EXPECT_TRUE(shell.closeTopmostModal());
    UiHarness::settle();
    EXPECT_FALSE(shell.assistantConfigurationClient().has_value());
    EXPECT_TRUE(shell.isRelayHelpPresented());
    EXPECT_TRUE(shell.closeTopmostModal());
    UiHarness::settle();
    EXPECT_FALSE(shell.isRelayHelpPresented());
    EXPECT_TRUE(shell.isSettingsPresented());
    EXPECT_FALSE(host.layer("layer.settings")->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(ui::tooltipsAllowed(host.layer("layer.settings")));
}

// A configuration sheet keeps itself while the shell's client or profile changes under it: the same sheet
// shows the connection of the new values.
TEST(AssistantSettingsPane, AConfigurationSheetFollowsTheProfileAndClientItShows) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    test::AssistantSettingsConnections connections(harness.root(), "/bin/sh");
    auto& shell = harness.shell();
    shell.presentSettings(TessarilSettingsSection::aiAssistants);
    shell.assistantConfigurationProfile = AIProfile::relay;
    shell.isDoubaoConfigurationPresented = true;
    shell.assistantConfigurationClient = AIClient::chatgpt;
    UiHarness::settle();
    const auto& host = harness.view().layers();
    const struct {
        const char* layer;
        std::function<void()> change;
        AIClient client;
        AIProfile profile;
    } rows[] = {
        {"layer.doubaoConfiguration", [&] { shell.assistantConfigurationProfile = AIProfile::documents; }, AIClient::doubao,
         AIProfile::documents},
        {"layer.assistantConfiguration", [&] { shell.assistantConfigurationClient = AIClient::workbuddy; },
         AIClient::workbuddy, AIProfile::documents},
        {"layer.assistantConfiguration", [&] { shell.assistantConfigurationProfile = AIProfile::relay; },
         AIClient::workbuddy, AIProfile::relay},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.layer);
        QPointer<QWidget> layer = host.layer(row.layer);
        ASSERT_TRUE(layer);
        QPointer<ui::AssistantMCPConfigurationPane> pane = layer->findChild<ui::AssistantMCPConfigurationPane*>();
        ASSERT_TRUE(pane);
        row.change();
        UiHarness::settle();
        EXPECT_TRUE(layer);
        EXPECT_EQ(host.layer(row.layer), layer.data());
        ASSERT_TRUE(pane);
        EXPECT_EQ(pane->connection().client(), row.client);
        EXPECT_EQ(pane->connection().profile(), row.profile);
    }
}

// Doubao's, WorkBuddy's and any other client's configuration are layers of their own: set together they stack
// in that order, and each close clears only its own property.
TEST(AssistantSettingsPane, EachClientsConfigurationIsItsOwnLayerWithItsOwnClose) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    test::AssistantSettingsConnections connections(harness.root(), "/bin/sh");
    auto& shell = harness.shell();
    shell.presentSettings(TessarilSettingsSection::aiAssistants);
    shell.isDoubaoConfigurationPresented = true;
    shell.isWorkBuddyConfigurationPresented = true;
    shell.assistantConfigurationClient = AIClient::chatgpt;
    UiHarness::settle();
    const auto& host = harness.view().layers();
    const char* order[] = {"layer.settings", "layer.doubaoConfiguration", "layer.workBuddyConfiguration",
                           "layer.assistantConfiguration"};
    const auto stacked = host.stackedLayers();
    ASSERT_EQ(stacked.size(), 4u);
    for (std::size_t at = 0; at < stacked.size(); ++at) EXPECT_EQ(stacked[at], host.layer(order[at])) << order[at];
    for (std::size_t at = 1; at < 4; ++at) {
        auto* overlay = qobject_cast<ui::StandardModalOverlay*>(host.layer(order[at]));
        ASSERT_TRUE(overlay) << order[at];
        EXPECT_EQ(overlay->options().closePriority, 46) << order[at];
        EXPECT_FALSE(overlay->options().onCommandClose) << order[at];
    }
    ASSERT_TRUE(shell.closeTopmostModal);
    EXPECT_TRUE(shell.closeTopmostModal());
    UiHarness::settle();
    EXPECT_FALSE(shell.assistantConfigurationClient().has_value());
    EXPECT_TRUE(shell.isWorkBuddyConfigurationPresented());
    EXPECT_TRUE(shell.isDoubaoConfigurationPresented());
    EXPECT_FALSE(host.layer("layer.assistantConfiguration"));
    EXPECT_TRUE(shell.closeTopmostModal());
    UiHarness::settle();
    EXPECT_FALSE(shell.isWorkBuddyConfigurationPresented());
    EXPECT_TRUE(shell.isDoubaoConfigurationPresented());
    // Closing the settings takes the last one away although its property is still set.
    shell.dismissSettings();
    shell.isDoubaoConfigurationPresented = true;
    UiHarness::settle();
    EXPECT_FALSE(host.layer("layer.doubaoConfiguration"));
}

// The help link, "|" and the guide link share one row where they fit; in a narrow column the two links are
// stacked and the bar is gone. The help link carries the book symbol.
TEST(AssistantSettingsPane, LinksShareOneRowWhenTheyFitAndStackWhenNarrow) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    test::AssistantSettingsConnections connections(harness.root(), "/bin/sh");
    auto& shell = harness.shell();
    shell.presentSettings(TessarilSettingsSection::aiAssistants);
    UiHarness::settle();
    auto* help = dynamic_cast<ui::AssistantHelpLink*>(UiHarness::find("settings.ai.relay.help"));
    auto* guide = UiHarness::find("settings.ai.relay.guidePDF");
    auto* bar = UiHarness::find("settings.ai.relay.linkBar");
    ASSERT_TRUE(help && guide && bar);
    EXPECT_EQ(help->symbol(), "book");
    EXPECT_TRUE(ui::Symbols::exists("book"));
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(help->geometry().center().y(), guide->geometry().center().y());
    EXPECT_LT(help->geometry().right(), bar->geometry().left());
    EXPECT_LT(bar->geometry().right(), guide->geometry().left());
    // Pulled 6 points to the leading edge: the link's 6-point padding hangs outside the column.
    EXPECT_EQ(help->mapTo(help->window(), QPoint(0, 0)).x() + 6,
              UiHarness::find("settings.ai.relay.links")->mapTo(help->window(), QPoint(0, 0)).x());

    // The same pane in a column too narrow for one row.
    ui::AIAssistantSettingsPane narrow(*connections.connections, {});
    narrow.resize(230, 900);
    narrow.show();
    UiHarness::settle();
    auto* narrowHelp = narrow.findChild<QWidget*>("settings.ai.documents.help");
    auto* narrowGuide = narrow.findChild<QWidget*>("settings.ai.documents.guidePDF");
    auto* narrowBar = narrow.findChild<QWidget*>("settings.ai.documents.linkBar");
    ASSERT_TRUE(narrowHelp && narrowGuide && narrowBar);
    EXPECT_FALSE(narrowBar->isVisible());
    EXPECT_GE(narrowGuide->geometry().top(), narrowHelp->geometry().bottom() + 1);
    EXPECT_EQ(narrowGuide->geometry().left(), narrowHelp->geometry().left());
    harness.grab("assistant", "assistant-settings-narrow-en-light", &narrow);
}

// Reconnect asks for the configuration after a successful grant, also when the grant itself turned the switch
// on (then twice: the change of the switch and the button); a failed grant asks for nothing.
TEST(AssistantSettingsPane, ReconnectAsksForTheConfiguration) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    const auto toolServer = harness.root() / "later/tessaril-mcp";
    test::AssistantSettingsConnections connections(harness.root(), toolServer);
    int asked = 0;
    ui::AIAssistantSettingsCallbacks callbacks;
    callbacks.onConfigureWorkBuddy = [&asked](AIProfile profile) {
        EXPECT_EQ(profile, AIProfile::relay);
        ++asked;
    };
    ui::AIAssistantSettingsPane pane(*connections.connections, callbacks);
    pane.resize(700, 900);
    pane.show();
    UiHarness::settle();
    auto* enabled = pane.findChild<QAbstractButton*>("settings.ai.relay.workbuddy.enabled");
    auto* reconnect = pane.findChild<QAbstractButton*>("settings.ai.relay.workbuddy.reconnect");
    ASSERT_TRUE(enabled && reconnect);
    UiHarness::click(enabled);  // no tool server yet: an error, the switch stays off
    UiHarness::settle();
    auto& connection = connections.connections->assistantConnection(AIClient::workbuddy, AIProfile::relay);
    EXPECT_TRUE(connection.hasError());
    EXPECT_FALSE(connection.enabled());
    EXPECT_EQ(asked, 0);
    ASSERT_TRUE(reconnect->isVisible());

    test::writeFile(toolServer, "#!/bin/sh\n");
    ::chmod(toolServer.c_str(), 0755);
    UiHarness::click(reconnect);
    UiHarness::settle();
    EXPECT_TRUE(connection.enabled());
    EXPECT_FALSE(connection.hasError());
    EXPECT_EQ(asked, 2);
    UiHarness::click(reconnect);  // already on: asked once, by the button
    UiHarness::settle();
    EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace tessaril
