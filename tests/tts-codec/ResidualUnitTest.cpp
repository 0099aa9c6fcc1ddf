// The decoder's residual unit run block by block (sd_residual_unit) against the same unit run
// stage by stage over whole arrays: activation, kernel-7 panel convolution with each stream's
// history, activation, kernel-1 panel product, residual add. Both must give the same bits on every
// instruction set and thread count, and leave the same histories.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tts-service/codec/sd_conv.h"
#include "tts-service/kernels/qwen_conv.h"
#include "tts-service/kernels/qwen_kernels.h"

namespace {

// A fixed seed gives the same values on every run of one build, so a mismatch can be reproduced.
std::vector<float> uniform(size_t n, unsigned seed, float lo, float hi) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

// Forces an instruction set for the life of the object. The destructor passes -1 and not the level
// that was in force before, so these objects must not be nested.
struct Forced {
    explicit Forced(int level) { qwen_isa_force(level); }
    ~Forced() { qwen_isa_force(-1); }
};

// The old count is read in the initialiser, before the body changes it, and is put back on leaving
// the scope, even when an assertion returns early.
struct Threads {
    int saved;
    explicit Threads(int n) : saved(qwen_get_threads()) { qwen_set_threads(n); }
    ~Threads() { qwen_set_threads(saved); }
};

// lengths has one entry per stream. With histories off both forms get a null history pointer, and
// with snakes off the activation pointers are null.
struct Case {
    const char* what;
    int channels, dilation;
    std::vector<int32_t> lengths;
    bool histories, snakes;
};

// The input, weights and starting histories of one case, shared by both forms. Panels are
// registered under the address of owner and found by the address of the weights, so a Unit must
// not be copied, nor w1 and w2 resized, after construction.
struct Unit {
    Case c;
    int H;
    int64_t total = 0;
    std::vector<int64_t> offsets;
    std::vector<float> w1, b1, w2, b2, a1, g1, a2, g2, y;
    std::vector<std::vector<float>> hist;
    int owner = 0;
    // A kernel of 7 reaches 6 steps of the dilation back, so dilation 9 needs 54 earlier samples
    // per channel.
    explicit Unit(const Case& cs) : c(cs), H(6 * cs.dilation) {
        // Streams lie back to back: lengths 300, 0 and 20 give offsets 0, 300 and 300 and a total
        // of 320.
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
        // One row of total samples per channel, with every stream side by side in the row. At
        // least one column is allocated even when the total is zero.
        y = uniform(m * (size_t)(total > 0 ? total : 1), 9, -2.0f, 2.0f);
        // Each stream gets its own seed, so a form that mixed up two streams' histories would give
        // different results.
        for (size_t i = 0; i < c.lengths.size(); ++i) hist.push_back(uniform(m * (size_t)H, 20 + (unsigned)i, -1.0f, 1.0f));
        EXPECT_EQ(sd_panel_add(&owner, w1.data(), c.channels, c.channels, 7, 1, m * 7, 1, 0), 0);
        EXPECT_EQ(sd_panel_add(&owner, w2.data(), c.channels, c.channels, 1, 1, m, 1, 0), 0);
    }
    // The body runs before the members are destroyed, so the panels are gone before the weights
    // they are looked up by.
    ~Unit() { sd_panel_release(&owner); }
    // The struct only borrows pointers into this Unit and must not outlive it.
    sd_residual_weights weights() const {
        return sd_residual_weights{c.snakes ? a1.data() : nullptr, c.snakes ? g1.data() : nullptr, w1.data(), b1.data(),
                                   c.snakes ? a2.data() : nullptr, c.snakes ? g2.data() : nullptr, w2.data(), b2.data(),
                                   7,                              c.dilation};
    }
    // The unit stage by stage; the histories advance as the decoder's stage-by-stage loop does.
    std::vector<float> staged(std::vector<std::vector<float>>& h) const {
        const int m = c.channels;
        const size_t n = (size_t)m * (size_t)total;
        // work keeps the activated input to the end, because the histories are taken from it and
        // not from y.
        std::vector<float> work(n), mid(n), out(n);
        // The activation writes to a separate array since y is needed unchanged for the residual
        // add.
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
        if (c.snakes) qwen_snake_activation(mid.data(), m, (int)total, a2.data(), g2.data());
        // A kernel of 1 looks at the current sample only, so it takes no history.
        EXPECT_EQ(sd_panel_conv(p2, out.data(), (size_t)total, mid.data(), (size_t)total, (int)c.lengths.size(),
                                offsets.data(), c.lengths.data(), nullptr, 1, b2.data()),
                  0);
        for (size_t i = 0; i < n; ++i) out[i] = y[i] + out[i];
        for (size_t s = 0; s < c.lengths.size(); ++s) {
            const int len = c.lengths[s];
            for (int ch = 0; ch < m && c.histories; ++ch) {
                // The old history and the new samples are joined and the last H are kept. With H =
                // 54 a stream of 20 keeps 34 old samples followed by its 20 new ones, and an empty
                // stream keeps its history as it was.
                std::vector<float> joined(h[s].begin() + (size_t)ch * H, h[s].begin() + (size_t)(ch + 1) * H);
                const float* row = work.data() + (size_t)ch * total + offsets[s];
                joined.insert(joined.end(), row, row + len);
                std::copy(joined.end() - H, joined.end(), h[s].begin() + (size_t)ch * H);
            }
        }
        return out;
    }
    std::vector<float> blocked(std::vector<std::vector<float>>& h, int* rc) const {
        // The fill of 99 makes a sample that was never written show up in the comparison.
        std::vector<float> out((size_t)c.channels * (size_t)total, 99.0f);
        std::vector<float*> hp;
        for (auto& v : h) hp.push_back(v.data());
        const sd_residual_weights rw = weights();
        *rc = sd_residual_unit(out.data(), y.data(), c.channels, total, (int)c.lengths.size(), offsets.data(),
                               c.lengths.data(), &rw, c.histories ? hp.data() : nullptr);
        return out;
    }
};

const Case kCases[] = {
    {"one stream over blocks narrower than its history", 12, 9, {150}, true, true},
    {"history longer than a block; an empty stream; a stream shorter than its history", 40, 9, {300, 0, 20}, true,
     true},
    {"no histories: zeros before every stream", 13, 3, {5, 100, 64}, false, true},
    {"no activations", 24, 2, {90, 45}, true, false},
    {"channels over several column blocks of both products", 300, 1, {200, 33}, true, true},
};

// How many leading entries of the isas table this machine can run; scalar is always one of them.
// The table must stay in this order.
int levels() { return qwen_isa_detected() >= QWEN_ISA_AVX512 ? 3 : qwen_isa_detected() >= QWEN_ISA_AVX2 ? 2 : 1; }

}  // namespace

