/*
 * Runs recognition tasks over a small pool of loaded decoders. A task's worker thread borrows a
 * decoder, wraps it in a RecognitionStream and feeds it the queued audio batch by batch; the
 * stream resamples, decodes in slices and emits updates, which the task passes on to its handler.
 * A stream ends exactly once, through end(), with a final result or a failure, and ignores audio
 * after that. Samples left over when it ends go back to the task's queue, and the decoder goes
 * back to the pool.
 */
#include "speech/recognition/PocketSphinxRecognizer.hpp"

#include "speech/recognition/QueuedRecognitionTask.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace tessaril::speech {
namespace {

// Samples handed to the decoder at once: 64 ms, fine enough for the detector's decisions.
constexpr std::size_t decodeSlice = 1024;

}  // namespace

RecognitionStream::RecognitionStream(PocketSphinxDecoder& decoder, const platform::RecognitionRequest& request,
                                     Emit emit, double silenceLimit)
    : decoder_(decoder),
      request_(request),
      emit_(std::move(emit)),
      silenceLimit_(silenceLimit),
      timeOrigin_(decoder.secondsProcessed()) {
    // A failed start emits its failure from inside the constructor, so `emit` must be ready to be
    // called before the stream object is complete. The owner then finds finished() already true.
    if (!decoder_.startUtterance()) {
        end({std::nullopt, platform::RecognitionFailure{platform::RecognitionFailure::Kind::engine,
                                                        "speech decoder could not start"}});
    }
}

void RecognitionStream::append(const float* samples, std::size_t count, int sampleRate) {
    if (finished_) return;
    converted_.clear();
    if (!resampler_.convert(samples, count, sampleRate, converted_)) {
        end({std::nullopt, platform::RecognitionFailure{platform::RecognitionFailure::Kind::engine,
                                                        "audio format not supported"}});
        return;
    }
    decode(converted_.data(), converted_.size());
    // Only the append that ends the stream gets here with finished_ set, since later ones return
    // at the top. An unsupported format has returned too, leaving the unused count at 0.
    if (finished_ && !converted_.empty()) {
        // Back from the decoder's rate to the caller's: the samples after the slice that ended the task.
        const std::size_t unusedOut = converted_.size() - std::min(decodedOfLastDecode_, converted_.size());
        // For 4800 samples at 48 kHz, converted to 1600 at 16 kHz and ended by the first slice of
        // 1024, 576 are left, which is 1728 of the caller's samples.
        const auto unusedIn = static_cast<std::size_t>(static_cast<double>(unusedOut) * sampleRate /
                                                       AudioResampler::outputRate);
        // Never more than was handed in, because the task subtracts this count from the chunk's
        // end.
        unusedOfLastAppend_ = std::min(unusedIn, count);
    }
}

void RecognitionStream::appendPCM(const std::int16_t* samples, std::size_t count) {
    if (!finished_) decode(samples, count);
}

// Completed utterances first, then the one in progress, so a partial result of a recording repeats
// all the text so far rather than just the newest part.
std::string RecognitionStream::joinedText(const std::string& current) const {
    std::string text;
    for (const auto& part : completedTexts_) text += (text.empty() ? "" : " ") + part;
    if (!current.empty()) text += (text.empty() ? "" : " ") + current;
    return text;
}

void RecognitionStream::decode(const std::int16_t* samples, std::size_t count) {
    decodedOfLastDecode_ = 0;
    // 2500 samples go in as 1024, 1024 and 452. The finished_ test stops the loop at the slice
    // that ended the task, so the rest stays undecoded for the next one.
    for (std::size_t at = 0; at < count && !finished_; at += decodeSlice) {
        const std::size_t n = std::min(decodeSlice, count - at);
        // Set before decoding, so the slice that ends the stream counts as used.
        decodedOfLastDecode_ = at + n;
        if (!decoder_.process(samples + at, n)) {
            end({std::nullopt, platform::RecognitionFailure{platform::RecognitionFailure::Kind::engine,
                                                            "speech decoder failed"}});
            return;
        }
        samplesFed_ += n;
        const bool speaking = decoder_.inSpeech();
        if (speaking) utteranceHasSpeech_ = true;
        if (speaking && request_.reportsPartialResults) {
            const std::string partial = decoder_.partialText();
            // The hypothesis often stays the same from slice to slice; only a changed one is
            // emitted.
            if (!partial.empty() && partial != lastPartial_) {
                lastPartial_ = partial;
                platform::RecognitionResult result;
                result.text = joinedText(partial);
                result.alternatives = {result.text};
                emit_({result, std::nullopt});
            }
        }
        // Speech heard earlier and none now means the detector has closed the utterance. Silence
        // before the first word doesn't come here but counts towards the limit below, and only for
        // live tasks.
        if (!speaking && utteranceHasSpeech_) {
            closeUtterance();
        } else if (!utteranceHasSpeech_ && request_.endsAtSilence &&
                   static_cast<double>(samplesFed_ - utteranceStartSample_) / AudioResampler::outputRate >=
                       silenceLimit_) {
            // Closes the decoder's utterance before the failure goes out; its result is ignored.
            // The limit is checked once per slice, so with full slices at 16 kHz a limit of 5 s is
            // reached at the 79th, after 80896 samples.
            decoder_.endUtterance(0, 0);
            end({std::nullopt, platform::RecognitionFailure{platform::RecognitionFailure::Kind::noSpeech,
                                                            "No speech detected"}});
        }
    }
}

