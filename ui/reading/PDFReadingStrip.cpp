#include "ui/reading/PDFReadingStrip.hpp"

#include <QHBoxLayout>
#include <QPointer>
#include <QScrollBar>

#include "app/reading/ReadingFacet.hpp"
#include "pdf/PDFSpeech.hpp"
#include "ui/pdf/DocumentSpeechHighlightView.hpp"
#include "ui/pdf/PDFDocumentView.hpp"
#include "ui/pdf/PDFReadingPage.hpp"
#include "ui/pdf/SpeechFollowScrollAnimator.hpp"
#include "ui/reading/DocumentSpeechControlsView.hpp"

namespace tessaril::ui {
namespace {

// Lines being read, in the view's coordinates; nothing when another document (or nothing) is read.
std::vector<QRectF> spokenLineRects(const ReadingFacet& facet, const PDFDocumentView& view) {
    const auto snapshot = facet.speechSnapshot(view.filePath());
    const auto lines = facet.currentLines();
    if (!snapshot || !lines) return {};
    std::vector<QRectF> rects;
    for (int id = lines->first; id <= lines->second && id < static_cast<int>(snapshot->lines.size()); ++id) {
        const auto& line = snapshot->lines[id];
        rects.push_back(view.viewRectFromPage(line.pageIndex, line.bounds).adjusted(-3, -2, 3, 2));
    }
    return rects;
}

}  // namespace

void installPDFReadingStrip(ReadingFacet& facet, std::shared_ptr<platform::SettingsStore> settings,
                            std::function<void()> pauseModelDownload) {
    PDFReadingPage::setAccessoryFactory([&facet, settings, pauseModelDownload](PDFReadingPage& page) -> QWidget* {
        PDFDocumentView* view = page.documentView();
        auto* row = new QWidget(&page);
        row->setObjectName("detail.pdf.speechReadingRow");
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(12, 6, 12, 6);
        auto* strip = new DocumentSpeechControlsView(facet.reader(), settings, row);
        layout->addStretch();
        layout->addWidget(strip);
        layout->addStretch();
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
            return pdf::speechStartPosition(weakView->selection(), *weakView->document());
        });
        facet.updateAvailability(path);

        auto* overlay = view->speechOverlay();
        overlay->setAudioLevelProvider([&facet] { return facet.currentAudioLevel(); });
        auto* follow = new SpeechFollowScrollAnimator(row);
        const auto showHighlight = [&facet, weakView, overlay, strip, follow](bool scroll) {
            if (!weakView) return;
            overlay->setHighlightColor(DocumentSpeechControlsView::spokenHighlightColor(strip->highlightColorRaw()));
            auto rects = spokenLineRects(facet, *weakView);
            overlay->setFollowsAudio(!rects.empty() && facet.reader().state().kind ==
                                                           speech::DocumentSpeechReaderController::State::Kind::playing);
            if (scroll && !rects.empty() && !follow->isRunning()) {
                const QRectF viewport = weakView->viewport()->rect();
                const QRectF first = rects.front();
                if (!viewport.contains(first)) {
                    const QPointF origin = SpeechFollowScrollAnimator::origin(weakView);
                    follow->animate(weakView, QPointF(origin.x(), origin.y() + first.top() - viewport.height() / 3));
                }
            }
            overlay->setHighlightRects(std::move(rects));
        };
        QObject::connect(&facet, &ReadingFacet::changed, strip, [strip, showHighlight] {
            strip->refresh();
            showHighlight(false);
        });
        QObject::connect(&facet, &ReadingFacet::readingPositionChanged, strip, [showHighlight] { showHighlight(true); });
        QObject::connect(view->verticalScrollBar(), &QScrollBar::valueChanged, strip, [showHighlight] { showHighlight(false); });
        QObject::connect(view, &PDFDocumentView::pageChanged, strip, [strip, weakView](int pageIndex) {
            if (weakView) strip->setDetailPages(pageIndex, weakView->pageCount());
        });
        strip->refresh();
        return row;
    });
}

}  // namespace tessaril::ui
