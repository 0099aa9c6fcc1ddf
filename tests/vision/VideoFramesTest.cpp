// Video frame choice on real clips written with FFmpeg's own encoder, and the sampling rule on scripted
// sources.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

#include "index/vision/VideoFrames.hpp"
#include "platform/Errors.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/vision/VideoClipWriter.hpp"

namespace tessaril::vision {
namespace {

// Grey level of frame k in the identification clips: frames are told apart by their brightness.
int greyOf(int frame, int step) { return 10 + step * frame; }

double meanGrey(const RGBImage& image) {
    double sum = 0;
    for (std::uint8_t value : image.rgb) sum += value;
    return sum / static_cast<double>(image.rgb.size());
}

// The frame index whose grey level is nearest to the picture's mean.
int frameShown(const RGBImage& image, int step) { return static_cast<int>(std::lround((meanGrey(image) - 10) / step)); }

class VisionVideoFramesTest : public ::testing::Test {
protected:
    std::filesystem::path clip(const std::string& name, test::ClipRecipe recipe) {
        const auto file = directory / name;
        test::writeClip(file, recipe);
        return file;
    }
    std::filesystem::path greyRamp(const std::string& name, int framesPerSecond, int frameCount, int step) {
        test::ClipRecipe recipe;
        recipe.framesPerSecond = framesPerSecond;
        recipe.frameCount = frameCount;
        recipe.paint = [step](int index, RGBImage& picture) { test::fill(picture, greyOf(index, step)); };
        return clip(name, recipe);
    }
    tessaril::test::TempDir directory{"tessaril-video-frames"};
};

TEST_F(VisionVideoFramesTest, AHundredSecondClipGivesEightFramesAtNinths) {
    const auto file = greyRamp("hundred.mp4", 1, 100, 2);
    auto source = openVideoPictureSource(file);
    ASSERT_TRUE(source->duration());
    EXPECT_NEAR(*source->duration(), 100.0, 1e-6);

    const auto times = videoFrameRequestTimes(100.0);
    ASSERT_EQ(times.size(), 8u);
    for (int i = 1; i <= 8; ++i) EXPECT_NEAR(times[i - 1], 100.0 * i / 9, 1.0 / 1200) << i;

    const auto frames = sampleVideoFrames(*source, {});
    ASSERT_EQ(frames.size(), 8u);
    for (int i = 1; i <= 8; ++i) {
        // The picture on screen at 100·i/9 s, with time stamps counted from the first one.
        EXPECT_EQ(frameShown(frames[i - 1].image, 2), static_cast<int>(std::floor(100.0 * i / 9))) << i;
        EXPECT_NEAR(frames[i - 1].timeStamp, 100.0 * (i - 1) / 9, 1.0 / 600) << i;
        EXPECT_EQ(frames[i - 1].image.width, 64);
    }
}

TEST_F(VisionVideoFramesTest, AFiveSecondClipGivesOneFrameAtItsMiddle) {
    const auto file = greyRamp("five.mov", 10, 50, 4);
    auto source = openVideoPictureSource(file);
    EXPECT_NEAR(source->duration().value(), 5.0, 1e-6);
    EXPECT_EQ(videoFrameRequestTimes(5.0), std::vector<double>{2.5});
    const auto frames = sampleVideoFrames(*source, {});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frameShown(frames[0].image, 4), 25);
    EXPECT_EQ(frames[0].timeStamp, 0.0);
}

TEST_F(VisionVideoFramesTest, RequestTimesFollowTheDuration) {
    struct Row {
        double duration;
        std::size_t count;
    };
    for (const Row& row : {Row{0.5, 1}, Row{12, 1}, Row{12.01, 2}, Row{36, 3}, Row{96, 8}, Row{3600, 8}}) {
        const auto times = videoFrameRequestTimes(row.duration);
        ASSERT_EQ(times.size(), row.count) << row.duration;
        for (std::size_t i = 0; i < times.size(); ++i) {
            EXPECT_NEAR(times[i], row.duration * (i + 1) / (row.count + 1), 1.0 / 1200);
            EXPECT_DOUBLE_EQ(times[i] * 600, std::round(times[i] * 600));  // media time scale 600
        }
    }
    for (double bad : std::vector<double>{0.0, -3.0, std::nan(""), INFINITY}) EXPECT_TRUE(videoFrameRequestTimes(bad).empty());
}

TEST_F(VisionVideoFramesTest, DarkFramesAndRepeatsOfTheLastKeptFrameAreDropped) {
    // 60 s at 1 fps, sampled at 10, 20, 30, 40 and 50 s.
    test::ClipRecipe recipe;
    recipe.frameCount = 60;
    recipe.paint = [](int k, RGBImage& picture) {
        int grey = 100;
        if (k < 15) grey = 0;          // dark: the first sample is dropped
        else if (k < 25) grey = 100;   // kept (the first kept frame)
        else if (k < 35) grey = 102;   // within 4 of the last kept frame: dropped
        else if (k < 45) grey = 200;   // kept
        else grey = 100;               // like an earlier kept frame but not the last one: kept
        test::fill(picture, grey);
    };
    auto source = openVideoPictureSource(clip("mixed.mp4", recipe));
    const auto frames = sampleVideoFrames(*source, {});
    ASSERT_EQ(frames.size(), 3u);
    const double expected[] = {0, 20, 30};
    const double greys[] = {100, 200, 100};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(frames[i].timeStamp, expected[i], 1e-9) << i;
        EXPECT_NEAR(meanGrey(frames[i].image), greys[i], 2.0) << i;
    }

