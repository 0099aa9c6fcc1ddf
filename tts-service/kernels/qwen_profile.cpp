// Measuring instruments of the speech kernels: shape census, batch statistics, kernel timing and
// the per-thread cost map. Every instrument is guarded by one cached switch; the reports and the
// cost-map dump run at normal process exit.
#include "tts-service/kernels/qwen_profile.h"

#include "tts-service/kernels/qwen_kernels.h"

#include <atomic>
#include <mutex>
#include <new>
#include <stdarg.h>
#include <string>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

/* ---------------- switches ---------------- */

bool envOn(const char* name) {
    const char* v = getenv(name);
    return v != nullptr && v[0] != 0 && v[0] != '0';
}

struct Switch {
    std::atomic<int> state{-1};
    std::atomic<int> registered{0};
};

Switch g_census_switch;
Switch g_stats_switch;
Switch g_timing_switch;

void qwen_census_atexit();
void qwen_mm_stats_atexit();
void qwen_kernel_timing_atexit();

int readSwitch(Switch& s, const char* var, void (*report)()) {
    int v = s.state.load(std::memory_order_relaxed);
    if (v >= 0) return v;
    v = envOn(var) ? 1 : 0;
    s.state.store(v, std::memory_order_relaxed);
    if (v == 1 && s.registered.exchange(1) == 0) atexit(report);
    return v;
}

int64_t nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + (int64_t)ts.tv_nsec;
}

const char* const kCensusComp[4] = {"other", "talker", "cp", "decoder"};
const char* const kStatsComp[4] = {"other", "Talker", "Code Predictor", "speech decoder"};

int currentComponent() {
    int c = qwen_tls_tag_get();
    return (c >= 0 && c <= 3) ? c : 0;
}

// Writes `text` to `path` owner-only: a fresh temporary file beside it (never through a link),
// flushed to disk, then renamed into place. False when any step fails (nothing is left behind).
bool writeFileOwnerOnly(const std::string& path, const std::string& text) {
    std::string tmpl = path + ".XXXXXX.part";
    std::string buf = tmpl;
    int fd = mkstemps(&buf[0], 5);
    if (fd < 0) return false;
    fchmod(fd, 0600);
    const char* p = text.data();
    size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= (size_t)n;
    }
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(buf.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) unlink(buf.c_str());
    return ok;
}

// Replaces the first (or every) "%d" of a pattern by the process id; at most 1023 characters.
std::string expandPid(const char* pattern, bool every) {
    std::string out;
    std::string pid = std::to_string((int)getpid());
    bool replaced = false;
    for (const char* p = pattern; *p; ++p) {
        if (p[0] == '%' && p[1] == 'd' && (every || !replaced)) {
            out += pid;
            replaced = true;
            ++p;
        } else {
            out += *p;
        }
    }
    if (out.size() > 1023) out.resize(1023);
    return out;
}

void appendf(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& s, const char* fmt, ...) {
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof(small), fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if ((size_t)n < sizeof(small)) {
        s.append(small, (size_t)n);
        return;
    }
    std::string big((size_t)n + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(&big[0], big.size(), fmt, ap);
    va_end(ap);
    s.append(big.data(), (size_t)n);
}

// Text of a JSON string (the names written here are plain ASCII, but roles come from callers).
std::string jsonString(const char* s) {
    std::string out = "\"";
    for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += (char)*p;
        } else if (*p < 0x20) {
            appendf(out, "\\u%04x", *p);
        } else {
            out += (char)*p;
        }
    }
    out += '"';
    return out;
}

/* ---------------- tables ---------------- */

struct PathInfo {
    int id;
    const char* name;
    int kind;
};
const PathInfo g_path_info[] = {
    {1, "matvec_bf16", 0},
    {2, "matvec_bf16_qkv", 0},
    {3, "matvec_int8", 0},
    {4, "matvec_int8_qkv", 0},
    {5, "matvec_q4_0", 0},
    {6, "matvec_q4_0_qkv", 0},
    {7, "matvec_q2_0", 0},
    {8, "matvec_q6_0", 0},
    {9, "matvec_q6_0_qkv", 0},
    {10, "argmax_matvec_bf16", 0},
    {11, "argmax_matvec_int8", 2},
    {12, "argmax_matvec_q4_0", 2},
    {20, "matmat_bf16", 0},
    {21, "matmat_bf16_rows", 0},
    {22, "matmat_bf16_qkv", 0},
    {23, "matmat_int8", 0},
    {24, "matmat_int8_qkv", 0},
    {25, "matmat_q4_0", 0},
    {30, "matmat_int8_vnni_packed.slice", 1},
    {31, "matmat_int8_vnni_m4n2.slice", 1},
    {40, "prefill_bf16_native", 2},
    {41, "prefill_f32_sgemm", 0},
    {42, "bf16_rowpack_shared", 3},
    {43, "matmat_int8_native", 2},
    {44, "matmat_bf16_native", 2},
    {45, "matmat_int8_qkv_native", 2},
    {50, "decoder_sgemm", 0},
    {51, "decoder_conv_int8", 0},
    {52, "decoder_conv_naive", 0},
    {53, "decoder_conv_amx_int8", 0},
    {54, "decoder_conv_amx_int8_design_d", 0},
    {55, "decoder_conv_amx_bf16", 0},
};

const PathInfo* findPath(int id) {
    for (const PathInfo& p : g_path_info)
        if (p.id == id) return &p;
    return nullptr;
}

const char* const g_leaf_name[16] = {"none",      "vnni",  "dpbf16", "sdot",   "avx512f", "avx2",
                                    "neon",      "scalar", "blas",   "f32_fused", "kleidi", "amx",
                                    "delegated", "avx2-int8-emulated-dot-gemv",
                                    "avx2-q4-emulated-dot-gemv", "arm-sdot-matmat"};

const char* const g_mmc_note[5] = {
    "real matrix-matrix instruction",
    "batched, but no matrix instruction (shares the weight read only)",
    "<- B sequential matvecs: weights read B times, no sharing",
    "by design (one active slot)",
    "single-vector GEMV (B=1: one weight read, no sharing to be had)",
};

// Classes of the matrix-product kernel ids (the order of the kernel table).
const int kMmkClass[QWEN_MMK_COUNT] = {1, 0, 0, 1, 1, 0, 0, 0, 0, 2, 1, 0, 0, 0, 2,
                                       1, 2, 3, 0, 0, 0, 4, 4, 4, 0, 4, 0, 4, 0, 4};

