// The reading settings and the cue picker over a real shell state: phrases chosen from the menu or typed and
// stored at once, the sound chosen in the picker and stored when confirmed; pictures in both looks and both
// languages.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <fstream>
#include <iterator>
#include <set>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/Paths.hpp"
#include "platform/Process.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/ReadingCueSettings.hpp"
#include "tests/app-reading/ReadingTestSupport.hpp"
#include "tests/app-reading/SoundServer.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/reading/ReadingCuePicker.hpp"
#include "ui/reading/ReadingCueSettings.hpp"
#include "ui/reading/ReadingSettingsPane.hpp"
#include "ui/settings/SettingsOverlay.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril::ui {
namespace {

QString text(const std::string& key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

void save(QWidget& widget, const std::string& name) {
    const auto folder = std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "test-artifacts" / "reading";
    std::filesystem::create_directories(folder);
    QPalette colours = widget.palette();
    colours.setColor(QPalette::Window, palette::themeChromeColor());
    widget.setPalette(colours);
    widget.setAutoFillBackground(true);
    ASSERT_TRUE(widget.grab().save(QString::fromStdString((folder / (name + ".png")).string())));
}

QAction* action(QToolButton* button, const QString& title) {
    for (QAction* a : button->menu()->actions())
        if (a->text() == title) return a;
    return nullptr;
}

TEST(ReadingSettingsPane, PhrasesAreChosenOrTypedAndStoredAtOnce) {
    test::UiHarness harness;
    auto settings = std::make_shared<platform::SettingsStore>(harness.root() / "cues.json");
    ReadingSettingsPane pane(harness.shell(), settings);
    pane.resize(640, 560);
    pane.show();
    auto* phrase = pane.findChild<QToolButton*>("reading.start.phrase");
    ASSERT_NE(phrase, nullptr);
    EXPECT_EQ(attachedTooltip(phrase), text("reading.phrase.start.begin"));

    action(phrase, text("reading.off"))->trigger();
    EXPECT_EQ(speech::loadCueSettings(*settings).start.phraseID, "off");
    EXPECT_EQ(attachedTooltip(phrase), text("reading.off"));

    action(phrase, text("reading.custom"))->trigger();
    auto* field = pane.findChild<QLineEdit*>("reading.start.custom");
    auto* saveButton = pane.findChild<QAbstractButton*>("reading.start.save");
    ASSERT_TRUE(field && saveButton);
    EXPECT_TRUE(field->isVisible());
    field->setText(QString(61, u'a'));
    EXPECT_FALSE(saveButton->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(field->isVisible());  // refused: the editor stays
    field->setText("  Good morning  ");
    EXPECT_TRUE(saveButton->isEnabled());
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_FALSE(field->isVisible());
    const auto stored = speech::loadCueSettings(*settings).start;
    EXPECT_EQ(stored.phraseID, "custom");
    EXPECT_EQ(stored.customText, "Good morning");
    EXPECT_EQ(attachedTooltip(phrase), "Good morning");
    // A predefined phrase afterwards keeps the typed text for next time.
    action(phrase, text("reading.phrase.start.ready"))->trigger();
    EXPECT_EQ(speech::loadCueSettings(*settings).start.customText, "Good morning");

    QTest::mouseClick(pane.findChild<QAbstractButton*>("reading.end.music"), Qt::LeftButton);
    EXPECT_EQ(harness.shell().readingCuePickerPhase(), std::optional<std::string>("end"));
}

// The choice is one object per settings store: every change reaches its observers once and is stored at once,
// and every view of the same settings shows it straight away.
TEST(ReadingSettingsPane, EveryViewOfTheSettingsSharesOneChoice) {
    test::UiHarness harness;
    auto settings = std::make_shared<platform::SettingsStore>(harness.root() / "cues.json");
    {
        auto cues = ReadingCueSettings::forStore(settings);
        EXPECT_EQ(cues, ReadingCueSettings::forStore(settings));
        EXPECT_EQ(cues->value(), speech::ReadingCueSnapshot::defaults());
        EXPECT_FALSE(settings->value(speech::readingCueSettingsKey));  // nothing written for the defaults
        int changes = 0;
        QObject::connect(cues.get(), &ReadingCueSettings::valueChanged, cues.get(), [&changes] { ++changes; });
        EXPECT_FALSE(cues->setCustomPhrase("two\nlines", speech::ReadingCuePhase::end));
        EXPECT_EQ(changes, 0);
        EXPECT_FALSE(settings->value(speech::readingCueSettingsKey));
        EXPECT_TRUE(cues->setCustomPhrase("  See you  ", speech::ReadingCuePhase::end));
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(cues->selection(speech::ReadingCuePhase::end).phraseID, "custom");
        EXPECT_EQ(speech::loadCueSettings(*settings).end.customText, "See you");
        cues->setPhraseID("end.complete", speech::ReadingCuePhase::end);
        cues->setMusicID("off", speech::ReadingCuePhase::start);
        EXPECT_EQ(changes, 3);
        const auto stored = speech::loadCueSettings(*settings);
        EXPECT_EQ(stored, cues->value());
        EXPECT_EQ(stored.end.customText, "See you");
        EXPECT_EQ(stored.start.musicID, "off");
    }
    // Two panes over the same settings: a choice made in one shows in the other at once.
    ReadingSettingsPane first(harness.shell(), settings);
    ReadingSettingsPane second(harness.shell(), settings);
    auto* firstPhrase = first.findChild<QToolButton*>("reading.start.phrase");
    auto* secondPhrase = second.findChild<QToolButton*>("reading.start.phrase");
    auto* secondSound = second.findChild<QToolButton*>("reading.end.music");
    ASSERT_TRUE(firstPhrase && secondPhrase && secondSound);
    action(firstPhrase, text("reading.phrase.start.ready"))->trigger();
    EXPECT_EQ(attachedTooltip(secondPhrase), text("reading.phrase.start.ready"));
    // The picker over the same settings: its stored sound shows in the panes before it has closed.
    const auto& gentle = speech::ReadingCue::catalog()[5];
    ReadingCuePickerModel picker(false, "off");
    picker.setSelectedID(QString::fromStdString(gentle.id));
    const QString before = attachedTooltip(secondSound);
    picker.apply(*ReadingCueSettings::forStore(settings));
    EXPECT_NE(attachedTooltip(secondSound), before);
    EXPECT_EQ(speech::loadCueSettings(*settings).end.musicID, gentle.id);
}

// The picker's model over resources that hold only two of the recordings: the missing ones have no length and
// their preview says it cannot play; a stored id outside the catalogue, "off" or nothing start as no music.
TEST(ReadingSettingsPane, ThePickersModelKnowsOnlyTheRecordingsItFinds) {
    test::UiHarness harness;
    const QString failed = text("reading.previewError");
    const auto real = platform::resourcesDirectory();
    const auto& catalog = speech::ReadingCue::catalog();
    const auto resources = harness.root() / "resources";
    std::filesystem::create_directories(resources / "ReadingCues");
    for (const auto& entry : std::filesystem::directory_iterator(real))
        if (entry.path().extension() == ".lproj") std::filesystem::create_directory_symlink(entry.path(), resources / entry.path().filename());
    std::filesystem::copy_file(*catalog[0].resourcePath(), resources / "ReadingCues" / catalog[0].filename);
    std::filesystem::copy_file(*catalog[4].resourcePath(), resources / catalog[4].filename);
    test::ScopedEnvironment environment;
    environment.set("TESSARIL_RESOURCES_DIR", resources.string());

    struct Start {
        std::string stored;
        QString selected;
    };
    for (const Start& s : {Start{"off", "off"}, Start{"", "off"}, Start{"no-such-sound", "off"},
                           Start{"E043D541-99D9-4BB9-93D1-0A5BC49D5C01", "off"},
                           Start{catalog[3].id, QString::fromStdString(catalog[3].id)}}) {
        SCOPED_TRACE(s.stored);
        ReadingCuePickerModel model(true, s.stored);
        EXPECT_EQ(model.selectedID(), s.selected);
        EXPECT_FALSE(model.playingID());
        EXPECT_FALSE(model.error());
        std::set<QString> measured;
        for (const auto& [id, seconds] : model.durations()) {
            measured.insert(id);
            EXPECT_GT(seconds, 0);
        }
        EXPECT_EQ(measured, (std::set<QString>{QString::fromStdString(catalog[0].id), QString::fromStdString(catalog[4].id)}));
    }
    ReadingCuePickerModel model(true, "off");
    model.preview(QString::fromStdString(catalog[3].id));
    EXPECT_FALSE(model.playingID());
    EXPECT_EQ(model.error(), std::optional(failed));
    // A recording that is there plays and clears the message; asked again while it plays, it goes on
    // untouched (nothing changes, not even for a moment); another recording takes its place.
    const QString first = QString::fromStdString(catalog[0].id), second = QString::fromStdString(catalog[4].id);
    model.preview(first);
    ASSERT_EQ(model.playingID(), std::optional(first));
    EXPECT_FALSE(model.error());
    int changes = 0;
    QObject::connect(&model, &ReadingCuePickerModel::changed, &model, [&changes] { ++changes; });
    model.preview(first);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(model.playingID(), std::optional(first));
    model.preview(second);
    EXPECT_EQ(model.playingID(), std::optional(second));
    model.stopPreview();
    EXPECT_FALSE(model.playingID());
    // A stored sound outside the catalogue confirmed unchanged is stored as no music.
    auto settings = std::make_shared<platform::SettingsStore>(harness.root() / "cues.json");
    auto stored = speech::loadCueSettings(*settings);
    stored.end.musicID = "no-such-sound";
    speech::saveCueSettings(*settings, stored);
    ReadingCuePickerModel unknown(false, "no-such-sound");
    unknown.apply(*ReadingCueSettings::forStore(settings));
    EXPECT_EQ(speech::loadCueSettings(*settings).end.musicID, "off");
}

// The picker's texts and list follow a switch between light and dark while it is open.
TEST(ReadingSettingsPane, ThePickersColoursFollowTheAppearance) {
    test::UiHarness harness({false, "en-US", ThemeAppearance::light});
    auto settings = std::make_shared<platform::SettingsStore>(harness.root() / "cues.json");
    harness.shell().readingCuePickerPhase = std::string("start");
    ReadingCuePicker picker(harness.shell(), settings, true);
    picker.show();
    const auto& cue = speech::ReadingCue::catalog()[0];
    const auto colourOf = [&picker](const QString& name) {
        auto* l = picker.findChild<QLabel*>(name);
        return l ? l->palette().color(QPalette::WindowText) : QColor();
    };
    for (const ThemeAppearance look : {ThemeAppearance::dark, ThemeAppearance::light}) {
        SCOPED_TRACE(look == ThemeAppearance::dark ? "dark" : "light");
        setCurrentAppearance(look);
        // The palette change is delivered, then the picker recolours once its children have taken it.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(colourOf("reading.cuePicker.title"), palette::primaryText(look));
        EXPECT_EQ(colourOf(QString::fromStdString("reading.cuePicker.length." + cue.id)), palette::secondaryText(look));
        EXPECT_EQ(colourOf("reading.cuePicker.error"), palette::red(look));
        auto* list = picker.findChild<QWidget*>("reading.cuePicker.list");
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(list->styleSheet().contains(palette::withOpacity(palette::primaryText(look), 0.08).name(QColor::HexArgb)));
    }
}

// The length of a 16-bit mono recording from its "data" chunk.
double recordedSeconds(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = bytes.find("data");
    EXPECT_NE(at, std::string::npos);
    uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(bytes[at + 4 + i]);
    return size / 2.0 / 24000.0;
}

TEST(ReadingSettingsPane, ThePickerStoresTheSoundOnlyWhenConfirmedAndThePaneShowsIt) {
    test::UiHarness harness;
    auto settings = std::make_shared<platform::SettingsStore>(harness.root() / "cues.json");
    auto stored = speech::loadCueSettings(*settings);
    stored.end.musicID = "no-such-sound";
    speech::saveCueSettings(*settings, stored);
    ReadingSettingsPane pane(harness.shell(), settings);
    const auto& gentle = speech::ReadingCue::catalog()[6];
    const auto& sunny = speech::ReadingCue::catalog()[0];
    const auto select = [](ReadingCuePicker& picker, const std::string& id) {
        return picker.findChild<QAbstractButton*>(QString::fromStdString("reading.cuePicker.select." + id));
    };
    const auto previewButton = [](ReadingCuePicker& picker, const std::string& id) {
        return picker.findChild<QAbstractButton*>(QString::fromStdString("reading.cuePicker.preview." + id));
    };
    const auto soundShown = [&pane] { return attachedTooltip(pane.findChild<QToolButton*>("reading.end.music")); };
    {
        harness.shell().readingCuePickerPhase = std::string("end");
        ReadingCuePicker picker(harness.shell(), settings, false);
        picker.resize(560, 640);
        picker.show();
        // A stored sound outside the catalogue shows as no music; exactly one row is chosen.
        ASSERT_TRUE(select(picker, "off") && select(picker, gentle.id));
        EXPECT_TRUE(select(picker, "off")->isChecked());
        EXPECT_FALSE(select(picker, gentle.id)->isChecked());
        // Every recording shows its length, in the system locale with one decimal; no music shows a dash.
        const auto lengthText = [&picker](const std::string& id) {
            return picker.findChild<QLabel*>(QString::fromStdString("reading.cuePicker.length." + id))->text();
        };
        EXPECT_EQ(lengthText("off"), QStringLiteral("—"));
        for (const auto& cue : speech::ReadingCue::catalog()) {
            const QString seconds = QLocale::system().toString(recordedSeconds(*cue.resourcePath()), 'f', 1);
            EXPECT_EQ(lengthText(cue.id), QString::fromStdString(L10n::fillPlaceholders(
                                              L10n::localizedString("reading.durationSeconds", "en"), {seconds.toStdString()})));
        }
        EXPECT_EQ(previewButton(picker, gentle.id)->accessibleName(),
                  QString::fromStdString(L10n::fillPlaceholders(L10n::localizedString("reading.previewCue", "en"),
                                                                {text("reading.cue." + gentle.id).toStdString()})));
        EXPECT_EQ(previewButton(picker, "off"), nullptr);

        // Choosing a row marks it and stores nothing yet.
        QTest::mouseClick(select(picker, gentle.id), Qt::LeftButton);
        EXPECT_TRUE(select(picker, gentle.id)->isChecked());
        EXPECT_FALSE(select(picker, "off")->isChecked());
        EXPECT_EQ(speech::loadCueSettings(*settings).end.musicID, "no-such-sound");
        EXPECT_EQ(harness.shell().readingCuePickerPhase(), std::optional<std::string>("end"));

        // A preview plays one recording at a time and does not change the choice; its button waits meanwhile.
        QTest::mouseClick(previewButton(picker, sunny.id), Qt::LeftButton);
        EXPECT_EQ(picker.model().playingID(), std::optional(QString::fromStdString(sunny.id)));
        EXPECT_FALSE(previewButton(picker, sunny.id)->isEnabled());
        EXPECT_TRUE(previewButton(picker, gentle.id)->isEnabled());
        EXPECT_EQ(picker.model().selectedID(), QString::fromStdString(gentle.id));
        QTest::mouseClick(previewButton(picker, gentle.id), Qt::LeftButton);
        EXPECT_EQ(picker.model().playingID(), std::optional(QString::fromStdString(gentle.id)));
        EXPECT_TRUE(previewButton(picker, sunny.id)->isEnabled());

        // Return confirms: the sound is stored, the preview stops, the picker goes and the pane shows it.
        QTest::keyClick(select(picker, gentle.id), Qt::Key_Return);
        EXPECT_EQ(speech::loadCueSettings(*settings).end.musicID, gentle.id);
        EXPECT_FALSE(picker.model().playingID());
        EXPECT_FALSE(harness.shell().readingCuePickerPhase());
        EXPECT_EQ(soundShown(), text("reading.cue." + gentle.id));
    }
    for (const char* way : {"cancel", "close", "escape"}) {
        SCOPED_TRACE(way);
        harness.shell().readingCuePickerPhase = std::string("end");
        ReadingCuePicker picker(harness.shell(), settings, false);
        picker.show();
        EXPECT_TRUE(select(picker, gentle.id)->isChecked());
        QTest::mouseClick(select(picker, "off"), Qt::LeftButton);
        QTest::mouseClick(previewButton(picker, sunny.id), Qt::LeftButton);
        if (std::string(way) == "escape") QTest::keyClick(select(picker, "off"), Qt::Key_Escape);
        else QTest::mouseClick(picker.findChild<QAbstractButton*>(QString("reading.cuePicker.") + way), Qt::LeftButton);
        // Leaving without confirming keeps what was stored and stops the preview.
        EXPECT_EQ(speech::loadCueSettings(*settings).end.musicID, gentle.id);
        EXPECT_FALSE(picker.model().playingID());
        EXPECT_FALSE(harness.shell().readingCuePickerPhase());
        EXPECT_EQ(soundShown(), text("reading.cue." + gentle.id));
    }
    {
        // No music can be confirmed too; a recording that cannot be played says so under the list.
        harness.shell().readingCuePickerPhase = std::string("end");
        ReadingCuePicker picker(harness.shell(), settings, false);
        picker.show();
        auto* error = picker.findChild<QLabel*>("reading.cuePicker.error");
        ASSERT_NE(error, nullptr);
        EXPECT_FALSE(error->isVisible());
        picker.model().preview("no-such-sound");
        EXPECT_TRUE(error->isVisible());
        EXPECT_EQ(error->text(), text("reading.previewError"));
        EXPECT_FALSE(picker.model().playingID());
        QTest::mouseClick(previewButton(picker, sunny.id), Qt::LeftButton);
        EXPECT_FALSE(error->isVisible());  // a new preview clears the message
        QTest::mouseClick(select(picker, "off"), Qt::LeftButton);
        QTest::mouseClick(picker.findChild<QAbstractButton*>("reading.cuePicker.confirm"), Qt::LeftButton);
        EXPECT_EQ(speech::loadCueSettings(*settings).end.musicID, "off");
        EXPECT_EQ(soundShown(), text("reading.off"));
    }
}

// The lengths use the system's number format, not the interface language's: under a German system locale an
// English interface shows decimal commas. The system locale is read once per process, so the check runs in a
// copy of this test started under that locale.
TEST(ReadingSettingsPane, ThePickersLengthsUseTheSystemLocaleWhateverTheInterfaceLanguage) {
    if (!qEnvironmentVariableIsSet("TESSARIL_TEST_GERMAN_SYSTEM_LOCALE")) {
        platform::ProcessOptions options;
        options.environment["TESSARIL_TEST_GERMAN_SYSTEM_LOCALE"] = "1";
        options.environment["LC_ALL"] = "de_DE.UTF-8";
        options.environment["LANG"] = "de_DE.UTF-8";
        const auto child = platform::runProcess(
            {"/proc/self/exe",
             "--gtest_filter=ReadingSettingsPane.ThePickersLengthsUseTheSystemLocaleWhateverTheInterfaceLanguage"},
            options);
        EXPECT_TRUE(child.succeeded()) << child.standardOutput << child.standardError;
        EXPECT_NE(child.standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << child.standardOutput;
        return;
    }
    ASSERT_EQ(QLocale::system().decimalPoint(), QStringLiteral(","));
    test::UiHarness harness;  // an English interface
    ASSERT_EQ(L10n::currentLanguageCode(), "en");
    auto settings = std::make_shared<platform::SettingsStore>(harness.root() / "cues.json");
    harness.shell().readingCuePickerPhase = std::string("start");
    ReadingCuePicker picker(harness.shell(), settings, false);
    int withFraction = 0;
    for (const auto& cue : speech::ReadingCue::catalog()) {
        SCOPED_TRACE(cue.id);
        const QString seconds = QString::number(recordedSeconds(*cue.resourcePath()), 'f', 1).replace('.', ',');
        withFraction += !seconds.endsWith(",0");
        EXPECT_EQ(picker.findChild<QLabel*>(QString::fromStdString("reading.cuePicker.length." + cue.id))->text(),
                  QString::fromStdString(L10n::fillPlaceholders(L10n::localizedString("reading.durationSeconds", "en"),
                                                                {seconds.toStdString()})));
    }
    EXPECT_GT(withFraction, 0);
}

TEST(ReadingSettingsPane, ThePickersControlsTakeTheKeyboardWithTheirNames) {
    test::UiHarness harness;
    auto settings = std::make_shared<platform::SettingsStore>(harness.root() / "cues.json");
    harness.shell().readingCuePickerPhase = std::string("start");
    ReadingCuePicker picker(harness.shell(), settings, true);
    picker.resize(560, 640);
    picker.show();
    picker.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&picker));
    std::set<QString> reached;
    QWidget* first = nullptr;
    for (int i = 0; i < 40; ++i) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &picker, Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        if (focused == first) break;
        if (!first) first = focused;
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(focused);
        ASSERT_NE(accessible, nullptr);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << focused->objectName().toStdString();
        reached.insert(focused->objectName());
    }
    for (const auto& cue : speech::ReadingCue::catalog()) {
        EXPECT_TRUE(reached.count(QString::fromStdString("reading.cuePicker.select." + cue.id)));
        EXPECT_TRUE(reached.count(QString::fromStdString("reading.cuePicker.preview." + cue.id)));
    }
    for (const char* name : {"reading.cuePicker.select.off", "reading.cuePicker.cancel", "reading.cuePicker.confirm",
                             "reading.cuePicker.close"})
        EXPECT_TRUE(reached.count(name)) << name;
}

// The picker's layer stands over the settings, is the first that Ctrl+W closes, and its frame is as high as
// its content needs, within 640.
TEST(ReadingSettingsPane, ThePickersLayerStandsOverTheSettingsAtItsFixedSize) {
    test::UiHarness harness;
    registerSettingsOverlay();
    auto settingsStore = std::make_shared<platform::SettingsStore>(harness.root() / "cues.json");
    registerReadingSettings(settingsStore);
    auto& shell = harness.shell();
    shell.presentSettings(TessarilSettingsSection::reading);
    shell.readingCuePickerPhase = std::string("end");
    test::UiHarness::settle();
    const auto& host = harness.view().layers();
    const auto stacked = host.stackedLayers();
    ASSERT_EQ(stacked.size(), 2u);
    EXPECT_EQ(stacked.front(), host.layer("layer.settings"));
    auto* picker = qobject_cast<StandardModalOverlay*>(host.layer("layer.readingCuePicker"));
    ASSERT_TRUE(picker);
    EXPECT_EQ(stacked.back(), picker);
    EXPECT_EQ(picker->options().closePriority, rootLayerRow("layer.readingCuePicker")->z);
    const int needed = picker->content()->hasHeightForWidth() ? picker->content()->heightForWidth(560)
                                                               : picker->content()->sizeHint().height();
    EXPECT_EQ(picker->panelGeometry().height(), std::min(needed, 640)) << needed;
    // The picker is 560 × 640 whatever its list holds, and the frame follows it.
    EXPECT_EQ(needed, 640);
    EXPECT_EQ(picker->panelGeometry().size(), QSize(560, 640));
    EXPECT_EQ(picker->content()->size(), QSize(560, 640));
    // All ten rows fit the list, 32 pt each and back to back: nothing scrolls and no scroll bar shows.
    auto* list = picker->findChild<QScrollArea*>("reading.cuePicker.list");
    ASSERT_TRUE(list);
    const auto* off = picker->findChild<QWidget*>("reading.cuePicker.select.off");
    const auto* last = picker->findChild<QWidget*>("reading.cuePicker.select." +
                                                   QString::fromStdString(speech::ReadingCue::catalog().back().id));
    ASSERT_TRUE(off && last);
    EXPECT_EQ(off->mapTo(list->widget(), QPoint(0, 0)).y(), 0);
    EXPECT_EQ(last->mapTo(list->widget(), QPoint(0, 0)).y(), 32 * int(speech::ReadingCue::catalog().size()));
    EXPECT_EQ(list->verticalScrollBar()->maximum(), 0);
    EXPECT_FALSE(list->verticalScrollBar()->isVisible());
    // A screen reader hears the chosen row as selected, and only that one; choosing another moves it.
    const auto selected = [](QWidget* row) {
        const QAccessible::State state = QAccessible::queryAccessibleInterface(row)->state();
        return state.selected && !state.checked && !state.checkable;
    };
    auto* chosen = picker->findChild<QAbstractButton*>(
        "reading.cuePicker.select." + QString::fromStdString(speech::loadCueSettings(*settingsStore).end.musicID));
    auto* offRow = picker->findChild<QAbstractButton*>("reading.cuePicker.select.off");
    ASSERT_TRUE(chosen && offRow && chosen != offRow);
    EXPECT_TRUE(selected(chosen));
    EXPECT_FALSE(selected(offRow));
    offRow->click();
    EXPECT_TRUE(selected(offRow));
    EXPECT_FALSE(selected(chosen));
    ASSERT_TRUE(shell.closeTopmostModal);
    EXPECT_TRUE(shell.closeTopmostModal());
    test::UiHarness::settle();
    EXPECT_FALSE(shell.readingCuePickerPhase());
    EXPECT_TRUE(shell.isSettingsPresented());
}

// In the settings as the app shows them, Escape in the custom-text editor closes the editor alone: nothing is
// stored and the settings stay open. A second Escape then closes the settings.
TEST(ReadingSettingsPane, EscapeInTheCustomTextEditorClosesOnlyTheEditor) {
    test::UiHarness harness;
    registerSettingsOverlay();
    auto settings = std::make_shared<platform::SettingsStore>(harness.root() / "cues.json");
    registerReadingSettings(settings);
    auto& shell = harness.shell();
    shell.presentSettings(TessarilSettingsSection::reading);
    test::UiHarness::settle();
    auto* pane = harness.view().findChild<ReadingSettingsPane*>();
    ASSERT_NE(pane, nullptr);
    auto* phrase = pane->findChild<QToolButton*>("reading.end.phrase");
    ASSERT_NE(phrase, nullptr);
    for (const char* focus : {"reading.end.custom", "reading.end.cancel"}) {
        SCOPED_TRACE(focus);
        action(phrase, text("reading.custom"))->trigger();
        auto* field = pane->findChild<QLineEdit*>("reading.end.custom");
        ASSERT_TRUE(field && field->isVisible());
        field->setText("See you soon");
        auto* target = pane->findChild<QWidget*>(focus);
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Escape);
        test::UiHarness::settle();
        EXPECT_TRUE(shell.isSettingsPresented());
        EXPECT_FALSE(field->isVisible());
        EXPECT_TRUE(phrase->isVisible());
        EXPECT_EQ(speech::loadCueSettings(*settings).end.phraseID, "end.finished");
    }
    QTest::keyClick(phrase, Qt::Key_Escape);
    test::UiHarness::settle();
    EXPECT_FALSE(shell.isSettingsPresented());
}

