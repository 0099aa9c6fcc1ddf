// The Links page's displayed links: the per-item semantic limit, the two switches with the pairs shown while
// manual links are hidden, visibility, and the one-entry memo.

#include <gtest/gtest.h>

#include <functional>

#include "graph/scene/DisplayedLinksCache.hpp"

namespace tessaril::graph {
namespace {

ItemLink semantic(std::string id, std::string a, std::string b, std::optional<double> score) {
    // The score is optional: a semantic link without one is still a candidate, but ranks behind
    // the scored ones.
    return ItemLink{std::move(id), std::move(a), std::move(b), 0, ItemLink::Kind::semantic, score};
}
ItemLink manual(std::string id, std::string a, std::string b) {
    return ItemLink{std::move(id), std::move(a), std::move(b), 0, ItemLink::Kind::manual, std::nullopt};
}
std::vector<std::string> ids(const std::vector<ItemLink>& links) {
    std::vector<std::string> result;
    for (const auto& link : links) result.push_back(link.id);
    return result;
}

// Item "a" has five semantic links (0.9, 0.8, 0.7, 0.6, none); when `fullPartner` the 0.8 partner "b" already
// holds three stronger ones.
std::vector<ItemLink> fan(bool fullPartner) {
    // The order matters to the memo test, which changes links by index: 1 is s8, 2 is s7, 3 is s6
    // and 4 is the unscored s0.
    std::vector<ItemLink> links{semantic("s9", "a", "p9", 0.9), semantic("s8", "a", "b", 0.8),
                                semantic("s7", "a", "p7", 0.7), semantic("s6", "a", "p6", 0.6),
                                semantic("s0", "a", "p0", std::nullopt)};
    // With a limit of 3, the links at 0.95 use up b's places, so s8 is refused at b's end even
    // though a has room. Item a then fills its third place with s6.
    if (fullPartner)
        for (const auto* other : {"x", "y", "z"})
            links.push_back(semantic(std::string("b") + other, "b", other, 0.95));
    return links;
}

TEST(GraphDisplayedLinks, TheTable) {
    // Holds one link for each reason to drop: a self link that would win on score, and m3, whose
    // far end is missing from the visible set in one row below.
    const std::vector<ItemLink> mixed{manual("m1", "a", "b"), manual("m2", "c", "b"),
                                      semantic("s1", "a", "c", 0.5), semantic("self", "a", "a", 0.99),
                                      manual("m3", "a", "off")};
    struct Case {
        const char* name;
        std::vector<ItemLink> links;
        // No set means no filtering by visibility, whereas an empty set hides everything.
        std::optional<std::set<std::string>> visible;
        bool manual = true, semantic = true;
        int limit = 3;
        // Pairs whose manual links still show while the manual switch is off; in the table a and b
        // keep m1 that way.
        ManualLinkPairs pairs;
        std::vector<std::string> expected;
    };
    // The expected ids are in output order: manual links come before semantic ones, and semantic
    // ones go from strong to weak, as in bx, by, bz, s9, s7, s6.
    const std::vector<Case> cases{
        {"limit 3", fan(false), std::nullopt, true, true, 3, {}, {"s9", "s8", "s7"}},
        {"full partner", fan(true), std::nullopt, true, true, 3, {}, {"bx", "by", "bz", "s9", "s7", "s6"}},
        {"stored 0 acts as 1", fan(false), std::nullopt, true, true, 0, {}, {"s9"}},
        {"semantic off", mixed, std::nullopt, true, false, 3, {}, {"m1", "m2", "m3"}},
        {"manual off: temporary pairs only", mixed, std::nullopt, false, false, 3, {{"a", "b"}}, {"m1"}},
        {"one end off the canvas",
         mixed,
         std::set<std::string>{"a", "b", "c"},
         true,
         true,
         3,
         {},
         {"m1", "m2", "s1"}},
        {"nothing visible", mixed, std::set<std::string>{}, true, true, 3, {}, {}},
    };
    for (const auto& c : cases) {
        // A new cache for each row, so that no result can come from the memo of an earlier row.
        GraphDisplayedLinksCache cache;
        EXPECT_EQ(ids(cache.links(c.links, c.visible, c.manual, c.semantic, c.limit, c.pairs)), c.expected)
            << c.name;
    }
}

TEST(GraphDisplayedLinks, EqualInputsComputeOnceAndAnyFieldCountsAsAChange) {
    GraphDisplayedLinksCache cache;
    auto links = fan(false);
    const auto first = cache.links(links, std::nullopt, true, true, 3, {});
    EXPECT_EQ(cache.links(links, std::nullopt, true, true, 3, {}), first);
    EXPECT_EQ(cache.computations(), 1);
    // createdAt has no effect on which links are shown, yet it counts as a change because the
    // returned links carry it.
    links[4].createdAt = 7;
    cache.links(links, std::nullopt, true, true, 3, {});
    EXPECT_EQ(cache.computations(), 2);
    // The former last link now leads with 0.95, which pushes s7 (0.7) out of the three places.
    links[4].score = 0.95;
    EXPECT_EQ(ids(cache.links(links, std::nullopt, true, true, 3, {})),
              (std::vector<std::string>{"s0", "s9", "s8"}));
    cache.links(links, std::set<std::string>{"a"}, true, true, 3, {});
    cache.links(links, std::set<std::string>{"a"}, true, true, 3, {{"a", "b"}});
    cache.links(links, std::set<std::string>{"a"}, true, true, 3, {{"a", "b"}});
    // Two so far, then one each for the new score, the visible set and the pairs; the repeated
    // call adds nothing, which makes 5.
    EXPECT_EQ(cache.computations(), 5);
    // Ids of links and of their ends, the visible ids, the switches and the limit each count as a change.
    const std::vector<std::function<void(std::vector<ItemLink>&, std::set<std::string>&, bool&, bool&, int&)>> changes{
        [](auto& l, auto&, auto&, auto&, auto&) { l[1].id = "s8x"; },
        [](auto& l, auto&, auto&, auto&, auto&) { l[1].targetItemID = "c"; },
        [](auto& l, auto&, auto&, auto&, auto&) { l[2].sourceItemID = "ab"; },
        [](auto& l, auto&, auto&, auto&, auto&) { l[3].kind = ItemLink::Kind::manual; },
        [](auto&, auto& v, auto&, auto&, auto&) { v = {"a", "p9"}; },
        [](auto&, auto& v, auto&, auto&, auto&) { v = {"a", "p8"}; },
        [](auto&, auto&, auto& m, auto&, auto&) { m = false; },
        [](auto&, auto&, auto&, auto& s, auto&) { s = false; },
        [](auto&, auto&, auto&, auto&, auto& n) { n = 2; },
    };
    std::set<std::string> visible{"a"};
    bool manualOn = true, semanticOn = true;
    int limit = 3;
    int expected = cache.computations();
    for (const auto& change : changes) {
        // The changes pile up, since each works on what the earlier ones left. The two visible
        // sets with p9 and p8 have the same size, so comparing sizes would not be enough.
        change(links, visible, manualOn, semanticOn, limit);
        cache.links(links, visible, manualOn, semanticOn, limit, {});
        EXPECT_EQ(cache.computations(), ++expected);
        // The same call again must be answered from the memo, which shows that the changed input
        // replaced the old entry.
        cache.links(links, visible, manualOn, semanticOn, limit, {});
        EXPECT_EQ(cache.computations(), expected);
    }
    visible = {"a", "b", "p6", "p7", "p8", "p9"};
    // After the changes s8x ends at c, s7 starts at ab and s0 ends at p0, none of them visible. s6
    // is manual by now, so it comes before s9.
    EXPECT_EQ(ids(cache.links(links, visible, true, true, 3, {})), (std::vector<std::string>{"s6", "s9"}));
}

}  // namespace
}  // namespace tessaril::graph
