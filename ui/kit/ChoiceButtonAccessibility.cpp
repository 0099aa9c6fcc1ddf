/*
 * Gives choice buttons an accessible face that reports a selected state instead of a checked one.
 * makeChoiceButton installs one factory for the process and marks the button with a property; when
 * Qt asks for an interface, the factory wraps the marked buttons only. That interface reads the
 * chosen state afresh on each query, from the rule held as the button's child or else from
 * isChecked(), so announcements carry no value of their own.
 */
#include "ui/kit/ChoiceButtonAccessibility.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>

namespace tessaril::ui {

namespace {

// Rides on the button as its child: the rule of which one is chosen.
class ChoiceRule final : public QObject {
public:
    ChoiceRule(std::function<bool()> chosen, QObject* parent) : QObject(parent), chosen(std::move(chosen)) {}
    const std::function<bool()> chosen;
};

// The rule given to makeChoiceButton, if any (ChoiceRule has no meta-object of its own, so no qobject_cast).
const ChoiceRule* ruleOf(const QObject* button) {
    for (const QObject* child : button->children())
        if (const auto* rule = dynamic_cast<const ChoiceRule*>(child)) return rule;
    return nullptr;
}

class ChoiceButtonAccessible final : public QAccessibleWidget {
public:
    explicit ChoiceButtonAccessible(QAbstractButton* button) : QAccessibleWidget(button, QAccessible::Button) {
        addControllingSignal("clicked()");
    }
    QAccessible::State state() const override {
        // Starts from the widget's general state and clears both check flags, so that a checkable
        // button isn't presented as a check box.
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = false;
        state.checked = false;
        state.pressed = button()->isDown();
        const ChoiceRule* rule = ruleOf(button());
        state.selected = rule ? rule->chosen() : button()->isChecked();
        return state;
    }
    QString text(QAccessible::Text kind) const override {
        // An accessible name set on the widget wins; the button's text stands in only while that
        // name is empty.
        if (kind == QAccessible::Name && widget()->accessibleName().isEmpty()) return button()->text();
        return QAccessibleWidget::text(kind);
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction() && button()->isEnabled()) button()->click();
    }

private:
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

const char* const kChoiceProperty = "tessaril.choiceButton";

QAccessibleInterface* choiceButtonFactory(const QString&, QObject* object) {
    // The property check keeps other buttons out: null lets Qt go on to its other factories.
    if (object && object->isWidgetType() && object->property(kChoiceProperty).toBool())
        if (auto* button = qobject_cast<QAbstractButton*>(object)) return new ChoiceButtonAccessible(button);
    return nullptr;
}

void announce(QAbstractButton* button) {
    if (!QAccessible::isActive()) return;
    QAccessible::State changed;
    // Set flags mark what changed, not the new value, so a button that loses the choice also sends
    // selected = true.
    changed.selected = true;
    QAccessibleStateChangeEvent event(button, changed);
    QAccessible::updateAccessibility(&event);
}

}  // namespace

void makeChoiceButton(QAbstractButton* button, std::function<bool()> chosen) {
    // Installed before anything asks for the button's accessible face.
    static const bool installed = [] {
        QAccessible::installFactory(choiceButtonFactory);
        return true;
    }();
    Q_UNUSED(installed);
    button->setProperty(kChoiceProperty, true);
    // The button owns the rule. With a rule, toggled isn't connected, so announceChoice has to
    // report each move.
    if (chosen) new ChoiceRule(std::move(chosen), button);
    else QObject::connect(button, &QAbstractButton::toggled, button, [button] { announce(button); });
}

void announceChoice(const QList<QAbstractButton*>& buttons) {
    for (QAbstractButton* button : buttons) {
        button->update();
        announce(button);
    }
}

}  // namespace tessaril::ui
