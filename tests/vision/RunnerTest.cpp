// The vision runner with a scripted model: availability, the installed-model search, the prompt and input
// it builds, the answer it keeps, and the failures it reports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "index/vision/QwenVisionModelRunner.hpp"
#include "index/vision/VisualDescriptionText.hpp"
#include "platform/Errors.hpp"
#include "tests/models/DownloadCenterFixture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/vision/VideoClipWriter.hpp"
#include "tests/vision/VisionTestSupport.hpp"

namespace tessaril::vision {
namespace {
namespace fs = std::filesystem;
using Kind = VisualModelAvailability::Kind;

// Declared ahead of its body, which stands below the Leptonica include it depends on. Unnamed
// namespaces of one enclosing namespace are a single namespace within a translation unit, so this
// declaration and that body are the same function.
void writePng(const fs::path& file, int width, int height);

// Gives each test its own temporary directory, environment and scripted model. The tests create
// their runners as locals, so a runner is gone before the members it relies on are destroyed.
class VisionRunnerTest : public ::testing::Test {
protected:
    // Fixes the locale so that results do not follow the shell the tests start from. LANGUAGE is
    // removed as well because by gettext convention it outranks LANG.
    void SetUp() override {
        environment.useXdgSandbox(directory.path());
        environment.set("LANG", "en_US.UTF-8");
        environment.unset("LANGUAGE");
    }
    // Sets neither catalog nor downloads, so a test that needs a loaded model first puts a fake
    // snapshot under root(). The scripted loader then stands in for reading real weights.
    std::shared_ptr<QwenVisionModelRunner> makeRunner() {
        QwenVisionModelRunner::Options options;
        options.loader = scripted.loader();
        return std::make_shared<QwenVisionModelRunner>(root(), options);
    }
    fs::path root() const { return directory / "models" / "vision"; }
    // Writes a clip in which all frames have one grey: by default 50 frames at 10 per second, so 5
    // seconds. The second argument is the brightness, not the frame count; the tests use 120 for a
    // usable clip and 2 for one that counts as dark.
    fs::path clip(const std::string& name, int grey, int frames = 50) {
        vision::test::ClipRecipe recipe;
        recipe.framesPerSecond = 10;
        recipe.frameCount = frames;
        recipe.paint = [grey](int, RGBImage& picture) { vision::test::fill(picture, grey); };
        vision::test::writeClip(directory / name, recipe);
        return directory / name;
    }

