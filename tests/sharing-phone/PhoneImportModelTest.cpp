// The phone import model over a real vault and real servers in the network lab; the test thread plays the
// main thread and runs what the model posts to it.

#include <deque>

#include "sharing/phone/PhoneImportModel.hpp"
#include "tests/sharing-phone/PhoneServerFixture.hpp"

using namespace tessaril;
using tessaril::test::NetworkLab;
using tessaril::test::PhoneServerTest;
namespace fs = std::filesystem;

namespace {

// Work posted to the "main thread", run when the test drains it.
class MainQueue {
public:
    PhoneImportModel::MainThread dispatcher() {
        return [this](std::function<void()> work) {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(work));
            changed_.notify_all();
        };
    }
    // Runs posted work until the predicate holds (bounded, real time).
    bool drainUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!predicate()) {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_until(lock, deadline, [&] { return !jobs_.empty(); })) return predicate();
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
};

}  // namespace

class PhoneImportModelTest : public PhoneServerTest {
protected:
    void TearDown() override {
        if (model) {
            main.drainUntil([&] { return !model->isStarting(); });
            model.reset();
        }
        PhoneServerTest::TearDown();
    }
    void makeModel(const platform::Clock* clock = nullptr) {
        PhoneImportServerEnvironment environment;
        environment.clock = clock;
        const std::string serverNamespace = lab->serverNamespace;
        environment.threadSetUp = [serverNamespace] { NetworkLab::enter(serverNamespace); };
        environment.interfaceKind = labInterfaceKind();
        model = std::make_unique<PhoneImportModel>(main.dispatcher(), environment);
        shell = makeVaultPhoneImportShell(*store);
        auto prepare = shell->preparePhoneImport;
        shell->preparePhoneImport = [this, prepare] {
            ++preparations;
            prepare();
        };
    }
    // Points the request helpers at the model's current link.
    void useLink() {
        const std::string link = *model->url();
        port = static_cast<std::uint16_t>(std::stoi(link.substr(link.rfind(':') + 1)));
        token = link.substr(link.find("token=") + 6);
    }

    MainQueue main;
    std::unique_ptr<PhoneImportModel> model;
    std::shared_ptr<PhoneImportModel::Shell> shell;
    std::atomic<int> preparations{0};
};

TEST_F(PhoneImportModelTest, StartPreparesTheVaultKeepsTheServerAndImportsIntoTheChosenFolder) {
    makeModel();
    EXPECT_EQ(model->status(), "正在启动…");
    write(store->phoneImportStagingURL() / "stale" / "0.partial", "left by an earlier run");
    model->start(shell, std::nullopt);
    model->start(shell, std::nullopt);  // a second opening while the first prepares
    ASSERT_TRUE(main.drainUntil([&] { return model->url().has_value(); }));
    EXPECT_EQ(preparations, 1);
    EXPECT_EQ(model->status(), "等待手机扫码…");
    EXPECT_TRUE(fs::is_empty(store->phoneImportStagingURL()));
    const std::string firstLink = *model->url();
    PhoneImportServer* firstServer = model->server();

    model->start(shell, std::nullopt);
    EXPECT_EQ(model->server(), firstServer);
    EXPECT_EQ(*model->url(), firstLink);

    // Another destination while nothing is listed: a new server for it.
    model->start(shell, std::string("inbox/docs"));
    ASSERT_TRUE(main.drainUntil([&] { return model->url() && *model->url() != firstLink; }));
    EXPECT_EQ(model->targetDirectory(), std::optional<std::string>("inbox/docs"));
    EXPECT_EQ(preparations, 2);

    fs::create_directories(inbox() / "docs");
    store->reconcileWithFileSystem();
    useLink();
    const auto granted = grant(manifestOf({{"scan.pdf", 3}, {"memo.txt", 2}}));
    ASSERT_EQ(granted.reply.status, 200);
    ASSERT_EQ(upload(granted.credential, 0, "scan.pdf", "pdf").status, 200);
    ASSERT_EQ(upload(granted.credential, 1, "memo.txt", "hi").status, 200);
    ASSERT_EQ(credentialRequest("POST", "/commit", granted.credential).body, R"({"status":"imported"})");
    ASSERT_TRUE(main.drainUntil([&] { return model->receivedCount() == 2; }));
    EXPECT_EQ(model->status(), "已从手机导入 2 个文件");
    EXPECT_TRUE(fs::exists(inbox() / "docs" / "scan.pdf"));
    ASSERT_TRUE(main.drainUntil([&] {
        return !model->transfers().empty() && model->transfers().front().status == PhoneTransferStatus::completed;
    }));

    // A listed batch keeps the running server even when the destination changes.
    PhoneImportServer* running = model->server();
    model->start(shell, std::nullopt);
    EXPECT_EQ(model->server(), running);
    EXPECT_EQ(model->targetDirectory(), std::optional<std::string>("inbox/docs"));
}

