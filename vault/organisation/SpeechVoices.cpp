// Organisation store: reading voices, their stored recordings and the voice files under the vault root.
//
// Voice files are written and removed through directory descriptors opened without following symbolic
// links, so a link planted at "voices" or at a file name cannot redirect a write or a removal.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <system_error>

#include "platform/PrivateFolders.hpp"
#include "platform/Paths.hpp"
#include "vault/organisation/SpeechVoiceChecks.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"
#include "vault/index/ItemCardIndexJob.hpp"

namespace tessaril {
namespace {

using VoiceCase = SpeechVoiceError::Case;
namespace sv = speechvoice;

// Compared with the result of normalizedName, so an entry has to be in NFKC and lower case; one
// with a capital letter would never match.
constexpr std::string_view reservedKeys[] = {"luma", "default voice", "\xE9\xBB\x98\xE8\xAE\xA4\xE9\x9F\xB3\xE8\x89\xB2",
                                             "\xE9\xA0\x90\xE8\xA8\xAD\xE9\x9F\xB3\xE8\x89\xB2",
                                             "\xE9\xBB\x98\xE8\xAA\x8D\xE9\x9F\xB3\xE8\x89\xB2"};

bool isReserved(const std::string& key) {
    for (auto reserved : reservedKeys)
        if (key == reserved) return true;
    return false;
}

// Whole seconds, so voices added within the same second share a created_at value.
std::int64_t nowSeconds(const platform::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

// Owns one file descriptor, with -1 for none, and closes it on every way out of a scope,
// exceptions included. Copying is deleted because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The source is set to -1, so only the new owner closes the descriptor.
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Gives up ownership so that the caller can close the descriptor and check the result, which
    // the destructor drops. A second close could hit a number that has been reused since.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Reads errno when called, so a caller that cleans up first must save errno and restore it.
[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The "voices" folder of the root, created when missing; a symbolic link anywhere at that name is refused.
Descriptor openVoicesFolder(const std::filesystem::path& root) {
    platform::makePrivateFolder(root);
    // The calls below work relative to this descriptor, so they stay in the same folder even if
    // the path is renamed meanwhile.
    Descriptor rootFD(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFD.get() < 0) throwErrno("open " + root.string());
    // EEXIST is the usual case after the first run. It does not tell what exists under the name;
    // the openat below finds that out.
    if (::mkdirat(rootFD.get(), "voices", 0700) != 0 && errno != EEXIST) throwErrno("create voices folder");
    Descriptor voices(::openat(rootFD.get(), "voices", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (voices.get() < 0) {
        // Both codes mean that the name is taken by something other than a real folder, a link or
        // a plain file. Other failures are reported as system errors.
        if (errno == ELOOP || errno == ENOTDIR) throw SpeechVoiceError(VoiceCase::invalidFile);
        throwErrno("open voices folder");
    }
    return voices;
}

std::string fileName(const std::string& voiceID) {
    // Throws invalidFile for the built-in voice and for malformed ids, so writing and removing
    // both start from a checked name. "voices/ref_<id>.wav" is cut to "ref_<id>.wav".
    const std::string relative = sv::audioRelativePath(voiceID);
    return relative.substr(relative.rfind('/') + 1);
}

// The voice file's place inside "voices": a symbolic link at its name would lead elsewhere once resolved, so
// the place is refused before anything reads, writes or removes there.
void requireVoiceFilePlace(int voicesFD, const std::string& name) {
    struct stat status {};
    // The flag makes the call look at the link itself, not at its target. A failing call, such as
    // for a file that does not exist yet, passes, so a first write can go on.
    if (::fstatat(voicesFD, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
        throw SpeechVoiceError(VoiceCase::invalidFile);
}

// Writes the bytes under a temporary name, flushes and closes the file, then renames it, so the
// final name shows either the previous file or the complete new one. The temporary file lies in
// the same folder because a rename cannot cross file systems.
void writeVoiceFile(const std::filesystem::path& root, const std::string& voiceID, const std::vector<std::uint8_t>& bytes) {
    const std::string name = fileName(voiceID);
    Descriptor voices = openVoicesFolder(root);
    requireVoiceFilePlace(voices.get(), name);
    const std::string temporary = ".tessaril-write-" + newLowercaseUUID();
    // O_EXCL fails if the name is already taken, so no existing file is opened or overwritten
    // here.
    Descriptor file(::openat(voices.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) throwErrno("create voice file");
    std::size_t written = 0;
    while (written < bytes.size()) {
        // write() may take fewer bytes than offered: if 40,000 of 48,044 are taken, the next round
        // offers the remaining 8,044.
        const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            // An interrupted call has written nothing, so the same range is offered again.
            if (errno == EINTR) continue;
            // The unlink below can change errno, and throwErrno must report the failed write.
            const int saved = errno;
            ::unlinkat(voices.get(), temporary.c_str(), 0);
            errno = saved;
            throwErrno("write voice file");
        }
        written += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so that the final name does not point to contents
    // still unwritten. close() can report a late error and is checked too; if fsync fails,
    // release() is not reached and the destructor closes the file.
    if (::fsync(file.get()) != 0 || ::close(file.release()) != 0) {
        const int saved = errno;
        ::unlinkat(voices.get(), temporary.c_str(), 0);
        errno = saved;
        throwErrno("flush voice file");
    }
    // rename() replaces whatever took the name meanwhile; it never writes through a link.
    if (::renameat(voices.get(), temporary.c_str(), voices.get(), name.c_str()) != 0) {
        const int saved = errno;
        ::unlinkat(voices.get(), temporary.c_str(), 0);
        errno = saved;
        throwErrno("move voice file into place");
    }
    ::fsync(voices.get());
}

// Removes the recording and then its previews. It can be repeated for the same id, which
// synchronizeSpeechVoiceFilesNow relies on when a tombstone outlives an earlier run. The built-in
// id is refused through fileName.
void removeVoiceFiles(const std::filesystem::path& root, const std::string& voiceID) {
    const std::string name = fileName(voiceID);
    Descriptor voices = openVoicesFolder(root);
    requireVoiceFilePlace(voices.get(), name);
    // A file that is already gone counts as removed.
    if (::unlinkat(voices.get(), name.c_str(), 0) != 0 && errno != ENOENT) throwErrno("remove voice file");
    Descriptor cache(::openat(voices.get(), "cache", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (cache.get() < 0) return;  // no preview folder (or not a real one): nothing to clear
    // closedir() also closes the descriptor given to fdopendir(), but cache is still needed for
    // the unlinks below, so the listing gets a duplicate. If fdopendir() fails, the duplicate
    // still has to be closed by hand.
    const int listFD = ::dup(cache.get());
    if (listFD < 0) return;
    DIR* directory = ::fdopendir(listFD);
    if (!directory) {
        ::close(listFD);
        return;
    }
    const std::string prefix = "preview_" + voiceID + "_";
    // Names are collected first and unlinked after the listing is closed, since POSIX leaves open
    // how readdir() treats entries removed during the walk.
    std::vector<std::string> previews;
    while (dirent* entry = ::readdir(directory)) {
        const std::string entryName = entry->d_name;
        // The prefix ends in an underscore after the full id, so previews of other voices do not
        // match.
        if (entryName.rfind(prefix, 0) == 0 && entryName.size() > 4 && entryName.ends_with(".wav"))
            previews.push_back(entryName);
    }
    ::closedir(directory);
    // Results are ignored: a preview that stays behind does not keep the tombstone alive.
    for (const auto& preview : previews) ::unlinkat(cache.get(), preview.c_str(), 0);
}

// An empty file gives an empty vector, not nullopt; the caller's digest comparison decides about
// it.
std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) return std::nullopt;
    return bytes;
}

// Columns are read by position, so the numbers must follow the order of the SELECT in
// fetchSpeechVoices.
SpeechVoice voiceFromRow(const sqlite::Row& row) {
    SpeechVoice voice;
    voice.id = row.get<std::string>(0);
    voice.name = row.get<std::string>(1);
    voice.userNamed = row.get<std::int64_t>(2) != 0;
    voice.path = row.get<std::optional<std::string>>(3);
    voice.sha256 = row.get<std::optional<std::string>>(4);
    voice.language = row.get<std::string>(5);
    voice.prompt = row.get<std::string>(6);
    // Stored in milliseconds, handed out in seconds: 2500 becomes 2.5.
    voice.duration = static_cast<double>(row.get<std::int64_t>(7)) / 1000.0;
    voice.referenceText = row.get<std::optional<std::string>>(8).value_or("");
    // The first fallback covers a NULL column, the second a text that stands for no known speed;
    // the pause below works the same way.
    voice.speed = speechVoiceSpeed(row.get<std::optional<std::string>>(9).value_or("")).value_or(SpeechVoiceSpeed::normal);
    voice.pause =
        speechVoicePause(row.get<std::optional<std::string>>(10).value_or("")).value_or(SpeechVoicePause::original);
    return voice;
}

// Registers the synchronizer with the vault's opening whenever this part of the store is linked in.
const bool synchronizerInstalled = [] {
    VaultStore::installSpeechVoiceFileSynchronizer();
    return true;
}();

}  // namespace

void VaultStore::installSpeechVoiceFileSynchronizer() {
    // Opening the vault thus runs the same function that addSpeechVoice and deleteSpeechVoice call
    // directly.
    setSpeechVoiceFileSynchronizer(&VaultStore::synchronizeSpeechVoiceFilesNow);
}

// Brings the voice files in line with the tables, removals first. Errors reach the caller:
// addSpeechVoice answers them by taking its new row back, while deleteSpeechVoice passes them on.
void VaultStore::synchronizeSpeechVoiceFilesNow(sqlite::ConnectionPool& pool, const std::filesystem::path& rootURL) {
    (void)synchronizerInstalled;
    // Every step is safe to repeat, so the first failure stops the run: what is done stays done, and the
    // remaining tombstones and flags stay in the tables for the next run.
    // Phase 1: removals through tombstones.
    const auto tombstones = pool.read(
        [](sqlite::Connection& c) { return c.fetchColumn<std::string>("SELECT id FROM speech_voice_deletions"); });
    for (const auto& id : tombstones) {
        removeVoiceFiles(rootURL, id);
        // The tombstone goes only after its files are gone. A stop between the two steps leads to
        // a second removal, which accepts missing files.
        pool.write([&](sqlite::Connection& c) { c.execute("DELETE FROM speech_voice_deletions WHERE id = ?", id); });
    }
    // Phase 2: materialisation of stored recordings.
    struct Pending {
        std::string id;
        std::optional<sqlite::Blob> bytes;
        std::optional<std::string> sha256;
    };
    // The rows are fetched in full before the loop, so its writes to the same table start after
    // this read has ended.
    const auto pending = pool.read([](sqlite::Connection& c) {
        return c.fetchAll(
            "SELECT id, audio_data, audio_sha256 FROM speech_voices WHERE needs_materialization = 1",
            [](const sqlite::Row& row) {
                return Pending{row.get<std::string>(0), row.get<std::optional<sqlite::Blob>>(1),
                               row.get<std::optional<std::string>>(2)};
            });
    });
    for (const auto& voice : pending) {
        if (!voice.bytes) {
            // No stored recording (the built-in row): there is no file to write.
            pool.write([&](sqlite::Connection& c) {
                c.execute("UPDATE speech_voices SET needs_materialization = 0 WHERE id = ?", voice.id);
            });
            continue;
        }
        if (!voice.sha256) throw SpeechVoiceError(VoiceCase::invalidFile);
        sv::validateReferenceWAV(*voice.bytes);
        // Format and digest are checked before writing, so a damaged row does not replace a good
        // file on disk.
        if (sv::sha256Hex(*voice.bytes) != *voice.sha256) throw SpeechVoiceError(VoiceCase::invalidFile);
        writeVoiceFile(rootURL, voice.id, *voice.bytes);
        // The flag is cleared only once the file is in place. If the run ends before this, the
        // next one writes the same bytes again.
        pool.write([&](sqlite::Connection& c) {
            c.execute("UPDATE speech_voices SET needs_materialization = 0 WHERE id = ?", voice.id);
        });
    }
}

std::vector<SpeechVoice> VaultStore::fetchSpeechVoices() {
    return readAside([](VaultStore& store) {
        return store.database().read([](sqlite::Connection& c) {
            // The id breaks ties between equal created_at values, which keeps the order the same
            // from call to call.
            return c.fetchAll(
                "SELECT id, display_name, is_user_named, audio_relative_path, audio_sha256, recording_language,"
                " prompt_text, duration_ms, reference_text, voice_speed, voice_pause FROM speech_voices"
                " ORDER BY created_at, id",
                voiceFromRow);
        });
    });
}

std::string VaultStore::fetchSelectedSpeechVoiceID() {
    return readAside([](VaultStore& store) {
        return store.database().read([](sqlite::Connection& c) {
            // Without a settings row the built-in voice counts as selected.
            return c.fetchOne<std::string>("SELECT selected_voice_id FROM speech_voice_settings WHERE id = 1")
                .value_or(std::string(sv::builtInVoiceID));
        });
    });
}

void VaultStore::selectSpeechVoice(const std::string& voiceID) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& c) {
            // Changes the single settings row and does not insert one.
            c.execute("UPDATE speech_voice_settings SET selected_voice_id = ? WHERE id = 1", voiceID);
        });
    });
}

void VaultStore::renameSpeechVoice(const std::string& voiceID, const std::string& name) {
    // The checks that need no database come first, so a bad or reserved name throws before the
    // store is entered.
    const std::string validated = sv::validatedName(name);
    // Names are compared by this key: "Anna" and "ANNA" both give "anna" and count as duplicates.
    const std::string key = sv::normalizedName(validated);
    if (isReserved(key)) throw SpeechVoiceError(VoiceCase::duplicate);
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowSeconds(store.clock());
        store.database().write([&](sqlite::Connection& c) {
            // The voice's own row is left out, so a change of capitals alone is accepted. The
            // check shares one write block with the update that depends on it.
            if (c.fetchOne<std::int64_t>("SELECT COUNT(*) FROM speech_voices WHERE normalized_name = ? AND id <> ?", key,
                                         voiceID)
                    .value_or(0) != 0)
                throw SpeechVoiceError(VoiceCase::duplicate);
            // An id without a row changes nothing here, whereas updateSpeechVoice reports it as
            // missing.
            c.execute("UPDATE speech_voices SET display_name = ?, normalized_name = ?, is_user_named = 1, updated_at = ?"
                      " WHERE id = ?",
                      validated, key, now, voiceID);
        });
    });
}

// Stores the recording in the database first and lets the synchronizer write the file from there.
// The new id is returned only after that run has succeeded; otherwise the voice is withdrawn and
// the error passed on.
std::string VaultStore::addSpeechVoice(const std::string& name, const std::vector<std::uint8_t>& wav,
                                       const std::string& recordingLanguage, const std::string& promptText,
                                       double duration, const std::string& referenceText) {
    const std::string transcript = sv::validatedReferenceText(referenceText);
    const std::string validated = sv::validatedName(name);
    const std::string key = sv::normalizedName(validated);
    if (isReserved(key)) throw SpeechVoiceError(VoiceCase::duplicate);
    sv::validateReferenceWAV(wav);
    return isolated([&](VaultStore& store) {
        const std::string id = newLowercaseUUID();
        const std::int64_t now = nowSeconds(store.clock());
        store.database().write([&](sqlite::Connection& c) {
            // Counts every row of the table, a built-in one included: with 2 rows a third is
            // accepted, with 3 the limit is reached.
            if (c.fetchOne<std::int64_t>("SELECT COUNT(*) FROM speech_voices").value_or(0) > 2)
                throw SpeechVoiceError(VoiceCase::limit);
            if (c.fetchOne<std::int64_t>("SELECT 1 FROM speech_voices WHERE normalized_name = ?", key))
                throw SpeechVoiceError(VoiceCase::duplicate);
            // The flag is inserted as 1, which makes the run below pick this row up. Parameter 10
            // fills both time columns. The duration is cut to whole milliseconds, so 2.3459
            // seconds are stored as 2345.
            c.execute(
                "INSERT INTO speech_voices (id, display_name, normalized_name, audio_relative_path, audio_sha256,"
                " recording_language, prompt_text, duration_ms, audio_data, needs_materialization, created_at,"
                " updated_at, reference_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, ?10, ?10, ?11)",
                id, validated, key, sv::audioRelativePath(id), sv::sha256Hex(wav), recordingLanguage, promptText,
                static_cast<std::int64_t>(std::trunc(duration * 1000)), sqlite::Blob(wav.begin(), wav.end()), now,
                transcript);
        });
        try {
            synchronizeSpeechVoiceFilesNow(store.database(), store.rootURL());
        } catch (...) {
            // Whatever failed (this voice's file, another voice's tombstone or file), the new voice is taken
            // back: its row becomes a tombstone and the second run removes a file already written.
            try {
                // Tombstone and row change in the same write block, so a file that may already
                // exist stays on record for removal. An error here is swallowed in favour of the
                // one being handled.
                store.database().write([&](sqlite::Connection& c) {
                    c.execute("INSERT OR IGNORE INTO speech_voice_deletions (id) VALUES (?)", id);
                    c.execute("DELETE FROM speech_voices WHERE id = ?", id);
                });
            } catch (...) {
            }
            try {
                synchronizeSpeechVoiceFilesNow(store.database(), store.rootURL());
            } catch (...) {
            }
            // The inner handlers have ended by now, so this rethrows the error of the first run
            // and not one from the clean-up.
            throw;
        }
        return id;
    });
}

void VaultStore::updateSpeechVoice(const std::string& voiceID, const std::string& name, SpeechVoiceSpeed speed,
                                   SpeechVoicePause pause, const std::optional<std::string>& referenceText) {
    std::optional<std::string> transcript;
    // No text given means that the stored transcript stays; an empty text is a value and replaces
    // it.
    if (referenceText) transcript = sv::validatedReferenceText(*referenceText);
    const std::string validated = sv::validatedName(name);
    const std::string key = sv::normalizedName(validated);
    // "LUMA" has a reserved key, so without this exception the built-in voice could not be saved
    // under that name. The spelling must match exactly: "Luma" is refused even there.
    if (isReserved(key) && !(voiceID == sv::builtInVoiceID && validated == "LUMA"))
        throw SpeechVoiceError(VoiceCase::duplicate);
    const std::string speedText(rawValue(speed));
    const std::string pauseText(rawValue(pause));
    isolated([&](VaultStore& store) {
        const std::int64_t now = nowSeconds(store.clock());
        store.database().write([&](sqlite::Connection& c) {
            // An unknown id is reported as missing before the name is compared with other voices.
            if (c.fetchOne<std::int64_t>("SELECT COUNT(*) FROM speech_voices WHERE id = ?", voiceID).value_or(0) != 1)
                throw SpeechVoiceError(VoiceCase::missing);
            if (c.fetchOne<std::int64_t>("SELECT COUNT(*) FROM speech_voices WHERE normalized_name = ? AND id <> ?", key,
                                         voiceID)
                    .value_or(0) != 0)
                throw SpeechVoiceError(VoiceCase::duplicate);
            // COALESCE keeps the old reference_text when the transcript is bound as NULL.
            c.execute("UPDATE speech_voices SET display_name = ?, normalized_name = ?, is_user_named = 1, voice_speed = ?,"
                      " voice_pause = ?, reference_text = COALESCE(?, reference_text), updated_at = ? WHERE id = ?",
                      validated, key, speedText, pauseText, transcript, now, voiceID);
        });
    });
}

void VaultStore::deleteSpeechVoice(const std::string& voiceID) {
    if (voiceID == sv::builtInVoiceID) throw SpeechVoiceError(VoiceCase::invalidFile);
    // Called only for its exception. A malformed id must not become a tombstone: removeVoiceFiles
    // would throw on it in each run, and the steps after it would never be reached.
    sv::audioRelativePath(voiceID);
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& c) {
            // Moves the selection to the built-in voice only if it pointed at the deleted one, so
            // it does not name a row that is gone.
            c.execute("UPDATE speech_voice_settings SET selected_voice_id = ? WHERE selected_voice_id = ?",
                      std::string(sv::builtInVoiceID), voiceID);
            // Once the row is deleted, the tombstone alone remembers that files are left to
            // remove. A repeated delete finds it in place and is ignored.
            c.execute("INSERT OR IGNORE INTO speech_voice_deletions (id) VALUES (?)", voiceID);
            c.execute("DELETE FROM speech_voices WHERE id = ?", voiceID);
        });
        // Runs after the write block. If removing files fails, the caller gets the error, but the
        // voice stays deleted and its tombstone waits for the next run.
        synchronizeSpeechVoiceFilesNow(store.database(), store.rootURL());
    });
}

