/*
 * Encodes a short synthetic video with FFmpeg from a recipe whose paint callback draws each
 * picture. writeClip sets up container, encoder and stream, writes the header, then converts each
 * RGB picture to YUV, encodes it and passes the finished packets to the muxer. The order is fixed:
 * stream details must be complete before the header, and the encoder must be flushed before the
 * trailer. FFmpeg calls that report failure by a negative result go through one helper that
 * throws.
 */
#include "tests/vision/VideoClipWriter.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tessaril::vision::test {

namespace {
void check(int result, const char* what) {
    if (result < 0) throw std::runtime_error(std::string("clip writer: ") + what + " failed (" + std::to_string(result) + ")");
}
}  // namespace

// Equal red, green and blue bytes make a grey. Values outside the byte range are clamped, so 300
// becomes 255 instead of wrapping to 44.
void fill(RGBImage& picture, int grey) {
    std::fill(picture.rgb.begin(), picture.rgb.end(), static_cast<std::uint8_t>(std::clamp(grey, 0, 255)));
}

void writeClip(const std::filesystem::path& file, const ClipRecipe& recipe) {
    AVFormatContext* output = nullptr;
    check(avformat_alloc_output_context2(&output, nullptr, nullptr, file.c_str()), "output context");
    const AVCodec* codec = avcodec_find_encoder(recipe.h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MPEG4);
    if (!codec) throw std::runtime_error("clip writer: no encoder");
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    encoder->width = recipe.width;
    encoder->height = recipe.height;
    // One tick is one frame, so the frame index can serve as the time stamp: at 10 frames per
    // second, index 25 is shown at 2.5 s.
    encoder->time_base = AVRational{1, recipe.framesPerSecond};
    encoder->framerate = AVRational{recipe.framesPerSecond, 1};
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->gop_size = recipe.keyframeInterval;
    // Without B-frames the packets leave the encoder in display order.
    encoder->max_b_frames = 0;
    if (!recipe.h264) {
        encoder->flags |= AV_CODEC_FLAG_QSCALE;
        encoder->global_quality = FF_QP2LAMBDA * 2;
    }
    // Such containers keep the codec headers in their own header instead of in the packets. The
    // flag has to be set before the encoder is opened.
    if (output->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(encoder, codec, nullptr), "encoder");
    AVStream* stream = avformat_new_stream(output, nullptr);
    check(avcodec_parameters_from_context(stream->codecpar, encoder), "stream parameters");
    stream->time_base = encoder->time_base;
    // Tests for the presence of a value, so a rotation of 0 also writes a matrix. The flip applies
    // only together with a rotation.
    if (recipe.clockwiseRotation) {
        auto* matrix = reinterpret_cast<int32_t*>(av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9));
        av_display_rotation_set(matrix, *recipe.clockwiseRotation);
        if (recipe.verticalFlip) av_display_matrix_flip(matrix, 0, 1);
    }
    check(avio_open(&output->pb, file.c_str(), AVIO_FLAG_WRITE), "file");
    check(avformat_write_header(output, nullptr), "header");

    SwsContext* converter = sws_getContext(recipe.width, recipe.height, AV_PIX_FMT_RGB24, recipe.width, recipe.height,
                                           AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = recipe.width;
    frame->height = recipe.height;
    check(av_frame_get_buffer(frame, 0), "frame buffer");
    AVPacket* packet = av_packet_alloc();
    // Takes packets until the encoder wants more input or, after the flush, has ended. Times are
    // rescaled because writing the header may have changed the stream's time base. The muxer takes
    // over the packet's data and leaves it blank for reuse.
    auto drain = [&] {
        while (avcodec_receive_packet(encoder, packet) == 0) {
            packet->duration = 1;
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            check(av_interleaved_write_frame(output, packet), "write");
        }
    };
    // One buffer serves all frames, so the callback finds the previous picture in it.
    RGBImage picture{recipe.width, recipe.height, std::vector<std::uint8_t>(static_cast<size_t>(recipe.width) * recipe.height * 3)};
    for (int index = 0; index < recipe.frameCount; ++index) {
        recipe.paint(index, picture);
        // The encoder may still hold the last frame's buffer; this gives the frame its own copy if
        // so.
        check(av_frame_make_writable(frame), "writable frame");
        const uint8_t* source[1] = {picture.rgb.data()};
        const int sourceStride[1] = {recipe.width * 3};
        sws_scale(converter, source, sourceStride, 0, recipe.height, frame->data, frame->linesize);
        frame->pts = index;
        check(avcodec_send_frame(encoder, frame), "encode");
        drain();
    }
    // A null frame tells the encoder that input has ended, so that it releases the packets it
    // still holds.
    check(avcodec_send_frame(encoder, nullptr), "flush");
    drain();
    check(av_write_trailer(output), "trailer");
    avio_closep(&output->pb);
    av_packet_free(&packet);
    av_frame_free(&frame);
    sws_freeContext(converter);
    avcodec_free_context(&encoder);
    avformat_free_context(output);
}

}  // namespace tessaril::vision::test
