/*
 * Builds the backup page of the settings and runs its key operations: showing, copying, exporting,
 * importing, replacing and clearing the recovery key, and starting a new backup under a fresh key.
 * The shell holds the key and backup state. The pane keeps its own short-lived state, such as the
 * last error and open confirmations, and rebuild() draws one card from both. Actions change that
 * state or call the shell, then the card is replaced as a whole. File panels, questions and
 * background work answer later through guarded callbacks, so a step must hold even if the pane is
 * gone by then.
 */
#include "ui/kit/TintedPanel.hpp"
#include "ui/settings/BackupSettingsPane.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QMouseEvent>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QSortFilterProxyModel>
#include <QMessageBox>
#include <QPointer>
#include <QStandardPaths>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/backup/BackupFolderChecks.hpp"
#include "app/shell/AppShellState.hpp"
#include "backup/MasterKeyStore.hpp"
#include "backup/BackupKeyMemory.hpp"
#include "backup/Crypto.hpp"
#include "backup/Repository.hpp"
#include "platform/AtomicFile.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/DialogAnswers.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/PanelMessage.hpp"
#include "ui/kit/SpringMotion.hpp"

namespace tessaril::ui {

using namespace palette;

namespace {

// Looks the key up in the language current at the moment of the call. The card's texts follow a
// language change at the next rebuild, while the headings made in the constructor keep the wording
// they were built with.
QString qtext(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

QLabel* text(const QString& value, double size, const QColor& colour, QWidget* parent, QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(value, parent);
    label->setFont(uiFont(size, weight));
    label->setWordWrap(true);
    // The colour goes in through WindowText, the palette role a QLabel paints its text with, so no
    // style sheet is needed and callers can still add one of their own.
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, colour);
    label->setPalette(colours);
    return label;
}

class Card final : public TintedPanel {
public:
    explicit Card(QWidget* parent = nullptr) : TintedPanel(10, 0.035, parent) {}
};

// A label with its symbol in front, both in the label's colour.
QWidget* symbolLabel(const char* symbol, const QString& value, double size, const QColor& colour, QWidget* parent,
                     QFont::Weight weight, const char* name) {
    auto* row = new QWidget(parent);
    row->setObjectName(name);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    auto* icon = new QLabel(row);
    // The pixmap is drawn for the row's pixel ratio at creation and does not follow a later move
    // to a screen with another ratio.
    icon->setPixmap(Symbols::pixmap(symbol, size, colour, row->devicePixelRatioF()));
    line->addWidget(icon);
    auto* label = text(value, size, colour, row, weight);
    // The text gets its own name derived from the row's, so "settings.backup.warning" holds a
    // label called "settings.backup.warning.text".
    label->setObjectName(QString::fromUtf8(name) + ".text");
    line->addWidget(label, 1);
    return row;
}

// Text on at most two lines, cut in the middle when it needs more; text() keeps the whole text.
class TwoLineMiddleElidedLabel final : public QLabel {
public:
    using QLabel::QLabel;
    bool hasHeightForWidth() const override { return true; }
    // Counts the lines of the text that will really be painted at this width, already cut if need
    // be, so the height the layout reserves matches what paintEvent draws. At least one line is
    // reserved.
    int heightForWidth(int width) const override {
        return std::max(1, lineCount(shownText(width), width)) * fontMetrics().lineSpacing();
    }
    // A minimum width of 0 lets the layout squeeze a long path. Without it the unbroken width of
    // the path could force the whole card wider.
    QSize minimumSizeHint() const override { return QSize(0, fontMetrics().lineSpacing()); }
    QSize sizeHint() const override {
        const int wide = fontMetrics().horizontalAdvance(text());
        return QSize(wide, heightForWidth(std::max(1, wide)));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(palette().color(QPalette::WindowText));
        // Wraps with the same mode as lineCount() and steps by the same line spacing as
        // heightForWidth(). The three have to agree, or the text would be clipped or leave a gap.
        QTextLayout layout(shownText(width()), font());
        layout.setTextOption(QTextOption(Qt::AlignLeft | Qt::AlignTop));
        auto option = layout.textOption();
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        double y = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width());
            line.setPosition(QPointF(0, y));
            y += fontMetrics().lineSpacing();
        }
        layout.endLayout();
        layout.draw(&painter, QPointF(0, 0));
    }

private:
    // Lays the text out without painting it and counts the lines. Breaking anywhere is allowed
    // because a path may have no spaces to wrap at.
    int lineCount(const QString& value, int width) const {
        QTextLayout layout(value, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        int lines = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(std::max(1, width));
            ++lines;
        }
        layout.endLayout();
        return lines;
    }
    QString shownText(int width) const {
        // Text that already fits on two lines is returned untouched, as is any text before the
        // label has a width.
        if (width <= 0 || lineCount(text(), width) <= 2) return text();
        // Two full lines are the first guess for the elided length, but wrapping at word
        // boundaries can leave the first line partly empty and push the rest onto a third. The
        // budget therefore shrinks by a twentieth of the width until two lines suffice: at width
        // 300 it tries 600, 585, 570 and so on. The step is at least 1, so the loop ends even for
        // very narrow labels.
        int budget = 2 * width;
        QString cut = fontMetrics().elidedText(text(), Qt::ElideMiddle, budget);
        while (budget > 0 && lineCount(cut, width) > 2) {
            budget -= std::max(1, width / 20);
            cut = fontMetrics().elidedText(text(), Qt::ElideMiddle, budget);
        }
        return cut;
    }
};

// A progress indicator with its label, 11 points, in the secondary colour.
QWidget* busyLine(const QString& label, QWidget* parent, const char* name) {
    auto* row = new QWidget(parent);
    row->setObjectName(name);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    line->addWidget(new BusySpinner(row));
    line->addWidget(text(label, 11, secondaryText(), row), 1);
    return row;
}

// The pane's bordered buttons, in the kit's secondary look.
QAbstractButton* bordered(const QString& title, const char* name, QWidget* parent) {
    auto* button = new KitButton(ButtonStyle::secondary, title, parent);
    button->setObjectName(name);
    button->setAccessibleName(title);
    return button;
}

// Meant for messages with one variable part, such as a path or the text of an underlying error.
// The argument is handed over both when the template is looked up and when its placeholder is
// filled.
QString filled(const char* key, const std::string& argument) {
    const std::vector<std::string> arguments{argument};
    return QString::fromStdString(
        L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments), arguments));
}

// Proposed in the export panel, and also the name with which the folder filter and the search for
// a start folder probe each place. The name finally chosen is checked again when the panel is
// accepted.
constexpr const char* defaultKeyFileName = "tessaril-recovery-key.tessarilkey";

// The settings sidebar beside the pane, which the dimming of the rebuild choices covers too.
constexpr int settingsSidebarWidth = 168;

// Encodes the key held in memory as the text of a recovery file. It throws when there is no key
// memory, so callers run it inside a try and turn the failure into a message of their own.
std::string currentDocument(const AppShellState& shell) {
    if (!shell.backupKeyMemory) throw backup::RecoveryKeyCodecError::invalidMasterKeyLength(0);
    const auto key = shell.backupKeyMemory->copyKeyData();
    return backup::encodeRecoveryKeyDocument(key.span());
}

