/*
 * Drives the voice functions of VaultStore against a real database and real files in a sandbox. A
 * voice lives in two places, a row in speech_voices and a file under "voices". The column
 * needs_materialization marks a file still to be written, and a row in speech_voice_deletions
 * marks one still to be removed. synchronizeSpeechVoiceFilesNow works off both kinds of mark, and
 * adding, deleting and opening the vault do that work too. Several tests set marks by SQL or
 * tamper with files to reach states that ordinary calls don't leave behind.
 */
#include "tests/vault-org/OrgFixture.hpp"

#include <fstream>

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/organisation/SpeechVoiceChecks.hpp"

namespace tessaril::test {
namespace {

using VoiceCase = SpeechVoiceError::Case;

// Adds helpers for recordings and files to the shared fixture, whose store, sandbox, execute and
// value the tests use directly.
class SpeechVoices : public OrgFixture {
protected:
    // Builds six seconds of a sawtooth that climbs from -level to 0.98 * level every 100 samples.
    // Different levels give different bytes of the same length, so tests can tell two recordings
    // apart by content alone.
    static std::vector<std::uint8_t> wav(float level) {
        std::vector<float> samples(24'000 * 6);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = level * static_cast<float>((i % 100) / 50.0 - 1.0);
        return speechvoice::referenceWAV(samples);
    }
    // A file that can't be opened reads as empty, so a comparison with a recording fails instead
    // of throwing.
    static std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
        std::ifstream stream(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    }
    static void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
        // Opening for output truncates an existing file, and the temporary stream is closed at the
        // end of the statement, so the bytes are on hand for the next call.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    // Goes through audioRelativePath, so a malformed id throws invalidFile here before any file is
    // touched.
    std::filesystem::path voiceFile(const std::string& id) { return store->rootURL() / speechvoice::audioRelativePath(id); }
    template <class Body>
    std::optional<VoiceCase> errorOf(Body&& body) {
        // Returns the error case, or nullopt when nothing was thrown. Other exceptions are left to
        // fail the test.
        try {
            body();
        } catch (const SpeechVoiceError& error) {
            return error.errorCase();
        }
        return std::nullopt;
    }
};

TEST_F(SpeechVoices, AddMaterialisesTheRecordingAndEnforcesTheLimit) {
    const auto first = wav(0.5f);
    const std::string a = store->addSpeechVoice("  Anna   Reads ", first, "en", "prompt", 6.0015, " hello ");
    EXPECT_EQ(readBytes(voiceFile(a)), first);
    EXPECT_EQ(speechvoice::sha256Hex(readBytes(voiceFile(a))), speechvoice::sha256Hex(first));
    const auto voices = store->fetchSpeechVoices();
    // The built-in voice is listed first and the added one follows, which is why the tests below
    // read index 1.
    ASSERT_EQ(voices.size(), 2u);
    EXPECT_EQ(voices[0].id, speechvoice::builtInVoiceID);
    EXPECT_EQ(voices[1].name, "Anna Reads");
    // 6.0015 seconds become 6,001 whole milliseconds; the rest is cut off, not rounded up.
    EXPECT_EQ(voices[1].duration, 6.001);
    EXPECT_EQ(voices[1].referenceText, "hello");
    EXPECT_EQ(store->speechVoiceAudioURL(a), voiceFile(a));
    // Zero means that no file work is left: the recording was written within the call itself.
    EXPECT_EQ(value<std::int64_t>("SELECT needs_materialization FROM speech_voices WHERE id = ?", a), 0);

    // Names are compared without regard to case, so this clashes with "Anna Reads".
    EXPECT_EQ(errorOf([&] { store->addSpeechVoice("anna reads", wav(0.4f), "en", "", 6, ""); }), VoiceCase::duplicate);
    for (const char* reserved : {"LuMa", "\xE9\xBB\x98\xE8\xAE\xA4\xE9\x9F\xB3\xE8\x89\xB2"})
        EXPECT_EQ(errorOf([&] { store->addSpeechVoice(reserved, wav(0.4f), "en", "", 6, ""); }), VoiceCase::duplicate);
    EXPECT_EQ(errorOf([&] { store->addSpeechVoice("Bad-name", wav(0.4f), "en", "", 6, ""); }), VoiceCase::name);
    auto broken = wav(0.4f);
    broken[24] = 0x80;  // another sample rate
    EXPECT_EQ(errorOf([&] { store->addSpeechVoice("Bert", broken, "en", "", 6, ""); }), VoiceCase::invalidFile);
    const std::string b = store->addSpeechVoice("Bert", wav(0.4f), "en", "", 6, "");
    // The limit is two added voices. The refused attempts above must not have used up a place, or
    // adding Bert would have failed already, and the built-in voice doesn't count.
    EXPECT_EQ(errorOf([&] { store->addSpeechVoice("Carl", wav(0.3f), "en", "", 6, ""); }), VoiceCase::limit);

    // The voice is selected first so that its deletion has to move the selection back to the
    // built-in voice.
    store->selectSpeechVoice(b);
    store->deleteSpeechVoice(b);
    EXPECT_EQ(store->fetchSelectedSpeechVoiceID(), speechvoice::builtInVoiceID);
    EXPECT_FALSE(std::filesystem::exists(voiceFile(b)));
    // The deletion frees a place at once.
    EXPECT_NO_THROW(store->addSpeechVoice("Carl", wav(0.3f), "en", "", 6, ""));
    EXPECT_EQ(errorOf([&] { store->deleteSpeechVoice(std::string(speechvoice::builtInVoiceID)); }), VoiceCase::invalidFile);
    EXPECT_EQ(errorOf([&] { store->deleteSpeechVoice("../x"); }), VoiceCase::invalidFile);
    // A voice must not clash with itself when it is saved under an unchanged name.
    store->renameSpeechVoice(a, "Anna Reads");  // its own name
    EXPECT_EQ(errorOf([&] { store->renameSpeechVoice(a, "Carl"); }), VoiceCase::duplicate);
}

TEST_F(SpeechVoices, AFreshVaultHoldsTheBuiltInVoiceSelected) {
    const auto voices = store->fetchSpeechVoices();
    ASSERT_EQ(voices.size(), 1u);
    const SpeechVoice builtIn{std::string(speechvoice::builtInVoiceID), "Default voice", false, std::nullopt,
                              std::nullopt, "en", "", 0, "", SpeechVoiceSpeed::normal, SpeechVoicePause::original};
    // Compares the whole record, so a change to any default of the built-in voice shows up here.
    EXPECT_EQ(voices[0], builtIn);
    EXPECT_EQ(store->fetchSelectedSpeechVoiceID(), speechvoice::builtInVoiceID);
}

// The built-in voice speaks with the app's own recording: "TTS/ref.wav" first, the resource root's "ref.wav"
// second, missing when neither is there.
TEST_F(SpeechVoices, TheBuiltInVoiceResolvesToTheAppRecording) {
    TempDir resources{"tessaril-voice-resources"};
    ScopedEnvironment environment;
    environment.set("TESSARIL_RESOURCES_DIR", resources.path().string());
    std::filesystem::create_directories(resources.path() / "TTS");
    // The two files differ in level as well as in place, but the test tells them apart by path.
    writeBytes(resources.path() / "TTS" / "ref.wav", wav(0.5f));
    writeBytes(resources.path() / "ref.wav", wav(0.4f));
    const std::string builtIn(speechvoice::builtInVoiceID);
    EXPECT_EQ(store->speechVoiceAudioURL(builtIn), resources.path() / "TTS" / "ref.wav");
    // The files are taken away one by one with the same store open, so the lookup has to look at
    // the disk on each call and not keep its first answer.
    std::filesystem::remove(resources.path() / "TTS" / "ref.wav");
    EXPECT_EQ(store->speechVoiceAudioURL(builtIn), resources.path() / "ref.wav");
    std::filesystem::remove(resources.path() / "ref.wav");
    EXPECT_EQ(errorOf([&] { store->speechVoiceAudioURL(builtIn); }), VoiceCase::missing);
}

// Every reserved name is refused in any letter case, for an addition and for a rename.
TEST_F(SpeechVoices, ReservedNamesAreRefusedInAnyCase) {
    const std::string a = store->addSpeechVoice("Anna", wav(0.5f), "en", "", 6, "");
    // These names all fit the weight limit of 12 (the Han ones weigh 8), so they pass the name
    // check and are refused as duplicates of the built-in voice.
    for (const char* reserved : {"luma", "lUmA", "\xE9\xBB\x98\xE8\xAE\xA4\xE9\x9F\xB3\xE8\x89\xB2",
                                 "\xE9\xA0\x90\xE8\xA8\xAD\xE9\x9F\xB3\xE8\x89\xB2",
                                 "\xE9\xBB\x98\xE8\xAA\x8D\xE9\x9F\xB3\xE8\x89\xB2"}) {
        SCOPED_TRACE(reserved);
        EXPECT_EQ(errorOf([&] { store->addSpeechVoice(reserved, wav(0.4f), "en", "", 6, ""); }), VoiceCase::duplicate);
        EXPECT_EQ(errorOf([&] { store->renameSpeechVoice(a, reserved); }), VoiceCase::duplicate);
    }
    // "Default voice" in any case weighs 13, over the name limit of 12, so it is refused as a name already.
    EXPECT_EQ(errorOf([&] { store->addSpeechVoice("DEFAULT Voice", wav(0.4f), "en", "", 6, ""); }), VoiceCase::name);
    // None of the refused renames may have touched the row.
    EXPECT_EQ(store->fetchSpeechVoices()[1].name, "Anna");
}

TEST_F(SpeechVoices, ARefusedThirdVoiceWritesNothing) {
    store->addSpeechVoice("Anna", wav(0.5f), "en", "", 6, "");
    store->addSpeechVoice("Bert", wav(0.4f), "en", "", 6, "");
    // Rows and files are checked separately, since a refusal that came too late could leave either
    // one behind.
    const auto before = store->fetchSpeechVoices();
    EXPECT_EQ(errorOf([&] { store->addSpeechVoice("Carl", wav(0.3f), "en", "", 6, ""); }), VoiceCase::limit);
    EXPECT_EQ(store->fetchSpeechVoices(), before);
    std::size_t files = 0;
    // Only regular files directly in the folder count; a subfolder such as the preview cache is
    // passed over.
    for (const auto& entry : std::filesystem::directory_iterator(store->rootURL() / "voices"))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u);
}

// What the columns hold and what a record reads back: unknown preference texts fall back, milliseconds are
// truncated on the way in.
TEST_F(SpeechVoices, StoredPreferencesAndDurationsReadBack) {
    const std::string a = store->addSpeechVoice("Anna", wav(0.5f), "en", "", 12.3456, "");
    // 12.3456 seconds are stored as 12,345 ms and read back as 12.345.
    EXPECT_EQ(value<std::int64_t>("SELECT duration_ms FROM speech_voices WHERE id = ?", a), 12'345);
    EXPECT_EQ(store->fetchSpeechVoices()[1].duration, 12.345);
    // Texts must match exactly: "Slower" with a capital is as unknown as "fast", and both read
    // back as the default.
    const struct {
        const char* speedText;
        const char* pauseText;
        SpeechVoiceSpeed speed;
        SpeechVoicePause pause;
    } rows[] = {
        {"fast", "", SpeechVoiceSpeed::normal, SpeechVoicePause::original},
        {"slower", "spacious", SpeechVoiceSpeed::slower, SpeechVoicePause::spacious},
        {"faster", "gentle", SpeechVoiceSpeed::faster, SpeechVoicePause::gentle},
        {"Slower", "Gentle", SpeechVoiceSpeed::normal, SpeechVoicePause::original},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.speedText);
        // Written by SQL because the store's own update takes enum values and so can't be handed
        // an unknown text.
        execute("UPDATE speech_voices SET voice_speed = '" + std::string(row.speedText) + "', voice_pause = '" +
                row.pauseText + "' WHERE id = '" + a + "';");
        const auto voice = store->fetchSpeechVoices()[1];
        EXPECT_EQ(voice.speed, row.speed);
        EXPECT_EQ(voice.pause, row.pause);
    }
    for (SpeechVoiceSpeed speed : allSpeechVoiceSpeeds) EXPECT_EQ(speechVoiceSpeed(rawValue(speed)), speed);
    for (SpeechVoicePause pause : allSpeechVoicePauses) EXPECT_EQ(speechVoicePause(rawValue(pause)), pause);
    // The conversion itself reports an unknown text as nullopt; the fallback to a default belongs
    // to reading a row.
    EXPECT_EQ(speechVoiceSpeed("fast"), std::nullopt);
    EXPECT_EQ(speechVoicePause(""), std::nullopt);

    // Two records that differ in the pause alone are two different records.
    auto other = store->fetchSpeechVoices()[1];
    const auto same = other;
    // Picks a value that surely differs from the current one, whatever the last row above has
    // left.
    other.pause = other.pause == SpeechVoicePause::gentle ? SpeechVoicePause::original : SpeechVoicePause::gentle;
    EXPECT_NE(other, same);
}

TEST_F(SpeechVoices, ReplacedFilesAreMissingUntilTheBytesComeBack) {
    const auto bytes = wav(0.5f);
    const std::string a = store->addSpeechVoice("Anna", bytes, "en", "", 6, "");
    // The replacement is a valid recording of the same length, so neither the format nor the size
    // reveals it; the content has to be compared.
    writeBytes(voiceFile(a), wav(0.2f));
    EXPECT_EQ(errorOf([&] { store->speechVoiceAudioURL(a); }), VoiceCase::missing);
    writeBytes(voiceFile(a), bytes);
    EXPECT_EQ(store->speechVoiceAudioURL(a), voiceFile(a));
    // A well-formed id without a row is missing, whereas a malformed one would be invalidFile.
    EXPECT_EQ(errorOf([&] { store->speechVoiceAudioURL("0f8fad5b-d9cb-469f-a165-70867728950e"); }), VoiceCase::missing);
}

TEST_F(SpeechVoices, UpdatesAndRowDecoding) {
    const std::string a = store->addSpeechVoice("Anna", wav(0.5f), "en", "", 1.5, "text");
    // Passing nullopt for the reference text leaves the stored text alone, as the check for "text"
    // below shows.
    store->updateSpeechVoice(a, "Anna B", SpeechVoiceSpeed::faster, SpeechVoicePause::gentle, std::nullopt);
    auto voice = store->fetchSpeechVoices()[1];
    EXPECT_EQ(voice.name, "Anna B");
    EXPECT_EQ(voice.duration, 1.5);
    EXPECT_EQ(voice.referenceText, "text");
    EXPECT_EQ(voice.pause, SpeechVoicePause::gentle);
    // One character over the limit of 500, with an otherwise valid name, so the case can only come
    // from the text.
    EXPECT_EQ(errorOf([&] { store->updateSpeechVoice(a, "x", SpeechVoiceSpeed::normal, SpeechVoicePause::original,
                                                     std::string(501, 'x')); }),
              VoiceCase::transcriptLength);
    EXPECT_EQ(errorOf([&] { store->updateSpeechVoice("0f8fad5b-d9cb-469f-a165-70867728950e", "x", SpeechVoiceSpeed::normal,
                                                     SpeechVoicePause::original, std::nullopt); }),
              VoiceCase::missing);
    EXPECT_EQ(errorOf([&] { store->updateSpeechVoice(a, "luma", SpeechVoiceSpeed::normal, SpeechVoicePause::original,
                                                     std::nullopt); }),
              VoiceCase::duplicate);
    // The built-in voice may carry the reserved name that was just refused for an added one.
    store->updateSpeechVoice(std::string(speechvoice::builtInVoiceID), "LUMA", SpeechVoiceSpeed::slower,
                             SpeechVoicePause::original, std::nullopt);
    // Selecting the row by name also checks the refused updates: had one of them renamed the
    // voice, no row would match and the speed would still read "faster".
    execute("UPDATE speech_voices SET voice_speed = 'warp' WHERE display_name = 'Anna B';");
    voice = store->fetchSpeechVoices()[1];
    EXPECT_EQ(voice.speed, SpeechVoiceSpeed::normal);
    EXPECT_EQ(store->fetchSpeechVoices()[0].name, "LUMA");
}

TEST_F(SpeechVoices, TombstonesClearFilesAndPreviews) {
    const std::string a = store->addSpeechVoice("Anna", wav(0.5f), "en", "", 6, "");
    const auto cache = store->rootURL() / "voices" / "cache";
    std::filesystem::create_directories(cache);
    // Previews are matched by the id in their name. The second file belongs to no deleted voice
    // and has to survive.
    writeBytes(cache / ("preview_" + a + "_1.wav"), {1});
    writeBytes(cache / "preview_other_1.wav", {1});
    std::filesystem::remove(voiceFile(a));  // already gone: no error
    store->deleteSpeechVoice(a);
    EXPECT_FALSE(std::filesystem::exists(cache / ("preview_" + a + "_1.wav")));
    EXPECT_TRUE(std::filesystem::exists(cache / "preview_other_1.wav"));
    // The tombstone goes away once its file work is done, and a file that is already gone counts
    // as done.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM speech_voice_deletions"), 0);
}

// A run stops at its first failure and leaves the rest for the next run; an addition whose run fails, for
// whichever voice, is taken back and reports that failure.
TEST_F(SpeechVoices, AFailingRunStopsAndTakesANewVoiceBack) {
    const auto bytesA = wav(0.5f);
    const auto bytesB = wav(0.4f);
    const std::string a = store->addSpeechVoice("Anna", bytesA, "en", "", 6, "");
    const std::string b = store->addSpeechVoice("Bert", bytesB, "en", "", 6, "");
    // Bert's file is removed so that its absence after the run proves the run never got to his
    // row.
    std::filesystem::remove(voiceFile(b));
    execute("UPDATE speech_voices SET needs_materialization = 1 WHERE display_name IN ('Anna', 'Bert');");
    // Anna's stored digest no longer fits her recording, which makes her row the one that fails.
    execute("UPDATE speech_voices SET audio_sha256 = 'bad' WHERE display_name = 'Anna';");
    EXPECT_EQ(errorOf([&] { VaultStore::synchronizeSpeechVoiceFilesNow(store->database(), store->rootURL()); }),
              VoiceCase::invalidFile);
    EXPECT_FALSE(std::filesystem::exists(voiceFile(b)));  // after the failing row nothing more was done
    // The mark stays set, so a later run will still pick this voice up.
    EXPECT_EQ(value<std::int64_t>("SELECT needs_materialization FROM speech_voices WHERE id = ?", b), 1);

    // Room for one more voice is made; adding it fails on Anna's row and takes the new voice back.
    execute("UPDATE speech_voices SET needs_materialization = 0 WHERE id = '" + b + "';");
    // The deletion stands although its run fails on Anna's row.
    EXPECT_EQ(errorOf([&] { store->deleteSpeechVoice(b); }), VoiceCase::invalidFile);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM speech_voices WHERE id = ?", b), 0);
    // Cleo's own recording is fine. The error belongs to Anna's row, yet the addition is undone,
    // so a caller never gets an error for a voice that was kept.
    EXPECT_EQ(errorOf([&] { store->addSpeechVoice("Cleo", wav(0.3f), "en", "", 6, ""); }), VoiceCase::invalidFile);
    // The built-in voice and Anna remain.
    EXPECT_EQ(store->fetchSpeechVoices().size(), 2u);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM speech_voices WHERE display_name = 'Cleo'"), 0);
    // No deletion is left queued either, although both calls above ended with an error.
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM speech_voice_deletions"), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT needs_materialization FROM speech_voices WHERE id = ?", a), 1);

