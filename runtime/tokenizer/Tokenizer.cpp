/*
 * Loads a tokenizer from JSON text or a folder, then turns text into ids, ids into text and chat
 * messages into a prompt. Loading checks size and nesting before parsing, builds the components,
 * and completes the added-token table before making the post-processor, which looks tokens up
 * through it. Encoding splits text at added tokens and sends the stretches between through
 * normalizer, pre-tokenizer and model. Whole and streamed decoding share one per-token step and
 * repair UTF-8 on joined bytes, because a character may span tokens. After loading, the shared
 * state changes when a rendering first compiles the chat template.
 */
#include "runtime/tokenizer/Tokenizer.hpp"

#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "runtime/tokenizer/ChatTemplate.hpp"
#include "runtime/tokenizer/Components.hpp"
#include "runtime/tokenizer/Utf8.hpp"

namespace tessaril::tokenizer {

using detail::fail;
using detail::Json;

namespace detail {

void fail(TokenizerError::Kind kind, const std::string& message) { throw TokenizerError(kind, message); }
void malformed(const std::string& message) { throw TokenizerError(TokenizerError::Kind::malformed, message); }

// Returns a reference into object, so the caller must keep object alive while using it. The label
// in where goes into the error text.
const Json& field(const Json& object, const char* key, const char* where) {
    if (!object.is_object()) malformed(std::string(where) + " is not an object");
    const auto it = object.find(key);
    if (it == object.end()) malformed(std::string(where) + " has no \"" + key + "\"");
    return *it;
}

std::string stringField(const Json& object, const char* key, const char* where) {
    const Json& value = field(object, key, where);
    if (!value.is_string()) malformed(std::string(where) + " field \"" + key + "\" is not a string");
    return value.get<std::string>();
}

// A missing key, a null value or a non-object all give the fallback, but a present value of
// another type throws: "lstrip": 1 is refused, not read as true.
bool boolField(const Json& object, const char* key, bool fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) malformed(std::string("field \"") + key + "\" is not a boolean");
    return it->get<bool>();
}

namespace {

// Absence is reported through exists with an empty result, so the caller decides whether the file
// is required; a failed status query counts as absent too. Problems with a file that does exist
// throw.
std::string readBoundedFile(const std::filesystem::path& path, std::uintmax_t maxBytes, bool& exists) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    exists = !error && std::filesystem::exists(status);
    if (!exists) return {};
    if (!std::filesystem::is_regular_file(status)) {
        fail(TokenizerError::Kind::unreadable, path.filename().string() + " is not a regular file");
    }
    const auto size = std::filesystem::file_size(path, error);
    if (error) fail(TokenizerError::Kind::unreadable, path.filename().string() + " cannot be read");
    // Checked before the buffer is sized, so an oversized file costs no memory.
    if (size > maxBytes) fail(TokenizerError::Kind::tooLarge, path.filename().string() + " is too large");
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(TokenizerError::Kind::unreadable, path.filename().string() + " cannot be opened");
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size));
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // Fewer bytes than file_size reported would leave zero bytes at the end of the buffer, so a
    // short read is refused.
    if (static_cast<std::uintmax_t>(in.gcount()) != size) {
        fail(TokenizerError::Kind::unreadable, path.filename().string() + " changed while it was read");
    }
    return bytes;
}

// nlohmann's parser is iterative, but values nested thousands deep still cost stack elsewhere; refuse
// them before parsing.
void checkDepth(std::string_view text, std::size_t maxDepth, const char* what) {
    // Counts open brackets outside strings. With maxDepth 2, "[[1]]" passes, while the third
    // bracket of "[[[" raises depth to 3 and throws.
    std::size_t depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            // An escaped character is passed over whatever it is, so the inner quote of "a\"["
            // does not end the string and the bracket after it is not counted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > maxDepth) fail(TokenizerError::Kind::tooLarge, std::string(what) + " nests too deeply");
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned
            // counter; the parser reports such text afterwards.
            --depth;
        }
    }
}

