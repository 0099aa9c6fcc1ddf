#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "pdf/PDFSpeech.hpp"
#include "speech/reading/MarkdownSpeechSnapshot.hpp"
#include "speech/reading/ReaderState.hpp"
#include "speech/reading/ReadingCueInput.hpp"
#include "speech/reading/SessionEvents.hpp"
#include "vault/organisation/OrganisationRecords.hpp"

namespace tessaril::models {
class DownloadCenter;
}
namespace tessaril::platform {
class SerialExecutor;
class SettingsStore;
class QuitConfirmationCoordinator;
}  // namespace tessaril::platform
namespace tessaril::speech {
class SpeechServiceChannel;
class SpeechTimeline;
class SpeechBackgroundNoiseAnalyzer;
struct SpeechNoiseBed;
}  // namespace tessaril::speech

// Reading aloud in the running app: the one shared reader that the strip, the PDF page and the quit sequence
// talk to. It makes sure the speech model is there, starts and checks the speech service, configures it and
// activates the built-in voice, creates the reading session, follows its events, plays the segments without
// gaps at the chosen speed and volume, reports the listening progress, and shuts the service down when the app
// quits. Service calls block, so they run on worker threads; everything that changes the reader's state runs
// on the main thread, and each worker step checks that its reading is still the current one before it
// changes anything.
namespace tessaril {

class AudioOutput;

class ReadingFacet : public QObject, public pdf::PDFSpeechReader {
    Q_OBJECT
public:
    struct Options {
        std::shared_ptr<platform::SettingsStore> settings;
        platform::QuitConfirmationCoordinator* quitCoordinator = nullptr;
        // Where the speech model comes from: the download centre, or (tests) a folder the readings take
        // directly. Whether the model is installed (speechModelInstalled) is always the centre's answer.
        models::DownloadCenter* downloads = nullptr;
        std::function<std::filesystem::path()> modelDirectory;
        // Starts or resumes the model download; by default the download centre installs the model.
        std::function<void()> startModelDownload;
        // Arguments for the service program (tests run it with "--mock").
        std::vector<std::string> serviceArguments;
        // The built-in voice; when empty, the resources' TTS/ref.wav, else their ref.wav, looked up at every reading.
        std::filesystem::path referenceVoice;
        // Connects to a speech service without starting the program (tests with a scripted service).
        std::function<std::shared_ptr<speech::SpeechServiceChannel>()> connectService;
        // How long the model and download waits sleep between looks.
        std::chrono::milliseconds pollInterval{1000};
        // Called on the preparation worker before each look at the model download while a reading waits for
        // it (tests change the download centre between looks).
        std::function<void()> beforeDownloadLook;
        // test seam: where the speech model's installed folder is looked up once its snapshot says installed;
        // by default the download centre's installedDirectory. Tests hold the folder back for some looks.
        std::function<std::optional<std::filesystem::path>()> installedModelFolder;
        // Called on the readability check's worker before it reads a document for its text (not when a kept
        // check answers); tests count the extractions and hold one back.
        std::function<void()> beforeReadabilityExtraction;
    };
    static constexpr const char* speechModelID = "Qwen/Qwen3-TTS-12Hz-0.6B-Base";

    // The reading voice the voice manager has selected: its checked recording, transcript and preferences.
    struct VoiceReference {
        std::filesystem::path url;
        std::string text;
        SpeechVoiceSpeed speed = SpeechVoiceSpeed::normal;
        SpeechVoicePause pause = SpeechVoicePause::original;
        bool operator==(const VoiceReference&) const = default;
    };
    // Asked on the preparation worker when a reading starts; nothing means the built-in voice. An error ends the
    // start of the reading with its message.
    using VoiceReferenceProvider = std::function<std::optional<VoiceReference>()>;

    explicit ReadingFacet(Options options, QObject* parent = nullptr);
    ~ReadingFacet() override;

    speech::DocumentSpeechReaderController& reader() { return *reader_; }
    const speech::DocumentSpeechReaderController& reader() const { return *reader_; }
    // How often the sound output ran dry so far (a machine too busy to refill it in time).
    int outputUnderruns() const;  // test seam

