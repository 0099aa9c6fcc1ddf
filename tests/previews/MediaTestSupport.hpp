#pragma once

// What the media tests share: clips made by FFmpeg from its lavfi sources, a settings store in a test folder,
// and the wait for the players' threads.

#include <gtest/gtest.h>

#include <QProcess>
#include <QSize>
#include <QStringList>
#include <QTest>

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/SettingsStore.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::test {

inline constexpr int kMediaWait = 30'000;

// Runs FFmpeg with a lavfi source into `out`.
inline std::filesystem::path makeMedia(const std::filesystem::path& out, const QStringList& arguments) {
    QProcess ffmpeg;
    QStringList all{"-v", "error", "-y"};
    all << arguments << QString::fromStdString(out.string());
    ffmpeg.start("ffmpeg", all);
    EXPECT_TRUE(ffmpeg.waitForFinished(120'000)) << out;
    EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    return out;
}

inline std::filesystem::path makeTone(const std::filesystem::path& out, int seconds = 4) {
    return makeMedia(out, {"-f", "lavfi", "-i", QString("sine=frequency=440:duration=%1").arg(seconds)});
}

inline std::filesystem::path makeVideo(const std::filesystem::path& out, int seconds, QSize size = {320, 240}) {
    return makeMedia(out, {"-f", "lavfi", "-i",
                           QString("testsrc=duration=%1:size=%2x%3:rate=25").arg(seconds).arg(size.width()).arg(size.height()),
                           "-pix_fmt", "yuv420p"});
}

inline std::shared_ptr<platform::SettingsStore> settingsIn(const TempDir& dir) {
    return std::make_shared<platform::SettingsStore>(dir / "settings.json");
}

inline bool waitUntil(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, kMediaWait); }

}  // namespace tessaril::test
