/*
 * Checks the quantised matrix-vector kernels bit for bit against a reference run. Helpers turn
 * seeded bf16 rows into a chosen weight format and push them through the matching kernel. The
 * tests then repeat the product under other instruction sets, thread counts, fused or grouped
 * forms, and compare bits. Instruction set, thread count and switches are set through global
 * calls, so each test sets them before the product they apply to and holds a guard that resets
 * them on leaving. Products that report progress through callbacks are watched by small recorder
 * structs, which are read after the call returns.
 */
#include "KernelTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>

using namespace tessaril::tts_kernels_test;

namespace {

// Picks both the storage filled by makeWeights and the kernel called by run. The grouped Q4_0 form
// has no value here because it is made from FQ4 rows.
enum Format { FInt8, FQ4, FQ6, FQ2 };
const char* formatName(Format f) {
    switch (f) {
    case FInt8: return "int8";
    case FQ4: return "q4_0";
    case FQ6: return "q6_0";
    default: return "q2_0";
    }
}

// One matrix in one format. Only the vectors of the chosen format are filled; the rest stay empty,
// and qkvCase reads that emptiness as "form not present" when it sets its pointers.
struct Weights {
    int rows = 0, cols = 0;
    std::vector<int8_t> i8;
    std::vector<float> scales;
    std::vector<q4_0_block> q4;
    std::vector<q6_0_block> q6;
    std::vector<q2_0_block> q2;
    std::vector<double> deq;  // dequantised values, rows x cols (0 where a format does not encode)
};

// Encodes the same kind of source for each format: random bf16 rows of scale 0.05, fixed by the
// seed. It also decodes the result into deq, so a check can multiply what the encoding really
// holds instead of the source values.
Weights makeWeights(Format f, int rows, int cols, uint32_t seed) {
    Weights w;
    w.rows = rows;
    w.cols = cols;
    auto src = randomBf16((size_t)rows * cols, seed, 0.05f);
    // Zeros first, because the block formats fill whole blocks of 32 only. With 40 columns nb is
    // 1, and columns 32 to 39 keep their 0.
    w.deq.assign((size_t)rows * cols, 0.0);
    int nb = cols / 32;
    if (f == FInt8) {
        w.i8.resize((size_t)rows * cols);
        w.scales.resize(rows);
        qwen_quantize_bf16_to_int8(src.data(), rows, cols, w.i8.data(), w.scales.data());
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < cols; ++j) w.deq[(size_t)r * cols + j] = (double)w.scales[r] * w.i8[(size_t)r * cols + j];
    } else if (f == FQ4) {
        // The extra block keeps the vector non-empty when nb is 0, so data() points at a real
        // block even for 20 columns.
        w.q4.resize((size_t)rows * nb + 1);
        qwen_quantize_bf16_to_q4_0(src.data(), rows, cols, w.q4.data());
        for (int r = 0; r < rows; ++r)
            for (int b = 0; b < nb; ++b) {
                // Two codes share a byte, the even column in the low nibble, and each code is
                // stored with 8 added. A byte 0xF0 gives 0 - 8 = -8 for the first column and 15 -
                // 8 = 7 for the second, both times the half-float scale d.
                const q4_0_block& blk = w.q4[(size_t)r * nb + b];
                for (int j = 0; j < 32; ++j)
                    w.deq[(size_t)r * cols + b * 32 + j] =
                        (double)qwen_f16_to_f32(blk.d) * (((blk.qs[j / 2] >> ((j & 1) * 4)) & 15) - 8);
            }
    } else if (f == FQ6) {
        w.q6.resize((size_t)rows * nb + 1);
        qwen_quantize_bf16_to_q6_0(src.data(), rows, cols, w.q6.data());
        std::vector<float> row(cols);
        for (int r = 0; r < rows; ++r) {
            // This format is decoded by the library's own row function, not unpacked here. Only
            // the first nb * 32 values are copied, since the columns after the last whole block
            // have no encoding.
            qwen_dequant_row_q6_0(row.data(), w.q6.data() + (size_t)r * nb, cols);
            for (int j = 0; j < nb * 32; ++j) w.deq[(size_t)r * cols + j] = row[j];
        }
    } else {
        w.q2.resize((size_t)rows * nb + 1);
        qwen_quantize_bf16_to_q2_0(src.data(), rows, cols, w.q2.data());
        for (int r = 0; r < rows; ++r)
            for (int b = 0; b < nb; ++b) {
                // Four codes share a byte, lowest bits first, and stand for -1.5, -0.5, 0.5 and
                // 1.5 times d. A byte 0xE4 holds the codes 0, 1, 2, 3 in column order and so gives
                // all four levels. Unlike the Q4_0 scale, d needs no half-float conversion.
                const q2_0_block& blk = w.q2[(size_t)r * nb + b];
                for (int j = 0; j < 32; ++j)
                    w.deq[(size_t)r * cols + b * 32 + j] = (double)blk.d * (((blk.qs[j / 4] >> (2 * (j % 4))) & 3) - 1.5);
            }
    }
    return w;
}

// Calls the single product of the format under whatever instruction set, threads and switches are
// in force. The -7 filling makes a row the kernel failed to write stand out from a computed 0.
std::vector<float> run(Format f, const Weights& w, const std::vector<float>& x) {
    std::vector<float> y(w.rows, -7.0f);
    switch (f) {
    case FInt8: qwen_matvec_int8(y.data(), w.i8.data(), w.scales.data(), x.data(), w.rows, w.cols); break;
    case FQ4: qwen_matvec_q4_0(y.data(), w.q4.data(), x.data(), w.rows, w.cols); break;
    case FQ6: qwen_matvec_q6_0(y.data(), w.q6.data(), x.data(), w.rows, w.cols); break;
    case FQ2: qwen_matvec_q2_0(y.data(), w.q2.data(), x.data(), w.rows, w.cols); break;
    }
    return y;
}

