// Batch state, batched projections, the batched Talker step and Code Predictor against the
// single-request path on a tiny random model, and the batched-path self-test.
#include "tests/tts-batch/BatchFixture.hpp"
#include "tests/tts-batch/BatchRows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <regex>
#include <vector>

#include "tts-service/batch/qwen_batch.h"
#include "tts-service/batch/qwen_batch_internal.h"
#include "tts-service/kernels/qwen_batch_int8.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/model/qwen_tts_code_predictor.h"
#include "tts-service/model/qwen_tts_talker.h"

using namespace tts_batch_test;

TEST(BatchState, AllocRefusesOutOfRangeShapes) {
    qwen_tts_ctx* ctx = engine();
    ASSERT_NE(ctx, nullptr);
    struct Case {
        int slots, maxPos;
        bool ok;
    } cases[] = {{0, 8, false}, {65, 8, false}, {4, 0, false}, {4, -3, false}, {64, 1, true}, {1, 8, true}};
    for (const Case& c : cases) {
        qwen_batch* b = qwen_batch_alloc(ctx, c.slots, c.maxPos);
        EXPECT_EQ(b != nullptr, c.ok) << c.slots << " " << c.maxPos;
        if (b) {
            EXPECT_EQ(b->slots, (uint32_t)c.slots);
            EXPECT_EQ(b->n_active, c.slots);
            EXPECT_EQ(b->cp_max_pos, 64);
            EXPECT_EQ(b->hidden, ctx->hidden_size);
            EXPECT_EQ(b->kv_dim, ctx->num_key_value_heads * ctx->head_dim);
            EXPECT_EQ((uintptr_t)b->k_cache % 64, 0u);
            EXPECT_EQ((uintptr_t)b->mm_in % 64, 0u);
            for (int i = 0; i < c.slots; ++i) EXPECT_EQ(b->active[i], i);
        }
        qwen_batch_free(b);
    }
    qwen_batch_free(nullptr);
    // A context without Talker weights holds no model.
    qwen_tts_ctx empty;
    memset(&empty, 0, sizeof empty);
    EXPECT_EQ(qwen_batch_alloc(&empty, 2, 8), nullptr);
}

// The caches of a short and of a deep batch (small heap blocks, then blocks large enough to be
// mapped) come zero-filled and 64-byte aligned from their first to their last byte, take writes
// over their whole length, and are released with the record.
TEST(BatchState, BlocksAreZeroFilledAndAlignedAtEverySize) {
    qwen_tts_ctx* ctx = engine();
    ASSERT_NE(ctx, nullptr);
    for (int maxPos : {8, 4096}) {
        SCOPED_TRACE(maxPos);
        BatchPtr b(qwen_batch_alloc(ctx, 8, maxPos));
        ASSERT_NE(b.get(), nullptr);
        const size_t kv = (size_t)8 * b->layers * (size_t)maxPos * b->kv_dim;
        if (maxPos > 8) {
            ASSERT_GE(kv * sizeof(uint16_t), (size_t)1 << 20);
        }
        for (uint16_t* cache : {b->k_cache, b->v_cache, b->cp_k_cache}) {
            const size_t n = cache == b->cp_k_cache ? (size_t)8 * b->cp_layers * 64 * b->cp_kv_dim : kv;
            EXPECT_EQ((uintptr_t)cache % 64, 0u);
            EXPECT_EQ(std::count(cache, cache + n, (uint16_t)0), (std::ptrdiff_t)n);
            std::fill(cache, cache + n, (uint16_t)0x3f80);
            EXPECT_EQ(cache[n - 1], 0x3f80);
        }
        for (float* row : {b->x, b->mm_out, b->cp_x}) {
            EXPECT_EQ((uintptr_t)row % 64, 0u);
            EXPECT_EQ(row[0], 0.0f);
        }
    }
}

TEST(BatchState, PackActiveListsFlaggedSlotsInOrder) {
    BatchPtr b(qwen_batch_alloc(engine(), 4, 8));
    ASSERT_NE(b.get(), nullptr);
    struct Case {
        std::vector<uint8_t> flags;
        std::vector<int> expect;
    } cases[] = {{{0, 0, 0, 0}, {0}}, {{0, 1, 0, 1}, {1, 3}}, {{1, 1, 1, 1}, {0, 1, 2, 3}}, {{0, 0, 5, 0}, {2}}};
    for (const Case& c : cases) {
        qwen_batch_pack_active(b.get(), c.flags.data());
        ASSERT_EQ(b->n_active, (int)c.expect.size());
        for (size_t i = 0; i < c.expect.size(); ++i) EXPECT_EQ(b->active[i], c.expect[i]);
    }
    qwen_batch_pack_active(b.get(), nullptr);
    EXPECT_EQ(b->n_active, 4);
    const uint8_t some[4] = {0, 1, 0, 1};
    for (const char* value : {"1", "0", ""}) {
        ScopedEnv env("QWEN_BATCH_NO_BEFF", value);
        qwen_batch_pack_active(b.get(), some);
        EXPECT_EQ(b->n_active, value[0] == '1' ? 4 : 2) << "'" << value << "'";
    }
}

TEST(BatchProjection, ActiveRowsOnlyAndEveryPathAgrees) {
    qwen_tts_ctx* ctx = engine();
    BatchPtr b(qwen_batch_alloc(ctx, 6, 8));
    ASSERT_NE(b.get(), nullptr);
    const int H = ctx->hidden_size, rows = b->q_dim;
    const uint16_t* w = ctx->layers[0].q_proj;
    std::vector<float> x = randomRows(6, H, 7);
    // int8 and Q4_0 copies of the same matrix, to check the format order.
    std::vector<int8_t> w8((size_t)rows * H);
    std::vector<float> s8((size_t)rows);
    qwen_quantize_bf16_to_int8(w, rows, H, w8.data(), s8.data());
    std::vector<q4_0_block> w4((size_t)rows * H / 32);
    qwen_quantize_bf16_to_q4_0(w, rows, H, w4.data());
    std::vector<float> ref((size_t)rows), ref8((size_t)rows), ref4((size_t)rows);
    const int32_t active[2] = {2, 5};
    for (int force = 0; force < 2; ++force) {
        struct Case {
            const char* name;
            const int8_t* i8;
            const float* s;
            const q4_0_block* q4;
        } cases[] = {{"bf16", nullptr, nullptr, nullptr}, {"int8", w8.data(), s8.data(), nullptr},
                     {"q4", w8.data(), s8.data(), w4.data()}};
        for (const Case& c : cases) {
            std::vector<float> out((size_t)6 * rows, 12345.0f);
            qwen_batch_proj_q(out.data(), w, c.i8, c.s, c.q4, x.data(), rows, H, H, 2, active, force, b->mm_in,
                              b->mm_out);
            for (int s = 0; s < 6; ++s) {
                bool touched = s == 2 || s == 5;
                if (!touched) {
                    for (int r = 0; r < rows; ++r) ASSERT_EQ(out[(size_t)s * rows + r], 12345.0f) << c.name << s;
                    continue;
                }
                const float* xs = x.data() + (size_t)s * H;
                if (c.q4) qwen_matvec_q4_0(ref.data(), c.q4, xs, rows, H);
                else if (c.i8) qwen_matvec_int8(ref.data(), c.i8, c.s, xs, rows, H);
                else qwen_matvec_bf16(ref.data(), w, xs, rows, H);
                for (int r = 0; r < rows; ++r) {
                    float got = out[(size_t)s * rows + r];
                    // The block product may differ from the per-slot product in the last bits.
                    if (force) ASSERT_EQ(got, ref[(size_t)r]) << c.name << " slot " << s << " row " << r;
                    else ASSERT_NEAR(got, ref[(size_t)r], 1e-3f + 1e-3f * std::fabs(ref[(size_t)r])) << c.name;
                }
            }
        }
    }
    // One row always takes the matrix-vector path: bit-equal even with force_matvec clear.
    std::vector<float> one((size_t)6 * rows);
    const int32_t three[1] = {3};
    qwen_batch_proj(one.data(), w, x.data(), rows, H, H, 1, three, 0, b->mm_in, b->mm_out);
    qwen_matvec_bf16(ref.data(), w, x.data() + (size_t)3 * H, rows, H);
    for (int r = 0; r < rows; ++r) ASSERT_EQ(one[(size_t)3 * rows + r], ref[(size_t)r]);
    // QWEN_BATCH_NOMATMUL set to an empty value forces the matrix-vector path as well.
    ScopedEnv env("QWEN_BATCH_NOMATMUL", "");
    std::vector<float> all((size_t)6 * rows);
    qwen_batch_proj(all.data(), w, x.data(), rows, H, H, 6, nullptr, 0, b->mm_in, b->mm_out);
    for (int s = 0; s < 6; ++s) {
        qwen_matvec_bf16(ref.data(), w, x.data() + (size_t)s * H, rows, H);
        for (int r = 0; r < rows; ++r) ASSERT_EQ(all[(size_t)s * rows + r], ref[(size_t)r]);
    }
}

