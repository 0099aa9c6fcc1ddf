// Parsing and writing a 1 MB note. Run by hand:
//   QT_QPA_PLATFORM=offscreen build-bench/bench/markdown/tessaril_markdown_bench
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownDocument.hpp"
#include "tests/markdown/MarkdownLargeNote.hpp"

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QTextDocument>

using namespace tessaril::markdown;

namespace {

// About 1 MB of a note that uses every kind of block and inline mark (the parse tests check its documents).
const QString& oneMegabyteNote() {
  // Built on the first call and kept for the whole run. Each benchmark makes that call before its
  // loop or with the clock stopped, so building the note is not timed.
  static const QString note = testing::largeNote();
  return note;
}

// Parsing alone: the document is freed with the clock stopped (DiscardParsedNote times that).
void parse(benchmark::State& state, bool forEditing) {
  const QString& note = oneMegabyteNote();
  for (auto _ : state) {
    AttributedText parsed = MarkdownCodec::attributedString(note, std::nullopt, forEditing);
    benchmark::DoNotOptimize(parsed);
    state.PauseTiming();
    // Without this the parsed text would be destroyed at the end of the loop body, after the clock
    // is running again, and its cost would count as parsing.
    parsed = AttributedText();
    state.ResumeTiming();
  }
  // Throughput counts UTF-8 bytes, not QString's 16-bit units, which would differ for text outside
  // ASCII.
  state.SetBytesProcessed(state.iterations() * note.toUtf8().size());
}

void ParseForEditing(benchmark::State& state) { parse(state, true); }
BENCHMARK(ParseForEditing)->Unit(benchmark::kMillisecond);

void ParseForReading(benchmark::State& state) { parse(state, false); }
BENCHMARK(ParseForReading)->Unit(benchmark::kMillisecond);

// Freeing the document that an editing parse made.
void DiscardParsedNote(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    AttributedText parsed = MarkdownCodec::attributedString(oneMegabyteNote(), std::nullopt, true);
    state.ResumeTiming();
    // The mirror of parse(): the clock runs for this assignment alone, and the destructor that
    // follows finds an empty value.
    parsed = AttributedText();
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(DiscardParsedNote)->Unit(benchmark::kMillisecond);

void SerialiseUnchanged(benchmark::State& state) {
  const AttributedText document = MarkdownCodec::attributedString(oneMegabyteNote(), std::nullopt, true);
  for (auto _ : state) benchmark::DoNotOptimize(MarkdownCodec::markdown(document));
}
BENCHMARK(SerialiseUnchanged)->Unit(benchmark::kMillisecond);

void SerialiseFromAttributes(benchmark::State& state) {
  AttributedText document = MarkdownCodec::attributedString(oneMegabyteNote(), std::nullopt, true);
  // Stripped once, before the loop, so the removal is not timed and no iteration finds a source
  // slice. SerialiseUnchanged keeps the slices, so the two results can be compared.
  document.removeAttribute(MarkdownAttributeKey::sourceSlice(), TextRange{0, document.length()});
  for (auto _ : state) benchmark::DoNotOptimize(MarkdownCodec::markdown(document));
}
BENCHMARK(SerialiseFromAttributes)->Unit(benchmark::kMillisecond);

void FillTextDocument(benchmark::State& state) {
  const AttributedText document = MarkdownCodec::attributedString(oneMegabyteNote(), std::nullopt, true);
  for (auto _ : state) {
    // A fresh target for each pass keeps every write starting from an empty document; its
    // construction and destruction are part of the measured time.
    QTextDocument target;
    MarkdownDocument::write(document, target);
    benchmark::DoNotOptimize(target.characterCount());
  }
}
BENCHMARK(FillTextDocument)->Unit(benchmark::kMillisecond);

void SerialiseTextDocument(benchmark::State& state) {
  QTextDocument target;
  MarkdownCodec::fillTextDocument(target, oneMegabyteNote(), std::nullopt, true);
  for (auto _ : state) benchmark::DoNotOptimize(MarkdownCodec::markdown(target));
}
BENCHMARK(SerialiseTextDocument)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Must come before the application object, whose constructor picks the platform plugin. It
  // replaces any value from the caller's environment, so no display is needed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Takes Qt's own options out of argv before the benchmark library parses the rest, and must
  // outlive the runs because QTextDocument relies on its font support.
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
