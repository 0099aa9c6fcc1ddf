/*
 * Shows the relationship scene and feeds it input: events arrive in view coordinates, are
 * converted through the camera and passed on to the scene, which holds the selection, drag mode
 * and camera. Camera changes come back as a signal and set the view's transform. An inline editor
 * handles renaming, and its result goes to the scene through a callback. A probe checks after
 * activity that frames are still painted and restarts drawing if not. Drags leaving the canvas
 * become system drags, and drops are sorted into graph items and outside files.
 */
#include "ui/graph/GraphView.hpp"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QUrl>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "graph/scene/SceneGeometry.hpp"
#include "platform/DecimalText.hpp"
#include "platform/Log.hpp"
#include "ui/graph/GraphLabelText.hpp"
#include "ui/graph/RelationshipScene.hpp"
#include "ui/graph/SceneCoordinates.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/GraphTrashDrag.hpp"
#include "ui/kit/TypedText.hpp"

namespace tessaril::ui::canvas {

// MARK: rename field

GraphFilenameEditor::GraphFilenameEditor(QWidget* host, const QString& base, const QString& extension, QRect frame,
                                         std::function<void(std::optional<QString>)> onFinish)
    : onFinish_(std::move(onFinish)) {
    // The field and its label are children of the host, not of this object, so the destructor has
    // to delete them itself.
    field_ = new QPlainTextEdit(host);
    field_->setObjectName(QStringLiteral("links.graph.rename"));
    field_->setFont(uiFont(12));
    field_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    field_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    field_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    field_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    field_->setTabChangesFocus(true);
    field_->setPlainText(base);
    QTextOption centred = field_->document()->defaultTextOption();
    centred.setAlignment(Qt::AlignHCenter);
    centred.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    field_->document()->setDefaultTextOption(centred);
    field_->setGeometry(frame);
    field_->installEventFilter(this);
    field_->show();
    if (!extension.isEmpty()) {
        extensionLabel_ = new QLabel(extension, host);
        extensionLabel_->setObjectName(QStringLiteral("links.graph.renameExtension"));
        extensionLabel_->setFont(uiFont(11));
        extensionLabel_->setAlignment(Qt::AlignCenter);
        QPalette palette = extensionLabel_->palette();
        palette.setColor(QPalette::WindowText, palette::secondaryText());
        extensionLabel_->setPalette(palette);
        layoutExtensionLabel();
        extensionLabel_->show();
    }
    // Connected after the text is set, so the frame given by the caller stands until the user
    // types.
    QObject::connect(field_, &QPlainTextEdit::textChanged, this, [this] { fitToText(); });
    field_->setFocus(Qt::OtherFocusReason);
    field_->selectAll();
}

// Has to agree with the height worked out in openRenameField: 28 for one line, 44 for two and 60
// for three.
int GraphFilenameEditor::fieldHeight(int lines) { return (std::clamp(lines, 1, 3) - 1) * 16 + 28; }

void GraphFilenameEditor::layoutExtensionLabel() {
    if (!field_ || !extensionLabel_ || !field_->parentWidget()) return;
    // Directly below the field, 2 points apart (the host's y grows downwards).
    const QRect f = field_->geometry();
    extensionLabel_->setGeometry(f.x(), f.y() + f.height() + 2, f.width(), 15);
}

void GraphFilenameEditor::fitToText() {
    if (!field_ || !field_->parentWidget()) return;
    // One to three lines; the top edge stays where it is.
    const int lines = graphLabelLineCount(field_->toPlainText(), field_->font(), 3, field_->width() - 12);
    const int height = fieldHeight(lines);
    if (field_->height() == height) return;
    field_->resize(field_->width(), height);
    layoutExtensionLabel();
}

GraphFilenameEditor::~GraphFilenameEditor() {
    // Deleting a focused field can send a focus-out event. With the flag set, that event can't
    // start a commit on an editor that is being destroyed.
    isFinishing_ = true;
    delete field_.data();
    delete extensionLabel_.data();
}

void GraphFilenameEditor::finishEditing(bool commit) {
    // Hiding the field, losing focus and a caller's request can all lead here, and only the first
    // one counts.
    if (isFinishing_) return;
    isFinishing_ = true;
    std::optional<QString> text;
    // The text stays empty on a cancel, and also when the host has already destroyed the field.
    // The callback can thus tell a cancel from a name typed as blank.
    if (commit && field_) text = typedText(*field_->document()).trimmed();
    if (field_) {
        field_->removeEventFilter(this);
        field_->hide();
        // This may be running inside the field's own key or focus event, so the field is deleted
        // later rather than at once.
        field_->deleteLater();
    }
    if (extensionLabel_) extensionLabel_->deleteLater();
    // Moved to a local so that it runs once and stays alive for the call, whatever the callback
    // does with this editor.
    auto finish = std::move(onFinish_);
    if (finish) finish(text);
}

bool GraphFilenameEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Return (with or without Shift or Alt, which would insert a line) commits; Escape cancels.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Returning true keeps the key from the field, which would otherwise insert a line
            // break.
            finishEditing(true);
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            finishEditing(false);
            return true;
        }
    }
    // Clicking elsewhere keeps the typed name. The event is still passed on, so the field handles
    // its loss of focus as usual.
    if (watched == field_ && event->type() == QEvent::FocusOut) finishEditing(true);
    return QObject::eventFilter(watched, event);
}

