#pragma once

#include <functional>
#include <vector>

// The accessibility settings the interface honours: reduce motion, reduce transparency and increase
// contrast. One injectable instance: the app reads the desktop portal at start (each off when the portal
// does not answer) and follows its change signal while it runs; tests set the values they need. Every change
// repaints the open widgets, so glass and other looks that depend on these settings switch at once. Main
// thread only.
class QString;
class QVariant;
class QWidget;

namespace tessaril::ui {

class AccessibilityPrefs {
public:
    static AccessibilityPrefs& shared();

    bool reduceMotion() const { return reduceMotion_; }
    bool reduceTransparency() const { return reduceTransparency_; }
    bool increaseContrast() const { return increaseContrast_; }

    void setReduceMotion(bool value);  // test seam
    void setReduceTransparency(bool value);  // test seam
    void setIncreaseContrast(bool value);  // test seam
    // Reads "org.freedesktop.appearance" "contrast" and "org.gnome.desktop.interface" "enable-animations"
    // from the settings portal; settings it cannot read are left as they are.
    void readFromDesktopPortal();
    // Takes one portal setting as read or as announced by its change signal ("contrast" of
    // "org.freedesktop.appearance": 1 is high contrast; "enable-animations" of "org.gnome.desktop.interface");
    // others and values of the wrong kind change nothing. Whether it was one of ours and changed a value.
    bool applyDesktopSetting(const QString& settingNamespace, const QString& key, const QVariant& value);

    // Called after every change.
    void observe(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

private:
    bool applyValue(const QString& settingNamespace, const QString& key, const QVariant& value);
    void changed();
    bool reduceMotion_ = false;
    bool reduceTransparency_ = false;
    bool increaseContrast_ = false;
    std::vector<std::function<void()>> observers_;
};

// Animation durations honour reduce motion: 0 while it is on, else the given milliseconds.
int motionDuration(int milliseconds);

// A widget whose children may be hidden from assistive tools while they stay on screen (mark it before
// assistive tools first ask for it); a hidden child and its subtree are left out of its accessible tree.
void letChildrenHideFromAccessibility(QWidget* parent);
void setHiddenFromAccessibility(QWidget* child, bool hidden);
bool isHiddenFromAccessibility(const QWidget* widget);

}  // namespace tessaril::ui