    // Starts reading a PDF from a page (from the selection's first character when asked and there is one).
    // Without a page the text is read from the first one and no page is taken as the one being read, so a
    // page turned by hand does not end the reading.
    void startPDFReading(const QString& filePath, std::optional<int> pageIndex, bool useSelection = true);
    // Checks once per document whether it has text to read (published as the reader's availability); the
    // document being read keeps its answer. The check reads the whole text from the first page, which later
    // starts of that document without a selection cut at their page instead of reading the file again; an
    // unchanged file opened again is answered from the kept checks (PDFReadabilityCache) on the same worker.
    void updateAvailability(const QString& filePath);
    // The text of the checked document, while its check found some.
    const std::optional<pdf::PDFSpeechSnapshot>& readabilitySnapshot() const {  // test seam
        return readabilitySnapshot_;
    }
    // What the note view on show offers the reader; installed by the note bridge and cleared when the view goes.
    struct NoteHooks {
        // The spoken text of the note at `notePath`, from the caret when asked; nothing for another note.
        std::function<std::optional<speech::MarkdownSpeechSnapshot>(const QString& notePath, bool fromSelection)> snapshot;
        // Whether the note shows a picture.
        std::function<bool()> hasImages;
        // Fills in the pictures' descriptions; `done` tells whether it was called off (the note changed, the
        // app is quitting, `calledOff` answers true because the reading that asked was stopped) or failed
        // with a message.
        struct DescriptionOutcome {
            bool cancelled = false;
            std::optional<std::string> error;
        };
        std::function<void(std::function<bool()> calledOff, std::function<void(DescriptionOutcome)> done)> describeImages;
        // Puts the caret at the start of a reading line.
        std::function<void(int line)> selectLine;
    };
    void setNoteHooks(NoteHooks hooks) { noteHooks_ = std::move(hooks); }
    // Whether the note has anything to read (published as the reader's availability and line count).
    void updateNoteAvailability(const QString& notePath);
    // Reads a note from its start, or from the caret when `fromSelection`. Notes with pictures first take
    // their descriptions (at least 2 s).
    void startNoteReading(const QString& notePath, bool fromSelection);
    // The line picker: stops reading and puts the caret at the start of that reading line.
    void selectNoteLine(int line);
    // The note ranges being spoken, and the reading line of a note location (in the whole note's lines).
    const std::vector<speech::TextRange>& currentTextRanges() const { return currentTextRanges_; }
    int noteLineIndex(int64_t sourceLocation) const;
    // The whole note as the last availability check saw it: the one source of reading line numbers.
    const std::optional<speech::MarkdownSpeechSnapshot>& noteNavigationSnapshot() const { return noteNavigation_; }
    const std::optional<speech::MarkdownSpeechSnapshot>& noteSnapshot() const {  // test seam
        return noteSnapshot_;
    }
    // Background model work to hold while reading (begin gets the reading's id, end the same id).
    struct ResourcePause {
        std::function<void(const std::string& id)> begin;
        std::function<void(const std::string& id)> end;
    };
    void setResourcePause(ResourcePause pause) { resourcePause_ = std::move(pause); }
    // What starts or resumes the speech model's download once a reading finds it missing (run once per
    // start, on the main thread); nothing: the download centre installs the model itself.
    void setModelDownloadStarter(std::function<void()> start) { options_.startModelDownload = std::move(start); }

    // Pause and resume (nothing without a session).
    void togglePause();
    // Stops reading; `discard` also forgets the session kept for restarting the same text.
    void stopReading(bool notifyService = true, bool discard = false);

    // The reading's position: the highlighted PDF lines and their page, and the snapshot being read.
    std::optional<std::pair<int, int>> currentLines() const { return currentLines_; }
    std::optional<int> currentPageIndex() const { return currentPageIndex_; }
    const std::optional<pdf::PDFSpeechSnapshot>& snapshot() const { return snapshot_; }  // test seam
    // The seconds of the playing segment heard so far, and the level of what is heard (0…1).
    double playedSecondsInSegment() const;
    double currentAudioLevel() const;
    // The frames of the playing segment the sound output has played so far (0 before its first one).
    int64_t heardFramesOfSegment() const;  // test seam
    // The id and length of the segment playing (or paused), "pause.<offset>" for a pause between a note's sections.
    std::optional<std::pair<std::string, double>> playingSegment() const {  // test seam
        return playing_ ? std::optional(std::pair(playing_->segment.id, playing_->segment.duration)) : std::nullopt;
    }

    // Shuts the service down while the app keeps running; `done` runs once it is gone (at most 4 s).
    void shutdownService(std::function<void()> done);
    // Ends the service's process at once: the connection being shut down, else the current one.
    void terminateService();
    // The last step of quitting: reading stops without telling the service, which is asked to shut down.
    void prepareForTermination(std::function<void()> done);
    bool connected() const;  // test seam
    // Whether the download centre lists the speech model as installed; without a centre it is not. Looks
    // nothing up on the network and may block on the centre's lock, so it runs off the main thread.
    bool speechModelInstalled() const;
    // The recording of the built-in voice the readings speak with.
    // The built-in reference recording (the one given in the options, else the resources' own).
    std::filesystem::path referenceVoice() const;
    void setSelectedVoiceReferenceProvider(VoiceReferenceProvider provider);
    // The voice of the current reading (nothing: the built-in voice).
    std::optional<VoiceReference> activeVoice() const;
    // The service process while connected (diagnostics).
    std::optional<int> servicePid() const;  // test seam

