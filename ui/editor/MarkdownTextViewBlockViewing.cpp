// Tables and Mermaid diagrams of a note: the copy and enlarge buttons at the top right of each, the copy
// onto the clipboard and the opening of the enlarged viewer.

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTextLayout>
#include <QTextObjectInterface>

#include "localization/L10n.hpp"
#include "markdown/extensions/MarkdownWebExtensionRenderer.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownDocument.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownBlockPreview.hpp"
#include "ui/editor/MarkdownBlockViewing.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;

namespace {

QString localizedText(const char* key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}

// Returns null for a position outside the text, for a character without an attachment and for an
// attachment of another class, so callers can pass in a position unchecked and test just the
// result.
std::shared_ptr<md::MarkdownExtensionAttachment> extensionAt(const md::AttributedText& text, qsizetype index) {
    if (index < 0 || index >= text.length()) return nullptr;
    const QVariant value = text.attribute(md::DisplayKey::attachment, index);
    if (!value.canConvert<md::MarkdownAttachmentRef>()) return nullptr;
    return std::dynamic_pointer_cast<md::MarkdownExtensionAttachment>(value.value<md::MarkdownAttachmentRef>().object);
}

// An empty array stands for failure, whether the image is null or the format cannot be written.
QByteArray encodedPicture(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, format)) return {};
    return bytes;
}

// Holds the same Markdown twice, under the editor's own type and as plain text for other apps. The
// caller owns the object until it hands it to QClipboard::setMimeData, which takes ownership.
QMimeData* markdownData(const QString& markdown) {
    auto* data = new QMimeData;
    data->setData(MarkdownNativeTextView::markdownMimeType(), markdown.toUtf8());
    data->setText(markdown);
    return data;
}

// A table or Mermaid diagram of the text, found without layout. `anchor` is a diagram's picture character
// (-1 for a table).
struct ListedBlock {
    // "table:" and the table's own id, or "diagram:" and the picture's position. A diagram at
    // character 120 is "diagram:120", so text typed before it gives it a new id and with that new
    // buttons.
    QString id;
    QString kind;
    // For a diagram this is the whole paragraph around the picture, which is what gets turned into
    // Markdown; `anchor` alone marks the picture.
    TextRange range;
    qsizetype anchor = -1;
};

// Tables first, then diagrams, each in text order.
std::vector<ListedBlock> listedBlocks(const md::AttributedText& text) {
    std::vector<ListedBlock> listed;
    const TextRange whole{0, text.length()};
    text.enumerateAttribute(Key::tableID(), whole, [&](TextRange run, const QVariant& id) {
        if (id.typeId() == QMetaType::QString)
            listed.push_back(ListedBlock{QStringLiteral("table:") + id.toString(), QStringLiteral("table"), run});
    });
    text.enumerateAttribute(md::DisplayKey::attachment, whole, [&](TextRange run, const QVariant&) {
        // One run may cover several characters, so each is looked at separately and two
        // neighbouring diagrams get an entry each.
        for (qsizetype index = run.location; index < run.end(); ++index) {
            const auto extension = extensionAt(text, index);
            if (!extension || extension->kind != md::MarkdownExtensionKind::mermaid) continue;
            listed.push_back(ListedBlock{QStringLiteral("diagram:") + QString::number(index), QStringLiteral("diagram"),
                                         text.paragraphRange(index), index});
        }
    });
    return listed;
}

}  // namespace

QRectF markdownBlockButtonFrame(const QRectF& block, double rightOffset) {
    // For a block from x 20 to 580 and an offset of 32 the button starts at 548. For a block from
    // 20 to 40 the sum gives 8, and the maximum moves the button back to the block's left edge at
    // 20.
    return QRectF(std::max(block.left(), block.right() - rightOffset), block.top() + 3, 28, 28);
}

