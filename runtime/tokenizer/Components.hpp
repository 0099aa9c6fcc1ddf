#pragma once

// The parts a tokenizer.json is made of: normaliser, pre-tokenizer, model, post-processor, decoder and
// the added-token vocabulary. Internal to the tokenizer library.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/tokenizer/Tokenizer.hpp"

namespace tessaril::tokenizer::detail {

using Json = nlohmann::json;

struct Limits {
    std::size_t maxVocabularySize;
    std::size_t maxTokenBytes;
};

[[noreturn]] void fail(TokenizerError::Kind kind, const std::string& message);
[[noreturn]] void malformed(const std::string& message);

// Field access that reports what was wrong instead of throwing nlohmann's exceptions.
const Json& field(const Json& object, const char* key, const char* where);
std::string stringField(const Json& object, const char* key, const char* where);
bool boolField(const Json& object, const char* key, bool fallback);

// A hash map keyed by strings that can be searched with a string_view.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// ---- normalisers -----------------------------------------------------------------------------

class Normalizer {
public:
    virtual ~Normalizer() = default;
    virtual std::string normalize(std::string_view text) const = 0;
};

std::unique_ptr<Normalizer> makeNormalizer(const Json& config);

// ---- pre-tokenizers -------------------------------------------------------------------------

struct Piece {
    std::string text;
    bool atStart;  // the piece begins where the whole input begins
};

class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    virtual std::vector<Piece> split(std::vector<Piece> pieces) const = 0;
};

std::unique_ptr<PreTokenizer> makePreTokenizer(const Json& config);

// The 256 byte values mapped to printable code points, as GPT-2's byte-level encoding does.
const std::array<char32_t, 256>& byteToCodePoint();
// Inverse of byteToCodePoint; -1 for code points that stand for no byte.
int codePointToByte(char32_t cp);
std::string byteLevelEncode(std::string_view bytes);

// ---- models ---------------------------------------------------------------------------------

class Model {
public:
    virtual ~Model() = default;
    virtual void tokenize(std::string_view piece, std::vector<TokenId>& out) const = 0;
    virtual std::optional<TokenId> tokenToId(std::string_view token) const = 0;
    virtual const std::string* idToToken(TokenId id) const = 0;
    virtual std::size_t size() const = 0;  // one more than the largest id
};

// The large lists of the model section, read while tokenizer.json is parsed (see ModelReader.cpp). The
// JSON value keeps null in their place.
struct ModelLists {
    std::optional<std::vector<std::pair<std::string, std::int64_t>>> vocabObject;  // BPE: token -> id
    std::optional<std::vector<std::pair<std::string, double>>> vocabList;          // Unigram: [piece, score]
    std::optional<std::vector<std::pair<std::string, std::string>>> merges;        // BPE merges, in rank order
};

Json parseTokenizerJson(std::string_view text, const Limits& limits, ModelLists& lists);

std::unique_ptr<Model> makeModel(const Json& config, const Limits& limits, ModelLists& lists);

// ---- post-processors ------------------------------------------------------------------------

class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    virtual void addSpecialTokens(std::vector<TokenId>& ids) const = 0;
};

std::unique_ptr<PostProcessor> makePostProcessor(const Json& config, const std::function<std::optional<TokenId>(std::string_view)>& lookup);

// ---- decoders -------------------------------------------------------------------------------

class Decoder {
public:
    virtual ~Decoder() = default;
    // The bytes one token contributes to the decoded text; isFirst marks the first decoded token.
    virtual std::string decodeToken(std::string_view token, bool isFirst) const = 0;
};

std::unique_ptr<Decoder> makeDecoder(const Json& config);

// ---- added tokens ---------------------------------------------------------------------------

struct AddedToken {
    TokenId id = 0;
    std::string content;
    bool singleWord = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
    bool special = false;
};

// One stretch of the input: either an added token or text for the normal pipeline.
struct Segment {
    std::optional<TokenId> addedId;
    std::string text;
};

class AddedVocabulary {
public:
    void add(AddedToken token);
    // Builds the match tables; call once after the last add.
    void finish();
    // Splits text at added tokens (leftmost, then longest match). `normalizedPass` chooses the tokens
    // matched after normalisation; the others are matched on the raw text.
    std::vector<Segment> split(std::string_view text, bool normalizedPass) const;
    const AddedToken* byId(TokenId id) const;
    std::optional<TokenId> byContent(std::string_view content) const;
    bool empty() const { return tokens_.empty(); }
    bool hasNormalized() const { return hasNormalized_; }
    TokenId largestId() const { return largestId_; }

private:
    std::vector<AddedToken> tokens_;
    std::unordered_map<TokenId, std::size_t> indexById_;
    StringMap<std::size_t> indexByContent_;
    // For each first byte, the tokens starting with it, longest first.
    std::array<std::vector<std::size_t>, 256> byFirstByte_;
    bool hasNormalized_ = false;
    TokenId largestId_ = -1;
};

// ---- the precompiled character map of SentencePiece normalisers ------------------------------

class PrecompiledCharsMap {
public:
    explicit PrecompiledCharsMap(std::string blob);
    std::string normalize(std::string_view text) const;

private:
    // Longest rule matching a prefix of text: (length consumed, offset of the replacement); length 0 if none.
    std::pair<std::size_t, std::size_t> longestMatch(std::string_view text) const;

    std::string blob_;
    std::vector<std::uint32_t> units_;
    std::string_view normalized_;
};

std::string base64Decode(std::string_view text);

}  // namespace tessaril::tokenizer::detail
