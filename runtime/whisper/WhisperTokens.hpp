#pragma once

#include "runtime/tokenizer/Tokenizer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril::runtime::whisper {

// The multilingual Whisper vocabulary: the byte-level BPE of the model folder's tokenizer.json and the
// special tokens that steer decoding. Immutable after loading; safe from several threads.
class WhisperTokens {
public:
    // Reads tokenizer.json (and tokenizer_config.json); every special token the decoder needs must be
    // in it, below `vocabSize`. Throws ModelFileError.
    static std::shared_ptr<const WhisperTokens> load(const std::filesystem::path& folder, int64_t vocabSize);

    int32_t endOfText() const { return endOfText_; }
    int32_t startOfTranscript() const { return startOfTranscript_; }
    int32_t transcribe() const { return transcribe_; }
    int32_t noTimestamps() const { return noTimestamps_; }
    int32_t noSpeech() const { return noSpeech_; }
    int32_t startOfPrevious() const { return startOfPrevious_; }
    // The first timestamp token: it and every id after it are timestamps, never produced here.
    int32_t firstTimestamp() const { return firstTimestamp_; }

    // "<|zh|>" for "zh" (a bare language code, or the language of a locale such as "zh-TW"); none when
    // the vocabulary has no such language.
    std::optional<int32_t> languageToken(std::string_view language) const;
    // The decoder's prompt: previous text (when given, its last tokens, at most `maxPreviousTokens`)
    // after <|startofprev|>, then <|startoftranscript|> <|lang|> <|transcribe|> <|notimestamps|>.
    std::vector<int32_t> prompt(int32_t language, std::string_view previousText, size_t maxPreviousTokens) const;
    // The index of <|startoftranscript|> in a prompt made by prompt().
    static size_t startIndex(const std::vector<int32_t>& prompt, int32_t startOfTranscript);

    std::vector<int32_t> encode(std::string_view text) const;
    // Text of generated ids, special tokens left out.
    std::string decode(const std::vector<int32_t>& ids) const;
    const tokenizer::Tokenizer& tokenizer() const { return *tokenizer_; }

private:
    std::shared_ptr<tokenizer::Tokenizer> tokenizer_;
    int32_t endOfText_ = 0, startOfTranscript_ = 0, transcribe_ = 0, noTimestamps_ = 0, noSpeech_ = 0, startOfPrevious_ = 0,
            firstTimestamp_ = 0;
};

}  // namespace tessaril::runtime::whisper
