#include "runtime/PanelMemory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace tessaril::runtime {
namespace {

// Fills a buffer with bytes made from its index, so a buffer that overlaps another shows it.
void fill(char* buffer, size_t bytes, size_t index) { std::memset(buffer, static_cast<int>(index * 37 + 1) & 0xff, bytes); }

bool holds(const char* buffer, size_t bytes, size_t index) {
    const char expected = static_cast<char>(static_cast<int>(index * 37 + 1) & 0xff);
    for (size_t i = 0; i < bytes; ++i)
        if (buffer[i] != expected) return false;
    return true;
}

TEST(PanelMemory, BuffersAreAlignedApartAndOutliveTheOthers) {
    // Sizes that are not multiples of the alignment, a buffer that overflows the rest of a region
    // into a new one, and one larger than a whole region (a region of its own).
    const size_t sizes[] = {1, 100, 64, 590 * 1024, 3000, 20u << 20, 33u << 20, 7, 12u << 20, 2359296};
    std::vector<std::shared_ptr<char>> buffers;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        buffers.push_back(allocatePanelMemory(sizes[i]));
        ASSERT_NE(buffers.back(), nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffers.back().get()) % 64, 0u) << sizes[i] << " bytes";
        fill(buffers.back().get(), sizes[i], i);
    }
    for (size_t i = 0; i < std::size(sizes); ++i) EXPECT_TRUE(holds(buffers[i].get(), sizes[i], i)) << "buffer " << i << " was overwritten";
    // Buffers given back early leave the others as they were, and new ones fit in beside them.
    for (size_t i = 0; i < std::size(sizes); i += 2) buffers[i].reset();
    std::vector<std::shared_ptr<char>> more;
    for (size_t i = 0; i < 4; ++i) {
        more.push_back(allocatePanelMemory(1u << 20));
        fill(more.back().get(), 1u << 20, 100 + i);
    }
    for (size_t i = 1; i < std::size(sizes); i += 2) EXPECT_TRUE(holds(buffers[i].get(), sizes[i], i)) << "buffer " << i << " was overwritten";
    for (size_t i = 0; i < more.size(); ++i) EXPECT_TRUE(holds(more[i].get(), 1u << 20, 100 + i));
}

}  // namespace
}  // namespace tessaril::runtime
