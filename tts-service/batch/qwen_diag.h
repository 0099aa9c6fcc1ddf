// Diagnostic operations of the speech engine's kernels: the kernel self-test, the matrix-product
// benchmark and the gate threshold tuner. None needs a loaded model.
#pragma once

#include <stdio.h>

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
