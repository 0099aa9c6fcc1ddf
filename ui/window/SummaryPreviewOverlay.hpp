#pragma once

#include <QWidget>

#include <functional>

class QPlainTextEdit;

// The summary of the open item in a centred, scrollable, selectable panel over a dimmed window: half the
// window in each direction, at least 420 × 280 and at most 760 × 560. Closed by its close button, Escape,
// a click on the dimmed area and Ctrl+W (close priority 10); a click inside the panel does nothing.
namespace tessaril::ui {

class ModalCloseShortcutHost;

class SummaryPreviewOverlay : public QWidget {
    Q_OBJECT
public:
    SummaryPreviewOverlay(const QString& summary, std::function<void()> dismiss, QWidget* parent);

    // The panel size for a window size.
    static QSize panelSize(const QSize& window);
    QWidget* panel() const { return panel_; }  // test seam
    QPlainTextEdit* textView() const { return text_; }  // test seam

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::function<void()> dismiss_;
    QWidget* panel_;
    QPlainTextEdit* text_;
    bool pressOnBackdrop_ = false;
};

}  // namespace tessaril::ui
