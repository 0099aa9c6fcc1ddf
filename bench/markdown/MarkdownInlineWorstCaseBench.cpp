// Single-line notes that make a naive inline parser take quadratic time: one piece of syntax that never
// closes, repeated to 10k, 100k and 1M characters. Each is parsed whole for editing, as opening the note does.
// Run by hand, one pattern at a time if need be:
//   QT_QPA_PLATFORM=offscreen build-bench/bench/markdown/tessaril_markdown_bench --benchmark_filter=WorstCase
#include "markdown/model/MarkdownCodec.hpp"

#include <benchmark/benchmark.h>

using namespace tessaril::markdown;

namespace {

const char* const kPieces[] = {"[", "[a](<b", "[^", "<", "&", "**a [", "`a``", "\\(", "![a](b"};

// The piece `index` repeated up to `length` characters.
QString repeated(size_t index, qsizetype length) {
  const QString piece = QString::fromUtf8(kPieces[index]);
  QString text;
  text.reserve(length);
  while (text.size() + piece.size() <= length) text += piece;
  return text;
}

void WorstCase(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  const QString text = repeated(piece, state.range(1));
  state.SetLabel(kPieces[piece]);
  for (auto _ : state) benchmark::DoNotOptimize(MarkdownCodec::attributedString(text, std::nullopt, true));
  state.SetItemsProcessed(state.iterations() * text.size());
}
BENCHMARK(WorstCase)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int64_t>(std::size(kPieces)) - 1, 1),
                   {10'000, 100'000, 1'000'000}})
    ->Unit(benchmark::kMillisecond);

// Forty thousand nested brackets, opened and closed.
void NestedBrackets(benchmark::State& state) {
  const QString text = QString(40'000, u'[') + QStringLiteral("a") + QString(40'000, u']');
  for (auto _ : state) benchmark::DoNotOptimize(MarkdownCodec::attributedString(text, std::nullopt, true));
}
BENCHMARK(NestedBrackets)->Unit(benchmark::kMillisecond);

}  // namespace
