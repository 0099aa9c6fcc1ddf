// Typing, key commands and the block rules of Return, Backspace, Delete and Tab.

#include <QGuiApplication>
#include <QInputMethod>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextBoundaryFinder>

#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownExtensionCommands.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownDocumentLayout.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
using md::AttributedText;
using md::Attributes;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;
namespace Theme = md::MarkdownTheme;

namespace {

// Inserted in place of a newline where a break must not start a new block: in callout bodies, by
// Shift+Return, and by Alt+Return in a table cell.
constexpr QChar kLineSeparator(0x2028);

// An empty string counts as blank, and so does a paragraph that holds only its line end. Return
// uses this to tell an empty item or quote line from one with content.
bool isBlank(const QString& text) {
    for (QChar c : text)
        if (!c.isSpace() && c != kLineSeparator && c != QChar(0x2029)) return false;
    return true;
}

bool isLineBreak(QChar c) { return c == u'\n' || c == u'\r'; }

// Any index is accepted. One outside the text, such as a caret at the very end, gives nullopt,
// just like a missing or non-string attribute, so each caller picks its own fallback.
std::optional<md::MarkdownBlockKind> kindAt(const AttributedText& text, qsizetype index) {
    if (index < 0 || index >= text.length()) return std::nullopt;
    const QVariant value = text.attribute(Key::blockKind(), index);
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return md::blockKindFromRaw(value.toString());
}

Attributes defaultsWithKind(md::MarkdownBlockKind kind) {
    Attributes attributes = Theme::defaultTypingAttributes();
    attributes.insert(Key::blockKind(), md::rawValue(kind));
    return attributes;
}

}  // namespace

// ---- the system's plain insertion and deletion (what the platform text view does on its own)

void MarkdownNativeTextView::systemInsertText(const QString& text, TextRange range) {
    // Clamping comes first because both the permission check and the replacement index the text
    // with this range. The typing attributes are copied before the edit and put back after the
    // caret has moved, so the next character continues in the same style whatever the selection
    // change did to them.
    range = clampedRange(range);
    if (isReadOnly() || !isEditAllowed(range, text)) return;
    const Attributes attributes = typingAttributes_;
    // Only one UTF-16 unit typed at a plain caret is mergeable. Replacing a selection, inserting
    // "ab" or inserting a paragraph separator is recorded as a step that is not. The size test
    // also guards text[0] when the text is empty.
    const bool mergeable = range.length == 0 && text.size() == 1 && !md::isParagraphSeparator(text[0]);
    recordTyping(
        [&] {
            replaceCharacters(range, AttributedText(text, attributes));
            setSelectedRange(TextRange{range.location + text.size(), 0});
            typingAttributes_ = attributes;
        },
        mergeable);
    didChangeText();
}

void MarkdownNativeTextView::systemDelete(TextRange range) {
    // An empty range ends here without a beep. The check receives an empty string as the
    // replacement, which marks the edit as a removal, and the caret ends up where the removed
    // range began.
    range = clampedRange(range);
    if (isReadOnly() || range.length == 0 || !isEditAllowed(range, QString())) return;
    recordTyping(
        [&] {
            replaceCharacters(range, AttributedText());
            setSelectedRange(TextRange{range.location, 0});
        },
        false);
    didChangeText();
}

bool MarkdownNativeTextView::isEditAllowed(TextRange range, const std::optional<QString>& replacement) {
    // Decides in order: the table cell rule, then callout bodies, then the runs that carry
    // preserved or inline source. A refusal beeps, so callers only have to return. Empty text has
    // no attributes to look up and is accepted at once.
    if (text_.isEmpty()) return true;
    // The programmatic flag lifts the cell rule alone. An edit made under it still has to pass the
    // source checks further down.
    if (!isProgrammaticTableMutation && !md::MarkdownCodec::isEditInsideTableCell(text_, range, replacement)) {
        beep();
        return false;
    }
    // An edit lying wholly in a callout body is accepted before the source scan. The end is
    // inclusive, so text can be appended after the last character of the body.
    if (const auto body = calloutBodyRange(text_, range.location);
        body && range.location >= body->location && range.end() <= body->end())
        return true;
    const bool insertion = range.length == 0;
    TextRange examined;
    if (insertion) {
        // An insertion is judged by the character to its right. At the end of the text there is
        // none, so nothing can be split.
        if (range.location >= text_.length()) return true;
        examined = TextRange{range.location, 1};
    } else {
        examined = md::clipRange(range, text_.length());
    }
    // The starting value depends on the edit: an insertion that touches a protected run is refused
    // unless exempted below, while a deletion is fine until it cuts a run. Without a hit the value
    // is not used, so insertions into ordinary text pass.
    bool allowed = !insertion, hit = false;
    const TextRange whole{0, text_.length()};
    for (const QString& key : {Key::preservedSource(), Key::inlineSource()}) {
        const bool inlineSource = key == Key::inlineSource();
        bool stop = false;
        text_.enumerateAttribute(key, examined, [&](TextRange run, const QVariant& value) {
            if (stop || !value.isValid() || (value.typeId() == QMetaType::Bool && !value.toBool())) return;
            const QString& extentKey = inlineSource ? Key::inlineTokenID() : key;
            // The run handed to the callback is limited to the examined range, so its full extent
            // is looked up again over the whole text. Inline source is measured by token ID, which
            // keeps adjacent tokens with equal source but different IDs apart.
            const TextRange extent = text_.longestEffectiveRange(extentKey, run.location, whole);
            // Typing directly before an inline token is allowed, but not inside it. For a token at
            // 5 with length 3, an insertion at 5 passes, 6 and 7 are refused, and 8 is judged by
            // the character that follows the token. Preserved source has no such exemption at its
            // start.
            if (insertion && inlineSource && extent.location == range.location) return;
            hit = true;
            // A deletion must take a protected run whole. With a run covering 5 to 8, removing 5
            // to 8 or 3 to 10 is accepted, while 6 to 8 would leave a fragment and is refused.
            if (insertion || extent.location < range.location || extent.end() > range.end()) {
                allowed = false;
                stop = true;
            }
        });
    }
    if (hit && !allowed) {
        beep();
        return false;
    }
    return true;
}

