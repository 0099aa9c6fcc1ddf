#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/InputSourceIdentifier.hpp"
#include "ui/editor/MarkdownBlockPreview.hpp"
#include "ui/editor/MarkdownImagePreview.hpp"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QInputMethod>
#include <QLabel>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QTextLayout>
#include <QWindow>

#include <cmath>
#include <QCursor>

#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownCodeHighlighter.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownDocument.hpp"
#include "markdown/model/MarkdownLocalization.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownAttachmentObject.hpp"
#include "ui/editor/MarkdownBoundaryOverlay.hpp"
#include "ui/editor/MarkdownDocumentLayout.hpp"
#include "ui/editor/MarkdownFindIndicator.hpp"
#include "ui/editor/MarkdownTextViewCommands.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
using md::AttributedText;
using md::Attributes;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;

// One step of the view's history: the replacements it made, with the state before and after. Typing steps
// of one coalescing generation merge into one.
class MarkdownNativeTextView::EditCommand final : public QUndoCommand {
public:
    EditCommand(MarkdownNativeTextView* view, const QString& name, std::vector<Step> steps, Snapshot before,
                Snapshot after, bool typing, int generation)
        : QUndoCommand(name), view_(view), steps_(std::move(steps)), before_(std::move(before)),
          after_(std::move(after)), typing_(typing), generation_(generation) {}

    int id() const override { return typing_ ? 1 : -1; }
    bool mergeWith(const QUndoCommand* other) override {
        const auto* next = static_cast<const EditCommand*>(other);
        if (!typing_ || !next->typing_ || next->generation_ != generation_) return false;
        steps_.insert(steps_.end(), next->steps_.begin(), next->steps_.end());
        after_ = next->after_;
        return true;
    }
    // The state the change notification left: what redo comes back to.
    void setAfter(Snapshot after) { after_ = std::move(after); }
    void undo() override {
        view_->applySteps(steps_, false);
        view_->restore(before_);
    }
    void redo() override {
        if (std::exchange(pending_, false)) return;  // already applied when pushed
        view_->applySteps(steps_, true);
        view_->restore(after_);
    }

private:
    MarkdownNativeTextView* view_;
    std::vector<Step> steps_;
    Snapshot before_, after_;
    bool typing_;
    int generation_;
    bool pending_ = true;
};

MarkdownNativeTextView::MarkdownNativeTextView(QWidget* parent) : QTextEdit(parent) {
    setObjectName(QStringLiteral("markdownTextView"));
    // Overlays that do not link the editor (the settings) tell it through the flags' refreshers.
    static const bool followsOverlays = [] {
        EditorOverlayFlags::addCursorRefresher([] { resetCursorRectsInAllWindows(); });
        return true;
    }();
    (void)followsOverlays;
    setAccessibleName(QStringLiteral("Markdown"));
    // The note's own controls (over images, blocks and tasks) are document content: silent while a modal is open.
    setTooltipDocumentContent(this, true);
    // Our own layout: tables as grids, the rest as the block formats say.
    auto* layout = new MarkdownDocumentLayout(document());
    // Nothing is laid out for a view that is not shown yet: its width is not known.
    layout->deferred = [this] { return !isVisible() && !isPDFExportView; };
    layout->progressive = [this] { return !isPDFExportView; };
    document()->setDocumentLayout(layout);
    // The palette buttons follow the layout (loads, edits, width changes).
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { scheduleBlockBackgroundButtons(); });
    document()->setUndoRedoEnabled(false);
    setUndoRedoEnabled(false);
    setAcceptRichText(true);
    setFrameShape(QFrame::NoFrame);
    setViewportMargins(0, 0, 0, 0);
    document()->setDocumentMargin(28);
    // Only a table too wide for the view ever needs it.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    typingAttributes_ = md::MarkdownTheme::defaultTypingAttributes();
    chineseInputProbe = [] { return md::MarkdownTheme::isChineseInputSource(currentInputSourceIdentifier()); };
    commands_ = std::make_unique<MarkdownTextViewCommands>(this);
    highlightTimer_ = new QTimer(this);
    highlightTimer_->setSingleShot(true);
    highlightTimer_->setInterval(120);
    connect(highlightTimer_, &QTimer::timeout, this, [this] { highlightCode(); });
    blinkTimer_ = new QTimer(this);
    blinkTimer_->setInterval(550);
    connect(blinkTimer_, &QTimer::timeout, this, [this] {
        if (!blockBoundaryCaret_) return clearBlockBoundaryCaret();
        blinkVisible_ = !blinkVisible_;
        if (overlay_) overlay_->update();
    });
    imageDownloadResumer = defaultImageDownloadResumer();
    fillTimer_ = new QTimer(this);
    fillTimer_->setInterval(0);
    connect(fillTimer_, &QTimer::timeout, this, [this] { fillPreparedDocument(false); });
    imageRefitTimer_ = new QTimer(this);
    imageRefitTimer_->setObjectName(QStringLiteral("markdown.imageRefit"));
    imageRefitTimer_->setSingleShot(true);
    imageRefitTimer_->setInterval(80);
    connect(imageRefitTimer_, &QTimer::timeout, this, [this] {
        if (isPDFExportView) return;
        updateImageWidths(false, scheduledImageWidth_);
        requestVisibleSVGPreviews();
        viewport()->update();
        // The controls follow the picture under the resting pointer to its new size.
        if (imageControls) updateImageControls(viewport()->mapFromGlobal(QCursor::pos()));
    });
    overlay_ = new MarkdownBoundaryOverlay(this);
    document()->documentLayout()->registerHandler(md::MarkdownDocument::kAttachmentObjectType,
                                                  new MarkdownAttachmentObject(this));
    connect(this, &QTextEdit::cursorPositionChanged, this, [this] { selectionDidChange(); });
    connect(this, &QTextEdit::selectionChanged, this, [this] { selectionDidChange(); });
    // Anything that changed the QTextDocument behind the view's back (a widget default this class does not
    // route) is read back, so that the working form never drifts from what is shown.
    connect(document(), &QTextDocument::contentsChange, this, [this](int position, int removed, int added) {
        if (applyingDepth_ > 0 || (removed == 0 && added == 0)) return;
        // While the note is filled in, the document holds the start of text_ only.
        const qsizetype held = filling_ ? filling_->filledLength() : text_.length();
        if (removed == added && document()->characterCount() - 1 == held) {
            // Layout and preedit passes mark a range dirty without changing a character.
            QTextCursor range(document());
            range.setPosition(position);
            range.setPosition(std::min(position + added, int(text_.length())), QTextCursor::KeepAnchor);
            QString shown = range.selectedText();
            shown.replace(QChar(0x2029), u'\n');
            QString held = text_.string().mid(position, shown.size());
            for (QChar& c : held)
                if (md::isParagraphSeparator(c)) c = u'\n';
                else if (c == QChar(0xFDD0) || c == QChar(0xFDD1)) c = QChar(0xFFFD);
            if (shown == held) return;
        }
        editedSinceRefresh_.note(TextRange{0, text_.length()}, text_.length());
        AttributedText shown = md::MarkdownDocument::read(*document());
        // The part still to come is the rest of the note as it was: it is appended as it is.
        if (filling_) shown.append(text_.substring(TextRange{held, text_.length() - held}));
        text_ = std::move(shown);
        writer_.reset();
        undoStack_.clear();
        didChangeText();
    });
    loadDocument(AttributedText());
}

