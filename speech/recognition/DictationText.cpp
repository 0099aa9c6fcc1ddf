/*
 * Prepares the text and levels around speech recognition: it picks the recogniser's locale, joins
 * transcript segments, converts between Chinese scripts, screens contextual phrases and measures
 * loudness. The joined transcript is never stored but rebuilt from its segments on each request.
 * Outside the transcript, the only state kept between calls is the script converters, one per
 * thread and direction.
 */
#include "speech/recognition/DictationText.hpp"

#include <unicode/brkiter.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

namespace tessaril::speech {

SpeechRecognitionLocalePlan SpeechRecognitionLocalePlan::forLocale(std::string_view identifier) {
    // Only this exact identifier is redirected; "zh-HK", for example, passes through unchanged
    // with false.
    if (identifier == "zh-TW") return {"zh-CN", true};
    return {std::string(identifier), false};
}

std::string SpeechRecognitionLocalePlan::separator() const {
    // Tests the start of the identifier only: "zh-CN" joins segments with nothing between them,
    // "en-US" with a space.
    return recognizerIdentifier.rfind("zh", 0) == 0 ? std::string() : std::string(" ");
}

std::string SpeechTranscriptAccumulator::prefix() const {
    std::string text;
    for (std::size_t i = 0; i < completedSegments.size(); ++i) {
        if (i > 0) text += separator;
        text += completedSegments[i];
    }
    return text;
}

std::string SpeechTranscriptAccumulator::text() const {
    std::string joined = prefix();
    if (!currentSegment.empty()) {
        // The prefix has no trailing separator, so one is added here, and only when something
        // precedes: "a", "b" and current "c" give "a b c" with a space as separator.
        if (!completedSegments.empty()) joined += separator;
        joined += currentSegment;
    }
    return joined;
}

void SpeechTranscriptAccumulator::commit() {
    // An empty segment is not stored, as it would put two separators in a row; text() reads the
    // same before and after a commit.
    if (!currentSegment.empty()) completedSegments.push_back(currentSegment);
    currentSegment.clear();
}

namespace {

std::string transliterated(const std::string& text, const char* id, std::unique_ptr<icu::Transliterator>& converter, bool& made) {
    if (!made) {
        // Set before the attempt, so a failed creation is not repeated on every call; the text
        // then comes back unconverted.
        made = true;
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> created(icu::Transliterator::createInstance(id, UTRANS_FORWARD, status));
        if (U_SUCCESS(status)) converter = std::move(created);
    }
    if (!converter || text.empty()) return text;
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    converter->transliterate(unicode);
    std::string out;
    unicode.toUTF8String(out);
    return out.empty() ? text : out;
}

}  // namespace

std::string toTraditionalChinese(const std::string& text) {
    // Each thread has its own converter, so calls need no lock and creation happens at most once
    // per thread.
    thread_local std::unique_ptr<icu::Transliterator> converter;
    thread_local bool made = false;
    return transliterated(text, "Hans-Hant", converter, made);
}

std::string toSimplifiedChinese(const std::string& text) {
    thread_local std::unique_ptr<icu::Transliterator> converter;
    thread_local bool made = false;
    return transliterated(text, "Hant-Hans", converter, made);
}

namespace {

// Characters as a reader counts them (an emoji with its modifiers, or a letter with its accents, is one) and
// words separated by Unicode white space.
void measure(const std::string& phrase, std::size_t& characters, std::size_t& words) {
    characters = 0;
    words = 0;
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(phrase);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status)) {
        clusters->setText(unicode);
        // Each boundary after the start closes one cluster, so counting boundaries counts
        // characters; empty text gives 0.
        for (int32_t end = clusters->next(); end != icu::BreakIterator::DONE; end = clusters->next()) ++characters;
    } else {
        characters = static_cast<std::size_t>(unicode.countChar32());
    }
    bool inWord = false;
    // Steps by code point, so a surrogate pair is never split. A word is counted where non-space
    // follows a space or the start, which makes unspaced Chinese text a single word.
    for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
        const bool space = u_isUWhiteSpace(unicode.char32At(i));
        if (!space && !inWord) ++words;
        inWord = !space;
    }
}

}  // namespace

std::vector<std::string> filterContextualPhrases(const std::vector<std::string>& phrases) {
    std::set<std::string> kept;
    for (const auto& phrase : phrases) {
        if (phrase.empty()) continue;
        std::size_t characters = 0;
        std::size_t words = 0;
        measure(phrase, characters, words);
        // "New York" (8 characters, 2 words) is kept, "New York City" (3 words) is dropped.
        if (characters <= 40 && words <= 2) kept.insert(phrase);
    }
    std::vector<std::string> out(kept.begin(), kept.end());
    // The set has removed duplicates and sorted by bytes, so the 100 kept are the first in that
    // order, not in the caller's.
    if (out.size() > 100) out.resize(100);
    return out;
}

bool hasWords(std::string_view text) {
    // Anything but Unicode white space and line breaks (an ideographic space is blank too).
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // A malformed sequence decodes to a negative value and counts as content, as punctuation
        // does; empty text gives false.
        if (c < 0 || !u_isUWhiteSpace(c)) return true;
    }
    return false;
}

namespace {

template <typename Sample>
double levelOf(std::span<const Sample> samples, float scale) {
    const std::size_t n = samples.size();
    if (n == 0) return 0;
    // Long buffers are sampled, not read in full: 1000 samples give a stride of 7 and 143 reads,
    // and from 128 samples up the reads stay between 128 and 255.
    const std::size_t stride = n >= 128 ? n / 128 : 1;
    float sum = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; i += stride) {
        const float v = static_cast<float>(samples[i]) * scale;
        sum += v * v;
        ++count;
    }
    float rms = std::sqrt(sum / static_cast<float>(std::max<std::size_t>(count, 1)));
    // Keeps log10 away from zero; the negated comparison also catches NaN, so such input ends as
    // level 0.
    if (!(rms > 0.000001f)) rms = 0.000001f;
    // Maps -55 dB to 0 and full scale to 1: an rms of 0.1 is -20 dB, which gives 35 / 55, about
    // 0.64.
    const float level = (20.0f * std::log10(rms) + 55.0f) / 55.0f;
    if (!(level >= 0.0f)) return 0;
    return level > 1.0f ? 1.0 : static_cast<double>(level);
}

}  // namespace

double speechAudioLevel(std::span<const float> samples) { return levelOf(samples, 1.0f); }

// Scaling by 1/32768 brings -32768 to -1.0, so both sample types share one level scale.
double speechAudioLevel(std::span<const std::int16_t> samples) { return levelOf(samples, 1.0f / 32768.0f); }

}  // namespace tessaril::speech
