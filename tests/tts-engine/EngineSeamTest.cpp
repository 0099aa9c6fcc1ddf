// Text in, 24 kHz mono WAV out: the service's Qwen backend (adapter -> engine seam -> engine) on a
// tiny random model whose speech tokenizer folder holds a small speech decoder of the real layout.
// The only substitution is the decoder's dimensions: the load takes the small ones instead of the
// production widths (a production-size decoder is hundreds of megabytes).
#include "tts-service/adapter.h"
#include "tts-service/audio_wav.h"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/model/qwen_tts_generate.h"
#include "tts-service/model/qwen_tts_load.h"
#include "tts-service/qwen_engine.h"
#include "tts-service/voice_profile.h"

#include "tests/support/TempDir.hpp"
#include "tests/tts-codec/SdTestModel.hpp"
#include "tests/tts-engine/SmallDecoderHook.hpp"
#include "tests/tts-engine/TinySpeechModel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

struct SpeakingModel {
    tessaril::test::TempDir dir{"tts-seam"};
    std::string path;
    SpeakingModel() {
        path = (dir.path() / "m").string();
        tts_test::writeTinyModel(path, tts_test::TinyModelShape{});
        tessaril::test::writeSafetensors(std::filesystem::path(path) / "speech_tokenizer" / "model.safetensors",
                                         tessaril::test::randomDecoderTensors(tts_test::smallDecoderWithFullCodebook(), 99));
        qwen_tts_set_decoder_load_hook(tts_test::loadSmallDecoder);
    }
    ~SpeakingModel() { qwen_tts_set_decoder_load_hook(nullptr); }
};

// The engine on the model at 4 threads, its load messages kept out of the log (shown on failure).
qwen_engine* loadEngine(const SpeakingModel& m) {
    char message[256] = "";
    testing::internal::CaptureStderr();
    qwen_engine* engine = qwen_engine_load(m.path.c_str(), 4, message, sizeof message);
    std::string err = testing::internal::GetCapturedStderr();
    if (engine == nullptr) ADD_FAILURE() << message << err;
    return engine;
}

// The Qwen backend's adapter on the model at 8-bit weights, its load messages kept out of the log (shown on
// failure); null when the create fails.
tts_adapter* createAdapter(const SpeakingModel& m) {
    tts_adapter_config cfg{};
    cfg.model_dir = m.path.c_str();
    cfg.quant_bits = 8;
    tts_adapter* adapter = nullptr;
    testing::internal::CaptureStderr();
    int rc = tts_adapter_create(kQwenBackendName, &cfg, &adapter);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << err;
    return rc == 0 ? adapter : nullptr;
}

struct Collected {
    std::vector<float> samples;
    std::vector<size_t> chunks;
    int refuseAfter = -1;
    // A slow sink: each chunk takes this long to play out.
    int sleepMs = 0;
};
int collect(const float* s, size_t n, void* user) {
    Collected* c = (Collected*)user;
    if (c->sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c->sleepMs));
    c->samples.insert(c->samples.end(), s, s + n);
    c->chunks.push_back(n);
    return (c->refuseAfter >= 0 && (int)c->chunks.size() > c->refuseAfter) ? 1 : 0;
}

// A one-second 24 kHz recording of a loud square wave, the reference voice the voice tests hand the adapter.
std::string writeVoiceRecording(const std::filesystem::path& path) {
    std::vector<int16_t> samples(24000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (int16_t)(i % 2 ? 3000 : -3000);
    unsigned char header[44];
    audio_wav_header(header, (uint32_t)(samples.size() * 2), 24000);
    std::ofstream out(path, std::ios::binary);
    out.write((const char*)header, 44);
    out.write((const char*)samples.data(), (std::streamsize)(samples.size() * 2));
    return path.string();
}

}  // namespace

