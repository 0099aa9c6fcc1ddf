/*
 * Checks toast parameters and takes each toast from being shown to its removal. A toast from
 * make() goes through show() into the visible list or the queue; the view's cardDidAppear() starts
 * an entry delay, whose end starts the dismissal timer, and dismiss() removes the toast and moves
 * the next queued one up. Two maps keyed by toast id hold the handles of the running delays and
 * dismissal timers, so a removal can cancel both. A visible toast whose card never reports its
 * appearance gets no timer from this path.
 */
#include "app/documents/LightNotificationCenter.hpp"
#include "app/documents/ContinuousClockTimers.hpp"

#include <QPointer>

#include <algorithm>
#include <array>
#include <cmath>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include "app/shell/ShellValues.hpp"
#include "vault/UnicodeText.hpp"

namespace tessaril {

namespace light_notification_kind {

const char* rawValue(LightNotificationKind kind) {
    switch (kind) {
    case LightNotificationKind::success: return "success";
    case LightNotificationKind::error: return "error";
    case LightNotificationKind::warning: return "warning";
    case LightNotificationKind::info: return "info";
    }
    // Reached only by a value outside the enumerators, which is treated as info; the other lookups
    // here do the same.
    return "info";
}

const char* symbolName(LightNotificationKind kind) {
    switch (kind) {
    case LightNotificationKind::success: return "checkmark.circle";
    case LightNotificationKind::error: return "xmark.circle";
    case LightNotificationKind::warning: return "exclamationmark.triangle";
    case LightNotificationKind::info: return "info.circle";
    }
    return "info.circle";
}

std::array<double, 3> color(LightNotificationKind kind) {
    switch (kind) {
    case LightNotificationKind::success: return {0.17, 0.55, 0.32};
    case LightNotificationKind::error: return {0.72, 0.27, 0.27};
    case LightNotificationKind::warning: return {0.68, 0.45, 0.12};
    case LightNotificationKind::info: return {0.35, 0.47, 0.62};
    }
    return {0.35, 0.47, 0.62};
}

const char* displayNameKey(LightNotificationKind kind) {
    switch (kind) {
    case LightNotificationKind::success: return "成功";
    case LightNotificationKind::error: return "错误";
    case LightNotificationKind::warning: return "提醒";
    case LightNotificationKind::info: return "通知";
    }
    return "通知";
}

}  // namespace light_notification_kind

// MARK: The toast value

std::string LightNotification::ValidationError::localizedDescription() const {
    const char* key = reason == Reason::invalidText ? "通知文字必须为 1 到 32 个字符，且不能包含换行。"
                                                    : "通知显示时长必须为 3 到 16 秒。";
    return L10n::localizedString(key, L10n::currentLanguageCode());
}

namespace {

// Whether a character (one grapheme cluster) begins with a line-breaking scalar.
bool startsWithLineBreak(const icu::UnicodeString& text, int32_t start) {
    const UChar32 first = text.char32At(start);
    switch (first) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029: return true;
    default: return false;
    }
}

// Only the first scalar of each cluster is looked at. That is enough for CR LF, which forms one
// cluster beginning with CR.
bool hasLineBreakCharacter(const std::string& text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a working iterator the text counts as having a line break, so make() refuses it
    // rather than letting it pass unchecked.
    if (U_FAILURE(status)) return true;
    characters->setText(unicode);
    for (int32_t start = characters->first(); start != icu::BreakIterator::DONE;) {
        const int32_t end = characters->next();
        if (end == icu::BreakIterator::DONE) break;
        if (startsWithLineBreak(unicode, start)) return true;
        start = end;
    }
    return false;
}

}  // namespace

LightNotification LightNotification::make(LightNotificationKind kind, std::string_view text,
                                          std::optional<double> duration) {
    // Trimmed before counting and checking, so line breaks at the ends are accepted: "\nSaved\n"
    // becomes "Saved" with 5 characters, while text of white space alone ends up empty and is
    // refused.
    std::string trimmed = unicode_text::trimmedWhitespaceAndNewlines(text);
    const std::size_t count = unicode_text::characterCount(trimmed);
    if (count < 1 || count > maximumCharacters) throw ValidationError(ValidationError::Reason::invalidText);
    if (hasLineBreakCharacter(trimmed)) throw ValidationError(ValidationError::Reason::invalidText);
    const double seconds = duration.value_or(defaultDuration);
    // NaN would pass both range comparisons, as each is false for it; the finiteness test catches
    // it.
    if (!std::isfinite(seconds) || seconds < minimumDuration || seconds > maximumDuration)
        throw ValidationError(ValidationError::Reason::invalidDuration);
    return LightNotification{freshIdentifier(), kind, std::move(trimmed), seconds};
}

