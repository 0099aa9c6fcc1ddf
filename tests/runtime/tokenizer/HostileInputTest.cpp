// Tokenizer files come from outside: every malformed, oversized or unsupported input ends in a clear
// TokenizerError, never a crash or a hang.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtime/tokenizer/Tokenizer.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::tokenizer {
namespace {

using Kind = TokenizerError::Kind;
using nlohmann::json;

// The smallest useful tokenizer: four tokens and one merge, with no normalizer, pre-tokenizer or
// decoder, so a test adds just the part it examines. Every call builds a new value, and changes
// made by one case cannot reach the next.
json minimalBpe() {
    return json::parse(R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "c": 3}, "merges": ["a b"]}})");
}

// Returns the kind of error that loading ends in, or nullopt when the file loads. An exception of
// any other type is not caught and fails the test, which is how a leaked JSON or regex error would
// show up.
std::optional<Kind> loadError(const std::string& tokenizerJson, const std::string& configJson = {},
                              const TokenizerLimits& limits = {}) {
    try {
        Tokenizer::loadFromJson(tokenizerJson, configJson, limits);
    } catch (const TokenizerError& error) {
        return error.kind();
    }
    return std::nullopt;
}

TEST(TokenizerLoading, MinimalFileWorks) {
    const auto t = Tokenizer::loadFromJson(minimalBpe().dump());
    // The text starts as a, b, c, a, b. The merge joins both a b pairs into ab, giving ab, c, ab,
    // which are the ids 2, 3, 2.
    EXPECT_EQ(t->encode("abcab"), (std::vector<TokenId>{2, 3, 2}));
    EXPECT_EQ(t->encode("abxc"), (std::vector<TokenId>{2, 3}));  // no unknown token: dropped
    EXPECT_EQ(t->decode(std::vector<TokenId>{2, 3}), "ab c");    // no decoder: tokens joined by spaces
}

