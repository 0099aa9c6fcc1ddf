// The reference-audio reader and the trailing-silence trimmer, on real files.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tts-service/audio_wav.h"
#include "tts-service/codec/ref_audio.h"

using tessaril::test::ScopedEnvironment;
using tessaril::test::TempDir;
using tessaril::test::writeFile;

namespace {

// Low byte first, as WAV fields are stored: 24000 is 0x5DC0 and becomes C0 5D. The braced list
// builds the string from two characters, so a zero byte is kept and the length is always 2.
std::string u16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
// The low half goes first, so 0x12345678 becomes 78 56 34 12.
std::string u32(uint32_t v) { return u16(uint16_t(v & 0xFFFF)) + u16(uint16_t(v >> 16)); }
// The size field holds the exact body length and no pad byte is added after an odd body. A test
// that wants padding, or a size that lies, has to assemble it by hand.
std::string chunk(const std::string& id, const std::string& body) { return id + u32(uint32_t(body.size())) + body; }
// Gives 16 bytes, with the bits field in the last two. Byte rate and frame size are derived from
// the arguments: mono 16-bit at 24000 gives 48000 and 2, and zero channels make both zero.
std::string fmtBody(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
    return u16(format) + u16(channels) + u32(rate) + u32(rate * channels * bits / 8) + u16(uint16_t(channels * bits / 8)) +
           u16(bits);
}
// The declared size covers the WAVE marker and the chunks, but not the 8 bytes in front of them,
// hence the 4. Bytes a test appends after this call are not counted in it.
std::string riff(const std::string& chunks) { return "RIFF" + u32(uint32_t(4 + chunks.size())) + "WAVE" + chunks; }
// The cast to unsigned keeps the two's complement bits: -1 becomes FF FF and -32768 becomes 00 80.
std::string pcm16(const std::vector<int16_t>& values) {
    std::string out;
    for (int16_t v : values) out += u16(uint16_t(v));
    return out;
}
std::string monoWav(const std::vector<int16_t>& values, uint32_t rate = 24000) {
    return riff(chunk("fmt ", fmtBody(1, 1, rate, 16)) + chunk("data", pcm16(values)));
}

// What one read produced. After a failed read samples is empty and rate still holds the -7 that
// readWav put there.
struct ReadResult {
    int status;
    std::vector<float> samples;
    int32_t rate;
    std::string log;
};

// Calls the reader with recognisable values in all three outputs, so that a failure which touches
// one of them is caught in every test that goes through here. Standard error is captured around
// the call because the tests compare messages word for word.
ReadResult readWav(const std::string& path) {
    // This address is only compared, never dereferenced. Being non-null, it also shows a reader
    // that stores null on failure.
    float* samples = reinterpret_cast<float*>(uintptr_t{0x1234});
    int32_t count = -7;
    int32_t rate = -7;
    testing::internal::CaptureStderr();
    const int status = qwen_read_wav(path.c_str(), &samples, &count, &rate);
    ReadResult result{status, {}, rate, testing::internal::GetCapturedStderr()};
    if (status == 0) {
        // A successful read must hand back a buffer that starts on a 64-byte boundary; this also
        // runs for reads that yield no samples.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(samples) % 64, 0u);
        result.samples.assign(samples, samples + count);
        // The buffer belongs to the caller and is released with free, so the samples are copied
        // into the result first.
        free(samples);
    } else {
        // A failed read leaves every output as it was.
        EXPECT_EQ(samples, reinterpret_cast<float*>(uintptr_t{0x1234}));
        EXPECT_EQ(count, -7);
        EXPECT_EQ(rate, -7);
    }
    return result;
}

// The reader's messages contain the path, so callers rebuild dir / name to form the text they
// expect.
ReadResult readBytes(const TempDir& dir, const std::string& name, const std::string& bytes) {
    writeFile(dir / name, bytes);
    return readWav((dir / name).string());
}

}  // namespace

