/*
 * Decodes a media file to mono float samples at one fixed rate and picks out the part to keep as a
 * reference recording. streamAudio does the decoding for the other functions: it pushes pieces
 * into a sink, whose answer decides whether it goes on. For a long file fromImportedFile runs it
 * repeatedly, to count samples, to feed the recogniser and to copy the window, so sample positions
 * must mean the same in every pass. speechRanges and bestSpeechWindow link these passes by turning
 * word times into a start second.
 */
#include "speech/voices/SpeechVoiceImport.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "localization/L10n.hpp"
#include "platform/Errors.hpp"
#include "speech/voices/SpeechVoiceTranscription.hpp"
#include "vault/organisation/SpeechVoiceChecks.hpp"

namespace tessaril::speech::voiceimport {

namespace {

using Case = SpeechVoiceError::Case;
constexpr int outputRate = 24'000;

[[noreturn]] void refuse() { throw SpeechVoiceError(Case::invalidFile); }

// Owns the FFmpeg objects, so that a throw from any setup step, the sink or a cancellation
// releases them. The FFmpeg free functions accept pointers that are still null, so the destructor
// works wherever the setup stopped.
struct Input {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    ~Input() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&resampler);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

}  // namespace

std::size_t streamAudio(const std::filesystem::path& file, const std::stop_token& stop, const SampleSink& sink) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error) || error) refuse();

    // Damaged input is reported through our own error; FFmpeg's console messages would only clutter stderr.
    av_log_set_level(AV_LOG_FATAL);
    Input in;
    if (!in.packet || !in.frame) refuse();
    if (avformat_open_input(&in.format, file.c_str(), nullptr, nullptr) < 0) refuse();
    if (avformat_find_stream_info(in.format, nullptr) < 0) refuse();
    const AVCodec* decoder = nullptr;
    const int stream = av_find_best_stream(in.format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream < 0 || !decoder) refuse();
    in.codec = avcodec_alloc_context3(decoder);
    if (!in.codec || avcodec_parameters_to_context(in.codec, in.format->streams[stream]->codecpar) < 0) refuse();
    if (avcodec_open2(in.codec, decoder, nullptr) < 0) refuse();
    if (in.codec->sample_rate <= 0) refuse();
    // A layout without known speaker positions is replaced by the default for its channel count (2
    // becomes stereo), so the mix to mono has defined positions to work from.
    if (in.codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || in.codec->ch_layout.nb_channels <= 0) {
        const int channels = std::max(1, in.codec->ch_layout.nb_channels);
        av_channel_layout_uninit(&in.codec->ch_layout);
        av_channel_layout_default(&in.codec->ch_layout, channels);
    }
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&in.resampler, &mono, AV_SAMPLE_FMT_FLT, outputRate, &in.codec->ch_layout,
                            in.codec->sample_fmt, in.codec->sample_rate, 0, nullptr) < 0 ||
        swr_init(in.resampler) < 0)
        refuse();

    // One frame's samples at a time: what the sink keeps is its own business.
    std::vector<float> piece;
    std::size_t total = 0;
    bool wanted = true;
    // Resamples one frame, or empties the resampler's tail when given null. `room` is an upper
    // bound that includes samples still buffered inside, so nothing piles up there; only `made` of
    // them are valid. A 1,024-sample frame at 48 kHz gives about 512.
    auto convert = [&](const AVFrame* frame) {
        const int room = swr_get_out_samples(in.resampler, frame ? frame->nb_samples : 0);
        if (room < 0) refuse();
        piece.resize(static_cast<std::size_t>(room));
        auto* out = reinterpret_cast<std::uint8_t*>(piece.data());
        const int made = swr_convert(in.resampler, &out, room, frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr,
                                     frame ? frame->nb_samples : 0);
        if (made < 0) refuse();
        // The resampler may hold back everything it was given; the sink is never called with an
        // empty piece.
        if (made == 0) return;
        total += static_cast<std::size_t>(made);
        wanted = sink(piece.data(), static_cast<std::size_t>(made));
    };
    // One packet can yield no frame, one or several, so this drains the decoder until it wants
    // more input or has ended. It also stops as soon as the sink has had enough.
    auto receive = [&] {
        while (wanted) {
            const int status = avcodec_receive_frame(in.codec, in.frame);
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
            if (status < 0) refuse();
            convert(in.frame);
            av_frame_unref(in.frame);
        }
    };
    int decoded = 0;
    while (wanted && av_read_frame(in.format, in.packet) >= 0) {
        platform::throwIfCancelled(stop);
        if (in.packet->stream_index == stream) {
            // A damaged packet is skipped, as players do; a file without one good packet is refused below.
            if (avcodec_send_packet(in.codec, in.packet) >= 0) ++decoded;
            receive();
        }
        // Each packet read holds a reference of its own, including those of other streams; without
        // this every pass would leak them.
        av_packet_unref(in.packet);
    }
    // The sink can only decline after receiving a piece, so the flush and the check for empty
    // output are not needed here.
    if (!wanted) return total;
    // A null packet makes the decoder give up the frames it still holds. This must come before the
    // resampler is emptied, or those last frames would arrive after its flush.
    avcodec_send_packet(in.codec, nullptr);
    receive();
    if (wanted) convert(nullptr);
    if (decoded == 0 || total == 0) refuse();
    return total;
}

