/*
 * Writes a tiny model folder on first use and hands out two engine contexts loaded from it. Both
 * accessors go through loadEngine, which gets the folder from modelPath() and installs the
 * small-decoder hook just for the load. The contexts stay in static pointers, so a field changed
 * by one test is seen by the next unless it is put back.
 */
#include "tests/tts-batch/BatchFixture.hpp"

#include <cstdlib>
#include <filesystem>

#include "tests/support/TempDir.hpp"
#include "tests/tts-codec/SdTestModel.hpp"
#include "tests/tts-engine/TinySpeechModel.hpp"
#include "tts-service/kernels/qwen_kernels.h"
#include "tts-service/model/qwen_tts_load.h"

namespace tts_batch_test {

namespace {

// Used both to write the decoder tensors and to load them, so the two sides always agree on
// shapes.
qwen_sd_dims decoderDims() {
    qwen_sd_dims d = tessaril::test::smallDecoderDims(2);
    d.codebook_entries = 2048;
    return d;
}

// In the test process's own cache folder, which is removed with the test process: a death-test child re-runs
// this set-up and ends without destructors, and its copy of the model must not stay behind in /tmp.
std::filesystem::path testCacheFolder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/' && std::filesystem::is_directory(cache)) return cache;
    return std::filesystem::temp_directory_path();
}

tessaril::test::TempDir& folder() {
    static tessaril::test::TempDir dir{"tts-batch", testCacheFolder()};
    return dir;
}

}  // namespace

int loadSmallDecoder(qwen_tts_ctx* ctx) {
    qwen_sd_dims d = decoderDims();
    char err[256] = "";
    int rc = qwen_speech_decoder_load_dims(&ctx->speech_decoder, ctx->codec_st, &d, 1, err, sizeof err);
    if (rc != 0) fprintf(stderr, "Error: %s\n", err);
    return rc;
}

std::string modelPath() {
    static std::string path;
    if (path.empty()) {
        path = (folder().path() / "m").string();
        tts_test::writeTinyModel(path, tts_test::TinyModelShape{});
        tessaril::test::writeSafetensors(std::filesystem::path(path) / "speech_tokenizer" / "model.safetensors",
                                         tessaril::test::randomDecoderTensors(decoderDims(), 99));
    }
    return path;
}

namespace {

qwen_tts_ctx* loadEngine(int int8) {
    // Runs before the capture starts, so messages from writing the model are not swallowed.
    std::string path = modelPath();
    qwen_tts_set_decoder_load_hook(loadSmallDecoder);
    testing::internal::CaptureStderr();
    qwen_set_threads(2);
    qwen_tts_ctx* ctx = qwen_tts_load_ex(path.c_str(), 1, int8, 0);
    std::string err = testing::internal::GetCapturedStderr();
    // Cleared before the null check, so a failed load leaves no hook behind either.
    qwen_tts_set_decoder_load_hook(nullptr);
    if (!ctx) ADD_FAILURE() << err;
    return ctx;
}

}  // namespace

qwen_tts_ctx* engine() {
    static qwen_tts_ctx* ctx = nullptr;
    if (!ctx) ctx = loadEngine(0);
    return ctx;
}

qwen_tts_ctx* engineInt8() {
    static qwen_tts_ctx* ctx = nullptr;
    if (!ctx) ctx = loadEngine(1);
    return ctx;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, as setenv below may invalidate the pointer; had_ tells an empty old value
    // from an unset one.
    if (const char* v = getenv(name)) {
        had_ = true;
        old_ = v;
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
    qwen_batch_switches_reset();
}

ScopedEnv::~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
    qwen_batch_switches_reset();
}

}  // namespace tts_batch_test
