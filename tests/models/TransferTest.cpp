/*
 * Runs ModelHTTPTransfer against the loopback hub and compares the partial file, the progress
 * reports, the digest and the requests the hub logged. SetUp clears the shared hub's rules and
 * log, publishes a 5000-byte file and puts the hub's CA into the settings. A test then sets rules
 * that shape the hub's answers, in some cases writes the start of the file to disk, and runs a
 * transfer. Rules stay in force on the shared hub, so a test that goes on to a different step
 * replaces them first.
 */
#include "models/ModelFiles.hpp"
#include "models/ModelHTTPTransfer.hpp"
#include "models/ModelSourceError.hpp"
#include "tests/models/ModelTestSupport.hpp"
#include "tests/support/ScopedEnvironment.hpp"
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

    // Follows the hub's resolve form, <base>/<repo>/resolve/<revision>/<name>, with the repository
    // and revision that SetUp passes to addFile.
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
    // The size left behind tells when an answer was refused. 1000 means that no body byte was
    // written, as for a wrong start, a wrong total or an error status. 4000 means that the 3000
    // bytes that arrived after the existing 1000 were kept, so a later run can go on from there.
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
        // Only the first request meets the rule, so a request that follows a redirect gets the
        // hub's normal answer.
        rule["times"] = 1;
        hub.setRules(json::array({rule}));
        hub.clearLog();
        const auto part = dir / "file.bin.part";
        test::writeFile(part, content.substr(0, 1000));
        std::vector<std::int64_t> progress;
        std::vector<std::int64_t> onDisk;  // the partial file's size at each report
        ModelHTTPTransfer transfer(part, 5000, std::nullopt, [&](std::int64_t received) {
            progress.push_back(received);
            // The size is read inside the callback, at the moment of the report. Bytes still held
            // in a buffer would make this list fall behind the reported counts.
            onDisk.push_back(static_cast<std::int64_t>(std::filesystem::file_size(part)));
        }, settings);
        if (row.outcome == Outcome::complete) {
            EXPECT_NO_THROW(transfer.run(url(hub.httpsBase())));
            EXPECT_EQ(test::readFile(part), content);
            EXPECT_EQ(progress.back(), 5000);
            EXPECT_EQ(onDisk, progress) << "every chunk is on disk when it is reported";
            // The first 1000 bytes were never received in this run, so the digest is right only if
            // the transfer also hashes what it found on disk.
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
            // Also covers the row with bytesAfter 0, where the exact size is left open: whatever
            // goes wrong, the 1000 bytes from before must survive.
            EXPECT_GE(std::filesystem::file_size(part), 1000u) << "the bytes already on disk were lost";
        }
        const auto requests = hub.requestsFor("file.bin");
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front()["range"], "bytes=1000-");
        // A compressed body would have other byte offsets than the file, and resuming at byte 1000
        // would no longer fit.
        EXPECT_EQ(requests.front()["acceptEncoding"], "identity");
        for (const auto& request : requests) EXPECT_EQ(request["scheme"], "https") << "a redirect to http was followed";
        // Chosen by the row's name, so the two strings must stay the same or the check is silently
        // skipped.
        if (std::string(row.name) == "range ignored") {
            // The 200 answer started the file over.
            EXPECT_EQ(progress.front(), 0);
        }
    }
}

// A server that ignores the range and then sends more than the catalog size: the file was started over
// from byte 0 and the chunk that crosses the size is refused, never written.
TEST_F(TransferTest, AWholeAnswerLongerThanTheCatalogSizeIsRefused) {
    hub.setRules(json::array({{{"match", "file.bin"}, {"ignoreRange", true}, {"extraBytes", 1}}}));
    const auto part = dir / "long.part";
    test::writeFile(part, content.substr(0, 1000));
    std::vector<std::int64_t> progress;
    ModelHTTPTransfer transfer(part, 5000, std::nullopt, [&](std::int64_t received) { progress.push_back(received); }, settings);
    try {
        transfer.run(url(hub.httpsBase()));
        ADD_FAILURE() << "no error";
    } catch (const ModelSourceError& error) {
        EXPECT_EQ(error.value(), ModelSourceError::Case::invalidResponse);
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0) << "a whole answer starts the file over";
    EXPECT_LE(std::filesystem::file_size(part), 5000u) << "bytes beyond the catalog size were written";
    // How much was written depends on how the body was split into chunks, so the file is compared
    // with a start of the content of the same length.
    EXPECT_EQ(test::readFile(part), content.substr(0, std::filesystem::file_size(part)));
}

