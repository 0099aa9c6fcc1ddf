#include "KernelTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace tessaril::tts_kernels_test;

namespace {

// Plain two-pass softmax attention in double precision.
std::vector<double> reference(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                              int seq_q, int seq_k, int heads, int kv_heads, double scale, int hd, int q_offset,
                              int window) {
    std::vector<double> out((size_t)seq_q * heads * hd, 0.0);
    int group = heads / kv_heads;
    for (int h = 0; h < heads; ++h)
        for (int t = 0; t < seq_q; ++t) {
            int end = std::min(q_offset + t + 1, seq_k);
            int start = (window >= 1 && end - window >= 0) ? end - window : 0;
            if (end <= start) continue;
            std::vector<double> sc;
            double m = -1e300;
            for (int s = start; s < end; ++s) {
                double d = 0;
                for (int i = 0; i < hd; ++i)
                    d += (double)q[((size_t)t * heads + h) * hd + i] * k[((size_t)s * kv_heads + h / group) * hd + i];
                sc.push_back(d * scale);
                m = std::max(m, d * scale);
            }
            double l = 0;
            for (double& e : sc) l += (e = std::exp(e - m));
            for (int s = start; s < end; ++s)
                for (int i = 0; i < hd; ++i)
                    out[((size_t)t * heads + h) * hd + i] +=
                        sc[s - start] / l * v[((size_t)s * kv_heads + h / group) * hd + i];
        }
    return out;
}

std::vector<uint16_t> toBf16Vec(const std::vector<float>& f) {
    std::vector<uint16_t> b(f.size());
    for (size_t i = 0; i < f.size(); ++i) b[i] = toBf16(f[i]);
    return b;
}
std::vector<float> fromBf16(const std::vector<uint16_t>& b) {
    std::vector<float> f(b.size());
    for (size_t i = 0; i < b.size(); ++i) f[i] = qwen_bf16_to_f32(b[i]);
    return f;
}

}  // namespace

TEST(TtsKernelsAttention, MatchesSoftmaxReferenceOnEveryPathAndThreadCount) {
    KernelStateGuard guard;
    struct Case {
        int seq_q, seq_k, heads, kv_heads, hd, q_offset;
    };
    // The last three: a decode step late in an utterance, a prefill after a reused prefix, sixteen
    // query heads on one key/value head.
    const Case cases[] = {{1, 1, 4, 2, 16, 0},       {1, 17, 16, 8, 64, 16}, {16, 16, 4, 4, 17, 0},
                          {17, 20, 16, 8, 128, 3},   {2, 7, 2, 1, 8, 5},     {3, 2, 2, 2, 16, 0},
                          {1, 150, 16, 8, 128, 149}, {5, 70, 4, 2, 24, 65},  {3, 40, 16, 1, 16, 37}};
    for (const Case& c : cases) {
        auto q = randomFloats((size_t)c.seq_q * c.heads * c.hd, 1, 0.5f);
        auto k = randomFloats((size_t)c.seq_k * c.kv_heads * c.hd, 2, 0.5f);
        auto v = randomFloats((size_t)c.seq_k * c.kv_heads * c.hd, 3);
        auto kb = toBf16Vec(k), vb = toBf16Vec(v);
        float scale = 1.0f / std::sqrt((float)c.hd);
        auto ref = reference(q, k, v, c.seq_q, c.seq_k, c.heads, c.kv_heads, scale, c.hd, c.q_offset, 0);
        auto refb = reference(q, fromBf16(kb), fromBf16(vb), c.seq_q, c.seq_k, c.heads, c.kv_heads, scale, c.hd,
                              c.q_offset, 0);
        qwen_isa_force(QWEN_ISA_SCALAR);
        qwen_set_threads(1);
        std::vector<float> oracle(q.size()), oracleB(q.size());
        qwen_causal_attention(oracle.data(), q.data(), k.data(), v.data(), c.seq_q, c.seq_k, c.heads, c.kv_heads,
                              scale, c.hd, c.q_offset);
        qwen_causal_attention_bf16kv(oracleB.data(), q.data(), kb.data(), vb.data(), c.seq_q, c.seq_k, c.heads,
                                     c.kv_heads, scale, c.hd, c.q_offset);
        for (size_t i = 0; i < q.size(); ++i) {
            ASSERT_NEAR(oracle[i], ref[i], 1e-5) << i;
            ASSERT_NEAR(oracleB[i], refb[i], 1e-5) << i;
        }
        for (int isa : isaLevels())
            for (int threads : {1, 4}) {
                qwen_isa_force(isa);
                qwen_set_threads(threads);
                std::vector<float> out(q.size()), outB(q.size());
                qwen_causal_attention_prefill(out.data(), q.data(), k.data(), v.data(), c.seq_q, c.seq_k, c.heads,
                                              c.kv_heads, scale, c.hd, c.q_offset);
                qwen_causal_attention_bf16kv_prefill(outB.data(), q.data(), kb.data(), vb.data(), c.seq_q, c.seq_k,
                                                     c.heads, c.kv_heads, scale, c.hd, c.q_offset);
                EXPECT_TRUE(sameBits(out, oracle)) << isa << " " << threads;
                EXPECT_TRUE(sameBits(outB, oracleB)) << isa << " " << threads;
            }
    }
}

