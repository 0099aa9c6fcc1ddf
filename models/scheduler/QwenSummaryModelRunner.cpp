/*
 * Finds, installs, loads and runs a Qwen3 summary model. Installing creates the model root,
 * downloads the files only if no usable folder is found, then loads the model from the verified
 * snapshot and stores it in the loaded-model slot. Counting and generating both take their
 * container from that slot and build their tokens through the same prompt preparation, so a count
 * agrees with what a generation is fed. Text from the user is kept apart from the chat template
 * until both are token ids. An atomic flag lets one generation run at a time, while token counts
 * do not wait for it.
 */
#include "models/scheduler/QwenSummaryModelRunner.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>
#include <unicode/unistr.h>

#include "models/DownloadCenter.hpp"
#include "models/LocalModelManifest.hpp"
#include "models/ModelSourceError.hpp"
#include "models/PinnedModelSnapshot.hpp"
#include "models/TrustedModelDownload.hpp"
#include "platform/PrivateFolders.hpp"
#include "platform/Errors.hpp"
#include "runtime/Generation.hpp"
#include "runtime/Qwen3Model.hpp"
#include "runtime/RuntimeError.hpp"
#include "runtime/tokenizer/Tokenizer.hpp"

namespace tessaril::models {
namespace fs = std::filesystem;

// The Chinese sentence is the lookup key for the translation, so rewording it here also means
// changing the key in the translation tables.
std::string QwenSummaryModelRunner::ModelError::localizedDescription() const {
    return L10n::localizedString("Qwen3 1.7B 模型尚未安装。", L10n::currentLanguageCode());
}

namespace {
// 8 MiB (8,388,608 bytes). A larger configuration file is treated like an unreadable one.
constexpr std::uintmax_t maximumConfigBytes = 8ull << 20;

// Checks the size before allocating, so an oversized file costs no memory. If the file shrinks
// between the size query and the read, the short read fails and gives nullopt; an empty file gives
// an empty string, not nullopt.
std::optional<std::string> readSmallFile(const fs::path& path, std::uintmax_t limit) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || size > limit) return std::nullopt;
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
    return bytes;
}

// Case folding through ICU makes "Qwen3" and "QWEN3" compare equal to the lowercase literals used
// below.
std::string folded(const std::string& text) {
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
    value.foldCase();
    std::string out;
    value.toUTF8String(out);
    return out;
}

// A folder that holds weights and both tokenizer files.
bool holdsModelFiles(const fs::path& folder) {
    std::error_code error;
    bool weights = false, tokenizer = false, tokenizerConfig = false;
    // Looks only at the folder's direct entries and compares names exactly. The error_code forms
    // keep a missing or unreadable folder from throwing; an error part way through also makes the
    // result false, even if all three kinds of file were already seen.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        weights = weights || name.ends_with(".safetensors");
        tokenizer = tokenizer || name == "tokenizer.json";
        tokenizerConfig = tokenizerConfig || name == "tokenizer_config.json";
    }
    return !error && weights && tokenizer && tokenizerConfig;
}
}  // namespace

