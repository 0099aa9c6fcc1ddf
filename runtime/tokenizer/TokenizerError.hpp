#pragma once

#include <stdexcept>
#include <string>

namespace tessaril::tokenizer {

// Every failure of the tokenizer library: loading a model folder's tokenizer files, encoding,
// and rendering a chat template. The message is plain English for logs and error reports.
class TokenizerError : public std::runtime_error {
public:
    enum class Kind {
        unreadable,           // a file is missing or cannot be read
        malformed,            // a file is not what its format requires (JSON, fields, ranges)
        unsupported,          // a well-formed file asks for a component this library does not have
        tooLarge,             // a file or a field exceeds the reader's limits
        missingChatTemplate,  // the model folder has no chat template
        templateSyntax,       // the chat template does not parse
        templateRuntime,      // the chat template failed while rendering (also raise_exception)
        templateLimit,        // the chat template exceeded its step or output budget
        invalidArgument,      // a caller passed something the operation cannot take
    };

    TokenizerError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

}  // namespace tessaril::tokenizer