/* ---------------- census ---------------- */

struct qwen_census_row {
    int32_t path, comp, n, k, b;
    std::atomic<int64_t> calls{0};
    std::atomic<int64_t> macs{0};
    std::atomic<uint32_t> kernels{0};
    std::atomic<int64_t> kmacs[QWEN_MMK_COUNT];
    std::atomic<int64_t> kcalls[QWEN_MMK_COUNT];
    std::atomic<uint32_t> leaves{0};
};

qwen_census_row g_census[QWEN_CENSUS_MAX_ROWS];
std::atomic<int> g_census_count{0};
std::atomic<int> g_census_dropped{0};
std::atomic<int64_t> g_frames{0};
std::atomic<int64_t> g_frames_kind[3];
std::mutex g_census_mutex;
thread_local qwen_census_row* t_census_cur = nullptr;

void clearRow(qwen_census_row& r) {
    r.path = r.comp = r.n = r.k = r.b = 0;
    r.calls.store(0);
    r.macs.store(0);
    r.kernels.store(0);
    r.leaves.store(0);
    for (int i = 0; i < QWEN_MMK_COUNT; ++i) {
        r.kmacs[i].store(0);
        r.kcalls[i].store(0);
    }
}

qwen_census_row* findRow(int from, int to, int p, int c, int n, int k, int b) {
    for (int i = from; i < to; ++i) {
        qwen_census_row& r = g_census[i];
        if (r.n == n && r.k == k && r.b == b && r.comp == c && r.path == p) return &r;
    }
    return nullptr;
}

std::string joinNames(uint32_t set, int first, int last, const char* (*name)(int), size_t limit) {
    std::string s;
    for (int id = first; id <= last; ++id) {
        if (!(set & (1u << id))) continue;
        if (!s.empty()) s += "+";
        s += name(id);
    }
    if (s.empty()) s = "(none)";
    if (s.size() > limit) s.resize(limit);
    return s;
}

const char* mmkName(int id) {
    const char* n = qwen_mmk_name(id);
    return n ? n : "?";
}

const char* kindText(int kind) {
    switch (kind) {
    case 1: return "slice";
    case 2: return "wrapper";
    case 3: return "transform";
    default: return "call";
    }
}

void qwen_census_atexit() { qwen_census_report(nullptr); }

/* ---------------- batch statistics ---------------- */

std::atomic<int64_t> g_mm_macs[QWEN_MMK_COUNT];
std::atomic<int64_t> g_mm_calls[QWEN_MMK_COUNT];
std::atomic<int64_t> g_mm_comp_macs[4][QWEN_MMK_COUNT];
std::atomic<int64_t> g_mm_comp_calls[4][QWEN_MMK_COUNT];
std::atomic<int64_t> g_fallback[4];
std::atomic<int64_t> g_weight_bytes{0};
std::atomic<int64_t> g_bytes_first_ns{0};
std::atomic<int64_t> g_bytes_last_ns{0};

void qwen_mm_stats_atexit() { qwen_matmat_stats_report(nullptr); }

/* ---------------- kernel timing ---------------- */

struct TimingCell {
    std::atomic<int64_t> calls{0}, ns{0}, macs{0}, bytes{0};
};
TimingCell g_kernel_timing[4][2][5];
const char* const kTimingKind[2] = {"int8", "bf16"};
const char* const kTimingBucket[5] = {"B1", "B2", "B3-4", "B5-8", "B9+"};

int bucketOf(int b) {
    if (b <= 1) return 0;
    if (b == 2) return 1;
    if (b <= 4) return 2;
    if (b <= 8) return 3;
    return 4;
}

void qwen_kernel_timing_atexit() { qwen_kernel_timing_report(nullptr); }

/* ---------------- cost map ---------------- */

struct RegionRow {
    int id;
    const char* name;
    int parent;
    int level;
    const char* component;
    const char* mode;
};

const RegionRow g_rgn[] = {
    {1, "talker.prefill.total", 0, 1, "talker", "stack"},
    {2, "talker.prefill.norm", 1, 1, "talker", "stack"},
    {3, "talker.prefill.qkv", 1, 1, "talker", "stack"},
    {4, "talker.prefill.qknorm_rope_kv", 1, 1, "talker", "stack"},
    {5, "talker.prefill.attention", 1, 1, "talker", "stack"},
    {6, "talker.prefill.out_proj", 1, 1, "talker", "stack"},
    {7, "talker.prefill.gate_up", 1, 1, "talker", "stack"},
    {8, "talker.prefill.ffn_act", 1, 1, "talker", "stack"},
    {9, "talker.prefill.down", 1, 1, "talker", "stack"},
    {10, "talker.prefill.weight_prep", 1, 1, "talker", "stack"},
    {11, "talker.prefill.layout_in", -1, 2, "talker", "stack"},
    {12, "talker.prefill.layout_out", -1, 2, "talker", "stack"},
    {13, "talker.decode.total", 0, 1, "talker", "stack"},
    {20, "cp.prefill.total", 21, 1, "cp", "stack"},
    {21, "cp.decode.total", 0, 1, "cp", "stack"},
    {22, "cp.decode.qkv", 21, 2, "cp", "stack"},
    {23, "cp.decode.attention", 21, 2, "cp", "stack"},
    {24, "cp.decode.out_proj", 21, 2, "cp", "stack"},
    {25, "cp.decode.gate_up", 21, 2, "cp", "stack"},
    {26, "cp.decode.down", 21, 2, "cp", "stack"},
    {27, "cp.decode.lm_head", 21, 1, "cp", "stack"},
    {40, "decoder.total", 0, 1, "decoder", "stack"},
    {41, "decoder.vq", 40, 1, "decoder", "stack"},
    {42, "decoder.pre_conv", 40, 1, "decoder", "stack"},
    {43, "decoder.in_proj", 40, 1, "decoder", "stack"},
    {44, "decoder.transformer", 40, 1, "decoder", "stack"},
    {45, "decoder.out_proj", 40, 1, "decoder", "stack"},
    {46, "decoder.conv_stack", 40, 1, "decoder", "stack"},
    {47, "decoder.post", 40, 1, "decoder", "stack"},
    {60, "runtime.request.total", 0, 1, "runtime", "derived"},
    {61, "runtime.admission", 60, 1, "runtime", "derived"},
    {62, "runtime.pool_dispatch", -1, 1, "runtime", "stack"},
    {63, "runtime.pool_wait_completion", 62, 1, "runtime", "stack"},
    {64, "runtime.pool_submit_wait", 62, 1, "runtime", "stack"},
    {66, "decoder.conv_int8.panels", -1, 1, "decoder", "stack"},
    {67, "region.int8_runner.rows", -1, 1, "runtime", "stack"},
    {68, "cp.batch.mtp", -1, 1, "cp", "derived"},
    {69, "cp.batch.qkv", -1, 1, "cp", "derived"},
    {70, "cp.batch.attn", -1, 1, "cp", "derived"},
    {71, "cp.batch.out_proj", -1, 1, "cp", "derived"},
    {72, "cp.batch.gate_up", -1, 1, "cp", "derived"},
    {73, "cp.batch.down", -1, 1, "cp", "derived"},
    {74, "cp.batch.layer_other", -1, 1, "cp", "derived"},
    {75, "cp.batch.lm_head", -1, 1, "cp", "derived"},
    {78, "decoder.conv_bf16.panels", -1, 1, "decoder", "stack"},
};
static_assert(sizeof(g_rgn) / sizeof(g_rgn[0]) == 45, "region table has 45 rows");

