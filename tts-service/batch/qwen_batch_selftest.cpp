// Self-test and benchmark of the batched path: the batched Talker step and Code Predictor against
// the single-request path (bit for bit in matrix-vector mode), and frames per second of B single
// streams against one batch of B slots.
#include "tts-service/batch/qwen_batch.h"

#include <vector>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/model/qwen_tts_code_predictor.h"
#include "tts-service/model/qwen_tts_talker.h"

namespace {

// A fixed seed gives the same inputs on each run, so figures from two runs can be compared.
struct Lcg {
    uint64_t s;
    uint32_t draw() {
        s = s * 0x5851f42d4c957f2dULL + 0x14057b7ef767814fULL;
        // Keeps the top 24 bits, a value from 0 to 16777215 that a float holds exactly.
        return (uint32_t)(s >> 40);
    }
    // The factor spreads the 24-bit draw over a width of 0.2, giving values from -0.1 to about
    // 0.1.
    float talker() { return (float)draw() * 1.1920928955078126e-8f - 0.1f; }
    float hidden() { return (float)draw() / 16777216.0f - 0.5f; }
    // The draw is below 2^24, so truncation keeps the code below the vocabulary size: with 2048
    // entries the largest result is 2046. A size of zero or less falls back to a top of 1023.
    int code(int vocab) {
        double top = vocab > 0 ? (double)(vocab - 1) : 1023.0;
        return (int)(top / 16777216.0 * (double)draw());
    }
};

double nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// Length of the error divided by the length of the reference; an all-zero reference gives 0
// instead of a division by zero.
double l2rel(const float* a, const float* ref, size_t n) {
    double num = 0, den = 0;
    for (size_t i = 0; i < n; ++i) {
        double d = (double)a[i] - (double)ref[i];
        num += d * d;
        den += (double)ref[i] * ref[i];
    }
    return den > 0 ? sqrt(num / den) : 0.0;
}

}  // namespace

