// Incremental decoding of generated ids: pieces never end inside a UTF-8 character, special tokens are
// kept or skipped as asked, and the pieces add up to what decode gives for all ids.

#include <gtest/gtest.h>

#include "runtime/tokenizer/Tokenizer.hpp"
#include "runtime/tokenizer/Utf8.hpp"
#include "tests/runtime/tokenizer/TestSupport.hpp"

namespace tessaril::tokenizer {
namespace {

std::shared_ptr<Tokenizer> qwen3() {
    static const std::shared_ptr<Tokenizer> tokenizer = Tokenizer::loadFromFolder(test::qwen3Folder());
    return tokenizer;
}

TEST(StreamDecoder, PiecesAreWholeCharactersAndAddUpToDecode) {
    const auto t = qwen3();
    const std::vector<std::string> texts = {
        "\U00013000\U00013001 hieroglyphs split into byte tokens",
        "<|im_start|>assistant\n<think>\n想一想 🤔\n</think>\n\n答案是 42。<|im_end|>",
        "👨‍👩‍👧‍👦🇨🇳 emoji sequences, ½ and ２０２４",
        "plain ascii text",
    };
    for (const auto& text : texts) {
        const auto ids = t->encode(text);
        for (bool skip : {false, true}) {
            auto stream = t->streamDecoder(skip);
            std::string streamed;
            for (TokenId id : ids) {
                const std::string piece = stream.push(id);
                EXPECT_TRUE(utf8::isValid(piece)) << "a piece ends inside a character";
                EXPECT_EQ(piece.find("\uFFFD"), std::string::npos) << "a whole text never yields U+FFFD";
                streamed += piece;
            }
            EXPECT_EQ(stream.finish(), "");
            EXPECT_EQ(streamed, t->decode(ids, skip));
            if (!skip) {
                EXPECT_EQ(streamed, text);
            }
        }
    }
}

TEST(StreamDecoder, HoldsBackSplitCharactersUntilComplete) {
    const auto t = qwen3();
    const auto ids = t->encode("a\U00013000b");
    ASSERT_EQ(ids.size(), 5u);  // a | F0 93 | 80 | 80 | b
    auto stream = t->streamDecoder();
    EXPECT_EQ(stream.push(ids[0]), "a");
    EXPECT_EQ(stream.push(ids[1]), "");
    EXPECT_EQ(stream.push(ids[2]), "");
    EXPECT_EQ(stream.push(ids[3]), "\U00013000");
    EXPECT_EQ(stream.push(ids[4]), "b");
    EXPECT_EQ(stream.finish(), "");

    // A stream cut off inside a character ends with one U+FFFD.
    auto cut = t->streamDecoder();
    EXPECT_EQ(cut.push(ids[1]), "");
    EXPECT_EQ(cut.push(ids[2]), "");
    EXPECT_EQ(cut.finish(), "\uFFFD");
    // A byte that cannot continue the pending character ends it as U+FFFD and goes on.
    auto broken = t->streamDecoder();
    EXPECT_EQ(broken.push(ids[1]), "");
    EXPECT_EQ(broken.push(ids[4]), "\uFFFDb");
}

TEST(StreamDecoder, SpecialTokensKeptOrSkipped) {
    const auto t = qwen3();
    const std::vector<TokenId> ids = {*t->tokenToId("<|im_start|>"), *t->tokenToId("<think>"), 9707,
                                      *t->tokenToId("<|im_end|>")};
    auto keep = t->streamDecoder(false);
    std::string kept;
    for (TokenId id : ids) kept += keep.push(id);
    EXPECT_EQ(kept, "<|im_start|><think>Hello<|im_end|>");
    auto skip = t->streamDecoder(true);
    std::string skipped;
    for (TokenId id : ids) skipped += skip.push(id);
    // <think> is an added token but not a special one: it stays.
    EXPECT_EQ(skipped, "<think>Hello");
}

TEST(Utf8, LossyConversionAndIncompleteTails) {
    struct Case {
        std::string bytes, lossy;
        std::size_t tail;
    };
    const std::vector<Case> cases = {
        {"abc", "abc", 0},
        {"\xE4\xBD\xA0", "\xE4\xBD\xA0", 0},
        {"a\xE4\xBD", "a\uFFFD", 2},
        {"a\xF0", "a\uFFFD", 1},
        {"a\xF0\x9F\x98", "a\uFFFD", 3},
        {"\x80", "\uFFFD", 0},
        {"\xC0\xAF", "\uFFFD\uFFFD", 0},            // overlong
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", 0},  // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", 0},
        {"\xE4\xBD" "a", "\uFFFD" "a", 0},
        {"\xFF", "\uFFFD", 0},
        {"\xE0\x80", "\uFFFD\uFFFD", 0},  // E0 needs A0..BF next
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::toValidLossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
        EXPECT_EQ(utf8::incompleteTailLength(c.bytes), c.tail) << testing::PrintToString(c.bytes);
    }
}

}  // namespace
}  // namespace tessaril::tokenizer
