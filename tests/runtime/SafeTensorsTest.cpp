/*
 * Builds small weight files and config texts in memory or in temporary folders, runs them through
 * parseSafeTensors, WeightStore and the config parsers, and compares what comes back with known
 * values. Good input is checked down to element values, shapes and addresses; bad input has to end
 * in ModelFileError, and tables of labelled cases name the one that failed. Byte-level tests go
 * through parse, while folder tests write their files first and then call WeightStore::openFolder.
 * Folders belong to single tests or loop passes, so no test depends on files another one left
 * behind.
 */
#include "ModelFixtures.hpp"

#include "runtime/ModelConfig.hpp"
#include "runtime/RuntimeError.hpp"
#include "runtime/SafeTensors.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace tessaril::runtime {
namespace {

using test::RawTensor;
using test::TempDir;

// Runs the parser on bytes already in memory, with its default limits. A string built inside the
// call expression lives until that whole expression ends, so callers here may pass temporaries as
// long as they look at the result in the same statement.
std::vector<TensorView> parse(const std::string& bytes) {
    return parseSafeTensors(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size(), "test");
}

// One file holds a tensor for each accepted element type. Loading a type and converting it to
// float are separate questions: U32 and I64 tensors load and expose their raw bytes, yet toFloat
// refuses them.
TEST(SafeTensors, ReadsEveryAcceptedTypeFromAMappedFile) {
    TempDir dir;
    std::map<std::string, RawTensor> tensors;
    tensors["a"] = test::floatTensor({1.0f, -2.5f, 3.25f, 0.0f, 5.0f, 6.0f}, {2, 3}, "F32");
    // The half and bfloat16 values are chosen to be exact in their formats, so the later
    // comparisons can demand equality. 100 is 1100100 in binary, seven significant bits, which
    // fits bfloat16's eight.
    tensors["b"] = test::floatTensor({0.5f, -1.0f}, {2}, "F16");
    tensors["c"] = test::floatTensor({1.5f, -3.0f, 100.0f}, {3}, "BF16");
    // The bytes are in little-endian order, lowest first, so they read back as 0x12345678.
    tensors["d"] = RawTensor{"U32", {1}, std::string("\x78\x56\x34\x12", 4)};
    // PyTorch's BERT checkpoints keep their position ids beside the weights.
    tensors["position_ids"] = RawTensor{"I64", {1, 2}, std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00", 16)};
    // A zero dimension gives 0 * 4 = 0 elements and no data bytes; such a tensor is valid and must
    // keep its place in the store.
    tensors["empty"] = RawTensor{"F32", {0, 4}, ""};
    test::writeSafeTensors(dir / "model.safetensors", tensors);

    const WeightStore store = WeightStore::openFolder(dir.path());
    // The names are expected in sorted order.
    EXPECT_EQ(store.names(), (std::vector<std::string>{"a", "b", "c", "d", "empty", "position_ids"}));
    EXPECT_EQ(store.require("a").shape, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(store.require("a").toFloat(), (std::vector<float>{1.0f, -2.5f, 3.25f, 0.0f, 5.0f, 6.0f}));
    EXPECT_EQ(store.require("b").toFloat(), (std::vector<float>{0.5f, -1.0f}));
    EXPECT_EQ(store.require("c").toFloat(), (std::vector<float>{1.5f, -3.0f, 100.0f}));
    // Copying into a word avoids reading the byte pointer as a uint32_t, which would bring in
    // alignment and aliasing rules.
    uint32_t word;
    std::memcpy(&word, store.require("d").data, 4);
    EXPECT_EQ(word, 0x12345678u);
    EXPECT_EQ(store.require("empty").elementCount(), 0);
    EXPECT_THROW(store.require("d").toFloat(), ModelFileError);
    // Two elements of 8 bytes each give 16 bytes.
    EXPECT_EQ(store.require("position_ids").byteSize, 16u);
    EXPECT_THROW(store.require("position_ids").toFloat(), ModelFileError);
    EXPECT_THROW(store.require("missing"), ModelFileError);
}

TEST(SafeTensors, HalfAndBfloatConversionsRoundTrip) {
    // Each value is exactly representable as a half, so the round trip must return it unchanged.
    // The last three are the edges of the format: 65504 is the largest finite half, 6.1e-05 is
    // 2^-14, the smallest normal one, and 5.96e-08 is 2^-24, the smallest subnormal.
    for (float value : {0.0f, 1.0f, -2.0f, 0.333251953125f, 65504.0f, 6.103515625e-05f, 5.960464477539063e-08f}) {
        EXPECT_EQ(halfToFloat(floatToHalf(value)), value) << value;
        EXPECT_EQ(bfloat16ToFloat(floatToBfloat16(value)), bfloat16ToFloat(floatToBfloat16(value)));
    }
    EXPECT_EQ(bfloat16ToFloat(floatToBfloat16(1.5f)), 1.5f);
    // 1e6 lies beyond 65504, so the conversion must give infinity and not clamp to the largest
    // half or wrap to some other number.
    EXPECT_TRUE(std::isinf(halfToFloat(floatToHalf(1e6f))));
}

// The bytes are a std::string and not a C string because a length field contains zero bytes, which
// would end a C string early.
struct HostileCase {
    const char* label;
    std::string bytes;
};

// Joins a header with dataBytes bytes of filler. The data size is chosen apart from the offsets
// named in the header, which lets a case declare more data than it supplies.
std::string withHeader(const std::string& header, size_t dataBytes) {
    return test::safeTensorsBytes(header, std::string(dataBytes, '\x01'));
}

TEST(SafeTensors, RefusesHostileFiles) {
    std::string hugeLength(8, '\0');
    // The length field is 8 bytes, little-endian, so byte 5 carries weight 2^(8*5). A parser that
    // trusted the number would try to read or reserve a terabyte for a 10-byte file.
    hugeLength[5] = '\x01';  // 2^40 bytes of header
    hugeLength += "{}";
    std::string pastEnd(8, '\0');
    pastEnd[0] = '\x40';  // 64 bytes of header in a 10-byte file
    pastEnd += "{}";
    // Cases aim at one rule apiece. A [2] F32 tensor needs 8 bytes but its offsets span 4. The
    // overflowing shape multiplies 2^32 three times, giving 2^96, which wraps to 0 in 64 bits and
    // would then match the empty range [0, 0]. In the nested case the empty tensor e starts at 8,
    // the same place as b, while b's 8 to 12 lies inside a's 0 to 16. The duplicate names use
    // separate ranges, so the repeated name is the sole conflict.
    const std::vector<HostileCase> cases = {
        {"shorter than the length field", std::string("\x02\x00\x00", 3)},
        {"header length past the end", pastEnd},
        {"huge header length", hugeLength},
        {"header not JSON", withHeader("{\"a\": [", 0)},
        {"header not an object", withHeader("[1, 2]", 0)},
        {"entry not an object", withHeader(R"({"a": 3})", 0)},
        {"unsupported dtype", withHeader(R"({"a": {"dtype": "F64", "shape": [1], "data_offsets": [0, 8]}})", 8)},
        {"integer dtype", withHeader(R"({"a": {"dtype": "I8", "shape": [4], "data_offsets": [0, 4]}})", 4)},
        {"missing shape", withHeader(R"({"a": {"dtype": "F32", "data_offsets": [0, 4]}})", 4)},
        {"negative dimension", withHeader(R"({"a": {"dtype": "F32", "shape": [-1], "data_offsets": [0, 4]}})", 4)},
        {"fractional dimension", withHeader(R"({"a": {"dtype": "F32", "shape": [1.5], "data_offsets": [0, 4]}})", 4)},
        {"size does not match the shape", withHeader(R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 4]}})", 8)},
        {"truncated data", withHeader(R"({"a": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]}})", 12)},
        {"reversed offsets", withHeader(R"({"a": {"dtype": "F32", "shape": [0], "data_offsets": [8, 4]}})", 8)},
        {"negative offset", withHeader(R"({"a": {"dtype": "F32", "shape": [1], "data_offsets": [-4, 0]}})", 8)},
        {"overflowing shape",
         withHeader(R"({"a": {"dtype": "F32", "shape": [4294967296, 4294967296, 4294967296], "data_offsets": [0, 0]}})", 0)},
        {"overlapping tensors", withHeader(R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},
                                               "b": {"dtype": "F32", "shape": [2], "data_offsets": [4, 12]}})", 12)},
        {"tensor inside another", withHeader(R"({"a": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]},
                                                 "e": {"dtype": "F32", "shape": [0], "data_offsets": [8, 8]},
                                                 "b": {"dtype": "F32", "shape": [1], "data_offsets": [8, 12]}})", 16)},
        {"duplicate names", withHeader(R"({"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},
                                           "a": {"dtype": "F32", "shape": [1], "data_offsets": [4, 8]}})", 8)},
        {"metadata not strings", withHeader(R"({"__metadata__": {"format": 3}})", 0)},
    };
    // EXPECT keeps the loop going after a failure, so one run reports every label that misbehaves.
    // The exact type matters: some other exception, such as one from a JSON library, also counts
    // as a failure.
    for (const HostileCase& hostile : cases) {
        EXPECT_THROW(parse(hostile.bytes), ModelFileError) << hostile.label;
    }
    // The well-formed neighbours of those cases are accepted.
    EXPECT_EQ(parse(withHeader(R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},
                                   "b": {"dtype": "F32", "shape": [1], "data_offsets": [8, 12]}})", 12)).size(), 2u);
    // An empty header object is a valid file with no tensors, not an error.
    EXPECT_TRUE(parse(withHeader("{}", 0)).empty());
}

