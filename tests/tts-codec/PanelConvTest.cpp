// Convolutions on weight panels (shifted input rows, no column matrix) against a plain reference,
// on every instruction set this processor has, split over threads, over several streams with
// their histories; the blocked transposed convolution and the decoder's residual unit run block by
// block (sd_residual_unit) against the same work done stage by stage over whole arrays: both must
// give the same bits on every instruction set and thread count, and leave the same histories.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "tts-service/codec/sd_conv.h"
#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_kernels.h"

namespace {

// Whole numbers from -3 to 3: every product and partial sum below is exact, so the panel's result
// must equal the reference's bit for bit.
std::vector<float> wholeNumbers(size_t n, unsigned seed) {
    // The largest sum in kShapes has 96 * 7 products of at most 9 plus a bias of at most 3, which
    // is 6051, far below 2^24, up to which a float holds each whole number exactly.
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(-3, 3);
    std::vector<float> v(n);
    for (float& x : v) x = (float)dist(gen);
    return v;
}

std::vector<float> uniform(size_t n, unsigned seed, float lo, float hi) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

std::vector<float> randomFloats(size_t n, unsigned seed) { return uniform(n, seed, -1.0f, 1.0f); }

// Elements whose bits differ.
size_t differingBits(const std::vector<float>& a, const std::vector<float>& b) {
    // Vectors of different length start with a count above zero, so they can never pass as equal
    // even if their common part matches.
    size_t wrong = a.size() == b.size() ? 0 : a.size() + b.size();
    // Comparing bytes tells 0.0 from -0.0, which == would treat as equal, and lets two NaNs with
    // the same bits match.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) wrong += memcmp(&a[i], &b[i], sizeof(float)) != 0;
    return wrong;
}

// Forces an instruction set for one scope; the destructor also runs when a failed ASSERT leaves
// the test early. It passes a fixed -1 and saves no earlier level, so one Forced should not be
// nested in another.
struct Forced {
    explicit Forced(int level) { qwen_isa_force(level); }
    ~Forced() { qwen_isa_force(-1); }
};

// Sets the thread count for one scope and puts back the count it found, so these guards can be
// nested.
struct Threads {
    int saved;
    explicit Threads(int n) : saved(qwen_get_threads()) { qwen_set_threads(n); }
    ~Threads() { qwen_set_threads(saved); }
};

// Groups here do not divide the input channels: each group has its own rows of weights and reads
// the same in_ch input rows. A length may be 0.
struct Shape {
    int rows, in_ch, kernel, dilation, groups;
    std::vector<int32_t> lengths;
};

// Weights of a convolution ([g][r][c][t]) and its inputs: streams side by side in rows of `total`.
struct Problem {
    Shape s;
    // Columns the kernel reaches back before the current one: kernel 7 with dilation 9 needs 6 * 9
    // = 54; kernel 1 needs none.
    int H;
    int64_t total = 0;
    std::vector<int64_t> offsets;
    std::vector<float> w, in, bias;
    // One block per stream, in_ch rows of H columns, oldest column first.
    std::vector<std::vector<float>> hist;
    Problem(const Shape& shape, bool whole) : s(shape), H((shape.kernel - 1) * shape.dilation) {
        // Each offset is the sum of the lengths before it: lengths 70, 0, 33 give offsets 0, 70,
        // 70 and a total of 103. An empty stream shares its offset with the next one.
        for (int32_t n : s.lengths) offsets.push_back(total), total += n;
        auto fill = [&](size_t n, unsigned seed) { return whole ? wholeNumbers(n, seed) : randomFloats(n, seed); };
        w = fill((size_t)s.groups * s.rows * s.in_ch * s.kernel, 1);
        in = fill((size_t)s.in_ch * (size_t)total, 2);
        bias = fill((size_t)s.rows, 3);
        // With H at 0 one unused column is still made, so that the vector is not empty; run() then
        // passes no histories.
        for (size_t i = 0; i < s.lengths.size(); ++i) hist.push_back(fill((size_t)s.in_ch * (H > 0 ? H : 1), 10 + i));
    }
    // Output row g * rows + r, in double from the definition: history columns before each stream.
    std::vector<float> reference() const {
        std::vector<float> out((size_t)s.groups * s.rows * total);
        for (int g = 0; g < s.groups; ++g)
            for (int r = 0; r < s.rows; ++r)
                for (size_t i = 0; i < s.lengths.size(); ++i)
                    for (int p = 0; p < s.lengths[i]; ++p) {
                        // Summing in double keeps the rounding of the reference far below that of
                        // the float kernels it judges.
                        double acc = 0.0;
                        for (int c = 0; c < s.in_ch; ++c)
                            for (int t = 0; t < s.kernel; ++t) {
                                // The last tap reads column p itself and the earlier ones look
                                // back, so no later column is used. With kernel 7, dilation 3 and
                                // H 18, position 0 reads columns -18, -15 and so on up to 0; a
                                // negative q selects history column H + q, so -1 is the newest.
                                const int q = p + t * s.dilation - H;  // the stream's column read
                                const float x = q >= 0 ? in[(size_t)c * total + offsets[i] + q]
                                                       : hist[i][(size_t)c * H + (H + q)];
                                acc += (double)w[(((size_t)g * s.rows + r) * s.in_ch + c) * s.kernel + t] * x;
                            }
                        // The bias belongs to the one-group case; run() likewise passes none when
                        // there are more groups.
                        if (s.groups == 1) acc += bias[r];
                        out[((size_t)g * s.rows + r) * total + offsets[i] + p] = (float)acc;
                    }
        return out;
    }
    std::vector<float> run(int threads) const {
        // Only its address matters: it is the key under which the panel is added and later
        // released.
        static int owner;
        Threads th(threads);
        const size_t K = (size_t)s.in_ch * s.kernel;
        // The last three arguments are distances within w: between output rows, between
        // neighbouring weights of a row, and between groups. Convt passes other distances for its
        // [tap][in][out] layout.
        EXPECT_EQ(sd_panel_add(&owner, w.data(), s.rows, s.in_ch, s.kernel, s.groups, K, 1, (size_t)s.rows * K), 0);
        const sd_panel* p = sd_panel_find(w.data(), s.rows, s.in_ch, s.kernel, s.groups);
        EXPECT_NE(p, nullptr);
        // Filled with 99 so that a position the convolution leaves out does not pass for a
        // computed zero.
        std::vector<float> out((size_t)s.groups * s.rows * total, 99.0f);
        std::vector<const float*> h;
        for (const auto& v : hist) h.push_back(v.data());
        if (p != nullptr)
            EXPECT_EQ(sd_panel_conv(p, out.data(), (size_t)total, in.data(), (size_t)total, (int)s.lengths.size(),
                                    offsets.data(), s.lengths.data(), H > 0 ? h.data() : nullptr, s.dilation,
                                    s.groups == 1 ? bias.data() : nullptr),
                      0);
        // The table finds panels by the address of the weights, so the panel must be gone before w
        // is freed and its address can be used again.
        sd_panel_release(&owner);
        return out;
    }
};

// Fields are rows, in_ch, kernel, dilation, groups, then stream lengths. Several lengths are
// chosen around H = (kernel - 1) * dilation: kernel 7 with dilation 2 gives 12, met by lengths 12,
// 13 and 11; with dilation 12 it gives 72, so the stream of 50 is shorter than its history.
const Shape kShapes[] = {
    {5, 3, 1, 1, 1, {7}},                     // fewer rows than a tile, one short stream
    {13, 40, 7, 3, 1, {70, 0, 33}},           // a partial second tile, two column blocks, an empty stream
    {25, 9, 7, 9, 1, {31, 64, 1}},            // history longer than a stream
    {12, 300, 1, 1, 1, {100, 17}},            // kernel 1 over two column blocks, streams read as one run
    {1, 96, 7, 1, 1, {65}},                   // a single output row
    {1, 40, 7, 3, 1, {300, 0, 129}},          // a single row over passes of many positions, two column blocks
    {3, 8, 7, 1, 1, {2100}},                  // several blocks of positions
    {20, 6, 1, 1, 4, {40, 9}},                // four groups (the taps of a transposed convolution)
    {7, 5, 7, 2, 1, {12, 13, 11}},            // short streams as one run: exactly, one more, one less than the history
    {6, 4, 3, 2, 1, {5, 0, 9}},               // one run with an empty stream in it
    {9, 6, 7, 12, 1, {50, 100, 80}},          // long streams as pieces: one shorter than its history
};

// How many leading entries of the tests' isas arrays this processor can run. Those arrays must
// therefore stay ordered from scalar to AVX-512; scalar is included on any machine.
int levels() { return qwen_isa_detected() >= QWEN_ISA_AVX512 ? 3 : qwen_isa_detected() >= QWEN_ISA_AVX2 ? 2 : 1; }

}  // namespace