// MARK: view

GraphView::GraphView(RelationshipScene& scene, const platform::Clock& clock, QWidget* parent)
    : QGraphicsView(&scene, parent), scene_(scene), clock_(clock) {
    setObjectName(QStringLiteral("links.graph.canvas"));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    setViewportUpdateMode(QGraphicsView::SmartViewportUpdate);
    // The camera alone decides what is in view. With an anchor set, Qt would scroll by itself on a
    // zoom or a resize and work against applyCamera.
    setTransformationAnchor(QGraphicsView::NoAnchor);
    setResizeAnchor(QGraphicsView::NoAnchor);
    // Without tracking, moves with no button held would not arrive, and hovering and tooltips
    // depend on them.
    setMouseTracking(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setFocusPolicy(Qt::StrongFocus);
    setDragMode(QGraphicsView::NoDrag);
    setAttribute(Qt::WA_AcceptTouchEvents, false);
    grabGesture(Qt::PinchGesture);
    connect(&scene_, &RelationshipScene::cameraMoved, this, &GraphView::applyCamera);
    connect(&scene_, &RelationshipScene::backgroundChanged, this, [this] { setBackgroundBrush(scene_.backgroundColor()); });
    connect(&scene_, &RelationshipScene::renameRequested, this, &GraphView::openRenameField);
    connect(&scene_, &RelationshipScene::openRenameCommitRequested, this, [this] {
        if (editor_) editor_->finishEditing(true);
    });
    // Coming back to the app is user activity: check on the next turn that frames still arrive.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) QMetaObject::invokeMethod(this, [this] { armRenderProbe(); }, Qt::QueuedConnection);
    });
    scene_.applyAppearance(currentAppearance());
    applyCamera();
}

GraphView::~GraphView() {
    // An editor still open is dropped without its callback, so its text is not committed. Doing it
    // here also comes before the base class destroys the viewport that holds the field. The scene
    // must outlive this view, as the next line still uses it.
    editor_.reset();
    scene_.actions().remove("renderProbe");
}

double GraphView::uptime() const {
    return std::chrono::duration<double>(clock_.steadyNow().time_since_epoch()).count();
}

void GraphView::applyCamera() {
    const auto& camera = scene_.camera();
    setBackgroundBrush(scene_.backgroundColor());
    // The camera's scale is scene units per view point, so the view needs its inverse: a scale of
    // 2 draws at half size. The transform is set first because centring depends on it.
    setTransform(QTransform::fromScale(1 / camera.scale, 1 / camera.scale));
    centerOn(coordinates::toQt(camera.position));
}

// Scene y grows upwards and view y downwards, hence the minus. In an 800 by 600 viewport with the
// camera at (100, 50) and scale 2, the view point (500, 200) gives (300, 250).
graph::Point GraphView::scenePointAt(QPointF viewPoint) const {
    // The camera is the view centre; one view point is `scale` scene points.
    const auto& camera = scene_.camera();
    const QSizeF size = viewport()->size();
    return {camera.position.x + (viewPoint.x() - size.width() / 2) * camera.scale,
            camera.position.y - (viewPoint.y() - size.height() / 2) * camera.scale};
}

void GraphView::paintEvent(QPaintEvent* event) {
    // A paused view also skips the frame record below, so its last completed frame grows older.
    if (paused_) return;
    QGraphicsView::paintEvent(event);
    frameDidComplete();
    // The entrance waits until a frame has really been painted, so that its start isn't spent
    // before anything is on screen.
    if (isActive_ && !scene_.isPaused()) scene_.startEntranceIfPending();
}