TEST(TokenizerLoading, MalformedAndUnsupportedFilesAreRefused) {
    // Each case changes a valid file through mutate, so the table shows just the difference that
    // makes it unacceptable.
    struct Case {
        const char* what;
        std::function<void(json&)> mutate;
        Kind kind;
    };
    // The expected kind separates two situations: unsupported is for a component or option that is
    // named properly but not implemented, and malformed is for values of the wrong type, shape or
    // range. An id of 2^40 is a proper integer but does not fit in 32 bits. In the merge case, z
    // is missing from the vocabulary.
    const std::vector<Case> cases = {
        {"model missing", [](json& j) { j.erase("model"); }, Kind::malformed},
        {"model not an object", [](json& j) { j["model"] = 5; }, Kind::malformed},
        {"unknown model", [](json& j) { j["model"]["type"] = "WordPiece"; }, Kind::unsupported},
        {"vocab not an object", [](json& j) { j["model"]["vocab"] = json::array(); }, Kind::malformed},
        {"negative id", [](json& j) { j["model"]["vocab"]["a"] = -1; }, Kind::malformed},
        {"huge id", [](json& j) { j["model"]["vocab"]["a"] = 1ll << 40; }, Kind::malformed},
        {"string id", [](json& j) { j["model"]["vocab"]["a"] = "0"; }, Kind::malformed},
        {"merge outside vocab", [](json& j) { j["model"]["merges"] = {"a z"}; }, Kind::malformed},
        {"merge without space", [](json& j) { j["model"]["merges"] = {"ab"}; }, Kind::malformed},
        {"merge of wrong shape", [](json& j) { j["model"]["merges"] = json::array({json::array({"a"})}); }, Kind::malformed},
        {"subword prefix", [](json& j) { j["model"]["continuing_subword_prefix"] = "##"; }, Kind::unsupported},
        {"boolean of wrong type", [](json& j) { j["model"]["byte_fallback"] = "yes"; }, Kind::malformed},
        {"unknown normalizer", [](json& j) { j["normalizer"] = {{"type", "BertNormalizer"}}; }, Kind::unsupported},
        {"normalizer without type", [](json& j) { j["normalizer"] = json::object(); }, Kind::malformed},
        {"bad regex", [](json& j) { j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}, {"behavior", "Isolated"}}; }, Kind::malformed},
        {"unknown split behavior", [](json& j) { j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Sideways"}}; }, Kind::unsupported},
        {"unknown pre-tokenizer", [](json& j) { j["pre_tokenizer"] = {{"type", "UnicodeScripts"}}; }, Kind::unsupported},
        {"unknown decoder", [](json& j) { j["decoder"] = {{"type", "WordPiece"}}; }, Kind::unsupported},
        {"post-processor naming an unknown token", [](json& j) {
             // The template refers to <zz>, which is not defined anywhere in the file, so there is
             // no id to insert for it.
             j["post_processor"] = {{"type", "TemplateProcessing"},
                                    {"single", json::array({{{"SpecialToken", {{"id", "<zz>"}}}}, {{"Sequence", {{"id", "A"}}}}})}};
         }, Kind::malformed},
        {"post-processor without the sequence", [](json& j) {
             // A template with no sequence entry would have no place for the encoded text and
             // would discard it.
             j["post_processor"] = {{"type", "TemplateProcessing"}, {"single", json::array()}};
         }, Kind::malformed},
        {"added token without content", [](json& j) { j["added_tokens"] = json::array({{{"id", 9}}}); }, Kind::malformed},
        {"added token with a bad id", [](json& j) { j["added_tokens"] = json::array({{{"id", -3}, {"content", "x"}}}); }, Kind::malformed},
        {"precompiled map not base64", [](json& j) { j["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", "@@@"}}; }, Kind::malformed},
        {"precompiled map too short", [](json& j) { j["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", "AAA="}}; }, Kind::malformed},
        {"precompiled trie larger than the map", [](json& j) { j["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", "/////wAAAAA="}}; }, Kind::malformed},
        {"unigram vocab entry of wrong shape", [](json& j) { j["model"] = {{"type", "Unigram"}, {"vocab", json::array({json::array({"a"})})}}; }, Kind::malformed},
        {"unigram score not a number", [](json& j) { j["model"] = {{"type", "Unigram"}, {"vocab", json::array({json::array({"a", "x"})})}}; }, Kind::malformed},
        {"unigram unk id out of range", [](json& j) { j["model"] = {{"type", "Unigram"}, {"unk_id", 5}, {"vocab", json::array({json::array({"a", -1.0})})}}; }, Kind::malformed},
        {"empty unigram vocab", [](json& j) { j["model"] = {{"type", "Unigram"}, {"vocab", json::array()}}; }, Kind::malformed},
    };
    for (const auto& c : cases) {
        // Starts again from the valid file, so the changes do not add up from case to case.
        json j = minimalBpe();
        c.mutate(j);
        EXPECT_EQ(loadError(j.dump()), c.kind) << c.what;
    }
    // Shapes of the streamed vocabulary and merges.
    EXPECT_EQ(loadError(R"({"model": {"type": "BPE", "vocab": {"a": 0}, "vocab": {"b": 1}, "merges": []}})"), Kind::malformed);
    // These inputs are written as text because a json object cannot hold the same key twice, and
    // to fix the exact form the reader meets. A fractional id must be refused, not cut down to 1.
    EXPECT_EQ(loadError(R"({"model": {"type": "BPE", "vocab": {"a": 1.5}, "merges": []}})"), Kind::malformed);
    EXPECT_EQ(loadError(R"({"model": {"type": "BPE", "vocab": {"a": {"id": 0}}, "merges": []}})"), Kind::malformed);
    // A merge written as a list must have exactly two parts, and in the next case both parts must
    // be strings.
    EXPECT_EQ(loadError(R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": [["a", "a", "a"]]}})"), Kind::malformed);
    EXPECT_EQ(loadError(R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": [[["a"], "a"]]}})"), Kind::malformed);
    EXPECT_EQ(loadError(R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": "a a"}})"), Kind::malformed);
    // A unigram entry is a pair with the token first and the score second; this one has a third
    // element, and the next has the two in the wrong order.
    EXPECT_EQ(loadError(R"({"model": {"type": "Unigram", "vocab": [["a", -1, 2]]}})"), Kind::malformed);
    EXPECT_EQ(loadError(R"({"model": {"type": "Unigram", "vocab": [[-1, "a"]]}})"), Kind::malformed);
    // Leaving out merges is an error, though an empty list is accepted in the case that follows.
    EXPECT_EQ(loadError(R"({"model": {"type": "BPE", "vocab": {"a": 0}}})"), Kind::malformed);
    // Lists deeper in the file are ordinary values, not the model's.
    EXPECT_EQ(loadError(R"({"other": {"model": {"vocab": 5}}, "model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}})"),
              std::nullopt);
    EXPECT_EQ(loadError("not json"), Kind::malformed);
    EXPECT_EQ(loadError("[1, 2]"), Kind::malformed);
    EXPECT_EQ(loadError(""), Kind::malformed);
    // The tokenizer part is valid in this and the next three cases, so the error must come from
    // the second document.
    EXPECT_EQ(loadError(minimalBpe().dump(), "{\"chat_template\": 5}"), Kind::malformed);
    EXPECT_EQ(loadError(minimalBpe().dump(), "{\"eos_token\": [1]}"), Kind::malformed);
    // The list form holds named templates, and with tool_use as its one entry there is no default
    // template to choose.
    EXPECT_EQ(loadError(minimalBpe().dump(), "{\"chat_template\": [{\"name\": \"tool_use\", \"template\": \"x\"}]}"), Kind::malformed);
    // The keys of this object are token ids written as strings, and x is not a number.
    EXPECT_EQ(loadError(minimalBpe().dump(), "{\"added_tokens_decoder\": {\"x\": {\"content\": \"q\"}}}"), Kind::malformed);
}

