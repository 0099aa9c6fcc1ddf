// The relay creation dialog over a real vault: Create stays disabled for a blank name or goal, a
// duplicate name keeps the dialog open with the typed values and the store's message in red, and a good
// name creates the relay with its two example tasks and opens it. While a creation runs nothing closes the
// dialog; a relay written whose read-back fails stays, with the message in the dialog.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/assistant/AppShellAssistantTools.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "tests/support/PermissionsHonoured.hpp"
#include "tests/support/StoreHold.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/assistant/RelayCreationModal.hpp"
#include "ui/window/StandardModalOverlay.hpp"
#include "vault/VaultStore.hpp"
#include "vault/relay/RelayDocument.hpp"

namespace tessaril {
namespace {

using test::UiHarness;

void createOnce(UiHarness& harness, const std::string& language, ui::ThemeAppearance appearance, const std::string& suffix) {
    harness.setAppearance(appearance);
    VaultStore::installNoteParser();
    auto store = std::make_shared<VaultStore>(harness.root() / ("vault-" + suffix));
    auto& shell = harness.shell();
    shell.store = store;
    AppShellAssistantTools tools(shell);
    ui::registerRelayCreationDialog(tools);
    // An existing relay holds the name "Launch".
    store->createRelayDocument(assistant::AIJSON(assistant::AIJSON::Object{
                                   {"request_id", "seed"}, {"name", "Launch"}, {"goal", "Seeded"}}),
                               language, platform::systemClock().now());

    tools.presentRelayCreation();
    ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("relay.create.modal") != nullptr; }, 10'000));
    UiHarness::settle();
    auto* name = UiHarness::find<QLineEdit>("relay.create.name");
    auto* goal = UiHarness::find<QPlainTextEdit>("relay.create.goal");
    auto* create = UiHarness::find<QAbstractButton>("relay.create.submit");
    ASSERT_TRUE(name && goal && create);
    harness.grab("assistant", "assistant-relay-create-empty-" + suffix);
    // The standard frame of 540 by up to 570, however tall the form inside it is.
    {
        QWidget* holder = UiHarness::find("relay.create.modal");
        while (holder && !qobject_cast<ui::StandardModalOverlay*>(holder)) holder = holder->parentWidget();
        auto* frame = qobject_cast<ui::StandardModalOverlay*>(holder);
        ASSERT_TRUE(frame);
        EXPECT_FALSE(frame->options().usesContentHeight);
        EXPECT_EQ(frame->panel()->size(), QSize(540, std::min(570, frame->height())));
    }

    // Only spaces and line breaks: Create stays disabled; Return does nothing.
    name->setText("   ");
    goal->setPlainText(" \n ");
    EXPECT_FALSE(create->isEnabled());
    goal->setPlainText("Ship the site");
    EXPECT_FALSE(create->isEnabled());
    name->setText("  launch ");
    EXPECT_TRUE(create->isEnabled());

