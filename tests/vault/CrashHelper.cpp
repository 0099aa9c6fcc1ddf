// A helper process for the crash-recovery tests: opens the vault at argv[1], carries a journalled file
// operation (or other work) up to the step named by argv[2], and is killed there with SIGKILL: no
// destructor, no rollback, no checkpoint runs, as in a real crash.

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Uuid.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"

using namespace tessaril;

namespace {

// Ends a scenario at its step. The test looks for the printed line, so the step text must match
// the one in its scenario table.
[[noreturn]] void crash(const std::string& step) {
    std::printf("reached %s\n", step.c_str());
    // Output to a pipe is buffered and SIGKILL discards the buffer, so without the flush the test
    // would never see the line.
    std::fflush(stdout);
    ::kill(::getpid(), SIGKILL);
    while (true) ::pause();
}

// Adds the database row only; the file itself is up to the caller. The extension is fixed to 'md',
// so this suits Markdown paths.
void insertItem(sqlite::Connection& connection, const std::string& id, const std::string& managedPath,
                const std::string& kind) {
    // For a path without a slash, rfind returns npos and adding 1 wraps to 0, so the whole path
    // becomes the name.
    auto name = managedPath.substr(managedPath.rfind('/') + 1);
    connection.execute(
        "INSERT INTO items (id, item_kind, name, file_extension, managed_path, path_key, discovery_source, "
        "imported_at, updated_at) VALUES (?, ?, ?, 'md', ?, lower(?), 'note_created', 1, 1)",
        id, kind, name, managedPath, managedPath);
}

// An empty source is stored as NULL, as the import scenario needs. Both paths are relative to the
// vault's files folder.
void insertJournal(sqlite::Connection& connection, const std::string& id, const std::string& kind,
                   const std::optional<std::string>& source, const std::string& destination, const std::string& state) {
    connection.execute(
        "INSERT INTO file_operations (id, operation_kind, source_path, destination_path, state, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, 1, 1)",
        id, kind, source, destination, state);
}

// Runs in a write of its own, so the new state is already committed when the caller crashes
// afterwards.
void setJournalState(VaultStore& store, const std::string& id, const std::string& state) {
    store.database().write([&](sqlite::Connection& connection) {
        connection.execute("UPDATE file_operations SET state = ?, updated_at = 2 WHERE id = ?", state, id);
    });
}

// Moves a file's access and modification times the given number of seconds into the past.
void ageFile(const std::filesystem::path& path, int seconds) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    // utimensat takes the access time first and the modification time second; both get the same
    // aged value.
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace

// A successful run never returns: it ends by SIGKILL, which the test checks. Exit code 2 means a
// wrong number of arguments and 3 an unknown scenario.
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::filesystem::path root = argv[1];
    const std::string scenario = argv[2];
    // Opening a vault also runs recovery, so the store must be open before a scenario leaves its
    // unfinished work behind.
    VaultStore store(root);
    const auto files = store.filesURL();

