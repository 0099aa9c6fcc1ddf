// Weight bandwidth of one-token products (n = 1) on the decode shapes of Qwen3-1.7B in MLX 4-bit
// (groups of 64, bfloat16 scales and biases): each shape as 28 distinct matrices, one per layer, run
// one after another the way decode meets them, so every product reads its weights from memory. Both
// integer row products are timed (the input at 8 bits, on two planes and the exact three), on the runtime's
// thread pool split as Linear splits it. Prints one line per shape and kind:
//   <kind> <rows>x<cols> <GB/s of weights> <microseconds per product>
// (medians of the rounds). ggml's kernels on the same shapes: GgmlMatVecBench.cpp.
//   tessaril_runtime_matvec_bench [rounds] [matrices] [tokens]
// A smaller count of matrices (1) keeps them in the caches and times the kernels' own rate. With a
// count of tokens above 1 the products are prefill's instead: a block of tokens times each matrix on
// the float token tile (the tokens packed, the rows dequantised per task) and, where the table has
// them, the 16-bit integer token-block products (the tokens quantised once, the rows unpacked per
// task), in tasks of 48 rows and all the tokens:
//   <kind> <rows>x<cols> n=<tokens> <GFLOPS> <microseconds per product>
#include "runtime/ComputePool.hpp"
#include "runtime/kernels/Kernels.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

using namespace tessaril::runtime;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int groupSize = 64;

uint16_t bf16Of(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return static_cast<uint16_t>(bits >> 16);
}

struct Matrix {
    std::vector<uint32_t> words;
    std::vector<uint16_t> scales, biases;
    kernels::QuantMatrixView view;
};

Matrix randomMatrix(int64_t rows, int64_t cols, std::mt19937& random) {
    Matrix m;
    m.words.resize(static_cast<size_t>(rows * cols / 8));
    for (auto& word : m.words) word = static_cast<uint32_t>(random());
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const size_t groups = static_cast<size_t>(rows * cols / groupSize);
    m.scales.resize(groups);
    m.biases.resize(groups);
    for (size_t g = 0; g < groups; ++g) {
        m.scales[g] = bf16Of(0.01f * (1.0f + 0.1f * normal(random)));
        m.biases[g] = bf16Of(-0.075f + 0.01f * normal(random));
    }
    m.view.words = reinterpret_cast<const std::byte*>(m.words.data());
    m.view.scalesBf16 = reinterpret_cast<const std::byte*>(m.scales.data());
    m.view.biasesBf16 = reinterpret_cast<const std::byte*>(m.biases.data());
    m.view.rows = rows;
    m.view.cols = cols;
    m.view.groupSize = groupSize;
    m.view.bits = 4;
    return m;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace

// Prefill's products of `tokens` tokens on each shape, timed as main's loop times the row products.
void tokenBlocks(int rounds, int layers, int64_t tokens);

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const int layers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 28;
    const int64_t tokens = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    if (tokens > 1) {
        tokenBlocks(rounds, layers, tokens);
        return 0;
    }
    ComputePool& pool = ComputePool::shared();
    const auto& kern = kernels::bestKernels();
    std::printf("threads %d, kernels %s\n", pool.threadCount(), kern.name);
    struct Shape {
        int64_t rows, cols;
    };
    // gate/up, down, q/o, k/v (rows = outputs, cols = inputs).
    const Shape shapes[] = {{6144, 2048}, {2048, 6144}, {2048, 2048}, {1024, 2048}};
    std::mt19937 random(7);
    for (const Shape& shape : shapes) {
        std::vector<Matrix> matrices;
        for (int l = 0; l < layers; ++l) matrices.push_back(randomMatrix(shape.rows, shape.cols, random));
        std::vector<float> x(static_cast<size_t>(shape.cols)), y(static_cast<size_t>(shape.rows));
        std::normal_distribution<float> normal(0.0f, 1.0f);
        for (float& v : x) v = normal(random);
        const int64_t groups = shape.cols / groupSize;
        std::vector<int8_t> storage(static_cast<size_t>(3 * shape.cols + 64));
        int8_t* levels = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64;
        std::vector<float> scales(static_cast<size_t>(groups)), sums(static_cast<size_t>(groups));
        const double bytes = static_cast<double>(shape.rows * shape.cols / 2 + 2 * 2 * shape.rows * groups);
        struct Kind {
            const char* name;
            decltype(kern.quantMatVecInt) product;
        };
        for (const Kind& kind : {Kind{"int8", kern.quantMatVecInt8}, Kind{"int15", kern.quantMatVecInt15}, Kind{"exact", kern.quantMatVecInt}}) {
            if (kind.product == nullptr) continue;
            std::vector<double> times;
            for (int round = 0; round <= rounds; ++round) {
                const auto t0 = Clock::now();
                for (const Matrix& m : matrices) {
                    // As decode does: the input quantised on the calling thread, then the rows split.
                    kern.quantizeInput(x.data(), shape.cols, groupSize, levels, scales.data(), sums.data());
                    const kernels::QuantizedInput input{levels, scales.data(), sums.data(), shape.cols, groupSize};
                    pool.parallelForBalanced(shape.rows, 16, [&](int64_t begin, int64_t end) {
                        kind.product(m.view, input, y.data() + begin, begin, end);
                    });
                }
                // The first round (pages and caches warming) is not counted.
                if (round > 0) times.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / layers);
            }
            const double t = median(times);
            std::printf("%s %lldx%lld %.1f GB/s %.1f us\n", kind.name, static_cast<long long>(shape.rows),
                        static_cast<long long>(shape.cols), bytes / t / 1e9, t * 1e6);
            std::fflush(stdout);
        }
    }
    return 0;
}

