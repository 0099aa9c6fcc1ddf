// Weight panels of the decoder's convolutions and the shifted-input convolutions that run on them,
// shared by the single-stream decoder and the batched one.
#include "tts-service/codec/sd_conv.h"

#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_kernels.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

sd_panel g_panels[QWEN_SD_PANEL_MAX];
pthread_mutex_t g_panel_mutex = PTHREAD_MUTEX_INITIALIZER;
int32_t g_panels_on = -1;

constexpr int kTileRows = QWEN_DCONV_ROWS;

// Temporaries come from the calling decoder's arena when one is in force, else from the thread's
// kept blocks (the batched decoder's calls).
void* scratch(size_t bytes) { return g_sd_arena != nullptr ? sd_tmp_alloc(bytes) : sd_kept_alloc(bytes); }
void unscratch(void* p) {
    if (g_sd_arena != nullptr) sd_tmp_free(p);
    else sd_kept_free(p);
}
constexpr int kTilePositions = 32;

struct Piece {
    float* y;
    size_t ldy;
    const float* x;
    size_t ldx;
    int p0, p1;
};

struct ConvJob {
    const sd_panel* p;
    const std::vector<Piece>* pieces;
    const std::vector<int>* groups;  // first piece of each group of pieces, then the end
    int dilation;
    const float* bias;
    int tiles;      // tiles of one group of weights
    int tile_step;  // tiles per task, counted over the weight groups one after another
    int row_parts;  // tasks per group of pieces
};

// Tiles [t0, t1) of weight group g over one piece.
void convPiece(const Piece& pc, const sd_panel* p, int g, int t0, int t1, int dilation, const float* bias) {
    qwen_dconv(pc.y + (size_t)g * p->rows * pc.ldy, pc.ldy, pc.x, pc.ldx, p->panel + (size_t)g * p->group_floats, p->rows,
               p->in_ch, p->kernel, dilation, t0, t1, pc.p0, pc.p1, bias);
}

void convTask(uint64_t index, uint64_t, void* arg) {
    const ConvJob* j = (const ConvJob*)arg;
    const size_t gi = (size_t)(index / (uint64_t)j->row_parts);
    const int first = (*j->groups)[gi], end = (*j->groups)[gi + 1];
    const sd_panel* p = j->p;
    const int total = j->tiles * p->groups;
    const int a0 = (int)(index % (uint64_t)j->row_parts) * j->tile_step;
    const int a1 = a0 + j->tile_step < total ? a0 + j->tile_step : total;
    if (end - first == 1) {
        // One piece: its rows in runs of tiles, the input block kept in cache while they pass.
        const Piece& pc = (*j->pieces)[(size_t)first];
        for (int a = a0; a < a1;) {
            const int g = a / j->tiles, t0 = a % j->tiles;
            const int t1 = t0 + (a1 - a) < j->tiles ? t0 + (a1 - a) : j->tiles;
            convPiece(pc, p, g, t0, t1, j->dilation, j->bias);
            a += t1 - t0;
        }
        return;
    }
    // Several short pieces (streams): tile by tile, so one tile's weights stay in cache while every
    // piece passes over them instead of the whole panel being read once per piece.
    for (int a = a0; a < a1; ++a) {
        const int g = a / j->tiles, t0 = a % j->tiles;
        for (int k = first; k < end; ++k) convPiece((*j->pieces)[(size_t)k], p, g, t0, t0 + 1, j->dilation, j->bias);
    }
}

// Streams at most this long run as one run of positions (see sd_panel_conv).
constexpr int kRunLength = 64;

// The run of short streams: each input row is every stream's history (or zeros) and columns one
// after another (a task per input row); each output row's kept columns go back to the streams'
// places (a task per output row).
struct RunJob {
    float* ext;
    size_t run_in;
    const float* in;
    size_t ldi;
    const int64_t* offsets;
    const int32_t* lengths;
    const float* const* histories;
    int in_ch, H;
    float* out;
    size_t ldo;
    const float* run_out;
    size_t run_width;
    int count;
};

void runFillTask(uint64_t c, uint64_t, void* arg) {
    const RunJob* j = (const RunJob*)arg;
    float* row = j->ext + (size_t)c * j->run_in;
    const size_t H = (size_t)j->H;
    for (int i = 0; i < j->count; ++i) {
        const int n = j->lengths[i];
        if (n <= 0) continue;
        const float* hist = j->histories != nullptr ? j->histories[i] : nullptr;
        if (hist != nullptr) memcpy(row, hist + (size_t)c * H, H * sizeof(float));
        else memset(row, 0, H * sizeof(float));
        memcpy(row + H, j->in + (size_t)c * j->ldi + j->offsets[i], (size_t)n * sizeof(float));
        row += H + (size_t)n;
    }
}

