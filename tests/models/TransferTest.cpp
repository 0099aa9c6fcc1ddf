#include "models/ModelFiles.hpp"
#include "models/ModelHTTPTransfer.hpp"
#include "models/ModelSourceError.hpp"
#include "tests/models/ModelTestSupport.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace tessaril::models {
namespace {

using nlohmann::json;

class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub.setRules(json::array());
        hub.clearLog();
        hub.addFile("t/transfer", "r", "file.bin", content);
        settings.caBundlePath = hub.caPath();
    }

    std::string url(const std::string& base, const std::string& name = "file.bin") const { return base + "/t/transfer/resolve/r/" + name; }

    test::LoopbackHub& hub = test::LoopbackHub::shared();
    test::TempDir dir;
    const std::string content = test::patternBytes(5000, 7);
    TransferSettings settings;
};

enum class Outcome { complete, invalidResponse };

TEST_F(TransferTest, RangeAnswersAreCheckedAgainstTheRequestAndTheCatalogSize) {
    struct Row {
        const char* name;
        json rule;  // applied to the first request only
        Outcome outcome;
        std::size_t bytesAfter;  // size of the partial file afterwards (0: depends on how the body was split)
    };
    const Row rows[] = {
        {"matching 206", json::object(), Outcome::complete, 5000},
        {"wrong start", {{"rangeStart", 0}}, Outcome::invalidResponse, 1000},
        {"wrong total", {{"rangeTotal", 5001}}, Outcome::invalidResponse, 1000},
        {"one extra byte", {{"extraBytes", 1}}, Outcome::invalidResponse, 0},
        {"not found", {{"status", 404}}, Outcome::invalidResponse, 1000},
        {"server error", {{"status", 500}}, Outcome::invalidResponse, 1000},
        {"redirect to http", {{"redirect", hub.httpBase() + "/t/transfer/resolve/r/file.bin"}, {"scheme", "https"}},
         Outcome::invalidResponse, 1000},
        {"redirect to https", {{"redirect", url(hub.httpsBase())}}, Outcome::complete, 5000},
        {"range ignored", {{"ignoreRange", true}}, Outcome::complete, 5000},
        {"cut short", {{"cutAt", 4000}}, Outcome::invalidResponse, 4000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        json rule = row.rule;
        rule["match"] = "file.bin";
        rule["times"] = 1;
        hub.setRules(json::array({rule}));
        hub.clearLog();
        const auto part = dir / "file.bin.part";
        test::writeFile(part, content.substr(0, 1000));
        std::vector<std::int64_t> progress;
        ModelHTTPTransfer transfer(part, 5000, std::nullopt, [&](std::int64_t received) { progress.push_back(received); }, settings);
        if (row.outcome == Outcome::complete) {
            EXPECT_NO_THROW(transfer.run(url(hub.httpsBase())));
            EXPECT_EQ(test::readFile(part), content);
            EXPECT_EQ(progress.back(), 5000);
            EXPECT_EQ(transfer.sha256(), sha256Hex(content)) << "the streamed digest covers the resumed prefix";
        } else {
            try {
                transfer.run(url(hub.httpsBase()));
                ADD_FAILURE() << "no error";
            } catch (const ModelSourceError& error) {
                EXPECT_EQ(error.value(), ModelSourceError::Case::invalidResponse);
                EXPECT_STREQ(error.what(), "下载源返回的数据不完整，请稍后重试。");
            }
            if (row.bytesAfter) {
                EXPECT_EQ(std::filesystem::file_size(part), row.bytesAfter);
            }
            EXPECT_GE(std::filesystem::file_size(part), 1000u) << "the bytes already on disk were lost";
        }
        const auto requests = hub.requestsFor("file.bin");
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front()["range"], "bytes=1000-");
        EXPECT_EQ(requests.front()["acceptEncoding"], "identity");
        for (const auto& request : requests) EXPECT_EQ(request["scheme"], "https") << "a redirect to http was followed";
        if (std::string(row.name) == "range ignored") {
            // The 200 answer started the file over.
            EXPECT_EQ(progress.front(), 0);
        }
    }
}

TEST_F(TransferTest, ProbeTakesOnlyTheSlice) {
    for (bool ignoreRange : {false, true}) {
        hub.setRules(ignoreRange ? json::array({{{"match", "file.bin"}, {"ignoreRange", true}}}) : json::array());
        hub.clearLog();
        const auto destination = dir / "probe.bin";
        ModelHTTPTransfer probe(destination, 5000, 1000, nullptr, settings);
        probe.run(url(hub.httpsBase()));
        EXPECT_EQ(test::readFile(destination), content.substr(0, 1000));
        EXPECT_EQ(hub.requestsFor("file.bin").front()["range"], "bytes=0-999");
    }
}

TEST_F(TransferTest, StopAndTimeOut) {
    hub.setRules(json::array({{{"match", "file.bin"}, {"delayMs", 3000}}}));
    const auto part = dir / "slow.part";
    {
        ModelHTTPTransfer transfer(part, 5000, std::nullopt, nullptr, settings);
        std::stop_source stop;
        std::jthread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            stop.request_stop();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(transfer.run(url(hub.httpsBase()), stop.get_token()), CancellationError);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    {
        TransferSettings quick = settings;
        quick.downloadTotalTimeout = std::chrono::milliseconds(300);
        ModelHTTPTransfer transfer(part, 5000, std::nullopt, nullptr, quick);
        EXPECT_THROW(transfer.run(url(hub.httpsBase())), NetworkError);
    }
    {
        // Without the test CA the hub's certificate is refused.
        TransferSettings untrusted = settings;
        untrusted.caBundlePath = (dir / "none.pem").string();
        test::writeFile(dir / "none.pem", "");
        hub.setRules(json::array());
        ModelHTTPTransfer transfer(part, 5000, std::nullopt, nullptr, untrusted);
        EXPECT_THROW(transfer.run(url(hub.httpsBase())), NetworkError);
    }
}

}  // namespace
}  // namespace tessaril::models
