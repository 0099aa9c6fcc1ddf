// The whole road of a visual description on the real Qwen3-VL runtime: a tiny random-weight model installed
// as a verified snapshot, loaded by the runner, fed a real picture and real video frames under a vision lease,
// and its answer reduced and stored in a real vault.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <leptonica/allheaders.h>

#include "index/vision/VisualDescriptionPipeline.hpp"
#include "index/vision/VisualDescriptionText.hpp"
#include "models/LocalModelManifest.hpp"
#include "platform/Clock.hpp"
#include "platform/Concurrency.hpp"
#include "platform/DeviceConditions.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/runtime_vision/VisionFixtures.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/vision/VideoClipWriter.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::vision {
namespace {
namespace fs = std::filesystem;

// Passes every call to the runtime's container and keeps what went in and what came out.
class RecordingContainer final : public VisionModelContainer {
public:
    // Shares ownership of the wrapped container, so it stays alive as long as the recorder does.
    explicit RecordingContainer(std::shared_ptr<VisionModelContainer> inner) : inner_(std::move(inner)) {}
    std::string generate(const VisionChatInput& input, const VisionGenerationSettings& settings,
                         std::stop_token stop) override {
        // The generation runs before the lock is taken, so last() and calls() are not held up by
        // it. If it throws, nothing is recorded, which keeps the two lists the same length.
        std::string answer = inner_->generate(input, settings, stop);
        std::lock_guard guard(mutex_);
        inputs_.push_back(input);
        answers_.push_back(answer);
        return answer;
    }
    // Both parts are copied under one lock, so the input and the answer belong to the same call.
    // At least one call must have finished, since back() on an empty vector is undefined.
    std::pair<VisionChatInput, std::string> last() {
        std::lock_guard guard(mutex_);
        return {inputs_.back(), answers_.back()};
    }
    // Counts finished calls; one that is running or has thrown is not included.
    int calls() {
        std::lock_guard guard(mutex_);
        return static_cast<int>(answers_.size());
    }

private:
    std::shared_ptr<VisionModelContainer> inner_;
    std::mutex mutex_;
    std::vector<VisionChatInput> inputs_;
    std::vector<std::string> answers_;
};

// The model on disk is written once for the whole suite, while the vault, scheduler and runner are
// rebuilt for each test, so no loaded model or stored text passes from one test to the next.
class VisionRealModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        models_ = new tessaril::test::TempDir("tessaril-vision-real-model");
        // The folder follows the layout vision/<repository folder>/snapshots/<revision>. The
        // runner is later given the "vision" folder and must find the snapshot below it by the
        // same model id and revision.
        const fs::path folder = models_->path() / "vision" /
                                models::LocalModelManifest::repositoryFolderName(QwenVisionModelRunner::modelID) /
                                "snapshots" / QwenVisionModelRunner::pinnedRevision;
        tessaril::test::writeTinyQwen3VL(folder, tessaril::test::TinyQwen3VLShape{});
        // Written after the model files, once the folder it belongs to is filled.
        models::LocalModelManifest::write(folder, QwenVisionModelRunner::modelID, QwenVisionModelRunner::pinnedRevision,
                                          "pinned_sha256_adopted");
    }
    static void TearDownTestSuite() {
        // The directory is held by a plain static pointer, so it has to be deleted here by hand.
        delete models_;
        models_ = nullptr;
    }

    void SetUp() override {
        // As the first step, so that the settings, vault and scheduler created below start from
        // the sandbox.
        environment.useXdgSandbox(sandbox.path());
        environment.set("LANG", "en_US.UTF-8");
        environment.unset("LANGUAGE");
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        store = std::make_shared<VaultStore>(sandbox / "vault", FileManager::defaultManager(), clock);
        models::ModelScheduler::Options options;
        // No clock is set in these options, so the scheduler keeps its default one; the FakeClock
        // goes to the vault alone and real generations are not timed by it.
        options.conditions = &conditions;
        options.pool = &pool;
        options.diagnostics = [](const std::string&, const std::map<std::string, std::string>&,
                                 const std::vector<std::string>&) {};
        scheduler = std::make_shared<models::ModelScheduler>(sandbox / "model-scheduler.log", nullptr, options);
        QwenVisionModelRunner::Options runnerOptions;
        // The app's own loader over the runtime, watched from outside.
        runnerOptions.loader = [this](const fs::path& folder) -> std::shared_ptr<VisionModelContainer> {
            // Each load makes a new recorder and replaces the old one, so its count starts again
            // at zero. Until the first load the pointer is null.
            recording = std::make_shared<RecordingContainer>(runtimeVisionModelLoader()(folder));
            return recording;
        };
        runner = std::make_shared<QwenVisionModelRunner>(models_->path() / "vision", runnerOptions);
    }
    void TearDown() override {
        scheduler.reset();
        store.reset();
    }

    // Adds the row and the inbox folder but no file. The test has to write the file itself, under
    // the same name, before the description is run.
    void addItem(const std::string& id, const std::string& name) {
        const std::string extension = name.substr(name.rfind('.') + 1);
        store->database().write([&](sqlite::Connection& c) {
            c.execute(
                "INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, content_version,"
                " imported_at, updated_at, file_modified_at) VALUES (?1, ?2, ?3, 'inbox/' || ?2, 'inbox/' || ?2,"
                " 'app_import', 1, 0, 0, 0)",
                id, name, extension);
        });
        fs::create_directories(store->filesURL() / "inbox");
    }
    std::string request(const std::string& id) {
        // Checks without leaving, as this function returns a value. A missing row makes value()
        // throw below.
        EXPECT_EQ(store->requestVisualDescription(id), VisualDescriptionRequestResult::submitted);
        return store->database()
            .read([&](sqlite::Connection& c) {
                return c.fetchOne<std::string>("SELECT requested_job_id FROM visual_descriptions WHERE item_id = ?", id);
            })
            .value();
    }
    std::optional<std::string> stored(const std::string& id) {
        return store->database().read([&](sqlite::Connection& c) {
            return c.fetchOne<std::string>(
                "SELECT value_text FROM item_localized_properties WHERE property_key = 'visual_description' AND item_id = ?",
                id);
        });
    }
    // Runs the step and checks its outcome against the model's raw answer: the reduced sentence is stored
    // when it is usable, and the matching error is thrown otherwise.
    void describeAndCheck(const std::string& id, bool isVideo, const char* language) {
        // The language is set before the request is made, so the request and the step work under
        // the same one.
        platform::SettingsStore::standard()->set("appLanguage", language);
        const std::string job = request(id);
        // Stays empty when the step succeeds. Other kinds of exception, such as a refused lease,
        // are not caught and fail the test.
        std::optional<QwenVisionModelRunner::VisionError::Kind> failure;
        try {
            VisualDescriptionPipeline(store, runner, scheduler).process(id, 1, job);
        } catch (const QwenVisionModelRunner::VisionError& error) {
            failure = error.kind();
        }
        // Stops here if the loader never ran, before the pointer is used.
        ASSERT_TRUE(recording);
        const auto [input, raw] = recording->last();
        // Compares the beginning only, so the prompt may carry further text after the localized
        // part.
        EXPECT_EQ(input.prompt.starts_with(L10n::localizedString("visual.descriptionPrompt", promptLanguage(language))),
                  true);
        // The words of a random model cannot be known in advance, so the expected result is worked
        // out from the recorded raw answer with the same cleaning and length limit for this kind
        // of file and language.
        const std::string expected = cleanVisualDescription(raw, descriptionLengthLimit(isVideo, language), language);
        if (expected.empty()) {
            // Nothing was left after cleaning, so the step must have failed as empty.
            EXPECT_EQ(failure, QwenVisionModelRunner::VisionError::Kind::emptyOutput) << raw;
        } else if (characterCount(expected) <= 5) {
            // The limit is inclusive: a cleaned text of 5 characters is refused as invalid, one of
            // 6 is stored.
            EXPECT_EQ(failure, QwenVisionModelRunner::VisionError::Kind::invalidOutput) << raw;
        } else {
            EXPECT_EQ(failure, std::nullopt) << raw;
            EXPECT_EQ(stored(id), expected);
        }
    }

    // Static because the suite's set-up runs before any fixture object exists.
    static tessaril::test::TempDir* models_;
    tessaril::test::TempDir sandbox{"tessaril-vision-real"};
    tessaril::test::ScopedEnvironment environment;
    platform::FakeClock clock;
    platform::FixedDeviceConditions conditions{8ull << 30};
    platform::WorkerPool pool{2, "vision-real-test"};
    std::shared_ptr<VaultStore> store;
    std::shared_ptr<models::ModelScheduler> scheduler;
    std::shared_ptr<QwenVisionModelRunner> runner;
    // Owned together with the runner's loaded model, so the test can read the recordings from
    // outside.
    std::shared_ptr<RecordingContainer> recording;
};
tessaril::test::TempDir* VisionRealModelTest::models_ = nullptr;

