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

struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};

template <typename T>
std::unique_ptr<T[], AlignedFree> alignedArray(size_t count) {
    const size_t bytes = (count * sizeof(T) + int8PanelAlignment - 1) / int8PanelAlignment * int8PanelAlignment;
    void* p = std::aligned_alloc(int8PanelAlignment, std::max(bytes, int8PanelAlignment));
    if (p == nullptr) throw std::bad_alloc();
    return std::unique_ptr<T[], AlignedFree>(static_cast<T*>(p));
}

}  // namespace

struct Linear::Int8Storage {
    std::unique_ptr<int8_t[], AlignedFree> panels;
    std::vector<float> scales, offsets;
};

void Linear::quantizeToInt8Rows(ComputePool* pool) {
    if (quantized() || int8Rows() || dense_.empty()) throw std::logic_error("only a dense float layer can be quantised");
    auto storage = std::make_shared<Int8Storage>();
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
    ownedInt8_ = std::move(storage);
    dense_.clear();
    dense_.shrink_to_fit();
    split_.reset();
    floatSplit_.reset();
}

void Linear::int8Products(const float* x, int64_t tokens, float* y, ComputePool& pool, const Finish* finish,
                          const kernels::KernelTable& table) const {
    if (tokens <= 0) return;
    const auto product = table.int8RowsMatMul != nullptr ? table.int8RowsMatMul : kernels::scalarKernels().int8RowsMatMul;
    const auto quantize = table.quantizeU8Token != nullptr ? table.quantizeU8Token : kernels::scalarKernels().quantizeU8Token;
    const int64_t cols = int8_.cols;
    const auto levels = alignedArray<uint8_t>(static_cast<size_t>(tokens * cols));
    std::vector<float> scales(static_cast<size_t>(tokens)), offsets(static_cast<size_t>(tokens));
    pool.parallelFor(tokens, 32, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t)
            quantize(x + t * in_, in_, cols, levels.get() + t * cols, &scales[static_cast<size_t>(t)],
                                     &offsets[static_cast<size_t>(t)]);
    });
    const kernels::U8TokenRows input{levels.get(), scales.data(), offsets.data(), cols};
    const float* bias = bias_.empty() ? nullptr : bias_.data();
    const int64_t rowBlocks = (out_ + int8TaskRows - 1) / int8TaskRows;
    const int64_t tokenBlocks = (tokens + int8TaskTokens - 1) / int8TaskTokens;
    // Consecutive tasks share their rows: a core that takes several reads the rows once.
    pool.parallelFor(rowBlocks * tokenBlocks, 1, [&](int64_t begin, int64_t end) {
        for (int64_t task = begin; task < end; ++task) {
            const int64_t r0 = task / tokenBlocks * int8TaskRows, r1 = std::min(out_, r0 + int8TaskRows);
            const int64_t t0 = task % tokenBlocks * int8TaskTokens, t1 = std::min(tokens, t0 + int8TaskTokens);
            product(int8_, input, t0, t1, r0, r1, y, out_, bias);
            if (finish != nullptr) (*finish)(y, out_, t0, t1, r0, r1);
        }
    });
}

}  // namespace tessaril::runtime