TEST(PanelConv, ExactSumsEqualTheDefinitionOnEveryInstructionSetAndThreadCount) {
    const int isas[] = {QWEN_ISA_SCALAR, QWEN_ISA_AVX2, QWEN_ISA_AVX512};
    for (const Shape& s : kShapes) {
        const Problem pr(s, true);
        // The definition depends on neither instruction set nor thread count, so one result per
        // shape serves all the runs below.
        const std::vector<float> want = pr.reference();
        for (int li = 0; li < levels(); ++li) {
            Forced forced(isas[li]);
            for (int threads : {1, 4}) {
                SCOPED_TRACE(testing::Message() << "rows " << s.rows << " in " << s.in_ch << " kernel " << s.kernel
                                                << " groups " << s.groups << " isa " << isas[li] << " threads "
                                                << threads);
                const std::vector<float> got = pr.run(threads);
                size_t wrong = 0;
                // Compares values, not bits: a sum of zero may come out as 0.0 or -0.0 and still
                // count as right.
                for (size_t i = 0; i < want.size(); ++i) wrong += got[i] != want[i];
                EXPECT_EQ(wrong, 0u) << "of " << want.size();
            }
        }
    }
}

// With rounding in every step the instruction sets still agree to the bit (one chain of fused
// multiply-adds in column order), and stay near the double-precision definition.
TEST(PanelConv, RoundedSumsHaveTheSameBitsOnEveryInstructionSet) {
    const int isas[] = {QWEN_ISA_SCALAR, QWEN_ISA_AVX2, QWEN_ISA_AVX512};
    for (const Shape& s : kShapes) {
        const Problem pr(s, false);
        const std::vector<float> want = pr.reference();
        // Holds the scalar result, the first one computed, against which the wider instruction
        // sets are compared.
        std::vector<float> first;
        for (int li = 0; li < levels(); ++li) {
            SCOPED_TRACE(testing::Message() << "rows " << s.rows << " in " << s.in_ch << " kernel " << s.kernel
                                            << " isa " << isas[li]);
            Forced forced(isas[li]);
            // Scalar runs on one thread and the others on three, so a difference caused by how the
            // work is split would show up here too.
            const std::vector<float> got = pr.run(li == 0 ? 1 : 3);
            if (li == 0) first = got;
            EXPECT_EQ(memcmp(got.data(), first.data(), got.size() * sizeof(float)), 0);
            float worst = 0.0f;
            // Equal bits would not reveal a mistake shared by all the instruction sets; the
            // distance to the double-precision result does.
            for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
            EXPECT_LT(worst, 1e-4f);
        }
    }
}