// Returns a path only after the file behind it has been checked against the table. The built-in
// voice comes from the application's resources instead, and for it just the presence of a regular
// file is tested.
std::filesystem::path VaultStore::speechVoiceAudioURL(const std::string& voiceID) {
    const auto voices = fetchSpeechVoices();
    const auto found = std::find_if(voices.begin(), voices.end(), [&](const SpeechVoice& v) { return v.id == voiceID; });
    if (found == voices.end()) throw SpeechVoiceError(VoiceCase::missing);
    if (voiceID == sv::builtInVoiceID) {
        const auto resources = platform::resourcesDirectory();
        // Order matters: the copy in the TTS folder wins over the one directly in the resources.
        for (const auto& candidate : {resources / "TTS" / "ref.wav", resources / "ref.wav"})
            if (std::filesystem::is_regular_file(candidate)) return candidate;
        throw SpeechVoiceError(VoiceCase::missing);
    }
    Descriptor voicesFolder = openVoicesFolder(rootURL());  // refuses a linked "voices" folder
    const std::string relative = sv::audioRelativePath(voiceID);
    // Comes before the checks below, so a link at the file's name is reported as invalidFile and
    // not as missing.
    requireVoiceFilePlace(voicesFolder.get(), fileName(voiceID));
    // The path is derived from the id, and the stored one must equal it; a differing table entry
    // cannot lead to another file.
    if (!found->path || *found->path != relative || !found->sha256) throw SpeechVoiceError(VoiceCase::missing);
    struct stat status {};
    // Tested before the file is opened: a folder cannot be read as a recording, and opening a
    // named pipe could block.
    if (::fstatat(voicesFolder.get(), fileName(voiceID).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode))
        throw SpeechVoiceError(VoiceCase::missing);
    const auto url = rootURL() / relative;
    const auto bytes = readFile(url);
    // The whole file is read and hashed on each call, so a recording changed on disk is reported
    // as missing.
    if (!bytes || sv::sha256Hex(*bytes) != *found->sha256) throw SpeechVoiceError(VoiceCase::missing);
    sv::validateReferenceWAV(*bytes);
    return url;
}

}  // namespace tessaril
