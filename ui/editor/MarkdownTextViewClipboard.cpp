// Clipboard, drops, pasted images and block source editing.

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extraction/RtfReader.hpp"
#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
using md::AttributedText;
using md::Attributes;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;
namespace Theme = md::MarkdownTheme;

namespace {

const QStringList& imageExtensions() {
    static const QStringList extensions{"jpg", "jpeg", "png", "gif", "webp", "heic", "heif"};
    return extensions;
}

// The files a drag or paste carries: its local-file URLs. Web addresses in the same list are no files; a
// drag of only those (a link, an image out of a browser) takes the bitmap or text path.
QList<QUrl> fileURLs(const QMimeData& data) {
    QList<QUrl> result;
    if (!data.hasUrls()) return result;
    for (const QUrl& url : data.urls())
        if (url.isLocalFile()) result.append(url);
    return result;
}

bool hasBitmap(const QMimeData& data) {
    return data.hasFormat(QStringLiteral("image/png")) || data.hasImage();
}

// Writes PNG bytes to a new file of the process's temporary folder, created exclusively and private.
std::optional<QString> writeTemporaryPNG(const QByteArray& png) {
    const QString path = QDir(QDir::tempPath())
                             .filePath(QStringLiteral("tessaril-md-image-") +
                                       QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".png"));
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    qsizetype written = 0;
    while (written < png.size()) {
        const ssize_t n = ::write(fd, png.constData() + written, size_t(png.size() - written));
        if (n <= 0) break;
        written += n;
    }
    const bool ok = written == png.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(native.constData());
        return std::nullopt;
    }
    return path;
}

}  // namespace

const QString& MarkdownNativeTextView::markdownMimeType() {
    static const QString type = QStringLiteral("application/x-tessaril-markdown");
    return type;
}

std::optional<TextRange> MarkdownNativeTextView::sourceBlockRange(qsizetype index) const {
    if (index < 0 || index >= text_.length()) return std::nullopt;
    const TextRange whole{0, text_.length()};
    // An inline token is its whole run of one token id; a token without an id is its one character.
    if (text_.attribute(Key::inlineSource(), index).isValid()) {
        if (!text_.attribute(Key::inlineTokenID(), index).isValid()) return TextRange{index, 1};
        return text_.longestEffectiveRange(Key::inlineTokenID(), index, whole);
    }
    if (text_.attribute(Key::preservedSource(), index).isValid())
        return text_.longestEffectiveRange(Key::preservedSource(), index, whole);
    const QString extension = text_.attribute(Key::extensionKind(), index).toString();
    if ((extension == QStringLiteral("mermaid") || extension == QStringLiteral("mathBlock")) &&
        text_.attribute(md::DisplayKey::attachment, index).isValid())
        return text_.paragraphRange(index);
    return std::nullopt;
}

std::optional<QString> MarkdownNativeTextView::selectedMarkdown() const {
    const TextRange selection = selectedRange();
    if (selection.length <= 0 || selection.end() > text_.length()) return std::nullopt;
    return md::MarkdownCodec::markdown(text_.substring(selection));
}

namespace {

// The private type that names the view and the range a drag of selected text comes from, so that a drop back
// onto the same view moves that range. The text control starts such drags from the viewport and the event's
// source is only known while a real drag runs; the payload says it in every case.
const QString& draggedRangeMimeType() {
    static const QString type = QStringLiteral("application/x-tessaril-dragged-range");
    return type;
}

QByteArray draggedRangeTag(const void* view, TextRange range) {
    static const QByteArray process = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    return process + ':' + QByteArray::number(quintptr(view), 16) + ':' + QByteArray::number(range.location) + ':' +
           QByteArray::number(range.length);
}

}  // namespace

QMimeData* MarkdownNativeTextView::createMimeDataFromSelection() const {
    auto* data = new QMimeData;
    const TextRange selection = selectedRange();
    const auto markdown = selectedMarkdown();
    if (selection.length > 0) data->setData(draggedRangeMimeType(), draggedRangeTag(this, selection));
    if (const auto block = sourceBlockRange(selection.location); block && *block == selection && markdown) {
        data->setText(*markdown);
        data->setData(markdownMimeType(), markdown->toUtf8());
        return data;
    }
    const QTextDocumentFragment fragment(textCursor());
    QString plain = fragment.toPlainText();
    plain.replace(QChar(0x2028), u'\n').replace(QChar(0x00A0), u' ');
    data->setText(plain);
    data->setHtml(fragment.toHtml());
    if (markdown) data->setData(markdownMimeType(), markdown->toUtf8());
    return data;
}