// Documents, Desktop, home: the first one the key file may be saved in.
std::optional<std::filesystem::path> defaultRecoveryKeyDirectory(const std::optional<std::filesystem::path>& target) {
    std::vector<std::filesystem::path> candidates;
    for (const auto location : {QStandardPaths::DocumentsLocation, QStandardPaths::DesktopLocation, QStandardPaths::HomeLocation}) {
        const auto path = QStandardPaths::writableLocation(location);
        if (!path.isEmpty()) candidates.emplace_back(path.toStdString());
    }
    // Tries each place by validating the default file name in it; a throw means the next one is
    // tried. Nothing is written. Without a backup target the validation passes at once and the
    // first existing location wins. If none passes, the caller leaves the dialog's own start
    // folder alone.
    for (const auto& candidate : candidates) {
        try {
            validateRecoveryKeyDestination(candidate / defaultKeyFileName, target);
            return candidate;
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// Greys out every entry at which the default key file could not be saved: the backup target, everything
// below it (files too), and folders whose default key file is a link.
class RecoveryKeyFolderFilter final : public QSortFilterProxyModel {
public:
    RecoveryKeyFolderFilter(std::optional<std::filesystem::path> target, QObject* parent)
        : QSortFilterProxyModel(parent), target_(std::move(target)) {}
    // Greys entries instead of filtering their rows out, so the folder tree stays complete. Each
    // entry is treated as a folder that would receive the default key file. With the target
    // /mnt/b, the entry /mnt/b/x is probed as /mnt/b/x/tessaril-recovery-key.tessarilkey; its
    // parent /mnt/b/x lies in the target, so the entry is disabled. A place that cannot be
    // examined is disabled too.
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        Qt::ItemFlags flags = QSortFilterProxyModel::flags(index);
        if (!target_) return flags;
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (!files) return flags;
        // The index belongs to the proxy. The file model knows only its own indexes, so it has to
        // be mapped before the path is asked for.
        const QModelIndex source = mapToSource(index);
        try {
            validateRecoveryKeyDestination(std::filesystem::path(files->filePath(source).toStdString()) / defaultKeyFileName,
                                           target_);
        } catch (const std::exception&) {
            flags &= ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        }
        return flags;
    }

private:
    std::optional<std::filesystem::path> target_;
};

// The save panel of a recovery-key file: a destination in the backup target, below it, or a link is refused
// when it is chosen; the panel says why and stays open.
class RecoveryKeySaveDialog final : public QFileDialog {
public:
    RecoveryKeySaveDialog(QWidget* parent, const QString& title, std::optional<std::filesystem::path> target)
        : QFileDialog(parent, title), target_(std::move(target)) {
        // A proxy model works only in Qt's own file dialog, not in the platform's native one, so
        // this option is set before the filter is installed.
        setOption(QFileDialog::DontUseNativeDialog, true);
        setProxyModel(new RecoveryKeyFolderFilter(target_, this));
    }

    // The greyed entries do not cover everything, since a path can also be typed into the name
    // field; this is where the chosen file itself is checked. A directory skips the check and goes
    // to the base class, which opens it instead of finishing the dialog.
    void accept() override {
        const QStringList chosen = selectedFiles();
        if (!chosen.isEmpty() && !QFileInfo(chosen.front()).isDir()) {
            try {
                validateRecoveryKeyDestination(std::filesystem::path(chosen.front().toStdString()), target_);
            } catch (const std::exception& error) {
                auto* refusal = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                                QString::fromStdString(L10n::userMessage(error)), QMessageBox::Ok, this);
                refusal->setObjectName("settings.backup.destinationRefused");
                refusal->setInformativeText(qtext("请选择不属于当前备份目标的其他本地位置。"));
                refusal->setAttribute(Qt::WA_DeleteOnClose);
                refusal->setWindowModality(Qt::WindowModal);
                // open() returns at once, and leaving without calling the base accept() keeps the
                // save panel up, so another place can be picked after the message is closed.
                refusal->open();
                return;
            }
        }
        QFileDialog::accept();
    }

private:
    std::optional<std::filesystem::path> target_;
};

}  // namespace

// The link case names the offending path. The other case needs none, because the rule it states
// covers the whole backup target.
std::string RecoveryKeyExportValidationError::localizedDescription() const {
    if (case_ == Case::linkedDestination) return filled("backup.keySymlinkError", path_).toStdString();
    return L10n::localizedString("恢复密钥不能保存到备份目标或其子文件夹。", L10n::currentLanguageCode());
}

// Returns quietly when the destination is acceptable and throws otherwise. The folder filter, the
// start folder search, the save panel and both save steps share it, so a changed rule takes effect
// in all of them. Without a backup target there is nothing to keep apart and every destination
// passes, links included.
void validateRecoveryKeyDestination(const std::filesystem::path& destination,
                                    const std::optional<std::filesystem::path>& backupTarget) {
    if (!backupTarget) return;
    struct stat info {};
    // lstat looks at the entry itself; stat would follow a link and hide that it is one. A missing
    // file (ENOENT) is the normal case for a new export, and ENOTDIR arises when the filter probes
    // below a plain file, so both go on to the folder check.
    if (::lstat(destination.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode))
            throw RecoveryKeyExportValidationError(RecoveryKeyExportValidationError::Case::linkedDestination,
                                                   destination.string());
    } else if (errno != ENOENT && errno != ENOTDIR) {
        // Whether something there is a link cannot be told.
        throw std::filesystem::filesystem_error("lstat", destination, std::error_code(errno, std::generic_category()));
    }
    // Compares the containing folder, since the file usually does not exist yet. With the target
    // /mnt/disk/backup, a file in /mnt/disk/backup/keys is refused, while one directly in
    // /mnt/disk passes.
    if (backupfacet::isInsideOrSameFolder(destination.parent_path(), *backupTarget))
        throw RecoveryKeyExportValidationError(RecoveryKeyExportValidationError::Case::backupTarget);
}

// A replaceable answer for the save panels, empty by default. When it is set, exporting and
// creating a key call it instead of opening a dialog, and an empty result counts as cancelled. It
// is static, so one setting applies to every pane until it is replaced.
std::function<std::optional<std::filesystem::path>()>& BackupSettingsPane::savePanel() {
    static std::function<std::optional<std::filesystem::path>()> panel;
    return panel;
}

// The counterpart for importing a key file, with the same rule that an empty result means nothing
// was chosen.
std::function<std::optional<std::filesystem::path>()>& BackupSettingsPane::openPanel() {
    static std::function<std::optional<std::filesystem::path>()> panel;
    return panel;
}

// The common exit of the key actions: a message is shown on the next card, and an empty value
// clears the last one. The slot is shared by copying, exporting, importing and creating a key, so
// a new result replaces the message of an earlier action. Callers pass text that is already
// localized.
void BackupSettingsPane::setExportError(std::optional<QString> message) {
    exportError_ = std::move(message);
    rebuild();
}

