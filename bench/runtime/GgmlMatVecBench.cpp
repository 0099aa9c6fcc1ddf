// ggml's one-token products on the shapes of MatVecBench.cpp, for the comparison: each shape as 28
// distinct weight matrices (one per layer) in q4_0, q4_K and q8_0, multiplied by one float vector
// (ggml quantises it to 8 bits itself), as one graph of 28 products run on the CPU backend with the
// given threads. "repacked" puts the weights in the CPU backend's extra buffer type, which lays out
// q4_0 and q4_K for its interleaved AVX2 kernels, as llama.cpp loads them.
// Prints lines in MatVecBench's form:
//   ggml-<type>[-repacked] <rows>x<cols> <GB/s of weights> <microseconds per product>
// or, with a count of tokens above 1 (a block of tokens times each matrix, as prefill meets them),
//   ggml-<type>[-repacked] <rows>x<cols> n=<tokens> <GFLOPS> <microseconds per product>
//   tessaril_runtime_ggml_matvec_bench <threads> [rounds] [matrices] [tokens]
// Built only when TESSARIL_GGML_SOURCE names a ggml source folder (see CMakeLists.txt).
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// The CPU backend's extra buffer type (the repacking one), or null.
ggml_backend_buffer_type_t repackingBufferType() {
    ggml_backend_dev_t device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (device == nullptr) return nullptr;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    auto extras = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"));
    if (extras == nullptr) return nullptr;
    for (ggml_backend_buffer_type_t* type = extras(device); type != nullptr && *type != nullptr; ++type)
        if (std::string_view(ggml_backend_buft_name(*type)).find("REPACK") != std::string_view::npos) return *type;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s threads [rounds] [matrices] [tokens]\n", argv[0]);
        return 2;
    }
    const int threads = std::max(1, std::atoi(argv[1]));
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    const int layers = argc > 3 ? std::max(1, std::atoi(argv[3])) : 28;
    const int64_t tokens = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    ggml_backend_buffer_type_t repacking = repackingBufferType();
    std::printf("threads %d, ggml %s, repacking buffer %s\n", threads, ggml_cpu_has_avx2() ? "avx2" : "no avx2",
                repacking != nullptr ? ggml_backend_buft_name(repacking) : "none");
    struct Shape {
        int64_t rows, cols;
    };
    const Shape shapes[] = {{6144, 2048}, {2048, 6144}, {2048, 2048}, {1024, 2048}};
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const Shape& shape : shapes) {
        std::vector<float> values(static_cast<size_t>(shape.rows * shape.cols));
        for (float& v : values) v = 0.02f * normal(random);
        std::vector<float> x(static_cast<size_t>(shape.cols * tokens));
        for (float& v : x) v = normal(random);
        for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q4_K, GGML_TYPE_Q8_0}) {
            const size_t rowBytes = ggml_row_size(type, shape.cols);
            std::vector<uint8_t> quantised(rowBytes * static_cast<size_t>(shape.rows));
            ggml_quantize_chunk(type, values.data(), quantised.data(), 0, shape.rows, shape.cols, nullptr);
            for (bool repacked : {false, true}) {
                // ggml has no interleaved q8_0 kernels for AVX2 (its buffer would not take them).
                if (repacked && (repacking == nullptr || type == GGML_TYPE_Q8_0)) continue;
                // The weights in a buffer of their own type; the input and the outputs in the CPU's.
                ggml_init_params weightParams{static_cast<size_t>(layers + 1) * ggml_tensor_overhead(), nullptr, true};
                ggml_context* weightContext = ggml_init(weightParams);
                std::vector<ggml_tensor*> weights;
                for (int l = 0; l < layers; ++l) weights.push_back(ggml_new_tensor_2d(weightContext, type, shape.cols, shape.rows));
                ggml_backend_buffer_type_t bufferType = repacked ? repacking : ggml_backend_cpu_buffer_type();
                ggml_backend_buffer_t weightBuffer = ggml_backend_alloc_ctx_tensors_from_buft(weightContext, bufferType);
                if (weightBuffer == nullptr) {
                    std::fprintf(stderr, "no buffer for %s\n", ggml_type_name(type));
                    return 1;
                }
                // The repacking buffer lays the weights out as they are set.
                for (ggml_tensor* w : weights) ggml_backend_tensor_set(w, quantised.data(), 0, quantised.size());
                ggml_init_params graphParams{static_cast<size_t>(2 * layers + 8) * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
                ggml_context* graphContext = ggml_init(graphParams);
                ggml_tensor* input = ggml_new_tensor_2d(graphContext, GGML_TYPE_F32, shape.cols, tokens);
                ggml_cgraph* graph = ggml_new_graph(graphContext);
                for (ggml_tensor* w : weights) ggml_build_forward_expand(graph, ggml_mul_mat(graphContext, w, input));
                ggml_backend_buffer_t graphBuffer = ggml_backend_alloc_ctx_tensors(graphContext, backend);
                ggml_backend_tensor_set(input, x.data(), 0, x.size() * sizeof(float));
                std::vector<double> times;
                for (int round = 0; round <= rounds; ++round) {
                    const auto t0 = Clock::now();
                    ggml_backend_graph_compute(backend, graph);
                    if (round > 0) times.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / layers);
                }
                const double t = median(times);
                const double bytes = static_cast<double>(quantised.size());
                if (tokens > 1)
                    std::printf("ggml-%s%s %lldx%lld n=%lld %.1f GFLOPS %.1f us\n", ggml_type_name(type), repacked ? "-repacked" : "",
                                static_cast<long long>(shape.rows), static_cast<long long>(shape.cols), static_cast<long long>(tokens),
                                2.0 * static_cast<double>(shape.rows * shape.cols * tokens) / t / 1e9, t * 1e6);
                else
                    std::printf("ggml-%s%s %lldx%lld %.1f GB/s %.1f us\n", ggml_type_name(type), repacked ? "-repacked" : "",
                                static_cast<long long>(shape.rows), static_cast<long long>(shape.cols), bytes / t / 1e9, t * 1e6);
                std::fflush(stdout);
                ggml_backend_buffer_free(graphBuffer);
                ggml_free(graphContext);
                ggml_backend_buffer_free(weightBuffer);
                ggml_free(weightContext);
            }
        }
    }
    ggml_backend_free(backend);
    return 0;
}
