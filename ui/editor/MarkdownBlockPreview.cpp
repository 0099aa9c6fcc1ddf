/*
 * Lays a modal viewer over a window and shows one block on a card, either as a read-only text view
 * or as a rendered picture. Every change of size, appearance or content ends in layoutNow, which
 * measures the block, places the card and starts a render when the key of width and appearance has
 * changed. Render results arrive later and call layoutNow again, where the unchanged key stops a
 * second render. A generation counter discards results that are out of date. The state shared with
 * the rest of the program is set in present and undone once, by dismiss or else by the destructor.
 */
#include "ui/editor/MarkdownBlockPreview.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QUuid>

#include "localization/L10n.hpp"
#include "markdown/extensions/MarkdownWebExtensionRenderer.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownDocumentLayout.hpp"
#include "ui/editor/MarkdownImagePreview.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/ModalClose.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;

namespace {

// Looks the language up on each call, so asking again after a language change gives the new text.
QString localizedText(const char* key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}

bool darkNow() { return currentAppearance() == ThemeAppearance::dark; }

// Leaves a widget alone when its frame is already right, since layoutNow runs often.
void setFrame(QWidget* widget, const QRect& frame) {
    if (widget->geometry() != frame) widget->setGeometry(frame);
}

// The rounded card in the chrome colour.
class BlockCard final : public QWidget {
public:
    explicit BlockCard(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("markdown.block.viewer.card")); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 20, 20);
        painter.fillPath(shape, palette::themeChromeColor());
    }
    // A press on the card stops here and does not travel on to the overlay.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
};

// The diagram picture, fitted into its frame with its proportions kept.
class BlockPicture final : public QWidget {
public:
    explicit BlockPicture(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("markdown.block.viewer.picture"));
    }
    QImage image;
    QSizeF natural;

    // Fits the natural size into the widget and centres it. A 400 × 300 picture in an 840 × 600
    // frame gets the scale min(2.1, 2) = 2 and shows at 800 × 600 with 20 free on either side.
    // Without a usable size the rectangle is empty.
    QRectF shownRect() const {
        if (image.isNull() || natural.width() <= 0 || natural.height() <= 0) return {};
        const double scale = std::min(width() / natural.width(), height() / natural.height());
        QRectF shown(QPointF(), natural * scale);
        shown.moveCenter(QRectF(rect()).center());
        return shown;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette::themeChromeColor());
        if (image.isNull()) return;
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(shownRect(), image);
    }
};

}  // namespace

// Leaves 48 free at each side and 60 above and below, with 32 of padding around the content. In a
// 1000 × 800 window, content 600 high gives a card of 904 × 664; taller content stops at 680 and
// scrolls. The lower bound of 1 keeps tiny windows from giving a negative size.
QSizeF MarkdownBlockPreviewOverlay::cardSize(QSizeF bounds, double contentHeight) {
    const double width = std::max(std::min(bounds.width() - 96, 1100.0), 1.0);
    const double limit = std::max(bounds.height() - 120, 1.0);
    return QSizeF(width, std::max(std::min(contentHeight + 64, limit), 1.0));
}

// Must use the same 96, 1100 and 64 as cardSize, or the content would not match the card: a window
// 1000 wide gives a card of 904 and content of 840.
double MarkdownBlockPreviewOverlay::contentWidth(double width) {
    return std::max(std::max(std::min(width - 96, 1100.0), 1.0) - 64, 1.0);
}

// At width 840, a 400 × 300 picture is held to twice its size and takes 600, while a 1680 × 600
// one is halved to 300.
double MarkdownBlockPreviewOverlay::diagramHeight(QSizeF picture, double width) {
    if (picture.isEmpty()) return 220;
    return picture.height() * std::min(width / std::max(picture.width(), 1.0), 2.0);
}

