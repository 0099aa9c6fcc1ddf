#pragma once

#include <optional>
#include <string>

#include "speech/reading/ReaderState.hpp"

// What the read-aloud strip shows for the document of the detail page, derived from the reader on every
// change: the play button's face, texts and whether it can be pressed, the middle region, the speed label.
// Pure; the texts are looked up in the current interface language.
namespace tessaril::speech {

struct SpeechControlsFacts {
    enum class Middle { spacer, progress, pausedNotice };

    bool readingAnotherDocument = false;
    bool playShowsPause = false;  // else the read-aloud glyph
    std::string primaryTitle;     // also the play button's accessible name
    std::string primaryHelp;      // its tooltip
    bool playEnabled = false;
    Middle middle = Middle::progress;
    std::optional<std::string> status;
    bool showsSpinner = false;
    bool showsPreparationGlow = false;
    bool progressInteractive = false;
    std::string speedLabel;  // the speed shown on the menu ("1", "1.5")
    bool speedMenuEnabled = false;
    bool muted = false;
};

// Whole speeds print as integers, the others with one decimal.
std::string speedText(double speed);

// `detailDocumentURL` is the document the detail page shows (nothing when none).
SpeechControlsFacts speechControlsFacts(const DocumentSpeechReaderController& reader,
                                        const std::optional<std::string>& detailDocumentURL);

}  // namespace tessaril::speech
