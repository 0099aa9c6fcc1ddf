/*
 * Checks the JSON value type from text to value and back: what decode accepts and refuses, how
 * values compare, and the sorted text they encode to. Most tests go through parse(), which turns a
 * refusal into a test failure, while the refusal tests call decode directly and look at the empty
 * optional. The mutation test near the end ties both directions together by decoding, encoding and
 * decoding again. A last test covers the string comparison helper constantTimeEquals.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "assistant/wire/AIJSON.hpp"

using tessaril::assistant::AIJSON;

namespace {

// A refusal is recorded as a failure and a null value is returned, so the caller's kind checks
// still run instead of reading an empty optional.
AIJSON parse(std::string_view text) {
    auto value = AIJSON::decode(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(AIJSON());
}

TEST(AIJSONTest, DecodesEachCaseWithoutMixingNumbersAndBooleans) {
    EXPECT_EQ(parse("1").kind(), AIJSON::Kind::number);
    EXPECT_EQ(*parse("1").numberValue(), 1.0);
    EXPECT_EQ(parse("true").kind(), AIJSON::Kind::boolean);
    EXPECT_EQ(parse("\"1\"").kind(), AIJSON::Kind::string);
    AIJSON array = parse("[2, \"x\", null]");
    ASSERT_TRUE(array.isArray());
    ASSERT_EQ(array.arrayValue()->size(), 3u);
    EXPECT_TRUE((*array.arrayValue())[0].isNumber());
    EXPECT_TRUE((*array.arrayValue())[1].isString());
    EXPECT_TRUE((*array.arrayValue())[2].isNull());
    EXPECT_TRUE(parse("{}").isObject());
    EXPECT_TRUE(parse("[]").isArray());
    // The text is 2^64 + 1, one step past what an unsigned 64-bit integer holds. It must come
    // through as the nearest double, 2^64, to which the literal on the right rounds too.
    EXPECT_EQ(*parse("18446744073709551617").numberValue(), 18446744073709551617.0);
    EXPECT_EQ(*parse("-12.5e1").numberValue(), -125.0);
    // The two escapes form one surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which is
    // the four UTF-8 bytes on the right.
    EXPECT_EQ(*parse("\"\\ud83d\\ude00\"").stringValue(), "\xF0\x9F\x98\x80");
}

TEST(AIJSONTest, RefusesMalformedText) {
    const char* cases[] = {
        "",         " ",   "{",    "[1,]",      "{\"a\":1,}",        "01",
        "1e400",    "nul", "'x'",  "{\"a\" 1}", "\"\\ud800\"",       "\"\xC3\x28\"",
        "\"a\nb\"", "1 2", "{} x", "NaN",       "{\"a\":1,\"a\":2}",
    };
    for (const char* text : cases) EXPECT_FALSE(AIJSON::decode(text).has_value()) << text;
}

TEST(AIJSONTest, LimitsNesting) {
    // Brackets are balanced in both strings, so depth alone decides: kMaxDepth levels pass and one
    // more fails.
    std::string deep(AIJSON::kMaxDepth, '[');
    deep += std::string(AIJSON::kMaxDepth, ']');
    EXPECT_TRUE(AIJSON::decode(deep).has_value());
    std::string tooDeep(AIJSON::kMaxDepth + 1, '[');
    tooDeep += std::string(AIJSON::kMaxDepth + 1, ']');
    EXPECT_FALSE(AIJSON::decode(tooDeep).has_value());
    // A megabyte of open brackets is refused quickly instead of overflowing the stack.
    EXPECT_FALSE(AIJSON::decode(std::string(1 << 20, '[')).has_value());
}

TEST(AIJSONTest, EqualityFollowsValueRules) {
    // Member order and the spelling of a number (1 or 1.0) do not affect equality, whereas the
    // order of array items does.
    EXPECT_EQ(parse(R"({"a":1,"b":[true,null]})"), parse(R"({"b":[true,null],"a":1.0})"));
    EXPECT_NE(parse("[1,2]"), parse("[2,1]"));
    EXPECT_NE(parse("1"), parse("true"));
    EXPECT_NE(parse(R"({"a":1})"), parse(R"({"a":1,"b":2})"));
    // Canonically equivalent strings are equal: precomposed and decomposed e acute.
    EXPECT_EQ(AIJSON("\xC3\xA9"), AIJSON("e\xCC\x81"));
    EXPECT_NE(AIJSON("e"), AIJSON("E"));
}

TEST(AIJSONTest, ValueForKeyGivesNullOutsideObjects) {
    // A lookup on an array or a string gives null just as a missing key does, so lookups can be
    // chained without checking the kind at every step.
    EXPECT_TRUE(parse("[1]").value("a").isNull());
    EXPECT_TRUE(parse("\"a\"").value("a").isNull());
    EXPECT_TRUE(parse(R"({"b":1})").value("a").isNull());
    EXPECT_EQ(*parse(R"({"a":"x"})").value("a").stringValue(), "x");
}

TEST(AIJSONTest, SortedEncoding) {
    EXPECT_EQ(parse(R"({"b":1,"a":{"d":true,"c":null}})").sortedJSONString(),
              R"({"a":{"c":null,"d":true},"b":1})");
    EXPECT_EQ(AIJSON("a/b\"\\\n\x01\xE4\xB8\xAD").sortedJSONString(),
              "\"a\\/b\\\"\\\\\\n\\u0001\xE4\xB8\xAD\"");
    EXPECT_EQ(AIJSON(2048).sortedJSONString(), "2048");
    EXPECT_EQ(AIJSON(-7.0).sortedJSONString(), "-7");
    EXPECT_EQ(AIJSON(12.5).sortedJSONString(), "12.5");
    EXPECT_EQ(AIJSON(0.1).sortedJSONString(), "0.1");
    EXPECT_EQ(AIJSON(1e300).sortedJSONString(), "1e+300");
    EXPECT_EQ(AIJSON(AIJSON::Array{}).sortedJSONString(), "[]");
    // NaN and infinity have no JSON form, so encoding throws. The next check shows that the error
    // also gets out from inside an array.
    EXPECT_THROW(AIJSON(std::nan("")).sortedJSONString(), AIJSON::EncodingError);
    EXPECT_THROW(AIJSON(AIJSON::Array{AIJSON(HUGE_VAL)}).sortedJSONString(), AIJSON::EncodingError);
    // Every encoded double reads back to the same value.
    for (double value : {0.1, 1.0 / 3, 123456789.125, -2.5e-8, 9007199254740993.0, 1e17})
        EXPECT_EQ(*parse(AIJSON(value).sortedJSONString()).numberValue(), value);
}

// Mutated and random inputs never crash the decoder, and whatever it accepts encodes and decodes back
// to an equal value with the same encoding.
TEST(AIJSONTest, DecoderSurvivesMutatedInput) {
    const std::string seeds[] = {
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_relays","arguments":{"query":"a\u00e9\ud83d\ude00"}}})",
        R"([1,-2.5e3,true,false,null,"x\n\t\"",{"a":[{}],"b":{"c":[]}}])",
        "\"\xE4\xB8\xAD\xF0\x9F\x98\x80\"",
    };
    const char alphabet[] = "{}[]\":,.-+eE0123456789tfnulrsa \\/\n\x01\x80\xC3\xA9\xFF";
    // The fixed start value makes each run produce the same inputs, so a failure can be repeated.
    // It must not be zero, because shifts and exclusive-ors of zero give only zeros.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[next() % 3];
        int edits = 1 + static_cast<int>(next() % 4);
        // Erasing can use up the text, and the empty check then stops the edits before the modulo
        // by text.size() divides by zero.
        for (int i = 0; i < edits && !text.empty(); ++i) {
            std::size_t at = next() % text.size();
            // The subtraction leaves out the terminating NUL of the array.
            char c = alphabet[next() % (sizeof alphabet - 1)];
            switch (next() % 3) {
                case 0:
                    text[at] = c;
                    break;
                case 1:
                    text.insert(text.begin() + static_cast<long>(at), c);
                    break;
                default:
                    text.erase(at, 1);
                    break;
            }
        }
        auto value = AIJSON::decode(text);
        // Refusing a mutated text is a valid outcome; the remaining checks concern accepted
        // values.
        if (!value) continue;
        ++accepted;
        std::string encoded;
        try {
            encoded = value->sortedJSONString();
        } catch (const AIJSON::EncodingError&) {
            ADD_FAILURE() << "a decoded value cannot be encoded: " << text;
            continue;
        }
        auto again = AIJSON::decode(encoded);
        ASSERT_TRUE(again.has_value()) << encoded;
        EXPECT_EQ(*again, *value) << text;
        // Equality treats canonically equivalent strings as equal, so the encoded bytes are
        // compared separately.
        EXPECT_EQ(again->sortedJSONString(), encoded);
    }
    // Without a minimum, a decoder that refused nearly everything would pass with hardly any round
    // trips made.
    EXPECT_GT(accepted, 100);
}

TEST(AIJSONTest, ConstantTimeCompare) {
    EXPECT_TRUE(tessaril::assistant::constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(tessaril::assistant::constantTimeEquals("abc", "abd"));
    // One string is a prefix of the other, so a comparison that stopped at the shorter length
    // would wrongly succeed.
    EXPECT_FALSE(tessaril::assistant::constantTimeEquals("abc", "abcd"));
    EXPECT_TRUE(tessaril::assistant::constantTimeEquals("", ""));
}

}  // namespace
