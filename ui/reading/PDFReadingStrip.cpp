#include "ui/reading/PDFReadingStrip.hpp"

#include <QPointer>

#include "app/reading/ReadingFacet.hpp"
#include "pdf/PDFSpeech.hpp"
#include "ui/pdf/DocumentSpeechHighlightView.hpp"
#include "ui/pdf/PDFDocumentView.hpp"
#include "ui/pdf/PDFReadingPage.hpp"
#include "ui/reading/DocumentSpeechControlsView.hpp"

namespace tessaril::ui {

void installPDFReadingStrip(ReadingFacet& facet, std::shared_ptr<platform::SettingsStore> settings) {
    // The page takes no widget: its strip is the detail area's (the inspector's, or the floating one).
    PDFReadingPage::setAccessoryFactory([&facet, settings](PDFReadingPage& page) -> QWidget* {
        PDFDocumentView* view = page.documentView();
        const QString path = view->filePath();
        QPointer<PDFDocumentView> weakView(view);
        facet.setSelectionStartProvider([weakView](const QString& file) -> std::optional<pdf::PDFSpeechStartPosition> {
            if (!weakView) return std::nullopt;
            return weakView->takeSpeechStartPosition(file);
        });
        facet.updateAvailability(path);
        // The page starts readings its navigations ask for and stops them when a note is worked with.
        page.setSpeechReader(&facet);

        // While this document is read, the view bands the spoken lines and follows them as long as it plays.
        view->speechOverlay()->setAudioLevelProvider([&facet] { return facet.currentAudioLevel(); });
        const auto showHighlight = [&facet, weakView, settings, path] {
            if (!weakView) return;
            PDFDocumentView::SpeechState state;
            state.snapshot = facet.speechSnapshot(path);
            if (state.snapshot) {
                state.lines = facet.currentLines();
                state.pageIndex = facet.currentPageIndex();
                state.follow = facet.reader().state().kind == speech::DocumentSpeechReaderController::State::Kind::playing;
            }
            state.color = DocumentSpeechControlsView::spokenHighlightColor(DocumentSpeechControlsView::storedHighlightColorRaw(settings.get()));
            weakView->setSpeechState(std::move(state));
        };
        QObject::connect(&facet, &ReadingFacet::changed, view, showHighlight);
        QObject::connect(&facet, &ReadingFacet::readingPositionChanged, view, showHighlight);
        // A colour chosen while the band shows (reading paused, say) recolours it now.
        QObject::connect(&SpeechHighlightColorChanges::shared(), &SpeechHighlightColorChanges::changed, view, showHighlight);
        showHighlight();
        return nullptr;
    });
}

}  // namespace tessaril::ui