    tessaril::test::TempDir directory{"tessaril-vision-runner"};
    tessaril::test::ScopedEnvironment environment;
    vision::test::ScriptedLoader scripted;
};

// One runner is kept while the disk changes under it, so the test also shows that the search looks
// at the folders anew on each call instead of keeping an earlier result.
TEST_F(VisionRunnerTest, OnlyAValidSnapshotOfThePinnedModelCountsAsInstalled) {
    auto runner = makeRunner();
    EXPECT_EQ(runner->availability(), (VisualModelAvailability{Kind::waitingForDownload, std::nullopt}));
    EXPECT_EQ(runner->installedModelDirectory(), std::nullopt);

    // Format version 1 is not enough for this runner.
    const fs::path folder = vision::test::installFakeSnapshot(root(), 1);
    EXPECT_EQ(runner->installedModelDirectory(), std::nullopt);
    // Clears the version 1 snapshot so that the next checks start from an empty store. Its path
    // stays in folder, because the valid snapshot installed further down lands in the same place.
    fs::remove_all(root());

    // A valid snapshot inside a hidden folder is never found.
    vision::test::installFakeSnapshot(root() / ".staging");
    EXPECT_EQ(runner->installedModelDirectory(), std::nullopt);

    vision::test::installFakeSnapshot(root());
    EXPECT_EQ(runner->installedModelDirectory(), folder);
    EXPECT_EQ(runner->availability().kind, Kind::installed);

    // A listed file of the wrong size spoils it.
    std::ofstream(folder / "model.safetensors", std::ios::app) << "x";
    EXPECT_EQ(runner->installedModelDirectory(), std::nullopt);
    // Cutting back to 64 bytes removes just the appended x, so the size matches the listed one
    // again and the snapshot is accepted without a new install.
    fs::resize_file(folder / "model.safetensors", 64);
    EXPECT_EQ(runner->installedModelDirectory(), folder);

    // The same snapshot moved to another folder of the vision store is still found there.
    const fs::path moved = root() / "moved" / "qwen-vl";
    fs::create_directories(moved.parent_path());
    fs::rename(folder, moved);
    EXPECT_EQ(runner->installedModelDirectory(), moved);
    // Put back where it was, so the load below starts from the usual place.
    fs::rename(moved, folder);

    // A loaded model counts as installed even when its folder has gone since.
    EXPECT_FALSE(runner->isLoaded());
    runner->loadedContainer();
    EXPECT_TRUE(runner->isLoaded());
    fs::remove_all(root());
    EXPECT_EQ(runner->availability().kind, Kind::installed);
    // With the model out of memory only the disk counts, and the store was deleted above, so the
    // state falls back to waiting for a download.
    runner->unload();
    EXPECT_FALSE(runner->isLoaded());
    EXPECT_EQ(runner->availability().kind, Kind::waitingForDownload);
}

TEST_F(VisionRunnerTest, TheMissingModelMessageNamesTheModel) {
    EXPECT_EQ(QwenVisionModelRunner::ModelError::notInstalled().localizedDescription(),
              "The Qwen3-VL 2B vision model is not installed yet.");
}

// Three descriptions with one runner check the cleaned answer, the prompt chosen for each language
// code, the scaled picture, the sampling settings and the reuse of the loaded model.
TEST_F(VisionRunnerTest, AnImageIsDescribedInTheRequestedLanguage) {
    vision::test::installFakeSnapshot(root());
    auto runner = makeRunner();
    writePng(directory / "wide.png", 2048, 1024);

    scripted.model->script("<|im_start|>A brown dog runs along the beach. The sky is blue.<|im_end|>");
    EXPECT_EQ(runner->describe(directory / "wide.png", false, "en-US"), "A brown dog runs along the beach");
    scripted.model->script("一只棕色的小狗在海滩上奔跑。天空很蓝。");
    EXPECT_EQ(runner->describe(directory / "wide.png", false, "zh-Hant-TW"), "一只棕色的小狗在海滩上奔跑");
    scripted.model->script("一只棕色的小狗在海滩上奔跑。");
    // The result is ignored: this call is made for its prompt. The code zh_CN has an underscore
    // and no script part, and must still choose the Simplified prompt.
    runner->describe(directory / "wide.png", false, "zh_CN");

    const auto inputs = scripted.model->inputs();
    // Has to be fatal, since the lines below index three recorded inputs.
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0].prompt, L10n::localizedString("visual.descriptionPrompt", "en"));
    EXPECT_EQ(inputs[1].prompt, L10n::localizedString("visual.descriptionPrompt", "zh-Hant"));
    EXPECT_EQ(inputs[2].prompt, L10n::localizedString("visual.descriptionPrompt", "zh-Hans"));
    // If a lookup merely gave back its key, both sides of the comparisons above would be that same
    // key and still agree. This line rules that out.
    EXPECT_NE(inputs[0].prompt, "visual.descriptionPrompt");  // the tables ship the prompts
    EXPECT_NE(inputs[1].prompt, inputs[2].prompt);
    ASSERT_TRUE(inputs[0].image);
    // The 2048 × 1024 picture arrives at half size, 1024 × 512, with its 2:1 shape kept.
    EXPECT_EQ(inputs[0].image->width, 1024);
    EXPECT_EQ(inputs[0].image->height, 512);
    EXPECT_TRUE(inputs[0].video.empty());
    // Top-p 1, top-k 0 and min-p 0 conventionally switch those three filters off, which leaves the
    // low temperature of 0.1 as the setting that shapes the choice of tokens.
    const auto settings = scripted.model->lastSettings();
    EXPECT_EQ(settings.maxTokens, 120);
    EXPECT_FLOAT_EQ(settings.temperature, 0.1f);
    EXPECT_FLOAT_EQ(settings.topP, 1.0f);
    EXPECT_EQ(settings.topK, 0);
    EXPECT_FLOAT_EQ(settings.minP, 0.0f);
    EXPECT_EQ(*scripted.loads, 1);  // loaded once, then reused
}

