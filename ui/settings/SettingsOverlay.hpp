#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <optional>

#include "app/shell/ShellValues.hpp"

namespace tessaril {
class AppShellState;
}

// The settings overlay ("settings.view"): a sidebar with the five sections and the pane of the shell's
// settingsSection, in a draggable modal frame (1020 wide, at most 690 high, z 40) over the window. Each
// section's pane is registered by the area that builds it; a section without one shows its title and an
// empty state. The overlay rebuilds the pane on every section change, so panes start from their initial
// state. Main thread only.
namespace tessaril::ui {

using SettingsPaneFactory = std::function<QWidget*(AppShellState& shell, QWidget* parent)>;
void registerSettingsPane(TessarilSettingsSection section, SettingsPaneFactory factory);

class TessarilSettingsView : public QWidget {
    Q_OBJECT
public:
    TessarilSettingsView(AppShellState& shell, std::function<void()> onDismiss, QWidget* parent = nullptr);
    ~TessarilSettingsView() override;
    QWidget* pane() const { return pane_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showSection();
    AppShellState& shell_;
    std::function<void()> onDismiss_;
    QWidget* sidebar_ = nullptr;
    QWidget* paneHost_ = nullptr;
    QWidget* pane_ = nullptr;
    std::optional<TessarilSettingsSection> shownSection_;
};

// The overlay in its modal frame, as the root layer shows it.
QWidget* makeSettingsLayer(AppShellState& shell, QWidget* parent);
// Registers the overlay's root layer and the panes built here (general, link, backup key).
void registerSettingsOverlay();

}  // namespace tessaril::ui
