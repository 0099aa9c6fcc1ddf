#pragma once

// What keyboard tests say about a focused control: the name a screen reader speaks and where the widget sits.

#include <QAbstractButton>
#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <string>

namespace tessaril::test {

// What a screen reader says for the control, else its visible text.
inline QString spokenName(QWidget* widget) {
    if (!widget->accessibleName().trimmed().isEmpty()) return widget->accessibleName();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    if (auto* field = qobject_cast<QLineEdit*>(widget)) return field->placeholderText();
    return {};
}

// The class and objectName of the widget and its parents up to the window, innermost first.
inline std::string widgetChain(QWidget* widget) {
    std::string names;
    for (QWidget* at = widget; at && !at->isWindow(); at = at->parentWidget())
        names += (names.empty() ? "" : " < ") + std::string(at->metaObject()->className()) + "#" + at->objectName().toStdString();
    return names;
}

}  // namespace tessaril::test