void GraphView::drawForeground(QPainter* painter, const QRectF& rect) {
    // The entrance fade: the background laid over the scene, less and less opaque.
    const double opacity = scene_.sceneOpacity();
    if (opacity >= 1) return;
    painter->save();
    // A scene opacity of 0.25 puts the background on top at 0.75.
    painter->setOpacity(1 - opacity);
    painter->fillRect(rect, scene_.backgroundColor());
    painter->restore();
}

void GraphView::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    // The scene learns the new size first; trackViewport may then move the camera, and applyCamera
    // recentres the view even when it didn't.
    scene_.setViewportSize(viewport()->size());
    trackViewport();
    applyCamera();
}

// Returns how far the camera must move so that scene points stay at the same place on the screen.
// If the viewport shrinks from 800 to 600 wide with its left edge fixed, the centre moves by -100,
// and at scale 2 the camera moves by -200.
graph::Point GraphView::cameraCompensation(const QRect& before, const QRect& after, double scale) {
    const double dx = (after.x() + after.width() / 2.0) - (before.x() + before.width() / 2.0);
    const double dy = (after.y() + after.height() / 2.0) - (before.y() + before.height() / 2.0);
    return {dx * scale, -dy * scale};
}

void GraphView::trackViewport() {
    if (!isVisible() || viewport()->width() <= 0 || viewport()->height() <= 0) {
        // Forgetting the old rectangle while hidden means that the next showing starts afresh,
        // with no jump for a size change made meanwhile.
        previousViewportInScreen_.reset();
        return;
    }
    const QRect now(viewport()->mapToGlobal(QPoint(0, 0)), viewport()->size());
    // Only a change of size moves the camera; a window that only moved keeps its picture where it is.
    if (previousViewportInScreen_ && previousViewportInScreen_->size() != now.size()) {
        const auto shift = cameraCompensation(*previousViewportInScreen_, now, scene_.camera().scale);
        if (shift.x != 0 || shift.y != 0) {
            auto camera = scene_.camera();
            camera.position.x += shift.x;
            camera.position.y += shift.y;
            scene_.setCamera(camera);
        }
    }
    previousViewportInScreen_ = now;
}

void GraphView::watchWindow() {
    QWidget* top = window();
    if (top == watchedWindow_) return;
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = top;
    // The remembered rectangle belongs to the old window, and comparing it with the new one would
    // shift the camera.
    previousViewportInScreen_.reset();
    // When the view is a window of its own, its moves are picked up in event() instead of through
    // a filter.
    if (top && top != this) top->installEventFilter(this);
    // In a new window: see that it draws.
    armRenderProbe();
}

bool GraphView::eventFilter(QObject* watched, QEvent* event) {
    // A window that moves without a resize: remember where the viewport is now, once the geometry change
    // (which may carry a resize too) has been handled.
    if (watched == watchedWindow_ && event->type() == QEvent::Move)
        QMetaObject::invokeMethod(this, [this] { trackViewport(); }, Qt::QueuedConnection);
    return QGraphicsView::eventFilter(watched, event);
}

void GraphView::changeEvent(QEvent* event) {
    QGraphicsView::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        // The scene takes on the new colours first, since applyCamera reads the background colour
        // from it.
        scene_.applyAppearance(currentAppearance());
        applyCamera();
    }
}

void GraphView::setActive(bool active) {
    if (active == isActive_) return;
    isActive_ = active;
    if (!active) {
        // Leaving the page: the graph keeps no keyboard focus and nothing stays hovered.
        if (QWidget* focused = QApplication::focusWidget(); focused && (focused == this || isAncestorOf(focused)))
            focused->clearFocus();
        if (TooltipPresenter::shared().owner() == this) TooltipPresenter::shared().hide();
        // Comes before the scene is paused, so the entrance isn't left half faded while the page
        // is away.
        scene_.finishEntrance();
        scene_.clearHover();
    }
    setVisible(active);
    setPaused(!active);
    scene_.setPaused(!active);
    if (active) {
        armRenderProbe();
        // Sprites lost while the page was away are drawn again.
        scene_.pruneDetachedNodes();
        // Back on the page: the keys act on a selection at once, without a click first.
        if (!scene_.selectedIDs().empty() || !scene_.selectedGroupIDs().empty()) setFocus(Qt::OtherFocusReason);
    } else {
        scene_.actions().remove("renderProbe");
        // Removing the action means its callback won't clear the flag. Left set, it would block
        // later probes.
        probePending_ = false;
    }
}

