/*
 * Shows one file at a time in a reusable tool window and gives the shell a presenter that drives
 * it. install makes the window and wraps it; present swaps in a fresh previewer from the registry
 * and brings the window forward, and dismiss hides it and drops the previewer. Keys are caught by
 * a filter on the whole application and passed to the shell, which decides what closing or moving
 * to another file means.
 */
#include "ui/detail/PreviewWindow.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/shell/AppShellState.hpp"
#include "ui/detail/PreviewRegistry.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

namespace {

class WindowPresenter final : public QuickLookPresenter {
public:
    explicit WindowPresenter(PreviewWindow* window) : window_(window) {}
    ~WindowPresenter() override { delete window_.data(); }
    void present(const std::filesystem::path& url, bool trashPanel) override {
        if (window_) window_->present(url, trashPanel);
    }
    void dismiss() override {
        if (window_) window_->dismiss();
    }
    bool isPresented() const override { return window_ && window_->isPresented(); }

private:
    // The window can also be deleted by its Qt parent. The pointer then reads null, so present and
    // dismiss do nothing and the destructor's delete has no effect.
    QPointer<PreviewWindow> window_;
};

std::optional<BrowserArrow> arrowOf(int key) {
    switch (key) {
        case Qt::Key_Left: return BrowserArrow::left;
        case Qt::Key_Right: return BrowserArrow::right;
        case Qt::Key_Up: return BrowserArrow::up;
        case Qt::Key_Down: return BrowserArrow::down;
        default: return std::nullopt;
    }
}

}  // namespace

PreviewWindow::PreviewWindow(AppShellState& shell, QWidget* parent) : QWidget(parent, Qt::Tool), shell_(shell) {
    setObjectName("preview.window");
    // Closing the window only hides it, so the same object can be shown again.
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Key events are delivered to the focused widget inside the previewer, so a filter on this
    // window alone would miss them.
    qApp->installEventFilter(this);
}

PreviewWindow::~PreviewWindow() { qApp->removeEventFilter(this); }

void PreviewWindow::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), palette::themeChromeColor()); }

void PreviewWindow::present(const std::filesystem::path& url, bool trashPanel) {
    // A previewer is built afresh on each call, even for the same file, and the old one has to
    // leave the layout first.
    dropPreviewer();
    url_ = url;
    PreviewContext context;
    context.shell = &shell_;
    context.url = url;
    context.name = url.filename().string();
    for (const auto& item : shell_.items())
        if (shell_.managedFileURL(item.managedPath) == url) context.itemID = item.id;
    // extension() includes the dot, which the registry's table does not: "report.pdf" gives "pdf".
    // A name without an extension gives an empty string.
    const auto extension = url.has_extension() ? url.extension().string().substr(1) : std::string();
    previewer_ = makePreview(previewKindFor(extension), context, this);
    layout()->addWidget(previewer_);
    setWindowTitle(QString::fromStdString(context.name));
    // A window already on screen keeps its size and place when another file is shown, except for
    // the Trash panel. The offset of 410 by 310 is half of 820 by 620, which centres it over the
    // parent's window.
    if (trashPanel || !isVisible()) {
        resize(820, 620);
        if (auto* host = parentWidget() ? parentWidget()->window() : nullptr)
            move(host->geometry().center() - QPoint(410, 310));
    }
    show();
    raise();
    activateWindow();
}

// The arrow handler may show the next file from inside the previewer's own key event: the old previewer goes
// at the next turn.
void PreviewWindow::dropPreviewer() {
    if (!previewer_) return;
    // Deletion waits for the event loop, so the widget is hidden and taken out of the layout now,
    // making room for its successor.
    previewer_->hide();
    layout()->removeWidget(previewer_);
    previewer_->deleteLater();
    previewer_ = nullptr;
}

void PreviewWindow::dismiss() {
    hide();
    dropPreviewer();
}

bool PreviewWindow::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees the events of the whole application. Returning false lets an event continue
    // to its receiver.
    if (event->type() != QEvent::KeyPress || !isVisible()) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != this) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // The keypad flag is left out of the mask, because arrow keys can carry it and would otherwise
    // count as modified.
    const auto modifiers = key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (modifiers != Qt::NoModifier) return false;
    if (key->key() == Qt::Key_Space) {
        if (!key->isAutoRepeat()) shell_.closeQuickLook();
        return true;
    }
    // The shell's answer decides whether the arrow is consumed; on false the previewer gets the
    // key itself.
    if (const auto arrow = arrowOf(key->key())) return shell_.handleQuickLookArrow(*arrow);
    return false;
}

std::shared_ptr<QuickLookPresenter> PreviewWindow::install(AppShellState& shell, QWidget* parent) {
    auto presenter = std::make_shared<WindowPresenter>(new PreviewWindow(shell, parent));
    shell.installQuickLookPresenter(presenter);
    return presenter;
}

}  // namespace tessaril::ui
