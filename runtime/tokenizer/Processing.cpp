/*
 * Covers what happens around the core token ids: adding special ids to a finished sequence,
 * turning token text back into output bytes, and finding added tokens in input text. The first two
 * are built from JSON by makePostProcessor and makeDecoder, which call themselves or a helper
 * again for nested sequences and drop steps that do nothing. Decoders work on one token at a time
 * and are told whether it is the first. AddedVocabulary has a fixed order of use: add the tokens,
 * call finish to build the lookup lists, then call split.
 */
#include <algorithm>
#include <limits>

#include <unicode/uchar.h>

#include "runtime/tokenizer/Components.hpp"
#include "runtime/tokenizer/IcuText.hpp"
#include "runtime/tokenizer/Utf8.hpp"

namespace tessaril::tokenizer::detail {

// ---- post-processors ------------------------------------------------------------------------

namespace {

class TemplatePostProcessor final : public PostProcessor {
public:
    // sequenceIndex must not exceed the number of parts, or the loop below would never reach it
    // and the sequence would be lost.
    explicit TemplatePostProcessor(std::vector<std::vector<TokenId>> parts, std::size_t sequenceIndex)
        : parts_(std::move(parts)), sequenceIndex_(sequenceIndex) {}
    void addSpecialTokens(std::vector<TokenId>& ids) const override {
        std::vector<TokenId> out;
        // The loop runs one step past the last part so that the sequence can also stand at the
        // very end. With parts {1}, {2}, index 1 and ids 7 8, step 0 adds 1 and step 1 adds 7 8
        // and then 2, giving 1 7 8 2.
        for (std::size_t i = 0; i <= parts_.size(); ++i) {
            if (i == sequenceIndex_) out.insert(out.end(), ids.begin(), ids.end());
            if (i < parts_.size()) out.insert(out.end(), parts_[i].begin(), parts_[i].end());
        }
        ids = std::move(out);
    }

private:
    // Special ids before the sequence go to parts_[0..sequenceIndex), after it to the rest.
    std::vector<std::vector<TokenId>> parts_;
    std::size_t sequenceIndex_;
};

class SequencePostProcessor final : public PostProcessor {
public:
    explicit SequencePostProcessor(std::vector<std::unique_ptr<PostProcessor>> parts) : parts_(std::move(parts)) {}
    void addSpecialTokens(std::vector<TokenId>& ids) const override {
        // Every part wraps the result of the one before it, so ids added by a later part end up
        // outside those of an earlier one.
        for (const auto& part : parts_) part->addSpecialTokens(ids);
    }

private:
    std::vector<std::unique_ptr<PostProcessor>> parts_;
};

TokenId specialPairId(const Json& pair, const char* what) {
    if (!pair.is_array() || pair.size() != 2 || !pair[1].is_number_integer()) {
        malformed(std::string(what) + " is not [token, id]");
    }
    // The id is read as 64 bits and checked before the cast, because narrowing first could turn a
    // value out of range into a valid but different id. The token text in pair[0] is not looked
    // at.
    const auto id = pair[1].get<std::int64_t>();
    if (id < 0 || id > std::numeric_limits<TokenId>::max()) malformed(std::string(what) + " id out of range");
    return static_cast<TokenId>(id);
}

}  // namespace

// Returns null when the config is null or needs no ids added, so callers must test the result. The
// lookup is used only for template tokens that the config itself does not define.
std::unique_ptr<PostProcessor> makePostProcessor(const Json& config,
                                                 const std::function<std::optional<TokenId>(std::string_view)>& lookup) {
    if (config.is_null()) return nullptr;
    if (!config.is_object()) malformed("post_processor is not an object");
    const std::string type = stringField(config, "type", "post_processor");
    if (type == "ByteLevel") return nullptr;  // only adjusts offsets
    if (type == "RobertaProcessing" || type == "BertProcessing") {
        const TokenId cls = specialPairId(field(config, "cls", "post_processor"), "cls");
        const TokenId sep = specialPairId(field(config, "sep", "post_processor"), "sep");
        // One part before the sequence and one after it, hence index 1: cls, the ids, sep.
        return std::make_unique<TemplatePostProcessor>(std::vector<std::vector<TokenId>>{{cls}, {sep}}, 1);
    }
    if (type == "TemplateProcessing") {
        const Json& single = field(config, "single", "TemplateProcessing");
        if (!single.is_array()) malformed("TemplateProcessing single is not a list");
        const Json* specials = config.contains("special_tokens") ? &config["special_tokens"] : nullptr;
        // Starts with one empty list, so that parts.back() exists for special tokens named ahead
        // of the sequence.
        std::vector<std::vector<TokenId>> parts(1);
        std::optional<std::size_t> sequenceIndex;
        for (const Json& item : single) {
            if (!item.is_object()) malformed("TemplateProcessing item is not an object");
            if (item.contains("Sequence")) {
                if (sequenceIndex) malformed("TemplateProcessing names the sequence twice");
                // The new list opened here collects the special tokens that follow. As a second
                // Sequence is refused, the index is 1 at this point and the list never grows
                // beyond two parts.
                sequenceIndex = parts.size();
                parts.emplace_back();
                continue;
            }
            if (!item.contains("SpecialToken")) malformed("TemplateProcessing item of unknown kind");
            const std::string name = stringField(item["SpecialToken"], "id", "TemplateProcessing special token");
            std::vector<TokenId> ids;
            // The template's own table comes first, and there one name can stand for several ids.
            // The vocabulary is asked only if the table lacks the name, and gives a single id.
            if (specials && specials->is_object() && specials->contains(name)) {
                const Json& ref = (*specials)[name];
                const Json& list = field(ref, "ids", "TemplateProcessing special token");
                if (!list.is_array()) malformed("TemplateProcessing special token ids is not a list");
                for (const Json& id : list) {
                    // The type test has to come first, since the later conditions read the value
                    // as an integer.
                    if (!id.is_number_integer() || id.get<std::int64_t>() < 0 ||
                        id.get<std::int64_t>() > std::numeric_limits<TokenId>::max()) {
                        malformed("TemplateProcessing special token id out of range");
                    }
                    ids.push_back(static_cast<TokenId>(id.get<std::int64_t>()));
                }
            } else if (const auto id = lookup(name)) {
                ids.push_back(*id);
            } else {
                malformed("TemplateProcessing names an unknown special token");
            }
            // Adds to whichever side is open: before the sequence until it has been seen, after it
            // from then on.
            parts.back().insert(parts.back().end(), ids.begin(), ids.end());
        }
        // Without a sequence entry the result would hold only special ids, and those of the text
        // would vanish.
        if (!sequenceIndex) malformed("TemplateProcessing single has no sequence");
        // parts: [before, after]; sequence sits between parts[0] and parts[1].
        std::vector<std::vector<TokenId>> split{parts[0], std::vector<TokenId>{}};
        for (std::size_t i = 1; i < parts.size(); ++i) split[1].insert(split[1].end(), parts[i].begin(), parts[i].end());
        return std::make_unique<TemplatePostProcessor>(std::move(split), 1);
    }
    if (type == "Sequence") {
        const Json& list = field(config, "processors", "Sequence post_processor");
        if (!list.is_array()) malformed("Sequence post_processor without a list");
        std::vector<std::unique_ptr<PostProcessor>> parts;
        for (const Json& item : list) {
            if (auto part = makePostProcessor(item, lookup)) parts.push_back(std::move(part));
        }
        return std::make_unique<SequencePostProcessor>(std::move(parts));
    }
    fail(TokenizerError::Kind::unsupported, "unsupported post_processor type \"" + type + "\"");
}

// ---- decoders -------------------------------------------------------------------------------

namespace {

class ByteLevelDecoder final : public Decoder {
public:
    // Undoes byteLevelEncode one code point at a time. The result is raw bytes and may hold only
    // part of a character, as a multi-byte character can be spread over several tokens; it is sure
    // to be readable only once the tokens are joined.
    std::string decodeToken(std::string_view token, bool) const override {
        std::string bytes;
        std::size_t pos = 0;
        while (pos < token.size()) {
            const std::size_t n = utf8::sequenceLength(token, pos);
            // An invalid sequence has length 0 and is turned into -1 here, so decodeAt is not
            // called for it.
            const int byte = n == 0 ? -1 : codePointToByte(utf8::decodeAt(token, pos, n));
            // The bytes gathered so far are discarded, so a token is either converted completely
            // or not at all.
            if (byte < 0) return std::string(token);  // a token outside the byte alphabet is taken as it is
            bytes.push_back(static_cast<char>(byte));
            pos += n;
        }
        return bytes;
    }
};

class MetaspaceDecoder final : public Decoder {
public:
    explicit MetaspaceDecoder(const Json& config) {
        replacement_ = config.contains("replacement") && config["replacement"].is_string()
                           ? config["replacement"].get<std::string>()
                           : std::string("\xE2\x96\x81");
        // An empty replacement would compare equal at every position while pos stood still, and
        // decodeToken would never finish.
        if (replacement_.empty()) malformed("Metaspace decoder with an empty replacement");
        if (config.contains("prepend_scheme") && config["prepend_scheme"].is_string()) {
            // Both "always" and "first" put a marker at the start of the text, so both need it
            // stripped again.
            stripFirst_ = config["prepend_scheme"].get<std::string>() != "never";
        } else {
            stripFirst_ = boolField(config, "add_prefix_space", true);
        }
    }
    std::string decodeToken(std::string_view token, bool isFirst) const override {
        std::string out;
        std::size_t pos = 0;
        while (pos < token.size()) {
            if (token.compare(pos, replacement_.size(), replacement_) == 0) {
                out.push_back(' ');
                pos += replacement_.size();
            } else {
                out.push_back(token[pos++]);
            }
        }
        // Takes back the one space that was added in front of the text. With "_" as replacement,
        // "_Hi" as first token gives "Hi", while a later "_you" gives " you" and keeps the word
        // gap.
        if (isFirst && stripFirst_ && !out.empty() && out[0] == ' ') out.erase(0, 1);
        return out;
    }

private:
    std::string replacement_;
    bool stripFirst_ = true;
};

class ReplaceDecoder final : public Decoder {
public:
    explicit ReplaceDecoder(const Json& config) {
        const Json& pattern = field(config, "pattern", "Replace decoder");
        if (!pattern.is_object() || !pattern.contains("String") || !pattern["String"].is_string()) {
            fail(TokenizerError::Kind::unsupported, "Replace decoder without a String pattern");
        }
        from_ = pattern["String"].get<std::string>();
        // An empty pattern would be found without end at the same position in decodeToken.
        if (from_.empty()) malformed("Replace decoder with an empty pattern");
        to_ = stringField(config, "content", "Replace decoder");
    }
    std::string decodeToken(std::string_view token, bool) const override {
        std::string out;
        std::size_t last = 0;
        // Works within a single token, so a pattern that spans two tokens is not replaced.
        // Inserted text is not searched again, as the search resumes in the token after the match.
        for (std::size_t pos = token.find(from_); pos != std::string_view::npos; pos = token.find(from_, last)) {
            out.append(token.substr(last, pos - last));
            out.append(to_);
            last = pos + from_.size();
        }
        out.append(token.substr(last));
        return out;
    }

private:
    std::string from_, to_;
};

class ByteFallbackDecoder final : public Decoder {
public:
    std::string decodeToken(std::string_view token, bool) const override {
        // Recognises tokens that spell out one byte in hex. "<0x41>" has the digits 4 and 1, so it
        // becomes the byte 4 * 16 + 1 = 65, the letter A. With other characters in place of the
        // digits, as in "<0xZZ>", the token is returned as ordinary text.
        if (token.size() == 6 && token.substr(0, 3) == "<0x" && token[5] == '>') {
            const auto hex = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                return -1;
            };
            const int hi = hex(token[3]), lo = hex(token[4]);
            if (hi >= 0 && lo >= 0) return std::string(1, static_cast<char>(hi * 16 + lo));
        }
        return std::string(token);
    }
};

// Strips up to `start` leading copies of a character; after a Fuse step only from the first token.
class StripDecoder final : public Decoder {
public:
    StripDecoder(std::string content, std::size_t start, bool firstOnly)
        : content_(std::move(content)), start_(start), firstOnly_(firstOnly) {}
    std::string decodeToken(std::string_view token, bool isFirst) const override {
        if (firstOnly_ && !isFirst) return std::string(token);
        std::size_t pos = 0;
        // pos moves only after a full copy has matched, so it never passes the end of the token,
        // where compare and substr would throw. With content " " and start 1, a token with two
        // leading spaces keeps one of them.
        for (std::size_t i = 0; i < start_ && token.compare(pos, content_.size(), content_) == 0; ++i) {
            pos += content_.size();
        }
        return std::string(token.substr(pos));
    }

private:
    std::string content_;
    std::size_t start_;
    bool firstOnly_;
};

class SequenceDecoder final : public Decoder {
public:
    explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> parts) : parts_(std::move(parts)) {}
    std::string decodeToken(std::string_view token, bool isFirst) const override {
        std::string current(token);
        // isFirst is handed to every part unchanged, because it describes the token's place in the
        // output and not the step's place in the chain.
        for (const auto& part : parts_) current = part->decodeToken(current, isFirst);
        return current;
    }

private:
    std::vector<std::unique_ptr<Decoder>> parts_;
};

