/*
 * Produces mono 16-bit WAV files by three routes: a stream fed with float blocks, a single write
 * of finished samples, and a pass that reads a WAV, trims its quiet ends, evens its level, fades
 * both ends and writes a new file. A stream reserves its header on open and fills it in on finish,
 * once the length is known, so the calls must run open, write, finish, with abort as the way out.
 * The failed flag sticks: after an error further writes are refused and finish reports failure.
 * The routes share the exclusive create, the retrying writes and the header builder.
 */
#include "tts-service/audio_wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

void put_u32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}
void put_u16(unsigned char* p, uint16_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
uint32_t get_u32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint16_t get_u16(const unsigned char* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

// Loops because write may accept fewer bytes than asked or be interrupted by a signal. A return of
// 0 counts as failure, so the loop cannot spin without progress.
int write_all(int fd, const void* data, size_t n) {
    const char* p = (const char*)data;
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

// Like write_all, but at an explicit offset that advances with each partial write; the
// descriptor's own file position stays where it was.
int pwrite_all(int fd, const void* data, size_t n, off_t off) {
    const char* p = (const char*)data;
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
        off += w;
    }
    return 0;
}

int create_exclusive(const char* path) {
    // O_EXCL turns an existing file into an error instead of overwriting it.
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Rounds to nearest with ties to even, clamped to the i16 range; NaN gives 0.
int16_t round_clamp_i16(double v) {
    if (std::isnan(v)) return 0;
    double r = std::nearbyint(v);  // default rounding mode: ties to even
    // The clamp must come before the cast, because converting an out-of-range double to int16_t is
    // undefined.
    if (r > 32767.0) r = 32767.0;
    if (r < -32768.0) r = -32768.0;
    return (int16_t)r;
}

}  // namespace

void audio_wav_header(unsigned char h[44], uint32_t data_bytes, uint32_t rate) {
    memcpy(h, "RIFF", 4);
    // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36 header bytes plus the
    // samples, so 48000 data bytes give 48036.
    put_u32(h + 4, 36u + data_bytes);
    memcpy(h + 8, "WAVE", 4);
    memcpy(h + 12, "fmt ", 4);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);
    put_u16(h + 22, 1);
    put_u32(h + 24, rate);
    // Bytes per second for one channel of two-byte samples: 24000 Hz gives 48000.
    put_u32(h + 28, rate * 2);
    put_u16(h + 32, 2);
    put_u16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_bytes);
}

int16_t audio_float_to_pcm16(float value) {
    if (std::isnan(value)) return 0;
    float v = value > 1.0f ? 1.0f : (value < -1.0f ? -1.0f : value);
    // Scaling by 32767 keeps both ends symmetric: 1.0 gives 32767 and -1.0 gives -32767. An input
    // of 0.5 gives 16383.5, which rounds to the even 16384.
    return round_clamp_i16((double)v * 32767.0);
}

int audio_wav_stream_open(audio_wav_stream* s, const char* path) {
    if (!s) return -1;
    // The fields are set before the first check that can fail, so finish and abort find fd at -1
    // after a failed open and do not close a stray descriptor.
    s->fd = -1;
    s->samples = 0;
    s->failed = 0;
    if (!path) {
        s->failed = 1;
        return -1;
    }
    int fd = create_exclusive(path);
    if (fd < 0) {
        s->failed = 1;
        return -1;
    }
    // Placeholder for the header, so samples land at byte 44 while the final length is still
    // unknown.
    unsigned char zero[44] = {0};
    if (write_all(fd, zero, sizeof zero) != 0) {
        close(fd);
        s->failed = 1;
        return -1;
    }
    s->fd = fd;
    return 0;
}

int audio_wav_stream_write_float(audio_wav_stream* s, const float* samples, size_t count) {
    if (!s || s->fd < 0 || s->failed) return -1;
    if (count == 0) return 0;
    if (!samples) return -1;
    // Written as a subtraction so the sum cannot wrap. The limit keeps the header's 32-bit sizes
    // in range: 2147483629 samples are 4294967258 bytes, and 36 more make 4294967294.
    if (count > kAudioWavMaxSamples - s->samples) {
        s->failed = 1;
        return -1;
    }
    int16_t block[4096];
    size_t done = 0;
    while (done < count) {
        size_t n = count - done < 4096 ? count - done : 4096;
        for (size_t i = 0; i < n; ++i) {
            int16_t v = audio_float_to_pcm16(samples[done + i]);
            // Stores the low byte first whatever the host's byte order, as WAV requires.
            unsigned char* b = (unsigned char*)&block[i];
            b[0] = (unsigned char)(uint16_t)v;
            b[1] = (unsigned char)((uint16_t)v >> 8);
        }
        if (write_all(s->fd, block, n * 2) != 0) {
            s->failed = 1;
            return -1;
        }
        done += n;
    }
    // Counted only once all blocks are written; a failure midway sets failed instead, so the count
    // is not used for a header.
    s->samples += count;
    return 0;
}

