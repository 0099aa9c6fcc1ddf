/*
 * Builds a live window on construction, lets a test drive it through synthetic input, and takes it
 * apart in a fixed order. Each simulated click, key, hover and drop is delivered synchronously and
 * then followed by settle(), so a test can check the result on its next line. Drag enter, drag
 * leave and setLanguage() return without that step. Pictures wait on real time instead, because
 * the animations they must outlast do not follow the fake clock.
 */
#include "tests/support/UiHarness.hpp"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPainter>
#include <QTest>

#include <cstdlib>

#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/MainAreaView.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {

UiHarness::UiHarness(Options options) {
    // The sandbox must be in place before the settings store is first used here, so that the
    // language lands in the temporary folder.
    environment_.useXdgSandbox(root_.path());
    environment_.set("TESSARIL_TEST_HOST", "1");
    platform::SettingsStore::standard()->set("appLanguage", options.language);
    ui::setCurrentAppearance(options.appearance);
    if (options.openVault) {
        store_ = std::make_shared<VaultStore>(root_.path() / "vault");
        shell_ = std::make_unique<AppShellState>(store_);
        QTest::qWaitFor([&] { return shell_->maintenanceFinished; }, 60'000);
    } else {
        shell_ = std::make_unique<AppShellState>(nullptr, false);
    }
    if (!shell_->startupSessionResolved()) shell_->startupSessionResolved = true;
    window_ = std::make_unique<QMainWindow>();
    window_->setObjectName("main");
    // The window takes ownership through setCentralWidget, so `view_` is a plain pointer that is
    // valid only as long as `window_`.
    view_ = new ui::AppShellView(*shell_, clock_);
    window_->setCentralWidget(view_);
    window_->resize(options.windowSize);
    window_->show();
    // key() depends on this activation: QApplication::focusWidget() names a widget only while a
    // window of the application is active.
    window_->activateWindow();
    QTest::qWaitForWindowExposed(window_.get());
    QTest::qWaitForWindowActive(window_.get(), 2000);
    settle();
}

UiHarness::~UiHarness() {
    // The view holds a reference to the shell, so the window goes first, and settle() runs the
    // deletions it deferred while the shell still exists. The store is released last. The members'
    // own destructors follow in reverse order, which restores the environment before the temporary
    // folder is removed.
    window_.reset();
    settle();
    if (shell_) shell_->teardown();
    shell_.reset();
    store_.reset();
}

QWidget* UiHarness::find(const QString& objectName) {
    // Remembers the first hidden match while the search goes on: a hidden match in one window
    // loses to a visible one in a later window.
    QWidget* hidden = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        QList<QWidget*> candidates = top->findChildren<QWidget*>(objectName);
        if (top->objectName() == objectName) candidates.prepend(top);
        for (QWidget* widget : candidates) {
            if (widget->isVisible()) return widget;
            if (!hidden) hidden = widget;
        }
    }
    return hidden;
}

void UiHarness::click(QWidget* widget, QPoint at) {
    if (!widget) return;
    // A negative x alone selects the centre; y is not looked at.
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, at.x() < 0 ? widget->rect().center() : at);
    settle();
}

void UiHarness::doubleClick(QWidget* widget) {
    if (!widget) return;
    const QPoint centre = widget->rect().center();
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, centre);
    QTest::mouseDClick(widget, Qt::LeftButton, Qt::NoModifier, centre);
    settle();
}

void UiHarness::key(int key, Qt::KeyboardModifiers modifiers) {
    QWidget* target = QApplication::focusWidget();
    if (!target) target = window_.get();
    QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
    settle();
}

void UiHarness::hover(QWidget* widget) {
    if (!widget) return;
    const QPointF local = QRectF(widget->rect()).center();
    QEnterEvent enter(local, widget->mapTo(widget->window(), local), widget->mapToGlobal(local));
    QApplication::sendEvent(widget, &enter);
    settle();
}

void UiHarness::unhover(QWidget* widget) {
    if (!widget) return;
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(widget, &leave);
    settle();
}

Qt::DropAction UiHarness::dragEnter(QWidget* target, const QMimeData* mime) {
    const QPoint centre = target->rect().center();
    QDragEnterEvent enter(centre, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // A widget that refuses the enter gets no move, as in a real drag.
    if (!enter.isAccepted()) return Qt::IgnoreAction;
    QDragMoveEvent move(centre, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    return move.isAccepted() ? move.dropAction() : Qt::IgnoreAction;
}

// Qt passes a drop to the widget that accepted the last drag enter, so call dragEnter() first;
// otherwise the event stays ignored and the result is Qt::IgnoreAction.
Qt::DropAction UiHarness::drop(QWidget* target, const QMimeData* mime) {
    const QPoint centre = target->rect().center();
    QDropEvent event(centre, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
    settle();
    return event.isAccepted() ? event.dropAction() : Qt::IgnoreAction;
}

void UiHarness::dragLeave(QWidget* target) {
    QDragLeaveEvent leave;
    QApplication::sendEvent(target, &leave);
}

void UiHarness::settle() {
    // Handling one event can post others, hence several rounds. processEvents() returns once
    // nothing is pending, so this does not wait for timers that are not yet due. Deferred
    // deletions are sent explicitly because processEvents() alone can leave them queued.
    for (int round = 0; round < 4; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void UiHarness::resize(QSize size) {
    window_->resize(size);
    settle();
}

void UiHarness::setAppearance(ui::ThemeAppearance appearance) {
    ui::setCurrentAppearance(appearance);
    settle();
}

void UiHarness::setLanguage(const std::string& appLanguage) {
    // Only stores the value; call settle() if the interface has to react before the next check.
    platform::SettingsStore::standard()->set("appLanguage", appLanguage);
}

std::filesystem::path UiHarness::artifactsDirectory() {
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    return std::filesystem::path(source ? source : ".") / "test-artifacts";
}

std::filesystem::path UiHarness::grab(const std::string& folder, const std::string& name, QWidget* widget) {
    // Fades (0.16 s) run on real time: the picture is taken once they are over.
    QTest::qWait(250);
    // The tab strip row slides in or out over 0.2 s: the picture shows where it comes to rest.
    if (view_ && view_->mainArea()) QTest::qWaitFor([this] { return !view_->mainArea()->isStripAnimating(); }, 5000);
    settle();
    const auto directory = artifactsDirectory() / folder;
    std::filesystem::create_directories(directory);
    const auto path = directory / (name + ".png");
    QWidget* target = widget ? widget : window_.get();
    QPixmap picture = target->grab();
    // Top-level overlays (tooltip bubbles, popups) are painted into the window's picture where they lie.
    if (!widget) {
        QPainter painter(&picture);
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top == target || !top->isVisible()) continue;
            // Both positions are global, so their difference is the place inside the picture: a
            // popup at (500, 300) over a window whose origin is (100, 100) is drawn at (400, 200).
            const QPoint at = top->geometry().topLeft() - target->mapToGlobal(QPoint(0, 0));
            painter.drawPixmap(at, top->grab());
        }
    }
    picture.save(QString::fromStdString(path.string()), "PNG");
    return path;
}

}  // namespace tessaril::test