TEST(PanelConv, TableKeepsOnePanelPerWeightAndReleasesByOwner) {
    const std::vector<float> a = wholeNumbers(12 * 4 * 7, 5), b = wholeNumbers(6 * 4, 6);
    // Never given a value: their distinct addresses alone tell the two owners apart.
    int first, second;
    // Each row has 4 * 7 = 28 weights. With a single group there is no step from group to group,
    // hence the final 0.
    ASSERT_EQ(sd_panel_add(&first, a.data(), 12, 4, 7, 1, 28, 1, 0), 0);
    ASSERT_EQ(sd_panel_add(&second, b.data(), 6, 4, 1, 1, 4, 1, 0), 0);
    EXPECT_NE(sd_panel_find(a.data(), 12, 4, 7, 1), nullptr);
    EXPECT_EQ(sd_panel_find(a.data(), 12, 4, 3, 1), nullptr);  // other dimensions: not this panel
    // The lookup wants the exact start address of the weights; an address inside the array does
    // not count.
    EXPECT_EQ(sd_panel_find(a.data() + 1, 12, 4, 7, 1), nullptr);
    EXPECT_EQ(sd_panel_bytes(&first), qwen_dconv_panel_floats(12, 28) * sizeof(float));
    // Release reports the bytes it gave back, the same figure sd_panel_bytes gave just before.
    EXPECT_EQ(sd_panel_release(&first), qwen_dconv_panel_floats(12, 28) * sizeof(float));
    EXPECT_EQ(sd_panel_find(a.data(), 12, 4, 7, 1), nullptr);
    // Releasing the first owner must leave the second owner's panel in place.
    EXPECT_NE(sd_panel_find(b.data(), 6, 4, 1, 1), nullptr);
    EXPECT_EQ(sd_panel_release(&second), qwen_dconv_panel_floats(6, 4) * sizeof(float));
    EXPECT_EQ(sd_panel_add(&first, nullptr, 12, 4, 7, 1, 28, 1, 0), -1);
}