constexpr int kIds = QWEN_RGN_MAX_ID + 1;

const RegionRow* rgn_find(int id) {
    static const auto index = [] {
        struct Index {
            int8_t row[kIds];
        } ix;
        memset(ix.row, -1, sizeof(ix.row));
        for (int i = 0; i < (int)(sizeof(g_rgn) / sizeof(g_rgn[0])); ++i) ix.row[g_rgn[i].id] = (int8_t)i;
        return ix;
    }();
    if (id < 1 || id > QWEN_RGN_MAX_ID) return nullptr;
    int r = index.row[id];
    return r < 0 ? nullptr : &g_rgn[r];
}

struct qwen_rgn_thread {
    int64_t ns[kIds];
    int64_t child_ns[kIds];
    int64_t calls[kIds];
    int32_t nest_mismatch[kIds];
    int64_t units[kIds];
    int64_t tasks[kIds];
    int32_t pool_threads[kIds];
    int64_t dispatches[kIds];
    int64_t entered[kIds];
    int64_t ticks[kIds];
    int64_t hook_begin, hook_end, hook_units, hook_pool, hook_workers, hook_tick;
    int32_t stack[QWEN_RGN_STACK_DEPTH];
    int64_t start[QWEN_RGN_STACK_DEPTH];
    int32_t depth;
    int64_t overflow, unbalanced, leaked;
    char role[24];
    pthread_t tid;
    qwen_rgn_thread* next;
};

pthread_mutex_t g_rgn_registry = PTHREAD_MUTEX_INITIALIZER;
qwen_rgn_thread* g_rgn_head = nullptr;
pthread_mutex_t g_request_mutex = PTHREAD_MUTEX_INITIALIZER;
int64_t g_requests = 0;
int32_t g_count_requests = 0;
thread_local qwen_rgn_thread* t_rgn = nullptr;
std::atomic<int> g_costmap_decided{0};

qwen_rgn_thread* rgnThread(bool create) {
    qwen_rgn_thread* t = t_rgn;
    if (t != nullptr || !create) return t;
    t = (qwen_rgn_thread*)calloc(1, sizeof(qwen_rgn_thread));
    if (t == nullptr) return nullptr;
    strcpy(t->role, "unlabelled");
    t->tid = pthread_self();
    pthread_mutex_lock(&g_rgn_registry);
    t->next = g_rgn_head;
    g_rgn_head = t;
    pthread_mutex_unlock(&g_rgn_registry);
    t_rgn = t;
    return t;
}

bool validId(int id) { return id >= 1 && id <= QWEN_RGN_MAX_ID; }

// Pops the top region of t (its id is r) and books its time.
void popRegion(qwen_rgn_thread* t, int r) {
    int64_t elapsed = nowNs() - t->start[t->depth - 1];
    if (elapsed < 0) elapsed = 0;
    --t->depth;
    t->ns[r] += elapsed;
    t->calls[r] += 1;
    if (t->depth > 0) t->child_ns[t->stack[t->depth - 1]] += elapsed;
}

bool threadHasData(const qwen_rgn_thread* t) {
    if (t->hook_begin || t->hook_end || t->hook_units || t->hook_pool || t->hook_workers) return true;
    for (int i = 0; i < kIds; ++i)
        if (t->calls[i] || t->units[i] || t->entered[i] || t->ticks[i]) return true;
    return false;
}

}  // namespace

