// The text tokenizer and the codec-token sampler against the independent reference in
// tests/tools (a tiny BPE vocabulary trained on mixed Chinese/English text; the sampler's draws),
// plus the edge cases of both.
#include "tts-service/model/qwen_tts_sampling.h"
#include "tts-service/model/qwen_tts_tokenizer.h"

#include "tests/support/TempDir.hpp"
#include "tests/tts-engine/TinySpeechModel.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tessaril::test::TempDir;

// Everything the tests take from the reference script. The directory is kept next to the parsed
// JSON because load() still reads the tokenizer files from its "tok" folder during the tests, so
// it has to live as long as the suite.
struct Reference {
    TempDir dir;
    bool ok = false;
    nlohmann::json tokens, sampler;
};

// Set only between SetUpTestSuite and TearDownTestSuite; all tests of the fixture share the one
// object and just read it.
Reference* g_ref = nullptr;

std::vector<int> idsOf(const int32_t* ids, int n) { return std::vector<int>(ids, ids + n); }

class TtsText : public testing::Test {
protected:
    // The script runs once for the whole suite, not once per test. runPython gives 0 only when the
    // script exits normally with status 0, so a missing interpreter (127) or a killed child (-1)
    // also leaves ok false, and the JSON files are then not opened.
    static void SetUpTestSuite() {
        g_ref = new Reference();
        g_ref->ok =
            tts_test::runPython(tts_test::toolPath("qwen3_tts_text_reference.py"), {g_ref->dir.path().string()}) == 0;
        if (g_ref->ok) {
            g_ref->tokens = nlohmann::json::parse(std::ifstream(g_ref->dir.path() / "tokenizer_expected.json"));
            g_ref->sampler = nlohmann::json::parse(std::ifstream(g_ref->dir.path() / "sampler_cases.json"));
        }
    }
    static void TearDownTestSuite() {
        delete g_ref;
        g_ref = nullptr;
    }
    // A fatal failure here makes GoogleTest skip the test body, so no test works with empty JSON.
    // This also holds for tests that use no reference data.
    void SetUp() override { ASSERT_TRUE(g_ref->ok) << "the reference script failed"; }

    // Frees the tokenizer when the test scope ends, including the early return of a failed ASSERT.
    // It is passed by reference to load(), since a copy would free the same pointer a second time.
    struct Tok {
        qwen_tokenizer* t = nullptr;
        ~Tok() { qwen_tokenizer_free(t); }
    };
    static void load(Tok& tok, std::string* messages = nullptr) {
        // The loader reports on stderr, so its text is captured both to keep the test log quiet
        // and to hand it to the caller. GoogleTest allows one stderr capture at a time, so load()
        // must not be called while another is open.
        testing::internal::CaptureStderr();
        tok.t = qwen_tokenizer_load((g_ref->dir.path() / "tok").c_str());
        std::string err = testing::internal::GetCapturedStderr();
        if (messages) *messages = err;
    }
};

TEST_F(TtsText, TokenizerMatchesTheReferenceOnMixedText) {
    Tok tok;
    std::string messages;
    load(tok, &messages);
    ASSERT_NE(tok.t, nullptr);
    const nlohmann::json& e = g_ref->tokens;
    EXPECT_EQ(tok.t->max_id, e["max_id"].get<int>());
    EXPECT_EQ(tok.t->vocab_count, e["vocab_count"].get<int>());
    // The size follows the highest id and not the number of entries, so unused ids in between
    // count too: a max_id of 151700 gives 151701.
    EXPECT_EQ(qwen_tokenizer_vocab_size(tok.t), e["max_id"].get<int>() + 1);
    // The comment, blank and malformed lines of merges.txt add no rule.
    EXPECT_NE(messages.find("tokenizer: loaded " + std::to_string(e["merges"].get<int>()) + " merge rules\n"),
              std::string::npos) << messages;
    EXPECT_NE(messages.find("tokenizer: loaded " + std::to_string(e["vocab_count"].get<int>()) +
                            " vocab entries (max_id=151700)\n"),
              std::string::npos) << messages;

    for (const auto& c : e["encode"]) {
        std::string text = c["text"];
        SCOPED_TRACE(text);
        int n = -1;
        int32_t* ids = qwen_tokenizer_encode(tok.t, text.c_str(), &n);
        ASSERT_NE(ids, nullptr);
        EXPECT_EQ(idsOf(ids, n), c["ids"].get<std::vector<int>>());
        // Decoding gives the text back (every byte is a token of the vocabulary).
        int len = -1;
        char* back = qwen_tokenizer_decode(tok.t, ids, n, &len);
        ASSERT_NE(back, nullptr);
        // The string is built from the returned length, so the comparison covers exactly the
        // decoded bytes and does not depend on a terminator.
        EXPECT_EQ(std::string(back, (size_t)len), text);
        free(back);
        free(ids);
        std::vector<int> starts(64), lengths(64);
        // The last argument is the number of slots in both arrays. The reference lists piece
        // lengths only, so starts is not compared here; PiecesFollowTheByteClassRules uses both.
        int pieces = qwen_tokenizer_pieces(text.c_str(), starts.data(), lengths.data(), 64);
        lengths.resize((size_t)pieces);
        EXPECT_EQ(lengths, c["pieces"].get<std::vector<int>>());
    }
    for (const auto& c : e["para"]) {
        std::string text = c["text"];
        SCOPED_TRACE(text);
        int n = -1;
        int32_t* ids = qwen_tokenizer_encode_para(tok.t, text.c_str(), &n);
        ASSERT_NE(ids, nullptr);  // an empty text gives an empty array, not null
        EXPECT_EQ(idsOf(ids, n), c["ids"].get<std::vector<int>>());
        free(ids);
    }
    // The lookup takes the whole string as one vocabulary key, without splitting it into pieces,
    // and gives -1 for an unknown key.
    EXPECT_EQ(qwen_tokenizer_get_special_token(tok.t, "<|im_end|>"), 151645);
    EXPECT_EQ(qwen_tokenizer_get_special_token(tok.t, "\xF0\x9F\x99\x82smile"), 151700);  // surrogate pair escape
    EXPECT_EQ(qwen_tokenizer_get_special_token(tok.t, "<|nothing|>"), -1);
}

