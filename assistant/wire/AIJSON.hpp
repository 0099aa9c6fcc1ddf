#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

// The JSON value shared by the app and the tool server. It is a plain value: copies never share state.
// Numbers are doubles (there is no integer case); booleans and numbers are distinct.
//
// Decoding is strict RFC 8259 over UTF-8: malformed text, invalid UTF-8, unpaired surrogate escapes,
// numbers that overflow a double, duplicate keys in one object and nesting deeper than kMaxDepth are
// refused. Encoding is compact (no spaces, no line breaks), writes object keys in ascending byte order,
// escapes "/" as "\/", and writes integral numbers without a fraction.
//
// All operations are pure and may run on any thread.
namespace tessaril::assistant {

class AIJSON {
public:
    using Object = std::map<std::string, AIJSON, std::less<>>;
    using Array = std::vector<AIJSON>;

    enum class Kind { object, array, string, number, boolean, null };

    // Nesting deeper than this is refused by the decoder, so that no received message can exhaust the
    // stack of the recursive encoder, comparison or destructor.
    static constexpr int kMaxDepth = 512;

    struct EncodingError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    AIJSON() : value_(nullptr) {}
    AIJSON(std::nullptr_t) : value_(nullptr) {}
    AIJSON(bool value) : value_(value) {}
    AIJSON(double value) : value_(value) {}
    template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
    AIJSON(T value) : value_(static_cast<double>(value)) {}
    AIJSON(std::string value) : value_(std::move(value)) {}
    AIJSON(std::string_view value) : value_(std::string(value)) {}
    AIJSON(const char* value) : value_(std::string(value)) {}
    AIJSON(Object value) : value_(std::move(value)) {}
    AIJSON(Array value) : value_(std::move(value)) {}

    static AIJSON object(Object members = {}) { return AIJSON(std::move(members)); }
    static AIJSON array(Array elements = {}) { return AIJSON(std::move(elements)); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool isObject() const { return kind() == Kind::object; }
    bool isArray() const { return kind() == Kind::array; }
    bool isString() const { return kind() == Kind::string; }
    bool isNumber() const { return kind() == Kind::number; }
    bool isBool() const { return kind() == Kind::boolean; }
    bool isNull() const { return kind() == Kind::null; }

    // Typed access: nullptr when the value has another case.
    const Object* objectValue() const { return std::get_if<Object>(&value_); }
    Object* objectValue() { return std::get_if<Object>(&value_); }
    const Array* arrayValue() const { return std::get_if<Array>(&value_); }
    Array* arrayValue() { return std::get_if<Array>(&value_); }
    const std::string* stringValue() const { return std::get_if<std::string>(&value_); }
    const double* numberValue() const { return std::get_if<double>(&value_); }
    const bool* boolValue() const { return std::get_if<bool>(&value_); }

    // The member's value when this is an object holding `key`; null otherwise (a missing member and a
    // member whose value is null read the same).
    const AIJSON& value(std::string_view key) const;
    // True when this is an object holding `key` (whatever its value).
    bool hasMember(std::string_view key) const;

    // Equality: same case; objects by member set (order free), arrays in order, strings by Unicode
    // canonical equivalence, numbers as doubles.
    friend bool operator==(const AIJSON& left, const AIJSON& right);
    friend bool operator!=(const AIJSON& left, const AIJSON& right) { return !(left == right); }

    // Decodes one JSON text; nullopt on any failure (the reason goes to `error` when given).
    static std::optional<AIJSON> decode(std::string_view text, std::string* error = nullptr);

    // The compact encoding with sorted keys. Throws EncodingError for a non-finite number.
    std::string sortedJSONString() const;
    // The same bytes; kept as a separate name for the reply lines of the endpoint.
    std::string sortedJSONData() const { return sortedJSONString(); }

    // Schema builders used by the tool catalog.
    static AIJSON stringArray(const std::vector<std::string>& values);
    static AIJSON objectSchema(Object properties, const std::vector<std::string>& required);
    static AIJSON integerSchema(std::int64_t minimum, std::int64_t maximum);
    static AIJSON stringProperty(std::string description,
                                 const std::optional<std::vector<std::string>>& allowed = std::nullopt);

private:
    std::variant<Object, Array, std::string, double, bool, std::nullptr_t> value_;
};

// Writes `text` as a JSON string literal (quotes included) into `out`. `escapeSlash` chooses whether
// "/" becomes "\/". Control characters are escaped; everything else is copied as UTF-8.
void appendJSONStringLiteral(std::string& out, std::string_view text, bool escapeSlash);

// Compares two secrets in time that depends only on their lengths.
bool constantTimeEquals(std::string_view left, std::string_view right);

// Counts the Unicode scalar values of valid UTF-8 text.
std::size_t unicodeScalarCount(std::string_view utf8);

}  // namespace tessaril::assistant