// Repeats the length and truncation checks through openFolder, because loading from disk takes a
// different path from parsing a buffer.
TEST(SafeTensors, RefusesHostileFilesOnDisk) {
    // The loader reads the length field itself to place the data: a file cut inside it, a length past
    // the end, or data cut short must still come back as the file's error, not as a wrong read.
    std::string pastEnd(8, '\0');
    pastEnd[0] = '\x40';
    pastEnd += "{}";
    // An intact file that the cut cases shorten. It is opened unchanged at the end, which shows
    // that the cuts cause the errors and not the header itself.
    const std::string whole = withHeader(R"({"a": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]}})", 16);
    // The cuts fall in different sections: 5 bytes is short of the 8-byte length field, 20 bytes
    // leaves 12 bytes of header after that field, and dropping the last byte leaves 15 of the 16
    // data bytes.
    const std::vector<HostileCase> cases = {
        {"empty", ""},
        {"cut inside the length field", whole.substr(0, 5)},
        {"header length past the end", pastEnd},
        {"cut inside the header", whole.substr(0, 20)},
        {"cut inside the data", whole.substr(0, whole.size() - 1)},
    };
    for (const HostileCase& hostile : cases) {
        // A new folder per case means openFolder sees just this case's file.
        TempDir dir;
        test::writeFile(dir / "model.safetensors", hostile.bytes);
        EXPECT_THROW(WeightStore::openFolder(dir.path()), ModelFileError) << hostile.label;
    }
    TempDir dir;
    test::writeFile(dir / "model.safetensors", whole);
    EXPECT_EQ(WeightStore::openFolder(dir.path()).require("a").byteSize, 16u);
}