// ---- typing entry

void MarkdownNativeTextView::insertText(const QString& typed, std::optional<TextRange> replacementRange) {
    // A caret on a block boundary has no paragraph to type into, so one is opened first. The
    // caller's range was measured before that insertion and is dropped in favour of the new
    // selection.
    if (blockBoundaryCaret_) {
        if (!insertParagraphAtBlockBoundaryCaret(false)) return;
        replacementRange.reset();
    }
    const TextRange range = replacementRange ? *replacementRange : selectedRange();
    const qsizetype length = text_.length();
    // The part of a callout in front of its body does not take typing: a range that starts there
    // and stops short of its paragraph's end is ignored without a beep.
    if (const auto body = calloutBodyRange(text_, blockReference(range.location)); body && range.location < body->location) {
        const TextRange paragraph = text_.paragraphRange(range);
        if (range.end() < paragraph.end()) return;
    }
    taskActionsSuppressedForKeyboard = true;
    hideTaskActionBar();
    // This has to run before the code block lookup, which may use the typing attributes as its
    // base and would otherwise pick up leftovers of an inline token or list marker.
    prepareTypingAttributes();
    if (const auto code = codeBlockTypingAttributes()) {
        typingAttributes_ = *code;
        // An empty code block holds a placeholder character. Widening the range to 1 makes the
        // first typed text replace it instead of standing beside it.
        if (range.length == 0 && range.location < length &&
            text_.attribute(Key::codeEmptyPlaceholder(), range.location).toBool())
            return systemInsertText(typed, TextRange{range.location, 1});
    }
    if (range.end() <= length) {
        // A caret at the end of the text reads the last character, so with length 10 and caret 10
        // the index is 9. Empty text gives 0, and the length tests below keep that from being
        // looked up.
        const qsizetype k = std::min(std::max<qsizetype>(length - 1, 0), range.location);
        if (!typed.isEmpty() && range.length == 0 && length > 0 && text_.attribute(Key::tableID(), k).isValid()) {
            // A cell whose text, without surrounding line breaks, is a single no-break space
            // counts as empty. The typed text takes the place of that space, so it does not stay
            // behind in the content.
            const TextRange paragraph = text_.paragraphRange(range);
            QString cell = text_.string().mid(paragraph.location, paragraph.length);
            while (!cell.isEmpty() && (isLineBreak(cell.back()) || cell.back() == kLineSeparator)) cell.chop(1);
            while (!cell.isEmpty() && (isLineBreak(cell.front()) || cell.front() == kLineSeparator)) cell.remove(0, 1);
            if (cell == QString(QChar(0x00A0))) return systemInsertText(typed, TextRange{paragraph.location, 1});
        }
        // Empty text has no character to carry a block kind, so the typing attributes supply it.
        // Text without a known kind is handled as a paragraph below.
        const auto kind = length == 0 ? md::blockKindFromRaw(typingAttributes_.value(Key::blockKind()).toString())
                                      : kindAt(text_, k);
        if (!kind || *kind == md::MarkdownBlockKind::paragraph) {
            // Only a single space typed in a paragraph's leading spaces asks which input source is selected.
            const auto inLeadingSpaces = [&] {
                const QString& s = text_.string();
                // En spaces (U+2002) count as indentation along with ordinary spaces. Any other
                // character between the paragraph start and the caret ends the leading run.
                for (qsizetype i = text_.paragraphRange(std::min(range.location, length)).location; i < range.location; ++i)
                    if (s[i] != u' ' && s[i] != QChar(0x2002)) return false;
                return true;
            };
            const bool chinese = typed == QStringLiteral(" ") && range.length == 0 && inLeadingSpaces() &&
                                 chineseInputProbe && chineseInputProbe();
            if (const auto replacement =
                    Theme::indentTypingReplacement(text_.string(), typed, range.location, range.length, chinese)) {
                systemInsertText(replacement->text, replacement->range);
                const TextRange paragraph = text_.paragraphRange(replacement->range.location);
                // The width adjustment is made on a copy and compared with the current paragraph,
                // so the text is replaced a second time only if the adjustment changed something.
                AttributedText kerned = text_;
                Theme::applyLeadingEnSpaceWidth(kerned, paragraph.location);
                const AttributedText part = kerned.substring(paragraph);
                if (!(part == text_.substring(paragraph))) {
                    // The caret is remembered before the paragraph is replaced and put back
                    // afterwards. The flag is raised around setTextCursor to mark this selection
                    // change as the view's own.
                    const TextRange selection = selectedRange();
                    applyReplacement(paragraph, part);
                    settingSelection_ = true;
                    QTextCursor cursor(document());
                    cursor.setPosition(int(selection.location));
                    setTextCursor(cursor);
                    settingSelection_ = false;
                }
                return;
            }
        }
    }
    if (const auto body = calloutBodyRange(text_, blockReference(range.location));
        body && range.location >= body->location && body->end() >= range.end()) {
        applyCalloutBodyTypingAttributes(blockReference(range.location));
        QString lines = typed;
        // The pair "\r\n" is converted first, so "a\r\nb" yields one line separator. Handling the
        // two characters one by one would produce two. No newline reaches the body, which stays a
        // single block.
        lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n').replace(u'\n', kLineSeparator);
        return systemInsertText(lines, range);
    }
    systemInsertText(typed, range);
}