// Encodes the key once at the start and drops the result, so that a missing or unreadable key is
// reported before the user picks a file. The document is encoded anew when it is written, because
// the key may change while the panel is open.
void BackupSettingsPane::exportRecoveryFile() {
    try {
        (void)currentDocument(shell_);
    } catch (const std::exception& error) {
        return setExportError(filled("backup.exportKeyError", L10n::userMessage(error)));
    }
    if (savePanel()) {
        if (const auto chosen = savePanel()()) finishRecoveryFileExport(*chosen);
        return;
    }
    // The panel refuses the backup target and its subfolders as the destination's folder.
    const auto target = shell_.backupFolderTargetURL();
    auto* dialog = new RecoveryKeySaveDialog(this, qtext("导出恢复密钥"), target);
    dialog->setObjectName("settings.backup.exportPanel");
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilters({qtext("Tessaril 恢复密钥 (*.tessarilkey)")});
    if (const auto start = defaultRecoveryKeyDirectory(target)) dialog->setDirectory(QString::fromStdString(start->string()));
    dialog->selectFile(defaultKeyFileName);
    setPanelMessage(*dialog, qtext("请将恢复密钥保存在备份目标之外的安全位置。"));
    // The panel answers after this method has returned, and the pane may have been destroyed in
    // between. The guarded pointer turns such a late answer into nothing.
    QPointer<BackupSettingsPane> guard(this);
    openFileDialog(this, dialog, [guard](const std::filesystem::path& chosen) {
        if (guard) guard->finishRecoveryFileExport(chosen);
    });
}

// Validates again although the panel has already done so: the backup target may have changed
// meanwhile, and an answer from savePanel() never went through the panel's check. Mode 0600 lets
// only the file's owner read and write it.
void BackupSettingsPane::finishRecoveryFileExport(const std::filesystem::path& destination) {
    try {
        validateRecoveryKeyDestination(destination, shell_.backupFolderTargetURL());
        platform::writeFileAtomically(destination, currentDocument(shell_), 0600);
    } catch (const std::exception& error) {
        return setExportError(filled("backup.exportKeyError", L10n::userMessage(error)));
    }
    // Set after the write has succeeded, since this mark unlocks the checkbox that confirms the
    // key is stored elsewhere. A failed export has returned above and leaves it as it was.
    if (shell_.backupRecoveryKey()) shell_.hasExportedBackupRecoveryKey = true;
    setExportError(std::nullopt);
}

// Lets the user pick an existing key file and passes it on to readImportedRecoveryFile(). The
// place of the file is not checked against the backup target, because nothing is written there.
void BackupSettingsPane::importRecoveryFile() {
    if (openPanel()) {
        if (const auto chosen = openPanel()()) readImportedRecoveryFile(*chosen);
        return;
    }
    auto* dialog = new QFileDialog(this, qtext("导入恢复密钥"));
    dialog->setObjectName("settings.backup.importPanel");
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilters({qtext("Tessaril 恢复密钥 (*.tessarilkey *.json)")});
    dialog->setLabelText(QFileDialog::Accept, qtext("导入"));
    setPanelMessage(*dialog, qtext("选择之前由 Tessaril 导出的 .tessarilkey 文件。"));
    QPointer<BackupSettingsPane> guard(this);
    openFileDialog(this, dialog, [guard](const std::filesystem::path& chosen) {
        if (guard) guard->readImportedRecoveryFile(chosen);
    });
}

void BackupSettingsPane::readImportedRecoveryFile(const std::filesystem::path& file) {
    backup::RecoveryKeyMaterial material;
    try {
        std::ifstream input(file, std::ios::binary);
        if (!input) throw std::filesystem::filesystem_error("open", file, std::make_error_code(std::errc::no_such_file_or_directory));
        // Reads one byte more than the limit allows, which tells a file of exactly the permitted
        // size from a larger one without loading a huge file. If the limit were 100, a 100-byte
        // file would give 100 bytes and pass, and anything longer would give 101 and be refused.
        // gcount() then trims the buffer to what was really read.
        std::string bytes(backup::recoveryKeyDocumentLimit + 1, '\0');
        input.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(input.gcount()));
        if (bytes.size() > backup::recoveryKeyDocumentLimit)
            throw backup::RecoveryKeyCodecError(backup::RecoveryKeyCodecError::Case::invalidDocument);
        material = backup::decodeRecoveryKeyDocument(bytes);
    } catch (const std::exception& error) {
        return setExportError(filled("backup.importKeyError", L10n::userMessage(error)));
    }
    exportError_ = std::nullopt;
    // The flag is set and drawn before the check starts. In the other order, a check that answered
    // at once would clear the flag first and leave the card waiting for good.
    isVerifyingImportedKey_ = true;
    rebuild();
    verifyImportedKey(material);
}

// A key that decodes well may still be the wrong one, so the shell first tries it against the
// backup target. The current key is not touched until that check has passed.
void BackupSettingsPane::verifyImportedKey(const backup::RecoveryKeyMaterial& material) {
    QPointer<BackupSettingsPane> guard(this);
    auto key = std::make_shared<backup::RecoveryKeyMaterial>(material);
    shell_.checkRecoveryKeyAgainstTarget(material, [guard, key](std::exception_ptr error) {
        if (!guard) return;
        auto& pane = *guard;
        pane.isVerifyingImportedKey_ = false;
        // The waiting flag is already cleared here, so the rebuild inside setExportError() draws
        // usable buttons next to the message.
        if (error) return pane.setExportError(filled("backup.keyCannotUnlock", L10n::userMessage(error)));
        // With no key in place, or with the very same key, nothing can be lost and the import goes
        // straight through. A different key is parked in pendingImportedKey_ until the user has
        // answered the question.
        if (!pane.shell_.backupRecoveryKey() || pane.shell_.isCurrentBackupKey(*key)) {
            pane.shell_.importRecoveryKey(*key);
            return pane.rebuild();
        }
        pane.pendingImportedKey_ = *key;
        pane.rebuild();
        pane.askToReplaceKey();
    });
}

// Asks before a different key takes the place of the current one. The answer arrives later, and
// either way it goes through a method that empties pendingImportedKey_.
void BackupSettingsPane::askToReplaceKey() {
    auto* ask = new QMessageBox(QMessageBox::Warning, qtext("替换当前备份密钥？"),
                                qtext("导入的密钥与当前密钥不同。已有备份不会自动重新加密。"), QMessageBox::NoButton, this);
    ask->setObjectName("settings.backup.replaceKeyQuestion");
    auto* replaceButton = ask->addButton(qtext("替换"), QMessageBox::DestructiveRole);
    replaceButton->setObjectName("settings.backup.replaceKeyQuestion.replace");
    ask->addButton(qtext("取消"), QMessageBox::RejectRole)->setObjectName("settings.backup.replaceKeyQuestion.cancel");
    QPointer<BackupSettingsPane> guard(this);
    openQuestion(this, ask, replaceButton, [guard](bool replace) {
        if (!guard) return;
        if (replace) guard->confirmKeyReplacement();
        else guard->cancelKeyReplacement();
    });
}

