// The text-tidying hand-over of the note editor: the request the controller makes from the selection, the
// write-back of the tidied text into the very note it came from, and how the tidied plain text takes the
// selection's attributes.

#include "ui/editor/MarkdownEditorController.hpp"

#include <QTextBoundaryFinder>
#include <QWidget>

#include "app/notes/ComparableText.hpp"
#include "localization/L10n.hpp"
#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/NoteEditorView.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;

namespace {

// The grapheme clusters of a text with their UTF-16 offsets.
std::vector<std::pair<qsizetype, QString>> characters(const QString& text) {
    std::vector<std::pair<qsizetype, QString>> result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1 && end <= text.size(); end = finder.toNextBoundary()) {
        if (end > start) result.emplace_back(start, text.mid(start, end - start));
        start = end;
    }
    return result;
}

bool hasOrganizationContent(const QString& character) { return !comparableText(character.toStdString()).empty(); }

// The rebuilt text is laid out as the editor lays out a parsed note: an indented Chinese paragraph sits right
// under the one before it, and code blocks get their block layout.
md::AttributedText laidOut(md::AttributedText text) {
    md::MarkdownTheme::joinChineseIndentedParagraphs(text);
    md::MarkdownCodeBlocks::normalize(text, 1.0);
    return text;
}

}  // namespace

md::AttributedText transferOrganizedTextAttributes(const QString& tidied, const md::AttributedText& source) {
    md::AttributedText result;
    if (tidied.isEmpty()) return result;
    const auto sourceCharacters = characters(source.string());
    const QString inlineCode = md::MarkdownAttributeKey::inlineMarkKey(md::MarkdownInlineMark::inlineCode);
    // Each content character takes the attributes of the same character read forward in the source; every
    // punctuation mark, space and line break those of the content character before it (a comma added after a
    // bold word is bold). A link's or a code span's text is not the tidying's to change: a gap character after
    // one takes the source's own character that follows it, while there is one.
    // An empty selection gives the tidied text the editor's typing attributes.
    md::Attributes current = source.isEmpty() ? md::MarkdownTheme::defaultTypingAttributes() : source.attributesAt(0);
    std::size_t read = 0;
    for (const auto& [offset, character] : characters(tidied)) {
        if (hasOrganizationContent(character) && read < sourceCharacters.size()) {
            while (read < sourceCharacters.size()) {
                const auto& [at, candidate] = sourceCharacters[read++];
                if (candidate == character) {
                    current = source.attributesAt(at);
                    break;
                }
            }
            result.append(character, current);
        } else if ((current.contains(md::DisplayKey::link) || current.contains(inlineCode)) &&
                   read < sourceCharacters.size() && read > 0) {
            result.append(character, source.attributesAt(sourceCharacters[read].first));
        } else {
            result.append(character, current);
        }
    }
    return laidOut(std::move(result));
}


std::optional<MarkdownEditorController::OrganizationHandOver> MarkdownEditorController::makeOrganizationRequest(
    const std::optional<std::filesystem::path>& documentURL) const {
    auto* view = attachedView();
    if (!view || !canOrganizeSelection()) return std::nullopt;
    const md::TextRange range = view->selectedRange();
    OrganizationHandOver handOver;
    handOver.document = view->text();
    handOver.selection = handOver.document.substring(range);
    const QString selection = handOver.selection.string();
    MarkdownOrganizationRequest& request = handOver.request;
    request.documentURL = documentURL;
    request.location = range.location;
    request.length = range.length;
    request.document = view->markdown().toStdString();
    request.selection = selection.toStdString();
    request.id = freshIdentifier();
    const QString inlineCode = md::MarkdownAttributeKey::inlineMarkKey(md::MarkdownInlineMark::inlineCode);
    for (const auto& [offset, character] : characters(selection)) {
        if (!hasOrganizationContent(character)) continue;
        const md::Attributes& attributes = handOver.document.attributesAt(range.location + offset);
        request.protectedContent.push_back(attributes.contains(md::DisplayKey::link) || attributes.contains(inlineCode));
        const auto kind = md::blockKindFromRaw(attributes.value(md::MarkdownAttributeKey::blockKind()).toString());
        request.nonParagraphContent.push_back(kind && *kind != md::MarkdownBlockKind::paragraph);
    }
    const QString& whole = handOver.document.string();
    request.startsParagraph = range.location < whole.size() &&
                              (range.location == 0 || md::isParagraphSeparator(whole.at(range.location - 1)));
    // Where the text lands: the middle of the selection's glyphs where they are visible, in the window's
    // coordinates. A selection over several lines spans their full width, not just its two ends.
    if (QWidget* window = view->window(); window && view->isVisible()) {
        QRectF bounds = view->glyphBounds(range);
        if (const QRectF visible = bounds.intersected(QRectF(view->viewport()->rect())); !visible.isEmpty())
            bounds = visible;
        if (!bounds.isEmpty()) {
            const QPointF centre = QPointF(view->viewport()->mapTo(window, QPoint(0, 0))) + bounds.center();
            request.targetPoint = std::make_pair(centre.x(), centre.y());
        }
    }
    return handOver;
}

bool MarkdownEditorController::applyOrganizationResult(const std::string& tidied, const OrganizationHandOver& handOver) {
    auto* target = attachedView();
    const MarkdownOrganizationRequest& request = handOver.request;
    const md::TextRange range{static_cast<qsizetype>(request.location), static_cast<qsizetype>(request.length)};
    // Only over the same note at the same address, unchanged, and only when the words are the same.
    const std::optional<QUrl> address =
        request.documentURL ? std::optional(QUrl::fromLocalFile(QString::fromStdString(request.documentURL->string())))
                            : std::nullopt;
    if (!target || target->documentURL() != address || !(target->text() == handOver.document)) return false;
    if (range.end() > target->text().length()) return false;
    if (comparableText(tidied) != comparableText(request.selection)) return false;
    const md::AttributedText replacement = transferOrganizedTextAttributes(QString::fromStdString(tidied), handOver.selection);
    target->breakUndoCoalescing();
    target->performUndoableChange(
        QString::fromStdString(L10n::localizedString("文字整理", L10n::currentLanguageCode())), [&] {
            target->replaceCharacters(range, replacement);
            target->setSelectedRange(md::TextRange{range.location + replacement.length(), 0});
        });
    target->setFocus(Qt::OtherFocusReason);
    refreshSelectionState();
    return true;
}

}  // namespace tessaril::ui::editor
