/*
 * Writes small JSON model folders into temporary directories and checks what the configuration
 * loader makes of them. A test usually creates a context on a folder, runs load_config to fill the
 * talker, code predictor and decoder fields, and then, where it matters, calls
 * qwen_tts_validate_config or qwen_tts_read_model_facts on the same context. These are separate
 * steps: a shape can load and still fail validation, and the model facts can be read without
 * load_config. The loader writes to stderr, so loads run between CaptureStderr and
 * GetCapturedStderr. The remaining tests call the language, speaker, JSON, clock and cache helpers
 * directly.
 */
#include "tts-service/model/qwen_tts_config.h"

#include "tests/support/TempDir.hpp"
#include "tests/support/GermanLocale.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <locale.h>
#include <stdlib.h>
#include <time.h>

namespace {

// A throwaway model folder. Files are written by relative path, parent folders included, so
// "speech_tokenizer/config.json" needs no preparation.
struct ModelFolder {
    tessaril::test::TempDir dir;
    void write(const std::string& rel, const std::string& text) {
        auto p = dir.path() / rel;
        std::filesystem::create_directories(p.parent_path());
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a load can read it. Opening truncates, so writing the same path twice
        // replaces the text.
        std::ofstream(p) << text;
    }
    // Returns a fresh string, so a c_str() taken from it in a call is valid only until that
    // statement ends.
    std::string path() const { return dir.path().string(); }
};

// The nested code predictor object stands before the talker's own keys and repeats their names, so
// a plain search for the first match would land in the wrong object. intermediate_size tells the
// two apart: 128 nested, 160 in the talker.
const char* kConfig = R"({
  "tts_model_type": "base",
  "speaker_encoder_config": {"enc_dim": 192},
  "talker_config": {
    "code_predictor_config": {"hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4,
                              "num_key_value_heads": 2, "head_dim": 16, "intermediate_size": 128},
    "text_hidden_size": 96,
    "hidden_size": 64,
    "num_hidden_layers": 2,
    "num_attention_heads": 4,
    "num_key_value_heads": 2,
    "head_dim": 16,
    "intermediate_size": 160,
    "codec_vocab_size": 999,
    "codebook_size": 1000,
    "rms_norm_eps": 1e-05,
    "rope_theta": 10000,
    "spk_id": {"ryan": 3061, "serena": 3066}
  }
})";

}  // namespace

