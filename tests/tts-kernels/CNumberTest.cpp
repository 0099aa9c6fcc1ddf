// Decimal settings of the speech engine ("QWEN_FFN_SPARSITY", "QWEN_SPK_SCALE", "QWEN_PREFILL_LOW_MS") are
// read the same under a locale that writes its decimals with a comma.
#include "tts-service/kernels/qwen_c_number.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "tests/support/GermanLocale.hpp"

namespace {

TEST(CNumber, SettingsReadWithADotUnderAnyLocale) {
    const tessaril::test::GermanLocale german;
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_TRUE(std::setlocale(LC_NUMERIC, tessaril::test::GermanLocale::name));
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    const struct {
        const char* text;
        double value;
        std::size_t used;
    } cases[] = {{"0.5", 0.5, 3}, {"1e-3", 1e-3, 4}, {"2.25ms", 2.25, 4}, {"0,5", 0.0, 1}, {"x", 0.0, 0}};
    for (const auto& c : cases) {
        char* end = nullptr;
        EXPECT_DOUBLE_EQ(qwen_strtod_c(c.text, &end), c.value) << c.text;
        EXPECT_EQ(static_cast<std::size_t>(end - c.text), c.used) << c.text;
    }
    std::setlocale(LC_NUMERIC, previous.c_str());
}

}  // namespace
