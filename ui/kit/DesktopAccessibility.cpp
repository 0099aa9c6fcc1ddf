#include "ui/kit/DesktopAccessibility.hpp"

#include <QDBusVariant>
#include <QVariant>

#include "ui/kit/AccessibilityPrefs.hpp"

namespace tessaril::ui {

DesktopAccessibilityFollower::DesktopAccessibilityFollower(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
    // The slot's parameter types are looked up by name, so the variant type must be registered first.
    qRegisterMetaType<QDBusVariant>();
    if (bus_.isConnected())
        listening_ = bus_.connect("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged", this,
                                  SLOT(settingChanged(QString,QString,QDBusVariant)));
}

void DesktopAccessibilityFollower::settingChanged(const QString& settingNamespace, const QString& key,
                                                  const QDBusVariant& value) {
    AccessibilityPrefs::shared().applyDesktopSetting(settingNamespace, key, value.variant());
}

}  // namespace tessaril::ui
