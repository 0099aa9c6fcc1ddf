// The voice drawer over the Whisper recogniser on the pinned whisper-tiny, as the app wires it (PocketSphinx
// behind it), in one offscreen QApplication with the private sound server's microphone.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/dictation/SpeechInputService.hpp"
#include "speech/recognition/PocketSphinxRecognizer.hpp"
#include "speech/recognition/WhisperRecognizer.hpp"
#include "tests/app-reading/SoundServer.hpp"
#include "tests/support/RealModels.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/reading/VoiceSearchDrawer.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // CTest lists the cases before the fixture that fetches the model has run: listing needs no model,
    // no sound server and no application.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    tessaril::test::SoundServer::startShared();
    int status = 0;
    {
        QApplication application(argc, argv);
        tessaril::ui::installInterfaceFont();
        const std::filesystem::path model = tessaril::test::realModelFolder("whisper-tiny");
        tessaril::speech::WhisperRecognizer::Options whisper;
        whisper.installedModel = [model] { return std::optional(model); };
        tessaril::SpeechInputDependencies::installDefault(
            {std::make_shared<tessaril::speech::PreferredRecognizer>(std::make_shared<tessaril::speech::WhisperRecognizer>(whisper),
                                                                     tessaril::speech::makePocketSphinxRecognizer()),
             {},
             nullptr});
        tessaril::ui::registerVoiceSearch();
        status = RUN_ALL_TESTS();
        tessaril::SpeechInputDependencies::installDefault({});
    }
    tessaril::test::SoundServer::endTestProcess(status);
}