TEST(ResidualUnit, BlocksGiveTheBitsOfTheStageByStageUnitAndTheSameHistories) {
    if (!sd_panels_on()) GTEST_SKIP() << "weight panels switched off (QWEN_SD_PANELS=0)";
    const int isas[] = {QWEN_ISA_SCALAR, QWEN_ISA_AVX2, QWEN_ISA_AVX512};
    for (const Case& cs : kCases) {
        // Built once per case, so the same panels serve each forced instruction set and thread
        // count.
        const Unit u(cs);
        for (int li = 0; li < levels(); ++li) {
            Forced forced(isas[li]);
            for (int threads : {1, 4}) {
                SCOPED_TRACE(testing::Message() << cs.what << ", isa " << isas[li] << ", threads " << threads);
                Threads th(threads);
                // Both forms advance the histories in place, so each run starts from fresh copies.
                std::vector<std::vector<float>> h_staged = u.hist, h_blocked = u.hist;
                const std::vector<float> want = u.staged(h_staged);
                // A value none of the calls here is expected to return, so a code that was never
                // set fails the check.
                int rc = -2;
                const std::vector<float> got = u.blocked(h_blocked, &rc);
                ASSERT_EQ(rc, 0);
                size_t wrong = 0;
                // Comparing bytes tells 0.0 from -0.0, which == would not. Mismatches are counted
                // so that a failure prints one number instead of thousands of lines.
                for (size_t i = 0; i < want.size(); ++i) wrong += memcmp(&got[i], &want[i], sizeof(float)) != 0;
                EXPECT_EQ(wrong, 0u) << "of " << want.size();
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
        const Unit u(Case{"", 8, 1, {40}, true, true});
        // It has the size of the registered weight but another address, so the lookup finds no
        // panel for it.
        const std::vector<float> other = uniform(8 * 8 * 7, 30, -1.0f, 1.0f);
        sd_residual_weights rw = u.weights();
        rw.conv1_w = other.data();  // no panel for this weight
        std::vector<float> out(8 * 40, 99.0f);
        EXPECT_EQ(sd_residual_unit(out.data(), u.y.data(), 8, 40, 1, offsets, lengths, &rw, nullptr), 1);
        for (float v : out) ASSERT_EQ(v, 99.0f);
        // Output and input are the same array here. The weight still has no panel, yet the result
        // is -1 and not 1, so this misuse is detected before the unit is declined.
        EXPECT_EQ(sd_residual_unit(out.data(), out.data(), 8, 40, 1, offsets, lengths, &rw, nullptr), -1);
    }
    // Constructing the Unit registers panels for both weights, so this one is declined for its
    // width and not for a missing panel.
    const Unit wide(Case{"", 768, 9, {40}, true, true});
    const sd_residual_weights rw = wide.weights();
    std::vector<float> out((size_t)768 * 40, 99.0f);
    EXPECT_EQ(sd_residual_unit(out.data(), wide.y.data(), 768, 40, 1, offsets, lengths, &rw, nullptr), 1);
    for (float v : out) ASSERT_EQ(v, 99.0f);
}
