/*
 * Tracks which pages stay mounted by giving a page left behind a deadline, with one timer for the
 * nearest of them. activate() and pin() store the new page first and then cancel or schedule;
 * evictDue() erases what is due and rearms the timer.
 */
#include "ui/window/ShortLivedPageCache.hpp"

#include <algorithm>

namespace tessaril::ui {

ShortLivedPageCache::ShortLivedPageCache(const platform::Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &ShortLivedPageCache::evictDue);
}

void ShortLivedPageCache::activate(AppPageID page) {
    const auto previous = activePage_;
    activePage_ = page;
    cancelEviction(page);
    if (isRetainable(page)) mount(page);
    if (previous && *previous != page) scheduleEviction(*previous);
}

void ShortLivedPageCache::pin(std::optional<AppPageID> page) {
    const auto previous = pinnedPage_;
    if (!page || !isRetainable(*page)) {
        pinnedPage_.reset();
    } else {
        pinnedPage_ = page;
        cancelEviction(*page);
        mount(*page);
    }
    if (previous && pinnedPage_ != previous) scheduleEviction(*previous);
}

void ShortLivedPageCache::scheduleEviction(AppPageID page) {
    // The new active or pinned page must already be stored when this runs, since either one keeps
    // a page from getting a deadline.
    if (!isRetainable(page) || activePage_ == page || pinnedPage_ == page) return;
    deadlines_[page] = clock_.continuousNow() + retention;
    rearmTimer();
}

void ShortLivedPageCache::cancelEviction(AppPageID page) {
    if (deadlines_.erase(page) > 0) rearmTimer();
}

void ShortLivedPageCache::mount(AppPageID page) {
    if (mounted_.insert(page).second) emit mountedChanged();
}

void ShortLivedPageCache::evictDue() {
    const auto now = clock_.continuousNow();
    bool changed = false;
    for (auto it = deadlines_.begin(); it != deadlines_.end();) {
        if (it->second > now) {
            ++it;
            continue;
        }
        const AppPageID page = it->first;
        it = deadlines_.erase(it);
        if (activePage_ == page || pinnedPage_ == page) continue;
        // The erase stands before the || so that it runs even when changed is already true.
        changed = mounted_.erase(page) > 0 || changed;
    }
    rearmTimer();
    // Signalled after the loop, once for all pages, so a slot that calls back in cannot disturb
    // the iteration.
    if (changed) emit mountedChanged();
}

void ShortLivedPageCache::rearmTimer() {
    if (deadlines_.empty()) {
        timer_.stop();
        return;
    }
    auto nearest = deadlines_.begin()->second;
    for (const auto& [page, deadline] : deadlines_) nearest = std::min(nearest, deadline);
    // With 180 s left the timer is set to 1000 ms and evictDue() rearms it each time; an overdue
    // deadline is clamped to 0.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - clock_.continuousNow());
    // The timer counts only time the machine is awake; waking at least once a slice lets a deadline that
    // fell due during a suspend be met soon after the resume.
    timer_.start(static_cast<int>(std::clamp<long long>(remaining.count(), 0, maxTimerSlice.count())));
}

}  // namespace tessaril::ui
