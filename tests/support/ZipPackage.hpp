#pragma once

// Writing ZIP packages (office files, Keynote decks) for tests and benches. Header-only; the includer links
// libzip.

#include <zip.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tessaril::test {

// Writes a ZIP package of the named entries (deflated, or stored when `stored`); false when it could not be written.
inline bool writeZip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
                     bool stored = false) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) return false;
    for (const auto& [name, bytes] : entries) {
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        const zip_int64_t index =
            source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            if (source) zip_source_free(source);
            zip_discard(archive);
            return false;
        }
        if (stored && zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0) < 0) {
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

}  // namespace tessaril::test