// Cancelling while the body arrives ends the run with the cancellation error and keeps what arrived, so
// the next run resumes after it.
TEST_F(TransferTest, CancellingDuringTheBodyKeepsThePartialFile) {
    // Large enough, with the delay between chunks, for the stop to fall in the middle of the body.
    const std::string large = test::patternBytes(400000, 3);
    hub.addFile("t/transfer", "r", "large.bin", large);
    hub.setRules(json::array({{{"match", "large.bin"}, {"chunkDelayMs", 50}}}));
    const auto part = dir / "large.bin.part";
    std::stop_source stop;
    std::int64_t receivedAtStop = 0;
    ModelHTTPTransfer transfer(part, static_cast<std::int64_t>(large.size()), std::nullopt, [&](std::int64_t received) {
        // The report of 0 is passed over so that something is on disk at the stop. The second
        // condition keeps the first count, as further reports may still come after the request.
        if (received > 0 && !stop.stop_requested()) {
            receivedAtStop = received;
            stop.request_stop();
        }
    }, settings);
    EXPECT_THROW(transfer.run(url(hub.httpsBase(), "large.bin"), stop.get_token()), CancellationError);
    ASSERT_TRUE(std::filesystem::exists(part)) << "the partial file was deleted";
    const auto kept = std::filesystem::file_size(part);
    EXPECT_GE(kept, static_cast<std::uintmax_t>(receivedAtStop));
    EXPECT_LT(kept, large.size());
    EXPECT_EQ(test::readFile(part), large.substr(0, kept));

    // The next run asks only for the rest.
    hub.setRules(json::array());
    hub.clearLog();
    ModelHTTPTransfer resume(part, static_cast<std::int64_t>(large.size()), std::nullopt, nullptr, settings);
    resume.run(url(hub.httpsBase(), "large.bin"));
    EXPECT_EQ(test::readFile(part), large);
    EXPECT_EQ(hub.requestsFor("large.bin").front()["range"], "bytes=" + std::to_string(kept) + "-");
}

TEST_F(TransferTest, ProbeTakesOnlyTheSlice) {
    for (bool ignoreRange : {false, true}) {
        hub.setRules(ignoreRange ? json::array({{{"match", "file.bin"}, {"ignoreRange", true}}}) : json::array());
        hub.clearLog();
        const auto destination = dir / "probe.bin";
        // The third argument limits the probe to 1000 bytes, asked for as 0-999 because a range
        // includes its end. In the second round the file of the first round is still there, yet
        // the range starts at 0 again: a probe does not resume. When the hub ignores the range and
        // answers with the whole file, only the first 1000 bytes are kept and the run still
        // succeeds.
        ModelHTTPTransfer probe(destination, 5000, 1000, nullptr, settings);
        probe.run(url(hub.httpsBase()));
        EXPECT_EQ(test::readFile(destination), content.substr(0, 1000));
        EXPECT_EQ(hub.requestsFor("file.bin").front()["range"], "bytes=0-999");
    }
}