// Independent check: the integer paths see the activation through its int8 codes, the float paths
// see it exactly; either way the double-precision product must be close.
void expectCloseToReference(Format f, const Weights& w, const std::vector<float>& x, const std::vector<float>& y,
                            bool integer) {
    std::vector<double> xa(x.begin(), x.end());
    // The integer paths round the activation to int8 codes first, which costs far more accuracy
    // than the tolerance below allows. The reference therefore uses the rounded values, scale
    // times code, so that only the arithmetic of the product is compared.
    if (integer) {
        std::vector<int8_t> codes(x.size());
        float sx = qwen_quant_act_int8(codes.data(), x.data(), (int)x.size());
        for (size_t j = 0; j < x.size(); ++j) xa[j] = (double)sx * codes[j];
    }
    // Block formats ignore the columns after the last whole block, so 8193 columns count as 8192.
    // The int8 format uses them all.
    int used = (f == FInt8) ? w.cols : (w.cols / 32) * 32;
    for (int r = 0; r < w.rows; ++r) {
        double s = 0, mag = 0;
        for (int j = 0; j < used; ++j) {
            double t = w.deq[(size_t)r * w.cols + j] * xa[j];
            s += t;
            mag += std::fabs(t);
        }
        // The tolerance grows with the sum of the term sizes, not with the result, because terms
        // may cancel: +1 and -1 sum to 0 but still allow an error of 2e-5. A failure returns from
        // this helper only, and the calling test goes on.
        ASSERT_NEAR(y[r], s, 1e-5 * mag + 1e-30) << formatName(f) << " row " << r << " cols " << w.cols;
    }
}

struct Shape {
    int rows, cols;
};

}  // namespace

// Every format and shape: each instruction set and 1 or 4 threads give the scalar oracle's bits,
// and the oracle agrees with an independent double-precision product.
TEST(TtsKernelsMatvec, EveryPathMatchesTheScalarOracleBitForBit) {
    // The settings below are global to the process. The destructor resets them on any way out,
    // including a failed ASSERT, so the next test starts from the automatic instruction set and
    // one thread.
    KernelStateGuard guard;
    // The sizes sit on both sides of each switch-over: 255 and 256 rows around the start of
    // threading, 8192 and 8193 columns around the limit of the integer paths. 40 and 8193 columns
    // also leave a partial block of 32.
    const Shape shapes[] = {{255, 40},  {256, 40}, {255, 8192}, {256, 8192}, {255, 8193},
                            {256, 8193}, {3, 64},  {1, 96},    {8, 96},    {12, 160}};
    for (Format f : {FInt8, FQ4, FQ6, FQ2}) {
        for (const Shape& s : shapes) {
            Weights w = makeWeights(f, s.rows, s.cols, 100 + s.rows + s.cols);
            auto x = randomFloats(s.cols, 7 + s.cols);
            for (int noSdot : {0, 1}) {
                // The Q6_0 and Q2_0 formats are run with the integer dot switch at 0 only.
                if (noSdot && (f == FQ6 || f == FQ2)) continue;
                qwen_matvec_set_switches(noSdot, 0);
                // The oracle is recomputed for each switch value, because integer and float paths
                // round differently and have different bits. The switch must be set before it
                // runs.
                qwen_isa_force(QWEN_ISA_SCALAR);
                qwen_set_threads(1);
                auto oracle = run(f, w, x);
                // Tells which view of the activation the kernel took. At 40 columns int8 is
                // integer, but Q4_0 is float since 40 is not a multiple of 32; at 8193 columns all
                // formats are float; Q2_0 is float at any size.
                bool integer = !noSdot && s.cols <= 8192 && (f == FInt8 || s.cols % 32 == 0) && f != FQ2;
                expectCloseToReference(f, w, x, oracle, integer);
                // The levels include the scalar one, so scalar code on four threads is compared
                // with the single-threaded oracle too.
                for (int isa : isaLevels()) {
                    for (int threads : {1, 4}) {
                        qwen_isa_force(isa);
                        qwen_set_threads(threads);
                        auto y = run(f, w, x);
                        EXPECT_TRUE(sameBits(y, oracle)) << formatName(f) << " " << s.rows << "x" << s.cols
                                                         << " isa " << qwen_isa_name(isa) << " threads " << threads
                                                         << " no_sdot " << noSdot;
                    }
                }
            }
        }
    }
}

// The widest row the integer path takes must not overflow its sum. Even if all 8192 products were
// -128 times -128, the total would be 134217728, well inside int32. The expected value is summed
// in 64 bits, so a wrapped or saturated kernel sum would differ.
TEST(TtsKernelsMatvec, IntegerInt8RowIsExactInInt32) {
    KernelStateGuard guard;
    Weights w = makeWeights(FInt8, 5, 8192, 1);
    std::vector<float> x = randomFloats(8192, 2);
    x[17] = 1000.0f;  // one dominant value: most codes small, one at 127
    std::vector<int8_t> codes(8192);
    float sx = qwen_quant_act_int8(codes.data(), x.data(), 8192);
    for (int isa : isaLevels()) {
        qwen_isa_force(isa);
        auto y = run(FInt8, w, x);
        for (int r = 0; r < 5; ++r) {
            int64_t dot = 0;
            for (int j = 0; j < 8192; ++j) dot += (int64_t)w.i8[(size_t)r * 8192 + j] * codes[j];
            // Equality is exact, so the order of the float steps matters: the two scales are
            // multiplied first, and the integer sum is converted once. A sum above 2^24 may round
            // in that conversion, and grouping the factors differently could change the last bit.
            EXPECT_EQ(y[r], (sx * w.scales[r]) * (float)dot) << isa;
        }
    }
}

