// Vector search over 10k / 100k chunk vectors (the store's SQL scan with vec_distance_cosine, a vec0 KNN query
// and a plain in-memory scan over the same vectors) and keyword search over 100k parsed documents (the
// full-text pass and the substring pass apart, then the whole operation).
//
// Run: build with -DTESSARIL_BUILD_BENCH=ON, then build/bench/vault-index/tessaril_vault_index_bench
// (TESSARIL_SQLITE_VEC_PATH must name vec0.so when it is not installed where the app looks).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

using namespace tessaril;

namespace {

// Builds a vector corpus per size and one keyword corpus, each on first use, and times searches
// over them at several depths. Each chunk vector is stored three times, in embedding_records, in
// vec_embeddings and in memory, so that the scans work on the same numbers; a change to one copy
// belongs in all three. The seeds are fixed, which gives repeated runs the same data. Item counts
// come from dividing by chunksPerItem, so 10,000 chunks make 1,000 items and a size should be a
// multiple of 10.
constexpr int chunksPerItem = 10;

// Normally distributed components give a direction with no preferred axis. norm collects the
// squared length, so components 3 and 4 would give 25 and be scaled by 1/5 to 0.6 and 0.8.
std::vector<float> randomUnitVector(std::mt19937& random) {
    std::normal_distribution<float> normal;
    std::vector<float> v(384);
    double norm = 0;
    for (auto& x : v) {
        x = normal(random);
        norm += double(x) * x;
    }
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
}

// keywordCorpus leaves generation, vectors and query empty.
struct Corpus {
    test::TempDir dir;
    test::ScopedEnvironment environment;
    std::unique_ptr<VaultStore> store;
    std::string generation;
    std::vector<std::vector<float>> vectors;  // in-memory copy of the chunk vectors
    std::vector<float> query;
};

// Inserts count items inside one write and calls extra for each right after its row exists, on the
// same connection, so extra can add rows that refer to the item. Import times rise by one
// millisecond per item, which gives the newest-first ordering of the substring pass distinct
// values to sort by.
void addItems(VaultStore& store, int count, const std::function<void(sqlite::Connection&, const std::string&, int)>& extra) {
    store.database().write([&](sqlite::Connection& c) {
        auto insert = c.prepare(
            "INSERT INTO items (id, name, file_extension, managed_path, path_key, discovery_source, imported_at,"
            " updated_at, file_modified_at) VALUES (?1, ?2, 'md', ?2, ?2, 'app_import', ?3, ?3, ?3)");
        for (int n = 0; n < count; ++n) {
            char id[32];
            std::snprintf(id, sizeof id, "item-%07d", n);
            // SQLite rejects new bindings on a statement that has been stepped and not reset.
            insert.reset();
            insert.bindAll(std::string(id), std::string(id) + ".md", std::int64_t(1'700'000'000'000) + n);
            insert.run();
            extra(c, id, n);
        }
    });
}

Corpus& vectorCorpus(int chunkCount) {
    static std::map<int, std::unique_ptr<Corpus>> corpora;
    auto& slot = corpora[chunkCount];
    if (slot) return *slot;
    slot = std::make_unique<Corpus>();
    auto& corpus = *slot;
    corpus.environment.useXdgSandbox(corpus.dir.path());
    corpus.store = std::make_unique<VaultStore>(corpus.dir.path() / "vault");
    // Read before the inserts because every embedding row is tagged with it and the searches below
    // filter on it; rows under another id would not be found.
    corpus.generation = corpus.store->database().read([](sqlite::Connection& c) { return VaultStore::activeEmbeddingGenerationID(c); });
    std::mt19937 random(42);
    addItems(*corpus.store, chunkCount / chunksPerItem, [&](sqlite::Connection& c, const std::string& id, int) {
        for (int k = 0; k < chunksPerItem; ++k) {
            auto v = randomUnitVector(random);
            const auto blob = embeddingBlob(v);
            c.execute("INSERT INTO embedding_records (generation_id, item_id, content_version, target_kind, target_id,"
                      " source_hash, embedding_blob, created_at) VALUES (?, ?, 1, 'chunk', ?, 'h', ?, 1)",
                      corpus.generation, id, id + "-" + std::to_string(k), blob);
            // The vec0 row takes the id just given to the embedding record, so no other insert may
            // come between the two. The KNN query returns these ids.
            c.execute("INSERT INTO vec_embeddings (embedding_record_id, generation_id, embedding) VALUES (?, ?, ?)",
                      c.lastInsertRowID(), corpus.generation, blob);
            corpus.vectors.push_back(std::move(v));
        }
    });
    // Drawn after the last chunk vector from the same generator, so the query is a fresh vector
    // and not a copy of a stored one.
    corpus.query = randomUnitVector(random);
    return corpus;
}

void BM_StoreVectorSearch(benchmark::State& state) {
    auto& corpus = vectorCorpus(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto hits = corpus.store->semanticSearch(corpus.query, std::nullopt, 80);
        benchmark::DoNotOptimize(hits);
    }
}

void BM_Vec0KnnQuery(benchmark::State& state) {
    auto& corpus = vectorCorpus(static_cast<int>(state.range(0)));
    const auto blob = embeddingBlob(corpus.query);
    for (auto _ : state) {
        auto rows = corpus.store->database().read([&](sqlite::Connection& c) {
            // Finds the 80 nearest chunks, so one item can supply several of them, unlike the SQL
            // scan below, which groups by item.
            return c.fetchColumn<std::int64_t>(
                "SELECT embedding_record_id FROM vec_embeddings WHERE embedding MATCH ? AND k = 80 AND generation_id = ?",
                blob, corpus.generation);
        });
        benchmark::DoNotOptimize(rows);
    }
}

void BM_InMemoryScan(benchmark::State& state) {
    auto& corpus = vectorCorpus(static_cast<int>(state.range(0)));
    std::vector<std::pair<float, int>> scored(corpus.vectors.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < corpus.vectors.size(); ++i) {
            const auto& v = corpus.vectors[i];
            float dot = 0, nv = 0, nq = 0;
            for (std::size_t d = 0; d < 384; ++d) {
                dot += v[d] * corpus.query[d];
                nv += v[d] * v[d];
                nq += corpus.query[d] * corpus.query[d];
            }
            // Cosine distance is 0 for the same direction, 1 for a right angle and 2 for the
            // opposite one, so ascending order puts the nearest first.
            scored[i] = {1.0f - dot / std::sqrt(nv * nq), static_cast<int>(i)};
        }
        // Needs at least 80 vectors, which the smallest size exceeds by far. Equal distances are
        // ordered by index, the second half of the pair.
        std::partial_sort(scored.begin(), scored.begin() + 80, scored.end());
        benchmark::DoNotOptimize(scored.data());
    }
}