TEST(RefAudioRead, RefusesOtherContainersByExtensionBeforeOpening) {
    TempDir dir;
    // Because the file does not exist, a reader that opened it before looking at the extension
    // would report that it cannot open the file, and the comparison below would fail.
    const std::string path = (dir / "voice.MP3").string();  // never created
    const ReadResult r = readWav(path);
    EXPECT_EQ(r.status, -1);
    // The extension is echoed in the case it was written in, and the path appears twice: in the
    // first line and inside the suggested command.
    EXPECT_EQ(r.log, "Error: " + path + " is not a WAV file (detected .MP3 format)\n"
                     "Voice cloning requires 24 kHz WAV (PCM, 16-bit, mono).\nConvert first:\n"
                     "  ffmpeg -i \"" + path + "\" -ar 24000 -ac 1 output.wav\n");
    for (const char* name : {"a.m4a", "b.OGG", "c.opus", "d.flac", "e.aac", "f.wma", "g.webm", "h.mkv", "i.avi",
                             "j.mov", "k.mp4"}) {
        EXPECT_NE(readWav((dir / name).string()).log.find("is not a WAV file (detected"), std::string::npos) << name;
    }
    // A path without a dot goes on to be opened.
    EXPECT_EQ(readWav((dir / "missing").string()).log, "Error: cannot open file: " + (dir / "missing").string() + "\n");
}

// These files all carry a .wav name, so the extension check lets them through and the content
// decides the message.
TEST(RefAudioRead, SniffsTheFirstBytes) {
    TempDir dir;
    // The explicit length 4 keeps the zero byte, which would otherwise end the literal.
    const std::string mp3Frame = std::string("\xFF\xFB\x90\x00", 4) + std::string(400, 'x');
    // message is the text expected right after the path, second the words that lead into the
    // ffmpeg command. The one case without a message is the file too short to be judged at all.
    struct Case {
        std::string bytes;
        std::string message;
        std::string second;
    };
    const std::string convertFirst = "Convert first: ffmpeg -i \"";
    const std::string convertWith = "Convert with: ffmpeg -i \"";
    // A literal without an explicit length ends at its first zero byte, so the OggS, fLaC and ID3
    // files are just four bytes long. Four bytes are therefore enough to name a format, while the
    // three of RIF are too few.
    const std::vector<Case> cases = {
        {std::string("\0\0\0\x01junk", 8), "is an MP4/M4A file, not a WAV file", convertFirst},
        {std::string("\0\0\0\0", 4), "is an MP4/M4A file, not a WAV file", convertFirst},
        {std::string("\0\0\0\x20" "ftypM4A ", 12), "is an MP4/M4A file, not a WAV file", convertFirst},
        {std::string("\x01\x02\x03\x04" "ftyp", 8), "is an MP4/M4A file, not a WAV file", convertFirst},
        {mp3Frame, "is an MP3 file, not a WAV file", convertFirst},
        {"OggS\0\x02", "is an OGG/Opus file, not a WAV file", convertFirst},
        {"fLaC\0\0\0\x22", "is a FLAC file, not a WAV file", convertFirst},
        {"ID3\x04\0\0\0\0", "is an MP3 file (ID3 tagged), not a WAV file", convertFirst},
        {"RIFF" + u32(4) + "AVI LIST", "has RIFF header but is not a WAV file (no WAVE marker)", convertWith},
        {"RIFF", "has RIFF header but is not a WAV file (no WAVE marker)", convertWith},
        {"RIFF" + u32(4) + "WA", "has RIFF header but is not a WAV file (no WAVE marker)", convertWith},
        {"hello world, not audio", "is not a WAV file (unrecognized format)\nOnly 24 kHz WAV (PCM, 16/32-bit) is supported.",
         convertWith},
        {"RIF", "", ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string name = "case" + std::to_string(index++) + ".wav";
        const ReadResult r = readBytes(dir, name, c.bytes);
        EXPECT_EQ(r.status, -1) << name;
        const std::string path = (dir / name).string();
        // The message for a short file puts the path at its end and suggests no conversion, so the
        // two checks below do not apply to it.
        if (c.message.empty()) {
            EXPECT_EQ(r.log, "Error: file too small to be audio: " + path + "\n");
            continue;
        }
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test and leaves the rest of the log free.
        EXPECT_EQ(r.log.rfind("Error: " + path + " " + c.message + "\n", 0), 0u) << name << ": " << r.log;
        EXPECT_NE(r.log.find(c.second + path + "\" -ar 24000 -ac 1 output.wav\n"), std::string::npos) << name;
    }
}

TEST(RefAudioRead, ReadsPcmWithOtherChunksAndOddSizes) {
    TempDir dir;
    const std::vector<int16_t> values = {0, 16384, -32768, 32767, -1};
    // Samples are divided by 32768, so 16384 gives 0.5, -32768 gives exactly -1 and 32767 stays
    // just under 1. Dividing by a power of two is exact in float, which allows comparison without
    // a tolerance.
    const std::vector<float> expected = {0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f};
    const std::string fmt = chunk("fmt ", fmtBody(1, 1, 24000, 16));
    const std::string data = chunk("data", pcm16(values));
    const std::string odd = chunk("junk", "abc");  // odd size
    // Each layout must decode to the same five samples with nothing logged. In the last one the
    // data body has 11 bytes: five samples of two bytes and one left over, which is dropped
    // without a warning.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"plain.wav", riff(fmt + data)},
        {"list.wav", riff(chunk("LIST", "INFOISFT\x04\0\0\0test") + fmt + data)},
        // Chunks of odd size are skipped by exactly their size.
        {"unpadded.wav", riff(odd + fmt + data)},
        {"oddfmt.wav", riff(chunk("fmt ", fmtBody(1, 1, 24000, 16) + std::string(1, '\0')) + data)},
        {"longfmt.wav", riff(chunk("fmt ", fmtBody(1, 1, 24000, 16) + u16(0)) + data)},
        {"trailing.wav", riff(fmt + data + chunk("LIST", "after"))},
        {"partialframe.wav", riff(fmt + chunk("data", pcm16(values) + "\x7F"))},
    };
    for (const auto& [name, bytes] : files) {
        const ReadResult r = readBytes(dir, name, bytes);
        ASSERT_EQ(r.status, 0) << name << ": " << r.log;
        EXPECT_EQ(r.rate, 24000);
        EXPECT_EQ(r.samples, expected) << name;
        EXPECT_EQ(r.log, "") << name;
    }
}

