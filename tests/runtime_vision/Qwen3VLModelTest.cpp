/*
 * Checks a small generated vision-language model against a Python reference script and against
 * itself. The fixture writes one random checkpoint, loads it once and shares it, so the tests keep
 * their own caches and put altered checkpoints in sibling folders. The agreement helper follows a
 * prompt from prepared patches through vision features, positions and logits to greedy tokens,
 * comparing with the reference after each stage. Other tests cover prompt templates, block sizes,
 * cancellation, refused input and configuration parsing.
 */
#include "runtime/ComputePool.hpp"
#include "runtime/Linear.hpp"
#include "runtime/RuntimeError.hpp"
#include "runtime/tokenizer/Tokenizer.hpp"
#include "runtime/vision/VisionGeneration.hpp"
#include "tests/runtime/ModelFixtures.hpp"
#include "tests/runtime_vision/VisionFixtures.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>

namespace tessaril::runtime::vision {
namespace {

namespace fs = std::filesystem;

// The oracle tests hold the model to PyTorch, and block sizes to each other, within bounds set for
// exact products: the integer row products take their inputs exact here.
const bool exactRowInputs = [] {
    // The initialiser runs before the tests start, so the setting is in place when the suite loads
    // its model. The setter is static, so it is not tied to one model object.
    Linear::setRowActivations(Linear::RowActivations::exact);
    return true;
}();
using nlohmann::json;

// The request travels as a file whose path is the script's argument. The file name is fixed, so
// two calls sharing a scratch folder must not overlap.
json runVisionReference(const json& request, const fs::path& scratch) {
    const fs::path requestFile = scratch / "request.json";
    test::writeFile(requestFile, request.dump());
    return test::runReferenceScript("qwen3_vl_reference.py", {requestFile.string()});
}

// Largest difference relative to the reference's scale (at least 1).
double maxRelativeDifference(const std::vector<float>& actual, const json& expected) {
    // A size mismatch fails the test but does not stop the function; the loop below then compares
    // the common prefix only.
    EXPECT_EQ(actual.size(), expected.size());
    // Starting at 1 makes small expected values compare absolutely. For expected {0.5, -4} and
    // actual {0.5, -3.9} the scale is 4 and the result 0.1 / 4 = 0.025.
    double scale = 1.0;
    for (const auto& value : expected) scale = std::max(scale, std::abs(value.get<double>()));
    double worst = 0.0;
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i)
        worst = std::max(worst, std::abs(static_cast<double>(actual[i]) - expected[i].get<double>()) / scale);
    return worst;
}

// Holds the checkpoint, pool and model as statics, built before the suite's first test and freed
// after its last. Tests must treat the model as read-only, because a change would reach the tests
// that run later.
class Qwen3VLModelTest : public ::testing::Test {
protected:
    // The order matters: the checkpoint must be on disk and the pool must exist before load
    // receives the folder and the pool pointer.
    static void SetUpTestSuite() {
        scratch_ = new test::TempDir();
        folder_ = scratch_->path() / "model";
        test::writeTinyQwen3VL(folder_, test::TinyQwen3VLShape{});
        pool_ = new ComputePool(3);
        model_ = VisionLanguageModel::load(folder_, pool_);
    }
    // Reverse order of the setup. The model was given a raw pointer to the pool, so its reference
    // is dropped before the pool is deleted; the folder with its files goes last.
    static void TearDownTestSuite() {
        model_.reset();
        delete pool_;
        delete scratch_;
    }

