#pragma once

#include <QElapsedTimer>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QPainter;
class QTimer;

// The middle of the read-aloud strip: where reading stands among a PDF's pages or a note's reading lines, as
// a thin track with a dot, or a one-line status (with an optional spinner) in its place. Clicks, drags and
// the arrow keys choose an index that goes back to the owner; a note follows the pointer while dragging, a
// PDF changes page when the button is released. While reading is prepared a soft blue glow sweeps behind it.
namespace tessaril::ui {

class SpeechPreparationGlow final : public QWidget {
    Q_OBJECT
public:
    explicit SpeechPreparationGlow(QWidget* parent = nullptr);
    // The glow's centre `seconds` after it appeared, in an area of `size`: back and forth once every 2 s
    // from the leading side, 10 from the edges; still in the middle with reduced motion.
    static QPointF centreAt(double seconds, QSizeF size, bool reduceMotion);
    double elapsedSeconds() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QElapsedTimer started_;
    QTimer* frames_;
};

class SpeechPageProgressView final : public QWidget {
    Q_OBJECT
public:
    static constexpr double inset = 10;
    static constexpr double dotSize = 16.5;

    explicit SpeechPageProgressView(QWidget* parent = nullptr);

    std::function<void(int)> onSelect;
    bool interactive = false;
    bool continuous = false;

    void show(std::optional<QString> status, bool spinner, bool glow, int index, int count, QString label);
    QString statusText() const { return status_.value_or(QString()); }  // test seam
    // What a screen reader reads as the value: the status, else "3 / 12".
    QString accessibleValue() const;
    int index() const { return index_; }
    int count() const { return count_; }
    bool selectable() const { return interactive && count_ > 0 && !status_; }
    // The adjustable element's increment (+1) and decrement (−1), and the arrow keys: the neighbouring index.
    void adjust(int step);

    // The dot's place along the track (0 at the start, 1 at the end; the middle for fewer than two).
    static double fraction(int count, int index);
    // The index a pointer at `x` chooses in a view `width` wide, halves away from zero.
    static int indexAt(double x, double width, int count);
    double dotCentreX() const;
    bool isSpinning() const { return spinnerTimer_ != 0; }  // test seam

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    friend class SpeechProgressStatusLayer;
    void choose(double x);
    void updateSpinner();
    void paintStatus(QPainter& painter) const;
    std::optional<QString> status_;
    bool spinner_ = false;
    int index_ = 0;
    int count_ = 0;
    QString label_;
    // Bottom to top: the view's own track and dot, the glow, the status with its spinner.
    SpeechPreparationGlow* glow_;
    QWidget* statusLayer_;
    int spinnerTimer_ = 0;
    int spinnerPhase_ = 0;
};

}  // namespace tessaril::ui
