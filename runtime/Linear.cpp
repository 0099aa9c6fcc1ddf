#include "runtime/Linear.hpp"

#include "runtime/ComputePool.hpp"
#include "runtime/Ops.hpp"
#include "runtime/PanelMemory.hpp"
#include "runtime/RuntimeError.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tessaril::runtime {

namespace {

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

void expectShape(const TensorView& tensor, const std::vector<int64_t>& shape) {
    if (tensor.shape != shape)
        throw ModelFileError("tensor '" + tensor.name + "' has shape " + shapeText(tensor.shape) + ", expected " + shapeText(shape));
}

void expectFloat(const TensorView& tensor) {
    if (!isFloatingPoint(tensor.dtype)) throw ModelFileError("tensor '" + tensor.name + "' must hold floating-point values");
}

thread_local std::vector<float> dequantScratch;

// A task's scratch of at least `values` values. The vector only grows: resized down and up again
// between layers of other sizes, it would zero what it regains on every task (a search query's
// float tasks spent about a fortieth of their time so), though every task writes what it reads.
template <typename T>
T* scratchOf(std::vector<T>& scratch, int64_t values) {
    if (scratch.size() < static_cast<size_t>(values)) scratch.resize(static_cast<size_t>(values));
    return scratch.data();
}

thread_local std::vector<float> packedInput;
// The token levels of the integer token-block products, and each task's unpacked panels.
thread_local std::vector<int16_t> tokenLevels;
thread_local std::vector<float> tokenScales, tokenSums, tokenResiduals;
thread_local std::vector<int16_t> panelScratch;
// The token levels arranged for a table's tiles (see KernelTable::arrangeTokens).
thread_local std::vector<int16_t> tileTokens;

// Token slices one integer task runs over its unpacked rows. Longer runs unpack each row slice fewer
// times; shorter ones make more tasks, so the threads end together. The loop takes rounds of one
// task per thread and then waits for its last tasks, started late on a thread held up by other
// work (on a shared machine, often), about half a task on average; the run chosen gives the least
// rounds times a task's cost plus that wait, unpacking a row slice costing about a twelfth of its
// products over one token slice (perf on the text model).
int64_t tokenSlicesPerTask(int64_t rowSlices, int64_t tokenSlices, int threads) {
    constexpr double unpackCost = 1.0 / 12.0;
    int64_t best = 1;
    double bestCost = 0.0;
    for (int64_t run = 1; run <= tokenSlices; ++run) {
        const int64_t tasks = rowSlices * ((tokenSlices + run - 1) / run);
        const double taskCost = unpackCost + static_cast<double>(run);
        const double cost = (static_cast<double>((tasks + threads - 1) / threads) + 0.5) * taskCost;
        if (run == 1 || cost < bestCost) {
            best = run;
            bestCost = cost;
        }
    }
    return best;
}

int16_t* alignedPanels(int64_t values) {
    const auto address = reinterpret_cast<uintptr_t>(scratchOf(panelScratch, values + 32));
    return reinterpret_cast<int16_t*>((address + 63) & ~uintptr_t{63});
}

// The few tokens of a matrix-vector product quantised for the integer row kernels, once per call on
// the calling thread, then read by every task of the loop.
struct QuantizedTokens {
    std::vector<int8_t> storage;
    std::vector<float> scales, sums;
    std::vector<kernels::QuantizedInput> inputs;

    void prepare(const kernels::KernelTable& kern, const float* x, int64_t tokens, int64_t cols, int groupSize) {
        constexpr int64_t alignment = 64;  // cols is a multiple of 128, so every plane starts aligned too
        const int64_t groups = cols / groupSize;
        storage.resize(static_cast<size_t>(3 * tokens * cols + alignment));
        scales.resize(static_cast<size_t>(tokens * groups));
        sums.resize(scales.size());
        inputs.resize(static_cast<size_t>(tokens));
        int8_t* base = storage.data();
        base += (alignment - reinterpret_cast<uintptr_t>(base) % alignment) % alignment;
        for (int64_t t = 0; t < tokens; ++t) {
            int8_t* levels = base + 3 * t * cols;
            float* s = scales.data() + t * groups;
            float* sum = sums.data() + t * groups;
            kern.quantizeInput(x + t * cols, cols, groupSize, levels, s, sum);
            inputs[static_cast<size_t>(t)] = {levels, s, sum, cols, groupSize};
        }
    }
};
thread_local QuantizedTokens quantizedTokens;

// Counts the rows finished in each unit of a loop whose chunks need not follow the units: the task
// whose rows complete a unit learns it, and finishes the unit. Counters stay with the calling thread
// from one loop to the next.
class UnitCounts {
public:
    void reset(int64_t units) {
        if (units > capacity_) {
            counts_ = std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(units));
            capacity_ = units;
        }
        for (int64_t u = 0; u < units; ++u) counts_[static_cast<size_t>(u)].store(0, std::memory_order_relaxed);
    }
    // Adds rows [r0, r1) of `rows` to their units of `unitRows` rows (counters from `offset` on; a
    // unit is complete once each of its rows was added `copies` times) and calls done(u) for every
    // unit u they complete. The count publishes this task's outputs to the one that finishes.
    template <typename Done>
    void add(int64_t r0, int64_t r1, int64_t rows, int64_t unitRows, int64_t copies, int64_t offset, Done done) {
        for (int64_t u = r0 / unitRows; u * unitRows < r1; ++u) {
            const int64_t u0 = u * unitRows, u1 = std::min(rows, u0 + unitRows);
            const int64_t covered = std::min(r1, u1) - std::max(r0, u0);
            if (counts_[static_cast<size_t>(offset + u)].fetch_add(covered, std::memory_order_acq_rel) + covered == copies * (u1 - u0)) done(u);
        }
    }

    // Waits until unit u (counter `offset + u`) holds `total` rows, or until `abandoned` is set; true
    // once it holds them. The count publishes the rows' outputs to the caller.
    bool awaitRows(int64_t offset, int64_t u, int64_t total, const std::atomic<bool>& abandoned) const {
        const std::atomic<int64_t>& count = counts_[static_cast<size_t>(offset + u)];
        while (count.load(std::memory_order_acquire) != total) {
            if (abandoned.load(std::memory_order_relaxed)) return false;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        return true;
    }

private:
    std::unique_ptr<std::atomic<int64_t>[]> counts_;
    int64_t capacity_ = 0;
};
// The counters of the finishing steps on units of rows (one loop at a time on a calling thread).
thread_local UnitCounts unitCounts;
// A task's outputs that only its own finishing step reads.
thread_local std::vector<float> taskOutputs;

}  // namespace

// A dense weight split into a table's panels (the 16-bit tiles' or the float tile's), a panel of
// rows at a time as the products first need them: each panel's state goes from 0 (not split) to 1
// (one caller splitting it) to 2 (split, its bytes published by that store).
struct Linear::SplitWeight {
    std::once_flag allocated;
    std::shared_ptr<char> storage;
    char* panels = nullptr;  // 64-byte aligned
    int64_t panelBytes = 0;
    std::unique_ptr<std::atomic<uint8_t>[]> states;
};

