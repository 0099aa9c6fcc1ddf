#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/tokenizer/TokenizerError.hpp"

namespace tessaril::tokenizer {

using TokenId = std::int32_t;

// Chat messages, tools and extra template variables keep their keys in the order the caller gave,
// so that `tojson` in a template writes them in that order.
using TemplateJson = nlohmann::ordered_json;

// Caps applied while reading a model folder's tokenizer files, which come from outside.
struct TokenizerLimits {
    std::uintmax_t maxTokenizerJsonBytes = 128ull << 20;
    std::uintmax_t maxConfigJsonBytes = 8ull << 20;
    std::uintmax_t maxTemplateBytes = 1ull << 20;
    std::size_t maxJsonDepth = 64;
    std::size_t maxVocabularySize = 4'000'000;
    std::size_t maxTokenBytes = 4096;
};

// Budget of one chat-template rendering.
struct TemplateLimits {
    std::uint64_t maxSteps = 2'000'000;        // evaluated expressions, statements and loop turns
    std::size_t maxOutputBytes = 32ull << 20;  // the rendered text, and any single string value
};

// Options of applyChatTemplate. `tools` is a list (or null for none); `additionalContext` is an object
// whose keys become template variables (for example "enable_thinking").
struct ChatTemplateOptions {
    bool addGenerationPrompt = true;
    std::optional<TemplateJson> tools;
    std::optional<TemplateJson> additionalContext;
    TemplateLimits limits;
};

class Tokenizer;

// Turns a stream of generated ids into text piece by piece. Each push returns the text that became
// complete; bytes of a UTF-8 character split across tokens are held back until the character is
// whole, so no piece ever ends inside a character. The concatenation of all pieces and finish()
// equals Tokenizer::decode of all ids with the same skipSpecialTokens flag.
class StreamDecoder {
public:
    std::string push(TokenId id);
    // Ends the stream: bytes that never became a whole character come out as U+FFFD.
    std::string finish();

private:
    friend class Tokenizer;
    StreamDecoder(std::shared_ptr<const Tokenizer> tokenizer, bool skipSpecialTokens);

    std::shared_ptr<const Tokenizer> tokenizer_;
    bool skipSpecialTokens_;
    bool first_ = true;
    std::string pending_;
};

// A tokenizer read from a model folder's "tokenizer.json" and "tokenizer_config.json": byte-level BPE
// (Qwen3 and other GPT-2 style models) or Unigram (XLM-R and other SentencePiece models), with the
// normaliser, pre-tokenizer, post-processor and decoder the file names, added and special tokens, and
// the chat template of the configuration. Immutable after loading; safe to use from several threads.
class Tokenizer : public std::enable_shared_from_this<Tokenizer> {
public:
    struct Impl;

    // Reads "tokenizer.json" (required) and "tokenizer_config.json" (optional; without it there are no
    // named special tokens and no chat template) from the folder. A chat template may also come from
    // "chat_template.jinja" beside them when the configuration has none.
    static std::shared_ptr<Tokenizer> loadFromFolder(const std::filesystem::path& folder,
                                                     const TokenizerLimits& limits = {});
    // The same from the files' contents; an empty configuration text means no configuration.
    static std::shared_ptr<Tokenizer> loadFromJson(std::string_view tokenizerJson,
                                                   std::string_view tokenizerConfigJson = {},
                                                   const TokenizerLimits& limits = {});

    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // Encodes text (UTF-8; ill-formed bytes are taken as U+FFFD). With addSpecialTokens the
    // post-processor's tokens are added (for XLM-R "<s>" before and "</s>" after the text).
    std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens = true) const;
    // Decodes ids into text; ids outside the vocabulary are skipped.
    std::string decode(std::span<const TokenId> ids, bool skipSpecialTokens = false) const;
    StreamDecoder streamDecoder(bool skipSpecialTokens = false) const;

    std::optional<TokenId> tokenToId(std::string_view token) const;
    std::optional<std::string> idToToken(TokenId id) const;
    bool isSpecial(TokenId id) const;
    // One more than the largest id (added tokens included).
    std::size_t vocabularySize() const;

    // The special tokens the configuration names (absent when it names none).
    std::optional<std::string> bosToken() const;
    std::optional<std::string> eosToken() const;
    std::optional<std::string> unknownToken() const;
    std::optional<std::string> padToken() const;
    std::optional<TokenId> bosTokenId() const;
    std::optional<TokenId> eosTokenId() const;
    std::optional<TokenId> unknownTokenId() const;
    std::optional<TokenId> padTokenId() const;

    bool hasChatTemplate() const;
    // Renders the chat template for the messages (a list of objects with "role", "content", ...).
    // Throws TokenizerError kind missingChatTemplate when the model folder has none.
    std::string renderChatTemplate(const TemplateJson& messages, const ChatTemplateOptions& options = {}) const;
    // Renders with a generation prompt and encodes the result without adding special tokens.
    std::vector<TokenId> applyChatTemplate(const TemplateJson& messages, const ChatTemplateOptions& options = {}) const;

private:
    friend class StreamDecoder;
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessaril::tokenizer