TEST(TtsKernelsAttention, SingleKeyEqualScoresAndCausalMask) {
    KernelStateGuard guard;
    const int hd = 16;
    // One query, one key: out = v0 whatever the score.
    auto q = randomFloats(2 * hd, 5, 100.0f), k = randomFloats(hd, 6), v = randomFloats(hd, 7);
    std::vector<float> out(2 * hd);
    qwen_causal_attention(out.data(), q.data(), k.data(), v.data(), 1, 1, 2, 1, 0.25f, hd, 0);
    for (int h = 0; h < 2; ++h)
        for (int i = 0; i < hd; ++i) EXPECT_EQ(out[h * hd + i], v[i]);

    // Equal scores: the mean of the two values.
    std::vector<float> q1(hd, 0.0f), k2(2 * hd, 1.0f), v2 = randomFloats(2 * hd, 8);
    std::vector<float> o1(hd);
    qwen_causal_attention(o1.data(), q1.data(), k2.data(), v2.data(), 1, 2, 1, 1, 1.0f, hd, 1);
    for (int i = 0; i < hd; ++i) EXPECT_FLOAT_EQ(o1[i], (v2[i] + v2[hd + i]) / 2);

    // Mask: with distinct one-hot values, the output of row t only mixes the visible keys.
    auto check = [&](int seq_q, int seq_k, int q_offset, int window, std::vector<int> visible) {
        const int d = 16;
        std::vector<float> qq((size_t)seq_q * d, 0.0f), kk((size_t)seq_k * d, 0.0f), vv((size_t)seq_k * d, 0.0f);
        for (int s = 0; s < seq_k; ++s) vv[(size_t)s * d + (s % d)] += 1.0f;
        std::vector<float> o((size_t)seq_q * d);
        if (window > 0) qwen_causal_attention_windowed(o.data(), qq.data(), kk.data(), vv.data(), seq_q, seq_k, 1, 1, 1.0f, d, q_offset, window);
        else qwen_causal_attention(o.data(), qq.data(), kk.data(), vv.data(), seq_q, seq_k, 1, 1, 1.0f, d, q_offset);
        for (int t = 0; t < seq_q; ++t) {
            float total = 0;
            for (int i = 0; i < d; ++i) total += o[(size_t)t * d + i];
            EXPECT_NEAR(total, 1.0f, 1e-5);
            // All scores are equal, so each visible key weighs 1/visible.
            float w0 = o[(size_t)t * d + 0];
            int count0 = 0;
            for (int s = 0; s < visible[t]; ++s) count0 += (s % d == 0);
            EXPECT_NEAR(w0, (float)count0 / visible[t], 1e-6) << t;
        }
    };
    check(3, 3, 0, 0, {1, 2, 3});
    check(2, 7, 5, 0, {6, 7});
    check(3, 2, 0, 0, {1, 2, 2});  // seq_k caps the visible keys

    // Window 72 over 100 rows: row 99 sees keys 28..99.
    const int n = 100, d = 4;
    std::vector<float> qq((size_t)n * d, 0.0f), kk((size_t)n * d, 0.0f), vv((size_t)n * d, 0.0f);
    for (int s = 0; s < n; ++s) vv[(size_t)s * d] = (float)s;
    std::vector<float> o((size_t)n * d);
    qwen_causal_attention_windowed(o.data(), qq.data(), kk.data(), vv.data(), n, n, 1, 1, 1.0f, d, 0, 72);
    EXPECT_NEAR(o[(size_t)99 * d], (28 + 99) / 2.0f, 1e-3);
    qwen_causal_attention_windowed(o.data(), qq.data(), kk.data(), vv.data(), n, n, 1, 1, 1.0f, d, 0, 0);
    EXPECT_NEAR(o[(size_t)99 * d], 99 / 2.0f, 1e-3);
}

