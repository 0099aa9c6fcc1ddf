// Modes of the batched path's front end:
//   --batch-test      batched Talker step and Code Predictor against the single path (needs -d)
//   --batch-bench     B single streams against one batch of B slots (needs -d)
//   --kernel-selftest every compute kernel against its reference
//   --matmat-bench    B matrix-vector products against one B-column matrix product
//   --matmat-tune     the batch sizes from which batched kernels win (-d for the model's shapes)
//   --serve           continuous batched serving of the texts on standard input (needs -d)
//   --batch           batch generation of the texts on standard input, one WAV per text (needs -d)
//   -d DIR model folder, -j N threads, --int8 int8 weights; for --serve and --batch: -o DIR output
//   folder; for --serve: --slots N (1..64, default 4), --stream, --max-request-seconds N (1..3600);
//   for --batch: --gap SECONDS (0..60) joins the texts into one WAV with that much silence between
#include "tts-service/batch/tools/diagnose_main.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tts-service/batch/qwen_batch.h"
#include "tts-service/batch/qwen_diag.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/model/qwen_tts_load.h"

namespace {

const char* const kModes[] = {"--batch-test",  "--batch-bench", "--kernel-selftest",
                              "--matmat-bench", "--matmat-tune", "--serve",
                              "--batch"};

void usage(FILE* out, const char* program) {
    fprintf(out,
            "usage: %s MODE [-d MODEL_DIR] [-j THREADS] [--int8]\n"
            "modes: --batch-test --batch-bench --kernel-selftest --matmat-bench --matmat-tune\n"
            "       --serve -d MODEL_DIR [-o OUT_DIR] [--slots 1..64] [--stream] [--max-request-seconds 1..3600]"
            " < one text per line\n"
            "       --batch -d MODEL_DIR [-o OUT_DIR] [--gap 0..60] < one text per line\n",
            program);
}

// A whole decimal number in [lo, hi].
bool whole_number(const char* text, long lo, long hi, long* out) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (!*text || !end || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

int tts_diagnose_is_mode(const char* arg) {
    if (!arg) return 0;
    for (const char* m : kModes)
        if (!strcmp(arg, m)) return 1;
    return 0;
}

int tts_diagnose_main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "tessaril-tts-diagnose";
    const char* mode = nullptr;
    const char* dir = nullptr;
    const char* out_dir = ".";
    int threads = 0, int8 = 0, stream = 0;
    long slots = 4, seconds = 0;
    float gap = 0.0f;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        long v = 0;
        if (!strcmp(a, "-d") && i + 1 < argc) dir = argv[++i];
        else if (!strcmp(a, "-o") && i + 1 < argc) out_dir = argv[++i];
        else if (!strcmp(a, "-j") && i + 1 < argc) {
            if (!whole_number(argv[++i], 1, 1024, &v)) {
                fprintf(stderr, "Error: -j needs a thread count from 1 to 1024\n");
                return 2;
            }
            threads = (int)v;
        } else if (!strcmp(a, "--slots") && i + 1 < argc) {
            if (!whole_number(argv[++i], 1, 64, &slots)) {
                fprintf(stderr, "Error: --slots needs a slot count from 1 to 64\n");
                return 2;
            }
        } else if (!strcmp(a, "--max-request-seconds") && i + 1 < argc) {
            if (!whole_number(argv[++i], 1, 3600, &seconds)) {
                fprintf(stderr, "Error: --max-request-seconds needs whole seconds from 1 to 3600\n");
                return 2;
            }
        } else if (!strcmp(a, "--gap") && i + 1 < argc) {
            char* end = nullptr;
            const char* g = argv[++i];
            gap = strtof(g, &end);
            if (!*g || !end || *end || !(gap >= 0.0f && gap <= 60.0f)) {
                fprintf(stderr, "Error: --gap needs seconds of silence from 0 to 60\n");
                return 2;
            }
        } else if (!strcmp(a, "--stream")) {
            stream = 1;
        } else if (!strcmp(a, "--int8")) {
            int8 = 1;
        } else if (tts_diagnose_is_mode(a)) {
            if (mode) {
                fprintf(stderr, "Error: choose one mode\n");
                return 2;
            }
            mode = a;
        } else if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
            usage(stdout, program);
            return 0;
        } else {
            fprintf(stderr, "Error: unknown argument %s\n", a);
            usage(stderr, program);
            return 2;
        }
    }
    if (!mode) {
        usage(stderr, program);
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
    qwen_tts_ctx* ctx = qwen_tts_load_ex(dir, 1, int8, 0);
    if (!ctx) {
        fprintf(stderr, "Error: cannot load the model in %s\n", dir);
        return 1;
    }
    if (threads > 0) qwen_set_threads(threads);
    int rc;
    if (!strcmp(mode, "--serve")) {
        // One frame is 80 ms of audio.
        if (seconds > 0) qwen_tts_set_batch_max_frames((int)(seconds * 25 / 2));
        rc = tts_serve_lines(ctx, stdin, out_dir, (int)slots, stream, stdout);
    } else if (!strcmp(mode, "--batch")) {
        rc = tts_batch_lines(ctx, stdin, out_dir, gap, stdout);
    } else {
        rc = !strcmp(mode, "--batch-test") ? qwen_batch_self_test(ctx) : qwen_batch_bench(ctx);
    }
    qwen_tts_unload(ctx);
    return rc;
}
