/*
 * Turns audio into text by cutting it into windows, encoding each one that is loud enough and
 * generating tokens from the encoder's output. transcribe drives the loop and joins the windows'
 * texts; decodeWindow runs the prompt through the decoder once and starts greedy or beam from the
 * cache and logits that leaves. Both searches mask forbidden tokens, sum log-probabilities and cut
 * repeated tails, and decodeWindow judges their result, sometimes decoding again with a beam. The
 * masks are built in the constructor and only read afterwards, while caches and logits belong to a
 * single call.
 */
#include "runtime/whisper/WhisperDecoder.hpp"

#include "runtime/RuntimeError.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace tessaril::runtime::whisper {

namespace {

// Marks a suppressed logit. It is finite and compares below or equal to any finite logit, so
// max_element still works, and logSoftmax recognises it by equality.
constexpr float masked = std::numeric_limits<float>::lowest();
constexpr int maxBeamSize = 5;
// Audio quieter than this over a whole window holds no speech (about -70 dBFS).
constexpr double silenceRms = 3e-4;
// A run of at most this many tokens repeated loopRepeats times in a row ends the decoding.
constexpr size_t longestLoop = 16;
constexpr size_t loopRepeats = 4;

// Subtracting the largest logit first keeps each exponential at 1 or below, so large logits cannot
// overflow. Masked entries take no share of the probability and come out as minus infinity: {2, 1,
// masked} sums to 1 + 0.368, the shift is 2.313, and the result is {-0.313, -1.313, -inf}. The
// input must not be empty.
std::vector<double> logSoftmax(const std::vector<float>& logits) {
    const float top = *std::max_element(logits.begin(), logits.end());
    double sum = 0;
    for (const float v : logits)
        if (v != masked) sum += std::exp(static_cast<double>(v) - top);
    const double shift = top + std::log(sum);
    std::vector<double> out(logits.size());
    for (size_t i = 0; i < logits.size(); ++i)
        out[i] = logits[i] == masked ? -std::numeric_limits<double>::infinity() : static_cast<double>(logits[i]) - shift;
    return out;
}

// Three tokens with a sum of -2 give -0.5. The added one also keeps a hypothesis without tokens
// from dividing by zero.
double meanLogProbability(const TranscriptHypothesis& h) {
    return h.sumLogProbability / static_cast<double>(h.tokens.size() + 1);  // the end token counts
}

}  // namespace

// The buffer has zlib's worst-case size, and compress2 then overwrites size with the bytes really
// written. Empty text and a zlib failure give 0, which stays below any positive threshold and so
// never counts as a loop.
double compressionRatio(const std::string& text) {
    if (text.empty()) return 0;
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 9) != Z_OK) return 0;
    return static_cast<double>(text.size()) / static_cast<double>(size);
}

// Tries run lengths from the shortest up and looks only at the tail, so it suits a call after each
// new token. For 9 8 5 6 5 6 5 6 5 6 the period 2 needs 8 tokens, start is 2, and the result 4
// keeps 9 8 5 6.
size_t loopFreeLength(const std::vector<int32_t>& tokens) {
    for (size_t period = 1; period <= longestLoop; ++period) {
        // A single token needs a longer run before it counts (digits, "ha ha").
        const size_t repeats = period == 1 ? 2 * loopRepeats : loopRepeats;
        if (tokens.size() < period * repeats) continue;
        const size_t start = tokens.size() - period * repeats;
        bool loop = true;
        // Comparing each token with the one a period earlier proves that all repetitions are equal
        // without comparing whole runs.
        for (size_t i = start + period; i < tokens.size() && loop; ++i) loop = tokens[i] == tokens[i - period];
        if (loop) return start + period;
    }
    return tokens.size();
}