TEST(KeptBlocks, ReleasedBlocksServeLaterRequestsOnTheSameThread) {
    // Drops what earlier work on this thread may have left, so that the byte counts below start
    // from zero.
    sd_kept_release();
    const size_t MB = (size_t)1 << 20;
    // A large block comes back for any request it can hold; a small array is never kept.
    void* big = sd_kept_alloc(8 * MB);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ((uintptr_t)big % 64, 0u);
    memset(big, 1, 8 * MB);
    sd_kept_free(big);
    // At least, not exactly, 8 MB, since a block may be somewhat larger than the request.
    EXPECT_GE(sd_kept_bytes(), 8 * MB);
    void* small = sd_kept_alloc(1000);
    ASSERT_NE(small, nullptr);
    sd_kept_free(small);
    const size_t kept = sd_kept_bytes();
    EXPECT_LT(kept, 10 * MB);
    struct Case {
        size_t bytes;
        bool reused;
    };
    // A reused block is lent out whole: even the 2 MB request takes the 8 MB block, and the kept
    // count falls to 0 until it is freed. The 12 MB request does not fit, so it gets new memory
    // and the count stays. It comes last because freeing it could add a second block, while kept
    // was measured with the first alone.
    const Case cases[] = {{8 * MB, true}, {6 * MB, true}, {2 * MB, true}, {12 * MB, false}};
    for (const Case& c : cases) {
        void* p = sd_kept_alloc(c.bytes);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p == big, c.reused) << c.bytes << " bytes";
        EXPECT_EQ(sd_kept_bytes(), c.reused ? (size_t)0 : kept) << c.bytes << " bytes";
        memset(p, 2, c.bytes);
        sd_kept_free(p);
    }
    // Another thread keeps blocks of its own.
    std::thread([&] {
        void* p = sd_kept_alloc(4 * MB);
        // 4 MB would fit into the 8 MB block, so a different address shows that blocks do not pass
        // between threads.
        EXPECT_NE(p, big);
        sd_kept_free(p);
        EXPECT_GE(sd_kept_bytes(), 4 * MB);
    }).join();
    sd_kept_release();
    EXPECT_EQ(sd_kept_bytes(), 0u);
    // A request of 2^40 bytes, 1 TiB, is expected to fail and must be answered with a null
    // pointer.
    EXPECT_EQ(sd_kept_alloc((size_t)1 << 40), nullptr);
}

