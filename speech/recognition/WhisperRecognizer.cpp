/*
 * Turns queued microphone audio into text updates. A worker-thread task feeds each chunk to a
 * stream, which resamples it to 16 kHz, cuts it into segments by loudness and passes those
 * segments to a transcribe callback. Partial and final readings travel back through the emit
 * callback to the task's deliver(). A stream ends once, by a final result or a failure, and
 * ignores audio after that. The recogniser hands its tasks one loaded model, guarded by a mutex,
 * and a small front recogniser picks between it and a fallback for each new task.
 */
#include "speech/recognition/WhisperRecognizer.hpp"

#include "runtime/RuntimeError.hpp"
#include "speech/recognition/DictationText.hpp"
#include "speech/recognition/QueuedRecognitionTask.hpp"

#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

namespace tessaril::speech {

namespace {

using runtime::whisper::Transcription;
using runtime::whisper::TranscriptionOptions;

// 30 ms detector frames.
constexpr std::size_t frameSamples = 480;
// Frames louder than this (about -44 dBFS) and than three times the noise floor are speech.
constexpr double minimumSpeechLevel = 0.006;
// The floor is first set to at most 0.006 / 3 = 0.002, where both tests give the same threshold.
// The margin raises the threshold only once the floor has climbed above that.
constexpr double noiseMargin = 3.0;
// A partial decoding waits at least this many times as long as the last one took.
constexpr double partialLoadFactor = 1.5;
// At most this many characters of contextual phrases and earlier text go into the prompt.
constexpr std::size_t maxPromptBytes = 600;

// Root mean square of the samples, on the scale where full amplitude is 1. The division is reached
// only for a non-empty span, so an empty one gives 0.
double level(std::span<const float> samples) {
    double sum = 0;
    for (const float s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Bytes of the form 10xxxxxx sit inside a UTF-8 character, so cutting text just before one would
// split that character.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a signed char can hold for non-ASCII bytes.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// One Han character is enough, so a mixed name such as "AI助手" counts. U8_NEXT moves `at` forward
// and gives a negative code point for malformed bytes, which are then skipped.
bool hasHanCharacter(std::string_view text) {
    int32_t at = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (at < length) {
        UChar32 c = 0;
        U8_NEXT(text.data(), at, length, c);
        UErrorCode status = U_ZERO_ERROR;
        if (c >= 0 && uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status)) return true;
    }
    return false;
}

}  // namespace

// The traditional tests must come before the plain "zh" one, which would match their identifiers
// too. "zh_TW" becomes "zh-tw" and is traditional, while "zh-Hans-HK" matches none of the four and
// falls through to simplified.
std::optional<WhisperLocale> WhisperLocale::forIdentifier(std::string_view identifier) {
    const std::string id = lowered(identifier);
    std::string normalized = id;
    std::replace(normalized.begin(), normalized.end(), '_', '-');
    // A prefix matches as a whole subtag: "en" and "en-gb" pass for "en", but "eng" does not.
    const auto is = [&](std::string_view prefix) { return normalized == prefix || normalized.starts_with(std::string(prefix) + "-"); };
    if (is("en")) return WhisperLocale{"en", Script::asIs};
    if (is("zh-hant") || is("zh-tw") || is("zh-hk") || is("zh-mo")) return WhisperLocale{"zh", Script::traditional};
    if (is("zh")) return WhisperLocale{"zh", Script::simplified};
    return std::nullopt;
}

std::string WhisperLocale::written(const std::string& text) const {
    switch (script) {
        case Script::simplified: return toSimplifiedChinese(text);
        case Script::traditional: return toTraditionalChinese(text);
        case Script::asIs: break;
    }
    return text;
}

WhisperRecognitionStream::WhisperRecognitionStream(Transcribe transcribe, WhisperLocale locale, const platform::RecognitionRequest& request,
                                                   Emit emit, Timing timing, std::stop_token stop)
    : transcribe_(std::move(transcribe)),
      locale_(std::move(locale)),
      request_(request),
      emit_(std::move(emit)),
      timing_(timing),
      stop_(std::move(stop)),
      partialInterval_(timing.partialInterval) {
    // Names the user is likely to say, written as the model would write them, steer its spelling. The prompt
    // reads to the model as text said before, so for Chinese only names written in Chinese characters go in:
    // a list of Latin names ("Documents-Guide，AI-Relay-Guide") made it write Chinese speech out in Latin
    // letters, in the names' style.
    for (const std::string& phrase : filterContextualPhrases(request_.contextualPhrases)) {
        // A Latin phrase is skipped rather than ending the loop, so Han names later in the list
        // still get in.
        if (locale_.language == "zh" && !hasHanCharacter(phrase)) continue;
        // The budget counts bytes, and a common Han character takes three in UTF-8. The first
        // phrase that does not fit ends the list, even if a shorter one follows, so earlier
        // phrases have priority.
        if (prompt_.size() + phrase.size() + 2 > maxPromptBytes) break;
        prompt_ += (prompt_.empty() ? "" : locale_.language == "zh" ? "，" : ", ") + phrase;
    }
}

// Accepts any rate the resampler can convert; a format it rejects ends the task with an engine
// failure. The resampler may still hold some samples afterwards, which finish() flushes.
void WhisperRecognitionStream::append(const float* samples, std::size_t count, int rate) {
    if (finished_) return;
    converted_.clear();
    if (!resampler_.convert(samples, count, rate, converted_)) {
        fail(platform::RecognitionFailure::Kind::engine, "audio format not supported");
        return;
    }
    std::vector<float> floats(converted_.size());
    // Maps 16-bit samples to the range from -1 up to just below 1, the scale the detector's levels
    // assume: 16384 becomes 0.5.
    for (std::size_t i = 0; i < converted_.size(); ++i) floats[i] = static_cast<float>(converted_[i]) / 32768.0f;
    appendSamples(floats);
}

// Collects samples into 480-sample frames and makes every decision at a frame's end; a remainder
// waits in frame_ for the next call. One call may close a segment and begin another, or end the
// task partway through the samples. With the default timing the pre-roll is 4800 samples (10
// frames), the end silence 12800 and the longest segment 480000.
void WhisperRecognitionStream::appendSamples(std::span<const float> samples) {
    const std::size_t preRoll = static_cast<std::size_t>(timing_.preRoll * sampleRate);
    const std::size_t endSilence = static_cast<std::size_t>(timing_.endSilence * sampleRate);
    const std::size_t maxSegment = static_cast<std::size_t>(timing_.maxSegment * sampleRate);
    for (const float sample : samples) {
        if (finished_) return;
        frame_.push_back(sample);
        if (frame_.size() < frameSamples) continue;
        const double frameLevel = level(frame_);
        // The floor follows quieter frames at once and louder background slowly, so steady noise (a fan)
        // stops counting as speech while speech that starts the task is never taken for the floor.
        if (noiseFloor_ < 0 || frameLevel < noiseFloor_) noiseFloor_ = std::min(frameLevel, minimumSpeechLevel / noiseMargin);
        // The frame is judged before the floor moves towards it. A first frame at level 0.05 sets
        // the floor to 0.002, not 0.05, so the threshold is 0.006 and the frame counts as speech.
        const bool speech = frameLevel > std::max(minimumSpeechLevel, noiseMargin * noiseFloor_);
        // With the floor at 0.002, a steady hum of 0.01 counts as speech until the floor passes
        // about 0.0033. At 0.002 of the gap per frame that takes some 92 frames, under three
        // seconds; from then on the faster rate applies.
        noiseFloor_ += (speech ? 0.002 : 0.05) * (frameLevel - noiseFloor_);
        segment_.insert(segment_.end(), frame_.begin(), frame_.end());
        // Keeps heard_ equal to segmentStart_ + segment_.size() at each frame's end. Word times
        // depend on this, so whatever trims or clears segment_ must move segmentStart_ by the same
        // amount.
        heard_ += frame_.size();
        frame_.clear();
        if (speech) {
            if (!inSegment_) {
                inSegment_ = true;
                // Counting from 0 lets the pre-roll count towards the first partial, and keeps the
                // subtraction in decodePartialIfDue() from wrapping, since the new segment may be
                // shorter than the last one was.
                decodedAt_ = 0;
            }
            lastSpeech_ = heard_;
        }
        if (!inSegment_) {
            // Only the pre-roll is kept before speech.
            if (segment_.size() > preRoll) {
                // Dropped samples still advance segmentStart_, so the start times of later words
                // stay measured from the beginning of the task.
                const std::size_t drop = segment_.size() - preRoll;
                segment_.erase(segment_.begin(), segment_.begin() + static_cast<std::ptrdiff_t>(drop));
                segmentStart_ += drop;
            }
            // At the default limit of 5 s this becomes true at the 167th frame (80160 samples).
            // Recording tasks ignore it and go on waiting.
            const bool heardNothing = completed_.empty() && static_cast<double>(heard_) / sampleRate >= timing_.silenceLimit;
            if (request_.endsAtSilence && heardNothing) fail(platform::RecognitionFailure::Kind::noSpeech, "No speech detected");
            continue;
        }
        // A speech frame makes the difference 0 and each quiet one adds 480, so 0.8 s of silence
        // closes the segment at the 27th quiet frame. When the length limit closes it in
        // mid-speech, the next speech frame opens a new segment, without pre-roll because segment_
        // was just emptied.
        if (heard_ - lastSpeech_ >= endSilence || segment_.size() >= maxSegment) closeSegment();
    }
}

// Tests whether the trimmed text is 2 to 8 equal copies, joined by one space or by nothing, as in
// Chinese. A match returns one copy without the outer whitespace; otherwise the original text
// comes back with its whitespace.
std::string withoutRepeatedReading(const std::string& text) {
    constexpr std::size_t shortest = 8;
    const std::size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos) return text;
    const std::string whole = text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
    for (std::size_t times = 2; times <= 8; ++times) {
        for (const std::size_t gap : {std::size_t(1), std::size_t(0)}) {
            // Adding the gap stands for a space after the last copy, so every copy has the same
            // width. "Find the notes. Find the notes." has 31 bytes: 32 / 2 - 1 gives a unit of
            // 15, and the second copy is compared at byte 16. This check also keeps the
            // subtraction below from wrapping.
            if (whole.size() + gap < times * (shortest + gap)) continue;
            const std::size_t span = whole.size() + gap;
            if (span % times != 0) continue;
            const std::size_t unit = span / times - gap;
            // A unit that would end inside a UTF-8 character is refused, so the returned reading
            // is never cut in mid-character.
            if (unit < shortest || (unit < whole.size() && isContinuationByte(whole[unit]))) continue;
            const std::string reading = whole.substr(0, unit);
            bool repeated = true;
            for (std::size_t k = 1; k < times && repeated; ++k) {
                const std::size_t at = k * (unit + gap);
                repeated = (gap == 0 || whole[at - 1] == ' ') && whole.compare(at, unit, reading) == 0;
            }
            if (repeated) return reading;
        }
    }
    return text;
}

// Reads the current segment with the completed segments as context. The phrases come first and the
// earlier text last, which places the latest words nearest to the new audio.
Transcription WhisperRecognitionStream::decode(int beamSize, double encoderMargin) {
    TranscriptionOptions options;
    options.language = locale_.language;
    options.beamSize = beamSize;
    options.promptText = prompt_;
    options.encoderMargin = encoderMargin;
    std::string earlier = joined({});
    if (!earlier.empty()) {
        // Keeps the end of the earlier text, the part closest to what is being said now: of 750
        // bytes the first 150 go. This limit is separate from the one on the phrases.
        if (earlier.size() > maxPromptBytes) earlier.erase(0, earlier.size() - maxPromptBytes);
        options.promptText += (options.promptText.empty() ? "" : locale_.separator()) + earlier;
    }
    return transcribe_(segment_, options, stop_);
}

// Does nothing outside a segment or when the request wants no partial results. The decoding runs
// on the calling thread, so the time it takes delays the handling of newer audio.
void WhisperRecognitionStream::decodePartialIfDue() {
    if (finished_ || !inSegment_ || !request_.reportsPartialResults) return;
    if (static_cast<double>(segment_.size() - decodedAt_) < partialInterval_ * sampleRate) return;
    decodedAt_ = segment_.size();
    const auto started = std::chrono::steady_clock::now();
    const Transcription heard = decode(1, timing_.partialEncoderMargin);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A decoding of 2 s makes the next partial wait for 3 s of new audio; one of 0.4 s would give
    // 0.6 and so leaves the configured 1 s. Only the latest decoding counts, so the interval
    // shrinks again when the CPU is free.
    partialInterval_ = std::max(timing_.partialInterval, partialLoadFactor * took);
    // The final decoding (a beam over the closed segment) is taken as it comes.
    const std::string text = withoutRepeatedReading(locale_.written(heard.text()));
    // An unchanged reading is not sent again. closeSegment() clears lastPartial_, so the next
    // segment may begin with the same words.
    if (text.empty() || text == lastPartial_) return;
    lastPartial_ = text;
    platform::RecognitionResult result;
    result.text = joined(text);
    result.alternatives = {result.text};
    // The words cover the completed segments only; the growing segment's text is in result.text
    // but has no word entries yet.
    result.words = completedWords_;
    emit_({result, std::nullopt});
}

// "open notes" from 1.0 to 2.8 s has 4 + 5 bytes, so "open" gets 1.0 to 1.8 and "notes" 1.8 to
// 2.8. Neighbouring words share a boundary. Chinese text has no spaces to split at and becomes one
// entry over the whole span.
std::vector<platform::RecognizedWord> WhisperRecognitionStream::wordsOf(const std::string& text, double start, double end) const {
    // The model gives no word times here: the segment's span is shared out by the words' lengths.
    std::vector<std::string> words;
    if (locale_.separator().empty()) {
        words.push_back(text);
    } else {
        std::size_t at = 0;
        while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
            // For the last word find() returns npos, which min() turns into the text's end.
            const std::size_t stop = std::min(text.find(' ', at), text.size());
            words.push_back(text.substr(at, stop - at));
            at = stop;
        }
    }
    std::size_t total = 0;
    for (const std::string& w : words) total += w.size();
    std::vector<platform::RecognizedWord> out;
    std::size_t before = 0;
    for (const std::string& w : words) {
        const double a = start + (end - start) * static_cast<double>(before) / static_cast<double>(std::max<std::size_t>(total, 1));
        before += w.size();
        const double b = start + (end - start) * static_cast<double>(before) / static_cast<double>(std::max<std::size_t>(total, 1));
        out.push_back({w, a, b});
    }
    return out;
}

