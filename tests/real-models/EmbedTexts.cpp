// Token ids and vectors of texts through the embedding runner's own path, for the comparison with the
// publisher's code (tests/tools/embedding_reference.py).
//
//   tessaril_embed_texts MODEL_FOLDER < {"texts": [...]} > {"ids": [[...], ...], "vectors": [[...], ...]}
//
// Texts are embedded as given (the caller adds the "query: " / "passage: " prefixes), 16 to a batch as the
// indexing pipeline sends them; ids are the tokenizer's with its special tokens, nothing cut.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "index/semantic/E5EmbeddingModelRunner.hpp"
#include "runtime/tokenizer/Tokenizer.hpp"

int main(int argc, char** argv) {
    using tessaril::semantic::E5EmbeddingModelRunner;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODEL_FOLDER < texts.json\n", argv[0]);
        return 2;
    }
    try {
        const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        const auto texts = nlohmann::json::parse(input).at("texts").get<std::vector<std::string>>();
        const auto container = E5EmbeddingModelRunner::loadContainer(argv[1]);
        nlohmann::json ids = nlohmann::json::array(), vectors = nlohmann::json::array();
        for (const auto& text : texts) ids.push_back(container->tokenizer->encode(text, true));
        constexpr size_t batchSize = 16;
        for (size_t start = 0; start < texts.size(); start += batchSize) {
            const std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                                 texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), start + batchSize)));
            for (auto& vector : E5EmbeddingModelRunner::embedBatch(*container, batch)) vectors.push_back(std::move(vector));
        }
        std::cout << nlohmann::json{{"ids", ids}, {"vectors", vectors}}.dump() << '\n';
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tessaril_embed_texts: %s\n", error.what());
        return 1;
    }
}