void runCopyTask(uint64_t r, uint64_t, void* arg) {
    const RunJob* j = (const RunJob*)arg;
    const float* src = j->run_out + (size_t)r * j->run_width;
    float* dst = j->out + (size_t)r * j->ldo;
    size_t at = 0;
    for (int i = 0; i < j->count; ++i) {
        const int n = j->lengths[i];
        if (n <= 0) continue;
        memcpy(dst + j->offsets[i], src + at, (size_t)n * sizeof(float));
        at += (size_t)j->H + (size_t)n;
    }
}

// The copies the first outputs of each stream read: its history (or zeros), then its first
// columns, one stream per task.
struct HeadJob {
    float* ext;
    const float* in;
    size_t ldi;
    const int64_t* offsets;
    const int32_t* lengths;
    const float* const* histories;
    int in_ch, H;
};

void headTask(uint64_t index, uint64_t, void* arg) {
    const HeadJob* j = (const HeadJob*)arg;
    const int H = j->H;
    float* e = j->ext;
    for (uint64_t i = 0; i < index; ++i)
        if (j->lengths[i] > 0) e += (size_t)j->in_ch * (size_t)(H + (j->lengths[i] < H ? j->lengths[i] : H));
    const int n = j->lengths[index];
    if (n <= 0) return;
    const int lead = n < H ? n : H;
    const size_t E = (size_t)H + (size_t)lead;
    const float* hist = j->histories != nullptr ? j->histories[index] : nullptr;
    for (int c = 0; c < j->in_ch; ++c) {
        float* row = e + (size_t)c * E;
        if (hist != nullptr) memcpy(row, hist + (size_t)c * H, (size_t)H * sizeof(float));
        else memset(row, 0, (size_t)H * sizeof(float));
        memcpy(row + H, j->in + (size_t)c * j->ldi + j->offsets[index], (size_t)lead * sizeof(float));
    }
}

}  // namespace

void sd_run_tasks(uint64_t count, qwen_parallel_fn fn, void* ctx) {
    if (count == 0) return;
    if (count == 1 || qwen_get_threads() <= 1 || qwen_parallel_active()) {
        for (uint64_t i = 0; i < count; ++i) fn(i, count, ctx);
        return;
    }
    qwen_parallel(count, fn, ctx);
}

int sd_panels_on(void) {
    int32_t v = __atomic_load_n(&g_panels_on, __ATOMIC_RELAXED);
    if (v < 0) {
        const char* s = getenv("QWEN_SD_PANELS");
        v = (s != nullptr && s[0] == '0') ? 0 : 1;
        __atomic_store_n(&g_panels_on, v, __ATOMIC_RELAXED);
    }
    return v;
}

namespace {

// The decoder's matrix products with a panelled weight as their first operand (a convolution's
// weight times its column matrix, or a pointwise convolution's weight times the input) run on the
// panel: its columns, input channel first and tap second, are the column matrix's rows, so the
// product is the panel convolution of one tap over k input rows, with the same bits.
int panelProduct(const float* a, int m, int n, int k, const float* b, int ldb, float* c, int ldc) {
    if (!sd_panels_on() || ldb < n || ldc < n) return 1;
    sd_panel view{};
    pthread_mutex_lock(&g_panel_mutex);
    for (const sd_panel& e : g_panels) {
        if (e.key == a) {
            if (e.rows == m && e.groups == 1 && e.in_ch * e.kernel == k) view = e;
            break;
        }
    }
    pthread_mutex_unlock(&g_panel_mutex);
    if (view.key == nullptr) return 1;
    view.in_ch = k;
    view.kernel = 1;
    const int64_t first = 0;
    const int32_t length = n;
    return sd_panel_conv(&view, c, (size_t)ldc, b, (size_t)ldb, 1, &first, &length, nullptr, 1, nullptr) == 0 ? 0 : 1;
}

}  // namespace

int sd_panel_add(const void* owner, const float* weight, int rows, int in_ch, int kernel, int groups,
                 size_t row_stride, size_t col_stride, size_t group_stride) {
    if (weight == nullptr || rows <= 0 || in_ch <= 0 || kernel <= 0 || groups <= 0) return -1;
    qwen_sd_sgemm_set_packed(panelProduct);
    const int cols = in_ch * kernel;
    const size_t per = qwen_dconv_panel_floats(rows, cols);
    float* panel = (float*)aligned_alloc(64, (per * (size_t)groups * sizeof(float) + 63) & ~(size_t)63);
    if (panel == nullptr) return -1;
    for (int g = 0; g < groups; ++g)
        qwen_dconv_pack(panel + (size_t)g * per, weight + (size_t)g * group_stride, row_stride, col_stride, rows, cols);
    pthread_mutex_lock(&g_panel_mutex);
    sd_panel* slot = nullptr;
    for (sd_panel& e : g_panels) {
        if (e.key == weight) {  // a weight registered again replaces its panel
            free(e.panel);
            slot = &e;
            break;
        }
        if (slot == nullptr && e.key == nullptr) slot = &e;
    }
    if (slot == nullptr) {
        pthread_mutex_unlock(&g_panel_mutex);
        free(panel);
        return -1;
    }
    *slot = sd_panel{weight, owner, panel, per, rows, in_ch, kernel, groups};
    pthread_mutex_unlock(&g_panel_mutex);
    return 0;
}

