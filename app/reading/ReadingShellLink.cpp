#include "app/reading/ReadingShellLink.hpp"

#include "app/reading/ReadingFacet.hpp"
#include "app/shell/AppShellState.hpp"

namespace tessaril {

void linkReadingAloud(AppShellState& shell, ReadingFacet& reading) {
    using Kind = speech::DocumentSpeechReaderController::State::Kind;
    shell.isReadingAloudActive = [&reading] { return reading.reader().isActive(); };
    shell.isReadingAloudImageDescriptions = [&reading] { return reading.reader().isReadingImageDescriptions(); };
    shell.stopReadingAloud = [&reading] { reading.stopReading(true, false); };
    shell.stopAndDiscardReadingAloud = [&reading] { reading.stopReading(true, true); };
    shell.readingAloudSourcePath = [&reading] { return reading.reader().sourceDocumentURL(); };
    shell.isReadingAloudPlaying = [&reading] { return reading.reader().state().kind == Kind::playing; };
    shell.pauseReadingAloud = [&reading] {
        if (reading.reader().state().kind == Kind::playing) reading.togglePause();
    };
    // The service ends within its own bound (it answers the shutdown, then exits; 4 s at most).
    shell.shutdownSpeechService = [&reading](std::function<void()> done) { reading.shutdownService(std::move(done)); };
    // A service still running when the repair stops waiting for it is ended before its files go.
    shell.terminateSpeechService = [&reading] { reading.terminateService(); };
    // A reading that finds the speech model missing has the shell start, resume or retry its download; the
    // reading follows it through the download centre's snapshot, a failure included.
    reading.setModelDownloadStarter([&shell] { shell.startOrResumeSpeechModelDownload(); });
    QObject::connect(&reading, &ReadingFacet::changed, &shell, &AppShellState::documentTabAudioChanged);
}

}  // namespace tessaril
