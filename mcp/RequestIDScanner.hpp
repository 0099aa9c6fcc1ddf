#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/wire/AIJSON.hpp"

// Finds the "id" member of a JSON-RPC message that cannot be decoded (too long to keep, or malformed
// further on), so that its error reply can still name the request and the client's call ends at once.
//
// The scanner reads the bytes once, in pieces, and keeps only its position in the text: the nesting depth,
// whether it is inside a string, and the key and value of the top-level member it is in (both bounded).
// It understands only what it needs of JSON: the message must be an object, strings end at an unescaped
// quote whatever they hold, and the id is the first top-level "id" whose value is a string or a number.
// Not thread-safe; one scanner per message.
namespace tessaril::mcp {

class RequestIDScanner {
public:
    void feed(std::string_view bytes);
    // The id found so far, when it is a JSON string or number that decodes.
    std::optional<assistant::AIJSON> requestID() const;

private:
    static constexpr std::size_t kMaxIDBytes = 1024;

    void feedByte(char byte);
    void endValue();

    bool failed_ = false;
    bool started_ = false;
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    // At depth 1: reading a key, waiting for the colon, or inside a member's value.
    enum class Place { key, colon, value } place_ = Place::key;
    bool keyIsString_ = false;  // the string being read at depth 1 is a key
    std::string key_;
    bool capturing_ = false;  // inside the value of the first "id"
    std::string idText_;
    bool idTooLong_ = false;
    std::optional<std::string> id_;
};

}  // namespace tessaril::mcp
