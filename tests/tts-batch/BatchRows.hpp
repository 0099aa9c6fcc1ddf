// Small helpers the batched-path tests share: an owner of one batch state and seeded random rows.
#pragma once

#include <stdint.h>

#include <random>
#include <vector>

#include "tts-service/batch/qwen_batch.h"

namespace tts_batch_test {

// Owns one batch state (null allowed) and frees it at the end of the scope.
struct BatchPtr {
    qwen_batch* b;
    explicit BatchPtr(qwen_batch* p) : b(p) {}
    ~BatchPtr() { qwen_batch_free(b); }
    BatchPtr(const BatchPtr&) = delete;
    BatchPtr& operator=(const BatchPtr&) = delete;
    qwen_batch* operator->() const { return b; }
    qwen_batch* get() const { return b; }
};

// rows x width floats drawn uniformly from [-scale, scale) by a generator seeded with `seed`.
inline std::vector<float> randomRows(int rows, int width, uint32_t seed, float scale = 0.1f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v((size_t)rows * width);
    for (float& x : v) x = u(rng);
    return v;
}

}  // namespace tts_batch_test
