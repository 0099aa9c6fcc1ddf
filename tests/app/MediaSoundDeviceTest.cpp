// Playing media where the system lists no audio output device: a child process of this program plays a video
// (with its sound track) through the app's player handle and the shared audio settings, once with no sound
// server at all and once beside a server that has no output device until the child adds one. The child must
// play (its position moves) and end with status 0; a device that appears gives the players their output,
// with the shared volume and mute.

#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QMediaDevices>
#include <QProcess>
#include <QThread>
#include <QVideoSink>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "app/documents/MediaAudioSettings.hpp"
#include "platform/Process.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kChildSwitch = "--play-without-an-audio-device";

bool waitFor(const std::function<bool()>& condition, int milliseconds = 60'000) {
    const QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

bool makeVideo(const fs::path& path) {
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=30:size=160x120:rate=25", "-f",
                            "lavfi", "-i", "sine=frequency=330:duration=30", "-pix_fmt", "yuv420p", "-shortest",
                            QString::fromStdString(path.string())});
    return ffmpeg.waitForFinished(120'000) && ffmpeg.exitCode() == 0;
}

// The sound server's playback streams (its sink inputs), -1 when it cannot tell.
int sinkInputs() {
    QProcess pactl;
    pactl.start("pactl", {"list", "short", "sink-inputs"});
    if (!pactl.waitForFinished(30'000) || pactl.exitCode() != 0) return -1;
    int streams = 0;
    for (const QByteArray& line : pactl.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty()) ++streams;
    return streams;
}

struct Playing {
    std::shared_ptr<tessaril::MediaPlayerHandle> handle;
    std::unique_ptr<QVideoSink> frames;  // as a video view takes the pictures
};

Playing openVideo(tessaril::MediaAudioSettings& settings, const fs::path& file, const std::string& itemID) {
    Playing playing{std::make_shared<tessaril::MediaPlayerHandle>(file), std::make_unique<QVideoSink>()};
    settings.registerPlayer(playing.handle, itemID);
    playing.handle->player().setVideoSink(playing.frames.get());
    return playing;
}

bool hasItsOutput(const tessaril::MediaPlayerHandle& handle) {
    return handle.player().audioOutput() == &handle.output() && !handle.output().device().isNull();
}

// The child. With `deviceAppears`, the sound server has no output device until the child loads a null sink.
int play(int argc, char** argv, const fs::path& folder, bool deviceAppears) {
    QGuiApplication application(argc, argv);
    if (!makeVideo(folder / "clip.mp4")) return 10;
    if (!QMediaDevices::audioOutputs().isEmpty()) return 11;
    tessaril::MediaAudioSettings settings(nullptr);
    settings.setVolume(0.4f);  // unmuted
    auto first = openVideo(settings, folder / "clip.mp4", "first");
    auto second = openVideo(settings, folder / "clip.mp4", "second");
    first.handle->player().play();
    if (!waitFor([&] { return first.handle->player().position() > 1'000; })) return 12;
    if (first.handle->player().audioOutput() || second.handle->player().audioOutput()) return 13;
    if (deviceAppears) {
        if (QProcess::execute("pactl", {"load-module", "module-null-sink", "sink_name=late"}) != 0) return 14;
        if (!waitFor([] { return !QMediaDevices::audioOutputs().isEmpty(); })) return 15;
        // What the system's notice of a new device does.
        emit first.handle->audioDevices().audioOutputsChanged();
        if (!hasItsOutput(*first.handle)) return 16;
        if (first.handle->output().volume() != 0.4f || first.handle->output().isMuted()) return 17;
        if (!waitFor([] { return sinkInputs() >= 1; })) return 18;
        const qint64 at = first.handle->player().position();
        if (!waitFor([&] { return first.handle->player().position() > at + 500; })) return 19;
        // A player made before the device, started after it came, takes its output as it starts.
        settings.toggleMute();
        second.handle->player().play();
        if (!waitFor([&] { return hasItsOutput(*second.handle); })) return 20;
        if (second.handle->output().volume() != 0.4f || !second.handle->output().isMuted()) return 21;
        if (!waitFor([&] { return second.handle->player().position() > 1'000; })) return 22;
    }
    first.handle->player().stop();
    second.handle->player().stop();
    return 0;
}

pid_t startServerWithoutDevices(const fs::path& folder) {
    const std::string socket = (folder / "native").string();
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // the server goes with the test, however it ends
        if (::getppid() != parent) ::_exit(0);
        for (const char* name : {"PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_CONFIG_PATH"}) ::setenv(name, folder.c_str(), 1);
        const std::string native = "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket;
        ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                 "--log-level=error", native.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child;
}

bool serverAnswers(const std::string& address) {
    const std::string command = "pactl --server=" + address + " info >/dev/null 2>&1";
    const QDeadlineTimer deadline(60'000);
    while (!deadline.hasExpired()) {
        if (std::system(command.c_str()) == 0) return true;
        QThread::msleep(100);
    }
    return false;
}

TEST(MediaSoundDevice, APlayerPlaysWithNoOutputDeviceAndTakesOneWhenItAppears) {
    const struct {
        const char* name;
        bool server;
    } cases[] = {{"no-sound-server", false}, {"device-appears", true}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        tessaril::test::TempDir folder{"media-sound-device"};
        fs::create_directories(folder / "runtime");
        fs::create_directories(folder / "pulse");
        ::chmod((folder / "runtime").c_str(), 0700);
        ::chmod((folder / "pulse").c_str(), 0700);
        const std::string address = "unix:" + (folder / "pulse" / "native").string();
        pid_t server = -1;
        if (each.server) {
            server = startServerWithoutDevices(folder / "pulse");
            ASSERT_TRUE(serverAnswers(address));
        }
        tessaril::platform::ProcessOptions options;
        options.environment["XDG_RUNTIME_DIR"] = (folder / "runtime").string();
        options.environment["XDG_CONFIG_HOME"] = (folder / "config").string();
        options.environment["XDG_DATA_HOME"] = (folder / "data").string();
        options.environment["XDG_CACHE_HOME"] = (folder / "cache").string();
        options.environment["HOME"] = folder.path().string();
        options.environment["PULSE_SERVER"] = address;  // nothing listens there without a server
        options.environment["QT_QPA_PLATFORM"] = "offscreen";
        options.environment["QT_MEDIA_BACKEND"] = "ffmpeg";
        options.environment["QT_LOGGING_RULES"] = "qt.multimedia*=false";
        options.timeout = std::chrono::seconds(240);
        const auto result = tessaril::platform::runProcess(
            {fs::read_symlink("/proc/self/exe").string(), kChildSwitch, folder.path().string(), each.server ? "1" : "0"},
            options);
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.terminatingSignal, 0) << result.standardError;
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], kChildSwitch) == 0) {
        const int status = play(argc, argv, argv[2], std::strcmp(argv[3], "1") == 0);
        // The media backend's statics hold the sound connection and threads whose exit-time destructors run
        // in no fixed order: the child ends without them, as the app does.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
