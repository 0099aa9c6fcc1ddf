// Processor features, instruction-set choice, the matrix-product gate table and the capability
// reports. The x86 paths compiled here: a scalar version of every kernel, AVX2+FMA+F16C (the
// baseline), AVX-512 F/BW/VL and AVX-512 VNNI, chosen at run time.
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"
#include "tts-service/kernels/qwen_q8_repack.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef TESSARIL_TTS_REVISION
// Used when the build passes no revision. The provenance report prints this value twice, as the
// build name and again in its src= pair.
#define TESSARIL_TTS_REVISION "unknown"
#endif
#ifndef TESSARIL_TTS_TREE_STATE
#define TESSARIL_TTS_TREE_STATE "unknown"
#endif

namespace {

// Looks at the first character only, so "1", "10" and "1x" count as set, while unset, empty, "0"
// and "true" do not. The environment is read again on each call; a caller that needs a stable
// answer has to keep it.
bool startsWithOne(const char* name) {
    const char* v = getenv(name);
    return v != nullptr && v[0] == '1';
}

// Climbs from the lowest level and stops at the first missing feature, so a level is returned only
// when everything below it is present too. The rest of the code compares levels with < and >=, so
// the QWEN_ISA constants must keep rising in the order scalar, AVX2, AVX-512, VNNI.
int detectIsa() {
    __builtin_cpu_init();
    if (!(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))) return QWEN_ISA_SCALAR;
    unsigned a, b, c, d;
    // Leaf 1 reports F16C in ECX bit 29. The AVX2 level includes the half-precision conversions,
    // so a processor with AVX2 and FMA but without this bit is still treated as scalar.
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
    if (!(c & (1u << 29))) return QWEN_ISA_SCALAR;  // F16C
    // All three AVX-512 parts are required together; a processor with only the foundation part
    // stays at the AVX2 level.
    if (!(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
          __builtin_cpu_supports("avx512vl")))
        return QWEN_ISA_AVX2;
    if (__builtin_cpu_supports("avx512vnni")) return QWEN_ISA_AVX512_VNNI;
    return QWEN_ISA_AVX512;
}

// -1 means not computed yet in both caches. Two threads that both find the detected level missing
// work out the same number, so the second store changes nothing.
std::atomic<int> g_isa_detected{-1};
std::atomic<int> g_isa_active{-1};
std::atomic<int> g_isa_forced{-2};  // -2 not read, -1 none

// Names are matched exactly and in lower case. Unset, empty and unrecognised values all give -1,
// no force, so a misspelt level leaves the detected one in use without a message.
int forcedFromEnv() {
    const char* v = getenv("QWEN_ISA");
    if (v == nullptr || v[0] == 0) return -1;
    if (strcmp(v, "scalar") == 0) return QWEN_ISA_SCALAR;
    if (strcmp(v, "avx2") == 0) return QWEN_ISA_AVX2;
    if (strcmp(v, "avx512") == 0) return QWEN_ISA_AVX512;
    if (strcmp(v, "vnni") == 0 || strcmp(v, "avx512vnni") == 0) return QWEN_ISA_AVX512_VNNI;
    return -1;
}

// A force can only lower the level: "avx2" on a VNNI processor gives AVX2, while "vnni" on an AVX2
// processor still gives AVX2. This keeps kernels from running instructions the processor lacks.
// QWEN_ISA is read the first time only, and its result is stored even when it is "none".
int computeActive() {
    int det = qwen_isa_detected();
    int forced = g_isa_forced.load();
    if (forced == -2) {
        forced = forcedFromEnv();
        g_isa_forced.store(forced);
    }
    return (forced >= 0 && forced < det) ? forced : det;
}

// Matrix-product kernel table.
struct MmkInfo {
    const char* name;
    int cls;
};
// The position in this table is the kernel id, shared with g_mm_gate, the gate caches and the
// literal ids passed to qwen_mm_use. Inserting or moving an entry would change what every later id
// refers to; the bound 30 is repeated in the range checks.
const MmkInfo g_mmk_info[30] = {
    {"(none)", 1}, {"bf16 BFMMLA (arm)", 0}, {"bf16 AVX-512 dpbf16", 0}, {"bf16 fixed-B twin", 1},
    {"bf16 generic twin", 1}, {"int8 AMX tiles", 0}, {"int8 VNNI vpdpbusd", 0}, {"int8 AVX2 maddubs", 0},
    {"int8 SMMLA (i8mm)", 0}, {"int8 SDOT loop over B", 2}, {"int8 f32-accum twin", 1},
    {"q4   VNNI vpdpbusd", 0}, {"q4   AVX2 maddubs", 0}, {"q4   SMMLA (i8mm)", 0}, {"q4   B x matvec", 2},
    {"q4   generic twin", 1}, {"FORCED B x matvec", 2}, {"solo (B_eff==1)", 3}, {"bf16 AMX tiles", 0},
    {"q4   AMX tiles", 0}, {"q4   KleidiAI (arm)", 0}, {"bf16 GEMV", 4}, {"int8 GEMV", 4}, {"q4   GEMV", 4},
    {"int8 KleidiAI GEMM", 0}, {"int8 KleidiAI GEMV", 4}, {"bf16 KleidiAI GEMM", 0}, {"bf16 KleidiAI GEMV", 4},
    {"q8_0 repack SMMLA", 0}, {"q8_0 repack GEMV", 4},
};

// One gate: the names of the environment variables that steer it (null when it has none) and the
// limits used when they are unset. A maxB of 0 marks an id that has no gate at all, so every real
// row needs a positive maxB.
struct qwen_mm_gate_row {
    const char* off;
    const char* optin;
    const char* minB;
    const char* minRows;
    const char* minCols;
    int16_t defMinB;
    int16_t maxB;
    int32_t defMinRows;
    int32_t defMinCols;
    uint8_t matrixExt;
    uint8_t appleOptin;
};

qwen_mm_gate_row g_mm_gate[30];
bool g_gate_ready = false;