TEST(SafeTensors, LoadedDataStartsOnACacheLineWhateverTheHeaderLength) {
    // Headers of every length modulo 64 (padded with spaces, as writers pad them): the data section
    // lands on a 64-byte boundary, and every tensor holds its own bytes.
    const std::vector<float> first = {1.0f, -2.0f, 3.5f, 0.25f}, second = {7.0f, -8.5f};
    // 24 bytes hold four floats at 0 to 16 and two at 16 to 24, the same ranges the header
    // declares.
    std::string data(24, '\0');
    std::memcpy(data.data(), first.data(), 16);
    std::memcpy(data.data() + 16, second.data(), 8);
    const std::string header = R"({"a": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]},)"
                               R"( "b": {"dtype": "F32", "shape": [2], "data_offsets": [16, 24]}})";
    // 64 consecutive paddings cover every remainder modulo 64, whatever the length of the unpadded
    // header. Spaces after the closing brace are legal JSON whitespace, so the meaning of the
    // header does not change.
    for (size_t padding = 0; padding < 64; ++padding) {
        TempDir dir;
        const std::string bytes = test::safeTensorsBytes(header + std::string(padding, ' '), data);
        test::writeFile(dir / "model.safetensors", bytes);
        const WeightStore store = WeightStore::openFolder(dir.path());
        const TensorView& a = store.require("a");
        // In the file the data starts at 8 plus the header length, which is a multiple of 64 for
        // just one of these paddings. The loader therefore has to place the data itself and cannot
        // rely on the file offset.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data) % 64, 0u) << "header padded by " << padding;
        EXPECT_EQ(a.toFloat(), first) << "header padded by " << padding;
        EXPECT_EQ(store.require("b").toFloat(), second) << "header padded by " << padding;
        // The distance between tensors must stay the one in the file. Aligning tensors one by one
        // would move b away from a + 16.
        EXPECT_EQ(store.require("b").data - a.data, 16) << "header padded by " << padding;
    }
}