void BackupSettingsPane::confirmKeyReplacement() {
    if (!pendingImportedKey_) return;
    // Moving out of an optional leaves it engaged, so it has to be reset by hand. That is done
    // before the shell is called, and a second confirmation then finds nothing to import.
    const auto key = std::move(*pendingImportedKey_);
    pendingImportedKey_.reset();
    shell_.importRecoveryKey(key);
    rebuild();
}

// Drops the parked key and leaves the shell's current key in use.
void BackupSettingsPane::cancelKeyReplacement() {
    pendingImportedKey_.reset();
    rebuild();
}

// Distinguishes three situations. A target that is configured but has no reachable folder stops
// with a message, because an old backup there could be neither kept nor removed. With no target at
// all the new key is prepared at once. With a reachable folder, its contents decide whether the
// user must first choose what happens to an old backup.
void BackupSettingsPane::createNewKeyAndRebuild() {
    if (shell_.backupFolderTarget() && !shell_.backupFolderTargetURL())
        return setExportError(qtext("当前备份文件夹不可访问，请先恢复目标访问权限。"));
    if (!shell_.backupFolderTargetURL()) return prepareNewKey(true);
    // The folder is looked at off the main thread; the answer comes back to the pane if it is still there.
    QPointer<BackupSettingsPane> guard(this);
    // The folder is copied into the thread, so the worker does not touch the shell. The guard
    // travels along but is examined only in the queued call on the main thread, where the pane
    // lives and dies.
    std::thread([guard, folder = *shell_.backupFolderTargetURL()] {
        std::vector<std::string> entries;
        std::optional<std::string> failure;
        try {
            entries = backup::existingRepositoryEntries(folder);
        } catch (const std::exception& error) {
            failure = L10n::userMessage(error);
        }
        // Posted to the application object and not to the pane, which may no longer exist when the
        // worker finishes.
        QMetaObject::invokeMethod(qApp, [guard, entries = std::move(entries), failure] {
            if (!guard) return;
            if (failure) return guard->setExportError(QString::fromStdString(*failure));
            // An empty folder holds nothing to keep or delete, so the choices are skipped.
            if (entries.empty()) return guard->prepareNewKey(true);
            guard->showsRebuildChoices_ = true;
            guard->rebuild();
        }, Qt::QueuedConnection);
    }).detach();
}

void BackupSettingsPane::keepOldBackupAndRebuild() {
    showsRebuildChoices_ = false;
    prepareNewKey(true);
}

// Takes the choices away and asks a second time, because deleting the old backup cannot be undone.
void BackupSettingsPane::requestOldBackupDeletion() {
    showsRebuildChoices_ = false;
    rebuild();
    // The question comes on the next turn, once the choices are gone.
    QPointer<BackupSettingsPane> guard(this);
    QTimer::singleShot(0, this, [guard] {
        if (guard) guard->askToDeleteOldBackup();
    });
}

void BackupSettingsPane::dismissRebuildChoices() {
    showsRebuildChoices_ = false;
    rebuild();
}

// Nothing is deleted at this point. The false travels through the save panel to
// rebuildBackupWithNewKey(), so cancelling that panel still leaves the old backup as it is.
void BackupSettingsPane::confirmOldBackupDeletion() { prepareNewKey(false); }

void BackupSettingsPane::askToDeleteOldBackup() {
    auto* ask = new QMessageBox(QMessageBox::Warning, qtext("永久删除旧备份？"),
                                qtext("旧备份删除后，即使找回旧密钥也无法恢复其中内容。重新备份完成前，远端没有可用备份。请先确认本机资料完整。"),
                                QMessageBox::NoButton, this);
    ask->setObjectName("settings.backup.deleteOldQuestion");
    auto* yes = ask->addButton(qtext("删除旧备份并继续"), QMessageBox::DestructiveRole);
    yes->setObjectName("settings.backup.deleteOldQuestion.delete");
    ask->addButton(qtext("取消"), QMessageBox::RejectRole)->setObjectName("settings.backup.deleteOldQuestion.cancel");
    QPointer<BackupSettingsPane> guard(this);
    // Declining needs no action: the choices have already been closed and no key has been made
    // yet.
    openQuestion(this, ask, yes, [guard](bool confirmed) {
        if (guard && confirmed) guard->confirmOldBackupDeletion();
    });
}

// Makes a random key, encodes it, has the user save it and leaves the rest to finishNewKeySave().
// keepPreviousBackup is carried along unchanged until the shell receives it. The shell's current
// key stays in use throughout this method.
void BackupSettingsPane::prepareNewKey(bool keepPreviousBackup) {
    showsRebuildChoices_ = false;
    backup::RecoveryKeyMaterial material;
    material.format = std::string(backup::recoveryKeyFormatTag);
    // The buffer must have its full 32 bytes before it is filled, since the random source writes
    // into existing memory. That makes a 256-bit key.
    material.masterKey.resize(32);
    try {
        backup::secureRandomBytes(material.masterKey.data(), material.masterKey.size());
    } catch (const std::exception&) {
        return setExportError(qtext("无法生成新密钥，请稍后重试。"));
    }
    std::string document;
    try {
        // Encoded before any panel opens, so a failure shows up before the user has picked a file,
        // and the text that is saved belongs to exactly this key.
        document = backup::encodeRecoveryKeyDocument(material.masterKey);
    } catch (const std::exception& error) {
        return setExportError(filled("backup.prepareNewKeyError", L10n::userMessage(error)));
    }
    if (savePanel()) {
        const auto chosen = savePanel()();
        if (!chosen) return rebuild();
        return finishNewKeySave(*chosen, material, document, keepPreviousBackup);
    }
    // The choices flag was cleared at the top; this rebuild takes the dimmed layer away before the
    // save panel appears.
    rebuild();
    auto* dialog = new RecoveryKeySaveDialog(this, qtext("保存新备份密钥"), shell_.backupFolderTargetURL());
    dialog->setObjectName("settings.backup.newKeyPanel");
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilters({qtext("Tessaril 恢复密钥 (*.tessarilkey)")});
    if (const auto start = defaultRecoveryKeyDirectory(shell_.backupFolderTargetURL()))
        dialog->setDirectory(QString::fromStdString(start->string()));
    dialog->selectFile("tessaril-new-recovery-key.tessarilkey");
    setPanelMessage(*dialog, qtext("请先将新密钥保存在备份目标之外。保存成功后，才会开始重新建立备份。"));
    // The new key lives only in this panel's answer: a cancelled or dropped panel discards it.
    QPointer<BackupSettingsPane> guard(this);
    openFileDialog(this, dialog, [guard, material, document, keepPreviousBackup](const std::filesystem::path& chosen) {
        if (guard) guard->finishNewKeySave(chosen, material, document, keepPreviousBackup);
    });
}

