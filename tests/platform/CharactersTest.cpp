/*
 * Runs prefixCharacters over a table of texts, where the count is in grapheme clusters rather than
 * bytes or code points.
 */
#include <gtest/gtest.h>

#include "platform/Characters.hpp"

namespace tessaril::platform {
namespace {

TEST(PrefixCharacters, CountsUserPerceivedCharactersAndNeverSplitsOne) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t count;
        std::string expected;
    };
    // The flag row holds four code points that pair into two flags, so a count of 1 keeps two of
    // them. The ill-formed literal is split because \xfe would otherwise absorb the hex digits
    // "abc".
    const std::vector<Case> cases = {
        {"ascii", "abcdef", 3, "abc"},
        {"shorter than asked", "ab", 5, "ab"},
        {"nothing asked", "abc", 0, ""},
        {"han", "编辑器很好", 3, "编辑器"},
        {"combining accent", "e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301"},
        {"flag", "\U0001F1E8\U0001F1F3\U0001F1EF\U0001F1F5", 1, "\U0001F1E8\U0001F1F3"},
        {"family emoji", "\U0001F468\u200D\U0001F469\u200D\U0001F467x", 1, "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
        {"carriage return and line feed", "a\r\nb", 2, "a\r\n"},
        {"ill-formed bytes kept", "\xff\xfe" "abc", 3, "\xff\xfe" "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(prefixCharacters(c.text, c.count), c.expected) << c.what;
}

}  // namespace
}  // namespace tessaril::platform