// What the pane shows for the defaults and for what was stored, and the counter of the custom text as typed:
// spaces count until they are trimmed away, a Chinese character counts two.
TEST(ReadingSettingsPane, TheDefaultSoundsAndTheCustomTextsCounter) {
    test::UiHarness harness;
    auto settings = std::make_shared<platform::SettingsStore>(harness.root() / "cues.json");
    {
        ReadingSettingsPane pane(harness.shell(), settings);
        EXPECT_EQ(attachedTooltip(pane.findChild<QToolButton*>("reading.start.music")),
                  text("reading.cue.b2c22d9c-415a-45af-9a9d-741cf5924b02"));
        EXPECT_EQ(attachedTooltip(pane.findChild<QToolButton*>("reading.end.music")),
                  text("reading.cue.e043d541-99d9-4bb9-93d1-0a5bc49d5c01"));
    }
    // A stored custom phrase without its text is no phrase; "off" and an id the catalogue does not hold are
    // no sound.
    speech::saveCueSettings(*settings, {{"off", "custom", ""}, {"no-such-sound", "end.finished", ""}});
    ASSERT_EQ(speech::loadCueSettings(*settings).end.musicID, "no-such-sound");
    ReadingSettingsPane pane(harness.shell(), settings);
    pane.show();
    auto* phrase = pane.findChild<QToolButton*>("reading.start.phrase");
    ASSERT_NE(phrase, nullptr);
    EXPECT_EQ(attachedTooltip(phrase), text("reading.off"));
    for (const char* sound : {"reading.start.music", "reading.end.music"})
        EXPECT_EQ(attachedTooltip(pane.findChild<QToolButton*>(sound)), text("reading.off")) << sound;
    action(phrase, text("reading.custom"))->trigger();
    auto* field = pane.findChild<QLineEdit*>("reading.start.custom");
    auto* counter = pane.findChild<QLabel*>("reading.start.counter");
    auto* saveButton = pane.findChild<QAbstractButton*>("reading.start.save");
    ASSERT_TRUE(field && counter && saveButton);
    EXPECT_TRUE(field->text().isEmpty());
    struct Case {
        QString draft;
        const char* count;
        bool savable;
    };
    const QString chinese = QString(31, QChar(0x4E2D));
    // The counter counts the draft as typed; whether it can be saved is judged on the trimmed text.
    const QString sixtyLetters = "  " + QString(60, QChar('a'));
    for (const Case& c : {Case{"  hello  ", "9", true}, Case{chinese, "62", false}, Case{QString(30, QChar(0x4E2D)), "60", true},
                          Case{sixtyLetters, "62", true}, Case{"", "0", false}}) {
        SCOPED_TRACE(c.draft.toStdString());
        field->setText(c.draft);
        EXPECT_EQ(counter->text(), QString::fromStdString(L10n::fillPlaceholders(
                                       L10n::localizedString("common.countLimit", L10n::currentLanguageCode()), {c.count, "60"})));
        EXPECT_EQ(saveButton->isEnabled(), c.savable);
    }
    field->setText("  hello  ");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(attachedTooltip(phrase), "hello");
    // A predefined phrase chosen afterwards, then the custom text again: the editor starts with the stored text.
    action(phrase, text("reading.phrase.start.ready"))->trigger();
    EXPECT_EQ(attachedTooltip(phrase), text("reading.phrase.start.ready"));
    action(phrase, text("reading.custom"))->trigger();
    EXPECT_EQ(field->text(), "hello");
    EXPECT_TRUE(field->isVisible());
}

