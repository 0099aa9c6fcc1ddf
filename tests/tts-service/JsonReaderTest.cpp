/*
 * Passes short JSON payloads to the json_object functions and checks the return code together with
 * the values written. In general 1 means found and usable, 0 means absent or not usable as asked,
 * and -1 means the payload is refused; the offsets reader also gives -1 for a value of the wrong
 * kind. Tests that only ask whether a key is present go through has().
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "tts-service/json_reader.h"
#include "tests/support/GermanLocale.hpp"

namespace {

// Passes the string's own size, so a NUL byte inside the payload reaches the parser.
int has(const std::string& s, const char* key) {
    return json_object_has_key(s.data(), s.size(), key);
}

TEST(TtsJsonReader, FindsMembersAndRejectsDuplicatesOfTheAskedKey) {
    std::string twice = R"({"a":1,"b":2,"a":3})";
    EXPECT_EQ(has(twice, "a"), -1);
    // The repeated "a" does not spoil a lookup of another key.
    EXPECT_EQ(has(twice, "b"), 1);
    EXPECT_EQ(has(twice, "c"), 0);
    EXPECT_EQ(has(" \t{\"x\":true}\r\n", "x"), 1);
    // The length of 8 keeps the NUL after the 7 characters of JSON; it does not count as trailing
    // whitespace.
    std::string with_nul("{\"x\":1}\0", 8);
    EXPECT_EQ(has(with_nul, "x"), -1);
}

TEST(TtsJsonReader, RejectsMalformedPayloads) {
    const char* bad[] = {"{\"a\":1,}",
                         "{\"a\":[1,2,]}",
                         "{'a':1}",
                         "{\"a\":nope}",
                         "{\"a\":+1}",
                         "{\"a\":01}",
                         "{\"a\":1.}",
                         "{\"a\":.5}",
                         "{\"a\":0x10}",
                         "{\"a\":NaN}",
                         "",
                         "   ",
                         "[1]",
                         "{\"a\":1}x",
                         "{\"a\":\"\\ud83d\"}",
                         "{\"a\":\"\\ude00\"}",
                         "{\"a\":\"\\u0000\"}",
                         "{\"a\":\"\\q\"}",
                         "{\"a\":\"tab\there\"}",
                         "{\"a\":True}"};
    // The whole payload must be valid, even when the key comes before the fault, as in {"a":1}x.
    for (const char* b : bad) EXPECT_EQ(has(b, "a"), -1) << b;
}

TEST(TtsJsonReader, DecodesStringsIntoFixedBuffers) {
    std::string p = R"({"s":"\ud83d\ude00","e":"a\"b\\c\/d\n","n":5})";
    char buf[16];
    ASSERT_EQ(json_object_get_string(p.data(), p.size(), "s", buf, sizeof buf), 1);
    // The surrogate pair d83d, de00 joins into U+1F600, which is four bytes in UTF-8.
    EXPECT_STREQ(buf, "\xF0\x9F\x98\x80");
    ASSERT_EQ(json_object_get_string(p.data(), p.size(), "e", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "a\"b\\c/d\n");
    EXPECT_EQ(json_object_get_string(p.data(), p.size(), "n", buf, sizeof buf), 0);
    std::string fit = R"({"k":"abcd"})";
    // "abcd" needs 5 bytes with its terminator. A buffer of 4 gives 0, not a shortened string.
    char five[5], four[4];
    EXPECT_EQ(json_object_get_string(fit.data(), fit.size(), "k", five, sizeof five), 1);
    EXPECT_EQ(json_object_get_string(fit.data(), fit.size(), "k", four, sizeof four), 0);
}

TEST(TtsJsonReader, NumbersMustBeFinite) {
    std::string p = R"({"big":1e400,"x":-2.5e1,"s":"3"})";
    double v = 7;
    // 1e400 is valid JSON but too large for a double: the key is found, the number read gives 0
    // and v keeps its 7.
    EXPECT_EQ(has(p, "big"), 1);
    EXPECT_EQ(json_object_get_number(p.data(), p.size(), "big", &v), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(json_object_get_number(p.data(), p.size(), "x", &v), 1);
    EXPECT_EQ(v, -25);
    EXPECT_EQ(json_object_get_number(p.data(), p.size(), "s", &v), 0);
}

TEST(TtsJsonReader, NumbersIgnoreTheProcessLocale) {
    // A locale whose decimal separator is a comma must not change how payload numbers read.
    const tessaril::test::GermanLocale german;
    // Copied into a string because a later setlocale call may overwrite the text behind the
    // returned pointer.
    std::string saved = setlocale(LC_NUMERIC, nullptr);
    ASSERT_TRUE(setlocale(LC_NUMERIC, tessaril::test::GermanLocale::name));
    // Without a comma in force, the test would pass without proving anything.
    ASSERT_STREQ(localeconv()->decimal_point, ",");
    std::string p = R"({"speed":2.5,"tiny":1.25e-1})";
    double speed = 0, tiny = 0;
    int a = json_object_get_number(p.data(), p.size(), "speed", &speed);
    int b = json_object_get_number(p.data(), p.size(), "tiny", &tiny);
    // The locale belongs to the whole process, so it is restored before the results are checked.
    setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(a, 1);
    EXPECT_EQ(speed, 2.5);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(tiny, 0.125);
}

TEST(TtsJsonReader, OffsetsArrays) {
    struct Row {
        const char* payload;
        int result;
        size_t count;
        size_t maximum;
    };
    // 18446744073709551615 is the largest uint64_t and is accepted; one more overflows and is
    // refused. Three values against a maximum of 2 fail as a whole instead of being cut to two.
    const Row rows[] = {
        {R"({"o":[0,5,17]})", 1, 3, 10},
        {R"({"o":[]})", 1, 0, 10},
        {R"({"o":[-1]})", -1, 0, 10},
        {R"({"o":[1.5]})", -1, 0, 10},
        {R"({"o":[1e3]})", -1, 0, 10},
        {R"({"o":[18446744073709551615]})", 1, 1, 10},
        {R"({"o":[18446744073709551616]})", -1, 0, 10},
        {R"({"o":[1,2,3]})", -1, 0, 2},
        {R"({"o":"x"})", -1, 0, 10},
        {R"({"p":[1]})", 0, 0, 10},
    };
    for (const Row& r : rows) {
        uint64_t* values = nullptr;
        // Starts at 99 to show that count is set to 0 when the key is absent or the array is
        // refused.
        size_t count = 99;
        std::string s = r.payload;
        EXPECT_EQ(json_object_get_offsets(s.data(), s.size(), "o", &values, &count, r.maximum), r.result)
            << r.payload;
        EXPECT_EQ(count, r.count) << r.payload;
        if (r.result == 1 && r.count == 3) {
            EXPECT_EQ(values[2], 17u);
        }
        // The caller owns the array. values starts as null, so free does nothing if no array was
        // stored.
        free(values);
    }
}

TEST(TtsJsonReader, KeyLengthAndNestingLimits) {
    std::string key127(127, 'k'), key128(128, 'k');
    EXPECT_EQ(has("{\"" + key127 + "\":1}", key127.c_str()), 1);
    // Asks for "x", so the refusal comes from the 128-character key in the payload, not from the
    // key asked for.
    EXPECT_EQ(has("{\"" + key128 + "\":1}", "x"), -1);
    // Opens and closes the same number of arrays, as in [[]] for 2, so depth is the only thing
    // that can fail.
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_EQ(has("{\"a\":" + nested(33) + "}", "a"), 1);   // innermost container at level 32
    EXPECT_EQ(has("{\"a\":" + nested(34) + "}", "a"), -1);  // level 33
}

}  // namespace