const char* Linear::keptPanels(SplitWeight& split, int64_t panelRows, int64_t panelBytes, int64_t r0, int64_t r1,
                               void (*make)(const Linear& layer, int64_t p0, int64_t p1, char* panel)) const {
    const int64_t panelCount = (out_ + panelRows - 1) / panelRows;
    std::call_once(split.allocated, [&] {
        split.panelBytes = panelBytes;
        // Only the panels split are ever touched. (Every product streams them: on 2 MB pages.)
        split.storage = allocatePanelMemory(static_cast<size_t>(panelCount * split.panelBytes));
        split.panels = split.storage.get();
        split.states = std::make_unique<std::atomic<uint8_t>[]>(static_cast<size_t>(panelCount));
    });
    for (int64_t p = r0 / panelRows; p * panelRows < r1; ++p) {
        std::atomic<uint8_t>& state = split.states[static_cast<size_t>(p)];
        uint8_t seen = state.load(std::memory_order_acquire);
        if (seen == 2) continue;
        if (seen != 0 || !state.compare_exchange_strong(seen, 1, std::memory_order_acquire)) return nullptr;
        make(*this, p * panelRows, std::min(out_, p * panelRows + panelRows), split.panels + p * split.panelBytes);
        state.store(2, std::memory_order_release);
    }
    return split.panels + r0 / panelRows * split.panelBytes;
}

const char* Linear::splitRows(int64_t r0, int64_t r1) const {
    const auto& kern = kernels::bestKernels();
    return keptPanels(*split_, 16, kern.bf16PanelBytes(in_), r0, r1, [](const Linear& layer, int64_t p0, int64_t p1, char* panel) {
        kernels::bestKernels().splitBf16Rows(layer.dense_.data(), layer.in_, p0, p1, panel);
    });
}

const float* Linear::floatPanelRows(int64_t r0, int64_t r1) const {
    const auto& kern = kernels::bestKernels();
    const int64_t rows = kern.floatPanelRows;
    const char* panels = keptPanels(*floatSplit_, rows, rows * in_ * static_cast<int64_t>(sizeof(float)), r0, r1,
                                    [](const Linear& layer, int64_t p0, int64_t p1, char* panel) {
                                        kernels::bestKernels().splitFloatRows(layer.dense_.data(), layer.in_, p0, p1, reinterpret_cast<float*>(panel));
                                    });
    return reinterpret_cast<const float*>(panels);
}

std::vector<float> loadVector(const WeightStore& weights, const std::string& name, int64_t size) {
    const TensorView& tensor = weights.require(name);
    expectFloat(tensor);
    expectShape(tensor, {size});
    return tensor.toFloat();
}

Linear Linear::load(const WeightStore& weights, const std::string& prefix, const QuantizationSpec& spec, int64_t outFeatures,
                    int64_t inFeatures, bool withBias) {
    Linear linear;
    linear.out_ = outFeatures;
    linear.in_ = inFeatures;
    const TensorView& weight = weights.require(prefix + ".weight");
    const TensorView* scales = weights.find(prefix + ".scales");
    if (scales != nullptr || weight.dtype == DType::U32) {
        if (!spec.enabled()) throw ModelFileError("tensor '" + weight.name + "' is quantised but config.json has no quantization for it");
        const int bits = spec.bits;
        const int64_t group = spec.groupSize;
        if (inFeatures % group != 0) throw ModelFileError("'" + prefix + "': input size is not a multiple of the group size");
        if (weight.dtype != DType::U32) throw ModelFileError("tensor '" + weight.name + "' must be U32 when quantised");
        expectShape(weight, {outFeatures, inFeatures * bits / 32});
        const TensorView& biases = weights.require(prefix + ".biases");
        if (scales == nullptr) scales = &weights.require(prefix + ".scales");
        expectFloat(*scales);
        expectFloat(biases);
        expectShape(*scales, {outFeatures, inFeatures / group});
        expectShape(biases, {outFeatures, inFeatures / group});
        linear.quant_.words = weight.data;
        if (scales->dtype == DType::BF16 && biases.dtype == DType::BF16) {
            // Read in place: widening a bfloat16 is exact, and the products read half the bytes.
            linear.quant_.scalesBf16 = scales->data;
            linear.quant_.biasesBf16 = biases.data;
        } else {
            linear.scales_ = scales->toFloat();
            linear.biases_ = biases.toFloat();
            linear.quant_.scales = linear.scales_.data();
            linear.quant_.biases = linear.biases_.data();
        }
        linear.quant_.rows = outFeatures;
        linear.quant_.cols = inFeatures;
        linear.quant_.groupSize = static_cast<int>(group);
        linear.quant_.bits = bits;
    } else {
        expectFloat(weight);
        expectShape(weight, {outFeatures, inFeatures});
        linear.dense_ = weight.toFloat();
        linear.split_ = std::make_shared<SplitWeight>();
        linear.floatSplit_ = std::make_shared<SplitWeight>();
    }
    if (withBias) linear.bias_ = loadVector(weights, prefix + ".bias", outFeatures);
    return linear;
}

struct Linear::QuantizedStorage {
    std::vector<uint32_t> words;
    std::vector<float> scales, biases;
};

void Linear::quantize(int bits, int groupSize, ComputePool* pool) {
    if (quantized() || dense_.empty()) throw std::logic_error("only a dense float layer can be quantised");
    if (bits != 4 && bits != 8) throw std::logic_error("weights are quantised to 4 or 8 bits");
    if (groupSize <= 0 || groupSize % 32 != 0 || in_ % groupSize != 0) throw std::logic_error("quantisation groups must divide the rows");
    auto storage = std::make_shared<QuantizedStorage>();
    const int64_t groups = in_ / groupSize;
    const int perWord = 32 / bits;
    const int64_t wordsPerRow = in_ / perWord;
    const uint32_t top = (1u << bits) - 1u;
    storage->words.assign(static_cast<size_t>(out_ * wordsPerRow), 0u);
    storage->scales.resize(static_cast<size_t>(out_ * groups));
    storage->biases.resize(static_cast<size_t>(out_ * groups));
    const auto quantizeRows = [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            uint32_t* words = storage->words.data() + r * wordsPerRow;
            for (int64_t g = 0; g < groups; ++g) {
                const float* w = dense_.data() + r * in_ + g * groupSize;
                const auto [low, high] = std::minmax_element(w, w + groupSize);
                const float bias = *low;
                const float scale = (*high - *low) / static_cast<float>(top);
                storage->scales[static_cast<size_t>(r * groups + g)] = scale;
                storage->biases[static_cast<size_t>(r * groups + g)] = bias;
                for (int i = 0; i < groupSize; ++i) {
                    // A group of one value (scale 0) keeps level 0: b is then every weight exactly.
                    const float level = scale > 0.0f ? std::nearbyint((w[i] - bias) / scale) : 0.0f;
                    const uint32_t q = static_cast<uint32_t>(std::clamp(level, 0.0f, static_cast<float>(top)));
                    const int64_t c = g * groupSize + i;
                    words[c / perWord] |= q << (bits * (c % perWord));
                }
            }
        }
    };
    if (pool != nullptr) pool->parallelFor(out_, 64, quantizeRows);
    else quantizeRows(0, out_);
    quant_ = {};
    quant_.words = reinterpret_cast<const std::byte*>(storage->words.data());
    quant_.scales = storage->scales.data();
    quant_.biases = storage->biases.data();
    quant_.rows = out_;
    quant_.cols = in_;
    quant_.groupSize = groupSize;
    quant_.bits = bits;
    ownedQuant_ = std::move(storage);
    dense_.clear();
    dense_.shrink_to_fit();
    split_.reset();
    floatSplit_.reset();
}

