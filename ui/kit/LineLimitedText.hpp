#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace tessaril::ui {

// Text wrapped at word breaks over at most `maximumLines` lines (0: as many as it needs); the last line
// shown ends in an ellipsis when text is left over. Its height follows its width.
class LineLimitedText : public QWidget {
public:
    LineLimitedText(const QFont& font, const QColor& color, int maximumLines, QWidget* parent);
    void setText(const QString& text);
    const QString& text() const { return text_; }  // test seam
    int maximumLines() const { return maximumLines_; }  // test seam
    // The colour the text is drawn in now.
    QColor color() const { return textColour(); }  // test seam
    // The lines as drawn at `width`, the last one elided when the text did not fit.
    QStringList shownLines(int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    // The colour given at construction; a subclass whose colour follows the appearance answers at paint time.
    virtual QColor textColour() const { return color_; }

private:
    QString text_;
    QColor color_;
    int maximumLines_;
};

}  // namespace tessaril::ui
