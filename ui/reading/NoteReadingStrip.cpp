/*
 * Ties the note text view in use to the read-aloud facet. A watcher on each note page offers its
 * text view to the bridge, which attaches one view at a time and hands the facet hooks that read,
 * navigate and describe that view's note. While the note is being read, facet signals and a timer
 * both lead to refreshHighlight, which places a band over the spoken text and scrolls to it.
 * Picture descriptions come from a provider asynchronously, so a result is written into the text
 * only if view, note, language and text are as they were when it was asked for.
 */
#include "ui/reading/NoteReadingStrip.hpp"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextCursor>
#include <QUrl>

#include <filesystem>

#include "app/reading/NoteSpeechSnapshot.hpp"
#include "app/shell/AppShellState.hpp"
#include "app/reading/ReadingFacet.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "ui/detail/DetailSpeechControls.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/kit/LoadingOverlay.hpp"
#include "vault/files/markdown/MarkdownDocumentParser.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "ui/editor/NoteEditorView.hpp"
#include "ui/editor/WYSIWYGMarkdownTextView.hpp"
#include "ui/pdf/DocumentSpeechHighlightView.hpp"
#include "ui/pdf/SpeechFollowScrollAnimator.hpp"
#include "ui/reading/DocumentSpeechControlsView.hpp"
#include "ui/reading/NoteSpeechBand.hpp"

namespace tessaril::ui {
namespace {

using editor::MarkdownNativeTextView;
using Kind = speech::DocumentSpeechReaderController::State::Kind;

// The part of a widget its ancestors leave in sight, in its own coordinates.
QRect visibleRect(const QWidget& widget) {
    // Walks up to the window, clipping by each ancestor's rectangle moved into the widget's
    // coordinates. A 100x80 widget at (0,-50) in a 100x40 parent gives offset (0,-50), so the
    // parent covers y 50 to 90 and the widget's y 50 to 80 remains: a strip 30 high.
    QRect visible = widget.rect();
    QPoint offset;
    for (const QWidget* w = &widget; w->parentWidget() && !w->isWindow(); w = w->parentWidget()) {
        offset += w->pos();
        visible &= w->parentWidget()->rect().translated(-offset);
    }
    return visible;
}

// Whether the reader reads the note a view shows, compared as standardized paths (the reader keeps its
// document standardized); a view without a note and a reader without a document count as the same.
bool readsViewsNote(const std::optional<std::string>& source, const std::optional<std::string>& shown) {
    if (!source || !shown) return !source && !shown;
    return isSameDocumentLocation(*source, *shown);
}

// The rectangle test is needed besides isVisible(), which stays true for a view that its ancestors
// clip away entirely.
bool isShownInActiveWindow(const MarkdownNativeTextView& view) {
    return view.isVisible() && view.window() && view.window()->isActiveWindow() && !visibleRect(view).isEmpty();
}

// Offers a page's text view to the bridge whenever the page is shown, its window becomes active or the
// view takes the keyboard; takes it back when the page is hidden.
class PageWatcher : public QObject {
public:
    // The page is the watcher's parent and so deletes it. The text view is looked up at once
    // because it may already exist, and again on every filtered event in case it comes later.
    PageWatcher(editor::NoteEditorView& page, MarkdownSpeechBridge& bridge) : QObject(&page), page_(&page), bridge_(bridge) {
        page.installEventFilter(this);
        watchTextView();
    }

