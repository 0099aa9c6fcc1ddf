/*
 * Turns texts into unit-length vectors with a locally stored encoder, and finds, installs and
 * loads the model that this needs. A request runs from embedPassages or embedQuery, which add a
 * prefix, through embed, which fetches the loaded container and checks the vector size, to
 * embedBatch, which tokenises, pads, runs the encoder and pools. install fills the same slot that
 * loadedContainer reads, so embedding works after an explicit install as well as by loading on
 * first use. Callers hold the container by shared pointer, and its mutex lets one batch at a time
 * run on it.
 */
#include "index/semantic/E5EmbeddingModelRunner.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "models/DownloadCenter.hpp"
#include "models/LocalModelManifest.hpp"
#include "models/ModelSourceError.hpp"
#include "models/PinnedModelSnapshot.hpp"
#include "models/PinnedSnapshotDownload.hpp"
#include "models/TrustedModelDownload.hpp"
#include "platform/PrivateFolders.hpp"
#include "platform/Errors.hpp"
#include "runtime/BertEncoder.hpp"
#include "runtime/RuntimeError.hpp"
#include "runtime/tokenizer/Tokenizer.hpp"

namespace tessaril::semantic {
namespace fs = std::filesystem;

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A folder with ".safetensors" weights and "tokenizer.json".
bool holdsModelFiles(const fs::path& folder) {
    bool weights = false, tokenizerFile = false;
    std::error_code error;
    // The error-code forms are used so that a missing or unreadable folder counts as holding no
    // model instead of throwing. An error part-way through also gives false, even if both files
    // were already seen.
    for (fs::directory_iterator entries(folder, error), none; !error && entries != none; entries.increment(error)) {
        const std::string entry = entries->path().filename().string();
        weights = weights || endsWith(entry, ".safetensors");
        tokenizerFile = tokenizerFile || entry == "tokenizer.json";
    }
    return !error && weights && tokenizerFile;
}

// The first folder, in the order the store is enumerated, that holds "config.json", ".safetensors" weights
// and "tokenizer.json" and whose install manifest validates for the pinned model or, being of the earlier
// form, can be upgraded. Hidden entries are skipped with everything below them (a download staging folder
// is never searched); the hub cache layout below the root is not relied upon.
std::optional<fs::path> locateModelFolder(const fs::path& root) {
    const std::string modelID = E5EmbeddingModelRunner::repositoryID;
    const std::string revision = E5EmbeddingModelRunner::pinnedRevision;
    return models::PinnedModelSnapshot::firstConfiguredFolder(root, [&](const fs::path& folder) {
        // The look at file names comes first, so manifests are consulted only for folders that
        // could hold the model, and adoption is tried only after plain validation has refused.
        return holdsModelFiles(folder) && (models::LocalModelManifest::validate(folder, modelID, revision) ||
                                           models::LocalModelManifest::adoptOrValidate(folder, modelID, revision));
    });
}

// The repository and revision are the constants that locateModelFolder and download use as well,
// so the folder that is looked for matches what is fetched. A change of the pinned model has to go
// through those constants.
models::PinnedModelSnapshot::Options snapshotOptions(const fs::path& root) {
    models::PinnedModelSnapshot::Options options;
    options.roots = {root};
    options.modelID = E5EmbeddingModelRunner::repositoryID;
    options.revision = E5EmbeddingModelRunner::pinnedRevision;
    options.accepts = holdsModelFiles;
    options.locate = [](const fs::path& store) { return locateModelFolder(store); };
    return options;
}

// Turns the error code into an exception that carries the path, so download and install stop here
// when the store cannot be created.
void createRoot(const fs::path& root) {
    std::error_code error;
    platform::makePrivateFolder(root, {}, error);
    if (error) throw fs::filesystem_error("cannot create the model folder", root, error);
}

}  // namespace

std::string E5EmbeddingModelRunner::ModelError::localizedDescription() const {
    const std::string code = L10n::currentLanguageCode();
    if (kind_ == Kind::notInstalled) return L10n::localizedString("多语言语义检索模型尚未安装。", code);
    std::vector<std::string> arguments{std::to_string(found_)};
    return L10n::fillPlaceholders(L10n::localizedTemplate("search.embeddingDimension", code, arguments), arguments);
}

// snapshot_ is built from the member modelRootURL_, not from the parameter, which has been moved
// from by then. This relies on modelRootURL_ being declared before snapshot_ in the class.
E5EmbeddingModelRunner::E5EmbeddingModelRunner(fs::path modelRootURL, const models::ModelCatalog* catalog,
                                               models::DownloadCenter* downloads, runtime::ComputePool* pool)
    : modelRootURL_(std::move(modelRootURL)), catalog_(catalog), downloads_(downloads), pool_(pool),
      snapshot_(snapshotOptions(modelRootURL_)) {}

