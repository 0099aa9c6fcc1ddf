// The voice manager over a real vault: imports of real files decoded by FFmpeg, transcripts from a scripted
// recogniser, recordings fed through a scripted capture, saves, deletes and the fallback of broken voices.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <set>

#include "platform/Paths.hpp"
#include "tests/app-reading/SoundServer.hpp"
#include "tests/app-voices/VoiceManagerFixture.hpp"

namespace tessaril::test {
namespace {

using Case = SpeechVoiceError::Case;
// Held as a std::string because the tests compare it with IDs and also build std::set<std::string>
// values from it.
const std::string builtIn(speechvoice::builtInVoiceID);

// Hashes the file's raw bytes with the same sha256Hex helper the voice code offers, so the result
// can be compared with a voice's sha256. A file that cannot be opened gives the hash of zero
// bytes, not an error, so a missing file shows up as a mismatch.
std::string fileSHA(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator hands over each byte untouched, where formatted reading would skip white
    // space and change the hash.
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return speechvoice::sha256Hex(bytes);
}

// Runs without attach(), which the other fixture tests call first, so the manager has no store:
// the list is empty but the selected ID still names the built-in voice.
TEST_F(VoiceManagerFixture, WithoutAStoreNothingLoads) {
    EXPECT_TRUE(manager->voices().empty());
    EXPECT_EQ(manager->selectedID(), builtIn);
    bool done = false;
    // No event loop runs between this call and the check, so without a store reload() has to call
    // its completion before it returns. A caller waiting for the callback would otherwise hang.
    manager->reload([&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_THROW(manager->selectedVoiceReference(), SpeechVoiceError);
}

// Follows one voice all the way: file to draft, draft to transcript, save into the store, then
// selection and the reference handed out for reading aloud.
TEST_F(VoiceManagerFixture, AnImportedFileBecomesASavedVoice) {
    attach();
    ASSERT_EQ(manager->voices().size(), 1u);
    EXPECT_EQ(manager->displayName(manager->voices()[0]), text("pdf.speechReading.defaultVoice"));
    importAndWait(joinedClips());
    ASSERT_TRUE(manager->draft());
    EXPECT_TRUE(manager->isImportDraft());
    EXPECT_EQ(manager->importFilename(), "joined.wav");
    // A 44-byte WAV header plus two bytes for each mono sample at 24,000 Hz. A draft of exactly 12
    // s would have 288,000 samples and 576,044 bytes. The duration is a floating-point number, so
    // the sample count is rounded, not cut off.
    EXPECT_EQ(manager->draft()->wav.size(), 44 + 2 * static_cast<std::size_t>(std::llround(manager->draft()->duration * 24'000)));
    // The stage is the number of the last check passed: 3 after a complete import, 0 when the
    // first check already fails, as the failure test below shows.
    EXPECT_EQ(manager->importStage(), 3);
    EXPECT_EQ(manager->draftTranscript(), "and mister john dashwood had then leisure to consider");
    EXPECT_EQ(manager->transcriptionMessage(), text("voice.transcript.ready"));
    for (int step = 1; step <= 3; ++step) EXPECT_EQ(manager->importCheckState(step), ImportCheckState::done) << step;
    EXPECT_FALSE(manager->working());
    EXPECT_TRUE(coordinator.entries().empty());
    EXPECT_TRUE(manager->canSave());
    // An unsaved draft holds the editor open even though all work has ended and the draft could be
    // saved.
    EXPECT_FALSE(manager->mayClose());

    manager->setDraftName("Anna");
    saveAndWait();
    EXPECT_FALSE(manager->isAdding());
    EXPECT_FALSE(manager->saving());
    ASSERT_EQ(manager->voices().size(), 2u);
    const SpeechVoice& saved = manager->voices()[1];
    EXPECT_EQ(saved.name, "Anna");
    EXPECT_EQ(saved.language, "en");
    // The voice stores the prompt's text itself. Looking it up for "en" by name keeps the
    // expectation independent of the language the app is running in.
    EXPECT_EQ(saved.prompt, L10n::localizedStringForLocale("voice.prompt", "en"));
    // Ties the stored hash to the bytes on disk. Later checks for changed recordings depend on the
    // two agreeing at the moment of saving.
    EXPECT_EQ(saved.sha256, fileSHA(store->rootURL() / ("voices/ref_" + saved.id + ".wav")));

    // Its reference for reading aloud, once selected.
    store->selectSpeechVoice(saved.id);
    // The selection was written straight into the store, with neither manager->select() nor a
    // reload, and the reference must still be the one for Anna.
    const auto reference = manager->selectedVoiceReference();
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference->url, store->rootURL() / ("voices/ref_" + saved.id + ".wav"));
    EXPECT_EQ(reference->text, saved.referenceText);
}

// Exports the same voice twice, first intact and then with one byte of its recording changed, to
// show that the copy is checked against the saved hash.
TEST_F(VoiceManagerFixture, ExportingACopyOfAVoice) {
    attach();
    const std::string id = addVoice("Anna");
    bool done = false;
    manager->exportAudio(manager->voices()[1], root / "Anna.wav", [&] { done = true; });
    // An export counts as saving from the moment it is called until its completion runs, so
    // whatever waits for saves also waits for the copy.
    EXPECT_TRUE(manager->saving());
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(fileSHA(root / "Anna.wav"), *manager->voices()[1].sha256);
    EXPECT_FALSE(manager->saving());
    EXPECT_TRUE(coordinator.entries().empty());

    // A recording changed outside the app is not handed out.
    {
        // Opening with in and out together edits the existing file in place. With out alone the
        // file would be emptied, and the test would show a truncated recording instead of a
        // changed one.
        std::fstream file(store->rootURL() / ("voices/ref_" + id + ".wav"), std::ios::in | std::ios::out | std::ios::binary);
        // Byte 200 lies past the 44-byte header, so the file keeps its length and remains a
        // well-formed WAV; the difference is in the sound data.
        file.seekp(200);
        file.put('\x11');
    }
    // The flag is still true from the first export, and without this reset the wait below would
    // end at once and check the error too early.
    done = false;
    manager->exportAudio(manager->voices()[1], root / "Broken.wav", [&] { done = true; });
    // The completion also runs when the export is refused, so callers can rely on it for both
    // outcomes and read error() afterwards.
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(manager->error(), text("voice.error.missing"));
    // A refused export leaves nothing at the destination, not even a partial file.
    EXPECT_FALSE(std::filesystem::exists(root / "Broken.wav"));
}

// Checks the order a quitting app depends on: the save's own completion runs first, then whoever
// waits in whenNotSaving().
TEST_F(VoiceManagerFixture, QuittingWaitsForASave) {
    attach();
    importAndWait(joinedClips());
    bool saved = false, quitting = false;
    manager->save([&] { saved = true; });
    ASSERT_TRUE(manager->saving());
    // Registered while the save is running, so the callback is kept for later. The expectation
    // inside it fails if it is called before the save's completion.
    manager->whenNotSaving([&] {
        quitting = true;
        EXPECT_TRUE(saved);
    });
    EXPECT_FALSE(quitting);
    ASSERT_TRUE(waitFor([&] { return quitting; }));
    // By the time the waiter is called the voice is already in the store: the built-in row plus
    // the new one.
    EXPECT_EQ(voiceRows(), 2u);
    bool atOnce = false;
    // With no save running the callback is called within whenNotSaving() itself; no event loop
    // runs before the check.
    manager->whenNotSaving([&] { atOnce = true; });
    EXPECT_TRUE(atOnce);
}

// The limit counts only the user's voices, so a full list has three entries: the built-in voice
// and two of the user's.
TEST_F(VoiceManagerFixture, AtMostTwoUserVoices) {
    attach();
    addVoice("Anna");
    addVoice("Bert");
    ASSERT_EQ(manager->voices().size(), 3u);
    // A third import does not even open a draft; the store refuses a third voice without writing anything.
    manager->importAudio(joinedClips());
    EXPECT_FALSE(manager->isAdding());
    // 24,000 × 6 samples make 6 s, the same length that is passed to addSpeechVoice(), so the
    // recording and its stated duration agree and the limit is the reason for the refusal.
    const auto wav = speech::voiceaudio::fromSamples(std::vector<float>(24'000 * 6, 0.1f), false).wav;
    EXPECT_EQ(voiceErrorOf([&] { store->addSpeechVoice("Carl", wav, "en", "", 6, ""); }), Case::limit);
    EXPECT_EQ(voiceRows(), 3u);
    // Counts recordings as well as rows, since a refused voice could leave a file without a row.
    // Three rows go with two files because the built-in voice's recording is not kept in this
    // folder.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(store->rootURL() / "voices")) files += entry.is_regular_file();
    EXPECT_EQ(files, 2u);
}

// A recording changed behind the app's back is found at the next reload, and a selection that
// points to it moves to the built-in voice.
TEST_F(VoiceManagerFixture, ATamperedRecordingIsUnavailableAndTheSelectionFallsBack) {
    attach();
    const std::string id = addVoice("Anna");
    bool selected = false;
    manager->select(manager->voices()[1]);
    // Selecting finishes later, so the test waits until the manager reports the new ID. Damaging
    // the file before that would test a failed selection instead of a broken one.
    ASSERT_TRUE(waitFor([&] { return manager->selectedID() == id; }));
    selected = true;
    ASSERT_TRUE(selected);
    {
        std::fstream file(store->rootURL() / ("voices/ref_" + id + ".wav"), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(100);
        file.put('\x7f');
    }
    bool done = false;
    manager->reload([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(manager->unavailableIDs(), std::set<std::string>{id});
    EXPECT_EQ(manager->selectedID(), builtIn);
    // The fallback is written to the store as well as published by the manager; otherwise the
    // broken selection would come back the next time the store is read.
    EXPECT_EQ(store->fetchSelectedSpeechVoiceID(), builtIn);
    EXPECT_EQ(manager->error(), SpeechVoiceError(Case::missing).localizedDescription());
    // Pins the message to its text key, so a change in how the error describes itself does not
    // pass unnoticed.
    EXPECT_EQ(manager->error(), text("voice.error.missing"));
}

// Without the application's own recording the built-in voice is unavailable too; a broken selection then stays
// as it is, in the store and in the manager, and no error is shown for it.
TEST_F(VoiceManagerFixture, WithoutTheBuiltInRecordingABrokenSelectionStays) {
    attach();
    const std::string id = addVoice("Anna");
    manager->select(manager->voices()[1]);
    ASSERT_TRUE(waitFor([&] { return manager->selectedID() == id; }));
    const auto empty = root / "no-resources";
    std::filesystem::create_directories(empty);
    // Set after Anna has been added and selected, so the preparation still had the built-in
    // recording. The reload in the loop then has to notice that the folder it looks in is empty.
    environment.set("TESSARIL_RESOURCES_DIR", empty.string());
    const struct {
        const char* what;
        bool breakAnna;
        std::set<std::string> unavailable;
    } cases[] = {
        {"the selected voice intact", false, {builtIn}},
        {"the selected voice broken", true, {builtIn, id}},
    };
    // The cases build on each other and keep this order: the second one deletes Anna's file and
    // nothing puts it back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.breakAnna) std::filesystem::remove(store->rootURL() / ("voices/ref_" + id + ".wav"));
        bool done = false;
        manager->reload([&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_EQ(manager->unavailableIDs(), c.unavailable);
        // Falling back would swap one unavailable voice for another, so the user's choice is kept
        // even when its own recording is gone.
        EXPECT_EQ(manager->selectedID(), id);
        EXPECT_EQ(store->fetchSelectedSpeechVoiceID(), id);
        EXPECT_EQ(manager->error(), std::nullopt);
    }
}

// Here the broken recording is found by the request for a reference itself, not by a reload. That
// request fails, repairs the selection on the way, and the next one succeeds.
TEST_F(VoiceManagerFixture, TheProviderRepairsABrokenSelectionAndFailsOnce) {
    attach();
    const std::string id = addVoice("Anna");
    store->selectSpeechVoice(id);
    const auto recording = store->rootURL() / ("voices/ref_" + id + ".wav");
    // Keeps the recording's bytes so that it can be restored unchanged after the first round; with
    // any other content its saved hash would no longer match.
    const std::string anna = [&] {
        std::ifstream in(recording, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }();
    // Asked on the main thread and, as the reader asks, on a worker of its own: the request fails only once
    // the repaired selection is published.
    for (const bool onWorker : {false, true}) {
        SCOPED_TRACE(onWorker ? "worker" : "main thread");
        // The previous round ended with the built-in voice selected, so Anna is chosen again and
        // the manager is reloaded to follow the store.
        store->selectSpeechVoice(id);
        manager->reload();
        ASSERT_TRUE(waitFor([&] { return manager->selectedID() == id; }));
        // Deleted only after the reload has finished, so the manager still takes the voice for
        // available and the request below is the first to discover the loss.
        std::filesystem::remove(recording);
        if (onWorker) {
            // launch::async forces a real second thread; a deferred task would run inside get(),
            // on the main thread, and repeat the first round.
            auto asked = std::async(std::launch::async, [&] { return voiceErrorOf([&] { manager->selectedVoiceReference(); }); });
            // Polls with a zero timeout instead of blocking in get(), so the main thread stays
            // free for anything the worker's request has to wait for.
            ASSERT_TRUE(waitFor([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
            EXPECT_EQ(asked.get(), Case::missing);
        } else {
            EXPECT_EQ(voiceErrorOf([&] { manager->selectedVoiceReference(); }), Case::missing);
        }
        // Checked without waiting: once the caller has the error, both the manager and the store
        // must already name the built-in voice.
        EXPECT_EQ(manager->selectedID(), builtIn);
        EXPECT_EQ(store->fetchSelectedSpeechVoiceID(), builtIn);
        // The next reading uses the built-in voice.
        const auto reference = manager->selectedVoiceReference();
        ASSERT_TRUE(reference);
        EXPECT_EQ(reference->url, store->speechVoiceAudioURL(builtIn));
        // The temporary stream is closed at the end of this statement, so the restored file is
        // completely written before the next round reads it.
        std::ofstream(recording, std::ios::binary) << anna;
    }
}

// The built-in voice reads with the speed, pause and text the user gave it in its settings (saved under a
// name of the user's own: its default name is reserved).
TEST_F(VoiceManagerFixture, TheBuiltInVoiceReadsWithItsOwnSettings) {
    // Each round saves a different speed and pause for the built-in voice, then asks for the
    // reading reference. The settings have to arrive there without the voice being selected again.
    attach();
    const struct {
        SpeechVoiceSpeed speed;
        SpeechVoicePause pause;
    } cases[] = {{SpeechVoiceSpeed::faster, SpeechVoicePause::gentle}, {SpeechVoiceSpeed::slower, SpeechVoicePause::spacious},
                 {SpeechVoiceSpeed::normal, SpeechVoicePause::original}};
    for (const auto& c : cases) {
        manager->beginEditing(manager->voices()[0]);
        manager->setDraftName("Reader");
        manager->setDraftSpeed(c.speed);
        manager->setDraftPause(c.pause);
        saveAndWait();
        // The error is dereferenced only when the assertion fails, which is exactly when it has a
        // value.
        ASSERT_FALSE(manager->error()) << *manager->error();
        // No voice is ever selected in this test, so the reference comes from the default
        // selection.
        const auto reference = manager->selectedVoiceReference();
        ASSERT_TRUE(reference);
        EXPECT_EQ(reference->url, store->speechVoiceAudioURL(builtIn));
        EXPECT_EQ(reference->speed, c.speed);
        EXPECT_EQ(reference->pause, c.pause);
        EXPECT_EQ(reference->text, manager->voices()[0].referenceText);
    }
}

// One long sequence on the same manager: each step puts a new file into the import left open by
// the one before, and replaces the recogniser's script first where the transcript matters.
TEST_F(VoiceManagerFixture, ImportFailuresShowInTheCheckList) {
    attach();
    // The clip is cut to 3 s, too short for a voice, so the first check fails and the two after it
    // are never tried.
    importAndWait(make("short.wav", "-i " + clip("0870") + " -t 3"));
    EXPECT_EQ(manager->error(), text("voice.error.importDuration"));
    EXPECT_EQ(manager->importStage(), 0);
    EXPECT_EQ(manager->importCheckState(1), ImportCheckState::failed);
    EXPECT_EQ(manager->importCheckState(2), ImportCheckState::pending);
    EXPECT_EQ(manager->importCheckState(3), ImportCheckState::pending);
    EXPECT_TRUE(coordinator.entries().empty());

    // The open import draft takes the next file; a transcript that stops early keeps its first 500 characters.
    recognizer->script = {finalResult(std::string(800, 'a'), 0.3, 6.0)};
    // The scripted result ends at 6.0 s of a reading of about 12 s, so it counts as incomplete.
    // The later scripts that end at 12.2 s cover the whole reading.
    importAndWait(joinedClips());
    EXPECT_EQ(manager->draftTranscript().size(), 500u);
    // An incomplete transcript still passes the second check and fails only the third, so the kept
    // text is there for the user to complete.
    EXPECT_EQ(manager->importStage(), 2);
    EXPECT_EQ(manager->transcriptionFailure(), text("voice.transcript.incomplete"));
    EXPECT_EQ(manager->importCheckState(2), ImportCheckState::done);
    EXPECT_EQ(manager->importCheckState(3), ImportCheckState::failed);

    // Characters are what the user sees: an accented letter written as two code points counts once.
    std::string accented;
    for (int i = 0; i < 800; ++i) accented += "e\u0301";
    recognizer->script = {finalResult(accented, 0.3, 6.0)};
    importAndWait(joinedClips());
    // The letter takes 3 bytes in UTF-8, one for the e and two for the accent, so 500 characters
    // are 1,500 bytes. Counting code points would keep only 250 letters, or 750 bytes.
    EXPECT_EQ(manager->draftTranscript().size(), 500 * std::string("e\u0301").size());
    // The kept text is the unaltered beginning of the transcript: the cut does not separate a
    // letter from its accent.
    EXPECT_TRUE(accented.starts_with(manager->draftTranscript()));
    EXPECT_EQ(manager->transcriptionFailure(), text("voice.transcript.incomplete"));

    // A whole transcript of Unicode white space (an em space) is no transcript.
    recognizer->script = {finalResult("\u2003", 0.3, 12.2)};
    importAndWait(joinedClips());
    EXPECT_EQ(manager->transcriptionFailure(), text("voice.transcript.unavailable"));
    EXPECT_NE(manager->importStage(), 3);

    // A transcript of only blanks is no transcript either: nothing kept, the stage not raised by it.
    for (const char* blanks : {"   ", "\u2003", " \u2029 "}) {
        SCOPED_TRACE(blanks);
        // The result runs to 12.2 s, so it cannot be refused as incomplete; only its blank text is
        // left as a reason.
        recognizer->script = {finalResult(blanks, 0.3, 12.2)};
        importAndWait(joinedClips());
        EXPECT_EQ(manager->transcriptionFailure(), text("voice.transcript.unavailable"));
        EXPECT_EQ(manager->draftTranscript(), "");
        EXPECT_LT(manager->importStage(), 3);
    }

    // A failure of the recogniser, also one that heard no speech at all: unavailable, the transcript empty.
    for (const auto kind : {platform::RecognitionFailure::Kind::engine, platform::RecognitionFailure::Kind::noSpeech}) {
        SCOPED_TRACE(static_cast<int>(kind));
        platform::RecognitionFailure failure;
        failure.kind = kind;
        failure.message = "No speech detected";
        // An entry without a result, only the failure. The failure's own message is not shown to
        // the user, who gets the general "unavailable" text.
        recognizer->script = {{std::nullopt, failure}};
        importAndWait(joinedClips());
        EXPECT_EQ(manager->transcriptionFailure(), text("voice.transcript.unavailable"));
        EXPECT_TRUE(manager->draftTranscript().empty());
        // A recogniser that fails leaves the import one stage lower than a transcript that merely
        // stops early, which reaches 2.
        EXPECT_EQ(manager->importStage(), 1);
    }

    // Bad files: an error, no draft, nothing written.
    writeFile(root / "two.wav", "text");
    importAndWait(root / "two.wav");
    EXPECT_EQ(manager->error(), text("voice.error.file"));
    // The draft of the previous, successful import is gone too, so a bad file cannot leave the
    // older recording behind to be saved by mistake.
    EXPECT_FALSE(manager->draft());
    manager->stop();
    EXPECT_EQ(voiceRows(), 1u);
}

// Starts the import without waiting for it, so that stop() meets it half-way. The working state
// has to end within stop() itself.
TEST_F(VoiceManagerFixture, StoppingDuringAnImportDropsItsResult) {
    attach();
    manager->importAudio(joinedClips());
    EXPECT_TRUE(manager->working());
    manager->stop();
    EXPECT_FALSE(manager->working());
    EXPECT_FALSE(manager->importing());
    // Whatever the conversion still delivers changes nothing.
    QElapsedTimer timer;
    // Events are processed for 1.5 s because a late result would arrive through the event loop;
    // just sleeping would never deliver it and the checks below would prove nothing.
    timer.start();
    while (timer.elapsed() < 1'500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(manager->draft());
    EXPECT_FALSE(manager->isAdding());
}

// Three takes in a row: one too short, one that is saved, and one that runs into the upper limit.
TEST_F(VoiceManagerFixture, RecordingTakes) {
    attach();
    // A 3-second take is too short to be a voice.
    manager->beginAdding();
    manager->startRecording();
    ASSERT_TRUE(manager->recording());
    EXPECT_EQ(coordinator.entries().size(), 1u);
    EXPECT_EQ(coordinator.entries()[0].message, text("voice.quit.recording"));
    capture->feed(3);
    // The threshold sits 0.2 s under the 3 s fed, as 11.8 does under 12 further down, so the wait
    // does not hang on the last fraction of a second being counted.
    ASSERT_TRUE(waitFor([&] { return manager->seconds() > 2.8; }));
    EXPECT_GT(manager->level(), 0.5f);
    EXPECT_EQ(manager->inputStatus(), SpeechVoiceInputStatus::normal);
    manager->finishRecording();
    ASSERT_TRUE(waitFor([&] { return !manager->working(); }));
    EXPECT_EQ(manager->error(), text("voice.error.recording"));
    EXPECT_FALSE(manager->draft());
    EXPECT_TRUE(coordinator.entries().empty());

    // 12 s: transcribed and saved.
    manager->startRecording();
    // beginAdding() is not called again: a take that was refused leaves the editor open for the
    // next attempt.
    capture->feed(12);
    ASSERT_TRUE(waitFor([&] { return manager->seconds() > 11.8; }));
    manager->finishRecording();
    ASSERT_TRUE(waitFor([&] { return !manager->working(); }));
    ASSERT_TRUE(manager->draft());
    EXPECT_NEAR(manager->draft()->duration, 12.0, 0.05);
    EXPECT_EQ(manager->draftTranscript(), "and mister john dashwood had then leisure to consider");
    saveAndWait();
    EXPECT_EQ(voiceRows(), 2u);

    // A take stops itself at 30 s.
    manager->beginAdding();
    // The save above closed the editor, so this take has to open it anew.
    manager->startRecording();
    capture->feed(40);
    // Nobody calls finishRecording() here. The wait covers both the take ending by itself and the
    // work that follows, because the draft exists only after the second.
    ASSERT_TRUE(waitFor([&] { return !manager->recording() && !manager->working(); }));
    ASSERT_TRUE(manager->draft()) << manager->error().value_or("");
    // Of the 40 s fed, exactly 30 s are kept, which is 720,000 samples at 24,000 Hz. The
    // comparison is strict, so even a slight overrun fails.
    EXPECT_DOUBLE_EQ(manager->draft()->duration, 30.0);
    EXPECT_FALSE(capture->isRunning());
}

TEST_F(VoiceManagerFixture, OnePressRecordsOnceAndTheMeterKeepsItsHistory) {
    attach();
    manager->beginAdding();
    manager->startRecording();
    manager->startRecording();  // a second press while the take runs
    // The second press neither opens the input again nor adds a second reason against quitting.
    EXPECT_EQ(capture->starts, 1);
    EXPECT_EQ(coordinator.entries().size(), 1u);
    capture->feed(6);
    ASSERT_TRUE(waitFor([&] { return manager->seconds() > 5.8; }));
    manager->finishRecording();
    // The current level drops to zero as soon as the take is finished, while the history behind it
    // is kept.
    EXPECT_EQ(manager->level(), 0.0f);
    EXPECT_EQ(manager->levels().size(), SpeechVoiceManager::levelHistory);
    EXPECT_GT(manager->levels().back(), 0.5f);  // the last values stay on show
    ASSERT_TRUE(waitFor([&] { return !manager->working(); }));
    EXPECT_EQ(manager->levels().size(), SpeechVoiceManager::levelHistory);
    manager->startRecording();  // a new take starts from a quiet meter
    EXPECT_EQ(capture->starts, 2);
    EXPECT_EQ(manager->levels(), std::vector<float>(SpeechVoiceManager::levelHistory, 0.0f));
    // A new take discards the previous draft at its start, not when the new one is ready.
    EXPECT_FALSE(manager->draft());
    manager->stop();
}

// In Traditional Chinese the voice records its language and the prompt text that was shown to be read.
TEST_F(VoiceManagerFixture, AVoiceSavedInTraditionalChineseKeepsThatPrompt) {
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hant-TW");
    attach();
    importAndWait(joinedClips());
    // The app language "zh-Hant-TW" becomes "zh-hant" for the voice: the region is dropped and the
    // script, which tells the two Chinese prompts apart, is kept.
    EXPECT_EQ(manager->language(), "zh-hant");
    ASSERT_TRUE(manager->draft()) << manager->error().value_or("");
    manager->setDraftName("Anna");
    saveAndWait();
    ASSERT_EQ(manager->voices().size(), 2u) << manager->error().value_or("");
    EXPECT_EQ(manager->voices()[1].language, "zh-hant");
    EXPECT_EQ(manager->voices()[1].prompt, L10n::localizedStringForLocale("voice.prompt", "zh-Hant"));
    // Makes sure the two Chinese prompts really differ; if they were the same text, the check
    // above could not tell which one was saved.
    EXPECT_NE(manager->voices()[1].prompt, L10n::localizedStringForLocale("voice.prompt", "zh-Hans"));
}

TEST_F(VoiceManagerFixture, ALostInputEndsTheTake) {
    attach();
    // No input at all says so; an input that would not open is a failed recording.
    const struct {
        std::string failure;
        const char* message;
    } failures[] = {{audioCaptureNoInput, "voice.error.noInput"}, {"audio input error 1", "voice.error.recording"}};
    // With the scripted capture unavailable each start fails at once with the given reason, and
    // the checks follow without any waiting.
    capture->available = false;
    for (const auto& f : failures) {
        capture->failure = f.failure;
        manager->startRecording();
        EXPECT_EQ(manager->error(), text(f.message)) << f.failure;
        EXPECT_FALSE(manager->recording());
        EXPECT_FALSE(manager->working());
        // A start that failed must not leave a reason against quitting behind, since no take would
        // ever end and remove it.
        EXPECT_TRUE(coordinator.entries().empty());
    }

    capture->available = true;
    manager->startRecording();
    capture->feed(1);
    capture->loseInput();
    ASSERT_TRUE(waitFor([&] { return !manager->recording(); }));
    EXPECT_EQ(manager->error(), text("voice.error.interrupted"));
    // The second already recorded is thrown away: a take that loses its input gives no draft.
    EXPECT_FALSE(manager->draft());
}

// Covers the editor's rules on one saved voice: a refused name, changed settings, the length limit
// of the transcript and the refusal to delete the built-in voice.
TEST_F(VoiceManagerFixture, EditingAVoice) {
    attach();
    const std::string id = addVoice("Anna");
    manager->beginEditing(manager->voices()[1]);
    manager->setDraftName("Luma");
    saveAndWait();
    EXPECT_EQ(manager->error(), text("voice.error.duplicate"));
    // The refused save left the edit open, so the new name goes into the same draft without
    // another beginEditing().
    manager->setDraftName("Anna Two");
    manager->setDraftPause(SpeechVoicePause::spacious);
    manager->setDraftSpeed(SpeechVoiceSpeed::faster);
    saveAndWait();
    // Read from the store, not from the manager, to prove that the changes were written.
    const auto voices = store->fetchSpeechVoices();
    EXPECT_EQ(voices[1].name, "Anna Two");
    EXPECT_EQ(voices[1].pause, SpeechVoicePause::spacious);
    EXPECT_EQ(voices[1].speed, SpeechVoiceSpeed::faster);

    const struct {
        std::size_t characters;
        bool accepted;
    } transcripts[] = {{500, true}, {501, false}};
    // The limit of 500 characters is inclusive: 500 can be saved, 501 cannot.
    for (const auto& t : transcripts) {
        manager->beginEditing(manager->voices()[1]);
        manager->setDraftTranscript(std::string(t.characters, 'x'));
        EXPECT_EQ(manager->canSave(), t.accepted) << t.characters;
    }
    manager->stop();

    // The built-in voice cannot be deleted.
    bool done = false;
    // The completion runs for a refused deletion as well, and afterwards neither work nor a quit
    // reason is left.
    manager->deleteVoice(manager->voices()[0], [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(manager->error(), text("voice.error.file"));
    EXPECT_FALSE(manager->working());
    EXPECT_TRUE(coordinator.entries().empty());
}

// Reserved names are refused for every voice; the built-in voice alone may be called exactly "ZURO".
TEST_F(VoiceManagerFixture, TheEditorRefusesReservedNames) {
    attach();
    addVoice("Anna");
    const struct {
        std::size_t voice;  // 0: the built-in voice
        const char* name;
        bool accepted;
    } cases[] = {
        {1, "Zuro", false},
        {1, "\uff3a\uff35\uff32\uff2f", false},  // full-width letters fold to "zuro"
        {1, "ZURO", false},
        {1, "\u9ed8\u8ba4\u97f3\u8272", false},
        {0, "Zuro", false},
        {0, "\u9810\u8a2d\u97f3\u8272", false},
        {0, "ZURO", true},
    };
    // The accepted rename comes last on purpose of the comparison below: the refused cases expect
    // the stored name to be the one it had before.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on voice " + std::to_string(c.voice));
        const std::string before = store->fetchSpeechVoices()[c.voice].name;
        manager->beginEditing(manager->voices()[c.voice]);
        manager->setDraftName(c.name);
        saveAndWait();
        const std::string after = store->fetchSpeechVoices()[c.voice].name;
        if (c.accepted) {
            EXPECT_FALSE(manager->error().has_value()) << manager->error().value_or("");
            EXPECT_EQ(after, c.name);
        } else {
            // Reserved names share the message for duplicates, though no other voice in the store
            // has that name.
            EXPECT_EQ(manager->error(), text("voice.error.duplicate"));
            EXPECT_EQ(after, before);
            // A refused edit stays open, so it is closed here before the next case begins its own.
            manager->stop();
        }
    }
}

// Checks the pure rules without a manager or a store. An average of -55 is quiet but -56 is
// silent; a peak of -1 is loud but -1.01 is not; an average of -38 is normal but -38.01 is quiet.
// Silence is decided first, so -56 with a peak of 0 is silent, and loud comes before quiet, so -50
// with -0.5 is loud.
TEST(SpeechVoiceManagerRules, MeterClassesAndLanguages) {
    const struct {
        double average, peak;
        SpeechVoiceInputStatus status;
    } cases[] = {{-70, -50, SpeechVoiceInputStatus::silent}, {std::nan(""), 0, SpeechVoiceInputStatus::silent},
                 {-20, -0.5, SpeechVoiceInputStatus::loud},  {-40, -20, SpeechVoiceInputStatus::quiet},
                 {-30, -10, SpeechVoiceInputStatus::normal},
                 {-56, 0, SpeechVoiceInputStatus::silent},   {-55, -20, SpeechVoiceInputStatus::quiet},
                 {-50, -0.5, SpeechVoiceInputStatus::loud},  {-30, -1, SpeechVoiceInputStatus::loud},
                 {-30, -1.01, SpeechVoiceInputStatus::normal}, {-40, -10, SpeechVoiceInputStatus::quiet},
                 {-38, -6, SpeechVoiceInputStatus::normal},  {-38.01, -6, SpeechVoiceInputStatus::quiet},
                 {-30, -6, SpeechVoiceInputStatus::normal},  {INFINITY, -0.5, SpeechVoiceInputStatus::silent}};
    // An average that is not finite counts as silent whatever the peak says, so a broken
    // measurement is never shown as a good signal.
    for (const auto& c : cases) EXPECT_EQ(SpeechVoiceManager::inputStatusFor(c.average, c.peak), c.status) << c.average;
    // The bar rises in a straight line from -60 to 0 and is held between 0 and 1: -15 gives (60 -
    // 15) / 60 = 0.75, and 3 stays at 1. NaN gives 0.
    const std::pair<double, float> levels[] = {{-60, 0.0f}, {-75, 0.0f}, {-30, 0.5f}, {-15, 0.75f},
                                               {0, 1.0f},   {3, 1.0f},   {std::nan(""), 0.0f}, {-INFINITY, 0.0f}};
    for (const auto& [average, level] : levels) EXPECT_FLOAT_EQ(SpeechVoiceManager::meterLevel(average), level) << average;
    EXPECT_EQ(SpeechVoiceManager::recordingLanguage("zh-Hant"), "zh-hant");
    EXPECT_EQ(SpeechVoiceManager::recordingLanguage("zh-Hans"), "zh-hans");
    EXPECT_EQ(SpeechVoiceManager::recordingLanguage("en"), "en");
}

}  // namespace
}  // namespace tessaril::test

namespace tessaril::test {
namespace {

// Choosing or deleting a voice ends what is playing before it starts.
TEST_F(VoiceManagerFixture, ChoosingOrDeletingAVoiceStopsPlayback) {
    ASSERT_TRUE(SoundServer::shared()) << "no private sound server (pulseaudio)";
    attach();
    addVoice("Anna");
    addVoice("Bert");
    bool loaded = false;
    manager->reload([&] { loaded = true; });
    ASSERT_TRUE(waitFor([&] { return loaded; }));
    ASSERT_EQ(manager->voices().size(), 3u);
    // The lambdas look the voices up when they run. Neither touches the built-in voice that is
    // playing, so the test shows that any such action ends playback, not only one on the voice
    // being heard.
    const std::function<void()> actions[] = {
        [&] { manager->select(manager->voices()[1]); },
        [&] { manager->deleteVoice(manager->voices()[2]); },
    };
    for (const auto& action : actions) {
        manager->playVoice(manager->voices()[0]);
        // A saved voice is loaded before it sounds, so the test waits for real playback; acting
        // earlier would interrupt only the loading.
        ASSERT_TRUE(waitFor([&] { return manager->playingID() == builtIn; }));
        action();
        // No waiting here: both the playing and the loading ID must be empty when the action
        // returns, while its own work may still be running.
        EXPECT_FALSE(manager->playingID());
        EXPECT_FALSE(manager->loadingPlaybackID());
        ASSERT_TRUE(waitFor([&] { return !manager->working(); }));
    }
}

// Walks through the player's states with real sound: the draft starts within the call, while a
// saved voice first shows as loading and only then as playing.
TEST_F(VoiceManagerFixture, ListeningToTheDraftAndTheDefaultVoice) {
    ASSERT_TRUE(SoundServer::shared()) << "no private sound server (pulseaudio)";
    attach();
    importAndWait(joinedClips());
    manager->playDraft();
    EXPECT_EQ(manager->playingID(), "recording");
    ASSERT_EQ(coordinator.entries().size(), 1u);
    EXPECT_EQ(coordinator.entries()[0].message, text("voice.quit.listening"));
    manager->playDraft();  // a second press stops
    EXPECT_FALSE(manager->playingID());
    EXPECT_TRUE(coordinator.entries().empty());
    // Another file for the open import ends the draft's playback before it is read.
    manager->playDraft();
    ASSERT_EQ(manager->playingID(), "recording");
    importAndWait(joinedClips());
    EXPECT_FALSE(manager->playingID());
    EXPECT_TRUE(manager->isImportDraft());

    manager->playVoice(manager->voices()[0]);
    EXPECT_EQ(manager->loadingPlaybackID(), builtIn);
    ASSERT_TRUE(waitFor([&] { return manager->playingID() == builtIn; }));
    EXPECT_FALSE(manager->loadingPlaybackID());
    // The recording is played in real time, so this wait is allowed up to 120 s. Playback that
    // ends by itself must also remove its quit reason.
    ASSERT_TRUE(waitFor([&] { return !manager->playingID(); }, 120'000));  // heard to its end
    EXPECT_TRUE(coordinator.entries().empty());

    // No prompt recordings ship until they are made with the speech model.
    manager->playPrompt();
    EXPECT_EQ(manager->error(), text("voice.error.demo"));
}

// The prompt button plays and then stops the prompt; pressed while the draft plays it switches to the prompt.
TEST_F(VoiceManagerFixture, ThePromptButtonTogglesAndTakesOverFromTheDraft) {
    ASSERT_TRUE(SoundServer::shared()) << "no private sound server (pulseaudio)";
    // Taken before the environment variable is changed; asked afterwards, it would name the test's
    // own folder.
    const auto real = platform::resourcesDirectory();
    const auto resources = root / "resources";
    std::filesystem::create_directories(resources);
    for (const auto& entry : std::filesystem::directory_iterator(real))
        std::filesystem::create_symlink(entry.path(), resources / entry.path().filename());
    // Converted to mono at 24,000 Hz. copy_file() without options throws if the target exists, so
    // this setup relies on the linked resources holding no prompt of that name.
    std::filesystem::copy_file(make("prompt.wav", "-i " + clip("0870") + " -ac 1 -ar 24000"),
                               resources / "voice_prompt_en_v2.wav");
    environment.set("TESSARIL_RESOURCES_DIR", resources.string());
    attach();
    importAndWait(joinedClips());
    manager->playDraft();
    ASSERT_EQ(manager->playingID(), "recording");
    manager->playPrompt();
    // The draft was not stopped by the test, so pressing the prompt button alone must replace one
    // sound with the other.
    ASSERT_TRUE(waitFor([&] { return manager->playingID() == "demo"; }));
    EXPECT_FALSE(manager->error().has_value());
    manager->playPrompt();  // the second press stops it
    EXPECT_FALSE(manager->playingID());
    EXPECT_TRUE(coordinator.entries().empty());
    // Started a third time to show that the toggle can be used again, and that stop() ends a
    // playing prompt too.
    manager->playPrompt();
    ASSERT_TRUE(waitFor([&] { return manager->playingID() == "demo"; }));
    manager->stop();
    EXPECT_FALSE(manager->playingID());
}

// A sound started during work has no quit reason of its own while the work runs: the work's reason covers it.
// When an import ends the playing sound takes over with the listening reason; when a recording's
// transcription ends the reason goes, though the sound plays on.
TEST_F(VoiceManagerFixture, ASoundStartedDuringWorkIsCoveredByTheWorkAndAfterAnImportByListening) {
    ASSERT_TRUE(SoundServer::shared()) << "no private sound server (pulseaudio)";
    // The real resources, plus an English prompt recording (none ship yet).
    const auto real = platform::resourcesDirectory();
    const auto resources = root / "resources";
    std::filesystem::create_directories(resources);
    for (const auto& entry : std::filesystem::directory_iterator(real))
        std::filesystem::create_symlink(entry.path(), resources / entry.path().filename());
    // The other resources are links to the real ones, so the built-in voice keeps working and the
    // prompt is the one addition.
    std::filesystem::copy_file(make("prompt.wav", "-i " + clip("0870") + " -ac 1 -ar 24000"),
                               resources / "voice_prompt_en_v2.wav");
    environment.set("TESSARIL_RESOURCES_DIR", resources.string());
    attach();

    // Within this test the name hides the file's alias for SpeechVoiceError::Case.
    struct Case {
        const char* name;
        std::function<void()> startWork;  // leaves the manager working, its transcription held back
        const char* workReason;
        const char* reasonAfterWork;  // none: no entry left
    } cases[] = {
        {"import", [&] { manager->importAudio(joinedClips()); }, "voice.quit.saving", "voice.quit.listening"},
        {"recording",
         [&] {
             // An ASSERT that fails in here leaves only this lambda, not the test, which goes on
             // to its own check that the manager is working.
             manager->beginAdding();
             manager->startRecording();
             capture->feed(12);
             ASSERT_TRUE(waitFor([&] { return manager->seconds() > 11.8; }));
             manager->finishRecording();
         },
         "voice.quit.recording", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held back before the work starts; otherwise the transcription could finish before the
        // prompt is heard, and there would be no overlap to test.
        recognizer->holdResults();
        c.startWork();
        ASSERT_TRUE(manager->working());
        manager->playPrompt();
        ASSERT_TRUE(waitFor([&] { return manager->playingID() == "demo"; }));
        // Exactly one entry: the sound adds none of its own beside the work's.
        ASSERT_EQ(coordinator.entries().size(), 1u);
        EXPECT_EQ(coordinator.entries()[0].message, text(c.workReason));
        recognizer->releaseResults();
        ASSERT_TRUE(waitFor([&] { return !manager->working(); }));
        ASSERT_TRUE(manager->draft());
        // The end of the work does not cut off the sound in either case; the two differ only in
        // the quit reason that remains.
        EXPECT_EQ(manager->playingID(), "demo");
        if (c.reasonAfterWork) {
            ASSERT_EQ(coordinator.entries().size(), 1u);
            EXPECT_EQ(coordinator.entries()[0].message, text(c.reasonAfterWork));
        } else {
            EXPECT_TRUE(coordinator.entries().empty());
        }
        manager->stopPlayback();
        // After an import this shows that stopping the sound removes the listening reason; after a
        // recording the list was empty already and must stay so.
        EXPECT_TRUE(coordinator.entries().empty());
        // Drops the unsaved draft, so the next case starts from an idle manager.
        manager->stop();
    }
}

}  // namespace
}  // namespace tessaril::test
