#pragma once

#include <QWidget>

namespace tessaril::ui {

// A bar along the foot of a document view: the chrome colour with a 1 px separator line along its top edge,
// both read when painted so they follow the appearance.
class ChromeFooterBar : public QWidget {
public:
    // `systemSeparator`: the top line in the system separator colour (a translucent hairline), else in the
    // theme's border colour.
    explicit ChromeFooterBar(QWidget* parent = nullptr, bool systemSeparator = false)
        : QWidget(parent), systemSeparator_(systemSeparator) {}

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool systemSeparator_ = false;
};

}  // namespace tessaril::ui
