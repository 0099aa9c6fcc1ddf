// Opening a large note in the editor: the resident memory the note's models take, in bytes per byte of the
// note's Markdown, and the time from the text to its first frame and to a wholly laid-out view, for the 1 MB sample note and a 100,000-row,
// 20-column table note (about 8 MB). Each note opens in a fresh process so that one does not pay for the
// other's freed pages. Target: under 60 bytes per byte, and the 1 MB note under 0.4 s.
// Run by hand (build with -DTESSARIL_BUILD_BENCH=ON):
//   QT_QPA_PLATFORM=offscreen build/bench/note-editor/tessaril_note_open_bench [sample|table [rows]] [--before-show]
// With --before-show the text is given to a view that is not on screen yet (as the PDF export and a page built
// ahead of time do), and the time runs until the view is shown and drawn. "all in" is when the last of the
// note's text is in the view's document.

#include <QApplication>
#include <QFile>
#include <QScrollBar>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "markdown/model/MarkdownCodec.hpp"
#include "tests/markdown/MarkdownLargeNote.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"

using namespace tessaril;

namespace {

// The resident set of this process in bytes, from /proc/self/status.
double residentBytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() * 1024;
    return 0;
}

QString tableNote(int rows, int columns) {
    QString text;
    text.reserve(qsizetype(rows) * columns * 4 + 64);
    for (int c = 0; c < columns; ++c) text += QStringLiteral("|h%1").arg(c % 10);
    text += QStringLiteral("|\n");
    for (int c = 0; c < columns; ++c) text += QStringLiteral("|--");
    text += QStringLiteral("|\n");
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            text += u'|';
            text += QChar(u'a' + (r + c) % 26);
            text += QChar(u'0' + c % 10);
            text += QChar(u'0' + r % 10);
        }
        text += QStringLiteral("|\n");
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    bool beforeShow = false;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--before-show") == 0) beforeShow = true;
        else positional.push_back(argv[i]);
    }
    const bool table = !positional.empty() && std::strcmp(positional[0], "table") == 0;
    const int rows = positional.size() > 1 ? std::atoi(positional[1]) : 100'000;  // a smaller table for a quick look
    const QString markdown = table ? tableNote(rows, 20) : markdown::testing::largeNote();
    const double sourceBytes = double(markdown.toUtf8().size());
    // As the note page does: the view is on screen when the note's text arrives.
    auto* view = new ui::editor::MarkdownNativeTextView;
    view->resize(900, 700);
    if (!beforeShow) {
        view->show();
        QApplication::processEvents();
    }
    const double before = residentBytes();
    const auto start = std::chrono::steady_clock::now();
    view->loadMarkdown(markdown);
    const double loaded = residentBytes();
    const auto loadedAt = std::chrono::steady_clock::now();
    if (beforeShow) view->show();
    // The first frame: what the user sees of the note first (the rest is laid out on later turns).
    view->viewport()->repaint();
    const auto firstFrame = std::chrono::steady_clock::now();
    // The rest of a long note goes in on later turns, between which the view keeps answering.
    while (view->isPreparingDocument()) QApplication::processEvents();
    const auto filled = std::chrono::steady_clock::now();
    QApplication::processEvents();
    view->viewport()->repaint();
    const auto end = std::chrono::steady_clock::now();
    const double shown = residentBytes();

    const auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
    std::printf("%s note: %.2f MB of Markdown\n", table ? "table" : "sample", sourceBytes / 1e6);
    std::printf("  load     %.3f s, %.1f bytes of RSS per source byte\n", seconds(start, loadedAt),
                (loaded - before) / sourceBytes);
    std::printf("  first frame %.3f s\n", seconds(start, firstFrame));
    std::printf("  all in   %.3f s\n", seconds(start, filled));
    std::printf("  shown    %.3f s, %.1f bytes of RSS per source byte (%.0f MB)\n", seconds(start, end),
                (shown - before) / sourceBytes, (shown - before) / 1e6);
    std::printf("  editable %s\n", view->isReadOnly() ? "no" : "yes");
    delete view;
    return 0;
}
