/*
 * Lets a find feature work on a QTextEdit: it reads the text, moves the selection, paints matches
 * and, for Markdown notes, vets and applies replacements. Positions are character offsets in the
 * document, so a range found in findText can be given straight to a cursor. Matches are kept
 * sorted, and only those in a window around the visible text become extra selections. Replacing
 * takes two steps: acceptsFindReplacements marks which ranges may change, and applyFindReplacement
 * edits the ranges it is given without checking them again.
 */
#include "ui/detail/TextEditFindTarget.hpp"

#include <QEvent>
#include <QScrollBar>
#include <QTextBlock>

#include <algorithm>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <optional>

#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownDocument.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"

namespace tessaril::ui {

namespace {

namespace md = tessaril::markdown;

// QTextDocument's plain text uses U+2029 between blocks; the model's working form uses a line feed.
QString documentText(const QTextDocument& document) {
    // toPlainText already turns block separators into line feeds, one character for one, so
    // offsets in the string equal document positions.
    QString text = document.toPlainText();
    return text;
}

}  // namespace

TextEditFindTarget::TextEditFindTarget(QTextEdit* edit, bool markdown) : QObject(edit), edit_(edit), markdown_(markdown) {
    // With a null edit the target stays inert: the other methods test edit_ and return empty or
    // false results.
    if (!edit) return;
    connect(edit->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        if (!highlights_.empty()) paintVisibleHighlights();
    });
    edit->viewport()->installEventFilter(this);
}

QColor TextEditFindTarget::highlightColor() {
    QColor yellow(255, 204, 0);
    yellow.setAlphaF(0.42f);
    return yellow;
}

QString TextEditFindTarget::findText() const {
    if (!edit_) return QString();
    prepareWholeDocument();
    return documentText(*edit_->document());
}

FindTextRange TextEditFindTarget::findSelection() const {
    if (!edit_) return {};
    const QTextCursor cursor = edit_->textCursor();
    // selectionStart is the smaller end whichever way the user dragged. Without a selection the
    // length is 0 and the location is the caret.
    return {cursor.selectionStart(), cursor.selectionEnd() - cursor.selectionStart()};
}

void TextEditFindTarget::setFindSelection(FindTextRange range, bool reveal) {
    if (!edit_) return;
    prepareWholeDocument();
    // characterCount includes the final block separator, so the last valid cursor position is one
    // less: "abc" counts 4 and length is 3.
    const int length = edit_->document()->characterCount() - 1;
    QTextCursor cursor(edit_->document());
    // Both ends are clamped, since setPosition refuses positions out of range. With 7 characters,
    // a range from 5 to 9 selects 5 to 7.
    cursor.setPosition(static_cast<int>(std::clamp<qsizetype>(range.location, 0, length)));
    cursor.setPosition(static_cast<int>(std::clamp<qsizetype>(range.end(), 0, length)), QTextCursor::KeepAnchor);
    edit_->setTextCursor(cursor);
    if (reveal) edit_->ensureCursorVisible();
}

void TextEditFindTarget::setFindHighlights(const std::vector<FindTextRange>& ranges) {
    if (!edit_) return;
    highlights_ = ranges;
    // The painting code searches this list by position and stops at the first match past its
    // window, so it relies on this order.
    std::sort(highlights_.begin(), highlights_.end(),
              [](const FindTextRange& a, const FindTextRange& b) { return a.location < b.location; });
    paintedFrom_ = 0;
    // Marks nothing as painted. Otherwise new matches would not appear while the view stays inside
    // the old window.
    paintedTo_ = -1;
    paintVisibleHighlights();
}