// The chunk-kind query as a plain SQL scan with vec_distance_cosine over embedding_blob (one row per item,
// nearest first), on a connection of its own.
void BM_SqlCosineScan(benchmark::State& state) {
    auto& corpus = vectorCorpus(static_cast<int>(state.range(0)));
    sqlite::Connection connection(corpus.store->databaseURL(), sqlite::Connection::OpenMode::readOnly);
    // The connection is opened apart from the store's own, so it is prepared here before the query
    // calls vec_distance_cosine, which SQLite itself does not have.
    VaultStore::prepareVaultConnection(connection);
    const auto blob = embeddingBlob(corpus.query);
    for (auto _ : state) {
        // LIMIT -1 sets no limit in SQLite, but it keeps the inner query from being merged into
        // the outer one, so the distance is computed once per row and then used by both the NULL
        // test and MIN. An item's score is that of its nearest chunk.
        auto ids = connection.fetchColumn<std::string>(
            "WITH scored AS (SELECT e.item_id AS item_id, e.target_id AS target_id,"
            " vec_distance_cosine(e.embedding_blob, ?1) AS score FROM embedding_records e JOIN items i"
            " ON i.id = e.item_id AND i.content_version = e.content_version WHERE e.generation_id = ?2"
            " AND e.target_kind = 'chunk' AND i.trashed_at IS NULL LIMIT -1)"
            " SELECT item_id FROM scored WHERE score IS NOT NULL GROUP BY item_id ORDER BY MIN(score), item_id LIMIT 80",
            blob, corpus.generation);
        benchmark::DoNotOptimize(ids);
    }
}

BENCHMARK(BM_SqlCosineScan)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreVectorSearch)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vec0KnnQuery)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InMemoryScan)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

const char* words[] = {"alpha", "budget", "river", "meeting", "invoice", "garden", "quarterly", "design", "travel",
                       "report", "network", "summer", "contract", "museum", "recipe", "letter"};

