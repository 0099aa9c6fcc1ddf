// The share pages' pure rules: card status, copy permission and text, the pause control, the create dialog's
// name, selection and default-name rules.

#include <unicode/uchar.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>

#include "localization/DateTimeText.hpp"
#include "localization/L10n.hpp"
#include "ui/sharing/ShareViews.hpp"
#include "vault/LocalizedNameComparer.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/organisation/TagNames.hpp"

namespace tessaril::ui {
namespace {

// The language is asked for at each call and no text is kept, so the next text built follows a
// change of language.
std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }
std::string filled(const char* key, const std::vector<std::string>& args) {
    const auto code = L10n::currentLanguageCode();
    return L10n::fillPlaceholders(L10n::localizedTemplate(key, code, args), args);
}

std::string formattedTime(ShareTime time, DateTimeStyle date, DateTimeStyle clock) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return formatLocaleDateTime(milliseconds, L10n::appLocale().identifier, date, clock);
}

// rfind() from position 0 can match only at the start, so the rest of the text is not searched.
// Letter case counts.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The store's own duplicate key: case and diacritics folded as the user's locale folds them (Turkish and
// Azeri keep the dotted and dotless I apart), so the drawer refuses exactly the names the store refuses.
bool sameShareName(const std::string& a, const std::string& b) { return normalizedTagName(a) == normalizedTagName(b); }

// Counts slashes plus one: inbox/a/b has 3 components.
int components(const std::string& path) { return static_cast<int>(std::count(path.begin(), path.end(), '/')) + 1; }

}  // namespace

// The clock counts as well as the stored state: a package still marked "sharing" is expired from
// the very instant of expiresAt.
bool isShareExpired(const SharePackageSummary& package, ShareTime now) {
    return package.state == "expired" || now >= package.expiresAt;
}

// Not the opposite of isShareExpired(): a stopped or locked package before its expiry is neither
// live nor expired. For the same `now` the two are never both true.
bool isShareLive(const SharePackageSummary& package, ShareTime now) {
    return package.state == "sharing" && now < package.expiresAt;
}

bool canCopyShareInfo(const SharePackageSummary& package, const std::string& shareURL, ShareTime now) {
    // shareURL may hold a note saying why there is no link, so the scheme is checked before the
    // text is offered for copying.
    return isShareLive(package, now) && (startsWith(shareURL, "http://") || startsWith(shareURL, "https://"));
}

std::string shareClipboardText(const SharePackageSummary& package, const std::string& shareURL) {
    const std::string linkText = filled("share.clipboardLink", {shareURL});
    // The finished link text, not the bare address, becomes the first argument of the password
    // text.
    if (package.requiresPassword && package.pin) return filled("share.clipboardPassword", {linkText, *package.pin});
    return linkText;
}

std::string shareCopyRefusal(const SharePackageSummary& package, ShareTime now) {
    // Expiry is tested first, so a stopped package past its time is told to reset, since resuming
    // is not possible then.
    if (isShareExpired(package, now)) return text("此分享已过期，请先重置该分享，再复制分享信息");
    if (package.state == "stopped") return text("此分享已停止，恢复分享后可继续访问");
    if (package.state == "locked") return text("此分享已锁定，请重置后重新开启");
    return text("分享服务暂不可用");
}

std::string shareLinkText(const SharePackageSummary& package, const std::optional<std::string>& link, ShareTime now) {
    if (isShareExpired(package, now)) return text("此分享已过期，请重置后重新开启");
    if (package.state == "locked") return text("此分享已锁定，请重置后重新开启");
    if (package.state == "stopped") return text("此分享已停止，恢复分享后可继续访问");
    // A link that is present is returned as it stands, without a check of its scheme.
    return link ? *link : text("分享服务暂不可用");
}

