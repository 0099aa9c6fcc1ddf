// The phone upload server for real: a listener in a network namespace, a phone in another one over a
// veth pair, a real vault behind it.

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <sstream>
#include <regex>
#include <thread>

#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"

#include <nlohmann/json.hpp>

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

const std::vector<std::string> fixedHeaderNames = {
    "Content-Type", "Content-Length", "Cache-Control", "Connection", "X-Content-Type-Options", "Referrer-Policy",
    "X-Frame-Options", "Cross-Origin-Resource-Policy", "Content-Security-Policy"};

// Bytes the server has not read yet on its end of the connection from `clientPort`, from the server
// namespace's TCP table; -1 while the connection is not listed.
long serverUnreadBytes(const std::string& serverNamespace, std::uint16_t serverPort, std::uint16_t clientPort) {
    long unread = -1;
    std::thread reader([&] {
        NetworkLab::enter(serverNamespace);
        std::vector<std::string> lines;
        for (const char* name : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
            std::ifstream file(name);
            std::string line;
            for (std::getline(file, line); std::getline(file, line);) lines.push_back(line);
        }
        for (const auto& line : lines) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const auto port = [](const std::string& address) {
                return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
            };
            // Any state but listening: a connection the server has answered and closed has nothing unread.
            if (state == "0A" || port(local) != serverPort || port(remote) != clientPort) continue;
            unread = static_cast<long>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
        }
    });
    reader.join();
    return unread;
}

// Sends `pieces` one by one, each only after the server has read everything before it, so each reaches
// the server in a read of its own.
bool sendInSeparateReads(PhoneSocket& socket, const std::string& serverNamespace, std::uint16_t serverPort,
                         const std::vector<std::string>& pieces) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    const auto clientPort = ntohs(local.sin_port);
    for (const auto& piece : pieces) {
        if (!socket.send(piece)) return false;
        bool drained = false;
        for (int attempt = 0; attempt < 2000 && !drained; ++attempt) {
            drained = serverUnreadBytes(serverNamespace, serverPort, clientPort) == 0;
            if (!drained) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!drained) return false;
    }
    return true;
}

std::vector<std::string> headerNames(const HttpReply& reply) {
    std::vector<std::string> names;
    for (const auto& [name, value] : reply.headers) names.push_back(name);
    return names;
}

std::size_t stagedEntries(const fs::path& root) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root)) ++count;
    return count;
}

// The descriptor of this process's listening IPv4 socket on `port`, or -1.
int phoneListeningDescriptor(std::uint16_t port) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        int listening = 0;
        socklen_t flagLength = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port)
            continue;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagLength) == 0 && listening) return fd;
    }
    return -1;
}

}  // namespace

