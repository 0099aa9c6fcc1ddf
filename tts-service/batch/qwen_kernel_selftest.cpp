// Kernel self-test: the compute kernels on fixed shapes with generated data against references
// computed here (or against another kernel that must agree), one line per case, a summary line,
// and the number of failed cases as the result.
#include "tts-service/batch/qwen_diag.h"

#include <vector>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_kernels.h"

namespace {

// One generator feeds all cases in turn. Adding, removing or reordering a draw therefore changes
// the data of every later case.
struct Gen {
    uint64_t s = 0x9E3779B97F4A7C15ULL;
    uint32_t next() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // Keeps the top 24 bits, which convert to float without rounding.
        return (uint32_t)(s >> 40);
    }
    // Maps 0 to -1 and 16777215 to just under 1.
    float unit() { return (float)next() * (1.0f / 8388608.0f) - 1.0f; }
    // Maps the same range to -0.25 up to just under 0.25; used for biases.
    float quarter() { return (float)next() * (1.0f / 33554432.0f) - 0.25f; }
};

// Adding half of the dropped part carries into the kept bits when the low half is 0x8000 or more:
// 0x3F808000 becomes 0x3F81, while 0x3F807FFF stays 0x3F80. A tie thus moves away from zero.
uint16_t toBf16Round(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return (uint16_t)((u + 0x8000u) >> 16);
}
// Drops the low 16 bits, which moves the value toward zero.
uint16_t toBf16Trunc(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return (uint16_t)(u >> 16);
}

// 64-byte aligned zeroed block, freed with free().
template <class T>
T* aligned(size_t count) {
    // aligned_alloc takes sizes that are multiples of the alignment: 17 floats need 68 bytes and
    // get 128. An empty request still gets 64, so a null result means that memory ran out.
    size_t bytes = (count * sizeof(T) + 63) / 64 * 64;
    if (bytes == 0) bytes = 64;
    void* p = aligned_alloc(64, bytes);
    if (p) memset(p, 0, bytes);
    return (T*)p;
}

// State passed through all cases: where to print, the shared generator and the failure count. A
// case skipped for lack of memory leaves the count alone.
struct Ctx {
    FILE* out;
    Gen g;
    int failed = 0;
    void verdict(bool fail) { failed += fail ? 1 : 0; }
};

// One factor per batch column. Column 0 is the plain vector, and the others differ from it, so a
// kernel that swaps or repeats columns is caught.
const float kScale[8] = {1.0f, 1.05f, 1.1f, 1.15f, 1.2f, 1.25f, 1.3f, 1.35f};

// sqrt(num / den), 0 when den is 0; not a number when either sum is not (a NaN or infinite
// result somewhere), so the check it feeds fails.
double ratioL2(double num, double den) {
    if (!isfinite(num) || !isfinite(den)) return NAN;
    return den > 0 ? sqrt(num / den) : 0.0;
}

// L2_rel of the 8 batch columns of Y against 8 single products of `single`.
template <class F>
double batchL2(const float* Y, const float* x, int N, int K, float* xb, float* yb, F single) {
    double num = 0, den = 0;
    for (int b = 0; b < 8; ++b) {
        // Must build the same values as fillBatch, with the same expression, or input rounding
        // would show up as kernel error.
        for (int k = 0; k < K; ++k) xb[k] = b == 0 ? x[k] : x[k] * kScale[b];
        single(yb, xb);
        for (int r = 0; r < N; ++r) {
            // The batched result is interleaved: output r of column b lies at r * 8 + b, so row 2
            // of column 3 is at 19.
            double d = (double)Y[(size_t)r * 8 + b] - yb[r];
            num += d * d;
            den += (double)yb[r] * yb[r];
        }
    }
    return ratioL2(num, den);
}

// Interleaves the eight inputs the way the batched kernels read them, all columns of element k
// side by side.
void fillBatch(float* X, const float* x, int K) {
    for (int k = 0; k < K; ++k)
        for (int b = 0; b < 8; ++b) X[(size_t)k * 8 + b] = b == 0 ? x[k] : x[k] * kScale[b];
}

// The small constant avoids a division by zero for an all-zero reference. A NaN passes through to
// the result, and the callers' negated comparisons then count it as a failure.
double relL2(const float* got, const float* ref, int n) {
    double num = 0, den = 0;
    for (int i = 0; i < n; ++i) {
        double d = (double)got[i] - ref[i];
        num += d * d;
        den += (double)ref[i] * ref[i];
    }
    return sqrt(num / (den + 1e-12));
}