void MarkdownNativeTextView::prepareTypingAttributes() {
    // Brings the typing attributes in line with the caret, so typed text does not take on markings
    // that belong to a neighbouring token or a generated marker. Callout bodies have their own
    // attributes and skip the rest.
    const TextRange selection = selectedRange();
    if (const auto body = calloutBodyRange(text_, selection.location); body && selection.location >= body->location) {
        applyCalloutBodyTypingAttributes(selection.location);
        return;
    }
    // Text that kept these keys would count as part of the token's source, and isEditAllowed would
    // then refuse edits inside it.
    if (typingAttributes_.contains(Key::inlineSource())) {
        Attributes attributes = typingAttributes_;
        const bool footnote = attributes.contains(Key::footnoteReference());
        for (const QString& key : {Key::inlineSource(), Key::inlineTokenID(), Key::extensionKind(), Key::extensionSource(),
                                   Key::footnoteReference(), md::DisplayKey::attachment, md::DisplayKey::baselineOffset,
                                   md::DisplayKey::toolTip})
            attributes.remove(key);
        // The link is dropped only when it came with a footnote reference. Other attributes that
        // remain, an ordinary link among them, carry on into the new text.
        if (footnote) {
            attributes.remove(md::DisplayKey::link);
            attributes.remove(md::MarkdownAttributeKey::inlineMarkKey(md::MarkdownInlineMark::link));
        }
        const auto kind = md::blockKindFromRaw(attributes.value(Key::blockKind()).toString());
        // The font is reset to that of the block kind before the inline attributes are resolved,
        // so the result is built on the block's own font and not on the token's.
        attributes.insert(md::DisplayKey::font, Theme::font(kind.value_or(md::MarkdownBlockKind::paragraph)));
        attributes.remove(Key::readingZoomBaseFont());
        typingAttributes_ = Theme::resolveInlineAttributes(attributes);
    }
    // Next to a generated list marker the attributes are rebuilt from the paragraph itself: kind
    // and ordinal are read at its first character. Where these are missing, the kind already held
    // and the ordinal 1 are used.
    if (typingAttributes_.value(Key::generatedPrefix()).toBool()) {
        auto kind = md::blockKindFromRaw(typingAttributes_.value(Key::blockKind()).toString())
                        .value_or(md::MarkdownBlockKind::paragraph);
        qint64 ordinal = 1;
        if (!text_.isEmpty()) {
            const TextRange paragraph = text_.paragraphRange(std::min(text_.length() - 1, selection.location));
            if (const auto found = kindAt(text_, paragraph.location)) kind = *found;
            const QVariant value = text_.attribute(Key::listOrdinal(), paragraph.location);
            if (value.isValid() && value.canConvert<qint64>()) ordinal = value.toLongLong();
        }
        typingAttributes_ = Theme::blockAttributes(kind, typingAttributes_, ordinal, 1);
    }
}

std::optional<Attributes> MarkdownNativeTextView::codeBlockTypingAttributes() const {
    // Doubles as the test for being in a code block: nullopt means the caret is elsewhere, or that
    // the selection reaches past the text.
    const TextRange selection = selectedRange();
    const qsizetype length = text_.length();
    if (selection.end() > length) return std::nullopt;
    Attributes base;
    // After a trailing newline the caret is on a new, empty line that has no character of its own.
    // In "ab\n" with the caret at 3, the lookup below would land on the line "ab", so the typing
    // attributes decide instead. In other cases the first character of the paragraph does.
    if (length == 0 || (selection.location == length && text_.string().back() == u'\n' &&
                        typingAttributes_.contains(Key::blockKind())))
        base = typingAttributes_;
    else
        base = text_.attributesAt(text_.paragraphRange(std::min(length - 1, selection.location)).location);
    if (base.value(Key::blockKind()).toString() != QStringLiteral("codeBlock")) return std::nullopt;
    Attributes result = Theme::blockAttributes(md::MarkdownBlockKind::codeBlock, base, 1, 1);
    QFont code = Theme::codeFont();
    // The unscaled font is stored beside the displayed one, so a zoom can be worked out from the
    // base again. A 12 point font at scale 1.5 is shown at 18 points while 12 stays recorded.
    result.insert(Key::readingZoomBaseFont(), code);
    code.setPointSizeF(code.pointSizeF() * readingZoomScale);
    result.insert(md::DisplayKey::font, code);
    return result;
}

void MarkdownNativeTextView::replaceSelectionInCodeBlock(const QString& inserted) {
    if (isReadOnly()) return;
    // Fetched before the edit, since the lookup depends on the selection and text that the edit
    // changes. Outside a code block nothing is inserted.
    const auto attributes = codeBlockTypingAttributes();
    if (!attributes) return;
    TextRange range = selectedRange();
    // As in insertText, the placeholder of an empty code block is taken into the range so that it
    // is replaced.
    if (range.length == 0 && range.location < text_.length() &&
        text_.attribute(Key::codeEmptyPlaceholder(), range.location).toBool())
        range.length = 1;
    performUndoableChange(localized(QStringLiteral("粘贴")), [&] {
        replaceCharacters(range, inserted, *attributes);
        setSelectedRange(TextRange{range.location + inserted.size(), 0});
        typingAttributes_ = *attributes;
    });
}

std::optional<MarkdownNativeTextView::TableCell> MarkdownNativeTextView::tableCellAtSelection() const {
    const TextRange selection = selectedRange();
    if (text_.isEmpty() || selection.location > text_.length()) return std::nullopt;
    // Only the start of the selection counts. At the end of the text the last character is
    // consulted, so a caret behind a final cell still belongs to that cell.
    const qsizetype k = std::min(text_.length() - 1, selection.location);
    if (!text_.attribute(Key::tableID(), k).isValid()) return std::nullopt;
    return TableCell{text_.attribute(Key::tableRow(), k).toLongLong(), text_.attribute(Key::tableColumn(), k).toLongLong()};
}

