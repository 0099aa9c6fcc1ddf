// The speech decoder of the tiny test models: the small decoder dimensions with a full-size codebook, and the
// load hook that builds it in place of the model folder's decoder.
#pragma once

#include <cstdio>

#include "tests/tts-codec/SdTestModel.hpp"
#include "tts-service/model/qwen_tts_generate.h"
#include "tts-service/model/qwen_tts_load.h"

namespace tts_test {

inline qwen_sd_dims smallDecoderWithFullCodebook() {
    qwen_sd_dims d = tessaril::test::smallDecoderDims(2);
    d.codebook_entries = 2048;
    return d;
}

// For qwen_tts_set_decoder_load_hook; a load that fails says why on stderr.
inline int loadSmallDecoder(qwen_tts_ctx* ctx) {
    qwen_sd_dims d = smallDecoderWithFullCodebook();
    char err[256] = "";
    const int rc = qwen_speech_decoder_load_dims(&ctx->speech_decoder, ctx->codec_st, &d, 1, err, sizeof err);
    if (rc != 0) std::fprintf(stderr, "Error: %s\n", err);
    return rc;
}

}  // namespace tts_test
