// The real Qwen3 tokenizer files: ids checked against an independent Python reference encoder,
// decoding, special tokens and the model's own chat template.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "runtime/tokenizer/Tokenizer.hpp"
#include "tests/runtime/tokenizer/TestSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::tokenizer {
namespace {

using test::qwen3Folder;

// The static local is built on the first call and then shared, so the tokenizer files are read
// once for the tests that use it. If loading throws, the static stays unset and the next call
// tries again. The returned pointer refers to the same object each time, so state it gathers in
// one test carries over to the next.
std::shared_ptr<Tokenizer> qwen3() {
    static const std::shared_ptr<Tokenizer> tokenizer = Tokenizer::loadFromFolder(qwen3Folder());
    return tokenizer;
}

// DecodeRestoresTheNormalisedText expects these texts to come back from decode unchanged, apart
// from the one beginning with "Combining". A new text that NFC would alter needs its own expected
// form there.
const std::vector<std::string>& corpus() {
    static const std::vector<std::string> texts = {
        "Hello, world!",
        "The quick brown fox jumps over the lazy dog.",
        "I'm here; you're there. We've done it, they'll see, he'd know, it's OK. DON'T SHOUT",
        "你好，世界！今天天气很好。",
        "机器学习和自然语言处理是人工智能的重要分支。",
        "混合 text 和中文 mixed 123 数字 4567",
        "日本語のテキストとカタカナ、한국어 텍스트",
        "Emoji: 😀🎉👍🏽 👨‍👩‍👧‍👦 family, flags 🇨🇳🇺🇸 ❤️",
        "  leading spaces\tand\ttabs\n\nnew lines\r\n  trailing   ",
        "    indented code:\n    def f(x):\n        return x ** 2\n",
        "",
        " ",
        "\n\n\n",
        "a\u3000b\u00a0c",  // ideographic and no-break spaces
        "Special <|im_start|>user\nHi<|im_end|> tokens <think>reason</think><|endoftext|>",
        "Combining: e\u0301 vs \u00e9, A\u030a and \u212b",  // NFC composes the first two pairs
        "Numbers 3.14159 and 1,000,000 and ２０２４年 ½",
        "URL https://example.com/path?q=1&r=2#frag and email a.b@c.org",
        "Ünïcödé façade naïve café — “quotes” ‘single’ …",
        "!!!???... --- *** ''' \"\"\"",
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "tab\t\tand  double  spaces\n \n\t\n",
        "中文标点：“引号”、《书名》（括号）……——",
    };
    return texts;
}

// Runs tests/tools/qwen3_bpe_reference.py over the corpus.
std::vector<std::vector<TokenId>> referenceIds(const std::vector<std::string>& texts) {
    // The folder has to last until ids.json has been read back in the return statement.
    tessaril::test::TempDir dir("tessaril-qwen3-ref");
    // The vector becomes a JSON array of strings. With its default settings dump() throws on
    // invalid UTF-8, so the texts passed in must be valid; malformed bytes can't be compared with
    // the reference this way.
    nlohmann::json input = texts;
    tessaril::test::writeFile(dir / "corpus.json", input.dump());
    // The script gets three paths in this order: tokenizer.json, the input texts, and the file it
    // writes the ids to.
    const int status = test::runProgram({"/usr/bin/python3",
                                         (test::sourceDir() / "tests/tools/qwen3_bpe_reference.py").string(),
                                         (qwen3Folder() / "tokenizer.json").string(), (dir / "corpus.json").string(),
                                         (dir / "ids.json").string()});
    // A gtest ASSERT returns without a value, so it can't be used in a function that returns a
    // vector. The exception leaves the calling test, which gtest then reports as failed.
    if (status != 0) throw std::runtime_error("reference encoder failed");
    return nlohmann::json::parse(tessaril::test::readFile(dir / "ids.json")).get<std::vector<std::vector<TokenId>>>();
}

TEST(QwenTokenizer, EncodesCorpusLikeTheReferenceEncoder) {
    const auto expected = referenceIds(corpus());
    // This must stop the test rather than just record a failure, because the loop indexes expected
    // by the corpus position and a shorter list would be read past its end.
    ASSERT_EQ(expected.size(), corpus().size());
    for (std::size_t k = 0; k < corpus().size(); ++k) {
        EXPECT_EQ(qwen3()->encode(corpus()[k]), expected[k]) << "text #" << k << ": " << corpus()[k];
    }
}

// Random mixtures of the pieces where the pre-tokenizer's alternatives meet: contractions, letters after
// punctuation, digits, runs of white space with and without line breaks, scripts, marks and emoji.
TEST(QwenTokenizer, RandomMixturesMatchTheReferenceEncoder) {
    static const char* const pieces[] = {
        "a", "Z", "word", "Hello", "x1", "42", "7", "3.5", " ", "  ", "   ", "\t", "\n", "\r\n", "\r", "\n\n", " \n ",
        "\u00a0", "\u3000", "'s", "'T", "'re", "'LL", "'d", "'m", "'ve", "'", "\"", "!", "?!", "...", "-", "_", "(", ")",
        "<", ">", "/", "#", "$", "%", "&", "*", "+", "=", "@", "[", "]", "{", "}", "|", "~", "`", "^", ";", ":", ",",
        "中文", "测试", "日本語", "カタカナ", "한국어", "é", "e\u0301", "A\u030a", "\u00df", "\ufb01", "\u0663",
        "\uff12", "\u00bd", "\u216b", "\u2014", "\u201c", "\u2026", "\u20ac", "\u2122", "\U0001F600",
        "\U0001F44D\U0001F3FD", "\U0001F1E8\U0001F1F3", "\u2764\ufe0f", "\u0645\u0631\u062d\u0628\u0627",
        "\u041f\u0440\u0438\u0432\u0435\u0442", "<|im_end|>", "<think>",
    };
    // The fixed seed repeats the same texts on each run with the same standard library. The
    // engine's output is set by the standard but the distributions' algorithm isn't, so another
    // library may produce other texts.
    std::mt19937 random(20260517);
    // Both bounds are inclusive, hence the size minus one for the last index.
    std::uniform_int_distribution<std::size_t> count(1, 12), pick(0, std::size(pieces) - 1);
    std::vector<std::string> texts;
    // The texts are collected first so that one run of the reference encoder serves all 400.
    for (int k = 0; k < 400; ++k) {
        std::string text;
        // The pieces are joined with nothing between them, so new boundaries arise: "word" then
        // "'s" gives "word's", and " " then "\n" gives a mixed run of white space. The count is
        // drawn once, when the loop starts.
        for (std::size_t n = count(random); n > 0; --n) text += pieces[pick(random)];
        texts.push_back(std::move(text));
    }
    const auto expected = referenceIds(texts);
    ASSERT_EQ(expected.size(), texts.size());
    int mismatches = 0;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        const auto ids = qwen3()->encode(texts[k]);
        // The order of the two conditions matters: the counter goes up only for a text that
        // differs, and the limit then applies to the printing alone. With 8 differing texts, five
        // are printed and the final check reports 8.
        if (ids != expected[k] && ++mismatches <= 5) {
            ADD_FAILURE() << "text " << testing::PrintToString(texts[k]) << ": " << testing::PrintToString(ids)
                          << " vs " << testing::PrintToString(expected[k]);
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Long runs of white space need a deep backtracking stack in the pre-tokenizer's pattern; a text holding
// one must still encode, with exactly the pieces the pattern gives (checked against the reference encoder).
TEST(QwenTokenizer, LongRunsOfWhiteSpaceEncodeLikeTheReferenceEncoder) {
    // The fill constructor of std::string repeats a single char, so units of several bytes need
    // this. U+3000 takes three bytes, which makes 400,000 of them a text of 1,200,000 bytes.
    auto repeated = [](const std::string& unit, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i) text += unit;
        return text;
    };
    // The runs differ in what they hold and how they end: plain spaces before a letter, three-byte
    // spaces before a Chinese character, spaces alternating with line breaks, and tabs that reach
    // the end of the text.
    const std::vector<std::string> texts = {
        "before" + std::string(400'000, ' ') + "after",
        repeated("\u3000", 400'000) + "字",
        "x" + repeated(" \n", 200'000) + "y",
        repeated("\t", 400'000),
    };
    const auto expected = referenceIds(texts);
    ASSERT_EQ(expected.size(), texts.size());
    // Only the index is added to the failure message, as the texts themselves are hundreds of
    // thousands of characters long.
    for (std::size_t k = 0; k < texts.size(); ++k) EXPECT_EQ(qwen3()->encode(texts[k]), expected[k]) << "text #" << k;
}

TEST(QwenTokenizer, AMillionSpacesEncodeAndDecodeBack) {
    const std::string text = "a" + std::string(1'000'000, ' ') + "b";
    const auto ids = qwen3()->encode(text, false);
    // The round trip shows that no space is lost or added. It would also pass with a different
    // split into tokens, which is what the reference comparison above pins down.
    EXPECT_EQ(qwen3()->decode(ids), text);
}

TEST(QwenTokenizer, KnownIdsAndSpecialTokens) {
    const auto t = qwen3();
    // Ids that every Qwen2/Qwen3 vocabulary has.
    EXPECT_EQ(t->encode("Hello, world!"), (std::vector<TokenId>{9707, 11, 1879, 0}));
    EXPECT_EQ(t->tokenToId("<|im_start|>"), 151644);
    EXPECT_EQ(t->tokenToId("<|im_end|>"), 151645);
    EXPECT_EQ(t->tokenToId("<think>"), 151667);
    EXPECT_EQ(t->idToToken(151643), "<|endoftext|>");
    EXPECT_EQ(t->idToToken(9707), "Hello");
    // Ids outside the vocabulary give an empty optional at both ends of the range, so a negative
    // id must not be used as an index.
    EXPECT_EQ(t->idToToken(-1), std::nullopt);
    EXPECT_EQ(t->idToToken(10'000'000), std::nullopt);
    EXPECT_EQ(t->tokenToId("no such token here"), std::nullopt);
    // The end token is <|im_end|>, while <|endoftext|> with id 151643 serves as padding. Mixing up
    // the two would change the ids callers see here.
    EXPECT_EQ(t->eosToken(), "<|im_end|>");
    EXPECT_EQ(t->eosTokenId(), 151645);
    EXPECT_EQ(t->padTokenId(), 151643);
    EXPECT_EQ(t->bosToken(), std::nullopt);
    EXPECT_EQ(t->bosTokenId(), std::nullopt);
    EXPECT_EQ(t->unknownToken(), std::nullopt);
    EXPECT_TRUE(t->isSpecial(151645));
    EXPECT_FALSE(t->isSpecial(151657));  // <tool_call> is added but not special
    EXPECT_FALSE(t->isSpecial(9707));
    // A lower bound, not the exact count: the added tokens have to be included, since <think>
    // alone already has id 151667.
    EXPECT_GE(t->vocabularySize(), 151669u);
    // Byte-level BPE adds nothing around a text.
    EXPECT_EQ(t->encode("hi", true), t->encode("hi", false));
}

TEST(QwenTokenizer, DecodeRestoresTheNormalisedText) {
    const auto t = qwen3();
    for (const auto& text : corpus()) {
        const auto ids = t->encode(text);
        // Encoding normalises to NFC, so decode can't return the original code points. In the
        // "Combining" text e with U+0301 becomes U+00E9, while A with U+030A and the angstrom sign
        // U+212B both become U+00C5. The rfind call with position 0 tests for a prefix.
        std::string nfcText = text;
        if (text.rfind("Combining", 0) == 0) nfcText = "Combining: \u00e9 vs \u00e9, \u00c5 and \u00c5";
        // The corpus has a text with <|im_start|> and <|endoftext|> in it, so this also requires
        // decode to keep special tokens by default.
        EXPECT_EQ(t->decode(ids), nfcText);
    }
    const auto ids = t->encode("<|im_start|>user\nHi<|im_end|>");
    EXPECT_EQ(t->decode(ids, /*skipSpecialTokens=*/true), "user\nHi");
    EXPECT_EQ(t->decode(ids, /*skipSpecialTokens=*/false), "<|im_start|>user\nHi<|im_end|>");
    // Ids outside the vocabulary are skipped; half a character becomes U+FFFD.
    const std::vector<TokenId> broken{9707, 99999999, -5};
    EXPECT_EQ(t->decode(broken), "Hello");
    const auto hieroglyph = t->encode("\U00013000");
    ASSERT_EQ(hieroglyph.size(), 3u);  // split across byte tokens: F0 93 | 80 | 80
    // One U+FFFD stands for the whole unfinished character, not for each byte: F0 93 gives one,
    // and so does F0 93 80 on the next line.
    EXPECT_EQ(t->decode(std::vector<TokenId>{hieroglyph[0]}), "\uFFFD");
    EXPECT_EQ(t->decode(std::vector<TokenId>{hieroglyph[0], hieroglyph[1]}), "\uFFFD");
    EXPECT_EQ(t->decode(hieroglyph), "\U00013000");
}

TEST(QwenTokenizer, InvalidUtf8InputIsEncodedAsReplacementCharacters) {
    const auto t = qwen3();
    // The literal is split because a hex escape takes in all hex digits that follow, and c and d
    // are hex digits. FF and FE can't begin a character, so each becomes its own U+FFFD.
    EXPECT_EQ(t->encode(std::string("ab\xff\xfe" "cd")), t->encode("ab\uFFFD\uFFFDcd"));
    // E4 BD is the start of a three-byte character whose last byte is absent, so the two bytes
    // together give one U+FFFD.
    EXPECT_EQ(t->encode(std::string("\xe4\xbd")), t->encode("\uFFFD"));
}

TEST(QwenTokenizer, ChatTemplateForOneUserMessage) {
    const auto t = qwen3();
    ASSERT_TRUE(t->hasChatTemplate());
    // The explicit array() keeps the outer list an array, as nlohmann's brace lists can otherwise
    // be taken for an object or collapse a single element.
    const TemplateJson messages = TemplateJson::array({{{"role", "user"}, {"content", "你好, what is 2+2?"}}});
    EXPECT_EQ(t->renderChatTemplate(messages), "<|im_start|>user\n你好, what is 2+2?<|im_end|>\n<|im_start|>assistant\n");

    ChatTemplateOptions noThinking;
    // The extra context is visible to the template as variables. With enable_thinking false the
    // prompt ends in an empty, already closed think block; leaving it out acts like true, as
    // checked below.
    noThinking.additionalContext = TemplateJson{{"enable_thinking", false}};
    EXPECT_EQ(t->renderChatTemplate(messages, noThinking),
              "<|im_start|>user\n你好, what is 2+2?<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
    ChatTemplateOptions thinking;
    thinking.additionalContext = TemplateJson{{"enable_thinking", true}};
    EXPECT_EQ(t->renderChatTemplate(messages, thinking), t->renderChatTemplate(messages));

    ChatTemplateOptions noPrompt;
    noPrompt.addGenerationPrompt = false;
    EXPECT_EQ(t->renderChatTemplate(messages, noPrompt), "<|im_start|>user\n你好, what is 2+2?<|im_end|>\n");

    // The ids are the rendered text encoded without added special tokens.
    const auto ids = t->applyChatTemplate(messages);
    // Encoding must recognise the markers inside the rendered text as single tokens, which is why
    // the first id is that of <|im_start|>.
    EXPECT_EQ(ids, t->encode("<|im_start|>user\n你好, what is 2+2?<|im_end|>\n<|im_start|>assistant\n", false));
    EXPECT_EQ(ids.front(), 151644);
    EXPECT_EQ(ids[1], *t->tokenToId("user"));
    // An empty user message still counts the template's tokens.
    EXPECT_EQ(t->applyChatTemplate(TemplateJson::array({{{"role", "user"}, {"content", ""}}})).size(), 8u);
}

TEST(QwenTokenizer, ChatTemplateWithSystemHistoryToolsAndReasoning) {
    const auto t = qwen3();
    // The two reasoning blocks lie on either side of the last real question, "Weather?". The one
    // before it is expected to vanish and the one after it to stay, even though a tool result,
    // rendered as a user turn, comes in between.
    const TemplateJson messages = TemplateJson::array({
        {{"role", "system"}, {"content", "Be brief."}},
        {{"role", "user"}, {"content", "First?"}},
        {{"role", "assistant"}, {"content", "<think>\nold thoughts\n</think>\n\nOne."}},
        {{"role", "user"}, {"content", "Weather?"}},
        {{"role", "assistant"},
         {"content", ""},
         {"tool_calls", TemplateJson::array({{{"function", {{"name", "weather"}, {"arguments", {{"city", "北京"}}}}}}})}},
        {{"role", "tool"}, {"content", "sunny"}},
        {{"role", "assistant"}, {"content", "<think>\nlook at tool\n</think>\n\nSunny."}},
    });
    ChatTemplateOptions options;
    options.addGenerationPrompt = false;
    // The expected text prints "type" before "function", so the keys must keep the order in which
    // they are written here; sorted keys would change the prompt.
    options.tools = TemplateJson::array({{{"type", "function"},
                                          {"function", {{"name", "weather"}, {"parameters", {{"type", "object"}}}}}}});
    const std::string expected =
        "<|im_start|>system\nBe brief.\n\n# Tools\n\nYou may call one or more functions to assist with the user query.\n\n"
        "You are provided with function signatures within <tools></tools> XML tags:\n<tools>\n"
        "{\"type\": \"function\", \"function\": {\"name\": \"weather\", \"parameters\": {\"type\": \"object\"}}}\n"
        "</tools>\n\nFor each function call, return a json object with function name and arguments within "
        "<tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n"
        "</tool_call><|im_end|>\n"
        "<|im_start|>user\nFirst?<|im_end|>\n"
        "<|im_start|>assistant\nOne.<|im_end|>\n"  // reasoning of earlier turns is dropped
        "<|im_start|>user\nWeather?<|im_end|>\n"
        "<|im_start|>assistant\n<tool_call>\n{\"name\": \"weather\", \"arguments\": {\"city\": \"北京\"}}\n</tool_call><|im_end|>\n"
        "<|im_start|>user\n<tool_response>\nsunny\n</tool_response><|im_end|>\n"
        "<|im_start|>assistant\n<think>\nlook at tool\n</think>\n\nSunny.<|im_end|>\n";
    EXPECT_EQ(t->renderChatTemplate(messages, options), expected);
}

TEST(QwenTokenizer, ConcurrentEncodingGivesTheSameIds) {
    const auto t = Tokenizer::loadFromFolder(qwen3Folder());  // a fresh word cache shared by the threads
    std::vector<std::vector<TokenId>> expected;
    // The expected ids come from the other tokenizer instance, on one thread, before the workers
    // start, so they don't depend on the cache under test.
    for (const auto& text : corpus()) expected.push_back(qwen3()->encode(text));
    // Each thread writes to its own element, so the counters need no lock. The vector must not be
    // resized while the threads run.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        // k is copied because the loop changes it while threads are running. The rest is captured
        // by reference, so these locals must outlive the threads.
        threads.emplace_back([&, k] {
            for (int round = 0; round < 20; ++round) {
                for (std::size_t i = 0; i < corpus().size(); ++i) {
                    // Each thread starts five texts further on, so the threads tend to work on
                    // different texts at once. With 23 texts, thread 3 begins at index 15 and at i
                    // = 10 wraps round to (10 + 15) % 23 = 2.
                    const std::size_t index = (i + static_cast<std::size_t>(k) * 5) % corpus().size();
                    if (t->encode(corpus()[index]) != expected[index]) ++mismatches[k];
                }
                if (t->renderChatTemplate(TemplateJson::array({{{"role", "user"}, {"content", "x"}}})) !=
                    "<|im_start|>user\nx<|im_end|>\n<|im_start|>assistant\n") {
                    ++mismatches[k];
                }
            }
        });
    }
    // The counters may be read only after all joins. Destroying a thread that is still joinable
    // would end the program.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(QwenTokenizer, LoadingFromAFolderWithoutAConfigurationHasNoTemplate) {
    tessaril::test::TempDir dir("tessaril-qwen3-noconfig");
    // Only tokenizer.json is copied. It is enough for encoding, but the end token and the chat
    // template have to come from elsewhere, so both are reported as absent even though <|im_end|>
    // is in the vocabulary.
    std::filesystem::copy_file(qwen3Folder() / "tokenizer.json", dir / "tokenizer.json");
    const auto t = Tokenizer::loadFromFolder(dir.path());
    EXPECT_EQ(t->encode("Hello, world!"), qwen3()->encode("Hello, world!"));
    EXPECT_FALSE(t->hasChatTemplate());
    EXPECT_EQ(t->eosTokenId(), std::nullopt);
    try {
        // FAIL records the failure and returns from the test without throwing, so the handler
        // below sees only what applyChatTemplate throws.
        t->applyChatTemplate(TemplateJson::array({{{"role", "user"}, {"content", "hi"}}}));
        FAIL() << "expected an error";
    } catch (const TokenizerError& error) {
        EXPECT_EQ(error.kind(), TokenizerError::Kind::missingChatTemplate);
    }
    // A separate chat_template.jinja serves when the configuration has none.
    tessaril::test::writeFile(dir / "chat_template.jinja", "{% for m in messages %}[{{ m.role }}]{{ m.content }}{% endfor %}");
    // The folder is loaded again because the first tokenizer was made before the template file
    // existed.
    const auto withTemplate = Tokenizer::loadFromFolder(dir.path());
    // This template ignores the request for a generation prompt, so nothing follows "hi" although
    // the default options ask for one.
    EXPECT_EQ(withTemplate->renderChatTemplate(TemplateJson::array({{{"role", "user"}, {"content", "hi"}}})), "[user]hi");
}

}  // namespace
}  // namespace tessaril::tokenizer
