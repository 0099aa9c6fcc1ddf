// Find in a 1 MB note: the latency of one keystroke of a 3-letter query (a full search, highlights included)
// through the find coordinator, against a bare QTextDocument::find loop over the same text. Prints the p50
// and p95 of each in milliseconds. Run by hand: build with -DTESSARIL_BUILD_BENCH=ON.

#include <QApplication>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/documents/DocumentFindCoordinator.hpp"
#include "ui/detail/TextEditFindTarget.hpp"

namespace {

double percentile(std::vector<double> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

template <typename Body>
std::vector<double> measure(int runs, Body&& body) {
    std::vector<double> samples;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        body(run);
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QString text;
    const QString paragraph = QStringLiteral("The quarterly report shows growth in every region. 季度报告显示各地区均有增长。\n");
    while (text.size() < 1'000'000) text += paragraph;
    QTextEdit edit;
    edit.setPlainText(text);
    edit.resize(900, 700);
    auto* target = new tessaril::ui::TextEditFindTarget(&edit, false);
    tessaril::DocumentFindCoordinator find;
    find.attach(target);
    const QStringList queries{"rep", "gro", "reg"};
    const auto coordinator = measure(30, [&](int run) { find.search(queries[run % queries.size()], true); });
    const auto bare = measure(30, [&](int run) {
        QTextCursor cursor(edit.document());
        int matches = 0;
        while (!(cursor = edit.document()->find(queries[run % queries.size()], cursor)).isNull()) ++matches;
        (void)matches;
    });
    std::printf("find coordinator: %d matches, p50 %.1f ms, p95 %.1f ms\n", find.matchCount(), percentile(coordinator, 0.5),
                percentile(coordinator, 0.95));
    // The same text as an editable note: the replaceable count reads the document model once per search.
    QTextEdit note;
    note.setPlainText(text);
    note.resize(900, 700);
    auto* noteTarget = new tessaril::ui::TextEditFindTarget(&note, true);
    tessaril::DocumentFindCoordinator noteFind;
    noteFind.attach(noteTarget);
    const auto editable = measure(10, [&](int run) { noteFind.search(queries[run % queries.size()], true); });
    std::printf("editable note: %d matches, %d replaceable, p50 %.1f ms, p95 %.1f ms\n", noteFind.matchCount(),
                noteFind.replaceableCount(), percentile(editable, 0.5), percentile(editable, 0.95));
    std::printf("bare QTextDocument::find loop: p50 %.1f ms, p95 %.1f ms\n", percentile(bare, 0.5), percentile(bare, 0.95));
    return 0;
}