// Only builds the parts; present shows them and opens the modal state. The scroll area and the
// status label take card_ as parent, so card_ has to stay declared before them in the class.
MarkdownBlockPreviewOverlay::MarkdownBlockPreviewOverlay(const QString& markdown, bool diagram,
                                                         const std::optional<QUrl>& documentURL, QWidget* window)
    : QWidget(window),
      source_(markdown),
      diagram_(diagram),
      card_(new BlockCard(this)),
      scroll_(new QScrollArea(card_)),
      status_(new QLabel(card_)),
      closeButton_(new MarkdownImageControlButton(QStringLiteral("xmark"), this)),
      window_(window),
      tooltipScope_(QUuid::createUuid().toString(QUuid::WithoutBraces)) {
    setObjectName(QStringLiteral("markdown.block.viewer"));
    setFocusPolicy(Qt::StrongFocus);
    // Keeps mouse events that the viewer does not handle from reaching the window behind it.
    setAttribute(Qt::WA_NoMousePropagation);
    setCursor(Qt::ArrowCursor);
    setProperty("tessaril.tooltipScope", tooltipScope_);
    scroll_->setObjectName(QStringLiteral("markdown.block.viewer.scroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // layoutNow sizes the content itself, so the scroll area must not resize it.
    scroll_->setWidgetResizable(false);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    if (diagram_) {
        imageView_ = new BlockPicture(scroll_);
        scroll_->setWidget(imageView_);
    } else {
        preview_ = new MarkdownNativeTextView(scroll_);
        preview_->setObjectName(QStringLiteral("markdown.block.viewer.preview"));
        // Only shows the block: no block buttons, no renders of its own, nothing to edit.
        preview_->isPDFExportView = true;
        preview_->setReadOnly(true);
        preview_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // The text view is made as tall as its content and the outer scroll area does the
        // scrolling, so a second pair of bars would only take up room.
        preview_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        preview_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        preview_->viewport()->setAutoFillBackground(false);
        preview_->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
        // Without a margin the text starts at the edge and the measured height is that of the
        // block alone.
        preview_->document()->setDocumentMargin(0);
        preview_->setDocumentURL(documentURL);
        // The height below ignores the empty paragraph the block's final line break leaves.
        preview_->loadDocument(md::MarkdownCodec::attributedString(markdown, documentURL, true));
        scroll_->setWidget(preview_);
    }
    // Created after the scroll area under the same card, the label is stacked above the picture.
    status_->setObjectName(QStringLiteral("markdown.block.viewer.status"));
    status_->setAlignment(Qt::AlignCenter);
    statusText_ = localizedText(statusKey_);
    status_->setText(statusText_);
    status_->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(palette::secondaryText().name()));
    status_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Only a diagram waits for a picture; a table can be read at once, so its status stays hidden.
    status_->setVisible(diagram_);
    closeButton_->setObjectName(QStringLiteral("markdown.block.viewer.close"));
    closeButton_->setDocumentContent(false);
    closeButton_->setHelpText(localizedText("关闭"));
    connect(closeButton_, &QToolButton::clicked, this, [this] { dismiss(true); });
    // Ctrl+W and the close command reach the viewer before anything behind it.
    new ModalCloseShortcutHost(50, [this] { dismiss(true); }, this);
    // Lets eventFilter follow the window's size and its closing.
    window->installEventFilter(this);
}

// Reached with dismissed_ still false when the overlay is deleted without dismiss, for example
// together with its parent window. The shared tooltip and overlay state is then released here.
MarkdownBlockPreviewOverlay::~MarkdownBlockPreviewOverlay() {
    if (dismissed_) return;
    dismissed_ = true;
    TooltipPresenter::shared().endModalScope(tooltipScope_);
    EditorOverlayFlags::shared().previewOverlayShown = false;
    MarkdownNativeTextView::resetCursorRectsInAllWindows();
}

// The window owns the overlay as its parent, and dismiss deletes it, so callers must not delete it
// or rely on the pointer afterwards. Without a window nothing is shown and null is returned.
MarkdownBlockPreviewOverlay* MarkdownBlockPreviewOverlay::present(const QString& markdown, bool diagram,
                                                                  const std::optional<QUrl>& documentURL,
                                                                  QWidget* window) {
    if (!window) return nullptr;
    auto* overlay = new MarkdownBlockPreviewOverlay(markdown, diagram, documentURL, window);
    // Has to be read before setFocus below, which moves the focus to the overlay.
    overlay->previousFocus_ = QApplication::focusWidget();
    TooltipPresenter::shared().beginModalScope(overlay->tooltipScope_);
    EditorOverlayFlags::shared().previewOverlayShown = true;
    MarkdownNativeTextView::resetCursorRectsInAllWindows();
    ModalCloseCoordinator::shared().installKeyMonitorIfNeeded();
    overlay->setGeometry(window->rect());
    overlay->show();
    overlay->raise();
    overlay->setFocus(Qt::OtherFocusReason);
    overlay->layoutNow();
    return overlay;
}

// Names a render by its rounded width and the appearance, so sizes that differ by a fraction share
// one picture.
QString MarkdownBlockPreviewOverlay::keyFor(double width) const {
    return md::decimalWithFraction(std::round(width)) + u':' + (darkNow() ? QStringLiteral("true") : QStringLiteral("false"));
}

// Resizing children or a render step can lead back here, so layingOut_ turns nested calls into
// no-ops. After dismiss it does nothing.
void MarkdownBlockPreviewOverlay::layoutNow() {
    if (dismissed_ || layingOut_) return;
    layingOut_ = true;
    // The scroll view shows the card's colour around and behind its content.
    QPalette colours = scroll_->viewport()->palette();
    if (colours.color(QPalette::Window) != palette::themeChromeColor()) {
        colours.setColor(QPalette::Window, palette::themeChromeColor());
        colours.setColor(QPalette::Base, palette::themeChromeColor());
        scroll_->viewport()->setPalette(colours);
        scroll_->viewport()->setAutoFillBackground(true);
    }
    const QSizeF bounds = size();
    const double content = contentWidth(bounds.width());
    double height = 220;
    if (diagram_) {
        height = diagramHeight(pictureSize_, content);
    } else {
        // Formulas are drawn later, so a first pass measures with the sizes they have now, and the
        // last render step runs the layout again.
        renderTable(content);
        QTextDocument* document = preview_->document();
        // Setting the width lays the document out again, so it is skipped when nothing changed.
        if (std::abs(document->textWidth() - content) > 0.001) document->setTextWidth(content);
        if (auto* layout = preview_->gridLayout()) layout->flush();
        // The rectangle the text uses: its blocks (a table cell by its whole box), without the empty lines
        // the editing form keeps after a table.
        auto* grid = preview_->gridLayout();
        auto* layout = document->documentLayout();
        // The cell test comes before the empty text test, so an empty table cell still counts with
        // its whole box, while an empty line outside a table has none.
        const auto boxOf = [&](const QTextBlock& block) -> std::optional<QRectF> {
            if (grid)
                if (auto cell = grid->cellFrame(block)) return cell;
            if (block.text().isEmpty()) return std::nullopt;
            return layout->blockBoundingRect(block);
        };
        // Walks back over trailing blocks without a box, stopping at the first block at the
        // latest.
        QTextBlock last = document->lastBlock();
        while (last.isValid() && last != document->firstBlock() && !boxOf(last)) last = last.previous();
        QRectF used;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            // Empty lines before the last used block keep their own height.
            const QRectF box = boxOf(block).value_or(layout->blockBoundingRect(block));
            if (!box.isEmpty()) used = used.isNull() ? box : used.united(box);
            if (block == last) break;
        }
        if (used.isNull()) used = QRectF(QPointF(), layout->documentSize());
        const double usedRight = used.right();
        height = std::max(used.bottom(), 1.0);
        // A table wider than the column widens the view, so the scroll area can scroll it
        // sideways. Rounding up keeps a last fraction from being cut off.
        const QSize wanted(int(std::ceil(std::max(content, usedRight))), int(std::ceil(height)));
        if (preview_->size() != wanted) preview_->resize(wanted);
        // The preview is as tall as its table; the empty lines below it never scroll it up.
        preview_->verticalScrollBar()->setValue(0);
        preview_->horizontalScrollBar()->setValue(0);
    }
    const QSizeF card = cardSize(bounds, height);
    const QRectF cardFrame(QPointF((bounds.width() - card.width()) / 2, (bounds.height() - card.height()) / 2), card);
    setFrame(card_, cardFrame.toRect());
    // The inset is 32, or an eighth of the card when that is less: a card 160 wide gets 20.
    const double insetX = std::min(card.width() * 0.125, 32.0), insetY = std::min(card.height() * 0.125, 32.0);
    setFrame(scroll_, QRectF(insetX, insetY, std::max(card.width() - 2 * insetX, 1.0), std::max(card.height() - 2 * insetY, 1.0))
                          .toRect());
    setFrame(status_, QRectF(16, card.height() / 2 - 12, std::max(card.width() - 32, 1.0), 24).toRect());
    if (status_->text() != statusText_) status_->setText(statusText_);
    if (diagram_) {
        const QSize viewport = scroll_->maximumViewportSize();
        // The frame is at least as tall as the viewport, so a small picture is centred, and a
        // taller one makes the area scroll.
        const QRect frame(0, 0, viewport.width(), std::max(viewport.height(), int(std::ceil(diagramHeight(pictureSize_, content)))));
        setFrame(imageView_, frame);
        renderDiagram(content);
    }
    setFrame(closeButton_, QRect(std::max(int(bounds.width()) - 60, 0), 16, 40, 40));
    layingOut_ = false;
}

