#pragma once

#include <QObject>
#include <QScrollArea>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

namespace tessaril {
class AppShellState;
}

// The backup page ("page.backup"): the target card with its metrics and health, the recovery-key warning,
// the empty state, and the top-bar actions (add target, restore, key settings). Every value comes from the
// shell's published backup state; the page rebuilds its body when a backup property is published.
// Main thread only.
namespace tessaril::ui {

// The page state that outlives the page view: the message of the last refused folder choice.
class BackupPageState : public QObject {
    Q_OBJECT
public:
    std::optional<QString> validationMessage() const { return validationMessage_; }
    void setValidationMessage(std::optional<QString> message);
    // Asks for a folder (a non-native dialog, or `folderPanel` when set) and hands an accepted one on.
    void chooseBackupFolder(const std::optional<std::filesystem::path>& vaultRoot,
                            const std::function<void(const std::filesystem::path&)>& onTargetSelected);
    // Tests answer the folder panel here: nothing means cancelled.
    static std::function<std::optional<std::filesystem::path>()>& folderPanel();

    static BackupPageState& shared();

signals:
    void changed();

private:
    std::optional<QString> validationMessage_;
};

class BackupPageView : public QScrollArea {
    Q_OBJECT
public:
    BackupPageView(AppShellState& shell, BackupPageState& state, QWidget* parent = nullptr);
    void rebuild();

private:
    AppShellState& shell_;
    BackupPageState& state_;
    bool rebuildQueued_ = false;
    bool expanded_ = false;  // the issues past the first three are listed
};

// The top-bar actions: target menu, restore, security button.
QWidget* makeBackupPageActions(AppShellState& shell, QWidget* parent);
// The removal confirmation ("modal.backup-remove-target") in its modal frame.
QWidget* makeBackupTargetRemovalLayer(AppShellState& shell, QWidget* parent);
// The choice between a quick and a full check ("modal.backup-diagnostics").
QWidget* makeBackupDiagnosticPickerLayer(AppShellState& shell, QWidget* parent);
// Registers the page, its actions and the removal layer (before the window is made).
void registerBackupPage();

}  // namespace tessaril::ui