TEST_F(PhoneImportModelTest, AFailedPreparationIsTheStatusAndAnExpiredIdleServerIsReplaced) {
    platform::FakeClock& clock = useFakeClock();
    makeModel(&clock);
    auto failing = std::make_shared<PhoneImportModel::Shell>(*shell);
    failing->preparePhoneImport = [] { throw VaultStore::StoreError(VaultStore::StoreError::Case::invalidManagedPath); };
    model->start(failing, std::nullopt);
    ASSERT_TRUE(main.drainUntil([&] { return !model->isStarting(); }));
    EXPECT_EQ(model->status(), "无法准备手机导入：文件路径无效，已阻止访问 Vault 目录之外的位置。");
    EXPECT_EQ(model->server(), nullptr);

    model->start(shell, std::nullopt);
    ASSERT_TRUE(main.drainUntil([&] { return model->url().has_value(); }));
    const std::string firstLink = *model->url();
    clock.advance(std::chrono::seconds(601));
    ASSERT_TRUE(main.drainUntil([&] { return !model->url().has_value(); }));
    EXPECT_EQ(model->status(), "二维码已过期，手机导入服务已停止。");

    model->start(shell, std::nullopt);
    ASSERT_TRUE(main.drainUntil([&] { return model->url().has_value(); }));
    EXPECT_NE(*model->url(), firstLink);
}

// An opening after the link expired keeps the old server while a batch is still being sent; once nothing is
// transferring or importing, the next opening replaces it with a new link.
TEST_F(PhoneImportModelTest, AnExpiredServerIsKeptWhileABatchIsStillBeingSent) {
    platform::FakeClock& clock = useFakeClock();
    makeModel(&clock);
    model->start(shell, std::nullopt);
    ASSERT_TRUE(main.drainUntil([&] { return model->url().has_value(); }));
    const std::string firstLink = *model->url();
    PhoneImportServer* first = model->server();
    useLink();
    // A batch of eight files, one sent every 100 s (the server stops a batch after two minutes without progress),
    // the last still to come when the link's ten minutes are over.
    std::vector<std::pair<std::string, std::int64_t>> files;
    for (int i = 0; i < 8; ++i) files.emplace_back("file-" + std::to_string(i) + ".txt", 2);
    const auto granted = grant(manifestOf(files));
    ASSERT_EQ(granted.reply.status, 200);
    for (int i = 0; i < 7; ++i) {
        if (i > 0) clock.advance(std::chrono::seconds(100));
        ASSERT_EQ(upload(granted.credential, i, files[static_cast<std::size_t>(i)].first, "ok").status, 200) << i;
    }
    clock.advance(std::chrono::seconds(1));
    ASSERT_GE(clock.now(), model->expiresAt());
    ASSERT_TRUE(main.drainUntil([&] {
        return !model->transfers().empty() && model->transfers().front().status == PhoneTransferStatus::transferring &&
               model->transfers().front().completedFiles == 7;
    }));
    for (const auto& destination : {std::optional<std::string>(), std::optional<std::string>("inbox/docs")}) {
        model->start(shell, destination);
        EXPECT_EQ(model->server(), first);
        EXPECT_EQ(model->url(), std::optional<std::string>(firstLink));
        EXPECT_FALSE(model->isStarting());
    }
    EXPECT_EQ(preparations, 1);

    // The batch ends; now the expired server goes and a new link comes.
    ASSERT_EQ(upload(granted.credential, 7, files[7].first, "ok").status, 200);
    ASSERT_EQ(credentialRequest("POST", "/commit", granted.credential).body, R"({"status":"imported"})");
    ASSERT_TRUE(main.drainUntil([&] {
        return !model->transfers().empty() && model->transfers().front().status == PhoneTransferStatus::completed;
    }));
    model->start(shell, std::nullopt);
    ASSERT_TRUE(main.drainUntil([&] { return model->url() && *model->url() != firstLink; }));
    EXPECT_EQ(preparations, 2);
}

