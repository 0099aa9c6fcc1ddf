// Seconds to describe one picture (1024 pixels on the long side) and one video of 8 frames (768x432 unless
// TESSARIL_VISION_BENCH_FRAME says otherwise) with a random-weight model of Qwen3-VL-2B's shapes in MLX 4-bit,
// on the given thread counts: processing, vision encoding plus prompt prefill, and 120 decoded tokens (the
// description limit).
//   tessaril_runtime_vision_bench <work-dir> <tokenizer-dir> [threads...]
// The model folder is written once into the work folder and reused; the tokenizer folder must hold the
// Qwen3 tokenizer.json and tokenizer_config.json.
#include "bench/runtime/StreamedSafeTensors.hpp"
#include "runtime/ComputePool.hpp"
#include "runtime/vision/VisionGeneration.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tessaril::runtime;
using namespace tessaril::runtime::vision;
using nlohmann::json;
using Planned = tessaril::bench::PlannedTensor;
using tessaril::bench::writeStreamed;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Lists the tensors by name and shape, streams them with writeStreamed, then writes the JSON files
// beside them. The constants at the top feed both the tensor shapes and config.json, so a size
// changed there stays the same in both. main skips this call when config.json exists, so a changed
// shape shows only after the old folder is gone.
void writeModel(const fs::path& folder, const fs::path& tokenizerFolder) {
    const int64_t hidden = 2048, inter = 6144, layers = 28, heads = 16, kv = 8, headDim = 128, vocab = 151936;
    const int64_t vHidden = 1024, vInter = 4096, depth = 24, patch = 16, temporal = 2, positions = 2304;
    std::vector<Planned> plan;
    // Adds the three tensors of a quantised matrix of `out` rows: eight 4-bit weights to a 32-bit
    // word, and one scale and one bias for each group of 64 weights. With `in` 2048 a row has 256
    // words and 32 groups. `in` must be a multiple of 64, because the integer division drops a
    // remainder.
    auto quantized = [&](const std::string& p, int64_t out, int64_t in, bool bias) {
        // A 4-bit code q stands for q * scale + bias. With scale s and bias -7.5 * s, codes 0 to
        // 15 span -7.5 * s to 7.5 * s, which is -1/sqrt(in) to 1/sqrt(in): about 0.031 either way
        // for `in` 1024. The scales fill then draws between half of s and s.
        const float s = 2.0f / (15.0f * std::sqrt(static_cast<float>(in)));
        plan.push_back({p + ".weight", "U32", {out, in / 8}, Planned::Fill::words});
        plan.push_back({p + ".scales", "BF16", {out, in / 64}, Planned::Fill::scales, s});
        plan.push_back({p + ".biases", "BF16", {out, in / 64}, Planned::Fill::biases, s});
        // The additive bias of the layer, one value per output row; it is separate from the
        // .biases tensor, which belongs to the quantisation. The vision layers ask for it, the
        // language layers don't.
        if (bias) plan.push_back({p + ".bias", "BF16", {out}, Planned::Fill::normal, 0.02f});
    };
    auto norm = [&](const std::string& name, int64_t size, bool withBias) {
        plan.push_back({name + ".weight", "BF16", {size}, Planned::Fill::ones});
        if (withBias) plan.push_back({name + ".bias", "BF16", {size}, Planned::Fill::normal, 0.02f});
    };
    // Channels come last, as MLX lays out convolution weights: each of the 1024 outputs has 2 x 16
    // x 16 x 3 = 1536 weights. This tensor is not quantised, so it has no scales or biases beside
    // it.
    plan.push_back({"vision_tower.patch_embed.proj.weight", "BF16", {vHidden, temporal, patch, patch, 3}, Planned::Fill::normal, 0.03f});
    plan.push_back({"vision_tower.patch_embed.proj.bias", "BF16", {vHidden}, Planned::Fill::normal, 0.02f});
    plan.push_back({"vision_tower.pos_embed.weight", "BF16", {positions, vHidden}, Planned::Fill::normal, 0.1f});
    for (int64_t i = 0; i < depth; ++i) {
        const std::string p = "vision_tower.blocks." + std::to_string(i);
        norm(p + ".norm1", vHidden, true);
        norm(p + ".norm2", vHidden, true);
        // Query, key and value share one matrix, hence 3 * 1024 = 3072 output rows.
        quantized(p + ".attn.qkv", 3 * vHidden, vHidden, true);
        quantized(p + ".attn.proj", vHidden, vHidden, true);
        quantized(p + ".mlp.linear_fc1", vInter, vHidden, true);
        quantized(p + ".mlp.linear_fc2", vHidden, vInter, true);
    }
    // Indexes of vision blocks, so they must stay below depth. The same list goes into
    // config.json, which keeps the number of mergers written below equal to the number of indexes
    // announced there. The merger tensors are numbered by position in the list, 0 to 2, not by
    // block.
    const std::vector<int64_t> deepstack{5, 11, 17};
    // A merger joins 2 x 2 neighbouring patches, so its input is 4 * 1024 = 4096 wide, and its
    // output has the language model's width of 2048. The factor 4 is the square of
    // spatial_merge_size in the config. normSize differs by caller: 1024 normalises single
    // patches, 4096 the joined ones.
    auto merger = [&](const std::string& p, int64_t normSize) {
        norm(p + ".norm", normSize, true);
        quantized(p + ".linear_fc1", 4 * vHidden, 4 * vHidden, true);
        quantized(p + ".linear_fc2", hidden, 4 * vHidden, true);
    };
    merger("vision_tower.merger", vHidden);
    for (size_t i = 0; i < deepstack.size(); ++i) merger("vision_tower.deepstack_merger_list." + std::to_string(i), 4 * vHidden);
    // The config sets tie_word_embeddings, so this matrix also serves as the output layer and no
    // separate one is written.
    quantized("language_model.model.embed_tokens", vocab, hidden, false);
    for (int64_t i = 0; i < layers; ++i) {
        const std::string p = "language_model.model.layers." + std::to_string(i);
        norm(p + ".input_layernorm", hidden, false);
        norm(p + ".post_attention_layernorm", hidden, false);
        // Queries and keys are normalised head by head, so the size is that of one head, 128, not
        // the full width.
        norm(p + ".self_attn.q_norm", headDim, false);
        norm(p + ".self_attn.k_norm", headDim, false);
        // The 16 query heads need 16 * 128 = 2048 rows; the 8 key and value heads need 1024, each
        // shared by two query heads.
        quantized(p + ".self_attn.q_proj", heads * headDim, hidden, false);
        quantized(p + ".self_attn.k_proj", kv * headDim, hidden, false);
        quantized(p + ".self_attn.v_proj", kv * headDim, hidden, false);
        quantized(p + ".self_attn.o_proj", hidden, heads * headDim, false);
        quantized(p + ".mlp.gate_proj", inter, hidden, false);
        quantized(p + ".mlp.up_proj", inter, hidden, false);
        quantized(p + ".mlp.down_proj", hidden, inter, false);
    }
    norm("language_model.model.norm", hidden, false);
    // An output stream does not create missing directories, so this has to come before the first
    // write.
    fs::create_directories(folder);
    writeStreamed(folder / "model.safetensors", plan, 5);
    // Must agree with the divisions by 64 and 8 in `quantized`, from which the tensor shapes come.
    const json quantization = {{"group_size", 64}, {"bits", 4}};
    // The token ids must be those the copied tokenizer gives to the markers in the chat template.
    // The three mrope sections add up to 24 + 20 + 20 = 64, half of head_dim, since rotary
    // positions turn the values of a head in pairs.
    const json config = {
        {"model_type", "qwen3_vl"}, {"image_token_id", 151655}, {"video_token_id", 151656}, {"vision_start_token_id", 151652},
        {"vision_end_token_id", 151653}, {"tie_word_embeddings", true}, {"quantization", quantization},
        {"text_config",
         {{"hidden_size", hidden}, {"intermediate_size", inter}, {"num_hidden_layers", layers}, {"num_attention_heads", heads},
          {"num_key_value_heads", kv}, {"head_dim", headDim}, {"vocab_size", vocab}, {"rms_norm_eps", 1e-6}, {"rope_theta", 5000000},
          {"eos_token_id", 151645}, {"rope_scaling", {{"mrope_interleaved", true}, {"mrope_section", {24, 20, 20}}, {"rope_type", "default"}}}}},
        {"vision_config",
         {{"deepstack_visual_indexes", deepstack}, {"depth", depth}, {"hidden_act", "gelu_pytorch_tanh"}, {"hidden_size", vHidden},
          {"in_channels", 3}, {"intermediate_size", vInter}, {"num_heads", 16}, {"num_position_embeddings", positions},
          {"out_hidden_size", hidden}, {"patch_size", patch}, {"spatial_merge_size", 2}, {"temporal_patch_size", temporal}}}};
    std::ofstream(folder / "config.json") << config.dump(2);
    // Patch and merge sizes repeat those in vision_config and must change with them. Mean and
    // deviation of 0.5 map channel values from 0 to 1 onto -1 to 1.
    const json processor = {{"size", {{"longest_edge", 16777216}, {"shortest_edge", 65536}}}, {"patch_size", 16}, {"temporal_patch_size", 2},
                            {"merge_size", 2}, {"image_mean", {0.5, 0.5, 0.5}}, {"image_std", {0.5, 0.5, 0.5}}};
    std::ofstream(folder / "preprocessor_config.json") << processor.dump(2);
    json video = processor;
    video["size"] = {{"longest_edge", 25165824}, {"shortest_edge", 4096}};
    std::ofstream(folder / "video_preprocessor_config.json") << video.dump(2);
    fs::copy_file(tokenizerFolder / "tokenizer.json", folder / "tokenizer.json", fs::copy_options::overwrite_existing);
    std::ifstream in(tokenizerFolder / "tokenizer_config.json");
    json tokenizerConfig = json::parse(in);
    // Replaces the tokenizer's own template with a short one that expects each message's content
    // as a list of typed items. An image or a video becomes a single pad token between the start
    // and end markers; other items give their text. The doubled backslash leaves the newline
    // escape for the template engine to read.
    tokenizerConfig["chat_template"] =
        "{%- for message in messages -%}{{- '<|im_start|>' + message['role'] + '\\n' -}}{%- for item in message['content'] -%}"
        "{%- if item['type'] == 'image' -%}{{- '<|vision_start|><|image_pad|><|vision_end|>' -}}"
        "{%- elif item['type'] == 'video' -%}{{- '<|vision_start|><|video_pad|><|vision_end|>' -}}"
        "{%- else -%}{{- item['text'] -}}{%- endif -%}{%- endfor -%}{{- '<|im_end|>\\n' -}}{%- endfor -%}"
        "{%- if add_generation_prompt -%}{{- '<|im_start|>assistant\\n' -}}{%- endif -%}";
    std::ofstream(folder / "tokenizer_config.json") << tokenizerConfig.dump(2);
}

