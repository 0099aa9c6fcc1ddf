// The pool of costly engines: reused by key while work goes on, at most a few waiting per key, all let go a
// quiet moment after the last one came back, and made anew when work starts again.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "extraction/IdleEnginePool.hpp"

using namespace tessaril;
using namespace std::chrono_literals;

namespace {

struct CountedEngine {
    explicit CountedEngine(std::atomic<int>& alive) : alive(alive) { ++alive; }
    ~CountedEngine() { --alive; }
    std::atomic<int>& alive;
    std::string key;
    int uses = 0;
};

}  // namespace

TEST(IdleEnginePool, EnginesAreReusedByKeyAndLetGoAQuietMomentAfterTheLastUse) {
    platform::FakeClock clock;
    std::atomic<int> alive{0}, made{0}, resets{0};
    extraction::IdleEnginePool<CountedEngine> pool(
        clock,
        [&](const std::string& key) {
            if (key == "missing") throw std::runtime_error("no such language data");
            ++made;
            auto engine = std::make_unique<CountedEngine>(alive);
            engine->key = key;
            return engine;
        },
        [&](CountedEngine&) { ++resets; }, 30s, 2);

    {
        auto a = pool.take("eng");
        auto b = pool.take("eng");
        auto c = pool.take("eng");
        auto d = pool.take("chi_sim+eng");
        EXPECT_EQ(made.load(), 4);
        EXPECT_EQ(d->key, "chi_sim+eng");
    }
    // Two of the three "eng" engines wait (the limit), the third is gone at once; every one was reset.
    EXPECT_EQ(resets.load(), 4);
    EXPECT_EQ(pool.idleCount(), 3u);
    EXPECT_EQ(alive.load(), 3);
    {
        auto again = pool.take("eng");
        ++again->uses;
        EXPECT_EQ(made.load(), 4) << "an idle engine of the key is taken before a new one is made";
    }
    EXPECT_THROW(pool.take("missing"), std::runtime_error);

    // Work that goes on keeps them: each return moves the release back.
    for (int i = 0; i < 2000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock.sleepers(), 1) << "the release waits for the quiet moment";
    clock.advance(20s);
    { auto busy = pool.take("eng"); }
    clock.advance(20s);
    EXPECT_EQ(alive.load(), 3);

    clock.advance(11s);
    for (int i = 0; i < 2000 && alive.load() > 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(alive.load(), 0);
    EXPECT_EQ(pool.idleCount(), 0u);
    { auto fresh = pool.take("eng"); }
    EXPECT_EQ(made.load(), 5);
}