// Covers the two ways a video differs from an image here: the video prompt is added after the
// description prompt, and the input carries frames in place of a single image.
TEST_F(VisionRunnerTest, AVideoIsDescribedFromItsFramesWithTheVideoPrompt) {
    vision::test::installFakeSnapshot(root());
    auto runner = makeRunner();
    // This is 209 characters long, so the limit must bite. The first 200 end in the t of "tall";
    // dropping that broken word leaves 198 characters ending in "under the", which lies between
    // the bounds of 180 and 200 checked below.
    const std::string sentence =
        "A person walks a dog through a quiet park in the early morning while leaves fall slowly around them, and "
        "the path curves past a small pond where ducks swim near the reeds and a bench waits under the tall trees";
    scripted.model->script(sentence + ".");
    const std::string description = runner->describe(clip("walk.mp4", 120), true, "en-GB");
    // Cut to the video limit of 200 characters at a word boundary.
    EXPECT_LE(characterCount(description), 200);
    EXPECT_TRUE(sentence.starts_with(description));
    EXPECT_GT(characterCount(description), 180);

    const auto input = scripted.model->inputs().back();
    EXPECT_EQ(input.prompt, L10n::localizedString("visual.descriptionPrompt", "en") + " " +
                                L10n::localizedString("visual.videoPrompt", "en"));
    EXPECT_FALSE(input.image);
    // The fifty identical frames of the clip reach the model as one, stamped with the start of the
    // video. The changing clip of the next test keeps eight.
    ASSERT_EQ(input.video.size(), 1u);
    EXPECT_EQ(input.video[0].timeStamp, 0);
}

// How long earlier descriptions took never changes the sampling: after a slow one (four seconds for a quarter
// megapixel, the pace of a machine far slower than two cores of the development machine) a long video still
// gives the model its eight frames fitted into 768 × 768, as on a fast machine.
TEST_F(VisionRunnerTest, AVideoKeepsItsEightFullFramesAfterSlowDescriptions) {
    vision::test::installFakeSnapshot(root());
    auto runner = makeRunner();
    vision::test::ClipRecipe recipe;
    recipe.width = 1280;
    recipe.height = 720;
    recipe.framesPerSecond = 1;
    recipe.frameCount = 100;  // 100 s: eight candidate frames
    // Greys run from 30 to 229: index 0 gives 30, 1 gives 67, 5 gives 215 and 6 wraps to 52. As 37
    // and 200 have no common factor, the values repeat only after 200 frames, so no two of these
    // 100 are alike, and none is near the grey of 2 that the dark clip uses.
    recipe.paint = [](int index, RGBImage& picture) { vision::test::fill(picture, 30 + (index * 37) % 200); };
    vision::test::writeClip(directory / "long.mp4", recipe);
    writePng(directory / "square.png", 512, 512);

    // Only the square picture is slowed: 512 × 512 is the quarter megapixel named above. The hook
    // is cleared before the videos, so they follow a slow description without being slow
    // themselves.
    scripted.model->duringGeneration = [] { std::this_thread::sleep_for(std::chrono::seconds(4)); };
    scripted.model->script("A square picture in soft colours.");
    runner->describe(directory / "square.png", false, "en-US");
    scripted.model->duringGeneration = nullptr;

    // The second round checks that a video description, too, leaves the sampling of the next one
    // unchanged.
    for (int description = 0; description < 2; ++description) {
        scripted.model->script("A changing grey picture fades from light to dark.");
        runner->describe(directory / "long.mp4", true, "en-US");
        const auto frames = scripted.model->inputs().back().video;
        ASSERT_EQ(frames.size(), 8u) << description;
        for (const auto& frame : frames) {
            // 1280 × 720 fitted into 768 × 768 is scaled by 768 / 1280 = 0.6, and 720 × 0.6 = 432.
            EXPECT_EQ(frame.image.width, 768) << description;
            EXPECT_EQ(frame.image.height, 432) << description;
        }
    }
}