void GraphView::setPaused(bool paused) {
    paused_ = paused;
    if (!paused) viewport()->update();
}

// MARK: watchdog

std::string renderStalledLine(double frameAge, bool viewPaused, bool scenePaused, bool hidden, int recovery) {
    const auto flag = [](bool on) { return on ? "1" : "0"; };
    return "Tessaril graph render stalled: frameAge=" + platform::fixedDecimal(frameAge, 3) +
           " viewPaused=" + flag(viewPaused) + " scenePaused=" + flag(scenePaused) + " hidden=" + flag(hidden) +
           " recovery=" + std::to_string(recovery);
}

// Checks half a second from now whether a frame was painted after this moment. One probe runs at a
// time, so frequent callers such as mouse moves don't pile up timers or push the check back.
void GraphView::armRenderProbe() {
    if (probePending_ || !isActive_ || !window()) return;
    const double armed = uptime();
    probePending_ = true;
    QPointer<GraphView> self(this);
    scene_.actions().after("renderProbe", 0.5, [self, armed] {
        if (!self) return;
        self->probePending_ = false;
        // The offscreen platform counts as active whatever application state it reports, so the
        // probe works there too.
        const bool appActive = QGuiApplication::applicationState() == Qt::ApplicationActive ||
                               QGuiApplication::platformName() == QLatin1String("offscreen");
        if (!self->isActive_ || self->isHidden() || !self->window()->isVisible() || !appActive) return;
        // A frame completed since the probe was armed shows that drawing works. Armed at 10.0 with
        // the last frame at 10.1, nothing is done; with the last frame at 9.8, recovery is tried.
        if (!(armed > self->lastCompletedFrame_)) return;
        self->recoverIfStalled(self->uptime());
    });
    // Qt paints on demand: ask for a frame so that a healthy view answers the probe.
    viewport()->update();
}

bool GraphView::recoverIfStalled(double now) {
    if (!isActive_) return false;
    const double age = now - lastCompletedFrame_;
    if (age < 0.5) return false;
    // Limits recovery to one attempt a second. With the last frame at 10.0, a call at 10.6
    // recovers, and one at 11.2 is turned down because only 0.6 seconds have passed since.
    if (now - lastRecovery_ < 1) return false;
    platform::log(platform::LogLevel::notice, "graph",
                  renderStalledLine(age, paused_, scene_.isPaused(), isHidden(), renderRecoveryCount_ + 1));
    lastRecovery_ = now;
    ++renderRecoveryCount_;
    // The next completed frame sees this flag and logs that drawing has resumed.
    awaitingRecoveryFrame_ = true;
    paused_ = true;
    scene_.setPaused(false);
    // Whatever it was before, the view ends up unpaused; otherwise paintEvent would return early
    // and the update requested below would draw nothing.
    paused_ = false;
    scene_.pruneDetachedNodes();
    viewport()->update();
    return true;
}

void GraphView::frameDidComplete() {
    lastCompletedFrame_ = uptime();
    if (!awaitingRecoveryFrame_) return;
    awaitingRecoveryFrame_ = false;
    char line[100];
    std::snprintf(line, sizeof line, "Tessaril graph rendering resumed: recovery=%d", renderRecoveryCount_);
    platform::log(platform::LogLevel::notice, "graph", line);
}

// MARK: pointer

void GraphView::press(QMouseEvent* event, int clicks) {
    armRenderProbe();
    // A name being edited is committed before the press reaches the scene, so the press acts on
    // the finished rename.
    if (editor_) editor_->finishEditing(true);
    if (event->button() != Qt::LeftButton) return;
    scene_.pointerPressed(scenePointAt(event->position()), clicks, event->modifiers());
    // The scene chooses the drag mode when it handles the press, so the mode can be read only
    // after that call.
    panning_ = scene_.dragMode() == RelationshipScene::DragMode::pan;
    lastPanPoint_ = event->position();
}

void GraphView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        // The right button skips press(); contextMenuEvent commits an open rename and talks to the
        // scene for it.
        QGraphicsView::mousePressEvent(event);
        return;
    }
    press(event, 1);
}

// Qt sends this event in place of the second press, so it goes through the same steps with a click
// count of 2.
void GraphView::mouseDoubleClickEvent(QMouseEvent* event) { press(event, 2); }