ShareCardStatus shareCardStatus(const SharePackageSummary& package, bool hasAddress, std::size_t reviewCount,
                                ShareTime now) {
    ShareCardStatus status;
    const bool live = isShareLive(package, now);
    // A live package without an address shows that the service is not ready in place of its state
    // label, and it is not green either.
    status.text = live && !hasAddress ? text("分享服务未就绪") : package.stateLabel(now);
    status.green = live && hasAddress;
    // Stopped and locked packages show their remaining time too, until they expire.
    if (!isShareExpired(package, now)) status.remaining = filled("share.remaining", {remainingText(package.expiresAt, now)});
    if (live && reviewCount > 0) status.pending = filled("share.pendingCount", {std::to_string(reviewCount)});
    return status;
}

SharePauseControl sharePauseControl(const SharePackageSummary& package, ShareTime now) {
    SharePauseControl control;
    // Three cases result: live offers pause, stopped before the expiry offers resume, and all
    // else, such as locked, shows the resume title on a disabled control.
    const bool live = isShareLive(package, now);
    const bool paused = package.state == "stopped" && now < package.expiresAt;
    control.title = text(live ? "share.pauseAction" : "share.resumeAction");
    control.enabled = live || paused;
    control.resumes = paused;
    if (isShareExpired(package, now)) control.tooltip = text("请先重置有效期");
    else control.tooltip = text(live ? "停止分享" : "恢复分享");
    return control;
}

std::optional<std::string> shareNameError(const std::string& name, const std::vector<SharePackageSummary>& packages) {
    std::string cleaned;
    try {
        // Validation throws for a name it refuses, and its message becomes the error. The cleaned
        // name is the one compared below, not the typed one.
        cleaned = validatedShareName(name);
    } catch (const std::exception& issue) {
        return L10n::userMessage(issue);
    }
    // Every package passed in counts as taken, so a caller that renames a package must leave that
    // package out of the list.
    for (const auto& package : packages)
        if (sameShareName(package.name, cleaned))
            return SharePackageError(SharePackageError::Case::duplicateName).localizedDescription();
    return std::nullopt;
}

std::optional<std::string> shareSelectionIssue(const ShareSelectionMetrics& metrics) {
    // Exactly at a limit is still allowed. When several limits are exceeded, the first in this
    // order is reported: count, size, depth.
    if (metrics.itemCount > shareMaximumNodeCount) return text("share.selectionTooMany");
    if (metrics.totalBytes > shareMaximumTotalBytes) return text("share.selectionTooLarge");
    if (metrics.depth > shareMaximumDepth) return text("share.selectionTooDeep");
    return std::nullopt;
}

ShareSelectionMetrics shareSelectionMetrics(const std::vector<SharePackageNode>& previewRoots,
                                            const std::set<std::string>& selected,
                                            const std::vector<std::string>& directoryPaths,
                                            const std::vector<VaultItem>& items) {
    ShareSelectionMetrics metrics;
    // A preview tree, once there is one, decides alone; the selected paths are counted only
    // without it.
    if (!previewRoots.empty()) {
        metrics.itemCount = shareNodeCount(previewRoots);
        for (const auto& root : previewRoots) metrics.totalBytes += root.totalBytes();
        metrics.depth = shareTreeDepth(previewRoots);
        return metrics;
    }
    if (selected.empty()) return metrics;
    auto count = [&](const std::string& path, std::int64_t size) {
        // Each path is counted at its first match and then left, so nested selections do not count
        // it twice. The set's order puts inbox/a before inbox/a/b, so depth is measured from the
        // outermost one.
        for (const auto& s : selected) {
            // The added slash keeps inbox/ab from passing as part of inbox/a.
            if (path == s || path.rfind(s + "/", 0) == 0) {
                ++metrics.itemCount;
                // A negative size counts as zero, which also keeps the subtraction in the next
                // step from overflowing.
                const auto add = std::max<std::int64_t>(size, 0);
                // The room left is tested before adding, because signed overflow is undefined; a
                // sum too large stays at the maximum.
                metrics.totalBytes = metrics.totalBytes > std::numeric_limits<std::int64_t>::max() - add
                                         ? std::numeric_limits<std::int64_t>::max()
                                         : metrics.totalBytes + add;
                metrics.depth = std::max(metrics.depth, components(path) - components(s) + 1);
                return;
            }
        }
    };
    // Folders add to the count and the depth but not to the bytes.
    for (const auto& path : directoryPaths)
        if (path != "inbox") count(path, 0);
    for (const auto& item : items) count(item.managedPath, item.sizeBytes);
    return metrics;
}

