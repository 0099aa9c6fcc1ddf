// One "visual_description" step over a real vault, the real model scheduler and the vision runner with a
// scripted model.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <leptonica/allheaders.h>

#include "index/vision/VisualDescriptionPipeline.hpp"
#include "platform/Clock.hpp"
#include "platform/Concurrency.hpp"
#include "platform/DeviceConditions.hpp"
#include "platform/Errors.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/vision/VideoClipWriter.hpp"
#include "tests/vision/VisionTestSupport.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::vision {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Model = models::ModelScheduler::Model;
using SchedulerError = models::ModelScheduler::SchedulerError;

// Polls every 2 ms for up to 10 seconds of real time. It uses the steady clock and not the
// fixture's FakeClock, so advancing the fake time in a test does not shorten the wait.
bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last look after the limit, in case the condition came true during the final sleep.
    return condition();
}

// Runs the pipeline against a real store and scheduler; the clock, the device conditions and the
// model are replaced, so tests can move time, take away memory and choose the answer. A test
// usually adds an item, requests its description and then calls process() directly with the job id
// it got.
class VisualPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment is redirected before the settings, the vault and the scheduler are set
        // up, so that they start from the sandbox.
        environment.useXdgSandbox(sandbox.path());
        // The language is pinned in both the environment and the app setting, because expected
        // values such as the prompt version "visual-en-subject-v3" hold for English.
        environment.set("LANG", "en_US.UTF-8");
        environment.unset("LANGUAGE");
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
        store = std::make_shared<VaultStore>(sandbox / "vault", FileManager::defaultManager(), clock);
        models::ModelScheduler::Options options;
        // The scheduler receives bare addresses of the clock, conditions and pool. They belong to
        // the fixture and must live longer than the scheduler.
        options.clock = &clock;
        options.conditions = &conditions;
        options.pool = &pool;
        options.diagnostics = [](const std::string&, const std::map<std::string, std::string>&,
                                 const std::vector<std::string>&) {};
        scheduler = std::make_shared<models::ModelScheduler>(logPath(), nullptr, options);
        QwenVisionModelRunner::Options runnerOptions;
        // The runner itself is the real one; only its loader is swapped, so loads and generations
        // can be counted and scripted.
        runnerOptions.loader = scripted.loader();
        runner = std::make_shared<QwenVisionModelRunner>(modelRoot(), runnerOptions);
        // Without this snapshot process() ends in a ModelError before asking for a lease, as the
        // missing-model test shows by deleting the folder.
        vision::test::installFakeSnapshot(modelRoot());
    }
    void TearDown() override {
        // The scheduler is let go before the store and while the clock, conditions and pool it
        // points to still exist.
        scheduler.reset();
        store.reset();
    }

    fs::path modelRoot() const { return sandbox / "models" / "vision"; }
    fs::path logPath() const { return sandbox / "model-scheduler.log"; }
    // Builds a fresh pipeline for each call. Whatever must carry over between calls lives in the
    // shared store, runner and scheduler.
    VisualDescriptionPipeline pipeline() const { return VisualDescriptionPipeline(store, runner, scheduler); }

    // An available file item whose file is a small picture (or anything for other extensions).
    fs::path addItem(const std::string& id, const std::string& name) {
        const auto dot = name.rfind('.');
        // The case is kept as written, so "Cat.JPG" is stored with the extension "JPG".
        const std::string extension = name.substr(dot + 1);
        const std::int64_t now = platform::roundedEpochMilliseconds(clock.now());
        store->database().write([&](sqlite::Connection& c) {
            // ?2 and ?4 are reused: the name also forms the path, so "cat.png" gives
            // "inbox/cat.png", and one time fills all three date columns. The content version is
            // 1, which is the version the tests pass to process().
            c.execute(
                "INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, content_version,"
                " imported_at, updated_at, file_modified_at) VALUES (?1, ?2, ?3, 'inbox/' || ?2, 'inbox/' || ?2,"
                " 'app_import', 1, ?4, ?4, ?4)",
                id, name, extension, now);
        });
        // Must agree with the managed_path inserted above, or the step will not find the file.
        const fs::path file = store->filesURL() / "inbox" / name;
        fs::create_directories(file.parent_path());
        writePicture(file);
        return file;
    }
    // Writes PNG data whatever the extension says. It is static so that a callback can call it
    // without holding the fixture.
    static void writePicture(const fs::path& file) {
        Pix* pix = pixCreate(48, 32, 32);
        // A single flat colour is enough, since the scripted model does not answer from the
        // pixels.
        pixSetAllArbitrary(pix, 0xa0804000);
        pixWrite(file.c_str(), pix, IFF_PNG);
        pixDestroy(&pix);
    }
    // Requests a description (as the inspector does) and answers the job serving it.
    std::string request(const std::string& id) {
        // An EXPECT and not an ASSERT, because ASSERT macros can be used only in functions
        // returning void. If no row exists, value() below throws and the test fails there.
        EXPECT_EQ(store->requestVisualDescription(id), VisualDescriptionRequestResult::submitted);
        return text("SELECT requested_job_id FROM visual_descriptions WHERE item_id = '" + id + "'").value();
    }
    std::optional<std::string> text(const std::string& sql) {
        return store->database().read([&](sqlite::Connection& c) { return c.fetchOne<std::string>(sql); });
    }
    // Answers nullopt when no description was stored, which is how the failing and stale cases are
    // recognised.
    std::optional<std::string> storedDescription(const std::string& id) {
        return text("SELECT value_text FROM item_localized_properties WHERE property_key = 'visual_description'"
                    " AND item_id = '" + id + "'");
    }
    std::vector<std::string> logLines() {
        std::vector<std::string> lines;
        // A log that does not exist yet simply reads as no lines, so an empty result means that no
        // lease was logged. The file is read afresh on each call, which lets a test poll it while
        // a step runs.
        std::ifstream in(logPath());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Members are destroyed in reverse order, so the sandbox, environment, clock, conditions and
    // pool, declared first, outlast the store, scheduler and runner below. Keep that order when
    // adding members.
    tessaril::test::TempDir sandbox{"tessaril-vision-pipeline"};
    tessaril::test::ScopedEnvironment environment;
    platform::FakeClock clock;
    // 8 GiB of available memory, enough for a lease to be granted; one test lowers it to have the
    // lease refused.
    platform::FixedDeviceConditions conditions{8ull << 30};
    platform::WorkerPool pool{2, "vision-pipeline-test"};
    std::shared_ptr<VaultStore> store;
    std::shared_ptr<models::ModelScheduler> scheduler;
    std::shared_ptr<QwenVisionModelRunner> runner;
    vision::test::ScriptedLoader scripted;
};