namespace {

// taps is the kernel length and stride the output columns per input column. tails says whether a
// stream's overhang is carried in and out, bias whether one is added.
struct ConvtCase {
    const char* what;
    int rows, in_ch, taps, stride;
    std::vector<int32_t> lengths;
    bool tails, bias;
};

// A transposed convolution on its panel of taps: products then the whole-array overlap-add, or
// block by block (sd_panel_convt); the output and the tails it leaves.
struct Convt {
    ConvtCase c;
    int64_t total = 0;
    std::vector<int64_t> offsets;
    std::vector<float> w, in, bias;
    std::vector<std::vector<float>> tails;
    // Its address is the key for this object's panel.
    int owner = 0;
    const sd_panel* p = nullptr;
    explicit Convt(const ConvtCase& cs) : c(cs) {
        for (int32_t n : c.lengths) offsets.push_back(total), total += n;
        w = randomFloats((size_t)c.taps * c.in_ch * c.rows, 40);  // [tap][in][out]
        in = randomFloats((size_t)c.in_ch * (size_t)total, 41);
        bias = randomFloats((size_t)c.rows, 42);
        // The overhang of a stream. With 100 columns, 6 taps and stride 3 the products reach (100
        // - 1) * 3 + 6 = 303 columns: 300 are output and D = 3 go into the tail. With taps equal
        // to stride D is 0, and a one-column placeholder keeps the vector from being empty.
        const int D = c.taps - c.stride;
        for (size_t i = 0; i < c.lengths.size(); ++i)
            tails.push_back(randomFloats((size_t)c.rows * (size_t)(D > 0 ? D : 1), 50 + (unsigned)i));
        // The taps are registered as groups of a kernel-1 convolution. Since w is laid out
        // [tap][in][out], output rows lie 1 apart, input channels c.rows apart and taps in_ch *
        // rows apart.
        EXPECT_EQ(sd_panel_add(&owner, w.data(), c.rows, c.in_ch, 1, c.taps, 1, (size_t)c.rows,
                               (size_t)c.in_ch * c.rows),
                  0);
        p = sd_panel_find(w.data(), c.rows, c.in_ch, 1, c.taps);
    }
    // The body runs before the members are destroyed, so the panel leaves the table while w still
    // exists.
    ~Convt() { sd_panel_release(&owner); }
    // Both ways update the tails in t in place and report through rc, so a caller that compares
    // them must give each its own copy.
    std::vector<float> run(bool blocked, std::vector<std::vector<float>>& t, int* rc) const {
        const int64_t out_total = total * c.stride;
        std::vector<float> out((size_t)c.rows * (size_t)out_total, 99.0f);
        std::vector<float*> tp;
        for (auto& v : t) tp.push_back(v.data());
        float* const* tails_in = c.tails ? tp.data() : nullptr;
        const float* b = c.bias ? bias.data() : nullptr;
        if (blocked) {
            *rc = sd_panel_convt(p, out.data(), out_total, in.data(), total, (int)c.lengths.size(), offsets.data(),
                                 c.lengths.data(), c.stride, b, tails_in);
            return out;
        }
        // One row for each pair of tap and output channel, not yet shifted to its place in the
        // output.
        std::vector<float> P((size_t)c.taps * c.rows * (size_t)total);
        *rc = sd_panel_conv(p, P.data(), (size_t)total, in.data(), (size_t)total, (int)c.lengths.size(), offsets.data(),
                            c.lengths.data(), nullptr, 1, nullptr);
        // The bias is withheld from the products and handed over here, because an output column
        // sums several overlapping taps and would otherwise receive it more than once.
        if (*rc == 0)
            *rc = sd_convt_overlap(out.data(), out_total, P.data(), total, c.rows, c.taps, c.stride,
                                   (int)c.lengths.size(), offsets.data(), c.lengths.data(), b, tails_in);
        return out;
    }
};

// Fields after the description are rows, in_ch, taps, stride, lengths, tails, bias. The overhang,
// taps minus stride, is 3, 2, 1, 0 and 2 columns in turn.
const ConvtCase kConvtCases[] = {
    {"one stream over several blocks", 12, 20, 6, 3, {100}, true, true},
    {"an empty stream and a one-column stream, no bias", 13, 7, 4, 2, {50, 0, 1, 70}, true, false},
    {"fewer taps than twice the stride", 8, 5, 3, 2, {40, 9}, true, true},
    {"as many taps as the stride: no overlap", 10, 6, 2, 2, {33}, true, true},
    {"no tails carried", 24, 300, 4, 2, {64, 17}, false, true},
};

}  // namespace

