#pragma once

// The desktop's stand-in for an applications-only open panel: a modal file dialog over the folder of installed
// .desktop files that the shell's chooseApplicationForItem asks (title and prompt given by the shell).
namespace tessaril {
class AppShellState;
}

class QWidget;

namespace tessaril::ui {

void installApplicationChooser(AppShellState& shell, QWidget* window);

}  // namespace tessaril::ui
