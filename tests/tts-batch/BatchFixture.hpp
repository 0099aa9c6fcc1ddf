// A tiny speech model of the real folder layout with a small speech decoder, loaded once per test
// binary, for the batched-path tests.
#pragma once

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tts-service/batch/qwen_batch.h"
#include "tts-service/model/qwen_tts_config.h"

namespace tts_batch_test {

// The shared engine context (bf16 weights only), loaded on first use.
qwen_tts_ctx* engine();
// A second context over the same model with int8 weights, as the speech service loads it.
qwen_tts_ctx* engineInt8();
// The model folder of both contexts.
std::string modelPath();
// The engine's speech-decoder load step for the model's small decoder (the load hook of both contexts).
int loadSmallDecoder(qwen_tts_ctx* ctx);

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

// A regular expression that matches exactly the lines a printf format makes.
inline std::regex formatRegex(const std::string& format) {
    std::string re = "^";
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c == '%') {
            size_t j = i + 1;
            while (j < format.size() && std::strchr("0123456789.-l", format[j])) ++j;
            char conv = format[j];
            if (conv == '%') re += '%';
            else if (conv == 'd') re += "-?[0-9]+";
            else if (conv == 'u') re += "[0-9]+";
            else if (conv == 'f') re += "-?[0-9]+\\.[0-9]+";
            else if (conv == 's') re += "[^ ]+";
            i = j;
            continue;
        }
        if (std::strchr("[](){}.*+?^$|\\", c)) re += '\\';
        re += c;
    }
    return std::regex(re + "$");
}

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