const sd_panel* sd_panel_find(const float* weight, int rows, int in_ch, int kernel, int groups) {
    if (weight == nullptr || !sd_panels_on()) return nullptr;
    const sd_panel* found = nullptr;
    pthread_mutex_lock(&g_panel_mutex);
    for (const sd_panel& e : g_panels) {
        if (e.key == weight) {
            if (e.rows == rows && e.in_ch == in_ch && e.kernel == kernel && e.groups == groups) found = &e;
            break;
        }
    }
    pthread_mutex_unlock(&g_panel_mutex);
    return found;
}

size_t sd_panel_release(const void* owner) {
    size_t bytes = 0;
    pthread_mutex_lock(&g_panel_mutex);
    for (sd_panel& e : g_panels) {
        if (e.key == nullptr || e.owner != owner) continue;
        bytes += e.group_floats * (size_t)e.groups * sizeof(float);
        free(e.panel);
        memset(&e, 0, sizeof(e));
    }
    pthread_mutex_unlock(&g_panel_mutex);
    return bytes;
}

size_t sd_panel_bytes(const void* owner) {
    size_t bytes = 0;
    pthread_mutex_lock(&g_panel_mutex);
    for (const sd_panel& e : g_panels)
        if (e.key != nullptr && e.owner == owner) bytes += e.group_floats * (size_t)e.groups * sizeof(float);
    pthread_mutex_unlock(&g_panel_mutex);
    return bytes;
}