TEST(TtsKernelsAttention, GroupedHeadsAndHeadSplit) {
    KernelStateGuard guard;
    const int hd = 8, heads = 16, kv = 8;
    std::vector<float> q(heads * hd, 0.0f), k(kv * hd, 0.0f), v(kv * hd);
    for (int g = 0; g < kv; ++g)
        for (int i = 0; i < hd; ++i) v[g * hd + i] = (float)g;
    std::vector<float> o(heads * hd);
    qwen_causal_attention(o.data(), q.data(), k.data(), v.data(), 1, 1, heads, kv, 1.0f, hd, 0);
    EXPECT_EQ(o[0 * hd], 0.0f);
    EXPECT_EQ(o[1 * hd], 0.0f);
    EXPECT_EQ(o[14 * hd], 7.0f);
    EXPECT_EQ(o[15 * hd], 7.0f);

    qwen_set_threads(6);
    std::vector<float> q2(2 * heads * hd, 0.1f), k2(2 * kv * hd, 0.2f), v2(2 * kv * hd, 0.3f), o2(2 * heads * hd);
    qwen_causal_attention_prefill(o2.data(), q2.data(), k2.data(), v2.data(), 2, 2, heads, kv, 1.0f, hd, 0);
    EXPECT_EQ(qwen_attention_last_tasks(), 6);
    qwen_causal_attention_prefill(o2.data(), q2.data(), k2.data(), v2.data(), 1, 2, heads, kv, 1.0f, hd, 1);
    EXPECT_EQ(qwen_attention_last_tasks(), 0);
}

