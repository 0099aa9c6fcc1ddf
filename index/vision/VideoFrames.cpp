/*
 * Turns a video file into a handful of small upright RGB pictures with time stamps. The request
 * times come from the duration; for each one the reader seeks, decodes forward to the frame on
 * screen, scales it and turns it upright, and the sampler then drops dark and repeated pictures.
 * Demuxer and decoder are shared by all requests on one source, so every request has to seek and
 * flush before it reads, and two requests on the same source must not overlap. A picture that
 * cannot be produced is skipped, while cancellation ends the whole run with an exception.
 */
#include "index/vision/VideoFrames.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "index/vision/VisualImageOps_impl.hpp"
#include "platform/Errors.hpp"

namespace tessaril::vision {
namespace fs = std::filesystem;

namespace {

// On the 0 to 255 scale of the signature: a truncated mean of 7 is dropped, 8 is kept.
constexpr int darkThreshold = 8;
// Compared with a truncated mean over 64 cells: differences summing to 319 give 4 and count as a
// repeat, 320 give 5 and do not.
constexpr int repeatThreshold = 4;
constexpr double mediaTimeScale = 600;
constexpr double secondsPerFrame = 12;
// Frames decoded after a seek before the reader gives up on one picture (a hostile file cannot keep it
// decoding for ever).
constexpr int maximumFramesPerSeek = 20'000;

// Only the QuickTime/MPEG-4 demuxer reads these files, and only from the local file: a crafted file can
// make neither another demuxer nor another protocol open further inputs.
constexpr const char* allowedFormats = "mov,mp4,m4a,3gp,3g2,mj2";

// FFmpeg's close and free calls for contexts, frames and packets take the address of the pointer
// and null it; here that is the deleter's own copy.
struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScalerFreer {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using FramePointer = std::unique_ptr<AVFrame, FrameFreer>;

// How a picture is turned upright, from the stream's display matrix (the rules FFmpeg's own tools use).
enum class Upright { none, clockwise, counterclockwise, halfTurn, transpose, transverse, mirror, flip };

// FFmpeg reports the angle counterclockwise, so it is negated to get clockwise degrees and brought
// into one turn: −90 gives 90 (clockwise), 90 gives −90 and then 270 (counterclockwise). The angle
// alone cannot show mirroring, so the signs of the matrix entries decide between a plain turn and
// a mirrored one.
Upright uprightFor(const int32_t* matrix) {
    if (!matrix) return Upright::none;
    const double rotation = av_display_rotation_get(matrix);
    if (std::isnan(rotation)) return Upright::none;
    double theta = -std::round(rotation);
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    if (std::fabs(theta - 90) < 1.0) return matrix[3] > 0 ? Upright::transpose : Upright::clockwise;
    if (std::fabs(theta - 270) < 1.0) return matrix[3] < 0 ? Upright::transverse : Upright::counterclockwise;
    // A plain left-right mirror also reads as 180 degrees: with entries −1 and 1 on the diagonal
    // only matrix[0] is negative, so it becomes mirror and not halfTurn.
    if (std::fabs(theta - 180) < 1.0) {
        const bool mirror = matrix[0] < 0, flip = matrix[4] < 0;
        if (mirror && flip) return Upright::halfTurn;
        if (mirror) return Upright::mirror;
        if (flip) return Upright::flip;
        return Upright::none;
    }
    if (std::fabs(theta) < 1.0 && matrix[4] < 0) return Upright::flip;
    // Other angles, such as 45 degrees, leave the picture as it was decoded.
    return Upright::none;
}

RGBImage drawnUpright(const RGBImage& image, Upright upright) {
    switch (upright) {
        case Upright::clockwise: return rotatedClockwise(image, 1);
        case Upright::counterclockwise: return rotatedClockwise(image, 3);
        case Upright::halfTurn: return rotatedClockwise(image, 2);
        case Upright::transpose: return oriented(image, 5);
        case Upright::transverse: return oriented(image, 7);
        case Upright::mirror: return mirroredHorizontally(image);
        case Upright::flip: return oriented(image, 4);
        case Upright::none: break;
    }
    return image;
}

// One open file with its demuxer and, if a video stream could be opened, its decoder. A file
// without a usable video stream still constructs; its picture requests then return nothing.
class FFmpegPictureSource final : public VideoPictureSource {
public:
    explicit FFmpegPictureSource(const fs::path& url) {
        std::error_code error;
        if (!fs::is_regular_file(url, error))
            throw fs::filesystem_error("cannot open the video", url, std::make_error_code(std::errc::no_such_file_or_directory));
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        av_dict_set(&options, "format_whitelist", allowedFormats, 0);
        AVFormatContext* raw = nullptr;
        // The explicit prefix keeps a path with a colon in it from being read as a protocol name.
        const std::string location = "file:" + url.string();
        const int opened = avformat_open_input(&raw, location.c_str(), nullptr, &options);
        // The open call leaves unused entries in the dictionary, so it is freed here, before the
        // check below can throw.
        av_dict_free(&options);
        if (opened < 0) throw platform::FileError(platform::FileError::Kind::corruptFile, url, "the video cannot be opened");
        // A failed open has already freed the context, so ownership is taken only after success.
        format_.reset(raw);
        if (avformat_find_stream_info(format_.get(), nullptr) < 0)
            throw platform::FileError(platform::FileError::Kind::corruptFile, url, "the video cannot be read");
        openDecoder();
    }

    // The container's duration counts in microseconds, so 90,000,000 is 90 seconds. If it is
    // missing, the stream's own duration is used in ticks of its time base: 270,000 ticks of
    // 1/90,000 second are 3 seconds. With neither, seconds stays 0 and nothing is returned.
    std::optional<double> duration() override {
        double seconds = 0;
        if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
            seconds = static_cast<double>(format_->duration) / AV_TIME_BASE;
        } else if (stream_ && stream_->duration != AV_NOPTS_VALUE && stream_->duration > 0) {
            seconds = static_cast<double>(stream_->duration) * av_q2d(stream_->time_base);
        }
        if (!std::isfinite(seconds) || seconds <= 0) return std::nullopt;
        return seconds;
    }

    std::optional<RGBImage> pictureAt(double seconds, int maximumWidth, int maximumHeight, std::stop_token stop) override {
        if (!decoder_) return std::nullopt;
        FramePointer frame = frameAt(seconds, stop);
        if (!frame) return std::nullopt;
        return convert(*frame, maximumWidth, maximumHeight);
    }

private:
    void openDecoder() {
        const int index = av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index < 0) return;  // no video: every picture request comes back empty
        // Set before the decoder is looked up, so duration() can use the stream even when no
        // decoder is found.
        stream_ = format_->streams[index];
        const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
        if (!codec) return;
        decoder_.reset(avcodec_alloc_context3(codec));
        if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), stream_->codecpar) < 0 ||
            avcodec_open2(decoder_.get(), codec, nullptr) < 0) {
            // A context that failed to open is dropped, so a non-null decoder_ means one that is
            // ready to decode.
            decoder_.reset();
            return;
        }
        // A stream without a display matrix gives a null pointer here, which uprightFor answers
        // with none.
        upright_ = uprightFor(reinterpret_cast<const int32_t*>(
            av_stream_get_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, nullptr)));
    }

    static std::int64_t timeOf(const AVFrame& frame) {
        return frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
    }

    // The frame on screen at `seconds`: the last one whose time is not after it, else the first after it.
    FramePointer frameAt(double seconds, const std::stop_token& stop) {
        // Stream times need not begin at zero, so the start is added to the request: 12.5 seconds
        // at 1/600 second per tick is 7,500, and with a start of 1,200 the target is 8,700.
        const std::int64_t start = stream_->start_time != AV_NOPTS_VALUE ? stream_->start_time : 0;
        const std::int64_t target = start + static_cast<std::int64_t>(std::llround(seconds / av_q2d(stream_->time_base)));
        // Seeking backward lands at a key frame before the target, from which decoding can run
        // forward to it. If that fails, reading starts again from the beginning of the stream.
        if (av_seek_frame(format_.get(), stream_->index, target, AVSEEK_FLAG_BACKWARD) < 0 &&
            av_seek_frame(format_.get(), stream_->index, start, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0)
            return nullptr;
        // Drops frames left from the previous request and ends a drained state; without it, a
        // request that reached the end of the file would leave the decoder refusing packets.
        avcodec_flush_buffers(decoder_.get());

        std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
        FramePointer decoded(av_frame_alloc()), best;
        if (!packet || !decoded) return nullptr;
        int frames = 0;
        bool draining = false;
        while (frames < maximumFramesPerSeek) {
            if (stop.stop_requested()) throw platform::CancellationError();
            int received = avcodec_receive_frame(decoder_.get(), decoded.get());
            if (received == 0) {
                ++frames;
                const std::int64_t time = timeOf(*decoded);
                // With frames at 0, 25 and 50 and a target of 30, the frame at 50 ends the search
                // and 25 is returned. If the very first frame is already late, it is returned
                // itself. A frame without a time counts as not late.
                if (time != AV_NOPTS_VALUE && time > target) {
                    if (best) return best;
                    return FramePointer(av_frame_clone(decoded.get()));
                }
                // The clone holds its own reference to the picture data, so the working frame can
                // be reused for the next one.
                best.reset(av_frame_clone(decoded.get()));
                av_frame_unref(decoded.get());
                continue;
            }
            if (received == AVERROR_EOF) break;
            if (received != AVERROR(EAGAIN)) break;  // a decoding error ends this picture
            if (draining) break;
            const int read = av_read_frame(format_.get(), packet.get());
            if (read < 0) {
                // At the end of the file the decoder may still hold frames back for reordering;
                // the null packet makes it hand them out. A target beyond the last frame thus
                // yields the last frame.
                draining = true;
                avcodec_send_packet(decoder_.get(), nullptr);
                continue;
            }
            // Packets of other streams, such as sound, are read past and released.
            if (packet->stream_index == stream_->index) {
                const int sent = avcodec_send_packet(decoder_.get(), packet.get());
                if (sent < 0 && sent != AVERROR(EAGAIN)) {
                    av_packet_unref(packet.get());
                    break;
                }
            }
            av_packet_unref(packet.get());
        }
        // Reached at the end of the stream, on an error or at the frame limit; it is the last
        // frame not after the target, or null if none was decoded.
        return best;
    }

    std::optional<RGBImage> convert(const AVFrame& frame, int maximumWidth, int maximumHeight) {
        if (frame.width <= 0 || frame.height <= 0) return std::nullopt;
        // The box is applied to the upright picture: a quarter turn swaps the limits.
        const bool quarterTurn = upright_ == Upright::clockwise || upright_ == Upright::counterclockwise ||
                                 upright_ == Upright::transpose || upright_ == Upright::transverse;
        const int boxWidth = quarterTurn ? maximumHeight : maximumWidth;
        const int boxHeight = quarterTurn ? maximumWidth : maximumHeight;
        // The 1.0 keeps small pictures from being enlarged. A frame of 1920 × 1080 in a box of 768
        // × 768 gets the scale 0.4 and becomes 768 × 432.
        const double scale = std::min({1.0, static_cast<double>(boxWidth) / frame.width,
                                       static_cast<double>(boxHeight) / frame.height});
        // The lower limit matters for extreme shapes: 4000 × 1 scales to a height of 0.192, which
        // rounds to 0 and is raised to 1.
        const int width = std::clamp(static_cast<int>(frame.width * scale + 0.5), 1, boxWidth);
        const int height = std::clamp(static_cast<int>(frame.height * scale + 0.5), 1, boxHeight);
        std::unique_ptr<SwsContext, ScalerFreer> scaler(
            sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), width, height,
                           AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr));
        if (!scaler) return std::nullopt;
        // The scaler's vector code stores whole blocks and runs past the end of a row whose length is not a
        // multiple of its block (a narrow or portrait picture): it writes into rows of an aligned stride, with
        // a spare row after the last, and the rows are copied out tight.
        const int rowBytes = width * 3;
        // Rounds up to a multiple of 64: a width of 100 needs 300 bytes and gets a stride of 320.
        const int stride = (rowBytes + 63) / 64 * 64;
        std::vector<uint8_t> scaled(static_cast<size_t>(stride) * (static_cast<size_t>(height) + 1));
        uint8_t* planes[4] = {scaled.data(), nullptr, nullptr, nullptr};
        int strides[4] = {stride, 0, 0, 0};
        if (sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) != height)
            return std::nullopt;
        RGBImage image;
        image.width = width;
        image.height = height;
        image.rgb.resize(static_cast<size_t>(rowBytes) * height);
        for (int row = 0; row < height; ++row)
            std::memcpy(image.rgb.data() + static_cast<size_t>(row) * rowBytes, scaled.data() + static_cast<size_t>(row) * stride,
                        static_cast<size_t>(rowBytes));
        // Turning comes last, on the already reduced picture; the swapped box above makes the
        // result fit the caller's limits.
        return drawnUpright(image, upright_);
    }

    // Declared before the decoder, so it is destroyed after it. It also owns the stream that
    // stream_ points to.
    std::unique_ptr<AVFormatContext, FormatCloser> format_;
    std::unique_ptr<AVCodecContext, CodecCloser> decoder_;
    AVStream* stream_ = nullptr;
    Upright upright_ = Upright::none;
};

