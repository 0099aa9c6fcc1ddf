/*
 * Checks how long names are shortened for labels and how nodes move so that other nodes no longer
 * cover their labels. The clearance tests share one scene in which b covers a's label, and pass it
 * to optimizeLabelClearance with a fixed text measurer, so that the expected points can be worked
 * out by hand. The optimiser changes the nodes in place, within limits set by a clock and a stop
 * token. A stepping clock shows at which reading it gives up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "graph/layout/GraphLabelText.hpp"
#include "graph/layout/RelationshipMapLayout.hpp"
#include "vault/UnicodeText.hpp"

namespace tessaril::graph {
namespace {

namespace RML = RelationshipMapLayout;

TEST(GraphLabelText, ShortName) {
    const std::string combining = "e\xCC\x81";  // é as e + combining acute: one character
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one emoji
    std::string emoji25;
    for (int i = 0; i < 25; ++i) emoji25 += family;
    std::string accents25;
    for (int i = 0; i < 25; ++i) accents25 += combining;
    // Up to 24 characters stay whole; longer names keep the first 11 and the last 10 around an
    // ellipsis. The 25 letters a to y thus lose l, m, n and o.
    const struct {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"24 whole", "abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
        {"25 shortened", "abcdefghijklmnopqrstuvwxy", "abcdefghijk\u2026pqrstuvwxy"},
        {"empty", "", ""},
        {"CJK", "关于图谱布局的一份很长很长很长很长的笔记文件名称.md", "关于图谱布局的一份很长\u2026的笔记文件名称.md"},
    };
    for (const auto& c : cases) EXPECT_EQ(graphShortName(c.input), c.expected) << c.name;
    // Emoji and combining sequences are cut between characters: 11 + 1 + 10 characters, never a broken one.
    for (const auto& input : {emoji25, accents25}) {
        const auto shortName = graphShortName(input);
        // One family emoji takes 18 bytes and five code points, so counting either of those would
        // give another result than 22.
        EXPECT_EQ(unicode_text::characterCount(shortName), 22u);
        EXPECT_TRUE(unicode_text::isValidUTF8(shortName));
    }
    // Compared with whole emoji put together here, so a cut between code points, which would still
    // be valid UTF-8, fails as well.
    EXPECT_EQ(graphShortName(emoji25), [&] {
        std::string s;
        for (int i = 0; i < 11; ++i) s += family;
        s += "\u2026";
        for (int i = 0; i < 10; ++i) s += family;
        return s;
    }());
}

RML::Node node(const std::string& id, Point p) {
    VaultItem item;
    item.id = id;
    item.name = id + ".md";
    return {item, std::nullopt, p};
}

ItemLink link(std::string source, std::string target) {
    ItemLink l;
    l.id = source + ">" + target;
    l.sourceItemID = std::move(source);
    l.targetItemID = std::move(target);
    return l;
}

// Labels as wide as 6.5 points a byte and 14 high.
RML::LabelMeasurer measurer() {
    // Width goes by bytes, which equals characters for the plain ASCII names used here: a.md gives
    // 4 * 6.5 = 26.
    return [](const std::string& text) { return Size{6.5 * static_cast<double>(text.size()), 14}; };
}

RML::LayoutLimits on(const platform::Clock& clock) {
    RML::LayoutLimits limits;
    limits.clock = &clock;
    return limits;
}

// Each reading of the steady time moves it on by a fixed step, so a deadline falls on a known
// reading and no test has to wait.
class SteppingClock final : public platform::Clock {
public:
    explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
    WallTime now() const override { return WallTime{}; }
    // The count goes up after use: the first reading gives the start, the third gives start + 2
    // steps.
    SteadyTime steadyNow() const override { return SteadyTime{} + step_ * reads_++; }
    bool sleepUntil(SteadyTime, const std::stop_token&) const override { return true; }
    int reads() const { return reads_; }

private:
    std::chrono::milliseconds step_;
    // Mutable because the clock interface reads time through a const method, and the reading
    // itself has to be counted.
    mutable int reads_ = 0;
};

// Node a's label (below it) lies under b; a is linked to c far away.
std::unordered_map<std::string, RML::Node> coveredLabel() {
    return {{"a", node("a", {0, 0})}, {"b", node("b", {30, -70})}, {"c", node("c", {600, 600})}};
}

TEST(GraphLabelClearance, LabelRectAndBlockers) {
    const auto nodes = coveredLabel();
    RML::LabelClearance labels(nodes, measurer());
    const Rect label = labels.labelRect("a", {0, 0});  // "a.md": 26 wide
    // 26 by 14 grows by 3 on each side to 32 by 20, centred on the node in x. The y axis points
    // up, so the label reaches from -52 to -32.
    EXPECT_EQ(label, (Rect{-16, -52, 32, 20}));
    EXPECT_EQ(labels.labelRect("missing", {0, 0}), Rect{});
    // The nearest point of the label to b is (16, -52), about 22.8 away and thus under 30. At
    // exactly 30 a node no longer counts as covering.
    EXPECT_TRUE(RML::circleMeetsRect(nodes.at("b"), label));
    EXPECT_FALSE(RML::circleMeetsRect(node("x", {0, -82}), label));     // 30 below the rectangle
    EXPECT_TRUE(RML::circleMeetsRect(node("x", {0, -81.9}), label));
}

TEST(GraphLabelClearance, CoveredLabelStepsAway) {
    platform::FakeClock clock;
    auto nodes = coveredLabel();
    RML::optimizeLabelClearance(nodes, {link("a", "c")}, {"a", "b", "c"}, measurer(), on(clock));
    // One step of 16 points straight away from b uncovers the label.
    const double length = std::hypot(30.0, 70.0);
    // The step is about (-6.3, 14.7). The label moves along with its node and is then about 38
    // from b, so one step is enough.
    EXPECT_NEAR(nodes.at("a").position.x, -30 / length * 16, 1e-9);
    EXPECT_NEAR(nodes.at("a").position.y, 70 / length * 16, 1e-9);
    EXPECT_EQ(nodes.at("b").position, (Point{30, -70}));  // unlinked: never moved
    EXPECT_EQ(nodes.at("c").position, (Point{600, 600}));  // label clear: not moved
}

TEST(GraphLabelClearance, NothingMovesWithoutLinksOrTime) {
    platform::FakeClock clock;
    const auto start = coveredLabel();
    // The first reading sets the deadline. With steps of 1000 ms the second is already too late;
    // with 500 ms the second still passes and the third stops the search. Without a usable link
    // the clock is not read at all.
    const struct {
        const char* name;
        std::vector<ItemLink> links;
        std::chrono::milliseconds step;
        int reads;
    } cases[] = {
        {"no links", {}, std::chrono::milliseconds(0), 0},
        {"self and dangling links only", {link("a", "a"), link("a", "gone")}, std::chrono::milliseconds(0), 0},
        {"deadline before the first node", {link("a", "c")}, std::chrono::milliseconds(1000), 2},
        {"deadline inside the search", {link("a", "c")}, std::chrono::milliseconds(500), 3},
    };
    for (const auto& c : cases) {
        auto nodes = start;
        SteppingClock stepping(c.step);
        RML::optimizeLabelClearance(nodes, c.links, {"a", "b", "c"}, measurer(), on(stepping));
        for (const auto& [id, n] : start) EXPECT_EQ(nodes.at(id).position, n.position) << c.name << " " << id;
        // Ties down where the clock is read, so one more or one fewer reading in the optimiser
        // fails here even if no node moves.
        EXPECT_EQ(stepping.reads(), c.reads) << c.name;
    }
    auto nodes = start;
    std::stop_source stop;
    stop.request_stop();
    RML::LayoutLimits limits = on(clock);
    // The rest of the input is the same as in the test where a does step away, so the stop request
    // alone keeps it in place.
    limits.stop = stop.get_token();
    RML::optimizeLabelClearance(nodes, {link("a", "c")}, {"a", "b", "c"}, measurer(), limits);
    EXPECT_EQ(nodes.at("a").position, (Point{0, 0}));
}

TEST(GraphLabelClearance, NoMoveThatAddsCrossings) {
    platform::FakeClock clock;
    // The only way out of b's shadow runs a's link to c across the link d–e.
    auto nodes = coveredLabel();
    nodes["c"] = node("c", {-200, 40});
    // At x = -100 the link from a to c passes at y = 20, just under d. After the first step it
    // passes at about 27 and cuts d–e.
    nodes["d"] = node("d", {-100, 22});
    nodes["e"] = node("e", {-100, 300});
    const std::vector<ItemLink> links{link("a", "c"), link("d", "e")};
    const double length = std::hypot(30.0, 70.0);
    const Point firstStep{-30 / length * 16, 70 / length * 16};
    // These two checks prove the scene itself: no crossing at the start, one after the step that
    // would otherwise be taken.
    EXPECT_EQ(RML::incidentCrossingCount("a", {0, 0}, nodes, links), 0);
    EXPECT_EQ(RML::incidentCrossingCount("a", firstStep, nodes, links), 1);
    RML::optimizeLabelClearance(nodes, links, {"a", "b", "c", "d", "e"}, measurer(), on(clock));
    RML::PositionMap positions;
    for (const auto& [id, n] : nodes) positions[id] = n.position;
    EXPECT_EQ(RML::linkCrossingCount(positions, links), 0);
    // Leaves open whether a stays or finds another way out; it must just not take the crossing
    // step.
    EXPECT_NE(nodes.at("a").position, firstStep);
}

}  // namespace
}  // namespace tessaril::graph
