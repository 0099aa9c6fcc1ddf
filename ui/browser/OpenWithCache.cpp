/*
 * Answers Open With lookups from three maps, filling each on a miss. Choices expire and are
 * dropped in bulk when too many gather, while names and icons stay as first stored for the life of
 * the cache.
 */
#include "ui/browser/OpenWithCache.hpp"

#include "ui/kit/ApplicationIcon.hpp"

namespace tessaril::ui {

// The returned reference points into the map: a later call may overwrite or clear the entry, so
// use it before asking again.
const OpenWithChoices& OpenWithCache::options(const VaultItem& item, const std::function<OpenWithChoices()>& compute) {
    const std::string key = item.id + ":" + std::to_string(item.contentVersion) + ":" + item.managedPath;
    const auto now = clock_.steadyNow();
    if (const auto found = entries_.find(key); found != entries_.end() && now - found->second.stored < lifetime)
        return found->second.choices;
    // Clearing happens on a miss that finds 128 entries, so the map never holds more than that. An
    // expired entry is otherwise overwritten under its own key.
    if (entries_.size() > capacity) entries_.clear();
    auto& entry = entries_[key];
    entry = Entry{compute(), now};
    return entry.choices;
}

std::string OpenWithCache::applicationKey(const platform::ApplicationInfo& application) {
    return application.desktopFile.empty() ? application.id : application.desktopFile.string();
}

QString OpenWithCache::applicationName(const platform::ApplicationInfo& application) {
    const auto key = applicationKey(application);
    if (const auto found = names_.find(key); found != names_.end()) return found->second;
    return names_[key] = QString::fromStdString(application.name);
}

QIcon OpenWithCache::applicationIcon(const platform::ApplicationInfo& application) {
    const auto key = applicationKey(application);
    if (const auto found = icons_.find(key); found != icons_.end()) return found->second;
    return icons_[key] = ui::applicationIcon(application.iconName, application.name);
}

OpenWithChoices OpenWithCache::choicesForFile(const std::optional<std::filesystem::path>& file) {
    if (!file) return {};
    return OpenWithChoices::make(platform::defaultApplicationForFile(*file), platform::applicationsForFile(*file));
}

}  // namespace tessaril::ui
