/*
 * Restores files from a backup folder through a four-step wizard: backup kind, folder with its
 * check, review of the plan, and result. State lives in the members and the widgets are
 * disposable: a handler changes the members, then calls rebuild(), which replaces the whole body
 * and refits the modal frame. Choosing a folder leads to checkSource(), which asks the shell to
 * open the source and then to plan the restore; startImport() hands that same source, the key and
 * the reviewed item IDs back to the shell. The shell answers through callbacks that may come after
 * the wizard is gone, so each one tests a shared alive flag first. Closing means clearing
 * isBackupRestorePresented on the shell; the wizard does not delete itself.
 */
#include "ui/kit/TintedPanel.hpp"
#include "ui/backup/BackupRestoreWizard.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QLocale>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "app/backup/BackupFolderChecks.hpp"
#include "app/backup/TypedRecoveryKey.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/DialogAnswers.hpp"
#include "ui/kit/SymbolView.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/PanelMessage.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril::ui {

using namespace palette;
namespace fs = std::filesystem;

namespace {

// The text is looked up at the moment of the call, so a built body keeps its language until the
// next rebuild().
QString qtext(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }
QString qfilled(const char* key, const std::vector<std::string>& arguments) {
    return QString::fromStdString(
        L10n::fillPlaceholders(L10n::localizedTemplate(key, L10n::currentLanguageCode(), arguments), arguments));
}

// The colour is copied into the label's palette, so a label keeps the colour it was built with,
// unlike the symbols, which are given a function to ask. Wrapping is on by default, which makes a
// label's height depend on its width; rows that must stay on one line switch it off afterwards.
QLabel* label(const QString& text, double size, const QColor& colour, QWidget* parent, QFont::Weight weight = QFont::Normal) {
    auto* l = new QLabel(text, parent);
    l->setFont(uiFont(size, weight));
    l->setWordWrap(true);
    QPalette colours = l->palette();
    colours.setColor(QPalette::WindowText, colour);
    l->setPalette(colours);
    return l;
}

const QColor greenTone(52, 199, 89);

class Box final : public TintedPanel {
public:
    explicit Box(QWidget* parent = nullptr) : TintedPanel(8, 0.045, parent) {}
};

// The one kind of backup to restore from: a box that acts as a button and is always the chosen one.
class RestoreTypeOption final : public TintedPanel {
public:
    // Drawn with the same values as Box but kept as its own type, because the accessibility
    // factory recognises the option by its class.
    explicit RestoreTypeOption(QWidget* parent = nullptr) : TintedPanel(8, 0.045, parent) {}
};

// A screen reader meets the option as a button that is selected.
class RestoreTypeOptionAccessible final : public QAccessibleWidget {
public:
    explicit RestoreTypeOptionAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Button) {}
    // The base state is asked anew on each call, so enabled, focused and visible stay current; the
    // two selection flags are added without a condition because there is no other option to
    // choose.
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.selectable = true;
        state.selected = true;
        return state;
    }
};

// Qt offers the factory other objects as well, so null is the normal answer for anything that is
// not the option and lets Qt go on looking. The cast is a dynamic_cast because RestoreTypeOption
// has no Q_OBJECT, and without that macro qobject_cast cannot tell it from its base.
QAccessibleInterface* restoreTypeOptionAccessibleFactory(const QString&, QObject* object) {
    auto* option = dynamic_cast<RestoreTypeOption*>(object);
    return option ? new RestoreTypeOptionAccessible(option) : nullptr;
}

// Greys out the folders the restore may not read from: the active target, its subfolders and linked paths.
class RestoreFolderFilter : public QSortFilterProxyModel {
public:
    // The active target is copied when the dialog is made, so an open dialog goes on filtering by
    // the target of that moment; checkSource() asks the shell for the current one.
    RestoreFolderFilter(std::optional<fs::path> activeTarget, QObject* parent)
        : QSortFilterProxyModel(parent), activeTarget_(std::move(activeTarget)) {}
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        auto flags = QSortFilterProxyModel::flags(index);
        // Until the dialog has given the proxy its file system model there is no path to judge, so
        // the plain flags are returned.
        auto* model = qobject_cast<QFileSystemModel*>(sourceModel());
        if (!model) return flags;
        // The index belongs to the proxy, while filePath() expects one of the source model, so it
        // has to be mapped first.
        const auto path = fs::path(model->filePath(mapToSource(index)).toStdString());
        // Both flags go: without ItemIsEnabled the row is drawn grey, and without ItemIsSelectable
        // it cannot be picked. The row stays listed, so the person sees that the folder exists.
        if (!backupfacet::restoreFolderPanelShouldEnable(path, activeTarget_)) flags &= ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        return flags;
    }

private:
    std::optional<fs::path> activeTarget_;
};

