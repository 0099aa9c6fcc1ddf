// The root view's long sheet lists under load, run by hand (see run.sh), offscreen:
//
//   tessaril_sheet_lists_bench tags [tags, default 5000]
//     A real vault holding that many tags, the tag manager opened on it: the time from making the sheet until
//     its loaded list is painted; each keystroke of typing "tag 1" into the search field and one keystroke in
//     the new-tag field, each until the sheet is repainted; the repaint times while the list scrolls by 40
//     pixels at a time (a frame), and a jump to the end of the list.
//   tessaril_sheet_lists_bench folders [folders, default 5000] [seconds, default 120]
//     The move destination picker over that many folders (50 below the root, the rest spread evenly below
//     those): the time from making the sheet until it is painted, of each expansion of the 50 folders until
//     the whole tree is open (or the expansions have taken that many seconds), of selecting a folder in the
//     middle, and the scrolling frames and jump as above.
//
// Each time includes the deferred deletion of replaced rows, the layout that follows and one repaint of the
// sheet, so a list that rebuilds its rows pays for them here.

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "bench/backup-facet/BenchFigures.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/MoveDestinationPicker.hpp"
#include "ui/window/TagManagerModal.hpp"
#include "vault/VaultStore.hpp"

using namespace tessaril;
using bench::Clock;
using bench::secondsSince;

namespace {

double millisecondsSince(Clock::time_point start) { return secondsSince(start) * 1000.0; }

// Finishes what an action left behind (replaced rows deleted, layouts run) and repaints the sheet.
void settle(QWidget* sheet) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    sheet->repaint();
}

double timed(QWidget* sheet, const std::function<void()>& action) {
    const auto start = Clock::now();
    action();
    settle(sheet);
    return millisecondsSince(start);
}

int madeWidgets(QWidget* sheet) { return static_cast<int>(sheet->findChildren<QWidget*>().size()); }

void scrolling(const char* what, QWidget* sheet, QScrollArea* list) {
    auto* bar = list->verticalScrollBar();
    bar->setValue(0);
    settle(sheet);
    std::vector<double> frames;
    for (int i = 0; i < 400 && bar->value() < bar->maximum(); ++i)
        frames.push_back(timed(sheet, [&] { bar->setValue(bar->value() + 40); }));
    const double jump = timed(sheet, [&] { bar->setValue(bar->maximum()); });
    std::printf("%s scrolling: %zu frames of 40 px, p50 %.2f ms, p99 %.2f ms, max %.2f ms; jump to the end %.1f ms "
                "(%d widgets in the sheet)\n",
                what, frames.size(), bench::quantile(frames, 0.5), bench::quantile(frames, 0.99),
                bench::quantile(frames, 1.0), jump, madeWidgets(sheet));
}

int tags(AppShellState& shell, const std::shared_ptr<VaultStore>& store, int count) {
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "tag %04d", i);
        store->createTag(name);
    }
    std::printf("vault: %d tags made in %.1f s\n", count, secondsSince(start));

    start = Clock::now();
    ui::TagManagerModal sheet(shell);
    sheet.resize(560, 540);
    sheet.show();
    const double made = millisecondsSince(start);
    if (!bench::runEventLoopUntil([&] { return !sheet.isLoading(); }, std::chrono::minutes(1))) {
        std::fprintf(stderr, "the tags did not load\n");
        return 1;
    }
    settle(&sheet);
    std::printf("tag manager: %zu tags; made and shown %.1f ms, loaded list painted %.1f ms (%d widgets in the sheet)\n",
                sheet.allTags().size(), made, millisecondsSince(start), madeWidgets(&sheet));

    auto* search = sheet.findChild<QLineEdit*>("tags.manager.search");
    auto* draft = sheet.findChild<QLineEdit*>("item.tag.field");
    auto* list = sheet.findChild<QScrollArea*>("tags.manager.list");
    if (!search || !draft || !list) {
        std::fprintf(stderr, "the sheet's controls are missing\n");
        return 1;
    }
    for (const char key : std::string("tag 1")) {
        const double keystroke = timed(&sheet, [&] { QTest::keyClick(search, key); });
        std::printf("search keystroke → \"%s\": %.1f ms (%d widgets in the sheet)\n", search->text().toStdString().c_str(),
                    keystroke, madeWidgets(&sheet));
    }
    search->clear();
    settle(&sheet);
    std::printf("new-tag field keystroke: %.1f ms\n", timed(&sheet, [&] { QTest::keyClick(draft, 'x'); }));
    scrolling("tag manager", &sheet, list);
    return 0;
}

int folders(AppShellState& shell, int count, double budget) {
    constexpr int kTop = 50;
    const int below = std::max(0, count / kTop - 1);
    std::vector<std::string> paths{"inbox"};
    std::vector<std::string> available{"inbox"};
    for (int t = 0; t < kTop; ++t) {
        const std::string top = "inbox/Project " + std::to_string(t);
        paths.push_back(top);
        if (t % 7 != 3) available.push_back(top);  // a few greyed-out folders
        for (int c = 0; c < below; ++c) {
            paths.push_back(top + "/part " + std::to_string(c));
            available.push_back(paths.back());
        }
    }
    shell.directoryPaths = paths;
    FileMoveRequest request{"bench-request", {"inbox/elsewhere.txt"}, available};

    auto start = Clock::now();
    ui::MoveDestinationPicker sheet(shell, request);
    sheet.resize(440, 520);
    sheet.show();
    settle(&sheet);
    std::printf("move picker: %zu folders; made and painted %.1f ms (%d widgets in the sheet)\n", paths.size() - 1,
                millisecondsSince(start), madeWidgets(&sheet));

    std::vector<double> expansions;
    double spent = 0;
    for (int t = 0; t < kTop && spent < budget * 1000.0; ++t) {
        expansions.push_back(timed(&sheet, [&] { sheet.toggle("inbox/Project " + std::to_string(t)); }));
        spent += expansions.back();
    }
    std::printf("expanding %zu of the %d folders one by one: first %.1f ms, p50 %.1f ms, last %.1f ms, all %.0f ms; %zu "
                "rows shown (%d widgets in the sheet)\n",
                expansions.size(), kTop, expansions.front(), bench::quantile(expansions, 0.5), expansions.back(), spent,
                sheet.visibleFolders().size(), madeWidgets(&sheet));
    const std::string middle = "inbox/Project " + std::to_string(kTop / 2) + "/part " + std::to_string(below / 2);
    std::printf("selecting %s: %.1f ms\n", middle.c_str(), timed(&sheet, [&] { sheet.select(middle); }));
    auto* list = sheet.findChild<QScrollArea*>("move.folders");
    if (!list) {
        std::fprintf(stderr, "the folder list is missing\n");
        return 1;
    }
    scrolling("move picker", &sheet, list);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "tags";
    const int count = argc > 2 ? std::atoi(argv[2]) : 5000;
    test::TempDir root;
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    environment.set("TESSARIL_TEST_HOST", "1");
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    ui::installInterfaceFont();
    auto store = std::make_shared<VaultStore>(root / "vault");
    AppShellState shell(nullptr, false);
    shell.store = store;
    if (mode == "tags") return tags(shell, store, count);
    if (mode == "folders") return folders(shell, count, argc > 3 ? std::atof(argv[3]) : 120.0);
    std::fprintf(stderr, "usage: %s tags [count] | folders [count] [seconds]\n", argv[0]);
    return 2;
}