    // pdf::PDFSpeechReader
    double audioLevel() const override { return currentAudioLevel(); }
    std::optional<pdf::PDFSpeechSnapshot> speechSnapshot(const QString& filePath) const override;
    void setSelectionStartProvider(SelectionStartProvider provider) override { selectionStart_ = std::move(provider); }
    void handleManualPageChange(int pageIndex, const QString& filePath) override;
    void startReading(const QString& filePath, int pageIndex) override { startPDFReading(filePath, pageIndex, false); }
    void stop() override { stopReading(true, false); }

signals:
    // Any published value of the reader changed (state, message, speed, volume, progress).
    void changed();
    // The highlighted lines or their page changed.
    void readingPositionChanged();

private:
    struct Scheduled {
        speech::AudioSegment segment;
        bool cueMusic = false;  // a cue's music, which the service does not know; placed in output frames
        int64_t startFrame = 0;
        int64_t endFrame = 0;
        std::vector<float> levels;
        // A pause between two sections of a note: the background noise (silence without one) that keeps the
        // section before it lit. Its frames are output frames of the pause (it is not stretched).
        std::optional<speech::TextRange> transitionFocus;
        bool pause = false;
    };

    bool isCurrent(uint64_t run) const;
    // The played position with the wall clock counted at `rate` since the segment last started or resumed.
    double playedSecondsAt(double rate) const;
    uint64_t renewRun();
    void publish();
    void setState(speech::DocumentSpeechReaderController::State state, std::optional<L10n::LocalizedMessage> message);

    // What a reading reads: a PDF from a page, or a note's spoken text.
    struct ReadingSource {
        QString filePath;
        int pageIndex = 0;
        std::optional<pdf::PDFSpeechStartPosition> start;
        std::shared_ptr<const speech::MarkdownSpeechSnapshot> note;
        // A PDF's text already at hand (the checked text cut at the page); read from the file when absent.
        std::optional<pdf::PDFSpeechSnapshot> prepared;
    };
    struct WorkerState;
    // The preparation of a reading, on its worker. The worker may outlive the facet: it reads only `work` and
    // its own copies, and reaches `facet` only through steps posted to the main thread (checked against `alive`).
    static void runPreparation(ReadingFacet* facet, std::shared_ptr<WorkerState> work,
                               std::shared_ptr<std::atomic<bool>> alive, uint64_t run, std::stop_token stop,
                               const Options& options, ReadingSource source,
                               std::optional<speech::ReusableSession> reusable,
                               std::optional<speech::ReadingCuePhrases> phrases);
    // Creates the session of a prepared reading (on a worker, as the preparation) and begins it on the main
    // thread: the cue input made of the text and the phrases, the request for the document and page. Throws
    // what the request throws.
    static void beginSpeechSession(ReadingFacet* facet, std::shared_ptr<WorkerState> work,
                                   std::shared_ptr<std::atomic<bool>> alive, uint64_t run, const ReadingSource& source,
                                   const pdf::PDFSpeechSnapshot& snapshot, const std::optional<VoiceReference>& voice,
                                   std::optional<speech::ReusableSession> reusable,
                                   std::optional<speech::ReadingCuePhrases> phrases);
    void continueNoteReading(uint64_t run, const QString& notePath, bool fromSelection);
    // Ends the pictures' phase with its outcome once 2 s have passed since `started` (waiting for the rest).
    void finishPicturesPhase(uint64_t run, std::chrono::steady_clock::time_point started,
                             NoteHooks::DescriptionOutcome outcome, const QString& notePath, bool fromSelection);
    // A session that failed before any of the body was heard starts once more without the cue phrases.
    bool retryWithoutCuePhrases(uint64_t run);
    void beginResourcePause();
    void endResourcePause();
    void prepareReadingCues();
    // Plays a cue's music beside the speech, unstretched; false when there is none.
    // With `overlap` the next speech scheduled begins under the music's last 0.35 s.
    bool scheduleCueMusic(speech::ReadingAudioRole role, bool overlap);
    void startModelDownload(uint64_t run);
    void beginSession(uint64_t run, const speech::StartedSession& started);
    void followEvents(uint64_t run, std::string sessionID, uint64_t cursor);
    void segmentArrived(uint64_t run, speech::AudioSegment segment, std::optional<speech::SpeechNoiseBed> bed);
    // The service has generated the whole session.
    void generationCompleted(uint64_t run);
    // The session's events have ended: completed (the reading may end here) or failed (with the failure's data).
    void generationEnded(uint64_t run, bool failed, const nlohmann::json& failure);
    void fail(const L10n::LocalizedMessage& message);
    void startPlaybackIfBuffered(bool force);
    void scheduleReadySegments();
    // Opens the sound output when the first audio is scheduled; a failure ends the reading (false).
    bool startOutput();
    void beginSegment(const Scheduled& entry);
    void segmentDidFinish(const std::string& id);
    void audioClockTick();
    // Where the output stands in the entry's own frames: output frames for cue music, output frames of the
    // pause for a note's pause, timeline frames else.
    int64_t heardFrame(const Scheduled& entry) const;
    void playbackTick();
    void updateFollowPosition();
    // Tells the service how far its segment has been heard (`sessionID`, else the reading's session).
    void reportProgress(const std::string& segmentID, const std::string& state,
                        const std::optional<std::string>& sessionID, double playedSeconds);
    void endOfReading();
    void resetPlayback();
    void updateNoteFollowPosition();
    void setTextRanges(std::vector<speech::TextRange> ranges);
    void startHeartbeat();
    void stopHeartbeat();
    void shutdown(std::function<void()> done);
    void applyRateAndVolume();

