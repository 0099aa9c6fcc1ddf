/*
 * Sizes and paints the characters that stand for attachments in a QTextDocument. The layout first
 * asks for a size, then calls back to draw in the rectangle it made from that size. Each call
 * looks the attachment up again from the character format and keeps no state in between, so a
 * changed picture shows at the next paint, but a changed size needs a new layout.
 */
#include "ui/editor/MarkdownAttachmentObject.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>

#include "markdown/model/MarkdownDocument.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;

namespace {

// Returns a shared pointer, so the attachment outlives the call. A format without one gives null,
// which callers treat as nothing to size or draw.
std::shared_ptr<md::MarkdownAttachment> attachmentOf(QTextDocument* document, const QTextFormat& format) {
    const md::Attributes attributes = md::MarkdownDocument::attributes(format.toCharFormat(), document);
    const QVariant value = attributes.value(md::DisplayKey::attachment);
    if (!value.canConvert<md::MarkdownAttachmentRef>()) return nullptr;
    return value.value<md::MarkdownAttachmentRef>().object;
}

// The column for an attachment: a text width of 700 with a document margin of 4 leaves 700 - 8 -
// 16 = 676. An unset text width is not positive, so the page width stands in, and the result never
// drops below 40.
double availableWidth(QTextDocument* document) {
    const double width = document->textWidth() > 0 ? document->textWidth() : document->pageSize().width();
    return std::max(width - 2 * document->documentMargin() - 16, 40.0);
}

}  // namespace

QSizeF MarkdownAttachmentObject::intrinsicSize(QTextDocument* document, int, const QTextFormat& format) {
    const auto attachment = attachmentOf(document, format);
    if (!attachment) return QSizeF(0, 0);
    const double limit = availableWidth(document);
    if (const auto* image = dynamic_cast<md::MarkdownImageAttachment*>(attachment.get());
        image && !image->sourceImage.isNull()) {
        // Bounds set on the attachment win over the image's own size, which is taken in device
        // independent units. At a limit of 676, a 1352 × 800 image becomes 676 × 400.
        QSizeF size = attachment->bounds.isEmpty() ? image->sourceImage.deviceIndependentSize() : attachment->bounds;
        if (size.width() > limit) size *= limit / size.width();
        return size;
    }
    if (const auto* extension = dynamic_cast<md::MarkdownExtensionAttachment*>(attachment.get())) {
        // The picture (or its card) at its bounds; a wide one shrinks to the column, keeping its proportions.
        QSizeF size = extension->bounds.isEmpty() ? md::MarkdownExtensionAttachment::placeholderSize(extension->kind)
                                                  : extension->bounds;
        if (size.width() > limit) size *= limit / size.width();
        return size;
    }
    if (!attachment->bounds.isEmpty()) return attachment->bounds;
    // With neither picture nor bounds, a strip 48 high across the column leaves room for the label
    // box.
    return QSizeF(limit, 48);
}

double MarkdownAttachmentObject::descent(QTextDocument* document, const QTextFormat& format, double height) {
    const auto attachment = attachmentOf(document, format);
    const auto* extension = dynamic_cast<md::MarkdownExtensionAttachment*>(attachment.get());
    // Only a negative boundsY reaches below the baseline. The height check also keeps the division
    // below from dividing by zero.
    if (!extension || extension->boundsY >= 0 || extension->bounds.height() <= 0) return 0;
    // The offset scales with the picture when the column shrinks it.
    return std::min(-extension->boundsY * height / extension->bounds.height(), height);
}

void MarkdownAttachmentObject::drawObject(QPainter* painter, const QRectF& rect, QTextDocument* document, int,
                                          const QTextFormat& format) {
    const auto attachment = attachmentOf(document, format);
    if (!attachment) return;
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setRenderHint(QPainter::Antialiasing);
    if (auto* image = dynamic_cast<md::MarkdownImageAttachment*>(attachment.get());
        image && !image->sourceImage.isNull()) {
        image->drawPrepared(*painter, rect);
    } else if (const auto* extension = dynamic_cast<md::MarkdownExtensionAttachment*>(attachment.get())) {
        // The picture, or its loading or failure card until there is one.
        if (!extension->image.isNull()) painter->drawImage(rect, extension->image);
        else painter->drawImage(rect, extension->placeholderCard(std::max(painter->device()->devicePixelRatioF(), 1.0)));
    } else {
        // Not drawn yet (no renderer, or an image still on its way): a quiet box with what it stands for.
        painter->setPen(QPen(md::MarkdownTheme::grayBlockColor(), 1, Qt::DashLine));
        painter->setBrush(md::MarkdownTheme::codeBackgroundColor());
        // The half unit inset keeps the 1 wide outline inside the rectangle.
        painter->drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        QString label = attachment->toolTip;
        if (const auto* extension = dynamic_cast<md::MarkdownExtensionAttachment*>(attachment.get()))
            label = extension->source;
        painter->setPen(md::MarkdownTheme::secondaryLabelColor());
        QFont font = md::MarkdownTheme::codeFont();
        painter->setFont(font);
        painter->drawText(rect.adjusted(10, 6, -10, -6), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, label);
    }
    painter->restore();
}

}  // namespace tessaril::ui::editor