    // Filters both the page and its text view, and returns false on every path so that neither
    // loses an event.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The page may make its text view after this watcher, or make a new one.
        auto* view = watchTextView();
        if (!view) return false;
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::WindowActivate:
        case QEvent::FocusIn:
            if (view->isPDFExportView || !view->documentURL()) break;
            bridge_.considerTextView(view);
            break;
        // Only the page's own hiding gives the view up; a Hide of the text view alone is ignored.
        // The bridge disregards a view it isn't attached to, so no check is needed here.
        case QEvent::Hide:
            if (watched == page_) bridge_.detach(view);
            break;
        case QEvent::ParentChange:
            // A view taken out of its window is no note view any more; one put into another may become it.
            if (watched != view) break;
            // A move within the same window keeps the attachment: the windows compare equal, and
            // the offer below is ignored for a view already attached. A different window detaches
            // first, so the view has to qualify again there.
            if (view->window() != window_) bridge_.detach(view);
            window_ = view->window();
            if (!view->isPDFExportView && view->documentURL()) bridge_.considerTextView(view);
            break;
        default:
            break;
        }
        return false;
    }

private:
    // Keeps watched_ in step with the page's current text view. When the page has none at the
    // moment, the earlier one stays watched and the caller gets null.
    MarkdownNativeTextView* watchTextView() {
        auto* view = textView();
        if (view && view != watched_) {
            // The page replaced its text view: the old one is no note view any more.
            if (watched_) {
                watched_->removeEventFilter(this);
                bridge_.detach(watched_);
            }
            watched_ = view;
            window_ = view->window();
            view->installEventFilter(this);
        }
        return view;
    }
    MarkdownNativeTextView* textView() const {
        return page_ && page_->editor() ? page_->editor()->textView() : nullptr;
    }
    // Guarded pointers, so a view or window deleted between two events reads as null in the
    // comparisons above.
    QPointer<editor::NoteEditorView> page_;
    QPointer<MarkdownNativeTextView> watched_;
    QPointer<QWidget> window_;  // the watched view's window when last looked at
    MarkdownSpeechBridge& bridge_;
};

}  // namespace

MarkdownSpeechBridge::MarkdownSpeechBridge(ReadingFacet& facet, std::shared_ptr<platform::SettingsStore> settings, QObject* parent)
    : QObject(parent), facet_(facet), settings_(std::move(settings)), animator_(std::make_unique<SpeechFollowScrollAnimator>(this)) {
    // Only sets the pace: refreshHighlight starts this timer once there is something to show, and
    // clearHighlight stops it.
    timer_.setInterval(100);
    connect(&timer_, &QTimer::timeout, this, &MarkdownSpeechBridge::refreshHighlight);
    // Each start() restarts the countdown, so a burst of edits costs one availability check, 150
    // ms after the last of them.
    availabilityCheck_.setSingleShot(true);
    availabilityCheck_.setInterval(150);
    connect(&availabilityCheck_, &QTimer::timeout, this, [this] {
        if (view_ && view_->documentURL()) facet_.updateNoteAvailability(notePath(*view_));
    });
    connect(&facet_, &ReadingFacet::readingPositionChanged, this, &MarkdownSpeechBridge::scheduleRefresh);
    connect(&facet_, &ReadingFacet::changed, this, &MarkdownSpeechBridge::scheduleRefresh);
    // The panel is updated a turn later, outside the facet's signal, and not at all if the bridge
    // is gone by then.
    connect(&facet_, &ReadingFacet::changed, this, [this] {
        QTimer::singleShot(0, this, [this] { updateLoadingPanel(); });
    });
}

MarkdownSpeechBridge::~MarkdownSpeechBridge() {
    if (view_) detach(view_);
}

MarkdownNativeTextView* MarkdownSpeechBridge::attachedView() const { return view_; }

DocumentSpeechHighlightView* MarkdownSpeechBridge::overlay() const { return overlay_; }

// The one form in which the bridge names a note to the facet; snapshotFor compares requested paths
// with it, so both sides must keep using it. A file URL gives its local path, another URL its full
// text, and a view without a note an empty string.
QString MarkdownSpeechBridge::notePath(const MarkdownNativeTextView& view) {
    const auto url = view.documentURL();
    if (!url) return {};
    return url->isLocalFile() ? url->toLocalFile() : url->toString();
}

