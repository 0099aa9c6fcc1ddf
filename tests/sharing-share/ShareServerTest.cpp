// The share web server for real, in network namespaces: binding and admission, strict requests, access
// codes and sessions, verified downloads with ranges and pacing, Markdown with inlined images, and the
// ZIP stream read back by independent readers.

#include <openssl/sha.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "localization/L10n.hpp"
#include "tests/sharing-share/ShareServerFixture.hpp"

namespace tessaril::test {
namespace {

std::string hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& c : bytes) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string commandOutput(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int code = pipe ? ::pclose(pipe) : -1;
    if (status) *status = code;
    return output;
}

class ShareServerTest : public ShareServerFixture {
protected:
    // Changes the stored tree of a package in place (its manifest version stays, so it is still servable).
    void editManifest(const std::string& packageID, const std::function<void(std::vector<SharePackageNode>&)>& edit) {
        auto roots = decodeShareManifest(value<std::string>("SELECT manifest_json FROM share_packages WHERE id = ?", packageID));
        edit(roots);
        write([&](sqlite::Connection& c) {
            c.execute("UPDATE share_packages SET manifest_json = ?1 WHERE id = ?2", encodeShareManifest(roots), packageID);
        });
    }
    // A GET on a thread of its own that reads its answer to the end; `headArrived` is set once the answer's
    // head is in (or the reading has ended), so that a test acts on a transfer that is surely running.
    std::thread startGet(const std::string& path, const std::string& source, double limit, RawExchange& out,
                         std::atomic<bool>& headArrived) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 192.168.77.1:49821\r\n\r\n";
        return std::thread([this, request, source, limit, &out, &headArrived] {
            try {
                lab->runIn(lab->client, [&] {
                    const auto start = std::chrono::steady_clock::now();
                    const int fd = connectFrom(source, "192.168.77.1", 49821);
                    if (fd < 0) return;
                    out.connected = true;
                    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                    char buffer[65536];
                    while (out.received.find("\r\n\r\n") == std::string::npos) {
                        pollfd p{fd, POLLIN, 0};
                        if (::poll(&p, 1, static_cast<int>(limit * 1000)) <= 0) break;
                        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                        if (n <= 0) break;
                        out.received.append(buffer, static_cast<std::size_t>(n));
                    }
                    headArrived = true;
                    readAll(fd, out, limit, start);
                    ::close(fd);
                });
            } catch (...) {
            }
            headArrived = true;
        });
    }
    // A GET whose answer is read up to the end of its head; the connection is then dropped, so a large body is
    // never sent whole.
    HTTPResponse headOnly(const std::string& path, const std::string& source) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 192.168.77.1:49821\r\n\r\n";
        std::string received;
        lab->runIn(lab->client, [&] {
            const int fd = connectFrom(source, "192.168.77.1", 49821);
            if (fd < 0) return;
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            char buffer[65536];
            while (received.find("\r\n\r\n") == std::string::npos) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 60'000) <= 0) break;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                received.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
        return parseResponse(received);
    }
    static bool awaitFlag(const std::atomic<bool>& flag) {
        for (int i = 0; i < 3000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return flag;
    }
};

TEST_F(ShareServerTest, ListensOnlyOnTheChosenAddressAndAdmitsItsSubnetWithinTheCaps) {
    EXPECT_EQ(server->boundAddress(), std::optional<std::string>("192.168.77.1"));
    {
        std::lock_guard lock(eventsLock);
        EXPECT_EQ(addresses.back(), "192.168.77.1");
    }
    auto unknown = http("GET", "/share/" + std::string(64, 'a'));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "This share link is unavailable or has expired");

    // The address helpers answer for the server's own namespace.
    lab->runIn(lab->server, [&] {
        const std::string link = lab->serverLink;
        auto ethernet = [link](const std::string& name) {
            return name == link ? sharing::LANInterfaceKind::ethernet : sharing::LANInterfaceKind::other;
        };
        auto chosen = sharing::preferredLANAddress(sharing::availableInterfaceNames(), ethernet);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->address, "192.168.77.1");
        EXPECT_EQ(chosen->interfaceName, link);
        EXPECT_FALSE(sharing::preferredLANAddress({}, ethernet));
        EXPECT_FALSE(sharing::preferredLANAddress(sharing::availableInterfaceNames()));  // a veth is no Ethernet by default
        EXPECT_TRUE(sharing::isSameLocalSubnet("192.168.77.1", "192.168.77.200"));
        EXPECT_FALSE(sharing::isSameLocalSubnet("192.168.77.1", "192.168.78.2"));
        EXPECT_FALSE(sharing::isSameLocalSubnet("192.168.77.1", "192.168.77"));
    });
    // Loopback and the server's other address have no listener.
    lab->runIn(lab->server, [] {
        EXPECT_EQ(connectFrom("", "127.0.0.1", 49821), -1);
        EXPECT_EQ(connectFrom("", "10.99.0.1", 49821), -1);
    });
    // A peer of another subnet is reset without a byte.
    RawExchange fromPeer;
    lab->runIn(lab->peer, [&] {
        fromPeer = exchange("GET / HTTP/1.1\r\nHost: 192.168.77.1:49821\r\n\r\n", "10.99.0.2", "192.168.77.1", 49821);
    });
    EXPECT_TRUE(fromPeer.received.empty());
    EXPECT_TRUE(!fromPeer.connected || fromPeer.reset);
    // On the server's own link, a private address of another subnet and a non-private one reach the
    // listener and are reset by admission without a byte.
    for (const char* source : {"192.168.78.2", "100.64.0.2"}) {
        auto refused = raw("GET / HTTP/1.1\r\nHost: 192.168.77.1:49821\r\n\r\n", source);
        EXPECT_TRUE(refused.connected) << source;
        EXPECT_TRUE(refused.reset) << source;
        EXPECT_TRUE(refused.received.empty()) << source;
    }

