/*
 * Keeps the voice list, one draft at a time (recorded, imported or being edited), and the sound
 * being listened to. Slow work runs on detached threads through offMain, and its answer comes back
 * as a queued call on the main thread, where the state is changed and published. Two checks sort
 * out late answers: the shared alive flag drops them once the manager is gone, and a token,
 * renewed by each take, import and stop, drops those of a job that has been replaced. A take or an
 * imported file becomes a draft, transcription adds its text, and saving hands both to the store
 * and reads the list again. While such a job runs, working_, saving_ and a registered quit reason
 * mark it.
 */
#include "app/voices/SpeechVoiceManager.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <cmath>
#include <thread>

#include "app/reading/AudioOutput.hpp"
#include "app/voices/MicrophoneCapture.hpp"
#include "localization/L10n.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/Errors.hpp"
#include "platform/Paths.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/Uuid.hpp"
#include "speech/reading/SpeechTimeline.hpp"
#include "speech/voices/SpeechVoiceImport.hpp"
#include "speech/voices/SpeechVoiceTranscription.hpp"
#include "vault/UnicodeText.hpp"
#include "vault/VaultStore.hpp"
#include "vault/organisation/SpeechVoiceChecks.hpp"

namespace tessaril {

namespace {

using Case = SpeechVoiceError::Case;
constexpr std::string_view builtInID = speechvoice::builtInVoiceID;
constexpr int recordingRate = 24'000;
constexpr std::size_t meterFrames = recordingRate / 10;  // one meter value per 0.1 s
constexpr double longestTake = 30.0;
// 30 s at 24,000 samples a second: 720,000 samples, which is exactly 300 meter windows of 2,400.
constexpr std::size_t takeFrames = static_cast<std::size_t>(longestTake * recordingRate);

// What a job left behind: value when it returned, error when it threw. Just one of the two is set.
template <class R>
struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
};

// Runs `work` on a worker thread and hands its outcome to `done` on the main thread, unless the manager has
// gone meanwhile (checked there, where it is destroyed).
template <class R, class Work, class Done>
void offMain(const std::shared_ptr<std::atomic<bool>>& alive, Work work, Done done) {
    // The thread is detached and nothing waits for it, so `work` must own or share everything it
    // uses; it may still run after the manager is gone.
    std::thread([alive, work = std::move(work), done = std::move(done)]() mutable {
        auto outcome = std::make_shared<Outcome<R>>();
        try {
            outcome->value = work();
        } catch (...) {
            outcome->error = std::current_exception();
        }
        QMetaObject::invokeMethod(qApp, [alive, outcome, done = std::move(done)]() mutable {
            if (*alive) done(std::move(*outcome));
        }, Qt::QueuedConnection);
    }).detach();
}

// Looks the key up in the language of the moment. A stored result keeps that language, which is
// why errors hold a render function instead.
std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// Nothing but white space and line breaks (Unicode's, not only ASCII's).
bool blank(const std::string& value) { return unicode_text::trimmedWhitespaceAndNewlines(value).empty(); }

// The result of a reload, with its errors as data, so that a read which fails halfway still
// delivers what came before. `selected` is set only when neither of the first two errors is.
struct Library {
    std::vector<SpeechVoice> voices;
    std::exception_ptr voicesError;
    std::optional<std::string> selected;
    std::exception_ptr selectedError;
    std::set<std::string> unavailable;
    bool fellBack = false;
    std::exception_ptr fallbackError;
};

// Everything a reload reads, in one worker job: the list, the selection, each recording's check and the
// fallback of a selection that can no longer be used.
Library readLibrary(VaultStore& store) {
    Library library;
    try {
        library.voices = store.fetchSpeechVoices();
    } catch (...) {
        library.voicesError = std::current_exception();
        return library;
    }
    try {
        library.selected = store.fetchSelectedSpeechVoiceID();
    } catch (...) {
        library.selectedError = std::current_exception();
        return library;
    }
    // Called for its check alone: it throws for a recording that cannot be used. Catching inside
    // the loop marks that one voice and lets the others be checked.
    for (const SpeechVoice& voice : library.voices) {
        try {
            store.speechVoiceAudioURL(voice.id);
        } catch (...) {
            library.unavailable.insert(voice.id);
        }
    }
    const std::string builtIn(builtInID);
    // Falls back only onto a built-in voice that passed its own check. When the built-in voice is
    // itself the unusable selection, the second condition fails and the stored selection stays as
    // it is.
    if (library.unavailable.contains(*library.selected) && !library.unavailable.contains(builtIn)) {
        try {
            store.speechVoiceAudioURL(builtIn);
            store.selectSpeechVoice(builtIn);
            library.fellBack = true;
        } catch (...) {
            library.fallbackError = std::current_exception();
        }
    }
    return library;
}

}  // namespace

// The samples of the running take and its meter, filled on the capture thread.
struct SpeechVoiceManager::Take {
    // Guards everything below. The take is held by a shared pointer in both the manager and the
    // capture callback, so a buffer that arrives late still has a take to write to.
    std::mutex mutex;
    std::vector<float> samples;
    double sum = 0;        // squares of the current meter window
    float peak = 0;        // of the current meter window
    std::size_t frames = 0;  // in the current meter window
};

