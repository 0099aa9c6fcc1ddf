#pragma once

#include <QAbstractButton>

// The settings' on/off switch: a checkable button painted as a pill with a sliding knob, filled with the
// accent colour when on. Main thread only.
namespace tessaril::ui {

class SettingsSwitch final : public QAbstractButton {
public:
    explicit SettingsSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tessaril::ui
