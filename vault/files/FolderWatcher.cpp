#include "vault/files/FolderWatcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "vault/files/FileTreeWalk.hpp"

namespace tessaril {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                     IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// A folder above a missing root: only names that appear in it matter.
constexpr std::uint32_t kWayBackMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

VaultFileMonitor::VaultFileMonitor(std::filesystem::path rootURL, Callback callback, std::chrono::milliseconds debounce)
    : rootURL_(std::move(rootURL)), callback_(std::move(callback)), debounce_(debounce) {}

VaultFileMonitor::~VaultFileMonitor() { stop(); }

bool VaultFileMonitor::isWatching() const {
    std::lock_guard lock(mutex_);
    return thread_.joinable();
}

std::size_t VaultFileMonitor::watchCount() const {
    std::lock_guard lock(mutex_);
    return watches_.size();
}

void VaultFileMonitor::addWatchesBelow(const std::filesystem::path& folder) {
    // Called with the mutex held.
    int descriptor = ::inotify_add_watch(inotify_, folder.c_str(), kWatchMask);
    if (descriptor < 0) return;
    watches_[descriptor] = folder;
    if (folder == rootURL_) rootWatch_ = descriptor;
    // Files are passed over in place; only folders become paths.
    FileTreeWalker walker(folder, false);
    while (auto entry = walker.nextView()) {
        if (entry->type != FileTreeWalker::Type::directory) continue;
        int child = ::inotify_add_watch(inotify_, entry->path.data(), kWatchMask);
        if (child >= 0) watches_[child] = std::filesystem::path(entry->path);
    }
}

bool VaultFileMonitor::watchRootOrItsWayBack() {
    const auto rootIsFolder = [this] {
        struct stat info {};
        return ::stat(rootURL_.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    };
    const auto dropWayBack = [this] {
        if (waysBackWatch_ < 0) return;
        ::inotify_rm_watch(inotify_, waysBackWatch_);
        waysBackWatch_ = -1;
    };
    if (rootIsFolder()) addWatchesBelow(rootURL_);
    if (rootWatch_ < 0) {
        // The nearest folder above that exists. A name made in it between the look and the watch is
        // caught by looking once more after the watch is in place.
        dropWayBack();
        for (auto folder = rootURL_.parent_path(); !folder.empty(); folder = folder.parent_path()) {
            const int descriptor = ::inotify_add_watch(inotify_, folder.c_str(), kWayBackMask);
            if (descriptor >= 0) {
                waysBackWatch_ = descriptor;
                break;
            }
            if (folder == folder.root_path()) break;
        }
        if (rootIsFolder()) addWatchesBelow(rootURL_);
    }
    if (rootWatch_ < 0) return false;
    dropWayBack();
    return true;
}

void VaultFileMonitor::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return;
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        ::close(inotify_);
        inotify_ = -1;
        return;
    }
    watches_.clear();
    rootWatch_ = -1;
    waysBackWatch_ = -1;
    // A root that is missing at the start is watched for once it appears.
    watchRootOrItsWayBack();
    thread_ = std::thread([this] { run(); });
}

void VaultFileMonitor::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread = std::move(thread_);
    }
    thread.join();
    std::lock_guard lock(mutex_);
    ::close(inotify_);
    ::close(wake_);
    inotify_ = -1;
    wake_ = -1;
    watches_.clear();
    rootWatch_ = -1;
    waysBackWatch_ = -1;
}

void VaultFileMonitor::run() {
    using Clock = std::chrono::steady_clock;
    bool pending = false;
    Clock::time_point deadline{};
    alignas(inotify_event) char buffer[64 * 1024];
    int inotifyFD;
    int wakeFD;
    {
        std::lock_guard lock(mutex_);
        inotifyFD = inotify_;
        wakeFD = wake_;
    }
    for (;;) {
        int timeout = -1;
        if (pending) {
            auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout = remaining < 0 ? 0 : static_cast<int>(remaining);
        }
        pollfd descriptors[2] = {{wakeFD, POLLIN, 0}, {inotifyFD, POLLIN, 0}};
        int ready = ::poll(descriptors, 2, timeout);
        if (ready < 0 && errno != EINTR) return;
        if (descriptors[0].revents & POLLIN) return;  // stop: a pending call is dropped
        bool changed = false;
        if (ready > 0 && (descriptors[1].revents & POLLIN)) {
            for (;;) {
                ssize_t length = ::read(inotifyFD, buffer, sizeof buffer);
                if (length <= 0) break;
                for (ssize_t offset = 0; offset < length;) {
                    auto* event = reinterpret_cast<inotify_event*>(buffer + offset);
                    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    std::lock_guard lock(mutex_);
                    if (event->mask & IN_Q_OVERFLOW) {
                        // Events were lost: count it as a change and make sure every folder is watched.
                        changed = true;
                        // The root's own end may be among the lost events: a root no longer there is
                        // given up as if it had been seen going.
                        struct stat info {};
                        if (rootWatch_ >= 0 && (::stat(rootURL_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) {
                            for (const auto& [descriptor, folder] : watches_) ::inotify_rm_watch(inotify_, descriptor);
                            watches_.clear();
                            rootWatch_ = -1;
                        }
                        if (rootWatch_ < 0) watchRootOrItsWayBack();
                        else addWatchesBelow(rootURL_);
                        continue;
                    }
                    if (event->wd == waysBackWatch_ && waysBackWatch_ >= 0) {
                        // A name appeared above the missing root, or that folder went too: look again.
                        if (event->mask & IN_IGNORED) waysBackWatch_ = -1;
                        if (event->mask & (IN_CREATE | IN_MOVED_TO | IN_IGNORED | IN_MOVE_SELF))
                            if (watchRootOrItsWayBack()) changed = true;
                        continue;
                    }
                    // What a watch given up earlier still delivers is no change of the tree.
                    if (watches_.find(event->wd) == watches_.end()) continue;
                    changed = true;
                    if (event->wd == rootWatch_ && (event->mask & (IN_IGNORED | IN_MOVE_SELF))) {
                        // The root was deleted or moved away: what is watched now is no longer under its path.
                        for (const auto& [descriptor, folder] : watches_)
                            if (descriptor != rootWatch_ || (event->mask & IN_MOVE_SELF)) ::inotify_rm_watch(inotify_, descriptor);
                        watches_.clear();
                        rootWatch_ = -1;
                        watchRootOrItsWayBack();
                        continue;
                    }
                    if (event->mask & IN_IGNORED) {
                        watches_.erase(event->wd);
                        continue;
                    }
                    if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && event->len > 0) {
                        auto folder = watches_.find(event->wd);
                        if (folder != watches_.end()) addWatchesBelow(folder->second / event->name);
                    }
                }
            }
        }
        if (changed) {
            pending = true;
            deadline = Clock::now() + debounce_;
        }
        if (pending && Clock::now() >= deadline) {
            pending = false;
            if (callback_) callback_();
        }
    }
}

}  // namespace tessaril
