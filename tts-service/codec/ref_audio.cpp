/*
 * Turns a recording on disk into mono float samples and can then drop its quiet tail. The reader
 * first refuses a path by its extension and then by the first twelve bytes, so a user with another
 * container gets a conversion command and not a parse error. It then walks the RIFF chunks in file
 * order, keeps the format fields and the raw bytes of the first data chunk, checks both and
 * converts frame by frame. The trimmer is a separate call on such samples and lowers only the
 * count, so the buffer keeps its size and its owner.
 */
#include "tts-service/codec/ref_audio.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/types.h>

namespace {

// Compared, ignoring case, with the text from the last dot of the path, dot included. An extension
// that is not listed is not refused here; the header check decides.
constexpr const char* kOtherExtensions[] = {".mp4", ".m4a", ".mp3", ".ogg", ".opus", ".flac",
                                            ".aac", ".wma", ".webm", ".mkv", ".avi", ".mov"};

// The data buffer starts at this size at most and grows only as bytes actually arrive, so a
// declared chunk size can never make the reader allocate more than about twice the real data.
constexpr size_t kDataFirstAllocation = size_t{1} << 20;

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Each byte is widened to uint32_t before the shift, because shifting an int by 24 could reach the
// sign bit. The bytes C0 5D 00 00 give 0x5DC0, which is 24000.
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void print_convert_line(const char* path) {
    fprintf(stderr, "Convert first: ffmpeg -i \"%s\" -ar 24000 -ac 1 output.wav\n", path);
}

// Refuses a path whose extension names another audio or video container. Returns 1 when refused.
int refuse_by_extension(const char* path) {
    // The last dot may sit in a directory name: "/a.b/clip" yields ".b/clip", which matches no
    // entry, so such a path passes.
    const char* dot = strrchr(path, '.');
    if (dot == nullptr) return 0;
    for (const char* extension : kOtherExtensions) {
        if (strcasecmp(dot, extension) != 0) continue;
        fprintf(stderr, "Error: %s is not a WAV file (detected %s format)\n", path, dot);
        fprintf(stderr, "Voice cloning requires 24 kHz WAV (PCM, 16-bit, mono).\n");
        fprintf(stderr, "Convert first:\n");
        fprintf(stderr, "  ffmpeg -i \"%s\" -ar 24000 -ac 1 output.wav\n", path);
        return 1;
    }
    return 0;
}

// Judges the first bytes of the file. Returns 1 when the file is refused.
int refuse_by_header(const unsigned char* header, size_t got, const char* path) {
    // The caller zero-fills the 12-byte header and has read at least 4 bytes, so comparisons
    // beyond `got` see zeros and not stray memory.
    const bool riff = memcmp(header, "RIFF", 4) == 0;
    // An MP4 file opens with a big-endian box size, so a first box under 256 bytes starts with
    // three zero bytes. "ftyp" at offset 4 catches the larger boxes.
    if ((got >= 3 && header[0] == 0 && header[1] == 0 && header[2] == 0) ||
        (got >= 8 && memcmp(header + 4, "ftyp", 4) == 0)) {
        fprintf(stderr, "Error: %s is an MP4/M4A file, not a WAV file\n", path);
        print_convert_line(path);
        return 1;
    }
    // An MPEG audio frame starts with eleven set bits: 0xFF, then a byte of at least 0xE0, for
    // example FF FB.
    if (header[0] == 0xFF && header[1] >= 0xE0) {
        fprintf(stderr, "Error: %s is an MP3 file, not a WAV file\n", path);
        print_convert_line(path);
        return 1;
    }
    if (memcmp(header, "OggS", 4) == 0) {
        fprintf(stderr, "Error: %s is an OGG/Opus file, not a WAV file\n", path);
        print_convert_line(path);
        return 1;
    }
    if (memcmp(header, "fLaC", 4) == 0) {
        fprintf(stderr, "Error: %s is a FLAC file, not a WAV file\n", path);
        print_convert_line(path);
        return 1;
    }
    if (memcmp(header, "ID3", 3) == 0) {
        fprintf(stderr, "Error: %s is an MP3 file (ID3 tagged), not a WAV file\n", path);
        print_convert_line(path);
        return 1;
    }
    // A RIFF file cut off before byte 12 is refused here as well, so a header that passes this
    // function was read in full and the file position is at the first chunk.
    if (riff && (got < 12 || memcmp(header + 8, "WAVE", 4) != 0)) {
        fprintf(stderr, "Error: %s has RIFF header but is not a WAV file (no WAVE marker)\n", path);
        fprintf(stderr, "Convert with: ffmpeg -i \"%s\" -ar 24000 -ac 1 output.wav\n", path);
        return 1;
    }
    if (!riff) {
        fprintf(stderr, "Error: %s is not a WAV file (unrecognized format)\n", path);
        fprintf(stderr, "Only 24 kHz WAV (PCM, 16/32-bit) is supported.\n");
        fprintf(stderr, "Convert with: ffmpeg -i \"%s\" -ar 24000 -ac 1 output.wav\n", path);
        return 1;
    }
    return 0;
}

// Moves `count` bytes forward. Seeking past the end is fine: the next chunk header then reads short.
int skip_bytes(FILE* file, uint64_t count) {
    if (count == 0) return 0;
    // The seek fails on input that cannot seek, such as a pipe; the caller then stops looking for
    // chunks.
    return fseeko(file, static_cast<off_t>(count), SEEK_CUR);
}

// Reads up to `declared` bytes of a data chunk, growing the buffer only as bytes arrive.
// Returns 0 with *out (malloc'd, may be nullptr for zero bytes) and *out_size, or -1 on no memory.
int read_data_chunk(FILE* file, uint32_t declared, unsigned char** out, size_t* out_size) {
    unsigned char* data = nullptr;
    size_t capacity = 0;
    size_t have = 0;
    while (have < declared) {
        if (have == capacity) {
            // With 3 MiB really present and 4 GiB declared, the capacity goes 1, 2, 4 MiB and
            // stops there. Capping it at the declared size also keeps fread from running into the
            // chunk that follows.
            size_t next = capacity == 0 ? kDataFirstAllocation : capacity * 2;
            if (next > declared) next = declared;
            auto* grown = static_cast<unsigned char*>(realloc(data, next));
            if (grown == nullptr) {
                // A failed realloc leaves the old block allocated, so it has to be freed here.
                free(data);
                return -1;
            }
            data = grown;
            capacity = next;
        }
        const size_t got = fread(data + have, 1, capacity - have, file);
        have += got;
        // Zero bytes mean end of file or a read error. Either way what has arrived is kept, and
        // the caller sees the shortfall by comparing the sizes.
        if (got == 0) break;
    }
    *out = data;
    *out_size = have;
    return 0;
}

}  // namespace

