// The voice manager dialog, the draft dialog and the voice menu over a real voice manager and vault:
// screenshots in light and dark, English and Simplified Chinese, and what their controls do.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPaintEngine>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QMimeData>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QMouseEvent>
#include <QTest>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <map>

#include "tests/app-voices/VoiceManagerFixture.hpp"
#include "tests/support/PaintedPaths.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/SegmentedPicker.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/reading/DocumentSpeechControlsView.hpp"
#include "ui/reading/RecordingLevelAnimation.hpp"
#include "ui/reading/VoiceDialogs.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "app/shell/AppShellState.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/ModalClose.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/SidebarView.hpp"
#include "speech/reading/ReaderState.hpp"

namespace tessaril::ui {
namespace {

using test::waitFor;

class VoiceDialogs : public test::VoiceManagerFixture {
protected:
    ~VoiceDialogs() override { setCurrentAppearance(ThemeAppearance::light); }
    void setLanguage(const char* raw) { platform::SettingsStore::standard()->set("appLanguage", raw); }
    // `prepare` runs once the widget shows in its host (a state that moving it there ends, like a drag's light).
    void grab(QWidget& widget, const std::string& name, const std::function<void()>& prepare = {}) {
        QWidget host;
        host.resize(widget.size() + QSize(32, 32));
        QPalette palette = host.palette();
        palette.setColor(QPalette::Window, palette::themeChromeColor());
        host.setAutoFillBackground(true);
        host.setPalette(palette);
        QWidget* old = widget.parentWidget();
        widget.setParent(&host);
        widget.move(16, 16);
        widget.show();
        host.show();
        QCoreApplication::processEvents();
        if (prepare) prepare();
        const auto folder = std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "test-artifacts" / "voices";
        std::filesystem::create_directories(folder);
        EXPECT_TRUE(host.grab().save(QString::fromStdString((folder / (name + ".png")).string())));
        widget.setParent(old);
    }
    // Every look: the shots are taken in both languages and both appearances.
    template <class Shoot>
    void inEveryLook(Shoot&& shoot) {
        for (const char* language : {"en-US", "zh-Hans-CN"}) {
            setLanguage(language);
            for (auto appearance : {ThemeAppearance::light, ThemeAppearance::dark}) {
                setCurrentAppearance(appearance);
                shoot(std::string(language == std::string("en-US") ? "en" : "zh-Hans") + "-" +
                      (appearance == ThemeAppearance::dark ? "dark" : "light"));
            }
        }
        setLanguage("en-US");
    }
};

TEST_F(VoiceDialogs, TheManagerListsThreeVoicesWithOneUnavailable) {
    attach();
    const std::string first = addVoice("Anna Reads 1");
    const std::string second = addVoice("\xE9\x95\xBF\xE5\x90\x8D\xE5\xAD\x97\xE9\x9F\xB3\xE8\x89\xB2");  // 长名字音色
    std::filesystem::remove(store->rootURL() / ("voices/ref_" + second + ".wav"));
    bool done = false;
    manager->reload([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));

    // Voices added within one second list in id order.
    const auto& voices = manager->voices();
    ASSERT_EQ(voices.size(), 3u);
    const int broken = voices[2].id == second ? 2 : 1, working = 3 - broken;
    const auto name = [](const char* prefix, int index) { return QString("%1.%2").arg(prefix).arg(index); };
    VoiceManagerDialog dialog(*manager);
    EXPECT_EQ(dialog.size(), VoiceManagerDialog::panelSize);
    ASSERT_TRUE(dialog.findChild<QWidget*>("voice.manager.row.2"));
    // The selection mark tells the chosen voice; a missing recording greys the name. No other marks or notes.
    const auto mark = [&](int index) { return dialog.findChild<ChromeButton*>(name("voice.manager.choose", index))->symbol(); };
    EXPECT_EQ(mark(0), "largecircle.fill.circle");
    EXPECT_EQ(mark(1), "circle");
    EXPECT_EQ(mark(2), "circle");
    const auto nameColour = [&](int index) {
        return dialog.findChild<QLabel*>(name("voice.manager.name", index))->palette().color(QPalette::WindowText);
    };
    EXPECT_EQ(nameColour(broken), palette::secondaryText());
    EXPECT_EQ(nameColour(working), palette::primaryText());
    for (int row = 0; row < 3; ++row) {
        auto* widget = dialog.findChild<QWidget*>(name("voice.manager.row", row));
        ASSERT_TRUE(widget);
        EXPECT_EQ(widget->findChildren<QLabel*>().size(), 1) << row;  // the name alone
        EXPECT_TRUE(widget->toolTip().isEmpty()) << row;
    }
    // Between the table and the footer only the error line may show.
    dialog.show();
    QCoreApplication::processEvents();
    // A row: 12 in, the mark centred in its column of 48, 12 apart, then the name; no fill of its own.
    EXPECT_EQ(dialog.findChild<QWidget*>("voice.manager.choose.0")->x(), 12 + (48 - 26) / 2);
    EXPECT_EQ(dialog.findChild<QWidget*>("voice.manager.name.0")->x(), 12 + 48 + 12);
    EXPECT_FALSE(dialog.findChild<QWidget*>("voice.manager.row.0")->autoFillBackground());
    auto* table = dialog.findChild<QWidget*>("voice.manager.table");
    for (QLabel* text : dialog.findChildren<QLabel*>()) {
        if (text->parentWidget() == &dialog && text->objectName() != "voice.manager.error") {
            EXPECT_LT(text->y(), table->y()) << text->objectName().toStdString();
        }
    }
    EXPECT_FALSE(dialog.findChild<QWidget*>("voice.manager.delete.0"));  // the built-in voice stays
    EXPECT_TRUE(dialog.findChild<QWidget*>("voice.manager.delete.1"));
    // The row's symbol buttons: tooltips (also their names to assistive tools) and what a missing recording
    // disables: choosing, listening and exporting, not the settings or the deletion.
    const struct {
        const char* prefix;
        const char* key;
        bool enabledWhenUnavailable;
    } rowButtons[] = {
        {"voice.manager.choose", "voice.choose", false},   {"voice.manager.settings", "voice.settings", true},
        {"voice.manager.play", "voice.preview", false},    {"voice.manager.export", "voice.export", false},
        {"voice.manager.delete", "\xE5\x88\xA0\xE9\x99\xA4", true},  // 删除
    };
    for (const auto& b : rowButtons) {
        auto* available = dialog.findChild<QAbstractButton*>(name(b.prefix, working));
        auto* missing = dialog.findChild<QAbstractButton*>(name(b.prefix, broken));
        ASSERT_TRUE(available && missing) << b.prefix;
        EXPECT_EQ(available->accessibleName().toStdString(), test::text(b.key)) << b.prefix;
        EXPECT_TRUE(available->isEnabled()) << b.prefix;
        EXPECT_EQ(missing->isEnabled(), b.enabledWhenUnavailable) << b.prefix;
        EXPECT_EQ(available->cursor().shape(), Qt::PointingHandCursor) << b.prefix;
    }
    EXPECT_TRUE(dialog.findChild<QWidget*>("voice.manager.export.0"));  // the built-in voice can be exported
    EXPECT_EQ(dialog.findChild<QLabel*>(name("voice.manager.name", broken))->accessibleDescription().toStdString(),
              test::text("voice.fileUnavailable"));
    EXPECT_FALSE(dialog.findChild<QWidget*>("voice.manager.add")->isEnabled());  // two voices of one's own
    inEveryLook([&](const std::string& look) {
        dialog.refresh();
        grab(dialog, "voices-manager-" + look);
    });

    // The menu: the selected voice checked, the unavailable one disabled, then the manage item.
    int settingsOpened = 0;
    std::unique_ptr<QMenu> menu(makeVoiceMenu(*manager, {}, nullptr, [&] { ++settingsOpened; }));
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 6);  // three voices, a separator, manage, the reading settings
    EXPECT_TRUE(actions[0]->isChecked());
    EXPECT_TRUE(actions[working]->isEnabled());
    EXPECT_FALSE(actions[broken]->isEnabled());
    EXPECT_EQ(actions[4]->objectName(), "voice.manage");
    EXPECT_EQ(actions[5]->objectName(), "reading.openSettings");
    EXPECT_EQ(actions[5]->text().toStdString(), test::text("reading.openSettings"));
    actions[5]->trigger();
    EXPECT_EQ(settingsOpened, 1);
    // Choosing the checked voice again keeps it checked and chooses nothing.
    const std::string before = manager->selectedID();
    actions[0]->trigger();
    EXPECT_TRUE(actions[0]->isChecked());
    EXPECT_EQ(manager->selectedID(), before);
    actions[working]->trigger();
    ASSERT_TRUE(waitFor([&] { return manager->selectedID() == first; }));
}

// One voice entry of an open voice menu, as a person sees it.
struct VoiceMenuEntryLook {
    std::string text;
    bool checked, enabled;
    bool operator==(const VoiceMenuEntryLook&) const = default;
};

std::ostream& operator<<(std::ostream& out, const VoiceMenuEntryLook& entry) {
    return out << entry.text << (entry.checked ? " checked" : "") << (entry.enabled ? "" : " disabled");
}

// An open voice menu follows the manager: a voice chosen elsewhere moves the check mark, a recording found
// missing disables its voice (the choice falls back to the built-in one), a new voice joins the list before the
// separator and can be chosen there.
TEST_F(VoiceDialogs, TheOpenVoiceMenuFollowsTheManager) {
    attach();
    const std::string builtIn = manager->voices().front().id;
    const std::string anna = addVoice("Anna Reads");
    std::unique_ptr<QMenu> menu(makeVoiceMenu(*manager, {}, nullptr));
    menu->popup(QPoint(40, 40));
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }));
    using Entries = std::map<std::string, VoiceMenuEntryLook>;
    // The voice entries by voice id; their order is the manager's.
    const auto entries = [&] {
        Entries listed;
        std::vector<std::string> order, expectedOrder;
        for (QAction* action : menu->actions()) {
            if (action->isSeparator()) break;
            const std::string id = action->objectName().toStdString().substr(std::string("voice.menu.").size());
            order.push_back(id);
            listed[id] = {action->text().toStdString(), action->isChecked(), action->isEnabled()};
        }
        for (const auto& voice : manager->voices()) expectedOrder.push_back(voice.id);
        EXPECT_EQ(order, expectedOrder);
        return listed;
    };
    const std::string defaultName = test::text("pdf.speechReading.defaultVoice");
    ASSERT_EQ(entries(), (Entries{{builtIn, {defaultName, true, true}}, {anna, {"Anna Reads", false, true}}}));
    std::string bert;
    const struct {
        const char* what;
        std::function<void()> change;
        std::function<Entries()> expected;
    } steps[] = {
        {"chosen elsewhere",
         [&] {
             for (const auto& voice : manager->voices())
                 if (voice.id == anna) manager->select(voice);
             ASSERT_TRUE(waitFor([&] { return manager->selectedID() == anna; }));
         },
         [&] { return Entries{{builtIn, {defaultName, false, true}}, {anna, {"Anna Reads", true, true}}}; }},
        {"recording missing",
         [&] {
             std::filesystem::remove(store->rootURL() / ("voices/ref_" + anna + ".wav"));
             bool done = false;
             manager->reload([&] { done = true; });
             ASSERT_TRUE(waitFor([&] { return done; }));
         },
         [&] { return Entries{{builtIn, {defaultName, true, true}}, {anna, {"Anna Reads", false, false}}}; }},
        {"voice added", [&] { bert = addVoice("Bert Reads"); },
         [&] {
             return Entries{{builtIn, {defaultName, true, true}},
                            {anna, {"Anna Reads", false, false}},
                            {bert, {"Bert Reads", false, true}}};
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        ASSERT_TRUE(menu->isVisible());
        EXPECT_EQ(entries(), step.expected());
    }
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 6);  // three voices, a separator, manage, the reading settings
    EXPECT_EQ(actions[4]->objectName(), "voice.manage");
    EXPECT_EQ(actions[5]->objectName(), "reading.openSettings");
    grab(*menu, "voices-menu-following");
    // The entry that joined while the menu was open chooses its voice.
    const auto joined = std::find_if(actions.begin(), actions.end(),
                                     [&](QAction* action) { return action->objectName().toStdString() == "voice.menu." + bert; });
    ASSERT_NE(joined, actions.end());
    (*joined)->trigger();
    EXPECT_TRUE(waitFor([&] { return manager->selectedID() == bert; }));
    EXPECT_EQ(entries().at(bert), (VoiceMenuEntryLook{"Bert Reads", true, true}));
}

