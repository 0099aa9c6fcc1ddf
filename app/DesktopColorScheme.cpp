#include "app/DesktopColorScheme.hpp"

#include <QDBusVariant>
#include <QVariant>

namespace tessaril {

namespace {
const char* const kPortalService = "org.freedesktop.portal.Desktop";
const char* const kPortalPath = "/org/freedesktop/portal/desktop";
const char* const kSettingsInterface = "org.freedesktop.portal.Settings";
const char* const kSettingChanged = "SettingChanged";
const char* const kSlot = SLOT(settingChanged(QString,QString,QDBusVariant));
}  // namespace

std::optional<ColorScheme> colorSchemeFromPortalValue(const QVariant& answer) {
    QVariant value = answer;
    // Read answers come wrapped once or twice in a variant; a signal's value arrives unwrapped.
    for (int depth = 0; depth < 2 && value.canConvert<QDBusVariant>(); ++depth) value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    if (!ok) return std::nullopt;
    return scheme == 1 ? ColorScheme::dark : ColorScheme::light;
}

DesktopColorSchemeFollower::DesktopColorSchemeFollower(QDBusConnection bus, Changed changed, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), changed_(std::move(changed)) {
    // The slot's parameter types are looked up by name: the variant type must be known by then, which the bus
    // does not see to before it has carried a variant.
    qRegisterMetaType<QDBusVariant>();
    if (bus_.isConnected())
        listening_ = bus_.connect(kPortalService, kPortalPath, kSettingsInterface, kSettingChanged, this, kSlot);
}

void DesktopColorSchemeFollower::settingChanged(const QString& settingNamespace, const QString& key,
                                                const QDBusVariant& value) {
    if (settingNamespace != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) return;
    if (changed_) changed_(colorSchemeFromPortalValue(value.variant()));
}

}  // namespace tessaril
