#pragma once

#include <QWidget>

namespace tessaril::ui {

// A bar along the foot of a document view: the chrome colour with a 1 px separator line along its top edge,
// both read when painted so they follow the appearance.
class ChromeFooterBar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tessaril::ui