TEST_F(VisionRealModelTest, APictureAndAVideoAreDescribedByTheRuntime) {
    // Confirms that the written snapshot counts as installed before anything is loaded, which
    // separates a wrong folder or manifest from a failing runtime.
    EXPECT_EQ(runner->availability().kind, VisualModelAvailability::Kind::installed);

    addItem("p", "garden.png");
    Pix* pix = pixCreate(640, 360, 32);
    // Red grows from left to right and green from top to bottom. Integer division keeps both
    // within a byte: x = 320 gives 127 and the last column, 639, gives 254.
    for (int y = 0; y < 360; ++y)
        for (int x = 0; x < 640; ++x) pixSetRGBPixel(pix, x, y, x * 255 / 640, y * 255 / 360, 120);
    pixWrite((store->filesURL() / "inbox" / "garden.png").c_str(), pix, IFF_PNG);
    pixDestroy(&pix);
    describeAndCheck("p", false, "en-US");
    EXPECT_TRUE(runner->isLoaded());
    const auto [imageInput, imageAnswer] = recording->last();
    // Must hold before the image is dereferenced on the next line, whose 640 shows that the
    // picture was not scaled.
    ASSERT_TRUE(imageInput.image);
    EXPECT_EQ(imageInput.image->width, 640);
    EXPECT_FALSE(imageAnswer.empty());  // random weights still answer with some tokens

    addItem("v", "walk.mov");
    vision::test::ClipRecipe recipe;
    recipe.width = 96;
    recipe.height = 64;
    recipe.framesPerSecond = 2;
    recipe.frameCount = 60;  // 30 s: three frames
    // The shade rises by 3 per frame and reaches 40 + 3 * 59 = 217 at the last one, so it does not
    // overflow a byte.
    recipe.paint = [](int index, RGBImage& picture) { vision::test::fill(picture, 40 + 3 * index); };
    vision::test::writeClip(store->filesURL() / "inbox" / "walk.mov", recipe);
    // Chinese keeps the first characters of a long clause, so random answers are usually stored.
    describeAndCheck("v", true, "zh-Hans-CN");
    // The recorder now answers with the video's call, which came after the picture's.
    const auto [videoInput, videoAnswer] = recording->last();
    EXPECT_EQ(videoInput.video.size(), 3u);
    // Two calls in one recorder also show that the model stayed loaded in between: a second load
    // would have replaced the recorder and left a count of 1.
    EXPECT_EQ(recording->calls(), 2);

    // Both descriptions ran under vision leases that started and finished.
    std::ifstream log(sandbox / "model-scheduler.log");
    // The comparisons below add 1 for a matching line and 0 otherwise, so other events in the log
    // do not disturb the two counts.
    int started = 0, finished = 0;
    for (std::string line; std::getline(log, line);) {
        EXPECT_NE(line.find(" kind=visual_description"), std::string::npos) << line;
        started += line.find(" event=started") != std::string::npos;
        finished += line.find(" event=finished") != std::string::npos;
    }
    EXPECT_EQ(started, 2);
    EXPECT_EQ(finished, 2);
}

}  // namespace
}  // namespace tessaril::vision
