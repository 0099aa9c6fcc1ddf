#include "app/ApplicationDelegate.hpp"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "app/PlainMessageText.hpp"
#include "localization/L10n.hpp"
#include "app/shell/AppShellState.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/Uuid.hpp"
#include "pdf/PDFMarkupPersistence.hpp"

namespace tessaril {

namespace {

QString localizedText(const char* key) {
    const auto text = L10n::localizedString(key, L10n::currentLanguageCode());
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// MARK: Window visibility

void MainWindowVisibilityController::attach(QWidget* window, HideCheck check) {
    window_ = window;
    prepareToHide_ = std::move(check);
}

bool MainWindowVisibilityController::windowShowsSheet() const {
    if (!window_) return false;
    const QWidget* modal = QApplication::activeModalWidget();
    return modal && modal != window_ && modal->isVisible() && modal->window() != window_ &&
           (modal->parentWidget() && modal->parentWidget()->window() == window_);
}

void MainWindowVisibilityController::requestHide() {
    if (!window_) return;
    if (windowShowsSheet()) return;
    if (closeRequest_) return;
    const auto token = platform::randomUUID();
    closeRequest_ = token;
    QPointer<MainWindowVisibilityController> self(this);
    QTimer::singleShot(0, this, [self, token] {
        if (self) self->performHide(token);
    });
}

void MainWindowVisibilityController::performHide(const std::string& token) {
    QPointer<QWidget> window = window_;
    if (!window) return;
    auto proceed = [this, window, token](bool allowed) {
        if (allowed && closeRequest_ == token && window && window_ == window && !windowShowsSheet()) window->hide();
        finishHideRequest(token);
    };
    if (prepareToHide_) prepareToHide_(proceed);
    else proceed(true);
}

void MainWindowVisibilityController::finishHideRequest(const std::string& token) {
    if (closeRequest_ == token) closeRequest_.reset();
}

bool MainWindowVisibilityController::showWindow() {
    closeRequest_.reset();
    if (!window_) return false;
    // Restored from the dock as it was before: a maximised or full-screen window stays so.
    if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    window_->activateWindow();
    return true;
}

// MARK: Delegate and quit sequence

TessarilApplicationDelegate::TessarilApplicationDelegate(QObject* parent) : QObject(parent) {
    // exit(), not quit(): quit() first asks every window to close, and the main window only hides.
    quitAction_ = [] { QCoreApplication::exit(0); };
    if (qGuiApp)
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) applicationBecameActive();
        });
    // pdf reader: markup still waiting for its save is written before the window hides and before a quit.
    flushSaves_ = [](std::function<void(bool, QStringList)> completion) {
        pdf::PDFMarkupPersistence::shared().flushPendingSaves(std::move(completion));
    };
}

void TessarilApplicationDelegate::setShellState(AppShellState* shell) { shellState_ = shell; }


void TessarilApplicationDelegate::handleReopen() {
    mainWindowVisibility_.showWindow();
}

void TessarilApplicationDelegate::applicationBecameActive() {
    if (AppShellState* shell = shellState_) shell->recordActiveDocumentUsage();
}

void TessarilApplicationDelegate::prepareForWindowHide(std::function<void(bool)> completion) {
    QPointer<TessarilApplicationDelegate> self(this);
    flushPendingSaves([self, completion = std::move(completion)](bool proceed) {
        if (!self || !proceed) return completion(false);
        self->leaveDocumentAndSaveSession(true, completion);
    });
}

void TessarilApplicationDelegate::leaveDocumentAndSaveSession(bool flushReadingProgress, std::function<void(bool)> done) {
    // The shell is held weakly and read again before every step; without it the remaining steps are skipped.
    QPointer<AppShellState> shell(shellState_);
    if (!shell) return done(true);
    const auto failed = [shell, done](const std::exception_ptr& error) {
        if (shell) shell->noteSaveError = L10n::userMessage(error);
        done(false);
    };
    const auto saveSession = [shell, done, failed] {
        if (!shell) return done(true);
        shell->saveDocumentTabSession([done, failed](std::exception_ptr error) {
            if (error) return failed(error);
            done(true);
        });
    };
    shell->prepareToLeaveDocument([shell, flushReadingProgress, failed, saveSession](std::exception_ptr error) {
        if (error) return failed(error);
        if (!shell) return saveSession();
        if (flushReadingProgress) return shell->flushReadingProgress(saveSession);
        saveSession();
    });
}

void TessarilApplicationDelegate::flushPendingSaves(std::function<void(bool)> proceed) {
    if (!flushSaves_) {
        proceed(true);
        return;
    }
    QPointer<TessarilApplicationDelegate> self(this);
    // A file that cannot be written keeps its marks pending and stops the hide or the quit; its reading page
    // has already raised its own save-failure alert from the failed save, so nothing more is shown here.
    flushSaves_([self, proceed](bool ok, const QStringList&) {
        if (!self) return;
        proceed(ok);
    });
}

void TessarilApplicationDelegate::requestTermination() {
    if (terminationRequested_) return;
    terminationRequested_ = true;
    QTimer::singleShot(0, this, [this] { askQuitConfirmation(); });
}