    // Connection caps: four open per address, twelve in all; the refused get nothing.
    std::vector<int> idle;
    const auto firstOpened = std::chrono::steady_clock::now();
    lab->runIn(lab->client, [&] {
        for (const char* source : {"192.168.77.2", "192.168.77.3", "192.168.77.4"})
            for (int i = 0; i < 4; ++i) idle.push_back(connectFrom(source, "192.168.77.1", 49821));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(raw("GET / HTTP/1.1\r\n\r\n", "192.168.77.2", 3).received.empty());  // fifth from .2
    EXPECT_TRUE(raw("GET / HTTP/1.1\r\n\r\n", "192.168.77.5", 3).received.empty());  // thirteenth
    // Silence: the idle connections are closed by the server after 10 s without an answer; the reader
    // would give up only long after.
    RawExchange silent;
    lab->runIn(lab->client, [&] { readAll(idle.front(), silent, 135, firstOpened); });
    EXPECT_TRUE(silent.received.empty());
    EXPECT_TRUE(silent.ended);
    EXPECT_GE(silent.seconds, 9.5);
    EXPECT_LT(silent.seconds, 135);
    for (int fd : idle) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // 120 connections a minute per address: the 121st is refused until the window moves on.
    const std::string bad = "GET //x HTTP/1.1\r\n\r\n";
    for (int i = 0; i < 120; ++i) ASSERT_EQ(parseResponse(raw(bad, "192.168.77.6").received).status, 400) << i;
    EXPECT_TRUE(raw(bad, "192.168.77.6", 3).received.empty());
    clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(parseResponse(raw(bad, "192.168.77.6").received).status, 400);
}

TEST_F(ShareServerTest, AFloodFromFiveAddressesLeavesANewDeviceItsShareOfTheMinute) {
    // The rate clock stands still: everything below falls into one minute.
    const std::string bad = "GET //x HTTP/1.1\r\n\r\n";
    const auto answered = [&](const std::string& source) { return parseResponse(raw(bad, source, 3).received).status == 400; };
    std::size_t admitted = 0;
    for (const char* source : {"192.168.77.2", "192.168.77.3", "192.168.77.4", "192.168.77.5", "192.168.77.6"}) {
        std::size_t mine = 0;
        while (mine <= 120 && answered(source)) ++mine;
        EXPECT_LE(mine, 120u) << source;
        EXPECT_GE(mine, 60u) << source;
        admitted += mine;
    }
    EXPECT_LE(admitted, 600u);
    // A device that arrives now still gets its first sixty connections of the minute.
    std::size_t newcomer = 0;
    while (newcomer <= 120 && answered("192.168.77.7")) ++newcomer;
    EXPECT_GE(newcomer, 60u);
    EXPECT_LE(admitted + newcomer, 600u);
    EXPECT_FALSE(answered("192.168.77.2"));
    // The next minute starts afresh for everyone.
    clock.advance(std::chrono::seconds(60));
    EXPECT_TRUE(answered("192.168.77.2"));
    EXPECT_TRUE(answered("192.168.77.7"));
}

TEST_F(ShareServerTest, AnswersMalformedRequestsWithOneError) {
    const std::string host = "Host: 192.168.77.1:49821\r\n";
    for (const std::string& request : {
             "GET /share/x HTTP/1.0\r\n" + host + "\r\n", "get /share/x HTTP/1.1\r\n" + host + "\r\n",
             "PUT /share/x HTTP/1.1\r\n" + host + "\r\n", "GET //x HTTP/1.1\r\n" + host + "\r\n",
             "GET /share/x?pin=1 HTTP/1.1\r\n" + host + "\r\n",
             "GET /share/x HTTP/1.1\r\n" + host + "Accept: a\r\nACCEPT: b\r\n\r\n",
             "GET /share/x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
             std::string("GET /share/x HTTP/1.1\r\nHost: 192.168.77.1\r\n\r\n"),
             "POST /share/x/unlock HTTP/1.1\r\n" + host + "Content-Length: x\r\n\r\n",
         }) {
        auto response = parseResponse(raw(request).received);
        EXPECT_EQ(response.status, 400) << request;
        EXPECT_EQ(response.body, "Bad request") << request;
        EXPECT_EQ(response.headers["connection"], "close");
    }
    auto tooLarge = parseResponse(raw("GET /share/x HTTP/1.1\r\n" + host + "X: " + std::string(16'400, 'x')).received);
    EXPECT_EQ(tooLarge.status, 431);
    EXPECT_EQ(tooLarge.body, "Request headers too large");
}

TEST_F(ShareServerTest, AccessCodesSessionsAndLockout) {
    put("doc.txt", "shared words");
    auto package = create("Coded", {"inbox/doc.txt"}, std::string("Ab3dE9"), 21600);
    const std::string page = "/share/" + package.publicToken;
    const std::string origin = "Origin: http://192.168.77.1:49821";
    const std::string form = "Content-Type: application/x-www-form-urlencoded";

    auto locked = http("GET", page);
    EXPECT_EQ(locked.status, 200);
    EXPECT_EQ(locked.headers["referrer-policy"], "same-origin");
    EXPECT_NE(locked.body.find("action=\"" + page + "/unlock\""), std::string::npos);
    EXPECT_NE(locked.body.find("<p></p>"), std::string::npos);
    // Every other route of a locked package asks for the code first, in the visitor's language.
    const std::string codeFirst = L10n::localizedString("请先输入分享密码", L10n::currentLanguageCode());
    ASSERT_NE(codeFirst, "");
    for (const char* route : {"/file/x", "/zip", "/unlock", "/preview/x"}) {
        auto refused = http("GET", page + route);
        EXPECT_EQ(refused.status, 401) << route;
        EXPECT_EQ(refused.body, codeFirst) << route;
        EXPECT_EQ(refused.headers["content-type"], "text/plain; charset=utf-8") << route;
    }
    EXPECT_EQ(http("GET", page + "/brand-logo").headers["content-type"], "image/png");

    auto noOrigin = http("POST", page + "/unlock", {form}, "pin=Ab3dE9");
    EXPECT_EQ(noOrigin.status, 403);
    EXPECT_EQ(noOrigin.body, "Invalid request origin");
    auto wrongType = http("POST", page + "/unlock", {origin, "Content-Type: multipart/form-data"}, "pin=Ab3dE9");
    EXPECT_EQ(wrongType.status, 403);
    EXPECT_EQ(value<std::int64_t>("SELECT failed_attempts_total FROM share_packages"), 0);

    auto accepted = http("POST", page + "/unlock", {origin, form}, "pin=Ab3dE9");
    ASSERT_EQ(accepted.status, 303);
    EXPECT_EQ(accepted.headers["location"], page);
    const std::regex cookieForm("share_session=([0-9A-F-]{72}); HttpOnly; SameSite=Strict; Path=" + page + "; Max-Age=600");
    std::smatch match;
    const std::string setCookie = accepted.headers["set-cookie"];
    ASSERT_TRUE(std::regex_match(setCookie, match, cookieForm)) << setCookie;
    const std::string cookie = "Cookie: share_session=" + match[1].str();
    auto open = http("GET", page, {cookie});
    EXPECT_EQ(open.status, 200);
    EXPECT_NE(open.body.find("<ul id=\"tree\">"), std::string::npos);
    EXPECT_EQ(events("pin_success"), 1);

    // Per address: five failures, the sixth blocks; the right code from there is then refused.
    for (int i = 0; i < 6; ++i) {
        auto wrong = http("POST", page + "/unlock", {origin, form}, "pin=zzzzzz", "192.168.77.3");
        EXPECT_EQ(wrong.status, 403);
        EXPECT_NE(wrong.body.find("The access code is wrong"), std::string::npos);
    }
    EXPECT_EQ(http("POST", page + "/unlock", {origin, form}, "pin=Ab3dE9", "192.168.77.3").status, 403);
    EXPECT_EQ(http("POST", page + "/unlock", {"Referer: http://192.168.77.1:49821" + page, form}, "pin=Ab3dE9", "192.168.77.4").status,
              303);
    EXPECT_EQ(events("pin_failure"), 7);
    auto blocked = optionalValue<std::int64_t>("SELECT blocked_until FROM share_package_ip_failures WHERE blocked_until IS NOT NULL");
    ASSERT_TRUE(blocked);
    EXPECT_EQ(*blocked - value<std::int64_t>("SELECT updated_at FROM share_package_ip_failures WHERE blocked_until IS NOT NULL"),
              3'600'000);

    // A code switch ends every session.
    store->setSharePassword(package.id, false);
    auto relocked = store->setSharePassword(package.id, true);
    EXPECT_NE(http("GET", page, {cookie}).body.find("unlock"), std::string::npos);

    // A restart ends every session too.
    auto again = http("POST", page + "/unlock", {origin, form}, "pin=" + *relocked.pin, "192.168.77.5");
    ASSERT_EQ(again.status, 303);
    std::regex_match(again.headers["set-cookie"], match, cookieForm);
    const std::string fresh = "Cookie: share_session=" + match[1].str();
    EXPECT_NE(http("GET", page, {fresh}).body.find("id=\"tree\""), std::string::npos);
    server.reset();
    startServer();
    EXPECT_NE(http("GET", page, {fresh}).body.find("unlock"), std::string::npos);

    // The 256th failure locks the package; the shell hears of it.
    write([&](sqlite::Connection& c) { c.execute("UPDATE share_packages SET failed_attempts_total = 255"); });
    EXPECT_EQ(http("POST", page + "/unlock", {origin, form}, "pin=zzzzzz", "192.168.77.6").status, 403);
    {
        std::lock_guard lock(eventsLock);
        EXPECT_EQ(lockedPackages, std::vector<std::string>{package.id});
    }
    EXPECT_EQ(http("GET", page).status, 404);
    // A reset gives a new link; the old one is gone.
    auto reset = store->resetShareCredentials(package.id, 600);
    EXPECT_EQ(http("GET", page).status, 404);
    EXPECT_EQ(http("GET", "/share/" + reset.package.publicToken).status, 200);
}

// 257 accepted unlocks, spread over the client addresses so that none of them reaches its connection cap:
// the table keeps 256 sessions, so exactly one earlier cookie stops working and the newest one works.
TEST_F(ShareServerTest, TheSessionTableKeepsAtMost256Sessions) {
    put("doc.txt", "shared words");
    auto package = create("Coded", {"inbox/doc.txt"}, std::string("Ab3dE9"), 21600);
    const std::string page = "/share/" + package.publicToken;
    const std::string origin = "Origin: http://192.168.77.1:49821";
    const std::string form = "Content-Type: application/x-www-form-urlencoded";
    const std::regex cookieForm("share_session=([0-9A-F-]{72});.*");
    const auto source = [](int i) { return "192.168.77." + std::to_string(2 + i % 6); };
    std::vector<std::string> cookies;
    for (int i = 0; i < 257; ++i) {
        auto accepted = http("POST", page + "/unlock", {origin, form}, "pin=Ab3dE9", source(i));
        ASSERT_EQ(accepted.status, 303) << i;
        std::smatch match;
        const std::string setCookie = accepted.headers["set-cookie"];
        ASSERT_TRUE(std::regex_match(setCookie, match, cookieForm)) << setCookie;
        cookies.push_back("Cookie: share_session=" + match[1].str());
    }
    // The rate window moves on (the sessions' own lifetimes follow the wall clock), so the second round of
    // connections is not refused for the first round's.
    clock.advance(std::chrono::seconds(60));
    // Without a live session the package's files are refused with 401.
    int refused = 0;
    for (std::size_t i = 0; i < cookies.size(); ++i)
        if (http("GET", page + "/file/x", {cookies[i]}, {}, source(static_cast<int>(i) + 1)).status == 401) ++refused;
    EXPECT_EQ(refused, 1);
    EXPECT_NE(http("GET", page + "/file/x", {cookies.back()}).status, 401);
}

TEST_F(ShareServerTest, VerifiedFilesRangesPacingAndMarkdown) {
    const std::string big = pattern(48 * 1024 * 1024, 7);
    put("big.bin", big);
    const std::string small = pattern(1000, 3);
    put("small.bin", small);
    put("touched.txt", "touch me");
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    put("img/p.png", png);
    put("note.md", "# Note\n\n![p](img/p.png)\n");
    auto package = create("Files", {"inbox/big.bin", "inbox/small.bin", "inbox/touched.txt", "inbox/note.md"});
    const std::string base = "/share/" + package.publicToken + "/file/";

    auto range = http("GET", base + nodeID(package, "inbox/small.bin"), {"Range: bytes=100-199"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.headers["content-length"], "100");
    EXPECT_EQ(range.headers["content-range"], "bytes 100-199/1000");
    EXPECT_EQ(range.body, small.substr(100, 100));
    auto multiple = http("GET", base + nodeID(package, "inbox/small.bin"), {"Range: bytes=0-1,5-6"});
    EXPECT_EQ(multiple.status, 416);
    EXPECT_EQ(multiple.headers["content-range"], "bytes */1000");
    auto whole = http("GET", base + nodeID(package, "inbox/small.bin"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers["content-disposition"], "attachment; filename=\"download\"; filename*=UTF-8''small.bin");
    EXPECT_EQ(whole.body, small);

    touch("touched.txt");
    auto changed = http("GET", base + nodeID(package, "inbox/touched.txt"));
    EXPECT_EQ(changed.status, 404);
    EXPECT_EQ(changed.body, "The file was moved, deleted or is unavailable");

    auto note = http("GET", base + nodeID(package, "inbox/note.md"));
    EXPECT_EQ(note.status, 200);
    EXPECT_EQ(note.headers["content-type"], "text/markdown; charset=utf-8");
    EXPECT_NE(note.body.find("![p](data:image/png;base64," + shareBase64(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()) + ")"),
              std::string::npos);
    EXPECT_EQ(http("GET", base + nodeID(package, "inbox/note.md"), {"Range: bytes=0-1"}).status, 416);

    auto download = http("GET", base + nodeID(package, "inbox/big.bin"), {}, {}, "192.168.77.3", 60);
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body.size(), big.size());
    EXPECT_EQ(hex(download.body), hex(big));
    EXPECT_GE(lastSeconds, 2.9);  // 48 MiB at 16 MiB/s to one client
    EXPECT_EQ(value<std::int64_t>("SELECT MAX(bytes_sent) FROM share_access_events WHERE event_type = 'file_download'"),
              static_cast<std::int64_t>(big.size()));
}

// What a download answers and records: the status, the length and range lines, the name offered, and the
// "file_download" row with the bytes of the body sent.
TEST_F(ShareServerTest, DownloadsAnswerAndRecordTheBytesTheySend) {
    const std::string small = pattern(1000, 5);
    put("small.bin", small);
    put("empty.txt", "");
    put("报告 1.txt", "report");
    put("a-Z_0.9.txt", "plain");
    auto package = create("Downloads", {"inbox/small.bin", "inbox/empty.txt", "inbox/报告 1.txt", "inbox/a-Z_0.9.txt"});
    const std::string base = "/share/" + package.publicToken + "/file/";
    struct Row {
        const char* path;
        std::optional<std::string> range;
        int status;
        std::string contentRange;
        std::string body;
        std::string encodedName;
    };
    const std::vector<Row> rows{
        {"inbox/small.bin", std::nullopt, 200, "", small, "small.bin"},
        {"inbox/small.bin", "bytes=0-", 200, "", small, "small.bin"},
        {"inbox/small.bin", "bytes=0-999", 200, "", small, "small.bin"},
        {"inbox/small.bin", "bytes=0-99", 206, "bytes 0-99/1000", small.substr(0, 100), "small.bin"},
        {"inbox/small.bin", "bytes=-1", 206, "bytes 999-999/1000", small.substr(999), "small.bin"},
        {"inbox/empty.txt", std::nullopt, 200, "", "", "empty.txt"},
        {"inbox/报告 1.txt", std::nullopt, 200, "", "report", "%E6%8A%A5%E5%91%8A%201.txt"},
        {"inbox/a-Z_0.9.txt", std::nullopt, 200, "", "plain", "a-Z_0.9.txt"},
    };
    std::int64_t recorded = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " " + row.range.value_or("no range"));
        std::vector<std::string> headers;
        if (row.range) headers.push_back("Range: " + *row.range);
        auto answer = http("GET", base + nodeID(package, row.path), headers);
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.headers["content-length"], std::to_string(row.body.size()));
        EXPECT_EQ(answer.headers.count("content-range") ? answer.headers["content-range"] : "", row.contentRange);
        EXPECT_EQ(answer.headers["content-disposition"], "attachment; filename=\"download\"; filename*=UTF-8''" + row.encodedName);
        EXPECT_TRUE(answer.body == row.body);
        ASSERT_EQ(eventsOnceThere("file_download", ++recorded), recorded);
        EXPECT_EQ(value<std::int64_t>("SELECT bytes_sent FROM share_access_events WHERE event_type = 'file_download'"
                                      " ORDER BY occurred_at DESC, rowid DESC LIMIT 1"),
                  static_cast<std::int64_t>(row.body.size()));
    }
}

// A downloaded note inlines only the images of the package it references inside "inbox/"; every other
// reference stays as written.
TEST_F(ShareServerTest, ADownloadedNoteLeavesReferencesOutsideThePackageAsWritten) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    put("p.png", png);
    put("data.xyz", "not a known type");
    put("words.txt", "a text file");
    writeFile(store->filesURL() / "top.png", png);
    const std::vector<std::string> untouched{
        "![web](https://example.com/p.png)", "![top](../top.png)",      "![later](later.png)",
        "![unknown](data.xyz)",              "![text](words.txt)",      "![missing](gone.png)",
    };
    std::string text = "# Note\n\n![p](p.png)\n";
    for (const auto& reference : untouched) text += reference + "\n";
    put("note.md", text);
    auto package = create("References", {"inbox/note.md", "inbox/data.xyz", "inbox/words.txt"});
    // Written after the package was made: in the vault's inbox, not in the package.
    put("later.png", png);
    const std::string inlined = "![p](data:image/png;base64," +
                                shareBase64(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()) + ")";
    const std::string note = nodeID(package, "inbox/note.md");
    for (const char* route : {"/file/", "/preview-markdown/"}) {
        SCOPED_TRACE(route);
        auto answer = http("GET", "/share/" + package.publicToken + route + note);
        ASSERT_EQ(answer.status, 200);
        EXPECT_NE(answer.body.find(inlined), std::string::npos);
        for (const auto& reference : untouched) EXPECT_NE(answer.body.find(reference + "\n"), std::string::npos) << reference;
        EXPECT_EQ(answer.body.size(), text.size() - std::string("![p](p.png)").size() + inlined.size());
    }
}

TEST_F(ShareServerTest, ClosingTransfersAndStoppingThePackageCutStreams) {
    const std::string big = pattern(32 * 1024 * 1024, 5);
    put("big.bin", big);
    auto package = create("Cut", {"inbox/big.bin"});
    const std::string path = "/share/" + package.publicToken + "/file/" + nodeID(package, "inbox/big.bin");
    auto cutAfter = [&](const std::function<void()>& action, const std::string& source) {
        RawExchange raw;
        std::atomic<bool> headArrived{false};
        std::thread client = startGet(path, source, 20, raw, headArrived);
        EXPECT_TRUE(awaitFlag(headArrived));
        action();
        client.join();
        return parseResponse(raw.received);
    };
    auto closed = cutAfter([&] { server->closeTransfers(package.id); }, "192.168.77.2");
    EXPECT_EQ(closed.status, 200);
    EXPECT_LT(closed.body.size(), big.size());
    EXPECT_FALSE(closed.complete);
    auto stopped = cutAfter([&] { store->stopSharePackage(package.id); }, "192.168.77.3");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_LT(stopped.body.size(), big.size());
    EXPECT_EQ(events("file_download"), 0);  // a cut stream records nothing
}

// Closing one package's transfers leaves another package's download running to its end.
TEST_F(ShareServerTest, ClosingOnePackagesTransfersLeavesAnotherPackagesDownloadRunning) {
    const std::string first = pattern(24 * 1024 * 1024, 6);
    const std::string second = pattern(24 * 1024 * 1024, 7);
    put("first.bin", first);
    put("second.bin", second);
    auto closedPackage = create("Closed", {"inbox/first.bin"});
    auto runningPackage = create("Running", {"inbox/second.bin"});
    RawExchange closedRaw, runningRaw;
    std::atomic<bool> closedHead{false}, runningHead{false};
    std::thread closedClient = startGet("/share/" + closedPackage.publicToken + "/file/" + nodeID(closedPackage, "inbox/first.bin"),
                                        "192.168.77.2", 20, closedRaw, closedHead);
    std::thread runningClient = startGet(
        "/share/" + runningPackage.publicToken + "/file/" + nodeID(runningPackage, "inbox/second.bin"), "192.168.77.3", 20,
        runningRaw, runningHead);
    EXPECT_TRUE(awaitFlag(closedHead));
    EXPECT_TRUE(awaitFlag(runningHead));
    server->closeTransfers(closedPackage.id);
    closedClient.join();
    runningClient.join();
    const auto closed = parseResponse(closedRaw.received);
    const auto running = parseResponse(runningRaw.received);
    EXPECT_EQ(closed.status, 200);
    EXPECT_FALSE(closed.complete);
    EXPECT_LT(closed.body.size(), first.size());
    EXPECT_EQ(running.status, 200);
    EXPECT_TRUE(running.complete);
    EXPECT_EQ(running.body.size(), second.size());
    EXPECT_TRUE(running.body == second);
}

// A download whose visitor stops reading leaves a piece in flight. The server's clock decides when it ends:
// the piece times out 30 s after it was handed over, and a transfer is cut when its package expires, even
// with its piece still inside that time-out. Up to that moment the connection stays open.
TEST_F(ShareServerTest, AStalledDownloadEndsWhenItsPieceTimesOutOrItsPackageExpires) {
    const std::string big = pattern(32 * 1024 * 1024, 11);
    put("big.bin", big);
    struct Row {
        const char* name;
        std::chrono::seconds packageLeft;  // of the package's life when the download starts
        std::chrono::seconds quiet;        // the clock moves this far and the connection stays open
        std::chrono::seconds closing;      // and this much more ends it
    };
    const std::vector<Row> rows{
        {"the piece times out", std::chrono::seconds(3600), std::chrono::seconds(29), std::chrono::seconds(1)},
        {"the package expires", std::chrono::seconds(20), std::chrono::seconds(19), std::chrono::seconds(1)},
    };
    const std::vector<std::string> sources{"192.168.77.2", "192.168.77.3"};
    auto establishedFrom = [&](const std::string& source) {
        return NetworkLab::run("ip netns exec " + lab->server + " sh -c \"ss -Htn state established '( sport = :49821 )'"
                               " | grep -q '" + source + ":'\"");
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const std::string& source = sources[i];
        SCOPED_TRACE(row.name);
        // On a whole millisecond, as the store keeps the expiry: the package then has exactly the time of the row.
        clock.setNow(std::chrono::time_point_cast<std::chrono::milliseconds>(clock.now()));
        auto package = create(std::string("Stalled ") + std::to_string(i), {"inbox/big.bin"});
        // Bring the package's expiry close by moving the wall clock alone (the server's timers keep their time).
        clock.setNow(clock.now() + std::chrono::seconds(3600) - row.packageLeft);
        const std::string request = "GET /share/" + package.publicToken + "/file/" + nodeID(package, "inbox/big.bin") +
                                    " HTTP/1.1\r\nHost: 192.168.77.1:49821\r\n\r\n";
        RawExchange raw;
        int fd = -1;
        lab->runIn(lab->client, [&] { fd = connectFrom(source, "192.168.77.1", 49821); });
        ASSERT_GE(fd, 0);
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[65536];
        while (raw.received.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20'000) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            raw.received.append(buffer, static_cast<std::size_t>(n));
        }
        ASSERT_EQ(parseResponse(raw.received).status, 200);
        // The visitor reads no more: wait until the bytes waiting for it stop growing (the server is stuck
        // in a piece; paced at 16 MiB/s it would add megabytes between two looks).
        int queued = -1;
        for (int look = 0; look < 100; ++look) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            int now = 0;
            ::ioctl(fd, FIONREAD, &now);
            if (now > 0 && now == queued) break;
            queued = now;
        }
        clock.advance(row.quiet);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(establishedFrom(source)) << "closed before its time";
        clock.advance(row.closing);
        bool closed = false;
        for (int look = 0; look < 100 && !closed; ++look) {
            closed = !establishedFrom(source);
            if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(closed) << "still open on the server's side";
        readAll(fd, raw, 20, std::chrono::steady_clock::now());
        ::close(fd);
        const auto response = parseResponse(raw.received);
        EXPECT_FALSE(response.complete);
        EXPECT_LT(response.body.size(), big.size());
        EXPECT_TRUE(response.body == big.substr(0, response.body.size()));
    }
    EXPECT_EQ(events("file_download"), 0);
}

// A file rewritten while its download runs: the browser gets the approved bytes up to the change and then a
// cut body, never a byte of what the file has become.
TEST_F(ShareServerTest, AFileChangedDuringItsDownloadIsNeverServedAsItHasBecome) {
    const std::string big = pattern(32 * 1024 * 1024, 9);
    put("big.bin", big);
    auto package = create("Changing", {"inbox/big.bin"});
    const std::string path = "/share/" + package.publicToken + "/file/" + nodeID(package, "inbox/big.bin");
    RawExchange raw;
    std::atomic<bool> headArrived{false};
    std::thread client = startGet(path, "192.168.77.2", 20, raw, headArrived);
    EXPECT_TRUE(awaitFlag(headArrived));
    // The sender is paced at 16 MiB/s: its last megabytes are still to be read when they change.
    const std::string other(4 * 1024 * 1024, 'Z');
    {
        std::fstream file(inboxPath("big.bin"), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(big.size() - other.size()));
        file.write(other.data(), static_cast<std::streamsize>(other.size()));
    }
    client.join();
    const auto response = parseResponse(raw.received);
    EXPECT_EQ(response.status, 200);
    EXPECT_FALSE(response.complete);
    EXPECT_LE(response.body.size(), big.size() - other.size());
    EXPECT_TRUE(response.body == big.substr(0, response.body.size())) << "the body is not the approved bytes";
    EXPECT_EQ(events("file_download"), 0);
}

TEST_F(ShareServerTest, FollowsTheAddressOfItsInterface) {
    const std::string device = lab->serverLink;
    ASSERT_TRUE(NetworkLab::run("ip -n " + lab->server + " addr del 192.168.77.1/24 dev " + device));
    ASSERT_TRUE(NetworkLab::run("ip -n " + lab->server + " addr add 192.168.77.10/24 dev " + device));
    std::unique_lock lock(eventsLock);
    ASSERT_TRUE(eventsChanged.wait_for(lock, std::chrono::seconds(5), [&] { return addresses.back() == "192.168.77.10"; }));
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "none"), addresses.end());  // torn down in between
    lock.unlock();
    RawExchange answer;
    lab->runIn(lab->client, [&] {
        answer = exchange("GET /share/x HTTP/1.1\r\nHost: 192.168.77.10:49821\r\n\r\n", "192.168.77.2", "192.168.77.10", 49821, 5);
    });
    EXPECT_EQ(parseResponse(answer.received).status, 404);
    EXPECT_FALSE(raw("GET /share/x HTTP/1.1\r\n\r\n", "192.168.77.2", 3).connected);  // the old address is gone
}