int meanOf(const FrameSignature& signature) {
    int sum = 0;
    for (int value : signature) sum += value;
    return sum / static_cast<int>(signature.size());
}

// Absolute values keep changes from cancelling out: half the cells 10 brighter and half 10 darker
// gives 10, not 0.
int meanDifference(const FrameSignature& a, const FrameSignature& b) {
    int sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
    return sum / static_cast<int>(a.size());
}

}  // namespace

std::vector<double> videoFrameRequestTimes(double durationSeconds) {
    std::vector<double> times;
    if (!std::isfinite(durationSeconds) || durationSeconds <= 0) return times;
    // The clamp works on doubles, before the conversion, so a huge duration cannot overflow the
    // int. 12 seconds give 1 frame, 12.1 give 2, and everything above 84 gives 8.
    const int count = static_cast<int>(std::clamp(std::ceil(durationSeconds / secondsPerFrame), 1.0,
                                                  static_cast<double>(maximumVideoFrames)));
    // Dividing by count + 1 spaces the times inside the video: 30 seconds give 3 frames, at 7.5,
    // 15 and 22.5.
    for (int i = 1; i <= count; ++i)
        times.push_back(std::round(durationSeconds * i / (count + 1) * mediaTimeScale) / mediaTimeScale);
    return times;
}