// read aloud: the quit confirmation alert. The coordinator decides when it shows, what it says and when it
// closes; the alert reports the user's choice back (Return and Escape cancel).
class TessarilApplicationDelegate::QuitConfirmationAlert final
    : public platform::QuitConfirmationCoordinator::AlertPresenter {
public:
    explicit QuitConfirmationAlert(MainWindowVisibilityController& visibility) : visibility_(visibility) {}
    ~QuitConfirmationAlert() override {
        if (box_) box_->deleteLater();
    }
    void present(const std::string& message) override {
        // Over a dialog already open on the window the alert goes on that dialog, above it.
        QWidget* host = visibility_.window();
        for (QWidget* sheet = host; sheet; ) {
            host = sheet;
            sheet = nullptr;
            for (QDialog* dialog : host->findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
                if (dialog->isVisible() && dialog->windowModality() != Qt::NonModal) sheet = dialog;
        }
        auto* box = new QMessageBox(host);
        box->setObjectName("quitConfirmation");
        box->setIcon(QMessageBox::Warning);
        box->setText(localizedText("quit.confirm.title"));
        setPlainInformativeText(*box, QString::fromStdString(message));
        auto* cancel = box->addButton(localizedText("取消"), QMessageBox::RejectRole);
        auto* quit = box->addButton(localizedText("quit.confirm.exit"), QMessageBox::DestructiveRole);
        cancel->setObjectName("quitConfirmationCancel");
        quit->setObjectName("quitConfirmationQuit");
        box->setDefaultButton(cancel);
        box->setEscapeButton(cancel);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(host ? Qt::WindowModal : Qt::ApplicationModal);
        QObject::connect(box, &QMessageBox::buttonClicked, box, [quit](QAbstractButton* button) {
            platform::QuitConfirmationCoordinator::shared().finish(button == quit);
        });
        QObject::connect(box, &QMessageBox::rejected, box,
                         [] { platform::QuitConfirmationCoordinator::shared().finish(false); });
        // The dialog it opened on may go with it unanswered: that cancels the quit.
        QObject::connect(box, &QObject::destroyed, box,
                         [] { platform::QuitConfirmationCoordinator::shared().finish(false); });
        box_ = box;
        box->open();
    }
    void setMessage(const std::string& message) override {
        if (box_) setPlainInformativeText(*box_, QString::fromStdString(message));
    }
    void close(bool) override {
        if (box_) box_->close();
    }

private:
    MainWindowVisibilityController& visibility_;
    QPointer<QMessageBox> box_;
};

TessarilApplicationDelegate::~TessarilApplicationDelegate() {
    auto& coordinator = platform::QuitConfirmationCoordinator::shared();
    if (quitAlert_) coordinator.setAlertPresenter(nullptr);
}

void TessarilApplicationDelegate::askQuitConfirmation() {
    // With a registered reason (reading aloud) the user confirms first; pending PDF markup is then written
    // before the quit goes ahead.
    auto& coordinator = platform::QuitConfirmationCoordinator::shared();
    if (!quitAlert_) quitAlert_ = std::make_unique<QuitConfirmationAlert>(mainWindowVisibility_);
    coordinator.setAlertPresenter(quitAlert_.get());
    QPointer<TessarilApplicationDelegate> self(this);
    coordinator.requestTermination([self](bool approved) {
        if (!self) return;
        // Answered from inside the alert's own signal: continue once it has returned.
        QTimer::singleShot(0, self, [self, approved] {
            if (!self) return;
            if (!approved) return self->cancelTermination();
            const auto cancel = [self] {
                if (self) self->cancelTermination();
            };
            self->flushPendingSaves([self, cancel](bool proceed) {
                if (!self) return;
                if (!proceed) return cancel();
                // The open document is left (a changed note saved) and the tab session saved before the
                // services stop; a failure keeps the app running with the error on the note.
                self->leaveDocumentAndSaveSession(false, [self, cancel](bool saved) {
                    if (!self) return;
                    if (!saved) return cancel();
                    self->prepareForTermination();
                });
            });
        });
    });
}

void TessarilApplicationDelegate::prepareForTermination() {
    AppShellState* shell = shellState_;
    if (!shell) {
        completeTermination();
        return;
    }
    QPointer<TessarilApplicationDelegate> self(this);
    // Model work that does not come to rest within the shell's limit cancels the quit, without a message;
    // the services stay stopped and a later quit runs the whole sequence again.
    shell->shutdownServices([self](bool idle) {
        if (!self) return;
        if (idle) self->completeTermination();
        else self->cancelTermination();
    });
}

void TessarilApplicationDelegate::completeTermination() {
    // read aloud: the speech service goes last; the event loop ends once it is gone (at most 4 s).
    if (finalStep_) {
        QPointer<TessarilApplicationDelegate> self(this);
        finalStep_([self] {
            if (!self) return;
            emit self->terminationApproved();
            if (self->quitAction_) self->quitAction_();
        });
        return;
    }
    emit terminationApproved();
    if (quitAction_) quitAction_();
}

void TessarilApplicationDelegate::cancelTermination() {
    terminationRequested_ = false;
    platform::QuitConfirmationCoordinator::shared().setTerminationApproved(false);
}

}  // namespace tessaril