namespace {

// A prompt-sized prefill splits its heads over the pool; each row is computed as on one thread,
// with float and bf16 caches, after a reused prefix too.
TEST(TtsKernelsAttention, PromptRowsSplitOverThePoolGiveTheOneThreadBits) {
    KernelStateGuard guard;
    const int hd = 16, heads = 4, kv = 2, offset = 3;
    for (int seq_q : {31, 32, 70}) {
        const int seq_k = seq_q + offset;
        SCOPED_TRACE("rows " + std::to_string(seq_q));
        auto q = randomFloats((size_t)seq_q * heads * hd, 5);
        auto k = randomFloats((size_t)seq_k * kv * hd, 6), v = randomFloats((size_t)seq_k * kv * hd, 7);
        auto kb = randomBf16(k.size(), 8), vb = randomBf16(v.size(), 9);
        std::vector<float> one(q.size()), oneB(q.size());
        qwen_set_threads(1);
        qwen_causal_attention_prefill(one.data(), q.data(), k.data(), v.data(), seq_q, seq_k, heads, kv, 0.25f, hd,
                                      offset);
        qwen_causal_attention_bf16kv_prefill(oneB.data(), q.data(), kb.data(), vb.data(), seq_q, seq_k, heads, kv,
                                             0.25f, hd, offset);
        std::vector<double> want = reference(q, k, v, seq_q, seq_k, heads, kv, 0.25, hd, offset, 0);
        for (size_t i = 0; i < one.size(); ++i) ASSERT_NEAR(one[i], want[i], 1e-4) << i;
        qwen_set_threads(5);
        std::vector<float> many(q.size(), -1.0f), manyB(q.size(), -1.0f);
        qwen_causal_attention_prefill(many.data(), q.data(), k.data(), v.data(), seq_q, seq_k, heads, kv, 0.25f, hd,
                                      offset);
        // One task per thread, no more than heads, however many rows.
        EXPECT_EQ(qwen_attention_last_tasks(), 4);
        qwen_causal_attention_bf16kv_prefill(manyB.data(), q.data(), kb.data(), vb.data(), seq_q, seq_k, heads, kv,
                                             0.25f, hd, offset);
        EXPECT_TRUE(sameBits(many, one));
        EXPECT_TRUE(sameBits(manyB, oneB));
    }
}

// However many rows a prompt block has, sixteen heads on six threads go as six tasks of three heads
// (the last one only head 15), and together they write every head as one thread does.
TEST(TtsKernelsAttention, PromptBlocksSplitWholeHeadsOverTheThreads) {
    KernelStateGuard guard;
    const int hd = 16, heads = 16, kv = 8, offset = 2;
    struct Case {
        int seq_q, threads, tasks;
    };
    for (const Case c : {Case{2, 6, 6}, Case{32, 6, 6}, Case{40, 6, 6}, Case{70, 20, 16}, Case{48, 1, 0},
                         Case{1, 6, 0}}) {
        SCOPED_TRACE("rows " + std::to_string(c.seq_q) + " threads " + std::to_string(c.threads));
        const int seq_k = c.seq_q + offset;
        auto q = randomFloats((size_t)c.seq_q * heads * hd, 41);
        auto k = randomFloats((size_t)seq_k * kv * hd, 42), v = randomFloats((size_t)seq_k * kv * hd, 43);
        auto kb = randomBf16(k.size(), 44), vb = randomBf16(v.size(), 45);
        qwen_set_threads(1);
        std::vector<float> one(q.size()), oneB(q.size());
        qwen_causal_attention(one.data(), q.data(), k.data(), v.data(), c.seq_q, seq_k, heads, kv, 0.25f, hd, offset);
        qwen_causal_attention_bf16kv(oneB.data(), q.data(), kb.data(), vb.data(), c.seq_q, seq_k, heads, kv, 0.25f,
                                     hd, offset);
        qwen_set_threads(c.threads);
        std::vector<float> split(q.size(), -1.0f), splitB(q.size(), -1.0f);
        qwen_causal_attention_prefill(split.data(), q.data(), k.data(), v.data(), c.seq_q, seq_k, heads, kv, 0.25f,
                                      hd, offset);
        EXPECT_EQ(qwen_attention_last_tasks(), c.tasks);
        qwen_causal_attention_bf16kv_prefill(splitB.data(), q.data(), kb.data(), vb.data(), c.seq_q, seq_k, heads,
                                             kv, 0.25f, hd, offset);
        EXPECT_EQ(qwen_attention_last_tasks(), c.tasks);
        EXPECT_TRUE(sameBits(split, one));
        EXPECT_TRUE(sameBits(splitB, oneB));
    }
}

// The score's dot product runs sixteen lanes while sixteen elements remain, then four lanes, then
// one at a time. Products chosen so that the order shows: 2^27 swallows a following 1 in the same
// lane, and the four-lane sum adds lanes 0 and 2, then 1 and 3. Key 0 has that score, key 1 scores
// 0 and the values are 1 and 0, so the output is 1 / (1 + e^-score), on every instruction set and
// with float and bf16 caches.
TEST(TtsKernelsAttention, ScoreDotRunsSixteenThenFourLanesThenOne) {
    KernelStateGuard guard;
    const float big = 134217728.0f;  // 2^27, exact in bf16 too
    struct Case {
        const char* what;
        int hd;
        std::vector<std::pair<int, float>> products;  // index, q_i * k_i (q is all ones)
        double score;
    };
    const Case cases[] = {
        // one at a time these would give 1
        {"four lanes after sixteen", 20, {{16, big}, {17, 1}, {18, -big}, {19, 1}}, 2},
        {"four lanes without sixteen, then a tail", 7, {{0, big}, {1, 1}, {2, -big}, {3, 1}}, 2},
        {"four lanes after thirty-two", 36, {{0, 1}, {32, big}, {33, 1}, {34, -big}, {35, 1}}, 2},
        // one at a time these would give 5 and 3
        {"two steps of four lanes", 24, {{16, big}, {17, 1}, {18, -big}, {19, 1}, {20, 1}, {21, 1}, {22, 1},
                                         {23, 1}}, 4},
        {"a tail after four lanes", 22, {{16, big}, {17, 1}, {18, -big}, {19, 1}, {20, 1}, {21, 1}}, 4},
        // the sixteen lanes fold into the four before those go on
        {"four lanes continue the folded sixteen", 20, {{0, big}, {16, -big}, {17, 1}, {19, 1}}, 2},
    };
    for (int isa : isaLevels())
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(qwen_isa_name(isa)) + " " + c.what);
            qwen_isa_force(isa);
            qwen_set_threads(1);
            std::vector<float> q((size_t)c.hd, 1.0f), k((size_t)2 * c.hd, 0.0f), v((size_t)2 * c.hd, 0.0f);
            for (const auto& [i, product] : c.products) k[(size_t)i] = product;
            for (int i = 0; i < c.hd; ++i) v[(size_t)i] = 1.0f;
            auto kb = toBf16Vec(k), vb = toBf16Vec(v);
            const double want = 1.0 / (1.0 + std::exp(-c.score));
            std::vector<float> out((size_t)c.hd), outB((size_t)c.hd);
            qwen_causal_attention(out.data(), q.data(), k.data(), v.data(), 1, 2, 1, 1, 1.0f, c.hd, 1);
            qwen_causal_attention_bf16kv(outB.data(), q.data(), kb.data(), vb.data(), 1, 2, 1, 1, 1.0f, c.hd, 1);
            EXPECT_NEAR(out[0], want, 1e-6);
            EXPECT_NEAR(outB[0], want, 1e-6);
            // The same score from the group kernel of a step's newest row.
            std::vector<float> group((size_t)c.hd, -1.0f);
            qwen_causal_attention_bf16kv_group_last(group.data(), q.data(), kb.data(), vb.data(), 2, 1, 1, 1.0f, c.hd,
                                                    0);
            EXPECT_NEAR(group[0], want, 1e-6);
        }
}