TEST(PanelConv, TransposedBlocksGiveTheBitsOfTheProductThenTheOverlapAdd) {
    if (!sd_panels_on()) GTEST_SKIP() << "weight panels switched off (QWEN_SD_PANELS=0)";
    const int isas[] = {QWEN_ISA_SCALAR, QWEN_ISA_AVX2, QWEN_ISA_AVX512};
    for (const ConvtCase& cs : kConvtCases) {
        const Convt cv(cs);
        ASSERT_NE(cv.p, nullptr);
        for (int li = 0; li < levels(); ++li) {
            Forced forced(isas[li]);
            for (int threads : {1, 3, 4}) {
                SCOPED_TRACE(testing::Message() << cs.what << ", isa " << isas[li] << ", threads " << threads);
                Threads th(threads);
                // Both runs must start from the same tails, and each overwrites its own, hence two
                // copies.
                std::vector<std::vector<float>> t_whole = cv.tails, t_blocked = cv.tails;
                // -2 is none of the codes these tests expect (0, 1 and -1), so a result that was
                // never set is noticed.
                int rc_whole = -2, rc_blocked = -2;
                const std::vector<float> want = cv.run(false, t_whole, &rc_whole);
                const std::vector<float> got = cv.run(true, t_blocked, &rc_blocked);
                ASSERT_EQ(rc_whole, 0);
                ASSERT_EQ(rc_blocked, 0);
                EXPECT_EQ(differingBits(got, want), 0u) << "of " << want.size();
                // The tails are the next call's input, so equal output alone is not enough: a
                // wrong tail would only show one call later.
                for (size_t s = 0; s < t_whole.size(); ++s)
                    EXPECT_EQ(memcmp(t_whole[s].data(), t_blocked[s].data(), t_whole[s].size() * sizeof(float)), 0)
                        << "tail of stream " << s;
            }
        }
    }
}

// Shapes it does not run are left to the whole-array form with nothing written.
TEST(PanelConv, TransposedBlocksDeclineMoreTapsThanTwiceTheStrideAndVeryWideProducts) {
    if (!sd_panels_on()) GTEST_SKIP() << "weight panels switched off (QWEN_SD_PANELS=0)";
    // The first case has 5 taps, more than 2 * 2. The second has 16 taps, exactly 2 * 8, so only
    // its 768 * 16 = 12288 product rows can be the reason to decline.
    for (const ConvtCase& cs : {ConvtCase{"", 6, 4, 5, 2, {20}, true, true}, ConvtCase{"", 768, 4, 16, 8, {20}, true, true}}) {
        const Convt cv(cs);
        std::vector<std::vector<float>> t = cv.tails;
        int rc = -2;
        const std::vector<float> out = cv.run(true, t, &rc);
        // 1 means declined, not failed. Output and tails must be as they were, so that the caller
        // can run the whole-array form on the same buffers.
        EXPECT_EQ(rc, 1) << cs.rows;
        for (float v : out) ASSERT_EQ(v, 99.0f);
        EXPECT_EQ(memcmp(t[0].data(), cv.tails[0].data(), t[0].size() * sizeof(float)), 0);
    }
}

