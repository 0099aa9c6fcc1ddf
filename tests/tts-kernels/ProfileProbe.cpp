// A small program that runs a few kernels under the measuring instruments and ends normally, so
// that the tests can check what the exit reports and the cost-map file hold. The instruments are
// switched by the environment the test gives it.
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/kernels/qwen_profile.h"

#include <vector>

int main() {
    qwen_set_threads(2);
    const int rows = 512, cols = 64;
    std::vector<int8_t> w((size_t)rows * cols, 3);
    std::vector<float> scales(rows, 0.5f), x(cols, 0.25f), y(rows);
    qwen_mm_component(QWEN_COMP_TALKER);
    QWEN_REGION_BEGIN(QWEN_RGN_TALKER_DECODE_TOTAL);
    qwen_matvec_int8(y.data(), w.data(), scales.data(), x.data(), rows, cols);
    QWEN_REGION_END(QWEN_RGN_TALKER_DECODE_TOTAL);
    qwen_census_frame();
    qwen_mm_component(QWEN_COMP_OTHER);
    return y[0] == 0.0f ? 1 : 0;
}
