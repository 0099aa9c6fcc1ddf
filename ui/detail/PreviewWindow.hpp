#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <memory>

#include "app/documents/QuickLookPresenter.hpp"

namespace tessaril {
class AppShellState;
}

// The preview window standing in for Quick Look: one `Qt::Tool` window (objectName "preview.window") that
// hosts the previewer the registry gives for the file. The Trash panel is the same window at 820 × 620 titled
// with the file name. A key filter replaces the key monitors: while a key event goes to this window, Space
// without modifiers closes it (a held Space is swallowed without closing again) and an arrow without
// modifiers goes to the shell's arrow handler; everything else passes on. The window is made once and reused.
// Main thread only.
namespace tessaril::ui {

class PreviewWindow final : public QWidget {
    Q_OBJECT
public:
    explicit PreviewWindow(AppShellState& shell, QWidget* parent = nullptr);
    ~PreviewWindow() override;

    void present(const std::filesystem::path& url, bool trashPanel);
    void dismiss();
    bool isPresented() const { return isVisible(); }
    QWidget* previewer() const { return previewer_.data(); }  // test seam
    const std::filesystem::path& shownURL() const { return url_; }  // test seam

    // Makes the shell's presenter: a new window parented to `parent` (the main window).
    static std::shared_ptr<QuickLookPresenter> install(AppShellState& shell, QWidget* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void dropPreviewer();
    AppShellState& shell_;
    QPointer<QWidget> previewer_;
    std::filesystem::path url_;
};

}  // namespace tessaril::ui
