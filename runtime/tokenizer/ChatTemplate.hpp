#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/tokenizer/Tokenizer.hpp"

namespace tessaril::tokenizer {

// A chat template in the subset of the Jinja language that model chat templates use: text, {{ }} output,
// {# #} comments, {% if / elif / else %}, {% for %} with loop fields and an else branch, {% set %} (also
// of namespace attributes), break and continue, whitespace control with "-", and the expressions,
// filters, tests and string methods those templates call. Rendering is sandboxed: it reads nothing but
// the variables it is given, writes nothing but its result, and stops with an error when it exceeds
// its step or output budget.
class ChatTemplate {
public:
    // Throws TokenizerError kind templateSyntax when the source does not parse, templateLimit when it is
    // larger than maxSourceBytes or nests too deeply.
    static std::shared_ptr<const ChatTemplate> parse(std::string_view source, std::size_t maxSourceBytes = 1u << 20);
    ~ChatTemplate();

    // `variables` must be an object; its members are the template's global variables.
    // Throws TokenizerError kind templateRuntime or templateLimit.
    std::string render(const TemplateJson& variables, const TemplateLimits& limits = {}) const;

    struct Program;

private:
    explicit ChatTemplate(std::unique_ptr<Program> program);
    std::unique_ptr<Program> program_;
};

}  // namespace tessaril::tokenizer