extern "C" {

int32_t qwen_costmap_level_v = 0;

/* ---------------- switches and components ---------------- */

int qwen_census_enabled(void) { return readSwitch(g_census_switch, "QWEN_SHAPE_CENSUS", qwen_census_atexit); }
int qwen_matmat_stats_enabled(void) { return readSwitch(g_stats_switch, "QWEN_BATCH_STATS", qwen_mm_stats_atexit); }
void qwen_matmat_stats_set(int on) { g_stats_switch.state.store(on ? 1 : 0, std::memory_order_relaxed); }
int qwen_kernel_timing_enabled(void) {
    return readSwitch(g_timing_switch, "QWEN_KERNEL_TIMING", qwen_kernel_timing_atexit);
}

void qwen_mm_component(int component) { qwen_tls_tag_set((component >= 0 && component <= 3) ? component : 0); }
int qwen_mm_component_get(void) { return qwen_tls_tag_get(); }

/* ---------------- census ---------------- */

const char* qwen_path_name(int id) {
    const PathInfo* p = findPath(id);
    return p ? p->name : "unknown_path";
}
int qwen_path_kind(int id) {
    const PathInfo* p = findPath(id);
    return p ? p->kind : 0;
}
const char* qwen_leaf_name(int id) { return (id >= 1 && id <= 15) ? g_leaf_name[id] : "none"; }

void qwen_census_op_impl(int path, int n, int k, int b, int64_t macs) {
    if (!qwen_census_enabled() || b < 1) return;
    int c = currentComponent();
    int count = g_census_count.load(std::memory_order_acquire);
    qwen_census_row* row = findRow(0, count, path, c, n, k, b);
    if (row == nullptr) {
        std::lock_guard<std::mutex> lock(g_census_mutex);
        int now = g_census_count.load(std::memory_order_relaxed);
        row = findRow(count, now, path, c, n, k, b);
        if (row == nullptr) {
            if (now >= QWEN_CENSUS_MAX_ROWS) {
                g_census_dropped.fetch_add(1);
                return;
            }
            row = &g_census[now];
            row->path = path;
            row->comp = c;
            row->n = n;
            row->k = k;
            row->b = b;
            g_census_count.store(now + 1, std::memory_order_release);
        }
    }
    row->calls.fetch_add(1, std::memory_order_relaxed);
    row->macs.fetch_add(macs, std::memory_order_relaxed);
    t_census_cur = row;
}

void qwen_census_op(int path, int n, int k, int b) {
    qwen_census_op_impl(path, n, k, b, (int64_t)n * (int64_t)k * (int64_t)b);
}

void qwen_census_op_len(int path, int n, int k, int b) {
    if (b < 1) return;
    int rounded = 1;
    while (rounded < b && rounded < (1 << 30)) rounded <<= 1;
    qwen_census_op_impl(path, n, k, rounded, (int64_t)n * (int64_t)k * (int64_t)b);
}

void qwen_census_leaf(int leaf) {
    if (leaf < 1 || leaf > 15) return;
    qwen_census_row* row = t_census_cur;
    if (row != nullptr) row->leaves.fetch_or(1u << leaf, std::memory_order_relaxed);
}

void qwen_census_frame(void) { qwen_census_frame_at(0); }

void qwen_census_frame_at(int kind) {
    if (kind >= 0 && kind <= 2) g_frames_kind[kind].fetch_add(1, std::memory_order_relaxed);
    g_frames.fetch_add(1, std::memory_order_relaxed);
}

int qwen_census_rows(void) { return g_census_count.load(std::memory_order_acquire); }
int qwen_census_dropped(void) { return g_census_dropped.load(); }

int qwen_census_row_get(int index, qwen_census_row_info* out) {
    if (out == nullptr || index < 0 || index >= qwen_census_rows()) return 0;
    const qwen_census_row& r = g_census[index];
    out->path = r.path;
    out->component = r.comp;
    out->n = r.n;
    out->k = r.k;
    out->b = r.b;
    out->calls = r.calls.load();
    out->macs = r.macs.load();
    out->kernels = r.kernels.load();
    out->leaves = r.leaves.load();
    return 1;
}

void qwen_census_report(FILE* stream) {
    FILE* out = stream ? stream : stderr;
    int rows = g_census_count.load(std::memory_order_acquire);
    if (rows == 0) {
        fputs("\n[shape-census] nothing recorded\n", out);
        fflush(out);
        return;
    }
    long long frames = (long long)g_frames.load();
    fprintf(out,
            "\n[shape-census] frames=%lld (single=%lld batched=%lld batched_slot=%lld) threads=%d  (N=out "
            "features, K=in features, B=batch columns)\n",
            frames, (long long)g_frames_kind[0].load(), (long long)g_frames_kind[1].load(),
            (long long)g_frames_kind[2].load(), qwen_get_threads());
    fputs("# csv: comp,path,N,K,B,calls,calls_per_frame,gmac,gmac_per_frame,kernels,leaves,kind\n", out);
    fputs("# csv2: kcensus,comp,path,N,K,B,kernel,kernel_calls,kernel_gmac\n", out);
    for (int i = 0; i < rows; ++i) {
        const qwen_census_row& r = g_census[i];
        const char* comp = kCensusComp[(r.comp >= 0 && r.comp <= 3) ? r.comp : 0];
        const char* path = qwen_path_name(r.path);
        for (int id = 1; id < QWEN_MMK_COUNT; ++id) {
            long long kc = (long long)r.kcalls[id].load();
            if (kc == 0) continue;
            fprintf(out, "kcensus,%s,%s,%d,%d,%d,%s,%lld,%.4f\n", comp, path, r.n, r.k, r.b, mmkName(id), kc,
                    (double)r.kmacs[id].load() * 1e-9);
        }
        long long calls = (long long)r.calls.load();
        double gmac = (double)r.macs.load() * 1e-9;
        std::string kernels = joinNames(r.kernels.load(), 1, QWEN_MMK_COUNT - 1, mmkName, 255);
        std::string leaves = joinNames(r.leaves.load(), 1, 15, qwen_leaf_name, 127);
        fprintf(out, "census,%s,%s,%d,%d,%d,%lld,%.3f,%.4f,%.6f,%s,%s,%s\n", comp, path, r.n, r.k, r.b, calls,
                frames > 0 ? (double)calls / (double)frames : 0.0, gmac, frames > 0 ? gmac / (double)frames : 0.0,
                kernels.c_str(), leaves.c_str(), kindText(qwen_path_kind(r.path)));
    }
    int dropped = g_census_dropped.load();
    if (dropped > 0)
        fprintf(out, "[shape-census] WARNING: %d ops dropped, table full (%d rows)\n", dropped, QWEN_CENSUS_MAX_ROWS);
    fflush(out);

    const char* json = getenv("QWEN_CENSUS_JSON");
    if (json == nullptr || json[0] == 0) return;
    std::string s = "{\n";
    appendf(s, "  \"v\": 1,\n  \"pid\": %d,\n  \"threads\": %d,\n", (int)getpid(), qwen_get_threads());
    appendf(s, "  \"frames\": %lld,\n  \"frames_single\": %lld,\n  \"frames_batched\": %lld,\n", frames,
            (long long)g_frames_kind[0].load(), (long long)g_frames_kind[1].load());
    appendf(s, "  \"frames_batched_slot\": %lld,\n  \"dropped_ops\": %d,\n  \"rows\": [\n",
            (long long)g_frames_kind[2].load(), dropped);
    for (int i = 0; i < rows; ++i) {
        const qwen_census_row& r = g_census[i];
        appendf(s,
                "    {\"path_id\": %d, \"path\": %s, \"kind\": %d, \"comp\": %s, \"N\": %d, \"K\": %d, \"B\": %d, "
                "\"calls\": %lld, \"macs\": %lld, \"kernels\": [",
                r.path, jsonString(qwen_path_name(r.path)).c_str(), qwen_path_kind(r.path),
                jsonString(kCensusComp[(r.comp >= 0 && r.comp <= 3) ? r.comp : 0]).c_str(), r.n, r.k, r.b,
                (long long)r.calls.load(), (long long)r.macs.load());
        uint32_t ks = r.kernels.load();
        bool first = true;
        for (int id = 1; id < QWEN_MMK_COUNT; ++id) {
            if (!(ks & (1u << id))) continue;
            s += first ? "" : ", ";
            s += jsonString(mmkName(id));
            first = false;
        }
        s += "], \"leaves\": [";
        uint32_t ls = r.leaves.load();
        first = true;
        for (int id = 1; id <= 15; ++id) {
            if (!(ls & (1u << id))) continue;
            s += first ? "" : ", ";
            s += jsonString(qwen_leaf_name(id));
            first = false;
        }
        s += i + 1 < rows ? "]},\n" : "]}\n";
    }
    s += "  ]\n}\n";
    writeFileOwnerOnly(expandPid(json, false), s);  // a file that cannot be written is skipped
}

/* ---------------- batch statistics ---------------- */

void qwen_matmat_stats_note(int kernel_id, int64_t macs) {
    if (kernel_id < 1 || kernel_id >= QWEN_MMK_COUNT) return;
    if (g_census_switch.state.load(std::memory_order_relaxed) == 1) {
        qwen_census_row* row = t_census_cur;
        if (row != nullptr) {
            row->kernels.fetch_or(1u << kernel_id, std::memory_order_relaxed);
            row->kmacs[kernel_id].fetch_add(macs, std::memory_order_relaxed);
            row->kcalls[kernel_id].fetch_add(1, std::memory_order_relaxed);
        }
    }
    int c = currentComponent();
    g_mm_macs[kernel_id].fetch_add(macs, std::memory_order_relaxed);
    g_mm_calls[kernel_id].fetch_add(1, std::memory_order_relaxed);
    g_mm_comp_macs[c][kernel_id].fetch_add(macs, std::memory_order_relaxed);
    g_mm_comp_calls[c][kernel_id].fetch_add(1, std::memory_order_relaxed);
}

void qwen_matmat_stats_note_bytes(int64_t bytes) {
    if (bytes <= 0) return;
    g_weight_bytes.fetch_add(bytes, std::memory_order_relaxed);
    int64_t now = nowNs();
    if (now == 0) now = 1;
    int64_t zero = 0;
    g_bytes_first_ns.compare_exchange_strong(zero, now);
    g_bytes_last_ns.store(now, std::memory_order_relaxed);
}

int64_t qwen_matmat_stats_bytes(void) { return g_weight_bytes.load(); }

void qwen_matmat_stats_fallback(int which) {
    if (which >= 0 && which <= 3) g_fallback[which].fetch_add(1, std::memory_order_relaxed);
}

void qwen_matmat_stats_reset(void) {
    for (int i = 0; i < QWEN_MMK_COUNT; ++i) {
        g_mm_macs[i].store(0);
        g_mm_calls[i].store(0);
    }
    g_weight_bytes.store(0);
    g_bytes_first_ns.store(0);
    g_bytes_last_ns.store(0);
}

void qwen_matmat_stats_reset_components(void) {
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < QWEN_MMK_COUNT; ++i) {
            g_mm_comp_macs[c][i].store(0);
            g_mm_comp_calls[c][i].store(0);
        }
}