// The decoding needs segment_ and the times need its length, so both come before the reset. The
// reset comes before any return, so an empty reading also leaves the stream ready for the next
// segment.
void WhisperRecognitionStream::closeSegment() {
    const Transcription heard = decode(timing_.finalBeam, -1);
    const double start = static_cast<double>(segmentStart_) / sampleRate;
    const double stop = static_cast<double>(segmentStart_ + segment_.size()) / sampleRate;
    segmentStart_ += segment_.size();
    segment_.clear();
    inSegment_ = false;
    lastPartial_.clear();
    std::vector<std::string> alternatives;
    for (const auto& h : heard.alternatives) {
        const std::string text = locale_.written(h.text);
        // Beam readings that differ only in script can become equal once converted, so duplicates
        // are removed after written(). The model's order is kept, and the front entry is the best
        // reading.
        if (!text.empty() && std::find(alternatives.begin(), alternatives.end(), text) == alternatives.end() &&
            alternatives.size() < maxAlternatives)
            alternatives.push_back(text);
    }
    // A live task ends here whatever was heard: with the segment's reading, or with noSpeech when
    // the detector reacted to a sound that gave no text.
    if (request_.endsAtSilence) {
        if (alternatives.empty()) {
            fail(platform::RecognitionFailure::Kind::noSpeech, "No speech detected");
            return;
        }
        end({platform::RecognitionResult{alternatives.front(), alternatives, wordsOf(alternatives.front(), start, stop), true}, std::nullopt});
        return;
    }
    // In a recording, a segment without text is dropped and listening goes on; lastAlternatives_
    // still belongs to the last entry of completed_, as finish() needs.
    if (alternatives.empty()) return;
    const std::vector<platform::RecognizedWord> words = wordsOf(alternatives.front(), start, stop);
    completedWords_.insert(completedWords_.end(), words.begin(), words.end());
    completed_.push_back(alternatives.front());
    lastAlternatives_ = alternatives;
    if (request_.reportsPartialResults) {
        platform::RecognitionResult result;
        result.text = joined({});
        result.alternatives = {result.text};
        result.words = completedWords_;
        emit_({result, std::nullopt});
    }
}

