/*
 * Turns a download snapshot and the page's verification state into the words, flags and button
 * choice of a model card. The functions keep no state, so the caller passes the running checks and
 * stored results each time. Two of them work as a pair: showsVerificationRow decides whether the
 * row appears and verificationRowCase what it says. Both, like primaryDownloadButton, use
 * hasDeepFailureOnRecord for a failure kept in the snapshot.
 */
#include "ui/overview/DependencyValues.hpp"

#include <chrono>

#include <unicode/locid.h>

#include "localization/DateTimeText.hpp"
#include "localization/L10n.hpp"

namespace tessaril::ui::overview {

namespace {

std::string text(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

}  // namespace

std::string dependencyStatusLabel(models::DownloadArtifactStatus status) {
    using S = models::DownloadArtifactStatus;
    // The switch has no default, so a compiler that checks enum coverage can report a status added
    // later; the empty string after it answers for a value outside the enum.
    switch (status) {
        case S::notInstalled: return text("未下载");
        case S::queued: return text("排队中");
        case S::downloading: return text("下载中");
        case S::verifying: return text("正在校验");
        case S::paused: return text("已暂停");
        case S::stopped: return text("已停止");
        case S::installed: return text("已就绪");
        case S::failed: return text("失败");
    }
    return {};
}

std::string mediumDateShortTime(models::TimePoint time) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // The system's date text (ICU's default locale, from the session), like the page's figures.
    UErrorCode status = U_ZERO_ERROR;
    // ICU writes the locale as a BCP 47 tag, such as de-DE for German in Germany. On failure the
    // tag is emptied, so whatever was written is not passed on.
    std::string system = icu::Locale::getDefault().toLanguageTag<std::string>(status);
    if (U_FAILURE(status)) system.clear();
    return formatLocaleDateTime(milliseconds, system, DateTimeStyle::mediumStyle, DateTimeStyle::shortStyle);
}

std::string dependencyDownloadTimeText(const models::DownloadArtifactSnapshot& snapshot) {
    using S = models::DownloadArtifactStatus;
    switch (snapshot.status) {
        case S::notInstalled: return "—";
        case S::queued: return text("等待中");
        case S::downloading: return text("下载中");
        case S::verifying: return text("正在校验…");
        case S::paused: return text("已暂停");
        case S::stopped: return text("已停止");
        case S::installed: return snapshot.downloadedAt ? mediumDateShortTime(*snapshot.downloadedAt) : "—";
        case S::failed: return text("失败");
    }
    return "—";
}

std::string trustedLicenseName(const std::string& modelID, const models::ModelCatalog& catalog) {
    for (const auto& entry : catalog.entries()) {
        if (entry.modelID != modelID) continue;
        // Only the first entry of the model counts, and only a complete one names its licence: without a
        // pinned list of weights there is nothing the licence is known to cover.
        if (entry.files.empty() || !entry.firstSafetensors()) return "—";
        // One invalid file is enough to withhold the name: with three files and only the second
        // invalid, the loop returns the dash at the second.
        for (const auto& file : entry.files)
            if (!file.isValid()) return "—";
        return entry.licenseName;
    }
    return "—";
}

std::string sourceLinkTarget(const std::string& source) {
    static const std::string prefix = "https://";
    if (source.rfind(prefix, 0) == 0) return source;
    return prefix + source;
}

bool isActiveDownload(models::DownloadArtifactStatus status) {
    using S = models::DownloadArtifactStatus;
    return status == S::queued || status == S::downloading || status == S::verifying;
}

bool hasDeepFailureOnRecord(const models::DownloadArtifactSnapshot& snapshot) {
    // The status is tested too, so an error left from an earlier failure would not count once the
    // model downloads again.
    return snapshot.status == models::DownloadArtifactStatus::failed && snapshot.recordsDeepVerificationFailure();
}

bool isOptionalArtifact(const std::string& artifactID) {
    return models::DownloadCenter::explicitOnlyArtifactIDs().count(artifactID) > 0;
}

bool showsVerificationRow(const models::DownloadArtifactSnapshot& snapshot, const std::set<std::string>& validating,
                          const std::map<std::string, bool>& results) {
    // An active download hides the row even if a result is stored, so an older result is not shown
    // beside the new download.
    if (isActiveDownload(snapshot.status)) return false;
    return snapshot.status == models::DownloadArtifactStatus::installed || validating.count(snapshot.id) ||
           results.count(snapshot.id) || hasDeepFailureOnRecord(snapshot);
}

VerificationRowCase verificationRowCase(const models::DownloadArtifactSnapshot& snapshot,
                                        const std::set<std::string>& validating,
                                        const std::map<std::string, bool>& results) {
    // The order sets which source wins: a running check hides an older result, and a stored result
    // outranks the failure in the snapshot. An artifact with a stored pass that is being checked
    // again therefore reads as running.
    if (validating.count(snapshot.id)) return VerificationRowCase::running;
    if (const auto result = results.find(snapshot.id); result != results.end())
        return result->second ? VerificationRowCase::passed : VerificationRowCase::failed;
    if (hasDeepFailureOnRecord(snapshot)) return VerificationRowCase::failed;
    return VerificationRowCase::notChecked;
}

std::optional<PrimaryDownloadButton> primaryDownloadButton(const models::DownloadArtifactSnapshot& snapshot,
                                                           const std::map<std::string, bool>& results) {
    using S = models::DownloadArtifactStatus;
    switch (snapshot.status) {
        case S::notInstalled:
            if (isOptionalArtifact(snapshot.id)) return PrimaryDownloadButton{"开始下载", ModelDownloadAction::start};
            return std::nullopt;
        case S::paused: return PrimaryDownloadButton{"继续", ModelDownloadAction::resume};
        case S::stopped: return PrimaryDownloadButton{"开始下载", ModelDownloadAction::start};
        case S::failed: {
            const auto result = results.find(snapshot.id);
            // A failed deep check, whether in the stored results or on record in the snapshot,
            // gets no retry button. A failure with neither of them reaches the retry line below.
            if ((result != results.end() && !result->second) || hasDeepFailureOnRecord(snapshot)) return std::nullopt;
            return PrimaryDownloadButton{"重试", ModelDownloadAction::retry};
        }
        // Queued, downloading, verifying and installed models have no primary action. A status
        // added later also lands here and shows no button until it gets its own case.
        default: return std::nullopt;
    }
}

bool showsFolderAndDetails(models::DownloadArtifactStatus status) {
    using S = models::DownloadArtifactStatus;
    return status == S::paused || status == S::installed || status == S::failed;
}

}  // namespace tessaril::ui::overview
