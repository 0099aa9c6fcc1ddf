#include "app/SettingsMonitor.hpp"

#include <filesystem>

#include "platform/SettingsStore.hpp"

namespace tessaril {

SettingsMonitor::SettingsMonitor(std::vector<std::string> keys, Changed changed, QObject* parent)
    : QObject(parent), changed_(std::move(changed)) {
    auto store = platform::SettingsStore::standard();
    for (const auto& key : keys) values_[key] = store->string(key);
    const auto folder = store->file().parent_path();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    watcher_.addPath(QString::fromStdString(folder.string()));
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { check(); });
}

void SettingsMonitor::check() {
    auto store = platform::SettingsStore::standard();
    for (auto& [key, last] : values_) {
        auto current = store->string(key);
        if (current == last) continue;
        last = current;
        if (changed_) changed_(key, current);
    }
}

}  // namespace tessaril