void MarkdownNativeTextView::copy() {
    if (selectedRange().length == 0) return;
    QMimeData* data = createMimeDataFromSelection();
    data->removeFormat(draggedRangeMimeType());  // only a drag says where it comes from
    QGuiApplication::clipboard()->setMimeData(data);
}

void MarkdownNativeTextView::cut() {
    const TextRange selection = selectedRange();
    if (selection.length == 0 || isReadOnly()) return;
    if (!md::MarkdownCodec::isEditInsideTableCell(text_, selection, QString())) return beep();
    // A whole source block goes as one source edit, as the block menu's cut does.
    if (const auto block = sourceBlockRange(selection.location); block && *block == selection) {
        copyMarkdownContent(selection.location);
        if (const auto request = makeSourceEditRequest(selection.location)) applySourceEdit(QString(), *request);
        return;
    }
    copy();
    systemDelete(selection);
}

std::optional<QString> MarkdownNativeTextView::pastePlainText(const QMimeData& data) {
    if (!data.hasText()) return std::nullopt;
    const QString text = data.text();
    if (text.isEmpty()) return std::nullopt;
    // The text that comes with copied files is their names or paths, not something to paste; a web link's is.
    if (!fileURLs(data).isEmpty() && !data.hasFormat(markdownMimeType()) && !data.hasFormat(QStringLiteral("text/rtf")))
        return std::nullopt;
    return text;
}

bool MarkdownNativeTextView::pasteIntoTable(const QString& text) {
    QString line = text;
    line.replace(QStringLiteral("\r\n"), QStringLiteral(" ")).replace(u'\n', u' ').replace(u'\r', u' ');
    insertText(line, selectedRange());
    return true;
}

void MarkdownNativeTextView::paste() {
    if (const QMimeData* data = QGuiApplication::clipboard()->mimeData()) insertFromMimeData(data);
}

bool MarkdownNativeTextView::canInsertFromMimeData(const QMimeData* source) const {
    return source && (source->hasText() || source->hasFormat(markdownMimeType()) || source->hasUrls() || hasBitmap(*source));
}

void MarkdownNativeTextView::insertFromMimeData(const QMimeData* source) {
    if (!source) return;
    if (isReadOnly()) {
        // Nothing goes into a read-only note. Cells, code and callout bodies take plain text quietly; anywhere
        // else the refused paste is heard, as a paste with nothing usable is.
        const qsizetype at = selectedRange().location;
        if (!calloutBodyRange(text_, at) && !codeBlockTypingAttributes() && !tableCellAtSelection()) beep();
        return;
    }
    const QMimeData& data = *source;
    if (blockBoundaryCaret_) insertParagraphAtBlockBoundaryCaret(false);
    const TextRange selection = selectedRange();
    if (const auto body = calloutBodyRange(text_, selection.location)) {
        if (const auto text = pastePlainText(data)) insertText(*text, selection);
        return;
    }
    if (codeBlockTypingAttributes()) {
        if (const auto text = pastePlainText(data)) replaceSelectionInCodeBlock(*text);
        return;
    }
    const bool inTable = tableCellAtSelection().has_value();
    if (!inTable && data.hasFormat(markdownMimeType()) && pasteMarkdown(data)) return;
    if (!inTable && pasteImage(data)) return;
    if (data.hasUrls() && !fileURLs(data).isEmpty()) return beep();
    if (!inTable) {
        if (!pasteMarkdown(data)) beep();
        return;
    }
    if (data.hasText() && !data.text().isEmpty()) pasteIntoTable(data.text());
}

