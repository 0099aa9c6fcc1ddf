/*
 * Turns a JSON description of text normalisation into objects that rewrite UTF-8 text.
 * makeNormalizer reads the type, picks the matching class and hands it the fields it needs; a
 * Sequence calls it again for each entry of its list. Missing or mistyped fields are reported
 * while building, before there is a text to work on. After that normalize is const: it takes a
 * view and returns a new string, and a chain feeds the result of one step to the next.
 */
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "runtime/tokenizer/Components.hpp"
#include "runtime/tokenizer/IcuText.hpp"
#include "runtime/tokenizer/Utf8.hpp"

namespace tessaril::tokenizer::detail {

namespace {

class UnicodeNormalizer final : public Normalizer {
public:
    enum class Form { nfc, nfd, nfkc, nfkd };
    explicit UnicodeNormalizer(Form form) {
        UErrorCode status = U_ZERO_ERROR;
        switch (form) {
            case Form::nfc: normalizer_ = icu::Normalizer2::getNFCInstance(status); break;
            case Form::nfd: normalizer_ = icu::Normalizer2::getNFDInstance(status); break;
            case Form::nfkc: normalizer_ = icu::Normalizer2::getNFKCInstance(status); break;
            case Form::nfkd: normalizer_ = icu::Normalizer2::getNFKDInstance(status); break;
        }
        if (U_FAILURE(status)) fail(TokenizerError::Kind::unsupported, "ICU normaliser unavailable");
    }
    std::string normalize(std::string_view text) const override {
        UErrorCode status = U_ZERO_ERROR;
        // Text already in the chosen form is returned byte for byte, which spares the round trip
        // through UTF-16 below. A failed check is not reported here; it falls through to the full
        // conversion.
        if (normalizer_->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                                          status) &&
            U_SUCCESS(status)) {
            return std::string(text);
        }
        // ICU calls do nothing when handed a status that already holds an error, so whatever the
        // check above left behind must be cleared first.
        status = U_ZERO_ERROR;
        const icu::UnicodeString source = icu::UnicodeString::fromUTF8(toStringPiece(text));
        const icu::UnicodeString result = normalizer_->normalize(source, status);
        if (U_FAILURE(status)) fail(TokenizerError::Kind::invalidArgument, "text could not be normalised");
        return toUtf8(result);
    }

private:
    // ICU owns this shared instance, so it must not be deleted here.
    const icu::Normalizer2* normalizer_ = nullptr;
};

class LowercaseNormalizer final : public Normalizer {
public:
    std::string normalize(std::string_view text) const override {
        icu::UnicodeString s = icu::UnicodeString::fromUTF8(toStringPiece(text));
        // The root locale keeps the result the same on every host. Under a Turkish default locale,
        // for instance, "I" would become a dotless i and no longer match the vocabulary entry for
        // "i".
        s.toLower(icu::Locale::getRoot());
        return toUtf8(s);
    }
};

class StripNormalizer final : public Normalizer {
public:
    StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
    std::string normalize(std::string_view text) const override {
        std::size_t begin = 0, end = text.size();
        if (left_) begin = skipWhitespaceForward(text, 0);
        if (right_) end = skipWhitespaceBackward(text, end);
        // With both sides stripped, begin can pass end on text that is all whitespace. The test
        // then gives an empty string; without it end - begin would wrap around as an unsigned
        // value.
        return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
    }

private:
    bool left_, right_;
};

class PrependNormalizer final : public Normalizer {
public:
    explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
    std::string normalize(std::string_view text) const override {
        // Empty text stays empty, so the prefix never stands alone as if it were input.
        return text.empty() ? std::string() : prefix_ + std::string(text);
    }

private:
    std::string prefix_;
};

class ReplaceNormalizer final : public Normalizer {
public:
    ReplaceNormalizer(const Json& pattern, std::string content) : content_(std::move(content)) {
        // Regex wins when both keys are present. regex_ stays null for a String pattern, and
        // normalize uses that to choose between its two loops.
        if (pattern.contains("Regex") && pattern["Regex"].is_string()) {
            regex_ = std::make_unique<IcuRegex>(pattern["Regex"].get<std::string>());
        } else if (pattern.contains("String") && pattern["String"].is_string()) {
            literal_ = pattern["String"].get<std::string>();
            // An empty literal would be found at the same position again and again, and the loop
            // in normalize would never end.
            if (literal_.empty()) malformed("Replace normaliser with an empty pattern");
        } else {
            malformed("Replace normaliser without a String or Regex pattern");
        }
    }
    std::string normalize(std::string_view text) const override {
        std::string out;
        if (regex_) {
            std::size_t last = 0;
            // The gaps are copied between matches, so the matches must come in ascending order
            // without overlap; otherwise begin - last would wrap. The content goes in as it
            // stands, without expanding group references.
            for (const auto& [begin, end] : regex_->findAll(text)) {
                out.append(text.substr(last, begin - last));
                out.append(content_);
                last = end;
            }
            out.append(text.substr(last));
            return out;
        }
        std::size_t last = 0;
        // The search goes on in the source after the matched text, so inserted content is not
        // searched again. Replacing "a" with "aa" in "aba" gives "aabaa": last moves from 0 to 1
        // and then to 3.
        for (std::size_t pos = text.find(literal_); pos != std::string_view::npos;
             pos = text.find(literal_, last)) {
            out.append(text.substr(last, pos - last));
            out.append(content_);
            last = pos + literal_.size();
        }
        out.append(text.substr(last));
        return out;
    }

private:
    std::unique_ptr<IcuRegex> regex_;
    std::string literal_;
    std::string content_;
};

class PrecompiledNormalizer final : public Normalizer {
public:
    // The map's constructor checks the blob's size header, so a damaged blob is refused on loading
    // and not during normalize.
    explicit PrecompiledNormalizer(std::string blob) : map_(std::move(blob)) {}
    std::string normalize(std::string_view text) const override { return map_.normalize(text); }

private:
    PrecompiledCharsMap map_;
};

class SequenceNormalizer final : public Normalizer {
public:
    explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
    std::string normalize(std::string_view text) const override {
        std::string current(text);
        // Order matters, as each step sees what the steps before it produced. The view passed in
        // stays valid during the call because current is assigned only after the new string has
        // been returned. With no parts the text comes back unchanged.
        for (const auto& part : parts_) current = part->normalize(current);
        return current;
    }

private:
    std::vector<std::unique_ptr<Normalizer>> parts_;
};

}  // namespace

