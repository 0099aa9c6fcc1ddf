// The Links page's displayed links on 10,000 items and 30,000 links (a third manual, the rest semantic with
// scores): a re-render with nothing changed (the one-entry memo compares its inputs and returns the stored
// result) against a full run of the rule (visibility, per-item semantic limit, switches) in the same process.
// Run by hand: tessaril_links_displayed_bench [rounds]. Prints p50, p95 and max in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/links/FrameSummary.hpp"
#include "graph/scene/DisplayedLinksCache.hpp"
#include "graph/scene/SceneGeometry.hpp"

namespace {

using namespace tessaril;
using Clock = std::chrono::steady_clock;

using bench::Summary;
using bench::summarize;

std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n * 7919);
    return text;
}

template <typename Step>
Summary measure(int rounds, Step step) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        step();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return summarize(std::move(times));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    constexpr int kItems = 10'000;
    constexpr int kLinks = 30'000;
    std::mt19937 random(42);
    std::uniform_int_distribution<int> pick(0, kItems - 1);
    std::uniform_real_distribution<double> score(0.3, 1.0);
    std::vector<ItemLink> links;
    links.reserve(kLinks);
    for (int i = 0; i < kLinks; ++i) {
        const int a = pick(random);
        int b = pick(random);
        if (b == a) b = (a + 1) % kItems;
        const bool manual = i % 3 == 0;
        links.push_back(ItemLink{uuid(kItems + i), uuid(a), uuid(b), 1'700'000'000'000 + i,
                                 manual ? ItemLink::Kind::manual : ItemLink::Kind::semantic,
                                 manual ? std::nullopt : std::optional<double>(score(random))});
    }
    std::set<std::string> visible;
    for (int i = 0; i < kItems; ++i) visible.insert(uuid(i));
    const std::optional<std::set<std::string>> visibleIDs = visible;

    graph::GraphDisplayedLinksCache cache;
    std::size_t shown = cache.links(links, visibleIDs, true, true, 3, {}).size();
    const auto hit =
        measure(rounds, [&] { shown += cache.links(links, visibleIDs, true, true, 3, {}).size(); });
    const auto full = measure(rounds, [&] {
        graph::GraphDisplayedLinksCache fresh;
        shown += fresh.links(links, visibleIDs, true, true, 3, {}).size();
    });
    const auto rule = measure(rounds, [&] { shown += graph::displayedGraphLinks(links, 3).size(); });
    std::printf("%d items, %d links, %d rounds (computations of the memo: %d)\n", kItems, kLinks, rounds,
                cache.computations());
    std::printf("re-render, memo hit      p50 %.3f  p95 %.3f  max %.3f ms\n", hit.p50, hit.p95, hit.max);
    std::printf("full computation (memo)  p50 %.3f  p95 %.3f  max %.3f ms\n", full.p50, full.p95, full.max);
    std::printf("displayedGraphLinks only p50 %.3f  p95 %.3f  max %.3f ms\n", rule.p50, rule.p95, rule.max);
    return shown == 0 ? 1 : 0;
}
