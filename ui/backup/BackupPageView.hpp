#pragma once

#include <QAbstractButton>
#include <QFont>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QScrollArea>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>

#include "ui/kit/MonospacedDigits.hpp"

namespace tessaril {
class AppShellState;
}

// The backup page ("page.backup"): the target card with its metrics and health, the recovery-key warning,
// the empty state, and the top-bar actions (add target, restore, key settings). Every value comes from the
// shell's published backup state. A published backup property updates the page's values in place (counts,
// times, health, progress, the check button and its stop link, a clean result); the body is built again only
// when its shape changes (target, key issue, status, the issues of a report). Main thread only.
namespace tessaril::ui {

// The page state that outlives the page view: the message of the last refused folder choice.
class BackupPageState : public QObject {
    Q_OBJECT
public:
    std::optional<QString> validationMessage() const { return validationMessage_; }
    void setValidationMessage(std::optional<QString> message);
    // Asks for a folder (a non-modal, non-native dialog, or `folderPanel` when set) and hands an accepted one on.
    void chooseBackupFolder(const std::optional<std::filesystem::path>& vaultRoot,
                            const std::function<void(const std::filesystem::path&)>& onTargetSelected);
    // Tests answer the folder panel here: nothing means cancelled.
    static std::function<std::optional<std::filesystem::path>()>& folderPanel();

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
    // How many times the body was built (tests tell an update in place from a rebuild by it).
    int buildCount() const { return buildCount_; }  // test seam

private:
    // What decides which widgets the body holds; values that only change a text or a colour are left out.
    QString shape() const;
    void refresh();
    void updateValues();

    AppShellState& shell_;
    BackupPageState& state_;
    bool refreshQueued_ = false;
    bool expanded_ = false;  // the issues past the first three are listed
    int buildCount_ = 0;
    QString builtShape_;
    // The widgets whose values change in place; null when the current shape has none.
    struct Values {
        QPointer<QLabel> local, backedUp, pending, lastBackup, lastCheck, health, status, result;
        QPointer<QAbstractButton> action, stop;
    } values_;
};

// The top-bar actions: target menu, restore, security button.
QWidget* makeBackupPageActions(AppShellState& shell, BackupPageState& state, QWidget* parent);
// The removal confirmation ("modal.backup-remove-target") in its modal frame.
QWidget* makeBackupTargetRemovalLayer(AppShellState& shell, QWidget* parent);
// The choice between a quick and a full check ("modal.backup-diagnostics").
QWidget* makeBackupDiagnosticPickerLayer(AppShellState& shell, QWidget* parent);
// Registers the page, its actions and the removal layer (before the window is made).
void registerBackupPage();

}  // namespace tessaril::ui
