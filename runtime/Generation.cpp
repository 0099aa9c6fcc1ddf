/*
 * Turns a model's logits into a stream of token ids. Each TokenIterator step asks GenerationSteps
 * whether to go on, runs the model over the prompt or the previous token, then hands the logits to
 * the Sampler, whose choice is checked against the stop ids. The steps object carries the last
 * token, the count and the finish reason from one call to the next, while the iterator owns the
 * cache and the logits buffer that the model works with. One instance therefore serves one
 * generation, with its calls made in sequence.
 */
#include "runtime/Generation.hpp"

#include "runtime/RuntimeError.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tessaril::runtime {

namespace {

// The first index of the largest value, NaNs counting as -inf, in passes the compiler vectorises: a
// decoded token's greedy choice runs on the calling thread alone while the others wait for the next
// token's first loop, and the vocabulary is some hundred thousand values.
int64_t firstLargest(const float* x, int64_t n) {
    constexpr int64_t lanes = 16;
    float best[lanes];
    std::fill(best, best + lanes, -INFINITY);
    int64_t i = 0;
    // With n = 35, two rounds cover indices 0 to 31 and the scalar loop below takes 32 to 34. A
    // NaN fails the comparison, so it never replaces a lane's best.
    for (; i + lanes <= n; i += lanes)
        for (int64_t j = 0; j < lanes; ++j) best[j] = x[i + j] > best[j] ? x[i + j] : best[j];
    float top = -INFINITY;
    for (; i < n; ++i) top = x[i] > top ? x[i] : top;
    for (float lane : best) top = lane > top ? lane : top;
    if (top == -INFINITY) return 0;  // every value -inf or NaN: all equally unlikely, the first of them
    // The search needs no bounds check: top was copied from an element of x, so an equal one
    // exists.
    int64_t k = 0;
    while (x[k] != top) ++k;
    return k;
}

}  // namespace

Sampler::Sampler(const GenerateParameters& parameters) : parameters_(parameters) {
    if (parameters.seed) {
        random_.seed(*parameters.seed);
    } else {
        std::random_device device;
        // random_device yields 32 bits a call, so two calls fill the 64-bit seed.
        random_.seed((static_cast<uint64_t>(device()) << 32) ^ device());
    }
}

int32_t Sampler::sample(std::span<float> logits) {
    const int64_t n = static_cast<int64_t>(logits.size());
    if (n == 0) throw ModelInputError("no logits to sample from");
    // Written as a negation so that a NaN temperature also takes the greedy path, which uses
    // neither the filters nor the random generator.
    if (!(parameters_.temperature > 0.0f)) return static_cast<int32_t>(firstLargest(logits.data(), n));
    // A NaN compares false both ways, which would break the ordering that max_element and the sort
    // rely on.
    for (float& value : logits)
        if (std::isnan(value)) value = -INFINITY;
    const float invTemperature = 1.0f / parameters_.temperature;
    const bool filtered = parameters_.topK > 0 || parameters_.minP > 0.0f || (parameters_.topP > 0.0f && parameters_.topP < 1.0f);
    if (!filtered) {
        // Plain sampling from the whole distribution: no ordering needed.
        const float top = *std::max_element(logits.begin(), logits.end());
        std::vector<double> weights(static_cast<size_t>(n));
        double total = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            // Subtracting the top logit makes the largest weight exp(0) = 1, so large logits can't
            // overflow. At temperature 0.5, logits 100 and 98 weigh 1 and exp(-4), about 0.018.
            weights[static_cast<size_t>(i)] = std::exp((static_cast<double>(logits[static_cast<size_t>(i)]) - top) * invTemperature);
            total += weights[static_cast<size_t>(i)];
        }
        const double draw = std::uniform_real_distribution<double>(0.0, total)(random_);
        double cumulative = 0.0;
        int32_t last = 0;
        for (int64_t i = 0; i < n; ++i) {
            // Skipping zero weights keeps the fallback below from returning a token of no
            // probability.
            if (weights[static_cast<size_t>(i)] <= 0.0) continue;
            cumulative += weights[static_cast<size_t>(i)];
            last = static_cast<int32_t>(i);
            if (draw < cumulative) return last;
        }
        // Reached only when rounding leaves the draw at the upper end of its range.
        return last;
    }
    // Candidates in descending order of probability.
    std::vector<int32_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    size_t keep = order.size();
    // Equal logits are ordered by index, so the result doesn't depend on how the partition or sort
    // shuffles ties, and a seeded draw stays repeatable.
    auto byLogit = [&](int32_t a, int32_t b) { return logits[a] > logits[b] || (logits[a] == logits[b] && a < b); };
    if (parameters_.topK > 0 && static_cast<size_t>(parameters_.topK) < keep) keep = static_cast<size_t>(parameters_.topK);
    if (parameters_.minP > 0.0f) {
        // Only tokens within log(minP) of the most likely one can survive min-p; order just those.
        const float top = *std::max_element(logits.begin(), logits.end());
        // p / pTop >= minP, solved for the logit. With minP 0.1, temperature 0.5 and a top logit
        // of 10, the floor is 10 - 2.303 / 2, about 8.85.
        const double floor = static_cast<double>(top) + std::log(static_cast<double>(parameters_.minP)) / invTemperature;
        const auto middle = std::partition(order.begin(), order.end(), [&](int32_t i) { return logits[i] >= floor; });
        keep = std::min(keep, static_cast<size_t>(middle - order.begin()));
        // A minP above 1 puts the floor over the top logit and leaves no candidates; order[0]
        // below needs one.
        keep = std::max<size_t>(keep, 1);
    }
    std::partial_sort(order.begin(), order.begin() + static_cast<long>(keep), order.end(), byLogit);
    order.resize(keep);
    const double top = static_cast<double>(logits[order[0]]) * invTemperature;
    std::vector<double> probabilities(keep);
    double total = 0.0;
    for (size_t i = 0; i < keep; ++i) {
        probabilities[i] = std::exp(static_cast<double>(logits[order[i]]) * invTemperature - top);
        total += probabilities[i];
    }
    for (double& p : probabilities) p /= total;
    if (parameters_.minP > 0.0f) {
        const double threshold = probabilities[0] * parameters_.minP;
        // Starts at 1 so the most likely token survives whatever minP is.
        size_t cut = 1;
        while (cut < keep && probabilities[cut] >= threshold) ++cut;
        keep = cut;
    }
    if (parameters_.topP > 0.0f && parameters_.topP < 1.0f) {
        double cumulative = 0.0;
        size_t cut = 0;
        while (cut < keep) {
            cumulative += probabilities[cut];
            ++cut;
            // The token that crosses topP is kept: 0.5, 0.3, 0.2 with topP 0.7 keeps two.
            if (cumulative >= parameters_.topP) break;
        }
        keep = cut;
    }
    // The cuts leave probabilities summing to less than 1, so the draw is scaled to the remaining
    // mass instead of dividing again.
    double mass = 0.0;
    for (size_t i = 0; i < keep; ++i) mass += probabilities[i];
    const double draw = std::uniform_real_distribution<double>(0.0, mass)(random_);
    double cumulative = 0.0;
    for (size_t i = 0; i < keep; ++i) {
        cumulative += probabilities[i];
        if (draw < cumulative) return order[i];
    }
    return order[keep - 1];
}

