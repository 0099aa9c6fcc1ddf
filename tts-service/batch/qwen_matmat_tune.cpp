// Gate threshold tuner: measures, for the model's weight shapes, from which batch size each batched
// matrix-product kernel beats B matrix-vector products of the same format, and prints a report,
// a crossover summary, the settings that would make the kernel gate match this machine and the
// inventory of the gate's thresholds; optionally every measurement as JSON.
#include "tts-service/batch/qwen_diag.h"

#include <string>

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"

namespace {

// Layer dimensions from which the weight shapes are derived. Zero means the value was not found in
// the configuration.
struct qtune_dims {
    int hidden, heads, kvHeads, headDim, inter, vocab;
};

const qtune_dims g_qtune_dims_06b_talker = {1024, 16, 8, 128, 3072, 3072};
const qtune_dims g_qtune_dims_cp = {1024, 16, 8, 128, 3072, 2048};
const qtune_dims g_qtune_dims_17b_talker = {2048, 16, 8, 128, 6144, 3072};
// Batch sizes tried, in ascending order. The five-element timing arrays share these indices, and
// the buffers are allocated for 16 streams, so a larger last entry would need larger X and Y.
const int g_qtune_B[5] = {1, 2, 4, 8, 16};
// Smallest speedup that counts as a win. The noise check at the end compares against the same
// margin, 5%.
constexpr double kMargin = 1.05;

// Derives rows x cols, output by input, for one part of the model. With hidden 1024, 16 heads, 8
// kv heads and head size 128, q_proj is 2048x1024, k/v_proj is 1024x1024 and o_proj is 1024x2048.
// It makes six qtune_add_shape calls, so the three default parts make 18, within the caller's 24
// slots.
void qtune_shapes_from_dims(const qtune_dims& d, const char* part, qtune_shape* list, int32_t* count) {
    char label[64];
    snprintf(label, sizeof label, "%s q_proj", part);
    qtune_add_shape(list, count, d.heads * d.headDim, d.hidden, label);
    snprintf(label, sizeof label, "%s k/v_proj", part);
    qtune_add_shape(list, count, d.kvHeads * d.headDim, d.hidden, label);
    snprintf(label, sizeof label, "%s o_proj", part);
    qtune_add_shape(list, count, d.hidden, d.heads * d.headDim, label);
    snprintf(label, sizeof label, "%s gate/up", part);
    qtune_add_shape(list, count, d.inter, d.hidden, label);
    snprintf(label, sizeof label, "%s down", part);
    qtune_add_shape(list, count, d.hidden, d.inter, label);
    snprintf(label, sizeof label, "%s head", part);
    qtune_add_shape(list, count, d.vocab, d.hidden, label);
}

// Reads the talker and code-predictor dimensions of "config.json"; false when unusable.
bool readConfig(const char* dir, qtune_dims* talker, qtune_dims* cp) {
    // Both results are cleared before the first return, so a failed read leaves zeros, and
    // cp->hidden == 0 later tells the caller that no code-predictor section was found.
    memset(talker, 0, sizeof *talker);
    memset(cp, 0, sizeof *cp);
    if (!dir || !dir[0]) return false;
    char path[1024];
    const int written = snprintf(path, sizeof path, "%s/config.json", dir);
    if (written < 0 || size_t(written) >= sizeof path) return false;  // a cut path names another file
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    // Turns away an ftell failure (-1), an empty file and anything of 4 MiB or more before the
    // size is used for an allocation.
    if (size < 1 || size > 4194303) {
        fclose(f);
        return false;
    }
    std::string text((size_t)size, '\0');
    size_t got = fread(&text[0], 1, (size_t)size, f);
    fclose(f);
    // A short read leaves trailing zero bytes in the string; cutting to the count actually read
    // keeps the scan on real text.
    text.resize(got);
    size_t at = text.find("\"talker_config\"");
    if (at == std::string::npos) return false;
    // Scanning starts at the first brace after the key, so settings outside the talker object,
    // which may use the same key names, are not picked up.
    size_t brace = text.find('{', at);
    if (brace == std::string::npos) return false;
    // depth counts open braces and is 1 directly inside the talker object. cpDepth is -1 before
    // the code-predictor object, 2 while inside it and -2 once it has closed.
    int depth = 0, cpDepth = -1;
    auto setKey = [](qtune_dims* d, const std::string& key, int v) {
        if (key == "hidden_size") d->hidden = v;
        else if (key == "num_attention_heads") d->heads = v;
        else if (key == "num_key_value_heads") d->kvHeads = v;
        else if (key == "head_dim") d->headDim = v;
        else if (key == "intermediate_size") d->inter = v;
        else if (key == "vocab_size") d->vocab = v;
    };
    // Set when the code-predictor key is read and consumed by the next opening brace, which is how
    // that object is told apart from other nested ones.
    bool pendingCp = false;
    for (size_t i = brace; i < text.size(); ++i) {
        char ch = text[i];
        if (ch == '{') {
            ++depth;
            if (pendingCp && depth == 2) cpDepth = 2;
            pendingCp = false;
        } else if (ch == '}') {
            // Compared before the decrement, because depth still names the object being closed
            // here. Without the reset, a later sibling object at depth 2 would overwrite the
            // code-predictor values.
            if (depth == cpDepth) cpDepth = -2;  // left the code-predictor object
            // Depth 0 means the talker object has closed, so the rest of the file is ignored.
            if (--depth == 0) break;
        } else if (ch == '"') {
            size_t end = text.find('"', i + 1);
            if (end == std::string::npos) break;
            std::string key = text.substr(i + 1, end - i - 1);
            size_t j = end + 1;
            while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n')) ++j;
            // Resuming at the closing quote skips the string's contents, so braces inside a string
            // do not change depth. A string with no colon after it is a value, not a key, and is
            // dropped.
            i = end;
            if (j >= text.size() || text[j] != ':') continue;
            // Keys at depth 1 belong to the talker, and keys at depth 2 count only inside the
            // code-predictor object. For "hidden_size": 2048, strtol skips the blank and stops
            // after the digits. Non-numeric values convert to 0, which matters only for the six
            // names setKey stores.
            if (depth == 1) {
                if (key == "code_predictor_config") pendingCp = true;
                else setKey(talker, key, (int)strtol(text.c_str() + j + 1, nullptr, 10));
            } else if (cpDepth == 2 && depth == 2) {
                setKey(cp, key, (int)strtol(text.c_str() + j + 1, nullptr, 10));
            }
        }
    }
    // Only the talker's hidden size, heads, head size and feed-forward size decide success.
    // kvHeads, vocab and the whole of cp can still be 0 when this returns true.
    return talker->hidden >= 1 && talker->heads >= 1 && talker->headDim >= 1 && talker->inter >= 1;
}

// Describes one measurement and borrows its buffers; the shape loop allocates and frees them.
// format 0, 1 and 2 select bf16, int8 and q4_0, as in kFormat. X holds cols x B and Y rows x B
// values with the streams interleaved, while x and y hold a single stream. Changing B changes the
// stride at which the same memory is read.
struct qtune_job {
    int format, rows, cols, B;
    uint16_t* bf16;
    int8_t* i8;
    float* scales;
    q4_0_block* q4;
    float *X, *Y, *x, *y;
};

// The reference: each stream is gathered from X, multiplied alone and scattered into Y, so it
// starts and ends with the same layout as the batched product and pays for the copying. With B =
// 4, stream 2 at column 3 reads X[3 * 4 + 2], element 14.
void qtune_run_bmatvec(qtune_job* j) {
    for (int b = 0; b < j->B; ++b) {
        for (int k = 0; k < j->cols; ++k) j->x[k] = j->X[(size_t)k * j->B + b];
        if (j->format == 0) qwen_matvec_bf16(j->y, j->bf16, j->x, j->rows, j->cols);
        else if (j->format == 1) qwen_matvec_int8(j->y, j->i8, j->scales, j->x, j->rows, j->cols);
        else qwen_matvec_q4_0(j->y, j->q4, j->x, j->rows, j->cols);
        for (int r = 0; r < j->rows; ++r) j->Y[(size_t)r * j->B + b] = j->y[r];
    }
}

void qtune_run_matmat(qtune_job* j) {
    if (j->format == 0) qwen_matmat_bf16(j->Y, j->bf16, j->X, j->rows, j->cols, j->B);
    else if (j->format == 1) qwen_matmat_int8(j->Y, j->i8, j->scales, j->X, j->rows, j->cols, j->B);
    else qwen_matmat_q4_0(j->Y, j->q4, j->X, j->rows, j->cols, j->B);
}

double nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec * 1e-6;
}