    class StopChain;
    Options options_;
    // What the workers read and write besides their own copies: the run's serial, the service requests, the
    // chain of stops, the voices and the chosen speed (ReadingWorkerState.hpp).
    std::shared_ptr<WorkerState> work_;
    std::unique_ptr<speech::DocumentSpeechReaderController> reader_;
    std::weak_ptr<speech::SpeechServiceChannel> closingChannel_;  // the one the last shutdown is waiting for
    std::shared_ptr<speech::SpeechTimeline> timeline_;
    std::unique_ptr<AudioOutput> output_;
    // Stopped with the run it belongs to: that run's waits for the service end at once. Main thread only.
    std::stop_source runStop_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    uint64_t seenSpeedSettings_ = 0;  // the reader's speed settings already carried over

    SelectionStartProvider selectionStart_;
    std::optional<pdf::PDFSpeechSnapshot> snapshot_;
    std::optional<std::string> sourcePath_;
    std::optional<speech::ReusableSession> reusable_;
    std::vector<speech::AudioSegment> pending_;
    std::vector<Scheduled> scheduled_;
    std::optional<Scheduled> playing_;
    std::map<std::string, double> serviceDurations_;
    bool generationComplete_ = true;
    bool hasStartedAudio_ = false;
    bool startFromCache_ = false;
    double playedSeconds_ = 0;
    std::chrono::steady_clock::time_point segmentStartedAt_{};
    std::chrono::steady_clock::time_point lastProgressAt_{};
    std::optional<std::filesystem::path> audioDirectory_;  // the session's segment files
    std::optional<std::pair<int, int>> currentLines_;
    std::optional<int> currentPageIndex_;
    QTimer audioClock_;
    QTimer heartbeat_;
    int ticks_ = 0;
    bool modelDownloadAsked_ = false;
    std::optional<std::string> checkedPath_;
    std::optional<pdf::PDFSpeechSnapshot> readabilitySnapshot_;
    // A newer check makes an older one stop reading pages.
    std::shared_ptr<std::atomic<uint64_t>> availabilityCheck_ = std::make_shared<std::atomic<uint64_t>>(0);
    // The cues of the current reading: the spoken input with its phrases, and the music of each phase.
    std::optional<speech::ReadingCueInput> cueInput_;
    std::optional<speech::ReadingCuePhrases> cuePhrases_;
    std::vector<float> startMusic_, endMusic_;
    bool startCuePlayed_ = false;
    bool endCuePlayed_ = false;
    // Notes: the hooks of the note view on show, the whole note's snapshot (the reading lines), the snapshot
    // being read, the spoken ranges and the pauses already made.
    NoteHooks noteHooks_;
    std::optional<speech::MarkdownSpeechSnapshot> noteNavigation_;
    std::optional<speech::MarkdownSpeechSnapshot> noteSnapshot_;
    std::vector<speech::TextRange> currentTextRanges_;
    std::set<int64_t> consumedTransitions_;
    // A note's background noise: every body segment's WAV goes to the reading's analyser, whose latest bed
    // fills the pauses between sections and lies under the faded edges around them. The outgoing bed is the one under the edge before a pause, which that pause
    // continues.
    std::shared_ptr<speech::SpeechBackgroundNoiseAnalyzer> noiseAnalyzer_;
    std::vector<float> backgroundBed_, outgoingBed_;
    std::size_t bedCursor_ = 0;
    // The reading as it was started, for the retry without cue phrases.
    std::optional<ReadingSource> lastSource_;
    bool retriedWithoutCues_ = false;
    // The body's audio has come to the body's end (what may still fail is the end phrase); a body segment
    // has begun to play. Either rules out reading again without the cue phrases.
    bool bodyFullyGenerated_ = false;
    bool bodyHasStarted_ = false;
    ResourcePause resourcePause_;
    std::optional<std::string> resourcePauseID_;
};

}  // namespace tessaril