// Joins the completed segments and, unless it is empty, the current reading. The separator goes
// between parts only, so the text neither starts nor ends with one.
std::string WhisperRecognitionStream::joined(const std::string& current) const {
    std::string text;
    for (const std::string& part : completed_) text += (text.empty() ? "" : locale_.separator()) + part;
    if (!current.empty()) text += (text.empty() ? "" : locale_.separator()) + current;
    return text;
}

// Ends the stream on every path, which the task's loop relies on to stop. The flushed tail goes
// through the detector like other audio and may itself end a live task, hence the second check of
// finished_.
void WhisperRecognitionStream::finish() {
    if (finished_) return;
    converted_.clear();
    resampler_.flush(converted_);
    std::vector<float> tail(converted_.size());
    for (std::size_t i = 0; i < converted_.size(); ++i) tail[i] = static_cast<float>(converted_[i]) / 32768.0f;
    appendSamples(tail);
    if (finished_) return;
    // The last incomplete frame is too short for the detector, but it is added so that the end of
    // a final word is still decoded.
    segment_.insert(segment_.end(), frame_.begin(), frame_.end());
    frame_.clear();
    if (inSegment_) {
        const bool live = request_.endsAtSilence;
        closeSegment();
        // closeSegment() has already sent a live task's last update. A recording goes on to put
        // its segments together.
        if (live || finished_) return;
    }
    const std::string text = joined({});
    if (text.empty()) {
        fail(platform::RecognitionFailure::Kind::noSpeech, "No speech detected");
        return;
    }
    // Later readings of the last segment follow the earlier segments' best readings.
    std::vector<std::string> readings;
    std::string head;
    // With completed segments "A" and "B" and last alternatives "B" and "C", the head is "A" and
    // the readings are "A B" and "A C". Writing i + 1 < size() avoids wrapping when the list is
    // empty.
    for (std::size_t i = 0; i + 1 < completed_.size(); ++i) head += (head.empty() ? "" : locale_.separator()) + completed_[i];
    for (const std::string& alternative : lastAlternatives_) readings.push_back(head.empty() ? alternative : head + locale_.separator() + alternative);
    if (readings.empty()) readings.push_back(text);
    end({platform::RecognitionResult{text, readings, completedWords_, true}, std::nullopt});
}

