// Keeping the note editor in step with a relay after a save: what the user typed since the save merges
// with what the store holds (here an assistant's update), the version line follows the store, and a clash
// leaves the typed text with the conflict message.

#include <gtest/gtest.h>

#include <QTest>

#include "app/assistant/AppShellAssistantTools.hpp"
#include "app/shell/AppShellState.hpp"
#include "tests/support/UiHarness.hpp"
#include "vault/VaultStore.hpp"
#include "vault/relay/RelayDocument.hpp"

namespace tessaril {
namespace {

using assistant::AIJSON;
using test::UiHarness;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

struct RelayInEditor {
    explicit RelayInEditor(UiHarness& harness) : shell(harness.shell()), tools(shell) {
        VaultStore::installNoteParser();
        store = std::make_shared<VaultStore>(harness.root() / "vault");
        shell.store = store;
        created = store->createRelayDocument(
            AIJSON(AIJSON::Object{{"request_id", "c"}, {"name", "Launch"}, {"goal", "Ship the site"},
                                  {"task_changes", AIJSON::Array{AIJSON::Object{{"operation", "create"}, {"text", "Write copy"}}}}}),
            "en", platform::systemClock().now());
        id = *created.value("relay").value("relay_id").stringValue();
        saved = store->readNoteText(id);
        shell.activeNote = store->fetchItem(id);
        shell.noteText = saved;
        shell.noteSavedText = saved;
    }
    ~RelayInEditor() {
        VaultStore::setParsedNoteBuilder({});
        VaultStore::setNoteImageLinkSnapshotter({});
    }
    // An assistant's update of the stored relay.
    void assistantUpdates(const std::string& tool, AIJSON::Object changes) {
        AIJSON::Object arguments{{"request_id", "u-" + tool},
                                 {"relay_id", id},
                                 {"expected_version", created.value("relay").value("version")},
                                 {"read_token", created.value("relay").value("read_token")}};
        for (auto& [key, value] : changes) arguments[key] = value;
        store->applyRelayUpdate(AIJSON(arguments), tool);
    }
    AppShellState& shell;
    AppShellAssistantTools tools;
    std::shared_ptr<VaultStore> store;
    AIJSON created;
    std::string id, saved;
};

TEST(RelayEditorSync, TypedTextMergesWithTheStoredUpdate) {
    UiHarness harness;
    RelayInEditor relay(harness);
    relay.assistantUpdates("update_relay", {{"current_progress", "Copy drafted"}, {"relay_context", "Drafts in folder"}});
    const std::string stored = relay.store->readNoteText(relay.id);
    // Typed after the save began: the human notes.
    relay.shell.editorRevision += 1;
    const std::string typed = replaced(relay.saved, "## " + RelayDocument::localizedHeading("human", "en") + "\n",
                                       "## " + RelayDocument::localizedHeading("human", "en") + "\nAsk Anna\n");
    relay.shell.noteText = typed;
    relay.tools.syncRelayEditorAfterSave(relay.id, relay.shell.editorRevision - 1, relay.saved);
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.shell.noteSavedText == stored; }, 30'000));
    const std::string text = relay.shell.noteText();
    EXPECT_NE(text.find("Ask Anna"), std::string::npos) << text;
    EXPECT_NE(text.find("Copy drafted"), std::string::npos) << text;
    EXPECT_NE(text.find(RelayDocument::localizedHeading("version", "en") + ": 2"), std::string::npos) << text;
    EXPECT_FALSE(relay.shell.noteSaveError().has_value());
}

TEST(RelayEditorSync, AClashKeepsTheTypedTextAndShowsTheConflict) {
    UiHarness harness;
    RelayInEditor relay(harness);
    relay.assistantUpdates("update_relay_goal", {{"goal", "Ship the app"}});
    const std::string typed = replaced(relay.saved, "Ship the site", "Ship the site in March");
    relay.shell.noteText = typed;
    relay.tools.syncRelayEditorAfterSave(relay.id, relay.shell.editorRevision, relay.saved);
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.shell.noteSaveError().has_value(); }, 30'000));
    EXPECT_EQ(*relay.shell.noteSaveError(), RelayError("manualConflict").localizedDescription());
    EXPECT_EQ(relay.shell.noteText(), typed);
    EXPECT_EQ(relay.shell.noteSavedText, relay.saved);
}

}  // namespace
}  // namespace tessaril