MarkdownBlockActionButton::MarkdownBlockActionButton(const QString& symbol, const QString& helpText, QWidget* parent)
    : MarkdownImageControlButton(symbol, parent), symbol_(symbol), helpText_(helpText) {
    setAccessibleName(helpText);
    attachTooltip(this, helpText, TooltipPlacement::top);
    feedback_.setSingleShot(true);
    feedback_.setInterval(1500);
    // Undoes showCopiedFeedback: the symbol and the accessible name go back to those given at
    // construction.
    QObject::connect(&feedback_, &QTimer::timeout, this, [this] {
        setSymbolName(symbol_);
        setAccessibleName(helpText_);
    });
    QObject::connect(this, &QToolButton::clicked, this, [this] {
        // `onClick` is read at the time of the click, so it can be set after construction, as
        // updateBlockViewingButtons does.
        if (onClick) onClick();
    });
}

void MarkdownBlockActionButton::paintEvent(QPaintEvent* event) {
    // Taken from the palette at each paint, so the symbol follows a change of the appearance.
    tint = palette::secondaryText();
    MarkdownImageControlButton::paintEvent(event);
}

void MarkdownBlockActionButton::showCopiedFeedback() {
    setSymbolName(QStringLiteral("checkmark"));
    setAccessibleName(localizedText("已复制"));
    // Another copy within the 1.5 seconds starts the time afresh, so the check mark stays for the
    // full time after the last one.
    feedback_.start();
}

// Measures tables and diagrams in viewport coordinates, in the order of listedBlocks. With
// `within` set, blocks outside that range are skipped before any measuring; without it the whole
// note is measured, which the copy and the enlarged viewer need to find a block off screen.
std::vector<MarkdownNativeTextView::ViewableBlock> MarkdownNativeTextView::viewableBlocks(std::optional<TextRange> within) const {
    std::vector<ViewableBlock> blocks;
    if (text_.isEmpty() || !document()->documentLayout()) return blocks;
    const double inset = document()->documentMargin();
    const double left = inset - horizontalScrollBar()->value();
    const double width = std::max(viewport()->width() - 2 * inset, 1.0);
    // A table's block reaches the unzoomed cell padding above the first row's text and below the last row's,
    // whatever the reading zoom, so its buttons keep their place.
    const double padding = md::MarkdownTheme::attachmentBaselineOffset(1);
    auto* handler = document()->documentLayout()->handlerForObject(md::MarkdownDocument::kAttachmentObjectType);
    for (const ListedBlock& listed : listedBlocks(text_)) {
        // A diagram counts by its picture character, not by the paragraph around it. The test
        // below includes both ends, so a block that just touches the range is still measured.
        const TextRange reach = listed.anchor < 0 ? listed.range : TextRange{listed.anchor, 1};
        if (within && (reach.end() < within->location || reach.location > within->end())) continue;
        if (listed.anchor < 0) {
            const QRectF box = rangeRect(listed.range);
            blocks.push_back(ViewableBlock{listed.id, listed.kind, listed.range,
                                           QRectF(left, box.top() - padding, width, box.height() + 2 * padding)});
            continue;
        }
        // A diagram: its drawn picture, from the picture's top edge.
        const int index = int(listed.anchor);
        const QTextBlock block = document()->findBlock(index);
        // A diagram that cannot be measured is left out of the result, so its buttons stay hidden
        // and copyViewableBlock reports false for it.
        if (!handler || !block.isValid() || !block.layout()) continue;
        const QTextLine line = block.layout()->lineForTextPosition(index - block.position());
        if (!line.isValid()) continue;
        QTextCursor cursor(document());
        cursor.setPosition(index);
        // With one character selected, charFormat() is the format of the picture character itself,
        // from which the handler works out the size.
        cursor.setPosition(index + 1, QTextCursor::KeepAnchor);
        const QSizeF size = handler->intrinsicSize(document(), index, cursor.charFormat());
        // The picture stands on the baseline of its line. With the block at y 300, the line at 0,
        // an ascent of 210, a height of 200 and a scroll of 100, the top is 300 + 0 + 210 - 200 -
        // 100 = 210.
        const double top = block.layout()->position().y() + line.y() + line.ascent() - size.height() -
                           verticalScrollBar()->value();
        blocks.push_back(ViewableBlock{listed.id, listed.kind, listed.range, QRectF(left, top, width, size.height())});
    }
    return blocks;
}