// Clears the table, then fills the ids that have a gate; the ids left out keep maxB 0 and are
// refused by every query. Only variable names and defaults are stored here. The environment itself
// is read later, through switchState, effectiveMinB and effectiveDim.
void initGate() {
    if (g_gate_ready) return;
    memset(g_mm_gate, 0, sizeof(g_mm_gate));
    auto set = [](int id, const char* off, const char* optin, const char* minB, int defB, int maxB,
                  const char* minRows, int defRows, const char* minCols, int defCols, int mx, int apple) {
        g_mm_gate[id] = qwen_mm_gate_row{off, optin, minB, minRows, minCols, (int16_t)defB, (int16_t)maxB,
                                         defRows, defCols, (uint8_t)mx, (uint8_t)apple};
    };
    set(1, "QWEN_NO_BFMMLA", nullptr, "QWEN_BFMMLA_MIN_B", 2, 64, nullptr, 0, nullptr, 0, 0, 1);
    set(2, "QWEN_NO_BF16_MATMUL", nullptr, "QWEN_BF16_MATMUL_MIN_B", 1, 16, nullptr, 0, nullptr, 0, 0, 0);
    set(5, "QWEN_NO_AMX_INT8", nullptr, "QWEN_AMX_MIN_B", 3, 16, "QWEN_AMX_MIN_ROWS", 32, "QWEN_AMX_INT8_MIN_COLS",
        64, 1, 0);
    set(6, "QWEN_NO_VNNI", nullptr, "QWEN_VNNI_MIN_B", 2, 16, nullptr, 0, nullptr, 0, 0, 0);
    set(7, "QWEN_NO_AVX2MM", nullptr, "QWEN_AVX2MM_MIN_B", 2, 16, nullptr, 0, nullptr, 0, 0, 0);
    set(8, "QWEN_NO_SMMLA", nullptr, "QWEN_SMMLA_MIN_B", 2, 16, nullptr, 0, nullptr, 0, 0, 1);
    set(9, nullptr, "QWEN_INT8_SDOT_MM", "QWEN_INT8_SDOT_MIN_B", 2, 16, nullptr, 0, nullptr, 0, 0, 0);
    set(11, "QWEN_NO_VNNI", nullptr, "QWEN_VNNI_MIN_B", 2, 16, nullptr, 0, nullptr, 0, 0, 0);
    set(12, "QWEN_NO_AVX2MM", nullptr, "QWEN_AVX2MM_MIN_B", 2, 16, nullptr, 0, nullptr, 0, 0, 0);
    set(13, "QWEN_NO_SMMLA", nullptr, "QWEN_SMMLA_MIN_B", 2, 16, nullptr, 0, nullptr, 0, 0, 0);
    set(18, "QWEN_NO_AMX_BF16", nullptr, "QWEN_AMX_MIN_B", 4, 16, "QWEN_AMX_MIN_ROWS", 32, "QWEN_AMX_BF16_MIN_COLS",
        32, 1, 0);
    set(19, "QWEN_NO_AMX_Q4", nullptr, "QWEN_AMX_MIN_B", 4, 16, "QWEN_AMX_MIN_ROWS", 32, "QWEN_AMX_Q4_MIN_COLS", 32,
        1, 0);
    set(20, "QWEN_NO_KLEIDI", nullptr, "QWEN_KLEIDI_MIN_B", 1, 64, nullptr, 0, nullptr, 0, 0, 0);
    set(24, "QWEN_NO_KLEIDI", nullptr, "QWEN_KLEIDI_MIN_B", 1, 64, nullptr, 0, nullptr, 0, 0, 0);
    set(26, "QWEN_NO_KLEIDI", nullptr, "QWEN_KLEIDI_MIN_B", 1, 64, nullptr, 0, nullptr, 0, 0, 0);
    g_gate_ready = true;
}

// Answers kept by qwen_mm_use, where 0 means not read yet. The state is then 1 for on or 2 for
// off. A batch minimum is at least 1 and can be stored as it is, but row and column minima may
// really be 0, so those two arrays hold the value plus one.
int32_t g_gate_state[30];
int32_t g_gate_min_b[30];
int32_t g_gate_min_rows1[30];
int32_t g_gate_min_cols1[30];
// Kernel id chosen by qwen_mm_force, or 0 for none; id 0 is the "(none)" entry and can never be a
// gate.
int32_t g_mm_forced = 0;

// Parses a whole decimal number; false when empty or not a number.
bool parseNumber(const char* v, long* out) {
    if (v == nullptr || v[0] == 0) return false;
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    // end stays at v only when no digits were found, so "abc" fails while "8x" gives 8. A number
    // too large for long is clamped by strtol and then falls to the range checks of the callers.
    if (end == v) return false;
    *out = n;
    return true;
}

// A value outside 1 to 64, or one that does not parse, is ignored in favour of the row's default:
// for id 5, QWEN_AMX_MIN_B=0 still gives 3. The lower bound of 1 also keeps the result distinct
// from the cache's "not read" 0.
int effectiveMinB(const qwen_mm_gate_row& row) {
    long n;
    if (row.minB && parseNumber(getenv(row.minB), &n) && n >= 1 && n <= 64) return (int)n;
    return row.defMinB;
}
// Unlike the batch minimum, 0 is accepted here and removes the limit. The upper bound of 1048576
// leaves room for the plus one that the cache adds.
int effectiveDim(const char* var, int def) {
    long n;
    if (var && parseNumber(getenv(var), &n) && n >= 0 && n <= 1048576) return (int)n;
    return def;
}

// The order of the tests decides which switch wins: a missing opt-in comes first, then the gate's
// own off switch, then the shared QWEN_NO_AMX, then the Apple opt-in. The result is 1 or 2 and
// never 0, because 0 marks an unread cache entry. qwen_mm_gate_describe repeats this order for its
// reason text.
int switchState(const qwen_mm_gate_row& row) {
    if (row.optin && !startsWithOne(row.optin)) return 2;
    if (row.off && startsWithOne(row.off)) return 2;
    if (row.matrixExt && startsWithOne("QWEN_NO_AMX")) return 2;
    if (row.appleOptin) return startsWithOne("QWEN_APPLE_MMLA") ? 1 : 2;
    return 1;
}

}  // namespace