TEST_F(VisionRunnerTest, UnusableAnswersAndFilesAreNamedErrors) {
    vision::test::installFakeSnapshot(root());
    auto runner = makeRunner();
    writePng(directory / "cat.png", 32, 32);
    // Turns a VisionError into its kind so that it can be compared. No exception gives nullopt,
    // which equals none of the expected kinds, and an exception of another type passes through and
    // fails the test.
    auto kindOf = [&](const std::function<void()>& body) -> std::optional<QwenVisionModelRunner::VisionError::Kind> {
        try {
            body();
        } catch (const QwenVisionModelRunner::VisionError& error) {
            return error.kind();
        }
        return std::nullopt;
    };
    using VisionKind = QwenVisionModelRunner::VisionError::Kind;
    scripted.model->script("<|im_end|><|endoftext|>");
    // Nothing is left once the markers are stripped, which is the empty kind. The next two answers
    // still hold text after cleaning, "Hi" and three Chinese characters, and are refused as
    // invalid instead.
    EXPECT_EQ(kindOf([&] { runner->describe(directory / "cat.png", false, "en-US"); }), VisionKind::emptyOutput);
    scripted.model->script("Hi.");
    EXPECT_EQ(kindOf([&] { runner->describe(directory / "cat.png", false, "en-US"); }), VisionKind::invalidOutput);
    scripted.model->script("一只猫。");
    EXPECT_EQ(kindOf([&] { runner->describe(directory / "cat.png", false, "zh-Hans-CN"); }), VisionKind::invalidOutput);

    // Taken after the three scripted answers. The dark video, the broken picture and the cancelled
    // call that follow must all leave this count as it is.
    const int calls = scripted.model->calls();
    EXPECT_EQ(kindOf([&] { runner->describe(clip("black.mov", 2), true, "en-US"); }), VisionKind::noFrames);
    EXPECT_EQ(scripted.model->calls(), calls);  // the model never saw the dark video
    EXPECT_EQ(QwenVisionModelRunner::VisionError(VisionKind::noFrames).localizedDescription(),
              "The video has no frames that can be decoded.");

    // The temporary stream is destroyed at the end of the statement, so the bytes are on file
    // before the runner opens it.
    std::ofstream(directory / "broken.jpg") << "not a picture";
    EXPECT_THROW(runner->describe(directory / "broken.jpg", false, "en-US"), platform::FileError);

    std::stop_source stop;
    // Stopped before the call starts, so the outcome does not depend on timing. The picture itself
    // is usable, which leaves the token as the reason for the exception.
    stop.request_stop();
    EXPECT_THROW(runner->describe(directory / "cat.png", false, "en-US", stop.get_token()), platform::CancellationError);
    EXPECT_EQ(scripted.model->calls(), calls);
}

}  // namespace
}  // namespace tessaril::vision

// ---------------------------------------------------------------------------------------------------------
// Downloads through the real download centre and loopback hub of the model tests.

#include <leptonica/allheaders.h>