Corpus& keywordCorpus() {
    static std::unique_ptr<Corpus> corpus;
    if (corpus) return *corpus;
    corpus = std::make_unique<Corpus>();
    corpus->environment.useXdgSandbox(corpus->dir.path());
    corpus->store = std::make_unique<VaultStore>(corpus->dir.path() / "vault");
    std::mt19937 random(7);
    addItems(*corpus->store, 100'000, [&](sqlite::Connection& c, const std::string& id, int n) {
        std::string text;
        // With 60 draws from 16 words, a given word is missing from a document with probability
        // (15/16)^60, about 2%. So budget alone occurs in some 98% of the texts, and budget or
        // river in nearly all of them.
        for (int w = 0; w < 60; ++w) {
            text += words[random() % 16];
            text += ' ';
        }
        // The CJK run goes into 1,031 documents (0, 97, 194 and so on) and rarekeyword into 100,
        // so the first has more matches than the limit of 500 and the second fewer.
        if (n % 97 == 0) text += "今天学习了数据库索引 ";
        if (n % 1000 == 0) text += "rarekeyword ";
        c.execute("INSERT INTO parsed_documents (id, item_id, content_version, parser_kind, parser_version, plain_text,"
                  " character_count, quality_score, source_hash, created_at) VALUES (?1, ?2, 1, 'markdown', '1', ?3,"
                  " length(?3), 1, 'h', 1)",
                  "doc-" + id, id, text);
        c.execute("INSERT INTO item_fts (item_id, name, meaning, plain_text, summary, visual_description)"
                  " VALUES (?, ?, '', ?, '', '')",
                  id, id + ".md", text);
    });
    return *corpus;
}

void BM_KeywordFullTextPass(benchmark::State& state) {
    auto& corpus = keywordCorpus();
    // The quotes make each word a literal term, while the OR outside them stays an operator. The
    // rare term leaves 100 rows to rank; the common pair matches almost every document.
    const char* expression = state.range(0) == 0 ? "\"rarekeyword\"" : "\"budget\" OR \"river\"";
    for (auto _ : state) {
        auto ids = corpus.store->database().read([&](sqlite::Connection& c) {
            return c.fetchColumn<std::string>(
                "SELECT i.id FROM item_fts f JOIN items i ON i.id = f.item_id WHERE item_fts MATCH ?"
                " AND i.trashed_at IS NULL ORDER BY bm25(item_fts, 6.0, 3.0, 2.0, 2.5, 3.0) LIMIT 500",
                std::string(expression));
        });
        benchmark::DoNotOptimize(ids);
    }
}

void BM_KeywordSubstringPass(benchmark::State& state) {
    auto& corpus = keywordCorpus();
    // A pattern that starts with % cannot be looked up in an ordinary index, so the texts
    // themselves are compared. The LEFT JOIN keeps items without parsed text, which can still
    // match by name, meaning, property or tag.
    const std::string pattern = state.range(0) == 0 ? "%数据库%" : "%budget%";
    for (auto _ : state) {
        auto ids = corpus.store->database().read([&](sqlite::Connection& c) {
            return c.fetchColumn<std::string>(
                "SELECT i.id FROM items i LEFT JOIN parsed_documents pd ON pd.item_id = i.id"
                " AND pd.content_version = i.content_version WHERE i.trashed_at IS NULL AND"
                " (i.name LIKE ?1 ESCAPE '\\' COLLATE NOCASE OR i.meaning LIKE ?1 ESCAPE '\\' COLLATE NOCASE"
                " OR pd.plain_text LIKE ?1 ESCAPE '\\' COLLATE NOCASE"
                " OR EXISTS (SELECT 1 FROM item_localized_properties sp WHERE sp.item_id = i.id"
                " AND sp.content_version = i.content_version AND sp.value_text LIKE ?1 ESCAPE '\\' COLLATE NOCASE)"
                " OR EXISTS (SELECT 1 FROM item_tags stt JOIN tags st ON st.id = stt.tag_id WHERE stt.item_id = i.id"
                " AND st.name LIKE ?1 ESCAPE '\\' COLLATE NOCASE))"
                " ORDER BY i.file_modified_at DESC, i.imported_at DESC LIMIT 500",
                pattern);
        });
        benchmark::DoNotOptimize(ids);
    }
}

void BM_KeywordSearchWhole(benchmark::State& state) {
    auto& corpus = keywordCorpus();
    // Argument 0 searches for the CJK run and argument 1 for the word that 100 documents hold.
    const std::vector<std::string> terms =
        state.range(0) == 0 ? std::vector<std::string>{"数据库"} : std::vector<std::string>{"rarekeyword"};
    for (auto _ : state) {
        auto results = corpus.store->fullTextSearch(terms, 500, std::nullopt);
        benchmark::DoNotOptimize(results);
    }
}

// Argument 0: a rare term (few FTS hits) / a CJK run (substring pass); 1: common terms.
BENCHMARK(BM_KeywordFullTextPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeywordSubstringPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeywordSearchWhole)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