TEST_F(PhoneServerTest, ThePageComesWithTheFixedHeadersAndAFreshNonceOnlyToPeersOfTheSubnet) {
    startServer();
    EXPECT_EQ(links().back(), "http://10.77.0.1:" + std::to_string(port) + "/send?token=" + token);
    EXPECT_TRUE(std::regex_match(token, std::regex("([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}){2}")));

    const HttpReply first = exchange(head("GET", "/send?token=" + token));
    const HttpReply second = exchange(head("GET", "/send?token=" + token));
    ASSERT_EQ(first.statusLine, "HTTP/1.1 200 OK") << first.raw.substr(0, 300);
    EXPECT_EQ(headerNames(first), fixedHeaderNames);
    EXPECT_EQ(first.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(first.header("Content-Length"), std::to_string(first.body.size()));
    EXPECT_EQ(first.header("Cache-Control"), "no-store");
    EXPECT_EQ(first.header("Connection"), "close");
    std::smatch nonce;
    const std::string policy = first.header("Content-Security-Policy");
    ASSERT_TRUE(std::regex_search(policy, nonce, std::regex("script-src 'nonce-([0-9A-F]{32})'; style-src 'nonce-\\1';")))
        << policy;
    EXPECT_NE(first.body.find("<script nonce=\"" + nonce[1].str() + "\">"), std::string::npos);
    EXPECT_EQ(second.header("Content-Security-Policy").find(nonce[1].str()), std::string::npos);
    EXPECT_NE(first.body.find("var maxBatchFiles = 256;"), std::string::npos);
    EXPECT_NE(first.body.find("/brand-logo?token=" + token), std::string::npos);
    EXPECT_EQ(first.body.find("__PHONE_"), std::string::npos);

    const HttpReply logo = exchange(head("GET", "/brand-logo?token=" + token));
    EXPECT_EQ(logo.status, 200);
    EXPECT_EQ(logo.header("Content-Type"), "image/png");
    EXPECT_EQ(logo.body.substr(0, 4), "\x89PNG");
    EXPECT_NE(logo.header("Content-Security-Policy").find("script-src 'none'; style-src 'none'"), std::string::npos);

    // A wrong token, and the first of two token items decides.
    for (const std::string& target : {"/send?token=" + std::string(72, 'A'), "/send?token=x&token=" + token}) {
        const HttpReply refused = exchange(head("GET", target));
        EXPECT_EQ(refused.statusLine, "HTTP/1.1 403 Forbidden") << target;
        EXPECT_EQ(refused.body, "二维码已过期，请重新扫码。");
    }
    // A peer on another private subnet: the connection ends without a byte.
    PhoneSocket other(lab->phoneNamespace, NetworkLab::otherSubnetAddress, port);
    ASSERT_TRUE(other.connected());
    other.send(head("GET", "/send?token=" + token));
    EXPECT_EQ(other.readReply().raw, "");
}

TEST_F(PhoneServerTest, ATwoFileBatchIsUploadedCommittedAndImported) {
    startServer();
    const std::string photo(300'000, 'p');
    const std::string note = "a small note";
    const auto granted = grant(manifestOf({{"photo.jpg", static_cast<std::int64_t>(photo.size())},
                                           {"note.txt", static_cast<std::int64_t>(note.size())}}));
    ASSERT_EQ(granted.reply.status, 200) << granted.reply.body;
    EXPECT_EQ(granted.reply.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(granted.credential.size(), 72u);
    EXPECT_NE(granted.credential, token);
    EXPECT_EQ(granted.letter, "A");

    EXPECT_EQ(credentialRequest("GET", "/receipt?index=0", granted.credential).status, 202);
    for (const auto& [index, name, bytes] : {std::tuple{0, "photo.jpg", photo}, std::tuple{1, "note.txt", note}}) {
        const HttpReply received = upload(granted.credential, index, name, bytes);
        EXPECT_EQ(received.status, 200) << received.body;
        EXPECT_EQ(received.body, R"({"status":"received"})");
        EXPECT_EQ(credentialRequest("GET", "/receipt?index=" + std::to_string(index), granted.credential).body,
                  R"({"status":"received"})");
    }
    const HttpReply committed = credentialRequest("POST", "/commit", granted.credential);
    EXPECT_EQ(committed.status, 200) << committed.body;
    EXPECT_EQ(committed.body, R"({"status":"imported"})");
    EXPECT_EQ(credentialRequest("GET", "/batch-result", granted.credential).body, R"({"status":"imported"})");

    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    char month[64];
    std::snprintf(month, sizeof month, "inbox/%04d/%04d-%02d", parts.tm_year + 1900, parts.tm_year + 1900, parts.tm_mon + 1);
    EXPECT_EQ(fileSHA256(store->filesURL() / month / "photo.jpg"), phone_http::sha256Hex(photo));
    EXPECT_EQ(fileSHA256(store->filesURL() / month / "note.txt"), phone_http::sha256Hex(note));
    EXPECT_EQ(availability(itemIDAt(std::string(month) + "/photo.jpg")), "available");
    EXPECT_EQ(stagedEntries(store->phoneImportStagingURL()), 0u);
    ASSERT_TRUE(waitFor([&] {
        auto snapshot = transfer(granted.credential);
        return snapshot && snapshot->status == PhoneTransferStatus::completed;
    }));
    const auto snapshot = *transfer(granted.credential);
    EXPECT_EQ(snapshot.message, "整批文件已导入。");
    EXPECT_EQ(snapshot.completedFiles, 2);
    EXPECT_EQ(snapshot.receivedBytes, static_cast<std::int64_t>(photo.size() + note.size()));
    // Another address may not ask about the batch.
    PhoneSocket stranger(lab->phoneNamespace, "10.77.0.3", port);
    stranger.send(head("GET", "/batch-result", {"X-Batch-Credential: " + granted.credential}));
    EXPECT_EQ(stranger.readReply().body, "批次不存在。");
}

TEST_F(PhoneServerTest, MalformedAndForeignRequestsAreRefusedWithTheirTexts) {
    // A batch of 10 GiB is granted only with room for it on the staging volume: the room is told here, so
    // the size limit is checked the same way on a nearly full machine.
    std::atomic<std::int64_t> freeBytes{std::int64_t(64) << 30};
    stagingFreeBytes = [&freeBytes](const fs::path&) { return freeBytes.load(); };
    startServer();
    // A head that comes in many small reads, its blank line split across two of them, is found whole.
    const std::string sent = head("GET", "/send?token=" + token);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at + 3 < sent.size(); at += 7) pieces.push_back(sent.substr(at, std::min<std::size_t>(7, sent.size() - 3 - at)));
    pieces.push_back(sent.substr(sent.size() - 3, 2));
    pieces.push_back(sent.substr(sent.size() - 1));
    PhoneSocket trickle(lab->phoneNamespace, NetworkLab::phoneAddress, port);
    const bool separate = sendInSeparateReads(trickle, lab->serverNamespace, port, pieces);
    const HttpReply whole = trickle.readReply();
    EXPECT_TRUE(separate) << whole.raw.substr(0, 200);
    EXPECT_EQ(whole.statusLine, "HTTP/1.1 200 OK");
    const std::string manifest = manifestOf({{"a.txt", 1}});
    const std::string batch = "POST /batch?token=" + token + " HTTP/1.1\r\nHost: " + authority() + "\r\n";
    struct Case {
        const char* what;
        std::string request;
        std::string statusLine;
        std::string body;
    };
    std::string tooMany = "{\"files\":[";
    for (int i = 0; i < 257; ++i) tooMany += std::string(i ? "," : "") + R"({"name":"f)" + std::to_string(i) + R"(","size":1})";
    tooMany += "]}";
    const std::string tooLarge = manifestOf({{"a.bin", 10'737'418'240LL}, {"b.bin", 1}});
    const std::string exactlyLimit = manifestOf({{"a.bin", 10'737'418'239LL}, {"b.bin", 1}});
    auto post = [&](const std::string& body) {
        return head("POST", "/batch?token=" + token,
                    {"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())}) + body;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.0", "GET /send?token=" + token + " HTTP/1.0\r\nHost: " + authority() + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "无效的请求。"},
        {"runs of spaces", "GET   /nowhere    HTTP/1.1\r\nHost: " + authority() + "\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
        {"duplicate header", head("GET", "/send?token=" + token, {"Accept: a", "ACCEPT: b"}),
         "HTTP/1.1 400 Bad Request", "重复或无效的请求头。"},
        {"folded header", head("GET", "/send?token=" + token, {"Accept: a", " b"}), "HTTP/1.1 400 Bad Request",
         "无效的请求头。"},
        {"transfer-encoding", head("GET", "/send?token=" + token, {"Transfer-Encoding: identity"}),
         "HTTP/1.1 400 Bad Request", "无效的请求地址。"},
        {"host name", "GET /send?token=" + token + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "无效的请求地址。"},
        {"missing origin", batch + "Content-Type: application/json\r\nContent-Length: " + std::to_string(manifest.size()) +
                               "\r\n\r\n" + manifest,
         "HTTP/1.1 403 Forbidden", "请求来源不正确。"},
        {"manifest charset", head("POST", "/batch?token=" + token,
                                  {"Content-Type: application/json; charset=utf-8", "Content-Length: 10"}),
         "HTTP/1.1 400 Bad Request", "无效的文件清单。"},
        {"257 files", post(tooMany), "HTTP/1.1 413 Content Too Large", "每批最多 256 个文件。"},
        {"over 10 GiB", post(tooLarge), "HTTP/1.1 413 Content Too Large", "每批文件总大小最多 10 GiB。"},
        // 10 GiB plus the largest 64-bit size would wrap a plain sum below the limit.
        {"wrapping sizes", post(manifestOf({{"a.bin", 10'737'418'240LL}, {"b.bin", std::numeric_limits<std::int64_t>::max()}})),
         "HTTP/1.1 413 Content Too Large", "每批文件总大小最多 10 GiB。"},
        // Every entry rule, the name rules included, gets the one batch-limit reply.
        {"negative size", post(manifestOf({{"a.bin", 5}, {"b.bin", -4}})), "HTTP/1.1 413 Content Too Large",
         "每批文件总大小最多 10 GiB。"},
        {"hidden name", post(manifestOf({{".profile", 1}})), "HTTP/1.1 413 Content Too Large", "每批文件总大小最多 10 GiB。"},
        {"name with a slash", post(manifestOf({{"a.bin", 1}, {"x/y.bin", 1}})), "HTTP/1.1 413 Content Too Large",
         "每批文件总大小最多 10 GiB。"},
        {"name with a backslash", post(manifestOf({{"x\\y.bin", 1}})), "HTTP/1.1 413 Content Too Large",
         "每批文件总大小最多 10 GiB。"},
        {"empty name", post(manifestOf({{"", 1}})), "HTTP/1.1 413 Content Too Large", "每批文件总大小最多 10 GiB。"},
        {"direction override in a name", post(manifestOf({{"a\u202Etxt.exe", 1}})), "HTTP/1.1 413 Content Too Large",
         "每批文件总大小最多 10 GiB。"},
        {"more bytes than declared", head("POST", "/batch?token=" + token,
                                          {"Content-Type: application/json", "Content-Length: 3"}) + manifest,
         "HTTP/1.1 400 Bad Request", "文件清单长度不符。"},
        {"upload path by GET", head("GET", "/upload?index=0"), "HTTP/1.1 404 Not Found", ""},
        {"unknown credential", head("POST", "/commit", {"X-Batch-Credential: " + std::string(72, 'B')}),
         "HTTP/1.1 409 Conflict", "批次尚未完整接收或正在导入。"},
    };
    for (const auto& testCase : cases) {
        const HttpReply reply = exchange(testCase.request);
        EXPECT_EQ(reply.statusLine, testCase.statusLine) << testCase.what;
        EXPECT_EQ(reply.body, testCase.body) << testCase.what;
    }
    // A head of 65,537 bytes.
    const std::string prefix = "GET /send?token=" + token + " HTTP/1.1\r\nX-Padding: ";
    const std::string oversized = prefix + std::string(65'537 - prefix.size(), 'x') + "\r\n\r\n";
    EXPECT_EQ(exchange(oversized).statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    // The limit itself is accepted (the head is refused for its missing Host, which proves it was parsed).
    const std::string fits = prefix + std::string(65'536 - prefix.size(), 'x') + "\r\n\r\n";
    EXPECT_EQ(exchange(fits).body, "无效的请求地址。");
    // Once more than 65,536 bytes are held without a whole terminator the head is refused, even though the
    // rest of the terminator would still have come.
    PhoneSocket split(lab->phoneNamespace, NetworkLab::phoneAddress, port);
    ASSERT_TRUE(split.send(fits.substr(0, fits.size() - 2)));
    EXPECT_EQ(split.readReply().statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    // 70,000 bytes without a blank line are refused as soon as the limit is passed.
    PhoneSocket endless(lab->phoneNamespace, NetworkLab::phoneAddress, port);
    ASSERT_TRUE(endless.send(prefix + std::string(70'000, 'x')));
    EXPECT_EQ(endless.readReply().statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    // 256 files are accepted; the batch is cancelled from the phone, so the batches below start alone.
    std::string most = "{\"files\":[";
    for (int i = 0; i < 256; ++i) most += std::string(i ? "," : "") + R"({"name":"f)" + std::to_string(i) + R"(","size":1})";
    most += "]}";
    const auto mostFiles = grant(most);
    EXPECT_EQ(mostFiles.reply.status, 200) << mostFiles.reply.body;
    EXPECT_EQ(credentialRequest("POST", "/cancel", mostFiles.credential).body, "已取消");
    // 10 GiB exactly is accepted.
    EXPECT_EQ(grant(exactlyLimit).reply.status, 200);
    // Another batch needs room for what the first has still to send, its own bytes and a reserve of 512 MiB.
    const std::int64_t needed = 10'737'418'240LL + 1 + 536'870'912LL;
    freeBytes = needed;
    const HttpReply full = grant(manifestOf({{"c.txt", 1}})).reply;
    EXPECT_EQ(full.statusLine, "HTTP/1.1 507 Insufficient Storage");
    EXPECT_EQ(full.body, "电脑可用空间不足，无法接收这一批文件。");
    freeBytes = needed + 1;
    EXPECT_EQ(grant(manifestOf({{"c.txt", 1}})).reply.status, 200);
}

TEST_F(PhoneServerTest, GrantsAndConnectionsAreLimited) {
    startServer();
    // Six grants under one token; each one is cancelled from the phone so that only the token limit is left.
    for (int i = 0; i < 6; ++i) {
        const auto granted = grant(manifestOf({{"a.txt", 1}}));
        ASSERT_EQ(granted.reply.status, 200) << i << granted.reply.body;
        EXPECT_EQ(credentialRequest("POST", "/cancel", granted.credential).body, "已取消");
    }
    const auto seventh = grant(manifestOf({{"a.txt", 1}}));
    EXPECT_EQ(seventh.reply.statusLine, "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(seventh.reply.body, "当前传输批次已满，请稍后重试。");
    EXPECT_EQ(stagedEntries(store->phoneImportStagingURL()), 0u);

    // Sixteen silent connections from four peers; the seventeenth is closed at once.
    std::vector<std::unique_ptr<PhoneSocket>> open;
    for (const char* peer : {"10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5"}) {
        for (int i = 0; i < 4; ++i) {
            open.push_back(std::make_unique<PhoneSocket>(lab->phoneNamespace, peer, port));
            ASSERT_TRUE(open.back()->connected());
        }
    }
    // Give the server the moment it needs to admit them all (bounded).
    PhoneSocket probe(lab->phoneNamespace, "10.77.0.6", port);
    ASSERT_TRUE(probe.connected());
    probe.send(head("GET", "/send?token=" + token));
    EXPECT_EQ(probe.readReply(std::chrono::seconds(5)).raw, "");
    open.clear();
    // Once they are gone, a request goes through again.
    EXPECT_TRUE(waitFor([&] { return exchange(head("GET", "/send?token=" + token)).status == 200; },
                        std::chrono::seconds(5)));
}

// Batches take the letters "A" to "Z" in turn; once 26 are listed, a new grant forgets the oldest batch
// that is not transferring and takes its letter.
TEST_F(PhoneServerTest, TheTwentySeventhBatchForgetsTheOldestEndedOneAndTakesItsLetter) {
    startServer();
    std::vector<std::string> letters;
    std::vector<std::string> credentials;
    for (int i = 0; i < 28; ++i) {
        // Six grants per token: a new token for every sixth batch.
        if (i > 0 && i % 6 == 0) onQueue([&](PhoneImportServer& s) {
            s.refreshToken();
            token = s.currentToken();
        });
        const auto granted = grant(manifestOf({{"a.txt", 1}}));
        ASSERT_EQ(granted.reply.status, 200) << i << granted.reply.body;
        letters.push_back(granted.letter);
        credentials.push_back(granted.credential);
        // Ended from the phone: the batch stays listed as failed.
        ASSERT_EQ(credentialRequest("POST", "/cancel", granted.credential).body, "已取消");
    }
    std::vector<std::string> expected;
    for (char c = 'A'; c <= 'Z'; ++c) expected.push_back(std::string(1, c));
    expected.push_back("A");
    expected.push_back("B");
    EXPECT_EQ(letters, expected);
    ASSERT_TRUE(waitFor([&] { return !transfer(credentials[0]) && !transfer(credentials[1]); }));
    EXPECT_TRUE(transfer(credentials[2]));
    EXPECT_TRUE(transfer(credentials[27]));
}

TEST_F(PhoneServerTest, AFloodFromFourPeersLeavesAPhoneThatStartsDuringItItsShare) {
    // The clock stands still, so every connection below falls into the same minute.
    startServer(&useFakeClock());
    const std::string probe = head("GET", "/nothing");
    std::size_t admitted = 0;
    for (const char* peer : {"10.77.0.3", "10.77.0.4", "10.77.0.5", "10.77.0.6"}) {
        std::size_t mine = 0;
        while (mine <= 1024 && exchange(probe, peer).status == 404) ++mine;
        EXPECT_LE(mine, 1024u) << peer;
        EXPECT_GE(mine, 512u) << peer;
        admitted += mine;
    }
    EXPECT_LE(admitted, 4096u);
    // The phone starts its batch after the flood: every request of it is admitted.
    const auto granted = grant(manifestOf({{"note.txt", 4}}));
    ASSERT_EQ(granted.reply.status, 200) << granted.reply.raw;
    EXPECT_EQ(upload(granted.credential, 0, "note.txt", "four").status, 200);
    EXPECT_EQ(credentialRequest("POST", "/commit", granted.credential).body, R"({"status":"imported"})");
    EXPECT_EQ(credentialRequest("GET", "/batch-result", granted.credential).body, R"({"status":"imported"})");
    // It keeps its own per-address limit and the total cap still holds.
    std::size_t more = 4;
    while (more <= 1024 && exchange(probe).status == 404) ++more;
    EXPECT_GE(more, 512u);
    EXPECT_LE(admitted + more, 4096u);
    EXPECT_EQ(exchange(probe, "10.77.0.3").raw, "");
}

// A flood from 200 peers of the subnet spends only the shared part of the minute: a phone that starts during
// it gets every request through, a whole batch included.
TEST_F(PhoneServerTest, AFloodFromTwoHundredPeersLeavesAPhoneThatStartsDuringItItsShare) {
    // The clock stands still, so every connection below falls into the same minute.
    startServer(&useFakeClock());
    ASSERT_TRUE(lab->addFloodAddresses(200));
    const std::string probe = head("GET", "/nothing");
    // Every peer in turn, one request a round, until a whole round is refused (bounded by the per-peer limit).
    std::size_t flood = 0;
    std::size_t rounds = 0;
    for (bool any = true; any && rounds <= 1024; ++rounds) {
        any = false;
        for (int i = 1; i <= 200; ++i)
            if (exchange(probe, NetworkLab::floodAddress(i)).status == 404) {
                ++flood;
                any = true;
            }
    }
    EXPECT_EQ(flood, 4096u - 1024u);
    std::size_t answered = 0;
    for (int i = 0; i < 30; ++i) answered += exchange(probe).status == 404;
    EXPECT_EQ(answered, 30u);
    const auto granted = grant(manifestOf({{"note.txt", 4}}));
    ASSERT_EQ(granted.reply.status, 200) << granted.reply.raw;
    EXPECT_EQ(upload(granted.credential, 0, "note.txt", "four").status, 200);
    EXPECT_EQ(credentialRequest("POST", "/commit", granted.credential).body, R"({"status":"imported"})");
    EXPECT_EQ(credentialRequest("GET", "/batch-result", granted.credential).body, R"({"status":"imported"})");
    EXPECT_EQ(exchange(probe, NetworkLab::floodAddress(1)).raw, "");
}

TEST_F(PhoneServerTest, UploadsOutOfOrderWithTheWrongLengthOrCutOffAreRefused) {
    startServer();
    const auto granted = grant(manifestOf({{"one.txt", 4}, {"two.txt", 5}}));
    ASSERT_EQ(granted.reply.status, 200);
    // Out of order: refused, the batch goes on.
    HttpReply reply = upload(granted.credential, 1, "two.txt", "22222");
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(reply.body, "批次无效、已结束或文件顺序错误。");
    EXPECT_EQ(credentialRequest("GET", "/batch-result", granted.credential).body, R"({"status":"pending"})");
    // A length other than the manifest's fails the batch.
    reply = upload(granted.credential, 0, "one.txt", "12345");
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(reply.body, "无效的文件名或文件大小。");
    EXPECT_EQ(credentialRequest("GET", "/batch-result", granted.credential).body, R"({"status":"failed"})");
    EXPECT_EQ(transfer(granted.credential)->message, "文件名或大小与发送清单不一致；本批文件未导入。");

    // A phone killed in the middle of a file: the batch fails and its staging folder goes.
    const auto second = grant(manifestOf({{"big.bin", 1'000'000}}), "10.77.0.3");
    ASSERT_EQ(second.reply.status, 200);
    {
        PhoneSocket socket(lab->phoneNamespace, "10.77.0.3", port);
        socket.send(head("POST", "/upload?index=0",
                         {"X-Batch-Credential: " + second.credential, "X-File-Name: big.bin", "Content-Length: 1000000"}) +
                    std::string(200'000, 'b'));
        ASSERT_TRUE(waitFor([&] {
            auto snapshot = transfer(second.credential);
            return snapshot && snapshot->receivedBytes > 0;
        }));
        socket.abort();
    }
    ASSERT_TRUE(waitFor([&] {
        auto snapshot = transfer(second.credential);
        return snapshot && snapshot->status == PhoneTransferStatus::failed;
    }));
    EXPECT_EQ(transfer(second.credential)->message, "网络连接中断；本批文件未导入。");
    EXPECT_EQ(stagedEntries(store->phoneImportStagingURL()), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
}

TEST_F(PhoneServerTest, TimersRunOnTheInjectedClock) {
    platform::FakeClock& clock = useFakeClock();
    startServer(&clock);
    // 60 s without a first upload.
    const auto idle = grant(manifestOf({{"a.txt", 1}}));
    ASSERT_EQ(idle.reply.status, 200);
    clock.advance(std::chrono::seconds(61));
    ASSERT_TRUE(waitFor([&] {
        auto snapshot = transfer(idle.credential);
        return snapshot && snapshot->status == PhoneTransferStatus::failed;
    }));
    EXPECT_EQ(transfer(idle.credential)->message, "批次在 60 秒内未开始上传，请重新扫码。");

    // 120 s without progress in the middle of a file.
    const auto stalled = grant(manifestOf({{"b.bin", 10}}));
    ASSERT_EQ(stalled.reply.status, 200);
    PhoneSocket socket(lab->phoneNamespace, NetworkLab::phoneAddress, port);
    socket.send(head("POST", "/upload?index=0",
                     {"X-Batch-Credential: " + stalled.credential, "X-File-Name: b.bin", "Content-Length: 10"}) +
                "abc");
    ASSERT_TRUE(waitFor([&] {
        auto snapshot = transfer(stalled.credential);
        return snapshot && snapshot->receivedBytes == 3;
    }));
    bool failed = false;
    for (int step = 0; step < 10 && !failed; ++step) {
        clock.advance(std::chrono::seconds(30));
        failed = waitFor([&] { return transfer(stalled.credential)->status == PhoneTransferStatus::failed; },
                         std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(transfer(stalled.credential)->message, "传输超过两分钟无进度，已停止。");

    // The token expires with nothing in progress: the service stops.
    clock.advance(std::chrono::seconds(600));
    ASSERT_TRUE(waitFor([&] {
        auto list = errors();
        return std::find(list.begin(), list.end(), "二维码已过期，手机导入服务已停止。") != list.end();
    }));
    PhoneSocket late(lab->phoneNamespace, NetworkLab::phoneAddress, port);
    EXPECT_FALSE(late.connected());

    // A refresh brings the service back with a new token.
    const auto before = links().size();
    onQueue([](PhoneImportServer& s) { s.refreshToken(); });
    ASSERT_TRUE(waitFor([&] { return links().size() > before; }));
    EXPECT_EQ(links().back().find(token), std::string::npos);
}

// The lab's veth is a virtual link, neither Wi-Fi nor Ethernet to the kernel: without the test's own
// classifier the server finds no address to serve on, whatever the settings file says about interfaces.
TEST_F(PhoneServerTest, AVirtualLinkIsNoLocalNetworkAndNoSettingMakesItOne) {
    platform::SettingsStore::standard()->set("localNetwork.ethernetInterfaces", nlohmann::json::array({lab->serverInterface}));
    labLinkIsEthernet = false;
    startServer();
    ASSERT_TRUE(waitFor([&] { return !errors().empty(); }));
    EXPECT_EQ(errors().back(), "未找到可用的 Wi‑Fi 或以太网局域网地址。");
    EXPECT_TRUE(links().empty());
}

TEST_F(PhoneServerTest, ANetworkChangeStopsTransfersAndANewAddressBringsANewLink) {
    startServer();
    const auto granted = grant(manifestOf({{"c.bin", 100}}));
    ASSERT_EQ(granted.reply.status, 200);
    PhoneSocket socket(lab->phoneNamespace, NetworkLab::phoneAddress, port);
    socket.send(head("POST", "/upload?index=0",
                     {"X-Batch-Credential: " + granted.credential, "X-File-Name: c.bin", "Content-Length: 100"}) +
                "partial");
    ASSERT_TRUE(waitFor([&] { return transfer(granted.credential)->receivedBytes == 7; }));

    ASSERT_TRUE(NetworkLab::exec(lab->serverNamespace, {"ip", "addr", "del", "10.77.0.1/24", "dev", lab->serverInterface}));
    ASSERT_TRUE(waitFor([&] { return transfer(granted.credential)->status == PhoneTransferStatus::failed; }));
    EXPECT_EQ(transfer(granted.credential)->message, "网络已切换，传输已停止。");
    ASSERT_TRUE(waitFor([&] { return !errors().empty(); }));
    EXPECT_EQ(errors().back(), "未找到可用的 Wi‑Fi 或以太网局域网地址。");
    EXPECT_EQ(socket.readReply(std::chrono::seconds(2)).raw, "");
    EXPECT_EQ(stagedEntries(store->phoneImportStagingURL()), 0u);

    const auto before = links().size();
    ASSERT_TRUE(NetworkLab::exec(lab->serverNamespace, {"ip", "addr", "add", "10.77.0.9/24", "dev", lab->serverInterface}));
    ASSERT_TRUE(waitFor([&] { return links().size() > before; }));
    EXPECT_EQ(links().back().rfind("http://10.77.0.9:", 0), 0u) << links().back();
    EXPECT_EQ(links().back().find(token), std::string::npos);
}

// A listener that fails (its socket shut down under it) is reported with the start error and given up; the
// next network change binds a new one.
TEST_F(PhoneServerTest, AFailedListenerIsReportedAndTheNextNetworkChangeBindsAgain) {
    startServer();
    const int listening = phoneListeningDescriptor(port);
    ASSERT_GE(listening, 0);
    ASSERT_TRUE(errors().empty());
    ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
    ASSERT_TRUE(waitFor([&] { return !errors().empty(); }));
    const std::string cause = L10n::userMessage(std::system_error(std::error_code(EINVAL, std::system_category())));
    EXPECT_EQ(errors().back(), L10n::format("phone.startServiceError", {cause}));
    EXPECT_EQ(exchange(head("GET", "/send?token=" + token)).raw, "");

    const auto before = links().size();
    ASSERT_TRUE(NetworkLab::exec(lab->serverNamespace, {"ip", "addr", "add", "10.77.0.9/24", "dev", lab->serverInterface}));
    ASSERT_TRUE(waitFor([&] { return links().size() > before; }));
    EXPECT_NE(links().back().find(token), std::string::npos) << links().back();
}

TEST_F(PhoneServerTest, AFailedImportFailsTheBatchAndKeepsStagingOnlyForTheVaultsRecovery) {
    bool leaveJournal = false;
    importBatch = [&](const std::vector<PhoneImportReceivedFile>& files, PhoneImportServer::WallTime,
                      const std::string& key) -> std::vector<std::string> {
        if (leaveJournal) {
            fs::create_directories(store->metadataURL() / "phone-import-receipts");
            write(store->metadataURL() / "phone-import-receipts" / (key + ".batch-pending"), "{}");
        }
        EXPECT_EQ(files.size(), 1u);
        throw std::runtime_error("the vault refused");
    };
    startServer();
    for (bool journal : {false, true}) {
        leaveJournal = journal;
        const auto granted = grant(manifestOf({{"x.txt", 3}}));
        ASSERT_EQ(granted.reply.status, 200);
        ASSERT_EQ(upload(granted.credential, 0, "x.txt", "xyz").status, 200);
        const HttpReply reply = credentialRequest("POST", "/commit", granted.credential);
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(reply.body, "整批文件导入失败。");
        EXPECT_EQ(credentialRequest("GET", "/batch-result", granted.credential).body, R"({"status":"failed"})");
        EXPECT_EQ(credentialRequest("GET", "/receipt?index=0", granted.credential).body, R"({"status":"received"})");
        EXPECT_EQ(credentialRequest("GET", "/receipt?index=1", granted.credential).statusLine, "HTTP/1.1 409 Conflict");
        EXPECT_EQ(transfer(granted.credential)->message, "整批文件未能导入资料库。");
        // Without the vault's journal the uploads go; with it they stay for the vault's recovery.
        EXPECT_EQ(stagedEntries(store->phoneImportStagingURL()), journal ? 1u : 0u) << journal;
    }
    // Plain-text replies are sent in the interface language, their length counted in UTF-8 bytes.
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    const HttpReply english = exchange(head("POST", "/cancel", {}, false));
    EXPECT_EQ(english.body, "The request came from the wrong origin.");
    EXPECT_EQ(english.header("Content-Length"), std::to_string(english.body.size()));
    EXPECT_EQ(english.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(PhoneServerTest, ARefreshFailsOnlyBatchesThatHaveNotStarted) {
    startServer();
    const auto uploading = grant(manifestOf({{"a.bin", 6}}));
    const auto waiting = grant(manifestOf({{"b.bin", 1}}), "10.77.0.3");
    ASSERT_EQ(uploading.letter, "A");
    ASSERT_EQ(waiting.letter, "B");
    PhoneSocket socket(lab->phoneNamespace, NetworkLab::phoneAddress, port);
    socket.send(head("POST", "/upload?index=0",
                     {"X-Batch-Credential: " + uploading.credential, "X-File-Name: a.bin", "Content-Length: 6"}) +
                "abc");
    ASSERT_TRUE(waitFor([&] { return transfer(uploading.credential)->receivedBytes == 3; }));
    const std::string oldToken = token;
    onQueue([](PhoneImportServer& s) { s.refreshToken(); });
    ASSERT_TRUE(waitFor([&] { return transfer(waiting.credential)->status == PhoneTransferStatus::failed; }));
    EXPECT_EQ(transfer(waiting.credential)->message, "二维码已刷新，请重新扫码。");
    EXPECT_EQ(exchange(head("GET", "/send?token=" + oldToken)).statusLine, "HTTP/1.1 403 Forbidden");
    // The running upload finishes under its credential.
    socket.send("def");
    EXPECT_EQ(socket.readReply().body, R"({"status":"received"})");
    EXPECT_EQ(credentialRequest("POST", "/commit", uploading.credential).body, R"({"status":"imported"})");
    // The list is newest first; batches of the same moment by letter, descending.
    const auto list = transfers();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].letter, "B");
}
