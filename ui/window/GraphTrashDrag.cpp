/*
 * Carries a drag from its start to its end: one object holds the drag's ids, its commit and its
 * preview strength, and a window shows the picture at the pointer where the platform allows it.
 * The two meet through the callbacks set in `showDragImages`: a fade step or a swapped preview
 * pushes a new pixmap, and a landing pushes a target frame. A drop target first matches the mime
 * token against the shared `current()` slot with `validTrashDrag`. `ended()` empties that slot,
 * which also stops a fade still running.
 */
#include "ui/window/GraphTrashDrag.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QUuid>

#include <cmath>

namespace tessaril::ui {

namespace {

// Shared by the fade and the landing: 12 steps of 16 ms make each last about 192 ms.
constexpr int kFadeSteps = 12;
constexpr int kFadeStepMilliseconds = 16;

// Maps 0 to 0 and 1 to 1 with no slope at either end. A quarter of the way, 3/12, gives 0.0625 ×
// 2.5 = 0.15625. `t` is expected within 0 to 1.
double smoothstep(double t) { return t * t * (3 - 2 * t); }

}  // namespace

GraphTrashDrag::GraphTrashDrag(QWidget* window, std::vector<std::string> ids, std::function<void()> commit)
    : token_(QUuid::createUuid().toString(QUuid::WithoutBraces)), window_(window), ids_(std::move(ids)),
      commit_(std::move(commit)) {}

GraphTrashDrag::~GraphTrashDrag() = default;

// Returned by reference, so the caller can install, replace or reset the one shared slot.
std::shared_ptr<GraphTrashDrag>& GraphTrashDrag::current() {
    static std::shared_ptr<GraphTrashDrag> drag;
    return drag;
}

std::vector<std::string>& GraphTrashDrag::collectedItemIDs() {
    static std::vector<std::string> ids;
    return ids;
}

// A drag that can be collected but not exported gets copy and move inside the application and
// nothing outside it.
Qt::DropActions GraphTrashDrag::operationMask(bool withinApplication) const {
    if (withinApplication) return (canExport || canCollect) ? (Qt::CopyAction | Qt::MoveAction) : Qt::MoveAction;
    return canExport ? Qt::CopyAction : Qt::IgnoreAction;
}

void GraphTrashDrag::setOverTrash(bool over) {
    // Repeated calls with the same state must not restart a fade under way.
    if (isOverTrash_ == over) return;
    isOverTrash_ = over;
    cancelFade();
    // Starting from the reached opacity avoids a jump when the pointer turns back. An exporting
    // drag halfway from 1.0 to 0.5 stands at 0.75 and returns to 1.0 from there.
    fadeFrom_ = previewOpacity;
    fadeTo_ = over ? (canExport ? 0.5 : 0.35) : (canExport ? 1.0 : 0.75);
    fadeStep_ = 0;
    fade_ = std::make_unique<QTimer>();
    fade_->setTimerType(Qt::PreciseTimer);
    fade_->setInterval(kFadeStepMilliseconds);
    QObject::connect(fade_.get(), &QTimer::timeout, fade_.get(), [this] { fadeStep(); });  // the timer goes with the drag
    fade_->start();
}

bool GraphTrashDrag::isFading() const { return fade_ && fade_->isActive(); }

void GraphTrashDrag::fadeStep() {
    // Another holder of the shared pointer can keep this object alive after the slot has moved on,
    // so the timer may still fire.
    if (current().get() != this) {  // replaced or ended: nothing more is touched
        fade_->stop();
        return;
    }
    ++fadeStep_;
    // The last step assigns the target itself, so no rounding error remains. From 1.0 to 0.5, step
    // 3 gives 1.0 − 0.5 × 0.15625 = 0.921875.
    previewOpacity = fadeStep_ == kFadeSteps
                         ? fadeTo_
                         : fadeFrom_ + (fadeTo_ - fadeFrom_) * smoothstep(double(fadeStep_) / kFadeSteps);
    if (fadeStep_ >= kFadeSteps) fade_->stop();
    if (imageChanged) imageChanged(fadedPreview(previewOpacity));
}

void GraphTrashDrag::cancelFade() {
    // The timer may be the one whose step is running: it is stopped here and goes with the next fade or the drag.
    if (fade_) fade_->stop();
}

void GraphTrashDrag::replacePreview(const QPixmap& image, QPoint hotSpot) {
    preview = image;
    if (imageReplaced) imageReplaced(fadedPreview(previewOpacity), hotSpot);
}

QPixmap GraphTrashDrag::fadedPreview(double opacity) const {
    // `size()` counts device pixels, so the copy takes over the ratio too: a 176 × 176 preview at
    // ratio 2 still shows as 88 × 88 points.
    const qreal ratio = preview.isNull() ? 1.0 : preview.devicePixelRatio();
    QPixmap image(preview.isNull() ? QSize(88, 88) : preview.size());
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    if (!preview.isNull()) {
        QPainter painter(&image);
        painter.setOpacity(opacity);
        painter.drawPixmap(0, 0, preview);
    }
    return image;
}

void GraphTrashDrag::runCommit() {
    cancelFade();
    auto commit = std::move(commit_);
    // A moved-from `std::function` has an unspecified value, so it is nulled explicitly; a second
    // call, even from inside the commit, then finds nothing to run.
    commit_ = nullptr;
    if (commit) commit();
}

void GraphTrashDrag::ended() {
    if (canCollect) collectedItemIDs().clear();
    cancelFade();
    if (targetChanged) targetChanged(false);
    auto& now = current();
    // This may drop the last reference and destroy the drag, so no member may be touched after it.
    if (now.get() == this) now.reset();
}

// The drag is only read here and no reference to it is kept; later images arrive through its
// callbacks.
DragImageFollower::DragImageFollower(GraphTrashDrag& drag, QPoint hotSpot)
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                           Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint),
      hotSpot_(hotSpot) {
    setObjectName("drag.imageFollower");
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setImage(drag.fadedPreview(drag.previewOpacity));
    tracking_.setInterval(16);
    QObject::connect(&tracking_, &QTimer::timeout, this, [this] { follow(QCursor::pos()); });
    tracking_.start();
    landing_.setTimerType(Qt::PreciseTimer);
    landing_.setInterval(kFadeStepMilliseconds);
    QObject::connect(&landing_, &QTimer::timeout, this, [this] { stepLanding(); });
}