int sd_panel_conv(const sd_panel* p, float* out, size_t ldo, const float* in, size_t ldi, int count,
                  const int64_t* offsets, const int32_t* lengths, const float* const* histories, int dilation,
                  const float* bias) {
    if (p == nullptr || out == nullptr || in == nullptr || count < 1 || offsets == nullptr || lengths == nullptr ||
        dilation < 1)
        return -1;
    const int H = (p->kernel - 1) * dilation;
    const int in_ch = p->in_ch;
    // A kernel of one tap reads the input in place, the streams as one run. Otherwise each stream
    // is two pieces: its first H outputs, which reach back into the history, read a small copy of
    // the history (or zeros) followed by the stream's first columns; every later output reads only
    // the stream's own columns, so it reads the input rows in place.
    // Short streams (the first convolutions at a few frames a call) would fill few lanes of a tile
    // as pieces of their own: they are laid out as one run instead, each stream's history before
    // its columns, and the outputs at the seams, which no stream keeps, are computed and dropped.
    int max_length = 0;
    for (int i = 0; i < count; ++i) max_length = lengths[i] > max_length ? lengths[i] : max_length;
    const bool run = H > 0 && max_length <= kRunLength;
    float* ext = nullptr;
    float* run_out = nullptr;
    size_t run_in = 0, run_width = 0;
    std::vector<Piece> pieces;
    if (run) {
        for (int i = 0; i < count; ++i)
            if (lengths[i] > 0) run_in += (size_t)H + (size_t)lengths[i];
        if (run_in == 0) return 0;
        run_width = run_in - (size_t)H;
        ext = (float*)scratch((size_t)in_ch * run_in * sizeof(float));
        run_out = ext != nullptr ? (float*)scratch((size_t)p->groups * p->rows * run_width * sizeof(float)) : nullptr;
        if (ext == nullptr || run_out == nullptr) {
            unscratch(ext);
            return -1;
        }
        RunJob rj{ext, run_in, in, ldi, offsets, lengths, histories, in_ch, H, nullptr, 0, nullptr, 0, count};
        sd_run_tasks((uint64_t)in_ch, runFillTask, &rj);
        pieces.push_back(Piece{run_out, run_width, ext, run_in, 0, (int)run_width});
    } else if (H == 0) {
        const int64_t first = offsets[0], end = offsets[count - 1] + lengths[count - 1];
        pieces.push_back(Piece{out + first, ldo, in + first, ldi, 0, (int)(end - first)});
    } else {
        size_t floats = 0;
        for (int i = 0; i < count; ++i)
            if (lengths[i] > 0) floats += (size_t)in_ch * (size_t)(H + (lengths[i] < H ? lengths[i] : H));
        ext = (float*)scratch(floats * sizeof(float));
        if (ext == nullptr) return -1;
        HeadJob hj{ext, in, ldi, offsets, lengths, histories, in_ch, H};
        sd_run_tasks((uint64_t)count, headTask, &hj);
        float* e = ext;
        for (int i = 0; i < count; ++i) {
            const int n = lengths[i];
            if (n <= 0) continue;
            const int lead = n < H ? n : H;
            const size_t E = (size_t)H + (size_t)lead;
            pieces.push_back(Piece{out + offsets[i], ldo, e, E, 0, lead});
            if (n > H) pieces.push_back(Piece{out + offsets[i] + H, ldo, in + offsets[i], ldi, 0, n - H});
            e += (size_t)in_ch * E;
        }
    }
    // The work is cut into position pieces x row parts, at least twice the threads, choosing the cut
    // that moves the fewest bytes: each position piece reads the whole panel, each row part the
    // whole input.
    const int threads = qwen_get_threads() > 0 ? qwen_get_threads() : 1;
    const int want = threads > 1 ? 2 * threads : 1;
    const int tiles = (p->rows + kTileRows - 1) / kTileRows;
    const int row_tiles = tiles * p->groups;
    int64_t positions = 0, position_tiles = 0;
    for (const Piece& pc : pieces) {
        positions += pc.p1 - pc.p0;
        position_tiles += (pc.p1 - pc.p0 + kTilePositions - 1) / kTilePositions;
    }
    const double panel_bytes = (double)p->group_floats * p->groups;
    double input_bytes = 0.0;
    for (const Piece& pc : pieces) input_bytes += (double)in_ch * (double)(pc.p1 - pc.p0 + H);
    int best_pieces = 1, best_parts = row_tiles < want ? row_tiles : want;
    double best_cost = -1.0;
    bool best_enough = false;
    for (int64_t np = 1; np <= position_tiles; np *= 2) {
        int64_t parts = (want + np - 1) / np;
        if (parts > row_tiles) parts = row_tiles;
        if (parts < 1) parts = 1;
        const bool enough = np * parts >= want;
        const double cost = panel_bytes * (double)np + input_bytes * (double)parts;
        const bool better = best_cost < 0.0 || (enough && (!best_enough || cost < best_cost)) ||
                            (!enough && !best_enough && np * parts > (int64_t)best_pieces * best_parts);
        if (better) {
            best_cost = cost;
            best_enough = enough;
            best_pieces = (int)np;
            best_parts = (int)parts;
        }
        if (enough && np >= want) break;
    }
    int64_t step = (positions + best_pieces - 1) / best_pieces;
    step = (step + kTilePositions - 1) / kTilePositions * kTilePositions;
    if (step < kTilePositions) step = kTilePositions;
    std::vector<Piece> cut;
    for (const Piece& pc : pieces)
        for (int a = pc.p0; a < pc.p1; a += (int)step)
            cut.push_back(Piece{pc.y, pc.ldy, pc.x, pc.ldx, a, a + (int)step < pc.p1 ? a + (int)step : pc.p1});
    // Short pieces (a stream's first outputs, short streams) join the pieces after them into groups
    // of about one step of positions; a task is a group by a part of the rows.
    std::vector<int> groups;
    int64_t filled = 0;
    for (size_t k = 0; k < cut.size(); ++k) {
        const int64_t len = cut[k].p1 - cut[k].p0;
        if (groups.empty() || filled + len > step) {
            groups.push_back((int)k);
            filled = 0;
        }
        filled += len;
    }
    groups.push_back((int)cut.size());
    const int tile_step = (row_tiles + best_parts - 1) / best_parts;
    const int row_parts = (row_tiles + tile_step - 1) / tile_step;
    ConvJob j{p, &cut, &groups, dilation, bias, tiles, tile_step, row_parts};
    sd_run_tasks((uint64_t)(groups.size() - 1) * (uint64_t)row_parts, convTask, &j);
    if (run) {
        RunJob rj{ext, run_in, in, ldi, offsets, lengths, histories, in_ch, H, out, ldo, run_out, run_width, count};
        sd_run_tasks((uint64_t)p->groups * (uint64_t)p->rows, runCopyTask, &rj);
        unscratch(run_out);
    }
    unscratch(ext);
    return 0;
}