// The one way to finish, also used by fail(). finished_ is set before emitting, so a second ending
// is ignored even if it comes from inside the callback.
void WhisperRecognitionStream::end(platform::RecognitionUpdate update) {
    if (finished_) return;
    finished_ = true;
    emit_(update);
}

void WhisperRecognitionStream::fail(platform::RecognitionFailure::Kind kind, std::string message) {
    end({std::nullopt, platform::RecognitionFailure{kind, std::move(message)}});
}

namespace {

// A task listens and decodes on its own thread.
class WhisperTask : public QueuedRecognitionTask {
public:
    // start() comes last because the worker reads these members at once. The recogniser is held by
    // reference and must outlive the task.
    WhisperTask(WhisperRecognizer& recognizer, WhisperLocale locale, platform::RecognitionRequest request, platform::RecognitionHandler handler)
        : QueuedRecognitionTask(std::move(handler)), recognizer_(recognizer), locale_(std::move(locale)), request_(std::move(request)) {
        start();
    }
    ~WhisperTask() override { cancel(); }

private:
    // Runs on the cancelling thread. The stream passes this source's token to every transcribe
    // call, so a decoding under way can see the request.
    void interrupt() override { stop_.request_stop(); }

    // The model is fetched here, on the worker, so a slow first load does not hold up startTask();
    // a load failure therefore reaches the handler as an update.
    void run() {
        std::string error;
        const auto transcriber = recognizer_.transcriber(error);
        if (!transcriber) {
            deliver({std::nullopt, platform::RecognitionFailure{platform::RecognitionFailure::Kind::unavailable, error}});
            return;
        }
        // The lambda holds its own shared pointer, so the model stays alive for this task even if
        // the recogniser loads another.
        auto transcribe = [transcriber](std::span<const float> audio, const TranscriptionOptions& options, std::stop_token stop) {
            return transcriber->transcribe(audio, options, stop);
        };
        WhisperRecognitionStream stream(transcribe, locale_, request_, [this](const auto& update) { deliver(update); },
                                        recognizer_.options().timing, stop_.get_token());
        try {
            while (!stream.finished()) {
                std::optional<Batch> batch = nextBatch();
                if (!batch) return;
                // The whole batch is appended before a partial is considered, so audio that piled
                // up during a slow decoding leads to one partial, not one per chunk.
                while (!batch->chunks.empty() && !stream.finished()) {
                    const Chunk& chunk = batch->chunks.front();
                    stream.append(chunk.samples.data(), chunk.samples.size(), chunk.sampleRate);
                    batch->chunks.pop_front();
                }
                // Audio after the end of the segment belongs to the next task.
                if (stream.finished()) {
                    giveBack(std::move(batch->chunks));
                } else if (batch->ended) {
                    stream.finish();
                } else {
                    stream.decodePartialIfDue();
                }
            }
        } catch (const runtime::CancelledError&) {
        } catch (const std::exception& failure) {
            // A cancelled decoding ends quietly in the handler above, with no update. Other
            // standard exceptions become an engine failure instead of escaping run().
            deliver({std::nullopt, platform::RecognitionFailure{platform::RecognitionFailure::Kind::engine, failure.what()}});
        }
    }

