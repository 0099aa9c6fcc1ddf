// Runs the runtime on a Qwen3 model folder for tests/tools/qwen3_real_reference.py, which holds the
// results against the publishers' code:
//   tessaril_qwen3_probe <model-folder> <request.json> <response.json>
// The request may ask for any of:
//   "summaryPrompts": [{"kind": "markdown" | "word" | "pdf", "language": "english" | "zh-Hans", "text": ...}]
//       -> the app's prompt texts for those documents;
//   "encode": [text, ...]  -> the tokenizer's ids of each text, no special tokens added;
//   "chat": [text, ...]    -> the ids of each text as the summary model's prompt (chat template, generation
//                             prompt, user text encoded as plain text), as the app builds them;
//   "run": [[ids], ...] with "logits": <path prefix>, "greedy": N, "blockSize": B
//       -> every position's logits of each prompt as float32 in <prefix><i>.f32, and N greedy tokens after
//          it through the token iterator (shorter when a stop id comes first).
#include "index/summaries/SummaryPrompts.hpp"
#include "models/scheduler/QwenSummaryModelRunner.hpp"
#include "runtime/Generation.hpp"
#include "runtime/Qwen3Model.hpp"
#include "runtime/tokenizer/Tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessaril;

namespace {

std::string summaryPrompt(const json& item) {
    const std::string kind = item.at("kind"), text = item.at("text");
    const auto language = summaries::summaryPromptLanguage(item.value("language", std::string("en")));
    if (kind == "markdown") return summaries::buildMarkdownSummaryPrompt(text, language, 0, 0, true);
    if (kind == "markdown-section") return summaries::buildMarkdownSummaryPrompt(text, language, 1, 3, false);
    if (kind == "word") return summaries::buildWordSummaryPrompt(text, language, 0, 0, true);
    if (kind == "pdf") return summaries::buildPDFDirectPrompt(text, language);
    throw std::runtime_error("unknown summary prompt kind " + kind);
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc != 4) {
        std::cerr << "usage: tessaril_qwen3_probe <model-folder> <request.json> <response.json>\n";
        return 2;
    }
    const fs::path folder = argv[1];
    json request = json::parse(std::ifstream(argv[2]));
    json response = json::object();

    if (request.contains("summaryPrompts")) {
        response["summaryPrompts"] = json::array();
        for (const json& item : request["summaryPrompts"]) response["summaryPrompts"].push_back(summaryPrompt(item));
    }

    if (request.contains("encode") || request.contains("chat")) {
        models::QwenSummaryModelRunner::Container container;
        container.tokenizer = tokenizer::Tokenizer::loadFromFolder(folder);
        for (tokenizer::TokenId id = 0; id < static_cast<tokenizer::TokenId>(container.tokenizer->vocabularySize()); ++id)
            if (container.tokenizer->isSpecial(id))
                if (auto text = container.tokenizer->idToToken(id)) container.addedTokenTexts.push_back(*text);
        response["encode"] = json::array();
        for (const json& text : request.value("encode", json::array()))
            response["encode"].push_back(container.tokenizer->encode(text.get<std::string>(), false));
        response["chat"] = json::array();
        if (request.contains("chat")) {
            const fs::path root = fs::temp_directory_path() / ("tessaril-probe-" + std::to_string(::getpid()));
            models::QwenSummaryModelRunner runner(root);
            for (const json& text : request["chat"]) response["chat"].push_back(runner.preparedPrompt(container, text.get<std::string>()));
            fs::remove_all(root);
        }
    }

    if (request.contains("run")) {
        const auto model = runtime::Qwen3Model::load(folder);
        const std::string prefix = request.at("logits");
        const int64_t greedy = request.value("greedy", 0);
        const int64_t blockSize = request.value("blockSize", 256);
        response["greedy"] = json::array();
        size_t index = 0;
        for (const json& prompt : request["run"]) {
            const std::vector<int32_t> ids = prompt.get<std::vector<int32_t>>();
            auto cache = model->makeCache();
            const std::vector<float> logits = model->forward(ids, cache, {}, true, blockSize);
            std::ofstream out(prefix + std::to_string(index++) + ".f32", std::ios::binary);
            out.write(reinterpret_cast<const char*>(logits.data()), static_cast<std::streamsize>(logits.size() * sizeof(float)));
            if (!out) throw std::runtime_error("cannot write the logits");
            runtime::GenerateParameters parameters;
            parameters.maxTokens = greedy;
            parameters.temperature = 0.0f;
            parameters.prefillStepSize = blockSize;
            runtime::TokenIterator iterator(model, ids, parameters);
            json tokens = json::array();
            while (auto token = iterator.next()) tokens.push_back(*token);
            response["greedy"].push_back(tokens);
        }
    }
    std::ofstream(argv[3]) << response.dump();
    return 0;
} catch (const std::exception& error) {
    std::cerr << "tessaril_qwen3_probe: " << error.what() << "\n";
    return 1;
}
