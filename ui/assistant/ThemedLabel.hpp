#pragma once

#include <QLabel>

#include "ui/kit/Theme.hpp"

// A wrapping label whose text colour is read from the theme on every paint, so it follows a switch between
// light and dark without being built again. Main thread only.
namespace tessaril::ui {

class ThemedLabel : public QLabel {
public:
    ThemedLabel(const QString& text, QColor (*role)(ThemeAppearance), double size, QWidget* parent,
                QFont::Weight weight = QFont::Normal)
        : QLabel(text, parent), role_(role) {
        setFont(uiFont(size, weight));
        setWordWrap(true);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        const QColor wanted = role_(currentAppearance());
        if (palette().color(QPalette::WindowText) != wanted) {
            QPalette colours = palette();
            colours.setColor(QPalette::WindowText, wanted);
            setPalette(colours);
        }
        QLabel::paintEvent(event);
    }

private:
    QColor (*role_)(ThemeAppearance);
};

}  // namespace tessaril::ui