// Returns the time of one call in milliseconds. The first call is an untimed warm-up and the
// second estimates the duration, from which a repetition count for about 30 ms per trial follows:
// 4 ms gives 7 repetitions and 0.1 ms would give 300, capped at 200. Calls of 30 ms or more, or
// too short for the clock to register, run once per trial.
double qtune_bench(void (*fn)(qtune_job*), qtune_job* job) {
    fn(job);
    double t0 = nowMs();
    fn(job);
    double d = nowMs() - t0;
    int reps = 1;
    if (d > 1e-6 && d < 30) {
        reps = (int)(30 / d);
        reps = reps < 1 ? 1 : reps > 200 ? 200 : reps;
    }
    // Keeps the fastest of three trials, because interruptions by other work only add time and an
    // average would carry them along.
    double best = 1e30;
    for (int trial = 0; trial < 3; ++trial) {
        double s = nowMs();
        for (int r = 0; r < reps; ++r) fn(job);
        double per = (nowMs() - s) / reps;
        if (per < best) best = per;
    }
    return best > 1e30 ? 1e30 : best;
}

std::string jsonEscape(const char* s) {
    std::string out;
    for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
        if (*p == '"' || *p == '\\') out += '\\', out += (char)*p;
        else if (*p < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", *p);
            out += buf;
        } else out += (char)*p;
    }
    return out;
}