TEST(TtsEngineSeam, TextBecomesA24kHzWavThroughTheAdapter) {
    SpeakingModel m;
    tts_adapter* adapter = createAdapter(m);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(qwen_get_threads(), 4);

    std::string wav = (m.dir.path() / "out.wav").string();
    audio_wav_stream stream;
    ASSERT_EQ(audio_wav_stream_open(&stream, wav.c_str()), 0);
    auto sink = [](const float* s, size_t n, void* user) {
        return audio_wav_stream_write_float((audio_wav_stream*)user, s, n) == 0 ? 0 : 1;
    };
    double seconds = 0;
    ASSERT_EQ(tts_adapter_synthesize_pcm(adapter, "Hello there.", "en-US", sink, &stream, nullptr, nullptr, &seconds),
              0);
    double written = 0;
    ASSERT_EQ(audio_wav_stream_finish(&stream, &written), 0);
    EXPECT_GT(seconds, 0.0);
    // Whole frames of 80 ms (1,920 samples at 24 kHz).
    const long samples = std::lround(seconds * 24000.0);
    EXPECT_NEAR(seconds * 24000.0, (double)samples, 1e-6);
    EXPECT_EQ(samples % 1920, 0) << samples;
    std::string bytes = tessaril::test::readFile(wav);
    ASSERT_GE(bytes.size(), 44u);
    uint32_t rate, dataBytes;
    uint16_t channels, bits;
    memcpy(&channels, &bytes[22], 2);
    memcpy(&rate, &bytes[24], 4);
    memcpy(&bits, &bytes[34], 2);
    memcpy(&dataBytes, &bytes[40], 4);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(rate, 24000u);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(dataBytes, (uint32_t)std::lround(seconds * 24000) * 2);
    tts_adapter_destroy(adapter);
}