size_t Linear::weightBytes() const {
    if (int8Rows()) return static_cast<size_t>(int8_.rows * int8_.cols) + 2 * static_cast<size_t>(int8_.rows) * sizeof(float);
    if (quantized()) {
        const size_t parameterBytes = quant_.scalesBf16 != nullptr ? 2 : sizeof(float);
        return static_cast<size_t>(out_ * in_ * quant_.bits / 8) + 2 * static_cast<size_t>(quant_.rows * quant_.groupsPerRow()) * parameterBytes;
    }
    return dense_.size() * sizeof(float);
}

void Linear::readRow(int64_t row, float* out) const {
    if (int8Rows()) {
        const int8_t* panel = int8_.panels + row / kernels::int8PanelRows * int8_.panelBytes() + row % kernels::int8PanelRows * 4;
        for (int64_t c = 0; c < in_; ++c) out[c] = int8_.scales[row] * static_cast<float>(panel[c / 4 * 32 + c % 4]);
        return;
    }
    if (quantized()) {
        kernels::bestKernels().dequantizeRows(quant_, row, row + 1, out);
    } else {
        std::memcpy(out, dense_.data() + row * in_, static_cast<size_t>(in_) * sizeof(float));
    }
}

void Linear::forward(const float* x, int64_t tokens, float* y, ComputePool& pool, const Finish& finish) const {
    if (int8Rows()) {
        int8Products(x, tokens, y, pool, &finish, kernels::bestKernels());
        return;
    }
    if (tokens <= rowTokens_) {
        rowLoop(x, tokens, y, pool, &finish);
        return;
    }
    if (usesTokenBlocks({this}, tokens)) {
        tokenBlockProducts({this}, x, tokens, {y}, pool, &finish);
        return;
    }
    forward(x, tokens, y, pool);
    finish(y, out_, 0, tokens, 0, out_);
}

namespace {

Linear::RowActivations activationsFromEnvironment() {
    const char* given = std::getenv("TESSARIL_RUNTIME_ACTIVATIONS");
    if (given != nullptr && std::strcmp(given, "int8") == 0) return Linear::RowActivations::eightBit;
    if (given != nullptr && std::strcmp(given, "exact") == 0) return Linear::RowActivations::exact;
    return Linear::RowActivations::fifteenBit;
}

// The table's row product for a setting (the exact one where the table has no shorter one).
decltype(kernels::KernelTable::quantMatVecInt) integerRowProduct(const kernels::KernelTable& kern, Linear::RowActivations activations) {
    if (activations == Linear::RowActivations::eightBit && kern.quantMatVecInt8 != nullptr) return kern.quantMatVecInt8;
    if (activations == Linear::RowActivations::fifteenBit && kern.quantMatVecInt15 != nullptr) return kern.quantMatVecInt15;
    return kern.quantMatVecInt;
}

std::atomic<Linear::RowActivations>& activationSetting() {
    static std::atomic<Linear::RowActivations> setting{activationsFromEnvironment()};
    return setting;
}

}  // namespace

Linear::RowActivations Linear::rowActivations() { return activationSetting().load(std::memory_order_relaxed); }

void Linear::setRowActivations(RowActivations activations) { activationSetting().store(activations, std::memory_order_relaxed); }

void Linear::rowProducts(const float* x, const kernels::QuantizedInput* inputs, int64_t tokens, float* y, int64_t ldy, int64_t begin,
                         int64_t end) const {
    const auto& kern = kernels::bestKernels();
    const auto integerRows = integerRowProduct(kern, rowActivations());
    for (int64_t t = 0; t < tokens; ++t) {
        float* yt = y + t * ldy;
        if (inputs != nullptr) integerRows(quant_, inputs[t], yt, begin, end);
        else if (quantized()) kern.quantMatVec(quant_, x + t * in_, yt, begin, end);
        else kern.denseMatVec(dense_.data(), in_, x + t * in_, yt, begin, end);
        if (!bias_.empty())
            for (int64_t o = begin; o < end; ++o) yt[o - begin] += bias_[o];
    }
}

void Linear::rowProducts(const float* x, const kernels::QuantizedInput* inputs, int64_t tokens, float* y, int64_t begin, int64_t end,
                         const Finish* finish) const {
    rowProducts(x, inputs, tokens, y + begin, out_, begin, end);
    if (finish != nullptr) (*finish)(y, out_, 0, tokens, begin, end);
}

void Linear::rowLoop(const float* x, int64_t tokens, float* y, ComputePool& pool, const Finish* finish) const {
    // A few tokens: matrix-vector products over one slice of rows at a time, so the slice's weights
    // are read from memory once for all tokens. Slices shrink towards the end of the loop, so the
    // threads finish together.
    const bool integer = takesPreparedInput();
    if (integer) quantizedTokens.prepare(kernels::bestKernels(), x, tokens, in_, quant_.groupSize);
    const kernels::QuantizedInput* inputs = integer ? quantizedTokens.inputs.data() : nullptr;
    pool.parallelForBalanced(out_, 16, [&](int64_t begin, int64_t end) { rowProducts(x, inputs, tokens, y, begin, end, finish); });
}

void Linear::forward(const PreparedInput& input, float* y, ComputePool& pool, const Finish* finish) const {
    if (!takesPreparedInput() || input.input().groupSize != quant_.groupSize || input.input().cols != in_)
        throw std::logic_error("a prepared input needs a 4-bit layer of its own group size and columns");
    pool.parallelForBalanced(out_, 16, [&](int64_t begin, int64_t end) { rowProducts(nullptr, &input.input(), 1, y, begin, end, finish); });
}

void Linear::PreparedInput::allocate(int64_t cols, int groupSize) {
    constexpr int64_t alignment = 64;
    if (cols % 128 != 0 || groupSize <= 0 || cols % groupSize != 0) throw std::logic_error("a prepared input needs whole 128-value blocks and groups");
    storage_.resize(static_cast<size_t>(3 * cols + alignment));
    scales_.resize(static_cast<size_t>(cols / groupSize));
    sums_.resize(scales_.size());
    int8_t* base = storage_.data();
    base += (alignment - reinterpret_cast<uintptr_t>(base) % alignment) % alignment;
    input_ = {base, scales_.data(), sums_.data(), cols, groupSize};
}

void Linear::PreparedInput::fill(const float* x, int64_t c0, int64_t c1) {
    // The kernel lays its planes out one after another for the columns it is given: a block at a time
    // into a small buffer, then each plane to its place in the whole input's planes.
    const auto& kern = kernels::bestKernels();
    const int64_t block = blockColumns();
    if (c0 % block != 0 || c1 % block != 0 || c1 > input_.cols) throw std::logic_error("a prepared input is filled in whole blocks");
    alignas(64) thread_local int8_t levels[3 * 1024];
    thread_local std::vector<int8_t> wide;
    int8_t* buffer = levels;
    if (block > 1024) {
        wide.resize(static_cast<size_t>(3 * block + 64));
        buffer = wide.data() + (64 - reinterpret_cast<uintptr_t>(wide.data()) % 64) % 64;
    }
    int8_t* planes = const_cast<int8_t*>(input_.levels);
    for (int64_t c = c0; c < c1; c += block) {
        const int64_t g = c / input_.groupSize;
        kern.quantizeInput(x + (c - c0), block, input_.groupSize, buffer, scales_.data() + g, sums_.data() + g);
        for (int plane = 0; plane < 3; ++plane)
            std::memcpy(planes + plane * input_.cols + c, buffer + plane * block, static_cast<size_t>(block));
    }
}

