// End-to-end search latency through the search facet (run by hand): submission on the "main thread",
// tag read, rule plan, search session, query embedding with the tiny embedding model, hybrid search,
// metadata and live-item reads, publication. p50/p95 in milliseconds.
// TESSARIL_BENCH_ITEMS sets the item count (10 chunks per item): 1000 gives 10k chunks, 10000 gives 100k.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <random>

#include "app/search/SearchFacet.hpp"
#include "index/semantic/E5EmbeddingModelRunner.hpp"
#include "platform/DeviceConditions.hpp"
#include "tests/model-scheduler/TinyRuntimeModels.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

using namespace tessaril;

namespace {

// Item names and paragraphs are built from these words, and the queries below use them too, so
// searches have text to match.
const std::vector<std::string> vocabulary{"budget", "report", "quarter", "meeting", "design", "search", "vector",
                                          "garden", "travel", "invoice", "kernel", "network", "recipe", "music",
                                          "contract", "health", "school", "river", "mountain", "project"};

// The bench thread plays the main thread and drains the queue.
class BenchHost : public search::SearchHost {
public:
    // May be called from other threads: the work is only queued under the lock, and it runs when
    // the bench thread reaches it in runUntil.
    void runOnMainThread(std::function<void()> work) override {
        std::lock_guard guard(mutex);
        queue.push_back(std::move(work));
        available.notify_all();
    }
    void searchPropertyDidChange(search::SearchProperty) override {}
    search::SearchServices searchServices() override { return services; }
    std::shared_ptr<platform::SettingsStore> searchSettings() override { return platform::SettingsStore::standard(); }
    bool isSearchTabOpen() override { return true; }
    void openSearchTab() override {}
    bool isSearchPageSelected() override { return true; }
    void openSearchPage() override {}
    void leaveSearchPage() override {}
    void closeSearchTab() override {}
    void scheduleDocumentSessionSave() override {}
    void showFilesPage() override {}
    void setCurrentDirectory(const std::string&) override {}
    const std::vector<VaultItem>& items() override { return itemList; }
    const std::vector<VaultTag>& allTags() override { return tagList; }
    const std::map<std::string, std::set<std::string>>& itemTagIDs() override { return tagsByItem; }
    const std::vector<ItemLink>& allLinks() override { return links; }
    bool isPlacedInGraph(const std::string&) override { return false; }

    // Runs queued work on the calling thread, one piece at a time, and checks `done` before each.
    // Without this loop nothing handed to runOnMainThread would run.
    void runUntil(const std::function<bool()>& done) {
        while (!done()) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex);
                // `done` can turn true without new work arriving, so the wait gives up after 5 ms
                // and the condition is checked again. A measured latency can include up to about
                // that much waiting.
                if (!available.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue.empty(); })) continue;
                work = std::move(queue.front());
                queue.pop_front();
            }
            // Called after the lock is released, because the work may queue more work, and locking
            // the same mutex twice on one thread would deadlock.
            work();
        }
    }

    search::SearchServices services;
    // The four collections down to `links` stay empty: populate writes to the store, not here.
    // They are members because the overrides return references to them.
    std::vector<VaultItem> itemList;
    std::vector<VaultTag> tagList;
    std::map<std::string, std::set<std::string>> tagsByItem;
    std::vector<ItemLink> links;
    std::mutex mutex;
    std::condition_variable available;
    std::deque<std::function<void()>> queue;
};

// Everything a search needs, set up once in a temporary folder. Members are built in the order
// declared, so the folder exists before the paths made from it are used, and `conditions` before
// the scheduler that gets its address.
struct World {
    test::TempDir sandbox{"tessaril-search-bench"};
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    // 8589934592, or 8 GiB as bytes. The ull suffix matters, since the shift would overflow a
    // plain int.
    platform::FixedDeviceConditions conditions{8ull << 30};
    std::shared_ptr<models::ModelScheduler> scheduler;
    BenchHost host;
    std::unique_ptr<search::SearchFacet> facet;

    World() {
        // Switched first, so that code which looks up the XDG folders while the rest is built
        // finds the sandbox.
        environment.useXdgSandbox(sandbox.path());
        store = std::make_shared<VaultStore>(sandbox.path() / "vault");
        // The model files go in before the runner is made for the same folder.
        test::installTinyEmbeddingModel(sandbox.path() / "models");
        auto runner = std::make_shared<semantic::E5EmbeddingModelRunner>(sandbox.path() / "models");
        models::ModelScheduler::Options options;
        options.conditions = &conditions;
        scheduler = std::make_shared<models::ModelScheduler>(std::nullopt, nullptr, options);
        auto embedding = std::make_shared<models::ScheduledEmbeddingModel>(runner, scheduler);
        host.services.store = store;
        host.services.semanticPipeline = std::make_shared<semantic::SemanticIndexPipeline>(store, *embedding);
        host.services.modelScheduler = scheduler;
        host.services.embeddingModel = embedding;
        // Comes last, so that the host's services are filled in by the time the facet can ask for
        // them.
        facet = std::make_unique<search::SearchFacet>(host);
    }
};

// Builds the world on the first call and never deletes it, so the store, scheduler and facet are
// not torn down among the other statics when the program exits.
World& world() {
    static World* made = new World();
    return *made;
}

std::string sentence(std::mt19937& random, int words) {
    std::string text;
    for (int i = 0; i < words; ++i) {
        if (i) text += ' ';
        text += vocabulary[random() % vocabulary.size()];
        // About one word in four gets a number from 0 to 49 joined to it, such as budget17, which
        // makes many more distinct terms than the vocabulary holds.
        if (random() % 4 == 0) text += std::to_string(random() % 50);
    }
    return text;
}