// Saves the key file first and tells the shell about the key afterwards. If the destination is
// refused or the write fails, the shell never learns of the key and no rebuilding starts, so no
// backup is ever encrypted with a key the user does not hold.
void BackupSettingsPane::finishNewKeySave(const std::filesystem::path& destination, const backup::RecoveryKeyMaterial& material,
                                          const std::string& document, bool keepPreviousBackup) {
    // Another key operation may have started while the panel was open: a file for a key that would never be
    // used is not written, and the user is told why.
    if (shell_.isBackupKeyOperationInProgress())
        return setExportError(filled("backup.saveNewKeyError",
                                     L10n::localizedString("另一项密钥操作正在进行，新密钥没有保存。请稍后再试。",
                                                           L10n::currentLanguageCode())));
    try {
        validateRecoveryKeyDestination(destination, shell_.backupFolderTargetURL());
        platform::writeFileAtomically(destination, document, 0600);
    } catch (const std::exception& error) {
        return setExportError(filled("backup.saveNewKeyError", L10n::userMessage(error)));
    }
    exportError_ = std::nullopt;
    shell_.rebuildBackupWithNewKey(material, keepPreviousBackup);
    rebuild();
}

BackupSettingsPane::BackupSettingsPane(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName("settings.pane.backup");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(24);
    column->addWidget(text(qtext("备份"), 22, primaryText(), this, QFont::DemiBold));
    keySection_ = new QWidget(this);
    keySection_->setObjectName("settings.backup.keySection");
    auto* keyColumn = new QVBoxLayout(keySection_);
    keyColumn->setContentsMargins(0, 0, 0, 0);
    keyColumn->setSpacing(12);
    keyColumn->addWidget(text(qtext("密钥管理"), 16, primaryText(), keySection_, QFont::DemiBold));
    column->addWidget(keySection_);
    // Lives outside the card, so it survives each rebuild and just gets a new text. It must exist
    // before the first rebuild() below, which writes to it.
    transitionError_ = text(QString(), 11, red(), this);
    transitionError_->setObjectName("settings.backup.transitionError");
    transitionError_->hide();
    column->addWidget(transitionError_);
    rebuild();
    column->addStretch();
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        // Leaving off the first letter matches names that start with "backup" as well as those
        // with "Backup" in the middle. The shell may publish several changes in a row; the first
        // one queues a rebuild for the next turn of the event loop, and the others are dropped
        // because that rebuild reads the latest state anyway.
        if (!name.contains(QLatin1String("ackup")) || rebuildQueued_) return;
        rebuildQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            rebuildQueued_ = false;
            rebuild();
        });
    });
}

// The first condition that holds wins, so the order is a ranking: if the stored key data is
// invalid and the key is also locked, the user reads about the invalid data, which unlocking would
// not cure. The last text is for a key that was never set up.
QString BackupSettingsPane::keyStatusText(const AppShellState& shell) {
    if (shell.backupKeyDataInvalid()) return qtext("本机密钥数据无效，请重新配置密钥。");
    if (shell.backupRepositoryKeyRejected()) return qtext("当前密钥无法解密备份，请导入正确密钥或重新备份。");
    if (shell.isBackupMasterKeyLocked()) return qtext("本机备份密钥已锁定");
    if (shell.needsBackupKeyUnlock()) return qtext("本机未找到密钥");
    return qtext("尚未设置备份密钥");
}

// Puts the complete recovery document on the clipboard, not just the key shown on the card, so
// that pasting it into a file gives something that can be imported. It counts as an export just as
// saving a file does.
void BackupSettingsPane::copyRecoveryInformation() {
    std::string document;
    try {
        document = currentDocument(shell_);
    } catch (const std::exception& error) {
        return setExportError(filled("backup.copyRecoveryError", L10n::userMessage(error)));
    }
    QApplication::clipboard()->setText(QString::fromStdString(document));
    if (shell_.backupRecoveryKey()) shell_.hasExportedBackupRecoveryKey = true;
    setExportError(std::nullopt);
}

