#include "ui/reading/PDFReadingStrip.hpp"

#include <QHBoxLayout>
#include <QPointer>

#include "app/reading/ReadingFacet.hpp"
#include "pdf/PDFSpeech.hpp"
#include "ui/pdf/DocumentSpeechHighlightView.hpp"
#include "ui/pdf/PDFDocumentView.hpp"
#include "ui/pdf/PDFReadingPage.hpp"
#include "ui/reading/DocumentSpeechControlsView.hpp"

namespace tessaril::ui {

void installPDFReadingStrip(ReadingFacet& facet, std::shared_ptr<platform::SettingsStore> settings,
                            std::function<void()> pauseModelDownload) {
    PDFReadingPage::setAccessoryFactory([&facet, settings, pauseModelDownload](PDFReadingPage& page) -> QWidget* {
        PDFDocumentView* view = page.documentView();
        const auto [row, strip] = makeSpeechStripRow(facet.reader(), settings, &page, "detail.pdf.speechReadingRow");
        const QString path = view->filePath();
        QPointer<PDFDocumentView> weakView(view);
        strip->setDetailDocumentURL(path.toStdString());
        strip->setDetailPages(view->currentPageIndex(), view->pageCount());
        strip->setActions({
            [&facet, weakView, path] {
                if (weakView) facet.startPDFReading(path, std::max(0, weakView->currentPageIndex()), true);
            },
            [&facet] { facet.togglePause(); },
            pauseModelDownload,
            [&facet] { facet.stopReading(true, true); },
            // Another page: the view goes there, and a reading under way starts again from it.
            [&facet, weakView, path](int pageIndex) {
                if (!weakView) return;
                const bool reading = facet.reader().isActive();
                if (reading) facet.stopReading(true, false);
                weakView->goToPage(pageIndex);
                if (reading) facet.startPDFReading(path, pageIndex, false);
            },
        });
        facet.setSelectionStartProvider([weakView](const QString& file) -> std::optional<pdf::PDFSpeechStartPosition> {
            if (!weakView || weakView->filePath() != file || !weakView->document()) return std::nullopt;
            return weakView->takeSpeechStartPosition();
        });
        facet.updateAvailability(path);
        // The page starts readings its navigations ask for and stops them when a note is worked with.
        page.setSpeechReader(&facet);

        // While this document is read, the view bands the spoken lines and follows them as long as it plays.
        view->speechOverlay()->setAudioLevelProvider([&facet] { return facet.currentAudioLevel(); });
        const auto showHighlight = [&facet, weakView, strip, path] {
            if (!weakView) return;
            PDFDocumentView::SpeechState state;
            state.snapshot = facet.speechSnapshot(path);
            if (state.snapshot) {
                state.lines = facet.currentLines();
                state.pageIndex = facet.currentPageIndex();
                state.follow = facet.reader().state().kind == speech::DocumentSpeechReaderController::State::Kind::playing;
            }
            state.color = DocumentSpeechControlsView::spokenHighlightColor(strip->highlightColorRaw());
            weakView->setSpeechState(std::move(state));
        };
        QObject::connect(&facet, &ReadingFacet::changed, strip, [strip, showHighlight] {
            strip->refresh();
            showHighlight();
        });
        QObject::connect(&facet, &ReadingFacet::readingPositionChanged, strip, showHighlight);
        showHighlight();
        QObject::connect(view, &PDFDocumentView::pageChanged, strip, [strip, weakView](int pageIndex) {
            if (weakView) strip->setDetailPages(pageIndex, weakView->pageCount());
        });
        strip->refresh();
        return row;
    });
}

}  // namespace tessaril::ui
