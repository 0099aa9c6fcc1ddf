// Continuous serving from the command line: a closed request source over the lines of a file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tts-service/audio_wav.h"
#include "tts-service/batch/qwen_batch.h"
#include "tts-service/batch/tools/diagnose_main.h"
#include "tts-service/model/qwen_tts_config.h"

namespace {

struct LineSource {
    std::mutex lock;
    qwen_tts_ctx* ctx = nullptr;
    std::vector<std::string> texts;
    size_t next = 0;      // index of the next request to hand out
    size_t answered = 0;  // requests answered with on_done or on_error
    int stream = 0;
    int failed = 0;
    std::string out_dir;
    FILE* report = nullptr;
    std::map<uint64_t, std::vector<float>> streamed;
};

// Writes the request's audio; false when the file cannot be written.
bool write_wav(const std::string& path, const float* samples, size_t count) {
    std::vector<int16_t> pcm(count);
    for (size_t i = 0; i < count; ++i) pcm[i] = audio_float_to_pcm16(samples[i]);
    return audio_write_pcm16_mono_wav(path.c_str(), pcm.data(), count, 24000) == 0;
}

// Called with the lock held.
void answer(LineSource* s, uint64_t id, const float* samples, size_t count, const char* refusal) {
    s->answered++;
    if (refusal) {
        s->failed++;
        fprintf(s->report, "request %llu: refused: %s\n", (unsigned long long)id, refusal);
    } else if (count == 0) {
        s->failed++;
        fprintf(s->report, "request %llu: no audio\n", (unsigned long long)id);
    } else {
        std::string path = s->out_dir + "/" + std::to_string(id) + ".wav";
        if (write_wav(path, samples, count)) {
            fprintf(s->report, "request %llu: %zu samples -> %s\n", (unsigned long long)id, count, path.c_str());
        } else {
            s->failed++;
            fprintf(s->report, "request %llu: could not write %s\n", (unsigned long long)id, path.c_str());
        }
    }
    fflush(s->report);
}

int next_request(void* user, qwen_serve_request* request, uint64_t* id, int) {
    LineSource* s = (LineSource*)user;
    std::lock_guard<std::mutex> l(s->lock);
    if (s->next >= s->texts.size()) return 0;
    const qwen_tts_ctx* c = s->ctx;
    *id = (uint64_t)(s->next + 1);
    // Each request samples from its own seed so that the output does not depend on admission order.
    *request = qwen_serve_request{s->texts[s->next].c_str(), c->speaker_id, c->language_id, c->temperature,
                                  c->top_k,  c->top_p,    c->repetition_penalty, c->seed + (uint32_t)*id,
                                  c->greedy_frames, s->stream};
    s->next++;
    return 1;
}

void on_done(void* user, uint64_t id, float* samples, int count) {
    LineSource* s = (LineSource*)user;
    {
        std::lock_guard<std::mutex> l(s->lock);
        auto it = s->streamed.find(id);
        if (samples && count > 0) answer(s, id, samples, (size_t)count, nullptr);
        else if (it != s->streamed.end()) answer(s, id, it->second.data(), it->second.size(), nullptr);
        else answer(s, id, nullptr, 0, nullptr);
        if (it != s->streamed.end()) s->streamed.erase(it);
    }
    free(samples);
}

void on_audio(void* user, uint64_t id, const float* samples, int count) {
    LineSource* s = (LineSource*)user;
    std::lock_guard<std::mutex> l(s->lock);
    if (count > 0) s->streamed[id].insert(s->streamed[id].end(), samples, samples + count);
}

// Requests stay expected until each has been answered: a helper thread may hold some in its queue.
int pending(void* user) {
    LineSource* s = (LineSource*)user;
    std::lock_guard<std::mutex> l(s->lock);
    return s->answered < s->texts.size() ? 1 : 0;
}

void on_error(void* user, uint64_t id, const char* message) {
    LineSource* s = (LineSource*)user;
    std::lock_guard<std::mutex> l(s->lock);
    s->streamed.erase(id);
    answer(s, id, nullptr, 0, message ? message : "could not admit the request");
}

}  // namespace

int tts_serve_lines(qwen_tts_ctx* ctx, FILE* in, const char* out_dir, int slots, int stream, FILE* report) {
    LineSource src;
    src.ctx = ctx;
    src.stream = stream;
    src.out_dir = out_dir && *out_dir ? out_dir : ".";
    src.report = report;
    std::string line;
    int ch;
    while ((ch = fgetc(in)) != EOF) {
        if (ch == '\n') {
            if (!line.empty()) src.texts.push_back(line);
            line.clear();
        } else if (ch != '\r') {
            line += (char)ch;
        }
    }
    if (!line.empty()) src.texts.push_back(line);
    if (src.texts.empty()) {
        fprintf(stderr, "Error: --serve reads one text per line from standard input; none was given\n");
        return 1;
    }
    qwen_serve_ops ops{&src, next_request, on_done, stream ? on_audio : nullptr, pending, nullptr, on_error, nullptr};
    int rc = qwen_tts_serve_continuous(ctx, slots, &ops);
    if (rc != 0) {
        fprintf(stderr, "Error: continuous serving ended with status %d\n", rc);
        return 1;
    }
    std::lock_guard<std::mutex> l(src.lock);
    // Requests the server never took (it ends only when all are answered, but stay safe).
    for (size_t i = src.next; i < src.texts.size(); ++i) {
        src.failed++;
        fprintf(report, "request %zu: not served\n", i + 1);
    }
    return src.failed == 0 && src.answered == src.texts.size() ? 0 : 1;
}
