// The evidence checks of long PDF summaries: a whole answer validated against a large page map, and the
// verified source sentences a page group falls back on. Run by hand (built with -DTESSARIL_BUILD_BENCH=ON).
#include <benchmark/benchmark.h>

#include "index/summaries/PDFEvidence.hpp"

namespace {

using namespace tessaril::summaries;

PDFPageMap bookOf(int pages) {
    PDFPageMap map;
    for (int p = 1; p <= pages; ++p) {
        std::string text;
        for (int line = 0; line < 30; ++line)
            text += "Section " + std::to_string(p) + "." + std::to_string(line) +
                    " describes how members collect, use and store the garden records of district " + std::to_string(p) +
                    "; every request is answered within 30 days.\n";
        map[p] = text;
    }
    return map;
}

void BM_ValidateAnswer(benchmark::State& state) {
    const auto pages = bookOf(static_cast<int>(state.range(0)));
    nlohmann::json sentences = nlohmann::json::array();
    for (int i = 0; i < 6; ++i) {
        const int page = 1 + i * static_cast<int>(state.range(0)) / 6;
        const std::string quote = "Section " + std::to_string(page) + ".3 describes how members collect, use and store";
        sentences.push_back({{"text", "Section " + std::to_string(page) + ".3 covers how records are kept."},
                             {"page", page},
                             {"quote", quote}});
    }
    const std::string answer = nlohmann::json{{"sentences", sentences}}.dump();
    for (auto _ : state)
        benchmark::DoNotOptimize(parseAndValidatePDFAnswer(answer, pages, SummaryPromptLanguage::english, 4, {}));
}
BENCHMARK(BM_ValidateAnswer)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_SourceFallbackOfOneGroup(benchmark::State& state) {
    const auto pages = bookOf(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(sourceFallbackFacts(pages, {1, 2, 3}, 3));
}
BENCHMARK(BM_SourceFallbackOfOneGroup)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
