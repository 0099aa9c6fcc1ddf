#pragma once

#include <QWidget>

#include "ui/detail/DocumentInspectorView.hpp"

// The processing buttons of the detail inspector, built into the inspector's action slots: the summary
// model's installation (progress, prompt and install button, its error), the summary's generate/regenerate
// button, the visual description's generate button and the content status's retry or cancel. Each button
// stops reading aloud and calls one shell operation; whether it is enabled follows the shell's published
// flags, so a repeated click starts nothing twice. Main thread only.
namespace tessaril::ui {

// The widget for one slot, or none when the slot has nothing to show for this item and state.
QWidget* makeInspectorProcessingActions(AppShellState& shell, const VaultItem& item, InspectorActionSlot slot,
                                        QWidget* parent);
// Installs the function above with registerInspectorActions.
void registerInspectorProcessingActions();

}  // namespace tessaril::ui
