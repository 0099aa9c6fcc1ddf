#pragma once

// The heart that marks a file as a favourite straight from its tile: filled and in the accent colour for a
// favourite, an outline in the secondary colour otherwise; while hovered it grows by a quarter with a thin grey
// shadow (eased out over 0.12 s, also under reduce motion), and it is disabled while the change is being
// written. A double click toggles once (the release that ends it is swallowed). Its tooltip (below it) and
// accessible name say what a press does, its accessible description the current state. Main thread.

#include <QToolButton>

class QPainter;

class QVariantAnimation;

namespace tessaril::ui::browser {

class QuickFavoriteButton final : public QToolButton {
    Q_OBJECT
public:
    explicit QuickFavoriteButton(QWidget* parent = nullptr);

    void setState(bool isFavorite, bool isPending);
    bool isFavorite() const { return isFavorite_; }  // test seam

    QSize sizeHint() const override { return {28, 28}; }
    // The heart as the button draws it in its 28 × 28 `frame`; `hover` runs from 0 (at rest) to 1 (hovered).
    // Tiles that do not hold the button draw their heart at rest with it.
    static void paintHeart(QPainter& painter, const QRectF& frame, bool isFavorite, bool isEnabled, double hover);
    double hoverProgress() const { return hover_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool isFavorite_ = false;
    void animateHover(bool hovered);
    bool hovered_ = false;
    double hover_ = 0;
    QVariantAnimation* hoverAnimation_ = nullptr;
    bool swallowRelease_ = false;  // set by a double click, for the release that ends it
};

}  // namespace tessaril::ui::browser
