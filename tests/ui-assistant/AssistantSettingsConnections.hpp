#pragma once

// Real assistant connections in a temporary shared folder, registered with the settings pane: no endpoint is
// started, and `toolServer` stands in for the tool server beside the app.
#include <QApplication>

#include <filesystem>
#include <functional>
#include <memory>

#include "assistant/AIAssistantConnection.hpp"
#include "localization/L10n.hpp"
#include "ui/settings/AIAssistantSettingsPane.hpp"

namespace tessaril::test {

struct AssistantSettingsConnections {
    explicit AssistantSettingsConnections(const std::filesystem::path& root, std::filesystem::path toolServer = "/bin/sh") {
        assistant::AIBridgeSettings settings;
        settings.sharedDirectory = root / "shared/AI";
        settings.toolServerExecutable = std::move(toolServer);
        settings.startsEndpoints = false;
        settings.languageCode = [] { return L10n::currentLanguageCode(); };
        settings.postToMain = [](std::function<void()> work) {
            QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
        };
        connections = std::make_unique<assistant::AIAssistantConnections>(std::move(settings));
        ui::registerAssistantSettings(*connections);
    }
    std::unique_ptr<assistant::AIAssistantConnections> connections;
};

}  // namespace tessaril::test