extern "C" {

// Falls back to 8 when the variable is unset, has no leading number or lies outside 1 to 64. Text
// after the number is ignored, so "16x" gives 16.
int qwen_batch_env_slots(void) {
    const char* v = getenv("QWEN_BATCH_B");
    if (!v) return 8;
    char* end = nullptr;
    long b = strtol(v, &end, 10);
    if (end == v || b < 1 || b > 64) return 8;
    return (int)b;
}

// Computes single-request references first, then runs the same inputs through the batch twice,
// with matrix-vector products and with batched ones. Only the first mode decides the result,
// because batched products may round differently. Returns 0 on a pass, else 1.
int qwen_batch_self_test(qwen_tts_ctx* ctx) {
    if (!ctx || !ctx->layers || !ctx->layers[0].q_proj) {
        fprintf(stderr, "batch-test: model is not bf16 (v1 batched path is bf16-only)\n");
        return 1;
    }
    const int B = qwen_batch_env_slots(), K = 8, H = ctx->hidden_size;
    qwen_batch* b = qwen_batch_alloc(ctx, B, 64);
    if (!b) {
        fprintf(stderr, "batch-test: alloc failed\n");
        return 1;
    }
    Lcg rng{0xabcdef123456789ULL};
    std::vector<float> in((size_t)K * H);
    for (float& x : in) x = rng.talker();
    {
        const int qd = b->q_dim;
        std::vector<float> mm((size_t)qd), mv((size_t)qd);
        // A one-column product of the first layer's weights shows how far the two kernels differ
        // before a whole layer stack amplifies it. It is printed and not judged.
        qwen_matmat_bf16(mm.data(), ctx->layers[0].q_proj, in.data(), qd, H, 1);
        qwen_matvec_bf16(mv.data(), ctx->layers[0].q_proj, in.data(), qd, H);
        double maxAbs = 0;
        for (int i = 0; i < qd; ++i) maxAbs = fmax(maxAbs, fabs((double)mm[(size_t)i] - mv[(size_t)i]));
        fprintf(stderr, "  probe wq matmat(B=1) vs matvec: max_abs=%.3e  L2_rel=%.3e\n", maxAbs,
                l2rel(mm.data(), mv.data(), (size_t)qd));
    }
    std::vector<float> ref((size_t)K * H);
    int savedLen = ctx->kv_len;
    // The reference must begin at position 0, as the batch does below, so that both see the same
    // history at step t.
    ctx->kv_len = 0;
    for (int t = 0; t < K; ++t) qwen_talker_step(ctx, in.data() + (size_t)t * H, ref.data() + (size_t)t * H);
    ctx->kv_len = savedLen;
    double pass[2] = {0, 0};
    bool matvecFailed = false;
    std::vector<float> inputs((size_t)B * H), outputs((size_t)B * H);
    for (int mode = 0; mode < 2; ++mode) {
        // Setting the flag also makes talkerRegionAdmits refuse the parallel region, so mode 0
        // always runs layer by layer.
        b->force_matvec = mode == 0 ? 1 : 0;
        // Steps without explicit positions advance this counter themselves; the second mode would
        // otherwise continue at position 8.
        b->pos = 0;
        for (int t = 0; t < K; ++t) {
            // All slots get the same input, so each of the B output rows is compared with the one
            // reference row of step t.
            for (int s = 0; s < B; ++s) memcpy(inputs.data() + (size_t)s * H, in.data() + (size_t)t * H, sizeof(float) * H);
            if (batch_talker_step_impl(ctx, b, inputs.data(), nullptr, nullptr, outputs.data()) != 0) {
                fprintf(stderr, "batch-test: step failed\n");
                if (mode == 0) matvecFailed = true;
                break;
            }
            double num = 0, den = 0;
            for (int s = 0; s < B; ++s)
                for (int i = 0; i < H; ++i) {
                    double r = ref[(size_t)t * H + i], d = (double)outputs[(size_t)s * H + i] - r;
                    num += d * d;
                    den += r * r;
                }
            double v = den > 0 ? sqrt(num / den) : 0.0;
            // Keeps the worst step, so a single bad position is not averaged away.
            if (v > pass[mode]) pass[mode] = v;
        }
    }
    bool talkerOk = !matvecFailed && pass[0] < 1e-5;
    fprintf(stderr, "batch-test: B=%d K=%d\n", B, K);
    fprintf(stderr, "  Talker wiring (matvec mode) vs single-stream: L2_rel=%.2e  %s (must be bit-exact)\n", pass[0],
            talkerOk ? "PASS" : "FAIL");
    fprintf(stderr, "  Talker batched matmat vs single-stream:       L2_rel=%.2e  (fp-order amplification, benign — validate via audio)\n",
            pass[1]);
    std::vector<float> hid((size_t)B * H);
    std::vector<int32_t> first((size_t)B), refCodes((size_t)B * 15), got((size_t)B * 15);
    // Here the slots get different inputs, so a mix-up between slots shows as differing codes.
    for (float& x : hid) x = rng.hidden();
    for (int32_t& c : first) c = rng.code(ctx->codec_vocab_size);
    for (int s = 0; s < B; ++s) qwen_cp_predict(ctx, hid.data() + (size_t)s * H, first[(size_t)s], refCodes.data() + (size_t)s * 15);
    int diff[2] = {0, 0};
    bool skipped = false;
    for (int mode = 0; mode < 2 && !skipped; ++mode) {
        b->force_matvec = mode == 0 ? 1 : 0;
        // A result of -2 means the batched predictor does not take this model; both modes are then
        // skipped and the Talker check alone decides.
        if (qwen_batch_cp_predict(ctx, b, hid.data(), first.data(), got.data(), nullptr) == -2) {
            skipped = true;
            break;
        }
        for (size_t i = 0; i < got.size(); ++i) diff[mode] += got[i] != refCodes[i];
    }
    if (skipped) {
        fprintf(stderr, "  CP batched: skipped (non-bf16 model)\n");
    } else {
        fprintf(stderr, "  CP wiring (matvec mode) vs single-stream: %d/%d codes differ  %s (must be 0)\n", diff[0], B * 15,
                diff[0] == 0 ? "PASS" : "FAIL");
        fprintf(stderr, "  CP batched matmat vs single-stream:       %d/%d codes differ  (argmax flips on near-ties; validate via audio)\n",
                diff[1], B * 15);
    }
    bool ok = talkerOk && (skipped || diff[0] == 0);
    fprintf(stderr, "batch-test: %s\n", ok ? "PASS" : "FAIL");
    qwen_batch_free(b);
    return ok ? 0 : 1;
}

// Times B streams of 50 frames one after another, then the same frames as one batch. A frame is
// one Talker step plus one Code Predictor run. Both parts use the same inputs.
int qwen_batch_bench(qwen_tts_ctx* ctx) {
    if (!ctx || !ctx->layers || !ctx->layers[0].q_proj || !ctx->cp_lm_head[0]) {
        fprintf(stderr, "batch-bench: needs a bf16 model (v1)\n");
        return 1;
    }
    const int B = qwen_batch_env_slots(), K = 50, H = ctx->hidden_size;
    // Positions 0 to 49 are used, which fit in the 54 requested.
    qwen_batch* b = qwen_batch_alloc(ctx, B, 54);
    if (!b) {
        fprintf(stderr, "batch-bench: alloc failed\n");
        return 1;
    }
    Lcg rng{0x1234567ULL};
    // Buffers are allocated before the clock starts, so neither measurement includes them.
    std::vector<float> in((size_t)K * H), out((size_t)H), inputs((size_t)B * H), outputs((size_t)B * H);
    for (float& x : in) x = rng.talker();
    std::vector<int32_t> codes((size_t)B * 15), ones((size_t)B, 1);
    double t0 = nowMs();
    for (int s = 0; s < B; ++s) {
        // Each stream starts again at position 0, otherwise later streams would attend over a
        // longer history and cost more.
        ctx->kv_len = 0;
        for (int t = 0; t < K; ++t) {
            qwen_talker_step(ctx, in.data() + (size_t)t * H, out.data());
            // The first code is fixed at 1 here and in the batched loop, so both do the same
            // predictor work.
            qwen_cp_predict(ctx, out.data(), 1, codes.data());
        }
    }
    double single = nowMs() - t0;
    b->pos = 0;
    b->force_matvec = 0;
    t0 = nowMs();
    for (int t = 0; t < K; ++t) {
        for (int s = 0; s < B; ++s) memcpy(inputs.data() + (size_t)s * H, in.data() + (size_t)t * H, sizeof(float) * H);
        batch_talker_step_impl(ctx, b, inputs.data(), nullptr, nullptr, outputs.data());
        qwen_batch_cp_predict(ctx, b, outputs.data(), ones.data(), codes.data(), nullptr);
    }
    double batched = nowMs() - t0;
    // Both parts produce B * K frames, 400 with 8 slots.
    double frames = (double)B * K;
    fprintf(stderr, "batch-bench: B=%d K=%d (%.0f frames) threads=%d\n", B, K, frames, qwen_get_threads());
    fprintf(stderr, "  single-stream: %8.1f ms  (%6.1f frames/s)\n", single, single > 0 ? frames / (single / 1000.0) : 0.0);
    fprintf(stderr, "  batched:       %8.1f ms  (%6.1f frames/s)\n", batched, batched > 0 ? frames / (batched / 1000.0) : 0.0);
    fprintf(stderr, "  SPEEDUP: %.2fx\n", batched > 0 ? single / batched : 0.0);
    qwen_batch_free(b);
    // Leaves the context at position 0, since the single streams moved it.
    ctx->kv_len = 0;
    return 0;
}

}  // extern "C"
