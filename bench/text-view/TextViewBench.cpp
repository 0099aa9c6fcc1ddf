// Keystrokes and opening in a 1 MB note, beside a plain QTextEdit on the same text and one bare write of the
// document as Markdown. Run by hand:
//   QT_QPA_PLATFORM=offscreen build-bench/bench/text-view/tessaril_text_view_bench
// A keystroke is timed from the key event to the Markdown written out (the view's edit signal, where the
// note editor writes its binding); its p50 and p95 are reported as counters.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTextEdit>

#include <algorithm>
#include <memory>

#include "markdown/model/MarkdownCodec.hpp"
#include "tests/markdown/MarkdownLargeNote.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"

using namespace tessaril;

namespace {

const QString& oneMegabyteNote() {
    static const QString note = markdown::testing::largeNote();
    return note;
}

void reportPercentiles(benchmark::State& state, std::vector<double> samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ms"] = samples[samples.size() / 2];
    state.counters["p95_ms"] = samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
}

void KeystrokeToMarkdown(benchmark::State& state) {
    ui::editor::MarkdownNativeTextView view;
    view.resize(900, 700);
    view.show();
    view.loadMarkdown(oneMegabyteNote());
    view.setSelectedRange(markdown::TextRange{view.text().length() / 2, 0});
    QString written;
    QObject::connect(&view, &ui::editor::MarkdownNativeTextView::markdownEdited, [&] { written = view.markdown(); });
    std::vector<double> samples;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        QTest::keyClick(&view, Qt::Key_A);
        samples.push_back(timer.nsecsElapsed() / 1e6);
        benchmark::DoNotOptimize(written);
    }
    reportPercentiles(state, samples);
}
BENCHMARK(KeystrokeToMarkdown)->Unit(benchmark::kMillisecond)->Iterations(40);

void KeystrokePlainTextEdit(benchmark::State& state) {
    QTextEdit edit;
    edit.resize(900, 700);
    edit.show();
    edit.setPlainText(oneMegabyteNote());
    QTextCursor cursor = edit.textCursor();
    cursor.setPosition(int(oneMegabyteNote().size() / 2));
    edit.setTextCursor(cursor);
    std::vector<double> samples;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        QTest::keyClick(&edit, Qt::Key_A);
        samples.push_back(timer.nsecsElapsed() / 1e6);
    }
    reportPercentiles(state, samples);
}
BENCHMARK(KeystrokePlainTextEdit)->Unit(benchmark::kMillisecond)->Iterations(40);

void BareMarkdownWrite(benchmark::State& state) {
    const auto document = markdown::MarkdownCodec::attributedString(oneMegabyteNote(), std::nullopt, true);
    for (auto _ : state) benchmark::DoNotOptimize(markdown::MarkdownCodec::markdown(document));
}
BENCHMARK(BareMarkdownWrite)->Unit(benchmark::kMillisecond);

// Opening a note makes a new view; closing the one shown before is not part of it, so each view is
// destroyed outside the timed part.
void OpenToFirstPaint(benchmark::State& state) {
    for (auto _ : state) {
        auto view = std::make_unique<ui::editor::MarkdownNativeTextView>();
        view->resize(900, 700);
        view->loadMarkdown(oneMegabyteNote());
        view->show();
        view->viewport()->repaint();
        state.PauseTiming();
        view.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(OpenToFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(3);

void OpenPlainTextEdit(benchmark::State& state) {
    for (auto _ : state) {
        auto edit = std::make_unique<QTextEdit>();
        edit->resize(900, 700);
        edit->setPlainText(oneMegabyteNote());
        edit->show();
        edit->viewport()->repaint();
        state.PauseTiming();
        edit.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(OpenPlainTextEdit)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
