// Continuous serving, the order of its work inside one iteration: every free slot is filled by the
// admission scan before any slot steps, and the stepped slots' decode work is issued in slot order.
#include "tests/tts-batch/BatchFixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tts-service/batch/qwen_batch.h"
#include "tts-service/model/qwen_tts_generate.h"

using namespace tts_batch_test;

namespace {

// A request source that records what the server did, in order: a request taken ('t'), a frame
// assembled ('f', with its index) or a chunk of streamed audio ('a').
struct OrderedSource {
    struct Event {
        char kind;
        uint64_t id;
        int frame;
    };
    std::mutex lock;
    std::deque<std::pair<uint64_t, qwen_serve_request>> queue;
    // id -> (other id, frames): the request arrives once the other request has made that many frames.
    std::map<uint64_t, std::pair<uint64_t, int>> arriveAfterFrames;
    std::map<uint64_t, int> frames, done, streamedChunks;
    std::vector<Event> events;

    static int next(void* u, qwen_serve_request* r, uint64_t* id, int) {
        OrderedSource* s = (OrderedSource*)u;
        std::lock_guard<std::mutex> l(s->lock);
        if (s->queue.empty()) return 0;
        auto gate = s->arriveAfterFrames.find(s->queue.front().first);
        if (gate != s->arriveAfterFrames.end() && s->frames[gate->second.first] < gate->second.second) return 0;
        *id = s->queue.front().first;
        *r = s->queue.front().second;
        s->queue.pop_front();
        s->events.push_back({'t', *id, -1});
        return 1;
    }
    static void onDone(void* u, uint64_t id, float* samples, int) {
        OrderedSource* s = (OrderedSource*)u;
        std::lock_guard<std::mutex> l(s->lock);
        s->done[id]++;
        free(samples);
    }
    static void onAudio(void* u, uint64_t id, const float*, int) {
        OrderedSource* s = (OrderedSource*)u;
        std::lock_guard<std::mutex> l(s->lock);
        s->streamedChunks[id]++;
        s->events.push_back({'a', id, -1});
    }
    static int pending(void* u) {
        OrderedSource* s = (OrderedSource*)u;
        std::lock_guard<std::mutex> l(s->lock);
        return s->queue.empty() ? 0 : 1;
    }
    static void onFrame(void* u, int request, int frame, const int32_t*) {
        OrderedSource* s = (OrderedSource*)u;
        std::lock_guard<std::mutex> l(s->lock);
        s->frames[(uint64_t)request]++;
        s->events.push_back({'f', (uint64_t)request, frame});
    }

    void add(uint64_t id, const char* text, uint32_t seed) {
        qwen_tts_ctx* ctx = engine();
        queue.push_back({id, qwen_serve_request{text, ctx->speaker_id, ctx->language_id, 0.8f, 40, 0.95f, 1.05f, seed,
                                                1000, 1}});
    }

    int serve(int slots, std::string* err) {
        qwen_serve_ops ops{this, next, onDone, onAudio, pending, nullptr, nullptr, nullptr};
        int rc = -9;
        qwen_batch_set_frame_observer(onFrame, this);
        *err = captureStderr([&] { rc = qwen_tts_serve_continuous(engine(), slots, &ops); });
        qwen_batch_set_frame_observer(nullptr, nullptr);
        return rc;
    }
};

}  // namespace

// Streaming requests queued together fill every free slot in the first scan, and the first
// iteration makes a frame for each of them.
TEST(ServeOrder, RequestsQueuedTogetherAreAllAdmittedBeforeTheFirstStep) {
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    const char* texts[4] = {"together one", "together two words", "three", "and the fourth"};
    for (int slots : {4, 6}) {
        SCOPED_TRACE(slots);
        OrderedSource src;
        for (int i = 0; i < 4; ++i) src.add((uint64_t)i + 1, texts[i], 70u + (uint32_t)i);
        std::string err;
        ASSERT_EQ(src.serve(slots, &err), 0) << err;
        for (uint64_t id = 1; id <= 4; ++id) {
            EXPECT_EQ(src.done[id], 1) << id;
            EXPECT_EQ(src.frames[id], 32) << id;
        }
        ASSERT_GE(src.events.size(), 8u);
        std::string kinds;
        std::vector<uint64_t> ids;
        for (size_t i = 0; i < 8; ++i) {
            kinds += src.events[i].kind;
            ids.push_back(src.events[i].id);
        }
        EXPECT_EQ(kinds, "ttttffff");
        EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 1, 2, 3, 4}));
    }
}

// A request admitted while another speaks has its first chunk ready in the same iteration as the
// other's third chunk; the chunks go out in slot order, the older slot first.
TEST(ServeOrder, ChunksOfOneIterationGoOutInSlotOrder) {
    ScopedEnv cap("QWEN_BATCH_MAX_FRAMES", "10");
    OrderedSource src;
    src.add(1, "the first request speaks", 11);
    src.add(2, "the second joins", 12);
    // Request 1's chunks are ready after its frames 1, 3 and 5; request 2 is taken after request 1's
    // fourth frame, so its first frame (a chunk of its own) comes with request 1's fifth.
    src.arriveAfterFrames[2] = {1, 4};
    std::string err;
    ASSERT_EQ(src.serve(2, &err), 0) << err;
    EXPECT_EQ(src.done[1], 1);
    EXPECT_EQ(src.done[2], 1);
    size_t firstFrame = src.events.size();
    for (size_t i = 0; i < src.events.size(); ++i)
        if (src.events[i].kind == 'f' && src.events[i].id == 2 && src.events[i].frame == 0) firstFrame = i;
    ASSERT_LT(firstFrame, src.events.size());
    ASSERT_GT(firstFrame, 0u);
    EXPECT_EQ(src.events[firstFrame - 1].kind, 'f');
    EXPECT_EQ(src.events[firstFrame - 1].id, 1u);
    EXPECT_EQ(src.events[firstFrame - 1].frame, 4);
    std::vector<uint64_t> audioAfter;
    for (size_t i = firstFrame + 1; i < src.events.size() && audioAfter.size() < 2; ++i) {
        ASSERT_EQ(src.events[i].kind, 'a') << i;
        audioAfter.push_back(src.events[i].id);
    }
    EXPECT_EQ(audioAfter, (std::vector<uint64_t>{1, 2}));
}
