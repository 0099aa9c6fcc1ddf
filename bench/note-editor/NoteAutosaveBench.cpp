// Autosave of a 1 MB note: from the edit to the file on disk once the 0.8 s delay has passed (on a fake clock,
// so the delay itself is not measured), against a bare VaultStore::saveNoteText of the same text. Prints the
// median of five runs of each in milliseconds. Target: 300 ms. Run by hand: build with -DTESSARIL_BUILD_BENCH=ON.

#include <QCoreApplication>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "platform/Clock.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

using namespace tessaril;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    test::TempDir root{"autosave-bench"};
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    environment.set("TESSARIL_TEST_HOST", "1");
    auto store = std::make_shared<VaultStore>(root / "vault");
    platform::FakeClock clock;
    AppShellState shell(nullptr, false);
    shell.store = store;
    shell.documentClock = &clock;
    VaultItem note = store->createNote("inbox");
    std::string text;
    while (text.size() < 1'000'000) text += "A line of a large note, written again and again to reach one megabyte.\n";
    note = store->saveNoteText(note.id, text, false);
    shell.items = store->fetchAllItems();
    shell.openItem(note);
    QTest::qWaitFor([&] { return shell.activeNote() && !shell.isOpeningDetailItem(); }, 60'000);
    std::vector<double> autosave, bare;
    for (int run = 0; run < 5; ++run) {
        text += "x";
        shell.editNoteText(text);
        clock.advance(800ms);
        const auto start = std::chrono::steady_clock::now();
        QTest::qWaitFor([&] { return !shell.noteHasUnsavedChanges() && !shell.noteIsSaving(); }, 60'000);
        autosave.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());

        text += "y";
        const auto bareStart = std::chrono::steady_clock::now();
        store->saveNoteText(note.id, text, false);
        bare.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - bareStart).count());
        shell.noteSavedText = text;  // the bare save moved the file on
        shell.noteText = text;
    }
    std::sort(autosave.begin(), autosave.end());
    std::sort(bare.begin(), bare.end());
    std::printf("autosave of 1 MB: %.0f ms; VaultStore::saveNoteText: %.0f ms\n", autosave[2], bare[2]);
    return 0;
}
