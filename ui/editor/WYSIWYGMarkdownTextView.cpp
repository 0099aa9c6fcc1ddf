#include "ui/editor/WYSIWYGMarkdownTextView.hpp"

#include <algorithm>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/documents/DocumentFindCoordinator.hpp"
#include "app/shell/AppShellState.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownLocalization.hpp"
#include "ui/editor/MarkdownEditorController.hpp"
#include "ui/editor/MarkdownEditorScrollView.hpp"
#include "ui/editor/NoteEditorView.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/detail/TextEditFindTarget.hpp"
#include "vault/relay/RelayDocument.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
using md::AttributedText;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;

namespace {

const std::vector<std::string>& relayLanguageCodes() {
    static const std::vector<std::string> codes{"en", "zh-Hans", "zh-Hant"};
    return codes;
}

QString heading(const char* key, const std::string& language) {
    return QString::fromStdString(RelayDocument::localizedHeading(key, language));
}

// The note's text view as the find coordinator sees it. A replacement goes through the view's own edit path:
// one named step of the note's history (undo brings back the text, the selection, the typing attributes and
// the block caret; redo applies it again), each match taking the attributes of its first character, announced
// as any edit is, so that the host writes the note.
class NoteFindTarget final : public TextEditFindTarget {
public:
    explicit NoteFindTarget(MarkdownNativeTextView* view) : TextEditFindTarget(view, true), view_(view) {}

    bool hasMarkedText() const override { return view_ && view_->hasMarkedText(); }

    bool applyFindReplacement(const std::vector<FindTextRange>& descending, const QString& replacement,
                              const QString& undoName, qsizetype caret) override {
        if (!view_) return false;
        view_->finishPreparingDocument();
        // A step that changed the note is the history's newest command afterwards.
        QUndoStack* history = view_->documentUndoManager();
        const auto newest = [history] { return history->index() > 0 ? history->command(history->index() - 1) : nullptr; };
        const QUndoCommand* before = newest();
        view_->performUndoableChange(undoName, [&] {
            for (const FindTextRange& range : descending) {
                const md::Attributes attributes = view_->text().attributesAt(range.location);
                view_->replaceCharacters(TextRange{range.location, range.length}, replacement, attributes);
            }
            view_->setSelectedRange(TextRange{std::min(caret, view_->text().length()), 0});
        });
        return newest() != before;
    }

private:
    QPointer<MarkdownNativeTextView> view_;
};

bool sameURL(const std::optional<QUrl>& a, const std::optional<QUrl>& b) {
    return (!a && !b) || (a && b && *a == *b);
}

// A link to another local file: the vault item at that place opens in the detail area (a note keeps the
// link's fragment for its editor to show); a place that is no item of the vault beeps through `beep`.
void openLocalMarkdownLink(AppShellState& shell, const QUrl& url, const std::function<void()>& beep) {
    if (!shell.store) return;
    const std::filesystem::path target = std::filesystem::path(url.toLocalFile().toStdString()).lexically_normal();
    const std::filesystem::path files = shell.store->filesURL();
    for (const VaultItem& candidate : shell.items()) {
        if ((files / candidate.managedPath).lexically_normal() != target) continue;
        const VaultItem item = candidate;  // opening it may replace the shell's list
        if (url.hasFragment() && item.itemKind == "note") {
            if (const auto resources = shell.documentTabResources(item.id, target))
                MarkdownEditorSession::of(*resources)->pendingFragment = url.fragment(QUrl::FullyDecoded);
        }
        shell.openItem(item);
        return;
    }
    beep();
}

}  // namespace

MarkdownEditorSession::~MarkdownEditorSession() {
    if (textView && !textView->parent()) delete textView.data();
}

std::shared_ptr<MarkdownEditorSession> MarkdownEditorSession::of(DocumentTabResources& resources) {
    if (resources.markdownEditor && resources.markdownEditor->session)
        return std::static_pointer_cast<MarkdownEditorSession>(resources.markdownEditor->session);
    auto session = std::make_shared<MarkdownEditorSession>();
    std::weak_ptr<MarkdownEditorSession> weak = session;
    resources.markdownEditor = ResidentMarkdownEditor{session, [weak]() -> std::optional<std::int64_t> {
                                                          const auto held = weak.lock();
                                                          if (!held || !held->textView) return std::nullopt;
                                                          return held->textView->text().length();
                                                      }};
    return session;
}