// Reads a key file whole, but never more than one byte past the document limit, so choosing a huge
// file by mistake costs no memory. Throws when the file cannot be opened or is too long; an empty
// file gives an empty string, which is left to the decoder to judge.
std::string readSmallFile(const fs::path& file) {
    std::ifstream input(file, std::ios::binary);
    if (!input) throw fs::filesystem_error("open", file, std::make_error_code(std::errc::no_such_file_or_directory));
    // The extra byte tells a file that just fits from one that is too long: a file of exactly the
    // limit fills limit bytes and passes, while any longer one fills limit + 1 and is refused
    // below.
    std::string bytes(backup::recoveryKeyDocumentLimit + 1, '\0');
    input.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer ends the read with the stream in a failed state, which is
    // expected here; gcount() holds the number of bytes that really arrived.
    bytes.resize(static_cast<std::size_t>(input.gcount()));
    if (bytes.size() > backup::recoveryKeyDocumentLimit)
        throw backup::RecoveryKeyCodecError(backup::RecoveryKeyCodecError::Case::invalidDocument);
    return bytes;
}

// Sorts a failure into "a key would help" and everything else. An exception_ptr can only be
// examined by throwing it again, and it must not be null; the callers test that before they pass
// it on.
bool needsKey(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const backup::BackupRecoverySourceReader::SourceError& source) {
        // A missing key and a key that does not decrypt are treated alike, so a wrong key leads
        // back to the key prompt rather than to a general error.
        return source.errorCase() == backup::BackupRecoverySourceReader::SourceError::Case::keyRequired ||
               source.errorCase() == backup::BackupRecoverySourceReader::SourceError::Case::decryptionFailed;
    } catch (...) {
        return false;
    }
}

}  // namespace

// An override for the folder dialog. It returns a reference so that a caller can assign the
// function; it is shared by the whole process and stays set until it is assigned again. While it
// is empty the real dialog is used, and a result of nullopt means cancelled.
std::function<std::optional<fs::path>()>& BackupRestoreWizard::folderPanel() {
    static std::function<std::optional<fs::path>()> panel;
    return panel;
}

std::function<std::optional<fs::path>()>& BackupRestoreWizard::keyFilePanel() {
    static std::function<std::optional<fs::path>()> panel;
    return panel;
}

BackupRestoreWizard::BackupRestoreWizard(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName("modal.backup-restore");
    setFocusPolicy(Qt::StrongFocus);
    // The width is fixed because the height of the wrapped texts follows from it;
    // RestoreFrameColumn measures the wizard at this same width.
    setFixedWidth(columnWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 32);
    column->setSpacing(14);
    body_ = new QWidget(this);
    column->addWidget(body_);
    // Escape is the cancel button's: it closes the wizard on every step but the last, never while importing.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // The shortcut fires only while the focus is in the wizard or one of its children, which is
    // one reason why rebuild() brings the focus back after replacing the body.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (step_ != Step::completed && !isImporting_) shell_.isBackupRestorePresented = false;
    });
    // The first body is built before the wizard sits in a modal frame, so the fitPanel() at the
    // end of rebuild() finds no overlay and returns; makeBackupRestoreLayer() calls it again once
    // the frame exists.
    rebuild();
}

BackupRestoreWizard::~BackupRestoreWizard() {
    *alive_ = false;
    // No key material stays behind in the view.
    pastedKey_.fill(QChar(' '));
    suppliedKey_.reset();
}

// Takes a folder from the dialog or the override, validates it and starts the check without a key.
// A refused folder leaves the wizard on the same step with no folder and a message.
void BackupRestoreWizard::chooseFolder(const fs::path& chosen) {
    // Whatever was learned about the previous folder goes before the new one is validated, the key
    // included: a key given for one backup must not be tried on, or imported with, another.
    source_.reset();
    preflight_.reset();
    suppliedKey_.reset();
    pastedKey_.clear();
    needsRecoveryKey_ = false;
    std::optional<fs::path> vaultRoot;
    // Without an open store the vault root stays empty, and the validation has only the active
    // target to compare with.
    if (shell_.store) vaultRoot = shell_.store->rootURL();
    try {
        backupfacet::validateRestoreSourceFolder(chosen, shell_.backupFolderTargetURL(), vaultRoot);
    } catch (const std::exception& error) {
        folder_.reset();
        errorMessage_ = QString::fromStdString(L10n::userMessage(error));
        return rebuild();
    }
    // The normalisation is textual only: "/a/b/../c" becomes "/a/c" without touching the disk or
    // following links. checkSource() validates this form again.
    folder_ = chosen.lexically_normal();
    errorMessage_.reset();
    checkSource(std::nullopt);
}

