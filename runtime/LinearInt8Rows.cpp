// A linear layer's products on 8-bit integers: the weight's rows quantised once, the tokens on the fly.
#include "runtime/ComputePool.hpp"
#include "runtime/Linear.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace tessaril::runtime {

namespace {

// The kernels read the panels with aligned loads.
constexpr size_t int8PanelAlignment = 64;

// Tasks of the integer products: rows by tokens, small enough that a core's rows and tokens stay in
// its caches while the tile goes over them, and many enough to spread over the threads.
constexpr int64_t int8TaskRows = 64;
constexpr int64_t int8TaskTokens = 96;

// Memory from aligned_alloc goes back through free; a unique_ptr to an array would call delete[]
// by default.
struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};

template <typename T>
std::unique_ptr<T[], AlignedFree> alignedArray(size_t count) {
    // The size is a whole multiple of the alignment: 100 bytes become 128. A count of 0 gives 0
    // here, which the max below raises to 64.
    const size_t bytes = (count * sizeof(T) + int8PanelAlignment - 1) / int8PanelAlignment * int8PanelAlignment;
    void* p = std::aligned_alloc(int8PanelAlignment, std::max(bytes, int8PanelAlignment));
    if (p == nullptr) throw std::bad_alloc();
    return std::unique_ptr<T[], AlignedFree>(static_cast<T*>(p));
}

}  // namespace

// Owns the memory that the int8_ view reaches through raw pointers. The vectors must not be
// resized once the view is filled, or its pointers dangle.
struct Linear::Int8Storage {
    std::unique_ptr<int8_t[], AlignedFree> panels;
    std::vector<float> scales, offsets;
};

void Linear::quantizeToInt8Rows(ComputePool* pool) {
    if (quantized() || int8Rows() || dense_.empty()) throw std::logic_error("only a dense float layer can be quantised");
    auto storage = std::make_shared<Int8Storage>();
    // Rows round up to whole panels and columns to a multiple of 4, so 10 inputs take 12 columns.
    // The view keeps the real row count but the padded column count.
    const int64_t paddedRows = (out_ + kernels::int8PanelRows - 1) / kernels::int8PanelRows * kernels::int8PanelRows;
    const int64_t paddedCols = (in_ + 3) / 4 * 4;
    storage->panels = alignedArray<int8_t>(static_cast<size_t>(paddedRows * paddedCols));
    storage->scales.assign(static_cast<size_t>(paddedRows), 0.0f);
    storage->offsets.assign(static_cast<size_t>(paddedRows), 0.0f);
    kernels::Int8RowsView view;
    view.panels = storage->panels.get();
    view.scales = storage->scales.data();
    view.offsets = storage->offsets.data();
    view.rows = out_;
    view.cols = paddedCols;
    const int64_t panels = paddedRows / kernels::int8PanelRows;
    const auto quantizePanels = [&](int64_t begin, int64_t end) {
        kernels::quantizeInt8Rows(dense_.data(), in_, begin * kernels::int8PanelRows, std::min(out_, end * kernels::int8PanelRows), view);
    };
    if (pool != nullptr) pool->parallelFor(panels, 8, quantizePanels);
    else quantizePanels(0, panels);
    int8_ = view;
    // Moving the shared pointer leaves the storage object in place, so the addresses in int8_ stay
    // valid. The float weight is dropped only now, after the panels were made from it; a second
    // call throws.
    ownedInt8_ = std::move(storage);
    dense_.clear();
    dense_.shrink_to_fit();
    split_.reset();
    floatSplit_.reset();
}

void Linear::int8Products(const float* x, int64_t tokens, float* y, ComputePool& pool, const Finish* finish,
                          const kernels::KernelTable& table) const {
    int8ProductsTogether({this}, x, tokens, {y}, pool, finish, table);
}

// outputs[l] receives the products of layers[l]. With tokens to process, the list needs at least
// one layer, as its first entry is read before the checks.
void Linear::int8ProductsTogether(const std::vector<const Linear*>& layers, const float* x, int64_t tokens, const std::vector<float*>& outputs,
                                  ComputePool& pool, const Finish* finish, const kernels::KernelTable& table) {
    if (tokens <= 0) return;
    const Linear& first = *layers[0];
    for (const Linear* layer : layers)
        if (!layer->int8Rows() || layer->in_ != first.in_) throw std::logic_error("layers on 8-bit rows run together over one input size");
    const auto product = table.int8RowsMatMul != nullptr ? table.int8RowsMatMul : kernels::scalarKernels().int8RowsMatMul;
    const auto quantize = table.quantizeU8Token != nullptr ? table.quantizeU8Token : kernels::scalarKernels().quantizeU8Token;
    // The tokens are quantised once for all the layers.
    const int64_t in = first.in_, cols = first.int8_.cols;
    const auto levels = alignedArray<uint8_t>(static_cast<size_t>(tokens * cols));
    std::vector<float> scales(static_cast<size_t>(tokens)), offsets(static_cast<size_t>(tokens));
    pool.parallelFor(tokens, 32, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t)
            quantize(x + t * in, in, cols, levels.get() + t * cols, &scales[static_cast<size_t>(t)], &offsets[static_cast<size_t>(t)]);
    });
    const kernels::U8TokenRows input{levels.get(), scales.data(), offsets.data(), cols};
    const int64_t tokenBlocks = (tokens + int8TaskTokens - 1) / int8TaskTokens;
    std::vector<int64_t> firstTask{0};
    // Running totals of tasks: 200 tokens make 3 token blocks, so layers of 128 and 100 rows have
    // 2 row blocks and 6 tasks each, and firstTask is {0, 6, 12}.
    for (const Linear* layer : layers) firstTask.push_back(firstTask.back() + (layer->out_ + int8TaskRows - 1) / int8TaskRows * tokenBlocks);
    // One loop over every layer's tasks; consecutive tasks share their rows, so a core that takes
    // several reads the rows once.
    pool.parallelFor(firstTask.back(), 1, [&](int64_t begin, int64_t end) {
        for (int64_t task = begin; task < end; ++task) {
            // The last start not above the task gives its layer: with {0, 6, 12}, task 10 is layer
            // 1, local 4, which covers rows 64 to 100 and tokens 96 to 192.
            const size_t l = static_cast<size_t>(std::upper_bound(firstTask.begin(), firstTask.end(), task) - firstTask.begin() - 1);
            const Linear& layer = *layers[l];
            const int64_t local = task - firstTask[l];
            const int64_t r0 = local / tokenBlocks * int8TaskRows, r1 = std::min(layer.out_, r0 + int8TaskRows);
            const int64_t t0 = local % tokenBlocks * int8TaskTokens, t1 = std::min(tokens, t0 + int8TaskTokens);
            product(layer.int8_, input, t0, t1, r0, r1, outputs[l], layer.out_, layer.bias_.empty() ? nullptr : layer.bias_.data());
            // finish gets just the rectangle this task has written, while other tasks may still be
            // running, so it must not rely on the rest of the output.
            if (finish != nullptr) (*finish)(outputs[l], layer.out_, t0, t1, r0, r1);
        }
    });
}

}  // namespace tessaril::runtime