// A round trip through the service's own writer, so that writer and reader cannot drift apart on
// layout or scaling.
TEST(RefAudioRead, ReadsWhatTheServiceWrites) {
    TempDir dir;
    const std::string path = (dir / "segment.wav").string();
    const std::vector<int16_t> values = {0, 1, -1, 12345, -32768, 32767};
    ASSERT_EQ(audio_write_pcm16_mono_wav(path.c_str(), values.data(), values.size(), kAudioSampleRate), 0);
    const ReadResult r = readWav(path);
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.rate, 24000);
    // This has to stop the test on a mismatch, since the loop below indexes both arrays by the
    // same count.
    ASSERT_EQ(r.samples.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(r.samples[i], float(values[i]) / 32768.0f);
}

TEST(RefAudioRead, MixesChannelsAndKeepsAnyRate) {
    TempDir dir;
    // Four values make two stereo frames, and each frame is averaged: (16384 + 0) / 2 / 32768 =
    // 0.25.
    const ReadResult stereo =
        readBytes(dir, "stereo.wav", riff(chunk("fmt ", fmtBody(1, 2, 24000, 16)) + chunk("data", pcm16({16384, 0, 16384, 0}))));
    ASSERT_EQ(stereo.status, 0);
    EXPECT_EQ(stereo.samples, (std::vector<float>{0.25f, 0.25f}));

    // 32-bit samples are scaled by 2^31, so 1 << 30 gives 0.5 and INT32_MIN gives -1.
    std::string body32;
    for (int32_t v : {1 << 30, -(1 << 30), INT32_MIN, 0}) body32 += u32(uint32_t(v));
    const ReadResult wide = readBytes(dir, "pcm32.wav", riff(chunk("fmt ", fmtBody(1, 1, 16000, 32)) + chunk("data", body32)));
    ASSERT_EQ(wide.status, 0);
    EXPECT_EQ(wide.rate, 16000);
    EXPECT_EQ(wide.samples, (std::vector<float>{0.5f, -0.5f, -1.0f, 0.0f}));

    // The reader reports the file's rate and does not resample: three samples at 44100 stay three
    // samples.
    const ReadResult cd = readBytes(dir, "cd.wav", monoWav({100, 200, 300}, 44100));
    ASSERT_EQ(cd.status, 0);
    EXPECT_EQ(cd.rate, 44100);
    EXPECT_EQ(cd.samples.size(), 3u);

    // No channels: nothing to decode, an empty but successful read.
    const ReadResult none = readBytes(dir, "zero.wav", riff(chunk("fmt ", fmtBody(1, 0, 24000, 16)) + chunk("data", pcm16({1, 2}))));
    // With zero channels the frame size is zero too, so the number of frames cannot simply be
    // found by dividing by it.
    EXPECT_EQ(none.status, 0);
    EXPECT_TRUE(none.samples.empty());
}