Json parseJson(std::string_view text, std::size_t maxDepth, const char* what) {
    checkDepth(text, maxDepth, what);
    // With exceptions off, a syntax error yields a discarded value, which is turned into a
    // TokenizerError so that callers need not handle the library's own exception type.
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) malformed(std::string(what) + " is not valid JSON");
    return value;
}

// A special token in tokenizer_config.json: a string, or an object with "content".
std::optional<std::string> configToken(const Json& config, const char* key) {
    if (!config.is_object()) return std::nullopt;
    const auto it = config.find(key);
    if (it == config.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object() && it->contains("content") && (*it)["content"].is_string()) {
        return (*it)["content"].get<std::string>();
    }
    // Reached for a number, a list or an object without string content. This call throws, so no
    // path runs off the end of the function.
    malformed(std::string("tokenizer_config.json field \"") + key + "\" is not a token");
}

// The id is a separate argument because its place differs by source: an "id" field in
// tokenizer.json, the object key in added_tokens_decoder.
detail::AddedToken parseAddedToken(const Json& entry, std::int64_t id, const TokenizerLimits& limits) {
    if (!entry.is_object()) malformed("added token is not an object");
    // With the default limit of 4,000,000, ids 0 to 3,999,999 pass, and these fit the 32-bit
    // TokenId of the cast below.
    if (id < 0 || static_cast<std::uint64_t>(id) >= limits.maxVocabularySize) malformed("added token id out of range");
    detail::AddedToken token;
    token.id = static_cast<TokenId>(id);
    token.content = stringField(entry, "content", "added token");
    if (token.content.size() > limits.maxTokenBytes) fail(TokenizerError::Kind::tooLarge, "added token too long");
    if (!utf8::isValid(token.content)) malformed("added token is not valid UTF-8");
    token.singleWord = boolField(entry, "single_word", false);
    token.lstrip = boolField(entry, "lstrip", false);
    token.rstrip = boolField(entry, "rstrip", false);
    token.normalized = boolField(entry, "normalized", false);
    token.special = boolField(entry, "special", false);
    return token;
}

}  // namespace
}  // namespace detail

// The model must be present, as it is used without a null check. Normalizer, pre-tokenizer,
// post-processor and decoder may be null, which means that step is left out.
struct Tokenizer::Impl {
    std::unique_ptr<detail::Normalizer> normalizer;
    std::unique_ptr<detail::PreTokenizer> preTokenizer;
    std::unique_ptr<detail::Model> model;
    std::unique_ptr<detail::PostProcessor> postProcessor;
    std::unique_ptr<detail::Decoder> decoder;
    detail::AddedVocabulary added;

    std::optional<std::string> bos, eos, unk, pad;
    std::optional<std::string> chatTemplateSource;
    std::size_t maxTemplateBytes = 1u << 20;
    // Guards the two fields below, which are mutable because rendering is const. Once the flag is
    // set, one of them holds the outcome: the compiled template or the error from parsing it.
    mutable std::once_flag templateOnce;
    mutable std::shared_ptr<const ChatTemplate> compiledTemplate;
    mutable std::optional<TokenizerError> templateError;

    // Added tokens are asked before the model, here and in tokenOf, so an added entry hides a
    // model entry with the same text or id.
    std::optional<TokenId> idOf(std::string_view token) const {
        if (const auto id = added.byContent(token)) return id;
        return model->tokenToId(token);
    }

    const std::string* tokenOf(TokenId id) const {
        if (const auto* token = added.byId(id)) return &token->content;
        return model->idToToken(id);
    }

    // Just added tokens carry the special flag, so an id known to the model alone is not special.
    bool special(TokenId id) const {
        const auto* token = added.byId(id);
        return token && token->special;
    }

