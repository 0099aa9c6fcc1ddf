/*
 * Maps model, summary and backup states to the actions, texts and failure rows shown in the
 * interface. The functions keep no state between calls: the result follows from the arguments and,
 * where words are produced, from the interface language at the moment of the call. A returned text
 * therefore does not follow a later language change and has to be asked for again.
 */
#include "app/processing/ProcessingValues.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "localization/L10n.hpp"

namespace tessaril::processing_values {

namespace {

// The Chinese source text itself is the lookup key, so rewording a literal in this file also
// changes the key that is looked up.
std::string text(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

}  // namespace

platform::DomainError dependencyError(int code) {
    switch (code) {
        case 1: return platform::DomainError(dependencyErrorDomain, 1, text("模型目录尚不可用"));
        case 2:
            return platform::DomainError(dependencyErrorDomain, 2,
                                         text("模型目录删除失败。后台任务已恢复运行，请检查目录权限后重试。"));
        default:
            // Codes other than 1 and 2 end here and are reported as code 3: dependencyError(7)
            // carries code 3 and this text.
            return platform::DomainError(dependencyErrorDomain, 3,
                                         text("正在使用该模型的任务尚未结束。后台已请求暂停，请稍后再试。"));
    }
}

std::filesystem::path modelFolder(const models::DownloadArtifactDefinition& definition) {
    // "openai/whisper-small" becomes "models--openai--whisper-small", a single folder name without
    // a path separator.
    std::string name = "models--";
    for (std::size_t i = 0; i < definition.modelID.size(); ++i) {
        if (definition.modelID[i] == '/') name += "--";
        else name += definition.modelID[i];
    }
    return definition.cacheDirectory / name;
}

std::optional<models::ModelScheduler::Model> schedulerModel(std::string_view modelID) {
    if (modelID == summaryModelID) return models::ModelScheduler::Model::language;
    if (modelID == embeddingModelID) return models::ModelScheduler::Model::embedding;
    if (modelID == visionModelID) return models::ModelScheduler::Model::vision;
    // The recognition model's id ends here too; the comparisons above are exact, including case.
    return std::nullopt;
}

std::optional<ModelDownloadAction> speechModelAction(const std::optional<models::DownloadArtifactSnapshot>& snapshot) {
    using models::DownloadArtifactStatus;
    // An artifact without a snapshot is treated like one that is not installed.
    if (!snapshot) return ModelDownloadAction::start;
    switch (snapshot->status) {
        case DownloadArtifactStatus::notInstalled:
        case DownloadArtifactStatus::stopped: return ModelDownloadAction::start;
        case DownloadArtifactStatus::paused: return ModelDownloadAction::resume;
        case DownloadArtifactStatus::failed: return ModelDownloadAction::retry;
        case DownloadArtifactStatus::queued:
        case DownloadArtifactStatus::downloading:
        case DownloadArtifactStatus::verifying:
        case DownloadArtifactStatus::installed: return std::nullopt;
    }
    // Reached when the status holds none of the listed values. The switch has no default, so
    // compilers that check enum switches can report a newly added status.
    return std::nullopt;
}

std::string summaryLanguage(std::string_view languageCode) {
    // The match is exact: "zh" or "zh-CN" falls through to "en-US".
    if (languageCode == "zh-Hant") return "zh-Hant-TW";
    if (languageCode == "zh-Hans") return "zh-Hans-CN";
    return "en-US";
}

std::string summaryStatusText(const ItemSummaryState& state, const std::optional<PDFSummaryProgressValue>& progress) {
    using Status = ItemSummaryState::Status;
    switch (state.status) {
        case Status::none: return text("尚未创建摘要任务");
        case Status::pending: return state.errorMessage ? *state.errorMessage : text("等待生成摘要");
        case Status::waitingModel: return text("等待安装 Qwen3 1.7B 4-bit");
        case Status::running: {
            if (!progress) return state.errorMessage ? *state.errorMessage : text("正在本地生成摘要…");
            if (!state.errorMessage) return progress->title();
            static const std::string comma = "\xEF\xBC\x8C";  // U+FF0C FULLWIDTH COMMA
            // The message up to its first full-width comma is kept and the progress title replaces
            // the rest: "A，B" with the title "T" gives "A，T". Without a comma, find returns npos
            // and substr keeps the whole message.
            const auto cut = state.errorMessage->find(comma);
            return state.errorMessage->substr(0, cut) + comma + progress->title();
        }
        case Status::succeeded: return text("内容摘要");
        case Status::failed: return state.errorMessage ? *state.errorMessage : text("摘要生成失败");
        case Status::cancelled: return text("摘要生成已取消");
        case Status::stale: return text("旧摘要已失效");
        case Status::notNeededEmpty: return text("空文档无需摘要");
    }
    return {};
}

std::optional<AnalyticsFailure> downloadAnalyticsFailure(const models::DownloadArtifactSnapshot& snapshot) {
    if (snapshot.status != models::DownloadArtifactStatus::failed || !snapshot.lastError || snapshot.lastError->empty())
        return std::nullopt;
    AnalyticsFailure row;
    row.id = "download-" + snapshot.id;
    row.itemName = snapshot.name;
    row.taskName = text("依赖下载");
    // The failure as the download centre recorded it: the list keeps the words the user was shown then.
    row.message = *snapshot.lastError;
    row.failedAt =
        std::chrono::duration_cast<std::chrono::milliseconds>(snapshot.updatedAt.time_since_epoch()).count();
    // The code is derived in two passes: the result of the first, made from "download" and the
    // message, is the second argument of the next.
    const auto derived = AnalyticsFailure::deriveErrorCode("download", std::nullopt, row.message);
    row.errorCode = AnalyticsFailure::deriveErrorCode("", derived, row.message);
    return row;
}

std::optional<AnalyticsFailure> backupAnalyticsFailure(const std::optional<std::string>& lastError) {
    if (!lastError || lastError->empty()) return std::nullopt;
    AnalyticsFailure row;
    // The id is fixed, so successive failures give rows with the same id. failedAt keeps its
    // default, since only a text comes in.
    row.id = "backup-last-error";
    row.itemName = text("自动备份");
    row.taskName = text("自动备份");
    row.message = *lastError;
    row.errorCode = AnalyticsFailure::deriveErrorCode("", std::string("E70001"), row.message);
    return row;
}

bool isVisualMediaExtension(std::string_view extension) {
    static constexpr std::array<std::string_view, 13> extensions = {"jpg",  "jpeg", "png", "heic", "heif",
                                                                    "tif",  "tiff", "webp", "gif", "bmp",
                                                                    "mov",  "mp4",  "m4v"};
    std::string lower(extension);
    // The lambda takes unsigned char because std::tolower is undefined for negative values. The
    // extension comes without its dot: "JPG" matches, ".jpg" does not.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::find(extensions.begin(), extensions.end(), lower) != extensions.end();
}

}  // namespace tessaril::processing_values
