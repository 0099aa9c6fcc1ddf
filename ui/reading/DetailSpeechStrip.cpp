#include "ui/reading/DetailSpeechStrip.hpp"

#include <QPointer>

#include <cctype>

#include "app/reading/ReadingFacet.hpp"
#include "app/shell/AppShellState.hpp"
#include "ui/detail/DetailSpeechControls.hpp"
#include "ui/detail/DocumentDetailLayout.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/NoteEditorView.hpp"
#include "ui/editor/WYSIWYGMarkdownTextView.hpp"
#include "ui/reading/DocumentSpeechControlsView.hpp"
#include "ui/reading/NoteReadingStrip.hpp"
#include "vault/files/FileFacts.hpp"

namespace tessaril::ui {

namespace {

// Markdown files (notes among them) are read through the note bridge, told by their extension; everything
// else as a PDF.
bool readsAsNote(const VaultItem& item) {
    std::string extension = item.fileExtension;
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return isNoteExtension(extension);
}

// The shown document as the strip compares it with the reader's: the reader's own spelling of it while it
// reads that file, so that two spellings of one path do not read as another document.
std::optional<std::string> shownDocument(const AppShellState& shell, const speech::DocumentSpeechReaderController& reader) {
    const auto& url = shell.detailFileURL();
    if (!url) return std::nullopt;
    const auto& source = reader.sourceDocumentURL();
    if (source && isSameDocumentLocation(*source, url->string())) return source;
    return url->string();
}

// The note view of the detail layout the strip stands in.
editor::MarkdownNativeTextView* noteViewAround(QWidget* strip) {
    for (QWidget* widget = strip; widget; widget = widget->parentWidget()) {
        auto* layout = qobject_cast<DocumentDetailLayout*>(widget);
        if (!layout || !layout->content()) continue;
        auto* page = qobject_cast<editor::NoteEditorView*>(layout->content());
        if (!page) page = layout->content()->findChild<editor::NoteEditorView*>();
        return page && page->editor() ? page->editor()->textView() : nullptr;
    }
    return nullptr;
}

}  // namespace

void installDetailSpeechStrip(ReadingFacet& facet, MarkdownSpeechBridge& bridge,
                              std::shared_ptr<platform::SettingsStore> settings, std::function<void()> pauseModelDownload) {
    registerDetailSpeechControls([&facet, &bridge, settings, pauseModelDownload](
                                     AppShellState& shell, const VaultItem& item, bool showsHeading, QWidget* parent) -> QWidget* {
        auto* strip = new DocumentSpeechControlsView(facet.reader(), settings, parent);
        strip->setShowsHeading(showsHeading);
        const bool note = readsAsNote(item);
        QPointer<DocumentSpeechControlsView> weak(strip);
        DocumentSpeechControlsView::Actions actions;
        if (note) {
            actions.startReading = [&facet, &bridge, &shell, weak] {
                // The note view on show is the one read (its caret, its pictures).
                auto* view = weak ? noteViewAround(weak) : nullptr;
                if (view) bridge.attach(view);
                QString path = view ? MarkdownSpeechBridge::notePath(*view) : QString();
                if (path.isEmpty() && shell.detailFileURL()) path = QString::fromStdString(shell.detailFileURL()->string());
                if (!path.isEmpty()) facet.startNoteReading(path, true);
            };
            actions.selectPosition = [&facet](int line) { facet.selectNoteLine(line); };
        } else {
            actions.startReading = [&facet, &shell] {
                if (!shell.detailFileURL()) return;
                // A page not known yet stays unknown: the reading then holds no page of its own.
                facet.startPDFReading(QString::fromStdString(shell.detailFileURL()->string()), shell.detailPDFPageIndex(),
                                      true);
            };
            // The PDF page goes there and, when a reading was under way, reads again from it.
            actions.selectPosition = [&facet, &shell](int pageIndex) {
                const bool reading = facet.reader().isActive();
                if (reading) facet.stopReading(true, false);
                shell.navigateToPDFPage(pageIndex, reading);
            };
        }
        actions.togglePause = [&facet] { facet.togglePause(); };
        actions.pauseDownload = pauseModelDownload;
        actions.stop = [&facet] { facet.stopReading(true, true); };
        strip->setActions(std::move(actions));

        const auto refresh = [&facet, &shell, weak] {
            if (!weak) return;
            // One refresh: it runs on every change of the reader and of the spoken position.
            weak->setDetailDocument(shownDocument(shell, facet.reader()), shell.detailPDFPageIndex(), shell.detailPDFPageCount());
        };
        QObject::connect(&facet, &ReadingFacet::changed, strip, refresh);
        QObject::connect(&facet, &ReadingFacet::readingPositionChanged, strip, refresh);
        QObject::connect(&shell, &AppShellState::published, strip, [refresh](const QString& name) {
            if (name == u"detailFileURL" || name == u"detailPDFPageIndex" || name == u"detailPDFPageCount") refresh();
        });
        refresh();
        return strip;
    });
}

}  // namespace tessaril::ui