bool MarkdownNativeTextView::pasteMarkdown(const QMimeData& data) {
    if (isReadOnly()) return false;
    if (codeBlockTypingAttributes()) {
        const auto text = pastePlainText(data);
        if (!text) return false;
        replaceSelectionInCodeBlock(*text);
        return true;
    }
    QString source;
    if (data.hasFormat(markdownMimeType())) source = QString::fromUtf8(data.data(markdownMimeType()));
    else if (data.hasText() && !(data.hasUrls() && !fileURLs(data).isEmpty())) source = data.text();
    else if (data.hasFormat(QStringLiteral("text/rtf")))
        source = QString::fromStdString(extraction::rtfPlainText(data.data(QStringLiteral("text/rtf")).toStdString()));
    if (source.isEmpty()) return false;
    AttributedText fragment = md::MarkdownCodec::attributedString(source, documentURL_, false);
    const TextRange selection = selectedRange();
    if (!fragment.isEmpty() && fragment.attribute(Key::tableID(), 0).isValid() && selection.location > 0 &&
        text_.string()[selection.location - 1] != u'\n') {
        AttributedText lead(QStringLiteral("\n"), Theme::defaultTypingAttributes());
        lead.append(fragment);
        fragment = lead;
    }
    if (selection.end() > text_.length()) return false;
    performUndoableChange(localized(QStringLiteral("粘贴")), [&] {
        replaceCharacters(selection, fragment);
        setSelectedRange(TextRange{selection.location + fragment.length(), 0});
        if (!fragment.isEmpty() &&
            fragment.attribute(Key::blockKind(), fragment.length() - 1).toString() == QStringLiteral("codeBlock"))
            typingAttributes_ = Theme::blockAttributes(md::MarkdownBlockKind::codeBlock,
                                                       fragment.attributesAt(fragment.length() - 1), 1, 1);
        else
            typingAttributes_ = Theme::defaultTypingAttributes();
    });
    return true;
}

void MarkdownNativeTextView::pasteAsPlainText() {
    if (isReadOnly()) return;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (!data) return;
    if (blockBoundaryCaret_) insertParagraphAtBlockBoundaryCaret(false);
    const auto text = pastePlainText(*data);
    if (!text) return;
    const TextRange selection = selectedRange();
    if (calloutBodyRange(text_, selection.location)) return insertText(*text, selection);
    if (codeBlockTypingAttributes()) return replaceSelectionInCodeBlock(*text);
    if (tableCellAtSelection()) {
        pasteIntoTable(*text);
        return;
    }
    if (selection.end() > text_.length()) return;
    const Attributes defaults = Theme::defaultTypingAttributes();
    performUndoableChange(localized(QStringLiteral("粘贴")), [&] {
        replaceCharacters(selection, *text, defaults);
        setSelectedRange(TextRange{selection.location + text->size(), 0});
    });
}

bool MarkdownNativeTextView::pasteImage(const QMimeData& data) {
    const QList<QUrl> files = fileURLs(data);
    if (!files.isEmpty()) {
        handleDroppedURLs(files);
        return true;
    }
    if (!hasBitmap(data)) return false;
    QByteArray png = data.data(QStringLiteral("image/png"));
    if (png.isEmpty()) {
        const QImage image = qvariant_cast<QImage>(data.imageData());
        if (image.isNull()) return false;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG")) return false;
    }
    const auto path = writeTemporaryPNG(png);
    if (!path) {
        beep();
        return false;
    }
    // The paste or drop is answered now; the picture goes to the import once the event is done.
    const QString file = *path;
    QPointer<MarkdownNativeTextView> self(this);
    QTimer::singleShot(0, [self, file] {
        if (!self || !self->imageImportHandler) {
            QFile::remove(file);
            return;
        }
        // The handler owns the file while it runs; whatever it left behind goes once it is done.
        self->imageImportHandler(QUrl::fromLocalFile(file), true, [file](bool) { QFile::remove(file); });
    });
    return true;
}

void MarkdownNativeTextView::handleDroppedURLs(const QList<QUrl>& urls) {
    // The drop is answered at once; the import starts after it, and only on the note and text it was
    // dropped on, at the selection it was dropped at.
    const std::optional<QUrl> document = documentURL_;
    const AttributedText snapshot = text_;
    const TextRange selection = selectedRange();
    QTimer::singleShot(0, this, [this, urls, document, snapshot, selection] {
        if (documentURL_ != document || !(text_ == snapshot)) return;
        setSelectedRange(selection);
        importDroppedImages(urls, document);
    });
}

void MarkdownNativeTextView::importDroppedImages(QList<QUrl> urls, std::optional<QUrl> document) {
    // Without a handler nothing is imported, and the text stays as it was.
    if (urls.isEmpty() || documentURL_ != document || !imageImportHandler) return;
    const QUrl url = urls.takeFirst();
    const AttributedText step = text_;
    QPointer<MarkdownNativeTextView> self(this);
    // Answered now or later: the rest of the list goes on from the answer.
    imageImportHandler(url, false, [self, urls, document, step](bool inserted) {
        if (!self) return;
        // Another note shown meanwhile keeps its own caret; the next step then ends the batch.
        if (self->documentURL_ == document) {
            if (inserted) {
                const TextRange now = self->selectedRange();
                self->setSelectedRange(TextRange{now.end(), 0});
            } else if (!(self->text_ == step)) {
                return;  // refused, and the note changed meanwhile: the rest is not imported
            }
        }
        self->importDroppedImages(urls, document);
    });
}