namespace {

// Runs in a child with the shape census on (read once per process): the rows the projections leave. A
// native kernel is offered only to the identity list, which records operation 43 for each int8 projection;
// any other list takes the block product, whose row is matmat_int8's; the query/key/value projections of
// an identity list first leave the fused int8 kernel's row, which declines.
[[noreturn]] void projectionCensusChild() {
    qwen_tts_ctx* ctx = engine();
    BatchPtr b(qwen_batch_alloc(ctx, 6, 8));
    int code = b.get() != nullptr ? 0 : 1;
    const int H = ctx->hidden_size, qRows = code == 0 ? b->q_dim : 0, kvRows = code == 0 ? b->kv_dim : 0;
    std::vector<float> x = randomRows(6, H, 11);
    auto quantised = [&](const uint16_t* w, int rows, std::vector<int8_t>& w8, std::vector<float>& s8) {
        w8.resize((size_t)rows * H);
        s8.resize((size_t)rows);
        qwen_quantize_bf16_to_int8(w, rows, H, w8.data(), s8.data());
    };
    std::vector<int8_t> q8, k8, v8;
    std::vector<float> qs, ks, vs;
    if (code == 0) {
        quantised(ctx->layers[0].q_proj, qRows, q8, qs);
        quantised(ctx->layers[0].k_proj, kvRows, k8, ks);
        quantised(ctx->layers[0].v_proj, kvRows, v8, vs);
    }
    std::vector<float> q((size_t)6 * qRows), k((size_t)6 * kvRows), v((size_t)6 * kvRows);
    const int32_t two[2] = {2, 5}, five[5] = {0, 1, 2, 3, 5};
    if (code == 0) {
        qwen_batch_proj_q(q.data(), nullptr, q8.data(), qs.data(), nullptr, x.data(), qRows, H, H, 2, two, 0, b->mm_in,
                          b->mm_out);
        qwen_batch_proj_q(q.data(), nullptr, q8.data(), qs.data(), nullptr, x.data(), qRows, H, H, 3, nullptr, 0,
                          b->mm_in, b->mm_out);
        for (const int32_t* list : {(const int32_t*)nullptr, five}) {
            const int n = list ? 5 : 4;
            qwen_batch_proj_qkv(q.data(), k.data(), v.data(), nullptr, q8.data(), qs.data(), nullptr, nullptr, k8.data(),
                                ks.data(), nullptr, nullptr, v8.data(), vs.data(), nullptr, x.data(), qRows, kvRows, H,
                                H, n, list, 0, b->mm_in, b->mm_out);
        }
    }
    auto calls = [](int path, int rows, int cols, int batch) -> int64_t {
        for (int i = 0; i < qwen_census_rows(); ++i) {
            qwen_census_row_info r;
            if (qwen_census_row_get(i, &r) == 1 && r.path == path && r.n == rows && r.k == cols && r.b == batch)
                return r.calls;
        }
        return 0;
    };
    const struct {
        const char* what;
        int path, rows, batch;
        int64_t calls;
    } rows[] = {{"(2, 5): block product", QWEN_PATH_MATMAT_INT8, qRows, 2, 1},
                {"(2, 5): no native offer", QWEN_PATH_MATMAT_INT8_NATIVE, qRows, 2, 0},
                {"identity: native offer", QWEN_PATH_MATMAT_INT8_NATIVE, qRows, 3, 1},
                {"identity q/k/v: fused kernel", QWEN_PATH_MATMAT_INT8_QKV, qRows + 2 * kvRows, 4, 1},
                {"identity q/k/v: native offer of q", QWEN_PATH_MATMAT_INT8_NATIVE, qRows, 4, 1},
                {"identity q/k/v: native offers of k and v", QWEN_PATH_MATMAT_INT8_NATIVE, kvRows, 4, 2},
                {"other list q/k/v: no fused kernel", QWEN_PATH_MATMAT_INT8_QKV, qRows + 2 * kvRows, 5, 0},
                {"other list q/k/v: q block product", QWEN_PATH_MATMAT_INT8, qRows, 5, 1},
                {"other list q/k/v: k and v block products", QWEN_PATH_MATMAT_INT8, kvRows, 5, 2},
                {"other list q/k/v: no native offer", QWEN_PATH_MATMAT_INT8_NATIVE, qRows, 5, 0}};
    int index = 0;
    for (const auto& row : rows) {
        ++index;
        if (code != 0) break;
        const int64_t got = calls(row.path, row.rows, H, row.batch);
        if (got != row.calls) {
            fprintf(stderr, "%s: %lld calls, not %lld\n", row.what, (long long)got, (long long)row.calls);
            code = 10 + index;
        }
    }
    fflush(stderr);
    _exit(code);
}

}  // namespace

TEST(BatchProjectionDeathTest, CensusRowsFollowThePathTaken) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnv census("QWEN_SHAPE_CENSUS", "1");
    ScopedEnv censusJson("QWEN_CENSUS_JSON", nullptr);
    EXPECT_EXIT(projectionCensusChild(), testing::ExitedWithCode(0), "");
}