    // The reference's answer for a prepared prompt with these pictures and videos.
    static json reference(const MultimodalPrompt& prompt, const VisionChatInput& input, int steps) {
        // The 256 columns must match the column loop in expectAgreement, which reads that many
        // logits for each token.
        json request = {{"folder", folder_.string()}, {"ids", prompt.tokens}, {"steps", steps}, {"columns", 256}};
        // The counter runs on across images and video frames, so no two pictures of one request
        // share a file. The next request starts at 0 again and reuses the names.
        int file = 0;
        // Raw pixel files carry no header, so the width and height have to travel beside the path.
        auto picture = [&](const RgbImage& image) {
            const fs::path path = scratch_->path() / ("picture" + std::to_string(file++) + ".rgb");
            test::writeRgb(path, image);
            return json{{"file", path.string()}, {"width", image.width}, {"height", image.height}};
        };
        // Set explicitly so that a prompt without images sends an empty list; an untouched json
        // value would be sent as null.
        request["images"] = json::array();
        for (const RgbImage& image : input.images) request["images"].push_back(picture(image));
        request["videos"] = json::array();
        for (const auto& frames : input.videos) {
            json video = {{"frames", json::array()}};
            for (const VideoFrame& frame : frames) {
                json entry = picture(frame.image);
                entry["timestamp"] = frame.timestamp;
                video["frames"].push_back(entry);
            }
            request["videos"].push_back(video);
        }
        return runVisionReference(request, scratch_->path());
    }

    // Compares stage by stage, so the first failing check shows where the two implementations
    // part. An ASSERT in here leaves only this helper, not the calling test.
    static void expectAgreement(const VisionChatInput& input, int steps) {
        const MultimodalPrompt prompt = model_->prepare(input);
        const json expected = reference(prompt, input, steps);
        const Qwen3VLModel& model = *model_->model();

        // Fatal, because the loop indexes the reference's lists by the prompt's visuals. It also
        // relies on both sides listing the visuals in the same order.
        ASSERT_EQ(expected["grids"].size(), prompt.visuals.size());
        for (size_t v = 0; v < prompt.visuals.size(); ++v) {
            const VisualPatches& visual = prompt.visuals[v];
            EXPECT_EQ(expected["grids"][v], json({visual.grid.t, visual.grid.h, visual.grid.w}));
            // Resampling may round a few pixels the other way: one 8-bit step is 2/255 here.
            EXPECT_LE(maxRelativeDifference(visual.pixels, expected["pixels"][v]), 2.0 / 255.0 + 1e-6);
            const VisionFeatures features = model.encodeVision(visual);
            EXPECT_LT(maxRelativeDifference(features.embeddings, expected["features"][v]), 1e-3);
            // The number of deepstack outputs must agree before they are indexed pairwise below.
            ASSERT_EQ(features.deepstack.size(), expected["deepstack"][v].size());
            for (size_t k = 0; k < features.deepstack.size(); ++k)
                EXPECT_LT(maxRelativeDifference(features.deepstack[k], expected["deepstack"][v][k]), 1e-3);
        }
        std::vector<int64_t> positions;
        model.positions(prompt, 0, positions);
        std::vector<int64_t> expectedPositions;
        // The reference nests positions by axis. Flattening puts the whole first axis before the
        // second, which is the order the model's flat vector must have to compare equal.
        for (const auto& axis : expected["positions"])
            for (const auto& value : axis) expectedPositions.push_back(value.get<int64_t>());
        EXPECT_EQ(positions, expectedPositions);

        VisionKVCache cache = model.makeCache();
        // With true the result holds one row of vocab logits for each prompt token, which the
        // slicing and indexing below depend on.
        const std::vector<float> all = model.forward(prompt, cache, {}, true, 64);
        const int64_t vocab = model.config().text.vocabSize;
        const int64_t count = static_cast<int64_t>(prompt.tokens.size());
        // The last row is the one that predicts the first generated token, and it is compared over
        // the whole vocabulary.
        const std::vector<float> last(all.end() - vocab, all.end());
        EXPECT_LT(maxRelativeDifference(last, expected["logits_last"]), 1e-3);
        double worst = 0.0;
        // Earlier rows are checked on their first 256 columns only, by absolute difference. Row t
        // starts at t * vocab, so token 2, column 3 is element 2 * vocab + 3.
        for (int64_t t = 0; t < count; ++t)
            for (int64_t j = 0; j < 256; ++j)
                worst = std::max(worst, std::abs(all[static_cast<size_t>(t * vocab + j)] - expected["logits_columns"][t][j].get<double>()));
        EXPECT_LT(worst, 1e-3);

        GenerateParameters parameters;
        // Temperature 0 makes the choice greedy, so the tokens can be compared exactly with the
        // reference's.
        parameters.temperature = 0.0f;
        parameters.maxTokens = steps;
        // Differs from the 64 passed to forward above, so generation splits a long prompt at other
        // places than the logit check did.
        parameters.prefillStepSize = 37;
        VisionTokenIterator iterator = model_->generate(prompt, parameters);
        std::vector<int32_t> tokens;
        while (auto token = iterator.next()) tokens.push_back(*token);
        EXPECT_EQ(json(tokens), expected["greedy"]);
        EXPECT_EQ(iterator.promptTokenCount(), count);
    }