TEST_F(TtsText, PiecesFollowTheByteClassRules) {
    // The expected splits show the rules. Digits go in groups of up to three, so "12345" is 123
    // and 45. A single space or other symbol joins the letters after it (" world", "(word",
    // "_start"), while two spaces form a piece of their own. Contraction endings match in either
    // case. Complete multi-byte characters count as letters, full-width punctuation included, so
    // the Chinese sentence stays whole.
    struct {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"hello world", {"hello", " world"}},
        {"hello  world", {"hello", "  ", "world"}},
        {"hello \nworld", {"hello", " \n", "world"}},
        {"12345", {"123", "45"}},
        {"a 1234", {"a", " 123", "4"}},
        {"don't", {"don", "'t"}},
        {"x'Re", {"x", "'Re"}},
        {"we'LL", {"we", "'LL"}},
        {"(word) x", {"(word", ")", " x"}},
        {"我们今天去公园散步，天气很好。", {"我们今天去公园散步，天气很好。"}},
        {"...\r\nnext", {"...\r\n", "next"}},
        {"a\xE4\xB8", {"a", "\xE4\xB8"}},  // a sequence cut by the end is not a letter
        {"<|im_start|>", {"<|", "im", "_start", "|>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<int> starts(16), lengths(16);
        int n = qwen_tokenizer_pieces(c.text, starts.data(), lengths.data(), 16);
        std::vector<std::string> got;
        // The second bound keeps the loop inside the 16 slots even when the returned count is
        // larger.
        for (int i = 0; i < n && i < 16; ++i) got.emplace_back(c.text + starts[i], (size_t)lengths[i]);
        EXPECT_EQ(got, c.pieces);
    }
}

TEST_F(TtsText, TokenizerInputErrors) {
    TempDir empty;
    testing::internal::CaptureStderr();
    // With neither file present the message names vocab.json, which fixes the file the loader
    // complains about first.
    EXPECT_EQ(qwen_tokenizer_load(empty.path().c_str()), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tokenizer: cannot open " + (empty.path() / "vocab.json").string()), std::string::npos);

    // Both files exist from here on, so the null result has to come from the content: the top
    // level is an array where an object is needed. Each temporary stream closes at the end of its
    // statement, so the data is on disk before the load.
    std::ofstream(empty.path() / "vocab.json") << "[\"not an object\"]";
    std::ofstream(empty.path() / "merges.txt") << "";
    testing::internal::CaptureStderr();
    EXPECT_EQ(qwen_tokenizer_load(empty.path().c_str()), nullptr);
    testing::internal::GetCapturedStderr();

    Tok tok;
    load(tok);
    ASSERT_NE(tok.t, nullptr);
    // Starts at a value other than 0, so the check below shows that encode wrote the count itself.
    // Empty text gives null here, unlike encode_para, which returns an empty array for it.
    int n = 5;
    EXPECT_EQ(qwen_tokenizer_encode(tok.t, "", &n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(qwen_tokenizer_encode(nullptr, "x", &n), nullptr);
    EXPECT_EQ(qwen_tokenizer_encode_para(nullptr, "x", &n), nullptr);
}

TEST_F(TtsText, SamplerMatchesTheReferenceDrawForDraw) {
    for (const auto& c : g_ref->sampler) {
        int n = c["n"];
        SCOPED_TRACE("n " + std::to_string(n) + " top_k " + std::to_string(c["top_k"].get<int>()));
        // Seeded once per case: the generator state runs on from draw to draw, so the rows must be
        // sampled in the order of the file.
        qwen_set_seed(c["seed"].get<uint32_t>());
        std::vector<int> history = c["history"].get<std::vector<int>>();
        std::vector<int> draws;
        for (const auto& row : c["logits"]) {
            // The sampler overwrites the buffer it is given, so it works on a copy of the row.
            std::vector<float> logits = row.get<std::vector<float>>();
            ASSERT_EQ((int)logits.size(), n);
            int tok = qwen_tts_sample(logits.data(), n, c["top_k"], history.data(), (int)history.size(),
                                      c["temperature"].get<float>(), c["top_p"].get<float>(),
                                      c["penalty"].get<float>());
            draws.push_back(tok);
            // Each drawn token joins the history, so the repetition penalty of the next row
            // already sees it. The data pointer is fetched again for each call because push_back
            // may move the storage.
            history.push_back(tok);
        }
        EXPECT_EQ(draws, c["draws"].get<std::vector<int>>());
        // Equal final states show that the generator also advanced as in the reference, which
        // equal tokens alone would not prove.
        EXPECT_EQ(qwen_get_seed(), c["final_seed"].get<uint32_t>());
    }
}

// These checks rely on the sampler working in place. At temperature 0 the buffer holds the
// penalised logits afterwards; at temperature 1 it holds probabilities, with 0 for each entry that
// was filtered out.
TEST_F(TtsText, SamplerEdgeCases) {
    // Temperature 0: the first maximum, NaN never wins, the generator does not move.
    qwen_set_seed(1234);
    std::vector<float> l = {0.5f, NAN, 2.0f, 2.0f, -1.0f};
    EXPECT_EQ(qwen_tts_sample(l.data(), 5, 50, nullptr, 0, 0.0f, 1.0f, 1.0f), 2);
    EXPECT_EQ(qwen_get_seed(), 1234u);

    // Repetition penalty once per occurrence: positive logits divided, negative ones multiplied.
    std::vector<float> p = {2.0f, -2.0f, 1.0f};
    // Tokens 0 and 1 occur twice and are penalised twice: 2.0 becomes about 1.814 and -2.0 becomes
    // -2.205. Ids 7 and -1 lie outside the three logits and must be ignored, and token 2 is
    // absent, so its logit stays exactly 1.0.
    int hist[] = {0, 1, 0, 1, 7, -1};
    qwen_tts_sample(p.data(), 3, 0, hist, 6, 0.0f, 1.0f, 1.05f);
    EXPECT_FLOAT_EQ(p[0], 2.0f * (1.0f / 1.05f) * (1.0f / 1.05f));
    EXPECT_FLOAT_EQ(p[1], -2.0f * 1.05f * 1.05f);
    EXPECT_EQ(p[2], 1.0f);

    // Top-k keeps every value equal to the k-th: 50 distinct leading values plus a tie at 50/51.
    std::vector<float> k(200, -5.0f);
    // Puts 10.0 down to 5.1 at indices 0, 3, ... 147 and leaves -5 elsewhere. Softmax would give
    // even -5 a positive share, so counting the positive entries after the call counts those that
    // top-k kept.
    for (int i = 0; i < 50; ++i) k[(size_t)i * 3] = 10.0f - 0.1f * (float)i;
    // Copied before the first call, which turns k into probabilities.
    std::vector<float> k2 = k;
    qwen_tts_sample(k.data(), 200, 50, nullptr, 0, 1.0f, 1.0f, 1.0f);
    EXPECT_EQ(std::count_if(k.begin(), k.end(), [](float v) { return v > 0.0f; }), 50);
    // Index 199 held the filler value and now equals the 50th largest, so 51 entries survive a
    // top_k of 50.
    k2[199] = k2[49 * 3];
    qwen_tts_sample(k2.data(), 200, 50, nullptr, 0, 1.0f, 1.0f, 1.0f);
    EXPECT_EQ(std::count_if(k2.begin(), k2.end(), [](float v) { return v > 0.0f; }), 51);

    // Top-p 1.0 filters nothing; top-p keeps the entry that crosses the threshold.
    std::vector<float> u(10, 0.0f);
    qwen_tts_sample(u.data(), 10, 0, nullptr, 0, 1.0f, 1.0f, 1.0f);
    EXPECT_EQ(std::count_if(u.begin(), u.end(), [](float v) { return v > 0.0f; }), 10);
    // Logarithms of probabilities, so softmax gives back 0.5, 0.3 and 0.2. With top_p 0.6 the
    // first entry alone falls short, the second brings the sum to 0.8 and is kept, and the third
    // is dropped. The two survivors are rescaled to a sum of 1.
    std::vector<float> q = {std::log(0.5f), std::log(0.3f), std::log(0.2f)};
    qwen_tts_sample(q.data(), 3, 0, nullptr, 0, 1.0f, 0.6f, 1.0f);
    EXPECT_GT(q[0], 0.0f);
    EXPECT_GT(q[1], 0.0f);
    EXPECT_EQ(q[2], 0.0f);
    EXPECT_NEAR(q[0] + q[1], 1.0f, 1e-6f);

    // No probability mass at all: the last index.
    std::vector<float> nan(4, NAN);
    EXPECT_EQ(qwen_tts_sample(nan.data(), 4, 0, nullptr, 0, 1.0f, 1.0f, 1.0f), 3);

    // The same seed and logits give the same token on another thread.
    std::vector<float> base(3072);
    for (int i = 0; i < 3072; ++i) base[(size_t)i] = std::sin(0.7f * (float)i) * 4.0f;
    // Seeds inside the lambda, so the seed is set on the same thread that draws. The tokens drawn
    // so far serve as the history, and base is copied for each draw because the call overwrites
    // its input.
    auto draw = [&](uint32_t seed) {
        qwen_set_seed(seed);
        std::vector<int> out;
        for (int t = 0; t < 5; ++t) {
            std::vector<float> x = base;
            out.push_back(qwen_tts_sample(x.data(), 3072, 50, out.data(), (int)out.size(), 0.9f, 1.0f, 1.05f));
        }
        return out;
    };
    std::vector<int> here = draw(99), there;
    // The join comes before the comparison, so the other thread has finished writing its result
    // when it is read.
    std::thread([&] { there = draw(99); }).join();
    EXPECT_EQ(here, there);
    // Another seed must change the tokens; otherwise the equality above could come from a sampler
    // that ignores the seed.
    EXPECT_NE(here, draw(100));
}

}  // namespace

namespace {

// Hex digits of either case are accepted, so both spellings of é become the bytes C3 A9. A
// surrogate pair joins into one four-byte character, while a lone surrogate is kept as its own
// three bytes, ED A0 BD.
TEST_F(TtsText, VocabularyKeysDecodeJsonEscapesAndTablesStopAtTwoThirds) {
    TempDir dir;
    std::ofstream(dir.path() / "vocab.json")
        << "  {\"tab\\there\": 1, \"nl\\n\\r\\b\\f\": 2,\"\\u00E9t\\u00e9\": 3, \"x\\/y\\\"z\": 4,"
           "\"lone\\ud83d\": 5, \"pair\\ud83d\\ude42\": 6, \"digits\": 123456, \"dup\": 7, \"dup\": 8}";
    std::ofstream(dir.path() / "merges.txt") << "#version\nt a\n";
    testing::internal::CaptureStderr();
    qwen_tokenizer* tok = qwen_tokenizer_load(dir.path().c_str());
    testing::internal::GetCapturedStderr();
    ASSERT_NE(tok, nullptr);
    struct {
        const char* key;
        int id;
    } cases[] = {{"tab\there", 1},        {"nl\n\r\b\f", 2},         {"\xC3\xA9t\xC3\xA9", 3}, {"x/y\"z", 4},
                 {"lone\xED\xA0\xBD", 5}, {"pair\xF0\x9F\x99\x82", 6}, {"digits", 123456},       {"dup", 8}};
    for (const auto& c : cases) EXPECT_EQ(qwen_tokenizer_get_special_token(tok, c.key), c.id) << c.key;
    EXPECT_EQ(tok->max_id, 123456);
    // Nine entries were read but only eight keys are distinct: "dup" is counted twice, takes one
    // slot, and keeps the later id 8.
    EXPECT_EQ(tok->vocab_count, 9);
    EXPECT_EQ(tok->vocab_used, 8);
    EXPECT_STREQ(tok->id_to_token[4], "x/y\"z");
    // An id inside the range that no entry uses has a null token string, so code that walks the
    // ids must expect null.
    EXPECT_EQ(tok->id_to_token[9], nullptr);
    qwen_tokenizer_free(tok);

    // A table takes insertions while it is less than two-thirds full, then refuses even updates.
    qwen_tok_entry table[6] = {};
    int32_t used = 0;
    const char* keys[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ht_set(table, 6, &used, keys[i], 1, i), i < 4 ? 1 : 0) << keys[i];
    EXPECT_EQ(used, 4);
    EXPECT_EQ(ht_set(table, 6, &used, "a", 1, 42), 0);
    // The keys passed in are string literals, so what is freed here are the table's own heap
    // copies. Free slots hold null, which free() accepts.
    for (auto& e : table) free(e.key);
}

}  // namespace
