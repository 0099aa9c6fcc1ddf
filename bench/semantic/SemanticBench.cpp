// Semantic index benchmarks (run by hand):
// - hybrid search over 100k chunks of 10k items (a tiny embedding model in place of the real one), p50/p95,
//   beside a bare FTS5 query and a bare vec0 KNN query on the same data in the same run;
// - chunking the text of a 500-page PDF and one 1 MB paragraph with the model's own token counts.
// TESSARIL_BENCH_ITEMS overrides the item count (10 chunks per item). TESSARIL_BENCH_VAULT names a folder that keeps
// the populated vault between runs (filling 10k items takes minutes): a vault there that already holds the items is
// searched as it is.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <sstream>
#include <iostream>
#include <memory>
#include <random>

#include "index/semantic/E5EmbeddingModelRunner.hpp"
#include "index/semantic/SearchQueryAnalyzer.hpp"
#include "index/semantic/SemanticIndexPipeline.hpp"
#include "platform/DeviceConditions.hpp"
#include "tests/model-scheduler/TinyRuntimeModels.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

using namespace tessaril;

namespace {

// Times searches over a generated vault, and text chunking, and reports the percentiles as
// counters. The search benchmarks first call populate, which fills the one shared World or accepts
// a kept vault, and then cycle through the same five queries. Most of them hand a body to timed,
// which samples wall and processor time, while the side-by-side one keeps its own samples. The
// chunking benchmarks need only the World's model for token counts, not the filled vault. Texts
// come from seeded generators, so the words are the same from run to run.
const std::vector<std::string> vocabulary{"budget", "report", "quarter", "meeting", "design", "search", "vector",
                                          "garden", "travel", "invoice", "kernel", "network", "recipe", "music",
                                          "contract", "health", "school", "river", "mountain", "project"};

// Member order matters here: members are destroyed in reverse, so the pipeline goes before the
// scheduler, runner and store it was built from, and the sandbox folder goes last. The scheduler's
// options hold a pointer to conditions, which therefore has to be declared above it.
struct World {
    test::TempDir sandbox{"tessaril-semantic-bench"};
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    platform::FixedDeviceConditions conditions{8ull << 30};
    std::shared_ptr<models::ModelScheduler> scheduler;
    std::shared_ptr<semantic::E5EmbeddingModelRunner> runner;
    std::unique_ptr<semantic::SemanticIndexPipeline> pipeline;
    std::string generationID;

    World() {
        // The environment is redirected before the store, runner and scheduler are made, so
        // whatever they look up under the XDG folders lands in the sandbox.
        environment.useXdgSandbox(sandbox.path());
        const char* kept = std::getenv("TESSARIL_BENCH_VAULT");
        // An unset and an empty TESSARIL_BENCH_VAULT both give a vault inside the sandbox, which
        // is deleted with it. A named folder lies outside the sandbox and outlives the run.
        store = std::make_shared<VaultStore>(kept && *kept ? std::filesystem::path(kept) : sandbox.path() / "vault");
        test::installTinyEmbeddingModel(sandbox.path() / "models");
        runner = std::make_shared<semantic::E5EmbeddingModelRunner>(sandbox.path() / "models");
        models::ModelScheduler::Options options;
        options.conditions = &conditions;
        scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr, options);
        pipeline = std::make_unique<semantic::SemanticIndexPipeline>(store, models::ScheduledEmbeddingModel(runner, scheduler));
    }
};

// Made on first use and destroyed after the run, which removes its sandbox.
std::unique_ptr<World> made;

// Construction waits for the first caller, so listing the benchmarks or filtering them all out
// builds no vault and no model.
World& world() {
    if (!made) made = std::make_unique<World>();
    return *made;
}