// Draws the card for one of three situations: a usable key not yet confirmed as stored, a usable
// key with the setup finished, or no usable key. Widgets are made anew each time, so whatever must
// outlast a rebuild, such as a ticked box or an open confirmation, has to live in a member of the
// pane.
void BackupSettingsPane::rebuild() {
    auto* layout = static_cast<QVBoxLayout*>(keySection_->layout());
    // The old card is hidden at once but deleted later, because this method is often called from a
    // click on one of its own buttons. Deleting it here would destroy the button while its signal
    // is still being delivered.
    if (panel_) {
        panel_->hide();
        panel_->deleteLater();
    }
    auto* card = new Card(this);
    panel_ = card;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    const bool busy = shell_.isBackupKeyOperationInProgress();

    // A key that the repository has rejected is treated like a missing one, which brings back the
    // ways to import the right key or create a new one.
    if (shell_.backupRecoveryKey() && !shell_.backupRepositoryKeyRejected()) {
        const bool done = shell_.isBackupRecoveryKeyBackedUp();
        if (!done) {
            card->setObjectName("settings.backup.safety");
            column->addWidget(symbolLabel("exclamationmark.triangle.fill", qtext("请立即备份恢复密钥"), 14, QColor(255, 149, 0), card,
                                          QFont::DemiBold, "settings.backup.warning"));
            column->addWidget(text(qtext("如果恢复密钥和本机钥匙串同时丢失，将无法恢复加密备份。"), 12, secondaryText(), card));
            auto* key = text(QString::fromStdString(*shell_.backupRecoveryKey()), 14, primaryText(), card, QFont::Medium);
            key->setObjectName("settings.backup.recoveryKey");
            key->setFont([] {
                QFont mono("DejaVu Sans Mono");
                mono.setPixelSize(14);
                mono.setWeight(QFont::Medium);
                return mono;
            }());
            // The key can be selected by hand, but that does not count as an export; the copy and
            // export actions set that mark.
            key->setTextInteractionFlags(Qt::TextSelectableByMouse);
            key->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: 8px; padding: 12px;")
                                   .arg(themeChromeColor().name(), withOpacity(primaryText(), 0.12).name(QColor::HexArgb)));
            column->addWidget(key);
        } else {
            card->setObjectName("settings.backup.done");
            column->addWidget(symbolLabel("checkmark.shield.fill", qtext("安全设置已完成"), 12, QColor(52, 199, 89), card,
                                          QFont::Medium, "settings.backup.doneMark"));
            column->addWidget(text(qtext(shell_.backupFolderTarget() ? "恢复密钥已确认安全保存。请在备份页面查看重新备份的进度。"
                                                                     : "恢复密钥已确认安全保存。添加备份目标后，将自动开始备份。"),
                                   12, secondaryText(), card));
            if (const auto& archived = shell_.backupLastArchivedURL()) {
                auto* preserved = new TwoLineMiddleElidedLabel(filled("backup.oldPreserved", archived->string()), card);
                preserved->setFont(uiFont(11));
                QPalette colours = preserved->palette();
                colours.setColor(QPalette::WindowText, secondaryText());
                preserved->setPalette(colours);
                // The label may show a shortened path, while text() still returns all of it, so
                // the tooltip gives the full location.
                preserved->setToolTip(preserved->text());
                preserved->setObjectName("settings.backup.oldPreserved");
                column->addWidget(preserved);
            }
            // How the key is unlocked after a restart (the shell and the backup engine do it).
            auto* unlocking = text(qtext("应用重启后将优先使用 Touch ID 解锁备份密钥；只有没有可用 Touch ID 时才回退到 macOS 用户密码。"),
                                   11, tertiaryText(), card);
            unlocking->setObjectName("settings.backup.unlockInfo");
            column->addWidget(unlocking);
        }
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* copy = bordered(qtext("复制恢复信息"), "settings.backup.copy", card);
        copy->setEnabled(!busy);
        connect(copy, &QAbstractButton::clicked, this, [this] { copyRecoveryInformation(); });
        row->addWidget(copy);
        auto* exportButton = bordered(qtext("导出恢复文件…"), "settings.backup.export", card);
        exportButton->setEnabled(!busy);
        connect(exportButton, &QAbstractButton::clicked, this, [this] { exportRecoveryFile(); });
        row->addWidget(exportButton);
        auto* importButton = bordered(qtext("从恢复文件导入…"), "settings.backup.import", card);
        importButton->setEnabled(!busy);
        connect(importButton, &QAbstractButton::clicked, this, [this] { importRecoveryFile(); });
        row->addWidget(importButton);
        row->addStretch();
        column->addLayout(row);
        if (!done) {
            if (shell_.hasExportedBackupRecoveryKey())
                column->addWidget(symbolLabel("checkmark.circle.fill", qtext("已经复制或导出恢复密钥"), 11, QColor(52, 199, 89), card,
                                              QFont::Normal, "settings.backup.exportedMark"));
            auto* confirm = new QCheckBox(qtext("我已将恢复密钥安全保存在其他位置"), card);
            confirm->setObjectName("settings.backup.confirmSafeStorage");
            confirm->setFont(uiFont(12));
            // The steps are forced into order: copy or export the key, tick the box, finish. The
            // box stays disabled until the shell records an export.
            confirm->setEnabled(shell_.hasExportedBackupRecoveryKey());
            // The tick is restored from the member, since the checkbox is a new widget after each
            // rebuild.
            confirm->setChecked(confirmsSafeStorage_);
            column->addWidget(confirm);
            auto* finish = new KitButton(ButtonStyle::pagePrimary, qtext("完成安全设置"), card);
            finish->setObjectName("settings.backup.finish");
            finish->setEnabled(shell_.hasExportedBackupRecoveryKey() && confirmsSafeStorage_);
            // Switches the button directly and needs no rebuild. Capturing the button is sound
            // because it and the checkbox belong to the same card and are deleted together.
            connect(confirm, &QCheckBox::toggled, this, [this, finish](bool on) {
                confirmsSafeStorage_ = on;
                finish->setEnabled(shell_.hasExportedBackupRecoveryKey() && on);
            });
            connect(finish, &QAbstractButton::clicked, this, [this] { shell_.completeBackupSecuritySetup(); });
            column->addWidget(finish, 0, Qt::AlignLeft);
        } else {
            auto* divider = new QFrame(card);
            divider->setFrameShape(QFrame::HLine);
            divider->setFixedHeight(1);
            divider->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(withOpacity(primaryText(), 0.12).name(QColor::HexArgb)));
            column->addSpacing(4);
            column->addWidget(divider);
            column->addSpacing(4);
            column->addWidget(text(qtext("恢复流程测试"), 12, primaryText(), card, QFont::DemiBold));
            column->addWidget(text(qtext("清除后，本机只能凭此前导出的恢复密钥文件找回原密钥。"), 11, secondaryText(), card));
            if (busy) column->addWidget(busyLine(qtext("密钥操作进行中，请稍候…"), card, "settings.backup.working"));
            // Clearing takes two clicks. The first sets the flag and redraws, and this branch then
            // shows the warning with its two buttons in place of the single one.
            if (!confirmsLocalKeyClear_) {
                auto* clear = bordered(qtext("清除本机 Keychain 中的密钥"), "settings.backup.clearLocalKey", card);
                clear->setEnabled(!busy);
                connect(clear, &QAbstractButton::clicked, this, [this] {
                    confirmsLocalKeyClear_ = true;
                    rebuild();
                });
                column->addWidget(clear, 0, Qt::AlignLeft);
            } else {
                column->addWidget(text(qtext("确定清除本机保存的密钥？备份将暂停。请先确认恢复文件已保存在其他位置，否则旧备份可能无法恢复。"),
                                       11, red(), card));
                auto* buttons = new QHBoxLayout;
                buttons->setSpacing(8);
                auto* cancel = bordered(qtext("取消"), "settings.backup.clearCancel", card);
                auto* confirmClear = bordered(qtext("确认清除"), "settings.backup.clearConfirm", card);
                // The whole clearing control rests while a key operation runs.
                cancel->setEnabled(!busy);
                confirmClear->setEnabled(!busy);
                connect(cancel, &QAbstractButton::clicked, this, [this] {
                    confirmsLocalKeyClear_ = false;
                    rebuild();
                });
                connect(confirmClear, &QAbstractButton::clicked, this, [this] {
                    // Reset before the shell is called, so any rebuild the clearing sets off
                    // starts again from the single button.
                    confirmsLocalKeyClear_ = false;
                    shell_.clearLocalBackupKey();
                });
                buttons->addWidget(cancel);
                buttons->addWidget(confirmClear);
                buttons->addStretch();
                column->addLayout(buttons);
            }
        }
    } else {
        card->setObjectName("settings.backup.configure");
        // This variant has uneven gaps and sets each one by hand with addSpacing(), so the
        // layout's own spacing is switched off.
        column->setSpacing(0);
        auto* status = text(keyStatusText(shell_), 12, primaryText(), card);
        status->setObjectName("settings.backup.status");
        column->addWidget(status);
        column->addSpacing(18);
        // While the key is locked, unlocking is the one way offered. Importing a key or creating a
        // new one appears only when the shell does not report a lock.
        if (shell_.isBackupMasterKeyLocked()) {
            auto* hint = text(qtext("请先解锁备份密钥。"), 12, secondaryText(), card);
            hint->setObjectName("settings.backup.lockedHint");
            hint->setWordWrap(true);
            column->addWidget(hint);
            column->addSpacing(12);
            auto* unlock = new KitButton(ButtonStyle::pagePrimary, qtext("解锁密钥"), card);
            unlock->setObjectName("settings.backup.unlock");
            unlock->setEnabled(!busy);
            connect(unlock, &QAbstractButton::clicked, this, [this] { shell_.refreshBackupKeyState(); });
            column->addWidget(unlock, 0, Qt::AlignLeft);
        }
        else {
            column->addWidget(text(qtext("请选择配置密钥的一种方式"), 12, primaryText(), card));
            column->addSpacing(16);
            // Two ways, 18 apart: each a button over its note, 5 apart.
            const auto option = [&](const char* title, const char* name, const char* note, auto action) {
                auto* button = bordered(qtext(title), name, card);
                // Both ways also rest while an imported key is being checked, otherwise a second
                // key could be started before the first has been judged.
                button->setEnabled(!busy && !isVerifyingImportedKey_);
                connect(button, &QAbstractButton::clicked, this, action);
                column->addWidget(button, 0, Qt::AlignLeft);
                column->addSpacing(5);
                column->addWidget(text(qtext(note), 12, secondaryText(), card));
            };
            option("导入旧密钥…", "settings.backup.import", "找回旧密钥后，继续使用原备份。", [this] { importRecoveryFile(); });
            column->addSpacing(18);
            option("创建新密钥并重新备份…", "settings.backup.newKey", "旧密钥确实找不到时，使用新密钥加密本机现有资料并重新备份。",
                   [this] { createNewKeyAndRebuild(); });
        }
        if (busy || isVerifyingImportedKey_) {
            column->addSpacing(14);
            column->addWidget(busyLine(qtext("正在处理密钥…"), card, "settings.backup.working"));
            card->setEnabled(false);  // the whole panel waits for the key operation
        }
        // Stands in for the layout spacing that was set to 0 above; in the other variants the
        // error line gets its 12 from the layout.
        if (exportError_) column->addSpacing(12);
    }
    if (exportError_ && !(shell_.backupRecoveryKey() && shell_.isBackupRecoveryKeyBackedUp() && !shell_.backupRepositoryKeyRejected())) {
        auto* error = text(*exportError_, 11, red(), card);
        error->setObjectName("settings.backup.error");
        column->addWidget(error);
    }
    // Position 1 lies right under the heading. The previous card may still be in the layout until
    // its deferred deletion runs, but it is hidden and takes no room.
    layout->insertWidget(1, card);
    const auto& transition = shell_.backupKeyTransitionError();
    transitionError_->setText(transition ? QString::fromStdString(*transition) : QString());
    transitionError_->setVisible(transition.has_value());
    // The dimmed layer is made anew along with the card, so setting or clearing
    // showsRebuildChoices_ followed by a rebuild is all it takes to open or close the choices.
    rebuildChoicesLayer();
}