    // Both save scenarios share these steps; "save-prepared" stops once the backup exists, before
    // the note is touched.
    if (scenario == "save-prepared" || scenario == "save-file-written") {
        // The note save protocol: journal row 'prepared' with the backup copy, then the new text, then
        // 'file_written', then the commit (never reached here).
        const std::string id = platform::randomUUID();
        // The backup lies beside the note and carries the journal row's id. For a save, the row's
        // source path is this backup and its destination is the note.
        const std::string backup = "inbox/.tessaril-save-" + id + ".backup";
        test::writeFile(files / "inbox/note.md", "old text");
        // The journal row is committed before the backup is made, so a crash at any later step
        // leaves a record that recovery can act on.
        store.database().write([&](sqlite::Connection& connection) {
            insertItem(connection, platform::randomUUID(), "inbox/note.md", "note");
            insertJournal(connection, id, "save", backup, "inbox/note.md", "prepared");
        });
        std::filesystem::copy_file(files / "inbox/note.md", files / backup);
        if (scenario == "save-prepared") crash("backup written");
        // From here on the backup holds the sole copy of the old text.
        test::writeFile(files / "inbox/note.md", "new text, half saved");
        setJournalState(store, id, "file_written");
        crash("note written");
    }
    if (scenario == "import-file-written") {
        // A single-file import: the copy goes through a working file, then to its destination.
        const std::string id = platform::randomUUID();
        // No items row is written, so the journal row is all the database knows of this import.
        store.database().write([&](sqlite::Connection& connection) {
            insertJournal(connection, id, "import", std::nullopt, "inbox/pictures/photo.png", "prepared");
        });
        test::writeFile(files / ("inbox/pictures/.tessaril-import-" + id + ".part"), "partial copy");
        // A second working file with the same id in another folder: recovery has to find it there
        // too, not just beside the destination.
        test::writeFile(files / ("inbox/other/.tessaril-import-" + id + ".part"), "another partial copy");
        test::writeFile(files / "inbox/pictures/photo.png", "copied picture");
        setJournalState(store, id, "file_written");
        // The id is random, so the test learns it from this output. It must be printed before the
        // crash line because the test takes the first line as the id.
        std::printf("%s\n", id.c_str());
        crash("import copied");
    }
    if (scenario == "batch-import") {
        // Batch imports copy under hidden working names without a journal row.
        auto stale = files / ("inbox/batch/.tessaril-import-" + platform::randomUUID() + ".part");
        auto fresh = files / ("inbox/batch/.tessaril-import-" + platform::randomUUID() + ".part");
        test::writeFile(stale, "left by a crash");
        // One working file is made five minutes old and the other stays new, so the test can show
        // that age makes no difference.
        ageFile(stale, 300);
        test::writeFile(fresh, "still being written");
        // The name has the prefix and suffix of a working file, but "notes" is not a UUID.
        test::writeFile(files / "inbox/batch/.tessaril-import-notes.part", "not a working-file name");
        crash("batch copying");
    }
    if (scenario == "open-transaction") {
        store.database().write([&](sqlite::Connection& connection) {
            insertItem(connection, "uncommitted-item", "inbox/uncommitted.md", "note");
            // Killed inside the callback, before write() can commit, so the inserted item must not
            // survive.
            crash("inside a write transaction");
        });
    }
    if (scenario == "model-unresponsive") {
        // Model work this process marked unresponsive, with its own instance id in the message.
        store.database().write([&](sqlite::Connection& connection) {
            insertItem(connection, "item-model", "inbox/model.md", "note");
            // All 3 of 3 attempts are used up and the job waits in 'retry_wait'. The process that
            // opens the vault next has another instance id than the one in the message, which
            // marks this work as left by an earlier process.
            connection.execute(
                "INSERT INTO processing_jobs (id, item_id, content_version, pipeline_kind, status, attempt_count, "
                "max_attempts, next_attempt_at, created_at, updated_at, last_error_code, last_error_message) VALUES "
                "('job-model', 'item-model', 1, 'native_document_v1', 'retry_wait', 3, 3, 1, 1, 1, "
                "'model_unresponsive', ?)",
                processInstanceID() + ": the language model did not finish");
            connection.execute(
                "INSERT INTO processing_steps (id, job_id, step_order, step_kind, status, attempt_count, max_attempts, "
                "timeout_seconds, next_attempt_at, created_at, last_error_code) VALUES "
                "('step-model', 'job-model', 1, 'summary', 'retry_wait', 3, 3, 60, 1, 1, 'model_unresponsive')");
            // The summary job is still 'pending' without an error; the next opening has to fail it
            // along with the processing job.
            connection.execute(
                "INSERT INTO summary_jobs (id, item_id, content_version, generation_id, language_code, status, "
                "attempt_count, created_at) VALUES ('summary-model', 'item-model', 1, 'qwen3-1.7b-4bit-v2', 'en-US', "
                "'pending', 0, 1)");
        });
        // write() has returned, so all the rows are committed, unlike in "open-transaction".
        crash("model work marked unresponsive");
    }
    return 3;
}