// A failed record holds the running server on its old destination; once it is dismissed, the next opening starts
// a new server for the new destination.
TEST_F(PhoneImportModelTest, AFailedRecordHoldsTheOldDestinationUntilItIsDismissed) {
    makeModel();
    model->start(shell, std::nullopt);
    ASSERT_TRUE(main.drainUntil([&] { return model->url().has_value(); }));
    const std::string firstLink = *model->url();
    useLink();
    const auto granted = grant(manifestOf({{"dropped.txt", 4}}));
    ASSERT_EQ(granted.reply.status, 200);
    PhoneImportServer* first = model->server();
    const std::string credential = granted.credential;
    performOnServerQueue(*first, [first, credential] { first->cancelBatch(credential); });
    ASSERT_TRUE(main.drainUntil([&] {
        return !model->transfers().empty() && model->transfers().front().status == PhoneTransferStatus::failed;
    }));

    model->start(shell, std::string("inbox/docs"));
    EXPECT_EQ(model->server(), first);
    EXPECT_EQ(model->targetDirectory(), std::nullopt);
    EXPECT_EQ(*model->url(), firstLink);

    performOnServerQueue(*first, [first, credential] { first->dismissBatch(credential); });
    ASSERT_TRUE(main.drainUntil([&] { return model->transfers().empty(); }));
    model->start(shell, std::string("inbox/docs"));
    ASSERT_TRUE(main.drainUntil([&] { return model->url() && *model->url() != firstLink; }));
    EXPECT_EQ(model->targetDirectory(), std::optional<std::string>("inbox/docs"));
    EXPECT_EQ(preparations, 2);
}

// Every batch adds to the count of received files, and the status names the running total.
TEST_F(PhoneImportModelTest, TheReceivedCountAddsUpOverBatches) {
    makeModel();
    model->start(shell, std::nullopt);
    ASSERT_TRUE(main.drainUntil([&] { return model->url().has_value(); }));
    useLink();
    struct Batch {
        int files;
        int total;
        const char* status;
    };
    int serial = 0;
    for (const Batch& batch : {Batch{2, 2, "已从手机导入 2 个文件"}, Batch{5, 7, "已从手机导入 7 个文件"},
                               Batch{1, 8, "已从手机导入 8 个文件"}}) {
        SCOPED_TRACE(batch.total);
        std::vector<std::pair<std::string, std::int64_t>> files;
        for (int i = 0; i < batch.files; ++i) files.emplace_back("file-" + std::to_string(serial + i) + ".txt", 2);
        const auto granted = grant(manifestOf(files));
        ASSERT_EQ(granted.reply.status, 200);
        for (int i = 0; i < batch.files; ++i) ASSERT_EQ(upload(granted.credential, i, files[static_cast<std::size_t>(i)].first, "ok").status, 200);
        ASSERT_EQ(credentialRequest("POST", "/commit", granted.credential).body, R"({"status":"imported"})");
        serial += batch.files;
        ASSERT_TRUE(main.drainUntil([&] { return model->receivedCount() == batch.total; }));
        EXPECT_EQ(model->status(), batch.status);
    }
}