// A null result means there is nothing to do, not that something failed: it stands for a null
// config or an empty character map. Callers have to test for it before calling normalize.
std::unique_ptr<Normalizer> makeNormalizer(const Json& config) {
    if (config.is_null()) return nullptr;
    if (!config.is_object()) malformed("normalizer is not an object");
    const std::string type = stringField(config, "type", "normalizer");
    if (type == "NFC") return std::make_unique<UnicodeNormalizer>(UnicodeNormalizer::Form::nfc);
    if (type == "NFD") return std::make_unique<UnicodeNormalizer>(UnicodeNormalizer::Form::nfd);
    if (type == "NFKC") return std::make_unique<UnicodeNormalizer>(UnicodeNormalizer::Form::nfkc);
    if (type == "NFKD") return std::make_unique<UnicodeNormalizer>(UnicodeNormalizer::Form::nfkd);
    if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
    if (type == "Strip") {
        return std::make_unique<StripNormalizer>(boolField(config, "strip_left", true),
                                                 boolField(config, "strip_right", true));
    }
    if (type == "Prepend") return std::make_unique<PrependNormalizer>(stringField(config, "prepend", "Prepend"));
    if (type == "Replace") {
        return std::make_unique<ReplaceNormalizer>(field(config, "pattern", "Replace normaliser"),
                                                   stringField(config, "content", "Replace normaliser"));
    }
    if (type == "Precompiled") {
        const Json& charsmap = field(config, "precompiled_charsmap", "Precompiled normaliser");
        if (charsmap.is_null()) return nullptr;  // an empty map changes nothing
        if (!charsmap.is_string()) malformed("precompiled_charsmap is not a string");
        // Caught here because an empty string decodes to an empty blob, which the map's
        // constructor would reject as too short.
        if (charsmap.get_ref<const std::string&>().empty()) return nullptr;
        return std::make_unique<PrecompiledNormalizer>(base64Decode(charsmap.get_ref<const std::string&>()));
    }
    if (type == "Sequence") {
        const Json& list = field(config, "normalizers", "Sequence normaliser");
        if (!list.is_array()) malformed("Sequence normaliser without a list");
        std::vector<std::unique_ptr<Normalizer>> parts;
        for (const Json& item : list) {
            // Entries that yield no normaliser are left out, so SequenceNormalizer can call its
            // parts without a null test.
            if (auto part = makeNormalizer(item)) parts.push_back(std::move(part));
        }
        return std::make_unique<SequenceNormalizer>(std::move(parts));
    }
    fail(TokenizerError::Kind::unsupported, "unsupported normalizer type \"" + type + "\"");
}

}  // namespace tessaril::tokenizer::detail