void Linear::forward(const float* x, int64_t tokens, float* y, ComputePool& pool) const {
    if (int8Rows()) {
        int8Products(x, tokens, y, pool, nullptr, kernels::bestKernels());
        return;
    }
    const auto& kern = kernels::bestKernels();
    const int threads = pool.threadCount();
    if (tokens <= rowTokens_) {
        rowLoop(x, tokens, y, pool, nullptr);
        return;  // the tasks added the bias
    } else if (usesTokenBlocks({this}, tokens)) {
        tokenBlockProducts({this}, x, tokens, {y}, pool);
        return;  // the tasks added the bias
    } else {
        // Dense weights, or a processor without vector kernels: one slice of output features per task
        // (quantised rows dequantised a block at a time), one BLAS product for every token against it.
        const int64_t grain = std::max<int64_t>(16, ((out_ + threads * 2 - 1) / (threads * 2) + 15) / 16 * 16);
        const int64_t subRows = std::max<int64_t>(16, std::min<int64_t>(grain, (int64_t(1) << 20) / in_));
        pool.parallelFor(out_, grain, [&](int64_t begin, int64_t end) {
            for (int64_t r0 = begin; r0 < end; r0 += subRows) {
                const int64_t r1 = std::min(end, r0 + subRows);
                const float* block;
                if (quantized()) {
                    float* rows = scratchOf(dequantScratch, (r1 - r0) * in_);
                    kern.dequantizeRows(quant_, r0, r1, rows);
                    block = rows;
                } else {
                    block = dense_.data() + r0 * in_;
                }
                ops::gemmTransposedB(tokens, r1 - r0, in_, x, in_, block, in_, y + r0, out_);
            }
        });
    }
    addBias(y, tokens);
}

void Linear::addBias(float* y, int64_t tokens) const {
    if (bias_.empty()) return;
    for (int64_t t = 0; t < tokens; ++t)
        for (int64_t o = 0; o < out_; ++o) y[t * out_ + o] += bias_[o];
}

bool Linear::usesTokenBlocks(const std::vector<const Linear*>& layers, int64_t tokens) {
    if (tokens <= 4 || &kernels::bestKernels() == &kernels::scalarKernels()) return false;
    for (const Linear* layer : layers)
        if (layer->in_ != layers[0]->in_) return false;
    return true;
}

void Linear::tokenBlockProducts(const std::vector<const Linear*>& layers, const float* x, int64_t tokens, const std::vector<float*>& outputs,
                                ComputePool& pool, const Finish* finish) {
    // The tokens are packed once for all the layers, then every task multiplies one slice of one
    // layer's rows (dequantised once, when quantised) with one slice of the tokens and adds its bias;
    // the kernel walks the columns in cache-sized blocks. Tasks run over the rows of all the layers,
    // so no layer waits for the slowest slice of the one before.
    const auto& kern = kernels::bestKernels();
    const int64_t in = layers[0]->in_;
    if (integerTokenBlocks(layers)) {
        // 4-bit weights meet the tokens on 16-bit integers: every token quantised once per group for
        // all the layers (whole tokens a task), the panels unpacked once per task.
        const int groupSize = layers[0]->quant_.groupSize;
        const int64_t groups = in / groupSize;
        tokenLevels.resize(static_cast<size_t>(tokens * in));
        tokenScales.resize(static_cast<size_t>(tokens * groups));
        tokenSums.resize(static_cast<size_t>(tokens * groups));
        tokenResiduals.resize(static_cast<size_t>(tokens * groups));
        int16_t* levels = tokenLevels.data();
        float* scales = tokenScales.data();
        float* sums = tokenSums.data();
        float* residuals = tokenResiduals.data();
        pool.parallelFor(tokens, 4, [&](int64_t begin, int64_t end) {
            for (int64_t t = begin; t < end; ++t) kern.quantizeTokens(x + t * in, in, groupSize, levels + t * in, scales + t * groups, sums + t * groups,
                                                            residuals + t * groups);
        });
        const kernels::TokenLevels quantized{levels, scales, sums, residuals, in, groupSize};
        packedProducts(layers, nullptr, tokens, outputs, pool, finish, &quantized);
        return;
    }
    const int64_t groupTokens = kern.packTokens;
    const int64_t groups = (tokens + groupTokens - 1) / groupTokens;
    packedInput.resize(static_cast<size_t>(kernels::packedInputFloats(kern, tokens, in)));
    float* packed = packedInput.data();
    // Tasks pack one group's tokens over a run of columns (a group's columns lie one after another),
    // so that a block of a few groups is spread over the threads too.
    constexpr int64_t packColumns = 128;
    const int64_t columnRuns = (in + packColumns - 1) / packColumns;
    pool.parallelFor(groups * columnRuns, 1, [&](int64_t begin, int64_t end) {
        for (int64_t task = begin; task < end; ++task) {
            const int64_t g = task / columnRuns, c0 = (task % columnRuns) * packColumns, c1 = std::min(in, c0 + packColumns);
            packTokens(x, in, tokens, g * groupTokens, std::min(tokens, (g + 1) * groupTokens), c0, c1, in, packed);
        }
    });
    packedProducts(layers, packed, tokens, outputs, pool, finish);
}

void Linear::PreparedTokens::allocate(int64_t tokens, int64_t cols, int groupSize) {
    if (tokens <= 0 || groupSize <= 0 || cols % groupSize != 0) throw std::logic_error("prepared tokens need whole groups");
    const int64_t groups = cols / groupSize;
    if (storage_.size() < static_cast<size_t>(tokens * cols)) storage_.resize(static_cast<size_t>(tokens * cols));
    if (scales_.size() < static_cast<size_t>(tokens * groups)) {
        scales_.resize(static_cast<size_t>(tokens * groups));
        sums_.resize(scales_.size());
        residuals_.resize(scales_.size());
    }
    tokens_ = tokens;
    levels_ = {storage_.data(), scales_.data(), sums_.data(), residuals_.data(), cols, groupSize};
    arranged_ = 0;
    arrangedTiles_ = nullptr;
    const auto& kern = kernels::bestKernels();
    if (kern.arrangeTokens != nullptr && cols % kernels::tileTokenColumns == 0) {
        const size_t values = static_cast<size_t>(kernels::tileTokenValues(tokens, cols) + 32);
        if (tiles_.size() < values) tiles_.resize(values);
        arrangedTiles_ = reinterpret_cast<int16_t*>((reinterpret_cast<uintptr_t>(tiles_.data()) + 63) & ~uintptr_t{63});
    }
}