WYSIWYGMarkdownTextView::WYSIWYGMarkdownTextView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("wysiwygMarkdownTextView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

WYSIWYGMarkdownTextView::~WYSIWYGMarkdownTextView() {
    dismantle();
    // A session keeps its view for the next editor of the note (unless that editor has taken it already).
    const auto session = parameters_.retainedSession.lock();
    if (textView_ && textView_->parentWidget() == this && session && session->textView == textView_)
        textView_->setParent(nullptr);
}

void WYSIWYGMarkdownTextView::setEditorController(MarkdownEditorController* controller) { controller_ = controller; }

void WYSIWYGMarkdownTextView::installHandlers() {
    MarkdownNativeTextView* view = textView_;
    view->localMarkdownLinkHandler = parameters_.onLocalMarkdownLink;
    QPointer<WYSIWYGMarkdownTextView> self(this);
    view->taskToggleHandler = [self](int location) {
        if (self && self->controller_) self->controller_->toggleTaskChecked(location);
    };
    view->imageImportHandler = [self](const QUrl& url, bool isTemporary, MarkdownNativeTextView::ImageImportDone done) {
        // An image goes in as a block: nowhere a block may not stand (a table cell, a code block, kept source).
        if (!self || !self->textView_ || self->textView_->isReadOnly() || !self->parameters_.onImageImport ||
            !self->controller_ || self->controller_->attachedView() != self->textView_ ||
            !self->controller_->canInsertBlock(false)) {
            if (isTemporary) QFile::remove(url.toLocalFile());
            if (done) done(false);
            return;
        }
        self->pendingImages_.push_back(PendingImage{url, isTemporary, std::move(done)});
        self->importNextImage();
    };
}

void WYSIWYGMarkdownTextView::importNextImage() {
    if (importingImage_ || pendingImages_.empty()) return;
    const PendingImage next = pendingImages_.front();
    pendingImages_.pop_front();
    MarkdownNativeTextView* view = textView_;
    if (!view || !parameters_.onImageImport) {
        if (next.temporary) QFile::remove(next.url.toLocalFile());
        if (next.done) next.done(false);
        return importNextImage();
    }
    importingImage_ = true;
    const auto document = view->documentURL();
    const AttributedText before = view->text();
    const TextRange selection = view->selectedRange();
    QPointer<WYSIWYGMarkdownTextView> self(this);
    QPointer<MarkdownNativeTextView> target(view);
    const auto importImage = parameters_.onImageImport;
    importImage(next.url, [self, target, next, document, before, selection](
                                            std::optional<std::pair<QString, QString>> imported) {
        if (next.temporary) QFile::remove(next.url.toLocalFile());
        if (!self) {
            if (next.done) next.done(false);
            return;
        }
        self->importingImage_ = false;
        MarkdownNativeTextView* view = target;
        // The note, its text and its editor must be the ones the import started from.
        MarkdownEditorController* controller = self->controller_;
        bool inserted = false;
        if (imported && view && view == self->textView_ && self->isCurrent() && !view->isReadOnly() && controller &&
            controller->attachedView() == view && sameURL(view->documentURL(), document) && view->text() == before) {
            // Where the import started, by the same rules as a picture chosen with the toolbar.
            view->setSelectedRange(selection);
            inserted = controller->insertImage(imported->first, imported->second);
        }
        if (next.done) next.done(inserted);
        self->importNextImage();
    });
}

void WYSIWYGMarkdownTextView::clearHandlers() {
    if (!textView_) return;
    textView_->imageImportHandler = nullptr;
    textView_->taskToggleHandler = nullptr;
    textView_->inlineMarkHandler = nullptr;
    textView_->editingContextChangeHandler = nullptr;
    textView_->tableActionHandler = nullptr;
    textView_->localMarkdownLinkHandler = nullptr;
    if (editConnection_) disconnect(editConnection_);
    if (findCoordinator_ && findTarget_) findCoordinator_->detach(findTarget_.data());
}

void WYSIWYGMarkdownTextView::dismantle() {
    // A view another editor of the session has taken over keeps that editor's handlers; only this editor's own
    // connections go.
    if (textView_ && textView_->parentWidget() != this) {
        if (editConnection_) disconnect(editConnection_);
        if (findCoordinator_ && findTarget_) findCoordinator_->detach(findTarget_.data());
        return;
    }
    clearHandlers();
}

void WYSIWYGMarkdownTextView::capture() {
    MarkdownNativeTextView* view = textView_;
    if (!view || !built_ || !isCurrent() || !sameURL(parameters_.documentURL, view->documentURL())) return;
    if (const auto position = parameters_.onPosition)
        position(view->selectedRange(), MarkdownEditorScrollView::of(view)->reportedScrollOrigin());
    if (const auto rendered = parameters_.onRenderedMarkdown; rendered && !view->showsLargeNoteSource())
        rendered(lastMarkdown_, view->text());
}

void WYSIWYGMarkdownTextView::build() {
    const auto session = parameters_.retainedSession.lock();
    bool needsLoading = true;
    if (session && session->textView) {
        if (textView_ && textView_ != session->textView) {
            clearHandlers();
            layout()->removeWidget(textView_);
            if (textView_ == ownView_.get()) ownView_.reset();
            else textView_->setParent(nullptr);
        }
        textView_ = session->textView;
        needsLoading = !session->markdown || *session->markdown != parameters_.markdown;
    } else {
        // The view stays and shows this note now: the note it showed before must not get it back with this text.
        if (const auto previous = viewSession_.lock(); previous && previous != session && previous->textView == textView_) {
            previous->textView = nullptr;
            previous->markdown.reset();
        }
        if (!textView_) {
            ownView_ = std::make_unique<MarkdownNativeTextView>();
            textView_ = ownView_.get();
        }
    }
    MarkdownNativeTextView* view = textView_;
    const bool showedAnotherNote = !sameURL(view->documentURL(), parameters_.documentURL);
    view->isUpdatingFromHost = true;
    boundDocumentURL_ = parameters_.documentURL;
    lastMarkdown_ = parameters_.markdown;
    applyingExternalChange_ = true;
    view->preservesLayoutWhenCollapsed = session != nullptr;
    view->setDocumentURL(parameters_.documentURL);
    view->setReadOnly(!parameters_.enabled || view->showsLargeNoteSource());
    if (needsLoading) {
        // A note too large to edit shows its source, which no rendered document stands for.
        if (parameters_.cachedContent && !MarkdownNativeTextView::isTooLargeToEdit(parameters_.markdown)) {
            view->setNoteConventions(md::MarkdownCodec::NoteConventions::of(parameters_.markdown));
            view->loadDocument(*parameters_.cachedContent);
        } else {
            view->loadMarkdown(parameters_.markdown);
        }
        view->setSelectedRange(TextRange{0, 0});
    }
    if (editConnection_) disconnect(editConnection_);
    editConnection_ = connect(view, &MarkdownNativeTextView::markdownEdited, this, [this] { textDidChange(); });
    installHandlers();
    lastMarkdown_ = parameters_.markdown;
    if (view->parentWidget() != this) {
        view->setParent(this);
        layout()->addWidget(view);
        view->show();
    }
    view->applyReadingZoom(parameters_.zoomScale, needsLoading);
    if (findCoordinator_) {
        if (!findTarget_ || findTarget_->parent() != view) {
            findTarget_ = new NoteFindTarget(view);
            findTarget_->beforeWholeDocument = [view] { view->finishPreparingDocument(); };
        }
        findCoordinator_->attach(findTarget_.data());
    }
    const qsizetype n = view->text().length();
    const qsizetype location = std::min<qsizetype>(parameters_.initialPosition.selection.location, n);
    view->setSelectedRange(TextRange{location, std::min<qsizetype>(n - location, parameters_.initialPosition.selection.length)});
    // The saved origin applies once the text is laid out; a fragment the session was asked to show wins.
    auto* scroll = MarkdownEditorScrollView::of(view);
    scroll->setPendingReadingOrigin(QPointF(parameters_.initialPosition.scrollOrigin.x, parameters_.initialPosition.scrollOrigin.y));
    // The fragment is the session's, handed over once; a fragment still waiting for the note the view showed
    // before is not this note's.
    if (session && session->pendingFragment) {
        scroll->setPendingFragment(*session->pendingFragment);
        session->pendingFragment.reset();
    } else if (showedAnotherNote) {
        scroll->setPendingFragment(std::nullopt);
    }
    // Another document: its focus state starts over.
    scroll->pendingInitialFocus = nullptr;
    scroll->didFocusNewDocument = false;
    requestNewDocumentFocus();
    if (session) {
        session->textView = view;
        session->markdown = parameters_.markdown;
        if (view == ownView_.get()) ownView_.release();  // the session keeps it
    }
    viewSession_ = session;
    applyingExternalChange_ = false;
    view->isUpdatingFromHost = false;
    built_ = true;
    // Another note's text in a view that stays: as for any text replaced from outside.
    if (needsLoading && view->speechDocumentChangeHandler) view->speechDocumentChangeHandler(view);
}

void WYSIWYGMarkdownTextView::requestNewDocumentFocus() {
    if (!textView_ || !parameters_.focusNewDocument) return;
    auto* scroll = MarkdownEditorScrollView::of(textView_);
    if (scroll->didFocusNewDocument) return;
    scroll->pendingInitialFocus = parameters_.onNewDocumentFocused ? parameters_.onNewDocumentFocused : [] {};
    scroll->scheduleInitialFocusIfNeeded();
}

void WYSIWYGMarkdownTextView::update(const Parameters& parameters) {
    if (parameters.isCurrentDocument && !parameters.isCurrentDocument()) return;
    const bool switched = !built_ || !sameURL(parameters.documentURL, boundDocumentURL_);
    parameters_ = parameters;
    if (switched) {
        clearHandlers();
        return build();
    }
    MarkdownNativeTextView* view = textView_;
    if (!view) return;
    view->isUpdatingFromHost = true;
    view->applyReadingZoom(parameters_.zoomScale);
    view->setReadOnly(!parameters_.enabled || view->showsLargeNoteSource());
    view->setDocumentURL(parameters_.documentURL);
    installHandlers();
    if (!applyingEditorChange_ && parameters_.markdown != lastMarkdown_) externalChange(parameters_.markdown);
    requestNewDocumentFocus();
    view->isUpdatingFromHost = false;
}

void WYSIWYGMarkdownTextView::externalChange(const QString& markdown) {
    MarkdownNativeTextView* view = textView_;
    const bool relay = isRelayMarkdown(markdown);
    if (relay && view->hasMarkedText()) {
        deferredRelaySource_ = markdown;
        return;
    }
    applyingExternalChange_ = true;
    bool suspendedCompletion = false;
    const TextRange selection = view->selectedRange();
    view->setNoteConventions(md::MarkdownCodec::NoteConventions::of(markdown));
    if (MarkdownNativeTextView::isTooLargeToEdit(markdown)) {
        view->loadMarkdown(markdown);
    } else if (const AttributedText parsed = md::MarkdownCodec::attributedString(markdown, parameters_.documentURL, true); relay) {
        // The completion waits until the whole update (zoom, tables, renderings) is in place.
        view->suspendOwnerCompletion();
        suspendedCompletion = true;
        applyRelayDocument(parsed, *view);
        // The merged text comes at its own size: the note's reading zoom goes back on, where the reader was.
        const int scrollX = view->horizontalScrollBar()->value(), scrollY = view->verticalScrollBar()->value();
        view->applyReadingZoom(parameters_.zoomScale, true);
        view->horizontalScrollBar()->setValue(scrollX);
        view->verticalScrollBar()->setValue(scrollY);
    } else {
        view->loadDocument(parsed);
        view->applyReadingZoom(parameters_.zoomScale, true);
        view->setSelectedRange(TextRange{std::min(selection.location, view->text().length()), 0});
    }
    if (findCoordinator_) findCoordinator_->refreshMatches();
    view->updateImageWidths(true);
    view->updateTableEditingState(std::nullopt, true);
    view->scheduleCodeHighlighting();
    view->refreshExtensions();
    view->hideTaskActionBar();
    view->viewport()->update();
    lastMarkdown_ = markdown;
    deferredRelaySource_.reset();
    if (const auto session = parameters_.retainedSession.lock()) session->markdown = markdown;
    applyingExternalChange_ = false;
    // Text replaced from outside is a change of the document as much as typing is (a reading of it stops).
    if (view->speechDocumentChangeHandler) view->speechDocumentChangeHandler(view);
    if (controller_ && controller_->attachedView() == view) {
        controller_->refreshSelectionState();
        controller_->refreshOutline();
    }
    if (suspendedCompletion) view->resumeOwnerCompletion();
}

void WYSIWYGMarkdownTextView::textDidChange() {
    MarkdownNativeTextView* view = textView_;
    if (!view || !isCurrent() || applyingExternalChange_ || view->hasMarkedText()) return;
    if (findCoordinator_) findCoordinator_->refreshMatches();
    QString markdown = view->markdown();
    if (deferredRelaySource_) {
        const QString merged = mergeMetadataLines(*deferredRelaySource_, markdown);
        applyingExternalChange_ = true;
        applyRelayDocument(md::MarkdownCodec::attributedString(merged, parameters_.documentURL, true), *view);
        applyingExternalChange_ = false;
        deferredRelaySource_.reset();
        markdown = merged;
    }
    if (markdown == lastMarkdown_) return;
    applyingEditorChange_ = true;
    lastMarkdown_ = markdown;
    if (const auto session = parameters_.retainedSession.lock()) session->markdown = markdown;
    if (const auto write = parameters_.writeMarkdown) write(markdown);
    applyingEditorChange_ = false;
}

// ---- AI Relay documents

bool WYSIWYGMarkdownTextView::isRelayMarkdown(const QString& markdown) {
    for (const std::string& language : relayLanguageCodes())
        if (markdown.startsWith(QStringLiteral("# ") + heading("prefix", language) + u'-')) return true;
    return false;
}

std::optional<TextRange> WYSIWYGMarkdownTextView::humanNotesRange(const AttributedText& text) {
    const QString& s = text.string();
    for (const std::string& language : relayLanguageCodes()) {
        const QString title = heading("human", language);
        std::optional<qsizetype> opened;
        for (qsizetype index = 0; index < text.length();) {
            const TextRange paragraph = text.paragraphRange(index);
            if (text.attribute(Key::blockKind(), paragraph.location).toString() == QStringLiteral("heading2")) {
                QString line = s.mid(paragraph.location, paragraph.length);
                auto isBreak = [](QChar c) { return c == u'\n' || c == u'\r' || c == QChar(0x2028) || c == QChar(0x2029); };
                while (!line.isEmpty() && isBreak(line.back())) line.chop(1);
                while (!line.isEmpty() && isBreak(line.front())) line.remove(0, 1);
                // A second human-notes heading starts the section again after itself; any other heading ends it.
                if (line == title) opened = paragraph.end();
                else if (opened) return TextRange{*opened, paragraph.location - *opened};
            }
            index = std::max(index + 1, paragraph.end());
        }
    }
    return std::nullopt;
}

bool WYSIWYGMarkdownTextView::applyRelayDocument(const AttributedText& document, MarkdownNativeTextView& view) {
    if (view.hasMarkedText()) return false;
    // The replacement moves the caret through the text: the owner completion looks again once it is done.
    view.suspendOwnerCompletion();
    const AttributedText old = view.text();
    const QString& a = old.string();
    const QString& b = document.string();
    const qsizetype L = a.size(), M = b.size();
    const Difference difference = relayDifference(a, b);
    const qsizetype p = difference.prefix, oldEnd = difference.oldEnd, newEnd = difference.newEnd;
    const TextRange selection = view.selectedRange();
    const md::Attributes typing = view.typingAttributes();
    const int scrollX = view.horizontalScrollBar()->value(), scrollY = view.verticalScrollBar()->value();
    const auto oldNotes = humanNotesRange(old);
    const auto newNotes = humanNotesRange(document);
    struct Anchor {
        QString taskID;
        qsizetype offset;
    };
    auto anchorFor = [&](qsizetype boundary) -> std::optional<Anchor> {
        if (boundary >= L) return std::nullopt;
        const TextRange paragraph = old.paragraphRange(boundary);
        if (old.attribute(Key::blockKind(), paragraph.location).toString() != QStringLiteral("taskList")) return std::nullopt;
        const QVariant id = old.attribute(Key::aiTaskID(), paragraph.location);
        if (!id.isValid() || id.toString().isEmpty()) return std::nullopt;
        return Anchor{id.toString(), boundary - paragraph.location};
    };
    const auto startAnchor = anchorFor(selection.location);
    const auto endAnchor = anchorFor(selection.end());
    // Only the differing middle is replaced; the attributes then follow the new document everywhere.
    if (a != b) view.replaceCharacters(TextRange{p, oldEnd - p}, document.substring(TextRange{p, newEnd - p}));
    // Then the attributes follow the new document everywhere, set in place on the runs where they differ
    // (a fresh parse gives code blocks new identities, for one): no character is replaced for them.
    std::optional<TextRange> differing;
    auto restyleDiffering = [&] {
        if (differing) view.restyleCharacters(*differing, document.substring(*differing));
        differing.reset();
    };
    document.enumerateRuns(TextRange{0, M}, [&](TextRange run, const md::Attributes&) {
        if (view.text().substring(run) == document.substring(run)) {
            restyleDiffering();
            return;
        }
        differing = differing ? TextRange{differing->location, run.end() - differing->location} : run;
    });
    restyleDiffering();
    auto map = [&](qsizetype boundary, const std::optional<Anchor>& anchor) -> qsizetype {
        if (anchor) {
            std::optional<qsizetype> found;
            document.enumerateAttribute(Key::aiTaskID(), TextRange{0, M}, [&](TextRange run, const QVariant& value) {
                if (!found && value.toString() == anchor->taskID) found = run.location;
            });
            if (found) {
                // The caret stays inside the task: at most on its last character (before its line break).
                const TextRange paragraph = document.paragraphRange(*found);
                if (paragraph.length == 0) return paragraph.location;
                return paragraph.location + std::min(anchor->offset, paragraph.length - 1);
            }
        }
        if (oldNotes && newNotes && boundary >= oldNotes->location && boundary < oldNotes->end())
            return newNotes->location + std::min(newNotes->length, boundary - oldNotes->location);
        if (boundary <= p) return boundary;
        if (boundary < oldEnd) return std::min(boundary, newEnd);
        return std::clamp<qsizetype>(boundary + newEnd - oldEnd, 0, M);
    };
    const qsizetype start = map(selection.location, startAnchor);
    const qsizetype end = map(selection.end(), endAnchor);
    view.setSelectedRange(TextRange{start, std::max<qsizetype>(0, end - start)});
    view.setTypingAttributes(typing);
    view.horizontalScrollBar()->setValue(scrollX);
    view.verticalScrollBar()->setValue(scrollY);
    view.resumeOwnerCompletion();
    return true;
}

WYSIWYGMarkdownTextView::Difference WYSIWYGMarkdownTextView::relayDifference(const QString& a, const QString& b) {
    const qsizetype L = a.size(), M = b.size();
    qsizetype p = 0;
    while (p < std::min(L, M) && a[p] == b[p]) ++p;
    if (p > 0 && p < L && a[p].isLowSurrogate()) --p;
    qsizetype s = 0;
    while (s < std::min(L, M) - p && a[L - 1 - s] == b[M - 1 - s]) ++s;
    if (s > 0 && a[L - s].isLowSurrogate()) --s;
    return Difference{p, L - s, M - s};
}

QString WYSIWYGMarkdownTextView::mergeMetadataLines(const QString& source, const QString& local) {
    const QStringList sourceLines = source.split(u'\n');
    QStringList lines = local.split(u'\n');
    for (const char* key : {"version", "updated"}) {
        QStringList prefixes;
        for (const std::string& language : relayLanguageCodes()) prefixes << heading(key, language) + QStringLiteral(": ");
        auto matches = [&](const QString& line) {
            for (const QString& prefix : prefixes)
                if (line.startsWith(prefix)) return true;
            return false;
        };
        const auto from = std::find_if(sourceLines.begin(), sourceLines.end(), matches);
        const auto into = std::find_if(lines.begin(), lines.end(), matches);
        if (from != sourceLines.end() && into != lines.end()) *into = *from;
    }
    return lines.join(u'\n');
}

// ---- the shell's open note

WYSIWYGMarkdownTextView* WYSIWYGMarkdownTextView::makeNoteEditor(AppShellState& shell, QWidget* parent) {
    auto* editor = new WYSIWYGMarkdownTextView(parent);
    editor->bindNotes(shell);
    return editor;
}

void WYSIWYGMarkdownTextView::bindNotes(AppShellState& shell) {
    findCoordinator_ = &shell.documentFind();
    QPointer<WYSIWYGMarkdownTextView> self(this);
    auto refresh = [self, shell = &shell] {
        if (!self) return;
        const auto note = shell->activeNote();
        if (!note) return;
        // Another note being opened publishes its file and text before it becomes the active note; bound in
        // between, that file would take the session of the note being left, and the new note's would go unread.
        if (const auto& loading = shell->loadingDocumentTabID(); loading && *loading != note->id) return;
        Parameters parameters;
        parameters.markdown = QString::fromStdString(shell->noteText());
        parameters.zoomScale = NoteEditorView::readingZoomPercent() / 100.0;
        if (const auto& url = shell->detailFileURL()) parameters.documentURL = QUrl::fromLocalFile(QString::fromStdString(url->string()));
        const std::string itemID = note->id;
        parameters.isCurrentDocument = [shell, itemID] { return shell->activeNote() && shell->activeNote()->id == itemID; };
        parameters.writeMarkdown = [shell](const QString& markdown) { shell->editNoteText(markdown.toStdString()); };
        parameters.onLocalMarkdownLink = [guard = QPointer<AppShellState>(shell), self](const QUrl& url) {
            // The view's own refusal sound, so that a hook set on it hears this one too.
            const auto beep = [self] {
                if (self && self->textView()) self->textView()->beep();
                else QApplication::beep();
            };
            if (guard) openLocalMarkdownLink(*guard, url, beep);
        };
        // An image for the note: imported into the vault beside it, described by its stored visual description.
        parameters.onImageImport = [guard = QPointer<AppShellState>(shell)](const QUrl& url, Parameters::ImageImportDone done) {
            if (!guard) return done(std::nullopt);
            guard->insertNoteImage(url.toLocalFile().toStdString(), [guard, done](std::optional<std::string> destination) {
                if (!guard || !destination) return done(std::nullopt);
                guard->noteImageDescription(*destination, guard->detailFileURL(), [done, path = *destination](std::string alt) {
                    done(std::make_pair(QString::fromStdString(path), QString::fromStdString(alt)));
                });
            });
        };
        // A note just created takes the keyboard focus once it is shown.
        parameters.focusNewDocument = shell->pendingNewNoteEditorFocusID() == itemID;
        parameters.onNewDocumentFocused = [guard = QPointer<AppShellState>(shell), itemID] {
            if (guard) guard->clearPendingNewNoteEditorFocus(itemID);
        };
        parameters.initialPosition = shell->documentReadingPosition(itemID);
        // Where the reader was: kept only for a note that is an open tab.
        parameters.onPosition = [shell, itemID](TextRange selection, QPointF scrollOrigin) {
            const auto& tabs = shell->documentTabs().orderedItemIDs;
            if (std::find(tabs.begin(), tabs.end(), itemID) == tabs.end()) return;
            DocumentReadingPosition position = shell->documentReadingPosition(itemID);
            position.selection = {selection.location, selection.length};
            position.scrollOrigin = {scrollOrigin.x(), scrollOrigin.y()};
            shell->documentPositions[itemID] = position;
        };
        // The rendered note stays with the tab, so that showing it again needs no parse.
        parameters.onRenderedMarkdown = [shell, itemID](const QString& markdown, const AttributedText& rendered) {
            shell->storeRenderedMarkdown(itemID, markdown.toStdString(), std::make_shared<AttributedText>(rendered),
                                         rendered.length());
        };
        // The shell asks for both when it leaves or switches the note.
        shell->markdownPositionCaptures[itemID] = [self] {
            if (self) self->capture();
        };
        // Leaving the note waits while an input-method composition is open in its editor.
        shell->prepareDocumentForNavigation = [self] {
            return !self || !self->textView_ || !self->textView_->hasMarkedText();
        };
        if (const auto found = shell->documentResources.find(itemID); found != shell->documentResources.end() && found->second) {
            const DocumentTabResources& resources = *found->second;
            parameters.retainedSession = MarkdownEditorSession::of(*found->second);
            // The tab's rendered note, only for the very text that is shown now and the file it came from.
            if (const auto& url = shell->detailFileURL(); url && resources.url == *url && resources.renderedMarkdown &&
                                                          resources.markdown == shell->noteText())
                parameters.cachedContent = std::static_pointer_cast<const AttributedText>(resources.renderedMarkdown);
        }
        self->update(parameters);
    };
    connect(&shell, &AppShellState::published, this, [refresh](const QString& name) {
        if (name == QStringLiteral("noteText") || name == QStringLiteral("activeNote") ||
            name == QStringLiteral("detailFileURL") || name == QStringLiteral("pendingNewNoteEditorFocusID"))
            refresh();
    });
    refresh();
}

}  // namespace tessaril::ui::editor
