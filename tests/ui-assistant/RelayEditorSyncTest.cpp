// Keeping the note editor in step with a relay after a save: what the user typed since the save merges
// with what the store holds (here an assistant's update), the version line follows the store, and a clash
// leaves the typed text with the conflict message. After an assistant's write through the relay tools the
// clean editor and the resident tabs follow the store.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <QApplication>
#include <QInputMethodEvent>
#include <QTest>

#include "app/assistant/AppShellAssistantTools.hpp"
#include "app/documents/DocumentTabModel.hpp"
#include "app/shell/AppShellState.hpp"
#include "assistant/tools/AssistantToolDispatcher.hpp"
#include "tests/support/StoreHold.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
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

// The facet as the entry point makes it: the shell's own save of the open relay note ends with the editor showing
// what the store wrote (the raised version), keeping what the user typed.
TEST(RelayEditorSync, TheShellsSaveOfARelayNoteEndsInStepWithTheStore) {
    UiHarness harness;
    RelayInEditor relay(harness);
    const std::string human = "## " + RelayDocument::localizedHeading("human", "en") + "\n";
    relay.shell.noteText = replaced(relay.saved, human, human + "Ask Anna\n");
    relay.shell.noteTextDidChange();
    relay.shell.saveActiveNote();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !relay.shell.noteIsSaving(); }, 30'000));
    const std::string stored = relay.store->readNoteText(relay.id);
    EXPECT_NE(stored, relay.saved);
    EXPECT_EQ(relay.shell.noteSavedText, stored);
    const std::string text = relay.shell.noteText();
    EXPECT_NE(text.find("Ask Anna"), std::string::npos) << text;
    EXPECT_NE(text.find(RelayDocument::localizedHeading("version", "en") + ": 2"), std::string::npos) << text;
    EXPECT_FALSE(relay.shell.noteHasUnsavedChanges());
    EXPECT_FALSE(relay.shell.noteSaveError().has_value());
}