    recipe.frameCount = 20;
    recipe.paint = [](int, RGBImage& picture) { test::fill(picture, 3); };
    auto black = openVideoPictureSource(clip("black.mp4", recipe));
    EXPECT_TRUE(sampleVideoFrames(*black, {}).empty());
}

TEST_F(VisionVideoFramesTest, TheDisplayMatrixTurnsThePictureUpright) {
    // A landscape picture, white on top, recorded with a clockwise turn (phones record portrait with 90).
    struct Row {
        double turn;
        bool flip;
        int width, height;
        int whiteX, whiteY, darkX, darkY;  // where the white top and the dark bottom end up
    };
    const Row rows[] = {
        {90, false, 32, 64, 28, 32, 3, 32},
        {180, false, 64, 32, 32, 28, 32, 3},
        {270, false, 32, 64, 3, 32, 28, 32},
        {0, false, 64, 32, 32, 3, 32, 28},
        {0, true, 64, 32, 32, 28, 32, 3},  // upside down
    };
    for (const Row& row : rows) {
        test::ClipRecipe recipe;
        recipe.width = 64;
        recipe.height = 32;
        recipe.frameCount = 2;
        recipe.clockwiseRotation = row.turn;
        recipe.verticalFlip = row.flip;
        recipe.paint = [](int, RGBImage& picture) {
            for (int y = 0; y < picture.height; ++y)
                for (int x = 0; x < picture.width; ++x)
                    for (int c = 0; c < 3; ++c) picture.rgb[(y * picture.width + x) * 3 + c] = y < 16 ? 250 : 40;
        };
        auto source = openVideoPictureSource(clip("turned" + std::to_string(static_cast<int>(row.turn)) + (row.flip ? "f" : "") + ".mp4", recipe));
        const auto frames = sampleVideoFrames(*source, {});
        ASSERT_EQ(frames.size(), 1u) << row.turn;
        const RGBImage& image = frames[0].image;
        ASSERT_EQ(image.width, row.width) << row.turn;
        ASSERT_EQ(image.height, row.height) << row.turn;
        auto at = [&](int x, int y) { return image.rgb[(y * image.width + x) * 3]; };
        EXPECT_GT(at(row.whiteX, row.whiteY), 200) << row.turn;
        EXPECT_LT(at(row.darkX, row.darkY), 80) << row.turn;
    }

    // Large pictures are fitted into 768 × 768.
    test::ClipRecipe large;
    large.width = 1024;
    large.height = 512;
    large.frameCount = 2;
    large.paint = [](int, RGBImage& picture) { test::fill(picture, 90); };
    auto big = openVideoPictureSource(clip("large.mov", large));
    const auto bigFrames = sampleVideoFrames(*big, {});
    ASSERT_EQ(bigFrames.size(), 1u);
    EXPECT_EQ(bigFrames[0].image.width, 768);
    EXPECT_EQ(bigFrames[0].image.height, 384);
}