    WhisperRecognizer& recognizer_;
    WhisperLocale locale_;
    platform::RecognitionRequest request_;
    std::stop_source stop_;
};

}  // namespace

WhisperRecognizer::WhisperRecognizer(Options options) : options_(std::move(options)) {}

WhisperRecognizer::~WhisperRecognizer() = default;

// Asks for the installed model each time, so a finished download is noticed without a restart. An
// unset or throwing callback counts as not installed; nothing is loaded here.
bool WhisperRecognizer::supportsOnDeviceRecognition(std::string_view localeIdentifier) const {
    if (!WhisperLocale::forIdentifier(localeIdentifier)) return false;
    try {
        return options_.installedModel && options_.installedModel().has_value();
    } catch (...) {
        return false;
    }
}

bool WhisperRecognizer::awaitsModelDownload(std::string_view localeIdentifier) const {
    return WhisperLocale::forIdentifier(localeIdentifier).has_value() && !supportsOnDeviceRecognition(localeIdentifier);
}

// Returns null for an unknown locale, an empty handler or a model that is not installed, and the
// handler is then never called.
std::unique_ptr<platform::SpeechRecognitionTask> WhisperRecognizer::startTask(const platform::RecognitionRequest& request,
                                                                              platform::RecognitionHandler handler) {
    const std::optional<WhisperLocale> locale = WhisperLocale::forIdentifier(request.localeIdentifier);
    if (!locale || !handler || !supportsOnDeviceRecognition(request.localeIdentifier)) return nullptr;
    return std::make_unique<WhisperTask>(*this, *locale, request, std::move(handler));
}