TEST(TokenizerLoading, SizeAndDepthLimits) {
    // A reader that calls itself for every bracket could exhaust the stack at this depth, so
    // nesting has to be counted and cut off. The same text is then placed in the config, since
    // both documents are parsed.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_EQ(loadError(deep), Kind::tooLarge);
    EXPECT_EQ(loadError(minimalBpe().dump(), "{\"a\":" + deep + "}"), Kind::tooLarge);

    TokenizerLimits small;
    small.maxTokenizerJsonBytes = 64;
    // The 100 spaces alone exceed the limit of 64 bytes. They are valid JSON white space, so the
    // size is the one thing wrong.
    EXPECT_EQ(loadError(minimalBpe().dump() + std::string(100, ' '), {}, small), Kind::tooLarge);
    TokenizerLimits fewTokens;
    // The minimal vocabulary has 4 tokens, one more than allowed.
    fewTokens.maxVocabularySize = 3;
    EXPECT_EQ(loadError(minimalBpe().dump(), {}, fewTokens), Kind::tooLarge);
    TokenizerLimits fewMerges;
    // The vocabulary here has 2 tokens and stays within the limit of 5, so the 1000 merges are
    // what must trip it: the merge list is bounded through the same setting.
    fewMerges.maxVocabularySize = 5;
    std::string manyMerges = R"({"model": {"type": "BPE", "vocab": {"a": 0, "aa": 1}, "merges": [)";
    // The comma goes before each entry except the first, which keeps the list valid JSON.
    for (int i = 0; i < 1000; ++i) manyMerges += std::string(i ? "," : "") + "\"a a\"";
    EXPECT_EQ(loadError(manyMerges + "]}}", {}, fewMerges), Kind::tooLarge);
    TokenizerLimits shortTokens;
    // The token ab takes 2 bytes, one over the limit.
    shortTokens.maxTokenBytes = 1;
    EXPECT_EQ(loadError(minimalBpe().dump(), {}, shortTokens), Kind::tooLarge);
    TokenizerLimits smallTemplate;
    // The template is 13 characters long against a limit of 10.
    smallTemplate.maxTemplateBytes = 10;
    EXPECT_EQ(loadError(minimalBpe().dump(), "{\"chat_template\": \"0123456789abc\"}", smallTemplate), Kind::tooLarge);
}

// The steps share one folder and build on each other: tokenizer.json is absent, then a directory,
// then a pipe, then a real file, and the config is added last. Reordering them changes what each
// check sees.
TEST(TokenizerLoading, FolderErrors) {
    tessaril::test::TempDir dir("tessaril-tok-hostile");
    // The folder counterpart of loadError: nullopt means that the folder loaded.
    const auto kindOf = [&](const std::filesystem::path& folder, const TokenizerLimits& limits = {}) -> std::optional<Kind> {
        try {
            Tokenizer::loadFromFolder(folder, limits);
        } catch (const TokenizerError& error) {
            return error.kind();
        }
        return std::nullopt;
    };
    EXPECT_EQ(kindOf(dir.path()), Kind::unreadable);  // no tokenizer.json
    EXPECT_EQ(kindOf(dir / "absent"), Kind::unreadable);
    std::filesystem::create_directory(dir / "tokenizer.json");
    EXPECT_EQ(kindOf(dir.path()), Kind::unreadable);  // a folder, not a file
    std::filesystem::remove(dir / "tokenizer.json");
    // ASSERT stops the test if the pipe cannot be made; otherwise the next check would pass merely
    // because the file is absent.
    ASSERT_EQ(mkfifo((dir / "tokenizer.json").c_str(), 0600), 0);
    EXPECT_EQ(kindOf(dir.path()), Kind::unreadable);  // a pipe would block a reader
    // The pipe has to go before the real file is written, since opening a pipe for writing waits
    // for a reader.
    std::filesystem::remove(dir / "tokenizer.json");
    tessaril::test::writeFile(dir / "tokenizer.json", minimalBpe().dump());
    // tokenizer_config.json does not exist yet, so this also shows that it is optional.
    EXPECT_EQ(kindOf(dir.path()), std::nullopt);
    TokenizerLimits small;
    // The config has a byte limit of its own, and the tokenizer file is still read under its
    // default limit.
    small.maxConfigJsonBytes = 4;
    tessaril::test::writeFile(dir / "tokenizer_config.json", "{\"eos_token\": \"c\"}");
    EXPECT_EQ(kindOf(dir.path(), small), Kind::tooLarge);
    tessaril::test::writeFile(dir / "tokenizer_config.json", "{\"eos_token\": ");
    EXPECT_EQ(kindOf(dir.path()), Kind::malformed);
    // The eos token is valid while the template has an if without a condition, so the two can be
    // checked apart.
    tessaril::test::writeFile(dir / "tokenizer_config.json", "{\"eos_token\": \"c\", \"chat_template\": \"{% if %}\"}");
    const auto t = Tokenizer::loadFromFolder(dir.path());
    // The config names the token by its text, c, which the vocabulary maps to 3.
    EXPECT_EQ(t->eosTokenId(), 3);
    // A broken template does not stop the tokenizer from loading; using it reports the syntax error.
    try {
        t->renderChatTemplate(TemplateJson::array());
        FAIL() << "expected a syntax error";
    } catch (const TokenizerError& error) {
        EXPECT_EQ(error.kind(), Kind::templateSyntax);
    }
}