extern "C" {

int qwen_isa_detected(void) {
    // Relaxed order is enough because the number stands alone; no other data is published along
    // with it.
    int v = g_isa_detected.load(std::memory_order_relaxed);
    if (v < 0) {
        v = detectIsa();
        g_isa_detected.store(v);
    }
    return v;
}

// Computed once and then kept, so a later change to QWEN_ISA has no effect. qwen_isa_force is what
// replaces the stored level.
int qwen_isa_active(void) {
    int v = g_isa_active.load(std::memory_order_relaxed);
    if (v < 0) {
        v = computeActive();
        g_isa_active.store(v);
    }
    return v;
}

// Returns the level now in effect, which is lower than the one asked for when the processor cannot
// reach it. A negative level stores -1, not the "not read" -2, so QWEN_ISA is not consulted again:
// with QWEN_ISA=avx2 on a VNNI processor, forcing -1 brings back VNNI.
int qwen_isa_force(int level) {
    g_isa_forced.store(level < 0 ? -1 : level);
    int v = computeActive();
    g_isa_active.store(v);
    return v;
}

const char* qwen_isa_name(int level) {
    switch (level) {
    case QWEN_ISA_SCALAR: return "scalar";
    case QWEN_ISA_AVX2: return "AVX2+FMA+F16C";
    case QWEN_ISA_AVX512: return "AVX-512 F/BW/VL";
    case QWEN_ISA_AVX512_VNNI: return "AVX-512 VNNI";
    default: return "unknown";
    }
}

// The text is a literal that the caller must not free. Id 0 gives "(none)"; an id outside the
// table gives null.
const char* qwen_mmk_name(int id) { return (id >= 0 && id < 30) ? g_mmk_info[id].name : nullptr; }

// Makes the next qwen_mm_use read the environment again, and also drops a forced kernel. The gate
// table can stay, since it holds only names and defaults.
void qwen_mm_gate_reset(void) {
    memset(g_gate_state, 0, sizeof(g_gate_state));
    memset(g_gate_min_b, 0, sizeof(g_gate_min_b));
    memset(g_gate_min_rows1, 0, sizeof(g_gate_min_rows1));
    memset(g_gate_min_cols1, 0, sizeof(g_gate_min_cols1));
    g_mm_forced = 0;
}

// Decides from the batch size b, the dimensions n and k, the switches and any forced id; processor
// features are not consulted, so a 1 does not say that the kernel can run here. With nothing set,
// id 5 needs b from 3 to 16, n of at least 32 and k of at least 64: (4, 32, 64) gives 1 and (4,
// 31, 64) gives 0.
int qwen_mm_use(int id, int b, int n, int k) {
    initGate();
    if (id < 1 || id > 29) return 0;
    const qwen_mm_gate_row& row = g_mm_gate[id];
    if (row.maxB == 0) return 0;
    // A forced id skips its switches and its minima but still respects maxB, and every other id
    // answers 0. Forcing id 7 therefore gives 1 for b = 1, below its usual minimum of 2, and 0 for
    // b = 17.
    if (g_mm_forced != 0) return (g_mm_forced == id && b <= row.maxB) ? 1 : 0;
    // From here on each answer is latched at its first use. Changing a variable afterwards has no
    // effect on this function until qwen_mm_gate_reset.
    if (g_gate_state[id] == 0) g_gate_state[id] = switchState(row);
    if (g_gate_state[id] == 2) return 0;
    if (g_gate_min_b[id] == 0) g_gate_min_b[id] = effectiveMinB(row);
    // Stored plus one and taken off again in the comparison below: a minimum of 0 is kept as 1,
    // which tells it apart from an entry not read yet.
    if (g_gate_min_rows1[id] == 0) g_gate_min_rows1[id] = effectiveDim(row.minRows, row.defMinRows) + 1;
    if (g_gate_min_cols1[id] == 0) g_gate_min_cols1[id] = effectiveDim(row.minCols, row.defMinCols) + 1;
    return (b >= g_gate_min_b[id] && n >= g_gate_min_rows1[id] - 1 && k >= g_gate_min_cols1[id] - 1 &&
            b <= row.maxB)
               ? 1
               : 0;
}

// 0 cancels the force. An id without a gate row makes qwen_mm_use answer 0 for every id, because
// the forced one is refused for its maxB and the others do not match.
void qwen_mm_force(int id) { g_mm_forced = id; }

// Reads the environment afresh and ignores both the latched answers and a forced id, so it can
// differ from what qwen_mm_use currently returns. For an id without a gate it returns 0 and leaves
// info untouched. The strings it hands out are literals and must not be freed.
int qwen_mm_gate_describe(int id, qwen_mm_gate_info* info) {
    initGate();
    if (id < 1 || id > 29 || info == nullptr) return 0;
    const qwen_mm_gate_row& row = g_mm_gate[id];
    if (row.maxB == 0) return 0;
    memset(info, 0, sizeof(*info));
    info->id = id;
    info->name = g_mmk_info[id].name;
    info->off_var = row.off;
    info->optin_var = row.optin;
    info->min_b_var = row.minB;
    info->min_rows_var = row.minRows;
    info->min_cols_var = row.minCols;
    info->flag_a = info->flag_b = id == 9 ? 1 : 0;
    info->min_b = effectiveMinB(row);
    info->min_b_default = row.defMinB;
    info->max_b = row.maxB;
    info->min_rows = effectiveDim(row.minRows, row.defMinRows);
    info->min_rows_default = row.defMinRows;
    info->min_cols = effectiveDim(row.minCols, row.defMinCols);
    info->min_cols_default = row.defMinCols;
    info->matrix_ext = row.matrixExt;
    info->apple_optin = row.appleOptin;
    bool on = switchState(row) == 1;
    // Tests whether any batch size could pass at 65536 x 65536. A batch minimum raised above maxB,
    // such as QWEN_VNNI_MIN_B=32 against 16, closes the gate, and so does a row or column minimum
    // above 65536.
    info->fires_at_probe = (on && info->min_b <= row.maxB && 65536 >= info->min_rows && 65536 >= info->min_cols) ? 1 : 0;
    // Follows the order of switchState, so the text names the switch that decided. The Apple and
    // opt-in texts are chosen before the probe result is looked at; whether the gate fires has to
    // be read from fires_at_probe, not from the reason. Keep both chains in step when adding a
    // switch.
    if (row.optin && !startsWithOne(row.optin)) info->reason = "opt-in, env unset";
    else if (row.off && startsWithOne(row.off)) info->reason = "off_env=1";
    else if (row.matrixExt && startsWithOne("QWEN_NO_AMX")) info->reason = "QWEN_NO_AMX=1";
    else if (row.appleOptin)
        info->reason = startsWithOne("QWEN_APPLE_MMLA") ? "QWEN_APPLE_MMLA=1" : "default OFF on Apple (QWEN_APPLE_MMLA=1)";
    else if (row.optin) info->reason = "opt-in env set";
    else if (info->fires_at_probe) info->reason = "default ON";
    else info->reason = "gate refused at probe shape";
    return 1;
}

// Answers for the first id that names the variable, although several gates can share one:
// QWEN_NO_VNNI belongs to ids 6 and 11 and is reported as "int8 VNNI vpdpbusd". QWEN_NO_AMX and
// QWEN_APPLE_MMLA are tested in switchState but held in no row, so they give 0. Both output
// pointers may be null and are written only on a match.
int qwen_flag_gate_status(const char* name, int* is_sdot, const char** kernel) {
    initGate();
    if (name == nullptr || name[0] == 0) return 0;
    for (int id = 1; id <= 29; ++id) {
        const qwen_mm_gate_row& r = g_mm_gate[id];
        const char* vars[5] = {r.off, r.optin, r.minB, r.minRows, r.minCols};
        for (const char* v : vars) {
            if (v && strcmp(v, name) == 0) {
                if (is_sdot) *is_sdot = id == 9 ? 1 : 0;
                if (kernel) *kernel = g_mmk_info[id].name;
                return 1;
            }
        }
    }
    return 0;
}

// Rounds k up to a multiple of b by integer division: k = 70 with b = 32 gives 101 / 32 = 3
// blocks, so 96, while k = 64 stays 64. b must be positive.
int qwen_int8_kp(int k, int b) { return ((k + b - 1) / b) * b; }
int qwen_sd_int8_usable(int a, int b) { return (a == b && a >= 1 && a <= 768) ? 1 : 0; }
int qwen_sd_int8_available(void) { return 1; }
int qwen_int8_gemv_native(void) { return startsWithOne("QWEN_NO_SDOT") ? 0 : 1; }
// Latched at the first call for the life of the process, and qwen_mm_gate_reset does not clear it.
// qwen_int8_gemv_native tests the same variable on every call.
int qwen_q4_gemv_native(void) {
    static int cached = -1;
    if (cached < 0) cached = startsWithOne("QWEN_NO_SDOT") ? 0 : 1;
    return cached;
}

// The flags list of the provenance report, in report order: the engine's knobs, including those
// of paths this build does not have, then the switches this build adds (the plain Q4 rows and the
// instruction-set force), so that the common list keeps its order and its line breaks.
static const char* const kFlags[] = {
    "QWEN_NO_AMX", "QWEN_NO_AMX_BF16", "QWEN_NO_AMX_INT8", "QWEN_NO_AMX_Q4", "QWEN_NO_VNNI", "QWEN_NO_VNNI_TILE",
    "QWEN_NO_VNNI_QKV", "QWEN_NO_X86_QKV", "QWEN_NO_VNNI_ROWSUM", "QWEN_NO_VNNI_ACT_QUANT", "QWEN_VNNI_PREPACK",
    "QWEN_VNNI_TILE_N8", "QWEN_VNNI_TILE_M4N2", "QWEN_VNNI_GEMV_MR", "QWEN_VNNI_UACT", "QWEN_PREFILL_ROWPACK",
    "QWEN_PREFILL_QKV_SHARE", "QWEN_AMX_PERSIST_CFG", "QWEN_AMX_PREPACK", "QWEN_AMX_PREPACK_KINDS", "QWEN_AMX_B32",
    "QWEN_NO_AVX2MM", "QWEN_NO_BF16DOT", "QWEN_NO_BF16_MATMUL", "QWEN_NO_SDOT", "QWEN_NO_SMMLA", "QWEN_NO_BFMMLA",
    "QWEN_ARM_BFDOT", "QWEN_APPLE_MMLA", "QWEN_INT8_SDOT_MM", "QWEN_Q4_NAIVE", "QWEN_Q4_VNNI_V3", "QWEN_Q4_VNNI_V4",
    "QWEN_Q6_SCALAR", "QWEN_Q8_SCALAR_ACT", "QWEN_NO_SIMD_QUANT", "QWEN_NO_Q8REPACK", "QWEN_NO_SIN_POLY",
    "QWEN_AVX2_INT8_GEMV", "QWEN_AVX2_Q4_GEMV", "QWEN_AMX_MIN_B", "QWEN_AMX_BF16_MIN_B", "QWEN_AMX_INT8_MIN_B",
    "QWEN_AMX_MIN_ROWS", "QWEN_AMX_BF16_MIN_COLS", "QWEN_AMX_INT8_MIN_COLS", "QWEN_AMX_Q4_MIN_COLS",
    "QWEN_AMX_INT8_QKV_MIN_B", "QWEN_AMX_INT8_MIN_ROWS_PER_THREAD", "QWEN_VNNI_MIN_B", "QWEN_AVX2MM_MIN_B",
    "QWEN_BF16_MATMUL_MIN_B", "QWEN_BFMMLA_MIN_B", "QWEN_SMMLA_MIN_B", "QWEN_INT8_SDOT_MIN_B", "QWEN_KLEIDI_MIN_B",
    "QWEN_X86_NCHUNK", "QWEN_AMX_NCHUNK", "QWEN_VNNI_NCHUNK", "QWEN_AVX512_NCHUNK", "QWEN_KAI_NCHUNK",
    "QWEN_NO_KLEIDI", "QWEN_NO_KAI_BF16", "QWEN_NO_KAI_I8", "QWEN_KAI_OPS", "QWEN_KAI_QKV_FUSED", "QWEN_KAI_LHS",
    "QWEN_KAI_REPEAT", "QWEN_PREFILL_MATMAT", "QWEN_PREFILL_QUANT", "QWEN_PREFILL_HELPER",
    "QWEN_GGUF_QUANT_PREFILL", "QWEN_PREFILL_SLICE", "QWEN_PREFIX_CACHE", "QWEN_TTS_STREAM_LAYOUT", "QWEN_CP_PREC",
    "QWEN_CP_LAYER_PREC", "QWEN_CP_LMHEAD_PREC", "QWEN_CP_PREFILL2", "QWEN_CP_Q2_FFN", "QWEN_SD_INT8",
    "QWEN_SD_AMX", "QWEN_SD_AMX_D", "QWEN_SD_AMX_BF16", "QWEN_SD_BF16_PREUP", "QWEN_SD_STREAM_STRIP",
    "QWEN_SD_DIRECT_CONVT", "QWEN_SD_DIRECT_DWCONV", "QWEN_SD_DIRECT_INPUT", "QWEN_SD_FUSED_RESIDUAL",
    "QWEN_SD_INT8_BLK", "QWEN_SD_CONV_NC", "QWEN_SD_RAG_MIN_PANELS", "QWEN_SD_THREADS", "QWEN_SD_WINDOWED",
    "QWEN_SD_PHASE", "QWEN_SD_RAG_STATS", "QWEN_SD_POOL", "QWEN_BLAS_OWN", "QWEN_SD_SGEMM_CENSUS",
    "QWEN_PREFILL_LOW_MS", "QWEN_POOL_HI_WINDOW_US", "QWEN_CP_REGION", "QWEN_CP_BATCH_HEAD", "QWEN_CP_FRAME_REGION",
    "QWEN_TK_REGION", "QWEN_PREFILL_INT8MM", "QWEN_PREFILL_CHUNK", "QWEN_SD_SCRATCH_STATS",
    "QWEN_STREAM_DECODE_CHUNK", "QWEN_STREAM_DECODE_CHUNK_BUSY", "QWEN_DECODER_BATCH", "QWEN_DECODER_THREAD",
    "QWEN_DEC_LIFECYCLE_TRACE", "QWEN_DECODER_GANG_LEAD", "QWEN_DECODER_GANG_MIN", "QWEN_SD_LANE_SPLIT",
    "QWEN_SD_LANE_ELASTIC", "QWEN_SD_LANE_SUBQ", "QWEN_SD_LANE_NONBLOCK", "QWEN_SD_SCHED", "QWEN_SD_MULTISLOT",
    "QWEN_SD_COHORT_MAX_B", "QWEN_SD_NTA", "QWEN_SD_RES1_V2", "QWEN_SD_GLUE", "QWEN_SD_CONVT_STACK",
    "QWEN_SD_CNEXT_I8", "QWEN_SD_CONVT_I8", "QWEN_DEC_FIRSTCHUNK_GROUP", "QWEN_SERVER_NO_DECODER_BATCH",
    "QWEN_ADMIT_M1", "QWEN_SERVE_BLAS", "QWEN_SERVE_BLAS_BUSY", "QWEN_SERVER_STRICT", "QWEN_QUEUE_PREFILL",
    "QWEN_QUEUE_UNBOUNDED", "QWEN_MAX_REQUEST_S", "QWEN_MAX_TEXT_CHARS", "QWEN_CANCEL_ON_DISCONNECT",
    "QWEN_PREFORK_ELASTIC", "QWEN_TTFA_PRIORITY", "QWEN_TTFA_PRIO_STRICT", "QWEN_TTFA_FREEZE_CAP", "QWEN_BATCH_B",
    "QWEN_BATCH_SEQ", "QWEN_BATCH_TALKER", "QWEN_BATCH_DECODER", "QWEN_BATCH_FORCE_MATVEC", "QWEN_BATCH_MAX_FRAMES",
    "QWEN_BATCH_MAX_PROMPT", "QWEN_BATCH_NO_SOLO", "QWEN_BATCH_NO_BEFF", "QWEN_BATCH_NOMATMUL",
    "QWEN_SERVER_ASYNC_OUTPUT", "QWEN_STREAM_OUTPUT_MAX_BYTES", "QWEN_STREAM_OUTPUT_SEND_TIMEOUT_MS",
    "QWEN_STREAM_LEAD_GATE", "QWEN_STREAM_LEAD_TARGET_MS", "QWEN_ADMIT_UTIL", "QWEN_ADMIT_UTIL_LIMIT_MS",
    "QWEN_ADMIT_UTIL_TRACE", "QWEN_POOL_SPIN", "QWEN_POOL_NARROW", "QWEN_THREADS_TALKER", "QWEN_THREADS_DECODER",
    "QWEN_BLAS_GEN_THREADS", "QWEN_THP", "QWEN_NO_OVERLAP", "QWEN_NO_AMORT", "QWEN_AMORT_CPU", "QWEN_NO_PREWARM",
    "QWEN_FREE_BF16", "QWEN_TALKER_PREC", "QWEN_TALKER_MIXED_INT6", "QWEN_ICL_FRAMES", "QWEN_ICL_TRIM_FRAMES",
    "QWEN_NO_REF_TRIM", "QWEN_SPK_SCALE", "QWEN_GRAFT_NO_WOVR", "QWEN_ACT_MAP", "QWEN_FFN_SPARSITY",
    "QWEN_TF_CODES", "QWEN_TF_PREFIX", "QWEN_TF_CB_KEEP", "QWEN_CUDA_BATCH", "QWEN_CUDA_CONVDEC",
    "QWEN_CUDA_DECODER", "QWEN_CUDA_FUSED_TALKER", "QWEN_CUDA_TF32", "QWEN_CUDA_VERBOSE", "QWEN_CUDA_BATCH_COMPACT",
    "QWEN_CP_PROFILE", "QWEN_CUDA_BATCH_GRAPH", "QWEN_CUDA_CP_HEAD", "QWEN_CUDA_MM_UNROLL", "QWEN_CUDA_CUBLAS",
    "QWEN_CUDA_MM_TPB", "QWEN_CUDA_SEAM_STATS", "QWEN_CUDA_TC", "QWEN_CUDA_DP4A", "QWEN_DEC_NAIVE7",
    "QWEN_DEC_NAIVET", "QWEN_METAL_BATCH", "QWEN_METAL_BATCH_NOCP", "QWEN_METAL_BATCH_MMA", "QWEN_METAL_CP_NOSYNC",
    "QWEN_METAL_CP_PERPASS", "QWEN_METAL_FUSED_TALKER", "QWEN_METAL_PROFILE", "QWEN_METAL_Q4_VEC",
    "QWEN_BATCH_STATS", "QWEN_SHAPE_CENSUS", "QWEN_SERVE_PROFILE", "QWEN_STAGE_TRACE", "QWEN_TTFA_TRACE",
    "QWEN_LIFE_TRACE", "QWEN_REQ_TRACE", "QWEN_KERNEL_TIMING", "QWEN_VNNI_PHASE_TIMING", "QWEN_DUMP_CODE0",
    "QWEN_DUMP_CODES", "QWEN_EXPR_DEBUG", "QWEN_SD_DEBUG", "QWEN_SPK_DEBUG", "QWEN_TUNE_JSON", "QWEN_TUNE_QUICK",
    "QWEN_DISPATCH_MAP", "QWEN_DISPATCH_JSON", "QWEN_CENSUS_JSON", "QWEN_COST_MAP", "QWEN_COSTMAP_JSON", "QWEN_PLAIN_Q4", "QWEN_ISA",
};

// Processor features this build detects only to report them: the AVX-512 bf16 dot product (never
// used: it would round activations to bf16) and the AMX tile units (no tile kernels are compiled).
struct ExtraFeatures {
    bool avx512bf16, amxTile, amxInt8, amxBf16;
};
static ExtraFeatures extraFeatures() {
    ExtraFeatures f{false, false, false, false};
    unsigned a, b, c, d;
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0), "c"(0));
    // Leaf 0 returns the highest basic leaf in EAX. Asking for leaf 7 on a processor that stops
    // earlier would give unrelated bits, so all features stay false.
    if (a < 7) return f;
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
    f.amxBf16 = (d >> 22) & 1;
    f.amxTile = (d >> 24) & 1;
    f.amxInt8 = (d >> 25) & 1;
    // Leaf 7 subleaf 0 returns its highest subleaf in EAX. It is copied because the next cpuid
    // overwrites a, and subleaf 1, whose EAX bit 5 is AVX-512 bf16, may be read only when it
    // exists.
    unsigned subleaves = a;
    if (subleaves >= 1) {
        __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(1));
        f.avx512bf16 = (a >> 5) & 1;
    }
    return f;
}