DragImageFollower::~DragImageFollower() = default;

void DragImageFollower::setImage(const QPixmap& image) {
    image_ = image;
    // During a landing `stepLanding` owns the geometry, so a late image changes only the picture.
    if (!isLanding()) resize(image_.deviceIndependentSize().toSize());
    update();
}

void DragImageFollower::setImage(const QPixmap& image, QPoint hotSpot) {
    hotSpot_ = hotSpot;
    setImage(image);
    // Moves at once, since the new hot spot would otherwise show at the old place until the next
    // tracking tick.
    follow(QCursor::pos());
}

void DragImageFollower::follow(QPoint pointer) {
    if (!isLanding()) move(pointer - hotSpot_);
}

void DragImageFollower::shrinkInto(const QRect& target) {
    tracking_.stop();
    landingFrom_ = geometry();
    landingTo_ = target;
    // A step of 0 or more is what `isLanding()` tests, so from here on `follow` and the resize in
    // `setImage` do nothing.
    landingStep_ = 0;
    landing_.start();
}

void DragImageFollower::stepLanding() {
    if (!isLanding()) return;
    ++landingStep_;
    const double s = smoothstep(double(landingStep_) / kFadeSteps);
    // A width going from 88 to 4 is 46 at step 6, where the curve gives 0.5.
    const auto along = [s](int from, int to) { return static_cast<int>(std::lround(from + (to - from) * s)); };
    const QRect frame = landingStep_ >= kFadeSteps
                            ? landingTo_
                            : QRect(QPoint(along(landingFrom_.left(), landingTo_.left()), along(landingFrom_.top(), landingTo_.top())),
                                    QSize(along(landingFrom_.width(), landingTo_.width()),
                                          along(landingFrom_.height(), landingTo_.height())));
    setGeometry(frame);
    update();
    if (landingStep_ < kFadeSteps) return;
    landing_.stop();
    landingStep_ = -1;
    hide();
    // The landing timer is a member and its slot may be running, so deletion waits for the event
    // loop.
    if (released_) deleteLater();
}