    static test::TempDir* scratch_;
    static fs::path folder_;
    static ComputePool* pool_;
    static std::shared_ptr<VisionLanguageModel> model_;
};

// Static members need these definitions outside the class. They stay empty until SetUpTestSuite
// fills them.
test::TempDir* Qwen3VLModelTest::scratch_ = nullptr;
fs::path Qwen3VLModelTest::folder_;
ComputePool* Qwen3VLModelTest::pool_ = nullptr;
std::shared_ptr<VisionLanguageModel> Qwen3VLModelTest::model_;

// The template writes one image pad for a picture, and prepare must widen it to one pad for each
// merged grid cell. Decoding the tokens back to text lets the whole prompt be compared at once.
TEST_F(Qwen3VLModelTest, ImagePromptExpandsToTheMergedGrid) {
    VisionChatInput input{"Describe it.", {test::testPicture(50, 30, 1)}, {}};
    const MultimodalPrompt prompt = model_->prepare(input);
    const auto& tok = *model_->tokenizer();
    const std::string text = tok.decode(prompt.tokens);
    // The 50 by 30 picture yields 24 tokens, the same count the visual itself must report below.
    const std::string pads = [&] {
        std::string s;
        for (int i = 0; i < 24; ++i) s += "<|image_pad|>";
        return s;
    }();
    EXPECT_EQ(text, "<|im_start|>user\n<|vision_start|>" + pads + "<|vision_end|>Describe it.<|im_end|>\n<|im_start|>assistant\n");
    ASSERT_EQ(prompt.visuals.size(), 1u);
    EXPECT_EQ(prompt.visuals[0].tokenCount(), 24);

    // The same template kept in the processor's chat_template.json gives the same prompt.
    test::TinyQwen3VLShape shape;
    shape.templateInProcessorFile = true;
    // A folder of its own, so that the shared model's files stay as they were loaded.
    const fs::path other = scratch_->path() / "processor-template";
    test::writeTinyQwen3VL(other, shape);
    EXPECT_EQ(VisionLanguageModel::load(other, pool_)->prepare(input).tokens, prompt.tokens);
    // A template written like the published Qwen3-VL one (namespaces, membership tests, whitespace
    // control around literal markers) renders the same prompt.
    const std::string published =
        "{%- set image_count = namespace(value=0) %}{%- set video_count = namespace(value=0) %}"
        "{%- for message in messages %}{%- if message.role == \"user\" %}{{- '<|im_start|>' + message.role + '\\n' }}"
        "{%- if message.content is string %}{{- message.content }}{%- else %}{%- for content in message.content %}"
        "{%- if content.type == 'image' or 'image' in content or 'image_url' in content %}"
        "{%- set image_count.value = image_count.value + 1 %}{%- if add_vision_id %}Picture {{ image_count.value }}: {% endif -%}\n"
        "<|vision_start|><|image_pad|><|vision_end|>\n"
        "{%- elif content.type == 'video' or 'video' in content %}"
        "{%- set video_count.value = video_count.value + 1 %}{%- if add_vision_id %}Video {{ video_count.value }}: {% endif -%}\n"
        "<|vision_start|><|video_pad|><|vision_end|>\n"
        "{%- elif 'text' in content %}{{- content.text }}{%- endif %}{%- endfor %}{%- endif %}"
        "{{- '<|im_end|>\\n' }}{%- endif %}{%- endfor %}"
        "{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}{%- endif %}";
    // Replaces the file written by the fixture. This folder's tokenizer configuration has no
    // template, so the new text is the only one load can find. The variable add_vision_id is not
    // set, and the \"Picture 1: \" labels must therefore stay out of the prompt.
    test::writeFile(other / "chat_template.json", json{{"chat_template", published}}.dump());
    EXPECT_EQ(VisionLanguageModel::load(other, pool_)->prepare(input).tokens, prompt.tokens);
    // A template that is not a string must be refused by load itself, before any prompt is
    // prepared.
    test::writeFile(other / "chat_template.json", "{\"chat_template\": 5}");
    EXPECT_THROW(VisionLanguageModel::load(other, pool_), ModelFileError);
}

TEST_F(Qwen3VLModelTest, ImageMatchesTheReference) {
    expectAgreement({"Describe it.", {test::testPicture(50, 30, 1)}, {}}, 6);
}

TEST_F(Qwen3VLModelTest, VideoMatchesTheReference) {
    std::vector<VideoFrame> frames;
    // The frames are at 0, 2.5 and 5 seconds. The first pair has the mean 1.25, printed as 1.2;
    // the third frame has no partner and keeps its own time, 5.0.
    for (int i = 0; i < 3; ++i) frames.push_back({test::testPicture(36, 28, 20 + i), 2.5 * i});
    VisionChatInput input{"What happens?", {}, {frames}};
    const MultimodalPrompt prompt = model_->prepare(input);
    const std::string text = model_->tokenizer()->decode(prompt.tokens);
    // Three frames make two pairs, labelled with the mean time of each pair.
    EXPECT_NE(text.find("<1.2 seconds><|vision_start|><|video_pad|>"), std::string::npos) << text;
    // The second label directly follows the first end marker, so each pair of frames has its own
    // start and end markers.
    EXPECT_NE(text.find("<|vision_end|><5.0 seconds><|vision_start|><|video_pad|>"), std::string::npos) << text;
    expectAgreement(input, 4);
}

// Mixes both kinds of visual in one prompt, which also checks that their features and positions
// are kept apart and in order.
TEST_F(Qwen3VLModelTest, ImageAndVideoTogetherMatchTheReference) {
    std::vector<VideoFrame> frames;
    for (int i = 0; i < 2; ++i) frames.push_back({test::testPicture(24, 40, 30 + i), 1.0 + i});
    expectAgreement({"Compare.", {test::testPicture(20, 20, 5)}, {frames}}, 3);
}

// Both folders are written with the same default seed, and renaming happens after the values are
// drawn. The two models thus hold equal weights, and their outputs can be compared for exact
// equality.
TEST_F(Qwen3VLModelTest, OriginalCheckpointLayoutGivesTheSameModel) {
    test::TinyQwen3VLShape shape;
    shape.originalNames = true;
    // Only the bare model is loaded from this folder; the prompt comes from the shared model's
    // tokenizer.
    shape.withTokenizer = false;
    const fs::path other = scratch_->path() / "original-layout";
    test::writeTinyQwen3VL(other, shape);
    const auto original = Qwen3VLModel::load(other, pool_);
    const MultimodalPrompt prompt = model_->prepare({"Hi", {test::testPicture(40, 24, 4)}, {}});
    VisionKVCache a = model_->model()->makeCache();
    VisionKVCache b = original->makeCache();
    EXPECT_EQ(model_->model()->forward(prompt, a), original->forward(prompt, b));
}

TEST_F(Qwen3VLModelTest, BlockSizeDoesNotChangeTheResult) {
    const MultimodalPrompt prompt = model_->prepare({"Hi", {test::testPicture(40, 40, 9)}, {}});
    const Qwen3VLModel& model = *model_->model();
    VisionKVCache whole = model.makeCache();
    VisionKVCache pieces = model.makeCache();
    // The last argument is the block size: up to 1024 tokens at once here, against 5 at a time in
    // the next call. Each run has its own cache, since forward advances it.
    const std::vector<float> a = model.forward(prompt, whole, {}, false, 1024);
    const std::vector<float> b = model.forward(prompt, pieces, {}, false, 5);
    ASSERT_EQ(a.size(), b.size());
    // A small tolerance instead of equality, because other block sizes may round floating-point
    // sums differently.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-4);
    EXPECT_EQ(whole.length(), static_cast<int64_t>(prompt.tokens.size()));
    EXPECT_EQ(whole.nextPosition(), pieces.nextPosition());
    // The visual tokens advance the position by their grid's side, not their count.
    EXPECT_LT(whole.nextPosition(), whole.length());
}

TEST_F(Qwen3VLModelTest, CancellationLeavesTheCacheAsItWas) {
    const MultimodalPrompt prompt = model_->prepare({"Hi", {test::testPicture(40, 40, 9)}, {}});
    const Qwen3VLModel& model = *model_->model();
    std::stop_source stop;
    // The stop is requested before any work starts, so both calls must throw and the cache must
    // still be at length and position 0.
    stop.request_stop();
    VisionKVCache cache = model.makeCache();
    EXPECT_THROW(model.encodeVision(prompt.visuals[0], stop.get_token()), CancelledError);
    EXPECT_THROW(model.forward(prompt, cache, stop.get_token()), CancelledError);
    EXPECT_EQ(cache.length(), 0);
    EXPECT_EQ(cache.nextPosition(), 0);

    GenerateParameters parameters;
    parameters.temperature = 0.0f;
    // Creating the iterator with a stopped token does not throw here; the error is expected from
    // next().
    VisionTokenIterator cancelled = model_->generate(prompt, parameters, stop.get_token());
    EXPECT_THROW(cancelled.next(), CancelledError);

    // A stop requested while the first token is produced is seen before the next one.
    std::stop_source later;
    VisionTokenIterator iterator = model_->generate(prompt, parameters, later.get_token());
    ASSERT_TRUE(iterator.next().has_value());
    later.request_stop();
    // Cancellation must surface as an exception. An empty result would look like a normal end of
    // generation.
    EXPECT_THROW(iterator.next(), CancelledError);
}

// The pads in the token list and the visuals must match one to one. Each case breaks that or
// another input rule by a single step from a valid prompt.
TEST_F(Qwen3VLModelTest, MismatchedPromptsAreRefused) {
    MultimodalPrompt prompt = model_->prepare({"Hi", {test::testPicture(40, 40, 9)}, {}});
    const Qwen3VLModel& model = *model_->model();
    const int32_t image = model.config().imageTokenId;
    GenerateParameters parameters;
    parameters.temperature = 0.0f;

    MultimodalPrompt shortRun = prompt;
    // Removes one pad, leaving the run one token shorter than its grid. The erase needs find to
    // succeed, which holds because the prompt contains a picture.
    shortRun.tokens.erase(std::find(shortRun.tokens.begin(), shortRun.tokens.end(), image));
    EXPECT_THROW(VisionTokenIterator(model_->model(), shortRun, parameters), ModelInputError);

    MultimodalPrompt missingInput = prompt;
    // The pads remain but there are no patches to fill them.
    missingInput.visuals.clear();
    EXPECT_THROW(VisionTokenIterator(model_->model(), missingInput, parameters), ModelInputError);

    MultimodalPrompt extraInput = prompt;
    // The reverse case: a second visual for which the tokens have no pads. The refusal must come
    // before the cache moves.
    extraInput.visuals.push_back(prompt.visuals[0]);
    VisionKVCache cache = model.makeCache();
    EXPECT_THROW(model.forward(extraInput, cache), ModelInputError);
    EXPECT_EQ(cache.length(), 0);

    // The overload that takes only tokens has no visuals to offer, so an image pad is an error
    // there.
    const std::vector<int32_t> bare{1, 2, image};
    EXPECT_THROW(model.forward(std::span<const int32_t>(bare), cache), ModelInputError);
    // Valid ids run from 0 to vocabSize - 1, so vocabSize is the smallest id past the end.
    const std::vector<int32_t> outside{1, static_cast<int32_t>(model.config().text.vocabSize)};
    EXPECT_THROW(model.forward(std::span<const int32_t>(outside), cache), ModelInputError);

    // One value too few: the pixel count no longer fits the grid.
    VisualPatches wrong = prompt.visuals[0];
    wrong.pixels.pop_back();
    EXPECT_THROW(model.encodeVision(wrong), ModelInputError);
}

// Needs no checkpoint, so it does not use the fixture: parsing works on the JSON text alone.
TEST(Qwen3VLConfig, ReadsTheNestedConfiguration) {
    const json base = json::parse(R"({
      "model_type": "qwen3_vl", "image_token_id": 151655, "video_token_id": 151656,
      "vision_start_token_id": 151652, "vision_end_token_id": 151653, "tie_word_embeddings": true,
      "quantization": {"group_size": 64, "bits": 4},
      "text_config": {"hidden_size": 2048, "intermediate_size": 6144, "num_hidden_layers": 28, "num_attention_heads": 16,
        "num_key_value_heads": 8, "head_dim": 128, "vocab_size": 151936, "rms_norm_eps": 1e-6, "rope_theta": 5000000,
        "eos_token_id": 151645, "model_type": "qwen3_vl_text",
        "rope_scaling": {"mrope_interleaved": true, "mrope_section": [24, 20, 20], "rope_type": "default"}},
      "vision_config": {"deepstack_visual_indexes": [5, 11, 17], "depth": 24, "hidden_act": "gelu_pytorch_tanh",
        "hidden_size": 1024, "in_channels": 3, "intermediate_size": 4096, "num_heads": 16, "num_position_embeddings": 2304,
        "out_hidden_size": 2048, "patch_size": 16, "spatial_merge_size": 2, "temporal_patch_size": 2}})");
    const Qwen3VLConfig config = parseQwen3VLConfig(base.dump());
    EXPECT_EQ(config.text.hiddenSize, 2048);
    EXPECT_EQ(config.text.numHiddenLayers, 28);
    EXPECT_DOUBLE_EQ(config.text.ropeTheta, 5'000'000.0);
    // The sections add up to 24 + 20 + 20 = 64, half of the head dimension 128.
    EXPECT_EQ(config.mropeSection, (std::array<int64_t, 3>{24, 20, 20}));
    EXPECT_TRUE(config.mropeInterleaved);
    ASSERT_TRUE(config.text.quantization.has_value());
    EXPECT_EQ(config.text.quantization->defaults.bits, 4);
    EXPECT_EQ(config.vision.deepstackVisualIndexes, (std::vector<int64_t>{5, 11, 17}));
    EXPECT_EQ(config.vision.numPositionEmbeddings, 2304);
    EXPECT_EQ(config.imageTokenId, 151655);

