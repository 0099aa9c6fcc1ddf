#pragma once

#include <string>
#include <string_view>

#include "assistant/wire/AIJSON.hpp"

// The request id of a line the session cannot take: one too long to be kept or one that does not decode.
// An error reply that names the request's id lets the client fail that request at once instead of waiting
// for its own time-out. Only a string or a number counts as an id; anything else gives null.
namespace tessaril::mcp {

// Follows a JSON object as a stream of bytes without keeping them: nesting, strings and escapes, and the
// raw text of a top-level "id" member (at most kMaxIdBytes). Tolerant of everything else, so that a line
// cut anywhere, or too long to parse, still yields the id it began with.
class TopLevelIdScanner {
public:
    static constexpr std::size_t kMaxIdBytes = 1024;

    void feed(std::string_view bytes);
    // The id read so far: null when the text is not an object, has no top-level "id" or more than one, or
    // its value is not a string or a number read whole.
    assistant::AIJSON id() const;

private:
    void finishValue();

    enum class Phase { before, object, done, failed };
    Phase phase_ = Phase::before;
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    bool expectKey_ = false;
    bool readingKey_ = false;
    std::string key_;  // the first bytes of the current top-level key
    bool keyIsId_ = false;
    bool readingId_ = false;
    std::string idText_;
    bool idTooLong_ = false;
    int idsSeen_ = 0;
    assistant::AIJSON id_;
};

// The id of a line that is JSON but for its encoding: bytes that are not UTF-8 and escapes of unpaired
// surrogates are replaced by U+FFFD, only to read the id (an id that held one of them gives null); the line
// itself is still refused.
assistant::AIJSON requestIdOfUndecodableLine(std::string_view line);

}  // namespace tessaril::mcp