MarkdownNativeTextView::~MarkdownNativeTextView() {
    filling_.reset();
    // The history's commands point back at the view.
    undoStack_.clear();
    if (blockPreviewOverlay) blockPreviewOverlay->dismiss(false);
}

void MarkdownNativeTextView::setDocumentURL(const std::optional<QUrl>& url) {
    const bool same = (!url && !documentURL_) || (url && documentURL_ && *url == *documentURL_);
    documentURL_ = url;
    if (same) return;
    clearBlockBoundaryCaret();
    clearImageInteraction();
    hideTaskActionBar();
    if (imagePreviewOverlay) imagePreviewOverlay->dismiss();
    dismissBlockPreview();
    hasInteractedWithTables = false;
    updateTableEditingState(false, false);
    importImageVersions_.clear();
    completedImportedImages_.clear();
    if (documentURL_ && isVisible() && !isPDFExportView) scheduleImageFollow(true);
    else stopFollowingImportedImages();
}

void MarkdownNativeTextView::loadDocument(const AttributedText& text) {
    if (!loadingLargeNoteSource_) setLargeNoteSource(false);
    ++applyingDepth_;
    // A note parsed while the theme was set for the other appearance (at launch in dark mode, or in a
    // preview) would keep dark text on the dark page: its colours are the current appearance's.
    md::MarkdownTheme::setDarkAppearance(isDarkAppearance());
    styledDark_ = isDarkAppearance();
    text_ = styledDark_ ? restyledForCurrentAppearance(text) : text;
    writer_.reset();
    editedSinceRefresh_ = md::MarkdownCodec::ChangedSpan();
    // The passes an edit runs on its neighbourhood run once over the whole note, before it is shown.
    md::MarkdownCodeBlocks::normalize(text_, 1.0);
    md::MarkdownTheme::normalizeParagraphSpacing(text_);
    md::MarkdownTheme::joinChineseIndentedParagraphs(text_);
    writeWholeDocument();
    dirtyRange_.reset();
    --applyingDepth_;
    undoStack_.clear();
    readingZoomScale = 1.0;  // a parsed document is drawn at its own size
    clearBlockBoundaryCaret();
    codeHighlightSignature_.clear();
    settingSelection_ = true;
    QTextCursor cursor(document());
    cursor.setPosition(0);
    // The writing left the widget's own cursor at the end of the note, and moving it repaints where it was:
    // that would lay out the whole note before anything is shown. Only the top is needed now; the rest is laid
    // out as it is scrolled to, or on later turns.
    if (auto* layout = gridLayout()) layout->beginBatch();
    setTextCursor(cursor);
    if (auto* layout = gridLayout()) layout->endBatch();
    ensureCursorVisible();
    settingSelection_ = false;
    lastSelection_ = TextRange{0, 0};
    typingAttributes_ = md::MarkdownTheme::defaultTypingAttributes();
    updateTypingAttributesFromSelection();
    updateTableEditingState(std::nullopt, true);
    updateImageWidths(true);
    refreshExtensions();
    viewport()->update();
    if (isVisible()) scheduleImageFollow(true);
}

void MarkdownNativeTextView::loadMarkdown(const QString& markdown) {
    md::MarkdownTheme::setDarkAppearance(isDarkAppearance());
    noteConventions_ = md::MarkdownCodec::NoteConventions::of(markdown);
    if (isTooLargeToEdit(markdown)) return loadLargeNoteSource(markdown);
    loadDocument(md::MarkdownCodec::attributedString(markdown, documentURL_, true));
}

namespace {
// Up to this length a note goes into its QTextDocument at once; a longer one is filled this far (several
// screens) before the load returns, and the rest on later turns, about kFillSlice at a time.
constexpr qsizetype kFirstFillLength = 24 * 1024;
constexpr std::chrono::milliseconds kFillSlice{10};

// What the user can do to the text: the whole note is in place before any of it is handled.
bool needsWholeDocument(QEvent::Type type) {
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin: return true;
    default: return false;
    }
}
}  // namespace

void MarkdownNativeTextView::writeWholeDocument() {
    filling_.reset();
    fillTimer_->stop();
    // The PDF export lays the whole note out at once; the source of a note too large to edit is one plain
    // run that goes in quickly.
    if (isPDFExportView || largeNoteSource_ || text_.length() <= kFirstFillLength) {
        md::MarkdownDocument::write(text_, *document());
        return;
    }
    filling_ = std::make_unique<md::MarkdownDocument::ProgressiveWrite>(text_, *document());
    fillingNow_ = true;
    filling_->fillTo(kFirstFillLength);
    fillingNow_ = false;
    if (filling_->finished()) filling_.reset();
    else fillTimer_->start();
}

void MarkdownNativeTextView::finishPreparingDocument() { fillPreparedDocument(true); }

void MarkdownNativeTextView::fillPreparedDocument(bool whole) {
    if (!filling_ || fillingNow_) return;
    struct Filling {
        MarkdownNativeTextView* view;
        explicit Filling(MarkdownNativeTextView* v) : view(v) {
            ++view->applyingDepth_;
            view->fillingNow_ = true;
        }
        ~Filling() {
            --view->applyingDepth_;
            view->fillingNow_ = false;
        }
    };
    {
        const Filling filling(this);
        if (whole) filling_->finish();
        else filling_->fillFor(kFillSlice);
    }
    if (filling_->finished()) didFinishPreparingDocument();
}

void MarkdownNativeTextView::didFinishPreparingDocument() {
    filling_.reset();
    fillTimer_->stop();
    // What the load worked out from the part that was in place then is worked out for the whole note.
    updateTableEditingState(std::nullopt, false);
    updateImageWidths(true);
    refreshExtensions();
    scheduleCodeHighlighting();
    viewport()->update();
}

bool MarkdownNativeTextView::event(QEvent* event) {
    if (filling_ && needsWholeDocument(event->type())) finishPreparingDocument();
    return QTextEdit::event(event);
}

bool MarkdownNativeTextView::viewportEvent(QEvent* event) {
    if (filling_ && needsWholeDocument(event->type())) finishPreparingDocument();
    return QTextEdit::viewportEvent(event);
}

// The text is the Markdown itself, so nothing is written but what was read.
QString MarkdownNativeTextView::markdown() const {
    return largeNoteSource_ ? text_.string() : writer_.markdown(text_, noteConventions_);
}

