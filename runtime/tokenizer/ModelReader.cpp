// Reads tokenizer.json in one pass. The model's vocabulary and merges (hundreds of thousands of entries)
// go straight into plain lists instead of JSON values, which keeps loading fast and its memory small;
// everything else becomes an ordinary JSON value. Entry counts are checked as they arrive, so an
// oversized list is refused before it is held in memory.

#include "runtime/tokenizer/Components.hpp"

namespace tessaril::tokenizer::detail {

namespace {

// A SAX handler: the JSON parser calls one method per token, and a false return stops the parse.
// While section_ is none, events are forwarded to dom_, which builds the ordinary value; inside
// the model's vocab or merges they fill lists_ instead, and dom_ sees nothing of them until the
// section closes. The reader keeps references to root, lists and limits, so all three must outlive
// it.
class TokenizerJsonReader {
public:
    using string_t = Json::string_t;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using binary_t = Json::binary_t;

    TokenizerJsonReader(Json& root, ModelLists& lists, const Limits& limits)
        : dom_(root, /*allow_exceptions=*/false), lists_(lists), limits_(limits) {}

    bool null() { return section_ == Section::none ? dom_.null() : wrongShape(); }
    bool boolean(bool value) { return section_ == Section::none ? dom_.boolean(value) : wrongShape(); }
    bool number_integer(number_integer_t value) {
        if (section_ == Section::none) return dom_.number_integer(value);
        return number(static_cast<double>(value), value, true);
    }
    bool number_unsigned(number_unsigned_t value) {
        if (section_ == Section::none) return dom_.number_unsigned(value);
        // An id above the int64 maximum cannot be carried over, so it is passed on as -1, which
        // the BpeModel constructor refuses as out of range. Inside a Unigram entry the double is
        // used and the integer is ignored.
        const bool fits = value <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max());
        return number(static_cast<double>(value), fits ? static_cast<std::int64_t>(value) : -1, true);
    }
    bool number_float(number_float_t value, const string_t& text) {
        if (section_ == Section::none) return dom_.number_float(value, text);
        return number(value, 0, false);
    }
    bool string(string_t& value) {
        if (section_ == Section::none) return dom_.string(value);
        // The bound has to admit a whole "left right" merge: two tokens and the space between
        // them, so a token limit of 4 bytes gives 9. Vocabulary pieces get the exact limit later,
        // in checkToken.
        if (value.size() > limits_.maxTokenBytes * 2 + 1) return refuse(TokenizerError::Kind::tooLarge, "a vocabulary token is too long");
        switch (section_) {
            case Section::mergesList:
                if (inner_ == 0) {
                    // The search starts at index 1 so that a left half may itself be a space: "
                    // b" splits into " " and "b". The first space found ends the left half, so
                    // anything after it, further spaces included, belongs to the right half. An
                    // empty string or a lone character has no such space and is refused.
                    const auto space = value.find(' ', 1);
                    if (space == std::string::npos) return refuse(TokenizerError::Kind::malformed, "BPE merge has no space");
                    return pushMerge(value.substr(0, space), value.substr(space + 1));
                }
                if (parts_ >= 2) return wrongShape();
                pending_[parts_++] = std::move(value);
                return true;
            case Section::vocabList:
                // The piece must be the first string inside an entry's own brackets; a bare string
                // in the list or a second string in the entry is refused.
                if (inner_ != 1 || parts_ != 0) return wrongShape();
                pending_[0] = std::move(value);
                parts_ = 1;
                return true;
            default: return wrongShape();
        }
    }
    bool binary(binary_t& value) { return section_ == Section::none ? dom_.binary(value) : wrongShape(); }

