/*
 * Turns JSON text into AIJSON trees and back, and compares, queries and builds such trees.
 * Decoding feeds nlohmann's SAX events to a builder that keeps a stack of open containers and
 * files each finished value into its parent until one root is left. Encoding walks the tree
 * recursively and appends to a single output string. Failures take two routes: a refused text
 * makes decoding return nullopt, while a number that cannot be written makes encoding throw.
 */
#include "assistant/wire/AIJSON.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace tessaril::assistant {
namespace {

// Gives value() a null that it can return by reference. The static lives until the program ends,
// so the reference outlasts the object that was asked.
const AIJSON& nullValue() {
    static const AIJSON value;
    return value;
}

bool isAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// Unicode canonical equivalence: the NFC forms are equal.
bool canonicallyEqual(const std::string& left, const std::string& right) {
    // Equal bytes need no normalising, and NFC leaves ASCII unchanged, so two different ASCII
    // strings are settled here too. ICU is reached when the strings differ and at least one has a
    // non-ASCII byte.
    if (left == right) return true;
    if (isAscii(left) && isAscii(right)) return false;
    // ICU calls do nothing once status holds a failure, so the single check at the end covers both
    // normalize calls. A failure counts as unequal. For example, U+00E9 and "e" followed by U+0301
    // normalise to the same text and compare equal.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) return false;
    icu::UnicodeString a = icu::UnicodeString::fromUTF8(left);
    icu::UnicodeString b = icu::UnicodeString::fromUTF8(right);
    icu::UnicodeString na = nfc->normalize(a, status);
    icu::UnicodeString nb = nfc->normalize(b, status);
    return U_SUCCESS(status) && na == nb;
}

// Builds AIJSON values from the events of the nlohmann SAX parser.
class Builder {
public:
    using json = nlohmann::json;

    bool null() { return add(AIJSON()); }
    bool boolean(bool value) { return add(AIJSON(value)); }
    // Integers beyond 2^53 are rounded to the nearest double: 9007199254740993 becomes
    // 9007199254740992.
    bool number_integer(json::number_integer_t value) { return add(AIJSON(static_cast<double>(value))); }
    bool number_unsigned(json::number_unsigned_t value) { return add(AIJSON(static_cast<double>(value))); }
    bool number_float(json::number_float_t value, const json::string_t&) {
        if (!std::isfinite(value)) return fail("number out of range");
        return add(AIJSON(static_cast<double>(value)));
    }
    // The parser passes its token buffer as a mutable reference, so the text is moved out instead
    // of copied.
    bool string(json::string_t& value) { return add(AIJSON(std::move(value))); }
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(AIJSON::object()); }
    // The name arrives before its value and waits in the top frame until add() uses it. The parser
    // reports keys only inside an object, so the stack is not empty here.
    bool key(json::string_t& value) {
        stack_.back().key = std::move(value);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(AIJSON::array()); }
    bool end_array() { return close(); }
    // The first message is kept, and returning false makes the parser stop.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& exception) {
        if (error_.empty()) error_ = exception.what();
        return false;
    }

    // Moves the root out, so call it once, after a successful parse.
    std::optional<AIJSON> take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    // One container that is still open. The key is the pending member name and stays unused while
    // the container is an array.
    struct Frame {
        AIJSON value;
        std::string key;
    };

    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }
    bool open(AIJSON container) {
        // Tested before the push, so 512 open containers are accepted and the 513th is refused.
        if (static_cast<int>(stack_.size()) >= AIJSON::kMaxDepth) return fail("nesting too deep");
        stack_.push_back(Frame{std::move(container), {}});
        return true;
    }
    // The container must be moved out before its frame is popped, and the frame popped before
    // add() runs, because add() files into whatever frame is then on top.
    bool close() {
        AIJSON finished = std::move(stack_.back().value);
        stack_.pop_back();
        return add(std::move(finished));
    }
    bool add(AIJSON value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Frame& top = stack_.back();
        if (auto* array = top.value.arrayValue()) {
            array->push_back(std::move(value));
            return true;
        }
        auto* object = top.value.objectValue();
        // emplace does not replace an existing member, so {"a":1,"a":2} fails at the second "a"
        // instead of silently keeping one of the values.
        if (!object->emplace(std::move(top.key), std::move(value)).second) return fail("duplicate key");
        return true;
    }

    std::vector<Frame> stack_;
    std::optional<AIJSON> root_;
    std::string error_;
};