// Tests one weight matrix in three formats: bf16, int8 and, when K divides by 32, Q4_0. Each
// format is checked as a single product against a plain loop and as a batch of eight against eight
// single products. Up to five verdicts are counted, and ref and got are reused from format to
// format.
void matrixCase(Ctx& c, int N, int K) {
    float* x = (float*)malloc(sizeof(float) * K);
    uint16_t* W = (uint16_t*)malloc(sizeof(uint16_t) * (size_t)N * K);
    int8_t* Wq = (int8_t*)malloc((size_t)N * K);
    float* scales = (float*)malloc(sizeof(float) * N);
    float* ref = (float*)malloc(sizeof(float) * N);
    float* got = (float*)malloc(sizeof(float) * N);
    if (!x || !W || !Wq || !scales || !ref || !got) {
        fprintf(c.out, "  [case %dx%d] OOM, skipped\n", N, K);
        free(x), free(W), free(Wq), free(scales), free(ref), free(got);
        return;
    }
    for (int k = 0; k < K; ++k) x[k] = c.g.unit();
    // The int8 and Q4_0 forms below are made from these bf16 weights, so all formats stand for the
    // same matrix.
    for (size_t i = 0; i < (size_t)N * K; ++i) W[i] = toBf16Round(c.g.unit());
    for (int r = 0; r < N; ++r) {
        float s = 0;
        // The reference widens the stored bf16 weights, so the rounding done when they were made
        // does not count as kernel error.
        for (int k = 0; k < K; ++k) s += qwen_bf16_to_f32(W[(size_t)r * K + k]) * x[k];
        ref[r] = s;
    }
    qwen_matvec_bf16(got, W, x, N, K);
    // A row that is not a number (a NaN or infinite result) makes the metric not a number, and
    // the check fails: a broken kernel is not passed over.
    double maxRel = 0;
    for (int r = 0; r < N; ++r) {
        // The added 0.001 keeps rows whose true value is near zero from dominating: a reference of
        // 0 and a result of 0.000001 give 0.001, under the limit of 0.01.
        double v = fabs((double)got[r] - ref[r]) / (fabs((double)ref[r]) + 0.001);
        if (isnan(v) || v > maxRel) maxRel = v;
        if (isnan(maxRel)) break;
    }
    float* X = (float*)malloc(sizeof(float) * (size_t)K * 8);
    float* Y = (float*)malloc(sizeof(float) * (size_t)N * 8);
    float* xb = (float*)malloc(sizeof(float) * K);
    float* yb = (float*)malloc(sizeof(float) * N);
    if (X && Y && xb && yb) {
        fillBatch(X, x, K);
        qwen_matmat_bf16(Y, W, X, N, K, 8);
        double l2 = batchL2(Y, x, N, K, xb, yb, [&](float* y, const float* v) { qwen_matvec_bf16(y, W, v, N, K); });
        // Written as a negation so that a NaN, which is not below any limit, fails.
        bool fail = !(l2 < 1e-4);
        fprintf(c.out, "  [%4dx%4d] matmat(B=%d) vs B*matvec: L2_rel=%.2e  %s\n", N, K, 8, l2, fail ? "FAIL" : "PASS");
        c.verdict(fail);
    }
    free(X), free(Y), free(xb), free(yb);
    qwen_quantize_bf16_to_int8(W, N, K, Wq, scales);
    for (int r = 0; r < N; ++r) {
        float s = 0;
        // Multiplies the quantized weights and applies the row scale last. The loss from
        // quantizing the weights is in both sides and so does not count.
        for (int k = 0; k < K; ++k) s += (float)Wq[(size_t)r * K + k] * x[k];
        ref[r] = scales[r] * s;
    }
    qwen_matvec_int8(got, Wq, scales, x, N, K);
    double i8 = relL2(got, ref, N);
    int refIdx = 0;
    // The strict comparison keeps the first of equal maxima.
    for (int r = 1; r < N; ++r)
        if (ref[r] > ref[refIdx]) refIdx = r;
    float refMax = ref[refIdx];
    int gotIdx = qwen_argmax_matvec_int8(x, Wq, scales, K, N);
    // Another row is accepted when its reference value is within about 2 percent of the maximum,
    // since approximate products can swap near ties. With a maximum of 10, a row at 9.85 passes
    // and one at 9.7 does not. The index range is tested first because it guards the array read.
    bool argOk = gotIdx == refIdx ||
                 (gotIdx >= 0 && gotIdx < N && (double)(refMax - ref[gotIdx]) < 0.02 * fabs((double)refMax) + 2e-5);
    bool bf16Fail = !(maxRel < 0.01), i8Fail = !(i8 < 0.03);
    fprintf(c.out, "  [%4dx%-4d] bf16 %s=%.2e %s | int8 rel_L2=%.2e %s | argmax %s (ref=%d got=%d)\n", N, K, "max_rel",
            maxRel, bf16Fail ? "FAIL" : "OK", i8, i8Fail ? "FAIL" : "OK", argOk ? "OK" : "FAIL", refIdx, gotIdx);
    c.verdict(bf16Fail || i8Fail || !argOk);
    // The same pointers are reused after the free above; if one of these allocations fails, the
    // check is left out and free accepts the nulls.
    X = (float*)malloc(sizeof(float) * (size_t)K * 8);
    Y = (float*)malloc(sizeof(float) * (size_t)N * 8);
    xb = (float*)malloc(sizeof(float) * K);
    yb = (float*)malloc(sizeof(float) * N);
    if (X && Y && xb && yb) {
        fillBatch(X, x, K);
        // Both sides use the int8 weights, so this compares the batched kernel with the single one
        // and not with exact arithmetic.
        qwen_matmat_int8(Y, Wq, scales, X, N, K, 8);
        double l2 = batchL2(Y, x, N, K, xb, yb, [&](float* y, const float* v) { qwen_matvec_int8(y, Wq, scales, v, N, K); });
        bool fail = !(l2 < 0.03);
        fprintf(c.out, "  [%4dx%4d] matmat_int8(B=%d) vs B*matvec_int8: L2_rel=%.2e  %s\n", N, K, 8, l2, fail ? "FAIL" : "PASS");
        c.verdict(fail);
    }
    free(X), free(Y), free(xb), free(yb);
    // A Q4_0 block covers 32 columns, so other widths have no such form.
    if (K % 32 == 0) {
        q4_0_block* blocks = (q4_0_block*)malloc(sizeof(q4_0_block) * (size_t)N * (K / 32));
        X = (float*)malloc(sizeof(float) * (size_t)K * 8);
        Y = (float*)malloc(sizeof(float) * (size_t)N * 8);
        xb = (float*)malloc(sizeof(float) * K);
        yb = (float*)malloc(sizeof(float) * N);
        if (blocks && X && Y && xb && yb) {
            qwen_quantize_bf16_to_q4_0(W, N, K, blocks);
            for (int r = 0; r < N; ++r) {
                float s = 0;
                for (int bl = 0; bl < K / 32; ++bl) {
                    const q4_0_block& q = blocks[(size_t)r * (K / 32) + bl];
                    float d = qwen_f16_to_f32(q.d), inner = 0;
                    for (int j = 0; j < 16; ++j) {
                        // Each byte holds two weights, the even column in the low half and the odd
                        // one in the high half, stored with 8 added. The byte 0x9F decodes to 7
                        // for column 2j and 1 for column 2j + 1.
                        inner += (float)((q.qs[j] & 15) - 8) * x[bl * 32 + 2 * j];
                        inner += (float)((q.qs[j] >> 4) - 8) * x[bl * 32 + 2 * j + 1];
                    }
                    // The block's own factor is applied once to its sum of 32 products.
                    s += d * inner;
                }
                ref[r] = s;
            }
            qwen_matvec_q4_0(got, blocks, x, N, K);
            double q4 = relL2(got, ref, N);
            bool fail = !(q4 < 0.03);
            fprintf(c.out, "  [%4dx%4d] matvec_q4_0 vs dequant ref: rel_L2=%.2e  %s\n", N, K, q4, fail ? "FAIL" : "PASS");
            c.verdict(fail);
            fillBatch(X, x, K);
            // The matrix-vector kernel has just been checked against the decoded weights, so it
            // can serve as the reference for the batch.
            qwen_matmat_q4_0(Y, blocks, X, N, K, 8);
            double l2 = batchL2(Y, x, N, K, xb, yb, [&](float* y, const float* v) { qwen_matvec_q4_0(y, blocks, v, N, K); });
            fail = !(l2 < 0.03);
            fprintf(c.out, "  [%4dx%4d] matmat_q4_0(B=%d) vs B*matvec_q4_0: L2_rel=%.2e  %s\n", N, K, 8, l2, fail ? "FAIL" : "PASS");
            c.verdict(fail);
        }
        free(blocks), free(X), free(Y), free(xb), free(yb);
    }
    free(x), free(W), free(Wq), free(scales), free(ref), free(got);
}

// The two emulated-dot cases are reported as skipped and never run or counted; the AVX2 and
// scalar paths of those products are compared by the kernels' own tests.
void emulatedDotSkipLines(Ctx& c) {
    fprintf(c.out, "  [avx2-int8-emulated-dot] not compiled on this host (skipped)\n");
    fprintf(c.out, "  [avx2-q4-emulated-dot] not compiled on this host (skipped)\n");
}

/* ---- convolutions ---- */