TEST(RefAudioRead, RefusesUnsupportedFormatsAndMissingData) {
    TempDir dir;
    const std::string data = chunk("data", pcm16({1, 2, 3, 4}));
    struct Case {
        std::string bytes;
        std::string message;
    };
    // The order of the checks shows here: with every field zero the complaint is about the format,
    // not the bits. For the pad byte cases, data of 8 bytes read one byte early has the size bytes
    // 61 08 00 00, which is 2145; a format chunk of 16 bytes gives 20 10 00 00, or 4128. In the
    // last case the skip must not wrap, because in 32-bit arithmetic adding 0xFFFFFFF0 would step
    // 16 bytes back.
    const std::vector<Case> cases = {
        {riff(chunk("fmt ", fmtBody(3, 1, 24000, 32)) + data), "Error: unsupported WAV format 3 (only PCM=1 supported): "},
        {riff(chunk("fmt ", fmtBody(65534, 1, 24000, 16)) + data), "Error: unsupported WAV format 65534 (only PCM=1 supported): "},
        {riff(chunk("fmt ", fmtBody(1, 1, 24000, 8)) + data), "Error: unsupported bits per sample 8 (only 16/32 supported): "},
        {riff(chunk("fmt ", fmtBody(1, 1, 24000, 24)) + data), "Error: unsupported bits per sample 24 (only 16/32 supported): "},
        // Data before any format chunk is judged with every field still zero.
        {riff(data + chunk("fmt ", fmtBody(1, 1, 24000, 16))), "Error: unsupported WAV format 0 (only PCM=1 supported): "},
        // A format chunk too short for the bits field leaves it at zero rather than reading into the data.
        {riff(chunk("fmt ", fmtBody(1, 1, 24000, 16).substr(0, 14)) + data), "Error: unsupported bits per sample 0 (only 16/32 supported): "},
        {riff(chunk("fmt ", fmtBody(1, 1, 24000, 16))), "Error: no data chunk in WAV file: "},
        {riff(chunk("fmt ", fmtBody(1, 1, 24000, 16)) + chunk("data", "")), "Error: no data chunk in WAV file: "},
        {riff(""), "Error: no data chunk in WAV file: "},
        {riff(chunk("fmt ", fmtBody(1, 1, 24000, 16)).substr(0, 14)), "Error: no data chunk in WAV file: "},
        // A pad byte after a chunk of odd size is not skipped: the next header is read one byte early, so
        // its identifier begins with the pad byte and its size is the real identifier's last letter and
        // three bytes of the real size, far more than the file holds. An odd LIST with its pad before the
        // data, an odd chunk with its pad before the format chunk, an odd format chunk with its pad.
        {riff(chunk("fmt ", fmtBody(1, 1, 24000, 16)) + chunk("LIST", std::string("INFOISFT\x05\0\0\0Lavf\0", 17)) +
              std::string(1, '\0') + data),
         "Error: no data chunk in WAV file: "},
        {riff(chunk("junk", "abc") + std::string(1, '\0') + chunk("fmt ", fmtBody(1, 1, 24000, 16)) + data),
         "Error: no data chunk in WAV file: "},
        {riff(chunk("fmt ", fmtBody(1, 1, 24000, 16) + std::string(1, '\0')) + std::string(1, '\0') + data),
         "Error: no data chunk in WAV file: "},
        // A chunk that claims more than the file holds skips past the end.
        {riff(chunk("fmt ", fmtBody(1, 1, 24000, 16)) + "LIST" + u32(0xFFFFFFF0u) + data), "Error: no data chunk in WAV file: "},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string name = "bad" + std::to_string(index++) + ".wav";
        const ReadResult r = readBytes(dir, name, c.bytes);
        EXPECT_EQ(r.status, -1) << name;
        // The whole log is compared, so a refusal prints exactly one line.
        EXPECT_EQ(r.log, c.message + (dir / name).string() + "\n") << name;
    }
    // A later format chunk overrides an earlier one.
    const ReadResult later = readBytes(dir, "twofmt.wav",
                                       riff(chunk("fmt ", fmtBody(3, 1, 8000, 32)) + chunk("fmt ", fmtBody(1, 1, 22050, 16)) + data));
    // The first format chunk alone would be refused for format 3, so a format is not judged when
    // it is read but only once the data is reached.
    EXPECT_EQ(later.status, 0);
    EXPECT_EQ(later.rate, 22050);
}

