#pragma once

// The 14-point ring that shows how far the reception of dropped or picked files has come: a faint track and an
// accent arc from the top, clockwise, for a known fraction; a quarter arc turning once a second while the
// fraction is not known. Hidden from screen readers (the status text beside it speaks). Main thread.

#include <QElapsedTimer>
#include <QWidget>

#include <cstdint>
#include <optional>

class QPainter;
class QTimer;

namespace tessaril::ui::browser {

class ImportReceptionRing final : public QWidget {
    Q_OBJECT
public:
    explicit ImportReceptionRing(QWidget* parent = nullptr);

    // None: the turning quarter arc. A known fraction is drawn clamped to 0 … 1.
    void setProgress(std::optional<double> progress);
    std::optional<double> progress() const { return progress_; }  // test seam
    // The fraction of the circle the accent arc covers (0 while indeterminate: the quarter arc turns instead).
    double drawnFraction() const;
    bool isSpinning() const;  // test seam
    // How far the quarter arc has turned `elapsedMilliseconds` after it started: one full turn per second,
    // whatever the rate of the frames that show it.
    static int arcAngle(std::int64_t elapsedMilliseconds);

    QSize sizeHint() const override { return {18, 18}; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void hideFromAssistiveTools();
    void updateSpinning();

    std::optional<double> progress_;
    QTimer* spin_ = nullptr;
    QElapsedTimer turning_;  // since the arc started turning
    int angle_ = 0;          // degrees the quarter arc has turned
};

// The soft glow that marks the gap of a manual reorder, drawn to fill `frame`: a circle of side
// m = max(w, h) with a radial gradient of `accent` (65 % at the centre, 36 % at a quarter, 8 % at 0.6, clear at
// the rim), scaled into an ellipse of the frame's size and blurred with a radius of 3.
void paintBrowserReorderGapMarker(QPainter& painter, const QRectF& frame, const QColor& accent);

}  // namespace tessaril::ui::browser