// Covers inputs where a scale or a block count drops to zero or a row ends inside a block. These
// run with the default settings, without forcing an instruction set.
TEST(TtsKernelsMatvec, ZeroActivationShortRowsAndPartialBlocks) {
    KernelStateGuard guard;
    for (Format f : {FInt8, FQ4, FQ6, FQ2}) {
        Weights w = makeWeights(f, 4, 64, 5);
        // An all-zero activation has no largest value to scale by. A NaN from such a scale would
        // fail the comparison, as NaN equals nothing.
        std::vector<float> zero(64, 0.0f);
        for (float v : run(f, w, zero)) EXPECT_EQ(v, 0.0f) << formatName(f);
    }
    // cols below 32: block formats give zeros.
    for (Format f : {FQ4, FQ6, FQ2}) {
        // With 20 columns there is no whole block, yet the kernel must still write each output:
        // rows it skipped would keep the -7 from run.
        Weights w = makeWeights(f, 3, 20, 6);
        auto x = randomFloats(20, 1);
        for (float v : run(f, w, x)) EXPECT_EQ(v, 0.0f) << formatName(f);
    }
    // 48 columns: only the first 32 count.
    for (Format f : {FQ4, FQ6}) {
        Weights w = makeWeights(f, 2, 48, 8);
        auto x = randomFloats(48, 3);
        auto y = run(f, w, x);
        auto x2 = x;
        // Huge values in the ignored columns would show up if those columns entered the sum, and
        // also if they entered the scale of the activation codes, where 1e6 would flatten the
        // first 32 values.
        for (int j = 32; j < 48; ++j) x2[j] = 1e6f;
        EXPECT_TRUE(sameBits(y, run(f, w, x2))) << formatName(f);
    }
}

// A fused call must give the bits of three separate ones. The row totals are 32, 256 and 512, so
// they lie below, on and above the 256 rows at which the int8 form starts to split its work.
TEST(TtsKernelsMatvec, FusedQkvEqualsThreeSingleProducts) {
    KernelStateGuard guard;
    const int cols = 256;
    auto x = randomFloats(cols, 77);
    for (auto [qr, kvr] : {std::pair{16, 8}, std::pair{128, 64}, std::pair{256, 128}}) {
        for (int threads : {1, 4}) {
            qwen_set_threads(threads);
            // The key and value matrices have the same shape but different seeds; swapping them
            // inside the fused kernel would otherwise go unseen.
            Weights a = makeWeights(FInt8, qr, cols, 1), b = makeWeights(FInt8, kvr, cols, 2),
                    c = makeWeights(FInt8, kvr, cols, 3);
            // The three buffers are reused for the Q4_0 and Q6_0 calls below. Each call has fresh
            // weights, so outputs left over from the format before would fail the comparison.
            std::vector<float> q(qr), k(kvr), v(kvr);
            qwen_matvec_int8_qkv(q.data(), k.data(), v.data(), a.i8.data(), a.scales.data(), b.i8.data(),
                                 b.scales.data(), c.i8.data(), c.scales.data(), x.data(), cols, qr, kvr);
            EXPECT_TRUE(sameBits(q, run(FInt8, a, x)));
            EXPECT_TRUE(sameBits(k, run(FInt8, b, x)));
            EXPECT_TRUE(sameBits(v, run(FInt8, c, x)));

            Weights a4 = makeWeights(FQ4, qr, cols, 4), b4 = makeWeights(FQ4, kvr, cols, 5),
                    c4 = makeWeights(FQ4, kvr, cols, 6);
            qwen_matvec_q4_0_qkv(q.data(), k.data(), v.data(), a4.q4.data(), b4.q4.data(), c4.q4.data(), x.data(),
                                 cols, qr, kvr);
            EXPECT_TRUE(sameBits(q, run(FQ4, a4, x)));
            EXPECT_TRUE(sameBits(k, run(FQ4, b4, x)));
            EXPECT_TRUE(sameBits(v, run(FQ4, c4, x)));

            Weights a6 = makeWeights(FQ6, qr, cols, 7), b6 = makeWeights(FQ6, kvr, cols, 8),
                    c6 = makeWeights(FQ6, kvr, cols, 9);
            qwen_matvec_q6_0_qkv(q.data(), k.data(), v.data(), a6.q6.data(), b6.q6.data(), c6.q6.data(), x.data(),
                                 cols, qr, kvr);
            EXPECT_TRUE(sameBits(q, run(FQ6, a6, x)));
            EXPECT_TRUE(sameBits(k, run(FQ6, b6, x)));
            EXPECT_TRUE(sameBits(v, run(FQ6, c6, x)));
        }
    }
}