// Query rows run side by side (each key and value read once for several rows) give every row the
// bits it gets when asked for alone: rows past a whole group, rows whose visible keys end at the
// cache, windows that start each row at its own key, float and bf16 caches.
TEST(TtsKernelsAttention, RowsTakenTogetherGiveEachRowsOwnBits) {
    KernelStateGuard guard;
    struct Case {
        int seq_q, seq_k, q_offset, window;
    };
    const int hd = 16, heads = 2, kv = 1;
    const Case cases[] = {{7, 7, 0, 0}, {6, 9, 3, 0}, {9, 6, 0, 0}, {10, 30, 20, 5}, {5, 12, 0, 3}};
    for (int isa : isaLevels())
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(qwen_isa_name(isa)) + " rows " + std::to_string(c.seq_q) + " keys " +
                         std::to_string(c.seq_k) + " offset " + std::to_string(c.q_offset) + " window " +
                         std::to_string(c.window));
            qwen_isa_force(isa);
            qwen_set_threads(1);
            auto q = randomFloats((size_t)c.seq_q * heads * hd, 31, 0.8f);
            auto k = randomFloats((size_t)c.seq_k * kv * hd, 32, 0.8f), v = randomFloats((size_t)c.seq_k * kv * hd, 33);
            auto kb = randomBf16(k.size(), 34), vb = randomBf16(v.size(), 35);
            std::vector<float> all(q.size()), allB(q.size()), alone(q.size()), aloneB(q.size());
            qwen_causal_attention_windowed(all.data(), q.data(), k.data(), v.data(), c.seq_q, c.seq_k, heads, kv, 0.3f,
                                           hd, c.q_offset, c.window);
            qwen_causal_attention_bf16kv(allB.data(), q.data(), kb.data(), vb.data(), c.seq_q, c.seq_k, heads, kv, 0.3f,
                                         hd, c.q_offset);
            const size_t row = (size_t)heads * hd;
            for (int t = 0; t < c.seq_q; ++t) {
                qwen_causal_attention_windowed(alone.data() + t * row, q.data() + t * row, k.data(), v.data(), 1,
                                               c.seq_k, heads, kv, 0.3f, hd, c.q_offset + t, c.window);
                qwen_causal_attention_bf16kv(aloneB.data() + t * row, q.data() + t * row, kb.data(), vb.data(), 1,
                                             c.seq_k, heads, kv, 0.3f, hd, c.q_offset + t);
            }
            EXPECT_TRUE(sameBits(all, alone));
            EXPECT_TRUE(sameBits(allB, aloneB));
        }
}

}  // namespace

