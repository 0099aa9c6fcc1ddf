// The library facet's plain rules: importance levels, toast parameters and the fitted tag name, import
// progress, the folder walk after a trash, the link picker's folder, link pairs, the crossing count and the
// move destination check over a real folder tree.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/library/LibraryValues.hpp"
#include "app/search/SearchText.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
// These serve as inputs only and never as expected results, since nan compares unequal to itself
// and would fail EXPECT_EQ.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(LibraryValues, ImportanceLevelRoundsHalvesAwayAndRefusesNonPositiveScores) {
    // The level is the score times ten, rounded and capped at 10: 0.449 gives 4.49 and so 4, 0.95
    // gives 9.5 and so 10, 3.0 stops at 10. No level differs from level 0: a score of 0.0 has
    // none, while 0.04 rounds down to 0.
    const std::vector<std::pair<std::optional<double>, std::optional<int>>> cases{
        {std::nullopt, std::nullopt}, {0.0, std::nullopt}, {-1.0, std::nullopt}, {0.04, 0}, {0.05, 1},
        {0.449, 4},                   {0.95, 10},          {3.0, 10},            {inf, std::nullopt}, {nan, std::nullopt}};
    for (const auto& [score, level] : cases)
        EXPECT_EQ(library::importanceLevel(score), level) << (score ? std::to_string(*score) : "none");
}

TEST(LibraryValues, ImportProgressIsClampedAndNoneStaysIndeterminate) {
    // nan needs its own answer, because ordinary comparisons with it are false and a plain clamp
    // would let it through. A missing value must stay missing rather than become 0.0.
    const std::vector<std::pair<std::optional<double>, std::optional<double>>> cases{
        {1.7, 1.0}, {-0.2, 0.0}, {nan, 0.0}, {std::nullopt, std::nullopt}, {0.25, 0.25}, {-inf, 0.0}, {inf, 1.0}};
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(library::clampedImportProgress(given), expected) << (given ? std::to_string(*given) : "none");
}

TEST(LibraryValues, ToastParametersFollowTheNotificationRules) {
    // Turns the outcome of make into a comparable value: nullopt when the parameters are accepted,
    // otherwise the name of the reason. Another exception type is not caught here and fails the
    // test.
    const auto validationIssue = [](const std::string& text, std::optional<double> duration) -> std::optional<std::string> {
        try {
            LightNotification::make(LightNotificationKind::info, text, duration);
            return std::nullopt;
        } catch (const LightNotification::ValidationError& error) {
            return error.reason == LightNotification::ValidationError::Reason::invalidText ? "invalidText"
                                                                                           : "invalidDuration";
        }
    };
    const std::string thirtyTwo(32, 'a');
    const std::string thirtyThree(33, 'a');
    // Both limits are inclusive: 32 characters pass and 33 do not, and 3.0 and 16.0 pass while 2.9
    // and 16.1 do not. Whitespace around the text is tolerated, but a line break inside it is
    // refused. The Chinese text has 11 characters in 33 UTF-8 bytes, so counting bytes would
    // wrongly refuse it.
    const std::vector<std::tuple<std::string, std::optional<double>, std::optional<std::string>>> cases{
        {"Saved", std::nullopt, std::nullopt},
        {"  Saved \n", 3.0, std::nullopt},
        {thirtyTwo, 16.0, std::nullopt},
        {"三十二个汉字也可以显示", 6.0, std::nullopt},
        {thirtyThree, std::nullopt, "invalidText"},
        {"   \n ", std::nullopt, "invalidText"},
        {"two\nlines", std::nullopt, "invalidText"},
        {"ok", 2.9, "invalidDuration"},
        {"ok", 16.1, "invalidDuration"},
        {"ok", inf, "invalidDuration"},
        {"ok", nan, "invalidDuration"},
    };
    for (const auto& [text, duration, issue] : cases)
        EXPECT_EQ(validationIssue(text, duration), issue) << text;
}

