#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backup/RecoveryKeyCodec.hpp"
#include "backup/RestoreSource.hpp"
#include "vault/backup/BackupRecords.hpp"

class QAbstractButton;
class QLineEdit;

namespace tessaril {
class AppShellState;
}

// The restore wizard ("modal.backup-restore"): the kind of backup, the backup folder (checked, opened and
// planned, with a recovery key asked for when none at hand opens it), the review of the plan and the result.
// It only moves forward; its state belongs to the view. Main thread only.
namespace tessaril::ui {

class BackupRestoreWizard : public QWidget {
    Q_OBJECT
public:
    enum class Step { backupType, folder, review, completed };

    explicit BackupRestoreWizard(AppShellState& shell, QWidget* parent = nullptr);
    ~BackupRestoreWizard() override;

    Step step() const { return step_; }  // test seam
    // Accepts a folder as the folder panel would hand it over, then checks it.
    void chooseFolder(const std::filesystem::path& folder);
    // The key field's "再次校验" and the key file's import.
    void checkPastedKey();
    void importKeyFile(const std::filesystem::path& file);

    // Tests answer the two panels here: nothing means cancelled.
    static std::function<std::optional<std::filesystem::path>()>& folderPanel();
    static std::function<std::optional<std::filesystem::path>()>& keyFilePanel();

    // The wizard is a column of this width, centred in its frame.
    static constexpr int columnWidth = 420;
    // Lays the frame holding the wizard (when there is one) out again, as tall as the current step.
    void fitPanel();

private:
    void rebuild();
    void chooseFolderFromPanel();
    void checkSource(std::optional<backup::RecoveryKeyMaterial> key);
    void startImport();
    void advance();

    AppShellState& shell_;
    Step step_ = Step::backupType;
    std::optional<std::filesystem::path> folder_;
    std::shared_ptr<backup::RestoreSource> source_;
    std::optional<BackupRestorePreflight::Plan> preflight_;
    std::optional<backup::RecoveryKeyMaterial> suppliedKey_;
    QString pastedKey_;
    bool isChecking_ = false;
    bool isImporting_ = false;
    std::int64_t importedCount_ = 0;
    bool needsRecoveryKey_ = false;
    std::optional<QString> errorMessage_;
    QWidget* body_ = nullptr;
    QAbstractButton* primary_ = nullptr;
    QPointer<QWidget> openFolderPanel_;  // the folder panel while it is open
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The wizard in its modal frame, as the root layer shows it.
QWidget* makeBackupRestoreLayer(AppShellState& shell, QWidget* parent);

}  // namespace tessaril::ui