    // A duplicate name: the dialog stays with the typed values and the store's message in red.
    QWidget* modal = UiHarness::find("relay.create.modal");
    ASSERT_NE(modal, nullptr);
    const int heightBefore = modal->height();
    UiHarness::click(create);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.relayCreationError().has_value() && !shell.isCreatingRelay(); }, 30'000));
    UiHarness::settle();
    EXPECT_TRUE(shell.isRelayCreationPresented());
    EXPECT_EQ(*shell.relayCreationError(), RelayError("duplicate").localizedDescription());
    auto* error = UiHarness::find<QLabel>("relay.create.error");
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text().toStdString(), *shell.relayCreationError());
    // The frame keeps its height; the message takes room from the goal's editor, and every field and button
    // stays whole inside the dialog.
    EXPECT_EQ(modal->height(), heightBefore);
    for (QWidget* part : std::initializer_list<QWidget*>{name, goal, error, create}) {
        const QRect inDialog(part->mapTo(modal, QPoint(0, 0)), part->size());
        EXPECT_TRUE(modal->rect().contains(inDialog)) << part->objectName().toStdString();
    }
    EXPECT_EQ(name->text(), "  launch ");
    EXPECT_EQ(goal->toPlainText(), "Ship the site");
    harness.grab("assistant", "assistant-relay-create-duplicate-" + suffix);

    // Return in a text editor is a line break there, not a creation.
    goal->setFocus();
    goal->moveCursor(QTextCursor::End);
    QTest::keyClick(goal, Qt::Key_Return);
    UiHarness::settle();
    EXPECT_EQ(goal->toPlainText(), "Ship the site\n");
    EXPECT_FALSE(shell.isCreatingRelay());
    EXPECT_EQ(*shell.relayCreationError(), RelayError("duplicate").localizedDescription());

    // A good name: Return from elsewhere in the dialog creates it, and it opens with the two example tasks.
    name->setText("Website " + QString::fromStdString(suffix) + " — a rather long relay name that keeps going");
    auto* cancel = UiHarness::find<QAbstractButton>("relay.create.cancel");
    ASSERT_NE(cancel, nullptr);
    cancel->setFocus();
    UiHarness::settle();
    ASSERT_FALSE(name->hasFocus());
    QTest::keyClick(cancel, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.isRelayCreationPresented() && !shell.isCreatingRelay(); }, 30'000));
    EXPECT_FALSE(shell.relayCreationError().has_value());
    const auto relays = store->searchRelays(std::nullopt, 20, 0);
    ASSERT_EQ(relays.value("relays").arrayValue()->size(), 2u);
    std::string createdID;
    for (const auto& relay : *relays.value("relays").arrayValue())
        if (relay.value("title").stringValue()->find("Website") != std::string::npos)
            createdID = *relay.value("relay_id").stringValue();
    ASSERT_FALSE(createdID.empty()) << relays.sortedJSONString();
    const auto read = store->loadRelayDocument(createdID);
    EXPECT_EQ(read.value("relay").value("tasks").arrayValue()->size(), 2u);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto& note = shell.activeNote();
        const auto& item = shell.activeItem();
        return (note && note->id == createdID) || (item && item->id == createdID);
    }, 30'000));
    VaultStore::setParsedNoteBuilder({});
    VaultStore::setNoteImageLinkSnapshotter({});
}

TEST(RelayCreationModal, BlankFieldsDuplicateNameAndCreation) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    createOnce(harness, "en", ui::ThemeAppearance::light, "en-light");
}

TEST(RelayCreationModal, ChineseDark) {
    UiHarness harness(UiHarness::Options{false, "zh-Hans-CN", ui::ThemeAppearance::dark});
    createOnce(harness, "zh-Hans", ui::ThemeAppearance::dark, "zh-dark");
}