// ---- Return

void MarkdownNativeTextView::insertNewline() {
    // The cases run from the most specific container to the plain newline, and the first that
    // applies ends the method. A new rule must be placed with that in mind: a callout or code
    // block, for instance, is settled before the paragraph's kind is looked at.
    if (isReadOnly()) return;
    if (blockBoundaryCaret_ && insertParagraphAtBlockBoundaryCaret(true)) return;
    const TextRange selection = selectedRange();
    // Return stays inside the callout by inserting a line separator. It goes through insertText so
    // that the body's typing attributes are applied.
    if (const auto body = calloutBodyRange(text_, blockReference(selection.location));
        body && selection.location >= body->location && body->end() >= selection.end())
        return insertText(QString(kLineSeparator), selection);
    if (insertNewlineAtPreservedSource()) return;
    if (md::MarkdownExtensionCommands::handleReturnInFootnote(commandView())) return;
    if (codeBlockTypingAttributes()) return replaceSelectionInCodeBlock(QStringLiteral("\n"));
    if (tableCellAtSelection()) {
        if (tableActionHandler) tableActionHandler(md::MarkdownTableAction::nextRow);
        return;
    }
    const qsizetype length = text_.length();
    // The code below indexes the text at length - 1, so empty text has to leave here.
    if (length == 0) return systemInsertText(QStringLiteral("\n"), selection);
    if (const auto task = taskParagraph(blockReference(selection.location))) {
        // Despite its name this range covers the task's content: it runs from the end of the last
        // generated marker to the end of the paragraph. For a paragraph at 10 with length 8 whose
        // marker ends at 12, it is {12, 6}.
        const TextRange markers = [&] {
            qsizetype end = task->range.location;
            for (const TextRange& marker : md::MarkdownCodec::generatedListMarkerRanges(text_, task->range))
                end = std::max(end, marker.end());
            return TextRange{end, task->range.end() - end};
        }();
        // Return on a task without content ends the list, replacing the whole paragraph, marker
        // included, with an empty ordinary one. A task with content, or any selection, gets a
        // sibling instead.
        if (selection.length == 0 && isBlank(text_.string().mid(markers.location, markers.length))) {
            const Attributes attributes = Theme::blockAttributes(md::MarkdownBlockKind::paragraph, Attributes(), 1, 1);
            performUndoableChange(localized(QStringLiteral("编辑任务")), [&] {
                replaceCharacters(task->range, QStringLiteral("\n"), attributes);
                setSelectedRange(TextRange{task->range.location, 0});
                typingAttributes_ = attributes;
            });
        } else {
            insertSiblingTask(*task);
        }
        return;
    }
    const QString& s = text_.string();
    qsizetype h = std::min(length - 1, std::max<qsizetype>(0, selection.location));
    // A caret at the end of a line sits on the line break, so the character before it is asked for
    // the kind: in "ab\n" with the caret at 2, the index becomes 1. If that character is a break
    // as well, the line is empty and its own break is kept.
    if (h > 0 && isLineBreak(s[h]) && !isLineBreak(s[h - 1])) h -= 1;
    auto kind = kindAt(text_, h).value_or(md::MarkdownBlockKind::paragraph);
    const qsizetype u = std::min(length, selection.location);
    const TextRange caretParagraph = text_.paragraphRange(u);
    // A zero-length paragraph is accepted as an empty line only at the start of the text or right
    // after a line break.
    if (isBlank(s.mid(caretParagraph.location, caretParagraph.length)) &&
        (caretParagraph.length > 0 || u == 0 || isLineBreak(s[u - 1]))) {
        // An empty line in the text stores its kind on its own line break. Past the last character
        // there is nothing to read, so the kind comes from the typing attributes.
        const auto atStart = caretParagraph.location < length
                                 ? kindAt(text_, caretParagraph.location)
                                 : md::blockKindFromRaw(typingAttributes_.value(Key::blockKind()).toString());
        if (atStart) kind = *atStart;
        // Return on an empty quote line leaves the quote: the line turns into a paragraph in place
        // and no newline is added. Without this a quote could not be ended with Return, since the
        // branch below continues it.
        if (selection.length == 0 && kind == md::MarkdownBlockKind::quote) {
            recordTyping(
                [&] {
                    if (caretParagraph.length > 0) {
                        AttributedText part = text_.substring(caretParagraph);
                        part.addAttribute(Key::blockKind(), md::rawValue(md::MarkdownBlockKind::paragraph),
                                          TextRange{0, part.length()});
                        Theme::applyBlockStyle(part, TextRange{0, part.length()}, md::MarkdownBlockKind::paragraph, 1);
                        replaceCharacters(caretParagraph, part);
                    }
                    setSelectedRange(TextRange{selection.location, 0});
                    typingAttributes_ = defaultsWithKind(md::MarkdownBlockKind::paragraph);
                },
                false);
            didChangeText();
            return;
        }
    }
    using K = md::MarkdownBlockKind;
    // A quote continues on the next line, while a heading is followed by an ordinary paragraph,
    // also when it is split in the middle.
    if (kind == K::quote || md::isHeading(kind)) {
        const K next = kind == K::quote ? K::quote : K::paragraph;
        recordTyping(
            [&] {
                const Attributes attributes = typingAttributes_;
                replaceCharacters(selection, QStringLiteral("\n"), attributes);
                const qsizetype caret = selection.location + 1;
                setSelectedRange(TextRange{caret, 0});
                const TextRange paragraph = text_.paragraphRange(std::min(text_.length() - 1, caret));
                // Restyles the new line only if it has characters. After Return at the end of
                // "Title" the caret is 6, but the lookup at index 5 finds the heading's own
                // paragraph starting at 0. That one must keep its style, and the empty line gets
                // its kind from the typing attributes.
                if (paragraph.length > 0 && paragraph.location >= caret) {
                    AttributedText part = text_.substring(paragraph);
                    part.addAttribute(Key::blockKind(), md::rawValue(next), TextRange{0, part.length()});
                    Theme::applyBlockStyle(part, TextRange{0, part.length()}, next, 1);
                    replaceCharacters(paragraph, part);
                    setSelectedRange(TextRange{caret, 0});
                }
                Attributes typing = defaultsWithKind(next);
                // The defaults carry only the block kind, so the quote's paragraph style is added
                // for a line that has no characters to hold it yet.
                if (next == K::quote)
                    typing.insert(md::DisplayKey::paragraphStyle,
                                  QVariant::fromValue(Theme::paragraphStyle(K::quote, QString(), 1)));
                typingAttributes_ = typing;
            },
            false);
        didChangeText();
        return;
    }
    if (kind == K::bulletList || kind == K::orderedList || kind == K::taskList) {
        if (insertNewlineInList(kind, h)) return;
    }
    systemInsertText(QStringLiteral("\n"), selection);
}

