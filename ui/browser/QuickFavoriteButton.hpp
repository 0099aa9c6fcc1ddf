#pragma once

// The heart that marks a file as a favourite straight from its tile: filled and in the accent colour for a
// favourite, an outline in the secondary colour otherwise, a little larger while hovered, disabled while the
// change is being written. A double click toggles once (the release that ends it is swallowed). Its tooltip and
// accessible name say what a press does, its accessible description the current state. Main thread.

#include <QToolButton>

namespace tessaril::ui::browser {

class QuickFavoriteButton final : public QToolButton {
    Q_OBJECT
public:
    explicit QuickFavoriteButton(QWidget* parent = nullptr);

    void setState(bool isFavorite, bool isPending);
    bool isFavorite() const { return isFavorite_; }

    QSize sizeHint() const override { return {28, 28}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool isFavorite_ = false;
    bool hovered_ = false;
    bool swallowRelease_ = false;  // set by a double click, for the release that ends it
};

}  // namespace tessaril::ui::browser