int audio_wav_stream_finish(audio_wav_stream* s, double* seconds) {
    if (!s) return -1;
    if (s->fd < 0) {
        s->failed = 1;
        return -1;
    }
    // A stream that received no samples counts as a failure and gets no real header.
    bool ok = !s->failed && s->samples > 0;
    if (ok) {
        unsigned char h[44];
        audio_wav_header(h, (uint32_t)(s->samples * 2), kAudioSampleRate);
        ok = pwrite_all(s->fd, h, sizeof h, 0) == 0 && fsync(s->fd) == 0;
    }
    // The descriptor is closed on the failure path too, and an error from close itself also fails
    // the stream.
    int rc = close(s->fd);
    s->fd = -1;
    if (!ok || rc != 0) {
        s->failed = 1;
        return -1;
    }
    if (seconds) *seconds = (double)s->samples / (double)kAudioSampleRate;
    return 0;
}

// Only closes the descriptor. The stream does not keep its path, so removing the partial file is
// up to the caller.
void audio_wav_stream_abort(audio_wav_stream* s) {
    if (!s) return;
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
    s->failed = 1;
}

int audio_write_pcm16_mono_wav(const char* path, const int16_t* samples, size_t count, uint32_t rate) {
    if (!path || !samples || count == 0 || count > kAudioWavMaxSamples || rate == 0) return -1;
    int fd = create_exclusive(path);
    if (fd < 0) return -1;
    unsigned char h[44];
    audio_wav_header(h, (uint32_t)(count * 2), rate);
    bool ok = write_all(fd, h, sizeof h) == 0;
    size_t done = 0;
    int16_t block[4096];
    while (ok && done < count) {
        size_t n = count - done < 4096 ? count - done : 4096;
        for (size_t i = 0; i < n; ++i) {
            uint16_t v = (uint16_t)samples[done + i];
            unsigned char* b = (unsigned char*)&block[i];
            b[0] = (unsigned char)v;
            b[1] = (unsigned char)(v >> 8);
        }
        ok = write_all(fd, block, n * 2) == 0;
        done += n;
    }
    ok = ok && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok) {
        // Removes the partial file, which would otherwise make the exclusive create fail on a
        // retry with the same path.
        unlink(path);
        return -1;
    }
    return 0;
}

