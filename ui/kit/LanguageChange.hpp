#pragma once

#include <QWidget>

#include <functional>

// Live retranslation. The app tells every window when the interface language changed by sending it
// QEvent::LanguageChange, which Qt hands on to every child widget; a widget that set texts once (labels,
// placeholders, tooltips, accessible names) sets them again then. Main thread only.
namespace tessaril::ui {

// Runs `apply` now and again each time `widget` is told that the language changed; the connection ends with
// the widget.
void retranslateOnLanguageChange(QWidget* widget, std::function<void()> apply);

}  // namespace tessaril::ui