void Linear::PreparedTokens::arrange(int64_t t0, int64_t t1) {
    if (t0 < 0 || t1 > tokens_ || t0 >= t1 || t0 % 16 != 0 || (t1 % 16 != 0 && t1 != tokens_))
        throw std::logic_error("prepared tokens are arranged in whole blocks of 16");
    if (arrangedTiles_ == nullptr) return;
    kernels::bestKernels().arrangeTokens(levels_, t0, t1, arrangedTiles_);
    std::atomic_ref<int64_t>(arranged_).fetch_add(t1 - t0, std::memory_order_relaxed);
}

kernels::TokenLevels Linear::PreparedTokens::levels() const {
    kernels::TokenLevels levels = levels_;
    // The loop that arranged them ended before the products ask.
    if (arrangedTiles_ != nullptr && std::atomic_ref<const int64_t>(arranged_).load(std::memory_order_relaxed) == tokens_) levels.tiles = arrangedTiles_;
    return levels;
}

void Linear::PreparedTokens::fill(int64_t t, const float* x, int64_t c0, int64_t c1) {
    const int groupSize = levels_.groupSize;
    if (t < 0 || t >= tokens_ || c0 % groupSize != 0 || c1 % groupSize != 0 || c0 >= c1 || c1 > levels_.cols)
        throw std::logic_error("prepared tokens are filled in whole groups of a token");
    const int64_t groups = levels_.cols / groupSize, g0 = t * groups + c0 / groupSize;
    // Every table quantises to the same bits; one that runs its token blocks on floats has no entry.
    const auto& kern = kernels::bestKernels();
    const auto quantize = kern.quantizeTokens != nullptr ? kern.quantizeTokens : kernels::scalarKernels().quantizeTokens;
    quantize(x, c1 - c0, groupSize, storage_.data() + t * levels_.cols + c0, scales_.data() + g0, sums_.data() + g0, residuals_.data() + g0);
}

bool Linear::takesPreparedTokens(std::initializer_list<const Linear*> linears, int64_t tokens) {
    const std::vector<const Linear*> layers(linears);
    return usesTokenBlocks(layers, tokens) && integerTokenBlocks(layers);
}

void Linear::forwardTogether(std::initializer_list<const Linear*> linears, const PreparedTokens& tokens, std::initializer_list<float*> outputs,
                             ComputePool& pool, const Finish* finish) {
    const std::vector<const Linear*> layers(linears);
    if (!takesPreparedTokens(linears, tokens.tokens()) || layers.size() != outputs.size() || tokens.levels().cols != layers[0]->in_ ||
        tokens.levels().groupSize != layers[0]->quant_.groupSize)
        throw std::logic_error("prepared tokens need integer token blocks of their own input size and group size");
    for (const float* output : outputs)
        if (output == nullptr && finish == nullptr) throw std::logic_error("outputs only a finishing step sees need one");
    const kernels::TokenLevels levels = tokens.levels();
    packedProducts(layers, nullptr, tokens.tokens(), std::vector<float*>(outputs), pool, finish, &levels);
}

void Linear::forwardTogether(std::initializer_list<const Linear*> linears, const PreparedTokens& tokens, std::initializer_list<float*> outputs,
                             int64_t unitRows, std::initializer_list<const Finish*> finishes, ComputePool& pool) {
    const std::vector<const Linear*> layers(linears);
    bool fits = takesPreparedTokens(linears, tokens.tokens()) && layers.size() == outputs.size() && layers.size() == finishes.size() &&
                unitRows > 0 && tokens.levels().cols == layers[0]->in_ && tokens.levels().groupSize == layers[0]->quant_.groupSize;
    for (const Linear* layer : layers) fits = fits && layer->out_ % unitRows == 0;
    for (const float* output : outputs) fits = fits && output != nullptr;
    if (!fits) throw std::logic_error("prepared tokens finished on units need integer token blocks, their outputs and whole units of rows");
    const UnitFinishes units{unitRows, std::vector<const Finish*>(finishes)};
    const kernels::TokenLevels levels = tokens.levels();
    packedProducts(layers, nullptr, tokens.tokens(), std::vector<float*>(outputs), pool, nullptr, &levels, &units);
}

bool Linear::takesGatedTokens(const Linear& gate, const Linear& up, int nextGroupSize, int64_t tokens) {
    return takesPreparedTokens({&gate, &up}, tokens) && gate.in_ == up.in_ && gate.out_ == up.out_ && !gate.hasBias() && !up.hasBias() &&
           nextGroupSize > 0 && gate.out_ % nextGroupSize == 0;
}

void Linear::forwardGated(const Linear& gate, const Linear& up, const PreparedTokens& tokens, PreparedTokens& next, ComputePool& pool) {
    if (!takesGatedTokens(gate, up, next.levels().groupSize, tokens.tokens()) || tokens.levels().cols != gate.in_ ||
        tokens.levels().groupSize != gate.quant_.groupSize || next.tokens() != tokens.tokens() || next.levels().cols != gate.out_)
        throw std::logic_error("a gated block needs two integer layers of one shape, their tokens and room for the product's");
    const kernels::TokenLevels levels = tokens.levels();
    packedProducts({&gate, &up}, nullptr, tokens.tokens(), {nullptr, nullptr}, pool, nullptr, &levels, nullptr, &next);
}

bool Linear::integerTokenBlocks(const std::vector<const Linear*>& layers) {
    const auto& kern = kernels::bestKernels();
    if (kern.quantMatMulInt == nullptr) return false;
    for (const Linear* layer : layers)
        if (layer->floatTokenBlocks_ || !layer->quantized() || !kernels::integerTokenProducts(layer->quant_) || layer->quant_.groupSize != layers[0]->quant_.groupSize)
            return false;
    return true;
}

bool Linear::packsTokens(int64_t tokens) { return tokens > 4 && &kernels::bestKernels() != &kernels::scalarKernels(); }

int64_t Linear::packedFloats(int64_t tokens, int64_t cols) { return kernels::packedInputFloats(kernels::bestKernels(), tokens, cols); }

int64_t Linear::packGroupTokens() { return kernels::bestKernels().packTokens; }

Linear::Packing Linear::packingFor(std::initializer_list<const Linear*> linears) {
    const auto& kern = kernels::bestKernels();
    if (kern.denseMatMulBf16 == nullptr || kern.packInputColumnsBf16 == nullptr) return Packing::whole;
    for (const Linear* layer : linears)
        if (layer->quantized() || layer->floatTokenBlocks_) return Packing::whole;
    return Packing::sixteenBit;
}

void Linear::packTokens(const float* x, int64_t ldx, int64_t tokens, int64_t t0, int64_t t1, int64_t c0, int64_t c1, int64_t cols,
                        float* packed, Packing packing) {
    const auto& kern = kernels::bestKernels();
    const int64_t groupTokens = kern.packTokens;
    // (packingFor gives sixteenBit only on a table with both entries.)
    const auto columns = packing == Packing::sixteenBit && kern.packInputColumnsBf16 != nullptr ? kern.packInputColumnsBf16 : kern.packInputColumns;
    for (int64_t first = t0; first < t1; first += groupTokens) {
        const int64_t count = std::min(tokens, first + groupTokens) - first;
        float* group = packed + first * cols * kern.packWidth;
        if (columns != nullptr) columns(x + first * ldx + c0, ldx, count, c0, c1, cols, first, tokens, group);
        else kern.packInput(x + first * ldx + c0, ldx, count, c1 - c0, group + c0 * groupTokens * kern.packWidth);
    }
}

