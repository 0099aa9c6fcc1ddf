#include "ui/editor/MarkdownPDFExportIcon.hpp"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <memory>

// The resource lives in a static library: its registration is asked for by name.
static void registerEditorIconResources() { Q_INIT_RESOURCE(editor_icons); }

namespace tessaril::ui::editor::MarkdownPDFExportIcon {

namespace {

// Decoded once and kept until the app ends; null when the resource is missing or is not a valid SVG.
QSvgRenderer* renderer() {
    static const std::unique_ptr<QSvgRenderer> shared = []() -> std::unique_ptr<QSvgRenderer> {
        registerEditorIconResources();
        QFile file(QStringLiteral(":/editor/file-earmark-pdf.svg"));
        if (!file.open(QIODevice::ReadOnly)) return nullptr;
        auto decoded = std::make_unique<QSvgRenderer>(file.readAll());
        if (!decoded->isValid()) return nullptr;
        decoded->setAspectRatioMode(Qt::KeepAspectRatio);
        return decoded;
    }();
    return shared.get();
}

}  // namespace

bool exists() { return renderer() != nullptr; }

QImage image(int pixels, const QColor& color) {
    QSvgRenderer* svg = renderer();
    if (!svg || pixels <= 0) return {};
    QImage picture(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    svg->render(&painter, QRectF(0, 0, pixels, pixels));
    // A template: the shape's coverage kept, its own colour replaced.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(picture.rect(), color);
    painter.end();
    return picture;
}

void paint(QPainter& painter, const QRectF& rect, const QColor& color) {
    if (!exists() || rect.isEmpty()) return;
    const double side = std::min(rect.width(), rect.height());
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QImage picture = image(int(std::ceil(side * ratio)), color);
    const QRectF target(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
    painter.drawImage(target, picture, QRectF(picture.rect()));
}

}  // namespace tessaril::ui::editor::MarkdownPDFExportIcon
