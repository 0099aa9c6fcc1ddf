// The voice tests run in one offscreen QGuiApplication with a private sound server: a source remapped from its
// null sink's monitor is the default input (Qt lists no monitor sources), so what a test plays into the sink is
// what the microphone hears.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cstdlib>
#include <string>

#include "tests/app-reading/SoundServer.hpp"

int main(int argc, char** argv) {
    tessaril::test::SoundServer::startShared();
    if (auto* sound = tessaril::test::SoundServer::shared()) {
        const std::string server = "pactl --server=" + sound->address();
        std::system((server + " load-module module-remap-source master=reading.monitor source_name=microphone "
                              "channels=1 >/dev/null").c_str());
        std::system((server + " set-default-source microphone").c_str());
        setenv("PULSE_SOURCE", "microphone", 1);
    }
    int status = 0;
    {
        QGuiApplication application(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    tessaril::test::SoundServer::endTestProcess(status);
}