void MarkdownNativeTextView::copyCodeBlock(const QString& key) {
    for (const auto& block : md::MarkdownCodeBlocks::blocks(text_)) {
        const QString blockKey = block.id ? *block.id : QString::number(block.range.location);
        if (blockKey != key) continue;
        // The plain source drops the block's closing line feed unless the block ends the note.
        const QString source = md::MarkdownCodeBlocks::plainSource(block.range, text_);
        auto* data = new QMimeData;
        data->setText(source);
        QGuiApplication::clipboard()->setMimeData(data);
        return;
    }
}

// ---- drops

std::optional<bool> MarkdownNativeTextView::acceptsImageDrag(const QMimeData& data) {
    const QList<QUrl> files = fileURLs(data);
    if (!files.isEmpty()) {
        for (const QUrl& url : files)
            if (imageExtensions().contains(QFileInfo(url.toLocalFile()).suffix().toLower())) return true;
        return false;
    }
    if (hasBitmap(data)) return true;
    return std::nullopt;
}

void MarkdownNativeTextView::dragEnterEvent(QDragEnterEvent* event) {
    if (const auto image = acceptsImageDrag(*event->mimeData())) {
        if (*image) event->acceptProposedAction();
        else event->ignore();
        return;
    }
    QTextEdit::dragEnterEvent(event);
}

// The same answer on every move: the drag answer does not look at the position, so an image drag over a
// table still shows the copy cursor; the drop itself refuses the table.
void MarkdownNativeTextView::dragMoveEvent(QDragMoveEvent* event) {
    if (const auto image = acceptsImageDrag(*event->mimeData())) {
        if (*image) event->acceptProposedAction();
        else event->ignore();
        return;
    }
    QTextEdit::dragMoveEvent(event);
}

void MarkdownNativeTextView::dropEvent(QDropEvent* event) {
    const QMimeData* data = event->mimeData();
    const qsizetype index = cursorForPosition(event->position().toPoint()).position();
    if (index < text_.length() && text_.attribute(Key::tableID(), index).isValid()) return event->ignore();
    const QList<QUrl> files = fileURLs(*data);
    if (!files.isEmpty()) {
        setSelectedRange(TextRange{std::min(index, text_.length()), 0});
        handleDroppedURLs(files);
        return event->acceptProposedAction();
    }
    if (hasBitmap(*data)) {
        setSelectedRange(TextRange{std::min(index, text_.length()), 0});
        if (pasteImage(*data)) event->acceptProposedAction();
        else event->ignore();
        return;
    }
    // Text: a move from this view takes the dragged range away; either way the text goes in as a paste, one
    // step of the view's own history.
    const TextRange target{std::min(index, text_.length()), 0};
    const TextRange dragged = selectedRange();
    const bool fromHere = event->source() == this || event->source() == viewport() ||
                          (dragged.length > 0 && data->data(draggedRangeMimeType()) == draggedRangeTag(this, dragged));
    const bool move = fromHere && event->dropAction() == Qt::MoveAction;
    if (move && target.location >= dragged.location && target.location <= dragged.end()) return event->ignore();
    if (isReadOnly()) return event->ignore();
    const QString source = data->hasFormat(markdownMimeType()) ? QString::fromUtf8(data->data(markdownMimeType()))
                                                               : data->text();
    if (source.isEmpty()) return event->ignore();
    AttributedText fragment = md::MarkdownCodec::attributedString(source, documentURL_, false);
    performUndoableChange(localized(QStringLiteral("粘贴")), [&] {
        qsizetype at = target.location;
        if (move && dragged.length > 0) {
            replaceCharacters(dragged, AttributedText());
            if (at > dragged.location) at -= dragged.length;
        }
        replaceCharacters(TextRange{at, 0}, fragment);
        setSelectedRange(TextRange{at, fragment.length()});
    });
    event->setDropAction(move ? Qt::CopyAction : event->dropAction());  // the source must not delete again
    event->accept();
}

