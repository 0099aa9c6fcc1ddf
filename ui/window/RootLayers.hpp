#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <map>
#include <string>
#include <vector>

namespace tessaril {
class AppShellState;
}

// The in-window layers of the root view. Each row says which shell state shows a layer, how its widget is
// made, its z-index and whether it fades; layers stack by z-index, then by the row's place in the table, so
// the layer drawn highest is also the first that Ctrl+W closes (a standard frame's close priority is its z).
// The rows are registered once, before the root view is made; the issues that build sheets add theirs.
//
// The blocking conditions: while any holds, the sidebar and the main area are disabled and their tooltips
// are off; the layers themselves stay enabled.
//
// Main thread only.
namespace tessaril::ui {

struct RootLayerRow {
    int tableOrder = 0;  // the row's place in the layer table (its declaration order)
    QString name;        // the layer widget's objectName
    int z = 0;
    bool fades = false;  // fades in and out over 0.16 s
    std::function<bool(const AppShellState&)> isShown;
    // Makes the layer widget as a child of `parent` filling it.
    std::function<QWidget*(AppShellState&, QWidget* parent)> make;
    // Optional: a new value makes a fresh layer instead of keeping the one shown.
    std::function<std::string(const AppShellState&)> identity;
    // Optional: whether the layer takes clicks and is seen by assistive tools (default: always) and shows
    // tooltips (default: always).
    std::function<bool(const AppShellState&)> hitTestingAllowed;
    std::function<bool(const AppShellState&)> tooltipsAllowed;
    // Optional: hands the shown layer the shell's current values on every evaluation (a layer without an
    // identity keeps its sheet while they change).
    std::function<void(AppShellState&, QWidget* layer)> update;
};

// The rows in table order; the first call registers the root view's own rows.
const std::vector<RootLayerRow>& rootLayerRows();
void registerRootLayer(RootLayerRow row);
// The row registered under a layer name (nullptr when none is).
const RootLayerRow* rootLayerRow(const QString& name);  // test seam

struct BlockingCondition {
    int order = 0;
    QString name;
    std::function<bool(const AppShellState&)> holds;
};
const std::vector<BlockingCondition>& blockingConditions();
void registerBlockingCondition(BlockingCondition condition);
// The name of the first condition that holds, or an empty text when the main content is not blocked.
QString mainContentBlocker(const AppShellState& shell);

class RootLayerHost : public QObject {
    Q_OBJECT
public:
    RootLayerHost(AppShellState& shell, QWidget* root);

    // Evaluates every row: makes the layers that came on, removes (or fades out) those that went, restacks.
    void refresh();
    // The layer shown for a row name (nullptr when none).
    QWidget* layer(const QString& name) const;  // test seam
    // The layers shown, bottom first.
    std::vector<QWidget*> stackedLayers() const;
    void resizeLayers(const QRect& rect);
    // Where the keyboard was just before the content under the layers was disabled (which took it away;
    // nullptr once the content is enabled again): layers that come meanwhile give it back there.
    void noteFocusBeforeBlocking(QWidget* focus) { focusBeforeBlocking_ = focus; }

private:
    struct Present {
        QPointer<QWidget> widget;
        std::string identity;
        const RootLayerRow* row = nullptr;
        // Where the keyboard was when the layer came, given back when it goes (when still there).
        QPointer<QWidget> focusBefore;
    };
    void giveFocusBack(QWidget* leaving, const QPointer<QWidget>& focusBefore);
    void fadeOut(QWidget* widget, bool fades);
    AppShellState& shell_;
    QWidget* root_;
    std::map<QString, Present> present_;
    QPointer<QWidget> focusBeforeBlocking_;
    // The values whose change animates an update, as of the last evaluation.
    std::optional<std::string> animatedValues_;
    // Set from a change of those values to the end of the event loop's turn: the layer changes of the same
    // update animate with it.
    bool animatingUpdate_ = false;
};

}  // namespace tessaril::ui