std::optional<fs::path> E5EmbeddingModelRunner::installedModelDirectory() const { return snapshot_.installed(); }

// A lookup that throws is reported as not installed. install calls installedModelDirectory
// directly, so there the exception reaches the caller.
bool E5EmbeddingModelRunner::isInstalled() {
    try {
        return installedModelDirectory().has_value();
    } catch (...) {
        return false;
    }
}

void E5EmbeddingModelRunner::download(const Progress& progress) {
    createRoot(modelRootURL_);
    models::downloadPinnedSnapshot(repositoryID, std::string(pinnedRevision), progress, catalog_, downloads_);
}

std::shared_ptr<E5EmbeddingModelRunner::Container> E5EmbeddingModelRunner::loadContainer(const fs::path& folder,
                                                                                         runtime::ComputePool* pool) {
    auto container = std::make_shared<Container>();
    container->encoder = runtime::BertEncoder::load(folder, pool);
    container->tokenizer = tokenizer::Tokenizer::loadFromFolder(folder);
    return container;
}

void E5EmbeddingModelRunner::install(const Progress& progress, std::stop_token stop) {
    createRoot(modelRootURL_);
    if (!installedModelDirectory()) download(progress);
    // download takes no stop token, so a stop requested while it runs is noticed here, before the
    // work of verifying and loading begins.
    if (stop.stop_requested()) throw platform::CancellationError();
    // The folder is asked for anew because the download may just have created it, and loading has
    // to start from the verified folder, not from the one merely located above.
    auto folder = snapshot_.verified();
    if (!folder) throw ModelError::notInstalled();
    auto container = loadContainer(*folder, pool_);
    if (progress) progress(1.0);
    // The slot is set last: if verification or loading throws, whatever it held before stays in
    // place.
    loaded_.set(std::move(container));
}

std::shared_ptr<E5EmbeddingModelRunner::Container> E5EmbeddingModelRunner::loadedContainer() {
    // The loader is the same loadContainer that install uses, so a model loaded on demand is set
    // up in the same way.
    return loaded_.getVerified(
        snapshot_, [&](const fs::path& folder) { return loadContainer(folder, pool_); },
        [] { return ModelError::notInstalled(); });
}

// A call in progress keeps its own shared pointer to the container and can finish after the slot
// has been emptied.
void E5EmbeddingModelRunner::unloadModel() { loaded_.reset(); }

bool E5EmbeddingModelRunner::isModelLoaded() { return loaded_.isLoaded(); }

// Loads the model if necessary, just to count. The result may exceed tokenLimit: a text of 700 ids
// is reported as 700, although embedBatch would read only the first 512.
int E5EmbeddingModelRunner::tokenCount(const std::string& text, std::stop_token) {
    auto container = loadedContainer();
    return static_cast<int>(container->tokenizer->encode(text, true).size());
}

std::vector<std::vector<float>> E5EmbeddingModelRunner::embedPassages(const std::vector<std::string>& texts,
                                                                      std::stop_token stop) {
    std::vector<std::string> prefixed;
    prefixed.reserve(texts.size());
    // The prefix is added before tokenising and so uses up part of tokenLimit; a passage that
    // fills the limit on its own can lose its end.
    for (const auto& text : texts) prefixed.push_back(passagePrefix + text);
    return embed(prefixed, stop);
}

std::vector<float> E5EmbeddingModelRunner::embedQuery(const std::string& text, std::stop_token stop) {
    auto vectors = embed({queryPrefix + text}, stop);
    if (vectors.empty()) throw ModelError::invalidDimensions(0);
    return std::move(vectors.front());
}

std::vector<std::vector<float>> E5EmbeddingModelRunner::embed(const std::vector<std::string>& texts,
                                                              std::stop_token stop) {
    // Returning before loadedContainer means an empty request neither loads the model nor fails
    // when none is installed.
    if (texts.empty()) return {};
    auto container = loadedContainer();
    const auto vectors = embedBatch(*container, texts, stop);
    // All vectors of a batch have the encoder's hidden size, so the first one's length stands for
    // whichever vector failed the test.
    for (const auto& vector : vectors)
        if (vector.size() != static_cast<size_t>(vectorLength))
            throw ModelError::invalidDimensions(static_cast<long long>(vectors.front().size()));
    return vectors;
}