void TextEditFindTarget::paintVisibleHighlights() {
    if (!edit_) return;
    if (highlights_.empty()) {
        // setExtraSelections replaces the edit's whole list, so selections set by other code go
        // too.
        if (!edit_->extraSelections().isEmpty()) edit_->setExtraSelections({});
        paintedTo_ = -1;
        return;
    }
    // The characters in sight, widened by a margin so that a short scroll needs no new painting.
    constexpr qsizetype margin = 6000;
    const QRect viewport = edit_->viewport()->rect();
    const qsizetype first = edit_->cursorForPosition(viewport.topLeft()).position();
    const qsizetype last = edit_->cursorForPosition(viewport.bottomRight()).position();
    // With 10000 to 12000 in sight the window is 4000 to 18000. Scrolling to 13000 to 15000
    // returns here; scrolling to 17000 to 19000 repaints with a window of 11000 to 25000.
    if (paintedTo_ >= 0 && first >= paintedFrom_ && last <= paintedTo_) return;
    paintedFrom_ = std::max<qsizetype>(0, first - margin);
    paintedTo_ = last + margin;
    QList<QTextEdit::ExtraSelection> selections;
    const int length = edit_->document()->characterCount() - 1;
    // Skips the matches that end before the window. The search tests ends while the list is sorted
    // by starts, which agree as long as matches do not overlap.
    auto range = std::lower_bound(highlights_.begin(), highlights_.end(), paintedFrom_,
                                  [](const FindTextRange& match, qsizetype at) { return match.end() < at; });
    for (; range != highlights_.end() && range->location <= paintedTo_; ++range) {
        // The ranges may be older than the text. One that starts past the end has no characters to
        // paint, and neither do those after it.
        if (range->location >= length) break;
        QTextEdit::ExtraSelection selection;
        selection.cursor = QTextCursor(edit_->document());
        selection.cursor.setPosition(static_cast<int>(range->location));
        selection.cursor.setPosition(static_cast<int>(std::min<qsizetype>(range->end(), length)), QTextCursor::KeepAnchor);
        selection.format.setBackground(highlightColor());
        selections.push_back(selection);
    }
    edit_->setExtraSelections(selections);
}

bool TextEditFindTarget::eventFilter(QObject* watched, QEvent* event) {
    // A larger viewport can bring unpainted matches into sight without any scrolling. The event
    // itself still goes on to the edit.
    if (edit_ && watched == edit_->viewport() && event->type() == QEvent::Resize && !highlights_.empty())
        paintVisibleHighlights();
    return QObject::eventFilter(watched, event);
}

// Text still being composed with an input method lives in the block layout's preedit area and not
// in the document, so it has to be asked for there.
bool TextEditFindTarget::hasMarkedText() const {
    if (!edit_) return false;
    const QTextBlock block = edit_->textCursor().block();
    return block.isValid() && block.layout() && !block.layout()->preeditAreaText().isEmpty();
}

