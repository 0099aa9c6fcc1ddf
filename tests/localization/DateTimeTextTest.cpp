// Dates and times as a locale writes them, with a formatter made for every call.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "localization/DateTimeText.hpp"

namespace tessaril {
namespace {

TEST(DateTimeText, StylesZonesAndTheHostZoneFollowTZ) {
    constexpr std::int64_t noonUTC = 12LL * 3600 * 1000;
    EXPECT_EQ(formatLocaleDateTime(noonUTC, "en-US", DateTimeStyle::none, DateTimeStyle::none), "");
    EXPECT_EQ(formatLocaleDateTime(noonUTC, "en-US", DateTimeStyle::shortStyle, DateTimeStyle::none, "UTC"), "1/1/70");
    const auto tokyo =
        formatLocaleDateTime(noonUTC, "en-US", DateTimeStyle::none, DateTimeStyle::shortStyle, "Asia/Tokyo");
    EXPECT_NE(tokyo.find("9:00"), std::string::npos) << tokyo;
    EXPECT_NE(formatLocaleDateTime(noonUTC, "zh-Hans", DateTimeStyle::mediumStyle, DateTimeStyle::none, "UTC")
                  .find("1970年1月1日"),
              std::string::npos);

    // The system's zone is read again when TZ changes.
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    setenv("TZ", "UTC", 1);
    const auto utc = formatLocaleDateTime(noonUTC, "en-US", DateTimeStyle::none, DateTimeStyle::shortStyle);
    setenv("TZ", "Asia/Tokyo", 1);
    const auto host = formatLocaleDateTime(noonUTC, "en-US", DateTimeStyle::none, DateTimeStyle::shortStyle);
    if (previous) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    EXPECT_NE(utc.find("12:00"), std::string::npos) << utc;
    EXPECT_EQ(host, tokyo);
}

// Runs `work` in a child process with a mount namespace of its own (and a user namespace when not root),
// where /etc is a fresh tmpfs the child may change; answers what the child wrote to its pipe, or "failed: …".
std::string inOwnMountNamespace(const std::function<std::string()>& work) {
    int ends[2];
    if (::pipe(ends) != 0) return "failed: pipe";
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t child = ::fork();
    if (child < 0) return "failed: fork";
    if (child == 0) {
        ::close(ends[0]);
        const auto answer = [&](const std::string& text, int code) {
            (void)!::write(ends[1], text.data(), text.size());
            ::_exit(code);
        };
        const auto writeProc = [&](const char* file, const std::string& text) {
            const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
            const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) ::close(fd);
            if (!written) answer(std::string("failed: ") + file, 2);
        };
        if (uid == 0) {
            if (::unshare(CLONE_NEWNS) != 0) answer("failed: unshare", 2);
        } else {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) answer("failed: unshare", 2);
            writeProc("/proc/self/setgroups", "deny");
            writeProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            writeProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) answer("failed: private mounts", 2);
        if (::mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) answer("failed: mount", 2);
        answer(work(), 0);
    }
    ::close(ends[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return out;
}

// The system's zone comes from /etc/localtime when TZ is not set; pointing it at another zone between two
// calls (as a time-zone change of the desktop does) changes what the next call writes.
TEST(DateTimeText, TheNextCallWritesAChangedSystemZone) {
    constexpr std::int64_t noonUTC = 12LL * 3600 * 1000;
    const std::string written = inOwnMountNamespace([&] {
        ::unsetenv("TZ");
        std::string lines;
        for (const char* zone : {"Asia/Tokyo", "America/New_York", "Asia/Kolkata"}) {
            ::unlink("/etc/localtime");
            if (::symlink((std::string("/usr/share/zoneinfo/") + zone).c_str(), "/etc/localtime") != 0)
                return std::string("failed: symlink");
            lines += formatLocaleDateTime(noonUTC, "en-US", DateTimeStyle::none, DateTimeStyle::shortStyle) + "|" +
                     formatLocaleDateTimeSkeleton(noonUTC, "en-GB", "Hm") + "\n";
        }
        return lines;
    });
    ASSERT_EQ(written.rfind("failed", 0), std::string::npos) << written;
    std::vector<std::string> lines;
    std::istringstream stream(written);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"9:00\u202fPM|21:00", "7:00\u202fAM|07:00", "5:30\u202fPM|17:30"}));
}

// The root locale (what ICU makes of empty locale variables, "und", or an empty tag) would write
// "2026 M12 31 00:40": it is read as en-US, as is a tag that does not parse. The locale of a "C" session
// (en_US_POSIX) and real locales keep their own forms.
TEST(DateTimeText, NeutralLocalesWriteAsEnglishUS) {
    constexpr std::int64_t moment = 1'798'677'611'000;  // 2026-12-31 00:40:11 UTC
    const auto us = formatLocaleDateTime(moment, "en-US", DateTimeStyle::mediumStyle, DateTimeStyle::shortStyle, "UTC");
    EXPECT_EQ(us, "Dec 31, 2026, 12:40\u202fAM");
    for (const char* tag : {"en-US-u-va-posix", "en-US-POSIX", "", "und", "root", "%%"}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(formatLocaleDateTime(moment, tag, DateTimeStyle::mediumStyle, DateTimeStyle::shortStyle, "UTC"), us);
    }
    EXPECT_EQ(formatLocaleDateTime(moment, "en-GB", DateTimeStyle::mediumStyle, DateTimeStyle::none, "UTC"),
              "31 Dec 2026");
    EXPECT_EQ(formatLocaleDateTime(moment, "zh-Hans", DateTimeStyle::mediumStyle, DateTimeStyle::none, "UTC"),
              "2026年12月31日");
}

}  // namespace
}  // namespace tessaril