// The detector heard an utterance end.
void RecognitionStream::closeUtterance() {
    // Every utterance is measured from the stream's own origin, not from its own start, so word
    // times keep rising through a recording of several utterances.
    auto utterance = decoder_.endUtterance(maxAlternatives, timeOrigin_);
    utteranceHasSpeech_ = false;
    // Otherwise a next utterance beginning with the same words would have its first partial result
    // suppressed as a repeat.
    lastPartial_.clear();
    if (request_.endsAtSilence) {
        // The detector can take a noise for speech; when only fillers were decoded, a live task
        // ends as no speech, while a recording carries on with the next utterance.
        if (utterance.text.empty()) {
            end({std::nullopt, platform::RecognitionFailure{platform::RecognitionFailure::Kind::noSpeech,
                                                            "No speech detected"}});
            return;
        }
        platform::RecognitionResult result{utterance.text, utterance.alternatives, utterance.words, true};
        end({result, std::nullopt});
        return;
    }
    if (!utterance.text.empty()) {
        completedTexts_.push_back(utterance.text);
        completedWords_.insert(completedWords_.end(), utterance.words.begin(), utterance.words.end());
        lastAlternatives_ = utterance.alternatives;
        if (request_.reportsPartialResults) {
            platform::RecognitionResult result;
            result.text = joinedText({});
            result.alternatives = {result.text};
            result.words = completedWords_;
            emit_({result, std::nullopt});
        }
    }
    utteranceStartSample_ = samplesFed_;
    if (!decoder_.startUtterance()) {
        end({std::nullopt, platform::RecognitionFailure{platform::RecognitionFailure::Kind::engine,
                                                        "speech decoder could not start"}});
    }
}

void RecognitionStream::finish() {
    if (finished_) return;
    converted_.clear();
    resampler_.flush(converted_);
    decode(converted_.data(), converted_.size());
    // The samples flushed from the resampler may themselves have closed a live utterance or
    // failed, and the update has then gone out already.
    if (finished_) return;
    auto utterance = decoder_.endUtterance(maxAlternatives, timeOrigin_);
    std::vector<std::string> alternatives = utterance.alternatives;
    if (!request_.endsAtSilence) {
        // Later readings of the last utterance follow the earlier utterances' best readings.
        if (utterance.text.empty()) alternatives = lastAlternatives_;
        if (!utterance.text.empty()) {
            completedTexts_.push_back(utterance.text);
            completedWords_.insert(completedWords_.end(), utterance.words.begin(), utterance.words.end());
        }
        const std::string text = joinedText({});
        if (text.empty()) {
            end({std::nullopt, platform::RecognitionFailure{platform::RecognitionFailure::Kind::noSpeech,
                                                            "No speech detected"}});
            return;
        }
        std::vector<std::string> readings;
        // The head is the text without its last utterance and the space before it. "hello there"
        // and "good day" join to 20 characters; 20 - 8 - 1 leaves the 11 of "hello there", and an
        // alternative "good bay" becomes "hello there good bay".
        const std::string head = completedTexts_.size() > 1
                                     ? text.substr(0, text.size() - completedTexts_.back().size() - 1)
                                     : std::string();
        for (const auto& alternative : alternatives) {
            readings.push_back(head.empty() ? alternative : head + " " + alternative);
        }
        if (readings.empty()) readings.push_back(text);
        end({platform::RecognitionResult{text, readings, completedWords_, true}, std::nullopt});
        return;
    }
    if (utterance.text.empty()) {
        end({std::nullopt, platform::RecognitionFailure{platform::RecognitionFailure::Kind::noSpeech,
                                                        "No speech detected"}});
        return;
    }
    end({platform::RecognitionResult{utterance.text, alternatives, utterance.words, true}, std::nullopt});
}

void RecognitionStream::end(platform::RecognitionUpdate update) {
    if (finished_) return;
    // Set before emitting, so a call back into the stream from `emit` finds it finished, and a
    // second ending is dropped.
    finished_ = true;
    emit_(update);
}

