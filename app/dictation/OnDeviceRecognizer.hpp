#pragma once

#include <functional>
#include <memory>

#include "models/DownloadCenter.hpp"
#include "platform/SpeechRecognizer.hpp"

namespace tessaril {

// The app's one on-device recogniser, shared by dictation and voice transcription: Whisper on the model the
// download centre installed (Chinese and English), PocketSphinx for US English before it is installed. The
// centre is asked on every task start, so an install takes effect without a restart.
std::shared_ptr<platform::SpeechRecognizer> makeOnDeviceRecognizer(std::function<models::DownloadCenter&()> center);

}  // namespace tessaril