TEST(TokenizerLoading, HostileRegularExpressionDoesNotHang) {
    json j = minimalBpe();
    // The nested repetition can split a run of 40 letters in about 2^39 ways, and the final b
    // makes every one of them fail at the end anchor. A backtracking matcher without a limit would
    // try them all.
    j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(a+)+$"}}}, {"behavior", "Isolated"}};
    const auto t = Tokenizer::loadFromJson(j.dump());
    try {
        // The pattern compiles, so loading succeeds and the error appears when text is encoded. It
        // is reported as invalidArgument.
        t->encode(std::string(40, 'a') + "b");
        FAIL() << "expected the match to give up";
    } catch (const TokenizerError& error) {
        EXPECT_EQ(error.kind(), Kind::invalidArgument);
    }
}

TEST(TokenizerLoading, GarbagePrecompiledMapNormalisesWithoutCrashing) {
    // A trie of random units: lookups that leave the trie or the string table end the match.
    std::string blob;
    // The blob begins with the trie's size in bytes: 64 bytes are 16 units of 4. The loop below
    // then writes those 16 units and 8 more words, which serve as a 32-byte string table, for 100
    // bytes in all.
    const std::uint32_t trieBytes = 64;
    blob.append(reinterpret_cast<const char*>(&trieBytes), 4);
    // A fixed seed and unsigned arithmetic, which wraps modulo 2^32, give the same garbage on
    // every run, so a failure can be repeated.
    std::uint32_t state = 12345;
    for (int i = 0; i < 16 + 8; ++i) {
        state = state * 1103515245u + 12345u;
        blob.append(reinterpret_cast<const char*>(&state), 4);
    }
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // Base64 turns 3 bytes into 4 characters. The 100 bytes make 33 full groups and one last byte,
    // so the text ends in two = signs. The casts to unsigned char keep bytes above 127 from being
    // sign-extended over their neighbours in the group.
    for (std::size_t i = 0; i < blob.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(blob[i])) << 16) |
                                (i + 1 < blob.size() ? std::uint32_t(static_cast<unsigned char>(blob[i + 1])) << 8 : 0) |
                                (i + 2 < blob.size() ? static_cast<unsigned char>(blob[i + 2]) : 0);
        encoded += alphabet[(n >> 18) & 63];
        encoded += alphabet[(n >> 12) & 63];
        encoded += i + 1 < blob.size() ? alphabet[(n >> 6) & 63] : '=';
        encoded += i + 2 < blob.size() ? alphabet[n & 63] : '=';
    }
    json j = minimalBpe();
    j["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", encoded}};
    // Loading must succeed, because the declared sizes are consistent. The bad units are met when
    // text is looked up in the trie.
    const auto t = Tokenizer::loadFromJson(j.dump());
    std::string every;
    // Covers every ASCII character except zero, and the text added next brings in characters of 3
    // and 4 bytes in UTF-8, so lookups start from many different bytes.
    for (int c = 1; c < 128; ++c) every.push_back(static_cast<char>(c));
    every += "中文 😀";
    // The ids are not checked, since garbage has no right answer; what matters is that encoding
    // ends normally.
    EXPECT_NO_THROW(t->encode(every));
}

}  // namespace
}  // namespace tessaril::tokenizer
