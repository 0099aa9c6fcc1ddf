// tessaril-tts-diagnose: runs the speech engine's batched-path and kernel diagnostics from the
// command line.
//   --batch-test      batched Talker step and Code Predictor against the single path (needs -d)
//   --batch-bench     B single streams against one batch of B slots (needs -d)
//   --kernel-selftest every compute kernel against its reference
//   --matmat-bench    B matrix-vector products against one B-column matrix product
//   --matmat-tune     the batch sizes from which batched kernels win (-d for the model's shapes)
//   -d DIR            model folder, -j N threads
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tts-service/batch/qwen_batch.h"
#include "tts-service/batch/qwen_diag.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/model/qwen_tts_load.h"

namespace {

void usage(FILE* out) {
    fprintf(out,
            "usage: tessaril-tts-diagnose MODE [-d MODEL_DIR] [-j THREADS]\n"
            "modes: --batch-test --batch-bench --kernel-selftest --matmat-bench --matmat-tune\n");
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = nullptr;
    const char* dir = nullptr;
    int threads = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!strcmp(a, "-d") && i + 1 < argc) dir = argv[++i];
        else if (!strcmp(a, "-j") && i + 1 < argc) {
            char* end = nullptr;
            long v = strtol(argv[++i], &end, 10);
            if (!end || *end || v < 1 || v > 1024) {
                fprintf(stderr, "Error: -j needs a thread count from 1 to 1024\n");
                return 2;
            }
            threads = (int)v;
        } else if (!strcmp(a, "--batch-test") || !strcmp(a, "--batch-bench") || !strcmp(a, "--kernel-selftest") ||
                   !strcmp(a, "--matmat-bench") || !strcmp(a, "--matmat-tune")) {
            if (mode) {
                fprintf(stderr, "Error: choose one mode\n");
                return 2;
            }
            mode = a;
        } else if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
            usage(stdout);
            return 0;
        } else {
            fprintf(stderr, "Error: unknown argument %s\n", a);
            usage(stderr);
            return 2;
        }
    }
    if (!mode) {
        usage(stderr);
        return 2;
    }
    if (threads > 0) qwen_set_threads(threads);
    if (!strcmp(mode, "--kernel-selftest")) return qwen_kernel_selftest(stdout) == 0 ? 0 : 1;
    if (!strcmp(mode, "--matmat-bench")) return qwen_matmat_bench(stdout);
    if (!strcmp(mode, "--matmat-tune")) return qwen_matmat_tune(stdout, dir);
    if (!dir) {
        fprintf(stderr, "Error: %s needs a model folder (-d)\n", mode);
        return 2;
    }
    qwen_tts_ctx* ctx = qwen_tts_load_ex(dir, 1, 0, 0);
    if (!ctx) {
        fprintf(stderr, "Error: cannot load the model in %s\n", dir);
        return 1;
    }
    if (threads > 0) qwen_set_threads(threads);
    int rc = !strcmp(mode, "--batch-test") ? qwen_batch_self_test(ctx) : qwen_batch_bench(ctx);
    qwen_tts_unload(ctx);
    return rc;
}
