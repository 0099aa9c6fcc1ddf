// The read-aloud facet's note side: whether a note has anything to read, reading it from its start or the
// caret (its pictures described first), the line picker and the spoken ranges.
#include "app/reading/ReadingFacet.hpp"

#include <QPointer>
#include <QTimer>

#include <chrono>

#include "app/reading/ReadingFacet_impl.hpp"

namespace tessaril {

using namespace reading_impl;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void ReadingFacet::updateNoteAvailability(const QString& notePath) {
    // Compared as the reader names documents, so another spelling of the note read is still that note.
    const std::string path = standardizedLocation(notePath);
    if (reader_->isActive() && sourcePath_ && *sourcePath_ != path) return;
    checkedPath_ = path;
    reader_->setMarkdownDocument(true);
    noteNavigation_ = noteHooks_.snapshot ? noteHooks_.snapshot(notePath, false) : std::nullopt;
    const int lines = noteNavigation_ ? static_cast<int>(noteNavigation_->lines.size()) : 0;
    reader_->setReadingLines(reader_->currentReadingLine(), lines);
    const bool readable = (noteNavigation_ && !noteNavigation_->text.empty()) || (noteHooks_.hasImages && noteHooks_.hasImages());
    reader_->setAvailability(readable ? speech::DocumentSpeechReaderController::Availability::readable
                                      : speech::DocumentSpeechReaderController::Availability::unreadable);
}

void ReadingFacet::startNoteReading(const QString& notePath, bool fromSelection) {
    stopReading(true, true);
    prepareReadingCues();
    reader_->setMarkdownDocument(true);
    beginResourcePause();
    const uint64_t run = renewRun();
    sourcePath_ = standardizedLocation(notePath);
    reader_->setSourceDocumentURL(sourcePath_);
    setState(State::of(Kind::preparing), std::nullopt);
    if (!noteHooks_.hasImages || !noteHooks_.hasImages()) {
        continueNoteReading(run, notePath, fromSelection);
        return;
    }
    // The pictures' descriptions first; the phase lasts 2 s at least, also when they come back at once.
    reader_->setReadingImageDescriptions(true);
    const auto started = Clock::now();
    QPointer<ReadingFacet> self(this);
    auto finish = [self, run, started, notePath, fromSelection](NoteHooks::DescriptionOutcome outcome) {
        if (!self) return;
        // Taken up on the facet's thread, whichever thread the descriptions came back on.
        QTimer::singleShot(0, Qt::PreciseTimer, self, [self, run, started, outcome, notePath, fromSelection] {
            if (self) self->finishPicturesPhase(run, started, outcome, notePath, fromSelection);
        });
    };
    // A stop (or a newer reading) while the descriptions are fetched leaves the note as it is.
    auto calledOff = [self, run] { return !self || !self->isCurrent(run); };
    if (const auto describe = noteHooks_.describeImages) describe(std::move(calledOff), std::move(finish));
    else finish({});
}

void ReadingFacet::finishPicturesPhase(uint64_t run, Clock::time_point started, NoteHooks::DescriptionOutcome outcome,
                                       const QString& notePath, bool fromSelection) {
    if (!isCurrent(run)) return;
    // A timer may fire a little early: what is left of the 2 s is waited for again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(started + 2s - Clock::now());
    if (left > 0ms) {
        QPointer<ReadingFacet> self(this);
        QTimer::singleShot(left, Qt::PreciseTimer, this, [self, run, started, outcome, notePath, fromSelection] {
            if (self) self->finishPicturesPhase(run, started, outcome, notePath, fromSelection);
        });
        return;
    }
    reader_->setReadingImageDescriptions(false);
    if (outcome.cancelled) {
        stopReading(true, true);
    } else if (outcome.error) {
        fail(L10n::LocalizedMessage::verbatim(*outcome.error));
    } else {
        continueNoteReading(run, notePath, fromSelection);
    }
}

void ReadingFacet::continueNoteReading(uint64_t run, const QString& notePath, bool fromSelection) {
    if (!isCurrent(run)) return;
    // The descriptions may have changed what is spoken.
    updateNoteAvailability(notePath);
    auto snapshot = noteHooks_.snapshot ? noteHooks_.snapshot(notePath, fromSelection) : std::nullopt;
    if (!snapshot || snapshot->text.empty()) {
        stopReading(true, true);
        reader_->setMessage(keyed("当前位置之后没有可朗读的正文。"));
        return;
    }
    noteSnapshot_ = *snapshot;
    const int lineCount = static_cast<int>((noteNavigation_ ? noteNavigation_ : noteSnapshot_)->lines.size());
    const int64_t firstLocation = noteSnapshot_->spans.empty() ? 0 : noteSnapshot_->spans.front().source.location;
    reader_->setModelDownload(std::nullopt);
    modelDownloadAsked_ = false;
    resetPlayback();
    reader_->setReadingLines(noteLineIndex(firstLocation), lineCount);
    generationComplete_ = false;
    reader_->setPlaybackSpeed(reader_->manualPlaybackSpeed().value_or(1.0));
    setState(State::of(Kind::checkingModel), keyed("正在检查本地语音模型…"));
    lastSource_ = ReadingSource{notePath, 0, std::nullopt, std::make_shared<const speech::MarkdownSpeechSnapshot>(*noteSnapshot_),
                               std::nullopt};
    retriedWithoutCues_ = false;
    bodyFullyGenerated_ = false;
    bodyHasStarted_ = false;
    detach([facet = this, work = work_, alive = alive_, run, stop = runStop_.get_token(), source = *lastSource_,
            options = options_, phrases = cuePhrases_] {
        runPreparation(facet, work, alive, run, stop, options, source, std::nullopt, phrases);
    });
}

int ReadingFacet::noteLineIndex(int64_t sourceLocation) const {
    if (!noteNavigation_) return 0;
    const auto& spans = noteNavigation_->spans;
    const auto span = std::find_if(spans.begin(), spans.end(), [&](const auto& s) { return s.source.end() > sourceLocation; });
    const int64_t offset = span != spans.end() ? span->bytes.lower : static_cast<int64_t>(noteNavigation_->text.size());
    return static_cast<int>(noteNavigation_->lineIndex(offset));
}

void ReadingFacet::selectNoteLine(int line) {
    if (!noteNavigation_ || line < 0 || line >= static_cast<int>(noteNavigation_->lines.size())) return;
    stopReading(true, true);
    reader_->setReadingLines(line, static_cast<int>(noteNavigation_->lines.size()));
    if (const auto select = noteHooks_.selectLine) select(line);
}

void ReadingFacet::setTextRanges(std::vector<speech::TextRange> ranges) {
    if (ranges == currentTextRanges_) return;
    currentTextRanges_ = std::move(ranges);
    if (!currentTextRanges_.empty() && reader_->isMarkdownDocument())
        reader_->setReadingLines(noteLineIndex(currentTextRanges_.front().location), reader_->readingLineCount());
    emit readingPositionChanged();
}

void ReadingFacet::updateNoteFollowPosition() {
    if (!playing_ || playing_->segment.role != speech::ReadingAudioRole::body || playing_->transitionFocus) return;
    const auto& segment = playing_->segment;
    const double fraction =
        segment.duration <= 0 ? 0 : std::min(std::max(playedSecondsInSegment() - 0.5, 0.0) / segment.duration, 1.0);
    auto ranges = noteSnapshot_->highlightRanges(segment.startOffset, std::max(segment.startOffset, segment.endOffset), fraction);
    // Nothing of the note under the heard position: the line falls back to the first.
    if (ranges.empty()) reader_->setReadingLines(0, reader_->readingLineCount());
    setTextRanges(std::move(ranges));
}

}  // namespace tessaril