    // Handles one stretch left over from encode's first split and appends its ids to out. atStart
    // tells whether the stretch opens the whole input.
    void encodeText(std::string_view text, bool atStart, std::vector<TokenId>& out) const {
        std::string normalized = normalizer ? normalizer->normalize(text) : std::string(text);
        std::vector<detail::Segment> segments;
        if (added.hasNormalized()) {
            // Second split, for added tokens that are to be matched in normalized text; encode
            // made the first one on the raw text.
            segments = added.split(normalized, /*normalizedPass=*/true);
        } else {
            segments.push_back({std::nullopt, std::move(normalized)});
        }
        // Just the first segment of an opening stretch may count as the start. If an added token
        // comes first, the text after it is no longer at the start.
        bool first = atStart;
        for (auto& segment : segments) {
            if (segment.addedId) {
                out.push_back(*segment.addedId);
                first = false;
                continue;
            }
            // Without a pre-tokenizer, the segment reaches the model as this single piece.
            std::vector<detail::Piece> pieces{{std::move(segment.text), first}};
            first = false;
            if (preTokenizer) pieces = preTokenizer->split(std::move(pieces));
            for (const auto& piece : pieces) model->tokenize(piece.text, out);
        }
    }

    // The bytes one token adds to decoded text, or nothing when it is skipped or unknown.
    std::optional<std::string> decodeOne(TokenId id, bool skipSpecial, bool isFirst) const {
        // No value and an empty string differ for callers: after no value the next token still
        // counts as first, after an empty string it does not.
        if (skipSpecial && special(id)) return std::nullopt;
        const std::string* token = tokenOf(id);
        if (!token) return std::nullopt;
        if (decoder) return decoder->decodeToken(*token, isFirst);
        // Without a decoder, tokens are joined by spaces: "ab" then "cd" gives "ab cd".
        return isFirst ? *token : " " + *token;
    }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because destroying the unique_ptr<Impl> needs the full
// type.
Tokenizer::~Tokenizer() = default;

std::shared_ptr<Tokenizer> Tokenizer::loadFromFolder(const std::filesystem::path& folder, const TokenizerLimits& limits) {
    bool exists = false;
    const std::string tokenizerJson = detail::readBoundedFile(folder / "tokenizer.json", limits.maxTokenizerJsonBytes, exists);
    if (!exists) fail(TokenizerError::Kind::unreadable, "the model folder has no tokenizer.json");
    bool configExists = false;
    // A missing file leaves this empty, which loadFromJson takes as no configuration.
    const std::string configJson =
        detail::readBoundedFile(folder / "tokenizer_config.json", limits.maxConfigJsonBytes, configExists);
    auto tokenizer = loadFromJson(tokenizerJson, configJson, limits);
    // The separate file is read just when the configuration gave no template. The source is set
    // before the tokenizer is handed out, so no rendering can have compiled anything yet.
    if (!tokenizer->impl_->chatTemplateSource) {
        bool templateExists = false;
        std::string source = detail::readBoundedFile(folder / "chat_template.jinja", limits.maxTemplateBytes, templateExists);
        if (templateExists) tokenizer->impl_->chatTemplateSource = std::move(source);
    }
    return tokenizer;
}

std::shared_ptr<Tokenizer> Tokenizer::loadFromJson(std::string_view tokenizerJson, std::string_view configJson,
                                                   const TokenizerLimits& limits) {
    using detail::field;
    // Repeated here because callers can pass text directly, without the bounded file read.
    if (tokenizerJson.size() > limits.maxTokenizerJsonBytes) fail(TokenizerError::Kind::tooLarge, "tokenizer.json is too large");
    if (configJson.size() > limits.maxConfigJsonBytes) fail(TokenizerError::Kind::tooLarge, "tokenizer_config.json is too large");
    const detail::Limits componentLimits{limits.maxVocabularySize, limits.maxTokenBytes};
    // parseTokenizerJson is given no depth limit, so nesting has to be checked before it runs.
    detail::checkDepth(tokenizerJson, limits.maxJsonDepth, "tokenizer.json");
    // Handed first to parseTokenizerJson and then to makeModel, so the parse must precede building
    // the model.
    detail::ModelLists lists;
    const Json root = detail::parseTokenizerJson(tokenizerJson, componentLimits, lists);
    if (!root.is_object()) detail::malformed("tokenizer.json is not an object");
    Json config = configJson.empty() ? Json::object() : detail::parseJson(configJson, limits.maxJsonDepth, "tokenizer_config.json");
    if (!config.is_object()) detail::malformed("tokenizer_config.json is not an object");

    auto impl = std::make_unique<Impl>();
    // Returns a reference into root, or to a shared null, so a missing section and one written as
    // null look the same to the factories.
    const auto section = [&](const char* key) -> const Json& {
        static const Json null;
        const auto it = root.find(key);
        return it == root.end() ? null : *it;
    };
    // The model section is fetched with field, which throws when it is missing; the sections below
    // are optional.
    impl->model = detail::makeModel(field(root, "model", "tokenizer.json"), componentLimits, lists);
    impl->normalizer = detail::makeNormalizer(section("normalizer"));
    impl->preTokenizer = detail::makePreTokenizer(section("pre_tokenizer"));
    impl->decoder = detail::makeDecoder(section("decoder"));

    if (const Json& list = section("added_tokens"); !list.is_null()) {
        if (!list.is_array()) detail::malformed("added_tokens is not a list");
        if (list.size() > limits.maxVocabularySize) fail(TokenizerError::Kind::tooLarge, "too many added tokens");
        for (const Json& entry : list) {
            const Json& id = field(entry, "id", "added token");
            // Tested before the conversion, since get would turn 5.7 into 5 without complaint.
            if (!id.is_number_integer()) detail::malformed("added token id is not an integer");
            impl->added.add(detail::parseAddedToken(entry, id.get<std::int64_t>(), limits));
        }
    }
    // Tokens that only the configuration declares.
    if (const auto it = config.find("added_tokens_decoder"); it != config.end() && it->is_object()) {
        if (it->size() > limits.maxVocabularySize) fail(TokenizerError::Kind::tooLarge, "too many added tokens");
        for (const auto& [key, entry] : it->items()) {
            std::int64_t id = -1;
            try {
                std::size_t used = 0;
                id = std::stoll(key, &used);
                // stoll stops at the first character it can't use: "12x" gives 12 with used at 2,
                // not 3, so the key is refused. Text without digits and overflow throw, and end at
                // -1 as well.
                if (used != key.size()) id = -1;
            } catch (const std::exception&) {
                id = -1;
            }
            if (id < 0) detail::malformed("added_tokens_decoder key is not an id");
            // Must come before the cast in the next test. Narrowed to 32 bits, 4294967301 would
            // become 5 and be mistaken for that id.
            if (static_cast<std::uint64_t>(id) >= limits.maxVocabularySize) detail::malformed("added token id out of range");
            // For an id in both sources the tokenizer.json entry stays and the configuration's
            // entry is ignored, without being checked.
            if (impl->added.byId(static_cast<TokenId>(id)) == nullptr) {
                impl->added.add(detail::parseAddedToken(entry, id, limits));
            }
        }
    }
    // Called after the last add and before the post-processor can look up tokens through idOf.
    impl->added.finish();

    // The Impl stays at the same heap address when the unique_ptr is moved into the Tokenizer, so
    // this pointer holds for as long as the post-processor, which Impl owns.
    const Impl* raw = impl.get();
    impl->postProcessor = detail::makePostProcessor(section("post_processor"),
                                                    [raw](std::string_view token) { return raw->idOf(token); });

    // Kept as text; the id is looked up on request, so a name missing from the vocabulary does not
    // fail loading.
    impl->bos = detail::configToken(config, "bos_token");
    impl->eos = detail::configToken(config, "eos_token");
    impl->unk = detail::configToken(config, "unk_token");
    impl->pad = detail::configToken(config, "pad_token");
    if (const auto it = config.find("chat_template"); it != config.end() && !it->is_null()) {
        if (it->is_string()) {
            impl->chatTemplateSource = it->get<std::string>();
        } else if (it->is_array()) {
            // Named templates: the one called "default" serves plain chats.
            for (const Json& entry : *it) {
                if (entry.is_object() && entry.value("name", "") == "default" && entry.contains("template") &&
                    entry["template"].is_string()) {
                    // The loop goes on after a match, so the last of several "default" entries
                    // wins.
                    impl->chatTemplateSource = entry["template"].get<std::string>();
                }
            }
            if (!impl->chatTemplateSource) detail::malformed("chat_template list has no \"default\" template");
        } else {
            detail::malformed("chat_template is neither text nor a list");
        }
        // Both accepted forms have set the source by now and the others have thrown, so there is a
        // value to measure.
        if (impl->chatTemplateSource->size() > limits.maxTemplateBytes) {
            fail(TokenizerError::Kind::tooLarge, "chat_template is too large");
        }
    }
    impl->maxTemplateBytes = limits.maxTemplateBytes;
    // The constructor is private, so make_shared can't reach it. Shared ownership is required by
    // shared_from_this in streamDecoder.
    return std::shared_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
}

std::vector<TokenId> Tokenizer::encode(std::string_view input, bool addSpecialTokens) const {
    // Declared outside the branch because input becomes a view of it and is read until the split
    // below.
    std::string repaired;
    if (!utf8::isValid(input)) {
        repaired = utf8::toValidLossy(input);
        input = repaired;
    }
    std::vector<TokenId> ids;
    // Splitting before normalization lets these added tokens match the text as the caller wrote
    // it.
    const auto segments = impl_->added.empty() ? std::vector<detail::Segment>{{std::nullopt, std::string(input)}}
                                               : impl_->added.split(input, /*normalizedPass=*/false);
    bool atStart = true;
    for (const auto& segment : segments) {
        if (segment.addedId) ids.push_back(*segment.addedId);
        else impl_->encodeText(segment.text, atStart, ids);
        // Cleared after the first segment of either kind: for an added token followed by "hi",
        // "hi" is encoded with atStart false.
        atStart = false;
    }
    // Runs once over the finished list, not per segment, so the extra tokens frame the whole
    // input.
    if (addSpecialTokens && impl_->postProcessor) impl_->postProcessor->addSpecialTokens(ids);
    return ids;
}

// Repair waits until all bytes are joined. If C3 and A9 come from two tokens, together they form
// one character, while repairing each alone would give two replacement characters.
std::string Tokenizer::decode(std::span<const TokenId> ids, bool skipSpecialTokens) const {
    std::string bytes;
    bool first = true;
    for (TokenId id : ids) {
        if (auto piece = impl_->decodeOne(id, skipSpecialTokens, first)) {
            bytes += *piece;
            // Set just when a token yielded a piece, so after a skipped special token the next one
            // is still decoded as first.
            first = false;
        }
    }
    return utf8::toValidLossy(bytes);
}

StreamDecoder Tokenizer::streamDecoder(bool skipSpecialTokens) const {
    // The stream shares ownership, so it may outlive the caller's own pointer to the tokenizer.
    return StreamDecoder(shared_from_this(), skipSpecialTokens);
}

std::optional<TokenId> Tokenizer::tokenToId(std::string_view token) const { return impl_->idOf(token); }

std::optional<std::string> Tokenizer::idToToken(TokenId id) const {
    const std::string* token = impl_->tokenOf(id);
    if (!token) return std::nullopt;
    return *token;
}

bool Tokenizer::isSpecial(TokenId id) const { return impl_->special(id); }

std::size_t Tokenizer::vocabularySize() const {
    // Added ids can lie past the model's: a model of 100 tokens with a largest added id of 105
    // gives 106. Gaps are counted, so this is a bound on ids, not a count of tokens.
    return std::max<std::size_t>(impl_->model->size(), static_cast<std::size_t>(impl_->added.largestId() + 1));
}

std::optional<std::string> Tokenizer::bosToken() const { return impl_->bos; }
std::optional<std::string> Tokenizer::eosToken() const { return impl_->eos; }
std::optional<std::string> Tokenizer::unknownToken() const { return impl_->unk; }
std::optional<std::string> Tokenizer::padToken() const { return impl_->pad; }

namespace {
// Gives no id in two cases: the configuration names no such token, or it names one that neither
// the added tokens nor the model know.
std::optional<TokenId> idOfOptional(const Tokenizer& tokenizer, const std::optional<std::string>& token) {
    if (!token) return std::nullopt;
    return tokenizer.tokenToId(*token);
}
}  // namespace

std::optional<TokenId> Tokenizer::bosTokenId() const { return idOfOptional(*this, impl_->bos); }
std::optional<TokenId> Tokenizer::eosTokenId() const { return idOfOptional(*this, impl_->eos); }
std::optional<TokenId> Tokenizer::unknownTokenId() const { return idOfOptional(*this, impl_->unk); }
std::optional<TokenId> Tokenizer::padTokenId() const { return idOfOptional(*this, impl_->pad); }

bool Tokenizer::hasChatTemplate() const { return impl_->chatTemplateSource.has_value(); }

std::string Tokenizer::renderChatTemplate(const TemplateJson& messages, const ChatTemplateOptions& options) const {
    if (!impl_->chatTemplateSource) {
        throw TokenizerError(TokenizerError::Kind::missingChatTemplate, "the model has no chat template");
    }
    // Compiles on first use, and concurrent callers wait for that one attempt. Catching
    // TokenizerError lets the attempt count as done, so later calls rethrow the stored error
    // without parsing again. An exception of another type leaves the flag unset, and the next call
    // tries anew.
    std::call_once(impl_->templateOnce, [&] {
        try {
            impl_->compiledTemplate = ChatTemplate::parse(*impl_->chatTemplateSource, impl_->maxTemplateBytes);
        } catch (const TokenizerError& error) {
            impl_->templateError = error;
        }
    });
    if (impl_->templateError) throw *impl_->templateError;
    if (!messages.is_array()) throw TokenizerError(TokenizerError::Kind::invalidArgument, "messages must be a list");

    TemplateJson variables = TemplateJson::object();
    variables["messages"] = messages;
    variables["add_generation_prompt"] = options.addGenerationPrompt;
    // Null tools are treated like none: the variable stays undefined, so a template can test for
    // it.
    if (options.tools && !options.tools->is_null()) variables["tools"] = *options.tools;
    const auto put = [&](const char* name, const std::optional<std::string>& value) {
        // An absent token leaves its variable undefined instead of setting it to an empty string.
        if (value) variables[name] = *value;
    };
    put("bos_token", impl_->bos);
    put("eos_token", impl_->eos);
    put("unk_token", impl_->unk);
    put("pad_token", impl_->pad);
    if (options.additionalContext) {
        if (!options.additionalContext->is_object()) {
            throw TokenizerError(TokenizerError::Kind::invalidArgument, "additional template context must be an object");
        }
        // Applied last, so a key such as "messages" or "bos_token" here replaces the value set
        // above.
        for (const auto& [key, value] : options.additionalContext->items()) variables[key] = value;
    }
    return impl_->compiledTemplate->render(variables, options.limits);
}

std::vector<TokenId> Tokenizer::applyChatTemplate(const TemplateJson& messages, const ChatTemplateOptions& options) const {
    // The template can write its own markers, for example through bos_token, so the
    // post-processor's would come on top of them. Whether a generation prompt is added follows
    // options as given.
    return encode(renderChatTemplate(messages, options), /*addSpecialTokens=*/false);
}

// ---- streams --------------------------------------------------------------------------------

StreamDecoder::StreamDecoder(std::shared_ptr<const Tokenizer> tokenizer, bool skipSpecialTokens)
    : tokenizer_(std::move(tokenizer)), skipSpecialTokens_(skipSpecialTokens) {}

// Returns an empty string when the token is skipped or unknown, or when its bytes only begin a
// character.
std::string StreamDecoder::push(TokenId id) {
    const auto piece = tokenizer_->impl_->decodeOne(id, skipSpecialTokens_, first_);
    if (!piece) return {};
    first_ = false;
    pending_ += *piece;
    // If pending_ holds "a" and C3, the tail is 1 byte: "a" is returned and C3 kept. A following
    // A9 completes the character, and the tail is then 0.
    const std::size_t keep = utf8::incompleteTailLength(pending_);
    std::string ready = utf8::toValidLossy(std::string_view(pending_).substr(0, pending_.size() - keep));
    // Comes after ready is built, which reads the same bytes through a view of pending_.
    pending_.erase(0, pending_.size() - keep);
    return ready;
}

std::string StreamDecoder::finish() {
    std::string rest = utf8::toValidLossy(pending_);
    // Emptied so that a second finish returns nothing. first_ is not reset, so later pushes carry
    // on the same text instead of starting a new one.
    pending_.clear();
    return rest;
}

}  // namespace tessaril::tokenizer
