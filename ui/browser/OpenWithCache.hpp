#pragma once

// The applications a browsing surface offers for its items' Open With menus, kept so that a menu opened
// again and again does not ask the desktop each time. An item's choices are keyed by its id, content version
// and managed path and reused for 60 s; application names and icons are kept by desktop file. Main thread.

#include <QIcon>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.hpp"
#include "platform/OpenWith.hpp"
#include "ui/graph/OpenWithChoices.hpp"
#include "vault/Records.hpp"

namespace tessaril::ui {

class OpenWithCache {
public:
    static constexpr std::chrono::seconds lifetime{60};
    static constexpr std::size_t capacity = 127;

    explicit OpenWithCache(const platform::Clock& clock) : clock_(clock) {}

    // The cached choices of `item`, or `compute`'s answer (stored) when there are none younger than 60 s.
    const OpenWithChoices& options(const VaultItem& item, const std::function<OpenWithChoices()>& compute);
    // The application's name and icon as first seen (the icon resolved once, a letter tile when none).
    QString applicationName(const platform::ApplicationInfo& application);
    QIcon applicationIcon(const platform::ApplicationInfo& application);
    std::size_t size() const { return entries_.size(); }  // test seam

    // The choices the desktop gives for a file: its default application, then the others.
    static OpenWithChoices choicesForFile(const std::optional<std::filesystem::path>& file);

private:
    struct Entry {
        OpenWithChoices choices;
        platform::Clock::SteadyTime stored;
    };
    static std::string applicationKey(const platform::ApplicationInfo& application);

    const platform::Clock& clock_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, QString> names_;
    std::map<std::string, QIcon> icons_;
};

}  // namespace tessaril::ui
