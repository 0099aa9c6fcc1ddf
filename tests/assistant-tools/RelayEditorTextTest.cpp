// The relay editor text patchers: only the sections that changed are rewritten, clashes are refused,
// version lines and task markers are carried into the editor's text, and the human notes keep the
// user's layout.

#include <gtest/gtest.h>

#include "assistant/relay/RelayEditorText.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/relay/RelayDocument.hpp"

namespace tessaril::test {
namespace {

class RelayEditorTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(sandbox.path());
        platform::SettingsStore::standard()->set("appLanguage", "en-US");
    }
    static RelayDocument document() {
        RelayDocument relay;
        relay.language = "en";
        relay.name = "Launch";
        relay.revision = 3;
        relay.updatedAt = "2026-12-18T10:00:00Z";
        relay.goal = "Ship the site";
        relay.requirements = "No downtime";
        relay.progress = "Started";
        relay.tasks = {{"T0000000a", "Write copy", false, std::nullopt, ""},
                       {"T0000000b", "Check links", true, std::nullopt, "Codex"}};
        relay.human = "Call Anna first";
        relay.context = "Kick-off done";
        relay.help = RelayDocument::instructionsText(RelayDocument::helpText("en"));
        return relay;
    }
    static std::string replaced(std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    }

    TempDir sandbox;
    ScopedEnvironment environment;
};

TEST_F(RelayEditorTextTest, RebaseReplacesOnlyTheChangedSections) {
    const std::string base = document().markdown();
    // The user's own layout: blank lines inside the human notes.
    const std::string editor = replaced(base, "Call Anna first", "\n\nCall Anna first\n");
    RelayDocument stored = document();
    stored.goal = "Ship the site in March";
    stored.revision = 4;
    const std::string latest = stored.markdown();

    // Nothing typed since the save: the store's goal arrives, the editor's layout and version line stay.
    const std::string rebased = rebaseEditorText(editor, editor, latest, "en");
    EXPECT_NE(rebased.find("Ship the site in March\n"), std::string::npos) << rebased;
    EXPECT_NE(rebased.find("\n\nCall Anna first\n"), std::string::npos) << rebased;
    EXPECT_EQ(rebased.find(RelayDocument::localizedHeading("version", "en") + ": 4"), std::string::npos) << rebased;

    // Typed after the save: both the user's progress and the store's goal survive.
    const std::string typed = replaced(editor, "Started", "Half way");
    const std::string merged = rebaseEditorText(editor, typed, latest, "en");
    EXPECT_NE(merged.find("Half way"), std::string::npos);
    EXPECT_NE(merged.find("Ship the site in March"), std::string::npos);

    // Both changed the goal differently: a clash.
    const std::string clashing = replaced(editor, "Ship the site", "Ship the app");
    try {
        rebaseEditorText(editor, clashing, latest, "en");
        ADD_FAILURE() << "no clash";
    } catch (const RelayError& error) {
        EXPECT_EQ(error.code(), "manualConflict");
    }

    // The version lines follow the store.
    const std::string carried = carryRelayMetadataLines(latest, rebased);
    EXPECT_NE(carried.find(RelayDocument::localizedHeading("version", "en") + ": 4"), std::string::npos) << carried;
    EXPECT_NE(carried.find("\n\nCall Anna first\n"), std::string::npos);
}

TEST_F(RelayEditorTextTest, RebaseRewritesTheTaskListWhenTasksChanged) {
    const std::string base = document().markdown();
    RelayDocument stored = document();
    stored.tasks[0].completed = true;
    stored.tasks.push_back({"T0000000c", "Announce", false, std::nullopt, ""});
    const std::string rebased = rebaseEditorText(base, base, stored.markdown(), "en");
    const RelayDocument parsed = RelayDocument::parse(rebased, "en", false);
    ASSERT_EQ(parsed.tasks.size(), 3u);
    EXPECT_TRUE(parsed.tasks[0].completed);
    EXPECT_EQ(parsed.tasks[2].id, "T0000000c");
}

