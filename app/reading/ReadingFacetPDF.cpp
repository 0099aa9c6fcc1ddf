// The read-aloud facet's PDF side: whether a document has text to read, starting a reading from a page or
// the selection, a page turned by hand, and the snapshot shown while a document is read.
#include "app/reading/ReadingFacet.hpp"

#include <QFileInfo>

#include <poppler-qt6.h>

#include "app/reading/PDFReadabilityCache.hpp"
#include "app/reading/PDFSpeechText.hpp"
#include "app/reading/ReadingFacet_impl.hpp"
#include "app/reading/ReadingWorkerState.hpp"
#include "pdf/PDFPageGeometry.hpp"

namespace tessaril {

using namespace reading_impl;

void ReadingFacet::updateAvailability(const QString& filePath) {
    const std::string path = filePath.toStdString();
    const std::string checked = standardizedLocation(filePath);
    // While a document is read, the availability published is that one's: another document is not checked
    // (the reading's controls keep answering for the document read).
    if (reader_->isActive() && sourcePath_ && *sourcePath_ != checked) return;
    // Notes are checked for their spoken text, anything else as a PDF.
    const QString extension = QFileInfo(filePath).suffix().toLower();
    if (extension == "md" || extension == "markdown" || extension == "mdown") {
        updateNoteAvailability(filePath);
        return;
    }
    // A document is checked once: asked again (also while its check still runs), its answer and text stay, so
    // no second extraction starts and a reading started meanwhile keeps the checked text.
    reader_->setMarkdownDocument(false);
    if (checkedPath_ == checked) return;
    checkedPath_ = checked;
    reader_->setAvailability(speech::DocumentSpeechReaderController::Availability::checking);
    readabilitySnapshot_.reset();
    const uint64_t check = ++*availabilityCheck_;
    detach([facet = this, filePath, path, checked, alive = alive_, check, current = availabilityCheck_,
            beforeExtraction = options_.beforeReadabilityExtraction] {
        // The whole text is kept (a later start cuts it at its page), so an unchanged file is read only once.
        auto& cache = reading::PDFReadabilityCache::shared();
        const auto stamp = reading::PDFReadabilityCache::stampOf(path);
        std::optional<pdf::PDFSpeechSnapshot> snapshot;
        if (auto kept = stamp ? cache.find(*stamp) : std::nullopt) {
            snapshot = std::move(kept->snapshot);
        } else {
            if (beforeExtraction) beforeExtraction();
            if (std::unique_ptr<Poppler::Document> document(Poppler::Document::load(filePath)); document && !document->isLocked()) {
                std::vector<pdf::PDFPageText> pages;
                for (int i = 0; i < document->numPages(); ++i) {
                    if (current->load() != check) return;
                    std::unique_ptr<Poppler::Page> page(document->page(i));
                    pages.push_back(page ? pdf::PDFPageText::fromPage(*page) : pdf::PDFPageText());
                }
                snapshot = reading::makePDFSpeechSnapshot(pages, 0, std::nullopt, pdf::displayMediaBoxesOf(filePath));
            }
            if (snapshot && (snapshot->lines.empty() || snapshot->text.trimmed().isEmpty())) snapshot.reset();
            // Kept only when the file did not change while it was read.
            if (stamp && reading::PDFReadabilityCache::stampOf(path) == stamp) cache.store(*stamp, {snapshot});
        }
        const bool readable = snapshot.has_value();
        postToMain(alive, [facet, checked, readable, snapshot = std::move(snapshot)]() mutable {
            if (facet->checkedPath_ != checked) return;
            facet->readabilitySnapshot_ = std::move(snapshot);
            facet->reader_->setAvailability(readable ? speech::DocumentSpeechReaderController::Availability::readable
                                                     : speech::DocumentSpeechReaderController::Availability::unreadable);
        });
    });
}

void ReadingFacet::startPDFReading(const QString& filePath, std::optional<int> requestedPage, bool useSelection) {
    std::optional<int> pageIndex = requestedPage;
    reader_->setMarkdownDocument(false);
    std::optional<pdf::PDFSpeechStartPosition> start;
    if (useSelection && selectionStart_) {
        start = selectionStart_(filePath);
        if (start) pageIndex = start->pageIndex;
    }
    if (reader_->isActive()) stopReading(true, false);
    const uint64_t run = renewRun();
    sourcePath_ = standardizedLocation(filePath);
    reader_->setSourceDocumentURL(sourcePath_);
    reader_->setModelDownload(std::nullopt);
    modelDownloadAsked_ = false;
    resetPlayback();
    // The page being read is known from the start (resetting the playback clears the last reading's).
    currentPageIndex_ = pageIndex;
    currentLines_.reset();
    generationComplete_ = false;
    reader_->setPlaybackSpeed(reader_->manualPlaybackSpeed().value_or(1.0));
    work_->setActiveVoice(std::nullopt);
    reader_->setActiveVoiceSpeed(std::nullopt);
    prepareReadingCues();
    beginResourcePause();
    setState(State::of(Kind::checkingModel), keyed("正在检查本地语音模型…"));
    emit readingPositionChanged();
    // The text is taken from the first page when no page is given.
    const int firstPage = pageIndex.value_or(0);
    lastSource_ = ReadingSource{filePath, firstPage, start, nullptr, std::nullopt};
    // Without a selection, the checked text of this document cut at the page (nothing left: nothing to read).
    if (!start && readabilitySnapshot_ && checkedPath_ == sourcePath_)
        lastSource_->prepared = reading::snapshotFromPage(*readabilitySnapshot_, firstPage).value_or(pdf::PDFSpeechSnapshot{});
    retriedWithoutCues_ = false;
    bodyFullyGenerated_ = false;
    bodyHasStarted_ = false;
    detach([facet = this, work = work_, alive = alive_, run, stop = runStop_.get_token(), source = *lastSource_,
            options = options_, reusable = reusable_, phrases = cuePhrases_] {
        runPreparation(facet, work, alive, run, stop, options, source, reusable, phrases);
    });
}

void ReadingFacet::handleManualPageChange(int pageIndex, const QString& filePath) {
    if (!reader_->isActive() || !sourcePath_ || *sourcePath_ != standardizedLocation(filePath)) return;
    // Only a page the reading holds can be turned away from (a reading started without one holds none until
    // its spoken lines name their page).
    if (!currentPageIndex_ || *currentPageIndex_ == pageIndex) return;
    stopReading(true, false);
    // The reader learns why the reading ended.
    setState(State::of(Kind::idle), keyed("页面已切换，朗读已停止。"));
}

std::optional<pdf::PDFSpeechSnapshot> ReadingFacet::speechSnapshot(const QString& filePath) const {
    if (!sourcePath_ || *sourcePath_ != standardizedLocation(filePath)) return std::nullopt;
    return snapshot_;
}

}  // namespace tessaril