    // Once Anna's row is sound again the run completes.
    execute("UPDATE speech_voices SET audio_sha256 = '" + speechvoice::sha256Hex(bytesA) + "' WHERE id = '" + a + "';");
    // The call must return without throwing now that the digest fits the recording again.
    VaultStore::synchronizeSpeechVoiceFilesNow(store->database(), store->rootURL());
    EXPECT_EQ(readBytes(voiceFile(a)), bytesA);
}

TEST_F(SpeechVoices, OpeningTheVaultFinishesPendingFileWork) {
    const auto bytes = wav(0.5f);
    const std::string a = store->addSpeechVoice("Anna", bytes, "en", "", 6, "");
    // With the file gone, its bytes can only come back from what the vault itself has stored.
    std::filesystem::remove(voiceFile(a));
    execute("UPDATE speech_voices SET needs_materialization = 1;");
    // Copied now because the store that owns it is destroyed on the next line.
    const auto root = store->rootURL();
    // The old store is let go first; assigning alone would build the new one while the old one
    // still had the vault open.
    store.reset();
    store = std::make_unique<VaultStore>(root, FileManager::defaultManager(), clock);
    EXPECT_EQ(readBytes(voiceFile(a)), bytes);
}

TEST_F(SpeechVoices, ALinkedVoicesFolderIsRefused) {
    const auto elsewhere = sandbox.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // The link can only be made once the real folder is out of the way.
    std::filesystem::remove_all(store->rootURL() / "voices");
    std::filesystem::create_directory_symlink(elsewhere, store->rootURL() / "voices");
    EXPECT_EQ(errorOf([&] { store->addSpeechVoice("Anna", wav(0.5f), "en", "", 6, ""); }), VoiceCase::invalidFile);
    // The refusal must come before the first write, or the recording would land outside the vault.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_EQ(store->fetchSpeechVoices().size(), 1u);  // the new voice was taken back
}

