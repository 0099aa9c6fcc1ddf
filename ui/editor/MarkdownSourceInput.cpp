/*
 * Provides the plain-text field in which Markdown source is edited, with the small buttons drawn
 * over or beside it. In protected mode the text is parsed as a flowchart, and typing, pasting,
 * composed text and menu cuts are checked against that parse before or just after they reach the
 * document. A text change refreshes the parse, the fence colours and the direction button, and
 * then tells the owner the new text followed by the selection. The last reported text and a flag
 * for text set from outside keep the owner from hearing its own changes as edits. Much of the work
 * pauses while an input method is composing, since the document then lacks the composed
 * characters.
 */
#include "ui/editor/MarkdownSourceInput.hpp"

#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QSyntaxHighlighter>
#include <QTextBlock>

#include "localization/L10n.hpp"
#include "markdown/extensions/MarkdownFormulaSource.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/kit/TypedText.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
namespace mx = tessaril::markdown::extensions;

namespace {

QString l10n(const std::string& key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

// Colours of the protected mode, laid on the layout only: the text, its undo stack and its change signals
// stay untouched.
class FenceHighlighter final : public QSyntaxHighlighter {
public:
    FenceHighlighter(QTextDocument* document, const MarkdownSourceTextView* view) : QSyntaxHighlighter(document), view_(view) {}

protected:
    // Reads the view's cached parse, so refreshDecoration() must store the new parse before it
    // calls rehighlight(). Runs once per block, while the parse counts positions from the start of
    // the document.
    void highlightBlock(const QString& text) override {
        const auto& parsed = view_->protectedSource();
        if (!parsed) return;
        const qsizetype start = currentBlock().position(), end = start + text.size();
        // Clips a document range to this block and makes it block-relative. With a prefix of 20
        // characters and a block covering 13 to 23, the range becomes 13 to 20 and setFormat gets
        // start 0, length 7.
        auto paint = [&](qsizetype from, qsizetype to, const QColor& colour) {
            from = std::max(from, start);
            to = std::min(to, end);
            if (to <= from) return;
            QTextCharFormat format;
            format.setForeground(colour);
            setFormat(int(from - start), int(to - from), format);
        };
        const QColor secondary = palette::secondaryText();
        paint(0, parsed->prefix.size(), secondary);
        paint(parsed->source.size() - parsed->suffix.size(), parsed->source.size(), secondary);
        // The direction word is made invisible because the direction button draws the same word on
        // top of it. It is painted last so that it wins over the secondary colour where the ranges
        // overlap.
        paint(parsed->directionRange.location, parsed->directionRange.location + parsed->directionRange.length, Qt::transparent);
    }

private:
    const MarkdownSourceTextView* view_;
};

// Where `before` and `after` differ: the replaced range of `before` and its replacement.
std::pair<md::TextRange, QString> difference(const QString& before, const QString& after) {
    qsizetype head = 0;
    while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
    // The tail stops where the head ended, so the two never overlap on repeated characters. "abcd"
    // to "abXd" gives range {2, 1} and "X"; "aa" to "aaa" gives head 2, tail 0, hence an insertion
    // of "a" at 2.
    qsizetype tail = 0;
    while (tail < before.size() - head && tail < after.size() - head &&
           before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
        ++tail;
    return {md::TextRange{head, before.size() - head - tail}, after.mid(head, after.size() - head - tail)};
}

}  // namespace

MarkdownSourceTextView::MarkdownSourceTextView(QWidget* parent) : QPlainTextEdit(parent) {
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(14);
    setFont(mono);
    setTabChangesFocus(false);
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // 8 above and below the text, 12 on either side: the margin of the document plus 4 of the viewport.
    document()->setDocumentMargin(8);
    setViewportMargins(4, 0, 4, 0);
    // The name a screen reader announces follows a change of the interface language while the field is open.
    retranslateOnLanguageChange(this, [this] { setAccessibleName(l10n("markdown.extension.edit")); });
    highlighter_ = new FenceHighlighter(document(), this);
    // setBoundText() replaces the text with settingText_ on and refreshes by itself at the end, so
    // this handler must stay silent then. The refresh comes before the report, so the owner is
    // told once the parse is current.
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (settingText_) return;
        refreshDecoration();
        reportText();
    });
    // One move can raise both signals, so the owner may receive selectionMoved twice with the same
    // range.
    connect(this, &QPlainTextEdit::cursorPositionChanged, this, &MarkdownSourceTextView::guardCaret);
    connect(this, &QPlainTextEdit::selectionChanged, this, &MarkdownSourceTextView::guardCaret);
}