// fused is shared by the whole recursion: a Fuse entry sets it, and Strip entries read after that
// act on the first token only. The order of entries in the config therefore matters, also across
// nested sequences.
std::unique_ptr<Decoder> makeDecoderPart(const Json& config, bool& fused) {
    if (!config.is_object()) malformed("decoder is not an object");
    const std::string type = stringField(config, "type", "decoder");
    if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
    if (type == "Metaspace") return std::make_unique<MetaspaceDecoder>(config);
    if (type == "Replace") return std::make_unique<ReplaceDecoder>(config);
    if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
    if (type == "Fuse") {
        fused = true;
        return nullptr;  // tokens are joined anyway
    }
    if (type == "Strip") {
        const std::string content = stringField(config, "content", "Strip decoder");
        const Json& start = field(config, "start", "Strip decoder");
        if (!start.is_number_unsigned() || content.empty()) malformed("Strip decoder fields");
        const Json& stop = field(config, "stop", "Strip decoder");
        // A nonzero stop is refused and not ignored, since ignoring it would leave characters in
        // the output that the config wants removed.
        if (!stop.is_number_unsigned() || stop.get<std::uint64_t>() != 0) {
            fail(TokenizerError::Kind::unsupported, "Strip decoder that strips the end");
        }
        // The count is limited to 64 while still 64 bits wide, so narrowing it to size_t cannot
        // change it. A start of 1000 thus strips at most 64 copies.
        return std::make_unique<StripDecoder>(content, std::min<std::uint64_t>(start.get<std::uint64_t>(), 64), fused);
    }
    if (type == "Sequence") {
        const Json& list = field(config, "decoders", "Sequence decoder");
        if (!list.is_array()) malformed("Sequence decoder without a list");
        std::vector<std::unique_ptr<Decoder>> parts;
        for (const Json& item : list) {
            // Fuse yields null and is left out here, having already had its effect through the
            // flag.
            if (auto part = makeDecoderPart(item, fused)) parts.push_back(std::move(part));
        }
        return std::make_unique<SequenceDecoder>(std::move(parts));
    }
    fail(TokenizerError::Kind::unsupported, "unsupported decoder type \"" + type + "\"");
}

}  // namespace

