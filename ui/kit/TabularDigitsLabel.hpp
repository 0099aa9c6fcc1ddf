#pragma once

#include <QLabel>

// A one-line label whose digits all take the width of the widest digit, so a changing number (a caret's line
// and column) does not make the text beside it move. Other characters keep their own widths. Qt 6.4 cannot
// switch a font's tabular-figures feature on, so the label places the digits itself. Main thread.
namespace tessaril::ui {

class TabularDigitsLabel final : public QLabel {
public:
    explicit TabularDigitsLabel(QWidget* parent = nullptr);

    // The width the label's text needs with every digit one cell wide.
    static double textWidth(const QString& text, const QFont& font);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tessaril::ui
