// libFuzzer entry for the readers of outside model files: the safetensors header parser and the
// config.json parsers. The first input byte chooses the reader.
#include "runtime/ModelConfig.hpp"
#include "runtime/RuntimeError.hpp"
#include "runtime/SafeTensors.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    try {
        switch (selector % 3) {
        case 0: {
            tessaril::runtime::SafeTensorsLimits limits;
            limits.maxHeaderBytes = 1 << 20;
            const auto tensors = tessaril::runtime::parseSafeTensors(reinterpret_cast<const std::byte*>(data), size, "fuzz", limits);
            for (const auto& tensor : tensors) {
                // Touch the first and last byte of every accepted tensor: must stay inside the input.
                if (tensor.byteSize > 0) {
                    volatile std::byte first = tensor.data[0];
                    volatile std::byte last = tensor.data[tensor.byteSize - 1];
                    (void)first;
                    (void)last;
                }
            }
            break;
        }
        case 1:
            tessaril::runtime::parseQwen3Config(std::string(reinterpret_cast<const char*>(data), size));
            break;
        case 2:
            tessaril::runtime::parseBertConfig(std::string(reinterpret_cast<const char*>(data), size));
            break;
        }
    } catch (const tessaril::runtime::ModelFileError&) {
    }
    return 0;
}
