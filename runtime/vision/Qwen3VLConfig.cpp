#include "runtime/vision/Qwen3VLModel.hpp"

#include "runtime/RuntimeError.hpp"

namespace tessaril::runtime::vision {

Qwen3VLConfig parseQwen3VLConfig(const std::string&) { throw ModelFileError("not built yet"); }

}  // namespace tessaril::runtime::vision
