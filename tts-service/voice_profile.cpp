/*
 * Reads, writes and names voice profile files, and supplies the SHA-256 helpers that the voice
 * registry also uses. The load function accepts a file only if each field has the expected value
 * or lies in range and nothing follows the last section, while the save function writes the
 * shortest form that load accepts. Both handle the fields in one fixed order, so a change to the
 * layout must be made in both. The path function derives a file name from everything that should
 * make a cached profile stale. No state is kept between calls.
 */
#include "tts-service/voice_profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool read_exact(FILE* f, void* p, size_t n) {
    return fread(p, 1, n, f) == n;
}
// Assembles the value byte by byte, lowest first, so the result does not depend on the host's byte
// order: 03 00 00 00 reads as 3.
bool read_u32(FILE* f, uint32_t* v) {
    unsigned char b[4];
    if (!read_exact(f, b, 4)) return false;
    *v = (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
    return true;
}
void put_u32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}
// write may accept only part of the buffer or be interrupted by a signal, so this loops until all
// n bytes are out. A length of zero succeeds without a system call.
bool write_all(int fd, const void* data, size_t n) {
    const char* p = (const char*)data;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}
bool write_u32(int fd, uint32_t v) {
    unsigned char b[4];
    put_u32(b, v);
    return write_all(fd, b, 4);
}

void put_i64(unsigned char* p, int64_t v) {
    uint64_t u = (uint64_t)v;
    for (int i = 0; i < 8; ++i) p[i] = (unsigned char)(u >> (8 * i));
}

// Compares raw bytes, independent of locale. The digest needs one stable order, because a
// directory yields its entries in no particular order.
int name_sort(const struct dirent** a, const struct dirent** b) {
    return strcmp((*a)->d_name, (*b)->d_name);
}

// Adds the name, size and modification time of each regular file to the digest, not its contents,
// so large model files cost only a stat. Subdirectories are skipped, not entered. Returns -1 if
// the folder can't be listed or an entry can't be examined.
int hash_model_files(EVP_MD_CTX* md, const char* folder) {
    struct dirent** list = nullptr;
    int n = scandir(folder, &list, nullptr, name_sort);
    if (n < 0) return -1;
    int rc = 0;
    // The count includes "." and "..". An oversized folder still goes through the loop, since each
    // entry from scandir has to be freed.
    if (n > 256) rc = -1;
    for (int i = 0; i < n; ++i) {
        const char* name = list[i]->d_name;
        if (rc == 0 && strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
            char path[4096];
            int len = snprintf(path, sizeof path, "%s/%s", folder, name);
            struct stat st;
            if (len < 0 || (size_t)len >= sizeof path || stat(path, &st) != 0) {
                rc = -1;
            } else if (S_ISREG(st.st_mode)) {
                unsigned char b[24];
                put_i64(b, (int64_t)st.st_size);
                put_i64(b + 8, (int64_t)st.st_mtim.tv_sec);
                put_i64(b + 16, (int64_t)st.st_mtim.tv_nsec);
                EVP_DigestUpdate(md, name, strlen(name));
                EVP_DigestUpdate(md, b, 24);
            }
        }
        free(list[i]);
    }
    free(list);
    return rc;
}

}  // namespace

// Moves forward only if count bytes really remain, because a seek past the end of a file succeeds
// by itself. Comparing with the remainder avoids overflow in pos + count: at position 40 of 100, a
// count of 60 passes and 61 fails.
int skip_within_file(FILE* f, uint64_t count, uint64_t file_size) {
    long pos = ftell(f);
    if (pos < 0 || (uint64_t)pos > file_size) return -1;
    if (file_size - (uint64_t)pos < count) return -1;
    if (fseeko(f, (off_t)((uint64_t)pos + count), SEEK_SET) != 0) return -1;
    return 0;
}