// With the rows {5, 6, 2} and {7, 2} and pad id 2, the ids become 5 6 2 7 2 2 and the mask 1 1 0 1
// 0 0. The length starts at the struct's default of 1, so rows without ids still get one masked
// column.
E5EmbeddingModelRunner::PaddedBatch E5EmbeddingModelRunner::padBatch(
    const std::vector<std::vector<std::int32_t>>& sequences, std::int32_t padID) {
    PaddedBatch batch;
    batch.rows = static_cast<std::int64_t>(sequences.size());
    for (const auto& sequence : sequences)
        batch.length = std::max<std::int64_t>(batch.length, static_cast<std::int64_t>(sequence.size()));
    batch.ids.assign(static_cast<size_t>(batch.rows * batch.length), padID);
    for (std::int64_t row = 0; row < batch.rows; ++row) {
        const auto& sequence = sequences[static_cast<size_t>(row)];
        std::copy(sequence.begin(), sequence.end(), batch.ids.begin() + row * batch.length);
    }
    batch.mask.resize(batch.ids.size());
    std::transform(batch.ids.begin(), batch.ids.end(), batch.mask.begin(),
                   [padID](std::int32_t id) { return static_cast<std::uint8_t>(id != padID); });
    return batch;
}

std::vector<std::vector<float>> E5EmbeddingModelRunner::embedBatch(Container& container, const std::vector<std::string>& texts,
                                                                   std::stop_token stop) {
    std::vector<std::vector<float>> vectors;
    if (texts.empty()) return vectors;
    {
        // Held from tokenising to pooling, so a second batch on this container waits until this
        // one is complete.
        std::lock_guard work(container.work);
        const auto& tokenizer = *container.tokenizer;
        std::vector<std::vector<std::int32_t>> sequences;
        sequences.reserve(texts.size());
        for (const auto& text : texts) {
            auto ids = tokenizer.encode(text, true);
            // Cutting keeps the front, so a long text also loses its closing special token.
            if (ids.size() > static_cast<size_t>(tokenLimit)) ids.resize(tokenLimit);
            sequences.push_back(std::move(ids));
        }
        // The end token doubles as the pad id; a tokenizer without one falls back to 0.
        const std::int32_t padID = tokenizer.eosTokenId().value_or(0);
        const PaddedBatch padded = padBatch(sequences, padID);
        const std::int64_t batch = padded.rows, length = padded.length;
        const auto& ids = padded.ids;
        const auto& mask = padded.mask;
        std::vector<float> hidden;
        // The runtime's cancellation is translated so that callers see the same exception type
        // that install throws. Other errors pass through unchanged.
        try {
            hidden = container.encoder->forward(ids, mask, batch, length, stop);
        } catch (const runtime::CancelledError&) {
            throw platform::CancellationError();
        }
        const std::int64_t width = container.encoder->hiddenSize();
        for (std::int64_t row = 0; row < batch; ++row) {
            std::int64_t count = 0;
            std::vector<double> sum(static_cast<size_t>(width), 0.0);
            for (std::int64_t position = 0; position < length; ++position) {
                if (!mask[static_cast<size_t>(row * length + position)]) continue;
                ++count;
                // The states lie row by row, then position by position, with width floats each:
                // row 1, position 2 at length 4 and width 384 starts at (4 + 2) * 384 = 2304.
                const float* state = hidden.data() + (row * length + position) * width;
                for (std::int64_t k = 0; k < width; ++k) sum[static_cast<size_t>(k)] += state[k];
            }
            // Mean, then layer normalisation without scale or shift (epsilon 1e-5), then unit length.
            double mean = 0;
            for (auto& value : sum) {
                // The floor of 1 covers a row whose positions are all masked; its sum stays zero
                // instead of becoming a division by zero.
                value /= static_cast<double>(std::max<std::int64_t>(count, 1));
                mean += value;
            }
            mean /= static_cast<double>(width);
            double variance = 0;
            for (double value : sum) variance += (value - mean) * (value - mean);
            variance /= static_cast<double>(width);
            // For a pooled vector {3, 1} the mean is 2 and the variance 1, so the values become
            // about 1 and -1 and, at unit length, about 0.707 and -0.707. The epsilon keeps the
            // scale finite when the variance is 0.
            const double scale = 1.0 / std::sqrt(variance + 1e-5);
            double norm = 0;
            for (auto& value : sum) {
                value = (value - mean) * scale;
                norm += value * value;
            }
            norm = std::sqrt(norm);
            std::vector<float> vector(static_cast<size_t>(width));
            // A vector whose values all equal their mean has norm 0 and is returned as zeros,
            // since dividing would give NaN.
            for (std::int64_t k = 0; k < width; ++k)
                vector[static_cast<size_t>(k)] = norm > 0 ? static_cast<float>(sum[static_cast<size_t>(k)] / norm) : 0.0f;
            vectors.push_back(std::move(vector));
        }
    }
    return vectors;
}

}  // namespace tessaril::semantic
