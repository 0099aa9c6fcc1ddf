// The share server's pure pieces: the request reader, the response writer, ranges, cookies, tokens,
// origin and form checks, media types, ZIP records, address tests and the pickers' orders.

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

#include "platform/SettingsStore.hpp"
#include "sharing/share/LocalNetworkAddress.hpp"
#include "sharing/share/ShareHTTPMessages.hpp"
#include "sharing/share/ShareOrderings.hpp"
#include "sharing/share/SharePackageHTTPServer.hpp"
#include "sharing/share/ShareZIPFormat.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::sharing {
// These two declarations have to stay in the named namespace. Inside the anonymous namespace below
// they would name functions private to this translation unit, and the link would fail.
const std::string& accessCodePageTemplate();
const std::string& sharePageTemplate();
namespace {

using Kind = ShareIntakeOutcome::Kind;
// Carries its own line end, so a request is built by plain concatenation. Address and port must
// equal the ones parse() passes, or otherwise valid requests fail on their Host line.
const std::string host = "Host: 192.168.77.1:49821\r\n";

ShareIntakeOutcome parse(const std::string& bytes) { return parseShareRequest(bytes, "192.168.77.1", 49821); }

// Starts from one accepted request and then varies it. Header names come back in lower case, and
// the spaces and tab around the cookie value are cut off, while the Host value keeps its port.
TEST(ShareRequestReader, AcceptsStrictRequestsAndRefusesTheRest) {
    auto get = parse("GET /share/x HTTP/1.1\r\n" + host + "Cookie:  a=b \t\r\n\r\n");
    ASSERT_EQ(get.kind, Kind::complete);
    EXPECT_EQ(get.request.path, "/share/x");
    EXPECT_EQ(get.request.headers.at("cookie"), "a=b");
    EXPECT_EQ(get.request.host, "192.168.77.1:49821");

    // Each entry spoils a single detail of a request that would otherwise pass, so a failure
    // points at one rule. Some depend on the method: a GET may not announce a body, a POST must
    // give a length, and 1025 is refused at once although no body byte has arrived. A body longer
    // than announced is refused too, not cut to length.
    const std::vector<std::string> bad{
        "GET /share/x HTTP/1.0\r\n" + host + "\r\n",
        "get /share/x HTTP/1.1\r\n" + host + "\r\n",
        "PUT /share/x HTTP/1.1\r\n" + host + "\r\n",
        "GET //x HTTP/1.1\r\n" + host + "\r\n",
        "GET share/x HTTP/1.1\r\n" + host + "\r\n",
        "GET /share/x?a=1 HTTP/1.1\r\n" + host + "\r\n",
        "GET /share/x#f HTTP/1.1\r\n" + host + "\r\n",
        "GET /share/%zz HTTP/1.1\r\n" + host + "\r\n",
        "GET /share/x HTTP/1.1 extra\r\n" + host + "\r\n",
        "GET /share/x HTTP/1.1\r\n" + host + "NoColon\r\n\r\n",
        "GET /share/x HTTP/1.1\r\n" + host + ":leading\r\n\r\n",
        "GET /share/x HTTP/1.1\r\n" + host + "Bad_Name: 1\r\n\r\n",
        "GET /share/x HTTP/1.1\r\n" + host + "N\xC3\xA4me: 1\r\n\r\n",
        "GET /share/x HTTP/1.1\r\n" + host + "Accept: a\r\naccept: b\r\n\r\n",
        "GET /share/x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
        "GET /share/x HTTP/1.1\r\nHost: 192.168.77.1\r\n\r\n",
        "GET /share/x HTTP/1.1\r\nHost: 192.168.77.1:80\r\n\r\n",
        "GET /share/x HTTP/1.1\r\nHost: example:49821\r\n\r\n",
        "GET /share/x HTTP/1.1\r\n\r\n",
        "GET /share/x HTTP/1.1\r\n" + host + "Content-Length: +1\r\n\r\n",
        "GET /share/x HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\nx",
        "POST /share/x HTTP/1.1\r\n" + host + "Content-Length: 1025\r\n\r\n",
        "POST /share/x HTTP/1.1\r\n" + host + "\r\n",
        "POST /share/x HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nabc",
        "GET /share/\xFF HTTP/1.1\r\n" + host + "\r\n",
    };
    // All refusals share one status and one message, so a client can't tell from the answer which
    // rule it broke.
    for (const auto& request : bad) {
        auto outcome = parse(request);
        EXPECT_EQ(outcome.kind, Kind::refused) << request;
        EXPECT_EQ(outcome.status, 400) << request;
        EXPECT_EQ(outcome.message, "请求无效");
    }
    // With an empty bound address no Host value can match, so even a well-formed request gets 400.
    EXPECT_EQ(parseShareRequest("GET /share/x HTTP/1.1\r\n" + host + "\r\n", "", 49821).status, 400);  // nothing bound yet

    // A declared length is a number: any count of leading zeros reads as its value, an overflow is refused.
    const std::string zeros(40, '0');
    // Forty zeros still mean a length of 0, which a GET may declare. The value decides, not the
    // presence of the header.
    EXPECT_EQ(parse("GET /share/x HTTP/1.1\r\n" + host + "Content-Length: " + zeros + "\r\n\r\n").kind, Kind::complete);
    // A 41-digit length that reads as 3, matching the three bytes of "abc".
    auto padded = parse("POST /share/x/unlock HTTP/1.1\r\n" + host + "Content-Length: " + zeros + "3\r\n\r\nabc");
    ASSERT_EQ(padded.kind, Kind::complete);
    EXPECT_EQ(padded.request.body, "abc");
    // The first two exceed a signed 64-bit integer, the second by exactly one; the third converts
    // to 1025 and fails on size alone. The vector type is spelled out because the list mixes
    // literals with a std::string, from which no common element type can be deduced.
    for (const std::string& length : std::vector<std::string>{"99999999999999999999", "9223372036854775808", zeros + "1025"})
        EXPECT_EQ(parse("POST /share/x HTTP/1.1\r\n" + host + "Content-Length: " + length + "\r\n\r\n").status, 400) << length;
}

TEST(ShareRequestReader, SizesAndPieces) {
    // No line end has been seen yet, and 16,384 bytes may still be a head that fits, so the reader
    // waits. One byte more can no longer fit and gives 431 without waiting for the end.
    EXPECT_EQ(parse(std::string(16'384, 'a')).kind, Kind::needMore);
    auto big = parse(std::string(16'385, 'a'));
    EXPECT_EQ(big.status, 431);
    EXPECT_EQ(big.message, "请求头过大");
    // The filler is measured after the prefix is in place, so request line and headers come to
    // exactly 16,384 bytes. The four bytes of the closing blank line are not counted against the
    // limit: the accepted request is 16,388 bytes long.
    std::string padded = "GET /share/x HTTP/1.1\r\n" + host + "X-Pad: ";
    padded += std::string(16'384 - padded.size(), 'p');
    EXPECT_EQ(parse(padded + "\r\n\r\n").kind, Kind::complete);  // ends at exactly 16,384
    // An oversized head whose blank line has arrived is a malformed request, 400. The same excess
    // in an unfinished head gives 431, as the cases below show.
    EXPECT_EQ(parse(padded + "p\r\n\r\n").status, 400);
    // A head that fits, caught before its blank line has fully arrived, is waited for, not refused.
    for (const char* part : {"\r", "\r\n", "\r\n\r"}) EXPECT_EQ(parse(padded + part).kind, Kind::needMore) << part;
    // A trailing carriage return excuses only itself: the head before it already has 16,385 bytes.
    EXPECT_EQ(parse(padded + "p\r").status, 431);
    // The byte after the line end starts another header line instead of the blank line, so the
    // head is certain to pass the limit.
    EXPECT_EQ(parse(padded + "\r\np").status, 431);
    // Ten bytes are announced. "pin=ab" brings six, so the reader asks for more; "pin=abcdef"
    // brings all ten and completes the request.
    const std::string post = "POST /share/x/unlock HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n";
    EXPECT_EQ(parse(post + "pin=ab").kind, Kind::needMore);
    auto done = parse(post + "pin=abcdef");
    ASSERT_EQ(done.kind, Kind::complete);
    EXPECT_EQ(done.request.body, "pin=abcdef");
}

TEST(ShareResponses, HeadersAndLocalisedBodies) {
    // The directory is declared first and so destroyed last, after the environment that points
    // into it. The sandbox must also be in place before the settings store is first used here, so
    // that the language is written there.
    test::TempDir sandbox;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(sandbox.path());
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    // The Chinese text acts as the key for the translation. Content-Length has to count the bytes
    // really sent: 45 for the English sentence, where the key itself would take 36 in UTF-8.
    const auto bytes = shareResponseBytes(404, "此分享链接不可用或已过期", "text/plain; charset=utf-8", "", std::nullopt, "no-referrer");
    const std::string body = "This share link is unavailable or has expired";
    EXPECT_EQ(bytes.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
    EXPECT_NE(bytes.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    // Without a nonce the policy forbids styles and scripts altogether; with one, as in the second
    // response, it admits just the elements that carry it.
    EXPECT_NE(bytes.find("style-src 'none'; script-src 'none';"), std::string::npos);
    EXPECT_EQ(bytes.substr(bytes.size() - body.size()), body);
    EXPECT_EQ(bytes.find("Date:"), std::string::npos);
    // Extra headers go in verbatim between Connection and the blank line, so the caller must end
    // each with its own line break. Without it the header block would not close properly.
    const auto page = shareResponseBytes(303, "", "text/plain; charset=utf-8", "Location: /x\r\n", std::string("ABC"), "same-origin");
    EXPECT_NE(page.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_NE(page.find("Connection: close\r\nLocation: /x\r\n\r\n"), std::string::npos);
    EXPECT_NE(page.find("style-src 'nonce-ABC'; script-src 'nonce-ABC';"), std::string::npos);
    // A status without a known reason phrase falls back to "Error" and keeps its number.
    EXPECT_EQ(shareResponseBytes(299, "x", "text/html", "", std::nullopt, "no-referrer").substr(0, 20), "HTTP/1.1 299 Error\r\n");
}

TEST(SharePages, TemplatesCarryTheirPlaceholders) {
    const auto& access = accessCodePageTemplate();
    // Pins the exact byte length, so any edit to this page, even to its white space, needs a new
    // number here.
    EXPECT_EQ(access.size(), 835u);
    EXPECT_EQ(access.find("<script"), std::string::npos);
    const auto& page = sharePageTemplate();
    // Counts occurrences by searching again one byte after each hit. Closing tags are not counted
    // below, since "</script" does not contain "<script".
    auto count = [&](const std::string& placeholder) {
        std::size_t n = 0;
        for (auto at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("__SHARE_LANG__"), 1u);
    // Placeholders that occur more than once must be filled at every place; replacing only the
    // first hit would leave the raw marker in the page.
    EXPECT_EQ(count("__TITLE__"), 2u);
    EXPECT_EQ(count("__SHARE_TOKEN__"), 3u);
    EXPECT_EQ(count("__NONCE__"), 2u);
    for (const char* once : {"__PENDING_NOTE__", "__SUMMARY__", "__SHARE_I18N__", "__MANIFEST__"}) EXPECT_EQ(count(once), 1u) << once;
    EXPECT_EQ(count("<script"), 1u);
    EXPECT_EQ(count("<style"), 1u);
}

TEST(ShareRanges, TableOfHeaders) {
    // Start and end are both inclusive offsets. Rows marked unsatisfiable hold zeros there only as
    // filler, which is why the loop skips them.
    struct Row {
        std::optional<std::string> header;
        std::int64_t size;
        bool unsatisfiable;
        std::int64_t start, end;
    };
    // For 1000 bytes, "-1" is a suffix length and selects 999 to 999, "-5000" is cut to the whole
    // file, and an end of 99999 is cut to 999. A plus sign before a number is tolerated, a second
    // minus is not. An empty file without a header yields 0 to 0, the same pair as a one-byte
    // range, so callers must look at the size as well.
    const std::vector<Row> rows{
        {std::nullopt, 1000, false, 0, 999}, {"bytes=0-", 1000, false, 0, 999},   {"bytes=0-0", 1000, false, 0, 0},
        {"bytes=-1", 1000, false, 999, 999}, {"bytes=-5000", 1000, false, 0, 999}, {"bytes=500-99999", 1000, false, 500, 999},
        {"bytes=+5-+9", 1000, false, 5, 9},  {"bytes=100-199", 1000, false, 100, 199},
        {"bytes=1000-", 1000, true, 0, 0},   {"bytes=-0", 1000, true, 0, 0},      {"bytes=-", 1000, true, 0, 0},
        {"bytes=5-4", 1000, true, 0, 0},     {"bytes=a-5", 1000, true, 0, 0},     {"bytes=0-5,7-9", 1000, true, 0, 0},
        {"bytes=0-x", 1000, true, 0, 0},     {"Bytes=0-1", 1000, true, 0, 0},     {" bytes=0-1", 1000, true, 0, 0},
        {"bytes=5--9", 1000, true, 0, 0},    {"bytes=0-1", 0, true, 0, 0},        {std::nullopt, 0, false, 0, 0},
    };
    for (const auto& row : rows) {
        auto selection = parseByteRange(row.header, row.size);
        EXPECT_EQ(selection.unsatisfiable, row.unsatisfiable) << row.header.value_or("none");
        if (!row.unsatisfiable) {
            EXPECT_EQ(selection.start, row.start) << *row.header;
            EXPECT_EQ(selection.end, row.end) << *row.header;
        }
    }
}

TEST(ShareRequests, TokensCookiesOriginsAndForms) {
    // Two token shapes pass: 64 lower-case hexadecimal digits, or a UUID, here in capitals. One
    // capital in the long form or one non-hexadecimal letter in the UUID refuses the token.
    EXPECT_TRUE(isValidShareToken(std::string(64, 'a')));
    EXPECT_FALSE(isValidShareToken(std::string(63, 'a') + "A"));
    EXPECT_TRUE(isValidShareToken("0A6B6C4E-9B63-4C1E-8F6D-2D1E3F4A5B6C"));
    EXPECT_FALSE(isValidShareToken("0A6B6C4E-9B63-4C1E-8F6D-2D1E3F4A5B6Z"));
    EXPECT_FALSE(isValidShareToken("abc"));
    // When a name repeats, the last value wins. Names are case-sensitive, so "Share_Session" stays
    // a separate cookie, and a cookie with an empty value is dropped.
    auto cookies = parseShareCookies("share_session=one; x=; =y; bare; Share_Session=other; share_session=two");
    EXPECT_EQ(cookies.at("share_session"), "two");
    EXPECT_EQ(cookies.at("Share_Session"), "other");
    EXPECT_FALSE(cookies.count("x"));
    // The ampersands of the entities themselves are not escaped again. The apostrophe passes
    // unchanged, so the result fits text and double-quoted attributes, not single-quoted ones.
    EXPECT_EQ(escapeShareHTML("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;'");
    const std::string hostValue = "192.168.77.1:49821";
    EXPECT_TRUE(isSameOriginRequest({{"origin", "http://192.168.77.1:49821"}}, hostValue));
    // A present Origin settles the matter: the matching Referer is not consulted once Origin says
    // "null". It counts only when Origin is absent, as in the next case.
    EXPECT_FALSE(isSameOriginRequest({{"origin", "null"}, {"referer", "http://192.168.77.1:49821/share/x"}}, hostValue));
    EXPECT_TRUE(isSameOriginRequest({{"referer", "http://192.168.77.1:49821/share/x"}}, hostValue));
    // Without a port an http address means port 80, which is not the server's 49821.
    EXPECT_FALSE(isSameOriginRequest({{"referer", "http://192.168.77.1/share/x"}}, hostValue));
    // The referer's port is a number: leading zeros name the same port; a longer number names another.
    EXPECT_TRUE(isSameOriginRequest({{"referer", "http://192.168.77.1:0049821/share/x"}}, hostValue));
    // The expected origin is a textual prefix of this address, so a plain prefix comparison would
    // wrongly accept it.
    EXPECT_FALSE(isSameOriginRequest({{"referer", "http://192.168.77.1:498210/share/x"}}, hostValue));
    EXPECT_FALSE(isSameOriginRequest({{"referer", "http://192.168.77.1:4982100000000000000000/"}}, hostValue));
    EXPECT_FALSE(isSameOriginRequest({{"referer", "https://192.168.77.1:49821/"}}, hostValue));
    // With neither header there is no proof of origin, and the answer is no.
    EXPECT_FALSE(isSameOriginRequest({}, hostValue));
    EXPECT_TRUE(isFormContentType(std::string("application/x-www-form-urlencoded")));
    EXPECT_TRUE(isFormContentType(std::string("application/x-www-form-urlencoded; charset=UTF-8")));
    EXPECT_FALSE(isFormContentType(std::string("application/x-www-form-urlencoded; charset=latin1")));
    // The charset itself would pass; the dangling semicolon, an empty parameter, is what refuses
    // it.
    EXPECT_FALSE(isFormContentType(std::string("application/x-www-form-urlencoded; charset=utf-8;")));
    EXPECT_FALSE(isFormContentType(std::string("multipart/form-data")));
    EXPECT_FALSE(isFormContentType(std::nullopt));
    // The extension is matched without regard to case. An unknown or absent one gives no type at
    // all instead of a generic default, so the caller has to choose.
    EXPECT_EQ(shareMimeType("A.JPG"), std::optional<std::string>("image/jpeg"));
    EXPECT_EQ(shareMimeType("clip.M4V"), std::optional<std::string>("video/mp4"));
    EXPECT_FALSE(shareMimeType("x.heic"));
    EXPECT_FALSE(shareMimeType("noextension"));
}

TEST(ShareZIPRecords, LayoutOfOneSmallArchive) {
    const std::string name = "a.txt", data = "hello";
    std::uint32_t crc = crc32Final(crc32Update(crc32Start, data.data(), data.size()));
    EXPECT_EQ(crc, 0x3610A686u);
    // The local header takes only the name, because checksum and sizes follow the data in the
    // descriptor. That lets an entry be written before its content has been read through.
    const auto header = zipLocalFileHeader(name);
    const auto descriptor = zipDataDescriptor(crc, data.size());
    const auto central = zipCentralDirectoryHeader(name, crc, data.size(), 0);
    // The directory starts after everything written for the entry: 55 bytes of header, 5 of data
    // and 24 of descriptor, so at offset 84.
    const auto end = zipEndRecords(1, central.size(), header.size() + data.size() + descriptor.size());
    // The 20 extra bytes are a ZIP64 field: 4 bytes of tag and length, then two 8-byte sizes. The
    // central header's 28 add a third 8-byte value, the offset of the local header.
    EXPECT_EQ(header.size(), 30 + name.size() + 20);
    EXPECT_EQ(descriptor.size(), 24u);
    EXPECT_EQ(central.size(), 46 + name.size() + 28);
    EXPECT_EQ(end.size(), 56u + 20u + 22u);
    // These are the classic record's directory size and offset. All ones send a reader to the
    // ZIP64 record for the real values; the two bytes after them are the comment length.
    EXPECT_EQ(end.substr(end.size() - 10, 8), std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"));
    EXPECT_EQ(httpChunk("hello"), "5\r\nhello\r\n");
    EXPECT_EQ(httpChunk(std::string(255, 'x')).substr(0, 4), "ff\r\n");
    // An empty chunk must produce nothing, because a chunk of size zero marks the end of a chunked
    // body and would cut the download short.
    EXPECT_EQ(httpChunk(""), "");
    // Doubtful names are rejected outright, never repaired: empty, "." and ".." components,
    // backslashes, colons, control characters and the empty name. UTF-8 passes through unchanged.
    for (const char* bad : {"a//b", "a/./b", "../a", "a\\b", "c:d", "a\x01", ""}) EXPECT_FALSE(zipEntryName(bad)) << bad;
    EXPECT_EQ(zipEntryName("docs/\xE6\x96\x87.txt"), std::optional<std::string>("docs/\xE6\x96\x87.txt"));
}

// The archive's name budgets at their edges: the names together up to 4 MiB, and up to 8 MiB with 90 bytes for
// every entry prepared before; the central directory takes a header while it stays within 8 MiB with the
// same allowance. Exactly at a limit is accepted, one byte more is not.
TEST(ShareZIPRecords, NameBudgetsHoldUpToTheirLimitsExactly) {
    struct NamesCase {
        std::size_t prepared, nameBytes;
        bool fits;
    };
    // 46,606 entries reserve 46,606 × 90 = 4,194,540 bytes, leaving 4,194,068 of the 8 MiB, which
    // is 4 MiB less 236. Here the combined limit bites although the names alone are still within
    // theirs. 93,206 entries reserve 8,388,540 and leave 68.
    const std::vector<NamesCase> names = {
        {0, 4'194'304, true},
        {0, 4'194'305, false},
        {46'606, 4'194'304 - 236, true},   // exactly 8,388,608
        {46'606, 4'194'304 - 235, false},  // one over
        {93'206, 68, true},                // 8 MiB from the allowance alone
        {93'206, 69, false},
    };
    for (const auto& c : names)
        EXPECT_EQ(zipNamesWithinLimits(c.prepared, c.nameBytes), c.fits) << c.prepared << " entries, " << c.nameBytes << " bytes";
    struct DirectoryCase {
        std::size_t directoryBytes, nameLength;
        bool room;
    };
    // The test is directory bytes + 90 + name length against 8,388,608. The allowance is more than
    // the 74 fixed bytes a central header takes besides its name, so the real directory stays
    // below the budget.
    const std::vector<DirectoryCase> directory = {
        {0, 10, true},
        {8'388'608 - 90 - 10, 10, true},  // exactly 8 MiB
        {8'388'608 - 90 - 9, 10, false},
        {8'388'608 - 90, 0, true},
        {8'388'608 - 89, 0, false},
    };
    for (const auto& c : directory)
        EXPECT_EQ(zipDirectoryHasRoom(c.directoryBytes, c.nameLength), c.room) << c.directoryBytes << " + " << c.nameLength;
}

// The three end records, field by field, for an archive without entries, a small one and one whose entry
// count does not fit the classic record.
TEST(ShareZIPRecords, EndRecordsCarryTheCountsSizeAndOffset) {
    // Writes the value with its least significant byte first, as ZIP stores numbers: little(45, 2)
    // gives 2D 00.
    auto little = [](std::uint64_t value, int width) {
        std::string bytes;
        for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
        return bytes;
    };
    struct Row {
        std::uint64_t entries, directorySize, directoryOffset;
    };
    // 65,535 is the largest count the classic record can hold, and 70,000 has to be capped to it.
    // The last offset also needs more than 32 bits.
    for (const Row& row : std::initializer_list<Row>{{0, 0, 0}, {3, 300, 5000}, {65535, 10, 20}, {70000, 4'000'000, 7'000'000'000}}) {
        SCOPED_TRACE(row.entries);
        // The record length of 44 is the 56 bytes less the 12 of signature and length field. The
        // locator points just past the directory, at 5300 for the second row. Size and offset are
        // all ones in the classic record even when they would fit, whereas the count is real up to
        // its cap.
        const std::string expected =
            little(0x06064b50, 4) + little(44, 8) + little(45, 2) + little(45, 2) + little(0, 4) + little(0, 4) +
            little(row.entries, 8) + little(row.entries, 8) + little(row.directorySize, 8) + little(row.directoryOffset, 8) +
            little(0x07064b50, 4) + little(0, 4) + little(row.directoryOffset + row.directorySize, 8) + little(1, 4) +
            little(0x06054b50, 4) + little(0, 2) + little(0, 2) + little(std::min<std::uint64_t>(row.entries, 65535), 2) +
            little(std::min<std::uint64_t>(row.entries, 65535), 2) + little(0xFFFFFFFF, 4) + little(0xFFFFFFFF, 4) + little(0, 2);
        const auto end = zipEndRecords(row.entries, row.directorySize, row.directoryOffset);
        EXPECT_EQ(std::string(end.begin(), end.end()), expected);
    }
}

TEST(ShareAddresses, OctetsAndPrivateRanges) {
    for (const char* good : {"10.0.0.5", "172.16.0.1", "172.31.255.254", "192.168.1.20"}) EXPECT_TRUE(isPrivateIPv4(good)) << good;
    // Loopback, link-local and shared carrier addresses count as not private here, as do
    // neighbours just outside each range and text that is not four octets.
    for (const char* bad : {"172.15.0.1", "172.32.0.1", "192.169.0.1", "127.0.0.1", "169.254.1.1", "100.64.0.1", "1.2.3",
                            "10.0..1", "10.0.0.256", "::1", "host"})
        EXPECT_FALSE(isPrivateIPv4(bad)) << bad;
    // The listening address's own prefix test, with the boundaries of each range.
    struct PrefixCase {
        const char* address;
        bool qualifies;
    };
    for (const PrefixCase& row : std::initializer_list<PrefixCase>{{"172.16.0.1", true},
                                                                   {"172.31.255.254", true},
                                                                   {"172.20.1.1", true},
                                                                   {"172.15.0.1", false},
                                                                   {"172.32.0.1", false},
                                                                   {"172.3.0.1", false},
                                                                   {"172.160.0.1", false},
                                                                   {"10.0.0.5", true},
                                                                   {"100.0.0.5", false},
                                                                   {"192.168.0.1", true},
                                                                   {"192.169.0.1", false},
                                                                   {"127.0.0.1", false}})
        EXPECT_EQ(hasPrivatePrefix(row.address), row.qualifies) << row.address;
    // A leading plus sign is accepted in an octet, while a missing or empty octet and a value
    // above 255 are not.
    EXPECT_TRUE(ipv4Octets("+1.2.3.4"));
    EXPECT_FALSE(ipv4Octets("1.2.3"));
    EXPECT_FALSE(ipv4Octets("1.2..4"));
    EXPECT_FALSE(ipv4Octets("1.2.3.256"));
    // Both addresses come from a block reserved for documentation. They look like neighbours, but
    // the answer depends on the machine's own interfaces, not on the digits alone.
    EXPECT_FALSE(isSameLocalSubnet("203.0.113.9", "203.0.113.10"));  // no interface holds it
    EXPECT_FALSE(preferredLANAddress({}));
}

TEST(ShareOrderingsTest, PickerAndBrowserOrders) {
    std::vector<ShareRootPickerEntry> entries{{"inbox/file10.txt", false}, {"inbox/File2.txt", false},
                                              {"inbox/file1.txt", false}, {"inbox/Zeta", true}};
    // Folders come first, then names without regard to case and with digit runs compared as
    // numbers: 1, 2, 10. Plain byte order would put "File2.txt" ahead of both others and
    // "file10.txt" before a "file2.txt".
    std::stable_sort(entries.begin(), entries.end(), entryPrecedes);
    EXPECT_EQ(entries[0].path, "inbox/Zeta");
    EXPECT_EQ(entries[1].path, "inbox/file1.txt");
    EXPECT_EQ(entries[2].path, "inbox/File2.txt");
    EXPECT_EQ(entries[3].path, "inbox/file10.txt");
    std::vector<ShareContentChoice> choices{{"inbox/C.pdf", false}, {"inbox/A", true}, {"inbox/B.pdf", false}};
    // Being prioritized outranks being a folder: B.pdf leads, folder A follows, and C.pdf comes
    // last. The comparator needs this set as a third argument, hence the lambda around it.
    std::set<std::string> prioritized{"inbox/B.pdf"};
    std::stable_sort(choices.begin(), choices.end(),
                     [&](const auto& a, const auto& b) { return choicePrecedes(a, b, prioritized); });
    EXPECT_EQ(choices[0].path, "inbox/B.pdf");
    EXPECT_EQ(choices[1].path, "inbox/A");
    EXPECT_EQ(choices[2].path, "inbox/C.pdf");
}

}  // namespace
}  // namespace tessaril::sharing
