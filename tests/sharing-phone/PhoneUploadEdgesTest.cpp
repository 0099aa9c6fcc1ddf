// The phone upload routes at their edges, over the real lab network and a real vault: the QR code's expiry
// against batches that have or have not started, receipts before and after a batch ends, an empty file,
// bytes beyond the declared length, names that differ in percent-encoding or letter case, a staging file
// that is already there, and an import that outlasts ten minutes.

#include <atomic>
#include <ctime>
#include <fstream>
#include <future>

#include "sharing/phone/PhoneImportHTTP.hpp"
#include "tests/sharing-phone/PhoneServerFixture.hpp"

using namespace tessaril;
using tessaril::test::HttpReply;
using tessaril::test::NetworkLab;
using tessaril::test::PhoneServerTest;
using tessaril::test::PhoneSocket;
using tessaril::test::fileSHA256;
namespace fs = std::filesystem;

namespace {

// The folder the vault files a phone upload of today under.
std::string monthFolder() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    char month[64];
    std::snprintf(month, sizeof month, "inbox/%04d/%04d-%02d", parts.tm_year + 1900, parts.tm_year + 1900, parts.tm_mon + 1);
    return month;
}

std::vector<fs::path> stagingFolders(const fs::path& root) {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(root)) folders.push_back(entry.path());
    return folders;
}

}  // namespace

// Once the QR code has expired, a batch that never started is failed and its first upload refused; a batch
// whose first file started in time goes on: its later files are accepted and it is imported.
TEST_F(PhoneServerTest, AfterTheCodeExpiresOnlyABatchThatStartedGoesOn) {
    platform::FakeClock& clock = useFakeClock();
    startServer(&clock);
    clock.advance(std::chrono::seconds(570));
    const auto started = grant(manifestOf({{"a.txt", 1}, {"b.txt", 2}}));
    const auto waiting = grant(manifestOf({{"c.txt", 1}}));
    ASSERT_EQ(started.reply.status, 200) << started.reply.body;
    ASSERT_EQ(waiting.reply.status, 200) << waiting.reply.body;
    ASSERT_EQ(upload(started.credential, 0, "a.txt", "a").status, 200);

    clock.advance(std::chrono::seconds(40));
    ASSERT_TRUE(waitFor([&] { return transfer(waiting.credential)->status == PhoneTransferStatus::failed; }));
    EXPECT_EQ(transfer(waiting.credential)->message, "二维码已过期，上传尚未开始。");
    EXPECT_EQ(upload(waiting.credential, 0, "c.txt", "c").status, 403);

    const HttpReply later = upload(started.credential, 1, "b.txt", "bb");
    EXPECT_EQ(later.status, 200) << later.body;
    EXPECT_EQ(credentialRequest("POST", "/commit", started.credential).body, R"({"status":"imported"})");
    EXPECT_EQ(fileSHA256(store->filesURL() / monthFolder() / "b.txt"), phone_http::sha256Hex("bb"));
}