void MarkdownNativeTextView::updateBlockViewingButtons() {
    if (isPDFExportView) {
        for (auto& [key, button] : blockViewingButtons_)
            if (button) {
                button->hide();
                button->deleteLater();
            }
        blockViewingButtons_.clear();
        return;
    }
    // Every block has its buttons, so automation and screen readers find them anywhere in the note. Only the
    // blocks on screen are laid out and placed, which keeps a long note's pass short; the others' buttons
    // wait hidden, a running check mark included, until scrolling brings them back.
    std::map<QString, QRectF> placed;
    for (const ViewableBlock& block : viewableBlocks(visibleTextRange())) placed.emplace(block.id, block.rect);
    std::map<QString, QPointer<MarkdownBlockActionButton>> kept;
    const std::vector<ListedBlock> listed =
        text_.isEmpty() || !document()->documentLayout() ? std::vector<ListedBlock>{} : listedBlocks(text_);
    for (const ListedBlock& block : listed) {
        const auto where = placed.find(block.id);
        for (const MarkdownBlockButtonSpec& spec : kMarkdownBlockButtons) {
            // Each block has one entry per button, such as "diagram:120:copy". An entry found
            // under its key is reused with the handler it already has, which stays right because
            // the key contains the block id.
            const QString key = block.id + u':' + QLatin1String(spec.id);
            QPointer<MarkdownBlockActionButton> button;
            if (auto found = blockViewingButtons_.find(key); found != blockViewingButtons_.end() && found->second) {
                button = found->second;
                blockViewingButtons_.erase(found);
            } else {
                button = new MarkdownBlockActionButton(QString::fromLatin1(spec.symbol), localizedText(spec.helpKey),
                                                       viewport());
                button->setObjectName(QStringLiteral("markdown.") + block.kind + u'.' + QLatin1String(spec.id));
                const QString blockID = block.id;
                const bool copies = QLatin1String(spec.id) == QLatin1String("copy");
                QPointer<MarkdownNativeTextView> weakView(this);
                // A diagram's picture can arrive long after the click, when the button may already
                // be deleted, so the answer reaches it through a weak pointer.
                QPointer<MarkdownBlockActionButton> weakButton(button);
                button->onClick = [weakView, weakButton, blockID, copies] {
                    if (!weakView) return;
                    if (!copies) return weakView->presentViewableBlock(blockID);
                    weakView->copyViewableBlock(blockID, QGuiApplication::clipboard(), [weakButton](bool written) {
                        if (written && weakButton) weakButton->showCopiedFeedback();
                    });
                };
            }
            if (where == placed.end()) {
                button->hide();
            } else {
                const QRect frame = markdownBlockButtonFrame(where->second, spec.rightOffset).toRect();
                if (button->geometry() != frame) button->setGeometry(frame);
                button->show();
            }
            kept[key] = button;
        }
    }
    // What is left here belongs to blocks that are gone from the text or have a new id.
    for (auto& [key, button] : blockViewingButtons_)
        if (button) {
            button->hide();
            button->deleteLater();
        }
    blockViewingButtons_ = std::move(kept);
}

