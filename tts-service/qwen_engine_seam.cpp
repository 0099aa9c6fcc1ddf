// Placeholder implementation of the engine seam for builds without the speech engine: loading
// fails with a clear message, so the service reports "model_state" "error" for a model folder and
// serves everything through --mock. The engine's own part replaces this file.
#include <cstdio>

#include "tts-service/qwen_engine.h"

qwen_engine* qwen_engine_load(const char* model_dir, int, char* message, size_t message_size) {
    if (message && message_size) {
        snprintf(message, message_size, "the speech engine is not part of this build (model '%s')",
                 model_dir ? model_dir : "");
    }
    return nullptr;
}
void qwen_engine_unload(qwen_engine*) {}
uint32_t qwen_engine_embedding_dim(const qwen_engine*) {
    return 0;
}
int qwen_engine_extract_embedding(qwen_engine*, const char*, float*) {
    return -1;
}
int qwen_engine_encode_reference(qwen_engine*, const char*, int32_t**, uint32_t*) {
    return -1;
}
int qwen_engine_install_voice(qwen_engine*, const qwen_engine_voice*) {
    return -1;
}
int qwen_engine_generate(qwen_engine*, const qwen_engine_request*, uint64_t*) {
    return -1;
}
