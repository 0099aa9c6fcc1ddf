// libFuzzer target for the tokenizer readers. The input is a tokenizer.json, optionally followed by a
// NUL byte and a tokenizer_config.json; an input that starts with "T\n" is a chat template instead.
// Everything that loads is used: texts are encoded, decoded and streamed, and the template is rendered
// under small limits. Only TokenizerError may come out; anything else is a finding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/tokenizer/ChatTemplate.hpp"
#include "runtime/tokenizer/Tokenizer.hpp"

using namespace tessaril::tokenizer;

namespace {

const TemplateJson& sampleMessages() {
    static const TemplateJson messages = TemplateJson::array({
        {{"role", "system"}, {"content", "be brief"}},
        {{"role", "user"}, {"content", "你好 <think>x</think> 😀"}},
        {{"role", "assistant"}, {"content", "ok"}, {"tool_calls", TemplateJson::array({{{"function", {{"name", "f"}, {"arguments", {{"a", 1}}}}}}})}},
    });
    return messages;
}

TemplateLimits smallLimits() {
    TemplateLimits limits;
    limits.maxSteps = 20000;
    limits.maxOutputBytes = 1 << 16;
    return limits;
}

void exercise(const Tokenizer& tokenizer) {
    static const char* texts[] = {"", "Hello, world!", "  spaces\tand\nlines  ", "中文和English混合 123",
                                  "😀👍🏽 <s></s><|im_end|>", "\xff\xfe broken \xe4\xbd"};
    for (const char* text : texts) {
        const auto ids = tokenizer.encode(text, true);
        (void)tokenizer.decode(ids, false);
        (void)tokenizer.decode(ids, true);
        auto stream = tokenizer.streamDecoder(false);
        for (TokenId id : ids) (void)stream.push(id);
        (void)stream.finish();
        for (TokenId id : ids) {
            if (auto token = tokenizer.idToToken(id)) (void)tokenizer.tokenToId(*token);
        }
    }
    (void)tokenizer.eosTokenId();
    (void)tokenizer.bosTokenId();
    if (tokenizer.hasChatTemplate()) {
        ChatTemplateOptions options;
        options.limits = smallLimits();
        try {
            (void)tokenizer.applyChatTemplate(sampleMessages(), options);
        } catch (const TokenizerError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.substr(0, 2) == "T\n") {
        try {
            const auto parsed = ChatTemplate::parse(input.substr(2));
            TemplateJson variables = {{"messages", sampleMessages()}, {"add_generation_prompt", true}};
            (void)parsed->render(variables, smallLimits());
        } catch (const TokenizerError&) {
        }
        return 0;
    }
    const auto split = input.find('\0');
    const std::string_view tokenizerJson = input.substr(0, split);
    const std::string_view configJson = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    TokenizerLimits limits;
    limits.maxVocabularySize = 1 << 16;
    try {
        exercise(*Tokenizer::loadFromJson(tokenizerJson, configJson, limits));
    } catch (const TokenizerError&) {
    }
    return 0;
}