TEST_F(VisualPipelineTest, ADescriptionIsWrittenUnderAVisionLeaseAndShown) {
    addItem("p", "Cat.JPG");  // an upper-case extension is still an image (the reader goes by content)
    const std::string job = request("p");
    // Two sentences go in and one comes out: the stored text below ends after the first, without
    // its full stop.
    scripted.model->script("A ginger cat sleeps on a windowsill. It is sunny.");
    pipeline().process("p", 1, job);

    EXPECT_EQ(storedDescription("p"), "A ginger cat sleeps on a windowsill");
    EXPECT_EQ(text("SELECT prompt_version || ' ' || model_revision FROM item_localized_properties"),
              "visual-en-subject-v3 9c4f520");
    // process() was called directly and not by a job queue, so the job row is marked as succeeded
    // by hand before the displayed state is read.
    store->database().write([&](sqlite::Connection& c) { c.execute("UPDATE processing_jobs SET status = 'succeeded'"); });
    EXPECT_EQ(store->fetchVisualDescriptionState("p"),
              (VisualDescriptionState{"A ginger cat sleeps on a windowsill", "", VisualDescriptionPhase::ready}));

    // The lease: vision model, vision priority, its own operation kind, "started" and "finished" logged.
    std::vector<std::string> events;
    for (const auto& line : logLines()) {
        EXPECT_NE(line.find(" kind=visual_description"), std::string::npos) << line;
        EXPECT_NE(line.find(" model=vision"), std::string::npos) << line;
        EXPECT_NE(line.find(" priority=-1"), std::string::npos) << line;
        // Cuts out the word after " event=", which is 7 characters long. If it is found at P and
        // the word is "started", the next space is at P + 14, and 14 - 7 leaves a length of 7.
        // With no later space, find answers npos and substr simply stops at the end of the line.
        events.push_back(line.substr(line.find(" event=") + 7, line.find(' ', line.find(" event=") + 1) - line.find(" event=") - 7));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"started", "finished"}));
    // The scheduler can unload the model it just used.
    EXPECT_TRUE(runner->isLoaded());
    EXPECT_TRUE(scheduler->stateOf(Model::vision).warm);
}