void GraphView::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() == Qt::NoButton) {
        scene_.pointerMoved(scenePointAt(event->position()));
        updateTooltip(event->position());
        return;
    }
    armRenderProbe();
    // Pulling a node past the left edge of the view turns the canvas drag into a system drag. That
    // call returns when the system drag is over.
    if (scene_.dragMode() == RelationshipScene::DragMode::node && event->position().x() < 0 && window()) {
        startDragOut();
        return;
    }
    if (panning_) {
        // Panning uses distances in view points. The camera moves during the pan, so the scene
        // point under the pointer would be a shifting reference.
        const QPointF delta = event->position() - lastPanPoint_;
        lastPanPoint_ = event->position();
        scene_.scrollCamera(delta.x(), delta.y());
        return;
    }
    scene_.pointerDragged(scenePointAt(event->position()));
}

void GraphView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    panning_ = false;
    scene_.pointerReleased(scenePointAt(event->position()), event->modifiers());
    updateTooltip(event->position());
}

void GraphView::updateTooltip(QPointF at) {
    auto& presenter = TooltipPresenter::shared();
    const auto hide = [&] {
        // The presenter is shared, so a tooltip that belongs to another widget is left alone.
        if (presenter.owner() == this) presenter.hide();
    };
    // The drawer lies over the canvas, so nodes beneath it give no tooltip.
    if (scene_.drawerRect().contains(at) || !window()) return hide();
    const auto tip = scene_.tooltipAt(scenePointAt(at));
    if (!tip) return hide();
    // The tip comes with a scene rectangle, which is mapped to the viewport and then to the
    // screen, where the presenter places it.
    const QRect inView = mapFromScene(tip->second).boundingRect();
    const QRect global(viewport()->mapToGlobal(inView.topLeft()), inView.size());
    presenter.show(tip->first, global, window(), this, std::nullopt, TooltipPlacement::top);
}

void GraphView::leaveEvent(QEvent* event) {
    // The whole hover goes: the node's, its tooltip's and a favourite heart's.
    scene_.clearHover();
    QGraphicsView::leaveEvent(event);
}

void GraphView::wheelEvent(QWheelEvent* event) {
    armRenderProbe();
    // The wheel only scrolls; a pinch (the native zoom gesture) and the zoom buttons zoom.
    QPointF delta = event->pixelDelta();
    // Plain wheels report no pixel distance. Their angle comes in eighths of a degree, so a usual
    // notch of 120 is 15 degrees and scrolls by 45.
    if (delta.isNull()) delta = QPointF(event->angleDelta()) / 8.0 * 3.0;
    scene_.scrollCamera(delta.x(), delta.y());
}

bool GraphView::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) watchWindow();
    if (event->type() == QEvent::Move && window() == this)
        QMetaObject::invokeMethod(this, [this] { trackViewport(); }, Qt::QueuedConnection);
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            armRenderProbe();
            // Spreading the fingers by 0.25 passes 1 / 1.25 = 0.8, fewer scene units per point and
            // so a closer view. The floor of 0.5 prevents a division by zero at -1 and limits one
            // event to a factor of 2.
            scene_.zoom(1 / std::max(gesture->value() + 1, 0.5), mapFromGlobal(gesture->globalPosition()));
            return true;
        }
    }
    return QGraphicsView::event(event);
}

void GraphView::keyPressEvent(QKeyEvent* event) {
    if (blocksKeyboardInput) return;
    if (!isActive_ || !scene_.handleKey(event->key(), event->modifiers(), event->isAutoRepeat()))
        QGraphicsView::keyPressEvent(event);
}

void GraphView::contextMenuEvent(QContextMenuEvent* event) {
    // A right click keeps what was typed into an open rename field, as a press does.
    if (editor_) editor_->finishEditing(true);
    const auto p = scenePointAt(event->pos());
    // A heart takes the click: no menu, and the focus stays where it was.
    if (!scene_.beginContextClick(p)) return;
    setFocus(Qt::MouseFocusReason);
    auto menu = scene_.buildContextMenu(p);
    if (menu && !menu->isEmpty()) menu->exec(event->globalPos());
}

// MARK: rename

