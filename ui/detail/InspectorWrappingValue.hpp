#pragma once

#include <QTextEdit>

// A selectable value text that wraps at word breaks and, where one word is wider than its row (a file name
// without spaces), inside the word, so no part of it is ever cut off at the right edge. A label cannot break a
// word, so this is a read-only text view without frame, background or scroll bars, as tall as its text at
// the width it is given. Main thread only.
namespace tessaril::ui {

class InspectorWrappingValue : public QTextEdit {
    Q_OBJECT
public:
    InspectorWrappingValue(const QString& text, int pixelSize, QWidget* parent = nullptr);
    void setText(const QString& text);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

}  // namespace tessaril::ui
