#include "ui/window/GraphTrashDrag.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QUuid>

namespace tessaril::ui {

namespace {

constexpr int kFadeSteps = 12;
constexpr int kFadeStepMilliseconds = 16;

double smoothstep(double t) { return t * t * (3 - 2 * t); }

}  // namespace

GraphTrashDrag::GraphTrashDrag(QWidget* window, std::vector<std::string> ids, std::function<void()> commit)
    : token_(QUuid::createUuid().toString(QUuid::WithoutBraces)), window_(window), ids_(std::move(ids)),
      commit_(std::move(commit)) {}

GraphTrashDrag::~GraphTrashDrag() = default;

std::shared_ptr<GraphTrashDrag>& GraphTrashDrag::current() {
    static std::shared_ptr<GraphTrashDrag> drag;
    return drag;
}

Qt::DropActions GraphTrashDrag::operationMask(bool withinApplication) const {
    if (withinApplication) return (canExport || canCollect) ? (Qt::CopyAction | Qt::MoveAction) : Qt::MoveAction;
    return canExport ? Qt::CopyAction : Qt::IgnoreAction;
}

void GraphTrashDrag::setOverTrash(bool over) {
    if (isOverTrash_ == over) return;
    isOverTrash_ = over;
    cancelFade();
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
    if (current().get() != this) {  // replaced or ended: nothing more is touched
        fade_->stop();
        return;
    }
    ++fadeStep_;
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

QPixmap GraphTrashDrag::fadedPreview(double opacity) const {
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
    commit_ = nullptr;
    if (commit) commit();
}

void GraphTrashDrag::ended() {
    cancelFade();
    if (targetChanged) targetChanged(false);
    auto& now = current();
    if (now.get() == this) now.reset();
}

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
}

DragImageFollower::~DragImageFollower() = default;

void DragImageFollower::setImage(const QPixmap& image) {
    image_ = image;
    resize(image_.deviceIndependentSize().toSize());
    update();
}

void DragImageFollower::follow(QPoint pointer) { move(pointer - hotSpot_); }

bool DragImageFollower::isAvailable() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

void DragImageFollower::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawPixmap(0, 0, image_);
}

std::unique_ptr<DragImageFollower> attachDragImage(QDrag& qdrag, GraphTrashDrag& drag, QPoint hotSpot) {
    if (!DragImageFollower::isAvailable()) {
        qdrag.setPixmap(drag.fadedPreview(drag.previewOpacity));
        qdrag.setHotSpot(hotSpot);
        return nullptr;
    }
    auto follower = std::make_unique<DragImageFollower>(drag, hotSpot);
    QPixmap clear(1, 1);
    clear.fill(Qt::transparent);
    qdrag.setPixmap(clear);
    qdrag.setHotSpot(QPoint(0, 0));
    drag.imageChanged = [window = follower.get()](const QPixmap& image) { window->setImage(image); };
    follower->follow(QCursor::pos());
    follower->show();
    return follower;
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
    return drag;
}

}  // namespace tessaril::ui