// The newest position's row for one key/value group gives, head by head, the bits of the whole
// step's attention on every instruction set: across score blocks, where a group has more heads than
// it takes together, and for a single key; it writes only its group's heads.
TEST(TtsKernelsAttention, NewestRowOfOneGroupGivesTheStepsBits) {
    KernelStateGuard guard;
    struct Case {
        int heads, kv, hd;
    };
    for (int isa : isaLevels())
        for (Case c : {Case{16, 8, 16}, Case{4, 1, 32}, Case{3, 3, 8}, Case{16, 1, 8}})
            for (int seq : {1, 15, 16, 17, 70}) {
                SCOPED_TRACE(std::string(qwen_isa_name(isa)) + " heads " + std::to_string(c.heads) + "/" +
                             std::to_string(c.kv) + " keys " + std::to_string(seq));
                qwen_isa_force(isa);
                auto q = randomFloats((size_t)c.heads * c.hd, 21);
                auto kb = randomBf16((size_t)seq * c.kv * c.hd, 22), vb = randomBf16((size_t)seq * c.kv * c.hd, 23);
                std::vector<float> want(q.size()), got(q.size(), -7.0f);
                qwen_causal_attention_bf16kv(want.data(), q.data(), kb.data(), vb.data(), 1, seq, c.heads, c.kv, 0.3f,
                                             c.hd, seq - 1);
                const int per = c.heads / c.kv;
                for (int g = 0; g < c.kv; ++g) {
                    qwen_causal_attention_bf16kv_group_last(got.data(), q.data(), kb.data(), vb.data(), seq, c.heads,
                                                            c.kv, 0.3f, c.hd, g);
                    for (size_t i = (size_t)(g + 1) * per * c.hd; i < got.size(); ++i) ASSERT_EQ(got[i], -7.0f) << i;
                }
                EXPECT_TRUE(sameBits(got, want));
                std::vector<float> untouched(q.size(), -7.0f);
                qwen_causal_attention_bf16kv_group_last(untouched.data(), q.data(), kb.data(), vb.data(), seq, c.heads,
                                                        c.kv, 0.3f, c.hd, c.kv);
                for (float f : untouched) ASSERT_EQ(f, -7.0f);
            }
}

// A step's newest row over a range of heads, as the batched Talker step and the single step's head
// split ask for it: every instruction set gives the scalar oracle's bits, for whole key/value groups
// (the grouped kernel) and for ranges that cut a group (the per-row kernel), and only the range's
// heads are written.
TEST(TtsKernelsAttention, NewestRowOverAHeadRangeGivesTheScalarBitsOnEveryIsa) {
    KernelStateGuard guard;
    struct Case {
        int heads, kv, hd, first, end;
    };
    // Whole groups at the Talker's shape and a narrow head; a range that cuts groups; a group too
    // large for the grouped kernel; a head size the wide registers do not divide.
    const Case cases[] = {{16, 8, 128, 0, 16}, {16, 8, 128, 4, 10}, {4, 1, 32, 0, 4},  {16, 8, 16, 1, 15},
                          {16, 1, 16, 0, 16},  {6, 3, 8, 2, 6}};
    for (const Case& c : cases)
        for (int seq : {1, 17, 70}) {
            SCOPED_TRACE("heads " + std::to_string(c.heads) + "/" + std::to_string(c.kv) + " hd " +
                         std::to_string(c.hd) + " range " + std::to_string(c.first) + ".." + std::to_string(c.end) +
                         " keys " + std::to_string(seq));
            auto q = randomFloats((size_t)c.heads * c.hd, 31, 0.5f);
            auto k = randomFloats((size_t)seq * c.kv * c.hd, 32, 0.5f), v = randomFloats((size_t)seq * c.kv * c.hd, 33);
            auto kb = toBf16Vec(k), vb = toBf16Vec(v);
            const float scale = 1.0f / std::sqrt((float)c.hd);
            qwen_isa_force(QWEN_ISA_SCALAR);
            std::vector<float> oracle(q.size(), -7.0f);
            qwen_causal_attention_bf16kv_heads(oracle.data(), q.data(), kb.data(), vb.data(), 1, seq, c.heads, c.kv,
                                               scale, c.hd, seq - 1, c.first, c.end);
            auto want = reference(q, fromBf16(kb), fromBf16(vb), 1, seq, c.heads, c.kv, scale, c.hd, seq - 1, 0);
            for (size_t i = 0; i < q.size(); ++i) {
                const int h = (int)(i / (size_t)c.hd);
                if (h < c.first || h >= c.end) ASSERT_EQ(oracle[i], -7.0f) << i;
                else ASSERT_NEAR(oracle[i], want[i], 1e-5) << i;
            }
            for (int isa : isaLevels()) {
                qwen_isa_force(isa);
                std::vector<float> got(q.size(), -7.0f);
                qwen_causal_attention_bf16kv_heads(got.data(), q.data(), kb.data(), vb.data(), 1, seq, c.heads, c.kv,
                                                   scale, c.hd, seq - 1, c.first, c.end);
                EXPECT_TRUE(sameBits(got, oracle)) << qwen_isa_name(isa);
            }
        }
}