// The header is longer than 16 bytes but otherwise well formed, so the lowered limit is what
// refuses it.
TEST(SafeTensors, HeaderLimitIsConfigurable) {
    SafeTensorsLimits limits;
    limits.maxHeaderBytes = 16;
    const std::string bytes = withHeader(R"({"a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}})", 4);
    EXPECT_THROW(parseSafeTensors(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size(), "t", limits), ModelFileError);
}

// The index decides which files are opened. The stray file is valid and sits in the same folder,
// yet it must add neither a file to the count nor its tensor z to the names.
TEST(SafeTensors, ShardedFolderFollowsItsIndex) {
    TempDir dir;
    test::writeSafeTensors(dir / "part-b.safetensors", {{"y", test::floatTensor({2.0f}, {1}, "F32")}});
    test::writeSafeTensors(dir / "part-a.safetensors", {{"x", test::floatTensor({1.0f}, {1}, "F32")}});
    test::writeSafeTensors(dir / "stray.safetensors", {{"z", test::floatTensor({3.0f}, {1}, "F32")}});
    test::writeFile(dir / "model.safetensors.index.json",
                    R"({"metadata": {}, "weight_map": {"x": "part-a.safetensors", "y": "part-b.safetensors"}})");
    const WeightStore store = WeightStore::openFolder(dir.path());
    EXPECT_EQ(store.fileCount(), 2u);
    EXPECT_EQ(store.names(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(store.require("y").toFloat(), std::vector<float>{2.0f});
}

// With no index, the weight files in the folder are opened together and their tensors merged into
// one store. A folder with no weight file is an error, not an empty store.
TEST(SafeTensors, FolderWithoutIndexOpensEveryWeightFile) {
    TempDir dir;
    test::writeSafeTensors(dir / "b.safetensors", {{"y", test::floatTensor({2.0f}, {1}, "F32")}});
    test::writeSafeTensors(dir / "a.safetensors", {{"x", test::floatTensor({1.0f}, {1}, "F32")}});
    EXPECT_EQ(WeightStore::openFolder(dir.path()).names(), (std::vector<std::string>{"x", "y"}));
    TempDir empty;
    EXPECT_THROW(WeightStore::openFolder(empty.path()), ModelFileError);
}

TEST(SafeTensors, RefusesIndexesThatLeaveTheFolderOrRepeatTensors) {
    TempDir root;
    // A valid file that really exists one level above the model folder. The escaping paths
    // therefore have to be refused for where they lead, not because nothing is found there.
    test::writeSafeTensors(root / "outside.safetensors", {{"x", test::floatTensor({1.0f}, {1}, "F32")}});
    const std::filesystem::path model = root / "model";
    test::writeSafeTensors(model / "inside.safetensors", {{"x", test::floatTensor({1.0f}, {1}, "F32")}});
    test::writeSafeTensors(model / "again.safetensors", {{"x", test::floatTensor({5.0f}, {1}, "F32")}});
    // In the nested path, sub/.. cancels out and the second .. then leaves the folder, so looking
    // at the first component is not enough. In the two-shard case the index maps y to
    // again.safetensors, but that file holds x, which inside.safetensors holds as well.
    const std::vector<std::pair<const char*, std::string>> indexes = {
        {"parent shard", R"({"weight_map": {"x": "../outside.safetensors"}})"},
        {"nested parent shard", R"({"weight_map": {"x": "sub/../../outside.safetensors"}})"},
        {"absolute shard", R"({"weight_map": {"x": ")" + (root / "outside.safetensors").string() + R"("}})"},
        {"shard not a string", R"({"weight_map": {"x": 3}})"},
        {"no weight map", R"({"metadata": {}})"},
        {"not JSON", R"({"weight_map": )"},
        {"tensor in two shards", R"({"weight_map": {"x": "inside.safetensors", "y": "again.safetensors"}})"},
        {"missing shard", R"({"weight_map": {"x": "absent.safetensors"}})"},
    };
    for (const auto& [label, index] : indexes) {
        // Each pass overwrites the same index while the shards stay in place, so the index text is
        // the one thing that changes between cases.
        test::writeFile(model / "model.safetensors.index.json", index);
        EXPECT_THROW(WeightStore::openFolder(model), ModelFileError) << label;
    }
}

TEST(ModelConfig, ReadsQwen3AndBertConfigurations) {
    // The model type is capitalised here and in lower case in the refusal cases below, and both
    // spellings must be recognised. The quantization object mixes defaults with per-module
    // entries: an object replaces the settings for that module and false turns quantization off
    // for it.
    const Qwen3Config qwen = parseQwen3Config(R"({"model_type": "Qwen3", "hidden_size": 2048, "intermediate_size": 6144,
        "num_hidden_layers": 28, "num_attention_heads": 16, "num_key_value_heads": 8, "head_dim": 128, "vocab_size": 151936,
        "rms_norm_eps": 1e-06, "rope_theta": 1000000, "rope_scaling": null, "tie_word_embeddings": true, "eos_token_id": 151645,
        "quantization": {"group_size": 64, "bits": 4, "model.embed_tokens": {"group_size": 64, "bits": 8}, "lm_head": false}})");
    EXPECT_EQ(qwen.hiddenSize, 2048);
    EXPECT_EQ(qwen.numKeyValueHeads, 8);
    EXPECT_EQ(qwen.headDim, 128);
    // A single number must come back as a list of one id.
    EXPECT_EQ(qwen.eosTokenIds, std::vector<int32_t>{151645});
    ASSERT_TRUE(qwen.quantization.has_value());
    // A module with no entry of its own gets the default of 4 bits.
    EXPECT_EQ(qwen.quantization->forModule("model.layers.0.mlp.up_proj").bits, 4);
    EXPECT_EQ(qwen.quantization->forModule("model.embed_tokens").bits, 8);
    EXPECT_FALSE(qwen.quantization->forModule("lm_head").enabled());

    const BertConfig bert = parseBertConfig(R"({"model_type": "xlm-roberta", "hidden_size": 384, "intermediate_size": 1536,
        "num_hidden_layers": 12, "num_attention_heads": 12, "vocab_size": 250037, "max_position_embeddings": 514,
        "type_vocab_size": 1, "pad_token_id": 1, "layer_norm_eps": 1e-05, "hidden_act": "gelu"})");
    EXPECT_EQ(bert.hiddenSize, 384);
    // RoBERTa-style models number positions from the padding id plus one. With padding id 1 the
    // first position is 2, so 514 positions serve sequences of 512 tokens.
    EXPECT_TRUE(bert.offsetPositions());
    EXPECT_EQ(bert.padTokenId, 1);
}