std::unique_ptr<Decoder> makeDecoder(const Json& config) {
    if (config.is_null()) return nullptr;
    bool fused = false;
    // A config that is just a Fuse also gives null, the same as no decoder, so callers must handle
    // both alike.
    return makeDecoderPart(config, fused);
}

// ---- added tokens ---------------------------------------------------------------------------

void AddedVocabulary::add(AddedToken token) {
    // finish files each token under its first byte, which an empty token does not have.
    if (token.content.empty()) return;
    if (const auto it = indexById_.find(token.id); it != indexById_.end()) {
        // A later entry for the same id replaces the earlier one.
        tokens_[it->second] = token;
    } else {
        // The index is taken before push_back, when the size is still the position the new token
        // will get.
        indexById_.emplace(token.id, tokens_.size());
        tokens_.push_back(token);
    }
    const std::size_t index = indexById_[token.id];
    // If two tokens share the same content, the one added last is the one found by it.
    indexByContent_[tokens_[index].content] = index;
    if (token.normalized) hasNormalized_ = true;
    largestId_ = std::max(largestId_, token.id);
}

// Has to run after the last add and before split, which reads only these lists. They are cleared
// first, so it can run again after further tokens have been added.
void AddedVocabulary::finish() {
    for (auto& list : byFirstByte_) list.clear();
    for (const auto& [content, i] : indexByContent_) {
        byFirstByte_[static_cast<unsigned char>(content[0])].push_back(i);
    }
    for (auto& list : byFirstByte_) {
        // Longest first, because split takes the first token that fits: with both "<s>" and "<s>x"
        // present, the text "<s>x" must give the longer one. Ordering equal lengths by id makes
        // the result independent of the order in which the map is walked.
        std::sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
            if (tokens_[a].content.size() != tokens_[b].content.size()) {
                return tokens_[a].content.size() > tokens_[b].content.size();
            }
            return tokens_[a].id < tokens_[b].id;
        });
    }
}

