#pragma once

class QAbstractButton;
class QWidget;

namespace tessaril {
class AppShellState;
struct VaultItem;
}

// What the graph scene asks of the app that the shell answers directly: the node menu's file entries (Open
// With and its applications, the chooser, the item's folder, the file manager, a copy, the sharing submenu,
// the tag picker), the node pictures
// from the thumbnail service, and the reading progress. Main thread.
namespace tessaril::ui::canvas {
class RelationshipScene;
}

namespace tessaril::ui::links {

// Installs the scene's shell-backed callbacks and keeps its reading progress in step with the shell for as
// long as `context` lives.
void wireSceneToShell(canvas::RelationshipScene& scene, AppShellState& shell, QWidget* context);

// The Files page at the item's folder, the item selected once the folder is listed.
void showItemInFilesPage(AppShellState& shell, const VaultItem& item);

// The 28 × 28 help button ("links.graph.helpButton"); a click shows the graph's interaction help
// ("links.graph.help") as a popup under it (over it near the screen's bottom); a second click closes it.
QAbstractButton* makeGraphHelpButton(QWidget* parent);

}  // namespace tessaril::ui::links