// A tie goes to the lowest row index, so the result does not depend on how the rows are scanned.
TEST(TtsKernelsMatvec, GreedyHeadsTakeTheFirstLargest) {
    KernelStateGuard guard;
    // Rows built so that outputs are [1, 3, 3, 2] with x = e0 scaled.
    const int cols = 32;
    std::vector<int8_t> w(4 * cols, 0);
    std::vector<float> scales = {1.0f, 3.0f, 3.0f, 2.0f};
    // Only column 0 carries weight, so the outputs are in the ratio of the scales, 1 to 3 to 3 to
    // 2. Rows 1 and 2 tie for the largest, and the answer must be 1.
    for (int r = 0; r < 4; ++r) w[(size_t)r * cols] = 127;
    std::vector<float> x(cols, 0.0f);
    x[0] = 1.0f;
    // The head functions take columns before rows, the reverse of the matvec calls, and two
    // swapped ints would still compile.
    EXPECT_EQ(qwen_argmax_matvec_int8(x.data(), w.data(), scales.data(), cols, 4), 1);
    EXPECT_EQ(qwen_argmax_matvec_int8(x.data(), w.data(), scales.data(), cols, 1), 0);

    Weights q4 = makeWeights(FQ4, 300, 64, 12);
    auto xv = randomFloats(64, 13);
    auto y = run(FQ4, q4, xv);
    // The strict comparison keeps the earlier row on equal values, the same tie rule the kernel is
    // held to.
    int best = 0;
    for (int r = 1; r < 300; ++r)
        if (y[r] > y[best]) best = r;
    EXPECT_EQ(qwen_argmax_matvec_q4_0(xv.data(), q4.q4.data(), 64, 300), best);
}

namespace {

// Plain Q4_0 rows, random or at the extremes (every nibble 15 against activation codes of +-127:
// the largest partial sums the grouped kernels add in 16 bits).
std::vector<q4_0_block> q4Rows(int rows, int cols, uint32_t seed, bool extreme) {
    // Keeps only the blocks, including the spare one at the end; the decoded values are dropped
    // because callers compare with the plain kernel instead.
    if (!extreme) return makeWeights(FQ4, rows, cols, seed).q4;
    std::vector<q4_0_block> w((size_t)rows * (cols / 32) + 1);
    for (size_t i = 0; i < w.size(); ++i) {
        // Scales run from 0.01 to 0.07 and repeat every seven blocks, so neighbouring blocks
        // differ and a kernel that applied the wrong block's scale would be noticed.
        w[i].d = qwen_f32_to_f16(0.01f * (float)(1 + i % 7));
        // Every third block is all zero nibbles, which mean -8; the others are all 15, which mean
        // 7. Both ends of the code range are thus met in one row.
        memset(w[i].qs, i % 3 == 0 ? 0x00 : 0xFF, sizeof w[i].qs);
    }
    return w;
}

// Builds the copy with rows interleaved in groups of eight. Callers must keep the plain rows as
// well, since the grouped kernels take both and use the plain ones for rows after the last whole
// group.
std::vector<q4_0x8_block> grouped(const std::vector<q4_0_block>& plain, int rows, int cols) {
    // The spare block keeps data() on a real element should the count be zero, as with fewer rows
    // than one group.
    std::vector<q4_0x8_block> g(qwen_q4_0x8_blocks(rows, cols) + 1);
    qwen_pack_q4_0x8(plain.data(), rows, cols, g.data());
    return g;
}

}  // namespace

// The grouped Q4_0 products give the plain products' bits on every instruction set and thread
// count, for whole groups, for the rows after the last group, and where they fall back to the
// plain rows (columns not a multiple of 32 or past the activation buffer, integer dot turned off).
TEST(TtsKernelsMatvec, GroupedQ4GivesThePlainProductsBits) {
    KernelStateGuard guard;
    struct Case {
        int rows, cols;
        bool extreme;
        int noSdot;
    };
    // 7 rows make no whole group; 13, 300 and 2051 leave 5, 4 and 3 rows over. 40 columns, 8224
    // columns (257 blocks, past 8192) and the last case with the switch set are the ones that fall
    // back to plain rows.
    const Case cases[] = {{8, 32, false, 0},     {7, 64, false, 0},    {13, 96, false, 0},
                          {256, 1024, false, 0}, {300, 256, false, 0}, {2051, 128, false, 0},
                          {16, 8192, false, 0},  {24, 1024, true, 0},  {9, 64, true, 0},
                          {16, 40, false, 0},    {16, 8224, false, 0}, {264, 256, false, 1}};
    for (const Case& c : cases) {
        auto plain = q4Rows(c.rows, c.cols, 500 + c.rows + c.cols, c.extreme);
        auto g = grouped(plain, c.rows, c.cols);
        std::vector<float> x =
            c.extreme ? std::vector<float>(c.cols, 1.0f) : randomFloats(c.cols, 31 + c.rows);
        // With all magnitudes equal to 1 each activation code is at an extreme. Flipping every
        // third column mixes the signs, so large positive and negative partial sums both occur.
        if (c.extreme)
            for (int j = 0; j < c.cols; j += 3) x[j] = -1.0f;
        // Set before the oracle, because the plain product also follows this switch and its float
        // path has other bits than its integer path.
        qwen_matvec_set_switches(c.noSdot, 0);
        qwen_isa_force(QWEN_ISA_SCALAR);
        qwen_set_threads(1);
        std::vector<float> oracle(c.rows, -7.0f);
        qwen_matvec_q4_0(oracle.data(), plain.data(), x.data(), c.rows, c.cols);
        for (int isa : isaLevels())
            for (int threads : {1, 4}) {
                qwen_isa_force(isa);
                qwen_set_threads(threads);
                std::vector<float> y(c.rows, -7.0f);
                qwen_matvec_q4_0x8(y.data(), g.data(), plain.data(), x.data(), c.rows, c.cols);
                EXPECT_TRUE(sameBits(y, oracle)) << c.rows << "x" << c.cols << " isa " << qwen_isa_name(isa)
                                                 << " threads " << threads << " no_sdot " << c.noSdot;
            }
    }
}