// Joins the words with single spaces and gives about one in four a number from 0 to 49, as in
// "budget17 report", which widens the vocabulary beyond its 20 words. The number of draws per word
// varies, so any change here shifts everything generated later from the same generator.
std::string sentence(std::mt19937& random, int words) {
    std::string text;
    for (int i = 0; i < words; ++i) {
        if (i) text += ' ';
        text += vocabulary[random() % vocabulary.size()];
        if (random() % 4 == 0) text += std::to_string(random() % 50);
    }
    return text;
}

// Shared by all search benchmarks: the first one to run pays for the fill, outside its timed loop,
// and the others return at once.
bool populated = false;

void populate() {
    if (populated) return;
    populated = true;
    World& w = world();
    int items = 10'000;
    // Text that is not a number makes atoi return 0, which the lower bound turns into 10 items.
    if (const char* value = std::getenv("TESSARIL_BENCH_ITEMS")) items = std::max(10, std::atoi(value));
    std::mt19937 random(3);
    std::normal_distribution<float> normal;
    const auto started = std::chrono::steady_clock::now();
    // Read before the check for a kept vault, because the early return below still leaves the bare
    // vector queries needing this id for their filter.
    w.generationID = w.store->database().read([](sqlite::Connection& c) {
        auto s = c.prepare("SELECT id FROM embedding_generations WHERE is_active = 1");
        s.step();
        return s.row().get<std::string>(0);
    });
    const auto present = w.store->database().read(
        [](sqlite::Connection& c) { return c.fetchOne<std::int64_t>("SELECT count(*) FROM items").value_or(0); });
    // Three outcomes: an equal count is reused, an empty vault is filled, and any other count ends
    // the program. With 10,000 items wanted, a vault left at 4,000 by an interrupted fill is
    // refused rather than topped up, so no figure is reported for the wrong size.
    if (present == items) {
        std::cerr << "searching the kept vault of " << items << " items\n";
        return;
    }
    if (present != 0) {
        std::cerr << "the kept vault holds " << present << " items, not " << items << "\n";
        std::exit(2);
    }
    for (int n = 0; n < items; ++n) {
        const std::string id = "item-" + std::to_string(n);
        const std::string name = sentence(random, 2) + ".md";
        std::vector<std::string> paragraphs;
        for (int k = 0; k < 10; ++k) paragraphs.push_back(sentence(random, 40));
        std::string plain;
        for (const auto& p : paragraphs) plain += p + "\n\n";
        // The item and its parsed document go in through one write call, ahead of the chunks that
        // name both ids and the vectors that name the chunks. Keep this order when adding data.
        w.store->database().write([&](sqlite::Connection& c) {
            c.execute("INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, content_version,"
                      " imported_at, updated_at, file_modified_at) VALUES (?1, ?2, 'md', 'inbox/' || ?1, 'inbox/' || ?1,"
                      " 'app_import', 1, ?3, ?3, ?3)",
                      id, name, static_cast<std::int64_t>(n));
            ParsedDocument document;
            document.id = "doc-" + id;
            document.itemID = id;
            document.contentVersion = 1;
            document.parserKind = "markdown";
            document.parserVersion = "1";
            document.plainText = plain;
            document.languageCode = "en";
            document.characterCount = static_cast<std::int64_t>(plain.size());
            document.sourceHash = id;
            VaultStore::insertParsedDocument(c, document);
        });
        std::vector<MarkdownChunk> chunks;
        std::vector<EmbeddingValue> values;
        for (int k = 0; k < 10; ++k) {
            MarkdownChunk chunk;
            chunk.id = id + "-c" + std::to_string(k);
            chunk.itemID = id;
            chunk.parsedDocumentID = "doc-" + id;
            chunk.contentVersion = 1;
            chunk.ordinal = k;
            // Evenly spaced ranges, 300 to 399 for chunk 3, rather than the paragraph's real
            // position in the plain text.
            chunk.characterStart = k * 100;
            chunk.characterEnd = k * 100 + 99;
            chunk.tokenCount = 60;
            chunk.chunkText = paragraphs[static_cast<size_t>(k)];
            chunk.sourceHash = semantic::MarkdownChunker::sourceHash(chunk.chunkText);
            chunk.sourceKind = "content";
            chunks.push_back(chunk);
        }
        w.store->replaceChunks(id, 1, chunks);
        // Draws 384 normal values and divides them by their length, giving a unit vector in a
        // random direction. The variable norm holds the sum of squares until the square root is
        // taken: for two values 3 and 4 it is 25, and the result is 0.6 and 0.8. Neighbours found
        // among such vectors have no meaning, so the searches measure time and not relevance.
        auto randomVector = [&] {
            std::vector<float> v(384);
            double norm = 0;
            for (auto& x : v) {
                x = normal(random);
                norm += x * x;
            }
            for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
            return v;
        };
        for (const auto& chunk : chunks)
            values.push_back({EmbeddingValue::TargetKind::chunk, chunk.id, chunk.sourceHash, randomVector(), {}, {}});
        // One more vector for the item itself, so each item brings 11 vectors: 10 for its chunks
        // and this one.
        values.push_back({EmbeddingValue::TargetKind::item, id + "::und", "card-" + id, randomVector(), "und", "fp"});
        w.store->saveEmbeddings(values, id, 1);
    }
    std::cerr << "populated " << items << " items / " << items * 10 << " chunks in "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
              << " s\n";
}