bool isQwen3ModelConfiguration(const fs::path& configFile) {
    const auto bytes = readSmallFile(configFile, maximumConfigBytes);
    if (!bytes) return false;
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line rejects.
    const auto json = nlohmann::json::parse(*bytes, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return false;
    // A match here settles the answer, but another value does not rule the model out: "qwen3_moe"
    // fails this equality test, and an architecture named "Qwen3MoeForCausalLM" would still be
    // accepted below.
    if (auto type = json.find("model_type"); type != json.end() && type->is_string() &&
                                              folded(type->get<std::string>()) == "qwen3")
        return true;
    const auto architectures = json.find("architectures");
    if (architectures == json.end() || !architectures->is_array()) return false;
    // One entry that is not a string rejects the whole list, which also means the
    // get<std::string>() below cannot throw. An empty list passes this test and then fails any_of,
    // so the result is false.
    if (!std::all_of(architectures->begin(), architectures->end(), [](const auto& v) { return v.is_string(); })) return false;
    return std::any_of(architectures->begin(), architectures->end(), [](const auto& value) {
        return folded(value.template get<std::string>()).find("qwen3") != std::string::npos;
    });
}

namespace {
// The verified snapshot under the model root, then the legacy root: a folder with a Qwen3 configuration,
// weights and both tokenizer files, whose manifest validates (or whose earlier-form manifest is upgraded).
PinnedModelSnapshot::Options snapshotOptions(const fs::path& modelRoot, const std::optional<fs::path>& legacyModelRoot) {
    PinnedModelSnapshot::Options options;
    // The order matters: the current root comes first and the legacy root, if given, after it.
    options.roots.push_back(modelRoot);
    if (legacyModelRoot) options.roots.push_back(*legacyModelRoot);
    options.modelID = QwenSummaryModelRunner::repositoryID;
    options.revision = QwenSummaryModelRunner::pinnedRevision;
    options.accepts = [](const fs::path& folder) {
        return isQwen3ModelConfiguration(folder / "config.json") && holdsModelFiles(folder);
    };
    // The whole root is searched, not only the hub layout, so a model an earlier version placed elsewhere in
    // the store is still found; a folder counts only once its manifest validated or an earlier-form manifest
    // was upgraded.
    options.locate = [accepts = options.accepts](const fs::path& root) {
        // The cheap configuration and file-name test comes first, so manifests are examined only
        // for folders that look like this model. The upgrade of an earlier-form manifest is tried
        // only after plain validation has failed.
        return PinnedModelSnapshot::firstConfiguredFolder(root, [&](const fs::path& folder) {
            if (!accepts(folder)) return false;
            const std::string id = QwenSummaryModelRunner::repositoryID;
            const std::string revision = QwenSummaryModelRunner::pinnedRevision;
            return LocalModelManifest::validate(folder, id, revision) ||
                   LocalModelManifest::adoptOrValidate(folder, id, revision);
        });
    };
    return options;
}
}  // namespace

// snapshot_ is built from the members modelRoot_ and legacyModelRoot_, because the parameters have
// been moved from by then. Members are initialized in declaration order, so both roots must stay
// declared before snapshot_.
QwenSummaryModelRunner::QwenSummaryModelRunner(fs::path modelRoot, const ModelCatalog* catalog,
                                               DownloadCenter* downloads, runtime::ComputePool* pool,
                                               std::optional<fs::path> legacyModelRoot)
    : modelRoot_(std::move(modelRoot)),
      legacyModelRoot_(std::move(legacyModelRoot)),
      catalog_(catalog),
      downloads_(downloads),
      pool_(pool),
      snapshot_(snapshotOptions(modelRoot_, legacyModelRoot_)) {}

std::optional<fs::path> QwenSummaryModelRunner::installedModelDirectory() const { return snapshot_.installed(); }

bool QwenSummaryModelRunner::isInstalled() { return installedModelDirectory().has_value(); }

// Makes sure the files are present but does not load the model; the final `loading` stage
// announces the step that install() performs next.
void QwenSummaryModelRunner::download(const Progress& progress, const Stage& stage) {
    std::error_code error;
    platform::makePrivateFolder(modelRoot_, {}, error);
    if (error) throw fs::filesystem_error("cannot create the model folder", modelRoot_, error);
    const ModelCatalog& catalog = catalog_ ? *catalog_ : ModelCatalog::shipped();
    // Comes before any transfer, so a model the catalog does not allow is refused without fetching
    // anything.
    catalog.requireInstallable(repositoryID, std::string(pinnedRevision));  // throws catalogUnavailable
    DownloadCenter& center = downloads_ ? *downloads_ : DownloadCenter::shared();
    // The install step runs only when the files must be fetched; it reports `verifying` once they are in,
    // before the licence documents are installed.
    auto transfer = center.standardTransferOperation(repositoryID, [stage] {
        if (stage) stage(SummaryModelInstallStage::verifying);
    });
    center.ensureInstalled(repositoryID, [transfer, progress](const DownloadCenter::ProgressHandler& handler,
                                                              std::stop_token stop) {
        return transfer(
            [&](std::int64_t received, std::int64_t total) {
                handler(received, total);
                // Progress is a fraction, so 50 of 200 bytes gives 0.25. A total of zero or less
                // is skipped, which avoids a division by zero; the centre's own handler still
                // receives the raw numbers.
                if (progress && total > 0) progress(static_cast<double>(received) / static_cast<double>(total));
            },
            stop);
    });
    if (stage) stage(SummaryModelInstallStage::loading);
}

namespace {
// The contents of the added tokens that "tokenizer.json" and "tokenizer_config.json" declare.
std::vector<std::string> addedTokenTexts(const fs::path& folder) {
    // The set drops duplicates, since the same token is usually declared in both files.
    std::set<std::string> texts;
    // An entry may be a bare string or an object with a "content" string; other shapes are
    // ignored.
    auto collect = [&](const nlohmann::json& entry) {
        if (entry.is_string()) texts.insert(entry.get<std::string>());
        else if (entry.is_object())
            if (auto content = entry.find("content"); content != entry.end() && content->is_string())
                texts.insert(content->get<std::string>());
    };
    // The limit here is 128 MiB because this file holds the whole vocabulary. A file that is
    // missing, too large or malformed adds no texts and raises no error here.
    if (auto bytes = readSmallFile(folder / "tokenizer.json", 128ull << 20)) {
        const auto json = nlohmann::json::parse(*bytes, nullptr, false);
        if (json.is_object())
            if (auto list = json.find("added_tokens"); list != json.end() && list->is_array())
                for (const auto& entry : *list) collect(entry);
    }
    if (auto bytes = readSmallFile(folder / "tokenizer_config.json", maximumConfigBytes)) {
        const auto json = nlohmann::json::parse(*bytes, nullptr, false);
        if (json.is_object())
            if (auto decoder = json.find("added_tokens_decoder"); decoder != json.end() && decoder->is_object())
                for (const auto& [id, entry] : decoder->items()) collect(entry);
    }
    // An empty text marks no place where a prompt could be cut.
    texts.erase(std::string());
    return {texts.begin(), texts.end()};
}

// The container is handed out only when model, tokenizer and token texts are all in place; an
// exception from any step discards the partly filled one.
std::shared_ptr<QwenSummaryModelRunner::Container> loadFrom(const fs::path& folder, runtime::ComputePool* pool) {
    auto container = std::make_shared<QwenSummaryModelRunner::Container>();
    container->model = runtime::Qwen3Model::load(folder, pool);
    container->tokenizer = tokenizer::Tokenizer::loadFromFolder(folder);
    container->addedTokenTexts = addedTokenTexts(folder);
    return container;
}
}  // namespace

// The stages run in order: downloading, verifying if files were fetched, loading, finalizing. Both
// callbacks may be empty.
void QwenSummaryModelRunner::install(const Progress& progress, const Stage& stage, std::stop_token stop) {
    if (stage) stage(SummaryModelInstallStage::downloading);
    std::error_code error;
    platform::makePrivateFolder(modelRoot_, {}, error);
    if (error) throw fs::filesystem_error("cannot create the model folder", modelRoot_, error);
    if (!installedModelDirectory()) download(progress, stage);  // reports `verifying` (when fetched) and `loading`
    else if (stage) stage(SummaryModelInstallStage::loading);
    // A stop requested during the download is noticed here, before the costly verification and
    // load.
    if (stop.stop_requested()) throw platform::CancellationError();
    // installedModelDirectory() above only decides whether to download; the model is loaded from
    // the folder that verified() returns.
    auto folder = snapshot_.verified();
    if (!folder) throw ModelError::notInstalled();
    auto container = loadFrom(*folder, pool_);
    if (progress) progress(1.0);
    if (stage) stage(SummaryModelInstallStage::finalizing);
    // The slot is filled last, so a failed load leaves its earlier content untouched.
    loaded_.set(std::move(container));
}

// Callers hold the returned shared_ptr for as long as they use the model, which keeps it alive
// even if the slot is emptied meanwhile.
std::shared_ptr<QwenSummaryModelRunner::Container> QwenSummaryModelRunner::loadedContainer() {
    return loaded_.getVerified(
        snapshot_, [&](const fs::path& folder) { return loadFrom(folder, pool_); },
        [] { return ModelError::notInstalled(); });
}

// Drops only the slot's reference. A generation in progress keeps its own, so the memory is freed
// when the last user finishes.
void QwenSummaryModelRunner::unloadModel() { loaded_.reset(); }

bool QwenSummaryModelRunner::isModelLoaded() { return loaded_.isLoaded(); }

// For example, with the added token "<think>", the text "a<think>b" has a match at 1 and is cut at
// 2, giving the pieces "a<" and "think>b". Neither holds the token whole, so the tokenizer spells
// it out as ordinary text.
std::vector<std::int32_t> QwenSummaryModelRunner::encodePlainText(const Container& container, const std::string& text) {
    // Cut the text inside every occurrence of an added token's text, so that no piece holds one whole,
    // and encode the pieces one after the other.
    std::set<std::size_t> cuts;
    for (const auto& token : container.addedTokenTexts) {
        // Finds the length of the token's first character by skipping UTF-8 continuation bytes
        // (10xxxxxx). A token that starts with a three-byte character gives 3, so the cut falls
        // between characters and not inside one.
        std::size_t firstScalar = 1;
        while (firstScalar < token.size() && (static_cast<unsigned char>(token[firstScalar]) & 0xC0) == 0x80) ++firstScalar;
        if (firstScalar >= token.size()) continue;  // a one-character token cannot be cut
        // Searching on from at + 1 also finds overlapping matches: "aba" occurs in "ababa" at 0
        // and at 2, and both need a cut.
        for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 1))
            cuts.insert(at + firstScalar);
    }
    std::vector<std::int32_t> ids;
    std::size_t start = 0;
    // The end of the text closes the last piece. For an empty text this is a cut at 0, which the
    // loop skips, so no ids result.
    cuts.insert(text.size());
    for (std::size_t cut : cuts) {
        if (cut <= start) continue;
        const auto piece = container.tokenizer->encode(std::string_view(text).substr(start, cut - start), false);
        ids.insert(ids.end(), piece.begin(), piece.end());
        start = cut;
    }
    return ids;
}