MarkdownSourceTextView::~MarkdownSourceTextView() = default;

// Gives start and length whatever the direction of the selection: dragging back from 9 to 4 yields
// {4, 5}. A length of 0 is a plain caret.
md::TextRange MarkdownSourceTextView::selection() const {
    const QTextCursor cursor = textCursor();
    return md::TextRange{cursor.selectionStart(), cursor.selectionEnd() - cursor.selectionStart()};
}

void MarkdownSourceTextView::setProtectedFlowchart(bool on) {
    if (protectedFlowchart_ == on) return;
    protectedFlowchart_ = on;
    refreshDecoration();
    // Switching the protection on can find the caret in a place it may no longer stand, so it is
    // checked at once and not only at its next move.
    guardCaret();
}

void MarkdownSourceTextView::setBoundText(const QString& text) {
    // Equal text is left alone, which spares the undo history a step and keeps the caret. During a
    // composition the text is not replaced either, as that would break off the word being
    // composed.
    if (text == typedText(*document()) || !textCursor().block().layout()->preeditAreaText().isEmpty()) {
        refreshDecoration();
        return;
    }
    const md::TextRange kept = selection();
    const int scroll = verticalScrollBar()->value();
    settingText_ = true;
    // Replacing the text is one step of the field's own history, so Undo can take it back.
    QTextCursor all(document());
    all.select(QTextCursor::Document);
    all.insertText(text);
    const qsizetype n = text.size();
    const qsizetype location = std::min(kept.location, n);
    QTextCursor cursor(document());
    // The old selection is cut to the new length. With {8, 4} kept and 10 new characters, the
    // start stays 8 and the length becomes min(4, 2) = 2. The anchor goes to the start, so a
    // backward selection comes back as a forward one.
    cursor.setPosition(int(location));
    cursor.setPosition(int(location + std::min(kept.length, n - location)), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    verticalScrollBar()->setValue(scroll);
    settingText_ = false;
    // Marks the owner's own text as already reported; otherwise the next caret move would send it
    // back as an edit.
    reported_ = text;
    refreshDecoration();
}

void MarkdownSourceTextView::reportText() {
    const QString text = typedText(*document());
    // A single edit can get here twice, first from guardCaret() and then from textChanged. The
    // comparison lets textEdited go out once, while selectionMoved goes out each time, after the
    // text its range refers to.
    if (text != reported_) {
        reported_ = text;
        emit textEdited(text);
    }
    emit selectionMoved(selection());
}

void MarkdownSourceTextView::refreshDecoration() {
    static thread_local bool refreshing = false;
    // The flag stops the refresh from starting again inside itself through signals that
    // rehighlighting raises. During a composition the old parse and colours stay until the text
    // changes on commit or another refresh runs.
    if (refreshing || !textCursor().block().layout()->preeditAreaText().isEmpty()) return;
    refreshing = true;
    // Empty when the protection is off and also when the text does not parse as a flowchart. In
    // both cases the fence colours and the button go away.
    protectedSource_ = protectedFlowchart_ ? mx::MarkdownFlowchartSource::parse(typedText(*document())) : std::nullopt;
    highlighter_->rehighlight();
    if (!protectedSource_) {
        if (directionButton_) {
            // Not deleted at once: the refresh may come from the button's own menu.
            directionButton_->hide();
            directionButton_->deleteLater();
        }
        directionButton_ = nullptr;
    } else {
        // The button is kept across refreshes and only its font, label and place are updated, so
        // typing does not create a new widget for each character.
        if (!directionButton_) {
            directionButton_ = new MarkdownDirectionButton(viewport());
            connect(directionButton_, &QAbstractButton::clicked, this, &MarkdownSourceTextView::openDirectionMenu);
            directionButton_->show();
        }
        directionButton_->setFont(font());
        directionButton_->setText(protectedSource_->direction);
        placeDirectionButton();
    }
    refreshing = false;
}

void MarkdownSourceTextView::placeDirectionButton() {
    if (!protectedSource_ || !directionButton_) return;
    QTextCursor cursor(document());
    cursor.setPosition(int(protectedSource_->directionRange.location));
    const QRect r = cursorRect(cursor);
    // The button starts 3 to the left of the word because its paintEvent draws the text at x = 3,
    // which puts the label exactly over the hidden word. A caret rectangle at left 120, top 40,
    // height 17 gives a button at 117, 39, sized 42 by 19. cursorRect() is in viewport
    // coordinates, which fit since the viewport is the button's parent.
    directionButton_->setGeometry(r.left() - 3, r.top() - 1, 42, r.height() + 2);
}

void MarkdownSourceTextView::setFillOpacity(double opacity) {
    fillOpacity_ = opacity;
    applyColours();
}

void MarkdownSourceTextView::applyColours() {
    // Until setFillOpacity() has been called the field keeps its inherited palette. The second
    // test breaks a loop: setPalette() raises PaletteChange, which event() would otherwise turn
    // into another call.
    if (!fillOpacity_ || applyingColours_) return;
    applyingColours_ = true;
    QPalette colours = palette();
    colours.setColor(QPalette::Base, *fillOpacity_ > 0 ? palette::withOpacity(palette::primaryText(), *fillOpacity_)
                                                       : QColor(Qt::transparent));
    colours.setColor(QPalette::Text, palette::primaryText());
    setPalette(colours);
    applyingColours_ = false;
}

void MarkdownSourceTextView::followAppearance() {
    applyColours();
    // The protected fence lines take the secondary colour of the new appearance.
    if (protectedSource_ && textCursor().block().layout()->preeditAreaText().isEmpty()) highlighter_->rehighlight();
}

bool MarkdownSourceTextView::event(QEvent* event) {
    // A new appearance reaches the field as a change of the palette it inherits (unless a style sheet above
    // it stops that; the panel then calls followAppearance itself).
    if ((event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange) && !applyingColours_)
        followAppearance();
    return QPlainTextEdit::event(event);
}

void MarkdownSourceTextView::resizeEvent(QResizeEvent* event) {
    QPlainTextEdit::resizeEvent(event);
    // A new width can wrap the lines differently, so the button is placed after the base class has
    // done its layout.
    placeDirectionButton();
}

void MarkdownSourceTextView::scrollContentsBy(int dx, int dy) {
    QPlainTextEdit::scrollContentsBy(dx, dy);
    // The button has to follow the word it covers, so it is placed again once the scrolled
    // position is in effect.
    placeDirectionButton();
}

void MarkdownSourceTextView::openDirectionMenu() {
    // Committing can change the text and so refresh or remove the parse and the button; both are
    // therefore tested after it, not before.
    commitComposition();
    if (!protectedSource_ || !directionButton_) return;
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("markdown.diagram.direction.menu"));
    const QString current = protectedSource_->direction;
    for (const QString& direction : mx::MarkdownFlowchartSource::menuDirections()) {
        QAction* item = menu.addAction(QString());
        item->setCheckable(true);
        // TB and TD mean the same layout in a flowchart, so a source that says TB ticks the TD
        // entry.
        item->setChecked(direction == current || (current == QLatin1String("TB") && direction == QLatin1String("TD")));
        item->setData(direction);
    }
    // The directions are named in the language of the moment, also after a switch while the menu is open.
    retranslateOnLanguageChange(&menu, [&menu] {
        for (QAction* item : menu.actions()) {
            const QString direction = item->data().toString();
            item->setText(direction + QStringLiteral(" · ") + l10n("markdown.diagram.direction." + direction.toStdString()));
        }
    });
    const QAction* chosen = menu.exec(directionButton_->mapToGlobal(QPoint(0, directionButton_->height() + 3)));
    if (!chosen) return;
    // exec() runs its own event loop, in which the text may change. The source is parsed afresh so
    // that the range below fits the text as it is now.
    const auto parsed = mx::MarkdownFlowchartSource::parse(typedText(*document()));
    if (!parsed) return;
    const QString changed = mx::MarkdownFlowchartSource::changingDirection(typedText(*document()), chosen->data().toString());
    // Choosing a direction that leaves the source as it was adds no undo step.
    if (changed == typedText(*document())) return;
    // Exactly the direction's characters change, as one step of the field's history.
    QTextCursor cursor(document());
    cursor.setPosition(int(parsed->directionRange.location));
    cursor.setPosition(int(parsed->directionRange.location + parsed->directionRange.length), QTextCursor::KeepAnchor);
    // This edit goes through a cursor of its own and skips the allowsEdit() check in replace().
    // The textChanged it raises brings the button's label up to date.
    cursor.insertText(chosen->data().toString());
}

