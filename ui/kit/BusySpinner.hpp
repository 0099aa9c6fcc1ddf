#pragma once

#include <QWidget>

class QPainter;

// The small indeterminate spinner of the app's busy states: eight spokes, the leading one darkest.
namespace tessaril::ui {

inline constexpr int kBusySpinnerSpokes = 8;

void paintBusySpinner(QPainter& painter, const QPointF& centre, double diameter, int phase, const QColor& ink);

// The spinner as a control of its own (16 × 16); it turns only while it can be seen.
class BusySpinner final : public QWidget {
    Q_OBJECT
public:
    explicit BusySpinner(QWidget* parent = nullptr);
    bool isSpinning() const { return timer_ != 0; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int phase_ = 0;
    int timer_ = 0;
};

}  // namespace tessaril::ui