// Deletes the object itself unless it is landing, so the follower must live on the heap and the
// caller must not use it afterwards.
void DragImageFollower::release() {
    tracking_.stop();
    if (isLanding()) {
        released_ = true;  // goes after its last step
        return;
    }
    delete this;
}

bool DragImageFollower::isAvailable() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

void DragImageFollower::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Source mode replaces the old pixels with clear ones; blending a transparent fill over them
    // would change nothing.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // While landing the window shrinks and the image with it.
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The target is in window points and the source in the pixmap's own pixels, so the whole image
    // is scaled to the window at any device ratio.
    painter.drawPixmap(QRectF(rect()), image_, QRectF(QPointF(0, 0), QSizeF(image_.size())));
}

DragImageFollowerHandle attachDragImage(QDrag& qdrag, GraphTrashDrag& drag, QPoint hotSpot) {
    if (!DragImageFollower::isAvailable()) {
        qdrag.setPixmap(drag.fadedPreview(drag.previewOpacity));
        qdrag.setHotSpot(hotSpot);
        return nullptr;
    }
    DragImageFollowerHandle follower(new DragImageFollower(drag, hotSpot));
    QPixmap clear(1, 1);
    clear.fill(Qt::transparent);
    qdrag.setPixmap(clear);
    qdrag.setHotSpot(QPoint(0, 0));
    showDragImages(drag, *follower);
    // Placed before it is shown, so it does not first appear away from the pointer.
    follower->follow(QCursor::pos());
    follower->show();
    return follower;
}

void showDragImages(GraphTrashDrag& drag, DragImageFollower& follower) {
    // The drag can outlive the follower, so each callback holds a `QPointer` and does nothing once
    // the window is gone.
    drag.imageChanged = [window = QPointer<DragImageFollower>(&follower)](const QPixmap& image) {
        if (window) window->setImage(image);
    };
    drag.imageReplaced = [window = QPointer<DragImageFollower>(&follower)](const QPixmap& image, QPoint hotSpot) {
        if (window) window->setImage(image, hotSpot);
    };
    drag.imageLanding = [window = QPointer<DragImageFollower>(&follower)](const QRect& target) {
        if (window) window->shrinkInto(target);
    };
}

QMimeData* makeGraphTrashMimeData(const QString& token, const std::optional<QUrl>& fileURL) {
    auto* mime = new QMimeData;
    mime->setData(kGraphTrashItemsMimeType, token.toUtf8());
    if (fileURL) {
        mime->setUrls({*fileURL});
        mime->setData(kManagedItemsMimeType, QByteArray());
    }
    return mime;
}

std::shared_ptr<GraphTrashDrag> validTrashDrag(const QMimeData* mime, QWidget* targetWindow) {
    const auto& drag = GraphTrashDrag::current();
    if (!drag || !mime) return nullptr;
    if (drag->window() != (targetWindow ? targetWindow->window() : nullptr)) return nullptr;
    if (!mime->hasFormat(kGraphTrashItemsMimeType)) return nullptr;
    if (QString::fromUtf8(mime->data(kGraphTrashItemsMimeType)) != drag->token()) return nullptr;
    if (drag->ids().empty()) return nullptr;
    // Returns a share of the ownership, so the drag stays alive for the caller even if `ended()`
    // clears the slot meanwhile.
    return drag;
}

}  // namespace tessaril::ui
