// The app's side of the assistant bridge for client tests written in other languages: the real assistant
// connections, loopback endpoints and tool dispatcher over a real vault store, without a window.
//   tessaril_tool_endpoint_host TOOL_SERVER VAULT_FOLDER
// Runs in the caller's XDG folders (the shared folder is $XDG_DATA_HOME/group.com.tessaril.app.ai/AI),
// grants Claude both profiles, prints "ready" once both endpoints listen and serves until its standard
// input ends.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "assistant/AIAssistantConnection.hpp"
#include "assistant/tools/AssistantToolDispatcher.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/assistant-tools/ToolTestHost.hpp"

using namespace tessaril;
using namespace tessaril::assistant;

int main(int argc, char** argv) {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (argc != 3 || data == nullptr || *data != '/') {
        std::cerr << "usage: XDG_DATA_HOME=/… tessaril_tool_endpoint_host TOOL_SERVER VAULT_FOLDER\n";
        return 64;
    }
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    VaultStore::installNoteParser();
    int status = 0;
    {
        test::ToolTestHost host;
        host.store = std::make_shared<VaultStore>(argv[2]);
        host.settled = true;
        auto dispatcher = std::make_shared<AssistantToolDispatcher>(host);
        AIBridgeSettings settings;
        settings.sharedDirectory = std::filesystem::path(data) / "group.com.tessaril.app.ai/AI";
        settings.toolServerExecutable = argv[1];
        settings.languageCode = [] { return std::string("en"); };
        settings.postToMain = host.loop.poster();
        auto connections = std::make_unique<AIAssistantConnections>(std::move(settings));
        std::vector<AIAssistantConnection*> granted;
        for (AIProfile profile : {AIProfile::relay, AIProfile::documents})
            granted.push_back(&connections->assistantConnection(AIClient::claudeDesktop, profile));
        host.loop.sync([&] {
            for (auto* connection : granted) connection->setEnabled(true, false);
            connections->startUp(dispatcher);
        });
        const bool listening = test::waitUntil(
            [&] {
                for (auto* connection : granted)
                    if (!readEndpoint(*connection->directory())) return false;
                return true;
            },
            std::chrono::seconds(20));
        if (listening) {
            std::cout << "ready" << std::endl;
            char buffer[256];
            while (::read(0, buffer, sizeof buffer) > 0) {
            }
        } else {
            std::cerr << "the endpoints did not start\n";
            status = 1;
        }
        host.loop.sync([&] { connections.reset(); });
        host.joinAll();
        dispatcher.reset();
        host.store.reset();
    }
    VaultStore::setParsedNoteBuilder({});
    VaultStore::setNoteImageLinkSnapshotter({});
    return status;
}