namespace {

struct OverlapJob {
    float* out;
    int64_t out_total;
    const float* P;
    int64_t total;
    int out_ch, kernel, stride, D, count;
    const int64_t* offsets;
    const int32_t* lengths;
    const float* bias;
    float* const* tails;
    float* full;  // out_ch rows of full_total
    int64_t full_total;
};

void overlapTask(uint64_t index, uint64_t, void* arg) {
    const OverlapJob* j = (const OverlapJob*)arg;
    const int o = (int)index;
    float* frow = j->full + (size_t)o * j->full_total;
    memset(frow, 0, (size_t)j->full_total * sizeof(float));
    for (int t = 0; t < j->kernel; ++t) {
        const float* prow = j->P + ((size_t)t * j->out_ch + o) * (size_t)j->total;
        int64_t f0 = 0;
        for (int i = 0; i < j->count; ++i) {
            const int64_t n = j->lengths[i];
            float* fr = frow + f0 + t;
            const float* pr = prow + j->offsets[i];
            for (int64_t m = 0; m < n; ++m) fr[m * j->stride] += pr[m];
            f0 += n * j->stride + j->D;
        }
    }
    int64_t f0 = 0;
    const float bo = j->bias != nullptr ? j->bias[o] : 0.0f;
    for (int i = 0; i < j->count; ++i) {
        const int64_t olen = (int64_t)j->lengths[i] * j->stride;
        float* fr = frow + f0;
        float* tail = j->tails != nullptr && j->D > 0 ? j->tails[i] : nullptr;
        if (tail != nullptr) {
            float* tr = tail + (size_t)o * j->D;
            for (int q = 0; q < j->D; ++q) fr[q] += tr[q];
        }
        float* orow = j->out + (size_t)o * j->out_total + j->offsets[i] * j->stride;
        for (int64_t q = 0; q < olen; ++q) orow[q] = fr[q] + bo;
        if (tail != nullptr) memcpy(tail + (size_t)o * j->D, fr + olen, (size_t)j->D * sizeof(float));
        f0 += olen + j->D;
    }
}

}  // namespace

int sd_convt_overlap(float* out, int64_t out_total, const float* P, int64_t total, int out_ch, int kernel, int stride,
                     int count, const int64_t* offsets, const int32_t* lengths, const float* bias,
                     float* const* tails) {
    if (out == nullptr || P == nullptr || out_ch < 1 || kernel < 1 || stride < 1 || stride > kernel || count < 1)
        return -1;
    const int D = kernel - stride;
    int64_t full_total = 0;
    for (int i = 0; i < count; ++i) full_total += (int64_t)lengths[i] * stride + D;
    float* full = (float*)scratch((size_t)out_ch * (size_t)full_total * sizeof(float));
    if (full == nullptr) return -1;
    OverlapJob j{out, out_total, P, total, out_ch, kernel, stride, D, count, offsets, lengths, bias, tails, full,
                 full_total};
    sd_run_tasks((uint64_t)out_ch, overlapTask, &j);
    unscratch(full);
    return 0;
}