// Returns either a literal or buf, so buf must live as long as the text is used. The two early
// returns leave buf unwritten; print the returned pointer, not the buffer.
static const char* q8RepackText(char* buf, size_t size) {
    if (!qwen_q8r_supported()) return "unavailable (needs AVX2)";
    if (!qwen_q8r_enabled()) return "off (QWEN_NO_Q8REPACK)";
    int32_t count = 0;
    uint64_t bytes = 0;
    qwen_q8r_stats(&count, &bytes);
    int isa = qwen_isa_active();
    // The size is in decimal megabytes, so 2,500,000 bytes prints as 2.5 MB. snprintf cuts the
    // text if buf is too small and still ends it with a zero.
    snprintf(buf, size, "%s, 4-row interleave, B=1 only (%d matrices registered, %.1f MB)",
             isa >= QWEN_ISA_AVX512_VNNI ? "AVX-512 VNNI vpdpbusd (sign trick)"
             : isa >= QWEN_ISA_AVX512    ? "AVX-512BW vpmaddubsw/vpmaddwd (sign trick)"
             : isa >= QWEN_ISA_AVX2      ? "AVX2 vpsignb/vpmaddubsw/vpmaddwd (sign trick)"
                                         : "scalar int32",
             (int)count, (double)bytes / 1e6);
    return buf;
}