namespace {

// The three buttons of the rebuild choices: filled accent, red, or quiet; 36 high, rounded 16.
class RebuildActionButton final : public QAbstractButton {
public:
    enum class Kind { primary, destructive, secondary };
    RebuildActionButton(const QString& title, Kind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
        setText(title);
        setAccessibleName(title);
        setFixedHeight(36);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        // Hover changes ease out over 0.12 s.
        hoverAnimation_.setDuration(120);
        hoverAnimation_.setEasingCurve(easeOutCurve());
        connect(&hoverAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            hoverAmount_ = value.toDouble();
            update();
        });
    }
    QSize sizeHint() const override {
        // Measured with the full-size font and not the current one, which resizeEvent() may have
        // shrunk; otherwise a narrow moment would lower the wished width for good. A text 100 wide
        // asks for 132, and painting leaves 108 for it after the 12 kept free on each side.
        return QSize(QFontMetrics(uiFont(12, QFont::Medium)).horizontalAdvance(text()) + 32, 36);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(isEnabled() ? 1.0 : 0.45);
        // A disabled button takes no hover colouring.
        const double hover = isEnabled() ? hoverAmount_ : 0.0;
        // Blends between the resting and the hovered value. Halfway through the animation, the
        // primary fill lies at 1.0 + (0.86 - 1.0) * 0.5 = 0.93 opacity.
        const auto between = [hover](double rest, double hovered) { return rest + (hovered - rest) * hover; };
        QColor fill, ink, border = Qt::transparent;
        switch (kind_) {
        case Kind::primary:
            fill = withOpacity(accent(), between(1.0, 0.86));
            ink = Qt::white;
            break;
        case Kind::destructive:
            fill = withOpacity(red(), between(0.14, 0.24));
            ink = red();
            border = withOpacity(red(), 0.32);
            break;
        case Kind::secondary:
            fill = withOpacity(primaryText(), isDown() ? 0.1 : between(0.035, 0.075));
            ink = primaryText();
            border = themeControlBorderColor();
            break;
        }
        // Pressed: the fill's brightness lowered by 0.12.
        if (isDown()) {
            // Each channel stops at 0, so a channel of 0.08 becomes 0 and not negative. The
            // opacity is left as it is.
            const auto lower = [](float channel) { return std::max(0.0f, channel - 0.12f); };
            fill = QColor::fromRgbF(lower(fill.redF()), lower(fill.greenF()), lower(fill.blueF()), fill.alphaF());
        }
        // The half-pixel inset centres the 1-wide outline on whole pixels and keeps it inside the
        // widget, where it would otherwise be cut off at the edge.
        const QPainterPath shape = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16);
        painter.fillPath(shape, fill);
        if (border.alpha() > 0) {
            painter.setPen(QPen(border, 1));
            painter.drawPath(shape);
        }
        painter.setFont(font());
        painter.setPen(ink);
        painter.drawText(rect().adjusted(12, 0, -12, 0), Qt::AlignCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, width() - 24));
    }
    // The label's font: 12 medium, shrunk to the width offered down to 0.85 of that; past that it is cut.
    void resizeEvent(QResizeEvent* event) override {
        QFont font = uiFont(12, QFont::Medium);
        const double room = width() - 24;
        const double wide = QFontMetricsF(font).horizontalAdvance(text());
        // Takes 12 as a pixel size and converts it to points for the screen. At 96 dpi, a text 100
        // wide in a room of 90 gets 12 * 0.9 * 72 / 96 = 8.1 points instead of 9. Below a ratio of
        // 0.85 the font shrinks no further, and painting cuts the text with an ellipsis.
        if (wide > room && wide > 0) font.setPointSizeF(12.0 * std::max(0.85, room / wide) * 72.0 / logicalDpiY());
        setFont(font);
        QAbstractButton::resizeEvent(event);
    }
    void enterEvent(QEnterEvent*) override { hoverTo(1.0); }
    void leaveEvent(QEvent*) override { hoverTo(0.0); }

private:
    // Starts from the amount reached so far, so a pointer that leaves halfway lets the colour fade
    // back from there instead of jumping to the fully hovered look first.
    void hoverTo(double target) {
        hoverAnimation_.stop();
        hoverAnimation_.setStartValue(hoverAmount_);
        hoverAnimation_.setEndValue(target);
        hoverAnimation_.start();
    }
    Kind kind_;
    double hoverAmount_ = 0.0;  // 0 at rest, 1 hovered
    QVariantAnimation hoverAnimation_{this};
};

// The dimmed layer over the pane; a click on it (outside the card) lets the choices go.
class ChoicesLayer final : public QWidget {
public:
    ChoicesLayer(QWidget* parent, std::function<void()> onBackdrop) : QWidget(parent), onBackdrop_(std::move(onBackdrop)) {}
    // Set by the pane after construction. Until then the layer paints only its dimming, and a
    // press anywhere on it counts as outside.
    QWidget* card = nullptr;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0, 0, 0, static_cast<int>(0.22 * 255)));
        if (!card) return;
        // The card's shadow: black at 0.3, 24 soft, 12 down.
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF frame = QRectF(card->geometry()).translated(0, 12);
        // Eight filled shapes, each 3 larger than the one before, lie on top of each other. Near
        // the card all of them overlap and add up to the darkest part; further out fewer do, which
        // gives the soft edge. The alpha falls from 19 for the innermost to 2 for the outermost,
        // which reaches 24 beyond the frame.
        for (int step = 0; step < 8; ++step) {
            QPainterPath ring;
            const double grow = 24.0 * (step + 1) / 8;
            ring.addRoundedRect(frame.adjusted(-grow, -grow, grow, grow), 16 + grow, 16 + grow);
            painter.fillPath(ring, QColor(0, 0, 0, static_cast<int>(0.3 * 255 / 8 * (8 - step) / 4)));
        }
    }
    // Presses on free areas of the card are swallowed, so missing a button does not close the
    // choices. The callback leads to a rebuild that discards this very layer, which works because
    // the layer is deleted later and not during this handler.
    void mousePressEvent(QMouseEvent* event) override {
        if (card && card->geometry().contains(event->position().toPoint())) return;
        if (onBackdrop_) onBackdrop_();
    }

