#pragma once

#include <QLabel>
#include <QResizeEvent>

// A label of the overview page that keeps its text on one line and cuts it (at the end or in the middle) to the
// width it is given; the whole text stays in its tooltip.
namespace tessaril::ui {

class ElidedLabel final : public QLabel {
public:
    ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), full_(text), mode_(mode) {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(20);
        setToolTip(text);
        setText(text);
    }
    void setFullText(const QString& text) {
        if (text == full_) return;
        full_ = text;
        setToolTip(text);
        setText(fontMetrics().elidedText(full_, mode_, width()));
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        setText(fontMetrics().elidedText(full_, mode_, width()));
    }

private:
    QString full_;
    Qt::TextElideMode mode_;
};

}  // namespace tessaril::ui
