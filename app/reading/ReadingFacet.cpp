#include "app/reading/ReadingFacet.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QUuid>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/reading/AudioOutput.hpp"
#include "app/reading/PDFSpeechText.hpp"
#include "pdf/PDFPageGeometry.hpp"
#include "app/reading/ReadingFacet_impl.hpp"
#include "app/reading/ReadingWorkerState.hpp"
#include "localization/L10n.hpp"
#include "models/DownloadCenter.hpp"
#include "platform/DecimalText.hpp"
#include "platform/Log.hpp"
#include "platform/Paths.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/ReadingCueSettings.hpp"
#include "speech/reading/ReadingProgress.hpp"
#include "speech/reading/ReadingServiceErrors.hpp"
#include "speech/reading/SpeechServiceRequests.hpp"
#include "speech/reading/SpeechTimeline.hpp"
#include "platform/AtomicFile.hpp"
#include "speech/voices/SpeechBackgroundNoiseAnalyzer.hpp"
#include "speech/voices/SpeechVoiceAudio.hpp"
#include "vault/organisation/SpeechVoiceChecks.hpp"

namespace tessaril {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using speech::ReaderError;
using namespace reading_impl;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The rate as its shortest decimal with at least one fraction digit ("1.0", "1.25"), whatever the locale.
std::string rateText(double rate) {
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, rate);
    std::string text(buffer, written.ptr);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::filesystem::path ReadingFacet::referenceVoice() const {
    return options_.referenceVoice.empty() ? lookUpBuiltInReferenceVoice() : options_.referenceVoice;
}

ReadingFacet::ReadingFacet(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      work_(std::make_shared<WorkerState>()),
      timeline_(std::make_shared<speech::SpeechTimeline>()),
      noiseAnalyzer_(std::make_shared<speech::SpeechBackgroundNoiseAnalyzer>()) {
    if (!options_.settings) options_.settings = platform::SettingsStore::standard();
    if (!options_.quitCoordinator) options_.quitCoordinator = &platform::QuitConfirmationCoordinator::shared();
    reader_ = std::make_unique<speech::DocumentSpeechReaderController>(options_.settings, *options_.quitCoordinator);
    reader_->setObserver([this] { publish(); });
    output_ = std::make_unique<AudioOutput>(timeline_, this);
    connect(output_.get(), &AudioOutput::failed, this, [this](const QString&) {
        if (reader_->sessionID()) fail(keyed("语音播放器尚未准备好。"));
    });
    connect(output_.get(), &AudioOutput::ranDry, this, [] { log(platform::LogLevel::notice, "audio output ran dry"); });
    audioClock_.setInterval(50);
    connect(&audioClock_, &QTimer::timeout, this, &ReadingFacet::audioClockTick);
    // Every 5 s on the dot: a quarter of the service's 20 s limit, without the coarse timer's slack.
    heartbeat_.setTimerType(Qt::PreciseTimer);
    heartbeat_.setInterval(5000);
    connect(&heartbeat_, &QTimer::timeout, this, [this] {
        detach([requests = work_->requests] {
            try {
                requests->perform("watchdog.heartbeat", "", Json::object(), {200});
            } catch (...) {
            }
        });
    });
    QPointer<ReadingFacet> self(this);
    work_->requests->setOnTimeout([self] {
        QMetaObject::invokeMethod(qApp, [self] {
            if (self) self->stopHeartbeat();
        }, Qt::QueuedConnection);
    });
    applyRateAndVolume();
}

ReadingFacet::~ReadingFacet() {
    alive_->store(false);
    work_->runSerial.fetch_add(1);
    runStop_.request_stop();
    audioClock_.stop();
    heartbeat_.stop();
    reader_->setObserver({});
    output_.reset();
    if (audioDirectory_) {
        std::error_code ignored;
        std::filesystem::remove_all(*audioDirectory_, ignored);
    }
}

void ReadingFacet::setSelectedVoiceReferenceProvider(VoiceReferenceProvider provider) {
    work_->setVoiceProvider(std::move(provider));
}

std::optional<ReadingFacet::VoiceReference> ReadingFacet::activeVoice() const { return work_->activeVoice(); }

bool ReadingFacet::isCurrent(uint64_t run) const { return work_->isCurrent(run); }

uint64_t ReadingFacet::renewRun() {
    reader_->renewRequestToken();
    runStop_.request_stop();
    runStop_ = std::stop_source();
    return work_->runSerial.fetch_add(1) + 1;
}

bool ReadingFacet::connected() const { return work_->requests->connected(); }

// Only the centre's table of installed folders counts: the folder is not opened here, and a folder given
// directly for the reading runs does not make the model installed.
bool ReadingFacet::speechModelInstalled() const {
    return options_.downloads && options_.downloads->installedDirectory(speechModelID).has_value();
}

std::optional<int> ReadingFacet::servicePid() const {
    const auto channel = work_->requests->channel();
    if (auto* client = dynamic_cast<speech::TtsClientChannel*>(channel.get())) return client->client().pid();
    return std::nullopt;
}

void ReadingFacet::publish() {
    applyRateAndVolume();
    emit changed();
}

void ReadingFacet::applyRateAndVolume() {
    const double rate = reader_->effectivePlaybackRate();
    const double previousRate = timeline_->rate();
    work_->speed.store(reader_->playbackSpeed());
    // A speed set (even the one in use, or one that clamps to the same rate) or another rate from the voice.
    const bool speedSet = reader_->playbackSpeedSettings() != seenSpeedSettings_;
    seenSpeedSettings_ = reader_->playbackSpeedSettings();
    if (rate != previousRate || speedSet) {
        // The position heard so far is kept across the change of speed: it is counted at the rate it was
        // heard at, since the reader already holds the new one.
        if (playing_ && reader_->state().kind == Kind::playing) {
            playedSeconds_ = playedSecondsAt(previousRate);
            segmentStartedAt_ = Clock::now();
        }
        timeline_->setRate(rate);
        if (playing_ && reader_->sessionID())
            reportProgress(playing_->segment.id, reader_->state().kind == Kind::paused ? "paused" : "playing", std::nullopt,
                           std::min(playedSecondsInSegment(), playing_->segment.duration));
    }
    timeline_->setVolume(reader_->playbackVolume());
}

void ReadingFacet::setState(State state, std::optional<L10n::LocalizedMessage> message) {
    reader_->setMessage(std::move(message));
    reader_->setState(std::move(state));
}

int ReadingFacet::outputUnderruns() const { return output_ ? output_->underruns() : 0; }

// MARK: Starting a PDF reading

void ReadingFacet::prepareReadingCues() {
    // The reading keeps its own copy of the stored choice; a change made meanwhile counts next time.
    const auto cues = speech::loadCueSettings(*options_.settings);
    cuePhrases_ = speech::cuePhrases(cues);
    const auto music = [](const speech::ReadingCueSelection& selection) -> std::vector<float> {
        const auto* cue = speech::ReadingCue::lookup(selection.musicID);
        const auto path = cue ? cue->resourcePath() : std::nullopt;
        if (!path) return {};
        try {
            std::ifstream in(*path, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return speech::decodeSpeechWAV(bytes).samples;
        } catch (const std::exception& error) {
            log(platform::LogLevel::error, "cue " + cue->filename + ": " + error.what());
            return {};
        }
    };
    startMusic_ = music(cues.start);
    endMusic_ = music(cues.end);
    startCuePlayed_ = false;
    endCuePlayed_ = false;
    cueInput_.reset();
}

bool ReadingFacet::scheduleCueMusic(speech::ReadingAudioRole role, bool overlap) {
    const auto& samples = role == speech::ReadingAudioRole::start ? startMusic_ : endMusic_;
    if (samples.empty()) return false;
    // The music plays at its own speed beside the speech; the phrase after it begins under its last 0.35 s.
    const auto frames = static_cast<int64_t>(samples.size());
    const int64_t overlapFrames = overlap ? static_cast<int64_t>(0.35 * speech::speechSampleRate) : 0;
    Scheduled entry;
    entry.cueMusic = true;
    entry.segment.id = role == speech::ReadingAudioRole::start ? "cue.start" : "cue.end";
    entry.segment.role = role;
    entry.segment.duration = static_cast<double>(samples.size()) / speech::speechSampleRate;
    entry.levels = speech::levelEnvelope(samples);
    const auto placed = timeline_->playCue(samples, frames - overlapFrames);
    entry.startFrame = placed.startFrame;
    entry.endFrame = placed.endFrame;
    const bool first = scheduled_.empty();
    scheduled_.push_back(entry);
    if (first) beginSegment(scheduled_.front());
    return true;
}

void ReadingFacet::startModelDownload(uint64_t run) {
    if (const auto start = options_.startModelDownload) {
        start();
        return;
    }
    models::DownloadCenter* downloads = options_.downloads;
    if (!downloads) return;
    // The install task runs (or is joined) here until the model is in place or the download stops; the
    // reading follows it through the centre's snapshots. A download that cannot start ends the reading with
    // its reason; a paused one is the waiting reading's to report.
    detach([facet = this, run, downloads, alive = alive_] {
        try {
            downloads->ensureInstalled(speechModelID, downloads->standardTransferOperation(speechModelID));
        } catch (const std::exception& error) {
            const auto snapshot = downloads->snapshot(speechModelID);
            if (snapshot && snapshot->status == models::DownloadArtifactStatus::paused) return;
            downloads->disarm(speechModelID);
            const auto message = L10n::LocalizedMessage::error(std::current_exception());
            postToMain(alive, [facet, run, message] {
                if (facet->isCurrent(run)) facet->fail(message);
            });
        }
    });
}

void ReadingFacet::beginSession(uint64_t run, const speech::StartedSession& started) {
    reusable_.reset();
    reader_->setSessionID(started.id);
    startFromCache_ = started.startFromCacheImmediately;
    setState(State::of(Kind::buffering), keyed("正在生成语音并缓冲…"));
    timeline_->clear();
    applyRateAndVolume();
    // The output runs from the session's start (silence until the first segment), as its folder is made.
    if (!startOutput()) return;
    // The session's segments are kept as files in a folder of its own until the reading ends.
    try {
        audioDirectory_ = speech::makeAudioDirectory();
    } catch (const std::exception& error) {
        fail(L10n::LocalizedMessage::error(std::current_exception()));
        return;
    }
    audioClock_.start();
    followEvents(run, started.id, started.eventCursor);
}

// MARK: Events and segments

void ReadingFacet::followEvents(uint64_t run, std::string sessionID, uint64_t cursor) {
    std::shared_ptr<const speech::MarkdownSpeechSnapshot> note;
    if (noteSnapshot_) note = std::make_shared<const speech::MarkdownSpeechSnapshot>(*noteSnapshot_);
    detach([facet = this, run, sessionID, cursor, cueInput = cueInput_, note, analyzer = noiseAnalyzer_,
            directory = audioDirectory_, voice = activeVoice(), work = work_, alive = alive_, stop = runStop_.get_token()] {
        const auto toMain = [alive](std::function<void()> step) { postToMain(alive, std::move(step)); };
        try {
            const auto followed = speech::followSession(
                *work->requests, sessionID, cursor, cueInput, note.get(),
                [facet, run, work, &toMain, &note, &analyzer, &directory, &voice](const speech::AudioSegment& fetched) {
                    if (!work->isCurrent(run)) return false;
                    speech::AudioSegment segment = fetched;
                    const bool body = segment.role == speech::ReadingAudioRole::body;
                    // A voice's pause preference lengthens the pauses of the body's segments (not the cue phrases').
                    if (voice && voice->pause != SpeechVoicePause::original && body) {
                        const auto lengthened = speech::voiceaudio::segmentWithPauses(
                            std::vector<std::uint8_t>(segment.data.begin(), segment.data.end()), voice->pause);
                        segment.data.assign(lengthened.begin(), lengthened.end());
                        // The buffering threshold counts the audio as it will be heard.
                        segment.duration = speech::decodeSpeechWAV(segment.data).seconds();
                    }
                    // Each body segment of a note is kept in the session's folder and adds what the file holds
                    // to the reading's noise estimate; a file that cannot be written, or an analysis that gives
                    // nothing, keeps the bed there was.
                    std::optional<speech::SpeechNoiseBed> bed;
                    if (note && body && directory)
                        bed = analyzer->analyzeSegmentFile(*directory / speech::segmentAudioFileName(segment.id),
                                                           segment.data);
                    if (!work->isCurrent(run)) return false;
                    toMain([facet, run, segment = std::move(segment), bed = std::move(bed)]() mutable {
                        facet->segmentArrived(run, std::move(segment), std::move(bed));
                    });
                    return true;
                },
                false,
                // Generation has ended; the events are followed on until the session ends.
                [facet, run, work, &toMain] {
                    if (!work->isCurrent(run)) return false;
                    toMain([facet, run] { facet->generationCompleted(run); });
                    return true;
                },
                // The speeds on offer follow the service's pace as each segment is announced.
                [facet, run, work, &toMain](double recommended) {
                    if (!work->isCurrent(run)) return;
                    toMain([facet, run, recommended] {
                        if (facet->isCurrent(run) && facet->reader_->sessionID())
                            facet->reader_->updateEnabledSpeeds(recommended);
                    });
                },
                stop);
            if (!work->isCurrent(run)) return;
            const bool failed = followed.failed;
            toMain([facet, run, failed, failure = followed.failure] { facet->generationEnded(run, failed, failure); });
        } catch (const std::exception& error) {
            if (!work->isCurrent(run)) return;
            const auto message = L10n::LocalizedMessage::error(std::current_exception());
            toMain([facet, run, message] {
                if (facet->isCurrent(run)) facet->fail(message);
            });
        }
    });
}

void ReadingFacet::segmentArrived(uint64_t run, speech::AudioSegment segment, std::optional<speech::SpeechNoiseBed> bed) {
    if (!isCurrent(run) || !reader_->sessionID()) return;
    if (bed && !bed->samples.empty()) backgroundBed_ = std::move(bed->samples);
    serviceDurations_[segment.id] = segment.serviceSeconds;
    // Service offsets of body segments are counted from the body's start.
    if (segment.role == speech::ReadingAudioRole::body && cueInput_ &&
        segment.endOffset >= cueInput_->bodyEnd - cueInput_->bodyStart)
        bodyFullyGenerated_ = true;
    // A start or end phrase only joins the queue: the buffering message and the start decision count body audio.
    if (segment.role != speech::ReadingAudioRole::body) {
        pending_.push_back(std::move(segment));
        if (hasStartedAudio_) scheduleReadySegments();
        return;
    }
    if (snapshot_) {
        const auto size = static_cast<int64_t>(snapshot_->text.toUtf8().size());
        const int64_t serviceStart = segment.startLine, serviceEnd = segment.endLine;
        if (segment.startOffset >= 0 && segment.startOffset < size)
            segment.startLine = reading::lineID(*snapshot_, segment.startOffset);
        const int64_t last = std::max(segment.startOffset, segment.endOffset - 1);
        int64_t endLine = serviceEnd;
        if (last >= 0 && last < size) endLine = reading::lineID(*snapshot_, last);
        segment.endLine = std::max(segment.startLine, endLine);
        if (segment.startLine != serviceStart || endLine != serviceEnd)
            log(platform::LogLevel::notice, "corrected " + segment.id + " lines " + std::to_string(serviceStart) + "-" +
                                                std::to_string(serviceEnd) + " to " + std::to_string(segment.startLine) +
                                                "-" + std::to_string(endLine));
    }
    pending_.push_back(std::move(segment));
    if (hasStartedAudio_) {
        scheduleReadySegments();
        return;
    }
    if (noteSnapshot_) {
        double buffered = 0;
        for (const auto& waiting : pending_)
            if (waiting.role == speech::ReadingAudioRole::body) buffered += std::max(waiting.duration, 0.0);
        const auto seconds = static_cast<int64_t>(buffered / reader_->effectivePlaybackRate());
        reader_->setMessage(L10n::LocalizedMessage::keyWith("read.markdown.bufferingSeconds", {std::to_string(seconds), "60"}));
    } else {
        reader_->setMessage(L10n::LocalizedMessage::keyWith(
            "read.service.bufferingSegments", {std::to_string(pending_.size()), rateText(reader_->effectivePlaybackRate())}));
    }
    startPlaybackIfBuffered(generationComplete_ || startFromCache_);
}

void ReadingFacet::generationCompleted(uint64_t run) {
    if (!isCurrent(run) || !reader_->sessionID()) return;
    generationComplete_ = true;
    // Everything there is has come: it plays without waiting for the buffering threshold.
    if (!hasStartedAudio_ && !pending_.empty()) {
        hasStartedAudio_ = true;
        scheduleReadySegments();
    }
}

void ReadingFacet::generationEnded(uint64_t run, bool failed, const Json& failure) {
    if (!isCurrent(run) || !reader_->sessionID()) return;
    if (failed) {
        if (bodyFullyGenerated_) {
            // The whole body is there; only the end phrase failed, so the reading ends without it.
            std::erase_if(pending_, [](const speech::AudioSegment& s) { return s.role == speech::ReadingAudioRole::end; });
        } else {
            if (retryWithoutCuePhrases(run)) return;
            log(platform::LogLevel::error, "TTS generation event failed: " + failure.dump());
            fail(L10n::LocalizedMessage::verbatim(speech::serviceErrorMessage(500, std::nullopt)));
            return;
        }
    }
    generationComplete_ = true;
    if (!hasStartedAudio_ && !pending_.empty()) {
        hasStartedAudio_ = true;
        scheduleReadySegments();
    }
    if (pending_.empty() && scheduled_.empty()) endOfReading();
}

void ReadingFacet::startPlaybackIfBuffered(bool force) {
    if (!reader_->sessionID() || hasStartedAudio_ || pending_.empty()) return;
    if (!force) {
        std::vector<double> durations;
        for (const auto& segment : pending_)
            if (segment.role == speech::ReadingAudioRole::body) durations.push_back(segment.duration);
        if (!speech::hasEnoughBufferedAudio(noteSnapshot_.has_value(), durations, reader_->effectivePlaybackRate())) return;
    }
    hasStartedAudio_ = true;
    scheduleReadySegments();
}

void ReadingFacet::scheduleReadySegments() {
    if (!reader_->sessionID() || reader_->state().kind == Kind::paused) return;
    // The start cue's music opens the reading once its audio is ready to play (buffered, or all there is), so
    // that the speech after it does not run dry.
    if (!startCuePlayed_ && !pending_.empty()) {
        startCuePlayed_ = true;
        scheduleCueMusic(speech::ReadingAudioRole::start, cueInput_ && cueInput_->startText.has_value());
        if (!reader_->sessionID()) return;  // the sound output could not open
    }
    while (!pending_.empty()) {
        // The end cue's music comes between the body and the end phrase, once the body has been heard.
        if (pending_.front().role == speech::ReadingAudioRole::end && !endCuePlayed_) {
            if (!scheduled_.empty()) return;
            endCuePlayed_ = true;
            scheduleCueMusic(speech::ReadingAudioRole::end, true);
            if (!reader_->sessionID()) return;  // the sound output could not open
        }
        // A note pauses between sections before the segment that starts at a pause, once per pause.
        if (noteSnapshot_ && pending_.front().role == speech::ReadingAudioRole::body) {
            const int64_t offset = pending_.front().startOffset;
            const auto transition = std::find_if(noteSnapshot_->transitions.begin(), noteSnapshot_->transitions.end(),
                                                 [&](const auto& t) { return t.offset == offset; });
            if (transition != noteSnapshot_->transitions.end() && consumedTransitions_.insert(offset).second &&
                transition->duration > 0) {
                Scheduled pause;
                pause.segment.id = "pause." + std::to_string(offset);
                pause.segment.role = speech::ReadingAudioRole::body;
                pause.transitionFocus = transition->focusBefore;
                pause.pause = true;
                // The pause carries on the background noise of the edge before it (silence without a bed), mixed
                // in beside the speech: it lasts its seconds and sounds the same at any speed, also when the
                // speed changes during it.
                const auto frames = static_cast<std::size_t>(transition->duration * speech::speechSampleRate);
                pause.segment.duration = static_cast<double>(frames) / speech::speechSampleRate;
                const auto& bed = outgoingBed_.empty() ? backgroundBed_ : outgoingBed_;
                std::vector<float> noise = speech::noiseBedLoop(bed, bedCursor_, frames);
                pause.levels.assign(static_cast<std::size_t>(std::ceil(pause.segment.duration * 40)) + 1, 0.0f);
                timeline_->schedulePause(pause.segment.id, frames, std::move(noise));
                pause.startFrame = 0;
                pause.endFrame = static_cast<int64_t>(frames);
                const bool first = scheduled_.empty();
                scheduled_.push_back(pause);
                if (first) beginSegment(scheduled_.front());
                if (!reader_->sessionID()) return;  // the sound output could not open
            }
        }
        speech::AudioSegment segment = std::move(pending_.front());
        pending_.erase(pending_.begin());
        std::vector<float> samples;
        try {
            if (!audioDirectory_) throw ReaderError(keyed("语音播放器尚未准备好。"));
            // The segment is kept in the session's folder and played from what the file holds.
            const auto file = *audioDirectory_ / speech::segmentAudioFileName(segment.id);
            platform::writeFileAtomically(file, segment.data, 0600);
            std::ifstream in(file, std::ios::binary);
            if (!in) throw std::system_error(errno, std::generic_category(), "open " + file.string());
            std::string stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            if (in.bad()) throw std::system_error(errno, std::generic_category(), "read " + file.string());
            samples = speech::decodeSpeechWAV(stored).samples;
            if (samples.empty()) throw ReaderError(keyed("TTS 音频声道与播放器不匹配。"));
        } catch (const std::exception& error) {
            fail(L10n::LocalizedMessage::error(std::current_exception()));
            return;
        }
        // A note's segment fades in after a pause and out before one, over the background noise.
        if (noteSnapshot_ && segment.role == speech::ReadingAudioRole::body) {
            const auto edges = speech::transitionEdges(noteSnapshot_->text, noteSnapshot_->transitionOffsets(),
                                                       segment.startOffset, segment.endOffset);
            speech::applyEdgeFades(samples, edges.startsAtTransition, edges.endsAtTransition);
            if (!backgroundBed_.empty()) {
                speech::mixNoiseBedAtEdges(samples, backgroundBed_, bedCursor_, edges.startsAtTransition,
                                           edges.endsAtTransition);
                if (edges.endsAtTransition) outgoingBed_ = backgroundBed_;
            }
        }
        Scheduled entry;
        entry.levels = speech::levelEnvelope(samples);
        log(platform::LogLevel::info, "audio envelope " + segment.id + ": " + std::to_string(entry.levels.size()) + " windows");
        segment.duration = static_cast<double>(samples.size()) / speech::speechSampleRate;
        segment.data.clear();
        const auto placed = timeline_->schedule(segment.id, std::move(samples));
        entry.segment = std::move(segment);
        entry.startFrame = placed.startFrame;
        entry.endFrame = placed.endFrame;
        const bool first = scheduled_.empty();
        scheduled_.push_back(entry);
        if (first) beginSegment(scheduled_.front());
    }
}

bool ReadingFacet::startOutput() {
    if (output_->isRunning()) return true;
    QString error;
    if (output_->start(&error)) return true;
    // The format is always at hand (floats, else 16-bit samples): what fails is the output itself.
    log(platform::LogLevel::error, "audio output: " + error.toStdString());
    fail(L10n::LocalizedMessage::error(std::make_exception_ptr(std::runtime_error("audio output: " + error.toStdString()))));
    return false;
}

void ReadingFacet::beginSegment(const Scheduled& entry) {
    if (!startOutput()) return;
    const bool paused = reader_->state().kind == Kind::paused;
    playing_ = entry;
    playedSeconds_ = 0;
    segmentStartedAt_ = Clock::now();
    if (entry.segment.role == speech::ReadingAudioRole::body && !entry.cueMusic && !entry.pause)
        bodyHasStarted_ = true;
    setState(State::of(paused ? Kind::paused : Kind::playing), paused ? std::optional(keyed("已暂停")) : std::nullopt);
    // A spoken segment starts at its first line; a phrase or the music of a cue lights no line.
    std::optional<std::pair<int, int>> lines;
    const bool spoken = entry.segment.role == speech::ReadingAudioRole::body && !entry.cueMusic && !entry.transitionFocus;
    if (spoken) lines = std::pair<int, int>{static_cast<int>(entry.segment.startLine), static_cast<int>(entry.segment.startLine)};
    if ((spoken || entry.segment.role != speech::ReadingAudioRole::body) && currentLines_ != lines) {
        currentLines_ = lines;
        emit readingPositionChanged();
    }
    if (entry.transitionFocus) {
        setTextRanges({*entry.transitionFocus});
    } else if (entry.segment.role != speech::ReadingAudioRole::body) {
        setTextRanges({});
    }
    updateFollowPosition();
    reportProgress(entry.segment.id, paused ? "paused" : "playing", std::nullopt,
                   std::min(playedSecondsInSegment(), entry.segment.duration));
}

void ReadingFacet::audioClockTick() {
    if (!output_->isRunning()) return;
    // Cue music is placed in output frames; speech under its end is reported heard once the music is over.
    if (!scheduled_.empty() && scheduled_.front().cueMusic && output_->playedFrames() >= scheduled_.front().endFrame)
        segmentDidFinish(scheduled_.front().segment.id);
    if (output_->isRunning() && (scheduled_.empty() || !scheduled_.front().cueMusic)) {
        for (const auto& id : timeline_->takeHeard(output_->playedFrames())) segmentDidFinish(id);
    }
    if (++ticks_ % 5 == 0) playbackTick();
}

int64_t ReadingFacet::heardFrame(const Scheduled& entry) const {
    const int64_t played = output_->playedFrames();
    if (entry.pause) return timeline_->pauseFramesHeard(entry.segment.id, played);
    return entry.cueMusic ? played : timeline_->timelineFrameAt(played);
}

void ReadingFacet::segmentDidFinish(const std::string& id) {
    if (scheduled_.empty() || scheduled_.front().segment.id != id) return;
    reportProgress(id, "playing", std::nullopt, scheduled_.front().segment.duration);
    scheduled_.erase(scheduled_.begin());
    if (!scheduled_.empty()) {
        beginSegment(scheduled_.front());
        return;
    }
    playing_.reset();
    if (!pending_.empty()) {
        scheduleReadySegments();
    } else if (!generationComplete_) {
        setState(State::of(Kind::buffering), keyed("正在等待下一段语音…"));
        log(platform::LogLevel::notice, "audio underrun after " + id);
        if (const auto session = reader_->sessionID()) {
            // What the service was doing when the audio ran out; nothing of it reaches the reading.
            detach([requests = work_->requests, id = *session] {
                try {
                    const Json reply = speech::replyObject(requests->perform("session.segments", id, Json::object(), {200}));
                    const auto number = [&](const char* key) {
                        const auto found = reply.find(key);
                        return found != reply.end() && found->is_number() ? found->get<double>() : 0.0;
                    };
                    const auto state = reply.find("state");
                    const auto cache = reply.find("cache_bytes");
                    log(platform::LogLevel::info,
                        "underrun service state=" +
                            (state != reply.end() && state->is_string() ? state->get<std::string>() : std::string("?")) +
                            ", current_rtf=" + platform::fixedDecimal(number("current_rtf"), 6) + ", overall_rtf=" +
                            platform::fixedDecimal(number("overall_rtf"), 6) + ", cache_bytes=" +
                            std::to_string(cache != reply.end() && cache->is_number_integer() ? cache->get<long>() : 0L));
                } catch (const std::exception&) {
                }
            });
        }
    } else {
        endOfReading();
    }
}

void ReadingFacet::playbackTick() {
    updateFollowPosition();
    const auto now = Clock::now();
    if (now - lastProgressAt_ < 1s) return;
    lastProgressAt_ = now;
    if (reader_->sessionID() && playing_)
        reportProgress(playing_->segment.id, reader_->state().kind == Kind::paused ? "paused" : "playing", std::nullopt,
                       std::min(playedSecondsInSegment(), playing_->segment.duration));
}

double ReadingFacet::playedSecondsInSegment() const { return playedSecondsAt(reader_->effectivePlaybackRate()); }

double ReadingFacet::playedSecondsAt(double rate) const {
    if (!playing_) return 0;
    if (reader_->state().kind == Kind::paused) return playedSeconds_;
    const double duration = playing_->segment.duration;
    // Cue music and a note's pauses are not stretched: they play a second a second at any speed.
    const double clock = playedSeconds_ + (playing_->cueMusic || playing_->pause ? 1.0 : rate) *
                                              std::max(0.0, seconds(Clock::now() - segmentStartedAt_));
    if (output_->isRunning()) {
        const int64_t heard = heardFrame(*playing_);
        if (heard >= playing_->startFrame) {
            const double rendered = std::min(static_cast<double>(heard - playing_->startFrame) / speech::speechSampleRate, duration);
            return std::min(clock + 0.25, rendered);
        }
    }
    return std::min(clock, duration);
}

int64_t ReadingFacet::heardFramesOfSegment() const {
    if (!playing_ || !output_->isRunning()) return 0;
    return std::max<int64_t>(0, heardFrame(*playing_) - playing_->startFrame);
}

double ReadingFacet::currentAudioLevel() const {
    if (reader_->state().kind != Kind::playing || !playing_ || playing_->levels.empty()) return 0;
    return speech::levelAt(playing_->levels, playedSecondsInSegment());
}

void ReadingFacet::updateFollowPosition() {
    if (noteSnapshot_) {
        updateNoteFollowPosition();
        return;
    }
    if (!playing_ || playing_->segment.role != speech::ReadingAudioRole::body || !snapshot_) return;
    const auto& segment = playing_->segment;
    const double fraction = reading::spokenFraction(playedSecondsInSegment(), segment.duration);
    const auto window = reading::pdfReadingWindow(*snapshot_, static_cast<int>(segment.startLine),
                                                  static_cast<int>(segment.endLine), segment.startOffset,
                                                  std::max(segment.startOffset, segment.endOffset), fraction);
    if (!window) return;
    const std::pair<int, int> lines{window->firstLine, window->lastLine};
    if (currentLines_ == lines && currentPageIndex_ == window->pageIndex) return;
    currentLines_ = lines;
    currentPageIndex_ = window->pageIndex;
    reader_->setReadingLines(window->firstLine, static_cast<int>(snapshot_->lines.size()));
    emit readingPositionChanged();
}

void ReadingFacet::reportProgress(const std::string& segmentID, const std::string& state,
                                  const std::optional<std::string>& sessionID, double playedSeconds) {
    const auto session = sessionID ? sessionID : reader_->sessionID();
    // Cue music and the pauses between a note's sections are played in turn with the speech, but they are no
    // segments of the service's: it hears only of its own.
    if (!session || segmentID == "cue.start" || segmentID == "cue.end" || segmentID.starts_with("pause.")) return;
    std::vector<speech::ScheduledLength> lengths;
    lengths.reserve(scheduled_.size());
    for (const Scheduled& entry : scheduled_) lengths.push_back({entry.segment.id, entry.segment.duration});
    const double local = speech::localSegmentLength(
        lengths, segmentID, playing_ ? std::optional(playing_->segment.duration) : std::nullopt, playedSeconds);
    std::optional<double> service;
    if (const auto found = serviceDurations_.find(segmentID); found != serviceDurations_.end()) service = found->second;
    const auto payload = speech::progressPayload(segmentID, speech::reportedPlayedSeconds(playedSeconds, local, service),
                                                 reader_->effectivePlaybackRate(), state);
    detach([requests = work_->requests, id = *session, payload] { speech::sendProgress(*requests, id, payload); });
}

void ReadingFacet::endOfReading() {
    // Without an end phrase the end cue's music still closes the reading.
    if (!endCuePlayed_) {
        endCuePlayed_ = true;
        if (scheduleCueMusic(speech::ReadingAudioRole::end, false)) return;
    }
    stopReading(true, false);
}

// MARK: Pause, stop, failure

void ReadingFacet::togglePause() {
    const auto session = reader_->sessionID();
    if (!session) return;
    const auto control = [this, id = *session](const char* action) {
        detach([requests = work_->requests, id, action = std::string(action)] {
            try {
                requests->perform("session.control", id, Json{{"action", action}}, {200});
            } catch (...) {
            }
        });
    };
    if (reader_->state().kind == Kind::playing) {
        playedSeconds_ = playedSecondsInSegment();
        output_->pause();
        setState(State::of(Kind::paused), keyed("已暂停"));
        control("pause");
        if (playing_) reportProgress(playing_->segment.id, "paused", std::nullopt, std::min(playedSecondsInSegment(), playing_->segment.duration));
    } else if (reader_->state().kind == Kind::paused) {
        segmentStartedAt_ = Clock::now();
        output_->resume();
        setState(State::of(Kind::playing), std::nullopt);
        control("resume");
        if (playing_) reportProgress(playing_->segment.id, "playing", std::nullopt, std::min(playedSecondsInSegment(), playing_->segment.duration));
        if (scheduled_.empty()) {
            if (!pending_.empty()) scheduleReadySegments();
            else if (generationComplete_) endOfReading();
        }
    }
}

void ReadingFacet::resetPlayback() {
    audioClock_.stop();
    if (audioDirectory_) {
        std::error_code ignored;
        std::filesystem::remove_all(*audioDirectory_, ignored);
        audioDirectory_.reset();
    }
    output_->stop();
    timeline_->clear();
    pending_.clear();
    scheduled_.clear();
    playing_.reset();
    serviceDurations_.clear();
    generationComplete_ = true;
    bodyFullyGenerated_ = false;
    hasStartedAudio_ = false;
    startFromCache_ = false;
    playedSeconds_ = 0;
    const bool hadPosition = currentLines_ || currentPageIndex_;
    currentLines_.reset();
    currentPageIndex_.reset();
    reader_->setReadingLines(std::nullopt, noteNavigation_ && reader_->isMarkdownDocument()
                                               ? static_cast<int>(noteNavigation_->lines.size()) : 0);
    consumedTransitions_.clear();
    // The next reading estimates its noise afresh.
    noiseAnalyzer_ = std::make_shared<speech::SpeechBackgroundNoiseAnalyzer>();
    backgroundBed_.clear();
    outgoingBed_.clear();
    bedCursor_ = 0;
    if (!currentTextRanges_.empty()) {
        currentTextRanges_.clear();
        emit readingPositionChanged();
    } else if (hadPosition) {
        emit readingPositionChanged();
    }
}

void ReadingFacet::stopReading(bool notifyService, bool discard) {
    // The cues go first; their text still makes the kept session's digest.
    const std::optional<std::string> cueText = cueInput_ ? std::optional(cueInput_->text) : std::nullopt;
    cuePhrases_.reset();
    cueInput_.reset();
    startCuePlayed_ = false;
    endCuePlayed_ = false;
    // A note's session is never kept for a restart.
    discard = discard || noteSnapshot_.has_value() || reader_->isMarkdownDocument();
    consumedTransitions_.clear();
    reader_->setReadingImageDescriptions(false);
    const std::optional<std::string> oldReusable = reusable_ ? std::optional(reusable_->id) : std::nullopt;
    endResourcePause();
    renewRun();
    const auto oldSession = reader_->sessionID();
    if (discard) {
        reusable_.reset();
    } else if (oldSession && sourcePath_ && snapshot_) {
        reusable_ = speech::ReusableSession{*oldSession, *sourcePath_, snapshot_->startPageIndex,
                                            speech::textDigest(cueText.value_or(snapshot_->text.toStdString()))};
    }
    // The session's files go once the reading has ended.
    const auto folder = std::exchange(audioDirectory_, std::nullopt);
    resetPlayback();
    reader_->setSessionID(std::nullopt);
    snapshot_.reset();
    noteSnapshot_.reset();
    sourcePath_.reset();
    reader_->setSourceDocumentURL(std::nullopt);
    setState(State::of(Kind::idle), std::nullopt);
    if (folder) {
        std::error_code ignored;
        std::filesystem::remove_all(*folder, ignored);
    }
    std::vector<std::string> deletions;
    if (discard) {
        if (oldSession) deletions.push_back(*oldSession);
        if (oldReusable && oldReusable != oldSession) deletions.push_back(*oldReusable);
    }
    if (!notifyService || (!oldSession && deletions.empty())) return;
    work_->stops.append([requests = work_->requests, oldSession, deletions] {
        if (oldSession) {
            try {
                requests->perform("session.control", *oldSession, Json{{"action", "stop"}}, {200, 202, 404});
            } catch (...) {
            }
        }
        for (const auto& id : deletions) requests->deleteSession(id);
    });
}

void ReadingFacet::fail(const L10n::LocalizedMessage& message) {
    reusable_.reset();
    renewRun();
    const auto oldSession = reader_->sessionID();
    reader_->setSessionID(std::nullopt);
    resetPlayback();
    // The image-description flag is not touched: it belongs to the description phase of a note.
    snapshot_.reset();
    noteSnapshot_.reset();
    endResourcePause();
    sourcePath_.reset();
    reader_->setSourceDocumentURL(std::nullopt);
    setState(State::failed(message.text()), message);
    stopHeartbeat();
    // Dropping the connection ends the abandoned session: the service shuts down with its one client.
    work_->requests->setChannel(nullptr);
    if (oldSession) detach([requests = work_->requests, id = *oldSession] { requests->deleteSession(id); });
}

bool ReadingFacet::retryWithoutCuePhrases(uint64_t run) {
    // Only once, only before the body began to play or came to its end, and only when there were phrases to
    // leave out.
    if (!isCurrent(run) || retriedWithoutCues_ || bodyFullyGenerated_ || bodyHasStarted_ || !lastSource_ || !cueInput_ ||
        (!cueInput_->startText && !cueInput_->endText))
        return false;
    retriedWithoutCues_ = true;
    log(platform::LogLevel::info, "the session failed before the body; reading again without the cue phrases");
    const auto failedSession = reader_->sessionID();
    const uint64_t retry = renewRun();
    resetPlayback();
    reader_->setSessionID(std::nullopt);
    if (failedSession) work_->stops.append([requests = work_->requests, id = *failedSession] { requests->deleteSession(id); });
    cuePhrases_.reset();
    cueInput_.reset();
    startCuePlayed_ = false;
    endCuePlayed_ = false;
    generationComplete_ = false;
    if (noteSnapshot_) reader_->setReadingLines(reader_->currentReadingLine(), reader_->readingLineCount());
    // The service, its model and the voice are as the preparation left them: only a new session of the same
    // text starts, the body alone now, for the same document and page.
    pdf::PDFSpeechSnapshot snapshot = snapshot_.value_or(pdf::PDFSpeechSnapshot{});
    detach([facet = this, work = work_, alive = alive_, retry, source = *lastSource_, snapshot = std::move(snapshot),
            voice = activeVoice()] {
        if (!*alive) return;
        try {
            beginSpeechSession(facet, work, alive, retry, source, snapshot, voice, std::nullopt, std::nullopt);
        } catch (const Superseded&) {
        } catch (const std::exception&) {
            const auto message = L10n::LocalizedMessage::error(std::current_exception());
            if (work->isCurrent(retry))
                postToMain(alive, [facet, retry, message] {
                    if (facet->isCurrent(retry)) facet->fail(message);
                });
        }
    });
    return true;
}

void ReadingFacet::beginResourcePause() {
    // A held pause is given back before the next one is taken.
    endResourcePause();
    const auto begin = resourcePause_.begin;
    if (!begin) return;
    resourcePauseID_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    begin(*resourcePauseID_);
}

void ReadingFacet::endResourcePause() {
    if (!resourcePauseID_) return;
    const std::string id = *resourcePauseID_;
    resourcePauseID_.reset();
    if (const auto end = resourcePause_.end) end(id);
}

// MARK: Heartbeat and shutdown

void ReadingFacet::startHeartbeat() { heartbeat_.start(); }

void ReadingFacet::stopHeartbeat() { heartbeat_.stop(); }

void ReadingFacet::shutdownService(std::function<void()> done) { shutdown(std::move(done)); }

void ReadingFacet::prepareForTermination(std::function<void()> done) { shutdown(std::move(done)); }

void ReadingFacet::terminateService() {
    auto channel = closingChannel_.lock();
    if (!channel) channel = work_->requests->channel();
    if (auto* client = dynamic_cast<speech::TtsClientChannel*>(channel.get())) client->client().terminate();
}

void ReadingFacet::shutdown(std::function<void()> done) {
    stopReading(false, false);
    stopHeartbeat();
    const auto channel = work_->requests->channel();
    if (!channel) {
        if (done) done();
        return;
    }
    closingChannel_ = channel;
    // The completion runs once the service process is gone, or after 4 s; it does not need the facet.
    detach([requests = work_->requests, channel, done = std::move(done)] {
        const auto deadline = Clock::now() + 4s;
        const tts::Reply reply = channel->call("service.shutdown", "", "{}", {}, 4s);
        if (reply.status == 0 && !reply.timedOut)
            log(platform::LogLevel::debug, "TTS shutdown transport: the connection to the speech service ended");
        if (auto* client = dynamic_cast<speech::TtsClientChannel*>(channel.get())) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left > 0ms) client->client().waitForExit(left);
        }
        if (requests->channel() == channel) requests->setChannel(nullptr);
        if (done) QMetaObject::invokeMethod(qApp, done, Qt::QueuedConnection);
    });
}

}  // namespace tessaril
