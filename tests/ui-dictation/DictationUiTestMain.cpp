// The dictation view tests run in one offscreen QApplication; the microphone is a private sound server's,
// and every search field gets its voice drawer over the real recogniser.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/dictation/SpeechInputService.hpp"
#include "speech/recognition/PocketSphinxRecognizer.hpp"
#include "tests/app-reading/SoundServer.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/reading/VoiceSearchDrawer.hpp"

int main(int argc, char** argv) {
    tessaril::test::SoundServer::startShared();
    int status = 0;
    {
        QApplication application(argc, argv);
        tessaril::ui::installInterfaceFont();
        tessaril::SpeechInputDependencies::installDefault({tessaril::speech::makePocketSphinxRecognizer(), {}, nullptr});
        tessaril::ui::registerVoiceSearch();
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
        tessaril::SpeechInputDependencies::installDefault({});
    }
    tessaril::test::SoundServer::endTestProcess(status);
}