// Fused query/key/value and the greedy head over grouped copies equal their plain forms, also
// with key/value rows that end in a partial group.
TEST(TtsKernelsMatvec, GroupedQ4QkvAndHeadEqualThePlainOnes) {
    KernelStateGuard guard;
    const int cols = 256;
    auto x = randomFloats(cols, 78);
    // 13 key and value rows are one whole group and five plain rows, so the fused call has to
    // combine both sources within one output.
    for (auto [qr, kvr] : {std::pair{16, 8}, std::pair{24, 13}, std::pair{256, 128}}) {
        for (int isa : isaLevels())
            for (int threads : {1, 4}) {
                SCOPED_TRACE(std::to_string(qr) + "/" + std::to_string(kvr) + " isa " + qwen_isa_name(isa) +
                             " threads " + std::to_string(threads));
                qwen_isa_force(isa);
                qwen_set_threads(threads);
                auto a = q4Rows(qr, cols, 40, false), b = q4Rows(kvr, cols, 41, false),
                     c = q4Rows(kvr, cols, 42, false);
                auto ga = grouped(a, qr, cols), gb = grouped(b, kvr, cols), gc = grouped(c, kvr, cols);
                std::vector<float> q(qr), k(kvr), v(kvr), pq(qr), pk(kvr), pv(kvr);
                // Both sides run under the same instruction set and thread count, so a mismatch
                // here points at the grouping and not at the plain kernel.
                qwen_matvec_q4_0x8_qkv(q.data(), k.data(), v.data(), ga.data(), gb.data(), gc.data(),
                                       a.data(), b.data(), c.data(), x.data(), cols, qr, kvr);
                qwen_matvec_q4_0_qkv(pq.data(), pk.data(), pv.data(), a.data(), b.data(), c.data(), x.data(),
                                     cols, qr, kvr);
                EXPECT_TRUE(sameBits(q, pq));
                EXPECT_TRUE(sameBits(k, pk));
                EXPECT_TRUE(sameBits(v, pv));
                EXPECT_EQ(qwen_argmax_matvec_q4_0x8(x.data(), ga.data(), a.data(), cols, qr),
                          qwen_argmax_matvec_q4_0(x.data(), a.data(), cols, qr));
            }
    }
}

namespace {

// The matrices of one q/k/v product in one format, with the single products' results.
struct QkvCase {
    const char* name;
    // Descriptors that borrow their pointers from the QkvWeights given to qkvCase, which must
    // outlive them. They start zeroed, so forms that are not filled in stay null.
    qwen_weights wq{}, wk{}, wv{};
    std::vector<float> q, k, v;
};

// QQ6 must stay last: the row-share test counts through these values as ints and takes QQ6 + 1 to
// mean bf16 rows.
enum QkvForm { QInt8, QQ4, QQ4Grouped, QQ6 };

// Owns the storage behind a QkvCase. The grouped vectors stay empty unless the form is QQ4Grouped.
struct QkvWeights {
    Weights a, b, c;
    std::vector<q4_0x8_block> ga, gb, gc;
};

// Fills w, points the descriptors into it and computes the expected rows with three single
// products. Those run under the settings in force at the call, so callers choose instruction set
// and threads first.
QkvCase qkvCase(QkvForm form, QkvWeights& w, int qr, int kvr, int cols, const std::vector<float>& x) {
    const Format f = form == QInt8 ? FInt8 : form == QQ6 ? FQ6 : FQ4;
    w.a = makeWeights(f, qr, cols, 61);
    w.b = makeWeights(f, kvr, cols, 62);
    w.c = makeWeights(f, kvr, cols, 63);
    QkvCase c;
    c.name = form == QInt8 ? "int8" : form == QQ4 ? "q4_0" : form == QQ4Grouped ? "grouped q4_0" : "q6_0";
    auto fill = [&](qwen_weights& d, Weights& s, std::vector<q4_0x8_block>& g, int rows) {
        d.i8 = s.i8.empty() ? nullptr : s.i8.data();
        d.i8_scale = s.scales.empty() ? nullptr : s.scales.data();
        d.q4 = s.q4.empty() ? nullptr : s.q4.data();
        d.q6 = s.q6.empty() ? nullptr : s.q6.data();
        // The grouped form sets the plain pointer as well as the grouped one. Its expected rows
        // come from the plain product, whose bits the grouped kernels must match.
        if (form == QQ4Grouped) {
            g = grouped(s.q4, rows, cols);
            d.q4x8 = g.data();
        }
    };
    fill(c.wq, w.a, w.ga, qr);
    fill(c.wk, w.b, w.gb, kvr);
    fill(c.wv, w.c, w.gc, kvr);
    c.q = run(f, w.a, x);
    c.k = run(f, w.b, x);
    c.v = run(f, w.c, x);
    return c;
}

// What the follow-ups saw: how often each group's ran and whether its rows were written by then.
struct GroupWatch {
    const QkvCase* want;
    const float *q, *k, *v;
    // Query heads per key/value group and the size of one head in rows; together they give the
    // range of rows each group owns.
    int perGroup, hd;
    // The counters are atomic because the hooks may be called from several worker threads. The
    // arrays hold up to 64 groups and 8 shares; the shapes tested need at most 8 groups and 6
    // shares.
    std::atomic<int> runs[64];
    std::atomic<int> rowsIn[64];
    // Share starts: per group and share, and those that came after the group's follow-up or named
    // another share count than the group's first.
    std::atomic<int> starts[64][8];
    // 0 means that no share of the group has started; the first start stores its share count here.
    std::atomic<int> shares[64];
    std::atomic<int> badStarts[64];
};

void watchShareStart(int g, int share, int shares, void* user) {
    GroupWatch& w = *(GroupWatch*)user;
    int seen = 0;
    // Only the first start of a group finds 0 and stores its count. Later ones leave it alone and
    // are compared with it below, so two starts that disagree are caught whichever comes first.
    w.shares[g].compare_exchange_strong(seen, shares);
    // The range tests also protect the array index below. A bad start is counted and not recorded,
    // so the test sees it both in badStarts and as a missing start.
    if (share < 0 || share >= shares || shares > 8 || w.runs[g].load() != 0 || w.shares[g].load() != shares) {
        w.badStarts[g].fetch_add(1);
        return;
    }
    w.starts[g][share].fetch_add(1);
}

void watchGroup(int g, void* user) {
    GroupWatch& w = *(GroupWatch*)user;
    // With 16 query heads, 8 groups and head size 16, a group owns 32 query rows and 16 rows each
    // of key and value. Group 3 then begins at query row 96 and at key and value row 48.
    const size_t qn = (size_t)w.perGroup * w.hd, qo = (size_t)g * qn, ko = (size_t)g * w.hd;
    // Compares the group's rows at the moment of the callback. A row still to be written holds the
    // -7 filling and differs, so a follow-up that comes too early leaves rowsIn at 0 even if the
    // final output is right.
    bool in = memcmp(w.q + qo, w.want->q.data() + qo, qn * 4) == 0 &&
              memcmp(w.k + ko, w.want->k.data() + ko, (size_t)w.hd * 4) == 0 &&
              memcmp(w.v + ko, w.want->v.data() + ko, (size_t)w.hd * 4) == 0;
    w.runs[g].fetch_add(1);
    if (in) w.rowsIn[g].fetch_add(1);
}

}  // namespace