// A symbolic link at a voice file's name leads outside the vault once resolved: resolving the voice, removing
// its file and writing it all refuse the place with invalidFile, leave the target alone, and keep the file
// work pending.
TEST_F(SpeechVoices, ALinkAtTheVoiceFileNameIsRefused) {
    const auto bytes = wav(0.5f);
    const auto outside = sandbox.path() / "outside.wav";
    // Each row is one way to reach the file. The deletion row is inserted by hand while the voice
    // itself stays in its table, so the same voice serves all three rounds.
    const struct {
        const char* name;
        const char* pending;  // SQL that leaves file work for the run
        const char* stillPending;  // a count that stays 1 after the refused run
    } rows[] = {
        {"resolving the voice", nullptr, nullptr},
        {"removing a deleted voice's file", "INSERT INTO speech_voice_deletions (id) VALUES ('{id}')",
         "SELECT COUNT(*) FROM speech_voice_deletions WHERE id = '{id}'"},
        {"writing a stored recording", "UPDATE speech_voices SET needs_materialization = 1 WHERE id = '{id}'",
         "SELECT needs_materialization FROM speech_voices WHERE id = '{id}'"},
    };
    const std::string id = store->addSpeechVoice("Anna", bytes, "en", "", 6, "");
    const auto withID = [&](std::string sql) {
        // Replaces each placeholder with the id. The search starts over every time and ends
        // because an id holds no braces.
        for (auto at = sql.find("{id}"); at != std::string::npos; at = sql.find("{id}")) sql.replace(at, 4, id);
        return sql;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The target holds the very bytes of the recording, so a check of content alone would
        // accept it; the place is what must be refused.
        writeBytes(outside, bytes);
        // Removes a link left by the round before, not the file it points to.
        std::filesystem::remove(voiceFile(id));
        std::filesystem::create_symlink(outside, voiceFile(id));
        if (row.pending) {
            execute(withID(row.pending));
            EXPECT_EQ(errorOf([&] { VaultStore::synchronizeSpeechVoiceFilesNow(store->database(), store->rootURL()); }),
                      VoiceCase::invalidFile);
            // Both queries give 1 while work is pending: one counts the deletion row, the other
            // reads the mark itself.
            EXPECT_EQ(value<std::int64_t>(withID(row.stillPending)), 1);
        } else {
            EXPECT_EQ(errorOf([&] { store->speechVoiceAudioURL(id); }), VoiceCase::invalidFile);
        }
        // The refused run must not have removed the link or put a file in its place.
        EXPECT_TRUE(std::filesystem::is_symlink(voiceFile(id)));
        EXPECT_EQ(readBytes(outside), bytes);
        // Clears the pending work, as a leftover deletion or mark would otherwise decide the next
        // round.
        execute("DELETE FROM speech_voice_deletions; UPDATE speech_voices SET needs_materialization = 0");
    }
}

}  // namespace
}  // namespace tessaril::test