namespace {

// A block of a residual unit keeps its input rows (with the columns before it) and its kernel-7
// result within this many floats (384 KB), so both stay in the second-level cache.
constexpr size_t kUnitFloats = 98304;
constexpr int kUnitMinBlock = 64;  // narrower blocks would read the panels too often per position

struct UnitBlock {
    int stream, q0, q1;
};

// Blocks of at most `width` columns the streams' columns make.
int64_t blockCount(int count, const int32_t* lengths, int width) {
    int64_t blocks = 0;
    for (int i = 0; i < count; ++i)
        if (lengths[i] > 0) blocks += (lengths[i] + width - 1) / width;
    return blocks;
}

// Each stream's columns in blocks of at most `width` (narrowed so that there are at least two
// blocks a thread, and then so that the blocks share out evenly over the threads: the width, in
// steps of half a tile down to half of it, whose rounds of blocks take the fewest columns a
// thread), in order; none when no stream has a column. Every output is computed the same way
// whatever the width.
std::vector<UnitBlock> streamBlocks(int count, const int32_t* lengths, int width) {
    int64_t positions = 0;
    for (int i = 0; i < count; ++i) positions += lengths[i] > 0 ? lengths[i] : 0;
    const int threads = qwen_get_threads() > 0 ? qwen_get_threads() : 1;
    const int64_t spread = (positions + 2 * threads - 1) / (2 * threads);
    const int64_t spread32 = (spread + kTilePositions - 1) / kTilePositions * kTilePositions;
    if (spread32 < width) width = (int)(spread32 > kTilePositions ? spread32 : kTilePositions);
    if (threads > 1 && positions > 0) {
        const int step = kTilePositions / 2;
        int best = width;
        int64_t bestCost = (blockCount(count, lengths, width) + threads - 1) / threads * width;
        for (int w = width - step; w >= width / 2 && w >= step; w -= step) {
            const int64_t cost = (blockCount(count, lengths, w) + threads - 1) / threads * w;
            if (cost < bestCost) best = w, bestCost = cost;
        }
        width = best;
    }
    std::vector<UnitBlock> blocks;
    for (int i = 0; i < count; ++i)
        for (int q = 0; q < lengths[i]; q += width)
            blocks.push_back(UnitBlock{i, q, q + width < lengths[i] ? q + width : lengths[i]});
    return blocks;
}

struct UnitJob {
    float* out;
    const float* y;
    int64_t total;
    int m, H, dilation;
    const int64_t* offsets;
    const int32_t* lengths;
    float* const* histories;
    const sd_panel* p1;
    const float* b1;
    const sd_panel* p2;
    const float* b2;
    const float* a1;
    const float* g1;
    const float* a2;
    const float* g2;
    const std::vector<UnitBlock>* blocks;
    int failed;
};

// A block's temporaries, kept by the thread from call to call.
struct UnitBuffer {
    float* p = nullptr;
    size_t cap = 0;
    ~UnitBuffer() { free(p); }
    float* get(size_t floats) {
        if (floats > cap) {
            free(p);
            cap = 0;
            p = (float*)aligned_alloc(64, (floats * sizeof(float) + 63) & ~(size_t)63);
            if (p == nullptr) return nullptr;
            cap = floats;
        }
        return p;
    }
};
thread_local UnitBuffer t_unit_buffer;

// dst = snake(src) over rows of len samples, or a copy when the unit has no activation there.
void activate(float* dst, size_t ldd, const float* src, size_t lds, int rows, int len, const float* alpha,
              const float* beta) {
    if (len <= 0) return;
    if (alpha != nullptr && beta != nullptr) {
        qwen_snake_rows(dst, ldd, src, lds, rows, len, alpha, beta);
        return;
    }
    if (dst == src && ldd == lds) return;
    for (int r = 0; r < rows; ++r) memmove(dst + (size_t)r * ldd, src + (size_t)r * lds, (size_t)len * sizeof(float));
}

// One block of positions [q0, q1) of one stream through the whole unit.
void unitTask(uint64_t index, uint64_t, void* arg) {
    UnitJob* j = (UnitJob*)arg;
    const UnitBlock& b = (*j->blocks)[(size_t)index];
    const int m = j->m, H = j->H, w = b.q1 - b.q0;
    const size_t E = (size_t)H + (size_t)w;
    float* L = t_unit_buffer.get((size_t)m * (E + (size_t)w));
    if (L == nullptr) {
        __atomic_store_n(&j->failed, 1, __ATOMIC_RELAXED);
        return;
    }
    float* hb = L + (size_t)m * E;
    const int64_t off = j->offsets[b.stream];
    // The conv1 inputs before the block: the stream's own earlier columns, activated again (the
    // activation is per sample, so the bits are those of the whole-array pass), and before the
    // stream's first column its history, or zeros.
    const int from_hist = b.q0 < H ? H - b.q0 : 0;
    if (from_hist > 0) {
        const float* hist = j->histories != nullptr ? j->histories[b.stream] : nullptr;
        for (int c = 0; c < m; ++c) {
            if (hist != nullptr) memcpy(L + (size_t)c * E, hist + (size_t)c * H + b.q0, (size_t)from_hist * sizeof(float));
            else memset(L + (size_t)c * E, 0, (size_t)from_hist * sizeof(float));
        }
    }
    const int64_t first = b.q0 - H + from_hist;
    activate(L + from_hist, E, j->y + off + first, (size_t)j->total, m, (int)(b.q1 - first), j->a1, j->g1);
    const int tiles = (m + kTileRows - 1) / kTileRows;
    qwen_dconv(hb, (size_t)w, L, E, j->p1->panel, m, m, j->p1->kernel, j->dilation, 0, tiles, 0, w, j->b1);
    activate(hb, (size_t)w, hb, (size_t)w, m, w, j->a2, j->g2);
    float* o = j->out + off + b.q0;
    qwen_dconv(o, (size_t)j->total, hb, (size_t)w, j->p2->panel, m, m, 1, 1, 0, tiles, 0, w, j->b2);
    const float* y = j->y + off + b.q0;
    for (int r = 0; r < m; ++r) {
        float* orow = o + (size_t)r * j->total;
        const float* yrow = y + (size_t)r * j->total;
        for (int p = 0; p < w; ++p) orow[p] = yrow[p] + orow[p];
    }
}

// Each stream's history becomes the last H conv1 inputs (or shifts by the n new ones).
void unitHistoryTask(uint64_t i, uint64_t, void* arg) {
    const UnitJob* j = (const UnitJob*)arg;
    float* hist = j->histories[i];
    const int n = j->lengths[i], H = j->H, m = j->m;
    if (hist == nullptr || n < 1) return;
    const float* y = j->y + j->offsets[i];
    if (n >= H) {
        activate(hist, (size_t)H, y + (n - H), (size_t)j->total, m, H, j->a1, j->g1);
        return;
    }
    for (int c = 0; c < m; ++c) memmove(hist + (size_t)c * H, hist + (size_t)c * H + n, (size_t)(H - n) * sizeof(float));
    activate(hist + (H - n), (size_t)H, y, (size_t)j->total, m, n, j->a1, j->g1);
}

}  // namespace

