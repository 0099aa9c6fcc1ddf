#pragma once

#include <QObject>
#include <QStringList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

// The application's delegate: keeps the app running when its window is closed (while a status icon can bring
// it back; otherwise closing the window quits), brings the window back when
// the app is launched again, and turns every quit request (Ctrl+Q, the Quit item, SIGTERM, SIGINT) into one
// orderly, cancellable quit sequence: confirm when something is still running, write pending PDF markup,
// leave the shown document, save the tab session, stop the shell's services (model work that does not come
// to rest in time cancels the quit), then the last step (the speech service) and the end of the event loop.
// When the app becomes active it tells the shell. Everything here runs on the main thread.
namespace tessaril {

class AppShellState;

// Hides the main window instead of closing it, after an asynchronous check that may veto the hide; shows it
// again on request. Holds the window weakly.
class MainWindowVisibilityController : public QObject {
    Q_OBJECT
public:
    // The check answers through its callback on the main thread; false keeps the window on screen.
    using HideCheck = std::function<void(std::function<void(bool)>)>;

    void attach(QWidget* window, HideCheck check);
    // The close button's action: one hide at a time; nothing while the window shows a modal dialog.
    void requestHide();
    // Shows the window (restored, raised, active); false when no window is attached.
    bool showWindow();

    bool hideInProgress() const { return closeRequest_.has_value(); }  // test seam
    QWidget* window() const { return window_; }

private:
    void performHide(const std::string& token);
    void finishHideRequest(const std::string& token);
    bool windowShowsSheet() const;

    QPointer<QWidget> window_;
    HideCheck prepareToHide_;
    std::optional<std::string> closeRequest_;
};

class TessarilApplicationDelegate : public QObject {
    Q_OBJECT
public:
    explicit TessarilApplicationDelegate(QObject* parent = nullptr);
    ~TessarilApplicationDelegate() override;

    void setShellState(AppShellState* shell);
    MainWindowVisibilityController& mainWindowVisibility() { return mainWindowVisibility_; }
    // Whether the window's close button only hides it: true while something can bring it back (the status
    // icon); otherwise closing the window is a quit request.
    bool hidesWindowOnClose() const { return hidesWindowOnClose_; }
    void setHidesWindowOnClose(bool hides) { hidesWindowOnClose_ = hides; }

    // Every quit request comes here; a second request while one runs starts nothing.
    void requestTermination();
    // The app was launched again (or asked to show itself): the window comes back.
    void handleReopen();
    // The app became active: the shell records the shown document as opened (Qt's application state).
    void applicationBecameActive();
    // The check run before the window is hidden: writes pending PDF markup first, then leaves the shown
    // document, writes the reading progress and saves the tab session; any failed save keeps the window up.
    void prepareForWindowHide(std::function<void(bool)> completion);

    // pdf reader: how pending markup saves are flushed (default: the shared PDF save queue).
    using SavesFlusher = std::function<void(std::function<void(bool ok, QStringList failedFiles)>)>;
    void setPendingSaves(SavesFlusher flush) { flushSaves_ = std::move(flush); }  // test seam

    bool terminationRequested() const { return terminationRequested_; }  // test seam
    // read aloud: the last step of the quit sequence, run once the services have stopped (the speech service
    // shuts down); it calls its argument when done.
    void setFinalTerminationStep(std::function<void(std::function<void()> done)> step) { finalStep_ = std::move(step); }
    // What ends the process once the quit is approved (default: QCoreApplication::quit()).
    void setQuitAction(std::function<void()> quit) { quitAction_ = std::move(quit); }

    // read aloud: the confirmation shown while a registered reason (reading aloud, recording) would be cut off
    // by quitting; a window-modal alert over the main window whose text follows the reasons.
    class QuitConfirmationAlert;

signals:
    // The quit sequence has finished its steps and the event loop is about to end.
    void terminationApproved();

private:
    void askQuitConfirmation();
    void prepareForTermination();
    void completeTermination();
    void cancelTermination();
    // pdf reader: flushes pending markup; `proceed` hears whether the hide or quit may go on.
    void flushPendingSaves(std::function<void(bool proceed)> proceed);
    // Leaves the shown document (a changed note is saved), optionally writes the reading progress, then saves
    // the tab session; `done(false)` after a failure, whose text is published as the note's save error.
    void leaveDocumentAndSaveSession(bool flushReadingProgress, std::function<void(bool saved)> done);

    QPointer<AppShellState> shellState_;
    MainWindowVisibilityController mainWindowVisibility_;
    bool terminationRequested_ = false;
    bool hidesWindowOnClose_ = false;
    std::function<void()> quitAction_;
    std::unique_ptr<QuitConfirmationAlert> quitAlert_;  // read aloud
    std::function<void(std::function<void()>)> finalStep_;  // read aloud
    SavesFlusher flushSaves_;  // pdf reader
};

}  // namespace tessaril
