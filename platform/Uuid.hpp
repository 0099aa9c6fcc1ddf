#pragma once

#include <string>
#include <string_view>

// Random (version 4) UUIDs from the kernel's random source.
namespace tessaril::platform {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case.
std::string randomUUID();
// The same in upper case (the form some stored texts use).
std::string randomUUIDUppercase();
// True for 8-4-4-4-12 hexadecimal digits in either letter case.
bool isUUID(std::string_view text);
// Fills `size` bytes from the kernel's random source; throws std::system_error when it fails.
void randomBytes(void* buffer, size_t size);

}  // namespace tessaril::platform
