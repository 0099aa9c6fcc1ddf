/*
 * Cuts text into pieces according to a JSON config, and holds the byte alphabet that byte-level
 * tokens are written in. makePreTokenizer builds one object per config entry; its split takes a
 * list of pieces and returns a new list in text order, so steps can be chained. The steps that cut
 * around delimiters find byte ranges first and pass them to splitAt, which decides what becomes of
 * the delimiters. The atStart flag travels with the pieces and survives only on one that still
 * begins at offset 0 of a starting piece. byteToCodePoint and codePointToByte are inverse to each
 * other and must stay so, or decoding would not restore the bytes.
 */
#include "runtime/tokenizer/Components.hpp"
#include "runtime/tokenizer/IcuText.hpp"
#include "runtime/tokenizer/Utf8.hpp"

namespace tessaril::tokenizer::detail {

namespace {

// What happens to a delimiter, shown on "a-b" cut at "-": removed gives "a", "b"; isolated gives
// "a", "-", "b"; mergedWithPrevious gives "a-", "b"; mergedWithNext gives "a", "-b". Contiguous is
// like isolated but joins neighbouring delimiters, so "a--b" gives "a", "--", "b".
enum class Behavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

Behavior parseBehavior(const std::string& name) {
    if (name == "Removed") return Behavior::removed;
    if (name == "Isolated") return Behavior::isolated;
    if (name == "MergedWithPrevious") return Behavior::mergedWithPrevious;
    if (name == "MergedWithNext") return Behavior::mergedWithNext;
    if (name == "Contiguous") return Behavior::contiguous;
    fail(TokenizerError::Kind::unsupported, "unsupported split behavior \"" + name + "\"");
}

// A half-open byte range within one piece. The match flag has inversion already applied, so the
// merging rules need not know about invert.
struct Span {
    std::size_t begin, end;
    bool match;
};

// Cuts a piece at the given delimiter matches according to the behaviour.
void splitAt(const Piece& piece, const std::vector<std::pair<std::size_t, std::size_t>>& matches, Behavior behavior,
             bool invert, std::vector<Piece>& out) {
    const std::string_view text = piece.text;
    // First the whole text is tiled with spans, gaps as well as matches. "a-b" with the match [1,
    // 2) becomes [0, 1) false, [1, 2) true, [2, 3) false; invert flips the three flags. Matches
    // must arrive in ascending order without overlap.
    std::vector<Span> spans;
    std::size_t last = 0;
    for (const auto& [begin, end] : matches) {
        if (begin > last) spans.push_back({last, begin, invert});
        spans.push_back({begin, end, !invert});
        last = end;
    }
    if (last < text.size()) spans.push_back({last, text.size(), invert});

    std::vector<Span> result;
    // Holds the flag of the span before this one in the text, not of the last result, so it is
    // updated after each span even if that span was dropped or merged.
    bool previousMatch = false;
    for (const Span& span : spans) {
        switch (behavior) {
            case Behavior::removed:
                if (!span.match) result.push_back(span);
                break;
            case Behavior::isolated: result.push_back(span); break;
            case Behavior::mergedWithPrevious:
                // Moving only the end is enough to merge, because consecutive spans touch and this
                // behaviour drops none. Only the first delimiter after ordinary text is joined to
                // it: "a--b" gives "a-", "-", "b".
                if (span.match && !previousMatch && !result.empty()) result.back().end = span.end;
                else result.push_back(span);
                break;
            case Behavior::mergedWithNext:
                if (previousMatch && !result.empty()) result.back().end = span.end;
                else result.push_back(span);
                break;
            case Behavior::contiguous:
                if (span.match && previousMatch && !result.empty()) result.back().end = span.end;
                else result.push_back(span);
                break;
        }
        previousMatch = span.match;
    }
    for (const Span& span : result) {
        // A regex can match the empty string, which makes a span of no length. Such a span takes
        // part in the rules above but must not become a piece.
        if (span.end > span.begin) {
            out.push_back({std::string(text.substr(span.begin, span.end - span.begin)), piece.atStart && span.begin == 0});
        }
    }
}

std::vector<std::pair<std::size_t, std::size_t>> findLiteral(std::string_view text, std::string_view literal) {
    std::vector<std::pair<std::size_t, std::size_t>> matches;
    // Searching for an empty literal would succeed at the same position forever, so it counts as
    // having no matches.
    if (literal.empty()) return matches;
    for (std::size_t pos = text.find(literal); pos != std::string_view::npos; pos = text.find(literal, pos)) {
        matches.emplace_back(pos, pos + literal.size());
        // Resuming after the match keeps the ranges from overlapping, as splitAt needs: "aa" in
        // "aaa" is found once, at [0, 2).
        pos += literal.size();
    }
    return matches;
}

class SplitPreTokenizer final : public PreTokenizer {
public:
    explicit SplitPreTokenizer(const Json& config) {
        const Json& pattern = field(config, "pattern", "Split pre-tokenizer");
        if (pattern.is_object() && pattern.contains("Regex") && pattern["Regex"].is_string()) {
            regex_ = std::make_unique<IcuRegex>(pattern["Regex"].get<std::string>());
        } else if (pattern.is_object() && pattern.contains("String") && pattern["String"].is_string()) {
            literal_ = pattern["String"].get<std::string>();
        } else {
            malformed("Split pre-tokenizer without a String or Regex pattern");
        }
        behavior_ = parseBehavior(stringField(config, "behavior", "Split pre-tokenizer"));
        invert_ = boolField(config, "invert", false);
    }
    std::vector<Piece> split(std::vector<Piece> pieces) const override {
        std::vector<Piece> out;
        for (const Piece& piece : pieces) {
            const auto matches = regex_ ? regex_->findAll(piece.text) : findLiteral(piece.text, literal_);
            // All pieces append to the same list, which keeps them in text order.
            splitAt(piece, matches, behavior_, invert_, out);
        }
        return out;
    }

private:
    std::unique_ptr<IcuRegex> regex_;
    std::string literal_;
    Behavior behavior_ = Behavior::isolated;
    bool invert_ = false;
};

class ByteLevelPreTokenizer final : public PreTokenizer {
public:
    explicit ByteLevelPreTokenizer(const Json& config) {
        addPrefixSpace_ = boolField(config, "add_prefix_space", true);
        if (boolField(config, "use_regex", true)) {
            // The contractions come first, or the quote in "it's" would be taken by the
            // punctuation branch. The lookahead makes a run of whitespace give up its last
            // character when a word follows, so that a space can join the word: "a  b" with two
            // spaces gives "a", " ", " b".
            regex_ = std::make_unique<IcuRegex>(
                "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+");
        }
    }
    std::vector<Piece> split(std::vector<Piece> pieces) const override {
        std::vector<Piece> out;
        for (Piece& piece : pieces) {
            // This applies to each piece, not just the first, and an empty piece becomes a single
            // space. It has to happen before the regex runs so that the space is matched together
            // with the first word.
            if (addPrefixSpace_ && (piece.text.empty() || piece.text[0] != ' ')) piece.text.insert(0, " ");
            std::vector<Piece> parts;
            if (regex_) {
                // Isolated keeps the gaps as well as the matches, so no byte is lost even where
                // the pattern matches nothing.
                splitAt(piece, regex_->findAll(piece.text), Behavior::isolated, false, parts);
            } else {
                parts.push_back(std::move(piece));
            }
            for (Piece& part : parts) {
                // Encoding comes last because it hides the character classes: a space turns into
                // code point 288, which the regex would take for a letter.
                part.text = byteLevelEncode(part.text);
                out.push_back(std::move(part));
            }
        }
        return out;
    }

private:
    bool addPrefixSpace_ = true;
    std::unique_ptr<IcuRegex> regex_;
};

// Cuts out every numeric character (general categories Nd, Nl and No), one piece each when
// "individual_digits", else one piece per run of them.
class DigitsPreTokenizer final : public PreTokenizer {
public:
    explicit DigitsPreTokenizer(const Json& config)
        : regex_("\\p{N}"), behavior_(boolField(config, "individual_digits", false) ? Behavior::isolated : Behavior::contiguous) {}
    std::vector<Piece> split(std::vector<Piece> pieces) const override {
        std::vector<Piece> out;
        for (const Piece& piece : pieces) splitAt(piece, regex_.findAll(piece.text), behavior_, false, out);
        return out;
    }

private:
    IcuRegex regex_;
    Behavior behavior_;
};

class MetaspacePreTokenizer final : public PreTokenizer {
public:
    explicit MetaspacePreTokenizer(const Json& config) {
        replacement_ = config.contains("replacement") && config["replacement"].is_string()
                           ? config["replacement"].get<std::string>()
                           : std::string("\xE2\x96\x81");
        if (replacement_.empty()) malformed("Metaspace with an empty replacement");
        // A prepend_scheme string takes precedence; add_prefix_space is read only when there is
        // none.
        if (config.contains("prepend_scheme") && config["prepend_scheme"].is_string()) {
            const std::string scheme = config["prepend_scheme"].get<std::string>();
            if (scheme == "always") scheme_ = Scheme::always;
            else if (scheme == "first") scheme_ = Scheme::first;
            else if (scheme == "never") scheme_ = Scheme::never;
            else fail(TokenizerError::Kind::unsupported, "unsupported Metaspace prepend_scheme \"" + scheme + "\"");
        } else {
            scheme_ = boolField(config, "add_prefix_space", true) ? Scheme::always : Scheme::never;
        }
        split_ = boolField(config, "split", true);
    }
    std::vector<Piece> split(std::vector<Piece> pieces) const override {
        std::vector<Piece> out;
        for (Piece& piece : pieces) {
            std::string replaced;
            // Going byte by byte is correct in UTF-8, since the bytes of a multi-byte character
            // are all 0x80 or above and cannot equal a space. Tabs and line breaks are left alone.
            for (char c : piece.text) {
                if (c == ' ') replaced += replacement_;
                else replaced.push_back(c);
            }
            const bool prepend = scheme_ == Scheme::always || (scheme_ == Scheme::first && piece.atStart);
            // Text that began with a space already starts with the replacement and does not get a
            // second one. An empty piece does get it.
            if (prepend && replaced.compare(0, replacement_.size(), replacement_) != 0) {
                replaced.insert(0, replacement_);
            }
            Piece updated{std::move(replaced), piece.atStart};
            if (split_) {
                // The replacement stays at the front of the word it precedes. With "_" as
                // replacement and scheme always, "a b" becomes "_a_b" and then "_a", "_b".
                splitAt(updated, findLiteral(updated.text, replacement_), Behavior::mergedWithNext, false, out);
            } else {
                out.push_back(std::move(updated));
            }
        }
        return out;
    }

private:
    enum class Scheme { always, first, never };
    std::string replacement_;
    Scheme scheme_ = Scheme::always;
    bool split_ = true;
};

class WhitespaceSplitPreTokenizer final : public PreTokenizer {
public:
    std::vector<Piece> split(std::vector<Piece> pieces) const override {
        std::vector<Piece> out;
        for (const Piece& piece : pieces) {
            const std::string_view text = piece.text;
            std::size_t pos = 0;
            while (pos < text.size()) {
                const std::size_t begin = skipWhitespaceForward(text, pos);
                // Trailing whitespace ends the loop here, before an empty piece could be added.
                if (begin >= text.size()) break;
                std::size_t end = begin;
                while (end < text.size()) {
                    const std::size_t n = utf8::sequenceLength(text, end);
                    // A byte that starts no valid sequence counts as part of the word. Stepping
                    // over it by one keeps the loop moving.
                    if (n == 0) { ++end; continue; }
                    if (isWhitespace(utf8::decodeAt(text, end, n))) break;
                    end += n;
                }
                out.push_back({std::string(text.substr(begin, end - begin)), piece.atStart && begin == 0});
                pos = end;
            }
        }
        return out;
    }
};

class WhitespacePreTokenizer final : public PreTokenizer {
public:
    // The two alternatives cover everything except whitespace, so only whitespace is lost between
    // matches: "a, b" gives "a", ",", "b".
    WhitespacePreTokenizer() : regex_("\\w+|[^\\w\\s]+") {}
    std::vector<Piece> split(std::vector<Piece> pieces) const override {
        std::vector<Piece> out;
        for (const Piece& piece : pieces) {
            for (const auto& [begin, end] : regex_.findAll(piece.text)) {
                out.push_back({piece.text.substr(begin, end - begin), piece.atStart && begin == 0});
            }
        }
        return out;
    }

private:
    IcuRegex regex_;
};

class SequencePreTokenizer final : public PreTokenizer {
public:
    explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
    std::vector<Piece> split(std::vector<Piece> pieces) const override {
        // Each step works on the pieces the step before it left, so the order in the config
        // changes the result.
        for (const auto& part : parts_) pieces = part->split(std::move(pieces));
        return pieces;
    }

private:
    std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

}  // namespace

// Printable bytes stand for themselves; the others take code points from 256 upwards in byte
// order, so no two bytes share one. Bytes 0 to 32 come first among those, which puts the space at
// 256 + 32 = 288.
const std::array<char32_t, 256>& byteToCodePoint() {
    static const std::array<char32_t, 256> table = [] {
        std::array<char32_t, 256> t{};
        char32_t next = 256;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            t[b] = printable ? static_cast<char32_t>(b) : next++;
        }
        return t;
    }();
    return table;
}

int codePointToByte(char32_t cp) {
    // The size only has to exceed the largest code point in the forward table: 68 bytes are
    // remapped, so that is 323. Unused slots hold -1, because 0 is a valid byte.
    static const std::array<int, 512> inverse = [] {
        std::array<int, 512> t{};
        t.fill(-1);
        const auto& forward = byteToCodePoint();
        for (int b = 0; b < 256; ++b) t[forward[b]] = b;
        return t;
    }();
    return cp < inverse.size() ? inverse[cp] : -1;
}

std::string byteLevelEncode(std::string_view bytes) {
    const auto& table = byteToCodePoint();
    std::string out;
    // No code point in the table needs more than two bytes in UTF-8, so this is enough for any
    // input.
    out.reserve(bytes.size() * 2);
    // The cast is needed because char may be signed, and a byte above 127 would then give a
    // negative index.
    for (char c : bytes) utf8::append(out, table[static_cast<unsigned char>(c)]);
    return out;
}

std::unique_ptr<PreTokenizer> makePreTokenizer(const Json& config) {
    if (config.is_null()) return nullptr;
    if (!config.is_object()) malformed("pre_tokenizer is not an object");
    const std::string type = stringField(config, "type", "pre_tokenizer");
    if (type == "Split") return std::make_unique<SplitPreTokenizer>(config);
    if (type == "ByteLevel") return std::make_unique<ByteLevelPreTokenizer>(config);
    if (type == "Metaspace") return std::make_unique<MetaspacePreTokenizer>(config);
    if (type == "Digits") return std::make_unique<DigitsPreTokenizer>(config);
    if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPreTokenizer>();
    if (type == "Whitespace") return std::make_unique<WhitespacePreTokenizer>();
    if (type == "Sequence") {
        const Json& list = field(config, "pretokenizers", "Sequence pre-tokenizer");
        if (!list.is_array()) malformed("Sequence pre-tokenizer without a list");
        std::vector<std::unique_ptr<PreTokenizer>> parts;
        for (const Json& item : list) {
            // A null entry is left out, so SequencePreTokenizer never holds an empty pointer.
            if (auto part = makePreTokenizer(item)) parts.push_back(std::move(part));
        }
        return std::make_unique<SequencePreTokenizer>(std::move(parts));
    }
    fail(TokenizerError::Kind::unsupported, "unsupported pre_tokenizer type \"" + type + "\"");
}

}  // namespace tessaril::tokenizer::detail
