// The reading settings and the cue picker over a real shell state: phrases chosen from the menu or typed,
// the sound chosen in the picker, everything stored at once; pictures in both looks and both languages.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/ReadingCueSettings.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/reading/ReadingSettingsPane.hpp"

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
    EXPECT_EQ(phrase->toolTip(), text("reading.phrase.start.begin"));

    action(phrase, text("reading.off"))->trigger();
    EXPECT_EQ(speech::loadCueSettings(*settings).start.phraseID, "off");
    EXPECT_EQ(phrase->toolTip(), text("reading.off"));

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
    EXPECT_EQ(phrase->toolTip(), "Good morning");
    // A predefined phrase afterwards keeps the typed text for next time.
    action(phrase, text("reading.phrase.start.ready"))->trigger();
    EXPECT_EQ(speech::loadCueSettings(*settings).start.customText, "Good morning");

    QTest::mouseClick(pane.findChild<QAbstractButton*>("reading.end.music"), Qt::LeftButton);
    EXPECT_EQ(harness.shell().readingCuePickerPhase(), std::optional<std::string>("end"));
}

TEST(ReadingSettingsPane, ThePickerStoresTheSoundAndThePaneShowsIt) {
    test::UiHarness harness;
    auto settings = std::make_shared<platform::SettingsStore>(harness.root() / "cues.json");
    ReadingSettingsPane pane(harness.shell(), settings);
    harness.shell().readingCuePickerPhase = std::string("end");
    ReadingCuePicker picker(harness.shell(), settings, false);
    picker.show();
    const auto& gentle = speech::ReadingCue::catalog()[6];
    auto* choose = picker.findChild<QAbstractButton*>(QString::fromStdString("readingCuePicker.choose." + gentle.id));
    ASSERT_NE(choose, nullptr);
    QTest::mouseClick(choose, Qt::LeftButton);
    EXPECT_EQ(speech::loadCueSettings(*settings).end.musicID, gentle.id);
    const auto mark = [&picker](const std::string& id) {
        return picker.findChild<QLabel*>(QString::fromStdString("readingCuePicker.mark." + id))->text();
    };
    EXPECT_EQ(mark(gentle.id), QStringLiteral("✓"));
    EXPECT_EQ(mark("off"), QString());
    EXPECT_EQ(pane.findChild<QToolButton*>("reading.end.music")->toolTip(), text("reading.cue." + gentle.id));
    QTest::mouseClick(picker.findChild<QAbstractButton*>("readingCuePicker.choose.off"), Qt::LeftButton);
    EXPECT_EQ(speech::loadCueSettings(*settings).end.musicID, "off");
    EXPECT_EQ(pane.findChild<QToolButton*>("reading.end.music")->toolTip(), text("reading.off"));
    QTest::mouseClick(picker.findChild<QAbstractButton*>("readingCuePicker.done"), Qt::LeftButton);
    EXPECT_FALSE(harness.shell().readingCuePickerPhase());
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
        ReadingCuePicker picker(harness.shell(), settings, true);
        picker.resize(420, picker.sizeHint().height());
        picker.show();
        save(picker, std::string("reading-cue-picker-") + look.suffix);
        setCurrentAppearance(ThemeAppearance::light);
    }
}

}  // namespace
}  // namespace tessaril::ui
