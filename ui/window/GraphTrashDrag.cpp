#include "ui/window/GraphTrashDrag.hpp"

#include <QUuid>

namespace tessaril::ui {

GraphTrashDrag::GraphTrashDrag(QWidget* window, std::vector<std::string> ids, std::function<void()> commit)
    : token_(QUuid::createUuid().toString(QUuid::WithoutBraces)), window_(window), ids_(std::move(ids)),
      commit_(std::move(commit)) {}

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
    previewOpacity = over ? (canExport ? 0.5 : 0.35) : (canExport ? 1.0 : 0.75);
}

void GraphTrashDrag::runCommit() {
    auto commit = std::move(commit_);
    commit_ = nullptr;
    if (commit) commit();
}

void GraphTrashDrag::ended() {
    if (targetChanged) targetChanged(false);
    auto& now = current();
    if (now.get() == this) now.reset();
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