TEST_F(VisualPipelineTest, StaleIneligibleAndChangedRequestsEndQuietly) {
    addItem("p", "cat.png");
    // The item and its file both exist, so it is the extension alone that rules it out.
    addItem("doc", "notes.svg");
    const std::string job = request("p");

    // No request row for another job, another version or an ineligible item.
    pipeline().process("p", 1, "another-job");
    // The job is right but the request was made for version 1, so version 2 does not match.
    pipeline().process("p", 2, job);
    pipeline().process("doc", 1, job);
    // The request names an extension that is not eligible (renamed after the request).
    store->database().write([&](sqlite::Connection& c) { c.execute("UPDATE items SET file_extension = 'avi' WHERE id = 'p'"); });
    pipeline().process("p", 1, job);
    // Puts the extension back, so that the next call can end early only because of the changed
    // file.
    store->database().write([&](sqlite::Connection& c) { c.execute("UPDATE items SET file_extension = 'png' WHERE id = 'p'"); });

    // Touching the file (same bytes, new modification time) changes its signature: no description.
    const fs::path file = store->filesURL() / "inbox" / "cat.png";
    // Moves the modification time and nothing else; a comparison of the contents would see no
    // difference.
    fs::last_write_time(file, fs::last_write_time(file) + 3s);
    pipeline().process("p", 1, job);

    // All of the calls above returned without throwing, and zero generations and zero loads show
    // that they stopped before reaching the model.
    EXPECT_EQ(scripted.model->calls(), 0);
    EXPECT_EQ(*scripted.loads, 0);
    EXPECT_EQ(storedDescription("p"), std::nullopt);
    EXPECT_TRUE(logLines().empty());  // no lease was asked for
}

TEST_F(VisualPipelineTest, AFileReplacedWhileDescribedLeavesNothingStored) {
    const fs::path file = addItem("p", "cat.png");
    const std::string job = request("p");
    // The hook runs inside the model call, after the step has accepted the file. The new file has
    // the same bytes as the old one, so only its file attributes can give the replacement away.
    scripted.model->duringGeneration = [file] {
        fs::remove(file);
        writePicture(file);
    };
    pipeline().process("p", 1, job);  // succeeds without storing
    // One call proves that the model did run and that its answer was dropped afterwards, unlike
    // the stale requests, which never get that far.
    EXPECT_EQ(scripted.model->calls(), 1);
    EXPECT_EQ(storedDescription("p"), std::nullopt);
}

TEST_F(VisualPipelineTest, ASymbolicLinkOrAMissingFileFailsTheStep) {
    const fs::path file = addItem("p", "cat.png");
    const std::string job = request("p");
    // The picture stays intact at the other end of the link, so the failure comes from the link
    // itself and not from unreadable data.
    fs::rename(file, sandbox / "elsewhere.png");
    fs::create_symlink(sandbox / "elsewhere.png", file);
    EXPECT_THROW(pipeline().process("p", 1, job), fs::filesystem_error);
    EXPECT_EQ(store->fetchVisualDescriptionState("p").phase, VisualDescriptionPhase::unavailable);
    // Removes the link and not its target, which leaves nothing at the item's path for the second
    // case.
    fs::remove(file);
    EXPECT_THROW(pipeline().process("p", 1, job), fs::filesystem_error);
    EXPECT_EQ(scripted.model->calls(), 0);
}

TEST_F(VisualPipelineTest, AMissingModelFailsAtOnceWithoutALease) {
    addItem("p", "cat.png");
    const std::string job = request("p");
    // Deleted after the request was accepted, so the failure belongs to the step and not to the
    // request.
    fs::remove_all(modelRoot());
    EXPECT_THROW(pipeline().process("p", 1, job), QwenVisionModelRunner::ModelError);
    // An empty log shows that the model's presence is checked before the scheduler is asked, so a
    // missing model does not occupy a lease.
    EXPECT_TRUE(logLines().empty());
    EXPECT_EQ(*scripted.loads, 0);
    EXPECT_FALSE(fs::exists(modelRoot()));  // nothing was fetched
}

TEST_F(VisualPipelineTest, VisionErrorsAndSchedulerRefusalsReachTheCaller) {
    addItem("p", "cat.png");
    const std::string job = request("p");
    // The answer holds nothing but an end marker, and cleaning it leaves no text to store.
    scripted.model->script("<|endoftext|>");
    try {
        pipeline().process("p", 1, job);
        FAIL();
    } catch (const QwenVisionModelRunner::VisionError& error) {
        EXPECT_EQ(error.kind(), QwenVisionModelRunner::VisionError::Kind::emptyOutput);
    }
    // Low memory: the vision lease is deferred, the model never runs.
    conditions.setAvailableMemoryBytes((1ull << 30) - 1);
    // With one byte less than 1 GiB available, the same item and job now fail at the scheduler.
    // The failed first attempt left the request valid, so it can be tried again.
    try {
        pipeline().process("p", 1, job);
        FAIL();
    } catch (const SchedulerError& error) {
        EXPECT_EQ(error.kind(), SchedulerError::Kind::deferred);
    }
    // Still the one call from the first attempt.
    EXPECT_EQ(scripted.model->calls(), 1);
    EXPECT_EQ(storedDescription("p"), std::nullopt);
}

