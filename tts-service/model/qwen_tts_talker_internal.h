// Helpers shared by the Talker's load, step and prefill sources.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tts-service/model/qwen_tts_talker.h"

namespace qwen_talker_detail {

// 64-byte aligned block (size rounded up); null on failure or for 0 bytes.
void* alignedAlloc(size_t bytes);
// Allocates the key/value cache, step scratch and rotary tables after the weights are loaded.
int allocDecodeState(qwen_tts_ctx* ctx);
void freeDecodeState(qwen_tts_ctx* ctx);
void freePrefillBuffers(qwen_tts_ctx* ctx);
// The observer installed for tests (null normally).
void observeLayer(int layer, const float* x, int rows, int hidden);
// The most recently loaded context.
qwen_tts_ctx* currentTalker();
void setCurrentTalker(qwen_tts_ctx* ctx);
void clearCurrentTalker(qwen_tts_ctx* ctx);
// True when the environment variable is set and begins with '1'.
bool envStartsWithOne(const char* name);

inline int qDim(const qwen_tts_ctx* c) { return c->num_attention_heads * c->head_dim; }
inline int kvDim(const qwen_tts_ctx* c) { return c->num_key_value_heads * c->head_dim; }

}  // namespace qwen_talker_detail
