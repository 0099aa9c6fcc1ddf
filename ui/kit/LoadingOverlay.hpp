#pragma once

#include <QPointer>
#include <QWidget>

// Busy indicators. LoadingIndicatorPanel is the 128 × 112 card (spinner and a one- or two-line title) that
// pages and sheets lay over their content while a check runs; its shadow falls outside it, onto the parent,
// so a parent centres the card itself. LoadingModalOverlay lays the same card, in a 168 × 152 host that
// leaves room for the shadow, over a whole window, dims it (black at 0.28) and swallows its clicks, scrolls
// and keys (Ctrl+Q still quits) until it is removed; the widget that had the focus gets it back. Main thread
// only.
namespace tessaril::ui {

class LoadingIndicatorPanel : public QWidget {
    Q_OBJECT
public:
    explicit LoadingIndicatorPanel(const QString& title, QWidget* parent = nullptr);
    QString title() const { return title_; }
    void setTitle(const QString& title);
    // The title as drawn: wrapped at word breaks to the card's 108-pixel text width, at most two lines, the
    // second ending in "…" when the title needs more.
    QStringList titleLines() const;
    // The spinner turns only while the card can be seen: one kept hidden (a page's overlay between loads)
    // wakes nothing.
    bool isSpinning() const { return timer_ != 0; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QString title_;
    int angle_ = 0;
    int timer_ = 0;
};

class LoadingModalOverlay : public QWidget {
    Q_OBJECT
public:
    explicit LoadingModalOverlay(const QString& title);
    // Lays the overlay over the window's content (a main window's central widget), takes the focus and starts
    // swallowing the window's keys. A main window without a central widget gets none.
    void install(QWidget* window);
    // Takes it away and gives the focus back (unless a dialog now covers the window).
    void remove();
    LoadingIndicatorPanel* panel() const { return panel_; }  // test seam
    QWidget* host() const { return host_; }                   // test seam

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void centreHost();
    QWidget* host_;  // 168 × 152: the card and the 20 around it, centred over the window
    LoadingIndicatorPanel* panel_;
    QPointer<QWidget> previousFocus_;
    bool filtering_ = false;
};

}  // namespace tessaril::ui
