// The pure values of the tab strip: which tabs fit, the live order of a drag, the hover-card timing.

#include <gtest/gtest.h>

#include "app/documents/DocumentTabValues.hpp"

namespace tessaril {
namespace {

std::vector<std::string> ids(int count) {
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) result.push_back("t" + std::to_string(i));
    return result;
}

TEST(VisibleTabIDs, FitsAsManyAsTheWidthAllows) {
    struct Row {
        int count;
        double width;
        std::optional<std::string> active;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows{
        {0, 1000, std::nullopt, {}},
        {3, 2000, std::nullopt, {"t0", "t1", "t2"}},
        {5, 700, std::nullopt, {"t0", "t1", "t2", "t3"}},  // 664 / 160 = 4
        {5, 800, std::nullopt, {"t0", "t1", "t2", "t3", "t4"}},  // exactly fits at 160 each
        {5, 799, std::nullopt, {"t0", "t1", "t2", "t3"}},  // one short: the overflow button leaves 763 / 160 = 4
        {5, 196, std::nullopt, {"t0"}},                    // 160 left after the overflow button
        {5, 195, std::nullopt, {"t0"}},                    // 159 left: still one
        {5, 356, std::nullopt, {"t0", "t1"}},              // 320 left after the overflow button
        {5, 355, std::nullopt, {"t0"}},
        {5, 100, std::nullopt, {"t0"}},
        {5, 100, std::string("t4"), {"t4"}},
        {3, 150, std::string("t2"), {"t2"}},                // at least one, the active one
        {2, -40, std::nullopt, {"t0"}},                     // a negative width counts as 0
        {5, 700, std::string("t4"), {"t0", "t1", "t2", "t4"}},
        {5, 700, std::string("zz"), {"t0", "t1", "t2", "t3"}},  // an active id that is not a tab changes nothing
    };
    for (const Row& row : rows)
        EXPECT_EQ(visibleTabIDs(ids(row.count), row.active, row.width), row.expected) << row.count << " @ " << row.width;
}

// The hover card's location line: the inbox is the root, other places keep their name under it.
TEST(DocumentTabLocationLine, TheInboxIsTheRoot) {
    const std::pair<const char*, const char*> cases[] = {
        {"inbox/Reports/q3.pdf", "/Reports/q3.pdf"},
        {"archive/a.txt", "/archive/a.txt"},
        {"inbox", "/"},
        {"inboxes/a.txt", "/inboxes/a.txt"},
        {"/already/rooted.txt", "/already/rooted.txt"},
        {"", "/"},
    };
    for (const auto& [path, line] : cases) EXPECT_EQ(documentTabLocationLine(path), line) << path;
}

TEST(DocumentTabDragOrder, RoundsHalvesAwayFromZeroAndClamps) {
    const DocumentTabDragOrder order{{"a", "b", "c", "d"}, "a", 0};
    EXPECT_EQ(order.reorderedIDs(240, 160), (std::vector<std::string>{"b", "c", "a", "d"}));  // 1.5 -> 2
    EXPECT_EQ(order.reorderedIDs(79, 160), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(order.reorderedIDs(10'000, 160), (std::vector<std::string>{"b", "c", "d", "a"}));
    EXPECT_EQ(order.reorderedIDs(240, 0), order.ids);
    const DocumentTabDragOrder back{{"search", "a", "b"}, "b", 1};
    EXPECT_EQ(back.reorderedIDs(-400, 100), (std::vector<std::string>{"search", "b", "a"}));  // never before index 1
    const DocumentTabDragOrder halfBack{{"a", "b", "c"}, "c", 0};
    EXPECT_EQ(halfBack.reorderedIDs(-150, 100), (std::vector<std::string>{"c", "a", "b"}));  // -1.5 -> -2
    EXPECT_EQ(halfBack.reorderedIDs(-149, 100), (std::vector<std::string>{"a", "c", "b"}));
}

TEST(DocumentTabHoverSession, ShowsAfterHalfASecondAndLingers) {
    DocumentTabHoverSession session;
    session.pointerEntered("a", 10.0);
    session.resolveDeadline(10.4);
    EXPECT_FALSE(session.presentedItemID);
    session.resolveDeadline(10.5);
    EXPECT_EQ(session.presentedItemID, "a");
    session.pointerEntered("b", 10.6);  // switches at once
    EXPECT_EQ(session.presentedItemID, "b");
    EXPECT_FALSE(session.deadline);
    session.pointerExited("b", 11.0);
    EXPECT_EQ(session.deadline, 11.2);
    session.pointerEntered("b", 11.1);  // back within 0.2 s: the card stays
    EXPECT_EQ(session.presentedItemID, "b");
    session.pointerExited("b", 12.0);
    session.resolveDeadline(12.19);
    EXPECT_EQ(session.presentedItemID, "b");
    session.resolveDeadline(12.2);
    EXPECT_FALSE(session.presentedItemID);
    // Leaving before the deadline shows nothing.
    DocumentTabHoverSession early;
    early.pointerEntered("a", 0);
    early.pointerExited("a", 0.4);
    early.resolveDeadline(1.0);
    EXPECT_FALSE(early.presentedItemID);
}

// The steps that run without the strip's timer: an expired pending hide seen by the next enter or exit, and
// an exit reported for a tab the pointer is not on.
TEST(DocumentTabHoverSession, EnterAndExitWithoutTheTimer) {
    using Session = DocumentTabHoverSession;
    using Id = std::optional<std::string>;
    struct Row {
        const char* what;
        Session start;
        bool enter;
        const char* itemID;
        double now;
        Session expected;
    };
    const Row rows[] = {
        {"entering after the hide expired starts a new wait", {Id("a"), 5.2, std::nullopt}, true, "b", 5.3,
         {std::nullopt, 5.8, Id("b")}},
        {"entering at the hide deadline starts a new wait", {Id("a"), 5.2, std::nullopt}, true, "b", 5.2,
         {std::nullopt, 5.7, Id("b")}},
        {"entering before the hide expired keeps the card", {Id("a"), 5.2, std::nullopt}, true, "b", 5.1,
         {Id("b"), std::nullopt, Id("b")}},
        {"entering the tab under the pointer changes nothing", {std::nullopt, 3.5, Id("a")}, true, "a", 9,
         {std::nullopt, 3.5, Id("a")}},
        {"leaving another tab changes nothing", {Id("a"), std::nullopt, Id("a")}, false, "b", 4,
         {Id("a"), std::nullopt, Id("a")}},
        {"leaving before the card shows cancels the wait", {std::nullopt, 3.5, Id("a")}, false, "a", 3.2,
         {std::nullopt, std::nullopt, std::nullopt}},
        {"a late exit after the hide expired clears the card", {Id("a"), 5.2, std::nullopt}, false, "a", 5.2,
         {std::nullopt, std::nullopt, std::nullopt}},
        {"a late exit before the hide expired keeps it", {Id("a"), 5.2, std::nullopt}, false, "a", 5.1,
         {Id("a"), 5.2, std::nullopt}},
    };
    for (const auto& row : rows) {
        Session session = row.start;
        if (row.enter) session.pointerEntered(row.itemID, row.now);
        else session.pointerExited(row.itemID, row.now);
        EXPECT_EQ(session, row.expected) << row.what;
    }
}

}  // namespace
}  // namespace tessaril
