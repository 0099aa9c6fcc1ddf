/*
 * Maps between text and the token ids a Whisper decoder works with. Loading resolves the control
 * tokens once against the folder's tokenizer and the model's vocabulary size, and the other
 * methods depend on those ids. Text ids lie below the end-of-text id, which is the boundary that
 * both encoding and decoding filter on.
 */
#include "runtime/whisper/WhisperTokens.hpp"

#include "runtime/RuntimeError.hpp"

#include <algorithm>

namespace tessaril::runtime::whisper {

std::shared_ptr<const WhisperTokens> WhisperTokens::load(const std::filesystem::path& folder, int64_t vocabSize) {
    auto tokens = std::make_shared<WhisperTokens>();
    try {
        tokens->tokenizer_ = tokenizer::Tokenizer::loadFromFolder(folder);
    } catch (const std::exception& error) {
        throw ModelFileError(std::string("tokenizer.json: ") + error.what());
    }
    // Refuses a missing name as well as an id outside [0, vocabSize), so a tokenizer that doesn't
    // fit the model fails at load instead of during decoding.
    auto require = [&](const char* name) {
        const std::optional<int32_t> id = tokens->tokenizer_->tokenToId(name);
        if (!id || *id < 0 || *id >= vocabSize) throw ModelFileError(std::string("tokenizer.json: no usable token ") + name);
        return *id;
    };
    tokens->endOfText_ = require("<|endoftext|>");
    tokens->startOfTranscript_ = require("<|startoftranscript|>");
    tokens->transcribe_ = require("<|transcribe|>");
    tokens->noTimestamps_ = require("<|notimestamps|>");
    tokens->startOfPrevious_ = require("<|startofprev|>");
    // The token after <|startoftranscript|> that stands for "no speech" is named differently across
    // releases of the vocabulary; it sits just before <|notimestamps|> in all of them.
    tokens->noSpeech_ = tokens->noTimestamps_ - 1;
    tokens->firstTimestamp_ = tokens->noTimestamps_ + 1;
    if (tokens->firstTimestamp_ > vocabSize) throw ModelFileError("tokenizer.json: special tokens outside the model's vocabulary");
    return tokens;
}

std::optional<int32_t> WhisperTokens::languageToken(std::string_view language) const {
    // Only the primary subtag counts: "en-US" and "en_GB" both become "en" and look up <|en|>.
    // Uppercase codes are refused, not folded.
    const std::string_view code = language.substr(0, language.find_first_of("-_"));
    if (code.empty() || code.size() > 8 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        return std::nullopt;
    const std::optional<int32_t> id = tokenizer_->tokenToId("<|" + std::string(code) + "|>");
    // Language tokens follow <|startoftranscript|> and come before <|translate|>.
    if (!id || *id <= startOfTranscript_ || *id >= noSpeech_ - 3) return std::nullopt;
    return id;
}

std::vector<int32_t> WhisperTokens::prompt(int32_t language, std::string_view previousText, size_t maxPreviousTokens) const {
    std::vector<int32_t> ids;
    if (!previousText.empty() && maxPreviousTokens > 0) {
        // The leading space makes the first word tokenise as it would in running text, since the
        // vocabulary has separate tokens for words that follow a space.
        std::string spaced = " ";
        spaced.append(previousText);
        std::vector<int32_t> previous = encode(spaced);
        // Drops the oldest tokens, keeping the text nearest the new audio: 5 tokens with a limit
        // of 3 lose their first 2. The limit excludes the start-of-previous marker and the four
        // tokens appended below.
        if (previous.size() > maxPreviousTokens) previous.erase(previous.begin(), previous.end() - static_cast<ptrdiff_t>(maxPreviousTokens));
        ids.push_back(startOfPrevious_);
        ids.insert(ids.end(), previous.begin(), previous.end());
    }
    ids.insert(ids.end(), {startOfTranscript_, language, transcribe_, noTimestamps_});
    return ids;
}

// With 3 tokens of previous text the result is 4, after the marker and the text. A result of 0 can
// also mean the token is absent.
size_t WhisperTokens::startIndex(const std::vector<int32_t>& prompt, int32_t startOfTranscript) {
    const auto it = std::find(prompt.begin(), prompt.end(), startOfTranscript);
    return it == prompt.end() ? 0 : static_cast<size_t>(it - prompt.begin());
}

std::vector<int32_t> WhisperTokens::encode(std::string_view text) const {
    std::vector<int32_t> ids = tokenizer_->encode(text, false);
    // Text must never smuggle control tokens into a prompt.
    std::erase_if(ids, [&](int32_t id) { return id >= endOfText_; });
    return ids;
}

std::string WhisperTokens::decode(const std::vector<int32_t>& ids) const {
    std::vector<int32_t> text;
    // Drops timestamps along with the control tokens, as their ids lie above end-of-text too.
    for (const int32_t id : ids)
        if (id < endOfText_) text.push_back(id);
    return tokenizer_->decode(text, true);
}

}  // namespace tessaril::runtime::whisper