// Tests the highest level first, since each level also satisfies the comparisons below it.
static const char* intDotText(int isa) {
    if (isa >= QWEN_ISA_AVX512_VNNI) return "AVX-512 VNNI vpdpbusd (sign trick: |w| x sign(a,w))";
    if (isa >= QWEN_ISA_AVX512) return "AVX-512BW vpmaddubsw/vpmaddwd (sign trick)";
    if (isa >= QWEN_ISA_AVX2) return "AVX2 vpsignb/vpmaddubsw/vpmaddwd (sign trick)";
    return "scalar int32";
}

// Prints the set flags twice from the same list: first wrapped for people, then as a single
// [FLAGS] line that a log search can pick up. A null stream means stderr, as in the other reports.
void qwen_provenance_report(FILE* stream) {
    FILE* out = stream ? stream : stderr;
    // The bytes c2 b7 are a middle dot in UTF-8. The space after each one also ends the hex
    // escape; a following hex digit would be read as part of it. The date and time are those of
    // compiling this source, not of linking the program.
    fprintf(out, "  build:            %s \xc2\xb7 SIMD=%s \xc2\xb7 src=%s:%s \xc2\xb7 %s %s\n", TESSARIL_TTS_REVISION,
            "avx2+fma+f16c (avx512/vnni at run time)", TESSARIL_TTS_REVISION, TESSARIL_TTS_TREE_STATE, __DATE__,
            __TIME__);
    int shown = 0;
    for (const char* name : kFlags) {
        const char* v = getenv(name);
        // Only an unset variable is skipped. One set to an empty value is still listed, as its
        // name followed by "=".
        if (v == nullptr) continue;
        if (shown == 0) fputs("  active flags:     ", out);
        else if (shown % 3 == 0) fputs("\n                    ", out);
        fprintf(out, "%s=%s  ", name, v);
        ++shown;
    }
    if (shown == 0) fputs("  active flags:     none (every default of this build)", out);
    fputc('\n', out);
    fprintf(out, "[FLAGS] v=1 pid=%d", (int)getpid());
    for (const char* name : kFlags) {
        const char* v = getenv(name);
        if (v != nullptr) fprintf(out, " %s=%s", name, v);
    }
    fputc('\n', out);
    fflush(out);
}