// Starts a new pass over the block's formulas when width or appearance changed. The key is stored
// before any drawing, so layouts during the pass do not start another.
void MarkdownBlockPreviewOverlay::renderTable(double width) {
    const QString key = keyFor(width);
    if (key == renderKey_) return;
    renderKey_ = key;
    const int generation = ++renderGeneration_;
    tableExtensions_.clear();
    const md::AttributedText& text = preview_->text();
    text.enumerateAttribute(md::DisplayKey::attachment, md::TextRange{0, text.length()}, [&](md::TextRange, const QVariant& value) {
        if (!value.canConvert<md::MarkdownAttachmentRef>()) return;
        // Holding the attachments as shared pointers keeps them alive until their renders have
        // finished.
        if (auto extension = std::dynamic_pointer_cast<md::MarkdownExtensionAttachment>(value.value<md::MarkdownAttachmentRef>().object))
            tableExtensions_.push_back(std::move(extension));
    });
    tableRenderWidth_ = std::min(width, 500.0);
    tableRenderDark_ = darkNow();
    if (!tableExtensions_.empty() && !md::sharedExtensionRenderer())
        md::setSharedExtensionRenderer(std::make_shared<md::extensions::MarkdownWebExtensionRenderer>());
    ++renderCount_;
    // Queued because layoutNow is still running here. With no formulas the first step would call
    // layoutNow at once, and layingOut_ would swallow it.
    QMetaObject::invokeMethod(this, [this, generation] { renderTableStep(generation, 0); }, Qt::QueuedConnection);
}

