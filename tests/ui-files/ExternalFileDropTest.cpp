// The staging of one external drop: promised files received into their own folders on the batch's queue,
// failures counted per promise, and the completion once everything has arrived.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <QPointer>

#include <atomic>
#include <fstream>
#include <memory>

#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "platform/Uuid.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/browser/ExternalFileDrop.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using namespace ui::browser;

class ExternalDrop : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TMPDIR", (root / "tmp").string());
        fs::create_directories(root / "tmp");
        platform::SettingsStore::standard()->set("appLanguage", std::string("en-US"));
    }
    // A promise that writes one file of that name and text (or fails with `error`).
    static ExternalFileDrop::FilePromise writing(const std::string& name, const std::string& text,
                                                 const char* error = nullptr) {
        ExternalFileDrop::FilePromise promise;
        promise.fileNames = {name};
        promise.receive = [=](const fs::path& folder, const ExternalFileDrop::PromiseReader& reader) {
            EXPECT_NE(QThread::currentThread(), QCoreApplication::instance()->thread());
            if (error) {
                reader({}, std::make_exception_ptr(std::runtime_error(error)));
                return;
            }
            std::ofstream(folder / name) << text;
            reader(folder / name, nullptr);
        };
        return promise;
    }
    // Waits for the completion, which must run on the main thread.
    std::pair<std::vector<fs::path>, std::vector<std::string>> complete(const std::shared_ptr<ExternalFileDrop::Batch>& batch) {
        QObject context;
        int calls = 0;
        std::pair<std::vector<fs::path>, std::vector<std::string>> result;
        batch->group.notify(&context, [&] {
            EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
            ++calls;
            result = batch->received();
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return calls > 0; }, 10'000));
        QTest::qWait(20);
        EXPECT_EQ(calls, 1);
        return result;
    }
    test::TempDir root;
    test::ScopedEnvironment environment;
};

TEST_F(ExternalDrop, ABatchStagesInAFreshPrivateFolderOfTheTemporaryDirectoryThatItDoesNotCreate) {
    ExternalFileDrop::Batch one, two;
    EXPECT_EQ(one.stagingDirectory.parent_path(), root / "tmp");
    const std::string name = one.stagingDirectory.filename().string();
    ASSERT_EQ(name.rfind("tessaril-drop-", 0), 0u);
    EXPECT_TRUE(platform::isUUID(name.substr(14)));
    EXPECT_NE(one.stagingDirectory, two.stagingDirectory);
    EXPECT_FALSE(fs::exists(one.stagingDirectory));
    EXPECT_EQ(one.operationQueue->objectName(), "Tessaril photo drop reception");
}

// Naming the staging folder never throws inside a drop: a temporary folder that is missing or a plain file
// is still named, and making the staging folder is what then fails.
TEST_F(ExternalDrop, ABatchNamesItsStagingFolderEvenWhenTheTemporaryFolderIsUnusable) {
    std::ofstream(root / "plain") << "x";
    for (const fs::path temporary : {root / "missing" / "tmp", root / "plain"}) {
        environment.set("TMPDIR", temporary.string());
        std::unique_ptr<ExternalFileDrop::Batch> batch;
        ASSERT_NO_THROW(batch = std::make_unique<ExternalFileDrop::Batch>()) << temporary;
        EXPECT_EQ(batch->stagingDirectory.parent_path(), temporary);
    }
}