// The front end is built from model_, not from the parameter, which has been moved from by then;
// model_ must therefore stay declared before frontEnd_. Each mask has one byte per vocabulary
// entry, and the first-token mask starts as a copy of the general one, so it forbids at least as
// much.
WhisperTranscriber::WhisperTranscriber(std::shared_ptr<const WhisperModel> model, std::shared_ptr<const WhisperTokens> tokens)
    : model_(std::move(model)), tokens_(std::move(tokens)), frontEnd_(static_cast<int>(model_->config().numMelBins)) {
    const WhisperConfig& c = model_->config();
    suppressed_.assign(static_cast<size_t>(c.vocabSize), 0);
    for (const int32_t id : c.suppressTokens) suppressed_[static_cast<size_t>(id)] = 1;
    // Without timestamps, no control token but the end is ever generated.
    for (int32_t id = tokens_->endOfText() + 1; id < c.vocabSize; ++id) suppressed_[static_cast<size_t>(id)] = 1;
    suppressedFirst_ = suppressed_;
    for (const int32_t id : c.beginSuppressTokens) suppressedFirst_[static_cast<size_t>(id)] = 1;
}

std::shared_ptr<WhisperTranscriber> WhisperTranscriber::load(const std::filesystem::path& folder, ComputePool* pool,
                                                             const WhisperPrecision& precision) {
    // The model comes first because the vocabulary is loaded against its vocabSize.
    std::shared_ptr<const WhisperModel> model = WhisperModel::load(folder, pool, precision);
    std::shared_ptr<const WhisperTokens> tokens = WhisperTokens::load(folder, model->config().vocabSize);
    return std::make_shared<WhisperTranscriber>(std::move(model), std::move(tokens));
}

std::vector<float> WhisperTranscriber::features(std::span<const float> samples) const { return frontEnd_.compute(samples, model_->pool()); }

void WhisperTranscriber::suppress(std::vector<float>& logits, bool first) const {
    const std::vector<uint8_t>& mask = first ? suppressedFirst_ : suppressed_;
    for (size_t i = 0; i < logits.size(); ++i)
        if (mask[i] != 0) logits[i] = masked;
}

// The cache and logits are taken by value, since the search extends one and masks the other while
// decodeWindow may need both again for a beam.
std::vector<TranscriptHypothesis> WhisperTranscriber::greedy(const CrossAttentionStates& cross, DecoderCache cache, std::vector<float> logits,
                                                             int maxTokens, std::stop_token stop) const {
    TranscriptHypothesis h;
    for (int step = 0; step < maxTokens; ++step) {
        if (stop.stop_requested()) throw CancelledError();
        suppress(logits, step == 0);
        const std::vector<double> logProbs = logSoftmax(logits);
        // Among equal logits the lowest id wins, so the choice is repeatable.
        const int32_t next = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        // The end token's probability is added before the loop is left, which matches the extra
        // one in meanLogProbability's divisor.
        h.sumLogProbability += logProbs[static_cast<size_t>(next)];
        if (next == tokens_->endOfText()) break;
        h.tokens.push_back(next);
        if (const size_t keep = loopFreeLength(h.tokens); keep < h.tokens.size()) {
            h.tokens.resize(keep);
            break;
        }
        // decode throws once a token would pass maxTargetPositions, so a full cache ends the text
        // with the token just chosen.
        if (cache.length >= model_->config().maxTargetPositions) break;
        const std::vector<float> hidden = model_->decode(cross, cache, std::span<const int32_t>(&next, 1));
        logits = model_->logits(hidden.data());
    }
    h.meanLogProbability = meanLogProbability(h);
    return {h};
}

