/*
 * Reads a formula in a single left-to-right pass by recursive descent and gives its spoken words,
 * or one generic word. spokenFormula checks the length, decodes the source and runs one reader,
 * whose sequence method alternates operands and operators and calls itself through readSequence
 * for each brace group. Position, depth and token count are shared across that recursion, while
 * the words, the open parentheses and the expectation of an operand belong to one level. A failure
 * travels up as an empty optional, so a partly read formula is never spoken.
 */
#include "speech/reading/FormulaSpeech.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "localization/L10n.hpp"

namespace tessaril::speech {
namespace {

constexpr std::size_t maximumCharacters = 512;
constexpr int maximumDepth = 8;
constexpr int maximumTokens = 128;

// The number of user-perceived characters of a UTF-8 text.
std::size_t graphemeCount(std::string_view text) {
    // ASCII needs no break rules: every character stands alone but a carriage return before a line feed.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::size_t count = text.size();
        for (std::size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '\r' && text[i + 1] == '\n') --count;
        return count;
    }
    const icu::UnicodeString string = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without break rules code points are counted instead; that number is never below the count of
    // characters, so the limit only gets stricter.
    if (U_FAILURE(status) || !breaks) return static_cast<std::size_t>(string.countChar32());
    breaks->setText(string);
    std::size_t count = 0;
    for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) ++count;
    return count;
}

std::string join(const std::vector<std::string>& words) {
    std::string result;
    for (const auto& word : words) {
        if (!result.empty()) result += ' ';
        result += word;
    }
    return result;
}

bool isASCIILetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char32_t c) { return c >= '0' && c <= '9'; }

// Gives the suffix of the word key for an operator or a parenthesis; null makes sequence reject
// the formula.
const char* operatorSuffix(char32_t c) {
    switch (c) {
    case '+': return "plus";
    case '-': return "minus";
    case '=': return "equals";
    case '*': return "multiply";
    case '/': return "divide";
    case '<': return "lt";
    case '>': return "gt";
    case '(': return "open";
    case ')': return "close";
    default: return nullptr;
    }
}

const char* commandOperatorSuffix(const std::string& name) {
    if (name == "times" || name == "cdot") return "multiply";
    if (name == "div") return "divide";
    if (name == "le" || name == "leq") return "le";
    if (name == "ge" || name == "geq") return "ge";
    if (name == "ne" || name == "neq") return "ne";
    if (name == "pm") return "pm";
    return nullptr;
}

// One reader per formula, shared by the recursion: the position, the open sequence readings and the tokens
// read so far in the whole formula.
class FormulaSpeechReader {
public:
    FormulaSpeechReader(std::u32string characters, std::string language)
        : characters_(std::move(characters)), language_(std::move(language)) {}

    bool atEnd() const { return position_ >= characters_.size(); }

    // The outermost sequence is depth 1, so seven brace groups may nest inside it and an eighth
    // fails. Parentheses add no depth, as sequence only counts them. The single call keeps the
    // decrement in step however the reading ends.
    std::optional<std::string> readSequence(bool insideGroup) {
        ++depth_;
        auto result = sequence(insideGroup);
        --depth_;
        return result;
    }

private:
    std::string word(const char* suffix) const {
        return L10n::localizedStringForLocale(std::string("read.math.") + suffix, language_);
    }
    std::string word(const char* suffix, std::vector<std::string> arguments) const {
        return L10n::formatForLocale(std::string("read.math.") + suffix, language_, arguments);
    }
    void skipWhitespace() {
        while (!atEnd() && u_isUWhiteSpace(static_cast<UChar32>(characters_[position_]))) ++position_;
    }

    // "{" … "}" after optional white space; absent without the brace, on a failed or an empty reading.
    std::optional<std::string> readGroup() {
        skipWhitespace();
        if (atEnd() || characters_[position_] != U'{') return std::nullopt;
        ++position_;
        auto inner = readSequence(true);
        if (!inner || inner->empty()) return std::nullopt;
        return inner;
    }