// Defers attaching by one turn and lets the last offer win. If A and then B are offered in the
// same turn, A's callback finds B pending and returns, and B's attaches. An offer from an inactive
// window is dropped here and doesn't displace the pending one.
void MarkdownSpeechBridge::considerTextView(MarkdownNativeTextView* view) {
    if (!view || view->isPDFExportView || view == view_ || view == pending_) return;
    if (!view->window() || !view->window()->isActiveWindow()) return;
    pending_ = view;
    QPointer<MarkdownNativeTextView> candidate(view);
    QTimer::singleShot(0, this, [this, candidate] {
        if (!candidate || candidate != pending_) return;
        pending_.clear();
            // Asked again because the view may have been hidden, clipped or deactivated since the
            // offer.
            if (isShownInActiveWindow(*candidate)) attach(candidate);
    });
}

// Switches the bridge to another view. The highlight is cleared and the former view's change
// handler removed before the hooks are replaced, so edits in the former view no longer stop the
// reading.
void MarkdownSpeechBridge::attach(MarkdownNativeTextView* view) {
    if (!view || view == view_) return;
    pending_.clear();
    clearHighlight();
    if (view_) view_->speechDocumentChangeHandler = nullptr;
    view_ = view;
    QPointer<MarkdownSpeechBridge> self(this);
    view->speechDocumentChangeHandler = [self](MarkdownNativeTextView* changed) {
        if (self) self->textViewDidChangeDocument(changed);
    };
    ReadingFacet::NoteHooks hooks;
    hooks.snapshot = [self](const QString& path, bool fromSelection) -> std::optional<speech::MarkdownSpeechSnapshot> {
        return self ? self->snapshotFor(path, fromSelection) : std::nullopt;
    };
    QPointer<MarkdownNativeTextView> weakView(view);
    hooks.hasImages = [weakView] {
        if (!weakView) return false;
        for (const auto& run : weakView->text().runs())
            if (run.attributes.contains(markdown::MarkdownAttributeKey::imagePath())) return true;
        return false;
    };
    hooks.selectLine = [self, weakView](int line) {
        // A hook made for an earlier view does nothing once another is attached.
        if (!self || !weakView || weakView != self->view_) return;
        // The lines are those the reader numbered (its last look at the note), not the text as it is now.
        const auto& snapshot = self->facet_.noteNavigationSnapshot();
        if (!snapshot || line < 0 || line >= static_cast<int>(snapshot->lines.size())) return;
        const int64_t lineStart = snapshot->lines[static_cast<std::size_t>(line)].byteStart;
        // Takes the first span that starts at or after the line's first byte. With a line start of
        // 40 and spans starting at 0, 25 and 44, the caret goes to the source position of the
        // third. A line without a span of its own leads to the next one, and past the last span
        // nothing happens.
        const auto span = std::find_if(snapshot->spans.begin(), snapshot->spans.end(),
                                       [&](const auto& s) { return s.bytes.lower >= lineStart; });
        if (span == snapshot->spans.end()) return;
        weakView->setSelectedRange(markdown::TextRange{span->source.location, 0});
        weakView->ensureCursorVisible();
        weakView->setFocus(Qt::OtherFocusReason);
    };
    hooks.describeImages = [self](std::function<bool()> calledOff,
                                  std::function<void(ReadingFacet::NoteHooks::DescriptionOutcome)> done) {
        // The caller waits for done, so even without a bridge it gets an answer, as a
        // cancellation.
        if (!self) {
            done({true, std::nullopt});
            return;
        }
        self->applyImageDescriptions(
            true, [done](DescriptionOutcome outcome) { done({outcome.cancelled, outcome.error}); }, std::move(calledOff));
    };
    facet_.setNoteHooks(std::move(hooks));
    imageDescriptionProvider = descriptionSource_.provider;
    imageDescriptionSaveHandler = descriptionSource_.saveHandler;
    if (view->documentURL()) facet_.updateNoteAvailability(notePath(*view));
    // Comes last because a listener may call applyImageDescriptions straight from the signal,
    // which needs the view and the provider in place.
    emit noteViewAttached();
}

