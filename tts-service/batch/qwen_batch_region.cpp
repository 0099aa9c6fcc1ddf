// The activation, product and scratch helpers every batched parallel region shares.
#include "tts-service/batch/qwen_batch_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace qwen_batch_detail {

// The prepared path keeps input rows whole, one after another. The int8 path stores the transpose,
// value i of row m at i * n + m, so with n = 4 and m = 1 the values land at 1, 5, 9. Different m
// never share a float, so members can write at once.
void regionWriteRow(RegionBlock* a, int m, const float* row, int K) {
    float* in = a->in;
    const int n = a->n;
    if (a->prepared) {
        memcpy(in + (size_t)m * K, row, sizeof(float) * (size_t)K);
        return;
    }
    for (int i = 0; i < K; ++i) in[(size_t)i * n + m] = row[i];
    a->colScale[m] = qwen_region_i8_quant_col(a->i8 + (size_t)m * K, in, K, n, m);
}

// Undoes the layout of the product: whole rows of N floats when prepared, else a stride of n
// through an N by n block.
void regionReadRow(const RegionBlock* a, const float* product, int m, int N, float* out) {
    if (a->prepared) {
        memcpy(out, product + (size_t)m * N, sizeof(float) * (size_t)N);
        return;
    }
    for (int i = 0; i < N; ++i) out[i] = product[(size_t)i * a->n + m];
}

// Every member must call this, since the barrier counts all of them, and the input rows must be
// complete before member 0 packs them.
void regionPrepare(RegionBlock* a, int K, int member) {
    if (member == 0) {
        a->prepHandle = preparedPrep(a->in, K * (int)sizeof(float), K, a->n);
        if (!a->prepHandle) a->prepFailed = 1;
    }
    // Past this point the handle and the failure flag set by member 0 are visible to all members.
    qwen_barrier_wait(&a->barrier);
    if (a->prepFailed) {
        // Member 0 tells why and ends the process; the others wait for that end, since an abort of theirs could
        // come first and end the process before the message is written.
        if (member != 0) {
            for (;;) pause();
        }
        fprintf(stderr, "%s KAI region LHS prep failed\n", a->tag);
        fflush(stderr);
        abort();
    }
}

// Returns without waiting for the other members, so a barrier must come before anyone reads the
// product.
void regionRunProj(RegionBlock* a, const int8_t* w, const float* wScales, int N, int K, int member, int S) {
    if (a->prepared) {
        regionPrepare(a, K, member);
        // Every member computes its share of the output rows from the one preparation.
        preparedRun(w, a->out, N * (int)sizeof(float), a->prepHandle, N, K, a->n, member, S);
        return;
    }
    qwen_region_i8_run(a->out, w, wScales, a->i8, a->colScale, N, K, a->n, member, S);
}

// The three products share one block: with Dq = 8, Dkv = 4 and n = 2, K starts at float 16, V at
// 24, and 32 floats are needed.
void regionRunQkv(RegionBlock* a, const int8_t* wq, const float* sq, const int8_t* wk, const float* sk,
                  const int8_t* wv, const float* sv, int Dq, int Dkv, int K, int member, int S) {
    const int n = a->n;
    float* qOut = a->out;
    float* kOut = qOut + (size_t)Dq * n;
    float* vOut = kOut + (size_t)Dkv * n;
    if (a->prepared) {
        regionPrepare(a, K, member);
        preparedRunQkv(wq, wk, wv, qOut, kOut, vOut, a->prepHandle, Dq, Dkv, K, n, member, S);
        return;
    }
    qwen_region_i8_run_qkv(qOut, kOut, vOut, wq, sq, wk, sk, wv, sv, a->i8, a->colScale, Dq, Dkv, K, n, member, S);
}

bool RegionScratch::provide(int n, int width, int I) {
    const uint64_t bytes = (uint64_t)n * (uint64_t)width + 64;
    if (i8Capacity < bytes) {
        free(i8);
        // Rounded up because aligned_alloc takes multiples of 64: n * width = 100 asks for 164
        // bytes and gets 192. Old contents are dropped, not copied.
        i8 = (int8_t*)aligned_alloc(64, (size_t)(((uint64_t)n * (uint64_t)width + 127) & ~(uint64_t)63));
        i8Capacity = i8 ? bytes : 0;
    }
    const uint64_t count = (uint64_t)n * (uint64_t)I;
    if (floatsCapacity < count) {
        free(floats);
        floats = (float*)malloc((size_t)(count > 0 ? count : 1) * sizeof(float));
        floatsCapacity = floats ? count : 0;
    }
    return i8 && i8Capacity >= bytes && floats && floatsCapacity >= count;
}

}  // namespace qwen_batch_detail