void qwen_matmat_stats_get(int kernel_id, int component, int64_t* macs, int64_t* calls) {
    int64_t m = 0, n = 0;
    if (kernel_id >= 1 && kernel_id < QWEN_MMK_COUNT) {
        if (component < 0) {
            m = g_mm_macs[kernel_id].load();
            n = g_mm_calls[kernel_id].load();
        } else if (component <= 3) {
            m = g_mm_comp_macs[component][kernel_id].load();
            n = g_mm_comp_calls[component][kernel_id].load();
        }
    }
    if (macs) *macs = m;
    if (calls) *calls = n;
}

void qwen_matmat_stats_report(FILE* stream) {
    FILE* out = stream ? stream : stderr;
    int64_t total = 0;
    for (int id = 1; id < QWEN_MMK_COUNT; ++id) total += g_mm_macs[id].load();
    if (total == 0) {
        fputs("\n[batch-audit] no batched projection ran\n", out);
        fflush(out);
        return;
    }
    fputs("\n[batch-audit] which kernel did the batched projections actually use\n", out);
    fprintf(out, "  %-24s %12s %10s %8s  %s\n", "kernel", "GMAC", "calls", "share", "");
    int64_t byClass[5] = {0, 0, 0, 0, 0};
    for (int id = 1; id < QWEN_MMK_COUNT; ++id) {
        int64_t m = g_mm_macs[id].load();
        if (m == 0) continue;
        byClass[kMmkClass[id]] += m;
        fprintf(out, "  %-24s %12.2f %10lld %7.1f%%  %s\n", mmkName(id), (double)m * 1e-9,
                (long long)g_mm_calls[id].load(), 100.0 * (double)m / (double)total, g_mmc_note[kMmkClass[id]]);
    }
    for (int c = 0; c < 4; ++c) {
        int64_t ct = 0;
        for (int id = 1; id < QWEN_MMK_COUNT; ++id) ct += g_mm_comp_macs[c][id].load();
        if (ct == 0) continue;
        fprintf(out, "  --- %s\n", kStatsComp[c]);
        for (int id = 1; id < QWEN_MMK_COUNT; ++id) {
            int64_t m = g_mm_comp_macs[c][id].load();
            if (m == 0) continue;
            fprintf(out, "      %-24s %10.2f GMAC %9lld calls %6.1f%%  %s\n", mmkName(id), (double)m * 1e-9,
                    (long long)g_mm_comp_calls[c][id].load(), 100.0 * (double)m / (double)ct,
                    g_mmc_note[kMmkClass[id]]);
        }
    }
    fputs("  ---\n", out);
    long long fb[4];
    bool anyFallback = false;
    for (int i = 0; i < 4; ++i) {
        fb[i] = (long long)g_fallback[i].load();
        anyFallback = anyFallback || fb[i] != 0;
    }
    if (anyFallback)
        fprintf(out,
                "  fallback twin dispatch: bf16 %lld fixed-width / %lld generic  \xc2\xb7  int8 %lld fixed-width / "
                "%lld generic\n",
                fb[0], fb[1], fb[2], fb[3]);
    else
        fputs("  fallback twin dispatch: never reached (a wider matmat took every batched call on this build)\n", out);
    double t = (double)total;
    fprintf(out,
            "  matrix-matrix %5.1f%%  \xc2\xb7  batched twin %5.1f%%  \xc2\xb7  B x matvec %5.1f%%  \xc2\xb7  "
            "single-slot %5.1f%%  \xc2\xb7  GEMV %5.1f%%\n",
            100.0 * (double)byClass[0] / t, 100.0 * (double)byClass[1] / t, 100.0 * (double)byClass[2] / t,
            100.0 * (double)byClass[3] / t, 100.0 * (double)byClass[4] / t);
    if (2 * byClass[0] < total && 2 * byClass[4] < total)
        fputs("  \xe2\x9a\xa0\xef\xb8\x8f  less than half the work went through a real matrix-matrix instruction:\n"
              "      a B=1..8 curve measured here describes the FALLBACK, not this silicon.\n",
              out);
    int64_t bytes = g_weight_bytes.load();
    if (bytes > 0) {
        double secs = (double)(g_bytes_last_ns.load() - g_bytes_first_ns.load()) * 1e-9;
        if (!(secs > 0)) secs = 0;
        fprintf(out,
                "  weight traffic  %.2f GB in %.1f s = %.2f GB/s  (Talker+CP projections only: no KV, no "
                "activations, no decoder -> LOWER bound)\n",
                (double)bytes * 1e-9, secs, secs > 0 ? (double)bytes * 1e-9 / secs : 0.0);
        fputs("                  divide by the box's measured STREAM bandwidth (make server-hw-check) -> "
              "BW_utilization\n",
              out);
    }
    fflush(out);
}