// Sets just the two text fields and leaves the rest of the plan at its defaults, so the searches
// carry no further conditions from the benchmark.
QueryPlanV1 planFor(const std::string& query) {
    QueryPlanV1 plan;
    plan.originalText = query;
    plan.semanticQuery = query;
    return plan;
}

const std::vector<std::string> queries{"budget report for the quarter", "kernel network design", "travel river mountain",
                                       "invoice contract", "music school project"};

// Sorts the caller's samples in place, so their time order is lost afterwards. With 40 samples p50
// is the one at index 20 and p95 the one at index 38, both actual samples without interpolation.
// No samples means no counters, and the prefix keeps several series apart in one benchmark.
void reportPercentiles(benchmark::State& state, std::vector<double>& samples, const char* prefix = "") {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters[std::string(prefix) + "p50_ms"] = samples[samples.size() / 2];
    state.counters[std::string(prefix) + "p95_ms"] = samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
}

// Processor time of the whole process (every thread), for figures that a busy shared machine does not inflate.
double processCpuMilliseconds() {
    timespec now{};
    // Threads add up here, so the figure can exceed the elapsed time: four threads busy for 10 ms
    // count as 40 ms.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Runs the body once per iteration with the next query in turn, so 40 iterations give each of the
// five queries 8 samples. Everything inside the body counts, including building the plan or
// embedding the query.
template <typename Body>
void timed(benchmark::State& state, Body body) {
    populate();
    std::vector<double> samples, cpuSamples;
    std::size_t turn = 0;
    for (auto _ : state) {
        const auto& query = queries[turn++ % queries.size()];
        const auto started = std::chrono::steady_clock::now();
        // The processor clock is read inside the wall clock's interval at both ends, so the cost
        // of reading it falls on the wall time and not the other way round.
        const double cpuStarted = processCpuMilliseconds();
        body(query);
        cpuSamples.push_back(processCpuMilliseconds() - cpuStarted);
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    reportPercentiles(state, samples);
    reportPercentiles(state, cpuSamples, "cpu_");
}

void BM_HybridSearch(benchmark::State& state) {
    timed(state, [](const std::string& query) {
        auto results = world().pipeline->search(planFor(query), 100);
        benchmark::DoNotOptimize(results);
    });
}
// The fixed count replaces the library's own search for a suitable number of iterations, so the
// percentiles of each run rest on the same 40 samples.
BENCHMARK(BM_HybridSearch)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

void BM_BareFts5(benchmark::State& state) {
    timed(state, [](const std::string& query) {
        auto rows = world().store->database().read([&](sqlite::Connection& c) {
            auto s = c.prepare("SELECT item_id FROM item_fts WHERE item_fts MATCH ? ORDER BY bm25(item_fts) LIMIT 500");
            std::string match;
            std::istringstream in(query);
            // Turns "invoice contract" into "invoice" OR "contract", with each word in double
            // quotes. The quotes make FTS5 read a word as plain text even if it looks like an
            // operator, and OR lets a row match on a single word.
            for (std::string word; in >> word;) match += (match.empty() ? "\"" : " OR \"") + word + "\"";
            s.bind(1, match);
            // SQLite does its work as rows are stepped, so the loop has to drain the statement for
            // the query to be measured. Returning the count gives the caller a result to keep
            // alive.
            int count = 0;
            while (s.step()) ++count;
            return count;
        });
        benchmark::DoNotOptimize(rows);
    });
}
BENCHMARK(BM_BareFts5)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

void BM_BareVec0Knn(benchmark::State& state) {
    timed(state, [](const std::string& query) {
        // The query is embedded inside the timed body, so this figure covers the model as well as
        // the KNN query, just as a real vector search would need both.
        auto vector = world().runner->embedQuery(query, {});
        // vec0 takes a vector as the raw bytes of its 32-bit floats, so 384 values become a blob
        // of 1,536 bytes. The query's length has to equal that of the stored vectors.
        sqlite::Blob blob(vector.size() * sizeof(float));
        std::memcpy(blob.data(), vector.data(), blob.size());
        auto rows = world().store->database().read([&](sqlite::Connection& c) {
            auto s = c.prepare("SELECT embedding_record_id, distance FROM vec_embeddings WHERE embedding MATCH ?1"
                               " AND k = 80 AND generation_id = ?2");
            s.bind(1, blob);
            s.bind(2, world().generationID);
            int count = 0;
            while (s.step()) ++count;
            return count;
        });
        benchmark::DoNotOptimize(rows);
    });
}
BENCHMARK(BM_BareVec0Knn)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

// The three side by side, query by query, so that a machine whose load changes during the run weighs on all
// three alike: p50 and p95 of each, and the hybrid p50 against the two bare queries' p50 together (the target is
// at most 3 times that sum, and under 150 ms).
void BM_HybridAgainstBare(benchmark::State& state) {
    populate();
    std::vector<double> hybrid, fts, knn;
    std::size_t turn = 0;
    // Appends the wall time of one call to the given series. Unlike timed, it takes no processor
    // time, since the comparison rests on the three running next to each other.
    const auto time = [](std::vector<double>& samples, auto body) {
        const auto started = std::chrono::steady_clock::now();
        body();
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    };
    for (auto _ : state) {
        const auto& query = queries[turn++ % queries.size()];
        time(hybrid, [&] { benchmark::DoNotOptimize(world().pipeline->search(planFor(query), 100)); });
        time(fts, [&] {
            world().store->database().read([&](sqlite::Connection& c) {
                auto s = c.prepare("SELECT item_id FROM item_fts WHERE item_fts MATCH ? ORDER BY bm25(item_fts) LIMIT 500");
                std::string match;
                std::istringstream in(query);
                for (std::string word; in >> word;) match += (match.empty() ? "\"" : " OR \"") + word + "\"";
                s.bind(1, match);
                while (s.step()) {
                }
            });
        });
        time(knn, [&] {
            auto vector = world().runner->embedQuery(query, {});
            sqlite::Blob blob(vector.size() * sizeof(float));
            std::memcpy(blob.data(), vector.data(), blob.size());
            world().store->database().read([&](sqlite::Connection& c) {
                auto s = c.prepare("SELECT embedding_record_id, distance FROM vec_embeddings WHERE embedding MATCH ?1"
                                   " AND k = 80 AND generation_id = ?2");
                s.bind(1, blob);
                s.bind(2, world().generationID);
                while (s.step()) {
                }
            });
        });
    }
    reportPercentiles(state, hybrid, "hybrid_");
    reportPercentiles(state, fts, "fts_");
    reportPercentiles(state, knn, "vec0_");
    // Reads back the counters set by the three calls above, so it has to come after them. Medians
    // of 30 ms for hybrid, 4 ms for FTS5 and 8 ms for vec0 give 30 / 12 = 2.5, within the target
    // of 3. The guard avoids dividing zero by zero when nothing ran.
    if (!hybrid.empty())
        state.counters["hybrid_over_bare"] =
            state.counters["hybrid_p50_ms"] / (state.counters["fts_p50_ms"] + state.counters["vec0_p50_ms"]);
}
BENCHMARK(BM_HybridAgainstBare)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

// The hybrid search's two store passes on their own: keyword search with the analyser's terms, and vector search
// of item and chunk vectors with the query's embedding.
void BM_StoreKeywordPass(benchmark::State& state) {
    timed(state, [](const std::string& query) {
        semantic::SearchQueryAnalyzer analyzer;
        // The limit of 500 is the one the bare FTS5 query uses, which keeps the two figures
        // comparable.
        auto results = world().store->fullTextSearch(analyzer.terms(query, 8), 500, planFor(query));
        benchmark::DoNotOptimize(results);
    });
}
BENCHMARK(BM_StoreKeywordPass)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

void BM_StoreVectorPass(benchmark::State& state) {
    timed(state, [](const std::string& query) {
        // Embedding is part of the sample here too, and 80 matches the k of the bare KNN query.
        auto results = world().store->semanticSearch(world().runner->embedQuery(query, {}), planFor(query), 80);
        benchmark::DoNotOptimize(results);
    });
}
BENCHMARK(BM_StoreVectorPass)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

// The token counter handed to the chunker. It puts "passage: " before each text, so the prefix's
// tokens are included in every count, and it goes through the scheduler, whose overhead is
// therefore part of the chunking time.
std::int64_t scheduledCount(const std::string& text) {
    return world().pipeline ? models::ScheduledEmbeddingModel(world().runner, world().scheduler).tokenCount("passage: " + text) : 0;
}

ParsedDocument textDocument(std::string text) {
    ParsedDocument document;
    document.id = "doc";
    document.itemID = "item";
    document.contentVersion = 1;
    document.parserKind = "pdf";
    document.plainText = std::move(text);
    return document;
}

void BM_ChunkPdf500Pages(benchmark::State& state) {
    std::mt19937 random(5);
    std::string text;
    // Builds 500 pages of six 70-word paragraphs, 210,000 words in all, with a marker line such as
    // "[Page 7]" before each page and a blank line after each paragraph.
    for (int page = 1; page <= 500; ++page) {
        text += "[Page " + std::to_string(page) + "]\n";
        for (int p = 0; p < 6; ++p) text += sentence(random, 70) + "\n\n";
    }
    semantic::MarkdownChunker chunker(512, 48);
    std::size_t chunks = 0;
    // The text is copied into a new document for the call and that copy is timed too. The original
    // has to stay intact because its size is reported below.
    for (auto _ : state) chunks = chunker.chunk(textDocument(text), scheduledCount, std::chrono::system_clock::now()).size();
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ChunkPdf500Pages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Chunk1MBParagraph(benchmark::State& state) {
    std::mt19937 random(9);
    // Words are joined by spaces with no line break, so the chunker finds no paragraph boundary to
    // cut at. The loop stops at the first word that reaches a million bytes, a few bytes over at
    // most.
    std::string text;
    while (text.size() < 1'000'000) text += sentence(random, 1) + " ";
    semantic::MarkdownChunker chunker(512, 48);
    std::size_t chunks = 0;
    for (auto _ : state) chunks = chunker.chunk(textDocument(text), scheduledCount, std::chrono::system_clock::now()).size();
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_Chunk1MBParagraph)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize takes out the flags it knows, so anything left is a mistyped option and ends the
    // program before a vault is filled.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Destroys the World while main is still running, rather than during the teardown of static
    // objects, where its members could outlive something they depend on.
    made.reset();
    return 0;
}