// The label names the chosen voice as listed: the default voice's text when nothing is listed or the built-in
// voice has no name of its own, the name the user gave it otherwise.
TEST_F(VoiceDialogs, TheVoiceMenuLabelAndAnEmptyList) {
    // Nothing listed yet (no vault attached): the separator and the two buttons alone.
    std::unique_ptr<QMenu> empty(makeVoiceMenu(*manager, {}, nullptr));
    const auto emptyActions = empty->actions();
    ASSERT_EQ(emptyActions.size(), 3);
    EXPECT_TRUE(emptyActions[0]->isSeparator());
    EXPECT_EQ(emptyActions[1]->objectName(), "voice.manage");
    EXPECT_EQ(emptyActions[2]->objectName(), "reading.openSettings");
    QWidget host;
    auto* label = makeVoiceMenuButton(*manager, {}, &host);
    EXPECT_EQ(label->text().toStdString(), test::text("pdf.speechReading.defaultVoice"));

    attach();  // (drops every connection to the manager made so far)
    label = makeVoiceMenuButton(*manager, {}, &host);
    EXPECT_EQ(label->text().toStdString(), test::text("pdf.speechReading.defaultVoice"));
    store->updateSpeechVoice(std::string(speechvoice::builtInVoiceID), "LUMA", SpeechVoiceSpeed::normal,
                             SpeechVoicePause::original, std::nullopt);
    bool done = false;
    manager->reload([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(label->text(), "LUMA");
    std::unique_ptr<QMenu> menu(makeVoiceMenu(*manager, {}, nullptr));
    EXPECT_EQ(menu->actions()[0]->text(), "LUMA");
    EXPECT_TRUE(menu->actions()[0]->isChecked());
}

// An appearance switch while the dialogs are open recolours their texts, with nothing else changing.
TEST_F(VoiceDialogs, OpenDialogsFollowAnAppearanceSwitch) {
    attach();
    VoiceManagerDialog dialog(*manager);
    manager->beginAdding();
    VoiceDraftDialog draft(*manager);
    struct Text {
        QWidget* dialog;
        const char* name;
        std::function<QColor()> expected;
    };
    // Looked up after each switch: a refresh may build the rows again.
    const Text texts[] = {
        {&dialog, "voice.manager.title", [] { return palette::primaryText(); }},
        {&dialog, "voice.manager.subtitle", [] { return palette::secondaryText(); }},
        {&dialog, "voice.manager.name.0", [] { return palette::primaryText(); }},
        {&draft, "voice.draft.title", [] { return palette::primaryText(); }},
    };
    for (auto appearance : {ThemeAppearance::dark, ThemeAppearance::light}) {
        setCurrentAppearance(appearance);
        QCoreApplication::processEvents();
        for (const auto& text : texts) {
            SCOPED_TRACE(text.name);
            auto* widget = text.dialog->findChild<QWidget*>(text.name);
            ASSERT_TRUE(widget);
            EXPECT_EQ(widget->palette().color(QPalette::WindowText), text.expected());
        }
    }
    manager->stop();
}

TEST_F(VoiceDialogs, TheManagerIsTitledWithItsMenuEntryAndItsVoicesScroll) {
    attach();
    addVoice("Anna Reads 1");
    for (const char* language : {"en-US", "zh-Hans-CN"}) {
        SCOPED_TRACE(language);
        setLanguage(language);
        VoiceManagerDialog dialog(*manager);
        // The title is the menu entry's text as it stands, ellipsis included; the note under it states the
        // capacity.
        const auto entry = QString::fromStdString(test::text("voice.manage"));
        EXPECT_NE(entry, QStringLiteral("voice.manage"));
        ASSERT_TRUE(entry.endsWith(QChar(0x2026)));
        EXPECT_EQ(dialog.findChild<QLabel*>("voice.manager.title")->text(), entry);
        EXPECT_EQ(dialog.findChild<QLabel*>("voice.manager.subtitle")->text().toStdString(), test::text("voice.capacity"));
        EXPECT_NE(test::text("voice.capacity"), "voice.capacity");
        // The rows are in a scrolling table that takes the dialog's spare height.
        auto* scroll = dialog.findChild<QScrollArea*>("voice.manager.table.scroll");
        ASSERT_NE(scroll, nullptr);
        for (const char* row : {"voice.manager.row.0", "voice.manager.row.1"}) {
            auto* widget = dialog.findChild<QWidget*>(row);
            ASSERT_NE(widget, nullptr) << row;
            EXPECT_TRUE(scroll->widget()->isAncestorOf(widget)) << row;
        }
        dialog.show();
        QCoreApplication::processEvents();
        EXPECT_GT(dialog.findChild<QWidget*>("voice.manager.table")->height(), 3 * 36);
        // Each row spans the table and nothing of it is cut away by the table's rounded shape.
        auto* viewport = scroll->viewport();
        auto* first = dialog.findChild<QWidget*>("voice.manager.row.0");
        EXPECT_GE(first->width(), viewport->width() - 1);
        EXPECT_GE(viewport->mask().boundingRect().width(), viewport->width() - 1);
        EXPECT_TRUE(dialog.findChild<QWidget*>("voice.manager.table")->isEnabled());
    }
    setLanguage("en-US");
}

TEST_F(VoiceDialogs, TheManagerKeepsTheModalLayout) {
    attach();
    addVoice("Anna Reads 1");
    VoiceManagerDialog dialog(*manager);
    dialog.show();
    QCoreApplication::processEvents();
    const auto geometry = [&](const char* name) {
        auto* widget = dialog.findChild<QWidget*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget ? QRect(widget->mapTo(&dialog, QPoint(0, 0)), widget->size()) : QRect();
    };
    const QRect title = geometry("voice.manager.title");
    const QRect note = geometry("voice.manager.subtitle");
    const QRect table = geometry("voice.manager.table");
    const QRect footer = geometry("voice.manager.footer");
    // Inside 20 (32 at the bottom); header, content and footer 20 apart; the note 8 above the table.
    EXPECT_EQ(title.left(), 20);
    EXPECT_EQ(table.left(), 20);
    EXPECT_EQ(table.right(), dialog.width() - 21);
    EXPECT_EQ(dialog.height() - 1 - footer.bottom(), 32);
    EXPECT_EQ(table.top() - note.bottom() - 1, 8);
    EXPECT_EQ(footer.top() - table.bottom() - 1, 20);
    // The footer's buttons are the modal buttons, 8 apart.
    auto* add = dialog.findChild<QAbstractButton*>("voice.manager.add");
    auto* import = dialog.findChild<QAbstractButton*>("voice.manager.import");
    EXPECT_GE(add->height(), 36);
    EXPECT_GE(add->width(), 90);
    EXPECT_EQ(import->x() - add->geometry().right() - 1, 8);
    // A row's four buttons sit at the trailing end of a column 136 wide; the name takes the rest.
    for (const char* column : {"voice.manager.actions.0", "voice.manager.actions.1"}) {
        auto* actions = dialog.findChild<QWidget*>(column);
        ASSERT_NE(actions, nullptr) << column;
        EXPECT_EQ(actions->width(), 136) << column;
    }
    auto* remove = dialog.findChild<QWidget*>("voice.manager.delete.1");
    auto* actions = dialog.findChild<QWidget*>("voice.manager.actions.1");
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->geometry().right(), actions->width() - 1);
    EXPECT_EQ(dialog.findChild<QLabel*>("voice.manager.name.1")->font().weight(), QFont::Normal);
    // The panel is the modal frame's: the chrome colour, in both looks.
    for (auto appearance : {ThemeAppearance::light, ThemeAppearance::dark}) {
        setCurrentAppearance(appearance);
        const QImage shot = dialog.grab().toImage();
        const qreal ratio = shot.devicePixelRatio();
        EXPECT_EQ(shot.pixelColor(QPoint(dialog.width() / 2, 8) * ratio).rgb(), palette::themeChromeColor().rgb())
            << (appearance == ThemeAppearance::dark ? "dark" : "light");
    }
    setCurrentAppearance(ThemeAppearance::light);
    // An error shows 14 below the table, in the regular weight.
    bool done = false;
    manager->deleteVoice(manager->voices()[0], [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    QCoreApplication::processEvents();
    auto* error = dialog.findChild<QLabel*>("voice.manager.error");
    ASSERT_TRUE(error->isVisible());
    EXPECT_EQ(geometry("voice.manager.error").top() - geometry("voice.manager.table").bottom() - 1, 14);
    EXPECT_EQ(error->font().weight(), QFont::Normal);
}

// The add, import and settings dialogs share the modal layout of the voice manager: inside 20 (32 at the
// bottom), the footer's buttons at the trailing edge, header and content 20 apart.
TEST_F(VoiceDialogs, TheDraftDialogsKeepTheModalLayout) {
    attach();
    addVoice("Anna");
    struct Case {
        const char* name;
        std::function<void()> open;
        VoiceDraftDialog::Mode mode;
    };
    const std::vector<Case> cases = {
        {"add", [&] { manager->beginAdding(); }, VoiceDraftDialog::Mode::record},
        {"import", [&] { importAndWait(joinedClips()); }, VoiceDraftDialog::Mode::import},
        {"settings", [&] { manager->beginEditing(manager->voices()[1]); }, VoiceDraftDialog::Mode::settings},
    };
    for (const auto& c : cases) {
        manager->stop();
        c.open();
        VoiceDraftDialog dialog(*manager);
        ASSERT_EQ(dialog.mode(), c.mode) << c.name;
        dialog.show();
        QCoreApplication::processEvents();
        const auto geometry = [&](const char* name) {
            auto* widget = dialog.findChild<QWidget*>(name);
            EXPECT_NE(widget, nullptr) << c.name << " " << name;
            return widget ? QRect(widget->mapTo(&dialog, QPoint(0, 0)), widget->size()) : QRect();
        };
        const QRect title = geometry("voice.draft.title");
        const bool adding = c.mode == VoiceDraftDialog::Mode::record;
        const QRect close = geometry(adding ? "voice.add.close" : "voice.draft.close");
        const QRect name = geometry("voice.draft.nameLabel");
        const QRect footer = geometry(adding ? "voice.add.footer" : "voice.draft.footer");
        const QRect save = geometry("voice.draft.save");
        EXPECT_EQ(title.left(), 20) << c.name;
        EXPECT_EQ(std::min(title.top(), close.top()), 20) << c.name;
        EXPECT_EQ(name.left(), 20) << c.name;
        EXPECT_EQ(name.top() - std::max(title.bottom(), close.bottom()) - 1, 20) << c.name;
        EXPECT_EQ(footer.left(), 20) << c.name;
        EXPECT_EQ(footer.right(), dialog.width() - 21) << c.name;
        EXPECT_EQ(dialog.height() - 1 - footer.bottom(), 32) << c.name;
        EXPECT_EQ(save.right(), dialog.width() - 21) << c.name;
    }
}

// While an input method composes, the transcript is neither written back nor replaced by the manager's
// text; the committed text then reaches the manager at the caret.
TEST_F(VoiceDialogs, TheTranscriptWaitsForAnInputMethodsComposition) {
    attach();
    manager->beginAdding();
    manager->setDraftTranscript("Hello");
    VoiceDraftDialog dialog(*manager);
    dialog.show();
    QCoreApplication::processEvents();
    auto* transcript = dialog.findChild<QPlainTextEdit*>("voice.transcript.input");
    ASSERT_NE(transcript, nullptr);
    ASSERT_EQ(transcript->toPlainText(), "Hello");
    ASSERT_TRUE(transcript->isEnabled());
    QTextCursor end = transcript->textCursor();
    end.movePosition(QTextCursor::End);
    transcript->setTextCursor(end);

    QInputMethodEvent composing(QStringLiteral("ni"), {});
    QCoreApplication::sendEvent(transcript, &composing);
    EXPECT_EQ(manager->draftTranscript(), "Hello");
    manager->setDraftTranscript("Replaced");  // the manager publishes a new text mid-composition
    QCoreApplication::processEvents();
    EXPECT_EQ(transcript->toPlainText(), "Hello");

    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("你"));
    QCoreApplication::sendEvent(transcript, &commit);
    EXPECT_EQ(transcript->toPlainText(), QStringLiteral("Hello你"));
    EXPECT_EQ(manager->draftTranscript(), "Hello你");
    // Composition over: the manager's text is shown again.
    manager->setDraftTranscript("After");
    QCoreApplication::processEvents();
    EXPECT_EQ(transcript->toPlainText(), "After");
}

// An input method composing in the empty transcript hides the placeholder, though nothing is committed yet;
// it shows again when the composition is dropped. Only the part of the editor right of the composed text and
// the caret is compared, with the editor drawn without a placeholder.
TEST_F(VoiceDialogs, ThePlaceholderHidesWhileAnInputMethodComposes) {
    attach();
    manager->beginAdding();
    VoiceDraftDialog dialog(*manager);
    dialog.show();
    QCoreApplication::processEvents();
    auto* transcript = dialog.findChild<QPlainTextEdit*>("voice.transcript.input");
    ASSERT_NE(transcript, nullptr);
    ASSERT_TRUE(transcript->toPlainText().isEmpty());
    const auto right = [&] {
        const QImage picture = transcript->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        return picture.copy(QRect(48, 0, picture.width() - 48, picture.height()));
    };
    const QString placeholder = transcript->placeholderText();
    ASSERT_FALSE(placeholder.isEmpty());
    const QImage shown = right();
    transcript->setPlaceholderText(QString());
    const QImage blank = right();
    transcript->setPlaceholderText(placeholder);
    ASSERT_NE(shown, blank) << "the placeholder reaches past the compared edge";

    struct Step {
        const char* name;
        QString preedit;
        bool placeholderDrawn;
    };
    for (const Step& step : {Step{"composing", QStringLiteral("ni"), false}, Step{"composing more", QStringLiteral("nih"), false},
                             Step{"dropped", QString(), true}}) {
        SCOPED_TRACE(step.name);
        QInputMethodEvent event(step.preedit, {});
        QCoreApplication::sendEvent(transcript, &event);
        QCoreApplication::processEvents();
        EXPECT_TRUE(transcript->toPlainText().isEmpty());
        EXPECT_EQ(right(), step.placeholderDrawn ? shown : blank);
    }
    EXPECT_EQ(manager->draftTranscript(), "");
    manager->stop();
}

// Pasted styled text arrives as plain text in the editor's own font; the placeholder is the table's text.
TEST_F(VoiceDialogs, TheTranscriptTakesPlainTextAndShowsItsPlaceholder) {
    attach();
    manager->beginAdding();
    VoiceDraftDialog dialog(*manager);
    auto* transcript = dialog.findChild<QPlainTextEdit*>("voice.transcript.input");
    ASSERT_NE(transcript, nullptr);
    EXPECT_EQ(transcript->placeholderText().toStdString(), test::text("voice.transcript.placeholder"));
    auto* styled = new QMimeData;
    styled->setHtml("<span style=\"font-size:30pt; font-weight:700; color:#ff0000\">Bold</span> words");
    styled->setText("Bold words");
    QGuiApplication::clipboard()->setMimeData(styled);
    transcript->paste();
    EXPECT_EQ(transcript->toPlainText(), "Bold words");
    EXPECT_EQ(manager->draftTranscript(), "Bold words");
    QTextCursor first(transcript->document());
    first.setPosition(1);
    EXPECT_EQ(first.charFormat().fontWeight(), QTextCharFormat().fontWeight());
    EXPECT_FALSE(first.charFormat().hasProperty(QTextFormat::ForegroundBrush));
    EXPECT_FALSE(first.charFormat().hasProperty(QTextFormat::FontPointSize));
    // Cleared from outside: empty, the caret at 0.
    manager->setDraftTranscript("");
    EXPECT_TRUE(transcript->toPlainText().isEmpty());
    EXPECT_EQ(transcript->textCursor().position(), 0);
    // The placeholder follows the interface language.
    setLanguage("zh-Hans-CN");
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(&dialog, &change);
    EXPECT_EQ(transcript->placeholderText().toStdString(), test::text("voice.transcript.placeholder"));
    setLanguage("en-US");
    manager->stop();
}

TEST_F(VoiceDialogs, TheEmptyLibraryAndAnError) {
    attach();
    VoiceManagerDialog dialog(*manager);
    bool done = false;
    manager->deleteVoice(manager->voices()[0], [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    auto* error = dialog.findChild<QLabel*>("voice.manager.error");
    EXPECT_EQ(error->text().toStdString(), test::text("voice.error.file"));
    // The error follows a change of the interface language.
    const std::string english = error->text().toStdString();
    setLanguage("zh-Hans-CN");
    manager->languageChanged();
    EXPECT_EQ(error->text().toStdString(), test::text("voice.error.file"));
    EXPECT_NE(error->text().toStdString(), english);
    setLanguage("en-US");
    manager->languageChanged();
    EXPECT_EQ(error->text().toStdString(), english);
    EXPECT_TRUE(dialog.findChild<QWidget*>("voice.manager.add")->isEnabled());
    inEveryLook([&](const std::string& look) {
        dialog.refresh();
        grab(dialog, "voices-manager-empty-" + look);
    });
}

TEST_F(VoiceDialogs, RecordingInTheAddDialog) {
    attach();
    manager->beginAdding();
    VoiceDraftDialog dialog(*manager);
    EXPECT_EQ(dialog.mode(), VoiceDraftDialog::Mode::record);
    EXPECT_EQ(dialog.objectName(), "voice.add.modal");
    EXPECT_EQ(dialog.findChild<QLabel*>("voice.draft.title")->text().toStdString(), test::text("voice.add"));
    auto* close = dialog.findChild<QAbstractButton*>("voice.add.close");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->accessibleName().toStdString(), test::text("关闭"));
    EXPECT_EQ(dialog.findChild<QAbstractButton*>("voice.draft.cancel")->text().toStdString(), test::text("取消"));
    auto* name = dialog.findChild<QLineEdit*>("voice.add.name");
    EXPECT_TRUE(dialog.findChild<QWidget*>("voice.add.footer")->isAncestorOf(dialog.findChild<QWidget*>("voice.draft.save")));
    auto* transcript = dialog.findChild<QPlainTextEdit*>("voice.transcript.input");
    EXPECT_EQ(name->text().toStdString(), manager->draftName());
    EXPECT_EQ(name->placeholderText().toStdString(), test::text("voice.name"));
    auto* record = dialog.findChild<QAbstractButton*>("voice.draft.record");
    auto* duration = dialog.findChild<QLabel*>("voice.draft.seconds");
    EXPECT_EQ(record->text().toStdString(), test::text("voice.record"));
    // The compact buttons carry their pictures: the read-aloud glyph to record, the speaker for the example.
    const auto symbol = [&](const char* objectName) { return dialog.findChild<KitButton*>(objectName)->symbol(); };
    EXPECT_EQ(symbol("voice.draft.record"), "speech.reading");
    EXPECT_EQ(symbol("voice.draft.playPrompt"), "speaker.wave.2");
    // Before the first take the duration is not shown.
    EXPECT_EQ(duration->palette().color(QPalette::WindowText).alpha(), 0);
    record->click();
    ASSERT_TRUE(manager->recording());
    capture->feed(4);
    ASSERT_TRUE(waitFor([&] { return manager->seconds() > 3.8; }));
    EXPECT_EQ(record->text().toStdString(), test::text("voice.recordStop"));
    EXPECT_EQ(symbol("voice.draft.record"), "stop.fill");
    // The bars follow the last 20 values of the take, moving to each new set.
    auto* levelAnimation = dialog.findChild<RecordingLevelAnimation*>("voice.recording.levelAnimation");
    ASSERT_NE(levelAnimation, nullptr);
    const auto lastTwenty = [&] { return std::vector<float>(manager->levels().end() - 20, manager->levels().end()); };
    ASSERT_GE(manager->levels().size(), 20u);
    EXPECT_TRUE(waitFor([&] { return levelAnimation->target() == lastTwenty() && !levelAnimation->running(); }));
    EXPECT_EQ(levelAnimation->shown(), levelAnimation->target());
    // The meter is named by its status text for assistive tools.
    const char* statusKeys[] = {"voice.input.silent", "voice.input.quiet", "voice.input.normal", "voice.input.loud"};
    EXPECT_EQ(dialog.findChild<QWidget*>("voice.recording.waveform")->accessibleName().toStdString(),
              test::text(statusKeys[static_cast<int>(manager->inputStatus())]));
    // The seconds with one decimal, the name and transcript locked while the take runs.
    EXPECT_EQ(duration->text().toStdString(),
              L10n::fillPlaceholders(test::text("reading.durationSeconds"), {QString::number(manager->seconds(), 'f', 1).toStdString()}));
    EXPECT_GT(duration->palette().color(QPalette::WindowText).alpha(), 0);
    EXPECT_FALSE(name->isEnabled());
    EXPECT_FALSE(transcript->isEnabled());
    EXPECT_FALSE(dialog.findChild<QWidget*>("voice.draft.save")->isEnabled());
    inEveryLook([&](const std::string& look) {
        dialog.refresh();
        grab(dialog, "voices-add-recording-" + look);
    });
    record->click();
    ASSERT_TRUE(waitFor([&] { return !manager->working(); }));
    EXPECT_EQ(dialog.findChild<QLabel*>("voice.draft.error")->text().toStdString(), test::text("voice.error.recording"));
    EXPECT_TRUE(name->isEnabled());
}

// With a take and its transcript, Save follows the name rule: up to 12 Latin letters are a name, 13 are not.
TEST_F(VoiceDialogs, AnInvalidNameKeepsSaveDisabledWithATakeAndATranscript) {
    attach();
    manager->beginAdding();
    VoiceDraftDialog dialog(*manager);
    dialog.findChild<QAbstractButton*>("voice.draft.record")->click();
    ASSERT_TRUE(manager->recording());
    capture->feed(12);
    ASSERT_TRUE(waitFor([&] { return manager->seconds() > 11.8; }));
    dialog.findChild<QAbstractButton*>("voice.draft.record")->click();
    ASSERT_TRUE(waitFor([&] { return !manager->working(); }));
    ASSERT_TRUE(manager->draft()) << manager->error().value_or("");
    ASSERT_FALSE(manager->draftTranscript().empty());
    auto* name = dialog.findChild<QLineEdit*>("voice.add.name");
    auto* save = dialog.findChild<QWidget*>("voice.draft.save");
    ASSERT_TRUE(name && save);
    struct Row {
        std::string typed;
        bool enabled;
    };
    const Row rows[] = {{"Anna", true}, {std::string(12, 'a'), true}, {std::string(13, 'a'), false}, {"Anna", true}};
    for (const Row& r : rows) {
        name->selectAll();
        QTest::keyClicks(name, QString::fromStdString(r.typed));
        QCoreApplication::processEvents();
        EXPECT_EQ(manager->draftName(), r.typed);
        EXPECT_EQ(save->isEnabled(), r.enabled) << r.typed;
    }
}

// Escape stops the draft (a take being recorded is discarded), except while a save runs.
TEST_F(VoiceDialogs, EscapeStopsTheDraftUnlessItIsBeingSaved) {
    attach();
    {
        SCOPED_TRACE("recording");
        manager->beginAdding();
        VoiceDraftDialog dialog(*manager);
        dialog.findChild<QAbstractButton*>("voice.draft.record")->click();
        ASSERT_TRUE(manager->recording());
        capture->feed(2);
        ASSERT_TRUE(waitFor([&] { return manager->seconds() > 1.8; }));
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_FALSE(manager->recording());
        EXPECT_FALSE(manager->isAdding());
        EXPECT_FALSE(manager->draft());
        EXPECT_EQ(manager->seconds(), 0);
        EXPECT_FALSE(capture->isRunning());
    }
    {
        SCOPED_TRACE("saving");
        importAndWait(joinedClips());
        ASSERT_TRUE(manager->draft()) << manager->error().value_or("");
        manager->setDraftName("Escaped");
        VoiceDraftDialog dialog(*manager);
        const std::size_t before = voiceRows();
        bool saved = false;
        manager->save([&] { saved = true; });
        ASSERT_TRUE(manager->saving());
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_TRUE(manager->saving());
        EXPECT_TRUE(manager->isAdding());
        EXPECT_TRUE(manager->draft());
        ASSERT_TRUE(waitFor([&] { return saved; }));
        EXPECT_EQ(voiceRows(), before + 1);
    }
    {
        SCOPED_TRACE("saving the settings of a voice");
        manager->beginEditing(manager->voices()[1]);
        VoiceDraftDialog dialog(*manager);
        ASSERT_EQ(dialog.mode(), VoiceDraftDialog::Mode::settings);
        manager->setDraftName("Settled");
        bool saved = false;
        manager->save([&] { saved = true; });
        ASSERT_TRUE(manager->saving());
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_TRUE(manager->saving());
        EXPECT_TRUE(manager->isAdding());
        EXPECT_TRUE(manager->editingVoice());
        ASSERT_TRUE(waitFor([&] { return saved; }));
        EXPECT_EQ(store->fetchSpeechVoices()[1].name, "Settled");
        // Once saved, Escape closes it again.
        manager->beginEditing(manager->voices()[1]);
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_FALSE(manager->isAdding());
    }
}

// Twenty bars over the meter's width with 3 between them, each at least 4 high: a fresh take's silence still
// shows them.
TEST_F(VoiceDialogs, TheMeterSpreadsTwentyBarsOverItsWidth) {
    attach();
    manager->beginAdding();
    VoiceDraftDialog dialog(*manager);
    dialog.findChild<QAbstractButton*>("voice.draft.record")->click();
    ASSERT_TRUE(manager->recording());
    auto* meter = dialog.findChild<QWidget*>("voice.recording.waveform");
    ASSERT_NE(meter, nullptr);
    auto* levels = dialog.findChild<RecordingLevelAnimation*>("voice.recording.levelAnimation");
    ASSERT_NE(levels, nullptr);
    ASSERT_TRUE(waitFor([&] { return levels->shown().size() == 20 && !levels->running(); }));
    meter->setFixedSize(300, 54);
    ASSERT_EQ(meter->width(), 300);
    QImage image(meter->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    meter->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // The bars are the first painted rows; the fullest of them crosses every bar at its middle.
    int first = -1;
    for (int y = 0; y < image.height() && first < 0; ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) {
                first = y;
                break;
            }
    ASSERT_GE(first, 0);
    const auto coverage = [&](int y) {
        double sum = 0;
        for (int x = 0; x < image.width(); ++x) sum += qAlpha(image.pixel(x, y)) / 255.0;
        return sum;
    };
    int middle = first;
    for (int y = first; y < first + 4 && y < image.height(); ++y)
        if (coverage(y) > coverage(middle)) middle = y;
    // Bars: runs of painted pixels along the middle row.
    std::vector<std::pair<int, int>> runs;
    for (int x = 0; x < image.width(); ++x) {
        if (qAlpha(image.pixel(x, middle)) < 128) continue;
        if (!runs.empty() && runs.back().second == x - 1) runs.back().second = x;
        else runs.push_back({x, x});
    }
    ASSERT_EQ(runs.size(), 20u);
    EXPECT_NEAR(coverage(middle) / 20, (300.0 - 3 * 19) / 20, 0.35);  // 12.15 each
    EXPECT_NEAR(runs.back().first, 19 * (12.15 + 3), 1.0);
    // Each bar is 4 high.
    const int centre = (runs[0].first + runs[0].second) / 2;
    double height = 0;
    for (int y = first; y < first + 10 && y < image.height(); ++y) height += qAlpha(image.pixel(centre, y)) / 255.0;
    EXPECT_NEAR(height, 4.0, 0.5);
    manager->stop();
}

// The text to read is in the recording language the draft began with, on its card 12 inside the edges, even
// after the interface changed its language.
// A change of the levels moves each bar linearly over 0.1 s from what it shows; reduce motion jumps.
TEST(RecordingLevelAnimation, BarsMoveLinearlyToTheirNewValues) {
    int frames = 0;
    RecordingLevelAnimation levels([&] { ++frames; });
    levels.setTarget({0.2f, 0.4f});
    levels.animation().setCurrentTime(RecordingLevelAnimation::durationMilliseconds);
    ASSERT_EQ(levels.shown(), (std::vector<float>{0.2f, 0.4f}));

    // A third bar appears at its own value; the others start from what they showed.
    levels.setTarget({0.6f, 0.0f, 0.5f});
    EXPECT_TRUE(levels.running());
    EXPECT_EQ(levels.animation().duration(), 100);
    EXPECT_EQ(levels.shown(), (std::vector<float>{0.2f, 0.4f, 0.5f}));
    levels.animation().setCurrentTime(50);
    const auto halfway = levels.shown();
    ASSERT_EQ(halfway.size(), 3u);
    EXPECT_NEAR(halfway[0], 0.4f, 1e-5);
    EXPECT_NEAR(halfway[1], 0.2f, 1e-5);
    EXPECT_NEAR(halfway[2], 0.5f, 1e-5);
    // Changed again midway: the bars go on from where they are.
    levels.setTarget({0.0f, 0.0f, 0.5f});
    EXPECT_NEAR(levels.shown()[0], 0.4f, 1e-5);
    levels.animation().setCurrentTime(25);
    EXPECT_NEAR(levels.shown()[0], 0.3f, 1e-5);
    const int before = frames;
    EXPECT_TRUE(waitFor([&] { return !levels.running(); }));
    EXPECT_GT(frames, before);
    EXPECT_EQ(levels.shown(), (std::vector<float>{0.0f, 0.0f, 0.5f}));

    AccessibilityPrefs::shared().setReduceMotion(true);
    levels.setTarget({1.0f, 1.0f, 1.0f});
    AccessibilityPrefs::shared().setReduceMotion(false);
    EXPECT_FALSE(levels.running());
    EXPECT_EQ(levels.shown(), (std::vector<float>{1.0f, 1.0f, 1.0f}));
}

TEST_F(VoiceDialogs, ThePromptFollowsTheRecordingLanguage) {
    attach();
    const struct {
        const char* interface;
        const char* table;
    } cases[] = {{"zh-Hant-TW", "zh-Hant"}, {"zh-Hans-CN", "zh-Hans"}, {"en-US", "en"}};
    int mostLines = 0;
    for (const auto& c : cases) {
        setLanguage(c.interface);
        manager->beginAdding();
        setLanguage(c.interface == std::string("en-US") ? "zh-Hans-CN" : "en-US");
        VoiceDraftDialog dialog(*manager);
        dialog.show();
        QCoreApplication::processEvents();
        auto* prompt = dialog.findChild<QLabel*>("voice.draft.prompt");
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(prompt->accessibleName().toStdString(), L10n::localizedStringForLocale("voice.prompt", c.table)) << c.interface;
        // Its lines lie 5 further apart than plain text's, and the card keeps 12 around the text.
        QLabel plain(prompt->accessibleName());
        plain.setFont(prompt->font());
        plain.setWordWrap(true);
        const int plainHeight = plain.heightForWidth(prompt->width());
        const int lines = (plainHeight + 2) / QFontMetrics(prompt->font()).lineSpacing();
        mostLines = std::max(mostLines, lines);
        EXPECT_EQ(prompt->parentWidget()->height(), 12 + plainHeight + 5 * (lines - 1) + 12) << lines;
        EXPECT_EQ(prompt->geometry().topLeft(), QPoint(12, 12)) << c.interface;
        EXPECT_EQ(prompt->parentWidget()->objectName(), "voice.draft.promptCard");
        EXPECT_EQ(prompt->parentWidget()->width() - prompt->geometry().right() - 1, 12);
        manager->stop();
    }
    EXPECT_GE(mostLines, 2);  // one of the prompts wraps, so the line distance shows
    EXPECT_NE(L10n::localizedStringForLocale("voice.prompt", "zh-Hant"), L10n::localizedStringForLocale("voice.prompt", "en"));
    setLanguage("en-US");
}

// The text and state of one row of the import check list.
std::pair<std::string, ImportCheckState> checkRow(QWidget& dialog, int step) {
    auto* text = dialog.findChild<QLabel*>(QString("voice.import.check.%1.text").arg(step));
    auto* mark = dialog.findChild<QLabel*>(QString("voice.import.check.%1.mark").arg(step));
    if (!text || !mark) return {"", ImportCheckState::pending};
    return {text->text().toStdString(), static_cast<ImportCheckState>(mark->property("checkState").toInt())};
}

TEST_F(VoiceDialogs, ImportMidwayAndFailed) {
    attach();
    recognizer->script = {};  // the transcription waits
    const auto file = joinedClips();
    manager->importAudio(file);
    VoiceDraftDialog dialog(*manager);
    ASSERT_TRUE(waitFor([&] { return manager->importStage() == 1; }));
    EXPECT_EQ(dialog.mode(), VoiceDraftDialog::Mode::import);
    EXPECT_EQ(dialog.objectName(), "voice.import.modal");
    EXPECT_EQ(dialog.findChild<QLabel*>("voice.draft.title")->text().toStdString(), test::text("voice.import"));
    // File row: the name (whole in its tooltip), the duration once read, the replace button locked meanwhile.
    auto* fileName = dialog.findChild<QLabel*>("voice.draft.fileName");
    EXPECT_EQ(attachedTooltip(fileName).toStdString(), file.filename().string());
    EXPECT_TRUE(fileName->toolTip().isEmpty()) << "the app's tooltip, not the plain one";
    EXPECT_FALSE(dialog.findChild<QLabel*>("voice.draft.fileDuration")->isHidden());
    auto* replace = dialog.findChild<QAbstractButton*>("voice.draft.replace");
    EXPECT_EQ(replace->text().toStdString(), test::text("voice.import.replace"));
    EXPECT_FALSE(replace->isEnabled());
    // Done / active / pending, each with its own text.
    EXPECT_EQ(checkRow(dialog, 1), std::pair(test::text("voice.import.readable"), ImportCheckState::done));
    EXPECT_EQ(checkRow(dialog, 2), std::pair(test::text("voice.import.detecting"), ImportCheckState::active));
    EXPECT_EQ(checkRow(dialog, 3), std::pair(test::text("voice.import.transcriptPending"), ImportCheckState::pending));
    // The working step turns a spinner in place of its mark; the others show their marks.
    dialog.show();
    QCoreApplication::processEvents();
    for (int step = 1; step <= 3; ++step) {
        auto* spinner = dialog.findChild<BusySpinner*>(QString("voice.import.check.%1.spinner").arg(step));
        ASSERT_NE(spinner, nullptr);
        EXPECT_EQ(spinner->isSpinning(), step == 2) << step;
        EXPECT_EQ(dialog.findChild<QLabel*>(QString("voice.import.check.%1.mark").arg(step))->isVisible(), step != 2) << step;
    }
    // The transcript block: its play button waits for speech, the editor for the manager.
    auto* play = dialog.findChild<QAbstractButton*>("voice.import.playRecording");
    ASSERT_NE(play, nullptr);
    EXPECT_FALSE(play->isHidden());
    EXPECT_FALSE(play->isEnabled());
    EXPECT_EQ(static_cast<KitButton*>(play)->symbol(), "play.fill");
    EXPECT_FALSE(dialog.findChild<QPlainTextEdit*>("voice.transcript.input")->isEnabled());
    EXPECT_FALSE(dialog.findChild<QWidget*>("voice.draft.save")->isEnabled());
    inEveryLook([&](const std::string& look) {
        dialog.refresh();
        grab(dialog, "voices-import-midway-" + look);
    });
    manager->stop();

    bool done = false;
    const auto shortFile = make("short.wav", "-i " + test::clip("0870") + " -t 3");
    manager->importAudio(shortFile, [&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(checkRow(dialog, 1), std::pair(test::text("voice.import.readFailed"), ImportCheckState::failed));
    EXPECT_EQ(checkRow(dialog, 2), std::pair(test::text("voice.import.detecting"), ImportCheckState::pending));
    EXPECT_EQ(checkRow(dialog, 3), std::pair(test::text("voice.import.transcriptPending"), ImportCheckState::pending));
    EXPECT_EQ(attachedTooltip(fileName).toStdString(), shortFile.filename().string());
    EXPECT_TRUE(dialog.findChild<QLabel*>("voice.draft.fileDuration")->isHidden());
    EXPECT_TRUE(replace->isEnabled());
    EXPECT_FALSE(dialog.findChild<QLabel*>("voice.draft.error")->isHidden());
    inEveryLook([&](const std::string& look) {
        dialog.refresh();
        grab(dialog, "voices-import-failed-" + look);
    });
    // The replace button imports the file chosen instead.
    recognizer->script = {};
    dialog.chooseFile = [&](QWidget*) { return std::optional(file); };
    replace->click();
    ASSERT_TRUE(waitFor([&] { return manager->importStage() >= 1; }));
    EXPECT_EQ(attachedTooltip(fileName).toStdString(), file.filename().string());
    manager->stop();
}

// The file name keeps to one line: a name too long for the row loses its middle to an ellipsis, keeping its
// start and its end, while the tooltip holds it whole.
TEST_F(VoiceDialogs, ALongFileNameIsElidedInItsMiddle) {
    attach();
    recognizer->script = {};  // the transcription waits
    const std::string longName = "the first reading of the long chapter recorded in the evening by the window of the "
                                 "old library with the rain outside and a clock ticking.wav";
    struct Row {
        std::string name;
        bool elided;
    };
    const Row rows[] = {{"short.wav", false}, {longName, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto file = make(r.name, "-i " + test::clip("0870") + " -t 12");
        manager->importAudio(file);
        VoiceDraftDialog dialog(*manager);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        auto* fileName = dialog.findChild<QLabel*>("voice.draft.fileName");
        ASSERT_NE(fileName, nullptr);
        EXPECT_EQ(attachedTooltip(fileName).toStdString(), r.name);
        test::PaintedPaths painted(fileName->size());
        fileName->render(&painted, QPoint(), QRegion(), QWidget::DrawChildren);
        const QString shown = painted.texts().join(QString());
        const QString whole = QString::fromStdString(r.name);
        EXPECT_LT(fileName->height(), 2 * fileName->fontMetrics().height()) << "one line";
        EXPECT_LE(fileName->fontMetrics().horizontalAdvance(shown), fileName->width());
        if (r.elided) {
            const qsizetype ellipsis = shown.indexOf(QChar(0x2026));
            ASSERT_GT(ellipsis, 0) << shown.toStdString();
            EXPECT_EQ(shown.count(QChar(0x2026)), 1);
            EXPECT_TRUE(whole.startsWith(shown.left(ellipsis))) << shown.toStdString();
            EXPECT_TRUE(whole.endsWith(shown.mid(ellipsis + 1))) << shown.toStdString();
            EXPECT_GT(shown.mid(ellipsis + 1).size(), 4) << "the end of the name stays";
        } else {
            EXPECT_EQ(shown, whole);
        }
        manager->stop();
    }
}

// The speed and pause pickers of the settings dialog put their pill on a clicked choice at once; the app's
// other pickers slide it there.
TEST_F(VoiceDialogs, TheSettingsPickersChooseWithoutSliding) {
    attach();
    addVoice("Anna");
    manager->beginEditing(manager->voices()[1]);
    VoiceDraftDialog dialog(*manager);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    AppSegmentedPicker plain({"One", "Two", "Three"});
    plain.resize(360, 34);
    plain.setSelection(0);
    plain.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
    const auto pillAt = [](AppSegmentedPicker& picker, int segment) {
        test::PaintedPaths paths(picker.size());
        picker.render(&paths, QPoint(), QRegion(), QWidget::DrawChildren);
        for (const auto& painted : paths.painted())
            if (painted.filled && painted.fill == palette::themeChromeColor() &&
                test::PaintedPaths::sameOutline(painted.path, continuousRoundedRect(picker.segmentRect(segment), 16)))
                return true;
        return false;
    };
    struct Row {
        const char* name;
        AppSegmentedPicker* picker;
        bool immediate;
    };
    const Row rows[] = {{"speed", dialog.findChild<AppSegmentedPicker*>("voice.draft.speed"), true},
                        {"pause", dialog.findChild<AppSegmentedPicker*>("voice.draft.pause"), true},
                        {"plain", &plain, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NE(r.picker, nullptr);
        const int target = r.picker->selection() == 2 ? 0 : 2;
        QTest::mouseClick(r.picker, Qt::LeftButton, {}, r.picker->segmentRect(target).center().toPoint());
        ASSERT_EQ(r.picker->selection(), target);
        EXPECT_EQ(pillAt(*r.picker, target), r.immediate);
        // Either way the pill ends on the choice.
        EXPECT_TRUE(waitFor([&] { return pillAt(*r.picker, target); }));
    }
    EXPECT_EQ(manager->draftSpeed(), dialog.findChild<AppSegmentedPicker*>("voice.draft.speed")->selection() == 2
                                         ? SpeechVoiceSpeed::faster
                                         : SpeechVoiceSpeed::slower);
}

TEST_F(VoiceDialogs, TheTranscriptCounterCountsCharactersAgainstTheLimit) {
    attach();
    manager->beginAdding();
    VoiceDraftDialog dialog(*manager);
    auto* counter = dialog.findChild<QLabel*>("voice.draft.counter");
    ASSERT_NE(counter, nullptr);
    struct Case {
        QString text;
        int count;
        bool over;
    };
    const QString thumbs = QString::fromUtf8("\U0001F44D\U0001F3FD");  // a thumb with a skin-tone modifier
    const Case cases[] = {
        {"", 0, false},
        {"twelve chars", 12, false},
        {QString(500, 'a'), 500, false},
        {QString(501, 'a'), 501, true},
        {thumbs + thumbs + QString::fromUtf8("字"), 3, false},
        {QString(499, 'a') + thumbs + thumbs, 501, true},
    };
    for (const Case& c : cases) {
        manager->setDraftTranscript(c.text.toStdString());
        EXPECT_EQ(counter->text(), QString("%1/500").arg(c.count)) << c.text.left(20).toStdString();
        EXPECT_EQ(counter->palette().color(QPalette::WindowText) == palette::red(), c.over) << c.count;
    }
    // Typed text counts as it stands, untrimmed.
    auto* editor = dialog.findChild<QPlainTextEdit*>("voice.transcript.input");
    editor->setPlainText("  ab  ");
    EXPECT_EQ(counter->text(), "6/500");
    EXPECT_EQ(manager->draftTranscript(), "  ab  ");
    EXPECT_EQ(editor->placeholderText().toStdString(), test::text("voice.transcript.placeholder"));
    EXPECT_EQ(dialog.findChild<QLabel*>("voice.draft.transcriptHint")->text().toStdString(), test::text("voice.transcript.hint"));
}

TEST_F(VoiceDialogs, ATextSetFromOutsideKeepsTheCaretWithinTheNewText) {
    attach();
    manager->beginAdding();
    VoiceDraftDialog dialog(*manager);
    auto* editor = dialog.findChild<QPlainTextEdit*>("voice.transcript.input");
    editor->setPlainText("a long transcript text");
    QTextCursor cursor = editor->textCursor();
    cursor.setPosition(10);
    editor->setTextCursor(cursor);
    struct Case {
        std::string text;
        int caret;
    };
    // Equal text: untouched; shorter: clamped; cleared: 0; longer: stays.
    const Case cases[] = {{"a long transcript text", 10}, {"short", 5}, {"", 0}, {"a much longer text than before", 0}};
    for (const Case& c : cases) {
        manager->setDraftTranscript(c.text);
        EXPECT_EQ(editor->toPlainText().toStdString(), c.text);
        EXPECT_EQ(editor->textCursor().position(), c.caret) << c.text;
    }
}

TEST_F(VoiceDialogs, ATextSetFromOutsidePutsTheCaretWhereTheSelectionBegan) {
    attach();
    manager->beginAdding();
    VoiceDraftDialog dialog(*manager);
    auto* editor = dialog.findChild<QPlainTextEdit*>("voice.transcript.input");
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->viewport()->objectName(), QStringLiteral("voice.transcript.nativeEditor"));
    struct Case {
        int anchor, position;  // the selection before the change, either way round
        std::string text;
        int caret;
    };
    const Case cases[] = {{3, 9, "another transcript", 3}, {9, 3, "another transcript", 3}, {12, 20, "short", 5}};
    for (const Case& c : cases) {
        manager->setDraftTranscript("a long transcript text");
        QTextCursor cursor = editor->textCursor();
        cursor.setPosition(c.anchor);
        cursor.setPosition(c.position, QTextCursor::KeepAnchor);
        editor->setTextCursor(cursor);
        manager->setDraftTranscript(c.text);
        EXPECT_EQ(editor->toPlainText().toStdString(), c.text);
        EXPECT_FALSE(editor->textCursor().hasSelection()) << c.text;
        EXPECT_EQ(editor->textCursor().position(), c.caret) << c.anchor << "-" << c.position;
    }
}

TEST_F(VoiceDialogs, AnImportShowsItsBusyMarkAndEndsADropHighlight) {
    attach();
    VoiceManagerDialog dialog(*manager);
    dialog.show();
    auto* busy = dialog.findChild<BusySpinner*>("voice.manager.importing");
    ASSERT_NE(busy, nullptr);
    EXPECT_FALSE(busy->isVisible());
    // A file dragged over the idle dialog lights it.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(joinedClips().string()))});
    QDragEnterEvent enter(QPoint(40, 40), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::ShiftModifier);
    QCoreApplication::sendEvent(&dialog, &enter);
    EXPECT_TRUE(dialog.isDropTargeted());
    // A copy, even where the drag proposes a move.
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    QDragMoveEvent move(QPoint(60, 60), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::ShiftModifier);
    QCoreApplication::sendEvent(&dialog, &move);
    EXPECT_TRUE(move.isAccepted());
    EXPECT_EQ(move.dropAction(), Qt::CopyAction);
    // The light covers the dialog, names the import, and leaves clicks and drops to the dialog.
    auto* light = dialog.findChild<QWidget*>("voice.manager.dropHighlight");
    ASSERT_NE(light, nullptr);
    EXPECT_TRUE(light->isVisible());
    EXPECT_EQ(light->geometry(), dialog.rect());
    EXPECT_EQ(light->accessibleName().toStdString(), test::text("voice.import"));
    EXPECT_TRUE(light->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_NE(dialog.childAt(40, 40), light);
    {
        // The plus in the accent colour at the centre.
        const QImage picture = dialog.grab().toImage();
        const QColor centre = picture.pixelColor(picture.width() / 2 - 8, picture.height() / 2 - 8);
        EXPECT_LT(std::abs(centre.hue() - palette::accent().hue()), 12) << centre.name().toStdString();
    }
    inEveryLook([&](const std::string& look) {
        dialog.refresh();
        grab(dialog, "voices-manager-drop-" + look, [&] {
            QDragEnterEvent again(QPoint(40, 40), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&dialog, &again);
        });
    });
    // Taking the dialog away (the grab above re-parents it) ends the light; a new drag lights it again.
    EXPECT_FALSE(dialog.isDropTargeted());
    dialog.show();
    QCoreApplication::sendEvent(&dialog, &enter);
    EXPECT_TRUE(dialog.isDropTargeted());
    // An import that starts meanwhile (the panel, or a drop elsewhere) clears the light and shows the mark.
    recognizer->script = {};  // the transcription waits
    manager->importAudio(joinedClips());
    ASSERT_TRUE(waitFor([&] { return manager->importing(); }));
    EXPECT_FALSE(dialog.isDropTargeted());
    EXPECT_FALSE(light->isVisible());
    EXPECT_TRUE(busy->isVisible());
    EXPECT_EQ(busy->accessibleName(), QString::fromStdString(L10n::localizedString("voice.working", L10n::currentLanguageCode())));
    inEveryLook([&](const std::string& look) {
        dialog.refresh();
        grab(dialog, "voices-manager-importing-" + look);
    });
    manager->stop();
    EXPECT_FALSE(busy->isVisible());
}

// A drag that comes in while a voice is being added is refused but followed: once the manager is idle its moves
// offer the copy and its drop imports, while the light stays off until a new drag comes in.
TEST_F(VoiceDialogs, ADragRefusedOnEntryDropsOnceTheManagerIsIdle) {
    attach();
    VoiceManagerDialog dialog(*manager);
    dialog.show();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(joinedClips().string()))});
    manager->beginAdding();
    ASSERT_TRUE(manager->isAdding());
    QDragEnterEvent enter(QPoint(40, 40), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &enter);
    EXPECT_TRUE(enter.isAccepted()) << "the drag is followed";
    EXPECT_NE(enter.dropAction(), Qt::CopyAction);
    EXPECT_FALSE(dialog.isDropTargeted());
    QDragMoveEvent busy(QPoint(50, 40), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &busy);
    EXPECT_FALSE(busy.isAccepted());

    manager->stop();
    ASSERT_FALSE(manager->isAdding());
    QDragMoveEvent idle(QPoint(60, 40), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &idle);
    EXPECT_TRUE(idle.isAccepted());
    EXPECT_EQ(idle.dropAction(), Qt::CopyAction);
    EXPECT_FALSE(dialog.isDropTargeted());
    recognizer->script = {};  // the transcription waits
    QDropEvent drop(QPointF(60, 40), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &drop);
    EXPECT_TRUE(drop.isAccepted());
    ASSERT_TRUE(waitFor([&] { return manager->importing(); }));
    EXPECT_FALSE(dialog.isDropTargeted());
    manager->stop();
}

// With the built-in voice and two of the user's, no drag is taken, whatever it carries.
TEST_F(VoiceDialogs, AFullLibraryRefusesEveryDrag) {
    attach();
    addVoice("Anna");
    addVoice("Bert");
    VoiceManagerDialog dialog(*manager);
    dialog.show();
    ASSERT_EQ(manager->voices().size(), 3u);
    for (const char* name : {"a.wav", "clip.mov", "song.ogg"}) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString((root.path() / name).string()))});
        QDragEnterEvent enter(QPoint(40, 40), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&dialog, &enter);
        EXPECT_NE(enter.dropAction(), Qt::CopyAction) << name;
        EXPECT_FALSE(dialog.isDropTargeted()) << name;
        QDragMoveEvent move(QPoint(50, 40), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&dialog, &move);
        EXPECT_FALSE(move.isAccepted()) << name;
        QDropEvent drop(QPointF(50, 40), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&dialog, &drop);
        EXPECT_FALSE(drop.isAccepted()) << name;
    }
    EXPECT_FALSE(manager->importing());
    EXPECT_FALSE(dialog.findChild<QWidget*>("voice.manager.add")->isEnabled());
    EXPECT_FALSE(dialog.findChild<QWidget*>("voice.manager.import")->isEnabled());
}

TEST_F(VoiceDialogs, OnlyTheMarkAndTheNameSelectARowsVoice) {
    attach();
    addVoice("Anna Reads 1");
    bool done = false;
    manager->reload([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    const SpeechVoice builtIn = manager->voices()[0], anna = manager->voices()[1];
    ASSERT_EQ(manager->selectedID(), builtIn.id);
    VoiceManagerDialog dialog(*manager);
    dialog.show();
    QCoreApplication::processEvents();
    struct Case {
        const char* where;
        std::function<std::pair<QWidget*, QPoint>()> place;  // a widget of Anna's row and a point in it
        bool selects;
    };
    const auto centre = [&dialog](const char* objectName) {
        return [&dialog, objectName] {
            QWidget* widget = dialog.findChild<QWidget*>(objectName);
            return std::pair{widget, widget ? widget->rect().center() : QPoint()};
        };
    };
    const auto inRow = [&dialog](std::function<QPoint(QWidget*)> at) {
        return [&dialog, at] {
            QWidget* row = dialog.findChild<QWidget*>("voice.manager.row.1");
            return std::pair{row, row ? at(row) : QPoint()};
        };
    };
    const std::vector<Case> cases{
        {"the mark", centre("voice.manager.choose.1"), true},
        {"the middle of the name", centre("voice.manager.name.1"), true},
        {"the name's far end", [&dialog] {
             QWidget* name = dialog.findChild<QWidget*>("voice.manager.name.1");
             return std::pair{name, name ? QPoint(name->width() - 2, name->height() / 2) : QPoint()};
         }, true},
        {"the row's leading margin", inRow([](QWidget* row) { return QPoint(4, row->height() / 2); }), false},
        {"the row's top margin over the name", inRow([](QWidget* row) { return QPoint(120, 1); }), false},
        {"between the mark's column and the name", inRow([](QWidget* row) { return QPoint(12 + 48 + 6, row->height() / 2); }), false},
        {"the row's trailing margin", inRow([](QWidget* row) { return QPoint(row->width() - 4, row->height() / 2); }), false},
        {"the free part of the buttons' column", [&dialog] {
             QWidget* actions = dialog.findChild<QWidget*>("voice.manager.actions.1");
             return std::pair{actions, QPoint(4, actions ? actions->height() / 2 : 0)};
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        // While the built-in voice is being listened to, choosing another voice stops the listening at once.
        manager->playVoice(builtIn);
        ASSERT_EQ(manager->loadingPlaybackID(), builtIn.id);
        QCoreApplication::processEvents();
        const auto [widget, point] = c.place();
        ASSERT_TRUE(widget);
        QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, point);
        const bool listening = manager->loadingPlaybackID() == builtIn.id || manager->playingID() == builtIn.id;
        EXPECT_EQ(listening, !c.selects);
        if (c.selects) {
            EXPECT_TRUE(waitFor([&] { return manager->selectedID() == anna.id; }));
            manager->select(builtIn);
            ASSERT_TRUE(waitFor([&] { return manager->selectedID() == builtIn.id; }));
        } else {
            EXPECT_EQ(manager->selectedID(), builtIn.id);
            manager->stopPlayback();
        }
        QCoreApplication::processEvents();
    }
}

TEST_F(VoiceDialogs, RowsSurviveManagerChangesTheyDoNotShow) {
    attach();
    addVoice("Anna Reads 1");
    bool done = false;
    manager->reload([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    VoiceManagerDialog dialog(*manager);
    dialog.show();
    QPointer<QAbstractButton> settings = dialog.findChild<QAbstractButton*>("voice.manager.settings.1");
    ASSERT_TRUE(settings);
    // A change the rows do not show (levels, an error, an import's progress): the same buttons stay, so a
    // press before it and a release after it still click.
    emit manager->changed();
    EXPECT_TRUE(settings);
    EXPECT_EQ(dialog.findChild<QAbstractButton*>("voice.manager.settings.1"), settings.data());
    // A change they show (another voice chosen) makes them again, with the new mark.
    QPointer<QAbstractButton> choose = dialog.findChild<QAbstractButton*>("voice.manager.choose.1");
    ASSERT_TRUE(choose);
    choose->click();
    ASSERT_TRUE(waitFor([&] { return manager->selectedID() == manager->voices()[1].id; }));
    const auto mark = [&](const char* objectName) {
        auto* button = dialog.findChild<ChromeButton*>(objectName);
        return button ? button->symbol() : std::string();
    };
    ASSERT_TRUE(waitFor([&] { return mark("voice.manager.choose.1") == "largecircle.fill.circle"; }));
    EXPECT_EQ(mark("voice.manager.choose.0"), "circle");
}

TEST_F(VoiceDialogs, TheSettingsDialogSavesTheChoices) {
    attach();
    addVoice("Anna");
    manager->beginEditing(manager->voices()[1]);
    VoiceDraftDialog dialog(*manager);
    EXPECT_EQ(dialog.mode(), VoiceDraftDialog::Mode::settings);
    EXPECT_EQ(dialog.objectName(), "voice.settings.modal");
    EXPECT_FALSE(dialog.findChild<QWidget*>("voice.draft.record")->isVisibleTo(&dialog));
    // The header of the transcript plays the original recording, never the transcription message.
    auto* original = dialog.findChild<QAbstractButton*>("voice.settings.playOriginal");
    ASSERT_NE(original, nullptr);
    EXPECT_FALSE(original->isHidden());
    EXPECT_EQ(original->text().toStdString(), test::text("voice.recording.playOriginal"));
    EXPECT_EQ(static_cast<KitButton*>(original)->symbol(), "play.fill");
    EXPECT_TRUE(dialog.findChild<QWidget*>("voice.import.playRecording")->isHidden());
    EXPECT_TRUE(dialog.findChild<QWidget*>("voice.draft.transcriptNote")->isHidden());
    original->click();
    ASSERT_TRUE(waitFor([&] { return manager->playingID() == manager->voices()[1].id || manager->loadingPlaybackID() == manager->voices()[1].id; }));
    EXPECT_EQ(original->text().toStdString(), test::text("voice.recording.stopOriginal"));
    EXPECT_EQ(static_cast<KitButton*>(original)->symbol(), "stop.fill");
    original->click();
    ASSERT_TRUE(waitFor([&] { return !manager->playingID() && !manager->loadingPlaybackID(); }));
    auto* transcript = dialog.findChild<QPlainTextEdit*>("voice.transcript.input");
    transcript->setPlainText("he was not an ill disposed young man");
    EXPECT_EQ(manager->draftTranscript(), "he was not an ill disposed young man");
    auto* speed = dialog.findChild<AppSegmentedPicker*>("voice.draft.speed");
    auto* pause = dialog.findChild<AppSegmentedPicker*>("voice.draft.pause");
    ASSERT_TRUE(speed && pause);
    EXPECT_EQ(speed->titles(), QStringList({QString::fromStdString(test::text("voice.speed.slower")),
                                            QString::fromStdString(test::text("voice.speed.normal")),
                                            QString::fromStdString(test::text("voice.speed.faster"))}));
    speed->choose(2);
    pause->choose(2);
    EXPECT_EQ(manager->draftSpeed(), SpeechVoiceSpeed::faster);
    EXPECT_EQ(manager->draftPause(), SpeechVoicePause::spacious);
    inEveryLook([&](const std::string& look) {
        dialog.refresh();
        grab(dialog, "voices-settings-" + look);
    });
    dialog.findChild<QAbstractButton*>("voice.draft.save")->click();
    ASSERT_TRUE(waitFor([&] { return !manager->isAdding() && !manager->saving(); }));
    EXPECT_EQ(store->fetchSpeechVoices()[1].referenceText, "he was not an ill disposed young man");
    EXPECT_EQ(store->fetchSpeechVoices()[1].speed, SpeechVoiceSpeed::faster);
    EXPECT_EQ(store->fetchSpeechVoices()[1].pause, SpeechVoicePause::spacious);
}

// A row's preview button shows stop while its voice plays and a press on it stops; a row's export proposes the
// voice's shown name as a WAV file (the built-in voice under the default voice's name).
TEST_F(VoiceDialogs, ThePlayingVoiceOffersStopAndAnExportIsNamedAfterTheVoice) {
    attach();
    addVoice("Anna");
    VoiceManagerDialog dialog(*manager);
    dialog.show();
    const auto play = [&](int row) {
        return dialog.findChild<ChromeButton*>(QString("voice.manager.play.%1").arg(row));
    };
    ASSERT_TRUE(play(0) && play(1));
    EXPECT_EQ(play(1)->symbol(), "play.fill");
    play(1)->click();
    // While the voice's audio is still being read the button keeps offering to play; stop comes with the sound.
    ASSERT_EQ(manager->loadingPlaybackID(), manager->voices()[1].id);
    EXPECT_EQ(play(1)->symbol(), "play.fill");
    ASSERT_TRUE(waitFor([&] { return manager->playingID() == manager->voices()[1].id; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(play(1)->symbol(), "stop.fill");
    EXPECT_EQ(play(0)->symbol(), "play.fill");
    play(1)->click();
    ASSERT_TRUE(waitFor([&] { return !manager->playingID() && !manager->loadingPlaybackID(); }, 5'000));
    QCoreApplication::processEvents();
    EXPECT_EQ(play(1)->symbol(), "play.fill");

    // The real save dialog is opened and answered with a cancel once its proposed name is read.
    struct Case {
        int row;
        std::string proposed;
    };
    for (const Case& c : {Case{0, test::text("pdf.speechReading.defaultVoice") + ".wav"}, Case{1, "Anna.wav"}}) {
        SCOPED_TRACE(c.row);
        QString proposed;
        bool asked = false;
        QTimer answer;
        answer.setInterval(20);
        QObject::connect(&answer, &QTimer::timeout, &answer, [&] {
            auto* save = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!save) return;
            asked = true;
            proposed = save->selectedFiles().value(0);
            save->reject();
        });
        answer.start();
        dialog.findChild<QAbstractButton*>(QString("voice.manager.export.%1").arg(c.row))->click();
        answer.stop();
        EXPECT_TRUE(asked);
        EXPECT_EQ(QFileInfo(proposed).fileName().toStdString(), c.proposed);
        EXPECT_FALSE(manager->working());
    }
}

TEST_F(VoiceDialogs, DeletingAVoiceAsksFirst) {
    attach();
    addVoice("Anna");
    VoiceManagerDialog dialog(*manager);
    dialog.show();
    const auto question = [&] { return dialog.findChild<QMessageBox*>("voice.manager.deleteConfirmation"); };
    const auto button = [&](const char* name) { return question()->findChild<QAbstractButton*>(name); };
    dialog.findChild<QAbstractButton*>("voice.manager.delete.1")->click();
    ASSERT_TRUE(question());
    EXPECT_EQ(question()->text().toStdString(), test::text("voice.delete.confirm"));
    EXPECT_EQ(button("voice.manager.deleteConfirmation.delete")->text().toStdString(), test::text("\xE5\x88\xA0\xE9\x99\xA4"));
    EXPECT_EQ(button("voice.manager.deleteConfirmation.cancel")->text().toStdString(), test::text("\xE5\x8F\x96\xE6\xB6\x88"));
    EXPECT_EQ(dialog.deletingID(), manager->voices()[1].id);

    // While the question is open a dropped file is refused.
    QMimeData audio;
    audio.setUrls({QUrl::fromLocalFile(QString::fromStdString(joinedClips().string()))});
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &audio, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &enter);
    EXPECT_NE(enter.dropAction(), Qt::CopyAction);
    EXPECT_FALSE(dialog.isDropTargeted());
    QDragMoveEvent move(QPoint(110, 100), Qt::CopyAction, &audio, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &move);
    EXPECT_FALSE(move.isAccepted());
    QDropEvent drop(QPointF(110, 100), Qt::CopyAction, &audio, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &drop);
    EXPECT_FALSE(drop.isAccepted());
    EXPECT_FALSE(manager->importing());

    // Cancelling keeps the voice.
    button("voice.manager.deleteConfirmation.cancel")->click();
    ASSERT_TRUE(waitFor([&] { return !dialog.deletingID().has_value(); }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(question());
    EXPECT_EQ(manager->voices().size(), 2u);
    EXPECT_EQ(store->fetchSpeechVoices().size(), 2u);

    inEveryLook([&](const std::string& look) {
        dialog.refresh();
        dialog.findChild<QAbstractButton*>("voice.manager.delete.1")->click();
        ASSERT_TRUE(question());
        QCoreApplication::processEvents();
        const auto folder = std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "test-artifacts" / "voices";
        EXPECT_TRUE(question()->grab().save(QString::fromStdString((folder / ("voices-delete-" + look + ".png")).string())));
        button("voice.manager.deleteConfirmation.cancel")->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
    dialog.findChild<QAbstractButton*>("voice.manager.delete.1")->click();
    ASSERT_TRUE(question());
    button("voice.manager.deleteConfirmation.delete")->click();
    ASSERT_TRUE(waitFor([&] { return manager->voices().size() == 1 && !manager->working(); }));
    EXPECT_EQ(store->fetchSpeechVoices().size(), 1u);
    EXPECT_FALSE(dialog.deletingID().has_value());
}

TEST(ModalArrowCursorView, KeepsTheArrowAndPassesClicksOn) {
    struct Footer : QWidget {
        int presses = 0;
        void mousePressEvent(QMouseEvent* event) override {
            ++presses;
            event->accept();
        }
    } footer;
    footer.resize(300, 40);
    auto* area = new ModalArrowCursorView(&footer);
    auto* button = new QPushButton("OK", &footer);
    button->setGeometry(220, 5, 70, 30);
    int clicks = 0;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(button, &QPushButton::clicked, &listener, [&] { ++clicks; });
    footer.show();
    EXPECT_EQ(area->geometry(), footer.rect());
    EXPECT_EQ(area->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(footer.childAt(250, 20), button);  // the controls lie above it

    // A click on the empty part reaches the footer; a click on the button reaches the button.
    QTest::mouseClick(area, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(footer.presses, 1);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(footer.presses, 1);

    footer.resize(420, 60);
    EXPECT_EQ(area->geometry(), footer.rect());
}

TEST(VoiceImportDrop, OneAudioOrVideoFile) {
    const struct {
        QList<QUrl> urls;
        bool accepted;
    } cases[] = {
        {{QUrl::fromLocalFile("/tmp/a.wav")}, true},
        {{QUrl::fromLocalFile("/tmp/A.WAV")}, true},
        {{QUrl::fromLocalFile("/tmp/clip.mov")}, true},
        {{QUrl::fromLocalFile("/tmp/song.ogg")}, true},  // known to the type database as audio
        {{QUrl::fromLocalFile("/tmp/notes.txt")}, false},
        {{QUrl::fromLocalFile("/tmp/a.wav"), QUrl::fromLocalFile("/tmp/b.wav")}, false},
        {{QUrl("https://example.com/a.wav")}, false},
        // Only file URLs are counted: one file dragged with a web link is one file.
        {{QUrl("https://example.com/page"), QUrl::fromLocalFile("/tmp/a.wav")}, true},
        {{QUrl("https://example.com/a.wav"), QUrl::fromLocalFile("/tmp/notes.txt")}, false},
        {{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isVoiceImportDrop(c.urls), c.accepted) << c.urls.value(0).toString().toStdString();
    // Every extension of the list, in either case, whatever the type database knows of it.
    for (const char* extension : {"wav", "wave", "mp3", "m4a", "aac", "aif", "aiff", "aifc", "caf", "flac", "mp4", "m4v", "mov"})
        for (const QString& name : {QString("/tmp/x.") + extension, QString("/tmp/x.") + QString(extension).toUpper()})
            EXPECT_TRUE(isVoiceImportDrop({QUrl::fromLocalFile(name)})) << name.toStdString();
    for (const char* name : {"/tmp/x.pdf", "/tmp/x.png", "/tmp/wav", "/tmp/x.unknownext"})
        EXPECT_FALSE(isVoiceImportDrop({QUrl::fromLocalFile(name)})) << name;
    EXPECT_EQ(voiceImportDropFiles({QUrl("https://example.com/x"), QUrl::fromLocalFile("/tmp/a.wav")}),
              QStringList{"/tmp/a.wav"});
}

}  // namespace
}  // namespace tessaril::ui

namespace tessaril::ui {
namespace {

TEST_F(VoiceDialogs, TheReadingSettingsSectionCountsTheVoicesAndOpensTheManager) {
    attach();
    addVoice("Anna");
    int presented = 0;
    std::unique_ptr<QWidget> section(makeVoiceSettingsSection(*manager, [&] { ++presented; }, nullptr));
    section->resize(480, section->sizeHint().height());
    auto* count = section->findChild<QLabel*>("reading.voices.count");
    ASSERT_TRUE(count);
    ASSERT_TRUE(waitFor([&] { return count->text().endsWith("2"); }));
    // The heading is the manager's menu entry as it stands, ellipsis included, in each language; the number
    // sits apart in the secondary colour.
    for (const char* language : {"zh-Hans-CN", "en-US"}) {
        setLanguage(language);
        std::unique_ptr<QWidget> worded(makeVoiceSettingsSection(*manager, [] {}, nullptr));
        const auto entry = QString::fromStdString(test::text("voice.manage"));
        ASSERT_TRUE(entry.endsWith(QChar(0x2026))) << language;
        EXPECT_EQ(worded->findChild<QLabel*>("reading.voices.heading")->text(), entry) << language;
    }
    EXPECT_EQ(count->text(), "2");
    EXPECT_EQ(count->palette().color(QPalette::WindowText), palette::secondaryText());
    auto* countLabel = section->findChild<QLabel*>("reading.voices.countLabel");
    ASSERT_TRUE(countLabel);
    EXPECT_EQ(countLabel->text().toStdString(), test::text("reading.voiceCount"));
    // The card's corners are rounded: its very corner is not filled like its middle.
    auto* card = section->findChild<QWidget*>("reading.voices.card");
    ASSERT_TRUE(card);
    section->show();
    QCoreApplication::processEvents();
    const QImage cardShot = card->grab().toImage();
    const qreal cardRatio = cardShot.devicePixelRatio();
    EXPECT_NE(cardShot.pixelColor(QPoint(1, 1) * cardRatio), cardShot.pixelColor(QPoint(card->width() / 2, 4) * cardRatio));
    // The number stands 8 pt after its label.
    section->layout()->activate();
    countLabel->parentWidget()->layout()->activate();
    EXPECT_EQ(countLabel->geometry().right() + 1 + 8, count->geometry().left());
    inEveryLook([&](const std::string& look) {
        manager->clearError();  // redraws in the look
        grab(*section, "voices-reading-settings-" + look);
    });
    section->findChild<QAbstractButton*>("reading.voices.manage")->click();
    EXPECT_EQ(presented, 1);
}

// The voice manager is a layer of the root view: the shell's flag shows it over the page, the sidebar and the
// main area are blocked meanwhile, and closing it clears the flag and takes the overlay away.
TEST_F(VoiceDialogs, TheManagerIsALayerThatTheShellsFlagShowsAndItsCloseClears) {
    attach();
    test::UiHarness harness;
    registerVoiceManagerLayer(*manager);
    harness.shell().voiceManager = manager.get();  // as the app wires it
    auto& shell = harness.shell();
    shell.isVoiceManagerPresented = true;
    test::UiHarness::settle();
    QWidget* overlay = harness.view().layers().layer("layer.voiceManager");
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->objectName(), "voice.overlay");
    EXPECT_EQ(overlay->geometry(), harness.view().rect());
    EXPECT_EQ(harness.view().layers().stackedLayers().back(), overlay);
    EXPECT_EQ(ui::mainContentBlocker(shell), "isVoiceManagerPresented");
    EXPECT_FALSE(harness.view().sidebar()->isEnabled());
    EXPECT_TRUE(EditorOverlayFlags::shared().voiceManagementShown);
    // Its own tooltip scope is the top one: the chrome behind stays silent, and so do the documents.
    const auto scope = tooltipScope(overlay);
    ASSERT_TRUE(scope);
    ASSERT_FALSE(TooltipPresenter::shared().modalScopes().empty());
    EXPECT_EQ(TooltipPresenter::shared().modalScopes().back(), *scope);
    EXPECT_TRUE(TooltipPresenter::shared().documentSuspensions().count(*scope));
    EXPECT_FALSE(TooltipPresenter::shared().canPresent(tooltipScope(harness.view().sidebar()), overlay->window()));
    QPointer<QWidget> guard(overlay);
    overlay->findChild<QAbstractButton*>("voice.manager.headerClose")->click();
    EXPECT_FALSE(shell.isVoiceManagerPresented());
    ASSERT_TRUE(waitFor([&] {
        test::UiHarness::settle();
        return guard.isNull();
    }));
    EXPECT_FALSE(harness.view().layers().layer("layer.voiceManager"));
    EXPECT_TRUE(harness.view().sidebar()->isEnabled());
    EXPECT_FALSE(EditorOverlayFlags::shared().voiceManagementShown);
    EXPECT_TRUE(TooltipPresenter::shared().modalScopes().empty());
    EXPECT_FALSE(TooltipPresenter::shared().documentSuspensions().count(*scope));
}

TEST_F(VoiceDialogs, TheOverlayShowsTheDraftAboveTheManagerAndClosesOnlyWhenIdle) {
    attach();
    test::UiHarness harness;
    registerVoiceManagerLayer(*manager);
    harness.shell().voiceManager = manager.get();  // as the app wires it
    harness.shell().isVoiceManagerPresented = true;
    test::UiHarness::settle();
    QWidget* overlay = harness.view().layers().layer("layer.voiceManager");
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(EditorOverlayFlags::shared().voiceManagementShown);
    auto* draft = overlay->findChild<VoiceDraftDialog*>();
    ASSERT_TRUE(draft);
    EXPECT_FALSE(draft->isVisibleTo(overlay));
    EXPECT_TRUE(overlay->testAttribute(Qt::WA_SetCursor));  // the arrow over the backdrop
    EXPECT_EQ(overlay->cursor().shape(), Qt::ArrowCursor);
    // The draft has a tooltip scope of its own, opened only while it shows: the manager's is the top one.
    const auto& presenter = TooltipPresenter::shared();
    const auto managerScope = tooltipScope(overlay), draftScope = tooltipScope(draft);
    ASSERT_TRUE(managerScope && draftScope);
    EXPECT_NE(managerScope->toStdString(), draftScope->toStdString());
    const auto scopeOpen = [&](const QString& scope) {
        return std::count(presenter.modalScopes().begin(), presenter.modalScopes().end(), scope) == 1 &&
               presenter.documentSuspensions().count(scope) == 1;
    };
    const auto scopeClosed = [&](const QString& scope) {
        return std::count(presenter.modalScopes().begin(), presenter.modalScopes().end(), scope) == 0 &&
               presenter.documentSuspensions().count(scope) == 0;
    };
    EXPECT_TRUE(scopeClosed(*draftScope));
    EXPECT_EQ(presenter.modalScopes().back(), *managerScope);
    overlay->findChild<QAbstractButton*>("voice.manager.add")->click();
    EXPECT_TRUE(draft->isVisibleTo(overlay));
    EXPECT_TRUE(scopeOpen(*draftScope));
    EXPECT_EQ(presenter.modalScopes().back(), *draftScope);
    EXPECT_TRUE(presenter.canPresent(draftScope, overlay->window()));
    EXPECT_FALSE(presenter.canPresent(managerScope, overlay->window()));
    auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(draft->graphicsEffect());
    ASSERT_TRUE(shadow);
    EXPECT_EQ(shadow->blurRadius(), 24);
    EXPECT_EQ(shadow->offset(), QPointF(0, 10));
    // The manager under the draft takes no input, shows no tooltips and is out of assistive tools' reach;
    // the draft is centred, or 12 below the top of a low window.
    auto* managerDialog = overlay->findChild<VoiceManagerDialog*>();
    EXPECT_FALSE(managerDialog->isEnabled());
    const auto reachable = [&](QWidget* widget) {
        QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(overlay);
        for (int i = 0; tree && i < tree->childCount(); ++i)
            if (tree->child(i) && tree->child(i)->object() == widget) return true;
        return false;
    };
    // A light dimming over the whole window lies above the manager and under the draft.
    auto* dimming = overlay->findChild<QWidget*>("voice.overlay.dimming");
    ASSERT_TRUE(dimming);
    EXPECT_TRUE(dimming->isVisibleTo(overlay));
    EXPECT_EQ(dimming->geometry(), overlay->rect());
    EXPECT_EQ(overlay->childAt(4, 4), dimming);
    EXPECT_GT(overlay->children().indexOf(dimming), overlay->children().indexOf(managerDialog));
    EXPECT_LT(overlay->children().indexOf(dimming), overlay->children().indexOf(draft));
    EXPECT_FALSE(tooltipsAllowed(managerDialog->findChild<QWidget*>("voice.manager.settings.0")));
    EXPECT_FALSE(reachable(managerDialog));
    EXPECT_TRUE(reachable(draft));
    for (auto [height, top] : {std::pair{600, 12}, std::pair{800, 80}}) {
        overlay->parentWidget()->resize(900, height);
        QCoreApplication::processEvents();
        EXPECT_EQ(draft->y(), top) << height;
    }
    {
        const auto folder = std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "test-artifacts" / "voices";
        std::filesystem::create_directories(folder);
        EXPECT_TRUE(overlay->window()->grab().save(QString::fromStdString((folder / "voices-overlay-draft.png").string())));
    }
    EXPECT_FALSE(overlay->testAttribute(Qt::WA_SetCursor));  // not while a draft is open
    QPointer<QWidget> guard(overlay);
    // A click beside the dialogs lands on the dimming and changes nothing.
    QTest::mouseClick(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
    EXPECT_TRUE(manager->isAdding());
    EXPECT_FALSE(manager->confirmDiscard());
    // Its buttons are out of reach meanwhile; the dismissal steps (the backdrop, the close shortcut) ask first.
    overlay->findChild<QAbstractButton*>("voice.manager.close")->click();
    EXPECT_FALSE(manager->confirmDiscard());
    EXPECT_FALSE(overlay->findChild<QMessageBox*>("voice.discard"));
    emit overlay->findChild<VoiceManagerDialog*>()->closeRequested();
    EXPECT_TRUE(manager->confirmDiscard());  // a draft is open: the user is asked
    auto* ask = overlay->findChild<QMessageBox*>("voice.discard");
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->findChild<QAbstractButton*>("voice.discard.discard")->text().toStdString(), test::text("voice.discard"));
    EXPECT_EQ(ask->findChild<QAbstractButton*>("voice.discard.cancel")->text().toStdString(), test::text("取消"));
    ask->reject();  // keep editing
    EXPECT_FALSE(manager->confirmDiscard());
    EXPECT_TRUE(manager->isAdding());
    // The close shortcut closes the draft first.
    EXPECT_TRUE(ModalCloseCoordinator::shared().closeTopmostModal(overlay->window()));
    EXPECT_FALSE(manager->isAdding());
    EXPECT_FALSE(draft->isVisibleTo(overlay));
    EXPECT_TRUE(scopeClosed(*draftScope));
    EXPECT_EQ(presenter.modalScopes().back(), *managerScope);
    EXPECT_TRUE(harness.shell().isVoiceManagerPresented());
    overlay->findChild<QAbstractButton*>("voice.manager.add")->click();
    ASSERT_TRUE(manager->isAdding());
    draft->findChild<QAbstractButton*>("voice.draft.cancel")->click();
    EXPECT_FALSE(draft->isVisibleTo(overlay));
    EXPECT_TRUE(managerDialog->isEnabled());
    EXPECT_TRUE(tooltipsAllowed(managerDialog->findChild<QWidget*>("voice.manager.settings.0")));
    EXPECT_TRUE(reachable(managerDialog));
    // The header's close button closes like the footer's primary button.
    EXPECT_EQ(overlay->findChild<QAbstractButton*>("voice.manager.close")->text(),
              QString::fromStdString(L10n::localizedString("确定", L10n::currentLanguageCode())));
    auto* headerClose = overlay->findChild<QAbstractButton*>("voice.manager.headerClose");
    ASSERT_NE(headerClose, nullptr);
    EXPECT_EQ(headerClose->accessibleName(), QString::fromStdString(L10n::localizedString("关闭", L10n::currentLanguageCode())));
    EXPECT_TRUE(headerClose->isEnabled());
    headerClose->click();
    EXPECT_FALSE(harness.shell().isVoiceManagerPresented());
    ASSERT_TRUE(waitFor([&] {
        test::UiHarness::settle();
        return guard.isNull();
    }));
    EXPECT_FALSE(EditorOverlayFlags::shared().voiceManagementShown);
}

// Without a draft, a click on the backdrop and the close shortcut both run the dismissal steps, which close an
// idle manager; a click inside the dialog is no backdrop click.
TEST_F(VoiceDialogs, TheBackdropAndTheCloseShortcutDismissTheManager) {
    attach();
    test::UiHarness harness;
    registerVoiceManagerLayer(*manager);
    harness.shell().voiceManager = manager.get();  // as the app wires it
    const std::function<void(QWidget*)> ways[] = {
        [](QWidget* overlay) { QTest::mouseClick(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(4, 4)); },
        [](QWidget* overlay) { ModalCloseCoordinator::shared().closeTopmostModal(overlay->window()); },
    };
    for (const auto& dismiss : ways) {
        harness.shell().isVoiceManagerPresented = true;
        test::UiHarness::settle();
        QPointer<QWidget> overlay = harness.view().layers().layer("layer.voiceManager");
        ASSERT_TRUE(overlay);
        // A click inside the dialog is not the backdrop's.
        auto* dialog = overlay->findChild<VoiceManagerDialog*>();
        QTest::mouseClick(overlay, Qt::LeftButton, Qt::NoModifier, dialog->geometry().center());
        EXPECT_TRUE(harness.shell().isVoiceManagerPresented());
        dismiss(overlay);
        EXPECT_FALSE(harness.shell().isVoiceManagerPresented());
        ASSERT_TRUE(waitFor([&] {
            test::UiHarness::settle();
            return overlay.isNull();
        }));
    }
}

}  // namespace
}  // namespace tessaril::ui

namespace tessaril::ui {
namespace {

TEST_F(VoiceDialogs, TheReadAloudStripOffersTheVoiceMenu) {
    attach();
    addVoice("Anna");
    int managed = 0;
    DocumentSpeechControlsView::setVoiceMenuProvider([&](QWidget* parent) {
        return makeVoiceMenuButton(*manager, [&](QWidget* menuParent) { return makeVoiceMenu(*manager, [&] { ++managed; }, menuParent); },
                                   parent);
    });
    auto settings = std::make_shared<platform::SettingsStore>(root / "strip.json");
    speech::DocumentSpeechReaderController reader(settings, coordinator);
    QWidget host;
    host.resize(420, 90);
    auto* strip = new DocumentSpeechControlsView(reader, settings, &host);
    strip->setGeometry(16, 12, 388, 70);
    strip->setDetailDocument("file:///notes/Garden.md", std::nullopt, std::nullopt);
    host.show();
    auto* voice = strip->findChild<QAbstractButton*>("detail.speech.voiceMenu");
    ASSERT_TRUE(voice);
    // Its label is the chosen voice's name (the default voice's text for the built-in one), with the choice
    // as its tooltip; it follows a new choice and takes the width of its name.
    EXPECT_EQ(voice->text().toStdString(), test::text("pdf.speechReading.defaultVoice"));
    EXPECT_EQ(attachedTooltip(voice).toStdString(), test::text("voice.choose"));
    const int defaultWidth = voice->sizeHint().width();
    manager->select(manager->voices()[1]);
    ASSERT_TRUE(waitFor([&] { return voice->text() == "Anna"; }));
    EXPECT_LT(voice->sizeHint().width(), defaultWidth);
    // The menu sits at the end of the heading line: a strip without its heading (floating over the page)
    // offers none.
    EXPECT_FALSE(voice->isVisible());
    strip->setShowsHeading(true);
    ASSERT_TRUE(voice->isVisible());
    EXPECT_EQ(voice->parentWidget(), strip->findChild<QWidget*>("detail.pdf.speechReading.title")->parentWidget());
    voice->click();
    QMenu* menu = nullptr;
    ASSERT_TRUE(waitFor([&] {
        menu = strip->findChild<QMenu*>("voice.menu");
        return menu && menu->isVisible();
    }, 5'000));
    ASSERT_EQ(menu->actions().size(), 5);  // two voices, a separator, manage, the reading settings
    menu->actions()[3]->trigger();
    EXPECT_EQ(managed, 1);
    menu->close();
    inEveryLook([&](const std::string& look) {
        strip->refresh();
        grab(*strip, "voices-strip-" + look);
    });
    DocumentSpeechControlsView::setVoiceMenuProvider({});
}

}  // namespace
}  // namespace tessaril::ui