namespace {

// histories says whether streams carry earlier columns, snakes whether the two activations are
// applied.
struct UnitCase {
    const char* what;
    int channels, dilation;
    std::vector<int32_t> lengths;
    bool histories, snakes;
};

struct Unit {
    UnitCase c;
    // The first convolution has kernel 7, so it reaches back 6 * dilation columns; the second has
    // kernel 1 and needs no history.
    int H;
    int64_t total = 0;
    std::vector<int64_t> offsets;
    std::vector<float> w1, b1, w2, b2, a1, g1, a2, g2, y;
    // One block per stream, channels rows of H columns. These are inputs of the first convolution,
    // so they hold values after the activation, not raw y.
    std::vector<std::vector<float>> hist;
    int owner = 0;
    explicit Unit(const UnitCase& cs) : c(cs), H(6 * cs.dilation) {
        for (int32_t n : c.lengths) offsets.push_back(total), total += n;
        const size_t m = (size_t)c.channels;
        w1 = uniform(m * m * 7, 1, -0.2f, 0.2f);
        b1 = uniform(m, 2, -0.5f, 0.5f);
        w2 = uniform(m * m, 3, -0.3f, 0.3f);
        b2 = uniform(m, 4, -0.5f, 0.5f);
        a1 = uniform(m, 5, -0.5f, 0.5f);
        g1 = uniform(m, 6, -0.5f, 0.5f);
        a2 = uniform(m, 7, -0.5f, 0.5f);
        g2 = uniform(m, 8, -0.5f, 0.5f);
        y = uniform(m * (size_t)(total > 0 ? total : 1), 9, -2.0f, 2.0f);
        for (size_t i = 0; i < c.lengths.size(); ++i) hist.push_back(uniform(m * (size_t)H, 20 + (unsigned)i, -1.0f, 1.0f));
        // Both weights need a panel: staged() looks them up by address and dimensions, and
        // sd_residual_unit declines when one is absent.
        EXPECT_EQ(sd_panel_add(&owner, w1.data(), c.channels, c.channels, 7, 1, m * 7, 1, 0), 0);
        EXPECT_EQ(sd_panel_add(&owner, w2.data(), c.channels, c.channels, 1, 1, m, 1, 0), 0);
    }
    ~Unit() { sd_panel_release(&owner); }
    // Null activation pointers stand for a unit without activations. The struct only borrows this
    // object's arrays and must not outlive it.
    sd_residual_weights weights() const {
        return sd_residual_weights{c.snakes ? a1.data() : nullptr, c.snakes ? g1.data() : nullptr, w1.data(), b1.data(),
                                   c.snakes ? a2.data() : nullptr, c.snakes ? g2.data() : nullptr, w2.data(), b2.data(),
                                   7,                              c.dilation};
    }
    // The unit stage by stage; the histories advance as the decoder's stage-by-stage loop does.
    std::vector<float> staged(std::vector<std::vector<float>>& h) const {
        const int m = c.channels;
        const size_t n = (size_t)m * (size_t)total;
        std::vector<float> work(n), mid(n), out(n);
        // y is left unchanged, as it is added back at the end; work holds what the first
        // convolution reads and what the histories are later taken from.
        if (c.snakes) qwen_snake_activation_to(work.data(), y.data(), m, (int)total, a1.data(), g1.data());
        else work = y;
        std::vector<const float*> hp;
        for (const auto& v : h) hp.push_back(v.data());
        const sd_panel* p1 = sd_panel_find(w1.data(), m, m, 7, 1);
        const sd_panel* p2 = sd_panel_find(w2.data(), m, m, 1, 1);
        EXPECT_EQ(sd_panel_conv(p1, mid.data(), (size_t)total, work.data(), (size_t)total, (int)c.lengths.size(),
                                offsets.data(), c.lengths.data(), c.histories ? hp.data() : nullptr, c.dilation,
                                b1.data()),
                  0);
        // In place, since the values before the activation are not needed again.
        if (c.snakes) qwen_snake_activation(mid.data(), m, (int)total, a2.data(), g2.data());
        EXPECT_EQ(sd_panel_conv(p2, out.data(), (size_t)total, mid.data(), (size_t)total, (int)c.lengths.size(),
                                offsets.data(), c.lengths.data(), nullptr, 1, b2.data()),
                  0);
        // The skip connection: the untouched input is added to the result of the two convolutions.
        for (size_t i = 0; i < n; ++i) out[i] = y[i] + out[i];
        for (size_t s = 0; s < c.lengths.size(); ++s) {
            const int len = c.lengths[s];
            for (int ch = 0; ch < m && c.histories; ++ch) {
                // The new history is the last H columns of the old one followed by the stream.
                // With H = 54 and 20 new columns, 34 old ones stay and move to the front; an empty
                // stream leaves the history as it was.
                std::vector<float> joined(h[s].begin() + (size_t)ch * H, h[s].begin() + (size_t)(ch + 1) * H);
                const float* row = work.data() + (size_t)ch * total + offsets[s];
                joined.insert(joined.end(), row, row + len);
                std::copy(joined.end() - H, joined.end(), h[s].begin() + (size_t)ch * H);
            }
        }
        return out;
    }
    // Runs the same work in a single call, which advances the histories in h in place through the
    // pointers in hp.
    std::vector<float> blocked(std::vector<std::vector<float>>& h, int* rc) const {
        std::vector<float> out((size_t)c.channels * (size_t)total, 99.0f);
        std::vector<float*> hp;
        for (auto& v : h) hp.push_back(v.data());
        const sd_residual_weights rw = weights();
        *rc = sd_residual_unit(out.data(), y.data(), c.channels, total, (int)c.lengths.size(), offsets.data(),
                               c.lengths.data(), &rw, c.histories ? hp.data() : nullptr);
        return out;
    }
};

// With dilation 9 the history is 54 columns, so the stream of 20 keeps part of its old history and
// the empty one keeps it all.
const UnitCase kUnitCases[] = {
    {"one stream over blocks narrower than its history", 12, 9, {150}, true, true},
    {"history longer than a block; an empty stream; a stream shorter than its history", 40, 9, {300, 0, 20}, true,
     true},
    {"no histories: zeros before every stream", 13, 3, {5, 100, 64}, false, true},
    {"no activations", 24, 2, {90, 45}, true, false},
    {"channels over several column blocks of both products", 300, 1, {200, 33}, true, true},
};

}  // namespace