TEST(RefAudioRead, TruncatedDataWarnsAndKeepsWhatArrived) {
    TempDir dir;
    // The RIFF size is fixed before the data chunk is appended, so the data lies beyond what the
    // header declares and must still be found.
    const std::string head = riff(chunk("fmt ", fmtBody(1, 1, 24000, 16)));
    // The chunk claims 1000 bytes but seven arrive: three whole samples, which are kept, and half
    // of a fourth, which is dropped.
    const ReadResult r = readBytes(dir, "cut.wav", head + "data" + u32(1000) + pcm16({8192, -8192, 4096}) + "\x01");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.log, "Warning: incomplete data chunk in " + (dir / "cut.wav").string() + "\n");
    EXPECT_EQ(r.samples, (std::vector<float>{0.25f, -0.25f, 0.125f}));
}

// A data chunk declaring almost 4 GiB over a few bytes must not make the reader ask for that much
// memory: run it in a child whose address space is capped well below the declared size.
TEST(RefAudioRead, HugeDeclaredDataSizeDoesNotDriveAllocation) {
    TempDir dir;
    const std::string path = (dir / "huge.wav").string();
    // Four bytes follow a declared size of 0xFFFFFFFE, so exactly two samples can be read.
    writeFile(path, riff(chunk("fmt ", fmtBody(1, 1, 24000, 16))) + "data" + u32(0xFFFFFFFEu) + pcm16({16384, 16384}));
    // The limit is set in a child because it applies to the whole process, and an unprivileged
    // process cannot raise a hard limit again once it is lowered.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The first number in statm is the size of the process's address space, counted in pages.
        long pages = 0;
        std::ifstream statm("/proc/self/statm");
        statm >> pages;
        // The cap is what the child already maps plus 512 MiB. Starting from the current size
        // leaves room for what is loaded, while a request near 4 GiB still cannot succeed.
        const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t{512} << 20);
        const rlimit cap{limit, limit};
        // The exit code tells the parent what happened: 3 the limit could not be set, 1 the read
        // failed, 2 the samples or rate were wrong, 0 success. _exit leaves without running the
        // exit handlers and stream flushes inherited from the parent.
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(3);
        float* samples = nullptr;
        int32_t count = 0;
        int32_t rate = 0;
        if (qwen_read_wav(path.c_str(), &samples, &count, &rate) != 0) _exit(1);
        _exit(count == 2 && samples[0] == 0.5f && rate == 24000 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this must hold before the next line means
    // anything.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// A sine followed by exact zeros. A 20 ms window is 480 samples, or 20 whole periods, so the level
// does not depend on where in the tone the window lies.
std::vector<float> tone(int32_t loudSamples, int32_t silentSamples, float amplitude = 0.3f) {
    std::vector<float> out(size_t(loudSamples + silentSamples), 0.0f);
    // 1 kHz at 24 kHz: 24 samples per period, so every 20 ms window has the same level.
    for (int32_t i = 0; i < loudSamples; ++i) out[size_t(i)] = amplitude * std::sin(2.0f * 3.14159265f * float(i) / 24.0f);
    return out;
}

// Only the count and the log are kept, because trimming shortens the count and leaves the samples
// where they are.
struct TrimResult {
    int32_t count;
    std::string log;
};

// count goes in as the full length and comes back as the length to keep.
TrimResult trim(const std::vector<float>& samples, int32_t rate = 24000, int quiet = 0) {
    int32_t count = int32_t(samples.size());
    testing::internal::CaptureStderr();
    qwen_trim_trailing_silence(samples.data(), &count, rate, quiet);
    return {count, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(RefAudioTrim, CutsTheQuietTailWithinItsLimits) {
    ScopedEnvironment env;
    // This variable switches trimming off, so a value inherited from the shell would change every
    // count below.
    env.unset("QWEN_NO_REF_TRIM");
    // Silence after 5 s of tone: the 40 % limit stops the cut at 6 s.
    const TrimResult half = trim(tone(120000, 120000));
    // The clip has 240000 samples and at most 96000 may go, which leaves 144000. Without that
    // limit the cut would fall 1200 samples (50 ms) after the tone, at 121200. In the short-head
    // clip of 72000 samples the 40 % limit alone would allow 43200, so there the 2 s minimum of
    // 48000 decides.
    EXPECT_EQ(half.count, 144000);
    EXPECT_EQ(half.log, "  Voice clone: trimmed 4.00s trailing silence/fade (10.0s -> 6.0s)\n");
    // One silent second: 50 ms are kept after the last loud window.
    EXPECT_EQ(trim(tone(216000, 24000)).count, 217200);
    // A short loud head: never below 2 s.
    EXPECT_EQ(trim(tone(12000, 60000)).count, 48000);
    // A tail only a little quieter than the threshold's floor still counts as quiet.
    std::vector<float> fade = tone(216000, 24000);
    // The silent second becomes a constant 0.001, and the cut must land where it did for true
    // zeros: 216000 + 1200.
    for (size_t i = 216000; i < fade.size(); ++i) fade[i] = 0.001f;
    EXPECT_EQ(trim(fade).count, 217200);
    // Quiet: the same cut, no message.
    const TrimResult quiet = trim(tone(216000, 24000), 24000, 1);
    EXPECT_EQ(quiet.count, 217200);
    EXPECT_EQ(quiet.log, "");
}

TEST(RefAudioTrim, LeavesTheCountAlone) {
    ScopedEnvironment env;
    env.unset("QWEN_NO_REF_TRIM");
    // The trims run while this table is built, so the variable has to be cleared before it. The
    // rows are checked by position further down and must keep their order.
    const std::vector<std::pair<std::string, TrimResult>> cases = {
        {"2.9 s clip", trim(tone(45600, 24000))},
        {"all silence", trim(std::vector<float>(240000, 0.0f))},
        {"loud to the end", trim(tone(240000, 0))},
        {"tail shorter than one window", trim(tone(239700, 300))},
        {"rate below 50", trim(tone(400, 400), 10)},
        {"rate zero", trim(tone(400, 400), 0)},
        {"no samples", trim({})},
    };
    // Nothing may be logged when nothing is cut, and the quiet flag is off in all these calls.
    for (const auto& [name, result] : cases) EXPECT_EQ(result.log, "") << name;
    // This clip ends in a full second of silence, so its length is what spares it; the 3 s clip in
    // the test above is cut.
    EXPECT_EQ(cases[0].second.count, 69600);
    EXPECT_EQ(cases[1].second.count, 240000);
    EXPECT_EQ(cases[2].second.count, 240000);
    // The last 480 samples still hold 180 of tone, so the final window counts as loud.
    EXPECT_EQ(cases[3].second.count, 240000);
    // At a rate of 10 a 20 ms window rounds down to no samples at all. The clip lasts 80 s at that
    // rate, so it is not its length that stops the trim.
    EXPECT_EQ(cases[4].second.count, 800);
    EXPECT_EQ(cases[5].second.count, 800);
    EXPECT_EQ(cases[6].second.count, 0);

    // With the variable set, the clip that is cut to 144000 in the test above keeps all its
    // samples.
    env.set("QWEN_NO_REF_TRIM", "");
    EXPECT_EQ(trim(tone(120000, 120000)).count, 240000);
}