void MarkdownSourceTextView::guardCaret() {
    if (!textCursor().block().layout()->preeditAreaText().isEmpty()) return;
    const md::TextRange range = selection();
    // Only a bare caret is moved. A selection may reach into the protected lines, for copying for
    // instance, because edits to it are checked separately.
    if (protectedFlowchart_ && range.length == 0) {
        if (const auto parsed = mx::MarkdownFlowchartSource::parse(typedText(*document()))) {
            const qsizetype allowed = parsed->allowedCaret(range.location);
            if (allowed != range.location) {
                QTextCursor cursor = textCursor();
                cursor.setPosition(int(allowed));
                // Moving the cursor raises cursorPositionChanged and enters this function again.
                // That ends only because allowedCaret() is expected to return a position it has
                // itself chosen unchanged.
                setTextCursor(cursor);  // reports through the next call
                return;
            }
        }
    }
    // The caret can move before the text change is announced: the owner hears of the text first.
    if (!settingText_ && typedText(*document()) != reported_) reportText();
    else emit selectionMoved(range);
}

// Common way in for Return, paste, menu cut and insert(). A refused edit returns false and leaves
// text and caret as they were; an accepted one leaves the caret behind the new text. Text that
// does not parse as a flowchart is not restricted.
bool MarkdownSourceTextView::replace(md::TextRange range, const QString& text) {
    if (protectedFlowchart_) {
        const auto parsed = mx::MarkdownFlowchartSource::parse(typedText(*document()));
        if (parsed && !parsed->allowsEdit(range, text)) return false;
    }
    QTextCursor cursor(document());
    cursor.setPosition(int(range.location));
    cursor.setPosition(int(range.location + range.length), QTextCursor::KeepAnchor);
    cursor.insertText(text);
    setTextCursor(cursor);
    return true;
}