int audio_postprocess_wav(const char* input_path, const char* output_path, double* seconds) {
    if (!input_path || !output_path) return -1;
    int fd = open(input_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 44) {
        close(fd);
        return -1;
    }
    uint64_t file_size = (uint64_t)st.st_size;
    unsigned char head[12];
    if (pread(fd, head, 12, 0) != 12 || memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) {
        close(fd);
        return -1;
    }
    uint64_t R = get_u32(head + 4);
    // The declared RIFF size must fit in the file, so a truncated file is refused; bytes after the
    // declared end are ignored.
    if (R < 4 || R + 8 > file_size) {
        close(fd);
        return -1;
    }
    uint64_t limit = R + 8;
    uint64_t off = 12;
    bool fmt_ok = false;
    int16_t* pcm = nullptr;
    uint64_t n = 0;
    while (off + 8 <= limit) {
        unsigned char ch[8];
        if (pread(fd, ch, 8, (off_t)off) != 8) break;
        uint64_t size = get_u32(ch + 4);
        uint64_t body = off + 8;
        // The sums are 64-bit, so even a chunk size near 4 GiB cannot wrap past this check.
        if (body + size > limit) break;
        if (memcmp(ch, "fmt ", 4) == 0) {
            if (size < 16) break;
            unsigned char f[16];
            if (pread(fd, f, 16, (off_t)body) != 16) break;
            fmt_ok = get_u16(f) == 1 && get_u16(f + 2) == 1 && get_u32(f + 4) == 24000 &&
                     get_u32(f + 8) == 48000 && get_u16(f + 12) == 2 && get_u16(f + 14) == 16;
        } else if (memcmp(ch, "data", 4) == 0) {
            // The format chunk has to come before the data and match the one accepted layout. The
            // size must be even, as samples take two bytes, and at most 33554432 bytes, or
            // 16777216 samples.
            if (!fmt_ok || size < 2 || size > 33554432u || (size & 1)) break;
            pcm = (int16_t*)malloc((size_t)size);
            if (!pcm) break;
            size_t got = 0;
            while (got < size) {
                ssize_t r = pread(fd, (char*)pcm + got, (size_t)size - got, (off_t)(body + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                got += (size_t)r;
            }
            if (got != size) {
                free(pcm);
                pcm = nullptr;
                break;
            }
            n = size / 2;
            for (uint64_t i = 0; i < n; ++i) {
                const unsigned char* b = (const unsigned char*)&pcm[i];
                pcm[i] = (int16_t)(uint16_t)(b[0] | (b[1] << 8));
            }
            break;
        }
        // Chunks are padded to an even length and the padding is not part of size: a 5-byte chunk
        // moves the offset by 8 + 5 + 1 = 14.
        off = body + size + (size & 1);
    }
    close(fd);
    if (!pcm) return -1;

    uint64_t lead = 0, tail = 0;
    // Clips of up to 12000 samples, half a second, are not trimmed.
    if (n > 12000) {
        uint64_t first = n, last_loud = n;
        for (uint64_t i = 0; i < n; ++i) {
            if (std::abs((int)pcm[i]) > 240) {
                first = i;
                break;
            }
        }
        uint64_t t = 0;
        // With no sample above 240, first stays n and the tail counts as 0, so only the start can
        // be cut: 20000 quiet samples lose their first 12000.
        if (first < n) {
            for (uint64_t i = n; i > 0; --i) {
                if (std::abs((int)pcm[i - 1]) > 240) {
                    last_loud = i - 1;
                    break;
                }
            }
            t = n - 1 - last_loud;
        }
        // Keeps 1440 quiet samples, 60 ms, next to the sound and caps the cut at 12000 in front
        // and 16800 behind. A first loud sample at 5000 gives a cut of 3560.
        uint64_t lc = first <= 1440 ? 0 : (first - 1440 < 12000 ? first - 1440 : 12000);
        uint64_t tc = t <= 1440 ? 0 : (t - 1440 < 16800 ? t - 1440 : 16800);
        // Both cuts apply only if more than 2400 samples remain; otherwise neither does.
        if (n - tc > lc + 2400) {
            lead = lc;
            tail = tc;
        }
    }
    int16_t* kept = pcm + lead;
    uint64_t m = n - lead - tail;

    int peak = 0;
    uint64_t active = 0;
    double sumsq = 0.0;
    for (uint64_t i = 0; i < m; ++i) {
        int a = std::abs((int)kept[i]);
        if (a > peak) peak = a;
        // Only samples above 350 enter the level, so pauses do not pull it down and cause too much
        // gain.
        if (a > 350) {
            active++;
            sumsq += (double)kept[i] * (double)kept[i];
        }
    }
    if (active >= 2400 && peak > 0) {
        double rms = std::sqrt(sumsq / (double)active);
        // Aims for an RMS of 3277 within the gain limits, then lowers the gain if the peak would
        // pass 31000. An RMS of 1000 asks for 3.277; with a peak of 12000 that would reach 39324,
        // so the gain becomes about 2.583.
        double gain = 3277.0 / rms;
        if (gain > 3.9811) gain = 3.9811;
        if (gain < 0.3548) gain = 0.3548;
        if (gain * peak > 31000.0) gain = 31000.0 / peak;
        if (gain < 0.1) gain = 0.1;
        // A change of 4 percent or less is skipped, leaving the samples exactly as read.
        if (std::fabs(gain - 1.0) > 0.04) {
            for (uint64_t i = 0; i < m; ++i) kept[i] = round_clamp_i16(gain * kept[i]);
        }
    }
    if (m > 960) {
        // Fades 240 samples, 10 ms, at each end: the outermost sample is scaled by 1/240 and the
        // 240th by 1. The length test above keeps the two ramps from overlapping.
        for (uint64_t k = 1; k <= 240; ++k) {
            kept[k - 1] = round_clamp_i16((double)kept[k - 1] * (double)k / 240.0);
            kept[m - k] = round_clamp_i16((double)kept[m - k] * (double)k / 240.0);
        }
    }
    int rc = -1;
    int out = create_exclusive(output_path);
    if (out >= 0) {
        unsigned char h[44];
        audio_wav_header(h, (uint32_t)(m * 2), 24000);
        // Converts to little-endian bytes in place. This has to follow the last arithmetic, since
        // on a big-endian host the values are no longer usable as numbers afterwards.
        for (uint64_t i = 0; i < m; ++i) {
            uint16_t v = (uint16_t)kept[i];
            unsigned char* b = (unsigned char*)&kept[i];
            b[0] = (unsigned char)v;
            b[1] = (unsigned char)(v >> 8);
        }
        bool ok = write_all(out, h, 44) == 0 && write_all(out, kept, (size_t)m * 2) == 0 && fsync(out) == 0;
        if (close(out) != 0) ok = false;
        if (ok) {
            rc = 0;
            if (seconds) *seconds = (double)m / 24000.0;
        } else {
            unlink(output_path);
        }
    }
    free(pcm);
    return rc;
}
