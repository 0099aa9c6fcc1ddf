// The quantisers of the 8-bit integer token-block products: weight rows into the panels the kernels
// read, tokens into unsigned levels. Plain code on purpose: every instruction set reads the same levels.
#include "runtime/kernels/Kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tessaril::runtime::kernels {

void quantizeInt8Rows(const float* w, int64_t cols, int64_t rowBegin, int64_t rowEnd, const Int8RowsView& out) {
    int8_t* panels = const_cast<int8_t*>(out.panels);
    float* scales = const_cast<float*>(out.scales);
    float* offsets = const_cast<float*>(out.offsets);
    const auto at = [&](int64_t r, int64_t c) -> int8_t& {
        return panels[r / int8PanelRows * out.panelBytes() + c / 4 * 32 + r % int8PanelRows * 4 + c % 4];
    };
    for (int64_t r = rowBegin; r < rowEnd; ++r) {
        const float* row = w + r * cols;
        float largest = 0.0f;
        for (int64_t c = 0; c < cols; ++c) largest = std::max(largest, std::abs(row[c]));
        const float scale = largest / static_cast<float>(int8WeightLevel);
        int32_t sum = 0;
        for (int64_t c = 0; c < out.cols; ++c) {
            int8_t level = 0;
            if (c < cols && scale > 0.0f) {
                const float rounded = std::nearbyint(row[c] / scale);
                level = static_cast<int8_t>(std::clamp(rounded, -static_cast<float>(int8WeightLevel), static_cast<float>(int8WeightLevel)));
            }
            at(r, c) = level;
            sum += level;
        }
        scales[r] = scale;
        offsets[r] = scale * static_cast<float>(sum);
    }
    // The last panel's padding rows multiply as zeros.
    if (rowEnd == out.rows)
        for (int64_t r = out.rows; r % int8PanelRows != 0; ++r)
            for (int64_t c = 0; c < out.cols; ++c) at(r, c) = 0;
}

void quantizeU8Token(const float* x, int64_t cols, int64_t paddedCols, uint8_t* levels, float* scale, float* offset) {
    float low = cols > 0 ? x[0] : 0.0f, high = low;
    for (int64_t c = 1; c < cols; ++c) {
        low = std::min(low, x[c]);
        high = std::max(high, x[c]);
    }
    // A smallest value of zero counts as +0 whichever zero the comparisons kept (the vector forms keep
    // another), so the offset has the same bits everywhere.
    low += 0.0f;
    const float step = (high - low) / 255.0f;
    *offset = low;
    // A token of one value (or of values closer than floats resolve) is its offset alone.
    if (!(step > 0.0f) || !std::isfinite(step)) {
        *scale = 0.0f;
        std::memset(levels, 0, static_cast<size_t>(paddedCols));
        return;
    }
    *scale = step;
    for (int64_t c = 0; c < cols; ++c) levels[c] = static_cast<uint8_t>(std::clamp(std::nearbyint((x[c] - low) / step), 0.0f, 255.0f));
    std::memset(levels + cols, 0, static_cast<size_t>(paddedCols - cols));
}

}  // namespace tessaril::runtime::kernels