TEST_F(RelayEditorTextTest, StampingGivesEveryTaskLineItsMarker) {
    const std::string base = document().markdown();
    const std::string marker = " <!-- tessaril-ai-task:T0000000a -->";
    const std::string unmarked = replaced(base, "Write copy" + marker, "Write copy");
    const std::string stamped = stampRelayTaskMarkers(unmarked, "en");
    const RelayDocument parsed = RelayDocument::parse(stamped, "en", false);  // refuses a line without a marker
    ASSERT_EQ(parsed.tasks.size(), 2u);
    EXPECT_EQ(parsed.tasks[1].id, "T0000000b");
    EXPECT_EQ(stampRelayTaskMarkers(base, "en"), base);

    // Each task line as an older version or the user left it, and the line the stamping makes of it (the
    // identifier of a legacy prefix is the task's own, so it stays the same).
    struct Line {
        const char* what;
        std::string before;
        std::string after;
    };
    const Line lines[] = {
        {"a legacy identifier prefix", "- [ ] T0000000a: Write copy", "- [ ] Write copy" + marker},
        {"a legacy prefix on a done task", "- [x] T0000000a: Write copy", "- [x] Write copy" + marker},
        {"a marker of the right task", "- [ ] Write copy" + marker, "- [ ] Write copy" + marker},
    };
    for (const auto& c : lines) {
        const std::string text = replaced(base, "- [ ] Write copy" + marker, c.before);
        EXPECT_EQ(stampRelayTaskMarkers(text, "en"), replaced(base, "- [ ] Write copy" + marker, c.after)) << c.what;
    }
    // Task-like lines outside the task section are the user's own text.
    const std::string notes = replaced(base, "Call Anna first", "- [ ] Call Anna first\n- [x] T0000000c: Book a room");
    EXPECT_EQ(stampRelayTaskMarkers(notes, "en"), notes);
}

TEST_F(RelayEditorTextTest, ASectionsBodyRunsToTheLineBreakBeforeTheNextHeading) {
    RelayDocument relay = document();
    relay.requirements.clear();
    const std::string text = relay.markdown();
    const auto heading = [](const char* key) { return "\n## " + RelayDocument::localizedHeading(key, "en") + "\n"; };
    struct Case {
        const char* key;
        std::string body;
        std::string followedBy;
    };
    const Case cases[] = {
        {"goal", "Ship the site\n", heading("requirements")},
        {"requirements", "", heading("progress")},
        {"progress", "Started\n", heading("tasks")},
    };
    for (const auto& c : cases) {
        const auto range = relaySectionBodyRange(c.key, text, "en");
        ASSERT_TRUE(range.has_value()) << c.key << "\n" << text;
        EXPECT_EQ(text.substr(range->first, range->second - range->first), c.body) << c.key;
        EXPECT_EQ(text.substr(range->second, c.followedBy.size()), c.followedBy) << c.key;
    }
    EXPECT_FALSE(relaySectionBodyRange("goal", "# Not a relay\n", "en").has_value());
}

TEST_F(RelayEditorTextTest, HumanNotesKeepTheUsersLayoutOnlyForWhitespace) {
    const std::string stored = document().markdown();
    const std::string spaced = replaced(stored, "Call Anna first", "\n  Call Anna first\n");
    EXPECT_EQ(keepRelayHumanNotesLayout(spaced, stored), spaced);
    // Any white space counts, the ideographic space and a no-break space included.
    const std::string wide = replaced(stored, "Call Anna first", "\xE3\x80\x80" "Call Anna first" "\xC2\xA0");
    EXPECT_EQ(keepRelayHumanNotesLayout(wide, stored), wide);
    const std::string different = replaced(stored, "Call Anna first", "Call Ben first");
    EXPECT_EQ(keepRelayHumanNotesLayout(different, stored), stored);
    EXPECT_EQ(keepRelayHumanNotesLayout("no relay here", stored), stored);
}

}  // namespace
}  // namespace tessaril::test
