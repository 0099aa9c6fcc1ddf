// The note extension renderer with its real page: a warm 20-node flowchart, a warm display formula, and a
// cold start (a new renderer: page load, libraries, first render). Each render is new to the renderer's cache.
// Afterwards the same page, sources and widths run in Debian's headless Chromium (chromium_renderer.mjs) for
// comparison, when node, /usr/bin/chromium and playwright-core are there.
// Run by hand:
//   QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu \
//     build/bench/markdown-extensions/tessaril_markdown_extensions_bench
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>

#include <algorithm>
#include <memory>
#include <optional>

#include "markdown/extensions/MarkdownWebExtensionRenderer.hpp"

using namespace tessaril::markdown;
using tessaril::markdown::extensions::MarkdownWebExtensionRenderer;

namespace {

// Turns the renderer's callback into a plain return value by running the event loop until the
// callback has stored its output. The callback writes to a local by reference, which is valid
// because the function can't return before it has run. A callback made from inside render() works
// too: the loop is then skipped.
MarkdownExtensionRenderer::Output renderAndWait(MarkdownWebExtensionRenderer& renderer,
                                                const MarkdownExtensionRenderer::Request& request) {
    std::optional<MarkdownExtensionRenderer::Output> result;
    renderer.render(request, [&](const MarkdownExtensionRenderer::Output& output) { result = output; });
    while (!result) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return *result;
}

QString flowchart(int variant) {
    QString source = QStringLiteral("flowchart TD\n");
    // 19 links in a chain, N0 to N19, make the 20 nodes. The variant is part of each label, so
    // another variant is another source text: for variant 2 the first line is N0[Step 0 v2] -->
    // N1[Step 1 v2].
    for (int i = 0; i < 19; ++i) source += QStringLiteral("  N%1[Step %1 v%3] --> N%2[Step %2 v%3]\n").arg(i).arg(i + 1).arg(variant);
    return source;
}

void report(benchmark::State& state, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    if (samples.empty()) return;
    // The middle of the sorted samples, or the upper of the two middle ones for an even count:
    // index 10 of 20, index 2 of 5.
    state.counters["p50_ms"] = samples[samples.size() / 2];
    state.counters["max_ms"] = samples.back();
}

void WarmFlowchart20Nodes(benchmark::State& state) {
    MarkdownWebExtensionRenderer renderer;
    // An untimed first render takes the page and library loading out of the samples. Its variant
    // -1 can't come up again, as the loop counts from 0.
    renderAndWait(renderer, {MarkdownExtensionKind::mermaid, flowchart(-1), false, MarkdownBlockBackground::blue, 640});
    int variant = 0;
    std::vector<double> samples;
    for (auto _ : state) {
        // Each render is timed on its own because the library reports a mean over the iterations,
        // from which no median or maximum can be had.
        QElapsedTimer timer;
        timer.start();
        const auto output = renderAndWait(renderer, {MarkdownExtensionKind::mermaid, flowchart(variant++), false,
                                                     MarkdownBlockBackground::blue, 640});
        samples.push_back(timer.nsecsElapsed() / 1e6);
        if (!output.hasImage()) state.SkipWithError("render failed");
    }
    report(state, samples);
}
// A fixed count makes the library run the function once, with no trial runs to find a count, so
// the warm-up happens once and the counters cover exactly 20 renders.
BENCHMARK(WarmFlowchart20Nodes)->Unit(benchmark::kMillisecond)->Iterations(20);

void WarmDisplayFormula(benchmark::State& state) {
    MarkdownWebExtensionRenderer renderer;
    // The same warm-up for formulas; its source differs from the ones timed below.
    renderAndWait(renderer, {MarkdownExtensionKind::mathBlock, QStringLiteral("x"), false, MarkdownBlockBackground::none, 600});
    int variant = 0;
    std::vector<double> samples;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // The counter becomes the upper limit of the integral, 0 to 29, which makes each formula a
        // new source while the work stays much the same.
        const auto output = renderAndWait(
            renderer, {MarkdownExtensionKind::mathBlock,
                       QStringLiteral("\\int_0^{%1} \\frac{x^2 + 1}{\\sqrt{x}}\\,dx = \\sum_{k=1}^{n} k").arg(variant++), false,
                       MarkdownBlockBackground::none, 600});
        samples.push_back(timer.nsecsElapsed() / 1e6);
        if (!output.hasImage()) state.SkipWithError("render failed");
    }
    report(state, samples);
}
BENCHMARK(WarmDisplayFormula)->Unit(benchmark::kMillisecond)->Iterations(30);

void ColdPageLoadAndFirstRender(benchmark::State& state) {
    std::vector<double> samples;
    for (auto _ : state) {
        QElapsedTimer timer;
        // The clock starts before the constructor, so loading begun there is counted as well.
        timer.start();
        auto renderer = std::make_unique<MarkdownWebExtensionRenderer>();
        const auto output = renderAndWait(*renderer, {MarkdownExtensionKind::mathInline, QStringLiteral("a+b"), false,
                                                      MarkdownBlockBackground::none, 300});
        samples.push_back(timer.nsecsElapsed() / 1e6);
        if (!output.hasImage()) state.SkipWithError("render failed");
        // Tearing down the renderer and running the events left over stay out of the library's
        // time; the sample above has already been taken. Without this, a round could also pay for
        // the one before it.
        state.PauseTiming();
        renderer.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    report(state, samples);
}
BENCHMARK(ColdPageLoadAndFirstRender)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt WebEngine needs shared OpenGL contexts, and the attribute has an effect only when set
    // before the application object is created.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Removes the benchmark flags it knows from argc and argv, after QApplication has taken its
    // own.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The comparison is optional and starts after the benchmarks have finished, so the two don't
    // compete for the processor. If either file is absent it is skipped without a message.
    if (QFileInfo::exists(QStringLiteral("/usr/bin/chromium")) && QFileInfo::exists(QStringLiteral(TESSARIL_PLAYWRIGHT))) {
        QProcess chromium;
        chromium.start(QStringLiteral("node"), {QStringLiteral(TESSARIL_CHROMIUM_SCRIPT), QStringLiteral(TESSARIL_PLAYWRIGHT),
                                                QStringLiteral(TESSARIL_RENDERER_PAGE), QStringLiteral(TESSARIL_RENDERER_NPM)});
        // Waits up to five minutes. If node can't be started, waitForFinished returns false and
        // the exit code isn't read, so that case ends in the message below, as a failing script
        // does.
        if (chromium.waitForFinished(300000) && chromium.exitCode() == 0)
            std::printf("headless chromium, same page: %s", chromium.readAllStandardOutput().constData());
        else
            std::printf("headless chromium could not run: %s\n", chromium.readAllStandardError().left(400).constData());
    }
    return 0;
}
