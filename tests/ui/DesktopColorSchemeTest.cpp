// The desktop's light and dark switch while the app runs: the portal's SettingChanged signal, sent on a
// private session bus, reaches the follower, and the kit's appearance follows it unless the stored choice
// forces a scheme.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

#include "app/Appearance.hpp"
#include "app/DesktopColorScheme.hpp"
#include "tests/support/PrivateSessionBus.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/DesktopAccessibility.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril {
namespace {

using ui::ThemeAppearance;

QDBusMessage settingChanged(const QString& settingNamespace, const QString& key, const QVariant& value) {
    QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                                     "SettingChanged");
    signal << settingNamespace << key << QVariant::fromValue(QDBusVariant(value));
    return signal;
}

class DesktopColorScheme : public ::testing::Test {
protected:
    void SetUp() override {
        const QString address = QString::fromStdString(bus.address());
        portal = QDBusConnection::connectToBus(address, "test.portal");
        ASSERT_TRUE(portal.isConnected());
        ASSERT_TRUE(portal.registerService("org.freedesktop.portal.Desktop"));
        app = QDBusConnection::connectToBus(address, "test.app");
        ASSERT_TRUE(app.isConnected());
        ui::setCurrentAppearance(ThemeAppearance::light);
    }
    void TearDown() override {
        ui::setCurrentAppearance(ThemeAppearance::light);
        QDBusConnection::disconnectFromBus("test.portal");
        QDBusConnection::disconnectFromBus("test.app");
    }
    // Sends the signal and waits until the follower has seen `expectedCalls` changes in all.
    void send(const QDBusMessage& signal, size_t expectedCalls) {
        ASSERT_TRUE(portal.send(signal));
        ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() >= expectedCalls; }, 10'000));
    }

    test::PrivateSessionBus bus;
    QDBusConnection portal{QString()};
    QDBusConnection app{QString()};
    std::string stored = "system";
    std::vector<std::optional<ColorScheme>> received;
};

TEST_F(DesktopColorScheme, TheAppFollowsTheDesktopSwitchUnlessTheChoiceForcesAScheme) {
    DesktopColorSchemeFollower follower(app, [&](std::optional<ColorScheme> scheme) {
        received.push_back(scheme);
        ui::followDesktopColorScheme(stored, scheme);
    });
    ASSERT_TRUE(follower.isListening());

    // Other settings go by unheard: the one change after them is the first the follower sees. One sender's
    // signals arrive in the order sent.
    ASSERT_TRUE(portal.send(settingChanged("org.freedesktop.appearance", "contrast", 1u)));
    ASSERT_TRUE(portal.send(settingChanged("org.gnome.desktop.interface", "color-scheme", 1u)));
    send(settingChanged("org.freedesktop.appearance", "color-scheme", 1u), 1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received.front(), ColorScheme::dark);
    EXPECT_EQ(ui::currentAppearance(), ThemeAppearance::dark);

    struct Row {
        const char* stored;
        QVariant value;
        std::optional<ColorScheme> scheme;
        ThemeAppearance expected;
    };
    const Row rows[] = {
        {"system", 2u, ColorScheme::light, ThemeAppearance::light},
        {"system", 1u, ColorScheme::dark, ThemeAppearance::dark},
        {"system", 0u, ColorScheme::light, ThemeAppearance::light},  // no preference
        {"light", 1u, ColorScheme::dark, ThemeAppearance::light},    // the choice wins
        {"Dark", 1u, ColorScheme::dark, ThemeAppearance::dark},      // no raw value: as "system"
        {"dark", 2u, ColorScheme::light, ThemeAppearance::dark},
        {"system", QString("dark"), std::nullopt, ThemeAppearance::light},  // not a number: light
    };
    for (const Row& row : rows) {
        stored = row.stored;
        send(settingChanged("org.freedesktop.appearance", "color-scheme", row.value), received.size() + 1);
        EXPECT_EQ(received.back(), row.scheme) << row.stored << " " << row.value.toString().toStdString();
        EXPECT_EQ(ui::currentAppearance(), row.expected) << row.stored << " " << row.value.toString().toStdString();
    }
}

// A widget on screen that paints the kit's glass and counts its paintings.
class GlassSample : public QWidget {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override {
        ++paints;
        QPainter painter(this);
        QPainterPath shape;
        shape.addRect(QRectF(rect()));
        ui::paintGlass(painter, shape, QColor(200, 40, 40), ui::GlassRole::floating);
    }
};