void MarkdownSourceTextView::commitComposition() {
    QGuiApplication::inputMethod()->commit();
    // An input method that committed has cleared its composition already: nothing is entered twice.
    const QString pending = textCursor().block().layout()->preeditAreaText();
    if (pending.isEmpty()) return;
    QInputMethodEvent commit;
    commit.setCommitString(pending);
    // Sent through this class's own handler, so the protection applies here too: a word not
    // allowed at the caret ends its composition without being entered.
    inputMethodEvent(&commit);
}

void MarkdownSourceTextView::insert(const QString& text, bool replacingAll) {
    // A half-composed word is committed first, so the insertion lands after it and nothing is lost.
    if (hasFocus()) commitComposition();
    // Taken after the commit, which may have changed both the text and the selection.
    const md::TextRange range = replacingAll ? md::TextRange{0, typedText(*document()).size()} : selection();
    QString inserted = text;
    // Delimiters are stripped only when the insertion makes up the whole content. An empty field
    // counts as well, with location, length and size all 0; a piece inserted into existing source
    // stays as given.
    if (isFormulaEditor_ && range.location == 0 && range.length == typedText(*document()).size())
        inserted = mx::MarkdownFormulaSource::strippingDelimiters(text);
    setFocus();
    if (range.length == 0 && inserted.isEmpty()) return;  // nothing changes: no step
    // One step of the field's history. The edit block keeps the typing before it out; typing merges into an
    // edit block that ends with an insertion, so the block ends with a step of another kind (its block's
    // format set to what it is), which keeps the typing after it out too.
    QTextCursor step(document());
    step.beginEditBlock();
    if (replace(range, inserted)) {
        // replace() has moved the view's cursor but not this one, so it is first brought to the
        // end of the insertion, the block whose format is then set.
        step.setPosition(textCursor().position());
        step.setBlockFormat(step.blockFormat());
    }
    step.endEditBlock();
}

// Paste and drop both end here, and only plain text is taken, so no formatting enters the source.
// In protected mode replace() decides whether the text goes in.
void MarkdownSourceTextView::insertFromMimeData(const QMimeData* source) {
    if (!source || !source->hasText()) return;
    const md::TextRange range = selection();
    QString text = source->text();
    if (isFormulaEditor_ && range.location == 0 && range.length == typedText(*document()).size())
        text = mx::MarkdownFormulaSource::strippingDelimiters(text);
    replace(range, text);
    ensureCursorVisible();
}