TEST_F(VisualPipelineTest, CancellingWhileWaitingForTheLeaseNeverLoadsTheModel) {
    addItem("p", "cat.png");
    const std::string job = request("p");
    // Vision leases never queue (a busy scheduler refuses them), so the stop is already set when the lease is
    // granted: the lease ends at once and the description never starts.
    std::stop_source stop;
    stop.request_stop();
    // The request, file and model are all in order here, so the stop token is the only reason to
    // end. It surfaces as a CancellationError and not as a SchedulerError.
    EXPECT_THROW(pipeline().process("p", 1, job, stop.get_token()), platform::CancellationError);
    EXPECT_EQ(*scripted.loads, 0);
    EXPECT_EQ(scripted.model->calls(), 0);
    EXPECT_EQ(storedDescription("p"), std::nullopt);
}

TEST_F(VisualPipelineTest, ADescriptionPastTheDeadlineIsCancelled) {
    addItem("p", "cat.png");
    const std::string job = request("p");
    // Keeps the scripted generation running until its stop token is triggered, so the step can end
    // only through the deadline.
    scripted.model->waitForStop = true;
    // Written by the step's thread and read after join(), which orders the two accesses, so no
    // lock is needed.
    std::optional<SchedulerError::Kind> failure;
    std::thread step([&] {
        try {
            pipeline().process("p", 1, job);
        } catch (const SchedulerError& error) {
            failure = error.kind();
        }
    });
    // Time is moved only once the model is inside its call; otherwise the deadline would not be
    // tested against a running description.
    ASSERT_TRUE(eventually([&] { return scripted.model->calls() == 1; }));
    clock.advance(85s);  // the deadline cancels the description; it stops at once
    step.join();
    EXPECT_EQ(failure, SchedulerError::Kind::timedOut);
    EXPECT_EQ(storedDescription("p"), std::nullopt);
}

TEST_F(VisualPipelineTest, AModelThatDoesNotStopWithinTheGraceIsUnresponsive) {
    addItem("p", "cat.png");
    const std::string job = request("p");
    // The model ignores the deadline's cancellation until the test lets it go.
    std::promise<void> release;
    // A shared_future can be copied, which a callback stored in a std::function needs; a plain
    // future can only be moved.
    std::shared_future<void> released = release.get_future().share();
    scripted.model->duringGeneration = [released] { released.wait(); };
    // Keeps the whole error and not just its kind, because the comparison below also covers the
    // model it names.
    std::optional<SchedulerError> failure;
    std::thread step([&] {
        try {
            pipeline().process("p", 1, job);
        } catch (const SchedulerError& error) {
            failure = error;
        }
    });
    ASSERT_TRUE(eventually([&] { return scripted.model->calls() == 1; }));
    clock.advance(85s);
    // Time moves in two steps. The first passes the deadline and leads to the cancel request;
    // waiting for that second log line makes sure the grace has begun before the next two seconds
    // use it up.
    ASSERT_TRUE(eventually([&] { return logLines().size() >= 2; }));  // started, cancel requested
    clock.advance(2s);
    // The join returns while the model is still blocked, so the caller gets its error without
    // waiting for the generation to end.
    step.join();
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, SchedulerError::unresponsive(Model::vision));
    // A model that ignored its cancellation is no longer offered for further leases.
    EXPECT_FALSE(scheduler->isAvailable(Model::vision));
    // Lets the abandoned generation return, now that the caller has already been given its error.
    release.set_value();
    EXPECT_EQ(storedDescription("p"), std::nullopt);
}

TEST_F(VisualPipelineTest, AVideoIsDescribedFromItsFrames) {
    store->database().write([&](sqlite::Connection& c) {
        // Inserted by hand because addItem would write a PNG under the video's name.
        c.execute(
            "INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, content_version,"
            " imported_at, updated_at, file_modified_at) VALUES ('v', 'walk.mp4', 'mp4', 'inbox/walk.mp4',"
            " 'inbox/walk.mp4', 'app_import', 1, 0, 0, 0)");
    });
    vision::test::ClipRecipe recipe;
    recipe.framesPerSecond = 5;
    recipe.frameCount = 150;  // 30 s: three candidate frames
    // Each frame gets its own shade, from 40 up to 189 for index 149, which still fits in a byte.
    recipe.paint = [](int index, RGBImage& picture) { vision::test::fill(picture, 40 + index); };
    fs::create_directories(store->filesURL() / "inbox");
    vision::test::writeClip(store->filesURL() / "inbox" / "walk.mp4", recipe);
    const std::string job = request("v");
    scripted.model->script("A person walks along a path in a park.");
    pipeline().process("v", 1, job);
    EXPECT_EQ(storedDescription("v"), "A person walks along a path in a park");
    const auto input = scripted.model->inputs().back();
    // Must stop the test when it fails, because the next line reads element 1.
    ASSERT_EQ(input.video.size(), 3u);
    // The middle of the three frames is taken a quarter of the way into the 30 seconds.
    EXPECT_NEAR(input.video[1].timeStamp, 7.5, 1e-9);
}

}  // namespace
}  // namespace tessaril::vision
