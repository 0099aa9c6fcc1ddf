#pragma once

#include <QWidget>

namespace tessaril {
class AppShellState;
}

// The backup-key pane of the settings ("settings.pane.backup"): the key's state, the safety set-up of the
// recovery key (copy, confirm, finish) and the clearing of the key kept in this computer's keyring. It reads
// the shell's published key state and rebuilds its panel when that changes. Main thread only.
namespace tessaril::ui {

class BackupSettingsPane : public QWidget {
    Q_OBJECT
public:
    BackupSettingsPane(AppShellState& shell, QWidget* parent = nullptr);

    // The status line of the configuration panel.
    static QString keyStatusText(const AppShellState& shell);
    // Copies the recovery key text to the clipboard and counts the key as exported.
    void copyRecoveryInformation();

private:
    void rebuild();
    AppShellState& shell_;
    QWidget* panel_ = nullptr;
    bool confirmsSafeStorage_ = false;
    bool confirmsLocalKeyClear_ = false;
    bool rebuildQueued_ = false;
};

}  // namespace tessaril::ui