bool MarkdownNativeTextView::insertNewlineInList(md::MarkdownBlockKind kind, qsizetype itemIndex) {
    using K = md::MarkdownBlockKind;
    // Builds the next item from the one at itemIndex, or leaves the list if that item is empty.
    // Markers are generated text inside the document, so they are taken out before the content is
    // judged.
    const TextRange item = text_.paragraphRange(itemIndex);
    const auto markers = md::MarkdownCodec::generatedListMarkerRanges(text_, item);
    QString body = text_.string().mid(item.location, item.length);
    // Removal goes from the last marker to the first, so the offsets of those still to be removed
    // stay valid. This relies on the ranges being in ascending order.
    for (auto it = markers.rbegin(); it != markers.rend(); ++it)
        body.remove(it->location - item.location, it->length);
    const TextRange selection = selectedRange();
    // Return on an empty item removes its markers and turns the line into a paragraph, without
    // adding a newline.
    if (isBlank(body)) {
        recordTyping(
            [&] {
                for (auto it = markers.rbegin(); it != markers.rend(); ++it) replaceCharacters(*it, AttributedText());
                // The text has become shorter, so the item's start is limited to the new length
                // before the paragraph is looked up again.
                const TextRange paragraph = text_.paragraphRange(std::min(text_.length(), item.location));
                if (paragraph.length > 0) {
                    AttributedText part = text_.substring(paragraph);
                    part.addAttribute(Key::blockKind(), md::rawValue(K::paragraph), TextRange{0, part.length()});
                    Theme::applyBlockStyle(part, TextRange{0, part.length()}, K::paragraph, 1);
                    replaceCharacters(paragraph, part);
                }
                setSelectedRange(TextRange{paragraph.location, 0});
                typingAttributes_ = defaultsWithKind(K::paragraph);
            },
            false);
        didChangeText();
        return true;
    }
    const QString indent = text_.attribute(Key::listIndent(), item.location).toString();
    const QVariant ordinalValue = text_.attribute(Key::listOrdinal(), itemIndex);
    // The number following the current one, and at least 1. Item 3 is followed by 4, and an item
    // without an ordinal by 1.
    const qint64 ordinal = std::max<qint64>((ordinalValue.isValid() ? ordinalValue.toLongLong() : 0) + 1, 1);
    recordTyping(
        [&] {
            replaceCharacters(selection, QStringLiteral("\n"), typingAttributes_);
            // The marker goes directly behind the new line break, ahead of any text that was split
            // off. For "4. " the caret finally stands at c + 3, after the marker.
            const qsizetype c = selection.location + 1;
            const QString marker = kind == K::orderedList ? QString::number(ordinal) + QStringLiteral(". ")
                                                          : md::listMarkerText(kind, ordinal);
            Attributes markerAttributes = Theme::defaultTypingAttributes();
            markerAttributes.insert(Key::generatedPrefix(), true);
            markerAttributes.insert(Key::blockKind(), md::rawValue(kind));
            if (kind == K::orderedList) markerAttributes.insert(Key::listOrdinal(), ordinal);
            if (kind == K::taskList) markerAttributes.insert(Key::taskChecked(), false);
            replaceCharacters(TextRange{c, 0}, marker, markerAttributes);
            const TextRange paragraph = text_.paragraphRange(c);
            AttributedText part = text_.substring(paragraph);
            const TextRange all{0, part.length()};
            // Text split off from the old item brings its attributes along, so kind, ordinal and
            // checked state are set anew over the whole line, marker included.
            part.addAttribute(Key::blockKind(), md::rawValue(kind), all);
            if (kind != K::taskList) part.addAttribute(Key::listIndent(), indent, all);
            if (kind == K::orderedList) part.addAttribute(Key::listOrdinal(), ordinal, all);
            if (kind == K::taskList) {
                part.addAttribute(Key::taskChecked(), false, all);
                // The split-off text may still carry the ID of the task it came from. Removing it
                // keeps two tasks from sharing one ID.
                part.removeAttribute(Key::aiTaskID(), all);
            }
            Theme::applyBlockStyle(part, all, kind, readingZoomScale);
            replaceCharacters(paragraph, part);
            setSelectedRange(TextRange{c + marker.size(), 0});
            // Only the indent is handed on. Starting from an empty set keeps the former line's
            // inline styling out of the new item.
            Attributes base;
            base.insert(Key::listIndent(), indent);
            typingAttributes_ = Theme::blockAttributes(kind, base, ordinal, readingZoomScale);
        },
        false);
    didChangeText();
    return true;
}