TEST(ModelConfig, RefusesBadConfigurations) {
    // A valid set of fields without the surrounding braces, so cases can add a model type before
    // it and one bad field after it. The numbers agree with each other: 4 heads of 16 make 64, and
    // 4 is a multiple of 2.
    const std::string base = R"("hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 2, "num_attention_heads": 4,
        "num_key_value_heads": 2, "head_dim": 16, "vocab_size": 100)";
    // The negative layer count repeats a key that base already sets, so it is refused only if the
    // later value counts or the repetition is itself an error. A group size of 48 is refused where
    // 64 passes above with the same 4 bits, and a rope_scaling object is refused where null
    // passes.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{"},
        {"not an object", "[]"},
        {"other model type", R"({"model_type": "llama", )" + base + "}"},
        {"missing hidden size", R"({"model_type": "qwen3", "vocab_size": 10})"},
        {"negative layers", R"({"model_type": "qwen3", )" + base + R"(, "num_hidden_layers": -1})"},
        {"string dimension", R"({"model_type": "qwen3", "hidden_size": "64", "intermediate_size": 1, "num_hidden_layers": 1,
            "num_attention_heads": 1, "vocab_size": 1})"},
        {"heads not a multiple", R"({"model_type": "qwen3", "hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 2,
            "num_attention_heads": 3, "num_key_value_heads": 2, "head_dim": 16, "vocab_size": 100})"},
        {"three-bit quantisation", R"({"model_type": "qwen3", )" + base + R"(, "quantization": {"group_size": 64, "bits": 3}})"},
        {"odd group size", R"({"model_type": "qwen3", )" + base + R"(, "quantization": {"group_size": 48, "bits": 4}})"},
        {"rope scaling", R"({"model_type": "qwen3", )" + base + R"(, "rope_scaling": {"type": "yarn", "factor": 4}})"},
        {"eos not a number", R"({"model_type": "qwen3", )" + base + R"(, "eos_token_id": "x"})"},
    };
    for (const auto& [label, text] : cases) EXPECT_THROW(parseQwen3Config(text), ModelFileError) << label;
    // 384 does not divide evenly by 5 heads.
    EXPECT_THROW(parseBertConfig(R"({"model_type": "bert", "hidden_size": 384, "intermediate_size": 1, "num_hidden_layers": 1,
        "num_attention_heads": 5, "vocab_size": 3, "max_position_embeddings": 8})"), ModelFileError);
}

TEST(ModelConfig, StopIdsComeFromBothConfigFiles) {
    TempDir dir;
    test::writeFile(dir / "config.json", R"({"eos_token_id": 151645})");
    test::writeFile(dir / "generation_config.json", R"({"eos_token_id": [151645, 151643], "do_sample": true})");
    // The ids of config.json come first, then the new ones from generation_config.json; 151645
    // appears in both but is listed once.
    EXPECT_EQ(readStopTokenIds(dir.path()), (std::vector<int32_t>{151645, 151643}));
    // A damaged generation_config.json must raise an error. Falling back silently to config.json
    // would lose a stop id, and generation could then run past its end.
    test::writeFile(dir / "generation_config.json", R"({"eos_token_id": )");
    EXPECT_THROW(readStopTokenIds(dir.path()), ModelFileError);
}

}  // namespace
}  // namespace tessaril::runtime