void Linear::forwardPacked(std::initializer_list<const Linear*> linears, const float* packed, int64_t tokens,
                           std::initializer_list<float*> outputs, ComputePool& pool, const Finish* finish, Packing packing) {
    std::vector<const Linear*> layers(linears);
    if (!packsTokens(tokens) || !usesTokenBlocks(layers, tokens) || layers.size() != outputs.size())
        throw std::logic_error("packed products need token blocks of layers of one input size");
    // A 16-bit packing leaves out parts that the other products read.
    if (packing == Packing::sixteenBit && packingFor(linears) != Packing::sixteenBit)
        throw std::logic_error("these layers read more than a 16-bit packing holds");
    for (const float* output : outputs)
        if (output == nullptr && finish == nullptr) throw std::logic_error("outputs only a finishing step sees need one");
    packedProducts(layers, packed, tokens, std::vector<float*>(outputs), pool, finish);
}

void Linear::forwardPacked(std::initializer_list<const Linear*> linears, const float* packed, int64_t tokens,
                           std::initializer_list<float*> outputs, int64_t unitRows, const UnitsDone& done, ComputePool& pool, Packing packing) {
    std::vector<const Linear*> layers(linears);
    bool fits = packsTokens(tokens) && usesTokenBlocks(layers, tokens) && layers.size() == outputs.size() && unitRows > 0;
    for (const Linear* layer : layers) fits = fits && layer->out_ == layers[0]->out_ && layer->out_ % unitRows == 0;
    for (const float* output : outputs) fits = fits && output != nullptr;
    if (!fits) throw std::logic_error("products finished on units together need token blocks of layers of one shape, their outputs and whole units");
    if (packing == Packing::sixteenBit && packingFor(linears) != Packing::sixteenBit)
        throw std::logic_error("these layers read more than a 16-bit packing holds");
    const UnitFinishes units{unitRows, {}, &done};
    packedProducts(layers, packed, tokens, std::vector<float*>(outputs), pool, nullptr, nullptr, &units);
}