void MarkdownNativeTextView::insertLineBreak() {
    // In callouts, in tasks and at a block boundary Shift+Return behaves like Return. Elsewhere it
    // inserts a line separator and so bypasses the rules that would continue or end a list, quote
    // or heading.
    if (!blockBoundaryCaret_) {
        const TextRange selection = selectedRange();
        if (calloutBodyRange(text_, blockReference(selection.location))) return insertNewline();
        if (!taskParagraph(blockReference(selection.location))) {
            if (isReadOnly()) return;
            return systemInsertText(QString(kLineSeparator), selection);
        }
    }
    insertNewline();
}

// ---- Backspace and Delete

void MarkdownNativeTextView::deleteBackward() {
    if (isReadOnly()) return;
    if (deleteBackwardAtBlockBoundaryCaret()) return;
    // With the caret drawn after a block, Backspace removes the block as a whole and leaves an
    // empty paragraph in its place. During input method composition, or if the stored range no
    // longer fits the text, the key is used up without a change.
    if (blockBoundaryCaret_ && blockBoundaryCaret_->side == MarkdownBlockBoundaryCaret::Side::after) {
        const TextRange range = blockBoundaryCaret_->range;
        if (!hasMarkedText() && range.length > 0 && range.end() <= text_.length())
            performUndoableChange(localized(QStringLiteral("删除")), [&] { replaceWithEmptyParagraph(range); });
        return;
    }
    // Each of these returns true once it has dealt with the key, so their order is their priority
    // and at most one of them reports success.
    if (deleteEmptyParagraphAfterBlock() || deleteEmptyCodeBlock() || deleteInCallout(true) ||
        deleteEmptyParagraphAfterPreservedSource() || deleteSourceBlocks(true))
        return;
    const TextRange selection = selectedRange();
    const qsizetype length = text_.length();
    if (selection.length > 0) {
        if (!md::MarkdownCodec::isEditInsideTableCell(text_, selection, QString())) return beep();
        return systemDelete(selection);
    }
    // The editing paragraph kept at the end of the text is not deleted when it follows a table or
    // an attachment; the caret steps back instead. With length 10 and the caret at 9 or 10, index
    // 8 is tested for a table and 7 for an attachment, and the caret moves to 8.
    if (length >= 2 && selection.location >= length - 1 &&
        text_.attribute(Key::terminalEditingParagraph(), length - 1).toBool()) {
        if (text_.attribute(Key::tableID(), length - 2).isValid() ||
            (length >= 3 && text_.attribute(md::DisplayKey::attachment, length - 3).isValid())) {
            setSelectedRange(TextRange{length - 2, 0});
            return;
        }
    }
    if (selection.location < length) {
        const QVariant row = text_.attribute(Key::tableRow(), selection.location);
        // At the start of a cell Backspace can remove the row above if all its cells are blank.
        // From row 2 the row tested is rows[1]; rows 0 and 1 do not enter this branch. The change
        // itself is left to the table action handler.
        if (row.isValid() && row.toLongLong() >= 2 && text_.paragraphRange(selection.location).location == selection.location) {
            if (const auto context = md::MarkdownCodec::tableContext(text_, selection.location)) {
                const qint64 previous = row.toLongLong() - 1;
                if (previous < context->source.rows.size()) {
                    bool blank = true;
                    for (const QString& cell : context->source.rows[previous]) blank = blank && cell.trimmed().isEmpty();
                    if (blank) {
                        if (tableActionHandler) tableActionHandler(md::MarkdownTableAction::deletePreviousEmptyRow);
                        return;
                    }
                }
            }
        }
    }
    if (const auto task = taskParagraph(blockReference(selection.location))) {
        qsizetype end = task->range.location;
        for (const TextRange& marker : md::MarkdownCodec::generatedListMarkerRanges(text_, task->range))
            end = std::max(end, marker.end());
        // A caret at or before the end of the task's marker must not eat into the marker. A task
        // without content is offered for deletion, and one with content stays unchanged; either
        // way the key ends here.
        if (end >= selection.location) {
            if (isBlank(text_.string().mid(end, task->range.end() - end))) {
                hoveredTaskLocation = int(task->range.location);
                requestTaskDeletion(*task);
            }
            return;
        }
    }
    if (selection.location == 0) return;
    // Deletes one user-perceived character, which may span several UTF-16 units. For an "e" at 4
    // with a combining accent at 5 and the caret at 6, the range is {4, 2}. The finder reports -1
    // when there is no boundary, hence the lower limit of 0.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text_.string());
    finder.setPosition(int(selection.location));
    const qsizetype previous = finder.toPreviousBoundary();
    systemDelete(TextRange{std::max<qsizetype>(previous, 0), selection.location - std::max<qsizetype>(previous, 0)});
}

void MarkdownNativeTextView::deleteForward() {
    if (isReadOnly()) return;
    // At a block boundary Delete makes the same move as the Right key.
    if (blockBoundaryCaret_) {
        moveAcrossBlockBoundary(false);
        return;
    }
    if (deleteInCallout(false) || deleteSourceBlocks(false)) return;
    const TextRange selection = selectedRange();
    if (selection.length > 0) {
        if (!md::MarkdownCodec::isEditInsideTableCell(text_, selection, QString())) return beep();
        return systemDelete(selection);
    }
    if (selection.location >= text_.length()) return;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text_.string());
    finder.setPosition(int(selection.location));
    const qsizetype next = finder.toNextBoundary();
    // Without a further boundary the range runs to the end of the text. As with Backspace,
    // systemDelete still refuses to cut into protected source.
    systemDelete(TextRange{selection.location, (next < 0 ? text_.length() : next) - selection.location});
}

// ---- Tab

