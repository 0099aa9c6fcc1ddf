// Writes the fuzz input to a private temporary file for the readers that open paths.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string fuzz_write_file(const uint8_t* data, size_t size, const char* suffix) {
    char dir[] = "/tmp/tts-fuzz-XXXXXX";
    static std::string folder;
    if (folder.empty()) {
        if (!mkdtemp(dir)) abort();
        folder = dir;
    }
    std::string path = folder + "/input" + suffix;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
    return path;
}
