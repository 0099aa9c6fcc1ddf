// Codebook-0 token sampling with a per-thread linear congruential generator.
#include "tts-service/model/qwen_tts_sampling.h"

#include <math.h>
#include <stdlib.h>

namespace {

// Turns one row of scores into a token index, working in place on the caller's array. The stages
// run in a fixed order: penalty, greedy exit or softmax, top-k, top-p, renormalisation, draw. Each
// filter writes zeros over what it rejects, so the later stages need no separate list of
// survivors. The scratch arrays and generator state are thread-local, so a seed affects only draws
// made on the thread that set it.
thread_local uint32_t g_seed = 0;
thread_local float* g_topk_tmp = nullptr;
thread_local int32_t* g_topp_idx = nullptr;
thread_local int g_work_cap = 0;

// Grows both arrays together and discards their old contents. On failure the capacity returns to
// 0, so a later call tries again, and the sampler skips top-k and top-p for this draw.
bool ensureWork(int n) {
    if (n <= g_work_cap) return true;
    free(g_topk_tmp);
    free(g_topp_idx);
    g_topk_tmp = (float*)malloc(sizeof(float) * (size_t)n);
    g_topp_idx = (int32_t*)malloc(sizeof(int32_t) * (size_t)n);
    if (g_topk_tmp == nullptr || g_topp_idx == nullptr) {
        free(g_topk_tmp);
        free(g_topp_idx);
        g_topk_tmp = nullptr;
        g_topp_idx = nullptr;
        g_work_cap = 0;
        return false;
    }
    g_work_cap = n;
    return true;
}

// The k-th largest value (k >= 1) of a[0..n-1] (no NaN), by quickselect with a three-way
// partition around the middle element. Reorders a.
float kthLargest(float* a, int n, int k) {
    // Example: {5, 1, 3, 3} with k = 2 takes pivot 3 and becomes {5, 3, 3, 1}; larger = 1 and
    // equal = 2, so 3 is returned.
    int lo = 0, hi = n;  // the answer lies in a[lo..hi-1], at rank k within that range
    for (;;) {
        float pivot = a[lo + (hi - lo) / 2];
        // Partition into [larger | equal | smaller].
        int lt = lo, i = lo, gt = hi;
        while (i < gt) {
            if (a[i] > pivot) {
                float t = a[i];
                a[i] = a[lt];
                a[lt] = t;
                ++lt;
                ++i;
            } else if (a[i] < pivot) {
                --gt;
                float t = a[i];
                a[i] = a[gt];
                a[gt] = t;
            } else {
                ++i;
            }
        }
        int larger = lt - lo, equal = gt - lt;
        if (k <= larger) {
            hi = lt;
        } else if (k <= larger + equal) {
            return pivot;
        } else {
            k -= larger + equal;
            lo = gt;
        }
    }
}

}  // namespace

extern "C" {

void qwen_set_seed(uint32_t seed) { g_seed = seed; }
uint32_t qwen_get_seed(void) { return g_seed; }

int qwen_tts_sample(float* logits, int n, int top_k, const int* history, int history_length, float temperature,
                    float top_p, float repetition_penalty) {
    if (logits == nullptr || n < 1) return 0;
    bool work = ensureWork(n);

    if (repetition_penalty != 1.0f && history != nullptr && history_length >= 1) {
        float inv = 1.0f / repetition_penalty;
        for (int i = 0; i < history_length; ++i) {
            int t = history[i];
            if (t < 0 || t >= n) continue;
            // Multiplying a negative score by the inverse would raise it, so the sign picks the
            // factor; a penalty above 1 then lowers both. Repeats in the history compound: 4 seen
            // twice at penalty 2 becomes 1.
            if (logits[t] > 0.0f) logits[t] *= inv;
            else logits[t] *= repetition_penalty;
        }
    }

    // The greedy path returns before the generator advances, so it leaves the seed unchanged. Ties
    // go to the lowest index.
    if (temperature < 1e-6f) {
        if (n < 2) return 0;
        int best = -1;
        for (int i = 0; i < n; ++i) {
            if (isnan(logits[i])) continue;
            if (best < 0 || logits[i] > logits[best]) best = i;
        }
        return best < 0 ? 0 : best;
    }

    // Subtracting the maximum keeps finite exponents at or below 0, so expf cannot overflow.
    float m = -INFINITY;
    for (int i = 0; i < n; ++i)
        if (logits[i] > m) m = logits[i];
    float invT = 1.0f / temperature;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        float p = expf((logits[i] - m) * invT);
        if (isnan(p)) p = 0.0f;  // NaN logits never carry probability
        logits[i] = p;
        sum += p;
    }
    if (sum > 0.0f)
        for (int i = 0; i < n; ++i) logits[i] /= sum;

    if (top_k > 0 && top_k < n && work) {
        int valid = 0;
        for (int i = 0; i < n; ++i)
            if (!isnan(logits[i])) g_topk_tmp[valid++] = logits[i];
        if (valid >= top_k) {
            // Quickselect reorders its input, hence the copy. Values equal to the threshold stay,
            // so ties can leave more than top_k candidates.
            float v = kthLargest(g_topk_tmp, valid, top_k);
            for (int i = 0; i < n; ++i)
                if (isnan(logits[i]) || logits[i] < v) logits[i] = 0.0f;
        } else {
            for (int i = 0; i < n; ++i)
                if (isnan(logits[i])) logits[i] = 0.0f;
        }
    }

    if (top_p > 0.0f && top_p < 1.0f && work) {
        for (int i = 0; i < n; ++i) g_topp_idx[i] = i;
        float run = 0.0f;
        for (int w = 0; w < n; ++w) {
            // Select the largest remaining probability (lowest index among equals) into place w.
            int best = w;
            for (int j = w + 1; j < n; ++j) {
                float pj = logits[g_topp_idx[j]], pb = logits[g_topp_idx[best]];
                if (pj > pb || (pj == pb && g_topp_idx[j] < g_topp_idx[best])) best = j;
            }
            int t = g_topp_idx[w];
            g_topp_idx[w] = g_topp_idx[best];
            g_topp_idx[best] = t;
            run += logits[g_topp_idx[w]];
            // The entry that crosses top_p is kept: 0.5, 0.3, 0.2 with top_p 0.6 stops at 0.8 and
            // drops only 0.2.
            if (run > top_p) {
                for (int j = w + 1; j < n; ++j) logits[g_topp_idx[j]] = 0.0f;
                break;
            }
        }
    }

    float total = 0.0f;
    for (int i = 0; i < n; ++i) total += logits[i];
    if (total > 0.0f)
        for (int i = 0; i < n; ++i) logits[i] /= total;

    g_seed = g_seed * 1103515245u + 12345u;
    // Fifteen state bits give r in steps of 1/32768, always below 1.
    float r = (float)((g_seed >> 16) & 0x7FFF) / 32768.0f;
    float cum = 0.0f;
    for (int i = 0; i < n; ++i) {
        cum += logits[i];
        // The strict comparison keeps a zero-probability entry from being picked here, even when r
        // is 0.
        if (cum > r) return i;
    }
    return n - 1;
}

}  // extern "C"