std::vector<float> decodeAudio(const std::filesystem::path& file, const std::stop_token& stop,
                               std::optional<double> longestSeconds) {
    const std::size_t largest =
        longestSeconds ? static_cast<std::size_t>(*longestSeconds * outputRate) : std::numeric_limits<std::size_t>::max();
    std::vector<float> samples;
    streamAudio(file, stop, [&](const float* piece, std::size_t count) {
        // Subtracting avoids the overflow that adding could cause when there is no limit, and the
        // stored size never exceeds `largest`. With a limit of 2 s (48,000 samples) and 47,000
        // stored, a piece of 1,024 is refused.
        if (count > largest - samples.size()) refuse();
        samples.insert(samples.end(), piece, piece + count);
        return true;
    });
    return samples;
}

std::optional<double> bestSpeechWindow(std::vector<SpeechRange> ranges, double d) {
    // Written as a negation so that a NaN duration is turned away too.
    if (!(d > 30)) return std::nullopt;
    std::sort(ranges.begin(), ranges.end(), [](const SpeechRange& a, const SpeechRange& b) { return a.first < b.first; });
    std::vector<SpeechRange> merged;
    for (const SpeechRange& range : ranges) {
        if (!(range.first < range.second)) continue;
        // Sorted input means only the last merged range can overlap the next. Merging keeps shared
        // time from counting twice: 1–4 and 3–6 become 1–6, which is 5 s and not 6.
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    // The speech inside a sliding window can only peak where the window starts with a range or
    // ends with one, so these starts and the two extremes are enough. For d = 60 and speech at
    // 50–58 the candidates are 0, 38 and 40; 38 and 40 both hold 8 s, and 38 wins.
    std::set<double> candidates{0, d - 20};
    for (const SpeechRange& range : merged) {
        candidates.insert(std::min(std::max(range.first, 0.0), d - 20));
        candidates.insert(std::min(std::max(range.second - 20, 0.0), d - 20));
    }
    double best = 0, bestSpeech = -1;
    for (double c : candidates) {  // ascending, so the earliest of equals stays
        double speech = 0;
        for (const SpeechRange& range : merged) speech += std::max(0.0, std::min(range.second, c + 20) - std::max(range.first, c));
        if (speech > bestSpeech) best = c, bestSpeech = speech;
    }
    if (bestSpeech >= 5) return best;
    return std::nullopt;
}

std::vector<SpeechRange> speechRanges(const std::vector<platform::RecognizedWord>& words) {
    std::vector<SpeechRange> ranges;
    for (const platform::RecognizedWord& word : words) {
        // Dropping NaN times here also keeps the sort in bestSpeechWindow valid, since NaN has no
        // consistent order.
        if (std::isfinite(word.start) && std::isfinite(word.end) && word.start < word.end)
            ranges.emplace_back(word.start, word.end);
    }
    return ranges;
}

SpeechVoiceAudio fromImportedFile(const std::filesystem::path& file, platform::SpeechRecognizer* recognizer,
                                  const std::stop_token& stop) {
    // First the length, keeping the samples only while the file may still be taken whole.
    constexpr std::size_t wholeLimit = 30 * outputRate;
    std::vector<float> whole;
    bool fitsWhole = true;
    const std::size_t total = streamAudio(file, stop, [&](const float* piece, std::size_t count) {
        // Goes on answering true after the samples are dropped, because the full length is still
        // needed.
        if (!fitsWhole) return true;
        whole.insert(whole.end(), piece, piece + count);
        if (whole.size() > wholeLimit) {
            fitsWhole = false;
            // Swapping with an empty vector gives the memory back; clear() would keep the
            // capacity.
            std::vector<float>().swap(whole);
        }
        return true;
    });
    // The length comes from the samples really decoded, not from what the container claims.
    // 120,000 samples are exactly 5 s and pass.
    const double d = static_cast<double>(total) / outputRate;
    if (d < 5) throw SpeechVoiceError(Case::importDuration);
    if (fitsWhole) return voiceaudio::fromSamples(whole, true);

    // Speech is searched with the interface's language first, then the other one; a run that finds no
    // window lets the next language try, and only when none could run is detection unavailable. Each run
    // decodes the file again, with at most `wholeLimit` samples waiting for the recogniser.
    const bool chineseFirst = L10n::currentLanguageCode().starts_with("zh");
    const char* const order[] = {chineseFirst ? "zh-CN" : "en-US", chineseFirst ? "en-US" : "zh-CN"};
    const auto feed = [&](const AudioAppend& append) {
        streamAudio(file, stop, [&](const float* piece, std::size_t count) {
            append(piece, count);
            return !stop.stop_requested();
        });
    };
    bool ran = false;
    std::optional<double> window;
    for (const char* locale : order) {
        platform::throwIfCancelled(stop);
        if (!recognizer || !recognizer->supportsOnDeviceRecognition(locale)) continue;
        // The zero timeout means no limit, as a long file may take long; only `stop` cuts the wait
        // short.
        const auto outcome =
            recognizeStreamedAudio(*recognizer, feed, wholeLimit, locale, nullptr, std::chrono::milliseconds(0), stop);
        // Hearing no speech counts as a completed run, so it leads to noSpeechFound and not to
        // speechDetectionUnavailable.
        if (!outcome || (outcome->failure && outcome->failure->kind != platform::RecognitionFailure::Kind::noSpeech)) continue;
        ran = true;
        window = bestSpeechWindow(outcome->result ? speechRanges(outcome->result->words) : std::vector<SpeechRange>{}, d);
        if (window) break;
    }
    if (!ran) throw SpeechVoiceError(Case::speechDetectionUnavailable);
    if (!window) throw SpeechVoiceError(Case::noSpeechFound);

    // The window itself, cut out of one more decoding that ends once it has passed.
    const auto first = static_cast<std::size_t>(*window * outputRate);
    // A window at 38 s covers samples 912,000 up to 1,392,000; the minimum keeps rounding from
    // reaching past the end.
    const auto last = std::min(total, static_cast<std::size_t>((*window + 20) * outputRate));
    std::vector<float> clip;
    clip.reserve(last - first);
    std::size_t at = 0;
    streamAudio(file, stop, [&](const float* piece, std::size_t count) {
        // `at` is the stream position where this piece begins. With `first` 912,000, a piece of
        // 1,000 at 911,500 adds its samples from 500 on; pieces wholly outside give `from` >= `to`
        // and add nothing.
        const std::size_t from = std::max(at, first), to = std::min(at + count, last);
        if (from < to) clip.insert(clip.end(), piece + (from - at), piece + (to - at));
        at += count;
        return at < last;
    });
    // Catches a stop requested after streamAudio last looked, before the clip is used.
    platform::throwIfCancelled(stop);
    return voiceaudio::fromSamples(clip, true);
}

}  // namespace tessaril::speech::voiceimport