// Fills the vault on the first call and returns at once on later ones, so both benchmarks share
// the data and either can run alone. The fixed seed gives the same text on each run with the same
// item count.
void populate() {
    static bool populated = false;
    if (populated) return;
    populated = true;
    World& w = world();
    int items = 1000;
    // Text that is not a number reads as 0 and is raised to 10 like other small values.
    if (const char* value = std::getenv("TESSARIL_BENCH_ITEMS")) items = std::max(10, std::atoi(value));
    std::mt19937 random(3);
    std::normal_distribution<float> normal;
    const auto started = std::chrono::steady_clock::now();
    // Draws 384 normal values and divides by their length, which gives a random direction of
    // length 1; for two values, 3 and 4 become 0.6 and 0.8. The vectors have nothing to do with
    // the text, so the results say nothing about search quality.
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
    for (int n = 0; n < items; ++n) {
        const std::string id = "item-" + std::to_string(n);
        const std::string name = sentence(random, 2) + ".md";
        std::vector<std::string> paragraphs;
        for (int k = 0; k < 10; ++k) paragraphs.push_back(sentence(random, 40));
        std::string plain;
        for (const auto& p : paragraphs) plain += p + "\n\n";
        // The item row and its parsed document go in through one write call, before the chunks
        // that refer to both ids.
        w.store->database().write([&](sqlite::Connection& c) {
            // ?1 serves three columns, so item-7 gets the path inbox/item-7. ?3 is the item's
            // number and sets all three times, so later items are newer.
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
            // The range comes from k alone, whatever the paragraph's length: chunk 3 gets 300 to
            // 399.
            chunk.characterStart = k * 100;
            chunk.characterEnd = k * 100 + 99;
            chunk.tokenCount = 60;
            chunk.chunkText = paragraphs[static_cast<std::size_t>(k)];
            // Computed with the chunker's own function and stored again with the chunk's embedding
            // below, so the two carry the same hash.
            chunk.sourceHash = semantic::MarkdownChunker::sourceHash(chunk.chunkText);
            chunk.sourceKind = "content";
            chunks.push_back(chunk);
        }
        // Chunks are stored before the embeddings that name them. The version 1 here and in
        // saveEmbeddings is the content_version of the item row.
        w.store->replaceChunks(id, 1, chunks);
        for (const auto& chunk : chunks)
            values.push_back({EmbeddingValue::TargetKind::chunk, chunk.id, chunk.sourceHash, randomVector(), {}, {}});
        // One more vector for the item as a whole, so each item has 11: 1000 items give 11000
        // vectors.
        values.push_back({EmbeddingValue::TargetKind::item, id + "::und", "card-" + id, randomVector(), "und", "fp"});
        w.store->saveEmbeddings(values, id, 1);
    }
    // Goes to the error stream, so the benchmark report on standard output is not mixed with it.
    std::cerr << "populated " << items << " items / " << items * 10 << " chunks in "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
              << " s\n";
}

const std::vector<std::string> queries{"budget report for the quarter", "kernel network design", "travel river mountain",
                                       "invoice contract", "music school project"};

// Times each search from submission until the facet is idle, with this thread running the queued
// work in between. The vault is filled before the loop and is not part of the samples.
void BM_SubmitSearchEndToEnd(benchmark::State& state) {
    populate();
    World& w = world();
    std::vector<double> samples;
    std::size_t turn = 0, results = 0;
    for (auto _ : state) {
        const auto& query = queries[turn++ % queries.size()];
        const auto started = std::chrono::steady_clock::now();
        w.facet->submitSearch(query);
        // Waits for both the published state and the task itself, so that no search is still
        // running when the next one starts.
        w.host.runUntil([&] { return !w.facet->state().isSearching && !w.facet->hasRunningSearchTask(); });
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        results += w.facet->state().searchResults.size();
    }
    // The percentiles are read by position in the sorted samples: with 40 of them, p50 is index 20
    // and p95 is index 38, the second slowest.
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ms"] = samples[samples.size() / 2];
    state.counters["p95_ms"] = samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
    // The average number of results per search; a value near 0 would mean the times are those of
    // empty searches.
    state.counters["results"] = static_cast<double>(results) / static_cast<double>(samples.size());
}
// Real time is needed because this thread spends part of a search waiting for others. Forty
// iterations run the five queries eight times each.
BENCHMARK(BM_SubmitSearchEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

// The semantic pipeline's search alone on the same vault and plans, for the facet's own share of the time.
void BM_PipelineSearchOnly(benchmark::State& state) {
    populate();
    World& w = world();
    std::vector<double> samples;
    std::size_t turn = 0;
    for (auto _ : state) {
        // Sets just the two text fields and leaves the rest of the plan at its defaults.
        QueryPlanV1 plan;
        plan.originalText = plan.semanticQuery = queries[turn++ % queries.size()];
        const auto started = std::chrono::steady_clock::now();
        // Called directly on this thread, so neither the queue nor its 5 ms wait is part of the
        // time.
        auto results = w.host.services.semanticPipeline->search(plan, search::kSearchResultLimit);
        // Keeps the compiler from dropping the unused results. They are freed at the end of the
        // iteration, after the sample is taken.
        benchmark::DoNotOptimize(results);
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ms"] = samples[samples.size() / 2];
    state.counters["p95_ms"] = samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
}
BENCHMARK(BM_PipelineSearchOnly)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