SpeechVoiceManager::SpeechVoiceManager(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), selectedID_(builtInID),
      language_(recordingLanguage(L10n::currentLanguageCode())), token_(platform::randomUUID()) {
    if (!options_.quitCoordinator) options_.quitCoordinator = &platform::QuitConfirmationCoordinator::shared();
    transcriber_ = std::make_shared<speech::SpeechVoiceTranscription>(options_.recognizer);
    transcriber_->setWatchdog(options_.transcriptionWatchdog);
    timeline_ = std::make_shared<speech::SpeechTimeline>();
    output_ = std::make_unique<AudioOutput>(timeline_, this);
    // The end of a sound is found by looking, every 50 ms, at how far the output has played; see
    // playbackTick().
    playbackClock_ = new QTimer(this);
    playbackClock_->setInterval(50);
    connect(playbackClock_, &QTimer::timeout, this, &SpeechVoiceManager::playbackTick);
    connect(output_.get(), &AudioOutput::failed, this, [this](const QString&) { stopPlayback(); });
}

SpeechVoiceManager::~SpeechVoiceManager() {
    // Comes first: answers already queued, and those that workers will still post, then find the
    // flag false and leave the dead manager alone. It also ends the wait of a reader in
    // reloadAndWait().
    alive_->store(false);
    output_.reset();
    if (operation_) operation_->request_stop();
    if (options_.capture && recording_) options_.capture->stop();
    endQuitGuard();
    // The provider captured `this`, so it must not stay with a reader that outlives the manager.
    if (reader_) reader_->setSelectedVoiceReferenceProvider({});
}

void SpeechVoiceManager::setReader(ReadingFacet* reader) {
    reader_ = reader;
    // The provider needs both a reader and a store. attachStore() has the same step, so the two
    // may arrive in either order.
    if (reader_ && store_) reader_->setSelectedVoiceReferenceProvider([this] { return selectedVoiceReference(); });
}

std::string SpeechVoiceManager::recordingLanguage(const std::string& code) {
    // The longer prefix has to be tested first, since "zh" matches it too. "zh-Hant-TW" gives
    // "zh-hant", plain "zh" gives "zh-hans", and "fr" gives "en". The results are also part of the
    // prompt recordings' file names.
    if (code.starts_with("zh-Hant")) return "zh-hant";
    if (code.starts_with("zh")) return "zh-hans";
    return "en";
}

SpeechVoiceInputStatus SpeechVoiceManager::inputStatusFor(double average, double peak) {
    // Levels in dB, and the order decides. An average of -60 is silent even with a peak of -0.5;
    // an average of -20 with that peak is loud; an average of -45 with a peak of -10 is quiet.
    if (!std::isfinite(average) || average < -55) return SpeechVoiceInputStatus::silent;
    if (peak >= -1) return SpeechVoiceInputStatus::loud;
    if (average < -38) return SpeechVoiceInputStatus::quiet;
    return SpeechVoiceInputStatus::normal;
}

float SpeechVoiceManager::meterLevel(double average) {
    // Maps -60 to 0 dB onto 0 to 1, so -30 dB gives 0.5 and anything outside is clamped. NaN is
    // caught apart, because clamping would let it through.
    const double level = (average + 60) / 60;
    return std::isnan(level) ? 0.0f : static_cast<float>(std::clamp(level, 0.0, 1.0));
}

void SpeechVoiceManager::setError(const std::exception_ptr& error) {
    setErrorText([error] { return L10n::userMessage(error); });
}

void SpeechVoiceManager::setErrorText(std::function<std::string()> render) {
    // The function is kept along with its text, so that error() can say the same thing again after
    // a language change. It must therefore hold whatever it needs by value.
    error_ = ErrorText{std::move(render), {}, {}};
    error_->language = L10n::currentLanguageCode();
    error_->text = error_->render();
}

std::optional<std::string> SpeechVoiceManager::error() const {
    if (!error_) return std::nullopt;
    if (const std::string language = L10n::currentLanguageCode(); language != error_->language) {
        // Refreshes the cached text although the method is const, so it belongs on the main thread
        // like the other users of error_.
        error_->text = error_->render();
        error_->language = language;
    }
    return error_->text;
}

void SpeechVoiceManager::stopReading() {
    if (reader_) reader_->stopReading(true, true);
}

// Makes every answer still under way for the old token stale: jobs carry a copy of the token they
// began with and compare it when they come back.
std::string SpeechVoiceManager::renewToken() {
    token_ = platform::randomUUID();
    return token_;
}

// MARK: Library

void SpeechVoiceManager::attachStore(std::shared_ptr<VaultStore> store) {
    // Ends a draft or a sound that belongs to the former store before the new one takes its place.
    stop();
    store_ = std::move(store);
    if (reader_) reader_->setSelectedVoiceReferenceProvider([this] { return selectedVoiceReference(); });
    reload();
}

// Without a store `done` runs before this returns; otherwise it runs later on the main thread. If
// the manager goes away first, it does not run at all.
void SpeechVoiceManager::reload(std::function<void()> done) {
    if (!store_) {
        if (done) done();
        return;
    }
    offMain<Library>(alive_, [store = store_] { return readLibrary(*store); }, [this, done](Outcome<Library> outcome) {
        // readLibrary() carries the store's exceptions inside the Library, so the value is there
        // even when the store failed.
        const Library& library = *outcome.value;
        if (library.voicesError) {
            setError(library.voicesError);
        } else {
            // State is replaced only as far as the read got. A failed list keeps the old voices; a
            // failed selection takes the new voices but keeps the old selection and the old
            // unavailable marks.
            voices_ = library.voices;
            if (library.selectedError) {
                setError(library.selectedError);
            } else {
                selectedID_ = *library.selected;
                unavailableIDs_ = library.unavailable;
                if (library.fellBack) {
                    // library.selected still holds the voice that was given up, so it is
                    // overwritten here.
                    selectedID_ = builtInID;
                    setErrorText([] { return SpeechVoiceError(Case::missing).localizedDescription(); });
                } else if (library.fallbackError) {
                    setError(library.fallbackError);
                }
            }
        }
        publish();
        if (done) done();
    });
}

