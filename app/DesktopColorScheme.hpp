#pragma once

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <optional>

#include "app/Appearance.hpp"

class QDBusVariant;
class QVariant;

// The desktop's colour scheme while the app runs: the freedesktop appearance portal announces every change
// of its "color-scheme" setting with a SettingChanged signal, and the follower hands each new value on.
// The bus drops the subscription when the follower goes. Main thread.
namespace tessaril {

// The scheme a portal "color-scheme" value stands for: 1 prefers dark, every other number light; none
// when the value is no number.
std::optional<ColorScheme> colorSchemeFromPortalValue(const QVariant& value);

class DesktopColorSchemeFollower : public QObject {
    Q_OBJECT
public:
    using Changed = std::function<void(std::optional<ColorScheme> scheme)>;
    // Listens on `bus` (the session bus in the app) for the portal's changes; `changed` runs once per change
    // of "color-scheme" in "org.freedesktop.appearance" and for nothing else.
    DesktopColorSchemeFollower(QDBusConnection bus, Changed changed, QObject* parent = nullptr);
    // Whether the bus took the subscription (false without a session bus).
    bool isListening() const { return listening_; }  // test seam

private slots:
    void settingChanged(const QString& settingNamespace, const QString& key, const QDBusVariant& value);

private:
    QDBusConnection bus_;
    Changed changed_;
    bool listening_ = false;
};

}  // namespace tessaril
