// Batched streaming decoding. Every call is handed, slot by slot, to the single-stream decoder,
// which keeps each stream's state exactly as a later single-stream call expects; a stream that
// would pass the decoder's last rotary position fails without touching the others.
#include "tts-service/batch/qwen_sd_batch.h"

#include <stdlib.h>

extern "C" {

int32_t qwen_speech_decoder_decode_streaming_batch(const qwen_speech_decoder* dec, qwen_sd_batch_slot* slots,
                                                   int32_t count) {
    if (count < 1 || !slots) return 0;
    for (int32_t i = 0; i < count; ++i) {
        slots[i].audio = nullptr;
        slots[i].n_samples = 0;
        slots[i].status = 0;
    }
    int32_t result = 0;
    for (int32_t i = 0; i < count; ++i) {
        qwen_sd_batch_slot& s = slots[i];
        if (s.n_frames < 1) continue;
        int limit = dec && dec->dims.max_positions > 0 ? dec->dims.max_positions : 8000;
        if (!dec || !s.stream || !s.codes || (int64_t)s.stream->position + s.n_frames > limit) {
            s.status = -1;
            result = -1;
            continue;
        }
        float* samples = nullptr;
        int got = 0;
        int rc = qwen_sd_decode_stream(dec, s.stream, s.codes, s.n_frames, 1, &samples, &got);
        if (rc != 0) {
            free(samples);
            s.status = rc;
            result = rc;
            continue;
        }
        s.audio = samples;
        s.n_samples = got > 0 ? (uint32_t)got : 0u;
    }
    return result;
}

}  // extern "C"