float* qwen_alloc_floats(int64_t count) {
    if (count < 0) return nullptr;
    uint64_t bytes = static_cast<uint64_t>(count) * sizeof(float);
    // aligned_alloc wants a size that is a multiple of the alignment: 17 floats are 68 bytes and
    // become 128.
    bytes = (bytes + 63u) & ~uint64_t{63};
    if (bytes == 0) bytes = 64;
    return static_cast<float*>(aligned_alloc(64, static_cast<size_t>(bytes)));
}

int qwen_read_wav(const char* path, float** out_samples, int32_t* out_count, int32_t* out_sample_rate) {
    if (path == nullptr || out_samples == nullptr || out_count == nullptr || out_sample_rate == nullptr) return -1;
    // This runs before the file is opened, so a name with a foreign extension is refused even when
    // the content is WAV or the file does not exist.
    if (refuse_by_extension(path)) return -1;

    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        fprintf(stderr, "Error: cannot open file: %s\n", path);
        return -1;
    }
    unsigned char header[12] = {};
    const size_t got = fread(header, 1, sizeof header, file);
    if (got < 4) {
        fprintf(stderr, "Error: file too small to be audio: %s\n", path);
        fclose(file);
        return -1;
    }
    if (refuse_by_header(header, got, path)) {
        fclose(file);
        return -1;
    }

    // These stay 0 when no format chunk comes before the data chunk. The loop ends at the data
    // chunk, so a later format chunk is not seen and the file fails the format check below.
    uint16_t format = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    uint32_t rate = 0;
    unsigned char* data = nullptr;
    size_t data_size = 0;
    bool have_data = false;
    for (;;) {
        unsigned char chunk[8];
        // A short read is the normal end of the file. It is not an error by itself; the checks
        // after the loop decide whether enough was found.
        if (fread(chunk, 1, sizeof chunk, file) != sizeof chunk) break;
        const uint32_t size = le32(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0) {
            // A format chunk shorter than the 16 bytes of the PCM fields leaves the missing fields at 0
            // instead of reading into the next chunk.
            unsigned char body[16] = {};
            const size_t want = size < 16 ? size : 16;
            if (fread(body, 1, want, file) != want) break;
            format = le16(body);
            channels = le16(body + 2);
            rate = le32(body + 4);
            bits = le16(body + 14);
            if (size > 16 && skip_bytes(file, size - 16u) != 0) break;
        } else if (memcmp(chunk, "data", 4) == 0) {
            if (read_data_chunk(file, size, &data, &data_size) != 0) {
                fprintf(stderr, "Error: out of memory reading %s\n", path);
                fclose(file);
                return -1;
            }
            have_data = true;
            // A truncated recording is still used, with the bytes that were there.
            if (data_size < size) fprintf(stderr, "Warning: incomplete data chunk in %s\n", path);
            break;
        } else {
            // Skipped by exactly its stated size: a pad byte after an odd size is not looked for.
            if (skip_bytes(file, size) != 0) break;
        }
    }
    fclose(file);

    // From here on `data` belongs to this function, and each early return has to free it.
    if (!have_data || data_size == 0) {
        fprintf(stderr, "Error: no data chunk in WAV file: %s\n", path);
        free(data);
        return -1;
    }
    // The extensible format code 65534 is refused too, even when the samples behind it are plain
    // PCM.
    if (format != 1) {
        fprintf(stderr, "Error: unsupported WAV format %d (only PCM=1 supported): %s\n", static_cast<int>(format), path);
        free(data);
        return -1;
    }
    if (bits != 16 && bits != 32) {
        fprintf(stderr, "Error: unsupported bits per sample %d (only 16/32 supported): %s\n", static_cast<int>(bits),
                path);
        free(data);
        return -1;
    }

    const size_t bytes_per_sample = bits / 8u;
    // A frame is one sample of each channel, so 16-bit stereo has 4 bytes. The division below
    // drops an incomplete last frame: 10 bytes give 2 frames.
    const size_t frame_bytes = static_cast<size_t>(channels) * bytes_per_sample;
    // The data chunk holds at most 2^32 - 1 bytes, so a 16-bit mono file gives at most 2^31 - 1 frames.
    const size_t frames = frame_bytes == 0 ? 0 : data_size / frame_bytes;
    float* samples = qwen_alloc_floats(static_cast<int64_t>(frames));
    if (samples == nullptr) {
        fprintf(stderr, "Error: out of memory reading %s\n", path);
        free(data);
        return -1;
    }
    // Full negative scale maps to exactly -1.0 in both widths; 16-bit 32767 maps to about 0.99997.
    const float scale = bits == 16 ? 1.0f / 32768.0f : 1.0f / 2147483648.0f;
    // The channels are averaged, not summed, so the mix cannot exceed full scale: 0.5 and -0.25
    // give 0.125. The 0 for no channels only avoids a division by zero, as there are no frames
    // then.
    const float mix = channels > 0 ? 1.0f / static_cast<float>(channels) : 0.0f;
    for (size_t f = 0; f < frames; ++f) {
        const unsigned char* p = data + f * frame_bytes;
        float sum = 0.0f;
        for (size_t c = 0; c < channels; ++c, p += bytes_per_sample) {
            const float value = bits == 16 ? static_cast<float>(static_cast<int16_t>(le16(p)))
                                           : static_cast<float>(static_cast<int32_t>(le32(p)));
            sum += value * scale;
        }
        samples[f] = channels == 1 ? sum : sum * mix;
    }
    free(data);
    *out_samples = samples;
    *out_count = static_cast<int32_t>(frames);
    *out_sample_rate = static_cast<int32_t>(rate);
    return 0;
}