void BackupRestoreWizard::chooseFolderFromPanel() {
    // The chosen folder is checked again whatever the panel allowed.
    if (folderPanel()) {
        // The first pair of parentheses fetches the stored function and the second calls it. A
        // cancelled choice leaves the folder, the check result and the key as they were.
        if (const auto chosen = folderPanel()()) chooseFolder(*chosen);
        return;
    }
    // The panel does not hold the window; a second click brings the open one forward.
    if (openFolderPanel_) {
        openFolderPanel_->raise();
        openFolderPanel_->activateWindow();
        return;
    }
    auto* dialog = new QFileDialog(this, qtext("选择备份文件夹"));
    dialog->setObjectName("backup.restore.folderPanel");
    dialog->setWindowModality(Qt::NonModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::ReadOnly, true);  // no new folders here: a restore reads an existing backup
    // Like the system panel: it starts in the home folder, not in the folder the app was started from.
    dialog->setDirectory(QDir::homePath());
    // The proxy model below works only with Qt's own dialog; a native one would ignore it, and the
    // excluded folders would look selectable.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    // Keeps a link's own path instead of its target, so that the filter and the validation can see
    // that the path is a link.
    dialog->setOption(QFileDialog::DontResolveSymlinks, true);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    setPanelMessage(*dialog, qtext("选择一份未被当前自动备份任务写入的备份。"));
    // The dialog is the filter's parent, so the filter goes when the dialog deletes itself on
    // closing.
    dialog->setProxyModel(new RestoreFolderFilter(shell_.backupFolderTargetURL(), dialog));
    QPointer<BackupRestoreWizard> guard(this);
    connect(dialog, &QFileDialog::fileSelected, this, [guard](const QString& file) {
        if (guard && !file.isEmpty()) guard->chooseFolder(fs::path(file.toStdString()));
    });
    // The test above for an open dialog relies on this pointer turning null when the dialog
    // deletes itself; a plain pointer would be left dangling after the first close.
    openFolderPanel_ = dialog;
    dialog->show();
}

// Opens the chosen folder and plans the restore, in two asynchronous stages: openRestoreSource()
// and then planRestoreSource(). Called with no key after a folder choice and with the parsed key
// from checkPastedKey(). Does nothing without a folder.
void BackupRestoreWizard::checkSource(std::optional<backup::RecoveryKeyMaterial> key) {
    if (!folder_) return;
    std::optional<fs::path> vaultRoot;
    if (shell_.store) vaultRoot = shell_.store->rootURL();
    try {
        // Validated again here because a retry with a key skips chooseFolder(), and the active
        // target may have changed since the folder was chosen.
        backupfacet::validateRestoreSourceFolder(*folder_, shell_.backupFolderTargetURL(), vaultRoot);
    } catch (const std::exception& error) {
        errorMessage_ = QString::fromStdString(L10n::userMessage(error));
        return rebuild();
    }
    // The old result is dropped and the checking state is drawn before the shell is asked, so the
    // buttons are already disabled while the check runs, and a callback that came at once would
    // still have the last word.
    isChecking_ = true;
    needsRecoveryKey_ = false;
    errorMessage_.reset();
    source_.reset();
    preflight_.reset();
    rebuild();
    // The callbacks hold their own copy of this handle, so the flag can still be read after the
    // destructor has set it to false. Testing first and then using the members is enough only as
    // long as the shell calls back on the wizard's own thread.
    auto alive = alive_;
    shell_.openRestoreSource(*folder_, key, [this, alive](std::shared_ptr<backup::RestoreSource> source, std::exception_ptr error) {
        if (!*alive) return;
        // The shared ending of both stages. It captures only the wizard and is copied into the
        // second callback, because this local is gone by the time the plan arrives. Either way it
        // ends the checking state before redrawing; otherwise the spinner would stay and the
        // folder button would remain disabled.
        const auto fail = [this](std::exception_ptr failure) {
            if (needsKey(failure)) {
                // The key prompt replaces the red error line: a locked backup was recognised and
                // just needs its key. After a wrong key the pasted text is still in the field and
                // can be corrected.
                needsRecoveryKey_ = true;
                errorMessage_.reset();
            } else {
                errorMessage_ = QString::fromStdString(L10n::userMessage(failure));
            }
            isChecking_ = false;
            rebuild();
        };
        if (error) return fail(error);
        shell_.planRestoreSource(source, [this, alive, source, fail](std::optional<BackupRestorePreflight::Plan> plan,
                                                                    std::exception_ptr planError) {
            if (!*alive) return;
            if (planError) return fail(planError);
            // Source and plan are stored together and only after both stages succeeded, so the
            // later steps never see a source without its plan. A failed plan leaves both empty,
            // and "next" stays disabled.
            source_ = source;
            preflight_ = plan;
            // The typed text has served its purpose once the source opened. The parsed key stays
            // in suppliedKey_, because startImport() has to pass it to the shell again.
            pastedKey_.clear();
            isChecking_ = false;
            rebuild();
        });
    });
}

// Parses the field's text and checks the folder again with the result. Surrounding spaces and line
// breaks, common when pasting, are cut off first. A text that does not parse keeps
// needsRecoveryKey_ set, so the prompt, the text and the message are shown together.
void BackupRestoreWizard::checkPastedKey() {
    const auto trimmed = pastedKey_.trimmed().toStdString();
    if (trimmed.empty()) return;
    try {
        suppliedKey_ = backupfacet::parseTypedRecoveryKey(trimmed);
    } catch (const std::exception& error) {
        errorMessage_ = qfilled("backup.invalidKey", {L10n::userMessage(error)});
        return rebuild();
    }
    checkSource(suppliedKey_);
}