// ---- source editing

std::optional<MarkdownSourceEditRequest> MarkdownNativeTextView::makeSourceEditRequest(std::optional<qsizetype> at) const {
    // A request is made to be applied: a view that cannot take the edit offers none.
    if (isReadOnly()) return std::nullopt;
    if (!at) {
        const TextRange whole{0, text_.length()};
        return MarkdownSourceEditRequest{documentURL_, whole, markdown(), text_, true, text_};
    }
    auto block = sourceBlockRange(*at);
    // Any other rendered extension (an inline formula) is its own block: the one character it is drawn on.
    if (!block && *at >= 0 && *at < text_.length()) {
        const QVariant value = text_.attribute(md::DisplayKey::attachment, *at);
        if (value.canConvert<md::MarkdownAttachmentRef>() &&
            dynamic_cast<md::MarkdownExtensionAttachment*>(value.value<md::MarkdownAttachmentRef>().object.get()))
            block = TextRange{*at, 1};
    }
    if (!block) return std::nullopt;
    return MarkdownSourceEditRequest{documentURL_, *block, md::MarkdownCodec::markdown(text_.substring(*block)),
                                     text_.substring(*block), false, text_};
}

bool MarkdownNativeTextView::applySourceEdit(const QString& markdown, const MarkdownSourceEditRequest& request) {
    if (isReadOnly() || hasMarkedText()) return false;
    // A request made for another note never lands in this one.
    if (request.documentURL != documentURL_) return false;
    const TextRange range = request.wholeDocument ? TextRange{0, text_.length()} : request.range;
    // Stale when the note changed anywhere since the request was made: compared by characters and
    // meaning-carrying attributes, so that fonts, colours and zoom do not count.
    if (!md::MarkdownCodec::hasSemanticContent(text_, TextRange{0, text_.length()}, request.document)) return false;
    if (range.end() > text_.length() || range.length != request.original.length()) return false;
    // The source came back as it was: nothing to do, and no step in the history.
    if (markdown == request.source) return true;
    AttributedText parsed = md::MarkdownCodec::attributedString(markdown, documentURL_, true);
    if (!request.wholeDocument && !parsed.isEmpty() && range.end() <= text_.length() &&
        text_.string().mid(range.location, range.length).endsWith(u'\n') && !parsed.string().endsWith(u'\n'))
        parsed.append(QStringLiteral("\n"), parsed.attributesAt(parsed.length() - 1));
    // Nor does the block gain line breaks: a parsed fence ends in a blank line of its own, which would
    // push the following text one line further down with every edit.
    if (!request.wholeDocument) {
        auto trailingBreaks = [](const QString& text) {
            qsizetype n = 0;
            while (n < text.size() && text[text.size() - 1 - n] == u'\n') ++n;
            return n;
        };
        const qsizetype had = trailingBreaks(text_.string().mid(range.location, range.length));
        const qsizetype has = trailingBreaks(parsed.string());
        if (had > 0 && has > had && parsed.length() > has) parsed = parsed.substring(TextRange{0, parsed.length() - (has - had)});
    }
    // A rendered block whose source did not change keeps its rendering: twins (the same kind and source) are
    // matched in their order.
    const AttributedText before = text_.substring(range);
    // What a rendering shows: its kind and source, and a diagram's background as well.
    auto keyAt = [](const AttributedText& text, qsizetype at) {
        const QVariant value = text.attribute(md::DisplayKey::attachment, at);
        if (value.canConvert<md::MarkdownAttachmentRef>())
            if (auto* extension = dynamic_cast<md::MarkdownExtensionAttachment*>(value.value<md::MarkdownAttachmentRef>().object.get()))
                return extension->identityKey();
        return text.attribute(Key::extensionKind(), at).toString() + QChar(0) +
               text.attribute(Key::extensionSource(), at).toString();
    };
    QHash<QString, QList<QVariant>> kept;
    before.enumerateAttribute(md::DisplayKey::attachment, TextRange{0, before.length()}, [&](TextRange run, const QVariant& value) {
        if (value.isValid() && before.attribute(Key::extensionKind(), run.location).isValid())
            kept[keyAt(before, run.location)].append(value);
    });
    std::vector<std::pair<TextRange, QVariant>> reused;
    parsed.enumerateAttribute(md::DisplayKey::attachment, TextRange{0, parsed.length()}, [&](TextRange run, const QVariant& value) {
        if (!value.isValid()) return;
        auto found = kept.find(keyAt(parsed, run.location));
        if (found == kept.end() || found->isEmpty()) return;
        reused.emplace_back(run, found->takeFirst());
    });
    // One edited extension whose kind stays: the new one starts at the old one's size while it renders.
    std::vector<std::shared_ptr<md::MarkdownExtensionAttachment>> oldExtensions, newExtensions;
    auto collect = [](const AttributedText& text, auto& into) {
        text.enumerateAttribute(md::DisplayKey::attachment, TextRange{0, text.length()}, [&](TextRange, const QVariant& value) {
            if (!value.canConvert<md::MarkdownAttachmentRef>()) return;
            if (auto extension = std::dynamic_pointer_cast<md::MarkdownExtensionAttachment>(value.value<md::MarkdownAttachmentRef>().object))
                into.push_back(std::move(extension));
        });
    };
    collect(before, oldExtensions);
    collect(parsed, newExtensions);
    if (oldExtensions.size() == 1 && newExtensions.size() == 1 && oldExtensions[0]->kind == newExtensions[0]->kind &&
        oldExtensions[0]->identityKey() != newExtensions[0]->identityKey())
        newExtensions[0]->adoptFootprint(*oldExtensions[0]);
    for (const auto& [run, value] : reused) parsed.addAttribute(md::DisplayKey::attachment, value, run);
    const qsizetype caret = range.location + parsed.length();
    // The note is then read again as a whole, so that what the edit makes of the text around it (a fence
    // left open takes the rest of the note) shows at once, as the note reads when it is opened next.
    // Renderings whose kind and source are unchanged keep their objects, twins matched in their order.
    AttributedText document = text_;
    document.replace(range, parsed);
    AttributedText reread = md::MarkdownCodec::attributedString(md::MarkdownCodec::markdown(document), documentURL_, true);
    {
        QHash<QString, QList<QVariant>> pool;
        document.enumerateAttribute(md::DisplayKey::attachment, TextRange{0, document.length()}, [&](TextRange run, const QVariant& value) {
            if (value.isValid() && document.attribute(Key::extensionKind(), run.location).isValid())
                pool[keyAt(document, run.location)].append(value);
        });
        std::vector<std::pair<TextRange, QVariant>> carried;
        reread.enumerateAttribute(md::DisplayKey::attachment, TextRange{0, reread.length()}, [&](TextRange run, const QVariant& value) {
            if (!value.isValid() || !reread.attribute(Key::extensionKind(), run.location).isValid()) return;
            auto found = pool.find(keyAt(reread, run.location));
            if (found == pool.end() || found->isEmpty()) return;
            carried.emplace_back(run, found->takeFirst());
        });
        for (const auto& [run, value] : carried) reread.addAttribute(md::DisplayKey::attachment, value, run);
    }
    // Only the part whose meaning differs is replaced: the rest of the note keeps its looks (reading zoom,
    // highlighting), its layout and its pictures.
    const qsizetype oldLength = text_.length(), newLength = reread.length();
    const auto same = [&](qsizetype a, qsizetype b) {
        return text_.string()[a] == reread.string()[b] &&
               md::MarkdownCodec::semanticAttributes(text_.attributesAt(a)) == md::MarkdownCodec::semanticAttributes(reread.attributesAt(b));
    };
    qsizetype prefix = 0;
    while (prefix < std::min(oldLength, newLength) && same(prefix, prefix)) ++prefix;
    qsizetype suffix = 0;
    while (suffix < std::min(oldLength, newLength) - prefix && same(oldLength - 1 - suffix, newLength - 1 - suffix)) ++suffix;
    // The edited block itself always takes the new text.
    prefix = std::min(prefix, range.location);
    suffix = std::min(suffix, std::max<qsizetype>(oldLength - range.end(), 0));
    suffix = std::min(suffix, newLength - prefix);
    performUndoableChange(localized(QStringLiteral("markdown.source.edit")), [&] {
        replaceCharacters(TextRange{prefix, oldLength - suffix - prefix}, reread.substring(TextRange{prefix, newLength - suffix - prefix}));
        setSelectedRange(TextRange{std::min(caret, text_.length()), 0});
        typingAttributes_ = Theme::defaultTypingAttributes();
    });
    return true;
}