    // Reads up to the end of the text, or inside a group up to its closing brace, which it
    // consumes. Operands may follow one another directly, so "2x" is spoken as "2" and "x" with no
    // word between; an operator or an opening parenthesis calls for an operand next.
    std::optional<std::string> sequence(bool insideGroup) {
        if (depth_ > maximumDepth) return std::nullopt;
        std::vector<std::string> words;
        int openParentheses = 0;
        // True from the start, so that an empty text and an empty group "{}" both fail.
        bool operandExpected = true;
        for (;;) {
            skipWhitespace();
            if (atEnd()) {
                // Inside a group, the end of the text means that the closing brace is missing.
                if (insideGroup || operandExpected || openParentheses > 0) return std::nullopt;
                return join(words);
            }
            const char32_t c = characters_[position_];
            if (c == U'}') {
                if (!insideGroup || operandExpected || openParentheses > 0) return std::nullopt;
                ++position_;
                return join(words);
            }
            // Counted over the whole formula, not per level. A script without braces is no token
            // of its own: "x^2" counts one, "x^{2}" two, for the "x" and for the "2" inside the
            // group.
            if (++tokenCount_ > maximumTokens) return std::nullopt;
            ++position_;

            enum class Role { operand, operatorToken, open, close } role = Role::operand;
            bool commandOperator = false;
            std::string token;
            if (c == U'{') {
                auto inner = readSequence(true);
                if (!inner || inner->empty()) return std::nullopt;
                token = *inner;
            } else if (c == U'\\') {
                // The name ends at the first character that is not a letter: "\times2" gives
                // "times" and leaves "2" as the next operand, while "\frac12" fails because
                // readGroup finds no brace.
                std::string name;
                while (!atEnd() && isASCIILetter(characters_[position_])) name += static_cast<char>(characters_[position_++]);
                if (name == "frac" || name == "dfrac" || name == "tfrac") {
                    auto numerator = readGroup();
                    if (!numerator) return std::nullopt;
                    auto denominator = readGroup();
                    if (!denominator) return std::nullopt;
                    token = word("fraction", {*numerator, *denominator});
                } else if (name == "sqrt") {
                    auto radicand = readGroup();
                    if (!radicand) return std::nullopt;
                    token = word("sqrt", {*radicand});
                } else if (const char* suffix = commandOperatorSuffix(name)) {
                    token = word(suffix);
                    role = Role::operatorToken;
                    commandOperator = true;
                } else {
                    return std::nullopt;
                }
            } else if (isASCIILetter(c)) {
                token = std::string(1, static_cast<char>(c));
            } else if (isASCIIDigit(c)) {
                token = std::string(1, static_cast<char>(c));
                // Takes dots freely and leaves it to the parse to judge them: in "1.2.3" it stops
                // at the second dot, short of the end, and the formula fails. The number is spoken
                // from its text, so the parsed value itself is not used.
                while (!atEnd() && (isASCIIDigit(characters_[position_]) || characters_[position_] == U'.'))
                    token += static_cast<char>(characters_[position_++]);
                // Read the way it is written whatever the process locale ("1.5" is never "1,5").
                double value = 0;
                const auto parsed = std::from_chars(token.data(), token.data() + token.size(), value);
                // A number too large for a double is still a number as written.
                const bool number = parsed.ec == std::errc() || parsed.ec == std::errc::result_out_of_range;
                if (!number || parsed.ptr != token.data() + token.size()) return std::nullopt;
            } else if (const char* suffix = operatorSuffix(c)) {
                token = word(suffix);
                role = c == U'(' ? Role::open : c == U')' ? Role::close : Role::operatorToken;
            } else {
                return std::nullopt;
            }

            switch (role) {
            case Role::open:
                ++openParentheses;
                operandExpected = true;
                break;
            case Role::close:
                // Refuses "()" and "(a+)", where an operand is still due, and a parenthesis that
                // was not opened at this level: "(" and ")" must pair within the same brace group.
                if (operandExpected || openParentheses == 0) return std::nullopt;
                --openParentheses;
                operandExpected = false;
                break;
            case Role::operatorToken:
                // A plus or minus may stand where an operand is due, as a sign: "-x" and "a=-b"
                // pass, "=x" and "a+=b" fail. An operand is still expected after it.
                if (operandExpected && (commandOperator || (c != U'+' && c != U'-'))) return std::nullopt;
                operandExpected = true;
                break;
            case Role::operand:
                operandExpected = false;
                break;
            }

            skipWhitespace();
            while (!atEnd() && (characters_[position_] == U'^' || characters_[position_] == U'_')) {
                // A script needs something before it to belong to; after an operator or "(" there
                // is nothing.
                if (operandExpected) return std::nullopt;
                const bool superscript = characters_[position_] == U'^';
                ++position_;
                skipWhitespace();
                std::string script;
                if (!atEnd() && characters_[position_] == U'{') {
                    auto group = readGroup();
                    if (!group) return std::nullopt;
                    script = *group;
                } else if (!atEnd() && (isASCIILetter(characters_[position_]) || isASCIIDigit(characters_[position_]))) {
                    // Without braces only one character is taken, so "x^23" reads as "x" squared
                    // followed by the operand "3".
                    script = std::string(1, static_cast<char>(characters_[position_++]));
                } else {
                    return std::nullopt;
                }
                token += ' ';
                // The choice looks at the spoken script, so "x^{2}" is squared just as "x^2" is; a
                // subscript keeps its own wording whatever it holds. The loop lets both follow one
                // base, spoken in the order written.
                if (!superscript) token += word("subscript", {script});
                else if (script == "2") token += word("squared");
                else if (script == "3") token += word("cubed");
                else token += word("power", {script});
                skipWhitespace();
            }
            words.push_back(std::move(token));
        }
    }

    std::u32string characters_;
    std::string language_;
    std::size_t position_ = 0;
    int depth_ = 0;
    int tokenCount_ = 0;
};

// Malformed UTF-8 decodes to U+FFFD, which no branch of the reader accepts, so such a source ends
// in the fallback.
std::u32string codePoints(std::string_view text) {
    const icu::UnicodeString string = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::u32string result;
    for (int32_t i = 0; i < string.length();) {
        const UChar32 c = string.char32At(i);
        result.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return result;
}

}  // namespace

std::string spokenFormula(std::string_view source, std::string_view languageIdentifier) {
    const std::string fallback = L10n::localizedStringForLocale("read.extension.formula", languageIdentifier);
    if (graphemeCount(source) > maximumCharacters) return fallback;
    FormulaSpeechReader reader(codePoints(source), std::string(languageIdentifier));
    const auto words = reader.readSequence(false);
    if (!words || words->empty() || !reader.atEnd()) return fallback;
    return *words;
}

}  // namespace tessaril::speech