// Keeps up to beamSize unfinished hypotheses, each with its own cache and next-token logits. A
// step scores their continuations together, moves ended ones to finished and runs the survivors
// through the decoder in one batch. It ends when finished is full, no hypothesis is left or
// maxTokens is reached.
std::vector<TranscriptHypothesis> WhisperTranscriber::beam(const CrossAttentionStates& cross, const DecoderCache& cache,
                                                           const std::vector<float>& logits, int beamSize, int maxTokens,
                                                           std::stop_token stop) const {
    struct Live {
        TranscriptHypothesis h;
        DecoderCache cache;
        std::vector<float> logits;
    };
    std::vector<Live> live;
    // The search starts from one hypothesis, and the first step fans it out into its best
    // continuations.
    live.push_back({TranscriptHypothesis{}, cache, logits});
    std::vector<TranscriptHypothesis> finished;
    const int64_t limit = model_->config().maxTargetPositions;
    for (int step = 0; step < maxTokens && !live.empty(); ++step) {
        if (stop.stop_requested()) throw CancelledError();
        struct Candidate {
            double score;
            size_t parent;
            int32_t token;
        };
        std::vector<Candidate> candidates;
        for (size_t b = 0; b < live.size(); ++b) {
            std::vector<float>& l = live[b].logits;
            suppress(l, step == 0);
            const std::vector<double> logProbs = logSoftmax(l);
            std::vector<int32_t> order(l.size());
            std::iota(order.begin(), order.end(), 0);
            // One more than the beam is taken because a parent's best tokens may include the end
            // token, which finishes a hypothesis and continues none. With a beam of 5, six
            // candidates still leave five to go on.
            const size_t keep = std::min<size_t>(static_cast<size_t>(beamSize) + 1, order.size());
            std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(keep), order.end(),
                              [&](int32_t a, int32_t c) { return logProbs[static_cast<size_t>(a)] > logProbs[static_cast<size_t>(c)]; });
            for (size_t i = 0; i < keep; ++i)
                if (std::isfinite(logProbs[static_cast<size_t>(order[i])]))
                    candidates.push_back({live[b].h.sumLogProbability + logProbs[static_cast<size_t>(order[i])], b, order[i]});
        }
        // Candidates of different parents compete on their total score, so one strong parent can
        // fill the whole beam while a weak one dies out.
        std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& c) { return a.score > c.score; });
        std::vector<Live> next;
        for (const Candidate& candidate : candidates) {
            // Candidates ranked below the last survivor are not looked at, so a poor ending cannot
            // take a place in finished.
            if (static_cast<int>(next.size()) >= beamSize) break;
            TranscriptHypothesis h = live[candidate.parent].h;
            h.sumLogProbability = candidate.score;
            if (candidate.token == tokens_->endOfText()) {
                if (static_cast<int>(finished.size()) < beamSize) finished.push_back(std::move(h));
                continue;
            }
            h.tokens.push_back(candidate.token);
            const size_t loopFree = loopFreeLength(h.tokens);
            // A repeated tail or a full cache ends the hypothesis just as the end token does;
            // without a loop, loopFree equals the size and the resize changes nothing.
            if (loopFree < h.tokens.size() || live[candidate.parent].cache.length >= limit) {
                h.tokens.resize(loopFree);
                if (static_cast<int>(finished.size()) < beamSize) finished.push_back(std::move(h));
                continue;
            }
            // The cache is copied, not moved, because several candidates may share a parent. The
            // logits stay empty until the batched pass below fills them.
            next.push_back({std::move(h), live[candidate.parent].cache, {}});
        }
        if (static_cast<int>(finished.size()) >= beamSize) break;
        // All hypotheses take their next token in one pass, so the weights are read once per step.
        std::vector<DecoderCache*> caches;
        std::vector<int32_t> tokens;
        // The pointers lead into next, so they are taken only once it has its final size; another
        // push_back could move the caches.
        for (Live& hypothesis : next) {
            caches.push_back(&hypothesis.cache);
            tokens.push_back(hypothesis.h.tokens.back());
        }
        if (!next.empty()) {
            const std::vector<float> hidden = model_->decodeEach(cross, caches, tokens);
            const std::vector<float> all = model_->logits(hidden.data(), static_cast<int64_t>(next.size()));
            const size_t vocab = static_cast<size_t>(model_->config().vocabSize);
            // Row i of the batch belongs to next[i]; with five hypotheses, row 2 spans 2 * vocab
            // up to 3 * vocab.
            for (size_t i = 0; i < next.size(); ++i) next[i].logits.assign(all.begin() + static_cast<ptrdiff_t>(i * vocab), all.begin() + static_cast<ptrdiff_t>((i + 1) * vocab));
        }
        live = std::move(next);
    }
    // Hypotheses still open when maxTokens ran out fill the free places, best score first.
    for (Live& hypothesis : live)
        if (static_cast<int>(finished.size()) < beamSize) finished.push_back(std::move(hypothesis.h));
    for (TranscriptHypothesis& h : finished) h.meanLogProbability = meanLogProbability(h);
    // The final order uses the mean, since a plain sum would favour short texts: each further
    // token adds a log-probability of at most zero.
    std::stable_sort(finished.begin(), finished.end(),
                     [](const TranscriptHypothesis& a, const TranscriptHypothesis& c) { return a.meanLogProbability > c.meanLogProbability; });
    return finished;
}