// On success the caller owns both arrays and releases them with free; codes stays null when there
// are no frames. The outputs are cleared before any check, so a failed call leaves null and 0 in
// them.
int qwen_voice_profile_load(const char* path, uint32_t expected_dim, const char* expected_text,
                            float** embedding, int32_t** codes, uint32_t* frames) {
    if (embedding) *embedding = nullptr;
    if (codes) *codes = nullptr;
    if (frames) *frames = 0;
    if (!path || !expected_text || !embedding || !codes || !frames || expected_dim < 1 ||
        expected_dim > kVoiceProfileMaxDim)
        return -1;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // Checking the open descriptor rather than the path ensures that the file examined is the file
    // read. Mode 0600 passes; 0640 fails because 0640 & 077 is 040.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
        (uint64_t)st.st_size < kVoiceProfileMinBytes || (uint64_t)st.st_size > kVoiceProfileMaxBytes) {
        close(fd);
        return -1;
    }
    uint64_t size = (uint64_t)st.st_size;
    // From here the stream owns the descriptor and fclose closes it; only a failed fdopen leaves
    // it to be closed by hand.
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        return -1;
    }
    float* emb = nullptr;
    int32_t* cds = nullptr;
    uint32_t F = 0;
    int rc = -1;
    // The loop body runs once. Each break leaves rc at -1 and reaches the shared cleanup below,
    // which frees whatever was allocated.
    do {
        char magic[4];
        uint32_t version, D;
        if (!read_exact(f, magic, 4) || memcmp(magic, "QVCE", 4) != 0) break;
        if (!read_u32(f, &version) || version != 3) break;
        if (!read_u32(f, &D) || D != expected_dim) break;
        emb = (float*)malloc((size_t)D * sizeof(float));
        if (!emb || !read_exact(f, emb, (size_t)D * 4)) break;
        bool finite = true;
        for (uint32_t i = 0; i < D; ++i) {
            uint32_t bits;
            memcpy(&bits, &emb[i], 4);
            // Without the sign bit, any pattern above 0x7F7FFFFF, the largest finite float, is
            // infinity or NaN. Negative infinity, 0xFF800000, masks to 0x7F800000 and is refused.
            if ((bits & 0x7FFFFFFFu) > 0x7F7FFFFFu) {
                finite = false;
                break;
            }
        }
        if (!finite) break;
        uint32_t L;
        size_t expected_len = strlen(expected_text);
        if (!read_u32(f, &L) || L > kVoiceProfileMaxText || L != expected_len) break;
        char text[kVoiceProfileMaxText + 1];
        if (L && (!read_exact(f, text, L) || memcmp(text, expected_text, L) != 0)) break;
        // Frames and transcript come together or not at all. A frame takes 64 bytes, sixteen
        // 32-bit codes, so the limit of 1000 frames bounds the allocation at 64000 bytes.
        if (!read_u32(f, &F) || F > kVoiceProfileMaxFrames || ((F == 0) != (expected_len == 0))) break;
        if (F) {
            cds = (int32_t*)malloc((size_t)F * 64);
            if (!cds || !read_exact(f, cds, (size_t)F * 64)) break;
        }
        unsigned char meta[104];
        if (!read_exact(f, meta, sizeof meta) || memcmp(meta, "META", 4) != 0) break;
        uint32_t d2 = (uint32_t)meta[28] | ((uint32_t)meta[29] << 8) | ((uint32_t)meta[30] << 16) |
                      ((uint32_t)meta[31] << 24);
        uint32_t flags = (uint32_t)meta[100] | ((uint32_t)meta[101] << 8) | ((uint32_t)meta[102] << 16) |
                         ((uint32_t)meta[103] << 24);
        if (d2 != D) break;
        // The flags must agree with the frame count: bit 0 is required without frames, bit 1 with
        // them.
        if (F == 0 ? !(flags & 1) : !(flags & 2)) break;
        // A file may end right after META, as those from the save function do. Otherwise the
        // peeked byte goes back so that the tag can be read whole.
        int c = fgetc(f);
        if (c != EOF) {
            ungetc(c, f);
            char tag[4];
            if (!read_exact(f, tag, 4)) break;
            // After "TPAD" the file may end, or "WOVR" follows; any other tag is invalid.
            bool wovr_follows = memcmp(tag, "WOVR", 4) == 0;
            if (memcmp(tag, "TPAD", 4) == 0) {
                uint32_t n;
                if (!read_u32(f, &n) || n < 1 || n > 16384 ||
                    skip_within_file(f, (uint64_t)n * 12, size) != 0)
                    break;
                c = fgetc(f);
                if (c != EOF) {
                    ungetc(c, f);
                    if (!read_exact(f, tag, 4) || memcmp(tag, "WOVR", 4) != 0) break;
                    wovr_follows = true;
                }
            } else if (!wovr_follows) {
                break;
            }
            if (wovr_follows) {
                uint32_t a, b, cc;
                if (!read_u32(f, &a) || !read_u32(f, &b) || !read_u32(f, &cc)) break;
                if (a < 1 || a > 16384 || b < 1 || b > 16384 || cc < 1 || cc > 65536) break;
                // For a=2, b=3, cc=4 this is 4*5 + 2*(8 + 15) = 66 bytes. The range checks above
                // keep the sum far inside 64 bits.
                uint64_t payload = 4ull * (a + b) + 2ull * ((uint64_t)a * cc + (uint64_t)b * (a + b));
                if (payload > kVoiceProfileMaxBytes || skip_within_file(f, payload, size) != 0) break;
            }
            if (fgetc(f) != EOF) break;
        }
        rc = 0;
    } while (false);
    fclose(f);
    if (rc != 0) {
        free(emb);
        free(cds);
        return -1;
    }
    *embedding = emb;
    *codes = cds;
    *frames = F;
    return 0;
}

