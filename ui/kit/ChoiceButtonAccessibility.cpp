#include "ui/kit/ChoiceButtonAccessibility.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>

namespace tessaril::ui {

namespace {

const char* const kChoiceProperty = "tessaril.choiceButton";

class ChoiceButtonAccessible final : public QAccessibleWidget {
public:
    explicit ChoiceButtonAccessible(QAbstractButton* button) : QAccessibleWidget(button, QAccessible::Button) {
        addControllingSignal("clicked()");
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = false;
        state.checked = false;
        state.selected = button()->isChecked();
        return state;
    }
    QString text(QAccessible::Text kind) const override {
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

QAccessibleInterface* choiceButtonFactory(const QString&, QObject* object) {
    if (object && object->isWidgetType() && object->property(kChoiceProperty).toBool())
        if (auto* button = qobject_cast<QAbstractButton*>(object)) return new ChoiceButtonAccessible(button);
    return nullptr;
}

}  // namespace

void makeChoiceButton(QAbstractButton* button) {
    // Installed before anything asks for the button's accessible face.
    static const bool installed = [] {
        QAccessible::installFactory(choiceButtonFactory);
        return true;
    }();
    Q_UNUSED(installed);
    button->setProperty(kChoiceProperty, true);
    QObject::connect(button, &QAbstractButton::toggled, button, [button] {
        if (!QAccessible::isActive()) return;
        QAccessible::State changed;
        changed.selected = true;
        QAccessibleStateChangeEvent event(button, changed);
        QAccessible::updateAccessibility(&event);
    });
}

}  // namespace tessaril::ui
