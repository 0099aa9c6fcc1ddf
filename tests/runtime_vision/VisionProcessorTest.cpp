#include "runtime/RuntimeError.hpp"
#include "runtime/vision/VisionProcessor.hpp"
#include "tests/runtime_vision/VisionFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tessaril::runtime::vision {
namespace {

TEST(VisionProcessor, SmartResizeKeepsMultiplesWithinThePixelLimits) {
    struct Case {
        int64_t height, width, frames;
        int64_t minPixels, maxPixels;
        int64_t expectHeight, expectWidth;
    };
    const Case cases[] = {
        {768, 1024, 1, 65'536, 16'777'216, 768, 1024},    // already on the grid
        {1000, 1000, 1, 65'536, 16'777'216, 992, 992},    // 31.25 patches round down
        {1008, 1008, 1, 65'536, 16'777'216, 1024, 1024},  // 31.5 rounds half to even
        {10, 20, 1, 65'536, 16'777'216, 192, 384},        // grown to the minimum
        {8000, 6000, 1, 65'536, 16'777'216, 4704, 3520},  // shrunk below the maximum
        {768, 768, 8, 4'096, 25'165'824, 768, 768},       // eight video frames fit
        {1080, 1920, 8, 4'096, 4'000'000, 512, 928},      // frames count against the video maximum
    };
    for (const Case& c : cases) {
        const auto [h, w] = smartResize(c.height, c.width, 32, c.minPixels, c.maxPixels, c.frames);
        EXPECT_EQ(h, c.expectHeight) << c.height << "x" << c.width;
        EXPECT_EQ(w, c.expectWidth) << c.height << "x" << c.width;
    }
    for (int64_t height : {1, 33, 480, 777, 1024, 3000})
        for (int64_t width : {5, 64, 500, 1023, 4096}) {
            if (std::max(height, width) > 200 * std::min(height, width)) continue;
            const auto [h, w] = smartResize(height, width, 32, 65'536, 1'048'576);
            EXPECT_EQ(h % 32, 0);
            EXPECT_EQ(w % 32, 0);
            EXPECT_GE(h * w, 65'536) << height << "x" << width;
            EXPECT_LE(h * w, 1'048'576) << height << "x" << width;
        }
    EXPECT_THROW(smartResize(10, 2010, 32, 64, 1 << 24), ModelInputError);
    EXPECT_THROW(smartResize(0, 10, 32, 64, 1 << 24), ModelInputError);
}

TEST(VisionProcessor, ReadsTheModelsProcessorFiles) {
    const ProcessorConfig image = parseProcessorConfig(R"({"size": {"longest_edge": 16777216, "shortest_edge": 65536},
        "patch_size": 16, "temporal_patch_size": 2, "merge_size": 2, "image_mean": [0.5, 0.5, 0.5],
        "image_std": [0.5, 0.5, 0.5], "do_rescale": true, "rescale_factor": 0.00392156862745098})");
    EXPECT_EQ(image.minPixels, 65'536);
    EXPECT_EQ(image.maxPixels, 16'777'216);
    EXPECT_EQ(image.patchSize, 16);
    EXPECT_EQ(image.mergeSize, 2);
    const ProcessorConfig older = parseProcessorConfig(R"({"min_pixels": 3136, "max_pixels": 12845056, "patch_size": 14,
        "image_mean": [0.48145466, 0.4578275, 0.40821073], "image_std": [0.26862954, 0.26130258, 0.27577711]})");
    EXPECT_EQ(older.minPixels, 3136);
    EXPECT_EQ(older.patchSize, 14);
    EXPECT_NEAR(older.imageStd[2], 0.27577711, 1e-12);
    for (const char* bad : {"[]", "{\"patch_size\": 0}", "{\"image_std\": [0.5, 0, 0.5]}", "{\"image_mean\": [1, 2]}",
                            "{\"size\": {\"shortest_edge\": 100, \"longest_edge\": 10}}", "{\"merge_size\": \"2\"}", "{"})
        EXPECT_THROW(parseProcessorConfig(bad), ModelFileError) << bad;
}

VisionProcessor tinyProcessor() {
    ProcessorConfig image;
    image.patchSize = 4;
    image.minPixels = 64;
    image.maxPixels = 4096;
    ProcessorConfig video = image;
    video.maxPixels = 4096 * 8;
    return VisionProcessor(image, video);
}

TEST(VisionProcessor, ImageGridAndPixelBounds) {
    const VisionProcessor processor = tinyProcessor();
    const VisualPatches patches = processor.processImage(test::testPicture(50, 30, 1));
    EXPECT_EQ(patches.grid, (GridTHW{1, 8, 12}));  // 32 x 48 pixels
    EXPECT_EQ(patches.patchValues, 3 * 2 * 4 * 4);
    EXPECT_EQ(patches.tokenCount(), 24);
    ASSERT_EQ(patches.pixels.size(), static_cast<size_t>(96 * 96));
    const auto [low, high] = std::minmax_element(patches.pixels.begin(), patches.pixels.end());
    EXPECT_GE(*low, -1.0f);
    EXPECT_LE(*high, 1.0f);
    EXPECT_LT(*low, -0.5f);  // the picture's dark and bright parts survive
    EXPECT_GT(*high, 0.5f);
    // One picture fills both frames of its temporal patch.
    for (int64_t row = 0; row < 96; ++row)
        for (int64_t c = 0; c < 3; ++c)
            for (int64_t i = 0; i < 16; ++i)
                ASSERT_EQ(patches.pixels[row * 96 + c * 32 + i], patches.pixels[row * 96 + c * 32 + 16 + i]);

    // A picture already on the grid within the limits is not resampled: a patch holds its pixels.
    runtime::vision::RgbImage exact = test::testPicture(16, 8, 2);
    const VisualPatches same = processor.processImage(exact);
    EXPECT_EQ(same.grid, (GridTHW{1, 2, 4}));
    // Row 1 is the patch right of the first (same merge block); its red value at (0,0) is pixel (0, 4).
    EXPECT_NEAR(same.pixels[1 * 96], exact.pixels[4 * 3] / 255.0 * 2.0 - 1.0, 1e-6);
    // Row 2 is the first patch of the block's second row: pixel (4, 0).
    EXPECT_NEAR(same.pixels[2 * 96], exact.pixels[4 * 16 * 3] / 255.0 * 2.0 - 1.0, 1e-6);
    // Row 4 starts the next merge block: pixel (0, 8).
    EXPECT_NEAR(same.pixels[4 * 96], exact.pixels[8 * 3] / 255.0 * 2.0 - 1.0, 1e-6);

    EXPECT_THROW(processor.processImage(RgbImage{}), ModelInputError);
    RgbImage truncated = test::testPicture(10, 10, 3);
    truncated.pixels.pop_back();
    EXPECT_THROW(processor.processImage(truncated), ModelInputError);
}

TEST(VisionProcessor, VideoFramesArePairedWithTheirTimes) {
    const VisionProcessor processor = tinyProcessor();
    std::vector<VideoFrame> frames;
    for (int i = 0; i < 8; ++i) frames.push_back({test::testPicture(40, 40, 10 + i), 1.5 * i});

    const VisualPatches one = processor.processVideo(std::span(frames).first(1));
    EXPECT_EQ(one.kind, VisualPatches::Kind::video);
    EXPECT_EQ(one.grid.t, 1);
    ASSERT_EQ(one.timestamps.size(), 1u);
    EXPECT_DOUBLE_EQ(one.timestamps[0], 0.0);
    // A lone frame is repeated to fill its pair.
    for (int64_t row = 0; row < one.grid.patchCount(); ++row)
        for (int64_t i = 0; i < 16; ++i) ASSERT_EQ(one.pixels[row * 96 + i], one.pixels[row * 96 + 16 + i]);

    const VisualPatches eight = processor.processVideo(frames);
    EXPECT_EQ(eight.grid.t, 4);
    EXPECT_EQ(eight.grid.h, one.grid.h);
    EXPECT_EQ(eight.tokenCount(), 4 * eight.tokensPerTemporalPatch());
    EXPECT_EQ(eight.timestamps, (std::vector<double>{0.75, 3.75, 6.75, 9.75}));
    // Frames 2 and 3 form the second pair: its first frame half matches frame 2 alone.
    const VisualPatches two = processor.processVideo(std::span(frames).subspan(2, 1));
    const int64_t perFrame = eight.grid.h * eight.grid.w;
    for (int64_t row = 0; row < perFrame; ++row)
        for (int64_t i = 0; i < 16; ++i) ASSERT_EQ(eight.pixels[(perFrame + row) * 96 + i], two.pixels[row * 96 + i]);

    const VisualPatches three = processor.processVideo(std::span(frames).first(3));
    EXPECT_EQ(three.grid.t, 2);
    EXPECT_EQ(three.timestamps, (std::vector<double>{0.75, 3.0}));
    EXPECT_THROW(processor.processVideo({}), ModelInputError);
}

TEST(VisionProcessor, ResizeAveragesWhenShrinking) {
    // A fine checkerboard shrunk by four becomes an even grey; grown, a flat picture stays flat.
    RgbImage board{64, 64, {}};
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            for (int c = 0; c < 3; ++c) board.pixels.push_back(((x + y) % 2) ? 255 : 0);
    const RgbImage small = resizeBicubic(board, 16, 16);
    for (int i = 3 * (16 * 2 + 2); i < 3 * (16 * 14); ++i) ASSERT_NEAR(small.pixels[static_cast<size_t>(i)], 127.5, 1.0);
    RgbImage flat{5, 3, std::vector<uint8_t>(45, 77)};
    const RgbImage big = resizeBicubic(flat, 17, 11);
    EXPECT_TRUE(std::all_of(big.pixels.begin(), big.pixels.end(), [](uint8_t v) { return v == 77; }));
}

}  // namespace
}  // namespace tessaril::runtime::vision