/* ---------------- kernel timing ---------------- */

void qwen_kernel_timing_note(int kind, int b, int rows, int cols, int64_t elapsed_ns) {
    if (!qwen_kernel_timing_enabled() || rows <= 0 || cols <= 0) return;
    if (kind < 0 || kind > 1) return;
    TimingCell& cell = g_kernel_timing[currentComponent()][kind][bucketOf(b)];
    int64_t rc = (int64_t)rows * (int64_t)cols;
    cell.calls.fetch_add(1, std::memory_order_relaxed);
    cell.ns.fetch_add(elapsed_ns < 0 ? 0 : elapsed_ns, std::memory_order_relaxed);
    cell.macs.fetch_add(rc * (int64_t)(b > 1 ? b : 1), std::memory_order_relaxed);
    cell.bytes.fetch_add(rc * (kind == QWEN_TIMING_INT8 ? 1 : 2), std::memory_order_relaxed);
}

void qwen_kernel_timing_report(FILE* stream) {
    FILE* out = stream ? stream : stderr;
    bool any = false;
    for (auto& comp : g_kernel_timing)
        for (auto& kind : comp)
            for (auto& cell : kind) any = any || cell.calls.load() != 0;
    if (!any) {
        fflush(out);
        return;
    }
    fprintf(out, "\n[kernel-timing] v=1 pid=%d complete public matvec/matmat wall time\n", (int)getpid());
    fputs("# csv: component,kind,bucket,calls,wall_ms,wall_ms_per_call,gmac,nominal_weight_gb,nominal_weight_gbps\n",
          out);
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 2; ++k)
            for (int b = 0; b < 5; ++b) {
                const TimingCell& cell = g_kernel_timing[c][k][b];
                long long calls = (long long)cell.calls.load();
                if (calls == 0) continue;
                double ns = (double)cell.ns.load();
                double gb = (double)cell.bytes.load() * 1e-9;
                fprintf(out, "timing,%s,%s,%s,%lld,%.3f,%.3f,%.6f,%.6f,%.3f\n", kCensusComp[c], kTimingKind[k],
                        kTimingBucket[b], calls, ns * 1e-6, ns * 1e-6 / (double)calls,
                        (double)cell.macs.load() * 1e-9, gb, ns > 0 ? gb / (ns * 1e-9) : 0.0);
            }
    fputs("[kernel-timing] nominal_weight_gbps is a one-read lower-bound rate; it excludes non-weight traffic and "
          "does not measure DRAM bytes.\n",
          out);
    fflush(out);
}

/* ---------------- cost map ---------------- */

void qwen_costmap_init(void) {
    if (g_costmap_decided.exchange(1) != 0) return;
    const char* v = getenv("QWEN_COST_MAP");
    if (v == nullptr || v[0] == 0 || v[0] == '0') qwen_costmap_level_v = 0;
    else if (v[0] == '2') qwen_costmap_level_v = 2;
    else qwen_costmap_level_v = 1;
}

int qwen_costmap_level(void) { return qwen_costmap_level_v; }

__attribute__((constructor)) static void qwen_costmap_ctor(void) {
    qwen_costmap_init();
    if (qwen_costmap_level_v == 0) return;
    qwen_rgn_thread* t = rgnThread(true);
    if (t != nullptr) strcpy(t->role, "main");
    atexit(qwen_costmap_dump_env);
}

void qwen_region_begin_(int id) {
    qwen_rgn_thread* t = rgnThread(true);
    if (t == nullptr) return;
    ++t->hook_begin;
    if (!validId(id)) return;
    if (t->depth >= QWEN_RGN_STACK_DEPTH) {
        ++t->overflow;
        return;
    }
    const RegionRow* row = rgn_find(id);
    int parent = row ? row->parent : 0;
    if (parent != -1) {
        int top = t->depth > 0 ? t->stack[t->depth - 1] : 0;
        if (top != parent) ++t->nest_mismatch[id];
    }
    t->stack[t->depth] = id;
    t->start[t->depth] = nowNs();
    ++t->depth;
}

int qwen_region_begin_unique_(int id) {
    qwen_rgn_thread* t = rgnThread(true);
    if (t == nullptr) return 0;
    for (int i = 0; i < t->depth; ++i)
        if (t->stack[i] == id) return 0;
    int before = t->depth;
    qwen_region_begin_(id);
    return t->depth > before ? 1 : 0;
}