// Loads a key from a file into the key field but starts no check: the person still presses the
// retry button, and checkPastedKey() then parses the text as if it had been pasted.
void BackupRestoreWizard::importKeyFile(const fs::path& file) {
    try {
        auto material = backup::decodeRecoveryKeyDocument(readSmallFile(file));
        // Checked before anything is stored, so a key of the wrong length leaves the earlier key
        // and the text in the field untouched.
        backup::requireMasterKeyLength(material.masterKey);
        suppliedKey_ = material;
        pastedKey_ = QString::fromStdString(backup::portableRecoveryKeyText(material.masterKey));
        errorMessage_.reset();
    } catch (const std::exception& error) {
        errorMessage_ = qfilled("backup.invalidKeyFile", {L10n::userMessage(error)});
    }
    rebuild();
}

// Starts the import of the reviewed plan. The step changes to completed only in the callback;
// after an error the wizard stays on the review step with the plan intact, so confirming again
// retries.
void BackupRestoreWizard::startImport() {
    // Guards the import independently of the button's state: one conflict is enough to stop the
    // whole import, since nothing here resolves conflicts.
    if (!folder_ || !source_ || !preflight_ || !preflight_->conflicts.empty()) return;
    isImporting_ = true;
    errorMessage_.reset();
    rebuild();
    // The shell receives the IDs of exactly the entries the review counted as importable, new and
    // missing ones. With 3 new, 2 missing and 10 unchanged files and distinct IDs the set holds 5;
    // the unchanged ones are left out.
    std::set<std::string> reviewed;
    for (const auto& entry : preflight_->newFiles) reviewed.insert(entry.itemID);
    for (const auto& entry : preflight_->missingFiles) reviewed.insert(entry.itemID);
    auto alive = alive_;
    // suppliedKey_ is empty when the folder opened without a typed key, and the shell is then
    // given none.
    shell_.importFromRestoreSource(*folder_, source_, suppliedKey_, reviewed, [this, alive](std::int64_t count, std::exception_ptr error) {
        if (!*alive) return;
        // Cleared before the outcome is looked at, so the buttons come back after a failure too.
        isImporting_ = false;
        if (error) {
            errorMessage_ = QString::fromStdString(L10n::userMessage(error));
        } else {
            importedCount_ = count;
            step_ = Step::completed;
        }
        rebuild();
    });
}

// The action of the primary button. Moving from folder to review is not checked here; the rule
// that a source and a plan must exist lives in the button's enabled state set by rebuild(), so any
// other caller has to respect it.
void BackupRestoreWizard::advance() {
    switch (step_) {
    case Step::backupType: step_ = Step::folder; break;
    case Step::folder: step_ = Step::review; break;
    // Returns without a redraw here because startImport() redraws itself, and the step must not
    // change before the import has ended.
    case Step::review: return startImport();
    case Step::completed: shell_.isBackupRestorePresented = false; return;
    }
    rebuild();
}