TEST(LibraryValues, ALongTagNameIsCutSoTheToastHasExactlyThirtyTwoCharacters) {
    const auto build = [](const std::string& name) { return "已为 3 个文件添加“" + name + "”"; };
    const std::string longName = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
    // The message takes 12 characters without the name, which leaves 20 of the 32: the first 19
    // characters of the 30-character name and the ellipsis. The cut falls inside the name, so the
    // closing quotation mark survives.
    const auto fitted = library::fittedTagToast(longName, build);
    EXPECT_EQ(search::text::characterCount(fitted), 32u);
    EXPECT_NE(fitted.find("\u2026”"), std::string::npos);
    EXPECT_EQ(library::fittedTagToast("短", build), build("短"));
    // A message that leaves no room keeps one character and the ellipsis (and is then too long to show).
    const auto crowded = [](const std::string& name) { return std::string(31, 'x') + name; };
    std::string expected(31, 'x');
    expected += "a\u2026";
    EXPECT_EQ(library::fittedTagToast("abc", crowded), expected);
}

TEST(LibraryValues, TheFilesPageWalksUpToTheNearestRemainingFolder) {
    const std::vector<std::string> folders{"inbox", "inbox/A", "inbox/A/B"};
    // Components are dropped from the end until a listed folder matches: inbox/A/B/C/D loses D,
    // then C, and stops at inbox/A/B. A folder that still exists is returned unchanged.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"inbox/A/B", "inbox/A/B"}, {"inbox/A/B/C/D", "inbox/A/B"}, {"inbox/A/X", "inbox/A"},
        {"inbox/Gone/Deeper", "inbox"}, {"inbox", "inbox"}};
    for (const auto& [current, expected] : cases) EXPECT_EQ(library::nearestRemainingFolder(current, folders), expected);
}

TEST(LibraryValues, TheLinkPickerOpensAtTheItemsFolder) {
    EXPECT_EQ(library::linkPickerInitialDirectory("inbox/Projects/a.pdf"), "inbox/Projects");
    EXPECT_EQ(library::linkPickerInitialDirectory("inbox/a.pdf"), "inbox");
    // A path with no folder, or one outside the inbox, falls back to the inbox itself.
    EXPECT_EQ(library::linkPickerInitialDirectory("a.pdf"), "inbox");
    EXPECT_EQ(library::linkPickerInitialDirectory("outside/a.pdf"), "inbox");
}

TEST(LibraryValues, LinkPairsKeepTheLowerIdFirst) {
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(RelationshipLinkPair::of("b", "a"), (RelationshipLinkPair{"a", "b"}));
    EXPECT_EQ(RelationshipLinkPair::of("a", "b"), RelationshipLinkPair::of("b", "a"));
    EXPECT_EQ(RelationshipLinkPair::of("a", "a"), (RelationshipLinkPair{"a", "a"}));
}

// Builds a link whose id is derived from its ends, so different end pairs in a case get different
// ids.
ItemLink link(const std::string& source, const std::string& target) {
    ItemLink value;
    value.id = source + "-" + target;
    value.sourceItemID = source;
    value.targetItemID = target;
    return value;
}

TEST(LibraryValues, CrossingCountCountsOnlyProperCrossingsOfSegmentsWithDistinctEnds) {
    // v1 to v2 is a vertical at x = 0, and the a, b and c pairs are horizontals at y = -5, 0 and 5
    // that it crosses. t1 is another item at the same point as v2, and k1 to k2 lies on top of b1
    // to b2.
    const std::map<std::string, GraphPoint> positions{
        {"v1", {0, -10}}, {"v2", {0, 10}},  {"a1", {-5, -5}}, {"a2", {5, -5}}, {"b1", {-5, 0}}, {"b2", {5, 0}},
        {"c1", {-5, 5}},  {"c2", {5, 5}},   {"t1", {0, 10}},  {"t2", {7, 10}}, {"k1", {1, 0}},  {"k2", {3, 0}}};
    struct Case {
        std::vector<ItemLink> links;
        int expected;
        const char* what;
    };
    const std::vector<Case> cases{
        {{link("v1", "v2"), link("a1", "a2"), link("b1", "b2"), link("c1", "c2")}, 3, "one vertical over three"},
        {{link("a1", "a2"), link("b1", "b2")}, 0, "parallel"},
        {{link("v1", "v2"), link("v2", "a1")}, 0, "shared end item"},
        {{link("v1", "v2"), link("t1", "t2")}, 0, "shared end point"},
        {{link("b1", "b2"), link("k1", "k2")}, 0, "collinear overlap"},
        {{link("v1", "v2"), link("a1", "missing")}, 0, "an end without a position"},
    };
    for (const auto& testCase : cases)
        EXPECT_EQ(library::crossingCount(positions, testCase.links), testCase.expected) << testCase.what;
}

