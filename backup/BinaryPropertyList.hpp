#pragma once

// A bounded codec for the binary property-list format ("bplist00"), limited to the object kinds the backup
// formats use: booleans, integers, strings (ASCII and UTF-16), data, arrays and dictionaries with string
// keys. The reader treats its input as hostile: every offset, length and reference is checked against the
// bytes present before it is followed, nesting is bounded, a reference cycle is refused and no allocation
// exceeds what the input could describe. Reals, dates, UIDs and sets are refused as unsupported.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessaril::backup::plist {

// The input is not a binary property list this reader accepts (the decoder's own error).
class PropertyListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Member;

struct Value {
    enum class Kind { boolean, integer, string, data, array, dictionary };
    Kind kind = Kind::dictionary;
    bool boolean = false;
    __int128 integer = 0;
    std::string string;  // UTF-8
    std::vector<std::uint8_t> data;
    std::vector<Value> array;
    std::vector<Member> dictionary;  // in stored order; keys are distinct

    static Value makeBoolean(bool value);
    static Value makeInteger(__int128 value);
    static Value makeString(std::string value);
    static Value makeData(std::vector<std::uint8_t> value);
    static Value makeDictionary();

    // Dictionary helpers: the member of that key, or nullptr.
    const Value* find(std::string_view key) const;
    void set(std::string key, Value value);
};

struct Member {
    std::string key;
    Value value;
};

struct Limits {
    std::size_t maximumBytes = 1u << 20;
    std::size_t maximumObjects = 1u << 16;
    int maximumDepth = 32;
};

// Encodes the value tree. Integers must fit the format's signed 128-bit form (always true for __int128
// values within ±2^127). Throws PropertyListError for a dictionary with a repeated key.
std::vector<std::uint8_t> encode(const Value& root);
// Decodes a whole file. Throws PropertyListError.
Value decode(std::span<const std::uint8_t> bytes, const Limits& limits = {});

}  // namespace tessaril::backup::plist
