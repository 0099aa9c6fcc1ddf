// The media tests run in one offscreen QApplication over Qt Multimedia's FFmpeg backend, playing into a
// PulseAudio server of their own with a null sink (started here in a temporary folder, ended with the process).

#include <gtest/gtest.h>

#include <QApplication>

#include <execinfo.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "ui/kit/Theme.hpp"

namespace {

void startNullSinkServer(const std::filesystem::path& folder) {
    const std::string socket = (folder / "native").string();
    const std::string native = "module-native-protocol-unix auth-anonymous=1 socket=" + socket;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // the server goes when the tests go, however they end
        if (::getppid() != parent) ::_exit(0);  // the tests ended before the line above took effect
        ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                 "--log-level=error", ("--load=" + native).c_str(), "--load=module-null-sink sink_name=tessaril_null",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The socket comes before the null sink: players that connect between the two find no sink, and the
    // sound library's clean-up of such a connection can abort the process. Wait until the sink is listed.
    const std::string ready = "pactl --server=unix:" + socket + " list short sinks 2>/dev/null | grep -q tessaril_null";
    for (int attempt = 0; attempt < 150; ++attempt) {
        if (std::filesystem::exists(socket) && std::system(ready.c_str()) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
}

// A crash prints where it happened before the process dies, so a failure seen once on a build machine
// can be read from its log.
void printStackOnCrash(int signal) {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    const char heading[] = "\n*** crashed; stack:\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, heading, sizeof heading - 1);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

int main(int argc, char** argv) {
    const auto folder = std::filesystem::temp_directory_path() / ("tessaril-pulse-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    for (const char* name : {"PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_CONFIG_PATH"}) ::setenv(name, folder.c_str(), 1);
    startNullSinkServer(folder);
    for (const int signal : {SIGSEGV, SIGBUS, SIGABRT}) std::signal(signal, printStackOnCrash);
    ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);
    ::setenv("QT_LOGGING_RULES", "qt.multimedia*=false", 0);  // the backend lists its decoders at length
    int result = 0;
    {
        QApplication application(argc, argv);
        tessaril::ui::installInterfaceFont();
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    // Every object of ours has been destroyed with the application above. What is left are the sound
    // library's connection and the media backend's threads in Qt Multimedia's statics, whose exit-time
    // destructors run in no fixed order against each other and against the sound server, and can crash
    // after every test has passed. The process ends without running them; the server (tied to this
    // process by its parent-death signal) ends with it.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::fflush(nullptr);
    std::_Exit(result);
}