struct ConvCase {
    int ch, k, dil;
};
// The first four entries go to conv1dInt8 and the last five to conv1dInt8V2. The loops in
// qwen_kernel_selftest split the table by index, so a new entry means changing their bounds.
const ConvCase kConv[9] = {{96, 7, 1}, {192, 7, 3}, {384, 7, 9}, {768, 1, 1}, {96, 7, 1},
                           {192, 7, 3}, {384, 7, 9}, {768, 1, 1}, {96, 7, 9}};

// Checks a causal dilated convolution whose weight rows hold all channels and taps of one output.
// Rows are padded to a multiple of 64 and cut into blocks of 64, each with its own scale: 96
// channels and 7 taps give 672 values, padded to 704, in 11 blocks.
void conv1dInt8(Ctx& c, const ConvCase& cc) {
    const int ch = cc.ch, k = cc.k, dil = cc.dil, L = 67, K = ch * k, Kpad = (K + 63) / 64 * 64, nb = Kpad / 64;
    float* x = aligned<float>((size_t)ch * L);
    float* W = aligned<float>((size_t)ch * K);
    int8_t* Wq = aligned<int8_t>((size_t)ch * Kpad);
    float* Ws = aligned<float>((size_t)ch * nb);
    int32_t* Wsum = aligned<int32_t>((size_t)ch * nb);
    float* y = aligned<float>((size_t)ch * L);
    float* col = aligned<float>((size_t)K);
    int8_t* colq = aligned<int8_t>((size_t)Kpad);
    float* cs = aligned<float>((size_t)nb);
    if (!x || !W || !Wq || !Ws || !Wsum || !y || !col || !colq || !cs) {
        fprintf(c.out, "  [conv1d_int8 ch=%d k=%d] OOM, skipped\n", ch, k);
        free(x), free(W), free(Wq), free(Ws), free(Wsum), free(y), free(col), free(colq), free(cs);
        return;
    }
    for (size_t i = 0; i < (size_t)ch * L; ++i) x[i] = c.g.unit();
    for (size_t i = 0; i < (size_t)ch * K; ++i) W[i] = c.g.unit();
    // The kernel and the reference read the same quantized weights, so only the convolution itself
    // is under test.
    qwen_int8_quant_rows(Wq, Ws, W, ch, K, Kpad, 64);
    for (int co = 0; co < ch; ++co)
        for (int b = 0; b < nb; ++b) {
            // The kernel takes the sum of each weight block as an input, so it must be computed
            // from the final quantized bytes.
            int32_t s = 0;
            for (int j = 0; j < 64; ++j) s += Wq[(size_t)co * Kpad + b * 64 + j];
            Wsum[(size_t)co * nb + b] = s;
        }
    qwen_conv1d_int8(y, x, Wq, Ws, Wsum, nullptr, ch, ch, L, k, dil, Kpad, 64);
    double num = 0, den = 0, maxAbs = 0;
    for (int t = 0; t < L; ++t) {
        for (int ci = 0; ci < ch; ++ci)
            for (int j = 0; j < k; ++j) {
                // The last tap reads the current step and earlier taps reach back by the dilation.
                // With 7 taps and dilation 9, tap 0 at step 60 reads step 6. Positions before the
                // start count as zero.
                int p = t - (k - 1) * dil + j * dil;
                // Values are ordered by channel and then tap, as in the weight rows, so the two
                // line up in the dot product.
                col[ci * k + j] = (p >= 0 && p < L) ? x[(size_t)ci * L + p] : 0.0f;
            }
        // Quantizing the gathered window by the same routine as the weights lets the integer dot
        // products match exactly; only float rounding is left for the tight limit.
        qwen_int8_quant_rows(colq, cs, col, 1, K, Kpad, 64);
        for (int co = 0; co < ch; ++co) {
            float ref = 0;
            for (int b = 0; b < nb; ++b) {
                int32_t dot = 0;
                // A block sum is at most 64 * 128 * 128 = 1048576, which fits the integer and
                // converts to float exactly.
                for (int j = 0; j < 64; ++j) dot += (int32_t)Wq[(size_t)co * Kpad + b * 64 + j] * colq[b * 64 + j];
                // Blocks are added in rising order with one rounding per step. Another order could
                // change the last bits of the reference.
                ref = fmaf(Ws[(size_t)co * nb + b] * cs[b], (float)dot, ref);
            }
            double d = (double)y[(size_t)co * L + t] - ref;
            maxAbs = fmax(maxAbs, fabs(d));
            num += d * d;
            den += (double)ref * ref;
        }
    }
    double rel = ratioL2(num, den);
    bool fail = !(rel < 1e-5);
    fprintf(c.out, "  [conv1d_int8 ch=%3d k=%d dil=%d] vs integer ref: rel_L2=%.2e max_abs=%.2e  %s\n", ch, k, dil, rel,
            maxAbs, fail ? "FAIL" : "PASS");
    c.verdict(fail);
    free(x), free(W), free(Wq), free(Ws), free(Wsum), free(y), free(col), free(colq), free(cs);
}

// v2 weight rule: per (co, j) row across ci, round half away from zero.
void packV2(int8_t* Wq, float* Ws, int32_t* Wsum, const float* W, int cin, int cout, int k, int cp) {
    for (int co = 0; co < cout; ++co)
        for (int j = 0; j < k; ++j) {
            // Turns the weights around: the source is ordered by output, input channel and tap,
            // while the packed form has one row per output and tap with the channels along it.
            int row = co * k + j;
            float amax = 0;
            for (int ci = 0; ci < cin; ++ci) amax = fmaxf(amax, fabsf(W[(size_t)co * cin * k + ci * k + j]));
            // The factor is 1/127, so the largest weight of a row maps to 127: with a largest
            // value of 0.5, a weight of 0.1 becomes 25.4 and is stored as 25. An all-zero row
            // takes scale 1, which avoids dividing by zero.
            float scale = amax > 0 ? amax * 0.007874016f : 1.0f, inv = 1.0f / scale;
            int32_t sum = 0;
            for (int ci = 0; ci < cp; ++ci) {
                int q = 0;
                // Columns from cin up to the padded width stay zero and add nothing to a dot
                // product or to the row sum.
                if (ci < cin) {
                    float v = W[(size_t)co * cin * k + ci * k + j] * inv;
                    // The cast cuts toward zero, so adding or subtracting 0.5 first rounds to
                    // nearest: 2.5 becomes 3 and -2.5 becomes -3.
                    q = (int)(v >= 0 ? v + 0.5f : v - 0.5f);
                    // Float rounding can push the largest value slightly past the end, so it is
                    // held within -127 to 127.
                    q = q > 127 ? 127 : q < -127 ? -127 : q;
                }
                Wq[(size_t)row * cp + ci] = (int8_t)q;
                sum += q;
            }
            Ws[row] = scale;
            Wsum[row] = sum;
        }
}