// The q/k/v product split by key/value group gives the single products' bits in every quantised
// form, on every instruction set and thread count, and runs each group's follow-up exactly once,
// after that group's rows are all written; every share's start hook runs once, before its group's
// follow-up; shapes and forms it cannot split are refused untouched.
TEST(TtsKernelsMatvec, QkvByGroupsGivesTheSingleProductsAndFollowsEachGroupOnceItsRowsAreIn) {
    KernelStateGuard guard;
    const int cols = 256;
    auto x = randomFloats(cols, 79);
    struct Shape3 {
        int heads, kv, hd;
    };
    // The shapes have 2, 4 and 2 query heads per group. The second is a single group, and the
    // third has a head size of 24, a multiple of 8 but not of 16.
    for (Shape3 s : {Shape3{16, 8, 16}, Shape3{4, 1, 8}, Shape3{6, 3, 24}})
        for (QkvForm form : {QInt8, QQ4, QQ4Grouped, QQ6})
            for (int isa : isaLevels())
                for (int threads : {1, 2, 4}) {  // 2: a group's query rows as one share
                    // Must come before qkvCase, so that the expected single products are computed
                    // under the same settings as the split one.
                    qwen_isa_force(isa);
                    qwen_set_threads(threads);
                    QkvWeights w;
                    const int qr = s.heads * s.hd, kvr = s.kv * s.hd;
                    QkvCase c = qkvCase(form, w, qr, kvr, cols, x);
                    SCOPED_TRACE(std::string(c.name) + " heads " + std::to_string(s.heads) + "/" +
                                 std::to_string(s.kv) + " isa " + qwen_isa_name(isa) + " threads " +
                                 std::to_string(threads));
                    std::vector<float> q(qr, -7.0f), k(kvr, -7.0f), v(kvr, -7.0f);
                    // The empty braces zero the counters. The watch points into c and the three
                    // output vectors, so they must stay in place until the call has returned.
                    GroupWatch watch{&c, q.data(), k.data(), v.data(), s.heads / s.kv, s.hd, {}, {}, {}, {}, {}};
                    ASSERT_EQ(qwen_matvec_qkv_groups_fetching(q.data(), k.data(), v.data(), &c.wq, &c.wk, &c.wv,
                                                              x.data(), cols, s.heads, s.kv, s.hd, watchGroup,
                                                              watchShareStart, &watch),
                              0);
                    EXPECT_TRUE(sameBits(q, c.q));
                    EXPECT_TRUE(sameBits(k, c.k));
                    EXPECT_TRUE(sameBits(v, c.v));
                    for (int g = 0; g < s.kv; ++g) {
                        EXPECT_EQ(watch.runs[g].load(), 1) << "group " << g;
                        EXPECT_EQ(watch.rowsIn[g].load(), 1) << "group " << g;
                        // A group's query rows in one share or one per head, then its key and value heads.
                        const int shares = watch.shares[g].load();
                        // For 4 query heads over one group this allows 3 shares or 6; with two
                        // query heads per group it allows 3 or 4.
                        EXPECT_TRUE(shares == 3 || shares == s.heads / s.kv + 2) << "group " << g << ": " << shares;
                        EXPECT_EQ(watch.badStarts[g].load(), 0) << "group " << g;
                        for (int i = 0; i < shares && i < 8; ++i)
                            EXPECT_EQ(watch.starts[g][i].load(), 1) << "group " << g << " share " << i;
                    }
                }

    qwen_isa_force(-1);
    qwen_set_threads(4);
    QkvWeights w;
    QkvCase c = qkvCase(QInt8, w, 64, 32, cols, x);
    QkvWeights w4;
    QkvCase c4 = qkvCase(QQ4, w4, 64, 32, cols, x);
    auto bf = randomBf16((size_t)64 * cols, 80);
    qwen_weights bf16Only{};
    bf16Only.bf16 = bf.data();
    struct Refused {
        const char* why;
        qwen_weights wq, wk, wv;
        int heads, kv, hd;
    };
    // Each entry breaks one rule, while the rows it implies still fit the buffers: head size 4
    // with 16 and 8 heads again makes 64 query and 32 key rows. A refusal therefore comes from the
    // named reason and not from a size.
    for (const Refused& r : {Refused{"bf16 rows", bf16Only, bf16Only, bf16Only, 4, 2, 16},
                             Refused{"mixed forms", c.wq, c4.wk, c.wv, 4, 2, 16},
                             Refused{"head size not a multiple of 8", c.wq, c.wk, c.wv, 16, 8, 4},
                             Refused{"heads not a multiple of the groups", c.wq, c.wk, c.wv, 3, 2, 16}}) {
        SCOPED_TRACE(r.why);
        std::vector<float> q(64, -7.0f), k(32, -7.0f), v(32, -7.0f);
        GroupWatch watch{&c, q.data(), k.data(), v.data(), 1, r.hd, {}, {}, {}, {}, {}};
        EXPECT_EQ(qwen_matvec_qkv_groups(q.data(), k.data(), v.data(), &r.wq, &r.wk, &r.wv, x.data(), cols, r.heads,
                                         r.kv, r.hd, watchGroup, &watch),
                  -1);
        // A refused call must not run the follow-up, or a caller falling back to another product
        // would have its group work done twice.
        EXPECT_EQ(watch.runs[0].load(), 0);
        for (float f : q) ASSERT_EQ(f, -7.0f);
    }
}