TEST(TtsEngineConfig, ReadsTheTalkerObjectNotItsNestedObjects) {
    ModelFolder m;
    m.write("config.json", kConfig);
    m.write("speech_tokenizer/config.json", R"({"decoder_config": {"hidden_size": 256, "sliding_window": 36,
        "rope_theta": 5000.0}, "encoder_config": {"hidden_size": 7}})");
    qwen_tts_ctx* ctx = qwen_tts_ctx_create(m.path().c_str(), 1, 1, 0);
    ASSERT_NE(ctx, nullptr);
    testing::internal::CaptureStderr();
    ASSERT_EQ(load_config(ctx), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // The progress lines are matched to the final newline, so their wording is part of what is
    // tested.
    EXPECT_NE(err.find("[CONFIG] After talker parse: num_layers=2\n"), std::string::npos);
    EXPECT_NE(err.find("[CONFIG] After CP parse: cp_num_layers=2, talker num_layers=2\n"), std::string::npos);
    EXPECT_EQ(ctx->hidden_size, 64);  // not the nested Code Predictor value first in the text
    EXPECT_EQ(ctx->text_hidden_size, 96);
    EXPECT_EQ(ctx->intermediate_size, 160);
    EXPECT_FLOAT_EQ(ctx->rms_norm_eps, 1e-5f);
    EXPECT_FLOAT_EQ(ctx->rope_theta, 10000.0f);
    // The file says 999 and 1000 for these two keys, yet 3072 and 2048 are expected: the loaded
    // context does not take them from the configuration.
    EXPECT_EQ(ctx->codec_vocab_size, 3072);
    EXPECT_EQ(ctx->codebook_size, 2048);
    EXPECT_EQ(ctx->cp_hidden_size, 64);
    EXPECT_EQ(ctx->cp_num_hidden_layers, 2);
    EXPECT_EQ(ctx->cp_intermediate_size, 128);
    EXPECT_EQ(ctx->dec_hidden_size, 256);
    EXPECT_EQ(ctx->dec_sliding_window, 36);
    EXPECT_FLOAT_EQ(ctx->dec_rope_theta, 5000.0f);
    EXPECT_EQ(ctx->dec_num_quantizers, 16);  // default inside a present decoder object
    // A caller that wants only the verdict may pass a null reason buffer with size 0.
    EXPECT_EQ(qwen_tts_validate_config(ctx, nullptr, 0), 0);

    ASSERT_EQ(qwen_tts_read_model_facts(ctx), 0);
    EXPECT_EQ(ctx->is_base, 1);
    EXPECT_EQ(ctx->speaker_enc_dim, 192);
    ASSERT_EQ(ctx->speaker_count, 2);
    // The table keeps the order of the JSON text: "ryan" is entry 0 and "serena" entry 1.
    EXPECT_STREQ(ctx->speaker_names[1], "serena");
    EXPECT_EQ(ctx->speaker_slots[1], 3066);
    // Lookup ignores case. "eric" is not in this model's table of two and still resolves to 2875,
    // so a name the model does not list is not refused outright.
    EXPECT_EQ(qwen_tts_resolve_speaker(ctx, "SERENA"), 3066);
    EXPECT_EQ(qwen_tts_resolve_speaker(ctx, "eric"), 2875);
    qwen_tts_ctx_free(ctx);
}

TEST(TtsEngineConfig, DefaultsAndMissingParts) {
    ModelFolder m;
    m.write("config.json", R"({"talker_config": {"num_hidden_layers": 4}, "tts_model_type": "custom_voice",
        "spk_id": { }})");
    qwen_tts_ctx* ctx = qwen_tts_ctx_create(m.path().c_str(), 1, 0, 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(load_config(ctx), 0);
    testing::internal::GetCapturedStderr();
    // The talker object is present but lacks this key, so the default applies. The code predictor
    // and decoder have no object at all, and their fields stay 0 instead of taking defaults.
    EXPECT_EQ(ctx->hidden_size, 1024);
    EXPECT_EQ(ctx->num_hidden_layers, 4);
    EXPECT_EQ(ctx->cp_num_hidden_layers, 0);
    EXPECT_EQ(ctx->cp_hidden_size, 0);
    // This relies on the test's working directory holding no "speech_tokenizer_config.json",
    // because the loader looks there when the model folder has no tokenizer file.
    EXPECT_EQ(ctx->dec_hidden_size, 0);
    ASSERT_EQ(qwen_tts_read_model_facts(ctx), 0);
    EXPECT_EQ(ctx->voice_design, 1);
    EXPECT_EQ(ctx->is_base, 0);
    EXPECT_EQ(ctx->speaker_count, 0);
    // Generation defaults.
    EXPECT_FLOAT_EQ(ctx->temperature, 0.9f);
    EXPECT_EQ(ctx->top_k, 50);
    EXPECT_EQ(ctx->speaker_id, 3061);
    EXPECT_EQ(ctx->language_id, -1);
    EXPECT_EQ(ctx->decoder_chunk_frames, 10);
    EXPECT_EQ(ctx->eos_strategy, 1);
    qwen_tts_ctx_free(ctx);

    ModelFolder none;
    // One context is tried twice: first with no config.json, then with one that has no
    // "talker_config". Both give -1, and the context must still be freed by the caller.
    qwen_tts_ctx* bad = qwen_tts_ctx_create(none.path().c_str(), 1, 0, 0);
    EXPECT_EQ(load_config(bad), -1);
    none.write("config.json", R"({"other": {}})");
    EXPECT_EQ(load_config(bad), -1);
    qwen_tts_ctx_free(bad);
    // An overlong path is refused at creation with null, so there is no context to free.
    EXPECT_EQ(qwen_tts_ctx_create(std::string(600, 'a').c_str(), 1, 0, 0), nullptr);
}