namespace {

// A task decodes on its own thread.
class PocketSphinxTask : public QueuedRecognitionTask {
public:
    PocketSphinxTask(PocketSphinxRecognizer& recognizer, platform::RecognitionRequest request,
                     platform::RecognitionHandler handler)
        : QueuedRecognitionTask(std::move(handler)), recognizer_(recognizer), request_(std::move(request)) {
        // Last in the constructor: the worker calls run() at once, which needs recognizer_ and
        // request_ in place.
        start();
    }

    // Stops the worker while this class's members still exist; the base destructor would do so
    // only after they were gone.
    ~PocketSphinxTask() override { cancel(); }

private:
    void run() {
        std::string error;
        auto decoder = recognizer_.borrowDecoder(error);
        if (!decoder) {
            deliver({std::nullopt,
                     platform::RecognitionFailure{platform::RecognitionFailure::Kind::unavailable, error}});
            return;
        }
        {
            // The inner scope destroys the stream, which refers to the decoder, before the decoder
            // is handed back.
            RecognitionStream stream(*decoder, request_, [this](const auto& update) { deliver(update); });
            while (!stream.finished()) {
                std::optional<Batch> batch = nextBatch();
                // No batch means the task was cancelled. The utterance stays open in the decoder,
                // and the next startUtterance() ends it.
                if (!batch) break;
                while (!batch->chunks.empty() && !stream.finished()) {
                    Chunk chunk = std::move(batch->chunks.front());
                    batch->chunks.pop_front();
                    stream.append(chunk.samples.data(), chunk.samples.size(), chunk.sampleRate);
                    // What came after the end of the utterance belongs to the next task.
                    if (stream.finished() && stream.unusedOfLastAppend() > 0) {
                        // Keeps only the tail: of 4800 samples with 1728 unused, the first 3072
                        // are erased. The rest returns to the front, ahead of the chunks not yet
                        // touched.
                        chunk.samples.erase(chunk.samples.begin(),
                                            chunk.samples.end() - static_cast<std::ptrdiff_t>(stream.unusedOfLastAppend()));
                        batch->chunks.push_front(std::move(chunk));
                    }
                }
                if (stream.finished()) {
                    giveBack(std::move(batch->chunks));
                } else if (batch->ended) {
                    // finish() ends the stream on every path, so the loop stops after it.
                    stream.finish();
                }
            }
        }
        recognizer_.returnDecoder(std::move(decoder));
    }

    PocketSphinxRecognizer& recognizer_;
    platform::RecognitionRequest request_;
};

}  // namespace

PocketSphinxRecognizer::PocketSphinxRecognizer(PocketSphinxModel model) : model_(std::move(model)) {}

PocketSphinxRecognizer::~PocketSphinxRecognizer() = default;

bool PocketSphinxRecognizer::supportsOnDeviceRecognition(std::string_view localeIdentifier) const {
    // An exact match: "en-GB" or "en_US" is refused. The model files are looked up at each call,
    // so a model installed later is noticed.
    return localeIdentifier == "en-US" && model_.installed();
}

std::unique_ptr<platform::SpeechRecognitionTask> PocketSphinxRecognizer::startTask(
    const platform::RecognitionRequest& request, platform::RecognitionHandler handler) {
    if (!supportsOnDeviceRecognition(request.localeIdentifier) || !handler) return nullptr;
    // The task copies the request but keeps only a reference to this recogniser.
    return std::make_unique<PocketSphinxTask>(*this, request, std::move(handler));
}

void PocketSphinxRecognizer::prepare() {
    std::string error;
    // A loading failure is dropped here; the first task tries again and reports it as unavailable.
    if (auto decoder = borrowDecoder(error)) returnDecoder(std::move(decoder));
}

std::unique_ptr<PocketSphinxDecoder> PocketSphinxRecognizer::borrowDecoder(std::string& error) {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto decoder = std::move(idle_.back());
            idle_.pop_back();
            return decoder;
        }
    }
    // Loaded outside the lock, so a slow load doesn't hold up another task returning or borrowing
    // a decoder.
    return PocketSphinxDecoder::open(model_, error);
}

void PocketSphinxRecognizer::returnDecoder(std::unique_ptr<PocketSphinxDecoder> decoder) {
    if (!decoder) return;
    std::lock_guard lock(mutex_);
    // Two decoders cover a segment ending while the next one starts; more would only hold memory.
    if (idle_.size() < 2) idle_.push_back(std::move(decoder));
}

std::shared_ptr<platform::SpeechRecognizer> makePocketSphinxRecognizer() {
    return std::make_shared<PocketSphinxRecognizer>();
}

}  // namespace tessaril::speech