// Draws the current step from the members. Nothing is kept in the widgets, so every change to
// step_, isChecking_, isImporting_, errorMessage_ or the results has to be followed by a call to
// this method.
void BackupRestoreWizard::rebuild() {
    auto* old = body_;
    body_ = new QWidget(this);
    body_->setObjectName("backup.restore.body");
    // Swapping in place keeps the body's position in the layout; it relies on the constructor
    // having added a first body_ before the first call.
    static_cast<QVBoxLayout*>(layout())->replaceWidget(old, body_);
    old->hide();
    // Deleted later, not now: this method often runs inside the clicked signal of a button in the
    // old body, and destroying that button during its own signal would crash.
    old->deleteLater();
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto* header = new QHBoxLayout;
    header->addWidget(label(qtext("恢复"), 19, primaryText(), body_, QFont::DemiBold));
    header->addStretch();
    auto* close = makeModalCloseButton(qtext("关闭恢复"), body_);
    close->setObjectName("backup.restore.close");
    close->setEnabled(!isImporting_);
    connect(close, &QAbstractButton::clicked, this, [this] { shell_.isBackupRestorePresented = false; });
    header->addWidget(close);
    column->addLayout(header);
    // Indexed by the numeric value of step_, as is the list of button titles below, so the order
    // of the Step values and of both lists must change together.
    const char* subtitles[] = {"选择备份的类型", "选择备份的文件夹", "确认即将恢复的资料", "恢复结果"};
    column->addWidget(label(qtext(subtitles[static_cast<int>(step_)]), 12, secondaryText(), body_));
    // Each step's rows keep their own distance.
    auto* outer = column;
    // From here column means the inner layout of the step, so the step code can use one name; it
    // is set back to the outer layout before the footer is added.
    column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(step_ == Step::folder ? 16 : step_ == Step::completed ? 12 : 14);
    outer->addLayout(column);

    switch (step_) {
    case Step::backupType: {
        // A static initialiser runs once, so the factory is installed a single time however often
        // this step is drawn.
        static const bool factoryInstalled = [] {
            QAccessible::installFactory(restoreTypeOptionAccessibleFactory);
            return true;
        }();
        (void)factoryInstalled;
        auto* option = new RestoreTypeOption(body_);
        option->setObjectName("backup.restore.type.folder");
        option->setAccessibleName(qtext("从备份的文件夹恢复"));
        auto* row = new QHBoxLayout(option);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(8);
        row->addWidget(new SymbolView("largecircle.fill.circle", 14, [] { return accent(); }, option));
        row->addWidget(label(qtext("从备份的文件夹恢复"), 13, primaryText(), option), 1);
        column->addWidget(option);
        break;
    }
    case Step::folder: {
        auto* choose = new KitButton(ButtonStyle::secondary, qtext("选择备份文件夹…"), body_);
        choose->setObjectName("backup.restore.chooseFolder");
        choose->setEnabled(!isChecking_);
        connect(choose, &QAbstractButton::clicked, this, [this] { chooseFolderFromPanel(); });
        column->addWidget(choose, 0, Qt::AlignLeft);
        if (folder_) {
            // One line, shortened in the middle so that both the start and the folder's name stay in view.
            const QString full = QString::fromStdString(folder_->string());
            auto* path = label(full, 11, secondaryText(), body_);
            // Wrapping has to be off, or the shortened path could still break into two lines. The
            // full path remains available in the tooltip.
            path->setWordWrap(false);
            path->setText(QFontMetrics(path->font()).elidedText(full, Qt::ElideMiddle, 380));
            path->setToolTip(full);
            path->setObjectName("backup.restore.folderPath");
            path->setTextInteractionFlags(Qt::TextSelectableByMouse);
            column->addWidget(path);
        }
        // The box appears during a check or after a successful one. Inside it, "not checking"
        // therefore implies that source_ is set, which is why the tick and the passed text need no
        // further test.
        if (isChecking_ || source_) {
            // A fixed box that scrolls: short while the check runs, taller once the backup's details are known.
            auto* summary = new Box(body_);
            summary->setObjectName("backup.restore.summary");
            summary->setFixedHeight(source_ ? 190 : 86);
            auto* frame = new QVBoxLayout(summary);
            frame->setContentsMargins(0, 0, 0, 0);
            auto* scroll = new QScrollArea(summary);
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            scroll->setWidgetResizable(true);
            scroll->viewport()->setAutoFillBackground(false);
            auto* content = new QWidget;
            content->setAutoFillBackground(false);
            auto* lines = new QVBoxLayout(content);
            lines->setContentsMargins(14, 14, 14, 14);
            lines->setSpacing(6);
            auto* status = new QHBoxLayout;
            status->setSpacing(6);
            status->addWidget(label(qtext("备份校验"), 12, secondaryText(), content));
            status->addStretch();
            if (isChecking_) status->addWidget(new BusySpinner(content));
            else status->addWidget(new SymbolView("checkmark.circle.fill", 12, [] { return greenTone; }, content));
            auto* state = label(isChecking_ ? qtext("校验中") : qtext("通过"), 12, primaryText(), content);
            state->setWordWrap(false);
            state->setObjectName("backup.restore.status");
            status->addWidget(state);
            lines->addLayout(status);
            const auto line = [&](const char* key, const QString& value, const char* name) {
                auto* row = new QHBoxLayout;
                auto* title = label(qtext(key), 12, secondaryText(), content);
                title->setWordWrap(false);
                row->addWidget(title);
                row->addStretch();
                auto* v = label(value, 12, primaryText(), content);
                v->setWordWrap(false);
                v->setObjectName(name);
                v->setAlignment(Qt::AlignRight);
                row->addWidget(v);
                lines->addLayout(row);
            };
            // Shows a dash while there is no plan, so that "not known yet" differs from a real 0.
            // The arguments are worked out before the call, so each caller also has to test
            // preflight_ before reading it. With 3 new and 2 missing files the importable line
            // shows 5; during the check it shows the dash.
            const auto count = [&](std::size_t n) { return preflight_ ? QString::number(n) : QStringLiteral("—"); };
            line("可导入文件", count(preflight_ ? preflight_->newFiles.size() + preflight_->missingFiles.size() : 0),
                 "backup.restore.importable");
            line("无需处理", count(preflight_ ? preflight_->unchangedFiles.size() : 0), "backup.restore.unchanged");
            line("冲突文件", count(preflight_ ? preflight_->conflicts.size() : 0), "backup.restore.conflicts");
            if (source_) {
                lines->addSpacing(4);
                auto* rule = new QWidget(content);
                rule->setObjectName("backup.restore.summaryRule");
                rule->setFixedHeight(1);
                rule->setAutoFillBackground(true);
                QPalette ruleColours = rule->palette();
                ruleColours.setColor(QPalette::Window, withOpacity(primaryText(), 0.1));
                rule->setPalette(ruleColours);
                lines->addWidget(rule);
                lines->addSpacing(4);
                const QLocale locale(QString::fromStdString(L10n::appLocale().identifier));
                // committedAt is read as milliseconds since the epoch and shown in local time, in
                // the app's locale rather than the system's.
                line("最后备份时间", locale.toString(QDateTime::fromMSecsSinceEpoch(source_->committedAt), QLocale::ShortFormat),
                     "backup.restore.committedAt");
                line("文件总大小", QString::fromStdString(L10n::byteCountString(source_->totalPlaintextBytes)), "backup.restore.size");
                line("文件和笔记", QString::number(source_->itemCount), "backup.restore.items");
                line("目录", QString::number(source_->directoryCount), "backup.restore.folders");
                line("标签", QString::number(source_->tagCount), "backup.restore.tags");
                line("手动连接", QString::number(source_->linkCount), "backup.restore.links");
            }
            lines->addStretch();
            // The scroll area takes ownership of the content, which was made without a parent. It
            // is handed over after its layout and rows are in place, as QScrollArea expects.
            scroll->setWidget(content);
            frame->addWidget(scroll);
            column->addWidget(summary);
        }
        if (needsRecoveryKey_ && !isChecking_) {
            column->addWidget(label(qtext("无法解密：已识别出备份目录，但当前没有可用密钥或密钥无法解开。请提供这份备份的恢复密钥。"), 12,
                                    primaryText(), body_));
            auto* row = new QHBoxLayout;
            row->setSpacing(8);
            auto* field = new QLineEdit(body_);
            field->setObjectName("backup.restore.keyInput");
            field->setEchoMode(QLineEdit::Password);
            field->setPlaceholderText(qtext("粘贴 DWRK1 恢复密钥"));
            field->setFixedHeight(52);
            field->setFrame(false);
            field->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 8px; padding: 0 12px; "
                                                "background: transparent; }")
                                     .arg(withOpacity(primaryText(), 0.18).name(QColor::HexArgb)));
            // The text is put back before textChanged is connected, so a redraw, for instance
            // after an invalid key, keeps what was typed without firing the handler.
            field->setText(pastedKey_);
            row->addWidget(field, 1);
            auto* fromFile = new QPushButton(qtext("从文件导入"), body_);
            fromFile->setObjectName("backup.restore.importKey");
            fromFile->setFixedSize(112, 52);
            fromFile->setFont(uiFont(12));
            fromFile->setCursor(Qt::PointingHandCursor);
            fromFile->setStyleSheet(QStringLiteral("QPushButton { border: none; border-radius: 8px; background: %1; color: %2; }"
                                                   "QPushButton:pressed { background: %3; }")
                                        .arg(withOpacity(primaryText(), 0.06).name(QColor::HexArgb), primaryText().name(),
                                             withOpacity(primaryText(), 0.12).name(QColor::HexArgb)));
            row->addWidget(fromFile);
            column->addLayout(row);
            auto* verify = new KitButton(ButtonStyle::pagePrimary, qtext("再次校验"), body_);
            verify->setObjectName("backup.restore.retry");
            verify->setEnabled(!pastedKey_.trimmed().isEmpty());
            // pastedKey_ follows each keystroke because the field does not outlive the next
            // rebuild(). The button is switched directly: a rebuild for each letter would destroy
            // the field being typed in.
            connect(field, &QLineEdit::textChanged, this, [this, verify](const QString& text) {
                pastedKey_ = text;
                verify->setEnabled(!text.trimmed().isEmpty());
            });
            connect(verify, &QAbstractButton::clicked, this, [this] { checkPastedKey(); });
            // The key is what the person has to give next: the field takes the focus (the check is the button's).
            QTimer::singleShot(0, field, [field] { field->setFocus(Qt::OtherFocusReason); });
            connect(fromFile, &QAbstractButton::clicked, this, [this] {
                if (keyFilePanel()) {
                    if (const auto chosen = keyFilePanel()()) importKeyFile(*chosen);
                    return;
                }
                auto* dialog = new QFileDialog(this, qtext("选择恢复密钥文件"));
                dialog->setObjectName("backup.restore.keyFilePanel");
                dialog->setOption(QFileDialog::DontUseNativeDialog, true);
                dialog->setFileMode(QFileDialog::ExistingFile);
                dialog->setNameFilters({qtext("Tessaril 恢复密钥 (*.tessarilkey *.json)")});
                // The dialog's answer arrives later, when the wizard may already be closed; the
                // guarded pointer turns null in that case and the file is ignored.
                QPointer<BackupRestoreWizard> guard(this);
                openFileDialog(this, dialog, [guard](const fs::path& chosen) {
                    if (guard) guard->importKeyFile(chosen);
                });
            });
            column->addWidget(verify, 0, Qt::AlignLeft);
        }
        if (source_) {
            // What the check proved, and what the next step will and will not do.
            auto* verified = label(qtext("备份仓库中的数据已通过完整认证。下一步可检查导入计划；真正冲突不会被自动覆盖。"), 12,
                                   secondaryText(), body_);
            verified->setObjectName("backup.restore.verified");
            verified->setWordWrap(true);
            column->addWidget(verified);
        }
        break;
    }
    case Step::review: {
        if (preflight_) {
            auto* line = label(qfilled("backup.restorePreflight", {std::to_string(preflight_->newFiles.size()),
                                                                   std::to_string(preflight_->missingFiles.size()),
                                                                   std::to_string(preflight_->unchangedFiles.size())}),
                               12, primaryText(), body_);
            line->setObjectName("backup.restore.preflight");
            column->addWidget(line);
            if (source_ && !source_->unrestorableFiles.empty()) {
                // Files that cannot be restored are reported but do not block the import; only
                // conflicts disable the confirm button.
                auto* setAside = label(qfilled("backup.restoreSetAside", {std::to_string(source_->unrestorableFiles.size())}), 12,
                                       red(), body_);
                setAside->setObjectName("backup.restore.setAside");
                setAside->setWordWrap(true);
                setAside->setToolTip(QString::fromStdString([&] {
                    std::string paths;
                    // Joins the paths with a line break between them and none at the ends: "a.md"
                    // and "b.md" become two lines, and a single path stays as it is.
                    for (const auto& entry : source_->unrestorableFiles) paths += (paths.empty() ? "" : "\n") + entry.managedPath;
                    return paths;
                }()));
                column->addWidget(setAside);
            }
            if (!preflight_->conflicts.empty()) {
                auto* count = label(qfilled("backup.restoreConflicts", {std::to_string(preflight_->conflicts.size())}), 12,
                                    red(), body_);
                count->setObjectName("backup.restore.conflictCount");
                column->addWidget(count);
                // One line per conflict in a list that scrolls past 160 points, however many there are.
                auto* list = new QWidget;
                list->setAutoFillBackground(false);
                auto* lines = new QVBoxLayout(list);
                lines->setContentsMargins(0, 0, 0, 0);
                lines->setSpacing(8);
                for (const auto& conflict : preflight_->conflicts) {
                    auto* item = label(qfilled("backup.conflictPaths", {conflict.source.managedPath, conflict.local.managedPath}),
                                       11, secondaryText(), list);
                    item->setObjectName("backup.restore.conflict");
                    // At most two lines of text per conflict, so one long pair of paths cannot
                    // push the others out of view.
                    item->setMaximumHeight(item->fontMetrics().lineSpacing() * 2);
                    lines->addWidget(item);
                }
                auto* scroll = new QScrollArea(body_);
                scroll->setObjectName("backup.restore.conflictList");
                scroll->setFrameShape(QFrame::NoFrame);
                scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
                scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
                scroll->setWidgetResizable(true);
                scroll->viewport()->setAutoFillBackground(false);
                scroll->setWidget(list);
                // A short list takes just its own height and a long one stops at 160 and scrolls:
                // a hint of 90 gives 90, a hint of 400 gives 160.
                scroll->setFixedHeight(std::min(160, list->sizeHint().height()));
                column->addWidget(scroll);
            } else {
                column->addWidget(label(qtext("还会合并备份中的空目录、标签及关系。确认后先解密并复核文件，再写入当前资料库；来源密钥不会保存到本机 Keychain。"),
                                        12, secondaryText(), body_));
            }
        }
        if (isImporting_) {
            auto* importing = new QWidget(body_);
            importing->setObjectName("backup.restore.importing");
            auto* importingRow = new QHBoxLayout(importing);
            importingRow->setContentsMargins(0, 0, 0, 0);
            importingRow->setSpacing(6);
            importingRow->addWidget(new BusySpinner(importing));
            importingRow->addWidget(label(qtext("正在验证并恢复文件…"), 12, secondaryText(), importing), 1);
            importing->setAccessibleName(qtext("正在验证并恢复文件…"));
            column->addWidget(importing);
        }
        break;
    }
    case Step::completed: {
        auto* doneRow = new QHBoxLayout;
        doneRow->setSpacing(6);
        doneRow->addWidget(new SymbolView("checkmark.circle.fill", 12, [] { return greenTone; }, body_));
        auto* done = label(qfilled("backup.restoredFiles", {std::to_string(importedCount_)}), 12, greenTone, body_);
        done->setObjectName("backup.restore.result");
        doneRow->addWidget(done, 1);
        column->addLayout(doneRow);
        column->addWidget(label(qtext("来源密钥只用于本次恢复。若本机密钥仍未设置，自动备份将继续暂停；请到“设置密钥”完成配置。"), 12,
                                secondaryText(), body_));
        break;
    }
    }
    // While a new check runs no message is shown, so an old error cannot be taken for its outcome.
    if (errorMessage_ && !isChecking_) {
        auto* error = label(*errorMessage_, 12, red(), body_);
        error->setObjectName("backup.restore.error");
        error->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(error);
    }

    column = outer;
    column->addStretch(1);
    auto* footer = new QHBoxLayout;
    footer->setSpacing(12);
    footer->addStretch();
    // On the last step there is nothing left to cancel; the primary button closes the wizard
    // there.
    if (step_ != Step::completed) {
        auto* cancel = makeModalActionButton(qtext("取消"), false, body_);
        cancel->setObjectName("backup.restore.cancel");
        cancel->setEnabled(!isImporting_);
        connect(cancel, &QAbstractButton::clicked, this, [this] { shell_.isBackupRestorePresented = false; });
        footer->addWidget(cancel);
    }
    const char* titles[] = {"下一步", "下一步", "确认恢复", "完成"};
    auto* primary = makeModalActionButton(qtext(titles[static_cast<int>(step_)]), true, body_);
    primary->setObjectName("backup.restore.primary");
    // The common condition is narrowed by step: the folder step also needs an opened source with
    // its plan, and the review step a plan without conflicts. A plan with 5 new files and 1
    // conflict can be reviewed but not confirmed.
    bool enabled = !isChecking_ && !isImporting_;
    if (step_ == Step::folder) enabled = enabled && source_ && preflight_;
    if (step_ == Step::review) enabled = enabled && preflight_ && preflight_->conflicts.empty();
    primary->setEnabled(enabled);
    primary_ = primary;
    connect(primary, &QAbstractButton::clicked, this, [this] { advance(); });
    footer->addWidget(primary);
    column->addLayout(footer);
    // Shown now rather than when the event loop comes round, so that the frame measures this step.
    body_->show();
    // The wizard keeps the keyboard (for Return) unless a field of the step has taken it.
    QTimer::singleShot(0, this, [this] {
        // The window's own focus child: the application's is empty while the window is not active.
        if (isVisible() && !isAncestorOf(window()->focusWidget())) setFocus(Qt::OtherFocusReason);
    });
    adjustSize();
    fitPanel();
}