// A source whose pictures are scripted by request time.
struct ScriptedSource final : VideoPictureSource {
    std::optional<double> length;
    std::map<long, std::optional<RGBImage>> pictures;  // by request time in 1/600 s
    std::vector<double> requests;
    std::optional<double> duration() override { return length; }
    std::optional<RGBImage> pictureAt(double seconds, int, int, std::stop_token) override {
        requests.push_back(seconds);
        auto found = pictures.find(std::lround(seconds * 600));
        return found == pictures.end() ? std::nullopt : found->second;
    }
};

RGBImage flat(int grey, int width = 16, int height = 16) {
    RGBImage image{width, height, std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 3)};
    test::fill(image, grey);
    return image;
}

TEST_F(VisionVideoFramesTest, SamplingSkipsMissingPicturesAndStopsWhenCancelled) {
    ScriptedSource source;
    source.length = 36;  // samples at 9, 18, 27 s
    source.pictures[9 * 600] = std::nullopt;
    source.pictures[18 * 600] = flat(120);
    source.pictures[27 * 600] = flat(130);
    auto frames = sampleVideoFrames(source, {});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].timeStamp, 0);
    EXPECT_EQ(frames[1].timeStamp, 9);
    EXPECT_EQ(source.requests, (std::vector<double>{9, 18, 27}));

    source.length = std::nullopt;
    EXPECT_TRUE(sampleVideoFrames(source, {}).empty());

    source.length = 36;
    source.requests.clear();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(sampleVideoFrames(source, stop.get_token()), platform::CancellationError);
    EXPECT_TRUE(source.requests.empty());

    // The signature averages the picture down to 8 × 8 and takes (r + g + b) ÷ 3.
    RGBImage halves = flat(0, 16, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 8; x < 16; ++x) halves.rgb[(y * 16 + x) * 3] = 255;  // right half pure red
    const auto signature = frameBrightnessSignature(halves);
    EXPECT_EQ(signature[0], 0);
    EXPECT_EQ(signature[7], 85);
}

// The two drop rules at their edges: a mean of 7 is too dark and 8 is not; a mean difference of 4 from the
// last kept frame is a repeat and 5 is not. Time stamps start at the first kept frame.
TEST_F(VisionVideoFramesTest, DarkAndRepeatRulesAtTheirEdges) {
    ScriptedSource source;
    source.length = 72;  // six samples, at 72 × i ÷ 7 s
    const int greys[] = {7, 8, 12, 13, 17, 7};
    const std::vector<double> times = videoFrameRequestTimes(72);
    ASSERT_EQ(times.size(), 6u);
    for (std::size_t i = 0; i < times.size(); ++i) source.pictures[std::lround(times[i] * 600)] = flat(greys[i]);
    const auto frames = sampleVideoFrames(source, {});
    // 7: dark; 8: kept; 12: 4 from 8, a repeat; 13: 5 from 8, kept; 17: 4 from 13, a repeat; 7: dark.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_NEAR(meanGrey(frames[0].image), 8, 0.5);
    EXPECT_NEAR(meanGrey(frames[1].image), 13, 0.5);
    EXPECT_DOUBLE_EQ(frames[0].timeStamp, 0);
    EXPECT_NEAR(frames[1].timeStamp, times[3] - times[1], 1e-9);
}

TEST_F(VisionVideoFramesTest, FilesThatAreNotVideosAreRefused) {
    const auto text = directory / "notes.mp4";
    std::ofstream(text) << "not a video at all";
    EXPECT_THROW(openVideoPictureSource(text), platform::FileError);
    EXPECT_THROW(openVideoPictureSource(directory / "missing.mp4"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace tessaril::vision