RgbImage picture(int width, int height, uint32_t seed) {
    std::mt19937 random(seed);
    RgbImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * static_cast<size_t>(height) * 3)};
    // i / 3 is the pixel's index, so the three channels share a ramp along the row, each with its
    // own noise of 0 to 63. The cast wraps at 256: column 300 with noise 10 gives 310, stored as
    // 54.
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<uint8_t>((i / 3 % static_cast<size_t>(width)) + random() % 64);
    return image;
}

// Times one input in stages and prints one line. The total is preparation plus generation and
// leaves out the separate encoder run, which would otherwise count the encoding twice.
void describe(const VisionLanguageModel& model, const VisionChatInput& input, const char* label, int threads) {
    const auto t0 = Clock::now();
    MultimodalPrompt prompt = model.prepare(input);
    const double prepareSeconds = seconds(t0, Clock::now());
    int64_t visualTokens = 0;
    // Has to be read before the prompt is moved into generate.
    for (const VisualPatches& visual : prompt.visuals) visualTokens += visual.tokenCount();
    // The vision encoder alone, measured apart (the generation below encodes again).
    const auto e0 = Clock::now();
    for (const VisualPatches& visual : prompt.visuals) (void)model.model()->encodeVision(visual);
    const double encodeSeconds = seconds(e0, Clock::now());
    const auto t1 = Clock::now();
    GenerateParameters parameters;
    parameters.maxTokens = 120;
    parameters.temperature = 0.1f;
    parameters.seed = 1;
    VisionTokenIterator iterator = model.generate(std::move(prompt), parameters, {}, {});
    (void)iterator.next();
    // The first token is taken inside this span, so encoding and prefill are counted here whether
    // generate or the first next does them.
    const auto t2 = Clock::now();
    // Runs until the iterator is empty, at the token limit or earlier. The first token is already
    // out, so this span holds at most 119 of the 120 tokens.
    while (iterator.next()) {
    }
    const auto t3 = Clock::now();
    std::printf("%-24s threads %d  prompt %4lld tokens (%lld visual)  prepare %5.2f s  [encoder alone %6.2f s]  encode+prefill %7.2f s  "
                "decode %lld tokens %6.2f s  describe total %7.2f s\n",
                label, threads, static_cast<long long>(iterator.promptTokenCount()), static_cast<long long>(visualTokens), prepareSeconds,
                encodeSeconds, seconds(t1, t2), static_cast<long long>(iterator.generatedTokenCount()), seconds(t2, t3),
                prepareSeconds + seconds(t1, t3));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <work-dir> <tokenizer-dir> [threads...]\n", argv[0]);
        return 2;
    }
    const fs::path folder = fs::path(argv[1]) / "qwen3-vl-2b-shaped-4bit";
    if (!fs::exists(folder / "config.json")) writeModel(folder, argv[2]);
    std::vector<int> threadCounts;
    for (int i = 3; i < argc; ++i) threadCounts.push_back(std::atoi(argv[i]));
    if (threadCounts.empty()) threadCounts = {2, 8};
    const VisionChatInput image{"Describe the subject of this picture in one short sentence.", {picture(1024, 768, 1)}, {}};
    // TESSARIL_VISION_BENCH_FRAME=<width>x<height> sets the video's frame size (768x432 unless given; the
    // sampler fits frames into 768 x 768, so 768x768 is the largest a video can give the model).
    int frameWidth = 768, frameHeight = 432;
    // Both numbers must be read: 640x360 passes, while 640 alone gives a count of 1 and ends the
    // program with code 2.
    if (const char* frame = std::getenv("TESSARIL_VISION_BENCH_FRAME")) {
        if (std::sscanf(frame, "%dx%d", &frameWidth, &frameHeight) != 2 || frameWidth < 32 || frameHeight < 32 ||
            frameWidth > 768 || frameHeight > 768) {
            std::fprintf(stderr, "TESSARIL_VISION_BENCH_FRAME: expected <width>x<height>, each 32 to 768\n");
            return 2;
        }
    }
    // Holds one video without frames, which the loop below fills through videos[0].
    VisionChatInput video{"Describe the subject of this video in one short sentence.", {}, {{}}};
    // Seeds 10 to 17 make the frames differ. Their times are evenly spaced inside 0 to 100 without
    // touching the ends, from 11.1 to 88.9.
    for (int i = 0; i < 8; ++i)
        video.videos[0].push_back({picture(frameWidth, frameHeight, 10 + static_cast<uint32_t>(i)), 100.0 * (i + 1) / 9.0});
    const std::string videoLabel = "video 8 frames " + std::to_string(frameWidth) + "x" + std::to_string(frameHeight);
    for (int threads : threadCounts) {
        // Declared before the model, which is loaded with a pointer to it, so the model is
        // destroyed first. Both are made anew for each thread count.
        ComputePool pool(threads);
        const auto t0 = Clock::now();
        const auto model = VisionLanguageModel::load(folder, &pool);
        std::printf("load: %.2f s\n", seconds(t0, Clock::now()));
        // TESSARIL_VISION_BENCH_ONLY=image or =video runs one of the two; =text times the language model
        // alone on text prompts of the two prompt lengths.
        const char* only = std::getenv("TESSARIL_VISION_BENCH_ONLY");
        if (only != nullptr && std::string(only) == "text") {
            for (int64_t length : {789, 1399}) {
                std::vector<int32_t> tokens(static_cast<size_t>(length));
                // Gives ids from 1000 to 50999, inside the vocabulary and below the vision
                // markers: 1000, 8919, 16838 and so on. 7919 shares no factor with 50000, so no id
                // repeats within these lengths.
                for (int64_t i = 0; i < length; ++i) tokens[static_cast<size_t>(i)] = static_cast<int32_t>(1000 + (i * 7919) % 50000);
                // A new cache for each length, so the second prefill does not continue after the
                // first prompt.
                VisionKVCache cache = model->model()->makeCache();
                const auto p0 = Clock::now();
                (void)model->model()->forward(std::span<const int32_t>(tokens), cache, {}, false, 512);
                std::printf("text prefill %lld tokens  threads %d  %.2f s\n", static_cast<long long>(length), threads, seconds(p0, Clock::now()));
                std::fflush(stdout);
            }
            continue;
        }
        // Each test excludes the other input's name, so an unset variable or an unknown value runs
        // both.
        if (only == nullptr || std::string(only) != "video") describe(*model, image, "image 1024x768", threads);
        if (only == nullptr || std::string(only) != "image") describe(*model, video, videoLabel.c_str(), threads);
    }
    return 0;
}