void GraphView::openRenameField(const QString& itemID, const QString& base, const QString& extension,
                                const QRectF& labelRect) {
    // Finishing the previous editor runs its callback, which moves it out of editor_, so the new
    // one doesn't destroy it in the middle of its work.
    if (editor_) editor_->finishEditing(true);
    const QRectF inView = mapFromScene(labelRect).boundingRect();
    const int viewWidth = viewport()->width();
    const int viewHeight = viewport()->height();
    // Normally 220 wide, with 10 to spare on both sides in a smaller viewport but not below 80: a
    // viewport of 200 gives 180.
    const int width = std::min(std::max(viewWidth - 20, 80), 220);
    const int lines = graphLabelLineCount(base, uiFont(12), 3, width - 12);
    const int height = (lines - 1) * 16 + 28;
    // Centres the field on the label and keeps it 8 points from the edges. A label centred at 400
    // puts a 220-wide field at 290. In a viewport too narrow for that, the upper bound becomes 8
    // and the left edge wins.
    const int x = std::min(std::max(static_cast<int>((inView.left() + inView.right() - width) / 2), 8),
                           std::max(viewWidth - width - 8, 8));
    const int y = std::min(std::max(static_cast<int>((inView.top() + inView.bottom() - height) / 2), 8),
                           std::max(viewHeight - height - 8, 8));
    const std::string id = itemID.toStdString();
    QPointer<GraphView> self(this);
    editor_ = std::make_unique<GraphFilenameEditor>(viewport(), base, extension, QRect(x, y, width, height),
                                                    [self, id](std::optional<QString> text) {
                                                        if (!self) return;
                                                        // Runs inside the editor: it is released later.
                                                        if (self->editor_)
                                                            self->finishedEditors_.push_back(std::move(self->editor_));
                                                        // By the next turn of the event loop the editor's
                                                        // own code has returned, and it can be destroyed.
                                                        QMetaObject::invokeMethod(
                                                            self, [self] { if (self) self->finishedEditors_.clear(); },
                                                            Qt::QueuedConnection);
                                                        // Comes last, when editor_ is already empty, so the
                                                        // scene hears of the result with no field open. An
                                                        // empty text means the rename was cancelled.
                                                        self->scene_.finishRename(id, text);
                                                    });
}

// MARK: dragging out

std::vector<std::string>& GraphView::graphDragItemIDs() { return GraphTrashDrag::collectedItemIDs(); }

// Puts the ids in twice, as plain text and under the graph's own type. The canvas recognises its
// items by the plain text, so leaving that out would stop them from being dropped back.
std::unique_ptr<QMimeData> GraphView::dragOutMimeData(const QString& trashToken, const std::vector<std::string>& ids,
                                                      const std::optional<QUrl>& fileURL) {
    std::unique_ptr<QMimeData> mime(makeGraphTrashMimeData(trashToken, fileURL));
    const QByteArray text = QByteArray::fromStdString(graph::graphItemsText(ids));
    mime->setText(QString::fromUtf8(text));
    mime->setData(graphItemsType, text);
    return mime;
}

QPixmap GraphView::dragOutPreview(const std::vector<QImage>& previews, std::size_t count) {
    QImage image(88, 88, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    // Up to three circles, each 9 further right and down; the last drawn first so that the first lies on top.
    for (int c = int(std::min<std::size_t>(previews.size(), 3)) - 1; c >= 0; --c) {
        const double d = 9.0 * c;
        // The discs start at (6, 10), (15, 19) and (24, 28), so the third ends at (72, 76), inside
        // the 88-point picture.
        const QRectF disc(6 + d, 10 + d, 48, 48);
        QPainterPath oval;
        oval.addEllipse(disc);
        painter.save();
        painter.setClipPath(oval);
        painter.fillPath(oval, palette::chromeBackground());
        painter.drawImage(disc.adjusted(1, 1, -1, -1), previews[std::size_t(c)]);
        // Lifts the clip before the ring is drawn, so the outline isn't cut by the disc's edge.
        painter.restore();
        painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.9), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(disc.adjusted(0.75, 0.75, -0.75, -0.75));
    }
    // Counts the dragged items, not the discs: seven items show three discs and the number 7.
    if (count >= 2) {
        // The count on an accent pill at the top right.
        const QRectF badge(43, 3, 30, 20);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette::accent());
        painter.drawRoundedRect(badge, 10, 10);
        painter.setPen(Qt::white);
        painter.setFont(uiFont(11, QFont::Bold));
        painter.drawText(badge, Qt::AlignCenter, QString::number(count));
    }
    // The painter must let go of the image before it is converted.
    painter.end();
    return QPixmap::fromImage(image);
}

