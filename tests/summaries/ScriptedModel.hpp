#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "index/summaries/SummaryModelRunning.hpp"
#include "index/summaries/SummaryText.hpp"

// A language model whose answers the test writes: tokens are counted as characters (user-perceived), and
// each generation asks `respond` (or pops the next canned answer). Every prompt is recorded.
namespace tessaril::test {

class ScriptedModel final : public summaries::SummaryModelRunning {
public:
    struct Call {
        std::string prompt;
        int maxTokens = 0;
    };
    using Responder = std::function<std::string(const std::string& prompt, int maxTokens)>;

    bool installed = true;
    Responder respond;
    std::vector<std::string> answers;  // taken from the front when `respond` is empty; then empty answers
    std::function<void()> throwOnGenerate;

    bool isInstalled() override { return installed; }
    int tokenCount(const std::string& text, const Context&) override {
        std::lock_guard guard(mutex_);
        ++counts_;
        return static_cast<int>(summaries::text::characterCount(text));
    }
    std::string generate(const std::string& prompt, int maxTokens, const Context&) override {
        if (throwOnGenerate) throwOnGenerate();
        std::string answer;
        {
            std::lock_guard guard(mutex_);
            calls_.push_back({prompt, maxTokens});
            if (!respond && !answers.empty()) {
                answer = answers.front();
                answers.erase(answers.begin());
            }
        }
        if (respond) answer = respond(prompt, maxTokens);
        return answer;
    }
    std::vector<Call> calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    int countCalls() const {
        std::lock_guard guard(mutex_);
        return counts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    int counts_ = 0;
};

// Characters of a text, as the scripted model counts tokens.
inline int tokens(const std::string& text) { return static_cast<int>(summaries::text::characterCount(text)); }

}  // namespace tessaril::test