void MarkdownNativeTextView::insertTab() {
    if (isReadOnly()) return;
    if (md::MarkdownExtensionCommands::handleCodeTab(commandView(), false)) return;
    if (tableCellAtSelection()) {
        if (tableActionHandler) tableActionHandler(md::MarkdownTableAction::nextCell);
        return;
    }
    if (const auto task = taskParagraph(blockReference(selectedRange().location))) return shiftTaskDepth(*task, +1);
    // Sent through insertText and not straight to systemInsertText, so the indentation rules for
    // paragraphs see the tab.
    insertText(QStringLiteral("\t"));
}

void MarkdownNativeTextView::insertBacktab() {
    if (isReadOnly()) return;
    if (md::MarkdownExtensionCommands::handleCodeTab(commandView(), true)) return;
    if (tableCellAtSelection()) {
        if (tableActionHandler) tableActionHandler(md::MarkdownTableAction::previousCell);
        return;
    }
    // Outside code, tables and tasks there is no outdent, and the key has no effect.
    if (const auto task = taskParagraph(blockReference(selectedRange().location))) return shiftTaskDepth(*task, -1);
}

// ---- keys and input methods

void MarkdownNativeTextView::keyPressEvent(QKeyEvent* event) {
    // The owner menu's keys are its own: they touch neither the task bar, the table state nor the text.
    if (handleOwnerCompletionKey(event->key(), event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier |
                                                                    Qt::AltModifier | Qt::MetaModifier))) {
        event->accept();
        return;
    }
    updateHoveredTableExit(std::nullopt);
    if (handleKey(event)) {
        event->accept();
        updateTableEditingState(std::nullopt, false);
        return;
    }
    // A key not handled above goes to QTextEdit, which may move the caret. The completion menu
    // belongs to the old position, so it closes if the selection changed.
    const TextRange before = selectedRange();
    QTextEdit::keyPressEvent(event);
    if (!(selectedRange() == before)) hideOwnerCompletion();
    updateTableEditingState(std::nullopt, false);
}

bool MarkdownNativeTextView::handleKey(QKeyEvent* event) {
    // The mask drops the keypad flag, so Enter on the numeric keypad compares equal to an
    // unmodified Return.
    const Qt::KeyboardModifiers modifiers =
        event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // Set before any command is matched, so even a lone modifier key hides the task bar.
    hasInteractedWithTables = true;
    taskActionsSuppressedForKeyboard = true;
    hideTaskActionBar();
    if (event->matches(QKeySequence::Undo)) return undo(), true;
    if (event->matches(QKeySequence::Redo)) return redo(), true;
    if (event->matches(QKeySequence::Copy)) return copy(), true;
    if (event->matches(QKeySequence::Cut)) return cut(), true;
    if (event->matches(QKeySequence::Paste)) return paste(), true;
    if (modifiers == (Qt::ControlModifier | Qt::ShiftModifier) && event->key() == Qt::Key_V)
        return pasteAsPlainText(), true;
    if (modifiers == Qt::ControlModifier && inlineMarkHandler && !isReadOnly() && !hasMarkedText()) {
        const std::optional<md::MarkdownInlineMark> mark = event->key() == Qt::Key_B   ? md::MarkdownInlineMark::strong
                                                           : event->key() == Qt::Key_I ? md::MarkdownInlineMark::emphasis
                                                           : event->key() == Qt::Key_U ? md::MarkdownInlineMark::underline
                                                                                       : std::optional<md::MarkdownInlineMark>();
        if (mark) return inlineMarkHandler(*mark), true;
    }
    const bool arrows = modifiers == Qt::NoModifier || modifiers == Qt::KeypadModifier;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Reported as handled even when nothing is inserted, which keeps QTextEdit from adding a
        // newline of its own. The same holds for combinations with Control or Meta.
        if (isReadOnly()) return true;
        if (modifiers == Qt::AltModifier && tableCellAtSelection()) {
            insertText(QString(kLineSeparator));
            return true;
        }
        if (modifiers == Qt::ShiftModifier) insertLineBreak();
        // Return with Alt (outside a table cell) or with Alt and Shift is the ordinary Return of the text
        // system: the newline command with its block rules.
        else if (modifiers == Qt::NoModifier || modifiers == Qt::AltModifier ||
                 modifiers == (Qt::AltModifier | Qt::ShiftModifier))
            insertNewline();
        return true;
    case Qt::Key_Backspace:
        if (modifiers & Qt::ControlModifier) {
            QTextCursor cursor = textCursor();
            // An existing selection is deleted as it is; only a bare caret is extended by a word.
            // The anchor can lie on either side of the position, so the range is built from the
            // smaller of the two and their distance. At the start of the text it is empty, and
            // systemDelete ignores it.
            if (!cursor.hasSelection()) cursor.movePosition(QTextCursor::PreviousWord, QTextCursor::KeepAnchor);
            systemDelete(TextRange{std::min(cursor.anchor(), cursor.position()), std::abs(cursor.anchor() - cursor.position())});
            return true;
        }
        deleteBackward();
        return true;
    case Qt::Key_Delete:
        if (modifiers & Qt::ControlModifier) {
            QTextCursor cursor = textCursor();
            if (!cursor.hasSelection()) cursor.movePosition(QTextCursor::NextWord, QTextCursor::KeepAnchor);
            systemDelete(TextRange{std::min(cursor.anchor(), cursor.position()), std::abs(cursor.anchor() - cursor.position())});
            return true;
        }
        deleteForward();
        return true;
    case Qt::Key_Tab:
        if (modifiers != Qt::NoModifier) return false;
        insertTab();
        return true;
    case Qt::Key_Backtab:
        insertBacktab();
        return true;
    case Qt::Key_Left:
        return arrows && !hasMarkedText() && moveAcrossBlockBoundary(true);
    case Qt::Key_Right:
        return arrows && !hasMarkedText() && moveAcrossBlockBoundary(false);
    case Qt::Key_Up:
        // Shift is accepted here because moving between cells can extend the selection. The block
        // boundary move below takes the arrow without Shift.
        if (!hasMarkedText() && (modifiers & ~Qt::ShiftModifier) == Qt::NoModifier &&
            moveVerticallyInTable(false, modifiers & Qt::ShiftModifier))
            return true;
        return arrows && !hasMarkedText() && moveVerticallyAcrossBlockBoundary(false);
    case Qt::Key_Down:
        if (!hasMarkedText() && (modifiers & ~Qt::ShiftModifier) == Qt::NoModifier &&
            moveVerticallyInTable(true, modifiers & Qt::ShiftModifier))
            return true;
        return arrows && !hasMarkedText() && moveVerticallyAcrossBlockBoundary(true);
    default:
        break;
    }
    if (event->matches(QKeySequence::DeleteEndOfLine) || event->matches(QKeySequence::DeleteCompleteLine) ||
        event->matches(QKeySequence::DeleteStartOfWord) || event->matches(QKeySequence::DeleteEndOfWord))
        return true;  // not offered: the block rules own deletion
    const QString typed = event->text();
    // Alt is let through because keyboard layouts use it to produce characters. A single
    // unprintable character other than a tab disqualifies the whole string, which is then left to
    // QTextEdit.
    if (!typed.isEmpty() && !(modifiers & (Qt::ControlModifier | Qt::MetaModifier))) {
        bool printable = true;
        for (QChar c : typed) printable = printable && (c.isPrint() || c == u'\t');
        if (printable) {
            if (!isReadOnly()) insertText(typed);
            return true;
        }
    }
    return false;
}