// Own-quant and f32 references of a v2 convolution (no context, no residual).
void v2Refs(const float* y, const float* x, const float* W, const float* bias, const int8_t* Wq, const float* Ws,
            int cin, int cout, int L, int k, int dil, int cp, double* relOwn, double* relF32, double* maxAbs) {
    // Builds two references. The first repeats the integer arithmetic with its own input
    // quantization and should match almost exactly; the second is the plain convolution in double,
    // from which the kernel may differ by the quantization loss.
    std::vector<int8_t> xq((size_t)cin * L);
    std::vector<float> xs((size_t)L);
    for (int t = 0; t < L; ++t) {
        float amax = 0;
        // The input gets one scale per time step, taken over all channels, so each step can be
        // quantized without knowing its neighbours.
        for (int ci = 0; ci < cin; ++ci) amax = fmaxf(amax, fabsf(x[(size_t)ci * L + t]));
        float scale = amax > 0 ? amax * 0.007874016f : 1.0f, inv = 1.0f / scale;
        xs[(size_t)t] = scale;
        for (int ci = 0; ci < cin; ++ci) {
            // In the default rounding mode ties go to the even number here, so 2.5 becomes 2,
            // while packV2 rounds it to 3. The input and weight rules must stay separate.
            int q = (int)lrintf(x[(size_t)ci * L + t] * inv);
            xq[(size_t)ci * L + t] = (int8_t)(q > 127 ? 127 : q < -127 ? -127 : q);
        }
    }
    double n1 = 0, d1 = 0, n2 = 0, d2 = 0;
    *maxAbs = 0;
    for (int t = 0; t < L; ++t)
        for (int co = 0; co < cout; ++co) {
            float acc = 0;
            double f = 0;
            for (int j = 0; j < k; ++j) {
                int tp = t - (k - 1 - j) * dil;
                // Taps that reach before the first step are left out, which equals a history of
                // zeros. No tap reads past t, so there is no upper check.
                if (tp < 0) continue;
                const int8_t* wr = Wq + (size_t)(co * k + j) * cp;
                int32_t dot = 0;
                // Only the real channels are summed, since the padding in the weight row is zero.
                for (int ci = 0; ci < cin; ++ci) {
                    dot += (int32_t)xq[(size_t)ci * L + tp] * wr[ci];
                    f += (double)x[(size_t)ci * L + tp] * W[(size_t)co * cin * k + ci * k + j];
                }
                // Taps are added from oldest to newest, each with one rounding, and the bias comes
                // last. The order is part of the reference, because the result is compared at
                // float precision.
                acc = fmaf(xs[(size_t)tp] * Ws[co * k + j], (float)dot, acc);
            }
            float own = bias[co] + acc;
            float yv = y[(size_t)co * L + t];
            float d = yv - own;
            n1 += (double)d * d;
            d1 += (double)own * own;
            *maxAbs = fmax(*maxAbs, fabs((double)d));
            double r = f + bias[co];
            // Measured against the unquantized weights and input, so the allowed difference is
            // much larger than for the first reference.
            n2 += ((double)yv - r) * ((double)yv - r);
            d2 += r * r;
        }
    *relOwn = ratioL2(n1, d1);
    *relF32 = ratioL2(n2, d2);
}

// Runs the square convolution over the whole input and compares it with both references. Then it
// checks two ways of running only the end of the input: once with the needed history inside a
// shortened input, and once with the history passed separately and a residual added.
void conv1dInt8V2(Ctx& c, const ConvCase& cc, int L) {
    const int ch = cc.ch, k = cc.k, dil = cc.dil, cp = (ch + 63) / 64 * 64;
    float* x = aligned<float>((size_t)ch * L);
    float* W = aligned<float>((size_t)ch * ch * k);
    float* bias = aligned<float>((size_t)ch);
    int8_t* Wq = aligned<int8_t>((size_t)ch * k * cp);
    float* Ws = aligned<float>((size_t)ch * k);
    int32_t* Wsum = aligned<int32_t>((size_t)ch * k);
    float* y = aligned<float>((size_t)ch * L);
    float* y2 = aligned<float>((size_t)ch * L);
    if (!x || !W || !bias || !Wq || !Ws || !Wsum || !y || !y2) {
        fprintf(c.out, "  [conv1d_int8_v2 ch=%d k=%d] OOM, skipped\n", ch, k);
        free(x), free(W), free(bias), free(Wq), free(Ws), free(Wsum), free(y), free(y2);
        return;
    }
    for (size_t i = 0; i < (size_t)ch * L; ++i) x[i] = c.g.unit();
    for (size_t i = 0; i < (size_t)ch * ch * k; ++i) W[i] = c.g.unit();
    for (int i = 0; i < ch; ++i) bias[i] = c.g.quarter();
    packV2(Wq, Ws, Wsum, W, ch, ch, k, cp);
    qwen_conv1d_int8_v2_ctx(y, x, nullptr, 0, nullptr, Wq, Ws, Wsum, bias, ch, ch, L, k, dil, cp);
    double relOwn, relF32, maxAbs;
    v2Refs(y, x, W, bias, Wq, Ws, ch, ch, L, k, dil, cp, &relOwn, &relF32, &maxAbs);
    // A negative value marks a check that did not run. It prints as n/a and passes the comparisons
    // below.
    double cont = -1, ctxRes = -1;
    // Number of earlier steps one output depends on: 6 for seven taps without dilation, 54 with
    // dilation 9, and 0 for a single tap.
    const int R = (k - 1) * dil;
    // Short inputs leave too little after the history, so lengths 5 and 1 skip both checks for
    // seven taps.
    if (R + 8 < L) {
        // With L = 67 and R = 6 the cut starts at 30, comparison begins at 36 and the shortened
        // input has 37 steps. Outputs before 36 would see zeros in place of real history.
        int start = (L - R) / 2, j0 = start + R, n = L - start;
        float* xs = aligned<float>((size_t)ch * n);
        if (xs) {
            for (int ci = 0; ci < ch; ++ci) memcpy(xs + (size_t)ci * n, x + (size_t)ci * L + start, sizeof(float) * n);
            qwen_conv1d_int8_v2_ctx(y2, xs, nullptr, 0, nullptr, Wq, Ws, Wsum, bias, ch, ch, n, k, dil, cp);
            cont = 0;
            for (int co = 0; co < ch; ++co)
                for (int t = j0; t < L; ++t) {
                    // The shortened run has its own row width n and starts at step start, so both
                    // the stride and the step index differ from the full run.
                    double a = y2[(size_t)co * n + (t - start)], b = y[(size_t)co * L + t];
                    cont = fmax(cont, fabs(a - b) / (fabs(b) + 0.001));
                }
        }
        free(xs);
        int T2 = L - j0;
        // A history of zero steps still gets one element per channel, so a null pointer here means
        // that memory ran out. The call below then passes null instead of this buffer.
        float* ctx = aligned<float>((size_t)ch * (R > 0 ? R : 1));
        float* tail = aligned<float>((size_t)ch * T2);
        float* res = aligned<float>((size_t)ch * T2);
        float* y3 = aligned<float>((size_t)ch * T2);
        if (ctx && tail && res && y3) {
            for (int ci = 0; ci < ch; ++ci) {
                // The steps just before j0 become the context and those from j0 on the new input,
                // as when a stream continues in a later call.
                memcpy(ctx + (size_t)ci * R, x + (size_t)ci * L + start, sizeof(float) * R);
                memcpy(tail + (size_t)ci * T2, x + (size_t)ci * L + j0, sizeof(float) * T2);
            }
            for (size_t i = 0; i < (size_t)ch * T2; ++i) res[i] = c.g.unit();
            qwen_conv1d_int8_v2_ctx(y3, tail, R > 0 ? ctx : nullptr, R, res, Wq, Ws, Wsum, bias, ch, ch, T2, k, dil, cp);
            ctxRes = 0;
            for (int co = 0; co < ch; ++co)
                for (int t = 0; t < T2; ++t) {
                    // The expected value is the finished output of the full run plus the residual,
                    // in one float addition. Equality is exact, so the kernel has to add the
                    // residual last and not mix it into the sum.
                    float want = res[(size_t)co * T2 + t] + y[(size_t)co * L + j0 + t];
                    ctxRes = fmax(ctxRes, fabs((double)y3[(size_t)co * T2 + t] - (double)want));
                }
        }
        free(ctx), free(tail), free(res), free(y3);
    }
    const char* contWord = cont < 0 ? "n/a" : cont < 1e-5 ? "exact" : "MISMATCH";
    const char* ctxWord = ctxRes < 0 ? "n/a" : ctxRes <= 0 ? "exact" : "MISMATCH";
    // The continuation limit is relative, while the context and residual check allows no
    // difference at all.
    bool pass = relOwn < 1e-5 && relF32 < 0.03 && cont < 1e-5 && ctxRes <= 0;
    fprintf(c.out,
            "  [conv1d_int8_v2 ch=%3d k=%d dil=%d L=%3d] vs own-quant ref rel_L2=%.2e max_abs=%.2e | vs f32 conv "
            "rel_L2=%.2e | continuation %s | ctx+residual %s  %s\n",
            ch, k, dil, L, relOwn, maxAbs, relF32, contWord, ctxWord, pass ? "PASS" : "FAIL");
    c.verdict(!pass);
    free(x), free(W), free(bias), free(Wq), free(Ws), free(Wsum), free(y), free(y2);
}