// A network change that leaves the address as it was touches nothing: the open connection is still served and
// nothing is reported. Losing the address reports none and closes every connection; the server has no
// listener until the address returns.
TEST_F(ShareServerTest, OpenConnectionsEndWithTheAddressAndOutliveAnUpdateThatKeepsIt) {
    const std::string device = lab->serverLink;
    auto openIdle = [&](const std::string& source, const std::string& destination) {
        int fd = -1;
        lab->runIn(lab->client, [&] { fd = connectFrom(source, destination, 49821); });
        return fd;
    };
    // Whether the server's side still holds an established connection from `source` (the server's closing
    // cannot reach the visitor while the address is gone, so it is looked at on the server's side).
    auto establishedFrom = [&](const std::string& source) {
        return NetworkLab::run("ip netns exec " + lab->server + " sh -c \"ss -Htn state established '( sport = :49821 )'"
                               " | grep -q '" + source + ":'\"");
    };
    auto closesWithin5s = [&](const std::string& source) {
        for (int i = 0; i < 100; ++i) {
            if (!establishedFrom(source)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    auto statusOver = [](int fd, const std::string& host) {
        const std::string request = "GET /share/x HTTP/1.1\r\nHost: " + host + ":49821\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
        std::string received;
        char buffer[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return parseResponse(received).status;
    };
    auto reportsSince = [&](std::size_t from) {
        std::lock_guard lock(eventsLock);
        return std::vector<std::string>(addresses.begin() + static_cast<std::ptrdiff_t>(from), addresses.end());
    };
    auto awaitReport = [&](const std::string& address) {
        std::unique_lock lock(eventsLock);
        return eventsChanged.wait_for(lock, std::chrono::seconds(5), [&] { return addresses.back() == address; });
    };
    std::size_t before = reportsSince(0).size();

    const int kept = openIdle("192.168.77.2", "192.168.77.1");
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(NetworkLab::run("ip -n " + lab->server + " link set dev " + device + " mtu 1400"));
    ASSERT_TRUE(NetworkLab::run("ip -n " + lab->server + " link set dev " + device + " mtu 1500"));
    EXPECT_EQ(statusOver(kept, "192.168.77.1"), 404);
    ::close(kept);
    EXPECT_TRUE(reportsSince(before).empty());
    EXPECT_EQ(server->boundAddress(), std::optional<std::string>("192.168.77.1"));

    const int lost = openIdle("192.168.77.3", "192.168.77.1");
    ASSERT_GE(lost, 0);
    ASSERT_TRUE(establishedFrom("192.168.77.3"));
    ASSERT_TRUE(NetworkLab::run("ip -n " + lab->server + " addr del 192.168.77.1/24 dev " + device));
    ASSERT_TRUE(awaitReport("none"));
    EXPECT_TRUE(closesWithin5s("192.168.77.3"));
    ::close(lost);
    EXPECT_FALSE(server->boundAddress());
    ASSERT_TRUE(NetworkLab::run("ip -n " + lab->server + " addr add 192.168.77.1/24 dev " + device));
    ASSERT_TRUE(awaitReport("192.168.77.1"));
    auto reports = reportsSince(before);
    reports.pop_back();
    EXPECT_FALSE(reports.empty());
    for (const auto& report : reports) EXPECT_EQ(report, "none");

    const int fresh = openIdle("192.168.77.2", "192.168.77.1");
    ASSERT_GE(fresh, 0);
    EXPECT_EQ(statusOver(fresh, "192.168.77.1"), 404);
    ::close(fresh);
}

// A listener that cannot bind logs why and tries again two seconds later; a stop or a restart in between
// makes that retry do nothing: a stopped server does not come back, a restarted one reports its address once.
TEST_F(ShareServerTest, ARetryOfAFailedBindDoesNothingAfterAStopOrARestart) {
    const auto stopServer = [&] {
        std::promise<void> stopped;
        server->stop([&] { stopped.set_value(); });
        return stopped.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    const auto reportsSince = [&](std::size_t from) {
        std::lock_guard lock(eventsLock);
        std::string joined;
        for (std::size_t i = from; i < addresses.size(); ++i) joined += (joined.empty() ? "" : ",") + addresses[i];
        return joined;
    };
    const auto reportCount = [&] {
        std::lock_guard lock(eventsLock);
        return addresses.size();
    };
    struct Row {
        const char* what;
        bool restart;
        std::string reports;  // from the failed start on; every start first reports none
        bool listening;
    };
    const std::vector<Row> rows{
        {"stopped before the retry", false, "none,none", false},
        {"restarted before the retry", true, "none,none,none,192.168.77.1", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(stopServer());
        // Someone else listens on the address and port.
        int held = -1;
        lab->runIn(lab->server, [&] {
            held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(49821);
            ::inet_pton(AF_INET, "192.168.77.1", &address.sin_addr);
            if (::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(held, 4) != 0) {
                ::close(held);
                held = -1;
            }
        });
        ASSERT_GE(held, 0);
        const auto logFile = sandbox.path() / (std::string("log-") + (row.restart ? "restart" : "stop"));
        const int logFD = ::open(logFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(logFD, 0);
        std::fflush(stderr);
        const int savedStandardError = ::dup(STDERR_FILENO);
        ::dup2(logFD, STDERR_FILENO);
        ::close(logFD);
        const std::size_t from = reportCount();
        server->start();
        bool logged = false;
        for (int i = 0; i < 500 && !logged; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            logged = readFile(logFile).find("[share] Share HTTP listener could not start: ") != std::string::npos;
        }
        std::fflush(stderr);
        ::dup2(savedStandardError, STDERR_FILENO);
        ::close(savedStandardError);
        EXPECT_TRUE(logged) << readFile(logFile);
        ASSERT_TRUE(stopServer());  // within the two seconds
        ::close(held);
        if (row.restart) server->start();
        std::this_thread::sleep_for(std::chrono::seconds(3));  // past the retry
        EXPECT_EQ(reportsSince(from), row.reports);
        EXPECT_EQ(server->boundAddress().has_value(), row.listening);
        int fd = -1;
        lab->runIn(lab->client, [&] { fd = connectFrom("192.168.77.2", "192.168.77.1", 49821); });
        EXPECT_EQ(fd >= 0, row.listening);
        if (fd >= 0) ::close(fd);
    }
}

TEST_F(ShareServerTest, RefreshReportsTheBoundAddressAgainAndStopEndsListenerAndSessions) {
    put("doc.txt", "words");
    auto package = create("Coded", {"inbox/doc.txt"}, std::string("Ab3dE9"));
    const std::string page = "/share/" + package.publicToken;
    auto unlocked = http("POST", page + "/unlock",
                         {"Origin: http://192.168.77.1:49821", "Content-Type: application/x-www-form-urlencoded"}, "pin=Ab3dE9");
    ASSERT_EQ(unlocked.status, 303);
    const std::string setCookie = unlocked.headers["set-cookie"];
    const std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';'));
    ASSERT_NE(http("GET", page, {cookie}).body.find("id=\"tree\""), std::string::npos);

    // A refresh of a bound server reports its address once more and keeps the listener and its connections.
    int idle = -1;
    lab->runIn(lab->client, [&] { idle = connectFrom("192.168.77.2", "192.168.77.1", 49821); });
    ASSERT_GE(idle, 0);
    std::size_t before;
    {
        std::lock_guard lock(eventsLock);
        before = addresses.size();
    }
    server->refreshAddress();
    {
        std::unique_lock lock(eventsLock);
        ASSERT_TRUE(eventsChanged.wait_for(lock, std::chrono::seconds(5), [&] { return addresses.size() > before; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard lock(eventsLock);
        EXPECT_EQ(std::vector<std::string>(addresses.begin() + static_cast<std::ptrdiff_t>(before), addresses.end()),
                  std::vector<std::string>{"192.168.77.1"});
    }
    RawExchange kept;
    lab->runIn(lab->client, [&] {
        const std::string request = "GET /share/x HTTP/1.1\r\nHost: 192.168.77.1:49821\r\n\r\n";
        ::send(idle, request.data(), request.size(), MSG_NOSIGNAL);
        readAll(idle, kept, 5, std::chrono::steady_clock::now());
        ::close(idle);
    });
    EXPECT_EQ(parseResponse(kept.received).status, 404);

    // Stop: the completion runs exactly once, the address is withdrawn, nothing is listening.
    std::atomic<int> completions{0};
    server->stop([&] { ++completions; });
    for (int i = 0; i < 300 && completions == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(completions.load(), 1);
    EXPECT_FALSE(server->boundAddress());
    {
        std::lock_guard lock(eventsLock);
        EXPECT_EQ(addresses.back(), "none");
    }
    EXPECT_FALSE(raw("GET /share/x HTTP/1.1\r\n\r\n", "192.168.77.2", 3).connected);

    // Started again, the same server listens anew, but the session granted before the stop is gone.
    server->start();
    {
        std::unique_lock lock(eventsLock);
        ASSERT_TRUE(eventsChanged.wait_for(lock, std::chrono::seconds(5), [&] { return addresses.back() == "192.168.77.1"; }));
    }
    auto after = http("GET", page, {cookie});
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.body.find("name=\"pin\""), std::string::npos);

    // A server that never listened completes its stop at once.
    std::promise<void> stopped;
    auto done = stopped.get_future();
    sharing::SharePackageHTTPServer unstarted(*store);
    unstarted.stop([&] { stopped.set_value(); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
}

TEST_F(ShareServerTest, ThePageCarriesThePublicTreeItsSummaryAndItsEscapedNames) {
    const std::string logo = readFile(std::filesystem::path(std::getenv("TESSARIL_RESOURCES_DIR")) / "share/ShareBrandLogo.png");
    const std::string odd = "<b>&\"x.txt";
    put("A.JPG", logo);
    addItemAt("00000000-0000-4000-8000-0000000000a1", "inbox/A.JPG");
    put("clip.M4V", "not really a video");
    const std::string noteText = "# Read\n\n![a](../A.JPG) and ![again](../A.JPG)\n";
    put("docs/Read.MD", noteText);
    put("docs/paper.pdf", "%PDF-1.4");
    put("docs/bundle.zip", "PK");
    put(odd, "odd");
    put("later.txt", "changes later");
    auto package = create("Pictures and papers", {"inbox/A.JPG", "inbox/clip.M4V", "inbox/docs", "inbox/" + odd, "inbox/later.txt"});
    append("later.txt", "!");  // changed after approval: pending
    const std::string base = "/share/" + package.publicToken;

    auto page = http("GET", base);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>Tessaril / Pictures and papers</title>"), std::string::npos);
    EXPECT_EQ(page.body.find("<b>"), std::string::npos);  // the odd name stays inside its script, "<" escaped
    // Six available files in one folder; the pending file is left out of the counts and named in the note.
    const std::int64_t available = static_cast<std::int64_t>(logo.size() + 18 + noteText.size() + 8 + 2 + 3);
    EXPECT_NE(page.body.find("<p id=\"package-summary\">6 files / 1 folder / " + L10n::byteCountString(available) + "</p>"),
              std::string::npos);
    EXPECT_NE(page.body.find("<p class=\"pending-note\">1 file is waiting for the owner’s review and is not shown for download.</p>"),
              std::string::npos);

    const auto start = page.body.find("const ROOTS = ");
    ASSERT_NE(start, std::string::npos);
    const auto end = page.body.find(";\nconst BASE", start);
    ASSERT_NE(end, std::string::npos);
    const std::string manifestText = page.body.substr(start + 14, end - start - 14);
    EXPECT_NE(manifestText.find("\\u003cb>"), std::string::npos);
    EXPECT_EQ(manifestText.find("null"), std::string::npos);  // absent fields are left out
    const auto roots = nlohmann::json::parse(manifestText);
    auto named = [](const nlohmann::json& list, const std::string& name) {
        for (const auto& node : list)
            if (node["name"] == name) return node;
        ADD_FAILURE() << "no node " << name;
        return nlohmann::json::object();
    };
    ASSERT_EQ(roots.size(), 5u);
    const auto image = named(roots, "A.JPG");
    EXPECT_EQ(image["previewKind"], "image");
    EXPECT_EQ(image["thumbnail"], base + "/thumbnail/" + nodeID(package, "inbox/A.JPG"));
    EXPECT_EQ(image["fileCount"], 1);
    EXPECT_EQ(image["totalBytes"], static_cast<std::int64_t>(logo.size()));
    EXPECT_EQ(image["pending"], false);
    EXPECT_EQ(image["children"], nlohmann::json::array());
    const auto clip = named(roots, "clip.M4V");
    EXPECT_EQ(clip["previewKind"], "video");
    EXPECT_FALSE(clip.contains("thumbnail"));  // no vault item behind it
    const auto docs = named(roots, "docs");
    EXPECT_EQ(docs["isDirectory"], true);
    EXPECT_EQ(docs["fileCount"], 3);
    EXPECT_EQ(docs["totalBytes"], static_cast<std::int64_t>(noteText.size() + 8 + 2));
    const auto note = named(docs["children"], "Read.MD");
    EXPECT_EQ(note["previewKind"], "markdown");
    EXPECT_EQ(note["imageCount"], 1);  // two references to one shared image
    EXPECT_EQ(note["imageBytes"], static_cast<std::int64_t>(logo.size()));
    EXPECT_EQ(named(docs["children"], "paper.pdf")["previewKind"], "pdf");
    EXPECT_FALSE(named(docs["children"], "bundle.zip").contains("previewKind"));
    EXPECT_FALSE(named(roots, odd).contains("previewKind"));
    const auto later = named(roots, "later.txt");
    EXPECT_EQ(later["pending"], true);
    EXPECT_EQ(later["sizeBytes"], 13);
    EXPECT_EQ(later["fileCount"], 0);
    EXPECT_EQ(later["totalBytes"], 0);
    EXPECT_FALSE(later.contains("previewKind"));
    EXPECT_FALSE(later.contains("thumbnail"));

    // One page view, carrying the page's body length.
    for (int i = 0; i < 200 && events("page_view") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(value<std::int64_t>("SELECT bytes_sent FROM share_access_events WHERE event_type = 'page_view'"),
              static_cast<std::int64_t>(page.body.size()));

    // Routing of an open package: empty segments do not count, the first one is exact, and each route
    // answers what it answers for a folder or an unknown id.
    EXPECT_NE(http("GET", base + "/").body.find("id=\"package-summary\""), std::string::npos);
    EXPECT_NE(http("GET", "/share//" + package.publicToken).body.find("id=\"package-summary\""), std::string::npos);
    EXPECT_EQ(http("GET", "/SHARE/" + package.publicToken).body, "This share link is unavailable or has expired");
    const std::string folder = nodeID(package, "inbox/docs");
    for (const auto& [method, path, status, body] : std::vector<std::tuple<std::string, std::string, int, std::string>>{
             {"POST", base + "/zip", 404, "Not found"},
             {"GET", base + "/thumbnail/" + folder, 404, "Not found"},
             {"GET", base + "/preview/" + folder, 404, "Not found"},
             {"GET", base + "/preview/" + nodeID(package, "inbox/later.txt"), 404, "Not found"},
             {"GET", base + "/file/" + folder, 404, "The file was moved, deleted or is unavailable"},
             {"GET", base + "/file/unknown", 404, "The file was moved, deleted or is unavailable"},
             {"GET", base + "/elsewhere", 404, "Not found"},
         }) {
        auto answer = http(method, path, {}, method == "POST" ? "x" : "");
        EXPECT_EQ(answer.status, status) << method << " " << path;
        EXPECT_EQ(answer.body, body) << method << " " << path;
    }
}

// The public tree of hand-made and pending trees: a pending note still counts its images, a folder of
// pending files counts nothing, an empty package is "[]", a second node with an id takes the counts of the
// first, and a tree of exactly 8 MiB is served where one byte more is not.
TEST_F(ShareServerTest, ThePublicTreeOfPendingEmptyDuplicatedAndLimitSizedTrees) {
    const std::string logo = readFile(std::filesystem::path(std::getenv("TESSARIL_RESOURCES_DIR")) / "share/ShareBrandLogo.png");
    put("pics/A.PNG", logo);
    const std::string noteText = "# Seen\n\n![a](A.PNG)\n";
    put("pics/Seen.md", noteText);
    put("later/one.txt", "one");
    put("later/two.txt", "two");
    auto package = create("Trees", {"inbox/pics", "inbox/later"});
    append("pics/Seen.md", "!");
    append("later/one.txt", "!");
    append("later/two.txt", "!");
    const std::string base = "/share/" + package.publicToken;
    const auto publicTree = [&](int* status = nullptr) {
        const auto page = http("GET", base, {}, {}, "192.168.77.2", 60);
        if (status) *status = page.status;
        const auto start = page.body.find("const ROOTS = ");
        const auto end = page.body.find(";\nconst BASE", start);
        if (start == std::string::npos || end == std::string::npos) return std::string();
        return page.body.substr(start + 14, end - start - 14);
    };
    const auto named = [](const nlohmann::json& list, const std::string& name) {
        for (const auto& node : list)
            if (node["name"] == name) return node;
        return nlohmann::json::object();
    };
    auto roots = nlohmann::json::parse(publicTree());
    const auto note = named(named(roots, "pics")["children"], "Seen.md");
    EXPECT_EQ(note["pending"], true);
    EXPECT_FALSE(note.contains("previewKind"));
    EXPECT_EQ(note["imageCount"], 1);
    EXPECT_EQ(note["imageBytes"], static_cast<std::int64_t>(logo.size()));
    const auto later = named(roots, "later");
    EXPECT_EQ(later["fileCount"], 0);
    EXPECT_EQ(later["totalBytes"], 0);
    EXPECT_EQ(later["children"].size(), 2u);

    // A second "pics" with the first one's id and no children reports the first one's counts.
    editManifest(package.id, [](std::vector<SharePackageNode>& tree) {
        auto copy = tree.front();
        copy.children.clear();
        copy.name = "copy";
        tree.push_back(copy);
    });
    roots = nlohmann::json::parse(publicTree());
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(named(roots, "copy")["id"], named(roots, "pics")["id"]);
    EXPECT_EQ(named(roots, "copy")["fileCount"], 1);
    EXPECT_EQ(named(roots, "copy")["totalBytes"], static_cast<std::int64_t>(logo.size()));
    EXPECT_EQ(named(roots, "copy")["children"], nlohmann::json::array());

    // One root file whose name sets the tree's length: 8,388,608 bytes are served, one more is not.
    editManifest(package.id, [](std::vector<SharePackageNode>& tree) {
        SharePackageNode file = tree.front().children.front();
        file.name = "x.txt";
        tree = {file};
    });
    const std::size_t fixedPart = publicTree().size() - 5;
    const auto code = L10n::currentLanguageCode();
    struct Case {
        std::size_t treeBytes;
        int status;
    };
    for (const auto& c : std::vector<Case>{{8'388'608, 200}, {8'388'609, 500}}) {
        editManifest(package.id, [&](std::vector<SharePackageNode>& tree) { tree.front().name.assign(c.treeBytes - fixedPart, 'a'); });
        int status = 0;
        const auto tree = publicTree(&status);
        EXPECT_EQ(status, c.status) << c.treeBytes;
        EXPECT_EQ(tree.size(), c.status == 200 ? c.treeBytes : 0u) << c.treeBytes;
        if (c.status != 200)
            EXPECT_EQ(http("GET", base).body, L10n::localizedString("分享内容暂不可用", code));
    }

    editManifest(package.id, [](std::vector<SharePackageNode>& tree) { tree.clear(); });
    int status = 0;
    EXPECT_EQ(publicTree(&status), "[]");
    EXPECT_EQ(status, 200);
}

// A page may not pass 12 MiB. A tree under its own 8 MiB limit whose names hold many "<" grows past it when
// each becomes "\u003c" and is refused with 413, where the same tree in plain letters is served; a tree past
// 8 MiB is not served at all.
// A page whose sending fails (the visitor left before the answer, so the connection is reset) closes its
// connection and records no "page_view"; pages sent in full record one each.
TEST_F(ShareServerTest, APageWhoseSendFailsRecordsNoView) {
    // A page of about a megabyte: more than the connection takes before the visitor's side answers.
    for (int i = 0; i < 3000; ++i) put("many/file-" + std::to_string(i) + ".txt", "x");
    auto package = create("Many", {"inbox/many"});
    const std::string request = "GET /share/" + package.publicToken + " HTTP/1.1\r\nHost: 192.168.77.1:49821\r\n\r\n";
    bool sent = false;
    lab->runIn(lab->client, [&] {
        const int fd = connectFrom("192.168.77.2", "192.168.77.1", 49821);
        if (fd < 0) return;
        sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        // Gone before the answer: the page's first bytes meet a closed socket, which resets the connection.
        ::close(fd);
    });
    ASSERT_TRUE(sent);
    // The server has written and given up once its side of that connection is gone.
    const std::string serverSide = "ip netns exec " + lab->server +
                                   " sh -c \"ss -Htan '( sport = :49821 )' | grep -q '192.168.77.2:'\"";
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
        gone = !NetworkLab::run(serverSide);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(gone);
    for (const char* source : {"192.168.77.3", "192.168.77.4"}) {
        auto page = http("GET", "/share/" + package.publicToken, {}, {}, source);
        ASSERT_EQ(page.status, 200);
        ASSERT_GT(page.body.size(), 512u * 1024);
    }
    const auto viewsFrom = [&](const std::string& address) {
        return value<std::int64_t>("SELECT COUNT(*) FROM share_access_events WHERE event_type = 'page_view' AND remote_address = ?",
                                   address);
    };
    // The rows are written after the connections close; the 20 s only bound a broken server.
    for (int i = 0; i < 400 && (viewsFrom("192.168.77.3") == 0 || viewsFrom("192.168.77.4") == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(viewsFrom("192.168.77.3"), 1);
    EXPECT_EQ(viewsFrom("192.168.77.4"), 1);
    EXPECT_EQ(viewsFrom("192.168.77.2"), 0);
}

// A share page may come to exactly 12 MiB; one byte more is refused with 413. The page grows with its root's
// name: a letter adds one byte, an angle bracket six (escaped in the page's data); the sizes are read from
// pages of short names, then a name is made that brings the page to the limit.
TEST_F(ShareServerTest, APageOfExactlyTwelveMebibytesIsSentAndOneByteMoreIsNot) {
    put("one.txt", "one");
    auto package = create("Exact page", {"inbox/one.txt"});
    const std::string page = "/share/" + package.publicToken;
    const std::size_t limit = 12'582'912;
    int address = 2;
    const auto pageFor = [&](const std::string& name) {
        editManifest(package.id, [&](std::vector<SharePackageNode>& roots) { roots.front().name = name; });
        const auto answer = http("GET", page, {}, {}, "192.168.77." + std::to_string(address), 60);
        address = address == 7 ? 2 : address + 1;
        return answer;
    };
    const auto base = pageFor("a");
    ASSERT_EQ(base.status, 200);
    ASSERT_EQ(pageFor("a").body.size(), base.body.size());  // the page's length does not move between visits
    const std::size_t letter = (pageFor("a" + std::string(1000, 'b')).body.size() - base.body.size()) / 1000;
    const std::size_t bracket = (pageFor("a" + std::string(1000, '<')).body.size() - base.body.size()) / 1000;
    ASSERT_EQ(letter, 1u);
    ASSERT_GT(bracket, letter);
    const std::size_t brackets = (limit - base.body.size()) / bracket - 1;
    const std::size_t letters = limit - base.body.size() - brackets * bracket;
    const std::string exact = "a" + std::string(letters, 'b') + std::string(brackets, '<');
    const auto atLimit = pageFor(exact);
    EXPECT_EQ(atLimit.status, 200);
    EXPECT_EQ(atLimit.body.size(), limit);
    const auto over = pageFor(exact + "b");
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, L10n::localizedString("分享内容超出页面限制", L10n::currentLanguageCode()));
}

TEST_F(ShareServerTest, APageThatGrowsPastTwelveMebibytesIsRefused) {
    put("one.txt", "one");
    auto package = create("Large names", {"inbox/one.txt"});
    const std::string page = "/share/" + package.publicToken;
    const auto code = L10n::currentLanguageCode();
    struct Case {
        const char* name;
        char letter;
        std::size_t length;
        int status;
        std::string body;  // empty: the page itself
    };
    const std::vector<Case> cases = {
        {"plain letters", 'a', 2'200'000, 200, ""},
        {"angle brackets", '<', 2'200'000, 413, L10n::localizedString("分享内容超出页面限制", code)},
        {"a tree past 8 MiB", 'a', 8'400'000, 500, L10n::localizedString("分享内容暂不可用", code)},
    };
    for (const auto& c : cases) {
        editManifest(package.id, [&](std::vector<SharePackageNode>& roots) { roots.front().name.assign(c.length, c.letter); });
        const auto answer = http("GET", page, {}, {}, "192.168.77.2", 60);
        EXPECT_EQ(answer.status, c.status) << c.name;
        if (c.body.empty()) EXPECT_GT(answer.body.size(), c.length) << c.name;
        else EXPECT_EQ(answer.body.size() < 1000 ? answer.body : "a page of " + std::to_string(answer.body.size()) + " bytes",
                       c.body) << c.name;
    }
}

// The summary writes its counts as the system's locale does (numeric category first), whatever the interface
// language: a German system groups 1.002 under an English interface, the C locale groups nothing.
TEST_F(ShareServerTest, TheSummaryGroupsItsCountsInTheSystemLocale) {
    for (int i = 0; i < 1002; ++i) put("many/f" + std::to_string(i) + ".txt", "x");
    auto package = create("Many", {"inbox/many"});
    struct Case {
        const char* lcAll;
        const char* lcNumeric;
        const char* lang;
        const char* appLanguage;
        std::string files;
    };
    const std::vector<Case> cases = {
        {"", "", "de_DE.UTF-8", "en-US", "1.002"},
        {"", "de_DE.UTF-8", "en_US.UTF-8", "en-US", "1.002"},
        {"de_CH.UTF-8", "de_DE.UTF-8", "en_US.UTF-8", "en-US", "1\u2019002"},
        {"", "", "en_US.UTF-8", "zh-Hans-CN", "1,002"},
        {"C", "de_DE.UTF-8", "de_DE.UTF-8", "en-US", "1002"},
        {"", "", "", "en-US", "1002"},
    };
    for (const auto& c : cases) {
        for (const auto& [name, value] : {std::pair{"LC_ALL", c.lcAll}, {"LC_NUMERIC", c.lcNumeric}, {"LANG", c.lang}}) {
            if (*value) environment.set(name, value);
            else environment.unset(name);
        }
        setLanguage(c.appLanguage);
        const std::string files = nlohmann::json::parse("\"" + c.files + "\"").get<std::string>();
        const std::string expected = "<p id=\"package-summary\">" + L10n::format("share.files", {files}) + " / " +
                                     L10n::format("share.oneFolder", {"1"}) + " / " + L10n::byteCountString(1002) + "</p>";
        const auto page = http("GET", "/share/" + package.publicToken);
        ASSERT_EQ(page.status, 200);
        EXPECT_NE(page.body.find(expected), std::string::npos) << c.lcAll << "|" << c.lcNumeric << "|" << c.lang << "|" << c.appLanguage
                                                               << " wants " << expected;
    }
}

TEST_F(ShareServerTest, ThumbnailsPreviewsAndPendingFiles) {
    const std::string logo = readFile(std::filesystem::path(std::getenv("TESSARIL_RESOURCES_DIR")) / "share/ShareBrandLogo.png");
    put("pic.png", logo);
    addItemAt("00000000-0000-4000-8000-000000000001", "inbox/pic.png");
    put("note.md", "# Title\n\n![p](pic.png)\n");
    auto package = create("Pictures", {"inbox/pic.png", "inbox/note.md"});
    const std::string base = "/share/" + package.publicToken;
    const std::string pic = nodeID(package, "inbox/pic.png"), note = nodeID(package, "inbox/note.md");
    const auto location = *store->shareThumbnailURL(package.id, package.manifestVersion, pic);
    writeFile(location, logo);

    auto thumbnail = http("GET", base + "/thumbnail/" + pic);
    EXPECT_EQ(thumbnail.status, 200);
    EXPECT_EQ(thumbnail.headers["cache-control"], "no-store");
    EXPECT_EQ(thumbnail.body, logo);
    EXPECT_FALSE(thumbnail.headers.count("content-security-policy"));
    writeFile(location, "\xFF\xD8\xFF not a png");
    auto notPNG = http("GET", base + "/thumbnail/" + pic);
    EXPECT_EQ(notPNG.status, 404);
    EXPECT_EQ(notPNG.body, "Thumbnail unavailable");
    EXPECT_EQ(http("GET", base + "/thumbnail/" + note).status, 404);  // no thumbnail location for a note without item
    auto icon = http("GET", base + "/folder-icon");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.headers["cache-control"], "private, max-age=86400");

    auto preview = http("GET", base + "/preview/" + pic, {"Range: bytes=0-9"});
    EXPECT_EQ(preview.status, 206);
    EXPECT_EQ(preview.headers["content-type"], "image/png");
    EXPECT_EQ(preview.headers["content-disposition"].rfind("inline;", 0), 0u);
    EXPECT_EQ(preview.body, logo.substr(0, 10));
    EXPECT_EQ(events("file_preview"), 1);
    auto markdown = http("GET", base + "/preview-markdown/" + note);
    EXPECT_EQ(markdown.status, 200);
    EXPECT_NE(markdown.body.find("](data:image/png;base64,"), std::string::npos);
    auto ranged = http("GET", base + "/preview-markdown/" + note, {"Range: bytes=0-1"});
    EXPECT_EQ(ranged.status, 416);
    EXPECT_FALSE(ranged.headers.count("content-range"));

    // A file edited after approval is pending: hidden from every route, counted out of the page.
    append("pic.png", "more");
    EXPECT_EQ(http("GET", base + "/preview/" + pic).status, 404);
    EXPECT_EQ(http("GET", base + "/thumbnail/" + pic).body, "Not found");
    auto page = http("GET", base);
    EXPECT_NE(page.body.find("class=\"pending-note\""), std::string::npos);
    EXPECT_NE(page.body.find("\"pending\":true"), std::string::npos);
}

// What a thumbnail file must be to be served: a regular PNG file of 1 byte to 5 MiB, read through no link.
// The preview route refuses a range it cannot serve with the size it has.
TEST_F(ShareServerTest, ThumbnailFilesAndPreviewRangesThatAreRefused) {
    const std::string signature("\x89PNG\r\n\x1a\n", 8);
    put("pic.png", signature + pattern(992, 4));
    put("empty.png", "");
    addItemAt("00000000-0000-4000-8000-000000000001", "inbox/pic.png");
    auto package = create("Thumbnails", {"inbox/pic.png", "inbox/empty.png"});
    const std::string base = "/share/" + package.publicToken;
    const std::string pic = nodeID(package, "inbox/pic.png"), empty = nodeID(package, "inbox/empty.png");
    const auto location = *store->shareThumbnailURL(package.id, package.manifestVersion, pic);
    const auto code = L10n::currentLanguageCode();
    const std::string unavailable = L10n::localizedString("缩略图暂不可用", code);
    const auto linked = location.parent_path() / "linked-target.png";
    writeFile(linked, signature + "linked");

    struct Thumbnail {
        const char* name;
        std::function<void()> place;
        int status;
        std::size_t size;
    };
    const std::vector<Thumbnail> thumbnails{
        {"exactly 5 MiB", [&] { writeFile(location, signature + std::string(5 * 1024 * 1024 - 8, 'p')); }, 200, 5 * 1024 * 1024},
        {"a byte over 5 MiB", [&] { writeFile(location, signature + std::string(5 * 1024 * 1024 - 7, 'p')); }, 404, 0},
        {"an empty file", [&] { writeFile(location, ""); }, 404, 0},
        {"a JPEG", [&] { writeFile(location, "\xFF\xD8\xFF\xE0 jpeg"); }, 404, 0},
        {"a symbolic link to a PNG", [&] { std::filesystem::create_symlink(linked, location); }, 404, 0},
        {"a folder", [&] { std::filesystem::create_directory(location); }, 404, 0},
        {"no file", [] {}, 404, 0},
        {"one byte that is not a PNG", [&] { writeFile(location, "p"); }, 404, 0},
    };
    for (const auto& row : thumbnails) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(location);
        row.place();
        const auto answer = http("GET", base + "/thumbnail/" + pic);
        EXPECT_EQ(answer.status, row.status);
        if (row.status == 200) EXPECT_EQ(answer.body.size(), row.size);
        else EXPECT_EQ(answer.body, unavailable);
    }

    struct Preview {
        std::string node;
        std::optional<std::string> range;
        int status;
        std::string contentRange;
        std::size_t length;
    };
    const std::vector<Preview> previews{
        {pic, "bytes=1000-", 416, "bytes */1000", 0},  {pic, "bytes=-0", 416, "bytes */1000", 0},
        {pic, "bytes=-", 416, "bytes */1000", 0},      {pic, "bytes=5-4", 416, "bytes */1000", 0},
        {pic, "bytes=a-5", 416, "bytes */1000", 0},    {pic, "bytes=0-5,7-9", 416, "bytes */1000", 0},
        {pic, "bytes=0-x", 416, "bytes */1000", 0},    {pic, "Bytes=0-1", 416, "bytes */1000", 0},
        {pic, "bytes=0-", 200, "", 1000},              {pic, "bytes=-5000", 200, "", 1000},
        {pic, "bytes=500-99999", 206, "bytes 500-999/1000", 500},
        {empty, "bytes=0-", 416, "bytes */0", 0},      {empty, "bytes=-1", 416, "bytes */0", 0},
        {empty, std::nullopt, 200, "", 0},
    };
    for (const auto& row : previews) {
        SCOPED_TRACE((row.node == pic ? "pic " : "empty ") + row.range.value_or("no range"));
        std::vector<std::string> headers;
        if (row.range) headers.push_back("Range: " + *row.range);
        auto answer = http("GET", base + "/preview/" + row.node, headers);
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.headers.count("content-range") ? answer.headers["content-range"] : "", row.contentRange);
        if (row.status == 416) EXPECT_EQ(answer.body, L10n::localizedString("请求范围无效", code));
        else EXPECT_EQ(answer.body.size(), row.length);
    }
}

TEST_F(ShareServerTest, ZipDownloadsTakeSlots) {
    put("big.bin", pattern(24 * 1024 * 1024, 9));
    put("small.txt", "small");
    auto large = create("Large", {"inbox/big.bin"});
    auto other = create("Other", {"inbox/small.txt"});
    RawExchange firstRaw;
    std::atomic<bool> headArrived{false};
    std::thread client = startGet("/share/" + large.publicToken + "/zip", "192.168.77.2", 30, firstRaw, headArrived);
    ASSERT_TRUE(awaitFlag(headArrived));
    auto same = http("GET", "/share/" + large.publicToken + "/zip", {}, {}, "192.168.77.3");
    EXPECT_EQ(same.status, 429);
    EXPECT_EQ(same.body, "Too many ZIP downloads right now. Try again later.");
    auto second = http("GET", "/share/" + other.publicToken + "/zip", {}, {}, "192.168.77.4");
    EXPECT_EQ(second.status, 200);
    EXPECT_TRUE(second.complete);
    client.join();
    const auto first = parseResponse(firstRaw.received);
    EXPECT_EQ(first.status, 200);
    EXPECT_TRUE(first.complete);
    // The slot is given back once the first stream has ended on the server's side too.
    int after = 0;
    for (int i = 0; i < 100; ++i) {
        after = http("GET", "/share/" + large.publicToken + "/zip", {}, {}, "192.168.77.5", 30).status;
        if (after != 429) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(after, 200);  // slot released
}

// Two ZIP downloads of two packages hold both slots: a third package's download is refused with 429. A ZIP
// whose head was sent ends at once when its package's transfers are closed, and at its next check when its
// package is stopped; neither ends with the last chunk or records a download, and both give their slots back.
TEST_F(ShareServerTest, TwoRunningZipsHoldBothSlotsAndACutZipEndsWithoutItsLastChunk) {
    put("a.bin", pattern(32 * 1024 * 1024, 3));
    put("b.bin", pattern(32 * 1024 * 1024, 4));
    put("c.txt", "third");
    auto closedPackage = create("Closed", {"inbox/a.bin"});
    auto stoppedPackage = create("Stopped", {"inbox/b.bin"});
    auto third = create("Third", {"inbox/c.txt"});
    RawExchange closedRaw, stoppedRaw;
    std::atomic<bool> closedHead{false}, stoppedHead{false};
    std::thread closedClient = startGet("/share/" + closedPackage.publicToken + "/zip", "192.168.77.2", 30, closedRaw, closedHead);
    std::thread stoppedClient = startGet("/share/" + stoppedPackage.publicToken + "/zip", "192.168.77.3", 30, stoppedRaw, stoppedHead);
    ASSERT_TRUE(awaitFlag(closedHead));
    ASSERT_TRUE(awaitFlag(stoppedHead));
    auto refused = http("GET", "/share/" + third.publicToken + "/zip", {}, {}, "192.168.77.4");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, "Too many ZIP downloads right now. Try again later.");

    server->closeTransfers(closedPackage.id);
    closedClient.join();
    store->stopSharePackage(stoppedPackage.id);
    stoppedClient.join();
    for (const auto* raw : {&closedRaw, &stoppedRaw}) {
        auto cut = parseResponse(raw->received);
        EXPECT_EQ(cut.status, 200);
        EXPECT_EQ(cut.headers["transfer-encoding"], "chunked");
        EXPECT_FALSE(cut.complete);
        EXPECT_LT(cut.body.size(), 32u * 1024 * 1024);
        EXPECT_EQ(raw->received.find("\r\n0\r\n\r\n"), std::string::npos);
    }
    int after = 0;
    for (int i = 0; i < 100; ++i) {
        after = http("GET", "/share/" + third.publicToken + "/zip", {}, {}, "192.168.77.5", 30).status;
        if (after != 429) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(after, 200);
    EXPECT_EQ(eventsOnceThere("zip_download", 1), 1);  // only the third, whole download
}

// How a streamed archive is cut into chunks: per entry its local header, one chunk per 1 MiB piece of data
// and its descriptor; then the whole central directory, the three end records together, and the last chunk.
TEST_F(ShareServerTest, AStreamedZipSendsOneChunkPerMebibytePiece) {
    put("exact.bin", pattern(1024 * 1024, 1));
    put("over.bin", pattern(1024 * 1024 + 1, 2));
    put("empty.txt", "");
    auto package = create("Chunks", {"inbox/exact.bin", "inbox/over.bin", "inbox/empty.txt"});
    const auto exchange = raw("GET /share/" + package.publicToken + "/zip HTTP/1.1\r\nHost: 192.168.77.1:49821\r\n\r\n",
                              "192.168.77.2", 30);
    const std::string& received = exchange.received;
    std::size_t at = received.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    at += 4;
    std::vector<std::string> chunks;
    while (at < received.size()) {
        const std::size_t lineEnd = received.find("\r\n", at);
        ASSERT_NE(lineEnd, std::string::npos);
        const std::string sizeText = received.substr(at, lineEnd - at);
        ASSERT_EQ(sizeText.find_first_not_of("0123456789abcdef"), std::string::npos) << sizeText;
        const std::size_t size = std::stoul(sizeText, nullptr, 16);
        ASSERT_LE(lineEnd + 2 + size + 2, received.size());
        chunks.push_back(received.substr(lineEnd + 2, size));
        ASSERT_EQ(received.compare(lineEnd + 2 + size, 2, "\r\n"), 0);
        at = lineEnd + 2 + size + 2;
        if (size == 0) break;
    }
    ASSERT_EQ(at, received.size());
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks.back().empty());
    chunks.pop_back();
    // Per entry: the name and the sizes of its data chunks.
    std::map<std::string, std::vector<std::size_t>> pieces;
    std::size_t i = 0;
    auto isRecord = [](const std::string& chunk, const char* signature) { return chunk.compare(0, 4, signature, 4) == 0; };
    while (i < chunks.size() && isRecord(chunks[i], "PK\x03\x04")) {
        const std::size_t nameLength = static_cast<unsigned char>(chunks[i][26]) | static_cast<unsigned char>(chunks[i][27]) << 8;
        ASSERT_EQ(chunks[i].size(), 30 + nameLength + 20);
        const std::string name = chunks[i].substr(30, nameLength);
        auto& sizes = pieces[name];
        for (++i; i < chunks.size() && !(chunks[i].size() == 24 && isRecord(chunks[i], "PK\x07\x08")); ++i) sizes.push_back(chunks[i].size());
        ASSERT_LT(i, chunks.size()) << name << " has no descriptor";
        ++i;
    }
    const std::map<std::string, std::vector<std::size_t>> expected{
        {"exact.bin", {1048576}}, {"over.bin", {1048576, 1}}, {"empty.txt", {}}};
    EXPECT_EQ(pieces, expected);
    // The central directory in one chunk, then the end records in one.
    ASSERT_EQ(chunks.size(), i + 2);
    EXPECT_TRUE(isRecord(chunks[i], "PK\x01\x02"));
    EXPECT_EQ(chunks[i].size(), 3 * (46 + 28) + std::string("exact.bin" "over.bin" "empty.txt").size());
    EXPECT_EQ(chunks[i + 1].size(), 56u + 20u + 22u);
    EXPECT_TRUE(isRecord(chunks[i + 1], "PK\x06\x06"));
}

TEST_F(ShareServerTest, ZipRefusesAnUnservableNameBeforeItsHeadAndLeavesPendingFilesOut) {
    put("fine.txt", "fine");
    put("a:b.txt", "a colon in the name");
    put("touched.txt", "same bytes, new time");
    auto plain = create("Plain", {"inbox/fine.txt"});
    auto colon = create("Colon", {"inbox/fine.txt", "inbox/a:b.txt"});
    auto withPending = create("Pending", {"inbox/fine.txt", "inbox/touched.txt"});
    touch("touched.txt");  // its identity no longer matches the approval: pending

    // A name the archive cannot carry refuses the whole download before any head; it is never altered.
    auto refused = http("GET", "/share/" + colon.publicToken + "/zip");
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, "The share is no longer valid or a file is unavailable");
    EXPECT_EQ(refused.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(refused.headers["transfer-encoding"], "");
    EXPECT_EQ(events("zip_download"), 0);

    // A pending file is left out of the archive; the rest streams.
    for (const auto* package : {&plain, &withPending}) {
        auto archive = http("GET", "/share/" + package->publicToken + "/zip");
        EXPECT_EQ(archive.status, 200) << package->name;
        EXPECT_EQ(archive.headers["transfer-encoding"], "chunked") << package->name;
        EXPECT_TRUE(archive.complete) << package->name;
        EXPECT_NE(archive.body.find("fine.txt"), std::string::npos) << package->name;
        EXPECT_EQ(archive.body.find("touched.txt"), std::string::npos) << package->name;
    }
    // Each finished archive leaves one row.
    EXPECT_EQ(eventsOnceThere("zip_download", 2), 2);
}

// A finished ZIP closes its connection before it writes its log row: while the database holds the row back
// the visitor's download still ends, and the row follows once the database is free.
TEST_F(ShareServerTest, AFinishedZipClosesItsConnectionBeforeItWritesItsRow) {
    put("fine.txt", "fine");
    auto package = create("Plain", {"inbox/fine.txt"});
    std::promise<void> holding, release;
    auto released = release.get_future();
    std::thread writer([&] {
        write([&](sqlite::Connection&) {
            holding.set_value();
            released.wait();
        });
    });
    holding.get_future().wait();
    // The visitor reads until the server closes; a server that waited for the database would leave the
    // reading to run out at its 30 s limit instead.
    const RawExchange archive =
        raw("GET /share/" + package.publicToken + "/zip HTTP/1.1\r\nHost: 192.168.77.1:49821\r\n\r\n", "192.168.77.2", 30);
    const auto rowsWhileHeld = events("zip_download");
    release.set_value();
    writer.join();
    const auto response = parseResponse(archive.received);
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.complete);
    EXPECT_LT(archive.seconds, 29);
    EXPECT_EQ(rowsWhileHeld, 0);
    EXPECT_EQ(eventsOnceThere("zip_download", 1), 1);
}

TEST_F(ShareServerTest, ZipStreamReadsBackInIndependentReaders) {
    const std::string b = pattern(2'500'000, 11);
    put("docs/a.txt", "alpha");
    put("docs/\xE4\xB8\xAD\xE6\x96\x87.txt", "zhong wen");
    std::filesystem::create_directories(inboxPath("docs/empty"));
    put("b.bin", b);
    put("img/p.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pix");
    put("n.md", "![p](img/p.png)\n");
    auto package = create("Zip", {"inbox/docs", "inbox/b.bin", "inbox/n.md"});
    auto response = http("GET", "/share/" + package.publicToken + "/zip", {}, {}, "192.168.77.2", 60);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.headers["content-disposition"], "attachment; filename=\"share-" + package.id + ".zip\"");
    ASSERT_TRUE(response.complete);
    const auto archive = sandbox.path() / "share.zip";
    std::ofstream(archive, std::ios::binary) << response.body;
    int status = 0;
    auto unzipOutput = commandOutput("unzip -t " + archive.string(), &status);
    EXPECT_EQ(status, 0) << unzipOutput;
    auto sevenOutput = commandOutput("7z t " + archive.string(), &status);
    EXPECT_EQ(status, 0) << sevenOutput;
    auto tarOutput = commandOutput("LC_ALL=C.UTF-8 bsdtar -tf " + archive.string(), &status);
    EXPECT_EQ(status, 0) << tarOutput;
    EXPECT_NE(tarOutput.find("docs/empty/"), std::string::npos);
    const std::string script =
        "import hashlib,sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist(): print(i.filename, hashlib.sha256(z.read(i)).hexdigest())\n";
    const auto scriptPath = sandbox.path() / "read.py";
    std::ofstream(scriptPath) << script;
    auto listing = commandOutput("/usr/bin/python3 " + scriptPath.string() + " " + archive.string(), &status);
    EXPECT_EQ(status, 0) << listing;
    EXPECT_NE(listing.find("b.bin " + hex(b)), std::string::npos) << listing;
    EXPECT_NE(listing.find("docs/a.txt " + hex("alpha")), std::string::npos) << listing;
    EXPECT_NE(listing.find("docs/\xE4\xB8\xAD\xE6\x96\x87.txt " + hex("zhong wen")), std::string::npos) << listing;
    EXPECT_NE(listing.find("n.md " + hex("![p](img/p.png)\n")), std::string::npos) << listing;
    for (int i = 0; i < 300 && events("zip_download") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(value<std::int64_t>("SELECT bytes_sent FROM share_access_events WHERE event_type = 'zip_download'"),
              static_cast<std::int64_t>(response.body.size()));
}

// Every image type a package packs for a note is served with the note: inlined with its MIME type (or as
// plain bytes when the type has none) in the download and the preview, re-pointed inside the ZIP.
TEST_F(ShareServerTest, EveryPackedImageTypeIsInlinedAndRepointedWithItsNote) {
    struct Case {
        std::string file, mime;
    };
    const std::vector<Case> cases{{"a.jxl", "image/jxl"},
                                  {"b.exr", "image/x-exr"},
                                  {"c.JFIF", "image/jpeg"},
                                  {"d.heics", "image/heic-sequence"},
                                  {"e.ppm", "image/x-portable-pixmap"},
                                  {"f.cr2", "image/x-canon-cr2"},
                                  {"g.3fr", "application/octet-stream"},
                                  {"h.png", "image/png"},
                                  {"i.avifs", "image/avif"},
                                  {"j.svgz", "image/svg+xml-compressed"},
                                  {"k.XPM", "image/x-xpixmap"},
                                  {"l.pcx", "image/vnd.zbrush.pcx"},
                                  {"m.xcf", "image/x-xcf"},
                                  {"n.djvu", "image/vnd.djvu"}};
    std::string text = "# Pictures\n";
    for (const auto& c : cases) {
        put("img/" + c.file, "bytes of " + c.file);
        text += "![" + c.file + "](../img/" + c.file + ")\n";
    }
    put("img/z.odt", "a document");
    text += "![z.odt](../img/z.odt)\n";
    put("notes/n.md", text);
    auto package = create("Types", {"inbox/notes/n.md"});
    EXPECT_TRUE(nodeID(package, "inbox/img/z.odt").empty());
    for (const auto& c : cases) ASSERT_FALSE(nodeID(package, "inbox/img/" + c.file).empty()) << c.file;
    const std::string note = nodeID(package, "inbox/notes/n.md");
    const std::string token = "/share/" + package.publicToken;
    const auto download = http("GET", token + "/file/" + note);
    const auto preview = http("GET", token + "/preview-markdown/" + note);
    ASSERT_EQ(download.status, 200);
    ASSERT_EQ(preview.status, 200);
    for (const auto& c : cases) {
        const std::string bytes = "bytes of " + c.file;
        const std::string inlined = "![" + c.file + "](data:" + c.mime + ";base64," +
                                    shareBase64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) + ")";
        EXPECT_NE(download.body.find(inlined), std::string::npos) << c.file << "\n" << download.body;
        EXPECT_NE(preview.body.find(inlined), std::string::npos) << c.file << "\n" << preview.body;
    }
    EXPECT_NE(download.body.find("![z.odt](../img/z.odt)"), std::string::npos) << download.body;

    auto zip = http("GET", token + "/zip", {}, {}, "192.168.77.3", 60);
    ASSERT_EQ(zip.status, 200);
    ASSERT_TRUE(zip.complete);
    const auto archive = sandbox.path() / "types.zip";
    std::ofstream(archive, std::ios::binary) << zip.body;
    int status = 0;
    const auto packed = commandOutput("unzip -p " + archive.string() + " n.md", &status);
    EXPECT_EQ(status, 0) << packed;
    for (const auto& c : cases) {
        EXPECT_NE(packed.find("![" + c.file + "](img/" + c.file + ")"), std::string::npos) << c.file << "\n" << packed;
        EXPECT_EQ(commandOutput("unzip -p " + archive.string() + " img/" + c.file), "bytes of " + c.file);
    }
    EXPECT_NE(packed.find("![z.odt](../img/z.odt)"), std::string::npos) << packed;
}

// A note whose images pass the size limits, or whose bytes are not UTF-8, is refused before any head, in the
// download and in the preview alike.
TEST_F(ShareServerTest, MarkdownRefusesImagesPastTheLimitsAndNotesThatAreNotUTF8) {
    struct Case {
        std::string name;
        std::vector<std::int64_t> images;
        std::string prefix;  // bytes before the note's text
        int status;
    };
    const std::vector<Case> cases{
        {"one image of 32 MiB", {33'554'432}, "", 200},
        {"one image a byte over 32 MiB", {33'554'433}, "", 413},
        {"images of 64 MiB in all", {22'369'621, 22'369'621, 22'369'622}, "", 200},
        {"images a byte over 64 MiB in all", {22'369'621, 22'369'622, 22'369'622}, "", 413},
        {"a note that is not UTF-8", {}, "\xC3\x28", 409},
        {"a note of 16 MiB", {}, std::string(16 * 1024 * 1024 - 11, 'a'), 200},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = "case" + std::to_string(++number);
        std::string text = c.prefix + "# Pictures\n";
        for (std::size_t i = 0; i < c.images.size(); ++i) {
            const std::string image = "img" + std::to_string(i) + ".png";
            put(folder + "/" + image, std::string(static_cast<std::size_t>(c.images[i]), 'p'));
            text += "![" + image + "](" + image + ")\n";
        }
        put(folder + "/n.md", text);
        std::vector<std::string> paths{"inbox/" + folder + "/n.md"};
        // A note that is not UTF-8 packs no images of its own: they are shared beside it.
        for (std::size_t i = 0; i < c.images.size(); ++i) paths.push_back("inbox/" + folder + "/img" + std::to_string(i) + ".png");
        auto package = create("Limits " + std::to_string(number), paths);
        // A note that is not UTF-8 records no images at its approval, which leaves it for review: record that
        // it has none, so that it is served.
        if (c.images.empty()) editManifest(package.id, [](std::vector<SharePackageNode>& roots) { roots[0].approvedImageChunks.emplace(); });
        const std::string note = nodeID(package, "inbox/" + folder + "/n.md");
        const std::string token = "/share/" + package.publicToken;
        auto download = http("GET", token + "/file/" + note, {}, {}, "192.168.77.2", 60);
        EXPECT_EQ(download.status, c.status);
        const auto preview = http("GET", token + "/preview-markdown/" + note, {}, {}, "192.168.77.3", 60);
        EXPECT_EQ(preview.status, c.status);
        if (c.status != 200) {
            EXPECT_EQ(download.headers["content-type"], "text/plain; charset=utf-8");
            EXPECT_EQ(download.body, L10n::localizedString("Markdown 下载失败", L10n::currentLanguageCode()));
        } else {
            EXPECT_EQ(std::count(download.body.begin(), download.body.end(), ','), static_cast<long>(c.images.size()));
        }
        store->deleteSharePackage(package.id);
        std::filesystem::remove_all(inboxPath(folder));
    }
}

// The entry names of a ZIP may come to 4 MiB together; one byte more refuses the download before its head,
// in the visitor's language. Sixty-five entries of the same small file carry names of 65,535 bytes (the
// longest an entry may have) and one of the rest.
TEST_F(ShareServerTest, ZipNamesUpToFourMebibytesAreStreamedAndOneByteMoreIsRefused) {
    put("n.txt", "n");
    auto package = create("Names", {"inbox/n.txt"});
    const std::string zip = "/share/" + package.publicToken + "/zip";
    struct Case {
        const char* language;
        std::size_t lastName;
        int status;
        std::string body;
    };
    const std::size_t longest = 65'535;
    const std::size_t exact = 4'194'304 - 64 * longest;  // 64
    const std::vector<Case> cases = {
        {"en-US", exact, 200, ""},
        {"en-US", exact + 1, 413, "The share\u2019s file names exceed the download limits"},
        {"zh-Hans-CN", exact + 1, 413, "分享包文件名总量超出下载限制"},
    };
    int address = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + std::to_string(c.lastName));
        setLanguage(c.language);
        editManifest(package.id, [&](std::vector<SharePackageNode>& roots) {
            const SharePackageNode file = roots.front();
            roots.assign(65, file);
            for (std::size_t i = 0; i < 64; ++i) roots[i].name = std::string(longest - 4, 'a' + i % 26) + ".txt";
            roots.back().name = std::string(c.lastName - 4, 'z') + ".txt";
        });
        auto response = http("GET", zip, {}, {}, "192.168.77." + std::to_string(address++), 60);
        EXPECT_EQ(response.status, c.status);
        if (c.status == 200) {
            EXPECT_TRUE(response.complete);
            EXPECT_NE(response.body.find(std::string(c.lastName - 4, 'z') + ".txt"), std::string::npos);
        } else {
            EXPECT_EQ(response.body, c.body);
            EXPECT_EQ(response.headers["transfer-encoding"], "");
        }
    }
    setLanguage("en-US");
}

// A note's Markdown download may come to 112 MiB once its images are inlined; one byte more is refused with
// 413 before any head. The note names one 3 MiB picture 27 times, so a small file grows past the limit.
TEST_F(ShareServerTest, ARenderedNoteOfExactlyOneHundredTwelveMebibytesIsSentAndOneByteMoreIsNot) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + pattern(3 * 1024 * 1024 - 8, 31);
    const std::string url = "data:image/png;base64," + shareBase64(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
    const std::string reference = "![p](p.png)\n";
    const std::size_t renderedLine = reference.size() - std::string("p.png").size() + url.size();
    const std::size_t limit = 117'440'512;
    struct Case {
        const char* folder;
        std::size_t rendered;
        int status;
    };
    const std::vector<Case> cases = {{"exact", limit, 200}, {"over", limit + 1, 413}};
    int address = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::size_t padding = c.rendered - 27 * renderedLine;
        std::string text;
        for (int i = 0; i < 27; ++i) text += reference;
        text += std::string(padding - 1, 'x') + "\n";
        put(std::string(c.folder) + "/p.png", png);
        put(std::string(c.folder) + "/note.md", text);
        auto package = create(c.folder, {"inbox/" + std::string(c.folder) + "/note.md", "inbox/" + std::string(c.folder) + "/p.png"});
        const std::string path = "/share/" + package.publicToken + "/file/" + nodeID(package, "inbox/" + std::string(c.folder) + "/note.md");
        if (c.status == 200) {
            auto head = headOnly(path, "192.168.77." + std::to_string(address++));
            EXPECT_EQ(head.status, 200);
            EXPECT_EQ(head.headers["content-length"], std::to_string(limit));
            EXPECT_EQ(head.headers["content-type"], "text/markdown; charset=utf-8");
        } else {
            const auto refused = http("GET", path, {}, {}, "192.168.77." + std::to_string(address++), 60);
            EXPECT_EQ(refused.status, 413);
            EXPECT_EQ(refused.body, L10n::localizedString("Markdown 下载失败", L10n::currentLanguageCode()));
        }
    }
}

// The ZIP takes 10,000 entries; one more is refused before its head.
TEST_F(ShareServerTest, ZipTakesTenThousandEntriesAndRefusesOneMore) {
    std::vector<std::string> paths;
    for (int i = 0; i < 10'000; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        put("many/" + name, std::to_string(i));
        paths.push_back("inbox/many/" + name);
    }
    auto package = create("Many", paths);
    ASSERT_EQ(package.roots.size(), 10'000u);
    // The first entry's name is one the archive refuses, so a download that passes the count limit ends at
    // its first entry with a 404 instead of streaming ten thousand.
    editManifest(package.id, [](std::vector<SharePackageNode>& roots) { roots.front().name = "f:0.txt"; });
    const std::string zip = "/share/" + package.publicToken + "/zip";
    const std::string refusedName = L10n::localizedString("分享包已失效或源文件不可用", L10n::currentLanguageCode());
    auto full = http("GET", zip, {}, {}, "192.168.77.2");
    EXPECT_EQ(full.status, 404);
    EXPECT_EQ(full.body, refusedName);

    // One more root, with the same name as another (names are not made unique).
    editManifest(package.id, [](std::vector<SharePackageNode>& roots) { roots.push_back(roots.front()); });
    auto tooMany = http("GET", zip, {}, {}, "192.168.77.5");
    EXPECT_EQ(tooMany.status, 413);
    EXPECT_EQ(tooMany.body, L10n::localizedString("分享包超出下载限制", L10n::currentLanguageCode()));
}

// The ZIP preflight has 30 s from the start of the download: time that reaches the deadline before an
// entry is prepared refuses the download with 429 and frees its slot; just short of it, the archive is sent.
TEST_F(ShareServerTest, AZipWhosePreflightReachesThirtySecondsIsRefusedAsTooSlow) {
    put("slow/a.txt", "a");
    put("slow/b.txt", "b");
    put("slow/c.txt", "c");
    auto package = create("Slow", {"inbox/slow"});
    const std::string zip = "/share/" + package.publicToken + "/zip";
    const std::string tooSlow = L10n::localizedString("分享包预检超时，请稍后重试", L10n::currentLanguageCode());
    struct Case {
        int readingsBeforeTheJump;  // the start of the route is reading 1; each entry reads once more
        std::chrono::nanoseconds jump;
        int status;
    };
    using std::chrono::nanoseconds, std::chrono::seconds;
    const std::vector<Case> cases = {
        {1, seconds(30), 429},                  // at the first of the three files
        {2, seconds(31), 429},                  // at the second
        {3, seconds(30), 429},                  // at the last
        {1, seconds(30) - nanoseconds(1), 200}, // a nanosecond short of the deadline
        {100, seconds(30), 200},                // the deadline comes only after the preflight
    };
    int address = 2;
    for (const auto& [before, jump, status] : cases) {
        {
            std::lock_guard lock(zipClockLock);
            auto readings = std::make_shared<int>(0);
            const auto start = std::chrono::steady_clock::now();
            zipClock = [readings, start, before = before, jump = jump] {
                return ++*readings <= before ? start : start + jump;
            };
        }
        const auto response = http("GET", zip, {}, {}, "192.168.77." + std::to_string(address));
        address = address == 7 ? 2 : address + 1;
        EXPECT_EQ(response.status, status) << before;
        if (status == 429) {
            EXPECT_EQ(response.body, tooSlow) << before;
        } else {
            EXPECT_TRUE(response.complete) << before;
            EXPECT_NE(response.body.find("slow/c.txt"), std::string::npos) << before;
        }
    }
    // Every refusal released its slot: the real clock lets the next download through.
    {
        std::lock_guard lock(zipClockLock);
        zipClock = {};
    }
    const auto last = http("GET", zip, {}, {}, "192.168.77.6");
    EXPECT_EQ(last.status, 200);
    EXPECT_TRUE(last.complete);
}

// A shared file that changes or goes after the archive's head was sent ends the download in the middle of
// its body: a file stops at the piece that no longer matches (what was already read stays sent, nothing read
// after the change leaves), a note whose file changed while its text was sent loses its descriptor, and a
// file that went is never begun. The body has no last chunk and no download is recorded. The change is made
// from the ZIP route's own clock readings: the start, one per entry of the preflight, then one per data piece.
TEST_F(ShareServerTest, AFileThatChangesAfterTheZipHeadEndsTheArchiveUnfinished) {
    const std::string big = pattern(4 * shareChunkSize, 21);  // four pieces
    const std::string note = std::string(200'000, 'n') + "\n";     // four 64 KiB pieces of text
    const auto bigPiece = [&](int index) { return big.substr(static_cast<std::size_t>(index) * shareChunkSize, shareChunkSize); };
    // Readings 1–4 are the route's start and the three entries; the big file's pieces come at 5–8, the note's
    // at 9–12 and the last file's at 13.
    struct Case {
        const char* what;
        int reading;  // the change runs at this reading (0: never)
        std::function<void(const std::string& folder)> change;
        int bigPiecesSent;
        bool noteWhole;  // the note's text arrived whole (its entry may still lack its descriptor)
    };
    const auto rewriteKeepingTime = [this](const std::string& relative, std::int64_t offset) {
        const auto path = inboxPath(relative);
        struct stat before {};
        ::stat(path.c_str(), &before);
        const int fd = ::open(path.c_str(), O_WRONLY);
        const std::string other(10, 'Z');
        EXPECT_EQ(::pwrite(fd, other.data(), other.size(), offset), static_cast<ssize_t>(other.size()));
        const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        ::futimens(fd, times);
        ::close(fd);
    };
    const std::vector<Case> cases = {
        {"the big file rewritten ahead of its second piece, its time put back", 6,
         [&](const std::string& folder) { rewriteKeepingTime(folder + "/a-big.bin", 2 * shareChunkSize); }, 1, false},
        {"the big file grown before its third piece", 7, [&](const std::string& folder) { append(folder + "/a-big.bin", "more"); }, 2,
         false},
        {"the big file replaced under its name before its first piece", 5,
         [&](const std::string& folder) {
             put(folder + "/new.bin", big);
             std::filesystem::rename(inboxPath(folder + "/new.bin"), inboxPath(folder + "/a-big.bin"));
         },
         0, false},
        {"the note changed while its text is sent", 10, [&](const std::string& folder) { append(folder + "/b-note.md", "later"); }, 4,
         true},
        {"the last file removed before its turn", 11,
         [&](const std::string& folder) { std::filesystem::remove(inboxPath(folder + "/c-last.txt")); }, 4, true},
    };
    int address = 2;
    for (std::size_t i = 0; i < cases.size() + 1; ++i) {
        const bool untouched = i == cases.size();
        const Case c = untouched ? Case{"untouched", 0, {}, 4, true} : cases[i];
        SCOPED_TRACE(c.what);
        const std::string folder = "changing" + std::to_string(i);
        put(folder + "/a-big.bin", big);
        put(folder + "/b-note.md", note);
        put(folder + "/c-last.txt", "last");
        const auto package =
            create("Changing " + std::to_string(i), {"inbox/" + folder + "/a-big.bin", "inbox/" + folder + "/b-note.md",
                                                     "inbox/" + folder + "/c-last.txt"});
        // A change that keeps the modification time is told by the status-change time alone: let the file
        // system's clock move past the approval first.
        const auto probe = sandbox.path() / "probe";
        struct stat approved {}, now {};
        ::stat(inboxPath(folder + "/a-big.bin").c_str(), &approved);
        do {
            writeFile(probe, "x");
            ::stat(probe.c_str(), &now);
        } while ((now.st_ctim.tv_sec - approved.st_ctim.tv_sec) * 1'000'000'000L + (now.st_ctim.tv_nsec - approved.st_ctim.tv_nsec) <
                 2'000'000L);
        {
            std::lock_guard lock(zipClockLock);
            auto readings = std::make_shared<int>(0);
            zipClock = [readings, c, folder] {
                if (++*readings == c.reading) c.change(folder);
                return std::chrono::steady_clock::now();
            };
        }
        auto response = http("GET", "/share/" + package.publicToken + "/zip", {}, {}, "192.168.77." + std::to_string(address), 60);
        address = address == 7 ? 2 : address + 1;
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.headers["transfer-encoding"], "chunked");
        EXPECT_EQ(response.complete, untouched);
        for (int piece = 0; piece < 4; ++piece)
            EXPECT_EQ(response.body.find(bigPiece(piece)) != std::string::npos, piece < c.bigPiecesSent) << "piece " << piece;
        EXPECT_EQ(response.body.find(note) != std::string::npos, c.noteWhole);
        // The last file's local header is written only once its entry is reached with its source open.
        EXPECT_EQ(response.body.find("c-last.txt") != std::string::npos, untouched);
    }
    {
        std::lock_guard lock(zipClockLock);
        zipClock = {};
    }
    EXPECT_EQ(eventsOnceThere("zip_download", 1), 1);  // only the untouched archive
}

// A browser on the network asks for a note holding a megabyte-long line (a pasted screenshot): the
// Markdown download inlines its picture and the ZIP carries it, and the app keeps serving.
TEST_F(ShareServerTest, ANoteWithAMegabyteLineIsDownloadedAsMarkdownAndInTheZip) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    put("img/p.png", png);
    const std::string text = "# Long\n![shot](data:image/png;base64," + std::string(1'000'000, 'A') + ")\n<img src=\"" +
                             std::string(1'000'000, 'B') + "\">\n![p](img/p.png)\n";
    put("long.md", text);
    auto package = create("Long", {"inbox/long.md"});
    const std::string base = "/share/" + package.publicToken + "/file/";
    auto note = http("GET", base + nodeID(package, "inbox/long.md"), {}, {}, "192.168.77.2", 60);
    EXPECT_EQ(note.status, 200);
    EXPECT_NE(note.body.find("![p](data:image/png;base64," +
                             shareBase64(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()) + ")"),
              std::string::npos);
    EXPECT_NE(note.body.find(std::string(1'000'000, 'A')), std::string::npos);
    auto zip = http("GET", "/share/" + package.publicToken + "/zip", {}, {}, "192.168.77.3", 60);
    ASSERT_EQ(zip.status, 200);
    ASSERT_TRUE(zip.complete);
    const auto archive = sandbox.path() / "long.zip";
    std::ofstream(archive, std::ios::binary) << zip.body;
    int status = 0;
    auto listing = commandOutput("unzip -l " + archive.string(), &status);
    EXPECT_EQ(status, 0) << listing;
    EXPECT_NE(listing.find("long.md"), std::string::npos) << listing;
    EXPECT_NE(listing.find("img/p.png"), std::string::npos) << listing;
    EXPECT_EQ(http("GET", base + nodeID(package, "inbox/long.md"), {}, {}, "192.168.77.4", 60).status, 200);
}

}  // namespace
}  // namespace tessaril::test