// ---- keys at source blocks

bool MarkdownNativeTextView::insertNewlineAtPreservedSource() {
    const TextRange selection = selectedRange();
    const qsizetype length = text_.length();
    if (isReadOnly() || hasMarkedText() || length == 0 || selection.length != 0 || selection.location > length)
        return false;
    const qsizetype c = selection.location;
    const TextRange paragraph = text_.paragraphRange(std::min(c, length - 1));
    const qsizetype start = paragraph.location;
    if (!text_.attribute(Key::preservedSource(), start).isValid()) return false;
    const Attributes defaults = Theme::defaultTypingAttributes();
    if (c == start) {
        performUndoableChange(localized(QStringLiteral("markdown.extension.insert")), [&] {
            replaceCharacters(TextRange{c, 0}, QStringLiteral("\n"), defaults);
            setSelectedRange(TextRange{c + 1, 0});
            typingAttributes_ = defaults;
        });
        return true;
    }
    qsizetype end = paragraph.end();
    while (end > start && md::isParagraphSeparator(text_.string()[end - 1])) --end;
    if (c != end) return false;
    // At the end of its content: an empty paragraph of body text under the block, holding the caret. A blank
    // line goes between the two, as between any blocks of a note: a line written right under an HTML block
    // would be read back as more of the block.
    performUndoableChange(localized(QStringLiteral("markdown.extension.insert")), [&] {
        const qsizetype at = end < text_.length() && md::isParagraphSeparator(text_.string()[end]) ? end + 1 : end;
        replaceCharacters(TextRange{at, 0}, QStringLiteral("\n\n"), defaults);
        setSelectedRange(TextRange{at + (at == end ? 2 : 1), 0});
        typingAttributes_ = defaults;
    });
    return true;
}