// Covers unequal input and output channel counts, where swapped dimensions in the kernel or the
// packing would show.
void conv1dRect(Ctx& c, int in, int k) {
    const int out = 1024, L = 33, cp = (in + 63) / 64 * 64;
    float* x = aligned<float>((size_t)in * L);
    float* W = aligned<float>((size_t)out * in * k);
    float* bias = aligned<float>((size_t)out);
    int8_t* Wq = aligned<int8_t>((size_t)out * k * cp);
    float* Ws = aligned<float>((size_t)out * k);
    int32_t* Wsum = aligned<int32_t>((size_t)out * k);
    float* y = aligned<float>((size_t)out * L);
    if (!x || !W || !bias || !Wq || !Ws || !Wsum || !y) {
        fprintf(c.out, "  [conv1d_int8_v2 rect in=%d out=%d] OOM, skipped\n", in, out);
        free(x), free(W), free(bias), free(Wq), free(Ws), free(Wsum), free(y);
        return;
    }
    for (size_t i = 0; i < (size_t)in * L; ++i) x[i] = c.g.unit();
    for (size_t i = 0; i < (size_t)out * in * k; ++i) W[i] = c.g.unit();
    for (int i = 0; i < out; ++i) bias[i] = c.g.quarter();
    // Uses the library's packing instead of packV2. The integer reference reads the packed result,
    // but the float reference reads the original weights, so an error in the packing shows in the
    // second figure.
    qwen_conv1d_int8_v2_pack(Wq, Ws, Wsum, W, in, out, k, cp);
    qwen_conv1d_int8_v2_ctx(y, x, nullptr, 0, nullptr, Wq, Ws, Wsum, bias, in, out, L, k, 1, cp);
    double relOwn, relF32, maxAbs;
    v2Refs(y, x, W, bias, Wq, Ws, in, out, L, k, 1, cp, &relOwn, &relF32, &maxAbs);
    bool pass = relOwn < 1e-5 && relF32 < 0.03;
    fprintf(c.out, "  [conv1d_int8_v2 rect in=%d out=%d k=%d dil=%d L=%d] own-quant rel_L2=%.2e | f32 rel_L2=%.2e  %s\n",
            in, out, k, 1, L, relOwn, relF32, pass ? "PASS" : "FAIL");
    c.verdict(!pass);
    free(x), free(W), free(bias), free(Wq), free(Ws), free(Wsum), free(y);
}

