/*
 * Shows the shell's window-level state and turns the close button into a hide or a quit. After
 * bind, the shell's published signal and the inspector width monitor drive the alert and the
 * minimum size; the signal carries just a name, and the values are read from the shell when it
 * arrives. Shell and delegate are held weakly: without a shell the refreshes return at once, and
 * without a delegate the window closes plainly.
 */
#include "app/MainWindow.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/PlainMessageText.hpp"
#include "app/SettingsMonitor.hpp"
#include "app/ApplicationDelegate.hpp"
#include "localization/L10n.hpp"
#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"

namespace tessaril {

namespace {

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// The first case that applies wins. The inspector's width is added to 918 for the rest of the
// window: a live width of 301 gives 1219, while one of 100 gives 1018 and is raised to 1024.
double mainWindowMinimumWidth(const AppShellState& shell, std::optional<double> storedInspectorWidth) {
    if (shell.isVideoPlayerModeActive()) return 320;
    if (!shell.activeNote() && !shell.activeItem()) return 1024;
    if (const auto& live = shell.documentInspectorLiveWidth(); live) return std::max(*live + 918, 1024.0);
    // NaN has to be caught here, since it fails both range comparisons below.
    if (!storedInspectorWidth || std::isnan(*storedInspectorWidth)) return 1024;
    const double stored = *storedInspectorWidth;
    // A stored width counts as at least 260 (260 + 918 = 1178) and at most 520 (520 + 918 = 1438).
    // The live width above has no upper limit: 600 live gives 1518, 600 stored gives 1438.
    if (stored <= 260) return 1178;
    if (stored > 520) return 1438;
    return std::max(stored + 918, 1024.0);
}

double mainWindowMinimumHeight(const AppShellState& shell) { return shell.isVideoPlayerModeActive() ? 240 : 700; }

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), status_(new QLabel(this)) {
    setObjectName("main");
    setWindowTitle("Tessaril");
    resize(1280, 820);
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    status_->setObjectName("status");
    layout->addWidget(status_);
    setCentralWidget(central);
}

// Defined here because the header only declares SettingsMonitor, and the unique pointer needs the
// full type to delete it.
MainWindow::~MainWindow() = default;

void MainWindow::bind(AppShellState& shell, TessarilApplicationDelegate& delegate) {
    shell_ = &shell;
    delegate_ = &delegate;
    QPointer<TessarilApplicationDelegate> weakDelegate(&delegate);
    delegate.mainWindowVisibility().attach(this, [weakDelegate](std::function<void(bool)> answer) {
        // Answering false keeps the window on screen when there is no delegate left to save the
        // document.
        if (!weakDelegate) {
            answer(false);
            return;
        }
        weakDelegate->prepareForWindowHide(std::move(answer));
    });
    connect(&shell, &AppShellState::published, this, [this](const QString& name) {
        // The names have to match those the shell publishes; a name not listed here is ignored.
        if (name == "activePresentation") showPresentation();
        else if (name == "activeItem" || name == "activeNote" || name == "documentInspectorLiveWidth" ||
                 name == "videoPlayerModeItemID" || name == "detailFileURL")
            refreshWindowConstraints();
    });
    // A new stored inspector width (the end of a drag, the settings file changed elsewhere) moves the minimum.
    inspectorWidthMonitor_ = std::make_unique<SettingsMonitor>(
        std::vector<std::string>{"itemDetailInspectorWidth"},
        [this](const std::string&, const std::optional<std::string>&) { refreshWindowConstraints(); });
    // The signal and the monitor report later changes only, so the state the shell already has is
    // applied once here.
    refreshWindowConstraints();
    showPresentation();
}

void MainWindow::refreshWindowConstraints() {
    if (!shell_) return;
    // Absent: the default width 301; a stored value that is not a number counts as no width.
    const auto settings = platform::SettingsStore::standard();
    const auto stored = settings->value("itemDetailInspectorWidth") ? settings->number("itemDetailInspectorWidth")
                                                                      : std::optional<double>(301);
    applyWindowConstraints(mainWindowMinimumWidth(*shell_, stored), mainWindowMinimumHeight(*shell_));
}

void MainWindow::applyWindowConstraints(double minimumWidth, double minimumHeight) {
    // Rounded up so that the integer minimum is not below the computed one: 1219.4 becomes 1220.
    const int width = static_cast<int>(std::ceil(minimumWidth));
    setMinimumSize(width, static_cast<int>(std::ceil(minimumHeight)));
    if (this->width() > 0 && this->width() < width) resize(width, height());
}

void MainWindow::showPresentation() {
    if (!shell_) return;
    const auto& presentation = shell_->activePresentation();
    // Clearing the presentation, as the alert's finished handler does, leaves nothing to show.
    if (!presentation) return;
    if (presentation->kind == WindowPresentation::Kind::error)
        showOpenFailure(fromUtf8(presentation->title), fromUtf8(presentation->message));
    else
        showOpenFailure(QString::fromStdString(L10n::localizedString("添加功能尚未接入", L10n::currentLanguageCode())),
                        QString::fromStdString(L10n::localizedString("文件导入将在 Markdown 新建闭环之后接入。",
                                                                     L10n::currentLanguageCode())));
}

void MainWindow::showOpenFailure(const QString& title, const QString& message) {
    // The label shows rich text, so a title such as "a<b>.md" is escaped to keep its brackets
    // visible.
    status_->setText("<b>" + title.toHtmlEscaped() + "</b><br>" + message.toHtmlEscaped());
    if (alert_) alert_->close();
    auto* alert = new QMessageBox(QMessageBox::Critical, title, title, QMessageBox::Ok, this);
    alert->button(QMessageBox::Ok)->setText(QString::fromStdString(L10n::localizedString("好", L10n::currentLanguageCode())));
    setPlainInformativeText(*alert, message);
    alert->setObjectName("openFailure");
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    // The handler below may run after the shell has gone, hence the weak pointer.
    QPointer<AppShellState> shell = shell_;
    // The window takes the keys back when the alert closes, the widget that had the focus included: without a
    // window manager (or with one that does not hand the focus back) Tab and the shortcuts would reach nothing
    // until a click.
    QPointer<QWidget> focused(QApplication::focusWidget());
    // Focus that was in another window is not this window's to give back.
    if (focused && focused->window() != this) focused = nullptr;
    connect(alert, &QMessageBox::finished, this, [this, shell, focused] {
        if (shell && shell->activePresentation()) shell->activePresentation = std::nullopt;
        // A window hidden meanwhile is left hidden and inactive.
        if (!isVisible()) return;
        activateWindow();
        if (focused && focused->isVisible() && focused->isEnabled()) focused->setFocus(Qt::OtherFocusReason);
    });
    alert_ = alert;
    // Returns at once without a nested event loop; the rest happens in the finished handler.
    alert->open();
}

void MainWindow::showVaultOpened(const QString& rootPath) {
    status_->setText("Tessaril");
    status_->setToolTip(rootPath);
}

void MainWindow::setRootView(QWidget* view) {
    status_->hide();
    // Taken out of the old central widget first, because setCentralWidget deletes that widget with
    // its children, and statusText and showOpenFailure go on using the label.
    status_->setParent(this);
    setCentralWidget(view);
}

QString MainWindow::statusText() const { return status_->text(); }

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!delegate_) {
        QMainWindow::closeEvent(event);
        return;
    }
    // With a status icon to bring it back, closing only hides the window; without one, closing quits through
    // the quit sequence (which may keep the window up: a question, a failed save, work that does not stop).
    event->ignore();
    if (delegate_->hidesWindowOnClose()) delegate_->mainWindowVisibility().requestHide();
    else delegate_->requestTermination();
}

}  // namespace tessaril
