/*
 * Times small downloads from two hubs and picks one of them. selectSource runs probeSource for
 * each hub on its own thread, each thread calls the measure function up to three times, and
 * bestSource ranks the results. A failed attempt shows only as a missing sample; a cancellation
 * ends a probe early and reaches the other hub through a shared stop source.
 */
#include "models/ModelSourceProbe.hpp"

#include "models/ModelSourceError.hpp"
#include "models/TrustedModelDownload.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include "platform/Uuid.hpp"
#include <string_view>

namespace tessaril::models::ModelSourceProbe {
namespace {


// One source's three attempts, one after another; a failed attempt only costs that attempt and the next one
// follows at once.
Result probeSource(const Measure& measure, ModelDownloadSource source, std::stop_token stop) {
    Result result{source, {}};
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (stop.stop_requested()) throw CancellationError();
        try {
            result.samples.push_back(measure(source, stop));
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            // A transfer that is stopped may fail with some other error, so the stop is checked
            // again here. Without this, a stop during the third attempt would pass for an ordinary
            // failed one.
            if (stop.stop_requested()) throw CancellationError();
        }
    }
    return result;
}

}  // namespace

double Result::medianThroughput() const {
    if (samples.empty()) return 0;
    std::vector<double> rates;
    for (const Sample& sample : samples) rates.push_back(static_cast<double>(sample.bytes) / std::max(sample.seconds, 0.001));
    std::sort(rates.begin(), rates.end());
    // With three samples this is the middle rate; with two it is the faster one, as rates 10 and
    // 20 give index 1 and so 20.
    return rates[rates.size() / 2];
}

bool Result::ranksBefore(const Result& other) const {
    // Reliability outweighs speed: a hub with three slow samples ranks before one with two fast
    // ones.
    if (samples.size() != other.samples.size()) return samples.size() > other.samples.size();
    const double mine = medianThroughput();
    const double theirs = other.medianThroughput();
    if (mine != theirs) return mine > theirs;
    // Equal medians are settled by name, so the winner does not depend on the order of the
    // results.
    return std::string_view(rawValue(source)) < std::string_view(rawValue(other.source));
}

Sample measure(const TrustedModelDownload& entry, ModelDownloadSource source, const HubSettings& hubs,
               const TransferSettings& transfer, std::stop_token stop) {
    const TrustedModelDownload::File* file = entry.firstSafetensors();
    if (!file) throw ModelSourceError(ModelSourceError::Case::catalogUnavailable);
    const std::filesystem::path destination = std::filesystem::temp_directory_path() / platform::randomUUIDUppercase();
    const auto start = std::chrono::steady_clock::now();
    // A file smaller than the slice is fetched whole and the sample counts its real size: 1,000
    // bytes give 1,000, not 65,536.
    const std::int64_t probeSize = std::min(file->size, probeSliceBytes);
    ModelHTTPTransfer probe(destination, file->size, probeSize, [](std::int64_t) {}, transfer);
    try {
        probe.run(fileURL(hubs, source, entry.modelID, revisionFor(entry, source), file->path), stop);
    } catch (...) {
        // The overload with an error code does not throw, so a failed removal cannot replace the
        // transfer's own error.
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
        throw;
    }
    // The clock is read before the clean-up, so that removing the file does not count against the
    // hub.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
    return {probeSize, seconds};
}

std::optional<ModelDownloadSource> bestSource(std::vector<Result> results) {
    std::erase_if(results, [](const Result& result) { return result.samples.empty(); });
    if (results.empty()) return std::nullopt;
    std::sort(results.begin(), results.end(), [](const Result& a, const Result& b) { return a.ranksBefore(b); });
    return results.front().source;
}

ModelDownloadSource selectSource(const Measure& measure, std::stop_token stop) {
    std::stop_source group;
    // Passes the caller's stop on to the group, which the loop below also stops when one child
    // fails.
    std::stop_callback forward(stop, [&group] { group.request_stop(); });
    auto huggingFace = std::async(std::launch::async, probeSource, std::cref(measure), ModelDownloadSource::huggingFace, group.get_token());
    auto modelScope = std::async(std::launch::async, probeSource, std::cref(measure), ModelDownloadSource::modelScope, group.get_token());
    std::vector<Result> results;
    std::exception_ptr failure;
    // Both children are awaited even after a failure, since they hold a reference to `measure`.
    // The first error met in this order is the one rethrown.
    for (auto* child : {&huggingFace, &modelScope}) {
        try {
            results.push_back(child->get());
        } catch (...) {
            if (!failure) failure = std::current_exception();
            group.request_stop();
        }
    }
    if (failure) std::rethrow_exception(failure);
    if (auto best = bestSource(std::move(results))) return *best;
    throw ModelSourceError(ModelSourceError::Case::noAvailableSource);
}

}  // namespace tessaril::models::ModelSourceProbe