void appendNumber(std::string& out, double value) {
    if (!std::isfinite(value)) throw AIJSON::EncodingError("a non-finite number cannot be written as JSON");
    char buffer[64];
    // Below 1e17 an integral double fits in a long long, so the cast is exact and 3.0 is written
    // as 3. From 1e17 on, to_chars picks the shortest text that reads back to the same double,
    // such as 1e+17.
    if (value == std::trunc(value) && std::fabs(value) < 1e17) {
        // Negative zero is handled apart because the integer cast would drop its sign.
        if (value == 0) {
            out += std::signbit(value) ? "-0" : "0";
            return;
        }
        auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
        out.append(buffer, result.ptr);
        return;
    }
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void encode(std::string& out, const AIJSON& value) {
    switch (value.kind()) {
        case AIJSON::Kind::object: {
            out += '{';
            bool first = true;
            // The map iterates in key order, so the same members give the same text whatever order
            // they were inserted in.
            for (const auto& [key, member] : *value.objectValue()) {
                if (!first) out += ',';
                first = false;
                appendJSONStringLiteral(out, key, true);
                out += ':';
                encode(out, member);
            }
            out += '}';
            break;
        }
        case AIJSON::Kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : *value.arrayValue()) {
                if (!first) out += ',';
                first = false;
                encode(out, element);
            }
            out += ']';
            break;
        }
        case AIJSON::Kind::string:
            appendJSONStringLiteral(out, *value.stringValue(), true);
            break;
        case AIJSON::Kind::number:
            appendNumber(out, *value.numberValue());
            break;
        case AIJSON::Kind::boolean:
            out += *value.boolValue() ? "true" : "false";
            break;
        case AIJSON::Kind::null:
            out += "null";
            break;
    }
}

}  // namespace

const AIJSON& AIJSON::value(std::string_view key) const {
    if (const auto* members = objectValue()) {
        // The map's transparent comparator lets find take the string_view without building a
        // std::string.
        auto found = members->find(key);
        if (found != members->end()) return found->second;
    }
    return nullValue();
}

bool AIJSON::hasMember(std::string_view key) const {
    const auto* members = objectValue();
    return members != nullptr && members->find(key) != members->end();
}

bool operator==(const AIJSON& left, const AIJSON& right) {
    if (left.kind() != right.kind()) return false;
    switch (left.kind()) {
        case AIJSON::Kind::object: {
            const auto& a = *left.objectValue();
            const auto& b = *right.objectValue();
            if (a.size() != b.size()) return false;
            // The sizes already match, so finding each left key on the right proves the key sets
            // equal. Keys are matched by exact bytes, unlike string values.
            for (const auto& [key, member] : a) {
                auto found = b.find(key);
                if (found == b.end() || !(member == found->second)) return false;
            }
            return true;
        }
        case AIJSON::Kind::array:
            return *left.arrayValue() == *right.arrayValue();
        case AIJSON::Kind::string:
            return canonicallyEqual(*left.stringValue(), *right.stringValue());
        case AIJSON::Kind::number:
            // Compared as doubles, 0 and -0 are equal although they encode differently.
            return *left.numberValue() == *right.numberValue();
        case AIJSON::Kind::boolean:
            return *left.boolValue() == *right.boolValue();
        case AIJSON::Kind::null:
            return true;
    }
    return false;
}

std::optional<AIJSON> AIJSON::decode(std::string_view text, std::string* error) {
    Builder builder;
    bool ok = false;
    try {
        // The last two arguments demand that the text ends after one value and refuse comments, so
        // "1 2" fails.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception& exception) {
        if (error) *error = exception.what();
        return std::nullopt;
    }
    if (!ok) {
        if (error) *error = builder.error().empty() ? "invalid JSON" : builder.error();
        return std::nullopt;
    }
    return builder.take();
}

std::string AIJSON::sortedJSONString() const {
    std::string out;
    encode(out, *this);
    return out;
}

AIJSON AIJSON::stringArray(const std::vector<std::string>& values) {
    Array elements;
    elements.reserve(values.size());
    for (const auto& value : values) elements.emplace_back(value);
    return AIJSON(std::move(elements));
}

// Arguments not named in properties are invalid under the resulting schema. With no required
// names, "required" is still written, as an empty array.
AIJSON AIJSON::objectSchema(Object properties, const std::vector<std::string>& required) {
    return Object{{"type", "object"},
                  {"properties", AIJSON(std::move(properties))},
                  {"required", stringArray(required)},
                  {"additionalProperties", false}};
}

AIJSON AIJSON::integerSchema(std::int64_t minimum, std::int64_t maximum) {
    return Object{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}

AIJSON AIJSON::stringProperty(std::string description,
                              const std::optional<std::vector<std::string>>& allowed) {
    Object schema{
        {"type", "string"}, {"description", std::move(description)}, {"minLength", 1}, {"maxLength", 2048}};
    // Without a list the "enum" member is left out altogether, since an empty one would match no
    // value.
    if (allowed) schema.emplace("enum", stringArray(*allowed));
    return AIJSON(std::move(schema));
}

void appendJSONStringLiteral(std::string& out, std::string_view text, bool escapeSlash) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        // The unsigned cast keeps UTF-8 bytes from 0x80 up from turning negative and falling into
        // the control range below.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                if (escapeSlash)
                    out += "\\/";
                else
                    out += '/';
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

bool constantTimeEquals(std::string_view left, std::string_view right) {
    // The length of a token is not secret; its bytes are.
    if (left.size() != right.size()) return false;
    // Differences are gathered over all bytes with no early exit, and volatile keeps the compiler
    // from cutting the loop short. Two empty views compare equal.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < left.size(); ++i)
        difference = difference | static_cast<unsigned char>(left[i] ^ right[i]);
    return difference == 0;
}

std::size_t unicodeScalarCount(std::string_view utf8) {
    std::size_t count = 0;
    // Continuation bytes have the form 10xxxxxx and are skipped, so each character counts once:
    // "豆包" has six bytes and gives 2.
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

}  // namespace tessaril::assistant