// Switching increase contrast or animations on the desktop reaches the accessibility settings at once, and
// what is open is painted again with the new look; other settings and repeated values change nothing.
TEST_F(DesktopColorScheme, ContrastAndAnimationSwitchesTakeEffectWhileTheAppRuns) {
    auto& prefs = ui::AccessibilityPrefs::shared();
    const bool contrast = prefs.increaseContrast(), motion = prefs.reduceMotion();
    prefs.setIncreaseContrast(false);
    prefs.setReduceMotion(false);
    ui::DesktopAccessibilityFollower follower(app);
    ASSERT_TRUE(follower.isListening());
    GlassSample sample;
    sample.resize(40, 30);
    sample.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sample));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sample.paints > 0; }, 10'000));

    struct Row {
        const char* settingNamespace;
        const char* key;
        QVariant value;
        bool increaseContrast, reduceMotion;
        bool repaints;
    };
    const Row rows[] = {
        {"org.freedesktop.appearance", "contrast", 1u, true, false, true},
        {"org.freedesktop.appearance", "contrast", 1u, true, false, false},       // the same again
        {"org.freedesktop.appearance", "color-scheme", 0u, true, false, false},   // not ours
        {"org.gnome.desktop.interface", "contrast", 0u, true, false, false},      // another namespace
        {"org.freedesktop.appearance", "contrast", QString("high"), true, false, false},  // not a number
        {"org.gnome.desktop.interface", "enable-animations", false, true, true, true},
        {"org.freedesktop.appearance", "contrast", 0u, false, true, true},
        {"org.gnome.desktop.interface", "enable-animations", true, false, false, true},
    };
    // A colour-scheme change sent after each row marks the moment the row's signal has been handled.
    DesktopColorSchemeFollower marker(app, [&](std::optional<ColorScheme> scheme) { received.push_back(scheme); });
    ASSERT_TRUE(marker.isListening());
    for (const Row& row : rows) {
        sample.paints = 0;
        ASSERT_TRUE(portal.send(settingChanged(row.settingNamespace, row.key, row.value)));
        send(settingChanged("org.freedesktop.appearance", "color-scheme", 0u), received.size() + 1);
        EXPECT_EQ(prefs.increaseContrast(), row.increaseContrast) << row.key << " " << row.value.toString().toStdString();
        EXPECT_EQ(prefs.reduceMotion(), row.reduceMotion) << row.key << " " << row.value.toString().toStdString();
        if (row.repaints) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return sample.paints > 0; }, 10'000)) << row.key;
        } else {
            QCoreApplication::sendPostedEvents();
            EXPECT_EQ(sample.paints, 0) << row.key << " " << row.value.toString().toStdString();
        }
    }
    prefs.setIncreaseContrast(contrast);
    prefs.setReduceMotion(motion);
}

// How far the darkest or brightest pixel of a menu entry stands from the menu's own background.
int strongestContrastOfEntry(const QImage& image, const QRect& entry, QColor background) {
    int strongest = 0;
    for (int y = entry.top(); y <= entry.bottom(); ++y)
        for (int x = entry.left(); x <= entry.right(); ++x)
            strongest = std::max(strongest, std::abs(qGray(image.pixel(x, y)) - qGray(background.rgb())));
    return strongest;
}

// A disabled menu entry reads as disabled in either scheme: fainter than an enabled one, with no bright etched
// copy of its text.
TEST(AppAppearance, DisabledMenuEntriesAreFainterThanEnabledOnesInBothSchemes) {
    const QPalette before = QApplication::palette();
    for (const char* scheme : {"light", "dark"}) {
        applyAppearance(scheme);
        QMenu menu;
        QAction* enabled = menu.addAction("Copy Definition Enabled");
        QAction* disabled = menu.addAction("Copy Definition Disabled");
        disabled->setEnabled(false);
        menu.adjustSize();
        const QImage image = menu.grab().toImage().scaled(menu.size());
        const QColor background = image.pixel(2, menu.actionGeometry(enabled).center().y());
        const int enabledContrast = strongestContrastOfEntry(image, menu.actionGeometry(enabled), background);
        const int disabledContrast = strongestContrastOfEntry(image, menu.actionGeometry(disabled), background);
        EXPECT_GT(enabledContrast, 100) << scheme;
        EXPECT_LT(disabledContrast * 2, enabledContrast) << scheme << ": disabled " << disabledContrast
                                                          << ", enabled " << enabledContrast;
    }
    QApplication::setPalette(before);
}

}  // namespace
}  // namespace tessaril