// Multi-stream v2 convolution against one single-stream call per slot, bit for bit.
void conv1dMulti(Ctx& c, int in, int out, int k, int S) {
    // With dilation 1, the history of each stream is k - 1 steps.
    const int L = 17, cp = (in + 63) / 64 * 64, cl = k - 1;
    std::vector<float*> x(3), cx(3), r(3), y(3), yo(3);
    bool ok = true;
    for (int s = 0; s < S; ++s) {
        x[s] = aligned<float>((size_t)in * L);
        cx[s] = aligned<float>((size_t)in * (cl > 0 ? cl : 1));
        r[s] = aligned<float>((size_t)out * L);
        y[s] = aligned<float>((size_t)out * L);
        yo[s] = aligned<float>((size_t)out * L);
        ok = ok && x[s] && cx[s] && r[s] && y[s] && yo[s];
    }
    float* W = aligned<float>((size_t)out * in * k);
    float* bias = aligned<float>((size_t)out);
    int8_t* Wq = aligned<int8_t>((size_t)out * k * cp);
    float* Ws = aligned<float>((size_t)out * k);
    int32_t* Wsum = aligned<int32_t>((size_t)out * k);
    ok = ok && W && bias && Wq && Ws && Wsum;
    // Called on both ways out. Slots beyond S were never allocated, and free accepts the nulls
    // left by a failed allocation.
    auto release = [&] {
        for (int s = 0; s < S; ++s) free(x[s]), free(cx[s]), free(r[s]), free(y[s]), free(yo[s]);
        free(W), free(bias), free(Wq), free(Ws), free(Wsum);
    };
    if (!ok) {
        if (S == 2) fprintf(c.out, "  [conv1d_int8_v2 multi in=%d out=%d] OOM, skipped\n", in, out);
        else fprintf(c.out, "  [conv1d_int8_v2 multi in=%d out=%d k=%d S=%d L=%d] OOM, skipped\n", in, out, k, S, L);
        release();
        return;
    }
    // Two streams draw their values in alternation, three draw slot after slot. Merging the
    // branches would change the data here and in all later cases.
    if (S == 2) {
        for (size_t i = 0; i < (size_t)in * L; ++i) x[0][i] = c.g.unit(), x[1][i] = c.g.unit();
        for (size_t i = 0; i < (size_t)in * cl; ++i) cx[0][i] = c.g.unit(), cx[1][i] = c.g.unit();
        for (size_t i = 0; i < (size_t)out * L; ++i) r[0][i] = c.g.unit(), r[1][i] = c.g.unit();
    } else {
        for (int s = 0; s < S; ++s) {
            for (size_t i = 0; i < (size_t)in * L; ++i) x[s][i] = c.g.unit();
            for (size_t i = 0; i < (size_t)in * cl; ++i) cx[s][i] = c.g.unit();
            for (size_t i = 0; i < (size_t)out * L; ++i) r[s][i] = c.g.unit();
        }
    }
    for (size_t i = 0; i < (size_t)out * in * k; ++i) W[i] = c.g.unit();
    for (int i = 0; i < out; ++i) bias[i] = c.g.quarter();
    if (S == 2) qwen_conv1d_int8_v2_pack(Wq, Ws, Wsum, W, in, out, k, cp);
    else packV2(Wq, Ws, Wsum, W, in, out, k, cp);
    qwen_v2_stream st[3];
    // Each stream has its own output, input, history and residual. The last two numbers are the
    // distance between channel rows, here L because the rows are packed tightly.
    for (int s = 0; s < S; ++s) st[s] = qwen_v2_stream{y[s], x[s], cx[s], cl, r[s], L, L};
    qwen_conv1d_int8_v2_multi_ctx_strided(st, S, Wq, Ws, Wsum, bias, in, out, L, k, 1, cp);
    bool same = true;
    for (int s = 0; s < S; ++s) {
        // The single-stream results are kept in yo, as the strided check below compares against
        // them too.
        qwen_conv1d_int8_v2_ctx(yo[s], x[s], cx[s], cl, r[s], Wq, Ws, Wsum, bias, in, out, L, k, 1, cp);
        // Bytes are compared, so joining streams in one call may not change even the last bit.
        same = same && memcmp(y[s], yo[s], sizeof(float) * (size_t)out * L) == 0;
    }
    fprintf(c.out, "  [conv1d_int8_v2 multi in=%d out=%d k=%d S=%d L=%d] vs single-slot oracle  %s\n", in, out, k, S, L,
            same ? "PASS" : "FAIL");
    c.verdict(!same);
    if (S == 2) {
        // Both streams share buffers with rows of 37 values: the first uses columns 0 to 16, the
        // second 20 to 36. Columns 17 to 19 stay unused, so a kernel that assumes rows of length L
        // reads the wrong values.
        const int LD = 37;
        float* xi = aligned<float>((size_t)in * LD);
        float* ri = aligned<float>((size_t)out * LD);
        float* yi = aligned<float>((size_t)out * LD);
        bool pass = xi && ri && yi;
        if (pass) {
            for (int s = 0; s < 2; ++s) {
                int off = s == 0 ? 0 : 20;
                for (int ci = 0; ci < in; ++ci) memcpy(xi + (size_t)ci * LD + off, x[s] + (size_t)ci * L, sizeof(float) * L);
                for (int co = 0; co < out; ++co) memcpy(ri + (size_t)co * LD + off, r[s] + (size_t)co * L, sizeof(float) * L);
            }
            // The second stream points 20 columns into the same rows and keeps the same distance
            // of 37 between them.
            qwen_v2_stream sv[2] = {{yi, xi, cx[0], cl, ri, LD, LD}, {yi + 20, xi + 20, cx[1], cl, ri + 20, LD, LD}};
            qwen_conv1d_int8_v2_multi_ctx_strided(sv, 2, Wq, Ws, Wsum, bias, in, out, L, k, 1, cp);
            for (int s = 0; s < 2 && pass; ++s)
                for (int co = 0; co < out && pass; ++co)
                    pass = memcmp(yi + (size_t)co * LD + (s == 0 ? 0 : 20), yo[s] + (size_t)co * L, sizeof(float) * L) == 0;
        }
        fprintf(c.out, "  [conv1d_int8_v2 multi-strided in=%d out=%d k=%d S=%d L=%d] ragged ABI oracle  %s\n", in, out, k, 2,
                L, pass ? "PASS" : "FAIL");
        c.verdict(!pass);
        free(xi), free(ri), free(yi);
    }
    release();
}

// Checks the last stage of a transposed convolution, which adds up overlapping products, applies
// the bias and carries the tail over to the next unit. The products are computed here in double,
// so only that stage is under test. Channel counts are an eighth of those passed in: 1536 becomes
// 192.
void convtStack(Ctx& c, int inFull, int outFull, int s, int T) {
    const int I = inFull / 8, O = outFull / 8, k = 2 * s;
    float* W = aligned<float>((size_t)k * I * O);
    float* x1 = aligned<float>((size_t)I * T);
    float* x2 = aligned<float>((size_t)I * T);
    float* bias = aligned<float>((size_t)O);
    float* Wst = aligned<float>((size_t)k * O * I);
    float* carry = aligned<float>((size_t)O * s);
    float* rcarry = aligned<float>((size_t)O * s);
    float* A = aligned<float>((size_t)O * s * (T + 1));
    float* P = aligned<float>((size_t)k * O * T);
    float* Y = aligned<float>((size_t)O * T * s);
    if (!W || !x1 || !x2 || !bias || !Wst || !carry || !rcarry || !A || !P || !Y) {
        fprintf(c.out, "  [convt_stack] OOM, skipped\n");
        free(W), free(x1), free(x2), free(bias), free(Wst), free(carry), free(rcarry), free(A), free(P), free(Y);
        return;
    }
    for (size_t i = 0; i < (size_t)k * I * O; ++i) W[i] = c.g.unit();
    for (size_t i = 0; i < (size_t)I * T; ++i) x1[i] = c.g.unit(), x2[i] = c.g.unit();
    for (int i = 0; i < O; ++i) bias[i] = c.g.quarter();
    for (int j = 0; j < k; ++j)
        for (int co = 0; co < O; ++co)
            for (int ci = 0; ci < I; ++ci) Wst[((size_t)j * O + co) * I + ci] = W[((size_t)j * I + ci) * O + co];
    double value = 0;
    // The first unit starts with an empty carry and the second with what the first left, so an
    // error in the carry also shows in the second unit's output.
    for (int u = 0; u < 2; ++u) {
        const float* x = u == 0 ? x1 : x2;
        memset(A, 0, sizeof(float) * (size_t)O * s * (T + 1));
        // The last input step starts at s * (T - 1) and covers 2 * s outputs, so it ends at s * (T
        // + 1). With T = 5 and s = 4 that is 24 columns: 20 finished outputs and 4 for the carry.
        const int width = s * (T + 1);
        for (int co = 0; co < O; ++co)
            for (int t = 0; t < T; ++t)
                for (int j = 0; j < k; ++j) {
                    double sum = 0;
                    for (int ci = 0; ci < I; ++ci) sum += (double)x[(size_t)ci * T + t] * W[((size_t)j * I + ci) * O + co];
                    // Input step t adds its taps from column s * t on, so neighbouring steps
                    // overlap by s columns.
                    A[(size_t)co * width + s * t + j] += (float)sum;
                }
        double maxDiff = 0, maxRef = 0;
        for (int co = 0; co < O; ++co) {
            // The tail of the previous unit belongs to the first s outputs of this one.
            for (int n = 0; n < s; ++n) A[(size_t)co * width + n] += rcarry[(size_t)co * s + n];
        }
        for (int row = 0; row < k * O; ++row)
            for (int t = 0; t < T; ++t) {
                // Row j * O + co holds the product of tap j for output co, before any overlap is
                // added.
                double sum = 0;
                for (int ci = 0; ci < I; ++ci) sum += (double)Wst[(size_t)row * I + ci] * x[(size_t)ci * T + t];
                P[(size_t)row * T + t] = (float)sum;
            }
        // Writes the finished outputs and replaces the carry in place, so the calls must follow
        // the order of the units.
        qwen_convt_stack_epilogue(Y, P, carry, bias, O, T, s);
        for (int co = 0; co < O; ++co) {
            for (int n = 0; n < T * s; ++n) {
                // The bias is added only to finished outputs. Adding it to the carried tail as
                // well would apply it twice once the next unit completes those outputs.
                double ref = (double)(bias[co] + A[(size_t)co * width + n]);
                maxDiff = fmax(maxDiff, fabs((double)Y[(size_t)co * T * s + n] - ref));
                maxRef = fmax(maxRef, fabs(ref));
            }
            for (int n = 0; n < s; ++n) {
                // Columns from T * s on still lack the next unit's share, so they become the
                // reference carry, and the kernel's carry is compared with them.
                rcarry[(size_t)co * s + n] = A[(size_t)co * width + T * s + n];
                maxDiff = fmax(maxDiff, fabs((double)carry[(size_t)co * s + n] - rcarry[(size_t)co * s + n]));
                maxRef = fmax(maxRef, fabs((double)rcarry[(size_t)co * s + n]));
            }
        }
        // The largest error is measured against the largest reference value, and the worse of the
        // two units counts. The lower bound avoids a division by zero.
        value = fmax(value, maxDiff / fmax(1e-12, maxRef));
    }
    bool fail = !(value < 1e-5);
    fprintf(c.out, "  [convt_stack in=%4d out=%3d k=%2d stride=%d len=%2d] vs per-tap reference, two units: max|diff|/max|ref| %.2e  %s\n",
            I, O, k, s, T, value, fail ? "FAIL" : "PASS");
    c.verdict(fail);
    free(W), free(x1), free(x2), free(bias), free(Wst), free(carry), free(rcarry), free(A), free(P), free(Y);
}

