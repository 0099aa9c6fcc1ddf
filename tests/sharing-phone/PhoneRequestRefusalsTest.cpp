// Request intake of the phone upload server at its edges, over the real lab network: request lines, heads
// that are not UTF-8, exact host and origin values, header names, token look-up by the first item only,
// percent-escaped paths, methods without a route, the logo without a token, and the QR code's expiry.

#include "tests/sharing-phone/PhoneServerFixture.hpp"

using namespace tessaril;
using tessaril::test::HttpReply;
using tessaril::test::NetworkLab;
using tessaril::test::PhoneServerTest;

TEST_F(PhoneServerTest, RequestIntakeRefusesEachMalformedOrForeignHeadWithItsText) {
    startServer();
    const std::string host = "Host: " + authority();
    const std::string port_ = std::to_string(port);
    auto line = [&](const std::string& requestLine, const std::vector<std::string>& headers) {
        std::string text = requestLine + "\r\n";
        for (const auto& header : headers) text += header + "\r\n";
        return text + "\r\n";
    };
    const std::string manifest = manifestOf({{"a.txt", 1}});
    auto batchWithOrigin = [&](const std::string& origin) {
        return line("POST /batch?token=" + token + " HTTP/1.1",
                    {host, "Origin: " + origin, "Content-Type: application/json",
                     "Content-Length: " + std::to_string(manifest.size())}) +
               manifest;
    };
    struct Row {
        const char* what;
        std::string request;
        const char* statusLine;
        std::string body;
    };
    const std::vector<Row> rows{
        {"a target without its leading slash", line("GET send?token=" + token + " HTTP/1.1", {host}), "HTTP/1.1 400 Bad Request",
         "无效的请求。"},
        {"a head that is not UTF-8", line("GET /send?token=" + token + " HTTP/1.1", {host, "X-Name: \xFF\xFE"}),
         "HTTP/1.1 400 Bad Request", "无效的请求。"},
        {"a host without the port", line("GET /send?token=" + token + " HTTP/1.1", {"Host: " + std::string(NetworkLab::serverAddress)}),
         "HTTP/1.1 400 Bad Request", "无效的请求地址。"},
        {"a host with a leading zero", line("GET /send?token=" + token + " HTTP/1.1", {"Host: 010.77.0.1:" + port_}),
         "HTTP/1.1 400 Bad Request", "无效的请求地址。"},
        {"no host", line("GET /send?token=" + token + " HTTP/1.1", {}), "HTTP/1.1 400 Bad Request", "无效的请求地址。"},
        {"a header name with an underscore", line("GET /send?token=" + token + " HTTP/1.1", {host, "X_Name: a"}),
         "HTTP/1.1 400 Bad Request", "重复或无效的请求头。"},
        {"the host twice in two cases", line("GET /send?token=" + token + " HTTP/1.1", {host, "HOST: " + authority()}),
         "HTTP/1.1 400 Bad Request", "重复或无效的请求头。"},
        {"a header line without a colon", line("GET /send?token=" + token + " HTTP/1.1", {host, "Accept"}),
         "HTTP/1.1 400 Bad Request", "无效的请求头。"},
        {"an origin without the port", batchWithOrigin("http://" + std::string(NetworkLab::serverAddress)),
         "HTTP/1.1 403 Forbidden", "请求来源不正确。"},
        {"an origin of https", batchWithOrigin("https://" + authority()), "HTTP/1.1 403 Forbidden", "请求来源不正确。"},
        {"a wrong token first, the right one second", head("GET", "/send?token=wrong&token=" + token), "HTTP/1.1 403 Forbidden",
         "二维码已过期，请重新扫码。"},
        {"a batch with a wrong token", head("POST", "/batch?token=wrong", {"Content-Type: application/json", "Content-Length: 0"}),
         "HTTP/1.1 403 Forbidden", "二维码已过期，请重新扫码。"},
        {"the logo without a token", head("GET", "/brand-logo"), "HTTP/1.1 404 Not Found", "图标不可用。"},
        {"another method", head("PUT", "/send?token=" + token), "HTTP/1.1 404 Not Found", ""},
        {"a POST on the page path", head("POST", "/send?token=" + token, {"Content-Length: 0"}), "HTTP/1.1 404 Not Found", ""},
        {"a GET on the commit path", head("GET", "/commit"), "HTTP/1.1 404 Not Found", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const HttpReply reply = exchange(row.request);
        EXPECT_EQ(reply.statusLine, row.statusLine);
        EXPECT_EQ(reply.body, row.body);
    }
    // A page path with a percent-escaped letter is the page; the first of two tokens decides.
    EXPECT_EQ(exchange(head("GET", "/s%65nd?token=" + token)).status, 200);
    EXPECT_EQ(exchange(head("GET", "/send?token=" + token + "&token=wrong")).status, 200);
    // None of the refusals made a batch.
    EXPECT_TRUE(transfers().empty());
}

// A batch in the middle of a file keeps the service listening past the expiry, so the page can be asked for.
TEST_F(PhoneServerTest, ThePageOneMillisecondAfterExpiryIsRefused) {
    platform::FakeClock& clock = useFakeClock();
    startServer(&clock);
    clock.advance(std::chrono::seconds(590));
    const auto granted = grant(manifestOf({{"long.bin", 10}}));
    ASSERT_EQ(granted.reply.status, 200) << granted.reply.body;
    tessaril::test::PhoneSocket socket(lab->phoneNamespace, NetworkLab::phoneAddress, port);
    socket.send(head("POST", "/upload?index=0",
                     {"X-Batch-Credential: " + granted.credential, "X-File-Name: long.bin", "Content-Length: 10"}) +
                "abc");
    ASSERT_TRUE(waitFor([&] { return transfer(granted.credential)->receivedBytes == 3; }));
    clock.advance(std::chrono::milliseconds(9'999));
    // The page counts down from the token's remaining milliseconds: one is left.
    const HttpReply page = exchange(head("GET", "/send?token=" + token));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("var expiryDeadline = Date.now() + 1;"), std::string::npos);
    clock.advance(std::chrono::milliseconds(2));  // one millisecond past the expiry
    const HttpReply late = exchange(head("GET", "/send?token=" + token));
    ASSERT_TRUE(late.connected);
    EXPECT_EQ(late.statusLine, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(late.body, "二维码已过期，请重新扫码。");
    // The running upload still finishes.
    socket.send("defghij");
    EXPECT_EQ(socket.readReply().body, R"({"status":"received"})");
}