namespace {

struct ShareLog {
    const std::vector<float>* want;
    const float* y;
    // Guards shares and rowsIn, since shares may be handed over by several threads at once.
    std::mutex lock;
    std::vector<std::pair<int, int>> shares;
    bool rowsIn = true;
};

// Receives the half-open row range from first up to but not including end. The compare runs
// outside the lock, as it only reads rows that should be finished; once rowsIn is false it stays
// false.
void logShare(int first, int end, void* user) {
    ShareLog& log = *(ShareLog*)user;
    bool in = memcmp(log.y + first, log.want->data() + first, sizeof(float) * (size_t)(end - first)) == 0;
    std::lock_guard<std::mutex> g(log.lock);
    log.shares.emplace_back(first, end);
    log.rowsIn = log.rowsIn && in;
}

}  // namespace

// A product followed share by share gives the single product's bits; its shares cover every row
// once, start at multiples of the alignment and are handed over only once their rows are written.
// bf16 rows take the single product and hand over all rows at once.
TEST(TtsKernelsMatvec, RowsThenHandsOverEveryShareOnceAlignedAndAfterItsRows) {
    KernelStateGuard guard;
    const int cols = 256;
    auto x = randomFloats(cols, 81);
    // 6 rows are too few to split, while 300 and 1030 are split on four threads. 6 and 1030 are
    // not multiples of 4, so the last share may end off the alignment; only the starts are held to
    // it.
    for (int rows : {6, 300, 1030})
        for (int align : {2, 4})
            for (int form = QInt8; form <= QQ6 + 1; ++form)  // the last: bf16 rows
                for (int threads : {1, 4}) {
                    qwen_set_threads(threads);
                    const bool bf16 = form > QQ6;
                    QkvWeights w;
                    // For bf16 the int8 case is built merely to have a valid one; its descriptor
                    // and expected rows are replaced below.
                    QkvCase c = qkvCase(bf16 ? QInt8 : (QkvForm)form, w, rows, 8, cols, x);
                    auto bf = randomBf16((size_t)rows * cols, 82);
                    qwen_weights m = c.wq;
                    std::vector<float> want = c.q;
                    if (bf16) {
                        // Starts from an empty descriptor so that no int8 pointer is left beside
                        // the bf16 one and the kernel has a single form to choose.
                        m = qwen_weights{};
                        m.bf16 = bf.data();
                        want.assign(rows, 0.0f);
                        qwen_matvec_bf16(want.data(), bf.data(), x.data(), rows, cols);
                    }
                    SCOPED_TRACE(std::string(bf16 ? "bf16" : c.name) + " rows " + std::to_string(rows) + " align " +
                                 std::to_string(align) + " threads " + std::to_string(threads));
                    std::vector<float> y(rows, -7.0f);
                    ShareLog log;
                    log.want = &want;
                    log.y = y.data();
                    qwen_matvec_rows_then(y.data(), &m, x.data(), rows, cols, align, logShare, &log);
                    EXPECT_TRUE(sameBits(y, want));
                    EXPECT_TRUE(log.rowsIn);
                    // Shares arrive in the order the threads finish. Once sorted, each must begin
                    // where the one before ended, and the last must end at rows, which rules out
                    // gaps and overlaps: (0, 150) and (150, 300) would pass for 300 rows.
                    std::sort(log.shares.begin(), log.shares.end());
                    int next = 0;
                    for (auto [first, end] : log.shares) {
                        EXPECT_EQ(first, next);
                        EXPECT_EQ(first % align, 0);
                        EXPECT_LT(first, end);
                        next = end;
                    }
                    EXPECT_EQ(next, rows);
                    // One share per configured thread.
                    if (threads == 4 && rows >= 300 && !bf16) {
                        EXPECT_EQ(log.shares.size(), 4u);
                    }
                }
}