// A dimension of zero or less is replaced by 2048, each on its own. The shape affects only the
// batched rows below, through the gate; the B=1 line depends on the instruction set and the
// switches.
void qwen_kernel_selection_report(FILE* stream, int rows, int cols) {
    FILE* out = stream ? stream : stderr;
    if (rows <= 0) rows = 2048;
    if (cols <= 0) cols = 2048;
    int isa = qwen_isa_active();
    bool noSdot = getenv("QWEN_NO_SDOT") != nullptr;
    fprintf(out, "  kernel selection (shape %dx%d, asked to the dispatcher):\n", rows, cols);
    fprintf(out, "    B=1  (CLI, server c=1) matvec: bf16 -> %s | int8 -> %s | q4_0 -> %s\n",
            isa >= QWEN_ISA_AVX512 ? (qwen_q8r_enabled() ? "AVX-512F 16-lane (q8_0 repack first when registered)"
                                                         : "AVX-512F 16-lane")
            : isa >= QWEN_ISA_AVX2 ? (qwen_q8r_enabled() ? "AVX2/FMA 16-lane (q8_0 repack first when registered)"
                                                         : "AVX2/FMA 16-lane")
                                   : "scalar 16-lane",
            noSdot ? "f32-accum (integer dot off)" : intDotText(isa),
            noSdot ? "f32 dequant" : (isa >= QWEN_ISA_AVX512_VNNI ? intDotText(isa) : intDotText(isa >= 1 ? 1 : 0)));
    // Only the int8 column asks a gate, and that call latches gate 9's variables just as a real
    // product would. With QWEN_INT8_SDOT_MM=1 and default limits, all four batch sizes fall within
    // 2 to 16 and show the SDOT loop. The bf16 and q4_0 columns are fixed text.
    for (int b : {2, 4, 8, 16}) {
        fprintf(out, "    B=%-2d %-16s matmat:", b, b == 2 ? "(server c>=2)" : "");
        fprintf(out, "%s %s -> %s", "", "bf16", "fixed-B twin");
        fprintf(out, "%s %s -> %s", " |", "int8", qwen_mm_use(9, b, rows, cols) ? "int8 SDOT loop over B" : "f32-accum twin");
        fprintf(out, "%s %s -> %s", " |", "q4_0", "B x matvec (no matrix unit)");
        fputc('\n', out);
    }
}