int qwen_trim_trailing_silence(const float* samples, int32_t* count, int32_t sample_rate, int quiet) {
    if (samples == nullptr || count == nullptr) return 0;
    if (getenv("QWEN_NO_REF_TRIM") != nullptr) return 0;
    // The arithmetic is done in 64 bits so that products such as 3 * r cannot overflow.
    const int64_t n = *count;
    const int64_t r = sample_rate;
    if (n <= 0) return 0;
    // Below 50 Hz the 20 ms window would be empty; such rates are not audio this trimmer judges.
    if (r < 50) return 0;
    if (n < 3 * r) return 0;

    double total = 0.0;
    for (int64_t i = 0; i < n; ++i) total += static_cast<double>(samples[i]) * samples[i];
    const double rms = sqrt(total / static_cast<double>(n));
    // A clip of pure zeros has no level to compare with and is left whole.
    if (rms <= 0.0) return 0;
    // The limit follows the loudness of the clip: an RMS of 0.1 gives 0.018. The lower bound of
    // 0.004 takes over below an RMS of about 0.022.
    float threshold = 0.18f * static_cast<float>(rms);
    if (threshold < 0.004f) threshold = 0.004f;

    const int64_t window = r / 50;
    const double inverse_window = 1.0 / static_cast<double>(window);
    int64_t end = n;
    // Steps back from the end in whole windows, 480 samples at 24 kHz, until one is loud enough.
    // `end` then marks the end of that window.
    for (;;) {
        const int64_t start = end - window;
        // No window reached the limit, which can happen when the whole clip lies below 0.004. It
        // is left alone and not cut to the minimum.
        if (start < 0) return 0;
        double sum = 0.0;
        for (int64_t i = start; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        if (sqrt(sum * inverse_window) >= threshold) break;
        end = start;
    }

    // Keeps 50 ms after the last loud window so that a decaying final sound is not cut hard.
    int64_t kept = end + r / 20;
    if (kept > n) kept = n;
    const int64_t floor_40 = n - static_cast<int64_t>(0.4f * static_cast<float>(n));
    if (kept < floor_40) kept = floor_40;
    // This bound comes last because it can exceed the one before: for 3 s, 60 % is 1.8 s, which is
    // raised to 2 s. For 10 s the earlier bound of 6 s is the larger.
    if (kept < 2 * r) kept = n < 2 * r ? n : 2 * r;
    if (kept >= n) return 0;

    if (!quiet) {
        const float inverse_rate = 1.0f / static_cast<float>(r);
        fprintf(stderr, "  Voice clone: trimmed %.2fs trailing silence/fade (%.1fs -> %.1fs)\n",
                static_cast<double>(static_cast<float>(n - kept) * inverse_rate),
                static_cast<double>(static_cast<float>(n) * inverse_rate),
                static_cast<double>(static_cast<float>(kept) * inverse_rate));
    }
    *count = static_cast<int32_t>(kept);
    return 1;
}
