// Measuring instruments of the speech kernels. Four of them, each off unless its environment
// variable switches it on, each cheap enough to stay compiled into every kernel:
//
//  - the shape census ("QWEN_SHAPE_CENSUS", JSON copy with "QWEN_CENSUS_JSON"): every distinct
//    matrix-product shape per call site ("path") and component, with the kernels and instruction
//    "leaves" that served it;
//  - the batch statistics ("QWEN_BATCH_STATS"): which matrix-product kernel id did the work;
//  - the kernel timing ("QWEN_KERNEL_TIMING"): wall time of the public matvec/matmat kernels;
//  - the cost map ("QWEN_COST_MAP" = 1, or 2 to also time pool dispatches; JSON written at exit
//    to "QWEN_COSTMAP_JSON"): named, nested timing regions kept per thread on a small stack.
//
// Switched off, a hook costs one load and one branch. Reports print at normal process exit.
// The region hooks themselves do not test the level: call them through QWEN_REGION_BEGIN /
// QWEN_REGION_END (or test qwen_costmap_level_v first).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

extern "C" {

/* ---- Components (the per-thread tag of the parallel runtime) ---- */

enum {
    QWEN_COMP_OTHER = 0,
    QWEN_COMP_TALKER = 1,
    QWEN_COMP_CP = 2,
    QWEN_COMP_DECODER = 3,
};

// Sets the calling thread's component tag (0..3; any other value is stored as 0). Work items of
// qwen_parallel carry the caller's tag to the worker that runs them.
void qwen_mm_component(int component);
int qwen_mm_component_get(void);

/* ---- Shape census ---- */

// Call sites ("paths") of matrix products.
enum {
    QWEN_PATH_MATVEC_BF16 = 1,
    QWEN_PATH_MATVEC_BF16_QKV = 2,
    QWEN_PATH_MATVEC_INT8 = 3,
    QWEN_PATH_MATVEC_INT8_QKV = 4,
    QWEN_PATH_MATVEC_Q4_0 = 5,
    QWEN_PATH_MATVEC_Q4_0_QKV = 6,
    QWEN_PATH_MATVEC_Q2_0 = 7,
    QWEN_PATH_MATVEC_Q6_0 = 8,
    QWEN_PATH_MATVEC_Q6_0_QKV = 9,
    QWEN_PATH_ARGMAX_MATVEC_BF16 = 10,
    QWEN_PATH_ARGMAX_MATVEC_INT8 = 11,
    QWEN_PATH_ARGMAX_MATVEC_Q4_0 = 12,
    QWEN_PATH_MATMAT_BF16 = 20,
    QWEN_PATH_MATMAT_BF16_ROWS = 21,
    QWEN_PATH_MATMAT_BF16_QKV = 22,
    QWEN_PATH_MATMAT_INT8 = 23,
    QWEN_PATH_MATMAT_INT8_QKV = 24,
    QWEN_PATH_MATMAT_Q4_0 = 25,
    QWEN_PATH_MATMAT_INT8_VNNI_PACKED_SLICE = 30,
    QWEN_PATH_MATMAT_INT8_VNNI_M4N2_SLICE = 31,
    QWEN_PATH_PREFILL_BF16_NATIVE = 40,
    QWEN_PATH_PREFILL_F32_SGEMM = 41,
    QWEN_PATH_BF16_ROWPACK_SHARED = 42,
    QWEN_PATH_MATMAT_INT8_NATIVE = 43,
    QWEN_PATH_MATMAT_BF16_NATIVE = 44,
    QWEN_PATH_MATMAT_INT8_QKV_NATIVE = 45,
    QWEN_PATH_DECODER_SGEMM = 50,
    QWEN_PATH_DECODER_CONV_INT8 = 51,
    QWEN_PATH_DECODER_CONV_NAIVE = 52,
    QWEN_PATH_DECODER_CONV_AMX_INT8 = 53,
    QWEN_PATH_DECODER_CONV_AMX_INT8_DESIGN_D = 54,
    QWEN_PATH_DECODER_CONV_AMX_BF16 = 55,
};

// Instruction families ("leaves") that finally executed a product.
enum {
    QWEN_LEAF_NONE = 0,
    QWEN_LEAF_VNNI = 1,
    QWEN_LEAF_DPBF16 = 2,
    QWEN_LEAF_SDOT = 3,
    QWEN_LEAF_AVX512F = 4,
    QWEN_LEAF_AVX2 = 5,
    QWEN_LEAF_NEON = 6,
    QWEN_LEAF_SCALAR = 7,
    QWEN_LEAF_BLAS = 8,
    QWEN_LEAF_F32_FUSED = 9,
    QWEN_LEAF_KLEIDI = 10,
    QWEN_LEAF_AMX = 11,
    QWEN_LEAF_DELEGATED = 12,
    QWEN_LEAF_AVX2_INT8_EMULATED_DOT_GEMV = 13,
    QWEN_LEAF_AVX2_Q4_EMULATED_DOT_GEMV = 14,
    QWEN_LEAF_ARM_SDOT_MATMAT = 15,
};

#define QWEN_CENSUS_MAX_ROWS 256
#define QWEN_MMK_COUNT 30

// Census switch: "QWEN_SHAPE_CENSUS" set, not empty and not beginning with "0". The first reader
// registers the census report at exit.
int qwen_census_enabled(void);
// Counts one product of N×K weights with B columns under (path, component, N, K, B).
void qwen_census_op_impl(int path, int n, int k, int b, int64_t macs);
void qwen_census_op(int path, int n, int k, int b);
// As qwen_census_op with B rounded up to a power of two (the multiply-accumulates use the real B).
void qwen_census_op_len(int path, int n, int k, int b);
// Marks the leaf (1..15) in the row of this thread's latest census operation.
void qwen_census_leaf(int leaf);
void qwen_census_frame(void);
void qwen_census_frame_at(int kind);  // 0 single-stream, 1 batched, 2 batched per slot
const char* qwen_path_name(int id);
int qwen_path_kind(int id);  // 0 call, 1 slice, 2 wrapper, 3 transform
const char* qwen_leaf_name(int id);
void qwen_census_report(FILE* stream);

// A copy of one census row (tests and tools).
typedef struct qwen_census_row_info {
    int path;
    int component;
    int n, k, b;
    int64_t calls;
    int64_t macs;
    uint32_t kernels;  // bit = kernel id
    uint32_t leaves;   // bit = leaf id
} qwen_census_row_info;
int qwen_census_rows(void);
int qwen_census_dropped(void);
int qwen_census_row_get(int index, qwen_census_row_info* out);

/* ---- Batch statistics ---- */

enum {
    QWEN_FALLBACK_BF16_FIXED = 0,
    QWEN_FALLBACK_BF16_GENERIC = 1,
    QWEN_FALLBACK_INT8_FIXED = 2,
    QWEN_FALLBACK_INT8_GENERIC = 3,
};

// Switch of "QWEN_BATCH_STATS"; the first reader registers the batch report at exit.
int qwen_matmat_stats_enabled(void);
// Notes that kernel id (1..29) did `macs` multiply-accumulates (one call). Kernels call it only
// when the batch statistics or the census are on.
void qwen_matmat_stats_note(int kernel_id, int64_t macs);
void qwen_matmat_stats_note_bytes(int64_t bytes);
// Weight bytes noted since the last reset (tests and tools).
int64_t qwen_matmat_stats_bytes(void);
void qwen_matmat_stats_fallback(int which);
void qwen_matmat_stats_reset(void);
// Sets the switch of the batch statistics directly (the tuner's attribution probes); no report
// is registered by this call.
void qwen_matmat_stats_set(int on);
void qwen_matmat_stats_reset_components(void);
void qwen_matmat_stats_report(FILE* stream);
// Totals of one kernel id, overall (component < 0) or for one component (tests and tools).
void qwen_matmat_stats_get(int kernel_id, int component, int64_t* macs, int64_t* calls);

/* ---- Kernel timing ---- */

enum { QWEN_TIMING_INT8 = 0, QWEN_TIMING_BF16 = 1 };

// Switch of "QWEN_KERNEL_TIMING"; the first kernel that finds it on registers the report.
int qwen_kernel_timing_enabled(void);
// One timed kernel call: weight kind, batch width, rows, columns and elapsed nanoseconds.
void qwen_kernel_timing_note(int kind, int b, int rows, int cols, int64_t elapsed_ns);
void qwen_kernel_timing_report(FILE* stream);

/* ---- Cost map ---- */

enum {
    QWEN_RGN_TALKER_PREFILL_TOTAL = 1,
    QWEN_RGN_TALKER_PREFILL_NORM = 2,
    QWEN_RGN_TALKER_PREFILL_QKV = 3,
    QWEN_RGN_TALKER_PREFILL_QKNORM_ROPE_KV = 4,
    QWEN_RGN_TALKER_PREFILL_ATTENTION = 5,
    QWEN_RGN_TALKER_PREFILL_OUT_PROJ = 6,
    QWEN_RGN_TALKER_PREFILL_GATE_UP = 7,
    QWEN_RGN_TALKER_PREFILL_FFN_ACT = 8,
    QWEN_RGN_TALKER_PREFILL_DOWN = 9,
    QWEN_RGN_TALKER_PREFILL_WEIGHT_PREP = 10,
    QWEN_RGN_TALKER_PREFILL_LAYOUT_IN = 11,
    QWEN_RGN_TALKER_PREFILL_LAYOUT_OUT = 12,
    QWEN_RGN_TALKER_DECODE_TOTAL = 13,
    QWEN_RGN_CP_PREFILL_TOTAL = 20,
    QWEN_RGN_CP_DECODE_TOTAL = 21,
    QWEN_RGN_CP_DECODE_QKV = 22,
    QWEN_RGN_CP_DECODE_ATTENTION = 23,
    QWEN_RGN_CP_DECODE_OUT_PROJ = 24,
    QWEN_RGN_CP_DECODE_GATE_UP = 25,
    QWEN_RGN_CP_DECODE_DOWN = 26,
    QWEN_RGN_CP_DECODE_LM_HEAD = 27,
    QWEN_RGN_DECODER_TOTAL = 40,
    QWEN_RGN_DECODER_VQ = 41,
    QWEN_RGN_DECODER_PRE_CONV = 42,
    QWEN_RGN_DECODER_IN_PROJ = 43,
    QWEN_RGN_DECODER_TRANSFORMER = 44,
    QWEN_RGN_DECODER_OUT_PROJ = 45,
    QWEN_RGN_DECODER_CONV_STACK = 46,
    QWEN_RGN_DECODER_POST = 47,
    QWEN_RGN_RUNTIME_REQUEST_TOTAL = 60,
    QWEN_RGN_RUNTIME_ADMISSION = 61,
    QWEN_RGN_RUNTIME_POOL_DISPATCH = 62,
    QWEN_RGN_RUNTIME_POOL_WAIT_COMPLETION = 63,
    QWEN_RGN_RUNTIME_POOL_SUBMIT_WAIT = 64,
    QWEN_RGN_DECODER_CONV_INT8_PANELS = 66,
    QWEN_RGN_REGION_INT8_RUNNER_ROWS = 67,
    QWEN_RGN_CP_BATCH_MTP = 68,
    QWEN_RGN_CP_BATCH_QKV = 69,
    QWEN_RGN_CP_BATCH_ATTN = 70,
    QWEN_RGN_CP_BATCH_OUT_PROJ = 71,
    QWEN_RGN_CP_BATCH_GATE_UP = 72,
    QWEN_RGN_CP_BATCH_DOWN = 73,
    QWEN_RGN_CP_BATCH_LAYER_OTHER = 74,
    QWEN_RGN_CP_BATCH_LM_HEAD = 75,
    QWEN_RGN_DECODER_CONV_BF16_PANELS = 78,
};

#define QWEN_RGN_MAX_ID 78
#define QWEN_RGN_STACK_DEPTH 24

// Cost-map level: 0 off, 1 on, 2 on with dispatch timing. Decided once, before main.
extern int32_t qwen_costmap_level_v;
void qwen_costmap_init(void);
int qwen_costmap_level(void);

void qwen_region_begin_(int id);
// Opens the region only when it is not already on this thread's stack; 1 opened, 0 not.
int qwen_region_begin_unique_(int id);
void qwen_region_end_(int id);
int qwen_region_depth(void);
// Closes regions from the top until the depth is at most `depth`, counting each as leaked.
void qwen_region_unwind(int depth);
void qwen_region_add_ns(int id, int64_t ns);
void qwen_region_pool_at_(int id, int width, int64_t tasks);
void qwen_region_workers_at_(int id, int64_t count);
void qwen_region_units_at_(int id, int64_t count);
void qwen_region_tick_at_(int id, int64_t count);
void qwen_region_thread_role(const char* role);
const char* qwen_region_name(int id);
int qwen_region_parent(int id);  // 0 top level, -1 no nesting check
int qwen_region_level(int id);
const char* qwen_region_component(int id);
const char* qwen_region_mode(int id);  // "stack" or "derived"
int64_t qwen_costmap_now_ns(void);
void qwen_costmap_count_requests(int flag);
void qwen_costmap_request_done(void);
void qwen_costmap_after_fork(void);
// Writes the cost-map JSON (every "%d" of the pattern becomes the process id); 0, or -1 when the
// file cannot be written. Nothing is written when the level is 0 or the pattern is empty.
int qwen_costmap_dump(const char* pattern);
void qwen_costmap_dump_env(void);

// This thread's counters of one region and of its stack (tests and tools).
typedef struct qwen_region_stat {
    int64_t ns;
    int64_t child_ns;
    int64_t calls;
    int32_t nest_mismatch;
    int64_t units;
    int64_t tasks;
    int32_t pool_threads;
    int64_t dispatches;
    int64_t entered;
    int64_t ticks;
} qwen_region_stat;
typedef struct qwen_region_thread_stat {
    int64_t hooks_begin, hooks_end, hooks_units, hooks_pool, hooks_workers, hooks_tick;
    int64_t stack_overflow;
    int64_t unbalanced;
    int64_t leaked;
    int32_t depth;
} qwen_region_thread_stat;
// 1 when this thread has a record (and the outputs were filled), 0 otherwise.
int qwen_region_stat_get(int id, qwen_region_stat* out);
int qwen_region_thread_stat_get(qwen_region_thread_stat* out);

#define QWEN_REGION_BEGIN(id)                                  \
    do {                                                       \
        if (qwen_costmap_level_v != 0) qwen_region_begin_(id); \
    } while (0)
#define QWEN_REGION_END(id)                                  \
    do {                                                     \
        if (qwen_costmap_level_v != 0) qwen_region_end_(id); \
    } while (0)

/* ---- Tuner shape list ---- */

typedef struct qtune_shape {
    char label[96];
    int32_t rows;
    int32_t cols;
} qtune_shape;
#define QTUNE_MAX_SHAPES 24
void qtune_add_shape(qtune_shape* list, int32_t* count, int rows, int cols, const char* label);

/* ---- Test support: forget cached switches and counters (never called by the engine) ---- */

// Region counters of every thread are cleared as well; regions still open keep their place on the stack.
void qwen_profile_reset_for_tests(void);
void qwen_costmap_set_level_for_tests(int level);

}  // extern "C"