// Backspace at the start of a blank paragraph right under a kept block joins the two: the block's own line
// feed goes, and the caret lands at the end of the block's content.
bool MarkdownNativeTextView::deleteEmptyParagraphAfterPreservedSource() {
    const TextRange selection = selectedRange();
    const qsizetype c = selection.location, length = text_.length();
    if (isReadOnly() || hasMarkedText() || selection.length != 0 || c < 1 || c > length) return false;
    if (text_.string()[c - 1] != u'\n' || !text_.attribute(Key::preservedSource(), c - 1).isValid()) return false;
    const TextRange paragraph = text_.paragraphRange(c);
    if (paragraph.location != c || !text_.string().mid(paragraph.location, paragraph.length).trimmed().isEmpty())
        return false;
    performUndoableChange(localized(QStringLiteral("删除")), [&] {
        replaceCharacters(TextRange{c - 1, 1}, AttributedText());
        if (c - 1 < text_.length()) removeAttribute(Key::terminalEditingParagraph(), TextRange{c - 1, 1});
        setSelectedRange(TextRange{c - 1, 0});
        typingAttributes_ = Theme::defaultTypingAttributes();
    });
    return true;
}

bool MarkdownNativeTextView::deleteSourceBlocks(bool backward) {
    const qsizetype length = text_.length();
    if (isReadOnly() || hasMarkedText() || length == 0) return false;
    const TextRange selection = selectedRange();
    if (selection.length == 0) {
        const qsizetype f = backward ? selection.location - 1 : selection.location;
        if (f < 0 || f >= length) return false;
        // The line break that closes a source block is deleted like any other.
        if (md::isParagraphSeparator(text_.string()[f]) && text_.attribute(Key::preservedSource(), f).isValid())
            return false;
        const auto request = makeSourceEditRequest(f);
        return request && applySourceEdit(QString(), *request);
    }
    // A selection that reaches into a token or a block takes the whole of it.
    const auto first = sourceBlockRange(selection.location);
    const auto last = sourceBlockRange(std::min(length - 1, selection.end() - 1));
    TextRange grown = md::clipRange(selection, length);
    for (const auto& block : {first, last}) {
        if (!block) continue;
        const qsizetype from = std::min(grown.location, block->location);
        grown = TextRange{from, std::max(grown.end(), block->end()) - from};
    }
    if (grown == selection && !first) return false;
    if (!md::MarkdownCodec::isEditInsideTableCell(text_, grown, QString())) return false;
    const AttributedText original = text_.substring(grown);
    const MarkdownSourceEditRequest request{documentURL_, grown, md::MarkdownCodec::markdown(original), original, false, text_};
    return applySourceEdit(QString(), request);
}

}  // namespace tessaril::ui::editor