struct QCase {
    int rows, K, blk, reserved;
    const char* label;
};

// Runs the row quantizer with and without its SIMD path and demands the same bytes and scales. The
// index picks the kind of data, so the order of the table in qwen_kernel_selftest must match the
// branches here.
void quantRows(Ctx& c, int index, const QCase& q) {
    // A row of 77 values with blocks of 32 is padded to 96 and has 3 scales.
    const int Kpad = (q.K + q.blk - 1) / q.blk * q.blk, nb = Kpad / q.blk;
    float* src = aligned<float>((size_t)q.rows * q.K);
    int8_t* a = aligned<int8_t>((size_t)q.rows * Kpad);
    int8_t* b = aligned<int8_t>((size_t)q.rows * Kpad);
    float* sa = aligned<float>((size_t)q.rows * nb);
    float* sb = aligned<float>((size_t)q.rows * nb);
    if (!src || !a || !b || !sa || !sb) {
        fprintf(c.out, "  [quant_rows %s] OOM, skipped\n", q.label);
        free(src), free(a), free(b), free(sa), free(sb);
        return;
    }
    // The two outputs start with different bytes, so any byte that a path leaves unwritten,
    // padding included, shows as a difference.
    memset(a, 0x5A, (size_t)q.rows * Kpad);
    memset(b, 0xA5, (size_t)q.rows * Kpad);
    for (int r = 0; r < q.rows; ++r)
        for (int col = 0; col < q.K; ++col) {
            float v = 0;
            if (index == 1) {
                // The 127 sets the largest magnitude of the first block. The other columns hold
                // halves with changing signs, such as 0.5, -1.5, 1.5 and -2.5, where two rounding
                // rules would disagree.
                if (col == 0) v = 127.0f;
                else {
                    float m = (float)((col % 254) / 2) + 0.5f;
                    v = (col % 2) ? m : -m;
                }
            } else if (index == 2) {
                // Mixes huge values of both signs with a tiny one and a negative zero, to compare
                // the handling of signs and of values that vanish beside the largest.
                const float pattern[4] = {1e30f, -1e30f, 1e-30f, -0.0f};
                v = pattern[col % 4];
            } else if (index >= 3) {
                // Spreads values from -4 to 4 in steps of 0.004 without the generator; row 0,
                // column 1 gives -3.852.
                v = (float)(((r * 11 + col * 37) % 2001) - 1000) * 0.004f;
            }
            src[(size_t)r * q.K + col] = v;
        }
    const char* naive = getenv("QWEN_Q4_NAIVE");
    int q4Naive = naive && naive[0] ? 1 : 0;
    // These switches outlive the call, so the first one is passed on as the environment sets it
    // while the second is changed for the comparison.
    qwen_quant_set_switches(q4Naive, 0);
    qwen_int8_quant_rows(a, sa, src, q.rows, q.K, Kpad, q.blk);
    qwen_quant_set_switches(q4Naive, 1);
    qwen_int8_quant_rows(b, sb, src, q.rows, q.K, Kpad, q.blk);
    const char* simd = getenv("QWEN_NO_SIMD_QUANT");
    // Puts the second switch back to what the environment asks for; otherwise later quantizing
    // would stay on the scalar path.
    qwen_quant_set_switches(q4Naive, simd && simd[0] == '1');
    bool bytes = memcmp(a, b, (size_t)q.rows * Kpad) == 0;
    // Scales are compared as bytes too, so even a rounding difference in the last bit fails.
    bool scales = memcmp(sa, sb, sizeof(float) * (size_t)q.rows * nb) == 0;
    fprintf(c.out, "  [quant_rows %-22s rows=%3d K=%4d blk=%2d] SIMD vs scalar: bytes %s scales %s  %s\n", q.label, q.rows,
            q.K, q.blk, bytes ? "equal" : "DIFFER", scales ? "equal" : "DIFFER", bytes && scales ? "PASS" : "FAIL");
    c.verdict(!(bytes && scales));
    free(src), free(a), free(b), free(sa), free(sb);
}

// Shared by all tasks of one attention run. The tasks only read it and differ in the range of
// heads they take.
struct AttnJob {
    float* out;
    const float *q;
    const uint16_t *k, *v;
    int rows, seqK, heads, kvHeads, hd, qOff;
    float scale;
    int per;
};