// Receipts: a file received is "received" while the batch runs and after it ended; one not received yet is
// 202 while the batch transfers and 409 once it is over; a foreign address, another credential or an index
// that is no number have no receipt. An empty file is received at once with the digest of no bytes.
TEST_F(PhoneServerTest, ReceiptsAndAnEmptyFile) {
    startServer();
    const auto granted = grant(manifestOf({{"empty.txt", 0}, {"x.txt", 1}}));
    ASSERT_EQ(granted.reply.status, 200) << granted.reply.body;
    const HttpReply empty = upload(granted.credential, 0, "empty.txt", "");
    EXPECT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(empty.body, R"({"status":"received"})");

    struct Row {
        const char* what;
        std::function<HttpReply()> ask;
        const char* statusLine;
        const char* body;
    };
    auto receipt = [&](const std::string& index) {
        return credentialRequest("GET", "/receipt?index=" + index, granted.credential);
    };
    const std::vector<Row> whileTransferring{
        {"received", [&] { return receipt("0"); }, "HTTP/1.1 200 OK", R"({"status":"received"})"},
        {"not yet received", [&] { return receipt("1"); }, "HTTP/1.1 202 Accepted", "尚未导入完成。"},
        {"index not a number", [&] { return receipt("one"); }, "HTTP/1.1 404 Not Found", "回执不存在。"},
        {"no index", [&] { return credentialRequest("GET", "/receipt", granted.credential); }, "HTTP/1.1 404 Not Found",
         "回执不存在。"},
        {"another credential", [&] { return credentialRequest("GET", "/receipt?index=0", std::string(72, 'a')); },
         "HTTP/1.1 404 Not Found", "回执不存在。"},
        {"another address",
         [&] {
             PhoneSocket stranger(lab->phoneNamespace, "10.77.0.3", port);
             stranger.send(head("GET", "/receipt?index=0", {"X-Batch-Credential: " + granted.credential}));
             return stranger.readReply();
         },
         "HTTP/1.1 404 Not Found", "回执不存在。"},
    };
    for (const auto& row : whileTransferring) {
        SCOPED_TRACE(row.what);
        const HttpReply reply = row.ask();
        EXPECT_EQ(reply.statusLine, row.statusLine);
        EXPECT_EQ(reply.body, row.body);
    }
    ASSERT_EQ(upload(granted.credential, 1, "x.txt", "x").status, 200);
    EXPECT_EQ(credentialRequest("POST", "/commit", granted.credential).body, R"({"status":"imported"})");
    EXPECT_EQ(receipt("0").body, R"({"status":"received"})");
    EXPECT_EQ(receipt("2").statusLine, "HTTP/1.1 409 Conflict");
    EXPECT_EQ(receipt("2").body, "文件未导入。");
    const auto imported = store->filesURL() / monthFolder() / "empty.txt";
    ASSERT_TRUE(fs::exists(imported));
    EXPECT_EQ(fs::file_size(imported), 0u);
    EXPECT_EQ(fileSHA256(imported), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Each way an upload can fail, with the phone's reply and the batch's message; the batch is over after each.
TEST_F(PhoneServerTest, UploadFailuresGiveTheirRepliesAndFailTheBatch) {
    startServer();
    struct Row {
        const char* what;
        std::pair<std::string, std::int64_t> file;
        std::function<std::string(const std::string& credential)> request;
        std::function<void()> before;  // run after the grant, before the upload
        const char* statusLine;
        const char* reply;
        const char* message;
    };
    auto uploadHead = [&](const std::string& credential, const std::string& name, std::int64_t length) {
        return head("POST", "/upload?index=0",
                    {"X-Batch-Credential: " + credential, "X-File-Name: " + name, "Content-Length: " + std::to_string(length)});
    };
    const std::vector<Row> rows{
        {"more bytes with the head than declared", {"y.txt", 3},
         [&](const std::string& c) { return uploadHead(c, "y.txt", 3) + "abcdef"; }, nullptr, "HTTP/1.1 400 Bad Request",
         "传输中断。", "文件传输失败；本批文件未导入。"},
        {"a name that differs in letter case", {"Case.txt", 1},
         [&](const std::string& c) { return uploadHead(c, "case.txt", 1) + "c"; }, nullptr, "HTTP/1.1 400 Bad Request",
         "无效的文件名或文件大小。", "文件名或大小与发送清单不一致；本批文件未导入。"},
        {"the staging file is there already", {"z.txt", 1},
         [&](const std::string& c) { return uploadHead(c, "z.txt", 1) + "z"; },
         [&] {
             for (const auto& folder : stagingFolders(store->phoneImportStagingURL()))
                 std::ofstream(folder / "0.partial") << "left over";
         },
         "HTTP/1.1 500 Internal Server Error", "无法保存文件。", "电脑无法保存文件；本批文件未导入。"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto granted = grant(manifestOf({row.file}));
        ASSERT_EQ(granted.reply.status, 200) << granted.reply.body;
        if (row.before) row.before();
        const HttpReply reply = exchange(row.request(granted.credential));
        EXPECT_EQ(reply.statusLine, row.statusLine);
        EXPECT_EQ(reply.body, row.reply);
        ASSERT_TRUE(waitFor([&] { return transfer(granted.credential)->status == PhoneTransferStatus::failed; }));
        EXPECT_EQ(transfer(granted.credential)->message, row.message);
        EXPECT_EQ(credentialRequest("GET", "/batch-result", granted.credential).body, R"({"status":"failed"})");
        for (const auto& folder : stagingFolders(store->phoneImportStagingURL())) fs::remove_all(folder);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
}

// A name sent with percent-escapes where the manifest has plain characters is the same name.
TEST_F(PhoneServerTest, ANameThatDiffersOnlyInPercentEncodingIsAccepted) {
    startServer();
    const auto granted = grant(manifestOf({{"a.txt", 1}}));
    ASSERT_EQ(granted.reply.status, 200) << granted.reply.body;
    const HttpReply reply = exchange(
        head("POST", "/upload?index=0", {"X-Batch-Credential: " + granted.credential, "X-File-Name: %61%2Etxt", "Content-Length: 1"}) +
        "a");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(credentialRequest("POST", "/commit", granted.credential).body, R"({"status":"imported"})");
    EXPECT_TRUE(fs::exists(store->filesURL() / monthFolder() / "a.txt"));
}

// An import that runs past ten minutes changes the message but neither fails the batch nor answers the phone;
// when it ends, the phone gets its outcome.
TEST_F(PhoneServerTest, AnImportPastTenMinutesOnlyChangesTheMessage) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> importing{false};
    importBatch = [&](const std::vector<PhoneImportReceivedFile>& files, PhoneImportServer::WallTime,
                      const std::string&) -> std::vector<std::string> {
        importing = true;
        released.wait();
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < files.size(); ++i) ids.push_back("item-" + std::to_string(i));
        return ids;
    };
    platform::FakeClock& clock = useFakeClock();
    startServer(&clock);
    const auto granted = grant(manifestOf({{"slow.txt", 4}}));
    ASSERT_EQ(granted.reply.status, 200) << granted.reply.body;
    ASSERT_EQ(upload(granted.credential, 0, "slow.txt", "slow").status, 200);
    auto commit = std::async(std::launch::async, [&] { return credentialRequest("POST", "/commit", granted.credential); });
    ASSERT_TRUE(waitFor([&] { return importing.load(); }));
    bool changed = false;
    for (int step = 0; step < 25 && !changed; ++step) {
        clock.advance(std::chrono::seconds(30));
        changed = waitFor([&] { return transfer(granted.credential)->message == "导入仍在处理中，请以电脑资料库中的最终结果为准。"; },
                          std::chrono::milliseconds(300));
        if (step < 19) EXPECT_FALSE(changed) << "changed after " << (step + 1) * 30 << " s";
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(transfer(granted.credential)->status, PhoneTransferStatus::importing);  // not failed
    EXPECT_EQ(commit.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(commit.get().body, R"({"status":"imported"})");
    ASSERT_TRUE(waitFor([&] { return transfer(granted.credential)->status == PhoneTransferStatus::completed; }));
}
