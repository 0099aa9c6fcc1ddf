#pragma once

#include "models/ModelDownloadSource.hpp"
#include "models/ModelHTTPTransfer.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

namespace tessaril::models {

struct TrustedModelDownload;

// Chooses a hub by downloading a small slice of a real model file from both hubs in parallel, three
// times each, and picking the one that answered most often and fastest.
namespace ModelSourceProbe {

struct Sample {
    std::int64_t bytes = 0;
    double seconds = 0;
};

struct Result {
    ModelDownloadSource source;
    std::vector<Sample> samples;  // successful probes only, in completion order

    // Median of bytes ÷ seconds (seconds raised to 0.001), the element at count ÷ 2 sorted ascending.
    double medianThroughput() const;
    // More samples first; then higher median; then the raw value that sorts first.
    bool ranksBefore(const Result& other) const;
};

// One timed probe of a hub; throws on failure.
using Measure = std::function<Sample(ModelDownloadSource source, std::stop_token stop)>;

constexpr std::int64_t probeSliceBytes = 65536;

// One timed probe of `source` for a catalog entry: the first ".safetensors" file, the first
// min(size, 65,536) bytes, into a fresh temporary file that is removed afterwards.
Sample measure(const TrustedModelDownload& entry, ModelDownloadSource source, const HubSettings& hubs,
               const TransferSettings& transfer, std::stop_token stop = {});

std::optional<ModelDownloadSource> bestSource(std::vector<Result> results);

// Probes both hubs concurrently (three attempts each) and returns the winner; throws
// ModelSourceError(noAvailableSource) when neither hub gave a sample, whatever the attempts' errors,
// CancellationError on a stop.
ModelDownloadSource selectSource(const Measure& measure, std::stop_token stop = {});

}  // namespace ModelSourceProbe
}  // namespace tessaril::models