private:
    std::function<void()> onBackdrop_;
};

// The card of the choices: the chrome colour, rounded 16, a faint outline inside its edge.
class ChoicesCard final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPainterPath shape = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16);
        painter.fillPath(shape, themeChromeColor());
        painter.setPen(QPen(withOpacity(primaryText(), 0.16), 1));
        painter.drawPath(shape);
    }
};

}  // namespace

// Discards the current layer, if there is one, and makes a new one when the choices are to be
// shown. Deletion is deferred here as well, since the call often comes from a button on that
// layer.
void BackupSettingsPane::rebuildChoicesLayer() {
    if (choicesLayer_) {
        choicesLayer_->hide();
        choicesLayer_->deleteLater();
        choicesLayer_ = nullptr;
    }
    if (!showsRebuildChoices_) return;
    // The dimming reaches over the settings sidebar beside the pane, so the layer lives in the settings view.
    QWidget* host = this;
    // Climbs to the settings view by its object name. If the pane stands elsewhere, it hosts the
    // layer itself and covers no sidebar.
    for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
        if (up->objectName() == QLatin1String("settings.view")) {
            host = up;
            break;
        }
    }
    // The host may be resized without the pane noticing in time, so its events are watched.
    // Installing the same filter again on a later rebuild does not register it twice.
    if (host != this) host->installEventFilter(this);
    auto* layer = new ChoicesLayer(host, [this] { dismissRebuildChoices(); });
    layer->setObjectName("settings.backup.rebuildChoices");
    choicesLayer_ = layer;
    auto* card = new ChoicesCard(layer);
    card->setObjectName("settings.backup.rebuildCard");
    layer->card = card;
    card->setFixedWidth(490);
    auto* list = new QVBoxLayout(card);
    list->setContentsMargins(32, 32, 32, 32);
    list->setSpacing(0);
    auto* title = text(qtext("如何处理当前备份？"), 14, primaryText(), card, QFont::DemiBold);
    title->setObjectName("settings.backup.rebuildTitle");
    list->addWidget(title);
    list->addSpacing(12);
    auto* explanation = text(qtext("应用会在当前文件夹中归档旧备份，再用新密钥完整备份本机现有资料。旧备份仍需旧密钥才能读取，并会占用额外空间。"),
                             13, primaryText(), card);
    explanation->setObjectName("settings.backup.rebuildExplanation");
    list->addWidget(explanation);
    list->addSpacing(28);
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(8);
    auto* keep = new RebuildActionButton(qtext("保留旧备份并重新备份（推荐）"), RebuildActionButton::Kind::primary, card);
    keep->setObjectName("settings.backup.keepOld");
    connect(keep, &QAbstractButton::clicked, this, [this] { keepOldBackupAndRebuild(); });
    auto* drop = new RebuildActionButton(qtext("删除旧备份并重新备份…"), RebuildActionButton::Kind::destructive, card);
    drop->setObjectName("settings.backup.deleteOld");
    connect(drop, &QAbstractButton::clicked, this, [this] { requestOldBackupDeletion(); });
    auto* cancel = new RebuildActionButton(qtext("取消"), RebuildActionButton::Kind::secondary, card);
    cancel->setObjectName("settings.backup.rebuildCancel");
    connect(cancel, &QAbstractButton::clicked, this, [this] { dismissRebuildChoices(); });
    for (auto* button : {keep, drop, cancel}) buttons->addWidget(button);
    list->addLayout(buttons);
    // The card needs its final size before it is placed, because centring uses its width and
    // height.
    card->adjustSize();
    placeChoicesLayer();
    // A child widget added to a parent that is already visible stays hidden until it is shown
    // explicitly. Raising it puts it above its siblings in the host.
    layer->show();
    layer->raise();
    // The settings' close button stays above the choices, as it lies above every pane.
    if (host != this)
        if (auto* close = host->findChild<QWidget*>("settings.close", Qt::FindDirectChildrenOnly)) close->raise();
}

// Computes the layer's rectangle in the host's coordinates and then the card's position within the
// layer. It does nothing without a layer, so the event handlers may call it freely.
void BackupSettingsPane::placeChoicesLayer() {
    if (!choicesLayer_) return;
    auto* layer = static_cast<ChoicesLayer*>(choicesLayer_.data());
    QWidget* host = layer->parentWidget();
    // As high as the pane and 168 wider, reaching left over the sidebar (within the settings view).
    const QPoint origin = host == this ? QPoint(0, 0) : mapTo(host, QPoint(0, 0));
    const QRect wanted(origin - QPoint(host == this ? 0 : settingsSidebarWidth, 0),
                       QSize(width() + (host == this ? 0 : settingsSidebarWidth), height()));
    // Cut to the settings view so that the layer never reaches past it. A pane starting at x = 100
    // would want the layer at -68, and it gets 0.
    const QRect area = host == this ? wanted : wanted.intersected(host->rect());
    layer->setGeometry(area);
    if (!layer->card) return;
    // The card is centred over the pane.
    const QPoint paneInLayer = origin - area.topLeft();
    layer->card->move(paneInLayer.x() + (width() - layer->card->width()) / 2,
                      paneInLayer.y() + std::max(0, (height() - layer->card->height()) / 2));
}

// A layer placed in the settings view is not a child of the pane and would outlive it, with a
// backdrop callback that still points here. A layer inside the pane is left to Qt, which deletes
// children with their parent.
BackupSettingsPane::~BackupSettingsPane() {
    if (choicesLayer_ && choicesLayer_->parentWidget() != this) delete choicesLayer_.data();
}

void BackupSettingsPane::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeChoicesLayer();
}

void BackupSettingsPane::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Qt hides a widget's own children with it, but not a layer that belongs to the settings view;
    // left visible, it would dim whichever pane is shown next.
    if (choicesLayer_ && choicesLayer_->parentWidget() != this) choicesLayer_->hide();
}

// The layer's place depends on where the pane lies in the settings view, and a move without a
// change of size sends no resize event.
void BackupSettingsPane::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    placeChoicesLayer();
}

bool BackupSettingsPane::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees the event before the settings view has handled it, when the pane still has
    // its old geometry. Waiting one turn lets the layouts settle first. The event itself is passed
    // on untouched.
    if (choicesLayer_ && watched == choicesLayer_->parentWidget() && event->type() == QEvent::Resize)
        QTimer::singleShot(0, this, [this] { placeChoicesLayer(); });
    return QWidget::eventFilter(watched, event);
}

}  // namespace tessaril::ui
