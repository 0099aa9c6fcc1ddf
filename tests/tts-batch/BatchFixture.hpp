// A tiny speech model of the real folder layout with a small speech decoder, loaded once per test
// binary, for the batched-path tests.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "tts-service/batch/qwen_batch.h"
#include "tts-service/model/qwen_tts_config.h"

namespace tts_batch_test {

// The shared engine context (bf16 weights only), loaded on first use.
qwen_tts_ctx* engine();
// The model folder of that context.
std::string modelPath();

// Sets (value non-null) or clears an environment variable for one scope, restoring the old value,
// and forgets the batched path's once-per-process switches on both ends.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

// Runs fn with standard error captured; returns what it printed.
template <class F>
std::string captureStderr(F&& fn);

}  // namespace tts_batch_test

#include <gtest/gtest.h>

template <class F>
std::string tts_batch_test::captureStderr(F&& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}
