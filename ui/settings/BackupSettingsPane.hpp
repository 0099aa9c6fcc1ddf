#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backup/RecoveryKeyCodec.hpp"
#include "localization/L10n.hpp"

class QLabel;

namespace tessaril {
class AppShellState;
}

// The backup-key pane of the settings ("settings.pane.backup"): the key's state, the safety set-up of the
// recovery key (copy, confirm, finish) and the clearing of the key kept in this computer's keyring. It reads
// the shell's published key state and rebuilds its panel when that changes. Main thread only.
namespace tessaril::ui {

// Why a recovery-key file may not be saved where the user chose.
class RecoveryKeyExportValidationError : public TessarilLocalizedError {
public:
    enum class Case { linkedDestination, backupTarget };
    explicit RecoveryKeyExportValidationError(Case errorCase, std::string path = {})
        : case_(errorCase), path_(std::move(path)) {}
    Case errorCase() const { return case_; }  // test seam
    std::string localizedDescription() const override;

private:
    Case case_;
    std::string path_;
};

// Refuses a destination that is a symbolic link, or lies in the backup target or below it; throws the file
// system's error when whether the destination is a link cannot be read.
void validateRecoveryKeyDestination(const std::filesystem::path& destination,
                                    const std::optional<std::filesystem::path>& backupTarget);

class BackupSettingsPane : public QWidget {
    Q_OBJECT
public:
    BackupSettingsPane(AppShellState& shell, QWidget* parent = nullptr);

    // The status line of the configuration panel.
    static QString keyStatusText(const AppShellState& shell);
    // Copies the recovery document to the clipboard and counts the key as exported.
    void copyRecoveryInformation();
    // The save panel, then the checked atomic write of the recovery document.
    void exportRecoveryFile();
    void finishRecoveryFileExport(const std::filesystem::path& destination);
    // The open panel, then the file read and decoded, checked against the target and adopted (asking first
    // when it would replace the current key).
    void importRecoveryFile();
    void readImportedRecoveryFile(const std::filesystem::path& file);
    std::optional<QString> exportError() const { return exportError_; }  // test seam
    // A new key: the folder is looked at first (a repository there leads to the rebuild choices), then the new
    // key's recovery file is saved, and only then the shell moves the backup to it.
    void createNewKeyAndRebuild();
    void prepareNewKey(bool keepPreviousBackup);
    void finishNewKeySave(const std::filesystem::path& destination, const backup::RecoveryKeyMaterial& material,
                          const std::string& document, bool keepPreviousBackup);
    bool showsRebuildChoices() const { return showsRebuildChoices_; }  // test seam
    // The rebuild choices: keep the old backup, delete it (after a question), or neither.
    void keepOldBackupAndRebuild();
    void requestOldBackupDeletion();
    void dismissRebuildChoices();
    void confirmOldBackupDeletion();
    // The imported key that waits for the answer to "替换当前备份密钥？"; "替换" adopts it, "取消" drops it.
    const std::optional<backup::RecoveryKeyMaterial>& pendingImportedKey() const {  // test seam
        return pendingImportedKey_;
    }
    void confirmKeyReplacement();
    void cancelKeyReplacement();

    // Tests answer the panels here: nothing means cancelled.
    static std::function<std::optional<std::filesystem::path>()>& savePanel();
    static std::function<std::optional<std::filesystem::path>()>& openPanel();

    ~BackupSettingsPane() override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void rebuildChoicesLayer();
    // Lays the choices over the pane and the settings sidebar beside it, the card centred over the pane.
    void placeChoicesLayer();
    void askToDeleteOldBackup();
    void setExportError(std::optional<QString> message);
    void verifyImportedKey(const backup::RecoveryKeyMaterial& material);
    // The replace question, window-modal and without a loop of its own; its answer arrives later.
    void askToReplaceKey();
    AppShellState& shell_;
    std::optional<QString> exportError_;
    bool isVerifyingImportedKey_ = false;
    bool showsRebuildChoices_ = false;
    std::optional<backup::RecoveryKeyMaterial> pendingImportedKey_;
    QWidget* panel_ = nullptr;
    QWidget* keySection_ = nullptr;  // the heading and the key panel, 12 apart
    // Lives in the settings view (so that it reaches over the sidebar), not in the pane.
    QPointer<QWidget> choicesLayer_;
    QLabel* transitionError_ = nullptr;
    bool confirmsSafeStorage_ = false;
    bool confirmsLocalKeyClear_ = false;
    bool rebuildQueued_ = false;
};

}  // namespace tessaril::ui