// The pointer leads into the stored tokens, so do not keep it across a call to add, which may
// replace or move them.
const AddedToken* AddedVocabulary::byId(TokenId id) const {
    const auto it = indexById_.find(id);
    return it == indexById_.end() ? nullptr : &tokens_[it->second];
}

std::optional<TokenId> AddedVocabulary::byContent(std::string_view content) const {
    const auto it = indexByContent_.find(content);
    if (it == indexByContent_.end()) return std::nullopt;
    return tokens_[it->second].id;
}

namespace {

// With before set, looks at the character that ends just ahead of pos, otherwise at the one that
// starts there. The edges of the text and invalid bytes count as no word character, so a token
// next to them passes the whole-word test.
bool isWordCharacterAt(std::string_view text, std::size_t pos, bool before) {
    if (before) {
        if (pos == 0) return false;
        // Continuation bytes have the top bits 10, so stepping back over them finds the
        // character's first byte. For a two-byte character ending at pos 2, start goes from 1 to
        // 0.
        std::size_t start = pos - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const std::size_t n = utf8::sequenceLength(text, start);
        if (n == 0) return false;
        const char32_t cp = utf8::decodeAt(text, start, n);
        return cp == '_' || u_isalnum(static_cast<UChar32>(cp));
    }
    if (pos >= text.size()) return false;
    const std::size_t n = utf8::sequenceLength(text, pos);
    if (n == 0) return false;
    const char32_t cp = utf8::decodeAt(text, pos, n);
    return cp == '_' || u_isalnum(static_cast<UChar32>(cp));
}

}  // namespace