void tokenBlocks(int rounds, int layers, int64_t tokens) {
    ComputePool& pool = ComputePool::shared();
    const auto& kern = kernels::bestKernels();
    std::printf("threads %d, kernels %s, %lld tokens\n", pool.threadCount(), kern.name, static_cast<long long>(tokens));
    struct Shape {
        int64_t rows, cols;
    };
    const Shape shapes[] = {{6144, 2048}, {2048, 6144}, {2048, 2048}, {1024, 2048}};
    constexpr int64_t taskRows = 48;
    std::mt19937 random(7);
    for (const Shape& shape : shapes) {
        std::vector<Matrix> matrices;
        for (int l = 0; l < layers; ++l) matrices.push_back(randomMatrix(shape.rows, shape.cols, random));
        std::vector<float> x(static_cast<size_t>(tokens * shape.cols)), y(static_cast<size_t>(tokens * shape.rows));
        std::normal_distribution<float> normal(0.0f, 1.0f);
        for (float& v : x) v = normal(random);
        const int64_t groups = shape.cols / groupSize;
        std::vector<float> packed(static_cast<size_t>(kernels::packedInputFloats(kern, tokens, shape.cols)));
        std::vector<int16_t> levels(x.size());
        std::vector<float> scales(static_cast<size_t>(tokens * groups)), sums(scales.size()), residuals(scales.size());
        const int64_t tasks = (shape.rows + taskRows - 1) / taskRows;
        const double flops = 2.0 * static_cast<double>(shape.rows * shape.cols * tokens);
        for (const bool integer : {false, true}) {
            if (integer && kern.quantMatMulInt == nullptr) continue;
            std::vector<double> times;
            for (int round = 0; round <= rounds; ++round) {
                const auto t0 = Clock::now();
                for (const Matrix& m : matrices) {
                    // The input laid out once for all the tasks, then tasks of rows over all the tokens.
                    if (integer) {
                        pool.parallelFor(tokens, 4, [&](int64_t begin, int64_t end) {
                            for (int64_t t = begin; t < end; ++t)
                                kern.quantizeTokens(x.data() + t * shape.cols, shape.cols, groupSize, levels.data() + t * shape.cols,
                                                    scales.data() + t * groups, sums.data() + t * groups, residuals.data() + t * groups);
                        });
                    } else {
                        pool.parallelFor((tokens + kern.packTokens - 1) / kern.packTokens, 1, [&](int64_t begin, int64_t end) {
                            for (int64_t g = begin; g < end; ++g) {
                                const int64_t first = g * kern.packTokens, count = std::min<int64_t>(tokens - first, kern.packTokens);
                                kern.packInput(x.data() + first * shape.cols, shape.cols, count, shape.cols,
                                               packed.data() + first * shape.cols * kern.packWidth);
                            }
                        });
                    }
                    const kernels::TokenLevels input{levels.data(), scales.data(), sums.data(), residuals.data(), shape.cols, groupSize};
                    pool.parallelFor(tasks, 1, [&](int64_t begin, int64_t end) {
                        thread_local std::vector<int16_t> panels;
                        thread_local std::vector<float> rows;
                        for (int64_t task = begin; task < end; ++task) {
                            const int64_t r0 = task * taskRows, r1 = std::min(shape.rows, r0 + taskRows);
                            if (integer) {
                                panels.resize(static_cast<size_t>(kernels::integerPanelScratch(taskRows, shape.cols, groupSize, tokens) + 32));
                                auto* aligned = reinterpret_cast<int16_t*>((reinterpret_cast<uintptr_t>(panels.data()) + 63) & ~uintptr_t{63});
                                kern.quantMatMulInt(m.view, input, 0, tokens, r0, r1, y.data(), shape.rows, aligned);
                            } else {
                                rows.resize(static_cast<size_t>(taskRows * shape.cols));
                                kern.quantMatMul(m.view, packed.data(), 0, tokens, r0, r1, y.data(), shape.rows, rows.data());
                            }
                        }
                    });
                }
                if (round > 0) times.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / layers);
            }
            const double t = median(times);
            std::printf("%s %lldx%lld n=%lld %.1f GFLOPS %.1f us\n", integer ? "int16" : "float", static_cast<long long>(shape.rows),
                        static_cast<long long>(shape.cols), static_cast<long long>(tokens), flops / t / 1e9, t * 1e6);
            std::fflush(stdout);
        }
    }
}
