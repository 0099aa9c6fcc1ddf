// The share server's session table: ended sessions go when a new one comes, the table never holds more than
// 256 sessions, and a session never outlives its package.

#include <gtest/gtest.h>

#include "sharing/share/SharePackageHTTPServer_impl.hpp"

namespace tessaril::test {
namespace {

using namespace std::chrono_literals;
using sharing::ShareSessionEntry;
using sharing::ShareSessionTable;

SharePackageSummary packageExpiringAt(std::chrono::system_clock::time_point expiresAt, std::int64_t credentialVersion = 3) {
    SharePackageSummary package;
    package.id = "package-1";
    package.credentialVersion = credentialVersion;
    package.expiresAt = expiresAt;
    return package;
}

TEST(ShareSessionTable, ASessionEndsAfterTenMinutesOrWithItsPackage) {
    const auto now = std::chrono::system_clock::time_point(1'800'000'000s);
    struct Row {
        const char* name;
        std::chrono::system_clock::time_point packageExpiry;
        std::chrono::system_clock::time_point sessionEnd;
    };
    const std::vector<Row> rows = {
        {"package expires in 2 minutes", now + 120s, now + 120s},
        {"package expires in 6 hours", now + 6h, now + 600s},
        {"package expires exactly at 600 s", now + 600s, now + 600s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ShareSessionTable sessions;
        sharing::insertSession(sessions, "token", packageExpiringAt(row.packageExpiry), now);
        ASSERT_EQ(sessions.count("token"), 1u);
        EXPECT_EQ(sessions.at("token").shareID, "package-1");
        EXPECT_EQ(sessions.at("token").credentialVersion, 3);
        EXPECT_EQ(sessions.at("token").expiresAt, row.sessionEnd);
    }
}

TEST(ShareSessionTable, EndedSessionsGoFirstAndAFullTableDropsOneSession) {
    const auto now = std::chrono::system_clock::time_point(1'800'000'000s);
    const auto package = packageExpiringAt(now + 6h);

    // 256 live sessions: the next one takes the place of exactly one of them.
    ShareSessionTable sessions;
    for (int i = 0; i < 256; ++i) sessions["live-" + std::to_string(i)] = ShareSessionEntry{"package-1", 3, now + 300s};
    sharing::insertSession(sessions, "newest", package, now);
    EXPECT_EQ(sessions.size(), 256u);
    EXPECT_EQ(sessions.count("newest"), 1u);

    // Ended sessions (expiry now or earlier) are dropped; with room left no live one goes.
    ShareSessionTable mixed;
    for (int i = 0; i < 200; ++i) mixed["live-" + std::to_string(i)] = ShareSessionEntry{"package-1", 3, now + 1s};
    for (int i = 0; i < 100; ++i) mixed["ended-" + std::to_string(i)] = ShareSessionEntry{"package-1", 3, i % 2 ? now : now - 1s};
    sharing::insertSession(mixed, "newest", package, now);
    EXPECT_EQ(mixed.size(), 201u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(mixed.count("live-" + std::to_string(i)), 1u) << i;
}

}  // namespace
}  // namespace tessaril::test
