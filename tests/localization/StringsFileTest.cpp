/*
 * Pins what the .strings parser accepts and what it refuses. A readable file yields a table of
 * UTF-8 keys and texts, and a malformed one yields no table at all, never a partial one. Damaged
 * input is then fed in to show that the parser always returns.
 */
#include "localization/StringsFile.hpp"

#include <gtest/gtest.h>

using namespace tessaril::l10n;

TEST(StringsFile, ReadsEntriesCommentsAndEscapes) {
    const std::string text =
        "\xEF\xBB\xBF/* header\n comment */\n"
        "\"plain\" = \"Plain text\";  // trailing comment\n"
        "bare.key_1 = \"bare\";\n"
        "\"escapes\" = \"a\\\"b\\\\c\\nd\\te\\U00e9\\u4e2d\\ud83d\\ude00\\101\";\n"
        "\"short\";\n"
        "\"dup\" = \"first\";\n\"dup\" = \"second\";\n"
        "\"中文键\" = \"中文值\";\n";
    auto table = parseStringsFile(text);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->at("plain"), "Plain text");
    EXPECT_EQ(table->at("bare.key_1"), "bare");
    // The surrogate pair becomes one four-byte character and the octal escape 101 becomes "A". The
    // literal is split before that "A" because it would otherwise be read as part of the hex
    // escape.
    EXPECT_EQ(table->at("escapes"), "a\"b\\c\nd\te\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80" "A");
    // An entry without a value has its key as its text.
    EXPECT_EQ(table->at("short"), "short");
    EXPECT_EQ(table->at("dup"), "second");
    EXPECT_EQ(table->at("中文键"), "中文值");
    EXPECT_EQ(table->size(), 6u);
}

// The bytes are split by hand so that the input does not depend on the machine's own byte order:
// "k" is 6B 00 in little and 00 6B in big.
TEST(StringsFile, ReadsUtf16WithByteOrderMark) {
    const std::u16string text = u"\"k\" = \"值\";";
    std::string little = "\xFF\xFE";
    std::string big = "\xFE\xFF";
    for (char16_t unit : text) {
        little.push_back(static_cast<char>(unit & 0xFF));
        little.push_back(static_cast<char>(unit >> 8));
        big.push_back(static_cast<char>(unit >> 8));
        big.push_back(static_cast<char>(unit & 0xFF));
    }
    for (const auto& bytes : {little, big}) {
        auto table = parseStringsFile(bytes);
        ASSERT_TRUE(table);
        EXPECT_EQ(table->at("k"), "值");
    }
}

TEST(StringsFile, RefusesMalformedFilesWhole) {
    const char* broken[] = {
        "\"a\" = \"b\"",             // missing semicolon
        "\"a\" = \"b;",              // unterminated string
        "\"a\" \"b\";",              // missing equals sign
        "/* unterminated comment",
        "\"a\" = \"\\u12\";",        // short unicode escape
        "\"a\" = \"\\ud83d\";",      // unpaired surrogate
        "\"a\" = (\"b\");",          // not a string value
        "\"a\" = \"\xC3\";",         // invalid UTF-8
        "{ \"a\" = \"b\";",          // unclosed dictionary
    };
    for (const char* text : broken) EXPECT_FALSE(parseStringsFile(text)) << text;
    // An empty file is valid: the result holds a table without entries, unlike the empty result of
    // a refusal.
    EXPECT_TRUE(parseStringsFile(""));
    EXPECT_TRUE(parseStringsFile("{ \"a\" = \"b\"; }"));
}

TEST(StringsFile, QuotedLiteralRoundTrips) {
    const std::string value = "say \"hi\"\\\n\ttab";
    auto table = parseStringsFile("\"k\" = " + quotedStringsLiteral(value) + ";");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->at("k"), value);
}

TEST(StringsFile, SurvivesEveryTruncationAndByteFlip) {
    const std::string text =
        "/* c */ \"a\" = \"\\u4e2d\\ud83d\\ude00\\\"x\";\n// line\nkey = \"v\\101\";\n\"s\";\n{ }";
    // Runs up to and including the full length, so both the empty and the whole text are tried.
    for (size_t length = 0; length <= text.size(); ++length) {
        auto table = parseStringsFile(text.substr(0, length));
        if (table) {
            for (const auto& [key, value] : *table) EXPECT_FALSE(key.empty() && value.empty());
        }
    }
    for (size_t i = 0; i < text.size(); ++i) {
        // A zero byte, a quote, a backslash and an opening brace disturb the syntax; 0x80 and 0xFF
        // disturb the UTF-8.
        for (unsigned char replacement : {0x00, 0x22, 0x5C, 0x7B, 0x80, 0xFF}) {
            std::string changed = text;
            changed[i] = static_cast<char>(replacement);
            (void)parseStringsFile(changed);  // must neither crash nor hang
        }
    }
}