    bool start_object(std::size_t elements) {
        if (section_ != Section::none) return wrongShape();
        // The vocabulary may be an object (BPE) or an array (Unigram), but merges may not be an
        // object.
        if (atModelList()) {
            if (keys_[1] != "vocab") return wrongShape();
            if (!begin(Section::vocabObject)) return false;
            lists_.vocabObject.emplace();
            return true;
        }
        // Opens a slot that key() overwrites for each member; end_object() and end_array() pop it
        // again, so keys_ is as deep as the nesting that dom_ knows about.
        keys_.emplace_back();
        return dom_.start_object(elements);
    }
    bool key(string_t& value) {
        if (section_ == Section::vocabObject) {
            if (value.size() > limits_.maxTokenBytes) return refuse(TokenizerError::Kind::tooLarge, "a vocabulary token is too long");
            // The token waits in pending_[0] until number() delivers its id, and parts_ = 1 marks
            // it as waiting.
            pending_[0] = std::move(value);
            parts_ = 1;
            return true;
        }
        if (section_ != Section::none) return wrongShape();
        keys_.back() = value;
        return dom_.key(value);
    }
    bool end_object() {
        // Nested objects are refused inside a section, so this brace can only be the vocabulary's
        // own.
        if (section_ == Section::vocabObject) {
            section_ = Section::none;
            return true;
        }
        if (section_ != Section::none) return wrongShape();
        keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t elements) {
        if (section_ == Section::vocabList || section_ == Section::mergesList) {
            // Level 0 is the list itself and level 1 is one entry, so a bracket inside an entry is
            // an error.
            if (inner_ != 0) return wrongShape();
            inner_ = 1;
            parts_ = 0;
            return true;
        }
        if (section_ != Section::none) return wrongShape();
        if (atModelList()) {
            if (keys_[1] == "vocab") {
                if (!begin(Section::vocabList)) return false;
                lists_.vocabList.emplace();
            } else {
                if (!begin(Section::mergesList)) return false;
                lists_.merges.emplace();
            }
            return true;
        }
        keys_.emplace_back();
        return dom_.start_array(elements);
    }
    bool end_array() {
        if (section_ == Section::vocabList) {
            if (inner_ == 0) {
                section_ = Section::none;
                return true;
            }
            // An entry is complete once both piece and score have arrived. For ["a", -3.5] the
            // bracket sets inner_ to 1, the string sets parts_ to 1, the number sets haveScore_,
            // and this bracket stores the pair. Order matters here, because UnigramModel uses an
            // entry's position in the list as its id.
            if (!haveScore_ || parts_ != 1) return wrongShape();
            inner_ = 0;
            haveScore_ = false;
            if (lists_.vocabList->size() >= limits_.maxVocabularySize) {
                return refuse(TokenizerError::Kind::tooLarge, "Unigram vocabulary too large");
            }
            lists_.vocabList->emplace_back(std::move(pending_[0]), score_);
            return true;
        }
        if (section_ == Section::mergesList) {
            if (inner_ == 0) {
                section_ = Section::none;
                return true;
            }
            // A merge written as a pair needs exactly two strings; string() already refused a
            // third, so this catches entries with none or one.
            if (parts_ != 2) return wrongShape();
            inner_ = 0;
            return pushMerge(std::move(pending_[0]), std::move(pending_[1]));
        }
        if (section_ != Section::none) return wrongShape();
        keys_.pop_back();
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
        // An earlier refusal keeps its own, more precise message.
        if (!failed_) {
            failed_ = true;
            kind_ = TokenizerError::Kind::malformed;
            message_ = "tokenizer.json is not valid JSON";
        }
        return dom_.parse_error(position, token, error);
    }

    bool failed() const { return failed_; }
    TokenizerError::Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    enum class Section { none, vocabObject, vocabList, mergesList };

    // The value about to start is "vocab" or "merges" directly inside the top-level "model" object.
    bool atModelList() const {
        // The two keys are those of the root object and of the model object: while the value in
        // {"model": {"vocab": ...}} starts, keys_ is {"model", "vocab"}. Arrays push an empty key,
        // so a "vocab" nested deeper or inside an array does not match.
        return keys_.size() == 2 && keys_[0] == "model" && (keys_[1] == "vocab" || keys_[1] == "merges");
    }

    // Enters a section and resets the state of a half-read entry. The object and list forms of
    // vocab count as the same key, so one of each is also a repeat. Callers must create the
    // matching list straight afterwards, because number(), end_array() and pushMerge() use it
    // without checking that it exists.
    bool begin(Section section) {
        const bool seen = section == Section::mergesList ? lists_.merges.has_value()
                                                         : (lists_.vocabObject.has_value() || lists_.vocabList.has_value());
        if (seen) return refuse(TokenizerError::Kind::malformed, "tokenizer.json names the model's " + keys_[1] + " twice");
        section_ = section;
        inner_ = 0;
        parts_ = 0;
        haveScore_ = false;
        // With this null in place, config.contains("vocab") and contains("merges") stay true,
        // which lets the model constructors tell a value of the wrong type from a missing one.
        return dom_.null();  // the model object keeps a placeholder under the key
    }