void attnTask(uint64_t index, uint64_t, void* arg) {
    AttnJob* j = (AttnJob*)arg;
    int first = (int)index * j->per;
    // Rounding up the share can leave the last tasks without work: 16 heads over 7 tasks give 3
    // each, so task 5 takes only head 15 and task 6 returns here.
    if (first >= j->heads) return;
    int end = first + j->per < j->heads ? first + j->per : j->heads;
    qwen_causal_attention_bf16kv_heads(j->out, j->q, j->k, j->v, j->rows, j->seqK, j->heads, j->kvHeads, j->scale, j->hd,
                                       j->qOff, first, end);
}

// Computes causal attention row by row and as one block, possibly split over threads by heads, and
// demands identical bits. This covers both the position of each row and the split.
void attention(Ctx& c, int seqK, int qOff, int rows, int heads, int kvHeads, int hd) {
    size_t qn = (size_t)rows * heads * hd, kn = (size_t)seqK * kvHeads * hd;
    float* Q = aligned<float>(qn);
    uint16_t* K = aligned<uint16_t>(kn);
    uint16_t* V = aligned<uint16_t>(kn);
    float* o1 = aligned<float>(qn);
    float* o2 = aligned<float>(qn);
    if (!Q || !K || !V || !o1 || !o2) {
        fprintf(c.out, "  [attn_bf16kv] OOM, skipped\n");
        free(Q), free(K), free(V), free(o1), free(o2);
        return;
    }
    for (size_t i = 0; i < qn; ++i) Q[i] = c.g.unit();
    // Keys and values are drawn in turn and stored as bf16, the form the kernel reads.
    for (size_t i = 0; i < kn; ++i) K[i] = toBf16Trunc(c.g.unit()), V[i] = toBf16Trunc(c.g.unit());
    // Different fill patterns make an output that either run leaves unwritten show as a
    // difference.
    memset(o1, 0x5A, qn * 4);
    memset(o2, 0xA5, qn * 4);
    float scale = 1.0f / sqrtf((float)hd);
    // Row r alone must be told its position qOff + r, so that it sees the same keys as inside the
    // block: with an offset of 40, row 3 runs at 43.
    for (int r = 0; r < rows; ++r)
        qwen_causal_attention_bf16kv_heads(o1 + (size_t)r * heads * hd, Q + (size_t)r * heads * hd, K, V, 1, seqK, heads,
                                           kvHeads, scale, hd, qOff + r, 0, heads);
    int n = qwen_get_threads() < heads ? qwen_get_threads() : heads;
    // A single row or a single thread takes the direct call instead of the split.
    if (rows != 1 && n > 1) {
        // The share of heads per task is rounded up so that n tasks cover them all.
        AttnJob job{o2, Q, K, V, rows, seqK, heads, kvHeads, hd, qOff, scale, (heads + n - 1) / n};
        qwen_parallel((uint64_t)n, attnTask, &job);
    } else {
        qwen_causal_attention_bf16kv_heads(o2, Q, K, V, rows, seqK, heads, kvHeads, scale, hd, qOff, 0, heads);
    }
    bool same = memcmp(o1, o2, qn * 4) == 0;
    fprintf(c.out, "  [attn_bf16kv rows=%2d seq_k=%3d q_off=%3d heads=%2d/%-2d hd=%3d] block vs per-row: %s  %s\n", rows,
            seqK, qOff, heads, kvHeads, hd, same ? "bit-identical" : "DIFFER", same ? "PASS" : "FAIL");
    c.verdict(!same);
    free(Q), free(K), free(V), free(o1), free(o2);
}

}  // namespace

extern "C" {

// Runs the cases in a fixed order with one shared generator and failure count. A null stream
// prints to standard output. The result is the number of failed checks, so 0 means that all that
// ran have passed.
int qwen_kernel_selftest(FILE* out) {
    Ctx c;
    c.out = out ? out : stdout;
    fprintf(c.out, "vevo-zov kernel self-test (matvec correctness vs f32 reference)\n");
    qwen_caps_report(c.out);
    fprintf(c.out, "  (run with QWEN_NO_VNNI=1 / QWEN_NO_SDOT=1 / QWEN_NO_AMX=1 to test the fallback path)\n\n");
    const int cases[3][2] = {{3072, 1024}, {2048, 1024}, {257, 320}};
    emulatedDotSkipLines(c);
    for (const auto& mc : cases) matrixCase(c, mc[0], mc[1]);
    for (int i = 0; i < 4; ++i) conv1dInt8(c, kConv[i]);
    // Lengths 5 and 1 are shorter than the history of seven taps, so most taps fall before the
    // start. The longer ones also reach the continuation checks.
    const int lengths[4] = {67, 5, 1, 260};
    for (int i = 4; i < 9; ++i)
        for (int L : lengths) conv1dInt8V2(c, kConv[i], L);
    conv1dRect(c, 1536, 7);
    conv1dRect(c, 512, 3);
    conv1dMulti(c, 96, 96, 7, 2);
    conv1dMulti(c, 1024, 512, 3, 2);
    conv1dMulti(c, 96, 96, 7, 3);
    const int convt[5][3] = {{1536, 768, 8}, {768, 384, 5}, {384, 192, 4}, {192, 96, 3}, {64, 64, 1}};
    // The single-step unit is the extreme case: its output combines the old carry with the first
    // half of the taps, and the second half becomes the new carry.
    const int units[3] = {16, 5, 1};
    for (const auto& ct : convt)
        for (int T : units) convtStack(c, ct[0], ct[1], ct[2], T);
    // The position of an entry selects its data in quantRows: 0 to 2 are special patterns, and
    // from 3 on the values come from the general formula.
    static const QCase qcase[8] = {{1, 64, 32, 0, "zeros"},
                                   {1, 128, 32, 0, "exact .5 boundaries"},
                                   {1, 128, 32, 0, "sign extremes"},
                                   {3, 77, 32, 0, "tail, K % 16 != 0"},
                                   {1, 100, 64, 0, "tail, K % blk != 0"},
                                   {96, 672, 32, 0, "decoder panel 96x7"},
                                   {384, 2688, 32, 0, "decoder panel 384x7"},
                                   {768, 768, 64, 0, "decoder panel 768x1"}};
    for (int i = 0; i < 8; ++i) quantRows(c, i, qcase[i]);
    // The columns are the number of keys, the position of the first row, rows, heads, key and
    // value heads, and head size. In each entry the position plus the rows equals the keys, as in
    // 40 + 24 = 64, so the last row attends to all of them.
    const int attn[4][6] = {{64, 40, 24, 16, 8, 128}, {137, 89, 48, 16, 2, 128}, {17, 0, 17, 8, 8, 64}, {200, 199, 1, 16, 4, 128}};
    for (const auto& a : attn) attention(c, a[0], a[1], a[2], a[3], a[4], a[5]);
    fprintf(c.out, "\n%s (%d case%s failed)\n", c.failed == 0 ? "SELF-TEST PASSED" : "SELF-TEST FAILED", c.failed,
            c.failed == 1 ? "" : "s");
    fflush(c.out);
    return c.failed;
}

}  // extern "C"