// One kernel choice within a format. requested is the value handed to qwen_mm_force, with -1 for
// the dispatcher's tail, and fired is the id the counters reported. ms, speedup and ran are
// overwritten for each shape and thread count, so lasting results are kept in allCross and easiest
// instead.
struct qtune_cand {
    int requested;
    int fired;
    char label[40];
    double ms[5], speedup[5];
    int ran;
};

const char* kFormat[3] = {"bf16", "int8", "q4_0"};

}  // namespace

namespace qwen_tune_detail {
// Finds the smallest batch size from which candidate c wins at each grid size up to 16, or 0 if
// there is none. A win needs a run that really used the kernel, the margin over the reference and
// no other valid candidate strictly faster; on a tie both win. Walking down from 16 stops at the
// first loss: wins at 2, 8 and 16 but not 4 give 8, and a loss at 16 gives 0 whatever the rest.
int shapeCrossover(int count, const int* ran, const double (*ms)[5], const double (*speedup)[5], int c) {
    bool wins[5];
    for (int i = 0; i < 5; ++i) {
        bool fastest = true;
        for (int o = 0; o < count; ++o)
            if (o != c && ran[o] && ms[o][i] < ms[c][i]) fastest = false;
        wins[i] = ran[c] && speedup[c][i] >= kMargin && fastest;
    }
    int cross = 0;
    for (int i = 4; i >= 0 && wins[i]; --i) cross = g_qtune_B[i];
    return cross;
}
// Folds one shape's crossover into the result for the shapes so far. -1 means no shape yet, and 0
// means a loss somewhere, which no later shape can undo. Otherwise the larger value holds: 4 then
// 8 gives 8, and a following 0 gives 0 for good.
int allShapesCrossover(int all, int cross) {
    return all < 0 ? cross : (all == 0 || cross == 0) ? 0 : (all > cross ? all : cross);
}
// Keeps the smallest nonzero crossover. Losses are passed over, so 0 remains only while no shape
// has won.
int easiestCrossover(int easiest, int cross) { return cross >= 1 && (easiest == 0 || cross < easiest) ? cross : easiest; }
// Fills list from the model's configuration, or from the built-in dimensions when readConfig
// fails, and returns the number of shapes. list must have room for both paths. text receives a
// one-line account of the source, cut to textSize.
int shapeList(const char* model_dir, qtune_shape* list, char* text, size_t textSize) {
    int32_t count = 0;
    qtune_dims talker, cp;
    if (readConfig(model_dir, &talker, &cp)) {
        qtune_shapes_from_dims(talker, "talker", list, &count);
        if (cp.hidden >= 1) qtune_shapes_from_dims(cp, "cp", list, &count);
        snprintf(text, textSize,
                 "%s/config.json  talker{hidden=%d heads=%d kv=%d hd=%d ffn=%d vocab=%d}  cp{hidden=%d ffn=%d vocab=%d}",
                 model_dir, talker.hidden, talker.heads, talker.kvHeads, talker.headDim, talker.inter, talker.vocab, cp.hidden,
                 cp.inter, cp.vocab);
    } else {
        qtune_shapes_from_dims(g_qtune_dims_06b_talker, "0.6B", list, &count);
        qtune_shapes_from_dims(g_qtune_dims_cp, "cp", list, &count);
        qtune_shapes_from_dims(g_qtune_dims_17b_talker, "1.7B", list, &count);
        snprintf(text, textSize,
                 "DECLARED DEFAULTS (no -d): 0.6B talker{h=1024 ffn=3072 vocab=3072}, 1.7B talker{h=2048 ffn=6144 "
                 "vocab=3072}, cp{h=1024 ffn=3072 vocab=2048}, heads=16 kv=8 head_dim=128");
    }
    // Quick mode is on for a non-empty value that does not begin with '0'. It drops shapes above
    // 4194304 weights: 3072x1024 stays, while 6144x2048 with 12582912 goes. The product is taken
    // in 64 bits, and compacting in place works because kept never passes i.
    const char* quick = getenv("QWEN_TUNE_QUICK");
    if (quick && quick[0] && quick[0] != '0') {
        int kept = 0;
        for (int i = 0; i < count; ++i)
            if ((int64_t)list[i].rows * list[i].cols <= 4194304) list[kept++] = list[i];
        count = kept;
    }
    return count;
}
}  // namespace qwen_tune_detail

