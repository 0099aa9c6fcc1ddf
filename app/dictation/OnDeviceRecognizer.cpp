/*
 * Pairs Whisper with PocketSphinx behind one recogniser interface and gives Whisper a callback for
 * finding its model.
 */
#include "app/dictation/OnDeviceRecognizer.hpp"

#include "speech/recognition/PocketSphinxRecognizer.hpp"
#include "speech/recognition/WhisperRecognizer.hpp"

namespace tessaril {

std::shared_ptr<platform::SpeechRecognizer> makeOnDeviceRecognizer(std::function<models::DownloadCenter&()> center) {
    speech::WhisperRecognizer::Options whisper;
    // Nothing here calls `center`; the lookup waits until Whisper asks for its model's folder.
    whisper.installedModel = [center = std::move(center)] { return center().installedDirectory(speech::whisperModelID); };
    return std::make_shared<speech::PreferredRecognizer>(std::make_shared<speech::WhisperRecognizer>(std::move(whisper)),
                                                         speech::makePocketSphinxRecognizer());
}

}  // namespace tessaril