void MarkdownSpeechBridge::detach(MarkdownNativeTextView* view) {
    if (!view || view != view_) return;
    availabilityCheck_.stop();
    view_->speechDocumentChangeHandler = nullptr;
    // Cleared before updateLoadingPanel, which takes the panel down when there is no attached
    // view.
    view_.clear();
    updateLoadingPanel();
    facet_.setNoteHooks({});
    imageDescriptionProvider = nullptr;
    imageDescriptionSaveHandler = nullptr;
    clearHighlight();
}

namespace {
QString l10n(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

// Matches by prefix: "zh-Hant-HK" gives "zh-Hant-TW", while any language but these two Chinese
// scripts, such as "fr", gives "en-US".
std::string descriptionLocale(const std::string& languageCode) {
    if (languageCode.starts_with("zh-Hant")) return "zh-Hant-TW";
    if (languageCode.starts_with("zh-Hans")) return "zh-Hans-CN";
    return "en-US";
}
}  // namespace

// Collects the note's pictures, asks the provider for their descriptions, writes the new ones as
// alternative text and has the note saved. Having nothing to do ends in an empty outcome, not in
// an error or a cancellation. The provider may answer much later, so its callback relies on
// nothing that it hasn't checked again.
void MarkdownSpeechBridge::applyImageDescriptions(bool lockingEditing, std::function<void(DescriptionOutcome)> done,
                                                  std::function<bool()> calledOff) {
    namespace Key = markdown::MarkdownAttributeKey;
    if (!view_ || !view_->documentURL() || !imageDescriptionProvider) {
        done({});
        return;
    }
    QPointer<MarkdownNativeTextView> view(view_);
    const auto url = *view->documentURL();
    // Kept to compare with the text when the answer comes: the picture ranges below are valid only
    // for exactly this text.
    const markdown::AttributedText copy = view->text();
    const std::string locale = descriptionLocale(L10n::currentLanguageCode());
    // The pictures with a file beside the note, in text order.
    std::vector<std::pair<markdown::TextRange, QString>> pictures;
    std::vector<QString> files;
    copy.enumerateAttribute(Key::imagePath(), {0, copy.length()}, [&](markdown::TextRange range, const QVariant& value) {
        if (value.typeId() != QMetaType::QString || !url.isLocalFile()) return;
        const auto file = MarkdownDocumentParser::localFileURL(value.toString().toStdString(), url.toLocalFile().toStdString());
        if (!file) return;
        std::error_code error;
        // Resolves links and dot segments so that one file is asked for once. "img/a.png" and
        // "./img/a.png" make two entries in pictures but one in files. If resolving fails, the
        // unresolved path is used.
        auto resolved = std::filesystem::weakly_canonical(*file, error);
        const QString path = QString::fromStdString((error ? *file : resolved).lexically_normal().string());
        pictures.emplace_back(range, path);
        if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
    });
    if (pictures.empty()) {
        done({});
        return;
    }
    // Remembered so that a view that was already read-only stays so afterwards.
    const bool wasEditable = !view->isReadOnly();
    if (lockingEditing) view->setReadOnly(true);
    QPointer<MarkdownSpeechBridge> self(this);
    // Every way out gives the view its editing back (unless another view was attached meanwhile).
    auto finish = [self, view, lockingEditing, wasEditable, done](DescriptionOutcome outcome) {
        if (lockingEditing && self && view && self->view_ == view) view->setReadOnly(!wasEditable);
        done(std::move(outcome));
    };
    const auto isCalledOff = [calledOff = std::move(calledOff)] { return calledOff && calledOff(); };
    imageDescriptionProvider(files, locale, [self, view, url, copy, locale, pictures, finish, isCalledOff](
                                                std::optional<std::map<QString, QString>> descriptions, bool cancelled) {
        if (cancelled) return finish({true, std::nullopt});
        if (!descriptions) return finish({});
        if (isCalledOff() || !self || platform::QuitConfirmationCoordinator::shared().terminationApproved() || !view || self->view_ != view ||
            view->documentURL() != url || descriptionLocale(L10n::currentLanguageCode()) != locale || !(view->text() == copy))
            return finish({true, std::nullopt});
        std::vector<std::pair<markdown::TextRange, QString>> planned;
        for (const auto& [range, file] : pictures) {
            const auto found = descriptions->find(file);
            if (found == descriptions->end()) continue;
            // Folds each run of line breaks into one space, which keeps the description on a
            // single line: "A cat\r\n\r\non a mat" becomes "A cat on a mat".
            const QString text = found->second.split(QRegularExpression(QStringLiteral("[\\r\\n\\x{2028}\\x{2029}]+")))
                                     .join(QLatin1Char(' '))
                                     .trimmed();
            const QVariant stored = copy.attribute(Key::imageAlt(), range.location);
            // Leaving out equal descriptions makes a repeated pass end with nothing planned, hence
            // without another edit or save.
            if (text.isEmpty() || (stored.typeId() == QMetaType::QString && stored.toString() == text)) continue;
            planned.emplace_back(range, text);
        }
        if (planned.empty()) return finish({});
        // The flag must cover both the attribute writes and didChangeText:
        // textViewDidChangeDocument would otherwise take them for an edit by the user and stop the
        // reading.
        self->applyingImageDescriptions_ = true;
        for (const auto& [range, text] : planned) view->addAttribute(Key::imageAlt(), text, range);
        view->didChangeText();
        self->applyingImageDescriptions_ = false;
        // Runs after the save, during which the view or note may have changed, so both are checked
        // again. The availability update is made here because the flag above also suppressed the
        // delayed check.
        const auto recheck = [self, view, url, finish, isCalledOff](std::optional<std::string> error) {
            if (error) return finish({false, error});
            if (isCalledOff() || !self || !view || self->view_ != view || view->documentURL() != url) return finish({true, std::nullopt});
            self->facet_.updateNoteAvailability(notePath(*view));
            finish({});
        };
        if (self->imageDescriptionSaveHandler) self->imageDescriptionSaveHandler(recheck);
        else recheck(std::nullopt);
    });
}

// Can be called at any time: it keeps at most one panel, and removes it as soon as the reader is
// done with the descriptions or the view has no window.
void MarkdownSpeechBridge::updateLoadingPanel() {
    if (facet_.reader().isReadingImageDescriptions() && view_ && view_->window()) {
        if (loadingPanel_) return;
        auto* panel = new LoadingModalOverlay(l10n("markdown.image.readingDescriptions"));
        panel->install(view_->window());
        loadingPanel_ = panel;
        return;
    }
    if (auto* panel = qobject_cast<LoadingModalOverlay*>(loadingPanel_.data())) {
        panel->remove();
        panel->deleteLater();
    }
    loadingPanel_.clear();
}

void MarkdownSpeechBridge::textViewDidChangeDocument(MarkdownNativeTextView* view) {
    if (!view || view != view_ || applyingImageDescriptions_) return;
    const auto shown = view->documentURL() ? std::optional(notePath(*view).toStdString()) : std::nullopt;
    if (readsViewsNote(facet_.reader().sourceDocumentURL(), shown)) facet_.stopReading(true, true);
    clearHighlight();
    availabilityCheck_.start();
}

// Answers only for the note in the attached view. Reading from the selection is built anew each
// time, since the caret moves; the whole-note snapshot is reused until the text or the interface
// language differs.
std::optional<speech::MarkdownSpeechSnapshot> MarkdownSpeechBridge::snapshotFor(const QString& path, bool fromSelection) {
    if (!view_ || !view_->documentURL() || notePath(*view_) != path) return std::nullopt;
    const markdown::AttributedText& text = view_->text();
    if (fromSelection) return reading::buildNoteSpeechSnapshot(text, view_->selectedRange().location);
    const std::string language = L10n::currentLanguageCode();
    if (!cachedSnapshot_ || cachedLanguage_ != language || !cachedText_ || !(*cachedText_ == text)) {
        cachedText_ = text;
        cachedLanguage_ = language;
        cachedSnapshot_ = reading::buildNoteSpeechSnapshot(text, 0, language);
        ++wholeNoteSnapshotsBuilt_;
    }
    return cachedSnapshot_;
}

// Several signals in one turn cause one refresh. The flag is cleared before the refresh runs, so a
// signal raised during it queues another instead of being lost.
void MarkdownSpeechBridge::scheduleRefresh() {
    if (refreshQueued_) return;
    refreshQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshQueued_ = false;
        refreshHighlight();
    });
}

