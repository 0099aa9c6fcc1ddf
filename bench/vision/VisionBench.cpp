// What a visual description costs before the model runs: the picture thumbnail and the sampled video frames.
// Run by hand: build with -DTESSARIL_BUILD_BENCH=ON, then build/bench/vision/tessaril_vision_bench.
#include <benchmark/benchmark.h>

#include <leptonica/allheaders.h>

#include "index/vision/VideoFrames.hpp"
#include "index/vision/VisualDescriptionText.hpp"
#include "index/vision/VisualImages.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/vision/VideoClipWriter.hpp"

namespace {
namespace fs = std::filesystem;
using namespace tessaril::vision;

// The directory is made on the first call and lives until the program exits, so the fixture files
// written into it stay readable for the benchmarks that share them.
tessaril::test::TempDir& folder() {
    static tessaril::test::TempDir directory("tessaril-vision-bench");
    return directory;
}

// A 12-megapixel camera-sized JPEG with gradients.
const fs::path& photo() {
    // The lambda runs once, on the first call, and later calls return the stored path. Each
    // benchmark calls its fixture before its timing loop, so drawing and encoding the picture is
    // not measured, whichever benchmark a filter selects.
    static const fs::path file = [] {
        const fs::path path = folder() / "photo.jpg";
        Pix* pix = pixCreate(4032, 3024, 32);
        for (int y = 0; y < 3024; ++y)
            for (int x = 0; x < 4032; ++x) pixSetRGBPixel(pix, x, y, x % 256, y % 256, (x + y) % 256);
        pixWrite(path.c_str(), pix, IFF_JFIF_JPEG);
        pixDestroy(&pix);
        return path;
    }();
    return file;
}

// A 100-second 1280 × 720 clip at 5 frames per second with a key frame every 2 seconds.
const fs::path& clip() {
    static const fs::path file = [] {
        const fs::path path = folder() / "clip.mp4";
        test::ClipRecipe recipe;
        recipe.width = 1280;
        recipe.height = 720;
        recipe.framesPerSecond = 5;
        recipe.frameCount = 500;
        recipe.keyframeInterval = 10;
        // The fill value climbs by one a frame and wraps after 200 frames: index 199 gives 219,
        // index 200 gives 20 again. It stays between 20 and 219, within a byte.
        recipe.paint = [](int index, RGBImage& picture) { test::fill(picture, 20 + index % 200); };
        test::writeClip(path, recipe);
        return path;
    }();
    return file;
}

// A 24-second 1920 × 1080 clip at 30 frames per second with a key frame every 2 seconds, as phones record.
const fs::path& phoneClip() {
    static const fs::path file = [] {
        const fs::path path = folder() / "phone.mp4";
        test::ClipRecipe recipe;
        recipe.width = 1920;
        recipe.height = 1080;
        recipe.framesPerSecond = 30;
        recipe.frameCount = 720;
        recipe.keyframeInterval = 60;
        recipe.h264 = true;
        recipe.paint = [](int index, RGBImage& picture) {
            // Seven bytes in a row share a value, so steps fall across the three channels of a
            // pixel, and the index shifts the pattern so that neighbouring frames differ. Byte 700
            // of frame 10 is 100 + 30 = 130.
            for (size_t i = 0; i < picture.rgb.size(); ++i) picture.rgb[i] = static_cast<std::uint8_t>((i / 7 + index * 3) % 256);
        };
        test::writeClip(path, recipe);
        return path;
    }();
    return file;
}

void BM_PhoneVideoFrames(benchmark::State& state) {
    const fs::path& file = phoneClip();
    for (auto _ : state) {
        // Opening belongs inside the loop: the figure covers opening the clip as well as sampling
        // it.
        auto source = openVideoPictureSource(file);
        benchmark::DoNotOptimize(sampleVideoFrames(*source, {}));
    }
}
BENCHMARK(BM_PhoneVideoFrames)->Unit(benchmark::kMillisecond);

void BM_ImageThumbnail(benchmark::State& state) {
    const fs::path& file = photo();
    for (auto _ : state) benchmark::DoNotOptimize(readImageThumbnail(file, 1024));
}
BENCHMARK(BM_ImageThumbnail)->Unit(benchmark::kMillisecond);

void BM_ExifOrientation(benchmark::State& state) {
    const fs::path& file = photo();
    for (auto _ : state) benchmark::DoNotOptimize(exifOrientation(file));
}
BENCHMARK(BM_ExifOrientation)->Unit(benchmark::kMillisecond);

void BM_LeptonicaDecode(benchmark::State& state) {
    const fs::path& file = photo();
    for (auto _ : state) {
        Pix* pix = pixRead(file.c_str());
        benchmark::DoNotOptimize(pix);
        // The picture has to be released in each pass, as one decoded copy at 32 bits a pixel
        // takes about 49 MB. The time reported therefore includes freeing it.
        pixDestroy(&pix);
    }
}
BENCHMARK(BM_LeptonicaDecode)->Unit(benchmark::kMillisecond);

void BM_VideoFrames(benchmark::State& state) {
    const fs::path& file = clip();
    for (auto _ : state) {
        auto source = openVideoPictureSource(file);
        auto frames = sampleVideoFrames(*source, {});
        // A different count makes the run report an error, so a clip sampled wrongly cannot pass
        // for a fast one.
        if (frames.size() != 8) state.SkipWithError("expected 8 frames");
        benchmark::DoNotOptimize(frames);
    }
}
BENCHMARK(BM_VideoFrames)->Unit(benchmark::kMillisecond);

void BM_CleanAnswer(benchmark::State& state) {
    // The text carries chat markers at both ends and repeats its opening clause, and is built
    // once, outside the timing.
    const std::string answer =
        "<|im_start|>一只橘色的猫趴在窗台上晒太阳，旁边放着一盆绿色的植物。一只橘色的猫趴在窗台上晒太阳。窗外是一片蓝天，"
        "远处还能看到城市的高楼和几朵白云。<|im_end|>";
    for (auto _ : state) benchmark::DoNotOptimize(cleanVisualDescription(answer, 60, "zh-Hans-CN"));
}
BENCHMARK(BM_CleanAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
