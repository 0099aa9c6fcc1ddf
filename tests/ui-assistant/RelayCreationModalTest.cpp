// The relay creation dialog over a real vault: Create stays disabled for a blank name or goal, a
// duplicate name keeps the dialog open with the typed values and the store's message in red, and a good
// name creates the relay with its two example tasks and opens it.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTest>

#include <algorithm>

#include "app/assistant/AppShellAssistantTools.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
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

}  // namespace
}  // namespace tessaril