// The placeholder starts with U+E000, a private-use character, and grows until the text does not
// contain it, at the latest when it is longer than the text. The template sees only the
// placeholder, so it cannot trim or alter the user text.
std::vector<std::int32_t> QwenSummaryModelRunner::preparedPrompt(const Container& container, const std::string& text) const {
    // Render the template around a placeholder the text does not contain, then encode the template's parts
    // with their special tokens and the user text as plain text.
    std::string placeholder = "\xEE\x80\x80tessaril-user-text";
    while (text.find(placeholder) != std::string::npos) placeholder += "\xEE\x80\x80";
    tokenizer::TemplateJson messages = tokenizer::TemplateJson::array();
    messages.push_back({{"role", "user"}, {"content", placeholder}});
    const std::string rendered = container.tokenizer->renderChatTemplate(messages);
    const std::size_t at = rendered.find(placeholder);
    // Without an occurrence there is no place for the user text; with a second one, a placeholder
    // would stay in the tail and reach the model.
    if (at == std::string::npos || rendered.find(placeholder, at + 1) != std::string::npos)
        throw std::runtime_error("the chat template does not place the user text once");
    // Head, user text and tail are encoded separately and joined as ids, so no token can form
    // across the seams between template and user text.
    auto ids = container.tokenizer->encode(std::string_view(rendered).substr(0, at), false);
    const auto user = encodePlainText(container, text);
    ids.insert(ids.end(), user.begin(), user.end());
    const auto tail = container.tokenizer->encode(std::string_view(rendered).substr(at + placeholder.size()), false);
    ids.insert(ids.end(), tail.begin(), tail.end());
    return ids;
}

