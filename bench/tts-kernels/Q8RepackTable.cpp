// Prints the repacked Q8_0 micro-benchmark table (Talker / Code Predictor layer shapes, repacked
// GEMV against the int8 matrix-vector kernel) on 2, 4 and 8 threads.
//   build/bench/tts-kernels/tts_q8_repack_table [iterations]
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_q8_repack.h"

#include <cstdlib>
#include <initializer_list>

int main(int argc, char** argv) {
    int iterations = argc > 1 ? atoi(argv[1]) : 200;
    int rc = 0;
    for (int threads : {2, 4, 8}) {
        qwen_set_threads(threads);
        rc |= qwen_q8r_bench(stdout, iterations);
    }
    return rc == 0 ? 0 : 1;
}