std::shared_ptr<const runtime::whisper::WhisperTranscriber> WhisperRecognizer::transcriber(std::string& error) {
    std::optional<std::filesystem::path> folder;
    try {
        if (options_.installedModel) folder = options_.installedModel();
    } catch (const std::exception& failure) {
        error = failure.what();
        return nullptr;
    }
    if (!folder) {
        error = "the speech recognition model is not installed";
        return nullptr;
    }
    // The lock is held through the load, so tasks that start together load the model once and the
    // later ones wait for it.
    std::lock_guard lock(mutex_);
    // A changed folder causes a new load, while tasks already running keep the model they hold.
    if (loaded_ && loadedFolder_ == *folder) return loaded_;
    try {
        loaded_ = runtime::whisper::WhisperTranscriber::load(*folder, options_.pool, options_.precision);
        loadedFolder_ = *folder;
    } catch (const std::exception& failure) {
        error = failure.what();
        // Drops a model kept from an earlier folder too, so the next call tries to load again.
        loaded_.reset();
        return nullptr;
    }
    return loaded_;
}

PreferredRecognizer::PreferredRecognizer(std::shared_ptr<platform::SpeechRecognizer> preferred,
                                         std::shared_ptr<platform::SpeechRecognizer> fallback)
    : preferred_(std::move(preferred)), fallback_(std::move(fallback)) {}

bool PreferredRecognizer::supportsOnDeviceRecognition(std::string_view localeIdentifier) const {
    return (preferred_ && preferred_->supportsOnDeviceRecognition(localeIdentifier)) ||
           (fallback_ && fallback_->supportsOnDeviceRecognition(localeIdentifier));
}

// False as long as either recogniser can serve the locale, so a fallback that covers it hides the
// pending download.
bool PreferredRecognizer::awaitsModelDownload(std::string_view localeIdentifier) const {
    return !supportsOnDeviceRecognition(localeIdentifier) && preferred_ && preferred_->awaitsModelDownload(localeIdentifier);
}

// The choice is made anew for each task, so a model installed later serves the next one. If the
// chosen recogniser returns null, the other is not tried.
std::unique_ptr<platform::SpeechRecognitionTask> PreferredRecognizer::startTask(const platform::RecognitionRequest& request,
                                                                                platform::RecognitionHandler handler) {
    if (preferred_ && preferred_->supportsOnDeviceRecognition(request.localeIdentifier)) return preferred_->startTask(request, std::move(handler));
    if (fallback_ && fallback_->supportsOnDeviceRecognition(request.localeIdentifier)) return fallback_->startTask(request, std::move(handler));
    return nullptr;
}

}  // namespace tessaril::speech