void MarkdownSpeechBridge::refreshHighlight() {
    const auto& reader = facet_.reader();
    // Any state but playing counts as nothing to show, so pausing removes the band and stops the
    // timer.
    const bool showing = reader.isMarkdownDocument() && reader.state().kind == Kind::playing && view_ && view_->window() &&
                         readsViewsNote(reader.sourceDocumentURL(), notePath(*view_).toStdString());
    if (!showing) {
        clearHighlight();
        return;
    }
    QWidget* viewport = view_->viewport();
    // The overlay is a child of one viewport, so a different note view needs a new one.
    if (!overlay_ || overlay_->parentWidget() != viewport) {
        if (overlay_) overlay_->deleteLater();
        overlay_ = new DocumentSpeechHighlightView(viewport);
        overlay_->setObjectName(QStringLiteral("detail.note.speechHighlight"));
        overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
        overlay_->setAudioLevelProvider([facet = &facet_] { return facet->currentAudioLevel(); });
    }
    if (overlay_->geometry() != viewport->rect()) overlay_->setGeometry(viewport->rect());
    overlay_->show();
    overlay_->raise();
    // Not restarted while active: signals arriving faster than every 100 ms would otherwise keep
    // it from ever firing.
    if (!timer_.isActive()) timer_.start();
    const auto stored = settings_ ? settings_->number(DocumentSpeechControlsView::highlightColorKey) : std::nullopt;
    // Accepts whole numbers from 0 to 6. A stored 3.0 gives 3, while 2.5, 7 or no value gives 2,
    // blue.
    const int raw = stored && *stored == std::floor(*stored) && *stored >= 0 && *stored <= 6 ? static_cast<int>(*stored) : 2;
    const QColor color = DocumentSpeechControlsView::spokenHighlightColor(raw);
    if (overlay_->highlightColor() != color) overlay_->setHighlightColor(color);
    overlay_->setFollowsAudio(true);

    const auto band = noteSpeechBand(*view_, facet_.currentTextRanges());
    if (!band) {
        animator_->stop(false);
        overlay_->setHighlightRects({});
        return;
    }
    // Scrolls only when the band changes, so timer ticks don't pull back a user who has scrolled
    // away. The band is recorded before the scroll starts because the callback comes back into
    // this method and must find it already followed.
    if (lastFollowed_ != band) {
        lastFollowed_ = band;
        QPointer<MarkdownSpeechBridge> self(this);
        followNoteSpeechBand(*view_, *band, *animator_, [self] {
            if (self) self->refreshHighlight();
        });
    }
    // From document to viewport coordinates: a band at y 500 with the view scrolled to 420 is
    // drawn at y 80. A band scrolled out of sight gives an empty list.
    const QRectF inViewport = band->translated(-SpeechFollowScrollAnimator::origin(view_));
    overlay_->setHighlightRects(inViewport.intersects(QRectF(viewport->rect())) ? std::vector<QRectF>{inViewport}
                                                                                 : std::vector<QRectF>{});
}

