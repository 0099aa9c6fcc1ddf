// Block products of positions with packed weight rows: every instruction set gives the bits of
// one fused multiply-add chain per output in column order, computed here straight from the
// unpacked rows, and writes nothing outside its outputs.
#include "tests/tts-kernels/KernelTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace tessaril::tts_kernels_test;

struct Shape {
    int m, rows, cols;
};

// y[i][j] = fma chain over the columns of x row i and weight row j, from zero.
std::vector<float> chainOracle(const std::vector<float>& x, const std::vector<float>& w, int m, int rows, int cols,
                               int ldy) {
    std::vector<float> y((size_t)m * ldy, -3.0f);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < rows; ++j) {
            float acc = 0.0f;
            for (int c = 0; c < cols; ++c) acc = std::fma(x[(size_t)i * cols + c], w[(size_t)j * cols + c], acc);
            y[(size_t)i * ldy + j] = acc;
        }
    return y;
}

TEST(TtsKernelsGemm, PackedProductsAreOneChainPerOutputOnEveryInstructionSet) {
    KernelStateGuard guard;
    // Tails in every dimension: positions past whole register tiles, rows past whole strips and
    // half strips, columns past whole column blocks and vector widths; one of everything. Also
    // fewer columns than one packing block and rows ending inside a group of eight, exactly one
    // tile of positions over whole half strips, and one position past a tile over two blocks.
    const Shape shapes[] = {{1, 1, 1},    {11, 45, 100}, {12, 32, 128}, {13, 33, 257}, {30, 70, 64},
                            {128, 64, 300}, {5, 17, 1030}, {7, 9, 7},   {6, 16, 256}, {19, 40, 513}};
    for (const Shape& s : shapes) {
        const std::string name = std::to_string(s.m) + "x" + std::to_string(s.rows) + "x" + std::to_string(s.cols);
        // bf16 weights, so the f32 and bf16 packings of the same rows can be compared.
        std::vector<uint16_t> wb = randomBf16((size_t)s.rows * s.cols, 7 + s.rows);
        std::vector<float> w(wb.size());
        for (size_t i = 0; i < wb.size(); ++i) w[i] = qwen_bf16_to_f32(wb[i]);
        std::vector<float> x = randomFloats((size_t)s.m * s.cols, 11 + s.m);
        const int ldy = s.rows + 5;  // outputs inside a wider matrix: the gap must stay untouched
        const std::vector<float> want = chainOracle(x, w, s.m, s.rows, s.cols, ldy);
        const size_t packedSize = qwen_gemm_packed_floats(s.rows, s.cols);
        ASSERT_EQ(packedSize % ((size_t)QWEN_GEMM_STRIP * s.cols), 0u) << name;
        ASSERT_GE(packedSize, (size_t)s.rows * s.cols) << name;
        std::vector<float> reference;  // the scalar packing
        for (int isa : isaLevels()) {
            SCOPED_TRACE(name + " isa " + qwen_isa_name(isa));
            qwen_isa_force(isa);
            std::vector<float> packed(packedSize, 99.0f), packedBf16(packedSize, -99.0f);
            qwen_gemm_pack(packed.data(), w.data(), s.cols, s.rows, s.cols);
            qwen_gemm_pack_bf16(packedBf16.data(), wb.data(), s.cols, s.rows, s.cols);
            EXPECT_TRUE(sameBits(packed, packedBf16));
            if (reference.empty()) reference = packed;
            EXPECT_TRUE(sameBits(packed, reference));
            std::vector<float> y((size_t)s.m * ldy, -3.0f);
            qwen_gemm_packed(y.data(), ldy, x.data(), s.cols, packed.data(), s.m, s.rows, s.cols);
            EXPECT_TRUE(sameBits(y, want));
        }
    }
}

// A packed matrix taken from rows inside a wider one (a panel of a layer matrix) is the packing
// of those rows alone, and the padding rows of the last strip are zero.
TEST(TtsKernelsGemm, PanelsOfAWiderMatrixPackTheirOwnRows) {
    KernelStateGuard guard;
    const int ld = 96, cols = 80, rows = 40, first = 9;
    std::vector<float> whole = randomFloats((size_t)60 * ld, 3);
    std::vector<float> own((size_t)rows * cols);
    for (int j = 0; j < rows; ++j)
        memcpy(&own[(size_t)j * cols], &whole[(size_t)(first + j) * ld], sizeof(float) * cols);
    for (int isa : isaLevels()) {
        SCOPED_TRACE(qwen_isa_name(isa));
        qwen_isa_force(isa);
        std::vector<float> a(qwen_gemm_packed_floats(rows, cols), 5.0f), b(a.size(), 6.0f);
        qwen_gemm_pack(a.data(), &whole[(size_t)first * ld], ld, rows, cols);
        qwen_gemm_pack(b.data(), own.data(), cols, rows, cols);
        EXPECT_TRUE(sameBits(a, b));
        // Row j of strip s sits at column c as element s * STRIP * cols + c * STRIP + j.
        const int strip = QWEN_GEMM_STRIP;
        EXPECT_EQ(a[(size_t)1 * strip * cols + 7 * strip + 3], own[(size_t)(strip + 3) * cols + 7]);
        for (int c = 0; c < cols; ++c)
            for (int j = rows - strip; j < strip; ++j) EXPECT_EQ(a[(size_t)strip * cols + (size_t)c * strip + j], 0.0f);
    }
}

}  // namespace