// Keeps two levels apart: det is what the processor offers, isa is what the kernels use after a
// force. The path lines follow isa, while the runtime line and the note about missing VNNI follow
// det, so a VNNI processor forced to AVX2 shows "(forced lower)" and no note.
void qwen_caps_report(FILE* stream) {
    FILE* out = stream ? stream : stderr;
    int det = qwen_isa_detected();
    int isa = qwen_isa_active();
    fputs("vevo-zov compiled capabilities:\n", out);
    qwen_provenance_report(out);
    fputs("  arch:             x86_64\n", out);
    fputs("  compiled paths:   scalar, AVX2+FMA+F16C, AVX-512 F/BW/VL, AVX-512 VNNI\n", out);
    fprintf(out, "  matvec + attn:    float rows %s, attention %s (16-lane canonical order, identical on every path)\n",
            isa >= QWEN_ISA_AVX512 ? "AVX-512F" : isa >= QWEN_ISA_AVX2 ? "AVX2+FMA" : "scalar",
            isa >= QWEN_ISA_AVX2 ? "AVX2+FMA" : "scalar");
    fprintf(out, "  int8 dot:         %s\n", intDotText(isa));
    fprintf(out, "  rms/bf16-conv:    %s\n", isa >= QWEN_ISA_AVX2 ? "AVX2" : "scalar");
    fprintf(out, "  matvec threads:   own pool (%d threads: %d workers + caller)\n", qwen_get_threads(),
            qwen_pool_workers());
    fputs("  BLAS (prefill):   OpenBLAS (serial)\n", out);
    fprintf(out, "  runtime cpu:      %s%s%s%s\n", det >= QWEN_ISA_AVX2 ? "avx2 fma f16c" : "no avx2",
            det >= QWEN_ISA_AVX512 ? " avx512f/bw/vl" : "", det >= QWEN_ISA_AVX512_VNNI ? " avx512vnni" : "",
            isa != det ? " (forced lower)" : "");
    fprintf(out, "  chosen:           %s\n", qwen_isa_name(isa));
    char q8[160];
    fprintf(out, "  q8_0 repack:      %s\n", q8RepackText(q8, sizeof(q8)));
    fprintf(out, "  lever (x86):      %s\n",
            isa >= QWEN_ISA_AVX512_VNNI
                ? "VNNI vpdpbusd -> int8/Q4_0/Q8_0 GEMV at one instruction per 4 products; batches use the f32 twins"
            : isa >= QWEN_ISA_AVX2
                ? "AVX2 maddubs sign trick -> int8/Q4_0/Q8_0 GEMV; batches use the f32 twins"
                : "none: scalar reference kernels");
    if (det < QWEN_ISA_AVX512_VNNI)
        fputs("  note:             AVX2-class (no AVX-512 VNNI). VNNI processors run the int8 dots with vpdpbusd.\n",
              out);
    ExtraFeatures extra = extraFeatures();
    if (extra.avx512bf16)
        fputs("  x86 bf16 dot:     DETECTED on this CPU but not used (vdpbf16ps would round activations to bf16)\n",
              out);
    // The space before bf16 is added only when int8 was printed first, giving "int8 bf16", "int8"
    // or "bf16". With tiles but neither type, the brackets are empty.
    if (extra.amxTile)
        fprintf(out, "  x86 AMX:          DETECTED on this CPU (%s%s) but not compiled in (no tile kernels)\n",
                extra.amxInt8 ? "int8" : "", extra.amxBf16 ? (extra.amxInt8 ? " bf16" : "bf16") : "");
    fprintf(out, "  profiling:        census %s, batch stats %s, kernel timing %s, cost map level %d\n",
            qwen_census_enabled() ? "on" : "off", qwen_matmat_stats_enabled() ? "on" : "off",
            qwen_kernel_timing_enabled() ? "on" : "off", qwen_costmap_level());
    qwen_kernel_selection_report(out, 2048, 2048);
}