Transcription WhisperTranscriber::decodeWindow(std::span<const float> encoded, const std::vector<int32_t>& prompt,
                                               const TranscriptionOptions& options, std::stop_token stop) const {
    const WhisperConfig& c = model_->config();
    const int beamSize = std::clamp(options.beamSize, 1, maxBeamSize);
    const CrossAttentionStates cross = model_->crossAttention(encoded);
    DecoderCache cache = model_->newCache();
    // One pass over the prompt fills the cache and returns a hidden row for each prompt position;
    // two of those rows are used below.
    const std::vector<float> hidden = model_->decode(cross, cache, prompt);
    const int64_t d = c.dModel;
    Transcription result;
    {
        const size_t start = WhisperTokens::startIndex(prompt, tokens_->startOfTranscript());
        // The no-speech token is read at the start-of-transcript position, from logits that have
        // not been masked, so that it still has its probability.
        const std::vector<double> atStart = logSoftmax(model_->logits(hidden.data() + static_cast<int64_t>(start) * d));
        result.noSpeechProbability = std::exp(atStart[static_cast<size_t>(tokens_->noSpeech())]);
    }
    // The row of the last prompt token predicts the first generated one.
    std::vector<float> logits = model_->logits(hidden.data() + static_cast<int64_t>(prompt.size() - 1) * d);
    // The prompt and the text share the decoder's positions: with 448 positions and a prompt of
    // 230 tokens, a maxTokens of 224 becomes 218.
    const int maxTokens = static_cast<int>(std::min<int64_t>(options.maxTokens, c.maxTargetPositions - static_cast<int64_t>(prompt.size())));
    result.alternatives = beamSize == 1 ? greedy(cross, cache, logits, maxTokens, stop) : beam(cross, cache, logits, beamSize, maxTokens, stop);
    auto finish = [&] {
        for (TranscriptHypothesis& h : result.alternatives) h.text = tokens_->decode(h.tokens);
        result.compressionRatio = result.alternatives.empty() ? 0 : compressionRatio(result.alternatives.front().text);
    };
    finish();
    const auto failsChecks = [&] {
        return result.alternatives.empty() || result.compressionRatio > options.compressionRatioThreshold ||
               result.alternatives.front().meanLogProbability < options.logProbThreshold;
    };
    // Only greedy text is decoded again, and not when the no-speech probability is already above
    // its threshold, which spares likely silence the slower search.
    if (beamSize == 1 && failsChecks() && result.noSpeechProbability <= options.noSpeechThreshold) {
        Transcription again = result;
        // cross, cache and logits are still as the prompt left them, because greedy worked on
        // copies.
        again.alternatives = beam(cross, cache, logits, maxBeamSize, maxTokens, stop);
        // The caller asked for a beam of 1 and so gets one alternative, though five hypotheses
        // were searched.
        again.alternatives.resize(std::min<size_t>(again.alternatives.size(), 1));
        again.retried = true;
        std::swap(result, again);
        // The text and compression ratio in result are still the greedy ones until they are
        // computed anew.
        finish();
    }
    const double meanLogProb = result.alternatives.empty() ? -std::numeric_limits<double>::infinity() : result.alternatives.front().meanLogProbability;
    // Both signs are required: a confident text survives a high no-speech probability, and an
    // unsure one survives a low one. An empty result counts as minus infinity.
    if (result.noSpeechProbability > options.noSpeechThreshold && meanLogProb < options.logProbThreshold) {
        result.silent = true;
        result.alternatives.clear();
    }
    // A result can end up without alternatives and still not be marked silent; transcribe tests
    // for both.
    std::erase_if(result.alternatives, [](const TranscriptHypothesis& h) { return h.text.find_first_not_of(' ') == std::string::npos; });
    for (TranscriptHypothesis& h : result.alternatives) h.text.erase(0, h.text.find_first_not_of(' '));
    return result;
}