// For the 88 by 88 picture this gives (31, 35), rounded from 30.8 and 35.2.
QPoint GraphView::dragOutHotSpot(QSize picture) {
    // The pointer holds the picture 0.35 of its width from the left and 0.4 of its height from the top.
    return QPoint(qRound(0.35 * picture.width()), qRound(0.4 * picture.height()));
}

// Gathers what a drag needs without starting it; empty when the scene has nothing to drag out. It
// also publishes the drag and its ids in shared state, so a caller that gets a result has to end
// the drag, as startDragOut does.
std::optional<GraphView::PreparedDragOut> GraphView::prepareDragOut() {
    auto out = scene_.beginDragOut();
    if (!out) return std::nullopt;
    const std::vector<std::string> ids = out->ids;
    const std::optional<QUrl> fileURL =
        out->fileURL ? std::optional<QUrl>(QUrl::fromLocalFile(QString::fromStdString(out->fileURL->string())))
                     : std::nullopt;
    PreparedDragOut prepared;
    prepared.trashDrag = std::make_shared<GraphTrashDrag>(window(), ids, out->trashCommit());
    prepared.trashDrag->canExport = fileURL.has_value();
    prepared.trashDrag->canCollect = true;
    GraphTrashDrag::current() = prepared.trashDrag;
    graphDragItemIDs() = ids;
    // The token ties the data to the drag object, which therefore has to exist first.
    prepared.mime = dragOutMimeData(prepared.trashDrag->token(), ids, fileURL);
    prepared.trashDrag->preview = dragOutPreview(out->previews, ids.size());
    // The picture is laid down at the drag's preview strength; over the Trash the drag fades it.
    prepared.picture = prepared.trashDrag->fadedPreview(prepared.trashDrag->previewOpacity);
    return prepared;
}

void GraphView::startDragOut() {
    auto prepared = prepareDragOut();
    if (!prepared) return;
    // This copy keeps the drag object alive until the callbacks below have been cleared, even if
    // the shared pointer to the current drag changes meanwhile.
    auto trashDrag = prepared->trashDrag;
    auto* drag = new QDrag(this);
    // The drag takes ownership of the data, hence the release.
    drag->setMimeData(prepared->mime.release());
    const auto follower = attachDragImage(*drag, *trashDrag, dragOutHotSpot(prepared->picture.size()));
    // Blocks until the drop or the cancel while events go on being handled. The follower is held
    // in a local so that it lasts as long.
    drag->exec(trashDrag->execActions());
    trashDrag->ended();  // empties graphDragItemIDs for this collectable drag
    trashDrag->imageChanged = nullptr;  // the follower goes with this call (once it has landed)
    trashDrag->imageLanding = nullptr;
    trashDrag->imageReplaced = nullptr;
}

// MARK: drops

bool GraphView::acceptsDrag(const QMimeData* mime, const QObject* source) const {
    if (!isActive_ || !mime) return false;
    if (draggedGraphItems(mime)) return true;
    // A source widget means the drag began inside this application. Apart from graph items, such
    // drags are refused, so the app's own files aren't imported again.
    if (!canAcceptExternalDrop || source) return false;
    const QList<QUrl> urls = mime->hasUrls() ? mime->urls() : QList<QUrl>{};
    if (std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); })) return true;
    return externalImageDrop && mime->hasImage();
}

std::optional<std::vector<std::string>> GraphView::draggedGraphItems(const QMimeData* mime) const {
    // The graph-items text is read from the plain text alone, whoever started the drag: it only names items
    // to put back on the canvas.
    if (!mime || !mime->hasText()) return std::nullopt;
    auto ids = graph::graphItemIDs(mime->text().toStdString());
    // A list without ids counts as no graph items, and the data is then judged as an outside drop.
    if (!ids || ids->empty()) return std::nullopt;
    return ids;
}

bool GraphView::takesGraphItemsAt(QPointF at) {
    const QRectF bounds(QPointF(0, 0), QSizeF(viewport()->size()));
    if (isActive_ && bounds.contains(at) && !scene_.drawerRect().contains(at)) return true;
    // A refusal also clears the highlighted group, so it doesn't stay lit when the pointer moves
    // over the drawer or off the canvas.
    scene_.setCandidateGroup(std::nullopt);
    return false;
}