TEST(ResidualUnit, BlocksGiveTheBitsOfTheStageByStageUnitAndTheSameHistories) {
    if (!sd_panels_on()) GTEST_SKIP() << "weight panels switched off (QWEN_SD_PANELS=0)";
    const int isas[] = {QWEN_ISA_SCALAR, QWEN_ISA_AVX2, QWEN_ISA_AVX512};
    for (const UnitCase& cs : kUnitCases) {
        const Unit u(cs);
        for (int li = 0; li < levels(); ++li) {
            Forced forced(isas[li]);
            for (int threads : {1, 3, 4}) {
                SCOPED_TRACE(testing::Message() << cs.what << ", isa " << isas[li] << ", threads " << threads);
                Threads th(threads);
                // Each form advances its own copy, so both start from the same histories and can
                // be compared afterwards.
                std::vector<std::vector<float>> h_staged = u.hist, h_blocked = u.hist;
                const std::vector<float> want = u.staged(h_staged);
                int rc = -2;
                const std::vector<float> got = u.blocked(h_blocked, &rc);
                // A return of 1 would mean the unit was declined and out still holds 99, so here
                // it counts as a failure.
                ASSERT_EQ(rc, 0);
                EXPECT_EQ(differingBits(got, want), 0u) << "of " << want.size();
                for (size_t s = 0; s < h_staged.size(); ++s)
                    EXPECT_EQ(memcmp(h_staged[s].data(), h_blocked[s].data(), h_staged[s].size() * sizeof(float)), 0)
                        << "history of stream " << s;
            }
        }
    }
}

// A unit it does not run is left to the stage-by-stage form with nothing written: weights without
// panels, and channels so many that a block would be too narrow.
TEST(ResidualUnit, DeclinesWithoutPanelsAndForVeryWideUnits) {
    const int32_t lengths[] = {40};
    const int64_t offsets[] = {0};
    {
        const Unit u(UnitCase{"", 8, 1, {40}, true, true});
        // The same 8 * 8 * 7 size as the registered weight but another address, so the lookup
        // finds no panel.
        const std::vector<float> other = uniform(8 * 8 * 7, 30, -1.0f, 1.0f);
        sd_residual_weights rw = u.weights();
        rw.conv1_w = other.data();  // no panel for this weight
        std::vector<float> out(8 * 40, 99.0f);
        EXPECT_EQ(sd_residual_unit(out.data(), u.y.data(), 8, 40, 1, offsets, lengths, &rw, nullptr), 1);
        for (float v : out) ASSERT_EQ(v, 99.0f);
        // Output and input may not be the same array, as the input is still needed for the final
        // addition. These weights gave 1 just above, so -1 also shows that the arguments are
        // checked before the panels are looked up.
        EXPECT_EQ(sd_residual_unit(out.data(), out.data(), 8, 40, 1, offsets, lengths, &rw, nullptr), -1);
    }
    // Both weights have panels here, so the width of 768 channels alone makes the unit decline.
    const Unit wide(UnitCase{"", 768, 9, {40}, true, true});
    const sd_residual_weights rw = wide.weights();
    std::vector<float> out((size_t)768 * 40, 99.0f);
    EXPECT_EQ(sd_residual_unit(out.data(), wide.y.data(), 768, 40, 1, offsets, lengths, &rw, nullptr), 1);
    for (float v : out) ASSERT_EQ(v, 99.0f);
}