GenerationSteps::GenerationSteps(const GenerateParameters& parameters, std::stop_token stop, const std::vector<int32_t>& modelStopIds,
                                 const std::vector<int32_t>& extraStopIds)
    : parameters_(parameters), stop_(std::move(stop)), stopIds_(modelStopIds), sampler_(parameters) {
    stopIds_.insert(stopIds_.end(), extraStopIds.begin(), extraStopIds.end());
}

bool GenerationSteps::begin() {
    if (finish_ != FinishReason::none) return false;
    // Checked before cancellation, so a generation that has reached its limit ends normally even
    // if a stop was requested. A limit of 0 ends it before the model runs.
    if (parameters_.maxTokens >= 0 && generated_ >= parameters_.maxTokens) {
        finish_ = FinishReason::length;
        return false;
    }
    if (stop_.stop_requested()) throw CancelledError();
    return true;
}

std::optional<int32_t> GenerationSteps::take(std::span<float> logits) {
    const int32_t token = sampler_.sample(logits);
    // A stop id leaves the count and lastToken_ unchanged; begin() then refuses every later step.
    if (std::find(stopIds_.begin(), stopIds_.end(), token) != stopIds_.end()) {
        finish_ = FinishReason::stop;
        return std::nullopt;
    }
    lastToken_ = token;
    ++generated_;
    return token;
}

// The model must not be null. Members initialise in declaration order, so model_ is set before
// steps_ and cache_ read through it; the parameter has been moved from by then.
TokenIterator::TokenIterator(std::shared_ptr<const Qwen3Model> model, std::vector<int32_t> promptTokens, GenerateParameters parameters,
                             std::stop_token stop, std::vector<int32_t> extraStopTokenIds)
    : model_(std::move(model)),
      prompt_(std::move(promptTokens)),
      steps_(parameters, std::move(stop), model_->stopTokenIds(), extraStopTokenIds),
      cache_(model_->makeCache()) {
    if (prompt_.empty()) throw ModelInputError("the prompt holds no tokens");
    for (int32_t id : prompt_)
        if (id < 0 || id >= model_->config().vocabSize) throw ModelInputError("token id " + std::to_string(id) + " is outside the vocabulary");
}

std::optional<int32_t> TokenIterator::next() {
    if (!steps_.begin()) return std::nullopt;
    // A returned token enters the model only on the following call, so the final one is never run
    // through it.
    if (const auto& previous = steps_.lastToken()) {
        model_->forward(std::span<const int32_t>(&*previous, 1), cache_, logits_, steps_.stop());
    } else {
        model_->forward(prompt_, cache_, logits_, steps_.stop(), false, steps_.parameters().prefillStepSize);
    }
    return steps_.take(logits_);
}

}  // namespace tessaril::runtime