void MarkdownNativeTextView::undo() {
    if (hasMarkedText() || !undoStack_.canUndo()) return beep();
    undoStack_.undo();
}

void MarkdownNativeTextView::redo() {
    if (hasMarkedText() || !undoStack_.canRedo()) return beep();
    undoStack_.redo();
}

// ---- selection

TextRange MarkdownNativeTextView::selectedRange() const {
    const QTextCursor cursor = textCursor();
    const qsizetype start = std::min(cursor.anchor(), cursor.position());
    const qsizetype end = std::max(cursor.anchor(), cursor.position());
    return TextRange{start, end - start};
}

TextRange MarkdownNativeTextView::clampedRange(TextRange range) const { return md::clipRange(range, text_.length()); }

qsizetype MarkdownNativeTextView::blockReference(qsizetype location) const {
    const qsizetype length = text_.length();
    if (location >= length && length > 0 && !md::isParagraphSeparator(text_.string()[length - 1])) return length - 1;
    return location;
}

void MarkdownNativeTextView::setSelectedRange(TextRange range) {
    range = clampedRange(range);
    if (filling_ && range.end() > filling_->filledLength()) finishPreparingDocument();
    // Only a moved selection closes the owner menu; setting the same one again leaves it open.
    const bool moved = !(range == selectedRange());
    if (blockBoundaryCaret_ && !(range.length == 0 && range.location == blockBoundaryCaret_->position()))
        clearBlockBoundaryCaret();
    settingSelection_ = true;
    QTextCursor cursor(document());
    cursor.setPosition(int(range.location));
    if (range.length > 0) cursor.setPosition(int(range.end()), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    settingSelection_ = false;
    if (!(range == lastSelection_) && !recording_) breakUndoCoalescing();
    lastSelection_ = range;
    updateTypingAttributesFromSelection();
    if (moved) hideOwnerCompletion();
    updateTableEditingState(std::nullopt, false);
    if (editingContextChangeHandler) editingContextChangeHandler();
    emit selectionRangeChanged();
    viewport()->update();
}

void MarkdownNativeTextView::selectionDidChange() {
    // A selection that no longer covers exactly the selected picture ends the picture selection.
    if (selectedImageLocation) {
        const TextRange now = selectedRange();
        if (!(now.location == *selectedImageLocation && now.length == 1)) clearImageInteraction();
    }
    if (settingSelection_ || applyingDepth_ > 0) return;
    const TextRange range = selectedRange();
    if (range == lastSelection_) return;
    lastSelection_ = range;
    if (blockBoundaryCaret_ && !(range.length == 0 && range.location == blockBoundaryCaret_->position()))
        clearBlockBoundaryCaret();
    breakUndoCoalescing();
    updateTypingAttributesFromSelection();
    updateTableEditingState(std::nullopt, false);
    if (editingContextChangeHandler) editingContextChangeHandler();
    emit selectionRangeChanged();
}

void MarkdownNativeTextView::updateTypingAttributesFromSelection() {
    const qsizetype length = text_.length();
    if (length == 0) return;
    const TextRange range = selectedRange();
    const QString& s = text_.string();
    qsizetype index;
    if (range.length > 0) index = range.location;
    else if (range.location > 0 && !md::isParagraphSeparator(s[range.location - 1])) index = range.location - 1;
    else if (range.location < length) index = range.location;
    else index = length - 1;
    Attributes attributes = text_.attributesAt(index);
    attributes.remove(md::DisplayKey::attachment);
    typingAttributes_ = attributes;
}

// ---- edits

void MarkdownNativeTextView::applyReplacement(TextRange range, const AttributedText& replacement) {
    const bool whole = range.location == 0 && range.length == text_.length();
    // A note that is replaced whole starts its filling again; any other edit needs all of it in place.
    if (!whole) finishPreparingDocument();
    ++applyingDepth_;
    // The selection follows the text around the edit, whatever the QTextDocument does with its cursors.
    const QTextCursor before = textCursor();
    const qsizetype delta = replacement.length() - range.length;
    auto mapped = [&](qsizetype position) {
        if (position <= range.location) return position;
        if (position >= range.end()) return position + delta;
        return range.location + std::min(position - range.location, replacement.length());
    };
    const qsizetype anchor = mapped(before.anchor()), position = mapped(before.position());
    const TextRange touched{range.location, replacement.length()};
    if (!dirtyRange_) {
        dirtyRange_ = touched;
    } else {
        // Earlier dirty text after the edit moves with it.
        TextRange earlier = *dirtyRange_;
        if (earlier.location >= range.end()) earlier.location += replacement.length() - range.length;
        const qsizetype newLength = text_.length() + replacement.length() - range.length;
        const qsizetype start = std::clamp<qsizetype>(std::min(earlier.location, touched.location), 0, newLength);
        const qsizetype end = std::clamp<qsizetype>(std::max(earlier.end(), touched.end()), start, newLength);
        dirtyRange_ = TextRange{start, end - start};
    }
    writer_.noteReplacement(range, replacement.length(), text_.length());
    editedSinceRefresh_.note(range, text_.length());
    text_.replace(range, replacement);
    if (whole) writeWholeDocument();
    else md::MarkdownDocument::replace(*document(), range, replacement, text_);
    --applyingDepth_;
    if (filling_ && std::max(anchor, position) > filling_->filledLength()) finishPreparingDocument();
    ++applyingDepth_;
    const bool setting = std::exchange(settingSelection_, true);
    QTextCursor after(document());
    after.setPosition(int(std::clamp<qsizetype>(anchor, 0, text_.length())));
    after.setPosition(int(std::clamp<qsizetype>(position, 0, text_.length())), QTextCursor::KeepAnchor);
    setTextCursor(after);
    settingSelection_ = setting;
    --applyingDepth_;
}

void MarkdownNativeTextView::replaceCharacters(TextRange range, const AttributedText& replacement) {
    range = clampedRange(range);
    if (recording_) recording_->push_back(Step{range.location, text_.substring(range), replacement});
    applyReplacement(range, replacement);
}

void MarkdownNativeTextView::replaceCharacters(TextRange range, const QString& replacement,
                                               const Attributes& attributes) {
    replaceCharacters(range, AttributedText(replacement, attributes));
}

void MarkdownNativeTextView::restyleCharacters(TextRange range, const AttributedText& restyled) {
    range = clampedRange(range);
    if (range.length == 0 || restyled.string() != QStringView(text_.string()).mid(range.location, range.length)) return;
    if (recording_) recording_->push_back(Step{range.location, text_.substring(range), restyled});
    finishPreparingDocument();
    ++applyingDepth_;
    dirtyRange_ = dirtyRange_ ? TextRange{std::min(dirtyRange_->location, range.location),
                                          std::max(dirtyRange_->end(), range.end()) - std::min(dirtyRange_->location, range.location)}
                              : range;
    writer_.noteReplacement(range, range.length, text_.length());
    editedSinceRefresh_.note(range, text_.length());
    text_.replace(range, restyled);
    md::MarkdownDocument::restyle(*document(), range, restyled, text_);
    --applyingDepth_;
}

void MarkdownNativeTextView::mapAttributes(TextRange range,
                                           const std::function<Attributes(const Attributes&)>& change) {
    range = clampedRange(range);
    if (range.length == 0) return;
    AttributedText part = text_.substring(range);
    part.mapAttributes(TextRange{0, part.length()}, change);
    if (part == text_.substring(range)) return;
    replaceCharacters(range, part);
}

void MarkdownNativeTextView::addAttribute(const QString& key, const QVariant& value, TextRange range) {
    mapAttributes(range, [&](const Attributes& attributes) {
        Attributes result = attributes;
        result.insert(key, value);
        return result;
    });
}

void MarkdownNativeTextView::removeAttribute(const QString& key, TextRange range) {
    mapAttributes(range, [&](const Attributes& attributes) {
        Attributes result = attributes;
        result.remove(key);
        return result;
    });
}

void MarkdownNativeTextView::applySteps(const std::vector<Step>& steps, bool forward) {
    if (forward) {
        for (const Step& step : steps)
            applyReplacement(TextRange{step.location, step.removed.length()}, step.inserted);
    } else {
        for (auto it = steps.rbegin(); it != steps.rend(); ++it)
            applyReplacement(TextRange{it->location, it->inserted.length()}, it->removed);
    }
}

MarkdownNativeTextView::Snapshot MarkdownNativeTextView::snapshot() const {
    return Snapshot{selectedRange(), typingAttributes_, blockBoundaryCaret_};
}

void MarkdownNativeTextView::restore(const Snapshot& state) {
    const qsizetype length = text_.length();
    const qsizetype location = std::min(state.selection.location, length);
    const qsizetype selected = std::min(state.selection.length, std::max<qsizetype>(length - state.selection.location, 0));
    setSelectedRange(TextRange{location, selected});
    typingAttributes_ = state.typing;
    didChangeText();
    if (state.caret) {
        for (const BoundaryBlock& block : boundaryBlocks()) {
            if (block.range == state.caret->range) {
                setBlockBoundaryCaret(block, state.caret->side, true);
                break;
            }
        }
    }
}

void MarkdownNativeTextView::performUndoableChange(const QString& actionName, const std::function<void()>& edit) {
    breakUndoCoalescing();
    const Snapshot before = snapshot();
    std::vector<Step> steps;
    std::vector<Step>* outer = std::exchange(recording_, &steps);
    edit();
    recording_ = outer;
    const bool changed = std::any_of(steps.begin(), steps.end(), [](const Step& step) {
        return !(step.removed == step.inserted);
    });
    if (!changed && typingAttributes_ == before.typing) return;
    if (outer) {
        // A transaction inside another joins the outer step.
        outer->insert(outer->end(), steps.begin(), steps.end());
        return;
    }
    auto* command = new EditCommand(this, actionName, std::move(steps), before, snapshot(), false, 0);
    undoStack_.push(command);
    breakUndoCoalescing();
    didChangeText();
    // Redo comes back to the command's result as the change notification left it (its block caret cleared),
    // not to the state halfway through it.
    if (undoStack_.index() > 0 && undoStack_.command(undoStack_.index() - 1) == command) command->setAfter(snapshot());
}

void MarkdownNativeTextView::recordTyping(const std::function<void()>& edit, bool mergeable) {
    if (recording_) return edit();
    const Snapshot before = snapshot();
    std::vector<Step> steps;
    recording_ = &steps;
    edit();
    recording_ = nullptr;
    if (steps.empty()) return;
    if (!mergeable) breakUndoCoalescing();
    const int generation = coalescingGeneration_;
    undoStack_.push(new EditCommand(this, localized(QStringLiteral("Typing")), std::move(steps), before, snapshot(),
                                    true, generation));
    if (!mergeable) breakUndoCoalescing();
}

void MarkdownNativeTextView::didChangeText() {
    clearBlockBoundaryCaret();
    clearImageInteraction();  // every edit ends a picture selection
    const std::optional<TextRange> dirty = std::exchange(dirtyRange_, std::nullopt);
    normalizeCodeBlocks(dirty);
    if (!hasMarkedText() && dirty && !text_.isEmpty()) {
        // Paragraph spacing depends on the neighbouring blocks: the pass runs over a window of paragraphs
        // around the edit and sets what changed in the edited paragraphs and their neighbours.
        const QString& s = text_.string();
        auto paragraphStartBefore = [&](qsizetype at, int count) {
            at = std::clamp<qsizetype>(at, 0, text_.length());
            for (int i = 0; i < count && at > 0; ++i) at = text_.paragraphRange(at - 1).location;
            return at;
        };
        auto paragraphEndAfter = [&](qsizetype at, int count) {
            for (int i = 0; i < count && at < text_.length(); ++i) at = text_.paragraphRange(at).end();
            return std::min(at, text_.length());
        };
        // Blank lines between two paragraphs count towards their gap however many there are: the window
        // reaches over them to the second paragraph with text on each side, and the changes are set up to the
        // first one.
        auto blankParagraph = [&](TextRange paragraph) {
            for (qsizetype i = paragraph.location; i < paragraph.end(); ++i)
                if (!s[i].isSpace()) return false;
            return true;
        };
        auto startBeforeText = [&](qsizetype at, int paragraphs) {
            at = text_.paragraphRange(std::clamp<qsizetype>(at, 0, text_.length() - 1)).location;
            for (int seen = 0; seen < paragraphs && at > 0;) {
                const TextRange paragraph = text_.paragraphRange(at - 1);
                at = paragraph.location;
                if (!blankParagraph(paragraph)) ++seen;
            }
            return at;
        };
        auto endAfterText = [&](qsizetype at, int paragraphs) {
            at = text_.paragraphRange(std::clamp<qsizetype>(at, 0, text_.length() - 1)).end();
            for (int seen = 0; seen < paragraphs && at < text_.length();) {
                const TextRange paragraph = text_.paragraphRange(at);
                at = std::max(paragraph.end(), at + 1);
                if (!blankParagraph(paragraph)) ++seen;
            }
            return std::min(at, text_.length());
        };
        const qsizetype editEnd = std::min(dirty->end(), text_.length());
        const qsizetype windowStart = std::min(paragraphStartBefore(dirty->location, 4), startBeforeText(dirty->location, 2));
        const qsizetype windowEnd = std::max(paragraphEndAfter(editEnd, 4), endAfterText(editEnd, 2));
        const qsizetype applyStart = std::min(paragraphStartBefore(dirty->location, 1), startBeforeText(dirty->location, 1));
        const qsizetype applyEnd = std::max(paragraphEndAfter(editEnd, 2), endAfterText(editEnd, 1));
        const AttributedText window = text_.substring(TextRange{windowStart, windowEnd - windowStart});
        for (const auto& [local, style] : md::MarkdownTheme::paragraphSpacingChanges(window)) {
            const TextRange range{local.location + windowStart, local.length};
            if (range.length <= 0 || range.end() > text_.length() || range.end() <= applyStart || range.location >= applyEnd)
                continue;
            if (text_.attribute(md::DisplayKey::paragraphStyle, range.location) == style) continue;
            AttributedText part = text_.substring(range);
            part.addAttribute(md::DisplayKey::paragraphStyle, style, TextRange{0, part.length()});
            applyReplacement(range, part);
        }
        // The spacing pass opens the gap above an indented Chinese paragraph again: the join closes it, as
        // when the note was read. Only the window is searched, so a long note is not read on every key.
        if (QStringView(text_.string()).mid(windowStart, windowEnd - windowStart).contains(QStringView(u"\u3000\u3000"))) {
            AttributedText joined = text_.substring(TextRange{windowStart, windowEnd - windowStart});
            md::MarkdownTheme::joinChineseIndentedParagraphs(joined);
            for (qsizetype at = 0; at < joined.length(); at = joined.paragraphRange(at).end()) {
                const TextRange local = joined.paragraphRange(at);
                const TextRange range{local.location + windowStart, local.length};
                if (local.length <= 0 || range.end() <= applyStart || range.location >= applyEnd) continue;
                const QVariant style = joined.attribute(md::DisplayKey::paragraphStyle, local.location);
                if (text_.attribute(md::DisplayKey::paragraphStyle, range.location) == style) continue;
                AttributedText part = text_.substring(range);
                part.addAttribute(md::DisplayKey::paragraphStyle, style, TextRange{0, part.length()});
                applyReplacement(range, part);
            }
        }
        dirtyRange_.reset();
        if (md::MarkdownTheme::isRelayDocument(text_)) {
            AttributedText styled = text_;
            md::MarkdownTheme::applyRelayTaskOwners(styled);
            if (!(styled == text_)) {
                const Snapshot kept = snapshot();
                applyReplacement(TextRange{0, text_.length()}, styled);
                settingSelection_ = true;
                QTextCursor cursor(document());
                cursor.setPosition(int(std::min(kept.selection.location, text_.length())));
                cursor.setPosition(int(std::min(kept.selection.end(), text_.length())), QTextCursor::KeepAnchor);
                setTextCursor(cursor);
                settingSelection_ = false;
            }
        }
    }
    dirtyRange_.reset();
    // The host writes the note first; the context and speech handlers then see the text it wrote.
    if (!hasMarkedText()) emit markdownEdited();
    if (editingContextChangeHandler) editingContextChangeHandler();
    if (hoveredTableExit) {
        viewport()->update(hoveredTableExit->rect.adjusted(-2, -2, 2, 2).toAlignedRect());
        hoveredTableExit.reset();
    }
    if (speechDocumentChangeHandler) speechDocumentChangeHandler(this);
    if (TooltipPresenter::shared().owner() == this) TooltipPresenter::shared().hide();
    postEditRefresh();
    // Last: the owner menu is placed for the text and table state the refresh left.
    refreshOwnerCompletion();
}

void MarkdownNativeTextView::postEditRefresh() {
    // Header fonts can have changed only in the text edited since the last pass, unless the editing table did.
    const std::optional<TextRange> edited = std::exchange(editedSinceRefresh_, md::MarkdownCodec::ChangedSpan()).range(text_.length());
    updateTableEditingState(std::nullopt, true, edited);
    // An edit away from code only moves the blocks, and their colours move with their own block layouts; a
    // pass still waiting is keyed to the text as it is now.
    if (codeTouched_ || codeHighlightSignature_.isEmpty() || highlightTimer_->isActive()) scheduleCodeHighlighting();
    refreshExtensions();
    viewport()->update();
    if (overlay_) overlay_->update();
    hideTaskActionBar();
    refreshPointerCursor();
    if (isVisible()) scheduleImageFollow(false);  // an edit can add a picture on its way
}

void MarkdownNativeTextView::normalizeCodeBlocks(std::optional<TextRange> dirty) {
    // Only an edit in or beside code can change what code blocks need (their ids, fonts and styles).
    if (dirty) {
        const TextRange around = md::clipRange(TextRange{dirty->location - 1, dirty->length + 2}, text_.length());
        bool code = typingAttributes_.value(Key::blockKind()).toString() == QStringLiteral("codeBlock");
        text_.enumerateAttribute(Key::blockKind(), around, [&](TextRange, const QVariant& value) {
            code = code || value.toString() == QStringLiteral("codeBlock");
        });
        codeTouched_ = code;
        if (!code) return;
    } else {
        codeTouched_ = true;
    }
    const auto blocks = md::MarkdownCodeBlocks::blocks(text_);
    if (blocks.isEmpty()) return;
    std::optional<QVariant> lastID;
    if (!text_.isEmpty()) lastID = text_.attribute(Key::codeBlockID(), text_.length() - 1);
    AttributedText normalized = text_;
    md::MarkdownCodeBlocks::normalize(normalized, readingZoomScale);
    if (normalized == text_) return;
    for (const auto& block : md::MarkdownCodeBlocks::blocks(normalized)) {
        const TextRange range = md::clipRange(block.range, text_.length());
        AttributedText part = normalized.substring(range);
        if (!(part == text_.substring(range))) applyReplacement(range, part);
    }
    if (!(normalized == text_)) applyReplacement(TextRange{0, text_.length()}, normalized);
    dirtyRange_.reset();
    const TextRange selection = selectedRange();
    if (!text_.isEmpty() && selection.location == text_.length() &&
        typingAttributes_.value(Key::blockKind()).toString() == QStringLiteral("codeBlock") && lastID &&
        typingAttributes_.value(Key::codeBlockID()) == *lastID) {
        const QVariant now = text_.attribute(Key::codeBlockID(), text_.length() - 1);
        if (now.isValid()) typingAttributes_.insert(Key::codeBlockID(), now);
        else typingAttributes_.remove(Key::codeBlockID());
    }
}

QString MarkdownNativeTextView::currentCodeHighlightSignature() const {
    QString signature = isDarkAppearance() ? QStringLiteral("true") : QStringLiteral("false");
    signature += u':';
    bool first = true;
    for (const auto& block : md::MarkdownCodeBlocks::blocks(text_)) {
        if (!first) signature += QChar(0);
        first = false;
        signature += u'{' + QString::number(block.range.location) + QStringLiteral(", ") + QString::number(block.range.length) +
                     QStringLiteral("}:") + block.language + u':' + md::MarkdownCodeBlocks::plainSource(block.range, text_);
    }
    return signature;
}

// Lays out again the blocks whose colour overlays changed, in one batch of the grid layout.
void MarkdownNativeTextView::relayoutHighlightedBlocks(const std::set<int>& touched) {
    ++applyingDepth_;
    if (auto* layout = gridLayout()) layout->beginBatch();
    for (int number : touched) {
        const QTextBlock block = document()->findBlockByNumber(number);
        if (block.isValid()) document()->markContentsDirty(block.position(), block.length());
    }
    if (auto* layout = gridLayout()) layout->endBatch();
    --applyingDepth_;
    viewport()->update();
}

void MarkdownNativeTextView::clearCodeHighlightColours() {
    std::set<int> touched;  // the blocks whose overlays changed, to be laid out again
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        if (block.layout() && !block.layout()->formats().isEmpty()) {
            block.layout()->clearFormats();
            touched.insert(block.blockNumber());
        }
    if (touched.empty()) return;
    relayoutHighlightedBlocks(touched);
}

void MarkdownNativeTextView::scheduleCodeHighlighting() {
    if (isPDFExportView) return;
    const QString signature = currentCodeHighlightSignature();
    if (signature == codeHighlightSignature_) return;
    codeHighlightSignature_ = signature;
    highlightTimer_->stop();
    // The old colours go at once (a deleted or changed block keeps none of them); the new ones follow once a
    // burst of typing has rested 0.12 s.
    clearCodeHighlightColours();
    highlightTimer_->start();
}

void MarkdownNativeTextView::highlightCode() {
    const bool dark = isDarkAppearance();
    // The text or the appearance moved on since the pass was asked for without asking again (an edit away
    // from code moves the blocks): the pass colours what is there now, from no colours.
    if (const QString now = currentCodeHighlightSignature(); now != codeHighlightSignature_) {
        codeHighlightSignature_ = now;
        clearCodeHighlightColours();
    }
    const auto blocks = md::MarkdownCodeBlocks::blocks(text_);
    std::vector<QString> sources;
    for (const auto& block : blocks) sources.push_back(md::MarkdownCodeBlocks::plainSource(block.range, text_));
    // Colours are overlays of the blocks' layouts: never in the text, the history, the clipboard or the Markdown.
    std::set<int> touched;  // the blocks whose overlays changed, to be laid out again
    const QString& s = text_.string();
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        const TextRange range = blocks[i].range;
        const QString& source = sources[size_t(i)];
        if (source.size() > range.length || s.mid(range.location, source.size()) != source) continue;
        const AttributedText coloured = md::MarkdownCodeBlocks::highlight(source, blocks[i].language, dark);
        QHash<int, QList<QTextLayout::FormatRange>> perBlock;
        coloured.enumerateAttribute(md::DisplayKey::foreground, TextRange{0, coloured.length()},
                                    [&](TextRange run, const QVariant& value) {
                                        if (!value.canConvert<QColor>()) return;
                                        qsizetype at = range.location + run.location;
                                        const qsizetype end = at + run.length;
                                        while (at < end) {
                                            const QTextBlock textBlock = document()->findBlock(int(at));
                                            if (!textBlock.isValid()) break;
                                            const qsizetype blockEnd = textBlock.position() + textBlock.length() - 1;
                                            const qsizetype pieceEnd = std::min(end, blockEnd);
                                            if (pieceEnd > at) {
                                                QTextLayout::FormatRange format;
                                                format.start = int(at - textBlock.position());
                                                format.length = int(pieceEnd - at);
                                                format.format.setForeground(value.value<QColor>());
                                                perBlock[textBlock.blockNumber()].append(format);
                                            }
                                            at = std::max(pieceEnd, at) + 1;
                                        }
                                    });
        for (auto it = perBlock.cbegin(); it != perBlock.cend(); ++it) {
            const QTextBlock textBlock = document()->findBlockByNumber(it.key());
            if (textBlock.layout()) textBlock.layout()->setFormats(it.value());
            touched.insert(it.key());
        }
    }
    relayoutHighlightedBlocks(touched);
}