TEST_F(ExternalDrop, PromisesOfTheSameNameLandInTheirOwnFoldersAndAFailureNamesItsPosition) {
    auto batch = std::make_shared<ExternalFileDrop::Batch>();
    fs::create_directories(batch->stagingDirectory);
    ExternalFileDrop::receivePromises({writing("photo.jpg", "first"), writing("photo.jpg", "x", "the disk is full"),
                                       writing("photo.jpg", "third")},
                                      batch);
    auto [urls, failures] = complete(batch);
    std::sort(urls.begin(), urls.end());
    ASSERT_EQ(urls, (std::vector<fs::path>{batch->stagingDirectory / "item-0/photo.jpg",
                                           batch->stagingDirectory / "item-2/photo.jpg"}));
    std::ifstream first(urls[0]), third(urls[1]);
    std::string a, c;
    first >> a;
    third >> c;
    EXPECT_EQ(a, "first");
    EXPECT_EQ(c, "third");
    // The second promise failed: one message, counting promises from 1.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("Could not receive item 2: ", 0), 0u) << failures[0];
}

TEST_F(ExternalDrop, APromiseThatThrowsOrAnnouncesSeveralFilesLeavesTheGroupOncePerFile) {
    auto batch = std::make_shared<ExternalFileDrop::Batch>();
    fs::create_directories(batch->stagingDirectory);
    ExternalFileDrop::FilePromise pair;
    pair.fileNames = {"a.png", "b.png"};
    pair.receive = [](const fs::path& folder, const ExternalFileDrop::PromiseReader& reader) {
        std::ofstream(folder / "a.png") << "a";
        reader(folder / "a.png", nullptr);
        throw std::runtime_error("gone");  // b never arrives
    };
    ExternalFileDrop::receivePromises({pair, writing("c.png", "c")}, batch);
    auto [urls, failures] = complete(batch);
    EXPECT_EQ(urls.size(), 2u);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("Could not receive item 1: ", 0), 0u) << failures[0];
}

TEST_F(ExternalDrop, AFolderThatCannotBeMadeFailsItsPromiseWithoutWaitingForIt) {
    auto batch = std::make_shared<ExternalFileDrop::Batch>();
    fs::create_directories(batch->stagingDirectory);
    std::ofstream(batch->stagingDirectory / "item-0") << "in the way";  // a file where the folder goes
    ExternalFileDrop::receivePromises({writing("a.png", "a"), writing("b.png", "b")}, batch);
    auto [urls, failures] = complete(batch);
    EXPECT_EQ(urls, (std::vector<fs::path>{batch->stagingDirectory / "item-1/b.png"}));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("Could not receive item 1: ", 0), 0u) << failures[0];
}

// The readers may hold the last reference: releasing the batch on its own queue must not wait on itself.
TEST_F(ExternalDrop, TheBatchMayBeReleasedByItsLastReader) {
    auto worker = std::make_shared<QPointer<QThread>>();
    auto written = std::make_shared<std::atomic<bool>>(false);
    {
        auto batch = std::make_shared<ExternalFileDrop::Batch>();
        fs::create_directories(batch->stagingDirectory);
        ExternalFileDrop::FilePromise slow;
        slow.fileNames = {"late.png"};
        slow.receive = [worker, written](const fs::path& folder, const ExternalFileDrop::PromiseReader& reader) {
            *worker = QThread::currentThread();
            QThread::msleep(50);  // the creator lets go meanwhile
            std::ofstream(folder / "late.png") << "late";
            reader(folder / "late.png", nullptr);
            *written = true;
        };
        ExternalFileDrop::receivePromises({slow}, batch);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return written->load(); }, 5'000));
    // The queue ends (its thread goes with it) instead of waiting on itself from its own thread.
    EXPECT_TRUE(QTest::qWaitFor([&] { return worker->isNull(); }, 5'000));
}

TEST_F(ExternalDrop, PlainFilesAppendedByTheCreatorCompleteWithoutTheQueue) {
    auto batch = std::make_shared<ExternalFileDrop::Batch>();
    batch->appendURL("/somewhere/a.txt");
    batch->appendURL("/somewhere/b.txt");
    auto [urls, failures] = complete(batch);
    EXPECT_EQ(urls, (std::vector<fs::path>{"/somewhere/a.txt", "/somewhere/b.txt"}));
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(batch->operationQueue->activeThreadCount(), 0);
}

}  // namespace
}  // namespace tessaril