// Writes a temporary file beside the target and renames it into place, so a reader sees the old
// profile or the complete new one. On failure the temporary file is removed and an existing target
// stays as it was.
int qwen_voice_profile_save(const char* path, uint32_t dim, const char* text, const float* embedding,
                            const int32_t* codes, uint32_t frames) {
    if (!path || !text || !embedding || dim < 1 || dim > kVoiceProfileMaxDim ||
        frames > kVoiceProfileMaxFrames)
        return -1;
    size_t L = strlen(text);
    if (L > kVoiceProfileMaxText || ((frames == 0) != (L == 0)) || (frames > 0 && !codes)) return -1;
    char tmp[4096];
    int n = snprintf(tmp, sizeof tmp, "%s.XXXXXX", path);
    if (n < 0 || (size_t)n >= sizeof tmp) return -1;
    int fd = mkstemp(tmp);
    if (fd < 0) return -1;
    bool ok = fchmod(fd, 0600) == 0;
    unsigned char zero[64] = {0};
    // The chain stops at the first failed write. After META, the fields place dim at offset 28 and
    // the flags at offset 100 of a 104-byte block, where load looks for them. Flags 6 sets bit 1
    // for a profile with codes, 5 sets bit 0 for one without.
    ok = ok && write_all(fd, "QVCE", 4) && write_u32(fd, 3) && write_u32(fd, dim) &&
         write_all(fd, embedding, (size_t)dim * 4) && write_u32(fd, (uint32_t)L) && write_all(fd, text, L) &&
         write_u32(fd, frames) && (frames == 0 || write_all(fd, codes, (size_t)frames * 64)) &&
         write_all(fd, "META", 4) && write_u32(fd, 0) && write_all(fd, zero, 16) && write_u32(fd, 0) &&
         write_u32(fd, dim) && write_u32(fd, 0) && write_all(fd, zero, 64) && write_u32(fd, frames ? 6 : 5);
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp, path) != 0) ok = false;
    if (!ok) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

int digest_file_contents(EVP_MD_CTX* md, int fd) {
    char buf[16384];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return 0;
        EVP_DigestUpdate(md, buf, (size_t)r);
    }
}

int finish_sha256_hex(EVP_MD_CTX* md, char out[65]) {
    unsigned char digest[32];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md, digest, &length) != 1 || length != 32) return -1;
    // Each call writes two digits and a terminator that the next call overwrites; the last one
    // lands in out[64].
    for (int i = 0; i < 32; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return 0;
}

// The out buffer holds a usable path only when 0 is returned. A missing speech_tokenizer folder,
// an unreadable recording or a path too long for its buffer gives -1.
int profile_path(const char* model_dir, const char* profile_dir, const char* wav_path, const char* key_text,
                 uint32_t dim, char* out, size_t out_size) {
    if (!model_dir || !model_dir[0] || !profile_dir || !profile_dir[0] || !wav_path || !key_text || !out)
        return -1;
    int wav = open(wav_path, O_RDONLY | O_CLOEXEC);
    if (wav < 0) return -1;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    int rc = -1;
    if (md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1) {
        static const char kTag[] = "tessaril-qvce-v3-core-1";
        EVP_DigestUpdate(md, kTag, sizeof kTag);
        // Hashing the terminators keeps neighbouring strings apart: "ab" then "c" must not give
        // the same key as "a" then "bc".
        EVP_DigestUpdate(md, model_dir, strlen(model_dir) + 1);
        EVP_DigestUpdate(md, key_text, strlen(key_text) + 1);
        unsigned char d[4];
        put_u32(d, dim);
        EVP_DigestUpdate(md, d, 4);
        char st_dir[4096];
        int n = snprintf(st_dir, sizeof st_dir, "%s/speech_tokenizer", model_dir);
        bool ok = n >= 0 && (size_t)n < sizeof st_dir;
        if (ok && hash_model_files(md, model_dir) != 0) ok = false;
        if (ok && hash_model_files(md, st_dir) != 0) ok = false;
        if (ok && digest_file_contents(md, wav) != 0) ok = false;
        char hex[65];
        if (ok && finish_sha256_hex(md, hex) == 0) {
            int m = snprintf(out, out_size, "%s/%s.qvoice", profile_dir, hex);
            if (m >= 0 && (size_t)m < out_size) rc = 0;
        }
    }
    EVP_MD_CTX_free(md);
    close(wav);
    return rc;
}
