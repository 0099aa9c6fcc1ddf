// Recording a batch of new notes after one document with very many distinct words was indexed. The
// full-text index keeps per-connection state sized by the largest set of terms it ever held in one go; when
// that state outlives the big document, every later batch pays for it. Timed: the same batch of small notes
// on a fresh vault and on a vault whose writer has just recorded a note of that many distinct words.
//
//   tessaril_word_heavy_document_bench [distinct words, default 1000000] [notes per batch, default 2000]
//                                      [batches, default 2]
//
// Figures on the shared 15-core build machine, batches of 2,000 notes after a 6 MB note of a million distinct
// words (fresh vault 1.1-1.4 s a batch; the same vault reopened 1.2-1.5 s): with the writer that indexed the
// big note kept, 32.7 and 33.0 s; with a fresh writer after it, 2.2 and 1.4 s. perf put the kept writer's time
// in FTS5's clearing and sorting of its pending-terms table (a loop over two million slots and a 16 MB
// memset at every statement that wrote out a note's terms).
//
// Shortening the big note afterwards (the same vault reopened first, so only the shortening can grow the
// table) deletes its million terms in one statement: with the writer kept after that, 27.7 and 32.0 s a batch;
// now that the deleted text counts towards a fresh writer, 1.4 and 1.4 s (fresh vault in the same runs
// 1.1-1.4 s).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

using namespace tessaril;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A word made of letters only, distinct for each n (base 26, at least five letters).
std::string word(long n) {
    std::string text;
    for (int i = 0; i < 5 || n > 0; ++i) {
        text.push_back(static_cast<char>('a' + n % 26));
        n /= 26;
    }
    return text;
}

void writeWordHeavyNote(const fs::path& path, long words) {
    std::ofstream out(path);
    for (long n = 0; n < words; ++n) out << word(n) << (n % 12 == 11 ? '\n' : ' ');
}

// Writes `count` small notes into a new folder and records them; returns the seconds of the reconciliation.
double recordBatch(VaultStore& store, int batch, int count) {
    const fs::path folder = store.filesURL() / "inbox" / ("batch-" + std::to_string(batch));
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i)
        std::ofstream(folder / ("note-" + std::to_string(i) + ".md"))
            << "# Note " << i << "\n\nA short note of batch " << batch << " about item " << i << ".\n";
    const auto start = Clock::now();
    const std::int64_t changes = store.reconcileWithFileSystem();
    const double seconds = secondsSince(start);
    if (changes < count) std::fprintf(stderr, "batch %d recorded only %lld rows\n", batch, static_cast<long long>(changes));
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const long words = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    const int notes = argc > 2 ? std::atoi(argv[2]) : 2'000;
    const int batches = argc > 3 ? std::atoi(argv[3]) : 2;

    test::TempDir root{"tessaril-bench"};
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    VaultStore::installNoteParser();

    std::printf("batches of %d new notes; big note of %ld distinct words\n", notes, words);
    {
        VaultStore fresh(root / "fresh");
        for (int b = 0; b < batches; ++b)
            std::printf("fresh vault, batch %d: %.2f s\n", b + 1, recordBatch(fresh, b, notes));
    }
    {
        VaultStore store(root / "heavy");
        const fs::path big = store.filesURL() / "inbox" / "word-heavy.md";
        writeWordHeavyNote(big, words);
        std::printf("big note: %.1f MB\n", static_cast<double>(fs::file_size(big)) / 1e6);
        const auto start = Clock::now();
        store.reconcileWithFileSystem();
        std::printf("recording the big note: %.2f s\n", secondsSince(start));
        for (int b = 0; b < batches; ++b)
            std::printf("after the big note, batch %d: %.2f s\n", b + 1, recordBatch(store, b, notes));
    }
    {
        // As after a restart of the app: what the index holds on disk, without the writer's history.
        VaultStore reopened(root / "heavy");
        for (int b = batches; b < 2 * batches; ++b)
            std::printf("after the big note and reopening, batch %d: %.2f s\n", b + 1 - batches,
                        recordBatch(reopened, b, notes));
        // Shortening the big note takes every one of its terms out of the index in one statement.
        std::ofstream(reopened.filesURL() / "inbox" / "word-heavy.md") << "# Now short\n\nA few words.\n";
        const auto start = Clock::now();
        reopened.reconcileWithFileSystem();
        std::printf("shortening the big note: %.2f s\n", secondsSince(start));
        for (int b = 2 * batches; b < 3 * batches; ++b)
            std::printf("after shortening the big note, batch %d: %.2f s\n", b + 1 - 2 * batches,
                        recordBatch(reopened, b, notes));
    }
    return 0;
}
