#pragma once

#include <stdexcept>
#include <string>

namespace tessaril::runtime {

// A model folder, configuration or weight file that cannot be used: missing, malformed, hostile or of a
// kind this runtime does not run. The message names the file and what is wrong with it.
class ModelFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bad arguments to a model operation (an empty prompt, a token id outside the vocabulary, ...).
class ModelInputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A model operation stopped because its stop token was triggered.
class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("model operation cancelled") {}
};

}  // namespace tessaril::runtime