    // Takes every number met inside a section: an id that completes a key of the vocabulary
    // object, or the score of a Unigram entry. A merge holds no numbers, so one there ends in
    // wrongShape().
    bool number(double value, std::int64_t integer, bool isInteger) {
        if (section_ == Section::vocabObject) {
            if (!isInteger || parts_ != 1) return refuse(TokenizerError::Kind::malformed, "BPE vocab id is not an integer");
            // Checked before the append, so the list never grows past the limit.
            if (lists_.vocabObject->size() >= limits_.maxVocabularySize) {
                return refuse(TokenizerError::Kind::tooLarge, "BPE vocabulary too large");
            }
            lists_.vocabObject->emplace_back(std::move(pending_[0]), integer);
            parts_ = 0;
            return true;
        }
        // Scores may be written as integers or as fractions, since both arrive as a double; a
        // number before the piece or a second number is refused.
        if (section_ == Section::vocabList && inner_ == 1 && parts_ == 1 && !haveScore_) {
            score_ = value;
            haveScore_ = true;
            return true;
        }
        return wrongShape();
    }

    bool pushMerge(std::string left, std::string right) {
        if (lists_.merges->size() >= limits_.maxVocabularySize) return refuse(TokenizerError::Kind::tooLarge, "too many BPE merges");
        lists_.merges->emplace_back(std::move(left), std::move(right));
        return true;
    }

    bool wrongShape() {
        // The section tells which list was being read. Section::none gets here when "merges" opens
        // an object, because no section has begun at that point.
        switch (section_) {
            case Section::vocabObject: return refuse(TokenizerError::Kind::malformed, "BPE vocab id is not an integer");
            case Section::vocabList: return refuse(TokenizerError::Kind::malformed, "Unigram vocab entry is not [piece, score]");
            case Section::mergesList:
                return refuse(TokenizerError::Kind::malformed, "BPE merge is neither \"a b\" nor a pair of strings");
            default: return refuse(TokenizerError::Kind::malformed, "the model's vocab or merges has the wrong shape");
        }
    }

    bool refuse(TokenizerError::Kind kind, std::string message) {
        // The first failure is the one reported; later calls leave it alone. The false return
        // travels back through the calling method and stops the parser.
        if (!failed_) {
            failed_ = true;
            kind_ = kind;
            message_ = std::move(message);
        }
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    ModelLists& lists_;
    const Limits& limits_;
    std::vector<std::string> keys_;  // the current key of each open object ("" for arrays)
    Section section_ = Section::none;
    int inner_ = 0;  // inside one entry's brackets
    int parts_ = 0;  // strings seen in the current entry
    bool haveScore_ = false;
    double score_ = 0;
    // Slot 0 holds a vocabulary key, a Unigram piece or the left half of a merge; slot 1 is used
    // for the right half alone.
    std::string pending_[2];
    bool failed_ = false;
    TokenizerError::Kind kind_ = TokenizerError::Kind::malformed;
    std::string message_;
};

}  // namespace

// Returns the JSON without the model's vocabulary and merges, which are left in lists. If parsing
// fails, lists may hold the entries read up to that point.
Json parseTokenizerJson(std::string_view text, const Limits& limits, ModelLists& lists) {
    Json root;
    TokenizerJsonReader reader(root, lists, limits);
    // Strict mode also refuses text that follows the top-level value.
    const bool ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, /*strict=*/true);
    if (!ok || reader.failed()) {
        // A refusal by the reader also makes sax_parse return false, so its specific kind and
        // message are looked at before the general one.
        if (reader.failed()) fail(reader.kind(), reader.message());
        malformed("tokenizer.json is not valid JSON");
    }
    if (root.is_discarded()) malformed("tokenizer.json is not valid JSON");
    return root;
}

}  // namespace tessaril::tokenizer::detail