void MarkdownSourceTextView::inputMethodEvent(QInputMethodEvent* event) {
    if (protectedFlowchart_ && !event->commitString().isEmpty()) {
        const auto parsed = mx::MarkdownFlowchartSource::parse(typedText(*document()));
        if (parsed && !parsed->allowsEdit(selection(), event->commitString())) {
            // Keeps the composition state in step with the input method while leaving out the
            // refused characters. The preedit text itself needs no check, since it is not yet part
            // of the document.
            QInputMethodEvent withoutCommit(event->preeditString(), event->attributes());
            QPlainTextEdit::inputMethodEvent(&withoutCommit);
            return;
        }
    }
    QPlainTextEdit::inputMethodEvent(event);
}

// In protected mode a key is sorted into one of three ways: passed on because it is harmless or
// checked elsewhere, judged beforehand from the range it would change, or carried out and taken
// back if it broke the rules. The parse is a local copy because the key can refresh
// protectedSource_ midway.
void MarkdownSourceTextView::keyPressEvent(QKeyEvent* event) {
    const auto parsed = protectedFlowchart_ ? mx::MarkdownFlowchartSource::parse(typedText(*document())) : std::nullopt;
    if (!parsed) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    const md::TextRange range = selection();
    const int key = event->key();
    const bool command = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !command) {
        // Inserts the line break and indent the parsed source uses in place of the editor's own.
        // Shift does not count as a command key here, so Shift+Return gives the same break.
        replace(range, parsed->newline + parsed->indent);
        ensureCursorVisible();
        return;
    }
    // Copy and Select All change nothing, Paste is checked in insertFromMimeData(), and Undo and
    // Redo move between states of the field's own history.
    if (event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo) || event->matches(QKeySequence::Paste) ||
        event->matches(QKeySequence::Copy) || event->matches(QKeySequence::SelectAll)) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    // Unset means the key's effect is not known beforehand, which sends it to the comparison at
    // the end. This also covers characters typed with Ctrl or Alt held.
    std::optional<bool> allowed;
    // Each case tests the range the key would remove or replace. With the caret at 10, Backspace
    // tests {9, 1} and Delete tests {10, 1}; Backspace at 0 is refused, as there is nothing before
    // it. A refused key is swallowed.
    if (event->matches(QKeySequence::Cut)) allowed = range.length == 0 || parsed->allowsEdit(range, std::nullopt);
    else if (key == Qt::Key_Backspace && !command)
        allowed = range.length > 0 ? parsed->allowsEdit(range, std::nullopt)
                                   : range.location > 0 && parsed->allowsEdit({range.location - 1, 1}, std::nullopt);
    else if (key == Qt::Key_Delete && !command)
        allowed = parsed->allowsEdit(range.length > 0 ? range : md::TextRange{range.location, 1}, std::nullopt);
    else if (!command && !event->text().isEmpty() && event->text().at(0).isPrint())
        allowed = parsed->allowsEdit(range, event->text());
    if (allowed) {
        if (*allowed) QPlainTextEdit::keyPressEvent(event);
        return;
    }
    // Any other key that changes the text (word deletion and the like) is checked after the fact.
    const QString before = typedText(*document());
    QPlainTextEdit::keyPressEvent(event);
    const QString after = typedText(*document());
    if (after == before) return;
    // The check uses the parse from before the key, so the change must be given in positions of
    // the old text. Deleting the last word of "A --> B" gives the range {6, 1} and an empty
    // replacement.
    const auto [changed, replacement] = difference(before, after);
    if (!parsed->allowsEdit(changed, replacement)) undo();
}

// Builds the menu for the current selection and clipboard; the enabled states are not updated
// later. The field is its parent, and a caller that wants it gone sooner has to see to that
// itself.
QMenu* MarkdownSourceTextView::makeContextMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("markdown.extension.source.menu"));
    QAction* cutItem = menu->addAction(l10n("Cut"));
    connect(cutItem, &QAction::triggered, this, [this] {
        const md::TextRange range = selection();
        if (range.length == 0) return;
        copy();
        // Goes through replace() so that the protection holds for the menu as well. If the cut is
        // refused, the text stays but the copy is already on the clipboard.
        replace(range, QString());
    });
    QAction* copyItem = menu->addAction(l10n("Copy"));
    connect(copyItem, &QAction::triggered, this, &QPlainTextEdit::copy);
    QAction* pasteItem = menu->addAction(l10n("Paste"));
    connect(pasteItem, &QAction::triggered, this, &QPlainTextEdit::paste);
    // As in every text field: Cut and Copy need a selection, Paste text on the clipboard.
    const bool selected = textCursor().hasSelection();
    cutItem->setEnabled(selected && !isReadOnly());
    copyItem->setEnabled(selected);
    pasteItem->setEnabled(canPaste());
    return menu;
}

