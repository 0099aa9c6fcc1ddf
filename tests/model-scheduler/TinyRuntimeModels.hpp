#pragma once

#include <cstdint>
#include <filesystem>

// Installed model folders of tiny random-weight models in the real layouts, built with the runtime tests'
// writers: the summary model as a verified hub snapshot with the real Qwen3 tokenizer, the embedding model
// as an XLM-R encoder (384 wide) with a small SentencePiece tokenizer in XLM-R's layout.
namespace tessaril::test {

std::filesystem::path sourceRoot();

// Writes <modelRoot>/models--mlx-community--Qwen3-1.7B-4bit/snapshots/<revision>/ and returns it.
std::filesystem::path installTinySummaryModel(const std::filesystem::path& modelRoot);

// Writes a model folder for the embedding runner below `modelRoot` (at `relative`) with its manifest;
// `hidden` other than 384 makes a model whose vectors have the wrong length.
std::filesystem::path installTinyEmbeddingModel(const std::filesystem::path& modelRoot,
                                                const std::filesystem::path& relative = "models--mlx-community--multilingual-e5-small-mlx/snapshots/5030c7625865046d350eeea28f427d80353d0ac0",
                                                bool writeManifest = true, std::int64_t hidden = 384);

}  // namespace tessaril::test