void SpeechVoiceManager::refresh() {
    stopReading();
    error_.reset();
    publish();
    reload();
}

void SpeechVoiceManager::select(const SpeechVoice& voice) {
    if (voice.id == selectedID_) return;
    stopPlayback();
    stopReading();
    if (!store_) {
        reload();
        return;
    }
    offMain<bool>(alive_, [store = store_, id = voice.id] {
        // The check comes before the selection: it throws for an unusable recording, and the
        // stored selection then stays as it was.
        store->speechVoiceAudioURL(id);
        store->selectSpeechVoice(id);
        return true;
    }, [this](Outcome<bool> outcome) {
        if (outcome.error) {
            setError(outcome.error);
            publish();
            return;
        }
        // selectedID_ is not set here. It changes through the reload, so the list shows what the
        // store really holds.
        reload();
    });
}

// The steps run one after another: delete from the store, shut down the reader's service, reload,
// finish. working_, saving_ and the quit reason stay until the last of them, and each ending goes
// through `finish`, which runs `done`.
void SpeechVoiceManager::deleteVoice(const SpeechVoice& voice, std::function<void()> done) {
    stopPlayback();
    working_ = saving_ = true;
    beginQuitGuard("voice.quit.saving");
    stopReading();
    publish();
    auto finish = [this, done] {
        working_ = saving_ = false;
        endQuitGuard();
        publish();
        if (done) done();
    };
    // The service forgets the deleted voice only when it ends; the list is read again after that.
    auto shutDownThenReload = [this, finish] {
        auto reloadAfter = [this, finish] { reload(finish); };
        if (reader_)
            reader_->shutdownService([alive = alive_, reloadAfter] {
                // Posted rather than called, so the shutdown may answer on any thread; the alive
                // flag is then read on the main thread.
                QMetaObject::invokeMethod(qApp, [alive, reloadAfter] {
                    if (*alive) reloadAfter();
                }, Qt::QueuedConnection);
            });
        else
            reloadAfter();
    };
    if (!store_) {
        shutDownThenReload();
        return;
    }
    offMain<bool>(alive_, [store = store_, id = voice.id] {
        store->deleteSpeechVoice(id);
        return true;
    }, [this, finish, shutDownThenReload](Outcome<bool> outcome) {
        if (outcome.error) {
            // Nothing was deleted, so the service keeps running and the list needs no new read.
            setError(outcome.error);
            finish();
            return;
        }
        shutDownThenReload();
    });
}

void SpeechVoiceManager::exportAudio(const SpeechVoice& voice, const std::filesystem::path& destination,
                                     std::function<void()> done) {
    // A refused export sets no error, but it still runs `done`, so a caller that waits for it goes
    // on.
    if (!store_ || working_) {
        if (done) done();
        return;
    }
    error_.reset();
    working_ = saving_ = true;
    beginQuitGuard("voice.quit.saving");
    publish();
    offMain<bool>(alive_, [store = store_, id = voice.id, destination] {
        const auto source = store->speechVoiceAudioURL(id);  // checks the path, the digest and the form
        std::ifstream in(source, std::ios::binary);
        if (!in) throw SpeechVoiceError(Case::missing);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        platform::writeFileAtomically(destination, bytes);
        return true;
    }, [this, done](Outcome<bool> outcome) {
        if (outcome.error) setError(outcome.error);
        working_ = saving_ = false;
        endQuitGuard();
        publish();
        if (done) done();
    });
}

std::optional<ReadingFacet::VoiceReference> SpeechVoiceManager::selectedVoiceReference() {
    // Called on the reader's worker; reads only the store (thread-safe) and posts the reload to the main thread.
    if (!store_) throw SpeechVoiceError(Case::missing);
    // The selection is read from the store and not from selectedID_, which belongs to the main
    // thread.
    const std::string id = store_->fetchSelectedSpeechVoiceID();
    // The built-in voice too: its recording is the bundled one, and its speed, pause and text are the user's.
    try {
        const auto voices = store_->fetchSpeechVoices();
        const auto found = std::find_if(voices.begin(), voices.end(), [&](const SpeechVoice& v) { return v.id == id; });
        if (found == voices.end()) throw SpeechVoiceError(Case::missing);
        return ReadingFacet::VoiceReference{store_->speechVoiceAudioURL(id), found->referenceText, found->speed, found->pause};
    } catch (...) {
        // Kept before the repair, whose own calls may throw. When the built-in voice is unusable
        // too, its error goes out in place of this one.
        const auto first = std::current_exception();
        const std::string builtIn(builtInID);
        store_->speechVoiceAudioURL(builtIn);
        store_->selectSpeechVoice(builtIn);
        // The request fails only once the repaired selection is published.
        reloadAndWait();
        // This request fails even though the selection has been repaired; a later one finds the
        // built-in voice selected.
        std::rethrow_exception(first);
    }
}

