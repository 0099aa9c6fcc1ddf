// The copy feedback of the share buttons: every copy schedules its own reset and none is cancelled, so a
// second copy does not lengthen the feedback of the first. A coarse timer fires at most 5 % early, so a
// reset that the second copy (1 s on) postponed could not come before 2.14 s after the first click.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <functional>

#include "ui/sharing/ShareViews.hpp"

namespace tessaril {
namespace {

using namespace std::chrono_literals;

// Clicks once, again about 1 s later, and returns how long after the first click the feedback ended.
qint64 feedbackAfterTwoClicks(const std::function<void()>& click, const std::function<bool()>& copied) {
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    click();
    EXPECT_TRUE(copied());
    QTest::qWait(1000);
    click();
    EXPECT_TRUE(copied());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !copied(); }, 5000));
    return sinceFirst.elapsed();
}

TEST(ShareCopyFeedback, TheFeedbackEndsTheFirstResetAfterTheFirstClickForBothButtons) {
    ui::ShareCopyButton copyCode(QStringLiteral("复制访问密码"));
    copyCode.setValue(QStringLiteral("Ab3dE9"));
    const auto codeEnded = feedbackAfterTwoClicks([&] { copyCode.click(); }, [&] { return copyCode.isCopied(); });
    EXPECT_GE(codeEnded, 1100);
    EXPECT_LT(codeEnded, 2100);

    ui::ShareCopyInfoButton copyInfo(false);
    SharePackageSummary package;
    package.id = "p";
    package.state = "sharing";
    package.expiresAt = std::chrono::system_clock::now() + 1h;
    copyInfo.setPackage(package, "http://192.168.1.2:49821/share/token");
    const auto infoEnded = feedbackAfterTwoClicks([&] { copyInfo.click(); }, [&] { return copyInfo.isCopied(); });
    EXPECT_GE(infoEnded, 1100);
    EXPECT_LT(infoEnded, 2100);
}

}  // namespace
}  // namespace tessaril