void qwen_region_end_(int id) {
    qwen_rgn_thread* t = rgnThread(false);
    if (t == nullptr) return;
    ++t->hook_end;
    if (!validId(id)) return;
    if (t->depth > 0 && t->stack[t->depth - 1] == id) {
        popRegion(t, id);
    } else {
        ++t->unbalanced;
    }
}

int qwen_region_depth(void) {
    qwen_rgn_thread* t = rgnThread(false);
    return t ? t->depth : 0;
}

void qwen_region_unwind(int depth) {
    qwen_rgn_thread* t = rgnThread(false);
    if (t == nullptr) return;
    if (depth < 0) depth = 0;
    while (t->depth > depth) {
        ++t->hook_end;
        popRegion(t, t->stack[t->depth - 1]);
        ++t->leaked;
    }
}

void qwen_region_add_ns(int id, int64_t ns) {
    if (qwen_costmap_level_v == 0 || !validId(id)) return;
    qwen_rgn_thread* t = rgnThread(true);
    if (t == nullptr) return;
    t->ns[id] += ns;
    t->calls[id] += 1;
}

void qwen_region_pool_at_(int id, int width, int64_t tasks) {
    qwen_rgn_thread* t = rgnThread(true);
    if (t == nullptr) return;
    ++t->hook_pool;
    if (!validId(id)) return;
    ++t->dispatches[id];
    t->tasks[id] += tasks < 0 ? 0 : tasks;
    if (width > t->pool_threads[id]) t->pool_threads[id] = width;
}

void qwen_region_workers_at_(int id, int64_t count) {
    qwen_rgn_thread* t = rgnThread(true);
    if (t == nullptr) return;
    ++t->hook_workers;
    if (validId(id) && count > 0) t->entered[id] += count;
}

void qwen_region_units_at_(int id, int64_t count) {
    qwen_rgn_thread* t = rgnThread(true);
    if (t == nullptr) return;
    ++t->hook_units;
    if (validId(id) && count > 0) t->units[id] += count;
}

void qwen_region_tick_at_(int id, int64_t count) {
    qwen_rgn_thread* t = rgnThread(true);
    if (t == nullptr) return;
    ++t->hook_tick;
    if (validId(id) && count > 0) t->ticks[id] += count;
}

void qwen_region_thread_role(const char* role) {
    if (qwen_costmap_level_v == 0 || role == nullptr) return;
    qwen_rgn_thread* t = rgnThread(true);
    if (t == nullptr) return;
    strncpy(t->role, role, sizeof(t->role) - 1);
    t->role[sizeof(t->role) - 1] = 0;
}

const char* qwen_region_name(int id) {
    const RegionRow* r = rgn_find(id);
    return r ? r->name : "?";
}
int qwen_region_parent(int id) {
    const RegionRow* r = rgn_find(id);
    return r ? r->parent : 0;
}
int qwen_region_level(int id) {
    const RegionRow* r = rgn_find(id);
    return r ? r->level : 1;
}
const char* qwen_region_component(int id) {
    const RegionRow* r = rgn_find(id);
    return r ? r->component : "other";
}
const char* qwen_region_mode(int id) {
    const RegionRow* r = rgn_find(id);
    return r ? r->mode : "stack";
}

int64_t qwen_costmap_now_ns(void) { return nowNs(); }

void qwen_costmap_count_requests(int flag) { g_count_requests = flag != 0 ? 1 : 0; }

void qwen_costmap_request_done(void) {
    if (qwen_costmap_level_v == 0 || g_count_requests == 0) return;
    pthread_mutex_lock(&g_request_mutex);
    ++g_requests;
    pthread_mutex_unlock(&g_request_mutex);
}

void qwen_costmap_after_fork(void) {
    if (qwen_costmap_level_v == 0) return;
    for (qwen_rgn_thread* t = g_rgn_head; t != nullptr; t = t->next) {
        memset(t->ns, 0, sizeof(t->ns));
        memset(t->child_ns, 0, sizeof(t->child_ns));
        memset(t->calls, 0, sizeof(t->calls));
        memset(t->nest_mismatch, 0, sizeof(t->nest_mismatch));
        t->depth = 0;
        t->overflow = t->unbalanced = t->leaked = 0;
    }
    g_requests = 0;
    pthread_mutex_init(&g_rgn_registry, nullptr);
    pthread_mutex_init(&g_request_mutex, nullptr);
}

int qwen_costmap_dump(const char* pattern) {
    if (qwen_costmap_level_v == 0 || pattern == nullptr || pattern[0] == 0) return 0;
    std::string path = expandPid(pattern, true);
    std::string s = "{\n";
    pthread_mutex_lock(&g_rgn_registry);
    pthread_mutex_lock(&g_request_mutex);
    long long requests = (long long)g_requests;
    pthread_mutex_unlock(&g_request_mutex);
    appendf(s, " \"v\": 1,\n \"pid\": %d,\n \"level\": %d,\n \"clock\": \"CLOCK_MONOTONIC\",\n", (int)getpid(),
            (int)qwen_costmap_level_v);
    appendf(s, " \"semantics\": \"inclusive\",\n \"exclusive_rule\": \"self_ns = ns - child_ns\",\n");
    appendf(s, " \"requests\": %lld,\n \"threads\": [", requests);
    bool firstThread = true;
    for (qwen_rgn_thread* t = g_rgn_head; t != nullptr; t = t->next) {
        if (!threadHasData(t)) continue;
        s += firstThread ? "\n" : ",\n";
        firstThread = false;
        appendf(s,
                "  {\"role\": %s, \"tid\": %lld, \"stack_overflow\": %lld, \"unbalanced\": %lld, \"leaked\": %lld, "
                "\"hooks\": {\"begin\": %lld, \"end\": %lld, \"units\": %lld, \"pool\": %lld, \"workers\": %lld, "
                "\"tick\": %lld}, \"regions\": [",
                jsonString(t->role).c_str(), (long long)(intptr_t)t->tid, (long long)t->overflow,
                (long long)t->unbalanced, (long long)t->leaked, (long long)t->hook_begin, (long long)t->hook_end,
                (long long)t->hook_units, (long long)t->hook_pool, (long long)t->hook_workers,
                (long long)t->hook_tick);
        bool firstRegion = true;
        for (int id = 0; id < kIds; ++id) {
            if (!(t->calls[id] || t->units[id] || t->dispatches[id] || t->entered[id] || t->ticks[id])) continue;
            s += firstRegion ? "\n" : ",\n";
            firstRegion = false;
            appendf(s,
                    "   {\"id\": %d, \"name\": %s, \"component\": %s, \"parent\": %d, \"level\": %d, \"mode\": %s, "
                    "\"calls\": %lld, \"ns\": %lld, \"child_ns\": %lld, \"nest_mismatch\": %d, \"units\": %lld, "
                    "\"tasks\": %lld, \"dispatches\": %lld, \"pool_threads\": %d, \"entered\": %lld, \"ticks\": "
                    "%lld}",
                    id, jsonString(qwen_region_name(id)).c_str(), jsonString(qwen_region_component(id)).c_str(),
                    qwen_region_parent(id), qwen_region_level(id), jsonString(qwen_region_mode(id)).c_str(),
                    (long long)t->calls[id], (long long)t->ns[id], (long long)t->child_ns[id], t->nest_mismatch[id],
                    (long long)t->units[id], (long long)t->tasks[id], (long long)t->dispatches[id],
                    t->pool_threads[id], (long long)t->entered[id], (long long)t->ticks[id]);
        }
        s += firstRegion ? "]}" : "\n  ]}";
    }
    s += firstThread ? "]\n}\n" : "\n ]\n}\n";
    pthread_mutex_unlock(&g_rgn_registry);
    return writeFileOwnerOnly(path, s) ? 0 : -1;
}