// The dialog shown over a fresh vault, with a name and goal typed in.
struct OpenDialog {
    explicit OpenDialog(UiHarness& harness) : harness(harness), tools(harness.shell()) {
        VaultStore::installNoteParser();
        store = std::make_shared<VaultStore>(harness.root() / "vault");
        harness.shell().store = store;
        ui::registerRelayCreationDialog(tools);
        tools.presentRelayCreation();
        ready = QTest::qWaitFor([] { return UiHarness::find("relay.create.modal") != nullptr; }, 10'000);
        UiHarness::settle();
        if (!ready) return;
        UiHarness::find<QLineEdit>("relay.create.name")->setText("Launch");
        UiHarness::find<QPlainTextEdit>("relay.create.goal")->setPlainText("Ship the site");
    }
    ~OpenDialog() {
        VaultStore::setParsedNoteBuilder({});
        VaultStore::setNoteImageLinkSnapshotter({});
    }
    static ui::StandardModalOverlay* overlay() {
        QWidget* holder = UiHarness::find("relay.create.modal");
        while (holder && !qobject_cast<ui::StandardModalOverlay*>(holder)) holder = holder->parentWidget();
        return qobject_cast<ui::StandardModalOverlay*>(holder);
    }
    std::size_t relayCount() const { return store->searchRelays(std::nullopt, 20, 0).value("relays").arrayValue()->size(); }

    UiHarness& harness;
    AppShellAssistantTools tools;
    std::shared_ptr<VaultStore> store;
    bool ready = false;
};

// While a creation runs, every way of closing the dialog is ignored and a request to present it again
// neither reopens it nor clears the message it shows; once the creation ends, they work again.
TEST(RelayCreationModal, NothingClosesTheDialogWhileACreationRuns) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    OpenDialog dialog(harness);
    ASSERT_TRUE(dialog.ready);
    AppShellState& shell = harness.shell();
    ASSERT_NE(OpenDialog::overlay(), nullptr);
    static constexpr QPoint backdrop(4, 4);
    ASSERT_FALSE(OpenDialog::overlay()->panelGeometry().contains(backdrop));
    const std::vector<std::pair<const char*, std::function<void()>>> closings{
        {"close button", [] { UiHarness::click(UiHarness::find("relay.create.close")); }},
        {"Cancel", [] { UiHarness::click(UiHarness::find("relay.create.cancel")); }},
        {"Escape", [] { QTest::keyClick(UiHarness::find("relay.create.modal"), Qt::Key_Escape); }},
        {"overlay dismiss", [] { QTest::mouseClick(OpenDialog::overlay(), Qt::LeftButton, {}, backdrop); }},
    };
    {
        // The creation waits for the store, so it is still running through the cases below.
        test::StoreHold hold(*dialog.store);
        UiHarness::click(UiHarness::find("relay.create.submit"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell.isCreatingRelay(); }, 10'000));
        const std::string shown = "The last creation failed.";
        shell.relayCreationError = shown;
        UiHarness::settle();
        for (const auto& [name, close] : closings) {
            SCOPED_TRACE(name);
            close();
            UiHarness::settle();
            EXPECT_TRUE(shell.isRelayCreationPresented());
            EXPECT_NE(UiHarness::find("relay.create.modal"), nullptr);
            EXPECT_EQ(shell.relayCreationError(), shown);
        }
        dialog.tools.presentRelayCreation();
        EXPECT_TRUE(shell.isRelayCreationPresented());
        EXPECT_EQ(shell.relayCreationError(), shown);
        EXPECT_TRUE(shell.isCreatingRelay());
    }
    // The held creation finishes: the dialog closes and the relay opens.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shell.isCreatingRelay() && !shell.isRelayCreationPresented(); }, 30'000));
    EXPECT_EQ(dialog.relayCount(), 1u);

    // Idle again: each way closes it.
    for (const auto& [name, close] : closings) {
        SCOPED_TRACE(name);
        dialog.tools.presentRelayCreation();
        ASSERT_TRUE(QTest::qWaitFor([] { return UiHarness::find("relay.create.modal") != nullptr; }, 10'000));
        UiHarness::settle();
        close();
        UiHarness::settle();
        EXPECT_FALSE(shell.isRelayCreationPresented());
    }
}

// The relay is written but reading the folders back fails: the dialog stays open with the message, the
// lock is released, and the relay is in the vault.
TEST(RelayCreationModal, AFailedReadBackShowsTheMessageAndKeepsTheRelay) {
    UiHarness harness(UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    OpenDialog dialog(harness);
    ASSERT_TRUE(dialog.ready);
    AppShellState& shell = harness.shell();
    // A folder of the vault that becomes unsearchable once the relay is written: the creation's own walk
    // of the folders passes, the read of the folder list after it fails. The store runs one operation at a
    // time, so the change is queued behind the held creation and runs between it and the read.
    const auto shut = dialog.store->filesURL() / "inbox" / "shut";
    std::filesystem::create_directories(shut / "inner");
    dialog.store->isolated([](VaultStore&) { test::honourPermissionsOnThisThread(); return 0; });
    std::thread closing;
    {
        test::StoreHold hold(*dialog.store);
        UiHarness::click(UiHarness::find("relay.create.submit"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell.isCreatingRelay(); }, 10'000));
        // The creation waits in the store's queue behind the hold.
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.store->queuedOperations() >= 1; }, 30'000));
        const std::size_t queued = dialog.store->queuedOperations();
        closing = std::thread([&] {
            dialog.store->isolated([&](VaultStore&) {
                // Names listed, entries not looked at: the walk cannot tell what "inner" is.
                std::filesystem::permissions(shut, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
                return 0;
            });
        });
        // and the change takes its place behind it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.store->queuedOperations() > queued; }, 30'000));
    }
    const bool ended = QTest::qWaitFor([&] { return !shell.isCreatingRelay(); }, 30'000);
    closing.join();
    std::filesystem::permissions(shut, std::filesystem::perms::owner_all);
    ASSERT_TRUE(ended);
    UiHarness::settle();
    ASSERT_TRUE(shell.relayCreationError().has_value());
    EXPECT_FALSE(shell.relayCreationError()->empty());
    EXPECT_TRUE(shell.isRelayCreationPresented());
    auto* error = UiHarness::find<QLabel>("relay.create.error");
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text().toStdString(), *shell.relayCreationError());
    EXPECT_EQ(UiHarness::find<QLineEdit>("relay.create.name")->text(), "Launch");
    EXPECT_EQ(dialog.relayCount(), 1u);
    EXPECT_FALSE(shell.activeNote().has_value());
}

}  // namespace
}  // namespace tessaril
