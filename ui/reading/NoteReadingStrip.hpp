#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QTimer>

#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "markdown/model/AttributedText.hpp"
#include "speech/reading/MarkdownSpeechSnapshot.hpp"

namespace tessaril {
class AppShellState;
class ReadingFacet;
}
namespace tessaril::platform {
class SettingsStore;
}
namespace tessaril::ui::editor {
class MarkdownNativeTextView;
}

// Notes read aloud: the bridge between the shared reader and the note view
// on show. The bridge gives the reader the note's spoken text (from its start or the caret), tells it whether
// the note has pictures, moves the caret to a chosen reading line, lights the spoken part in a band over the
// view's text and keeps it in view, and stops the reading when the note being read is edited.
namespace tessaril::ui {

class DocumentSpeechHighlightView;
class SpeechFollowScrollAnimator;

class MarkdownSpeechBridge : public QObject {
    Q_OBJECT
public:
    MarkdownSpeechBridge(ReadingFacet& facet, std::shared_ptr<platform::SettingsStore> settings, QObject* parent = nullptr);
    ~MarkdownSpeechBridge() override;

    // A view that may be the note view: it is attached on the next turn of the event loop if it is still
    // shown then, in the active window.
    void considerTextView(editor::MarkdownNativeTextView* view);
    void attach(editor::MarkdownNativeTextView* view);
    // Forgets the view if it is the attached one; a reading goes on without a highlight.
    void detach(editor::MarkdownNativeTextView* view);
    editor::MarkdownNativeTextView* attachedView() const;  // test seam
    // An edit of the attached view: reading that note stops, availability is checked again 0.15 s later.
    void textViewDidChangeDocument(editor::MarkdownNativeTextView* view);

    // The note path a view stands for (its document URL's file, or the URL itself).
    static QString notePath(const editor::MarkdownNativeTextView& view);
    // The spoken text of the attached view's note, from the caret or from its start (kept while the note
    // stays as it is).
    std::optional<speech::MarkdownSpeechSnapshot> snapshotFor(const QString& notePath, bool fromSelection);
    int wholeNoteSnapshotsBuilt() const { return wholeNoteSnapshotsBuilt_; }  // test seam

    // Descriptions of a note's picture files (each file once) in a language ("en-US", "zh-Hans-CN",
    // "zh-Hant-TW"), from the note editor; `done` gets them by file, or nothing when the provider failed
    // (`cancelled` when it was called off).
    using DescriptionsDone = std::function<void(std::optional<std::map<QString, QString>> descriptions, bool cancelled)>;
    std::function<void(std::vector<QString> files, std::string locale, DescriptionsDone done)> imageDescriptionProvider;
    // Saves the note once descriptions were written; `done` gets an error text or nothing.
    std::function<void(std::function<void(std::optional<std::string> error)> done)> imageDescriptionSaveHandler;
    // Where an attached view's note editor takes its descriptions and saves from: given to every view as it
    // is attached (the two hooks above), taken back when it is detached.
    struct ImageDescriptionSource {
        std::function<void(std::vector<QString> files, std::string locale, DescriptionsDone done)> provider;
        std::function<void(std::function<void(std::optional<std::string> error)> done)> saveHandler;
    };
    void setImageDescriptionSource(ImageDescriptionSource source) { descriptionSource_ = std::move(source); }
    struct DescriptionOutcome {
        bool cancelled = false;
        std::optional<std::string> error;
    };
    // Writes the pictures' descriptions into the attached note (as their "imageAlt"), saves it and checks
    // it again; with `lockingEditing` the note is read-only meanwhile. Descriptions that came back for a note
    // that changed meanwhile are dropped (`cancelled`), and so are those that come back once `calledOff`
    // answers true; a failed provider leaves the note as it was.
    void applyImageDescriptions(bool lockingEditing, std::function<void(DescriptionOutcome)> done,
                                std::function<bool()> calledOff = {});

    void refreshHighlight();
    DocumentSpeechHighlightView* overlay() const;  // test seam

signals:
    // A view became the note view, with the reader's hooks and the description source handed to it.
    void noteViewAttached();

private:
    void clearHighlight();
    void scheduleRefresh();
    void updateLoadingPanel();

    ReadingFacet& facet_;
    std::shared_ptr<platform::SettingsStore> settings_;
    QPointer<editor::MarkdownNativeTextView> view_;
    QPointer<editor::MarkdownNativeTextView> pending_;
    QPointer<DocumentSpeechHighlightView> overlay_;
    std::unique_ptr<SpeechFollowScrollAnimator> animator_;
    QTimer timer_;
    QTimer availabilityCheck_;
    std::optional<QRectF> lastFollowed_;
    bool refreshQueued_ = false;
    bool applyingImageDescriptions_ = false;
    ImageDescriptionSource descriptionSource_;
    QPointer<QWidget> loadingPanel_;
    // The whole note's snapshot and what it was built from.
    std::optional<markdown::AttributedText> cachedText_;
    std::string cachedLanguage_;
    std::optional<speech::MarkdownSpeechSnapshot> cachedSnapshot_;
    int wholeNoteSnapshotsBuilt_ = 0;
};

// Makes the one bridge and has every note page offer its view to it on show; returns it. The strip of
// controls is the detail area's (DetailSpeechStrip).
MarkdownSpeechBridge& installNoteReadingStrip(ReadingFacet& facet, std::shared_ptr<platform::SettingsStore> settings);
// The note editor's side of describing pictures before reading: the vault's visual descriptions of the note's
// picture files in the asked locale, and the open note's save.
void installNoteImageDescriptions(MarkdownSpeechBridge& bridge, AppShellState& shell);

}  // namespace tessaril::ui