std::vector<bool> TextEditFindTarget::acceptsFindReplacements(const std::vector<FindTextRange>& ranges,
                                                              const QString& replacement) const {
    // One answer per range, in the order given. Ranges start as refused, so each early continue
    // below leaves its range refused.
    std::vector<bool> accepted(ranges.size(), false);
    if (!edit_ || !markdown_ || ranges.empty()) return accepted;
    prepareWholeDocument();
    QTextDocument* document = edit_->document();
    namespace K = md::MarkdownAttributeKey;
    std::vector<int> protectedProperties;
    for (const QString& key : {K::generatedPrefix(), K::preservedSource(), K::inlineSource()})
        if (const auto property = md::MarkdownDocument::propertyID(key)) protectedProperties.push_back(*property);
    const std::optional<int> tableProperty = md::MarkdownDocument::propertyID(K::tableID());
    // The model is read only when a range touches a table, whose cells decide by their extent.
    std::optional<md::AttributedText> model;
    for (std::size_t index = 0; index < ranges.size(); ++index) {
        const FindTextRange range = ranges[index];
        if (range.length < 1) continue;
        // A range never crosses a block: its characters are those of the fragments of one block.
        const QTextBlock block = document->findBlock(static_cast<int>(range.location));
        // block.length() counts the separator. A block at position 10 with 5 characters has length
        // 6, so a range in it may end at 15 at most.
        if (!block.isValid() || range.end() > block.position() + block.length() - 1) continue;
        bool acceptable = true, inTable = false;
        for (auto it = block.begin(); acceptable && !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid()) continue;
            // The part of the range inside this fragment: a fragment from 10 to 14 and a range
            // from 12 to 18 share 12 to 14. Fragments that share nothing have no say.
            const qsizetype from = std::max<qsizetype>(fragment.position(), range.location);
            const qsizetype to = std::min<qsizetype>(fragment.position() + fragment.length(), range.end());
            if (from >= to) continue;
            const QTextCharFormat format = fragment.charFormat();
            // An attachment is recognised by its property, by an image format or by the object
            // replacement character, and any one of these is enough. The character is looked for
            // only in the shared part.
            if (format.hasProperty(md::MarkdownDocument::kAttachmentProperty) || format.isImageFormat() ||
                QStringView(fragment.text()).mid(from - fragment.position(), to - from).contains(QChar::ObjectReplacementCharacter))
                acceptable = false;
            for (const int property : protectedProperties)
                if (format.hasProperty(property)) acceptable = false;
            if (tableProperty && format.hasProperty(*tableProperty)) inTable = true;
        }
        if (acceptable && inTable) {
            if (!model) model = md::MarkdownDocument::read(*document);
            // Each range is judged by itself against the document as it stands, not as it would be
            // after the other replacements.
            acceptable = md::MarkdownCodec::isEditInsideTableCell(*model, md::TextRange{range.location, range.length}, replacement);
        }
        accepted[index] = acceptable;
    }
    return accepted;
}

// The ranges must come last first. With matches at 2 and 10, replacing the one at 10 leaves 2
// valid; the other order would shift the later match whenever the lengths differ. They are not
// clamped, so they must fit the current text.
bool TextEditFindTarget::applyFindReplacement(const std::vector<FindTextRange>& descending, const QString& replacement,
                                              const QString& undoName, qsizetype caret) {
    if (!edit_ || !markdown_) return false;
    QTextDocument* document = edit_->document();
    const QString text = findText();
    const auto formatAt = [document](qsizetype at) {
        QTextCursor cursor(document);
        cursor.setPosition(static_cast<int>(at));
        cursor.setPosition(static_cast<int>(at + 1), QTextCursor::KeepAnchor);
        // charFormat describes the character before the cursor's position, so the cursor has to
        // stand at + 1 to report the one at `at`.
        return cursor.charFormat();
    };
    // The same text with the same formatting everywhere: the document would not change.
    const bool unchanged = std::all_of(descending.begin(), descending.end(), [&](const FindTextRange& range) {
        if (text.mid(range.location, range.length) != replacement) return false;
        // A replacement takes the format of the match's first character throughout. A match that
        // is half bold therefore changes even when its text stays the same.
        const QTextCharFormat first = formatAt(range.location);
        for (qsizetype at = range.location + 1; at < range.end(); ++at)
            if (formatAt(at) != first) return false;
        return true;
    });
    // An empty list counts as unchanged too. Skipping the edit then leaves no undo step and keeps
    // the previous undo name.
    if (!unchanged) {
        QTextCursor editing(document);
        // One edit block: one undo step for the whole replacement.
        editing.beginEditBlock();
        for (const auto& range : descending) {
            // Read before the insertion, which removes the characters that carry the format.
            const QTextCharFormat format = formatAt(range.location);
            editing.setPosition(static_cast<int>(range.location));
            editing.setPosition(static_cast<int>(range.end()), QTextCursor::KeepAnchor);
            editing.insertText(replacement, format);
        }
        editing.endEditBlock();
        lastUndoName_ = undoName;
    }
    QTextCursor after(document);
    // The caret is set even when nothing changed, and is limited by the length after the edits,
    // which may be shorter than before.
    after.setPosition(static_cast<int>(std::min<qsizetype>(caret, document->characterCount() - 1)));
    edit_->setTextCursor(after);
    return !unchanged;
}

}  // namespace tessaril::ui