    // Changes a fresh copy each time, so each bad configuration differs from the valid one in one
    // place.
    auto broken = [&](const std::function<void(json&)>& change) {
        json copy = base;
        change(copy);
        return copy.dump();
    };
    // Some cases contradict other values: the sections 40 + 40 + 40 = 120 exceed 64, layer 30 lies
    // beyond a depth of 24, 2300 is no square while 2304 is 48 * 48, and image id 999999 lies
    // outside the vocabulary of 151936. The rest name a wrong type, drop a section or ask for an
    // unsupported activation or rope type.
    const std::vector<std::string> bad = {
        broken([](json& c) { c["model_type"] = "qwen3"; }),
        broken([](json& c) { c.erase("vision_config"); }),
        broken([](json& c) { c["text_config"]["rope_scaling"]["mrope_section"] = {40, 40, 40}; }),
        broken([](json& c) { c["vision_config"]["deepstack_visual_indexes"] = {30}; }),
        broken([](json& c) { c["vision_config"]["num_position_embeddings"] = 2300; }),
        broken([](json& c) { c["image_token_id"] = 999999; }),
        broken([](json& c) { c["vision_config"]["hidden_act"] = "relu"; }),
        broken([](json& c) { c["text_config"]["rope_scaling"]["rope_type"] = "yarn"; }),
    };
    for (const std::string& text : bad) EXPECT_THROW(parseQwen3VLConfig(text), ModelFileError) << text;
}

}  // namespace
}  // namespace tessaril::runtime::vision
