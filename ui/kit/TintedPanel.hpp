#pragma once

#include <QWidget>

namespace tessaril::ui {

// A rounded panel filled with the primary text colour at a low opacity: the cards and tiles of the settings,
// backup and overview pages.
class TintedPanel : public QWidget {
public:
    TintedPanel(double cornerRadius, double opacity, QWidget* parent = nullptr);
    // With continuous corners instead of quarter circles.
    void setContinuousCorners(bool continuous) { continuous_ = continuous; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double cornerRadius_;
    double opacity_;
    bool continuous_ = false;
};

}  // namespace tessaril::ui