// Makes the enclosing modal frame measure the wizard again. Without it the frame would keep the
// previous step's height until a later layout pass. Does nothing while the wizard is not inside a
// StandardModalOverlay.
void BackupRestoreWizard::fitPanel() {
    // The frame takes this step's height now, not when the layout request comes round.
    QWidget* holder = parentWidget();
    while (holder && !qobject_cast<StandardModalOverlay*>(holder)) holder = holder->parentWidget();
    // The loop ends either at an overlay or at null, so the static cast needs no check of its own;
    // null is handled on the next line.
    auto* overlay = static_cast<StandardModalOverlay*>(holder);
    if (!overlay) return;
    // The inner layout is activated before the one around it, because the frame column's height is
    // computed from the wizard's.
    layout()->activate();
    if (QWidget* frameColumn = parentWidget(); frameColumn != overlay && frameColumn->layout())
        frameColumn->layout()->activate();
    // The limits are the overlay's own and do not change; the call is made so that the height is
    // worked out anew from the content.
    overlay->setPanelSize(overlay->options().width, overlay->options().maxHeight);
}

namespace {

// The standard frame's content: wider than the wizard's column, which it centres, and as tall as the column
// is at its own width (a box layout would measure the column's wrapped texts at the frame's width).
class RestoreFrameColumn final : public QWidget {
public:
    explicit RestoreFrameColumn(BackupRestoreWizard* wizard) : wizard_(wizard) {
        auto* centred = new QHBoxLayout(this);
        centred->setContentsMargins(0, 0, 0, 0);
        // Adding the wizard to the layout makes it a child of this column, which then owns it. Top
        // alignment keeps the wizard at its own height if the column is given more room.
        centred->addWidget(wizard, 0, Qt::AlignHCenter | Qt::AlignTop);
    }
    bool hasHeightForWidth() const override { return true; }
    // The offered width is ignored on purpose: the wizard does not widen with the frame, so its
    // texts wrap at columnWidth even when the frame asks for the height at 560.
    int heightForWidth(int) const override { return columnHeight(); }
    QSize sizeHint() const override { return {BackupRestoreWizard::columnWidth, columnHeight()}; }

private:
    int columnHeight() const {
        // A layout has a height for width only if something in it wraps; otherwise the plain size
        // hint is the right height.
        return wizard_->hasHeightForWidth() ? wizard_->heightForWidth(BackupRestoreWizard::columnWidth)
                                            : wizard_->sizeHint().height();
    }
    BackupRestoreWizard* wizard_;
};

}  // namespace

QWidget* makeBackupRestoreLayer(AppShellState& shell, QWidget* parent) {
    // The dismiss callback is kept by the overlay and may run after the shell is gone, so it holds
    // a guarded pointer rather than the reference.
    QPointer<AppShellState> guard(&shell);
    auto* wizard = new BackupRestoreWizard(shell);
    // The standard frame is wider than the wizard's column, which sits centred in it.
    auto* frameColumn = new RestoreFrameColumn(wizard);
    StandardModalOptions options;
    // Closes even while importing: the import is the shell's task and finishes without the sheet.
    options.onDismiss = [guard] {
        if (guard) guard->isBackupRestorePresented = false;
    };
    options.closePriority = 42;
    options.width = 560;
    options.maxHeight = 520;
    options.usesContentHeight = true;
    auto* overlay = new StandardModalOverlay(options, frameColumn, parent);
    // Needed once here: the wizard drew its first step before it had an overlay, so its own call
    // could not size the frame.
    wizard->fitPanel();
    return overlay;
}

}  // namespace tessaril::ui