// The picker over a stored sound it does not know confirms no music; a preview that runs to its end gives its
// button back with no error, and closing the settings under the picker stops its preview and stores nothing.
TEST(ReadingSettingsPane, ThePickersPreviewEndsByItselfAndGoesWithTheSettings) {
    auto* sound = test::SoundServer::shared();
    ASSERT_TRUE(sound && sound->running());
    test::UiHarness harness;
    auto settings = std::make_shared<platform::SettingsStore>(harness.root() / "cues.json");
    auto stored = speech::loadCueSettings(*settings);
    stored.end.musicID = "no-such-sound";
    speech::saveCueSettings(*settings, stored);
    // The shortest recording, a little over a second.
    const std::string shortest = "4088c475-ad0c-4bc4-803a-89f078898103";
    ASSERT_LT(ReadingCuePickerModel::cueDuration(shortest).value_or(9), 1.5);
    {
        harness.shell().readingCuePickerPhase = std::string("end");
        ReadingCuePicker picker(harness.shell(), settings, false);
        picker.show();
        auto* play = picker.findChild<QAbstractButton*>(QString::fromStdString("reading.cuePicker.preview." + shortest));
        ASSERT_NE(play, nullptr);
        QTest::mouseClick(play, Qt::LeftButton);
        EXPECT_EQ(picker.model().playingID(), std::optional(QString::fromStdString(shortest)));
        EXPECT_FALSE(play->isEnabled());
        ASSERT_TRUE(test::waitFor([&] { return !picker.model().playingID(); }, 15'000));
        EXPECT_TRUE(play->isEnabled());
        EXPECT_FALSE(picker.model().error());
        EXPECT_FALSE(picker.findChild<QLabel*>("reading.cuePicker.error")->isVisible());
        EXPECT_TRUE(test::waitFor([&] { return sound->playbackStreams() == 0; }, 10'000));
        QTest::mouseClick(picker.findChild<QAbstractButton*>("reading.cuePicker.confirm"), Qt::LeftButton);
        EXPECT_EQ(speech::loadCueSettings(*settings).end.musicID, "off");
    }
    registerSettingsOverlay();
    registerReadingSettings(settings);
    auto& shell = harness.shell();
    shell.presentSettings(TessarilSettingsSection::reading);
    shell.readingCuePickerPhase = std::string("end");
    test::UiHarness::settle();
    auto* picker = harness.view().findChild<ReadingCuePicker*>();
    ASSERT_NE(picker, nullptr);
    const QPointer<ReadingCuePicker> alive(picker);
    const auto& gentle = speech::ReadingCue::catalog()[6];
    picker->findChild<QAbstractButton*>(QString::fromStdString("reading.cuePicker.select." + gentle.id))->click();
    picker->findChild<QAbstractButton*>(QString::fromStdString("reading.cuePicker.preview." + gentle.id))->click();
    ASSERT_TRUE(picker->model().playingID());
    ASSERT_TRUE(test::waitFor([&] { return sound->playbackStreams() > 0; }, 10'000));
    shell.dismissSettings();
    test::UiHarness::settle();
    EXPECT_FALSE(shell.isSettingsPresented());
    EXPECT_FALSE(harness.view().layers().layer("layer.readingCuePicker") &&
                 harness.view().layers().layer("layer.readingCuePicker")->isVisible());
    EXPECT_TRUE(!alive || !alive->model().playingID());
    EXPECT_TRUE(test::waitFor([&] { return sound->playbackStreams() == 0; }, 10'000));
    EXPECT_EQ(speech::loadCueSettings(*settings).end.musicID, "off");
}

TEST(ReadingSettingsPane, Pictures) {
    struct Look {
        const char* language;
        ThemeAppearance appearance;
        const char* suffix;
    };
    for (const Look look : {Look{"en-US", ThemeAppearance::light, "light-en"}, Look{"en-US", ThemeAppearance::dark, "dark-en"},
                            Look{"zh-Hans-CN", ThemeAppearance::light, "light-zh-Hans"},
                            Look{"zh-Hans-CN", ThemeAppearance::dark, "dark-zh-Hans"}}) {
        SCOPED_TRACE(look.suffix);
        test::UiHarness harness({false, look.language, look.appearance});
        auto settings = std::make_shared<platform::SettingsStore>(harness.root() / "cues.json");
        // A long custom phrase (56 units) shows elided in the middle.
        speech::saveCueSettings(*settings, {{"b2c22d9c-415a-45af-9a9d-741cf5924b02", "custom",
                                             "Welcome back, here is the document you asked me to read."},
                                            {"off", "end.readForYou", ""}});
        ReadingSettingsPane pane(harness.shell(), settings);
        pane.resize(640, 520);
        pane.show();
        save(pane, std::string("reading-settings-") + look.suffix);
        // The end phrase's custom-text editor, with its save and cancel buttons and its counter.
        action(pane.findChild<QToolButton*>("reading.end.phrase"), text("reading.custom"))->trigger();
        pane.findChild<QLineEdit*>("reading.end.custom")->setText("See you soon");
        save(pane, std::string("reading-settings-editor-") + look.suffix);
        ReadingCuePicker picker(harness.shell(), settings, true);
        picker.resize(560, 640);
        picker.show();
        test::UiHarness::settle();  // laid out as the app shows it, before the picture
        save(picker, std::string("reading-cue-picker-") + look.suffix);
        picker.model().preview("no-such-sound");  // the line under the list when a sound cannot be played
        save(picker, std::string("reading-cue-picker-error-") + look.suffix);
        setCurrentAppearance(ThemeAppearance::light);
    }
}

}  // namespace
}  // namespace tessaril::ui