// The model's kind, speaker-encoder width and speaker table come from "config.json": an empty "spk_id"
// object marks a voice-design model only when the model is not a base model.
TEST(TtsEngineConfig, ModelFactsFollowTheModelKind) {
    struct Case {
        const char* config;
        int isBase, voiceDesign, speakers, encDim;
    };
    // "base_large" counts as a base model, so the type need not equal "base" exactly. The type
    // "voice_design" alone does not set the flag; an empty "spk_id" does, even with a tab between
    // its braces. The width is 0 without "speaker_encoder_config" and 1024 when that object is
    // there but no "enc_dim" follows it. An "enc_dim" in a later object is taken (256), while one
    // standing before it is ignored (512 gives 1024).
    const Case cases[] = {
        {R"({"tts_model_type": "base", "spk_id": { }})", 1, 0, 0, 0},
        {R"({"tts_model_type": "custom_voice", "spk_id": {	}})", 0, 1, 0, 0},
        {R"({"tts_model_type": "custom_voice", "spk_id": {"ryan": 3061}})", 0, 0, 1, 0},
        {R"({"tts_model_type" : "base_large", "spk_id": {"a": 1, "b": 2}})", 1, 0, 2, 0},
        {R"({"tts_model_type": "voice_design"})", 0, 0, 0, 0},
        {R"({"speaker_encoder_config": {"sample_rate": 24000}, "other": {"enc_dim": 256}})", 0, 0, 0, 256},
        {R"({"speaker_encoder_config": {"sample_rate": 24000}})", 0, 0, 0, 1024},
        {R"({"enc_dim": 512, "speaker_encoder_config": {}})", 0, 0, 0, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        ModelFolder m;
        m.write("config.json", c.config);
        qwen_tts_ctx* ctx = qwen_tts_ctx_create(m.path().c_str(), 1, 0, 0);
        ASSERT_EQ(qwen_tts_read_model_facts(ctx), 0);
        EXPECT_EQ(ctx->is_base, c.isBase);
        EXPECT_EQ(ctx->voice_design, c.voiceDesign);
        EXPECT_EQ(ctx->speaker_count, c.speakers);
        EXPECT_EQ(ctx->speaker_enc_dim, c.encDim);
        qwen_tts_ctx_free(ctx);
    }
}

// The speech tokenizer's configuration comes from the model folder; only when the folder has none is the
// working directory's "speech_tokenizer_config.json" read, and with neither the decoder fields stay 0.
TEST(TtsEngineConfig, TheDecoderConfigurationFallsBackToTheWorkingDirectory) {
    ModelFolder m, elsewhere;
    m.write("config.json", kConfig);
    elsewhere.write("speech_tokenizer_config.json", R"({"decoder_config": {"hidden_size": 7, "num_hidden_layers": 3}})");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(elsewhere.dir.path());
    // Restores the working directory on every way out, including a failed ASSERT, which returns
    // from the test. It is declared after the folders, so it is destroyed first and the process
    // has left "elsewhere" before that folder goes.
    struct Back {
        std::filesystem::path to;
        ~Back() { std::filesystem::current_path(to); }
    } back{previous};

    qwen_tts_ctx* ctx = qwen_tts_ctx_create(m.path().c_str(), 1, 0, 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(load_config(ctx), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx->dec_hidden_size, 7) << "did not read the working directory's file";
    EXPECT_EQ(ctx->dec_num_hidden_layers, 3);

    // Neither file: the decoder fields stay 0.
    std::filesystem::remove(elsewhere.dir.path() / "speech_tokenizer_config.json");
    // A new context is needed here, since ctx already holds 7 and 3 from the first load and could
    // not show fields that were never set.
    qwen_tts_ctx* bare = qwen_tts_ctx_create(m.path().c_str(), 1, 0, 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(load_config(bare), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bare->dec_hidden_size, 0);
    EXPECT_EQ(bare->dec_num_hidden_layers, 0);
    qwen_tts_ctx_free(bare);
    // Put back so that both files exist for the last load; otherwise it would not show which one
    // wins.
    elsewhere.write("speech_tokenizer_config.json", R"({"decoder_config": {"hidden_size": 7, "num_hidden_layers": 3}})");

    // The model's own file wins over the working directory's.
    m.write("speech_tokenizer/config.json", R"({"decoder_config": {"hidden_size": 512, "num_hidden_layers": 2}})");
    testing::internal::CaptureStderr();
    // Loading the same context again replaces the earlier 7 and 3 with 512 and 2.
    ASSERT_EQ(load_config(ctx), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx->dec_hidden_size, 512);
    EXPECT_EQ(ctx->dec_num_hidden_layers, 2);
    qwen_tts_ctx_free(ctx);
}

// More layers than the per-layer arrays hold, or shapes the kernels cannot run, are refused
// cleanly at load instead of overflowing the arrays later.
TEST(TtsEngineConfig, ValidationRefusesShapesTheEngineCannotHold) {
    struct Case {
        const char* talker;
        const char* reason;
    };
    // Each fragment becomes the whole body of "talker_config", and the other keys take their
    // defaults. 65 and 17 are the first counts past the limits of 64 and 16; 6 heads over 4
    // key-value heads leave a remainder of 2.
    const Case cases[] = {
        {R"("num_hidden_layers": 65)", "talker num_hidden_layers 65 outside 1..64"},
        {R"("num_hidden_layers": 0)", "talker num_hidden_layers 0 outside 1..64"},
        {R"("code_predictor_config": {"num_hidden_layers": 17}, "num_hidden_layers": 2)",
         "code predictor num_hidden_layers 17 outside 1..16"},
        {R"("num_attention_heads": 6, "num_key_value_heads": 4)",
         "num_attention_heads 6 is not a multiple of num_key_value_heads 4"},
        {R"("hidden_size": -5)", "hidden_size must be positive (found -5)"},
        {R"("head_dim": 15)", "head_dim 15 is odd"},
        {R"("rms_norm_eps": 0)", "rms_norm_eps and rope_theta must be positive"},
        {R"("code_predictor_config": {"num_key_value_heads": 0})",
         "code predictor num_key_value_heads must be positive (found 0)"},
    };
    for (const Case& c : cases) {
        ModelFolder m;
        m.write("config.json", std::string(R"({"talker_config": {)") + c.talker + "}}");
        qwen_tts_ctx* ctx = qwen_tts_ctx_create(m.path().c_str(), 1, 0, 0);
        testing::internal::CaptureStderr();
        // load_config accepts these shapes and returns 0; the refusal comes from
        // qwen_tts_validate_config, so a caller has to run both.
        ASSERT_EQ(load_config(ctx), 0) << c.talker;
        char reason[256] = {0};
        EXPECT_EQ(qwen_tts_validate_config(ctx, reason, sizeof(reason)), -1) << c.talker;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_STREQ(reason, c.reason);
        // The reason goes to the caller's buffer and also to stderr, where the path of the config
        // file precedes it.
        EXPECT_NE(err.find(std::string("Error: ") + m.path() + "/config.json: " + c.reason), std::string::npos) << err;
        qwen_tts_ctx_free(ctx);
    }
}

TEST(TtsEngineConfig, LanguagesSpeakersAndSmallReaders) {
    // Creation does not require the folder to exist, and nothing in this test loads from it.
    qwen_tts_ctx* ctx = qwen_tts_ctx_create("/nonexistent", 1, 0, 0);
    // 1234 is a slot that no language here selects, so the check after "Auto" shows the speaker
    // was left alone, while English and Chinese replace it with 3061 and 3066.
    ctx->speaker_id = 1234;
    EXPECT_EQ(qwen_tts_set_language(ctx, "Auto"), -1);
    EXPECT_EQ(ctx->speaker_id, 1234);
    EXPECT_EQ(qwen_tts_set_language(ctx, "eNgLiSh"), 2050);
    EXPECT_EQ(ctx->speaker_id, 3061);
    EXPECT_EQ(qwen_tts_set_language(ctx, "Chinese"), 2055);
    EXPECT_EQ(ctx->speaker_id, 3066);
    EXPECT_EQ(qwen_tts_set_language(ctx, "German"), 2053);
    EXPECT_EQ(ctx->speaker_id, 3066);
    EXPECT_EQ(qwen_tts_set_language(ctx, nullptr), -1);
    EXPECT_EQ(qwen_tts_speaker_id("Ono_Anna"), 2873);
    EXPECT_EQ(qwen_tts_speaker_id("nobody"), -1);

    // Names and parsing are not strict mirrors: 3 prints as "topk", and "ref" also parses to 3. A
    // number without a name prints "?", and unknown or null text parses to -1.
    EXPECT_STREQ(qwen_tts_eos_strategy_name(3), "topk");
    EXPECT_STREQ(qwen_tts_eos_strategy_name(4), "?");
    EXPECT_EQ(qwen_tts_eos_strategy_parse("none"), 0);
    EXPECT_EQ(qwen_tts_eos_strategy_parse("ref"), 3);
    EXPECT_EQ(qwen_tts_eos_strategy_parse("v3"), -1);
    EXPECT_EQ(qwen_tts_eos_strategy_parse(nullptr), -1);

    // Blanks around the colon are skipped. The fallback is for a missing key only: a key whose
    // value is not a number reads as 0, not 7.
    EXPECT_EQ(json_get_int(R"({"a" : 	 12, "b": x})", "a", 7), 12);
    EXPECT_EQ(json_get_int(R"({"b": x})", "b", 7), 0);
    EXPECT_EQ(json_get_int(R"({"b": 1})", "a", 7), 7);
    EXPECT_FLOAT_EQ(json_get_float(R"({"e": 1e-6})", "e", 0), 1e-6f);
    // Wall-clock and monotonic milliseconds: both move forward with the clocks they read.
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    double monoBefore = (double)mono.tv_sec * 1000.0 + (double)mono.tv_nsec / 1e6;
    double wall = time_ms(), monoNow = qwen_mono_ms();
    EXPECT_GE(monoNow, monoBefore);
    EXPECT_LT(monoNow - monoBefore, 60000.0);
    // time() drops the fraction of a second and can lag by almost 1000 ms, hence the 2000 ms
    // tolerance.
    EXPECT_NEAR(wall, (double)::time(nullptr) * 1000.0, 2000.0);

    // Speaker tables grow past their first sixteen entries.
    std::string big = R"({"spk_id": {)";
    // Builds "s0": 100 up to "s39": 139, so the last entry checks name and slot together.
    for (int i = 0; i < 40; ++i) big += (i ? ", " : "") + std::string("\"s") + std::to_string(i) + "\": " + std::to_string(100 + i);
    big += "}}";
    parse_spk_id_table(ctx, big.c_str());
    ASSERT_EQ(ctx->speaker_count, 40);
    EXPECT_STREQ(ctx->speaker_names[39], "s39");
    EXPECT_EQ(ctx->speaker_slots[39], 139);
    // A slot that is not a run of digits ends the table; the entries before it stay.
    parse_spk_id_table(ctx, R"({"spk_id": {"a": 12, "b": -5, "c": 3}})");
    // The count falls from 40 to 1, so a second parse replaces the table instead of adding to it;
    // "c" is not reached.
    ASSERT_EQ(ctx->speaker_count, 1);
    EXPECT_STREQ(ctx->speaker_names[0], "a");
    EXPECT_EQ(ctx->speaker_slots[0], 12);

    ctx->hidden_size = 8;
    ASSERT_EQ(emb_cache_init(ctx), 0);
    EXPECT_EQ(ctx->emb_cache_capacity, 2048);
    // 2047 is the last index of 2048 keys, so -1 here shows that the fill reaches the end.
    EXPECT_EQ(ctx->emb_cache_keys[2047], -1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx->emb_cache_rows) % 64, 0u);
    qwen_tts_ctx_free(ctx);
    qwen_tts_ctx_free(nullptr);
}

// A context released and created again (very likely at the same address) is a new load: its
// generation differs, so nothing keyed by the old one can be taken for the new model's.
TEST(TtsEngineConfig, EveryLoadHasItsOwnGeneration) {
    qwen_tts_ctx* a = qwen_tts_ctx_create("/m", 1, 0, 0);
    // Copied out because the context is gone before the comparison.
    uint64_t first = a->load_generation;
    EXPECT_GT(first, 0u);
    qwen_tts_ctx_free(a);
    qwen_tts_ctx* b = qwen_tts_ctx_create("/m", 1, 0, 0);
    EXPECT_NE(b->load_generation, first);
    // Asking for a generation also uses one up, so the next number follows directly only while no
    // other context is created in between.
    EXPECT_EQ(qwen_tts_next_load_generation(), b->load_generation + 1);
    qwen_tts_ctx_free(b);
}

// Configuration numbers use "." whatever locale the loading thread runs in: under a locale whose
// decimal separator is a comma they still read whole, in the talker and the decoder objects alike.
TEST(TtsEngineConfig, FractionsReadTheSameUnderACommaDecimalLocale) {
    const tessaril::test::GermanLocale german;
    locale_t comma = newlocale(LC_ALL_MASK, tessaril::test::GermanLocale::name, (locale_t)0);
    ASSERT_NE(comma, (locale_t)0);
    ModelFolder m;
    m.write("config.json", R"({"talker_config": {"rms_norm_eps": 0.000015, "rope_theta": 12345.5,
        "num_hidden_layers": 2}})");
    m.write("speech_tokenizer/config.json", R"({"decoder_config": {"rms_norm_eps": 0.25, "rope_theta": 7.75}})");
    qwen_tts_ctx* ctx = qwen_tts_ctx_create(m.path().c_str(), 1, 0, 0);
    ASSERT_NE(ctx, nullptr);
    // uselocale switches the calling thread only and returns the previous locale, which is needed
    // for the restore below.
    locale_t before = uselocale(comma);
    ASSERT_EQ(strtod("0,5", nullptr), 0.5);  // the thread really reads a comma as the separator
    testing::internal::CaptureStderr();
    int rc = load_config(ctx);
    testing::internal::GetCapturedStderr();
    const float half = json_get_float(R"({"p": 0.5})", "p", 0);
    // The thread must leave the locale before it is freed. rc is asserted only after this, so a
    // failed load does not return with the comma locale still active.
    uselocale(before);
    freelocale(comma);
    ASSERT_EQ(rc, 0);
    // A reader that stopped at the "." would give 0 here, and 12345, 0 and 7 for the fields below.
    EXPECT_FLOAT_EQ(ctx->rms_norm_eps, 1.5e-5f);
    EXPECT_FLOAT_EQ(ctx->rope_theta, 12345.5f);
    EXPECT_FLOAT_EQ(ctx->dec_rms_norm_eps, 0.25f);
    EXPECT_FLOAT_EQ(ctx->dec_rope_theta, 7.75f);
    EXPECT_FLOAT_EQ(half, 0.5f);
    qwen_tts_ctx_free(ctx);
}
