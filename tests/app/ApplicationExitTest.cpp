// Quitting with documents open: a child process of this program shows a PDF (its pages drawn by Qt's global
// thread pool), plays a video through the shared audio settings and reads a PDF aloud through the speech
// service's mock, then ends the way the app does (the reading's last step, the work that needs the
// application, the window, the application, then the process's end without the libraries' exit-time
// destructors, one of which would tear down the sound connection under its running thread). The process
// must end with status 0: no crash, and under AddressSanitizer no report.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "app/ApplicationShutdown.hpp"
#include "app/documents/MediaAudioSettings.hpp"
#include "app/reading/ReadingFacet.hpp"
#include "platform/Process.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/ReadingCueSettings.hpp"
#include "tests/app-reading/ReadingTestSupport.hpp"
#include "tests/app-reading/SoundServer.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/pdf/PDFDocumentView.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kChildSwitch = "--open-documents-and-quit";

void writePDF(const fs::path& path, int pages) {
    QPdfWriter writer(QString::fromStdString(path.string()));
    writer.setResolution(72);
    QPainter painter(&writer);
    painter.setFont(QFont("DejaVu Sans", 14));
    for (int page = 0; page < pages; ++page) {
        if (page > 0) writer.newPage();
        painter.drawText(72, 80, QStringLiteral("Page %1: the harbour opens at dawn.").arg(page + 1));
        painter.drawText(72, 104, QStringLiteral("Boats leave before the tide turns."));
    }
}

bool makeVideo(const fs::path& path) {
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=20:size=320x240:rate=25", "-f",
                            "lavfi", "-i", "sine=frequency=330:duration=20", "-pix_fmt", "yuv420p", "-shortest",
                            QString::fromStdString(path.string())});
    return ffmpeg.waitForFinished(120'000) && ffmpeg.exitCode() == 0;
}

// The child: opens the three documents, waits until each is under way, then quits as the app does.
int openDocumentsAndQuit(int argc, char** argv, const fs::path& folder) {
    tessaril::test::SoundServer::startShared();
    int status = 0;
    {
        QApplication application(argc, argv);
        writePDF(folder / "shown.pdf", 12);
        writePDF(folder / "read.pdf", 3);
        if (!makeVideo(folder / "clip.mp4")) return 10;
        std::vector<int16_t> voice(24'000);
        for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = static_cast<int16_t>(3000 * std::sin(i * 0.05));
        std::ofstream(folder / "ref.wav", std::ios::binary) << tessaril::test::speechWAV(voice);

        tessaril::platform::QuitConfirmationCoordinator coordinator;
        tessaril::ReadingFacet::Options options;
        options.settings = std::make_shared<tessaril::platform::SettingsStore>(folder / "settings.json");
        tessaril::speech::saveCueSettings(*options.settings, {{"off", "off", ""}, {"off", "off", ""}});
        options.quitCoordinator = &coordinator;
        options.modelDirectory = [model = folder / "model"] { return model; };
        options.serviceArguments = {"--mock"};
        options.referenceVoice = folder / "ref.wav";
        fs::create_directories(folder / "model");
        tessaril::ReadingFacet reading(options);

        auto window = std::make_unique<tessaril::ui::PDFDocumentView>();
        window->resize(900, 1200);
        window->show();
        if (!window->openFile(QString::fromStdString((folder / "shown.pdf").string()))) return 11;

        auto video = std::make_shared<tessaril::MediaPlayerHandle>(folder / "clip.mp4");
        tessaril::MediaAudioSettings::shared().registerPlayer(video, "video-item");
        video->player().play();
        reading.startPDFReading(QString::fromStdString((folder / "read.pdf").string()), 0);

        using Kind = tessaril::speech::DocumentSpeechReaderController::State::Kind;
        if (!tessaril::test::waitFor([&] { return window->visiblePagesRendered(); })) return 12;
        if (!tessaril::test::waitFor([&] { return video->isPlaying() && video->player().position() > 200; })) return 13;
        if (!tessaril::test::waitFor([&] { return reading.reader().state().kind == Kind::playing; })) return 14;
        // Pages still being drawn as the quit begins.
        window->setScaleFactor(1.7);

        // The quit sequence: the reading's last step, then what needs the application, then the window.
        bool done = false;
        reading.prepareForTermination([&done] { done = true; });
        if (!tessaril::test::waitFor([&] { return done; }, 15'000)) status = 15;
        video.reset();  // the tab that held it is gone
        tessaril::endWorkThatNeedsTheApplication();
        window.reset();
    }
    return status;
}

TEST(ApplicationExit, QuittingWithAPDFAVideoAndAReadingOpenEndsCleanly) {
    tessaril::test::TempDir folder{"application-exit"};
    fs::create_directories(folder / "runtime");
    ::chmod((folder / "runtime").c_str(), 0700);
    tessaril::platform::ProcessOptions options;
    options.environment["XDG_RUNTIME_DIR"] = (folder / "runtime").string();
    options.environment["XDG_CONFIG_HOME"] = (folder / "config").string();
    options.environment["XDG_DATA_HOME"] = (folder / "data").string();
    options.environment["XDG_CACHE_HOME"] = (folder / "cache").string();
    options.environment["TESSARIL_TTS_SERVICE_PATH"] = TTS_SERVICE_EXECUTABLE;
    options.environment["QT_QPA_PLATFORM"] = "offscreen";
    options.environment["QT_MEDIA_BACKEND"] = "ffmpeg";
    options.environment["QT_LOGGING_RULES"] = "qt.multimedia*=false";
    // Under AddressSanitizer: memory errors fail the child; what the libraries leave allocated at exit does not.
    options.environment["ASAN_OPTIONS"] = "detect_leaks=0";
    options.timeout = std::chrono::seconds(240);
    const auto result = tessaril::platform::runProcess(
        {fs::read_symlink("/proc/self/exe").string(), kChildSwitch, folder.path().string()}, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(result.standardError.find("AddressSanitizer"), std::string::npos) << result.standardError;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kChildSwitch) == 0) {
        const int status = openDocumentsAndQuit(argc, argv, argv[2]);
        // The sound server goes after everything the app made, as on a desktop, whose server outlives it;
        // the process then ends the way the app's does.
        tessaril::test::SoundServer::stopShared();
        tessaril::endProcess(status);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
