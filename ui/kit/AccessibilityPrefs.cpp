/*
 * Holds three display preferences for the whole process and lets single widgets drop out of the
 * accessible tree while they stay on screen. Portal values reach the flags through applyValue(),
 * whether read at start or passed in by a change signal, and changed() then runs the observers and
 * schedules a repaint. Hiding rests on two dynamic properties: the one on the parent makes the
 * factory supply a filtering interface, and the one on the child is what that interface tests on
 * every query.
 */
#include "ui/kit/AccessibilityPrefs.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <optional>
#include <utility>

namespace tessaril::ui {

namespace {

const char* const kHidesChildren = "tessaril.hidesChildrenFromAccessibility";
const char* const kHidden = "tessaril.hiddenFromAccessibility";

// The accessible tree of a widget that leaves out its hidden children.
class FilteringAccessible final : public QAccessibleWidget {
public:
    explicit FilteringAccessible(QWidget* widget) : QAccessibleWidget(widget) {}
    int childCount() const override { return static_cast<int>(shownChildren().size()); }
    QAccessibleInterface* child(int index) const override {
        const auto list = shownChildren();
        // Assistive tools may ask with an index from before a child was hidden, so an index out of
        // range answers null.
        if (index < 0 || index >= static_cast<int>(list.size())) return nullptr;
        return QAccessible::queryAccessibleInterface(list[static_cast<std::size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto list = shownChildren();
        for (std::size_t i = 0; i < list.size(); ++i)
            if (child && child->object() == list[i]) return static_cast<int>(i);
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const auto list = shownChildren();
        // Walks from the back because later siblings are stacked above earlier ones: where two
        // overlap, the upper one is found.
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if ((*it)->isVisible() && QRect((*it)->mapToGlobal(QPoint(0, 0)), (*it)->size()).contains(x, y))
                return QAccessible::queryAccessibleInterface(*it);
        return nullptr;
    }

private:
    // Built afresh for every query, so a changed hidden property counts at once with no cache to
    // clear. The overrides above take their indexes from this one order, which keeps child() and
    // indexOfChild() in agreement.
    std::vector<QWidget*> shownChildren() const {
        std::vector<QWidget*> result;
        for (QObject* object : widget()->children())
            if (auto* child = qobject_cast<QWidget*>(object); child && !child->isWindow() && !isHiddenFromAccessibility(child))
                result.push_back(child);
        return result;
    }
};

// Returning null leaves the object to the other factories, so unmarked widgets keep their usual
// interface.
QAccessibleInterface* filteringFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget && widget->property(kHidesChildren).toBool()) return new FilteringAccessible(widget);
    return nullptr;
}

std::optional<QVariant> readPortalSetting(const QString& space, const QString& key) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                       "org.freedesktop.portal.Settings", "Read");
    call << space << key;
    // Blocks the caller for at most 500 ms; with two settings to read, a silent portal can hold
    // readFromDesktopPortal() for about a second.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 500);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    QVariant value = reply.arguments().first();
    // The answer may be a variant inside a variant, so up to two wrappers come off; a plain value
    // ends the loop at once.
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

// Goes through applyValue() and not applyDesktopSetting(), so observers run once after both reads,
// and they run even when neither setting could be read.
void AccessibilityPrefs::readFromDesktopPortal() {
    for (const auto& [space, key] : {std::pair{"org.freedesktop.appearance", "contrast"},
                                     std::pair{"org.gnome.desktop.interface", "enable-animations"}})
        if (const auto value = readPortalSetting(space, key)) applyValue(space, key, *value);
    changed();
}

bool AccessibilityPrefs::applyDesktopSetting(const QString& settingNamespace, const QString& key, const QVariant& value) {
    if (!applyValue(settingNamespace, key, value)) return false;
    changed();
    return true;
}

bool AccessibilityPrefs::applyValue(const QString& settingNamespace, const QString& key, const QVariant& answer) {
    QVariant value = answer;
    // Values handed in from a signal may still be wrapped; those from readPortalSetting() normally
    // pass through untouched.
    for (int depth = 0; depth < 2 && value.canConvert<QDBusVariant>(); ++depth) value = value.value<QDBusVariant>().variant();
    if (settingNamespace == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("contrast")) {
        bool ok = false;
        const uint contrast = value.toUInt(&ok);
        // Only 1 means on. With the flag off, a value of 2 compares false with false and counts as
        // no change.
        if (!ok || increaseContrast_ == (contrast == 1)) return false;
        increaseContrast_ = contrast == 1;
        return true;
    }
    if (settingNamespace == QLatin1String("org.gnome.desktop.interface") && key == QLatin1String("enable-animations")) {
        // The setting has the opposite sense: enable-animations false turns reduce motion on. The
        // strict type check keeps out strings and numbers that toBool() would convert.
        if (value.typeId() != QMetaType::Bool || reduceMotion_ == !value.toBool()) return false;
        reduceMotion_ = !value.toBool();
        return true;
    }
    return false;
}

// Observers run before the widgets are marked for repaint. An observer must not call observe()
// from here, since growing the vector would invalidate this loop.
void AccessibilityPrefs::changed() {
    for (const auto& observer : observers_) observer();
    // Looks read these settings as they paint: everything open is painted again with the new ones.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        for (QWidget* widget : QApplication::allWidgets()) widget->update();
}

int motionDuration(int milliseconds) { return AccessibilityPrefs::shared().reduceMotion() ? 0 : milliseconds; }

void letChildrenHideFromAccessibility(QWidget* parent) {
    // The static initialiser runs once, so the factory is installed a single time however many
    // parents are marked.
    static const bool installed = [] {
        QAccessible::installFactory(filteringFactory);
        return true;
    }();
    Q_UNUSED(installed);
    parent->setProperty(kHidesChildren, true);
}

void setHiddenFromAccessibility(QWidget* child, bool hidden) {
    if (isHiddenFromAccessibility(child) == hidden) return;
    child->setProperty(kHidden, hidden);
    if (QAccessible::isActive() && child->parentWidget()) {
        // The event names the parent, because it is the parent's list of children that has
        // changed.
        QAccessibleEvent event(child->parentWidget(), QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&event);
    }
}

// A property that was never set reads as false, so widgets are exposed by default.
bool isHiddenFromAccessibility(const QWidget* widget) { return widget->property(kHidden).toBool(); }

}  // namespace tessaril::ui
