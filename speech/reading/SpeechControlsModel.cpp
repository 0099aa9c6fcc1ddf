/*
 * Derives what the speech controls show from the reader's current state, without changing the
 * reader. The state kind, the availability and whether the reader is busy with a different
 * document are reduced to a few flags, from which the texts, enabled states and indicators follow.
 * Nothing is kept between calls, so the facts describe one moment and must be computed again after
 * a change.
 */
#include "speech/reading/SpeechControlsModel.hpp"

#include <charconv>
#include <cmath>

#include "localization/L10n.hpp"

namespace tessaril::speech {
namespace {

using Kind = DocumentSpeechReaderController::State::Kind;
using Availability = DocumentSpeechReaderController::Availability;

std::string text(const std::string& key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

}  // namespace

std::string speedText(double speed) {
    // Whole speeds lose their decimal: 2.0 gives "2" and 1.5 gives "1.5". The test uses the
    // unrounded value, so 1.96 gives "2.0".
    if (speed == std::round(speed)) return std::to_string(static_cast<long long>(std::llround(speed)));
    // One decimal with a point whatever the process locale writes (a German one would give "1,5").
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, speed, std::chars_format::fixed, 1).ptr;
    return std::string(buffer, end);
}

SpeechControlsFacts speechControlsFacts(const DocumentSpeechReaderController& reader,
                                        const std::optional<std::string>& detailDocumentURL) {
    SpeechControlsFacts facts;
    const Kind kind = reader.state().kind;
    // An inactive reader never counts as reading elsewhere, even if it still holds another URL.
    facts.readingAnotherDocument = reader.isActive() && reader.sourceDocumentURL() != detailDocumentURL;
    const bool downloadState = kind == Kind::downloadingModel || kind == Kind::modelPaused;
    const bool preparing = kind == Kind::checkingModel || kind == Kind::preparing || kind == Kind::buffering;
    const bool readable = reader.availability() == Availability::readable;

    std::string titleKey = "pdf.speechReading.start";
    std::string helpKey = "pdf.speechReading.startHelp";
    // While another document is being read, the button keeps its start texts, whatever that
    // reading is doing.
    if (!facts.readingAnotherDocument) {
        switch (kind) {
        case Kind::downloadingModel:
            titleKey = helpKey = "pdf.speechReading.pauseDownload";
            break;
        case Kind::modelPaused:
            titleKey = helpKey = "pdf.speechReading.resumeDownload";
            break;
        case Kind::playing:
            titleKey = "pdf.speechReading.pause";
            helpKey = "pdf.speechReading.pauseHelp";
            break;
        case Kind::paused:
            titleKey = "pdf.speechReading.resume";
            helpKey = "pdf.speechReading.resumeHelp";
            break;
        default:
            break;
        }
    }
    facts.primaryTitle = text(titleKey);
    facts.primaryHelp = text(helpKey);
    facts.playShowsPause = !facts.readingAnotherDocument && (kind == Kind::playing || kind == Kind::downloadingModel);
    // With another document active, the button is enabled without looking at availability or
    // preparation.
    facts.playEnabled = facts.readingAnotherDocument || (readable && !preparing);

    if (!facts.readingAnotherDocument) {
        // The order sets the priority: download progress hides a message, and a message hides the
        // availability text.
        if (downloadState) {
            const auto& download = reader.modelDownload();
            const double fraction = download ? download->fractionCompleted : 0;
            // Rounding down keeps 100% from appearing early: 0.999 shows 99%. Without download
            // details the line reads 0% with zero bytes and an unknown total.
            const auto percent = static_cast<long long>(std::floor(fraction * 100));
            const std::string total = download && download->totalBytes ? L10n::byteCountString(*download->totalBytes)
                                                                        : text("大小未知");
            facts.status = text(kind == Kind::modelPaused ? "pdf.speechReading.downloadPaused"
                                                          : "pdf.speechReading.downloadingModel") +
                           " " + std::to_string(percent) + "% · " +
                           L10n::byteCountString(download ? download->downloadedBytes : 0) + " / " + total;
        } else if (reader.message()) {
            facts.status = *reader.message();
        } else if (reader.availability() == Availability::unreadable) {
            facts.status = text(reader.isMarkdownDocument() ? "没有可朗读的正文" : "pdf.speechReading.unreadable");
        } else if (reader.availability() == Availability::checking) {
            facts.status = text("pdf.speechReading.checking");
        }
    }

    if (facts.readingAnotherDocument) {
        facts.middle = SpeechControlsFacts::Middle::spacer;
    } else if (kind == Kind::paused) {
        facts.middle = SpeechControlsFacts::Middle::pausedNotice;
    }
    // This and the facts below follow the reader itself, even when it is reading another document.
    // A paused download doesn't count as work in progress here, unlike a running one.
    facts.showsSpinner = preparing || kind == Kind::downloadingModel || reader.availability() == Availability::checking;
    facts.showsPreparationGlow = preparing;
    facts.progressInteractive = !preparing && !downloadState && readable;
    // An inactive reader shows "1" rather than its stored speed.
    facts.speedLabel = speedText(reader.isActive() ? reader.playbackSpeed() : 1.0);
    facts.speedMenuEnabled = kind == Kind::playing || kind == Kind::paused;
    facts.muted = reader.playbackVolume() <= 0;
    return facts;
}

}  // namespace tessaril::speech