void MarkdownSourceTextView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = makeContextMenu();
    // popup() returns at once, so the menu has to outlive this function and delete itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

// ---- buttons over the field

MarkdownHoverButton::MarkdownHoverButton(QWidget* parent) : QAbstractButton(parent) {
    // Without a cursor of its own the button would show the text cursor of the field it lies on.
    // Taking no focus leaves the caret and the keyboard with the field when it is clicked.
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
}

void MarkdownHoverButton::enterEvent(QEnterEvent*) {
    hovered_ = true;
    update();
}

void MarkdownHoverButton::leaveEvent(QEvent*) {
    hovered_ = false;
    update();
}

MarkdownDirectionButton::MarkdownDirectionButton(QWidget* parent) : MarkdownHoverButton(parent) {
    setObjectName(QStringLiteral("markdown.diagram.direction"));
}

void MarkdownDirectionButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (hovered()) {
        QPainterPath fill;
        fill.addRoundedRect(QRectF(rect()), 9, 9);
        painter.fillPath(fill, palette::withOpacity(palette::primaryText(), 0.07));
    }
    painter.setFont(font());
    painter.setPen(palette::secondaryText());
    const QFontMetricsF metrics(font());
    const double w = metrics.horizontalAdvance(text());
    // The x of 3 must match the offset in placeDirectionButton(), or the label shifts against the
    // hidden word. The y centres the line: height 19 with metrics of 17 and an ascent of 13 puts
    // the baseline at 14.
    painter.drawText(QPointF(3, (height() - metrics.height()) / 2 + metrics.ascent()), text());
    // The chevron points down.
    const double m = height() / 2.0, u = 1.5;
    painter.setPen(QPen(palette::secondaryText(), 1));
    // The arrow ends 14 beyond the label, so in a button 42 wide the label may take up to 28. For
    // a label of 17 it runs from 25 to 31.
    const QPointF chevron[] = {{w + 8, m - u}, {w + 11, m + u}, {w + 14, m - u}};
    painter.drawPolyline(chevron, 3);
}

// ---- mode button

MarkdownSourceModeButton::MarkdownSourceModeButton(QWidget* parent) : MarkdownHoverButton(parent) {
    setObjectName(QStringLiteral("markdown.diagram.mode"));
    setFixedSize(24, 24);
    setFullSource(false);
    // The name and tooltip say what a click does, in the language of the moment.
    retranslateOnLanguageChange(this, [this] { setFullSource(fullSource_); });
}

// The label names the mode a click leads to, not the present one. There is no early return for an
// unchanged value, because the language change calls this with the same value to renew the texts.
void MarkdownSourceModeButton::setFullSource(bool fullSource) {
    fullSource_ = fullSource;
    const QString label = l10n(fullSource ? "markdown.diagram.bodyOnly" : "markdown.diagram.fullSource");
    setAccessibleName(label);
    // The app's tooltip, above the button, in the scope of the panel it sits in.
    attachTooltip(this, label, TooltipPlacement::top);
    update();
}

void MarkdownSourceModeButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (isEnabled() && (hovered() || isDown())) {
        QPainterPath fill;
        fill.addRoundedRect(QRectF(rect()), 9, 9);
        // Pressed takes precedence over hovered and gives the stronger fill; a disabled button
        // gets none and a half-faded symbol.
        painter.fillPath(fill, palette::withOpacity(palette::primaryText(), isDown() ? 0.16 : 0.10));
    }
    const QColor tint = isEnabled() ? palette::primaryText() : palette::withOpacity(palette::secondaryText(), 0.5);
    Symbols::paint(painter, QRectF(rect()), symbolName(), 11.55, tint);
}

// Attaching a field marks it as a formula editor, the mode in which whole-content insertions lose
// their delimiters. Null detaches, after which insert() does nothing.
void MarkdownFormulaInputController::setTextView(MarkdownSourceTextView* textView) {
    textView_ = textView;
    if (textView) textView->setFormulaEditor(true);
}

void MarkdownFormulaInputController::insert(const QString& text, bool replacingAll) const {
    if (textView_) textView_->insert(text, replacingAll);
}

}  // namespace tessaril::ui::editor