bool GraphView::hoverGraphItems(const std::vector<std::string>& ids, QPointF at) {
    if (!takesGraphItemsAt(at)) return false;
    scene_.setCandidateGroup(scene_.dropCandidateGroup(scenePointAt(at), ids));
    return true;
}

bool GraphView::dropGraphItems(const std::vector<std::string>& ids, QPointF at) {
    if (!takesGraphItemsAt(at)) return false;
    const graph::Point p = scenePointAt(at);
    // Prefers the group highlighted while hovering, so the items land where the user was shown
    // they would. It has to be read before the highlight is cleared; without one, the group under
    // the point is used.
    auto group = scene_.candidateGroupID();
    if (!group) group = scene_.groupAt(p);
    scene_.setCandidateGroup(std::nullopt);
    if (!group) {
        if (restoreItem) restoreItem(ids, p);
        return true;
    }
    std::vector<std::string> gaining;
    for (const auto& id : ids) {
        const auto membership = scene_.groupMembershipOf(id);
        // Items already in the group are left out: with a in the group and b outside it, only b is
        // passed on. If none is left, the drop is refused.
        if (!membership || *membership != *group) gaining.push_back(id);
    }
    if (gaining.empty()) return false;
    if (restoreItemToGroup) restoreItemToGroup(gaining, p, *group);
    return true;
}

bool GraphView::updateDropCandidates(const QMimeData* mime, const QObject* source, QPointF at) {
    if (!isActive_) return false;
    if (const auto ids = draggedGraphItems(mime)) return hoverGraphItems(*ids, at);
    if (!acceptsDrag(mime, source)) return false;
    // The pending layout is applied before the hit test, so the node is looked up among the
    // positions after it.
    scene_.applyLayoutReflow();
    scene_.setCandidateCenter(scene_.nodeAt(scenePointAt(at)));
    return true;
}

void GraphView::clearDropCandidates() {
    scene_.setCandidateGroup(std::nullopt);
    scene_.setCandidateCenter(std::nullopt);
}

namespace {

// Graph items are moved onto the canvas; files from outside are copied into the vault.
void acceptAs(QDropEvent* event, bool graphItems) {
    const Qt::DropAction action = graphItems ? Qt::MoveAction : Qt::CopyAction;
    // If the source doesn't offer the wanted action, its own proposal is taken instead of turning
    // the drop down.
    if (event->possibleActions() & action) {
        event->setDropAction(action);
        event->accept();
    } else {
        event->acceptProposedAction();
    }
}

}  // namespace

void GraphView::dragEnterEvent(QDragEnterEvent* event) {
    if (updateDropCandidates(event->mimeData(), event->source(), event->position()))
        acceptAs(event, draggedGraphItems(event->mimeData()).has_value());
    else event->ignore();
}

void GraphView::dragMoveEvent(QDragMoveEvent* event) {
    if (updateDropCandidates(event->mimeData(), event->source(), event->position()))
        acceptAs(event, draggedGraphItems(event->mimeData()).has_value());
    else event->ignore();
}

void GraphView::dragLeaveEvent(QDragLeaveEvent* event) {
    clearDropCandidates();
    QGraphicsView::dragLeaveEvent(event);
}

void GraphView::dropEvent(QDropEvent* event) {
    const QMimeData* mime = event->mimeData();
    const QPointF v = event->position();
    const graph::Point at = scenePointAt(v);
    // Graph items are settled first and return here, so a drag that also carries a file URL isn't
    // imported as an outside file.
    if (const auto ids = draggedGraphItems(mime)) {
        if (dropGraphItems(*ids, v)) acceptAs(event, true);
        else event->ignore();
        return;
    }
    if (!acceptsDrag(mime, event->source())) {
        event->ignore();
        return;
    }
    std::vector<std::filesystem::path> files;
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
    const auto target = scene_.nodeAt(at);
    // Stored before the callbacks run, so the drop point is already there when they handle the
    // files or the picture.
    scene_.setPendingExternalDropPoint(at);
    scene_.setCandidateCenter(std::nullopt);
    // Local files are taken as they are; a picture without one is handed over as its data.
    bool taken = false;
    if (!files.empty())
        taken = externalDrop && externalDrop(files, target);
    else if (externalImageDrop && mime->hasImage())
        taken = externalImageDrop(qvariant_cast<QImage>(mime->imageData()), target);
    if (taken) acceptAs(event, false);
    else event->ignore();
}

}  // namespace tessaril::ui::canvas
