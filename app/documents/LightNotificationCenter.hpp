#pragma once

#include <QObject>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "localization/L10n.hpp"

// The app's toasts: short one-line notices that stay a few seconds. One centre lives in the shell; views show
// its visible toasts (oldest first, at most 5) and tell it when a card has appeared, which starts the card's
// entry delay and then its dismissal timer; more toasts wait in a queue.
//
// Main thread only. Timers come from an injectable `LightNotificationTimers` so tests fire them by hand.
namespace tessaril {

enum class LightNotificationKind { success, error, warning, info };

namespace light_notification_kind {
const char* rawValue(LightNotificationKind kind);  // test seam
// "checkmark.circle", "xmark.circle", "exclamationmark.triangle", "info.circle".
const char* symbolName(LightNotificationKind kind);
// sRGB red, green, blue of the kind's tint.
std::array<double, 3> color(LightNotificationKind kind);
// The localisation key of the kind's spoken name ("成功", "错误", "提醒", "通知").
const char* displayNameKey(LightNotificationKind kind);
}  // namespace light_notification_kind

struct LightNotification {
    // Refused toast parameters; the message is the localized reason.
    class ValidationError final : public TessarilLocalizedError {
    public:
        enum class Reason { invalidText, invalidDuration };
        explicit ValidationError(Reason reason) : reason(reason) {}
        std::string localizedDescription() const override;
        Reason reason;
    };

    std::string id;
    LightNotificationKind kind = LightNotificationKind::info;
    std::string text;
    double duration = 4;

    static constexpr double defaultDuration = 4;
    static constexpr double minimumDuration = 3;
    static constexpr double maximumDuration = 16;
    static constexpr std::size_t maximumCharacters = 32;

    // The text trimmed of white space and line breaks at both ends, 1 to 32 characters and no line break
    // inside; a duration (4 s when absent) that is finite and within 3...16 s. Throws ValidationError, the
    // text's reason first.
    static LightNotification make(LightNotificationKind kind, std::string_view text,
                                  std::optional<double> duration = std::nullopt);
    bool operator==(const LightNotification&) const = default;
};

// One-shot timers for the centre: `after` runs the action once, the given seconds from now, unless the
// returned handle was cancelled (or dropped) first.
class LightNotificationTimers {
public:
    class Handle {
    public:
        virtual ~Handle() = default;
        virtual void cancel() = 0;
    };
    virtual ~LightNotificationTimers() = default;
    virtual std::unique_ptr<Handle> after(double seconds, std::function<void()> action) = 0;
};

// Timers on the Qt event loop, on the continuous clock (ContinuousClockTimers.hpp).
std::unique_ptr<LightNotificationTimers> makeEventLoopTimers(QObject* context);

class LightNotificationCenter final : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t maximumVisible = 5;
    static constexpr double entryDelay = 0.22;
    static constexpr double reducedMotionEntryDelay = 0.15;

    explicit LightNotificationCenter(std::unique_ptr<LightNotificationTimers> timers = nullptr,
                                     QObject* parent = nullptr);
    ~LightNotificationCenter() override;

    const std::vector<LightNotification>& visibleNotifications() const { return visible_; }
    const std::vector<LightNotification>& queuedNotifications() const { return queued_; }  // test seam
    // Whether the toast's dismissal timer runs (started after its card's entry delay).
    bool hasDismissalTimer(const std::string& id) const { return dismissals_.count(id) > 0; }  // test seam

    // Visible when fewer than 5 are, else queued. Starts no timer.
    void show(LightNotification notification);
    // The card of a visible toast is on screen: after the entry delay its dismissal timer starts (once per
    // toast; a card shown again keeps the running timer).
    void cardDidAppear(const std::string& id, bool reduceMotion = false);
    // The card left the screen before its entry delay ended: no timer is started for it.
    void cardDidDisappear(const std::string& id);
    // Starts the toast's timer of its duration unless it runs already or the toast is not visible.
    void scheduleDismissals(const std::string& id);
    // Removes a visible toast (the oldest without an id) and promotes the oldest queued one.
    void dismiss(const std::optional<std::string>& id = std::nullopt);
    void removeAll();
    // Runs the toasts' timers on `timers` from now on (a clock the caller drives); the timers running are
    // dropped.
    void useTimers(std::unique_ptr<LightNotificationTimers> timers);  // test seam

signals:
    void visibleNotificationsChanged();

private:
    std::unique_ptr<LightNotificationTimers> timers_;
    std::vector<LightNotification> visible_;
    std::vector<LightNotification> queued_;
    std::map<std::string, std::unique_ptr<LightNotificationTimers::Handle>> entryDelays_;
    std::map<std::string, std::unique_ptr<LightNotificationTimers::Handle>> dismissals_;
};

}  // namespace tessaril