// An assistant's relay tool call through the dispatcher; the answer once it comes.
// `whileRunning` runs right after the call is made, before the answer is awaited.
AIJSON callRelayTool(AppShellAssistantTools& tools, const std::string& tool, AIJSON::Object arguments,
                     const std::function<void()>& whileRunning = {}) {
    auto reply = std::make_shared<std::optional<AIJSON>>();
    tools.dispatcher()->handleAssistantToolRequest(AIJSON(AIJSON::Object{{"tool", tool}, {"arguments", std::move(arguments)}}),
                                                   [] { return true; }, [reply](AIJSON result) { *reply = std::move(result); });
    if (whileRunning) whileRunning();
    if (!QTest::qWaitFor([&] { return reply->has_value(); }, 30'000)) return AIJSON("no answer");
    return **reply;
}
AIJSON::Object updateOf(const AIJSON& read, const std::string& requestID, AIJSON::Object changes) {
    AIJSON::Object arguments{{"request_id", requestID},
                             {"relay_id", read.value("relay").value("relay_id")},
                             {"expected_version", read.value("relay").value("version")},
                             {"read_token", read.value("relay").value("read_token")}};
    for (auto& [key, value] : changes) arguments[key] = value;
    return arguments;
}

// After an assistant's write the app shows what the store wrote: the clean editor of the relay takes the
// stored text and its tab the file's signature; an editor the user typed in during the call is left alone;
// a relay resident in a background tab has its view rebuilt when next shown.
TEST(RelayEditorSync, AnAssistantsWriteReachesTheEditorAndTheTabs) {
    UiHarness harness;
    RelayInEditor relay(harness);
    const auto url = relay.store->itemFileURL(relay.id);
    auto tab = std::make_shared<DocumentTabResources>(url);
    tab->signature = "before";
    relay.shell.documentResources[relay.id] = tab;

    AIJSON updated = callRelayTool(relay.tools, "update_relay", updateOf(relay.created, "u1", {{"current_progress", "Copy drafted"}, {"relay_context", "Drafts in folder"}}));
    ASSERT_EQ(updated.value("response"), AIJSON("completed")) << updated.sortedJSONString();
    const std::string stored = relay.store->readNoteText(relay.id);
    ASSERT_NE(stored, relay.saved);
    EXPECT_EQ(relay.shell.noteText(), stored);
    EXPECT_EQ(relay.shell.noteSavedText, stored);
    EXPECT_FALSE(relay.shell.noteSaveError().has_value());
    EXPECT_EQ(tab->signature, documentFileSignature(url));
    EXPECT_EQ(relay.shell.activeNote()->id, relay.id);

    // The user types while the write waits for the store: the editor keeps the typed text.
    const std::string typed = stored + "\nAsk Anna";
    const AIJSON latest = relay.store->loadRelayDocument(relay.id);
    AIJSON whileTyping;
    {
        auto hold = std::make_unique<test::StoreHold>(*relay.store);
        whileTyping = callRelayTool(relay.tools, "update_relay_goal", updateOf(latest, "u3", {{"goal", "Ship the site and app"}}), [&] {
            relay.shell.noteText = typed;
            relay.shell.editorRevision += 1;
            hold.reset();
        });
    }
    ASSERT_EQ(whileTyping.value("response"), AIJSON("completed")) << whileTyping.sortedJSONString();
    EXPECT_EQ(relay.shell.noteText(), typed);
    EXPECT_NE(relay.shell.noteSavedText, relay.store->readNoteText(relay.id));

    // Another relay in a background tab: its restore detail is dropped; the open editor is not touched.
    const AIJSON other = relay.store->createRelayDocument(
        AIJSON(AIJSON::Object{{"request_id", "c2"}, {"name", "Launch two"}, {"goal", "Other"}}), "en",
        platform::systemClock().now());
    const std::string otherID = *other.value("relay").value("relay_id").stringValue();
    auto background = std::make_shared<DocumentTabResources>(relay.store->itemFileURL(otherID));
    bool rebuilt = false;
    background->restoreDetail = [&rebuilt] { rebuilt = true; };
    relay.shell.documentResources[otherID] = background;
    AIJSON written = callRelayTool(relay.tools, "update_relay_goal", updateOf(other, "u4", {{"goal", "Other, sooner"}}));
    ASSERT_EQ(written.value("response"), AIJSON("completed")) << written.sortedJSONString();
    EXPECT_FALSE(background->restoreDetail);
    EXPECT_FALSE(rebuilt);
    EXPECT_EQ(relay.shell.noteText(), typed);
    EXPECT_EQ(relay.shell.activeNote()->id, relay.id);
}

std::vector<std::string> idsOf(const std::vector<VaultItem>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.id);
    return ids;
}

// After each relay tool the shell's item list is the one a full reload gives, in its order (newest first),
// and it is so already when the answer goes out, also when access was withdrawn meanwhile.
TEST(RelayEditorSync, TheItemListAfterARelayToolIsOrderedAsAFullReload) {
    UiHarness harness;
    RelayInEditor relay(harness);
    namespace fs = std::filesystem;
    // Files stamped before and after the relay.
    const auto inbox = relay.store->filesURL() / "inbox";
    fs::create_directories(inbox);
    const auto now = fs::file_time_type::clock::now();
    const std::vector<std::pair<std::string, fs::file_time_type>> files{
        {"later.txt", now + std::chrono::hours(24 * 400)}, {"soon.txt", now + std::chrono::hours(24 * 300)},
        {"old.txt", now - std::chrono::hours(24 * 400)}};
    for (const auto& [name, stamp] : files) {
        test::writeFile(inbox / name, name);
        fs::last_write_time(inbox / name, stamp);
    }
    relay.store->reconcileWithFileSystem();
    relay.shell.items = relay.store->fetchAllItems();
    ASSERT_EQ(relay.shell.items->size(), 4u);

    std::optional<std::vector<std::string>> atAnswer;
    bool withdrawn = false;
    const auto call = [&](const std::string& tool, AIJSON::Object arguments, bool withdraw = false) {
        auto reply = std::make_shared<std::optional<AIJSON>>();
        auto hold = std::make_unique<test::StoreHold>(*relay.store);
        withdrawn = false;
        relay.tools.dispatcher()->handleAssistantToolRequest(
            AIJSON(AIJSON::Object{{"tool", tool}, {"arguments", std::move(arguments)}}), [&withdrawn] { return !withdrawn; },
            [&, reply](AIJSON result) {
                atAnswer = idsOf(relay.shell.items());
                *reply = std::move(result);
            });
        withdrawn = withdraw;
        hold.reset();
        EXPECT_TRUE(QTest::qWaitFor([&] { return reply->has_value(); }, 30'000)) << tool;
        return reply->value_or(AIJSON("no answer"));
    };
    struct Step {
        std::string tool;
        std::function<AIJSON::Object()> arguments;
        bool withdraw;
        std::string response;  // the "response" member, or the error code
    };
    std::string secondID;
    const std::vector<Step> steps{
        // A new relay: listed among the files by its stamp, not appended.
        {"create_relay", [] { return AIJSON::Object{{"request_id", "c-new"}, {"name", "Second"}, {"goal", "More"}}; }, false,
         "completed"},
        // An update of the first relay: it moves ahead of the second.
        {"update_relay_goal",
         [&] { return updateOf(relay.store->loadRelayDocument(relay.id), "g1", {{"goal", "Ship the site soon"}}); }, false,
         "completed"},
        // A read changes nothing.
        {"read_relay", [&] { return AIJSON::Object{{"relay_id", relay.id}}; }, false, ""},
        // Access withdrawn while the write ran: the write shows before the refusal goes out.
        {"update_relay_goal",
         [&] { return updateOf(relay.store->loadRelayDocument(secondID), "g2", {{"goal", "More, later"}}); }, true,
         "access_disabled"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.tool);
        atAnswer.reset();
        const AIJSON answer = call(step.tool, step.arguments(), step.withdraw);
        if (!step.response.empty())
            EXPECT_NE(answer.sortedJSONString().find("\"" + step.response + "\""), std::string::npos)
                << answer.sortedJSONString();
        if (step.tool == "create_relay")
            secondID = answer.value("relay").value("relay_id").stringValue() ? *answer.value("relay").value("relay_id").stringValue() : "";
        const auto reloaded = idsOf(relay.store->fetchAllItems());
        EXPECT_EQ(idsOf(relay.shell.items()), reloaded);
        ASSERT_TRUE(atAnswer.has_value());
        EXPECT_EQ(*atAnswer, reloaded);
    }
    ASSERT_FALSE(secondID.empty());
    EXPECT_EQ(relay.shell.items->size(), 5u);
    EXPECT_EQ(relay.shell.directoryPaths(), relay.store->fetchDirectoryPaths());
}

// An input method composing in the focused note editor counts as unsaved text for the relay tools.
TEST(RelayEditorSync, ACompositionInTheFocusedEditorIsReportedToTheRelayTools) {
    UiHarness harness;
    RelayInEditor relay(harness);
    QWidget window;
    auto* editor = new ui::editor::MarkdownNativeTextView(&window);
    window.show();
    window.activateWindow();
    editor->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == editor; }, 5'000));
    EXPECT_FALSE(relay.tools.relayEditorState().isComposing);
    QInputMethodEvent preedit("ni", {});
    QApplication::sendEvent(editor, &preedit);
    ASSERT_TRUE(editor->hasMarkedText());
    EXPECT_TRUE(relay.tools.relayEditorState().isComposing);
    QInputMethodEvent commit;
    commit.setCommitString("你");
    QApplication::sendEvent(editor, &commit);
    EXPECT_FALSE(relay.tools.relayEditorState().isComposing);
}

}  // namespace
}  // namespace tessaril