// Draws one formula after another, each step starting the next. A newer pass or a dismissal
// changes the generation, and the old chain ends here.
void MarkdownBlockPreviewOverlay::renderTableStep(int generation, size_t index) {
    if (dismissed_ || generation != renderGeneration_) return;
    if (index >= tableExtensions_.size()) {
        // Every formula is drawn: the block takes its final size.
        QTextDocument* document = preview_->document();
        // The attachments may have new sizes, which the layout only asks for again once the text
        // is marked dirty.
        document->markContentsDirty(0, document->characterCount());
        preview_->viewport()->update();
        layoutNow();
        return;
    }
    const auto extension = tableExtensions_[index];
    // Both the renderer's callback and the check below may call next; this flag lets only the
    // first one move on.
    auto advanced = std::make_shared<bool>(false);
    QPointer<MarkdownBlockPreviewOverlay> weak(this);
    const auto next = [weak, generation, index, advanced] {
        if (std::exchange(*advanced, true) || !weak) return;
        weak->renderTableStep(generation, index + 1);
    };
    const bool started = extension->renderIfNeeded(tableRenderDark_, tableRenderWidth_, next);
    // Already drawn at this key, or no renderer: nothing to wait for.
    if (!started || extension->renderingKey.isEmpty()) next();
}

// Asks the shared renderer for a picture of the diagram. It needs a block that parses as Mermaid
// and returns early when the key is unchanged.
void MarkdownBlockPreviewOverlay::renderDiagram(double width) {
    const QString key = keyFor(width);
    if (key == renderKey_) return;
    // The block's Markdown ends with its own line break, which is no part of the fence.
    QString block = source_;
    while (block.endsWith(u'\n') || block.endsWith(u'\r')) block.chop(1);
    const auto parsed = md::parseBlockSource(block);
    if (!parsed || parsed->kind != md::MarkdownExtensionKind::mermaid) return;  // the loading text stays
    renderKey_ = key;
    const int generation = ++renderGeneration_;
    ++renderCount_;
    // A block that names no background of its own gets blue.
    const auto background = md::MarkdownCodec::splitAppearanceComment(block).background.value_or(md::MarkdownBlockBackground::blue);
    if (!md::sharedExtensionRenderer())
        md::setSharedExtensionRenderer(std::make_shared<md::extensions::MarkdownWebExtensionRenderer>());
    md::MarkdownExtensionRenderer::Request request{md::MarkdownExtensionKind::mermaid, parsed->body, darkNow(), background, width};
    QPointer<MarkdownBlockPreviewOverlay> weak(this);
    md::sharedExtensionRenderer()->render(request, [weak, generation](const md::MarkdownExtensionRenderer::Output& output) {
        // The result may come after the viewer was closed or deleted, or after a newer request; it
        // is dropped in each case.
        if (!weak || weak->dismissed_ || weak->renderGeneration_ != generation) return;
        weak->picture_ = output.image;
        // Without an image the size is cleared, so diagramHeight falls back to 220.
        weak->pictureSize_ = output.hasImage() ? output.size : QSizeF();
        // The cast holds because the constructor makes imageView_ a BlockPicture for every
        // diagram, and only diagrams get here.
        auto* picture = static_cast<BlockPicture*>(weak->imageView_);
        picture->image = output.image;
        picture->natural = weak->pictureSize_;
        picture->update();
        weak->status_->setVisible(!output.hasImage());
        // An error from the renderer is kept in its own words and has no key, so a language change
        // leaves it as it is.
        weak->statusKey_ = output.error ? nullptr : "markdown.render.failed";
        weak->statusText_ = output.error ? *output.error : localizedText(weak->statusKey_);
        weak->status_->setToolTip(weak->statusText_);
        weak->layoutNow();
    });
}

