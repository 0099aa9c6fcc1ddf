// The runtime's Qwen3 path on real trained weights: the MLX 4-bit folder that
// tests/tools/qwen3_real_model.py makes from the pinned SmolLM2-135M-Instruct weights, against the
// reference that tests/tools/qwen3_real_reference.py wrote from transformers' Qwen3ForCausalLM on the same
// weights dequantised (tests/fixtures/real-models/qwen3-smollm2-reference.json).
#include "index/summaries/SummaryPrompts.hpp"
#include "models/scheduler/QwenSummaryModelRunner.hpp"
#include "runtime/Generation.hpp"
#include "runtime/Qwen3Model.hpp"
#include "runtime/tokenizer/Tokenizer.hpp"
#include "tests/support/RealModels.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace tessaril {
namespace {

using nlohmann::json;

// The reference runs in float32 on the dequantised weights. On float token blocks the runtime stays
// within 1e-3 of it; processors whose token blocks run on 16-bit integers round the activations, so
// the bounds leave room for that, and a greedy step whose reference lead over the runner-up is below
// greedyTieMargin may take the other token (the rest of that continuation is then not compared).
constexpr float topLogitTolerance = 0.1f;
constexpr float greedyTieMargin = 0.1f;
constexpr double minimumTop1Agreement = 0.97;
constexpr double perplexityRelativeTolerance = 0.01;

const json& reference() {
    static const json value = json::parse(std::ifstream(TESSARIL_REAL_QWEN3_REFERENCE));
    return value;
}

std::filesystem::path qwen3Folder() { return test::realModelFolder("smollm2-135m-instruct") / "derived" / "qwen3-4bit"; }

struct Loaded {
    models::QwenSummaryModelRunner::Container container;
    std::shared_ptr<const runtime::Qwen3Model> model;
};

const Loaded& loaded() {
    static const Loaded value = [] {
        const auto folder = qwen3Folder();
        if (!std::filesystem::is_regular_file(folder / "config.json"))
            throw std::runtime_error(folder.string() + " is missing: run tests/tools/qwen3_real_model.py build");
        Loaded l;
        l.model = runtime::Qwen3Model::load(folder);
        l.container.model = l.model;
        l.container.tokenizer = tokenizer::Tokenizer::loadFromFolder(folder);
        for (tokenizer::TokenId id = 0; id < static_cast<tokenizer::TokenId>(l.container.tokenizer->vocabularySize()); ++id)
            if (l.container.tokenizer->isSpecial(id))
                if (auto text = l.container.tokenizer->idToToken(id)) l.container.addedTokenTexts.push_back(*text);
        return l;
    }();
    return value;
}

std::string summaryPrompt(const json& item) {
    const std::string kind = item.at("kind"), text = item.at("text");
    const auto language = summaries::summaryPromptLanguage(item.at("language").get<std::string>());
    if (kind == "markdown") return summaries::buildMarkdownSummaryPrompt(text, language, 0, 0, true);
    if (kind == "markdown-section") return summaries::buildMarkdownSummaryPrompt(text, language, 1, 3, false);
    if (kind == "word") return summaries::buildWordSummaryPrompt(text, language, 0, 0, true);
    if (kind == "pdf") return summaries::buildPDFDirectPrompt(text, language);
    throw std::runtime_error("unknown summary prompt kind " + kind);
}

// A prompt's ids as the runtime makes them: a plain text through the tokenizer, a summary prompt as the
// summary runner hands it to the model (chat template, generation prompt, document as plain text).
std::vector<int32_t> promptIds(const json& prompt) {
    const Loaded& l = loaded();
    if (prompt.contains("text")) return l.container.tokenizer->encode(prompt["text"].get<std::string>(), false);
    test::TempDir root("tessaril-real-qwen3");
    models::QwenSummaryModelRunner runner(root.path());
    return runner.preparedPrompt(l.container, summaryPrompt(prompt.at("summary")));
}

std::string label(const json& prompt) {
    const std::string text = prompt.contains("text") ? prompt["text"].get<std::string>()
                                                     : "summary " + prompt["summary"]["kind"].get<std::string>() + " " +
                                                           prompt["summary"]["language"].get<std::string>();
    return text.substr(0, 40);
}

TEST(RealQwen3, TokenIdsOfThePromptsEqualTheHuggingFaceTokenizers) {
    ASSERT_FALSE(reference()["prompts"].empty());
    for (const json& prompt : reference()["prompts"])
        EXPECT_EQ(promptIds(prompt), prompt["ids"].get<std::vector<int32_t>>()) << label(prompt);
}

TEST(RealQwen3, GreedyTokensAndTopLogitsFollowTheReference) {
    const Loaded& l = loaded();
    for (const json& prompt : reference()["prompts"]) {
        SCOPED_TRACE(label(prompt));
        const auto ids = prompt["ids"].get<std::vector<int32_t>>();
        const auto expected = prompt["greedy"].get<std::vector<int32_t>>();

        auto cache = l.model->makeCache();
        const std::vector<float> last = l.model->forward(ids, cache);
        const auto topIds = prompt["topIds"].get<std::vector<int32_t>>();
        const auto topLogits = prompt["topLogits"].get<std::vector<float>>();
        for (size_t k = 0; k < topIds.size(); ++k)
            EXPECT_NEAR(last[static_cast<size_t>(topIds[k])], topLogits[k], topLogitTolerance) << "token " << topIds[k];

        runtime::GenerateParameters parameters;
        parameters.maxTokens = static_cast<int64_t>(expected.size());
        parameters.temperature = 0.0f;
        runtime::TokenIterator iterator(l.model, ids, parameters);
        std::vector<int32_t> greedy;
        while (auto token = iterator.next()) greedy.push_back(*token);
        const auto margins = prompt["greedyMargins"].get<std::vector<float>>();
        ASSERT_EQ(margins.size(), expected.size());
        size_t k = 0;
        while (k < expected.size() && k < greedy.size() && greedy[k] == expected[k]) ++k;
        if (k < expected.size() && k < greedy.size() && margins[k] < greedyTieMargin) continue;  // a near-tie went the other way
        EXPECT_EQ(greedy, expected);
    }
}

TEST(RealQwen3, RealTextTopTokensAndPerplexityFollowTheReference) {
    const Loaded& l = loaded();
    const json& text = reference()["text"];
    const auto ids = text["ids"].get<std::vector<int32_t>>();
    const auto top1 = text["top1"].get<std::vector<int32_t>>();
    ASSERT_EQ(ids.size(), top1.size());
    auto cache = l.model->makeCache();
    // Blocks of 48 tokens, so that the later ones read keys and values that earlier blocks cached.
    const std::vector<float> logits = l.model->forward(ids, cache, {}, true, 48);
    const auto vocab = static_cast<size_t>(l.model->config().vocabSize);
    ASSERT_EQ(logits.size(), ids.size() * vocab);

    size_t agree = 0;
    double nll = 0;
    for (size_t t = 0; t < ids.size(); ++t) {
        const float* row = logits.data() + t * vocab;
        agree += static_cast<size_t>(std::max_element(row, row + vocab) - row) == static_cast<size_t>(top1[t]);
        if (t + 1 == ids.size()) break;
        const float top = *std::max_element(row, row + vocab);
        double sum = 0;
        for (size_t v = 0; v < vocab; ++v) sum += std::exp(static_cast<double>(row[v] - top));
        nll -= static_cast<double>(row[static_cast<size_t>(ids[t + 1])] - top) - std::log(sum);
    }
    const double agreement = static_cast<double>(agree) / static_cast<double>(ids.size());
    const double perplexity = std::exp(nll / static_cast<double>(ids.size() - 1));
    EXPECT_GE(agreement, minimumTop1Agreement);
    EXPECT_NEAR(perplexity, text["perplexity"].get<double>(), perplexityRelativeTolerance * text["perplexity"].get<double>());
}

}  // namespace
}  // namespace tessaril
