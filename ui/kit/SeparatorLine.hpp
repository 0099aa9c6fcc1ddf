#pragma once

#include <QWidget>

namespace tessaril::ui {

// A 1 px line centred along the widget's long side (vertical when it is taller than wide), its colour read
// when painted so it follows the appearance. The widget's size includes the padding around the line.
class SeparatorLine : public QWidget {
public:
    // `systemSeparator`: the translucent hairline of the system separator colour, else the theme's border grey.
    explicit SeparatorLine(QWidget* parent = nullptr, bool systemSeparator = true);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool systemSeparator_ = true;
};

}  // namespace tessaril::ui
