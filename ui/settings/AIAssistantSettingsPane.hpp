#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assistant/AIAssistantConnection.hpp"
#include "ui/settings/SettingsSwitch.hpp"
#include "vault/organisation/OrganisationRecords.hpp"

class QLabel;

namespace tessaril {
class AppShellState;
}

// The AI-assistant section of the settings overlay: per tool profile a heading, the help and guide links
// and one row per assistant with its status, reconnect button and access switch; and the modal that shows
// the texts to register the tool server with an assistant by hand. The app writes no assistant
// configuration: it shows texts to copy. Main thread only.
namespace tessaril::ui {

// The on/off switch of a connection row.
using AccessSwitch = SettingsSwitch;

// Several views follow one connection (the row and the manual modal): the connection has one observer
// slot, so views subscribe here.
int observeConnection(assistant::AIAssistantConnection& connection, std::function<void()> changed);
void stopObservingConnection(assistant::AIAssistantConnection& connection, int token);

class AIAssistantConnectionRow final : public QWidget {
    Q_OBJECT
public:
    AIAssistantConnectionRow(std::shared_ptr<assistant::AIAssistantConnection> connection,
                             std::function<void()> onConfigure, QWidget* parent = nullptr);
    ~AIAssistantConnectionRow() override;

    // "settings.ai." + ("documents" | "relay") + "." + the client's raw value.
    static std::string accessibilityPrefix(const assistant::AIAssistantConnection& connection);
    static std::string statusKey(const assistant::AIAssistantConnection& connection);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    // Shared: the row may outlive the connections at quit.
    std::shared_ptr<assistant::AIAssistantConnection> keep_;
    assistant::AIAssistantConnection& connection_;
    std::function<void()> onConfigure_;
    int observer_ = 0;
    bool lastEnabled_ = false;
    QLabel* status_ = nullptr;
    QLabel* message_ = nullptr;
    QAbstractButton* reconnect_ = nullptr;
    AccessSwitch* switch_ = nullptr;
    QTimer confirmationTimer_;
};

struct AIAssistantSettingsCallbacks {
    std::function<void(assistant::AIProfile)> onConfigureDoubao;
    std::function<void(assistant::AIClient, assistant::AIProfile)> onConfigureClient;
    std::function<void(assistant::AIProfile)> onConfigureWorkBuddy;
    std::function<void()> onShowRelayHelp;
    std::function<void()> onShowDocumentHelp;
    bool isOpeningGuidePDF = false;
};

class AIAssistantSettingsPane final : public QWidget {
    Q_OBJECT
public:
    AIAssistantSettingsPane(const assistant::AIAssistantConnections& connections, AIAssistantSettingsCallbacks callbacks,
                            QWidget* parent = nullptr);
    // The guide links go here instead of the callback (the host tracks the opening).
    void setGuideOpener(std::function<void(BundledUserGuide)> opener) { guideOpener_ = std::move(opener); }
    // Disables the guide links while a guide opens.
    void setOpeningGuide(bool opening);

private:
    std::function<void(BundledUserGuide)> guideOpener_;
    std::vector<QAbstractButton*> guideLinks_;
};

// The manual configuration modal of one connection ("settings.ai.manual").
class AssistantMCPConfigurationPane final : public QWidget {
    Q_OBJECT
public:
    // `command`: the tool server the assistant starts (the one beside the app).
    AssistantMCPConfigurationPane(std::shared_ptr<assistant::AIAssistantConnection> connection,
                                  std::filesystem::path command, std::function<void()> onDismiss,
                                  QWidget* parent = nullptr);
    ~AssistantMCPConfigurationPane() override;
    // Shows another connection (the shell's client or profile changed) in the same sheet.
    void showConnection(std::shared_ptr<assistant::AIAssistantConnection> connection);
    const assistant::AIAssistantConnection& connection() const { return *connection_; }  // test seam

private:
    void rebuild();
    void observe();
    std::shared_ptr<assistant::AIAssistantConnection> keep_;
    assistant::AIAssistantConnection* connection_;
    std::filesystem::path command_;
    std::function<void()> onDismiss_;
    std::optional<std::string> copiedKey_;
    int observer_ = 0;
};

// The shared instance of a client and profile (claudeCode is looked up as claudeDesktop).
std::shared_ptr<assistant::AIAssistantConnection> sharedConnection(const assistant::AIAssistantConnections& connections,
                                                                   assistant::AIClient client, assistant::AIProfile profile);

// Opens a built-in guide; `done(false)` when it could not be opened. Ignored while one is opening.
using GuideOpener = std::function<void(BundledUserGuide, std::function<void(bool opened)> done)>;

// Registers the AI-assistant settings pane and the manual configuration modal over the given
// connections (which outlive the window).
void registerAssistantSettings(assistant::AIAssistantConnections& connections, GuideOpener openGuide = {});

}  // namespace tessaril::ui