void qwen_costmap_dump_env(void) {
    const char* p = getenv("QWEN_COSTMAP_JSON");
    if (p != nullptr && p[0] != 0) qwen_costmap_dump(p);
}

int qwen_region_stat_get(int id, qwen_region_stat* out) {
    qwen_rgn_thread* t = rgnThread(false);
    if (t == nullptr || out == nullptr || id < 0 || id > QWEN_RGN_MAX_ID) return 0;
    out->ns = t->ns[id];
    out->child_ns = t->child_ns[id];
    out->calls = t->calls[id];
    out->nest_mismatch = t->nest_mismatch[id];
    out->units = t->units[id];
    out->tasks = t->tasks[id];
    out->pool_threads = t->pool_threads[id];
    out->dispatches = t->dispatches[id];
    out->entered = t->entered[id];
    out->ticks = t->ticks[id];
    return 1;
}

int qwen_region_thread_stat_get(qwen_region_thread_stat* out) {
    qwen_rgn_thread* t = rgnThread(false);
    if (t == nullptr || out == nullptr) return 0;
    out->hooks_begin = t->hook_begin;
    out->hooks_end = t->hook_end;
    out->hooks_units = t->hook_units;
    out->hooks_pool = t->hook_pool;
    out->hooks_workers = t->hook_workers;
    out->hooks_tick = t->hook_tick;
    out->stack_overflow = t->overflow;
    out->unbalanced = t->unbalanced;
    out->leaked = t->leaked;
    out->depth = t->depth;
    return 1;
}

/* ---------------- tuner shape list ---------------- */

void qtune_add_shape(qtune_shape* list, int32_t* count, int rows, int cols, const char* label) {
    if (list == nullptr || count == nullptr || rows < 1 || cols < 1) return;
    if (label == nullptr) label = "";
    for (int i = 0; i < *count; ++i) {
        if (list[i].rows != rows || list[i].cols != cols) continue;
        size_t have = strlen(list[i].label);
        if (have + 3 + strlen(label) <= 95) {
            strcat(list[i].label, " + ");
            strcat(list[i].label, label);
        }
        return;
    }
    if (*count >= QTUNE_MAX_SHAPES) return;
    qtune_shape& e = list[*count];
    strncpy(e.label, label, 95);
    e.label[95] = 0;
    e.rows = rows;
    e.cols = cols;
    ++*count;
}

/* ---------------- test support ---------------- */

void qwen_profile_reset_for_tests(void) {
    std::lock_guard<std::mutex> lock(g_census_mutex);
    for (Switch* s : {&g_census_switch, &g_stats_switch, &g_timing_switch}) s->state.store(-1);
    int rows = g_census_count.load();
    for (int i = 0; i < rows; ++i) clearRow(g_census[i]);
    g_census_count.store(0, std::memory_order_release);
    g_census_dropped.store(0);
    g_frames.store(0);
    for (auto& f : g_frames_kind) f.store(0);
    t_census_cur = nullptr;
    qwen_matmat_stats_reset();
    qwen_matmat_stats_reset_components();
    for (auto& f : g_fallback) f.store(0);
    for (auto& comp : g_kernel_timing)
        for (auto& kind : comp)
            for (auto& cell : kind) {
                cell.calls.store(0);
                cell.ns.store(0);
                cell.macs.store(0);
                cell.bytes.store(0);
            }
    // Every thread's region counters go too; a region still open stays on its stack so that its end
    // still pairs with its beginning.
    pthread_mutex_lock(&g_rgn_registry);
    for (qwen_rgn_thread* t = g_rgn_head; t != nullptr; t = t->next) {
        memset(t->ns, 0, sizeof(t->ns));
        memset(t->child_ns, 0, sizeof(t->child_ns));
        memset(t->calls, 0, sizeof(t->calls));
        memset(t->nest_mismatch, 0, sizeof(t->nest_mismatch));
        memset(t->units, 0, sizeof(t->units));
        memset(t->tasks, 0, sizeof(t->tasks));
        memset(t->pool_threads, 0, sizeof(t->pool_threads));
        memset(t->dispatches, 0, sizeof(t->dispatches));
        memset(t->entered, 0, sizeof(t->entered));
        memset(t->ticks, 0, sizeof(t->ticks));
        t->hook_begin = t->hook_end = t->hook_units = t->hook_pool = t->hook_workers = t->hook_tick = 0;
        t->overflow = t->unbalanced = t->leaked = 0;
    }
    pthread_mutex_unlock(&g_rgn_registry);
    pthread_mutex_lock(&g_request_mutex);
    g_requests = 0;
    pthread_mutex_unlock(&g_request_mutex);
}

void qwen_costmap_set_level_for_tests(int level) {
    g_costmap_decided.store(1);
    qwen_costmap_level_v = level < 0 ? 0 : (level > 2 ? 2 : level);
}

}  // extern "C"