// Scans all sizes instead of stopping at the first refusal, because sizes below the minimum are
// refused too: with the opt-in set and default limits b = 1 fails, 2 to 16 pass and the result is
// 16. With gate 9 off it is 0.
int qwen_matmat_int8_max_b(void) {
    int best = 0;
    for (int b = 1; b <= 64; ++b)
        if (qwen_mm_use(9, b, 4096, 4096)) best = b;
    return best;
}

// The buffer belongs to the calling thread and is shared by the three family functions below, so
// the next such call on that thread overwrites the text. Copy it before asking for another. The
// printed probe shape must match the arguments given to qwen_mm_use in qwen_matmat_family_int8.
static const char* familyText(const char* name) {
    static thread_local char buf[96];
    snprintf(buf, sizeof(buf), "%s (probe B=%d %dx%d)", name, 4, 4096, 4096);
    return buf;
}
const char* qwen_matmat_family_int8(void) {
    return familyText(qwen_mm_use(9, 4, 4096, 4096) ? "int8 SDOT loop over B"
                                                    : "int8 f32-accum twin (no int8 GEMM gate on this build)");
}
const char* qwen_matmat_family_q4(void) { return familyText("q4 generic twin (no q4 GEMM gate on this build)"); }
const char* qwen_matmat_family_bf16(void) {
    return familyText("bf16 fixed-B twin (no bf16 GEMM gate on this build)");
}
const char* qwen_region_i8_backend(void) {
    return "none: no in-region int8 runner in this build (VNNI and AVX2 serve single products only)";
}

// These answers are fixed at 0 whatever the processor has. extraFeatures may still find AMX or
// bf16, but only for the text of the capability report.
int qwen_amx_bf16_available(void) { return 0; }
int qwen_amx_int8_available(void) { return 0; }
int qwen_avx512_bf16_matmat_available(void) { return 0; }
int qwen_arm_bfdot_on(void) { return 0; }
int qwen_arm_bf16_matmat_available(void) { return 0; }
int qwen_amx_prepack_weight(void) { return 0; }
int qwen_amx_int8_pack_worth(void) { return 0; }
void qwen_amx_prepack_stats(uint64_t* count, uint64_t* bytes) {
    if (count) *count = 0;
    if (bytes) *bytes = 0;
}
// Tells whether the variable asks for packing, not whether packing happens:
// qwen_amx_prepack_weight answers 0 either way.
int qwen_amx_prepack_requested(void) { return startsWithOne("QWEN_AMX_PREPACK") ? 1 : 0; }
int qwen_vnni_prepack_requested(void) {
    const char* v = getenv("QWEN_VNNI_PREPACK");
    if (v == nullptr) return 0;
    // Accepts anything that starts with "1", or exactly "all", "cp" or "talker"; other text,
    // including "ALL", counts as not requested.
    return (v[0] == '1' || strcmp(v, "all") == 0 || strcmp(v, "cp") == 0 || strcmp(v, "talker") == 0) ? 1 : 0;
}
void qwen_check_runtime_isa(void) {}
int qwen_kleidi_supported(void) { return 0; }
int qwen_kleidi_enabled(void) { return 0; }
void qwen_kleidi_stats(uint64_t* count, uint64_t* bytes) {
    if (count) *count = 0;
    if (bytes) *bytes = 0;
}
// The register and matmul functions from here on answer 0 and touch none of their arguments. An
// output buffer keeps its old contents, so a caller must not read a product from it after a 0.
int qwen_kleidi_register_q4(const void*, const void*, int, int) { return 0; }
int qwen_kleidi_matmul_q4(float*, const void*, const float*, int, int, int) { return 0; }
int qwen_kleidi_selfcheck(void) { return 0; }
int qwen_kleidi_i8_enabled(void) { return 0; }
int qwen_kleidi_register_i8(const void*, const int8_t*, const float*, int, int) { return 0; }
int qwen_kleidi_prefill_enabled(void) { return 0; }
int qwen_kleidi_lhs_sym(void) { return 0; }
int qwen_kleidi_qkv_fused_on(void) { return 0; }
int qwen_kleidi_matmul_i8(float*, const void*, const float*, int, int, int) { return 0; }
int qwen_kleidi_i8_qkv_region_usable(int, int, int) { return 0; }
int qwen_kleidi_matmul_i8_native(float*, const void*, const float*, int, int, int) { return 0; }
int qwen_kleidi_matmul_i8_qkv_native(float*, float*, float*, const void*[3], const float*, int, int) { return 0; }
int qwen_kleidi_matmul_i8_qkv(float*, float*, float*, const void*[3], const float*, int, int) { return 0; }
int qwen_kleidi_register_bf16(const void*, int, int) { return 0; }
int qwen_kleidi_matmul_bf16(float*, const void*, const float*, int, int, int) { return 0; }
int qwen_kleidi_matmul_bf16_native(float*, const void*, const float*, int, int, int) { return 0; }
// The one KleidiAI number that is -1 instead of 0.
int qwen_kleidi_nchunk_value(void) { return -1; }
void qwen_kleidi_i8_qkv_region_run(const int8_t*, const int8_t*, const int8_t*, float*, float*, float*, const void*,
                                   int, int, int, int, int, int) {}
void qwen_kleidi_stats_by_kind(uint64_t* count_i8, uint64_t* bytes_i8, uint64_t* count_bf16, uint64_t* bytes_bf16,
                               uint64_t* count_q4, uint64_t* bytes_q4) {
    // Each counter may be null on its own; the others are still set to 0, so a caller never reads
    // an unset value.
    for (uint64_t* out : {count_i8, bytes_i8, count_bf16, bytes_bf16, count_q4, bytes_q4})
        if (out) *out = 0;
}
const char* qwen_kleidi_flag_inert(const char* name) {
    if (name == nullptr) return nullptr;
    // The 9 is the length of "QWEN_KAI_" and must change with it. Any name with that prefix
    // matches, while QWEN_NO_KLEIDI must match whole; others, such as QWEN_KLEIDI_MIN_B, give
    // null.
    if (strncmp(name, "QWEN_KAI_", 9) == 0 || strcmp(name, "QWEN_NO_KLEIDI") == 0)
        return "KleidiAI is not compiled into this build (needs an Arm i8mm target)";
    return nullptr;
}

}  // extern "C"
