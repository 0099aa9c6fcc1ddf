#pragma once

// The values of the processing and model actions that need no shell: the download actions, the dependency
// errors, the model folders and scheduler models of the four artifacts, the summary status text and the
// failure rows of failed downloads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "index/summaries/SummaryTypes.hpp"
#include "models/DownloadCenter.hpp"
#include "models/scheduler/ModelScheduler.hpp"
#include "platform/Errors.hpp"
#include "vault/Records.hpp"
#include "vault/model/ProcessingFailureCodes.hpp"

namespace tessaril {

using PDFSummaryProgressValue = summaries::PDFSummaryProgress;

// What a view asks of a model artifact (one byte, raw values as listed).
enum class ModelDownloadAction : std::uint8_t { start = 0, pause = 1, resume = 2, retry = 3, verify = 4 };

namespace processing_values {

inline const std::string summaryModelID = "mlx-community/Qwen3-1.7B-4bit";
inline const std::string embeddingModelID = "mlx-community/multilingual-e5-small-mlx";
inline const std::string visionModelID = "mlx-community/Qwen3-VL-2B-Instruct-4bit";
inline const std::string speechModelID = "Qwen/Qwen3-TTS-12Hz-0.6B-Base";
inline const std::string recognitionModelID = "openai/whisper-small";

// The errors the model actions raise themselves: domain "DornWick.Dependency", codes 1 to 3, whose
// description (already localized) is what the user sees.
inline constexpr const char* dependencyErrorDomain = "DornWick.Dependency";
platform::DomainError dependencyError(int code);

// "models--" + the model id with every "/" replaced by "--", inside the definition's cache directory.
std::filesystem::path modelFolder(const models::DownloadArtifactDefinition& definition);

// The scheduler model that serves an artifact; none for the speech model and unknown ids.
std::optional<models::ModelScheduler::Model> schedulerModel(std::string_view modelID);

// The action that starts or resumes a voice model (read aloud, voice input) from its snapshot's status; none
// while it is queued, downloading, verifying or installed.
std::optional<ModelDownloadAction> speechModelAction(const std::optional<models::DownloadArtifactSnapshot>& snapshot);

// The summary language for an interface language: "zh-Hant-TW", "zh-Hans-CN" or "en-US".
std::string summaryLanguage(std::string_view languageCode);

// The detail inspector's one-line summary status, in the current interface language.
std::string summaryStatusText(const ItemSummaryState& state, const std::optional<PDFSummaryProgressValue>& progress);

// The failure row of a failed download with a message; none otherwise.
std::optional<AnalyticsFailure> downloadAnalyticsFailure(const models::DownloadArtifactSnapshot& snapshot);
// The row of the last automatic backup's failure; none for an empty or missing text.
std::optional<AnalyticsFailure> backupAnalyticsFailure(const std::optional<std::string>& lastError);

// The lower-cased extension is one of an image or a video the vision model describes.
bool isVisualMediaExtension(std::string_view extension);

}  // namespace processing_values
}  // namespace tessaril