namespace {

// Positions a block of the unit holds, or 0 when the unit is not run block by block.
int unitBlockWidth(int channels, const sd_residual_weights* w, const sd_panel** p1, const sd_panel** p2) {
    if (channels < 1 || w == nullptr || w->dilation < 1 || w->kernel < 2 || sd_int8_on()) return 0;
    *p1 = sd_panel_find(w->conv1_w, channels, channels, w->kernel, 1);
    *p2 = sd_panel_find(w->conv2_w, channels, channels, 1, 1);
    if (*p1 == nullptr || *p2 == nullptr) return 0;
    const int H = (w->kernel - 1) * w->dilation;
    const int width = (int)(((int64_t)(kUnitFloats / (size_t)channels) - H) / 2) / kTilePositions * kTilePositions;
    return width < kUnitMinBlock ? 0 : width;
}

}  // namespace

int sd_residual_unit_blocked(int channels, const sd_residual_weights* w) {
    const sd_panel *p1 = nullptr, *p2 = nullptr;
    return unitBlockWidth(channels, w, &p1, &p2) > 0 ? 1 : 0;
}

int sd_residual_unit(float* out, const float* y, int channels, int64_t total, int count, const int64_t* offsets,
                     const int32_t* lengths, const sd_residual_weights* w, float* const* histories) {
    if (out == nullptr || y == nullptr || w == nullptr || channels < 1 || total < 1 || count < 1 ||
        offsets == nullptr || lengths == nullptr || w->dilation < 1 || out == y)
        return -1;
    const sd_panel *p1 = nullptr, *p2 = nullptr;
    const int width = unitBlockWidth(channels, w, &p1, &p2);
    if (width == 0) return 1;
    const int H = (w->kernel - 1) * w->dilation;
    const std::vector<UnitBlock> blocks = streamBlocks(count, lengths, width);
    if (blocks.empty()) return 0;
    UnitJob j{out, y, total, channels, H, w->dilation, offsets, lengths, histories, p1, w->conv1_b, p2, w->conv2_b,
              w->act1_alpha, w->act1_beta, w->act2_alpha, w->act2_beta, &blocks, 0};
    sd_run_tasks((uint64_t)blocks.size(), unitTask, &j);
    if (__atomic_load_n(&j.failed, __ATOMIC_RELAXED)) return -1;
    if (histories != nullptr) sd_run_tasks((uint64_t)count, unitHistoryTask, &j);
    return 0;
}