// Each test gets a new fixture object, so files added by one test do not reach the other through
// it.
class MoveCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // Parent folders are created on the way, so inbox/A and the inbox itself come from these
        // three paths.
        for (const auto* folder : {"inbox/A/A1", "inbox/B", "inbox/C"}) fs::create_directories(files / folder);
        test::writeFile(files / "inbox/A/f.txt", "f");
        test::writeFile(files / "inbox/g.txt", "g");
        fs::create_directory_symlink(files / "inbox/B", files / "inbox/link");
        fs::create_directory_symlink(files / "inbox/B", files / "inbox/C/viaLink");
    }
    // Must stay declared before files, whose initializer uses it.
    test::TempDir root{"library-move-check"};
    fs::path files = root / "files";
    // inbox/link is offered on purpose: no expected list contains it, so the check has to drop
    // links itself.
    std::vector<std::string> candidates{"inbox", "inbox/A", "inbox/A/A1", "inbox/B", "inbox/C", "inbox/link"};
};

TEST_F(MoveCheck, DestinationsLeaveOutTheItemItsChildrenItsHolderAndLinks) {
    // Moving inbox/A rules out inbox, which already holds it, inbox/A itself and its child
    // inbox/A/A1. With two files selected, the holders of both are ruled out, so inbox/A and inbox
    // go but inbox/A/A1 stays. A refused selection yields an empty list, even when only one of its
    // paths is at fault.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
        {{"inbox/A/A1"}, {"inbox", "inbox/B", "inbox/C"}},
        {{"inbox/A"}, {"inbox/B", "inbox/C"}},
        {{"inbox/A/f.txt", "inbox/g.txt"}, {"inbox/A/A1", "inbox/B", "inbox/C"}},
        // Refused selections.
        {{}, {}},
        {{"inbox"}, {}},
        {{"inbox/A", "inbox/A/f.txt"}, {}},
        {{"inbox/g.txt", "inbox/g.txt"}, {}},
        {{"inbox/A/../g.txt"}, {}},
        {{"/inbox/g.txt"}, {}},
        {{"inbox/gone.txt"}, {}},
        {{"inbox/link"}, {}},
        {{"inbox/C/viaLink"}, {}},
        {{"outside/g.txt"}, {}},
    };
    for (const auto& [selection, expected] : cases) {
        // Joined only to name the selection in a failure message.
        std::string name;
        for (const auto& path : selection) name += path + " ";
        EXPECT_EQ(library::resolveInboxPaths(selection, files, candidates), expected) << name;
    }
}

TEST_F(MoveCheck, ManagedFileURLsResolveOnlyRealEntriesInsideTheInbox) {
    EXPECT_EQ(library::managedFileURL(files, "inbox/A/f.txt"), files / "inbox/A/f.txt");
    EXPECT_EQ(library::managedFileURL(files, "inbox/A"), files / "inbox/A");
    // A folder link on the way that stays inside the inbox is resolved; the URL keeps the path as given.
    test::writeFile(files / "inbox/B/b.txt", "b");
    EXPECT_EQ(library::managedFileURL(files, "inbox/link/b.txt"), files / "inbox/link/b.txt");
    // One that leads out of the inbox is not.
    fs::create_directories(files / "outside");
    test::writeFile(files / "outside/o.txt", "o");
    // The target lies under files but beside the inbox, so the boundary being tested is the inbox
    // and not the whole managed folder.
    fs::create_directory_symlink(files / "outside", files / "inbox/away");
    // inbox/link is refused as the final entry although inbox/link/b.txt resolves through it. The
    // dotted paths would lead to the existing g.txt, so they are refused for their form, and
    // inbox/away/o.txt is a real file whose resolved place is outside.
    for (const auto* refused : {"inbox", "inbox/", "Inbox/g.txt", "inbox/gone.txt", "inbox/link", "inbox/C/viaLink",
                                "inbox/./g.txt", "inbox/A/../g.txt", "g.txt", "outside/o.txt", "inbox/away/o.txt"})
        EXPECT_EQ(library::managedFileURL(files, refused), std::nullopt) << refused;
}

}  // namespace
}  // namespace tessaril