// Through the adapter a refusing sink fails the synthesis (-1) and a cancel poll that answers after the first
// frame cancels it (-2), which the adapter passes on as it is.
TEST(TtsEngineSeam, TheAdapterReportsARefusingSinkAndACancel) {
    SpeakingModel m;
    tts_adapter* adapter = createAdapter(m);
    ASSERT_NE(adapter, nullptr);
    struct Poll {
        int calls = 0, answerFrom = -1;
    };
    const auto poll = [](void* user) {
        Poll* p = (Poll*)user;
        ++p->calls;
        return p->answerFrom >= 0 && p->calls >= p->answerFrom ? 1 : 0;
    };
    const struct Case {
        const char* name;
        int refuseAfter, cancelFrom, expect;
    } cases[] = {{"heard to the end", -1, -1, 0}, {"the sink refuses", 0, -1, -1}, {"cancelled after a frame", -1, 2, -2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collected got;
        got.refuseAfter = c.refuseAfter;
        Poll p;
        p.answerFrom = c.cancelFrom;
        double seconds = -1;
        EXPECT_EQ(tts_adapter_synthesize_pcm(adapter, "Adapter words here.", "en-US", collect, &got, poll, &p, &seconds),
                  c.expect);
        if (c.cancelFrom >= 0) EXPECT_GE(p.calls, c.cancelFrom);
        EXPECT_EQ(seconds > 0, c.expect == 0);
    }
    tts_adapter_destroy(adapter);
}

// Voices through the adapter: "icl" (1) needs a transcript and "demo_icl" (0) refuses one. A profile file is
// taken only by the mode it suits: codes and the transcript for "icl", neither for "demo_icl", never for
// "xvector" (2).
TEST(TtsEngineSeam, TheAdapterTakesVoicesOnlyInTheModeTheySuit) {
    SpeakingModel m;
    tts_adapter* adapter = createAdapter(m);
    ASSERT_NE(adapter, nullptr);
    const std::string wav = writeVoiceRecording(m.dir.path() / "voice.wav");
    ASSERT_EQ(tts_adapter_validate_reference_wav(adapter, wav.c_str()), 1);
    EXPECT_EQ(tts_adapter_set_voice(adapter, wav.c_str(), nullptr, 1), 1);
    EXPECT_EQ(tts_adapter_set_voice(adapter, wav.c_str(), "", 1), 1);
    EXPECT_EQ(tts_adapter_set_voice(adapter, wav.c_str(), "spoken words", 0), 1);

    qwen_engine* engine = loadEngine(m);
    ASSERT_NE(engine, nullptr);
    const uint32_t dim = qwen_engine_embedding_dim(engine);
    qwen_engine_unload(engine);
    std::vector<float> other(dim, 0.5f);
    std::vector<int32_t> codes(3 * 16, 5);
    const auto withCodes = (m.dir.path() / "codes.qvoice").string(), without = (m.dir.path() / "plain.qvoice").string();
    ASSERT_EQ(qwen_voice_profile_save(withCodes.c_str(), dim, "spoken words", other.data(), codes.data(), 3), 0);
    ASSERT_EQ(qwen_voice_profile_save(without.c_str(), dim, "", other.data(), nullptr, 0), 0);
    const struct Case {
        const std::string& path;
        const char* text;
        uint32_t mode;
        int usable;
    } cases[] = {{without, "", 0, 1},          {withCodes, "", 0, 0},        {withCodes, "spoken words", 0, 0},
                 {withCodes, "spoken words", 1, 1}, {without, "spoken words", 1, 0}, {without, "", 2, 0},
                 {withCodes, "spoken words", 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
        EXPECT_EQ(tts_adapter_validate_voice_profile(adapter, c.path.c_str(), c.text, c.mode), c.usable);
        EXPECT_EQ(tts_adapter_set_voice_profile(adapter, c.path.c_str(), c.text, c.mode), c.usable ? 0 : 1);
    }
    tts_adapter_destroy(adapter);
}

// The engine language each synthesis locale asks for.
TEST(TtsEngineSeam, LocalesChooseTheEngineLanguage) {
    const struct {
        const char* locale;
        const char* language;
    } cases[] = {{"auto", "Auto"}, {"en-US", "English"}, {"zh-CN", "Chinese"}, {"zh-TW", "Chinese"}};
    for (const auto& c : cases) EXPECT_STREQ(qwen_adapter_language(c.locale), c.language) << c.locale;
}

// A switch to a recording looks for the recording's kept profile first in "demo_icl" (0), which spares the
// speaker encoder (the tiny model has none, so only a kept profile lets the switch succeed), and never in
// "xvector" (2), which neither reads nor writes one. The kept file stays as it was.
TEST(TtsEngineSeam, OnlyDemoIclTakesAVoiceFromItsKeptProfile) {
    SpeakingModel m;
    const std::filesystem::path profiles = m.dir.path() / "profiles";
    std::filesystem::create_directories(profiles);
    const std::string profileDir = profiles.string();
    tts_adapter_config cfg{};
    cfg.model_dir = m.path.c_str();
    cfg.quant_bits = 8;
    cfg.profile_dir = profileDir.c_str();
    tts_adapter* adapter = nullptr;
    testing::internal::CaptureStderr();
    const int created = tts_adapter_create(kQwenBackendName, &cfg, &adapter);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(created, 0) << err;
    const std::string wav = writeVoiceRecording(m.dir.path() / "voice.wav");
    qwen_engine* engine = loadEngine(m);
    ASSERT_NE(engine, nullptr);
    const uint32_t dim = qwen_engine_embedding_dim(engine);
    qwen_engine_unload(engine);
    const auto kept = [&] {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(profiles)) files.push_back(entry.path());
        return files;
    };
    // Without a kept profile neither mode can make the voice here, and neither leaves a file behind.
    for (uint32_t mode : {0u, 2u}) EXPECT_EQ(tts_adapter_set_voice(adapter, wav.c_str(), nullptr, mode), 1) << mode;
    EXPECT_TRUE(kept().empty());
    char cache[4096];
    ASSERT_EQ(profile_path(m.path.c_str(), profileDir.c_str(), wav.c_str(), "", dim, cache, sizeof cache), 0);
    std::vector<float> embedding(dim, 0.25f);
    ASSERT_EQ(qwen_voice_profile_save(cache, dim, "", embedding.data(), nullptr, 0), 0);
    const std::string saved = tessaril::test::readFile(cache);
    const struct {
        const char* name;
        uint32_t mode;
        int result;
    } cases[] = {{"demo_icl", 0, 0}, {"demo_icl again", 0, 0}, {"xvector", 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tts_adapter_set_voice(adapter, wav.c_str(), nullptr, c.mode), c.result);
        ASSERT_EQ(kept().size(), 1u);
        EXPECT_EQ(tessaril::test::readFile(cache), saved);
    }
    tts_adapter_destroy(adapter);
}

TEST(TtsEngineSeam, StreamedAudioEqualsTheWholeDecodeOfTheFrames) {
    SpeakingModel m;
    qwen_engine* engine = loadEngine(m);
    ASSERT_NE(engine, nullptr);
    qwen_tts_ctx* ctx = qwen_engine_context(engine);
    ctx->max_new_frames = 25;
    ctx->eos_strategy = 0;
    Collected got;
    qwen_engine_request req{"streamed words", "Auto", 0.9f, 50, 1.0f, 1.05f, 1234, collect, nullptr, &got};
    uint64_t samples = 0;
    ASSERT_EQ(qwen_engine_generate(engine, &req, &samples), 0);
    ASSERT_EQ(ctx->frame_count, 25);
    ASSERT_EQ(samples, 25u * 1920);
    ASSERT_EQ(got.samples.size(), samples);
    EXPECT_EQ(ctx->streaming, 0);  // the request's plumbing is removed afterwards
    EXPECT_EQ(ctx->audio_callback, nullptr);
    EXPECT_EQ(ctx->cancel_callback, nullptr);

    float* whole = nullptr;
    int count = 0;
    ASSERT_EQ(qwen_sd_decode_whole(&ctx->speech_decoder, ctx->frame_codes, 25, 1, &whole, &count), 0);
    ASSERT_EQ(count, 25 * 1920);
    float maxDiff = 0, peak = 0;
    for (int i = 0; i < count; ++i) {
        maxDiff = std::max(maxDiff, std::fabs(whole[i] - got.samples[(size_t)i]));
        peak = std::max(peak, std::fabs(whole[i]));
    }
    free(whole);
    EXPECT_GT(peak, 0.0f);
    EXPECT_LT(maxDiff, 1e-4f);

    // A sink that refuses the second chunk stops the request; the engine reports what went out. Generation
    // does not wait for the decoder, so the frame limit lies far beyond what a starved decoder thread lets the
    // generator make before the refusal reaches it.
    Collected refused;
    refused.refuseAfter = 1;
    ctx->max_new_frames = 4000;
    qwen_engine_request stop{"stop early", "English", 0.9f, 50, 1.0f, 1.05f, 9, collect, nullptr, &refused};
    ASSERT_EQ(qwen_engine_generate(engine, &stop, &samples), 0);
    EXPECT_EQ(refused.chunks.size(), 2u);
    EXPECT_GE(refused.chunks.front(), 2u * QWEN_FRAME_SAMPLES);  // all that was pending when it woke
    EXPECT_LT(ctx->frame_count, 4000);
    qwen_engine_unload(engine);
}

// A sink slower than generation loses nothing: the generator runs on, the decoder takes whatever
// has piled up, and every frame generated is heard once, in order.
TEST(TtsEngineSeam, ASlowSinkHearsEveryFrame) {
    SpeakingModel m;
    qwen_engine* engine = loadEngine(m);
    ASSERT_NE(engine, nullptr);
    qwen_tts_ctx* ctx = qwen_engine_context(engine);
    ctx->max_new_frames = 90;
    ctx->eos_strategy = 0;
    const struct {
        int chunkFrames;
        int sleepMs;
    } cases[] = {{10, 15}, {3, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunkFrames);
        ctx->decoder_chunk_frames = c.chunkFrames;
        Collected slow;
        slow.sleepMs = c.sleepMs;
        qwen_engine_request req{"slow sink", "English", 0.9f, 50, 1.0f, 1.05f, 77, collect, nullptr, &slow};
        uint64_t samples = 0;
        ASSERT_EQ(qwen_engine_generate(engine, &req, &samples), 0);
        ASSERT_GT(ctx->frame_count, 4 * c.chunkFrames);  // long enough for frames to pile up
        EXPECT_EQ(samples, (uint64_t)ctx->frame_count * QWEN_FRAME_SAMPLES);
        EXPECT_EQ(slow.samples.size(), samples);
        ASSERT_FALSE(slow.chunks.empty());
        EXPECT_GE(slow.chunks.front(), 2u * QWEN_FRAME_SAMPLES);
    }
    qwen_engine_unload(engine);
}

TEST(TtsEngineSeam, LoadFailuresAreReported) {
    tessaril::test::TempDir dir("tts-seam-bad");
    char message[256] = "";
    testing::internal::CaptureStderr();
    EXPECT_EQ(qwen_engine_load(dir.path().string().c_str(), 8, message, sizeof message), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string(message).find("could not be loaded"), std::string::npos);
    EXPECT_EQ(qwen_engine_load(dir.path().string().c_str(), 5, message, sizeof message), nullptr);
    qwen_engine_unload(nullptr);
}
