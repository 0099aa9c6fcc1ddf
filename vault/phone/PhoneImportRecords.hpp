#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// One file of a phone-import batch as the phone-import server hands it to the vault: the staged copy,
// the name the phone announced, the announced (and received) size, and the SHA-256 of the received bytes.
namespace tessaril {

struct PhoneImportReceivedFile {
    std::filesystem::path url;  // <staging root>/<batch UUID>/<index>.received
    std::string name;
    std::int64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
};

}  // namespace tessaril