// Measures each shape, format and thread count in turn, folds the crossovers over the shapes, and
// then derives the summary, the settings and the inventory from those folded values. The JSON text
// is written piecemeal alongside, so its fragments depend on this order. Returns 0 even when
// shapes were skipped for lack of memory or the JSON file could not be opened.
extern "C" int qwen_matmat_tune(FILE* out, const char* model_dir) {
    if (!out) out = stdout;
    qtune_shape shapes[24];
    char shapesText[256];
    const int32_t count = qwen_tune_detail::shapeList(model_dir, shapes, shapesText, sizeof shapesText);
    const int jFull = qwen_get_threads() < 1 ? 1 : qwen_get_threads();
    // With a single thread the full-thread round would repeat the first one, so it is left out and
    // the later sections reuse the j=1 result.
    const bool multi = jFull >= 2;
    fprintf(out, "matmat-tune: measure the g_mm_gate[] thresholds on THIS box\n");
    fprintf(out, "  shapes   : %s\n", shapesText);
    fprintf(out, "  B grid   : 1 2 4 8 16   (16 = max_b, a buffer bound, not a knob)\n");
    fprintf(out, "             B=1 is INFORMATIONAL: the engine takes the single-slot shortcut\n");
    fprintf(out, "             (QWEN_MMK_SOLO) and never calls a matmat at B=1, so a bad number\n");
    fprintf(out, "             there costs nothing — it only says the twin has no B=1 kernel.\n");
    fprintf(out, "  threads  : j=1 (compute-bound) AND j=%d (what the server runs at)\n", jFull);
    fprintf(out, "  reference: B x qwen_matvec_* of the SAME format, gather/scatter included\n");
    fprintf(out, "  a win    : speedup >= %.2fx AND fastest of the available kernels, and it\n", kMargin);
    fprintf(out, "             must hold for every larger B in the grid\n\n");
    const char* jsonPath = getenv("QWEN_TUNE_JSON");
    // An unset or empty path, or a failed open, leaves json null and only the text report is
    // produced.
    FILE* json = (jsonPath && jsonPath[0]) ? fopen(jsonPath, "w") : nullptr;
    if (json) {
        char stamp[32] = "";
        time_t now = time(nullptr);
        struct tm tmv;
        // strftime leaves the buffer unspecified when it returns 0, so the stamp is emptied
        // explicitly and the JSON gets an empty string.
        if (!gmtime_r(&now, &tmv) || !strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tmv)) stamp[0] = 0;
        fprintf(json, "{\n  \"tool\": \"qwen_tts --matmat-tune\",\n");
        fprintf(json, "  \"generated_utc\": \"%s\",\n", stamp);
        fprintf(json, "  \"shapes_source\": \"%s\",\n", jsonEscape(shapesText).c_str());
        fprintf(json, "  \"threads_full\": %d,\n  \"win_margin\": %.2f,\n", jFull, kMargin);
        fprintf(json, "  \"B_grid\": [1, 2, 4, 8, 16],\n  \"cells\": [\n");
    }
    qtune_cand cands[3][2];
    int candCount[3] = {0, 0, 0};
    // Candidates are set up the first time a format is measured and kept for later shapes. A
    // format that is never reached keeps a count of 0, so the summary loops pass over it.
    bool candSet[3] = {false, false, false};
    // Indexed by format, candidate and thread round, where round 0 is one thread and round 1 is
    // all threads. The starting values -1 and 0 are the "nothing yet" states of the two folding
    // functions.
    int allCross[3][2][2], easiest[3][2][2];
    for (int f = 0; f < 3; ++f)
        for (int c = 0; c < 2; ++c)
            for (int j = 0; j < 2; ++j) allCross[f][c][j] = -1, easiest[f][c][j] = 0;
    double noiseSum = 0, noiseWorst = 0;
    long noiseCount = 0;
    char noiseLabel[128] = "";
    bool firstCell = true;
    for (int si = 0; si < count; ++si) {
        const qtune_shape& sh = shapes[si];
        const int rows = sh.rows, cols = sh.cols;
        uint16_t* bf = (uint16_t*)malloc(sizeof(uint16_t) * (size_t)rows * cols);
        int8_t* i8 = (int8_t*)malloc((size_t)rows * cols);
        float* scales = (float*)malloc(sizeof(float) * rows);
        // Rounds the block count up so the size also holds for widths that are not a multiple of
        // 32: 1000 columns take 32 blocks per row. X and Y below are sized for 16 streams, the
        // largest B.
        q4_0_block* q4 = (q4_0_block*)malloc(sizeof(q4_0_block) * (size_t)rows * ((cols + 31) / 32));
        float* X = (float*)malloc(sizeof(float) * (size_t)cols * 16);
        float* Y = (float*)malloc(sizeof(float) * (size_t)rows * 16);
        float* x = (float*)malloc(sizeof(float) * cols);
        float* y = (float*)malloc(sizeof(float) * rows);
        // free accepts null, so a partly failed set is released in one go. The skipped shape has
        // no influence on the crossovers.
        if (!bf || !i8 || !scales || !q4 || !X || !Y || !x || !y) {
            fprintf(out, "── %s [%dx%d] : OOM, skipped\n", sh.label, rows, cols);
            free(bf), free(i8), free(scales), free(q4), free(X), free(Y), free(x), free(y);
            continue;
        }
        // Seeding from the dimensions gives a shape the same data in each run, whatever was
        // measured before it and whether or not quick mode removed other shapes.
        uint64_t st = (uint64_t)cols ^ ((uint64_t)rows << 20) ^ 0x9e3779b97f4a7c15ULL;
        auto draw = [&]() {
            st = st * 6364136223846793005ULL + 1442695040888963407ULL;
            return (float)(st >> 40) * (1.0f / 8388608.0f) - 1.0f;
        };
        for (size_t i = 0; i < (size_t)rows * cols; ++i) {
            float v = draw();
            uint32_t u;
            memcpy(&u, &v, 4);
            // Adds half of the dropped range before cutting to the upper 16 bits, which rounds to
            // the nearest bf16 value.
            bf[i] = (uint16_t)((u + 0x8000u) >> 16);
        }
        for (int r = 0; r < rows; ++r) {
            float amax = 0;
            for (int k = 0; k < cols; ++k) amax = fmaxf(amax, fabsf(qwen_bf16_to_f32(bf[(size_t)r * cols + k])));
            float scale = amax * 0.007874016f;
            scales[r] = scale;
            for (int k = 0; k < cols; ++k) {
                // Maps the row's largest magnitude to 127 and guards the division for an all-zero
                // row. With amax 0.5, a weight of 0.25 becomes 63.5, which lrintf rounds to 64 in
                // the default mode.
                long q = scale > 0 ? lrintf(qwen_bf16_to_f32(bf[(size_t)r * cols + k]) * 127.0f / amax) : 0;
                i8[(size_t)r * cols + k] = (int8_t)(q > 127 ? 127 : q < -128 ? -128 : q);
            }
        }
        // The q4 blocks stay unfilled for other widths; the format loop leaves before using them.
        if (cols % 32 == 0) qwen_quantize_bf16_to_q4_0(bf, rows, cols, q4);
        for (size_t i = 0; i < (size_t)cols * 16; ++i) X[i] = draw();
        fprintf(out, "── %s  [%d x %d]  (%.1f MB bf16 / %.1f MB int8)\n", sh.label, rows, cols,
                (double)rows * cols * 2 / 1048576.0, (double)rows * cols / 1048576.0);
        for (int f = 0; f < 3; ++f) {
            if (f == 2 && cols % 32 != 0) {
                fprintf(out, "   %-5s  cols not a multiple of %d — no q4 path\n", "q4_0", 32);
                break;
            }
            if (!candSet[f]) {
                candSet[f] = true;
                memset(cands[f], 0, sizeof cands[f]);
                if (f == 1) {
                    cands[f][0].requested = 9;
                    snprintf(cands[f][0].label, sizeof cands[f][0].label, "int8 SDOT loop over B");
                    cands[f][1].requested = -1;
                    snprintf(cands[f][1].label, sizeof cands[f][1].label, "(dispatcher tail)");
                    candCount[f] = 2;
                } else {
                    cands[f][0].requested = -1;
                    snprintf(cands[f][0].label, sizeof cands[f][0].label, "(dispatcher tail)");
                    candCount[f] = 1;
                }
            }
            // The thread count is set before the reference is timed, so reference and candidates
            // are compared under the same number of threads.
            for (int jr = 0; jr < (multi ? 2 : 1); ++jr) {
                const int j = jr == 0 ? 1 : jFull;
                qwen_set_threads(j);
                qtune_job job{f, rows, cols, 1, bf, i8, scales, q4, X, Y, x, y};
                double ref[5];
                for (int i = 0; i < 5; ++i) {
                    job.B = g_qtune_B[i];
                    ref[i] = qtune_bench(qtune_run_bmatvec, &job);
                }
                // Times the B=16 reference a second time to see how far two equal measurements
                // drift apart. 100 ms and then 103 ms is a noise of 0.03.
                job.B = 16;
                double again = qtune_bench(qtune_run_bmatvec, &job);
                double noise = ref[4] > 0 ? fabs(again / ref[4] - 1) : 0;
                noiseSum += noise;
                noiseCount++;
                if (noise > noiseWorst) {
                    noiseWorst = noise;
                    snprintf(noiseLabel, sizeof noiseLabel, "%s %dx%d j=%d", kFormat[f], rows, cols, j);
                }
                qtune_cand* cs = cands[f];
                for (int c = 0; c < candCount[f]; ++c) {
                    qtune_cand& cd = cs[c];
                    // The forced choice stays in place through the probe and the timings of this
                    // candidate, and is set back to 0 after the last one.
                    qwen_mm_force(cd.requested);
                    cd.ran = 1;
                    int fired = 0;
                    // The integer batched product starts at B = 2: which kernel fired is read there.
                    const int probe = cd.requested == 6 || cd.requested == 7 ? 1 : 0;
                    for (int i = 0; i < 5; ++i) {
                        job.B = g_qtune_B[i];
                        // One extra run with the counters on finds out which kernel did the work.
                        // They are switched off again before timing, so counting does not enter
                        // the measured values. The id with the most multiply-accumulates is taken,
                        // and 0 means nothing was attributed.
                        if (i == probe) {
                            qwen_matmat_stats_set(1);
                            qwen_matmat_stats_reset();
                            qtune_run_matmat(&job);
                            qwen_matmat_stats_set(0);
                            int64_t best = 0;
                            for (int id = 1; id <= 29; ++id) {
                                int64_t macs = 0, calls = 0;
                                qwen_matmat_stats_get(id, -1, &macs, &calls);
                                if (macs > best) best = macs, fired = id;
                            }
                        }
                        cd.ms[i] = qtune_bench(qtune_run_matmat, &job);
                        cd.speedup[i] = cd.ms[i] > 0 ? ref[i] / cd.ms[i] : 0;
                    }
                    // If another kernel ran instead of the requested one, the timings belong to
                    // that other kernel. Clearing ran keeps them out of the comparison and makes
                    // this shape's crossover 0.
                    if (cd.requested >= 1 && fired != cd.requested) cd.ran = 0;
                    if (fired >= 1) cd.fired = fired;
                    // The tail is named after whatever kernel was seen running, so its label can
                    // change between shapes and thread counts; the summary shows the last one.
                    if (cd.requested == -1) {
                        const char* name = fired ? qwen_mmk_name(fired) : nullptr;
                        snprintf(cd.label, sizeof cd.label, "tail: %s", name ? name : "(unattributed)");
                    }
                }
                qwen_mm_force(0);
                fprintf(out, "   %-5s j=%-3d %-26s", kFormat[f], j, "B x matvec (reference)");
                for (double r : ref) fprintf(out, " %8.3fms", r);
                fprintf(out, "\n");
                for (int c = 0; c < candCount[f]; ++c) {
                    qtune_cand& cd = cs[c];
                    fprintf(out, "   %-5s j=%-3d %-26s", kFormat[f], j, cd.label);
                    if (cd.ran) {
                        for (double s : cd.speedup) fprintf(out, "   %6.2fx ", s);
                        fprintf(out, "\n");
                    } else {
                        fprintf(out, "   DID NOT FIRE (blocked by a capability check, not by a threshold)\n");
                    }
                }
                // Copies the results into plain arrays as shapeCrossover expects them. With one
                // candidate the second row stays unset, and passing candCount keeps it from being
                // read.
                int ran[2];
                double ms[2][5], speedup[2][5];
                for (int c = 0; c < candCount[f]; ++c) {
                    ran[c] = cs[c].ran;
                    memcpy(ms[c], cs[c].ms, sizeof ms[c]);
                    memcpy(speedup[c], cs[c].speedup, sizeof speedup[c]);
                }
                // Needs a second pass, because deciding whether a candidate is the fastest takes
                // the timings of the others as well.
                for (int c = 0; c < candCount[f]; ++c) {
                    qtune_cand& cd = cs[c];
                    const int cross = qwen_tune_detail::shapeCrossover(candCount[f], ran, ms, speedup, c);
                    int& all = allCross[f][c][jr];
                    all = qwen_tune_detail::allShapesCrossover(all, cross);
                    int& easy = easiest[f][c][jr];
                    easy = qwen_tune_detail::easiestCrossover(easy, cross);
                    if (json) {
                        fprintf(json,
                                "%s    {\"format\": \"%s\", \"rows\": %d, \"cols\": %d, \"label\": \"%s\", \"threads\": %d, "
                                "\"kernel\": \"%s\", \"mmk\": %d, \"ran\": %d, \"fired_mmk\": %d, \"crossover_B\": %d,\n     "
                                "\"ref_ms\": [",
                                firstCell ? "" : ",\n", kFormat[f], rows, cols, jsonEscape(sh.label).c_str(), j,
                                jsonEscape(cd.label).c_str(), cd.requested, cd.ran, cd.fired, cross);
                        // The comma goes before each cell except the first, so the array stays
                        // valid however many shapes are skipped.
                        firstCell = false;
                        for (int i = 0; i < 5; ++i) fprintf(json, "%s%.5f", i ? ", " : "", ref[i]);
                        fprintf(json, "], \"ms\": [");
                        for (int i = 0; i < 5; ++i) fprintf(json, "%s%.5f", i ? ", " : "", cd.ms[i]);
                        fprintf(json, "], \"speedup\": [");
                        for (int i = 0; i < 5; ++i) fprintf(json, "%s%.4f", i ? ", " : "", cd.speedup[i]);
                        fprintf(json, "]}");
                    }
                }
            }
            fprintf(out, "\n");
        }
        free(bf), free(i8), free(scales), free(q4), free(X), free(Y), free(x), free(y);
    }
    qwen_set_threads(jFull);
    if (json) fprintf(json, "\n  ],\n");
    fprintf(out, "══ CROSSOVER SUMMARY  (min B from which the kernel wins on EVERY measured shape;\n");
    fprintf(out, "   \"easiest\" = the same on the single most favourable shape — if they differ a\n");
    fprintf(out, "   lot, one global min_b is the wrong shape of answer and the gate wants rows/cols)\n");
    fprintf(out, "   %-26s %-9s %-9s %-9s  %s\n", "kernel", "j=1", "j=full", "easiest", "verdict");
    auto crossText = [](int v, char* buf, size_t n) {
        if (v >= 1) snprintf(buf, n, "B>=%d", v);
        else snprintf(buf, n, "never");
    };
    for (int f = 0; f < 3; ++f)
        for (int c = 0; c < candCount[f]; ++c) {
            const qtune_cand& cd = cands[f][c];
            // -1 means that no shape was measured and is shown like a loss. The "easiest" column
            // uses the full-thread round when there is one.
            int j1 = allCross[f][c][0] < 0 ? 0 : allCross[f][c][0];
            int jf = multi ? (allCross[f][c][1] < 0 ? 0 : allCross[f][c][1]) : j1;
            int easy = multi ? easiest[f][c][1] : easiest[f][c][0];
            char a[16], b[16], e[16];
            crossText(j1, a, sizeof a);
            if (multi) crossText(jf, b, sizeof b);
            else snprintf(b, sizeof b, "(=j=1)");
            crossText(easy, e, sizeof e);
            std::string verdict;
            // A crossover of 0 means no consistent win. With j1 = 0 and jf = 4 the gain exists
            // only with several threads, and with j1 = 4 and jf = 0 only with one.
            if (j1 >= 1 || jf >= 1) {
                if (j1 < 1) verdict = "⚠️  WINS ONLY WITH THE THREAD POOL";
                else if (jf < 1) verdict = "wins single-threaded only (pool hurts it)";
                else verdict = "real win";
            } else if (cd.requested < 1) {
                // The tail is requested as -1 and has no gate entry to look up, so it is handled
                // before the opt-in query below.
                verdict = "loses everywhere — disable it";
            } else {
                qwen_mm_gate_info info;
                bool optin = qwen_mm_gate_describe(cd.requested, &info) && info.optin_var;
                verdict = optin ? "loses everywhere — opt-in, keep it OFF" : "loses everywhere — disable it";
            }
            // Replaces the verdict chosen above, since a ratio against the reference says nothing
            // when the kernel is the reference. It has to come before the tail remark is appended,
            // or that remark would be lost.
            if (cd.fired == 14 || cd.fired == 16) verdict = "== the reference by construction (no batched q4 kernel on this ISA)";
            if (cd.requested == -1) verdict += "  [tail: no env gate; only QWEN_BATCH_FORCE_MATVEC=1]";
            fprintf(out, "   %-26s %-9s %-9s %-9s  %s\n", cd.label, a, b, e, verdict.c_str());
        }
    fprintf(out,
            "\n   ⚠️  \"WINS ONLY WITH THE THREAD POOL\" means: at one real thread this kernel is\n       NOT faster than B "
            "separate matvecs, and its full-thread advantage comes from\n       amortizing %d pool launches over one call "
            "instead of B. That is not a kernel\n       win, it is an overhead being hidden — the fix is cheaper dispatch, "
            "not a\n       lower min_b. (This is exactly what the bf16 twin's \"1.70x\" turned out to be\n       on M1 once "
            "--matmat-bench stopped ignoring -j: 0.79x at one real thread.)\n",
            jFull);
    // With no measurement at all, the mean would divide by zero.
    if (noiseCount > 0) {
        fprintf(out, "\n   noise floor (the reference re-measured against itself): mean %.1f%%, worst %.1f%% (%s)\n",
                noiseSum * 100 / noiseCount, noiseWorst * 100, noiseLabel);
        // A worst cell of 6% exceeds the 5% margin, so a narrow win could be noise alone.
        if (noiseWorst > kMargin - 1)
            fprintf(out,
                    "   ⚠️  the worst cell's noise exceeds the %.0f%% win margin: on THIS box a\n       single %.0f%% \"win\" is "
                    "not resolvable. Trust the rows that win by a\n       lot and at every B, re-run on a quiet machine, or "
                    "raise the margin.\n",
                    (kMargin - 1) * 100, (kMargin - 1) * 100);
    }
    fprintf(out, "\n══ CONFIGURATION FOR THIS BOX  (paste, or use tests/kernel_tune.sh's .env)\n");
    if (json) fprintf(json, "  \"recommend\": [\n");
    bool anyKernel = false, firstRec = true;
    // Finds the format and candidate index that requested a kernel id. On false the outputs keep
    // their previous values. Tail entries hold -1 and cannot match, because the ids searched for
    // start at 1.
    auto requestedBy = [&](int id, int* fOut, int* cOut) {
        for (int f = 0; f < 3; ++f)
            for (int c = 0; c < candCount[f]; ++c)
                if (cands[f][c].requested == id) {
                    *fOut = f, *cOut = c;
                    return true;
                }
        return false;
    };
    for (int id = 1; id <= 29; ++id) {
        qwen_mm_gate_info info;
        int f = 0, c = 0;
        // Advice is given only for kernels that have a gate with a nonzero max_b and were measured
        // as a forced candidate.
        if (!qwen_mm_gate_describe(id, &info) || info.max_b == 0 || !requestedBy(id, &f, &c)) continue;
        anyKernel = true;
        const qtune_cand& cd = cands[f][c];
        int j1 = allCross[f][c][0] < 0 ? 0 : allCross[f][c][0];
        int jf = multi ? (allCross[f][c][1] < 0 ? 0 : allCross[f][c][1]) : j1;
        const char* suffix = j1 < 1 ? "; POOL-ONLY WIN, see the warning above" : "";
        char line[160], comment[200];
        // The first matching case decides. A win at full threads needs both variables for an
        // opt-in kernel and only the minimum for others: jf = 4 exports that variable as 4. From
        // the optin_var test on, jf is 0, so an opt-in kernel is left unset and any other is
        // switched off if it has a variable for that.
        if (jf >= 1 && info.optin_var && info.min_b_var) {
            snprintf(line, sizeof line, "export %s=1 %s=%d", info.optin_var, info.min_b_var, jf);
            snprintf(comment, sizeof comment, "%s is opt-in and DOES win from B>=%d here%s", cd.label, jf, suffix);
        } else if (jf >= 1 && info.min_b_var) {
            snprintf(line, sizeof line, "export %s=%d", info.min_b_var, jf);
            snprintf(comment, sizeof comment, "%s wins from B>=%d (compiled default %d)%s", cd.label, jf, info.min_b_default,
                     suffix);
        } else if (jf >= 1) {
            snprintf(line, sizeof line, "# %s: wins from B>=%d but has NO min_b env", cd.label, jf);
            snprintf(comment, sizeof comment, "missing minb_env in g_mm_gate[]");
        } else if (info.optin_var) {
            snprintf(line, sizeof line, "# leave %s unset", info.optin_var);
            snprintf(comment, sizeof comment,
                     "%s is opt-in and loses on every measured shape — the default OFF is CONFIRMED, not assumed", cd.label);
        } else if (info.off_var) {
            snprintf(line, sizeof line, "export %s=1", info.off_var);
            snprintf(comment, sizeof comment, "%s never beats B x matvec on any measured shape", cd.label);
        } else {
            snprintf(line, sizeof line, "# %s: loses, and has NO kill switch", cd.label);
            snprintf(comment, sizeof comment, "no off_env in g_mm_gate[] — add one if this matters");
        }
        fprintf(out, "   %-34s # %s\n", line, comment);
        if (json) {
            fprintf(json,
                    "%s    {\"kernel\": \"%s\", \"mmk\": %d, \"line\": \"%s\", \"crossover_j1\": %d, \"crossover_jfull\": %d, "
                    "\"compiled_min_b\": %d}",
                    firstRec ? "" : ",\n", jsonEscape(cd.label).c_str(), id, jsonEscape(line).c_str(), j1, jf,
                    info.min_b_default);
            firstRec = false;
        }
    }
    if (!anyKernel) fprintf(out, "   (this binary dispatches no gated batched kernel at all)\n");
    if (json) fprintf(json, "\n  ],\n");
    fprintf(out, "\n══ THRESHOLD INVENTORY  (every guessed number in g_mm_gate[], and its override)\n");
    fprintf(out, "   %-24s %-24s %-22s %-8s %s\n", "kernel", "min_b env", "min_rows/min_cols env", "defaults", "off switch");
    // Lists each gate with a nonzero max_b, including kernels that were not measured here.
    for (int id = 1; id <= 29; ++id) {
        qwen_mm_gate_info info;
        if (!qwen_mm_gate_describe(id, &info) || info.max_b == 0) continue;
        int f = 0, c = 0;
        char dims[64], defaults[32];
        // Shows minimum batch, rows and columns in that order; 2/0/0 means a batch minimum of 2
        // and no limit on rows or columns.
        snprintf(defaults, sizeof defaults, "%d/%d/%d", info.min_b_default, info.min_rows_default, info.min_cols_default);
        const char* name = info.name ? info.name : "?";
        const char* minB = info.min_b_var ? info.min_b_var : "MISSING";
        if (requestedBy(id, &f, &c)) {
            // A default of 0 means there is no such threshold and prints "-", while a nonzero
            // default without a variable prints MISSING.
            snprintf(dims, sizeof dims, "%s / %s",
                     info.min_rows_default ? (info.min_rows_var ? info.min_rows_var : "MISSING") : "-",
                     info.min_cols_default ? (info.min_cols_var ? info.min_cols_var : "MISSING") : "-");
            const char* sw = info.off_var ? info.off_var : info.optin_var ? info.optin_var : "-";
            fprintf(out, "   %-24s %-24s %-22s %-8s %s\n", name, minB, dims, defaults, sw);
        } else {
            snprintf(dims, sizeof dims, "%s",
                     info.min_rows_default == 0 && info.min_cols_default == 0 ? "-" : "(see AMX rows below)");
            fprintf(out, "   %-24s %-24s %-22s %-8s %s\n", name, minB, dims, defaults,
                    "NOT DISPATCHABLE HERE (ISA / kernel permission) — the box will answer");
        }
    }
    fprintf(out,
            "   max_b is deliberately NOT overridable: it bounds the float sx[16] activation-\n   scale array on the "
            "dispatcher's stack. Neither are qwen_amx_*_ready() and\n   cols %% %d — those are capabilities (SIGILL / "
            "wrong result), not thresholds.\n",
            32);
    // Writes the last member and the closing brace of the object opened at the start, so the file
    // is complete JSON only once this point is reached.
    if (json) {
        fprintf(json,
                "  \"note\": \"crossover 0 = never wins; a kernel that wins only at threads>1 is amortizing pool launches, "
                "not sharing weight reads\"\n}\n");
        fclose(json);
        fprintf(out, "\nJSON: %s\n", jsonPath);
    }
    return 0;
}
