/*
 * Converts between mono 24 kHz float samples and 16-bit WAV bytes, and builds the steps for
 * playing segments on that pair. A segment with a pause preference is parsed, stretched as floats
 * and written again, while levelling takes its samples straight from the fixed offset 44 once the
 * stored form has been validated. Both write through fromSamples with the quality rule off, so
 * short or quiet segments are not refused as recordings. Nothing is kept between calls, and
 * unusable input is reported by throwing SpeechVoiceError.
 */
#include "speech/voices/SpeechVoiceAudio.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numbers>
#include <set>

#include "vault/organisation/SpeechVoiceChecks.hpp"

namespace tessaril::speech::voiceaudio {

namespace {

using Case = SpeechVoiceError::Case;
constexpr double sampleRate = 24'000;

// Little-endian, with no bounds check: the caller must know that four bytes exist at `at`. Each
// byte is widened to unsigned before its shift, so a high top byte cannot run into the sign bit of
// an int.
std::uint32_t read32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t read16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
bool tagAt(const std::vector<std::uint8_t>& b, std::size_t at, const char* tag) {
    return std::equal(tag, tag + 4, b.begin() + static_cast<std::ptrdiff_t>(at));
}
// The cast to signed 16 bits makes the range -1 up to just under 1: bytes 00 80 give -32768 and so
// -1.0, bytes 00 40 give 0.5.
float sampleAt(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<float>(static_cast<std::int16_t>(read16(b, at))) / 32768.0f;
}

// Digits are produced from the lowest up and put in front. The do-while lets 0 give "0" instead of
// an empty string; 36 gives "10".
std::string base36(std::uint64_t value) {
    constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string text;
    do {
        text.insert(text.begin(), digits[value % 36]);
        value /= 36;
    } while (value != 0);
    return text;
}

}  // namespace

SpeechVoiceAudio fromSamples(const std::vector<float>& samples, bool checkQuality) {
    if (samples.empty() || std::any_of(samples.begin(), samples.end(), [](float x) { return !std::isfinite(x); }))
        throw SpeechVoiceError(Case::invalidFile);
    const double n = static_cast<double>(samples.size());
    const double duration = n / sampleRate;
    if (checkQuality) {
        double energy = 0;
        std::size_t clipped = 0, voiced = 0;
        for (float x : samples) {
            energy += static_cast<double>(x * x);
            if (std::fabs(x) >= 0.99f) ++clipped;
        }
        // The last window may be shorter than 480 samples. It is averaged over its own length and
        // adds just that length, so `voiced` counts samples, not windows.
        for (std::size_t start = 0; start < samples.size(); start += 480) {
            const std::size_t length = std::min<std::size_t>(480, samples.size() - start);
            double window = 0;
            for (std::size_t i = start; i < start + length; ++i) window += static_cast<double>(samples[i] * samples[i]);
            // Compares mean squares, which saves a root per window; 3.2e-5 corresponds to an RMS
            // of about 0.0057.
            if (window / static_cast<double>(length) > 3.2e-5) voiced += length;
        }
        const double rms = std::sqrt(energy / n);
        const bool accepted = duration >= shortestRecordingSeconds && duration <= longestRecordingSeconds &&
                              rms >= 0.003 && voiced >= 72'000 && static_cast<double>(clipped) / n < 0.03;
        if (!accepted) throw SpeechVoiceError(Case::recording);
    }
    return {speechvoice::referenceWAV(samples), duration};
}

std::vector<float> parseReferenceWAV(const std::vector<std::uint8_t>& b) {
    if (b.size() < 44 || !tagAt(b, 0, "RIFF") || !tagAt(b, 8, "WAVE")) throw SpeechVoiceError(Case::invalidFile);
    bool format = false;
    std::size_t p = 12;
    while (true) {
        // The way out when no usable data chunk turns up: `p` grows by at least 8 each round, so
        // the walk ends here.
        if (p + 8 > b.size()) throw SpeechVoiceError(Case::invalidFile);
        const std::size_t size = read32(b, p + 4);
        const std::size_t body = p + 8;
        // The check above guarantees body <= b.size(), so this subtraction cannot wrap, and a huge
        // declared size is refused without being added to an offset.
        if (size > b.size() - body) throw SpeechVoiceError(Case::invalidFile);
        if (tagAt(b, p, "fmt ")) {
            if (size < 16) throw SpeechVoiceError(Case::invalidFile);
            // Remembers whether this format is the accepted one. A data chunk met while this is
            // false, or one of odd size, is stepped over like an unknown chunk.
            format = read16(b, body) == 1 && read16(b, body + 2) == 1 && read32(b, body + 4) == 24'000 &&
                     read16(b, body + 14) == 16;
        } else if (tagAt(b, p, "data") && format && size % 2 == 0) {
            std::vector<float> samples(size / 2);
            for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = sampleAt(b, body + 2 * i);
            return samples;
        }
        // Chunks are padded to an even length: a size of 5 advances by 8 + 5 + 1 = 14 bytes.
        p = body + size + (size % 2);
    }
}

std::vector<float> lengthenPauses(const std::vector<float>& x, double strength) {
    const std::size_t n = x.size();
    if (!(strength > 0) || n == 0 || std::any_of(x.begin(), x.end(), [](float v) { return !std::isfinite(v); }))
        return x;
    const auto added = static_cast<std::size_t>(std::min(strength, 0.25) * sampleRate);
    // The splice replaces 720 samples around the middle of a pause (two fades of 360) with `fill`
    // samples, so the net gain is exactly `added`. A strength of 0.15 gives added = 3600 and fill
    // = 4320.
    const std::size_t fill = added + 720;
    constexpr std::size_t window = 240, fade = 360;

    std::vector<float> levels;
    levels.reserve(n / window + 1);
    for (std::size_t start = 0; start < n; start += window) {
        const std::size_t length = std::min(window, n - start);
        float sum = 0;
        for (std::size_t i = start; i < start + length; ++i) sum += x[i] * x[i];
        levels.push_back(std::sqrt(sum / static_cast<float>(length)));
    }
    if (!(*std::max_element(levels.begin(), levels.end()) > 0.01f)) return x;
    std::vector<float> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    const float p = sorted[sorted.size() / 5];
    // Three times the 20th percentile level, held within 0.0003 to 0.004: p = 0.0005 gives 0.0015,
    // and p = 0.002 gives 0.004.
    const float threshold = 3 * p >= 0.004f ? 0.004f : std::max(3 * p, 0.0003f);

    struct Pause {
        std::size_t start, end;
    };
    std::vector<Pause> pauses;
    std::size_t runStart = 0;
    bool inRun = false;
    // Runs one step past the last window, where `quiet` is false, so a run still open at the end
    // is closed; the margin test below then rejects it.
    for (std::size_t w = 0; w <= levels.size(); ++w) {
        const bool quiet = w < levels.size() && levels[w] < threshold;
        if (quiet && !inRun) {
            runStart = w;
            inRun = true;
        } else if (!quiet && inRun) {
            inRun = false;
            const std::size_t start = window * runStart, loudStart = window * w;
            const std::size_t end = std::min(loudStart, n);
            const std::size_t length = end - start;
            // The lower limit includes `fill` because the filler is cut from inside the pause; a
            // shorter pause would bring speech into it.
            if (start >= 4'800 && loudStart + 4'800 < n && length >= std::max<std::size_t>(7'200, fill) &&
                length <= 21'600)
                pauses.push_back({start, end});
        }
    }
    if (pauses.empty()) return x;

    std::vector<float> out;
    out.reserve(n + added * pauses.size());
    std::size_t off = 0;
    for (const Pause& pause : pauses) {
        const std::size_t mid = (pause.start + pause.end) / 2;
        const float* filler = x.data() + (mid - fill / 2);
        out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(off),
                   x.begin() + static_cast<std::ptrdiff_t>(mid - fade));
        // Equal-power crossfade: the squares of the two weights add up to 1, and theta goes from 0
        // at m = 0 to a quarter turn at m = 359. The filler's first 360 samples are used up here,
        // so the plain copy after it starts at `fade`.
        for (std::size_t m = 0; m < fade; ++m) {
            const double theta = (static_cast<double>(m) / 359.0) * std::numbers::pi / 2;
            out.push_back(x[mid - fade + m] * static_cast<float>(std::cos(theta)) +
                          filler[m] * static_cast<float>(std::sin(theta)));
        }
        out.insert(out.end(), filler + fade, filler + (fill - fade));
        for (std::size_t m = 0; m < fade; ++m) {
            const double theta = (static_cast<double>(m) / 359.0) * std::numbers::pi / 2;
            out.push_back(filler[fill - fade + m] * static_cast<float>(std::cos(theta)) +
                          x[mid + m] * static_cast<float>(std::sin(theta)));
        }
        // The second fade has already consumed x up to here. Pauses are in ascending order and at
        // least 7200 samples long, so the next copy never starts beyond its end.
        off = mid + fade;
    }
    out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(off), x.end());
    return out;
}

double pauseStrength(SpeechVoicePause pause) {
    switch (pause) {
    case SpeechVoicePause::gentle: return 0.15;
    case SpeechVoicePause::spacious: return 0.25;
    case SpeechVoicePause::original: break;
    }
    return 0;
}

double speedFactor(SpeechVoiceSpeed speed) {
    switch (speed) {
    case SpeechVoiceSpeed::slower: return 0.9;
    case SpeechVoiceSpeed::faster: return 1.1;
    case SpeechVoiceSpeed::normal: break;
    }
    return 1.0;
}

double playbackSpeed(double base, std::optional<SpeechVoiceSpeed> voiceSpeed) {
    const double speed = voiceSpeed ? base * speedFactor(*voiceSpeed) : base;
    // Clamped after the factor is applied: base 3.0 with `faster` would be 3.3 and stays at 3.0.
    return std::clamp(speed, 0.5, 3.0);
}

std::vector<std::uint8_t> segmentWithPauses(const std::vector<std::uint8_t>& wav, SpeechVoicePause pause) {
    const double strength = pauseStrength(pause);
    // Returns the bytes unparsed, so with no lengthening asked for even an unreadable WAV passes
    // through without an exception.
    if (strength <= 0) return wav;
    return fromSamples(lengthenPauses(parseReferenceWAV(wav), strength), false).wav;
}

std::vector<std::uint8_t> levelledForPlayback(const std::vector<std::uint8_t>& wav) {
    speechvoice::validateReferenceWAV(wav);
    const std::size_t n = (wav.size() - 44) / 2;
    if (n == 0) throw SpeechVoiceError(Case::invalidFile);
    std::vector<float> samples(n);
    float peak = 0;
    double energy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        samples[i] = sampleAt(wav, 44 + 2 * i);
        peak = std::max(peak, std::fabs(samples[i]));
        energy += static_cast<double>(samples[i]) * samples[i];
    }
    const double rms = std::sqrt(energy / static_cast<double>(n));
    // Near silence is returned as it came, which also keeps zero out of the divisions below.
    if (!(peak > 0.0001f && rms > 0.0001)) return wav;
    // The smallest limit wins: peak 0.5 and rms 0.05 allow 1.9, 2.52 and 16, so the gain is 1.9
    // and the new peak 0.95. Loud input can get a gain below 1.
    const double gain = std::min({0.95 / peak, 0.126 / rms, 16.0});
    for (float& s : samples) s = static_cast<float>(s * gain);
    return fromSamples(samples, false).wav;
}

std::string defaultName(std::chrono::system_clock::time_point moment, const std::vector<std::string>& taken) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&seconds, &local);
    char digits[32];
    std::strftime(digits, sizeof digits, "%Y%m%d%H%M%S", &local);
    std::uint64_t value = 0;
    try {
        value = std::stoull(digits);
    } catch (const std::exception&) {
        value = 0;
    }
    const std::string base = "V" + base36(value);
    std::set<std::string> avoid;
    for (const std::string& name : taken) avoid.insert(speechvoice::normalizedName(name));
    std::string candidate = base;
    // The suffix is added to `base`, not to the previous candidate, so the tries run base, base1,
    // … basez, base10. `taken` is finite, so a free name is reached.
    for (std::uint64_t k = 1; avoid.contains(speechvoice::normalizedName(candidate)); ++k) candidate = base + base36(k);
    return candidate;
}

}  // namespace tessaril::speech::voiceaudio
