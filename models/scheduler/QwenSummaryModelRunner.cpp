#include "models/scheduler/QwenSummaryModelRunner.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "models/DownloadCenter.hpp"
#include "models/LocalModelManifest.hpp"
#include "models/ModelSourceError.hpp"
#include "models/TrustedModelDownload.hpp"
#include "platform/Errors.hpp"
#include "runtime/Generation.hpp"
#include "runtime/Qwen3Model.hpp"
#include "runtime/RuntimeError.hpp"
#include "runtime/tokenizer/Tokenizer.hpp"

namespace tessaril::models {
namespace fs = std::filesystem;

std::string QwenSummaryModelRunner::ModelError::localizedDescription() const {
    return L10n::localizedString("Qwen3 1.7B 模型尚未安装。", L10n::currentLanguageCode());
}

QwenSummaryModelRunner::QwenSummaryModelRunner(fs::path modelRoot, const ModelCatalog* catalog,
                                               DownloadCenter* downloads, runtime::ComputePool* pool)
    : modelRoot_(std::move(modelRoot)), catalog_(catalog), downloads_(downloads), pool_(pool) {}

std::optional<fs::path> QwenSummaryModelRunner::installedModelDirectory() const {
    try {
        if (auto snapshot = LocalModelManifest::installedSnapshot(modelRoot_, repositoryID, pinnedRevision)) return snapshot;
        if (LocalModelManifest::validate(modelRoot_, repositoryID, pinnedRevision)) return modelRoot_;
    } catch (...) {
    }
    return std::nullopt;
}

bool QwenSummaryModelRunner::isInstalled() { return installedModelDirectory().has_value(); }

void QwenSummaryModelRunner::download(const Progress& progress, const Stage& stage) {
    std::error_code error;
    fs::create_directories(modelRoot_, error);
    if (error) throw fs::filesystem_error("cannot create the model folder", modelRoot_, error);
    const ModelCatalog& catalog = catalog_ ? *catalog_ : ModelCatalog::shipped();
    catalog.lookup(repositoryID, std::string(pinnedRevision));  // throws catalogUnavailable
    DownloadCenter& center = downloads_ ? *downloads_ : DownloadCenter::shared();
    auto transfer = center.standardTransferOperation(repositoryID);
    if (stage) stage(SummaryModelInstallStage::downloading);
    center.ensureInstalled(repositoryID, [transfer, progress](const DownloadCenter::ProgressHandler& handler,
                                                              std::stop_token stop) {
        return transfer(
            [&](std::int64_t received, std::int64_t total) {
                handler(received, total);
                if (progress && total > 0) progress(static_cast<double>(received) / static_cast<double>(total));
            },
            stop);
    });
    if (stage) stage(SummaryModelInstallStage::verifying);
}

namespace {
std::shared_ptr<QwenSummaryModelRunner::Container> loadFrom(const fs::path& folder, runtime::ComputePool* pool) {
    auto container = std::make_shared<QwenSummaryModelRunner::Container>();
    container->model = runtime::Qwen3Model::load(folder, pool);
    container->tokenizer = tokenizer::Tokenizer::loadFromFolder(folder);
    return container;
}
}  // namespace

void QwenSummaryModelRunner::install(const Progress& progress, const Stage& stage, std::stop_token stop) {
    if (stage) stage(SummaryModelInstallStage::downloading);
    std::error_code error;
    fs::create_directories(modelRoot_, error);
    if (error) throw fs::filesystem_error("cannot create the model folder", modelRoot_, error);
    if (!installedModelDirectory()) download(progress, stage);
    if (stop.stop_requested()) throw platform::CancellationError();
    auto folder = installedModelDirectory();
    if (!folder) throw ModelError::notInstalled();
    if (stage) stage(SummaryModelInstallStage::loading);
    auto container = loadFrom(*folder, pool_);
    if (progress) progress(1.0);
    if (stage) stage(SummaryModelInstallStage::finalizing);
    loaded_.set(std::move(container));
}

std::shared_ptr<QwenSummaryModelRunner::Container> QwenSummaryModelRunner::loadedContainer() {
    return loaded_.get([&] {
        auto folder = installedModelDirectory();
        if (!folder) throw ModelError::notInstalled();
        return loadFrom(*folder, pool_);
    });
}

void QwenSummaryModelRunner::unloadModel() { loaded_.reset(); }

bool QwenSummaryModelRunner::isModelLoaded() { return loaded_.isLoaded(); }

std::vector<std::int32_t> QwenSummaryModelRunner::preparedPrompt(const Container& container, const std::string& text) const {
    tokenizer::TemplateJson messages = tokenizer::TemplateJson::array();
    messages.push_back({{"role", "user"}, {"content", text}});
    return container.tokenizer->applyChatTemplate(messages);
}

int QwenSummaryModelRunner::tokenCount(const std::string& text, std::stop_token) {
    auto container = loadedContainer();
    return static_cast<int>(preparedPrompt(*container, text).size());
}

std::string QwenSummaryModelRunner::generate(const std::string& prompt, int maxTokens, std::stop_token stop) {
    // One generation at a time on this runner.
    for (bool expected = false; !isGenerating_.compare_exchange_strong(expected, true); expected = false) {
        if (stop.stop_requested()) throw platform::CancellationError();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag = false; }
    } clear{isGenerating_};
    if (stop.stop_requested()) throw platform::CancellationError();
    auto container = loadedContainer();
    auto tokens = preparedPrompt(*container, prompt);
    runtime::GenerateParameters parameters;
    parameters.maxTokens = maxTokens;
    std::vector<std::int32_t> extraStops;
    if (auto eos = container->tokenizer->eosTokenId()) extraStops.push_back(*eos);
    try {
        runtime::TokenIterator iterator(container->model, std::move(tokens), parameters, stop, extraStops);
        auto decoder = container->tokenizer->streamDecoder(true);
        std::string text;
        while (auto token = iterator.next()) text += decoder.push(*token);
        text += decoder.finish();
        return text;
    } catch (const runtime::CancelledError&) {
        throw platform::CancellationError();
    }
}

}  // namespace tessaril::models