// A parallel product is split into as many tasks as threads are configured (each row computed once,
// by the task whose share holds it); below the row threshold it runs on the calling thread, and the
// fused Q4_0 product splits even 16 + 2 x 8 rows, where the fused int8 one makes three single calls.
TEST(TtsKernelsMatvec, AParallelProductRunsOneTaskPerConfiguredThread) {
    KernelStateGuard guard;
    const int cols = 256;
    auto x = randomFloats(cols, 91);
    // One matrix per format serves as query, key and value alike, because this test looks at the
    // number of tasks and not at the outputs.
    const Weights i8 = makeWeights(FInt8, 256, cols, 92), q4 = makeWeights(FQ4, 256, cols, 93),
                  q6 = makeWeights(FQ6, 256, cols, 94);
    const std::vector<q4_0x8_block> g4 = grouped(q4.q4, 256, cols);
    const std::vector<uint16_t> bf = randomBf16((size_t)256 * cols, 95, 0.05f);
    std::vector<float> y(256), k(256), v(256);
    // The lambdas capture the matrices and buffers by reference, so the table must not outlive
    // this scope. Parallel and serial entries are mixed, so a serial product that left the earlier
    // task count standing would be caught.
    const struct {
        const char* name;
        std::function<void()> product;
        bool parallel;
    } cases[] = {
        {"int8 256", [&] { qwen_matvec_int8(y.data(), i8.i8.data(), i8.scales.data(), x.data(), 256, cols); }, true},
        {"int8 255", [&] { qwen_matvec_int8(y.data(), i8.i8.data(), i8.scales.data(), x.data(), 255, cols); }, false},
        {"q4_0 256", [&] { qwen_matvec_q4_0(y.data(), q4.q4.data(), x.data(), 256, cols); }, true},
        {"q4_0 255", [&] { qwen_matvec_q4_0(y.data(), q4.q4.data(), x.data(), 255, cols); }, false},
        {"q6_0 256", [&] { qwen_matvec_q6_0(y.data(), q6.q6.data(), x.data(), 256, cols); }, true},
        {"grouped q4_0 256", [&] { qwen_matvec_q4_0x8(y.data(), g4.data(), q4.q4.data(), x.data(), 256, cols); }, true},
        {"int8 qkv 128 + 2 x 64",
         [&] {
             // 128 + 2 x 64 is exactly 256 rows: the fused call is measured by the total, although
             // each part alone is below the threshold.
             qwen_matvec_int8_qkv(y.data(), k.data(), v.data(), i8.i8.data(), i8.scales.data(), i8.i8.data(),
                                  i8.scales.data(), i8.i8.data(), i8.scales.data(), x.data(), cols, 128, 64);
         },
         true},
        {"int8 qkv 16 + 2 x 8",
         [&] {
             qwen_matvec_int8_qkv(y.data(), k.data(), v.data(), i8.i8.data(), i8.scales.data(), i8.i8.data(),
                                  i8.scales.data(), i8.i8.data(), i8.scales.data(), x.data(), cols, 16, 8);
         },
         false},
        {"q4_0 qkv 16 + 2 x 8",
         [&] {
             qwen_matvec_q4_0_qkv(y.data(), k.data(), v.data(), q4.q4.data(), q4.q4.data(), q4.q4.data(), x.data(),
                                  cols, 16, 8);
         },
         true},
        {"q6_0 qkv 128 + 2 x 64",
         [&] {
             qwen_matvec_q6_0_qkv(y.data(), k.data(), v.data(), q6.q6.data(), q6.q6.data(), q6.q6.data(), x.data(),
                                  cols, 128, 64);
         },
         true},
        {"bf16 256", [&] { qwen_matvec_bf16(y.data(), bf.data(), x.data(), 256, cols); }, true},
        {"bf16 255", [&] { qwen_matvec_bf16(y.data(), bf.data(), x.data(), 255, cols); }, false},
        {"bf16 qkv 128 + 2 x 64",
         [&] {
             qwen_matvec_bf16_qkv(y.data(), k.data(), v.data(), bf.data(), bf.data(), bf.data(), x.data(),
                                  cols, 128, 64);
         },
         true},
        {"bf16 qkv 127 + 2 x 64",
         [&] {
             // One query row fewer makes 255 rows in total, just under the threshold.
             qwen_matvec_bf16_qkv(y.data(), k.data(), v.data(), bf.data(), bf.data(), bf.data(), x.data(),
                                  cols, 127, 64);
         },
         false},
    };
    // Two thread counts show that the number of tasks follows the setting and is not fixed.
    for (int threads : {3, 4})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            qwen_set_threads(threads);
            c.product();
            // Read straight after the product, because the counter describes the latest one. It is
            // 0 when the work stayed on the calling thread.
            EXPECT_EQ(qwen_matvec_last_tasks(), c.parallel ? threads : 0);
        }
}