// The int8 projections of two or more slots are one block product over the gathered rows: each listed
// slot's outputs are the bits of qwen_matmat_int8 over the listed slots' columns, for the identity list,
// another list, and the query/key/value projections of another list; rows of slots not listed stay.
TEST(BatchProjection, Int8ProjectionsAreTheBlockProductOverTheGatheredRows) {
    qwen_tts_ctx* ctx = engine();
    BatchPtr b(qwen_batch_alloc(ctx, 6, 8));
    ASSERT_NE(b.get(), nullptr);
    const int H = ctx->hidden_size, rows = b->q_dim, kvRows = b->kv_dim, saved = qwen_get_threads();
    std::vector<float> x = randomRows(6, H, 29, 2.0f);
    auto quantised = [&](const uint16_t* w, int n, std::vector<int8_t>& w8, std::vector<float>& s8) {
        w8.resize((size_t)n * H);
        s8.resize((size_t)n);
        qwen_quantize_bf16_to_int8(w, n, H, w8.data(), s8.data());
    };
    std::vector<int8_t> q8, k8, v8;
    std::vector<float> qs, ks, vs;
    quantised(ctx->layers[0].q_proj, rows, q8, qs);
    quantised(ctx->layers[0].k_proj, kvRows, k8, ks);
    quantised(ctx->layers[0].v_proj, kvRows, v8, vs);
    // The reference: the listed slots' rows as columns, one qwen_matmat_int8, one output row per slot.
    auto blockProduct = [&](const std::vector<int8_t>& w, const std::vector<float>& sc, int n, const std::vector<int32_t>& list) {
        const int m = (int)list.size();
        std::vector<float> in((size_t)H * m), out((size_t)n * m), y((size_t)6 * n, -7.0f);
        for (int j = 0; j < m; ++j)
            for (int k = 0; k < H; ++k) in[(size_t)k * m + j] = x[(size_t)list[(size_t)j] * H + k];
        qwen_matmat_int8(out.data(), w.data(), sc.data(), in.data(), n, H, m);
        for (int j = 0; j < m; ++j)
            for (int r = 0; r < n; ++r) y[(size_t)list[(size_t)j] * n + r] = out[(size_t)r * m + j];
        return y;
    };
    const struct {
        const char* what;
        std::vector<int32_t> list;
        bool identity, qkv;
    } cases[] = {{"slots 0 to 3", {0, 1, 2, 3}, true, false},
                 {"slots 2 and 5", {2, 5}, false, false},
                 {"q/k/v of slots 0, 1, 3, 4", {0, 1, 3, 4}, false, true}};
    for (int threads : {1, 4})
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << threads << " threads");
            qwen_set_threads(threads);
            const int n = (int)c.list.size();
            const int32_t* list = c.identity ? nullptr : c.list.data();
            std::vector<float> q((size_t)6 * rows, -7.0f), k((size_t)6 * kvRows, -7.0f), v(k);
            if (c.qkv)
                qwen_batch_proj_qkv(q.data(), k.data(), v.data(), nullptr, q8.data(), qs.data(), nullptr, nullptr,
                                    k8.data(), ks.data(), nullptr, nullptr, v8.data(), vs.data(), nullptr, x.data(), rows,
                                    kvRows, H, H, n, list, 0, b->mm_in, b->mm_out);
            else
                qwen_batch_proj_q(q.data(), nullptr, q8.data(), qs.data(), nullptr, x.data(), rows, H, H, n, list, 0,
                                  b->mm_in, b->mm_out);
            EXPECT_EQ(q, blockProduct(q8, qs, rows, c.list));
            if (c.qkv) {
                EXPECT_EQ(k, blockProduct(k8, ks, kvRows, c.list));
                EXPECT_EQ(v, blockProduct(v8, vs, kvRows, c.list));
            }
        }
    qwen_set_threads(saved);
}

