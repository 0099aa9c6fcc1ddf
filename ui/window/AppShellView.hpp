#pragma once

#include <QImage>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

class QMessageBox;

#include <functional>
#include <string>

#include "platform/Clock.hpp"

namespace tessaril {
class AppShellState;
}

// The main window's central widget. From back to front: the chrome background, the main layer (the
// start-up loading view until the session is resolved, then the sidebar beside the main area) and the
// in-window layers of the root layer table. Every layer follows the shell's published state; while a
// blocking sheet shows, the sidebar and the main area are disabled and show no tooltips. The view installs
// the shell's `closeTopmostModal` (the modal close coordinator for its window).
//
// Main thread only.
namespace tessaril::ui {

class MainAreaView;
class RootLayerHost;
class SidebarView;
class ConnectedContentShadow;
class BusySpinner;

// The start-up view: the logo breathing between 56 % and full strength every 1.25 s in each direction
// (steady with reduce motion); the kit's turning busy spinner when there is no logo to show.
class StartupLoadingView final : public QWidget {
public:
    // The logo image of the app's resources, read once; null when it is missing or unreadable.
    static const QImage& bundledLogo();

    explicit StartupLoadingView(QImage logo, QWidget* parent = nullptr);

    QVariantAnimation& breathing() { return animation_; }  // test seam
    BusySpinner* spinner() const { return spinner_; }  // test seam; null while there is a logo
    double paintedOpacity() const;  // the logo's opacity as painted now

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QImage logo_;
    QImage softened_;  // the logo at its drawn size, blurred once
    int softenedSide_ = 0;
    BusySpinner* spinner_ = nullptr;
    static constexpr int kBreathMilliseconds = 1250;  // one way, dim to full or back
    static constexpr double kDimOpacity = 0.56;
    QVariantAnimation animation_;
    double opacity_ = kDimOpacity;
};

// Video player mode: the view shown instead of the sidebar and main area while the shell's player mode is
// active for the active item (registered by the media previews; none: the mode shows nothing of its own).
using VideoPlayerModeFactory = std::function<QWidget*(AppShellState& shell, QWidget* parent)>;
void registerVideoPlayerModeView(VideoPlayerModeFactory factory);

class AppShellView : public QWidget {
    Q_OBJECT
public:
    explicit AppShellView(AppShellState& shell, const platform::Clock& clock = platform::systemClock(),
                          QWidget* parent = nullptr);
    ~AppShellView() override;

    AppShellState& shell() const { return shell_; }  // test seam
    SidebarView* sidebar() const { return sidebar_; }  // test seam
    MainAreaView* mainArea() const { return mainArea_; }  // test seam
    RootLayerHost& layers() const { return *layers_; }  // test seam
    QWidget* startupView() const { return startup_; }  // test seam
    QWidget* chrome() const { return chrome_; }  // test seam
    bool isMainContentBlocked() const;
    void refresh();
    // The close-while-reading alert, shown while the shell holds a close of a tab being read aloud.
    QMessageBox* closeWhileReadingAlert() const;  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    AppShellState& shell_;
    QWidget* startup_;
    QWidget* chrome_;
    SidebarView* sidebar_;
    MainAreaView* mainArea_;
    ConnectedContentShadow* shadow_;
    RootLayerHost* layers_;
    void refreshCloseWhileReadingAlert();

    QPointer<QWidget> playerMode_;
    QPointer<QMessageBox> closeWhileReading_;
    std::string playerModeKey_;
};

}  // namespace tessaril::ui
