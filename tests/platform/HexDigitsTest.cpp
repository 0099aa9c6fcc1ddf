/*
 * Checks sha256HexDigits on inputs of zero to five bytes, far from a digest's 32: the length
 * passed in sets the output's length, and 0x0f keeps its leading zero.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/HexDigits.hpp"

namespace {

TEST(HexDigits, EachByteIsTwoLowerCaseDigitsJoinedWithoutSeparator) {
    struct Case {
        std::vector<unsigned char> bytes;
        const char* text;
    };
    const std::vector<Case> cases{
        {{}, ""},
        {{0x00}, "00"},
        {{0x0f, 0xa0, 0xff}, "0fa0ff"},
        {{0x12, 0x34, 0xab, 0xcd, 0xef}, "1234abcdef"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tessaril::platform::sha256HexDigits(c.bytes.data(), c.bytes.size()), c.text) << c.text;
}

}  // namespace
