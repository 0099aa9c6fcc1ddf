#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaril::runtime {

// Element types this runtime accepts in weight files; anything else is refused. The signed integer
// types only appear as buffers that checkpoints carry beside the weights (PyTorch's BERT keeps its
// position ids as I64); they are accepted in a file and never read as weights.
enum class DType { F32, F16, BF16, U32, I64, I32 };

size_t dtypeSize(DType type);
const char* dtypeName(DType type);
bool isFloatingPoint(DType type);

// One tensor inside a loaded weight file. `data` points into the file's memory and may be unaligned.
struct TensorView {
    std::string name;
    DType dtype = DType::F32;
    std::vector<int64_t> shape;
    const std::byte* data = nullptr;
    size_t byteSize = 0;

    int64_t elementCount() const;
    // Copies the tensor converted to 32-bit floats (F32, F16 or BF16 only).
    std::vector<float> toFloat() const;
    // Converts elements [first, first + count) into `out` (F32, F16 or BF16 only).
    void readFloats(int64_t first, int64_t count, float* out) const;
};

float halfToFloat(uint16_t bits);
float bfloat16ToFloat(uint16_t bits);
uint16_t floatToHalf(float value);
uint16_t floatToBfloat16(float value);

// Limits applied while reading a weight file's header.
struct SafeTensorsLimits {
    uint64_t maxHeaderBytes = 100ull * 1024 * 1024;
    size_t maxTensors = 1'000'000;
    size_t maxDimensions = 8;
};

// Parses the header of a safetensors image held in memory (8-byte little-endian header length, JSON
// header, data). Every entry is checked: known dtype, non-negative shape whose byte size matches its
// offsets, offsets inside the data, no two tensors overlapping, no name twice. Throws ModelFileError.
std::vector<TensorView> parseSafeTensors(const std::byte* bytes, size_t size, const std::string& fileLabel,
                                         const SafeTensorsLimits& limits = {});

// A safetensors file read whole into memory of its own (2 MB pages where the system gives them, the
// data section starting on a 64-byte boundary), read-only once loaded.
class SafeTensorsFile {
public:
    static std::unique_ptr<SafeTensorsFile> open(const std::filesystem::path& path, const SafeTensorsLimits& limits = {});
    ~SafeTensorsFile();
    SafeTensorsFile(const SafeTensorsFile&) = delete;
    SafeTensorsFile& operator=(const SafeTensorsFile&) = delete;

    const std::vector<TensorView>& tensors() const { return tensors_; }
    const std::filesystem::path& path() const { return path_; }

private:
    SafeTensorsFile() = default;
    std::filesystem::path path_;
    std::byte* region_ = nullptr;  // the file at region_ + (0..63), the rest of the region unused
    size_t regionSize_ = 0;
    std::vector<TensorView> tensors_;
};

// All weights of a model folder: "model.safetensors.index.json" naming its shards, else
// "model.safetensors", else every "*.safetensors" file of the folder in name order. Shard names that
// are absolute or climb out of the folder are refused; a tensor name found in two files is refused.
class WeightStore {
public:
    static WeightStore openFolder(const std::filesystem::path& folder, const SafeTensorsLimits& limits = {});

    const TensorView* find(const std::string& name) const;
    const TensorView& require(const std::string& name) const;
    bool contains(const std::string& name) const { return find(name) != nullptr; }
    std::vector<std::string> names() const;
    size_t fileCount() const { return files_.size(); }

private:
    std::vector<std::shared_ptr<SafeTensorsFile>> files_;
    std::unordered_map<std::string, const TensorView*> byName_;
};

}  // namespace tessaril::runtime