std::string defaultShareName(ShareTime now, const std::vector<SharePackageSummary>& packages) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    // With a four-digit year the stamp takes 15 characters and the terminator, well within the
    // buffer.
    std::strftime(stamp, sizeof stamp, "%Y%m%d %H%M%S", &local);
    const std::string base = filled("share.defaultName", {stamp});
    std::string name = base;
    for (int n = 2;; ++n) {
        bool taken = false;
        for (const auto& package : packages) taken = taken || sameShareName(package.name, name);
        if (!taken) return name;
        // The number is added to the base, not to the last try, so the third attempt ends in " 3"
        // and not in " 2 3".
        name = base + " " + std::to_string(n);
    }
}

std::set<std::string> outermostSharePaths(const std::vector<std::string>& paths) {
    std::set<std::string> all(paths.begin(), paths.end());
    std::set<std::string> outer;
    for (const auto& p : all) {
        bool inside = false;
        // A path does not match itself, as the slash must follow it. From a, a/b and ab, the
        // result keeps a and ab.
        for (const auto& q : all) inside = inside || (p.rfind(q + "/", 0) == 0);
        if (!inside) outer.insert(p);
    }
    return outer;
}

void sortSharePickerEntries(std::vector<std::pair<std::string, bool>>& entries) {
    const unicode_text::LocalizedNameComparer compare(unicode_text::systemCollationLocale());
    // Component by component, so that a folder's contents follow it and siblings follow the names' order; equal
    // names (by the comparer) keep their byte order, so that the order is total.
    auto before = [&compare](const std::string& a, const std::string& b) {
        std::string_view x(a), y(b);
        while (!x.empty() && !y.empty()) {
            // find() gives npos for the last component, so min() turns that into the end of the
            // text.
            const auto xEnd = std::min(x.find('/'), x.size());
            const auto yEnd = std::min(y.find('/'), y.size());
            if (const int order = compare(x.substr(0, xEnd), y.substr(0, yEnd)); order != 0) return order < 0;
            // Skips the slash as well, but not past the end when this was the last component.
            x.remove_prefix(std::min(xEnd + 1, x.size()));
            y.remove_prefix(std::min(yEnd + 1, y.size()));
            // All components so far were equal and one path has ended: the shorter one, the
            // folder, goes before what lies inside it.
            if (x.empty() != y.empty()) return x.empty();
        }
        return a < b;
    };
    std::sort(entries.begin(), entries.end(), [&](const auto& l, const auto& r) {
        // For the same path the folder entry goes first, so it is the one that survives the
        // removal of duplicates below.
        return l.first != r.first ? before(l.first, r.first) : l.second > r.second;
    });
    // unique() drops only neighbours, so it relies on the sort having put equal paths side by
    // side.
    entries.erase(std::unique(entries.begin(), entries.end(), [](const auto& l, const auto& r) { return l.first == r.first; }),
                  entries.end());
}

std::string shareDateTimeText(ShareTime time) { return formattedTime(time, DateTimeStyle::mediumStyle, DateTimeStyle::shortStyle); }
std::string shareDateText(ShareTime time) { return formattedTime(time, DateTimeStyle::mediumStyle, DateTimeStyle::none); }
std::string shareTimeText(ShareTime time) { return formattedTime(time, DateTimeStyle::none, DateTimeStyle::shortStyle); }

}  // namespace tessaril::ui