void Linear::packedProducts(const std::vector<const Linear*>& layers, const float* packed, int64_t tokens, const std::vector<float*>& outputs,
                            ComputePool& pool, const Finish* finish, const kernels::TokenLevels* levels, const UnitFinishes* units,
                            PreparedTokens* gatedNext) {
    for (const Linear* layer : layers)
        if (layer->int8Rows()) throw std::logic_error("a layer on 8-bit integer rows runs its products alone");
    const auto& kern = kernels::bestKernels();
    const int64_t in = layers[0]->in_;
    kernels::TokenLevels arranged;
    if (levels != nullptr && levels->tiles == nullptr && kern.arrangeTokens != nullptr && in % kernels::tileTokenColumns == 0) {
        // The tile table reads the levels in a layout of its own, copied once here for every task.
        tileTokens.resize(static_cast<size_t>(kernels::tileTokenValues(tokens, in) + 32));
        int16_t* tiles = reinterpret_cast<int16_t*>((reinterpret_cast<uintptr_t>(tileTokens.data()) + 63) & ~uintptr_t{63});
        arranged = *levels;
        arranged.tiles = tiles;
        pool.parallelFor((tokens + 15) / 16, 1, [&](int64_t begin, int64_t end) {
            kern.arrangeTokens(*levels, begin * 16, std::min(tokens, end * 16), tiles);
        });
        levels = &arranged;
    }
    // The integer tile table takes its panels two at a time, sharing the tokens' tiles: four a task;
    // float tasks take the rows their table asks for.
    int64_t sliceRows = levels != nullptr && levels->tiles != nullptr ? 64 : levels != nullptr ? 48 : kern.floatTaskRows;
    // Every task reads all of its tokens, packed by other cores: over a few dozen float tokens that
    // costs about as much as the task's weights, but only for a thread's first task (its later ones
    // find the tokens in its own cache). There the tasks are slices of 48 rows (whole panels of 6
    // and of 8 rows) handed out in shrinking chunks of them, so no thread waits long for another
    // (a thread's share of the rows a task, one round, left the others waiting for the slowest).
    const bool shortFloat = levels == nullptr && tokens <= 64;
    if (shortFloat) sliceRows = 48;
    // A gated pair's tasks take the same rows of both layers and quantise whole groups of the
    // product, so a slice holds whole groups of the next layer's input.
    if (gatedNext != nullptr) sliceRows = (sliceRows + gatedNext->levels().groupSize - 1) / gatedNext->levels().groupSize * gatedNext->levels().groupSize;
    const size_t sliced = gatedNext != nullptr ? 1 : layers.size();
    constexpr int64_t sliceTokens = 256;
    std::vector<int64_t> firstSlice{0};
    for (size_t i = 0; i < sliced; ++i) firstSlice.push_back(firstSlice.back() + (layers[i]->out_ + sliceRows - 1) / sliceRows);
    const int64_t rowSlices = firstSlice.back();
    const int64_t tokenSlices = (tokens + sliceTokens - 1) / sliceTokens;
    // The integer tile unpacks a task's rows once for all its tokens, so its tasks may take several
    // token slices; the float tile's take one.
    const int64_t slicesPerTask = levels != nullptr ? tokenSlicesPerTask(rowSlices, tokenSlices, pool.threadCount()) : 1;
    const int64_t taskTokens = slicesPerTask * sliceTokens;
    const int64_t tokenRuns = (tokenSlices + slicesPerTask - 1) / slicesPerTask;
    // Finishing steps on units of rows: a counter per unit and run of tokens; or, for a step on every
    // layer's unit together, a counter per unit, done once each layer's rows of every run are in.
    const bool together = units != nullptr && units->together != nullptr;
    std::vector<int64_t> firstUnit{0};
    if (units != nullptr && !together)
        for (const Linear* layer : layers) firstUnit.push_back(firstUnit.back() + layer->out_ / units->rows);
    UnitCounts& counts = unitCounts;
    if (together) counts.reset(layers[0]->out_ / units->rows);
    else if (units != nullptr) counts.reset(firstUnit.back() * tokenRuns);
    bool local = gatedNext != nullptr;
    for (float* output : outputs) local = local || output == nullptr;
    // Only quantised rows are dequantised into a task's scratch.
    bool dequantises = false;
    for (const Linear* layer : layers) dequantises = dequantises || layer->quantized();
    // A step on every layer's unit together runs as a task of its own, after all the products' tasks
    // in the loop's order: it waits for its unit's rows (taken earlier, so running on other threads),
    // and the units done last are shared by the threads instead of falling to the one that completes
    // them. A product task that fails abandons the waits.
    const int64_t productTasks = rowSlices * tokenRuns;
    const int64_t unitTasks = together ? layers[0]->out_ / units->rows : 0;
    const int64_t unitTotal = static_cast<int64_t>(layers.size()) * tokenRuns * (together ? units->rows : 0);
    std::atomic<bool> abandoned{false};
    const auto body = [&](int64_t begin, int64_t end) {
        int16_t* panels = levels != nullptr ? alignedPanels(kernels::integerPanelScratch(sliceRows, in, levels->groupSize, taskTokens)) : nullptr;
        if (levels == nullptr && dequantises) scratchOf(dequantScratch, sliceRows * in);
        if (local) scratchOf(taskOutputs, 2 * sliceRows * taskTokens);
        for (int64_t task = begin; task < end; ++task) {
            if (task >= productTasks) {
                const int64_t u = task - productTasks;
                if (counts.awaitRows(0, u, unitTotal, abandoned)) (*units->together)(u * units->rows, (u + 1) * units->rows);
                continue;
            }
            const int64_t slice = task % rowSlices, run = task / rowSlices;
            // Layers finished together take their slices in turn: slice s of every layer, then s + 1.
            const size_t i = together ? static_cast<size_t>(slice % static_cast<int64_t>(layers.size()))
                                      : static_cast<size_t>(std::upper_bound(firstSlice.begin(), firstSlice.end(), slice) - firstSlice.begin() - 1);
            const int64_t r0 = (together ? slice / static_cast<int64_t>(layers.size()) : slice - firstSlice[i]) * sliceRows;
            const int64_t t0 = run * taskTokens;
            const int64_t t1 = std::min(tokens, t0 + taskTokens), r1 = std::min(layers[i]->out_, r0 + sliceRows);
            // Outputs that only this task's finishing step reads stay in a buffer of the task's rows
            // and tokens, in the core's cache: token t's rows at y + t * ldy as the kernels index them.
            auto product = [&](const Linear& layer, float* target, float* buffer) -> std::pair<float*, int64_t> {
                float* y = target;
                int64_t ldy = layer.out_;
                if (y == nullptr) {
                    ldy = r1 - r0;
                    y = reinterpret_cast<float*>(reinterpret_cast<uintptr_t>(buffer) - static_cast<uintptr_t>(t0 * ldy + r0) * sizeof(float));
                }
                if (levels != nullptr) kern.quantMatMulInt(layer.quant_, *levels, t0, t1, r0, r1, y, ldy, panels);
                else if (layer.quantized()) kern.quantMatMul(layer.quant_, packed, t0, t1, r0, r1, y, ldy, dequantScratch.data());
                else {
                    // A layer that keeps float token blocks keeps them at a float's precision too.
                    const bool sixteen = kern.denseMatMulBf16 != nullptr && !layer.floatTokenBlocks_;
                    const float* bias = layer.bias_.empty() ? nullptr : layer.bias_.data();
                    // Over the layer's kept split where its panels are read.
                    const char* split = sixteen && kern.denseMatMulBf16Split != nullptr && layer.split_ != nullptr && r0 % 16 == 0 &&
                                                t1 >= kern.bf16PanelsFromTokens
                                            ? layer.splitRows(r0, r1)
                                            : nullptr;
                    // Over the float tile's kept panels where the layer keeps them: rows laid out once
                    // for every later product.
                    const int64_t floatRows = kern.floatPanelRows;
                    const float* floatPanels = !sixteen && layer.keepFloatPanels_ && kern.denseMatMulFloatSplit != nullptr && layer.floatSplit_ != nullptr && floatRows > 0 &&
                                                       r0 % floatRows == 0 && (r1 % floatRows == 0 || r1 == layer.out_)
                                                   ? layer.floatPanelRows(r0, r1)
                                                   : nullptr;
                    if (split != nullptr) kern.denseMatMulBf16Split(layer.dense_.data(), split, in, packed, t0, t1, r0, r1, y, ldy, bias);
                    else if (floatPanels != nullptr) kern.denseMatMulFloatSplit(floatPanels, in, packed, t0, t1, r0, r1, y, ldy, bias);
                    else (sixteen ? kern.denseMatMulBf16 : kern.denseMatMul)(layer.dense_.data(), in, packed, t0, t1, r0, r1, y, ldy, bias);
                }
                if (!layer.bias_.empty() && (levels != nullptr || layer.quantized())) {
                    // y + 1 * bias in one rounding is y + bias: the vector kernel adds it exactly.
                    for (int64_t t = t0; t < t1; ++t) kern.axpy(1.0f, layer.bias_.data() + r0, y + t * ldy + r0, r1 - r0);
                }
                return {y, ldy};
            };
            if (gatedNext != nullptr) {
                // silu(gate) * up of the task's rows, quantised for the next layer token by token.
                const auto [gated, ldg] = product(*layers[0], nullptr, taskOutputs.data());
                const auto [upped, ldu] = product(*layers[1], nullptr, taskOutputs.data() + sliceRows * taskTokens);
                for (int64_t t = t0; t < t1; ++t) {
                    float* row = gated + t * ldg + r0;
                    kern.swiGlu(row, upped + t * ldu + r0, row, r1 - r0);
                    gatedNext->fill(t, row, r0, r1);
                }
                continue;
            }
            const Linear& layer = *layers[i];
            const auto [y, ldy] = product(layer, outputs[i], taskOutputs.data());
            if (finish != nullptr) (*finish)(y, ldy, t0, t1, r0, r1);
            if (together) counts.add(r0, r1, layer.out_, units->rows, static_cast<int64_t>(layers.size()) * tokenRuns, 0, [](int64_t) {});
            else if (units != nullptr)
                if (const Finish* unitFinish = units->finishes[i])
                    counts.add(r0, r1, layer.out_, units->rows, 1, run * firstUnit.back() + firstUnit[i],
                               [&](int64_t u) { (*unitFinish)(y, ldy, t0, t1, u * units->rows, (u + 1) * units->rows); });
        }
    };
    const auto guarded = [&](int64_t begin, int64_t end) {
        try {
            body(begin, end);
        } catch (...) {
            abandoned.store(true, std::memory_order_relaxed);
            throw;
        }
    };
    if (shortFloat) pool.parallelForBalanced(productTasks + unitTasks, 1, guarded);
    else pool.parallelFor(productTasks + unitTasks, 1, guarded);
}

void Linear::forwardTogether(std::initializer_list<const Linear*> linears, const float* x, int64_t tokens,
                             std::initializer_list<float*> outputs, ComputePool& pool) {
    std::vector<const Linear*> layers(linears);
    std::vector<float*> targets(outputs);
    const bool integerRows = std::any_of(layers.begin(), layers.end(), [](const Linear* layer) { return layer->int8Rows(); });
    if (integerRows && layers.size() == targets.size() &&
        std::all_of(layers.begin(), layers.end(), [&](const Linear* layer) { return layer->int8Rows() && layer->in_ == layers[0]->in_; })) {
        int8ProductsTogether(layers, x, tokens, targets, pool, nullptr, kernels::bestKernels());
        return;
    }
    if (!integerRows && layers.size() == targets.size() && usesTokenBlocks(layers, tokens)) {
        tokenBlockProducts(layers, x, tokens, targets, pool);
        return;
    }
    bool plain = tokens == 1 && layers.size() == targets.size() && !integerRows;
    for (const Linear* layer : layers) plain = plain && layer->bias_.empty() && layer->in_ == layers[0]->in_;
    if (!plain) {
        for (size_t i = 0; i < layers.size(); ++i) layers[i]->forward(x, tokens, targets[i], pool);
        return;
    }
    rowsTogether(layers, x, targets, 1, std::vector<const Finish*>(layers.size(), nullptr), pool);
}