// Returns plain text and token ids in text order; a segment without an id is text. With "<s>" as
// id 1, stripping on both sides, "a <s> b" gives "a", 1, "b".
std::vector<Segment> AddedVocabulary::split(std::string_view text, bool normalizedPass) const {
    std::vector<Segment> segments;
    std::string pending;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const AddedToken* found = nullptr;
        for (std::size_t index : byFirstByte_[static_cast<unsigned char>(text[pos])]) {
            const AddedToken& token = tokens_[index];
            // One call handles only tokens of one kind, so finding both kinds takes two calls, one
            // for each value of normalizedPass.
            if (token.normalized != normalizedPass) continue;
            if (text.compare(pos, token.content.size(), token.content) != 0) continue;
            // Looks at the neighbours in the input, so a whole-word token "cat" is not found in
            // "cats". After a refusal the loop goes on to the shorter candidates.
            if (token.singleWord && (isWordCharacterAt(text, pos, true) ||
                                     isWordCharacterAt(text, pos + token.content.size(), false))) {
                continue;
            }
            found = &token;
            break;
        }
        if (!found) {
            pending.push_back(text[pos++]);
            continue;
        }
        // Only pending text is trimmed, so stripping to the left reaches back no further than the
        // previous token.
        if (found->lstrip) pending.resize(skipWhitespaceBackward(pending, pending.size()));
        if (!pending.empty()) segments.push_back({std::nullopt, std::move(pending)});
        // A string that has been moved from holds an unspecified value, so it must be cleared
        // before it collects text again.
        pending.clear();
        segments.push_back({found->id, {}});
        pos += found->content.size();
        // The skipped whitespace belongs to the token and appears in no segment.
        if (found->rstrip) pos = skipWhitespaceForward(text, pos);
    }
    if (!pending.empty()) segments.push_back({std::nullopt, std::move(pending)});
    return segments;
}

}  // namespace tessaril::tokenizer::detail
