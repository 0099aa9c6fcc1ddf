#include "ui/kit/AccessibilityPrefs.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <optional>

namespace tessaril::ui {

namespace {

std::optional<QVariant> readPortalSetting(const QString& space, const QString& key) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                       "org.freedesktop.portal.Settings", "Read");
    call << space << key;
    const QDBusMessage reply = bus.call(call, QDBus::Block, 500);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    QVariant value = reply.arguments().first();
    for (int depth = 0; depth < 2 && value.canConvert<QDBusVariant>(); ++depth) value = value.value<QDBusVariant>().variant();
    return value;
}

}  // namespace

AccessibilityPrefs& AccessibilityPrefs::shared() {
    static AccessibilityPrefs prefs;
    return prefs;
}

void AccessibilityPrefs::setReduceMotion(bool value) {
    reduceMotion_ = value;
    changed();
}
void AccessibilityPrefs::setReduceTransparency(bool value) {
    reduceTransparency_ = value;
    changed();
}
void AccessibilityPrefs::setIncreaseContrast(bool value) {
    increaseContrast_ = value;
    changed();
}

void AccessibilityPrefs::readFromDesktopPortal() {
    if (const auto contrast = readPortalSetting("org.freedesktop.appearance", "contrast"))
        increaseContrast_ = contrast->toUInt() == 1;
    if (const auto animations = readPortalSetting("org.gnome.desktop.interface", "enable-animations"))
        reduceMotion_ = !animations->toBool();
    changed();
}

void AccessibilityPrefs::changed() {
    for (const auto& observer : observers_) observer();
}

int motionDuration(int milliseconds) { return AccessibilityPrefs::shared().reduceMotion() ? 0 : milliseconds; }

}  // namespace tessaril::ui