std::unique_ptr<LightNotificationTimers> makeEventLoopTimers(QObject* context) {
    return std::make_unique<ContinuousClockTimers>(context, platform::systemClock());
}

// MARK: The centre

LightNotificationCenter::LightNotificationCenter(std::unique_ptr<LightNotificationTimers> timers, QObject* parent)
    : QObject(parent), timers_(timers ? std::move(timers) : makeEventLoopTimers(this)) {}

// Dropping a handle keeps its action from running, and the handles go while the timers object
// still exists.
LightNotificationCenter::~LightNotificationCenter() {
    entryDelays_.clear();
    dismissals_.clear();
}

void LightNotificationCenter::show(LightNotification notification) {
    if (visible_.size() >= maximumVisible) {
        queued_.push_back(std::move(notification));
        return;
    }
    visible_.push_back(std::move(notification));
    emit visibleNotificationsChanged();
}

void LightNotificationCenter::cardDidAppear(const std::string& id, bool reduceMotion) {
    // A view may report the same card again; a second delay would replace the handle of the first
    // and start the wait anew.
    if (dismissals_.count(id) || entryDelays_.count(id)) return;
    if (std::none_of(visible_.begin(), visible_.end(), [&](const auto& toast) { return toast.id == id; })) return;
    // The pointer becomes null when the centre is destroyed, so an action that fires late does
    // nothing.
    QPointer<LightNotificationCenter> center(this);
    entryDelays_[id] = timers_->after(reduceMotion ? reducedMotionEntryDelay : entryDelay, [center, id] {
        if (!center) return;
        center->entryDelays_.erase(id);
        center->scheduleDismissals(id);
    });
}

// Touches the entry delay only: a dismissal timer that already runs goes on, and the toast expires
// off screen. A card that comes back before then starts a full new delay.
void LightNotificationCenter::cardDidDisappear(const std::string& id) {
    if (auto found = entryDelays_.find(id); found != entryDelays_.end()) {
        found->second->cancel();
        entryDelays_.erase(found);
    }
}

void LightNotificationCenter::scheduleDismissals(const std::string& id) {
    const auto toast = std::find_if(visible_.begin(), visible_.end(), [&](const auto& each) { return each.id == id; });
    if (toast == visible_.end() || dismissals_.count(id)) return;
    QPointer<LightNotificationCenter> center(this);
    // The duration counts from the end of the entry delay: a 4 s toast leaves about 4.22 s after
    // its card appeared, or 4.15 s with reduced motion.
    dismissals_[id] = timers_->after(toast->duration, [center, id] {
        if (center) center->dismiss(id);
    });
}

void LightNotificationCenter::dismiss(const std::optional<std::string>& id) {
    if (visible_.empty()) return;
    // Copied, because the toast that holds the string is erased further down.
    const std::string target = id.value_or(visible_.front().id);
    const auto toast = std::find_if(visible_.begin(), visible_.end(), [&](const auto& each) { return each.id == target; });
    if (toast == visible_.end()) return;
    if (auto timer = dismissals_.find(target); timer != dismissals_.end()) {
        // The handle leaves the map before it is cancelled, so hasDismissalTimer() is already
        // false for this toast.
        auto handle = std::move(timer->second);
        dismissals_.erase(timer);
        handle->cancel();
    }
    // Covers a toast dismissed during its entry delay. The visible list is not touched by this
    // call, so the iterator found above stays valid.
    cardDidDisappear(target);
    visible_.erase(toast);
    // One toast left, so one may enter without passing the limit of 5. The promoted toast has no
    // timer until its own card reports that it appeared.
    if (!queued_.empty()) {
        visible_.push_back(std::move(queued_.front()));
        queued_.erase(queued_.begin());
    }
    // Sent once, after removal and promotion, so listeners see the finished list.
    emit visibleNotificationsChanged();
}

void LightNotificationCenter::removeAll() {
    for (auto& [id, handle] : dismissals_) handle->cancel();
    for (auto& [id, handle] : entryDelays_) handle->cancel();
    dismissals_.clear();
    entryDelays_.clear();
    // Read before the lists are cleared; emptying a centre that showed nothing sends no signal.
    const bool hadVisible = !visible_.empty();
    visible_.clear();
    queued_.clear();
    if (hadVisible) emit visibleNotificationsChanged();
}

void LightNotificationCenter::useTimers(std::unique_ptr<LightNotificationTimers> timers) {
    // A null argument is ignored, so timers_ stays usable.
    if (!timers) return;
    // The toasts themselves stay. A visible one gets a timer on the new clock only when its card
    // reports again or scheduleDismissals() is called for it.
    for (auto& [id, handle] : dismissals_) handle->cancel();
    for (auto& [id, handle] : entryDelays_) handle->cancel();
    dismissals_.clear();
    entryDelays_.clear();
    timers_ = std::move(timers);
}

}  // namespace tessaril