void MarkdownNativeTextView::inputMethodEvent(QInputMethodEvent* event) {
    if (isReadOnly()) return QTextEdit::inputMethodEvent(event);
    const bool commits = !event->commitString().isEmpty() || event->replacementLength() > 0;
    // Every event but a bare commit sets the marked text (an empty preedit clears it): each such step
    // opens the boundary paragraph, closes the owner menu and resets the typing attributes.
    const bool composes = !event->preeditString().isEmpty() || !commits;
    // Must come before the selection is read, because opening the paragraph moves the caret. A
    // bare commit is not handled here, as insertText opens the paragraph itself.
    if (composes && blockBoundaryCaret_) insertParagraphAtBlockBoundaryCaret(false);
    preedit_ = event->preeditString();
    if (commits) {
        const TextRange selection = selectedRange();
        TextRange range = selection;
        if (event->replacementLength() > 0 || event->replacementStart() != 0) {
            // The replacement start is relative to the caret: with the caret at 10, a start of -2
            // and a length of 2 give the range {8, 2}. Both values are limited to the text.
            const qsizetype start = std::clamp<qsizetype>(selection.location + event->replacementStart(), 0, text_.length());
            range = TextRange{start, std::min<qsizetype>(event->replacementLength(), text_.length() - start)};
        }
        // Committed text takes the same path as typed keys, so the code, table and callout rules
        // hold for input methods too.
        insertText(event->commitString(), range);
    }
    if (composes) {
        hideOwnerCompletion();
        taskActionsSuppressedForKeyboard = true;
        hideTaskActionBar();
        prepareTypingAttributes();
    }
    // The base class receives only the preedit. The commit string is already in the text, and
    // passing it on would insert it twice.
    QInputMethodEvent preeditOnly(event->preeditString(), event->attributes());
    QTextEdit::inputMethodEvent(&preeditOnly);
    event->accept();
}

}  // namespace tessaril::ui::editor

namespace tessaril::ui::editor {

// Up and Down from the first or last line of a cell go to the cell above or below, at the caret's x; from
// the first or last row they leave the table for the paragraph before or after it. Inside a cell of several
// lines they move as anywhere else.
bool MarkdownNativeTextView::moveVerticallyInTable(bool down, bool extend) {
    MarkdownDocumentLayout* layout = gridLayout();
    if (!layout || blockBoundaryCaret_) return false;
    QTextCursor cursor = textCursor();
    const QTextBlock block = cursor.block();
    if (!layout->cellFrame(block)) return false;
    // These are laid-out lines, so a wrapped cell counts as several. Unless the caret is on the
    // outermost line in the direction of travel, returning false leaves the move to the other
    // handlers and QTextEdit.
    if (const QTextLayout* lines = block.layout(); lines && lines->lineCount() > 1) {
        const int line = lines->lineForTextPosition(cursor.positionInBlock()).lineNumber();
        if (down ? line < lines->lineCount() - 1 : line > 0) return false;
    }
    const qsizetype at = block.position();
    const qint64 row = text_.attribute(Key::tableRow(), at).toLongLong();
    const qint64 column = text_.attribute(Key::tableColumn(), at).toLongLong();
    QTextBlock target = layout->cellBlock(block, int(down ? row + 1 : row - 1), int(column));
    if (!target.isValid()) {
        // Out of the table: the first block past its cells.
        const QString table = text_.attribute(Key::tableID(), at).toString();
        target = block;
        // Steps block by block until the table ID differs. The length test ends the walk at a
        // last, empty block, which has no character to ask. With no block beyond the table, the
        // method declines the key.
        while (target.isValid() && target.position() < text_.length() &&
               text_.attribute(Key::tableID(), target.position()).toString() == table)
            target = down ? target.next() : target.previous();
        if (!target.isValid()) return false;
    }
    // The cursor rectangle is relative to the viewport. Adding the horizontal scroll offset gives
    // a position that still fits the target block when the view is scrolled sideways.
    const double x = cursorRect(cursor).left() + horizontalScrollBar()->value();
    cursor.setPosition(layout->positionInBlock(target, x, !down), extend ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor);
    setTextCursor(cursor);
    ensureCursorVisible();
    return true;
}

}  // namespace tessaril::ui::editor