void MarkdownSpeechBridge::clearHighlight() {
    animator_->stop(false);
    timer_.stop();
    if (overlay_) {
        overlay_->setFollowsAudio(false);
        overlay_->setHighlightRects({});
        overlay_->hide();
    }
    // Forgotten so that reading resumed at the same band scrolls to it again.
    lastFollowed_.reset();
}

// Creates the single bridge, owned by the facet, and uses the accessory factory only as the place
// where a note page can be given its watcher.
MarkdownSpeechBridge& installNoteReadingStrip(ReadingFacet& facet, std::shared_ptr<platform::SettingsStore> settings) {
    auto* bridge = new MarkdownSpeechBridge(facet, settings, &facet);
    // The page takes no widget: its strip is the detail area's (the inspector's, or the floating one).
    editor::NoteEditorView::setAccessoryFactory([bridge](editor::NoteEditorView& page) -> QWidget* {
        new PageWatcher(page, *bridge);
        return nullptr;
    });
    return *bridge;
}

void installNoteImageDescriptions(MarkdownSpeechBridge& bridge, AppShellState& shell) {
    MarkdownSpeechBridge::ImageDescriptionSource source;
    source.provider = [&shell](std::vector<QString> files, std::string locale, MarkdownSpeechBridge::DescriptionsDone done) {
        std::vector<std::filesystem::path> paths;
        for (const auto& file : files) paths.emplace_back(file.toStdString());
        shell.noteImageDescriptions(std::move(paths), std::move(locale),
                                    [done](std::optional<std::map<std::string, std::string>> found) {
            // The store's failure is the provider's: the bridge leaves the note as it is and reading goes on.
            if (!found) return done(std::nullopt, false);
            std::map<QString, QString> descriptions;
            for (const auto& [file, text] : *found) descriptions[QString::fromStdString(file)] = QString::fromStdString(text);
            done(std::move(descriptions), false);
        });
    };
    // The descriptions are in the note's text by now (the view wrote its Markdown into the shell).
    source.saveHandler = [&shell](std::function<void(std::optional<std::string>)> done) {
        // Turns the shell's exception into a message for the user; an empty value means the save
        // succeeded.
        const auto save = [&shell, done] {
            shell.saveOpenNote([done](std::exception_ptr error) {
                done(error ? std::optional(L10n::userMessage(error)) : std::nullopt);
            });
        };
        if (!shell.noteIsSaving()) return save();
        // An autosave is writing an older text: the descriptions go in the save after it.
        auto waiting = std::make_shared<QMetaObject::Connection>();
        *waiting = QObject::connect(&shell, &AppShellState::published, &shell, [&shell, save, waiting](const QString& name) {
            if (name != QLatin1String("noteIsSaving") || shell.noteIsSaving()) return;
            // Disconnected before saving, so that the end of this save doesn't start another. The
            // handle is shared because the slot needs it, yet it is only known once connect has
            // returned.
            QObject::disconnect(*waiting);
            save();
        });
    };
    bridge.setImageDescriptionSource(std::move(source));
    // The note page's own pass: a note it shows gets its pictures' descriptions without being read. The
    // shell's new note reaches the view in the same publishing, so the pass waits for the next turn.
    QPointer<MarkdownSpeechBridge> weakBridge(&bridge);
    // Doesn't lock editing, so the user can go on typing; if the text has changed when the
    // descriptions arrive, the bridge drops them.
    const auto describe = [weakBridge] {
        if (weakBridge) weakBridge->applyImageDescriptions(false, [](MarkdownSpeechBridge::DescriptionOutcome) {});
    };
    // Both triggers are needed: this one covers a newly attached view, the next an attached view
    // that changes to another note without being attached again.
    QObject::connect(&bridge, &MarkdownSpeechBridge::noteViewAttached, &bridge, describe);
    QObject::connect(&shell, &AppShellState::published, &bridge, [describe, weakBridge](const QString& name) {
        if (name == QLatin1String("detailFileURL") && weakBridge) QTimer::singleShot(0, weakBridge.data(), describe);
    });
}

}  // namespace tessaril::ui