TEST_F(TransferTest, StopAndTimeOut) {
    // The hub holds its answer far longer than any cancellation may take.
    hub.setRules(json::array({{{"match", "file.bin"}, {"delayMs", 30000}}}));
    const auto part = dir / "slow.part";
    {
        ModelHTTPTransfer transfer(part, 5000, std::nullopt, nullptr, settings);
        std::stop_source stop;
        // Declared after the stop source, so the thread is joined before the source it uses goes
        // away. The short sleep lets the request get under way first.
        std::jthread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            stop.request_stop();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(transfer.run(url(hub.httpsBase()), stop.get_token()), CancellationError);
        // Less than the hub's 30-second delay, so the run must have ended without waiting for the
        // answer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
    {
        TransferSettings quick = settings;
        // Running out of time counts as a network error and not as a cancellation, although both
        // end a run that is still waiting.
        quick.downloadTotalTimeout = std::chrono::milliseconds(300);
        ModelHTTPTransfer transfer(part, 5000, std::nullopt, nullptr, quick);
        EXPECT_THROW(transfer.run(url(hub.httpsBase())), NetworkError);
    }
    {
        // Without the test CA the hub's certificate is refused.
        TransferSettings untrusted = settings;
        untrusted.caBundlePath = (dir / "none.pem").string();
        test::writeFile(dir / "none.pem", "");
        // The delay rule is dropped here, so the refused certificate is the only thing left that
        // can fail.
        hub.setRules(json::array());
        ModelHTTPTransfer transfer(part, 5000, std::nullopt, nullptr, untrusted);
        EXPECT_THROW(transfer.run(url(hub.httpsBase())), NetworkError);
    }
}

// Without trust anchors of its own a transfer takes the machine's: CURL_CA_BUNDLE or SSL_CERT_FILE, and
// SSL_CERT_DIR. The hub's certificate is signed by a CA made for this run, so only those settings can
// make its HTTPS answer trusted.
TEST_F(TransferTest, TrustAnchorsComeFromTheMachinesCASettings) {
    const std::string system = "/etc/ssl/certs/ca-certificates.crt";
    const std::string hashed = (dir / "hashed").string();
    std::filesystem::create_directories(hashed);
    std::filesystem::copy_file(hub.caPath(), hashed + "/test-ca.pem");
    // OpenSSL finds a certificate in a folder by a file name made from its subject's hash. The
    // rehash command adds those names; the copied file alone would not be found.
    test::runProgram({"openssl", "rehash", hashed});
    struct Row {
        const char* name;
        const char* bundle;
        const char* certFile;
        const char* certDir;
        bool trusted;
    };
    // The rows keep bare character pointers into this string and the two path strings above, so
    // all three must outlive the loop.
    const std::string ca = hub.caPath();
    const Row rows[] = {
        {"CURL_CA_BUNDLE", ca.c_str(), nullptr, nullptr, true},
        {"SSL_CERT_FILE", nullptr, ca.c_str(), nullptr, true},
        {"SSL_CERT_DIR", nullptr, nullptr, hashed.c_str(), true},
        {"CURL_CA_BUNDLE before SSL_CERT_FILE", system.c_str(), ca.c_str(), nullptr, false},
        {"only the system's anchors", system.c_str(), system.c_str(), nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::ScopedEnvironment environment;
        // A variable the row leaves out is removed and not just left alone, or a value from the
        // machine running the tests could decide the outcome.
        for (auto [name, value] : {std::pair{"CURL_CA_BUNDLE", row.bundle}, {"SSL_CERT_FILE", row.certFile}, {"SSL_CERT_DIR", row.certDir}}) {
            if (value) environment.set(name, value);
            else environment.unset(name);
        }
        const auto destination = dir / (std::string(row.name) + ".bin");
        // Default settings are used because the fixture's own name the hub's CA, which would take
        // the place of the environment's anchors.
        ModelHTTPTransfer transfer(destination, 5000, std::nullopt, {}, TransferSettings{});
        if (row.trusted) {
            EXPECT_NO_THROW(transfer.run(url(hub.httpsBase())));
            EXPECT_EQ(transfer.sha256(), sha256Hex(content));
        } else {
            EXPECT_THROW(transfer.run(url(hub.httpsBase())), NetworkError);
        }
    }
}

// Proxies come from the environment in either case; no_proxy names hosts reached directly, and loopback
// hosts never go through a proxy. The loopback hub doubles as the proxy: it serves absolute-form requests.
TEST_F(TransferTest, ProxySettingsComeFromTheEnvironment) {
    const std::string proxy = hub.httpBase();
    const std::string port = proxy.substr(proxy.rfind(':') + 1);
    // Names under .invalid are reserved and never resolve, so this address can be reached only
    // through a proxy that takes the request as it stands.
    const std::string remote = "http://hub.invalid:" + port + "/t/transfer/resolve/r/file.bin";
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> variables;
        std::string target;
        bool proxied;
        bool reached;
    };
    // The rows that bypass the proxy end in a failed name lookup, which is how the bypass shows.
    // The loopback row names a proxy on port 1, where no proxy is expected to answer, so its
    // success shows that the proxy was left out.
    const Row rows[] = {
        {"http_proxy", {{"http_proxy", proxy}}, remote, true, true},
        {"HTTP_PROXY", {{"HTTP_PROXY", proxy}}, remote, true, true},
        {"all_proxy", {{"ALL_PROXY", proxy}}, remote, true, true},
        {"no_proxy names the host", {{"http_proxy", proxy}, {"no_proxy", "example.org,hub.invalid"}}, remote, false, false},
        {"NO_PROXY names the host", {{"HTTP_PROXY", proxy}, {"NO_PROXY", ".invalid"}}, remote, false, false},
        {"no proxy at all", {}, remote, false, false},
        {"loopback goes direct", {{"http_proxy", "http://127.0.0.1:1"}}, url(hub.httpBase()), false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::ScopedEnvironment environment;
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            environment.unset(name);
        }
        for (const auto& [name, value] : row.variables) environment.set(name, value);
        hub.clearLog();
        const auto destination = dir / (std::string(row.name) + ".bin");
        ModelHTTPTransfer transfer(destination, 5000, std::nullopt, {}, settings);
        if (row.reached) {
            EXPECT_NO_THROW(transfer.run(row.target));
            EXPECT_EQ(transfer.sha256(), sha256Hex(content));
        } else {
            EXPECT_THROW(transfer.run(row.target), NetworkError);
        }
        const auto requests = hub.requestsFor("file.bin");
        // One request for a row that succeeds and none for one that fails: the hub must not have
        // been reached by another way.
        ASSERT_EQ(requests.size(), row.reached ? 1u : 0u);
        if (row.reached) {
            EXPECT_EQ(requests[0]["proxied"], row.proxied);
        }
    }
}

}  // namespace
}  // namespace tessaril::models
