// One core's read rate from memory for the access patterns of the one-token row products, without
// their arithmetic: the bound the products' fetching sets on a core's share of the bandwidth.
// - one sequential stream (the processor's own prefetchers alone);
// - blocks of four rows read side by side, 64 bytes of every row a step, as the row products read
//   them, with lines fetched `ahead` bytes ahead of each row (four streams a row apart) or ahead of
//   the block as one stream in the order the rows lie in memory;
// for rows of 1 KB (2048 4-bit weights: the q, k, v, o, gate and up rows of Qwen3-1.7B) and 3 KB
// (6144: the down rows). Each line: <pattern> <row bytes> <GB/s> (median of the passes).
//   tessaril_runtime_row_stream_bench [passes] [ahead bytes]
#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t bufferBytes = size_t(512) << 20;  // far past the last-level cache
constexpr int blockRows = 4;

enum class Pattern { sequential, perRow, blockStream };

// Adds the 64 bytes at p (a line) into `sum` bytewise, in 16-byte loads (SSE2, which every x86-64
// has): the loop then costs the core far less than the memory does.
inline __m128i readLine(const std::byte* p, __m128i sum) {
    const auto* lines = reinterpret_cast<const __m128i*>(p);
    const __m128i a = _mm_add_epi8(_mm_load_si128(lines), _mm_load_si128(lines + 1));
    const __m128i b = _mm_add_epi8(_mm_load_si128(lines + 2), _mm_load_si128(lines + 3));
    return _mm_add_epi8(sum, _mm_add_epi8(a, b));
}

__m128i readAll(const std::byte* buffer, Pattern pattern, int64_t rowBytes, int64_t ahead) {
    __m128i sum = _mm_setzero_si128();
    const auto bytes = static_cast<int64_t>(bufferBytes);
    if (pattern == Pattern::sequential) {
        for (int64_t o = 0; o < bytes; o += 64) sum = readLine(buffer + o, sum);
        return sum;
    }
    const int64_t blockBytes = blockRows * rowBytes;
    for (int64_t block = 0; block + blockBytes <= bytes; block += blockBytes) {
        const std::byte* rows = buffer + block;
        for (int64_t o = 0; o < rowBytes; o += 64) {
            for (int i = 0; i < blockRows; ++i) {
                // Fetches past the buffer's end never fault.
                const std::byte* fetch = pattern == Pattern::perRow ? rows + i * rowBytes + o + ahead : rows + blockRows * o + 64 * i + ahead;
                _mm_prefetch(reinterpret_cast<const char*>(fetch), _MM_HINT_T0);
                sum = readLine(rows + i * rowBytes + o, sum);
            }
        }
    }
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const int64_t ahead = argc > 2 ? std::max(0, std::atoi(argv[2])) : 12288;
    auto storage = std::make_unique<std::byte[]>(bufferBytes + 64);
    std::byte* buffer = reinterpret_cast<std::byte*>((reinterpret_cast<uintptr_t>(storage.get()) + 63) & ~uintptr_t{63});
    std::memset(buffer, 1, bufferBytes);
    struct Case {
        const char* name;
        Pattern pattern;
        int64_t rowBytes;
    };
    const Case cases[] = {{"sequential", Pattern::sequential, 0},   {"rows-fetched-per-row", Pattern::perRow, 1024},
                          {"rows-fetched-as-one-stream", Pattern::blockStream, 1024}, {"rows-fetched-per-row", Pattern::perRow, 3072},
                          {"rows-fetched-as-one-stream", Pattern::blockStream, 3072}};
    std::printf("one core, %zu MB, fetches %lld bytes ahead\n", bufferBytes >> 20, static_cast<long long>(ahead));
    __m128i total = _mm_setzero_si128();
    for (const Case& c : cases) {
        std::vector<double> rates;
        for (int pass = 0; pass <= passes; ++pass) {
            const auto t0 = Clock::now();
            total = _mm_add_epi8(total, readAll(buffer, c.pattern, c.rowBytes, ahead));
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            // The first pass (caches and pages warming) is not counted.
            if (pass > 0) rates.push_back(static_cast<double>(bufferBytes) / seconds / 1e9);
        }
        std::sort(rates.begin(), rates.end());
        std::printf("%s %lld %.1f GB/s\n", c.name, static_cast<long long>(c.rowBytes), rates[rates.size() / 2]);
        std::fflush(stdout);
    }
    // The sums are printed so that no read is left out.
    std::printf("(sum %d)\n", _mm_cvtsi128_si32(total));
    return 0;
}
