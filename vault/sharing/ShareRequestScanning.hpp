#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Five small tests on request text, shared by the share web server (request heads, share-link tokens, ZIP
// entry names, the access-code form) and the phone-import commit (batch keys and file digests). Each reads its
// argument in its own unit: bytes for the digit tests, Unicode scalars for the control test, user-perceived
// characters for header names. Pure; safe on any thread.
namespace tessaril {

// A form or query item: the name and, when the piece had "=", the value (both percent-decoded).
using ShareQueryItem = std::pair<std::string, std::optional<std::string>>;

// The first item named exactly "pin", or nothing.
std::optional<ShareQueryItem> pinQueryItem(const std::vector<ShareQueryItem>& items);
// Every UTF-8 byte is 0x30-0x39 (true for the empty text).
bool isDecimalDigitText(std::string_view text);
// Every UTF-8 byte is 0x30-0x39 or 0x61-0x66 (true for the empty text).
bool isLowercaseHexText(std::string_view text);
// Some scalar is below U+0020 or is U+007F (false for the empty text).
bool containsControlScalar(std::string_view text);
// Every user-perceived character is one ASCII letter, digit or hyphen-minus (true for the empty text).
bool isValidHeaderName(std::string_view text);

}  // namespace tessaril