// Three seconds of audio (48000 samples) and a margin of 1 give 4 * 16000 / 320 = 200 frames. A
// count that reaches the window becomes 0, which encode reads as the whole window; for the same
// reason a tiny input is raised to 1.
int64_t WhisperTranscriber::encoderFrames(size_t samples, double margin) const {
    if (margin < 0) return 0;
    const int64_t window = model_->config().maxSourcePositions;
    // Two hops of the front end make one encoder frame.
    const double seconds = static_cast<double>(samples) / LogMelSpectrogram::sampleRate + margin;
    const int64_t frames = static_cast<int64_t>(std::ceil(seconds * LogMelSpectrogram::sampleRate / (2.0 * LogMelSpectrogram::hopLength)));
    return frames >= window ? 0 : std::max<int64_t>(frames, 1);
}

Transcription WhisperTranscriber::transcribe(std::span<const float> samples, const TranscriptionOptions& options, std::stop_token stop) const {
    const std::optional<int32_t> language = tokens_->languageToken(options.language);
    if (!language) throw ModelInputError("the model does not know the language \"" + options.language + "\"");
    const size_t window = static_cast<size_t>(LogMelSpectrogram::windowSamples);
    const size_t maxPrevious = static_cast<size_t>(model_->config().maxTargetPositions / 2 - 1);
    Transcription total;
    total.silent = true;
    std::string previous = options.promptText;
    // The second condition lets empty input enter the loop once, so that it too reports a
    // no-speech probability of 1.
    for (size_t begin = 0; begin < samples.size() || begin == 0; begin += window) {
        const std::span<const float> part = samples.subspan(begin, std::min(window, samples.size() - begin));
        double energy = 0;
        for (const float s : part) energy += static_cast<double>(s) * s;
        // The emptiness test must come first, as it prevents a division by zero. Quiet windows
        // skip the model altogether.
        if (part.empty() || std::sqrt(energy / static_cast<double>(part.size())) < silenceRms) {
            total.noSpeechProbability = std::max(total.noSpeechProbability, 1.0);
            if (part.empty()) break;
            continue;
        }
        if (stop.stop_requested()) throw CancelledError();
        const std::vector<float> encoded = model_->encode(features(part), stop, encoderFrames(part.size(), options.encoderMargin));
        Transcription window = decodeWindow(encoded, tokens_->prompt(*language, previous, maxPrevious), options, stop);
        // The maximum over the windows is reported, so one quiet window makes it 1 even when
        // others hold text.
        total.noSpeechProbability = std::max(total.noSpeechProbability, window.noSpeechProbability);
        total.retried = total.retried || window.retried;
        if (window.silent || window.alternatives.empty()) continue;
        total.silent = false;
        if (total.alternatives.empty()) {
            total.alternatives = std::move(window.alternatives);
        } else {
            // Later windows extend every alternative with their best text.
            const TranscriptHypothesis& best = window.alternatives.front();
            // decodeWindow has stripped leading spaces, so one is put back before text that begins
            // with an ASCII character. A first byte of 0x80 or more starts a multi-byte character,
            // as in Chinese, and is joined directly.
            const bool spaced = best.text.size() > 0 && static_cast<unsigned char>(best.text.front()) < 0x80;
            for (TranscriptHypothesis& h : total.alternatives) {
                h.text += (spaced ? " " : "") + best.text;
                h.tokens.insert(h.tokens.end(), best.tokens.begin(), best.tokens.end());
                h.sumLogProbability += best.sumLogProbability;
            }
        }
        previous = window.text();
    }
    total.compressionRatio = compressionRatio(total.text());
    return total;
}

}  // namespace tessaril::runtime::whisper
