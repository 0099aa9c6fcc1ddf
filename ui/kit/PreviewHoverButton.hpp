#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QVariantAnimation>

#include <optional>

// The small text button that a preview puts over its content. At rest it shows its title on the caller's
// background colour; under the pointer it lifts: the chrome colour at 0.94, a darker border and a soft shadow,
// animated over 0.12 s with an ease-out curve.
namespace tessaril::ui {

class PreviewHoverButton : public QAbstractButton {
    Q_OBJECT
public:
    PreviewHoverButton(const QString& title, const QColor& restingBackground, QWidget* parent = nullptr);
    // At rest on the chrome colour of the appearance shown at paint time, at `chromeOpacity`.
    PreviewHoverButton(const QString& title, double chromeOpacity, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // 0 at rest, 1 fully lifted (animated between them).
    double hoverProgress() const { return progress_; }  // test seam
    bool isHovered() const { return hovered_; }  // test seam
    // The background painted at rest now.
    QColor restingBackground() const;  // test seam

    const QVariantAnimation& hoverMotion() const { return animation_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool hitButton(const QPoint& point) const override;

private:
    void setHovered(bool hovered);
    QColor resting_;
    std::optional<double> chromeOpacity_;  // when set, the resting background follows the appearance
    bool hovered_ = false;
    double progress_ = 0;
    QVariantAnimation animation_;
};

}  // namespace tessaril::ui