namespace tessaril::vision {
namespace {

// Fills the whole picture with one pixel value, so the test pictures differ only in their size.
// pixDestroy takes the address of the pointer because it also sets it to null.
void writePng(const fs::path& file, int width, int height) {
    Pix* pix = pixCreate(width, height, 32);
    pixSetAllArbitrary(pix, 0x80604000);
    pixWrite(file.c_str(), pix, IFF_PNG);
    pixDestroy(&pix);
}

// Adds the scripted model to the shared download fixture, so that fetching goes through the centre
// and hub while loading stays scripted.
class VisionDownloadTest : public models::testing::DownloadCenterFixture {
protected:
    // The runner's options receive the address of the catalog and a plain pointer to the centre.
    // Pass a catalog that outlives the runner, never a temporary, although the const reference
    // would accept one.
    std::shared_ptr<QwenVisionModelRunner> makeRunner(const models::ModelCatalog& withCatalog) {
        QwenVisionModelRunner::Options options;
        options.catalog = &withCatalog;
        options.downloads = center.get();
        options.loader = scripted.loader();
        return std::make_shared<QwenVisionModelRunner>(modelsFolder() / "vision", options);
    }
    // Samples the runner's availability until `work` has returned on its own thread.
    std::vector<VisualModelAvailability> watch(QwenVisionModelRunner& runner, const std::function<void()>& work) {
        // Set as the last step of the thread and read by the sampling loop, hence atomic. The work
        // must not let an exception out, because one that leaves a thread function ends the
        // process.
        std::atomic<bool> done{false};
        std::thread thread([&] {
            work();
            done = true;
        });
        std::vector<VisualModelAvailability> seen;
        while (!done) {
            seen.push_back(runner.availability());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Besides ending the thread, the join orders its writes before the caller's reads, so a
        // result the work stored through a reference can be read without a lock.
        thread.join();
        return seen;
    }
    fs::path directory() const { return dir.path(); }
    vision::test::ScriptedLoader scripted;
};

TEST_F(VisionDownloadTest, ADescriptionWithoutTheModelFetchesItThenLoadsIt) {
    restore();
    auto runner = makeRunner(catalog);
    writePng(directory() / "cat.png", 32, 32);
    scripted.model->script("A small orange cat sleeps on a sofa.");
    EXPECT_EQ(runner->availability().kind, Kind::waitingForDownload);

    // Holds back one request for the weights by 1.5 seconds. Sampled every 5 ms, that wait allows
    // for some 300 readings, so the demand for more than 10 further down leaves ample room on a
    // slow machine.
    hub.setRules(nlohmann::json::array({{{"match", "model.safetensors"}, {"delayMs", 1500}, {"times", 1}}}));
    std::string description;
    const auto seen = watch(*runner, [&] { description = runner->describe(directory() / "cat.png", false, "en-US"); });
    EXPECT_EQ(description, "A small orange cat sleeps on a sofa");
    // While the weights are held back the load is fetching; the shown fraction never goes back.
    int downloading = 0;
    double shown = 0;
    for (const auto& availability : seen) {
        if (availability.kind != Kind::downloading) continue;
        ++downloading;
        // A download may be reported without a fraction. Such a reading still counts as
        // downloading but says nothing about the order, so the last shown value is kept.
        if (!availability.fraction) continue;
        EXPECT_GE(*availability.fraction, shown);
        EXPECT_LE(*availability.fraction, 1.0);
        shown = *availability.fraction;
    }
    EXPECT_GT(downloading, 10);
    EXPECT_FALSE(hub.requestsFor("model.safetensors").empty());
    EXPECT_EQ(*scripted.loads, 1);
    EXPECT_TRUE(runner->isLoaded());
    ASSERT_TRUE(runner->installedModelDirectory());
    EXPECT_TRUE(fs::exists(*runner->installedModelDirectory() / "model.safetensors"));
    EXPECT_EQ(runner->availability(), (VisualModelAvailability{Kind::installed, std::nullopt}));

    // Loaded again from the installed snapshot, without a new fetch.
    runner->unload();
    // Compares counts instead of expecting none, since the hub still remembers the requests of the
    // first fetch.
    const auto requests = hub.requestsFor("model.safetensors").size();
    runner->loadedContainer();
    EXPECT_EQ(*scripted.loads, 2);
    EXPECT_EQ(hub.requestsFor("model.safetensors").size(), requests);
}

// Runs the explicit download next to polling of the availability. No loader is set because nothing
// in this test loads the model.
TEST_F(VisionDownloadTest, VisionDownloadReportsItsProgressAndEndsInstalled) {
    restore();
    QwenVisionModelRunner::Options options;
    options.catalog = &catalog;
    options.downloads = center.get();
    auto runner = std::make_shared<QwenVisionModelRunner>(modelsFolder() / "vision", options);
    EXPECT_EQ(runner->availability().kind, Kind::waitingForDownload);

    hub.setRules(nlohmann::json::array({{{"match", "model.safetensors"}, {"delayMs", 1500}, {"times", 1}}}));
    // Guards the list whichever thread the progress callback arrives on.
    std::mutex mutex;
    std::vector<double> fractions;
    std::atomic<bool> done{false};
    std::thread download([&] {
        runner->download([&](double fraction) {
            std::lock_guard guard(mutex);
            fractions.push_back(fraction);
        });
        done = true;
    });
    // The fetch of the model action leaves the availability flags to loads.
    std::vector<VisualModelAvailability> seen;
    while (!done) {
        seen.push_back(runner->availability());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Joined before the first fatal check: ASSERT returns from the test at once, and destroying a
    // thread that is still joinable ends the process.
    download.join();
    ASSERT_GT(seen.size(), 10u);
    // Installed is allowed as well, because a reading can fall between the snapshot becoming
    // visible and the flag that ends the loop.
    for (const auto& availability : seen)
        EXPECT_TRUE(availability.kind == Kind::waitingForDownload || availability.kind == Kind::installed);
    EXPECT_EQ(runner->availability(), (VisualModelAvailability{Kind::installed, std::nullopt}));
    ASSERT_TRUE(runner->installedModelDirectory());
    EXPECT_TRUE(fs::exists(*runner->installedModelDirectory() / "model.safetensors"));
    std::lock_guard guard(mutex);
    // Must be fatal, as back() on an empty vector is undefined.
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    for (double fraction : fractions) EXPECT_TRUE(fraction >= 0 && fraction <= 1);
}

TEST_F(VisionDownloadTest, OnlyAFailedFetchDuringALoadLeavesTheModelUnavailable) {
    restore();
    // Without an entry for the model every fetch below fails with catalogUnavailable. Declared
    // before the runner, which keeps its address, so it is destroyed after it.
    const models::ModelCatalog empty;
    auto runner = makeRunner(empty);
    // Demands this one error: returning normally is recorded as a failure, and any other exception
    // type passes through to the test framework.
    const auto expectCatalogUnavailable = [](const std::function<void()>& work) {
        try {
            work();
            ADD_FAILURE() << "fetched without a catalog entry";
        } catch (const models::ModelSourceError& error) {
            EXPECT_EQ(error.value(), models::ModelSourceError::Case::catalogUnavailable);
        }
    };
    // One step of the sequence: its label in failure traces, the call to make, and the
    // availability expected once it has failed.
    struct Case {
        const char* name;
        std::function<void()> work;
        Kind after;
    };
    // The order matters, because all steps share one runner. The first download fails and leaves
    // the state waiting; the failed load turns it to unavailable; the download after that fails
    // again without clearing it. The last step names a picture this test does not write, so its
    // catalog error also shows that the model is sought before the picture is found missing.
    const std::vector<Case> cases = {
        {"model action", [&] { runner->download(); }, Kind::waitingForDownload},
        {"load", [&] { runner->loadedContainer(); }, Kind::unavailable},
        {"model action after a failed load", [&] { runner->download(); }, Kind::unavailable},
        {"description", [&] { runner->describe(directory() / "cat.png", false, "en-US"); }, Kind::unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectCatalogUnavailable(c.work);
        EXPECT_EQ(runner->availability(), (VisualModelAvailability{c.after, std::nullopt}));
    }
    EXPECT_TRUE(fs::is_directory(modelsFolder() / "vision"));  // the load made the root before it fetched
    EXPECT_EQ(*scripted.loads, 0);
    EXPECT_TRUE(hub.requestsFor("model.safetensors").empty());
}

}  // namespace
}  // namespace tessaril::vision