namespace {

// A block of a transposed convolution keeps its taps' products within this many floats (512 KB).
constexpr size_t kConvtFloats = 131072;

struct ConvtJob {
    float* out;
    int64_t out_total;
    const float* in;
    int64_t total;
    const sd_panel* p;
    int stride, D;
    const int64_t* offsets;
    const int32_t* lengths;
    const float* bias;
    float* const* tails;
    const std::vector<UnitBlock>* blocks;
    int failed;
};

thread_local UnitBuffer t_convt_buffer;

// Input columns [m0, m1) of one stream: the taps' products of those columns and of the one before
// (whose later taps reach the block's first outputs), then each output as the whole-array
// overlap-add forms it: its taps in order from zero, the carried overlap, the bias.
void convtTask(uint64_t index, uint64_t, void* arg) {
    ConvtJob* j = (ConvtJob*)arg;
    const UnitBlock& b = (*j->blocks)[(size_t)index];
    const sd_panel* p = j->p;
    const int K = p->groups, s = j->stride, rows = p->rows;
    const int a = b.q0 > 0 ? b.q0 - 1 : 0;
    const int wb = b.q1 - a;
    float* P = t_convt_buffer.get((size_t)K * rows * (size_t)wb);
    if (P == nullptr) {
        __atomic_store_n(&j->failed, 1, __ATOMIC_RELAXED);
        return;
    }
    const int64_t off = j->offsets[b.stream];
    const int tiles = (rows + kTileRows - 1) / kTileRows;
    for (int g = 0; g < K; ++g)
        qwen_dconv(P + (size_t)g * rows * wb, (size_t)wb, j->in + off + a, (size_t)j->total,
                   p->panel + (size_t)g * p->group_floats, rows, p->in_ch, 1, 1, 0, tiles, 0, wb, nullptr);
    const float* tail = j->tails != nullptr && j->D > 0 ? j->tails[b.stream] : nullptr;
    for (int o = 0; o < rows; ++o) {
        const float bo = j->bias != nullptr ? j->bias[o] : 0.0f;
        float* orow = j->out + (size_t)o * j->out_total + off * s;
        for (int m = b.q0; m < b.q1; ++m) {
            for (int r = 0; r < s; ++r) {
                float v = 0.0f;
                v += P[((size_t)r * rows + o) * wb + (m - a)];
                if (r + s < K && m > 0) v += P[((size_t)(r + s) * rows + o) * wb + (m - 1 - a)];
                if (m == 0 && tail != nullptr && r < j->D) v += tail[(size_t)o * j->D + r];
                orow[(size_t)m * s + r] = v + bo;
            }
        }
    }
}

// The overlap past a stream's last output (its last column's later taps) becomes its new tail, once
// every block has read the old one.
void convtTailTask(uint64_t i, uint64_t, void* arg) {
    ConvtJob* j = (ConvtJob*)arg;
    const int n = j->lengths[i];
    float* tail = j->tails != nullptr && j->D > 0 ? j->tails[i] : nullptr;
    if (tail == nullptr || n < 1) return;
    const sd_panel* p = j->p;
    const int s = j->stride, rows = p->rows;
    float* P = t_convt_buffer.get((size_t)j->D * rows);
    if (P == nullptr) {
        __atomic_store_n(&j->failed, 1, __ATOMIC_RELAXED);
        return;
    }
    const int tiles = (rows + kTileRows - 1) / kTileRows;
    for (int q = 0; q < j->D; ++q)
        qwen_dconv(P + (size_t)q * rows, 1, j->in + j->offsets[i] + (n - 1), (size_t)j->total,
                   p->panel + (size_t)(s + q) * p->group_floats, rows, p->in_ch, 1, 1, 0, tiles, 0, 1, nullptr);
    for (int o = 0; o < rows; ++o)
        for (int q = 0; q < j->D; ++q) {
            float v = 0.0f;
            v += P[(size_t)q * rows + o];
            tail[(size_t)o * j->D + q] = v;
        }
}

}  // namespace

int sd_panel_convt(const sd_panel* p, float* out, int64_t out_total, const float* in, int64_t total, int count,
                   const int64_t* offsets, const int32_t* lengths, int stride, const float* bias, float* const* tails) {
    if (p == nullptr || out == nullptr || in == nullptr || count < 1 || offsets == nullptr || lengths == nullptr ||
        stride < 1 || p->kernel != 1 || p->groups < stride)
        return -1;
    const int K = p->groups;
    if (K > 2 * stride) return 1;
    int width = (int)(kConvtFloats / ((size_t)K * (size_t)p->rows)) - 1;
    if (width < kUnitMinBlock) return 1;
    const std::vector<UnitBlock> blocks = streamBlocks(count, lengths, width);
    if (blocks.empty()) return 0;
    ConvtJob j{out, out_total, in, total, p, stride, K - stride, offsets, lengths, bias, tails, &blocks, 0};
    sd_run_tasks((uint64_t)blocks.size(), convtTask, &j);
    if (!__atomic_load_n(&j.failed, __ATOMIC_RELAXED) && tails != nullptr && K > stride)
        sd_run_tasks((uint64_t)count, convtTailTask, &j);
    return __atomic_load_n(&j.failed, __ATOMIC_RELAXED) ? -1 : 0;
}

namespace {

constexpr size_t kSpanFloats = 65536;  // floats per task of the whole-array loops

struct SpanJob {
    float* y;
    const float* x;
    size_t n;
    bool add;
};

void spanTask(uint64_t index, uint64_t, void* arg) {
    const SpanJob* j = (const SpanJob*)arg;
    const size_t a = (size_t)index * kSpanFloats;
    const size_t e = a + kSpanFloats < j->n ? a + kSpanFloats : j->n;
    if (!j->add) {
        memcpy(j->y + a, j->x + a, (e - a) * sizeof(float));
        return;
    }
    float* y = j->y;
    const float* x = j->x;
    for (size_t i = a; i < e; ++i) y[i] += x[i];
}

void spans(float* y, const float* x, size_t n, bool add) {
    SpanJob j{y, x, n, add};
    sd_run_tasks((n + kSpanFloats - 1) / kSpanFloats, spanTask, &j);
}

}  // namespace

void sd_copy_floats(float* dst, const float* src, size_t n) { spans(dst, src, n, false); }
void sd_add_floats(float* y, const float* x, size_t n) { spans(y, x, n, true); }
