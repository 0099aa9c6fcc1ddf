#pragma once

#include <QGraphicsView>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPixmap>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "graph/layout/Geometry.hpp"
#include "platform/Clock.hpp"

namespace tessaril::ui {
class GraphTrashDrag;
}

// The view of the relationship graph (objectName "links.graph.canvas"): applies the scene's camera, turns
// pointer, wheel, pinch and key events into the scene's gestures, accepts graph items dragged inside the
// app and files dragged in from outside, hosts the rename field, and watches that frames keep arriving
// after user input (the render watchdog). Main thread.
namespace tessaril::ui::canvas {

class RelationshipScene;

// The in-canvas rename field over a node's label: the name without its extension, fully selected and
// wrapped over up to three lines (the field grows downwards as the text needs them), with the extension in
// a small grey label underneath. Return commits, Escape cancels, losing focus commits; the finish callback
// runs exactly once.
class GraphFilenameEditor final : public QObject {
    Q_OBJECT
public:
    GraphFilenameEditor(QWidget* host, const QString& base, const QString& extension, QRect frame,
                        std::function<void(std::optional<QString>)> onFinish);
    ~GraphFilenameEditor() override;
    void finishEditing(bool commit);
    QPlainTextEdit* field() const { return field_; }
    QLabel* extensionLabel() const { return extensionLabel_; }  // test seam
    // The field's height for `lines` lines (1 to 3): 28, 44 or 60 points.
    static int fieldHeight(int lines);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fitToText();
    void layoutExtensionLabel();

    QPointer<QPlainTextEdit> field_;
    QPointer<QLabel> extensionLabel_;
    std::function<void(std::optional<QString>)> onFinish_;
    bool isFinishing_ = false;
};

// The watchdog's log line for a stall: the frame age in seconds with three decimals (a point whatever the
// locale), the three flags as 0 or 1 and the number this recovery will have.
std::string renderStalledLine(double frameAge, bool viewPaused, bool scenePaused, bool hidden, int recovery);

class GraphView final : public QGraphicsView {
    Q_OBJECT
public:
    static constexpr const char* graphItemsType = "application/x-tessaril-graph-items";
    static constexpr const char* graphTrashItemsType = "application/x-tessaril-graph-trash-items";

    GraphView(RelationshipScene& scene, const platform::Clock& clock, QWidget* parent = nullptr);
    ~GraphView() override;

    bool blocksKeyboardInput = false;
    bool canAcceptExternalDrop = true;
    // Outside files dropped on the canvas (and the node under them); true when taken.
    std::function<bool(const std::vector<std::filesystem::path>& files, const std::optional<std::string>& targetID)>
        externalDrop;
    // A picture dropped from outside without any local file (a browser's or viewer's image data), and the node
    // under it; true when taken.
    std::function<bool(const QImage& image, const std::optional<std::string>& targetID)> externalImageDrop;
    // Graph items dragged back onto the canvas, at a scene point.
    std::function<void(const std::vector<std::string>& ids, graph::Point at)> restoreItem;
    // Graph items dropped at a group (only those not yet in it).
    std::function<void(const std::vector<std::string>& ids, graph::Point at, const std::string& groupID)>
        restoreItemToGroup;

    // Graph items dragged inside the app, hovering at or dropped at a view point: the group they would join
    // is offered (48 + 24 × scale points); true when taken.
    bool hoverGraphItems(const std::vector<std::string>& ids, QPointF at);
    bool dropGraphItems(const std::vector<std::string>& ids, QPointF at);

    // The ids of the graph drag in progress (dragged out of the canvas), for the page's drop targets; emptied
    // when that drag ends.
    static std::vector<std::string>& graphDragItemIDs();
    // What a drag out of the canvas carries: the trash token, the pressed item's file (with the managed-items
    // marker) when it has one, and the graph-items text as plain text and under the graph-items type.
    static std::unique_ptr<QMimeData> dragOutMimeData(const QString& trashToken, const std::vector<std::string>& ids,
                                                      const std::optional<QUrl>& fileURL);
    // The drag a canvas drag leaving the view starts with, and what it carries; nothing when no node drag runs.
    struct PreparedDragOut {
        std::shared_ptr<GraphTrashDrag> trashDrag;
        std::unique_ptr<QMimeData> mime;
        QPixmap picture;
    };
    std::optional<PreparedDragOut> prepareDragOut();
    // The 88 × 88 drag picture: up to three 48-point discs, stacked, and the count from two items on.
    static QPixmap dragOutPreview(const std::vector<QImage>& previews, std::size_t count);
    // Where the pointer holds the drag picture, from its top-left corner.
    static QPoint dragOutHotSpot(QSize picture);

    // Active while the canvas is the page shown: keys, drops and the watchdog work only then.
    void setActive(bool active);
    bool isActive() const { return isActive_; }  // test seam
    // Paused: nothing is painted and no frame completes (what a stuck renderer looks like). An inactive
    // view is paused.
    void setPaused(bool paused);
    bool isPaused() const { return paused_; }  // test seam

    // The watchdog.
    void armRenderProbe();
    bool hasPendingProbe() const { return probePending_; }  // test seam
    bool recoverIfStalled(double now);
    void frameDidComplete();
    int renderRecoveryCount() const { return renderRecoveryCount_; }  // test seam
    // The camera shift that keeps the graph in place on screen when the viewport goes from `before` to
    // `after` (screen rectangles, y down) at `scale` scene points per view point; scene y points up.
    static graph::Point cameraCompensation(const QRect& before, const QRect& after, double scale);

    // Applies the scene's camera to the view transform.
    void applyCamera();
    graph::Point scenePointAt(QPointF viewPoint) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void drawForeground(QPainter* painter, const QRectF& rect) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The viewport's rectangle on screen, remembered between resizes: when one edge moves, the camera
    // follows the view's centre so that the graph stays where it was on screen.
    void trackViewport();
    void watchWindow();
    double uptime() const;
    void press(QMouseEvent* event, int clicks);
    void openRenameField(const QString& itemID, const QString& base, const QString& extension, const QRectF& labelRect);
    bool acceptsDrag(const QMimeData* mime, const QObject* source) const;
    void startDragOut();
    void updateTooltip(QPointF at);
    std::optional<std::vector<std::string>> draggedGraphItems(const QMimeData* mime) const;
    // Inside the view and outside the open drawer; elsewhere the candidate group is cleared.
    bool takesGraphItemsAt(QPointF at);
    // Shows the group dragged graph items would join, or the node dropped files would be linked to.
    bool updateDropCandidates(const QMimeData* mime, const QObject* source, QPointF at);
    void clearDropCandidates();

    RelationshipScene& scene_;
    const platform::Clock& clock_;
    bool isActive_ = true;
    bool paused_ = false;
    bool probePending_ = false;
    double lastCompletedFrame_ = 0;
    int renderRecoveryCount_ = 0;
    double lastRecovery_ = -1e9;
    bool awaitingRecoveryFrame_ = false;
    std::optional<QRect> previousViewportInScreen_;
    QPointer<QWidget> watchedWindow_;
    bool panning_ = false;
    QPointF lastPanPoint_;
    std::unique_ptr<GraphFilenameEditor> editor_;
    std::vector<std::unique_ptr<GraphFilenameEditor>> finishedEditors_;  // released on the next turn
};

}  // namespace tessaril::ui::canvas