// The integer batched products over the slots' own rows, with the activations quantised inside
// the product's tasks: every listed slot's outputs are the bits of its own int8 matrix-vector
// product, on one thread and on four (where the rows are split into many tasks); the rows of the
// slots not listed stay as they were, and a stride shorter than its row is refused.
TEST(BatchProjection, IntegerProductsOverSlotRowsEqualEachSlotsOwnProduct) {
    struct Shape {
        int qRows, kvRows, cols;
        std::vector<int32_t> slots;
    };
    const Shape shapes[] = {{300, 66, 200, {1, 4}},
                            {258, 130, 130, {0, 1, 2, 3, 5, 6, 7, 9, 10}},
                            {512, 256, 96, {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
                            {1024, 64, 64, {3, 7, 11, 12, 13}}};
    const int S = 17, saved = qwen_get_threads();
    auto weights = [](int rows, int cols, uint32_t seed, std::vector<int8_t>& w, std::vector<float>& sc) {
        std::mt19937 rng(seed);
        w.resize((size_t)rows * cols);
        sc.resize((size_t)rows);
        for (int8_t& v : w) v = (int8_t)((int)(rng() % 255) - 127);
        for (float& v : sc) v = 1e-3f * (float)(1 + rng() % 100);
    };
    for (const Shape& sh : shapes)
        for (int threads : {1, 4}) {
            qwen_set_threads(threads);
            SCOPED_TRACE(testing::Message() << "rows " << sh.qRows << " slots " << sh.slots.size() << " threads "
                                            << threads);
            const int n = (int)sh.slots.size(), stride = sh.cols + 3;
            std::vector<float> x = randomRows(S, stride, 11 + sh.cols, 2.0f);
            std::vector<int8_t> wq, wk, wv;
            std::vector<float> sq, sk, sv;
            weights(sh.qRows, sh.cols, 1, wq, sq);
            weights(sh.kvRows, sh.cols, 2, wk, sk);
            weights(sh.kvRows, sh.cols, 3, wv, sv);
            std::vector<float> q((size_t)S * sh.qRows, -9.0f), k((size_t)S * sh.kvRows, -9.0f), v(k);
            ASSERT_EQ(qwen_matmat_int8_dot_qkv_rows(q.data(), k.data(), v.data(), wq.data(), wk.data(), wv.data(),
                                                    sq.data(), sk.data(), sv.data(), x.data(), stride, sh.slots.data(),
                                                    sh.cols, sh.qRows, sh.kvRows, n),
                      1);
            std::vector<float> y((size_t)S * sh.qRows, -9.0f);
            ASSERT_EQ(qwen_matmat_int8_dot_rows(y.data(), sh.qRows, wq.data(), sq.data(), x.data(), stride,
                                                sh.slots.data(), sh.qRows, sh.cols, n),
                      1);
            std::vector<float> ref((size_t)sh.qRows);
            for (int s = 0; s < S; ++s) {
                bool listed = std::find(sh.slots.begin(), sh.slots.end(), s) != sh.slots.end();
                struct Out {
                    const std::vector<float>& got;
                    const std::vector<int8_t>& w;
                    const std::vector<float>& sc;
                    int rows;
                } outs[] = {{q, wq, sq, sh.qRows}, {k, wk, sk, sh.kvRows}, {v, wv, sv, sh.kvRows}, {y, wq, sq, sh.qRows}};
                for (const Out& o : outs) {
                    const float* got = o.got.data() + (size_t)s * o.rows;
                    if (!listed) {
                        for (int r = 0; r < o.rows; ++r) ASSERT_EQ(got[r], -9.0f) << "slot " << s;
                        continue;
                    }
                    qwen_matvec_int8(ref.data(), o.w.data(), o.sc.data(), x.data() + (size_t)s * stride, o.rows,
                                     sh.cols);
                    for (int r = 0; r < o.rows; ++r) ASSERT_EQ(got[r], ref[(size_t)r]) << "slot " << s << " row " << r;
                }
            }
            EXPECT_EQ(qwen_matmat_int8_dot_rows(y.data(), sh.qRows - 1, wq.data(), sq.data(), x.data(), stride,
                                                sh.slots.data(), sh.qRows, sh.cols, n),
                      0);
            EXPECT_EQ(qwen_matmat_int8_dot_rows(y.data(), sh.qRows, wq.data(), sq.data(), x.data(), sh.cols - 1,
                                                sh.slots.data(), sh.qRows, sh.cols, n),
                      0);
        }
    qwen_set_threads(saved);
}

// Single-request reference: the engine's step over `steps` inputs from an empty cache.
std::vector<float> singleSteps(qwen_tts_ctx* ctx, const std::vector<float>& inputs, int steps) {
    const int H = ctx->hidden_size;
    std::vector<float> out((size_t)steps * H);
    ctx->kv_len = 0;
    for (int t = 0; t < steps; ++t)
        EXPECT_EQ(qwen_talker_step(ctx, inputs.data() + (size_t)t * H, out.data() + (size_t)t * H), 0);
    ctx->kv_len = 0;
    return out;
}

TEST(BatchTalker, RaggedSlotsMatchTheSingleStepBitForBit) {
    qwen_tts_ctx* ctx = engine();
    const int H = ctx->hidden_size, B = 3;
    // Three streams of different lengths start at different times: slot s joins at step s.
    std::vector<std::vector<float>> in, ref;
    for (int s = 0; s < B; ++s) {
        in.push_back(randomRows(6, H, 100 + s));
        ref.push_back(singleSteps(ctx, in.back(), 6));
    }
    for (const char* noSolo : {"0", "1"}) {
        ScopedEnv env("QWEN_BATCH_NO_SOLO", noSolo);
        BatchPtr b(qwen_batch_alloc(ctx, B, 16));
        ASSERT_NE(b.get(), nullptr);
        b->force_matvec = 1;
        std::vector<int32_t> pos(B, 0);
        std::vector<float> inputs((size_t)B * H), outputs((size_t)B * H);
        for (int step = 0; step < 6 + B - 1; ++step) {
            std::vector<uint8_t> flags(B, 0);
            for (int s = 0; s < B; ++s) {
                int t = step - s;
                if (t < 0 || t >= 6) continue;
                flags[s] = 1;
                memcpy(inputs.data() + (size_t)s * H, in[s].data() + (size_t)t * H, sizeof(float) * H);
            }
            ASSERT_EQ(qwen_batch_talker_step_ragged(ctx, b.get(), inputs.data(), pos.data(), flags.data(), outputs.data()), 0);
            for (int s = 0; s < B; ++s) {
                if (!flags[s]) continue;
                int t = step - s;
                for (int i = 0; i < H; ++i)
                    ASSERT_EQ(outputs[(size_t)s * H + i], ref[s][(size_t)t * H + i])
                        << "no_solo=" << noSolo << " slot " << s << " step " << t << " value " << i;
                pos[s]++;
            }
        }
    }
}

// A layer's attention of several slots at their own positions, spread over the threads, gives
// each slot the bits of its own step; a slot not listed keeps its rows and cache.
TEST(BatchAttention, SlotsOverThreadsEqualEachSlotsOwnStep) {
    struct Shape {
        int heads, kvHeads, hd;
        std::vector<int> positions;  // of slots 0, 2 and 3; slot 1 is left out
    };
    const Shape shapes[] = {{8, 4, 64, {40, 0, 300, 1}}, {4, 4, 32, {600, 0, 20, 0}}};
    const int saved = qwen_get_threads();
    for (const Shape& sh : shapes)
        for (int threads : {1, 4}) {
            qwen_set_threads(threads);
            const int S = 4, L = 2, layer = 1, cap = 640, qd = sh.heads * sh.hd, kvd = sh.kvHeads * sh.hd;
            std::vector<float> q = randomRows(S, qd, 1), k = randomRows(S, kvd, 2), v = randomRows(S, kvd, 3);
            std::vector<float> qNorm = randomRows(1, sh.hd, 4, 1.0f), kNorm = randomRows(1, sh.hd, 5, 1.0f);
            std::vector<float> cosT = randomRows(cap, sh.hd / 2, 6, 1.0f), sinT = randomRows(cap, sh.hd / 2, 7, 1.0f);
            std::vector<float> past = randomRows(S * L * cap, kvd, 8);
            std::vector<uint16_t> kc((size_t)S * L * cap * kvd), vc(kc.size());
            f32_to_bf16_vec(kc.data(), past.data(), (int)kc.size());
            for (size_t i = 0; i < vc.size(); ++i) vc[i] = kc[vc.size() - 1 - i];
            std::vector<float> out((size_t)S * qd, 7.0f);
            // Each listed slot alone, the way the single step does it.
            std::vector<float> qRef = q, kRef = k, outRef = out;
            std::vector<uint16_t> kcRef = kc, vcRef = vc;
            const int32_t list[] = {0, 2, 3};
            const size_t slotStride = (size_t)L * cap * kvd, layerOffset = (size_t)layer * cap * kvd;
            const float scale = 1.0f / std::sqrt((float)sh.hd);
            for (int s : list) {
                int p = sh.positions[(size_t)s];
                float* qs = qRef.data() + (size_t)s * qd;
                float* ks = kRef.data() + (size_t)s * kvd;
                qwen_rms_norm_per_head(qs, qNorm.data(), 1, sh.heads, sh.hd, 1e-6f);
                qwen_rms_norm_per_head(ks, kNorm.data(), 1, sh.kvHeads, sh.hd, 1e-6f);
                apply_rope_neox(qs, sh.heads, sh.hd, cosT.data(), sinT.data(), p);
                apply_rope_neox(ks, sh.kvHeads, sh.hd, cosT.data(), sinT.data(), p);
                uint16_t* kcs = kcRef.data() + s * slotStride + layerOffset;
                uint16_t* vcs = vcRef.data() + s * slotStride + layerOffset;
                f32_to_bf16_vec(kcs + (size_t)p * kvd, ks, kvd);
                f32_to_bf16_vec(vcs + (size_t)p * kvd, v.data() + (size_t)s * kvd, kvd);
                qwen_causal_attention_bf16kv(outRef.data() + (size_t)s * qd, qs, kcs, vcs, 1, p + 1, sh.heads,
                                             sh.kvHeads, scale, sh.hd, p);
            }
            qwen_batch_detail::SlotAttention a{q.data(), k.data(), v.data(), out.data(), qNorm.data(), kNorm.data(),
                                               cosT.data(), sinT.data(), kc.data(), vc.data(), slotStride,
                                               layerOffset, sh.positions.data(), 0, list, 3, sh.heads, sh.kvHeads,
                                               sh.hd, 1e-6f, scale};
            qwen_batch_detail::attendSlots(a);
            SCOPED_TRACE(testing::Message() << "heads " << sh.heads << " threads " << threads);
            EXPECT_EQ(out, outRef);
            EXPECT_EQ(q, qRef);
            EXPECT_EQ(k, kRef);
            EXPECT_EQ(kc, kcRef);
            EXPECT_EQ(vc, vcRef);
        }
    qwen_set_threads(saved);
}

TEST(BatchTalker, UniformStepsAdvanceTheSharedPositionAndRefusePastTheCache) {
    qwen_tts_ctx* ctx = engine();
    const int H = ctx->hidden_size;
    BatchPtr b(qwen_batch_alloc(ctx, 2, 3));
    ASSERT_NE(b.get(), nullptr);
    std::vector<float> in = randomRows(2, H, 5), out((size_t)2 * H);
    std::string err = captureStderr([&] {
        EXPECT_EQ(qwen_batch_talker_step(ctx, b.get(), in.data(), out.data()), 0);
        EXPECT_EQ(qwen_batch_talker_step(ctx, b.get(), in.data(), out.data()), 0);
    });
    EXPECT_EQ(b->pos, 2);
    // Matrix-matrix mode (the default) stays close to the single step.
    std::vector<float> two(in.begin(), in.begin() + H);
    two.insert(two.end(), in.begin(), in.begin() + H);
    std::vector<float> ref = singleSteps(ctx, two, 2);
    for (int i = 0; i < H; ++i) EXPECT_NEAR(out[(size_t)i], ref[(size_t)H + i], 1e-3f);
    EXPECT_EQ(qwen_batch_talker_step(ctx, b.get(), in.data(), out.data()), 0);
    // Position 3 is past a cache of 3 positions: refused, nothing changes.
    std::vector<uint16_t> cache(b->k_cache, b->k_cache + (size_t)2 * b->layers * 3 * b->kv_dim);
    EXPECT_EQ(qwen_batch_talker_step(ctx, b.get(), in.data(), out.data()), -1);
    EXPECT_EQ(b->pos, 3);
    EXPECT_TRUE(std::equal(cache.begin(), cache.end(), b->k_cache));
    // An inactive slot at the limit still refuses the batched body; the solo shortcut looks only at
    // its own slot.
    const int32_t pos[2] = {0, 3};
    const uint8_t flags[2] = {1, 0};
    EXPECT_EQ(qwen_batch_talker_step_ragged(ctx, b.get(), in.data(), pos, flags, out.data()), 0);
    {
        ScopedEnv env("QWEN_BATCH_NO_SOLO", "1");
        EXPECT_EQ(qwen_batch_talker_step_ragged(ctx, b.get(), in.data(), pos, flags, out.data()), -1);
    }
    // The batched body needs bf16 weights.
    const uint16_t* saved = ctx->layers[0].q_proj;
    ctx->layers[0].q_proj = nullptr;
    b->pos = 0;
    EXPECT_EQ(qwen_batch_talker_step(ctx, b.get(), in.data(), out.data()), -2);
    ctx->layers[0].q_proj = saved;
}

// The solo shortcut accounts the single step's multiply-adds and the bytes of the weights that step
// reads: two bytes a weight in bf16, one a weight plus a four-byte scale a row in int8.
TEST(BatchTalker, SoloStepStatisticsCountTheWeightsTheSingleStepReads) {
    struct Case {
        const char* name;
        qwen_tts_ctx* ctx;
        bool int8;
    } cases[] = {{"bf16", engine(), false}, {"int8", engineInt8(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qwen_tts_ctx* ctx = c.ctx;
        ASSERT_EQ(ctx->layers[0].q_i8 != nullptr, c.int8);
        const int H = ctx->hidden_size, L = ctx->num_hidden_layers, I = ctx->intermediate_size;
        const int qd = ctx->num_attention_heads * ctx->head_dim, kvd = ctx->num_key_value_heads * ctx->head_dim;
        const int64_t weights = (int64_t)H * L * (2 * qd + 2 * kvd + 3 * I);
        const int64_t rows = (int64_t)L * (qd + 2 * kvd + H + 2 * I + H);
        BatchPtr b(qwen_batch_alloc(ctx, 2, 4));
        ASSERT_NE(b.get(), nullptr);
        std::vector<float> in = randomRows(2, H, 9), out((size_t)2 * H);
        const int32_t pos[2] = {0, 0};
        const uint8_t flags[2] = {0, 1};
        qwen_matmat_stats_set(1);
        qwen_matmat_stats_reset();
        qwen_matmat_stats_reset_components();
        EXPECT_EQ(qwen_batch_talker_step_ragged(ctx, b.get(), in.data(), pos, flags, out.data()), 0);
        const int64_t bytes = qwen_matmat_stats_bytes();
        int64_t macs = 0, calls = 0;
        qwen_matmat_stats_get(17, -1, &macs, &calls);
        qwen_matmat_stats_set(0);
        qwen_matmat_stats_reset();
        qwen_matmat_stats_reset_components();
        EXPECT_EQ(macs, weights);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(bytes, c.int8 ? weights + 4 * rows : 2 * weights);
    }
}

TEST(BatchTalker, RegionDecisionIsPrintedOnceAsOff) {
    qwen_tts_ctx* ctx = engine();
    qwen_batch_switches_reset();
    const int H = ctx->hidden_size;
    BatchPtr b(qwen_batch_alloc(ctx, 4, 8));
    std::vector<float> in = randomRows(4, H, 9), out((size_t)4 * H);
    std::string err = captureStderr([&] {
        for (int i = 0; i < 3; ++i) ASSERT_EQ(qwen_batch_talker_step(ctx, b.get(), in.data(), out.data()), 0);
    });
    const std::string line = "[talker] batched step as one parallel region: off (team 0)\n";
    size_t at = err.find(line);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
    EXPECT_EQ(qwen_tk_region_mode(), 0);
    // The Code Predictor's step region is decided the same way at its first batched step.
    std::vector<int32_t> first(4, 5), codes(4 * 15);
    err = captureStderr([&] {
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(qwen_batch_cp_predict(ctx, b.get(), out.data(), first.data(), codes.data(), nullptr), 0);
    });
    const std::string cpLine = "[cp] transformer step as one parallel region: off (team 0)\n";
    at = err.find(cpLine);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(cpLine, at + 1), std::string::npos) << err;
    EXPECT_EQ(qwen_cp_region_mode(), 0);
}

// A Talker or Code Predictor step runs as one region only in a mode that is on, with force_matvec clear and
// 2 to 16 rows; the int8 runner must also take the step's shapes (this build's takes none).
TEST(BatchRegion, OneStepIsAdmittedWithTwoToSixteenRowsAndNoForcedMatvec) {
    qwen_tts_ctx* ctx = engine();
    BatchPtr b(qwen_batch_alloc(ctx, 16, 4));
    ASSERT_NE(b.get(), nullptr);
    struct Case {
        int mode, force, n;
        bool admitted;
    } cases[] = {{2, 0, 2, true}, {2, 0, 16, true}, {2, 0, 1, false}, {2, 0, 17, false}, {2, 1, 4, false},
                 {0, 0, 4, false}, {1, 0, 4, false}};
    for (const Case& c : cases) {
        b->force_matvec = c.force;
        EXPECT_EQ(qwen_batch_detail::talkerRegionAdmits(c.mode, b.get(), c.n), c.admitted)
            << "mode " << c.mode << " force " << c.force << " rows " << c.n;
        EXPECT_EQ(qwen_batch_detail::cpRegionAdmits(c.mode, b.get(), c.n), c.admitted)
            << "Code Predictor: mode " << c.mode << " force " << c.force << " rows " << c.n;
    }
}

// A ragged step with no slot flagged runs the body over slot 0 for nothing: no cache position is written.
TEST(BatchTalker, AStepWithNoSlotFlaggedWritesNoCache) {
    qwen_tts_ctx* ctx = engine();
    const int H = ctx->hidden_size;
    BatchPtr b(qwen_batch_alloc(ctx, 3, 4));
    ASSERT_NE(b.get(), nullptr);
    std::vector<float> in = randomRows(3, H, 21), out((size_t)3 * H);
    const size_t cacheSize = (size_t)3 * b->layers * 4 * b->kv_dim;
    std::fill(b->k_cache, b->k_cache + cacheSize, 0x1234);
    std::fill(b->v_cache, b->v_cache + cacheSize, 0x4321);
    const int32_t pos[3] = {1, 0, 2};
    const uint8_t flags[3] = {0, 0, 0};
    EXPECT_EQ(qwen_batch_talker_step_ragged(ctx, b.get(), in.data(), pos, flags, out.data()), 0);
    EXPECT_TRUE(std::all_of(b->k_cache, b->k_cache + cacheSize, [](uint16_t v) { return v == 0x1234; }));
    EXPECT_TRUE(std::all_of(b->v_cache, b->v_cache + cacheSize, [](uint16_t v) { return v == 0x4321; }));
}

TEST(BatchRegion, ActivationColumnsQuantiseToNearestEvenWithTheirScale) {
    // Columns of a 3-column layout (stride 3); the column under test is 1, its neighbours must not
    // leak into the scale.
    struct Case {
        const char* what;
        std::vector<float> column;
        float scale;
        std::vector<int> bytes;
    };
    const float nan = std::nanf("");
    const std::vector<Case> cases = {
        {"all zero", {0.0f, -0.0f, 0.0f, 0.0f}, 0.0f, {0, 0, 0, 0}},
        {"largest magnitude maps to 127", {-2.54f, 1.27f, 0.0f, 2.54f}, 2.54f / 127.0f, {-127, 64, 0, 127}},
        // 127 / 254 = 0.5 per unit: 1, 3 and 5 land exactly half way and go to the even neighbour.
        {"ties go to even", {254.0f, 1.0f, 3.0f, 5.0f}, 254.0f / 127.0f, {127, 0, 2, 2}},
        {"a NaN does not raise the scale", {nan, 0.5f, -1.0f, 0.25f}, 1.0f / 127.0f, {0, 64, -127, 32}},
    };
    for (const Case& c : cases) {
        const int K = (int)c.column.size();
        std::vector<float> m((size_t)K * 3, 1000.0f);
        for (int i = 0; i < K; ++i) m[(size_t)i * 3 + 1] = c.column[(size_t)i];
        std::vector<int8_t> out((size_t)K, 99);
        float scale = qwen_region_i8_quant_col(out.data(), m.data(), K, 3, 1);
        EXPECT_FLOAT_EQ(scale, c.scale) << c.what;
        for (int i = 0; i < K; ++i) EXPECT_EQ(out[(size_t)i], c.bytes[(size_t)i]) << c.what << " element " << i;
    }
    int8_t untouched = 42;
    EXPECT_EQ(qwen_region_i8_quant_col(&untouched, nullptr, 0, 1, 0), 0.0f);
    EXPECT_EQ(untouched, 42);
}

TEST(BatchCodePredictor, MatvecModeMatchesTheSinglePredictorAndInactiveSlotsAreZero) {
    qwen_tts_ctx* ctx = engine();
    const int H = ctx->hidden_size, B = 5;
    std::vector<float> hidden = randomRows(B, H, 31, 0.5f);
    std::vector<int32_t> first = {3, 2047, 100, 5000 /* outside the codec vocabulary */, 17};
    std::vector<int32_t> ref((size_t)B * 15);
    for (int s = 0; s < B; ++s) ASSERT_EQ(qwen_cp_predict(ctx, hidden.data() + (size_t)s * H, first[s], ref.data() + (size_t)s * 15), 0);
    BatchPtr b(qwen_batch_alloc(ctx, B, 4));
    b->force_matvec = 1;
    std::vector<int32_t> got((size_t)B * 15, -1);
    ASSERT_EQ(qwen_batch_cp_predict(ctx, b.get(), hidden.data(), first.data(), got.data(), nullptr), 0);
    EXPECT_EQ(got, ref);
    // Inactive slots end with all codes 0 and a zero residual row; active ones are unchanged.
    const uint8_t flags[B] = {1, 0, 1, 0, 1};
    std::fill(got.begin(), got.end(), -1);
    ASSERT_EQ(qwen_batch_cp_predict(ctx, b.get(), hidden.data(), first.data(), got.data(), flags), 0);
    for (int s = 0; s < B; ++s)
        for (int g = 0; g < 15; ++g)
            ASSERT_EQ(got[(size_t)s * 15 + g], flags[s] ? ref[(size_t)s * 15 + g] : 0) << s << " " << g;
    for (int i = 0; i < b->cp_hidden; ++i) ASSERT_EQ(b->cp_x[(size_t)1 * b->cp_hidden + i], 0.0f);
    // One active slot takes the single predictor over its own cache region; the context's cache
    // fields are restored afterwards.
    const uint8_t solo[B] = {0, 0, 0, 0, 1};
    uint16_t* k = ctx->cp_k_cache;
    std::fill(got.begin(), got.end(), -1);
    ASSERT_EQ(qwen_batch_cp_predict(ctx, b.get(), hidden.data(), first.data(), got.data(), solo), 0);
    EXPECT_EQ(ctx->cp_k_cache, k);
    for (int s = 0; s < B; ++s)
        for (int g = 0; g < 15; ++g) ASSERT_EQ(got[(size_t)s * 15 + g], s == 4 ? ref[(size_t)s * 15 + g] : 0);
    // Matrix-matrix mode stays in the codebook range.
    b->force_matvec = 0;
    ASSERT_EQ(qwen_batch_cp_predict(ctx, b.get(), hidden.data(), first.data(), got.data(), nullptr), 0);
    for (int32_t c : got) EXPECT_TRUE(c >= 0 && c < ctx->codebook_size);
}

// With int8 weights the batched predictor gives each slot the single predictor's codes when every
// projection runs per slot; with block products over the slots the codes stay in the codebook (an
// argmax may flip on a near-tie) and inactive slots get 0: for 2, 5 and 16 slots (all active and every
// other one), on 1 and 3 threads.
TEST(BatchCodePredictor, Int8BatchedPredictorGivesTheSinglePredictorsCodesPerSlot) {
    qwen_tts_ctx* ctx = engineInt8();
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx->cp_lm_head_i8[0], nullptr);
    const int H = ctx->hidden_size, saved = qwen_get_threads();
    for (int threads : {1, 3})
        for (int B : {2, 5, 16}) {
            SCOPED_TRACE(testing::Message() << B << " slots, " << threads << " threads");
            qwen_set_threads(threads);
            std::vector<float> hidden = randomRows(B, H, 70 + B, 0.5f);
            std::vector<int32_t> first((size_t)B);
            for (int s = 0; s < B; ++s) first[(size_t)s] = (s * 523 + 7) % 2048;
            std::vector<int32_t> ref((size_t)B * 15);
            for (int s = 0; s < B; ++s)
                ASSERT_EQ(qwen_cp_predict(ctx, hidden.data() + (size_t)s * H, first[(size_t)s], ref.data() + (size_t)s * 15), 0);
            BatchPtr b(qwen_batch_alloc(ctx, B, 4));
            ASSERT_EQ(b->force_matvec, 0);
            std::vector<uint8_t> flags((size_t)B);
            for (int s = 0; s < B; ++s) flags[(size_t)s] = s % 2 == 0;
            for (int force : {1, 0}) {
                b->force_matvec = force;
                std::vector<int32_t> got((size_t)B * 15, -1);
                ASSERT_EQ(qwen_batch_cp_predict(ctx, b.get(), hidden.data(), first.data(), got.data(), nullptr), 0);
                if (force) EXPECT_EQ(got, ref);
                for (int32_t c : got) ASSERT_TRUE(c >= 0 && c < ctx->codebook_size) << c;
                std::fill(got.begin(), got.end(), -1);
                ASSERT_EQ(qwen_batch_cp_predict(ctx, b.get(), hidden.data(), first.data(), got.data(), flags.data()), 0);
                for (int s = 0; s < B; ++s)
                    for (int g = 0; g < 15; ++g) {
                        const int32_t c = got[(size_t)s * 15 + g];
                        if (!flags[(size_t)s]) ASSERT_EQ(c, 0) << s << " " << g;
                        else if (force) ASSERT_EQ(c, ref[(size_t)s * 15 + g]) << s << " " << g;
                        else ASSERT_TRUE(c >= 0 && c < ctx->codebook_size) << s << " " << g;
                    }
            }
        }
    qwen_set_threads(saved);
}

// "QWEN_CP_BATCH_HEAD" governs only the batched int8 input projections, heads and frame region, which
// all need the int8 region runner; it takes no shape here, so "0", an empty value and no value run the
// same products: every head as each slot's own matrix-vector product (batch statistics id 22), the
// transformer steps' batched projections (the int8 block product, ids 9 and 10) alike, and the same codes.
TEST(BatchCodePredictor, TheBatchHeadSwitchChangesNothingWithoutTheRegionRunner) {
    qwen_tts_ctx* ctx = engineInt8();
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx->cp_lm_head_i8[0], nullptr);
    const int B = 4, H = ctx->hidden_size;
    std::vector<float> hidden = randomRows(B, H, 91, 0.5f);
    std::vector<int32_t> first = {5, 900, 2047, 64};
    auto run = [&](const char* value, std::vector<int32_t>* codes) {
        ScopedEnv env("QWEN_CP_BATCH_HEAD", value);
        qwen_batch_switches_reset();
        BatchPtr b(qwen_batch_alloc(ctx, B, 4));
        codes->assign((size_t)B * 15, -1);
        qwen_matmat_stats_reset();
        qwen_matmat_stats_reset_components();
        qwen_matmat_stats_set(1);
        EXPECT_EQ(qwen_batch_cp_predict(ctx, b.get(), hidden.data(), first.data(), codes->data(), nullptr), 0);
        qwen_matmat_stats_set(0);
        std::pair<int64_t, int64_t> macs{0, 0};  // batched products; matrix-vector products
        for (int id : {9, 10, 22}) {
            int64_t m = 0, calls = 0;
            qwen_matmat_stats_get(id, QWEN_COMP_CP, &m, &calls);
            (id == 22 ? macs.second : macs.first) += m;
        }
        return macs;
    };
    std::vector<int32_t> on, off, empty;
    const auto macsOn = run(nullptr, &on), macsOff = run("0", &off), macsEmpty = run("", &empty);
    qwen_matmat_stats_reset();
    qwen_matmat_stats_reset_components();
    qwen_batch_switches_reset();
    EXPECT_GT(macsOn.first, 0);  // the steps' projections run batched
    EXPECT_GE(macsOn.second, (int64_t)15 * ctx->codebook_size * ctx->cp_hidden_size * B);
    EXPECT_EQ(macsOff, macsOn);
    EXPECT_EQ(macsEmpty, macsOn);
    EXPECT_EQ(off, on);
    EXPECT_EQ(empty, on);
}

namespace {

// Runs in a child with the kernel timing on (read once per process): a batched frame over int8 heads
// times every active slot's head as its own int8 matrix-vector product, one call per slot and head,
// beside the slot's 16 input projections when those are int8 too; the transformer steps' block
// products are timed under the batch width, not as single rows.
[[noreturn]] void headTimingChild() {
    qwen_tts_ctx* ctx = engineInt8();
    int code = ctx != nullptr && ctx->cp_lm_head_i8[0] != nullptr ? 0 : 1;
    const struct {
        int slots;
        std::vector<uint8_t> flags;  // empty: every slot active
    } cases[] = {{2, {}}, {5, {1, 1, 0, 1, 1}}, {6, {0, 1, 0, 1, 0, 1}}};
    int index = 0;
    for (const auto& c : cases) {
        ++index;
        if (code != 0) break;
        const int B = c.slots, H = ctx->hidden_size;
        int active = 0;
        for (int s = 0; s < B; ++s) active += c.flags.empty() || c.flags[(size_t)s];
        std::vector<float> hidden = randomRows(B, H, 40 + B, 0.5f);
        std::vector<int32_t> first((size_t)B), codes((size_t)B * 15, -1);
        for (int s = 0; s < B; ++s) first[(size_t)s] = (s * 311 + 9) % 2048;
        BatchPtr b(qwen_batch_alloc(ctx, B, 4));
        qwen_profile_reset_for_tests();
        const int rc = qwen_batch_cp_predict(ctx, b.get(), hidden.data(), first.data(), codes.data(),
                                             c.flags.empty() ? nullptr : c.flags.data());
        char* text = nullptr;
        size_t size = 0;
        FILE* f = open_memstream(&text, &size);
        qwen_kernel_timing_report(f);
        fclose(f);
        const std::string report(text, size);
        free(text);
        long long calls = 0;
        const size_t at = report.find("timing,cp,int8,B1,");
        if (at != std::string::npos) calls = atoll(report.c_str() + at + strlen("timing,cp,int8,B1,"));
        const long long want = (long long)active * (15 + (ctx->cp_mtp_i8 ? 16 : 0));
        if (rc != 0 || calls != want) {
            fprintf(stderr, "%d slots, %d active: %lld single-row int8 timings, not %lld\n%s", B, active, calls, want,
                    report.c_str());
            code = 10 + index;
        }
    }
    fflush(stderr);
    _exit(code);
}

}  // namespace

TEST(BatchCodePredictorDeathTest, EveryActiveSlotsInt8HeadIsTimedAsItsOwnCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedEnv timing("QWEN_KERNEL_TIMING", "1");
    EXPECT_EXIT(headTimingChild(), testing::ExitedWithCode(0), "");
}

// "QWEN_CP_PROFILE" on: the 500th timed frame prints one line with the frame count and the three
// totals; "0" and an empty value print nothing.
TEST(BatchCodePredictor, TheProfileLineComesEveryFiveHundredFramesWhenSwitchedOn) {
    qwen_tts_ctx* ctx = engine();
    const int B = 2, H = ctx->hidden_size;
    std::vector<float> hidden = randomRows(B, H, 23, 0.5f);
    std::vector<int32_t> first = {7, 1200}, codes((size_t)B * 15);
    const std::regex line("\\[CP\\] frames=500  seed [0-9]+ ms \\([0-9]+\\.[0-9]%\\)  step [0-9]+ ms \\([0-9]+\\.[0-9]%\\)  "
                          "head [0-9]+ ms \\([0-9]+\\.[0-9]%\\)  \\| per frame: seed [0-9]+\\.[0-9]{3}  step "
                          "[0-9]+\\.[0-9]{3}  head [0-9]+\\.[0-9]{3} ms\n");
    const struct {
        const char* value;
        bool prints;
    } cases[] = {{"1", true}, {"0", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ScopedEnv env("QWEN_CP_PROFILE", c.value);
        BatchPtr b(qwen_batch_alloc(ctx, B, 4));
        const std::string before = captureStderr([&] {
            for (int f = 0; f < 499; ++f)
                ASSERT_EQ(qwen_batch_cp_predict(ctx, b.get(), hidden.data(), first.data(), codes.data(), nullptr), 0);
        });
        EXPECT_EQ(before.find("[CP]"), std::string::npos) << before;  // the region notice may come first
        const std::string at500 = captureStderr([&] {
            ASSERT_EQ(qwen_batch_cp_predict(ctx, b.get(), hidden.data(), first.data(), codes.data(), nullptr), 0);
        });
        if (c.prints) EXPECT_TRUE(std::regex_match(at500, line)) << at500;
        else EXPECT_EQ(at500, "");
    }
}

// Each slot's head is its own matrix-vector product whatever the projection mode: with the projections
// forced to per-slot products too, no batched product runs at all, the heads' multiply-adds are counted
// as the slots' matrix-vector products, and the codes are the single predictor's.
TEST(BatchCodePredictor, EveryHeadIsItsSlotsOwnProductWhateverTheProjectionMode) {
    qwen_tts_ctx* ctx = engineInt8();
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx->cp_lm_head_i8[0], nullptr);
    const int B = 3, H = ctx->hidden_size;
    std::vector<float> hidden = randomRows(B, H, 57, 0.5f);
    std::vector<int32_t> first = {12, 1500, 2047};
    std::vector<int32_t> ref((size_t)B * 15);
    for (int s = 0; s < B; ++s)
        ASSERT_EQ(qwen_cp_predict(ctx, hidden.data() + (size_t)s * H, first[(size_t)s], ref.data() + (size_t)s * 15), 0);
    qwen_batch_switches_reset();
    BatchPtr b(qwen_batch_alloc(ctx, B, 4));
    b->force_matvec = 1;
    std::vector<int32_t> got((size_t)B * 15, -1);
    qwen_matmat_stats_reset();
    qwen_matmat_stats_reset_components();
    qwen_matmat_stats_set(1);
    ASSERT_EQ(qwen_batch_cp_predict(ctx, b.get(), hidden.data(), first.data(), got.data(), nullptr), 0);
    qwen_matmat_stats_set(0);
    int64_t batched = 0, single = 0, singleCalls = 0;
    for (int id : {6, 7}) {
        int64_t macs = 0, calls = 0;
        qwen_matmat_stats_get(id, QWEN_COMP_CP, &macs, &calls);
        batched += macs;
    }
    qwen_matmat_stats_get(22, QWEN_COMP_CP, &single, &singleCalls);
    qwen_matmat_stats_reset();
    qwen_matmat_stats_reset_components();
    EXPECT_EQ(batched, 0);
    EXPECT_GE(single, (int64_t)15 * ctx->codebook_size * ctx->cp_hidden_size * B);
    EXPECT_GE(singleCalls, (int64_t)15 * B);
    EXPECT_EQ(got, ref);
}

TEST(BatchSelfTest, PassesForEverySlotCountAndFallsBackToEight) {
    qwen_tts_ctx* ctx = engine();
    struct Case {
        const char* value;
        int slots;
    } cases[] = {{"1", 1}, {"8", 8}, {"64", 64}, {"0", 8}, {"65", 8}, {"x", 8}};
    for (const Case& c : cases) {
        ScopedEnv env("QWEN_BATCH_B", c.value);
        EXPECT_EQ(qwen_batch_env_slots(), c.slots);
        int rc = -7;
        std::string err = captureStderr([&] { rc = qwen_batch_self_test(ctx); });
        EXPECT_EQ(rc, 0) << err;
        EXPECT_NE(err.find("batch-test: B=" + std::to_string(c.slots) + " K=8\n"), std::string::npos) << err;
        EXPECT_NE(err.find("batch-test: PASS\n"), std::string::npos) << err;
        EXPECT_NE(err.find("CP wiring (matvec mode) vs single-stream: 0/" + std::to_string(c.slots * 15) + " codes differ  PASS"),
                  std::string::npos)
            << err;
    }
    const uint16_t* saved = ctx->layers[0].q_proj;
    ctx->layers[0].q_proj = nullptr;
    int rc = 0;
    std::string err = captureStderr([&] { rc = qwen_batch_self_test(ctx); });
    ctx->layers[0].q_proj = saved;
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(err, "batch-test: model is not bf16 (v1 batched path is bf16-only)\n");
}

// With one slot the self-test still runs the batched body, not the single-request shortcut: its
// matrix-vector pass leaves six forced per-slot products per layer and step in the Talker's statistics.
TEST(BatchSelfTest, OneSlotRunsTheBatchedBodyNotTheShortcut) {
    qwen_tts_ctx* ctx = engine();
    ScopedEnv env("QWEN_BATCH_B", "1");
    qwen_matmat_stats_set(1);
    qwen_matmat_stats_reset();
    qwen_matmat_stats_reset_components();
    int rc = -7;
    std::string err = captureStderr([&] { rc = qwen_batch_self_test(ctx); });
    int64_t macs = 0, calls = 0;
    qwen_matmat_stats_get(16, QWEN_COMP_TALKER, &macs, &calls);
    qwen_matmat_stats_set(0);
    qwen_matmat_stats_reset();
    qwen_matmat_stats_reset_components();
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(calls, (int64_t)6 * ctx->num_hidden_layers * 8) << err;
}

// A Code Predictor without its bf16 heads (here the first head of a quantized model) has no batched form: the
// self-test says so and judges the Talker alone.
TEST(BatchSelfTest, WithoutABatchedCodePredictorTheTalkerAlonePasses) {
    qwen_tts_ctx* ctx = engineInt8();
    ASSERT_NE(ctx->cp_lm_head_i8[0], nullptr);
    ScopedEnv env("QWEN_BATCH_B", "4");
    const uint16_t* saved = ctx->cp_lm_head[0];
    ctx->cp_lm_head[0] = nullptr;
    int rc = -7;
    std::string err = captureStderr([&] { rc = qwen_batch_self_test(ctx); });
    ctx->cp_lm_head[0] = saved;
    EXPECT_EQ(rc, 0) << err;
    EXPECT_NE(err.find("  Talker wiring (matvec mode) vs single-stream: L2_rel="), std::string::npos) << err;
    EXPECT_NE(err.find("\n  CP batched: skipped (non-bf16 model)\nbatch-test: PASS\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("CP wiring"), std::string::npos) << err;
}
