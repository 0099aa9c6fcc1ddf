// Diagnostic operations of the speech engine's kernels: the kernel self-test, the matrix-product
// benchmark and the gate threshold tuner. None needs a loaded model.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "tts-service/kernels/qwen_profile.h"

extern "C" {

// Runs every kernel case; prints one line per case and a summary to `out` (standard output when
// null). Returns the number of failed cases.
int qwen_kernel_selftest(FILE* out);
// B matrix-vector products against one B-column matrix product for three shapes and three weight
// formats (B from QWEN_BATCH_B). Returns 0.
int qwen_matmat_bench(FILE* out);
// Measures from which batch size each batched kernel beats B matrix-vector products for the
// shapes of the model in `model_dir` (built-in dimensions when null or unusable); report to `out`,
// measurements as JSON to QWEN_TUNE_JSON when set. Returns 0.
int qwen_matmat_tune(FILE* out, const char* model_dir);

}  // extern "C"

// The tuner's win rule, for tests.
namespace qwen_tune_detail {
// The crossover of candidate `c` on one shape: the smallest grid B from which it wins at that B and
// every larger one, 0 when it does not win at the largest. It wins at a B when it ran, its speedup
// there is at least the margin and no other candidate that ran has a strictly smaller time.
int shapeCrossover(int count, const int* ran, const double (*ms)[5], const double (*speedup)[5], int c);
// The all-shapes crossover after one more shape (`all` < 0 before the first): 0 once any shape's
// is 0, else the largest.
int allShapesCrossover(int all, int cross);
// The easiest crossover after one more shape: the smallest one of at least 1 (0 while none).
int easiestCrossover(int easiest, int cross);
// The shapes the tuner measures (at most 24 into `list`) and their description into `text`: those of
// the talker and code predictor in `model_dir`'s config.json, else of the built-in models; with
// QWEN_TUNE_QUICK set, non-empty and not beginning with '0', only those of at most 2^22 weights.
int shapeList(const char* model_dir, qtune_shape* list, char* text, size_t textSize);
}  // namespace qwen_tune_detail