void MarkdownNativeTextView::hideTaskActionBar() {
    hoveredTaskLocation.reset();
    pendingTaskLocation_.reset();
    pendingTaskPoint_.reset();
    if (taskHoverTimer_) taskHoverTimer_->stop();
    if (taskActionBar_) {
        // The buttons' shadows are painted by the viewport.
        viewport()->update(taskActionBar_->geometry().adjusted(-6, -6, 6, 8));
        taskActionBar_->hide();
        taskActionBar_->deleteLater();
    }
    taskActionBar_ = nullptr;
}

void MarkdownNativeTextView::resetCursorRectsInAllWindows() {
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* view = qobject_cast<MarkdownNativeTextView*>(widget)) {
            view->viewport()->unsetCursor();
            if (!EditorOverlayFlags::anyShown()) continue;
            view->viewport()->setCursor(Qt::ArrowCursor);
            // Covered now, the view hears no pointer move that would take its hover controls away.
            if (view->imageControls) view->updateImageControls(QPointF(-1, -1));
        }
    }
}

void MarkdownNativeTextView::beep() {
    if (beepHook) return beepHook();
    QApplication::beep();
}

QString MarkdownNativeTextView::localized(const QString& key) const {
    return md::localization::localizedString(key, md::localization::currentLanguageCode());
}