// The count includes the template's own tokens, not just those of the text, and may load the model
// first.
int QwenSummaryModelRunner::tokenCount(const std::string& text, std::stop_token) {
    auto container = loadedContainer();
    return static_cast<int>(preparedPrompt(*container, text).size());
}

std::string QwenSummaryModelRunner::generate(const std::string& prompt, int maxTokens, std::stop_token stop) {
    // One generation at a time on this runner.
    for (bool expected = false; !isGenerating_.compare_exchange_strong(expected, true); expected = false) {
        // Checked on each round, so a cancelled waiter leaves after at most about one 100 ms
        // sleep. A failed exchange sets `expected` to true, which is why the loop resets it to
        // false before the next try.
        if (stop.stop_requested()) throw platform::CancellationError();
        if (turnObserver) turnObserver(GenerationTurn::waiting);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Releases the runner on every way out, exceptions included. It is created only after the flag
    // was taken, so a waiter that gives up does not clear the flag of the generation still
    // running.
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag = false; }
    } clear{isGenerating_};
    if (turnObserver) turnObserver(GenerationTurn::taken);
    // The stop may have fired since the last check or during the observer call; testing again
    // avoids loading the model for nothing.
    if (stop.stop_requested()) throw platform::CancellationError();
    auto container = loadedContainer();
    auto tokens = preparedPrompt(*container, prompt);
    runtime::GenerateParameters parameters;
    parameters.maxTokens = maxTokens;
    // A temperature of 0.2 favours the likeliest tokens strongly, while a topP of 1 and a minP of
    // 0 cut nothing from the distribution.
    parameters.temperature = 0.2f;
    parameters.topP = 1.0f;
    parameters.topK = 0;
    parameters.minP = 0.0f;
    std::vector<std::int32_t> extraStops;
    // The tokenizer may define no end token; the list then stays empty.
    if (auto eos = container->tokenizer->eosTokenId()) extraStops.push_back(*eos);
    try {
        runtime::TokenIterator iterator(container->model, std::move(tokens), parameters, stop, extraStops);
        // One decoder serves the whole run because a character can be spread over several tokens;
        // finish() must come after the last push() to add what is still held back.
        auto decoder = container->tokenizer->streamDecoder(true);
        std::string text;
        while (auto token = iterator.next()) text += decoder.push(*token);
        text += decoder.finish();
        return text;
    } catch (const runtime::CancelledError&) {
        // Turns the runtime's own cancellation type into the one that the SummaryModelRunner
        // interface promises. Text generated so far is dropped; other exceptions pass through.
        throw platform::CancellationError();
    }
}

}  // namespace tessaril::models
