#pragma once

#include <QCoreApplication>
#include <QString>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "localization/L10n.hpp"
#include "platform/Log.hpp"
#include "platform/Paths.hpp"
#include "speech/reading/ReaderState.hpp"

// What the files of the read-aloud facet share: the reader's state names, texts in the interface language,
// the facet's log lines, the built-in voice, and the two ways work leaves and comes back to the main thread.
namespace tessaril::reading_impl {

using State = speech::DocumentSpeechReaderController::State;
using Kind = State::Kind;

inline std::string localized(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }
// A shown text kept by key: worded when shown, so a language change rewords it.
inline L10n::LocalizedMessage keyed(const char* key) { return L10n::LocalizedMessage::key(key); }

inline void log(platform::LogLevel level, const std::string& line) { platform::log(level, "PDFSpeech", line); }

// A document as the reader compares documents: its standardized path (no "file://", no "." or ".." parts,
// no doubled separators), so that two spellings of one file name the same document.
inline std::string standardizedLocation(const QString& filePath) {
    std::string location = filePath.toStdString();
    if (location.rfind("file://", 0) == 0) location.erase(0, 7);
    return std::filesystem::path(location).lexically_normal().string();
}

// The built-in reference recording, looked up afresh each time: first in the resources' "TTS" folder, then at
// their root.
inline std::filesystem::path lookUpBuiltInReferenceVoice() {
    const auto inFolder = platform::resourcesDirectory() / "TTS" / "ref.wav";
    std::error_code error;
    return std::filesystem::exists(inFolder, error) ? inFolder : platform::resourcesDirectory() / "ref.wav";
}

// A reading that a newer start, a stop or a failure has replaced: its steps withdraw without a word.
struct Superseded {};

// Runs blocking service work beside the main thread; the work owns everything it touches.
inline void detach(std::function<void()> work) {
    std::thread([work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& error) {
            log(platform::LogLevel::error, std::string("reading worker: ") + error.what());
        } catch (...) {
        }
    }).detach();
}

// Runs `step` on the main thread unless the facet has gone meanwhile (checked there, where it is destroyed).
inline void postToMain(const std::shared_ptr<std::atomic<bool>>& alive, std::function<void()> step) {
    QMetaObject::invokeMethod(qApp, [alive, step = std::move(step)] {
        if (*alive) step();
    }, Qt::QueuedConnection);
}

}  // namespace tessaril::reading_impl
