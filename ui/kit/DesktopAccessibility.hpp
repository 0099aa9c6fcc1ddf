#pragma once

#include <QDBusConnection>
#include <QObject>

class QDBusVariant;

// The desktop's accessibility settings while the app runs: every SettingChanged signal of the settings portal
// goes to the shared accessibility settings, which keep the contrast and animation values and repaint what is
// open when one of them changes. The bus drops the subscription when the follower goes. Main thread.
namespace tessaril::ui {

class DesktopAccessibilityFollower : public QObject {
    Q_OBJECT
public:
    // Listens on `bus` (the session bus in the app).
    explicit DesktopAccessibilityFollower(QDBusConnection bus, QObject* parent = nullptr);
    // Whether the bus took the subscription (false without a session bus).
    bool isListening() const { return listening_; }  // test seam

private slots:
    void settingChanged(const QString& settingNamespace, const QString& key, const QDBusVariant& value);

private:
    QDBusConnection bus_;
    bool listening_ = false;
};

}  // namespace tessaril::ui
