// Matrix-product benchmark: for B streams, one matrix-matrix product over B columns against B
// separate matrix-vector products, per weight shape and format.
#include "tts-service/batch/qwen_diag.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tts-service/kernels/qwen_kernels.h"

namespace {

double nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// Reads the stream count. Text that atoi turns into 0, or a number outside 1..64, selects 8 and is
// not clamped to the nearest bound: 65 gives 8, not 64.
int benchSlots() {
    const char* v = getenv("QWEN_BATCH_B");
    int b = v ? atoi(v) : 8;
    return b >= 1 && b <= 64 ? b : 8;
}

}  // namespace

extern "C" int qwen_matmat_bench(FILE* out) {
    if (!out) out = stdout;
    const int B = benchSlots();
    fprintf(out, "matmat-bench: B=%d, threads=%d  (B*matvec [seq] vs matmat [batched])\n", B, qwen_get_threads());
    fprintf(out, "  speedup>1 => batching (weight read+unpack once) beats re-reading per stream\n\n");
    // The fixed seed repeats the same weights and inputs on each run. The state carries on from
    // one shape to the next, so a shape's data depends on those drawn before it.
    uint64_t state = 0x1234567ULL;
    auto draw = [&]() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 24 bits fit a float exactly and map to [-1, 1): 0 gives -1, and 0xFFFFFF gives
        // just under 1.
        return (float)((state >> 40) & 0xFFFFFF) * (1.0f / 8388608.0f) - 1.0f;
    };
    const int shapes[3][2] = {{3072, 1024}, {1024, 3072}, {2048, 1024}};
    for (const auto& sh : shapes) {
        const int N = sh[0], K = sh[1];
        uint16_t* W = (uint16_t*)malloc(sizeof(uint16_t) * (size_t)N * K);
        int8_t* Wq = (int8_t*)malloc((size_t)N * K);
        float* scales = (float*)malloc(sizeof(float) * N);
        // One block covers 32 columns, so K has to be a multiple of 32; 1024 columns take 32
        // blocks per row.
        q4_0_block* q4 = (q4_0_block*)malloc(sizeof(q4_0_block) * (size_t)N * (K / 32));
        float* X = (float*)malloc(sizeof(float) * (size_t)K * B);
        float* x = (float*)malloc(sizeof(float) * K);
        float* Y = (float*)malloc(sizeof(float) * (size_t)N * B);
        float* y = (float*)malloc(sizeof(float) * N);
        if (!W || !Wq || !scales || !q4 || !X || !x || !Y || !y) {
            fprintf(out, "  [%dx%d] OOM, skipped\n", N, K);
            free(W), free(Wq), free(scales), free(q4), free(X), free(x), free(Y), free(y);
            continue;
        }
        for (size_t i = 0; i < (size_t)N * K; ++i) {
            float f = draw();
            uint32_t u;
            memcpy(&u, &f, 4);
            // Adding half of the dropped 16 bits before the shift rounds to the nearest bf16
            // instead of truncating. 1.0f is 0x3F800000 and becomes 0x3F80.
            W[i] = (uint16_t)((u + 0x8000u) >> 16);
        }
        for (int r = 0; r < N; ++r) {
            float amax = 0;
            for (int k = 0; k < K; ++k) {
                float a = qwen_bf16_to_f32(W[(size_t)r * K + k]);
                amax = a < 0 ? (-a > amax ? -a : amax) : (a > amax ? a : amax);
            }
            float scale = amax * (1.0f / 127.0f);
            scales[r] = scale;
            // An all-zero row gets factor 0, which avoids dividing by zero and makes its codes 0.
            // Otherwise the row's largest magnitude maps to 127: with amax 0.5, a weight of 0.25
            // becomes 63.5 and rounds to 64.
            float factor = scale > 0 ? 127.0f / amax : 0.0f;
            for (int k = 0; k < K; ++k) {
                float v = qwen_bf16_to_f32(W[(size_t)r * K + k]) * factor;
                long q = lroundf(v);
                Wq[(size_t)r * K + k] = (int8_t)(q > 127 ? 127 : q < -128 ? -128 : q);
            }
        }
        qwen_quantize_bf16_to_q4_0(W, N, K, q4);
        for (int k = 0; k < K; ++k)
            for (int j = 0; j < B; ++j) X[(size_t)k * B + j] = draw();
        // Gives the untimed matvec call below a filled input; the timed loop gathers its own
        // column each time.
        for (int k = 0; k < K; ++k) x[k] = X[(size_t)k * B];
        double mb = (double)N * K * 2 / 1048576.0;
        fprintf(out, "  [%4dx%4d]  (%.1f MB bf16)\n", N, K, mb);
        // Larger matrices get fewer repetitions to limit the run time. 3072x1024 is 6.0 MB and
        // gets 24.
        const int R = mb > 8.0 ? 8 : 24;
        for (int format = 0; format < 3; ++format) {
            auto matvec = [&]() {
                if (format == 0) qwen_matvec_bf16(y, W, x, N, K);
                else if (format == 1) qwen_matvec_int8(y, Wq, scales, x, N, K);
                else qwen_matvec_q4_0(y, q4, x, N, K);
            };
            auto matmat = [&]() {
                if (format == 0) qwen_matmat_bf16(Y, W, X, N, K, B);
                else if (format == 1) qwen_matmat_int8(Y, Wq, scales, X, N, K, B);
                else qwen_matmat_q4_0(Y, q4, X, N, K, B);
            };
            // One untimed call of each product touches the buffers first, so neither timed loop
            // bears the first-access cost.
            matvec();
            matmat();
            double t0 = nowMs();
            for (int rep = 0; rep < R; ++rep)
                for (int j = 0; j < B; ++j) {
                    // Streams are interleaved in X, so stream j has to be gathered with stride B.
                    // This copy counts towards the sequential time.
                    for (int k = 0; k < K; ++k) x[k] = X[(size_t)k * B + j];
                    matvec();
                }
            double t1 = nowMs();
            double t1b = nowMs();
            for (int rep = 0; rep < R; ++rep) matmat();
            double t2 = nowMs();
            // Both figures are per repetition, that is B vector products against one matrix
            // product. 12 ms against 4 ms prints 3.00x.
            double seq = (t1 - t0) / R, batch = (t2 - t1b) / R;
            fprintf(out, "     %-5s  seq %7.2f ms   batch %7.2f ms   SPEEDUP %.2fx\n",
                    format == 0 ? "bf16" : format == 1 ? "int8" : "int4", seq, batch, seq / batch);
        }
        free(W), free(Wq), free(scales), free(q4), free(X), free(x), free(Y), free(y);
    }
    return 0;
}