// The first call does the work and later ones return at once, as closing the window can follow a
// click on the close button.
void MarkdownBlockPreviewOverlay::dismiss(bool restoreFocus) {
    if (dismissed_) return;
    dismissed_ = true;
    // Makes results still on their way count as out of date.
    ++renderGeneration_;
    tableExtensions_.clear();
    QWidget* window = window_.data();
    if (window) window->removeEventFilter(this);
    hide();
    TooltipPresenter::shared().endModalScope(tooltipScope_);
    EditorOverlayFlags::shared().previewOverlayShown = false;
    MarkdownNativeTextView::resetCursorRectsInAllWindows();
    // The focus goes back only into a window that is still visible, and only if the widget that
    // had it still exists.
    if (restoreFocus && window && window->isVisible()) {
        window->activateWindow();
        if (previousFocus_) previousFocus_->setFocus(Qt::OtherFocusReason);
    }
    // The call often comes from the overlay's own event handler or button, so deletion waits for
    // the event loop.
    deleteLater();
}

void MarkdownBlockPreviewOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    MarkdownImagePreviewOverlay::drawPreviewBackdrop(painter, rect());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette::themeChromeColor());
    // Paints the disc behind the close button, which is a child and so draws on top of it.
    painter.drawEllipse(QRectF(closeButton_->geometry()));
}

void MarkdownBlockPreviewOverlay::resizeEvent(QResizeEvent*) { layoutNow(); }

void MarkdownBlockPreviewOverlay::mousePressEvent(QMouseEvent* event) {
    event->accept();
    // The card is a direct child, so its geometry and the event position share the overlay's
    // coordinates.
    if (!card_->geometry().contains(event->position().toPoint())) dismiss(true);
}

// Keeps the wheel from scrolling the note behind the viewer.
void MarkdownBlockPreviewOverlay::wheelEvent(QWheelEvent* event) { event->accept(); }

void MarkdownBlockPreviewOverlay::keyPressEvent(QKeyEvent* event) {
    // Every key that arrives here is used up, so typing cannot reach the note.
    event->accept();
    if (event->key() == Qt::Key_Escape) dismiss(true);
}

void MarkdownBlockPreviewOverlay::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A new appearance renders again in it.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
        event->type() == QEvent::StyleChange) {
        if (preview_) preview_->refreshAppearance();
        status_->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(palette::secondaryText().name()));
        update();
        // Queued to run after the change has been delivered. If the appearance differs, the key
        // differs too and the block renders again.
        QMetaObject::invokeMethod(this, [this] { layoutNow(); }, Qt::QueuedConnection);
    }
    // A language switch while the viewer is open: its own texts follow (the renderer's words stay).
    if (event->type() == QEvent::LanguageChange) {
        if (statusKey_) {
            statusText_ = localizedText(statusKey_);
            status_->setText(statusText_);
            if (!status_->toolTip().isEmpty()) status_->setToolTip(statusText_);
        }
        closeButton_->setHelpText(localizedText("关闭"));
    }
}

bool MarkdownBlockPreviewOverlay::event(QEvent* event) {
    // No menu shortcut acts while the viewer is open (Ctrl+W is taken by the close coordinator first).
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepting the override makes Qt send the key on as a normal key press, so Escape still
        // reaches keyPressEvent.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

bool MarkdownBlockPreviewOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.data()) {
        // Keeps the overlay covering the window; the new size then triggers resizeEvent and with
        // it the layout.
        if (event->type() == QEvent::Resize) setGeometry(window_->rect());
        else if (event->type() == QEvent::Close || event->type() == QEvent::Hide) dismiss(false);
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tessaril::ui::editor
