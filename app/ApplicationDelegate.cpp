#include "app/ApplicationDelegate.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "localization/L10n.hpp"
#include "app/shell/AppShellState.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/Uuid.hpp"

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
    if (window_->isMinimized()) window_->showNormal();
    else window_->show();
    window_->raise();
    window_->activateWindow();
    return true;
}

// MARK: Delegate and quit sequence

TessarilApplicationDelegate::TessarilApplicationDelegate(QObject* parent) : QObject(parent) {
    // exit(), not quit(): quit() first asks every window to close, and the main window only hides.
    quitAction_ = [] { QCoreApplication::exit(0); };
    busyPrompt_ = [this](std::function<void(bool)> answer) {
        askQuitAnywayOrWait(mainWindowVisibility_.window(), std::move(answer));
    };
}

void TessarilApplicationDelegate::setShellState(AppShellState* shell) { shellState_ = shell; }

AppShellState* TessarilApplicationDelegate::shellState() const { return shellState_; }

void TessarilApplicationDelegate::handleReopen() {
    mainWindowVisibility_.showWindow();
}

void TessarilApplicationDelegate::prepareForWindowHide(std::function<void(bool)> completion) { completion(true); }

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
        auto* box = new QMessageBox(visibility_.window());
        box->setObjectName("quitConfirmation");
        box->setIcon(QMessageBox::Warning);
        box->setText(localizedText("quit.confirm.title"));
        box->setInformativeText(QString::fromStdString(message));
        auto* cancel = box->addButton(localizedText("取消"), QMessageBox::RejectRole);
        auto* quit = box->addButton(localizedText("quit.confirm.exit"), QMessageBox::DestructiveRole);
        cancel->setObjectName("quitConfirmationCancel");
        quit->setObjectName("quitConfirmationQuit");
        box->setDefaultButton(cancel);
        box->setEscapeButton(cancel);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(visibility_.window() ? Qt::WindowModal : Qt::ApplicationModal);
        QObject::connect(box, &QMessageBox::buttonClicked, box, [quit](QAbstractButton* button) {
            platform::QuitConfirmationCoordinator::shared().finish(button == quit);
        });
        QObject::connect(box, &QMessageBox::rejected, box,
                         [] { platform::QuitConfirmationCoordinator::shared().finish(false); });
        box_ = box;
        box->open();
    }
    void setMessage(const std::string& message) override {
        if (box_) box_->setInformativeText(QString::fromStdString(message));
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
    // read aloud: with a registered reason the user confirms first; without one the quit goes ahead.
    auto& coordinator = platform::QuitConfirmationCoordinator::shared();
    if (!quitAlert_) quitAlert_ = std::make_unique<QuitConfirmationAlert>(mainWindowVisibility_);
    coordinator.setAlertPresenter(quitAlert_.get());
    QPointer<TessarilApplicationDelegate> self(this);
    coordinator.requestTermination([self](bool approved) {
        if (!self) return;
        // Answered from inside the alert's own signal: continue once it has returned.
        QTimer::singleShot(0, self, [self, approved] {
            if (!self) return;
            if (approved) {
                self->prepareForTermination();
            } else {
                platform::QuitConfirmationCoordinator::shared().setTerminationApproved(false);
                self->cancelTermination();
            }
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
    shell->shutdownServices([self](bool idle) {
        if (self) self->handleIdleAnswer(idle);
    });
}

void TessarilApplicationDelegate::handleIdleAnswer(bool idle) {
    if (idle) {
        completeTermination();
        return;
    }
    // Model work did not stop in time: the services stay stopped; the user chooses to quit anyway or to
    // give the work more time.
    QPointer<TessarilApplicationDelegate> self(this);
    busyPrompt_([self](bool quitAnyway) {
        if (!self) return;
        if (quitAnyway) {
            self->completeTermination();
            return;
        }
        AppShellState* shell = self->shellState_;
        if (!shell) {
            self->completeTermination();
            return;
        }
        shell->waitForModelIdle([self](bool idle) {
            if (self) self->handleIdleAnswer(idle);
        });
    });
}

void TessarilApplicationDelegate::completeTermination() {
    emit terminationApproved();
    if (quitAction_) quitAction_();
}

void TessarilApplicationDelegate::cancelTermination() { terminationRequested_ = false; }

void TessarilApplicationDelegate::askQuitAnywayOrWait(QWidget* parent, std::function<void(bool)> answer) {
    auto* box = new QMessageBox(parent);
    box->setObjectName("quitBusy");
    box->setIcon(QMessageBox::Warning);
    box->setText(localizedText("quit.busy.title"));
    box->setInformativeText(localizedText("quit.busy.message"));
    auto* wait = box->addButton(localizedText("quit.busy.wait"), QMessageBox::RejectRole);
    auto* quit = box->addButton(localizedText("quit.busy.quitAnyway"), QMessageBox::DestructiveRole);
    quit->setObjectName("quitAnyway");
    wait->setObjectName("wait");
    box->setDefaultButton(wait);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [quit, answer](QAbstractButton* button) { answer(button == quit); });
    box->open();
}

}  // namespace tessaril