// `done` tells whether the Markdown reached the clipboard, not whether a picture did. It gets
// false when the block is not found, the clipboard is null or the range runs past the text, and
// for a diagram it can be called after this method has returned.
void MarkdownNativeTextView::copyViewableBlock(const QString& id, QClipboard* clipboard, std::function<void(bool)> done) {
    const auto finish = [done](bool written) {
        if (done) done(written);
    };
    std::optional<ViewableBlock> found;
    for (const ViewableBlock& block : viewableBlocks())
        if (block.id == id) found = block;
    if (!found || !clipboard || found->range.end() > text_.length()) return finish(false);
    const QString markdown = md::MarkdownCodec::markdown(text_.substring(found->range));
    if (found->kind == QStringLiteral("table")) {
        QMimeData* data = markdownData(markdown);
        QTextCursor cursor(document());
        cursor.setPosition(int(found->range.location));
        cursor.setPosition(int(found->range.end()), QTextCursor::KeepAnchor);
        // The HTML comes from the laid-out document rather than from the Markdown, so apps that
        // take rich text receive a formatted table.
        const QString html = QTextDocumentFragment(cursor).toHtml();
        if (!html.isEmpty()) data->setHtml(html);
        clipboard->setMimeData(data);
        return finish(true);
    }
    const auto extension = extensionAt(text_, found->range.location);
    if (!extension) return finish(false);
    const bool dark = isDarkAppearance();
    // The Markdown goes on the clipboard at once; the picture joins it when there is one.
    QMimeData* first = markdownData(markdown);
    clipboard->setMimeData(first);
    // QClipboard owns the data now and deletes it when something else is copied, which clears this
    // pointer.
    QPointer<QMimeData> placed(first);
    QPointer<QClipboard> weakClipboard(clipboard);
    const auto withPicture = [placed, weakClipboard, markdown, finish](const QImage& picture) {
        // If something else was copied while the picture was rendered, the clipboard is left
        // alone. The answer is still true, since the Markdown had been placed.
        if (!weakClipboard || !placed || weakClipboard->mimeData() != placed.data()) return finish(true);
        // The picture as PNG and as TIFF, for apps that take only one of them.
        const QByteArray png = encodedPicture(picture, "PNG");
        const QByteArray tiff = encodedPicture(picture, "TIFF");
        if (png.isEmpty() || tiff.isEmpty()) return finish(true);
        // setMimeData replaces the whole content, so the Markdown has to be put in again beside
        // the two pictures.
        QMimeData* data = markdownData(markdown);
        data->setData(QStringLiteral("image/png"), png);
        data->setData(QStringLiteral("image/tiff"), tiff);
        weakClipboard->setMimeData(data);
        finish(true);
    };
    const QString shownSuffix = u':' + (dark ? QStringLiteral("true") : QStringLiteral("false")) + u':' +
                                md::rawValue(extension->diagramBackground);
    // The attachment's own picture is taken only when its renderingKey is empty, its renderedKey
    // ends in the current appearance and background, and the image is not null. Otherwise the
    // diagram is rendered again for this copy.
    if (extension->renderingKey.isEmpty() && extension->renderedKey.endsWith(shownSuffix) && !extension->image.isNull())
        return withPicture(extension->image);
    if (!md::sharedExtensionRenderer())
        md::setSharedExtensionRenderer(std::make_shared<md::extensions::MarkdownWebExtensionRenderer>());
    md::MarkdownExtensionRenderer::Request request{md::MarkdownExtensionKind::mermaid, extension->source, dark,
                                                   extension->diagramBackground, 1000};
    // The callback holds copies and weak pointers but not this view, so it may run after the view
    // is gone. A null image fails to encode and leaves just the Markdown on the clipboard.
    md::sharedExtensionRenderer()->render(request, [withPicture](const md::MarkdownExtensionRenderer::Output& output) {
        withPicture(output.image);
    });
}

void MarkdownNativeTextView::presentViewableBlock(const QString& id) {
    if (text_.isEmpty() || !window()) return;
    // One preview at a time: while one is open, a further request does nothing.
    if (blockPreviewOverlay && !blockPreviewOverlay->isDismissed()) return;
    for (const ViewableBlock& block : viewableBlocks()) {
        if (block.id != id || block.range.end() > text_.length()) continue;
        const QString markdown = md::MarkdownCodec::markdown(text_.substring(block.range));
        // The overlay is given the block as a Markdown string, not a range into this text.
        blockPreviewOverlay = MarkdownBlockPreviewOverlay::present(markdown, block.kind == QStringLiteral("diagram"),
                                                                   documentURL_, window());
        return;
    }
}

void MarkdownNativeTextView::dismissBlockPreview() {
    if (blockPreviewOverlay) blockPreviewOverlay->dismiss(true);
    // Cleared after the dismissal, so the next presentViewableBlock finds no open preview and can
    // show a new one.
    blockPreviewOverlay = nullptr;
}

}  // namespace tessaril::ui::editor
