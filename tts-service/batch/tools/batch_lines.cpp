// Batch generation from the command line: every non-empty line of the input is one text, generated
// in groups of up to eight with the loaded voice, each written to its own WAV file; with a gap, the
// texts are joined into one file instead.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tts-service/audio_wav.h"
#include "tts-service/batch/qwen_batch.h"
#include "tts-service/batch/qwen_batch_internal.h"
#include "tts-service/batch/tools/diagnose_main.h"
#include "tts-service/model/qwen_tts_config.h"

namespace {

// Converts the float samples to 16-bit PCM and writes them as mono at 24000 Hz. The result is true
// only when the WAV writer returns 0; callers check for a positive sample count first.
bool write_text_wav(const std::string& path, const float* samples, size_t count) {
    std::vector<int16_t> pcm(count);
    for (size_t i = 0; i < count; ++i) pcm[i] = audio_float_to_pcm16(samples[i]);
    return audio_write_pcm16_mono_wav(path.c_str(), pcm.data(), count, 24000) == 0;
}

// Frames the generator produced per text, counted as they come.
void count_frame(void* user, int request, int, const int32_t*) {
    // The user pointer is the frames vector that tts_batch_lines registers along with this
    // callback. An index outside that vector is ignored instead of being written out of bounds.
    std::vector<int>* frames = (std::vector<int>*)user;
    if (request >= 0 && (size_t)request < frames->size()) (*frames)[(size_t)request]++;
}

// Reads byte by byte, so a line has no length limit. Carriage returns are dropped wherever they
// occur and blank lines are skipped, so numbering follows the kept texts: "a\r\n\r\nb" gives two
// texts, and b is text 2.
std::vector<std::string> read_texts(FILE* in) {
    std::vector<std::string> texts;
    std::string line;
    int ch;
    while ((ch = fgetc(in)) != EOF) {
        if (ch == '\n') {
            if (!line.empty()) texts.push_back(line);
            line.clear();
        } else if (ch != '\r') {
            line += (char)ch;
        }
    }
    // Keeps a last line that has no newline before the end of the input.
    if (!line.empty()) texts.push_back(line);
    return texts;
}

// The stop reason is inferred from the frame count alone: a count at or above the cap reads as
// truncated.
const char* stop_text(const qwen_tts_ctx* ctx, int frames) {
    return frames >= qwen_batch_detail::frameCap(ctx, 0) ? "truncated at the frame cap" : "ended";
}

}  // namespace

// A gap above zero selects the joined file, otherwise each text gets its own. Returns 0 only if no
// text and no write failed. The context stays owned by the caller.
int tts_batch_lines(qwen_tts_ctx* ctx, FILE* in, const char* out_dir, float gap_seconds, FILE* report) {
    const std::string dir = out_dir && *out_dir ? out_dir : ".";
    std::vector<std::string> texts = read_texts(in);
    if (texts.empty()) {
        fprintf(stderr, "Error: --batch reads one text per line from standard input; none was given\n");
        return 1;
    }
    const int count = (int)texts.size();
    std::vector<int> frames((size_t)count, 0);
    // The observer holds the address of a local vector, so both paths clear it straight after
    // generation, before any return.
    qwen_batch_set_frame_observer(count_frame, &frames);
    int failed = 0;
    if (gap_seconds > 0) {
        // These pointers borrow from texts, which must stay unchanged until generation returns.
        std::vector<const char*> ptrs;
        for (const std::string& t : texts) ptrs.push_back(t.c_str());
        float* audio = nullptr;
        int samples = 0;
        int rc = qwen_tts_generate_batch(ctx, ptrs.data(), count, &audio, &samples, gap_seconds);
        qwen_batch_set_frame_observer(nullptr, nullptr);
        if (rc != 0) {
            fprintf(stderr, "Error: batch generation ended with status %d\n", rc);
            free(audio);
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            fprintf(report, "text %d: %d frames, %s\n", i + 1, frames[(size_t)i], stop_text(ctx, frames[(size_t)i]));
            // The joined call gives only one total sample count, so zero frames is what marks a
            // single text as failed here. The joined file is still written from whatever audio
            // came back.
            if (frames[(size_t)i] == 0) failed++;
        }
        const std::string path = dir + "/batch.wav";
        if (samples <= 0) {
            fprintf(report, "joined: no audio\n");
            failed++;
        } else if (write_text_wav(path, audio, (size_t)samples)) {
            // At 24000 samples per second, 36000 samples are reported as 1.50 s.
            fprintf(report, "joined: %d samples, %.2f s -> %s\n", samples, samples / 24000.0, path.c_str());
        } else {
            fprintf(report, "joined: could not write %s\n", path.c_str());
            failed++;
        }
        free(audio);
        return failed == 0 ? 0 : 1;
    }
    std::vector<qwen_serve_request> requests((size_t)count);
    // With a context seed of 42, the first text gets 43 and the second 44.
    for (int i = 0; i < count; ++i)
        // Each text samples from its own seed, as in the serving mode.
        requests[(size_t)i] = qwen_serve_request{texts[(size_t)i].c_str(), ctx->speaker_id, ctx->language_id,
                                                 ctx->temperature,          ctx->top_k,      ctx->top_p,
                                                 ctx->repetition_penalty,   ctx->seed + (uint32_t)(i + 1),
                                                 ctx->greedy_frames,        0};
    // Starting from null lets the error path free every entry, including those that were never
    // filled.
    std::vector<float*> audio((size_t)count, nullptr);
    std::vector<int> samples((size_t)count, 0);
    int rc = qwen_tts_generate_batch_multi(ctx, requests.data(), count, audio.data(), samples.data());
    qwen_batch_set_frame_observer(nullptr, nullptr);
    if (rc != 0) {
        for (float* a : audio) free(a);
        fprintf(stderr, "Error: batch generation ended with status %d\n", rc);
        return 1;
    }
    // One failed text does not stop the rest: it is counted, and the loop goes on to the next.
    for (int i = 0; i < count; ++i) {
        const int f = frames[(size_t)i], n = samples[(size_t)i];
        const std::string path = dir + "/" + std::to_string(i + 1) + ".wav";
        if (n <= 0 || !audio[(size_t)i]) {
            fprintf(report, "text %d: %d frames, no audio\n", i + 1, f);
            failed++;
        } else if (write_text_wav(path, audio[(size_t)i], (size_t)n)) {
            fprintf(report, "text %d: %d frames, %d samples, %.2f s, %s -> %s\n", i + 1, f, n, n / 24000.0,
                    stop_text(ctx, f), path.c_str());
        } else {
            fprintf(report, "text %d: could not write %s\n", i + 1, path.c_str());
            failed++;
        }
        // Reached from all three branches, so each buffer is released once whether or not its file
        // was written.
        free(audio[(size_t)i]);
    }
    fflush(report);
    return failed == 0 ? 0 : 1;
}