// ---- geometry

QPointF MarkdownNativeTextView::documentOffset() const {
    return QPointF(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
}

MarkdownDocumentLayout* MarkdownNativeTextView::gridLayout() const {
    return qobject_cast<MarkdownDocumentLayout*>(document()->documentLayout());
}

QRectF MarkdownNativeTextView::rangeRect(TextRange range) const {
    QRectF result;
    auto* layout = document()->documentLayout();
    for (QTextBlock block = document()->findBlock(int(range.location)); block.isValid(); block = block.next()) {
        if (block.position() > range.end() || (block.position() == range.end() && range.length > 0)) break;
        const QRectF rect = layout->blockBoundingRect(block);
        result = result.isNull() ? rect : result.united(rect);
    }
    return result.translated(documentOffset());
}

QRectF MarkdownNativeTextView::glyphBounds(TextRange range) {
    finishPreparingDocument();
    QRectF bounds;
    for (const QRectF& line :
         MarkdownFindIndicator::lineRects(*document(), md::clipRange(range, text_.length()), documentOffset()))
        bounds = bounds.isNull() ? line : bounds.united(line);
    return bounds;
}

void MarkdownNativeTextView::scrollRangeIntoView(TextRange range) {
    // The caret first (it may be far away), then the rest of the range's lines, keeping its first line.
    ensureCursorVisible();
    QRectF lines;
    for (const QRectF& line : MarkdownFindIndicator::lineRects(*document(), md::clipRange(range, text_.length()),
                                                               documentOffset()))
        lines = lines.isNull() ? line : lines.united(line);
    if (lines.isNull()) return;
    // A little room around the lines, for the find indicator's band.
    constexpr double kMargin = 8;
    const double height = viewport()->height();
    QScrollBar* bar = verticalScrollBar();
    if (lines.bottom() + kMargin > height)
        bar->setValue(bar->value() + int(std::ceil(std::min(lines.bottom() + kMargin - height, lines.top() - kMargin))));
    else if (lines.top() < kMargin)
        bar->setValue(bar->value() + int(std::floor(lines.top() - kMargin)));
}

void MarkdownNativeTextView::showFindIndicator(TextRange range) {
    if (!findIndicator_) {
        findIndicator_ = new MarkdownFindIndicator(viewport());
        // The band marks where the text stood; once it scrolls, the band goes.
        connect(verticalScrollBar(), &QScrollBar::valueChanged, findIndicator_, &QWidget::hide);
        connect(horizontalScrollBar(), &QScrollBar::valueChanged, findIndicator_, &QWidget::hide);
    }
    findIndicator_->showOver(
        MarkdownFindIndicator::lineRects(*document(), md::clipRange(range, text_.length()), documentOffset()),
        isDarkAppearance());
}

TextRange MarkdownNativeTextView::visibleTextRange() const {
    const QRect area = viewport()->rect();
    const qsizetype first = cursorForPosition(area.topLeft()).position();
    const qsizetype last = cursorForPosition(area.bottomRight()).position();
    const QTextBlock lastBlock = document()->findBlock(int(last));
    const qsizetype end = lastBlock.isValid() ? lastBlock.position() + lastBlock.length() : text_.length();
    const qsizetype start = std::clamp<qsizetype>(document()->findBlock(int(first)).position(), 0, text_.length());
    return TextRange{start, std::clamp<qsizetype>(end, start, text_.length()) - start};
}

// ---- table drawing

double MarkdownNativeTextView::tableEmphasis(const QString& tableID) const {
    return tableEditingAlpha(tableID);
}

QRectF MarkdownNativeTextView::bounds() const { return QRectF(viewport()->rect()); }

std::optional<double> MarkdownNativeTextView::windowBackingScale() const {
    if (!window() || !window()->windowHandle()) return std::nullopt;
    return window()->windowHandle()->devicePixelRatio();
}

// An export is printed on white paper whatever the app shows.
bool MarkdownNativeTextView::isDarkAppearance() const {
    return !isPDFExportView && currentAppearance() == ThemeAppearance::dark;
}

md::MarkdownCommandTextView& MarkdownNativeTextView::commandView() { return *commands_; }

markdown::AttributedText MarkdownNativeTextView::restyledForCurrentAppearance(const AttributedText& text) const {
    return restyledForAppearance(text, isDarkAppearance(), readingZoomScale);
}

markdown::AttributedText restyledForAppearance(const markdown::AttributedText& text, bool dark, double readingZoom) {
    // Label colours that block styles carry as plain values follow the appearance as well.
    const QColor label = dark ? QColor(255, 255, 255, 217) : QColor(0, 0, 0, 217);
    const QColor otherLabel = dark ? QColor(0, 0, 0, 217) : QColor(255, 255, 255, 217);
    const QColor secondary = dark ? QColor(255, 255, 255, 140) : QColor(0, 0, 0, 128);
    const QColor otherSecondary = dark ? QColor(0, 0, 0, 128) : QColor(255, 255, 255, 140);
    AttributedText restyled = text.withAttributesMapped([&](const Attributes& attributes) {
        Attributes result = md::MarkdownTheme::restyledInlineAttributes(attributes);
        const QVariant foreground = result.value(md::DisplayKey::foreground);
        if (foreground.canConvert<QColor>()) {
            const QColor colour = foreground.value<QColor>();
            if (colour == otherLabel) result.insert(md::DisplayKey::foreground, label);
            else if (colour == otherSecondary) result.insert(md::DisplayKey::foreground, secondary);
        }
        return result;
    });
    // Callout titles are no mark: their weight and colour come back by position.
    md::MarkdownTheme::applyCalloutTitleStyle(restyled, TextRange{0, restyled.length()});
    // The code text colour and the blue of owner mentions are set by their passes: they run again.
    md::MarkdownCodeBlocks::normalize(restyled, readingZoom);
    if (md::MarkdownTheme::isRelayDocument(restyled)) md::MarkdownTheme::applyRelayTaskOwners(restyled);
    return restyled;
}

void MarkdownNativeTextView::refreshAppearance() {
    md::MarkdownTheme::setDarkAppearance(isDarkAppearance());
    styledDark_ = isDarkAppearance();
    const Snapshot kept = snapshot();
    AttributedText restyled = restyledForCurrentAppearance(text_);
    if (!(restyled == text_)) {
        applyReplacement(TextRange{0, text_.length()}, restyled);
        settingSelection_ = true;
        QTextCursor cursor(document());
        cursor.setPosition(int(std::min(kept.selection.location, text_.length())));
        setTextCursor(cursor);
        settingSelection_ = false;
    }
    QPalette colours = palette();
    colours.setColor(QPalette::Base, tessaril::ui::palette::themeChromeColor());
    colours.setColor(QPalette::Text, tessaril::ui::palette::primaryText());
    setPalette(colours);
    codeHighlightSignature_.clear();
    scheduleCodeHighlighting();
    viewport()->update();
    // The passes above rebuild fonts from the marks; header cells take their weight again.
    updateTableEditingState(std::nullopt, true);
    refreshExtensions();
}

void MarkdownNativeTextView::applyReadingZoom(double requested, bool force) {
    const double scale = std::clamp(requested, 0.5, 4.0);
    const bool unchanged = std::abs(scale - readingZoomScale) <= 0.001;
    if (unchanged && !force) return;
    readingZoomScale = scale;
    applyTableMetricsForZoom();
    if (unchanged && std::abs(scale - 1) < 0.001) return;
    // Fonts scale from each run's unzoomed font; of the paragraph styles, only bullet lists take the style
    // made for the zoom (their marker indents follow the font). Other paragraphs keep their metrics.
    auto zoom = [scale](const Attributes& input) {
        Attributes attributes = input;
        const QVariant current = attributes.value(md::DisplayKey::font);
        const QVariant stored = attributes.value(Key::readingZoomBaseFont());
        if (attributes.value(Key::blockKind()).toString() == QStringLiteral("bulletList")) {
            const QVariant indent = attributes.value(Key::listIndent());
            const QVariant style = QVariant::fromValue(md::MarkdownTheme::paragraphStyle(
                md::MarkdownBlockKind::bulletList, indent.typeId() == QMetaType::QString ? indent.toString() : QString(), scale));
            if (!(attributes.value(md::DisplayKey::paragraphStyle) == style)) attributes.insert(md::DisplayKey::paragraphStyle, style);
        }
        if (!current.canConvert<QFont>()) return attributes;
        const QFont base = stored.canConvert<QFont>() ? stored.value<QFont>() : current.value<QFont>();
        Attributes result = attributes;
        result.insert(Key::readingZoomBaseFont(), base);
        QFont zoomed = base;
        zoomed.setPointSizeF(std::max(base.pointSizeF() * scale, 1.0));
        result.insert(md::DisplayKey::font, zoomed);
        return result;
    };
    const TextRange selection = selectedRange();
    AttributedText zoomed = text_.withAttributesMapped(zoom);
    if (!(zoomed == text_)) {
        // The en spaces of a first-line indent are kerned to half an ideograph of the font they now have.
        const QString& s = zoomed.string();
        for (qsizetype at = 0; at < zoomed.length(); at = zoomed.paragraphRange(at).end())
            if (s[at] == QChar(0x2002)) md::MarkdownTheme::applyLeadingEnSpaceWidth(zoomed, at);
        applyReplacement(TextRange{0, text_.length()}, zoomed);
    }
    // Typing without a font of its own starts from the body font, so text typed next has the zoomed size.
    Attributes typing = typingAttributes_;
    if (!typing.value(Key::readingZoomBaseFont()).canConvert<QFont>() && !typing.value(md::DisplayKey::font).canConvert<QFont>())
        typing.insert(md::DisplayKey::font, md::MarkdownTheme::bodyFont());
    typingAttributes_ = zoom(typing);
    refreshTableHeaderFonts();
    if (!unchanged) {
        updateImageWidths(true);
        // Code blocks take their font and metrics for the new zoom.
        normalizeCodeBlocks();
    }
    settingSelection_ = true;
    QTextCursor cursor(document());
    cursor.setPosition(int(std::min(selection.location, text_.length())));
    cursor.setPosition(int(std::min(selection.end(), text_.length())), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    settingSelection_ = false;
    viewport()->update();
}

void MarkdownNativeTextView::focusInEvent(QFocusEvent* event) {
    QTextEdit::focusInEvent(event);
    // The editing table follows one turn later, once the focus change has settled; the host hears of the new
    // context at once, so that its toolbar follows focus entering the view without a selection change.
    QMetaObject::invokeMethod(this, [this] { updateTableEditingState(std::nullopt, false); }, Qt::QueuedConnection);
    if (editingContextChangeHandler) editingContextChangeHandler();
}

// Coming into a window or leaving it: the host hears of the context there, the owner menu and the task bar
// of before go, and the editing table follows the window's focus.
void MarkdownNativeTextView::windowChanged() {
    if (editingContextChangeHandler) editingContextChangeHandler();
    hideOwnerCompletion();
    hideTaskActionBar();
    updateTableEditingState(std::nullopt, false);
}

void MarkdownNativeTextView::showEvent(QShowEvent* event) {
    QTextEdit::showEvent(event);
    windowChanged();
    if (auto* layout = gridLayout()) layout->flush();
    if (!isPDFExportView) updateImageWidths(false);
    refreshExtensions();
    importImageVersions_.clear();
    completedImportedImages_.clear();
    if (documentURL_ && !isPDFExportView) scheduleImageFollow(true);
}

void MarkdownNativeTextView::hideEvent(QHideEvent* event) {
    QTextEdit::hideEvent(event);
    // Taken out of its window (a minimised window keeps it): no picture stays selected or hovered, no enlarged
    // picture or block of it stays open over the window, and its block caret goes.
    if (!event->spontaneous()) {
        clearImageInteraction();
        if (imagePreviewOverlay && !imagePreviewOverlay->isDismissed()) imagePreviewOverlay->dismiss();
        dismissBlockPreview();
        clearBlockBoundaryCaret();
    }
    windowChanged();
    stopFollowingImportedImages();
    importImageVersions_.clear();
    completedImportedImages_.clear();
}

void MarkdownNativeTextView::leaveEvent(QEvent* event) {
    if (EditorOverlayFlags::anyShown()) return;
    QTextEdit::leaveEvent(event);
    // The pointer is outside now: the task hover logic hides the bar or drops a pending one, and the
    // owner tooltip this view shows goes.
    const QPointF point = viewport()->mapFromGlobal(QCursor::pos());
    updateTaskHover(point, std::nullopt, true);
    if (TooltipPresenter::shared().owner() == this) TooltipPresenter::shared().hide();
    updateHoveredTableExit(std::nullopt);
    if (imageControls && !imageControls->underMouse()) updateImageControls(QPointF(-1, -1));
}

void MarkdownNativeTextView::changeEvent(QEvent* event) {
    QTextEdit::changeEvent(event);
    // The app switched between light and dark: the note's colours follow.
    const bool appearanceEvent = event->type() == QEvent::ApplicationPaletteChange ||
                                 event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange;
    if (appearanceEvent && styledDark_ != isDarkAppearance()) refreshAppearance();
    // The window became or stopped being the active one: its editing table follows.
    if (event->type() == QEvent::ActivationChange) {
        updateTableEditingState(std::nullopt, false);
        if (editingContextChangeHandler) editingContextChangeHandler();
    }
}

void MarkdownNativeTextView::resizeEvent(QResizeEvent* event) {
    // A note its tab keeps is folded away with its pane: the text stays laid out at the width it had, so that
    // folding neither lays a long note out a character per line nor loses where it was read.
    if (preservesLayoutWhenCollapsed && event->size().width() == 0 && event->oldSize().width() > 100) {
        if (event->size().height() != event->oldSize().height()) hideTaskActionBar();
        return;
    }
    QTextEdit::resizeEvent(event);
    hideTaskActionBar();
    scheduleBlockBackgroundButtons();
    placeLargeNoteNotice();
    if (overlay_) overlay_->setGeometry(viewport()->geometry());
    // Only a new width re-fits the pictures (sizes are whole points, so any change is over half a point); diagrams
    // and formulas are asked for at the new width at once, also for a narrow view whose pictures are left alone.
    if (event->size().width() != event->oldSize().width()) {
        scheduleImageResize(viewport()->width());
        refreshExtensions();
    }
}

void MarkdownNativeTextView::scheduleImageResize(double width) {
    if (isPDFExportView || width <= 100) return;
    if (std::abs(width - scheduledImageWidth_) <= 0.5) {
        // The same width again: nothing while its re-fit waits, nor when the pictures already fit it.
        if (imageRefitTimer_->isActive()) return;
        if (std::abs(lastImageContentWidth - (width - 2 * document()->documentMargin() - 16)) <= 0.5) return;
    }
    scheduledImageWidth_ = width;
    imageRefitTimer_->start();
}

void MarkdownNativeTextView::focusOutEvent(QFocusEvent* event) {
    QTextEdit::focusOutEvent(event);
    // The owner menu's own pop-up takes the focus for a moment; any other loss of focus ends the completion.
    if (event->reason() != Qt::PopupFocusReason) hideOwnerCompletion();
    clearBlockBoundaryCaret();
    updateTableEditingState(false, false);
    if (editingContextChangeHandler) editingContextChangeHandler();
}

}  // namespace tessaril::ui::editor
