/*
 * Turns the paths into file URIs and hands them all to the file manager in one D-Bus call. Without
 * a proper reply it falls back to the parent folders and runs xdg-open for each.
 */
#include "app/library/FileManagerReveal.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <set>
#include <string>

#include "platform/Log.hpp"
#include "platform/Process.hpp"

namespace tessaril::library {

namespace fs = std::filesystem;

void showInFileManager(const std::vector<fs::path>& urls) {
    if (urls.empty()) return;
    QStringList uris;
    for (const auto& url : urls) uris << QUrl::fromLocalFile(QString::fromStdString(url.string())).toString();
    auto bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                   "org.freedesktop.FileManager1", "ShowItems");
        call << uris << QString();
        // Only a real reply counts as success; an error or no answer within 5 seconds leads to the
        // fallback.
        if (bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage) return;
    }
    // The set opens a folder once, however many of the files lie in it.
    std::set<fs::path> folders;
    for (const auto& url : urls) folders.insert(url.parent_path());
    for (const auto& folder : folders) {
        platform::ProcessOptions options;
        options.captureOutput = false;
        options.timeout = std::chrono::seconds(30);
        // Caught per folder, so one failure does not keep the others closed.
        try {
            platform::runProcess({"xdg-open", folder.string()}, options);
        } catch (const std::exception& error) {
            platform::log(platform::LogLevel::error, "shell", std::string("xdg-open failed: ") + error.what());
        }
    }
}

}  // namespace tessaril::library