void SpeechVoiceManager::reloadAndWait() {
    // On the main thread a plain wait would block the queue that brings the answer, so a nested
    // event loop runs instead. Other threads wait on a condition variable.
    if (QThread::currentThread() == qApp->thread()) {
        QEventLoop loop;
        bool finished = false;
        // Capturing the locals by reference works because this branch does not return before the
        // callback has run.
        reload([&] {
            finished = true;
            loop.quit();
        });
        // Without a store reload() calls back at once. That quit() comes before the loop has
        // started and would be lost, so exec() would not return.
        if (!finished) loop.exec();
        return;
    }
    struct Wait {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    // Shared, because the waiter may give up when the manager goes away while `finish` is still
    // queued.
    auto wait = std::make_shared<Wait>();
    const auto alive = alive_;
    auto finish = [wait] {
        std::lock_guard lock(wait->mutex);
        wait->done = true;
        wait->changed.notify_all();
    };
    QMetaObject::invokeMethod(qApp, [this, alive, finish] {
        // Runs `finish` in both cases, so the waiting thread is released even when there is no
        // manager left to reload.
        if (*alive) reload(finish);
        else finish();
    }, Qt::QueuedConnection);
    // A manager that goes away meanwhile drops its reload's answer: the wait then ends with it.
    std::unique_lock lock(wait->mutex);
    while (!wait->done && *alive) wait->changed.wait_for(lock, std::chrono::milliseconds(100));
}

// MARK: Draft

void SpeechVoiceManager::beginAdding() {
    stop();
    error_.reset();
    isAdding_ = true;
    std::vector<std::string> taken;
    // Compares with the names as shown, so the suggested name also avoids the built-in voice's
    // translated one.
    for (const SpeechVoice& voice : voices_) taken.push_back(displayName(voice));
    draftName_ = speech::voiceaudio::defaultName(std::chrono::system_clock::now(), taken);
    language_ = recordingLanguage(L10n::currentLanguageCode());
    publish();
}

void SpeechVoiceManager::beginEditing(const SpeechVoice& voice) {
    // Has to come before the fields are filled: stop() clears the draft, editingVoice_, speed and
    // pause.
    stop();
    error_.reset();
    // Editing counts as an open draft as well, which makes mayClose() answer false; editingVoice_
    // tells the two kinds apart.
    isAdding_ = true;
    editingVoice_ = voice;
    draftName_ = displayName(voice);
    draftTranscript_ = voice.referenceText;
    draftSpeed_ = voice.speed;
    draftPause_ = voice.pause;
    publish();
}

void SpeechVoiceManager::importAudio(const std::filesystem::path& file, std::function<void()> done) {
    auto skip = [&] {
        if (done) done();
    };
    if (working_ || editingVoice_ || recording_) return skip();
    // A first import needs fewer than three voices in the list and no other draft open. An import
    // draft that is already open may take another file in place of its first.
    if (!isImportDraft_ && (isAdding_ || voices_.size() >= 3)) return skip();
    if (!isAdding_) {
        beginAdding();
        // Set after beginAdding(), whose stop() clears it.
        isImportDraft_ = true;
    }
    stopPlayback();
    error_.reset();
    working_ = importing_ = true;
    draft_.reset();
    draftTranscript_.clear();
    transcriptionMessage_.reset();
    transcriptionFailure_.reset();
    // How far the draft has come: 0 nothing yet, 1 audio decoded, 2 speech heard or a partial text
    // kept, 3 a complete transcript accepted. importCheckState() compares its steps with this
    // number.
    importStage_ = 0;
    importFilename_ = file.filename().string();
    // Renewed here as well, so that a second file in the same draft makes the first file's answers
    // stale.
    const std::string token = renewToken();
    beginQuitGuard("voice.quit.saving");
    operation_ = std::make_shared<std::stop_source>();
    publish();
    offMain<speech::SpeechVoiceAudio>(
        alive_, [file, recognizer = options_.recognizer, stop = operation_->get_token()] {
            return speech::voiceimport::fromImportedFile(file, recognizer.get(), stop);
        },
        [this, token, done](Outcome<speech::SpeechVoiceAudio> outcome) {
            // Used by every way out. finishImport() ignores a stale token, so a replaced import
            // does not clear the flags of its successor, while `done` runs all the same.
            auto end = [this, token, done] {
                finishImport(token);
                if (done) done();
            };
            if (token_ != token) return end();
            if (outcome.error) {
                setError(outcome.error);
                publish();
                return end();
            }
            draft_ = *outcome.value;
            seconds_ = draft_->duration;
            importStage_ = 1;
            publish();
            // The import lasts until the transcription has answered; `end` then clears working_.
            transcribeDraft(*draft_, token, end);
        });
}

// Serves both recordings and imports. It leaves working_ and the quit reason to the caller's
// `done`, which also runs when the token has become stale.
void SpeechVoiceManager::transcribeDraft(const speech::SpeechVoiceAudio& audio, const std::string& token,
                                         std::function<void()> done) {
    transcriptionFailure_.reset();
    transcriptionMessage_ = text("voice.transcript.working");
    publish();
    auto alive = alive_;
    // Handed to the transcriber, which runs on a worker thread, so it touches the manager only
    // through a queued call. A late one is dropped when the token has changed or the job has
    // ended, and the stage can only rise.
    auto heard = [this, alive, token] {
        QMetaObject::invokeMethod(qApp, [this, alive, token] {
            if (!*alive || token_ != token || !working_) return;
            if (importStage_ < 2) {
                importStage_ = 2;
                publish();
            }
        }, Qt::QueuedConnection);
    };
    struct Transcript {
        std::string text;
        std::optional<std::string> partial;  // an incomplete transcript's text
    };
    const auto stop = operation_ ? operation_->get_token() : std::stop_token{};
    offMain<Transcript>(alive_, [transcriber = transcriber_, audio, language = language_, heard, stop] {
        try {
            return Transcript{transcriber->transcribe(audio, language, true, heard, stop), std::nullopt};
        } catch (const speech::SpeechVoiceTranscriptionFailure& failure) {
            // An incomplete transcript arrives as an exception that carries its text. Turning it
            // into a value keeps that text; other exceptions travel on as outcome.error and end in
            // the last branch below.
            return Transcript{"", failure.text()};
        }
    }, [this, token, done](Outcome<Transcript> outcome) {
        if (token_ != token) {
            if (done) done();
            return;
        }
        std::optional<std::string> accepted;
        if (outcome.value && !outcome.value->partial && !blank(outcome.value->text)) {
            try {
                // A complete text that fails validation leaves `accepted` empty and is treated as
                // no transcript.
                accepted = speechvoice::validatedReferenceText(outcome.value->text);
            } catch (const SpeechVoiceError&) {
            }
        }
        if (accepted) {
            draftTranscript_ = *accepted;
            importStage_ = 3;
            transcriptionMessage_ = text("voice.transcript.ready");
        } else if (outcome.value && outcome.value->partial && !blank(*outcome.value->partial)) {
            // A partial text of blanks alone keeps nothing: that is no transcript.
            draftTranscript_ = unicode_text::leadingCharacters(*outcome.value->partial, 500);
            // Stage 2 makes isImportReady() true, so an imported draft with a partial text can be
            // played, while step 3 of the checks shows as failed.
            if (!draftTranscript_.empty() && importStage_ < 2) importStage_ = 2;
            transcriptionFailure_ = text("voice.transcript.incomplete");
            transcriptionMessage_.reset();
        } else {
            // The audio draft stays, and so does any text typed in the meantime.
            transcriptionFailure_ = text("voice.transcript.unavailable");
            transcriptionMessage_.reset();
        }
        publish();
        if (done) done();
    });
}

void SpeechVoiceManager::finishImport(const std::string& token) {
    // A changed token means that stop() or a newer import has already settled these flags.
    if (token_ != token) return;
    working_ = importing_ = false;
    // A sound started during the import still plays: quitting would cut it off.
    if (playingID_)
        beginQuitGuard("voice.quit.listening");
    else
        endQuitGuard();
    publish();
}

// Puts everything about a draft back to its start. saving_ and error_ are left alone: save() calls
// this halfway through its own work and needs saving_ until the list has been read again.
void SpeechVoiceManager::stop() {
    stopPlayback();
    // Renewed before the capture stops, so meter ticks posted by its last buffers no longer match.
    renewToken();
    if (operation_) operation_->request_stop();
    operation_.reset();
    if (recording_ && options_.capture) options_.capture->stop();
    take_.reset();
    recording_ = working_ = false;
    seconds_ = 0;
    level_ = 0;
    // Refilled with zeros to its full length, because meterTick() moves the history along by
    // dropping one value for each it adds.
    levels_.assign(levelHistory, 0.0f);
    inputStatus_ = SpeechVoiceInputStatus::silent;
    draft_.reset();
    isAdding_ = false;
    draftName_.clear();
    draftTranscript_.clear();
    transcriptionMessage_.reset();
    transcriptionFailure_.reset();
    isImportDraft_ = importing_ = false;
    importFilename_.clear();
    importStage_ = 0;
    editingVoice_.reset();
    draftSpeed_ = SpeechVoiceSpeed::normal;
    draftPause_ = SpeechVoicePause::original;
    endQuitGuard();
    publish();
}

// Runs `then` at once when nothing is being saved, otherwise from a later turn of the event loop.
// The timer is tied to the manager, so `then` is dropped if the manager goes away first.
void SpeechVoiceManager::whenNotSaving(std::function<void()> then) {
    if (!saving_) {
        then();
        return;
    }
    // Looked at again every 25 ms, for as long as the save takes.
    QTimer::singleShot(25, this, [this, then = std::move(then)]() mutable { whenNotSaving(std::move(then)); });
}

// MARK: Recording

void SpeechVoiceManager::startRecording() {
    if (recording_ || working_) return;
    stopPlayback();
    error_.reset();
    draft_.reset();
    draftTranscript_.clear();
    transcriptionMessage_.reset();
    transcriptionFailure_.reset();
    importStage_ = 0;
    levels_.assign(levelHistory, 0.0f);
    inputStatus_ = SpeechVoiceInputStatus::silent;
    const std::string token = renewToken();
    // Registered before the input opens; the failed start below takes it away again.
    beginQuitGuard("voice.quit.recording");
    // Made at the first recording, unless the options brought a capture of their own.
    if (!options_.capture) options_.capture = std::make_shared<MicrophoneCapture>();
    // Linux asks no microphone permission: the capture either opens the default input or fails.
    auto take = std::make_shared<Take>();
    auto alive = alive_;
    std::string reason;
    // The callback runs on the capture thread. It writes only to the take, under its mutex, and
    // reaches the manager through queued calls that check the alive flag first.
    const bool started = options_.capture->start(recordingRate, [this, alive, take, token](std::span<const std::int16_t> buffer) {
        std::optional<std::pair<double, double>> tick;
        double seconds = 0;
        {
            std::lock_guard lock(take->mutex);
            // A take ends at 30 s: later samples are dropped while the meter's tick stops the recording.
            const std::size_t room = takeFrames - std::min(takeFrames, take->samples.size());
            if (room == 0) return;
            if (buffer.size() > room) buffer = buffer.first(room);
            for (std::int16_t value : buffer) {
                // Scales to -1 up to just under 1: -32,768 becomes -1.0 and 16,384 becomes 0.5.
                const float sample = static_cast<float>(value) / 32768.0f;
                take->samples.push_back(sample);
                take->sum += double(sample) * sample;
                take->peak = std::max(take->peak, std::fabs(sample));
                // A window closes after 2,400 samples, and also at the take's last sample, so the
                // tick that ends the recording is sure to be sent. A buffer spanning several
                // windows reports just the last one.
                if (++take->frames == meterFrames || take->samples.size() == takeFrames) {
                    const double rms = std::sqrt(take->sum / double(take->frames));
                    // RMS and peak in dB of full scale: 0.1 gives -20. The floor of 1e-9 turns
                    // pure silence into -180 and keeps zero away from the logarithm.
                    tick = {20 * std::log10(std::max(rms, 1e-9)), 20 * std::log10(std::max<double>(take->peak, 1e-9))};
                    take->sum = 0, take->peak = 0, take->frames = 0;
                }
            }
            // Counted from the samples and not from a clock: 720,000 of them give exactly 30.0,
            // which meterTick() compares with longestTake.
            seconds = double(take->samples.size()) / recordingRate;
        }
        if (tick)
            QMetaObject::invokeMethod(qApp, [this, alive, token, tick, seconds] {
                if (*alive && token_ == token && recording_) meterTick(tick->first, tick->second, seconds, false);
            }, Qt::QueuedConnection);
    }, &reason);
    if (!started) {
        // Without any input the message says so; an input that would not open is a failed recording.
        if (reason == audioCaptureNoInput) setErrorText([] { return text("voice.error.noInput"); });
        else setError(std::make_exception_ptr(SpeechVoiceError(Case::recording)));
        endQuitGuard();
        publish();
        return;
    }
    options_.capture->setConfigurationChangeHandler([this, alive, token] {
        QMetaObject::invokeMethod(qApp, [this, alive, token] {
            if (*alive && token_ == token && recording_ && options_.capture && !options_.capture->isRunning())
                meterTick(0, 0, seconds_, true);
        }, Qt::QueuedConnection);
    });
    take_ = take;
    // Set after the start, yet no early tick is lost: ticks wait in the main thread's queue until
    // this method has returned.
    recording_ = true;
    working_ = false;
    seconds_ = 0;
    publish();
}

void SpeechVoiceManager::meterTick(double averageDB, double peakDB, double seconds, bool stopped) {
    if (stopped) {
        // The input went away under the take: no draft.
        options_.capture->stop();
        take_.reset();
        recording_ = working_ = false;
        level_ = 0;
        endQuitGuard();
        setErrorText([] { return text("voice.error.interrupted"); });
        publish();
        return;
    }
    seconds_ = seconds;
    level_ = meterLevel(averageDB);
    // One value out and one in, so the history keeps its length and the newest level stands last.
    levels_.erase(levels_.begin());
    levels_.push_back(level_);
    inputStatus_ = inputStatusFor(averageDB, peakDB);
    publish();
    // A full take finishes by itself, just as if the user had ended it.
    if (seconds_ >= longestTake) finishRecording();
}

void SpeechVoiceManager::finishRecording() {
    // Also covers a second call, for instance when the user ends a take that its last tick has
    // already finished.
    if (!recording_ || !take_) return;
    // Stops before the samples are taken, because the capture delivers its last short read during
    // this call. It must also stay outside the take's lock, which the buffer callback needs.
    options_.capture->stop();
    std::vector<float> samples;
    {
        std::lock_guard lock(take_->mutex);
        samples = std::move(take_->samples);
    }
    take_.reset();
    recording_ = false;
    working_ = true;
    level_ = 0;
    // Not renewed: the recording, its conversion and its transcription count as one job, and a
    // stop() in between makes all of it stale.
    const std::string token = token_;
    operation_ = std::make_shared<std::stop_source>();
    publish();
    offMain<speech::SpeechVoiceAudio>(alive_, [samples = std::move(samples)] {
        return speech::voiceaudio::fromSamples(samples, true);
    }, [this, token](Outcome<speech::SpeechVoiceAudio> outcome) {
        // Leaves working_ and the quit reason alone, since stop() has reset them and a newer job
        // may hold them by now.
        if (token_ != token) return;
        if (outcome.error) {
            setError(outcome.error);
            working_ = false;
            endQuitGuard();
            publish();
            return;
        }
        draft_ = *outcome.value;
        seconds_ = draft_->duration;
        publish();
        transcribeDraft(*draft_, token, [this, token] {
            if (token_ != token) return;
            working_ = false;
            endQuitGuard();
            publish();
        });
    });
}

// MARK: Saving

void SpeechVoiceManager::save(std::function<void()> done) {
    if (!store_ || !canSave()) {
        if (done) done();
        return;
    }
    stopPlayback();
    working_ = saving_ = true;
    beginQuitGuard("voice.quit.saving");
    publish();
    // The draft stays as it is, so the user can correct it and save again.
    auto failed = [this, done](const std::exception_ptr& error) {
        setError(error);
        working_ = false;
        endQuitGuard();
        saving_ = false;
        publish();
        if (done) done();
    };
    auto succeeded = [this, done] {
        // Clears the draft and working_, while saving_ holds until the reload is done. Callers of
        // whenNotSaving() therefore go on with the new list in place.
        stop();
        reload([this, done] {
            saving_ = false;
            publish();
            if (done) done();
        });
    };
    if (!editingVoice_) {
        if (!draft_) return succeeded();
        // The prompt is looked up in the recording's language, not the app's; its codes are lower
        // case, while the locales write the script with a capital.
        const std::string locale = language_ == "zh-hant" ? "zh-Hant" : language_ == "zh-hans" ? "zh-Hans" : "en";
        const std::string prompt = L10n::localizedStringForLocale("voice.prompt", locale);
        offMain<std::string>(alive_, [store = store_, name = draftName_, audio = *draft_, language = language_, prompt,
                                      transcript = draftTranscript_] {
            return store->addSpeechVoice(name, audio.wav, language, prompt, audio.duration, transcript);
        }, [failed, succeeded](Outcome<std::string> outcome) {
            if (outcome.error) return failed(outcome.error);
            succeeded();
        });
        return;
    }
    offMain<bool>(alive_, [store = store_, voice = *editingVoice_, name = draftName_, transcript = draftTranscript_,
                           speed = draftSpeed_, pause = draftPause_] {
        // canSave() has already tried both checks; here their results are what the store receives.
        const std::string text = speechvoice::validatedReferenceText(transcript);
        const std::string validated = speechvoice::validatedName(name);
        // The editor's reserved names; the store refuses its own on top. The built-in voice alone may be
        // called exactly "ZURO".
        const std::string key = speechvoice::normalizedName(validated);
        const bool builtInName = voice.id == builtInID && validated == "ZURO";
        for (const char* reserved : {"zuro", "default voice", "\u9ed8\u8ba4\u97f3\u8272", "\u9810\u8a2d\u97f3\u8272",
                                     "\u9ed8\u8a8d\u97f3\u8272"})
            if (key == reserved && !builtInName) throw SpeechVoiceError(Case::duplicate);
        store->updateSpeechVoice(voice.id, validated, speed, pause, text);
        return true;
    }, [this, failed, succeeded](Outcome<bool> outcome) {
        if (outcome.error) return failed(outcome.error);
        // A reading under way began with the voice's former speed, pause and text.
        stopReading();
        succeeded();
    });
}

// MARK: Sound

void SpeechVoiceManager::playAudio(const std::vector<std::uint8_t>& wav, const std::string& id, bool toggles) {
    if (toggles && playingID_ == id) {
        stopPlayback();
        return;
    }
    stopPlayback();
    auto samples = speech::voiceaudio::parseReferenceWAV(wav);
    timeline_->clear();
    timeline_->schedule(id, std::move(samples));
    if (!output_->start()) throw SpeechVoiceError(Case::invalidFile);
    playbackClock_->start();
    // Set only once the output has started, so a failed start does not count as playing.
    playingID_ = id;
    // A running job keeps its own quit reason; finishImport() changes it to the listening one if
    // the sound outlasts the import.
    if (!working_ && !recording_) beginQuitGuard("voice.quit.listening");
    publish();
}

void SpeechVoiceManager::playbackTick() {
    if (!playingID_ || !output_->isRunning()) return;
    const auto heard = timeline_->takeHeardBuffers(timeline_->timelineFrameAt(output_->playedFrames()));
    // The sound was scheduled under its id as a single buffer, so it is over once that id is among
    // the heard ones.
    if (std::find(heard.begin(), heard.end(), *playingID_) == heard.end()) return;
    playbackClock_->stop();
    output_->stop();
    playingID_.reset();
    if (!working_ && !recording_) endQuitGuard();
    publish();
}

void SpeechVoiceManager::stopPlayback() {
    // Remembered before the ids are cleared. With nothing playing or loading, the call neither
    // publishes nor touches a quit reason.
    const bool active = playingID_ || loadingPlaybackID_;
    // A new token drops a sound that is still being decoded, including a prompt, which has no
    // loadingPlaybackID_.
    playbackToken_ = platform::randomUUID();
    loadingPlaybackID_.reset();
    playbackClock_->stop();
    output_->stop();
    timeline_->clear();
    playingID_.reset();
    if (active && !recording_ && !working_) endQuitGuard();
    if (active) publish();
}

void SpeechVoiceManager::playDraft() {
    // An import draft can be heard from stage 2 on; a recorded draft has no such condition.
    if (!draft_ || recording_ || saving_ || (isImportDraft_ && !isImportReady())) return;
    try {
        playAudio(speech::voiceaudio::levelledForPlayback(draft_->wav), "recording", true);
    } catch (...) {
        setError(std::current_exception());
        publish();
    }
}

namespace {
// Any audio file read whole and levelled for listening (no recording checks, at most 300 s).
std::vector<std::uint8_t> listenableAudio(const std::filesystem::path& file) {
    // Refused as soon as the decoding passes 300 s, so a long file is never held whole.
    const auto samples = speech::voiceimport::decodeAudio(file, {}, 300.0);
    // Back to WAV bytes, the one form in which playAudio() takes drafts, prompts and saved voices.
    return speech::voiceaudio::levelledForPlayback(speech::voiceaudio::fromSamples(samples, false).wav);
}
}  // namespace

void SpeechVoiceManager::playPrompt() {
    if (playingID_ == "demo") {
        stopPlayback();
        return;
    }
    const auto prompt = platform::resourcesDirectory() / ("voice_prompt_" + language_ + "_v2.wav");
    if (!std::filesystem::is_regular_file(prompt)) {
        setErrorText([] { return text("voice.error.demo"); });
        publish();
        return;
    }
    // A second request while the first still loads replaces the token, so only the latest one
    // plays. A sound already playing goes on until playAudio() stops it.
    const std::string token = playbackToken_ = platform::randomUUID();
    offMain<std::vector<std::uint8_t>>(alive_, [prompt] { return listenableAudio(prompt); },
                                       [this, token](Outcome<std::vector<std::uint8_t>> outcome) {
        if (playbackToken_ != token) return;
        try {
            if (outcome.error) std::rethrow_exception(outcome.error);
            playAudio(*outcome.value, "demo", true);
        } catch (...) {
            setError(std::current_exception());
            publish();
        }
    });
}

void SpeechVoiceManager::playVoice(const SpeechVoice& voice) {
    if (recording_ || saving_ || working_) return;
    // A second press stops the voice while it is still loading, too.
    if (playingID_ == voice.id || loadingPlaybackID_ == voice.id) {
        stopPlayback();
        return;
    }
    stopPlayback();
    error_.reset();
    const std::string token = playbackToken_ = platform::randomUUID();
    loadingPlaybackID_ = voice.id;
    // Registered from the loading on, not just from the first sound.
    beginQuitGuard("voice.quit.listening");
    publish();
    offMain<std::vector<std::uint8_t>>(alive_, [store = store_, id = voice.id] {
        if (!store) throw SpeechVoiceError(Case::missing);
        return listenableAudio(store->speechVoiceAudioURL(id));
    }, [this, token, id = voice.id](Outcome<std::vector<std::uint8_t>> outcome) {
        if (playbackToken_ != token) return;
        // Cleared before playAudio(), whose stopPlayback() would otherwise take the load for an
        // active sound, end the quit reason and publish in between.
        loadingPlaybackID_.reset();
        try {
            if (outcome.error) std::rethrow_exception(outcome.error);
            playAudio(*outcome.value, id, false);
        } catch (...) {
            setError(std::current_exception());
            endQuitGuard();
            publish();
        }
    });
}

// MARK: Inputs and queries

void SpeechVoiceManager::setDraftName(const std::string& name) {
    draftName_ = name;
    publish();
}
void SpeechVoiceManager::setDraftTranscript(const std::string& value) {
    draftTranscript_ = value;
    publish();
}
void SpeechVoiceManager::setDraftSpeed(SpeechVoiceSpeed speed) {
    draftSpeed_ = speed;
    publish();
}
void SpeechVoiceManager::setDraftPause(SpeechVoicePause pause) {
    draftPause_ = pause;
    publish();
}
void SpeechVoiceManager::setPendingRename(bool pending) {
    pendingRename_ = pending;
    publish();
}
void SpeechVoiceManager::setConfirmDiscard(bool confirm) {
    confirmDiscard_ = confirm;
    publish();
}
void SpeechVoiceManager::clearError() {
    error_.reset();
    publish();
}

bool SpeechVoiceManager::canSave() const {
    if (working_ || recording_) return false;
    if (!draft_ && !editingVoice_) return false;
    try {
        // The validators throw for text they refuse, so calling them answers the question by the
        // same rules that save() applies.
        speechvoice::validatedName(draftName_);
        speechvoice::validatedReferenceText(draftTranscript_);
    } catch (const SpeechVoiceError&) {
        return false;
    }
    return true;
}

bool SpeechVoiceManager::isImportReady() const { return isImportDraft_ && draft_ && importStage_ > 1; }

bool SpeechVoiceManager::mayClose() const { return !isAdding_ && !working_ && !recording_ && !pendingRename_; }

ImportCheckState SpeechVoiceManager::importCheckState(int step) const {
    // The order of the tests matters. During transcription (stage 1) steps 1 to 3 show done,
    // active, pending. A file that gave no draft shows failed, pending, pending. A transcription
    // that failed at stage 1 shows done, warning, failed; a partial text (stage 2) shows done,
    // done, failed.
    if (importStage_ >= step) return ImportCheckState::done;
    if (error_ && !draft_) return step == 1 ? ImportCheckState::failed : ImportCheckState::pending;
    if (transcriptionFailure_) return step == 2 ? ImportCheckState::warning : ImportCheckState::failed;
    if (!working_) return ImportCheckState::pending;
    if (step == 1) return ImportCheckState::active;
    if (step == 2 && importStage_ == 1) return ImportCheckState::active;
    if (step == 3 && importStage_ == 2) return ImportCheckState::active;
    return ImportCheckState::pending;
}

std::string SpeechVoiceManager::displayName(const SpeechVoice& voice) const {
    // The built-in voice carries a translated name until the user gives it one.
    if (voice.id == builtInID && !voice.userNamed) return text("pdf.speechReading.defaultVoice");
    return voice.name;
}

// MARK: Quit confirmation

void SpeechVoiceManager::beginQuitGuard(const char* key) {
    endQuitGuard();
    quitToken_ = options_.quitCoordinator->registerReason(text(key));
}

void SpeechVoiceManager::endQuitGuard() {
    // Does nothing without a reason, so the ways out of a job may each call it without keeping
    // count.
    if (!quitToken_) return;
    options_.quitCoordinator->remove(*quitToken_);
    quitToken_.reset();
}

}  // namespace tessaril
