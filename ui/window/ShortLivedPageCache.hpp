#pragma once

#include <QObject>
#include <QTimer>

#include <map>
#include <optional>
#include <set>

#include "app/shell/PageRegistry.hpp"
#include "platform/Clock.hpp"

// Keeps the Files and Links pages mounted (built but hidden) for 180 s after the user leaves them, and the
// page a detail was opened from for as long as the detail shows. A page is unmounted only when its own
// eviction deadline passes while it is neither active nor pinned. Deadlines are read on the continuous time
// of an injectable clock (time asleep counts); a Qt timer wakes the cache at the nearest one, and `evictDue` may be called at any time (tests
// call it after moving a fake clock). Main thread only.
namespace tessaril::ui {

class ShortLivedPageCache : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds retention{180};
    static constexpr std::chrono::milliseconds maxTimerSlice{1000};

    explicit ShortLivedPageCache(const platform::Clock& clock = platform::systemClock(), QObject* parent = nullptr);

    static bool isRetainable(AppPageID page) { return page == AppPageID::links || page == AppPageID::files; }

    const std::set<AppPageID>& mounted() const { return mounted_; }
    std::optional<AppPageID> pinnedPage() const { return pinnedPage_; }  // test seam
    bool hasPendingEviction(AppPageID page) const { return deadlines_.contains(page); }  // test seam

    void activate(AppPageID page);
    void pin(std::optional<AppPageID> page);
    // Unmounts every page whose deadline has passed and that is neither active nor pinned.
    void evictDue();

signals:
    void mountedChanged();

private:
    void scheduleEviction(AppPageID page);
    void cancelEviction(AppPageID page);
    void mount(AppPageID page);
    void rearmTimer();

    const platform::Clock& clock_;
    std::set<AppPageID> mounted_;
    std::optional<AppPageID> activePage_;
    std::optional<AppPageID> pinnedPage_;
    std::map<AppPageID, platform::Clock::SteadyTime> deadlines_;
    QTimer timer_;
};

}  // namespace tessaril::ui
