#include "app/SettingsMonitor.hpp"

#include <filesystem>

#include "platform/SettingsStore.hpp"

namespace tessaril {

namespace {

// The stored value as its JSON text, so that a change of a number or a switch counts as well as a text's.
std::optional<std::string> storedForm(const platform::SettingsStore& store, const std::string& key) {
    const auto value = store.value(key);
    if (!value) return std::nullopt;
    return value->dump();
}

}  // namespace

SettingsMonitor::SettingsMonitor(std::vector<std::string> keys, Changed changed, QObject* parent)
    : QObject(parent), changed_(std::move(changed)) {
    auto store = platform::SettingsStore::standard();
    for (const auto& key : keys) values_[key] = storedForm(*store, key);
    const auto folder = store->file().parent_path();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    watcher_.addPath(QString::fromStdString(folder.string()));
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { check(); });
}

void SettingsMonitor::check() {
    auto store = platform::SettingsStore::standard();
    for (auto& [key, last] : values_) {
        auto current = storedForm(*store, key);
        if (current == last) continue;
        last = std::move(current);
        if (changed_) changed_(key, store->string(key));
    }
}

}  // namespace tessaril