void Linear::forwardTogether(std::initializer_list<const Linear*> linears, const float* x, std::initializer_list<float*> outputs,
                             int64_t unitRows, std::initializer_list<const Finish*> finishes, ComputePool& pool) {
    std::vector<const Linear*> layers(linears);
    bool fits = layers.size() == outputs.size() && layers.size() == finishes.size() && unitRows > 0;
    for (const Linear* layer : layers) fits = fits && !layer->hasBias() && layer->in_ == layers[0]->in_ && layer->out_ % unitRows == 0;
    if (!fits) throw std::logic_error("layers run together need one input size, no bias and whole units of rows");
    rowsTogether(layers, x, std::vector<float*>(outputs), unitRows, std::vector<const Finish*>(finishes), pool);
}

namespace {

thread_local std::vector<float> gatedUp;

}  // namespace

void Linear::rowsTogether(const std::vector<const Linear*>& layers, const float* x, const std::vector<float*>& targets, int64_t unitRows,
                          const std::vector<const Finish*>& finishes, ComputePool& pool) {
    for (const Linear* layer : layers)
        if (layer->int8Rows()) throw std::logic_error("a layer on 8-bit integer rows runs its products alone");
    std::vector<int64_t> starts{0}, firstUnit{0};
    for (const Linear* layer : layers) {
        starts.push_back(starts.back() + layer->out_);
        firstUnit.push_back(firstUnit.back() + layer->out_ / unitRows);
    }
    const int64_t total = starts.back();
    // The input is quantised once for every layer that takes the integer row products (one group size).
    int integerGroup = 0;
    for (const Linear* layer : layers)
        if (layer->takesPreparedInput() && integerGroup == 0) integerGroup = layer->quant_.groupSize;
    if (integerGroup != 0) quantizedTokens.prepare(kernels::bestKernels(), x, 1, layers[0]->in_, integerGroup);
    const kernels::QuantizedInput* input = integerGroup != 0 ? quantizedTokens.inputs.data() : nullptr;
    bool finishing = false;
    for (const Finish* finish : finishes) finishing = finishing || finish != nullptr;
    UnitCounts& counts = unitCounts;
    if (finishing) counts.reset(firstUnit.back());
    // Chunks of rows of any size (so the threads end together); a finishing step runs on whole units,
    // in the task that completes one.
    pool.parallelForBalanced(total, 16, [&](int64_t begin, int64_t end) {
        for (size_t i = 0; i < layers.size() && begin < end; ++i) {
            if (begin >= starts[i + 1]) continue;
            const int64_t stop = std::min(end, starts[i + 1]);
            const Linear& layer = *layers[i];
            const bool integer = layer.takesPreparedInput() && layer.quant_.groupSize == integerGroup;
            const int64_t r0 = begin - starts[i], r1 = stop - starts[i];
            layer.rowProducts(x, integer ? input : nullptr, 1, targets[i] + r0, layer.out_, r0, r1);
            if (const Finish* finish = finishes[i])
                counts.add(r0, r1, layer.out_, unitRows, 1, firstUnit[i],
                           [&](int64_t u) { (*finish)(targets[i], layer.out_, 0, 1, u * unitRows, (u + 1) * unitRows); });
            begin = stop;
        }
    });
}

void Linear::forwardGated(const Linear& gate, const Linear& up, const float* x, float* out, ComputePool& pool, PreparedInput* next) {
    if (gate.in_ != up.in_ || gate.out_ != up.out_ || gate.hasBias() || up.hasBias() || gate.int8Rows() || up.int8Rows())
        throw std::logic_error("a gated product needs two layers of one shape and no bias");
    const int64_t rows = gate.out_;
    const int64_t block = next != nullptr ? next->blockColumns() : 128;
    if (next != nullptr && (next->input().cols != rows || rows % block != 0)) throw std::logic_error("the gated product's next input does not fit it");
    int integerGroup = 0;
    for (const Linear* layer : {&gate, &up})
        if (layer->takesPreparedInput() && integerGroup == 0) integerGroup = layer->quant_.groupSize;
    if (integerGroup != 0) quantizedTokens.prepare(kernels::bestKernels(), x, 1, gate.in_, integerGroup);
    const kernels::QuantizedInput* input = integerGroup != 0 ? quantizedTokens.inputs.data() : nullptr;
    const auto& kern = kernels::bestKernels();
    gatedUp.resize(static_cast<size_t>(rows));
    float* upOut = gatedUp.data();
    const int64_t blocks = (rows + block - 1) / block;
    UnitCounts& counts = unitCounts;
    counts.reset(blocks);
    // One loop over the gate's rows, then the up rows, in chunks of any size; the task that completes
    // a block of both applies the activation to it and (for the next layer) quantises it, while the
    // values are in cache.
    pool.parallelForBalanced(2 * rows, 16, [&](int64_t begin, int64_t end) {
        for (int half = 0; half < 2 && begin < end; ++half) {
            if (begin >= (half + 1) * rows) continue;
            const int64_t stop = std::min(end, (half + 1) * rows);
            const Linear& layer = half == 0 ? gate : up;
            float* y = half == 0 ? out : upOut;
            const int64_t r0 = begin - half * rows, r1 = stop - half * rows;
            const bool integer = layer.takesPreparedInput() && layer.quant_.groupSize == integerGroup;
            layer.rowProducts(x, integer ? input : nullptr, 1, y + r0, rows, r0, r1);
            counts.add(r0, r1, rows, block, 2, 0, [&](int64_t b) {
                const int64_t b0 = b * block, b1 = std::min(rows, b0 + block);
                kern.swiGlu(out + b0, upOut + b0, out + b0, b1 - b0);
                if (next != nullptr) next->fill(out + b0, b0, b1);
            });
            begin = stop;
        }
    });
}

void Linear::forwardReference(const float* x, int64_t tokens, float* y) const {
    const auto& kern = kernels::scalarKernels();
    if (int8Rows()) {
        ComputePool serial(1);
        int8Products(x, tokens, y, serial, nullptr, kern);
        return;
    }
    for (int64_t t = 0; t < tokens; ++t) {
        if (quantized()) kern.quantMatVec(quant_, x + t * in_, y + t * out_, 0, out_);
        else kern.denseMatVec(dense_.data(), in_, x + t * in_, y + t * out_, 0, out_);
        if (!bias_.empty())
            for (int64_t o = 0; o < out_; ++o) y[t * out_ + o] += bias_[o];
    }
}

Embedding Embedding::load(const WeightStore& weights, const std::string& prefix, const QuantizationSpec& spec, int64_t rows,
                          int64_t cols) {
    Embedding embedding;
    embedding.rows_ = rows;
    embedding.cols_ = cols;
    const TensorView& weight = weights.require(prefix + ".weight");
    if (weight.dtype == DType::U32 || weights.contains(prefix + ".scales")) {
        embedding.linear_ = Linear::load(weights, prefix, spec, rows, cols, false);
    } else {
        expectFloat(weight);
        expectShape(weight, {rows, cols});
        embedding.dense_ = &weight;
    }
    return embedding;
}

void Embedding::readRow(int64_t row, float* out) const {
    if (row < 0 || row >= rows_) throw ModelInputError("token id " + std::to_string(row) + " is outside the vocabulary");
    if (dense_ != nullptr) dense_->readFloats(row * cols_, cols_, out);
    else linear_.readRow(row, out);
}

}  // namespace tessaril::runtime
