#pragma once

// What a model card of the overview page shows, as pure functions of a download snapshot and the page's view
// state: the status words, the download time, the licence name from the trusted catalog, the link target of
// the source, the verification row's case and the primary action. Texts in the current interface language.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/processing/ProcessingValues.hpp"
#include "models/DownloadCenter.hpp"
#include "models/TrustedModelDownload.hpp"

namespace tessaril::ui::overview {

// "未下载", "排队中", … for the card's header.
std::string dependencyStatusLabel(models::DownloadArtifactStatus status);
// The value of the "下载时间" row; `dateText` formats an installed model's download time.
std::string dependencyDownloadTimeText(const models::DownloadArtifactSnapshot& snapshot);
// The download time in medium date and short time of the interface locale.
std::string mediumDateShortTime(models::TimePoint time);
// The licence name of the first catalog entry of the model, when that entry is complete or ships without a file
// list (the hub lists its files); "—" otherwise.
std::string trustedLicenseName(const std::string& modelID, const models::ModelCatalog& catalog);
// `source` as an absolute web address ("https://" in front unless it is there).
std::string sourceLinkTarget(const std::string& source);

// Queued, downloading or verifying.
bool isActiveDownload(models::DownloadArtifactStatus status);
// Failed, with a last error that begins with the localized "深度校验".
bool hasDeepFailureOnRecord(const models::DownloadArtifactSnapshot& snapshot);
bool isOptionalArtifact(const std::string& artifactID);

enum class VerificationRowCase { running, passed, failed, notChecked };
// Whether the card shows the verification row at all, and which case it shows.
bool showsVerificationRow(const models::DownloadArtifactSnapshot& snapshot, const std::set<std::string>& validating,
                          const std::map<std::string, bool>& results);
VerificationRowCase verificationRowCase(const models::DownloadArtifactSnapshot& snapshot,
                                        const std::set<std::string>& validating,
                                        const std::map<std::string, bool>& results);

struct PrimaryDownloadButton {
    std::string title;  // the key: "开始下载", "继续" or "重试"
    ModelDownloadAction action;
    bool operator==(const PrimaryDownloadButton&) const = default;
};
std::optional<PrimaryDownloadButton> primaryDownloadButton(const models::DownloadArtifactSnapshot& snapshot,
                                                           const std::map<std::string, bool>& results);
// Paused, installed or failed: "在 Finder 中查看" and the details toggle.
bool showsFolderAndDetails(models::DownloadArtifactStatus status);

}  // namespace tessaril::ui::overview