FrameSignature frameBrightnessSignature(const RGBImage& image) {
    FrameSignature signature{};
    const RGBImage small = areaAveraged(image, 8, 8);
    // An empty picture yields 64 zeros, which the sampler's brightness test would count as dark.
    if (small.empty()) return signature;
    for (size_t i = 0; i < signature.size(); ++i)
        signature[i] = (small.rgb[i * 3] + small.rgb[i * 3 + 1] + small.rgb[i * 3 + 2]) / 3;
    return signature;
}

std::unique_ptr<VideoPictureSource> openVideoPictureSource(const fs::path& url) {
    // Unreadable files are reported through our own errors; FFmpeg's console chatter stays off.
    static std::once_flag quiet;
    // The log level is global to the process, so this affects other FFmpeg use in the app as well.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
    return std::make_unique<FFmpegPictureSource>(url);
}

std::vector<VideoFrame> sampleVideoFrames(VideoPictureSource& source, std::stop_token stop) {
    std::vector<VideoFrame> frames;
    const auto duration = source.duration();
    // Without a duration there are no times to ask for, so the result is empty and no error is
    // raised.
    if (!duration) return frames;
    std::optional<FrameSignature> last;
    for (double time : videoFrameRequestTimes(*duration)) {
        platform::throwIfCancelled(stop);
        auto picture = source.pictureAt(time, videoFrameMaximumSize, videoFrameMaximumSize, stop);
        if (!picture || picture->empty()) continue;
        const FrameSignature signature = frameBrightnessSignature(*picture);
        // A dark picture leaves `last` untouched, so the next bright one is still compared with
        // the last kept picture.
        if (meanOf(signature) < darkThreshold) continue;
        // Because the comparison is with the last kept picture, slow change adds up: with means
        // drifting 0, 3, 6 above the first, the second is dropped and the third kept.
        if (last && meanDifference(signature, *last) <= repeatThreshold) continue;
        // The picture is moved out here, so its signature has to be computed before.
        frames.push_back({std::move(*picture), time});
        last = signature;
    }
    if (!frames.empty()) {
        // Copied first, because the loop sets the front frame's own stamp to zero. If 7.5 was
        // dropped and 15 and 22.5 were kept, they become 0 and 7.5.
        const double first = frames.front().timeStamp;
        for (VideoFrame& frame : frames) frame.timeStamp -= first;
    }
    return frames;
}

}  // namespace tessaril::vision
